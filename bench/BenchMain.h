// The end of every benchmark program's main() that registers its cases by
// hand: runs each case a fixed number of times when an environment variable
// says so (for instruction and miss counts under callgrind, which are
// steadier than the time on a busy machine), then runs what the command line
// selects.
#ifndef NORVEX_BENCH_BENCHMAIN_H
#define NORVEX_BENCH_BENCHMAIN_H

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <initializer_list>

namespace norvex {

/** Runs each of (cases) exactly n times when the environment variable (envName) is n. */
inline void UseFixedIterations(const char * envName, std::initializer_list<benchmark::internal::Benchmark *> cases)
{
   const char * fixed = getenv(envName);
   if (fixed == nullptr) return;
   for (benchmark::internal::Benchmark * b : cases) b->Iterations(atoi(fixed));
}

/** Runs the registered cases that the command line selects; main()'s status (1 on an unknown argument). */
inline int RunRegisteredBenchmarks(int & argc, char ** argv)
{
   benchmark::Initialize(&argc, argv);
   if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}

}  // namespace norvex

#endif
