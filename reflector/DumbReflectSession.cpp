#include "reflector/DumbReflectSession.h"

namespace norvex {

void DumbReflectSession::MessageReceivedFromGateway(const Ref<Message> & msg, void * /*userData*/)
{
   BroadcastToAllSessions(msg, nullptr, _reflectToSelf);
}

void DumbReflectSession::MessageReceivedFromSession(AbstractReflectSession & /*from*/, const Ref<Message> & msg, void * /*userData*/)
{
   (void) AddOutgoingMessage(msg);
}

AbstractReflectSession * DumbReflectSessionFactory::CreateSession(const String & /*clientIP*/)
{
   AbstractReflectSession * ret = NewObject<DumbReflectSession>();
   if (ret == nullptr) NORVEX_OUT_OF_MEMORY("reflector/DumbReflectSession", __LINE__);
   return ret;
}

}  // namespace norvex
