// StorageReflectSession: subscription counts on the nodes, notifications of
// changes, and the batching of updates into one pending data message and one
// pending index message per session.

#include <cstdio>
#include <cstring>
#include <utility>

#include "reflector/StorageReflectSession.h"
#include "util/Log.h"

namespace norvex {

namespace {

struct FilterChangeRecord
{
   const QueryFilter * _oldFilter;
   const QueryFilter * _newFilter;
};

}  // anonymous namespace

class StorageReflectSession::PendingUpdateNote
{
public:
   explicit PendingUpdateNote(StorageReflectSession & session) : _session(session) {}
   ~PendingUpdateNote() {_session.NotePendingUpdates();}

   PendingUpdateNote(const PendingUpdateNote &) = delete;
   PendingUpdateNote & operator=(const PendingUpdateNote &) = delete;

private:
   StorageReflectSession & _session;
};

status_t StorageReflectSession::GetIndexEditText(char op, uint32 index, const char * key, String & retText)
{
   char buf[32];
   snprintf(buf, sizeof(buf), "%c%" PRIu32 ":", op, index);
   if (retText.SetCstr(buf) != STATUS_OK) return STATUS_ERROR;
   const uint32 prefixLength = retText.Length();
   const uint32 keyLength = key ? static_cast<uint32>(strlen(key)) : 0;
   retText += key ? key : "";
   return (retText.Length() == prefixLength + keyLength) ? STATUS_OK : STATUS_ERROR;
}

StorageReflectSession * StorageReflectSession::GetAttachedStorageSession(const char * sessionID) const
{
   if ((sessionID == nullptr) || (!IsAttachedToServer())) return nullptr;
   Ref<AbstractReflectSession> ref = GetSession(sessionID);
   StorageReflectSession * s = dynamic_cast<StorageReflectSession *>(ref());
   return ((s) && (s->IsStorageAttached())) ? s : nullptr;
}

StorageReflectSession * StorageReflectSession::GetSubscriberSession(const char * sessionID, const DataNodeSubscription & sub) const
{
   if (sub._session) return (sub._session->IsStorageAttached()) ? sub._session : nullptr;
   return GetAttachedStorageSession(sessionID);
}

StorageReflectSession * StorageReflectSession::GetOwnerSession(const DataNode & node) const
{
   const DataNode * n = &node;
   while ((n) && (n->GetDepth() > 2)) n = n->GetParent();
   return n ? GetAttachedStorageSession(n->GetNodeName()()) : nullptr;
}

bool StorageReflectSession::IsInServerTable() const
{
   if (!IsAttachedToServer()) return false;
   return (GetSession(GetSessionIDString())() == this);
}

void StorageReflectSession::NotifySubscribersOfNewNode(DataNode & node)
{
   SharedStorage * shared = _sharedStorage;
   if ((shared == nullptr) || (!IsAttachedToServer())) return;
   if (shared->_subscribedSessionsOverflow)
   {
      auto iter = GetSessions();
      Ref<AbstractReflectSession> * ref;
      while ((ref = iter.GetNextValue()) != nullptr)
      {
         shared->_numSessionsVisited++;
         StorageReflectSession * s = dynamic_cast<StorageReflectSession *>(ref->GetItemPointer());
         if ((s) && (s->IsStorageAttached())) s->NodeCreated(node);
      }
      return;
   }

   // Only a session with a pattern can count the node: the others are not looked at.
   HashtableIterator<StorageReflectSession *, bool> iter(shared->_subscribedSessions);
   StorageReflectSession * const * s;
   while ((s = iter.GetNextKey()) != nullptr)
   {
      shared->_numSessionsVisited++;
      if ((*s)->IsStorageAttached()) (*s)->NodeCreated(node);
   }
}

void StorageReflectSession::NodeCreated(DataNode & node)
{
   const uint32 count = _subscriptions.GetMatchCount(node, nullptr, 0);
   if (count > 0) node.IncrementSubscriptionRefCount(GetSessionIDString(), static_cast<int32>((count > 0x7FFFFFFFu) ? 0x7FFFFFFFu : count), this, GetAttachSequence(), IsPlainSession());
}

// Appends the sessions of (from)'s entries from index (first) on to (to), in order.
static status_t AppendSessionPointers(Queue<StorageReflectSession *> & to, const Queue<DataNodeSubscriber> & from, uint32 first)
{
   const uint32 n = from.GetNumItems();
   if ((first < n) && (to.EnsureSize(to.GetNumItems() + (n - first)) != STATUS_OK)) return STATUS_ERROR;
   for (uint32 i = first; i < n; i++) (void) to.AddTail(from[i]._session);   // (room was made)
   return STATUS_OK;
}

void StorageReflectSession::NotifySubscribersThatNodeChanged(DataNode & node, const Ref<Message> & oldData, bool isBeingRemoved)
{
   SharedStorage * shared = _sharedStorage;
   if (shared == nullptr) return;

   // (Only this notification is the one its SETDATA armed: not one inside it.)
   const bool pushNow = (shared->_pushChangeNow) && (IsAttachedToServer());
   shared->_pushChangeNow = false;

   // One path and one shared update per change, whatever the number of subscribers.
   const DataNode * outerNode = shared->_updateNode;
   shared->_updateNode = &node;
   Ref<Message> outerTemplates[2] = {std::move(shared->_updateTemplate[0]), std::move(shared->_updateTemplate[1])};

   // The node's own list of its subscribers is walked as long as each visit is no more than
   // taking the shared update (which changes no subscriber table). From the first subscriber
   // that needs its own NodeChanged() call (which may change anything), the rest are walked
   // through a copy: the sessions are fetched a few ahead of their turn, and a session that
   // leaves meanwhile is taken off the copy (LeaveSharedSessionSets).
   Queue<StorageReflectSession *> & list = shared->_notifyScratch;
   const uint32 base = list.GetNumItems();
   bool gathered = false;
   uint32 walked = 0;   // subscribers told by the walk over the node's list, the table's first ones
   const Queue<DataNodeSubscriber> * sessions = node.GetSubscriberSessions();
   if (sessions)
   {
      const uint32 n = sessions->GetNumItems();
      uint32 piece = 0;
      const DataNodeSubscriber * items = (n > 0) ? sessions->GetContiguousItems(0, piece) : nullptr;
      if (piece != n) items = nullptr;   // (a list made in one go is one piece)
      const Ref<Message> & shareable = shared->_updateTemplate[isBeingRemoved ? 1 : 0];
      uint32 i = 0;
      if ((pushNow) && (items)) i = PushSharedUpdateNow(*shared, node, isBeingRemoved, items, n, GetReflectToSelf() ? nullptr : this);
      for (; i < n; i++)
      {
         if (i + PUSH_PREFETCH_DISTANCE < n) PrefetchSession(items ? items[i + PUSH_PREFETCH_DISTANCE]._session : (*sessions)[i + PUSH_PREFETCH_DISTANCE]._session, false);
         const DataNodeSubscriber & sub = items ? items[i] : (*sessions)[i];
         StorageReflectSession * s = sub._session;
         if ((!s->IsStorageAttached()) || ((s == this) && (!GetReflectToSelf()))) continue;
         if ((!sub._plainSession) || (!s->TakeSharedUpdate(*shared, node, isBeingRemoved, sub._sessionOrder))) break;
         if ((items) && (shareable()))
         {
            // The update is made: the rest take it in one go (or, without room, one by one).
            const uint32 next = TakeSharedUpdates(*shared, shareable, items, i + 1, n, GetReflectToSelf() ? nullptr : this);
            if (next > i + 1) {i = next; break;}
         }
      }
      walked = i;
      gathered = (i == n) || (AppendSessionPointers(list, *sessions, i) == STATUS_OK);
   }
   else if (list.EnsureSize(base + node.GetNumSubscribers()) == STATUS_OK)
   {
      gathered = true;
      DataNodeSubscriberIterator iter = node.GetSubscribers(ITER_FLAG_UNTRACKED);
      const char * const * id;
      DataNodeSubscription * sub;
      while ((gathered) && (iter.GetNextKeyAndValue(id, sub) == STATUS_OK))
      {
         StorageReflectSession * s = sub->_session ? sub->_session : GetAttachedStorageSession(*id);
         if (s) gathered = (list.AddTail(s) == STATUS_OK);
      }
   }
   if (gathered)
   {
      // (Read by position each time: a notification inside one adds to the list, which may move.)
      for (uint32 i = base; i < list.GetNumItems(); i++)
      {
         if (i + PUSH_PREFETCH_DISTANCE < list.GetNumItems()) PrefetchSession(*list.GetItemAt(i + PUSH_PREFETCH_DISTANCE), false);
         StorageReflectSession * s = *list.GetItemAt(i);
         if ((s == nullptr) || (!s->IsStorageAttached()) || ((s == this) && (!GetReflectToSelf()))) continue;
         s->NodeChanged(node, oldData, isBeingRemoved);
      }
   }
   else
   {
      // No room for the list: one walk over the table, which may change under it (past the
      // entries that were told already: the list names them in table order).
      DataNodeSubscriberIterator iter = node.GetSubscribers();
      const char * const * id;
      DataNodeSubscription * sub;
      while (iter.GetNextKeyAndValue(id, sub) == STATUS_OK)
      {
         if (walked > 0) {walked--; continue;}
         StorageReflectSession * s = GetSubscriberSession(*id, *sub);
         if ((s == nullptr) || ((s == this) && (!GetReflectToSelf()))) continue;
         s->NodeChanged(node, oldData, isBeingRemoved);
      }
   }
   if (base == 0) list.Clear();
             else while (list.GetNumItems() > base) (void) list.RemoveTail();

   shared->_updateTemplate[0] = std::move(outerTemplates[0]);
   shared->_updateTemplate[1] = std::move(outerTemplates[1]);
   shared->_updateNode = outerNode;
}

uint32 StorageReflectSession::TakeSharedUpdates(SharedStorage & shared, const Ref<Message> & shareable, const DataNodeSubscriber * items, uint32 i, uint32 n,
                                                const StorageReflectSession * skip)
{
   // Each visit as TakeSharedUpdate() makes it, less what holds for the whole change: the
   // node is the one being notified, the update is made, the dirty flag is set (by the first
   // taker), and the pending list neither moves nor grows under the loop.
   Queue<PendingSession> & pending = shared.GetPendingSessions();
   if ((i >= n) || (pending.EnsureSize(pending.GetNumItems() + (n - i)) != STATUS_OK)) return i;
   for (; i < n; i++)
   {
      if (i + PUSH_PREFETCH_DISTANCE < n) PrefetchSession(items[i + PUSH_PREFETCH_DISTANCE]._session, false);
      const DataNodeSubscriber & sub = items[i];
      StorageReflectSession * s = sub._session;
      if ((!s->IsStorageAttached()) || (s == skip)) continue;
      if (!sub._plainSession) break;
      if (!s->_subscriptionsEnabled) continue;
      if (!s->CanShareUpdates(shared)) break;
      s->_pendingDataUpdate = shareable;
      if (!s->_pendingNoted) s->NoteInPendingList(shared, true, sub._sessionOrder);
   }
   return i;
}

uint32 StorageReflectSession::PushSharedUpdateNow(SharedStorage & shared, DataNode & node, bool isBeingRemoved, const DataNodeSubscriber * items, uint32 n,
                                                  const StorageReflectSession * skip)
{
   // With any subscriber of a derived class, its own NodeChanged() runs later in the walk and may
   // queue something of its own on a gateway: then the round keeps the order, as always.
   for (uint32 i = 0; i < n; i++) if (!items[i]._plainSession) return 0;
   const Ref<Message> & shareable = shared._updateTemplate[isBeingRemoved ? 1 : 0];
   for (uint32 i = 0; i < n; i++)
   {
      if (i + PUSH_PREFETCH_DISTANCE < n) PrefetchSession(items[i + PUSH_PREFETCH_DISTANCE]._session, true);
      if (i + PUSH_PREFETCH_DISTANCE / 2 < n) PrefetchGateway(items[i + PUSH_PREFETCH_DISTANCE / 2]._session);
      StorageReflectSession * s = items[i]._session;
      if ((!s->IsStorageAttached()) || (s == skip)) continue;
      if (!s->_subscriptionsEnabled) continue;   // as NodeChanged(): nothing
      // Something pending (or filters, or one entry per message): its message is the round's to make.
      if ((!s->CanShareUpdates(shared)) || (s->_pendingIndexUpdate()) || (!s->IsAttachedToServer())) return i;
      if ((shareable() == nullptr) && (MakeSharedUpdate(shared, node, isBeingRemoved) <= 0)) return i;   // (the walk tries again, and reports)
      Ref<Message> update(shareable);
      s->PushSubscriptionMessageAs(update, true);
      shared._numSessionsVisited++;
   }
   return n;
}

void StorageReflectSession::NotifySubscribersThatNodeIndexChanged(DataNode & node, char op, uint32 index, const char * key)
{
   DataNodeSubscriberIterator iter = node.GetSubscribers();
   const char * const * id;
   DataNodeSubscription * sub;
   while (iter.GetNextKeyAndValue(id, sub) == STATUS_OK)
   {
      StorageReflectSession * s = GetSubscriberSession(*id, *sub);
      if (s) s->NodeIndexChanged(node, op, index, key);
   }
}

void StorageReflectSession::NodeChanged(DataNode & node, const Ref<Message> & oldData, bool isBeingRemoved)
{
   if (!_subscriptionsEnabled) return;
   if (!_hasSubscriptionFilters) {NodeChangedAux(node, isBeingRemoved); return;}

   const Message * current = node.GetDataRef()();
   if (isBeingRemoved)
   {
      if (_subscriptions.MatchesNode(node, oldData(), 0)) NodeChangedAux(node, true);
   }
   else if (oldData())
   {
      if (_subscriptions.MatchesNode(node, current, 0)) NodeChangedAux(node, false);
      else if (_subscriptions.MatchesNode(node, oldData(), 0)) NodeChangedAux(node, true);  // left the filtered view
   }
   else if (_subscriptions.MatchesNode(node, current, 0)) NodeChangedAux(node, false);
}

const String * StorageReflectSession::GetUpdatePath(DataNode & node)
{
   const String * path = node.GetCachedNodePath();
   if (path == nullptr) NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 131);
   return path;
}

