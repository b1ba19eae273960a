// The bot's user bookkeeping (greetings, seen texts at logins and renames, the
// waiting-message notice) and its clock texts.
#include "NimbrelFixture.h"

#include <cstdlib>
#include <ctime>

using namespace bot_test;
using TalvoraBot::Nimbrel;

static std::string LoginSeen(const char * name)
{
   return std::string(name) + " was last seen logging in on " + kGMT + " [" + kBeats + "], and hasn't said anything yet.";
}

TEST_F(NimbrelTest, GreetingOncePerLaterSession)
{
   folder.Write("BotData/motd/motd", "Welcome\n");
   folder.SetFortune("Be nice.\n");

   // The bot is session 10: session 12 came later and is greeted.
   std::vector<Sent> sent = Login("12", "Ann");
   ASSERT_EQ(sent.size(), 1u);
   EXPECT_EQ(sent[0].text, "Welcome\nBe nice.");
   EXPECT_EQ(sent[0].keys, PrivateKey("12"));
   EXPECT_FALSE(sent[0].hasPrivate);
   EXPECT_EQ(OnlyPrivateReply(Public("5", "orlim seen ann"), "5"), LoginSeen("ann"));

   // Older sessions are recorded without a greeting; nobody is greeted twice.
   EXPECT_TRUE(Login("7", "Carl").empty());
   EXPECT_EQ(OnlyPrivateReply(Public("5", "orlim seen carl"), "5"), LoginSeen("carl"));
   EXPECT_TRUE(Login("12", "Ann").empty());
   EXPECT_TRUE(Login("12", "Annie").empty());

   // Numbers compare as numbers, not texts.
   EXPECT_EQ(Login("100", "dan").size(), 1u);
   EXPECT_TRUE(Login("9", "eve").empty());
}

TEST_F(NimbrelTest, GreetingParts)
{
   struct Case {const char * motd; const char * fortune; const char * text;};
   const Case cases[] = {
      {"  Welcome\r\n\n", "\tBe nice.\n\n", "Welcome\r\n\n\tBe nice."},
      {nullptr,           "Only fortune.\n", "Only fortune."},
      {"Only motd.\n",    nullptr,           "Only motd."},
      {nullptr,           nullptr,           ""},   // still sent
   };
   int session = 20;
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.text);
      if (c.motd) folder.Write("BotData/motd/motd", c.motd);
             else (void) unlink(folder.Path("BotData/motd/motd").c_str());
      folder.SetFortune(c.fortune ? c.fortune : "");
      const std::string sid = std::to_string(session++);
      const std::vector<Sent> sent = Login(sid.c_str(), ("user" + sid).c_str());
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].text, c.text);
   }
}

TEST_F(NimbrelTest, RenameUpdatesBothSeenTexts)
{
   Login("7", "ann");   // ann seen before
   EXPECT_TRUE(Login("5", "Ann").empty());   // bob's session renames to ann
   EXPECT_EQ(OnlyPrivateReply(Public("7", "orlim seen bob"), "7"),
             std::string("bob was last seen logging in on ") + kGMT + " [" + kBeats + "], and hasn't said anything yet., and changed to ann on " + kGMT + " [" + kBeats + "]");

   // Session 7 asked: its own seen text now is that public request; look at ann via session 5's rename.
   Login("8", "watcher");
   EXPECT_EQ(OnlyPrivateReply(Private("8", "seen ann"), "8"), std::string("ann was last seen saying \"orlim seen bob\" on ") + kGMT + " [" + kBeats + "]");

   // Later texts of session 5 are recorded under ann.
   Public("5", "I am ann now");
   EXPECT_EQ(OnlyPrivateReply(Private("8", "seen ann"), "8"), std::string("ann was last seen saying \"I am ann now\" on ") + kGMT + " [" + kBeats + "]");
   const std::string log = OnlyPrivateReply(Private("8", "catsup 1"), "8");
   EXPECT_EQ(log, std::string("[") + kGMT + "] (5) ann: I am ann now\n");
}

TEST_F(NimbrelTest, RenameToANewNameIsALogin)
{
   Login("8", "watcher");
   EXPECT_TRUE(Login("5", "zed").empty());
   EXPECT_EQ(OnlyPrivateReply(Private("8", "seen zed"), "8"), LoginSeen("zed"));
   EXPECT_EQ(OnlyPrivateReply(Private("8", "seen bob"), "8"), LoginSeen("bob"));   // unchanged
   Public("5", "zzz");
   EXPECT_EQ(OnlyPrivateReply(Private("8", "seen zed"), "8"), std::string("zed was last seen saying \"zzz\" on ") + kGMT + " [" + kBeats + "]");
}

TEST_F(NimbrelTest, SameRecordAgainLeavesTheSeenTextAlone)
{
   Login("8", "watcher");
   Public("5", "hello");
   const std::string said = std::string("bob was last seen saying \"hello\" on ") + kGMT + " [" + kBeats + "]";
   EXPECT_EQ(OnlyPrivateReply(Private("8", "seen bob"), "8"), said);

   // As after a reconnection of the bot: every name node arrives again.
   EXPECT_TRUE(Login("5", "Bob").empty());
   EXPECT_EQ(OnlyPrivateReply(Private("8", "seen bob"), "8"), said);
}

