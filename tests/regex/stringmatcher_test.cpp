#include <regex.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "regex/StringMatcher.h"
#include "util/alloc_hook_support.h"

using namespace norvex;

namespace {

struct MatchCase
{
   const char * pattern;
   bool isSimple;
   bool compiles;
   const char * subject;
   bool expected;
};

std::string Describe(const MatchCase & c)
{
   return std::string(c.isSimple ? "simple [" : "raw [") + c.pattern + "] vs [" + c.subject + "]";
}

const MatchCase kMatchCases[] = {
   // wildcards
   {"*",          true, true, "",            true},
   {"*",          true, true, "anything/at all", true},
   {"",           true, true, "",            true},
   {"",           true, true, "a",           false},
   {"a?c",        true, true, "abc",         true},
   {"a?c",        true, true, "ac",          false},
   {"a?c",        true, true, "abcd",        false},
   {"a*",         true, true, "a",           true},
   {"a*",         true, true, "ba",          false},
   {"foo,bar",    true, true, "foo",         true},
   {"foo,bar",    true, true, "bar",         true},
   {"foo,bar",    true, true, "foobar",      false},
   {"foo,bar",    true, true, "fo",          false},
   {"192.168.*",  true, true, "192.168.0.1", true},
   {"192.168.*",  true, true, "192x168.0.1", false},
   {"a.b",        true, true, "a.b",         true},
   {"a.b",        true, true, "axb",         false},
   {"ABC",        true, true, "abc",         false},   // case-sensitive
   // character classes and other expression syntax passed through
   {"[abc]x",     true, true, "bx",          true},
   {"[abc]x",     true, true, "dx",          false},
   {"[^0-9]*",    true, true, "abc",         true},
   {"[^0-9]*",    true, true, "ab1",         true},    // the "*" still becomes ".*"
   {"[^0-9]*",    true, true, "1ab",         false},
   {"a+",         true, true, "aaa",         true},
   {"x)|(y",      true, true, "x",           true},    // "^(x)|(y)$": either anchor only
   {"x)|(y",      true, true, "zzzy",        true},
   {"x)|(y",      true, true, "zzzx",        false},
   {"x)|(y",      true, true, "a\nx",        false},   // "^" never matches after a newline
   // escapes
   {"a\\*",       true, true, "a*",          true},
   {"a\\*",       true, true, "ab",          false},
   {"a\\?",       true, true, "ab",          false},
   {"a\\,b",      true, true, "a,b",         true},
   {"ab\\",       true, true, "ab\\",        true},    // a lone trailing backslash stands for itself
   {"ab\\",       true, true, "ab",          false},
   {"a\\\\b",     true, true, "a\\b",        true},
   // negation
   {"~foo",       true, true, "foo",         false},
   {"~foo",       true, true, "bar",         true},
   {"~foo",       true, true, "",            true},
   {"~",          true, true, "",            false},
   {"~",          true, true, "x",           true},
   {"a~b",        true, true, "a~b",         true},    // only a leading ~ negates
   // numeric ranges
   {"<5-10>",     true, true, "5",           true},
   {"<5-10>",     true, true, "10",          true},
   {"<5-10>",     true, true, "7abc",        true},
   {"<5-10>",     true, true, "4",           false},
   {"<5-10>",     true, true, "11",          false},
   {"<5-10>",     true, true, "x7",          false},
   {"<5-10>",     true, true, "-7",          false},
   {"<5-10>",     true, true, "",            false},
   {"<0-100>",    true, true, "0",           true},
   {"<0-100>",    true, true, "050",         true},
   {"<0-100>",    true, true, "100",         true},
   {"<0-100>",    true, true, "101",         false},
   {"<-10>",      true, true, "0",           true},
   {"<-10>",      true, true, "10",          true},
   {"<-10>",      true, true, "11",          false},
   {"<5->",       true, true, "5",           true},
   {"<5->",       true, true, "4",           false},
   {"<5->",       true, true, "99999999999", true},    // read as 2147483647
   {"<5-->",      true, true, "0",           false},   // maximum 0
   {"<5-->",      true, true, "5",           false},
   {"<3000000000-3000000001>", true, true, "5", false}, // bounds clamp to 2147483647
   {"<3000000000-3000000001>", true, true, "2147483647", true},
   {"~<5-10>",    true, true, "7",           false},
   {"~<5-10>",    true, true, "11",          true},
   {"~<5-10>",    true, true, "x",           true},
   {"<5>",        true, true, "<5>",         true},    // no dash: an ordinary pattern
   {"<5>",        true, true, "5",           false},
   {"<5-10",      true, true, "<5-10",       true},    // no closing >: ordinary
   {"<5-10",      true, true, "7",           false},
   {"\\<5-10>",   true, true, "<5-10>",      true},
   {"\\<5-10>",   true, true, "7",           false},
   {"< -1-5>",    true, true, "3",           false},   // minimum reads as NO_LIMIT: no range at all
   {"< -1-5>",    true, true, "< -1-5>",     true},
   // patterns that do not compile; negated ones then match everything
   {"a(b",        true, false, "a(b",        false},
   {"~a(b",       true, false, "anything",   true},
   {"a[b",        true, false, "a[b",        false},
   {"a{1",        true, false, "a{1",        false},
   // back-references are refused in both forms
   {"a\\1",       true, false, "a1",         false},
   {"(a)\\1",     false, false, "aa",        false},
   {"(a)\\\\\\1", false, false, "a\\a",      false},
   {"\\\\1",      false, true, "x\\1",       true},    // an escaped backslash, then a digit
   {"[\\1]",      false, true, "1",          true},    // inside brackets the backslash is literal
   // raw expressions: not anchored, "~" is ordinary
   {"a.c",        false, true, "xabcx",      true},
   {"a.c",        false, true, "ac",         false},
   {"~foo",       false, true, "~foo",       true},
   {"~foo",       false, true, "foo",        false},
   {"^a",         false, true, "ba",         false},
   {"^a|b$",      false, true, "xxb",        true},
   {"^a|b$",      false, true, "xxbx",       false},
   {"x|^y",       false, true, "a\ny",        false},
   {"x|^y",       false, true, "\ny",         false},
   {"(^|/)a",     false, true, "b\na",        false},
   {"(^|/)a",     false, true, "b/a",         true},
   {"(a|b)+c",    false, true, "xxabc",      true},
   {"",           false, true, "whatever",   true},
   {"a)b",        false, true, "xa)bx",      true},    // an unmatched ) is an ordinary character
   {"a)b",        false, true, "ab",         false},
   {"a)|b",       false, true, "b",          true},
   {"a)|b",       false, true, "a",          false},
   {"[]a]x",      false, true, "]x",         true},
   {"[[:digit:]]+$", false, true, "ab12",    true},
   {"[[:digit:]]+$", false, true, "12ab",    false},
   {"x{2,3}",     false, true, "axxb",       true},
   {"x{2,3}",     false, true, "axb",        false},
   {"*a",         false, false, "a",         false},
   {"a{2,1}",     false, false, "aa",        false},
};

TEST(StringMatcherTest, PatternTable)
{
   for (const MatchCase & c : kMatchCases)
   {
      StringMatcher m;
      EXPECT_EQ(m.SetPattern(c.pattern, c.isSimple) == STATUS_OK, c.compiles) << Describe(c);
      EXPECT_EQ(m.Match(c.subject), c.expected) << Describe(c);
      EXPECT_STREQ(m.GetPattern()(), c.pattern);
   }
}

// The constructor form sets the pattern too.
TEST(StringMatcherTest, ConstructorSetsPattern)
{
   StringMatcher simple("a*");
   EXPECT_TRUE(simple.Match("abc"));
   StringMatcher raw("b", false);
   EXPECT_TRUE(raw.Match("abc"));
   StringMatcher empty;
   EXPECT_FALSE(empty.Match(""));
   EXPECT_FALSE(empty.Match("x"));
}

// Raw expressions must match exactly where the engine's own search does; our
// matcher runs them as an anchored search, so compare with the engine directly.
TEST(StringMatcherTest, RawExpressionsAgreeWithEngineSearch)
{
   const char * patterns[] = {"a", "b+", "^ab", "b$", "a|^c", "(a)|b)", "x)", "a*", "[)]", "[]|]", "\\)", "a)(b", "(x|)y", "^", "$", ".",
                              "[[:alpha:]]b", "[[.-.]]", "(^a)|(b$)", "a{0}", "(ab){2}", "\\(", "^*a", "()", "((a))", "\\bb",
                              "^b|a", "(^|/)a", "a|^$", "b(^|x)a", "a$|^b", "(a|b)$"};
   const char * subjects[] = {"", "a", "b", "ab", "ba", "abab", "cab", "x)", "a)b", ")", "xy", "y", "-", "(", "]", "|", "aab)",
                              "\n", "\na", "x\nb", "a\n", "b\n\na", "\nab\n"};
   for (const char * p : patterns)
   {
      regex_t direct;
      const bool directCompiles = (regcomp(&direct, p, REG_EXTENDED) == 0);
      StringMatcher m;
      const bool ours = (m.SetPattern(p, false) == STATUS_OK);
      EXPECT_EQ(ours, directCompiles) << p;   // none of these is refused for its cost
      if ((ours) && (directCompiles))
      {
         for (const char * s : subjects) EXPECT_EQ(m.Match(s), regexec(&direct, s, 0, nullptr, 0) == 0) << "[" << p << "] vs [" << s << "]";
      }
      if (directCompiles) regfree(&direct);
   }
}

TEST(StringMatcherTest, IsPatternUnique)
{
   const struct {const char * pattern; bool isSimple; bool unique;} cases[] = {
      {"abc", true, true}, {"a.b", true, true}, {"", true, true}, {"a~b", true, true}, {"a<b", true, true},
      {"a*", true, false}, {"a,b", true, false}, {"a-b", true, false}, {"<1-2>", true, false}, {"~foo", true, false},
      {"a?", true, false}, {"\\<5-10>", true, false},
      {"abc", false, false},   // raw expressions are never taken as unique
      {"a.b", false, false},
   };
   for (const auto & c : cases)
   {
      StringMatcher m;
      (void) m.SetPattern(c.pattern, c.isSimple);
      EXPECT_EQ(m.IsPatternUnique(), c.unique) << c.pattern << (c.isSimple ? " simple" : " raw");
   }
}

TEST(StringMatcherTest, RegexTokens)
{
   for (int i = 1; i < 256; i++)
   {
      const char c = static_cast<char>(i);
      const bool always = (strchr("$()*+,-:=?[\\]^{|}", c) != nullptr);
      const bool firstOnly = ((c == '<') || (c == '~'));
      EXPECT_EQ(IsRegexToken(c, false), always) << i;
      EXPECT_EQ(IsRegexToken(c, true), always || firstOnly) << i;
   }
   EXPECT_FALSE(IsRegexToken('.', true));

   const struct {const char * text; bool has;} cases[] = {
      {"", false}, {"abc", false}, {"a.b", false}, {"<a", true}, {"a<", false}, {"~a", true}, {"a~", false},
      {"a*", true}, {"x-y", true}, {"k=v", true}, {"a:b", true}, {"192.168.0.1", false},
   };
   for (const auto & c : cases) EXPECT_EQ(HasRegexTokens(c.text), c.has) << c.text;
   EXPECT_FALSE(HasRegexTokens(nullptr));
}

TEST(StringMatcherTest, EscapeAndCaseHelpers)
{
   String s("<a*b<");
   EscapeRegexTokens(s);
   EXPECT_STREQ(s(), "\\<a\\*b<");

   String t("abc");
   EscapeRegexTokens(t, "ab");
   EXPECT_STREQ(t(), "\\a\\bc");

   String u("aB1-");
   EXPECT_TRUE(MakeRegexCaseInsensitive(u));
   EXPECT_STREQ(u(), "[aA][Bb]1-");

   String v("123-");
   EXPECT_FALSE(MakeRegexCaseInsensitive(v));
   EXPECT_STREQ(v(), "123-");

   // the result is a working case-insensitive pattern
   String w("Host*");
   ASSERT_TRUE(MakeRegexCaseInsensitive(w));
   StringMatcher m(w);
   EXPECT_TRUE(m.Match("hOSTname"));
   EXPECT_FALSE(m.Match("hst"));
}

TEST(StringMatcherTest, NegationFlag)
{
   StringMatcher m;
   ASSERT_EQ(m.SetPattern("~x", true), STATUS_OK);
   EXPECT_TRUE(m.IsNegate());
   // the raw form leaves the flag as it was
   ASSERT_EQ(m.SetPattern("y", false), STATUS_OK);
   EXPECT_TRUE(m.IsNegate());
   EXPECT_FALSE(m.Match("xyz"));
   EXPECT_TRUE(m.Match("xz"));
   // the simple form sets it from the pattern
   ASSERT_EQ(m.SetPattern("y", true), STATUS_OK);
   EXPECT_FALSE(m.IsNegate());
   m.SetNegate(true);
   EXPECT_FALSE(m.Match("y"));
   EXPECT_TRUE(m.Match("z"));
}

// A matcher given back to the pool must not carry its negation or expression to its next user.
TEST(StringMatcherTest, PoolResetsReturnedMatchers)
{
   ObjectPool<StringMatcher> * pool = GetStringMatcherPool();
   ASSERT_NE(pool, nullptr);
   EXPECT_EQ(pool, GetStringMatcherPool());

   StringMatcher * first;
   {
      Ref<StringMatcher> m(pool->ObtainObject());
      ASSERT_NE(m(), nullptr);
      ASSERT_EQ(m()->SetPattern("~foo", true), STATUS_OK);
      first = m();
   }
   Ref<StringMatcher> again(pool->ObtainObject());
   ASSERT_EQ(again(), first);  // last returned, first handed out
   EXPECT_FALSE(again()->IsNegate());
   EXPECT_STREQ(again()->GetPattern()(), "");
   EXPECT_FALSE(again()->Match("bar"));   // no expression: matches nothing
   ASSERT_EQ(again()->SetPattern("foo", false), STATUS_OK);
   EXPECT_TRUE(again()->Match("xfoo"));
   EXPECT_FALSE(again()->Match("bar"));
}

std::string Repeat(const std::string & s, int n)
{
   std::string r;
   for (int i = 0; i < n; i++) r += s;
   return r;
}

// What the bounded engine refuses, and what it takes that the former checks
// refused. Refused rows: the platform-only operators, repetition counts beyond
// the engine's, nesting beyond the parser's bound, and expressions over both
// the engine's program budget and the position automaton's.
TEST(StringMatcherTest, BoundedEngineRefusals)
{
   const struct {std::string pattern; bool isSimple; bool accepted;} cases[] = {
      // operators of the platform engine without a bounded equivalent
      {"\\<word", false, false},
      {"word\\>", false, false},
      {"(a)\\1", false, false},
      {"a\\<", true, false},
      // nesting
      {Repeat("(", 256) + "a" + Repeat(")", 256), false, true},
      {Repeat("(", 257) + "a" + Repeat(")", 257), false, false},
      {Repeat("(", 100000), false, false},
      {Repeat("(a*|b*)", 20), false, true},
      // counted repetitions: the engine's own limits; large programs run by the position automaton
      {"a{100}", false, true},
      {"a{1,60}", false, true},
      {"a{1,100}", false, true},
      {"[0-9]{1,3}(\\.[0-9]{1,3}){3}", false, true},
      {"[a-z]{1,200}", false, true},
      {"^.{0,140}$", false, true},
      {"^([a-z0-9_]{1,32}\\.){1,8}[a-z]{2,16}$", false, true},
      {"a{1001}", false, false},
      {"a{0,4000}", false, false},
      {"a{32767}", false, false},
      {"(a{1000}){1000}", false, false},
      {"((a{20}){20}){20}", false, false},
      {"[a-z]{1,400}", false, false},                  // 400 positions: over both budgets
      {"\\b[a-z]{1,200}\\b", false, false},         // inner anchors: no automaton, and over the program budget
      {"(^|/)[a-z]{1,200}", false, false},
      // long texts: plain and wildcard simple patterns compile nothing of the engine's
      {Repeat("a", 5000), true, true},
      {Repeat("a", 100000), true, true},
      {Repeat("*", 300), true, true},
      {Repeat("x,", 1000) + "y", true, true},
      {Repeat("x,", 200000) + "y", true, false},       // beyond the wildcard matcher's length, and the expression's
      {Repeat("*user?name", 100) + "*", true, true},
      {"*a" + Repeat("?", 1000) + "c*", true, true},
      {"*a" + Repeat("?", 1100) + "c*", true, false},   // beyond the wildcard matcher's search cost
      {Repeat("[abc]", 100), false, true},
      {Repeat("[abc]", 384), false, true},
      {Repeat("[abc]", 385), false, false},
      {Repeat("a", 100000), false, true},             // a plain text, searched for as it is
      {Repeat("a", 99999) + ".", false, false},
      // anchors and stacked repetitions the former checks refused
      {Repeat("\\b", 17), false, true},
      {Repeat("^$", 9), false, true},
      {"(^)+", false, true},
      {"(\\b)+", false, true},
      {"(a|^)*", false, true},
      {"(x|$){2}", false, true},
      {")+++++++", true, true},
      {"a**", false, true},
      {"a+?", false, true},
      {"a{2}{3}", false, true},
      {"((a?)+)+", false, true},
      {"(((a*){2}){2})", false, true},
      // refused by the platform engine too
      {"a^*", false, false},
      {"a{2,1}", false, false},
   };
   for (const auto & c : cases)
   {
      StringMatcher m;
      EXPECT_EQ(m.SetPattern(c.pattern.c_str(), c.isSimple) == STATUS_OK, c.accepted) << c.pattern.substr(0, 40) << "... length " << c.pattern.size() << (c.isSimple ? " simple" : " raw");
   }
}

// Expressions whose programs exceed the engine's budget (run by the position
// automaton) still match exactly what the platform engine matches.
TEST(StringMatcherTest, LargeExpressionsAgreeWithThePlatformEngine)
{
   const std::string patterns[] = {
      "[a-z]{1,200}", "^.{0,140}$", "^[a-z]{1,200}$", "x[ab]{150}y", "^(a|b){150}$", "(ab|ba){70}c", "[^x]{100,}z", "^a{150,}$",
      "(a?){160}b", "^(a|bc)*d{150}$", "[ab]*a[ab]{200}c", "^(.*a.{140}c)$", "(x|y{2}){60}z+", "()a{151}",
   };
   std::vector<std::string> subjects = {"", "a", "A", "xA", "z", "d", "ab", "\n", "c", Repeat("a", 140), Repeat("a", 141), Repeat("\n", 140),
                                        "x" + Repeat("ab", 75) + "y", "x" + Repeat("ab", 74) + "y", Repeat("ab", 75), Repeat("ab", 70) + "c",
                                        Repeat("b", 100) + "z", Repeat("a", 150), Repeat("a", 149), Repeat("bc", 10) + Repeat("d", 150),
                                        "a" + Repeat("b", 200) + "c", "a" + Repeat("b", 199) + "c", "qa" + Repeat("\n", 140) + "c",
                                        Repeat("yy", 60) + "z", Repeat("x", 59) + "z", Repeat("a", 151), Repeat("a", 160) + "b"};
   for (const std::string & p : patterns)
   {
      StringMatcher m;
      ASSERT_EQ(m.SetPattern(p.c_str(), false), STATUS_OK) << p;
      regex_t direct;
      ASSERT_EQ(regcomp(&direct, p.c_str(), REG_EXTENDED), 0) << p;
      for (const std::string & t : subjects) EXPECT_EQ(m.Match(t.c_str()), regexec(&direct, t.c_str(), 0, nullptr, 0) == 0) << "[" << p << "] vs [" << t.substr(0, 20) << "...] of " << t.size();
      regfree(&direct);
   }
}

// Stacked and grouped repetitions mean what the platform engine makes of them.
TEST(StringMatcherTest, StackedRepetitions)
{
   const struct {const char * pattern; const char * subject; bool expected;} cases[] = {
      {"^a**$", "", true}, {"^a**$", "aaa", true}, {"^a+?$", "", true}, {"^a?+$", "aa", true}, {"^a++$", "", false},
      {"^a{2}{3}$", "aaaaaa", true}, {"^a{2}{3}$", "aaaa", false}, {"^(ab){0}c$", "c", true}, {"^a{0}*b$", "b", true},
      {"^a{,2}$", "aa", true}, {"^a{,2}$", "aaa", false}, {"^a{,}$", "aaaa", true}, {"^a{1\\,2}$", "aa", true},
   };
   for (const auto & c : cases)
   {
      StringMatcher m;
      ASSERT_EQ(m.SetPattern(c.pattern, false), STATUS_OK) << c.pattern;
      EXPECT_EQ(m.Match(c.subject), c.expected) << c.pattern << " vs " << c.subject;
   }
}

// Matching goes on giving the same answers over many matches, while the
// engine's automaton caches fill up and are reset.
TEST(StringMatcherTest, ResultsStayTheSameOverManyMatches)
{
   StringMatcher simple("*a?c*");
   StringMatcher raw("(a|b)*a(a|b)(a|b)c", false);
   const std::string hit  = Repeat("x", 90) + "abc";
   const std::string miss = Repeat("x", 90) + "ac";
   for (int i = 0; i < 500; i++)
   {
      ASSERT_TRUE(simple.Match(hit.c_str())) << i;
      ASSERT_FALSE(simple.Match(miss.c_str())) << i;
      ASSERT_EQ(raw.Match((Repeat("b", i % 7) + "aabc").c_str()), true) << i;
      ASSERT_EQ(raw.Match((Repeat("b", i % 7) + "abc").c_str()), false) << i;
   }
}

class StringMatcherMemoryTest : public norvex_test::AllocHookTest {};

// Out of memory while a pattern is set is a pattern that does not compile: no
// stale range or expression of the previous pattern survives it.
TEST_F(StringMatcherMemoryTest, FailedSetPatternLeavesNoOldState)
{
   StringMatcher m("<5-10>");
   ASSERT_TRUE(m.Match("7"));
   const String longer("a-much-longer-pattern*");
   FailAllocations(true);
   EXPECT_EQ(m.SetPattern(longer, true), STATUS_ERROR);
   EXPECT_FALSE(m.Match("7"));
   EXPECT_FALSE(m.Match("a-much-longer-pattern-x"));
   FailAllocations(false);
   EXPECT_EQ(m.SetPattern("a-much-longer-pattern*", true), STATUS_OK);
   EXPECT_TRUE(m.Match("a-much-longer-pattern-x"));
}

TEST(StringMatcherTest, NullSubjectIsEmptyText)
{
   StringMatcher m("*");
   EXPECT_TRUE(m.Match(nullptr));
   StringMatcher r("<1-2>");
   EXPECT_FALSE(r.Match(nullptr));
}

}  // namespace