bool StorageReflectSession::MakePendingDataUpdatePrivate()
{
   // Shared with other sessions or queued on gateways: those keep what they have.
   if (_pendingDataUpdate()->GetRefCount() <= 1) return true;
   Ref<Message> copy = GetMessageFromPool(*_pendingDataUpdate());
   if (copy() == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 142);
      return false;
   }
   _pendingDataUpdate = copy;
   return true;
}

bool StorageReflectSession::ReuseSpareUpdate(SharedStorage & shared, uint64 pathSerial, const Ref<Message> & data, bool keepable)
{
   // Only while nobody else holds it (no queue, no pending update; the ones behind it are
   // younger), and only when it is still the one-entry update for the same path: then it
   // becomes what a new one would be, and is kept again as the youngest. Its one field is
   // the array kept with it as long as the message's table and the entry are that array's
   // only holders.
   Queue<SpareUpdate> & spares = shared._spareUpdates;
   if (spares.GetNumItems() == 0) return false;
   SpareUpdate & head = spares[0];
   const Message * m = head._update();
   if (m->GetRefCount() != 1) return false;
   AbstractDataArray * field = static_cast<AbstractDataArray *>(head._field());
   const bool reusable = (head._pathSerial == pathSerial) && (m->what == PR_RESULT_DATAITEMS) && (m->CountNames() == 1) && (data()) &&
                         (field->GetRefCount() == 2) && (field->TypeCode() == TYPE_MESSAGE) && (field->GetNumItems() == 1) &&
                         (field->ReplaceDataItem(0, &data, sizeof(data)) == STATUS_OK);
   if (reusable) shared._updateTemplate[0] = head._update;
   if ((reusable) && (keepable))
   {
      SpareUpdate again(std::move(head));
      (void) spares.RemoveHead();
      (void) spares.AddTail(std::move(again));   // (into the slot just freed)
   }
   else (void) spares.RemoveHead();   // (a free one of another path is let go)
   // The next change looks at the oldest, written long ago and out of the cache by now.
   if (spares.GetNumItems() > 0) __builtin_prefetch(spares[0]._update());
   return reusable;
}

