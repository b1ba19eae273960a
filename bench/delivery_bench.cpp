// The server's own work per delivery, without the kernel: one client's batch of
// messages passed by a DumbReflectSession to N other sessions of a ReflectServer
// (queued on their gateways), then every gateway's output pass into a byte
// sink that takes everything. The time per delivery (1 / items per second) is what stands between
// the server and the cost of the sends themselves.
//   Broadcast: a batch of fresh messages, as a reflect server passes them on.
//   Subscribe: one update message per change, each holding the node's payload
//              as a child, queued on every subscriber (as a storage server
//              hands its shared update message to each of them).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "iogateway/MessageIOGateway.h"
#include "reflector/DumbReflectSession.h"
#include "reflector/ReflectServer.h"
#include "system/SetupSystem.h"
#include "bench/ReflectBenchSetup.h"
#include "bench/BenchMain.h"

using namespace norvex;

namespace {

// What a reflect load sends: one 100-byte raw field.
Ref<Message> RawPayloadMessage(uint32 seq)
{
   uint8 payload[100];
   memset(payload, 0xA5, sizeof(payload));
   memcpy(payload, &seq, sizeof(seq));
   Ref<Message> m = GetMessageFromPool(0x46414E4F);
   (void) m()->AddData("p", TYPE_RAW_DATA, payload, sizeof(payload));
   return m;
}

// Between passes a server's sends run through the kernel, which pushes the messages of the
// pass out of this core's cache before they are let go; the cold variants do the same by
// writing this much other memory (outside the timed part) after each pass.
const size_t EVICT_BYTES = 4 * 1024 * 1024;

void EvictCaches(std::vector<uint8> & junk)
{
   for (size_t i = 0; i < junk.size(); i += 64) junk[i]++;
   benchmark::DoNotOptimize(junk.data());
   benchmark::ClobberMemory();
}

void BroadcastAux(benchmark::State & state, bool cold)
{
   const int numReceivers = static_cast<int>(state.range(0));
   const uint32 batch = static_cast<uint32>(state.range(1));
   ReflectBenchSetup setup(numReceivers);
   if (!setup._ok) {state.SkipWithError("setup failed"); return;}
   DumbReflectSession * sender = static_cast<DumbReflectSession *>(setup._sessions[0]());
   std::vector<Ref<Message> > msgs(batch);
   std::vector<uint8> junk(cold ? EVICT_BYTES : 0);
   uint32 seq = 0;
   for (auto _ : state)
   {
      state.PauseTiming();
      for (uint32 i = 0; i < batch; i++) msgs[i] = cold ? RawPayloadMessage(seq++) : ChatMessage(seq++);
      state.ResumeTiming();
      // As in a server's pass, the sender's input pass (here reading nothing) comes first and
      // lets go of the frames the last output passes sent.
      if (cold) (void) sender->DoInput(*sender, NO_LIMIT);
      sender->BeginMessageReceivedFromGatewayBatch();
      for (uint32 i = 0; i < batch; i++) sender->MessageReceivedFromGateway(msgs[i], nullptr);
      sender->EndMessageReceivedFromGatewayBatch();
      setup.DrainAll();
      state.PauseTiming();
      for (uint32 i = 0; i < batch; i++) msgs[i].Reset();
      if (cold) EvictCaches(junk);
      state.ResumeTiming();
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch * numReceivers);
}

void BM_Broadcast(benchmark::State & state) {BroadcastAux(state, false);}
// A pass of reflected payloads, more than a pool keeps, let go (by the input pass of the next)
// while cold.
void BM_BroadcastCold(benchmark::State & state) {BroadcastAux(state, true);}

void BM_Subscribe(benchmark::State & state)
{
   const int numReceivers = static_cast<int>(state.range(0));
   const uint32 batch = static_cast<uint32>(state.range(1));
   ReflectBenchSetup setup(numReceivers);
   if (!setup._ok) {state.SkipWithError("setup failed"); return;}
   std::vector<Ref<Message> > msgs(batch);
   uint32 seq = 0;
   for (auto _ : state)
   {
      state.PauseTiming();
      for (uint32 i = 0; i < batch; i++)
      {
         msgs[i] = GetMessageFromPool(0x21507233);
         (void) msgs[i]()->AddMessage("/127.0.0.1/1/x", ChatMessage(seq++));
      }
      state.ResumeTiming();
      for (uint32 i = 0; i < batch; i++)
         for (size_t r = 1; r < setup._sessions.size(); r++) setup._sessions[r]()->MessageReceivedFromSession(*setup._sessions[0](), msgs[i], nullptr);
      setup.DrainAll();
      state.PauseTiming();
      for (uint32 i = 0; i < batch; i++) msgs[i].Reset();
      state.ResumeTiming();
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch * numReceivers);
}

}  // namespace

// DELIVERY_BENCH_ITERATIONS=n runs each case exactly n times (see BenchMain.h).
int main(int argc, char ** argv)
{
   CompleteSetupSystem css;
   auto * broadcast = benchmark::RegisterBenchmark("BM_Broadcast", BM_Broadcast);
   auto * subscribe = benchmark::RegisterBenchmark("BM_Subscribe", BM_Subscribe);
   for (auto * b : {broadcast, subscribe}) b->Args({10, 200})->Args({100, 200})->Unit(benchmark::kMicrosecond);
   auto * cold = benchmark::RegisterBenchmark("BM_BroadcastCold", BM_BroadcastCold);
   cold->Args({10, 280})->Args({100, 280})->Unit(benchmark::kMicrosecond);
   UseFixedIterations("DELIVERY_BENCH_ITERATIONS", {broadcast, subscribe, cold});
   return RunRegisteredBenchmarks(argc, argv);
}
