// chattrix against a real norvexd on loopback: login, the user list following
// logins, renames and logouts, greetings, every command's reply, text files in
// chunks, stored messages, public mode and the quit command.
#include "E2ESupport.h"

#include <re2/re2.h>

using namespace bot_test;

namespace {

// LoginLater expects this text whole; its second line is also the expected reply to "fortune", so
// the two expectations change together.
const char * const kGreeting = "Welcome to the test server.\nYou will pass this test.";
const char * const kHelpHint = "Use the 'help' command to list my capabilities.";
// A one-digit day is padded with a space, so day 5 stands as a space and a 5 after the separating
// space. The seconds accept 60, a leap second.
const char * const kTime = R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4})";
const char * const kBeatsRe = R"(@[0-9]{1,3})";

// The pattern has to cover the whole text, so brackets, parentheses and dots meant literally are
// escaped by the callers, and a loose end needs its own ".*".
bool Matches(const std::string & text, const std::string & re)
{
   RE2::Options opts;
   // Lets ".*" run across newlines, which the "catsup" pattern needs when further log lines stand
   // between the reboot line and the last one.
   opts.set_dot_nl(true);
   return RE2::FullMatch(text, RE2(re, opts));
}

class SessionTest : public ::testing::Test
{
protected:
   // This uses folder, so folder has to stay declared before server.
   SessionTest() : server(folder.Path("server.log")) {}

   void SetUp() override
   {
      // A skip in SetUp also keeps the test body from running, so a machine without the server
      // binary reports skips, not failures.
      if (Server::Available() == false) GTEST_SKIP() << "no norvexd in " << BinaryDir();
      ASSERT_TRUE(server.Start()) << ReadFile(folder.Path("server.log"));
      // Alice is there before the bot.
      ASSERT_TRUE(alice.Connect(server.Port()));
      ASSERT_TRUE(alice.Login("Alice"));
      ASSERT_TRUE(folder.StartBot(bot, {server.Address()}));
      // The session ID found here addresses every private request to the bot; an empty one means
      // that no such name node was seen.
      botSid = alice.WaitForNameNode("Orlim");
      ASSERT_FALSE(botSid.empty()) << bot.Output();
   }

   /** A private text to the bot and the text of its first reply. */
   std::string Ask(Client & c, const std::string & text) {return c.Ask(botSid, text).text;}

   /** Logs a new client in after the bot; it is greeted. */
   void LoginLater(Client & c, const char * name)
   {
      ASSERT_TRUE(c.Connect(server.Port()));
      ASSERT_TRUE(c.Login(name, false));
      // Taking the greeting out of the inbox here lets a later Ask on this client read its own
      // answer first.
      const Sent greeting = c.WaitForChatFrom(botSid);
      EXPECT_EQ(greeting.text, kGreeting);
      EXPECT_FALSE(greeting.hasPrivate);
   }

   // Members are destroyed in reverse order: the bot's process object first, then alice and the
   // server, and the folder they work in last.
   BotFolder folder;
   Server server;
   Client alice;
   Process bot;
   std::string botSid;
};

}  // namespace

