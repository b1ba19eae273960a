/*
 * Delivers a factory's message to the sessions or factories of its server, calling each target
 * directly; the factory must be attached, as the server is reached through asserting accessors.
 */
#include "reflector/ReflectSessionFactory.h"

#include "reflector/ReflectServer.h"

namespace norvex {

ReflectSessionFactory::ReflectSessionFactory() : _port(0), _socket(-1)
{
   // empty
}

void ReflectSessionFactory::BroadcastToAllSessions(const Ref<Message> & msg, void * userData)
{
   CheckedOwnerForSessionWalk()->WalkSessions(nullptr, [&](AbstractReflectSession & s) {s.MessageReceivedFromFactory(*this, msg, userData);});
}

void ReflectSessionFactory::BroadcastToAllFactories(const Ref<Message> & msg, void * userData, bool includeSelf)
{
   HashtableIterator<uint16, Ref<ReflectSessionFactory> > iter = GetFactories();
   Ref<ReflectSessionFactory> * next;
   while ((next = iter.GetNextValue()) != nullptr)
   {
      // This copy keeps the target alive should its callback remove it.
      const Ref<ReflectSessionFactory> f = *next;
      if ((f()) && ((includeSelf) || (f() != this))) f()->MessageReceivedFromFactory(*this, msg, userData);
   }
}

}  // namespace norvex
