/*
 * Checks the text class String through its public calls, mostly with tables of input and expected
 * result that a loop feeds to one or more overloads. The cases run from construction and storage
 * through appending, replacing, tag formatting, copying, comparing and searching to indexing,
 * swapping, hashing, flattening and moving. Many tests rest on one storage rule: a text of up to 7
 * characters plus its NUL lives inside the object, a longer one in a heap block. The storage tests
 * observe that rule by recording allocation sizes, making allocations fail and capturing the
 * logged output.
 */
#include "util/String.h"
#include "util/ByteBuffer.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/alloc_hook_support.h"

using namespace norvex;
using norvex_test::AllocHookTest;

namespace {

// ---- construction, setting, storage ----

TEST(StringBasics, DefaultStringIsEmptyWithoutBufferAndFlattensToOneNul)
{
   const String s;
   EXPECT_STREQ(s.Cstr(), "");
   EXPECT_STREQ(s(), "");
   EXPECT_EQ(s.Length(), 0u);
   EXPECT_EQ(s.TypeCode(), 0x43535452u);
   EXPECT_FALSE(s.IsFixedSize());
   EXPECT_EQ(s.FlattenedSize(), 1u);
   // The second byte is a guard: FlattenedSize() promised 1 byte, so Flatten() may write the NUL
   // into out[0] but must leave 0xAA in out[1].
   uint8 out[2] = {0xAA, 0xAA};
   s.Flatten(out);
   EXPECT_EQ(out[0], 0);
   EXPECT_EQ(out[1], 0xAA);
}

// The limit is an upper bound, not a length: the copy ends at maxLen or at the first NUL,
// whichever comes first. "abcdef" with 3 gives "abc", while "ab\0cd" with 5 gives "ab". A null
// pointer counts as empty text and still returns STATUS_OK.
TEST(StringBasics, SetCstrTakesAtMostMaxLenAndStopsAtNul)
{
   struct Case {const char * text; uint32 maxLen; const char * expected;};
   const Case cases[] = {
      {"abcdef", 3, "abc"},
      {"abcdef", NO_LIMIT, "abcdef"},
      {"abcdef", 0, ""},
      {"abc",    10, "abc"},
      {nullptr,  5, ""},
      {"",       5, ""},
      {"ab\0cd", 5, "ab"},
   };
   for (const Case & c : cases)
   {
      // Starting from a longer text shows that the new one is properly terminated; otherwise the
      // tail of the old text would show up after it.
      String s("previous text that is long");
      EXPECT_EQ(s.SetCstr(c.text, c.maxLen), STATUS_OK);
      EXPECT_STREQ(s(), c.expected) << (c.text ? c.text : "(null)") << " max " << c.maxLen;
      EXPECT_EQ(s.Length(), strlen(c.expected));
   }
}

TEST(StringBasics, UnterminatedInputIsNeverReadPastItsLength)
{
   // Exactly-sized heap blocks without a NUL: reading one byte more is caught by ASan.
   std::vector<char> raw = {'w', 'x', 'y', 'z'};
   // The block holds exactly 4 bytes and no NUL, so SetCstr(), the constructor and Unflatten()
   // have to stop by the given size alone. A search for the terminator before looking at the limit
   // would read block[4].
   char * block = new char[raw.size()];
   memcpy(block, raw.data(), raw.size());

   String s;
   EXPECT_EQ(s.SetCstr(block, 4), STATUS_OK);
   EXPECT_STREQ(s(), "wxyz");
   EXPECT_EQ(s.SetCstr(block, 2), STATUS_OK);
   EXPECT_STREQ(s(), "wx");
   EXPECT_STREQ(String(block, 3)(), "wxy");

   String u;
   EXPECT_EQ(u.Unflatten(reinterpret_cast<const uint8 *>(block), 4), STATUS_OK);
   EXPECT_STREQ(u(), "wxyz");
   EXPECT_EQ(u.Length(), 4u);
   delete [] block;

   // The size is again only a limit: of these 4 bytes the first two become the text, because the
   // NUL at index 2 ends it and 'x' is dropped. With size 0 the string becomes empty rather than
   // keeping "hi".
   const uint8 withNul[] = {'h', 'i', 0, 'x'};
   EXPECT_EQ(u.Unflatten(withNul, sizeof(withNul)), STATUS_OK);
   EXPECT_STREQ(u(), "hi");
   EXPECT_EQ(u.Unflatten(withNul, 0), STATUS_OK);
   EXPECT_STREQ(u(), "");
}

TEST(StringBasics, FlatTextStopsAtTheFirstNulOrTakesEveryByte)
{
   // Short texts are measured in place, longer ones by the library: the same rule for both,
   // and never a byte read past the given size (exactly-sized heap blocks, caught by ASan).
   struct Case {std::string bytes; std::string expected;};
   // Around the inline buffer's size too (texts that fit it are copied there as they are measured).
   const std::string sixteen(16, 'a'), seventeen(17, 'b'), longText(300, 'c'), seven(7, 'd'), eight(8, 'e');
   // Seven characters and their NUL fill the 8 inline bytes, and eight characters no longer fit,
   // so those two lengths sit on either side of the storage switch. Each length appears with and
   // without a trailing NUL in the input, since the NUL must not be counted in the result: seven +
   // '\0' is 8 input bytes but a text of length 7.
   const Case cases[] = {
      {"", ""}, {std::string(1, '\0'), ""}, {"x", "x"}, {std::string("x\0", 2), "x"},
      {std::string("ab\0cd", 5), "ab"}, {sixteen, sixteen}, {sixteen.substr(0, 15) + '\0', sixteen.substr(0, 15)},
      {seventeen, seventeen}, {seventeen + '\0', seventeen}, {longText, longText},
      {longText.substr(0, 20) + std::string(1, '\0') + longText, longText.substr(0, 20)},
      {seven, seven}, {seven + '\0', seven}, {eight, eight}, {eight + '\0', eight}, {std::string(8, '\0'), ""}};
   // Each case into a string with a heap block, into one holding a short text inline, and into a new one.
   for (int start = 0; start < 3; start++)
   for (const Case & c : cases)
   {
      // A null pointer builds an empty string, so start 2 covers a target that never held text.
      String s((start == 0) ? "previous text, long enough for a heap block" : ((start == 1) ? "inline" : nullptr));
      char * block = new char[c.bytes.size()];
      memcpy(block, c.bytes.data(), c.bytes.size());
      ASSERT_EQ(s.SetFromFlatText(block, static_cast<uint32>(c.bytes.size())), STATUS_OK);
      EXPECT_EQ(std::string(s()), c.expected) << c.bytes.size() << " " << start;
      EXPECT_EQ(s.Length(), c.expected.size()) << c.bytes.size() << " " << start;
      // The same bytes and size given to SetCstr() must produce an equal string, which ties the
      // two ways of setting a text to one rule.
      String viaCstr;
      ASSERT_EQ(viaCstr.SetCstr(block, static_cast<uint32>(c.bytes.size())), STATUS_OK);
      EXPECT_EQ(s, viaCstr) << c.bytes.size();
      delete [] block;
   }
}

// The source pointer lies inside the buffer being overwritten, so source and target overlap. The
// steps build on each other: dropping 4 characters gives "456789abcdef", taking 3 from index 2
// gives "678", and the range from 1 to 99 is cut at the end of the text and gives "78". The target
// must not be cleared or released before the source has been read.
TEST(StringBasics, AssigningFromOwnBufferWorks)
{
   String s("0123456789abcdef");
   s = s.Cstr() + 4;
   EXPECT_STREQ(s(), "456789abcdef");
   s.SetCstr(s.Cstr() + 2, 3);
   EXPECT_STREQ(s(), "678");
   s = s;
   EXPECT_STREQ(s(), "678");
   s.SetFromString(s, 1, 99);
   EXPECT_STREQ(s(), "78");

   String t("short");
   t = t.Cstr() + 1;  // inline buffer
   EXPECT_STREQ(t(), "hort");
}

// The range is half open: first is included and last is not, so 1 and 3 pick "el" out of "hello".
// A last beyond the end is cut to the length, and a range that is empty, reversed or starts past
// the end gives "" instead of an error.
TEST(StringBasics, SetFromStringRanges)
{
   struct Case {uint32 first, last; const char * expected;};
   const Case cases[] = {{0, NO_LIMIT, "hello"}, {1, 3, "el"}, {3, 3, ""}, {4, 2, ""}, {2, 100, "llo"}, {10, 20, ""}};
   const String src("hello");
   for (const Case & c : cases)
   {
      EXPECT_STREQ(String(src, c.first, c.last)(), c.expected) << c.first << ".." << c.last;
      EXPECT_STREQ(src.Substring(c.first, c.last)(), c.expected);
   }
}

TEST(StringBasics, CharAssignmentAndClear)
{
   String s;
   s = 'q';
   EXPECT_STREQ(s(), "q");
   // Assigning the NUL character gives an empty string, not a string of length 1 that contains a
   // NUL.
   s = '\0';
   EXPECT_STREQ(s(), "");
   s = "something";
   s.Clear();
   EXPECT_STREQ(s(), "");
   EXPECT_EQ(s.Length(), 0u);
}

// Tests on this fixture read the sizes of recorded allocations with AllocSizes(), turn failures on
// and off with FailAllocations() and collect log output between StartCapture() and EndCapture().
class StringStorageTest : public AllocHookTest {};

TEST_F(StringStorageTest, ShortTextsNeedNoHeapBlockAndGrowthDoubles)
{
   String s;
   for (int i = 0; i < 7; i++) s += 'a';
   EXPECT_TRUE(AllocSizes().empty()) << "7 characters fit in the object";
   EXPECT_EQ(s.Length(), 7u);

   // Growth by appending asks for twice the bytes needed at that moment. The 8th character needs 9
   // bytes and gets 18; the 18th needs 19 and gets 38; the 38th needs 39 and gets 78. The final 77
   // characters and the NUL fill those 78 bytes exactly, so no fourth block follows.
   for (int i = 0; i < 70; i++) s += 'b';
   // inline 8, then blocks of 18, 38, 78 bytes as the text grows one character at a time
   const std::vector<size_t> expected = {18, 38, 78};
   EXPECT_EQ(AllocSizes(), expected);

   AllocSizes().clear();
   String once;
   // Assignment, unlike appending, takes an exact block: 20 characters plus the NUL make 21 bytes.
   once = "01234567890123456789";
   ASSERT_EQ(AllocSizes().size(), 1u);
   EXPECT_EQ(AllocSizes()[0], 21u);

   // Shortening and clearing keep the block.
   AllocSizes().clear();
   // The 21-byte block survives the short text and Clear(), so 19 characters plus a NUL fit again
   // without a new allocation. Prealloc() counts characters without the NUL, and 20 of them still
   // fit.
   once = "x";
   once.Clear();
   once = "0123456789012345678";
   EXPECT_TRUE(AllocSizes().empty());
   EXPECT_EQ(once.Prealloc(20), STATUS_OK);
   EXPECT_TRUE(AllocSizes().empty());
}

TEST_F(StringStorageTest, OutOfMemoryLeavesStringUnchangedAndReportsTheLine)
{
   // The number in the expected message tells which path asked for memory: 551 when an append
   // leaves the inline buffer, 541 when an append grows an existing block, and 567 when a text is
   // set or assembled in a fresh block. The start texts are chosen so that the very next step
   // needs memory.
   struct Case {const char * start; int action; const char * line;};
   // action 0: SetCstr of a long text; 1: append to the text; 2: append one character;
   // 3: Replace that makes the text longer
   const Case cases[] = {
      {"",                         0, "(../util/String:567)"},
      {"abc",                      1, "(../util/String:551)"},  // inline buffer to heap
      {"a heap string of some size", 1, "(../util/String:541)"},  // heap block grown
      {"1234567",                  2, "(../util/String:551)"},  // the 8th character leaves the inline buffer
      {"0123456789012345",         2, "(../util/String:541)"},  // 16 characters fill their exactly-sized block
      {"a-b-c",                    3, "(../util/String:567)"},  // the new text is assembled in a fresh block
   };
   // These are built before allocations start to fail, because the longer separator needs a heap
   // block of its own.
   const String dash("-"), longer("<a longer separator>");
   for (const Case & c : cases)
   {
      // The start text may itself need a block, so it is set up first; failures are then limited
      // to the one operation under test and switched off again before the checks.
      String s(c.start);
      FailAllocations(true);
      StartCapture();
      if (c.action == 0) EXPECT_EQ(s.SetCstr("a text longer than the inline buffer"), STATUS_ERROR);
      else if (c.action == 1) s += "with a long tail added on that needs more room than there is";
      else if (c.action == 2) s += 'x';
      else EXPECT_EQ(s.Replace(dash, longer), -1);
      const std::string out = EndCapture();
      FailAllocations(false);
      EXPECT_STREQ(s(), c.start);
      EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  " + std::string(c.line)), std::string::npos) << out;
   }

   // Copy-returning operations give "".
   const String src("abc");
   const String longSrc("  a text long enough to need a heap block  ");
   FailAllocations(true);
   StartCapture();
   // A copy that cannot be built comes back as "", so a caller cannot tell the failure from an
   // empty result by the value alone; only the log shows it.
   const String results[] = {
      src.Append("0123456789", 3),
      String("%1").Arg(static_cast<int32>(1), "%0400i"),  // needs a block beyond the stack buffer
      src.Pad(20, true, '.'),
      longSrc.Substring(1),
      longSrc.ToUpperCase(),
      longSrc.Trim(),
      longSrc.Prepend("<", 2),
   };
   const std::string out = EndCapture();
   FailAllocations(false);
   for (const String & r : results) EXPECT_STREQ(r(), "");
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!"), std::string::npos);
}

TEST_F(StringStorageTest, SizesBeyond32BitsFailInsteadOfWrapping)
{
   const String s("0123456789");
   StartCapture();
   // In 32 bits this size, 2^32 + 10, would wrap to 10 and seem to fit a small block while the
   // copy loop wrote gigabytes. The Prepend() below needs 2 * 2^31 + 10 + 1 bytes, which would
   // wrap to 11, and the padded text would wrap to 0.
   const String a = s.Append("x", 0xFFFFFFFFu);       // 10 + 2^32 - 1 + 1 bytes
   const String p = s.Prepend(String("yz"), 0x80000000u);
   const String padded = String().Pad(0xFFFFFFFFu, true, '-');  // 2^32 bytes with the NUL
   String grown("abc");
   // EnsureBufferSize() takes a byte count and Prealloc() a count of characters, so both calls ask
   // for 2^32 bytes once the NUL is added to the second. Both must report an error and leave "abc"
   // as it is.
   EXPECT_EQ(grown.EnsureBufferSize(0x100000000ull, true), STATUS_ERROR);
   EXPECT_EQ(grown.Prealloc(0xFFFFFFFFu), STATUS_ERROR);
   const std::string out = EndCapture();

   EXPECT_STREQ(a(), "");
   EXPECT_STREQ(p(), "");
   EXPECT_STREQ(padded(), "");
   EXPECT_STREQ(grown(), "abc");
   // The 10-character source needs a small block of its own, so the list need not be empty; the
   // limit of 1000 lets such blocks through.
   for (size_t n : AllocSizes()) EXPECT_LT(n, 1000u) << "no giant or wrapped allocation was attempted";
   size_t lines = 0;
   // Stepping pos on by one after a hit is what ends the loop, since find() would otherwise return
   // the same place again. Five failing calls above must log one message each.
   for (size_t pos = 0; (pos = out.find("ERROR--OUT OF MEMORY!", pos)) != std::string::npos; pos++) lines++;
   EXPECT_EQ(lines, 5u) << out;
}

TEST_F(StringStorageTest, ReplaceWhoseResultPassesFourGigabytesFails)
{
   // 65536 matches, each 65536 bytes longer: the result would need 2^32 + 65536 + 1 bytes.
   String s(std::string(65536, 'a').c_str());
   const String with(std::string(65537, 'b').c_str());
   // Building the two texts allocated about 64 KB each, which would break the limit of 1000
   // checked below, so the record is emptied first.
   AllocSizes().clear();
   StartCapture();
   EXPECT_EQ(s.Replace(String("a"), with), -1);
   const std::string out = EndCapture();
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (../util/String:567)"), std::string::npos) << out;
   // Length and content are checked separately: a failed Replace() must leave all 65536 characters
   // unchanged, not just keep the length.
   EXPECT_EQ(s.Length(), 65536u);
   EXPECT_EQ(s.GetNumInstancesOf('a'), 65536u);
   for (size_t n : AllocSizes()) EXPECT_LT(n, 1000u) << "no wrapped allocation was attempted";

   // The same through Arg: the lowest tag repeated, each replaced by a long text.
   String tags;
   for (int i = 0; i < 65536; i++) tags += "%1";
   StartCapture();
   const String formatted = tags.Arg(with);
   const std::string out2 = EndCapture();
   EXPECT_STREQ(formatted(), "");
   EXPECT_NE(out2.find("ERROR--OUT OF MEMORY!  (../util/String:567)"), std::string::npos) << out2;
}

// ---- appending and removing ----

TEST(StringAppend, OperatorsAppend)
{
   String s("ab");
   s += String("cd");
   s += "ef";
   s += 'g';
   s += "";
   // A null pointer appends nothing, just like "" and an empty String.
   s += static_cast<const char *>(nullptr);
   s += String();
   EXPECT_STREQ(s(), "abcdefg");
   // The stream form turns values into text: a float is shown with two decimals, so 3.14159
   // becomes 3.14, and a bool becomes the word true or false.
   s << " " << 42 << " " << -7 << " " << 3.14159f << " " << true << " " << false << String("!");
   EXPECT_STREQ(s(), "abcdefg 42 -7 3.14 true false!");
}

// The argument aliases the string that is changing. For t, 10 characters fill an exact 11-byte
// block, so adding 5 more forces a move to a larger one while the source pointer still refers to
// the old one. For u the text stays inline, and the first appended character overwrites the NUL
// that ended the source, so its length must be known before copying starts.
TEST(StringAppend, AppendingOwnTextIsSafe)
{
   String s("abc");
   s += s;
   EXPECT_STREQ(s(), "abcabc");
   s += s;
   s += s;
   EXPECT_STREQ(s(), "abcabcabcabcabcabcabcabc");
   String t("0123456789");
   t += t.Cstr() + 5;  // a pointer into our own block while the block grows
   EXPECT_STREQ(t(), "012345678956789");
   String u("xyz");
   u += u.Cstr();
   EXPECT_STREQ(u(), "xyzxyz");
}

TEST(StringAppend, RemoveLastOccurrence)
{
   // Only the last match is removed, and a pattern that is absent, empty or longer than the text
   // changes nothing. In "xaby" the characters after the match close the gap and give "xy".
   struct Case {const char * start; const char * remove; const char * expected;};
   const Case cases[] = {
      {"abcabc", "abc", "abc"},
      {"abc",    "abc", ""},
      {"abc",    "abcd", "abc"},
      {"abc",    "x",   "abc"},
      {"abc",    "",    "abc"},
      {"aaa",    "aa",  "a"},
      {"xaby",   "ab",  "xy"},
      {"abab",   "b",   "aba"},
   };
   for (const Case & c : cases)
   {
      String s(c.start);
      s -= String(c.remove);
      EXPECT_STREQ(s(), c.expected) << c.start << " -= " << c.remove;
   }
   String self("same");
   self -= self;
   EXPECT_STREQ(self(), "");

   struct CharCase {const char * start; char remove; const char * expected;};
   const CharCase charCases[] = {{"aXbXc", 'X', "aXbc"}, {"abc", 'z', "abc"}, {"", 'a', ""}, {"a", 'a', ""}, {"abca", 'a', "abc"}};
   for (const CharCase & c : charCases)
   {
      String s(c.start);
      s -= c.remove;
      EXPECT_STREQ(s(), c.expected) << c.start << " -= " << c.remove;
   }
}

TEST(StringAppend, AppendAndPrependCopies)
{
   const String s("ab");
   EXPECT_STREQ(s.Append("xy")(), "abxy");
   EXPECT_STREQ(s.Append("xy", 3)(), "abxyxyxy");
   EXPECT_STREQ(s.Append(String("-"), 0)(), "ab");
   EXPECT_STREQ(s.Prepend("12", 2)(), "1212ab");
   EXPECT_STREQ(s.Prepend(String("<"))(), "<ab");
   // The appended text points into the string itself: from index 1 it reads "b", which is added
   // twice to "ab". The closing check shows that these calls work on a copy.
   EXPECT_STREQ(s.Append(s.Cstr() + 1, 2)(), "abbb");
   EXPECT_STREQ(s.Append(static_cast<const char *>(nullptr), 4)(), "ab");
   EXPECT_STREQ(s(), "ab");
}

// ---- replace ----

TEST(StringReplace, PatternReplacement)
{
   // The result is the number of matches replaced, or -1 for an empty pattern. Matching goes from
   // left to right and resumes behind each match, so "aaa" holds "aa" once and becomes "XYZWa".
   // Replacing "a" by "a" still counts 3 matches, although the text stays the same.
   struct Case {const char * text; const char * pattern; const char * with; int32 result; const char * expected;};
   const Case cases[] = {
      {"aaaa",     "aa",  "b",     2, "bb"},
      {"aaa",      "a",   "a",     3, "aaa"},
      {"abc",      "",    "x",    -1, "abc"},
      {"abab",     "b",   "xyz",   2, "axyzaxyz"},
      {"abcabc",   "bc",  "",      2, "aa"},
      {"hello",    "z",   "zz",    0, "hello"},
      {"hello",    "z",   "",      0, "hello"},
      {"aaa",      "aa",  "XYZW",  1, "XYZWa"},
      {"one two",  "two", "three", 1, "one three"},
      {"",         "a",   "b",     0, ""},
      {"ab",       "abc", "x",     0, "ab"},
      {"%1 %1%1",  "%1",  "ab",    3, "ab abab"},
      {"xxxxxxxx", "x",   "yy",    8, "yyyyyyyyyyyyyyyy"},
   };
   for (const Case & c : cases)
   {
      String s(c.text);
      EXPECT_EQ(s.Replace(String(c.pattern), String(c.with)), c.result) << c.text << " / " << c.pattern << " / " << c.with;
      EXPECT_STREQ(s(), c.expected);
      EXPECT_EQ(s.Length(), strlen(c.expected));
   }
}

// The string is its own pattern in the first call and its own replacement in the second. In the
// latter the "b" of "ab" becomes "ab", giving "aab", so the old text must stay readable until the
// new one is complete.
TEST(StringReplace, ArgumentsThatAreThisString)
{
   String s("abc");
   EXPECT_EQ(s.Replace(s, String("x")), 1);
   EXPECT_STREQ(s(), "x");
   String t("ab");
   EXPECT_EQ(t.Replace(String("b"), t), 1);
   EXPECT_STREQ(t(), "aab");
}

TEST(StringReplace, CharReplacementStopsAtFirstNul)
{
   String s("banana");
   EXPECT_EQ(s.Replace('a', 'o'), 3u);
   EXPECT_STREQ(s(), "bonono");
   // Replacing a character by itself reports 0, unlike the pattern form, which counts such
   // matches.
   EXPECT_EQ(s.Replace('o', 'o'), 0u);
   EXPECT_EQ(s.Replace('z', 'y'), 0u);
   // The text becomes 'b', 'o', NUL, 'o', 'n', 'o'. Only the 'o' before the NUL is replaced, and
   // the remaining 'n' at index 4 is not counted either.
   s[2] = '\0';
   EXPECT_EQ(s.Replace('o', 'u'), 1u);
   EXPECT_EQ(s.GetNumInstancesOf('n'), 0u);
}

TEST(StringReplace, ReverseInPlace)
{
   const char * cases[][2] = {{"", ""}, {"a", "a"}, {"ab", "ba"}, {"abcdefghij", "jihgfedcba"}};
   for (auto & c : cases)
   {
      String s(c[0]);
      s.Reverse();
      EXPECT_STREQ(s(), c[1]);
   }
}

// ---- Arg ----

TEST(StringArg, LowestTagIsReplaced)
{
   // One call fills every occurrence of the lowest-numbered tag and leaves higher ones for later
   // calls, so chained Arg() calls fill a pattern in number order. Zero is a valid tag number, and
   // a lone % is plain text. The tag with a very long number exceeds 64 bits; it must not wrap to
   // a small value and be taken instead of %7.
   struct Case {const char * pattern; const char * arg; const char * expected;};
   const Case cases[] = {
      {"%2 and %1",        "X",  "%2 and X"},
      {"%1 %1 %2",         "v",  "v v %2"},
      {"no tags here",     "X",  "no tags here"},
      {"100% sure %3",     "Y",  "100% sure Y"},
      {"%1 %10",           "Z",  "Z Z0"},     // %10 begins with the tag %1
      {"%5%4%3",           "-",  "%5%4-"},
      {"trailing %",       "X",  "trailing %"},
      {"%0 first",         "0",  "0 first"},
      {"%99999999999999999999999 and %7", "B", "%99999999999999999999999 and B"},
   };
   for (const Case & c : cases)
   {
      EXPECT_STREQ(String(c.pattern).Arg(c.arg)(), c.expected) << c.pattern;
      EXPECT_STREQ(String(c.pattern).Arg(String(c.arg))(), c.expected) << c.pattern;
   }
   // A null argument still uses up the tag and puts nothing in its place.
   EXPECT_STREQ(String("%1").Arg(static_cast<const char *>(nullptr))(), "");
}

TEST(StringArg, NumbersWithFormats)
{
   // The 8-bit types are printed as numbers, not as characters, and the extremes of each width
   // must keep their sign and all digits. A caller's format replaces the default one, which for
   // doubles prints six decimals.
   const String p("[%1]");
   EXPECT_STREQ(p.Arg(static_cast<int8>(-128))(), "[-128]");
   EXPECT_STREQ(p.Arg(static_cast<uint8>(255))(), "[255]");
   EXPECT_STREQ(p.Arg(static_cast<int16>(-32768))(), "[-32768]");
   EXPECT_STREQ(p.Arg(static_cast<uint16>(65535))(), "[65535]");
   EXPECT_STREQ(p.Arg(static_cast<int32>(-2147483647 - 1))(), "[-2147483648]");
   EXPECT_STREQ(p.Arg(static_cast<uint32>(4294967295u))(), "[4294967295]");
   EXPECT_STREQ(p.Arg(static_cast<int64>(-9223372036854775807ll - 1))(), "[-9223372036854775808]");
   EXPECT_STREQ(p.Arg(static_cast<uint64>(18446744073709551615ull))(), "[18446744073709551615]");
   EXPECT_STREQ(p.Arg(2.5)(), "[2.500000]");
   EXPECT_STREQ(p.Arg(2.5, "%.1f")(), "[2.5]");
   EXPECT_STREQ(p.Arg(static_cast<uint32>(0xe9e9e9e9u), "%x")(), "[e9e9e9e9]");
   EXPECT_STREQ(p.Arg(static_cast<int32>(7), "%03i")(), "[007]");
}

TEST(StringArg, OutputLongerThanTheStackBufferIsComplete)
{
   const String p("<%1>");
   const String wide = p.Arg(static_cast<int32>(42), "%0300i");
   ASSERT_EQ(wide.Length(), 302u);
   EXPECT_EQ(wide[0], '<');
   EXPECT_EQ(wide[1], '0');
   // Index 0 is '<', the 300 digits occupy 1 to 300 and '>' is at 301, so the last four characters
   // start at 298. A result cut at a fixed buffer size would lose them.
   EXPECT_STREQ(wide.Cstr() + 298, "042>");

   const String big = p.Arg(1.0e300, "%f");  // a 308-digit integer part
   EXPECT_GT(big.Length(), 300u);
   // Only the first digits and the tail are compared, because the double nearest to 1.0e300 is not
   // an exact power of ten.
   EXPECT_TRUE(big.StartsWith("<1000000000"));
   EXPECT_TRUE(big.EndsWith(".000000>"));

   const std::string longText(1000, 'q');
   EXPECT_EQ(p.Arg(longText.c_str()).Length(), 1002u);
}

// ---- substrings, case, trim, pad ----

TEST(StringCopies, Substrings)
{
   // With just a marker, Substring() returns what follows its last occurrence: "x::y::z" gives
   // "z". A marker that does not occur gives the whole text, while one at the very end gives "".
   struct Case {const char * text; const char * marker; const char * after;};
   const Case afterCases[] = {
      {"a/b/c", "/", "c"}, {"abc", "/", "abc"}, {"a/b/", "/", ""}, {"ab", "abc", "ab"}, {"x::y::z", "::", "z"}, {"", "/", ""},
   };
   for (const Case & c : afterCases)
   {
      EXPECT_STREQ(String(c.text).Substring(String(c.marker))(), c.after) << c.text;
      EXPECT_STREQ(String(c.text).Substring(c.marker)(), c.after) << c.text;
   }

   // With a start index, the result runs from there to the next marker, or to the end if there is
   // none. In "a/b/c" from 2 that is "b". A start on a marker, or at or past the end, gives "".
   struct UpToCase {const char * text; uint32 first; const char * marker; const char * expected;};
   const UpToCase upToCases[] = {
      {"a/b", 0, "/", "a"}, {"a/b/c", 2, "/", "b"}, {"abc", 0, "/", "abc"}, {"abc", 3, "/", ""}, {"abc", 9, "/", ""}, {"//x", 1, "/", ""},
   };
   for (const UpToCase & c : upToCases)
   {
      EXPECT_STREQ(String(c.text).Substring(c.first, String(c.marker))(), c.expected) << c.text << " from " << c.first;
      EXPECT_STREQ(String(c.text).Substring(c.first, c.marker)(), c.expected) << c.text << " from " << c.first;
   }
   EXPECT_STREQ(String("hello").Substring(2)(), "llo");
   EXPECT_STREQ(String("hello").Substring(5)(), "");
   EXPECT_STREQ(String("hello").Substring(7)(), "");
}

TEST(StringCopies, CaseMappingLeavesOtherBytesAlone)
{
   // Bytes above 0x7F must pass through both mappings unchanged. The character after \xFF must not
   // be a hexadecimal digit, or the compiler would read it as part of the escape.
   const String s("MiXeD 123 \xC4\xE9\xFF!");
   EXPECT_STREQ(s.ToLowerCase()(), "mixed 123 \xC4\xE9\xFF!");
   EXPECT_STREQ(s.ToUpperCase()(), "MIXED 123 \xC4\xE9\xFF!");
   EXPECT_STREQ(String().ToUpperCase()(), "");
}

TEST(StringCopies, Trim)
{
   // Only space, tab, carriage return and line feed are trimmed. The vertical tab stays, which
   // differs from the C function isspace(), and white space inside the text is kept.
   const char * cases[][2] = {
      {"  abc  ", "abc"}, {"\t\r\n abc def \n", "abc def"}, {" \t\r\n", ""}, {"", ""}, {"x", "x"}, {"\vx\v", "\vx\v"},
   };
   for (auto & c : cases) EXPECT_STREQ(String(c[0]).Trim()(), c[1]) << '[' << c[0] << ']';
   EXPECT_TRUE(String::IsSpaceChar(' ') && String::IsSpaceChar('\t') && String::IsSpaceChar('\r') && String::IsSpaceChar('\n'));
   EXPECT_FALSE(String::IsSpaceChar('\v') || String::IsSpaceChar('x') || String::IsSpaceChar('\0'));
}

TEST(StringCopies, Pad)
{
   // minLen is the total length wanted, so "42" padded to 5 receives three characters. The flag
   // chooses the end that gets them: true adds after the text, false before it. A text already
   // long enough is returned whole, never cut.
   struct Case {const char * text; uint32 minLen; bool right; char pad; const char * expected;};
   const Case cases[] = {
      {"42", 5, false, '0', "00042"},
      {"abcdef", 5, false, '0', "abcdef"},
      {"ab", 4, true, '.', "ab.."},
      {"", 3, true, '*', "***"},
      {"abc", 3, true, '*', "abc"},
   };
   for (const Case & c : cases) EXPECT_STREQ(String(c.text).Pad(c.minLen, c.right, c.pad)(), c.expected) << c.text;
}

// ---- comparing ----

TEST(StringCompare, EqualityAndOrder)
{
   // The row with "\xFF" requires bytes to be compared as unsigned values; as a signed char 0xFF
   // would be -1 and sort before 'a'. A prefix sorts before the longer text.
   struct Case {const char * a; const char * b; int sign;};
   const Case cases[] = {
      {"abc", "abc", 0}, {"abc", "abd", -1}, {"b", "abc", 1}, {"", "", 0}, {"", "a", -1}, {"ab", "abc", -1}, {"\xFF", "a", 1},
   };
   for (const Case & c : cases)
   {
      const String a(c.a), b(c.b);
      SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
      EXPECT_EQ(a == b, c.sign == 0);
      EXPECT_EQ(a != b, c.sign != 0);
      EXPECT_EQ(a == c.b, c.sign == 0);
      EXPECT_EQ(a != c.b, c.sign != 0);
      EXPECT_EQ(a < b, c.sign < 0);
      EXPECT_EQ(a > b, c.sign > 0);
      EXPECT_EQ(a <= b, c.sign <= 0);
      EXPECT_EQ(a >= b, c.sign >= 0);
      EXPECT_EQ(a < c.b, c.sign < 0);
      EXPECT_EQ(a >= c.b, c.sign >= 0);
      // CompareTo() is reduced to its sign before the check, so its magnitude is left open.
      // StringCompareFunc() is compared directly and must return exactly -1, 0 or 1 for these
      // rows.
      EXPECT_EQ((a.CompareTo(b) > 0) - (a.CompareTo(b) < 0), c.sign);
      EXPECT_EQ((a.CompareTo(c.b) > 0) - (a.CompareTo(c.b) < 0), c.sign);
      EXPECT_EQ(StringCompareFunc(a, b, nullptr), c.sign);
      EXPECT_EQ(a.Equals(b), c.sign == 0);
   }
   const String s("self");
   EXPECT_FALSE(s < s);
   EXPECT_FALSE(s > s);
   EXPECT_TRUE(s <= s);
   EXPECT_TRUE(s >= s);
   EXPECT_EQ(StringCompareFunc(s, s, nullptr), 0);
   EXPECT_TRUE(String() == static_cast<const char *>(nullptr));
   EXPECT_TRUE(String("x").Equals('x'));
   EXPECT_FALSE(String("xy").Equals('x'));
}

TEST(StringCompare, EqualLengthsOnlyWhenBytesAgree)
{
   String a("ab");
   a += 'c';
   String b("abc");
   // Writing a NUL through the index operator does not shorten the string: Length() stays 3.
   // Equality therefore cannot rest on equal lengths and has to look at the bytes.
   b[1] = '\0';  // same length, a NUL inside
   EXPECT_FALSE(a == b);
   EXPECT_EQ(b.Length(), 3u);
}

TEST(StringCompare, PrefixesAndSuffixes)
{
   const String s("Hello World");
   // The offset applies to startsAt only. An empty argument matches even at offset 11, the length
   // of the text, whereas "d" no longer matches there.
   struct Case {const char * arg; uint32 offset; bool starts, startsAt, ends, startsNoCase, endsNoCase;};
   const Case cases[] = {
      {"Hello", 0, true,  true,  false, true,  false},
      {"hello", 0, false, false, false, true,  false},
      {"World", 6, false, true,  true,  false, true},
      {"WORLD", 6, false, false, false, false, true},
      {"",      11, true, true,  true,  true,  true},
      {"d",     10, false, true, true,  false, true},
      {"d",     11, false, false, true, false, true},
      {"Hello World!", 0, false, false, false, false, false},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.arg);
      EXPECT_EQ(s.StartsWith(String(c.arg)), c.starts);
      EXPECT_EQ(s.StartsWith(c.arg), c.starts);
      EXPECT_EQ(s.StartsWith(String(c.arg), c.offset), c.startsAt);
      EXPECT_EQ(s.EndsWith(String(c.arg)), c.ends);
      EXPECT_EQ(s.EndsWith(c.arg), c.ends);
      EXPECT_EQ(s.StartsWithIgnoreCase(String(c.arg)), c.startsNoCase);
      EXPECT_EQ(s.EndsWithIgnoreCase(String(c.arg)), c.endsNoCase);
   }
   EXPECT_TRUE(s.StartsWith('H'));
   EXPECT_FALSE(s.StartsWith('h'));
   EXPECT_TRUE(s.StartsWithIgnoreCase('h'));
   EXPECT_TRUE(s.EndsWith('d'));
   EXPECT_TRUE(s.EndsWithIgnoreCase('D'));
   EXPECT_FALSE(String().StartsWith('a'));
   // The terminating NUL is not part of the text, so an empty string does not end with it.
   EXPECT_FALSE(String().EndsWith('\0'));
   EXPECT_TRUE(s.StartsWithIgnoreCase(String("WORLD"), 6));
   // Adding the argument's length 1 to this offset gives 0 in 32 bits, which would pass a simple
   // check against the text length and lead to a read far outside the buffer.
   EXPECT_FALSE(s.StartsWith(String("x"), 0xFFFFFFFFu));
}

