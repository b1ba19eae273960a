// The chattrix program against a stand-in server in the test: its command
// line and exit statuses, the login sequence on the wire, the quit command
// and the reconnection after a dropped connection.
#include "E2ESupport.h"

#include "regex/PathMatcher.h"

using namespace bot_test;
using norvex::Message;

namespace {

/** A listening socket standing in for the server. Its port lies below the
  * range the system picks local ports from, so that while nothing listens, a
  * connect to it fails rather than meeting itself. */
class FakeServer
{
public:
   // Tries up to 100 random ports from 20000 to 31999 until one can be bound; a remainder of 500,
   // say, gives port 20500. Process ID and clock are mixed into the seed so that test programs
   // running side by side are unlikely to go through the same ports. If no attempt succeeds, _sock
   // stays negative and Accept reports -1, which the tests catch with their ASSERT_GE.
   FakeServer()
   {
      std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
      for (int attempt = 0; (attempt < 100) && (_sock < 0); attempt++)
      {
         _port = static_cast<norvex::uint16>(20000 + (rng() % 12000));
         _sock = norvex::CreateAcceptingSocket(_port, 5, nullptr, norvex_test::kLoopback);
      }
   }
   ~FakeServer() {norvex::CloseSocket(_sock);}
   FakeServer(const FakeServer &) = delete;
   FakeServer & operator=(const FakeServer &) = delete;

   /** The next connection, or -1 after (millis). */
   int Accept(int millis)
   {
      // Waiting first bounds the time: without it, a bot that does not connect would hold the test
      // in the accept call.
      if ((_sock < 0) || (norvex_test::WaitFor(_sock, POLLIN, millis) == 0)) return -1;
      return norvex::Accept(_sock);
   }
   // Keeps _port, so that ListenAgain can come back at the address the bot was given at its start.
   // The -1 makes Accept give up at once in between.
   void StopListening() {norvex::CloseSocket(_sock); _sock = -1;}
   bool ListenAgain()
   {
      _sock = norvex::CreateAcceptingSocket(_port, 5, nullptr, norvex_test::kLoopback);
      return _sock >= 0;
   }
   norvex::uint16 Port() const {return _port;}
   std::string Address() const {return "127.0.0.1:" + std::to_string(_port);}

private:
   int _sock = -1;
   norvex::uint16 _port = 0;
};

/** Reads the three login messages and checks them; (nick) is the expected name. */
void ExpectLoginSequence(Client & c, const char * nick)
{
   // The filters take whatever comes next, so the messages are checked in their order on the wire,
   // and a stray one in between fails the test.
   Ref<Message> m1 = c.WaitFor([](const Message &) {return true;});
   Ref<Message> m2 = c.WaitFor([](const Message &) {return true;});
   Ref<Message> m3 = c.WaitFor([](const Message &) {return true;});
   // Guards the dereferences below, but a failure leaves just this helper: the calling test goes
   // on.
   ASSERT_TRUE(m1() && m2() && m3());
   EXPECT_EQ(m1()->what, norvex::PR_COMMAND_GETPARAMETERS);
   EXPECT_EQ(m1()->CountNames(), 0u);

   EXPECT_EQ(m2()->what, norvex::PR_COMMAND_SETPARAMETERS);
   bool sub = false;
   EXPECT_EQ(m2()->FindBool("SUBSCRIBE:talvora/name", &sub), norvex::STATUS_OK);
   EXPECT_TRUE(sub);
   // The count makes a second subscription or another extra field fail too.
   EXPECT_EQ(m2()->CountNames(), 1u);

   EXPECT_EQ(m3()->what, norvex::PR_COMMAND_SETDATA);
   Message rec;
   ASSERT_EQ(m3()->FindMessage("talvora/name", rec), norvex::STATUS_OK);
   const char * name;
   // name has no value until this succeeds, hence ASSERT rather than EXPECT.
   ASSERT_EQ(rec.FindString("name", &name), norvex::STATUS_OK);
   EXPECT_STREQ(name, nick);
}

Ref<Message> Params(const char * root)
{
   Ref<Message> p = norvex::GetMessageFromPool(norvex::PR_RESULT_PARAMETERS);
   (void) p()->AddString("!Root", root);
   return p;
}

}  // namespace