void StorageReflectSession::KeepSpareUpdate(SharedStorage & shared, const Ref<Message> & update, const Ref<RefCountable> & field, uint64 pathSerial)
{
   if (field() == nullptr) return;
   Queue<SpareUpdate> & spares = shared._spareUpdates;
   if ((spares.GetNumItems() >= SPARE_UPDATES_MAX) && (spares.RemoveHead() != STATUS_OK)) return;
   SpareUpdate keep;
   keep._update = update;
   keep._field = field;
   keep._pathSerial = pathSerial;
   (void) spares.AddTail(std::move(keep));   // out of memory: it is simply not kept
}

int32 StorageReflectSession::MakeSharedUpdate(SharedStorage & shared, DataNode & node, bool isBeingRemoved)
{
   const String * path = GetUpdatePath(node);
   if (path == nullptr) return 0;
   Ref<Message> & shareable = shared._updateTemplate[isBeingRemoved ? 1 : 0];
   // Whether the update may be kept once sent: told by its payload, which is at hand here.
   const Message * payload = isBeingRemoved ? nullptr : node.GetDataRef()();
   const bool keepable = (!isBeingRemoved) && ((payload == nullptr) || (payload->GetFlattenedSize64() <= SPARE_UPDATE_MAX_BYTES));
   if ((!isBeingRemoved) && (ReuseSpareUpdate(shared, node.GetCachedNodePathSerial(), node.GetData(), keepable))) return 1;
   Ref<Message> m = GetMessageFromPool(PR_RESULT_DATAITEMS);
   if ((m() == nullptr) || ((isBeingRemoved ? m()->AddString(PR_NAME_REMOVED_DATAITEMS, *path) : m()->AddMessage(*path, node.GetData())) != STATUS_OK))
   {
      NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 164);
      return -1;
   }
   if (keepable) KeepSpareUpdate(shared, m, m()->GetArrayRef(*path, TYPE_MESSAGE), node.GetCachedNodePathSerial());
   shareable = std::move(m);
   return 1;
}

