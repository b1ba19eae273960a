// StorageReflectSession: the node pool, the factory, the session's state and
// life cycle (joining the shared tree, privileges, leaving) and the dispatch
// of received messages.

#include "reflector/StorageReflectSession.h"

#include <cstdio>
#include <new>

#include "iogateway/MessageIOGateway.h"
#include "message/MessageLimits.h"
#include "regex/StringMatcher.h"
#include "util/Log.h"

namespace norvex {

namespace {

void ResetNodeFunc(DataNode * node, void * /*userData*/) {node->Reset();}

ObjectPool<DataNode> * GetNodePool()
{
   static ImmortalObjectPool<DataNode> _nodePool(100, ResetNodeFunc);
   return _nodePool.GetPool();
}

// The payload of host, session and intermediate nodes: what code 0, no fields.
// Built in static storage on first use and never destroyed, like the pools.
const Ref<Message> & GetBlankMessageRef()
{
   alignas(Message) static unsigned char _blankMessageStorage[sizeof(Message)];
   // Placement new into static bytes means no destructor is registered for the message, so nodes
   // that outlive normal shutdown order can still refer to it.
   static Message * _blankMessage = new (static_cast<void *>(_blankMessageStorage)) Message(0);
   static const Ref<Message> _blankMessageRef(_blankMessage, false);
   return _blankMessageRef;
}

}  // anonymous namespace

// ---- node pool ----

DataNode * StorageReflectSession::GetNewDataNode(const char * name, const Ref<Message> & initialData)
{
   // Returns null when the pool has no node to give, so callers must check before using the
   // result.
   DataNode * node = GetNodePool()->ObtainObject();  // the pool logs out of memory
   if (node) node->Init(name, initialData);
   return node;
}

// Accepts null, which spares the callers a check on their clean-up paths.
void StorageReflectSession::ReleaseDataNode(DataNode * node)
{
   if (node) GetNodePool()->RecycleObject(node);
}

// Every caller gets the same message object, so it must not be modified in place: the change would
// show in all nodes that use it as payload.
const Ref<Message> & StorageReflectSession::GetBlankMessage() const
{
   return GetBlankMessageRef();
}

// ---- factory ----

StorageReflectSessionFactory::StorageReflectSessionFactory() : _maxIncomingMessageSize(NO_LIMIT)
{
   // empty
}

StorageReflectSessionFactory::~StorageReflectSessionFactory()
{
   // empty
}

// Returns a new session, or null on failure. A size limit is a setting of the gateway, so the
// gateway is created here, ahead of its use, when a limit is set. A gateway that is missing or is
// not a MessageIOGateway cannot take the limit, and then the session is given up rather than
// handed out without one.
AbstractReflectSession * StorageReflectSessionFactory::CreateSession(const String & /*clientIP*/)
{
   StorageReflectSession * session = NewObject<StorageReflectSession>();
   bool ok = (session != nullptr);
   if ((ok) && (_maxIncomingMessageSize != NO_LIMIT))
   {
      if (session->GetGateway() == nullptr)
      {
         Ref<AbstractMessageIOGateway> gateway(session->CreateGateway());
         if (gateway()) session->SetGateway(gateway);
      }
      MessageIOGateway * mgw = dynamic_cast<MessageIOGateway *>(session->GetGateway());
      if (mgw) mgw->SetMaxIncomingMessageSize(_maxIncomingMessageSize);
          else ok = false;
   }
   if (!ok)
   {
      NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 82);
      delete session;
      return nullptr;
   }
   return session;
}

// ---- the session ----

StorageReflectSession::StorageReflectSession()
   : _subscriptionsEnabled(true), _hasIndexedNodes(false), _pendingNoted(false), _hasSubscriptionFilters(false), _maxUpdateItems(PR_DEFAULT_MAX_UPDATE_MESSAGE_ITEMS),
     _sharedStorage(nullptr), _nodeCount(0), _maxNodes(NO_LIMIT), _batchDepth(0), _defaultRoute(nullptr)
{
   RecountParametersSize();
}

// _defaultRoute belongs to the session and may be null.
StorageReflectSession::~StorageReflectSession()
{
   // Detached before it is destroyed: the tree is not touched here.
   delete _defaultRoute;
}

