// What a hostile peer can make the library spend, with the bounded figures:
//  - unflattening a block whose 50,000 field names share one ELF hash, against
//    distinct names, and the same names in a table keyed by the ELF hash (the
//    old table hash) for comparison;
//  - heap bytes left held by the pools after a burst of huge messages and after
//    big byte buffers were recycled for small stored messages (mallinfo2);
//  - the cost of the seeded hash on ordinary field names, and of the nesting
//    depth check a server makes on every client message.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>
#include <vector>

#include "message/Message.h"
#include "message/MessageLimits.h"
#include "util/Hashtable.h"
#include "tests/util/heap_bytes_support.h"

using namespace norvex;
using norvex_test::HeldHeapBytes;

namespace {

// Two-character blocks that leave the ELF hash state the same from any state.
const char * const kBlocks[] = {"Aq", "Ba", "CQ", "DA", "E1"};

std::string CollidingName(uint32 index)
{
   std::string s;
   for (int i = 0; i < 7; i++) {s += kBlocks[index % 5]; index /= 5;}   // 5^7 = 78125 names of 14 characters
   return s;
}

std::string DistinctName(uint32 index)
{
   std::string s = std::to_string(index);
   while (s.size() < 14) s += 'x';
   return s;
}

std::vector<uint8> BlockOfNames(uint32 count, bool colliding)
{
   Message m(1);
   for (uint32 i = 0; i < count; i++) (void) m.AddInt8((colliding ? CollidingName(i) : DistinctName(i)).c_str(), 1);
   std::vector<uint8> b(m.FlattenedSize());
   m.Flatten(b.data());
   return b;
}

void BM_UnflattenFieldNames(benchmark::State & state)
{
   const bool colliding = (state.range(0) != 0);
   const uint32 count = static_cast<uint32>(state.range(1));
   const std::vector<uint8> block = BlockOfNames(count, colliding);
   Message target;
   for (auto _ : state)
   {
      if (target.Unflatten(block.data(), static_cast<uint32>(block.size())) != STATUS_OK) state.SkipWithError("unflatten failed");
      benchmark::ClobberMemory();
   }
   state.SetLabel(std::string(colliding ? "one ELF hash" : "distinct") + ", " + std::to_string(block.size()) + " byte block");
}

// The old table hash, for comparison: a String table keyed by the ELF hash.
struct ElfStringHash {uint32 operator()(const String & s) const {return CStringHashFunc(s.Cstr());}};

template <class Functor> void PutNames(benchmark::State & state)
{
   const bool colliding = (state.range(0) != 0);
   const uint32 count = static_cast<uint32>(state.range(1));
   std::vector<String> names;
   for (uint32 i = 0; i < count; i++) names.push_back(String((colliding ? CollidingName(i) : DistinctName(i)).c_str()));
   uint32 longest = 0;
   for (auto _ : state)
   {
      Hashtable<String, Ref<RefCountable>, Functor> t;
      for (const String & n : names) (void) t.Put(n, Ref<RefCountable>());
      longest = t.GetLongestBucketLength();
      benchmark::ClobberMemory();
   }
   state.counters["longest_chain"] = longest;
   state.SetLabel(colliding ? "one ELF hash" : "distinct");
}
void BM_PutNamesSeededHash(benchmark::State & state) {PutNames<HashFunctor<String> >(state);}
void BM_PutNamesElfHash(benchmark::State & state) {PutNames<ElfStringHash>(state);}

// Look-ups of short, ordinary field names: the price of the seeded hash.
template <class Functor> void LookUpOrdinaryNames(benchmark::State & state)
{
   const char * const names[] = {"session", "text", "!SnKy", "name", "port", "installid", "version", "userstatus"};
   Hashtable<String, Ref<RefCountable>, Functor> t;
   std::vector<String> probes;
   for (const char * n : names) {(void) t.Put(String(n), Ref<RefCountable>()); probes.push_back(String(n));}
   for (auto _ : state)
   {
      for (const String & p : probes) benchmark::DoNotOptimize(t.GetValue(p));
   }
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(probes.size()));
}
void BM_LookUpSeededHash(benchmark::State & state) {LookUpOrdinaryNames<HashFunctor<String> >(state);}
void BM_LookUpElfHash(benchmark::State & state) {LookUpOrdinaryNames<ElfStringHash>(state);}

