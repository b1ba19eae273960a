// InlineHashtable: a Hashtable whose first array lives in the object. Filling it
// allocates nothing, growth and Clear(true) go to the heap and back, and swaps
// between inline, grown and plain tables exchange contents and iterators. Also:
// a Put whose String key cannot be copied fails instead of storing "".
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "alloc_hook_support.h"
#include "util/Hashtable.h"
#include "util/RefCount.h"
#include "util/String.h"

using namespace norvex;
using norvex_test::AllocHookTest;

namespace {

typedef InlineHashtable<uint32, int, 7> SmallTable;
typedef Hashtable<uint32, int> PlainTable;
typedef PlainTable::HashtableEntry IntEntry;

std::vector<uint32> Keys(const PlainTable & t)
{
   std::vector<uint32> v;
   HashtableIterator<uint32, int> it(t);
   uint32 k;
   while (it.GetNextKey(k) == STATUS_OK) v.push_back(k);
   return v;
}

std::vector<uint32> Drain(HashtableIterator<uint32, int> & it)
{
   std::vector<uint32> v;
   uint32 k;
   while (it.GetNextKey(k) == STATUS_OK) v.push_back(k);
   return v;
}

std::vector<uint32> Range(uint32 first, uint32 count)
{
   std::vector<uint32> v;
   for (uint32 i = 0; i < count; i++) v.push_back(first + i);
   return v;
}

// Every key of (keys) is found with its value (key * 10), nothing else is, and the order is (keys).
void ExpectHolds(const PlainTable & t, const std::vector<uint32> & keys, const char * what)
{
   EXPECT_EQ(Keys(t), keys) << what;
   EXPECT_EQ(t.GetNumItems(), keys.size()) << what;
   for (uint32 k : keys)
   {
      const int * v = t.GetValue(k);
      ASSERT_TRUE(v != nullptr) << what << " " << k;
      EXPECT_EQ(*v, static_cast<int>(k * 10)) << what;
   }
   EXPECT_FALSE(t.ContainsKey(999999)) << what;
}

void Fill(PlainTable & t, const std::vector<uint32> & keys)
{
   for (uint32 k : keys) ASSERT_EQ(t.Put(k, static_cast<int>(k * 10)), STATUS_OK);
}

class InlineHashtableTest : public AllocHookTest
{
protected:
   bool AllocatedSomething() {return AllocSizes().empty() == false;}
};

}  // namespace

TEST_F(InlineHashtableTest, FillsItsOwnArrayThenGrowsAndComesBack)
{
   SmallTable t;
   Fill(t, Range(1, 7));
   EXPECT_FALSE(AllocatedSomething());
   EXPECT_EQ(t.GetNumAllocatedSlots(), 7u);

   // The eighth key grows to the heap; order, look-ups and an iterator carry over.
   HashtableIterator<uint32, int> it(t);
   ASSERT_TRUE(it.GetNextKey() != nullptr);
   Fill(t, Range(8, 1));
   ASSERT_EQ(AllocSizes(), (std::vector<size_t>{17 * sizeof(IntEntry)}));
   ExpectHolds(t, Range(1, 8), "grown");
   EXPECT_EQ(Drain(it), Range(2, 7));

   // Clear(false) keeps the grown array; Clear(true) frees it, and the table fills its own again.
   t.Clear(false);
   Fill(t, Range(100, 17));
   EXPECT_EQ(AllocSizes().size(), 1u);
   t.Clear(true);
   EXPECT_EQ(t.GetNumAllocatedSlots(), 0u);
   AllocSizes().clear();
   Fill(t, Range(50, 7));
   EXPECT_FALSE(AllocatedSomething());
   ExpectHolds(t, Range(50, 7), "refilled");

   // Removing and putting again reuses its entries in any order.
   for (uint32 k = 50; k < 57; k += 2) ASSERT_EQ(t.Remove(k), STATUS_OK);
   Fill(t, std::vector<uint32>{60, 61, 62, 63});
   EXPECT_FALSE(AllocatedSomething());
   ExpectHolds(t, std::vector<uint32>{51, 53, 55, 60, 61, 62, 63}, "reused");
}

TEST_F(InlineHashtableTest, MatchesAModelThroughPutsRemovalsClearsAndGrowth)
{
   SmallTable t;
   std::vector<uint32> model;
   uint32 seed = 12345;
   for (int step = 0; step < 4000; step++)
   {
      seed = seed * 1103515245u + 12345u;
      const uint32 r = (seed >> 8) % 100;
      const uint32 key = (seed >> 16) % 24;  // few keys: the table swings around 7 entries
      if (r < 55)
      {
         ASSERT_EQ(t.Put(key, static_cast<int>(key * 10)), STATUS_OK);
         if (std::find(model.begin(), model.end(), key) == model.end()) model.push_back(key);
      }
      else if (r < 97)
      {
         const auto where = std::find(model.begin(), model.end(), key);
         EXPECT_EQ(t.Remove(key), (where == model.end()) ? STATUS_ERROR : STATUS_OK);
         if (where != model.end()) model.erase(where);
      }
      else
      {
         t.Clear(r == 99);
         model.clear();
      }
      if ((step % 50) == 0) ExpectHolds(t, model, "model");
   }
   ExpectHolds(t, model, "end");
}

