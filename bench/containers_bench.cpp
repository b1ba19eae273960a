// Queue against std::deque, Hashtable against std::unordered_map, on the same
// work: integer and String keys, 1K and 1M entries.
#include <benchmark/benchmark.h>

#include <deque>
#include <unordered_map>
#include <vector>

#include "util/Hashtable.h"
#include "util/Queue.h"
#include "util/String.h"

using namespace norvex;

namespace {

// ---------------- Queue vs std::deque ----------------

// The two lists behind one small interface, so that both run the same loops.
struct OurQueue
{
   Queue<uint32> q;
   void PushTail(uint32 x) {q.AddTail(x);}
   void PushHead(uint32 x) {q.AddHead(x);}
   // The library's status codes become a plain bool here, false meaning the list was empty, which
   // is what ends the drain loop in BM_PushPop.
   bool PopHead(uint32 & x) {return q.RemoveHead(x) == STATUS_OK;}
   bool PopTail(uint32 & x) {return q.RemoveTail(x) == STATUS_OK;}
};

struct StdQueue
{
   std::deque<uint32> q;
   void PushTail(uint32 x) {q.push_back(x);}
   void PushHead(uint32 x) {q.push_front(x);}
   // front() and pop_front() are undefined on an empty deque, so the emptiness test has to come
   // first; on false, x is left as it was.
   bool PopHead(uint32 & x) {if (q.empty()) return false; x = q.front(); q.pop_front(); return true;}
   bool PopTail(uint32 & x) {if (q.empty()) return false; x = q.back(); q.pop_back(); return true;}
};

// From empty: n adds at one end, then removals at the other until empty.
template <class List, bool AtHead> void BM_PushPop(benchmark::State & state)
{
   const uint32 n = static_cast<uint32>(state.range(0));
   for (auto _ : state)
   {
      // Built and destroyed inside the timed loop, so each iteration also pays for growing from
      // empty and for the destructor.
      List l;
      for (uint32 i = 0; i < n; i++) {if (AtHead) l.PushHead(i); else l.PushTail(i);}
      // x is read only after a pop has returned true and so set it. The sum may wrap around (it
      // does for a million items), which is harmless: it only gives the popped values a use.
      uint32 sum = 0, x;
      while (AtHead ? l.PopTail(x) : l.PopHead(x)) sum += x;
      benchmark::DoNotOptimize(sum);
   }
   // One item is an add together with its removal.
   state.SetItemsProcessed(state.iterations() * n);
}
template <class List> void BM_PushTailPopHead(benchmark::State & state) {BM_PushPop<List, false>(state);}
template <class List> void BM_PushHeadPopTail(benchmark::State & state) {BM_PushPop<List, true>(state);}

// A list of n items kept in use, items cycling from head to tail: the steady state of message queues.
template <class List> void BM_Cycle(benchmark::State & state)
{
   const uint32 n = static_cast<uint32>(state.range(0));
   List l;
   for (uint32 i = 0; i < n; i++) l.PushTail(i);
   uint32 x = 0;
   for (auto _ : state)
   {
      // Popping before pushing keeps the length between n - 1 and n, so the list never grows past
      // its initial fill. The pop's result can be ignored because n is at least 1, and storing x +
      // 1 makes every push depend on the value just popped.
      for (uint32 i = 0; i < n; i++) {l.PopHead(x); l.PushTail(x + 1);}
      benchmark::DoNotOptimize(x);
   }
   state.SetItemsProcessed(state.iterations() * n);
}

// ---------------- Hashtable vs std::unordered_map ----------------

struct StringHasher
{
   // Hashes the characters up to the terminating NUL, not the String object's own bytes, so equal
   // strings hash alike wherever their text is stored.
   size_t operator()(const String & s) const {return CStringHashFunc(s.Cstr());}
};

// Distinct, scattered keys: an odd multiplier is a bijection modulo 2^32.
uint32 IntKey(uint32 i) {return i * 2654435761u;}

// Left undefined on purpose of the two specializations below: a benchmark with another key type
// needs its own.
template <class K> K MakeKey(uint32 i);
template <> uint32 MakeKey<uint32>(uint32 i) {return IntKey(i);}
template <> String MakeKey<String>(uint32 i)
{
   char buf[32];
   // At most 5 + 10 characters and the NUL, so 16 of the 32 bytes; i = 1 gives "node_2654435761".
   snprintf(buf, sizeof(buf), "node_%u", IntKey(i));
   return String(buf);
}

// KeySet() packs these into the low two bits of its cache key, so the values must stay within 0 to
// 3.
enum {KEYS_INSERTED = 0, KEYS_SHUFFLED, KEYS_ABSENT};

// The keys in insertion order; the same keys in a fixed shuffled order (for
// look-ups and removals, so that neither container profits from meeting its
// entries in the order it allocated them); or as many keys that are not present.
template <class K> const std::vector<K> & KeySet(uint32 n, uint32 which)
{
   // One cache per key type, kept for the whole run. Callers hold references to two sets at once;
   // that works because an unordered_map's elements stay in place when later insertions rehash it.
   static std::unordered_map<uint64, std::vector<K> > sets;
   // For n = 1000 and KEYS_SHUFFLED the cache key is 4000 | 1 = 4001. Widening first keeps the
   // shift from losing high bits of n.
   std::vector<K> & v = sets[(static_cast<uint64>(n) << 2) | which];
   if (v.empty())
   {
      // Absent keys come from the indices n to 2n - 1, the present ones from 0 to n - 1. As
      // IntKey() maps distinct indices to distinct keys, the two sets can't overlap.
      for (uint32 i = 0; i < n; i++) v.push_back(MakeKey<K>((which == KEYS_ABSENT) ? (i + n) : i));
      if (which == KEYS_SHUFFLED)
      {
         // A constant seed gives both containers, and every run, the same order.
         uint64 seed = 12345;
         // A Fisher-Yates shuffle from the back: position i swaps with one in 0 to i. It needs n
         // of at least 1, since n - 1 is unsigned.
         for (uint32 i = n - 1; i > 0; i--)
         {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            // The generator works modulo 2^64, where the low bits repeat with short periods, so
            // the index is taken from the top 31 bits.
            std::swap(v[i], v[static_cast<uint32>((seed >> 33) % (i + 1))]);
         }
      }
   }
   return v;
}

// std::hash covers the integer keys; String needs the hasher above.
template <class K> struct StdMapOf {typedef std::unordered_map<K, uint32> Type;};
template <> struct StdMapOf<String> {typedef std::unordered_map<String, uint32, StringHasher> Type;};

// The two containers behind one small interface, so that both run the same loops.
template <class K> struct OurTable
{
   Hashtable<K, uint32> t;
   void Put(const K & k, uint32 v) {t.Put(k, v);}
   bool Get(const K & k, uint32 & v) const {return t.GetValue(k, v) == STATUS_OK;}
   void Remove(const K & k) {t.Remove(k);}
   uint32 Sum(bool tracked) const
   {
      uint32 sum = 0;
      HashtableIterator<K, uint32> it(t, tracked ? 0 : ITER_FLAG_UNTRACKED);
      const K * k;
      uint32 * v;
      while (it.GetNextKeyAndValue(k, v) == STATUS_OK) sum += *v;
      return sum;
   }
};

template <class K> struct StdTable
{
   typename StdMapOf<K>::Type t;
   // Inserts a zero value first when the key is new, then assigns; an existing key's value is
   // overwritten.
   void Put(const K & k, uint32 v) {t[k] = v;}
   bool Get(const K & k, uint32 & v) const
   {
      auto it = t.find(k);
      if (it == t.end()) return false;
      v = it->second;
      return true;
   }
   void Remove(const K & k) {t.erase(k);}
   // The flag has no meaning for a standard map, which is why only BM_Iterate is registered for
   // this table.
   uint32 Sum(bool /*tracked*/) const
   {
      uint32 sum = 0;
      for (const auto & kv : t) sum += kv.second;
      return sum;
   }
};

template <class Table, class K> void BM_Put(benchmark::State & state)
{
   const uint32 n = static_cast<uint32>(state.range(0));
   const std::vector<K> & keys = KeySet<K>(n, KEYS_INSERTED);
   for (auto _ : state)
   {
      // Starts empty with no space reserved, so growth and the table's destruction count in the
      // time per insertion.
      Table t;
      for (uint32 i = 0; i < n; i++) t.Put(keys[i], i);
      benchmark::DoNotOptimize(&t);
   }
   state.SetItemsProcessed(state.iterations() * n);
}

template <class Table, class K> void BM_Get(benchmark::State & state, bool misses)
{
   const uint32 n = static_cast<uint32>(state.range(0));
   const std::vector<K> & keys  = KeySet<K>(n, KEYS_INSERTED);
   // Both key sets are made before the timed loop. With misses, no look-up succeeds and sum stays
   // 0.
   const std::vector<K> & probe = KeySet<K>(n, misses ? KEYS_ABSENT : KEYS_SHUFFLED);
   Table t;
   for (uint32 i = 0; i < n; i++) t.Put(keys[i], i);
   for (auto _ : state)
   {
      uint32 sum = 0, v = 0;
      for (uint32 i = 0; i < n; i++) if (t.Get(probe[i], v)) sum += v;
      benchmark::DoNotOptimize(sum);
   }
   state.SetItemsProcessed(state.iterations() * n);
}
template <class Table, class K> void BM_GetHit(benchmark::State & state) {BM_Get<Table, K>(state, false);}
template <class Table, class K> void BM_GetMiss(benchmark::State & state) {BM_Get<Table, K>(state, true);}

template <class Table, class K> void BM_Remove(benchmark::State & state)
{
   const uint32 n = static_cast<uint32>(state.range(0));
   const std::vector<K> & keys  = KeySet<K>(n, KEYS_INSERTED);
   const std::vector<K> & order = KeySet<K>(n, KEYS_SHUFFLED);
   for (auto _ : state)
   {
      state.PauseTiming();
      // On the heap so that the delete can fall inside the paused part; a local table would be
      // destroyed at the end of its scope, after timing had resumed.
      Table * t = new Table;
      for (uint32 i = 0; i < n; i++) t->Put(keys[i], i);
      state.ResumeTiming();
      for (uint32 i = 0; i < n; i++) t->Remove(order[i]);
      state.PauseTiming();
      delete t;
      state.ResumeTiming();
   }
   state.SetItemsProcessed(state.iterations() * n);
}

// Tracked: a registered iterator, as the library's own walks use; otherwise untracked.
template <class Table, class K, bool Tracked> void BM_Walk(benchmark::State & state)
{
   const uint32 n = static_cast<uint32>(state.range(0));
   const std::vector<K> & keys = KeySet<K>(n, KEYS_INSERTED);
   Table t;
   for (uint32 i = 0; i < n; i++) t.Put(keys[i], i);
   // The table is filled once and only read here, so the time is the walk alone.
   for (auto _ : state) benchmark::DoNotOptimize(t.Sum(Tracked));
   state.SetItemsProcessed(state.iterations() * n);
}
template <class Table, class K> void BM_Iterate(benchmark::State & state) {BM_Walk<Table, K, false>(state);}
template <class Table, class K> void BM_IterateTracked(benchmark::State & state) {BM_Walk<Table, K, true>(state);}

}  // namespace

