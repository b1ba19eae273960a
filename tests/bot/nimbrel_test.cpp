// The bot's commands and replies: the command table with its exact texts,
// text parsing, the reply route, stored messages, the chat log and text files.
#include "NimbrelFixture.h"

#include "bot/DataFiles.h"

#include <algorithm>
#include <sys/stat.h>

using namespace bot_test;
using TalvoraBot::Nimbrel;

// The answer to a text that addresses the bot but matches neither a command nor a file in the
// commands folder.
static const std::string kHelpHint = "Use the 'help' command to list my capabilities.";

TEST(NimbrelTextTest, WholeWordPos)
{
   struct Case {const char * text; const char * word; int pos;};
   // Positions are byte offsets, and case is ignored. In "orlim have you seen bob" the word starts
   // at 15. In "time, time please" the first "time" is followed by a comma, and the whole word
   // after it is not tried, so the result is -1. A two-word entry is matched literally: a double
   // blank in the text breaks it.
   const Case cases[] = {
      {"orlim seen bob", "orlim", 0},
      {"Orlim seen bob", "orlim", 0},
      {"ORLIM", "Orlim", 0},
      {"orlim: seen bob", "orlim", -1},     // followed by ':'
      {"xorlim seen bob", "orlim", -1},
      {"hey orlim", "orlim", 4},
      {"orlim have you seen bob", "seen", 15},
      {"orlim what time, time please", "time", -1},   // only the first occurrence counts
      {"orlim gmtime", "time", -1},
      {"", "orlim", -1},
      {"orlim message for bob", "message for", 6},
      {"orlim message  for bob", "message for", -1},
   };
   for (const Case & c : cases) EXPECT_EQ(Nimbrel::WholeWordPos(c.text, c.word), c.pos) << c.text << " / " << c.word;
}

TEST(NimbrelTextTest, GetNick)
{
   struct Case {const char * text; int start; const char * nick; int end;};
   // start is the offset just after the command word, and end is where the rest of the text
   // begins, which a caller can take as the message. In "seen    bob   x" blanks are skipped from
   // 4 to 8, the nick fills 8 to 10 and end is 11, so the blanks after it stay with the rest.
   // Nicks come back in lower case, and a start beyond the text is cut to its length, as 99 to 4.
   const Case cases[] = {
      {"seen bob", 4, "bob", 8},
      {"seen Bob hi", 4, "bob", 8},
      {"seen    bob   x", 4, "bob", 11},
      {"seen bob?", 4, "bob", 8},
      {"seen 'Bob Smith' hi", 4, "bob smith", 16},   // past the closing quote
      {"seen 'Bob Smith", 4, "bob smith", 15},        // unclosed: to the end
      {"seen 'bob?' x", 4, "bob", 9},      // stops at the '?'
      {"seen", 4, "", 4},
      {"seen   ", 4, "", 7},
      {"seen", 99, "", 4},
      {"seen ''", 4, "", 7},
   };
   for (const Case & c : cases)
   {
      // A value that no case expects, so an end left unset is noticed.
      int32_t end = -5;
      EXPECT_STREQ(Nimbrel::GetNick(c.text, c.start, &end)(), c.nick) << c.text;
      EXPECT_EQ(end, c.end) << c.text;
   }
}

TEST(DataFilesTest, ProgramFolderAndPlainNames)
{
   struct Folder {const char * argv0; const char * folder;};
   // The folder is what stands before the last slash, with the root kept as "/". A name without a
   // slash and a null pointer both give the empty string.
   const Folder folders[] = {{"/usr/bin/chattrix", "/usr/bin"}, {"/chattrix", "/"}, {"chattrix", ""}, {"./chattrix", "."}, {"a/b/", "a/b"}, {nullptr, ""}};
   for (const Folder & f : folders) EXPECT_STREQ(TalvoraBot::ProgramFolder(f.argv0)(), f.folder) << (f.argv0 ? f.argv0 : "null");

   for (const char * ok : {"help", "a.b", "...", " x", "Caps"}) EXPECT_TRUE(TalvoraBot::IsPlainFileName(ok)) << ok;
   // Empty names, the two folder entries "." and "..", and names with a slash are refused; "..."
   // above is an ordinary name. Where a name comes from a chat text, this is what keeps "email
   // ../faq/install" inside its folder.
   for (const char * bad : {"", ".", "..", "a/b", "/etc/passwd", "../x", "x/"}) EXPECT_FALSE(TalvoraBot::IsPlainFileName(bad)) << bad;
}

