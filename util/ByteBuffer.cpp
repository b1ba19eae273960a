/*
 * Manages one block per buffer, with one count for the valid bytes and another for the block's
 * size. Setting or copying contents goes through SetNumBytes(), which reuses a large enough block
 * and otherwise has GrowBlock() allocate exactly the requested size. Changes pass through
 * NoteChange(), so that the next GetContentChangeStamp() takes a new stamp. The pool functions
 * hand out recycled buffers, and ClearBufferFunc() decides whether a returning one keeps its
 * block.
 */
#include "util/ByteBuffer.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace norvex {

static const char * const BYTEBUFFER_SOURCE = "../util/ByteBuffer";

ByteBuffer::ByteBuffer(uint64 numBytes, const uint8 * optBuffer, IMemoryAllocationStrategy * optStrategy)
   : _changeStamp(0), _buffer(nullptr), _numValidBytes(0), _numAllocatedBytes(0), _allocStrategy(optStrategy)
{
   (void) SetBuffer(numBytes, optBuffer);
}

// The copy takes over the strategy pointer, whereas plain assignment leaves the target's own
// strategy in place.
ByteBuffer::ByteBuffer(const ByteBuffer & copyMe)
   : FlatCountable(), _changeStamp(0), _buffer(nullptr), _numValidBytes(0), _numAllocatedBytes(0), _allocStrategy(copyMe._allocStrategy)
{
   *this = copyMe;
}

ByteBuffer & ByteBuffer::operator=(const ByteBuffer & rhs)
{
   if ((this != &rhs) && (SetBuffer(rhs._numValidBytes, rhs._buffer) != STATUS_OK)) Clear(false);
   return *this;
}

status_t ByteBuffer::CopyFromImplementation(const Flattenable & source)
{
   NoteChange();
   const uint32 n = source.FlattenedSize();
   if (SetNumBytes(n, false) != STATUS_OK) return STATUS_ERROR;
   if (n > 0) source.Flatten(_buffer);
   return STATUS_OK;
}

void ByteBuffer::FreeBlock(uint8 * block, uint32 size) const
{
   if (block == nullptr) return;
   if (_allocStrategy) _allocStrategy->Free(block, size);
                  else FreeBytes(block);
}

status_t ByteBuffer::SetBuffer(uint64 numBytes, const uint8 * optBuffer)
{
   NoteChange();
   if ((optBuffer) && (_buffer))
   {
      // With a 100-byte block and a source at offset 40, up to 60 bytes are accepted; 61 are
      // refused and the contents stay as they were.
      const uintptr_t src   = reinterpret_cast<uintptr_t>(optBuffer);
      const uintptr_t start = reinterpret_cast<uintptr_t>(_buffer);
      if ((src >= start) && (src < start + _numAllocatedBytes))
      {
         // A source inside our own block: it must lie wholly within the block,
         // and then no reallocation is needed, only an overlapping move.
         if (numBytes > (start + _numAllocatedBytes) - src) return STATUS_ERROR;
         _numValidBytes = static_cast<uint32>(numBytes);
         if (numBytes > 0) memmove(_buffer, optBuffer, static_cast<size_t>(numBytes));
         return STATUS_OK;
      }
   }

   // The old contents are given up first, so a failed allocation leaves zero valid bytes, with the
   // old block still there for reuse.
   Clear(false);
   if (SetNumBytes(numBytes, false) != STATUS_OK) return STATUS_ERROR;
   if ((optBuffer) && (_buffer) && (numBytes > 0)) memcpy(_buffer, optBuffer, static_cast<size_t>(numBytes));
   return STATUS_OK;
}

status_t ByteBuffer::GrowBlock(uint64 newNumBytes, bool retainData)
{
   NoteChange();
   const int oomLine = retainData ? 37 : 49;
   if (newNumBytes > 0xFFFFFFFFu)
   {
      // Never wrap a size into 32 bits: report it as the allocation it would have been.
      NORVEX_OUT_OF_MEMORY(BYTEBUFFER_SOURCE, oomLine);
      return STATUS_ERROR;
   }

   const size_t n = static_cast<size_t>(newNumBytes);
   uint8 * newBuf;
   if (retainData)
   {
      // Without a block yet, this passes a null pointer and size 0, which a strategy's Realloc()
      // must accept. _buffer is assigned only after success, so a failure keeps the old block.
      newBuf = static_cast<uint8 *>(_allocStrategy ? _allocStrategy->Realloc(_buffer, n, _numAllocatedBytes, true) : ReallocBytes(_buffer, n));
      if (newBuf == nullptr) {NORVEX_OUT_OF_MEMORY(BYTEBUFFER_SOURCE, 37); return STATUS_ERROR;}
   }
   else
   {
      // The new block is obtained before the old one is freed, so a failure leaves the buffer
      // intact; for a moment both exist.
      newBuf = static_cast<uint8 *>(_allocStrategy ? _allocStrategy->Malloc(n) : AllocBytes(n));
      if (newBuf == nullptr) {NORVEX_OUT_OF_MEMORY(BYTEBUFFER_SOURCE, 49); return STATUS_ERROR;}
      FreeBlock(_buffer, _numAllocatedBytes);
   }
   _buffer = newBuf;
   _numValidBytes = _numAllocatedBytes = static_cast<uint32>(newNumBytes);
   return STATUS_OK;
}

