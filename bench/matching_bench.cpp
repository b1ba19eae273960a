// Matches per second of wildcard, numeric-range and raw-expression patterns
// against typical node names, and of a PathMatcher with 100 patterns over
// 10,000 node paths; fnmatch(3) doing the same wildcard work is the reference.
#include <fnmatch.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "regex/PathMatcher.h"
#include "regex/StringMatcher.h"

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

}  // namespace

BENCHMARK(BM_SimpleWildcard);
BENCHMARK(BM_SimpleWildcardFnmatch);
BENCHMARK(BM_NumericRange);
BENCHMARK(BM_RawRegex);
BENCHMARK(BM_PathMatcher100x10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathFnmatch100x10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
