// The bot's network client: command-line parsing, what it queues, and how it
// turns the server's messages into calls of its operations.
#include "BotTestSupport.h"

#include "bot/Bot.h"
#include "regex/PathMatcher.h"
#include "util/LoopbackSockets.h"

using namespace bot_test;
using namespace TalvoraBot;
using norvex::GetMessageFromPool;
using norvex::STATUS_OK;

namespace {

/** A bot that records every call of its operations. */
class RecordingBot : public Bot
{
public:
   RecordingBot() : Bot("Testbot") {}

   // Each override stores one line made of a kind word, the session ID and the argument, so a test
   // can compare a whole run of calls, order included, with a list of strings.
   virtual void ReceivedChatMessage(const char * sessionID, const char * text) {calls.push_back(std::string("chat ") + sessionID + " " + text);}
   // Records first and then forwards to the base class, so whatever Bot itself does with a private
   // text still happens here. A text the bot answers without calling this operation leaves no
   // entry, which is what the owner test relies on.
   virtual void ReceivedPrivateMessage(const char * sessionID, const char * text)
   {
      calls.push_back(std::string("private ") + sessionID + " " + text);
      Bot::ReceivedPrivateMessage(sessionID, text);
   }
   virtual void UserLoggedInOrChangedName(const char * sessionID, const char * name) {calls.push_back(std::string("name ") + sessionID + " " + name);}
   virtual void UserLoggedOut(const char * sessionID) {calls.push_back(std::string("logout ") + sessionID);}
   virtual const char * OwnerName() {return "Test Owner <owner@example.org>";}

   std::vector<std::string> calls;
};

class BotClientTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      bot.Data().Gateway(&gw);
   }
   // Detaches the gateway while both members still exist. The bot is destroyed before gw, and by
   // then it no longer points to it.
   void TearDown() override
   {
      bot.Data().Gateway(nullptr);
   }
   // Calls the receiver callback directly, with no socket or event loop in between, so a test can
   // look at the recorded calls and the gateway's queue as soon as this returns.
   void Deliver(const Ref<Message> & m) {bot.MessageReceivedFromGateway(m, nullptr);}

   // Must stay declared before the bot: members are destroyed in reverse order, so the pointer
   // handed over in SetUp() outlives its user.
   norvex::MessageIOGateway gw;
   RecordingBot bot;
};

}  // namespace

TEST(ServerAddressTest, HostAndPort)
{
   struct Case {const char * arg; bool ok; const char * host; int port;};
   // The last colon splits host from port, so "a:b:7000" keeps "a:b" as its host. Text that is no
   // number falls back to 2960, while a number outside 1 to 65535 is refused. The row of twenty
   // nines does not fit in 64 bits and must be refused too, not cut down to some valid port.
   const Case cases[] = {
      {"host",            true,  "host",      2960},
      {"host:4000",       true,  "host",      4000},
      {"a:b:7000",        true,  "a:b",       7000},
      {"host:",           true,  "host",      2960},   // no number: the default port
      {"host:x",          true,  "host",      2960},
      {"host:1",          true,  "host",      1},
      {"host:65535",      true,  "host",      65535},
      {"127.0.0.1:2961",  true,  "127.0.0.1", 2961},
      {"host:0",          false, "",          0},
      {"host:65536",      false, "",          0},
      {"host:70000",      false, "",          0},      // would wrap to 4464
      {"host:-1",         false, "",          0},
      {"host:99999999999999999999", false, "", 0},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.arg);
      ServerAddress a;
      // A refused address ends the row here: what the parser leaves in (a) is not checked, so the
      // host and port of those rows are only fillers.
      ASSERT_EQ(ParseServerAddress(c.arg, a), c.ok);
      if (c.ok)
      {
         EXPECT_STREQ(a.host(), c.host);
         EXPECT_EQ(a.port, c.port);
      }
   }
}

