// SessionWalkList: a server's attached sessions in attach order (the order of
// its session table), kept as a dense array that broadcasts walk by index. A
// walk reads one pointer per session from consecutive memory and can fetch
// the sessions ahead of its visits, where walking the table's entries would
// wait for each entry in turn and count each session's reference up and down.
//
// The list does not count the sessions it lists: the server's table holds
// them. A session removed while a walk runs (BeginWalk() to EndWalk(), nested
// walks allowed) keeps its slot until the last walk ends, and the slot takes a
// counting reference to it (unless the table's reference did not count):
// walks skip it from then on (GetSessionAt() gives null), but neither a walk
// nor a callback still running inside it ever meets it freed. Indices stay put while a walk runs; slots appended meanwhile are
// reached by the same walk. Outside walks a removed session's slot goes at once.
//
// Everything runs on the server loop's thread.
#ifndef NORVEX_SESSIONWALKLIST_H
#define NORVEX_SESSIONWALKLIST_H

#include "util/NorvexDefs.h"

namespace norvex {

class AbstractReflectSession;

class SessionWalkList
{
public:
   SessionWalkList() : _slots(nullptr), _numSlots(0), _capacity(0), _numRemoved(0), _firstRemoved(0), _walkDepth(0) {}

   /** Lets go of the references of removed sessions still held; the slot array goes. */
   ~SessionWalkList();

   /** Appends (session), attached after every session listed. STATUS_ERROR on out of memory (nothing changed). */
   status_t Append(AbstractReflectSession * session);

   /** Takes (session) off the list; nothing when it is not listed. (counted) tells whether the
     * table's reference to it counted, and so whether a slot that keeps it may count one. */
   void Remove(AbstractReflectSession * session, bool counted);

   /** Slots to visit, removed ones included while a walk runs. */
   uint32 GetNumSlots() const {return _numSlots;}

   /** The session in slot (i) (below GetNumSlots()), or null when it was removed during a walk. */
   AbstractReflectSession * GetSessionAt(uint32 i) const
   {
      const uintptr_t v = _slots[i];
      return (v & REMOVED_BIT) ? nullptr : reinterpret_cast<AbstractReflectSession *>(v);
   }

   /** Starts fetching the first cache line of the session (ahead) slots after slot (i), when there is one. */
   void PrefetchSessionAhead(uint32 i, uint32 ahead) const
   {
      if (i + ahead < _numSlots) __builtin_prefetch(reinterpret_cast<const void *>(_slots[i + ahead]));
   }

   /** While a walk runs, removed sessions stay in their slots (see above). */
   void BeginWalk() {_walkDepth++;}
   void EndWalk() {if ((--_walkDepth == 0) && (_numRemoved > 0)) ReleaseRemoved();}

private:
   SessionWalkList(const SessionWalkList &) = delete;
   SessionWalkList & operator=(const SessionWalkList &) = delete;

   // Mark a slot whose session was removed during a walk, and whether the slot then counts a
   // reference to it. (Sessions are aligned to at least 8 bytes: the low bits are free.)
   static constexpr uintptr_t REMOVED_BIT = 1;
   static constexpr uintptr_t COUNTED_BIT = 2;

   static AbstractReflectSession * SessionOf(uintptr_t v) {return reinterpret_cast<AbstractReflectSession *>(v & ~(REMOVED_BIT | COUNTED_BIT));}
   static void ReleaseSlot(uintptr_t v);   // drops the reference a removed slot counts, if it counts one
   status_t Grow();
   void ReleaseRemoved();   // compacts the slots in order, then drops the removed sessions' references

   uintptr_t * _slots;      // per slot: the session's address (with the bits above once removed)
   uint32 _numSlots;
   uint32 _capacity;
   uint32 _numRemoved;      // slots marked removed
   uint32 _firstRemoved;    // the lowest of them (while there are any)
   uint32 _walkDepth;
};

}  // namespace norvex

#endif