TEST_F(InlineHashtableTest, SwapsExchangeContentsAndIteratorsWhereverTheyLive)
{
   // Contents: 3 keys (own array), 12 keys (grown), nothing; tables with and without their own array.
   struct Case {uint32 countA; bool inlineA; uint32 countB; bool inlineB;};
   const Case cases[] = {
      {3, true, 5, true}, {3, true, 12, true}, {12, true, 3, true}, {12, true, 20, true},
      {3, true, 0, true}, {0, true, 3, true}, {3, true, 5, false}, {5, false, 3, true},
      {3, true, 0, false}, {12, false, 3, true}, {0, false, 0, true}};
   for (const Case & c : cases)
   {
      SmallTable inA, inB;
      PlainTable plainA, plainB;
      PlainTable & a = c.inlineA ? static_cast<PlainTable &>(inA) : plainA;
      PlainTable & b = c.inlineB ? static_cast<PlainTable &>(inB) : plainB;
      Fill(a, Range(100, c.countA));
      Fill(b, Range(200, c.countB));
      HashtableIterator<uint32, int> itA(a), itB(b);
      (void) itA.GetNextKey();  // each iterator stands on its table's second key (if any)
      (void) itB.GetNextKey();

      a.SwapContents(b);
      const std::string what = std::to_string(c.countA) + (c.inlineA ? "i/" : "p/") + std::to_string(c.countB) + (c.inlineB ? "i" : "p");
      ExpectHolds(a, Range(200, c.countB), what.c_str());
      ExpectHolds(b, Range(100, c.countA), what.c_str());

      // The iterators went with the contents: removing from the new holder steps them.
      if (c.countA >= 2) {ASSERT_EQ(b.Remove(101), STATUS_OK);}
      EXPECT_EQ(Drain(itA), (c.countA >= 3) ? Range(102, c.countA - 2) : std::vector<uint32>()) << what;
      EXPECT_EQ(Drain(itB), (c.countB >= 2) ? Range(201, c.countB - 1) : std::vector<uint32>()) << what;

      // Both tables go on working: more keys (through growth), removals, a release.
      Fill(a, Range(300, 20));
      Fill(b, Range(400, 3));
      std::vector<uint32> expectA = Range(200, c.countB);
      const std::vector<uint32> moreA = Range(300, 20);
      expectA.insert(expectA.end(), moreA.begin(), moreA.end());
      ExpectHolds(a, expectA, what.c_str());
      std::vector<uint32> expectB = (c.countA >= 1) ? std::vector<uint32>{100} : std::vector<uint32>();
      const std::vector<uint32> restB = (c.countA >= 3) ? Range(102, c.countA - 2) : std::vector<uint32>();
      expectB.insert(expectB.end(), restB.begin(), restB.end());
      const std::vector<uint32> moreB = Range(400, 3);
      expectB.insert(expectB.end(), moreB.begin(), moreB.end());
      ExpectHolds(b, expectB, what.c_str());
      a.Clear(true);
      b.Clear(true);
      Fill(a, Range(1, 5));
      ExpectHolds(a, Range(1, 5), what.c_str());
   }
}

namespace {

typedef InlineHashtable<uint32, Ref<RefCountable>, 7> SmallRefTable;

// A value whose destructor puts (key) into its table.
class Putter : public RefCountable
{
public:
   Putter(SmallRefTable * table, uint32 key) : _table(table), _key(key) {}
   virtual ~Putter() {EXPECT_EQ(_table->Put(_key, Ref<RefCountable>()), STATUS_OK);}

private:
   SmallRefTable * _table;
   uint32 _key;
};

}  // namespace

