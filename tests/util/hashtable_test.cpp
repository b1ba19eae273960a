// Hashtable and HashtableIterator: insertion order, bucket layout, growth,
// iterators that survive removals, growth, clearing and swaps, sorting, copies,
// aliasing puts, key replacement, hash functions and out of memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alloc_hook_support.h"
#include "util/Hashtable.h"
#include "util/RefCount.h"

using namespace norvex;
using norvex_test::AllocHookTest;

namespace {

typedef Hashtable<uint32, int> IntTable;
typedef HashtableIterator<uint32, int> IntIter;
// The element type of an IntTable's array; its size turns allocated bytes into slot counts.
typedef IntTable::HashtableEntry IntEntry;

// Copies the keys in iteration order. Passing ITER_FLAG_REVERSE in flags walks from the last entry
// to the first.
template <class K, class V> std::vector<K> Keys(const Hashtable<K, V> & t, uint32 flags = 0)
{
   std::vector<K> v;
   HashtableIterator<K, V> it(t, flags);
   K k;
   while (it.GetNextKey(k) == STATUS_OK) v.push_back(k);
   return v;
}

template <class K, class V> std::vector<V> Values(const Hashtable<K, V> & t)
{
   std::vector<V> v;
   HashtableIterator<K, V> it(t);
   V x;
   while (it.GetNextValue(x) == STATUS_OK) v.push_back(x);
   return v;
}

// Takes the iterator by reference and runs it to its end, so the result is just what it still had
// ahead. Only the key cursor moves.
std::vector<uint32> Drain(IntIter & it)
{
   std::vector<uint32> v;
   uint32 k;
   while (it.GetNextKey(k) == STATUS_OK) v.push_back(k);
   return v;
}

class HashtableTest : public AllocHookTest
{
protected:
   // Element counts of the int-table arrays allocated since the hook was installed.
   std::vector<size_t> TableSizes()
   {
      // Meaningful only if the recorded allocations are IntEntry arrays, so a test using other
      // table types has to clear AllocSizes() first or not call this.
      std::vector<size_t> v;
      for (size_t n : AllocSizes()) v.push_back(n / sizeof(IntEntry));
      return v;
   }
};

// Compares instead of subtracting, since a difference can overflow for ints and wraps for unsigned
// keys.
int32 CompareInts(const int & a, const int & b, void *) {return (a < b) ? -1 : ((a > b) ? 1 : 0);}
int32 CompareKeys(const uint32 & a, const uint32 & b, void *) {return (a < b) ? -1 : ((a > b) ? 1 : 0);}

TEST(HashFunctionsTest, ElfHashOfFixedTexts)
{
   // Expected values worked out by hand from the ELF hash steps.
   struct Case {const char * text; uint32 hash;};
   // Each step shifts the hash left by 4 and adds the byte: "a" is 0x61, "ab" is 0x610 + 0x62 =
   // 0x672, and "abc" is 0x6720 + 0x63 = 0x6783.
   const Case cases[] = {
      {"",                     0x0u},
      {"a",                    0x61u},
      {"ab",                   0x672u},
      {"abc",                  0x6783u},
      {"\xff",                 0xFFu},       // bytes are unsigned
      {"abcdefgh",             0x89ABAA8u},  // the high nibble folds back from the 7th byte on
      {"hello world",          0x114AC14u},
      {"norvex/session/12345", 0x7204F5u},
      {"\x80\x81\xfe\xff\x7f", 0x891E6Fu},
   };
   for (const Case & c : cases) EXPECT_EQ(CStringHashFunc(c.text), c.hash) << c.text;
   // A null pointer hashes like the empty text.
   EXPECT_EQ(CStringHashFunc(nullptr), 0u);
   // Tables hash texts with the process's seeded hash, not with the ELF hash.
   EXPECT_EQ(HashFunctor<const char *>()("abc"), SeededTextHash("abc", 3));
}

TEST(HashFunctionsTest, CompareAndIntegerHashes)
{
   EXPECT_EQ(CStringCompareFunc("abc", "abc", nullptr), 0);
   EXPECT_LT(CStringCompareFunc("abc", "abd", nullptr), 0);
   EXPECT_GT(CStringCompareFunc("b", "abc", nullptr), 0);
   // Null and "" compare equal, which fits CStringHashFunc giving 0 for both: keys that compare
   // equal must also hash equal.
   EXPECT_EQ(CStringCompareFunc(nullptr, "", nullptr), 0);

   EXPECT_EQ(HashFunctor<uint32>()(12345u), 12345u);
   EXPECT_EQ(HashFunctor<uint32>()(0xFFFFFFFFu), 0xFFFFFFFFu);  // the table replaces it
   EXPECT_EQ(HashFunctor<uint16>()(0xFFFFu), 0xFFFFu);
   EXPECT_EQ(HashFunctor<int16>()(-1), 0xFFFFu);  // zero-extended
   EXPECT_EQ(HashFunctor<int32>()(-1), 0xFFFFFFFFu);
   EXPECT_EQ(HashFunctor<uint64>()(7u), 7u);

   IntTable t;
   // The functor returns all ones unchanged and ComputeHash() turns it into 0, so calls that take
   // a ready hash, such as GetEntry(), need 0 for this key.
   EXPECT_EQ(t.ComputeHash(0xFFFFFFFFu), 0u);
   EXPECT_EQ(t.ComputeHash(5u), 5u);
}

TEST(NextPrimeTest, GrowthSizes)
{
   struct Case {uint64 n, prime;};
   // The array grows to the prime above twice its size: 7 gives 14 and so 17, 17 gives 34 and so
   // 37, 37 gives 74 and so 79. The smallest inputs are special: 0 and 1 give 1, and 2 gives 3.
   // The last result doesn't fit in 32 bits, so the function has to work in 64.
   const Case cases[] = {{0, 1}, {1, 1}, {2, 3}, {9, 11}, {14, 17}, {20, 23}, {34, 37}, {74, 79}, {158, 163}, {0xFFFFFFFFull, 0x10000000Full}};
   for (const Case & c : cases) EXPECT_EQ(IntTable::NextPrime(c.n), c.prime) << c.n;
}

TEST_F(HashtableTest, NewTableAllocatesNothing)
{
   IntTable t;
   int v = 5;
   // Lookups, removal and iteration all have to cope with a table that has no array yet. The
   // failed GetValue() must leave v at 5.
   EXPECT_EQ(t.GetValue(1u), nullptr);
   EXPECT_EQ(t.GetValue(1u, v), STATUS_ERROR);
   EXPECT_EQ(v, 5);
   EXPECT_FALSE(t.ContainsKey(1u));
   EXPECT_EQ(t.Remove(1u), STATUS_ERROR);
   EXPECT_FALSE(t.HasItems());
   IntIter it(t);
   EXPECT_EQ(it.GetNextKey(), nullptr);
   EXPECT_TRUE(AllocSizes().empty());
}

TEST_F(HashtableTest, GrowsWhenFullAndKeepsOrderAndIterators)
{
   IntTable t;
   // Keys go in from 100 down to 94, so insertion order can't be mistaken for key order.
   for (uint32 i = 0; i < 7; i++) ASSERT_EQ(t.Put(100 - i, i), STATUS_OK);
   EXPECT_EQ(TableSizes(), (std::vector<size_t>{7}));

   // After these steps the forward iterator stands on 98 and the reverse one on 95. Growth moves
   // the entries to a new array, so both have to be carried over to the same keys there.
   IntIter it(t);
   IntIter rev(t, ITER_FLAG_REVERSE);
   EXPECT_EQ(*it.GetNextKey(), 100u);
   EXPECT_EQ(*it.GetNextKey(), 99u);
   EXPECT_EQ(*rev.GetNextKey(), 94u);

   ASSERT_EQ(t.Put(1000, 7), STATUS_OK);  // the 8th key grows it to 17
   for (uint32 i = 8; i < 18; i++) ASSERT_EQ(t.Put(1000 + i, i), STATUS_OK);  // the 18th to 37
   EXPECT_EQ(TableSizes(), (std::vector<size_t>{7, 17, 37}));
   EXPECT_EQ(t.GetNumItems(), 18u);

   std::vector<uint32> expected = {100, 99, 98, 97, 96, 95, 94, 1000};
   for (uint32 i = 8; i < 18; i++) expected.push_back(1000 + i);
   EXPECT_EQ(Keys(t), expected);
   // The iterators resume where they stood; new keys are ahead of the forward one only.
   EXPECT_EQ(Drain(it), std::vector<uint32>(expected.begin() + 2, expected.end()));
   // The reverse iterator has already left 94, the last key at that time, so the keys appended
   // later lie behind it.
   EXPECT_EQ(Drain(rev), (std::vector<uint32>{95, 96, 97, 98, 99, 100}));
   for (uint32 i = 0; i < 7; i++) EXPECT_EQ(*t.GetValue(100 - i), static_cast<int>(i));
}

TEST_F(HashtableTest, MatchesAModelThroughPutsRemovalsAndGrowth)
{
   // A fixed pseudo-random mix of new keys, replacements and removals, checked
   // against a plain list of (key, value) in insertion order after every step.
   IntTable t;
   std::vector<std::pair<uint32, int> > model;
   uint64 seed = 99;
   // The seed is fixed, so each run takes the same steps. Unsigned overflow is part of the
   // generator, and the result comes from the upper bits because the low bits of such a generator
   // repeat after short periods.
   auto next = [&seed]() {seed = seed * 6364136223846793005ull + 1442695040888963407ull; return static_cast<uint32>(seed >> 33);};
   for (int step = 0; step < 3000; step++)
   {
      const uint32 op  = next() % 10;
      const uint32 key = next() % 700;  // collisions and reuse of freed elements
      // Looked up before the table changes, because the expected status of Remove() depends on
      // whether the key was there.
      auto found = std::find_if(model.begin(), model.end(), [key](const std::pair<uint32, int> & p) {return p.first == key;});
      if (op < 6)
      {
         ASSERT_EQ(t.Put(key, step), STATUS_OK);
         // A replaced value keeps its place in the model, just as the table must keep the entry's
         // place in its order.
         if (found == model.end()) model.push_back(std::make_pair(key, step));
                              else found->second = step;
      }
      else
      {
         EXPECT_EQ(t.Remove(key), (found == model.end()) ? STATUS_ERROR : STATUS_OK);
         if (found != model.end()) model.erase(found);
      }
      // The full comparison runs at steps 0, 50, 100 and so on; the returned statuses are checked
      // at each step.
      if ((step % 50) == 0)
      {
         ASSERT_EQ(t.GetNumItems(), model.size());
         IntIter it(t);
         uint32 k;
         int v;
         for (const auto & p : model)
         {
            ASSERT_EQ(it.GetNextKeyAndValue(k, v), STATUS_OK);
            ASSERT_EQ(k, p.first);
            ASSERT_EQ(v, p.second);
            ASSERT_NE(t.GetValue(p.first), nullptr);
            ASSERT_EQ(*t.GetValue(p.first), p.second);
         }
         // After the whole model has been matched, the table must not have an entry left over.
         EXPECT_EQ(it.GetNextKey(), nullptr);
      }
   }
}

TEST_F(HashtableTest, PutReplacesInPlace)
{
   IntTable t;
   t.Put(1, 10);
   t.Put(2, 20);
   t.Put(3, 30);
   int prev = 0;
   EXPECT_EQ(t.Put(2, 21, prev), STATUS_OK);
   EXPECT_EQ(prev, 20);
   EXPECT_EQ(t.GetNumItems(), 3u);
   EXPECT_EQ(Keys(t), (std::vector<uint32>{1, 2, 3}));
   EXPECT_EQ(Values(t), (std::vector<int>{10, 21, 30}));
   prev = 0;
   EXPECT_EQ(t.Put(4, 40, prev), STATUS_OK);
   EXPECT_EQ(prev, 0);  // untouched for a new key

   // Starts as true so that PutAux() has to write false itself for a new key.
   bool replaced = true;
   EXPECT_NE(t.PutAux(t.ComputeHash(5), 5, 50, nullptr, &replaced), nullptr);
   EXPECT_FALSE(replaced);
   EXPECT_NE(t.PutAux(t.ComputeHash(5), 5, 51, nullptr, &replaced), nullptr);
   EXPECT_TRUE(replaced);
}

TEST_F(HashtableTest, CStringKeysMatchByContentOnlyWithTheCompareFunction)
{
   // Two arrays give two different addresses for the same text; equal string literals might share
   // one.
   char stored[] = "alpha";
   char probe[]  = "alpha";

   Hashtable<const char *, int> byPointer;
   byPointer.Put(stored, 1);
   EXPECT_TRUE(byPointer.ContainsKey(stored));
   // Both pointers hash alike because the hash is taken from the text, but without a compare
   // function the keys are matched by address.
   EXPECT_FALSE(byPointer.ContainsKey(probe));

   Hashtable<const char *, int> byText;
   byText.SetKeyCompareFunction(CStringCompareFunc);
   byText.Put(stored, 1);
   EXPECT_TRUE(byText.ContainsKey(probe));
   const char * k = nullptr;
   EXPECT_EQ(byText.GetKey(probe, k), STATUS_OK);
   EXPECT_EQ(k, stored);  // the stored pointer, not the probe's
   // The table stores the pointer and not the text, so stored is the array that has to stay alive,
   // even after a put through probe.
   byText.Put(probe, 2);  // replaces the value, keeps the stored key
   EXPECT_EQ(*byText.GetKey(probe), stored);
   EXPECT_EQ(*byText.GetValue(stored), 2);
}

// A shared object whose own text is its key in the table, as named nodes are.
class Named : public RefCountable
{
public:
   explicit Named(const char * n) : name(n) {}
   std::string name;
};

TEST_F(HashtableTest, ReplacingAValueCanStoreItsKeyToo)
{
   Hashtable<const char *, Ref<Named> > t;
   t.SetKeyCompareFunction(CStringCompareFunc);
   Ref<Named> oldNode(new Named("child"));
   // The key points into the node that the value keeps alive, so key and value have to be replaced
   // together.
   t.Put(oldNode()->name.c_str(), oldNode);

   Ref<Named> newNode(new Named("child"));
   Ref<Named> prev;
   // A plain Put() would keep the old key pointer, which dangles once the old node is freed below.
   ASSERT_EQ(t.PutAndReplaceKey(newNode()->name.c_str(), newNode, &prev), STATUS_OK);
   EXPECT_EQ(prev, oldNode);
   // The table gave up its reference at the replacement, so prev and oldNode hold the last two.
   prev.Reset();
   oldNode.Reset();  // frees the old node and its text
   EXPECT_EQ(*t.GetKey("child"), newNode()->name.c_str());
   EXPECT_EQ(*t.GetValue("child"), newNode);
   EXPECT_EQ(t.GetNumItems(), 1u);

   HashtableIterator<const char *, Ref<Named> > it(t);
   const char * key;
   Ref<Named> value;
   ASSERT_EQ(it.GetNextKeyAndValue(key, value), STATUS_OK);
   EXPECT_STREQ(key, "child");
}

TEST_F(HashtableTest, PuttingAValueOfTheSameTableWhileItGrows)
{
   Hashtable<uint32, std::string> t;
   // Text on the heap makes a use of a moved or freed string show up; a short one might sit inside
   // the string object.
   for (uint32 i = 0; i < 7; i++) t.Put(i, "value " + std::to_string(i) + " long enough to be on the heap");
   // The argument refers into the array that growth replaces, so its value has to be secured
   // before the old array goes. Key 3 must keep its text, so it can't simply be moved out.
   ASSERT_EQ(t.Put(7, *t.GetValue(3)), STATUS_OK);  // the table is full: this put grows it
   EXPECT_EQ(*t.GetValue(7), "value 3 long enough to be on the heap");
   EXPECT_EQ(*t.GetValue(3), "value 3 long enough to be on the heap");
}

// std::string keys, for the key-aliasing case.
struct StdStringHash
{
   // Stops at the first zero byte; equal strings still get equal hashes, which is what the table
   // needs.
   uint32 operator()(const std::string & s) const {return CStringHashFunc(s.c_str());}
};

TEST_F(HashtableTest, PuttingAKeyOfTheSameTableWhileItGrows)
{
   Hashtable<std::string, int, StdStringHash> t;
   for (int i = 0; i < 7; i++) t.Put("key number " + std::to_string(i) + " long enough for the heap", i);
   HashtableIterator<std::string, int, StdStringHash> it(t);
   const std::string * k = it.GetNextKey();
   ASSERT_NE(k, nullptr);
   // The + "" makes a temporary equal to the stored key. The table is full with 7 entries, but a
   // key already present needs no new slot.
   ASSERT_EQ(t.Put(*k + "", 99), STATUS_OK);  // a present key: replaces
   EXPECT_EQ(t.GetNumItems(), 7u);
   std::string fresh = "another key";
   // k points into the old array, so it must not be used after this put. The value is 99, stored
   // for that key just above.
   ASSERT_EQ(t.Put(fresh, *t.GetValue(*k)), STATUS_OK);  // grows with a value from inside
   EXPECT_EQ(*t.GetValue(fresh), 99);
}

TEST_F(HashtableTest, IteratorsSurviveRemovalOfTheirEntryAndOthers)
{
   struct Case {const char * name; uint32 flags; std::vector<uint32> removeAfterFirst; std::vector<uint32> rest;};
   // The iterator has passed its first entry and stands on the second. In the second case it
   // stands on 2; removing 2 moves it to 3, and removing 3 moves it to 4. In the last case 5 is
   // behind it and 4 is the entry it stands on.
   const Case cases[] = {
      {"forward, remove next",        0,                 {2},       {3, 4, 5}},
      {"forward, remove next two",    0,                 {2, 3},    {4, 5}},
      {"forward, remove one ahead",   0,                 {4},       {2, 3, 5}},
      {"forward, remove behind",      0,                 {1},       {2, 3, 4, 5}},
      {"forward, remove last",        0,                 {5},       {2, 3, 4}},
      {"reverse, remove next",        ITER_FLAG_REVERSE, {4},       {3, 2, 1}},
      {"reverse, remove one ahead",   ITER_FLAG_REVERSE, {2},       {4, 3, 1}},
      {"reverse, remove first",       ITER_FLAG_REVERSE, {1},       {4, 3, 2}},
      {"reverse, remove behind",      ITER_FLAG_REVERSE, {5, 4},    {3, 2, 1}},
   };
   for (const Case & c : cases)
   {
      IntTable t;
      for (uint32 i = 1; i <= 5; i++) t.Put(i, static_cast<int>(i));
      IntIter it(t, c.flags);
      ASSERT_NE(it.GetNextKey(), nullptr);
      // Steps the value cursor too, so both cursors stand on the same entry before the removals.
      it.GetNextValue();
      for (uint32 k : c.removeAfterFirst) ASSERT_EQ(t.Remove(k), STATUS_OK);
      std::vector<uint32> got;
      uint32 k;
      int v;
      // Each value equals its key, so a removal that moved only one of the two cursors would be
      // noticed.
      while (it.GetNextKeyAndValue(k, v) == STATUS_OK) {got.push_back(k); EXPECT_EQ(v, static_cast<int>(k));}
      EXPECT_EQ(got, c.rest) << c.name;
   }
}

TEST_F(HashtableTest, KeyAndValueCursorsStepSeparately)
{
   IntTable t;
   for (uint32 i = 1; i <= 4; i++) t.Put(i, static_cast<int>(i) * 10);
   IntIter it(t);
   EXPECT_EQ(*it.GetNextKey(), 1u);  // key cursor on 2, value cursor still on 1
   // Removal must move each cursor separately: the value cursor goes from 1 to 2, while the key
   // cursor, already on 2, stays.
   ASSERT_EQ(t.Remove(1), STATUS_OK);  // only under the value cursor
   EXPECT_EQ(*it.PeekNextKey(), 2u);
   EXPECT_EQ(*it.PeekNextValue(), 20);

   // Removal while walking, the usual loop.
   IntTable u;
   for (uint32 i = 1; i <= 6; i++) u.Put(i, 0);
   // GetNextKey() copies the key and steps on before the removal, so k stays valid and the walk
   // goes on. The value cursor, still on 1, is moved ahead when 1 is removed.
   IntIter w(u);
   uint32 k;
   while (w.GetNextKey(k) == STATUS_OK) if (k % 2) u.Remove(k);
   EXPECT_EQ(Keys(u), (std::vector<uint32>{2, 4, 6}));

   // The pointer forms: at the end the value cursor stays.
   IntIter p(u);
   const uint32 * kp;
   // The pointers lead into the table itself, so writing through vp changes the stored values.
   int * vp;
   while (p.GetNextKeyAndValue(kp, vp) == STATUS_OK) *vp = static_cast<int>(*kp);
   EXPECT_EQ(Values(u), (std::vector<int>{2, 4, 6}));
   IntIter q(u);
   while (q.GetNextKeyAndValue(k, vp) == STATUS_OK) {}
   EXPECT_EQ(q.GetNextValue(), nullptr);
}

TEST_F(HashtableTest, IteratorAtAKeyAndCopiedIterators)
{
   IntTable t;
   for (uint32 i = 1; i <= 5; i++) t.Put(i, 0);
   // Starts on key 3 itself, not behind it.
   IntIter at(t, 3u, 0);
   // Copied before the drain, so it keeps its own place at 3; the removal of 3 then moves it to 4.
   IntIter copy(at);
   EXPECT_EQ(Drain(at), (std::vector<uint32>{3, 4, 5}));
   t.Remove(3);  // the copy is registered too
   EXPECT_EQ(Drain(copy), (std::vector<uint32>{4, 5}));
   IntIter back(t, 4u, ITER_FLAG_REVERSE);
   EXPECT_EQ(Drain(back), (std::vector<uint32>{4, 2, 1}));
   // A key that isn't in the table gives an iterator that is already at its end.
   IntIter absent(t, 9u, 0);
   EXPECT_EQ(absent.GetNextKey(), nullptr);

   IntIter assigned;
   EXPECT_EQ(assigned.GetNextKey(), nullptr);
   // The temporary is gone after this statement, so the assigned iterator needs its own
   // registration; otherwise the removal of 1 would leave it on a freed entry.
   assigned = IntIter(t);
   t.Remove(1);
   EXPECT_EQ(Drain(assigned), (std::vector<uint32>{2, 4, 5}));

   // Nothing changes the table between making this iterator and draining it, so it needs no
   // updates.
   IntIter untracked(t, ITER_FLAG_UNTRACKED);
   EXPECT_EQ(Drain(untracked), (std::vector<uint32>{2, 4, 5}));
}

TEST_F(HashtableTest, ClearDetachesIteratorsAndReleaseStartsOver)
{
   IntTable t;
   for (uint32 i = 0; i < 10; i++) t.Put(i, 0);
   IntIter it(t);
   t.Clear();
   t.Put(50, 1);
   EXPECT_EQ(it.GetNextKey(), nullptr);  // detached, even with new keys
   EXPECT_EQ(t.GetNumItems(), 1u);

   AllocSizes().clear();
   // Ten keys had grown the array to 17. After a releasing clear the next put allocates the
   // initial 7 again.
   t.Clear(true);
   t.Put(1, 1);
   EXPECT_EQ(TableSizes(), (std::vector<size_t>{7}));
   {
      // If the destructor left the registration behind, the Clear() below would write to an
      // iterator that no longer exists.
      IntIter before(t);
   }  // destroyed while registered: unregistered
   t.Clear(true);
}

TEST_F(HashtableTest, RemovingEverythingReusesTheArray)
{
   IntTable t;
   for (uint32 i = 0; i < 7; i++) t.Put(i, 0);
   for (uint32 i = 0; i < 7; i++) ASSERT_EQ(t.Remove(i), STATUS_OK);
   AllocSizes().clear();
   // Exactly as many keys as slots: the put of the last one succeeds without growth only if all
   // seven removed elements came back to the free list.
   for (uint32 i = 100; i < 107; i++) t.Put(i, 0);
   EXPECT_TRUE(AllocSizes().empty());
   EXPECT_EQ(Keys(t), (std::vector<uint32>{100, 101, 102, 103, 104, 105, 106}));
}

TEST_F(HashtableTest, EnsureSizeAndAssignmentSizes)
{
   IntTable t;
   // Without an array this only notes the size. The first put then allocates 23 slots, the next
   // prime from 20.
   EXPECT_EQ(t.EnsureSize(20), STATUS_OK);
   EXPECT_TRUE(AllocSizes().empty());
   t.Put(1, 1);
   EXPECT_EQ(TableSizes(), (std::vector<size_t>{23}));

   IntTable ten;
   for (uint32 i = 0; i < 10; i++) ten.Put(10 - i, static_cast<int>(i));
   IntTable copy;
   AllocSizes().clear();
   // The copy is sized by the number of items, 10 and so 11, not by the 17 slots the source has
   // grown to.
   copy = ten;
   EXPECT_EQ(TableSizes(), (std::vector<size_t>{11}));
   EXPECT_EQ(Keys(copy), Keys(ten));
   EXPECT_EQ(Values(copy), Values(ten));
   // Written as *& because compilers may warn about a plain self-assignment.
   copy = *&copy;  // self-assignment
   EXPECT_EQ(copy.GetNumItems(), 10u);
}

TEST_F(HashtableTest, AllOnesKeyHashesAsZero)
{
   IntTable t;
   t.Put(0u, 1);
   t.Put(0xFFFFFFFFu, 2);
   EXPECT_EQ(t.GetNumItems(), 2u);
   EXPECT_EQ(*t.GetValue(0u), 1);
   EXPECT_EQ(*t.GetValue(0xFFFFFFFFu), 2);
   // Both keys are looked up with hash 0, the value ComputeHash() gives for each of them; the key
   // comparison tells them apart.
   IntEntry * e0 = t.GetEntry(0, 0u);
   IntEntry * e1 = t.GetEntry(0, 0xFFFFFFFFu);
   ASSERT_TRUE(e0 && e1);
   EXPECT_EQ(e0->_bucketNext, e1);  // one bucket
   EXPECT_EQ(e1->_hash, 0u);
   ASSERT_EQ(t.Remove(0u), STATUS_OK);
   EXPECT_EQ(*t.GetValue(0xFFFFFFFFu), 2);
}

TEST_F(HashtableTest, CollidingKeysChainAndRemapSlots)
{
   IntTable t;
   // The array has 7 slots, and 3, 10 and 17 all leave 3 modulo 7, so they share one bucket. A new
   // entry is linked right behind the chain's head, which gives 3, 17, 10, while the iteration
   // order stays 3, 10, 17.
   t.Put(3, 0);
   t.Put(10, 0);
   t.Put(17, 0);
   IntEntry * e3 = t.GetEntry(3, 3u);
   ASSERT_NE(e3, nullptr);
   IntEntry * base = e3 - 3;  // element 3 holds key 3
   IntEntry * e10 = t.GetEntry(10, 10u);
   IntEntry * e17 = t.GetEntry(17, 17u);
   EXPECT_EQ(e10, base + 0);  // from the front of the free list
   EXPECT_EQ(e17, base + 1);
   EXPECT_EQ(e3->_bucketNext, e17);  // chain 3, 17, 10
   EXPECT_EQ(e17->_bucketNext, e10);
   EXPECT_EQ(Keys(t), (std::vector<uint32>{3, 10, 17}));

   // Key 17 lives in element 1. When it becomes head of bucket 3, slot 3 must map to element 1,
   // and slot 1 takes over element 3 in exchange. Each element thus stays mapped by exactly one
   // slot.
   ASSERT_EQ(t.Remove(3), STATUS_OK);
   EXPECT_EQ(base[3]._mapTo, e17);  // 17 heads bucket 3 now
   EXPECT_EQ(e17->_bucketPrev, nullptr);
   EXPECT_EQ(base[1]._mapTo, base + 3);  // 17's former slot maps to the freed element
   EXPECT_TRUE(t.ContainsKey(10u));
   EXPECT_TRUE(t.ContainsKey(17u));

   // Key 0 belongs to slot 0, whose element holds 10, a member of bucket 3's chain. Key 0
   // therefore goes into the free element 3, and the slots exchange again: slot 0 maps to element
   // 3, and slot 1, which had it, to element 0.
   t.Put(0, 0);  // slot 0 maps to 10's element: takes the free-list front, element 3
   EXPECT_EQ(t.GetEntry(0, 0u), base + 3);
   EXPECT_EQ(base[0]._mapTo, base + 3);
   EXPECT_EQ(base[1]._mapTo, base + 0);
   for (uint32 k : {0u, 10u, 17u}) EXPECT_TRUE(t.ContainsKey(k)) << k;
   EXPECT_EQ(Keys(t), (std::vector<uint32>{10, 17, 0}));
}

TEST_F(HashtableTest, SortingTheIterationOrder)
{
   Hashtable<const char *, int> t;
   EXPECT_EQ(t.SortByAux(nullptr, nullptr, nullptr), STATUS_ERROR);
   EXPECT_EQ(t.SortByValue(CompareInts), STATUS_OK);  // empty
   t.Put("a", 3);
   t.Put("b", 1);
   t.Put("c", 2);
   t.Put("d", 1);
   HashtableIterator<const char *, int> it(t);
   // Sorting relinks the entries and leaves iterators on theirs, so one that stands on "a" has
   // only "a" left.
   EXPECT_EQ(t.SortByValue(CompareInts), STATUS_OK);
   std::string order;
   const char * k;
   while (it.GetNextKey(k) == STATUS_OK) order += k;
   EXPECT_EQ(order, "a");  // it goes on from its entry, "a", which is last in the new order
   order.clear();
   HashtableIterator<const char *, int> all(t);
   while (all.GetNextKey(k) == STATUS_OK) order += k;
   EXPECT_EQ(order, "bdca");  // equal values keep their order

   IntTable many;
   // 101 is prime, so the 100 products give 100 different keys in mixed order.
   for (uint32 i = 0; i < 100; i++) many.Put((i * 37) % 101, static_cast<int>(i));
   EXPECT_EQ(many.SortByKey(CompareKeys), STATUS_OK);
   std::vector<uint32> keys = Keys(many);
   // Strictly rising keys rule out duplicates, and the count below rules out lost entries.
   for (size_t i = 1; i < keys.size(); i++) EXPECT_LT(keys[i - 1], keys[i]);
   EXPECT_EQ(keys.size(), 100u);
}

TEST_F(HashtableTest, SortedInsertion)
{
   IntTable byKey;
   // The mode says when to sort and the compare function says how, so sorted insertion gets both
   // before the first put.
   byKey.SetKeyCompareFunction(CompareKeys);
   byKey.SetAutoSortMode(SORT_ON_PUT_BY_KEY);
   // 3 comes twice: the second put replaces the value and must not add or misplace an entry.
   for (uint32 k : {5u, 1u, 9u, 3u, 7u, 3u, 0u}) byKey.Put(k, 0);
   EXPECT_EQ(Keys(byKey), (std::vector<uint32>{0, 1, 3, 5, 7, 9}));

   IntTable byValue;
   byValue.SetValueCompareFunction(CompareInts);
   byValue.SetAutoSortMode(SORT_ON_PUT_BY_VALUE);
   const struct {uint32 key; int value;} puts[] = {{1, 50}, {2, 10}, {3, 30}, {4, 30}, {5, 20}};
   for (const auto & p : puts) byValue.Put(p.key, p.value);
   EXPECT_EQ(Keys(byValue), (std::vector<uint32>{2, 5, 3, 4, 1}));  // equal values in insertion order
   // 15 belongs between key 2 with 10 and key 5 with 20, so key 1 moves from the end to second
   // place.
   byValue.Put(1, 15);  // a replaced value moves to its place
   EXPECT_EQ(Keys(byValue), (std::vector<uint32>{2, 1, 5, 3, 4}));
   byValue.Put(2, 99);
   EXPECT_EQ(Keys(byValue), (std::vector<uint32>{1, 5, 3, 4, 2}));
   byValue.Put(3, 30);  // equal to its neighbour: stays
   EXPECT_EQ(Keys(byValue), (std::vector<uint32>{1, 5, 3, 4, 2}));
}

TEST_F(HashtableTest, MovingEntriesInTheOrder)
{
   IntTable t;
   for (uint32 i = 1; i <= 4; i++) t.Put(i, 0);
   // The first argument is the key that moves and the second is the one it is placed next to.
   EXPECT_EQ(t.MoveToBehind(2, 1), STATUS_OK);  // already there
   EXPECT_EQ(Keys(t), (std::vector<uint32>{1, 2, 3, 4}));
   // A key can't be placed relative to itself, and a missing second key is refused too; neither
   // may disturb the order.
   EXPECT_EQ(t.MoveToBefore(1, 1), STATUS_ERROR);
   EXPECT_EQ(t.MoveToBefore(1, 9), STATUS_ERROR);
   EXPECT_EQ(t.MoveToBefore(4, 1), STATUS_OK);
   EXPECT_EQ(Keys(t), (std::vector<uint32>{4, 1, 2, 3}));
   EXPECT_EQ(t.MoveToBehind(4, 3), STATUS_OK);
   EXPECT_EQ(Keys(t), (std::vector<uint32>{1, 2, 3, 4}));
   EXPECT_EQ(t.MoveToBefore(3, 2), STATUS_OK);
   EXPECT_EQ(Keys(t), (std::vector<uint32>{1, 3, 2, 4}));
}

TEST_F(HashtableTest, SwapExchangesContentsAndIterators)
{
   IntTable a;
   // Given a capacity of its own, so that the end of the test can tell which table kept which
   // capacity.
   IntTable b(3);
   for (uint32 i = 1; i <= 3; i++) a.Put(i, 0);
   for (uint32 i = 11; i <= 19; i++) b.Put(i, 0);
   IntIter ia(a);
   IntIter ib(b);
   ia.GetNextKey();
   // The iterators go with the entries: ia stands on 2, which is now in b, and ib on 11, which is
   // now in a. The removals below move each of them on through its new table.
   a.SwapContents(b);
   EXPECT_EQ(Keys(a).size(), 9u);
   EXPECT_EQ(Keys(b), (std::vector<uint32>{1, 2, 3}));
   b.Remove(2);  // ia now walks b
   EXPECT_EQ(Drain(ia), (std::vector<uint32>{3}));
   a.Remove(11);
   EXPECT_EQ(Drain(ib)[0], 12u);

   // Each keeps its own initial capacity.
   AllocSizes().clear();
   a.Clear(true);
   b.Clear(true);
   // Capacity doesn't move with the contents: a allocates 7 slots again and b 3.
   a.Put(1, 0);
   b.Put(1, 0);
   EXPECT_EQ(TableSizes(), (std::vector<size_t>{7, 3}));
}

TEST_F(HashtableTest, CopiesAreDeepAndKeepTheCompareFunction)
{
   char k1[] = "one";
   Hashtable<const char *, std::string> src;
   src.SetKeyCompareFunction(CStringCompareFunc);
   src.Put(k1, "first");
   src.Put("two", "second");
   Hashtable<const char *, std::string> copy(src);
   // Replaces the value in src by matching the text of k1. The copy must not see it.
   src.Put("one", "changed");
   // The literal has a different address from k1, so finding it shows that the compare function
   // was copied as well.
   EXPECT_EQ(*copy.GetValue("one"), "first");  // matched by content
   EXPECT_EQ(copy.GetNumItems(), 2u);

   Hashtable<const char *, std::string> target;
   FailAllocations(true);
   StartCapture();
   // A failed copy leaves the empty target empty and usable; the same call succeeds once memory is
   // back.
   EXPECT_EQ(target.CopyFrom(src), STATUS_ERROR);
   EndCapture();
   FailAllocations(false);
   EXPECT_EQ(target.GetNumItems(), 0u);
   EXPECT_EQ(target.CopyFrom(src), STATUS_OK);
   EXPECT_EQ(target.GetNumItems(), 2u);
}

TEST_F(HashtableTest, InitialCapacityZeroIsRaisedToOne)
{
   // With no slots there would be nothing to take a hash modulo of and nothing to double when
   // full.
   IntTable t(0);
   for (uint32 i = 0; i < 5; i++) ASSERT_EQ(t.Put(i, static_cast<int>(i)), STATUS_OK);
   EXPECT_EQ(TableSizes()[0], 1u);
   for (uint32 i = 0; i < 5; i++) EXPECT_EQ(*t.GetValue(i), static_cast<int>(i));
}

TEST_F(HashtableTest, OutOfMemoryChangesNothing)
{
   IntTable bare;
   FailAllocations(true);
   StartCapture();
   // The first put has to allocate the array. Its failure must leave the table as if new, so a
   // later put can try again.
   EXPECT_EQ(bare.Put(1, 1), STATUS_ERROR);
   std::string out = EndCapture();
   FailAllocations(false);
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (../util/Hashtable:672)"), std::string::npos) << out;
   EXPECT_EQ(bare.GetNumItems(), 0u);
   EXPECT_EQ(bare.Put(1, 1), STATUS_OK);  // retries the allocation

   IntTable full;
   for (uint32 i = 0; i < 7; i++) full.Put(i, static_cast<int>(i));
   IntIter it(full);
   it.GetNextKey();
   FailAllocations(true);
   StartCapture();
   // The table is full, so this put needs a larger array. The old entries and the iterator
   // standing on 1 may be touched only after that allocation has succeeded.
   EXPECT_EQ(full.Put(7, 7), STATUS_ERROR);
   out = EndCapture();
   FailAllocations(false);
   EXPECT_NE(out.find("(../util/Hashtable:672)"), std::string::npos) << out;
   EXPECT_EQ(Keys(full), (std::vector<uint32>{0, 1, 2, 3, 4, 5, 6}));
   EXPECT_EQ(Drain(it), (std::vector<uint32>{1, 2, 3, 4, 5, 6}));
   // The table is still full, but an existing key is replaced in its own slot.
   EXPECT_EQ(full.Put(3, 33), STATUS_OK);  // replacing needs no memory
}

TEST_F(HashtableTest, SizesBeyondThirtyTwoBitsFailWithoutWrapping)
{
   IntTable t;
   t.Put(1, 1);
   AllocSizes().clear();
   StartCapture();
   // Cut to 32 bits, the prime 0x10000000F would be 15 and give a tiny array. The size is refused
   // before the allocator is asked, but the out of memory line is still printed.
   EXPECT_EQ(t.EnsureSize(0xFFFFFFFFu), STATUS_ERROR);  // the next prime is above 2^32
   const std::string out = EndCapture();
   EXPECT_TRUE(AllocSizes().empty());
   EXPECT_NE(out.find("(../util/Hashtable:672)"), std::string::npos) << out;
   EXPECT_EQ(*t.GetValue(1), 1);
}

TEST_F(HashtableTest, RefKeysAndValuesCountWhileStored)
{
   Ref<RefCountable> obj(new RefCountable);
   Hashtable<Ref<RefCountable>, bool> t;
   t.Put(obj, true);
   // One reference is obj and the other is the key stored in the table.
   EXPECT_EQ(obj()->GetRefCount(), 2u);
   Ref<RefCountable> other(obj());
   EXPECT_TRUE(t.ContainsKey(other));  // the same object
   t.Remove(obj);
   EXPECT_EQ(obj()->GetRefCount(), 2u);  // obj and other
   t.Put(obj, true);
   t.Clear();
   // Clear() has to reset the stored keys, not just the item count, or the object would still be
   // held.
   EXPECT_EQ(obj()->GetRefCount(), 2u);
}

}  // namespace