TEST_F(NimbrelTest, CommandTableReplies)
{
   folder.Write("BotData/email/carl", "carl@example.org\n");
   folder.Write("BotData/faq/install", "Unpack it.\nRun it.\n");
   folder.Write("BotData/commands/help", "Commands: seen, time, ...\n");
   folder.Write("BotData/commands/orlim", "That is me.\n");
   folder.Write("BotData/commands/Caps", "case kept\n");
   // A folder where a commands file could be, for the "orlim adir" case below.
   ASSERT_EQ(mkdir(folder.Path("BotData/commands/adir").c_str(), 0755), 0);

   struct Case {const char * text; std::string reply;};
   // The cases run in this order against one bot. A public text is recorded before its command
   // runs, so "seen BOB" asked by bob himself quotes the very question. Nicks are put in lower
   // case, which is why "email Carl" finds the file carl, while names of commands files keep their
   // case. File contents and fortunes are sent with a newline in front. The "message for" cases
   // all lack a nick or a text and so store nothing.
   const Case cases[] = {
      {"orlim seen carl",            "No, I haven't seen carl"},
      {"orlim seen",                 "Please specify a nick!"},
      {"orlim seen   ",              "Please specify a nick!"},
      {"Orlim seen BOB",             std::string("bob was last seen saying \"Orlim seen BOB\" on ") + kGMT + " [" + kBeats + "]"},
      {"orlim have you seen bob?",   std::string("bob was last seen saying \"orlim have you seen bob?\" on ") + kGMT + " [" + kBeats + "]"},
      {"orlim gmtime",               std::string("The time is: ") + kGMT},
      {"orlim time",                 std::string("The time is: ") + kLocal},
      {"orlim what is the TIME",     std::string("The time is: ") + kLocal},
      {"orlim itime",                std::string("The time is: ") + kBeats},
      {"orlim fortune",              "\nBe nice."},
      {"orlim messages",             "Sorry bob, you have no new messages."},
      {"orlim email",                "Please specify a nick!"},
      {"orlim email nobody",         "No email address found for that nick!"},
      {"orlim email Carl",           "\ncarl@example.org\n"},
      {"orlim email ../faq/install", "No email address found for that nick!"},
      {"orlim email ..",             "No email address found for that nick!"},
      {"orlim gimme",                "Please specify help page!"},
      {"orlim gimme install",        "\nUnpack it.\nRun it.\n"},
      {"orlim gimme nothing",        kHelpHint},
      {"orlim help",                 "\nCommands: seen, time, ...\n"},
      {"orlim",                      "\nThat is me.\n"},
      {"orlim Caps",                 "\ncase kept\n"},
      {"orlim caps",                 kHelpHint},          // the rest keeps its case
      {"orlim what time, time please", kHelpHint},
      {"orlim public",               kHelpHint},          // no mode switch in public
      {"orlim adir",                 kHelpHint},          // only regular files count
      {"orlim ..",                   kHelpHint},
      {"orlim help/../help",         kHelpHint},
      {"orlim message for",          "Please specify a nick!"},
      {"orlim message for carl",     "Please specify a message."},
      {"orlim message for carl   ",  "Please specify a message."},
      {"orlim message for zimzo",    "Please specify a message."},
   };
   for (const Case & c : cases)
   {
      // Adds the command text to failures reported from inside the fixture's helpers too.
      SCOPED_TRACE(c.text);
      EXPECT_EQ(OnlyPrivateReply(Public("5", c.text), "5"), c.reply);
   }
}

