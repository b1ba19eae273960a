/*
 * Drives the proxy allocators with plain numbers instead of real allocations, and checks what each
 * stage answers and what it passes to its slave. Chains are built back to front: the last stage is
 * created first and held by a ref, then handed to the proxy placed before it. RecordingAllocator
 * ends a chain and logs its calls as text, so one comparison covers their order, arguments and
 * absence. OrderCallback does the same for cleanup callbacks by writing ids to a vector owned by
 * the test.
 */
#include <gtest/gtest.h>

#include "system/MemoryAllocator.h"

#include <string>
#include <vector>

using namespace norvex;

namespace {

// Records what reaches the end of a chain.
class RecordingAllocator : public MemoryAllocator
{
public:
   explicit RecordingAllocator(status_t answer = STATUS_OK, uint32 maxBytes = NO_LIMIT) : _answer(answer), _maxBytes(maxBytes) {}

   // The answer is fixed by the test and does not depend on the numbers, so a refusal seen at the
   // front of a chain must have been passed back unchanged.
   virtual status_t AboutToAllocate(uint32 cur, uint32 req) override {_calls.push_back("alloc " + std::to_string(cur) + " " + std::to_string(req)); return _answer;}
   virtual void AboutToFree(uint32 cur, uint32 n) override {_calls.push_back("free " + std::to_string(cur) + " " + std::to_string(n));}
   virtual void AllocationFailed(uint32 cur, uint32 req) override {_calls.push_back("failed " + std::to_string(cur) + " " + std::to_string(req));}
   virtual uint32 GetMaxNumBytes() const override {return _maxBytes;}
   // Clamped at 0 because the unsigned difference would wrap: with a maximum of 777, 700 bytes in
   // use leave 77 and 800 leave 0.
   virtual uint32 GetNumAvailableBytes(uint32 cur) const override {return (cur < _maxBytes) ? (_maxBytes - cur) : 0;}

   // Public so that a test can change the answer or clear the log halfway through.
   status_t _answer;
   uint32 _maxBytes;
   std::vector<std::string> _calls;
};

// Keeps a reference to the log, not a copy, so the vector must still exist whenever OutOfMemory()
// runs.
class OrderCallback : public OutOfMemoryCallback
{
public:
   OrderCallback(std::vector<int> & log, int id) : _log(log), _id(id) {}
   virtual void OutOfMemory() override {_log.push_back(_id);}
private:
   std::vector<int> & _log;
   int _id;
};

}  // namespace

TEST(UsageLimitProxyMemoryAllocator, RefusesBeyondTheLimitWithoutWrapping)
{
   struct Case {uint32 maxBytes; uint32 current; uint32 request; status_t expected;};
   // A request may fill the limit exactly but not pass it. Usage already above the limit is
   // refused even for 0 bytes (1200 of 1000), while usage equal to it is not. The large values
   // catch a check that adds in 32 bits: the wrapped sum 0x100 would look well below 1000.
   // NO_LIMIT still refuses a total that does not fit in 32 bits.
   const Case cases[] = {
      {1000, 0, 1000, STATUS_OK},
      {1000, 0, 1001, STATUS_ERROR},
      {1000, 600, 400, STATUS_OK},
      {1000, 600, 401, STATUS_ERROR},
      {1000, 1200, 0, STATUS_ERROR},
      {1000, 1000, 0, STATUS_OK},
      {1000, 0, 0xFFFFFFFFu, STATUS_ERROR},
      {1000, 0xFFFFFF00u, 0x200, STATUS_ERROR},              // current + request wraps to 0x100
      {0xFFFFFFF0u, 0xFFFFFF00u, 0x100, STATUS_ERROR},       // wraps to 0
      {0xFFFFFFF0u, 0xFFFFFF00u, 0xF0, STATUS_OK},
      {NO_LIMIT, 0xFFFFFFFFu, 1, STATUS_ERROR},
      {NO_LIMIT, 0xFFFFFFFEu, 1, STATUS_OK},
      {0, 0, 0, STATUS_OK},
      {0, 0, 1, STATUS_ERROR},
   };
   for (const Case & c : cases)
   {
      UsageLimitProxyMemoryAllocator a(MemoryAllocatorRef(), c.maxBytes);
      EXPECT_EQ(a.AboutToAllocate(c.current, c.request), c.expected) << c.maxBytes << " " << c.current << " " << c.request;
   }
}