// Joins the shared tree in steps: find or create the storage, find or create the host node, check
// that the session ID is free, work out the privileges, then insert the session node. From the
// moment the session is counted as attached, each failure goes through Cleanup(), which undoes
// whatever steps were completed.
status_t StorageReflectSession::AttachedToServer()
{
   const status_t baseRet = DumbReflectSession::AttachedToServer();
   if (baseRet != STATUS_OK) return baseRet;

   Message & state = GetCentralState();
   const String sharedName(SRS_SHARED_DATA);
   void * sharedPtr = nullptr;
   // The first storage session creates the tree and publishes its address in the central state;
   // sessions attaching later pick it up from there.
   if ((state.FindPointer(sharedName, &sharedPtr) == STATUS_OK) && (sharedPtr)) _sharedStorage = static_cast<SharedStorage *>(sharedPtr);
   else
   {
      DataNode * root = GetNewDataNode("", GetBlankMessage());
      if (root == nullptr) return STATUS_ERROR;  // the pool logged it
      SharedStorage * shared = NewObject<SharedStorage>();
      if (shared == nullptr) NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 116);
      // Nothing refers to the new storage yet when this fails, so both objects are freed directly
      // and Cleanup() is not needed.
      if ((shared == nullptr) || (state.AddPointer(sharedName, shared) != STATUS_OK))
      {
         delete shared;
         ReleaseDataNode(root);
         return STATUS_ERROR;
      }
      shared->_root = root;
      _sharedStorage = shared;
   }
   // Pairs with the decrement in Cleanup(). It has to precede the first failure path that calls
   // Cleanup(), or the count would fall below the number of sessions using the tree.
   _sharedStorage->_numAttachedSessions++;

   DataNode * root = _sharedStorage->_root;
   const char * hostName = GetHostName();
   const char * id = GetSessionIDString();

   Ref<DataNode> host;
   // Sessions from one host share its node; the first of them creates it.
   if (root->GetChild(hostName, host) != STATUS_OK)
   {
      host.SetRef(GetNewDataNode(hostName, GetBlankMessage()));
      if ((host() == nullptr) || (root->PutChild(host, this, this) != STATUS_OK))
      {
         NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 139);
         Cleanup();
         return STATUS_ERROR;
      }
   }

   if (host()->HasChild(id))
   {
      // Another session's node: it stays, this session is refused.
      LogTime(LOG_WARNING, "WARNING:  Non-unique session id [%s], session refused!\n", id);
      // _sessionNode is still null here, so Cleanup() leaves the other session's node alone, and
      // the host node stays because it has a child.
      Cleanup();
      return STATUS_ERROR;
   }

   // Host "alpha" and ID "7" give "/alpha/7", matching the place of the session node in the tree.
   String rootPath("/");
   rootPath += hostName;
   rootPath += '/';
   rootPath += id;
   SetSessionRootPath(rootPath);

   Ref<DataNode> sessionNode(GetNewDataNode(id, GetBlankMessage()));
   if (sessionNode() == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 161);
      Cleanup();
      return STATUS_ERROR;
   }

   // Privileges: bit i when the host matches a pattern of "priv<i>"; "priv3" grants them all.
   // A pattern that does not compile grants nothing.
   uint32 mask = 0;
   // A host that matches patterns in "priv0" and "priv2" gets mask 1 | 4 = 5; a match in "priv3"
   // sets all 32 bits. One match per field is enough, hence the break.
   for (int i = 0; i < PR_NUM_PRIVILEGE_PATTERNS; i++)
   {
      char fieldName[16];
      snprintf(fieldName, sizeof(fieldName), PR_PRIVILEGE_PATTERN_FIELD_FORMAT, i);
      const String field(fieldName);
      const char * pattern;
      for (uint32 j = 0; state.FindString(field, j, &pattern) == STATUS_OK; j++)
      {
         StringMatcher matcher;
         if ((matcher.SetPattern(pattern, true) == STATUS_OK) && (matcher.Match(hostName)))
         {
            mask |= (i == PR_PRIVILEGE_ALL) ? 0xFFFFFFFFu : (1u << i);
            break;
         }
      }
   }
   if (mask != 0)
   {
      const String privName(PR_NAME_PRIVILEGE_BITS);
      (void) _parameters.RemoveName(privName);
      // The old value is removed first so that the field holds a single value, the one
      // HasPrivilege() reads. If adding fails, the field is absent and the session simply has no
      // privileges.
      if (_parameters.AddInt32(privName, static_cast<int32>(mask)) != STATUS_OK) NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 188);
      RecountParametersSize();
   }

   // Assigned before the insertion: Cleanup() compares this pointer with the host's child to
   // decide whether there is a node of ours to remove.
   _sessionNode = sessionNode;
   if (host()->PutChild(_sessionNode, this, this) != STATUS_OK)
   {
      NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 194);
      Cleanup();
      return STATUS_ERROR;
   }

   // Sends out the notifications that inserting the host and session nodes may have queued.
   PushSubscriptionMessages();
   int32 maxNodes;
   // Without the field the limit stays NO_LIMIT. The cast turns a negative value into a very large
   // limit: -1 becomes 4294967295.
   if (state.FindInt32(String(PR_NAME_MAX_NODES_PER_SESSION), &maxNodes) == STATUS_OK) _maxNodes = static_cast<uint32>(maxNodes);
   return STATUS_OK;
}

