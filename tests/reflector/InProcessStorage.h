// Storage sessions attached to a ReflectServer whose loop never runs: messages
// are handed to a session as if its gateway had delivered them, and what the
// session queues for its client is read straight from its gateway's queue
// (the gateway has no byte stream, so nothing is ever sent). For the fuzz
// target and the tests that look inside the server.
#ifndef NORVEX_TESTS_INPROCESSSTORAGE_H
#define NORVEX_TESTS_INPROCESSSTORAGE_H

#include <vector>

#include "iogateway/MessageIOGateway.h"
#include "reflector/ReflectServer.h"
#include "reflector/StorageReflectSession.h"

namespace norvex_test {

class InProcessStorage
{
public:
   InProcessStorage() {_server.SetDoLogging(false);}
   ~InProcessStorage() {_server.Cleanup();}

   norvex::ReflectServer & GetServer() {return _server;}

   /** Attaches (session) (a new StorageReflectSession when null) with a stream-less gateway; null when the attach failed. */
   norvex::StorageReflectSession * AddSession(norvex::StorageReflectSession * session = nullptr)
   {
      using namespace norvex;
      if (session == nullptr) session = NewObject<StorageReflectSession>();
      if (session == nullptr) return nullptr;
      Ref<AbstractReflectSession> ref(session);
      session->SetGateway(Ref<AbstractMessageIOGateway>(NewObject<MessageIOGateway>()));
      if (_server.AddNewSession(ref, -1) != STATUS_OK) return nullptr;
      return session;
   }

   /** Hands (msg) to (session) as a message from its client. */
   static void Deliver(norvex::StorageReflectSession & session, const norvex::Ref<norvex::Message> & msg)
   {
      session.MessageReceivedFromGateway(msg, nullptr);
      session.AfterMessageReceivedFromGateway(msg, nullptr);
   }

   /** Takes every message queued for (session)'s client. */
   static std::vector<norvex::Ref<norvex::Message> > TakeResults(norvex::StorageReflectSession & session)
   {
      std::vector<norvex::Ref<norvex::Message> > ret;
      norvex::AbstractMessageIOGateway * gw = session.GetGateway();
      if (gw == nullptr) return ret;
      norvex::Ref<norvex::Message> m;
      while (gw->GetOutgoingMessageQueue().RemoveHead(m) == norvex::STATUS_OK) ret.push_back(m);
      return ret;
   }

private:
   norvex::ReflectServer _server;
};

}  // namespace norvex_test

#endif
