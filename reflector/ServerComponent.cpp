/*
 * Gives sessions and factories access to their server through one stored owner pointer. The
 * forwarders fetch that pointer through CheckedOwner(), which reports a fatal assertion when it is
 * null, and then pass the call on unchanged. The callbacks here are defaults that do nothing, so a
 * subclass overrides just those it needs. The pointer must be cleared before destruction.
 */
#include "reflector/ServerComponent.h"

#include "reflector/ReflectServer.h"

#include <cstdio>

namespace norvex {

const char * const ServerComponent::SERVER_COMPONENT_SOURCE_FILE = "reflector/ServerComponent";

ServerComponent::ServerComponent() : _owner(nullptr)
{
   // empty
}

ServerComponent::~ServerComponent()
{
   // The owner is cleared through SetOwner() in detaching, so that must happen before the last Ref
   // goes.
   NORVEX_ASSERT(_owner == nullptr, SERVER_COMPONENT_SOURCE_FILE, __LINE__,
                 "ServerComponent deleted while still attached to its ReflectServer!  Maybe you didn't call Cleanup() on the ReflectServer object, or didn't forward an AboutToDetachFromServer() call to your superclass's implementation?");
}

// The default accepts the attachment, as any other status would undo it.
status_t ServerComponent::AttachedToServer() {return STATUS_OK;}

void ServerComponent::AboutToDetachFromServer() {/* empty */}

void ServerComponent::MessageReceivedFromSession(AbstractReflectSession &, const Ref<Message> &, void *) {/* empty */}

void ServerComponent::MessageReceivedFromFactory(ReflectSessionFactory &, const Ref<Message> &, void *) {/* empty */}

// Takes the caller's file and line because CheckedOwner() sits in the header and passes the same
// line for all forwarders; the accessor name is what tells them apart in the report.
ReflectServer * ServerComponent::CheckedOwnerFor(const char * sourceFile, int line, const char * accessorName) const
{
   if (_owner == nullptr)
   {
      char buf[128];
      // A very long name is cut to fit the buffer, still with its closing zero.
      snprintf(buf, sizeof(buf), "Can't call %s() while not attached to the server", accessorName);
      ReportAssertionFailure(sourceFile, line, buf);
   }
   return _owner;
}

// These forwarders use the returned pointer without a test of their own, so they rely on the
// assertion not returning when the component is detached.
Message & ServerComponent::GetCentralState() const {return CheckedOwner("GetCentralState")->GetCentralState();}
HashtableIterator<const char *, Ref<AbstractReflectSession> > ServerComponent::GetSessions() const {return CheckedOwner("GetSessions")->GetSessions();}
uint32 ServerComponent::GetNumSessions() const {return CheckedOwner("GetNumSessions")->GetNumSessions();}
Ref<AbstractReflectSession> ServerComponent::GetSession(const char * id) const {return CheckedOwner("GetSession")->GetSession(id);}
HashtableIterator<uint16, Ref<ReflectSessionFactory> > ServerComponent::GetFactories() const {return CheckedOwner("GetFactories")->GetFactories();}
uint32 ServerComponent::GetNumFactories() const {return CheckedOwner("GetNumFactories")->GetNumFactories();}
Ref<ReflectSessionFactory> ServerComponent::GetFactory(uint16 port) const {return CheckedOwner("GetFactory")->GetFactory(port);}
status_t ServerComponent::AddNewSession(const Ref<AbstractReflectSession> & session, int socket) {return CheckedOwner("AddNewSession")->AddNewSession(session, socket);}
status_t ServerComponent::AddNewConnectSession(const Ref<AbstractReflectSession> & session, uint32 ip, uint16 port) {return CheckedOwner("AddNewConnectSession")->AddNewConnectSession(session, ip, port);}
void ServerComponent::EndServer() {CheckedOwner("EndServer")->EndServer();}
uint64 ServerComponent::GetServerUptime() const {return CheckedOwner("GetServerUptime")->GetServerUptime();}
uint32 ServerComponent::GetNumAvailableBytes() const {return CheckedOwner("GetNumAvailableBytes")->GetNumAvailableBytes();}
uint32 ServerComponent::GetMaxNumBytes() const {return CheckedOwner("GetMaxNumBytes")->GetMaxNumBytes();}
uint32 ServerComponent::GetNumUsedBytes() const {return CheckedOwner("GetNumUsedBytes")->GetNumUsedBytes();}
status_t ServerComponent::PutAcceptFactory(uint16 port, const Ref<ReflectSessionFactory> & factory) {return CheckedOwner("PutAcceptFactory")->PutAcceptFactory(port, factory);}
status_t ServerComponent::RemoveAcceptFactory(uint16 port) {return CheckedOwner("RemoveAcceptFactory")->RemoveAcceptFactory(port);}

}  // namespace norvex