TEST(UserListTest, AppendOnlyAndFirstMatchWins)
{
   UserList list;
   EXPECT_EQ(list.UserByID("5"), nullptr);
   EXPECT_EQ(list.UserByIndex(0), nullptr);
   list.AddUser(User("5", "bob", false));
   list.AddUser(User("6", "ann", true));
   // A second entry for session 5 is kept beside the first. Looking up "5" still gives bob at
   // index 0, and carl can be reached only by his name or by index 2.
   list.AddUser(User("5", "carl", false));
   ASSERT_EQ(list.Count(), 3u);
   EXPECT_STREQ(list.UserByID("5")->Name(), "bob");
   // Compares pointers: both look-ups must return the same stored entry, not equal copies.
   EXPECT_EQ(list.UserByName("carl"), list.UserByIndex(2));
   EXPECT_EQ(list.UserByName("Bob"), nullptr);  // exact, case-sensitive
   EXPECT_TRUE(list.UserByID("6")->IsBot());
   // With three entries, index 3 is the first one past the end and must give null.
   EXPECT_EQ(list.UserByIndex(3), nullptr);

   // A default user counts as a bot, unlike a user made from a name record without a "bot" field,
   // which does not.
   const User d;
   EXPECT_STREQ(d.Name(), "<unassigned>");
   EXPECT_STREQ(d.SessionID(), "<unassigned>");
   EXPECT_TRUE(d.IsBot());
}

TEST_F(BotClientTest, SendOperationsBuildTheChatMessages)
{
   // Differs from the target sessions 5 and 6, so a mix-up between the sender's "session" field
   // and the key path would show.
   bot.Data().SessionID("17");
   bot.SendPublicMessage("hello all");
   bot.SendPrivateMessage("5", "hello you");
   bot.SendMOTDMessage("6", "welcome");
   const std::vector<Sent> sent = TakeSent(gw);
   ASSERT_EQ(sent.size(), 3u);

   struct Expect {const char * keys; const char * text; bool priv;};
   // A star in the second clause addresses every session. The welcome text goes to a single
   // session like a private one, yet carries no "private" field.
   const Expect expect[] = {{"/*/*/talvora", "hello all", false}, {"/*/5/talvora", "hello you", true}, {"/*/6/talvora", "welcome", false}};
   for (size_t i = 0; i < 3; i++)
   {
      SCOPED_TRACE(i);
      EXPECT_EQ(sent[i].what, TALVORA_CHAT_TEXT);
      EXPECT_EQ(sent[i].keys, expect[i].keys);
      EXPECT_EQ(sent[i].session, "17");
      EXPECT_EQ(sent[i].text, expect[i].text);
      EXPECT_EQ(sent[i].hasPrivate, expect[i].priv);
      // The fields in their order.
      norvex::MessageFieldNameIterator it = sent[i].msg()->GetFieldNameIterator();
      std::vector<std::string> names;
      const String * n;
      while ((n = it.GetNextFieldNameString()) != nullptr) names.push_back(n->Cstr());
      // The field must be absent from the other two messages, not merely false: on the receiving
      // side its presence alone makes a text private, as ChatDispatch shows.
      std::vector<std::string> want = {"!SnKy", "session", "text"};
      if (expect[i].priv) want.push_back("private");
      EXPECT_EQ(names, want);
   }
}

TEST_F(BotClientTest, ChatBeforeTheParametersReplyCarriesUnset)
{
   bot.SendPublicMessage("early");
   const std::vector<Sent> sent = TakeSent(gw);
   ASSERT_EQ(sent.size(), 1u);
   EXPECT_EQ(sent[0].session, "<unset>");
}

TEST_F(BotClientTest, NameChangeUploadsTheNameRecord)
{
   bot.Name("Newnick");
   EXPECT_STREQ(bot.Name(), "Newnick");
   const std::vector<Sent> sent = TakeSent(gw);
   ASSERT_EQ(sent.size(), 1u);
   EXPECT_EQ(sent[0].what, norvex::PR_COMMAND_SETDATA);
   Ref<Message> rec;
   ASSERT_EQ(sent[0].msg()->FindMessage("talvora/name", rec), STATUS_OK);
   const char * name;
   // These start at values other than the expected ones, so the checks below pass only if the
   // fields were really read.
   norvex::int32 port = -1;
   bool isBot = false;
   ASSERT_EQ(rec()->FindString("name", &name), STATUS_OK);
   EXPECT_STREQ(name, "Newnick");
   ASSERT_EQ(rec()->FindInt32("port", &port), STATUS_OK);
   EXPECT_EQ(port, 0);
   ASSERT_EQ(rec()->FindBool("bot", &isBot), STATUS_OK);
   EXPECT_TRUE(isBot);
   EXPECT_EQ(rec()->what, 0u);

   // Without a gateway only the name changes.
   bot.Data().Gateway(nullptr);
   bot.Name("Other");
   bot.Data().Gateway(&gw);
   EXPECT_TRUE(TakeSent(gw).empty());
}

