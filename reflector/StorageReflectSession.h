// StorageReflectSession: the session class of the storage server, one per
// connected client. It keeps its client's subtree of the shared DataNode tree
// (root / host / session ID / client nodes), executes the client's commands
// (StorageReflectConstants.h) against the tree, its own parameters and the
// server, gathers subscription updates into one pending data message and one
// pending index message and hands them to its client after every request
// (an update that would go out alone in its message, from a request's last
// change, may be queued as the change is made: the client gets the same), and
// forwards every other message to the sessions its node paths name.
//
// The tree is shared through one SharedStorage record in the server's central
// state (pointer field SRS_SHARED_DATA), created by the first storage session
// that attaches and freed when the last attached one leaves (they are
// counted). A session writes only below its own session node; its subtree is
// removed, with notifications, when it leaves.
//
// Results never go straight to the socket: each is passed to this session's
// own MessageReceivedFromSession() and queued on its gateway; payloads are
// shared by Ref between the tree, pending updates and the gateway's queue.
//
// Bounds on what a client can make the server do: PR_COMMAND_BATCH nests at
// most PR_MAX_BATCH_NESTING_DEPTH levels, nodes lie at most
// PR_MAX_NODE_DEPTH_BELOW_SESSION levels below the session node, the node
// count per session is capped by the central-state "!Mns", the stored
// parameters (and so the subscriptions and the default route made from them)
// by the gateway's incoming message-size limit, and subtrees are removed,
// saved, restored and cloned without recursion.
//
// The source is split by theme: StorageReflectSession.cpp (state, attach,
// dispatch), ...Data.cpp (data commands), ...Parameters.cpp (parameters),
// ...Subscriptions.cpp (counts, notifications, update batching),
// ...Routing.cpp (user messages, session finding), ...Trees.cpp (kicks, bans,
// node-tree messages); NodePathMatcher.cpp holds the tree traversal.
#ifndef NORVEX_STORAGEREFLECTSESSION_H
#define NORVEX_STORAGEREFLECTSESSION_H

#include <typeinfo>

#include "reflector/DumbReflectSession.h"
#include "reflector/ReflectSessionFactory.h"
#include "reflector/DataNode.h"
#include "reflector/StorageReflectConstants.h"
#include "regex/PathMatcher.h"
#include "regex/QueryFilter.h"

namespace norvex {

class StorageReflectSessionFactory : public ReflectSessionFactory
{
public:
   StorageReflectSessionFactory();
   virtual ~StorageReflectSessionFactory();

   /** A new StorageReflectSession; with a message-size limit set, its MessageIOGateway gets that limit. Null on failure. */
   virtual AbstractReflectSession * CreateSession(const String & clientIP);

   void SetMaxIncomingMessageSize(uint32 maxBytes) {_maxIncomingMessageSize = maxBytes;}
   uint32 GetMaxIncomingMessageSize() const {return _maxIncomingMessageSize;}

private:
   uint32 _maxIncomingMessageSize;
};

class StorageReflectSession : public DumbReflectSession
{
public:
   /** A session with pending updates and its attach sequence (the server's session order),
     * kept beside it so that ordering a push round reads no session. */
   struct PendingSession
   {
      StorageReflectSession * _session;   // null once it left during a round
      uint64 _attachSequence;
      bool _queuesDirectly;               // its QueuesPushesDirectly(): a push reads no more of it
   };

   /** A change's shared update kept for the next change of the same node (see
     * SharedStorage::_spareUpdates): the message, its one field's array, held so that reuse
     * needs no look-up by name, and the DataNode::GetCachedNodePathSerial() of the path that
     * the field is named by (0: none). */
   struct SpareUpdate
   {
      Ref<Message> _update;
      Ref<RefCountable> _field;
      uint64 _pathSerial = 0;
   };

   /** The record through which all storage sessions of one server share the tree. */
   struct SharedStorage
   {
      SharedStorage() : _root(nullptr), _subscriptionsDirty(false), _numAttachedSessions(0), _updateNode(nullptr) {}
      DataNode * _root;              // held by plain pointer; released to the node pool with the record
      bool _subscriptionsDirty;      // some session has pending updates since the last push
      uint32 _numAttachedSessions;   // storage sessions that joined and have not left

