// Matches per second of wildcard, numeric-range and raw-expression patterns
// against typical node names, and of a PathMatcher with 100 patterns over
// 10,000 node paths; fnmatch(3) doing the same wildcard work is the reference.
//
// Worst cases: adversarial pattern families, each at the largest size the
// matcher accepts, against 64 KB texts. Each reports the time of one match and,
// as counters, the engine's compiled program size and the peak bytes that
// compiling and matching allocated ("peak_bytes", measured by the counting
// allocator). The platform (glibc) engine that the matcher replaced took, on
// the same machine: raw "[ab]*a[ab]{40}c" on 64 KB about 3 s and 175 MB per
// match; the wildcard "*a" + 40 "?" + "c" 11.6 s on a 64 KB name; an OR filter
// archive of ten such wildcard filters 39 s and 1.7 GB against one 64 KB string.
#include <fnmatch.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "message/Message.h"
#include "regex/PathMatcher.h"
#include "regex/QueryFilter.h"
#include "regex/StringMatcher.h"
#include "tests/regex/CountingAllocator.h"

using namespace norvex;

namespace {

std::vector<std::string> NodeNames()
{
   std::vector<std::string> names;
   const char * stems[] = {"file", "name", "talvora", "192.168.0.", "12", "status", "x"};
   for (int i = 0; i < 1000; i++) names.push_back(std::string(stems[i % 7]) + std::to_string(i));
   return names;
}

void RunMatcher(benchmark::State & state, const char * pattern, bool isSimple)
{
   const std::vector<std::string> names = NodeNames();
   StringMatcher m(pattern, isSimple);
   size_t i = 0, hits = 0;
   for (auto _ : state)
   {
      hits += m.Match(names[i].c_str());
      if (++i == names.size()) i = 0;
   }
   benchmark::DoNotOptimize(hits);
   state.SetItemsProcessed(state.iterations());
}

void BM_SimpleWildcard(benchmark::State & state) {RunMatcher(state, "file*", true);}
void BM_SimpleWildcardFnmatch(benchmark::State & state)
{
   const std::vector<std::string> names = NodeNames();
   size_t i = 0, hits = 0;
   for (auto _ : state)
   {
      hits += (fnmatch("file*", names[i].c_str(), 0) == 0);
      if (++i == names.size()) i = 0;
   }
   benchmark::DoNotOptimize(hits);
   state.SetItemsProcessed(state.iterations());
}
void BM_NumericRange(benchmark::State & state) {RunMatcher(state, "<0-100>", true);}
void BM_RawRegex(benchmark::State & state) {RunMatcher(state, "[a-z]+[0-9]+$", false);}

struct PathWorkload
{
   PathWorkload()
   {
      for (int i = 0; i < 100; i++)
      {
         const std::string p = "host" + std::to_string(i % 10) + "*/" + std::to_string(i) + "/files/*";
         patterns.push_back(p);
         (void) matcher.PutPathString(p.c_str(), Ref<QueryFilter>());
      }
      for (int i = 0; i < 10000; i++) paths.push_back("host" + std::to_string(i % 37) + "/" + std::to_string(i % 150) + "/files/f" + std::to_string(i));
   }
   std::vector<std::string> patterns;
   std::vector<std::string> paths;
   PathMatcher matcher;
};

void BM_PathMatcher100x10000(benchmark::State & state)
{
   PathWorkload w;
   size_t hits = 0;
   for (auto _ : state)
   {
      for (const std::string & p : w.paths) hits += w.matcher.MatchesPath(p.c_str(), nullptr, nullptr);
   }
   benchmark::DoNotOptimize(hits);
   state.SetItemsProcessed(state.iterations() * w.paths.size());
}

void BM_PathFnmatch100x10000(benchmark::State & state)
{
   PathWorkload w;
   size_t hits = 0;
   for (auto _ : state)
   {
      for (const std::string & p : w.paths)
      {
         for (const std::string & pat : w.patterns) if (fnmatch(pat.c_str(), p.c_str(), FNM_PATHNAME) == 0) {hits++; break;}
      }
   }
   benchmark::DoNotOptimize(hits);
   state.SetItemsProcessed(state.iterations() * w.paths.size());
}

// ---- worst cases on 64 KB texts ----

constexpr size_t WORST_CASE_TEXT_SIZE = 64 * 1024;

std::string RandomText(const char * alphabet, uint32 seed)
{
   std::mt19937 rng(seed);
   const size_t n = strlen(alphabet);
   std::string t;
   for (size_t i = 0; i < WORST_CASE_TEXT_SIZE; i++) t += alphabet[rng() % n];
   return t;
}

std::string Times(const std::string & s, int n)
{
   std::string r;
   for (int i = 0; i < n; i++) r += s;
   return r;
}

struct WorstCase
{
   const char * name;
   std::string pattern;
   bool isSimple;
   std::string text;
};

std::vector<WorstCase> WorstCases()
{
   const std::string ab = RandomText("ab", 1), abn = RandomText("ab\n", 2), as(WORST_CASE_TEXT_SIZE, 'a');
   std::vector<WorstCase> cases = {
      // the measured cases
      {"raw [ab]*a[ab]{40}c",                "[ab]*a[ab]{40}c", false, ab},
      {"wildcard *a?{40}c",                  "*a" + Times("?", 40) + "c", true, ab},   // decided by its fixed suffix
      {"wildcard *a?{40}c*",                 "*a" + Times("?", 40) + "c*", true, ab},  // a searched part
      // run by the engine: the largest accepted members of each family (the inner
      // anchors keep them from the position automaton)
      {"raw \\b[ab]*a[ab]{92}c",            "\\b[ab]*a[ab]{92}c", false, ab},
      {"raw \\b(.*a.{92}c)$",               "\\b(.*a.{92}c)$", false, abn},
      {"raw (^|x)(a|b)*a(a|b){45}c",         "(^|x)(a|b)*a(a|b){45}c", false, ab},
      {"raw (.*a.{20}c|.*b.{20}c|.*a.{20}d)", "(.*a.{20}c|.*b.{20}c|.*a.{20}d)", false, abn},
      {"raw (x+x+)+y",                       "(x+x+)+y", false, std::string(WORST_CASE_TEXT_SIZE, 'x')},
      {"raw ^(a|aa)*$ + b",                  "^(a|aa)*$", false, as + "b"},
      {"raw [a-z]{1,70}0",                   "[a-z]{1,70}0", false, as},
      // beyond the engine's program budget: the position automaton, up to its largest
      {"raw [ab]*a[ab]{140}c",               "[ab]*a[ab]{140}c", false, ab},
      {"raw ^(.*a.{140}c)$",                 "^(.*a.{140}c)$", false, abn},
      {"raw [a-z]{1,200}0",                  "[a-z]{1,200}0", false, as},
      {"raw ^.{0,140}$",                     "^.{0,140}$", false, as},
      {"raw [ab]*a[ab]{380}c",               "[ab]*a[ab]{380}c", false, ab},
      {"raw (a|b)*a(a|b){190}c",             "(a|b)*a(a|b){190}c", false, ab},
      {"raw ^(.*a.{380}c)$",                 "^(.*a.{380}c)$", false, abn},
      {"raw (a?){383}b",                     "(a?){383}b", false, as},
      {"simple *a[ab]{380}c",                "*a[ab]{380}c", true, ab},
      {"simple *a[ab]{140}c",                "*a[ab]{140}c", true, ab},
      {"wildcard *a?{1020}c*",               "*a" + Times("?", 1020) + "c*", true, ab},
      {"wildcard 100 x *a?b*",               Times("*a?b*,", 99) + "*a?b*", true, as},
      {"wildcard *a*a*...(500)",             Times("*a", 500) + "*b", true, as},
      {"wildcard 1000 literals",             Times("aaaaaaaa,", 999) + "aaaaaaab", true, std::string(8, 'a')},
   };
   return cases;
}

void BM_WorstCase(benchmark::State & state, const WorstCase & c)
{
   norvex_test::ResetPeak();
   const long long before = norvex_test::HeldBytes();
   StringMatcher m;
   if (m.SetPattern(c.pattern.c_str(), c.isSimple) != STATUS_OK)
   {
      state.SkipWithError("pattern refused");
      return;
   }
   size_t hits = 0;
   for (auto _ : state) hits += m.Match(c.text.c_str());
   benchmark::DoNotOptimize(hits);
   state.counters["peak_bytes"] = static_cast<double>(norvex_test::PeakBytes() - before);
   state.counters["text_bytes"] = static_cast<double>(c.text.size());
}

// An OR filter archive of ten wildcard (or ten raw-expression) string filters, against one 64 KB string.
void BM_OrFilterOfTen(benchmark::State & state, uint8 op, const std::string & pattern)
{
   Ref<AndOrQueryFilter> orFilter(NewObject<AndOrQueryFilter>(1));
   for (int i = 0; i < 10; i++)
   {
      const std::string p = pattern + std::string(static_cast<size_t>(i), (op == StringQueryFilter::OP_SIMPLE_WILDCARD_MATCH) ? '*' : 'c');
      (void) orFilter()->GetChildren().AddTail(Ref<QueryFilter>(NewObject<StringQueryFilter>("s", op, p.c_str())));
   }
   Message archive;
   (void) orFilter()->SaveToArchive(archive);

   norvex_test::ResetPeak();
   const long long before = norvex_test::HeldBytes();
   Ref<QueryFilter> restored = GetGlobalQueryFilterFactory()()->CreateQueryFilter(archive);
   if (restored() == nullptr) {state.SkipWithError("archive refused"); return;}
   Message msg;
   (void) msg.AddString("s", RandomText("ab", 3).c_str());
   size_t hits = 0;
   for (auto _ : state) hits += restored()->Matches(msg, nullptr);
   benchmark::DoNotOptimize(hits);
   state.counters["peak_bytes"] = static_cast<double>(norvex_test::PeakBytes() - before);
   state.counters["archive_bytes"] = static_cast<double>(archive.FlattenedSize());
}

// A path of 258 clauses against a pattern of 258 wildcard clauses.
void BM_PathMatcher258Clauses(benchmark::State & state)
{
   std::string pattern, path;
   for (int i = 0; i < 258; i++)
   {
      pattern += std::string(i ? "/" : "") + ((i % 2) ? "node*" : "n?de" + std::to_string(i));
      path    += std::string(i ? "/" : "") + "node" + std::to_string(i);
   }
   PathMatcher pm;
   if (pm.PutPathString(pattern.c_str(), Ref<QueryFilter>()) != STATUS_OK) {state.SkipWithError("pattern refused"); return;}
   size_t hits = 0;
   for (auto _ : state) hits += pm.MatchesPath(path.c_str(), nullptr, nullptr);
   benchmark::DoNotOptimize(hits);
}

void RegisterWorstCases()
{
   static const std::vector<WorstCase> cases = WorstCases();
   for (const WorstCase & c : cases) benchmark::RegisterBenchmark((std::string("BM_WorstCase64K/") + c.name).c_str(), BM_WorstCase, c)->Unit(benchmark::kMillisecond);
   benchmark::RegisterBenchmark("BM_OrFilterOfTen64K/wildcard *a?{40}c", BM_OrFilterOfTen, StringQueryFilter::OP_SIMPLE_WILDCARD_MATCH, "*a" + Times("?", 40) + "c")->Unit(benchmark::kMillisecond);
   benchmark::RegisterBenchmark("BM_OrFilterOfTen64K/raw [ab]*a[ab]{40}c", BM_OrFilterOfTen, StringQueryFilter::OP_REGULAR_EXPRESSION_MATCH, "[ab]*a[ab]{40}c")->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_PathMatcher258Clauses)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimpleWildcard);
BENCHMARK(BM_SimpleWildcardFnmatch);
BENCHMARK(BM_NumericRange);
BENCHMARK(BM_RawRegex);
BENCHMARK(BM_PathMatcher100x10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathFnmatch100x10000)->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv)
{
   RegisterWorstCases();
   benchmark::Initialize(&argc, argv);
   if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
