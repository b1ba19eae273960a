// Memory-allocator policies.
#include "system/MemoryAllocator.h"

namespace norvex {

// Each method of this proxy tests the slave reference first, because a proxy may end the chain;
// with no slave the request is granted.
status_t ProxyMemoryAllocator::AboutToAllocate(uint32 currentlyAllocatedBytes, uint32 allocRequestBytes)
{
   return _slaveRef() ? _slaveRef()->AboutToAllocate(currentlyAllocatedBytes, allocRequestBytes) : STATUS_OK;
}

void ProxyMemoryAllocator::AboutToFree(uint32 currentlyAllocatedBytes, uint32 freeBytes)
{
   if (_slaveRef()) _slaveRef()->AboutToFree(currentlyAllocatedBytes, freeBytes);
}

void ProxyMemoryAllocator::AllocationFailed(uint32 currentlyAllocatedBytes, uint32 allocRequestBytes)
{
   if (_slaveRef())
   {
      // The slave's flag is raised before its callback runs, so HasAllocationFailed() already
      // answers true inside it. This proxy's own flag is not touched here.
      _slaveRef()->SetAllocationHasFailed(true);
      _slaveRef()->AllocationFailed(currentlyAllocatedBytes, allocRequestBytes);
   }
}

void ProxyMemoryAllocator::SetAllocationHasFailed(bool hasFailed)
{
   MemoryAllocator::SetAllocationHasFailed(hasFailed);
   // Passing the flag on after storing it keeps every proxy down the chain in agreement, both when
   // it is set and when it is cleared.
   if (_slaveRef()) _slaveRef()->SetAllocationHasFailed(hasFailed);
}

uint32 ProxyMemoryAllocator::GetMaxNumBytes() const
{
   return _slaveRef() ? _slaveRef()->GetMaxNumBytes() : NO_LIMIT;
}

uint32 ProxyMemoryAllocator::GetNumAvailableBytes(uint32 currentlyAllocatedBytes) const
{
   return _slaveRef() ? _slaveRef()->GetNumAvailableBytes(currentlyAllocatedBytes) : NO_LIMIT;
}

// With a limit of 100 and 60 bytes in use, a request for 40 passes (60 > 60 is false) and one for
// 41 is refused (60 > 59). The slave is asked only after this limit passes.
status_t UsageLimitProxyMemoryAllocator::AboutToAllocate(uint32 currentlyAllocatedBytes, uint32 allocRequestBytes)
{
   // Written so that no sum can wrap around.
   if ((allocRequestBytes > _maxBytes) || (currentlyAllocatedBytes > _maxBytes - allocRequestBytes)) return STATUS_ERROR;
   return ProxyMemoryAllocator::AboutToAllocate(currentlyAllocatedBytes, allocRequestBytes);
}

uint32 UsageLimitProxyMemoryAllocator::GetMaxNumBytes() const
{
   const uint32 slaveMax = ProxyMemoryAllocator::GetMaxNumBytes();
   return (_maxBytes < slaveMax) ? _maxBytes : slaveMax;
}

uint32 UsageLimitProxyMemoryAllocator::GetNumAvailableBytes(uint32 currentlyAllocatedBytes) const
{
   // SetMaxNumBytes() can lower the limit below current use; the unsigned difference would then
   // wrap, so 0 is reported.
   const uint32 mine = (currentlyAllocatedBytes < _maxBytes) ? (_maxBytes - currentlyAllocatedBytes) : 0;
   const uint32 slaveAvail = ProxyMemoryAllocator::GetNumAvailableBytes(currentlyAllocatedBytes);
   return (mine < slaveAvail) ? mine : slaveAvail;
}

void AutoCleanupProxyMemoryAllocator::AllocationFailed(uint32 /*currentlyAllocatedBytes*/, uint32 /*allocRequestBytes*/)
{
   for (uint32 i = 0; i < _callbacks.GetNumItems(); i++)
   {
      const OutOfMemoryCallbackRef cb = _callbacks[i];  // keeps it alive should it drop itself from the queue
      // Null entries in the queue are skipped.
      if (cb()) cb()->OutOfMemory();
   }
}

int MemoryParanoiaCheckBuffer(void * /*buffer*/, bool /*crashIfInvalid*/) {return 0;}

}  // namespace norvex