TEST(InlineHashtableClear, DestructorsThatPutWhileTheOwnArrayIsEmptiedFindItConsistent)
{
   // Up to 4 entries the table is emptied without hashing (also while the destructors put),
   // beyond that through the buckets; with and without giving the array back, with an
   // iterator standing in the table.
   for (bool release : {true, false})
   {
      for (uint32 n : {1u, 2u, 3u, 4u, 5u, 7u, 12u})
      {
         SmallRefTable t;
         for (uint32 i = 0; i < n; i++) ASSERT_EQ(t.Put(i, Ref<RefCountable>(new Putter(&t, 1000 + i))), STATUS_OK);
         HashtableIterator<uint32, Ref<RefCountable> > it(t);
         t.Clear(release);
         EXPECT_EQ(t.GetNumItems(), 0u) << n;
         EXPECT_TRUE(it.PeekNextKey() == nullptr) << n;
         if (release) {EXPECT_EQ(t.GetNumAllocatedSlots(), 0u) << n;}
         for (uint32 i = 0; i < n + 1000; i++) EXPECT_FALSE(t.ContainsKey(i)) << n << " " << i;

         // Refilled with other keys, it finds them all, in order, and nothing else.
         std::vector<uint32> keys;
         for (uint32 i = 0; i < 7; i++) {keys.push_back(50 + 3 * i); ASSERT_EQ(t.Put(50 + 3 * i, Ref<RefCountable>()), STATUS_OK);}
         EXPECT_EQ(t.GetNumItems(), 7u);
         std::vector<uint32> seen;
         HashtableIterator<uint32, Ref<RefCountable> > it2(t);
         uint32 k;
         while (it2.GetNextKey(k) == STATUS_OK) seen.push_back(k);
         EXPECT_EQ(seen, keys) << n;
         for (uint32 i = 0; i < n; i++) EXPECT_FALSE(t.ContainsKey(i)) << n;
      }
   }
   // And destroying a table whose values put into it ends cleanly (the sanitizer build checks for leaks).
   SmallRefTable * t = new SmallRefTable;
   for (uint32 i = 0; i < 5; i++) ASSERT_EQ(t->Put(i, Ref<RefCountable>(new Putter(t, 2000 + i))), STATUS_OK);
   delete t;
}

TEST_F(InlineHashtableTest, APutWhoseKeyCannotBeCopiedFailsAndStoresNothing)
{
   for (bool inlineTable : {false, true})
   {
      InlineHashtable<String, int, 7> own;
      Hashtable<String, int> plain;
      Hashtable<String, int> & t = inlineTable ? static_cast<Hashtable<String, int> &>(own) : plain;
      ASSERT_EQ(t.Put("short", 1), STATUS_OK);
      const String longKey("a key far too long for the inline bytes of a String");
      AllocSizes().clear();
      FailAfter(0);  // the key's heap block is the only allocation
      StartCapture();
      EXPECT_EQ(t.Put(longKey, 2), STATUS_ERROR);
      EndCapture();
      FailAfter(-1);
      EXPECT_EQ(t.GetNumItems(), 1u);
      EXPECT_FALSE(t.ContainsKey(longKey));
      EXPECT_FALSE(t.ContainsKey(""));
      ASSERT_EQ(t.Put(longKey, 2), STATUS_OK);
      EXPECT_EQ(*t.GetValue(longKey), 2);
   }
}

TEST_F(InlineHashtableTest, FewEntriesAreFoundWithoutHashingAndHashedOnceThereAreMore)
{
   // Through the small-table limit and back, with an iterator standing on an entry throughout.
   SmallTable t;
   Fill(t, Range(1, 4));
   HashtableIterator<uint32, int> it(t);
   ASSERT_TRUE(it.GetNextKey() != nullptr);  // stands on key 2
   EXPECT_EQ(t.GetLongestBucketLength(), 1u);  // (the buckets the keys would take)
   ASSERT_TRUE(t.GetEntry(t.ComputeHash(3), 3) != nullptr);
   EXPECT_EQ(t.GetEntry(t.ComputeHash(3), 3)->GetValue(), 30);
   Fill(t, Range(5, 2));  // the fifth entry hashes them all
   ExpectHolds(t, Range(1, 6), "hashed");
   ASSERT_TRUE(t.GetEntry(t.ComputeHash(3), 3) != nullptr);
   EXPECT_EQ(t.GetEntry(t.ComputeHash(3), 3)->_hash, t.ComputeHash(3));
   ASSERT_EQ(t.Remove(3), STATUS_OK);
   EXPECT_EQ(Drain(it), (std::vector<uint32>{2, 4, 5, 6}));

   // Emptied, it starts unhashed again; a caller's own hash (PutAux) hashes what is there.
   for (uint32 k : {1u, 2u, 4u, 5u, 6u}) ASSERT_EQ(t.Remove(k), STATUS_OK);
   Fill(t, Range(10, 2));
   bool replaced = true;
   ASSERT_TRUE(t.PutAux(t.ComputeHash(12), 12, 120, nullptr, &replaced) != nullptr);
   EXPECT_FALSE(replaced);
   ASSERT_TRUE(t.PutAux(t.ComputeHash(10), 10, 100, nullptr, &replaced) != nullptr);
   EXPECT_TRUE(replaced);
   ASSERT_EQ(t.Put(10, 100), STATUS_OK);
   ExpectHolds(t, Range(10, 3), "PutAux");

   // Copies of an unhashed table, into tables of every kind.
   SmallTable few;
   Fill(few, std::vector<uint32>{9, 3, 7});
   SmallTable copyInline;
   PlainTable copyPlain;
   ASSERT_EQ(copyInline.CopyFrom(few), STATUS_OK);
   ASSERT_EQ(copyPlain.CopyFrom(few), STATUS_OK);
   const SmallTable copyConstructed(few);
   for (const PlainTable * c : {static_cast<const PlainTable *>(&copyInline), static_cast<const PlainTable *>(&copyPlain), static_cast<const PlainTable *>(&copyConstructed)})
   {
      ExpectHolds(*c, std::vector<uint32>{9, 3, 7}, "copy");
   }
}

