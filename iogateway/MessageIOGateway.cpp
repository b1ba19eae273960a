#include "iogateway/MessageIOGateway.h"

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
   : _recvChunkStart(0), _recvChunkEnd(0), _resetCount(0)
   , _gatheredReturnable(true), _gatherTarget(64 * 1024)
   , _maxIncomingMessageSize(NO_LIMIT)
   , _outgoingEncoding(outgoingEncoding)
   , _aboutToFlattenCallback(nullptr), _aboutToFlattenCallbackData(nullptr)
   , _flattenedCallback(nullptr), _flattenedCallbackData(nullptr)
   , _unflattenedCallback(nullptr), _unflattenedCallbackData(nullptr)
   , _sendCodec(nullptr), _recvCodec(nullptr)
{
   // empty
}

MessageIOGateway::~MessageIOGateway()
{
   DeleteCodecs();
}

void MessageIOGateway::DeleteCodecs()
{
   delete _sendCodec; _sendCodec = nullptr;
   delete _recvCodec; _recvCodec = nullptr;
}

bool MessageIOGateway::HasBytesToOutput() const
{
   if (IsHosed()) return false;
   return (_sendBody._buffer() != nullptr) || ((GetOutgoingMessageQueue().GetNumItems() > 0));
}

void MessageIOGateway::Reset()
{
   AbstractMessageIOGateway::Reset();
   _resetCount++;
   ForgetGatheredFrames();
   DeleteCodecs();
   _sendHeader.Release();
   _sendBody.Release();
   _recvHeader.Release();
   _recvBody.Release();
   _recvChunk.Reset();
   _recvChunkStart = _recvChunkEnd = 0;
}

ZLibCodec * MessageIOGateway::GetCodec(int32 encoding, ZLibCodec * & codec) const
{
   if ((encoding < MESSAGE_ENCODING_ZLIB_1) || (encoding > MESSAGE_ENCODING_ZLIB_9)) return nullptr;

   const int32 level = encoding - MESSAGE_ENCODING_DEFAULT;
   if ((codec) && (codec->GetCompressionLevel() == level)) return codec;

   delete codec;
   codec = NewObject<ZLibCodec>(level);
   if (codec == nullptr) NORVEX_OUT_OF_MEMORY("../iogateway/MessageIOGateway", 209);
   return codec;
}