TEST_F(NimbrelTest, VersionText)
{
   // The build date and time: "Mmm dd yyyy" (day right-aligned) and "hh:mm:ss".
   const std::string reply = OnlyPrivateReply(Public("5", "orlim version"), "5");
   const std::string head = "I am at version 2.5.0 (NORVEX 3.20), built on ";
   // A pattern, not a text: A stands for a capital, a for a small letter, 9 for a digit and _ for
   // a blank or a digit; other characters stand for themselves. "Jan  5 2024 at 09:07:03." fits
   // it.
   const std::string shape = "Aaa _9 9999 at 99:99:99.";
   // Has to be fatal: the loop below indexes reply by the length of shape.
   ASSERT_EQ(reply.size(), head.size() + shape.size()) << reply;
   EXPECT_EQ(reply.substr(0, head.size()), head);
   for (size_t i = 0; i < shape.size(); i++)
   {
      // The character tests are defined for unsigned char values only; a plain char can be
      // negative.
      const unsigned char ch = static_cast<unsigned char>(reply[head.size() + i]);
      switch (shape[i])
      {
         case 'A': EXPECT_TRUE(isupper(ch)) << reply; break;
         case 'a': EXPECT_TRUE(islower(ch)) << reply; break;
         case '9': EXPECT_TRUE(isdigit(ch)) << reply; break;
         case '_': EXPECT_TRUE((ch == ' ') || (isdigit(ch))) << reply; break;
         default:  EXPECT_EQ(ch, static_cast<unsigned char>(shape[i])) << reply; break;
      }
   }
}

// A public text is a command only if it begins with the bot's name as a whole word, so a name
// further on or with a colon attached gets silence, not even the hint.
TEST_F(NimbrelTest, TextsThatAreNoCommands)
{
   for (const char * text : {"orlim: seen bob", "xorlim seen bob", "hello orlim", "seen bob", ""})
   {
      EXPECT_TRUE(Public("5", text).empty()) << text;
   }
   // From a session the bot does not know: ignored entirely.
   EXPECT_TRUE(Public("77", "orlim seen bob").empty());
   // A known sender still gets an answer, so the silence above was not that of a bot that had
   // stopped replying.
   EXPECT_EQ(OnlyPrivateReply(Public("5", "orlim seen nobody"), "5"), "No, I haven't seen nobody");
}

TEST_F(NimbrelTest, PrivateTextsAreCommandsWithoutTheName)
{
   EXPECT_EQ(OnlyPrivateReply(Private("5", "gmtime"), "5"), std::string("The time is: ") + kGMT);
   // Private texts do not change the seen text.
   EXPECT_EQ(OnlyPrivateReply(Private("5", "seen bob"), "5"), std::string("bob was last seen logging in on ") + kGMT + " [" + kBeats + "], and hasn't said anything yet.");
   folder.Write("BotData/commands/help", "Help text.\n");
   EXPECT_EQ(OnlyPrivateReply(Private("5", "help"), "5"), "\nHelp text.\n");
   // Without the need for a name in front, a private text that matches nothing gets the hint,
   // where a public one without the name is ignored.
   EXPECT_EQ(OnlyPrivateReply(Private("5", "nothing here"), "5"), kHelpHint);
}

// The mode decides only where answers to public requests go. It is switched by private texts, and
// a public "orlim public" just gets the hint, as the command table test shows.
TEST_F(NimbrelTest, PublicModeSwitch)
{
   EXPECT_EQ(OnlyPrivateReply(Private("5", "public"), "5"), "I am now in public mode, I hope you are happy.");
   EXPECT_TRUE(bot.IsPublicMode());

   std::vector<Sent> sent = Public("5", "orlim gmtime");
   ASSERT_EQ(sent.size(), 1u);
   // In public mode the reply goes to everyone and carries no private mark, unlike the replies
   // checked by OnlyPrivateReply.
   EXPECT_EQ(sent[0].keys, PublicKey());
   EXPECT_FALSE(sent[0].hasPrivate);
   EXPECT_EQ(sent[0].text, std::string("The time is: ") + kGMT);

   // Private requests are still answered privately, and so are the private-only replies.
   EXPECT_EQ(OnlyPrivateReply(Private("5", "gmtime"), "5"), std::string("The time is: ") + kGMT);
   EXPECT_EQ(OnlyPrivateReply(Public("5", "orlim messages"), "5"), "Sorry bob, you have no new messages.");

   EXPECT_EQ(OnlyPrivateReply(Private("5", "private"), "5"), "I am now in private mode, much better.");
   EXPECT_FALSE(bot.IsPublicMode());
   EXPECT_EQ(OnlyPrivateReply(Public("5", "orlim gmtime"), "5"), std::string("The time is: ") + kGMT);

   // A commands file of that name wins over the switch.
   folder.Write("BotData/commands/public", "No switch.\n");
   EXPECT_EQ(OnlyPrivateReply(Private("5", "public"), "5"), "\nNo switch.\n");
   // The file was sent in place of the switch, so the mode is still the private one set before.
   EXPECT_FALSE(bot.IsPublicMode());
}

