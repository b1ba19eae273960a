// The layer between one byte stream (a DataIO) and Message objects: a queue of
// messages waiting to be sent, the owned stream, the sticky "hosed" flag, and
// the input and output pass entry points. Gateways are reference counted;
// sessions and the bot hold theirs through a Ref, and a gateway owns its DataIO.
#ifndef NORVEX_ABSTRACTMESSAGEIOGATEWAY_H
#define NORVEX_ABSTRACTMESSAGEIOGATEWAY_H

#include "message/Message.h"
#include "util/DataIO.h"
#include "util/PulseNode.h"
#include "util/Queue.h"
#include "util/RefCount.h"

namespace norvex {

class AbstractMessageIOGateway;

/** What a gateway hands received messages to. A gateway always passes a null userData. */
class AbstractGatewayMessageReceiver
{
public:
   AbstractGatewayMessageReceiver() : _inBatch(false), _doInputCount(0) {}
   virtual ~AbstractGatewayMessageReceiver() {}

   virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void * userData) = 0;
   virtual void AfterMessageReceivedFromGateway(const Ref<Message> & msg, void * userData) {(void) msg; (void) userData;}
   virtual void BeginMessageReceivedFromGatewayBatch() {}
   virtual void EndMessageReceivedFromGatewayBatch() {}

private:
   friend class AbstractMessageIOGateway;
   friend class MessageIOGateway;

   bool _inBatch;
   uint32 _doInputCount;
};

class AbstractMessageIOGateway : public RefCountable, public PulseNode
{
public:
   AbstractMessageIOGateway();
   virtual ~AbstractMessageIOGateway();

   /** Queues a message (shared, not copied); STATUS_ERROR when hosed or out of memory.
     * The message counts the queues holding it (Message::NoteQueued()), so that a message
     * queued on many gateways is flattened once; a gateway that takes a message off its
     * queue (to send it, or in Reset()) uncounts it. Messages put into the queue directly
     * (GetOutgoingMessageQueue()) are sent alike, only without that sharing. */
   status_t AddOutgoingMessage(const Ref<Message> & msg)
   {
      if ((_hosed) || (_outgoingMessages.AddTail(msg) != STATUS_OK)) return STATUS_ERROR;
      if (msg()) msg()->NoteQueued();
      return STATUS_OK;
   }

   /** As above, taking the reference over from (msg) (which is left empty when queued). */
   status_t AddOutgoingMessage(Ref<Message> && msg)
   {
      Message * m = msg();
      if ((_hosed) || (_outgoingMessages.AddTail(std::move(msg)) != STATUS_OK)) return STATUS_ERROR;
      if (m) m->NoteQueued();
      return STATUS_OK;
   }

   /** Asks the processor to fetch the queue slot that the next AddOutgoingMessage() writes,
     * for a caller that queues on many gateways in a row (their queues are long out of the
     * cache). Reads the queue's header: fetch the gateway object first. */
   void PrefetchOutgoingTail() const
   {
      const uint32 n = _outgoingMessages.GetNumItems();
      if (n > 0) __builtin_prefetch(_outgoingMessages.GetItemAt(n), 1);   // (a full queue names its head: harmless)
   }

   /** AddOutgoingMessage() for each of (msgs), in order, with the room for all of them made
     * at once; STATUS_ERROR when hosed or when any of them could not be queued. */
   status_t AddOutgoingMessages(const Queue<Ref<Message> > & msgs)
   {
      if (_hosed) return STATUS_ERROR;
      const auto noteQueued = [](const Ref<Message> & msg) {if (msg()) msg()->NoteQueued();};
      return (_outgoingMessages.AddTailMulti(msgs, noteQueued) == STATUS_OK) ? STATUS_OK : AddOutgoingMessagesOneByOne(msgs);
   }

   /** Writes at most (maxBytes) bytes; returns the count written, or -1 when the gateway is broken. */
   int32 DoOutput(uint32 maxBytes = NO_LIMIT) {return DoOutputImplementation(maxBytes);}

   /** Reads at most (maxBytes) bytes, delivering complete messages to (receiver); returns the count read or -1. */
   int32 DoInput(AbstractGatewayMessageReceiver & receiver, uint32 maxBytes = NO_LIMIT);

   void SetDataIO(const Ref<DataIO> & dataIO) {_dataIO = dataIO;}
   DataIO * GetDataIO() const {return _dataIO();}
   const Ref<DataIO> & GetDataIORef() const {return _dataIO;}

   bool IsHosed() const {return _hosed;}
   void SetHosed() {_hosed = true;}

   Queue<Ref<Message> > & GetOutgoingMessageQueue() {return _outgoingMessages;}
   const Queue<Ref<Message> > & GetOutgoingMessageQueue() const {return _outgoingMessages;}

   void SetFlushOnEmpty(bool flush) {_flushOnEmpty = flush;}
   bool GetFlushOnEmpty() const {return _flushOnEmpty;}

   virtual bool IsReadyForInput() const;
   virtual bool HasBytesToOutput() const = 0;
   virtual uint64 GetOutputStallLimit() const;
   virtual void Shutdown();
   virtual void Reset();

protected:
   virtual int32 DoOutputImplementation(uint32 maxBytes) = 0;
   virtual int32 DoInputImplementation(AbstractGatewayMessageReceiver & receiver, uint32 maxBytes) = 0;

   /** Grows a raw byte array to at least (desiredSize) bytes, keeping its first (copySize) bytes. */
   status_t EnsureBufferSize(uint8 ** buf, uint32 * bufSize, uint32 desiredSize, uint32 copySize);
   /** Frees a raw byte array larger than 10240 bytes. */
   void FreeLargeBuffer(uint8 ** buf, uint32 * bufSize);

   // For subclasses that deliver messages: opens the receiver's batch when an
   // input pass through DoInput() is in progress.
   static void BeginBatchIfNeeded(AbstractGatewayMessageReceiver & receiver);

   // Tells every queued message that this queue lets go of it (before the queue is emptied).
   void UncountQueuedMessages();

private:
   status_t AddOutgoingMessagesOneByOne(const Queue<Ref<Message> > & msgs);

private:
   AbstractMessageIOGateway(const AbstractMessageIOGateway &) = delete;
   AbstractMessageIOGateway & operator=(const AbstractMessageIOGateway &) = delete;

   Queue<Ref<Message> > _outgoingMessages;
   Ref<DataIO> _dataIO;
   bool _hosed;
   bool _flushOnEmpty;
};

}  // namespace norvex

#endif