// Mirrors AttachedToServer(): the base class attaches first and detaches last, so the session's
// own work runs between the two.
void StorageReflectSession::AboutToDetachFromServer()
{
   Cleanup();
   DumbReflectSession::AboutToDetachFromServer();
}

// Leaves the shared tree, both on detaching and after a failed attach, so each step checks what is
// really there. Clearing _sharedStorage makes a second call harmless: it finds no storage and only
// resets the pending updates. The order matters: nodes go first, their removal is pushed to
// subscribers, then this session's own subscriptions are withdrawn, and the tree is freed last.
void StorageReflectSession::Cleanup()
{
   SharedStorage * shared = _sharedStorage;
   if (shared)
   {
      DataNode * root = shared->_root;
      const char * hostName = GetHostName();
      const char * id = GetSessionIDString();

      Ref<DataNode> host;
      if ((root) && (root->GetChild(hostName, host) == STATUS_OK))
      {
         // Only our own session node: a node of the same name that is not ours stays.
         if ((_sessionNode()) && (host()->GetChildPointer(id) == _sessionNode())) (void) host()->RemoveChild(id, this, true, nullptr);
         // The host node goes with its last session, and also when a failed attach created it and
         // put nothing below it.
         if (host()->CountChildren() == 0) (void) root->RemoveChild(hostName, this, true, nullptr);
         // Pushed while _sharedStorage is still set, since it is cleared further down.
         PushSubscriptionMessages();
      }

      // Withdraw this session from the subscriber tables of every node its patterns match.
      if ((root) && (root->CountChildren() > 0) && (_subscriptions.GetEntries().HasItems()))
      {
         (void) _subscriptions.DoTraversal(DoSubscribeRefCallbackFunc, this, *root, false, reinterpret_cast<void *>(static_cast<intptr_t>(-2147483647)));
      }

      LeaveSharedSessionSets();
      _sharedStorage = nullptr;
      // The count is unsigned, so the test keeps it from wrapping below 0.
      if (shared->_numAttachedSessions > 0) shared->_numAttachedSessions--;
      if (shared->_numAttachedSessions == 0)
      {
         // The last storage session out frees the tree.
         (void) GetCentralState().RemoveName(String(SRS_SHARED_DATA));
         // The central-state field was removed just before, so a session attaching later builds a
         // new tree instead of picking up a pointer to freed storage.
         ReleaseDataNode(root);
         delete shared;
      }
   }
   _pendingDataUpdate.Reset();
   _pendingIndexUpdate.Reset();
}

// Without a privilege field the answer is false. The bit number is folded into 0 to 31, which
// keeps the shift defined: 33 becomes 1 and -1 becomes 31.
bool StorageReflectSession::HasPrivilege(int privilegeBit) const
{
   int32 mask;
   if (_parameters.FindInt32(String(PR_NAME_PRIVILEGE_BITS), &mask) != STATUS_OK) return false;
   const int bit = ((privilegeBit % 32) + 32) % 32;
   return ((static_cast<uint32>(mask) >> bit) & 1u) != 0;
}