TEST_F(NimbrelTest, QuitCheckOnlyForUnhandledPrivateTexts)
{
   // Handled by a command: no quit check.
   EXPECT_EQ(OnlyPrivateReply(Private("5", "gmtime quasar"), "5"), std::string("The time is: ") + kGMT);
   EXPECT_FALSE(bot.IsQuitting());

   // An earlier handled command does not shield a later text from the check.
   std::vector<Sent> sent = Private("99", "quasar");  // unknown sender: no reply, but the check runs
   // One message and not two: an unknown sender gets no hint, so the farewell stands alone. For a
   // known one, the next test expects both.
   ASSERT_EQ(sent.size(), 1u);
   EXPECT_EQ(sent[0].text, "I'm outta here!");
   EXPECT_EQ(sent[0].keys, PublicKey());
   EXPECT_TRUE(bot.IsQuitting());
}

// One text leads to two messages in a fixed order: first the private hint to the sender, then the
// farewell.
TEST_F(NimbrelTest, UnhandledPrivateTextGetsTheHintThenTheQuitCheck)
{
   const std::vector<Sent> sent = Private("5", "so long quasar");
   ASSERT_EQ(sent.size(), 2u);
   EXPECT_EQ(sent[0].text, kHelpHint);
   EXPECT_EQ(sent[1].text, "I'm outta here!");
   EXPECT_TRUE(bot.IsQuitting());
}

TEST_F(NimbrelTest, PrivateTextOnTheConsoleHasNoControlCharacters)
{
   // The console line is plain standard output, so it is captured here and compared whole.
   testing::internal::CaptureStdout();
   (void) Private("5", "a\x1b[2Jb\tc\x7f");
   (void) Private("42", "x\ny");
   const std::string out = testing::internal::GetCapturedStdout();
   // Escape, tab, delete and newline each become one '?'. The "[2J" after the escape is printable
   // and stays, but without the escape a terminal no longer acts on it. A session without a known
   // name is printed as <unknown> with its ID.
   EXPECT_EQ(out, "Private Message received from bob[5]: a?[2Jb?c?\n"
                  "Private Message received from <unknown>[42]: x?y\n");
}

TEST_F(NimbrelTest, MessagesLeftForANick)
{
   // The stored text begins right after the nick, blanks included: " hi" here and "   two  spaces"
   // in the next line. The third message is for another nick and does not count among carl's.
   EXPECT_EQ(OnlyPrivateReply(Public("5", "orlim message for carl hi"), "5"), "Message sent.");
   EXPECT_EQ(OnlyPrivateReply(Public("5", "orlim message for   Carl   two  spaces"), "5"), "Message sent.");
   EXPECT_EQ(OnlyPrivateReply(Public("5", "orlim message for 'Bob Smith' hi there"), "5"), "Message sent.");

   // carl logs in (a session older than the bot's: no greeting) and is told once.
   EXPECT_EQ(OnlyPrivateReply(Login("7", "Carl"), "7"), "Messages for you Sir!");
   // The notice was given at the login, so carl's next text does not repeat it although the
   // messages are still there.
   EXPECT_TRUE(Public("7", "hello").empty());

   std::vector<Sent> sent = Public("7", "orlim messages");
   const std::string prefix = std::string("Message from bob Left at [") + kGMT + "]: ";
   // The prefix ends in a blank and the stored text begins with its own, so "hi" has two blanks in
   // front. Messages are delivered in the order they were left.
   const std::vector<std::string> want = {prefix + " hi", prefix + "   two  spaces"};
   EXPECT_EQ(Texts(sent), want);
   for (const Sent & s : sent) EXPECT_EQ(s.keys, PrivateKey("7"));
   // Delivery removes the messages, so asking again finds none.
   EXPECT_EQ(OnlyPrivateReply(Public("7", "orlim messages"), "7"), "Sorry carl, you have no new messages.");

   // One message: the notice in the singular, at the addressee's next text.
   EXPECT_EQ(OnlyPrivateReply(Public("5", "orlim message for carl again"), "5"), "Message sent.");
   EXPECT_EQ(OnlyPrivateReply(Public("7", "hi"), "7"), "Message for you Sir!");

}

