// Change tracking and the flatten cache of Message (see message/Message.h):
// a message queued on several gateways is flattened once and its bytes are
// copied for every further receiver, for as long as its content is unchanged.
#include "message/Message.h"

#include <cstring>

namespace norvex {

typedef HashtableIterator<String, Ref<RefCountable> > EntryIterator;

static inline const AbstractDataArray * ArrayOf(const Ref<RefCountable> & r)
{
   return static_cast<const AbstractDataArray *>(r.GetItemPointer());
}

// Every code without an array class of its own holds objects by Ref that can change in
// place: such a field is tracked only when each of its objects tells its own changes.
static inline bool HoldsUntrackedItems(const AbstractDataArray * a, uint32 typeCode, uint64 & version)
{
   return (IsByteBufferTypeCode(typeCode)) && (a->GetNumItems() > 0) && (a->RaiseToHeldItemsVersion(version) == false);
}

// Every change anywhere below a message gives some message or array a stamp larger than any
// stamp before, so the largest stamp of the tree is a version that grows with every change.
// The size walked beside it is GetFlattenedSize64()'s: a child's current cached copy holds
// exactly the bytes that sizing the child gives.
template <bool SIZED> bool Message::WalkChangeVersion(uint64 & retVersion, uint64 & retSize) const
{
   CheckWhatCode();

   uint64 version = _changeStamp;
   uint64 size = FLAT_HEADER_SIZE;
   bool trackable = true;
   EntryIterator it(_entries, ITER_FLAG_UNTRACKED);
   const Ref<RefCountable> * v;
   while ((v = it.PeekNextValue()) != nullptr)
   {
      const String * name = SIZED ? it.GetNextKey() : nullptr;  // (the keys are walked only for the size)
      (void) it.GetNextValue();
      const AbstractDataArray * a = ArrayOf(*v);
      if (a->IsFlattenable() == false) continue;  // pointer and tag fields never reach the bytes
      if (a->GetChangeStamp() > version) version = a->GetChangeStamp();
      const uint32 typeCode = a->TypeCode();
      if (typeCode == TYPE_MESSAGE)
      {
         const Queue<Ref<Message> > & children = static_cast<const MessageDataArray *>(a)->GetItemQueue();
         const uint32 n = children.GetNumItems();
         if (SIZED) size += FieldHeaderFlattenedSize64(*name);
         for (uint32 i = 0; i < n; i++)
         {
            const Message * child = children[i]();
            if (child == nullptr) continue;
            uint64 childVersion, childSize;
            if (child->WalkChangeVersion<SIZED>(childVersion, childSize) == false)
            {
               if (SIZED == false) return false;
               trackable = false;
            }
            else if (childVersion > version) version = childVersion;
            if (SIZED) size += 4 + childSize;  // (the child-message array writes no item count)
         }
      }
      else
      {
         if (SIZED) size += FlattenableFieldSize64(*name, *a);  // (it is flattenable)
         if ((trackable) && (HoldsUntrackedItems(a, typeCode, version)))
         {
            if (SIZED == false) return false;
            trackable = false;
         }
      }
   }
   retSize = size;
   if (trackable) retVersion = version;
   return trackable;
}
template bool Message::WalkChangeVersion<false>(uint64 &, uint64 &) const;
template bool Message::WalkChangeVersion<true>(uint64 &, uint64 &) const;

// After a full check found the cached bytes current: while no stamp at all is taken in the
// process (every change of a message, an array or a byte buffer someone has looked at takes
// one, and so does every new what code, a child's included) they stay current without
// walking the fields again.
void Message::NoteFullCheck() const
{
   _flatCacheCheckedAt = GetLatestMessageChangeStamp();
}

const ByteBuffer * Message::CheckFlatCache() const
{
   uint64 version;
   if ((GetChangeVersion(version)) && (version == _flatCacheVersion))
   {
      NoteFullCheck();
      return _flatCache();
   }
   _flatCache.Reset();  // stale: the next flatten makes a new one if it is still wanted
   return nullptr;
}

void Message::OfferFlatCache(const Ref<ByteBuffer> & bytes, uint32 minQueued, uint64 unchangedSince) const
{
   if ((bytes() == nullptr) || (_queuedCount < minQueued) || (minQueued == 0)) return;
   uint64 version;
   if (GetChangeVersion(version) == false) return;
   if (version > unchangedSince) return;  // changed after (bytes) were made
   // A cached buffer is never written again (frames may still be sending from it): a new
   // version always gets a new buffer.
   _flatCache.Set(bytes);
   _flatCacheVersion = version;
   NoteFullCheck();
}

void Message::OfferFlatCache(const uint8 * bytes, uint32 size, uint32 minQueued, uint64 unchangedSince) const
{
   if ((_queuedCount < minQueued) || (minQueued == 0)) return;
   uint64 version;
   if (GetChangeVersion(version) == false) return;
   if (version > unchangedSince) return;  // changed after (bytes) were made
   Ref<ByteBuffer> copy = GetByteBufferFromPool(size, bytes);
   if (copy() == nullptr) return;  // the pool has logged it; the message is simply flattened again
   _flatCache.Set(copy);
   _flatCacheVersion = version;
   NoteFullCheck();
}

uint32 Message::FlattenChild(uint8 * buffer) const
{
   const ByteBuffer * cached = GetCurrentFlatCache();
   if (cached)
   {
      const uint32 n = cached->GetNumBytes();
      memcpy(buffer, cached->GetBuffer(), n);
      return n;
   }
   const uint32 n = FlattenAux(buffer);
   if (_queuedCount >= 2) OfferFlatCache(buffer, n, 2);
   return n;
}

void Message::ChangeChildrenQueuedCount(bool queued) const
{
   // The field table holds the array the last walk found as its only child-message field for
   // as long as it is unchanged: its items are what a walk would count now.
   const auto countItems = [queued](const MessageDataArray & a)
   {
      const Queue<Ref<Message> > & children = a.GetItemQueue();
      const uint32 n = children.GetNumItems();
      for (uint32 i = 0; i < n; i++)
      {
         const Message * child = children[i]();
         if (child) child->ChangeQueuedCount(queued);
      }
   };
   if (_childArray) {countItems(*_childArray); return;}

   uint32 numChildFields = 0;
   const MessageDataArray * only = nullptr;
   EntryIterator it(_entries, ITER_FLAG_UNTRACKED);
   const Ref<RefCountable> * v;
   while ((v = it.GetNextValue()) != nullptr)
   {
      const AbstractDataArray * a = ArrayOf(*v);
      if (a->TypeCode() != TYPE_MESSAGE) continue;
      only = static_cast<const MessageDataArray *>(a);
      numChildFields++;
      countItems(*only);
   }
   // (Counting a child changes no field table of ours: the walk's findings hold.)
   if (numChildFields == 0) _noChildFields = true;
   _childArray = (numChildFields == 1) ? only : nullptr;
}

}  // namespace norvex
