// StorageReflectSession: kicks, bans and requires, and the node-tree messages
// (fetching subtrees, dropping queued subtree replies, saving, restoring and
// cloning subtrees). Subtrees are walked with explicit work lists, never by
// recursion, in the same order a recursive walk would take.

#include "reflector/StorageReflectSession.h"
#include "iogateway/AbstractMessageIOGateway.h"
#include "util/Log.h"

namespace norvex {

namespace {

// The path of a child below (path): "/" left out when the path is empty.
String ChildPath(const String & path, const String & childName)
{
   // Without this case a child "x" of the empty path would become "/x", which
   // RestoreNodeTreeFromMessage() refuses as absolute.
   if (path.Length() == 0) return childName;
   String ret(path);
   ret += '/';
   ret += childName;
   return ret;
}

// One node still to be saved and the message it goes into. Both pointers are borrowed: the tree
// holds the node, and the caller or an enclosing kids message holds the message. The default
// constructor serves the local item that RemoveTail() fills.
struct SaveItem
{
   SaveItem() : _node(nullptr), _msg(nullptr), _saveData(true) {}
   SaveItem(const DataNode * node, Message * msg, bool saveData) : _node(node), _msg(msg), _saveData(saveData) {}
   const DataNode * _node;
   Message * _msg;
   bool _saveData;
};

// One message subtree still to be restored and the path its node gets. _msg is borrowed, while
// _path is an own copy because it is built anew for each child.
struct RestoreItem
{
   RestoreItem() : _msg(nullptr), _loadData(true), _appendToIndex(false) {}
   RestoreItem(const Message * msg, const String & path, bool loadData, bool appendToIndex) : _msg(msg), _path(path), _loadData(loadData), _appendToIndex(appendToIndex) {}
   const Message * _msg;
   String _path;
   bool _loadData;
   bool _appendToIndex;
};

// One step of a clone: a node to copy to _dest or, with _isIndexStep set, an index to copy. The
// defaults are what descendants get: create allowed, overwrite and index insertion off. Only the
// top item takes the caller's flags.
struct CloneItem
{
   CloneItem() : _isIndexStep(false), _allowOverwrite(false), _allowCreate(true), _addToIndex(false), _insertBefore(nullptr) {}
   Ref<DataNode> _node;
   String _dest;
   bool _isIndexStep;      // copy _node's index entries to the node at _dest (after its children)
   bool _allowOverwrite;
   bool _allowCreate;
   bool _addToIndex;
   // Borrowed from the caller and set only on the top item, which is the first one popped.
   const char * _insertBefore;
};

}  // anonymous namespace

void StorageReflectSession::HandleKick(const Message & msg)
{
   if (!msg.HasName(PR_NAME_KEYS, TYPE_STRING)) return;
   DataNode * root = GetGlobalRoot();
   if (root == nullptr) return;
   NodePathMatcher matcher;
   (void) matcher.PutPathsFromMessage(PR_NAME_KEYS, PR_NAME_FILTERS, msg, "*/*");
   (void) matcher.DoTraversal(KickClientCallbackFunc, this, *root, true, nullptr);
}

int32 StorageReflectSession::KickClientCallback(DataNode & node, void * /*userData*/)
{
   // Climbs to the ancestor at depth 2, whose name is the key for GetSession(); from depth 4 that
   // takes two steps. A node already at depth 2 or less is used as it stands.
   const DataNode * n = &node;
   while ((n) && (n->GetDepth() > 2)) n = n->GetParent();
   Ref<AbstractReflectSession> victim = n ? GetSession(n->GetNodeName()()) : Ref<AbstractReflectSession>();
   // A session whose pattern matches its own nodes does not end itself.
   if ((victim()) && (victim() != this))
   {
      LogTime(LOG_DEBUG, "Session [%s/%s] is kicking session [%s/%s] off the server.\n", GetHostName(), GetSessionIDString(), victim()->GetHostName(), victim()->GetSessionIDString());
      victim()->EndSession();
   }
   return 2;
}

// Builds one reply for the whole request and lets GetSubtreesCallback() fill it through the
// userData pointer. The reply is passed on even when there is no root, no keys or no match, so it
// may hold nothing but the request ID.
void StorageReflectSession::HandleGetDataTrees(const Message & msg)
{
   const String idName(PR_NAME_TREE_REQUEST_ID);
   String requestID;
   const bool hasID = (msg.FindString(idName, 0, requestID) == STATUS_OK);

   Ref<Message> reply = GetMessageFromPool(PR_RESULT_DATATREES);
   if (reply() == nullptr) {NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 85); return;}
   // JettisonOutgoingSubtrees() later recognises a queued reply by this ID.
   if ((hasID) && (reply()->AddString(idName, requestID) != STATUS_OK)) {NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 86); return;}

   DataNode * root = GetGlobalRoot();
   if ((root) && (msg.HasName(PR_NAME_KEYS, TYPE_STRING)))
   {
      NodePathMatcher matcher;
      (void) matcher.PutPathsFromMessage(PR_NAME_KEYS, PR_NAME_FILTERS, msg, "*/*");
      (void) matcher.DoTraversal(GetSubtreesCallbackFunc, this, *root, true, reply());
   }
   MessageReceivedFromSession(*this, reply, nullptr);
}