TEST(ChattrixProgramTest, UsageLineAndStatus5)
{
   BotFolder folder;
   // No host at all, a port above 65535, port 0 and a negative port; in the last case a nickname
   // is given too and does not help.
   const std::vector<std::vector<std::string> > cases = {{}, {"127.0.0.1:70000"}, {"127.0.0.1:0"}, {"localhost:-3", "Nick"}};
   for (const std::vector<std::string> & args : cases)
   {
      Process bot;
      ASSERT_TRUE(folder.StartBot(bot, args));
      ASSERT_TRUE(bot.Wait(10000));
      EXPECT_EQ(bot.Status(), 5);
      const std::string out = bot.Output();
      EXPECT_NE(out.find("Usage:  chattrix hostname[:port] [BotName] [--quit-command <command>]\n"), std::string::npos) << out;
      EXPECT_NE(out.find("Exiting OrlimBot with return code 5.\n"), std::string::npos) << out;
   }
}

// A failure of the very first connect ends the program. Once it has been connected, a failed
// attempt leads to another one instead, as ReconnectsAtOnceThenEveryFiveSeconds shows.
TEST(ChattrixProgramTest, FirstConnectFailureIsStatus10)
{
   BotFolder folder;
   norvex_test::ClosedLoopbackPort closed;
   Process bot;
   ASSERT_TRUE(folder.StartBot(bot, {"127.0.0.1:" + std::to_string(closed.port)}));
   ASSERT_TRUE(bot.Wait(10000));
   EXPECT_EQ(bot.Status(), 10);
   EXPECT_NE(bot.Output().find("Exiting OrlimBot with return code 10.\n"), std::string::npos) << bot.Output();
}

TEST(ChattrixProgramTest, LoginSequenceQuitCommandAndFarewell)
{
   BotFolder folder;
   FakeServer server;
   Process bot;
   // The server already listens since its construction above; a bot started before that could fail
   // its first connect and exit with status 10.
   ASSERT_TRUE(folder.StartBot(bot, {server.Address(), "Nick", "--quit-command", "stop"}));

   Client link;
   const int s = server.Accept(10000);
   ASSERT_GE(s, 0);
   ASSERT_TRUE(link.Adopt(s));
   ExpectLoginSequence(link, "Nick");

   link.Send(Params("/127.0.0.1/17"));
   link.Send(NameNodeResult("18", "Alice"));   // a later session: greeted
   Sent greeting = link.WaitForChat([](const Sent &) {return true;});
   EXPECT_EQ(greeting.keys, "/*/18/talvora");
   // The bot's own ID 17 goes out as the sender, while 18 stands in the path as the addressee.
   EXPECT_EQ(greeting.session, "17");
   EXPECT_EQ(greeting.text, "Welcome to the test server.\nYou will pass this test.");
   EXPECT_FALSE(greeting.hasPrivate);

   // The default quit word no longer works; the one given does.
   link.Send(ChatMessage("18", "quasar", true));
   EXPECT_EQ(link.WaitForChat([](const Sent &) {return true;}).text, "Use the 'help' command to list my capabilities.");
   // No command matches, so the hint goes out first; then the quit check finds "stop" inside the
   // longer text and the farewell follows.
   link.Send(ChatMessage("18", "please stop now", true));
   EXPECT_EQ(link.WaitForChat([](const Sent &) {return true;}).text, "Use the 'help' command to list my capabilities.");
   const Sent bye = link.WaitForChat([](const Sent &) {return true;});
   EXPECT_EQ(bye.text, "I'm outta here!");
   // A wildcard stands where the greeting had 18: the farewell is addressed to all sessions.
   EXPECT_EQ(bye.keys, "/*/*/talvora");

   EXPECT_TRUE(link.WaitForClose(10000));
   ASSERT_TRUE(bot.Wait(10000));
   EXPECT_EQ(bot.Status(), 0);
   // Alice appears in lower case, the form in which the bot shows nicknames.
   EXPECT_NE(bot.Output().find("Private Message received from alice[18]: please stop now\n"), std::string::npos) << bot.Output();
   EXPECT_NE(bot.Output().find("Exiting OrlimBot with return code 0.\n"), std::string::npos) << bot.Output();
}

