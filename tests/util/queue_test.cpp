// Queue: growth sizes, the inline slots, ring wrap, removal and insertion on
// either side, aliasing adds during growth, copies, Ref items and out of memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_hook_support.h"
#include "util/Queue.h"
#include "util/RefCount.h"

using namespace norvex;
using norvex_test::AllocHookTest;

namespace {

template <class T> std::vector<T> Items(const Queue<T> & q)
{
   // Reads through operator[], so the result is in queue order wherever the ring happens to start.
   std::vector<T> v;
   for (uint32 i = 0; i < q.GetNumItems(); i++) v.push_back(q[i]);
   return v;
}

Queue<int> MakeQueue(int n)
{
   Queue<int> q;
   // EXPECT and not ASSERT: the latter returns without a value, which a function with a result
   // cannot do. Up to three items stay in the inline slots; four or more mean a heap array, which
   // the hook records.
   for (int i = 0; i < n; i++) EXPECT_EQ(q.AddTail(i), STATUS_OK);
   return q;
}

class QueueTest : public AllocHookTest
{
protected:
   // Slot counts of the int arrays allocated since the hook was installed.
   std::vector<size_t> IntArraySizes()
   {
      std::vector<size_t> v;
      for (size_t n : AllocSizes()) v.push_back(n / sizeof(int));
      return v;
   }
};

TEST_F(QueueTest, NewQueueHoldsNothing)
{
   Queue<int> q;
   int x = 99;
   EXPECT_EQ(q.GetItemAt(0, x), STATUS_ERROR);
   EXPECT_EQ(x, 99);
   EXPECT_EQ(q.RemoveHead(), STATUS_ERROR);
   EXPECT_EQ(q.RemoveTail(), STATUS_ERROR);
   EXPECT_EQ(q.RemoveTail(x), STATUS_ERROR);
   EXPECT_EQ(q.RemoveItemAt(0), STATUS_ERROR);
   EXPECT_EQ(q.ReplaceItemAt(0, 1), STATUS_ERROR);
   EXPECT_EQ(q.IndexOf(0), -1);
   EXPECT_EQ(q.GetNumItems(), 0u);
   EXPECT_TRUE(AllocSizes().empty());
}

TEST_F(QueueTest, GrowsFromTheInlineSlotsByTwiceCountPlusOne)
{
   Queue<int> q;
   // A full queue grows to twice the count it is about to have: 2 * (3 + 1) = 8, then 2 * (8 + 1)
   // = 18, then 2 * (18 + 1) = 38.
   for (int i = 0; i < 19; i++) ASSERT_EQ(q.AddTail(i), STATUS_OK);
   EXPECT_EQ(IntArraySizes(), (std::vector<size_t>{8, 18, 38}));  // 4th, 9th, 19th add
   for (int i = 0; i < 19; i++) EXPECT_EQ(q[i], i);

   AllocSizes().clear();
   Queue<int> h;
   for (int i = 0; i < 4; i++) ASSERT_EQ(h.AddHead(i), STATUS_OK);
   EXPECT_EQ(IntArraySizes(), (std::vector<size_t>{8}));
   EXPECT_EQ(Items(h), (std::vector<int>{3, 2, 1, 0}));
}

TEST_F(QueueTest, EnsureSizeReservesOrSwitchesToInlineSlots)
{
   Queue<int> big;
   // Reserving gives exactly the size asked for, not twice as much, and leaves the count at 0; the
   // 256 adds that follow need no second block.
   EXPECT_EQ(big.EnsureSize(256), STATUS_OK);
   EXPECT_EQ(IntArraySizes(), (std::vector<size_t>{256}));
   EXPECT_EQ(big.GetNumItems(), 0u);
   for (int i = 0; i < 256; i++) big.AddTail(i);
   EXPECT_EQ(AllocSizes().size(), 1u);

   AllocSizes().clear();
   Queue<int> small;
   EXPECT_EQ(small.EnsureSize(0), STATUS_OK);
   for (int i = 0; i < 3; i++) small.AddTail(i);
   EXPECT_TRUE(AllocSizes().empty());

   // An initial capacity above 3 is the smallest array allocated.
   Queue<int> sized(10);
   sized.AddTail(1);
   EXPECT_EQ(IntArraySizes(), (std::vector<size_t>{10}));
}

TEST_F(QueueTest, RingWrapReusesFreedSlots)
{
   Queue<int> q;
   q.EnsureSize(8);
   for (int i = 0; i < 8; i++) q.AddTail(i);
   // Leaves items 5, 6 and 7 at the end of the array with the head at slot 5, so the next four
   // adds use slots 0 to 3.
   for (int i = 0; i < 5; i++) ASSERT_EQ(q.RemoveHead(), STATUS_OK);
   for (int i = 8; i < 12; i++) q.AddTail(i);
   EXPECT_EQ(AllocSizes().size(), 1u);  // no growth
   EXPECT_EQ(Items(q), (std::vector<int>{5, 6, 7, 8, 9, 10, 11}));
   // Item 0 sits in slot 5, item 3 in slot 0.
   EXPECT_EQ(q.GetItemAt(3) + 5, q.GetItemAt(0));
}

TEST_F(QueueTest, AddHeadOnEmptyStartsAtSlotZero)
{
   Queue<int> q;
   // Stepping the head back from slot 0 would wrap it to the last slot and separate the two items;
   // the address check below makes sure that an empty queue does not do this.
   q.AddHead(1);
   q.AddTail(2);
   EXPECT_EQ(Items(q), (std::vector<int>{1, 2}));
   EXPECT_EQ(q.GetItemAt(0) + 1, q.GetItemAt(1));
   int x;
   EXPECT_EQ(q.RemoveHead(x), STATUS_OK);
   EXPECT_EQ(x, 1);
   EXPECT_EQ(q.RemoveTail(x), STATUS_OK);
   EXPECT_EQ(x, 2);
   EXPECT_EQ(q.GetNumItems(), 0u);
}

TEST_F(QueueTest, RemoveItemAtMovesTheShorterSide)
{
   struct Case {uint32 index; std::vector<int> expected; bool headMoves;};
   const Case cases[] = {
      {0, {1, 2, 3, 4}, true},
      {1, {0, 2, 3, 4}, true},   // item 0 moves, the head advances
      {2, {0, 1, 3, 4}, false},  // count/2 takes the tail side: items 3 and 4 move
      {4, {0, 1, 2, 3}, false},
   };
   for (const Case & c : cases)
   {
      Queue<int> q = MakeQueue(5);
      const int * first = q.GetItemAt(0);
      EXPECT_EQ(q.RemoveItemAt(c.index), STATUS_OK);
      EXPECT_EQ(Items(q), c.expected) << c.index;
      // The address of item 0 shows which side was moved: closing the gap from the head leaves the
      // head one slot further on, closing it from the tail leaves it where it was.
      EXPECT_EQ(q.GetItemAt(0) == first + 1, c.headMoves) << c.index;
   }
   Queue<int> q = MakeQueue(5);
   EXPECT_EQ(q.RemoveItemAt(5), STATUS_ERROR);
   EXPECT_EQ(q.GetNumItems(), 5u);
}

TEST_F(QueueTest, InsertItemAtEveryPosition)
{
   struct Case {uint32 index; status_t result; std::vector<int> expected;};
   // With 5 items, index 5 equals the count and appends; 6 would leave a gap and is refused with
   // the items unchanged.
   const Case cases[] = {
      {0, STATUS_OK, {9, 0, 1, 2, 3, 4}},
      {1, STATUS_OK, {0, 9, 1, 2, 3, 4}},
      {2, STATUS_OK, {0, 1, 9, 2, 3, 4}},
      {3, STATUS_OK, {0, 1, 2, 9, 3, 4}},
      {5, STATUS_OK, {0, 1, 2, 3, 4, 9}},
      {6, STATUS_ERROR, {0, 1, 2, 3, 4}},
   };
   for (const Case & c : cases)
   {
      Queue<int> q = MakeQueue(5);
      EXPECT_EQ(q.InsertItemAt(c.index, 9), c.result) << c.index;
      EXPECT_EQ(Items(q), c.expected) << c.index;
   }
}

TEST_F(QueueTest, IndexOfReturnsTheLastMatch)
{
   Queue<std::string> q;
   q.AddTail("a");
   q.AddTail("b");
   q.AddTail("a");
   EXPECT_EQ(q.IndexOf("a"), 2);
   EXPECT_EQ(q.IndexOf("b"), 1);
   EXPECT_EQ(q.IndexOf("c"), -1);
}

TEST_F(QueueTest, AddingAnItemOfTheSameQueueWhileItGrows)
{
   // Each add below finds the array full, so the item's own slot is freed by the growth.
   Queue<std::string> q;
   // Three items fill the inline slots, so adding q[0] as the fourth passes a reference into
   // storage that is about to be replaced. The value has to be secured before the old slots go.
   q.AddTail("first item, long enough to live on the heap");
   q.AddTail("second");
   q.AddTail("third");
   ASSERT_EQ(q.AddTail(q[0]), STATUS_OK);
   EXPECT_EQ(q[3], "first item, long enough to live on the heap");
   for (int i = 0; i < 4; i++) q.AddTail("x");
   ASSERT_EQ(q.GetNumItems(), 8u);  // full again
   ASSERT_EQ(q.AddHead(q[1]), STATUS_OK);
   EXPECT_EQ(q[0], "second");

   Queue<std::string> r;
   for (int i = 0; i < 8; i++) r.AddTail("item number " + std::to_string(i) + " with some length");
   ASSERT_EQ(r.InsertItemAt(2, r[6]), STATUS_OK);  // grows and shifts
   EXPECT_EQ(r[2], "item number 6 with some length");
   // The items are now 0 1 6 2 3 4 5 6 7, and r[8] is the last 7. Inserting at 5 moves everything
   // from there on by one, the referenced 7 too, giving 0 1 6 2 3 7 4 5 6 7.
   ASSERT_EQ(r.InsertItemAt(5, r[8]), STATUS_OK);  // no growth, but the item's slot is shifted
   EXPECT_EQ(r[5], "item number 7 with some length");
   EXPECT_EQ(r[6], "item number 4 with some length");
   EXPECT_EQ(r[9], "item number 7 with some length");
   // Index 1 is near the head, so item 0, the very item being inserted, is the one that moves.
   ASSERT_EQ(r.InsertItemAt(1, r[0]), STATUS_OK);  // head side
   EXPECT_EQ(r[0], "item number 0 with some length");
   EXPECT_EQ(r[1], "item number 0 with some length");
}

TEST_F(QueueTest, AssignmentAndCopies)
{
   Queue<int> q = MakeQueue(5);
   q = *&q;  // self-assignment
   EXPECT_EQ(Items(q), (std::vector<int>{0, 1, 2, 3, 4}));

   Queue<int> two = MakeQueue(2);
   q = two;
   EXPECT_EQ(Items(q), (std::vector<int>{0, 1}));

   Queue<int> ten = MakeQueue(10);
   Queue<int> small = MakeQueue(2);
   // MakeQueue() caused allocations of its own; only those of the assignment should be seen.
   AllocSizes().clear();
   small = ten;
   EXPECT_EQ(IntArraySizes(), (std::vector<size_t>{10}));  // an exact fit
   EXPECT_EQ(Items(small), Items(ten));

   Queue<std::string> s;
   s.AddTail("one");
   s.AddTail("two");
   Queue<std::string> copy(s);  // a real copy
   s[0] = "changed";
   EXPECT_EQ(copy[0], "one");
   EXPECT_EQ(copy.GetNumItems(), 2u);
}

TEST_F(QueueTest, EnsureSizeWithCountTrimsAtTheTail)
{
   Queue<Ref<RefCountable> > q;
   Ref<RefCountable> obj(new RefCountable);
   for (int i = 0; i < 5; i++) q.AddTail(obj);
   // Five slots and obj itself; trimming to two items leaves 2 + 1 = 3.
   EXPECT_EQ(obj()->GetRefCount(), 6u);
   EXPECT_EQ(q.EnsureSize(2, true), STATUS_OK);
   EXPECT_EQ(q.GetNumItems(), 2u);
   EXPECT_EQ(obj()->GetRefCount(), 3u);  // the removed slots were reset at once
}

TEST_F(QueueTest, RemovingARefReleasesItAtOnce)
{
   Queue<Ref<RefCountable> > q;
   Ref<RefCountable> a(new RefCountable);
   Ref<RefCountable> b(new RefCountable);
   q.AddTail(a);
   q.AddTail(b);
   q.AddTail(a);
   q.AddTail(b);  // heap array now
   EXPECT_EQ(a()->GetRefCount(), 3u);
   // The queue was a b a b. This leaves b a b, and the two removals below leave a alone, so b is
   // back to the one reference held here. A reference left behind in an unused slot would show up
   // in these counts.
   q.RemoveItemAt(0);
   EXPECT_EQ(a()->GetRefCount(), 2u);
   q.RemoveHead();
   q.RemoveTail();
   EXPECT_EQ(b()->GetRefCount(), 1u);
   q.Clear();
   EXPECT_EQ(a()->GetRefCount(), 1u);
}

TEST_F(QueueTest, TheFirstAddGoesStraightIntoTheInlineSlots)
{
   // Moved in: the reference is handed over, not counted up and down; copied in: counted once.
   struct Case {bool moved; uint32 initialCapacity; std::vector<size_t> allocated;};
   const Case cases[] = {{true, 3, {}}, {false, 3, {}}, {true, 0, {}}, {true, 10, {10 * sizeof(Ref<RefCountable>)}}, {false, 10, {10 * sizeof(Ref<RefCountable>)}}};
   for (const Case & c : cases)
   {
      AllocSizes().clear();
      Ref<RefCountable> held(new RefCountable);
      RefCountable * raw = held();
      // The object just made may have been recorded as well, so only the sizes added from here on
      // belong to the queue.
      const std::vector<size_t> before = AllocSizes();
      Queue<Ref<RefCountable> > q(c.initialCapacity);
      // std::move() is only a cast and only the chosen branch runs, so held keeps its object in
      // the copying cases.
      ASSERT_EQ(c.moved ? q.AddTail(std::move(held)) : q.AddTail(held), STATUS_OK);
      std::vector<size_t> added(AllocSizes().begin() + before.size(), AllocSizes().end());
      EXPECT_EQ(added, c.allocated) << c.initialCapacity;
      EXPECT_EQ(q.GetNumItems(), 1u);
      EXPECT_EQ(q[0](), raw);
      EXPECT_EQ(raw->GetRefCount(), c.moved ? 1u : 2u);
      EXPECT_EQ(held(), c.moved ? nullptr : raw);
      // The next adds work from there as from any start.
      ASSERT_EQ(q.AddHead(q[0]), STATUS_OK);
      ASSERT_EQ(q.AddTail(q[0]), STATUS_OK);
      ASSERT_EQ(q.AddTail(q[1]), STATUS_OK);   // grows out of the inline slots when there
      EXPECT_EQ(q.GetNumItems(), 4u);
      EXPECT_EQ(raw->GetRefCount(), c.moved ? 4u : 5u);
      q.Clear(true);   // the queue held the moved-in object's only references: it is gone now
      // raw dangles from here on in the moved cases, so it must not be read again.
      if (c.moved) continue;
      EXPECT_EQ(raw->GetRefCount(), 1u);
      ASSERT_EQ(q.AddTail(held), STATUS_OK);   // after a releasing Clear(), from the inline slots again when small
      EXPECT_EQ(q[0](), raw);
      EXPECT_EQ(raw->GetRefCount(), 2u);
   }
}

TEST_F(QueueTest, ClearWithReleaseStartsAgainFromTheInlineSlots)
{
   Queue<int> q = MakeQueue(5);
   // Five items live in a heap array of 8; releasing gives it up, so the next three adds fit the
   // inline slots without an allocation.
   q.Clear(true);
   EXPECT_EQ(q.GetNumItems(), 0u);
   AllocSizes().clear();
   for (int i = 0; i < 3; i++) q.AddTail(i);
   EXPECT_TRUE(AllocSizes().empty());
   q.Clear(true);  // inline: only emptied
   EXPECT_EQ(q.GetNumItems(), 0u);
   q.AddTail(7);
   EXPECT_TRUE(AllocSizes().empty());

   Queue<int> keep = MakeQueue(5);
   keep.Clear();
   AllocSizes().clear();
   for (int i = 0; i < 8; i++) keep.AddTail(i);  // the array is kept
   EXPECT_TRUE(AllocSizes().empty());
}

TEST_F(QueueTest, OutOfMemoryLeavesTheQueueUnchanged)
{
   // Three items fill the inline slots, so each of the three calls below has to allocate.
   Queue<int> q = MakeQueue(3);
   FailAllocations(true);
   StartCapture();
   EXPECT_EQ(q.AddTail(3), STATUS_ERROR);
   EXPECT_EQ(q.AddHead(3), STATUS_ERROR);
   EXPECT_EQ(q.InsertItemAt(1, 3), STATUS_ERROR);
   const std::string out = EndCapture();
   FailAllocations(false);
   EXPECT_EQ(Items(q), (std::vector<int>{0, 1, 2}));
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (../util/Queue:682)"), std::string::npos) << out;

   Queue<int> src = MakeQueue(5);
   Queue<int> dst = MakeQueue(2);
   FailAllocations(true);
   StartCapture();
   EXPECT_EQ(dst.CopyFrom(src), STATUS_ERROR);
   // The failure of the assignment is seen here only in the contents: dst keeps its two items.
   dst = src;
   EndCapture();
   FailAllocations(false);
   EXPECT_EQ(Items(dst), (std::vector<int>{0, 1}));
   EXPECT_EQ(q.AddTail(3), STATUS_OK);  // and works again afterwards

   // The first add of a queue that starts with a heap array.
   Queue<Ref<RefCountable> > big(10);
   Ref<RefCountable> item(new RefCountable);
   FailAllocations(true);
   StartCapture();
   EXPECT_EQ(big.AddTail(std::move(item)), STATUS_ERROR);
   EndCapture();
   FailAllocations(false);
   EXPECT_EQ(big.GetNumItems(), 0u);
   ASSERT_NE(item(), nullptr);   // a failed move leaves the item with its owner
   EXPECT_EQ(item()->GetRefCount(), 1u);
   EXPECT_EQ(big.AddTail(std::move(item)), STATUS_OK);
}

TEST_F(QueueTest, SizesBeyondThirtyTwoBitsFailWithoutWrapping)
{
   Queue<int> q = MakeQueue(2);
   StartCapture();
   // size + extra exceeds 2^32: treated as out of memory, nothing is asked of the allocator
   EXPECT_EQ(q.EnsureSize(0xFFFFFFFFu, false, 2), STATUS_ERROR);
   std::string out = EndCapture();
   EXPECT_TRUE(AllocSizes().empty());
   EXPECT_NE(out.find("(../util/Queue:682)"), std::string::npos) << out;

   // 2^32 - 1 items of 8 bytes: the byte count is asked for whole, not wrapped.
   Queue<uint64> big;
   FailAllocations(true);
   StartCapture();
   EXPECT_EQ(big.EnsureSize(0xFFFFFFFFu), STATUS_ERROR);
   EndCapture();
   FailAllocations(false);
   ASSERT_EQ(AllocSizes().size(), 1u);
   // The request is recorded although it is refused. 0xFFFFFFFF * 8 is 0x7FFFFFFF8, which needs 35
   // bits; cut to 32 it would be 0xFFFFFFF8.
   EXPECT_EQ(static_cast<uint64>(AllocSizes()[0]), 0xFFFFFFFFull * 8u);
   EXPECT_EQ(Items(q), (std::vector<int>{0, 1}));
}

namespace {
// Counts its live objects; a value of -1 marks a destroyed one.
struct Tracked
{
   static int & Live() {static int n = 0; return n;}
   // Declaring the copy constructor rules out an implicit move, so an item that comes to life
   // passes through one of these two constructors and is counted.
   Tracked(int v = 0) : _v(v) {Live()++;}
   Tracked(const Tracked & r) : _v(r._v) {EXPECT_NE(r._v, -1); Live()++;}
   // Assignment replaces the value of an object that already lives, so the count stays as it is.
   Tracked & operator=(const Tracked & r) {EXPECT_NE(_v, -1) << "assigned to a slot holding no item"; _v = r._v; return *this;}
   ~Tracked() {EXPECT_NE(_v, -1) << "destroyed twice"; _v = -1; Live()--;}
   bool operator==(const Tracked & r) const {return _v == r._v;}
   int _v;
};
}  // namespace

TEST_F(QueueTest, OnlyTheLiveRangeHoldsItems)
{
   // Every operation keeps exactly GetNumItems() items alive: none is built in, assigned
   // to or left in a slot outside the live range, and none is destroyed twice.
   Tracked::Live() = 0;
   {
      Queue<Tracked> q;
      auto check = [&q]() {EXPECT_EQ(Tracked::Live(), static_cast<int>(q.GetNumItems()));};
      // Every third item goes in at the head, which gives 7 at the head and 13 at the tail. The
      // temporaries die with the expression that makes them, so check() no longer counts them.
      for (int i = 0; i < 20; i++) {ASSERT_EQ((i % 3) ? q.AddTail(Tracked(i)) : q.AddHead(Tracked(i)), STATUS_OK); check();}
      for (int i = 0; i < 7; i++) {ASSERT_EQ(q.RemoveHead(), STATUS_OK); check();}
      {
         Tracked out;
         ASSERT_EQ(q.RemoveTail(out), STATUS_OK);
         // out is a Tracked of its own and counts until the inner scope ends.
         EXPECT_EQ(Tracked::Live(), static_cast<int>(q.GetNumItems()) + 1);
      }
      check();
      for (int i = 0; i < 30; i++) {ASSERT_EQ(q.AddTail(Tracked(100 + i)), STATUS_OK); check();}  // wraps and grows
      ASSERT_EQ(q.RemoveItemAt(3), STATUS_OK); check();
      ASSERT_EQ(q.RemoveItemAt(q.GetNumItems() - 4), STATUS_OK); check();
      ASSERT_EQ(q.InsertItemAt(2, Tracked(7)), STATUS_OK); check();
      ASSERT_EQ(q.InsertItemAt(q.GetNumItems() - 2, q[0]), STATUS_OK); check();
      ASSERT_EQ(q.EnsureSize(q.GetNumItems() + 5, true), STATUS_OK); check();
      ASSERT_EQ(q.EnsureSize(4, true), STATUS_OK); check();
      Queue<Tracked> copy(q);
      // The copy holds items of its own; assigning an empty queue destroys them, and only those of
      // q remain.
      EXPECT_EQ(Tracked::Live(), 2 * static_cast<int>(q.GetNumItems()));
      copy = Queue<Tracked>();
      check();
      q.Clear();
      check();
      for (int i = 0; i < 10; i++) ASSERT_EQ(q.AddTail(Tracked(i)), STATUS_OK);
      q.Clear(true);
      check();
      for (int i = 0; i < 5; i++) ASSERT_EQ(q.AddTail(Tracked(i)), STATUS_OK);
   }
   EXPECT_EQ(Tracked::Live(), 0);  // the destructor took the rest
}

TEST_F(QueueTest, BulkAppendAndRemoveAcrossTheRingWrap)
{
   // Every head position of a wrapped ring, for source and target alike.
   for (int shift = 0; shift < 8; shift++)
   {
      Queue<int> src(8), dst(8);
      for (int i = 0; i < 8; i++) {ASSERT_EQ(src.AddTail(-1), STATUS_OK); ASSERT_EQ(dst.AddTail(-1), STATUS_OK);}
      for (int i = 0; i < shift; i++) {src.RemoveHead(); dst.RemoveHead();}
      while (src.GetNumItems() > 0) src.RemoveHead();
      while (dst.GetNumItems() > 0) dst.RemoveHead();
      for (int i = 0; i < 6; i++) ASSERT_EQ(src.AddTail(10 + i), STATUS_OK);
      for (int i = 0; i < 5; i++) ASSERT_EQ(dst.AddTail(i), STATUS_OK);
      AllocSizes().clear();
      ASSERT_EQ(dst.AddTailMulti(src), STATUS_OK);
      // The 5 + 6 = 11 items do not fit in 8 slots. Room is made for all of them at once, 2 * 11 =
      // 22; adding one by one would have grown at the ninth item, to 18.
      EXPECT_EQ(IntArraySizes(), (std::vector<size_t>{22})) << "grows once, to twice the count";
      EXPECT_EQ(Items(dst), (std::vector<int>{0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 15}));
      EXPECT_EQ(Items(src), (std::vector<int>{10, 11, 12, 13, 14, 15}));

      // The runs that a walk sees cover the items in order.
      std::vector<int> walked;
      for (uint32 i = 0; i < src.GetNumItems(); )
      {
         uint32 run = 0;
         const int * p = src.GetContiguousItems(i, run);
         // A run of 0 would keep the loop from advancing, so the test stops here instead of
         // hanging.
         ASSERT_GE(run, 1u);
         for (uint32 k = 0; k < run; k++) walked.push_back(p[k]);
         i += run;
      }
      EXPECT_EQ(walked, Items(src));

      src.RemoveHeadItems(4);
      EXPECT_EQ(Items(src), (std::vector<int>{14, 15}));
      ASSERT_EQ(src.AddTail(16), STATUS_OK);
      EXPECT_EQ(Items(src), (std::vector<int>{14, 15, 16}));
      // Asking for more than the three items left just empties the queue.
      src.RemoveHeadItems(10);
      EXPECT_EQ(src.GetNumItems(), 0u);
   }

   Queue<int> self = MakeQueue(4);
   // Source and target are the same, so the number of items to append has to be fixed before the
   // first one is added; otherwise the queue would go on feeding itself.
   ASSERT_EQ(self.AddTailMulti(self), STATUS_OK);
   EXPECT_EQ(Items(self), (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3}));
   Queue<int> empty;
   ASSERT_EQ(self.AddTailMulti(empty), STATUS_OK);
   ASSERT_EQ(empty.AddTailMulti(self), STATUS_OK);
   EXPECT_EQ(Items(empty), Items(self));