// Adds one field per matched node to the reply, named by the node's path and holding its saved
// subtree.
int32 StorageReflectSession::GetSubtreesCallback(DataNode & node, void * userData)
{
   Message * reply = static_cast<Message *>(userData);
   // This session's own nodes are left out only while both flags are off; either one being set
   // lets them through.
   if ((!GetReflectToSelf()) && (!_hasIndexedNodes) && (GetOwnerSession(node) == this)) return 2;

   Ref<Message> tree = GetMessageFromPool();
   String path;
   // The tree is added to the reply while still empty. Both refer to the same Message, so what
   // SaveNodeTreeToMessage() writes afterwards shows up in the reply.
   if ((tree() == nullptr) || (node.GetNodePath(path) != STATUS_OK) || (reply->AddMessage(path, tree) != STATUS_OK) ||
       (SaveNodeTreeToMessage(*tree(), &node, String(), true) != STATUS_OK))
   {
      NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 108);
      return 0;
   }
   return static_cast<int32>(node.GetDepth());
}

// Each ID string is a pattern of its own, and the queue is scanned once per string. With no ID
// field, the null argument selects just the replies that carry no ID.
void StorageReflectSession::HandleJettisonDataTrees(const Message & msg)
{
   const String idName(PR_NAME_TREE_REQUEST_ID);
   if (msg.HasName(idName, TYPE_STRING))
   {
      const char * id;
      for (uint32 i = 0; msg.FindString(idName, i, &id) == STATUS_OK; i++) JettisonOutgoingSubtrees(id);
   }
   else JettisonOutgoingSubtrees(nullptr);
}

void StorageReflectSession::JettisonOutgoingSubtrees(const char * optMatchString)
{
   AbstractMessageIOGateway * gateway = GetGateway();
   if (gateway == nullptr) return;

   StringMatcher matcher;
   // A pattern that cannot be set matches nothing, so a bad one drops no replies.
   const bool patternOK = (matcher.SetPattern(optMatchString ? optMatchString : "", true) == STATUS_OK);
   const String idName(PR_NAME_TREE_REQUEST_ID);

   Queue<Ref<Message> > & queue = gateway->GetOutgoingMessageQueue();
   // Goes from tail to head so that removing item i shifts only items already looked at. The index
   // is signed because it must reach -1 to end the loop, which happens at once for an empty queue.
   for (int32 i = static_cast<int32>(queue.GetNumItems()) - 1; i >= 0; i--)
   {
      const Message * m = queue[static_cast<uint32>(i)]();
      if ((m == nullptr) || (m->what != PR_RESULT_DATATREES)) continue;
      const char * id;
      const bool hasID = (m->FindString(idName, 0, &id) == STATUS_OK);
      const bool doomed = (optMatchString == nullptr) ? (!hasID) : ((hasID) && (patternOK) && (matcher.Match(id)));
      if (doomed)
      {
         // Must come before the removal, which may release the last reference and leave m
         // dangling.
         m->NoteUnqueued();   // for its flatten cache: one queue fewer holds it
         (void) queue.RemoveItemAt(static_cast<uint32>(i));
      }
   }
}