void StorageReflectSession::NodeChangedAux(DataNode & node, bool isBeingRemoved)
{
   SharedStorage * shared = _sharedStorage;
   if ((_pendingDataUpdate() == nullptr) && (shared) && (shared->_updateNode == &node)) TakeFirstSharedUpdate(*shared, node, isBeingRemoved);
                                                                                    else NodeChangedAuxAdd(node, isBeingRemoved, GetUpdatePath(node));
}

void StorageReflectSession::TakeFirstSharedUpdate(SharedStorage & shared, DataNode & node, bool isBeingRemoved)
{
   // The first entry of a pending message: the update shared by every subscriber of this
   // change, made by the first of them (the others need not even the path).
   Ref<Message> & shareable = shared._updateTemplate[isBeingRemoved ? 1 : 0];
   const int32 made = shareable() ? 1 : MakeSharedUpdate(shared, node, isBeingRemoved);
   if (made > 0)
   {
      _pendingDataUpdate = shareable;
      shared._subscriptionsDirty = true;
      NotePendingUpdates();
      if (_maxUpdateItems <= 1) PushPendingUpdates();   // its one entry fills it (nobody adds to a shared one)
      return;
   }
   if (made < 0) {NotePendingUpdates(); return;}   // out of memory (reported)
   NodeChangedAuxAdd(node, isBeingRemoved, nullptr);  // no path (reported): nothing to add
}