// The quotes let a nick contain a blank. They are not part of it: the name stored from the command
// has to equal the login name, both in lower case, or the notice would not come.
TEST_F(NimbrelTest, QuotedNickMessageIsDelivered)
{
   EXPECT_EQ(OnlyPrivateReply(Public("5", "orlim message for 'Bob Smith' hi there"), "5"), "Message sent.");
   EXPECT_EQ(OnlyPrivateReply(Login("8", "Bob Smith"), "8"), "Message for you Sir!");
   EXPECT_EQ(OnlyPrivateReply(Public("8", "orlim messages"), "8"), std::string("Message from bob Left at [") + kGMT + "]:  hi there");
}

TEST_F(NimbrelTest, OverlongMessageIsRefused)
{
   std::string text = "orlim message for carl ";
   // The command takes 23 characters, so 2026 x's bring the text to 2049, one above the longest
   // accepted. Dropping one below gives 2048, which passes.
   text += std::string(2049 - text.size(), 'x');
   ASSERT_EQ(text.size(), 2049u);
   EXPECT_EQ(OnlyPrivateReply(Public("5", text), "5"), "There is _no way_ I can remember all that, please phrase the message shorter.");
   text.pop_back();
   EXPECT_EQ(OnlyPrivateReply(Public("5", text), "5"), "Message sent.");
}

TEST_F(NimbrelTest, StoredMessagesAreBounded)
{
   for (uint32_t i = 0; i < TalvoraBot::MAX_MESSAGES_PER_NICK; i++) ASSERT_EQ(OnlyPrivateReply(Public("5", "orlim message for carl m" + std::to_string(i)), "5"), "Message sent.");
   // The refusal names the nick when its own limit is reached; the one for the overall limit below
   // does not.
   EXPECT_EQ(OnlyPrivateReply(Public("5", "orlim message for carl one more"), "5"), "Sorry, I can't remember any more messages for carl.");

   // Across nicks, up to the total.
   uint32_t stored = TalvoraBot::MAX_MESSAGES_PER_NICK;
   // stored starts with carl's messages, which count towards the total too. Each further nick gets
   // at most 50, so that the total limit is met and not the one per nick, and the inner condition
   // stops exactly at the total.
   for (uint32_t n = 0; stored < TalvoraBot::MAX_STORED_MESSAGES; n++)
   {
      for (uint32_t i = 0; (i < 50) && (stored < TalvoraBot::MAX_STORED_MESSAGES); i++, stored++)
      {
         ASSERT_EQ(OnlyPrivateReply(Public("5", "orlim message for nick" + std::to_string(n) + " m"), "5"), "Message sent.");
      }
   }
   EXPECT_EQ(OnlyPrivateReply(Public("5", "orlim message for newnick hello"), "5"), "Sorry, I can't remember any more messages.");

   // Delivery makes room again.
   Login("7", "carl");
   // One reply per stored message, so the size proves that the refused "one more" was not kept.
   EXPECT_EQ(Public("7", "orlim messages").size(), TalvoraBot::MAX_MESSAGES_PER_NICK);
   EXPECT_EQ(OnlyPrivateReply(Public("5", "orlim message for newnick hello"), "5"), "Message sent.");
}

