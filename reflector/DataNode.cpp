/*
 * Keeps one tree node's children, ordered index, subscription counts and path text consistent
 * while nodes enter, move and leave. PutChild and RemoveChildAux are the central steps: both go
 * through SetParent, which settles parent, depth and stale paths, and InsertOrderedChild and
 * RemoveChild build on them. The children table, the index and the last-found pointer refer to
 * memory owned by the child nodes, so a child's index entry and that pointer must go before the
 * child can be freed. Notifications are sent in the middle of these steps, so their place in the
 * order decides what a session sees of the tree.
 */
#include "reflector/DataNode.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "reflector/StorageReflectSession.h"
#include "util/Log.h"

namespace norvex {

// One count serves the whole process, so a move in one tree also makes kept paths in others be
// built again. It is compared for equality and orders no other memory, so relaxed access is
// enough.
std::atomic<uint64> DataNode::_subtreeMoves(0);
std::atomic<uint64> DataNode::_pathSerials(0);

DataNode::DataNode()
   : _parent(nullptr), _children(nullptr), _orderedIndex(nullptr), _orderedCounter(0), _depth(0), _subscribers(nullptr), _subscriberSessions(nullptr), _pathCache(nullptr), _lastFoundChild(nullptr)
{
   // empty
}

DataNode::~DataNode()
{
   // Must come before the table is deleted: deleting a filled table would free child nodes whose
   // destructors free their own children, recursing as deep as the tree.
   ReleaseChildren();
   delete _children;
   delete _orderedIndex;
   delete _subscribers;
   delete _subscriberSessions;
   delete _pathCache;
}

// Expects a new node or one that went through Reset(): children, index and subscribers are not
// touched here, and the automatic-name counter runs on.
void DataNode::Init(const char * name, const Ref<Message> & initialData)
{
   _nodeName = name;
   ForgetCachedPath();
   _parent = nullptr;
   _depth = 0;
   _data = initialData;
}

// Empties the tables but keeps their allocations, so a reused node need not make them again.
void DataNode::Reset()
{
   ReleaseChildren();
   if (_orderedIndex) _orderedIndex->Clear();
   if (_subscribers) _subscribers->Clear();
   ForgetSubscriberSessions();
   ForgetCachedPath();
   _parent = nullptr;
   _depth = 0;
   _data.Reset();
}

// Bottom-up teardown: go down along first children to a node whose table is
// empty, drop it from its parent's table (it frees at most that one childless
// node), climb back, repeat. No recursion and no extra memory, whatever the depth.
void DataNode::ReleaseChildren()
{
   // Index entries point into the children's name buffers, so they go before a child can be freed.
   if (_orderedIndex) _orderedIndex->Clear();
   DataNode * cur = this;
   while (true)
   {
      DataNodeChildTable * table = cur->_children;
      if ((table) && (table->HasItems()))
      {
         DataNodeChildIterator iter(*table, ITER_FLAG_UNTRACKED);
         const char * const * key = nullptr;
         Ref<DataNode> * value = nullptr;
         if (iter.GetNextKeyAndValue(key, value) != STATUS_OK) break;
         DataNode * child = value->GetItemPointer();
         // A child that someone else also holds is not descended into: it leaves the table with
         // its own subtree intact.
         if ((child) && (child->GetRefCount() == 1) && (child->CountChildren() > 0))
         {
            // Only this table holds it: empty it first so that freeing it frees no subtree.
            child->_parent = cur;
            if (child->_orderedIndex) child->_orderedIndex->Clear();
            cur = child;
            continue;
         }
         Ref<DataNode> hold;
         // This pointer holds no reference, so it would dangle once the child is freed below.
         cur->_lastFoundChild = nullptr;
         // The key is the child's own name buffer; taking the reference into hold keeps both alive
         // until the parent pointer is cleared.
         if (table->Remove(*key, hold) != STATUS_OK) break;  // cannot happen; never loop
         if ((child) && (child->_parent == cur))
         {
            // One held elsewhere keeps no stale parent (nor paths made under it).
            child->NoteSubtreeMoved();
            child->ForgetCachedPath();
            child->_parent = nullptr;
         }
         hold.Reset();
         continue;
      }
      if (cur == this) break;
      // Climbing needs no stack because the parent pointer was set on the way down. The emptied
      // node now has no children, so the next turn removes it from its parent's table.
      cur = cur->_parent;
   }
}

status_t DataNode::EnsureChildTable()
{
   if (_children) return STATUS_OK;
   _children = NewObject<DataNodeChildTable>(7);
   if (_children == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("reflector/DataNode", 98);
      return STATUS_ERROR;
   }
   // Keys are pointers into different buffers, so equal names match by their text and not by their
   // address.
   _children->SetKeyCompareFunction(CStringCompareFunc);
   return STATUS_OK;
}

status_t DataNode::EnsureIndex()
{
   if (_orderedIndex) return STATUS_OK;
   _orderedIndex = NewObject<Queue<const char *> >(3);
   if (_orderedIndex == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("reflector/DataNode", 110);
      return STATUS_ERROR;
   }
   return STATUS_OK;
}

// Changes this node's side of the link; the parent's table is the caller's job. A node that has a
// parent should be taken out of that table first, as otherwise just the warning is logged and the
// pointer is overwritten.
void DataNode::SetParent(DataNode * parent, StorageReflectSession * optNotifyWithOnSetParent)
{
   if ((_parent) && (parent)) LogTime(LOG_WARNING, "Warning, overwriting previous parent of node [%s]\n", _nodeName());
   if (parent != _parent)
   {
      // Descendants' kept paths contain this node's name and ancestors, but their own parent
      // pointers do not change, so the process-wide count has to tell them. A childless node needs
      // just its own path forgotten.
      NoteSubtreeMoved();
      ForgetCachedPath();
   }
   _parent = parent;
   // Subscription counts belong to a place in the tree, so a node that leaves it drops them.
   if ((parent == nullptr) && (_subscribers)) {_subscribers->Clear(); ForgetSubscriberSessions();}
   // Derived from the parent's depth, which must therefore be settled first: under a parent at
   // depth 2 this node gets 3.
   _depth = parent ? (parent->_depth + 1) : 0;
   // Comes last so that the session can already read the new parent, depth and path.
   if ((parent) && (optNotifyWithOnSetParent)) optNotifyWithOnSetParent->NotifySubscribersOfNewNode(*this);
}

status_t DataNode::PutChild(Ref<DataNode> & child, StorageReflectSession * optNotifyWithOnSetParent, StorageReflectSession * optNotifyChangedData)
{
   DataNode * c = child();
   if (c == nullptr) return STATUS_ERROR;
   if (EnsureChildTable() != STATUS_OK) return STATUS_ERROR;

   // The new-node notification goes out here, before the child is in the table, so a look-up by
   // name during it does not find this node yet.
   c->SetParent(this, optNotifyWithOnSetParent);

   Ref<DataNode> old;
   // It may point to the child about to be replaced.
   _lastFoundChild = nullptr;
   // The key is replaced along with the value: the old key is the replaced child's name buffer and
   // dies with that child.
   if (_children->PutAndReplaceKey(c->_nodeName(), child, &old) != STATUS_OK)
   {
      c->SetParent(nullptr, nullptr);  // not in the tree after all
      return STATUS_ERROR;
   }

   DataNode * oldNode = old();
   if ((oldNode) && (oldNode != c))
   {
      // The replaced child leaves the tree: no index entry or parent pointer may refer to it.
      (void) RemoveIndexEntryForBuffer(oldNode->_nodeName(), optNotifyWithOnSetParent);
      // The local reference keeps the replaced node alive to the end of the method, since its
      // payload is reported below as the old data.
      oldNode->SetParent(nullptr, nullptr);
   }

   // Sent once the table is final; a null old payload means no other child was replaced.
   if (optNotifyChangedData) optNotifyChangedData->NotifySubscribersThatNodeChanged(*c, oldNode ? oldNode->_data : Ref<Message>(), false);
   return STATUS_OK;
}

status_t DataNode::RemoveChild(const char * name, StorageReflectSession * optNotifyWithOnSetParent, bool recurse, uint32 * optCurrentNodeCount)
{
   DataNode * top = GetChildPointer(name);
   if (top == nullptr) return STATUS_ERROR;

   // Without recurse a node that has children leaves together with them, and its descendants are
   // neither reported nor counted.
   if (recurse)
   {
      // Depth first along first children; each node goes after all of its descendants.
      DataNode * cur = top;
      // For a holding b, and b holding c: go down to c, remove c, climb to b, remove b, climb to a
      // and stop. The line after the loop then removes a itself.
      while (true)
      {
         DataNode * first = nullptr;
         if ((cur->_children) && (cur->_children->HasItems()))
         {
            DataNodeChildIterator iter(*cur->_children, ITER_FLAG_UNTRACKED);
            Ref<DataNode> * value = iter.GetNextValue();
            first = value ? value->GetItemPointer() : nullptr;
            // The climb follows parent pointers, so a child that names another parent would lead
            // the walk out of this subtree.
            if ((first == nullptr) || (first->_parent != cur))
            {
               // A table entry that is not a proper child: drop it as it is.
               const char * const * key = DataNodeChildIterator(*cur->_children, ITER_FLAG_UNTRACKED).PeekNextKey();
               Ref<DataNode> hold;
               cur->_lastFoundChild = nullptr;
               if ((key == nullptr) || (cur->_children->Remove(*key, hold) != STATUS_OK)) break;
               continue;
            }
            cur = first;
            continue;
         }
         if (cur == top) break;
         // Read before the removal, which clears the parent pointer and may free the node.
         DataNode * parent = cur->_parent;
         if (parent->RemoveChildAux(cur->_nodeName(), optNotifyWithOnSetParent, optCurrentNodeCount) != STATUS_OK) break;
         cur = parent;
      }
   }
   return RemoveChildAux(top->_nodeName(), optNotifyWithOnSetParent, optCurrentNodeCount);
}

status_t DataNode::RemoveChildAux(const char * name, StorageReflectSession * optNotify, uint32 * optCurrentNodeCount)
{
   Ref<DataNode> child;
   if (GetChild(name, child) != STATUS_OK) return STATUS_ERROR;
   DataNode * c = child();

   (void) RemoveIndexEntryForBuffer(c->_nodeName(), optNotify);
   // Sent while the node still has its parent and subscribers, since clearing the parent drops
   // both and the path with them.
   if (optNotify) optNotify->NotifySubscribersThatNodeChanged(*c, c->_data, true);
   c->SetParent(nullptr, optNotify);
   // The test keeps a count that is already 0 from wrapping around.
   if ((optCurrentNodeCount) && (*optCurrentNodeCount > 0)) (*optCurrentNodeCount)--;
   // Cleared this late because the look-up above set it to this very child.
   _lastFoundChild = nullptr;
   return _children->Remove(c->_nodeName());  // our local Ref keeps the node (and its name) alive meanwhile
}

// Compares addresses, not text, so it also finds entries whose names do not begin with 'I' and
// cannot hit another node of the same name. The caller must keep the buffer alive through the
// notification.
int32 DataNode::RemoveIndexEntryForBuffer(const char * nameBuffer, StorageReflectSession * optNotify)
{
   if (_orderedIndex == nullptr) return -1;
   for (int32 i = static_cast<int32>(_orderedIndex->GetNumItems()) - 1; i >= 0; i--)
   {
      if ((*_orderedIndex)[static_cast<uint32>(i)] == nameBuffer)
      {
         (void) _orderedIndex->RemoveItemAt(static_cast<uint32>(i));
         if (optNotify) optNotify->NotifySubscribersThatNodeIndexChanged(*this, INDEX_OP_ENTRYREMOVED, static_cast<uint32>(i), nameBuffer);
         return i;
      }
   }
   return -1;
}

status_t DataNode::InsertOrderedChild(const Ref<Message> & data, const char * optInsertBefore, const char * optNodeName,
                                      StorageReflectSession * optNotifyWithOnSetParent, StorageReflectSession * optNotifyChangedData,
                                      Hashtable<String, Ref<DataNode> > * optAddNewChildren)
{
   // Done first so that a failure here leaves the tree unchanged.
   if (EnsureIndex() != STATUS_OK) return STATUS_ERROR;

   char nameBuf[32];
   const char * name = optNodeName;
   if (name == nullptr)
   {
      // A client may have taken a generated name itself: with the counter at 1 and a child "I1"
      // present, "I1" is skipped and "I2" is used. The same test covers a counter that has
      // wrapped.
      do {
         snprintf(nameBuf, sizeof(nameBuf), "I%" PRIu32, _orderedCounter);
         _orderedCounter++;
      } while (HasChild(nameBuf));
      name = nameBuf;
   }

   Ref<DataNode> child(StorageReflectSession::GetNewDataNode(name, data));
   if (child() == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("reflector/DataNode", 222);
      return STATUS_ERROR;
   }

   if (PutChild(child, optNotifyWithOnSetParent, optNotifyChangedData) != STATUS_OK) return STATUS_ERROR;

   // The position is found after the child is in place: a child it replaced has left the index.
   uint32 pos = _orderedIndex->GetNumItems();
   // A name without the leading 'I', or one that is not in the index, leaves the position at the
   // end. With entries I0, I1 and I1 given, a new I2 goes to position 1: I0, I2, I1.
   if ((optInsertBefore) && (optInsertBefore[0] == 'I'))
   {
      for (int32 i = static_cast<int32>(_orderedIndex->GetNumItems()) - 1; i >= 0; i--)
      {
         if (strcmp((*_orderedIndex)[static_cast<uint32>(i)], optInsertBefore) == 0) {pos = static_cast<uint32>(i); break;}
      }
   }

   // The index keeps the pointer, so it must be the node's own buffer; the generated name lives on
   // this method's stack.
   const char * storedName = child()->_nodeName();
   // An indexed child without an entry must not remain, so it is taken out again and its removal
   // is reported.
   if (_orderedIndex->InsertItemAt(pos, storedName) != STATUS_OK)
   {
      (void) RemoveChild(storedName, optNotifyWithOnSetParent, false, nullptr);
      return STATUS_ERROR;
   }

   if (optAddNewChildren)
   {
      String path;
      // A failure here is reported but not returned: the child is already in the tree and in the
      // index.
      if ((child()->GetNodePath(path) != STATUS_OK) || (optAddNewChildren->Put(path, child) != STATUS_OK)) NORVEX_OUT_OF_MEMORY("reflector/DataNode", 246);
   }

   // Follows the new-node and data notifications, so the child has been announced before an index
   // position refers to it.
   if (optNotifyWithOnSetParent) optNotifyWithOnSetParent->NotifySubscribersThatNodeIndexChanged(*this, INDEX_OP_ENTRYINSERTED, pos, storedName);
   return STATUS_OK;
}

status_t DataNode::ReorderChild(const DataNode & child, const char * moveToBeforeThis, StorageReflectSession * optNotifyWithOnSetParent)
{
   if (_orderedIndex == nullptr) return STATUS_ERROR;
   // Moving a child before itself has no target, as its own entry is taken out before the search.
   if ((moveToBeforeThis) && (strcmp(moveToBeforeThis, child._nodeName()) == 0)) return STATUS_ERROR;
   if (GetChildPointer(child._nodeName()) != &child) return STATUS_ERROR;  // only our own children are indexed
   const char * storedName = child._nodeName();

   // Also rejects a child that is not in the index or whose name lacks the leading 'I', before
   // anything has changed.
   if (RemoveIndexEntry(storedName, optNotifyWithOnSetParent) != STATUS_OK) return STATUS_ERROR;

   // The position is taken after the removal because later entries have shifted. Moving I0 before
   // I2 in I0, I1, I2 leaves I1, I2, finds position 1 and gives I1, I0, I2; the old position 2
   // would put it at the end.
   uint32 pos = _orderedIndex->GetNumItems();
   if ((moveToBeforeThis) && (HasChild(moveToBeforeThis)))
   {
      for (int32 i = static_cast<int32>(_orderedIndex->GetNumItems()) - 1; i >= 0; i--)
      {
         if (strcmp((*_orderedIndex)[static_cast<uint32>(i)], moveToBeforeThis) == 0) {pos = static_cast<uint32>(i); break;}
      }
   }

   if (_orderedIndex->InsertItemAt(pos, storedName) != STATUS_OK) return STATUS_ERROR;
   if (optNotifyWithOnSetParent) optNotifyWithOnSetParent->NotifySubscribersThatNodeIndexChanged(*this, INDEX_OP_ENTRYINSERTED, pos, storedName);
   return STATUS_OK;
}

status_t DataNode::InsertIndexEntryAt(uint32 index, StorageReflectSession * notifyWithOnSetParent, const char * name)
{
   DataNode * child = GetChildPointer(name);
   if (child == nullptr) return STATUS_ERROR;
   if (EnsureIndex() != STATUS_OK) return STATUS_ERROR;
   // The caller's string may be short-lived; the index must point to the child's own buffer.
   const char * storedName = child->_nodeName();
   if (_orderedIndex->InsertItemAt(index, storedName) != STATUS_OK) return STATUS_ERROR;
   if (notifyWithOnSetParent) notifyWithOnSetParent->NotifySubscribersThatNodeIndexChanged(*this, INDEX_OP_ENTRYINSERTED, index, storedName);
   return STATUS_OK;
}

status_t DataNode::RemoveIndexEntryAt(uint32 index, StorageReflectSession * optNotifyWithOnSetParent)
{
   if ((_orderedIndex == nullptr) || (index >= _orderedIndex->GetNumItems())) return STATUS_ERROR;
   // Copied so that the name can still be reported after the entry is gone.
   const String name((*_orderedIndex)[index]);
   if (_orderedIndex->RemoveItemAt(index) != STATUS_OK) return STATUS_ERROR;
   if (optNotifyWithOnSetParent) optNotifyWithOnSetParent->NotifySubscribersThatNodeIndexChanged(*this, INDEX_OP_ENTRYREMOVED, index, name());
   return STATUS_OK;
}

status_t DataNode::RemoveIndexEntry(const char * name, StorageReflectSession * optNotifyWithOnSetParent)
{
   // Names without the leading 'I' fail here without a search; removing a child uses the
   // comparison by address instead, which takes them too.
   if ((_orderedIndex == nullptr) || (name == nullptr) || (name[0] != 'I')) return STATUS_ERROR;
   for (int32 i = static_cast<int32>(_orderedIndex->GetNumItems()) - 1; i >= 0; i--)
   {
      const char * entry = (*_orderedIndex)[static_cast<uint32>(i)];
      if (strcmp(entry, name) == 0)
      {
         (void) _orderedIndex->RemoveItemAt(static_cast<uint32>(i));
         if (optNotifyWithOnSetParent) optNotifyWithOnSetParent->NotifySubscribersThatNodeIndexChanged(*this, INDEX_OP_ENTRYREMOVED, static_cast<uint32>(i), name);
         return STATUS_OK;
      }
   }
   return STATUS_ERROR;
}

void DataNode::SetData(const Ref<Message> & data, StorageReflectSession * optNotifyChangedData, bool isBeingCreated)
{
   Ref<Message> oldData;
   // A node being created reports a null old payload, even if it was initialised with data.
   if (!isBeingCreated) oldData = std::move(_data);
   // When the payload was moved out above and data refers to that same member, the content has to
   // come back from oldData.
   _data = (&data == &_data) ? oldData : data;   // (the node's own data given again)
   if (optNotifyChangedData) optNotifyChangedData->NotifySubscribersThatNodeChanged(*this, oldData, false);
}

// The ID pointer itself becomes the table key, so it must outlive the entry. The flat subscriber
// list is dropped when an entry comes, goes or changes its session details, but not for a mere
// count change, which the list does not hold.
void DataNode::IncrementSubscriptionRefCount(const char * sessionID, int32 delta, StorageReflectSession * optSession, uint64 sessionOrder, bool plainSession)
{
   if ((sessionID == nullptr) || (delta == 0)) return;
   DataNodeSubscription * sub = _subscribers ? _subscribers->GetValue(sessionID) : nullptr;
   if (delta > 0)
   {
      // Added in 64 bits and capped at 0xFFFFFFFF, so a very large count stays there and does not
      // wrap to a small one.
      const uint64 sum = (sub ? static_cast<uint64>(sub->_count) : 0) + static_cast<uint64>(delta);
      const uint32 newCount = (sum > 0xFFFFFFFFu) ? 0xFFFFFFFFu : static_cast<uint32>(sum);
      if (sub)
      {
         sub->_count = newCount;
         // A call without a session leaves the one already stored in place.
         if ((optSession) && ((sub->_session != optSession) || (sub->_sessionOrder != sessionOrder) || (sub->_plainSession != plainSession)))
         {
            sub->_session = optSession;
            sub->_sessionOrder = sessionOrder;
            sub->_plainSession = plainSession;
            ForgetSubscriberSessions();
         }
      }
      else
      {
         if (_subscribers == nullptr)
         {
            _subscribers = NewObject<Hashtable<const char *, DataNodeSubscription> >(7);
            if (_subscribers) _subscribers->SetKeyCompareFunction(CStringCompareFunc);
         }
         DataNodeSubscription entry;
         entry._count = newCount;
         entry._session = optSession;
         entry._sessionOrder = optSession ? sessionOrder : 0;
         entry._plainSession = (optSession) && (plainSession);
         if ((_subscribers == nullptr) || (_subscribers->Put(sessionID, entry) != STATUS_OK)) NORVEX_OUT_OF_MEMORY("reflector/DataNode", 311);
         ForgetSubscriberSessions();
      }
   }
   else if (sub)
   {
      // Widened before negating, because the lowest int32 has no positive counterpart. With a
      // count of 3, a delta of -2 leaves 1, and -3 or lower removes the entry.
      const uint64 magnitude = static_cast<uint64>(-static_cast<int64>(delta));
      if (magnitude >= sub->_count) {(void) _subscribers->Remove(sessionID); ForgetSubscriberSessions();}
                               else sub->_count -= static_cast<uint32>(magnitude);
   }
}

uint32 DataNode::GetSubscriptionRefCount(const char * sessionID) const
{
   const DataNodeSubscription * sub = ((sessionID) && (_subscribers)) ? _subscribers->GetValue(sessionID) : nullptr;
   return sub ? sub->_count : 0;
}

const Queue<DataNodeSubscriber> * DataNode::GetSubscriberSessions()
{
   const uint32 n = GetNumSubscribers();
   // An emptied list marks staleness: its 0 items cannot equal a positive n.
   if ((_subscriberSessions) && (_subscriberSessions->GetNumItems() == n) && (n > 0)) return _subscriberSessions;
   if (n == 0) return nullptr;
   if (_subscriberSessions == nullptr) _subscriberSessions = NewObject<Queue<DataNodeSubscriber> >();
   if ((_subscriberSessions == nullptr) || (_subscriberSessions->EnsureSize(n) != STATUS_OK)) return nullptr;   // the caller walks the table instead
   _subscriberSessions->Clear();
   DataNodeSubscriberIterator iter(*_subscribers, ITER_FLAG_UNTRACKED);
   const DataNodeSubscription * sub;
   while ((sub = iter.GetNextValue()) != nullptr)
   {
      DataNodeSubscriber entry;
      entry._session = sub->_session;
      entry._sessionOrder = sub->_sessionOrder;
      entry._plainSession = sub->_plainSession;
      // One entry without a session makes the flat list unusable, as a partial list would silently
      // skip a subscriber. It is emptied so that the next call tries again.
      if ((entry._session == nullptr) || (_subscriberSessions->AddTail(entry) != STATUS_OK))
      {
         _subscriberSessions->Clear();
         return nullptr;
      }
   }
   return _subscriberSessions;
}

void DataNode::ForgetCachedPath()
{
   // The text's storage is kept for the next build.
   if (_pathCache) _pathCache->_valid = false;
}

const String * DataNode::GetCachedNodePath()
{
   const uint64 moves = _subtreeMoves.load(std::memory_order_relaxed);
   PathCache * c = _pathCache;
   // The parent check covers this node, the move count covers its ancestors.
   if ((c) && (c->_valid) && (c->_parent == _parent) && (c->_subtreeMoves == moves)) return &c->_path;
   if (c == nullptr)
   {
      c = _pathCache = NewObject<PathCache>();
      if (c == nullptr) return nullptr;
   }
   c->_valid = (GetNodePath(c->_path) == STATUS_OK);
   // A new number is taken even if the text comes out the same, so different numbers do not prove
   // different paths. Numbers start at 1, which leaves 0 for a node without a path cache.
   c->_serial = _pathSerials.fetch_add(1, std::memory_order_relaxed) + 1;
   c->_parent = _parent;
   // This count was read before the text was built, so a move counted in between makes the text
   // stale at the next call.
   c->_subtreeMoves = moves;
   return c->_valid ? &c->_path : nullptr;
}

status_t DataNode::GetChild(const char * name, Ref<DataNode> & child) const
{
   DataNode * c = GetChildPointer(name);
   if (c == nullptr) return STATUS_ERROR;
   child = Ref<DataNode>(c);
   return STATUS_OK;
}

DataNode * DataNode::GetChildPointer(const char * name) const
{
   if ((_children == nullptr) || (name == nullptr)) return nullptr;
   // A client that writes one node over and over finds it without hashing its name.
   DataNode * last = _lastFoundChild;
   // The pointer may be followed without a reference because code that removes or replaces a child
   // clears it.
   if ((last) && (strcmp(last->_nodeName(), name) == 0)) return last;
   const Ref<DataNode> * child = _children->GetValue(name);
   DataNode * c = child ? child->GetItemPointer() : nullptr;
   // A miss stores null. Since this const method writes to the node, look-ups need the same
   // exclusion between threads as changes do.
   _lastFoundChild = c;
   return c;
}

const char * DataNode::GetPathClause(uint32 depth) const
{
   if (depth > _depth) return nullptr;
   const DataNode * n = this;
   // Climbs the difference in depth: in "/h/5/a" the node a has depth 3, so asking for 1 climbs
   // twice and gives "h".
   for (uint32 d = _depth; (d > depth) && (n); d--) n = n->_parent;
   return n ? n->_nodeName() : nullptr;
}

status_t DataNode::GetNodePath(String & retPath, uint32 startDepth) const
{
   // A node without a parent counts as the root here, whatever its name.
   if (_parent == nullptr)
   {
      retPath = (startDepth == 0) ? "/" : "";
      // The length shows whether the one-character text was really stored.
      return ((startDepth == 0) && (retPath.Length() != 1)) ? STATUS_ERROR : STATUS_OK;
   }

   const uint32 minDepth = (startDepth > 1) ? startDepth : 1;
   if (_depth < minDepth) {retPath.Clear(); return STATUS_OK;}

   uint64 length = 0;
   // Each name is counted with one "/" before it: "/h/5/a" gives 2 + 2 + 2 = 6. From depth 3 just
   // "a" counts, 2, less the missing leading "/" gives 1.
   for (const DataNode * n = this; (n) && (n->_depth >= minDepth); n = n->_parent) length += n->_nodeName.Length() + 1;
   if (startDepth > 0) length--;  // no leading "/"
   if (length > 0xFFFFFFF0u) {NORVEX_OUT_OF_MEMORY("reflector/DataNode", 368); return STATUS_ERROR;}

   char localBuf[256];
   char * buf = localBuf;
   // Paths of up to 255 characters fit the local buffer with their terminator and need no
   // allocation.
   if (length + 1 > sizeof(localBuf))
   {
      buf = static_cast<char *>(AllocBytes(length + 1));
      if (buf == nullptr) {NORVEX_OUT_OF_MEMORY("reflector/DataNode", 375); return STATUS_ERROR;}
   }

   uint64 end = length;
   buf[end] = '\0';
   // Filled from the back, since the walk goes from this node upwards. For "/h/5/a", end goes 6,
   // 5, 4 for "a" and its slash, then 3, 2 and 1, 0.
   for (const DataNode * n = this; (n) && (n->_depth >= minDepth); n = n->_parent)
   {
      const uint32 len = n->_nodeName.Length();
      end -= len;
      memcpy(buf + end, n->_nodeName(), len);
      if (end > 0) buf[--end] = '/';
      else if (startDepth == 0) break;  // cannot happen: room was counted for the leading "/"
   }
   if (startDepth == 0) buf[0] = '/';

   const status_t ret = retPath.SetCstr(buf, static_cast<uint32>(length));
   // Freed before the result is examined, so a failed copy releases it too.
   if (buf != localBuf) FreeBytes(buf);
   return ((ret == STATUS_OK) && (retPath.Length() == length)) ? STATUS_OK : STATUS_ERROR;
}

}  // namespace norvex