TEST(UsageLimitProxyMemoryAllocator, LimitsAndAvailableBytesAreTheSmallerOfTheChain)
{
   // There is no slave here, so the proxy's own limit alone decides. Usage of 1200 must give 0
   // available bytes, not a wrapped difference.
   UsageLimitProxyMemoryAllocator a(MemoryAllocatorRef(), 1000);
   EXPECT_EQ(a.GetMaxNumBytes(), 1000u);
   EXPECT_EQ(a.GetNumAvailableBytes(0), 1000u);
   EXPECT_EQ(a.GetNumAvailableBytes(600), 400u);
   EXPECT_EQ(a.GetNumAvailableBytes(1000), 0u);
   EXPECT_EQ(a.GetNumAvailableBytes(1200), 0u);
   a.SetMaxNumBytes(2000);
   EXPECT_EQ(a.GetMaxNumBytes(), 2000u);
   EXPECT_EQ(a.AboutToAllocate(1200, 700), STATUS_OK);

   // A tighter slave limits the outer one, and its refusal counts too.
   MemoryAllocatorRef inner(NewObject<UsageLimitProxyMemoryAllocator>(MemoryAllocatorRef(), 500));
   ASSERT_NE(inner(), nullptr);
   // Each answer is the smaller of the two stages: at 100 bytes in use the outer has 900 left and
   // the inner 400, and at 700 the outer has 300 but the inner 0. A request for 600 passes the
   // outer limit and is refused by the inner one.
   UsageLimitProxyMemoryAllocator outer(inner, 1000);
   EXPECT_EQ(outer.GetMaxNumBytes(), 500u);
   EXPECT_EQ(outer.GetNumAvailableBytes(100), 400u);
   EXPECT_EQ(outer.GetNumAvailableBytes(700), 0u);
   EXPECT_EQ(outer.AboutToAllocate(0, 500), STATUS_OK);
   EXPECT_EQ(outer.AboutToAllocate(0, 600), STATUS_ERROR);
}

TEST(ProxyMemoryAllocator, WithoutSlaveAllowsEverything)
{
   // The extra parentheses keep this from being parsed as a function declaration.
   ProxyMemoryAllocator p((MemoryAllocatorRef()));
   EXPECT_EQ(p.AboutToAllocate(0xFFFFFFFFu, 0xFFFFFFFFu), STATUS_OK);
   EXPECT_EQ(p.GetMaxNumBytes(), 0xFFFFFFFFu);
   EXPECT_EQ(p.GetNumAvailableBytes(12345), 0xFFFFFFFFu);
   // Both notifications must cope with the missing slave. AllocationFailed() also leaves the
   // proxy's own flag unset; just the explicit setter below changes it.
   p.AboutToFree(10, 10);
   p.AllocationFailed(10, 10);
   EXPECT_FALSE(p.HasAllocationFailed());
   p.SetAllocationHasFailed(true);
   EXPECT_TRUE(p.HasAllocationFailed());
}

TEST(ProxyMemoryAllocator, ForwardsToItsSlave)
{
   RecordingAllocator * rec = NewObject<RecordingAllocator>(STATUS_ERROR, 777);
   ASSERT_NE(rec, nullptr);
   // The ref owns the recorder; the raw pointer stays usable for inspection as long as the ref
   // lives.
   MemoryAllocatorRef recRef(rec);
   ProxyMemoryAllocator p(recRef);

   EXPECT_EQ(p.AboutToAllocate(1, 2), STATUS_ERROR);
   p.AboutToFree(3, 4);
   EXPECT_EQ(p.GetMaxNumBytes(), 777u);
   EXPECT_EQ(p.GetNumAvailableBytes(700), 77u);
   EXPECT_FALSE(rec->HasAllocationFailed());
   p.AllocationFailed(5, 6);
   EXPECT_TRUE(rec->HasAllocationFailed());      // told before its AllocationFailed
   EXPECT_EQ(rec->_calls, std::vector<std::string>({"alloc 1 2", "free 3 4", "failed 5 6"}));

   // Setting the flag on the proxy reaches the slave in both directions, clearing as well as
   // setting.
   p.SetAllocationHasFailed(false);
   EXPECT_FALSE(rec->HasAllocationFailed());
   p.SetAllocationHasFailed(true);
   EXPECT_TRUE(p.HasAllocationFailed());
   EXPECT_TRUE(rec->HasAllocationFailed());

   // A usage limit that allows asks the slave, one that refuses does not.
   rec->_calls.clear();
   rec->_answer = STATUS_OK;
   UsageLimitProxyMemoryAllocator limit(recRef, 100);
   EXPECT_EQ(limit.AboutToAllocate(50, 50), STATUS_OK);
   EXPECT_EQ(limit.AboutToAllocate(50, 51), STATUS_ERROR);
   EXPECT_EQ(rec->_calls, std::vector<std::string>({"alloc 50 50"}));
}

