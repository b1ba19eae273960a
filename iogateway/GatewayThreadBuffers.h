// The scratch buffers that all gateways of one thread share: the chunk that
// every input pass reads into, and the buffer into which every output pass
// gathers its small frames. Between passes a gateway keeps only what it still
// needs (a partial frame of its own size, its unsent bytes); the scratch stays
// with the thread, so ten thousand idle or half-sent connections do not hold
// ten thousand 64 KB chunks.
//
// Acquire*() hands out the thread's buffer, or, when that one is still held
// (a pass nested inside a callback of another gateway's pass), a buffer of its
// own that goes away with the Ref. A pass drops its Ref before it returns.
// The helper is created on first use in each thread and never destroyed; its
// buffers are released when the thread ends.
#ifndef NORVEX_GATEWAYTHREADBUFFERS_H
#define NORVEX_GATEWAYTHREADBUFFERS_H

#include "util/ByteBuffer.h"

namespace norvex {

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

   /** Whether (buf) is one of this thread's shared buffers (which no gateway may keep). */
   bool IsSharedBuffer(const ByteBuffer * buf) const {return (buf) && ((buf == _inputChunk()) || (buf == _gatherBuffer()));}

   /** Lets go of both buffers (at thread end). */
   void ReleaseBuffers() {_inputChunk.Reset(); _gatherBuffer.Reset();}

private:
   GatewayThreadBuffers() {}
   GatewayThreadBuffers(const GatewayThreadBuffers &) = delete;
   GatewayThreadBuffers & operator=(const GatewayThreadBuffers &) = delete;

   Ref<ByteBuffer> Acquire(Ref<ByteBuffer> & shared);

   Ref<ByteBuffer> _inputChunk;
   Ref<ByteBuffer> _gatherBuffer;
};

}  // namespace norvex

#endif