void StorageReflectSession::NodeChangedAuxAdd(DataNode & node, bool isBeingRemoved, const String * path)
{
   const PendingUpdateNote note(*this);
   SharedStorage * shared = _sharedStorage;

   if (_pendingDataUpdate() == nullptr)
   {
      _pendingDataUpdate = GetMessageFromPool(PR_RESULT_DATAITEMS);
      if (_pendingDataUpdate() == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 179);
         return;
      }
   }
   if (shared) shared->_subscriptionsDirty = true;

   if (path)
   {
      if (isBeingRemoved)
      {
         // A client never gets an update and the removal of the same node in one message.
         if (_pendingDataUpdate()->HasName(*path, TYPE_MESSAGE))
         {
            PushPendingUpdates();
            if (_pendingDataUpdate() == nullptr)
            {
               _pendingDataUpdate = GetMessageFromPool(PR_RESULT_DATAITEMS);
               if (_pendingDataUpdate() == nullptr)
               {
                  NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 197);
                  return;
               }
               if (shared) shared->_subscriptionsDirty = true;
            }
         }
         if ((!MakePendingDataUpdatePrivate()) || (_pendingDataUpdate()->AddString(PR_NAME_REMOVED_DATAITEMS, *path) != STATUS_OK)) NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 203);
      }
      else if ((!MakePendingDataUpdatePrivate()) || (_pendingDataUpdate()->AddMessage(*path, node.GetData()) != STATUS_OK)) NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 205);
   }

   if ((_pendingDataUpdate()) && (_pendingDataUpdate()->CountNames() >= _maxUpdateItems)) PushPendingUpdates();
}