// Sends a refused command back to this session's own client, wrapped in a message whose code tells
// the reason. When memory runs out, the client gets no reply.
void StorageReflectSession::BounceMessage(uint32 errorCode, const Ref<Message> & msg)
{
   Ref<Message> bounce = GetMessageFromPool(errorCode);
   if ((bounce()) && (bounce()->AddMessage(String(PR_NAME_REJECTED_MESSAGE), msg) == STATUS_OK)) MessageReceivedFromSession(*this, bounce, nullptr);
}

// Entry point for the client's messages and, through HandleBatch(), for those inside a batch.
// Nesting is checked at batch depth 0 only, because a batch's inner messages lie within the outer
// message that already passed. Codes in the command range go to HandleCommand(); other accepted
// messages are routed as user messages.
void StorageReflectSession::MessageReceivedFromGateway(const Ref<Message> & msgRef, void * userData)
{
   Message * msg = msgRef();
   if (msg == nullptr) return;

   // What the server passes on wraps a client's message in a few levels of its own,
   // so it accepts only messages that still decode at every receiver once wrapped.
   if ((_batchDepth == 0) && (!IsClientMessageNestingAcceptable(*msg)))
   {
      LogTime(LOG_WARNING, "Warning, client at [%s] sent a message nested deeper than %" PRIu32 " levels; dropped.\n", GetHostName(), MESSAGE_MAX_CLIENT_NESTING_DEPTH);
      return;
   }

   if (!IsStorageCommandCode(msg->what))
   {
      // Routed on, a message with one of these codes would look to its receivers like the server's
      // own parameters or data items.
      if ((msg->what == PR_RESULT_PARAMETERS) || (msg->what == PR_RESULT_DATAITEMS))
      {
         LogTime(LOG_WARNING, "Warning, client at [%s] sent me a PR_RESULT_* code.  Bad client!\n", GetHostName());
         return;
      }
      RouteUserMessage(msgRef);
      return;
   }
   HandleCommand(msgRef, userData);
}

// HandleBatch() calls this after each inner message too, so the updates caused by one command are
// pushed before the next command runs.
void StorageReflectSession::AfterMessageReceivedFromGateway(const Ref<Message> & /*msgRef*/, void * /*userData*/)
{
   PushSubscriptionMessages();
}

