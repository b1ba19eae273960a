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
//
// The frames last gathered in the thread's buffer stay there, with their list, for
// the next pass: a message queued on many gateways usually heads each of their
// queues in the same order, and a gateway whose queue starts with the same messages
// sends those bytes as they are, without taking each message's size, cached copy or
// bytes again. They are offered only while no change stamp at all has been taken
// since they were gathered (every change of any message takes one, see
// util/ChangeStamp.h), only for plain frames made without callbacks, and only for
// messages whose changes are all seen (a message that can keep a cached copy). The
// list holds its messages until the thread gathers again, reads, or ends.
// A message queued elsewhere too gets its cached flat copy (Message's flatten cache)
// only when it still needs one: while its frame is in the thread's buffer, the other
// gateways send those bytes, and the copy is made from them only when they are about
// to be overwritten or let go while the message is still queued somewhere.
// The helper is created on first use in each thread and never destroyed; its
// buffers are released when the thread ends.
#ifndef NORVEX_GATEWAYTHREADBUFFERS_H
#define NORVEX_GATEWAYTHREADBUFFERS_H

#include "message/Message.h"
#include "util/ByteBuffer.h"
#include "util/Queue.h"

namespace norvex {

/** A frame that an output pass gathered: its message, where it ends in the gather buffer,
  * GetLatestMessageChangeStamp() as it was made, whether its body is part of the
  * compression stream, and whether its body is the only flat copy of the message that
  * the message's other queues can use (see KeepFrameBytesFrom()). */
struct GatheredFrame
{
   GatheredFrame() : _end(0), _stamp(0), _compressed(false), _onlyCopy(false) {}
   GatheredFrame(Ref<Message> && msg, uint32 end, uint64 stamp, bool compressed) : _msg(std::move(msg)), _end(end), _stamp(stamp), _compressed(compressed), _onlyCopy(false) {}
   Ref<Message> _msg;
   uint32 _end;
   uint64 _stamp;
   bool _compressed;
   bool _onlyCopy;
};
typedef Queue<GatheredFrame> GatheredFrameList;

/** Size of the shared input chunk and of the shared gather buffer. */
constexpr uint32 GATEWAY_SCRATCH_SIZE = 64 * 1024;

class GatewayThreadBuffers
{
public:
   /** The helper of the calling thread. */
   static GatewayThreadBuffers & ForThisThread();

   /** A buffer of GATEWAY_SCRATCH_SIZE bytes to read into; null Ref on out of memory. The
     * frames last gathered are let go: the messages read make new stamps anyway, and the
     * messages sent go back to their pool before the new ones are taken from it. */
   Ref<ByteBuffer> AcquireInputChunk() {ForgetLastFrames(); return Acquire(_inputChunk);}
   /** A buffer of GATEWAY_SCRATCH_SIZE bytes to gather frames in; null Ref on out of memory. */
   Ref<ByteBuffer> AcquireGatherBuffer() {return Acquire(_gatherBuffer);}

   /** An empty list for the frames of one output pass (the thread's own, or, for a nested
     * pass, one made for it); null on out of memory. Give it back with ReleaseFrameList(). */
   GatheredFrameList * AcquireFrameList();
   /** Takes back a list from AcquireFrameList() or AcquireLastFrames(). A list made for a nested
     * pass goes (its messages are let go); the thread's own keeps its frames for the next pass. */
   void ReleaseFrameList(GatheredFrameList * list);

   /** For a pass of plain frames without callbacks: when the thread's gather buffer and frame
     * list are both free, hands out both as they are and returns how many frames at the head
     * of the list are still exactly the frames of their messages, with their bytes at the start
     * of the buffer (0 when none are); when either is in use, hands out nothing and returns 0.
     * From then on the frames are not offered again until SetLastFrames(). */
   uint32 AcquireLastFrames(Ref<ByteBuffer> & retGather, GatheredFrameList * & retFrames);
   /** For the pass holding both: how many frames of the list are still current (as above). */
   uint32 TakeLastFrameCount();
   /** The first (count) frames of the thread's list, whose bytes fill its gather buffer from the
     * start, are exactly what their messages flatten to as of GetLatestMessageChangeStamp(). */
   void SetLastFrames(uint32 count) {_lastCount = count; _lastStamp = GetLatestMessageChangeStamp();}

   /** For the pass holding the thread's buffer and list: frame (index) of the list, just
     * gathered plain from the message's fresh flatten, is the only flat copy of a message still
     * queued elsewhere; the copy is made from it only when needed (KeepFrameBytesFrom()). */
   void NoteOnlyCopy(uint32 index) {GatheredFrame * f = _frames.GetItemAt(index); if (!f->_onlyCopy) {f->_onlyCopy = true; _numOnlyCopies++;}}
   /** Before the bytes of the thread's list from frame (index) on are overwritten or let go: each
     * such frame that is its message's only flat copy becomes the message's cached copy, when
     * the message is still queued somewhere and unchanged since the frame was made. */
   void KeepFrameBytesFrom(uint32 index) {if (_numOnlyCopies > 0) KeepFrameBytesAux(index);}

   /** Whether a pass holding (gather) and (frames) holds the thread's own buffer and list. */
   bool HoldsOwnScratch(const ByteBuffer * gather, const GatheredFrameList * frames) const {return (gather) && (gather == _gatherBuffer()) && (frames == &_frames);}

   /** Whether (buf) is one of this thread's shared buffers (which no gateway may keep). */
   bool IsSharedBuffer(const ByteBuffer * buf) const {return (buf) && ((buf == _inputChunk()) || (buf == _gatherBuffer()));}

   /** Lets go of the frames last gathered, and of their messages (each still queued elsewhere
     * keeps its cached copy first), unless a pass holds them. For a thread about to wait with no
     * output left: no gateway can send them again before new input, and the messages go back to
     * their pools now rather than on the way to the next read. */
   void ReleaseLastFrames() {ForgetLastFrames();}

   /** Lets go of both buffers (at thread end). */
   void ReleaseBuffers() {KeepFrameBytesFrom(0); _lastCount = 0; _inputChunk.Reset(); _gatherBuffer.Reset(); _frames.Clear(true);}

private:
   GatewayThreadBuffers() : _framesInUse(false), _lastCount(0), _lastStamp(0), _numOnlyCopies(0) {}
   void KeepFrameBytesAux(uint32 index);
   GatewayThreadBuffers(const GatewayThreadBuffers &) = delete;
   GatewayThreadBuffers & operator=(const GatewayThreadBuffers &) = delete;

   Ref<ByteBuffer> Acquire(Ref<ByteBuffer> & shared);
   void ForgetLastFrames() {if ((_framesInUse == false) && (_frames.GetNumItems() > 0)) {KeepFrameBytesFrom(0); _lastCount = 0; _frames.Clear(false);}}

   Ref<ByteBuffer> _inputChunk;
   Ref<ByteBuffer> _gatherBuffer;
   GatheredFrameList _frames;
   bool _framesInUse;
   uint32 _lastCount;   // frames of _frames offered to the next pass (see SetLastFrames())
   uint64 _lastStamp;   // ... while GetLatestMessageChangeStamp() still gives this
   uint32 _numOnlyCopies;  // frames of _frames whose _onlyCopy is set
};

}  // namespace norvex

#endif
