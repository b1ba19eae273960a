// Tuple: a fixed-size array of numbers, the common base of the geometric
// message item types (Point, Rect). Items are plain values, copied with the
// tuple; there is nothing to own.
#ifndef NORVEX_TUPLE_H
#define NORVEX_TUPLE_H

#include "util/NorvexDefs.h"

namespace norvex {

template <uint32 NumItems, class ItemType> class Tuple
{
public:
   Tuple() {for (uint32 i = 0; i < NumItems; i++) _items[i] = ItemType();}

   /** Item (i); the caller keeps (i) below GetNumItemsInTuple(). */
   ItemType & operator[](uint32 i) {return _items[i];}
   const ItemType & operator[](uint32 i) const {return _items[i];}

   static constexpr uint32 GetNumItemsInTuple() {return NumItems;}

   /** Item-by-item equality with the item type's own comparison (so a NaN item never equals). */
   bool operator==(const Tuple & rhs) const
   {
      for (uint32 i = 0; i < NumItems; i++) if (!(_items[i] == rhs._items[i])) return false;
      return true;
   }
   bool operator!=(const Tuple & rhs) const {return !(*this == rhs);}

protected:
   ItemType _items[NumItems];
};

}  // namespace norvex

#endif