// Each message gets up to three fields: the node's data, its index as a list of child names, and a
// kids message with one submessage per child, named after it. A leaf gets at most the data.
// RestoreNodeTreeFromMessage() reads this layout back. A failure leaves msg partly filled.
status_t StorageReflectSession::SaveNodeTreeToMessage(Message & msg, const DataNode * node, const String & /*path*/, bool saveData) const
{
   if (node == nullptr) return STATUS_ERROR;

   const String dataName(PR_NAME_NODE_TREE_DATA), indexName(PR_NAME_NODE_TREE_INDEX), kidsName(PR_NAME_NODE_TREE_KIDS), keysName(PR_NAME_KEYS);
   Queue<SaveItem> work;
   if (work.AddTail(SaveItem(node, &msg, saveData)) != STATUS_OK) return STATUS_ERROR;

   SaveItem item;
   // The last sibling pushed is filled first. That does not change the result, since each child
   // message has its place in kids before it is pushed.
   while (work.RemoveTail(item) == STATUS_OK)
   {
      // A false saveData leaves out the data of the top node only, as children are queued with
      // true.
      if ((item._saveData) && (item._msg->AddMessage(dataName, item._node->GetData()) != STATUS_OK)) return STATUS_ERROR;
      if (item._node->CountChildren() == 0) continue;

      const Queue<const char *> * index = item._node->GetIndex();
      if ((index) && (index->GetNumItems() > 0))
      {
         Ref<Message> indexMsg = GetMessageFromPool();
         if ((indexMsg() == nullptr) || (item._msg->AddMessage(indexName, indexMsg) != STATUS_OK)) return STATUS_ERROR;
         for (uint32 i = 0; i < index->GetNumItems(); i++) if (indexMsg()->AddString(keysName, String((*index)[i])) != STATUS_OK) return STATUS_ERROR;
      }

      Ref<Message> kids = GetMessageFromPool();
      if ((kids() == nullptr) || (item._msg->AddMessage(kidsName, kids) != STATUS_OK)) return STATUS_ERROR;
      DataNodeChildIterator iter = item._node->GetChildIterator(ITER_FLAG_UNTRACKED);
      const char * const * childName;
      Ref<DataNode> * child;
      while (iter.GetNextKeyAndValue(childName, child) == STATUS_OK)
      {
         Ref<Message> childMsg = GetMessageFromPool();
         if ((childMsg() == nullptr) || (child->GetItemPointer() == nullptr) || (kids()->AddMessage(String(*childName), childMsg) != STATUS_OK)) return STATUS_ERROR;
         // The kids message holds childMsg from now on, so the plain pointer stays valid.
         if (work.AddTail(SaveItem(child->GetItemPointer(), childMsg(), true)) != STATUS_OK) return STATUS_ERROR;
      }
   }
   return STATUS_OK;
}

