#include "reflector/DumbReflectSession.h"

#include <typeinfo>

namespace norvex {

void DumbReflectSession::MessageReceivedFromGateway(const Ref<Message> & msg, void * /*userData*/)
{
   if ((_batchOpen) && (_batch) && (_batch->AddTail(msg) == STATUS_OK)) return;
   BroadcastToAllSessions(msg, nullptr, _reflectToSelf);  // no batch (or no room in it): at once
}

void DumbReflectSession::BeginMessageReceivedFromGatewayBatch()
{
   if (_batch == nullptr) _batch = NewObject<Queue<Ref<Message> > >();  // on failure, every message goes at once
   _batchOpen = true;
}

void DumbReflectSession::EndMessageReceivedFromGatewayBatch()
{
   _batchOpen = false;
   Queue<Ref<Message> > * batch = _batch;
   if ((batch == nullptr) || (batch->GetNumItems() == 0)) return;
   _batch = nullptr;  // ours while the receivers run, whatever they do
   BroadcastToAllSessions(*batch, nullptr, _reflectToSelf);
   batch->Clear(batch->GetNumItems() > 1024);  // a list of up to 1024 (16 KB) stays for the next batch
   if (_batch == nullptr) _batch = batch;
                     else delete batch;
}

void DumbReflectSession::MessageReceivedFromSession(AbstractReflectSession & /*from*/, const Ref<Message> & msg, void * /*userData*/)
{
   (void) AddOutgoingMessage(msg);
}

void DumbReflectSession::MessagesReceivedFromSession(AbstractReflectSession & from, const Queue<Ref<Message> > & msgs, void * userData)
{
   // A subclass may receive or queue messages its own way: it gets them as single calls.
   if (typeid(*this) != typeid(DumbReflectSession)) AbstractReflectSession::MessagesReceivedFromSession(from, msgs, userData);
                                                else (void) AddOutgoingMessagesAux(msgs);
}

AbstractReflectSession * DumbReflectSessionFactory::CreateSession(const String & /*clientIP*/)
{
   AbstractReflectSession * ret = NewObject<DumbReflectSession>();
   if (ret == nullptr) NORVEX_OUT_OF_MEMORY("reflector/DumbReflectSession", __LINE__);
   return ret;
}

}  // namespace norvex