TEST(ChattrixProgramTest, NicknameArgumentsAndDefaultQuitCommand)
{
   BotFolder folder;
   FakeServer server;
   Process bot;
   // With no nickname in front, "--quit-command" sits in the nickname's place and "stop" is left
   // over. The program still starts, and the default quit word stays in force.
   ASSERT_TRUE(folder.StartBot(bot, {server.Address(), "--quit-command", "stop"}));
   Client link;
   const int s = server.Accept(10000);
   ASSERT_GE(s, 0);
   ASSERT_TRUE(link.Adopt(s));
   ExpectLoginSequence(link, "--quit-command");   // the second argument is the nickname
   link.Send(Params("/h/100"));

   // 3 is below the bot's 100, so carl gets no greeting and the next chat text is the reply to
   // "stop".
   link.Send(NameNodeResult("3", "carl"));
   link.Send(ChatMessage("3", "stop", true));
   EXPECT_EQ(link.WaitForChat([](const Sent &) {return true;}).text, "Use the 'help' command to list my capabilities.");
   link.Send(ChatMessage("3", "quasar", true));
   EXPECT_EQ(link.WaitForChat([](const Sent &) {return true;}).text, "Use the 'help' command to list my capabilities.");
   EXPECT_EQ(link.WaitForChat([](const Sent &) {return true;}).text, "I'm outta here!");
   ASSERT_TRUE(bot.Wait(10000));
   EXPECT_EQ(bot.Status(), 0);
}

TEST(ChattrixProgramTest, ReconnectsAtOnceThenEveryFiveSeconds)
{
   BotFolder folder;
   FakeServer server;
   Process bot;
   ASSERT_TRUE(folder.StartBot(bot, {server.Address()}));
   {
      Client link;
      const int s = server.Accept(10000);
      ASSERT_GE(s, 0);
      ASSERT_TRUE(link.Adopt(s));
      ExpectLoginSequence(link, "Orlim");
      link.Send(Params("/h/4"));
      link.Send(NameNodeResult("9", "dora"));
      EXPECT_EQ(link.WaitForChat([](const Sent &) {return true;}).keys, "/*/9/talvora");   // greeted
   }  // the connection drops

   // At once: well before the 5-second pause.
   {
      Client link;
      const int s = server.Accept(3000);
      ASSERT_GE(s, 0) << bot.Output();
      ASSERT_TRUE(link.Adopt(s));
      ExpectLoginSequence(link, "Orlim");
      // The same session again after the reconnection: remembered, not greeted again;
      // its seen text is kept; and the own ID is kept until a new reply.
      link.Send(NameNodeResult("9", "dora"));
      // No parameters reply was sent on this connection, so 2 is compared with the kept ID 4 and
      // eve is not greeted. A greeting to dora or eve would arrive before the answer and be caught
      // as the reply below.
      link.Send(NameNodeResult("2", "eve"));
      link.Send(ChatMessage("2", "seen dora", true));
      const Sent reply = link.WaitForChat([](const Sent &) {return true;});
      EXPECT_EQ(reply.keys, "/*/2/talvora");
      EXPECT_EQ(reply.session, "4");
      // rfind with position 0 tests the beginning only, as the date after it varies.
      EXPECT_EQ(reply.text.rfind("dora was last seen logging in on ", 0), 0u) << reply.text;
      // Has to come before link closes at the end of the block; otherwise the bot's immediate
      // retry could still connect and the failure message would not appear.
      server.StopListening();
   }

   // The next attempt fails at once (nothing listens), the one after comes 5 seconds later.
   EXPECT_TRUE(bot.WaitForOutput("Oops, reconnect failed!  I'll wait 5 seconds, then try again.\n", 10000)) << bot.Output();
   // Listening resumes only after the message, which proves that one attempt has failed.
   ASSERT_TRUE(server.ListenAgain());
   const int s = server.Accept(15000);
   ASSERT_GE(s, 0) << bot.Output();
   Client link;
   ASSERT_TRUE(link.Adopt(s));
   ExpectLoginSequence(link, "Orlim");
   EXPECT_NE(bot.Output().find("Connection to server closed, reconnecting...\n"), std::string::npos);
   EXPECT_TRUE(bot.Running());
}

