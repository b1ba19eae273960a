#include "iogateway/GatewayThreadBuffers.h"

#include <new>

#include "iogateway/MessageIOGateway.h"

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
   if (&shared == &_gatherBuffer) _lastCount = 0;  // its bytes are about to be written
   if ((shared()) && (shared()->SetNumBytes(GATEWAY_SCRATCH_SIZE, false) == STATUS_OK)) return shared;  // the allocation is kept
   shared = GetByteBufferFromPool(GATEWAY_SCRATCH_SIZE);
   return shared;
}

GatheredFrameList * GatewayThreadBuffers::AcquireFrameList()
{
   if (_framesInUse == false)
   {
      _framesInUse = true;
      _lastCount = 0;
      KeepFrameBytesFrom(0);
      _frames.Clear(false);  // the storage stays
      return &_frames;
   }
   return NewObject<GatheredFrameList>();  // taken by an outer pass
}

void GatewayThreadBuffers::ReleaseFrameList(GatheredFrameList * list)
{
   if (list == &_frames) _framesInUse = false;  // its frames stay for the next pass
                    else delete list;
}

uint32 GatewayThreadBuffers::AcquireLastFrames(Ref<ByteBuffer> & retGather, GatheredFrameList * & retFrames)
{
   if ((_framesInUse) || (_gatherBuffer() == nullptr) || (_gatherBuffer()->GetRefCount() > 1)) return 0;
   if (_gatherBuffer()->SetNumBytes(GATEWAY_SCRATCH_SIZE, false) != STATUS_OK) return 0;  // (the allocation is kept, and so are its bytes)
   retGather = _gatherBuffer;
   _framesInUse = true;
   retFrames = &_frames;
   return TakeLastFrameCount();
}

void GatewayThreadBuffers::KeepFrameBytesAux(uint32 index)
{
   const ByteBuffer * gather = _gatherBuffer();
   const uint32 n = _frames.GetNumItems();
   for (uint32 i = index; (i < n) && (_numOnlyCopies > 0); i++)
   {
      GatheredFrame & f = *_frames.GetItemAt(i);
      if (f._onlyCopy == false) continue;
      f._onlyCopy = false;
      _numOnlyCopies--;
      const Message * msg = f._msg();
      if ((gather == nullptr) || (msg == nullptr) || (msg->GetQueuedCount() == 0) || (msg->HasFlatCache())) continue;
      const uint32 bodyStart = ((i > 0) ? _frames.GetItemAt(i - 1)->_end : 0) + MESSAGE_FRAME_HEADER_SIZE;
      msg->OfferFlatCache(gather->GetBuffer() + bodyStart, f._end - bodyStart, 1, f._stamp);
   }
}

uint32 GatewayThreadBuffers::TakeLastFrameCount()
{
   const uint32 n = ((_lastCount > 0) && (_lastStamp == GetLatestMessageChangeStamp())) ? _lastCount : 0;
   _lastCount = 0;
   return (n <= _frames.GetNumItems()) ? n : _frames.GetNumItems();
}

}  // namespace norvex