      // While NotifySubscribersThatNodeChanged() runs: the node and, for a change and for a
      // removal, a one-entry update message that every subscriber without a pending update
      // shares (copied before anyone adds to it).
      const DataNode * _updateNode;
      Ref<Message> _updateTemplate[2];   // [0] the node's data, [1] its removal
      // The last change of a plain session's SETDATA, whose push round follows at once:
      // armed for that message's SetDataNode(), then for its final SetData() only (not for the
      // inner nodes it makes), and taken by that change's notification (see PushSharedUpdateNow()).
      bool _pushNextSetNow = false;
      bool _pushChangeNow = false;
      // The last changes' update messages, oldest first, each kept from the moment it is
      // made (or reused) for its change: once nobody else holds the oldest,
      // the next change of the same node takes it in place of a new one (each keeps its node's
      // former data until then). A writer's burst of changes is queued before the gateways
      // write any of it, so the updates of one pass are free only in the next: the list holds
      // up to SPARE_UPDATES_MAX of them, none with a payload over SPARE_UPDATE_MAX_BYTES
      // flattened (what the list keeps alive stays small).
      Queue<SpareUpdate> _spareUpdates;

      // Sessions that got a pending update since their last push, each once (its
      // _pendingNoted flag): a push visits only these, so idle sessions cost nothing per
      // client message; and sessions with at least one subscription pattern, the only ones
      // a new node can concern. A session leaves all of them when it leaves the tree (the
      // pointers are not owned). When a set could not grow, its overflow flag makes the
      // work fall back to a walk over every session.
      // The two lists take turns: a push round takes the one that filled up (each session in
      // it keeps its _pendingNoted flag until its turn), and what is noted meanwhile goes into
      // the other. Each entry carries its session's attach sequence, fixed while it is attached.
      Queue<PendingSession> _pendingLists[2];
      uint32 _pendingIndex = 0;          // the list that takes new entries
      bool _pushRoundActive = false;     // the other list is a push round being worked through
      Hashtable<StorageReflectSession *, bool> _subscribedSessions;
      Queue<PendingSession> & GetPendingSessions() {return _pendingLists[_pendingIndex];}
      Queue<PendingSession> & GetPushRound() {return _pendingLists[_pendingIndex ^ 1];}
      // The subscribers of the changes being notified, each notification's own stretch at the
      // end (nested notifications stack theirs above), reused.
      Queue<StorageReflectSession *> _notifyScratch;
      bool _pendingSessionsOverflow = false;
      bool _subscribedSessionsOverflow = false;
      uint64 _numSessionsVisited = 0;   // sessions looked at by pushes and new-node counting, ever
   };

   /** Path patterns with optional query filters, matched against the tree by traversal. */
   class NodePathMatcher : public PathMatcher
   {
   public:
      typedef int32 (*PathMatchCallback)(StorageReflectSession * session, DataNode & node, void * userData);

      struct TraversalContext
      {
         PathMatchCallback _callback;
         StorageReflectSession * _session;
         bool _useFilters;
         void * _userData;
         int32 _rootDepth;
      };

      NodePathMatcher() {}
      virtual ~NodePathMatcher() {}

      /** Calls (callback) on every node below (startNode) that matches; returns the start
        * node's depth, or the smaller value with which a callback cut the traversal short. */
      int32 DoTraversal(PathMatchCallback callback, StorageReflectSession * session, DataNode & startNode, bool useFilters, void * userData);

      bool MatchesNode(DataNode & node, const Message * optData, int32 rootDepth) const;
      uint32 GetMatchCount(DataNode & node, const Message * optData, int32 rootDepth) const;
      bool PathMatches(DataNode & node, const Message * optData, const PathMatcherEntry & entry, int32 rootDepth) const;

   private:
      int32 DoTraversalAux(const TraversalContext & context, DataNode & node);
      bool CheckChildForTraversal(const TraversalContext & context, DataNode * child, int32 & depth);
   };

   StorageReflectSession();
   virtual ~StorageReflectSession();

   // ---- ServerComponent / AbstractReflectSession ----
   virtual status_t AttachedToServer();
   virtual void AboutToDetachFromServer();
   virtual const char * GetTypeName() const {return "Session";}
   virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void * userData);
   virtual void AfterMessageReceivedFromGateway(const Ref<Message> & msg, void * userData);
   virtual bool ClientConnectionClosed();

