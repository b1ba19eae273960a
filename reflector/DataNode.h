// DataNode: one node of the storage server's shared in-memory tree. The root
// (empty name) holds one node per client host, each host node one node per
// session (named by the session ID), and below a session node lie the nodes its
// client created. A node carries a payload Message (shared by Ref, never
// modified in place), its children by name, an optional ordered index of some
// of its children, and the number of subscription patterns each session holds
// on it.
//
// Ownership: a parent holds a counting Ref to each child; a child points to its
// parent by plain pointer. Index entries and children-table keys are the
// children's own name buffers; subscriber-table keys are the sessions' own ID
// buffers, and each entry points to its session (each session removes its
// entries before it ends, so the pointer lives as long as the key).
//
// Mutating operations take optional StorageReflectSession pointers through
// which they report new nodes, changed or removed data and index edits; with
// null pointers the tree changes silently. Nodes are recycled through the
// storage session's node pool (StorageReflectSession::GetNewDataNode).
//
// Subtrees of any depth are removed and released without recursion.
//
// A node that is notified about keeps its path text (GetCachedNodePath), made
// again after the node gets another parent or any subtree with children moves
// (a process-wide count of such moves, which are rare: subtrees are normally
// built node by node in place and removed bottom-up).
#ifndef NORVEX_DATANODE_H
#define NORVEX_DATANODE_H

#include <atomic>

#include "message/Message.h"
#include "util/Hashtable.h"
#include "util/Queue.h"
#include "util/RefCount.h"
#include "util/String.h"

namespace norvex {

class StorageReflectSession;
class DataNode;

typedef Hashtable<const char *, Ref<DataNode> > DataNodeChildTable;
typedef HashtableIterator<const char *, Ref<DataNode> > DataNodeChildIterator;

/** One entry of a node's flat list of its subscribers (see DataNode::GetSubscriberSessions()):
  * the session, its place in the server's session order, and whether it is a plain storage
  * session (of exactly that class, not a subclass). */
struct DataNodeSubscriber
{
   StorageReflectSession * _session;
   uint64 _sessionOrder;
   bool _plainSession;
};

/** One session's subscriptions on a node: how many of its patterns match the node, and the
  * session itself (null when the count was made without one) with what the notifications
  * need to know of it, so that a notification reaches its subscribers without looking them
  * up, and tells most of them without reading more than their own state. */
struct DataNodeSubscription
{
   uint32 _count;
   bool _plainSession;
   StorageReflectSession * _session;
   uint64 _sessionOrder;
};
typedef HashtableIterator<const char *, DataNodeSubscription> DataNodeSubscriberIterator;

class DataNode : public RefCountable
{
public:
   DataNode();
   virtual ~DataNode();

   /** Sets the name and payload; no parent, depth 0. */
   void Init(const char * name, const Ref<Message> & initialData);

   /** Releases children (without recursion), index entries, subscribers, parent and payload.
     * The name and the automatic-name counter stay. */
   void Reset();

   // ---- tree operations ----

   /** Makes (child) a child of this node under its name, replacing (and detaching) a child
     * of the same name; the replaced child's index entry is removed. */
   status_t PutChild(Ref<DataNode> & child, StorageReflectSession * optNotifyWithOnSetParent, StorageReflectSession * optNotifyChangedData);

   /** Removes the named child (with its whole subtree when recurse is set, bottom-up, each
     * node reported as removed after its descendants); decrements *optCurrentNodeCount per removed node. */
   status_t RemoveChild(const char * name, StorageReflectSession * optNotifyWithOnSetParent, bool recurse, uint32 * optCurrentNodeCount);

   /** Creates a new indexed child (name given, or generated "I%lu") holding (data). */
   status_t InsertOrderedChild(const Ref<Message> & data, const char * optInsertBefore, const char * optNodeName,
                               StorageReflectSession * optNotifyWithOnSetParent, StorageReflectSession * optNotifyChangedData,
                               Hashtable<String, Ref<DataNode> > * optAddNewChildren);

   /** Moves an indexed child before the named indexed sibling, or to the end of the index. */
   status_t ReorderChild(const DataNode & child, const char * moveToBeforeThis, StorageReflectSession * optNotifyWithOnSetParent);

   status_t InsertIndexEntryAt(uint32 index, StorageReflectSession * notifyWithOnSetParent, const char * name);
   status_t RemoveIndexEntryAt(uint32 index, StorageReflectSession * optNotifyWithOnSetParent);
   /** Removes the index entry of a name that begins with 'I'. */
   status_t RemoveIndexEntry(const char * name, StorageReflectSession * optNotifyWithOnSetParent);

   void SetData(const Ref<Message> & data, StorageReflectSession * optNotifyChangedData, bool isBeingCreated);
   void SetParent(DataNode * parent, StorageReflectSession * optNotifyWithOnSetParent);

