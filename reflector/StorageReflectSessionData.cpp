// StorageReflectSession: the data commands (set, get, remove, ordered insert,
// reorder, jettison of queued results) and the operations behind them.

#include <cstdio>
#include <cstring>

#include "reflector/StorageReflectSession.h"
#include "iogateway/AbstractMessageIOGateway.h"
#include "util/Log.h"

namespace norvex {

namespace {

// Carries out a session's data commands on the tree of DataNodes. Setting walks a path clause by
// clause and creates what is missing; getting, removing, ordered insertion and reordering fill a
// NodePathMatcher and let DoTraversal() run a callback on matching nodes, with a userData pointer
// carrying state between the two. Creation is bounded by _nodeCount against _maxNodes and by the
// depth below the session node. Results of a get are gathered into messages and delivered through
// MessageReceivedFromSession(), while jettison edits results still waiting in the gateway's queue.
struct InsertOrderedRecord
{
   const Message * _msg;
   Hashtable<String, Ref<DataNode> > * _newNodes;
};

// Number of clauses of a path relative to a node ('a//b' has three).
uint32 CountPathClauses(const String & path)
{
   return path.GetNumInstancesOf('/') + 1;
}

}  // anonymous namespace

// Without a session node, 2 stands in for its depth, the level that GetDataCallback() and
// RemoveDataCallback() also take as the session's.
uint32 StorageReflectSession::GetMaxNodeDepth() const
{
   const uint32 sessionDepth = _sessionNode() ? _sessionNode()->GetDepth() : 2;
   return sessionDepth + PR_MAX_NODE_DEPTH_BELOW_SESSION;
}

// Each Message field is a node path and each of its items a value for that path, applied in order
// through SetDataNode(), so with several items the last one stays as the node's data. An item that
// fails is passed over and the rest go on.
void StorageReflectSession::HandleSetData(const Message & msg)
{
   MessageFieldNameIterator iter = msg.GetFieldNameIterator(TYPE_MESSAGE);
   const String * name = iter.GetNextFieldNameString();
   if (name == nullptr) return;
   // A message with one field (the common case) is quiet only if that field is the flag (a
   // name of another length is not, without comparing the texts).
   const bool quiet = (msg.CountNames() == 1) ? ((name->Length() == sizeof(PR_NAME_SET_QUIETLY) - 1) && (*name == PR_NAME_SET_QUIETLY))
                                              : msg.HasName(PR_NAME_SET_QUIETLY);
   for (; name != nullptr; name = iter.GetNextFieldNameString())
   {
      const String fieldName(*name);  // the field table is not ours to keep pointers into
      // The field's array, held for the walk: one lookup for all its items.
      AbstractDataArray * array = msg.GetArray(fieldName, TYPE_MESSAGE);
      const Ref<RefCountable> holdArray(array);
      // The message's last change (its last field, of one item), made by a plain session, whose
      // push round follows the message at once: the change's subscribers may get their update
      // queued as it is made (see PushSharedUpdateNow()).
      SharedStorage * shared = _sharedStorage;
      const bool pushNow = (shared) && (!quiet) && (_batchDepth == 0) && (array) && (array->GetNumItems() == 1) &&
                           (iter.PeekNextFieldNameString() == nullptr) && (IsPlainSession());
      const void * item;
      for (uint32 i = 0; (array) && (array->FindDataItem(i, &item) == STATUS_OK); i++)
      {
         const Ref<Message> value = *static_cast<const Ref<Message> *>(item);
         // A one-shot request: SetDataNode() takes it down on entry, so a set made while this one
         // runs does not inherit it.
         if (pushNow) shared->_pushNextSetNow = true;
         (void) SetDataNode(fieldName, value, true, true, quiet, false, nullptr);
         if (pushNow) shared->_pushNextSetNow = false;
      }
   }
}

// Walks from the session node, one clause per round, and creates missing nodes if allowCreateNode
// is set. With only 'a' present, setting 'a/b/c' steps into a, creates b with a blank Message,
// creates c with the data and then calls SetData() on c. With addToIndex, a missing last node is
// made by InsertOrderedChild() instead. An error in mid-path leaves the inner nodes made so far in
// the tree.
status_t StorageReflectSession::SetDataNode(const String & nodePath, const Ref<Message> & dataMsgRef, bool allowOverwriteData, bool allowCreateNode,
                                            bool quiet, bool addToIndex, const char * optInsertBefore)
{
   SharedStorage * const shared = _sharedStorage;
   const bool pushNow = (shared) && (shared->_pushNextSetNow);   // (for this call only, not for one inside it)
   if (pushNow) shared->_pushNextSetNow = false;
   if (_sessionNode() == nullptr) return STATUS_ERROR;
   // An empty or absolute path changes nothing and still counts as success.
   if ((nodePath.Length() == 0) || (nodePath()[0] == '/')) return STATUS_OK;
   // 'a/b/c' counts three clauses and would end three levels below the session node, so the depth
   // can be tested before any node is made.
   if (CountPathClauses(nodePath) > PR_MAX_NODE_DEPTH_BELOW_SESSION) return STATUS_ERROR;

   DataNode * cur = _sessionNode();
   bool createdLast = false;
   const char * clauseStart = nodePath();
   while (true)
   {
      const char * slash = strchr(clauseStart, '/');
      const bool isLast = (slash == nullptr);
      // The last clause is the rest of the path as it stands; an inner one is copied out.
      String innerClause;
      if ((!isLast) && (innerClause.SetCstr(clauseStart, static_cast<uint32>(slash - clauseStart)) != STATUS_OK))
      {
         NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 85);
         return STATUS_ERROR;
      }
      const char * clause = isLast ? clauseStart : innerClause();

      DataNode * child = cur->GetChildPointer(clause);
      if (child)
      {
         cur = child;
         if ((isLast) && (addToIndex)) return STATUS_OK;  // an existing final node stays as it is
      }
      else
      {
         // The node limit matters only for creation: a session that has reached _maxNodes can
         // still overwrite the nodes it has.
         if ((!allowCreateNode) || (_nodeCount >= _maxNodes)) return STATUS_ERROR;
         if ((isLast) && (addToIndex))
         {
            // A path such as 'list/' has an empty last clause; the child of list is then inserted
            // with a null name, not an empty one.
            if (cur->InsertOrderedChild(dataMsgRef, optInsertBefore, (clause[0] != '\0') ? clause : nullptr, this, quiet ? nullptr : this, nullptr) != STATUS_OK) return STATUS_ERROR;
            _hasIndexedNodes = true;
            _nodeCount++;
            return STATUS_OK;
         }

         Ref<DataNode> node(GetNewDataNode(clause, isLast ? dataMsgRef : GetBlankMessage()));
         if (node() == nullptr)
         {
            NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 85);
            return STATUS_ERROR;
         }
         // An inner node is announced as it is added, since nothing more is done to it here. The
         // last one is added without notice because SetData() below reports it, with createdLast
         // telling that the node is new.
         if (cur->PutChild(node, this, ((!isLast) && (!quiet)) ? this : nullptr) != STATUS_OK) return STATUS_ERROR;
         _nodeCount++;
         cur = node();
         if (isLast) createdLast = true;
      }
      if (isLast) break;
      clauseStart = slash + 1;
   }

   // A node created by this call takes its data even when overwriting is not allowed; only one
   // that was there before is refused.
   if ((!createdLast) && (!allowOverwriteData)) return STATUS_ERROR;
   // Raised only around the final SetData(), so it does not cover the inner nodes created above.
   if (pushNow) shared->_pushChangeNow = true;
   cur->SetData(dataMsgRef, quiet ? nullptr : this, createdLast);
   if (pushNow) shared->_pushChangeNow = false;
   return STATUS_OK;
}

