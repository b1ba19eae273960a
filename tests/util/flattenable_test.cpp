/*
 * Checks what Flattenable offers its subclasses: bounded reads and plain writes at a moving
 * offset, copies between objects of different type codes, and conversion to and from ByteBuffer.
 * Filler plays source and target in the copy tests; it counts its Unflatten() calls and rejects
 * mixed bytes, so a test can see whether a copy got through and arrived whole. The scratch-memory
 * test clears the recorded allocation sizes just before each copy, and makes allocations fail only
 * around the one copy that must report it. The last test checks the little-endian helpers both by
 * round trip and byte by byte.
 */
#include "util/Flattenable.h"
#include "util/ByteBuffer.h"
#include "util/ByteOrder.h"
#include "util/String.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/alloc_hook_support.h"

using namespace norvex;
using norvex_test::AllocHookTest;

namespace {

// A flattenable of any size and type code: its flat form is (size) copies of (fill).
class Filler : public Flattenable
{
public:
   Filler(uint32 code, uint32 size, uint8 fill) : _code(code), _size(size), _fill(fill) {}

   bool IsFixedSize() const override {return false;}
   uint32 TypeCode() const override {return _code;}
   uint32 FlattenedSize() const override {return _size;}
   void Flatten(uint8 * buffer) const override {memset(buffer, _fill, _size);}
   // Accepts only bytes that are all alike, so a partly filled scratch buffer is noticed. On a
   // mismatch it returns before _size and _fill change, though the call is already counted.
   status_t Unflatten(const uint8 * buffer, uint32 size) override
   {
      unflattenCalls++;
      // Starting at 1 keeps size 0 from touching the buffer at all.
      for (uint32 i = 1; i < size; i++) if (buffer[i] != buffer[0]) return STATUS_ERROR;
      _size = size;
      _fill = size ? buffer[0] : 0;
      return STATUS_OK;
   }

