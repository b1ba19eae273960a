// Memory-allocator policies: objects asked before every allocation and told
// of every free, so that a program can watch and limit its heap use. They are
// shared through Ref and usually chained: each proxy forwards to its slave.
// Nothing in the library allocates through them unless a caller does.
#ifndef NORVEX_MEMORYALLOCATOR_H
#define NORVEX_MEMORYALLOCATOR_H

#include "util/NorvexDefs.h"
#include "util/Queue.h"
#include "util/RefCount.h"

namespace norvex {

class MemoryAllocator : public RefCountable
{
public:
   MemoryAllocator() : _hasAllocationFailed(false) {}
   virtual ~MemoryAllocator() {}

   /** Asked before an allocation; STATUS_ERROR refuses it. */
   virtual status_t AboutToAllocate(uint32 currentlyAllocatedBytes, uint32 allocRequestBytes) = 0;

   /** Told before memory is freed. */
   virtual void AboutToFree(uint32 currentlyAllocatedBytes, uint32 freeBytes) = 0;

   /** Told after an allocation was refused or failed. */
   virtual void AllocationFailed(uint32 currentlyAllocatedBytes, uint32 allocRequestBytes) = 0;

   virtual void SetAllocationHasFailed(bool hasFailed) {_hasAllocationFailed = hasFailed;}

   virtual uint32 GetMaxNumBytes() const = 0;
   virtual uint32 GetNumAvailableBytes(uint32 currentlyAllocatedBytes) const = 0;

   /** True once an allocation failed (until the flag is set back). */
   bool HasAllocationFailed() const {return _hasAllocationFailed;}

private:
   bool _hasAllocationFailed;
};
typedef Ref<MemoryAllocator> MemoryAllocatorRef;

/** Forwards everything to its slave; without a slave it allows everything. */
class ProxyMemoryAllocator : public MemoryAllocator
{
public:
   explicit ProxyMemoryAllocator(const MemoryAllocatorRef & slaveRef) : _slaveRef(slaveRef) {}
   virtual ~ProxyMemoryAllocator() {}

   virtual status_t AboutToAllocate(uint32 currentlyAllocatedBytes, uint32 allocRequestBytes) override;
   virtual void AboutToFree(uint32 currentlyAllocatedBytes, uint32 freeBytes) override;
   virtual void AllocationFailed(uint32 currentlyAllocatedBytes, uint32 allocRequestBytes) override;
   virtual void SetAllocationHasFailed(bool hasFailed) override;
   virtual uint32 GetMaxNumBytes() const override;
   virtual uint32 GetNumAvailableBytes(uint32 currentlyAllocatedBytes) const override;

   const MemoryAllocatorRef & GetSlave() const {return _slaveRef;}

private:
   MemoryAllocatorRef _slaveRef;
};

/** Refuses any allocation that would take the total beyond (maxBytes). */
class UsageLimitProxyMemoryAllocator : public ProxyMemoryAllocator
{
public:
   UsageLimitProxyMemoryAllocator(const MemoryAllocatorRef & slaveRef, uint32 maxBytes) : ProxyMemoryAllocator(slaveRef), _maxBytes(maxBytes) {}
   virtual ~UsageLimitProxyMemoryAllocator() {}

   virtual status_t AboutToAllocate(uint32 currentlyAllocatedBytes, uint32 allocRequestBytes) override;
   virtual uint32 GetMaxNumBytes() const override;
   virtual uint32 GetNumAvailableBytes(uint32 currentlyAllocatedBytes) const override;

   void SetMaxNumBytes(uint32 maxBytes) {_maxBytes = maxBytes;}

private:
   uint32 _maxBytes;
};

/** Something that can free memory when an allocation fails. */
class OutOfMemoryCallback : public RefCountable
{
public:
   OutOfMemoryCallback() {}
   virtual ~OutOfMemoryCallback() {}

   virtual void OutOfMemory() = 0;
};
typedef Ref<OutOfMemoryCallback> OutOfMemoryCallbackRef;

/** On a failed allocation, runs its out-of-memory callbacks in order (the slave is not told). */
class AutoCleanupProxyMemoryAllocator : public ProxyMemoryAllocator
{
public:
   explicit AutoCleanupProxyMemoryAllocator(const MemoryAllocatorRef & slaveRef) : ProxyMemoryAllocator(slaveRef), _callbacks(3) {}
   virtual ~AutoCleanupProxyMemoryAllocator() {}

   virtual void AllocationFailed(uint32 currentlyAllocatedBytes, uint32 allocRequestBytes) override;

   Queue<OutOfMemoryCallbackRef> & GetCallbacksQueue() {return _callbacks;}
   const Queue<OutOfMemoryCallbackRef> & GetCallbacksQueue() const {return _callbacks;}

private:
   Queue<OutOfMemoryCallbackRef> _callbacks;
};

/** Memory-tracking check; this build tracks nothing, so it checks nothing and returns 0. */
int MemoryParanoiaCheckBuffer(void * buffer, bool crashIfInvalid = true);

}  // namespace norvex

#endif