// A leading '/' starts the search at the global root, otherwise it starts at the session node. An
// empty path gives the session node itself and '/' the global root. The result is null as soon as
// a clause has no child.
DataNode * StorageReflectSession::GetDataNode(const String & nodePath) const
{
   DataNode * cur = _sessionNode();
   const char * s = nodePath();
   if (s[0] == '/')
   {
      cur = GetGlobalRoot();
      s++;
   }
   if ((cur == nullptr) || (s[0] == '\0')) return cur;

   while (cur)
   {
      const char * slash = strchr(s, '/');
      const String clause(s, slash ? static_cast<uint32>(slash - s) : NO_LIMIT);
      cur = cur->GetChildPointer(clause());
      if (slash == nullptr) break;
      s = slash + 1;
   }
   return cur;
}

// The traversal starts at the global root, so nodes of other sessions can match too.
void StorageReflectSession::DoGetData(const Message & getMsg)
{
   DataNode * root = GetGlobalRoot();
   if (root == nullptr) return;

   NodePathMatcher matcher;
   (void) matcher.PutPathsFromMessage(PR_NAME_KEYS, PR_NAME_FILTERS, getMsg, "*/*");

   // GetDataCallback() fills both slots and sends a message itself once it is full; the two calls
   // at the end deliver what remains. A slot that is still null, as when nothing matched, sends
   // nothing.
   Ref<Message> results[2];  // data, index
   (void) matcher.DoTraversal(GetDataCallbackFunc, this, *root, true, results);
   SendGetDataResults(results[0]);
   SendGetDataResults(results[1]);
}