TEST_F(BotClientTest, ParametersReplySetsTheOwnSessionID)
{
   EXPECT_STREQ(bot.Data().SessionID(), "<unset>");
   struct Case {const char * root; const char * after;};
   // The rows run in order on one bot and build on each other. The ID is the text after the last
   // slash; "noslash" has none and so leaves the 17 of the row before, while "/h/" sets an empty
   // ID.
   const Case cases[] = {{"/10.0.0.1/17", "17"}, {"noslash", "17"}, {"/h/", ""}, {"/h/23", "23"}};
   for (const Case & c : cases)
   {
      Ref<Message> m = GetMessageFromPool(norvex::PR_RESULT_PARAMETERS);
      (void) m()->AddString("!Root", c.root);
      Deliver(m);
      EXPECT_STREQ(bot.Data().SessionID(), c.after) << c.root;
   }
   Deliver(GetMessageFromPool(norvex::PR_RESULT_PARAMETERS));  // no "!Root"
   EXPECT_STREQ(bot.Data().SessionID(), "23");
}

TEST_F(BotClientTest, NameNodesBecomeUsers)
{
   Deliver(NameNodeResult("5", "Bob", true));
   ASSERT_EQ(bot.Data().Users(), 1u);
   // The name arrives as "Bob" and is stored in lower case.
   EXPECT_STREQ(bot.Data().UserByIndex(0)->Name(), "bob");
   EXPECT_STREQ(bot.Data().UserByIndex(0)->SessionID(), "5");
   EXPECT_TRUE(bot.Data().UserByIndex(0)->IsBot());

   // Depth 3 and 5, a record without "name", a non-name node: ignored.
   Ref<Message> res = GetMessageFromPool(norvex::PR_RESULT_DATAITEMS);
   // The same valid record is used under several paths, so only the path can be the reason for
   // ignoring it.
   Ref<Message> rec = GetMessageFromPool(0);
   (void) rec()->AddString("name", "x");
   Ref<Message> noName = GetMessageFromPool(0);
   (void) noName()->AddBool("bot", false);
   (void) res()->AddMessage("/h/6/talvora", rec);
   (void) res()->AddMessage("/h/6/talvora/name/x", rec);
   (void) res()->AddMessage("/h/7/talvora/name", noName);
   (void) res()->AddMessage("/h/8/talvora/files", rec);
   (void) res()->AddString("/h/9/talvora/name", "not a message");
   (void) res()->AddMessage("/h/10/talvora/name", rec);  // the one that counts; "bot" absent
   // Six fields arrive in one result and one is accepted, which brings the list from one user to
   // two.
   Deliver(res);
   ASSERT_EQ(bot.Data().Users(), 2u);
   EXPECT_STREQ(bot.Data().UserByIndex(1)->SessionID(), "10");
   EXPECT_FALSE(bot.Data().UserByIndex(1)->IsBot());

   // The same node again is appended again; look-ups find the first entry.
   Deliver(NameNodeResult("5", "BOBBY"));
   ASSERT_EQ(bot.Data().Users(), 3u);
   EXPECT_STREQ(bot.Data().UserByID("5")->Name(), "bob");

   // The operation is told the new name "bobby", although a look-up by ID still finds the older
   // entry.
   const std::vector<std::string> want = {"name 5 bob", "name 10 x", "name 5 bobby"};
   EXPECT_EQ(bot.calls, want);
}

TEST_F(BotClientTest, RemovedNameNodesAreLogouts)
{
   Ref<Message> res = GetMessageFromPool(norvex::PR_RESULT_DATAITEMS);
   // All five paths are values of one field, and the calls come in their order. Session 6 fails on
   // the last clause, 7 is too short and 8 too deep; "names" counts here just as "name" does.
   for (const char * p : {"/h/5/talvora/name", "/h/6/talvora/files", "/h/7/talvora", "/h/8/talvora/name/x", "/h/9/talvora/names"})
   {
      (void) res()->AddString("!SnRd", p);
   }
   Deliver(res);
   const std::vector<std::string> want = {"logout 5", "logout 9"};
   EXPECT_EQ(bot.calls, want);
}