   // ---- the storage session's own virtual operations ----
   virtual status_t SetDataNode(const String & nodePath, const Ref<Message> & dataMsgRef, bool allowOverwriteData, bool allowCreateNode,
                                bool quiet, bool addToIndex = false, const char * optInsertBefore = nullptr);
   virtual status_t RemoveDataNodes(const String & nodePath, const Ref<QueryFilter> & filter = Ref<QueryFilter>(), bool quiet = false);
   virtual status_t InsertOrderedData(const Ref<Message> & insertMsg, Hashtable<String, Ref<DataNode> > * optNewNodes);
   virtual bool HasPrivilege(int privilegeBit) const;
   virtual void NotifySubscribersThatNodeChanged(DataNode & node, const Ref<Message> & oldData, bool isBeingRemoved);
   virtual void NotifySubscribersThatNodeIndexChanged(DataNode & node, char op, uint32 index, const char * key);
   virtual void NodeChanged(DataNode & node, const Ref<Message> & oldData, bool isBeingRemoved);
   virtual void NodeIndexChanged(DataNode & node, char op, uint32 index, const char * key);

   // ---- accessors ----
   const Message & GetParameters() const {return _parameters;}
   Ref<DataNode> GetSessionNode() const {return _sessionNode;}
   DataNode * GetGlobalRoot() const {return _sharedStorage ? _sharedStorage->_root : nullptr;}
   const Ref<Message> & GetBlankMessage() const;
   void SetSubscriptionsEnabled(bool e) {_subscriptionsEnabled = e;}
   bool GetSubscriptionsEnabled() const {return _subscriptionsEnabled;}
   uint32 GetNodeCount() const {return _nodeCount;}
   uint32 GetMaxNodes() const {return _maxNodes;}
   const NodePathMatcher & GetSubscriptions() const {return _subscriptions;}
   /** Sessions that update pushes and new-node counting have looked at on this server so far
     * (a measure of their work, for tests); 0 when this session is not joined to the tree. */
   uint64 GetNumSessionsVisitedByUpdates() const {return _sharedStorage ? _sharedStorage->_numSessionsVisited : 0;}

   /** The node at (nodePath): from the root when it begins with "/", else from the session node; exact names. */
   DataNode * GetDataNode(const String & nodePath) const;

   /** Sends (msg) back to this session's client inside a message of what (errorCode), field "!Rjct". */
   void BounceMessage(uint32 errorCode, const Ref<Message> & msg);

   // ---- node pool ----
   /** A node from the pool with the name and payload (reference count 0: wrap it in a Ref); null on out of memory. */
   static DataNode * GetNewDataNode(const char * name, const Ref<Message> & initialData);
   /** Returns a node held by plain pointer (the root) to the pool. */
   static void ReleaseDataNode(DataNode * node);

   // ---- notifications and update batching ----
   void NotifySubscribersOfNewNode(DataNode & node);
   void NodeCreated(DataNode & node);
   void NodeChangedAux(DataNode & node, bool isBeingRemoved);
   /** Makes the shared update of a change of the node whose cached path has (pathSerial) to
     * (data) from the oldest kept update when nobody else holds that one and it is for the
     * same path, keeping it again when (keepable); false when not (a free one of another
     * path is let go). */
   static bool ReuseSpareUpdate(SharedStorage & shared, uint64 pathSerial, const Ref<Message> & data, bool keepable);
   /** Keeps a change's new shared update, whose one field is (field), as the youngest of
     * SharedStorage::_spareUpdates (nothing when (field) is null). */
   static void KeepSpareUpdate(SharedStorage & shared, const Ref<Message> & update, const Ref<RefCountable> & field, uint64 pathSerial);
   static constexpr uint32 SPARE_UPDATES_MAX = 512;      // a writer's window of updates in flight
   static constexpr uint64 SPARE_UPDATE_MAX_BYTES = 8192;   // payloads: they keep at most 4 MB alive
   void PushSubscriptionMessages();
   /** Hands (msgRef)'s message, when there is one, to this session's client (the reference is empty afterwards). */
   void PushSubscriptionMessage(Ref<Message> & msgRef) {PushSubscriptionMessageAs(msgRef, QueuesPushesDirectly());}
   /** PushSubscriptionMessage() with QueuesPushesDirectly() as (queuesDirectly) tells. */
   void PushSubscriptionMessageAs(Ref<Message> & msgRef, bool queuesDirectly)
   {
      if ((msgRef()) && (queuesDirectly) && (IsAttachedToServer()))
      {
         // The reference goes into the gateway's queue as it is; nothing runs that could
         // make a new pending message meanwhile.
         (void) AddOutgoingMessageTaken(std::move(msgRef));
         msgRef.Reset();   // (not taken: hosed, or out of memory, as AddOutgoingMessage() drops it)
         return;
      }
      PushSubscriptionMessageAux(msgRef);
   }
   /** PushSubscriptionMessage() through this session's own MessageReceivedFromSession(). */
   void PushSubscriptionMessageAux(Ref<Message> & msgRef);