TEST_F(SessionTest, UserListFollowsLoginsRenamesAndLogouts)
{
   // Alice came first: her first message from the bot is the answer, no greeting.
   EXPECT_TRUE(Matches(Ask(alice, "gmtime"), std::string("The time is: ") + kTime + " GMT"));
   // Alice has already sent "gmtime" privately and still "hasn't said anything yet": private
   // requests do not count as saying something.
   EXPECT_TRUE(Matches(Ask(alice, "seen alice"), std::string("alice was last seen logging in on ") + kTime + " GMT \\[" + kBeatsRe + "\\], and hasn't said anything yet\\."));

   Client bob;
   LoginLater(bob, "Bob");
   EXPECT_TRUE(Matches(Ask(alice, "seen bob"), std::string("bob was last seen logging in on ") + kTime + " GMT \\[" + kBeatsRe + "\\], and hasn't said anything yet\\."));

   // A rename to a new name: a login under it; no second greeting.
   // Once Alice sees the new name node, the bot's copy is on its way before her question.
   alice.ClearInbox();   // earlier name nodes
   bob.SetName("Carl");
   ASSERT_EQ(alice.WaitForNameNode("Carl"), bob.SessionID());
   EXPECT_TRUE(Matches(Ask(alice, "seen carl"), std::string("carl was last seen logging in on .*")));
   // A second greeting would arrive ahead of this answer and fail the match.
   EXPECT_TRUE(Matches(Ask(bob, "gmtime"), "The time is: .*"));

   // A rename between two names seen before.
   alice.ClearInbox();
   bob.SetName("Bob");
   ASSERT_EQ(alice.WaitForNameNode("Bob"), bob.SessionID());
   // The record of the old name keeps its login and gains the change, while the new name's record
   // is replaced by "changing from carl", which carries no time and can be compared exactly.
   EXPECT_TRUE(Matches(Ask(alice, "seen carl"), std::string("carl was last seen logging in on .*, and hasn't said anything yet\\., and changed to bob on ") + kTime + " GMT \\[" + kBeatsRe + "\\]"));
   EXPECT_EQ(Ask(alice, "seen bob"), "bob was last seen changing from carl, and hasn't said anything yet");

   // Public texts count under the current name.
   bob.Chat("", "hello everyone");
   // Once the text has reached Alice the server has handled it, so her question below comes after
   // it.
   EXPECT_EQ(alice.WaitForChatFrom(bob.SessionID()).text, "hello everyone");
   EXPECT_TRUE(Matches(Ask(alice, "seen bob"), std::string("bob was last seen saying \"hello everyone\" on ") + kTime + " GMT \\[" + kBeatsRe + "\\]"));

   // A logout leaves everything; a new session under the known name is a login and is greeted.
   bob.Close();
   // Closing the session leaves the last saying in place; no logout is reported.
   EXPECT_TRUE(Matches(Ask(alice, "seen bob"), "bob was last seen saying .*"));
   Client bob2;
   // The lower-case name meets the record made for "Bob", and this login replaces the saying in
   // it.
   LoginLater(bob2, "bob");
   EXPECT_TRUE(Matches(Ask(alice, "seen bob"), "bob was last seen logging in on .*"));
   EXPECT_TRUE(bot.Running());
}

