// The traversal of the shared tree by path patterns (StorageReflectSession::NodePathMatcher).
// Clause k of a pattern is matched against nodes of depth rootDepth + k + 1.
// A level whose patterns are all literal names is visited by direct look-up.
// Depths are compared as signed numbers throughout: a callback may return -1.

#include "reflector/StorageReflectSession.h"

namespace norvex {

typedef StorageReflectSession::NodePathMatcher NodePathMatcher;

// Tries the patterns on the nodes below startNode, never on startNode itself. The result is
// startNode's depth after a full walk; a smaller number means that a callback ended the walk
// early.
int32 NodePathMatcher::DoTraversal(PathMatchCallback callback, StorageReflectSession * session, DataNode & startNode, bool useFilters, void * userData)
{
   TraversalContext context;
   context._callback   = callback;
   context._session    = session;
   context._useFilters = useFilters;
   context._userData   = userData;
   context._rootDepth  = static_cast<int32>(startNode.GetDepth());
   return DoTraversalAux(context, startNode);
}

// Returns the node's own depth when its children are done, or the smaller depth that a callback
// asked to go back to. A callback on a node at depth 3 that returns 2 or more lets the siblings
// follow; 1 drops the rest of them and goes on with the parent's siblings; -1 ends the whole walk.
int32 NodePathMatcher::DoTraversalAux(const TraversalContext & context, DataNode & node)
{
   const int32 d = static_cast<int32>(node.GetDepth());
   const int32 k = d - context._rootDepth;
   if ((k < 0) || (node.CountChildren() == 0)) return d;

   // Which entries reach below this level, and are all their clauses here literal names?
   bool anyDeeper = false;
   bool allLiteral = true;
   {
      HashtableIterator<String, PathMatcherEntry> iter(_entries, ITER_FLAG_UNTRACKED);
      const PathMatcherEntry * entry;
      while ((entry = iter.GetNextValue()) != nullptr)
      {
         const StringMatcherQueue * clauses = entry->GetMatchers()();
         // An entry whose clauses end above this level has no say here: one with 2 clauses drops
         // out at k = 2.
         if ((clauses == nullptr) || (static_cast<int32>(clauses->GetNumItems()) <= k)) continue;
         anyDeeper = true;
         const StringMatcher * m = (*clauses)[static_cast<uint32>(k)]();
         // A null clause matches any name, so like a wildcard it forces the walk over all
         // children. The loop can stop here because anyDeeper is already set.
         if ((m == nullptr) || (!m->IsPatternUnique())) {allLiteral = false; break;}
      }
   }
   if (!anyDeeper) return d;

   int32 depth = d;
   if (allLiteral)
   {
      // Each named child once, in the order of the entries that name it.
      Hashtable<const DataNode *, bool> visited;
      // Entries such as "a/x" and "a/y" both name child a. One visit already tries the entries on
      // it, so a second would repeat callbacks. A single entry names one child per level and needs
      // no record.
      const bool manyEntries = (_entries.GetNumItems() > 1);
      HashtableIterator<String, PathMatcherEntry> iter(_entries);
      const PathMatcherEntry * entry;
      while ((entry = iter.GetNextValue()) != nullptr)
      {
         const StringMatcherQueue * clauses = entry->GetMatchers()();
         if ((clauses == nullptr) || (static_cast<int32>(clauses->GetNumItems()) <= k)) continue;
         Ref<StringMatcher> m = (*clauses)[static_cast<uint32>(k)];  // kept alive while callbacks run
         Ref<DataNode> child;
         if ((m() == nullptr) || (node.GetChild(m()->GetPattern()(), child) != STATUS_OK)) continue;
         if (manyEntries)
         {
            if (visited.ContainsKey(child())) continue;
            if (visited.Put(child(), true) != STATUS_OK) NORVEX_OUT_OF_MEMORY("reflector/StorageReflectSession", 58);
         }
         // depth goes in as this level's depth and changes only when true comes back; it is then
         // the depth to return to.
         if (CheckChildForTraversal(context, child(), depth)) return depth;
      }
   }
   else
   {
      DataNodeChildIterator iter = node.GetChildIterator();
      Ref<DataNode> * childRef;
      while ((childRef = iter.GetNextValue()) != nullptr)
      {
         Ref<DataNode> child = *childRef;  // kept alive while callbacks run
         if ((child()) && (CheckChildForTraversal(context, child(), depth))) return depth;
      }
   }
   return d;
}

// Tries the entries on one child, with at most one callback and one descent however many fit,
// since the recursion looks at the whole table again by itself. True tells the caller to leave its
// loop.
bool NodePathMatcher::CheckChildForTraversal(const TraversalContext & context, DataNode * child, int32 & depth)
{
   const int32 k = depth - context._rootDepth;
   const int32 childDepth = static_cast<int32>(child->GetDepth());
   const bool singleEntry = (_entries.GetNumItems() == 1);
   bool called = false;
   bool descended = false;

   // Made without ITER_FLAG_UNTRACKED, unlike the loops that only read, because callbacks run
   // while this iterator is live.
   HashtableIterator<String, PathMatcherEntry> iter(_entries);
   const PathMatcherEntry * entry;
   while ((entry = iter.GetNextValue()) != nullptr)
   {
      const StringMatcherQueue * clauses = entry->GetMatchers()();
      if (clauses == nullptr) continue;
      const int32 numClauses = static_cast<int32>(clauses->GetNumItems());
      if (numClauses <= k) continue;
      const StringMatcher * m = (*clauses)[static_cast<uint32>(k)]();
      if ((m) && (!m->Match(child->GetNodeName()()))) continue;

      if (k == numClauses - 1)
      {
         if (called) continue;
         bool matches;
         // With one entry, the clauses above were matched on the way down, so at most the filter
         // is left to test. With several, another entry may have led here: given "a/x" and "b/y",
         // node a/y fits the last clause of "b/y", and only the check of the whole path rejects
         // it.
         if (singleEntry) matches = ((!context._useFilters) || (entry->GetFilter()() == nullptr)) ? true : MatchesNode(*child, child->GetDataRef()(), context._rootDepth);
                     else matches = MatchesNode(*child, context._useFilters ? child->GetDataRef()() : nullptr, context._rootDepth);
         if (matches)
         {
            const int32 r = context._callback(context._session, *child, context._userData);
            if (r >= childDepth - 1)
            {
               called = true;
               if (descended) break;
            }
            else {depth = r; return true;}
         }
      }
      else
      {
         if (descended) continue;
         const int32 r = DoTraversalAux(context, *child);
         // childDepth comes back from a finished subtree, childDepth - 1 from a callback that
         // dropped the rest of it; both let this child's siblings follow.
         if (r >= childDepth - 1)
         {
            descended = true;
            if (called) break;
         }
         else {depth = r; return true;}
      }
   }
   return false;
}

bool NodePathMatcher::PathMatches(DataNode & node, const Message * optData, const PathMatcherEntry & entry, int32 rootDepth) const
{
   const StringMatcherQueue * clauses = entry.GetMatchers()();
   if (clauses == nullptr) return false;
   const int32 numClauses = static_cast<int32>(clauses->GetNumItems());
   // The pattern must be as long as the node is deep below the root: with rootDepth 1, a node at
   // depth 3 needs exactly 2 clauses.
   if (numClauses != static_cast<int32>(node.GetDepth()) - rootDepth) return false;

   const DataNode * n = &node;
   // Goes from the last clause up through the parents; k is signed so that the loop can end at -1.
   for (int32 k = numClauses - 1; k >= 0; k--)
   {
      if (n == nullptr) return false;
      const StringMatcher * m = (*clauses)[static_cast<uint32>(k)]();
      if ((m) && (!m->Match(n->GetNodeName()()))) return false;
      n = n->GetParent();
   }

   const QueryFilter * filter = entry.GetFilter()();
   // Without data the filter is not asked and the path alone decides, which is how the traversal
   // switches filters off.
   return ((filter == nullptr) || (optData == nullptr)) ? true : filter->Matches(*optData, &node);
}

bool NodePathMatcher::MatchesNode(DataNode & node, const Message * optData, int32 rootDepth) const
{
   HashtableIterator<String, PathMatcherEntry> iter(_entries, ITER_FLAG_UNTRACKED);
   const PathMatcherEntry * entry;
   while ((entry = iter.GetNextValue()) != nullptr) if (PathMatches(node, optData, *entry, rootDepth)) return true;
   return false;
}

uint32 NodePathMatcher::GetMatchCount(DataNode & node, const Message * optData, int32 rootDepth) const
{
   uint32 count = 0;
   HashtableIterator<String, PathMatcherEntry> iter(_entries, ITER_FLAG_UNTRACKED);
   const PathMatcherEntry * entry;
   while ((entry = iter.GetNextValue()) != nullptr) if (PathMatches(node, optData, *entry, rootDepth)) count++;
   return count;
}

}  // namespace norvex
