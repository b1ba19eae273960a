// Fan-out: one message delivered to 100 receivers, each with its own gateway
// over its own loopback socket pair, against the raw ceiling of writing the
// same pre-flattened frame bytes with plain send() to the same sockets.
//   Shared:   one Ref<Message> queued on every gateway (a broadcast).
//   InParent: every receiver gets its own message holding one shared child
//             (a node's payload inside each subscriber's result message).
// Every receiving socket is drained with recv() in all variants alike, outside
// the timed part: the figures are the sending side's cost per delivery.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "iogateway/MessageIOGateway.h"
#include "util/NetworkUtilityFunctions.h"
#include "util/TCPSocketDataIO.h"

using namespace norvex;

namespace {

const int RECEIVERS = 100;

// A chat-like message of about (flatSize) flattened bytes.
Ref<Message> ChatMessage(uint32 flatSize)
{
   Ref<Message> m = GetMessageFromPool(2);
   (void) m()->AddString("session", "1234");
   (void) m()->AddInt32("seq", 77);
   const uint32 base = m()->FlattenedSize() + 4 + 5 + 4 + 4 + 4 + 4 + 1;  // the "text" field around its text
   std::string text((flatSize > base) ? (flatSize - base) : 1, 'x');
   for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('a' + (i * 7) % 26);
   (void) m()->AddString("text", text.c_str());
   return m;
}

struct FanOut
{
   FanOut()
   {
      for (int i = 0; i < RECEIVERS; i++)
      {
         int s1, s2;
         if (CreateConnectedSocketPair(s1, s2, false) != STATUS_OK) {_ok = false; return;}
         int big = 4 * 1024 * 1024;
         (void) setsockopt(s1, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
         _gateways.emplace_back(new MessageIOGateway);
         _gateways.back()->SetDataIO(Ref<DataIO>(new TCPSocketDataIO(s1, false)));
         _sendSocks.push_back(s1);
         _recvSocks.push_back(s2);
      }
   }
   ~FanOut()
   {
      _gateways.clear();  // closes the sending ends
      for (int s : _recvSocks) closesocket(s);
   }
   // Reads (bytesEach) bytes off every receiving socket.
   bool Drain(size_t bytesEach)
   {
      for (int s : _recvSocks)
      {
         size_t got = 0;
         while (got < bytesEach)
         {
            const ssize_t r = recv(s, _rbuf, sizeof(_rbuf), 0);
            if (r > 0) got += static_cast<size_t>(r);
            else if (r == 0) return false;
         }
      }
      return true;
   }
   // Runs output passes until every gateway has written everything.
   bool Flush()
   {
      for (auto & g : _gateways) while (g->HasBytesToOutput()) if (g->DoOutput() < 0) return false;
      return true;
   }

   bool _ok = true;
   std::vector<std::unique_ptr<MessageIOGateway> > _gateways;
   std::vector<int> _sendSocks, _recvSocks;
   uint8 _rbuf[256 * 1024];
};

void BM_FanOutShared(benchmark::State & state)
{
   std::unique_ptr<FanOut> f(new FanOut);
   if (!f->_ok) {state.SkipWithError("socket pairs"); return;}
   Ref<Message> msg = ChatMessage(static_cast<uint32>(state.range(0)));
   const size_t frame = msg()->FlattenedSize() + 8;
   for (auto _ : state)
   {
      for (auto & g : f->_gateways) (void) g->AddOutgoingMessage(msg);
      if (!f->Flush()) {state.SkipWithError("io"); return;}
      state.PauseTiming();
      const bool drained = f->Drain(frame);
      state.ResumeTiming();
      if (!drained) {state.SkipWithError("io"); return;}
   }
   state.SetItemsProcessed(state.iterations() * RECEIVERS);
   state.counters["flat_bytes"] = static_cast<double>(frame - 8);
}

void BM_FanOutInParent(benchmark::State & state)
{
   std::unique_ptr<FanOut> f(new FanOut);
   if (!f->_ok) {state.SkipWithError("socket pairs"); return;}
   Ref<Message> payload = ChatMessage(static_cast<uint32>(state.range(0)));
   size_t frame = 0;
   for (auto _ : state)
   {
      for (auto & g : f->_gateways)
      {
         Ref<Message> result = GetMessageFromPool(0x21507232);
         (void) result()->AddMessage("host/1234/node", payload);
         frame = result()->FlattenedSize() + 8;
         (void) g->AddOutgoingMessage(result);
      }
      if (!f->Flush()) {state.SkipWithError("io"); return;}
      state.PauseTiming();
      const bool drained = f->Drain(frame);
      state.ResumeTiming();
      if (!drained) {state.SkipWithError("io"); return;}
   }
   state.SetItemsProcessed(state.iterations() * RECEIVERS);
   state.counters["flat_bytes"] = static_cast<double>(frame - 8);
}

void BM_FanOutRawCeiling(benchmark::State & state)
{
   std::unique_ptr<FanOut> f(new FanOut);
   if (!f->_ok) {state.SkipWithError("socket pairs"); return;}
   Ref<Message> msg = ChatMessage(static_cast<uint32>(state.range(0)));
   const size_t flat = msg()->FlattenedSize();
   std::vector<uint8> bytes(flat + 8);
   const uint32 encoding = 0x456E6330;
   const uint32 size32 = static_cast<uint32>(flat);
   memcpy(bytes.data(), &size32, 4);  // this host is little-endian, as the wire is
   memcpy(bytes.data() + 4, &encoding, 4);
   msg()->Flatten(bytes.data() + 8);
   for (auto _ : state)
   {
      for (int s : f->_sendSocks)
      {
         size_t done = 0;
         while (done < bytes.size())
         {
            const ssize_t r = send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (r > 0) done += static_cast<size_t>(r);
            else if (r < 0) {state.SkipWithError("send"); return;}
         }
      }
      state.PauseTiming();
      const bool drained = f->Drain(bytes.size());
      state.ResumeTiming();
      if (!drained) {state.SkipWithError("io"); return;}
   }
   state.SetItemsProcessed(state.iterations() * RECEIVERS);
   state.counters["flat_bytes"] = static_cast<double>(flat);
}

}  // namespace

BENCHMARK(BM_FanOutShared)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FanOutInParent)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FanOutRawCeiling)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