TEST(ChattrixProgramTest, BadInputFromTheServerIsSurvived)
{
   BotFolder folder;
   FakeServer server;
   Process bot;
   ASSERT_TRUE(folder.StartBot(bot, {server.Address()}));
   Client link;
   const int s = server.Accept(10000);
   ASSERT_GE(s, 0);
   ASSERT_TRUE(link.Adopt(s));
   ExpectLoginSequence(link, "Orlim");

   // Odd but well-framed messages: wrong field types, odd paths, empty texts.
   Ref<Message> oddParams = norvex::GetMessageFromPool(norvex::PR_RESULT_PARAMETERS);
   (void) oddParams()->AddInt32("!Root", 5);
   link.Send(oddParams);
   Ref<Message> oddItems = norvex::GetMessageFromPool(norvex::PR_RESULT_DATAITEMS);
   (void) oddItems()->AddMessage("////", norvex::GetMessageFromPool(0));
   (void) oddItems()->AddMessage("/a/b/c/name", norvex::GetMessageFromPool(0));
   (void) oddItems()->AddInt32("!SnRd", 3);
   link.Send(oddItems);
   Ref<Message> oddChat = norvex::GetMessageFromPool(TalvoraBot::TALVORA_CHAT_TEXT);
   (void) oddChat()->AddInt32("text", 1);
   (void) oddChat()->AddString("session", "x");
   link.Send(oddChat);
   link.Send(NameNodeResult("", "", false));
   link.Send(ChatMessage("", "", true));

   // A normal exchange after the odd messages shows that the bot still answers and accepts a
   // proper root after the bad one. 8 is below 100, so fay is not greeted.
   link.Send(Params("/h/100"));
   link.Send(NameNodeResult("8", "fay"));
   link.Send(ChatMessage("8", "gimme install", true));
   // Filters on the addressee, so that an answer to one of the odd messages is not mistaken for
   // this reply.
   EXPECT_EQ(link.WaitForChat([](const Sent & x) {return x.keys == "/*/8/talvora";}).text, "\nUnpack it.\nRun it.\n");
   EXPECT_TRUE(bot.Running());
}

TEST(ChattrixProgramTest, FortuneInheritsNoSockets)
{
   BotFolder folder;
   // $$ is the script's own shell even inside $( ), so the listing shows the descriptors that
   // shell holds, and grep -c counts the sockets among them. The bot's link to the server is open
   // at that moment; an inherited copy would make the count at least 1.
   folder.Write("bin/fortune", "#!/bin/sh\necho \"sockets: $(ls -l /proc/$$/fd | grep -c socket:)\"\n");
   // With an empty motd the greeting text is the fortune output alone.
   folder.Write("BotData/motd/motd", "");
   FakeServer server;
   Process bot;
   ASSERT_TRUE(folder.StartBot(bot, {server.Address()}));
   Client link;
   const int s = server.Accept(10000);
   ASSERT_GE(s, 0);
   ASSERT_TRUE(link.Adopt(s));
   ExpectLoginSequence(link, "Orlim");
   link.Send(Params("/h/1"));
   // 2 is later than the bot's 1, so this login sets off the greeting and with it the fortune
   // script.
   link.Send(NameNodeResult("2", "gus"));
   EXPECT_EQ(link.WaitForChat([](const Sent &) {return true;}).text, "sockets: 0");
}
