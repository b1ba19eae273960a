#include "iogateway/MessageIOGateway.h"

#include "iogateway/GatewayThreadBuffers.h"
#include "iogateway/ZLibCodec.h"
#include "util/ByteOrder.h"
#include "util/Log.h"

namespace norvex {

// A pass reports at most this many bytes, so its count never turns negative.
static int32 ClampPassCount(uint64 count)
{
   return (count > 0x7FFFFFFFu) ? 0x7FFFFFFF : static_cast<int32>(count);
}

MessageIOGateway::MessageIOGateway(int32 outgoingEncoding)
   : _partial(nullptr), _resetCount(0), _inInputPass(false)
   , _hoseWhenSent(false), _gatherTarget(64 * 1024)
   , _maxIncomingMessageSize(NO_LIMIT)
   , _outgoingEncoding(outgoingEncoding)
   , _extras(nullptr)
{
   // empty
}

MessageIOGateway::~MessageIOGateway()
{
   ReleasePartialFrame();
   DeleteCodecs();
   delete _extras;
}

MessageIOGateway::Extras * MessageIOGateway::GetExtras() const
{
   if (_extras == nullptr) _extras = NewObject<Extras>();
   return _extras;
}

void MessageIOGateway::FreeExtrasIfEmpty()
{
   if ((_extras) && (_extras->IsEmpty())) {delete _extras; _extras = nullptr;}
}

void MessageIOGateway::SetCallback(Callback Extras::* which, MessageCallback cb, void * userData)
{
   Extras * x = ((cb) || (userData)) ? GetExtras() : _extras;
   if (x == nullptr)
   {
      if ((cb) || (userData)) NORVEX_OUT_OF_MEMORY("iogateway/MessageIOGateway", __LINE__);
      return;
   }
   (x->*which)._cb = cb;
   (x->*which)._data = userData;
   FreeExtrasIfEmpty();
}

void MessageIOGateway::DeleteCodecs()
{
   if (_extras == nullptr) return;
   delete _extras->_sendCodec; _extras->_sendCodec = nullptr;
   delete _extras->_recvCodec; _extras->_recvCodec = nullptr;
   FreeExtrasIfEmpty();
}

bool MessageIOGateway::HasBytesToOutput() const
{
   if (IsHosed()) return false;
   return (_sendBody._buffer() != nullptr) || ((GetOutgoingMessageQueue().GetNumItems() > 0));
}

void MessageIOGateway::Reset()
{
   AbstractMessageIOGateway::Reset();
   _resetCount++;  // an output or input pass in progress sees it and drops what it holds of the old stream
   DeleteCodecs();
   _sendHeader.Release();
   _sendBody.Release();
   _hoseWhenSent = false;
   ReleasePartialFrame();
}

void MessageIOGateway::ReleasePartialFrame()
{
   PartialFrame * pf = _partial;
   _partial = nullptr;
   delete pf;
}

ZLibCodec * MessageIOGateway::GetCodec(int32 encoding, ZLibCodec * Extras::* which) const
{
   if ((encoding < MESSAGE_ENCODING_ZLIB_1) || (encoding > MESSAGE_ENCODING_ZLIB_9)) return nullptr;

   const int32 level = encoding - MESSAGE_ENCODING_DEFAULT;
   Extras * x = GetExtras();
   if (x == nullptr) {NORVEX_OUT_OF_MEMORY("../iogateway/MessageIOGateway", 209); return nullptr;}
   ZLibCodec * & codec = x->*which;
   if ((codec) && (codec->GetCompressionLevel() == level)) return codec;

   delete codec;
   codec = NewObject<ZLibCodec>(level);
   if (codec == nullptr) NORVEX_OUT_OF_MEMORY("../iogateway/MessageIOGateway", 209);
   return codec;
}

Ref<ByteBuffer> MessageIOGateway::FlattenMessage(const Ref<Message> & msg, uint8 * headerBuf) const
{
   if (msg() == nullptr) return Ref<ByteBuffer>();
   const ByteBuffer * cached = msg()->GetCurrentFlatCache();
   const uint32 flatSize = cached ? cached->GetNumBytes() : msg()->FlattenedSize();
   if (flatSize == MESSAGE_SIZE_TOO_LARGE) return Ref<ByteBuffer>();  // cannot be framed
   return BuildFrameBody(msg, cached, flatSize, headerBuf);
}

Ref<ByteBuffer> MessageIOGateway::BuildFrameBody(const Ref<Message> & msg, const ByteBuffer * cached, uint32 flatSize, uint8 * headerBuf) const
{
   Ref<ByteBuffer> body(const_cast<ByteBuffer *>(cached));  // a frame of its own shares the cached bytes; they are never written again
   if (body() == nullptr)
   {
      body = GetByteBufferFromPool(flatSize);
      if (body() == nullptr) return Ref<ByteBuffer>();
      msg()->FlattenSized(body()->GetBuffer());
      msg()->OfferFlatCache(body, 2);  // other queues still hold it: they send these bytes too
   }

   int32 encoding = MESSAGE_ENCODING_DEFAULT;
   if (flatSize >= MESSAGE_MIN_COMPRESSED_SIZE)
   {
      ZLibCodec * codec = GetCodec(_outgoingEncoding, &Extras::_sendCodec);
      if (codec)
      {
         body = codec->Deflate(*body(), false);
         if (body() == nullptr) return Ref<ByteBuffer>();
         encoding = MESSAGE_ENCODING_DEFAULT + codec->GetCompressionLevel();
      }
   }

   WriteLE32(headerBuf, body()->GetNumBytes());
   WriteLE32(headerBuf + 4, static_cast<uint32>(encoding));
   return body;
}

Ref<Message> MessageIOGateway::UnflattenMessage(const Ref<ByteBuffer> & body, const uint8 * headerBuf) const
{
   if (body() == nullptr) return Ref<Message>();
   return UnflattenFrame(headerBuf, body()->GetBuffer(), body()->GetNumBytes());
}

Ref<Message> MessageIOGateway::UnflattenFrame(const uint8 * headerBuf, const uint8 * body, uint32 bodySize) const
{
   Ref<Message> msg = GetMessageFromPool(0);
   if (msg() == nullptr) return Ref<Message>();

   if (ReadLE32(headerBuf) != bodySize) return Ref<Message>();

   // The usual plain frame is parsed where it lies, without a look for a codec.
   const int32 encoding = static_cast<int32>(ReadLE32(headerBuf + 4));
   if (encoding == MESSAGE_ENCODING_DEFAULT)
   {
      if (msg()->Unflatten(body, bodySize) != STATUS_OK) return Ref<Message>();
      return msg;
   }

   const uint8 * toParse = body;
   uint32 parseSize = bodySize;
   Ref<ByteBuffer> inflated;
   ZLibCodec * codec = GetCodec(encoding, &Extras::_recvCodec);
   if (codec)
   {
      Ref<ByteBuffer> block = GetByteBufferFromPool(bodySize, body);
      if (block() == nullptr) return Ref<Message>();

      // A block may not announce more than a plain message could hold: the
      // size limit applies to what the message expands to, before any allocation.
      const int32 rawSize = codec->GetInflatedSize(*block());
      if ((rawSize >= 0) && (static_cast<uint32>(rawSize) > _maxIncomingMessageSize)) return Ref<Message>();

      inflated = codec->Inflate(*block());
      if (inflated()) {toParse = inflated()->GetBuffer(); parseSize = inflated()->GetNumBytes();}
   }

   if (msg()->Unflatten(toParse, parseSize) != STATUS_OK) return Ref<Message>();
   return msg;
}

int32 MessageIOGateway::GetBodySize(const uint8 * headerBuf) const
{
   const uint32 encoding = ReadLE32(headerBuf + 4);
   if ((encoding - static_cast<uint32>(MESSAGE_ENCODING_DEFAULT)) > 9) return -1;
   return static_cast<int32>(ReadLE32(headerBuf));
}

bool MessageIOGateway::SendData(TransferBuffer & buf, uint64 & bytesSent, uint32 & maxBytes)
{
   ByteBuffer * bb = buf._buffer();
   if (bb == nullptr) return true;
   if (bb->GetBuffer() == nullptr) {buf.Release(); return true;}

   const uint32 left = bb->GetNumBytes() - buf._offset;
   const uint32 n = (left < maxBytes) ? left : maxBytes;
   const int32 ret = GetDataIO()->Write(bb->GetBuffer() + buf._offset, n);
   if (ret < 0) {SetHosed(); return false;}

   maxBytes  -= static_cast<uint32>(ret);
   bytesSent += static_cast<uint32>(ret);
   buf._offset += static_cast<uint32>(ret);
   if (buf._offset >= bb->GetNumBytes()) buf.Release();
   return (static_cast<uint32>(ret) >= n);
}


// Frames whose header and body fit in this are gathered into the shared buffer.
static const uint32 OUTPUT_BATCH_SIZE = GATEWAY_SCRATCH_SIZE;
// While the peer takes less than a buffer per pass, gather no less than this.
static const uint32 OUTPUT_MIN_GATHER_SIZE = 4 * 1024;

static inline bool IsCompressedEncoding(int32 encoding) {return (encoding >= MESSAGE_ENCODING_ZLIB_1) && (encoding <= MESSAGE_ENCODING_ZLIB_9);}

// The most bytes the frame of a message of (flatSize) flat bytes can take in the gather
// buffer: a compressed body is at most the codec's output allocation.
static uint64 GatheredFrameBound(uint32 flatSize, bool compressed)
{
   const uint64 body = compressed ? (static_cast<uint64>(flatSize) * 101 / 100 + 21 + 8) : flatSize;
   return MESSAGE_FRAME_HEADER_SIZE + body;
}

MessageIOGateway::OutputPass::~OutputPass()
{
   if (_frames) GatewayThreadBuffers::ForThisThread().ReleaseFrameList(_frames);
}

bool MessageIOGateway::OutputPass::MakeFrameListCurrent(GatewayThreadBuffers & tb)
{
   if (_frames == nullptr) _frames = tb.AcquireFrameList();
   if (_frames == nullptr) return false;
   if (_frames->GetNumItems() > _numFrames)
   {
      // Frames of bytes since overwritten (their bytes were kept where still needed before that).
      if (tb.HoldsOwnScratch(_gather(), _frames)) tb.KeepFrameBytesFrom(_numFrames);
      while (_frames->GetNumItems() > _numFrames) (void) _frames->RemoveTail();
   }
   return true;
}

inline bool MessageIOGateway::OutputPass::AddFrame(GatewayThreadBuffers & tb, GatheredFrame && frame)
{
   // (Within a pass the list holds exactly the frames gathered so far: the frame simply goes after them.)
   if (((_frames == nullptr) || (_frames->GetNumItems() != _numFrames)) && (MakeFrameListCurrent(tb) == false)) return false;
   if (_frames->AddTail(std::move(frame)) != STATUS_OK) return false;
   _numFrames++;
   return true;
}

// How many frames ahead TakeLastGatheredFrames() fetches the messages' counts.
static const uint32 TAKE_PREFETCH_DISTANCE = 8;

// The message's reference and queue counts (both near its start) into the cache. (A fetch of
// a null address is harmless: it never faults.)
static inline void PrefetchCounts(const Message * msg)
{
   const uintptr_t p = reinterpret_cast<uintptr_t>(msg);
   __builtin_prefetch(reinterpret_cast<const void *>(p), 1);
   __builtin_prefetch(reinterpret_cast<const void *>(p + 63), 1);
}

// How many of the first (limit) frames of (frames) a pass of (target) bytes sends: each frame
// that ends within the target, and the first one in any case. (The frames lie end to end.)
static uint32 FramesWithinTarget(const GatheredFrameList & frames, uint32 limit, uint32 target)
{
   uint32 lo = 1, hi = limit;  // frames[lo - 1] goes; the answer is in [lo, hi]
   while (lo < hi)
   {
      const uint32 mid = lo + (hi - lo + 1) / 2;
      if (frames[mid - 1]._end <= target) lo = mid;
                                     else hi = mid - 1;
   }
   return (limit > 0) ? lo : 0;
}

uint32 MessageIOGateway::TakeLastGatheredFrames(OutputPass & pass, GatewayThreadBuffers & tb)
{
   Queue<Ref<Message> > & q = GetOutgoingMessageQueue();
   if (q.GetNumItems() == 0) return 0;
   uint32 avail = 0;
   if ((pass._gather() == nullptr) && (pass._frames == nullptr)) avail = tb.AcquireLastFrames(pass._gather, pass._frames);
   else if ((pass._numFrames == 0) && (tb.HoldsOwnScratch(pass._gather(), pass._frames))) avail = tb.TakeLastFrameCount();
   if (avail == 0) return 0;

   // Each frame goes as the first one would, or while it ends within the gather target.
   const GatheredFrameList & last = *pass._frames;
   const uint32 limit = FramesWithinTarget(last, (avail < q.GetNumItems()) ? avail : q.GetNumItems(), _gatherTarget);
   uint32 n = 0;
   while (n < limit)
   {
      uint32 qRun, fRun;
      const Ref<Message> * qi = q.GetContiguousItems(n, qRun);
      const GatheredFrame * fi = last.GetContiguousItems(n, fRun);
      uint32 run = (qRun < fRun) ? qRun : fRun;
      if (run > limit - n) run = limit - n;
      // This queue was filled before the sends of the pass and comes from far away: ask for all of
      // it at once rather than line by line.
      for (uint32 b = 0; b < run; b += 64 / sizeof(Ref<Message>)) __builtin_prefetch(&qi[b]);
      // The sends before this pass have pushed the messages out of the cache: fetch the counts of
      // those a few frames ahead while this one is looked at.
      const uint32 prefetchEnd = (run > TAKE_PREFETCH_DISTANCE) ? (run - TAKE_PREFETCH_DISTANCE) : 0;
      uint32 k = 0;
      while (k < run)
      {
         if (k < prefetchEnd) PrefetchCounts(qi[k + TAKE_PREFETCH_DISTANCE].GetItemPointer());
         Message * msg = qi[k].GetItemPointer();
         if (msg != fi[k]._msg()) break;
         // The list holds the message as long as its frame may have to go back to the queue.
         msg->NoteUnqueued();
         k++;
      }
      n += k;
      if (k < run) break;
   }
   q.RemoveHeadItems(n);
   pass._numFrames = n;
   pass._numShareable = n;
   return (n > 0) ? last[n - 1]._end : 0;
}

bool MessageIOGateway::PrepareOutgoingFrames(OutputPass & pass)
{
   Queue<Ref<Message> > & q = GetOutgoingMessageQueue();
   uint32 resetCount = _resetCount;
   const bool compressing = IsCompressedEncoding(_outgoingEncoding);
   // Plain frames made without callbacks are what every gateway would send for the same
   // messages: the frames last gathered in this thread may go out again as they are.
   const bool plain = (compressing == false) && (GetCallback(&Extras::_aboutToFlatten) == nullptr) && (GetCallback(&Extras::_flattened) == nullptr);
   GatewayThreadBuffers & tb = GatewayThreadBuffers::ForThisThread();
   uint32 used = plain ? TakeLastGatheredFrames(pass, tb) : 0;
   bool gatheredPlain = (used > 0);
   bool bytesKept = false;
   while (q.GetNumItems() > 0)
   {
      const Message * next = q[0]();
      if (next == nullptr) {(void) q.RemoveHead(); continue;}
      if (!bytesKept)
      {
         // The thread's gather buffer is about to be written after the frames this pass holds
         // (from its start, unless this pass holds the thread's frames): the messages of the frames
         // there get the cached copies they still need first, so that nothing is flattened twice.
         tb.KeepFrameBytesFrom(tb.HoldsOwnScratch(pass._gather(), pass._frames) ? pass._numFrames : 0);
         bytesKept = true;
      }

      // The size is taken once per frame (from the cached copy when it is current). A plain frame
      // made afresh for a message queued elsewhere too needs its version walk as well (below):
      // one walk gives both.
      const ByteBuffer * cached = next->GetCurrentFlatCache();
      const bool onlyCopyWanted = (plain) && (cached == nullptr) && (q[0].IsRefCounting()) && (next->GetQueuedCount() >= 2);
      bool trackable = false;
      uint32 flatSize;
      if (cached) flatSize = cached->GetNumBytes();
      else if (onlyCopyWanted)
      {
         uint64 version, size64;
         trackable = next->GetChangeVersionAndFlattenedSize64(version, size64);
         flatSize = (size64 >= MESSAGE_SIZE_TOO_LARGE) ? MESSAGE_SIZE_TOO_LARGE : static_cast<uint32>(size64);
      }
      else flatSize = next->FlattenedSize();

      // Leave the message queued when its frame may not fit behind the ones gathered so
      // far (a compressed body is at most the codec's output bound).
      if ((used > 0) && (used + GatheredFrameBound(flatSize, compressing) > _gatherTarget)) break;
      // A compressed frame can never go back to the queue, nor can any frame before it in the
      // same buffer: it follows only compressed frames, so plain ones not begun can go back.
      if ((gatheredPlain) && (compressing) && (flatSize >= MESSAGE_MIN_COMPRESSED_SIZE)) break;

      Ref<Message> msg;
      (void) q.RemoveHead(msg);
      const Callback * aboutToFlatten = plain ? nullptr : GetCallback(&Extras::_aboutToFlatten);
      if (aboutToFlatten)
      {
         aboutToFlatten->Call(msg);  // it may change the message, or reset us
         if (_resetCount != resetCount)
         {
            // Reset() starts the stream again at a frame boundary: nothing gathered before it goes out.
            pass.ForgetGatheredFrames();
            resetCount = _resetCount;
            used = 0;
            gatheredPlain = false;
            msg()->NoteUnqueued();
            continue;
         }
         cached = msg()->GetCurrentFlatCache();
         flatSize = cached ? cached->GetNumBytes() : msg()->FlattenedSize();
         if ((used > 0) && (used + GatheredFrameBound(flatSize, compressing) > OUTPUT_BATCH_SIZE))
         {
            if (q.AddHead(msg) == STATUS_OK) break;  // it grew: it goes in the next buffer
            msg()->NoteUnqueued();
            SetHosed();
            return true;
         }
      }
      if (flatSize == MESSAGE_SIZE_TOO_LARGE) {msg()->NoteUnqueued(); SetHosed(); return true;}

      ZLibCodec * codec = ((compressing) && (flatSize >= MESSAGE_MIN_COMPRESSED_SIZE)) ? GetCodec(_outgoingEncoding, &Extras::_sendCodec) : nullptr;
      if ((used == 0) && (GatheredFrameBound(flatSize, codec != nullptr) > OUTPUT_BATCH_SIZE))
      {
         // A large frame alone: its own header and body buffers (the body shared with
         // the message's cached copy when there is one).
         _sendHeader._buffer = GetByteBufferFromPool(GetHeaderSize());
         _sendHeader._offset = 0;
         if (_sendHeader._buffer() == nullptr) {msg()->NoteUnqueued(); SetHosed(); return true;}
         // The walk notices any new what codes now, not as a change after the bytes (the one with
         // the size did).
         uint64 version;
         if (onlyCopyWanted == false) (void) msg()->GetChangeVersion(version);
         pass._ownFrameStamp = GetLatestMessageChangeStamp();
         _sendBody._buffer = BuildFrameBody(msg, cached, flatSize, _sendHeader._buffer()->GetBuffer());
         _sendBody._offset = 0;
         msg()->NoteUnqueued();
         if (_sendBody._buffer() == nullptr) {_sendHeader.Release(); SetHosed(); return true;}
         if (ReadLE32(_sendHeader._buffer()->GetBuffer() + 4) == static_cast<uint32>(MESSAGE_ENCODING_DEFAULT)) pass._ownFrameMessage = msg;
         const Callback * flattened = GetCallback(&Extras::_flattened);
         if (flattened) flattened->Call(msg);
         return true;
      }

      if (pass._gather() == nullptr)
      {
         pass._gather = tb.AcquireGatherBuffer();
         if (pass._gather() == nullptr) {msg()->NoteUnqueued(); SetHosed(); return true;}
      }

      // A plain frame made afresh for a message queued elsewhere too is, while it stays in the
      // thread's buffer, the copy those queues use: when all its changes are seen (the walk with
      // its size also stamped any new what code below it, before the stamp of the bytes is taken;
      // nothing has changed it since). A plain frame has no codec.

      // The bytes below show the message as of this stamp. (A child's new what code is taken into its
      // own version only by a walk, so such a frame, should it go back to the queue, is made once more.)
      msg()->CheckWhatCode();
      const uint64 stamp = GetLatestMessageChangeStamp();
      uint8 * out = pass._gather()->GetBuffer() + used;
      uint32 bodySize = flatSize;
      // (Only a counted message can be offered: the list's count keeps it from going away while it waits there.)
      bool shareable = (plain) && (msg.IsRefCounting()) && (cached != nullptr);
      bool onlyCopy = false;  // the bytes gathered are the only flat copy its other queues can use
      if (codec)
      {
         const Ref<ByteBuffer> body = BuildFrameBody(msg, cached, flatSize, out);
         msg()->NoteUnqueued();
         if (body() == nullptr)
         {
            // The frames gathered before it still go out; then the gateway is hosed.
            if (used == 0) {SetHosed(); return true;}
            _hoseWhenSent = true;
            break;
         }
         bodySize = body()->GetNumBytes();
         memcpy(out + MESSAGE_FRAME_HEADER_SIZE, body()->GetBuffer(), bodySize);
      }
      else
      {
         WriteLE32(out, flatSize);
         WriteLE32(out + 4, static_cast<uint32>(MESSAGE_ENCODING_DEFAULT));
         if (cached) memcpy(out + MESSAGE_FRAME_HEADER_SIZE, cached->GetBuffer(), flatSize);
         else
         {
            msg()->FlattenSized(out + MESSAGE_FRAME_HEADER_SIZE);
            if (trackable) onlyCopy = shareable = true;  // other queues still hold it: they send these bytes too
            else if (onlyCopyWanted == false)
            {
               msg()->OfferFlatCache(out + MESSAGE_FRAME_HEADER_SIZE, flatSize, 2);  // other queues still hold it
               shareable = (plain) && (msg.IsRefCounting()) && (msg()->HasFlatCache());  // (kept only when all its changes are seen)
            }
            // (else it holds changes nobody sees: it is never cached)
         }
         msg()->NoteUnqueued();  // (after the copy: the last queue to let go drops the cached bytes)
      }
      used += MESSAGE_FRAME_HEADER_SIZE + bodySize;
      if (codec == nullptr) gatheredPlain = true;
      const Callback * flattened = plain ? nullptr : GetCallback(&Extras::_flattened);
      if (flattened)
      {
         flattened->Call(msg);
         if (_resetCount != resetCount)
         {
            pass.ForgetGatheredFrames();
            resetCount = _resetCount;
            used = 0;
            gatheredPlain = false;
            continue;
         }
      }
      bool recorded = false;
      const Message * const sent = msg();  // held by (msg) or, once recorded, by the list
      if (pass._returnable)
      {
         const bool extendsShared = (shareable) && (pass._numShareable == pass._numFrames);
         GatheredFrame frame(std::move(msg), used, stamp, codec != nullptr);
         if (pass.AddFrame(tb, std::move(frame)) == false)
         {
            pass._returnable = false;
            msg = std::move(frame._msg);  // (a frame that could not be added is left as it was)
         }
         else
         {
            recorded = true;
            if (extendsShared) pass._numShareable++;
         }
      }
      if (onlyCopy)
      {
         // Only a frame in the thread's own list stays its message's copy; any other makes one now.
         if ((recorded) && (tb.HoldsOwnScratch(pass._gather(), pass._frames))) tb.NoteOnlyCopy(pass._numFrames - 1);
         else sent->OfferFlatCache(pass._gather()->GetBuffer() + (used - bodySize), bodySize, 1, stamp);
      }
   }

   if (used == 0) return false;
   (void) pass._gather()->SetNumBytes(used, true);  // shrinking keeps the allocation
   if (plain)
   {
      // The next gateway whose queue starts with the same messages sends these bytes as they are.
      if (tb.HoldsOwnScratch(pass._gather(), pass._frames)) tb.SetLastFrames(pass._numShareable);
   }
   _sendBody._buffer = pass._gather;
   _sendBody._offset = 0;
   return true;
}

int32 MessageIOGateway::DoOutputImplementation(uint32 maxBytes)
{
   if (IsHosed()) return -1;
   if (GetDataIO() == nullptr) return -1;

   uint64 sent = 0;
   OutputPass pass;
   bool queueRanEmpty = false;
   while ((maxBytes > 0) && (!IsHosed()))
   {
      if ((_sendHeader._buffer() == nullptr) && (_sendBody._buffer() == nullptr))
      {
         if (_hoseWhenSent) {SetHosed(); break;}  // a frame could not be made after the ones sent
         if (pass._gather()) (void) pass._gather()->SetNumBytes(GATEWAY_SCRATCH_SIZE, false);
         if (!PrepareOutgoingFrames(pass)) {queueRanEmpty = true; break;}
         if (IsHosed()) break;
      }

      if (_sendHeader._buffer())
      {
         const bool goOn = SendData(_sendHeader, sent, maxBytes);
         if ((_sendHeader._offset > 0) || (_sendHeader._buffer() == nullptr)) pass._ownFrameMessage.Reset();  // it has begun
         if (!goOn) break;
         if (_sendHeader._buffer()) continue;  // header still unfinished
      }
      const bool gathered = ((pass._gather()) && (_sendBody._buffer() == pass._gather()));
      if (!SendData(_sendBody, sent, maxBytes)) break;
      if ((gathered) && (_sendBody._buffer() == nullptr))
      {
         pass.ForgetGatheredFrames();  // all of them went out: gather more next time
         _gatherTarget = ((_gatherTarget * 2) < OUTPUT_BATCH_SIZE) ? (_gatherTarget * 2) : OUTPUT_BATCH_SIZE;
      }
   }

   // The shared buffer stays with the thread: what is left of it moves out.
   if ((pass._gather()) && (_sendBody._buffer() == pass._gather())) KeepUnsentGatheredBytes(pass, sent);
   if (pass._ownFrameMessage()) ReturnUnstartedFrameOfItsOwn(pass);
   if (IsHosed()) return -1;
   if ((queueRanEmpty) && (GetFlushOnEmpty()) && (sent > 0)) GetDataIO()->FlushOutput();
   return ClampPassCount(sent);
}

void MessageIOGateway::ReturnUnstartedFrameOfItsOwn(OutputPass & pass)
{
   const Ref<Message> msg = pass._ownFrameMessage;
   pass._ownFrameMessage.Reset();
   if ((IsHosed()) || (_sendHeader._buffer() == nullptr) || (_sendHeader._offset > 0)) return;
   if (GetOutgoingMessageQueue().AddHead(msg) != STATUS_OK) return;  // it simply goes out as built
   msg()->NoteQueued();
   if (msg()->HasFlatCache() == false) msg()->OfferFlatCache(_sendBody._buffer, 1, pass._ownFrameStamp);
   _sendHeader.Release();
   _sendBody.Release();
}

void MessageIOGateway::KeepUnsentGatheredBytes(OutputPass & pass, uint64 bytesSentThisPass)
{
   // Gather about what the peer takes per pass until it keeps up again.
   const uint64 target = (bytesSentThisPass < OUTPUT_MIN_GATHER_SIZE) ? OUTPUT_MIN_GATHER_SIZE : bytesSentThisPass;
   _gatherTarget = (target < OUTPUT_BATCH_SIZE) ? static_cast<uint32>(target) : OUTPUT_BATCH_SIZE;

   const Ref<ByteBuffer> gather = _sendBody._buffer;
   const uint32 offset = _sendBody._offset;
   Queue<Ref<Message> > & q = GetOutgoingMessageQueue();
   const GatheredFrameList * frames = pass._frames;
   uint32 n = frames ? pass._numFrames : 0;
   while ((pass._returnable) && (n > 0) && (!IsHosed()))
   {
      const uint32 frameStart = (n > 1) ? (*frames)[n - 2]._end : 0;
      if (frameStart < offset) break;  // this frame has begun: it stays
      if ((*frames)[n - 1]._compressed) break;  // its bytes are part of the compression stream: they stay
      const GatheredFrame & frame = (*frames)[n - 1];
      const Ref<Message> & msg = frame._msg;
      if (q.AddHead(msg) != STATUS_OK) break;
      msg()->NoteQueued();
      // Its bytes stay with the message while it waits, so it is not flattened again.
      const uint32 bodyStart = frameStart + MESSAGE_FRAME_HEADER_SIZE;
      if (msg()->HasFlatCache() == false) msg()->OfferFlatCache(gather()->GetBuffer() + bodyStart, frame._end - bodyStart, 1, frame._stamp);
      n--;  // (the list keeps its frame: another gateway may still send those bytes)
   }

   const uint32 keep = (pass._returnable == false) ? gather()->GetNumBytes() : ((n > 0) ? (*frames)[n - 1]._end : 0);
   pass.ForgetGatheredFrames();
   if (keep <= offset) {_sendBody.Release(); return;}  // nothing of it is left to send

   // The frames begun (and any that could not go back) go on from a buffer of their own size.
   _sendBody._buffer = GetByteBufferFromPool(keep - offset, gather()->GetBuffer() + offset);
   _sendBody._offset = 0;
   if (_sendBody._buffer() == nullptr) SetHosed();
}

}  // namespace norvex