void StorageReflectSession::NodeIndexChanged(DataNode & node, char op, uint32 index, const char * key)
{
   const PendingUpdateNote note(*this);
   if (!_subscriptionsEnabled) return;
   if (_pendingIndexUpdate() == nullptr) _pendingIndexUpdate = GetMessageFromPool(PR_RESULT_INDEXUPDATED);

   String path, text;
   if ((_pendingIndexUpdate() == nullptr) || (node.GetNodePath(path) != STATUS_OK) || (GetIndexEditText(op, index, key, text) != STATUS_OK))
   {
      NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 163);
      return;
   }
   if (_sharedStorage) _sharedStorage->_subscriptionsDirty = true;
   if (_pendingIndexUpdate()->AddString(path, text) != STATUS_OK) NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 168);
}

int32 StorageReflectSession::DoSubscribeRefCallback(DataNode & node, void * userData)
{
   node.IncrementSubscriptionRefCount(GetSessionIDString(), static_cast<int32>(reinterpret_cast<intptr_t>(userData)), this, GetAttachSequence(), IsPlainSession());
   return static_cast<int32>(node.GetDepth());
}

int32 StorageReflectSession::ChangeQueryFilterCallback(DataNode & node, void * userData)
{
   const FilterChangeRecord * record = static_cast<const FilterChangeRecord *>(userData);
   const Message * payload = node.GetDataRef()();
   const bool oldMatches = ((record->_oldFilter == nullptr) || (payload == nullptr) || (record->_oldFilter->Matches(*payload, &node)));
   const bool newMatches = ((record->_newFilter == nullptr) || (payload == nullptr) || (record->_newFilter->Matches(*payload, &node)));
   if (oldMatches != newMatches) NodeChangedAux(node, oldMatches);
   return static_cast<int32>(node.GetDepth());
}

void StorageReflectSession::ChangeSubscriptionCounts(const String & adjustedPattern, int32 delta)
{
   DataNode * root = GetGlobalRoot();
   if (root == nullptr) return;
   NodePathMatcher matcher;
   if (matcher.PutPathString(adjustedPattern, Ref<QueryFilter>()) != STATUS_OK) return;
   (void) matcher.DoTraversal(DoSubscribeRefCallbackFunc, this, *root, false, reinterpret_cast<void *>(static_cast<intptr_t>(delta)));
}

void StorageReflectSession::ChangeSubscriptionFilter(const String & adjustedPattern, const QueryFilter * oldFilter, const QueryFilter * newFilter)
{
   DataNode * root = GetGlobalRoot();
   if (root == nullptr) return;
   NodePathMatcher matcher;
   if (matcher.PutPathString(adjustedPattern, Ref<QueryFilter>()) != STATUS_OK) return;
   FilterChangeRecord record;
   record._oldFilter = oldFilter;
   record._newFilter = newFilter;
   (void) matcher.DoTraversal(ChangeQueryFilterCallbackFunc, this, *root, false, &record);
}

void StorageReflectSession::PushPendingUpdates()
{
   if (IsInServerTable())
   {
      // A full message that is this session's first pending one is not noted yet: the round
      // must carry it too, or it would wait for the next change (the round clears the dirty flag).
      NotePendingUpdates();
      PushSubscriptionMessages();
   }
   else
   {
      // Not reachable through the server's table (attaching or leaving): push our own directly.
      PushSubscriptionMessage(_pendingDataUpdate);
      PushSubscriptionMessage(_pendingIndexUpdate);
   }
}

void StorageReflectSession::UpdateSubscribedMembership()
{
   SharedStorage * shared = _sharedStorage;
   if (shared == nullptr) return;
   if (_subscriptions.GetEntries().HasItems())
   {
      if ((!shared->_subscribedSessions.ContainsKey(this)) && (shared->_subscribedSessions.Put(this, true) != STATUS_OK)) shared->_subscribedSessionsOverflow = true;
   }
   else (void) shared->_subscribedSessions.Remove(this);
}

