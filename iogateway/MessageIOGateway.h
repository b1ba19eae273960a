// MessageIOGateway frames flattened messages on a byte stream: an 8-byte header
// (body size, encoding code; little-endian) followed by the body, which is the
// flattened message (Enc0) or a ZLibCodec block of it (Enc1..Enc9, one
// compression stream per connection and direction). Neither pass blocks: each
// takes a byte budget, stops at the first short transfer, and keeps partly
// transferred frames for the next pass.
#ifndef NORVEX_MESSAGEIOGATEWAY_H
#define NORVEX_MESSAGEIOGATEWAY_H

#include "iogateway/AbstractMessageIOGateway.h"
#include "util/ByteBuffer.h"

namespace norvex {

class ZLibCodec;

constexpr int32 MESSAGE_ENCODING_DEFAULT = 0x456E6330;  // 'Enc0': plain flattened message
constexpr int32 MESSAGE_ENCODING_ZLIB_1  = 0x456E6331;  // 'Enc1' .. 'Enc9': zlib levels 1..9
constexpr int32 MESSAGE_ENCODING_ZLIB_6  = 0x456E6336;
constexpr int32 MESSAGE_ENCODING_ZLIB_9  = 0x456E6339;

/** Bytes of the frame header on the wire. */
constexpr uint32 MESSAGE_FRAME_HEADER_SIZE = 8;

/** Flattened messages below this size are always sent as Enc0. */
constexpr uint32 MESSAGE_MIN_COMPRESSED_SIZE = 32;

typedef void (*MessageCallback)(const Ref<Message> & msg, void * userData);

class MessageIOGateway : public AbstractMessageIOGateway
{
public:
   explicit MessageIOGateway(int32 outgoingEncoding = MESSAGE_ENCODING_DEFAULT);
   virtual ~MessageIOGateway();

   void SetOutgoingEncoding(int32 encoding) {_outgoingEncoding = encoding;}
   int32 GetOutgoingEncoding() const {return _outgoingEncoding;}

   void SetMaxIncomingMessageSize(uint32 maxBytes) {_maxIncomingMessageSize = maxBytes;}
   uint32 GetMaxIncomingMessageSize() const {return _maxIncomingMessageSize;}

   void SetAboutToFlattenMessageCallback(MessageCallback cb, void * userData) {_aboutToFlattenCallback = cb; _aboutToFlattenCallbackData = userData;}
   void SetMessageFlattenedCallback(MessageCallback cb, void * userData) {_flattenedCallback = cb; _flattenedCallbackData = userData;}
   void SetMessageUnflattenedCallback(MessageCallback cb, void * userData) {_unflattenedCallback = cb; _unflattenedCallbackData = userData;}

   virtual bool HasBytesToOutput() const;
   virtual void Reset();

protected:
   virtual int32 DoOutputImplementation(uint32 maxBytes);
   virtual int32 DoInputImplementation(AbstractGatewayMessageReceiver & receiver, uint32 maxBytes);

   /** The frame body for (msg), with the header written into (headerBuf); null on failure. */
   virtual Ref<ByteBuffer> FlattenMessage(const Ref<Message> & msg, uint8 * headerBuf) const;
   /** The message held by a frame body, or null when the body is malformed. */
   virtual Ref<Message> UnflattenMessage(const Ref<ByteBuffer> & body, const uint8 * headerBuf) const;
   virtual uint32 GetHeaderSize() const {return MESSAGE_FRAME_HEADER_SIZE;}
   /** The body size a header announces, or -1 when its encoding is unknown. */
   virtual int32 GetBodySize(const uint8 * headerBuf) const;

private:
   struct TransferBuffer
   {
      TransferBuffer() : _offset(0) {}
      void Release() {_buffer.Reset(); _offset = 0;}
      Ref<ByteBuffer> _buffer;
      uint32 _offset;
   };

   // Returns false when the pass must stop (short transfer or error).
   bool SendData(TransferBuffer & buf, uint64 & bytesSent, uint32 & maxBytes);
   bool ReadData(TransferBuffer & buf, uint64 & bytesRead, uint32 & maxBytes);

   // Output: frames of small messages are gathered into one buffer so that a
   // pass writes many frames per system call; a large frame goes out as its
   // own header and body. Returns false when the queue held no message.
   bool PrepareOutgoingFrames();
   // After a pass that left gathered frames unsent, the messages of the frames
   // not yet begun go back to the head of the queue, so the queue keeps holding
   // every message that has not started on its way.
   void ReturnUnstartedFrames(uint64 bytesSentThisPass);
   void ForgetGatheredFrames();

   // Input: bytes are read in large chunks and every complete frame in them is
   // delivered; a frame too large for the chunk buffer gets a body buffer of
   // its own. Returns false once the gateway is hosed.
   bool DeliverBufferedFrames(AbstractGatewayMessageReceiver & receiver);
   bool CheckHeader(const uint8 * headerBuf, uint32 & retBodySize);
   bool DeliverFrame(AbstractGatewayMessageReceiver & receiver, const uint8 * headerBuf, const uint8 * body, uint32 bodySize);
   Ref<Message> UnflattenFrame(const uint8 * headerBuf, const uint8 * body, uint32 bodySize) const;

   ZLibCodec * GetCodec(int32 encoding, ZLibCodec * & codec) const;
   void DeleteCodecs();

   TransferBuffer _sendHeader;
   TransferBuffer _sendBody;
   TransferBuffer _recvHeader;   // holds the header while _recvBody receives a large body
   TransferBuffer _recvBody;

   Ref<ByteBuffer> _recvChunk;   // bytes read but not yet consumed: [_recvChunkStart, _recvChunkEnd)
   uint32 _recvChunkStart;
   uint32 _recvChunkEnd;
   uint32 _resetCount;           // lets an input pass tell that its receiver called Reset()

   // The plain frames gathered in _sendBody: their messages and where each frame ends.
   Queue<Ref<Message> > _gatheredMessages;
   Queue<uint32> _gatheredFrameEnds;
   bool _gatheredReturnable;     // false once a gathered frame was compressed (its stream has moved on)
   uint32 _gatherTarget;         // bytes to gather per buffer; shrinks while the peer is slow

   uint32 _maxIncomingMessageSize;
   int32 _outgoingEncoding;

   MessageCallback _aboutToFlattenCallback;
   void * _aboutToFlattenCallbackData;
   MessageCallback _flattenedCallback;
   void * _flattenedCallbackData;
   MessageCallback _unflattenedCallback;
   void * _unflattenedCallbackData;

   mutable ZLibCodec * _sendCodec;
   mutable ZLibCodec * _recvCodec;
};

}  // namespace norvex

#endif
