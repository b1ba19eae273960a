// Point and Rect: defaults, exact flat bytes, unflatten limits, copies between flattenables.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "message/Point.h"
#include "message/Rect.h"
#include "util/ByteBuffer.h"

using namespace norvex;

static std::vector<uint8> FlatBytes(const Flattenable & f)
{
   std::vector<uint8> out(f.FlattenedSize());
   f.Flatten(out.data());
   return out;
}

TEST(PointRectTest, DefaultsAndTypeInfo)
{
   const Point p;
   EXPECT_EQ(0.0f, p.x());
   EXPECT_EQ(0.0f, p.y());
   EXPECT_TRUE(p.IsFixedSize());
   EXPECT_EQ(TYPE_POINT, p.TypeCode());
   EXPECT_EQ(8u, p.FlattenedSize());

   // A default Rect is not all zeros.
   const Rect r;
   EXPECT_EQ(0.0f, r.left());
   EXPECT_EQ(0.0f, r.top());
   EXPECT_EQ(-1.0f, r.right());
   EXPECT_EQ(-1.0f, r.bottom());
   EXPECT_TRUE(r.IsFixedSize());
   EXPECT_EQ(TYPE_RECT, r.TypeCode());
   EXPECT_EQ(16u, r.FlattenedSize());

   Rect r2;
   r2.Set(1.0f, 2.0f, 3.0f, 4.0f);
   EXPECT_EQ(Rect(1.0f, 2.0f, 3.0f, 4.0f), r2);
   EXPECT_EQ(3.0f, r2[2]);
}

TEST(PointRectTest, FlatBytesAreLittleEndianSingles)
{
   // 1.5f = 0x3FC00000, -2.0f = 0xC0000000
   EXPECT_EQ((std::vector<uint8>{0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xC0}), FlatBytes(Point(1.5f, -2.0f)));

   // 1.0f = 0x3F800000, 2.0f = 0x40000000, 3.0f = 0x40400000, 4.0f = 0x40800000, in the order left, top, right, bottom
   EXPECT_EQ((std::vector<uint8>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40,
                                 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x80, 0x40}),
             FlatBytes(Rect(1.0f, 2.0f, 3.0f, 4.0f)));
}

TEST(PointRectTest, UnflattenNeedsTheWholeItemAndIgnoresTheRest)
{
   const uint8 pointBytes[] = {0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0xEE, 0xEE};
   Point p(7.0f, 7.0f);
   EXPECT_EQ(STATUS_ERROR, p.Unflatten(pointBytes, 7));
   EXPECT_EQ(Point(7.0f, 7.0f), p);  // unchanged
   EXPECT_EQ(STATUS_OK, p.Unflatten(pointBytes, sizeof(pointBytes)));
   EXPECT_EQ(Point(1.5f, -2.0f), p);

   std::vector<uint8> rectBytes = FlatBytes(Rect(-1.0f, 0.5f, 8.0f, 9.25f));
   Rect r;
   EXPECT_EQ(STATUS_ERROR, r.Unflatten(rectBytes.data(), 15));
   EXPECT_EQ(Rect(), r);
   rectBytes.push_back(0x55);
   EXPECT_EQ(STATUS_OK, r.Unflatten(rectBytes.data(), static_cast<uint32>(rectBytes.size())));
   EXPECT_EQ(Rect(-1.0f, 0.5f, 8.0f, 9.25f), r);
}

TEST(PointRectTest, EqualityIsFloatEquality)
{
   EXPECT_EQ(Point(0.0f, 1.0f), Point(-0.0f, 1.0f));
   EXPECT_NE(Point(NAN, 1.0f), Point(NAN, 1.0f));
   EXPECT_NE(Rect(0, 0, 1, 2), Rect(0, 0, 1, 3));
}

TEST(PointRectTest, CopyFromOtherFlattenables)
{
   // A byte buffer holding a point's flat form can be copied into a point...
   const Point src(3.0f, -4.5f);
   Ref<ByteBuffer> buf = src.FlattenToByteBuffer();
   ASSERT_TRUE(buf() != nullptr);
   Point p;
   EXPECT_EQ(STATUS_OK, p.CopyFrom(*buf()));
   EXPECT_EQ(src, p);

   // ...but a rect is of another type code and is refused, leaving the target alone.
   EXPECT_EQ(STATUS_ERROR, p.CopyFrom(Rect(1, 2, 3, 4)));
   EXPECT_EQ(src, p);

   Rect r;
   EXPECT_EQ(STATUS_OK, Rect(5, 6, 7, 8).CopyTo(r));
   EXPECT_EQ(Rect(5, 6, 7, 8), r);
}