   // ---- routing and session finding ----
   status_t FindMatchingSessions(const String & nodePath, const Ref<QueryFilter> & filter, Hashtable<const char *, Ref<AbstractReflectSession> > & retSessions,
                                 bool includeSelf, uint32 maxResults) const;
   Ref<AbstractReflectSession> FindMatchingSession(const String & nodePath, const Ref<QueryFilter> & filter, bool includeSelf) const;
   status_t SendMessageToMatchingSessions(const Ref<Message> & msg, const String & nodePath, const Ref<QueryFilter> & filter, bool includeSelf);

   // ---- node-tree messages ----
   status_t SaveNodeTreeToMessage(Message & msg, const DataNode * node, const String & path, bool saveData) const;
   status_t RestoreNodeTreeFromMessage(const Message & msg, const String & path, bool loadData, bool appendToIndex = false);
   status_t CloneDataNodeSubtree(const DataNode & node, const String & destPath, bool allowOverwriteData = true, bool allowCreateNode = true,
                                 bool quiet = false, bool addToIndex = false, const char * optInsertBefore = nullptr,
                                 Ref<Message> (*optPruneFunc)(const Ref<Message> & payload, void * userData) = nullptr, void * pruneUserData = nullptr);

protected:
   // ---- command handlers ----
   void DoGetData(const Message & getMsg);
   void SendGetDataResults(Ref<Message> & replyMsg);
   void DoRemoveData(NodePathMatcher & matcher, bool quiet);
   void JettisonOutgoingResults(const NodePathMatcher * optMatcher);
   void JettisonOutgoingSubtrees(const char * optMatchString);
   void UpdateDefaultMessageRoute();

   // ---- traversal callbacks (the static forwarders call these) ----
   int32 PassMessageCallback(DataNode & node, void * userData);
   int32 PassMessageCallbackAux(DataNode & node, const Ref<Message> & msg, bool includeSelf);
   int32 SendMessageCallback(DataNode & node, void * userData);
   int32 FindSessionsCallback(DataNode & node, void * userData);
   int32 GetDataCallback(DataNode & node, void * userData);
   int32 RemoveDataCallback(DataNode & node, void * userData);
   int32 InsertOrderedDataCallback(DataNode & node, void * userData);
   int32 ReorderDataCallback(DataNode & node, void * userData);
   int32 KickClientCallback(DataNode & node, void * userData);
   int32 GetSubtreesCallback(DataNode & node, void * userData);
   int32 DoSubscribeRefCallback(DataNode & node, void * userData);
   int32 ChangeQueryFilterCallback(DataNode & node, void * userData);

