/*
 * Checks the zlib block codec against itself and against code that calls zlib directly. A block is
 * an 8-byte header, made of a magic word and the raw size in little-endian order, followed by
 * deflate output that ends in a sync flush. MakeBytes and ToBuffer build inputs, Bytes turns
 * buffers into vectors that gtest can compare, and the two reference classes read or write the
 * format without the codec. Those classes keep one z_stream from block to block, so dependent
 * blocks must be inflated in the order they were deflated, while the independent magic resets the
 * stream first.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <vector>

#include "iogateway/ZLibCodec.h"
#include "util/ByteOrder.h"

using namespace norvex;

namespace {

// Byte i is (i * seed) % 17 + i / 100, so seed 3 gives 2 + 2 = 4 at i = 250. The pattern repeats
// within each hundred bytes, which gives deflate matches to find, and it does not depend on n: a
// longer buffer with the same seed starts with the shorter one.
Ref<ByteBuffer> MakeBytes(uint32 n, uint32 seed = 1)
{
   Ref<ByteBuffer> b = GetByteBufferFromPool(n);
   uint8 * p = b()->GetBuffer();
   for (uint32 i = 0; i < n; i++) p[i] = static_cast<uint8>((i * seed) % 17 + (i / 100));
   return b;
}

std::vector<uint8> Bytes(const ByteBuffer & b) {return std::vector<uint8>(b.GetBuffer(), b.GetBuffer() + b.GetNumBytes());}

// An inflater written straight against zlib, reading the codec's block format.
class ReferenceInflater
{
public:
   // Zeroing the struct leaves zalloc and zfree null, which tells zlib to use its own allocator.
   ReferenceInflater() {memset(&_z, 0, sizeof(_z)); EXPECT_EQ(inflateInit(&_z), Z_OK);}
   ~ReferenceInflater() {inflateEnd(&_z);}
   bool Inflate(const std::vector<uint8> & block, std::vector<uint8> & out)
   {
      if (block.size() < 8) return false;
      const uint32 magic = ReadLE32(block.data());
      // Resetting drops the history window, so this block decodes whatever came before it. The
      // other magic leaves the window in place, because its data may refer back to earlier blocks.
      if (magic == 0x7A6C6963) inflateReset(&_z);
      else if (magic != 0x7A6C6962) return false;
      out.assign(ReadLE32(block.data() + 4), 0);
      uint8 spare;
      _z.next_in = const_cast<Bytef *>(block.data() + 8);
      _z.avail_in = static_cast<uInt>(block.size() - 8);
      // inflate() refuses a null next_out, and an empty vector may return null from data(). With
      // avail_out at 0 nothing is written to spare.
      _z.next_out = out.empty() ? &spare : out.data();
      _z.avail_out = static_cast<uInt>(out.size());
      const int r = inflate(&_z, Z_SYNC_FLUSH);
      // Both sides must be used up exactly. Output space left over means the header announced too
      // much, and input left over means it announced too little.
      return ((r == Z_OK) || (r == Z_STREAM_END)) && (_z.avail_out == 0) && (_z.avail_in == 0);
   }
private:
   z_stream _z;
};

// A deflater written straight against zlib, producing the codec's block format.
class ReferenceDeflater
{
public:
   explicit ReferenceDeflater(int level) {memset(&_z, 0, sizeof(_z)); EXPECT_EQ(deflateInit(&_z, level), Z_OK);}
   ~ReferenceDeflater() {deflateEnd(&_z);}
   // The announced size is passed apart from the data, so a test can write a header that does not
   // match its contents.
   std::vector<uint8> Deflate(const std::vector<uint8> & raw, uint32 announce, bool independent = false)
   {
      if (independent) deflateReset(&_z);
      // Leaves room for the whole flush in one deflate() call: 200 raw bytes get 8 + 400 + 64 =
      // 472.
      std::vector<uint8> out(8 + raw.size() * 2 + 64);
      _z.next_in = const_cast<Bytef *>(raw.data());
      _z.avail_in = static_cast<uInt>(raw.size());
      _z.next_out = out.data() + 8;
      _z.avail_out = static_cast<uInt>(out.size() - 8);
      // A sync flush ends the output on a byte boundary but keeps the window, so the block can be
      // decoded at once and the next one may still refer to it.
      EXPECT_EQ(deflate(&_z, Z_SYNC_FLUSH), Z_OK);
      // avail_out started at size - 8, so the difference includes the header: 472 - 400 unused =
      // 72, which is 8 header bytes and 64 of data.
      out.resize(out.size() - _z.avail_out);
      WriteLE32(out.data(), independent ? 0x7A6C6963 : 0x7A6C6962);
      WriteLE32(out.data() + 4, announce);
      return out;
   }
private:
   z_stream _z;
};

Ref<ByteBuffer> ToBuffer(const std::vector<uint8> & v) {return GetByteBufferFromPool(v.size(), v.data());}

}  // namespace

TEST(ZLibCodec, LevelIsClamped)
{
   EXPECT_EQ(ZLibCodec(-3).GetCompressionLevel(), 0);
   EXPECT_EQ(ZLibCodec(12).GetCompressionLevel(), 9);
   EXPECT_EQ(ZLibCodec(5).GetCompressionLevel(), 5);
}

TEST(ZLibCodec, BlockHeaderAndRoundTripAtEveryLevel)
{
   for (int level = 0; level <= 9; level++)
   {
      SCOPED_TRACE(level);
      ZLibCodec enc(level), dec(level);
      Ref<ByteBuffer> raw = MakeBytes(1000);
      Ref<ByteBuffer> block = enc.Deflate(*raw(), false);
      ASSERT_TRUE(block());
      // Magic 0x7A6C6962 and size 1000 = 0x3E8, both with the lowest byte first.
      const uint8 expectHeader[8] = {0x62, 0x69, 0x6C, 0x7A, 0xE8, 0x03, 0x00, 0x00};
      ASSERT_GE(block()->GetNumBytes(), 8u);
      EXPECT_EQ(0, memcmp(block()->GetBuffer(), expectHeader, 8));
      EXPECT_EQ(block()->GetNumAllocatedBytes(), block()->GetNumBytes());  // shrunk to fit
      // Starts with the opposite of the expected answer, so the check fails if the call leaves it
      // untouched.
      bool indep = true;
      EXPECT_EQ(enc.GetInflatedSize(*block(), &indep), 1000);
      EXPECT_FALSE(indep);

      Ref<ByteBuffer> back = dec.Inflate(*block());
      ASSERT_TRUE(back());
      EXPECT_EQ(Bytes(*back()), Bytes(*raw()));
   }
}

TEST(ZLibCodec, DependentBlocksExpandOnlyInOrder)
{
   ZLibCodec enc(6);
   // The same seed makes b begin with the 500 bytes of a, so the second block has reason to refer
   // to the first.
   Ref<ByteBuffer> a = MakeBytes(500, 3), b = MakeBytes(700, 3);
   Ref<ByteBuffer> ba = enc.Deflate(*a(), false);
   Ref<ByteBuffer> bb = enc.Deflate(*b(), false);
   ASSERT_TRUE(ba() && bb());

   ZLibCodec inOrder(6);
   Ref<ByteBuffer> ra = inOrder.Inflate(*ba());
   Ref<ByteBuffer> rb = inOrder.Inflate(*bb());
   ASSERT_TRUE(ra() && rb());
   EXPECT_EQ(Bytes(*ra()), Bytes(*a()));
   EXPECT_EQ(Bytes(*rb()), Bytes(*b()));

   ZLibCodec skipped(6);
   EXPECT_FALSE(skipped.Inflate(*bb())());  // the second block alone lacks its history
}

TEST(ZLibCodec, IndependentBlockExpandsAnywhere)
{
   ZLibCodec enc(6);
   Ref<ByteBuffer> warm = MakeBytes(300, 5);
   // Gives the encoder some history, so the independent block has to drop it rather than profit
   // from a new stream.
   ASSERT_TRUE(enc.Deflate(*warm(), false)());
   Ref<ByteBuffer> raw = MakeBytes(400, 7);
   Ref<ByteBuffer> block = enc.Deflate(*raw(), true);
   ASSERT_TRUE(block());
   bool indep = false;
   EXPECT_EQ(enc.GetInflatedSize(*block(), &indep), 400);
   EXPECT_TRUE(indep);
   EXPECT_EQ(block()->GetBuffer()[0], 0x63);

   // The decoder's level differs from the encoder's 6, since inflating does not depend on it.
   ZLibCodec fresh(1);
   Ref<ByteBuffer> back = fresh.Inflate(*block());
   ASSERT_TRUE(back());
   EXPECT_EQ(Bytes(*back()), Bytes(*raw()));
}

TEST(ZLibCodec, MatchesDirectZlibBothWays)
{
   std::vector<uint8> raw1(3000), raw2(100);
   for (size_t i = 0; i < raw1.size(); i++) raw1[i] = static_cast<uint8>(i % 251);
   for (size_t i = 0; i < raw2.size(); i++) raw2[i] = static_cast<uint8>(i * 7);

   // Codec -> reference inflater.
   ZLibCodec enc(9);
   ReferenceInflater ref;
   std::vector<uint8> out;
   ASSERT_TRUE(ref.Inflate(Bytes(*enc.Deflate(*ToBuffer(raw1)(), false)()), out));
   EXPECT_EQ(out, raw1);
   ASSERT_TRUE(ref.Inflate(Bytes(*enc.Deflate(*ToBuffer(raw2)(), false)()), out));
   EXPECT_EQ(out, raw2);

   // Reference deflater -> codec.
   ReferenceDeflater rdef(3);
   ZLibCodec dec(3);
   Ref<ByteBuffer> r1 = dec.Inflate(*ToBuffer(rdef.Deflate(raw1, 3000))());
   ASSERT_TRUE(r1());
   EXPECT_EQ(Bytes(*r1()), raw1);
   Ref<ByteBuffer> r2 = dec.Inflate(*ToBuffer(rdef.Deflate(raw2, 100))());
   ASSERT_TRUE(r2());
   EXPECT_EQ(Bytes(*r2()), raw2);
}

TEST(ZLibCodec, RefusesBadBlocks)
{
   std::vector<uint8> raw(200, 'x');
   struct Case {const char * name; std::vector<uint8> block;};
   std::vector<Case> cases;
   {
      ReferenceDeflater d(6);
      cases.push_back({"announces fewer bytes than it holds", d.Deflate(raw, 199, true)});
   }
   {
      ReferenceDeflater d(6);
      cases.push_back({"announces more bytes than it holds", d.Deflate(raw, 201, true)});
   }
   {
      ReferenceDeflater d(6);
      std::vector<uint8> b = d.Deflate(raw, 200, true);
      WriteLE32(b.data(), 0x12345678);
      cases.push_back({"unknown magic", b});
   }
   {
      ReferenceDeflater d(6);
      std::vector<uint8> b = d.Deflate(raw, 200, true);
      // Starts after the header, so magic and size stay valid and the refusal must come from the
      // deflate data.
      for (size_t i = 8; i < b.size(); i++) b[i] ^= 0x5A;
      cases.push_back({"corrupt zlib data", b});
   }
   {
      ReferenceDeflater d(6);
      std::vector<uint8> b = d.Deflate(raw, 0x80000000u, true);
      cases.push_back({"size of 2^31", b});
   }
   // Seven bytes with a valid magic, one short of a full header.
   cases.push_back({"shorter than the header", std::vector<uint8>{0x63, 0x69, 0x6C, 0x7A, 1, 0, 0}});

   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.name);
      // A new codec per case keeps a failed stream from causing the next refusal.
      ZLibCodec dec(6);
      EXPECT_FALSE(dec.Inflate(*ToBuffer(c.block)())());
   }

   ZLibCodec codec(6);
   ByteBuffer empty;  // never allocated
   EXPECT_FALSE(codec.Deflate(empty, false)());
   EXPECT_EQ(codec.GetInflatedSize(empty), -1);
}

// The input is 196625 bytes. A stored deflate block holds at most 65535, so level 0 needs at least
// four of them, each with its own overhead, and the output is larger than the input.
TEST(ZLibCodec, IncompressibleInputStillFits)
{
   // Random-looking bytes at level 0 and 9 must never be cut short.
   std::vector<uint8> raw(65536 * 3 + 17);
   uint32 x = 12345;
   for (uint8 & c : raw) {x = x * 1103515245u + 12345u; c = static_cast<uint8>(x >> 16);}
   for (int level : {0, 1, 9})
   {
      ZLibCodec enc(level), dec(level);
      Ref<ByteBuffer> block = enc.Deflate(*ToBuffer(raw)(), false);
      ASSERT_TRUE(block()) << level;
      Ref<ByteBuffer> back = dec.Inflate(*block());
      ASSERT_TRUE(back()) << level;
      EXPECT_EQ(Bytes(*back()), raw);
   }
}

TEST(ZLibCodec, AnnouncedSizeBeyondWhatTheDataCanHoldIsRefusedBeforeAllocating)
{
   // The best deflate can do (long runs of one byte at level 9) still expands.
   for (uint32 n : {1u, 1000u, 1024u * 1024u, 8u * 1024u * 1024u})
   {
      SCOPED_TRACE(n);
      Ref<ByteBuffer> zeros = GetByteBufferFromPool(n);
      memset(zeros()->GetBuffer(), 0, n);
      ZLibCodec deflater(9), inflater(9);
      Ref<ByteBuffer> block = deflater.Deflate(*zeros(), true);
      ASSERT_NE(block(), nullptr);
      Ref<ByteBuffer> back = inflater.Inflate(*block());
      ASSERT_NE(back(), nullptr);
      EXPECT_EQ(back()->GetNumBytes(), n);
   }

   // A few bytes of data announcing up to 2 GiB: refused, and nothing that large is asked for.
   static size_t largest;
   // The variable is static so that the lambda can use it without a capture. Returning false lets
   // the allocation go ahead.
   largest = 0;
   SetAllocationFailureHook([](size_t size) {if (size > largest) largest = size; return false;});
   for (uint32 announced : {0x7FFFFFFFu, 0x10000000u, 100000u})
   {
      SCOPED_TRACE(announced);
      std::vector<uint8> raw(32, 'a');
      ZLibCodec deflater(6), inflater(6);
      Ref<ByteBuffer> src = GetByteBufferFromPool(raw.size(), raw.data());
      Ref<ByteBuffer> block = deflater.Deflate(*src(), true);
      ASSERT_NE(block(), nullptr);
      // Deflate expands by about 1032 to 1 at best, so under 64 bytes cannot hold even the
      // smallest size announced above, 100000.
      ASSERT_LT(block()->GetNumBytes(), 64u);
      // Overwrites just the size word and leaves the magic and the data intact.
      WriteLE32(block()->GetBuffer() + 4, announced);
      EXPECT_EQ(inflater.Inflate(*block())(), nullptr);
   }
   SetAllocationFailureHook(nullptr);
   // The limit lies below 100000, so it also shows that the smallest case was refused before its
   // output was allocated.
   EXPECT_LT(largest, 65536u);
}