TEST(StringCompare, IgnoringCase)
{
   struct Case {const char * a; const char * b; int sign;};
   const Case cases[] = {{"ABC", "abc", 0}, {"abc", "ABD", -1}, {"Zeta", "alpha", 1}, {"", "", 0}, {"ab", "AB", 0}, {"a", "AB", -1}};
   for (const Case & c : cases)
   {
      const String a(c.a), b(c.b);
      EXPECT_EQ(a.EqualsIgnoreCase(b), c.sign == 0) << c.a << " " << c.b;
      const int r = a.CompareToIgnoreCase(b);
      EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
   }
   EXPECT_TRUE(String("Q").EqualsIgnoreCase('q'));
   EXPECT_FALSE(String("Qq").EqualsIgnoreCase('q'));
}

// ---- searching ----

TEST(StringSearch, IndexOf)
{
   const String s("abcabcab");
   // The start index must lie inside the text, even for an empty pattern: "" is found at 3 from 3,
   // but not from 8, the length. A match has to begin at or after the start, so "abc" from 1 is
   // found at 3.
   struct Case {const char * pattern; uint32 from; int32 expected;};
   const Case cases[] = {
      {"abc", 0, 0}, {"abc", 1, 3}, {"abc", 4, -1}, {"cab", 0, 2}, {"b", 7, 7}, {"b", 8, -1}, {"", 3, 3}, {"", 8, -1}, {"zz", 0, -1}, {"abcabcabc", 0, -1},
   };
   for (const Case & c : cases)
   {
      EXPECT_EQ(s.IndexOf(String(c.pattern), c.from), c.expected) << c.pattern << " from " << c.from;
      EXPECT_EQ(s.IndexOf(c.pattern, c.from), c.expected) << c.pattern << " from " << c.from;
   }
   EXPECT_EQ(s.IndexOf('c'), 2);
   EXPECT_EQ(s.IndexOf('c', 3), 5);
   EXPECT_EQ(s.IndexOf('c', 6), -1);
   EXPECT_EQ(s.IndexOf('a', 100), -1);
   EXPECT_EQ(String().IndexOf('a'), -1);
}

