#include "message/MessageLimits.h"

#include "message/Message.h"
#include "util/Hashtable.h"
#include "util/Queue.h"

namespace norvex {

namespace {

// Calls (fn) with every child message of (m), in field order, until it returns false;
// false when (fn) stopped the walk.
template <class Fn> bool ForEachChildMessage(const Message & m, const Fn & fn)
{
   MessageFieldNameIterator it = m.GetFieldNameIterator(TYPE_MESSAGE);
   for (const String * name; (name = it.GetNextFieldNameString()) != nullptr; )
   {
      const MessageDataArray * a = static_cast<const MessageDataArray *>(m.GetArray(*name, TYPE_MESSAGE));
      if (a == nullptr) continue;
      const Queue<Ref<Message> > & items = a->GetItemQueue();
      const uint32 n = items.GetNumItems();
      for (uint32 i = 0; i < n; i++)
      {
         const Message * child = items[i]();
         if ((child) && (!fn(*child))) return false;
      }
   }
   return true;
}

// Appends every child message of (m) that is not yet in (seen) to (next).
// STATUS_ERROR on out of memory.
status_t AddChildren(const Message & m, Queue<const Message *> & next, Hashtable<const Message *, bool> & seen)
{
   const bool ok = ForEachChildMessage(m, [&next, &seen](const Message & child) -> bool
   {
      if (seen.ContainsKey(&child)) return true;
      return (seen.Put(&child, true) == STATUS_OK) && (next.AddTail(&child) == STATUS_OK);
   });
   return ok ? STATUS_OK : STATUS_ERROR;
}

// True when no child message of (m) holds child messages of its own (so (m) is one level deep
// when it has children, which (retAny) tells). A message that holds itself is not such a message.
bool ChildrenHoldNoMessages(const Message & m, bool & retAny)
{
   retAny = false;
   return ForEachChildMessage(m, [&retAny](const Message & child) -> bool {retAny = true; return child.HasNames(TYPE_MESSAGE) == false;});
}

}  // namespace

uint32 GetMessageNestingDepth(const Message & msg, uint32 maxDepth)
{
   // A message from a peer, checked before anything has changed: its parse counted the levels.
   uint32 known;
   if (msg.GetUnflattenedNestingDepth(known)) return (known > maxDepth) ? maxDepth + 1 : known;
   return WalkMessageNestingDepth(msg, maxDepth);
}

uint32 WalkMessageNestingDepth(const Message & msg, uint32 maxDepth)
{
   if (msg.HasNames(TYPE_MESSAGE) == false) return 0;  // the common case: nothing to walk, nothing allocated
   bool anyChild;
   if (ChildrenHoldNoMessages(msg, anyChild)) return anyChild ? 1 : 0;  // the next one (a command holding payloads), or only empty child fields: no allocation either

   // Level by level: each level holds the distinct messages that some path reaches at
   // that depth (a message shared at several depths is seen at each of them, so the
   // deepest path counts). At most maxDepth + 1 levels are built, which also ends the
   // walk of a message that holds itself.
   // Out of memory counts as too deep: the caller then refuses the message.
   Queue<const Message *> levels[2];
   Hashtable<const Message *, bool> seen;
   uint32 cur = 0;
   if (levels[cur].AddTail(&msg) != STATUS_OK) return maxDepth + 1;
   uint32 depth = 0;
   while (true)
   {
      const Queue<const Message *> & level = levels[cur];
      Queue<const Message *> & next = levels[cur ^ 1];
      next.Clear();
      seen.Clear();
      const uint32 n = level.GetNumItems();
      for (uint32 i = 0; i < n; i++) if (AddChildren(*level[i], next, seen) != STATUS_OK) return maxDepth + 1;
      if (next.GetNumItems() == 0) return depth;
      if (++depth > maxDepth) return depth;
      cur ^= 1;
   }
}

}  // namespace norvex
