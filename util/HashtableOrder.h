// The ordering members of Hashtable (declared in util/Hashtable.h): sorting the iteration
// order, moving one entry within it, and keeping an auto-sorted table in order as entries
// are put or their values replaced.
#ifndef NORVEX_HASHTABLEORDER_H
#define NORVEX_HASHTABLEORDER_H

#include "util/Hashtable.h"

namespace norvex {

// Reorders the iteration list by relinking entries. SortByAux merge-sorts the whole list
// bottom-up, without recursion or extra storage. InsertSortedIterationEntry and RestoreValueOrder
// place a single entry by linear scan, so they rely on the other entries already being in order.
// The two key-based moves consult no comparison function and can break that order.
template <class KeyType, class DataType, class HashFunctorType>
status_t Hashtable<KeyType, DataType, HashFunctorType>::SortByAux(KeyCompareFunc keyFunc, ValueCompareFunc valueFunc, void * cookie)
{
   if ((keyFunc == nullptr) && (valueFunc == nullptr)) return STATUS_ERROR;
   // The passes below need at least one entry, as each ends by writing through _iterTail.
   if (_iterHead == nullptr) return STATUS_OK;

   // Each pass merges neighbouring runs of w entries. Five entries take 3 merges at w=1, 2 at w=2
   // and 1 at w=4, which ends the sort.
   for (uint64 w = 1; ; w *= 2)
   {
      HashtableEntry * p = _iterHead;
      _iterHead = _iterTail = nullptr;
      uint32 merges = 0;
      while (p)
      {
         merges++;
         HashtableEntry * q = p;
         uint64 leftSize = 0;
         // The left run starts at p and the right at q; either may be short at the list's end.
         while ((leftSize < w) && (q)) {leftSize++; q = q->_iterNext;}
         uint64 rightSize = w;
         while ((leftSize > 0) || ((rightSize > 0) && (q)))
         {
            HashtableEntry * take;
            // Taking the left entry on a tie keeps the sort stable.
            if ((leftSize > 0) && ((rightSize == 0) || (q == nullptr) || (CompareEntries(p, q, keyFunc, valueFunc, cookie) <= 0)))
            {
               // Step past the entry before it is relinked, since the next append overwrites its
               // _iterNext.
               take = p; p = p->_iterNext; leftSize--;
            }
            else {take = q; q = q->_iterNext; rightSize--;}

            take->_iterPrev = _iterTail;
            if (_iterTail) _iterTail->_iterNext = take;
                      else _iterHead = take;
            _iterTail = take;
         }
         p = q;
      }
      // The last entry taken may still point at its old successor, which would leave a cycle.
      _iterTail->_iterNext = nullptr;
      if (merges <= 1) return STATUS_OK;
   }
}

template <class KeyType, class DataType, class HashFunctorType>
status_t Hashtable<KeyType, DataType, HashFunctorType>::MoveToBefore(const KeyType & moveKey, const KeyType & beforeKey)
{
   HashtableEntry * m = LookUp(moveKey);
   HashtableEntry * b = LookUp(beforeKey);
   // An entry can't be placed relative to itself, so equal keys fail like absent ones.
   if ((m == nullptr) || (b == nullptr) || (m == b)) return STATUS_ERROR;
   MoveEntryToBefore(m, b);
   return STATUS_OK;
}

template <class KeyType, class DataType, class HashFunctorType>
status_t Hashtable<KeyType, DataType, HashFunctorType>::MoveToBehind(const KeyType & moveKey, const KeyType & behindKey)
{
   HashtableEntry * m = LookUp(moveKey);
   HashtableEntry * b = LookUp(behindKey);
   if ((m == nullptr) || (b == nullptr) || (m == b)) return STATUS_ERROR;
   MoveEntryToBehind(m, b);
   return STATUS_OK;
}

// Puts n behind any entries that compare equal to it. With no comparison function it is simply
// appended.
template <class KeyType, class DataType, class HashFunctorType>
void Hashtable<KeyType, DataType, HashFunctorType>::InsertSortedIterationEntry(HashtableEntry * n, KeyCompareFunc keyFunc, ValueCompareFunc valueFunc, void * cookie)
{
   if ((_iterHead == nullptr) || ((keyFunc == nullptr) && (valueFunc == nullptr))) {InsertIterationEntry(n, _iterTail); return;}
   if (CompareEntries(n, _iterHead, keyFunc, valueFunc, cookie) < 0) {InsertIterationEntry(n, nullptr); return;}
   // Testing the tail first spares the scan when n belongs at the end.
   if (CompareEntries(n, _iterTail, keyFunc, valueFunc, cookie) < 0)
   {
      for (HashtableEntry * x = _iterHead; x->_iterNext; x = x->_iterNext)
      {
         if (CompareEntries(n, x->_iterNext, keyFunc, valueFunc, cookie) < 0) {InsertIterationEntry(n, x); return;}
      }
   }
   InsertIterationEntry(n, _iterTail);
}

// Needs _valueCompareFunc set. Strict comparisons leave an entry that ties with its neighbours in
// place.
template <class KeyType, class DataType, class HashFunctorType>
void Hashtable<KeyType, DataType, HashFunctorType>::RestoreValueOrder(HashtableEntry * e)
{
   const DataType & v = e->_value;
   HashtableEntry * p = e->_iterPrev;
   if ((p) && (_valueCompareFunc(v, p->_value, _compareCookie) < 0))
   {
      // In 1, 3, 5, 5 with the last value changed to 2, x walks back to 3 and e lands before it.
      HashtableEntry * x = p;
      while ((x->_iterPrev) && (_valueCompareFunc(v, x->_iterPrev->_value, _compareCookie) < 0)) x = x->_iterPrev;
      MoveEntryToBefore(e, x);
      return;
   }
   HashtableEntry * s = e->_iterNext;
   if ((s) && (_valueCompareFunc(v, s->_value, _compareCookie) > 0))
   {
      HashtableEntry * x = s;
      while ((x->_iterNext) && (_valueCompareFunc(v, x->_iterNext->_value, _compareCookie) > 0)) x = x->_iterNext;
      MoveEntryToBehind(e, x);
   }
}

}  // namespace norvex

#endif
