// The raw-data filter on empty byte buffers: every operator answers the same
// whether an empty buffer (the message's item or the filter's value) is fresh
// (no block) or recycled (still holding a small block).
#include <gtest/gtest.h>

#include "message/Message.h"
#include "regex/QueryFilter.h"

using namespace norvex;

namespace {

/** An empty buffer: fresh (never allocated) or recycled (0 bytes, a block kept). */
Ref<ByteBuffer> EmptyBuffer(bool recycled)
{
   if (recycled == false) return Ref<ByteBuffer>(new ByteBuffer());
   Ref<ByteBuffer> b = GetByteBufferFromPool(60);
   EXPECT_EQ(b()->SetNumBytes(0, false), STATUS_OK);
   EXPECT_TRUE(b()->GetBuffer() != nullptr);
   return b;
}

Ref<ByteBuffer> Bytes(const char * s) {return GetByteBufferFromPool(strlen(s), reinterpret_cast<const uint8 *>(s));}

}  // namespace

TEST(RawDataFilterOnEmptyBuffers, FreshAndRecycledAnswerAlike)
{
   Message freshItem(1), recycledItem(1);
   ASSERT_EQ(freshItem.AddFlat("r", Ref<FlatCountable>(EmptyBuffer(false))), STATUS_OK);
   ASSERT_EQ(recycledItem.AddFlat("r", Ref<FlatCountable>(EmptyBuffer(true))), STATUS_OK);

   for (uint8 op = 0; op < RawDataQueryFilter::NUM_RAWDATA_OPERATORS; op++)
   {
      // Empty item against an empty value, fresh and recycled in every combination.
      bool results[2][2];
      for (int item = 0; item < 2; item++)
      {
         for (int value = 0; value < 2; value++)
         {
            RawDataQueryFilter f("r", op, EmptyBuffer(value == 1), TYPE_RAW_DATA, 0);
            results[item][value] = f.Matches(item ? recycledItem : freshItem, nullptr);
         }
      }
      EXPECT_EQ(results[0][0], results[1][1]) << static_cast<int>(op);
      EXPECT_EQ(results[0][1], results[1][0]) << static_cast<int>(op);
      EXPECT_EQ(results[0][0], results[0][1]) << static_cast<int>(op);

      // Empty item against a non-empty value and against no value at all.
      RawDataQueryFilter withValue("r", op, Bytes("ab"), TYPE_RAW_DATA, 0);
      EXPECT_EQ(withValue.Matches(freshItem, nullptr), withValue.Matches(recycledItem, nullptr)) << static_cast<int>(op);
      RawDataQueryFilter noValue("r", op, Ref<ByteBuffer>(), TYPE_RAW_DATA, 0);
      EXPECT_EQ(noValue.Matches(freshItem, nullptr), noValue.Matches(recycledItem, nullptr)) << static_cast<int>(op);
   }

   // Empty data equals an empty value and contains it; "ab" starts with nothing, not the reverse.
   RawDataQueryFilter eq("r", RawDataQueryFilter::OP_EQUAL_TO, EmptyBuffer(false), TYPE_RAW_DATA, 0);
   EXPECT_TRUE(eq.Matches(freshItem, nullptr));
   RawDataQueryFilter contains("r", RawDataQueryFilter::OP_CONTAINS, EmptyBuffer(true), TYPE_RAW_DATA, 0);
   EXPECT_TRUE(contains.Matches(freshItem, nullptr));
   RawDataQueryFilter substringOf("r", RawDataQueryFilter::OP_SUBSTRING_OF, EmptyBuffer(false), TYPE_RAW_DATA, 0);
   EXPECT_TRUE(substringOf.Matches(recycledItem, nullptr));
   RawDataQueryFilter startsWith("r", RawDataQueryFilter::OP_STARTS_WITH, Bytes("ab"), TYPE_RAW_DATA, 0);
   EXPECT_FALSE(startsWith.Matches(freshItem, nullptr));
}
