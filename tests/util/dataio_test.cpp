// DataIO's own operations and Flattenable's stream forms, over an in-memory stream.
#include "util/DataIO.h"
#include "util/Flattenable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace norvex;

namespace {

// A seekable in-memory stream; (_writeLimit) caps how many bytes it accepts in all.
class MemoryDataIO : public DataIO
{
public:
   explicit MemoryDataIO(uint32 writeLimit = NO_LIMIT) : _writeLimit(writeLimit) {}

   // Hands out at most what is left from _pos on. A request for zero bytes takes the same path as
   // the end of the stream and also gives -1.
   virtual int32 Read(void * buffer, uint32 size)
   {
      // Seek() may put _pos past the end, so the subtraction is made only when bytes remain;
      // otherwise the unsigned difference would wrap to a huge count.
      const uint64 left = (_pos < _bytes.size()) ? (_bytes.size() - _pos) : 0;
      const uint32 n = (size < left) ? size : static_cast<uint32>(left);
      if (n == 0) return -1;  // end of stream
      memcpy(buffer, _bytes.data() + _pos, n);
      _pos += n;
      _bytesRead += n;
      return static_cast<int32>(n);
   }
   // _writeLimit is a budget that goes down with each write: with a limit of 5, a write of 8 takes
   // 5 bytes and the next one returns 0, not an error code.
   virtual int32 Write(const void * buffer, uint32 size)
   {
      uint32 n = (size < _writeLimit) ? size : _writeLimit;
      if (n == 0) return 0;
      _writeLimit -= n;
      // Grows only when the write runs past the end, so overwriting after a seek back keeps the
      // tail. A gap left by a seek past the end is filled with zeros.
      if (_bytes.size() < _pos + n) _bytes.resize(_pos + n);
      memcpy(_bytes.data() + _pos, buffer, n);
      _pos += n;
      return static_cast<int32>(n);
   }
   virtual status_t Seek(int64 offset, int whence)
   {
      const int64 base = (whence == IO_SEEK_SET) ? 0 : ((whence == IO_SEEK_CUR) ? static_cast<int64>(_pos) : static_cast<int64>(_bytes.size()));
      // A bad whence or a negative target is refused before _pos changes. A target past the end is
      // accepted.
      if ((whence < IO_SEEK_SET) || (whence > IO_SEEK_END) || (base + offset < 0)) return STATUS_ERROR;
      _pos = static_cast<uint64>(base + offset);
      return STATUS_OK;
   }
   virtual int64 GetPosition() const { return static_cast<int64>(_pos); }
   virtual void FlushOutput() {}
   virtual void Shutdown() {}
   virtual int GetSelectSocket() const { return -1; }

   std::vector<uint8> _bytes;
   uint64 _pos = 0;
   // Counts the bytes Read() really handed out, so a test can tell whether a refused transfer had
   // already touched the body.
   uint64 _bytesRead = 0;
   uint32 _writeLimit;
};

// A raw-data flattenable of any size.
class Blob : public Flattenable
{
public:
   // Bytes count up from the seed and wrap at 256: with seed 7, byte 249 is 0. A shifted or
   // missing byte therefore shows in a comparison.
   explicit Blob(uint32 size = 0, uint8 seed = 0) { for (uint32 i = 0; i < size; i++) _data.push_back(static_cast<uint8>(seed + i)); }
   virtual bool IsFixedSize() const { return false; }
   virtual uint32 TypeCode() const { return TYPE_RAW_DATA; }
   virtual uint32 FlattenedSize() const { return static_cast<uint32>(_data.size()); }
   // An empty vector may give a null data(), which memcpy must not be passed even for zero bytes.
   virtual void Flatten(uint8 * buffer) const { if (_data.size()) memcpy(buffer, _data.data(), _data.size()); }
   virtual status_t Unflatten(const uint8 * buffer, uint32 size) { _data.assign(buffer, buffer + size); return STATUS_OK; }

