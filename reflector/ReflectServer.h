// ReflectServer: the server's registry and its single event loop. It owns the
// accept factories (one record per listening port; one factory may serve
// several ports), the attached sessions (by session ID, in attach order), the
// lame-duck queues of objects removed during a pass, the central-state
// message shared by everything attached, and the table that renames peer
// addresses.
//
// ServerProcessLoop() runs passes until EndServer() is called or the wait
// fails. Each pass detaches the lame ducks, registers the read and write
// interest of the sessions whose interest may have changed (within the byte
// budgets of their I/O policies), waits once for readiness no longer than the
// earliest pulse time, then handles each session with something to do in
// attach order (its and its gateway's pulses, input, output, disconnection or
// the output-stall check, the out-of-memory check), then the policies' and the
// server's pulses, then the factories' pulses and the accepting of new
// connections. A session ended during a pass stays attached and reachable
// until the pass is over. Sessions with nothing pending cost nothing per pass.
// Broadcasts walk the sessions through a dense list kept in the table's order
// (SessionWalkList), one pointer per session, fetched ahead of each visit.
//
// Everything runs on one thread; nothing is locked. Cleanup() must run before
// the server and its components are destroyed; the destructor does not call it.
#ifndef NORVEX_REFLECTSERVER_H
#define NORVEX_REFLECTSERVER_H

#include "message/Message.h"
#include "reflector/AbstractReflectSession.h"
#include "reflector/AbstractSessionIOPolicy.h"
#include "reflector/ReflectSessionFactory.h"
#include "reflector/SessionWalkList.h"
#include "reflector/SocketMultiplexer.h"
#include "system/MemoryAllocator.h"
#include "util/Hashtable.h"
#include "util/PulseNode.h"
#include "util/Queue.h"
#include "util/String.h"

namespace norvex {

/** An empty base class of the server. */
class PulseNodeManager
{
public:
   PulseNodeManager() {}
   virtual ~PulseNodeManager() {}
};

class ReflectServer : public PulseNode, public PulseNodeManager
{
public:
   /** (optWatchMemUsage) is only watched, never owned; may be null. */
   explicit ReflectServer(MemoryAllocator * optWatchMemUsage = nullptr);
   virtual ~ReflectServer();

   /** Runs the loop; STATUS_OK after EndServer(), STATUS_ERROR when the wait or ReadyToRun() failed. */
   virtual status_t ServerProcessLoop();

   /** Listens on (port) (0: a port the system picks) and attaches (factory) there.
     * A factory already on that port is removed first; port 0 removes every factory first. */
   virtual status_t PutAcceptFactory(uint16 port, const Ref<ReflectSessionFactory> & factory);

   /** As PutAcceptFactory(); (retBoundPort) receives the port listened on (the system's pick for 0). */
   status_t PutAcceptFactoryAndGetPort(uint16 port, const Ref<ReflectSessionFactory> & factory, uint16 & retBoundPort);

   /** Stops listening on (port) (0: on every port); a factory is detached when its last port goes. */
   virtual status_t RemoveAcceptFactory(uint16 port);

   /** Called once before the loop. Default: STATUS_OK. */
   virtual status_t ReadyToRun();

   /** Gives the session a gateway and DataIO over (socket) when it has none, names its host,
     * and attaches it. With a negative socket the session is attached without a connection. */
   virtual status_t AddNewSession(const Ref<AbstractReflectSession> & session, int socket);

   /** Detaches every session and factory. */
   virtual void Cleanup();

   /** "NORVEX". */
   virtual const char * GetServerName() const;

   /** Attaches (session) (the attach step only). */
   virtual status_t AddNewSession(const Ref<AbstractReflectSession> & session);

   /** Attaches a session that connects out to (ip):(port). */
   status_t AddNewConnectSession(const Ref<AbstractReflectSession> & session, uint32 ip, uint16 port);

