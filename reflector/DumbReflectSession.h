// DumbReflectSession: the simplest concrete session. Whatever its client sends
// is passed to every other attached session (to itself too when reflect-to-
// self is on); whatever another session passes to it is queued, shared and
// unchanged, for its client. DumbReflectSessionFactory makes one per accepted
// connection.
#ifndef NORVEX_DUMBREFLECTSESSION_H
#define NORVEX_DUMBREFLECTSESSION_H

#include "reflector/AbstractReflectSession.h"
#include "reflector/ReflectSessionFactory.h"

namespace norvex {

class DumbReflectSession : public AbstractReflectSession
{
public:
   DumbReflectSession() : _reflectToSelf(false) {}
   virtual ~DumbReflectSession() {}

   /** Broadcasts (msg) to the other sessions; the user data is not passed on. */
   virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void * userData) override;

   /** Queues (msg) for this session's client. */
   virtual void MessageReceivedFromSession(AbstractReflectSession & from, const Ref<Message> & msg, void * userData) override;

   virtual const char * GetTypeName() const override {return "Dumb Session";}

   void SetReflectToSelf(bool reflectToSelf) {_reflectToSelf = reflectToSelf;}
   bool GetReflectToSelf() const {return _reflectToSelf;}

private:
   bool _reflectToSelf;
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