TEST(StringSearch, LongTextsFindTheSameAsShortOnes)
{
   // Texts past a few hundred bytes take another search path; results must agree.
   for (size_t pad : {0u, 5u, 250u, 251u, 300u, 5000u})
   {
      const std::string text = std::string(pad, 'a') + "needle" + std::string(pad, 'b') + "needle";
      const String s(text.c_str());
      SCOPED_TRACE(pad);
      EXPECT_EQ(s.IndexOf("needle"), static_cast<int32>(pad));
      // The text is pad, 6, pad and 6 characters long, so the second match starts at 2 * pad + 6.
      // Searching from one past the first match must skip it and find that one.
      EXPECT_EQ(s.IndexOf("needle", static_cast<uint32>(pad) + 1), static_cast<int32>(2 * pad + 6));
      EXPECT_EQ(s.IndexOf("needles"), -1);
      EXPECT_EQ(s.LastIndexOf("needle"), static_cast<int32>(2 * pad + 6));
      EXPECT_EQ(s.GetNumInstancesOf("needle"), 2u);
      // An 'a' stands before the first match only when pad is not 0; the second match follows a
      // 'b' or, without padding, the first match itself.
      EXPECT_EQ(s.IndexOf(String("aneedle")), pad ? static_cast<int32>(pad - 1) : -1);
      String r(s);
      EXPECT_EQ(r.Replace(String("needle"), String("pin")), 2);
      EXPECT_EQ(r.Length(), s.Length() - 6);
      EXPECT_EQ(r.IndexOf("pin"), static_cast<int32>(pad));
   }
}

