// ReflectSessionFactory: an accept factory. The server listens on each port
// given to PutAcceptFactory() and asks the factory of that port to turn every
// accepted connection into a new session. One factory may serve several
// ports; it is attached on its first port and detached when its last port is
// removed. GetPort() names one port it serves (0 while detached).
#ifndef NORVEX_REFLECTSESSIONFACTORY_H
#define NORVEX_REFLECTSESSIONFACTORY_H

#include "reflector/AbstractReflectSession.h"
#include "reflector/ServerComponent.h"

namespace norvex {

class ReflectSessionFactory : public ServerComponent
{
public:
   ReflectSessionFactory();
   virtual ~ReflectSessionFactory() {}

   /** A newly allocated session for a peer at (clientIP) (dotted, not remapped), or null to refuse it. */
   virtual AbstractReflectSession * CreateSession(const String & clientIP) = 0;

   uint16 GetPort() const {return _port;}

   /** Every attached session gets MessageReceivedFromFactory(*this, ...). */
   void BroadcastToAllSessions(const Ref<Message> & msg, void * userData = nullptr);

   /** Every factory (this one only when includeSelf) gets MessageReceivedFromFactory(*this, ...). */
   void BroadcastToAllFactories(const Ref<Message> & msg, void * userData = nullptr, bool includeSelf = true);

private:
   friend class ReflectServer;

   uint16 _port;
   int _socket;
};
typedef Ref<ReflectSessionFactory> ReflectSessionFactoryRef;

}  // namespace norvex

#endif