// Sets a node's data before that of its children. loadData and appendToIndex count for the top
// node only. An error returns at once and leaves the nodes restored so far in place.
status_t StorageReflectSession::RestoreNodeTreeFromMessage(const Message & msg, const String & path, bool loadData, bool appendToIndex)
{
   const String dataName(PR_NAME_NODE_TREE_DATA), indexName(PR_NAME_NODE_TREE_INDEX), kidsName(PR_NAME_NODE_TREE_KIDS), keysName(PR_NAME_KEYS);
   Queue<RestoreItem> work;
   if (work.AddTail(RestoreItem(&msg, path, loadData, appendToIndex)) != STATUS_OK) return STATUS_ERROR;

   RestoreItem item;
   Queue<RestoreItem> children;
   // The path check is made for each item and not just the first, since child names come from the
   // message: a child named "/x" below an empty path would again give an absolute path.
   while (work.RemoveTail(item) == STATUS_OK)
   {
      // Only below the session node: an absolute destination is refused.
      if (item._path.StartsWith('/')) return STATUS_ERROR;

      Ref<Message> data;
      // A message without a data field sets no node here, but its kids are still gone through. The
      // literal flags stand, in the order CloneDataNodeSubtree() passes them, for overwrite
      // allowed, create allowed and not quiet.
      if ((item._loadData) && (item._msg->FindMessage(dataName, 0, data) == STATUS_OK) &&
          (SetDataNode(item._path, data, true, true, false, item._appendToIndex, nullptr) != STATUS_OK)) return STATUS_ERROR;

      Ref<Message> kids;
      if ((item._msg->FindMessage(kidsName, 0, kids) != STATUS_OK) || (kids() == nullptr)) continue;

      // Indexed children first, in index order, then the others in field order.
      children.Clear();
      // Keeps the second loop from queueing indexed children again. With index c, a and kids a, b,
      // c the list becomes c, a, b; it is pushed as b, a, c and so popped as c, a, b.
      Hashtable<String, bool> restoredByIndex;
      Ref<Message> indexMsg;
      if (item._msg->FindMessage(indexName, 0, indexMsg) == STATUS_OK)
      {
         const char * name;
         for (uint32 i = 0; (indexMsg()) && (indexMsg()->FindString(keysName, i, &name) == STATUS_OK); i++)
         {
            const String childName(name);
            Ref<Message> childMsg;
            // An index name with no message in kids is skipped and is not an error.
            if ((kids()->FindMessage(childName, 0, childMsg) != STATUS_OK) || (childMsg() == nullptr)) continue;
            // The last flag is true here and false in the loop below, so only these children are
            // appended to the index, in the saved order because they are restored in it.
            if ((children.AddTail(RestoreItem(childMsg(), ChildPath(item._path, childName), true, true)) != STATUS_OK) ||
                (restoredByIndex.Put(childName, true) != STATUS_OK)) return STATUS_ERROR;
         }
      }
      MessageFieldNameIterator iter = kids()->GetFieldNameIterator(TYPE_MESSAGE);
      const String * childName;
      while ((childName = iter.GetNextFieldNameString()) != nullptr)
      {
         if (restoredByIndex.ContainsKey(*childName)) continue;
         Ref<Message> childMsg;
         if ((kids()->FindMessage(*childName, 0, childMsg) != STATUS_OK) || (childMsg() == nullptr)) continue;
         if (children.AddTail(RestoreItem(childMsg(), ChildPath(item._path, *childName), true, false)) != STATUS_OK) return STATUS_ERROR;
      }
      // Reverse onto the stack so that the children are restored in order, each with its subtree.
      // (The messages are held by the caller's message for the whole call.)
      for (int32 i = static_cast<int32>(children.GetNumItems()) - 1; i >= 0; i--) if (work.AddTail(children[static_cast<uint32>(i)]) != STATUS_OK) return STATUS_ERROR;
   }
   return STATUS_OK;
}

