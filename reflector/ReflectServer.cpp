// The server's registry: attaching and detaching sessions and factories, the
// lame-duck queues, replacing and disconnecting sessions, Cleanup(). The loop
// itself is in ReflectServerLoop.cpp.
#include "reflector/ReflectServer.h"

#include <cerrno>
#include <sys/socket.h>

#include "reflector/ServerSockets.h"
#include "util/Log.h"
#include "util/NetworkUtilityFunctions.h"

namespace norvex {

ReflectServer::ReflectServer(MemoryAllocator * optWatchMemUsage)
   : _factories(7), _lameDuckFactories(3), _centralState(0), _sessions(7), _lameDuckSessions(3), _keepServerGoing(true),
     _serverStartedAt(0), _doLogging(true), _remapIPs(7), _watchMemUsage(optWatchMemUsage), _listeners(7), _policies(7),
     _attention(3), _passList(3), _nextAttachSequence(1), _numLoopPasses(0), _lastBoundPort(0)
{
   _sessions.SetKeyCompareFunction(CStringCompareFunc);
   (void) _lameDuckSessions.EnsureSize(256);
}

ReflectServer::~ReflectServer()
{
   // Cleanup() is the owner's job; whatever is still listed is only released here.
}

const char * ReflectServer::GetServerName() const {return "NORVEX";}

status_t ReflectServer::ReadyToRun() {return STATUS_OK;}

Ref<AbstractReflectSession> ReflectServer::GetSession(const char * id) const
{
   const Ref<AbstractReflectSession> * r = id ? _sessions.GetValue(id) : nullptr;
   return r ? *r : Ref<AbstractReflectSession>();
}

Ref<ReflectSessionFactory> ReflectServer::GetFactory(uint16 port) const
{
   const Ref<ReflectSessionFactory> * r = _factories.GetValue(port);
   return r ? *r : Ref<ReflectSessionFactory>();
}

uint64 ReflectServer::GetServerUptime() const
{
   const uint64 now = system_time();
   return (now >= _serverStartedAt) ? (now - _serverStartedAt) : 0;
}

uint32 ReflectServer::GetMaxNumBytes() const {return _watchMemUsage ? _watchMemUsage->GetMaxNumBytes() : NO_LIMIT;}

uint32 ReflectServer::GetNumAvailableBytes() const {return _watchMemUsage ? _watchMemUsage->GetNumAvailableBytes(GetNumUsedBytes()) : NO_LIMIT;}

// ---- sessions ----

int ReflectServer::GetSocketFor(const AbstractReflectSession * session) const
{
   const AbstractMessageIOGateway * gw = session ? session->GetGateway() : nullptr;
   const DataIO * io = gw ? gw->GetDataIO() : nullptr;
   return io ? io->GetSelectSocket() : -1;
}

void ReflectServer::ShutdownIOFor(AbstractReflectSession * session)
{
   AbstractMessageIOGateway * gw = session->GetGateway();
   DataIO * io = gw ? gw->GetDataIO() : nullptr;
   if (io)
   {
      ForgetSessionSocket(session);  // while the socket is still open
      io->Shutdown();
   }
}

status_t ReflectServer::AddNewSession(const Ref<AbstractReflectSession> & sessionRef, int socket)
{
   AbstractReflectSession * session = sessionRef();
   if (session == nullptr) return STATUS_ERROR;

   session->SetOwner(this);  // so that CreateGateway() and CreateDataIO() may use the accessors
   if (socket >= 0)
   {
      Ref<AbstractMessageIOGateway> gw = session->GetGatewayRef();
      if (gw() == nullptr) gw.SetRef(session->CreateGateway());
      if (gw() == nullptr)
      {
         session->SetOwner(nullptr);
         return STATUS_ERROR;
      }
      if (gw()->GetDataIO() == nullptr)
      {
         DataIO * io = session->CreateDataIO(socket);
         if (io == nullptr)
         {
            session->SetOwner(nullptr);
            return STATUS_ERROR;
         }
         gw()->SetDataIO(Ref<DataIO>(io));
         session->SetOwner(nullptr);  // not attached yet: nothing to tell the loop
         session->SetGateway(gw);
         session->SetOwner(this);
      }
      if ((gw()->GetDataIO()->GetSelectSocket() == socket) && (SetSessionSocketOptions(socket) == STATUS_OK))
      {
         // With Nagle's algorithm off there is nothing held back to flush.
         gw()->SetFlushOnEmpty(false);
      }
   }

   if (session->_hostName.IsEmpty())
   {
      const int sock = GetSocketFor(session);
      if (sock < 0) session->SetHostName(session->GetDefaultHostName()());
      else
      {
         const uint32 ip = GetPeerIPAddress(sock);
         const String * remapped = (ip != 0) ? _remapIPs.GetValue(ip) : nullptr;
         if (remapped) session->SetHostName((*remapped)());
         else if (ip != 0) session->SetHostName(Inet_NtoA(ip)());
         else session->SetHostName(session->GetDefaultHostName()());
      }
   }

   if (AddNewSession(sessionRef) != STATUS_OK)
   {
      session->SetOwner(nullptr);
      return STATUS_ERROR;
   }
   return STATUS_OK;
}

status_t ReflectServer::AddNewSession(const Ref<AbstractReflectSession> & sessionRef)
{
   AbstractReflectSession * session = sessionRef();
   if (session == nullptr) return STATUS_ERROR;

   // An ID still in use by an attached session is never handed out twice:
   // after the counter wrapped, the session takes the next free number.
   for (uint32 tries = 0; tries <= _sessions.GetNumItems(); tries++)
   {
      const Ref<AbstractReflectSession> * existing = _sessions.GetValue(session->GetSessionIDString());
      if (existing == nullptr) break;
      if ((*existing)() == session) return STATUS_ERROR;  // attached already
      if (session->GetSessionIDString() != session->_idString) return STATUS_ERROR;  // a subclass's own IDs
      session->TakeNextSessionID();
   }
   if (_sessions.ContainsKey(session->GetSessionIDString())) return STATUS_ERROR;
   if (_sessions.Put(session->GetSessionIDString(), sessionRef) != STATUS_OK) return STATUS_ERROR;
   session->_attachSequence = _nextAttachSequence++;
   if (_walkList.Append(session) != STATUS_OK)
   {
      (void) _sessions.Remove(session->GetSessionIDString());
      return STATUS_ERROR;
   }

   session->SetOwner(this);
   session->_registeredSocket   = -1;
   session->_registeredInterest = 0;
   session->_writeBlocked       = false;
   AttachSessionPulses(session);
   NoteSessionNeedsAttention(session);

   if (session->AttachedToServer() == STATUS_OK)
   {
      if (_doLogging) LogTime(LOG_DEBUG, "New %s (%lu total)\n", session->GetSessionDescriptionString()(), static_cast<unsigned long>(_sessions.GetNumItems()));
      return STATUS_OK;
   }

   session->AboutToDetachFromServer();
   (void) session->DoOutput(NO_LIMIT);
   if (_doLogging) LogTime(LOG_DEBUG, "%s aborted startup (%lu left)\n", session->GetSessionDescriptionString()(), static_cast<unsigned long>(_sessions.GetNumItems() - 1));
   DetachSession(session);
   return STATUS_ERROR;
}

void ReflectServer::DetachSession(AbstractReflectSession * session)
{
   const Ref<AbstractReflectSession> keep(session);  // the table's reference may be the last one
   ForgetSessionSocket(session);
   DetachSessionPulses(session);
   session->SetOwner(nullptr);
   const Ref<AbstractReflectSession> * entry = _sessions.GetValue(session->GetSessionIDString());
   if ((entry) && ((*entry)() == session))
   {
      const bool counted = entry->IsRefCounting();
      (void) _sessions.Remove(session->GetSessionIDString());
      _walkList.Remove(session, counted);
   }
}

status_t ReflectServer::AddNewConnectSession(const Ref<AbstractReflectSession> & sessionRef, uint32 ip, uint16 port)
{
   AbstractReflectSession * session = sessionRef();
   if (session == nullptr) return STATUS_ERROR;

   bool connectedNow = false;
   const int sock = ConnectAsync(ip, port, connectedNow);
   if (sock < 0) return STATUS_ERROR;
   (void) SetCloseOnExec(sock);

   session->_asyncConnectIP   = ip;
   session->_asyncConnectPort = port;
   session->SetHostName((ip != 0) ? Inet_NtoA(ip)() : "<unknown>");
   session->_connectingAsync  = (connectedNow == false);

   if (AddNewSession(sessionRef, sock) != STATUS_OK)
   {
      if (GetSocketFor(session) != sock) (void) closesocket(sock);  // no byte stream took it
      return STATUS_ERROR;
   }
   if (connectedNow) session->AsyncConnectCompleted();
   return STATUS_OK;
}

status_t ReflectServer::FinalizeAsyncConnect(AbstractReflectSession * session)
{
   if ((session == nullptr) || (norvex::FinalizeAsyncConnect(GetSocketFor(session)) != STATUS_OK)) return STATUS_ERROR;
   session->_connectingAsync = false;
   session->AsyncConnectCompleted();
   return STATUS_OK;
}

status_t ReflectServer::ReplaceSession(const Ref<AbstractReflectSession> & newSessionRef, AbstractReflectSession * oldSession)
{
   AbstractReflectSession * newSession = newSessionRef();
   if ((newSession == nullptr) || (oldSession == nullptr)) return STATUS_ERROR;

   newSession->SetGateway(oldSession->GetGatewayRef());
   newSession->SetHostName(oldSession->_hostName());
   newSession->_port     = oldSession->_port;

   if (AddNewSession(newSessionRef) == STATUS_OK)
   {
      // The connection's registration moves to the new session, which makes its own.
      ForgetSessionSocket(oldSession);
      const Ref<AbstractMessageIOGateway> gw = oldSession->GetGatewayRef();
      oldSession->_gateway.Reset();  // (not SetGateway(): the gateway lives on in the new session)
      EndSession(oldSession);
      return STATUS_OK;
   }

   newSession->SetGateway(Ref<AbstractMessageIOGateway>());
   newSession->SetHostName(nullptr);
   newSession->_port = 0;
   if (oldSession->GetOwner() == this) AttachSessionPulses(oldSession);  // the failed attach took the shared gateway's pulses along
   return STATUS_ERROR;
}

void ReflectServer::EndSession(AbstractReflectSession * session) {AddLameDuckSession(session);}

bool ReflectServer::DisconnectSession(AbstractReflectSession * session)
{
   session->_connectingAsync = false;
   session->_reconnected     = false;

   // Held, so that a replaced gateway or stream cannot come back at the same address.
   const Ref<AbstractMessageIOGateway> gw = session->GetGatewayRef();
   const Ref<DataIO> io = gw() ? gw()->GetDataIORef() : Ref<DataIO>();

   const bool ended = session->ClientConnectionClosed();
   if (ended) AddLameDuckSession(session);
   else
   {
      const AbstractMessageIOGateway * nowGw = session->GetGateway();
      const DataIO * nowIO = nowGw ? nowGw->GetDataIO() : nullptr;
      if ((session->_reconnected == false) && (nowGw == gw()) && (nowIO == io())) ShutdownIOFor(session);
   }
   NoteSessionNeedsAttention(session);
   return ended;
}

void ReflectServer::AddLameDuckSession(const Ref<AbstractReflectSession> & session)
{
   if ((session() == nullptr) || (_lameDuckSessions.IndexOf(session) >= 0)) return;
   if ((_lameDuckSessions.AddTail(session) != STATUS_OK) && (_doLogging)) LogTime(LOG_CRITICAL_ERROR, "Server:  AddLameDuckSession() failed, I'm REALLY in trouble!  Aggh!\n");
}

void ReflectServer::AddLameDuckSession(AbstractReflectSession * session)
{
   if (session == nullptr) return;
   const Ref<AbstractReflectSession> * entry = _sessions.GetValue(session->GetSessionIDString());
   if ((entry) && ((*entry)() == session)) AddLameDuckSession(*entry);
}

status_t ReflectServer::ClearLameDucks()
{
   _lameDuckFactories.Clear();

   _walkList.BeginWalk();  // the walk list lets go of the detached sessions together, at the end
   Ref<AbstractReflectSession> s;
   while (_lameDuckSessions.RemoveHead(s) == STATUS_OK)
   {
      AbstractReflectSession * session = s();
      const Ref<AbstractReflectSession> * entry = session ? _sessions.GetValue(session->GetSessionIDString()) : nullptr;
      if ((entry) && ((*entry)() == session))
      {
         session->AboutToDetachFromServer();
         (void) session->DoOutput(NO_LIMIT);
         if (_doLogging) LogTime(LOG_DEBUG, "Closed %s (%lu left)\n", session->GetSessionDescriptionString()(), static_cast<unsigned long>(_sessions.GetNumItems() - 1));
         DetachSession(session);
      }
      s.Reset();
   }
   _walkList.EndWalk();
   return _keepServerGoing ? STATUS_OK : STATUS_ERROR;
}

void ReflectServer::Cleanup()
{
   _walkList.BeginWalk();
   HashtableIterator<const char *, Ref<AbstractReflectSession> > iter(_sessions);
   Ref<AbstractReflectSession> s;
   while (iter.GetNextValue(s) == STATUS_OK)
   {
      AbstractReflectSession * session = s();
      if (session == nullptr) continue;
      session->AboutToDetachFromServer();
      (void) session->DoOutput(NO_LIMIT);
      DetachSession(session);
      (void) _lameDuckSessions.AddTail(s);
   }
   s.Reset();
   _walkList.EndWalk();
   (void) RemoveAcceptFactory(0);
   _attention.Clear();
   _passList.Clear();
   _lameDuckSessions.Clear();
   _lameDuckFactories.Clear();
}

// ---- the loop's bookkeeping of sessions ----

void ReflectServer::NoteSessionNeedsAttention(AbstractReflectSession * session)
{
   if ((session == nullptr) || (session->GetOwner() != this) || (session->_needsAttention)) return;
   if (_attention.AddTail(Ref<AbstractReflectSession>(session)) == STATUS_OK) session->_needsAttention = true;
   else NORVEX_OUT_OF_MEMORY("reflector/ReflectServer", __LINE__);
}

void ReflectServer::ForgetSessionSocket(AbstractReflectSession * session)
{
   if (session->_registeredSocket >= 0) _multiplexer.RemoveSocket(session->_registeredSocket, session);
   session->_registeredSocket   = -1;
   session->_registeredInterest = 0;
   session->_writeBlocked       = false;
   NoteSessionNeedsAttention(session);
}

void ReflectServer::AttachSessionPulses(AbstractReflectSession * session)
{
   if (_sessionPulses.ContainsPulseChild(session) == false) (void) _sessionPulses.PutPulseChild(session);
   AbstractMessageIOGateway * gw = session->GetGateway();
   if ((gw) && (_gatewayPulses.ContainsPulseChild(gw) == false)) (void) _gatewayPulses.PutPulseChild(gw);
}

void ReflectServer::DetachSessionPulses(AbstractReflectSession * session)
{
   (void) _sessionPulses.RemovePulseChild(session);
   AbstractMessageIOGateway * gw = session->GetGateway();
   if (gw) (void) _gatewayPulses.RemovePulseChild(gw);
}

void ReflectServer::SessionGatewayChanged(AbstractReflectSession * session, AbstractMessageIOGateway * oldGateway)
{
   ForgetSessionSocket(session);
   if (oldGateway) (void) _gatewayPulses.RemovePulseChild(oldGateway);
   AbstractMessageIOGateway * gw = session->GetGateway();
   if ((gw) && (_gatewayPulses.ContainsPulseChild(gw) == false)) (void) _gatewayPulses.PutPulseChild(gw);
}

// ---- accept factories ----

uint32 ReflectServer::CountPortsOf(const ReflectSessionFactory * factory) const
{
   uint32 count = 0;
   HashtableIterator<uint16, Ref<ReflectSessionFactory> > iter(_factories, ITER_FLAG_UNTRACKED);
   const Ref<ReflectSessionFactory> * f;
   while ((f = iter.GetNextValue()) != nullptr) if ((*f)() == factory) count++;
   return count;
}

status_t ReflectServer::PutAcceptFactory(uint16 port, const Ref<ReflectSessionFactory> & factoryRef)
{
   (void) RemoveAcceptFactory(port);
   ReflectSessionFactory * factory = factoryRef();
   if (factory == nullptr) return STATUS_ERROR;
   if ((factory->GetOwner() != nullptr) && (factory->GetOwner() != this)) return STATUS_ERROR;  // another server's

   uint16 boundPort = 0;
   const int sock = CreateAcceptingSocket(port, SOMAXCONN, &boundPort, 0);
   if (sock < 0) return STATUS_ERROR;
   if ((boundPort == 0) || (SetCloseOnExec(sock) != STATUS_OK) || (SetSocketBlockingEnabled(sock, false) != STATUS_OK) || (_factories.ContainsKey(boundPort)))
   {
      (void) closesocket(sock);
      return STATUS_ERROR;
   }

   ListenRecord rec;
   rec._socket = sock;
   if (_listeners.Put(boundPort, rec) != STATUS_OK)
   {
      (void) closesocket(sock);
      return STATUS_ERROR;
   }
   const bool firstPort = (factory->GetOwner() == nullptr);
   if (_factories.Put(boundPort, factoryRef) != STATUS_OK)
   {
      (void) _listeners.Remove(boundPort);
      (void) closesocket(sock);
      return STATUS_ERROR;
   }
   _lastBoundPort = boundPort;

   if (firstPort)
   {
      factory->SetOwner(this);
      factory->_socket = sock;
      factory->_port   = boundPort;
      if (factory->AttachedToServer() != STATUS_OK)
      {
         (void) RemoveAcceptFactory(boundPort);
         return STATUS_ERROR;
      }
   }
   return STATUS_OK;
}

status_t ReflectServer::PutAcceptFactoryAndGetPort(uint16 port, const Ref<ReflectSessionFactory> & factory, uint16 & retBoundPort)
{
   _lastBoundPort = 0;
   const status_t ret = PutAcceptFactory(port, factory);
   retBoundPort = (ret == STATUS_OK) ? _lastBoundPort : 0;
   return ret;
}

status_t ReflectServer::RemoveAcceptFactory(uint16 port)
{
   if (port == 0)
   {
      uint16 p;
      while ((_factories.HasItems()) && (HashtableIterator<uint16, Ref<ReflectSessionFactory> >(_factories, ITER_FLAG_UNTRACKED).GetNextKey(p) == STATUS_OK)) RemoveAcceptFactoryAux(p);
      return STATUS_OK;
   }
   if (_factories.ContainsKey(port) == false) return STATUS_ERROR;
   RemoveAcceptFactoryAux(port);
   return STATUS_OK;
}

void ReflectServer::RemoveAcceptFactoryAux(uint16 port)
{
   const Ref<ReflectSessionFactory> factoryRef = GetFactory(port);
   ReflectSessionFactory * factory = factoryRef();
   const bool lastPort = (factory == nullptr) || (CountPortsOf(factory) <= 1);
   if ((factory) && (lastPort)) factory->AboutToDetachFromServer();

   ListenRecord rec;
   if (_listeners.Remove(port, rec) == STATUS_OK)
   {
      _multiplexer.RemoveSocket(rec._socket, &_listeners);
      (void) closesocket(rec._socket);
   }
   (void) _factories.Remove(port);
   if (factory == nullptr) return;

   if (lastPort)
   {
      factory->SetOwner(nullptr);
      factory->_port   = 0;
      factory->_socket = -1;
      if (_lameDuckFactories.AddTail(factoryRef) != STATUS_OK) NORVEX_OUT_OF_MEMORY("reflector/ReflectServer", __LINE__);
   }
   else if (factory->_port == port)
   {
      // The factory goes on serving its other ports: it names one of them now.
      HashtableIterator<uint16, Ref<ReflectSessionFactory> > iter(_factories, ITER_FLAG_UNTRACKED);
      uint16 p;
      Ref<ReflectSessionFactory> * f;
      while (iter.GetNextKeyAndValue(p, f) == STATUS_OK)
      {
         if ((*f)() == factory)
         {
            const ListenRecord * r = _listeners.GetValue(p);
            factory->_port   = p;
            factory->_socket = r ? r->_socket : -1;
            break;
         }
      }
   }
}

// ---- signals ----

static bool _signalCaught = false;

void NorvexSignalHandlerCallbackFunc(int /*signal*/) {_signalCaught = true;}

bool WasSignalCaught() {return _signalCaught;}

status_t ReflectServer::SetSignalHandlingEnabled(bool /*enable*/)
{
   _signalCaught = false;
   return STATUS_ERROR;
}

uint64 SignalHandler::GetPulseTime(uint64, uint64) {return TIME_NEVER;}

void SignalHandler::Pulse(uint64, uint64)
{
   if ((_signalCaught) && (_server))
   {
      LogTime(LOG_INFO, "SignalHandler:  Signal caught, shutting down server!\n");
      _server->EndServer();
   }
}

static SignalHandler _signalHandler;

}  // namespace norvex
