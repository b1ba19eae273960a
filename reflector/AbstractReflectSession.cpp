/*
 * Carries one connection between its gateway and the server that owns the session. Input and
 * output calls go straight to the gateway, while queued messages, policy changes and reconnects
 * also tell the ReflectServer that the session needs a turn in its loop. The flag _needsAttention
 * keeps the queueing methods from telling it again before that turn. Policies and a root path in
 * text form live in a block made on first need; a root path built from host name and ID is just a
 * flag until its text is wanted. That text must be made before either part changes.
 */
#include "reflector/AbstractReflectSession.h"

#include <cstdio>
#include <cstring>

#include "iogateway/MessageIOGateway.h"
#include "reflector/ReflectServer.h"
#include "reflector/ServerSockets.h"
#include "system/SetupSystem.h"
#include "util/NetworkUtilityFunctions.h"
#include "util/TCPSocketDataIO.h"

namespace norvex {

static const char * const SESSION_FILE = "reflector/AbstractReflectSession";

// Shared by all sessions and raised without a lock, so sessions must be constructed on one thread
// at a time.
uint32 AbstractReflectSession::_idCounter = 0;

// Both byte budgets start at NO_LIMIT, the value that SetPolicyAux() also sets for a direction
// without a policy.
AbstractReflectSession::AbstractReflectSession()
   : _lastByteOutputAt(0), _extras(nullptr), _attachSequence(0), _asyncConnectIP(0), _maxInputChunk(NO_LIMIT),
     _maxOutputChunk(NO_LIMIT), _registeredSocket(-1), _port(0), _asyncConnectPort(0), _connectingAsync(false),
     _reconnected(false), _rootPathIsHostAndID(false), _registeredInterest(0), _wantsRead(false), _wantsWrite(false),
     _optimisticWrite(false), _writeBlocked(false), _needsAttention(false), _inPassList(false)
{
   NORVEX_ASSERT(GetGlobalNorvexLock() != nullptr, SESSION_FILE, __LINE__,
                 "Please instantiate a CompleteSetupSystem object on the stack before creating any session objects (at beginning of main() is preferred)\n");
   TakeNextSessionID();
}

AbstractReflectSession::~AbstractReflectSession()
{
   // Must come before the extras block is deleted, since the policies live in it and are told of
   // their removal through it. A session that never had a policy returns early from both calls and
   // makes no block.
   SetInputPolicy(Ref<AbstractSessionIOPolicy>());
   SetOutputPolicy(Ref<AbstractSessionIOPolicy>());
   delete _extras;
}

void AbstractReflectSession::TakeNextSessionID()
{
   // The noted path stands for the old ID. Were the ID changed first, a session noted as "/host/5"
   // would report "/host/6" once it became 6.
   MakeRootPathText();
   // The largest 32-bit ID, 4294967295, has 10 digits, so with its terminator it fits the 12
   // bytes.
   snprintf(_idString, sizeof(_idString), "%lu", static_cast<unsigned long>(_idCounter));
   _idCounter++;
}

const char * AbstractReflectSession::GetSessionIDString() const {return _idString;}

bool AbstractReflectSession::ClientConnectionClosed() {return true;}

void AbstractReflectSession::AsyncConnectCompleted() {/* empty */}

bool AbstractReflectSession::HasBytesToOutput() const {return _gateway() ? _gateway()->HasBytesToOutput() : false;}

bool AbstractReflectSession::IsReadyForInput() const {return _gateway() ? _gateway()->IsReadyForInput() : false;}

int32 AbstractReflectSession::DoInput(AbstractGatewayMessageReceiver & receiver, uint32 maxBytes)
{
   return _gateway() ? _gateway()->DoInput(receiver, maxBytes) : 0;
}

int32 AbstractReflectSession::DoOutput(uint32 maxBytes)
{
   return _gateway() ? _gateway()->DoOutput(maxBytes) : 0;
}

AbstractMessageIOGateway * AbstractReflectSession::CreateGateway()
{
   AbstractMessageIOGateway * ret = NewObject<MessageIOGateway>(MESSAGE_ENCODING_DEFAULT);
   if (ret == nullptr) NORVEX_OUT_OF_MEMORY(SESSION_FILE, __LINE__);
   return ret;
}

// When this returns null, nothing has taken over the socket and the caller must close it, as
// Reconnect() does.
DataIO * AbstractReflectSession::CreateDataIO(int socket)
{
   DataIO * ret = NewObject<TCPSocketDataIO>(socket, false);
   if (ret == nullptr) NORVEX_OUT_OF_MEMORY(SESSION_FILE, __LINE__);
   return ret;
}

String AbstractReflectSession::GetDefaultHostName() const {return String("<unknown>");}

void AbstractReflectSession::SetHostName(const char * name)
{
   // Same order as for the ID: a noted root path must become text while the old host name is still
   // there.
   MakeRootPathText();
   if (_hostName.SetText(name) != STATUS_OK) NORVEX_OUT_OF_MEMORY(SESSION_FILE, __LINE__);
}

// Const, with _extras mutable, because reading the root path may have to make the block. Callers
// must test for null; the failure has been logged by then.
AbstractReflectSession::SessionExtras * AbstractReflectSession::GetOrMakeExtras() const
{
   if (_extras == nullptr)
   {
      _extras = NewObject<SessionExtras>();
      if (_extras == nullptr) NORVEX_OUT_OF_MEMORY(SESSION_FILE, __LINE__);
   }
   return _extras;
}

// Nearly every session that has a root path (every storage session) uses
// "/<host>/<id>": that one is only noted, and made into text when it is asked
// for or when the host name or the ID is about to change.
void AbstractReflectSession::SetSessionRootPath(const String & p)
{
   // The old text and the flag are both cleared first. Leftover text would win over the flag,
   // because MakeRootPathText() and GetSessionRootPath() take existing text as the current path.
   if (_extras)
   {
      delete _extras->_rootPath;
      _extras->_rootPath = nullptr;
   }
   _rootPathIsHostAndID = false;
   if (p.Length() == 0) return;

   const char * host = _hostName();
   const size_t hostLen = strlen(host);
   const char * t = p();
   // With host "abc" and ID "7", "/abc/7" passes: the slash, three matching characters, the slash
   // at index 4, then "7" to its end. "/abc/71" fails the last test, which compares the terminator
   // too. Each test runs only after the ones before it matched, so nothing is read beyond the end
   // of a shorter path.
   if ((t[0] == '/') && (strncmp(t + 1, host, hostLen) == 0) && (t[1 + hostLen] == '/') && (strcmp(t + 2 + hostLen, _idString) == 0))
   {
      _rootPathIsHostAndID = true;
      return;
   }
   // When memory runs out here or below, the session is left with an empty root path.
   SessionExtras * extras = GetOrMakeExtras();
   if (extras == nullptr) return;
   extras->_rootPath = NewObject<String>(p);
   if (extras->_rootPath == nullptr) NORVEX_OUT_OF_MEMORY(SESSION_FILE, __LINE__);
}

void AbstractReflectSession::MakeRootPathText() const
{
   // Once the text exists it is left alone, even though the flag stays set; that is how the path
   // survives a later change of host name or ID.
   if ((_rootPathIsHostAndID == false) || ((_extras) && (_extras->_rootPath))) return;
   SessionExtras * extras = GetOrMakeExtras();
   // With no extras block the path stays null and nothing more is logged, since GetOrMakeExtras()
   // has already done so.
   String * path = extras ? NewObject<String>("/") : nullptr;
   if (path)
   {
      *path += _hostName();
      *path += '/';
      *path += _idString;
      extras->_rootPath = path;
   }
   else if (extras) NORVEX_OUT_OF_MEMORY(SESSION_FILE, __LINE__);
}

// The reference points into the extras block, so it holds only until the root path is set again or
// the session ends.
const String & AbstractReflectSession::GetSessionRootPath() const
{
   MakeRootPathText();
   if ((_extras) && (_extras->_rootPath)) return *_extras->_rootPath;
   // Static, so that the reference to the empty path outlives the call.
   static const String _empty;
   return _empty;
}

status_t AbstractReflectSession::AddOutgoingMessage(const Ref<Message> & msg)
{
   ReflectServer * owner = GetOwner();
   // Comes before the gateway test, so that use of a detached session is reported even when it has
   // no gateway either.
   if (owner == nullptr) owner = CheckedOwnerFor(SESSION_FILE, __LINE__, "AddOutgoingMessage");
   AbstractMessageIOGateway * gw = _gateway();
   if (gw == nullptr) return STATUS_ERROR;
   const status_t ret = gw->AddOutgoingMessage(msg);
   if ((ret == STATUS_OK) && (_needsAttention == false)) owner->NoteSessionNeedsAttention(this);  // (once queued, it stays so until its turn)
   return ret;
}

status_t AbstractReflectSession::AddOutgoingMessagesAux(const Queue<Ref<Message> > & msgs)
{
   ReflectServer * owner = GetOwner();
   if (owner == nullptr) owner = CheckedOwnerFor(SESSION_FILE, __LINE__, "AddOutgoingMessage");
   AbstractMessageIOGateway * gw = _gateway();
   if (gw == nullptr) return STATUS_ERROR;
   const status_t ret = gw->AddOutgoingMessages(msgs);
   // Looks at the queue and not at (ret): a batch that fails part way may have left messages
   // behind, and those still need an output pass. An empty batch on an empty queue wakes nobody.
   if ((_needsAttention == false) && (gw->GetOutgoingMessageQueue().GetNumItems() > 0)) owner->NoteSessionNeedsAttention(this);
   return ret;
}

// Reached from AddOutgoingMessageTaken() when the gateway or the owner is missing. Without a
// gateway it returns before the move, so (msg) keeps its reference.
status_t AbstractReflectSession::AddOutgoingMessageTakenAux(Ref<Message> && msg)
{
   ReflectServer * owner = GetOwner();
   if (owner == nullptr) owner = CheckedOwnerFor(SESSION_FILE, __LINE__, "AddOutgoingMessage");
   AbstractMessageIOGateway * gw = _gateway();
   if (gw == nullptr) return STATUS_ERROR;
   const status_t ret = gw->AddOutgoingMessage(std::move(msg));
   if ((ret == STATUS_OK) && (_needsAttention == false)) owner->NoteSessionNeedsAttention(this);
   return ret;
}

void AbstractReflectSession::MessagesReceivedFromSession(AbstractReflectSession & from, const Queue<Ref<Message> > & msgs, void * userData)
{
   for (uint32 i = 0; i < msgs.GetNumItems(); i++) MessageReceivedFromSession(from, msgs[i], userData);
}

const char * AbstractReflectSession::GetHostName() const
{
   (void) CheckedOwnerFor(SESSION_FILE, __LINE__, "GetHostName");
   return _hostName();
}

uint16 AbstractReflectSession::GetPort() const
{
   (void) CheckedOwnerFor(SESSION_FILE, __LINE__, "GetPort");
   return _port;
}

void AbstractReflectSession::SetGateway(const Ref<AbstractMessageIOGateway> & gateway)
{
   const Ref<AbstractMessageIOGateway> old = _gateway;  // kept alive until the server has been told
   _gateway = gateway;
   ReflectServer * owner = GetOwner();
   // Told after the switch, so the server sees the new gateway in the session and gets the old one
   // as an argument. Setting the same gateway again tells it nothing.
   if ((owner) && (old() != _gateway())) owner->SessionGatewayChanged(this, old());
}

void AbstractReflectSession::SetInputPolicy(const Ref<AbstractSessionIOPolicy> & newRef)  {SetPolicyAux(true,  newRef);}
void AbstractReflectSession::SetOutputPolicy(const Ref<AbstractSessionIOPolicy> & newRef) {SetPolicyAux(false, newRef);}

const Ref<AbstractSessionIOPolicy> & AbstractReflectSession::GetPolicyRef(bool isInput) const
{
   static const Ref<AbstractSessionIOPolicy> _none;
   if (_extras == nullptr) return _none;
   return isInput ? _extras->_input : _extras->_output;
}

void AbstractReflectSession::SetPolicyAux(bool isInput, const Ref<AbstractSessionIOPolicy> & newRef)
{
   // Also covers setting no policy on a session that has none, which therefore never makes an
   // extras block.
   if (newRef() == GetPolicyRef(isInput)()) return;
   if (GetOrMakeExtras() == nullptr) return;
   Ref<AbstractSessionIOPolicy> & setRef = isInput ? _extras->_input : _extras->_output;
   uint32 & setChunk = isInput ? _maxInputChunk : _maxOutputChunk;
   // The old policy hears of the removal while its Ref is still held; the assignment below may
   // release the last one. The holder names session and direction, so a policy used for both input
   // and output sees two separate holders.
   if (setRef()) setRef()->PolicyHolderRemoved(PolicyHolder(this, isInput));
   setRef = newRef;
   // Under a policy the budget starts at 0, so a leftover NO_LIMIT cannot let bytes through ahead
   // of the policy.
   setChunk = setRef() ? 0 : NO_LIMIT;
   if (setRef()) setRef()->PolicyHolderAdded(PolicyHolder(this, isInput));
   NotifyLoop();
}

// Does nothing while the session is detached, so a policy can be set before attaching and removed
// in the destructor.
void AbstractReflectSession::NotifyLoop()
{
   ReflectServer * owner = GetOwner();
   if (owner) owner->NoteSessionNeedsAttention(this);
}

int AbstractReflectSession::GetSessionSelectSocket() const
{
   const DataIO * io = _gateway() ? _gateway()->GetDataIO() : nullptr;
   return io ? io->GetSelectSocket() : -1;
}

String AbstractReflectSession::GetSessionDescriptionString() const
{
   String ret;
   const char * typeName = GetTypeName();
   if (typeName) ret += typeName;
   ret += ' ';
   ret += GetSessionIDString();
   ret += (_port != 0) ? " from [" : " to [";
   // Read directly, because GetHostName() asserts that the session is attached and this text must
   // work without that.
   ret += _hostName();
   char buf[32];
   // A port other than 0 marks an accepted session. Otherwise the peer's port is shown, as in " to
   // [abc:2960]".
   snprintf(buf, sizeof(buf), ":%u]", static_cast<unsigned>((_port != 0) ? _port : _asyncConnectPort));
   ret += buf;
   return ret;
}

void AbstractReflectSession::BroadcastToAllSessions(const Ref<Message> & msg, void * userData, bool includeSelf)
{
   // The first argument is the session to leave out; null leaves out none.
   CheckedOwnerForSessionWalk()->WalkSessions(includeSelf ? nullptr : this, [&](AbstractReflectSession & s) {s.MessageReceivedFromSession(*this, msg, userData);});
}

void AbstractReflectSession::BroadcastToAllSessions(const Queue<Ref<Message> > & msgs, void * userData, bool includeSelf)
{
   if (msgs.GetNumItems() == 0) return;
   CheckedOwnerForSessionWalk()->WalkSessions(includeSelf ? nullptr : this, [&](AbstractReflectSession & s) {s.MessagesReceivedFromSession(*this, msgs, userData);});
}

void AbstractReflectSession::BroadcastToAllFactories(const Ref<Message> & msg, void * userData)
{
   HashtableIterator<uint16, Ref<ReflectSessionFactory> > iter = GetFactories();
   Ref<ReflectSessionFactory> * next;
   while ((next = iter.GetNextValue()) != nullptr)
   {
      // A Ref of its own keeps the factory alive during the call, even if the handler takes it out
      // of the table.
      const Ref<ReflectSessionFactory> f = *next;
      if (f()) f()->MessageReceivedFromSession(*this, msg, userData);
   }
}

status_t AbstractReflectSession::Reconnect()
{
   ReflectServer * owner = CheckedOwnerFor(SESSION_FILE, __LINE__, "Reconnect");
   // An address of 0 means there is no peer to connect to again.
   if ((_asyncConnectIP == 0) || (_gateway() == nullptr)) return STATUS_ERROR;

   owner->ForgetSessionSocket(this);  // before the old socket closes and its number can be reused
   _gateway()->SetDataIO(Ref<DataIO>());
   // Reset between the old DataIO and the new one, so that the new connection does not go on from
   // the old stream's state.
   _gateway()->Reset();

   // Cleared before the attempt, so that a failure below does not leave the session marked as
   // still connecting.
   _connectingAsync = false;
   bool connectedNow = false;
   const int sock = ConnectAsync(_asyncConnectIP, _asyncConnectPort, connectedNow);
   if (sock < 0) return STATUS_ERROR;
   SetCloseOnExec(sock);

   DataIO * io = CreateDataIO(sock);
   if (io == nullptr)
   {
      (void) closesocket(sock);
      return STATUS_ERROR;
   }
   // From here on the DataIO owns the socket and the gateway owns the DataIO, so nothing below
   // closes either by hand.
   _gateway()->SetDataIO(Ref<DataIO>(io));
   SetSessionSocketOptions(sock);
   NotifyLoop();
   // A connect can complete at once; the callback then runs inside this call, with the new DataIO
   // in place and before _reconnected is set. Otherwise the flag marks the connect as pending.
   if (connectedNow) AsyncConnectCompleted();
                else _connectingAsync = true;
   _reconnected = true;
   return STATUS_OK;
}

status_t AbstractReflectSession::ReplaceSession(const Ref<AbstractReflectSession> & newSession)
{
   // The result is used without a null test, here and in the two methods below, so all three need
   // an attached session.
   return CheckedOwnerFor(SESSION_FILE, __LINE__, "ReplaceSession")->ReplaceSession(newSession, this);
}

void AbstractReflectSession::EndSession()
{
   CheckedOwnerFor(SESSION_FILE, __LINE__, "EndSession")->EndSession(this);
}

bool AbstractReflectSession::DisconnectSession()
{
   return CheckedOwnerFor(SESSION_FILE, __LINE__, "DisconnectSession")->DisconnectSession(this);
}

}  // namespace norvex
