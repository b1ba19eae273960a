#include "iogateway/GatewayThreadBuffers.h"

#include <new>

namespace norvex {

namespace {

// Frees the thread's buffers when the thread ends. The helper itself lives in trivially
// destructible storage, so a gateway pass during the thread's own teardown still finds it.
struct GatewayThreadBuffersReaper
{
   explicit GatewayThreadBuffersReaper(GatewayThreadBuffers * b) : _buffers(b) {}
   ~GatewayThreadBuffersReaper() {_buffers->ReleaseBuffers();}
   GatewayThreadBuffers * _buffers;
};

}  // namespace

GatewayThreadBuffers & GatewayThreadBuffers::ForThisThread()
{
   alignas(GatewayThreadBuffers) static thread_local unsigned char storage[sizeof(GatewayThreadBuffers)];
   static thread_local GatewayThreadBuffers * buffers = nullptr;
   if (buffers == nullptr)
   {
      buffers = new (static_cast<void *>(storage)) GatewayThreadBuffers();
      static thread_local GatewayThreadBuffersReaper reaper(buffers);
      (void) reaper;
   }
   return *buffers;
}

Ref<ByteBuffer> GatewayThreadBuffers::Acquire(Ref<ByteBuffer> & shared)
{
   if ((shared()) && (shared()->GetRefCount() > 1)) return GetByteBufferFromPool(GATEWAY_SCRATCH_SIZE);  // taken by an outer pass
   if ((shared()) && (shared()->SetNumBytes(GATEWAY_SCRATCH_SIZE, false) == STATUS_OK)) return shared;  // the allocation is kept
   shared = GetByteBufferFromPool(GATEWAY_SCRATCH_SIZE);
   return shared;
}

GatheredFrameList * GatewayThreadBuffers::AcquireFrameList()
{
   if (_framesInUse == false)
   {
      _framesInUse = true;
      return &_frames;
   }
   return NewObject<GatheredFrameList>();  // taken by an outer pass
}

void GatewayThreadBuffers::ReleaseFrameList(GatheredFrameList * list)
{
   if (list == &_frames)
   {
      _frames.Clear(false);  // the storage stays for the next pass
      _framesInUse = false;
   }
   else delete list;
}

}  // namespace norvex