TEST(StringSearch, LastIndexOf)
{
   // For a single character the second argument is the lowest index allowed: the search covers
   // that index up to the end, so 'a' in "abca" from 2 is found at 3, and from 4 nothing is left.
   EXPECT_EQ(String("abca").LastIndexOf('a', 2), 3);
   EXPECT_EQ(String("abcb").LastIndexOf('a', 2), -1);
   EXPECT_EQ(String("abca").LastIndexOf('a'), 3);
   EXPECT_EQ(String("abca").LastIndexOf('a', 4), -1);

   const String s("abcabcab");
   // For a pattern the second argument is the highest start allowed, the opposite of the character
   // form above: "abc" from 3 is found at 3, and from 2 only at 0. An index equal to the length
   // gives -1. An empty pattern gives the last index of the text.
   struct Case {const char * pattern; uint32 from; int32 expected;};
   const Case cases[] = {
      {"abc", 7, 3},   // only positions where the pattern fits are compared
      {"abc", 3, 3}, {"abc", 2, 0}, {"abc", 0, 0}, {"ab", 7, 6}, {"ab", 5, 3}, {"b", 7, 7}, {"", 0, 7}, {"abc", 8, -1},
      {"zz", 7, -1}, {"abcabcabcab", 7, -1},
   };
   for (const Case & c : cases)
   {
      EXPECT_EQ(s.LastIndexOf(String(c.pattern), c.from), c.expected) << c.pattern << " from " << c.from;
      EXPECT_EQ(s.LastIndexOf(c.pattern, c.from), c.expected) << c.pattern << " from " << c.from;
   }
   // Positions where the pattern would run past the text are never compared: the
   // bytes there are the NUL and whatever lies beyond it (here the end of an
   // exactly-sized block, or stale bytes that would complete the pattern).
   const String exact("0123456789012345678a");   // a block of exactly 21 bytes
   // The 'a' at index 19 is the last character. Comparing all of "abc" there would touch index 21,
   // one byte behind the block.
   EXPECT_EQ(exact.LastIndexOf("abc", 19), -1);
   EXPECT_EQ(exact.LastIndexOf(String("abc"), 19), -1);
   EXPECT_EQ(exact.LastIndexOf("8a", 19), 18);
   String shortened("xabcd");
   shortened = "xab";                      // the buffer now holds "xab", NUL, "d"
   String nulInside("b?d");
   // The NUL is written afterwards because building from a C string would have ended the pattern
   // at it.
   nulInside[1] = '\0';                    // a three-byte pattern "b", NUL, "d"
   EXPECT_EQ(shortened.LastIndexOf(nulInside, 2), -1);

   struct WholeCase {const char * text; const char * pattern; int32 expected;};
   const WholeCase wholeCases[] = {{"abcabc", "abc", 3}, {"abcabc", "c", 5}, {"ab", "abc", -1}, {"abc", "", 2}, {"", "", -1}, {"aaa", "aa", 1}};
   for (const WholeCase & c : wholeCases)
   {
      EXPECT_EQ(String(c.text).LastIndexOf(String(c.pattern)), c.expected) << c.text << " / " << c.pattern;
      EXPECT_EQ(String(c.text).LastIndexOf(c.pattern), c.expected) << c.text << " / " << c.pattern;
   }
}