TEST(AutoCleanupProxyMemoryAllocator, RunsCallbacksInOrderSkippingNulls)
{
   RecordingAllocator * rec = NewObject<RecordingAllocator>();
   ASSERT_NE(rec, nullptr);
   MemoryAllocatorRef recRef(rec);
   AutoCleanupProxyMemoryAllocator a(recRef);

   std::vector<int> order;
   Queue<OutOfMemoryCallbackRef> & q = a.GetCallbacksQueue();
   ASSERT_EQ(q.AddTail(OutOfMemoryCallbackRef(NewObject<OrderCallback>(order, 1))), STATUS_OK);
   ASSERT_EQ(q.AddTail(OutOfMemoryCallbackRef()), STATUS_OK);
   ASSERT_EQ(q.AddTail(OutOfMemoryCallbackRef(NewObject<OrderCallback>(order, 2))), STATUS_OK);
   ASSERT_EQ(q.AddTail(OutOfMemoryCallbackRef(NewObject<OrderCallback>(order, 3))), STATUS_OK);
   // The null entry counts as an item; it is skipped when the callbacks run, not when it is added.
   EXPECT_EQ(static_cast<const AutoCleanupProxyMemoryAllocator &>(a).GetCallbacksQueue().GetNumItems(), 4u);

   a.AllocationFailed(10, 20);
   EXPECT_EQ(order, std::vector<int>({1, 2, 3}));
   EXPECT_TRUE(rec->_calls.empty());          // the slave is not told
   EXPECT_FALSE(rec->HasAllocationFailed());

   // Everything else still goes through to the slave.
   EXPECT_EQ(a.AboutToAllocate(1, 2), STATUS_OK);
   EXPECT_EQ(rec->_calls, std::vector<std::string>({"alloc 1 2"}));
}

// The chain as a caller uses it: a refused request is reported back through
// AllocationFailed(), which reaches the cleanup stage behind the limit.
TEST(MemoryAllocatorChain, RefusalOverTheLimitRunsTheCleanupCallbacks)
{
   std::vector<int> order;
   AutoCleanupProxyMemoryAllocator * cleanup = NewObject<AutoCleanupProxyMemoryAllocator>(MemoryAllocatorRef());
   ASSERT_NE(cleanup, nullptr);
   MemoryAllocatorRef cleanupRef(cleanup);
   for (int id : {1, 2}) ASSERT_EQ(cleanup->GetCallbacksQueue().AddTail(OutOfMemoryCallbackRef(NewObject<OrderCallback>(order, id))), STATUS_OK);
   UsageLimitProxyMemoryAllocator limit(cleanupRef, 1000);

   struct Case { uint32 current; uint32 request; bool refused; };
   // The last row wraps to 1 in 32 bits, so a plain sum would be accepted and the cleanup would
   // never start.
   const Case cases[] = {{0, 1000, false}, {600, 400, false}, {600, 401, true}, {0xFFFFFFFFu, 2, true}};
   for (const Case & c : cases)
   {
      order.clear();
      // The flag would otherwise carry over from a refused row into the next one.
      cleanup->SetAllocationHasFailed(false);
      const bool refused = (limit.AboutToAllocate(c.current, c.request) != STATUS_OK);
      EXPECT_EQ(refused, c.refused) << c.current << " + " << c.request;
      // AboutToAllocate() only refuses; the cleanup starts when the caller reports the failure to
      // the front of the chain. The limit stage then sets the flag on the cleanup stage before
      // forwarding the call.
      if (refused) limit.AllocationFailed(c.current, c.request);
      EXPECT_EQ(order, c.refused ? std::vector<int>({1, 2}) : std::vector<int>()) << c.current << " + " << c.request;
      EXPECT_EQ(cleanup->HasAllocationFailed(), c.refused);
   }
}

TEST(MemoryParanoiaCheckBuffer, ChecksNothing)
{
   char buf[4];
   EXPECT_EQ(MemoryParanoiaCheckBuffer(buf, true), 0);
   EXPECT_EQ(MemoryParanoiaCheckBuffer(nullptr, false), 0);
}
