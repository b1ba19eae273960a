/*
 * Does the bookkeeping around the I/O that subclasses implement: queue counts on messages, batch
 * callbacks on the receiver, and raw buffers. DoInput() runs the subclass's input pass,
 * BeginBatchIfNeeded() opens a batch during it, and DoInput() closes that batch at the end. Queued
 * messages must be uncounted before the queue is emptied, while they can still be reached through
 * it.
 */
#include "iogateway/AbstractMessageIOGateway.h"

#include <cstring>

#include "util/Log.h"

namespace norvex {

AbstractMessageIOGateway::AbstractMessageIOGateway() : _hosed(false), _flushOnEmpty(true)
{
   // empty
}

AbstractMessageIOGateway::~AbstractMessageIOGateway()
{
   UncountQueuedMessages();
}

void AbstractMessageIOGateway::UncountQueuedMessages()
{
   const uint32 n = _outgoingMessages.GetNumItems();
   for (uint32 i = 0; i < n; i++) if (_outgoingMessages[i]()) _outgoingMessages[i]()->NoteUnqueued();
}

status_t AbstractMessageIOGateway::AddOutgoingMessagesOneByOne(const Queue<Ref<Message> > & msgs)
{
   status_t ret = STATUS_OK;
   // A failure does not end the loop: later messages are still tried, and the error is reported at
   // the end.
   for (uint32 i = 0; i < msgs.GetNumItems(); i++) if (AddOutgoingMessage(msgs[i]) != STATUS_OK) ret = STATUS_ERROR;
   return ret;
}

int32 AbstractMessageIOGateway::DoInput(AbstractGatewayMessageReceiver & receiver, uint32 maxBytes)
{
   receiver._doInputCount++;
   const int32 ret = DoInputImplementation(receiver, maxBytes);
   // With a pass nested on the same receiver the count goes 1, 2, 1, 0, so only the outermost pass
   // closes the batch.
   if ((--receiver._doInputCount == 0) && (receiver._inBatch))
   {
      // Cleared before the callback, so that a pass started inside it can open a new batch.
      receiver._inBatch = false;
      receiver.EndMessageReceivedFromGatewayBatch();
   }
   return ret;
}

void AbstractMessageIOGateway::BeginBatchIfNeeded(AbstractGatewayMessageReceiver & receiver)
{
   if ((receiver._doInputCount > 0) && (!receiver._inBatch))
   {
      receiver._inBatch = true;
      receiver.BeginMessageReceivedFromGatewayBatch();
   }
}

bool AbstractMessageIOGateway::IsReadyForInput() const
{
   return true;
}

uint64 AbstractMessageIOGateway::GetOutputStallLimit() const
{
   return _dataIO() ? _dataIO()->GetOutputStallLimit() : TIME_NEVER;
}

void AbstractMessageIOGateway::Shutdown()
{
   if (_dataIO()) _dataIO()->Shutdown();
}

void AbstractMessageIOGateway::Reset()
{
   UncountQueuedMessages();
   _outgoingMessages.Clear(false);
   _hosed = false;
}

status_t AbstractMessageIOGateway::EnsureBufferSize(uint8 ** buf, uint32 * bufSize, uint32 desiredSize, uint32 copySize)
{
   if ((*buf) && (*bufSize >= desiredSize)) return STATUS_OK;

   uint8 * newBuf = NewArray<uint8>(desiredSize);
   if (newBuf == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("../iogateway/AbstractMessageIOGateway", 39);
      return STATUS_ERROR;
   }
   // Copies no more than the old buffer holds: with copySize 100 and an old size of 40, 40 bytes.
   if ((*buf) && (copySize > 0)) memcpy(newBuf, *buf, (copySize < *bufSize) ? copySize : *bufSize);
   delete [] *buf;
   *buf = newBuf;
   *bufSize = desiredSize;
   return STATUS_OK;
}

void AbstractMessageIOGateway::FreeLargeBuffer(uint8 ** buf, uint32 * bufSize)
{
   if ((*buf) && (*bufSize > 10240))
   {
      delete [] *buf;
      *buf = nullptr;
      *bufSize = 0;
   }
}

}  // namespace norvex