TEST_F(SessionTest, EveryCommandsReply)
{
   alice.Chat("", "nice day");   // public: seen and logged
   struct Case {const char * text; std::string reply;};
   // Replies compared whole. A name with path parts, "../faq/install", must be answered like an
   // unknown nick although "gimme install" finds a page, and a missing page gets the same hint as
   // an unknown command.
   const Case exact[] = {
      {"seen nobody",       "No, I haven't seen nobody"},
      {"seen",              "Please specify a nick!"},
      {"fortune",           "\nYou will pass this test."},
      {"messages",          "Sorry alice, you have no new messages."},
      {"email",             "Please specify a nick!"},
      {"email orlim",       "\norlim@example.org\n"},
      {"email nobody",      "No email address found for that nick!"},
      {"email ../faq/install", "No email address found for that nick!"},
      {"gimme",             "Please specify help page!"},
      {"gimme install",     "\nUnpack it.\nRun it.\n"},
      {"gimme nothing",     kHelpHint},
      {"help",              "\nI know: seen, time, gmtime, itime, messages, catsup, email, gimme, fortune.\n"},
      {"what is this",      kHelpHint},
      {"message for",       "Please specify a nick!"},
      {"message for bob",   "Please specify a message."},
      {"message for zimzo", "Please specify a message."},
      {"owner",             CHATTRIX_OWNER},
   };
   for (const Case & c : exact) EXPECT_EQ(Ask(alice, c.text), c.reply) << c.text;

   struct Pattern {const char * text; std::string re;};
   // The private requests above must leave no trace: "nice day" is still Alice's last saying and
   // the last line of the log.
   const Pattern patterns[] = {
      {"gmtime",   std::string("The time is: ") + kTime + " GMT"},
      {"time",     std::string("The time is: ") + kTime + " My Local Time"},
      {"itime",    std::string("The time is: ") + kBeatsRe},
      {"version",  R"(I am at version 2\.5\.0 \(NORVEX 3\.20\), built on [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} at [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.)"},
      {"seen alice", std::string("alice was last seen saying \"nice day\" on ") + kTime + " GMT \\[" + kBeatsRe + "\\]"},
      {"catsup 1", std::string("\\[") + kTime + " GMT\\] \\(" + alice.SessionID() + "\\) alice: nice day\n"},
      {"catslo 1", std::string("\\[") + kTime + " GMT\\] \\(" + alice.SessionID() + "\\) alice: nice day\n"},
      {"catsup",   "Rebooted on .*\n.*alice: nice day\n"},
   };
   for (const Pattern & p : patterns)
   {
      const std::string reply = Ask(alice, p.text);
      EXPECT_TRUE(Matches(reply, p.re)) << p.text << " -> " << reply;
   }

   // In public, with the bot's name in front; private replies all the same.
   alice.Chat("", "Orlim seen nobody");
   EXPECT_EQ(alice.WaitForChatFrom(botSid).text, "No, I haven't seen nobody");
   alice.Chat("", "orlim: seen nobody");   // no command: nothing comes back
   EXPECT_EQ(Ask(alice, "seen nobody"), "No, I haven't seen nobody");
}

TEST_F(SessionTest, TextFilesGoInChunks)
{
   std::string content;
   for (int i = 0; i < 3000; i++) content += "line " + std::to_string(i) + "\n";
   // Written while the bot is already running, so the command has to be found without a restart.
   folder.Write("BotData/commands/big", content);

   alice.Chat(botSid, "big");
   std::string joined;
   int chunks = 0;
   while (joined.size() < content.size())
   {
      const Sent s = alice.WaitForChatFrom(botSid);
      // An empty text means no chunk came; stopping here keeps the loop from waiting again and
      // again for the missing bytes.
      ASSERT_FALSE(s.text.empty()) << "after " << chunks << " chunks";
      EXPECT_EQ(s.text[0], '\n');
      // Only the last chunk may be short. One byte is taken off for the leading newline, which is
      // not part of the file.
      if (joined.size() + s.text.size() - 1 < content.size()) {EXPECT_GT(s.text.size(), 1900u);}
      joined += s.text.substr(1);
      chunks++;
   }
   EXPECT_EQ(joined, content);
   // The file has 28890 bytes, so with over 1900 in each chunk but the last, 11 to 16 chunks can
   // pass.
   EXPECT_GT(chunks, 10);
}

TEST_F(SessionTest, StoredMessagesAreDelivered)
{
   EXPECT_EQ(Ask(alice, "message for Bob see you at noon"), "Message sent.");
   // A quoted, lower-case nick must reach the same recipient as the plain "Bob" above.
   EXPECT_EQ(Ask(alice, "message for 'bob' and bring cake"), "Message sent.");

   Client bob;
   LoginLater(bob, "Bob");
   EXPECT_EQ(bob.WaitForChatFrom(botSid).text, "Messages for you Sir!");

   // One request brings two replies here, so they are read one by one, in the order they were
   // stored.
   bob.Chat(botSid, "messages");
   // The pattern ends in a space and the stored text keeps the one after the nick, hence two
   // spaces in a row.
   const std::string re = std::string("Message from alice Left at \\[") + kTime + " GMT\\]: ";
   EXPECT_TRUE(Matches(bob.WaitForChatFrom(botSid).text, re + " see you at noon"));
   EXPECT_TRUE(Matches(bob.WaitForChatFrom(botSid).text, re + " and bring cake"));
   // Reading the messages has used them up.
   EXPECT_EQ(Ask(bob, "messages"), "Sorry bob, you have no new messages.");
}

