// Flatten and unflatten speed of small, medium and large messages, with memcpy
// of the same number of bytes as the ceiling, and the heap allocations that a
// warm flatten + unflatten round trip costs (counted by a replaced malloc).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "iogateway/MessageIOGateway.h"
#include "message/Message.h"
#include "util/DataIO.h"
#include "bench/BenchMain.h"

using namespace norvex;

// ---- allocation counting: every malloc of the process, operator new included ----
extern "C" void * __libc_malloc(size_t);
// glibc's own allocator entry points. Because malloc itself is replaced below, the wrappers need
// these names to reach the real allocator; calling malloc from inside one would recurse.
extern "C" void * __libc_calloc(size_t, size_t);
extern "C" void * __libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

// Read by the wrappers on every allocation. The benchmarks raise it only around the calls they
// measure, so building messages, labels and counters stays out of the count. Neither variable is
// atomic, so the figures hold for a single allocating thread.
static bool _countAllocations = false;
static uint64 _numAllocations = 0;

// Allocations can arrive before main runs; the flag and counter are constant-initialised, so the
// wrappers already work then.
extern "C" void * malloc(size_t n) {if (_countAllocations) _numAllocations++; return __libc_malloc(n);}
extern "C" void * calloc(size_t n, size_t s) {if (_countAllocations) _numAllocations++; return __libc_calloc(n, s);}
// A realloc counts as one allocation even when the block could grow in place. free below is never
// counted, so the counter shows allocator requests and not bytes held.
extern "C" void * realloc(void * p, size_t n) {if (_countAllocations) _numAllocations++; return __libc_realloc(p, n);}
extern "C" void free(void * p) {__libc_free(p);}

