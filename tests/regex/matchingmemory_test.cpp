// Memory the matchers hold, measured with a counting operator new (the engine
// allocates through it, and so do the library's NewObject/NewArray): one
// compiled pattern against 64 KB texts stays within its budget, and path
// patterns of 16 KB hold little, nothing of the engine's when their clauses
// are plain text.
#include <malloc.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "message/Message.h"
#include "regex/PathMatcher.h"
#include "regex/QueryFilter.h"
#include "regex/StringMatcher.h"
#include "tests/regex/CountingAllocator.h"

using namespace norvex;
using norvex_test::HeldBytes;
using norvex_test::PeakBytes;
using norvex_test::ResetPeak;

namespace {

constexpr long long MEGABYTE = 1024 * 1024;
constexpr size_t TEXT_SIZE = 64 * 1024;

std::string Times(const std::string & s, int n)
{
   std::string r;
   for (int i = 0; i < n; i++) r += s;
   return r;
}

std::string RandomText(const char * alphabet, uint32 seed)
{
   std::mt19937 rng(seed);
   const size_t n = strlen(alphabet);
   std::string t;
   for (size_t i = 0; i < TEXT_SIZE; i++) t += alphabet[rng() % n];
   return t;
}

// Each accepted adversarial pattern, compiled and matched against several
// 64 KB texts, peaks below 1 MB and gives everything back.
TEST(MatchingMemoryTest, OneCompiledPatternStaysWithinItsBudget)
{
   const struct {std::string pattern; bool isSimple;} cases[] = {
      {"[ab]*a[ab]{40}c", false},
      {"\\b[ab]*a[ab]{92}c", false},
      {"(^|x)(a|b)*a(a|b){45}c", false},
      {"[ab]*a[ab]{140}c", false},        // the position automaton from here on
      {"[ab]*a[ab]{380}c", false},
      {"(a|b)*a(a|b){190}c", false},
      {"^(.*a.{380}c)$", false},
      {"[a-z]{1,200}", false},
      {"^.{0,140}$", false},
      {Times("[[:alpha:][:digit:]_.-]", 300), false},   // a long engine text for few positions
      {"(.*a.{20}c|.*b.{20}c|.*a.{20}d)", false},
      {"[^a]*a[^a]{60}[^b]", false},
      {"*a" + Times("?", 40) + "c", true},
      {"*a" + Times("?", 1020) + "c*", true},
      {"*a[ab]{140}c", true},
      {Times("*a?b*,", 99) + "*a?b*", true},
   };
   const std::string texts[] = {RandomText("ab", 1), RandomText("ab\n", 2), std::string(TEXT_SIZE, 'a'), RandomText("abc\n\xe9", 3)};
   {
      StringMatcher warmUp("a+b", false);  // the engine's one-time tables are not the pattern's
      (void) warmUp.Match("ab");
   }
   for (const auto & c : cases)
   {
      const long long before = HeldBytes();
      ResetPeak();
      {
         StringMatcher m;
         ASSERT_EQ(m.SetPattern(c.pattern.c_str(), c.isSimple), STATUS_OK) << c.pattern;
         for (const std::string & t : texts) (void) m.Match(t.c_str());
         EXPECT_LE(PeakBytes() - before, MEGABYTE) << c.pattern;
      }
      EXPECT_EQ(HeldBytes(), before) << c.pattern;
   }
}

// 16 KB of path pattern, 258 clauses: plain clauses compile nothing, wildcard
// clauses hold their tokens only, expression clauses their small programs; one
// clause more is refused before anything is built.
TEST(MatchingMemoryTest, PathPatternsOf16KB)
{
   const struct {const char * what; std::string clause; long long maxHeld;} cases[] = {
      {"plain",      Times("n", 62),                        64 * 1024},
      {"wildcard",   "*" + Times("a?", 30) + "*",           128 * 1024},
      {"expression", "[ab]*a[ab]{8}(c|d)" + Times("x", 44), 8 * MEGABYTE},
   };
   for (const auto & c : cases)
   {
      std::string path, probe;
      for (int i = 0; i < 258; i++) {path += (i ? "/" : "") + c.clause; probe += (i ? "/" : "") + std::string("zz");}
      ASSERT_GE(path.size(), 16000u);

      const long long before = HeldBytes();
      PathMatcher pm;
      ASSERT_EQ(pm.PutPathString(path.c_str(), Ref<QueryFilter>()), STATUS_OK) << c.what;
      const long long held = HeldBytes() - before;
      EXPECT_LE(held, c.maxHeld) << c.what;
      EXPECT_FALSE(pm.MatchesPath(probe.c_str(), nullptr, nullptr));
      printf("%-10s clauses: %zu bytes of pattern hold %lld bytes\n", c.what, path.size(), held);

      const long long beforeRefused = HeldBytes();
      EXPECT_EQ(pm.PutPathString((path + "/" + c.clause).c_str(), Ref<QueryFilter>()), STATUS_ERROR) << c.what;
      EXPECT_EQ(HeldBytes(), beforeRefused) << c.what;
   }
}

// A plain clause holds no compiled form: its matcher costs what an empty one costs.
TEST(MatchingMemoryTest, PlainClausesCompileNothing)
{
   const long long before = HeldBytes();
   {
      StringMatcher plain("some-plain-node-name.with.dots", true);
      EXPECT_EQ(HeldBytes(), before);
      EXPECT_TRUE(plain.Match("some-plain-node-name.with.dots"));
      EXPECT_FALSE(plain.Match("some-plain-node-name-with-dots"));
      EXPECT_EQ(HeldBytes(), before);
   }
   {
      StringMatcher negated("~host12", true);
      EXPECT_EQ(HeldBytes(), before);
      EXPECT_FALSE(negated.Match("host12"));
      EXPECT_TRUE(negated.Match("host13"));
   }
}

// The measured OR filter: ten wildcard filters of the family against one 64 KB string.
TEST(MatchingMemoryTest, OrFilterOfTenWildcardFilters)
{
   Ref<AndOrQueryFilter> orFilter(NewObject<AndOrQueryFilter>(1));
   for (int i = 0; i < 10; i++)
   {
      const std::string p = "*a" + Times("?", 40) + "c" + std::string(static_cast<size_t>(i), '*');
      ASSERT_EQ(orFilter()->GetChildren().AddTail(Ref<QueryFilter>(NewObject<StringQueryFilter>("s", StringQueryFilter::OP_SIMPLE_WILDCARD_MATCH, p.c_str()))), STATUS_OK);
   }
   Message archive;
   ASSERT_EQ(orFilter()->SaveToArchive(archive), STATUS_OK);

   const long long before = HeldBytes();
   ResetPeak();
   Ref<QueryFilter> restored = GetGlobalQueryFilterFactory()()->CreateQueryFilter(archive);
   ASSERT_NE(restored(), nullptr);
   Message msg;
   ASSERT_EQ(msg.AddString("s", RandomText("ab", 4).c_str()), STATUS_OK);
   EXPECT_FALSE(restored()->Matches(msg, nullptr));
   ASSERT_EQ(msg.ReplaceString(false, "s", (RandomText("ab", 5) + "a" + Times("x", 40) + "c").c_str()), STATUS_OK);
   EXPECT_TRUE(restored()->Matches(msg, nullptr));
   EXPECT_LE(PeakBytes() - before, MEGABYTE);
}

}  // namespace