void StorageReflectSession::LeaveSharedSessionSets()
{
   SharedStorage * shared = _sharedStorage;
   if (shared == nullptr) return;
   if (_pendingNoted)
   {
      Queue<PendingSession> & pending = shared->GetPendingSessions();
      for (uint32 i = 0; i < pending.GetNumItems(); i++) if (pending[i]._session == this) {(void) pending.RemoveItemAt(i); break;}
      _pendingNoted = false;
   }
   (void) shared->_subscribedSessions.Remove(this);
   Queue<PendingSession> & round = shared->GetPushRound();   // empty unless a round is under way
   for (uint32 i = 0; i < round.GetNumItems(); i++) if (round[i]._session == this) round[i]._session = nullptr;
   for (uint32 i = 0; i < shared->_notifyScratch.GetNumItems(); i++) if (shared->_notifyScratch[i] == this) shared->_notifyScratch[i] = nullptr;
}

// Sorts (q) by attach sequence (the server's session order) in place, without allocating.
static void SortByAttachSequence(Queue<StorageReflectSession::PendingSession> & q)
{
   const uint32 n = q.GetNumItems();
   auto siftDown = [&q](uint32 root, uint32 end)
   {
      while (true)
      {
         uint32 child = 2 * root + 1;
         if (child >= end) return;
         if ((child + 1 < end) && (q[child]._attachSequence < q[child + 1]._attachSequence)) child++;
         if (q[root]._attachSequence >= q[child]._attachSequence) return;
         std::swap(q[root], q[child]);
         root = child;
      }
   };
   for (uint32 i = n / 2; i > 0; i--) siftDown(i - 1, n);
   for (uint32 end = n; end > 1; end--)
   {
      std::swap(q[0], q[end - 1]);
      siftDown(0, end - 1);
   }
}

void StorageReflectSession::PushAllSessionsInTableOrder()
{
   auto iter = GetSessions();
   Ref<AbstractReflectSession> * ref;
   while ((ref = iter.GetNextValue()) != nullptr)
   {
      if (_sharedStorage) _sharedStorage->_numSessionsVisited++;
      StorageReflectSession * s = dynamic_cast<StorageReflectSession *>(ref->GetItemPointer());
      if ((s == nullptr) || (!s->IsStorageAttached())) continue;
      s->PushSubscriptionMessage(s->_pendingDataUpdate);
      s->PushSubscriptionMessage(s->_pendingIndexUpdate);
   }

   // The sessions pushed have nothing pending any more; any other stays noted.
   SharedStorage * shared = _sharedStorage;
   if (shared == nullptr) return;
   Queue<PendingSession> & pending = shared->GetPendingSessions();
   uint32 kept = 0;
   for (uint32 i = 0; i < pending.GetNumItems(); i++)
   {
      const PendingSession p = pending[i];
      StorageReflectSession * s = p._session;
      if ((s->_pendingDataUpdate()) || (s->_pendingIndexUpdate())) pending[kept++] = p;
                                                                else s->_pendingNoted = false;
   }
   while (pending.GetNumItems() > kept) (void) pending.RemoveTail();
}

void StorageReflectSession::PrefetchSession(const StorageReflectSession * s, bool forPush)
{
   // A round over many sessions finds few of them still in the cache: the members that
   // a push or a notification reads are fetched a few sessions ahead. A notification of a
   // plain session reads our own state only (the node's list tells the rest); a push also
   // the base classes' server link and gateway. Neither reads the virtual table of a plain
   // session (its entries tell how it is to be treated).
   if (s == nullptr) return;
   if (forPush)
   {
      const char * const base = reinterpret_cast<const char *>(s);
      __builtin_prefetch(base + 64);
      __builtin_prefetch(base + 128);
   }
   __builtin_prefetch(&s->_subscriptionsEnabled);
   __builtin_prefetch(&s->_sharedStorage);
}

void StorageReflectSession::PrefetchGateway(const StorageReflectSession * s)
{
   const AbstractMessageIOGateway * gw = s ? s->GetGateway() : nullptr;
   if (gw == nullptr) return;
   // The flag and the queue's header that AddOutgoingMessage() reads and writes.
   __builtin_prefetch(&gw->GetOutgoingMessageQueue(), 1);
   __builtin_prefetch(reinterpret_cast<const char *>(&gw->GetOutgoingMessageQueue()) + sizeof(Queue<Ref<Message> >) - 1, 1);
}