TEST(StringSearch, IgnoringCase)
{
   const String s("Foo BAR foo bar");
   EXPECT_EQ(s.IndexOfIgnoreCase(String("bar")), 4);
   EXPECT_EQ(s.IndexOfIgnoreCase(String("BAR"), 5), 12);
   EXPECT_EQ(s.IndexOfIgnoreCase(String("baz")), -1);
   EXPECT_EQ(String().IndexOfIgnoreCase(String("")), -1);
   EXPECT_EQ(s.IndexOfIgnoreCase('b'), 4);
   EXPECT_EQ(s.IndexOfIgnoreCase('B', 5), 12);
   EXPECT_EQ(s.LastIndexOfIgnoreCase(String("FOO")), 8);
   // As in the case-sensitive searches, the index is the highest start for a pattern, which leaves
   // the match at 0, but the lowest index for a character: the last 'f' is at 8, so a search from
   // 9 fails.
   EXPECT_EQ(s.LastIndexOfIgnoreCase(String("FOO"), 7), 0);
   EXPECT_EQ(s.LastIndexOfIgnoreCase('f'), 8);
   EXPECT_EQ(s.LastIndexOfIgnoreCase('F', 9), -1);
   EXPECT_EQ(s.LastIndexOfIgnoreCase('F', 100), -1);
}