   /** (newSession) takes over (oldSession)'s connection, host name and port; the old one ends. */
   status_t ReplaceSession(const Ref<AbstractReflectSession> & newSession, AbstractReflectSession * oldSession);

   /** Queues (session) to be detached at the start of the next pass. */
   void EndSession(AbstractReflectSession * session);

   /** The connection of (session) broke; true when the session ends. */
   bool DisconnectSession(AbstractReflectSession * session);

   /** The loop returns after the current pass. */
   void EndServer() {_keepServerGoing = false;}

   Message & GetCentralState() {return _centralState;}
   const Message & GetCentralState() const {return _centralState;}
   Hashtable<uint32, String> & GetAddressRemappingTable() {return _remapIPs;}
   const Hashtable<uint32, String> & GetAddressRemappingTable() const {return _remapIPs;}

   HashtableIterator<const char *, Ref<AbstractReflectSession> > GetSessions() const {return HashtableIterator<const char *, Ref<AbstractReflectSession> >(_sessions);}
   HashtableIterator<uint16, Ref<ReflectSessionFactory> > GetFactories() const {return HashtableIterator<uint16, Ref<ReflectSessionFactory> >(_factories);}
   uint32 GetNumSessions() const {return _sessions.GetNumItems();}
   uint32 GetNumFactories() const {return _factories.GetNumItems();}
   Ref<AbstractReflectSession> GetSession(const char * id) const;
   Ref<ReflectSessionFactory> GetFactory(uint16 port) const;

   void SetDoLogging(bool doLogging) {_doLogging = doLogging;}
   bool GetDoLogging() const {return _doLogging;}

   uint64 GetServerUptime() const;
   uint32 GetNumUsedBytes() const {return 0;}
   uint32 GetMaxNumBytes() const;
   uint32 GetNumAvailableBytes() const;

   /** This platform installs no handler: clears the caught flag and returns STATUS_ERROR. */
   status_t SetSignalHandlingEnabled(bool enable);

   /** Passes of the loop so far (each pass waits once). */
   uint64 GetNumLoopPasses() const {return _numLoopPasses;}

   /** The readiness wait (tests look at its registrations). */
   const SocketMultiplexer & GetSocketMultiplexer() const {return _multiplexer;}

protected:
   // The loop's steps, named as they are known.
   uint32 CheckPolicy(Hashtable<Ref<AbstractSessionIOPolicy>, bool> & policies, const Ref<AbstractSessionIOPolicy> & policyRef, const PolicyHolder & holder, uint64 now);
   status_t DoAccept(uint16 port, int acceptSocket, const Ref<ReflectSessionFactory> & factory);
   status_t ClearLameDucks();
   void AddLameDuckSession(const Ref<AbstractReflectSession> & session);
   void AddLameDuckSession(AbstractReflectSession * session);
   int GetSocketFor(const AbstractReflectSession * session) const;
   void ShutdownIOFor(AbstractReflectSession * session);
   status_t FinalizeAsyncConnect(AbstractReflectSession * session);
   void RemoveAcceptFactoryAux(uint16 port);
   void CheckForOutOfMemory(AbstractReflectSession * optSession);
   void DumpBoggedSessions();

private:
   friend class AbstractReflectSession;
   friend class ReflectSessionFactory;

   // How many sessions ahead of its visit a walk starts fetching a session: over thousands of
   // sessions, each visit's first touch of its session is a miss, and one visit of a session
   // that drops what it is passed takes a few nanoseconds, against a hundred for the miss.
   static constexpr uint32 SESSION_WALK_PREFETCH_DISTANCE = 32;

