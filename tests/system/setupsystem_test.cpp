#include <gtest/gtest.h>

#include "system/SetupSystem.h"
#include "util/ObjectPool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace norvex;

namespace {

bool SigPipeIgnored()
{
   struct sigaction sa;
   sigaction(SIGPIPE, nullptr, &sa);
   return sa.sa_handler == SIG_IGN;
}

#define CHILD_CHECK(cond) do { if (!(cond)) { fprintf(stderr, "check failed: %s\n", #cond); exit(1); } } while (0)

}  // namespace

TEST(SetupSystem, NoGlobalLockWithoutASetupObject)
{
   EXPECT_EQ(GetGlobalNorvexLock(), nullptr);
   {
      ThreadSetupSystem tss;
      EXPECT_NE(GetGlobalNorvexLock(), nullptr);
   }
   EXPECT_EQ(GetGlobalNorvexLock(), nullptr);
}

// However several setup objects are destroyed, the lock stays published (and the
// same object) until the last one goes.
TEST(SetupSystem, GlobalLockSurvivesAnyDestructionOrder)
{
   std::vector<int> order = {0, 1, 2};
   do
   {
      CompleteSetupSystem * objs[3];
      for (CompleteSetupSystem *& o : objs) {o = NewObject<CompleteSetupSystem>(); ASSERT_NE(o, nullptr);}
      Mutex * lock = GetGlobalNorvexLock();
      ASSERT_NE(lock, nullptr);
      for (size_t i = 0; i < order.size(); i++)
      {
         delete objs[order[i]];
         if (i + 1 < order.size())
         {
            EXPECT_EQ(GetGlobalNorvexLock(), lock);
            EXPECT_EQ(GetGlobalNorvexLock()->Lock(), STATUS_OK);
            EXPECT_EQ(GetGlobalNorvexLock()->Unlock(), STATUS_OK);
         }
      }
      EXPECT_EQ(GetGlobalNorvexLock(), nullptr);
   }
   while (std::next_permutation(order.begin(), order.end()));
}

TEST(SetupSystemDeathTest, SigPipeIgnoredOnceAndWriteToClosedPeerFails)
{
   EXPECT_EXIT({
      // Earlier tests of this program (or earlier repeats) may have left SIGPIPE ignored.
      signal(SIGPIPE, SIG_DFL);
      CHILD_CHECK(!SigPipeIgnored());
      {
         CompleteSetupSystem outer;
         CHILD_CHECK(SigPipeIgnored());
         signal(SIGPIPE, SIG_DFL);
         {
            CompleteSetupSystem inner;   // not the first: leaves the signal alone
            CHILD_CHECK(!SigPipeIgnored());
         }
         signal(SIGPIPE, SIG_IGN);
      }
      CHILD_CHECK(SigPipeIgnored());   // the setting stays after the last one goes

      CompleteSetupSystem css;
      int fds[2];
      CHILD_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
      close(fds[1]);
      errno = 0;
      const ssize_t r = write(fds[0], "x", 1);
      CHILD_CHECK((r == -1) && (errno == EPIPE));
      close(fds[0]);
      exit(0);
   }, testing::ExitedWithCode(0), "");
}

namespace {

struct PooledThing : public RefCountable
{
   virtual ~PooledThing()
   {
      _numDestroyed++;
      if (GetGlobalNorvexLock() != nullptr) _numDestroyedWhileLockPublished++;
   }
   static int _numDestroyed;
   static int _numDestroyedWhileLockPublished;
};
int PooledThing::_numDestroyed = 0;
int PooledThing::_numDestroyedWhileLockPublished = 0;

// Holds a PooledThing of the other pool, so that flushing one pool refills the other.
struct Holder : public RefCountable
{
   Ref<PooledThing> _thing;
};

}  // namespace

TEST(SetupSystem, DestructorFlushesEveryPoolFirst)
{
   ObjectPool<PooledThing> thingPool;
   ObjectPool<Holder> holderPool;
   PooledThing::_numDestroyed = PooledThing::_numDestroyedWhileLockPublished = 0;

   CompleteSetupSystem * css = NewObject<CompleteSetupSystem>();
   ASSERT_NE(css, nullptr);
   {
      Ref<PooledThing> a(thingPool.ObtainObject()), b(thingPool.ObtainObject());
      Ref<Holder> h1(holderPool.ObtainObject()), h2(holderPool.ObtainObject());
      ASSERT_TRUE(a() && b() && h1() && h2());
      h1()->_thing.SetRef(thingPool.ObtainObject());
      h2()->_thing.SetRef(thingPool.ObtainObject());
   }
   // The things held by the holders are still in use; the two others are idle.
   EXPECT_EQ(thingPool.GetNumIdleObjects(), 2u);
   EXPECT_EQ(holderPool.GetNumIdleObjects(), 2u);

   delete css;
   EXPECT_EQ(thingPool.GetNumIdleObjects(), 0u);
   EXPECT_EQ(holderPool.GetNumIdleObjects(), 0u);
   EXPECT_EQ(PooledThing::_numDestroyed, 4);
   EXPECT_EQ(PooledThing::_numDestroyedWhileLockPublished, 4);
   EXPECT_EQ(GetGlobalNorvexLock(), nullptr);
}
