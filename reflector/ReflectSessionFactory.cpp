#include "reflector/ReflectSessionFactory.h"

#include "reflector/ReflectServer.h"

namespace norvex {

ReflectSessionFactory::ReflectSessionFactory() : _port(0), _socket(-1)
{
   // empty
}

void ReflectSessionFactory::BroadcastToAllSessions(const Ref<Message> & msg, void * userData)
{
   HashtableIterator<const char *, Ref<AbstractReflectSession> > iter = GetSessions();
   Ref<AbstractReflectSession> * next;
   while ((next = iter.GetNextValue()) != nullptr)
   {
      const Ref<AbstractReflectSession> s = *next;  // held: the callback may change the table
      if (s()) s()->MessageReceivedFromFactory(*this, msg, userData);
   }
}

void ReflectSessionFactory::BroadcastToAllFactories(const Ref<Message> & msg, void * userData, bool includeSelf)
{
   HashtableIterator<uint16, Ref<ReflectSessionFactory> > iter = GetFactories();
   Ref<ReflectSessionFactory> * next;
   while ((next = iter.GetNextValue()) != nullptr)
   {
      const Ref<ReflectSessionFactory> f = *next;
      if ((f()) && ((includeSelf) || (f() != this))) f()->MessageReceivedFromFactory(*this, msg, userData);
   }
}

}  // namespace norvex