   static int32 PassMessageCallbackFunc(StorageReflectSession * s, DataNode & n, void * ud) {return s->PassMessageCallback(n, ud);}
   static int32 SendMessageCallbackFunc(StorageReflectSession * s, DataNode & n, void * ud) {return s->SendMessageCallback(n, ud);}
   static int32 FindSessionsCallbackFunc(StorageReflectSession * s, DataNode & n, void * ud) {return s->FindSessionsCallback(n, ud);}
   static int32 GetDataCallbackFunc(StorageReflectSession * s, DataNode & n, void * ud) {return s->GetDataCallback(n, ud);}
   static int32 RemoveDataCallbackFunc(StorageReflectSession * s, DataNode & n, void * ud) {return s->RemoveDataCallback(n, ud);}
   static int32 InsertOrderedDataCallbackFunc(StorageReflectSession * s, DataNode & n, void * ud) {return s->InsertOrderedDataCallback(n, ud);}
   static int32 ReorderDataCallbackFunc(StorageReflectSession * s, DataNode & n, void * ud) {return s->ReorderDataCallback(n, ud);}
   static int32 KickClientCallbackFunc(StorageReflectSession * s, DataNode & n, void * ud) {return s->KickClientCallback(n, ud);}
   static int32 GetSubtreesCallbackFunc(StorageReflectSession * s, DataNode & n, void * ud) {return s->GetSubtreesCallback(n, ud);}
   static int32 DoSubscribeRefCallbackFunc(StorageReflectSession * s, DataNode & n, void * ud) {return s->DoSubscribeRefCallback(n, ud);}
   static int32 ChangeQueryFilterCallbackFunc(StorageReflectSession * s, DataNode & n, void * ud) {return s->ChangeQueryFilterCallback(n, ud);}

private:
   void Cleanup();
   void HandleCommand(const Ref<Message> & msgRef, void * userData);
   void HandleBatch(const Ref<Message> & msgRef, void * userData);
   void RouteUserMessage(const Ref<Message> & msgRef);
   void HandleSetParameters(const Message & msg);
   void HandleGetParameters();
   void HandleRemoveParameters(const Message & msg);
   void HandleSetData(const Message & msg);
   void HandleReorderData(const Message & msg);
   void HandleJettisonResults(const Message & msg);
   void HandleKick(const Message & msg);
   void HandleGetDataTrees(const Message & msg);
   void HandleJettisonDataTrees(const Message & msg);
   void RemoveParameterEffect(const String & name, bool & routeChanged);
   /** The most bytes the stored parameters may take flattened: the gateway's incoming message-size limit. */
   uint32 GetMaxParametersSize() const;
   /** False when (msg) would grow the stored parameters past that limit; (retNewSize) is their size after it. */
   bool SetParametersFitsLimit(const Message & msg, uint64 & retNewSize) const;
   void RecountParametersSize();
   void ChangeSubscriptionCounts(const String & adjustedPattern, int32 delta);
   /** Brings _hasSubscriptionFilters up to date after a pattern was put or removed. */
   void NoteSubscriptionFilters() {_hasSubscriptionFilters = (_subscriptions.GetNumFilters() > 0);}
   void ChangeSubscriptionFilter(const String & adjustedPattern, const QueryFilter * oldFilter, const QueryFilter * newFilter);

