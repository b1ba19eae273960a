// The cost of one broadcast's walk over a server's sessions, without sockets:
// a DumbReflectSession passes one input pass's batch of messages to every
// other session of a ReflectServer. Some of them are real receivers (their
// gateways queue the batch, and every iteration drains them into a byte sink);
// the idle ones drop what they are passed, as the idle clients of a busy
// server do, so that what they cost is the walk's visit alone.
//   BM_BroadcastWalk/<receivers>/<idle>/<batch>
// The time per iteration is one broadcast; items are deliveries to the real
// receivers. Every session has a gateway and a byte stream, allocated in turn
// as an accepting server allocates them, so that sessions lie apart in memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "iogateway/MessageIOGateway.h"
#include "reflector/DumbReflectSession.h"
#include "reflector/ReflectServer.h"
#include "system/SetupSystem.h"
#include "bench/ReflectBenchSetup.h"
#include "bench/BenchMain.h"

using namespace norvex;

namespace {

void BM_BroadcastWalk(benchmark::State & state)
{
   const int numReceivers = static_cast<int>(state.range(0));
   const int numIdle      = static_cast<int>(state.range(1));
   const uint32 batch     = static_cast<uint32>(state.range(2));
   ReflectBenchSetup setup(numReceivers, numIdle);
   if (!setup._ok) {state.SkipWithError("setup failed"); return;}
   DumbReflectSession * sender = static_cast<DumbReflectSession *>(setup._sessions[0]());
   std::vector<Ref<Message> > msgs(batch);
   uint32 seq = 0;
   for (uint32 i = 0; i < batch; i++) msgs[i] = ChatMessage(seq++);
   for (auto _ : state)
   {
      sender->BeginMessageReceivedFromGatewayBatch();
      for (uint32 i = 0; i < batch; i++) sender->MessageReceivedFromGateway(msgs[i], nullptr);
      sender->EndMessageReceivedFromGatewayBatch();
      setup.DrainAll();
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch * numReceivers);
}

}  // namespace

// BROADCAST_BENCH_ITERATIONS=n runs each case exactly n times (see BenchMain.h).
int main(int argc, char ** argv)
{
   CompleteSetupSystem css;
   benchmark::internal::Benchmark * b = benchmark::RegisterBenchmark("BM_BroadcastWalk", BM_BroadcastWalk);
   b->Args({1, 0, 190})->Args({1, 10000, 190})->Args({1000, 0, 16})->Args({1000, 10000, 16})->Unit(benchmark::kMicrosecond);
   UseFixedIterations("BROADCAST_BENCH_ITERATIONS", {b});
   return RunRegisteredBenchmarks(argc, argv);
}
