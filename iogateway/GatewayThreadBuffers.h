// The scratch buffers that all gateways of one thread share: the chunk that
// every input pass reads into, the buffer into which every output pass
// gathers its small frames, and the list of the frames gathered. Between passes a gateway keeps only what it still
// needs (a partial frame of its own size, its unsent bytes); the scratch stays
// with the thread, so ten thousand idle or half-sent connections do not hold
// ten thousand 64 KB chunks.
//
// Acquire*() hands out the thread's buffer, or, when that one is still held
// (a pass nested inside a callback of another gateway's pass), a buffer of its
// own that goes away with the Ref. A pass drops its Ref before it returns, and
// gives its frame list back with ReleaseFrameList().
// The helper is created on first use in each thread and never destroyed; its
// buffers are released when the thread ends.
#ifndef NORVEX_GATEWAYTHREADBUFFERS_H
#define NORVEX_GATEWAYTHREADBUFFERS_H

#include "message/Message.h"
#include "util/ByteBuffer.h"
#include "util/Queue.h"

namespace norvex {

/** A frame that an output pass gathered: its message, where it ends in the gather buffer,
  * GetLatestMessageChangeStamp() as it was made, and whether its body is part of the
  * compression stream. */
struct GatheredFrame
{
   GatheredFrame() : _end(0), _stamp(0), _compressed(false) {}
   GatheredFrame(Ref<Message> && msg, uint32 end, uint64 stamp, bool compressed) : _msg(std::move(msg)), _end(end), _stamp(stamp), _compressed(compressed) {}
   Ref<Message> _msg;
   uint32 _end;
   uint64 _stamp;
   bool _compressed;
};
typedef Queue<GatheredFrame> GatheredFrameList;

/** Size of the shared input chunk and of the shared gather buffer. */
constexpr uint32 GATEWAY_SCRATCH_SIZE = 64 * 1024;

class GatewayThreadBuffers
{
public:
   /** The helper of the calling thread. */
   static GatewayThreadBuffers & ForThisThread();

   /** A buffer of GATEWAY_SCRATCH_SIZE bytes to read into; null Ref on out of memory. */
   Ref<ByteBuffer> AcquireInputChunk() {return Acquire(_inputChunk);}
   /** A buffer of GATEWAY_SCRATCH_SIZE bytes to gather frames in; null Ref on out of memory. */
   Ref<ByteBuffer> AcquireGatherBuffer() {return Acquire(_gatherBuffer);}

   /** An empty list for the frames of one output pass (the thread's own, or, for a nested
     * pass, one made for it); null on out of memory. Give it back with ReleaseFrameList(). */
   GatheredFrameList * AcquireFrameList();
   /** Empties a list from AcquireFrameList() (its messages are let go) and takes it back. */
   void ReleaseFrameList(GatheredFrameList * list);

   /** Whether (buf) is one of this thread's shared buffers (which no gateway may keep). */
   bool IsSharedBuffer(const ByteBuffer * buf) const {return (buf) && ((buf == _inputChunk()) || (buf == _gatherBuffer()));}

   /** Lets go of both buffers (at thread end). */
   void ReleaseBuffers() {_inputChunk.Reset(); _gatherBuffer.Reset(); _frames.Clear(true);}

private:
   GatewayThreadBuffers() : _framesInUse(false) {}
   GatewayThreadBuffers(const GatewayThreadBuffers &) = delete;
   GatewayThreadBuffers & operator=(const GatewayThreadBuffers &) = delete;

   Ref<ByteBuffer> Acquire(Ref<ByteBuffer> & shared);

   Ref<ByteBuffer> _inputChunk;
   Ref<ByteBuffer> _gatherBuffer;
   GatheredFrameList _frames;
   bool _framesInUse;
};

}  // namespace norvex

#endif
