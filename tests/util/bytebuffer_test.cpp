/*
 * Checks how ByteBuffer keeps its count of valid bytes apart from the size of its block, who owns
 * that block, and what is left when an allocation fails. The basic tests work on local buffers,
 * and a counting strategy then verifies that blocks are obtained and released through it with the
 * right sizes. Tests built on AllocHookTest make allocations fail for a short stretch, capture the
 * log over it, and switch failures off again before checking the results. The pool is shared by
 * the whole program, so tests that depend on its idle objects first warm or flush it.
 */
#include "util/ByteBuffer.h"
#include "util/heap_bytes_support.h"
#include "util/String.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/alloc_hook_support.h"

using namespace norvex;
using norvex_test::AllocHookTest;

namespace {

// The explicit length keeps NUL bytes in the result, so a comparison covers exactly the valid
// bytes.
std::string Contents(const ByteBuffer & b)
{
   return std::string(reinterpret_cast<const char *>(b.GetBuffer()), b.GetNumBytes());
}

const uint8 * Bytes(const char * s) {return reinterpret_cast<const uint8 *>(s);}

TEST(ByteBufferBasics, FlattenableSide)
{
   ByteBuffer b(5, Bytes("hello"));
   EXPECT_FALSE(b.IsFixedSize());
   EXPECT_EQ(b.TypeCode(), 0x52415754u);
   EXPECT_EQ(b.FlattenedSize(), 5u);
   for (uint32 code : {TYPE_RAW_DATA, TYPE_STRING, TYPE_POINT, 0u, 0xFFFFFFFFu}) EXPECT_TRUE(b.AllowsTypeCode(code));
   uint8 out[5];
   b.Flatten(out);
   EXPECT_EQ(memcmp(out, "hello", 5), 0);
   ByteBuffer u;
   // The flat form has no length header: the size passed in decides how much is taken, so 3 of the
   // 5 bytes give "hel".
   EXPECT_EQ(u.Unflatten(out, 3), STATUS_OK);
   EXPECT_EQ(Contents(u), "hel");
}

TEST(ByteBufferBasics, ShrinkingKeepsTheAllocation)
{
   ByteBuffer b;
   EXPECT_EQ(b.GetBuffer(), nullptr);
   // The block grows to 1000 and then stays that size while the valid count drops to 10 and to 0.
   // Growing back to 900 fits and must keep the same pointer, whereas 1001 is one byte too many
   // and needs a new allocation.
   EXPECT_EQ(b.SetNumBytes(1000, false), STATUS_OK);
   EXPECT_EQ(b.SetNumBytes(10, false), STATUS_OK);
   EXPECT_EQ(b.GetNumBytes(), 10u);
   EXPECT_EQ(b.GetNumAllocatedBytes(), 1000u);
   const uint8 * block = b.GetBuffer();
   EXPECT_EQ(b.SetNumBytes(0, false), STATUS_OK);
   EXPECT_EQ(b.SetNumBytes(900, true), STATUS_OK);
   EXPECT_EQ(b.GetBuffer(), block) << "regrowing within the allocation does not reallocate";
   EXPECT_EQ(b.SetNumBytes(1001, false), STATUS_OK);
   EXPECT_EQ(b.GetNumAllocatedBytes(), 1001u) << "grows to exactly the size asked for";
}

TEST(ByteBufferBasics, RetainingGrowthKeepsContents)
{
   ByteBuffer b(4, Bytes("abcd"));
   EXPECT_EQ(b.SetNumBytes(4000, true), STATUS_OK);
   EXPECT_EQ(memcmp(b.GetBuffer(), "abcd", 4), 0);
   EXPECT_EQ(b.GetNumBytes(), 4000u);
}

TEST(ByteBufferBasics, SetBufferWithAndWithoutSource)
{
   ByteBuffer b;
   // A null source with a nonzero count sizes the buffer without filling it, so just the size and
   // the pointer are checked here.
   EXPECT_EQ(b.SetBuffer(16, nullptr), STATUS_OK);
   EXPECT_EQ(b.GetNumBytes(), 16u);
   EXPECT_NE(b.GetBuffer(), nullptr);
   EXPECT_EQ(b.SetBuffer(3, Bytes("xyz")), STATUS_OK);
   EXPECT_EQ(Contents(b), "xyz");
   EXPECT_EQ(b.SetBuffer(0, Bytes("xyz")), STATUS_OK);
   EXPECT_EQ(b.GetNumBytes(), 0u);
}

TEST(ByteBufferBasics, SetBufferFromInsideItsOwnBlock)
{
   struct Case {uint32 offset, count; const char * expected; status_t result;};
   // Source and destination overlap in these rows, so the bytes must be moved before or without
   // releasing the block. The row {3, 5} keeps bytes 3 to 7. The row {5, 6} would end at 11 in a
   // block of 10, and its expected text is the original content.
   const Case cases[] = {
      {3, 5, "34567", STATUS_OK},
      {0, 10, "0123456789", STATUS_OK},
      {1, 9, "123456789", STATUS_OK},
      {9, 1, "9", STATUS_OK},
      {5, 6, "0123456789", STATUS_ERROR},  // would run past the block: refused, unchanged
   };
   for (const Case & c : cases)
   {
      ByteBuffer b(10, Bytes("0123456789"));
      EXPECT_EQ(b.SetBuffer(c.count, b.GetBuffer() + c.offset), c.result) << c.offset;
      EXPECT_EQ(Contents(b), c.expected) << c.offset;
   }
   ByteBuffer b(10, Bytes("0123456789"));
   b = b;
   EXPECT_EQ(Contents(b), "0123456789");
}

TEST(ByteBufferBasics, FreeExtraBytes)
{
   ByteBuffer b;
   b.SetNumBytes(100, false);
   // With no valid bytes left, FreeExtraBytes() gives up the whole block instead of shrinking it
   // to size 0, hence the null pointer below.
   b.SetNumBytes(0, false);
   EXPECT_EQ(b.FreeExtraBytes(), STATUS_OK);
   EXPECT_EQ(b.GetBuffer(), nullptr);
   EXPECT_EQ(b.GetNumAllocatedBytes(), 0u);

   ByteBuffer c(100, nullptr);
   memcpy(c.GetBuffer(), "abcde", 5);
   c.SetNumBytes(5, true);
   EXPECT_EQ(c.FreeExtraBytes(), STATUS_OK);
   EXPECT_EQ(c.GetNumAllocatedBytes(), 5u);
   EXPECT_EQ(Contents(c), "abcde");
   EXPECT_EQ(c.FreeExtraBytes(), STATUS_OK);  // already exact

   ByteBuffer empty;
   EXPECT_EQ(empty.FreeExtraBytes(), STATUS_OK);
   EXPECT_EQ(empty.GetBuffer(), nullptr);
}

TEST(ByteBufferBasics, ClearWithAndWithoutRelease)
{
   ByteBuffer b(50, nullptr);
   // Clear(false) resets just the valid count so that the block can be reused; Clear(true) gives
   // the block back as well.
   b.Clear(false);
   EXPECT_EQ(b.GetNumBytes(), 0u);
   EXPECT_EQ(b.GetNumAllocatedBytes(), 50u);
   b.Clear(true);
   EXPECT_EQ(b.GetNumAllocatedBytes(), 0u);
   EXPECT_EQ(b.GetBuffer(), nullptr);
}

TEST(ByteBufferBasics, AdoptAndRelease)
{
   ByteBuffer b(8, Bytes("original"));
   // Ownership of this block passes to the buffer in AdoptBuffer(), so the test must not free it
   // while the buffer holds it. ReleaseBuffer() hands it back and leaves the buffer empty, which
   // makes the free() at the end the caller's duty.
   uint8 * block = static_cast<uint8 *>(malloc(6));
   memcpy(block, "adopt!", 6);
   b.AdoptBuffer(6, block);
   EXPECT_EQ(b.GetBuffer(), block);
   EXPECT_EQ(Contents(b), "adopt!");
   EXPECT_EQ(b.GetNumAllocatedBytes(), 6u);

   uint8 * released = b.ReleaseBuffer();
   EXPECT_EQ(released, block);
   EXPECT_EQ(b.GetBuffer(), nullptr);
   EXPECT_EQ(b.GetNumBytes(), 0u);
   EXPECT_EQ(b.GetNumAllocatedBytes(), 0u);
   free(released);
}

TEST(ByteBufferBasics, AdoptingItsOwnBlockOnlySetsTheCounts)
{
   struct Case {uint32 adopt; uint32 validAfter;};
   // The count is clamped to the allocation: adopting 1000 bytes of an 8-byte block gives 8 valid
   // bytes, and the allocated size stays 8 in each row.
   const Case cases[] = {{4, 4}, {0, 0}, {8, 8}, {1000, 8}};   // never beyond the block's real size
   for (const Case & c : cases)
   {
      ByteBuffer b(8, Bytes("original"));
      uint8 * own = b.GetBuffer();
      b.AdoptBuffer(c.adopt, own);   // freeing first would leave the buffer on freed memory
      EXPECT_EQ(b.GetBuffer(), own) << c.adopt;
      EXPECT_EQ(b.GetNumBytes(), c.validAfter) << c.adopt;
      EXPECT_EQ(b.GetNumAllocatedBytes(), 8u) << c.adopt;
      EXPECT_EQ(memcmp(b.GetBuffer(), "original", c.validAfter), 0);
      ASSERT_EQ(b.SetNumBytes(20, true), STATUS_OK);   // and the block is still ours to grow
      EXPECT_EQ(memcmp(b.GetBuffer(), "original", c.validAfter), 0);
   }
   ByteBuffer empty;
   empty.AdoptBuffer(5, nullptr);   // no block: nothing held
   EXPECT_EQ(empty.GetNumBytes(), 0u);
   EXPECT_EQ(empty.GetBuffer(), nullptr);
}

TEST(ByteBufferBasics, EqualityCopyAndSwap)
{
   struct Case {const char * a; const char * b; bool equal;};
   const Case cases[] = {{"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "", true}, {"", "a", false}};
   for (const Case & c : cases)
   {
      const ByteBuffer a(strlen(c.a), Bytes(c.a)), b(strlen(c.b), Bytes(c.b));
      EXPECT_EQ(a == b, c.equal) << c.a << " / " << c.b;
      EXPECT_EQ(a != b, !c.equal) << c.a << " / " << c.b;
   }
   // Same valid bytes, different allocations: still equal.
   ByteBuffer big(1000, nullptr);
   memcpy(big.GetBuffer(), "abc", 3);
   big.SetNumBytes(3, true);
   EXPECT_TRUE(big == ByteBuffer(3, Bytes("abc")));

   ByteBuffer copy(big);
   EXPECT_EQ(Contents(copy), "abc");
   EXPECT_NE(copy.GetBuffer(), big.GetBuffer());
   // The reference count belongs to the object and is not part of the copied contents, so a copy
   // starts at 0.
   EXPECT_EQ(copy.GetRefCount(), 0u);

   ByteBuffer other(2, Bytes("zz"));
   other.SwapContents(copy);
   EXPECT_EQ(Contents(other), "abc");
   EXPECT_EQ(Contents(copy), "zz");
}

TEST(ByteBufferBasics, CopyFromAnyFlattenable)
{
   ByteBuffer b;
   const String s("text");
   EXPECT_EQ(b.CopyFrom(s), STATUS_OK);
   EXPECT_EQ(Contents(b), std::string("text", 5));  // the NUL is part of the flat form
   EXPECT_EQ(b.CopyFrom(String()), STATUS_OK);
   // The explicit length 1 makes this a string holding one NUL, which is the whole flat form of an
   // empty String.
   EXPECT_EQ(Contents(b), std::string("", 1));

   // A String accepts a ByteBuffer (it allows RAWT).
   String t;
   const ByteBuffer raw(3, Bytes("raw"));
   // The raw bytes carry no NUL, yet the String must still end up terminated after "raw".
   EXPECT_EQ(t.CopyFrom(raw), STATUS_OK);
   EXPECT_STREQ(t(), "raw");
}

// ---- allocation strategy ----

class CountingStrategy : public IMemoryAllocationStrategy
{
public:
   void * Malloc(size_t size) override {mallocs++; return malloc(size);}
   void * Realloc(void * old, size_t newSize, size_t, bool) override {reallocs++; return realloc(old, newSize);}
   // Adds up the sizes the buffer reports, which shows that it passes the size of the block and
   // not the number of valid bytes.
   void Free(void * buf, size_t size) override {frees++; freedBytes += size; free(buf);}
   int mallocs = 0, reallocs = 0, frees = 0;
   size_t freedBytes = 0;
};

// The strategy is declared outside the inner scope because the buffers still call it from their
// destructors.
TEST(ByteBufferStrategy, EveryAllocationGoesThroughTheStrategy)
{
   CountingStrategy strategy;
   {
      ByteBuffer b(10, nullptr, &strategy);
      EXPECT_EQ(b.GetMemoryAllocationStrategy(), &strategy);
      EXPECT_EQ(strategy.mallocs, 1);
      // Retaining growth goes through Realloc. The next step, from 20 to 40 without retaining,
      // takes a new block and frees the old one, which accounts for the 20 freed bytes.
      b.SetNumBytes(20, true);
      EXPECT_EQ(strategy.reallocs, 1);
      b.SetNumBytes(40, false);
      EXPECT_EQ(strategy.mallocs, 2);
      EXPECT_EQ(strategy.frees, 1);
      EXPECT_EQ(strategy.freedBytes, 20u);
      // Shrinking to 5 makes no strategy call; FreeExtraBytes() then reallocates the block from 40
      // down to 5.
      b.SetNumBytes(5, false);
      b.FreeExtraBytes();
      EXPECT_EQ(strategy.reallocs, 2);
      ByteBuffer copy(b);
      EXPECT_EQ(copy.GetMemoryAllocationStrategy(), &strategy);
   }
   EXPECT_EQ(strategy.frees, 3);  // both buffers released through it
   // 20 bytes from the replaced block, plus 5 each from the trimmed buffer and its copy.
   EXPECT_EQ(strategy.freedBytes, 30u);
}

// ---- out of memory and sizes ----

class ByteBufferMemoryTest : public AllocHookTest {};

TEST_F(ByteBufferMemoryTest, FailedAllocationsReportAndLeaveTheBufferUnchanged)
{
   struct Case {bool retain; const char * line;};
   // The two growth paths log different positions, so the text shows which of them failed: the
   // first row retains the contents, the second does not.
   const Case cases[] = {{true, "(../util/ByteBuffer:37)"}, {false, "(../util/ByteBuffer:49)"}};
   for (const Case & c : cases)
   {
      ByteBuffer b(4, Bytes("keep"));
      FailAllocations(true);
      StartCapture();
      EXPECT_EQ(b.SetNumBytes(5000, c.retain), STATUS_ERROR);
      const std::string out = EndCapture();
      FailAllocations(false);
      EXPECT_NE(out.find(std::string("ERROR--OUT OF MEMORY!  ") + c.line), std::string::npos) << out;
      EXPECT_EQ(Contents(b), "keep");
      EXPECT_EQ(b.GetNumAllocatedBytes(), 4u);
   }
}

TEST_F(ByteBufferMemoryTest, SizesBeyond32BitsFailWithoutAllocating)
{
   ByteBuffer b(4, Bytes("keep"));
   { Ref<ByteBuffer> warm = GetByteBufferFromPool(0); }  // the pool has an idle object to hand out
   // Forgets the requests made while setting up, so that anything recorded from here on comes from
   // the oversized calls.
   AllocSizes().clear();
   StartCapture();
   // Cut to 32 bits, these sizes would become 0, 4, 0 and 0xFFFFFFFF. The first three would then
   // fit the existing 4-byte block and appear to succeed, so the range must be checked before
   // narrowing.
   EXPECT_EQ(b.SetNumBytes(0x100000000ull, false), STATUS_ERROR);
   EXPECT_EQ(b.SetNumBytes(0x100000004ull, true), STATUS_ERROR);
   EXPECT_EQ(b.SetBuffer(0x100000000ull, nullptr), STATUS_ERROR);
   EXPECT_TRUE(GetByteBufferFromPool(0x1FFFFFFFFull)() == nullptr);
   const std::string out = EndCapture();
   EXPECT_TRUE(AllocSizes().empty());
   EXPECT_NE(out.find("(../util/ByteBuffer:49)"), std::string::npos);
   EXPECT_NE(out.find("(../util/ByteBuffer:37)"), std::string::npos);
   EXPECT_EQ(b.GetNumAllocatedBytes(), 4u);
}

TEST_F(ByteBufferMemoryTest, AssignmentFailureLeavesTargetEmpty)
{
   const ByteBuffer src(300, nullptr);
   ByteBuffer dst(3, Bytes("old"));
   FailAllocations(true);
   StartCapture();
   // Unlike a failed SetNumBytes(), a failed assignment does not keep the old contents: "old" is
   // gone, and the empty target is what shows the failure.
   dst = src;
   EndCapture();
   FailAllocations(false);
   EXPECT_EQ(dst.GetNumBytes(), 0u);
}

TEST_F(ByteBufferMemoryTest, FreeExtraBytesFailureLeavesTheBufferAlone)
{
   ByteBuffer b(100, nullptr);
   memcpy(b.GetBuffer(), "abcde", 5);
   ASSERT_EQ(b.SetNumBytes(5, true), STATUS_OK);
   FailAllocations(true);
   // Trimming from 100 to 5 bytes needs a reallocation and can therefore fail; the oversized block
   // is then kept along with its contents.
   EXPECT_EQ(b.FreeExtraBytes(), STATUS_ERROR);
   EXPECT_EQ(b.GetNumAllocatedBytes(), 100u);
   EXPECT_EQ(Contents(b), "abcde");
   b.SetNumBytes(0, false);
   EXPECT_EQ(b.FreeExtraBytes(), STATUS_OK) << "releasing needs no allocation";
   FailAllocations(false);
   EXPECT_EQ(b.GetBuffer(), nullptr);
}

// ---- the pool ----

TEST(ByteBufferPool, PooledBuffers)
{
   Ref<ByteBuffer> empty = GetByteBufferFromPool(0);
   ASSERT_TRUE(empty() != nullptr);
   EXPECT_EQ(empty()->GetNumBytes(), 0u);
   // The manager link is what sends the object back to this pool when its last Ref goes away.
   EXPECT_EQ(empty()->GetManager(), GetByteBufferPool());

   Ref<ByteBuffer> withData = GetByteBufferFromPool(4, Bytes("data"));
   ASSERT_TRUE(withData() != nullptr);
   EXPECT_EQ(Contents(*withData()), "data");
   EXPECT_EQ(withData()->GetRefCount(), 1u);
}

TEST(ByteBufferPool, RecycledBuffersKeepOnlySmallAllocations)
{
   struct Case {uint32 validBytes; bool keepsAllocation;};
   // A block of 100 bytes is kept on recycling and one of 101 is released. The order of the rows
   // matters: the 0 row must follow the 101 row, because directly after the 100 row the same
   // object would arrive still holding its 100-byte block.
   const Case cases[] = {{100, true}, {101, false}, {0, true}, {1, true}};
   for (const Case & c : cases)
   {
      ByteBuffer * raw;
      {
         Ref<ByteBuffer> b = GetByteBufferFromPool(c.validBytes);
         ASSERT_TRUE(b() != nullptr);
         // Used just to compare identity later; the object stays alive in the pool after the Ref
         // is gone.
         raw = b();
      }
      // The recycled object is the next one handed out (last returned, first out).
      Ref<ByteBuffer> again = GetByteBufferFromPool(0);
      ASSERT_EQ(again(), raw);
      EXPECT_EQ(again()->GetNumBytes(), 0u) << c.validBytes;
      EXPECT_EQ(again()->GetNumAllocatedBytes() > 0, c.keepsAllocation && (c.validBytes > 0)) << c.validBytes;
   }

   // The callback itself, on buffers that grew larger before shrinking: the
   // allocation decides, not the valid bytes last held.
   struct Shrunk {uint32 allocated; uint32 valid; uint32 allocatedAfter;};
   // In the row {500, 50, 0} the 50 valid bytes are few, but the 500-byte block is over the limit
   // and must go. In {100, 3, 100} the block is just small enough to stay.
   const Shrunk shrunk[] = {{500, 50, 0}, {66000, 35, 0}, {101, 0, 0}, {100, 3, 100}, {40, 40, 40}};
   for (const Shrunk & c : shrunk)
   {
      ByteBuffer b(c.allocated, nullptr);
      ASSERT_EQ(b.SetNumBytes(c.valid, false), STATUS_OK);
      ClearBufferFunc(&b, nullptr);
      EXPECT_EQ(b.GetNumBytes(), 0u);
      EXPECT_EQ(b.GetNumAllocatedBytes(), c.allocatedAfter) << c.allocated << "/" << c.valid;
      EXPECT_EQ(b.GetBuffer() != nullptr, c.allocatedAfter > 0);
   }
}

TEST(ByteBufferPool, CopyFromPoolIsNullExactlyWhenTheCopyFailed)
{
   ByteBuffer source(200, nullptr);
   memset(source.GetBuffer(), 'x', 200);
   Ref<ByteBuffer> copy = GetByteBufferFromPool(source);
   ASSERT_TRUE(copy() != nullptr);
   EXPECT_TRUE(*copy() == source);

   // A source with an allocation but no valid bytes copies into a valid empty buffer.
   source.SetNumBytes(0, false);
   // Copying 0 bytes is a success, so the result must be an empty buffer and not a null ref, which
   // callers take as failure.
   Ref<ByteBuffer> emptyCopy = GetByteBufferFromPool(source);
   ASSERT_TRUE(emptyCopy() != nullptr);
   EXPECT_EQ(emptyCopy()->GetNumBytes(), 0u);

   const ByteBuffer none;
   EXPECT_TRUE(GetByteBufferFromPool(none)() != nullptr);
}

class ByteBufferPoolMemoryTest : public AllocHookTest {};

TEST_F(ByteBufferPoolMemoryTest, FailuresGiveNullRefs)
{
   // Make sure the pool has no idle object that could hide the failure of creating one.
   GetByteBufferPool()->FlushCachedObjects();
   FailAllocations(true);
   StartCapture();
   Ref<ByteBuffer> a = GetByteBufferFromPool(10);
   const std::string out = EndCapture();
   FailAllocations(false);
   EXPECT_TRUE(a() == nullptr);
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (../util/ObjectPool:149)"), std::string::npos) << out;

   // The object exists but its bytes cannot be had: null, and the object goes back to the pool.
   { Ref<ByteBuffer> warm = GetByteBufferFromPool(0); }
   // Having an idle object means that obtaining one needs no allocation, so the failures below
   // come from the bytes. A size of 300 is above what a recycled buffer may keep, so no leftover
   // block can satisfy it.
   const uint32 idle = GetByteBufferPool()->GetNumIdleObjects();
   ASSERT_GT(idle, 0u);
   const ByteBuffer source(300, nullptr);
   FailAllocations(true);
   StartCapture();
   Ref<ByteBuffer> b = GetByteBufferFromPool(300);
   Ref<ByteBuffer> c = GetByteBufferFromPool(source);
   const std::string out2 = EndCapture();
   FailAllocations(false);
   EXPECT_TRUE(b() == nullptr);
   EXPECT_TRUE(c() == nullptr);
   // An unchanged count shows that both failed requests gave their object back instead of leaking
   // it.
   EXPECT_EQ(GetByteBufferPool()->GetNumIdleObjects(), idle);
   EXPECT_NE(out2.find("(../util/ByteBuffer:49)"), std::string::npos) << out2;
}

// Constructed before main(), so before the pool's accessor object: it is
// destroyed after that object, and releases its buffer into the pool then.
Ref<ByteBuffer> _lateBuffer;

void ReleaseBufferAtExit()
{
   _lateBuffer = GetByteBufferFromPool(4, Bytes("late"));
   // _exit() skips the static destructors and reports a code of its own, so a failed setup cannot
   // pass for the expected 0. The exit() below does run them, and that is when the buffer is
   // released.
   if (_lateBuffer() == nullptr) _exit(3);
   exit(0);   // the program must still exit 0
}

TEST(ByteBufferPool, BufferReleasedAfterMainStillFindsItsPool)
{
   // The statement runs in a child process, so its exit does not end the test program.
   EXPECT_EXIT(ReleaseBufferAtExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

TEST(ByteBufferPool, StoredSmallMessagesDoNotHoldRecycledBigBlocks)
{
   // Output buffers that once held 66 KB and last held 35 bytes go back to the pool;
   // the 35-byte received messages stored next take those pooled objects.
   const uint32 count = 100;
   const int64_t before = norvex_test::HeldHeapBytes();
   {
      // Holding all the buffers at once forces the pool to create separate objects. Released one
      // at a time, a single object would be recycled over and over.
      std::vector<Ref<ByteBuffer> > output;
      for (uint32 i = 0; i < count; i++)
      {
         Ref<ByteBuffer> b = GetByteBufferFromPool(66000);
         ASSERT_TRUE(b() != nullptr);
         // Only the valid count drops to 35; the 66000-byte block is still attached when the
         // buffer is returned.
         ASSERT_EQ(b()->SetNumBytes(35, false), STATUS_OK);
         output.push_back(b);
      }
   }
   std::vector<Ref<ByteBuffer> > stored;
   for (uint32 i = 0; i < count; i++)
   {
      stored.push_back(GetByteBufferFromPool(35));
      ASSERT_TRUE(stored.back()() != nullptr);
      EXPECT_LE(stored.back()()->GetNumAllocatedBytes(), BYTE_BUFFER_POOL_MAX_KEPT_BYTES);
   }
   // Measured while the stored messages are alive, so it includes their objects, their blocks and
   // the vector itself. The bound allows 102400 bytes for 100 messages, where keeping the big
   // blocks would take about 6.6 million.
   const int64_t held = norvex_test::HeldHeapBytes() - before;
   printf("%u stored 35-byte messages hold %lld heap bytes\n", count, static_cast<long long>(held));
   EXPECT_LT(held, static_cast<int64_t>(count) * 1024);   // was 66 KB each
}