// destPath is relative to the session node. The overwrite, create and index arguments count for
// the top node only, while quiet and optPruneFunc apply to each node copied. An error ends the
// clone and leaves what was copied so far.
status_t StorageReflectSession::CloneDataNodeSubtree(const DataNode & node, const String & destPath, bool allowOverwriteData, bool allowCreateNode,
                                                     bool quiet, bool addToIndex, const char * optInsertBefore,
                                                     Ref<Message> (*optPruneFunc)(const Ref<Message> & payload, void * userData), void * pruneUserData)
{
   if ((_sessionNode() == nullptr) || (destPath.StartsWith('/'))) return STATUS_ERROR;

   // The destination may not lie inside the source subtree: find the deepest existing node on
   // the destination path and refuse when the source is it or one of its ancestors.
   {
      const DataNode * deepest = _sessionNode();
      const char * s = destPath();
      while (s[0] != '\0')
      {
         const char * slash = strchr(s, '/');
         const String clause(s, slash ? static_cast<uint32>(slash - s) : NO_LIMIT);
         const DataNode * next = deepest->GetChildPointer(clause());
         if (next == nullptr) break;
         deepest = next;
         if (slash == nullptr) break;
         s = slash + 1;
      }
      // For source a/b and destination a/b/c/d with no c yet, the walk stops at b, which is the
      // source, so the clone is refused. Otherwise new copies would turn up among the children
      // still to be listed, and the work would never run out.
      for (const DataNode * n = deepest; n; n = n->GetParent()) if (n == &node) return STATUS_ERROR;
   }

   Queue<CloneItem> work;
   {
      CloneItem top;
      DataNode * src = const_cast<DataNode *>(&node);
      top._node.SetRef(src, src->GetRefCount() > 0);  // a node held by plain pointer (the root) is not counted
      top._dest = destPath;
      top._allowOverwrite = allowOverwriteData;
      top._allowCreate = allowCreateNode;
      top._addToIndex = addToIndex;
      top._insertBefore = optInsertBefore;
      if (work.AddTail(top) != STATUS_OK) return STATUS_ERROR;
   }

   CloneItem item;
   Queue<CloneItem> children;
   while (work.RemoveTail(item) == STATUS_OK)
   {
      const DataNode * src = item._node();
      // For index b, a and children a, b the stack holds this step below both children. Their
      // copies exist when it runs, and it inserts b at 0 and a at 1.
      if (item._isIndexStep)
      {
         DataNode * dest = GetDataNode(item._dest);
         if (dest == nullptr) return STATUS_ERROR;
         const Queue<const char *> * index = src->GetIndex();
         for (uint32 i = 0; (index) && (i < index->GetNumItems()); i++) if (dest->InsertIndexEntryAt(i, this, (*index)[i]) != STATUS_OK) return STATUS_ERROR;
         continue;
      }

      // The prune function's result is what gets stored. Returning null does not skip the node: it
      // ends the whole clone with an error.
      const Ref<Message> payload = optPruneFunc ? optPruneFunc(src->GetData(), pruneUserData) : src->GetData();
      if (payload() == nullptr) return STATUS_ERROR;
      if (SetDataNode(item._dest, payload, item._allowOverwrite, item._allowCreate, quiet, item._addToIndex, item._insertBefore) != STATUS_OK) return STATUS_ERROR;

      children.Clear();
      const Queue<const char *> * index = src->GetIndex();
      if ((index) && (index->GetNumItems() > 0))
      {
         CloneItem indexStep;
         indexStep._node = item._node;
         indexStep._dest = item._dest;
         indexStep._isIndexStep = true;
         if (work.AddTail(indexStep) != STATUS_OK) return STATUS_ERROR;  // runs after the whole subtree
      }
      DataNodeChildIterator iter = src->GetChildIterator(ITER_FLAG_UNTRACKED);
      const char * const * childName;
      Ref<DataNode> * child;
      while (iter.GetNextKeyAndValue(childName, child) == STATUS_OK)
      {
         CloneItem c;
         c._node = *child;
         c._dest = ChildPath(item._dest, String(*childName));
         if (children.AddTail(c) != STATUS_OK) return STATUS_ERROR;
      }
      // Pushed last to first, so that the first child is on top of the stack and its subtree is
      // finished before the second begins.
      for (int32 i = static_cast<int32>(children.GetNumItems()) - 1; i >= 0; i--) if (work.AddTail(children[static_cast<uint32>(i)]) != STATUS_OK) return STATUS_ERROR;
   }
   return STATUS_OK;
}

}  // namespace norvex
