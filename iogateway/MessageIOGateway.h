// MessageIOGateway frames flattened messages on a byte stream: an 8-byte header
// (body size, encoding code; little-endian) followed by the body, which is the
// flattened message (Enc0) or a ZLibCodec block of it (Enc1..Enc9, one
// compression stream per connection and direction). Neither pass blocks: each
// takes a byte budget, stops at the first short transfer, and keeps partly
// transferred frames for the next pass.
//
// What a gateway holds between passes is only what it still needs: the read
// chunk and the gather buffer belong to the thread (GatewayThreadBuffers); a
// frame still arriving is kept as its header and the body bytes so far, in a
// buffer that grows with them (never to the announced size ahead of them);
// output not yet taken by the peer is kept as the rest of the frames begun,
// while the messages of frames not begun wait in the queue (with their flat
// bytes, so they are not flattened again). A queued message may be edited
// until its frame begins and goes out as edited; a compressed frame begins
// when it is compressed, since its bytes are then part of the stream.
//
// Flattening: the plain flat bytes of a message queued on several gateways
// are made once and shared (Message's flatten cache); each gateway compresses
// them in its own stream when its encoding asks for it. A plain gateway without
// callbacks whose queue starts with the messages whose frames the thread last
// gathered sends those gathered bytes again, while nothing has changed since
// (GatewayThreadBuffers). The wire bytes are exactly those of a fresh flatten.
#ifndef NORVEX_MESSAGEIOGATEWAY_H
#define NORVEX_MESSAGEIOGATEWAY_H

#include "iogateway/AbstractMessageIOGateway.h"
#include "util/ByteBuffer.h"

namespace norvex {

class GatewayThreadBuffers;
class ZLibCodec;
struct GatheredFrame;
typedef Queue<GatheredFrame> GatheredFrameList;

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

   // Callbacks (a callback and its user data); none is set at construction. On out of memory
   // (logged) a callback is not installed.
   void SetAboutToFlattenMessageCallback(MessageCallback cb, void * userData) {SetCallback(&Extras::_aboutToFlatten, cb, userData);}
   void SetMessageFlattenedCallback(MessageCallback cb, void * userData) {SetCallback(&Extras::_flattened, cb, userData);}
   void SetMessageUnflattenedCallback(MessageCallback cb, void * userData) {SetCallback(&Extras::_unflattened, cb, userData);}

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

   // What one output pass holds; it lets go of all of it when the pass ends.
   struct OutputPass
   {
      OutputPass() : _frames(nullptr), _numFrames(0), _numShareable(0), _returnable(true), _ownFrameStamp(0) {}
      ~OutputPass();
      void ForgetGatheredFrames() {_numFrames = 0; _numShareable = 0; _returnable = true;}
      // Records a frame just gathered (after the ones recorded so far); false on out of memory.
      bool AddFrame(GatewayThreadBuffers & tb, GatheredFrame && frame);
      // AddFrame() when the list is missing or still holds frames whose bytes this pass writes
      // over: acquires the list, or lets those frames go. False on out of memory.
      bool MakeFrameListCurrent(GatewayThreadBuffers & tb);
      Ref<ByteBuffer> _gather;        // the thread's gather buffer, once the pass needs it
      GatheredFrameList * _frames;    // the frames gathered in it (GatewayThreadBuffers), once there are any
      uint32 _numFrames;              // the first this many of (_frames) are those of the bytes now in (_gather)
      uint32 _numShareable;           // ... and the first this many of them may be sent again by another gateway
      bool _returnable;               // false when a gathered frame could not be recorded
      Ref<Message> _ownFrameMessage;  // the message of a frame of its own while it may still go back
      uint64 _ownFrameStamp;          // GetLatestMessageChangeStamp() as that frame was made
   };