   /** Adds (delta) to the session's subscription count; a count that reaches 0 or below is removed.
     * (optSession) is the session whose ID buffer (sessionID) is, kept with the count together
     * with (sessionOrder), its place in the server's session order (its attach sequence), and
     * (plainSession), whether it is of exactly the class StorageReflectSession. */
   void IncrementSubscriptionRefCount(const char * sessionID, int32 delta, StorageReflectSession * optSession = nullptr, uint64 sessionOrder = 0, bool plainSession = false);

   // ---- queries ----
   bool HasChild(const char * name) const {return GetChildPointer(name) != nullptr;}
   status_t GetChild(const char * name, Ref<DataNode> & child) const;
   /** The child of that name, or null. */
   DataNode * GetChildPointer(const char * name) const;
   DataNodeChildIterator GetChildIterator(uint32 flags = 0) const {return _children ? DataNodeChildIterator(*_children, flags) : DataNodeChildIterator();}
   uint32 CountChildren() const {return _children ? _children->GetNumItems() : 0;}

   const String & GetNodeName() const {return _nodeName;}
   Ref<Message> GetData() const {return _data;}
   const Ref<Message> & GetDataRef() const {return _data;}
   DataNode * GetParent() const {return _parent;}
   uint32 GetDepth() const {return _depth;}
   const Queue<const char *> * GetIndex() const {return _orderedIndex;}
   DataNodeSubscriberIterator GetSubscribers(uint32 flags = 0) const {return _subscribers ? DataNodeSubscriberIterator(*_subscribers, flags) : DataNodeSubscriberIterator();}
   uint32 GetNumSubscribers() const {return _subscribers ? _subscribers->GetNumItems() : 0;}
   /** The sessions of the subscriber entries, with their session orders, in table order: one
     * flat list for notifications, made on first use and again after the entries change; null
     * when an entry has no session or on out of memory. Valid until the entries change. */
   const Queue<DataNodeSubscriber> * GetSubscriberSessions();
   /** The session's subscription count on this node (0 when it has none). */
   uint32 GetSubscriptionRefCount(const char * sessionID) const;

   /** The name of this node's ancestor at (depth) (this node's own name at its own depth); null deeper. */
   const char * GetPathClause(uint32 depth) const;

   /** The path from (startDepth) down to this node ("/h/5/a" from 0, "a" from 3). */
   status_t GetNodePath(String & retPath, uint32 startDepth = 0) const;

   /** GetNodePath() from the root, kept on this node while its name and ancestors stay; null on
     * out of memory (the caller reports it). The text is valid until the tree changes. */
   const String * GetCachedNodePath();
   /** After a GetCachedNodePath() that gave a text: a number that no other text made by it,
     * on any node, ever had, so equal numbers mean the same path text. */
   uint64 GetCachedNodePathSerial() const {return _pathCache ? _pathCache->_serial : 0;}

private:
   DataNode(const DataNode &) = delete;
   DataNode & operator=(const DataNode &) = delete;

   // Empties the children table bottom-up without recursion.
   void ReleaseChildren();
   // Removes one child (no recursion): steps of RemoveChild after the subtree is gone.
   status_t RemoveChildAux(const char * name, StorageReflectSession * optNotify, uint32 * optCurrentNodeCount);
   // Removes the index entry that is this exact name buffer, whatever the name; -1 when absent.
   int32 RemoveIndexEntryForBuffer(const char * nameBuffer, StorageReflectSession * optNotify);
   status_t EnsureChildTable();
   void ForgetSubscriberSessions() {if (_subscriberSessions) _subscriberSessions->Clear();}
   void ForgetCachedPath();
   /** Called when this node, with children, gets another parent: every kept path may be stale. */
   void NoteSubtreeMoved() {if (HasChildren()) _subtreeMoves.fetch_add(1, std::memory_order_relaxed);}
   bool HasChildren() const {return (_children) && (_children->HasItems());}

   struct PathCache
   {
      String _path;
      const DataNode * _parent;   // the parent it was made under
      uint64 _subtreeMoves;       // _subtreeMoves when it was made
      uint64 _serial;             // from _pathSerials, taken each time the text is made
      bool _valid;
   };
   static std::atomic<uint64> _subtreeMoves;
   static std::atomic<uint64> _pathSerials;
   status_t EnsureIndex();

   // (Ordered so that the fields pack: the tree holds one node per client and more.)
   DataNode * _parent;
   Ref<Message> _data;
   DataNodeChildTable * _children;
   Queue<const char *> * _orderedIndex;
   uint32 _orderedCounter;
   uint32 _depth;
   String _nodeName;
   // Made with the first subscriber (most nodes never have one) and kept from then on.
   Hashtable<const char *, DataNodeSubscription> * _subscribers;
   Queue<DataNodeSubscriber> * _subscriberSessions;   // made by the first notification; empty when stale
   PathCache * _pathCache;   // made by the first GetCachedNodePath()
   // The child that the last look-up by name found: one of _children's nodes (not held, so
   // every removal from the table forgets it), or null.
   mutable DataNode * _lastFoundChild;
};

}  // namespace norvex

#endif
