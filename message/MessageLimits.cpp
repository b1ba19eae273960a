#include "message/MessageLimits.h"

#include "message/Message.h"
#include "util/Hashtable.h"
#include "util/Queue.h"

namespace norvex {

namespace {

// Appends every child message of (m) that is not yet in (seen) to (next).
// STATUS_ERROR on out of memory.
status_t AddChildren(const Message & m, Queue<const Message *> & next, Hashtable<const Message *, bool> & seen)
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
         if ((child == nullptr) || (seen.ContainsKey(child))) continue;
         if ((seen.Put(child, true) != STATUS_OK) || (next.AddTail(child) != STATUS_OK)) return STATUS_ERROR;
      }
   }
   return STATUS_OK;
}

// True when no child message of (m) holds child messages of its own (so (m) is one level deep
// when it has children). A message that holds itself is not such a message.
bool ChildrenHoldNoMessages(const Message & m)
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
         if ((child) && (child->HasNames(TYPE_MESSAGE))) return false;
      }
   }
   return true;
}

}  // namespace

uint32 GetMessageNestingDepth(const Message & msg, uint32 maxDepth)
{
   if (msg.HasNames(TYPE_MESSAGE) == false) return 0;  // the common case: nothing to walk, nothing allocated
   if (ChildrenHoldNoMessages(msg)) return 1;          // the next one (a command holding payloads): no allocation either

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
