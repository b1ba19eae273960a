// Object pools: LIFO reuse, the idle cap, callbacks, flushing (also of pools
// that refill each other), out-of-memory paths and late releases at exit.
#include <gtest/gtest.h>

#include <vector>

#include "alloc_hook_support.h"
#include "util/ObjectPool.h"

using namespace norvex;
using norvex_test::AllocHookTest;

namespace {

int _live = 0;

class Thing : public RefCountable
{
public:
   Thing() {_live++;}
   virtual ~Thing() {_live--;}
   int value = 0;
};

// Objects of one pool that hold objects of another: deleting one gives the other back.
class Holder : public RefCountable
{
public:
   Holder() {_live++;}
   virtual ~Holder() {_live--;}
   Ref<Thing> held;
};

int _recycleCalls = 0;
void CountRecycle(Thing * t, void * userData)
{
   _recycleCalls++;
   t->value = 0;
   if (userData) (*static_cast<int *>(userData))++;
}
void InitThing(Thing * t, void *) {t->value = 42;}

class ObjectPoolTest : public AllocHookTest
{
protected:
   void SetUp() override {AllocHookTest::SetUp(); _live = 0; _recycleCalls = 0;}
   void TearDown() override {AllocHookTest::TearDown(); EXPECT_EQ(_live, 0);}
};

TEST_F(ObjectPoolTest, HandsOutTheMostRecentlyRecycledFirst)
{
   ObjectPool<Thing> pool(100);
   Thing * a = pool.ObtainObject();
   Thing * b = pool.ObtainObject();
   ASSERT_TRUE(a && b);
   EXPECT_NE(a, b);
   EXPECT_EQ(a->GetManager(), &pool);
   EXPECT_EQ(a->GetRefCount(), 0u);
   pool.RecycleObject(a);
   pool.RecycleObject(b);
   EXPECT_EQ(pool.ObtainObject(), b);
   EXPECT_EQ(pool.ObtainObject(), a);
   EXPECT_EQ(pool.GetNumIdleObjects(), 0u);
   delete a;
   delete b;
}

TEST_F(ObjectPoolTest, KeepsAtMostTheMaximumIdleAndRunsTheCallbackOnEvery)
{
   int userCount = 0;
   ObjectPool<Thing> pool(100, CountRecycle, &userCount);
   std::vector<Thing *> objs;
   for (int i = 0; i < 101; i++) objs.push_back(pool.ObtainObject());
   EXPECT_EQ(_live, 101);
   for (Thing * t : objs) pool.RecycleObject(t);
   EXPECT_EQ(pool.GetNumIdleObjects(), 100u);  // 100, not 101
   EXPECT_EQ(_live, 100);                      // the 101st was deleted...
   EXPECT_EQ(_recycleCalls, 101);              // ...after its callback ran
   EXPECT_EQ(userCount, 101);

   pool.RecycleObject(nullptr);
   EXPECT_EQ(_recycleCalls, 101);
   EXPECT_EQ(pool.FlushCachedObjects(), 100u);
   EXPECT_EQ(pool.FlushCachedObjects(), 0u);
   EXPECT_EQ(_live, 0);
}

TEST_F(ObjectPoolTest, InitCallbackRunsOnEveryObjectHandedOut)
{
   ObjectPool<Thing> pool(100, nullptr, nullptr, InitThing, nullptr);
   Ref<Thing> t(pool.ObtainObject());
   EXPECT_EQ(t()->value, 42);
   t()->value = 1;
   Thing * raw = t();
   t.Reset();
   Ref<Thing> again(pool.ObtainObject());
   EXPECT_EQ(again(), raw);
   EXPECT_EQ(again()->value, 42);
}

TEST_F(ObjectPoolTest, TheLastCountingRefReturnsAPooledObject)
{
   ObjectPool<Thing> pool(100, CountRecycle);
   Thing * raw = pool.ObtainObject();
   {
      Ref<Thing> a(raw);
      Ref<Thing> b(a);
      a()->value = 5;
   }
   EXPECT_EQ(pool.GetNumIdleObjects(), 1u);
   EXPECT_EQ(_recycleCalls, 1);
   EXPECT_EQ(raw->GetManager(), &pool);  // still marked while idle
   EXPECT_EQ(raw->value, 0);
   EXPECT_EQ(_live, 1);

   Ref<Thing> unpooled(new Thing);
   unpooled.Reset();
   EXPECT_EQ(_live, 1);                  // deleted, not pooled
   EXPECT_EQ(pool.GetNumIdleObjects(), 1u);
}

TEST_F(ObjectPoolTest, GlobalFlushEmptiesPoolsThatRefillEachOther)
{
   // The global list runs newest first: thingPool is flushed (empty) before
   // holderPool, whose flush then gives Things back to thingPool, already passed.
   ObjectPool<Holder> holderPool(100);
   ObjectPool<Thing> thingPool(100);
   {
      std::vector<Ref<Holder> > holders;
      for (int i = 0; i < 3; i++)
      {
         holders.push_back(Ref<Holder>(holderPool.ObtainObject()));
         holders.back()()->held.SetRef(thingPool.ObtainObject());
      }
   }
   EXPECT_EQ(holderPool.GetNumIdleObjects(), 3u);
   EXPECT_EQ(thingPool.GetNumIdleObjects(), 0u);  // each Thing is held by an idle Holder

   AbstractObjectRecycler::GlobalFlushAllCachedObjects();
   EXPECT_EQ(holderPool.GetNumIdleObjects(), 0u);
   EXPECT_EQ(thingPool.GetNumIdleObjects(), 0u);
   EXPECT_EQ(_live, 0);
}

TEST_F(ObjectPoolTest, FlushDeletesObjectsThatADeletionReturnsToTheSamePool)
{
   class Chain : public RefCountable
   {
   public:
      Chain() {_live++;}
      virtual ~Chain() {_live--;}
      Ref<Chain> next;
   };
   ObjectPool<Chain> pool(100);
   {
      Ref<Chain> a(pool.ObtainObject());
      Ref<Chain> b(pool.ObtainObject());
      a()->next = b;
   }
   // a is idle and still holds b; deleting a gives b back to the pool mid-flush.
   EXPECT_EQ(pool.GetNumIdleObjects(), 1u);
   EXPECT_EQ(pool.FlushCachedObjects(), 2u);
   EXPECT_EQ(pool.GetNumIdleObjects(), 0u);
   EXPECT_EQ(_live, 0);
}

TEST_F(ObjectPoolTest, DestructorDeletesIdleObjectsAndUnlinks)
{
   {
      ObjectPool<Thing> pool(100);
      pool.RecycleObject(pool.ObtainObject());
      pool.RecycleObject(pool.ObtainObject());
   }
   EXPECT_EQ(_live, 0);
   AbstractObjectRecycler::GlobalFlushAllCachedObjects();  // the destroyed pool is no longer listed
}

TEST_F(ObjectPoolTest, OutOfMemoryOnCreationReturnsNullAndLogs)
{
   ObjectPool<Thing> pool(100);
   FailAllocations(true);
   StartCapture();
   Thing * t = pool.ObtainObject();
   const std::string out = EndCapture();
   FailAllocations(false);
   EXPECT_EQ(t, nullptr);
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (../util/ObjectPool:149)"), std::string::npos) << out;
}

TEST_F(ObjectPoolTest, FailedAppendWhileRecyclingDeletesTheObject)
{
   ObjectPool<Thing> pool(100);
   std::vector<Thing *> objs;
   for (int i = 0; i < 4; i++) objs.push_back(pool.ObtainObject());
   for (int i = 0; i < 3; i++) pool.RecycleObject(objs[i]);  // the cache's inline slots
   EXPECT_EQ(_live, 4);
   FailAllocations(true);
   StartCapture();
   pool.RecycleObject(objs[3]);  // the cache would have to grow
   const std::string out = EndCapture();
   FailAllocations(false);
   EXPECT_EQ(pool.GetNumIdleObjects(), 3u);
   EXPECT_EQ(_live, 3);
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (../util/Queue:682)"), std::string::npos) << out;
}

// An object held by a static that is destroyed after the pool's accessor ran:
// it is released during static destruction and must still find its pool.
struct LateHolder
{
   Ref<Thing> ref;
};

ObjectPool<Thing> * GetLatePool()
{
   static ImmortalObjectPool<Thing> _latePool(100, CountRecycle);
   return _latePool.GetPool();
}

void ReleaseAtExit()
{
   static LateHolder holder;  // constructed before the pool, so destroyed after it would be
   holder.ref.SetRef(GetLatePool()->ObtainObject());
   exit(0);
}

TEST_F(ObjectPoolTest, StaticObjectsReleasedAfterMainStillFindTheirPool)
{
   EXPECT_EXIT(ReleaseAtExit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ObjectPoolTest, ImmortalPoolIsListedForTheGlobalFlush)
{
   GetLatePool()->RecycleObject(GetLatePool()->ObtainObject());
   EXPECT_EQ(GetLatePool()->GetNumIdleObjects(), 1u);
   AbstractObjectRecycler::GlobalFlushAllCachedObjects();
   EXPECT_EQ(GetLatePool()->GetNumIdleObjects(), 0u);
}

}  // namespace
