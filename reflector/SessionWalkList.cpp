#include "reflector/SessionWalkList.h"

#include <cstring>
#include <new>

#include "reflector/AbstractReflectSession.h"

namespace norvex {

static_assert(alignof(AbstractReflectSession) >= 4, "the slots keep two bits in a session's address");

void SessionWalkList::ReleaseSlot(uintptr_t v)
{
   if ((v & COUNTED_BIT) == 0) return;
   AbstractReflectSession * session = SessionOf(v);
   if (session->DecrementRefCount()) ReleaseLastReference(session);
}

SessionWalkList::~SessionWalkList()
{
   for (uint32 i = 0; i < _numSlots; i++) ReleaseSlot(_slots[i]);
   delete [] _slots;
}

status_t SessionWalkList::Grow()
{
   const uint32 newCap = (_capacity < 16) ? 16 : (_capacity * 2);
   if (newCap <= _capacity) return STATUS_ERROR;
   uintptr_t * slots = new (std::nothrow) uintptr_t[newCap];
   if (slots == nullptr) return STATUS_ERROR;
   if (_numSlots > 0) memcpy(slots, _slots, _numSlots * sizeof(uintptr_t));
   delete [] _slots;
   _slots    = slots;
   _capacity = newCap;
   return STATUS_OK;
}

status_t SessionWalkList::Append(AbstractReflectSession * session)
{
   if ((_numSlots == _capacity) && (Grow() != STATUS_OK)) return STATUS_ERROR;
   _slots[_numSlots++] = reinterpret_cast<uintptr_t>(session);
   return STATUS_OK;
}

void SessionWalkList::Remove(AbstractReflectSession * session, bool counted)
{
   // The slots are in attach order: the first whose session was not attached before this one.
   const uint64 seq = session->GetAttachSequence();
   uint32 lo = 0, hi = _numSlots;
   while (lo < hi)
   {
      const uint32 mid = lo + ((hi - lo) / 2);
      if (SessionOf(_slots[mid])->GetAttachSequence() < seq) lo = mid + 1;
                                                         else hi = mid;
   }
   const uintptr_t v = reinterpret_cast<uintptr_t>(session);
   if ((lo >= _numSlots) || (_slots[lo] != v))
   {
      // A session detached and attached again within one walk has a later sequence than its
      // removed slot shows, which may mislead the search: then the slots are looked through.
      for (lo = _numSlots; (lo > 0) && (_slots[lo - 1] != v); lo--) {/* empty */}
      if (lo-- == 0) return;  // not listed (or removed already)
   }

   if (_walkDepth == 0)
   {
      memmove(&_slots[lo], &_slots[lo + 1], (_numSlots - lo - 1) * sizeof(uintptr_t));
      _numSlots--;   // (outside walks no slot is marked removed)
      return;
   }
   if (counted) session->IncrementRefCount();  // the slot holds it until the walks are over
   _slots[lo] |= REMOVED_BIT | (counted ? COUNTED_BIT : 0);
   if ((_numRemoved == 0) || (lo < _firstRemoved)) _firstRemoved = lo;
   _numRemoved++;
}

void SessionWalkList::ReleaseRemoved()
{
   // The kept slots close up in order, and the removed ones gather behind them; then those
   // references go. (A released session is detached: its destructor has no server to reach,
   // so nothing comes back here meanwhile. Should anything be removed all the same, it waits
   // for the next round, as within a walk.)
   _walkDepth++;
   while (_numRemoved > 0)
   {
      const uint32 oldNumSlots = _numSlots;
      uint32 kept = _firstRemoved;
      for (uint32 i = _firstRemoved; i < oldNumSlots; i++)
      {
         if (_slots[i] & REMOVED_BIT) continue;
         const uintptr_t v = _slots[i];   // [kept, i) holds removed slots only
         _slots[i] = _slots[kept];
         _slots[kept++] = v;
      }
      _numSlots   = kept;
      _numRemoved = 0;
      for (uint32 j = kept; j < oldNumSlots; j++) ReleaseSlot(_slots[j]);
   }
   _walkDepth--;
}

}  // namespace norvex