TEST(StringSearch, CountingInstances)
{
   // Matches are counted without overlap, as Replace() does: "aaaaa" holds "aa" twice. An empty
   // pattern counts 0 rather than matching everywhere, and the terminator is not counted as an
   // instance of '\0'.
   struct Case {const char * text; const char * pattern; uint32 expected;};
   const Case cases[] = {{"aaaa", "aa", 2}, {"aaaaa", "aa", 2}, {"abcabc", "bc", 2}, {"abc", "", 0}, {"", "a", 0}, {"ab", "abc", 0}};
   for (const Case & c : cases)
   {
      EXPECT_EQ(String(c.text).GetNumInstancesOf(String(c.pattern)), c.expected) << c.text << " / " << c.pattern;
      EXPECT_EQ(String(c.text).GetNumInstancesOf(c.pattern), c.expected) << c.text << " / " << c.pattern;
   }
   EXPECT_EQ(String("banana").GetNumInstancesOf('a'), 3u);
   EXPECT_EQ(String("banana").GetNumInstancesOf('\0'), 0u);
}

// ---- access, swapping, hashing, flattening ----

TEST(StringAccess, IndexPastEndIsFatal)
{
   const String s("abc");
   EXPECT_EQ(s.CharAt(2), 'c');
   EXPECT_EQ(s[0], 'a');
   // Index Length() is rejected although the NUL is stored there. EXPECT_DEATH runs the statement
   // in a child process, so the abort does not end the test run.
   EXPECT_DEATH((void) s.CharAt(s.Length()), "norvex assertion failure");
   EXPECT_DEATH((void) String()[0], "norvex assertion failure");
   // The logged line (on the console, sent to stderr here so that the death test sees it).
   EXPECT_DEATH({dup2(2, 1); (void) s.CharAt(3);},
                R"(\[C [0-9/]+ [0-9:]+\] ASSERTION FAILED: \(\.\./util/String:631\) Index Out Of Bounds Exception.*norvex assertion failure)");
   String w("abc");
   // The writable index operator is checked too. Index 7 still lies inside the 8 inline bytes, so
   // the check must go by the length 3 and not by the storage size.
   EXPECT_DEATH({dup2(2, 1); w[7] = 'x';}, R"(ASSERTION FAILED: \(\.\./util/String:631\) Index Out Of Bounds Exception)");
}