   uint32 _code, _size;
   uint8 _fill;
   int unflattenCalls = 0;
};

TEST(FlattenableData, ReadDataChecksBoundsWithoutWrapping)
{
   uint8 in[100];
   for (int i = 0; i < 100; i++) in[i] = static_cast<uint8>(i);
   struct Case {uint32 size, offset, length; bool ok;};
   // An offset equal to the size is valid for a zero-length read, but one past it isn't. 96 + 4
   // just reaches 100, and 97 + 4 is one too many. In the last two rows the sum wraps to 8 and to
   // 0, so a check that adds offset and length in 32 bits would let them through.
   const Case cases[] = {
      {100, 0, 100, true},
      {100, 96, 4, true},
      {100, 97, 4, false},
      {100, 100, 0, true},
      {100, 101, 0, false},
      {100, 0, 101, false},
      {100, 0xFFFFFFF0u, 0x20u, false},   // offset + length wraps to 0x10 in 32 bits
      {100, 0x10u, 0xFFFFFFF8u, false},
      {100, 0xFFFFFFFFu, 1, false},
   };
   for (const Case & c : cases)
   {
      uint32 offset = c.offset;
      uint8 out[128];
      // 0xEE is 238, which doesn't occur among the input values 0 to 99, so any copied byte is
      // visible.
      memset(out, 0xEE, sizeof(out));
      const status_t r = Flattenable::ReadData(in, c.size, &offset, out, c.length);
      EXPECT_EQ(r, c.ok ? STATUS_OK : STATUS_ERROR) << c.offset << "+" << c.length;
      if (c.ok)
      {
         EXPECT_EQ(offset, c.offset + c.length);
         // Each input byte equals its index, so the first byte copied must equal the starting
         // offset.
         if (c.length) {EXPECT_EQ(out[0], static_cast<uint8>(c.offset));}
      }
      else
      {
         EXPECT_EQ(offset, c.offset) << "offset unchanged on failure";
         EXPECT_EQ(out[0], 0xEE) << "nothing copied on failure";
      }
   }
}

TEST(FlattenableData, WriteDataAdvances)
{
   uint8 out[8] = {0};
   uint32 offset = 0;
   // WriteData() is given no buffer size, so the caller has to provide the room: 5 of the 8 bytes
   // here.
   Flattenable::WriteData(out, &offset, "abc", 3);
   Flattenable::WriteData(out, &offset, "de", 2);
   // A null source is accepted with length 0 and leaves the offset at 5.
   Flattenable::WriteData(out, &offset, nullptr, 0);
   EXPECT_EQ(offset, 5u);
   EXPECT_EQ(memcmp(out, "abcde", 5), 0);
}

TEST(FlattenableCopy, TypeCodesDecideWhatMayBeCopied)
{
   struct Case {uint32 targetCode, sourceCode; bool allowed;};
   // Equal codes pass, and so does a raw-data source into a typed target; two different typed
   // codes don't.
   const Case cases[] = {
      {TYPE_POINT, TYPE_POINT, true},
      {TYPE_POINT, TYPE_RAW_DATA, true},
      {TYPE_POINT, TYPE_RECT, false},
      {TYPE_STRING, TYPE_MESSAGE, false},
   };
   for (const Case & c : cases)
   {
      // Size and fill both differ from the source's, so either one shows whether the target was
      // overwritten.
      Filler target(c.targetCode, 3, 'T');
      const Filler source(c.sourceCode, 5, 'S');
      EXPECT_EQ(target.CopyFrom(source), c.allowed ? STATUS_OK : STATUS_ERROR);
      EXPECT_EQ(target._size, c.allowed ? 5u : 3u);
      EXPECT_EQ(target._fill, c.allowed ? 'S' : 'T');

      Filler target2(c.targetCode, 3, 'T');
      EXPECT_EQ(source.CopyTo(target2), c.allowed ? STATUS_OK : STATUS_ERROR);
      EXPECT_EQ(target2.unflattenCalls, c.allowed ? 1 : 0) << "a refused copy leaves the target alone";
   }

   // Copying an object onto itself succeeds without going through Unflatten().
   Filler self(TYPE_POINT, 4, 'x');
   EXPECT_EQ(self.CopyFrom(self), STATUS_OK);
   EXPECT_EQ(self.CopyTo(self), STATUS_OK);
   EXPECT_EQ(self.unflattenCalls, 0);

   String s("keep");
   const Filler point(TYPE_POINT, 8, 'p');
   EXPECT_EQ(s.CopyFrom(point), STATUS_ERROR);
   EXPECT_STREQ(s(), "keep");
   // The ByteBuffer takes the same 8 point bytes that the String has just refused.
   ByteBuffer b;
   EXPECT_EQ(b.CopyFrom(point), STATUS_OK);
   EXPECT_EQ(b.GetNumBytes(), 8u);
}

class FlattenableScratchTest : public AllocHookTest {};

TEST_F(FlattenableScratchTest, SmallCopiesUseTheStackLargeOnesAHeapBlock)
{
   struct Case {uint32 size; bool heap;};
   // No header is involved here, so 256 bytes is the largest flat size that stays on the stack.
   const Case cases[] = {{0, false}, {1, false}, {256, false}, {257, true}, {5000, true}};
   for (const Case & c : cases)
   {
      Filler target(TYPE_POINT, 0, 0);
      const Filler source(TYPE_POINT, c.size, 'z');
      AllocSizes().clear();
      EXPECT_EQ(target.CopyFrom(source), STATUS_OK);
      EXPECT_EQ(target._size, c.size);
      EXPECT_EQ(AllocSizes().size(), c.heap ? 1u : 0u) << c.size;
   }

   // 300 bytes is above the stack limit, so the copy has to ask for the heap and meets the
   // failure. The target must keep its old 2 bytes.
   Filler target(TYPE_POINT, 2, 'k');
   const Filler big(TYPE_POINT, 300, 'z');
   FailAllocations(true);
   StartCapture();
   EXPECT_EQ(target.CopyFrom(big), STATUS_ERROR);
   const std::string out = EndCapture();
   FailAllocations(false);
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (../system/SetupSystem:440)"), std::string::npos) << out;
   EXPECT_EQ(target._size, 2u);
}

TEST(FlattenableByteBuffer, FlattenAndUnflattenThroughByteBuffers)
{
   const String s("through a buffer");
   Ref<ByteBuffer> buf = s.FlattenToByteBuffer();
   ASSERT_TRUE(buf() != nullptr);
   EXPECT_EQ(buf()->GetNumBytes(), s.FlattenedSize());
   // The flat form of a String includes its terminating zero: 16 characters make 17 bytes.
   EXPECT_EQ(memcmp(buf()->GetBuffer(), s(), s.Length() + 1), 0);

   String back;
   EXPECT_EQ(back.UnflattenFromByteBuffer(*buf()), STATUS_OK);
   EXPECT_EQ(back, s);

   // Flattening into an existing buffer sets its size to the flat size: 1000 goes down to 3 for
   // "xy" and its zero.
   ByteBuffer out(1000, nullptr);
   EXPECT_EQ(String("xy").FlattenToByteBuffer(out), STATUS_OK);
   EXPECT_EQ(out.GetNumBytes(), 3u);
   EXPECT_EQ(memcmp(out.GetBuffer(), "xy", 3), 0);

   const Filler nothing(TYPE_POINT, 0, 0);
   // An empty flat form still gives a buffer, of zero bytes, so a null reference isn't the sign of
   // empty data.
   Ref<ByteBuffer> empty = nothing.FlattenToByteBuffer();
   ASSERT_TRUE(empty() != nullptr);
   EXPECT_EQ(empty()->GetNumBytes(), 0u);
   ByteBuffer none;
   EXPECT_EQ(nothing.FlattenToByteBuffer(none), STATUS_OK);
   // Unflattening from zero bytes succeeds and replaces the old text with an empty one.
   String fromNothing("x");
   EXPECT_EQ(fromNothing.UnflattenFromByteBuffer(none), STATUS_OK);
   EXPECT_STREQ(fromNothing(), "");
}

TEST(FlattenableByteBuffer, FlatCountableIsCountedAndFlattenable)
{
   Ref<FlatCountable> fc(GetByteBufferFromPool(2, reinterpret_cast<const uint8 *>("ok")));
   ASSERT_TRUE(fc() != nullptr);
   EXPECT_EQ(fc()->TypeCode(), TYPE_RAW_DATA);
   EXPECT_EQ(fc()->GetRefCount(), 1u);
}

TEST(ByteOrderHelpers, LittleEndianAtAnyAlignment)
{
   uint8 buf[16];
   memset(buf, 0, sizeof(buf));
   // The offsets in this test are mostly odd, so the helpers can't rely on aligned access.
   WriteLE16(buf + 1, 0x1234);
   EXPECT_EQ(buf[1], 0x34); EXPECT_EQ(buf[2], 0x12);
   EXPECT_EQ(ReadLE16(buf + 1), 0x1234);

   WriteLE32(buf + 3, 0x456E6330u);  // 'Enc0' travels as 30 63 6E 45
   const uint8 enc0[] = {0x30, 0x63, 0x6E, 0x45};
   EXPECT_EQ(memcmp(buf + 3, enc0, 4), 0);
   EXPECT_EQ(ReadLE32(buf + 3), FourCharCode("Enc0"));

   WriteLE64(buf + 5, 0x0102030405060708ull);
   const uint8 le64[] = {8, 7, 6, 5, 4, 3, 2, 1};
   EXPECT_EQ(memcmp(buf + 5, le64, 8), 0);
   EXPECT_EQ(ReadLE64(buf + 5), 0x0102030405060708ull);

   // -2 is 0xFFFFFFFE as unsigned, which shows that the signed helpers pass the bits through
   // unchanged.
   WriteLEInt32(buf, -2);
   EXPECT_EQ(ReadLE32(buf), 0xFFFFFFFEu);
   EXPECT_EQ(ReadLEInt32(buf), -2);
   WriteLEInt16(buf, -3);
   EXPECT_EQ(ReadLEInt16(buf), -3);
   WriteLEInt64(buf + 1, -4);
   EXPECT_EQ(ReadLEInt64(buf + 1), -4);

   // Comparing the bytes as well as the round trip catches a writer and a reader that are wrong in
   // the same way.
   WriteLEFloat(buf + 1, 1.0f);  // 0x3F800000
   const uint8 one[] = {0x00, 0x00, 0x80, 0x3F};
   EXPECT_EQ(memcmp(buf + 1, one, 4), 0);
   EXPECT_EQ(ReadLEFloat(buf + 1), 1.0f);

   WriteLEDouble(buf + 3, -2.5);  // 0xC004000000000000
   const uint8 m25[] = {0, 0, 0, 0, 0, 0, 0x04, 0xC0};
   EXPECT_EQ(memcmp(buf + 3, m25, 8), 0);
   EXPECT_EQ(ReadLEDouble(buf + 3), -2.5);
}

}  // namespace
