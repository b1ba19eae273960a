/*
 * Copies one object into another through its flat bytes, and moves those bytes in and out of a
 * ByteBuffer. CopyTo() and CopyFrom() both end in the receiver's CopyFromImplementation(), which a
 * class may override.
 */
#include "util/Flattenable.h"

#include "util/ByteBuffer.h"

namespace norvex {

bool Flattenable::AllowsTypeCode(uint32 code) const
{
   return (code == TYPE_RAW_DATA) || (code == TypeCode());
}

status_t Flattenable::CopyTo(Flattenable & target) const
{
   if (&target == this) return STATUS_OK;
   // The receiver decides, so a copy may work one way only: by the default rule a TYPE_RAW_DATA
   // source fits every target, but a raw target refuses other codes.
   if (!target.AllowsTypeCode(TypeCode())) return STATUS_ERROR;
   return target.CopyFromImplementation(*this);
}

status_t Flattenable::CopyFrom(const Flattenable & source)
{
   if (&source == this) return STATUS_OK;
   if (!AllowsTypeCode(source.TypeCode())) return STATUS_ERROR;
   return CopyFromImplementation(source);
}

status_t Flattenable::CopyFromImplementation(const Flattenable & source)
{
   // Small flat forms go through the stack; larger ones get a block for the call.
   const uint32 n = source.FlattenedSize();
   uint8 smallBuf[256];
   uint8 * scratch = smallBuf;
   // 256 bytes still fit the stack array; 257 take a heap block.
   if (n > sizeof(smallBuf))
   {
      scratch = NewArray<uint8>(n);
      if (scratch == nullptr)
      {
         NORVEX_OUT_OF_MEMORY("../system/SetupSystem", 440);
         return STATUS_ERROR;
      }
   }
   source.Flatten(scratch);
   const status_t ret = Unflatten(scratch, n);
   // The bytes end with this call, so Unflatten() must not keep pointers into them.
   if (scratch != smallBuf) delete [] scratch;
   return ret;
}

Ref<ByteBuffer> Flattenable::FlattenToByteBuffer() const
{
   const uint32 n = FlattenedSize();
   Ref<ByteBuffer> buf = GetByteBufferFromPool(n);
   // An empty flat form skips Flatten() but still returns its buffer.
   if ((buf()) && (n > 0)) Flatten(buf()->GetBuffer());
   return buf;
}

status_t Flattenable::FlattenToByteBuffer(ByteBuffer & out) const
{
   const uint32 n = FlattenedSize();
   if (out.SetNumBytes(n, false) != STATUS_OK) return STATUS_ERROR;
   if (n > 0) Flatten(out.GetBuffer());
   return STATUS_OK;
}

status_t Flattenable::UnflattenFromByteBuffer(const ByteBuffer & in)
{
   return Unflatten(in.GetBuffer(), in.GetNumBytes());
}

}  // namespace norvex