TEST(StringAccess, SwapContentsInlineAndHeap)
{
   struct Case {const char * a; const char * b;};
   // The rows pair inline with inline, inline with heap and heap with heap, since inline
   // characters have to change places while a heap text lives outside the object.
   const Case cases[] = {
      {"short", "tiny"}, {"short", "a text that lives in a heap block"}, {"heap text number one", "heap text number two!"}, {"", "x"}, {"", ""},
   };
   for (const Case & c : cases)
   {
      String a(c.a), b(c.b);
      a.SwapContents(b);
      EXPECT_STREQ(a(), c.b);
      EXPECT_STREQ(b(), c.a);
      EXPECT_EQ(a.Length(), strlen(c.b));
      EXPECT_EQ(b.Length(), strlen(c.a));
      // Appending to both after the swap would expose a shared block, or a length that did not
      // travel with its text.
      a += "+";  // both stay usable and own their storage
      b += "-";
      EXPECT_STREQ(a(), (std::string(c.b) + "+").c_str());
      EXPECT_STREQ(b(), (std::string(c.a) + "-").c_str());
   }
   String self("me");
   self.SwapContents(self);
   EXPECT_STREQ(self(), "me");
}

TEST(StringHash, ElfHashOfFixedTexts)
{
   // Values worked out independently of the library.
   struct Case {const char * text; uint32 hash;};
   // Each step computes hash * 16 + byte, so "abc" goes 0x61, 0x672, 0x6783. Bytes count as
   // unsigned: 0xFF, then 0x10EE, then 0x10F60. With "abcdefgh" the top four bits fill at the 7th
   // character, 0x6789ABC7; they are folded into the low byte and cleared, giving 0x0789ABA7
   // before the last character is added.
   const Case cases[] = {
      {"",                                            0x0u},
      {"a",                                           0x61u},
      {"abc",                                         0x6783u},
      {"abcdefgh",                                    0x89abaa8u},
      {"norvex/session/12345",                        0x7204f5u},
      {"\xFF\xFE\x80",                                0x10f60u},
      {"The quick brown fox jumps over the lazy dog", 0x4280c57u},
   };
   const HashFunctor<String> functor;
   for (const Case & c : cases)
   {
      EXPECT_EQ(CStringHashFunc(c.text), c.hash) << c.text;
      EXPECT_EQ(String(c.text).HashCode(), c.hash) << c.text;
      // In tables a String hashes with the seeded hash of its text; HashCode() keeps the ELF hash.
      EXPECT_EQ(functor(String(c.text)), SeededTextHash(c.text, strlen(c.text))) << c.text;
   }
   EXPECT_EQ(String().HashCode(), 0u);
   EXPECT_EQ(CStringHashFunc(nullptr), 0u);
}

