#include "util/DataIO.h"
#include "util/Flattenable.h"

#include <cstring>

namespace norvex {

int64 DataIO::GetLength()
{
   const int64 origPos = GetPosition();
   if (origPos < 0) return -1;
   if (Seek(0, IO_SEEK_END) != STATUS_OK) return -1;
   const int64 len = GetPosition();
   if (Seek(origPos, IO_SEEK_SET) != STATUS_OK) return -1;
   return len;
}

// Repeats one transfer call on the rest of the data until all of it has moved
// or a call moves nothing (would-block, end of stream or error).
template <class BytePtr, class Transfer> static uint32 TransferFully(BytePtr bytes, uint32 size, Transfer transfer)
{
   uint32 done = 0;
   while (done < size)
   {
      const uint32 left = size - done;
      const int32 r = transfer(bytes + done, left);
      if (r <= 0) break;
      done += (static_cast<uint32>(r) > left) ? left : static_cast<uint32>(r);
   }
   return done;
}

uint32 DataIO::WriteFully(const void * buffer, uint32 size)
{
   return TransferFully(static_cast<const uint8 *>(buffer), size, [this](const uint8 * b, uint32 n) { return Write(b, n); });
}

uint32 DataIO::ReadFully(void * buffer, uint32 size)
{
   return TransferFully(static_cast<uint8 *>(buffer), size, [this](uint8 * b, uint32 n) { return Read(b, n); });
}

// ---- Flattenable's stream forms ----

namespace {

// Scratch area of a flat copy: a stack buffer for small sizes, else a heap array.
class FlatScratch
{
public:
   FlatScratch(uint32 numBytes, const char * oomFile, int oomLine)
      : _heap((numBytes > sizeof(_stack)) ? NewArray<uint8>(numBytes) : nullptr)
   {
      _bytes = (numBytes > sizeof(_stack)) ? _heap : _stack;
      if (_bytes == nullptr) NORVEX_OUT_OF_MEMORY(oomFile, oomLine);
   }
   ~FlatScratch() { delete [] _heap; }

   FlatScratch(const FlatScratch &) = delete;
   FlatScratch & operator=(const FlatScratch &) = delete;

   /** The scratch bytes, or null when they could not be allocated. */
   uint8 * GetBytes() const { return _bytes; }

private:
   uint8 _stack[256];
   uint8 * _heap;
   uint8 * _bytes;
};

}  // anonymous namespace

static const uint32 FLAT_SIZE_HEADER_BYTES = sizeof(uint32);

status_t Flattenable::FlattenToDataIO(DataIO & out, bool addSizeHeader) const
{
   const uint32 flatSize = FlattenedSize();
   const uint32 headerSize = addSizeHeader ? FLAT_SIZE_HEADER_BYTES : 0;
   if (flatSize > NO_LIMIT - headerSize) return STATUS_ERROR;  // the total would not fit in 32 bits
   const uint32 total = flatSize + headerSize;

   FlatScratch scratch(total, "../system/SetupSystem", 387);
   uint8 * bytes = scratch.GetBytes();
   if (bytes == nullptr) return STATUS_ERROR;

   if (addSizeHeader) memcpy(bytes, &flatSize, FLAT_SIZE_HEADER_BYTES);  // machine byte order
   Flatten(bytes + headerSize);
   return (out.WriteFully(bytes, total) == total) ? STATUS_OK : STATUS_ERROR;
}

status_t Flattenable::UnflattenFromDataIO(DataIO & in, int32 readSize, uint32 maxReadSize)
{
   uint32 size;
   if (readSize < 0)
   {
      uint8 header[FLAT_SIZE_HEADER_BYTES];
      if (in.ReadFully(header, sizeof(header)) < sizeof(header)) return STATUS_ERROR;
      memcpy(&size, header, sizeof(size));
   }
   else size = static_cast<uint32>(readSize);
   if (size > maxReadSize) return STATUS_ERROR;

   FlatScratch scratch(size, "../system/SetupSystem", 422);
   uint8 * bytes = scratch.GetBytes();
   if (bytes == nullptr) return STATUS_ERROR;

   return (in.ReadFully(bytes, size) == size) ? Unflatten(bytes, size) : STATUS_ERROR;
}

}  // namespace norvex