namespace {

typedef Hashtable<uint32, Ref<RefCountable> > RefTable;

// A value whose destructor comes back to its table: it puts (key), whose value is
// another such object when (chain) is above 0.
class Reenterer : public RefCountable
{
public:
   // The table is held by plain pointer, so it must outlive this object.
   Reenterer(RefTable * table, uint32 key, uint32 chain) : _table(table), _key(key), _chain(chain) {}
   virtual ~Reenterer()
   {
      Ref<RefCountable> next;
      // With key 1010 and chain 3 this puts 1010; the value stored there later puts 1011, and so
      // on to 1013, whose value is empty. That makes four puts from one object.
      if (_chain > 0) next = Ref<RefCountable>(new Reenterer(_table, _key + 1, _chain - 1));
      EXPECT_EQ(_table->Put(_key, next), STATUS_OK);
   }

private:
   RefTable * _table;
   uint32 _key;
   uint32 _chain;
};

}  // namespace

TEST(HashtableClear, DestructorsThatPutIntoTheSameTableFindItConsistent)
{
   struct Case {bool release; uint32 numEntries; uint32 chain;};
   // Covers clears that keep the array and clears that release it. With 40 entries and chain 3, 20
   // values lead to 4 puts each, 80 while the table is being cleared.
   const Case cases[] = {{false, 5, 0}, {false, 40, 3}, {true, 5, 0}, {true, 40, 3}};
   for (const Case & c : cases)
   {
      RefTable t;
      for (uint32 i = 0; i < c.numEntries; i++)
      {
         // Every other value puts a key of its own when it goes (keys 1000 and up: new entries).
         Ref<RefCountable> v;
         // Keys are 10 apart, more than the 4 a chain uses, so no two chains put the same key. v
         // goes out of scope each round, which leaves the table with the last reference.
         if (i % 2) v = Ref<RefCountable>(new Reenterer(&t, 1000 + 10 * i, c.chain));
         ASSERT_EQ(t.Put(i, v), STATUS_OK);
      }
      HashtableIterator<uint32, Ref<RefCountable> > it(t);
      // The destructors run inside this call and put new entries, some of which do the same when
      // destroyed, so clearing has to go on until none are left.
      t.Clear(c.release);

      // Whatever the destructors put was cleared as well: empty, and nothing leaked (the sanitizer build checks).
      EXPECT_EQ(t.GetNumItems(), 0u) << c.numEntries;
      EXPECT_TRUE(it.PeekNextKey() == nullptr);
      if (c.release) {EXPECT_EQ(t.GetNumAllocatedSlots(), 0u);}

      // And the table works as new.
      for (uint32 i = 0; i < 30; i++) ASSERT_EQ(t.Put(i * 7, Ref<RefCountable>()), STATUS_OK);
      EXPECT_EQ(Keys(t).size(), 30u);
      for (uint32 i = 0; i < 30; i++) EXPECT_TRUE(t.ContainsKey(i * 7)) << i;
      for (uint32 i = 0; i < 30; i += 2) EXPECT_EQ(t.Remove(i * 7), STATUS_OK);
      EXPECT_EQ(t.GetNumItems(), 15u);
      t.Clear();
   }
}

TEST(HashtableClear, RemovalOfAValueWhoseDestructorPuts)
{
   RefTable t;
   ASSERT_EQ(t.Put(1, Ref<RefCountable>(new Reenterer(&t, 2, 0))), STATUS_OK);
   // The table holds the last reference, so the value's destructor puts key 2 during this call.
   // Key 1 must be unlinked cleanly by then, and the count ends at 1 - 1 + 1 = 1.
   ASSERT_EQ(t.Remove(1), STATUS_OK);
   EXPECT_FALSE(t.ContainsKey(1));
   EXPECT_TRUE(t.ContainsKey(2));
   EXPECT_EQ(t.GetNumItems(), 1u);
}