   /** The storage session that owns (node): the session named by its depth-2 ancestor, when attached. */
   StorageReflectSession * GetOwnerSession(const DataNode & node) const;
   /** The attached storage session of that ID, or null. */
   StorageReflectSession * GetAttachedStorageSession(const char * sessionID) const;
   /** The path of (node) for an update, kept on the node; null (logged) on out of memory. */
   static const String * GetUpdatePath(DataNode & node);
   /** Makes _pendingDataUpdate a message of this session's own before it is added to; false on out of memory. */
   bool MakePendingDataUpdatePrivate();
   /** PushSubscriptionMessages() when this session is in the server's table; else its own pending results directly. */
   void PushPendingUpdates();
   /** Notes, on leaving the function it guards, a session whose pending updates are not empty. */
   class PendingUpdateNote;
   /** Puts this session into the shared set of sessions with pending updates, when it has any. */
   void NotePendingUpdates() {if (!_pendingNoted) AddToPendingSessions();}
   void AddToPendingSessions()   // (inline: every subscriber of a change comes here)
   {
      SharedStorage * shared = _sharedStorage;
      if ((shared == nullptr) || ((_pendingDataUpdate() == nullptr) && (_pendingIndexUpdate() == nullptr))) return;
      NoteInPendingList(*shared, QueuesPushesDirectly(), GetAttachSequence());
   }
   /** Whether a subscribed plain session takes the shared update of a change as it is: no
     * query filters, no pending data message of its own, room for more than one entry, and
     * (shared) its own shared record. */
   bool CanShareUpdates(const SharedStorage & shared) const
   {
      return (!_hasSubscriptionFilters) && (_pendingDataUpdate() == nullptr) && (_maxUpdateItems > 1) && (_sharedStorage == &shared);
   }
   /** NodeChanged() of this session for the change of (node) being notified, when that is no
     * more than taking the change's shared update: for a plain session (IsPlainSession(), as
     * the node's subscriber list tells: the caller checks) without query filters, with room for
     * more than one entry and no pending data message; (attachSequence) is its
     * GetAttachSequence(), as the list has it. False when it is not so (the caller then calls
     * NodeChanged()). Runs no code of any session but this one's own bookkeeping (the first
     * one makes the update; a full message, which would push, cannot come of it). Inline: with
     * many subscribers this is the whole visit of most. */
   bool TakeSharedUpdate(SharedStorage & shared, DataNode & node, bool isBeingRemoved, uint64 attachSequence)
   {
      if (!_subscriptionsEnabled) return true;   // as NodeChanged(): nothing
      if ((!CanShareUpdates(shared)) || (shared._updateNode != &node)) return false;
      const Ref<Message> & shareable = shared._updateTemplate[isBeingRemoved ? 1 : 0];
      if (shareable() == nullptr) {TakeFirstSharedUpdate(shared, node, isBeingRemoved); return true;}
      _pendingDataUpdate = shareable;
      shared._subscriptionsDirty = true;
      if (!_pendingNoted) NoteInPendingList(shared, true, attachSequence);
      return true;
   }
   /** NodeChangedAux() of a session without a pending data message, for the change of (node)
     * being notified: it takes the update that all subscribers share, made when it is the first. */
   void TakeFirstSharedUpdate(SharedStorage & shared, DataNode & node, bool isBeingRemoved);
   /** TakeSharedUpdate() for the subscribers (items)[(i)..(n)) of a change whose shared update
     * (shareable) is made, all at once: what a visit reads of the shared record and of the
     * change is read once, and the pending list makes room for all of them first. Stops at the
     * first subscriber that needs its own NodeChanged() call and returns its index ((n): none);
     * (skip) is the notifying session when it does not reflect to itself, else null. */
   static uint32 TakeSharedUpdates(SharedStorage & shared, const Ref<Message> & shareable, const DataNodeSubscriber * items, uint32 i, uint32 n,
                                   const StorageReflectSession * skip);
   /** For the last change of a received message whose push round follows at once, when every
     * subscriber (items)[0..(n)) is a plain session: queues the change's shared update (made by
     * the first) on each subscriber with nothing pending, which the round would queue alone in its
     * message, and nothing else of the change or the round reaches its gateway. Stops at the
     * first subscriber that needs more and returns its index ((n): none); (skip) as above. */
   static uint32 PushSharedUpdateNow(SharedStorage & shared, DataNode & node, bool isBeingRemoved, const DataNodeSubscriber * items, uint32 n,
                                     const StorageReflectSession * skip);
   /** AddToPendingSessions() for a session that has a pending update; (queuesDirectly) is its
     * QueuesPushesDirectly() and (attachSequence) its GetAttachSequence() (a notification has
     * both at hand without reading them here; a round then reads no session to order itself).
     * (Always inline: a change's notification comes here for most of its subscribers, and a
     * call costs more than the append.) */
   [[gnu::always_inline]] void NoteInPendingList(SharedStorage & shared, bool queuesDirectly, uint64 attachSequence)
   {
      PendingSession entry;
      entry._session = this;
      entry._attachSequence = attachSequence;
      entry._queuesDirectly = queuesDirectly;
      if (shared.GetPendingSessions().AddTail(entry) == STATUS_OK) _pendingNoted = true;
                                                           else shared._pendingSessionsOverflow = true;  // the next push walks them all
   }
   /** Makes the update that every subscriber of the change of (node) being notified shares:
     * 1 when made, 0 when the node's path could not be made, -1 on out of memory (both reported). */
   static int32 MakeSharedUpdate(SharedStorage & shared, DataNode & node, bool isBeingRemoved);
   /** NodeChangedAux() adding to this session's own pending message; (path) null: nothing to add. */
   void NodeChangedAuxAdd(DataNode & node, bool isBeingRemoved, const String * path);
   /** Puts this session into, or takes it out of, the shared sets of sessions with subscriptions. */
   void UpdateSubscribedMembership();
   /** Takes this session out of the shared session sets (it leaves the tree). */
   void LeaveSharedSessionSets();
   /** The session of a node's subscriber entry (keyed by (sessionID)); null when none is attached. */
   StorageReflectSession * GetSubscriberSession(const char * sessionID, const DataNodeSubscription & sub) const;
   /** Asks the processor to fetch what a push round (forPush) or a change notification will read of (s). */
   static void PrefetchSession(const StorageReflectSession * s, bool forPush);
   static constexpr uint32 PUSH_PREFETCH_DISTANCE = 4;
   /** Asks the processor to fetch what queueing a push on (s) reads of its gateway (read (s) first). */
   static void PrefetchGateway(const StorageReflectSession * s);
   /** Asks the processor to fetch the queue slot that a push on (s) writes (fetch the gateway first). */
   static void PrefetchOutgoingTail(const StorageReflectSession * s);
   /** True when a push may go straight onto the gateway's queue: this class receives and queues
     * messages the way of its base classes (a subclass gets them through its own calls). */
   bool QueuesPushesDirectly() const
   {
      // What a push hands to our own MessageReceivedFromSession() goes, unchanged, to our own
      // AddOutgoingMessage(): a subclass may do either its own way, and gets its pushes as calls.
      return IsPlainSession();
   }
   /** True when this session is of exactly this class: its virtual operations are this class's
     * own (a subclass may have its own, and gets them called). Fixed for the object's life. */
   bool IsPlainSession() const {return (typeid(*this) == typeid(StorageReflectSession));}
   /** Pushes the pending updates of the (numInRound) sessions of a round, (entryAt)(i) giving
     * each one's entry (its session null: left meanwhile); returns the number of sessions looked at. */
   template <class EntryAt> static uint32 PushRound(uint32 numInRound, const EntryAt & entryAt);
   /** One round of PushSubscriptionMessages() over every attached session in table order. */
   void PushAllSessionsInTableOrder();
   /** True when this session is attached and in the server's session table. */
   bool IsInServerTable() const;
   /** True while this session is attached and joined to the shared tree. The record is set
     * in AttachedToServer() and cleared in AboutToDetachFromServer(), both called while the
     * server is this session's owner, so the record alone tells (a notification reads no more
     * of each session it reaches). */
   bool IsStorageAttached() const {return (_sharedStorage != nullptr);}
   /** The index edit text "%c%lu:%s" (operation, position, child name), without length limit. */
   static status_t GetIndexEditText(char op, uint32 index, const char * key, String & retText);
   /** Depth of the deepest node a client of this session may create or insert. */
   uint32 GetMaxNodeDepth() const;

