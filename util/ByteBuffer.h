// ByteBuffer: the reference-counted byte array behind every raw payload
// (message byte items, frame bodies, compressed blocks). It owns its
// allocation; an optional IMemoryAllocationStrategy (not owned) replaces the C
// allocator for it. ByteBuffers are normally taken from a pool with
// GetByteBufferFromPool() and go back there when their last Ref is dropped;
// idle pooled buffers keep allocations of up to 100 bytes for reuse.
#ifndef NORVEX_BYTEBUFFER_H
#define NORVEX_BYTEBUFFER_H

#include <cstring>

#include "util/NorvexDefs.h"
#include "util/ChangeStamp.h"
#include "util/Flattenable.h"
#include "util/ObjectPool.h"

namespace norvex {

/** Replaces the C allocator for a ByteBuffer's block. */
class IMemoryAllocationStrategy
{
public:
   virtual ~IMemoryAllocationStrategy() {}
   /** A new block of (size) bytes, or null. */
   virtual void * Malloc(size_t size) = 0;
   /** The block resized to (newSize) bytes (contents kept when retainData), or null with the old block untouched. */
   virtual void * Realloc(void * oldBuf, size_t newSize, size_t oldSize, bool retainData) = 0;
   /** Releases a block of (size) bytes. */
   virtual void Free(void * buf, size_t size) = 0;
};

class ByteBuffer : public FlatCountable
{
public:
   /** (numBytes) bytes, copied from (optBuffer) when given; sizes beyond 32 bits fail as out of memory. */
   explicit ByteBuffer(uint64 numBytes = 0, const uint8 * optBuffer = nullptr, IMemoryAllocationStrategy * optStrategy = nullptr);
   ByteBuffer(const ByteBuffer & copyMe);
   virtual ~ByteBuffer() {Clear(true);}

   /** Copies the other's valid bytes; on failure this buffer ends up empty. */
   ByteBuffer & operator=(const ByteBuffer & rhs);

   // ---- Flattenable ----
   virtual bool IsFixedSize() const {return false;}
   virtual uint32 TypeCode() const {return TYPE_RAW_DATA;}
   virtual uint32 FlattenedSize() const {return _numValidBytes;}
   virtual void Flatten(uint8 * buffer) const {if (_numValidBytes > 0) memcpy(buffer, _buffer, _numValidBytes);}
   virtual bool AllowsTypeCode(uint32 /*code*/) const {return true;}
   virtual status_t Unflatten(const uint8 * buffer, uint32 size) {return SetBuffer(size, buffer);}
   virtual status_t CopyFromImplementation(const Flattenable & source);
   /** Every change of the bytes or the count (and every writable pointer handed out) takes a
     * new stamp, so a message holding this buffer can trust a copy of its flat bytes. */
   virtual bool GetContentChangeStamp(uint64 & retStamp) const;

   /** Resizes to (numBytes) and copies them from (optBuffer), which may lie inside our own block.
     * Without a source the contents are left as they happen to be. */
   status_t SetBuffer(uint64 numBytes, const uint8 * optBuffer);
   /** Sets the valid byte count, growing the block to exactly that size when needed; never shrinks it. */
   status_t SetNumBytes(uint64 newNumBytes, bool retainData)
   {
      // The usual case, a pooled buffer whose block is large enough, without a call.
      if (newNumBytes <= _numAllocatedBytes) {NoteChange(); _numValidBytes = static_cast<uint32>(newNumBytes); return STATUS_OK;}
      return GrowBlock(newNumBytes, retainData);
   }
   /** Takes ownership of (block), which holds (numBytes) bytes; we free it later. */
   void AdoptBuffer(uint32 numBytes, uint8 * block);
   /** Hands our block to the caller, who then owns it; we end up empty. */
   uint8 * ReleaseBuffer();
   /** Shrinks the block to the valid bytes (with none valid, releases it). */
   status_t FreeExtraBytes();
   /** Drops the contents; with (releaseBuffers) the block is freed as well. */
   void Clear(bool releaseBuffers = false);

   /** A writable pointer: handing it out counts as a change of the content (made now). */
   uint8 * GetBuffer() {NoteChange(); return _buffer;}
   const uint8 * GetBuffer() const {return _buffer;}
   uint8 * operator()() {NoteChange(); return _buffer;}
   const uint8 * operator()() const {return _buffer;}
   uint32 GetNumBytes() const {return _numValidBytes;}
   uint32 GetNumAllocatedBytes() const {return _numAllocatedBytes;}
   /** The valid bytes as data: never null, and with 0 valid bytes always the same empty
     * area, whether or not a block is allocated, so that readers of a buffer's contents
     * answer alike for fresh and recycled buffers. */
   const uint8 * GetData() const {return (_numValidBytes > 0) ? _buffer : EmptyData();}
   void SetMemoryAllocationStrategy(IMemoryAllocationStrategy * strategy) {_allocStrategy = strategy;}
   IMemoryAllocationStrategy * GetMemoryAllocationStrategy() const {return _allocStrategy;}

   bool operator==(const ByteBuffer & rhs) const;
   bool operator!=(const ByteBuffer & rhs) const {return !(*this == rhs);}

   /** Exchanges block, counts and strategy with (other). */
   void SwapContents(ByteBuffer & other);

   /** For the pool's recycle callback: a buffer no one holds is in no cached copy, so its
     * next changes need no new stamp (the next look at it takes one). */
   void ForgetChangeStamp() {_changeStamp = 0;}

private:
   static const uint8 * EmptyData() {static const uint8 empty[1] = {0}; return empty;}

   void FreeBlock(uint8 * block, uint32 size) const;
   // SetNumBytes() beyond the block's size.
   status_t GrowBlock(uint64 newNumBytes, bool retainData);
   // A change marks the stamp as due; the next GetContentChangeStamp() takes the new stamp,
   // which is then later than the change. Only the first change after a stamp was taken
   // moves the process-wide counter (so that GetLatestChangeStamp() shows it): buffers no
   // message looks at (frame bodies, gather buffers) never pay for an atomic step.
   void NoteChange() {if (_changeStamp != 0) {_changeStamp = 0; (void) NewChangeStamp();}}

   mutable uint64 _changeStamp;  // 0: changed since the last stamp was taken
   uint8 * _buffer;
   uint32 _numValidBytes;
   uint32 _numAllocatedBytes;
   IMemoryAllocationStrategy * _allocStrategy;
};

typedef Ref<ByteBuffer> ByteBufferRef;

/** The pool of ByteBuffers (created on first use, never destroyed). */
ObjectPool<ByteBuffer> * GetByteBufferPool();

/** A pooled ByteBuffer of (numBytes) bytes, copied from (optBuffer) when given; a null Ref on failure. */
Ref<ByteBuffer> GetByteBufferFromPool(uint64 numBytes = 0, const uint8 * optBuffer = nullptr);

/** A pooled copy of (copyMe)'s valid bytes; a null Ref exactly when the copy failed. */
Ref<ByteBuffer> GetByteBufferFromPool(const ByteBuffer & copyMe);

/** The largest allocation an idle pooled ByteBuffer keeps. */
constexpr uint32 BYTE_BUFFER_POOL_MAX_KEPT_BYTES = 100;

/** The pool's recycle callback: contents dropped; the block is kept only when its allocation
  * is BYTE_BUFFER_POOL_MAX_KEPT_BYTES or less (whatever the valid bytes were), else freed. */
void ClearBufferFunc(ByteBuffer * buf, void * userData);

}  // namespace norvex

#endif