   FailAllocations(true);
   StartCapture();
   // Works although allocations fail: three items need only the inline slots. The append would
   // need room for 3 + 8 = 11.
   Queue<int> full = MakeQueue(3);
   EXPECT_EQ(full.AddTailMulti(self), STATUS_ERROR);
   EndCapture();
   FailAllocations(false);
   EXPECT_EQ(Items(full), (std::vector<int>{0, 1, 2})) << "nothing is appended when there is no room";
}

TEST_F(QueueTest, BulkOperationsKeepOnlyLiveItemsAndReleaseRefs)
{
   Tracked::Live() = 0;
   {
      Queue<Tracked> a, b;
      for (int i = 0; i < 9; i++) ASSERT_EQ(a.AddTail(Tracked(i)), STATUS_OK);
      // Added at the head, so b starts as 23 22 21 20, and a's 0 to 8 follow. Removing 6 takes
      // those four plus 0 and 1, which leaves 2 in front and 13 - 6 = 7 items.
      for (int i = 0; i < 4; i++) ASSERT_EQ(b.AddHead(Tracked(20 + i)), STATUS_OK);
      ASSERT_EQ(b.AddTailMulti(a), STATUS_OK);
      EXPECT_EQ(Tracked::Live(), 9 + 13);
      b.RemoveHeadItems(6);
      EXPECT_EQ(Tracked::Live(), 9 + 7);
      EXPECT_EQ(b[0]._v, 2);
   }
   EXPECT_EQ(Tracked::Live(), 0);

   Ref<RefCountable> obj(new RefCountable);
   Queue<Ref<RefCountable> > q, r;
   for (int i = 0; i < 5; i++) q.AddTail(obj);
   ASSERT_EQ(r.AddTailMulti(q), STATUS_OK);
   EXPECT_EQ(obj()->GetRefCount(), 11u);
   r.RemoveHeadItems(3);
   EXPECT_EQ(obj()->GetRefCount(), 8u);  // released at once
   // Drops the five references in q; what remains is obj itself and the two left in r.
   q.RemoveHeadItems(99);
   EXPECT_EQ(obj()->GetRefCount(), 3u);
}

TEST(QueueDeathTest, IndexOutOfRangeIsABrokenInvariant)
{
   Queue<int> q = MakeQueue(2);
   const Queue<int> & cq = q;
   // Index 2 is still one of the three inline slots but holds no item: the limit is the count, not
   // the capacity. Both the writable and the const operator[] enforce it.
   EXPECT_DEATH(q[2] = 1, "norvex assertion failure");
   EXPECT_DEATH((void) cq[5], "norvex assertion failure");
}

}  // namespace