   /** The client's parameters (what PR_RESULT_PARAMETERS): a Message made with the first parameter
     * stored, so that a session whose client sets none carries one pointer. Reads of a session
     * without parameters see an empty message. */
   class SessionParameters
   {
   public:
      SessionParameters() : _msg(nullptr) {}
      ~SessionParameters() {delete _msg;}
      SessionParameters(const SessionParameters &) = delete;
      SessionParameters & operator=(const SessionParameters &) = delete;

      operator const Message &() const {return _msg ? *_msg : GetEmpty();}
      template <class... Args> bool HasName(Args &&... args) const {return (_msg) && (_msg->HasName(std::forward<Args>(args)...));}
      template <class... Args> status_t FindInt32(Args &&... args) const {return _msg ? _msg->FindInt32(std::forward<Args>(args)...) : STATUS_ERROR;}
      template <class... Args> status_t RemoveName(Args &&... args) {return _msg ? _msg->RemoveName(std::forward<Args>(args)...) : STATUS_ERROR;}
      template <class... Args> status_t AddInt32(Args &&... args) {return Make() ? _msg->AddInt32(std::forward<Args>(args)...) : STATUS_ERROR;}
      MessageFieldNameIterator GetFieldNameIterator() const {return static_cast<const Message &>(*this).GetFieldNameIterator();}
      /** Copies the field (name) of (from) in. */
      status_t CopyNameFrom(const Message & from, const String & name) {return Make() ? from.CopyName(name, *_msg) : STATUS_ERROR;}