BENCHMARK_TEMPLATE(BM_PushTailPopHead, OurQueue)->Arg(1000)->Arg(1000000);
BENCHMARK_TEMPLATE(BM_PushTailPopHead, StdQueue)->Arg(1000)->Arg(1000000);
BENCHMARK_TEMPLATE(BM_PushHeadPopTail, OurQueue)->Arg(1000)->Arg(1000000);
BENCHMARK_TEMPLATE(BM_PushHeadPopTail, StdQueue)->Arg(1000)->Arg(1000000);
BENCHMARK_TEMPLATE(BM_Cycle, OurQueue)->Arg(1000)->Arg(1000000);
BENCHMARK_TEMPLATE(BM_Cycle, StdQueue)->Arg(1000)->Arg(1000000);

// K must be a type that MakeKey() is specialized for. It is passed twice, inside the table type
// and as the key type, and the two have to agree.
#define NORVEX_TABLE_BENCHMARKS(K) \
   BENCHMARK_TEMPLATE(BM_Put, OurTable<K>, K)->Arg(1000)->Arg(1000000); \
   BENCHMARK_TEMPLATE(BM_Put, StdTable<K>, K)->Arg(1000)->Arg(1000000); \
   BENCHMARK_TEMPLATE(BM_GetHit, OurTable<K>, K)->Arg(1000)->Arg(1000000); \
   BENCHMARK_TEMPLATE(BM_GetHit, StdTable<K>, K)->Arg(1000)->Arg(1000000); \
   BENCHMARK_TEMPLATE(BM_GetMiss, OurTable<K>, K)->Arg(1000)->Arg(1000000); \
   BENCHMARK_TEMPLATE(BM_GetMiss, StdTable<K>, K)->Arg(1000)->Arg(1000000); \
   BENCHMARK_TEMPLATE(BM_Remove, OurTable<K>, K)->Arg(1000)->Arg(1000000); \
   BENCHMARK_TEMPLATE(BM_Remove, StdTable<K>, K)->Arg(1000)->Arg(1000000); \
   BENCHMARK_TEMPLATE(BM_Iterate, OurTable<K>, K)->Arg(1000)->Arg(1000000); \
   BENCHMARK_TEMPLATE(BM_IterateTracked, OurTable<K>, K)->Arg(1000)->Arg(1000000); \
   BENCHMARK_TEMPLATE(BM_Iterate, StdTable<K>, K)->Arg(1000)->Arg(1000000);
NORVEX_TABLE_BENCHMARKS(uint32)
NORVEX_TABLE_BENCHMARKS(String)

BENCHMARK_MAIN();