TEST_F(BotClientTest, ChatDispatch)
{
   Deliver(NameNodeResult("5", "bob"));
   Deliver(NameNodeResult("6", "otherbot", true));
   // Drops the two "name" calls made by the set-up above. Session 7 is left unlisted, so its bot
   // status can come only from the message's own fields.
   bot.calls.clear();

   Deliver(ChatMessage("5", "hi there", false));
   Deliver(ChatMessage("5", "psst", true));

   // The field is present but false, and the text is still private: presence decides, not the
   // value.
   Ref<Message> boolFalse = ChatMessage("5", "still private", false);
   (void) boolFalse()->AddBool("private", false);
   Deliver(boolFalse);

   Ref<Message> fromBot = ChatMessage("7", "i am a bot", false);
   (void) fromBot()->AddBool("bot", true);
   Deliver(fromBot);  // dropped

   Ref<Message> btb = ChatMessage("7", "bot to bot", false);
   (void) btb()->AddBool("bot", true);
   (void) btb()->AddBool("btbmessage", true);
   Deliver(btb);  // private, though it has no "private" field

   Deliver(ChatMessage("6", "from a listed bot", true));  // the sender's entry is a bot: never answered
   Deliver(ChatMessage(nullptr, "no session", false));
   Deliver(ChatMessage("5", nullptr, false));
   Deliver(GetMessageFromPool(12345));

   // Four of the nine deliveries reach an operation.
   const std::vector<std::string> want = {"chat 5 hi there", "private 5 psst", "private 5 still private", "private 7 bot to bot"};
   EXPECT_EQ(bot.calls, want);
   EXPECT_TRUE(TakeSent(gw).empty());
}

TEST_F(BotClientTest, OwnerIsAnsweredOnlyForTheExactWord)
{
   bot.Data().SessionID("3");
   Deliver(ChatMessage("5", "owner", true));
   Deliver(ChatMessage("5", "Owner", true));
   Deliver(ChatMessage("5", "owner please", true));
   Deliver(ChatMessage("5", "owner", false));  // public: not the owner check
   const std::vector<Sent> sent = TakeSent(gw);
   ASSERT_EQ(sent.size(), 1u);
   EXPECT_EQ(sent[0].text, "Test Owner <owner@example.org>");
   EXPECT_EQ(sent[0].keys, PrivateKey("5"));
   EXPECT_TRUE(sent[0].hasPrivate);
   // The exact word is missing from this list: it is answered in place of the private operation,
   // not in addition to it.
   const std::vector<std::string> want = {"private 5 Owner", "private 5 owner please", "chat 5 owner"};
   EXPECT_EQ(bot.calls, want);
}

TEST_F(BotClientTest, QuitCommandAnywhereInAPrivateText)
{
   Deliver(ChatMessage("5", "please quasar now", false));  // public: no quit
   EXPECT_FALSE(bot.IsQuitting());
   Deliver(ChatMessage("5", "Quasar", true));  // case-sensitive
   EXPECT_FALSE(bot.IsQuitting());
   // Here the word may stand inside a longer text, whereas "owner" must be the whole text. The
   // command is private, but the farewell goes to everyone.
   Deliver(ChatMessage("5", "please quasar now", true));
   EXPECT_TRUE(bot.IsQuitting());
   const std::vector<Sent> sent = TakeSent(gw);
   ASSERT_EQ(sent.size(), 1u);
   EXPECT_EQ(sent[0].text, "I'm outta here!");
   EXPECT_EQ(sent[0].keys, PublicKey());
   EXPECT_FALSE(sent[0].hasPrivate);
}

TEST(BotSetupTest, UsageAndFailedConnect)
{
   RecordingBot bot;
   // Starts as a plausible descriptor, so the negative value checked below proves that Setup()
   // wrote to it.
   int sock = 7;
   char prog[] = "chattrix";
   char * argv1[] = {prog, nullptr};
   EXPECT_EQ(bot.Setup(1, argv1, sock), 5);
   EXPECT_LT(sock, 0);

   char badPort[] = "127.0.0.1:70000";
   char * argv2[] = {prog, badPort, nullptr};
   // An address that cannot be parsed gives the same status as a missing one, 5, while a failed
   // connection gives 10.
   EXPECT_EQ(bot.Run(2, argv2), 5);

   // A loopback port where nothing listens: status 10, nothing changed.
   norvex_test::ClosedLoopbackPort closed;
   // Port 0 would be refused by the address parser, and the run would then end with 5 before
   // trying to connect.
   ASSERT_NE(closed.port, 0);
   std::string closedAddr = "127.0.0.1:" + std::to_string(closed.port);
   // The argument array needs writable characters, so the text is copied and its terminating null
   // added by hand.
   std::vector<char> arg(closedAddr.begin(), closedAddr.end());
   arg.push_back('\0');
   char nick[] = "Nick";
   char * argv3[] = {prog, arg.data(), nick, nullptr};
   EXPECT_EQ(bot.Run(3, argv3), 10);
   // The nick on the command line is not taken over when the connection fails.
   EXPECT_STREQ(bot.Name(), "Testbot");
   EXPECT_EQ(bot.Data().Gateway(), nullptr);
}
