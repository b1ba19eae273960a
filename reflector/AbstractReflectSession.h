// AbstractReflectSession: one client connection inside a ReflectServer. It has
// a session ID (decimal text, from a process-wide counter), the peer's host
// name, the local port it was accepted on (0 for an outgoing session), the
// message gateway that frames its byte stream, its shared input and output
// I/O policies with the per-pass byte budgets, the output-stall limit, and the
// state of an outgoing (non-blocking) connect.
//
// Ownership: the session owns its gateway, the gateway owns its DataIO, the
// DataIO owns the socket. Policies are shared. Results for the client are
// queued through AddOutgoingMessage(), which also tells the loop that the
// session has output: queue through it, not directly on the gateway. The
// connection is replaced through SetGateway(), Reconnect() or the server's
// ReplaceSession(), not by giving the gateway another DataIO, so that the
// loop's registration of the socket follows. While attached, the session and
// its gateway are pulse children of the server's (they must have no other
// pulse parent); their pulses still run in the session's turn of a pass.
//
// Everything runs on the server loop's thread.
#ifndef NORVEX_ABSTRACTREFLECTSESSION_H
#define NORVEX_ABSTRACTREFLECTSESSION_H

#include "iogateway/AbstractMessageIOGateway.h"
#include "reflector/AbstractSessionIOPolicy.h"
#include "util/CompactText.h"
#include "reflector/PolicyHolder.h"
#include "reflector/ServerComponent.h"
#include "util/String.h"

namespace norvex {

class AbstractReflectSession : public ServerComponent, public AbstractGatewayMessageReceiver
{
public:
   AbstractReflectSession();

   /** Installs null policies first, so every policy hears of the session's end. */
   virtual ~AbstractReflectSession();

   /** The session ID as decimal text. */
   virtual const char * GetSessionIDString() const;

   /** The connection broke or stalled; true means the session is to end. Default: true. */
   virtual bool ClientConnectionClosed();

   /** An outgoing connect has completed. Default: nothing. */
   virtual void AsyncConnectCompleted();

   virtual bool HasBytesToOutput() const;
   virtual bool IsReadyForInput() const;

   /** Bytes read, or a negative value on error; 0 without a gateway. */
   virtual int32 DoInput(AbstractGatewayMessageReceiver & receiver, uint32 maxBytes);

   /** Bytes written, or a negative value on error; 0 without a gateway. */
   virtual int32 DoOutput(uint32 maxBytes);

   /** A newly allocated gateway (plain encoding), or null on out of memory. */
   virtual AbstractMessageIOGateway * CreateGateway();

   /** A newly allocated non-blocking DataIO that takes over (socket), or null. */
   virtual DataIO * CreateDataIO(int socket);

   virtual const char * GetTypeName() const = 0;

   /** "<unknown>". */
   virtual String GetDefaultHostName() const;

   /** The node path of the session's own subtree; empty until a subclass sets one. */
   virtual const String & GetSessionRootPath() const;

   /** Queues (msg), shared, on the gateway; STATUS_ERROR without one. Asserts attachment. */
   virtual status_t AddOutgoingMessage(const Ref<Message> & msg);

   /** (msgs), in order, passed on by (from): as that many MessageReceivedFromSession() calls,
     * which is what it makes by default. A batch broadcast hands each receiver all of it. */
   virtual void MessagesReceivedFromSession(AbstractReflectSession & from, const Queue<Ref<Message> > & msgs, void * userData);

   /** The host name (the empty text when none is set); asserts attachment. */
   const char * GetHostName() const;

   /** The local port the session was accepted on; asserts attachment. */
   uint16 GetPort() const;

   AbstractMessageIOGateway * GetGateway() const {return _gateway();}
   Ref<AbstractMessageIOGateway> GetGatewayRef() const {return _gateway;}

   /** Replaces the gateway; the output-stall limit follows the new gateway (TIME_NEVER for none). */
   void SetGateway(const Ref<AbstractMessageIOGateway> & gateway);

   Ref<AbstractSessionIOPolicy> GetInputPolicy() const {return GetPolicyRef(true);}
   Ref<AbstractSessionIOPolicy> GetOutputPolicy() const {return GetPolicyRef(false);}
   /** Installs a policy (null: none). The first policy of a session is kept in a block made for
     * it; when that block cannot be made, the policy is not installed (logged as out of memory). */
   void SetInputPolicy(const Ref<AbstractSessionIOPolicy> & newRef);
   void SetOutputPolicy(const Ref<AbstractSessionIOPolicy> & newRef);

   uint32 GetAsyncConnectIP() const {return _asyncConnectIP;}
   uint16 GetAsyncConnectPort() const {return _asyncConnectPort;}
   bool IsConnectingAsync() const {return _connectingAsync;}
   void SetSessionRootPath(const String & p);

   /** The socket of the gateway's DataIO, or -1. */
   int GetSessionSelectSocket() const;

   /** "<type> <id> from [<host>:<port>]" (or " to [" for an outgoing session). Works detached too. */
   String GetSessionDescriptionString() const;

   /** Every attached session (this one only when includeSelf) gets MessageReceivedFromSession(*this, ...). */
   void BroadcastToAllSessions(const Ref<Message> & msg, void * userData = nullptr, bool includeSelf = true);
   /** As above for each of (msgs) in order, one receiver after the other: each gets all of them
     * in a row, through one MessagesReceivedFromSession() call. */
   void BroadcastToAllSessions(const Queue<Ref<Message> > & msgs, void * userData = nullptr, bool includeSelf = true);

