/*
 * Checks query filters from three sides: the exact bytes they save, what the global factory
 * restores or refuses, and which messages they match. Expected bytes are put together by hand with
 * FlatBytes and compared with Archive(), which saves a filter into a Message and flattens it;
 * Restore() takes the opposite path through the factory and gives a null reference on failure.
 * Evaluation tests call Matches() with a null node, mostly over a table of cases. The factory is
 * shared by the whole process, so the test that replaces it must put the default back. The
 * out-of-memory tests end allocation failure before they check results, since the checks need
 * memory themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "regex/QueryFilter.h"
#include "util/ByteOrder.h"
#include "util/alloc_hook_support.h"

using namespace norvex;

namespace {

// Builds flattened message bytes by hand, field by field, from the format's rules.
class FlatBytes
{
public:
   // The bytes go out lowest first whatever the host's own order, so U32(7) appends 07 00 00 00.
   // Like the other builders it returns the object itself, which lets a whole message be written
   // as one chained expression.
   FlatBytes & U32(uint32 v) {uint8 b[4]; WriteLE32(b, v); _b.insert(_b.end(), b, b + 4); return *this;}
   FlatBytes & Byte(uint8 v) {_b.push_back(v); return *this;}
   FlatBytes & Raw(const std::vector<uint8> & v) {_b.insert(_b.end(), v.begin(), v.end()); return *this;}
   // The + 1 copies the terminating zero too, because the format stores it: "fn" takes three bytes
   // and an empty string takes one.
   FlatBytes & Text(const char * s) {_b.insert(_b.end(), s, s + strlen(s) + 1); return *this;}
   // A header is three words, 12 bytes. numFields counts field names and not items, so two
   // children stored under "kid" add one to it.
   FlatBytes & Header(uint32 what, uint32 numFields) {return U32(0x504D3030).U32(what).U32(numFields);}
   // The name length includes the terminating zero. Only the field's head is written here, and the
   // caller must append exactly dataLen bytes after it. For "min" as an int32 the head is 4 + 4 +
   // 4 + 4 = 16 bytes.
   FlatBytes & Entry(const char * name, uint32 type, uint32 dataLen) {return U32(static_cast<uint32>(strlen(name) + 1)).Text(name).U32(type).U32(dataLen);}
   // An int32 item follows the head directly, with no item count in front. A negative value is
   // stored as its two's complement bits, so -1 becomes FF FF FF FF.
   FlatBytes & Int32Field(const char * name, int32 v) {return Entry(name, TYPE_INT32, 4).U32(static_cast<uint32>(v));}
   FlatBytes & Int8Field(const char * name, int8 v) {return Entry(name, TYPE_INT8, 1).Byte(static_cast<uint8>(v));}
   // Gives the zero value of a fixed-size type, whatever its size, which lets one lambda below
   // describe the default state of all the numeric filters.
   FlatBytes & Zeros(uint32 n) {_b.insert(_b.end(), n, 0); return *this;}
   FlatBytes & StringField(const char * name, const char * v)
   {
      const uint32 l = static_cast<uint32>(strlen(v) + 1);
      // Strings vary in size, so the data starts with an item count and each item has its own
      // length in front. For "bob" l is 4, and the data length is 4 + 4 + 4 = 12.
      return Entry(name, TYPE_STRING, 4 + 4 + l).U32(1).U32(l).Text(v);
   }
   const std::vector<uint8> & Get() const {return _b;}
private:
   std::vector<uint8> _b;
};

std::vector<uint8> Flat(const Message & m)
{
   std::vector<uint8> v(m.FlattenedSize());
   // Flatten() is handed a bare pointer with no length, so the vector must already have the full
   // flattened size before this call.
   m.Flatten(v.data());
   return v;
}

std::vector<uint8> Archive(const QueryFilter & f)
{
   Message m;
   // EXPECT and not ASSERT, because a googletest ASSERT may only stand in a function that returns
   // void. After a failed save the function goes on, and the caller compares whatever the message
   // holds by then.
   EXPECT_EQ(f.SaveToArchive(m), STATUS_OK);
   return Flat(m);
}

// The first pair of brackets calls the getter and the second takes the raw factory pointer out of
// the reference. The archive's what code tells the factory which filter type to create.
Ref<QueryFilter> Restore(const Message & archive) {return GetGlobalQueryFilterFactory()()->CreateQueryFilter(archive);}

Ref<QueryFilter> Restore(const std::vector<uint8> & bytes)
{
   Message m;
   // Bytes that do not unflatten give the same null reference as an archive the factory refuses,
   // so callers need a single check for both.
   if (m.Unflatten(bytes.data(), static_cast<uint32>(bytes.size())) != STATUS_OK) return Ref<QueryFilter>();
   return Restore(m);
}

// Hands a newly allocated filter to a counted reference of the base type, so filters can be
// written inline as children. Pass each raw pointer just once: a test must not also delete it.
template <class F> Ref<QueryFilter> R(F * f) {return Ref<QueryFilter>(f);}

// strlen leaves the terminating zero out, so Bytes("ab") holds two bytes and Bytes("") none. Text
// with a zero inside would be cut there.
Ref<ByteBuffer> Bytes(const char * s) {return GetByteBufferFromPool(static_cast<uint32>(strlen(s)), reinterpret_cast<const uint8 *>(s));}

}  // namespace

// ---- archives byte for byte ----

TEST(QueryFilterArchive, WhatCodeWritesMaxOnlyWhenItDiffers)
{
   // With one argument the filter accepts that single code, its upper bound equals "min", and
   // "max" is left out. The header therefore counts one field here and two for the range 5 to 9 on
   // the next line.
   EXPECT_EQ(Archive(WhatCodeQueryFilter(7)), FlatBytes().Header(0x71666C30, 1).Int32Field("min", 7).Get());
   EXPECT_EQ(Archive(WhatCodeQueryFilter(5, 9)), FlatBytes().Header(0x71666C30, 2).Int32Field("min", 5).Int32Field("max", 9).Get());
}

TEST(QueryFilterArchive, ValueFiltersWriteNameIndexThenTheirOwnFields)
{
   // Index 2 and a specific type both differ from the defaults, so each gets its field, in the
   // order name, index, type. The order matters because the comparison covers all the bytes.
   EXPECT_EQ(Archive(ValueExistsQueryFilter("f", TYPE_INT32, 2)),
             FlatBytes().Header(0x71666C31, 3).StringField("fn", "f").Int32Field("idx", 2).Int32Field("type", static_cast<int32>(TYPE_INT32)).Get());
   // Index 0 and TYPE_ANY are the defaults and are not written, which leaves the name as the one
   // field.
   EXPECT_EQ(Archive(ValueExistsQueryFilter("f", TYPE_ANY, 0)), FlatBytes().Header(0x71666C31, 1).StringField("fn", "f").Get());

   // The string filter writes its value before its operator. The numeric and raw data filters
   // below write the operator first, so the field orders are not interchangeable.
   EXPECT_EQ(Archive(StringQueryFilter("name", StringQueryFilter::OP_CONTAINS, "bob")),
             FlatBytes().Header(0x71666C3B, 3).StringField("fn", "name").StringField("val", "bob").Int8Field("op", 8).Get());

   // Index 1 differs from the default and so lands between the name and the operator. The value
   // comes last, stored in the filter's own type.
   Int32QueryFilter i32;
   i32.SetFieldName("n");
   i32.SetIndex(1);
   i32.SetOperator(1);
   i32.SetValue(10);
   EXPECT_EQ(Archive(i32), FlatBytes().Header(0x71666C36, 4).StringField("fn", "n").Int32Field("idx", 1).Int8Field("op", 1).Int32Field("val", 10).Get());

   PointQueryFilter pt;
   pt.SetFieldName("p");
   pt.SetValue(Point(1.0f, -2.0f));
   // The operator is written even when it is 0. The value is two floats without an item count:
   // 0x3F800000 is 1.0f and 0xC0000000 is -2.0f.
   EXPECT_EQ(Archive(pt), FlatBytes().Header(0x71666C39, 3).StringField("fn", "p").Int8Field("op", 0)
                             .Entry("val", TYPE_POINT, 8).U32(0x3F800000).U32(0xC0000000).Get());

   // Raw data is stored with an item count and a length per item, like a string but without a
   // terminating zero, so two bytes take 4 + 4 + 2 = 10 bytes of data.
   RawDataQueryFilter raw("r", RawDataQueryFilter::OP_STARTS_WITH, Bytes("ab"), TYPE_RAW_DATA, 0);
   EXPECT_EQ(Archive(raw), FlatBytes().Header(0x71666C3D, 4).StringField("fn", "r").Int8Field("op", 6)
                              .Int32Field("type", static_cast<int32>(TYPE_RAW_DATA))
                              .Entry("val", TYPE_RAW_DATA, 4 + 4 + 2).U32(1).U32(2).Byte('a').Byte('b').Get());
   // Without a value (or an empty one) and with any type, only name and operator are written.
   EXPECT_EQ(Archive(RawDataQueryFilter("r", 0, Ref<ByteBuffer>())), FlatBytes().Header(0x71666C3D, 2).StringField("fn", "r").Int8Field("op", 0).Get());
}

TEST(QueryFilterArchive, LogicFiltersWriteOneKidPerNonNullChild)
{
   // Each child is a complete flattened message with its own header. A what code filter with just
   // "min" takes 12 bytes of header and 20 of field, 32 in all.
   const std::vector<uint8> kidA = FlatBytes().Header(0x71666C30, 1).Int32Field("min", 1).Get();
   const std::vector<uint8> kidB = FlatBytes().Header(0x71666C30, 1).Int32Field("min", 2).Get();
   // Child messages have a length in front of each item but no item count, unlike strings. Two
   // children of 32 bytes give 4 + 32 + 4 + 32 = 72.
   const uint32 kidsLen = static_cast<uint32>(4 + kidA.size() + 4 + kidB.size());

   // Passing false asks for OR, which is saved as "min" 1: one true child is enough. The children
   // come first and the threshold after them.
   AndOrQueryFilter orFilter(R(new WhatCodeQueryFilter(1)), R(new WhatCodeQueryFilter(2)), false);
   EXPECT_EQ(Archive(orFilter), FlatBytes().Header(0x71666C3F, 2)
                                   .Entry("kid", TYPE_MESSAGE, kidsLen).U32(static_cast<uint32>(kidA.size())).Raw(kidA)
                                   .U32(static_cast<uint32>(kidB.size())).Raw(kidB).Int32Field("min", 1).Get());

   // AND (NO_LIMIT) writes no "min"; a null child writes no "kid".
   AndOrQueryFilter andFilter(R(new WhatCodeQueryFilter(1)), Ref<QueryFilter>(), true);
   EXPECT_EQ(Archive(andFilter), FlatBytes().Header(0x71666C3F, 1)
                                    .Entry("kid", TYPE_MESSAGE, static_cast<uint32>(4 + kidA.size())).U32(static_cast<uint32>(kidA.size())).Raw(kidA).Get());
   // The null second child left no trace in the archive, so the restored filter has one child and
   // not two.
   Ref<QueryFilter> back = Restore(Flat([&] {Message m; andFilter.SaveToArchive(m); return m;}()) );
   ASSERT_TRUE(back());
   EXPECT_EQ(static_cast<AndOrQueryFilter *>(back())->GetChildren().GetNumItems(), 1u);

   // With two children the filter acts as NAND, saved as "max" 1: at most one child may be true.
   // The layout is that of the OR filter with another field name for the threshold.
   NandNotQueryFilter nand(R(new WhatCodeQueryFilter(1)), R(new WhatCodeQueryFilter(2)));
   EXPECT_EQ(Archive(nand), FlatBytes().Header(0x71666C3E, 2)
                               .Entry("kid", TYPE_MESSAGE, kidsLen).U32(static_cast<uint32>(kidA.size())).Raw(kidA)
                               .U32(static_cast<uint32>(kidB.size())).Raw(kidB).Int32Field("max", 1).Get());

   // The message filter keeps its single child under the same field name "kid" as the logic
   // filters, after the name of the field it looks into. Index 0 is not written.
   MessageQueryFilter mq(R(new WhatCodeQueryFilter(1)), "sub");
   EXPECT_EQ(Archive(mq), FlatBytes().Header(0x71666C3C, 2).StringField("fn", "sub")
                             .Entry("kid", TYPE_MESSAGE, static_cast<uint32>(4 + kidA.size())).U32(static_cast<uint32>(kidA.size())).Raw(kidA).Get());
}

// ---- round trips of all seventeen codes through the factory ----

TEST(QueryFilterFactory, EveryCodeRoundTrips)
{
   // Holds one filter of each type, many with values, operators or indexes that differ from the
   // defaults, so that optional fields take part in the round trip as well.
   std::vector<Ref<QueryFilter> > filters;
   filters.push_back(R(new WhatCodeQueryFilter(3, 8)));
   filters.push_back(R(new ValueExistsQueryFilter("v", TYPE_STRING, 4)));
   {BoolQueryFilter * f = new BoolQueryFilter; f->SetFieldName("b"); f->SetValue(true); f->SetOperator(5); filters.push_back(R(f));}
   {DoubleQueryFilter * f = new DoubleQueryFilter; f->SetFieldName("d"); f->SetValue(2.5); f->SetOperator(2); filters.push_back(R(f));}
   {FloatQueryFilter * f = new FloatQueryFilter; f->SetFieldName("f"); f->SetValue(-1.5f); f->SetOperator(3); filters.push_back(R(f));}
   {Int64QueryFilter * f = new Int64QueryFilter; f->SetFieldName("l"); f->SetValue(-(int64(1) << 40)); f->SetOperator(4); filters.push_back(R(f));}
   {Int32QueryFilter * f = new Int32QueryFilter; f->SetFieldName("i"); f->SetValue(-7); f->SetIndex(3); filters.push_back(R(f));}
   {Int16QueryFilter * f = new Int16QueryFilter; f->SetFieldName("s"); f->SetValue(300); filters.push_back(R(f));}
   {Int8QueryFilter * f = new Int8QueryFilter; f->SetFieldName("c"); f->SetValue(-3); filters.push_back(R(f));}
   {PointQueryFilter * f = new PointQueryFilter; f->SetFieldName("p"); f->SetValue(Point(1, 2)); filters.push_back(R(f));}
   {RectQueryFilter * f = new RectQueryFilter; f->SetFieldName("r"); f->SetValue(Rect(1, 2, 3, 4)); filters.push_back(R(f));}
   filters.push_back(R(new StringQueryFilter("s", StringQueryFilter::OP_SIMPLE_WILDCARD_MATCH, "a*", 1)));
   filters.push_back(R(new MessageQueryFilter(R(new WhatCodeQueryFilter(9)), "m", 2)));
   filters.push_back(R(new RawDataQueryFilter("raw", 8, Bytes("xyz"), TYPE_ANY, 0)));
   filters.push_back(R(new NandNotQueryFilter(R(new WhatCodeQueryFilter(1)))));
   // A logic filter inside another one makes the factory restore children of children.
   filters.push_back(R(new AndOrQueryFilter(R(new WhatCodeQueryFilter(1)), R(new XorQueryFilter(R(new WhatCodeQueryFilter(2)), R(new WhatCodeQueryFilter(3)))), true)));
   filters.push_back(R(new XorQueryFilter(R(new WhatCodeQueryFilter(1)), R(new WhatCodeQueryFilter(2)))));

   std::vector<uint32> codes;
   for (const Ref<QueryFilter> & f : filters)
   {
      SCOPED_TRACE(f()->TypeCode());
      codes.push_back(f()->TypeCode());
      // The saved bytes are the yardstick: saving the restored filter again and comparing covers
      // all the stored fields at once, without an equality operator for filters.
      const std::vector<uint8> saved = Archive(*f());
      Ref<QueryFilter> back = Restore(saved);
      // ASSERT leaves the test here on a null reference, since the next lines go through the
      // pointer.
      ASSERT_TRUE(back());
      EXPECT_EQ(back()->TypeCode(), f()->TypeCode());
      EXPECT_EQ(Archive(*back()), saved);
   }
   // Guards the list above: the range from 0x71666C30 to 0x71666C40 holds 17 codes, and a filter
   // type that was not put into the list shows up as a missing code.
   for (uint32 c = 0x71666C30; c <= 0x71666C40; c++) EXPECT_NE(std::find(codes.begin(), codes.end(), c), codes.end()) << c;

   // Default states from the factory.
   for (uint32 c = 0x71666C30; c <= 0x71666C40; c++) EXPECT_TRUE(GetGlobalQueryFilterFactory()()->CreateQueryFilter(c)()) << c;
   // The codes just above and just below the range give a null reference and not some default
   // filter.
   EXPECT_FALSE(GetGlobalQueryFilterFactory()()->CreateQueryFilter(0x71666C41)());
   EXPECT_FALSE(GetGlobalQueryFilterFactory()()->CreateQueryFilter(0x71666C2F)());
}

TEST(QueryFilterFactory, RefusesBadArchives)
{
   struct Case {const char * name; Message archive;};
   std::vector<Case> cases;
   // The returned reference points into the vector, and the next push_back may move the elements.
   // Each archive must therefore be filled in before add() is called again.
   auto add = [&cases](const char * name, uint32 what) -> Message & {cases.push_back({name, Message(what)}); return cases.back().archive;};

   add("unknown code", 0x71666C41);
   // "min" is required. "max" is optional, and its default is checked in
   // OptionalFieldsTakeTheirDefaults.
   add("what code filter without min", QUERY_FILTER_TYPE_WHATCODE);
   // The field exists and its value would fit, but an int64 is not converted to the int32 the
   // filter expects.
   add("min of the wrong type", QUERY_FILTER_TYPE_WHATCODE).AddInt64("min", 3);
   add("value filter without fn", QUERY_FILTER_TYPE_VALUEEXISTS).AddInt32("type", 1);
   {Message & m = add("fn of the wrong type", QUERY_FILTER_TYPE_VALUEEXISTS); m.AddInt32("fn", 1);}
   {Message & m = add("string filter without op", QUERY_FILTER_TYPE_STRING); m.AddString("fn", "x"); m.AddString("val", "y");}
   {Message & m = add("string filter without val", QUERY_FILTER_TYPE_STRING); m.AddString("fn", "x"); m.AddInt8("op", 0);}
   {Message & m = add("op as int32", QUERY_FILTER_TYPE_STRING); m.AddString("fn", "x"); m.AddString("val", "y"); m.AddInt32("op", 0);}
   {Message & m = add("numeric val of another type", QUERY_FILTER_TYPE_INT32); m.AddString("fn", "x"); m.AddInt8("op", 1); m.AddInt16("val", 10);}
   {Message & m = add("numeric without op", QUERY_FILTER_TYPE_INT32); m.AddString("fn", "x"); m.AddInt32("val", 10);}
   {Message & m = add("raw filter without op", QUERY_FILTER_TYPE_RAWDATA); m.AddString("fn", "x");}
   {
      // A child that cannot be restored makes the whole parent fail. It is not skipped, which
      // would quietly change what the logic filter means.
      Message & m = add("kid just above the last code", QUERY_FILTER_TYPE_ANDOR);
      Message kid(0x71666C41);
      m.AddMessage("kid", kid);
   }
   {
      Message & m = add("kid with a code below the table", QUERY_FILTER_TYPE_NANDNOT);
      m.AddMessage("kid", Message(0x71666C2F));
   }
   {
      // The first child is good, so the refusal has to come from the second one. This shows that
      // the children after the first are checked too.
      Message & m = add("second kid has what code 0", QUERY_FILTER_TYPE_XOR);
      Message good(QUERY_FILTER_TYPE_WHATCODE);
      good.AddInt32("min", 1);
      m.AddMessage("kid", good);
      m.AddMessage("kid", Message(0));
   }
   {
      // The child's what code is known but its own "min" is missing, so the error arises one level
      // down and has to travel up through the message filter.
      Message & m = add("message filter with a bad kid", QUERY_FILTER_TYPE_MESSAGE);
      m.AddString("fn", "x");
      m.AddMessage("kid", Message(QUERY_FILTER_TYPE_WHATCODE));
   }
   {
      // NOT filters nested one level past the limit.
      Message inner(QUERY_FILTER_TYPE_WHATCODE);
      inner.AddInt32("min", 1);
      // The innermost filter is already one level, so wrapping it QUERY_FILTER_MAX_NESTING_DEPTH
      // times gives one level more than the limit.
      for (uint32 i = 0; i < QUERY_FILTER_MAX_NESTING_DEPTH; i++)
      {
         Message outer(QUERY_FILTER_TYPE_NANDNOT);
         outer.AddMessage("kid", inner);
         inner = outer;
      }
      cases.push_back({"nested too deep", inner});
   }
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(Restore(c.archive)());
   }

   // The deepest nesting allowed still restores.
   Message inner(QUERY_FILTER_TYPE_WHATCODE);
   inner.AddInt32("min", 1);
   // One wrap fewer than in the refused case: the inner filter plus limit - 1 wraps is exactly the
   // limit. Together the two cases pin the boundary.
   for (uint32 i = 0; i < QUERY_FILTER_MAX_NESTING_DEPTH - 1; i++)
   {
      Message outer(QUERY_FILTER_TYPE_NANDNOT);
      outer.AddMessage("kid", inner);
      inner = outer;
   }
   EXPECT_TRUE(Restore(inner)());
}

TEST(QueryFilterFactory, OptionalFieldsTakeTheirDefaults)
{
   // Without "max" the upper bound becomes "min", so 7 matches while its neighbours 6 and 8 do
   // not. This is the reading side of leaving "max" out when both are equal.
   Message m(QUERY_FILTER_TYPE_WHATCODE);
   m.AddInt32("min", 7);
   Ref<QueryFilter> f = Restore(m);
   ASSERT_TRUE(f());
   EXPECT_TRUE(f()->Matches(Message(7), nullptr));
   EXPECT_FALSE(f()->Matches(Message(8), nullptr));
   EXPECT_FALSE(f()->Matches(Message(6), nullptr));

   Message raw(QUERY_FILTER_TYPE_RAWDATA);
   raw.AddString("fn", "r");
   raw.AddInt8("op", 0);
   Ref<QueryFilter> rf = Restore(raw);
   ASSERT_TRUE(rf());
   // A raw data archive needs just a name and an operator. A missing type means any type, and a
   // missing value leaves a null buffer, not an empty one.
   EXPECT_EQ(static_cast<RawDataQueryFilter *>(rf())->GetTypeCode(), TYPE_ANY);
   EXPECT_FALSE(static_cast<RawDataQueryFilter *>(rf())->GetValue()());
}

// ---- evaluation ----

TEST(QueryFilterMatch, WhatCodeRangeIsUnsigned)
{
   // As a signed number 0xF0000000 is negative, so a signed comparison would see an upper bound
   // below the lower one and match nothing. The cases also show that both ends belong to the
   // range.
   WhatCodeQueryFilter f(0x10, 0xF0000000u);
   EXPECT_TRUE(f.Matches(Message(0x10), nullptr));
   EXPECT_TRUE(f.Matches(Message(0xF0000000u), nullptr));
   EXPECT_TRUE(f.Matches(Message(0x80000000u), nullptr));
   EXPECT_FALSE(f.Matches(Message(0xF0000001u), nullptr));
   EXPECT_FALSE(f.Matches(Message(0x0F), nullptr));
}

TEST(QueryFilterMatch, ValueExistsChecksTypeAndIndex)
{
   Message m;
   // Three items take the indexes 0 to 2, so index 2 below is the last that exists and index 3 is
   // past the end.
   m.AddInt32("f", 1); m.AddInt32("f", 2); m.AddInt32("f", 3);
   m.AddMessage("kids", Ref<Message>());  // a null child is refused or kept; existence is by count
   m.AddPointer("ptr", &m);
   EXPECT_TRUE(ValueExistsQueryFilter("f", TYPE_INT32, 2).Matches(m, nullptr));
   EXPECT_FALSE(ValueExistsQueryFilter("f", TYPE_INT32, 3).Matches(m, nullptr));
   EXPECT_TRUE(ValueExistsQueryFilter("f", TYPE_ANY, 0).Matches(m, nullptr));
   EXPECT_FALSE(ValueExistsQueryFilter("f", TYPE_STRING, 0).Matches(m, nullptr));
   EXPECT_TRUE(ValueExistsQueryFilter("ptr", TYPE_POINTER, 0).Matches(m, nullptr));
   EXPECT_FALSE(ValueExistsQueryFilter("nope", TYPE_ANY, 0).Matches(m, nullptr));
}

namespace {
// A filter with a fixed answer that counts how often it was asked.
class Fixed : public QueryFilter
{
public:
   explicit Fixed(bool v) : _v(v) {}
   // The code lies outside the range the factory knows. These filters can be evaluated but not
   // restored from an archive.
   virtual uint32 TypeCode() const {return 0x12345678;}
   virtual bool Matches(const Message &, const DataNode *) const {_asked++; return _v;}
   bool _v;
   // Matches() is const, so the counter has to be mutable for the filter to count its own calls.
   mutable int _asked = 0;
};
// Each call makes a new object, so no two children share a counter.
Ref<QueryFilter> T() {return Ref<QueryFilter>(new Fixed(true));}
Ref<QueryFilter> F() {return Ref<QueryFilter>(new Fixed(false));}
}

TEST(QueryFilterMatch, LogicFilters)
{
   const Message m;
   struct Case {const char * name; Ref<QueryFilter> filter; bool expect;};
   // Children are added straight to the filter's list because the two-child constructors cannot
   // express lists of none or three. Null references go in as they are.
   auto andOr = [](uint32 min, std::vector<Ref<QueryFilter> > kids) {
      AndOrQueryFilter * f = new AndOrQueryFilter(min);
      for (auto & k : kids) f->GetChildren().AddTail(k);
      return Ref<QueryFilter>(f);
   };
   auto nand = [](uint32 max, std::vector<Ref<QueryFilter> > kids) {
      NandNotQueryFilter * f = new NandNotQueryFilter(max);
      for (auto & k : kids) f->GetChildren().AddTail(k);
      return Ref<QueryFilter>(f);
   };
   auto xorF = [](std::vector<Ref<QueryFilter> > kids) {
      XorQueryFilter * f = new XorQueryFilter;
      for (auto & k : kids) f->GetChildren().AddTail(k);
      return Ref<QueryFilter>(f);
   };
   // The and/or cases need "min" true children: with 2, {T, F, T} just reaches it. A null child
   // still counts towards an AND, so {T, null} needs two and gets one. The nand/not cases allow at
   // most "max": two true children against 1 fail, one passes. XOR wants an odd number, so three
   // true match and two do not. Without children the and/or and nand/not cases match nothing, and
   // a "min" of 0 matches nothing either.
   const Case cases[] = {
      {"AND all true", andOr(NO_LIMIT, {T(), T(), T()}), true},
      {"AND one false", andOr(NO_LIMIT, {T(), F(), T()}), false},
      {"OR one true", andOr(1, {F(), F(), T()}), true},
      {"OR none true", andOr(1, {F(), F()}), false},
      {"min 0 matches nothing", andOr(0, {T(), T()}), false},
      {"no children", andOr(NO_LIMIT, {}), false},
      {"AND with a null child counts it", andOr(NO_LIMIT, {T(), Ref<QueryFilter>()}), false},
      {"2 of 3", andOr(2, {T(), F(), T()}), true},
      {"NOT true", nand(0, {T()}), false},
      {"NOT false", nand(0, {F()}), true},
      {"NAND both", nand(1, {T(), T()}), false},
      {"NAND one", nand(1, {T(), F()}), true},
      {"NAND none", nand(1, {F(), F()}), true},
      {"nand no children", nand(0, {}), false},
      {"XOR two of three", xorF({T(), T(), F()}), false},
      {"XOR one of three", xorF({F(), T(), F()}), true},
      {"XOR three of three", xorF({T(), T(), T()}), true},
      {"XOR skips null", xorF({T(), Ref<QueryFilter>()}), true},
   };
   for (const Case & c : cases) EXPECT_EQ(c.filter()->Matches(m, nullptr), c.expect) << c.name;
}

TEST(QueryFilterMatch, AndStopsAtTheThreshold)
{
   // The test keeps its own references, which lets it read the counters after the filter has run.
   Ref<QueryFilter> a = T(), b = T(), c = T();
   // With a threshold of 1 the first true child settles the result, so the second must not be
   // asked at all.
   AndOrQueryFilter orFilter(1);
   orFilter.GetChildren().AddTail(a); orFilter.GetChildren().AddTail(b); orFilter.GetChildren().AddTail(c);
   EXPECT_TRUE(orFilter.Matches(Message(), nullptr));
   // The cast is valid because T() creates Fixed objects behind the base reference.
   EXPECT_EQ(static_cast<Fixed *>(a())->_asked, 1);
   EXPECT_EQ(static_cast<Fixed *>(b())->_asked, 0);
}

TEST(QueryFilterMatch, MessageFilterLooksAtTheNamedChild)
{
   Message m;
   m.AddMessage("sub", Message(5));
   m.AddMessage("sub", Message(6));
   // Without a child filter it is enough that the item exists. Two items make index 1 valid and
   // index 2 one too far.
   EXPECT_TRUE(MessageQueryFilter(Ref<QueryFilter>(), "sub", 1).Matches(m, nullptr));
   EXPECT_FALSE(MessageQueryFilter(Ref<QueryFilter>(), "sub", 2).Matches(m, nullptr));
   // The index picks the child message: "sub" 1 has what code 6 and "sub" 0 has 5, so the same
   // child filter gives opposite answers.
   EXPECT_TRUE(MessageQueryFilter(R(new WhatCodeQueryFilter(6)), "sub", 1).Matches(m, nullptr));
   EXPECT_FALSE(MessageQueryFilter(R(new WhatCodeQueryFilter(6)), "sub", 0).Matches(m, nullptr));
   EXPECT_FALSE(MessageQueryFilter(Ref<QueryFilter>(), "other", 0).Matches(m, nullptr));
}

TEST(QueryFilterMatch, StringOperators)
{
   struct Case {uint8 op; const char * value; const char * item; bool expect;};
   // The item is the left side of a comparison: operator 1 with value "b" accepts the item "a".
   // Operators 6 to 8 look for the value in the item, 9 to 11 for the item in the value. The cases
   // from 12 to 23 repeat the operator 12 lower without regard to case: with value "FooBar" and
   // item "foo", 9 fails and 21 matches. 24 is the wildcard form, 25 the regular expression, and
   // the numbers tried above that match nothing.
   const Case cases[] = {
      {0, "abc", "abc", true}, {0, "abc", "abd", false},
      {1, "b", "a", true}, {1, "a", "a", false}, {2, "a", "b", true},
      {3, "a", "a", true}, {4, "b", "a", false}, {5, "a", "b", true},
      {6, "ab", "abc", true}, {6, "abc", "ab", false},
      {7, "bc", "abc", true}, {7, "ab", "abc", false},
      {8, "", "x", true}, {8, "", "", false}, {8, "b", "abc", true}, {8, "d", "abc", false},
      {9, "abc", "ab", true}, {10, "abc", "bc", true}, {11, "abc", "", true}, {11, "", "", false}, {11, "abc", "bd", false},
      {12, "ABC", "abc", true}, {17, "ABC", "abc", false}, {13, "B", "a", true},
      {21, "FooBar", "foo", true}, {22, "FooBar", "foo", false}, {23, "FooBar", "foo", true},
      {9, "FooBar", "foo", false}, {10, "FooBar", "foo", false}, {11, "FooBar", "foo", false},
      {18, "FOO", "foobar", true}, {19, "BAR", "foobar", true}, {20, "OB", "foobar", true},
      {24, "a*", "a", true}, {24, "a*", "abc", true}, {24, "a*", "ba", false},
      {25, "a.c", "xabcx", true}, {25, "a.c", "xyz", false},
      {26, "abc", "abc", false}, {255, "abc", "abc", false},
   };
   for (const Case & c : cases)
   {
      Message m;
      m.AddString("s", c.item);
      // The cast prints the operator as a number; a uint8 would go to the stream as a character.
      EXPECT_EQ(StringQueryFilter("s", c.op, c.value).Matches(m, nullptr), c.expect) << int(c.op) << " " << c.value << " " << c.item;
   }
}

TEST(QueryFilterMatch, StringMatcherIsRebuiltAfterAChange)
{
   StringQueryFilter f("s", StringQueryFilter::OP_SIMPLE_WILDCARD_MATCH, "a*");
   Message abc, xyz;
   abc.AddString("s", "abc");
   xyz.AddString("s", "xyz");
   // The first match builds the matcher for "a*", so the changes that follow meet a cached one.
   EXPECT_TRUE(f.Matches(abc, nullptr));
   EXPECT_FALSE(f.Matches(xyz, nullptr));
   // A new value has to drop the matcher made for the old one. If it stayed, both answers below
   // would come out the wrong way round.
   f.SetValue("x*");
   EXPECT_FALSE(f.Matches(abc, nullptr));
   EXPECT_TRUE(f.Matches(xyz, nullptr));
   // The operator and the value change without a match in between, so the next match must use both
   // new settings.
   f.SetOperator(StringQueryFilter::OP_REGULAR_EXPRESSION_MATCH);
   f.SetValue("^a");
   EXPECT_TRUE(f.Matches(abc, nullptr));
   // A pattern that does not compile matches nothing; negated, everything.
   f.SetValue("a(b");
   EXPECT_FALSE(f.Matches(abc, nullptr));
   f.SetOperator(StringQueryFilter::OP_SIMPLE_WILDCARD_MATCH);
   // In the simple form a leading "~" negates the pattern. A pattern that does not compile matches
   // no item, so its negation matches each of them.
   f.SetValue("~a(b");
   EXPECT_TRUE(f.Matches(abc, nullptr));
   // Missing item or index past the end.
   EXPECT_FALSE(StringQueryFilter("s", 0, "abc", 1).Matches(abc, nullptr));
   // The field "t" does not exist, so even "contains" has no item to look at and the answer is
   // false.
   EXPECT_FALSE(StringQueryFilter("t", 8, "", 0).Matches(abc, nullptr));
}

TEST(QueryFilterMatch, RawDataOperators)
{
   struct Case {const char * item; const char * value; uint8 op; bool expect;};
   // Here the item comes first, then the value, then the operator, unlike the string table. When
   // one side is a prefix of the other the longer one is greater: item "abc" against value "ab" is
   // true for operators 2 and 4 and false for 1 and 3.
   const Case cases[] = {
      {"abc", "ab", 1, false}, {"abc", "ab", 2, true}, {"abc", "ab", 3, false}, {"abc", "ab", 4, true},
      {"abc", "ab", 6, true}, {"abc", "ab", 9, false}, {"abc", "bc", 7, true}, {"abc", "b", 8, true},
      {"ab", "abc", 1, true}, {"ab", "abc", 3, true}, {"ab", "abc", 9, true}, {"bc", "abc", 10, true}, {"b", "abc", 11, true},
      {"abc", "abc", 0, true}, {"abc", "abd", 0, false}, {"abc", "abd", 5, true},
      {"\xff", "\x01", 2, true},  // bytes compare unsigned
      {"abc", "abc", 12, false},
   };
   for (const Case & c : cases)
   {
      Message m;
      m.AddData("r", TYPE_RAW_DATA, c.item, static_cast<uint32>(strlen(c.item)));
      EXPECT_EQ(RawDataQueryFilter("r", c.op, Bytes(c.value)).Matches(m, nullptr), c.expect)
         << c.item << " op " << int(c.op) << " " << c.value;
   }

   // Without a value: compares as zero bytes.
   Message m;
   m.AddData("r", TYPE_RAW_DATA, "x", 1);
   // The one-byte item is longer than nothing, so it is greater and different, and zero bytes
   // count as its start, end and content. The next line has the opposite directions: one byte
   // cannot lie within zero bytes.
   for (uint8 op : {2, 4, 5, 6, 7, 8}) EXPECT_TRUE(RawDataQueryFilter("r", op, Ref<ByteBuffer>()).Matches(m, nullptr)) << int(op);
   for (uint8 op : {0, 1, 3, 9, 10, 11}) EXPECT_FALSE(RawDataQueryFilter("r", op, Ref<ByteBuffer>()).Matches(m, nullptr)) << int(op);
}

TEST(QueryFilterMatch, RawDataByFlatBytesNeverByAddress)
{
   Message m;
   m.AddString("s", "ab");
   m.AddInt32("i", 0x04030201);
   m.AddPoint("p", Point(1.0f, 2.0f));
   m.AddMessage("m", Message(1));
   m.AddPointer("ptr", &m);

   // A string item is its text and terminating zero.
   const char strBytes[] = {'a', 'b', 0};
   // No type is given here, so the string field is accepted and just its bytes decide. The length
   // 3 includes the terminating zero.
   EXPECT_TRUE(RawDataQueryFilter("s", 0, GetByteBufferFromPool(3, reinterpret_cast<const uint8 *>(strBytes))).Matches(m, nullptr));
   // Numbers are compared in flattened form, lowest byte first, so 0x04030201 reads as 1, 2, 3, 4.
   const uint8 intBytes[] = {1, 2, 3, 4};
   EXPECT_TRUE(RawDataQueryFilter("i", 0, GetByteBufferFromPool(4, intBytes), TYPE_INT32).Matches(m, nullptr));
   // The same bytes under the same name fail once the filter asks for another type than the field
   // has.
   EXPECT_FALSE(RawDataQueryFilter("i", 0, GetByteBufferFromPool(4, intBytes), TYPE_STRING).Matches(m, nullptr));
   // Each coordinate is four bytes, lowest first: 1.0f is 00 00 80 3F and 2.0f is 00 00 00 40.
   const uint8 pointBytes[] = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40};
   EXPECT_TRUE(RawDataQueryFilter("p", 0, GetByteBufferFromPool(8, pointBytes)).Matches(m, nullptr));
   // References and pointers have no comparable bytes: no operator matches them.
   for (uint8 op = 0; op < 12; op++)
   {
      EXPECT_FALSE(RawDataQueryFilter("m", op, Ref<ByteBuffer>()).Matches(m, nullptr)) << int(op);
      EXPECT_FALSE(RawDataQueryFilter("ptr", op, Ref<ByteBuffer>()).Matches(m, nullptr)) << int(op);
   }
}

TEST(QueryFilterMatch, MemmemEdges)
{
   RawDataQueryFilter f;
   const uint8 hay[] = {'a', 'a', 'a', 'b'};
   const uint8 nb[] = {'a', 'a', 'b'};
   // At offset 0 the first two bytes fit and the third does not, while the real match starts at
   // offset 1, inside that partial one. A search that skips too far after a mismatch would miss
   // it.
   EXPECT_EQ(f.Memmem(hay, 4, nb, 3), hay + 1);
   // An empty needle is found at the very start of the haystack.
   EXPECT_EQ(f.Memmem(hay, 4, nb, 0), hay);
   // With a null haystack the start is null as well, so this result cannot be told from "not
   // found".
   EXPECT_EQ(f.Memmem(nullptr, 0, nb, 0), nullptr);
   EXPECT_EQ(f.Memmem(hay, 2, nb, 3), nullptr);
   EXPECT_EQ(f.Memmem(hay, 3, hay, 3), hay);
   // The "b" needed for a match sits at hay[3], just past the length passed in, so it must not
   // count.
   EXPECT_EQ(f.Memmem(hay, 3, nb, 3), nullptr);
}

TEST(QueryFilterMatch, NumericOperators)
{
   Message archive(QUERY_FILTER_TYPE_INT32);
   archive.AddString("fn", "n");
   archive.AddInt8("op", 1);
   archive.AddInt32("val", 10);
   Ref<QueryFilter> lt10 = Restore(archive);
   ASSERT_TRUE(lt10());
   // The value -5 shows that the comparison is signed: as an unsigned number it would be far above
   // 10.
   for (int32 v : {9, -5}) {Message m; m.AddInt32("n", v); EXPECT_TRUE(lt10()->Matches(m, nullptr)) << v;}
   {Message m; m.AddInt32("n", 10); EXPECT_FALSE(lt10()->Matches(m, nullptr));}
   {Message m; m.AddInt16("n", 1); EXPECT_FALSE(lt10()->Matches(m, nullptr));}  // wrong item type

   // Points compare by x first and by y when x is equal. (0, 9) is below (1, 5) despite its larger
   // y, and (2, 0) is above it despite its smaller one.
   PointQueryFilter pf;
   pf.SetFieldName("p");
   pf.SetOperator(1);
   pf.SetValue(Point(1, 5));
   struct PC {Point p; bool expect;};
   for (const PC & c : {PC{Point(1, 4), true}, PC{Point(0, 9), true}, PC{Point(1, 5), false}, PC{Point(2, 0), false}})
   {
      Message m;
      m.AddPoint("p", c.p);
      EXPECT_EQ(pf.Matches(m, nullptr), c.expect) << c.p.x() << "," << c.p.y();
   }
   // Operator 3 is "less or equal", so the very point that operator 1 refused above now matches.
   pf.SetOperator(3);
   {Message m; m.AddPoint("p", Point(1, 5)); EXPECT_TRUE(pf.Matches(m, nullptr));}

   // No operator is set, so the default 0 applies, which asks for equality.
   RectQueryFilter rf;
   rf.SetFieldName("r");
   rf.SetValue(Rect(0, 0, 10, 10));
   {Message m; m.AddRect("r", Rect(0, 0, 10, 10)); EXPECT_TRUE(rf.Matches(m, nullptr));}
   {Message m; m.AddRect("r", Rect(0, 0, 10, 11)); EXPECT_FALSE(rf.Matches(m, nullptr));}

   // False sorts below true, which gives "less than" a meaning for bool.
   BoolQueryFilter bf;
   bf.SetFieldName("b");
   bf.SetOperator(1);
   bf.SetValue(true);
   {Message m; m.AddBool("b", false); EXPECT_TRUE(bf.Matches(m, nullptr));}
   {Message m; m.AddBool("b", true); EXPECT_FALSE(bf.Matches(m, nullptr));}

   DoubleQueryFilter df;
   df.SetFieldName("d");
   df.SetOperator(4);
   df.SetValue(2.5);
   {Message m; m.AddDouble("d", 2.5); EXPECT_TRUE(df.Matches(m, nullptr));}
   {Message m; m.AddDouble("d", 2.4); EXPECT_FALSE(df.Matches(m, nullptr));}

   // Index 1 looks at the second item.
   Int8QueryFilter cf;
   cf.SetFieldName("c");
   cf.SetIndex(1);
   cf.SetValue(7);
   {Message m; m.AddInt8("c", 1); m.AddInt8("c", 7); EXPECT_TRUE(cf.Matches(m, nullptr));}
   {Message m; m.AddInt8("c", 7); EXPECT_FALSE(cf.Matches(m, nullptr));}
   // The numeric filters have the operators 0 to 5. Number 6, which strings and raw data use for
   // "starts with", matches nothing here, even though the item equals the value.
   cf.SetOperator(6);
   {Message m; m.AddInt8("c", 1); m.AddInt8("c", 7); EXPECT_FALSE(cf.Matches(m, nullptr));}
}

TEST(QueryFilterFactory, CustomFactoryAndBackToDefault)
{
   class OnlyWhat : public QueryFilterFactory
   {
   public:
      // Overrides creation by code and refuses everything but the what code filter, so the two
      // checks below can tell this factory from the default one.
      virtual Ref<QueryFilter> CreateQueryFilter(uint32 code) const
      {
         return (code == QUERY_FILTER_TYPE_WHATCODE) ? Ref<QueryFilter>(new WhatCodeQueryFilter) : Ref<QueryFilter>();
      }
   };
   // From here until it is replaced, each user of the global getter gets this factory, including
   // the Restore() helpers.
   SetGlobalQueryFilterFactory(Ref<QueryFilterFactory>(new OnlyWhat));
   EXPECT_FALSE(GetGlobalQueryFilterFactory()()->CreateQueryFilter(QUERY_FILTER_TYPE_XOR)());
   EXPECT_TRUE(GetGlobalQueryFilterFactory()()->CreateQueryFilter(QUERY_FILTER_TYPE_WHATCODE)());
   // Setting a null reference brings the default factory back. The checks before it are EXPECT, so
   // a failure there does not leave the test early with the custom factory still installed.
   SetGlobalQueryFilterFactory(Ref<QueryFilterFactory>());
   EXPECT_TRUE(GetGlobalQueryFilterFactory()()->CreateQueryFilter(QUERY_FILTER_TYPE_XOR)());
}

// ---- further archive, restore and evaluation cases ----

TEST(QueryFilterArchive, FactoryDefaultsSaveTheirDefaultState)
{
   struct Case {uint32 code; std::vector<uint8> bytes;};
   auto numeric = [](uint32 code, uint32 itemType, uint32 itemSize) {
      // A fresh numeric filter saves an empty name, operator 0 and an all-zero value. For bool the
      // value is one byte, for a Rect 16.
      return FlatBytes().Header(code, 3).StringField("fn", "").Int8Field("op", 0).Entry("val", itemType, itemSize).Zeros(itemSize).Get();
   };
   const Case cases[] = {
      {QUERY_FILTER_TYPE_WHATCODE,    FlatBytes().Header(QUERY_FILTER_TYPE_WHATCODE, 1).Int32Field("min", 0).Get()},
      {QUERY_FILTER_TYPE_VALUEEXISTS, FlatBytes().Header(QUERY_FILTER_TYPE_VALUEEXISTS, 1).StringField("fn", "").Get()},
      {QUERY_FILTER_TYPE_BOOL,        numeric(QUERY_FILTER_TYPE_BOOL,   TYPE_BOOL,   1)},
      {QUERY_FILTER_TYPE_DOUBLE,      numeric(QUERY_FILTER_TYPE_DOUBLE, TYPE_DOUBLE, 8)},
      {QUERY_FILTER_TYPE_FLOAT,       numeric(QUERY_FILTER_TYPE_FLOAT,  TYPE_FLOAT,  4)},
      {QUERY_FILTER_TYPE_INT64,       numeric(QUERY_FILTER_TYPE_INT64,  TYPE_INT64,  8)},
      {QUERY_FILTER_TYPE_INT32,       numeric(QUERY_FILTER_TYPE_INT32,  TYPE_INT32,  4)},
      {QUERY_FILTER_TYPE_INT16,       numeric(QUERY_FILTER_TYPE_INT16,  TYPE_INT16,  2)},
      {QUERY_FILTER_TYPE_INT8,        numeric(QUERY_FILTER_TYPE_INT8,   TYPE_INT8,   1)},
      {QUERY_FILTER_TYPE_POINT,       numeric(QUERY_FILTER_TYPE_POINT,  TYPE_POINT,  8)},
      {QUERY_FILTER_TYPE_RECT,        numeric(QUERY_FILTER_TYPE_RECT,   TYPE_RECT,  16)},  // all-zero, not a default Rect
      {QUERY_FILTER_TYPE_STRING,      FlatBytes().Header(QUERY_FILTER_TYPE_STRING, 3).StringField("fn", "").StringField("val", "").Int8Field("op", 0).Get()},
      {QUERY_FILTER_TYPE_MESSAGE,     FlatBytes().Header(QUERY_FILTER_TYPE_MESSAGE, 1).StringField("fn", "").Get()},
      {QUERY_FILTER_TYPE_RAWDATA,     FlatBytes().Header(QUERY_FILTER_TYPE_RAWDATA, 2).StringField("fn", "").Int8Field("op", 0).Get()},
      {QUERY_FILTER_TYPE_NANDNOT,     FlatBytes().Header(QUERY_FILTER_TYPE_NANDNOT, 0).Get()},
      {QUERY_FILTER_TYPE_ANDOR,       FlatBytes().Header(QUERY_FILTER_TYPE_ANDOR, 0).Get()},
      {QUERY_FILTER_TYPE_XOR,         FlatBytes().Header(QUERY_FILTER_TYPE_XOR, 0).Get()},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.code);
      // The filter comes from the code alone, without an archive, so the bytes compared below show
      // what its constructor sets.
      Ref<QueryFilter> f = GetGlobalQueryFilterFactory()()->CreateQueryFilter(c.code);
      ASSERT_TRUE(f());
      EXPECT_EQ(f()->TypeCode(), c.code);
      EXPECT_EQ(Archive(*f()), c.bytes);
      // The hand-written bytes restore to a filter that saves the same bytes again.
      Ref<QueryFilter> back = Restore(c.bytes);
      ASSERT_TRUE(back());
      EXPECT_EQ(Archive(*back()), c.bytes);
   }
}

TEST(QueryFilterArchive, NumericAndXorBytes)
{
   // A Rect value is left, top, right, bottom; op is one int8 item after fn and idx.
   Message a(QUERY_FILTER_TYPE_RECT);
   a.AddString("fn", "r");
   a.AddInt32("idx", 3);
   a.AddInt8("op", 4);
   // Right is smaller than left and bottom smaller than top. The expected bytes show that the
   // corners are kept as given and not put in order.
   a.AddRect("val", Rect(1.0f, 2.0f, -1.0f, 0.5f));
   Ref<QueryFilter> rf = Restore(a);
   ASSERT_TRUE(rf());
   EXPECT_EQ(Archive(*rf()), FlatBytes().Header(QUERY_FILTER_TYPE_RECT, 4).StringField("fn", "r").Int32Field("idx", 3).Int8Field("op", 4)
                                .Entry("val", TYPE_RECT, 16).U32(0x3F800000).U32(0x40000000).U32(0xBF800000).U32(0x3F000000).Get());

   // What codes are unsigned but stored as int32, so 0xFFFFFFFF appears as -1. "max" is written
   // because it differs from "min", though it is 0 and lies below it.
   const std::vector<uint8> kid = FlatBytes().Header(QUERY_FILTER_TYPE_WHATCODE, 2).Int32Field("min", -1).Int32Field("max", 0).Get();
   XorQueryFilter x(R(new WhatCodeQueryFilter(0xFFFFFFFFu, 0)), Ref<QueryFilter>());
   EXPECT_EQ(Archive(x), FlatBytes().Header(QUERY_FILTER_TYPE_XOR, 1)
                            .Entry("kid", TYPE_MESSAGE, static_cast<uint32>(4 + kid.size())).U32(static_cast<uint32>(kid.size())).Raw(kid).Get());
}

TEST(QueryFilterFactory, SetFromArchiveChecksTheWhatCode)
{
   // The message holds both "min" and "fn", so the what code filter would find the field it needs.
   // Its refusal can therefore only come from the what code of the archive.
   Message m(QUERY_FILTER_TYPE_VALUEEXISTS);
   m.AddInt32("min", 1);
   m.AddString("fn", "x");
   WhatCodeQueryFilter w;
   EXPECT_EQ(w.SetFromArchive(m), STATUS_ERROR);
   ValueExistsQueryFilter v;
   EXPECT_EQ(v.SetFromArchive(m), STATUS_OK);
   Int32QueryFilter i;
   EXPECT_EQ(i.SetFromArchive(m), STATUS_ERROR);
}

TEST(QueryFilterFactory, RawValueOfAnotherTypeIsNoValue)
{
   Message m(QUERY_FILTER_TYPE_RAWDATA);
   m.AddString("fn", "r");
   m.AddInt8("op", 2);
   // The archive is still accepted and the filter just ends up without a value. The numeric
   // filters differ here: a "val" of another type makes them fail.
   m.AddString("val", "abc");
   Ref<QueryFilter> f = Restore(m);
   ASSERT_TRUE(f());
   EXPECT_FALSE(static_cast<RawDataQueryFilter *>(f())->GetValue()());

   // Restoring releases the old value.
   RawDataQueryFilter raw("r", 0, Bytes("xyz"));
   // The buffer "xyz" must be gone afterwards, or the filter would combine its old value with the
   // name and operator from the archive.
   ASSERT_EQ(raw.SetFromArchive(m), STATUS_OK);
   EXPECT_FALSE(raw.GetValue()());
}

// Logic filters restored from archives: what codes 1 and 2 as true and false kids against what code 1.
TEST(QueryFilterFactory, LogicThresholdsFromArchives)
{
   struct Case {const char * name; uint32 code; const char * kids; const char * countField; int32 count; bool expect;};
   // A "min" above the number of children is cut down to it: with 5 and two children, two true
   // ones are enough. A "max" of 2 fails three true children and passes two. A null countField
   // leaves the threshold out, so those rows check the defaults, which are AND for and/or and 0
   // for nand/not.
   const Case cases[] = {
      {"and/or without min is AND: all true",    QUERY_FILTER_TYPE_ANDOR,   "TT",  nullptr, 0, true},
      {"and/or without min is AND: one false",   QUERY_FILTER_TYPE_ANDOR,   "TF",  nullptr, 0, false},
      {"min 1 is OR",                            QUERY_FILTER_TYPE_ANDOR,   "FFT", "min",   1, true},
      {"min 1 is OR, none true",                 QUERY_FILTER_TYPE_ANDOR,   "FF",  "min",   1, false},
      {"min 0 matches nothing",                  QUERY_FILTER_TYPE_ANDOR,   "TT",  "min",   0, false},
      {"min above the child count is AND",       QUERY_FILTER_TYPE_ANDOR,   "TT",  "min",   5, true},
      {"min -1 (NO_LIMIT) is AND",               QUERY_FILTER_TYPE_ANDOR,   "TF",  "min",  -1, false},
      {"and/or without kids",                    QUERY_FILTER_TYPE_ANDOR,   "",    nullptr, 0, false},
      {"nand/not without max, one child: NOT",   QUERY_FILTER_TYPE_NANDNOT, "T",   nullptr, 0, false},
      {"NOT of a false child",                   QUERY_FILTER_TYPE_NANDNOT, "F",   nullptr, 0, true},
      {"max 1, two children: NAND, both",        QUERY_FILTER_TYPE_NANDNOT, "TT",  "max",   1, false},
      {"NAND, one",                              QUERY_FILTER_TYPE_NANDNOT, "TF",  "max",   1, true},
      {"max 0, two children: NOR",               QUERY_FILTER_TYPE_NANDNOT, "FF",  nullptr, 0, true},
      {"max 2 of three, all true",               QUERY_FILTER_TYPE_NANDNOT, "TTT", "max",   2, false},
      {"max 2 of three, two true",               QUERY_FILTER_TYPE_NANDNOT, "TTF", "max",   2, true},
      {"nand/not without kids",                  QUERY_FILTER_TYPE_NANDNOT, "",    nullptr, 0, false},
      {"xor, two of three",                      QUERY_FILTER_TYPE_XOR,     "TTF", nullptr, 0, false},
      {"xor, one of three",                      QUERY_FILTER_TYPE_XOR,     "FTF", nullptr, 0, true},
      {"xor without kids",                       QUERY_FILTER_TYPE_XOR,     "",    nullptr, 0, false},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.name);
      Message archive(c.code);
      for (const char * k = c.kids; *k; k++)
      {
         Message kid(QUERY_FILTER_TYPE_WHATCODE);
         // Each letter becomes a what code filter for 1 or 2. The message tested below has what
         // code 1, so "T" children match it and "F" children do not.
         kid.AddInt32("min", (*k == 'T') ? 1 : 2);
         archive.AddMessage("kid", kid);
      }
      if (c.countField) archive.AddInt32(c.countField, c.count);
      Ref<QueryFilter> f = Restore(archive);
      ASSERT_TRUE(f());
      EXPECT_EQ(f()->Matches(Message(1), nullptr), c.expect);
   }
}

TEST(QueryFilterFactory, NestingLimitHoldsForMessageFiltersAndResets)
{
   // Message filters and logic filters mixed, 257 levels: refused; 256 levels: restored and matching.
   for (uint32 levels : {QUERY_FILTER_MAX_NESTING_DEPTH + 1, QUERY_FILTER_MAX_NESTING_DEPTH, QUERY_FILTER_MAX_NESTING_DEPTH + 1})
   {
      // The innermost filter is level 1 and the loop adds levels - 1 around it, so the total is
      // exactly levels.
      Message inner(QUERY_FILTER_TYPE_VALUEEXISTS);
      inner.AddString("fn", "x");
      for (uint32 i = 1; i < levels; i++)
      {
         // Odd steps wrap in a message filter, which needs "fn" as well, and even steps in a logic
         // filter. Both kinds have to count towards the same limit.
         Message outer((i % 2) ? QUERY_FILTER_TYPE_MESSAGE : QUERY_FILTER_TYPE_ANDOR);
         if (i % 2) outer.AddString("fn", "x");
         outer.AddMessage("kid", inner);
         inner = outer;
      }
      // The order too deep, allowed, too deep shows that neither a refused nor a successful
      // restore leaves a count behind that would alter the next one.
      Ref<QueryFilter> f = Restore(inner);
      EXPECT_EQ(f() != nullptr, levels <= QUERY_FILTER_MAX_NESTING_DEPTH) << levels;
   }
}

TEST(QueryFilterMatch, ValueExistsIsExistenceOnly)
{
   class Opaque : public RefCountable {};
   Message m;
   m.AddInt32("two", 1);
   m.AddInt32("two", 2);
   m.AddTag("tag", Ref<RefCountable>(new Opaque));
   m.AddData("raw", TYPE_RAW_DATA, "abc", 3);
   m.AddMessage("sub", Message(3));
   // Existence depends on name, type and index together: "raw" has an item but fails when TYPE_TAG
   // is asked for, and "two" fails at index 2 because its items end at 1.
   const struct {const char * field; uint32 type; uint32 index; bool expect;} cases[] = {
      {"two", TYPE_INT32, 1, true}, {"two", TYPE_INT32, 2, false}, {"two", TYPE_ANY, 1, true},
      {"tag", TYPE_TAG, 0, true},      // a tag that holds no bytes still exists
      {"tag", TYPE_ANY, 0, true}, {"tag", TYPE_TAG, 1, false},
      {"raw", TYPE_RAW_DATA, 0, true}, {"raw", TYPE_TAG, 0, false},
      {"sub", TYPE_MESSAGE, 0, true}, {"sub", TYPE_ANY, 1, false},
   };
   for (const auto & c : cases)
   {
      EXPECT_EQ(ValueExistsQueryFilter(c.field, c.type, c.index).Matches(m, nullptr), c.expect) << c.field << " " << c.index;
   }
}

TEST(QueryFilterMatch, RawDataFlatBytesOfEveryFixedType)
{
   Message m;
   m.AddBool("b", true);
   m.AddInt8("c", -2);
   m.AddInt16("s", 0x0102);
   m.AddInt64("l", 0x0102030405060708LL);
   m.AddFloat("f", 1.0f);
   m.AddDouble("d", -2.0);
   m.AddRect("r", Rect(1.0f, 2.0f, 3.0f, 4.0f));
   m.AddData("custom", 0x61626364, "xy", 2);
   struct Case {const char * field; std::vector<uint8> bytes;};
   // Multi-byte values appear lowest byte first: the int16 0x0102 is 02 01, and the double -2.0
   // ends in its highest byte C0. The field with its own type code is compared by its data bytes,
   // just like raw data.
   const Case cases[] = {
      {"b", {1}},
      {"c", {0xFE}},
      {"s", {0x02, 0x01}},
      {"l", {8, 7, 6, 5, 4, 3, 2, 1}},
      {"f", {0x00, 0x00, 0x80, 0x3F}},
      {"d", {0, 0, 0, 0, 0, 0, 0x00, 0xC0}},
      {"r", {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40, 0, 0, 0x80, 0x40}},
      {"custom", {'x', 'y'}},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.field);
      Ref<ByteBuffer> v = GetByteBufferFromPool(c.bytes.size(), c.bytes.data());
      EXPECT_TRUE(RawDataQueryFilter(c.field, RawDataQueryFilter::OP_EQUAL_TO, v).Matches(m, nullptr));
      EXPECT_FALSE(RawDataQueryFilter(c.field, RawDataQueryFilter::OP_NOT_EQUAL_TO, v).Matches(m, nullptr));
      // The stored type is read back from the message, so the filter can be tried with the right
      // type and with a neighbouring number that must fail although the bytes are equal.
      uint32 type = 0;
      ASSERT_EQ(m.GetInfo(c.field, &type), STATUS_OK);
      EXPECT_TRUE(RawDataQueryFilter(c.field, RawDataQueryFilter::OP_EQUAL_TO, v, type).Matches(m, nullptr));
      EXPECT_FALSE(RawDataQueryFilter(c.field, RawDataQueryFilter::OP_EQUAL_TO, v, type + 1).Matches(m, nullptr));
      // One byte less: the item is longer, so greater; a prefix of it.
      Ref<ByteBuffer> shorter = GetByteBufferFromPool(c.bytes.size() - 1, c.bytes.data());
      // For the one-byte fields the shorter value is empty, and these three answers still hold
      // because zero bytes are less than, a start of and contained in any non-empty item.
      EXPECT_TRUE(RawDataQueryFilter(c.field, RawDataQueryFilter::OP_GREATER_THAN, shorter).Matches(m, nullptr));
      EXPECT_TRUE(RawDataQueryFilter(c.field, RawDataQueryFilter::OP_STARTS_WITH, shorter).Matches(m, nullptr));
      EXPECT_TRUE(RawDataQueryFilter(c.field, RawDataQueryFilter::OP_CONTAINS, shorter).Matches(m, nullptr));
   }
   // Index 1 of a one-item field is missing.
   EXPECT_FALSE(RawDataQueryFilter("b", RawDataQueryFilter::OP_NOT_EQUAL_TO, Ref<ByteBuffer>(), TYPE_ANY, 1).Matches(m, nullptr));
}

TEST(QueryFilterMatch, RawDataNeverMatchesTagsEvenWithBytes)
{
   Message m;
   // The tag holds a buffer with the very bytes searched for, and still no operator may match it.
   m.AddTag("tag", Ref<RefCountable>(Bytes("abc")()));
   m.AddTag("opaque", Ref<RefCountable>(new RefCountable));
   m.AddPointer("null", nullptr);
   // Covers the whole operator range, including "differs", which must not turn an item without
   // comparable bytes into a match.
   for (uint8 op = 0; op < RawDataQueryFilter::NUM_RAWDATA_OPERATORS; op++)
   {
      for (const char * field : {"tag", "opaque", "null"})
      {
         // The empty value is the risky one: it counts as the start, end and content of any item
         // with bytes, so a field wrongly read as bytes would show up here.
         for (const char * value : {"", "abc"})
         {
            EXPECT_FALSE(RawDataQueryFilter(field, op, Bytes(value)).Matches(m, nullptr)) << field << " op " << int(op) << " " << value;
         }
      }
   }
}

TEST(QueryFilterMatch, MemmemAgreesWithTheNaiveSearch)
{
   RawDataQueryFilter f;
   // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
   std::mt19937 rng(12345);
   for (int round = 0; round < 20000; round++)
   {
      // One to three different letters make partial matches and repeating patterns frequent, which
      // is where a search that skips ahead can go wrong.
      const uint32 alphabet = 1 + (rng() % 3);
      // The haystack has 0 to 23 bytes and the needle 0 to 7, so empty inputs and needles longer
      // than the haystack occur as well.
      const uint32 hl = rng() % 24, nl = rng() % 8;
      std::vector<uint8> hay(hl + 1), needle(nl + 1);  // (one spare byte, never part of the search)
      for (uint32 i = 0; i < hl; i++) hay[i] = static_cast<uint8>('a' + rng() % alphabet);
      for (uint32 i = 0; i < nl; i++) needle[i] = static_cast<uint8>('a' + rng() % alphabet);
      // Half of the time a needle that fits is copied from the haystack, so real matches are
      // common. The conditions before it keep hl - nl + 1 at 1 or more, which the remainder needs.
      if ((nl <= hl) && (nl > 0) && (rng() % 2)) memcpy(needle.data(), hay.data() + rng() % (hl - nl + 1), nl);

      const uint8 * expect = nullptr;
      // The plain search stops at the first match, so Memmem() has to find the leftmost one. An
      // empty needle compares equal at offset 0, even in an empty haystack.
      for (uint32 i = 0; (i + nl <= hl) && (expect == nullptr); i++) if (memcmp(hay.data() + i, needle.data(), nl) == 0) expect = hay.data() + i;
      ASSERT_EQ(f.Memmem(hay.data(), hl, needle.data(), nl), expect)
         << std::string(hay.begin(), hay.begin() + hl) << " / " << std::string(needle.begin(), needle.begin() + nl);
   }
   // Periodic needles of the kind that make a quadratic search slow.
   std::vector<uint8> hay(4096, 'a');
   // A plain search would compare about 300 bytes at each of 4096 - 300 + 1 = 3797 offsets, since
   // the mismatch comes at the needle's last byte.
   std::vector<uint8> needle(300, 'a');
   needle.back() = 'b';
   EXPECT_EQ(f.Memmem(hay.data(), 4096, needle.data(), 300), nullptr);
   // Now the one match ends at the last byte of the haystack, at offset 3796, which a loop that
   // ends one step early would miss.
   hay.back() = 'b';
   EXPECT_EQ(f.Memmem(hay.data(), 4096, needle.data(), 300), hay.data() + 4096 - 300);
}

TEST(QueryFilterMatch, StringFilterEdges)
{
   Message m;
   m.AddString("s", "abc");
   m.AddString("s", "");
   m.AddInt32("i", 5);

   struct Case {uint8 op; const char * value; uint32 index; const char * field; bool expect;};
   // Item 0 is "abc" and item 1 is empty. "Contains" with an empty value fails on the empty item,
   // while "starts with" and "ends with" accept it. The empty wildcard pattern stands for the
   // empty string and not for any text, so it matches item 1 but not item 0.
   const Case cases[] = {
      {8, "", 0, "s", true}, {8, "", 1, "s", false},        // contains "": only a non-empty item
      {11, "abc", 1, "s", true}, {11, "", 1, "s", false},  // value contains the empty item unless the value is empty
      {24, "~a(b", 0, "s", true},                            // negated pattern that does not compile: every item
      {24, "~a(b", 1, "s", true},
      {24, "~a(b", 2, "s", false},                           // but no item, no match
      {24, "~abc", 0, "s", false}, {24, "~abc", 1, "s", true},
      {25, "a(b", 0, "s", false},
      {25, "~abc", 0, "s", false},                           // raw form: "~" is an ordinary character
      {24, "<1-9>", 0, "i", false},                          // only string items
      {0, "5", 0, "i", false},
      {24, "", 1, "s", true}, {24, "", 0, "s", false},
      {6, "", 1, "s", true}, {7, "", 1, "s", true}, {9, "", 1, "s", true}, {10, "x", 1, "s", true},
   };
   for (const Case & c : cases)
   {
      EXPECT_EQ(StringQueryFilter(c.field, c.op, c.value, c.index).Matches(m, nullptr), c.expect)
         << int(c.op) << " [" << c.value << "] " << c.field << "[" << c.index << "]";
   }
}

TEST(QueryFilterMatch, RestoringDropsTheCachedMatcher)
{
   Message abc, xyz;
   abc.AddString("s", "abc");
   xyz.AddString("s", "xyz");

   StringQueryFilter f("s", StringQueryFilter::OP_SIMPLE_WILDCARD_MATCH, "a*");
   ASSERT_TRUE(f.Matches(abc, nullptr));   // builds the matcher
   Message archive;
   // The archive has the same field and operator as f and differs just in the value, so a wrong
   // answer afterwards points to a matcher that was kept.
   ASSERT_EQ(StringQueryFilter("s", StringQueryFilter::OP_SIMPLE_WILDCARD_MATCH, "x*").SaveToArchive(archive), STATUS_OK);
   ASSERT_EQ(f.SetFromArchive(archive), STATUS_OK);
   EXPECT_FALSE(f.Matches(abc, nullptr));
   EXPECT_TRUE(f.Matches(xyz, nullptr));

   // Same operator number, other form: the simple "a.c" is anchored with a literal dot, the raw one is not.
   StringQueryFilter g("s", StringQueryFilter::OP_SIMPLE_WILDCARD_MATCH, "a?c");
   EXPECT_TRUE(g.Matches(abc, nullptr));
   // The simple form must cover the whole item, so "b" does not match "abc". As a regular
   // expression the same text may match anywhere, and after the operator change below it does.
   g.SetValue("b");
   EXPECT_FALSE(g.Matches(abc, nullptr));
   g.SetOperator(StringQueryFilter::OP_REGULAR_EXPRESSION_MATCH);
   EXPECT_TRUE(g.Matches(abc, nullptr));
   // Dropping the matcher by hand loses nothing but time: the next match builds it again from the
   // operator and value.
   g.FreeMatcher();
   EXPECT_TRUE(g.Matches(abc, nullptr));
}

TEST(QueryFilterMatch, NumericTables)
{
   // Every numeric type under every operator: item below, equal to and above the value.
   auto make = [](uint32 code, const char * field, uint8 op, const Message & valueHolder) {
      Message a(code);
      a.AddString("fn", field);
      a.AddInt8("op", static_cast<int8>(op));
      // Copies the field together with its type, so this one lambda can build an archive for each
      // numeric filter without knowing the value's type.
      EXPECT_EQ(valueHolder.CopyName("val", a), STATUS_OK);
      return Restore(a);
   };
   struct TypeCase {uint32 code; const char * field; Message value, below, equal, above;};
   std::vector<TypeCase> types;
   auto add = [&types](uint32 code, const char * field) -> TypeCase & {
      // As with the case list further up, the returned reference is good until the next add(), so
      // each row is filled in before the next one starts.
      types.push_back({code, field, Message(), Message(), Message(), Message()});
      return types.back();
   };
   {TypeCase & t = add(QUERY_FILTER_TYPE_BOOL, "v"); t.value.AddBool("val", true); t.below.AddBool("v", false); t.equal.AddBool("v", true);}
   {TypeCase & t = add(QUERY_FILTER_TYPE_DOUBLE, "v"); t.value.AddDouble("val", -0.5); t.below.AddDouble("v", -1e300); t.equal.AddDouble("v", -0.5); t.above.AddDouble("v", 0.0);}
   {TypeCase & t = add(QUERY_FILTER_TYPE_FLOAT, "v"); t.value.AddFloat("val", 1.5f); t.below.AddFloat("v", -2.0f); t.equal.AddFloat("v", 1.5f); t.above.AddFloat("v", 1e30f);}
   {TypeCase & t = add(QUERY_FILTER_TYPE_INT64, "v"); t.value.AddInt64("val", -(int64(1) << 40)); t.below.AddInt64("v", INT64_MIN); t.equal.AddInt64("v", -(int64(1) << 40)); t.above.AddInt64("v", 1);}
   {TypeCase & t = add(QUERY_FILTER_TYPE_INT32, "v"); t.value.AddInt32("val", -1); t.below.AddInt32("v", INT32_MIN); t.equal.AddInt32("v", -1); t.above.AddInt32("v", 0);}
   {TypeCase & t = add(QUERY_FILTER_TYPE_INT16, "v"); t.value.AddInt16("val", 300); t.below.AddInt16("v", -300); t.equal.AddInt16("v", 300); t.above.AddInt16("v", 301);}
   {TypeCase & t = add(QUERY_FILTER_TYPE_INT8, "v"); t.value.AddInt8("val", -1); t.below.AddInt8("v", -128); t.equal.AddInt8("v", -1); t.above.AddInt8("v", 127);}
   {TypeCase & t = add(QUERY_FILTER_TYPE_POINT, "v"); t.value.AddPoint("val", Point(1, 5)); t.below.AddPoint("v", Point(0, 9)); t.equal.AddPoint("v", Point(1, 5)); t.above.AddPoint("v", Point(1, 6));}
   {TypeCase & t = add(QUERY_FILTER_TYPE_RECT, "v"); t.value.AddRect("val", Rect(0, 0, 10, 10)); t.below.AddRect("v", Rect(0, 0, 10, 9)); t.equal.AddRect("v", Rect(0, 0, 10, 10)); t.above.AddRect("v", Rect(0, 1, -5, -5));}

   // Results for below, equal, above by operator 0..5.
   const bool expect[6][3] = {{false, true, false}, {true, false, false}, {false, false, true},
                              {true, true, false}, {false, true, true}, {true, false, true}};
   // The rect row shows the order left, top, right, bottom: a bottom of 9 against 10 decides when
   // the rest is equal, and a top of 1 outranks the smaller right and bottom of -5.
   for (const TypeCase & t : types)
   {
      // Runs to 7 although the table ends at 5, so that two numbers past the last operator are
      // checked to match nothing.
      for (uint8 op = 0; op < 8; op++)
      {
         SCOPED_TRACE(testing::Message() << t.code << " op " << int(op));
         Ref<QueryFilter> f = make(t.code, t.field, op, t.value);
         ASSERT_TRUE(f());
         const Message * items[3] = {&t.below, &t.equal, &t.above};
         for (int k = 0; k < 3; k++)
         {
            // The row has to be skipped and not merely expected to fail: for operator 2 the table
            // says true, but an empty message has no item to match.
            if (items[k]->IsEmpty()) continue;   // (bool has nothing above true)
            EXPECT_EQ(f()->Matches(*items[k], nullptr), (op < 6) && expect[op][k]) << k;
         }
         // An item of another type or a missing field is never a match, not even for "differs".
         Message other;
         other.AddString("v", "1");
         EXPECT_FALSE(f()->Matches(other, nullptr));
         EXPECT_FALSE(f()->Matches(Message(), nullptr));
      }
   }

   // NaN compares as the floating-point operators do: only "differs" is true.
   Message nan;
   nan.AddDouble("v", std::nan(""));
   // types[1] is the double row, so the order of the add() calls above matters here. Each
   // comparison is NaN against -0.5.
   for (uint8 op = 0; op < 6; op++) EXPECT_EQ(make(QUERY_FILTER_TYPE_DOUBLE, "v", op, types[1].value)()->Matches(nan, nullptr), op == 5) << int(op);
}

class QueryFilterOutOfMemory : public norvex_test::AllocHookTest {};

TEST_F(QueryFilterOutOfMemory, FactoryAndMatcherReportAndFail)
{
   Message abc;
   abc.AddString("s", "abc");
   // Both filters are made before allocation fails, so what fails below is the building of their
   // matchers on the first match.
   StringQueryFilter wild("s", StringQueryFilter::OP_SIMPLE_WILDCARD_MATCH, "a*");
   StringQueryFilter regex("s", StringQueryFilter::OP_REGULAR_EXPRESSION_MATCH, "b");

   StartCapture();
   FailAllocations(true);
   Ref<QueryFilter> made = GetGlobalQueryFilterFactory()()->CreateQueryFilter(QUERY_FILTER_TYPE_XOR);
   // The results go into locals, because a check that fails would allocate memory for its message.
   // They are examined after allocation works again.
   const bool wildMatched  = wild.Matches(abc, nullptr);
   const bool regexMatched = regex.Matches(abc, nullptr);
   FailAllocations(false);
   const std::string out = EndCapture();

   EXPECT_FALSE(made());
   EXPECT_FALSE(wildMatched);
   EXPECT_FALSE(regexMatched);
   // Three separate reports are expected, and each is searched for with the number in its text, so
   // a change of that number makes the check fail.
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (../regex/QueryFilter:406)"), std::string::npos) << out;
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (../regex/QueryFilter:259)"), std::string::npos) << out;
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (../regex/QueryFilter:264)"), std::string::npos) << out;

   // Once memory is back, the matcher is built on the next match.
   EXPECT_TRUE(wild.Matches(abc, nullptr));
   // The failed attempts must not be remembered: these are the same filter objects that answered
   // false above.
   EXPECT_TRUE(regex.Matches(abc, nullptr));
}

TEST_F(QueryFilterOutOfMemory, SavingAndRestoringFail)
{
   AndOrQueryFilter f(R(new WhatCodeQueryFilter(1)), R(new StringQueryFilter("s", 0, "a long enough value to need the heap, surely")), true);
   Message good;
   // The reference archive is saved while memory is available, so that each round restores from a
   // complete one.
   ASSERT_EQ(f.SaveToArchive(good), STATUS_OK);
   // Each round sets another failure point, so that different steps of saving and restoring are
   // hit. Saving runs first within a round, restoring after it.
   for (long n = 0; n < 40; n++)
   {
      FailAfter(n);
      Message m;
      const status_t saved = f.SaveToArchive(m);
      Ref<QueryFilter> back = Restore(good);
      // Failure is switched off before the checks, since they save again and need that save to
      // succeed.
      FailAfter(-1);
      // A failed save is accepted as it is, but one that reports success must be complete.
      // Comparing it with a fresh save catches a field that was dropped without an error; the next
      // line does the same for a restored filter.
      if (saved == STATUS_OK) {Message again; ASSERT_EQ(f.SaveToArchive(again), STATUS_OK); EXPECT_TRUE(m == again) << n;}
      if (back()) {Message again; ASSERT_EQ(back()->SaveToArchive(again), STATUS_OK); EXPECT_TRUE(again == good) << n;}
   }
}
