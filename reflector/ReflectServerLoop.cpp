// ReflectServer's event loop: one readiness wait per pass, then the sessions
// with something to do in attach order, the policies, the server's pulse,
// the factories and the accepting of new connections.
//
// Interest is registered with the wait when it changes and kept between
// passes. A session is looked at in a pass when it is ready, when it asked for
// attention (output queued, policy or connection changed, just attached), or
// while it has output pending, an I/O policy or an outgoing connect; when a
// session's or gateway's pulse is due, every session is looked at, as each
// pulse runs in its session's turn. An idle session costs nothing per pass.
#include "reflector/ReflectServer.h"

#include <cerrno>
#include <sys/socket.h>

#include "iogateway/GatewayThreadBuffers.h"
#include "reflector/ServerSockets.h"
#include "util/Log.h"
#include "util/NetworkUtilityFunctions.h"

namespace norvex {

static const uint64 ACCEPT_PAUSE_MICROS = 1000000;          // a listener out of descriptors or memory rests this long
static const uint64 BOGGED_SESSION_QUEUE_BYTES = 5242880;    // outgoing bytes beyond which a session is dropped on low memory

// Caps the sum at TIME_NEVER - 1, so that a far deadline neither wraps round to the past nor
// becomes TIME_NEVER, which stands for no deadline. With a at TIME_NEVER - 5, adding 3 gives
// TIME_NEVER - 2, while adding 5 or more gives the cap.
static inline uint64 SaturatingAdd(uint64 a, uint64 b) {return (b >= (TIME_NEVER - a)) ? (TIME_NEVER - 1) : (a + b);}

void ReflectServer::LogStartup()
{
   const uint32 ip = GetLocalIPAddress(0);
   if (ip != 0) LogTime(LOG_DEBUG, "%s Server is active on %s", GetServerName(), Inet_NtoA(ip)());
           else LogTime(LOG_DEBUG, "%s Server is active", GetServerName());
   if (_factories.HasItems())
   {
      Log(LOG_DEBUG, " and listening on port%s ", (_factories.GetNumItems() > 1) ? "s" : "");
      HashtableIterator<uint16, Ref<ReflectSessionFactory> > iter(_factories, ITER_FLAG_UNTRACKED);
      uint16 port;
      // Counts the printed ports so that a comma follows all but the last: of two ports, the first
      // sees 1 < 2 and gets one, the second sees 2 < 2 and doesn't.
      uint32 i = 0;
      while (iter.GetNextKey(port) == STATUS_OK) Log(LOG_DEBUG, "%u%s", static_cast<unsigned>(port), (++i < _factories.GetNumItems()) ? "," : "");
   }
   else Log(LOG_DEBUG, " but not listening to any ports");
   Log(LOG_DEBUG, ".\n");
}

// Gives a yes (NO_LIMIT) or no (0) for one direction of one session. The holder carries a null
// session when there is nothing to transfer. With a policy, NO_LIMIT is provisional:
// ServerProcessLoop() replaces it by the policy's chunk size once all prepared sessions have
// asked.
uint32 ReflectServer::CheckPolicy(Hashtable<Ref<AbstractSessionIOPolicy>, bool> & policies, const Ref<AbstractSessionIOPolicy> & policyRef, const PolicyHolder & holder, uint64 now)
{
   AbstractSessionIOPolicy * p = policyRef();
   if (p == nullptr) return holder.GetSession() ? NO_LIMIT : 0;

   (void) policies.Put(policyRef, true);
   // The policy is entered in the table even for a session with nothing to transfer, so that its
   // pulse is still served in this pass.
   if (holder.GetSession() == nullptr) return 0;
   // Several sessions may share a policy. The flag lets the first one with something to transfer
   // begin the policy's I/O round, and ServerProcessLoop() clears it after EndIO().
   if (p->_hasBegun == false)
   {
      p->SetCycleStartTime(now);
      p->BeginIO(now);
      p->_hasBegun = true;
   }
   return p->OkayToTransfer(holder) ? NO_LIMIT : 0;
}

// Moves the queued sessions to the pass list, which the end of the previous pass left empty.
// Sessions taken here are the ones that get prepared before the wait.
void ReflectServer::TakeAttentionList()
{
   Ref<AbstractReflectSession> s;
   while (_attention.RemoveHead(s) == STATUS_OK)
   {
      AbstractReflectSession * session = s();
      session->_needsAttention = false;
      // A session may have been detached since it was queued, and one already listed must not get
      // a second turn in the same pass.
      if ((session->GetOwner() != this) || (session->_inPassList)) continue;
      if (_passList.AddTail(s) == STATUS_OK) session->_inPassList = true;
      else
      {
         NORVEX_OUT_OF_MEMORY("reflector/ReflectServer", __LINE__);
         break;  // the rest stay queued for the next pass
      }
   }
   if (s()) {if (s()->GetOwner() == this) NoteSessionNeedsAttention(s()); s.Reset();}
}

// Works out what the session would like to do, before policies set their shares.
// ApplySessionInterest() later turns the result into a registration with the wait. Without a
// gateway or socket, both chunks stay 0 and nothing is wanted.
void ReflectServer::PrepareSession(AbstractReflectSession * session, uint64 now)
{
   session->_maxInputChunk  = 0;
   session->_maxOutputChunk = 0;
   session->_wantsRead  = false;
   session->_wantsWrite = false;

   AbstractMessageIOGateway * gw = session->GetGateway();
   if (gw)
   {
      if (GetSocketFor(session) >= 0)
      {
         if (session->_connectingAsync) session->_wantsWrite = true;  // writability ends the connect
         else
         {
            session->_maxInputChunk  = CheckPolicy(_policies, session->GetPolicyRef(true),  PolicyHolder(session->IsReadyForInput()  ? session : nullptr, true),  now);
            session->_maxOutputChunk = CheckPolicy(_policies, session->GetPolicyRef(false), PolicyHolder(session->HasBytesToOutput() ? session : nullptr, false), now);
            session->_wantsRead  = (session->_maxInputChunk != 0);
            // Bytes already handed to the data IO no longer count as a gateway's outgoing
            // messages, so they ask for a write even when the chunk is 0.
            session->_wantsWrite = (session->_maxOutputChunk != 0) || ((gw->GetDataIO()) && (gw->GetDataIO()->HasBufferedOutput()));
         }
         // Starts the stall clock when output first becomes wanted and leaves it running on later
         // passes. 0 means that no output is waiting, so the clock must be reset here once it has
         // drained.
         if (session->_wantsWrite) {if (session->_lastByteOutputAt == 0) session->_lastByteOutputAt = now;}
                              else session->_lastByteOutputAt = 0;
      }
   }
}

// Must run after the policies have set the chunk sizes, as a chunk of 0 takes the socket out of
// the wait. It may also lower earliestDeadline, so the timeout can be computed only afterwards.
void ReflectServer::ApplySessionInterest(AbstractReflectSession * session, uint64 & earliestDeadline)
{
   const int sock = GetSocketFor(session);
   // The connection was closed or replaced since the last registration. The old socket is removed
   // first, or its entry would go on naming this session as owner.
   if ((session->_registeredSocket >= 0) && (session->_registeredSocket != sock))
   {
      _multiplexer.RemoveSocket(session->_registeredSocket, session);
      session->_registeredSocket   = -1;
      session->_registeredInterest = 0;
   }
   session->_optimisticWrite = false;
   if (sock < 0) return;

   // A budget of 0 (a policy's share) keeps the socket out of the wait: a
   // readable socket that may not be read would wake every pass.
   if ((session->GetInputPolicyPointer()) && (session->_maxInputChunk == 0)) session->_wantsRead = false;
   if ((session->GetOutputPolicyPointer()) && (session->_maxOutputChunk == 0) && (session->_connectingAsync == false))
   {
      // With no share of the output budget, bytes in the data IO's own buffer are still worth a
      // write, because HandleSession() flushes them without counting them against the chunk.
      const DataIO * io = session->GetGateway()->GetDataIO();
      session->_wantsWrite = (io) && (io->HasBufferedOutput());
   }

   // Output for a socket not known to be full is tried at once in this pass
   // (a non-blocking write that finds no room writes nothing); only a socket
   // that left bytes behind waits for writability.
   bool waitForWrite = session->_wantsWrite;
   if ((waitForWrite) && (session->_connectingAsync == false) && (session->_writeBlocked == false))
   {
      session->_optimisticWrite = true;
      waitForWrite = false;
      earliestDeadline = 0;  // don't sleep: there is output to write now
   }

   const uint32 interest = (session->_wantsRead ? SocketMultiplexer::INTEREST_READ : 0) | (waitForWrite ? SocketMultiplexer::INTEREST_WRITE : 0);
   if (_multiplexer.SetInterest(sock, interest, session) == STATUS_OK)
   {
      // An interest of 0 leaves nothing registered, which is recorded as -1. HandleSession() and
      // SessionStaysBusy() compare this field with the current socket.
      session->_registeredSocket   = (interest != 0) ? sock : -1;
      session->_registeredInterest = interest;
   }
   else
   {
      session->_registeredSocket   = -1;
      session->_registeredInterest = 0;
      if (_doLogging) LogTime(LOG_ERROR, "Couldn't register socket %i of %s for polling!\n", sock, session->GetSessionDescriptionString()());
   }

   const uint64 stallLimit = ((session->_wantsWrite) && (session->_lastByteOutputAt != 0)) ? session->GetOutputStallLimit() : TIME_NEVER;
   if (stallLimit != TIME_NEVER)
   {
      // the stall check must run even when nothing else wakes the loop
      const uint64 deadline = SaturatingAdd(SaturatingAdd(session->_lastByteOutputAt, stallLimit), 1);
      if (deadline < earliestDeadline) earliestDeadline = deadline;
   }
}

// Before a wait that may sleep: the messages whose frames the last output passes sent are let go
// now, off the way from the next input to its output, when no session of the pass still has output
// (one that has might send those frames again after the wait, and lets go of them itself).
static bool NoOutputPending(const Queue<Ref<AbstractReflectSession> > & passList, uint32 numPrepared)
{
   // Looking at the prepared sessions is enough, since SessionStaysBusy() puts a connected session
   // with output left back on the attention list, and so among them.
   for (uint32 i = 0; i < numPrepared; i++) if (passList[i]()->HasBytesToOutput()) return false;
   return true;
}

// Decides at the end of a turn whether the session needs preparing again in the next pass. A
// session for which this is false is left alone until its socket is ready, it asks for attention
// or a pulse is due, so its registration must already be right.
bool ReflectServer::SessionStaysBusy(const AbstractReflectSession * session) const
{
   if ((session->_connectingAsync) || (session->GetInputPolicyPointer()) || (session->GetOutputPolicyPointer())) return true;
   const int sock = GetSocketFor(session);
   // Without a socket, one more pass is needed only while an old registration remains for
   // ApplySessionInterest() to remove.
   if (sock < 0) return (session->_registeredSocket >= 0);
   // A running stall clock needs a further PrepareSession() to stop it, even when the output has
   // just been sent.
   if ((session->_lastByteOutputAt != 0) || (session->HasBytesToOutput())) return true;
   const DataIO * io = session->GetGateway()->GetDataIO();
   if ((io) && (io->HasBufferedOutput())) return true;
   // Compares the registration with the one an idle session should have. If READ and WRITE are
   // registered but only READ is wanted now that the output is gone, another pass drops WRITE;
   // otherwise a writable socket would keep ending the wait.
   const uint32 idleInterest = session->IsReadyForInput() ? SocketMultiplexer::INTEREST_READ : 0;
   return (session->_registeredInterest != idleInterest) || ((idleInterest != 0) && (session->_registeredSocket != sock));
}

// Adds sessions whose sockets became ready to those already prepared. The added ones were not
// prepared in this pass and use the chunk sizes and registration left by their last preparation.
void ReflectServer::CollectReadySessions()
{
   const uint32 n = _multiplexer.GetNumReady();
   for (uint32 i = 0; i < n; i++)
   {
      const void * owner = _multiplexer.GetReadyOwner(i);
      // The address of _listeners marks listening sockets, which AcceptOnReadyPorts() deals with.
      // It must be ruled out before the cast below, as it isn't a session.
      if ((owner == nullptr) || (owner == &_listeners)) continue;
      AbstractReflectSession * session = const_cast<AbstractReflectSession *>(static_cast<const AbstractReflectSession *>(owner));
      // Prepared sessions are often ready too, and the flag keeps them from being listed twice.
      if ((session->_inPassList) || (session->GetOwner() != this)) continue;
      if (_passList.AddTail(Ref<AbstractReflectSession>(session)) == STATUS_OK) session->_inPassList = true;
      else NORVEX_OUT_OF_MEMORY("reflector/ReflectServer", __LINE__);
   }
}

void ReflectServer::SortPassList()
{
   // Heap sort by attach order (the order of the session table); no allocation.
   const uint32 n = _passList.GetNumItems();
   if (n < 2) return;
   bool sorted = true;
   // The list is often in order already, and this single scan then saves the sort.
   for (uint32 i = 1; (sorted) && (i < n); i++) if (_passList[i - 1]()->_attachSequence > _passList[i]()->_attachSequence) sorted = false;
   if (sorted) return;

   Queue<Ref<AbstractReflectSession> > & q = _passList;
   auto key = [&q](uint32 i) {return q[i]()->_attachSequence;};
   // Moves the entry at start down until neither child has a higher sequence. Entries from end
   // onwards are outside the heap and stay untouched.
   auto siftDown = [&q, &key](uint32 start, uint32 end)
   {
      uint32 root = start;
      while ((2 * root + 1) < end)
      {
         uint32 child = 2 * root + 1;
         // Takes the child with the higher sequence, as the one moved up must not be lower than
         // its sibling.
         if (((child + 1) < end) && (key(child) < key(child + 1))) child++;
         if (key(root) >= key(child)) return;
         std::swap(q[root], q[child]);
         root = child;
      }
   };
   // Builds the heap from the last parent back to the root. The test decrements before the body
   // runs, so the unsigned index stops at 0 without wrapping: for n = 5 the starts are 1 and 0.
   for (uint32 start = n / 2; start-- > 0; ) siftDown(start, n);
   // Puts the highest remaining sequence at the end and repairs the shorter heap. From 3,1,2 the
   // first swap gives 2,1,3 and the second 1,2,3, so the order is ascending.
   for (uint32 end = n - 1; end > 0; end--)
   {
      std::swap(q[0], q[end]);
      siftDown(0, end);
   }
}

// One session's turn: its pulse, its gateway's pulse, then input, output and the stall check. Each
// step may run callbacks that detach the session or change its connection, so owner, gateway and
// policies are fetched anew between steps. The caller must hold a Ref throughout.
void ReflectServer::HandleSession(AbstractReflectSession * session)
{
   if (session->GetOwner() != this) return;  // detached meanwhile
   // Cleared so that a failure found by CheckForOutOfMemory() at the end of the turn belongs to
   // this session and not to an earlier one.
   if (_watchMemUsage) _watchMemUsage->SetAllocationHasFailed(false);

   uint64 now = system_time();
   session->SetCycleStartTime(now);
   session->PulseAux(now);
   AbstractMessageIOGateway * gw = session->GetGateway();
   if (gw)
   {
      now = system_time();
      gw->SetCycleStartTime(now);
      uint64 ignored = TIME_NEVER;
      gw->GetPulseTimeAux(now, ignored);  // refreshes a time that its session's pulse may have changed
      now = system_time();
      gw->PulseAux(now);
   }

   const int sock = GetSocketFor(session);
   if (sock >= 0)
   {
      uint32 ready = 0;
      // A pulse or an earlier session's turn may have closed the socket, and its number may since
      // have been reused. The wait's result counts only if socket and owner still match the
      // registration.
      if ((sock == session->_registeredSocket) && (_multiplexer.GetOwner(sock) == session)) ready = _multiplexer.GetReadyFlags(sock) & session->_registeredInterest;
      if ((session->_optimisticWrite) && (session->_connectingAsync == false)) ready |= SocketMultiplexer::INTEREST_WRITE;

      int32 readBytes = 0, wroteBytes = 0;
      if (ready & SocketMultiplexer::INTEREST_READ)
      {
         readBytes = session->DoInput(*session, session->_maxInputChunk);
         // The policy is charged with the bytes really read, not with the chunk that was allowed.
         if ((readBytes >= 0) && (session->GetInputPolicyPointer())) session->GetInputPolicyPointer()->BytesTransferred(PolicyHolder(session, true), static_cast<uint32>(readBytes));
      }
      // Handling the input may have detached the session, in which case nothing more is written.
      if ((ready & SocketMultiplexer::INTEREST_WRITE) && (session->GetOwner() == this))
      {
         if (session->_connectingAsync) wroteBytes = (FinalizeAsyncConnect(session) == STATUS_OK) ? 0 : -1;
         else
         {
            AbstractMessageIOGateway * g = session->GetGateway();
            DataIO * io = g ? g->GetDataIO() : nullptr;
            // Older bytes in the data IO's buffer go out before the gateway adds new ones.
            if (io) io->WriteBufferedOutput();
            wroteBytes = session->DoOutput(session->_maxOutputChunk);
            if ((wroteBytes >= 0) && (session->GetOutputPolicyPointer())) session->GetOutputPolicyPointer()->BytesTransferred(PolicyHolder(session, false), static_cast<uint32>(wroteBytes));
            const DataIO * io2 = session->GetGateway() ? session->GetGateway()->GetDataIO() : nullptr;
            // Anything left over makes the next pass wait for writability. Once all is written the
            // flag falls, and later output is again tried at once.
            session->_writeBlocked = (wroteBytes >= 0) && ((session->HasBytesToOutput()) || ((io2) && (io2->HasBufferedOutput())));
         }
      }

      if ((readBytes < 0) || (wroteBytes < 0))
      {
         // Read before disconnecting, which may change the flag that picks the log text.
         const bool wasConnecting = session->_connectingAsync;
         if ((DisconnectSession(session) == false) && (_doLogging)) LogTime(LOG_DEBUG, "Connection for %s %s.\n", session->GetSessionDescriptionString()(), wasConnecting ? "failed" : "was severed");
      }
      else if (session->_lastByteOutputAt != 0)
      {
         now = system_time();
         // Progress restarts the stall clock. So does a chunk of 0, because a session held back by
         // its policy isn't stalled by its peer, and a connect still under way has no chunk
         // either.
         if ((wroteBytes > 0) || (session->_maxOutputChunk == 0)) session->_lastByteOutputAt = now;
         else if ((now - session->_lastByteOutputAt) > session->GetOutputStallLimit())
         {
            if (_doLogging) LogTime(LOG_WARNING, "Connection for %s timed out (output stall).\n", session->GetSessionDescriptionString()());
            (void) DisconnectSession(session);
         }
      }
   }

   CheckForOutOfMemory(session);
   session->_optimisticWrite = false;
   // Keeps unfinished sessions coming back. Without this, leftover output, a changed registration
   // or a running stall clock would go unnoticed until some other event.
   if ((session->GetOwner() == this) && (SessionStaysBusy(session))) NoteSessionNeedsAttention(session);
}

void ReflectServer::UpdateListenerInterest(uint64 now, uint64 & earliest)
{
   HashtableIterator<uint16, ListenRecord> iter(_listeners, ITER_FLAG_UNTRACKED);
   ListenRecord * rec;
   while ((rec = iter.GetNextValue()) != nullptr)
   {
      if (rec->_socket < 0) continue;
      if ((rec->_pausedUntil != 0) && (now < rec->_pausedUntil))
      {
         // Taking the resting listener out of the wait stops its waiting connection from waking
         // the loop. The end of the rest becomes a deadline instead, so that a quiet server wakes
         // to register it again.
         _multiplexer.RemoveSocket(rec->_socket, &_listeners);
         if (rec->_pausedUntil < earliest) earliest = rec->_pausedUntil;
         continue;
      }
      rec->_pausedUntil = 0;
      if ((_multiplexer.SetInterest(rec->_socket, SocketMultiplexer::INTEREST_READ, &_listeners) != STATUS_OK) && (_doLogging))
         LogTime(LOG_ERROR, "Couldn't register socket %i for polling!\n", rec->_socket);
   }
}

// Accepts one connection and hands it to the factory's new session. Until a session's byte stream
// holds the socket, this method owns it and must close it on each way out.
status_t ReflectServer::DoAccept(uint16 port, int acceptSocket, const Ref<ReflectSessionFactory> & factoryRef)
{
   ListenRecord * rec = _listeners.GetValue(port);
   const int sock = Accept(acceptSocket);
   if (sock < 0)
   {
      // Saved at once, since later calls may overwrite errno.
      const int err = errno;
      if ((err == EAGAIN) || (err == EWOULDBLOCK) || (err == ECONNABORTED) || (err == EINTR) || (err == EPROTO)) return STATUS_ERROR;  // nothing there after all
      const bool outOfResources = (err == EMFILE) || (err == ENFILE) || (err == ENOBUFS) || (err == ENOMEM);
      if ((outOfResources) && (rec))
      {
         // Level-triggered readiness would report the waiting connection on every
         // pass: the listener rests, and the failure is logged once.
         rec->_pausedUntil = SaturatingAdd(system_time(), ACCEPT_PAUSE_MICROS);
         if (rec->_errorLogged) return STATUS_ERROR;
         rec->_errorLogged = true;
      }
      if (_doLogging) LogTime(LOG_ERROR, "Accept() failed on port %u (socket %i)\n", static_cast<unsigned>(port), acceptSocket);
      return STATUS_ERROR;
   }
   // A success ends the shortage, so the next one is logged again.
   if (rec) rec->_errorLogged = false;
   (void) SetCloseOnExec(sock);

   const uint32 ip = GetPeerIPAddress(sock);
   if (ip == 0)
   {
      if (_doLogging) LogTime(LOG_ERROR, "Couldn't get peer IP address for new accept session!\n");
      (void) closesocket(sock);
      return STATUS_ERROR;
   }

   const String ipText = Inet_NtoA(ip);
   ReflectSessionFactory * factory = factoryRef();
   // The Ref takes charge of the new session, which is released on return if the server doesn't
   // keep it. A null factory counts as a refusal.
   const Ref<AbstractReflectSession> session(factory ? factory->CreateSession(ipText) : nullptr);
   if (session() == nullptr)
   {
      if (_doLogging) LogTime(LOG_DEBUG, "Session creation denied for [%s] on port %u.\n", ipText(), static_cast<unsigned>(port));
      (void) closesocket(sock);
      return STATUS_ERROR;
   }

   // Set before attaching, so that the session's attach callbacks can already see the port.
   session()->_port = port;
   const status_t ret = AddNewSession(session, sock);
   if (GetSocketFor(session()) != sock) (void) closesocket(sock);  // no byte stream took it
   return ret;
}

// Pulses the factories and accepts at most one connection per port and pass. Further ones leave
// the listener readable and are taken in later passes, so a burst can't hold up the sessions.
void ReflectServer::AcceptOnReadyPorts()
{
   HashtableIterator<uint16, Ref<ReflectSessionFactory> > iter(_factories);  // survives removals by callbacks
   uint16 port;
   Ref<ReflectSessionFactory> factory;
   while (iter.GetNextKeyAndValue(port, factory) == STATUS_OK)
   {
      ReflectSessionFactory * f = factory();
      if (f == nullptr) continue;
      const uint64 now = system_time();
      f->SetCycleStartTime(now);
      uint64 ignored = TIME_NEVER;
      f->GetPulseTimeAux(now, ignored);  // a factory on several ports pulses once per due time
      f->PulseAux(now);

      // Looked up after the pulse, which may have removed this port or changed its socket.
      const ListenRecord * rec = _listeners.GetValue(port);
      if ((rec) && (rec->_socket >= 0) && (_multiplexer.GetOwner(rec->_socket) == &_listeners) &&
          (_multiplexer.GetReadyFlags(rec->_socket) & SocketMultiplexer::INTEREST_READ))
      {
         (void) DoAccept(port, rec->_socket, factory);
      }
   }
}

// With a session given, the failure is put down to it and it is ended; with null, no single
// session is blamed. Both cases then drop sessions with large output queues. Without a memory
// watcher nothing is done.
void ReflectServer::CheckForOutOfMemory(AbstractReflectSession * optSession)
{
   if ((_watchMemUsage == nullptr) || (_watchMemUsage->HasAllocationFailed() == false)) return;
   _watchMemUsage->SetAllocationHasFailed(false);
   if (optSession)
   {
      if (_doLogging) LogTime(LOG_CRITICAL_ERROR, "Low Memory!  Aborting %s to get some back!\n", optSession->GetSessionDescriptionString()());
      AddLameDuckSession(optSession);
   }
   else if (_doLogging) LogTime(LOG_CRITICAL_ERROR, "Low Memory!  Dumping bogged sessions!\n");
   DumpBoggedSessions();
}

void ReflectServer::DumpBoggedSessions()
{
   HashtableIterator<const char *, Ref<AbstractReflectSession> > iter(_sessions);
   Ref<AbstractReflectSession> s;
   while (iter.GetNextValue(s) == STATUS_OK)
   {
      AbstractReflectSession * session = s();
      const AbstractMessageIOGateway * gw = session ? session->GetGateway() : nullptr;
      if (gw == nullptr) continue;
      const Queue<Ref<Message> > & q = gw->GetOutgoingMessageQueue();
      uint64 total = 0;
      // Stops adding once the limit is passed, so a huge queue isn't measured to its end. Two
      // messages of 3000000 bytes reach 6000000 and condemn the session; exactly 5242880 bytes do
      // not.
      for (uint32 i = 0; (i < q.GetNumItems()) && (total <= BOGGED_SESSION_QUEUE_BYTES); i++) if (q[i]()) total += q[i]()->FlattenedSize();
      if (total > BOGGED_SESSION_QUEUE_BYTES)
      {
         if (_doLogging) LogTime(LOG_CRITICAL_ERROR, "Low Memory!  Aborting %s to get some back!\n", session->GetSessionDescriptionString()());
         AddLameDuckSession(s);
      }
   }
}

// Runs until the server is ended, which returns STATUS_OK; a failed ReadyToRun() or wait returns
// STATUS_ERROR. The order within a pass matters: prepare, share out budgets, register, wait,
// handle, then close the policies' round.
status_t ReflectServer::ServerProcessLoop()
{
   _serverStartedAt = system_time();
   if (_doLogging)
   {
      LogTime(LOG_DEBUG, "This %s server was compiled on " __DATE__ " " __TIME__ "\n", GetServerName());
      LogTime(LOG_DEBUG, "The server was compiled with NORVEX version %s\n", "3.20");
   }
   if (ReadyToRun() != STATUS_OK)
   {
      if (_doLogging) LogTime(LOG_CRITICAL_ERROR, "Server:  ReadyToRun() failed, aborting.\n");
      return STATUS_ERROR;
   }
   if (_doLogging) LogStartup();
   _policies.Clear();

   while (true)
   {
      // 1. Detach whatever ended during the last pass.
      if (ClearLameDucks() != STATUS_OK)
      {
         (void) ClearLameDucks();
         return STATUS_OK;
      }
      _numLoopPasses++;

      // 2.-6. Interest and the earliest pulse time.
      uint64 earliest = TIME_NEVER;
      uint64 now = system_time();
      UpdateListenerInterest(now, earliest);
      {
         HashtableIterator<uint16, Ref<ReflectSessionFactory> > iter(_factories, ITER_FLAG_UNTRACKED);
         Ref<ReflectSessionFactory> * f;
         while ((f = iter.GetNextValue()) != nullptr) if ((*f)()) (*f)()->GetPulseTimeAux(now, earliest);
      }

      TakeAttentionList();
      // Marks the prepared part of the list. It holds until the wait, after which ready sessions
      // are appended and sorting mixes the two.
      const uint32 numPrepared = _passList.GetNumItems();
      for (uint32 i = 0; i < numPrepared; i++) PrepareSession(_passList[i](), now);

      uint64 sessionPulseTime = TIME_NEVER;
      _sessionPulses.GetPulseTimeAux(now, sessionPulseTime);
      _gatewayPulses.GetPulseTimeAux(now, sessionPulseTime);
      if (sessionPulseTime < earliest) earliest = sessionPulseTime;

      GetPulseTimeAux(now, earliest);

      if (_policies.HasItems())
      {
         // A second loop is needed because a policy can divide its budget only after all sessions
         // of the pass have been put to it by PrepareSession(). Chunks already at 0 stay there.
         for (uint32 i = 0; i < numPrepared; i++)
         {
            AbstractReflectSession * s = _passList[i]();
            if ((s->GetInputPolicyPointer())  && (s->_maxInputChunk  != 0)) s->_maxInputChunk  = s->GetInputPolicyPointer()->GetMaxTransferChunkSize(PolicyHolder(s, true));
            if ((s->GetOutputPolicyPointer()) && (s->_maxOutputChunk != 0)) s->_maxOutputChunk = s->GetOutputPolicyPointer()->GetMaxTransferChunkSize(PolicyHolder(s, false));
         }
         HashtableIterator<Ref<AbstractSessionIOPolicy>, bool> iter(_policies, ITER_FLAG_UNTRACKED);
         const Ref<AbstractSessionIOPolicy> * p;
         while ((p = iter.GetNextKey()) != nullptr) (*p)()->GetPulseTimeAux(now, earliest);
      }
      for (uint32 i = 0; i < numPrepared; i++) ApplySessionInterest(_passList[i](), earliest);

      // 7.-9. One wait.
      uint64 timeout = TIME_NEVER;
      if (earliest != TIME_NEVER)
      {
         // Preparation took time, so the clock is read again. A deadline already past gives 0,
         // where plain unsigned subtraction would give a huge wait.
         const uint64 t = system_time();
         timeout = (earliest > t) ? (earliest - t) : 0;
      }
      if ((timeout != 0) && (NoOutputPending(_passList, numPrepared))) GatewayThreadBuffers::ForThisThread().ReleaseLastFrames();
      if (_multiplexer.Wait(timeout) < 0)
      {
         if (_doLogging) LogTime(LOG_CRITICAL_ERROR, "select() failed, aborting!\n");
         (void) ClearLameDucks();
         return STATUS_ERROR;
      }

      // 10.
      SetCycleStartTime(system_time());
      CheckForOutOfMemory(nullptr);

      // 11. The sessions, in attach order.
      now = system_time();
      uint64 duePulse = TIME_NEVER;
      // Asked again because time passed in the wait. If a pulse is due, the whole table is walked,
      // which also covers the ready and prepared sessions, so they needn't be collected.
      _sessionPulses.GetPulseTimeAux(now, duePulse);
      _gatewayPulses.GetPulseTimeAux(now, duePulse);
      if (duePulse <= now)
      {
         HashtableIterator<const char *, Ref<AbstractReflectSession> > iter(_sessions);  // survives changes of the table
         Ref<AbstractReflectSession> s;
         while (iter.GetNextValue(s) == STATUS_OK) if (s()) HandleSession(s());
      }
      else
      {
         CollectReadySessions();
         SortPassList();
         for (uint32 i = 0; i < _passList.GetNumItems(); i++)
         {
            const Ref<AbstractReflectSession> s = _passList[i];  // held for its turn
            HandleSession(s());
         }
      }
      // Resets the flags before the list lets go of its Refs. A flag left set would keep its
      // session out of later passes.
      for (uint32 i = 0; i < _passList.GetNumItems(); i++) {_passList[i]()->_inPassList = false; _passList[i]()->_optimisticWrite = false;}
      _passList.Clear();

      // 12.-14. Policies, then the server's own pulse.
      if (_policies.HasItems())
      {
         HashtableIterator<Ref<AbstractSessionIOPolicy>, bool> iter(_policies, ITER_FLAG_UNTRACKED);
         const Ref<AbstractSessionIOPolicy> * p;
         // Ends the round for policies that began one, pairing each BeginIO() with an EndIO(). The
         // policies' pulses follow in a separate loop, after all rounds have ended.
         while ((p = iter.GetNextKey()) != nullptr)
         {
            if ((*p)()->_hasBegun)
            {
               (*p)()->EndIO(system_time());
               (*p)()->_hasBegun = false;
            }
         }
         HashtableIterator<Ref<AbstractSessionIOPolicy>, bool> iter2(_policies, ITER_FLAG_UNTRACKED);
         while ((p = iter2.GetNextKey()) != nullptr) (*p)()->PulseAux(system_time());
      }
      PulseAux(system_time());
      // The table is rebuilt in each pass. Sessions with a policy stay busy and enter it again
      // through CheckPolicy().
      _policies.Clear();

      // 15. Factories and new connections.
      if ((WasSignalCaught() == false) && (_factories.HasItems())) AcceptOnReadyPorts();
   }
}

}  // namespace norvex