void StorageReflectSession::HandleCommand(const Ref<Message> & msgRef, void * userData)
{
   Message & msg = *msgRef();
   switch (msg.what)
   {
      // Subscriptions are parameters with a name prefix, so setting or removing parameters may
      // change what this session subscribes to; membership is updated once the change is made.
      case PR_COMMAND_SETPARAMETERS:      HandleSetParameters(msg);    UpdateSubscribedMembership(); break;
      case PR_COMMAND_GETPARAMETERS:      HandleGetParameters();           break;
      case PR_COMMAND_REMOVEPARAMETERS:   HandleRemoveParameters(msg); UpdateSubscribedMembership(); break;
      case PR_COMMAND_SETDATA:            HandleSetData(msg);              break;
      case PR_COMMAND_GETDATA:            DoGetData(msg);                  break;
      case PR_COMMAND_REMOVEDATA:
      {
         NodePathMatcher matcher;
         (void) matcher.PutPathsFromMessage(PR_NAME_KEYS, PR_NAME_FILTERS, msg, nullptr);
         // The presence of the field asks for a quiet removal; its value is not looked at.
         DoRemoveData(matcher, msg.HasName(PR_NAME_REMOVE_QUIETLY));
      }
      break;
      case PR_COMMAND_INSERTORDEREDDATA:  (void) InsertOrderedData(msgRef, nullptr); break;
      case PR_COMMAND_REORDERDATA:        HandleReorderData(msg);          break;
      case PR_COMMAND_JETTISONRESULTS:    HandleJettisonResults(msg);      break;
      case PR_COMMAND_GETDATATREES:       HandleGetDataTrees(msg);         break;
      case PR_COMMAND_JETTISONDATATREES:  HandleJettisonDataTrees(msg);    break;

      case PR_COMMAND_KICK:
         if (HasPrivilege(PR_PRIVILEGE_KICK)) HandleKick(msg);
                                         else BounceMessage(PR_RESULT_ERRORACCESSDENIED, msgRef);
      break;

      case PR_COMMAND_ADDBANS: case PR_COMMAND_ADDREQUIRES:
      case PR_COMMAND_REMOVEBANS: case PR_COMMAND_REMOVEREQUIRES:
      {
         // The requires commands share the privileges of the ban commands: PR_COMMAND_ADDREQUIRES
         // needs PR_PRIVILEGE_ADDBANS, and PR_COMMAND_REMOVEREQUIRES needs
         // PR_PRIVILEGE_REMOVEBANS.
         const bool isAdd = ((msg.what == PR_COMMAND_ADDBANS) || (msg.what == PR_COMMAND_ADDREQUIRES));
         if (HasPrivilege(isAdd ? PR_PRIVILEGE_ADDBANS : PR_PRIVILEGE_REMOVEBANS))
         {
            // The command is handed to the factory of the port this session came in on; when there
            // is none, it is dropped without a reply.
            Ref<ReflectSessionFactory> factory = GetFactory(GetPort());
            if (factory()) factory()->MessageReceivedFromSession(*this, msgRef, nullptr);
         }
         else BounceMessage(PR_RESULT_ERRORACCESSDENIED, msgRef);
      }
      break;

      case PR_COMMAND_PING:
         // The reply is the received message itself with its code changed, so the client gets back
         // the fields it sent. Callers that still hold the message see the new code.
         msg.what = PR_RESULT_PONG;
         MessageReceivedFromSession(*this, msgRef, nullptr);
      break;

      case PR_COMMAND_BATCH:  HandleBatch(msgRef, userData);  break;
      case PR_COMMAND_NOOP:   break;
      // Reached by codes that lie in the command range but have no case, such as
      // PR_COMMAND_RESERVED_0x42.
      default:                BounceMessage(PR_RESULT_ERRORUNIMPLEMENTED, msgRef);  break;
   }
}

// Runs the inner messages in order, each as if it had arrived by itself. The outermost batch
// enters with depth 0 and the 16th level with 15; a 17th level finds 16 and is bounced, while the
// batch around it carries on.
void StorageReflectSession::HandleBatch(const Ref<Message> & msgRef, void * userData)
{
   if (_batchDepth >= PR_MAX_BATCH_NESTING_DEPTH)
   {
      // Batches inside batches are executed only so deep.
      BounceMessage(PR_RESULT_ERRORUNIMPLEMENTED, msgRef);
      return;
   }

   // Besides limiting recursion, a depth above 0 tells MessageReceivedFromGateway() to skip the
   // nesting check. The decrement at the end must be reached on every path from here, or later
   // client messages would go unchecked.
   _batchDepth++;
   const String keysName(PR_NAME_KEYS);
   Ref<Message> sub;
   for (uint32 i = 0; msgRef()->FindMessage(keysName, i, sub) == STATUS_OK; i++)
   {
      // An empty entry is skipped without ending the batch.
      if (sub() == nullptr) continue;
      MessageReceivedFromGateway(sub, userData);
      AfterMessageReceivedFromGateway(sub, userData);
   }
   _batchDepth--;
}

bool StorageReflectSession::ClientConnectionClosed()
{
   // A client that stopped reading is ended by the output-stall check; say how much it left behind.
   const AbstractMessageIOGateway * gateway = GetGateway();
   // Read before the base class handles the closing; a session without a gateway counts as having
   // nothing queued. This only feeds the log, and the return value is the base class's decision.
   const uint32 queued = gateway ? gateway->GetOutgoingMessageQueue().GetNumItems() : 0;
   if (queued > 0) LogTime(LOG_WARNING, "%s closed with %" PRIu32 " outgoing messages still queued.\n", GetSessionDescriptionString()(), queued);
   return DumbReflectSession::ClientConnectionClosed();
}

}  // namespace norvex
