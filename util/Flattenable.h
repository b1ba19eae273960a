// Flattenable: the interface of every object that has a 32-bit type code and
// a flat byte form (strings, points, rects, byte buffers, messages, field
// arrays), plus the generic copy between such objects and the helpers that
// move a flat form through a ByteBuffer. FlatCountable adds reference
// counting for the objects that are shared through Refs.
#ifndef NORVEX_FLATTENABLE_H
#define NORVEX_FLATTENABLE_H

#include <cstring>

#include "util/NorvexDefs.h"
#include "util/RefCount.h"

namespace norvex {

class ByteBuffer;
class DataIO;

class Flattenable
{
public:
   Flattenable() {}
   virtual ~Flattenable() {}

   /** True when every object of the class has the same flat size. */
   virtual bool IsFixedSize() const = 0;
   /** The type code of the flat form. */
   virtual uint32 TypeCode() const = 0;
   /** Number of bytes that Flatten() writes. */
   virtual uint32 FlattenedSize() const = 0;
   /** Writes exactly FlattenedSize() bytes into (buffer). */
   virtual void Flatten(uint8 * buffer) const = 0;
   /** Whether Unflatten() accepts data of the given type code. Default: RAWT or our own code. */
   virtual bool AllowsTypeCode(uint32 code) const;
   /** Restores this object from (size) bytes of flat data. */
   virtual status_t Unflatten(const uint8 * buffer, uint32 size) = 0;
   /** Copies (source) into this object. Default: flatten it into a scratch area and Unflatten that. */
   virtual status_t CopyFromImplementation(const Flattenable & source);

   /** Copies this object into (target), if the target allows our type code. */
   status_t CopyTo(Flattenable & target) const;
   /** Copies (source) into this object, if we allow the source's type code. */
   status_t CopyFrom(const Flattenable & source);

   /** A pooled ByteBuffer holding our flat form; a null Ref when none can be had. */
   Ref<ByteBuffer> FlattenToByteBuffer() const;
   /** Resizes (out) to our flat size and flattens into it. */
   status_t FlattenToByteBuffer(ByteBuffer & out) const;
   /** Unflatten() from the valid bytes of (in). */
   status_t UnflattenFromByteBuffer(const ByteBuffer & in);

   // Moving a flat form through a byte stream; defined with DataIO.
   status_t FlattenToDataIO(DataIO & out, bool addSizeHeader) const;
   status_t UnflattenFromDataIO(DataIO & in, int32 readSize, uint32 maxReadSize);

   /** Copies (blockSize) bytes to outBuf at *writeOffset and advances the offset. */
   static void WriteData(uint8 * outBuf, uint32 * writeOffset, const void * copyFrom, uint32 blockSize)
   {
      if (blockSize > 0) memcpy(outBuf + *writeOffset, copyFrom, blockSize);
      *writeOffset += blockSize;
   }

   /** Copies (blockSize) bytes from inBuf at *readOffset and advances the offset;
     * STATUS_ERROR (nothing copied) when they do not lie within the (inputBufferBytes) bytes.
     */
   static status_t ReadData(const uint8 * inBuf, uint32 inputBufferBytes, uint32 * readOffset, void * copyTo, uint32 blockSize)
   {
      if ((blockSize > inputBufferBytes) || (*readOffset > inputBufferBytes - blockSize)) return STATUS_ERROR;
      if (blockSize > 0) memcpy(copyTo, inBuf + *readOffset, blockSize);
      *readOffset += blockSize;
      return STATUS_OK;
   }
};

/** A reference-counted Flattenable: the base of Message, ByteBuffer and the message field arrays. */
class FlatCountable : public RefCountable, public Flattenable
{
public:
   FlatCountable() {}
   virtual ~FlatCountable() {}

   /** For an object whose every content change is seen: true, with (retStamp) the change stamp
     * (util/ChangeStamp.h) of its latest change. The default is false: the object may change
     * unseen, so a copy of its flat bytes can never be trusted later. */
   virtual bool GetContentChangeStamp(uint64 & retStamp) const {(void) retStamp; return false;}
};

}  // namespace norvex

#endif