TEST_F(InlineHashtableTest, ManyStringKeysStillSpreadOverBuckets)
{
   // Names a peer chooses: past the small-table limit they are hashed with the seeded hash.
   InlineHashtable<String, int, 7> t;
   for (int i = 0; i < 2000; i++) ASSERT_EQ(t.Put(String("field") << i, i), STATUS_OK);
   EXPECT_LE(t.GetLongestBucketLength(), 12u);
   for (int i = 0; i < 2000; i += 97) EXPECT_EQ(*t.GetValue(String("field") << i), i);
   EXPECT_FALSE(t.ContainsKey("field2000"));
}

namespace {

// A value that counts the objects of its kind alive.
struct Counted
{
   static int _alive;
   Counted() : _v(0) {_alive++;}
   Counted(int v) : _v(v) {_alive++;}
   Counted(const Counted & rhs) : _v(rhs._v) {_alive++;}
   ~Counted() {_alive--;}
   Counted & operator=(const Counted & rhs) {_v = rhs._v; return *this;}
   bool operator==(const Counted & rhs) const {return _v == rhs._v;}
   int _v;
};
int Counted::_alive = 0;

typedef InlineHashtable<String, Counted, 7> CountedTable;

void PutNamed(Hashtable<String, Counted> & t, const char * prefix, uint32 first, uint32 count)
{
   for (uint32 i = first; i < first + count; i++) ASSERT_EQ(t.Put(String(prefix) << static_cast<int>(i), Counted(static_cast<int>(i))), STATUS_OK);
}

}  // namespace

TEST_F(InlineHashtableTest, OwnElementsAreMadeAsTheyAreTakenAndAllDestroyedOnce)
{
   // A table that never holds more than four entries makes only the elements it took;
   // hashing (a fifth entry) makes the rest. Whatever was made is destroyed exactly once,
   // through clears, growth, swaps and copies (names past the inline text bytes included).
   struct Case {uint32 count; int aliveAfterFill;};
   const Case cases[] = {{0, 0}, {1, 1}, {3, 3}, {4, 4}, {5, 7}, {7, 7}, {8, 7 + 17}};
   for (const Case & c : cases)
   {
      ASSERT_EQ(Counted::_alive, 0);
      {
         CountedTable t;
         EXPECT_EQ(Counted::_alive, 0) << c.count;
         PutNamed(t, "a_name_longer_than_eight_", 0, c.count);
         EXPECT_EQ(Counted::_alive, c.aliveAfterFill) << c.count;
         for (uint32 i = 0; i < c.count; i++) EXPECT_EQ(t.GetValue(String("a_name_longer_than_eight_") << static_cast<int>(i))->_v, static_cast<int>(i)) << c.count;

         // Emptied and refilled with other names: the same elements are taken again.
         t.Clear(false);
         PutNamed(t, "n", 100, c.count);
         EXPECT_EQ(Counted::_alive, c.aliveAfterFill) << c.count;
         t.Clear(true);
         PutNamed(t, "m", 200, (c.count < 2) ? c.count : 2);
         std::vector<uint32> keys;
         HashtableIterator<String, Counted> it(t);
         const String * k;
         while ((k = it.GetNextKey()) != nullptr) keys.push_back(static_cast<uint32>(atoi(k->Cstr() + 1)));
         EXPECT_EQ(keys, Range(200, (c.count < 2) ? c.count : 2)) << c.count;

         // Swaps with a table of one entry and with one that made all its elements.
         CountedTable one, full;
         PutNamed(one, "o", 0, 1);
         PutNamed(full, "f", 0, 6);
         t.SwapContents(one);
         EXPECT_EQ(t.GetNumItems(), 1u);
         EXPECT_TRUE(t.ContainsKey("o0"));
         one.SwapContents(full);
         EXPECT_EQ(one.GetNumItems(), 6u);
         EXPECT_EQ(full.GetNumItems(), (c.count < 2) ? c.count : 2);
         PutNamed(full, "more", 0, 3);
         PutNamed(t, "more", 0, 9);
         const CountedTable copy(one);
         EXPECT_EQ(copy.GetNumItems(), 6u);
      }
      EXPECT_EQ(Counted::_alive, 0) << c.count;
   }
}
