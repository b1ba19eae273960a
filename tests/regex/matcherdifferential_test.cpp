// The matcher against the platform's own POSIX engine (glibc regcomp/regexec,
// extended syntax, C locale), used here as the reference only: on large random
// sets of raw expressions and of simple wildcard patterns (through the simple
// form's translation), over texts with newlines and bytes above 127, both must
// accept the same patterns and give the same answers. Patterns are short and
// texts a few dozen bytes, so the reference always finishes quickly.
#include <regex.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "regex/PositionAutomaton.h"
#include "regex/PosixExpression.h"
#include "regex/StringMatcher.h"
#include "tests/regex/MatcherReference.h"

using namespace norvex;
using norvex_test::HasInnerLineAnchor;
using norvex_test::TranslateSimple;

namespace {

// What the bounded matcher refuses on purpose although the platform accepts it.
bool UsesRefusedConstruct(const std::string & expr)
{
   // Writing the bound as i + 1 < size() keeps an empty string from wrapping round below zero, and
   // leaves a lone backslash at the end unexamined, since it escapes nothing.
   for (size_t i = 0; i + 1 < expr.size(); i++)
   {
      if (expr[i] != '\\') continue;
      const char c = expr[i + 1];
      if (((c >= '1') && (c <= '9')) || (c == '<') || (c == '>')) return true;  // back-references, word-start/-end
      // Steps over the escaped character, so that an escaped backslash does not lend itself to the
      // next character: in the three characters \\< the second backslash is consumed here and "<"
      // stays an ordinary character.
      i++;
   }
   return false;
}

// Owns one compiled platform expression. The regex_t holds something to free only if regcomp()
// succeeded, so _ok guards regfree(), and Matches() may be called only when Compiles() is true;
// Compare() returns before matching otherwise.
class Reference
{
public:
   explicit Reference(const std::string & expr) : _ok(regcomp(&_re, expr.c_str(), REG_EXTENDED) == 0) {}
   ~Reference() {if (_ok) regfree(&_re);}
   bool Compiles() const {return _ok;}
   // regexec() searches for a match anywhere in the text, so "b" accepts "abc" unless the
   // expression is anchored. Every nonzero result counts as no match.
   bool Matches(const std::string & text) const {return regexec(&_re, text.c_str(), 0, nullptr, 0) == 0;}

private:
   regex_t _re;
   bool _ok;
};

// Joins between minCount and maxCount pieces, both included: with 1 and 8 the count is 1 + rng() %
// 8. A piece listed twice is drawn twice as often. maxCount must not be below minCount and pieces
// must not be empty, or the remainder would divide by zero.
std::string Pick(std::mt19937 & rng, const std::vector<std::string> & pieces, int minCount, int maxCount)
{
   std::string s;
   const int n = minCount + static_cast<int>(rng() % static_cast<unsigned>(maxCount - minCount + 1));
   for (int i = 0; i < n; i++) s += pieces[rng() % pieces.size()];
   return s;
}

// Puts fixed texts for the edge cases first (empty, newline at either end, bytes above 127, syntax
// characters), then 30 random ones of 1 to 24 bytes. Letters a and b are listed twice to raise the
// chance of a match.
std::vector<std::string> Texts(std::mt19937 & rng)
{
   std::vector<std::string> texts = {"", "a", "b", "ab", "ba", "abc", "\n", "a\n", "\na", "a\nb", "aa\nbb\n", "-", "]", "_", " ", "\xe9", "a\xe9", "1", "a1b2", "(a)", "a*b", "a,b", "a.b", "\\", "{", "}"};
   const std::vector<std::string> chars = {"a", "b", "c", "a", "b", "\n", "\xe9", "-", "]", "_", " ", "1", "(", ")", "*", ",", ".", "\\", "{", "}", "|", "^", "$", "A"};
   for (int i = 0; i < 30; i++) texts.push_back(Pick(rng, chars, 1, 24));
   return texts;
}

// A pattern refused by both engines shows up in patterns alone; compiled counts those accepted by
// both, and automata is a subset of compiled. The text counters grow once per pattern and text,
// not once per text.
struct Tally
{
   uint32 patterns = 0, compiled = 0, refusedOnPurpose = 0, comparisons = 0, skippedNewlineTexts = 0, automata = 0;
};

// Runs one pattern through the reference, StringMatcher and, where it can be built, the position
// automaton. It returns at the first text that disagrees, so a bad pattern reports one mismatch
// instead of dozens.
void Compare(const std::string & pattern, bool isSimple, const std::vector<std::string> & texts, Tally & tally)
{
   std::string expr = pattern;
   bool negate = false;
   if (isSimple)
   {
      std::string p = pattern;
      // The platform has no negation, so "~" is taken off before translating and applied to the
      // reference's answer further down.
      if ((!p.empty()) && (p[0] == '~')) {negate = true; p.erase(0, 1);}
      // Here the backslash makes a leading "<" literal, but the platform would read "\<" as a word
      // start. Dropping it turns \<a into ^(<a)$. This comes after the "~" is removed, so that
      // ~\<a is handled as well.
      if ((p.size() >= 2) && (p[0] == '\\') && (p[1] == '<')) p.erase(0, 1);
      expr = TranslateSimple(p);
   }

   const Reference ref(expr);
   StringMatcher m;
   const bool ours = (m.SetPattern(pattern.c_str(), isSimple) == STATUS_OK);
   tally.patterns++;
   const std::string what = std::string(isSimple ? "simple [" : "raw [") + pattern + "] as [" + expr + "]";
   // The matcher may be stricter than the platform, but only for the constructs listed above; the
   // other direction, checked next, has no exceptions.
   if ((ref.Compiles()) && (!ours))
   {
      EXPECT_TRUE(UsesRefusedConstruct(expr)) << what << ": refused, but the platform compiles it";
      tally.refusedOnPurpose++;
   }
   if (!ref.Compiles()) {EXPECT_FALSE(ours) << what << ": accepted, but the platform refuses it";}
   if (!ours)
   {
      for (const std::string & t : texts) EXPECT_EQ(m.Match(t.c_str()), negate) << what;  // no expression: negated matches all
      return;
   }
   if (!ref.Compiles()) return;
   tally.compiled++;
   // The "^" and "$" that TranslateSimple() adds are the first and last characters, so they do not
   // count as inner anchors.
   const bool innerAnchor = HasInnerLineAnchor(expr);

   // the bit-parallel automaton that runs large expressions, on every expression it takes
   String translated;
   PositionAutomaton automaton;
   // The automaton is built from the translated text, hence the order of the two calls. Failing to
   // get one is no test failure: the expression is then checked through StringMatcher alone.
   const bool hasAutomaton = ((TranslatePosixExpression(expr.c_str(), translated) == STATUS_OK) && (automaton.Build(translated()) == STATUS_OK));
   if (hasAutomaton) tally.automata++;
   for (const std::string & t : texts)
   {
      if ((innerAnchor) && (t.find('\n') != std::string::npos)) {tally.skippedNewlineTexts++; continue;}
      tally.comparisons++;
      // Comparing with != inverts the answer when negate is set: a reference match under "~" gives
      // true != true, so false is expected.
      const bool expected = (ref.Matches(t) != negate);
      if (m.Match(t.c_str()) != expected)
      {
         ADD_FAILURE() << what << " vs [" << t << "]: expected " << expected;
         return;
      }
      // The automaton knows nothing of "~", so the inversion is undone: with negate set and a
      // reference match, expected is false and false != true gives back true.
      if ((hasAutomaton) && (automaton.Match(t.c_str(), t.size()) != (expected != negate)))
      {
         ADD_FAILURE() << what << " as [" << translated() << "] by the position automaton vs [" << t << "]: expected " << (expected != negate);
         return;
      }
   }
}

TEST(MatcherDifferentialTest, RawExpressionsAgreeWithThePlatformEngine)
{
   // A fixed seed repeats the same patterns and texts on each run, so a reported failure can be
   // reproduced. Many of the random joins are malformed, which tests that both sides refuse alike.
   std::mt19937 rng(20261226);
   const std::vector<std::string> pieces = {
      "a", "b", "c", "a", "b", ".", "\n", "\xe9", "-", "_", " ", "1", ",", ":", "=", "}", "]", "~", "<",
      "*", "+", "?", "*", "|", "|", "(", ")", "(", ")", "^", "$", "{", "{1}", "{0,2}", "{,2}", "{2,}", "{1,1}", "{,}", "{2,1}", "{1",
      "[ab]", "[^a]", "[]a]", "[^]a]", "[a-c]", "[-a]", "[a-]", "[\n]", "[^\n]", "[.]", "[\\]", "[[:alpha:]]", "[[:digit:]_]",
      "[[:space:]]", "[^[:alnum:]]", "[[:punct:]]", "[[:upper:][:lower:]]", "[[.a.]-c]", "[[=b=]]", "[[:foo:]]", "[a-[:alpha:]]",
      "[z-a]", "[\xe0-\xef]", "[", "[^", "[[:alpha:]", "\\", "\\a", "\\.", "\\*", "\\(", "\\)", "\\|", "\\{", "\\}", "\\[", "\\n",
      "\\w", "\\W", "\\s", "\\S", "\\b", "\\B", "\\`", "\\'", "\\<", "\\>", "\\1", "()", "(a|)", "(|b)",
   };
   Tally tally;
   for (int round = 0; round < 1000; round++)
   {
      const std::vector<std::string> texts = Texts(rng);
      for (int i = 0; i < 50; i++) Compare(Pick(rng, pieces, 1, 8), false, texts, tally);
      // Stops after the first round with a failure, before one defect fills the log with thousands
      // of similar reports.
      if (HasFailure()) break;
   }
   EXPECT_GT(tally.compiled, tally.patterns / 4);  // the set must exercise matching, not only refusals
   printf("raw: %u patterns, %u compiled by both, %u refused on purpose, %u texts compared, %u skipped, %u also by the position automaton\n", tally.patterns, tally.compiled, tally.refusedOnPurpose, tally.comparisons, tally.skippedNewlineTexts, tally.automata);
}

TEST(MatcherDifferentialTest, SimplePatternsAgreeWithTheirTranslation)
{
   std::mt19937 rng(1226);
   const std::vector<std::string> pieces = {
      "a", "b", "c", "a", "b", "\n", "\xe9", "-", "_", " ", "1", ".", ":", "<", ">", "~",
      "*", "*", "?", "?", ",", ",", "\\", "\\*", "\\?", "\\,", "\\.", "\\\\", "\\a",
      "[ab]", "[^a]", "(", ")", "|", "+", "{2}", "^", "$", "\\w", "\\b",
   };
   Tally tally;
   for (int round = 0; round < 1000; round++)
   {
      const std::vector<std::string> texts = Texts(rng);
      for (int i = 0; i < 50; i++)
      {
         // The minimum of 0 pieces lets the empty pattern, and "~" alone, take part.
         std::string p = Pick(rng, pieces, 0, 8);
         if (rng() % 8 == 0) p = "~" + p;
         // For "~" alone the index is 1, equal to size(), where std::string yields a null
         // character, so the test reads within bounds and the pattern is kept.
         if ((!p.empty()) && (p[(p[0] == '~') ? 1 : 0] == '<')) continue;  // numeric ranges are no expression
         Compare(p, true, texts, tally);
      }
      if (HasFailure()) break;
   }
   EXPECT_GT(tally.compiled, tally.patterns / 2);
   printf("simple: %u patterns, %u compiled by both, %u refused on purpose, %u texts compared, %u skipped, %u also by the position automaton\n", tally.patterns, tally.compiled, tally.refusedOnPurpose, tally.comparisons, tally.skippedNewlineTexts, tally.automata);
}

// Hand-picked cases where the two syntaxes differ most.
TEST(MatcherDifferentialTest, SyntaxCornerCases)
{
   const char * patterns[] = {
      "[]a]", "[^]a]", "[]-a]", "[--z]", "[!--]", "[a-c-e]", "[a--]", "[\\]]", "[\\n]", "[[:alpha:]-]", "[[:alpha:]-z]",
      "[[.-.]]", "[[.a.]-c]", "[[..]]", "[[=a=]b]", "[[=ab=]]", "[[:]:]]", "[[::]]", "[a-\xe9]", "[\x80-\xff]", "[^\n]",
      "a{,3}", "a{,}", "a{1\\,2}", "a{1,2,3}", "a{}", "{1}", "a{0}", "a{0}*", "a**", "a+?", "a?*", "a{2}{2}", "a{100}",
      "^*", "a|*b", "(*a)", "(^)*", "$*", "\\b*", "x)", "a)|b", "(a|)", "|", "()", "()*", "a\\", "\\`a", "a\\'", "x$", "^$",
      "\\w+", "\\W", "\\s\\S", "\\bx\\b", "\\Bx", "^\\B$", ".", "\n", "[[:space:]]+", "[[:cntrl:]]", "[[:print:]]", "[[:graph:]]",
   };
   const char * texts[] = {"", "a", "]", "-", "b", "z", "aa", "aaa", "aaaa", "\n", "x\n", "x", "x)", "\\", "\\n", "n", "\xe0", "\xe9", "\x85",
                           "a b", "_", "1", "ax", "xa", " x ", "\t", "!", "~", "{", "a{1,2}"};
   std::vector<std::string> textList(texts, texts + sizeof(texts) / sizeof(texts[0]));
   Tally tally;
   // The tally only satisfies Compare()'s signature here; the failures it records are the result.
   for (const char * p : patterns) Compare(p, false, textList, tally);
}

}  // namespace