TEST_F(NimbrelTest, NewSessionUnderAKnownNameIsALogin)
{
   Login("8", "watcher");
   Public("5", "bye");
   // bob's old session is gone; he comes back as session 6.
   EXPECT_TRUE(Login("6", "bob").empty());
   EXPECT_EQ(OnlyPrivateReply(Private("8", "seen bob"), "8"), LoginSeen("bob"));
   Public("6", "back");
   EXPECT_EQ(OnlyPrivateReply(Private("8", "seen bob"), "8"), std::string("bob was last seen saying \"back\" on ") + kGMT + " [" + kBeats + "]");
}

TEST_F(NimbrelTest, WaitingMessageNotice)
{
   struct Case {int count; const char * notice;};
   const Case cases[] = {{3, "Messages for you Sir!"}, {2, "Messages for you Sir!"}, {1, "Message for you Sir!"}, {0, nullptr}};
   int session = 1;
   for (const Case & c : cases)
   {
      const std::string nick = "n" + std::to_string(c.count);
      for (int i = 0; i < c.count; i++) Public("5", "orlim message for " + nick + " text");
      const std::string sid = std::to_string(session++);
      const std::vector<Sent> sent = Login(sid.c_str(), nick.c_str());
      if (c.notice)
      {
         EXPECT_EQ(OnlyPrivateReply(sent, sid.c_str()), c.notice);
      }
      else EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(Public(sid.c_str(), "more chat").empty()) << "told once";
   }
}

TEST_F(NimbrelTest, LogoutKeepsEverything)
{
   Login("8", "watcher");
   Ref<Message> res = norvex::GetMessageFromPool(norvex::PR_RESULT_DATAITEMS);
   (void) res()->AddString("!SnRd", "/h/5/talvora/name");
   Deliver(res);
   EXPECT_TRUE(TakeSent(gw).empty());
   EXPECT_EQ(OnlyPrivateReply(Private("8", "seen bob"), "8"), LoginSeen("bob"));
   EXPECT_NE(bot.Data().UserByID("5"), nullptr);
}

TEST_F(NimbrelTest, OwnerText)
{
   EXPECT_EQ(OnlyPrivateReply(Private("5", "owner"), "5"), CHATTRIX_OWNER);
   EXPECT_FALSE(std::string(CHATTRIX_OWNER).empty());
}

TEST(ClockTextTest, Beats)
{
   const norvex::int64 day = 86400 * 20000LL;   // some midnight UTC
   struct Case {norvex::int64 secondOfDay; const char * text;};
   const Case cases[] = {
      {0, "@41"}, {23 * 3600, "@0"}, {23 * 3600 - 1, "@999"}, {23 * 3600 + 86, "@0"}, {23 * 3600 + 87, "@1"},
      {12 * 3600, "@541"}, {86399, "@41"},
   };
   for (const Case & c : cases) EXPECT_STREQ(Nimbrel::BeatsText(day + c.secondOfDay)(), c.text) << c.secondOfDay;

   // Every second of a day: from 0 to 999, never going back except once at the
   // turn of the beat day, each beat lasting 86 or 87 seconds.
   std::vector<int> lengths(1000, 0);
   int last = -1, turns = 0;
   for (norvex::int64 s = 0; s < 86400; s++)
   {
      const int b = atoi(Nimbrel::BeatsText(day + s)() + 1);
      ASSERT_GE(b, 0);
      ASSERT_LE(b, 999);
      if (b < last) turns++;
      last = b;
      lengths[b]++;
   }
   EXPECT_EQ(turns, 1);
   for (int n : lengths) {EXPECT_GE(n, 86); EXPECT_LE(n, 87);}

   // Beyond 32 bits of seconds the day still counts right.
   EXPECT_STREQ(Nimbrel::BeatsText(86400LL * 100000 + 23 * 3600)(), "@0");
}

TEST(ClockTextTest, TimeTexts)
{
   EXPECT_STREQ(Nimbrel::GMTimeText(0)(), "Thu Jan  1 00:00:00 1970 GMT");
   EXPECT_STREQ(Nimbrel::GMTimeText(2147483648LL)(), "Tue Jan 19 03:14:08 2038 GMT");
   EXPECT_STREQ(Nimbrel::GMTimeText(1797749483LL)(), "Sun Dec 20 06:51:23 2026 GMT");

   const char * oldTZ = getenv("TZ");
   const std::string saved = oldTZ ? oldTZ : "";
   (void) setenv("TZ", "UTC-1", 1);   // one hour east of UTC
   tzset();
   EXPECT_STREQ(Nimbrel::LocalTimeText(1797749483LL)(), "Sun Dec 20 07:51:23 2026 My Local Time");
   if (oldTZ) (void) setenv("TZ", saved.c_str(), 1); else (void) unsetenv("TZ");
   tzset();

   // The live clock: the same forms.
   Nimbrel bot;
   const std::string gmt = bot.Time()();
   EXPECT_EQ(gmt.size(), 28u);
   EXPECT_EQ(gmt.substr(24), " GMT");
   EXPECT_NE(gmt[23], ' ');
   EXPECT_EQ(std::string(bot.MyTime()()).substr(24), " My Local Time");
   const norvex::int64 now = Nimbrel::SecondsSinceJan1970();
   EXPECT_GT(now, 1700000000LL);
   EXPECT_EQ(std::string(bot.NetTime()())[0], '@');
}