TEST_F(NimbrelTest, ChatLogExcerpts)
{
   // A nick beginning with '#': its lines are in the log and in "catsup", but "catslo" leaves them
   // out.
   Login("6", "#hidden");
   Public("5", "first");
   Public("6", "secret");
   Public("5", "second");
   Private("5", "not logged");

   const std::string l1 = std::string("[") + kGMT + "] (5) bob: first\n";
   const std::string l2 = std::string("[") + kGMT + "] (6) #hidden: secret\n";
   const std::string l3 = std::string("[") + kGMT + "] (5) bob: second\n";

   // Without a number the excerpt covers the last 25 lines, here the whole log, whose first line
   // tells when the bot started.
   std::string all = OnlyPrivateReply(Public("5", "orlim catsup"), "5");
   EXPECT_EQ(all.rfind("Rebooted on ", 0), 0u) << all;
   const size_t nl = all.find('\n');
   // Without this, a missing newline would make nl + 1 wrap to 0 and compare the whole reply.
   ASSERT_NE(nl, std::string::npos);
   EXPECT_EQ(all.substr(nl + 1), l1 + l2 + l3);

   // The request itself is logged after it is answered.
   const std::string l4 = std::string("[") + kGMT + "] (5) bob: orlim catsup\n";
   // The log now holds the start line and l1 to l4, so the last three are l2, l3 and l4; the texts
   // the bot sends are not logged.
   EXPECT_EQ(OnlyPrivateReply(Public("5", "orlim catsup 3"), "5"), l2 + l3 + l4);
   // A negative, unreadable or zero count falls back to the default of 25. By the last of the
   // three the log has eight lines, so the start line is still within reach.
   for (const char * text : {"orlim catsup -3", "orlim catsup x", "orlim catsup 0"})
   {
      const std::string r = OnlyPrivateReply(Public("5", text), "5");
      EXPECT_EQ(r.rfind("Rebooted on ", 0), 0u) << text;   // 25: the whole short log
   }
   const std::string slo = OnlyPrivateReply(Public("5", "orlim catslo 2"), "5");
   EXPECT_EQ(slo.find("#hidden"), std::string::npos) << slo;
   // Each log line ends in one newline, so this counts the lines sent.
   EXPECT_EQ(std::count(slo.begin(), slo.end(), '\n'), 2);
}

TEST_F(NimbrelTest, LongChatLogExcerptGoesInChunks)
{
   std::string expected;
   const std::string line(100, 'x');
   for (int i = 0; i < 300; i++) Public("5", line);
   Public("5", std::string(5000, 'y'));   // one long line
   for (int i = 0; i < 300; i++) expected += std::string("[") + kGMT + "] (5) bob: " + line + "\n";
   expected += std::string("[") + kGMT + "] (5) bob: " + std::string(5000, 'y') + "\n";

   // The log holds 302 lines with the start line; asking for 301 leaves just that one out, so that
   // expected needs no start date.
   const std::vector<Sent> sent = Public("5", "orlim catsup 301");
   ASSERT_GT(sent.size(), 10u);
   std::string joined;
   for (size_t i = 0; i < sent.size(); i++)
   {
      EXPECT_EQ(sent[i].keys, PrivateKey("5"));
      // A message is sent once it has passed REPLY_CHUNK_LENGTH, so it may run over by the last
      // piece added, and each message but the last is longer than that length.
      EXPECT_LE(sent[i].text.size(), TalvoraBot::REPLY_CHUNK_LENGTH + 2048u);
      if (i + 1 < sent.size()) {EXPECT_GT(sent[i].text.size(), TalvoraBot::REPLY_CHUNK_LENGTH);}
      joined += sent[i].text;
   }
   // Joined without separators, the messages must give the log back byte for byte, also where the
   // 5000-character line is cut.
   EXPECT_EQ(joined, expected);
}

TEST_F(NimbrelTest, ChatLogIsCapped)
{
   // With the start line, MAX_CHAT_LOG_LINES + 11 lines are written. The oldest 11, the start line
   // and l0 to l9, are dropped, and l10 becomes the first.
   for (uint32_t i = 0; i < TalvoraBot::MAX_CHAT_LOG_LINES + 10; i++) Public("5", "l" + std::to_string(i));
   const std::vector<Sent> sent = Public("5", "orlim catsup 100000");
   std::string joined;
   for (const Sent & s : sent) joined += s.text;
   EXPECT_EQ(std::count(joined.begin(), joined.end(), '\n'), static_cast<long>(TalvoraBot::MAX_CHAT_LOG_LINES));
   EXPECT_EQ(joined.find("Rebooted on "), std::string::npos);           // the oldest lines went first
   // The newline in the search text keeps l10 from matching l100.
   EXPECT_EQ(joined.rfind(std::string("[") + kGMT + "] (5) bob: l10\n", 0), 0u);
}

