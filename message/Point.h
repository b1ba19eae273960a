// Point: two 32-bit floats (x, y), a flattenable value that messages carry as
// items of type BPNT. Its flat form is x then y, each a little-endian IEEE
// single, 8 bytes in all.
#ifndef NORVEX_POINT_H
#define NORVEX_POINT_H

#include "message/Tuple.h"
#include "util/ByteOrder.h"
#include "util/Flattenable.h"

namespace norvex {

class Point : public Tuple<2, float32>, public Flattenable
{
public:
   /** The point (0, 0). */
   Point() {}
   Point(float32 ax, float32 ay) {Set(ax, ay);}
   virtual ~Point() {}

   void Set(float32 ax, float32 ay) {_items[0] = ax; _items[1] = ay;}

   float32 & x() {return _items[0];}
   float32 x() const {return _items[0];}
   float32 & y() {return _items[1];}
   float32 y() const {return _items[1];}

   virtual bool IsFixedSize() const {return true;}
   virtual uint32 TypeCode() const {return TYPE_POINT;}
   virtual uint32 FlattenedSize() const {return 8;}
   virtual void Flatten(uint8 * buffer) const
   {
      WriteLEFloat(buffer,     _items[0]);
      WriteLEFloat(buffer + 4, _items[1]);
   }
   /** Needs at least 8 bytes; anything after the eighth is ignored. */
   virtual status_t Unflatten(const uint8 * buffer, uint32 size)
   {
      if (size < 8) return STATUS_ERROR;
      _items[0] = ReadLEFloat(buffer);
      _items[1] = ReadLEFloat(buffer + 4);
      return STATUS_OK;
   }
};

}  // namespace norvex

#endif