   // Output: frames of small messages (plain or compressed) are gathered into the
   // thread's shared gather buffer so that a pass writes many frames per system
   // call; a large frame goes out as its own header and body. Returns false when
   // the queue held no message.
   bool PrepareOutgoingFrames(OutputPass & pass);
   // For plain frames without callbacks: takes off the queue the messages whose frames the
   // thread's last gathered frames already are (GatewayThreadBuffers::AcquireLastFrames()), and
   // returns the bytes of the gather buffer that they fill.
   uint32 TakeLastGatheredFrames(OutputPass & pass, GatewayThreadBuffers & tb);
   // The body of the frame for (msg), whose flat size is (flatSize): its current cached bytes
   // (cached) when it has them, else freshly flattened; compressed when the encoding asks
   // for it. Writes the header.
   Ref<ByteBuffer> BuildFrameBody(const Ref<Message> & msg, const ByteBuffer * cached, uint32 flatSize, uint8 * headerBuf) const;
   // At the end of a pass that left gathered frames unsent: the messages of the frames
   // not yet begun go back to the head of the queue (keeping their bytes as the
   // message's cached copy, so they are not flattened again), and the rest of the
   // frames begun moves out of the shared buffer into one of its own size.
   void KeepUnsentGatheredBytes(OutputPass & pass, uint64 bytesSentThisPass);
   // At the end of a pass whose frame of its own was built but not begun: a plain frame's
   // message goes back to the head of the queue (its bytes kept as its cached copy). A
   // compressed frame stays: its bytes are already part of the compression stream.
   void ReturnUnstartedFrameOfItsOwn(OutputPass & pass);

   // Input: each pass reads into the thread's shared chunk and delivers every
   // complete frame straight from it; only a partial frame is kept, in a block made
   // when a frame is split and freed when it is complete: its header and its body
   // in a buffer that grows with the bytes that arrive. Returns false once the pass
   // must end.
   struct PartialFrame
   {
      PartialFrame() : _headerCount(0), _bodySize(0), _bodyCount(0) {}
      uint8 _header[MESSAGE_FRAME_HEADER_SIZE];
      uint32 _headerCount;   // bytes of the header received so far
      uint32 _bodySize;      // the announced body size, once the header is complete
      Ref<ByteBuffer> _body; // the part of the body received so far (allocated as it arrives)
      uint32 _bodyCount;
   };
   bool StartPartialFrame(const uint8 * headerBytes, uint32 numHeaderBytes, uint32 bodySize);
   bool ConsumeInput(AbstractGatewayMessageReceiver & receiver, const uint8 * bytes, uint32 numBytes);
   bool AppendToPartialBody(const uint8 * bytes, uint32 numBytes);
   bool GrowPartialBody(uint32 minBytes);
   bool DeliverPartialFrame(AbstractGatewayMessageReceiver & receiver);
   void ReleasePartialFrame();
   bool CheckHeader(const uint8 * headerBuf, uint32 & retBodySize);
   bool DeliverFrame(AbstractGatewayMessageReceiver & receiver, const uint8 * headerBuf, const uint8 * body, uint32 bodySize);
   Ref<Message> UnflattenFrame(const uint8 * headerBuf, const uint8 * body, uint32 bodySize) const;

   // What most gateways never use: the callbacks and the codecs, in a block made when the
   // first of them is needed and freed when none is left (an idle plain gateway has none).
   struct Callback
   {
      Callback() : _cb(nullptr), _data(nullptr) {}
      void Call(const Ref<Message> & msg) const {_cb(msg, _data);}
      MessageCallback _cb;
      void * _data;
   };
   struct Extras
   {
      Extras() : _sendCodec(nullptr), _recvCodec(nullptr) {}
      bool IsEmpty() const {return (_aboutToFlatten._cb == nullptr) && (_flattened._cb == nullptr) && (_unflattened._cb == nullptr) && (_sendCodec == nullptr) && (_recvCodec == nullptr);}
      Callback _aboutToFlatten;
      Callback _flattened;
      Callback _unflattened;
      ZLibCodec * _sendCodec;
      ZLibCodec * _recvCodec;
   };
   Extras * GetExtras() const;  // made when missing; null on out of memory
   void FreeExtrasIfEmpty();
   void SetCallback(Callback Extras::* which, MessageCallback cb, void * userData);
   // The callback, or null when none is set.
   const Callback * GetCallback(Callback Extras::* which) const {return ((_extras) && ((_extras->*which)._cb)) ? &(_extras->*which) : nullptr;}

   ZLibCodec * GetCodec(int32 encoding, ZLibCodec * Extras::* which) const;
   void DeleteCodecs();

   TransferBuffer _sendHeader;
   TransferBuffer _sendBody;     // a frame's own body, or the unsent rest of gathered frames

   PartialFrame * _partial;      // the frame still arriving, if any; owned
   uint32 _resetCount;           // lets a pass tell that a callback or its receiver called Reset()
   bool _inInputPass;

   bool _hoseWhenSent;           // a frame could not be made: hosed once the frames before it are out
   uint32 _gatherTarget;         // bytes to gather per pass; shrinks while the peer is slow

   uint32 _maxIncomingMessageSize;
   int32 _outgoingEncoding;

   mutable Extras * _extras;  // owned; made by const operations too (a codec is made when a frame needs it)
};

}  // namespace norvex

#endif
