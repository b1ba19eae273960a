// DumbReflectSession: the simplest concrete session. Whatever its client sends
// is passed to every other attached session (to itself too when reflect-to-
// self is on); whatever another session passes to it is queued, shared and
// unchanged, for its client. DumbReflectSessionFactory makes one per accepted
// connection.
//
// The messages of one input pass are passed on together when the pass ends
// (the gateway's batch), session by session: each receiver takes all of them
// in a row, in order, so its queue and state stay in the cache for the run
// instead of being fetched again for every message.
#ifndef NORVEX_DUMBREFLECTSESSION_H
#define NORVEX_DUMBREFLECTSESSION_H

#include "reflector/AbstractReflectSession.h"
#include "reflector/ReflectSessionFactory.h"

namespace norvex {

class DumbReflectSession : public AbstractReflectSession
{
public:
   DumbReflectSession() : _reflectToSelf(false), _batchOpen(false), _batch(nullptr) {}
   virtual ~DumbReflectSession() {delete _batch;}

   /** Broadcasts (msg) to the other sessions (within a batch, when the batch ends); the user
     * data is not passed on. */
   virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void * userData) override;
   virtual void BeginMessageReceivedFromGatewayBatch() override;
   /** Passes the batch's messages on, receiver by receiver. */
   virtual void EndMessageReceivedFromGatewayBatch() override;

   /** Queues (msg) for this session's client. */
   virtual void MessageReceivedFromSession(AbstractReflectSession & from, const Ref<Message> & msg, void * userData) override;

   /** Queues all of (msgs) for this session's client at once (one by one, through the
     * subclass's own operations, in a subclass). */
   virtual void MessagesReceivedFromSession(AbstractReflectSession & from, const Queue<Ref<Message> > & msgs, void * userData) override;

   virtual const char * GetTypeName() const override {return "Dumb Session";}

   void SetReflectToSelf(bool reflectToSelf) {_reflectToSelf = reflectToSelf;}
   bool GetReflectToSelf() const {return _reflectToSelf;}

private:
   DumbReflectSession(const DumbReflectSession &) = delete;
   DumbReflectSession & operator=(const DumbReflectSession &) = delete;

   bool _reflectToSelf;
   bool _batchOpen;
   Queue<Ref<Message> > * _batch;  // the messages of the open batch; made with the first batch, owned
};

class DumbReflectSessionFactory : public ReflectSessionFactory
{
public:
   DumbReflectSessionFactory() {}
   virtual ~DumbReflectSessionFactory() {}

   /** A new DumbReflectSession; null on out of memory. */
   virtual AbstractReflectSession * CreateSession(const String & clientIP) override;
};

}  // namespace norvex

#endif