// Empties the caller's slot before delivering, so the next match starts a new message and this one
// is not added to after it was handed on.
void StorageReflectSession::SendGetDataResults(Ref<Message> & replyMsg)
{
   if (replyMsg() == nullptr) return;
   Ref<Message> msg = replyMsg;
   replyMsg.Reset();
   MessageReceivedFromSession(*this, msg, nullptr);
}

int32 StorageReflectSession::GetDataCallback(DataNode & node, void * userData)
{
   Ref<Message> * results = static_cast<Ref<Message> *>(userData);
   // The session's own nodes are left out unless it reflects to itself or has indexed nodes.
   // Returning 2, the level of session nodes, lets the traversal leave this session's subtree at
   // once.
   if ((!GetReflectToSelf()) && (!_hasIndexedNodes) && (GetOwnerSession(node) == this)) return 2;

   String path;
   if (node.GetNodePath(path) != STATUS_OK)
   {
      NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 150);
      return 0;
   }

   Ref<Message> & data = results[0];
   if (data() == nullptr) data = GetMessageFromPool(PR_RESULT_DATAITEMS);
   if ((data() == nullptr) || (data()->AddMessage(path, node.GetData()) != STATUS_OK))
   {
      NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 158);
      return 0;
   }
   // Each matched node adds one field, so with _maxUpdateItems at 2 and five matches, two messages
   // of two nodes go out from here and DoGetData() sends the fifth node.
   if (data()->CountNames() >= _maxUpdateItems) SendGetDataResults(data);

   const Queue<const char *> * index = node.GetIndex();
   if ((index) && (index->GetNumItems() > 0))
   {
      Ref<Message> & indexMsg = results[1];
      if (indexMsg() == nullptr) indexMsg = GetMessageFromPool(PR_RESULT_INDEXUPDATED);
      // The string "c" opens the node's list and the insertions follow in index order, so an index
      // of three children gives four strings. They share one field name, hence the limit below
      // counts nodes, not edits.
      if ((indexMsg() == nullptr) || (indexMsg()->AddString(path, String("c")) != STATUS_OK))
      {
         NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 169);
         return 0;
      }
      for (uint32 i = 0; i < index->GetNumItems(); i++)
      {
         String edit;
         if ((GetIndexEditText(INDEX_OP_ENTRYINSERTED, i, (*index)[i], edit) != STATUS_OK) || (indexMsg()->AddString(path, edit) != STATUS_OK))
         {
            NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 181);
            return 0;
         }
      }
      if (indexMsg()->CountNames() >= _maxUpdateItems) SendGetDataResults(indexMsg);
   }
   return static_cast<int32>(node.GetDepth());
}

// Works in two passes: the traversal only collects nodes and the removal comes afterwards, so the
// children being walked do not change under it. The queue holds references, which keep a node
// valid even after the tree has let go of it.
void StorageReflectSession::DoRemoveData(NodePathMatcher & matcher, bool quiet)
{
   if (_sessionNode() == nullptr) return;

   Queue<Ref<DataNode> > doomed;
   (void) matcher.DoTraversal(RemoveDataCallbackFunc, this, *_sessionNode(), true, &doomed);

   for (int32 i = static_cast<int32>(doomed.GetNumItems()) - 1; i >= 0; i--)
   {
      DataNode * node = doomed[static_cast<uint32>(i)]();
      DataNode * parent = node ? node->GetParent() : nullptr;
      // RemoveChild() goes by name, so the name must still lead to this very node; one that has
      // left its parent meanwhile is skipped. The call gets the address of _nodeCount, the count
      // that creation raises.
      if ((parent) && (parent->GetChildPointer(node->GetNodeName()()) == node))
      {
         (void) parent->RemoveChild(node->GetNodeName()(), quiet ? nullptr : this, true, &_nodeCount);
      }
   }
}

