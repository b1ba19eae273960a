// Rect: four 32-bit floats (left, top, right, bottom), a flattenable value
// that messages carry as items of type RECT. A default Rect is (0, 0, -1, -1).
// Its flat form is left, top, right, bottom, each a little-endian IEEE single,
// 16 bytes in all.
#ifndef NORVEX_RECT_H
#define NORVEX_RECT_H

#include "message/Tuple.h"
#include "util/ByteOrder.h"
#include "util/Flattenable.h"

namespace norvex {

class Rect : public Tuple<4, float32>, public Flattenable
{
public:
   /** The rect (0, 0, -1, -1). */
   Rect() {Set(0.0f, 0.0f, -1.0f, -1.0f);}
   Rect(float32 l, float32 t, float32 r, float32 b) {Set(l, t, r, b);}
   virtual ~Rect() {}

   void Set(float32 l, float32 t, float32 r, float32 b) {_items[0] = l; _items[1] = t; _items[2] = r; _items[3] = b;}

   float32 & left() {return _items[0];}
   float32 left() const {return _items[0];}
   float32 & top() {return _items[1];}
   float32 top() const {return _items[1];}
   float32 & right() {return _items[2];}
   float32 right() const {return _items[2];}
   float32 & bottom() {return _items[3];}
   float32 bottom() const {return _items[3];}

   virtual bool IsFixedSize() const {return true;}
   virtual uint32 TypeCode() const {return TYPE_RECT;}
   virtual uint32 FlattenedSize() const {return 16;}
   virtual void Flatten(uint8 * buffer) const
   {
      for (uint32 i = 0; i < 4; i++) WriteLEFloat(buffer + 4 * i, _items[i]);
   }
   /** Needs at least 16 bytes; anything after the sixteenth is ignored. */
   virtual status_t Unflatten(const uint8 * buffer, uint32 size)
   {
      if (size < 16) return STATUS_ERROR;
      for (uint32 i = 0; i < 4; i++) _items[i] = ReadLEFloat(buffer + 4 * i);
      return STATUS_OK;
   }
};

}  // namespace norvex

#endif