Ref<ByteBuffer> MessageIOGateway::FlattenMessage(const Ref<Message> & msg, uint8 * headerBuf) const
{
   if (msg() == nullptr) return Ref<ByteBuffer>();

   const uint32 flatSize = msg()->FlattenedSize();
   if (flatSize == MESSAGE_SIZE_TOO_LARGE) return Ref<ByteBuffer>();  // cannot be framed
   Ref<ByteBuffer> body = GetByteBufferFromPool(flatSize);
   if (body() == nullptr) return Ref<ByteBuffer>();
   msg()->Flatten(body()->GetBuffer());

   int32 encoding = MESSAGE_ENCODING_DEFAULT;
   if (flatSize >= MESSAGE_MIN_COMPRESSED_SIZE)
   {
      ZLibCodec * codec = GetCodec(_outgoingEncoding, _sendCodec);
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

   const uint8 * toParse = body;
   uint32 parseSize = bodySize;
   Ref<ByteBuffer> inflated;
   ZLibCodec * codec = GetCodec(static_cast<int32>(ReadLE32(headerBuf + 4)), _recvCodec);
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

bool MessageIOGateway::ReadData(TransferBuffer & buf, uint64 & bytesRead, uint32 & maxBytes)
{
   ByteBuffer * bb = buf._buffer();
   if (bb == nullptr) return true;
   if (bb->GetBuffer() == nullptr) {buf.Release(); return true;}

   const uint32 left = bb->GetNumBytes() - buf._offset;
   const uint32 n = (left < maxBytes) ? left : maxBytes;
   const int32 ret = GetDataIO()->Read(bb->GetBuffer() + buf._offset, n);
   if (ret < 0) {SetHosed(); return false;}

   maxBytes  -= static_cast<uint32>(ret);
   bytesRead += static_cast<uint32>(ret);
   buf._offset += static_cast<uint32>(ret);
   return (static_cast<uint32>(ret) >= n);
}

// Frames of messages smaller than this are gathered into one output buffer.
static const uint32 OUTPUT_BATCH_SIZE = 64 * 1024;
// While the peer takes less than a buffer per pass, gather no less than this.
static const uint32 OUTPUT_MIN_GATHER_SIZE = 4 * 1024;
// Input is read in chunks of this size; larger frames get their own body buffer.
static const uint32 INPUT_CHUNK_SIZE = 64 * 1024;

bool MessageIOGateway::PrepareOutgoingFrames()
{
   Queue<Ref<Message> > & q = GetOutgoingMessageQueue();
   Ref<ByteBuffer> batch;
   uint64 used = 0;
   while (q.GetNumItems() > 0)
   {
      if (q[0]() == nullptr) {(void) q.RemoveHead(); continue;}

      // Leave the message queued when its frame might not fit behind the ones gathered so far.
      const uint32 nextSize = q[0]()->FlattenedSize();
      const uint64 estimate = MESSAGE_FRAME_HEADER_SIZE + static_cast<uint64>(nextSize) * 101 / 100 + 32;
      if ((used > 0) && (used + estimate > _gatherTarget)) break;

      // A frame to be compressed gets buffers of its own: should compression
      // fail, the frames gathered before it must still go out first.
      if ((used > 0) && (nextSize >= MESSAGE_MIN_COMPRESSED_SIZE) &&
          (_outgoingEncoding >= MESSAGE_ENCODING_ZLIB_1) && (_outgoingEncoding <= MESSAGE_ENCODING_ZLIB_9)) break;

      Ref<Message> msg;
      (void) q.RemoveHead(msg);
      if (_aboutToFlattenCallback) _aboutToFlattenCallback(msg, _aboutToFlattenCallbackData);

      const uint32 flatSize = msg()->FlattenedSize();
      if (flatSize == MESSAGE_SIZE_TOO_LARGE) {SetHosed(); return true;}
      ZLibCodec * codec = (flatSize >= MESSAGE_MIN_COMPRESSED_SIZE) ? GetCodec(_outgoingEncoding, _sendCodec) : nullptr;

      if ((used == 0) && ((codec) || (MESSAGE_FRAME_HEADER_SIZE + static_cast<uint64>(flatSize) > OUTPUT_BATCH_SIZE)))
      {
         // A compressed or large frame alone: its own header and body buffers.
         _sendHeader._buffer = GetByteBufferFromPool(GetHeaderSize());
         _sendHeader._offset = 0;
         if (_sendHeader._buffer() == nullptr) {SetHosed(); return true;}
         _sendBody._buffer = FlattenMessage(msg, _sendHeader._buffer()->GetBuffer());
         _sendBody._offset = 0;
         if (_sendBody._buffer() == nullptr) {_sendHeader.Release(); SetHosed(); return true;}
         if (_flattenedCallback) _flattenedCallback(msg, _flattenedCallbackData);
         return true;
      }

      if (batch() == nullptr)
      {
         batch = GetByteBufferFromPool(OUTPUT_BATCH_SIZE);
         if (batch() == nullptr) {SetHosed(); return true;}
      }

      uint8 header[MESSAGE_FRAME_HEADER_SIZE];
      Ref<ByteBuffer> compressed;
      uint32 bodySize = flatSize;
      if (codec)
      {
         compressed = FlattenMessage(msg, header);
         if (compressed() == nullptr) {SetHosed(); return true;}
         bodySize = compressed()->GetNumBytes();
      }
      else
      {
         WriteLE32(header, flatSize);
         WriteLE32(header + 4, static_cast<uint32>(MESSAGE_ENCODING_DEFAULT));
      }

      const uint64 newUsed = used + MESSAGE_FRAME_HEADER_SIZE + bodySize;
      if ((newUsed > batch()->GetNumBytes()) && (batch()->SetNumBytes(newUsed, true) != STATUS_OK)) {SetHosed(); return true;}
      uint8 * out = batch()->GetBuffer() + used;
      memcpy(out, header, MESSAGE_FRAME_HEADER_SIZE);
      if (compressed()) memcpy(out + MESSAGE_FRAME_HEADER_SIZE, compressed()->GetBuffer(), bodySize);
                   else msg()->Flatten(out + MESSAGE_FRAME_HEADER_SIZE);
      used = newUsed;
      if (compressed()) _gatheredReturnable = false;
      if ((_gatheredMessages.AddTail(msg) != STATUS_OK) || (_gatheredFrameEnds.AddTail(static_cast<uint32>(used)) != STATUS_OK)) _gatheredReturnable = false;
      if (_flattenedCallback) _flattenedCallback(msg, _flattenedCallbackData);
   }

   if (batch() == nullptr) return false;
   (void) batch()->SetNumBytes(used, true);  // shrinking keeps the allocation
   _sendBody._buffer = batch;
   _sendBody._offset = 0;
   return true;
}

int32 MessageIOGateway::DoOutputImplementation(uint32 maxBytes)
{
   if (IsHosed()) return -1;
   if (GetDataIO() == nullptr) return -1;

   uint64 sent = 0;
   while ((maxBytes > 0) && (!IsHosed()))
   {
      if ((_sendHeader._buffer() == nullptr) && (_sendBody._buffer() == nullptr))
      {
         if (!PrepareOutgoingFrames())
         {
            if ((GetFlushOnEmpty()) && (sent > 0)) GetDataIO()->FlushOutput();
            return ClampPassCount(sent);
         }
         if (IsHosed()) break;
      }

      if (_sendHeader._buffer())
      {
         if (!SendData(_sendHeader, sent, maxBytes)) break;
         if (_sendHeader._buffer()) continue;  // header still unfinished
      }
      const bool gathered = (_gatheredMessages.GetNumItems() > 0);
      if (!SendData(_sendBody, sent, maxBytes)) break;
      if ((gathered) && (_sendBody._buffer() == nullptr))
      {
         ForgetGatheredFrames();  // all of them went out: gather more next time
         _gatherTarget = ((_gatherTarget * 2) < OUTPUT_BATCH_SIZE) ? (_gatherTarget * 2) : OUTPUT_BATCH_SIZE;
      }
   }
   if (IsHosed()) return -1;
   if ((_sendBody._buffer()) && (_gatheredMessages.GetNumItems() > 0)) ReturnUnstartedFrames(sent);
   return ClampPassCount(sent);
}

void MessageIOGateway::ForgetGatheredFrames()
{
   _gatheredMessages.Clear();
   _gatheredFrameEnds.Clear();
   _gatheredReturnable = true;
}

void MessageIOGateway::ReturnUnstartedFrames(uint64 bytesSentThisPass)
{
   // Re-gathering costs a flatten per returned message, so gather about what
   // the peer takes per pass until it keeps up again.
   const uint64 target = (bytesSentThisPass < OUTPUT_MIN_GATHER_SIZE) ? OUTPUT_MIN_GATHER_SIZE : bytesSentThisPass;
   _gatherTarget = (target < OUTPUT_BATCH_SIZE) ? static_cast<uint32>(target) : OUTPUT_BATCH_SIZE;

   if (!_gatheredReturnable) return;  // compressed bytes cannot be taken back

   const uint32 offset = _sendBody._offset;
   Queue<Ref<Message> > & q = GetOutgoingMessageQueue();
   uint32 n = _gatheredMessages.GetNumItems();
   while (n > 0)
   {
      const uint32 frameStart = (n > 1) ? _gatheredFrameEnds[n - 2] : 0;
      if (frameStart < offset) break;  // this frame has begun: it stays
      if (q.AddHead(_gatheredMessages[n - 1]) != STATUS_OK) break;
      (void) _gatheredMessages.RemoveTail();
      (void) _gatheredFrameEnds.RemoveTail();
      n--;
   }

   const uint32 keep = (n > 0) ? _gatheredFrameEnds[n - 1] : 0;
   if (keep <= offset)
   {
      _sendBody.Release();  // nothing of it is left to send
      ForgetGatheredFrames();
   }
   else (void) _sendBody._buffer()->SetNumBytes(keep, true);
}

bool MessageIOGateway::CheckHeader(const uint8 * headerBuf, uint32 & retBodySize)
{
   // An empty body can never hold a message; refusing it here also means no
   // zero-sized body buffer is ever made.
   const int32 bodySize = GetBodySize(headerBuf);
   if ((bodySize <= 0) || (static_cast<uint32>(bodySize) > _maxIncomingMessageSize)) {SetHosed(); return false;}
   retBodySize = static_cast<uint32>(bodySize);
   return true;
}

bool MessageIOGateway::DeliverFrame(AbstractGatewayMessageReceiver & receiver, const uint8 * headerBuf, const uint8 * body, uint32 bodySize)
{
   Ref<Message> msg = UnflattenFrame(headerBuf, body, bodySize);
   if (msg() == nullptr) {SetHosed(); return false;}

   if (_unflattenedCallback) _unflattenedCallback(msg, _unflattenedCallbackData);
   BeginBatchIfNeeded(receiver);
   receiver.MessageReceivedFromGateway(msg, nullptr);
   receiver.AfterMessageReceivedFromGateway(msg, nullptr);
   return !IsHosed();
}

bool MessageIOGateway::DeliverBufferedFrames(AbstractGatewayMessageReceiver & receiver)
{
   if (_recvBody._buffer())
   {
      ByteBuffer * body = _recvBody._buffer();
      if (_recvBody._offset < body->GetNumBytes()) return true;  // large body still incomplete

      Ref<ByteBuffer> header = _recvHeader._buffer, keepBody = _recvBody._buffer;
      _recvHeader.Release();
      _recvBody.Release();
      if (!DeliverFrame(receiver, header()->GetBuffer(), keepBody()->GetBuffer(), keepBody()->GetNumBytes())) return false;
   }

   // Members are read anew after every delivery: a receiver may reset the gateway.
   while ((_recvChunk()) && (_recvBody._buffer() == nullptr) && (_recvChunkEnd - _recvChunkStart >= MESSAGE_FRAME_HEADER_SIZE))
   {
      Ref<ByteBuffer> chunk = _recvChunk;
      const uint8 * header = chunk()->GetBuffer() + _recvChunkStart;
      uint32 bodySize;
      if (!CheckHeader(header, bodySize)) return false;

      const uint32 avail = _recvChunkEnd - _recvChunkStart - MESSAGE_FRAME_HEADER_SIZE;
      if (avail >= bodySize)
      {
         _recvChunkStart += MESSAGE_FRAME_HEADER_SIZE + bodySize;
         const uint32 nextStart = _recvChunkStart, end = _recvChunkEnd;
         const Ref<DataIO> io = GetDataIORef();
         const uint32 resets = _resetCount;
         if (!DeliverFrame(receiver, header, header + MESSAGE_FRAME_HEADER_SIZE, bodySize)) return false;

         // A Reset() from the receiver falls on a frame boundary: the frames
         // already read behind this one are still due on the same stream.
         if ((resets != _resetCount) && (_recvChunk() == nullptr) && (_recvBody._buffer() == nullptr) && (io()) && (GetDataIO() == io()))
         {
            _recvChunk = chunk;
            _recvChunkStart = nextStart;
            _recvChunkEnd = end;
         }
      }
      else if (static_cast<uint64>(bodySize) + MESSAGE_FRAME_HEADER_SIZE > chunk()->GetNumBytes())
      {
         // Too large for the chunk buffer: move what arrived of it into its own buffers.
         _recvHeader._buffer = GetByteBufferFromPool(MESSAGE_FRAME_HEADER_SIZE, header);
         _recvBody._buffer = GetByteBufferFromPool(bodySize);
         if ((_recvHeader._buffer() == nullptr) || (_recvBody._buffer() == nullptr)) {SetHosed(); return false;}
         memcpy(_recvBody._buffer()->GetBuffer(), header + MESSAGE_FRAME_HEADER_SIZE, avail);
         _recvBody._offset = avail;
         _recvChunkStart = _recvChunkEnd = 0;
      }
      else break;  // the rest of this frame fits in the chunk buffer; wait for it
   }

   if ((_recvChunk()) && (_recvChunkStart == _recvChunkEnd))
   {
      _recvChunk.Reset();  // nothing pending: idle connections keep no buffer
      _recvChunkStart = _recvChunkEnd = 0;
   }
   return true;
}

int32 MessageIOGateway::DoInputImplementation(AbstractGatewayMessageReceiver & receiver, uint32 maxBytes)
{
   if (IsHosed()) return -1;
   if (maxBytes == 0) return 0;
   if (GetDataIO() == nullptr) return -1;

   uint64 read = 0;
   bool first = true;
   while ((maxBytes > 0) && (!IsHosed()))
   {
      if (GetDataIO() == nullptr) return -1;  // a receiver took the stream away
      if ((!first) && (IsSuggestedTimeSliceExpired())) break;
      first = false;

      bool shortRead;
      if (_recvBody._buffer())
      {
         shortRead = !ReadData(_recvBody, read, maxBytes);
      }
      else
      {
         if (_recvChunk() == nullptr)
         {
            _recvChunk = GetByteBufferFromPool(INPUT_CHUNK_SIZE);
            _recvChunkStart = _recvChunkEnd = 0;
            if (_recvChunk() == nullptr) {SetHosed(); break;}
         }
         else if (_recvChunkStart > 0)
         {
            memmove(_recvChunk()->GetBuffer(), _recvChunk()->GetBuffer() + _recvChunkStart, _recvChunkEnd - _recvChunkStart);
            _recvChunkEnd -= _recvChunkStart;
            _recvChunkStart = 0;
         }

         const uint32 space = _recvChunk()->GetNumBytes() - _recvChunkEnd;
         const uint32 want = (space < maxBytes) ? space : maxBytes;
         const int32 ret = GetDataIO()->Read(_recvChunk()->GetBuffer() + _recvChunkEnd, want);
         if (ret < 0) {SetHosed(); break;}
         _recvChunkEnd += static_cast<uint32>(ret);
         maxBytes -= static_cast<uint32>(ret);
         read += static_cast<uint32>(ret);
         shortRead = (static_cast<uint32>(ret) < want);
      }

      if (!DeliverBufferedFrames(receiver)) break;
      if (shortRead) break;
   }
   return IsHosed() ? -1 : ClampPassCount(read);
}

}  // namespace norvex