// Heap bytes the message pool keeps after a burst of huge messages returns to it.
void BM_MessagePoolAfterBurst(benchmark::State & state)
{
   const uint32 numMessages = static_cast<uint32>(state.range(0));
   const uint32 numFields = 65000;
   std::vector<std::string> names;
   for (uint32 i = 0; i < numFields; i++) names.push_back("field_name_" + std::to_string(i));
   int64_t held = 0, peak = 0;
   for (auto _ : state)
   {
      const int64_t before = HeldHeapBytes();
      {
         std::vector<Ref<Message> > burst;
         for (uint32 m = 0; m < numMessages; m++)
         {
            burst.push_back(GetMessageFromPool(m));
            for (uint32 i = 0; i < numFields; i++) (void) burst.back()()->AddInt8(names[i].c_str(), 1);
         }
         peak = HeldHeapBytes() - before;
      }
      held = HeldHeapBytes() - before;
      (void) malloc_trim(0);
   }
   state.counters["burst_bytes"] = static_cast<double>(peak);
   state.counters["held_after_bytes"] = static_cast<double>(held);
   state.counters["held_per_message"] = static_cast<double>(held) / numMessages;
}

// Heap bytes held by 100 stored 35-byte messages whose pooled buffers once held 66 KB.
void BM_ByteBufferPoolRecycledForSmallMessages(benchmark::State & state)
{
   const uint32 count = 100;
   int64_t held = 0;
   for (auto _ : state)
   {
      const int64_t before = HeldHeapBytes();
      {
         std::vector<Ref<ByteBuffer> > output;
         for (uint32 i = 0; i < count; i++)
         {
            output.push_back(GetByteBufferFromPool(66000));
            (void) output.back()()->SetNumBytes(35, false);
         }
      }
      std::vector<Ref<ByteBuffer> > stored;
      for (uint32 i = 0; i < count; i++) stored.push_back(GetByteBufferFromPool(35));
      held = HeldHeapBytes() - before;
   }
   state.counters["held_bytes_per_stored_message"] = static_cast<double>(held) / count;
}

// The server's check on each client message: a typical flat message, and a 248-level chain.
void BM_NestingDepthCheck(benchmark::State & state)
{
   const uint32 depth = static_cast<uint32>(state.range(0));
   Ref<Message> top = GetMessageFromPool(0x21506331);
   (void) top()->AddString("!SnKy", "*/*/chat");
   (void) top()->AddString("text", "hello");
   Message * cur = top();
   for (uint32 i = 0; i < depth; i++)
   {
      Ref<Message> child = GetMessageFromPool(i);
      (void) cur->AddMessage("c", child);
      cur = child();
   }
   bool ok = false;
   for (auto _ : state)
   {
      ok = IsClientMessageNestingAcceptable(*top());
      benchmark::DoNotOptimize(ok);
   }
   if (ok == false) state.SkipWithError("refused");
   state.SetLabel(std::to_string(depth) + " levels");
}

}  // namespace

BENCHMARK(BM_UnflattenFieldNames)->Args({0, 50000})->Args({1, 50000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutNamesSeededHash)->Args({0, 50000})->Args({1, 50000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutNamesElfHash)->Args({0, 50000})->Args({1, 5000})->Args({1, 20000})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LookUpSeededHash);
BENCHMARK(BM_LookUpElfHash);
BENCHMARK(BM_MessagePoolAfterBurst)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ByteBufferPoolRecycledForSmallMessages)->Iterations(1);
BENCHMARK(BM_NestingDepthCheck)->Arg(0)->Arg(248);

BENCHMARK_MAIN();
