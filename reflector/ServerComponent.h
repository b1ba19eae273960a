// ServerComponent: common base of everything a ReflectServer hosts (sessions
// and accept factories). It knows the server it is attached to (a plain
// pointer, set and cleared only by the server) and forwards the server's
// registry to its subclasses; every forwarding accessor is a fatal assertion
// while the component is detached. Components are reference counted; the
// server holds a counting Ref to each attached one. Destroying a component
// that is still attached is a fatal assertion: the server's Cleanup() must
// run before the server and its components go away.
#ifndef NORVEX_SERVERCOMPONENT_H
#define NORVEX_SERVERCOMPONENT_H

#include "message/Message.h"
#include "util/Hashtable.h"
#include "util/PulseNode.h"
#include "util/RefCount.h"

namespace norvex {

class AbstractReflectSession;
class ReflectServer;
class ReflectSessionFactory;

class ServerComponent : public RefCountable, public PulseNode
{
public:
   ServerComponent();
   virtual ~ServerComponent();

   /** Called right after the server registered this component and set its owner.
     * Anything but STATUS_OK makes the server detach it again at once. */
   virtual status_t AttachedToServer();

   /** Called while the owner is still set, before the server drops the component.
     * Overrides must call their base class's version. */
   virtual void AboutToDetachFromServer();

   /** A message passed on by a session. Default: ignored. */
   virtual void MessageReceivedFromSession(AbstractReflectSession & from, const Ref<Message> & msg, void * userData);

   /** A message passed on by a factory. Default: ignored. */
   virtual void MessageReceivedFromFactory(ReflectSessionFactory & from, const Ref<Message> & msg, void * userData);

   bool IsAttachedToServer() const {return (_owner != nullptr);}

   /** The server this component is attached to, or null. */
   ReflectServer * GetOwner() const {return _owner;}

   // Forwarders to the owning server; each asserts that the component is attached.
   Message & GetCentralState() const;
   HashtableIterator<const char *, Ref<AbstractReflectSession> > GetSessions() const;
   uint32 GetNumSessions() const;
   Ref<AbstractReflectSession> GetSession(const char * id) const;
   HashtableIterator<uint16, Ref<ReflectSessionFactory> > GetFactories() const;
   uint32 GetNumFactories() const;
   Ref<ReflectSessionFactory> GetFactory(uint16 port) const;
   status_t AddNewSession(const Ref<AbstractReflectSession> & session, int socket = -1);
   status_t AddNewConnectSession(const Ref<AbstractReflectSession> & session, uint32 ip, uint16 port);
   void EndServer();
   uint64 GetServerUptime() const;
   uint32 GetNumAvailableBytes() const;
   uint32 GetMaxNumBytes() const;
   uint32 GetNumUsedBytes() const;
   status_t PutAcceptFactory(uint16 port, const Ref<ReflectSessionFactory> & factory);
   status_t RemoveAcceptFactory(uint16 port);

protected:
   /** The owner; while detached a fatal assertion naming (accessorName), reported for (sourceFile) and (line). */
   ReflectServer * CheckedOwnerFor(const char * sourceFile, int line, const char * accessorName) const;

private:
   friend class ReflectServer;

   ServerComponent(const ServerComponent &) = delete;
   ServerComponent & operator=(const ServerComponent &) = delete;

   ReflectServer * CheckedOwner(const char * accessorName) const {return CheckedOwnerFor(SERVER_COMPONENT_SOURCE_FILE, __LINE__, accessorName);}

protected:
   /** The owner, for a walk over its sessions; while detached the assertion of GetSessions(). */
   ReflectServer * CheckedOwnerForSessionWalk() const {return CheckedOwner("GetSessions");}

private:
   static const char * const SERVER_COMPONENT_SOURCE_FILE;
   void SetOwner(ReflectServer * owner) {_owner = owner;}

   ReflectServer * _owner;
};

}  // namespace norvex

#endif
