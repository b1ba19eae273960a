// MessageIOGateway's input side: frames are read into the thread's shared
// chunk and delivered straight from it; only a frame that is still arriving
// is kept by the gateway, in buffers no larger than what has arrived of it.
#include "iogateway/MessageIOGateway.h"

#include <cstring>

#include "iogateway/GatewayThreadBuffers.h"
#include "util/ByteOrder.h"

namespace norvex {

// A pass reports at most this many bytes, so its count never turns negative.
static int32 ClampInputCount(uint64 count)
{
   return (count > 0x7FFFFFFFu) ? 0x7FFFFFFF : static_cast<int32>(count);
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

   const Callback * unflattened = GetCallback(&Extras::_unflattened);
   if (unflattened) unflattened->Call(msg);
   BeginBatchIfNeeded(receiver);
   receiver.MessageReceivedFromGateway(msg, nullptr);
   receiver.AfterMessageReceivedFromGateway(msg, nullptr);
   return !IsHosed();
}

bool MessageIOGateway::StartPartialFrame(const uint8 * headerBytes, uint32 numHeaderBytes, uint32 bodySize)
{
   PartialFrame * pf = NewObject<PartialFrame>();
   if (pf == nullptr) {NORVEX_OUT_OF_MEMORY("iogateway/MessageIOGatewayInput", __LINE__); SetHosed(); return false;}
   memcpy(pf->_header, headerBytes, numHeaderBytes);
   pf->_headerCount = numHeaderBytes;
   pf->_bodySize = bodySize;
   _partial = pf;
   return true;
}

bool MessageIOGateway::GrowPartialBody(uint32 minBytes)
{
   // The buffer grows with what arrives (at most doubling), never to the announced size ahead of it.
   PartialFrame & pf = *_partial;
   const uint32 have = pf._body() ? pf._body()->GetNumBytes() : 0;
   if (minBytes <= have) return true;
   uint64 grow = static_cast<uint64>(have) * 2;
   if (grow < minBytes) grow = minBytes;
   if (grow > pf._bodySize) grow = pf._bodySize;
   if (pf._body() == nullptr) pf._body = GetByteBufferFromPool(grow);
   else if (pf._body()->SetNumBytes(grow, true) != STATUS_OK) pf._body.Reset();
   if (pf._body() == nullptr) {SetHosed(); return false;}
   return true;
}

bool MessageIOGateway::AppendToPartialBody(const uint8 * bytes, uint32 numBytes)
{
   if (!GrowPartialBody(_partial->_bodyCount + numBytes)) return false;
   memcpy(_partial->_body()->GetBuffer() + _partial->_bodyCount, bytes, numBytes);
   _partial->_bodyCount += numBytes;
   return true;
}

bool MessageIOGateway::DeliverPartialFrame(AbstractGatewayMessageReceiver & receiver)
{
   uint8 header[MESSAGE_FRAME_HEADER_SIZE];
   memcpy(header, _partial->_header, sizeof(header));
   const Ref<ByteBuffer> body = _partial->_body;
   const uint32 bodySize = _partial->_bodySize;
   ReleasePartialFrame();
   return DeliverFrame(receiver, header, body()->GetBuffer(), bodySize);
}

bool MessageIOGateway::ConsumeInput(AbstractGatewayMessageReceiver & receiver, const uint8 * bytes, uint32 numBytes)
{
   const DataIO * const io = GetDataIO();
   uint32 p = 0;
   while (p < numBytes)
   {
      bool delivered = false;
      PartialFrame * pf = _partial;
      if (pf == nullptr)
      {
         if (numBytes - p >= MESSAGE_FRAME_HEADER_SIZE)
         {
            // Usual case: a whole header in the chunk, and often its whole body too.
            const uint8 * header = bytes + p;
            uint32 bodySize;
            if (!CheckHeader(header, bodySize)) return false;
            p += MESSAGE_FRAME_HEADER_SIZE;
            if (numBytes - p >= bodySize)
            {
               p += bodySize;
               if (!DeliverFrame(receiver, header, header + MESSAGE_FRAME_HEADER_SIZE, bodySize)) return false;
               delivered = true;
            }
            else if (!StartPartialFrame(header, MESSAGE_FRAME_HEADER_SIZE, bodySize)) return false;
         }
         else
         {
            if (!StartPartialFrame(bytes + p, numBytes - p, 0)) return false;
            p = numBytes;
         }
      }
      else if (pf->_headerCount < MESSAGE_FRAME_HEADER_SIZE)
      {
         const uint32 want = MESSAGE_FRAME_HEADER_SIZE - pf->_headerCount;
         const uint32 take = (numBytes - p < want) ? (numBytes - p) : want;
         memcpy(pf->_header + pf->_headerCount, bytes + p, take);
         pf->_headerCount += take;
         p += take;
         if ((pf->_headerCount == MESSAGE_FRAME_HEADER_SIZE) && (!CheckHeader(pf->_header, pf->_bodySize))) return false;
      }
      else
      {
         const uint32 want = pf->_bodySize - pf->_bodyCount;
         const uint32 take = (numBytes - p < want) ? (numBytes - p) : want;
         if (!AppendToPartialBody(bytes + p, take)) return false;
         p += take;
         if (pf->_bodyCount == pf->_bodySize)
         {
            if (!DeliverPartialFrame(receiver)) return false;
            delivered = true;
         }
      }

      // A Reset() from the receiver falls on a frame boundary: the bytes already read
      // behind this frame are still due on the same stream. A stream taken away or
      // replaced ends the pass.
      if ((delivered) && (GetDataIO() != io)) return false;
   }
   return true;
}

int32 MessageIOGateway::DoInputImplementation(AbstractGatewayMessageReceiver & receiver, uint32 maxBytes)
{
   if (IsHosed()) return -1;
   if (maxBytes == 0) return 0;
   if (GetDataIO() == nullptr) return -1;
   if (_inInputPass) return 0;  // a receiver reading this gateway from inside its own delivery

   struct PassFlag
   {
      explicit PassFlag(bool & f) : _f(f) {_f = true;}
      ~PassFlag() {_f = false;}
      bool & _f;
   } passFlag(_inInputPass);

   Ref<ByteBuffer> chunk = GatewayThreadBuffers::ForThisThread().AcquireInputChunk();
   if (chunk() == nullptr) {SetHosed(); return -1;}
   const uint32 chunkSize = chunk()->GetNumBytes();

   uint64 read = 0;
   bool first = true;
   while ((maxBytes > 0) && (!IsHosed()))
   {
      if ((!first) && (IsSuggestedTimeSliceExpired())) break;
      first = false;

      PartialFrame * pf = _partial;
      if ((pf) && (pf->_headerCount == MESSAGE_FRAME_HEADER_SIZE) && (pf->_bodyCount >= chunkSize) && (pf->_bodySize - pf->_bodyCount >= chunkSize))
      {
         // A large body, of which a chunk or more has arrived, still to come: read straight
         // into its own buffer, grown ahead of the bytes by no more than have arrived.
         if ((pf->_body()->GetNumBytes() == pf->_bodyCount) && (!GrowPartialBody(pf->_bodyCount + 1))) break;  // doubles what arrived
         const uint32 room = pf->_body()->GetNumBytes() - pf->_bodyCount;
         const uint32 want = (room < maxBytes) ? room : maxBytes;
         const int32 ret = GetDataIO()->Read(pf->_body()->GetBuffer() + pf->_bodyCount, want);
         if (ret < 0) {SetHosed(); break;}
         pf->_bodyCount += static_cast<uint32>(ret);
         read += static_cast<uint32>(ret);
         maxBytes -= static_cast<uint32>(ret);
         if (pf->_bodyCount == pf->_bodySize)
         {
            const DataIO * const io = GetDataIO();
            if ((!DeliverPartialFrame(receiver)) || (GetDataIO() != io)) break;
         }
         if (static_cast<uint32>(ret) < want) break;
         continue;
      }

      const uint32 want = (chunkSize < maxBytes) ? chunkSize : maxBytes;
      const int32 ret = GetDataIO()->Read(chunk()->GetBuffer(), want);
      if (ret < 0) {SetHosed(); break;}
      read += static_cast<uint32>(ret);
      maxBytes -= static_cast<uint32>(ret);
      if (!ConsumeInput(receiver, chunk()->GetBuffer(), static_cast<uint32>(ret))) break;
      if (static_cast<uint32>(ret) < want) break;
   }
   if ((IsHosed()) || (GetDataIO() == nullptr)) return -1;
   return ClampInputCount(read);
}

}  // namespace norvex