   std::vector<uint8> _data;
};

bool FailEveryAllocation(size_t) { return true; }

// Makes every library allocation fail while it lives.
struct AllocationsFail
{
   // The destructor clears the hook instead of putting back an earlier one, so these guards must
   // not be nested.
   AllocationsFail() { SetAllocationFailureHook(FailEveryAllocation); }
   ~AllocationsFail() { SetAllocationFailureHook(nullptr); }
};

// MemoryDataIO overrides none of GetLength(), GetOutputStallLimit(), HasBufferedOutput(),
// WriteBufferedOutput() and GetReadByteTimeStamp(), so the inherited versions run here.
// GetLength() has to restore position 3 after its seeks.
TEST(DataIOTest, LengthSeeksToTheEndAndBack)
{
   MemoryDataIO io;
   EXPECT_EQ(io.WriteFully("abcdefgh", 8), 8u);
   ASSERT_EQ(io.Seek(3, DataIO::IO_SEEK_SET), STATUS_OK);
   EXPECT_EQ(io.GetLength(), 8);
   EXPECT_EQ(io.GetPosition(), 3);
   EXPECT_EQ(io.GetOutputStallLimit(), TIME_NEVER);
   EXPECT_FALSE(io.HasBufferedOutput());
   io.WriteBufferedOutput();
   uint64 stamp = 0;
   EXPECT_EQ(io.GetReadByteTimeStamp(0, stamp), STATUS_ERROR);
}

TEST(DataIOTest, FullTransfersStopAtTheFirstShortCall)
{
   MemoryDataIO io(5);
   EXPECT_EQ(io.WriteFully("abcdefgh", 8), 5u);  // the stream takes only 5
   ASSERT_EQ(io.Seek(0, DataIO::IO_SEEK_SET), STATUS_OK);
   char buf[8];
   // After 5 bytes a further Read() would give -1, yet the result is the count transferred so far,
   // not that error.
   EXPECT_EQ(io.ReadFully(buf, sizeof(buf)), 5u);
   EXPECT_EQ(memcmp(buf, "abcde", 5), 0);
}

TEST(FlattenableStreamTest, RoundTripsWithAndWithoutSizeHeader)
{
   // With the 4-byte header, 252 and 253 make 256 and 257 bytes, the two sides of the stack
   // buffer's limit; 256 and 257 are the same two sides without a header.
   for (uint32 size : {0u, 1u, 252u, 253u, 256u, 257u, 5000u})
   {
      for (bool header : {true, false})
      {
         SCOPED_TRACE(std::to_string(size) + (header ? " with header" : " without header"));
         const Blob source(size, 7);
         MemoryDataIO io;
         ASSERT_EQ(source.FlattenToDataIO(io, header), STATUS_OK);
         ASSERT_EQ(io._bytes.size(), size + (header ? 4u : 0u));
         if (header)
         {
            uint32 stored;
            memcpy(&stored, io._bytes.data(), sizeof(stored));  // machine byte order
            EXPECT_EQ(stored, size);
         }

         ASSERT_EQ(io.Seek(0, DataIO::IO_SEEK_SET), STATUS_OK);
         // Starts with three bytes of its own, so the size 0 case proves that old contents are
         // replaced.
         Blob copy(3, 99);
         // A read size of -1 takes the size from the header. Without a header the stream can't
         // tell it, so the caller passes it.
         EXPECT_EQ(copy.UnflattenFromDataIO(io, header ? -1 : static_cast<int32>(size), NO_LIMIT), STATUS_OK);
         EXPECT_EQ(copy._data, source._data);
      }
   }
}

TEST(FlattenableStreamTest, ShortWritesAndReadsFail)
{
   // Header and body need 4 + 20 = 24 bytes, and the stream stops after 10.
   MemoryDataIO shortOut(10);
   EXPECT_EQ(Blob(20).FlattenToDataIO(shortOut, true), STATUS_ERROR);

   struct Case { const char * label; std::vector<uint8> bytes; int32 readSize; };
   // The first case has 3 of the 4 header bytes. The second announces 10 bytes on a little-endian
   // machine and holds 3. The third has no header and is one byte short of the 4 asked for.
   const Case cases[] = {
      {"truncated header",          {1, 0, 0},                 -1},
      {"body shorter than header",  {10, 0, 0, 0, 1, 2, 3},    -1},
      {"body shorter than asked",   {1, 2, 3},                 4},
   };
   for (const Case & c : cases)
   {
      MemoryDataIO in;
      in._bytes = c.bytes;
      Blob b;
      EXPECT_EQ(b.UnflattenFromDataIO(in, c.readSize, NO_LIMIT), STATUS_ERROR) << c.label;
   }
}

TEST(FlattenableStreamTest, MaxReadSizeIsCheckedBeforeTheBodyIsRead)
{
   struct Case { const char * label; int32 readSize; uint32 maxReadSize; status_t expected; uint64 bytesRead; };
   // With a header the limit applies to the body alone: 100 passes a limit of 100 though 104 bytes
   // are read, and 100 against 99 stops after the 4 header bytes. An explicit size treats all 104
   // stored bytes as body, so a limit of 103 fails before anything is read.
   const Case cases[] = {
      {"header above the limit",        -1, 99,  STATUS_ERROR, 4},
      {"header at the limit",           -1, 100, STATUS_OK,    104},
      {"explicit size above the limit", 104, 103, STATUS_ERROR, 0},
      {"explicit size at the limit",    104, 104, STATUS_OK,    104},
   };
   for (const Case & c : cases)
   {
      MemoryDataIO io;
      ASSERT_EQ(Blob(100).FlattenToDataIO(io, true), STATUS_OK);
      ASSERT_EQ(io.Seek(0, DataIO::IO_SEEK_SET), STATUS_OK);
      Blob b;
      EXPECT_EQ(b.UnflattenFromDataIO(io, c.readSize, c.maxReadSize), c.expected) << c.label;
      EXPECT_EQ(io._bytesRead, c.bytesRead) << c.label;
   }
}

TEST(FlattenableStreamTest, SmallCopiesUseTheStackLargeOnesReportOutOfMemory)
{
   struct Case { uint32 flatSize; bool header; bool direction_out; status_t expected; const char * oomLine; };
   // Writing puts header and body in one buffer, so 252 + 4 = 256 still fits the stack and 253 + 4
   // = 257 doesn't. Reading takes the header separately, so there the body alone may be 256.
   const Case cases[] = {
      {252, true,  true,  STATUS_OK,    nullptr},
      {253, true,  true,  STATUS_ERROR, "ERROR--OUT OF MEMORY!  (../system/SetupSystem:387)\n"},
      {256, false, true,  STATUS_OK,    nullptr},
      {256, true,  false, STATUS_OK,    nullptr},
      {257, true,  false, STATUS_ERROR, "ERROR--OUT OF MEMORY!  (../system/SetupSystem:422)\n"},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.flatSize);
      MemoryDataIO io;
      std::string out;
      if (c.direction_out)
      {
         testing::internal::CaptureStdout();
         {
            // The hook reaches the library's allocations, not the std::vector storage of Blob and
            // MemoryDataIO, so the small cases can still succeed.
            AllocationsFail failing;
            EXPECT_EQ(Blob(c.flatSize).FlattenToDataIO(io, c.header), c.expected);
         }
         out = testing::internal::GetCapturedStdout();
      }
      else
      {
         // The stream is filled while allocations still work, because writing 257 bytes plus a
         // header needs the heap itself.
         ASSERT_EQ(Blob(c.flatSize).FlattenToDataIO(io, c.header), STATUS_OK);
         ASSERT_EQ(io.Seek(0, DataIO::IO_SEEK_SET), STATUS_OK);
         Blob b;
         testing::internal::CaptureStdout();
         {
            AllocationsFail failing;
            EXPECT_EQ(b.UnflattenFromDataIO(io, -1, NO_LIMIT), c.expected);
         }
         out = testing::internal::GetCapturedStdout();
      }
      if (c.oomLine) { EXPECT_NE(out.find(c.oomLine), std::string::npos) << out; }
      else { EXPECT_EQ(out, ""); }
   }
}

}  // namespace