int32 StorageReflectSession::RemoveDataCallback(DataNode & node, void * userData)
{
   Queue<Ref<DataNode> > * doomed = static_cast<Queue<Ref<DataNode> > *>(userData);
   const int32 depth = static_cast<int32>(node.GetDepth());
   // The session node at depth 2 and anything above it are not collected, even if a pattern
   // matches them. A collected node returns depth - 1, as its subtree goes with it.
   if (depth > 2)
   {
      if (doomed->AddTail(Ref<DataNode>(&node)) == STATUS_OK) return depth - 1;
      NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 214);
   }
   return depth;
}

// Success means that the path was accepted, not that anything matched it.
status_t StorageReflectSession::RemoveDataNodes(const String & nodePath, const Ref<QueryFilter> & filter, bool quiet)
{
   NodePathMatcher matcher;
   if (matcher.PutPathString(nodePath, filter) != STATUS_OK) return STATUS_ERROR;
   DoRemoveData(matcher, quiet);
   return STATUS_OK;
}

// The keys select the parents that get new children. They are relative to the session node: no
// default prefix is given and the traversal starts there. STATUS_OK does not tell how many
// children were inserted; optNewNodes is handed on to InsertOrderedChild() for a caller who wants
// to know them.
status_t StorageReflectSession::InsertOrderedData(const Ref<Message> & insertMsg, Hashtable<String, Ref<DataNode> > * optNewNodes)
{
   if ((_sessionNode() == nullptr) || (insertMsg() == nullptr)) return STATUS_ERROR;

   NodePathMatcher matcher;
   (void) matcher.PutPathsFromMessage(PR_NAME_KEYS, PR_NAME_FILTERS, *insertMsg(), nullptr);

   InsertOrderedRecord record;
   record._msg = insertMsg();
   record._newNodes = optNewNodes;
   (void) matcher.DoTraversal(InsertOrderedDataCallbackFunc, this, *_sessionNode(), true, &record);
   return STATUS_OK;
}

// Runs once per matching parent and inserts the command's Messages under it, so two parents and
// three Messages give six nodes if the limits allow. A field's name is passed as the child to
// insert before, and the new child's own name as null.
int32 StorageReflectSession::InsertOrderedDataCallback(DataNode & node, void * userData)
{
   const InsertOrderedRecord * record = static_cast<const InsertOrderedRecord *>(userData);
   const int32 depth = static_cast<int32>(node.GetDepth());
   if (node.GetDepth() + 1 > GetMaxNodeDepth()) return depth;  // no deeper than SetDataNode may go

   const Message & msg = *record->_msg;
   MessageFieldNameIterator iter = msg.GetFieldNameIterator(TYPE_MESSAGE);
   const String * name;
   while ((name = iter.GetNextFieldNameString()) != nullptr)
   {
      const String fieldName(*name);
      Ref<Message> value;
      // The limit is tested before each insertion because the count grows inside the loop; values
      // beyond it are dropped without an error.
      for (uint32 i = 0; (_nodeCount < _maxNodes) && (msg.FindMessage(fieldName, i, value) == STATUS_OK); i++)
      {
         if (node.InsertOrderedChild(value, fieldName(), nullptr, this, this, record->_newNodes) == STATUS_OK)
         {
            _hasIndexedNodes = true;
            _nodeCount++;
         }
      }
   }
   return depth;
}

// Each String field is one move: its name is the pattern of the nodes to move and its first string
// the sibling to put them before. Every field gets its own matcher, since the target differs from
// one to the next. A pattern that is not accepted is skipped.
void StorageReflectSession::HandleReorderData(const Message & msg)
{
   if (_sessionNode() == nullptr) return;

   MessageFieldNameIterator iter = msg.GetFieldNameIterator(TYPE_STRING);
   const String * name;
   while ((name = iter.GetNextFieldNameString()) != nullptr)
   {
      const String fieldName(*name);
      String moveBefore;
      if (msg.FindString(fieldName, 0, moveBefore) != STATUS_OK) continue;

      NodePathMatcher matcher;
      if (matcher.PutPathFromString(fieldName, Ref<QueryFilter>(), nullptr) != STATUS_OK) continue;
      if (_sessionNode()) (void) matcher.DoTraversal(ReorderDataCallbackFunc, this, *_sessionNode(), true, &moveBefore);
   }
}

int32 StorageReflectSession::ReorderDataCallback(DataNode & node, void * userData)
{
   const String * moveBefore = static_cast<const String *>(userData);
   DataNode * parent = node.GetParent();
   // A node without a parent has no siblings to be ordered among.
   if (parent) (void) parent->ReorderChild(node, (*moveBefore)(), this);
   return static_cast<int32>(node.GetDepth());
}

