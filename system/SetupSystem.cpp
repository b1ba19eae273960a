// Start-up objects and the global lock.
#include "system/SetupSystem.h"
#include "util/ObjectPool.h"

#include <csignal>
#include <new>

namespace norvex {

static uint32 _threadSetupCount = 0;
static uint32 _networkSetupCount = 0;
static Mutex * _norvexLock = nullptr;

// The lock itself belongs to no setup object: it is built on first use and
// never destroyed, so the published pointer stays valid whichever setup
// object is destroyed first.
static Mutex & GetPermanentNorvexLock()
{
   alignas(Mutex) static unsigned char storage[sizeof(Mutex)];
   static Mutex * lock = new (storage) Mutex;
   return *lock;
}

ThreadSetupSystem::ThreadSetupSystem(bool /*singleThreadOnly*/)
{
   if (++_threadSetupCount == 1) _norvexLock = &GetPermanentNorvexLock();
}

ThreadSetupSystem::~ThreadSetupSystem()
{
   // The lock is not cleaned up: a later setup object publishes it again.
   if (--_threadSetupCount == 0) _norvexLock = nullptr;
}

NetworkSetupSystem::NetworkSetupSystem()
{
   if (++_networkSetupCount == 1) (void) signal(SIGPIPE, SIG_IGN);
}

NetworkSetupSystem::~NetworkSetupSystem()
{
   --_networkSetupCount;
}

CompleteSetupSystem::CompleteSetupSystem(bool singleThreadOnly) : _threads(singleThreadOnly)
{
   // empty
}

CompleteSetupSystem::~CompleteSetupSystem()
{
   // Emptied here, while everything is still alive, so that no pooled object
   // is left for a pool's own destructor after main() has returned.
   AbstractObjectRecycler::GlobalFlushAllCachedObjects();
}

Mutex * GetGlobalNorvexLock() {return _norvexLock;}

}  // namespace norvex