// The block must be one that the current strategy, or FreeBytes() without one, can release,
// because FreeBlock() later passes it there.
void ByteBuffer::AdoptBuffer(uint32 numBytes, uint8 * block)
{
   NoteChange();
   if ((block) && (block == _buffer))
   {
      // Our own block: freeing it first would leave us holding freed memory. Only the
      // counts change, and never beyond the block's real size.
      _numValidBytes = (numBytes < _numAllocatedBytes) ? numBytes : _numAllocatedBytes;
      return;
   }
   Clear(true);
   _buffer = block;
   _numValidBytes = _numAllocatedBytes = block ? numBytes : 0;
}

uint8 * ByteBuffer::ReleaseBuffer()
{
   NoteChange();
   uint8 * ret = _buffer;
   _buffer = nullptr;
   _numValidBytes = _numAllocatedBytes = 0;
   return ret;
}

status_t ByteBuffer::FreeExtraBytes()
{
   if (_numValidBytes == 0) {Clear(true); return STATUS_OK;}
   if (_numAllocatedBytes > _numValidBytes)
   {
      // Bytes and count stay the same, so no change is noted; on failure the larger block remains
      // in place.
      uint8 * newBuf = static_cast<uint8 *>(_allocStrategy ? _allocStrategy->Realloc(_buffer, _numValidBytes, _numAllocatedBytes, true) : ReallocBytes(_buffer, _numValidBytes));
      if (newBuf == nullptr) return STATUS_ERROR;
      _buffer = newBuf;
      _numAllocatedBytes = _numValidBytes;
   }
   return STATUS_OK;
}

void ByteBuffer::Clear(bool releaseBuffers)
{
   NoteChange();
   if (releaseBuffers)
   {
      FreeBlock(_buffer, _numAllocatedBytes);
      _buffer = nullptr;
      _numAllocatedBytes = 0;
   }
   _numValidBytes = 0;
}

bool ByteBuffer::GetContentChangeStamp(uint64 & retStamp) const
{
   // Repeated calls return the same stamp until a change. If this takes 7, the next change uses up
   // 8 and resets the field, and the following call returns 9, provided nothing else takes a stamp
   // meanwhile.
   if (_changeStamp == 0) _changeStamp = NewChangeStamp();
   retStamp = _changeStamp;
   return true;
}

bool ByteBuffer::operator==(const ByteBuffer & rhs) const
{
   if (this == &rhs) return true;
   if (_numValidBytes != rhs._numValidBytes) return false;
   return (_numValidBytes == 0) || (memcmp(_buffer, rhs._buffer, _numValidBytes) == 0);
}

// The strategy must travel with the block it allocated, or the block would later be freed by the
// wrong allocator.
void ByteBuffer::SwapContents(ByteBuffer & other)
{
   NoteChange();
   other.NoteChange();
   std::swap(_buffer, other._buffer);
   std::swap(_numValidBytes, other._numValidBytes);
   std::swap(_numAllocatedBytes, other._numAllocatedBytes);
   std::swap(_allocStrategy, other._allocStrategy);
}

void ClearBufferFunc(ByteBuffer * buf, void * /*userData*/)
{
   // Forgetting the stamp first keeps the NoteChange() inside Clear() from advancing the shared
   // counter.
   buf->ForgetChangeStamp();
   buf->Clear(buf->GetNumAllocatedBytes() > BYTE_BUFFER_POOL_MAX_KEPT_BYTES);
}

ObjectPool<ByteBuffer> * GetByteBufferPool()
{
   static ImmortalObjectPool<ByteBuffer> _bufferPool(100, ClearBufferFunc);
   return _bufferPool.GetPool();
}

// Without a source, the bytes are not cleared: a recycled block may still show what it held
// before.
Ref<ByteBuffer> GetByteBufferFromPool(uint64 numBytes, const uint8 * optBuffer)
{
   ByteBuffer * buf = GetByteBufferPool()->ObtainObject();
   if (buf == nullptr) return Ref<ByteBuffer>();  // the pool has reported it
   Ref<ByteBuffer> ret(buf);
   // Fresh from the pool the buffer holds no valid bytes and no caller can point into its
   // block, so the bytes go in without SetBuffer()'s checks for a buffer in use.
   if (buf->SetNumBytes(numBytes, false) != STATUS_OK) return Ref<ByteBuffer>();  // goes back to the pool
   if ((optBuffer) && (numBytes > 0)) memcpy(buf->GetBuffer(), optBuffer, static_cast<size_t>(numBytes));
   return ret;
}

Ref<ByteBuffer> GetByteBufferFromPool(const ByteBuffer & copyMe)
{
   ByteBuffer * buf = GetByteBufferPool()->ObtainObject();
   if (buf == nullptr) return Ref<ByteBuffer>();
   Ref<ByteBuffer> ret(buf);
   // The pooled buffer keeps its own strategy; only the valid bytes of (copyMe) are taken over.
   if ((buf != &copyMe) && (buf->SetBuffer(copyMe.GetNumBytes(), copyMe.GetBuffer()) != STATUS_OK))
   {
      buf->Clear(false);
      return Ref<ByteBuffer>();
   }
   return ret;
}

}  // namespace norvex