TEST_F(NimbrelTest, ChatLogIsCappedInBytes)
{
   const std::string big(1024 * 1024, 'b');
   // Eight lines of 1 MiB more than fit into the limit, so lines have to be dropped even with few
   // of them in the log.
   const uint32_t lines = static_cast<uint32_t>(TalvoraBot::MAX_CHAT_LOG_BYTES / big.size()) + 8;
   for (uint32_t i = 0; i < lines; i++) Public("5", big);
   const std::vector<Sent> sent = Public("5", "orlim catsup 1000");
   std::string joined;
   for (const Sent & s : sent) joined += s.text;
   EXPECT_LE(joined.size(), TalvoraBot::MAX_CHAT_LOG_BYTES + 2048u);
   // Dropping lines that are 1 MiB long can leave the log well under the limit. Two lines of slack
   // allow for that, yet a log that was emptied too far still fails.
   EXPECT_GE(joined.size(), TalvoraBot::MAX_CHAT_LOG_BYTES - 2 * big.size());
   EXPECT_EQ(joined.find("Rebooted on "), std::string::npos);
}

TEST_F(NimbrelTest, TextFilesGoInChunks)
{
   std::string content;
   // The short lines add up to 28890 bytes and the long one to 5001, 33891 in all, so the file
   // needs several messages.
   for (int i = 0; i < 3000; i++) content += "line " + std::to_string(i) + "\n";
   content += std::string(5000, 'z') + "\n";   // longer than the line buffer
   folder.Write("BotData/commands/big", content);

   const std::vector<Sent> sent = Private("5", "big");
   ASSERT_GT(sent.size(), 5u);
   std::string joined;
   for (size_t i = 0; i < sent.size(); i++)
   {
      // Fatal because text[0] and substr(1) below need at least one character.
      ASSERT_FALSE(sent[i].text.empty());
      EXPECT_EQ(sent[i].text[0], '\n');
      // As with the log, a message goes out once it is longer than the chunk length, here overrun
      // by one buffer filling at most.
      EXPECT_LE(sent[i].text.size(), TalvoraBot::REPLY_CHUNK_LENGTH + 2047u);
      if (i + 1 < sent.size()) {EXPECT_GT(sent[i].text.size(), TalvoraBot::REPLY_CHUNK_LENGTH);}
      // Each message has its own newline in front, which is not from the file and is cut off
      // before the comparison.
      joined += sent[i].text.substr(1);
   }
   EXPECT_EQ(joined, content);

   // An empty file sends nothing and counts as handled.
   folder.Write("BotData/commands/empty", "");
   // Nothing at all, not even the hint: the file was found, so the text is not unhandled.
   EXPECT_TRUE(Private("5", "empty").empty());
}

TEST_F(NimbrelTest, FifoInTheDataFolderIsNoFile)
{
   // An ordinary open for reading waits for a writer, and none comes here, so a bot that took the
   // FIFO for a file would hang. It is treated like a name that does not exist.
   ASSERT_EQ(mkfifo(folder.Path("BotData/commands/pipe").c_str(), 0644), 0);
   EXPECT_EQ(OnlyPrivateReply(Private("5", "pipe"), "5"), kHelpHint);
}

TEST_F(NimbrelTest, FortuneOutput)
{
   folder.SetFortune("Line one.\nLine two.\n\n");
   // One newline is put in front and one of the two at the end is taken away.
   EXPECT_EQ(OnlyPrivateReply(Public("5", "orlim fortune"), "5"), "\nLine one.\nLine two.\n");

   folder.SetFortune("");
   // No output means no reply, and no hint either, as the command itself was recognized. A missing
   // fortune program, tested last, gives the same silence.
   EXPECT_TRUE(Public("5", "orlim fortune").empty());

   // A huge output is read only up to the bound.
   folder.SetFortune(std::string(1000000, 'f'));
   const std::string reply = OnlyPrivateReply(Public("5", "orlim fortune"), "5");
   // The bound holds for the whole reply, with the newline in front counted.
   EXPECT_EQ(reply.size(), TalvoraBot::MAX_FORTUNE_BYTES);

   folder.RemoveFortune();
   EXPECT_TRUE(Public("5", "orlim fortune").empty());
}