   private:
      bool Make()
      {
         if (_msg == nullptr) _msg = NewObject<Message>(PR_RESULT_PARAMETERS);
         return (_msg != nullptr);
      }
      static const Message & GetEmpty()
      {
         static thread_local const Message _empty(PR_RESULT_PARAMETERS);   // per thread: reading a table registers iterators
         return _empty;
      }
      Message * _msg;
   };
   // What a change notification and a push read of every session they reach comes first, in
   // 32 bytes together (where they fill the end of the base class): with many subscribers,
   // each one's visit costs a cache miss per line it touches.
   bool _subscriptionsEnabled;
   bool _hasIndexedNodes;
   bool _pendingNoted;   // in the shared pending list, or in the push round before its turn
   bool _hasSubscriptionFilters;   // some pattern has a query filter: kept here, so that a change
                                   // notification need not look into the matcher
   uint32 _maxUpdateItems;
   Ref<Message> _pendingDataUpdate;
   Ref<Message> _pendingIndexUpdate;
   SharedStorage * _sharedStorage;   // set only while attached (see IsStorageAttached())
   uint32 _nodeCount;
   uint32 _maxNodes;
   uint32 _batchDepth;   // PR_COMMAND_BATCH levels currently being executed
   SessionParameters _parameters;
   Ref<DataNode> _sessionNode;
   /** The client's subscription patterns: a NodePathMatcher made with the first pattern, so that
     * a session that never subscribes carries one pointer. Reads of a session without patterns
     * see an empty matcher. */
   class SubscriptionMatcher
   {
   public:
      SubscriptionMatcher() : _matcher(nullptr) {}
      ~SubscriptionMatcher() {delete _matcher;}
      SubscriptionMatcher(const SubscriptionMatcher &) = delete;
      SubscriptionMatcher & operator=(const SubscriptionMatcher &) = delete;

      operator const NodePathMatcher &() const {return _matcher ? *_matcher : GetEmpty();}
      const Hashtable<String, PathMatcherEntry> & GetEntries() const {return static_cast<const NodePathMatcher &>(*this).GetEntries();}
      uint32 GetNumFilters() const {return _matcher ? _matcher->GetNumFilters() : 0;}
      uint32 GetMatchCount(DataNode & node, const Message * optData, int32 rootDepth) const {return _matcher ? _matcher->GetMatchCount(node, optData, rootDepth) : 0;}
      bool MatchesNode(DataNode & node, const Message * optData, int32 rootDepth) const {return (_matcher) && (_matcher->MatchesNode(node, optData, rootDepth));}
      status_t PutPathString(const String & path, const Ref<QueryFilter> & filter)
      {
         if (_matcher == nullptr) _matcher = NewObject<NodePathMatcher>();
         return _matcher ? _matcher->PutPathString(path, filter) : STATUS_ERROR;
      }
      status_t RemovePathString(const String & path) {return _matcher ? _matcher->RemovePathString(path) : STATUS_ERROR;}
      int32 DoTraversal(NodePathMatcher::PathMatchCallback callback, StorageReflectSession * session, DataNode & startNode, bool useFilters, void * userData)
      {
         return _matcher ? _matcher->DoTraversal(callback, session, startNode, useFilters, userData) : static_cast<int32>(startNode.GetDepth());
      }

   private:
      static const NodePathMatcher & GetEmpty()
      {
         static thread_local const NodePathMatcher _empty;   // per thread: reading a table registers iterators
         return _empty;
      }
      NodePathMatcher * _matcher;
   };
   SubscriptionMatcher _subscriptions;
   // The client's default route ("!SnKy"/"!SnFl" parameters): the parameters as given and the
   // matcher made from them. Made when a client first sets one, so that the many sessions that
   // never do carry only a pointer.
   struct DefaultRoute
   {
      DefaultRoute() : _routeMessage(0) {}
      NodePathMatcher _matcher;
      Message _routeMessage;
   };
   /** The default route, made on first use; null on out of memory. */
   DefaultRoute * GetOrMakeDefaultRoute();
   DefaultRoute * _defaultRoute;   // owned; null until the client sets a default route
   // The flattened size of _parameters, kept up to date by the parameter commands; counted again
   // by every PR_COMMAND_GETPARAMETERS (whose copy visits every field anyway), so edits made
   // through GetParameters() count from then on.
   uint64 _parametersFlatSize;
};

}  // namespace norvex

#endif
