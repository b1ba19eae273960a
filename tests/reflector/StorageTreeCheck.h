// Consistency check of a storage server's shared node tree, for tests and the
// fuzz target: every child is stored under its own name buffer and points back
// to its parent, depths grow by one per level, every index entry is the name
// buffer of a present child (once), every subscriber is an attached session,
// and every storage session's node count equals the nodes below its session node.
#ifndef NORVEX_TESTS_STORAGETREECHECK_H
#define NORVEX_TESTS_STORAGETREECHECK_H

#include <cstring>
#include <string>

#include "reflector/ReflectServer.h"
#include "reflector/StorageReflectSession.h"

namespace norvex_test {

/** Number of nodes below (node), walked without recursion. */
inline norvex::uint32 CountNodesBelow(const norvex::DataNode * node)
{
   norvex::uint32 count = 0;
   norvex::Queue<const norvex::DataNode *> work;
   (void) work.AddTail(node);
   const norvex::DataNode * n;
   while (work.RemoveTail(n) == norvex::STATUS_OK)
   {
      norvex::DataNodeChildIterator iter = n->GetChildIterator(norvex::ITER_FLAG_UNTRACKED);
      norvex::Ref<norvex::DataNode> * child;
      while ((child = iter.GetNextValue()) != nullptr) {count++; (void) work.AddTail(child->GetItemPointer());}
   }
   return count;
}

/** The shared tree's root of the server, or null when no storage session shares one. */
inline norvex::DataNode * GetSharedRoot(const norvex::ReflectServer & server)
{
   void * p = nullptr;
   if (server.GetCentralState().FindPointer(norvex::String(norvex::SRS_SHARED_DATA), &p) != norvex::STATUS_OK) return nullptr;
   return p ? static_cast<norvex::StorageReflectSession::SharedStorage *>(p)->_root : nullptr;
}

/** Checks the whole tree; returns the number of nodes (root included), or -1 with (whyNot) set. */
inline norvex::int32 CheckStorageTree(const norvex::ReflectServer & server, std::string & whyNot)
{
   using namespace norvex;
   DataNode * root = GetSharedRoot(server);
   if (root == nullptr) return 0;

   int32 count = 0;
   Queue<const DataNode *> work;
   (void) work.AddTail(root);
   const DataNode * n;
   while (work.RemoveTail(n) == STATUS_OK)
   {
      count++;
      String path;
      (void) n->GetNodePath(path);
      DataNodeChildIterator iter = n->GetChildIterator(ITER_FLAG_UNTRACKED);
      const char * const * key;
      Ref<DataNode> * childRef;
      while (iter.GetNextKeyAndValue(key, childRef) == STATUS_OK)
      {
         const DataNode * c = childRef->GetItemPointer();
         if (c == nullptr) {whyNot = "null child under " + std::string(path()); return -1;}
         if (*key != c->GetNodeName()()) {whyNot = "child key is not the child's own name buffer under " + std::string(path()); return -1;}
         if (c->GetParent() != n) {whyNot = "child does not point to its parent under " + std::string(path()); return -1;}
         if (c->GetDepth() != n->GetDepth() + 1) {whyNot = "wrong depth under " + std::string(path()); return -1;}
         (void) work.AddTail(c);
      }
      const Queue<const char *> * index = n->GetIndex();
      for (uint32 i = 0; (index) && (i < index->GetNumItems()); i++)
      {
         const char * e = (*index)[i];
         const DataNode * c = n->GetChildPointer(e);
         if ((c == nullptr) || (c->GetNodeName()() != e)) {whyNot = "index entry is not a present child of " + std::string(path()); return -1;}
         for (uint32 j = 0; j < i; j++) if ((*index)[j] == e) {whyNot = "index entry twice in " + std::string(path()); return -1;}
      }
      DataNodeSubscriberIterator subs = n->GetSubscribers(ITER_FLAG_UNTRACKED);
      const char * const * id;
      DataNodeSubscription * sub;
      while (subs.GetNextKeyAndValue(id, sub) == STATUS_OK)
      {
         Ref<AbstractReflectSession> s = server.GetSession(*id);
         if ((s() == nullptr) || (s()->GetSessionIDString() != *id)) {whyNot = "subscriber entry of a session that is gone at " + std::string(path()); return -1;}
         if ((sub->_session) && (sub->_session != s())) {whyNot = "subscriber entry points to another session at " + std::string(path()); return -1;}
         if (sub->_count == 0) {whyNot = "zero subscriber count at " + std::string(path()); return -1;}
      }
   }

   HashtableIterator<const char *, Ref<AbstractReflectSession> > sessions = server.GetSessions();
   Ref<AbstractReflectSession> * sref;
   while ((sref = sessions.GetNextValue()) != nullptr)
   {
      const StorageReflectSession * s = dynamic_cast<const StorageReflectSession *>(sref->GetItemPointer());
      if ((s == nullptr) || (s->GetSessionNode()() == nullptr)) continue;
      const uint32 below = CountNodesBelow(s->GetSessionNode()());
      if (below != s->GetNodeCount())
      {
         whyNot = "session " + std::string(s->GetSessionIDString()) + " counts " + std::to_string(s->GetNodeCount()) + " nodes but owns " + std::to_string(below);
         return -1;
      }
   }
   return count;
}

}  // namespace norvex_test

#endif
