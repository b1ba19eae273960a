// Message fields of flattenable objects: AddFlat, PrependFlat, FindFlat and
// ReplaceFlat (see message/Message.h). A child message, a point, a rect or a
// string goes into the field of its own type; any other object's flat bytes
// go into a byte-buffer field under its type code.
#include "message/Message.h"

#include "message/MessageDataArrays.h"

namespace norvex {

// A pooled buffer holding the flat form of (object); a null Ref on failure.
static Ref<ByteBuffer> FlattenIntoPooledBuffer(const Flattenable & object)
{
   // A null Ref from the pool skips the copy, and a failed copy drops the buffer, so callers need
   // only one test: whether buf() is null.
   Ref<ByteBuffer> buf = GetByteBufferFromPool(0);
   if ((buf()) && (buf()->CopyFrom(object) != STATUS_OK)) buf.Reset();
   return buf;
}

// The type code picks the kind of field, and the dynamic_cast then checks that the object really
// has that class. The code is just what a virtual method returns, so an object of another class
// that reports TYPE_POINT, say, gets STATUS_ERROR instead of being read as a Point.
status_t Message::AddFlatAux(const String & name, const Flattenable & object, bool prepend)
{
   const uint32 code = object.TypeCode();
   switch (code)
   {
      case TYPE_STRING:
      {
         const String * s = dynamic_cast<const String *>(&object);
         if (s == nullptr) return STATUS_ERROR;
         return prepend ? PrependString(name, *s) : AddString(name, *s);
      }

      case TYPE_MESSAGE:
      {
         const Message * m = dynamic_cast<const Message *>(&object);
         if (m == nullptr) return STATUS_ERROR;
         return prepend ? PrependMessage(name, *m) : AddMessage(name, *m);
      }

      case TYPE_POINT:
      {
         const Point * p = dynamic_cast<const Point *>(&object);
         if (p == nullptr) return STATUS_ERROR;
         return prepend ? PrependPoint(name, *p) : AddPoint(name, *p);
      }

      case TYPE_RECT:
      {
         const Rect * r = dynamic_cast<const Rect *>(&object);
         if (r == nullptr) return STATUS_ERROR;
         return prepend ? PrependRect(name, *r) : AddRect(name, *r);
      }

      default:
      {
         if (IsFixedSizeItemTypeCode(code)) return STATUS_ERROR;  // such a field cannot hold a byte buffer
         // The field gets the bytes as they are now; later changes to (object) do not reach the
         // message.
         Ref<ByteBuffer> buf = FlattenIntoPooledBuffer(object);
         if (buf() == nullptr) return STATUS_ERROR;
         // Items of a byte-buffer field are read back as Ref<FlatCountable>, and AddItemAux() gets
         // just an address and a size. The Ref<ByteBuffer> must therefore be converted first; the
         // address of (buf) itself would point to a Ref of another type.
         const Ref<FlatCountable> item(buf);
         return AddItemAux(name, code, &item, sizeof(item), prepend);
      }
   }
}

// Puts the referenced object itself into the field instead of a flattened copy. This works just
// for fields whose items are Refs, so the other type codes are refused before AddItemAux() sees
// the address of (object).
status_t Message::AddFlatRefAux(const String & name, const Ref<FlatCountable> & object, bool prepend)
{
   if (object() == nullptr) return STATUS_ERROR;
   const uint32 code = object()->TypeCode();
   // Items of a string field are String objects, which FindFlat() reads as such; a Ref stored
   // there would be misread.
   if (code == TYPE_STRING) return STATUS_ERROR;
   if (code == TYPE_MESSAGE)
   {
      // Message fields hold Ref<Message>, so the Ref is cast to that type; an object that reports
      // TYPE_MESSAGE but does not cast is refused.
      const Ref<Message> m = CastRef<Message>(object);
      if (m() == nullptr) return STATUS_ERROR;
      return prepend ? PrependMessage(name, m) : AddMessage(name, m);
   }
   if (IsFixedSizeItemTypeCode(code)) return STATUS_ERROR;  // never hand a Ref to a fixed-size array
   return AddItemAux(name, code, &object, sizeof(object), prepend);
}

// Copies one item into (out), whatever the type of the field. Strings, messages and byte buffers
// go through CopyFrom(); the remaining types are first written in their flat form to a small local
// buffer.
status_t Message::FindFlat(const String & name, uint32 index, Flattenable & out) const
{
   const AbstractDataArray * a = GetArray(name, TYPE_ANY);
   if ((a == nullptr) || (index >= a->GetNumItems())) return STATUS_ERROR;
   const uint32 code = a->TypeCode();
   // Asked before anything is written, so a target that does not take this type keeps its value.
   if (out.AllowsTypeCode(code) == false) return STATUS_ERROR;

   const void * item;
   if (a->FindDataItem(index, &item) != STATUS_OK) return STATUS_ERROR;

   if (code == TYPE_STRING)
   {
      const String * s = static_cast<const String *>(item);
      // (out) may be the very String stored in the field; it already has the right value then, and
      // copying it onto itself is skipped.
      return (&out == s) ? STATUS_OK : out.CopyFrom(*s);
   }

   if ((code == TYPE_MESSAGE) || (IsByteBufferTypeCode(code)))
   {
      // (item) points to the Ref, not to the object behind it, so it must be cast to the exact Ref
      // type of this array before the object is fetched. The outer casts give both branches the
      // common type that the conditional needs.
      const Flattenable * obj = (code == TYPE_MESSAGE) ? static_cast<const Flattenable *>(static_cast<const Ref<Message> *>(item)->GetItemPointer())
                                                       : static_cast<const Flattenable *>(static_cast<const Ref<FlatCountable> *>(item)->GetItemPointer());
      if (obj == nullptr) return STATUS_ERROR;
      return (&out == obj) ? STATUS_OK : out.CopyFrom(*obj);
   }

   // Numbers, bools, points and rects: the target reads the flat form of that one item.
   uint8 flat[16];
   // Tells the target how many bytes of (flat) are set. The largest case is a rect, four floats of
   // 4 bytes, which fills all 16.
   uint32 flatSize;
   switch (code)
   {
      case TYPE_BOOL:   flat[0] = (*static_cast<const bool *>(item)) ? 1 : 0; flatSize = 1; break;
      case TYPE_INT8:   memcpy(flat, item, 1);                                flatSize = 1; break;
      // Numbers of more than one byte are written little-endian whatever the host's byte order: an
      // int16 of 258 becomes the bytes 2, 1.
      case TYPE_INT16:  WriteLEInt16(flat, *static_cast<const int16 *>(item));   flatSize = 2; break;
      case TYPE_INT32:  WriteLEInt32(flat, *static_cast<const int32 *>(item));   flatSize = 4; break;
      case TYPE_INT64:  WriteLEInt64(flat, *static_cast<const int64 *>(item));   flatSize = 8; break;
      case TYPE_FLOAT:  WriteLEFloat(flat, *static_cast<const float32 *>(item)); flatSize = 4; break;
      case TYPE_DOUBLE: WriteLEDouble(flat, *static_cast<const float64 *>(item)); flatSize = 8; break;
      case TYPE_POINT:  static_cast<const Point *>(item)->Flatten(flat);        flatSize = 8; break;
      case TYPE_RECT:   static_cast<const Rect *>(item)->Flatten(flat);         flatSize = 16; break;
      default:          return STATUS_ERROR;  // pointers and tags have no flat form
   }
   return out.Unflatten(flat, flatSize);
}

// Hands out the stored Ref, so the caller shares the object with the message and no bytes are
// copied. Fields whose items are not Refs (strings, numbers, points, rects) give STATUS_ERROR and
// leave (out) as it was. The Ref is passed on without a null test.
status_t Message::FindFlat(const String & name, uint32 index, Ref<FlatCountable> & out) const
{
   const AbstractDataArray * a = GetArray(name, TYPE_ANY);
   if ((a == nullptr) || (index >= a->GetNumItems())) return STATUS_ERROR;
   const uint32 code = a->TypeCode();

   const void * item;
   if (a->FindDataItem(index, &item) != STATUS_OK) return STATUS_ERROR;
   if (code == TYPE_MESSAGE)
   {
      out = Ref<FlatCountable>(*static_cast<const Ref<Message> *>(item));
      return STATUS_OK;
   }
   if (IsByteBufferTypeCode(code))
   {
      out = *static_cast<const Ref<FlatCountable> *>(item);
      return STATUS_OK;
   }
   return STATUS_ERROR;
}

// Takes the same path by type code as AddFlatAux(), with the same class checks. (okayToAdd) and
// (index) are passed on unchanged, so the method called decides what a missing item means.
status_t Message::ReplaceFlat(bool okayToAdd, const String & name, uint32 index, const Flattenable & object)
{
   const uint32 code = object.TypeCode();
   switch (code)
   {
      case TYPE_POINT:
      {
         const Point * p = dynamic_cast<const Point *>(&object);
         return p ? ReplacePoint(okayToAdd, name, index, *p) : STATUS_ERROR;
      }

      case TYPE_RECT:
      {
         const Rect * r = dynamic_cast<const Rect *>(&object);
         return r ? ReplaceRect(okayToAdd, name, index, *r) : STATUS_ERROR;
      }

      case TYPE_STRING:
      {
         const String * s = dynamic_cast<const String *>(&object);
         return s ? ReplaceString(okayToAdd, name, index, *s) : STATUS_ERROR;
      }

      case TYPE_MESSAGE:
      {
         const Message * m = dynamic_cast<const Message *>(&object);
         return m ? ReplaceMessage(okayToAdd, name, index, *m) : STATUS_ERROR;
      }

      default:
      {
         if (IsFixedSizeItemTypeCode(code)) return STATUS_ERROR;
         Ref<ByteBuffer> buf = FlattenIntoPooledBuffer(object);
         if (buf() == nullptr) return STATUS_ERROR;
         // Converted for the same reason as in AddFlatAux(): the array takes the address of a
         // Ref<FlatCountable>.
         const Ref<FlatCountable> item(buf);
         return ReplaceItemAux(okayToAdd, name, index, code, &item, sizeof(item));
      }
   }
}

status_t Message::ReplaceFlat(bool okayToAdd, const String & name, uint32 index, const Ref<FlatCountable> & object)
{
   if (object() == nullptr) return STATUS_ERROR;
   const uint32 code = object()->TypeCode();
   AbstractDataArray * a = GetArrayOfExactType(name, code);
   // Without such a field or item the call becomes a plain add, and (index) is dropped: index 5 in
   // a field of 2 items adds one item and leaves no gap.
   if ((okayToAdd) && ((a == nullptr) || (index >= a->GetNumItems()))) return AddFlat(name, object);
   if (a == nullptr) return STATUS_ERROR;
   if (code == TYPE_MESSAGE)
   {
      const Ref<Message> m = CastRef<Message>(object);
      return m() ? ReplaceMessage(okayToAdd, name, index, m) : STATUS_ERROR;
   }
   // The line below passes the address of a Ref as raw item data, which fits just the arrays that
   // hold Ref<FlatCountable>.
   if (IsByteBufferTypeCode(code) == false) return STATUS_ERROR;
   return a->ReplaceDataItem(index, &object, sizeof(object));
}

}  // namespace norvex