namespace {

Message SmallMessage()
{
   Message m(0x21506331);
   m.AddString("session", "1234");
   m.AddInt32("count", 3);
   m.AddString("text", "hello there, how are you?");
   m.AddBool("private", true);
   return m;
}

// Fifty fields, ten of each of five kinds, so that no single field type dominates. The index picks
// the kind and also feeds the values: field7 has 7 % 5 = 2, so it holds the doubles 10.5 and -7.
Message MediumMessage()
{
   Message m(2);
   for (int i = 0; i < 50; i++)
   {
      const std::string name = "field" + std::to_string(i);
      switch (i % 5)
      {
         case 0: for (int j = 0; j < 10; j++) m.AddInt32(name.c_str(), j); break;
         case 1: for (int j = 0; j < 4; j++) m.AddString(name.c_str(), "some text of medium length"); break;
         case 2: m.AddDouble(name.c_str(), i * 1.5); m.AddDouble(name.c_str(), -i); break;
         case 3: m.AddData(name.c_str(), TYPE_RAW_DATA, "0123456789abcdef0123456789abcdef", 32); break;
         default:
         {
            // Each of these ten fields gets its own pooled child, so unflattening has to build ten
            // nested messages.
            Ref<Message> child = GetMessageFromPool(i);
            child()->AddString("k", "v");
            child()->AddInt64("n", i);
            m.AddMessage(name.c_str(), child);
         }
      }
   }
   return m;
}

// One field with one item of 1,048,576 bytes: nearly all the work is copying, which makes this the
// case closest to the memcpy figure.
Message LargeRawMessage()
{
   Message m(3);
   std::vector<uint8> bytes(1024 * 1024, 0x5A);
   m.AddData("raw", TYPE_RAW_DATA, bytes.data(), static_cast<uint32>(bytes.size()));
   return m;
}

// The opposite extreme: a single field with 10,000 short values, "str0" to "str9999", so the cost
// per item outweighs the cost of copying bytes.
Message LargeStringsMessage()
{
   Message m(4);
   for (int i = 0; i < 10000; i++) m.AddString("s", ("str" + std::to_string(i)).c_str());
   return m;
}

typedef Message (*Maker)();
// Indexed by range(0), in step with kNames below. A new maker needs a name at the same position
// and a wider DenseRange in main.
const Maker kMakers[] = {SmallMessage, MediumMessage, LargeRawMessage, LargeStringsMessage};
const char * const kNames[] = {"small", "medium", "large_raw_1MB", "large_10000_strings"};

void BM_Flatten(benchmark::State & state)
{
   const Message m = kMakers[state.range(0)]();
   // Message and buffer are prepared before the loop, so the timing covers Flatten alone.
   std::vector<uint8> buf(m.FlattenedSize());
   for (auto _ : state)
   {
      m.Flatten(buf.data());
      // Nothing reads the buffer, so this and ClobberMemory keep the compiler from treating the
      // writes as dead.
      benchmark::DoNotOptimize(buf.data());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
   state.SetLabel(std::string(kNames[state.range(0)]) + ", " + std::to_string(buf.size()) + " bytes");
}

void BM_Unflatten(benchmark::State & state)
{
   const Message m = kMakers[state.range(0)]();
   std::vector<uint8> buf(m.FlattenedSize());
   m.Flatten(buf.data());
   // Reused for all iterations: from the second one on, Unflatten has to replace the contents left
   // by the previous pass.
   Message target;
   for (auto _ : state)
   {
      if (target.Unflatten(buf.data(), static_cast<uint32>(buf.size())) != STATUS_OK) state.SkipWithError("unflatten failed");
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
   state.SetLabel(std::string(kNames[state.range(0)]) + ", " + std::to_string(buf.size()) + " bytes");
}

void BM_Memcpy(benchmark::State & state)
{
   const Message m = kMakers[state.range(0)]();
   // Both vectors are filled on construction, so their pages are already mapped when timing
   // starts.
   std::vector<uint8> src(m.FlattenedSize(), 1), dst(m.FlattenedSize());
   for (auto _ : state)
   {
      memcpy(dst.data(), src.data(), src.size());
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
   state.SetLabel(std::string(kNames[state.range(0)]) + ", " + std::to_string(src.size()) + " bytes");
}

// Heap allocations per flatten + unflatten round trip once the pools are warm.
void BM_RoundTripAllocations(benchmark::State & state)
{
   const Message m = kMakers[state.range(0)]();
   Ref<ByteBuffer> out = GetByteBufferFromPool(0);
   Message target;
   // The first trips grow the output buffer and fill the pools. Without them those one-time
   // allocations would be spread over the measured trips.
   for (int warm = 0; warm < 3; warm++)
   {
      (void) m.FlattenToByteBuffer(*out());
      (void) target.Unflatten(out()->GetBuffer(), out()->GetNumBytes());
   }
   // The counter is global and the library may call this function several times, so each run has
   // to start from zero, after the warm-up.
   _numAllocations = 0;
   uint64 trips = 0;
   for (auto _ : state)
   {
      _countAllocations = true;
      (void) m.FlattenToByteBuffer(*out());
      (void) target.Unflatten(out()->GetBuffer(), out()->GetNumBytes());
      _countAllocations = false;
      trips++;
   }
   // An average: 12 allocations over 4 trips gives 3.0. The test avoids dividing by zero when no
   // trip ran.
   state.counters["allocs_per_roundtrip"] = trips ? static_cast<double>(_numAllocations) / static_cast<double>(trips) : 0.0;
   state.SetLabel(kNames[state.range(0)]);
}

// The server's input path: pooled messages unflattened from frames and dropped again,
// in bursts as a pass reads them (a burst larger than a pool's 100 idle objects makes
// the pools churn). Frames: one 100-byte raw field ("reflect"), or a SETDATA-style
// message holding one such message as a child ("setdata").
Message PayloadMessage(bool nested)
{
   Message m(0x46414E4F);
   const std::string payload(100, '\xA5');
   m.AddData("p", TYPE_RAW_DATA, payload.data(), static_cast<uint32>(payload.size()));
   // The flat form is the frame itself; otherwise it becomes the only child of an outer message,
   // so each frame costs a second message to unflatten.
   if (nested == false) return m;
   Message set(3);
   set.AddMessage("x", m);
   return set;
}

void BM_UnflattenBurst(benchmark::State & state)
{
   const bool nested = (state.range(0) != 0);
   const size_t burst = static_cast<size_t>(state.range(1));
   const Message m = PayloadMessage(nested);
   std::vector<uint8> buf(m.FlattenedSize());
   m.Flatten(buf.data());
   // Holds the whole burst at once, so the pool must supply that many distinct messages instead of
   // handing the same one out again.
   std::vector<Ref<Message> > live(burst);
   for (int warm = 0; warm < 3; warm++)
   {
      for (size_t i = 0; i < burst; i++) {live[i] = GetMessageFromPool(0); (void) live[i]()->Unflatten(buf.data(), static_cast<uint32>(buf.size()));}
      for (size_t i = 0; i < burst; i++) live[i].Reset();
   }
   _numAllocations = 0;
   uint64 count = 0;
   for (auto _ : state)
   {
      _countAllocations = true;
      for (size_t i = 0; i < burst; i++)
      {
         live[i] = GetMessageFromPool(0);
         if ((live[i]() == nullptr) || (live[i]()->Unflatten(buf.data(), static_cast<uint32>(buf.size())) != STATUS_OK)) state.SkipWithError("unflatten failed");
      }
      // Dropping the references is timed and counted too, since returning objects to the pools is
      // part of what a message costs.
      for (size_t i = 0; i < burst; i++) live[i].Reset();
      _countAllocations = false;
      count += burst;
   }
   state.counters["allocs_per_msg"] = count ? static_cast<double>(_numAllocations) / static_cast<double>(count) : 0.0;
   // Rate and invert together turn messages per second into seconds per message: 1,000 messages in
   // 0.0005 s gives 5e-7, that is 500 ns.
   state.counters["ns_per_msg"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
   state.SetLabel(nested ? "setdata" : "reflect");
}

// The same bursts through a gateway's input pass: a stream that holds a pass's worth of
// frames, read in the gateway's chunks, each message kept by the receiver until the pass
// ends (as a reflect server keeps them queued), then dropped.
class FramesDataIO : public DataIO
{
public:
   // Never blocks and hands out at most what is left: with 20 bytes remaining, a request for 2,048
   // returns 20, and at the end it returns 0.
   virtual int32 Read(void * buffer, uint32 size) override
   {
      const size_t left = _bytes.size() - _pos;
      const size_t n = (size < left) ? size : left;
      memcpy(buffer, _bytes.data() + _pos, n);
      _pos += n;
      return static_cast<int32>(n);
   }
   virtual int32 Write(const void *, uint32 size) override {return static_cast<int32>(size);}
   virtual status_t Seek(int64, int) override {return STATUS_ERROR;}
   virtual int64 GetPosition() const override {return -1;}
   virtual void FlushOutput() override {}
   virtual void Shutdown() override {}
   virtual int GetSelectSocket() const override {return -1;}
   std::vector<uint8> _bytes;
   size_t _pos = 0;
};

class KeepingReceiver : public AbstractGatewayMessageReceiver
{
public:
   // Keeping the reference stops the message from going back to its pool until the benchmark
   // clears the list.
   virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void *) override {_kept.push_back(msg);}
   std::vector<Ref<Message> > _kept;
};

// Between a server's input passes its sends run through the kernel, which pushes the pooled
// objects out of this core's cache; the cold variant does the same by writing this much other
// memory (outside the timed part) after each pass.
const size_t EVICT_BYTES = 4 * 1024 * 1024;

void GatewayInputBurstAux(benchmark::State & state, bool cold)
{
   const bool nested = (state.range(0) != 0);
   const size_t burst = static_cast<size_t>(state.range(1));
   const Message m = PayloadMessage(nested);
   const uint32 bodySize = m.FlattenedSize();
   // The raw pointer is kept to fill and rewind the stream; ioRef holds the object and is declared
   // before the gateway, so it outlives it.
   FramesDataIO * io = new FramesDataIO;
   Ref<DataIO> ioRef(io);
   for (size_t i = 0; i < burst; i++)
   {
      uint8 header[8];
      const uint32 encoding = MESSAGE_ENCODING_DEFAULT;
      // Body size, then encoding, each as four bytes with the lowest first: a size of 300 (0x12C)
      // becomes 2C 01 00 00.
      for (int b = 0; b < 4; b++) {header[b] = static_cast<uint8>(bodySize >> (8 * b)); header[4 + b] = static_cast<uint8>(encoding >> (8 * b));}
      io->_bytes.insert(io->_bytes.end(), header, header + sizeof(header));
      // An offset and not a pointer, because the resize may move the storage.
      const size_t at = io->_bytes.size();
      io->_bytes.resize(at + bodySize);
      m.Flatten(io->_bytes.data() + at);
   }
   MessageIOGateway gw;
   gw.SetDataIO(ioRef);
   KeepingReceiver rx;
   // Room for a full burst, which clear() leaves in place, so the receiver's own list adds no
   // allocations to the count.
   rx._kept.reserve(burst);
   std::vector<uint8> junk(cold ? EVICT_BYTES : 0);
   _numAllocations = 0;
   uint64 count = 0;
   for (auto _ : state)
   {
      // Rewinds the stream, so each iteration reads the same frames again.
      io->_pos = 0;
      _countAllocations = true;
      // One DoInput call need not drain the stream, so it is repeated until all bytes are taken.
      // SkipWithError does not leave the loop by itself, hence the return.
      while (io->_pos < io->_bytes.size()) if (gw.DoInput(rx) < 0) {state.SkipWithError("input"); return;}
      // Consumed bytes alone do not show that each frame came out as a message, so the number
      // delivered is compared as well.
      if (rx._kept.size() != burst) {state.SkipWithError("lost frames"); return;}
      rx._kept.clear();
      _countAllocations = false;
      count += burst;
      if (cold)
      {
         state.PauseTiming();
         // One write per 64 bytes, 65,536 in all, touches the whole block without the cost of
         // writing each byte.
         for (size_t i = 0; i < junk.size(); i += 64) junk[i]++;
         benchmark::DoNotOptimize(junk.data());
         benchmark::ClobberMemory();
         state.ResumeTiming();
      }
   }
   state.counters["allocs_per_msg"] = count ? static_cast<double>(_numAllocations) / static_cast<double>(count) : 0.0;
   state.counters["ns_per_msg"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
   state.SetLabel(nested ? "setdata" : "reflect");
}

void BM_GatewayInputBurst(benchmark::State & state) {GatewayInputBurstAux(state, false);}
void BM_GatewayInputBurstCold(benchmark::State & state) {GatewayInputBurstAux(state, true);}

}  // namespace

// FLATTEN_BENCH_ITERATIONS=n runs the burst cases exactly n times (see BenchMain.h).
int main(int argc, char ** argv)
{
   // Registered here instead of by macro, so that the burst cases' handles can be passed to
   // UseFixedIterations before the run.
   benchmark::RegisterBenchmark("BM_Memcpy", BM_Memcpy)->DenseRange(0, 3);
   benchmark::RegisterBenchmark("BM_Flatten", BM_Flatten)->DenseRange(0, 3);
   benchmark::RegisterBenchmark("BM_Unflatten", BM_Unflatten)->DenseRange(0, 3);
   benchmark::RegisterBenchmark("BM_RoundTripAllocations", BM_RoundTripAllocations)->DenseRange(0, 3);
   auto * burst = benchmark::RegisterBenchmark("BM_UnflattenBurst", BM_UnflattenBurst);
   auto * input = benchmark::RegisterBenchmark("BM_GatewayInputBurst", BM_GatewayInputBurst);
   // Both frame kinds with each burst size, six cases per benchmark; 300 lies above the pools'
   // idle limit, 1 and 256 show a lone message and a mid-sized burst.
   for (auto * b : {burst, input}) b->ArgsProduct({{0, 1}, {1, 256, 300}});
   auto * cold = benchmark::RegisterBenchmark("BM_GatewayInputBurstCold", BM_GatewayInputBurstCold);
   cold->ArgsProduct({{0, 1}, {100, 300}});
   UseFixedIterations("FLATTEN_BENCH_ITERATIONS", {burst, input, cold});
   return RunRegisteredBenchmarks(argc, argv);
}