void StorageReflectSession::HandleJettisonResults(const Message & msg)
{
   if (msg.HasName(PR_NAME_KEYS, TYPE_STRING))
   {
      NodePathMatcher matcher;
      (void) matcher.PutPathsFromMessage(PR_NAME_KEYS, PR_NAME_FILTERS, msg, "*/*");
      JettisonOutgoingResults(&matcher);
   }
   else JettisonOutgoingResults(nullptr);
}

// The gateway's queue holds only messages whose frames have not begun on the
// wire, so every message in it may still be edited or dropped.
void StorageReflectSession::JettisonOutgoingResults(const NodePathMatcher * optMatcher)
{
   AbstractMessageIOGateway * gateway = GetGateway();
   if (gateway == nullptr) return;

   // A message the gateway queued counts its queues (for its flatten cache): whatever
   // leaves the queue, or leaves a queued message, is uncounted first.
   Queue<Ref<Message> > & queue = gateway->GetOutgoingMessageQueue();
   // Goes backwards, so that removing message i does not shift those still to be visited.
   for (int32 i = static_cast<int32>(queue.GetNumItems()) - 1; i >= 0; i--)
   {
      Message * m = queue[static_cast<uint32>(i)]();
      // Other replies, such as index updates and parameters, stay queued.
      if ((m == nullptr) || (m->what != PR_RESULT_DATAITEMS)) continue;

      // Without a matcher the message is dropped and not edited, so it needs no copy. If the copy
      // cannot be made, the shared message stays queued as it was.
      if ((optMatcher) && (m->GetRefCount() > 1))
      {
         // Shared with other queues or sessions (one update for many subscribers): edit a copy of our own.
         Ref<Message> copy = GetMessageFromPool(*m);
         if (copy() == nullptr) {NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 306); continue;}
         copy()->NoteQueued();
         m->NoteUnqueued();
         (void) queue.ReplaceItemAt(static_cast<uint32>(i), copy);
         m = copy();
      }
      if (optMatcher)
      {
         const String removedField(PR_NAME_REMOVED_DATAITEMS);
         // A removal notice holds only a path, so it is matched with a null Message in place of
         // data.
         for (int32 j = static_cast<int32>(m->GetNumValuesInName(removedField, TYPE_STRING)) - 1; j >= 0; j--)
         {
            const char * path;
            if ((m->FindString(removedField, static_cast<uint32>(j), &path) == STATUS_OK) && (optMatcher->MatchesPath(path, nullptr, nullptr)))
            {
               (void) m->RemoveData(removedField, static_cast<uint32>(j));
            }
         }

         // The names are copied first because the removals below change the fields that the
         // iterator would be walking.
         Queue<String> names;
         {
            MessageFieldNameIterator iter = m->GetFieldNameIterator(TYPE_MESSAGE);
            const String * name;
            while ((name = iter.GetNextFieldNameString()) != nullptr) if (names.AddTail(*name) != STATUS_OK) NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 331);
         }
         const bool useFilters = (optMatcher->GetNumFilters() > 0);
         for (uint32 n = 0; n < names.GetNumItems(); n++)
         {
            const String & name = names[n];
            // Without filters the path alone decides, so one match serves all values of the field.
            // With filters each value is tested by itself, and a field may lose some values and
            // keep others.
            const bool wholeField = ((!useFilters) && (optMatcher->MatchesPath(name(), nullptr, nullptr)));
            for (int32 j = static_cast<int32>(m->GetNumValuesInName(name, TYPE_MESSAGE)) - 1; j >= 0; j--)
            {
               Ref<Message> value;
               if (m->FindMessage(name, static_cast<uint32>(j), value) != STATUS_OK) continue;
               if ((wholeField) || ((useFilters) && (optMatcher->MatchesPath(name(), value(), nullptr))))
               {
                  if (value()) value()->NoteUnqueued();
                  (void) m->RemoveData(name, static_cast<uint32>(j));
               }
            }
         }
      }
      // A message left with no fields is dropped as well, so the client is not sent an empty
      // result.
      if ((optMatcher == nullptr) || (m->IsEmpty()))
      {
         // Without a matcher every field goes: the message leaves the queue whole.
         m->NoteUnqueued();
         (void) queue.RemoveItemAt(static_cast<uint32>(i));
      }
   }
}

}  // namespace norvex