TEST_F(SessionTest, PublicMode)
{
   Client bob;
   LoginLater(bob, "Bob");

   EXPECT_EQ(Ask(alice, "public"), "I am now in public mode, I hope you are happy.");
   bob.Chat("", "orlim seen nobody");
   const Sent atAlice = alice.WaitForChat([&](const Sent & s) {return s.session == botSid;});
   EXPECT_EQ(atAlice.text, "No, I haven't seen nobody");
   EXPECT_FALSE(atAlice.hasPrivate);
   // Bob's copy of the public reply has to be taken too, or the next Ask would read it as its
   // answer.
   EXPECT_EQ(bob.WaitForChatFrom(botSid).text, "No, I haven't seen nobody");

   // Private requests still get private replies.
   EXPECT_EQ(Ask(bob, "seen nobody"), "No, I haven't seen nobody");
   // Had Bob's private reply also gone to Alice, she would read it here in place of this text.
   EXPECT_EQ(Ask(alice, "private"), "I am now in private mode, much better.");
}

TEST_F(SessionTest, QuitCommand)
{
   alice.Chat(botSid, "so long, quasar");
   // The sender first gets the hint for an unknown command, and only then comes the public
   // farewell.
   EXPECT_EQ(alice.WaitForChatFrom(botSid).text, kHelpHint);
   const Sent bye = alice.WaitForChatFrom(botSid);
   EXPECT_EQ(bye.text, "I'm outta here!");
   EXPECT_FALSE(bye.hasPrivate);
   ASSERT_TRUE(bot.Wait(10000));
   EXPECT_EQ(bot.Status(), 0);
   EXPECT_NE(bot.Output().find("Exiting OrlimBot with return code 0.\n"), std::string::npos) << bot.Output();
   // A wanted exit must not enter the reconnect path that a lost server starts.
   EXPECT_EQ(bot.Output().find("reconnecting"), std::string::npos) << bot.Output();
}

TEST_F(SessionTest, ReconnectsAfterTheServerRestarts)
{
   alice.Chat("", "before the restart");
   // The answer shows that the bot has got past the public text before the server is stopped.
   EXPECT_EQ(Ask(alice, "seen nobody"), "No, I haven't seen nobody");

   // Kept because the bot goes on trying the address it was started with, so the new server must
   // listen on the same port.
   const norvex::uint16 port = server.Port();
   server.Stop();
   EXPECT_TRUE(bot.WaitForOutput("Connection to server closed, reconnecting...\n", 10000)) << bot.Output();
   // The server stays down until one attempt has failed; started sooner, it could be reached at
   // the first try and this line would never appear.
   EXPECT_TRUE(bot.WaitForOutput("Oops, reconnect failed!  I'll wait 5 seconds, then try again.\n", 10000)) << bot.Output();
   ASSERT_TRUE(server.Start(port));

   Client carol;
   ASSERT_TRUE(carol.Connect(server.Port()));
   ASSERT_TRUE(carol.Login("Carol"));
   // The bot logs in anew, so its old session ID is of no use; the longer limit leaves room for
   // the 5 second wait.
   const std::string newSid = carol.WaitForNameNode("Orlim", 20000);
   ASSERT_FALSE(newSid.empty()) << bot.Output();

   // What the bot knew survived the reconnection.
   carol.Chat(newSid, "seen alice");
   // Carol may or may not be greeted, depending on who logs in first, so texts that do not begin
   // with "alice" are passed over.
   const Sent reply = carol.WaitForChat([&](const Sent & s) {return (s.session == newSid) && (s.text.rfind("alice", 0) == 0);});
   EXPECT_TRUE(Matches(reply.text, "alice was last seen saying \"before the restart\" on .*")) << reply.text;
   EXPECT_TRUE(bot.Running());
}