void StorageReflectSession::PrefetchOutgoingTail(const StorageReflectSession * s)
{
   const AbstractMessageIOGateway * gw = s ? s->GetGateway() : nullptr;
   if (gw) gw->PrefetchOutgoingTail();
}

template <class EntryAt> uint32 StorageReflectSession::PushRound(uint32 numInRound, const EntryAt & entryAt)
{
   uint32 visited = 0;
   for (uint32 i = 0; i < numInRound; i++)
   {
      // In stages, each reading what the one before fetched: the session, then its
      // gateway, then the slot that its queue is to take the update into.
      if (i + 2 * PUSH_PREFETCH_DISTANCE < numInRound) PrefetchSession(entryAt(i + 2 * PUSH_PREFETCH_DISTANCE)._session, true);
      if (i + PUSH_PREFETCH_DISTANCE < numInRound) PrefetchGateway(entryAt(i + PUSH_PREFETCH_DISTANCE)._session);
      if (i + PUSH_PREFETCH_DISTANCE / 2 < numInRound) PrefetchOutgoingTail(entryAt(i + PUSH_PREFETCH_DISTANCE / 2)._session);
      const PendingSession & p = entryAt(i);
      StorageReflectSession * s = p._session;
      if (s == nullptr) continue;  // left meanwhile
      visited++;
      // Noted until now: what it got meanwhile goes out with this push; what it gets from
      // here on notes it again.
      s->_pendingNoted = false;
      // Attached means in the server's table (it is put there before it attaches and
      // taken out after it detached), as the walk over that table found them.
      if (s->IsStorageAttached())
      {
         if (s->_pendingDataUpdate()) s->PushSubscriptionMessageAs(s->_pendingDataUpdate, p._queuesDirectly);
         if (s->_pendingIndexUpdate()) s->PushSubscriptionMessageAs(s->_pendingIndexUpdate, p._queuesDirectly);
      }
   }
   return visited;
}

void StorageReflectSession::PushSubscriptionMessages()
{
   SharedStorage * shared = _sharedStorage;
   if ((shared == nullptr) || (!IsAttachedToServer())) return;

   while (shared->_subscriptionsDirty)
   {
      shared->_subscriptionsDirty = false;
      if ((shared->_pendingSessionsOverflow) || (shared->_pushRoundActive))
      {
         // A set that could not grow, or a push inside a push: the full walk.
         shared->_pendingSessionsOverflow = false;
         PushAllSessionsInTableOrder();
         continue;
      }

      // Only the sessions with something pending, in the server's session order. The list
      // becomes the round as it stands; new entries go into the other one meanwhile.
      Queue<PendingSession> & round = shared->GetPendingSessions();
      shared->_pendingIndex ^= 1;
      shared->_pushRoundActive = true;
      bool sorted = true;
      uint64 last = 0;
      for (uint32 i = 0; i < round.GetNumItems(); i++)
      {
         const uint64 seq = round[i]._attachSequence;
         if (seq < last) sorted = false;
         last = seq;
      }
      if (!sorted) SortByAttachSequence(round);

      // The round neither grows nor moves while it runs (entries of sessions that leave are
      // cleared in place): it is walked through its array when that is one piece, as it nearly
      // always is.
      const uint32 numInRound = round.GetNumItems();
      uint32 piece = 0;
      const PendingSession * const items = (numInRound > 0) ? round.GetContiguousItems(0, piece) : nullptr;
      if (piece == numInRound) shared->_numSessionsVisited += PushRound(numInRound, [items](uint32 i) -> const PendingSession & {return items[i];});
                          else shared->_numSessionsVisited += PushRound(numInRound, [&round](uint32 i) -> const PendingSession & {return *round.GetItemAt(i);});
      round.Clear();
      shared->_pushRoundActive = false;
   }
}

void StorageReflectSession::PushSubscriptionMessageAux(Ref<Message> & msgRef)
{
   while (msgRef())
   {
      Ref<Message> msg(std::move(msgRef));   // the reference is empty from here on
      if (IsAttachedToServer()) MessageReceivedFromSession(*this, msg, nullptr);
   }
}

}  // namespace norvex