   /** Every factory gets MessageReceivedFromSession(*this, ...). */
   void BroadcastToAllFactories(const Ref<Message> & msg, void * userData = nullptr);

   /** Starts a new outgoing connect to the peer of an outgoing session. */
   status_t Reconnect();

   /** The server's ReplaceSession(newSession, this). */
   status_t ReplaceSession(const Ref<AbstractReflectSession> & newSession);

   /** Asks the server to end this session at the end of the pass. */
   void EndSession();

   /** The server's DisconnectSession(this): true when the session ends. */
   bool DisconnectSession();

   // The loop's view of the per-pass budgets and the stall timer.
   uint32 GetMaxInputChunk() const {return _maxInputChunk;}
   uint32 GetMaxOutputChunk() const {return _maxOutputChunk;}
   /** The gateway's output-stall limit (TIME_NEVER without a gateway). */
   uint64 GetOutputStallLimit() const {return _gateway() ? _gateway()->GetOutputStallLimit() : TIME_NEVER;}

   /** The session's place in its server's attach order (the order of the session table). */
   uint64 GetAttachSequence() const {return _attachSequence;}

   /** The next ID the process-wide counter will hand out. */
   static uint32 GetNextSessionID() {return _idCounter;}

protected:
   /** What AddOutgoingMessage() of this class does, taking the reference over from (msg), for a
     * subclass whose AddOutgoingMessage() is this class's (inline: a push queues one per session). */
   status_t AddOutgoingMessageTaken(Ref<Message> && msg)
   {
      AbstractMessageIOGateway * gw = _gateway();
      if ((gw == nullptr) || (GetOwner() == nullptr)) return AddOutgoingMessageTakenAux(std::move(msg));
      const status_t ret = gw->AddOutgoingMessage(std::move(msg));
      if ((ret == STATUS_OK) && (_needsAttention == false)) NotifyLoop();  // (once queued, it stays so until its turn)
      return ret;
   }

   /** What AddOutgoingMessage() of this class does for each of (msgs), with the room for all of
     * them made at once (for a subclass whose AddOutgoingMessage() is this class's). */
   status_t AddOutgoingMessagesAux(const Queue<Ref<Message> > & msgs);

private:
   status_t AddOutgoingMessageTakenAux(Ref<Message> && msg);   // AddOutgoingMessageTaken() without gateway or owner

private:
   friend class ReflectServer;

   // What most sessions never have, in a block made when the first of it is needed,
   // so that they carry one pointer: the two policies, and the root path as text.
   struct SessionExtras
   {
      SessionExtras() : _rootPath(nullptr) {}
      ~SessionExtras() {delete _rootPath;}
      Ref<AbstractSessionIOPolicy> _input;
      Ref<AbstractSessionIOPolicy> _output;
      String * _rootPath;   // null while empty, and while the usual path is only noted
   };
   /** The extras block, made when missing; null (logged) on out of memory. */
   SessionExtras * GetOrMakeExtras() const;
   /** The installed policy of that direction, or an empty Ref. */
   const Ref<AbstractSessionIOPolicy> & GetPolicyRef(bool isInput) const;
   AbstractSessionIOPolicy * GetInputPolicyPointer() const {return _extras ? _extras->_input() : nullptr;}
   AbstractSessionIOPolicy * GetOutputPolicyPointer() const {return _extras ? _extras->_output() : nullptr;}
   void SetPolicyAux(bool isInput, const Ref<AbstractSessionIOPolicy> & newRef);
   void TakeNextSessionID();
   void NotifyLoop();  // tells the owning server that this session needs attention in the next pass
   void SetHostName(const char * name);  // (null: none)
   void MakeRootPathText() const;        // the usual root path as text, before what it is made of changes

   // (Ordered so that the fields pack: an idle server holds one of these per client,
   // and a subclass's first small fields fill the end.)
   Ref<AbstractMessageIOGateway> _gateway;
   uint64 _lastByteOutputAt;
   mutable SessionExtras * _extras;   // null until needed; owned
   uint64 _attachSequence;     // loop: position in the server's attach order
   CompactText _hostName;
   uint32 _asyncConnectIP;
   uint32 _maxInputChunk;
   uint32 _maxOutputChunk;
   int _registeredSocket;      // loop: the socket whose interest the server registered, or -1
   uint16 _port;
   uint16 _asyncConnectPort;
   char _idString[12];         // the ID as decimal text (at most 10 digits)
   bool _connectingAsync : 1;
   bool _reconnected : 1;
   bool _rootPathIsHostAndID : 1;  // the root path is the usual "/<host>/<id>", not kept as text

   // Loop bookkeeping, read and written only by the ReflectServer.
   uint8 _registeredInterest : 2;  // the interest registered for _registeredSocket
   bool _wantsRead : 1;            // this pass's wishes, as computed before the wait
   bool _wantsWrite : 1;
   bool _optimisticWrite : 1;      // output is tried in this pass without waiting for writability
   bool _writeBlocked : 1;         // the last output pass left bytes behind: wait for writability
   bool _needsAttention : 1;       // queued in the server's list of sessions to look at next pass
   bool _inPassList : 1;           // in the current pass's list of sessions to handle

   static uint32 _idCounter;
};
typedef Ref<AbstractReflectSession> AbstractReflectSessionRef;

}  // namespace norvex

#endif