   /** Calls give(session) for every attached session but (skip), in attach order. Sessions
     * attached during the walk are visited too; sessions detached during it are not (and stay
     * valid until the walk ends: see SessionWalkList). Broadcasts walk through this. */
   template <class Give> void WalkSessions(const AbstractReflectSession * skip, const Give & give)
   {
      _walkList.BeginWalk();
      for (uint32 i = 0; i < _walkList.GetNumSlots(); i++)
      {
         _walkList.PrefetchSessionAhead(i, SESSION_WALK_PREFETCH_DISTANCE);
         AbstractReflectSession * s = _walkList.GetSessionAt(i);
         if ((s) && (s != skip)) give(*s);
      }
      _walkList.EndWalk();
   }

   ReflectServer(const ReflectServer &) = delete;
   ReflectServer & operator=(const ReflectServer &) = delete;

   // One listening socket and the factory that serves it.
   struct ListenRecord
   {
      ListenRecord() : _socket(-1), _pausedUntil(0), _errorLogged(false) {}
      int _socket;
      uint64 _pausedUntil;   // accept failed for lack of resources: out of the wait set until then
      bool _errorLogged;     // that failure was logged already
   };

   void LogStartup();
   void NoteSessionNeedsAttention(AbstractReflectSession * session);
   void TakeAttentionList();
   void PrepareSession(AbstractReflectSession * session, uint64 now);
   void ApplySessionInterest(AbstractReflectSession * session, uint64 & earliestDeadline);
   void HandleSession(AbstractReflectSession * session);
   bool SessionStaysBusy(const AbstractReflectSession * session) const;
   void CollectReadySessions();
   void SortPassList();
   void ForgetSessionSocket(AbstractReflectSession * session);
   void DetachSession(AbstractReflectSession * session);
   void UpdateListenerInterest(uint64 now, uint64 & earliest);
   void AcceptOnReadyPorts();
   void AttachSessionPulses(AbstractReflectSession * session);
   void DetachSessionPulses(AbstractReflectSession * session);
   void SessionGatewayChanged(AbstractReflectSession * session, AbstractMessageIOGateway * oldGateway);
   uint32 CountPortsOf(const ReflectSessionFactory * factory) const;

   Hashtable<uint16, Ref<ReflectSessionFactory> > _factories;
   Queue<Ref<ReflectSessionFactory> > _lameDuckFactories;
   Message _centralState;
   Hashtable<const char *, Ref<AbstractReflectSession> > _sessions;
   SessionWalkList _walkList;                          // the sessions of _sessions, in its order, for walks
   Queue<Ref<AbstractReflectSession> > _lameDuckSessions;
   bool _keepServerGoing;
   uint64 _serverStartedAt;
   bool _doLogging;
   Hashtable<uint32, String> _remapIPs;
   MemoryAllocator * _watchMemUsage;

   Hashtable<uint16, ListenRecord> _listeners;         // per port, in the order of _factories
   SocketMultiplexer _multiplexer;
   Hashtable<Ref<AbstractSessionIOPolicy>, bool> _policies;  // the policies met in the current pass
   Queue<Ref<AbstractReflectSession> > _attention;     // sessions to look at in the next pass
   Queue<Ref<AbstractReflectSession> > _passList;      // sessions handled in the current pass
   PulseNode _sessionPulses;                           // parent of the attached sessions' pulse nodes
   PulseNode _gatewayPulses;                           // parent of their gateways' pulse nodes
   uint64 _nextAttachSequence;
   uint64 _numLoopPasses;
   uint16 _lastBoundPort;
};

// Signal handling objects. Nothing registers the callback with the platform.
void NorvexSignalHandlerCallbackFunc(int signal);
bool WasSignalCaught();

/** Ends its server when pulsed after a signal was caught; never pulses by itself. */
class SignalHandler : public PulseNode
{
public:
   SignalHandler() : _server(nullptr) {}
   virtual uint64 GetPulseTime(uint64 now, uint64 prevResult) override;
   virtual void Pulse(uint64 now, uint64 scheduledTime) override;
   void SetServer(ReflectServer * server) {_server = server;}

private:
   ReflectServer * _server;
};

}  // namespace norvex

#endif
