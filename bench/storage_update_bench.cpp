// The storage session's work per update: one writer session handles a burst
// of PR_COMMAND_SETDATA messages, each setting its node "x" to a new payload,
// while N other sessions subscribe to "x"; every update reaches every
// subscriber's outgoing queue as a PR_RESULT_DATAITEMS message. The sessions'
// gateways have no byte stream: the figures are the storage work (change
// notification, update batching, pushes) and the queueing, not the sending.
// The queues are emptied after every burst, as a server's writes would (each
// message is told that the queue let go of it, as a gateway's output pass does).
// The writer's messages are read off their flat bytes right before each one is
// handled, as a gateway hands them over (so they carry what a read message
// carries, such as its known nesting depth); the figures include that read.
// STORAGE_BENCH_ITERATIONS=n runs each case exactly n times (for callgrind).
//   items/s: updates delivered to subscribers (deliveries) per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "iogateway/MessageIOGateway.h"
#include "reflector/ReflectServer.h"
#include "reflector/StorageReflectSession.h"
#include "system/SetupSystem.h"
#include "bench/BenchMain.h"

using namespace norvex;

namespace {

const uint32 BURST = 64;   // SETDATA messages per pass, as a busy writer's one read brings

class UpdateFanOut
{
public:
   UpdateFanOut(int numSubscribers, uint32 payloadBytes)
   {
      _server.SetDoLogging(false);
      _writer = AddSession();
      if (_writer == nullptr) return;
      Ref<Message> sub = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
      if ((sub()->AddBool("SUBSCRIBE:x", true) != STATUS_OK) || (sub()->AddBool(PR_NAME_SUBSCRIBE_QUIETLY, true) != STATUS_OK)) return;
      for (int i = 0; i < numSubscribers; i++)
      {
         StorageReflectSession * s = AddSession();
         if (s == nullptr) return;
         Deliver(*s, sub);
         _subscribers.push_back(s);
      }
      // Distinct payloads, as every message read from a client brings its own.
      for (uint32 i = 0; i < BURST; i++)
      {
         Ref<Message> data = GetMessageFromPool(1);
         Ref<Message> set = GetMessageFromPool(PR_COMMAND_SETDATA);
         std::vector<uint8> bytes(payloadBytes, static_cast<uint8>(i));
         if ((data() == nullptr) || (set() == nullptr) || (data()->AddInt64("seq", i) != STATUS_OK) ||
             (data()->AddData("d", TYPE_RAW_DATA, bytes.data(), payloadBytes) != STATUS_OK) || (set()->AddMessage("x", data) != STATUS_OK)) return;
         std::vector<uint8> flat(set()->FlattenedSize());
         set()->Flatten(flat.data());
         _burst.push_back(std::move(flat));
      }
      Drain();
      _ok = true;
   }

   ~UpdateFanOut() {_server.Cleanup();}

   bool IsOK() const {return _ok;}

   /** One burst from the writer; returns the number of deliveries queued. */
   __attribute__((noinline)) uint64 RunBurst()
   {
      for (const std::vector<uint8> & flat : _burst)
      {
         Ref<Message> m = GetMessageFromPool();
         if ((m() == nullptr) || (m()->Unflatten(flat.data(), static_cast<uint32>(flat.size())) != STATUS_OK)) return 0;
         Deliver(*_writer, m);
      }
      return Drain();
   }

private:
   StorageReflectSession * AddSession()
   {
      StorageReflectSession * session = NewObject<StorageReflectSession>();
      if (session == nullptr) return nullptr;
      Ref<AbstractReflectSession> ref(session);
      session->SetGateway(Ref<AbstractMessageIOGateway>(NewObject<MessageIOGateway>()));
      return (_server.AddNewSession(ref, -1) == STATUS_OK) ? session : nullptr;
   }

   static void Deliver(StorageReflectSession & session, const Ref<Message> & msg)
   {
      session.MessageReceivedFromGateway(msg, nullptr);
      session.AfterMessageReceivedFromGateway(msg, nullptr);
   }

   uint64 Drain()
   {
      uint64 n = 0;
      for (StorageReflectSession * s : _subscribers)
      {
         Queue<Ref<Message> > & q = s->GetGateway()->GetOutgoingMessageQueue();
         n += q.GetNumItems();
         for (uint32 i = 0; i < q.GetNumItems(); i++) if (q[i]()) q[i]()->NoteUnqueued();
         q.Clear();
      }
      return n;
   }

   ReflectServer _server;
   StorageReflectSession * _writer = nullptr;
   std::vector<StorageReflectSession *> _subscribers;
   std::vector<std::vector<uint8> > _burst;   // the writer's messages, flattened
   bool _ok = false;
};

void BM_SetDataToSubscribers(benchmark::State & state)
{
   CompleteSetupSystem css;
   UpdateFanOut f(static_cast<int>(state.range(0)), static_cast<uint32>(state.range(1)));
   if (!f.IsOK()) {state.SkipWithError("setup failed"); return;}
   uint64 deliveries = 0;
   for (auto _ : state) deliveries += f.RunBurst();
   if (deliveries != static_cast<uint64>(state.iterations()) * BURST * static_cast<uint64>(state.range(0))) state.SkipWithError("lost or extra deliveries");
   state.SetItemsProcessed(static_cast<int64_t>(deliveries));
}
}  // namespace

int main(int argc, char ** argv)
{
   benchmark::internal::Benchmark * b = benchmark::RegisterBenchmark("BM_SetDataToSubscribers", BM_SetDataToSubscribers);
   b->Args({1, 100})->Args({10, 100})->Args({100, 100})->Args({1000, 100})->Args({10, 4096});
   UseFixedIterations("STORAGE_BENCH_ITERATIONS", {b});
   return RunRegisteredBenchmarks(argc, argv);
}