TEST(StringFlatten, RoundTripAndCopies)
{
   const String s("flatten me");
   // Ten characters plus the NUL, which travels with the data. Unflatten() is given all 11 bytes,
   // yet the restored string must equal the original, so the NUL may not become part of its text.
   ASSERT_EQ(s.FlattenedSize(), 11u);
   std::vector<uint8> buf(s.FlattenedSize());
   s.Flatten(buf.data());
   EXPECT_EQ(buf.back(), 0);
   String back;
   EXPECT_EQ(back.Unflatten(buf.data(), static_cast<uint32>(buf.size())), STATUS_OK);
   EXPECT_EQ(back, s);

   EXPECT_TRUE(s.AllowsTypeCode(TYPE_STRING));
   EXPECT_TRUE(s.AllowsTypeCode(TYPE_RAW_DATA));
   EXPECT_FALSE(s.AllowsTypeCode(TYPE_POINT));

   String copy;
   EXPECT_EQ(copy.CopyFrom(s), STATUS_OK);
   EXPECT_EQ(copy, s);
}

TEST(StringMisc, EmptyStringSingleton)
{
   EXPECT_STREQ(GetEmptyString()(), "");
   // Both calls must return a reference to one and the same object, not just equal strings.
   EXPECT_EQ(&GetEmptyString(), &GetEmptyString());
}

}  // namespace

TEST(StringMove, TakesTheTextWithoutAllocating)
{
   // The flag marks texts too long for the inline buffer: 7 characters are still inline, 8 are
   // not. Only a heap text can be handed over by pointer; inline characters lie inside the source
   // object and have to be copied.
   struct Case {const char * text; bool heap;};
   const Case cases[] = {{"", false}, {"short", false}, {"1234567", false}, {"12345678", true}, {"a much longer text than the inline buffer holds", true}};
   for (const Case & c : cases)
   {
      String src(c.text);
      // Remembered before the move, because afterwards src no longer refers to this block. It is
      // only compared as an address.
      const char * block = src.Cstr();
      String dst(std::move(src));
      EXPECT_STREQ(dst.Cstr(), c.text);
      EXPECT_EQ(dst.Length(), strlen(c.text));
      if (c.heap) {EXPECT_EQ(dst.Cstr(), block) << "the heap block changes owner";}
      EXPECT_STREQ(src.Cstr(), "");   // NOLINT: the moved-from string reads as ""
      EXPECT_EQ(src.Length(), 0u);
      src = "reused";   // and can be used again
      EXPECT_STREQ(src.Cstr(), "reused");

      // Assignment: into strings holding inline and heap text alike.
      const char * const targets[] = {"x", "a target long enough for the heap"};
      for (const char * t : targets)
      {
         String from(c.text);
         String to(t);
         to = std::move(from);
         EXPECT_STREQ(to.Cstr(), c.text);
         EXPECT_EQ(to.Length(), strlen(c.text));
         EXPECT_EQ(from.Length(), 0u);
         // Appending after the move shows that the target's length and buffer size agree with the
         // text it took over.
         to += '!';
         EXPECT_EQ(to.Length(), strlen(c.text) + 1);
      }
   }
   String self("self-moved text beyond eight");
   String & alias = self;
   // Source and target are the same object, so the assignment must not release the block or empty
   // the source as it does for two different strings.
   self = std::move(alias);
   EXPECT_STREQ(self.Cstr(), "self-moved text beyond eight");
}
