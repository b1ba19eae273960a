// The message field arrays: exact field-data bytes of every type, round trips,
// refusal of malformed field data, raw item operations, cloning, comparison,
// text dumps and the pools.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <typeinfo>
#include <unistd.h>
#include <vector>

#include "message/Message.h"
#include "message/MessageDataArrays.h"
#include "util/ByteBuffer.h"

using namespace norvex;

typedef std::vector<uint8> Bytes;

namespace {

// Passes sizeof(T) as the item size, and arrays refuse a size other than that of their stored
// type. T must therefore match exactly, which is why callers write AddItem<int16>(a, -2): a plain
// -2 would arrive as a 4-byte int.
template <class T> status_t AddItem(AbstractDataArray & a, const T & v) {return a.AddDataItem(&v, sizeof(T));}

// Returns a Ref<FlatCountable> rather than a Ref<ByteBuffer>, because that is the item type a raw
// data array stores and AddItem takes the type from its argument.
Ref<FlatCountable> MakeBuffer(const Bytes & b)
{
   return Ref<FlatCountable>(GetByteBufferFromPool(b.size(), b.empty() ? nullptr : b.data()));
}

// What Flatten() writes; FlattenSized(), which a message uses, must write the same bytes and
// give back their number.
Bytes FlatBytes(const AbstractDataArray & a)
{
   // The buffer is filled with 0xEE up to 8 bytes past the announced size. A Flatten() that writes
   // more than FlattenedSize() promised changes one of those bytes.
   Bytes out(a.FlattenedSize() + 8, 0xEE);  // a guard band past the end
   a.Flatten(out.data());
   for (size_t i = out.size() - 8; i < out.size(); i++) EXPECT_EQ(0xEE, out[i]) << "wrote past FlattenedSize()";
   Bytes sized(out.size(), 0xEE);
   EXPECT_EQ(a.FlattenedSize(), a.FlattenSized(sized.data()));
   // Compares the guard band as well as the data, so an overrun by FlattenSized() shows up here
   // too.
   EXPECT_EQ(out, sized);
   out.resize(out.size() - 8);
   return out;
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. On failure the null
// reference goes back to the caller.
Ref<AbstractDataArray> MakeArray(uint32 typeCode)
{
   Ref<AbstractDataArray> a = CreateDataArray(typeCode);
   EXPECT_TRUE(a() != nullptr);
   return a;
}

// An empty vector is passed on as a null pointer with size 0, so the empty cases also test that
// null data is not read.
status_t UnflattenBytes(AbstractDataArray & a, const Bytes & b)
{
   return a.Unflatten(b.empty() ? nullptr : b.data(), static_cast<uint32>(b.size()));
}

// The 30-byte flat form of a message with what code 1 and one LONG field x holding 5.
const Bytes kChildBytes = {0x30, 0x30, 0x4D, 0x50, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                           0x02, 0x00, 0x00, 0x00, 0x78, 0x00, 0x47, 0x4E, 0x4F, 0x4C,
                           0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};

// With the default arguments the message flattens to kChildBytes: 12 bytes of magic, what code and
// field count, then 4 for the name length, 2 for "x" and its 0 byte, 4 for the type, 4 for the
// data length and 4 for the value, 30 in total.
Ref<Message> MakeChild(uint32 what = 1, int32 x = 5)
{
   Ref<Message> m = GetMessageFromPool(what);
   EXPECT_EQ(STATUS_OK, m()->AddInt32("x", x));
   return m;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
   Bytes out;
   for (const Bytes & p : parts) out.insert(out.end(), p.begin(), p.end());
   return out;
}

// Allocation accounting through the library's allocation hook.
uint64 _numAllocations = 0;
// The hook receives nothing but a size, so its counters and its verdict have to be globals.
uint64 _largestAllocation = 0;
bool _failAllocations = false;
// Returning true makes the allocation fail. Refused requests are counted as well, since the
// counters change before the verdict is given.
bool CountingHook(size_t numBytes)
{
   _numAllocations++;
   if (numBytes > _largestAllocation) _largestAllocation = numBytes;
   return _failAllocations;
}

// Installs the hook for the length of a scope and starts from zeroed counters. Keep one alive at a
// time: the destructor removes the hook outright, so an inner watch would switch off an outer one.
// Create it after the setup whose allocations should not count or fail.
class AllocationWatch
{
public:
   explicit AllocationWatch(bool fail = false) {_numAllocations = 0; _largestAllocation = 0; _failAllocations = fail; SetAllocationFailureHook(CountingHook);}
   ~AllocationWatch() {SetAllocationFailureHook(nullptr); _failAllocations = false;}
};

}  // namespace

// ---- exact bytes and round trips ----

struct FlatCase
{
   const char * label;
   uint32 typeCode;
   // Adds the items to an empty array of typeCode; flattening that array must then give exactly
   // the bytes below.
   std::function<void(AbstractDataArray &)> fill;
   Bytes bytes;
};

// The table is shared by the flatten, unflatten, truncation and clone tests, so a new row is
// checked in each of these ways. The truncation test picks its rows by type code and must be told
// about a new counted type.
static const std::vector<FlatCase> & FlatCases()
{
   // Three layouts appear here. Numbers, points and rects are little-endian values back to back
   // with no count. Strings and raw buffers start with a 32-bit item count, and each item follows
   // its 32-bit length; a string's length includes its 0 byte, so "ab" is stored as length 3.
   // Child messages have a length before each item but no count in front.
   static const std::vector<FlatCase> cases = {
      {"bool", TYPE_BOOL, [](AbstractDataArray & a) {AddItem(a, true); AddItem(a, false); AddItem(a, true);}, {0x01, 0x00, 0x01}},
      {"int8", TYPE_INT8, [](AbstractDataArray & a) {AddItem<int8>(a, -1); AddItem<int8>(a, 5);}, {0xFF, 0x05}},
      {"int16", TYPE_INT16, [](AbstractDataArray & a) {AddItem<int16>(a, 0x1234); AddItem<int16>(a, -2);}, {0x34, 0x12, 0xFE, 0xFF}},
      {"int32", TYPE_INT32, [](AbstractDataArray & a) {AddItem<int32>(a, 5); AddItem<int32>(a, -1);},
       {0x05, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"int64", TYPE_INT64, [](AbstractDataArray & a) {AddItem<int64>(a, 0x0102030405060708LL);},
       {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {"float", TYPE_FLOAT, [](AbstractDataArray & a) {AddItem<float32>(a, 1.0f); AddItem<float32>(a, -2.0f);},
       {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}},
      {"double", TYPE_DOUBLE, [](AbstractDataArray & a) {AddItem<float64>(a, 1.0);},
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
      {"point", TYPE_POINT, [](AbstractDataArray & a) {AddItem(a, Point(1.5f, -2.0f));},
       {0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xC0}},
      {"rect", TYPE_RECT, [](AbstractDataArray & a) {AddItem(a, Rect(1.0f, 2.0f, 3.0f, 4.0f));},
       {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x80, 0x40}},
      {"string", TYPE_STRING, [](AbstractDataArray & a) {AddItem(a, String("ab")); AddItem(a, String(""));},
       {0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"raw", TYPE_RAW_DATA, [](AbstractDataArray & a) {AddItem(a, MakeBuffer({1, 2, 3})); AddItem(a, MakeBuffer({}));},
       {0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00}},
      {"other code", FourCharCode("zzzz"), [](AbstractDataArray & a) {AddItem(a, MakeBuffer({0xAB}));},
       {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xAB}},
      {"message", TYPE_MESSAGE, [](AbstractDataArray & a) {AddItem(a, MakeChild()); AddItem(a, GetMessageFromPool(7));},
       Concat({{0x1E, 0x00, 0x00, 0x00}, kChildBytes,
               {0x0C, 0x00, 0x00, 0x00, 0x30, 0x30, 0x4D, 0x50, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}})},
   };
   return cases;
}

TEST(DataArraysTest, FlattenWritesTheExactFieldData)
{
   for (const FlatCase & c : FlatCases())
   {
      SCOPED_TRACE(c.label);
      Ref<AbstractDataArray> a = MakeArray(c.typeCode);
      ASSERT_TRUE(a() != nullptr);
      c.fill(*a());
      EXPECT_EQ(c.typeCode, a()->TypeCode());
      EXPECT_TRUE(a()->IsFlattenable());
      // This asks about the whole array, whose flat size depends on its number of items, so even
      // int32 answers false. ElementsAreFixedSize() is the question about single items.
      EXPECT_FALSE(a()->IsFixedSize());
      EXPECT_EQ(c.bytes.size(), a()->FlattenedSize());
      EXPECT_EQ(c.bytes.size(), a()->GetFlattenedSize64());
      EXPECT_EQ(c.bytes, FlatBytes(*a()));
   }
}

// Parses the expected bytes directly rather than the output of Flatten(), so an error made alike
// in both directions cannot hide.
TEST(DataArraysTest, UnflattenGivesBackTheSameItems)
{
   for (const FlatCase & c : FlatCases())
   {
      SCOPED_TRACE(c.label);
      Ref<AbstractDataArray> original = MakeArray(c.typeCode);
      c.fill(*original());
      Ref<AbstractDataArray> parsed = MakeArray(c.typeCode);
      ASSERT_EQ(STATUS_OK, UnflattenBytes(*parsed(), c.bytes));
      EXPECT_EQ(original()->GetNumItems(), parsed()->GetNumItems());
      EXPECT_TRUE(original()->AreContentsEqual(parsed()));
      // Compared from both sides, because the answer must not depend on which array is asked.
      EXPECT_TRUE(parsed()->AreContentsEqual(original()));
      EXPECT_EQ(c.bytes, FlatBytes(*parsed()));

      // Unflatten always starts from an empty array.
      ASSERT_EQ(STATUS_OK, UnflattenBytes(*parsed(), c.bytes));
      EXPECT_EQ(original()->GetNumItems(), parsed()->GetNumItems());
   }
}

// An empty array of a counted type still writes its count, four 0 bytes. The other types write
// nothing, and for them a null pointer with size 0 is valid input.
TEST(DataArraysTest, EmptyArraysFlattenToTheirMinimalForm)
{
   const uint32 countedCodes[] = {TYPE_STRING, TYPE_RAW_DATA};
   for (uint32 code : countedCodes)
   {
      Ref<AbstractDataArray> a = MakeArray(code);
      EXPECT_EQ((Bytes{0, 0, 0, 0}), FlatBytes(*a()));
      Ref<AbstractDataArray> b = MakeArray(code);
      EXPECT_EQ(STATUS_OK, UnflattenBytes(*b(), {0, 0, 0, 0}));
      EXPECT_EQ(0u, b()->GetNumItems());
      EXPECT_TRUE(a()->AreContentsEqual(b()));
   }
   // TYPE_MESSAGE belongs in this group: its items carry lengths, but there is no count in front,
   // so no items means no bytes.
   const uint32 plainCodes[] = {TYPE_BOOL, TYPE_INT8, TYPE_INT16, TYPE_INT32, TYPE_INT64, TYPE_FLOAT, TYPE_DOUBLE,
                                TYPE_POINT, TYPE_RECT, TYPE_MESSAGE, TYPE_POINTER};
   for (uint32 code : plainCodes)
   {
      Ref<AbstractDataArray> a = MakeArray(code);
      EXPECT_EQ(0u, a()->FlattenedSize());
      EXPECT_EQ(STATUS_OK, a()->Unflatten(nullptr, 0));
      EXPECT_EQ(0u, a()->GetNumItems());
   }
}

TEST(DataArraysTest, RoundTripsOfManyItemsAndStringsAtTheirLimits)
{
   // Numbers across their whole range.
   Ref<AbstractDataArray> ints = MakeArray(TYPE_INT64);
   // Holds both ends of the range and values around the sign bit of a single byte, where a wrong
   // sign extension or byte order would show.
   const int64 values[] = {0, 1, -1, INT64_MIN, INT64_MAX, 0x7F, -0x80};
   for (int64 v : values) AddItem(*ints(), v);
   Ref<AbstractDataArray> ints2 = MakeArray(TYPE_INT64);
   ASSERT_EQ(STATUS_OK, UnflattenBytes(*ints2(), FlatBytes(*ints())));
   EXPECT_TRUE(ints()->AreContentsEqual(ints2()));

   Ref<AbstractDataArray> dbl = MakeArray(TYPE_DOUBLE);
   AddItem(*dbl(), -0.0);
   AddItem(*dbl(), INFINITY);
   AddItem(*dbl(), 1e-300);
   Ref<AbstractDataArray> dbl2 = MakeArray(TYPE_DOUBLE);
   ASSERT_EQ(STATUS_OK, UnflattenBytes(*dbl2(), FlatBytes(*dbl())));
   EXPECT_TRUE(dbl()->AreContentsEqual(dbl2()));

   // Strings: empty ones (the smallest item, 5 bytes), one past the inline size, a long one.
   Ref<AbstractDataArray> strs = MakeArray(TYPE_STRING);
   const std::string longText(70000, 'q');
   const char * texts[] = {"", "", "1234567", "12345678", longText.c_str()};
   for (const char * t : texts) AddItem(*strs(), String(t));
   const Bytes flat = FlatBytes(*strs());
   // 4 bytes of count, then for each string 4 of length, its characters and a 0 byte: "" takes 5,
   // "1234567" takes 12, "12345678" takes 13 and the long one 4 + 70001.
   EXPECT_EQ(4u + 5 + 5 + 12 + 13 + 4 + 70001, flat.size());
   Ref<AbstractDataArray> strs2 = MakeArray(TYPE_STRING);
   ASSERT_EQ(STATUS_OK, UnflattenBytes(*strs2(), flat));
   EXPECT_TRUE(strs()->AreContentsEqual(strs2()));
   // The item size counts the closing 0 byte but not the length word in front.
   EXPECT_EQ(70001u, strs2()->GetItemSize(4));

   // A count that exactly fills the data with empty strings is accepted; one more is not.
   const uint32 n = 1000;
   // 1000 is 0x3E8, so the count is written as E8 03 00 00. The 5000 bytes added next are the
   // least that 1000 strings can take.
   Bytes exact = {static_cast<uint8>(n & 0xFF), static_cast<uint8>(n >> 8), 0, 0};
   for (uint32 i = 0; i < n; i++) exact.insert(exact.end(), {1, 0, 0, 0, 0});
   ASSERT_EQ(STATUS_OK, UnflattenBytes(*strs2(), exact));
   EXPECT_EQ(n, strs2()->GetNumItems());
   // E8 becomes E9, which raises the count to 1001 without a carry while the data stays the same.
   exact[0]++;
   EXPECT_EQ(STATUS_ERROR, UnflattenBytes(*strs2(), exact));

   // A string item without a 0 byte keeps all its bytes; text after an inner 0 byte is dropped.
   ASSERT_EQ(STATUS_OK, UnflattenBytes(*strs2(), {2, 0, 0, 0, 2, 0, 0, 0, 'h', 'i', 3, 0, 0, 0, 'a', 0, 'b'}));
   const void * item;
   ASSERT_EQ(STATUS_OK, strs2()->FindDataItem(0, &item));
   EXPECT_STREQ("hi", static_cast<const String *>(item)->Cstr());
   ASSERT_EQ(STATUS_OK, strs2()->FindDataItem(1, &item));
   EXPECT_STREQ("a", static_cast<const String *>(item)->Cstr());

   // Bytes after the last counted item are ignored.
   ASSERT_EQ(STATUS_OK, UnflattenBytes(*strs2(), {1, 0, 0, 0, 2, 0, 0, 0, 'x', 0, 0xAA, 0xBB}));
   EXPECT_EQ(1u, strs2()->GetNumItems());
}

TEST(DataArraysTest, BoolReadsAnyNonZeroByteAsTrue)
{
   Ref<AbstractDataArray> a = MakeArray(TYPE_BOOL);
   ASSERT_EQ(STATUS_OK, UnflattenBytes(*a(), {0x00, 0x01, 0x7F}));
   ASSERT_EQ(3u, a()->GetNumItems());
   const void * item;
   const bool expected[] = {false, true, true};
   for (uint32 i = 0; i < 3; i++)
   {
      ASSERT_EQ(STATUS_OK, a()->FindDataItem(i, &item));
      EXPECT_EQ(expected[i], *static_cast<const bool *>(item));
   }
   // What is written back is the bool and not the byte that was read, so 0x7F returns as 0x01.
   EXPECT_EQ((Bytes{0x00, 0x01, 0x01}), FlatBytes(*a()));
}

TEST(DataArraysTest, PointersAndTagsStayInProcess)
{
   // Pointer items: not flattenable, but their field data is accepted at the flat width of 4 bytes.
   Ref<AbstractDataArray> p = MakeArray(TYPE_POINTER);
   EXPECT_FALSE(p()->IsFlattenable());
   EXPECT_EQ(TYPE_POINTER, p()->TypeCode());
   // Eight bytes make two pointers. The first four, lowest byte first, give 0x12345678.
   ASSERT_EQ(STATUS_OK, UnflattenBytes(*p(), {0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00}));
   ASSERT_EQ(2u, p()->GetNumItems());
   // Two items at the flat width of 4 bytes, whatever sizeof(void *) is on the platform.
   EXPECT_EQ(8u, p()->FlattenedSize());
   const void * item;
   ASSERT_EQ(STATUS_OK, p()->FindDataItem(0, &item));
   EXPECT_EQ(reinterpret_cast<void *>(0x12345678), *static_cast<void * const *>(item));
   // Six bytes are not a multiple of 4, so the data is refused as a whole rather than read as one
   // item.
   EXPECT_EQ(STATUS_ERROR, UnflattenBytes(*p(), {1, 2, 3, 4, 5, 6}));

   // Tags: never flattened, never accepted from flat data.
   Ref<AbstractDataArray> t = MakeArray(TYPE_TAG);
   EXPECT_FALSE(t()->IsFlattenable());
   Ref<RefCountable> tag(GetMessageFromPool(3));
   ASSERT_EQ(STATUS_OK, AddItem(*t(), tag));
   EXPECT_EQ(0u, t()->FlattenedSize());
   // Even empty data is refused here, although a pointer array accepts it: a tag array has no flat
   // form.
   EXPECT_EQ(STATUS_ERROR, UnflattenBytes(*t(), {}));
   EXPECT_EQ(STATUS_ERROR, UnflattenBytes(*t(), {1, 2, 3, 4}));
}

TEST(DataArraysDeathTest, InternalInvariantsStopTheProgram)
{
   uint8 buf[16];
   Ref<AbstractDataArray> t = MakeArray(TYPE_TAG);
   // EXPECT_DEATH runs the statement in a child process and matches what that process writes to
   // standard error. The dup2 call sends standard output there too, so a message printed to either
   // one is seen.
   EXPECT_DEATH({dup2(2, 1); t()->Flatten(buf);},
                "ASSERTION FAILED: \\(\\.\\./message/Message:185\\) Message::TagDataArray:Flatten\\(\\)  This method should never be called!");

   BoolDataArray b;
   const bool v = true;
   // Bool items are a single byte and have no byte order to convert, and calling the conversion
   // must stop the program with this text.
   EXPECT_DEATH({dup2(2, 1); b.ConvertToNetworkByteOrder(buf, &v);},
                "ASSERTION FAILED: \\(\\.\\./message/Message:439\\) BoolDataArray::ConvertToNetworkByteOrder should never be called");
   EXPECT_DEATH({dup2(2, 1); b.ConvertFromNetworkByteOrder(&buf, buf);},
                "ASSERTION FAILED: \\(\\.\\./message/Message:444\\) BoolDataArray::ConvertToNetworkByteOrder should never be called");
}

// ---- malformed field data ----

struct BadCase
{
   const char * label;
   uint32 typeCode;
   Bytes bytes;
};

TEST(DataArraysTest, MalformedFieldDataIsRefused)
{
   // The fixed-width rows have sizes that are not a multiple of the item width. The counted rows
   // lie about a count or a length, for example a length of 3 with two bytes left. The count
   // 0x40000000 is chosen for overflow: times 4 it wraps to 0 in 32 bits, so a size check done by
   // a 32-bit multiplication would pass it.
   const BadCase cases[] = {
      {"int16 odd size", TYPE_INT16, {1, 2, 3}},
      {"int32 size 5", TYPE_INT32, {1, 2, 3, 4, 5}},
      {"int64 size 12", TYPE_INT64, Bytes(12, 1)},
      {"float size 2", TYPE_FLOAT, {1, 2}},
      {"double size 4", TYPE_DOUBLE, {1, 2, 3, 4}},
      {"point size 12", TYPE_POINT, Bytes(12, 0)},
      {"rect size 8", TYPE_RECT, Bytes(8, 0)},
      {"rect size 20", TYPE_RECT, Bytes(20, 0)},
      {"string no data", TYPE_STRING, {}},
      {"string short count", TYPE_STRING, {1, 0, 0}},
      {"string item length 0", TYPE_STRING, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"string item length 0xFFFFFFFF", TYPE_STRING, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}},
      {"string item length one past the end", TYPE_STRING, {1, 0, 0, 0, 3, 0, 0, 0, 'a', 0}},
      {"string length cut off", TYPE_STRING, {1, 0, 0, 0, 2, 0}},
      {"string count 2 with one item", TYPE_STRING, {2, 0, 0, 0, 2, 0, 0, 0, 'a', 0}},
      {"string huge count", TYPE_STRING, {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0}},
      {"raw no data", TYPE_RAW_DATA, {}},
      {"raw count 2 with one item", TYPE_RAW_DATA, {2, 0, 0, 0, 1, 0, 0, 0, 0xAA}},
      {"raw item length one past the end", TYPE_RAW_DATA, {1, 0, 0, 0, 2, 0, 0, 0, 0xAA}},
      {"raw item length 0xFFFFFFFF", TYPE_RAW_DATA, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"raw huge count", TYPE_RAW_DATA, {0x00, 0x00, 0x00, 0x40, 0, 0, 0, 0}},
      {"message trailing bytes", TYPE_MESSAGE, {0x0C, 0, 0, 0, 0x30, 0x30, 0x4D, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
      {"message size past the end", TYPE_MESSAGE, {0x0D, 0, 0, 0, 0x30, 0x30, 0x4D, 0x50, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"message size 0xFFFFFFFF", TYPE_MESSAGE, {0xFF, 0xFF, 0xFF, 0xFF, 0x30, 0x30, 0x4D, 0x50}},
      {"message bad magic", TYPE_MESSAGE, {0x0C, 0, 0, 0, 0x30, 0x30, 0x4D, 0x51, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"message empty child", TYPE_MESSAGE, {0, 0, 0, 0}},
      {"tag", TYPE_TAG, {}},
   };
   for (const BadCase & c : cases)
   {
      SCOPED_TRACE(c.label);
      Ref<AbstractDataArray> a = MakeArray(c.typeCode);
      // Created after the array, so that only Unflatten() is measured. The limit below grows with
      // the input: the 9-byte string row with a count of 0xFFFFFFFF may request at most 64 * 10 =
      // 640 bytes at a time.
      AllocationWatch watch;
      EXPECT_EQ(STATUS_ERROR, UnflattenBytes(*a(), c.bytes));
      // No count from the data may make us reserve more than the data could hold.
      EXPECT_LE(_largestAllocation, 64u * (c.bytes.size() + 1));
   }
}

TEST(DataArraysTest, EveryTruncationOfCountedDataIsRefused)
{
   // Cuts the data at each length short of the full one. For the counted types even length 0 is
   // refused, because the count itself is then absent.
   for (const FlatCase & c : FlatCases())
   {
      // The fixed-width types are left out because a cut between two of their items leaves valid,
      // shorter data.
      if ((c.typeCode != TYPE_STRING) && (c.typeCode != TYPE_MESSAGE) && (c.typeCode != TYPE_RAW_DATA) && (c.typeCode != FourCharCode("zzzz"))) continue;
      SCOPED_TRACE(c.label);
      // Child-message data has no count: a cut at an item boundary (0, or after the first
      // child's 4 + 30 bytes) leaves valid data; every other cut must be refused.
      for (size_t len = 0; len < c.bytes.size(); len++)
      {
         if ((c.typeCode == TYPE_MESSAGE) && ((len == 0) || (len == 4 + kChildBytes.size()))) continue;
         Ref<AbstractDataArray> a = MakeArray(c.typeCode);
         EXPECT_EQ(STATUS_ERROR, UnflattenBytes(*a(), Bytes(c.bytes.begin(), c.bytes.begin() + len))) << "length " << len;
      }
   }
}

TEST(DataArraysTest, ChildMessageNestingIsBounded)
{
   // A chain of (levels) messages, each holding the next in an MSGG field named "m".
   auto chain = [](uint32 levels) {
      // The innermost message is 12 bytes: the magic, a what code of 0 and a field count of 0.
      Bytes msg = {0x30, 0x30, 0x4D, 0x50, 0, 0, 0, 0, 0, 0, 0, 0};
      for (uint32 i = 1; i < levels; i++)
      {
         const uint32 s = static_cast<uint32>(msg.size());
         // The field's data length covers the child's own 4-byte length as well as the child. For
         // the innermost message s is 12 and d is 16.
         const uint32 d = 4 + s;
         // Wraps the message in 30 more bytes, so 200 levels come to 12 + 199 * 30 = 5982 bytes
         // and 300 levels to 8982. Lengths are written with a fixed 0 as the highest byte, which
         // holds below 2^24.
         Bytes outer = {0x30, 0x30, 0x4D, 0x50, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 'm', 0, 0x47, 0x47, 0x53, 0x4D,
                        static_cast<uint8>(d), static_cast<uint8>(d >> 8), static_cast<uint8>(d >> 16), 0,
                        static_cast<uint8>(s), static_cast<uint8>(s >> 8), static_cast<uint8>(s >> 16), 0};
         outer.insert(outer.end(), msg.begin(), msg.end());
         msg.swap(outer);
      }
      // The outermost message gets a length in front but no field header, since the result is
      // handed to the array directly as field data.
      const uint32 s = static_cast<uint32>(msg.size());
      Bytes field = {static_cast<uint8>(s), static_cast<uint8>(s >> 8), static_cast<uint8>(s >> 16), 0};
      field.insert(field.end(), msg.begin(), msg.end());
      return field;
   };

   Ref<AbstractDataArray> a = MakeArray(TYPE_MESSAGE);
   // The nesting limit lies somewhere from 200 up to 299 levels. Parsing goes one level deeper per
   // child, so without a limit the data would decide how much stack is used.
   EXPECT_EQ(STATUS_OK, UnflattenBytes(*a(), chain(200)));
   EXPECT_EQ(1u, a()->GetNumItems());
   EXPECT_EQ(STATUS_ERROR, UnflattenBytes(*a(), chain(300)));
   // The array held one item from the call before. A refused parse leaves it empty, not with its
   // old contents.
   EXPECT_EQ(0u, a()->GetNumItems());
}

TEST(DataArraysTest, UnflattenReservesOnceForTheWholeCount)
{
   Bytes ints(4000, 0);
   // A count of 100 and then 100 copies of "ab". The text is short enough to be stored inside the
   // String itself, so the array's own storage is the one allocation expected.
   Bytes strs = {100, 0, 0, 0};
   for (int i = 0; i < 100; i++) strs.insert(strs.end(), {3, 0, 0, 0, 'a', 'b', 0});
   // The 4000 zero bytes serve three types: they hold 1000 int32 items, 4000 bools or 500 points.
   const std::pair<uint32, Bytes *> cases[] = {{TYPE_INT32, &ints}, {TYPE_BOOL, &ints}, {TYPE_POINT, &ints}, {TYPE_STRING, &strs}};
   for (const auto & c : cases)
   {
      Ref<AbstractDataArray> a = MakeArray(c.first);
      // An array from the pool may still own storage from an earlier use, and the count would then
      // be 0 instead of 1. Clearing with true gives that storage up.
      a()->Clear(true);
      AllocationWatch watch;
      ASSERT_EQ(STATUS_OK, UnflattenBytes(*a(), *c.second));
      EXPECT_EQ(1u, _numAllocations) << std::hex << c.first;
   }
}

// ---- raw item operations ----

struct RawCase
{
   uint32 typeCode;
   // The size of the stored C++ type, not the flat width: a pointer is sizeof(void *) here but 4
   // bytes in flat data, and a string is sizeof(String) whatever its text.
   uint32 itemSize;
   // Tells whether the item at the given address equals what the array stores when it is passed a
   // null item.
   std::function<bool(const void *)> isDefault;
};

TEST(DataArraysTest, RawItemOperationsCheckSizesAndIndices)
{
   // The default is not zero everywhere: a rect defaults to (0, 0, -1, -1), and the reference
   // types to a null reference. TYPE_MESSAGE is absent because its arrays refuse null items, so
   // the steps below would fail for it.
   const RawCase cases[] = {
      {TYPE_BOOL, sizeof(bool), [](const void * p) {return *static_cast<const bool *>(p) == false;}},
      {TYPE_INT8, sizeof(int8), [](const void * p) {return *static_cast<const int8 *>(p) == 0;}},
      {TYPE_INT16, sizeof(int16), [](const void * p) {return *static_cast<const int16 *>(p) == 0;}},
      {TYPE_INT32, sizeof(int32), [](const void * p) {return *static_cast<const int32 *>(p) == 0;}},
      {TYPE_INT64, sizeof(int64), [](const void * p) {return *static_cast<const int64 *>(p) == 0;}},
      {TYPE_FLOAT, sizeof(float32), [](const void * p) {return *static_cast<const float32 *>(p) == 0.0f;}},
      {TYPE_DOUBLE, sizeof(float64), [](const void * p) {return *static_cast<const float64 *>(p) == 0.0;}},
      {TYPE_POINTER, sizeof(void *), [](const void * p) {return *static_cast<void * const *>(p) == nullptr;}},
      {TYPE_POINT, sizeof(Point), [](const void * p) {return *static_cast<const Point *>(p) == Point(0, 0);}},
      {TYPE_RECT, sizeof(Rect), [](const void * p) {return *static_cast<const Rect *>(p) == Rect(0, 0, -1, -1);}},
      {TYPE_STRING, sizeof(String), [](const void * p) {return static_cast<const String *>(p)->Length() == 0;}},
      {TYPE_RAW_DATA, sizeof(Ref<FlatCountable>), [](const void * p) {return (*static_cast<const Ref<FlatCountable> *>(p))() == nullptr;}},
      {TYPE_TAG, sizeof(Ref<RefCountable>), [](const void * p) {return (*static_cast<const Ref<RefCountable> *>(p))() == nullptr;}},
   };
   for (const RawCase & c : cases)
   {
      SCOPED_TRACE(testing::Message() << std::hex << c.typeCode);
      Ref<AbstractDataArray> a = MakeArray(c.typeCode);
      // The size is checked even when there is no item to copy, so a null pointer does not excuse
      // a wrong size.
      EXPECT_EQ(STATUS_ERROR, a()->AddDataItem(nullptr, c.itemSize - 1));
      EXPECT_EQ(STATUS_ERROR, a()->AddDataItem(nullptr, c.itemSize + 1));
      EXPECT_EQ(STATUS_ERROR, a()->PrependDataItem(nullptr, c.itemSize + 1));
      EXPECT_EQ(0u, a()->GetNumItems());

      // A null item pointer stores the default item.
      ASSERT_EQ(STATUS_OK, a()->AddDataItem(nullptr, c.itemSize));
      ASSERT_EQ(STATUS_OK, a()->PrependDataItem(nullptr, c.itemSize));
      ASSERT_EQ(2u, a()->GetNumItems());
      const void * item = nullptr;
      ASSERT_EQ(STATUS_OK, a()->FindDataItem(1, &item));
      EXPECT_TRUE(c.isDefault(item));

      // Index equal to the count is out of range everywhere; a null replacement is refused.
      EXPECT_EQ(STATUS_ERROR, a()->FindDataItem(2, &item));
      EXPECT_EQ(STATUS_ERROR, a()->RemoveDataItem(2));
      // Fetches a valid item first, so that each refusal below has one cause: the index, then the
      // size, then the null pointer.
      ASSERT_EQ(STATUS_OK, a()->FindDataItem(0, &item));
      EXPECT_EQ(STATUS_ERROR, a()->ReplaceDataItem(2, item, c.itemSize));
      EXPECT_EQ(STATUS_ERROR, a()->ReplaceDataItem(0, item, c.itemSize - 1));
      EXPECT_EQ(STATUS_ERROR, a()->ReplaceDataItem(0, nullptr, c.itemSize));
      EXPECT_EQ(STATUS_OK, a()->ReplaceDataItem(1, item, c.itemSize));
      // For arrays of variable-size items GetItemSize() reports the size of the contents, which
      // has nothing to do with itemSize.
      if (a()->ElementsAreFixedSize()) {EXPECT_EQ(c.itemSize, a()->GetItemSize(0));}

      EXPECT_EQ(STATUS_OK, a()->RemoveDataItem(1));
      EXPECT_EQ(1u, a()->GetNumItems());
      a()->Clear(false);
      EXPECT_EQ(0u, a()->GetNumItems());
   }
}

TEST(DataArraysTest, PrependReplaceAndRemoveKeepOrder)
{
   Ref<AbstractDataArray> a = MakeArray(TYPE_INT32);
   AddItem<int32>(*a(), 2);
   const int32 one = 1, three = 3, nine = 9;
   // The array goes from 2 to 1, 2 and then to 1, 2, 3. Replacing index 1 gives 1, 9, 3, and
   // removing index 0 leaves 9, 3.
   ASSERT_EQ(STATUS_OK, a()->PrependDataItem(&one, sizeof(one)));
   ASSERT_EQ(STATUS_OK, a()->AddDataItem(&three, sizeof(three)));
   EXPECT_EQ((Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}), FlatBytes(*a()));
   ASSERT_EQ(STATUS_OK, a()->ReplaceDataItem(1, &nine, sizeof(nine)));
   ASSERT_EQ(STATUS_OK, a()->RemoveDataItem(0));
   EXPECT_EQ((Bytes{9, 0, 0, 0, 3, 0, 0, 0}), FlatBytes(*a()));

   // An item of the array itself can be appended.
   const void * first;
   // The pointer leads into the array's own storage. When an append has to move the items, the
   // value must be read before the old storage is released, or the new item would be a copy of
   // freed memory.
   ASSERT_EQ(STATUS_OK, a()->FindDataItem(0, &first));
   ASSERT_EQ(STATUS_OK, a()->AddDataItem(first, sizeof(int32)));
   ASSERT_EQ(STATUS_OK, a()->AddDataItem(first, sizeof(int32)));  // this one grows the queue
   EXPECT_EQ((Bytes{9, 0, 0, 0, 3, 0, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0}), FlatBytes(*a()));
}

TEST(DataArraysTest, ItemSizesOfVariableSizeArrays)
{
   Ref<AbstractDataArray> s = MakeArray(TYPE_STRING);
   EXPECT_FALSE(s()->ElementsAreFixedSize());
   AddItem(*s(), String("abc"));
   EXPECT_EQ(4u, s()->GetItemSize(0));
   // An index past the end gives 0 rather than an error, as this call has no status to return.
   EXPECT_EQ(0u, s()->GetItemSize(1));

   Ref<AbstractDataArray> b = MakeArray(TYPE_RAW_DATA);
   EXPECT_FALSE(b()->ElementsAreFixedSize());
   AddItem(*b(), MakeBuffer({1, 2, 3, 4, 5}));
   EXPECT_EQ(5u, b()->GetItemSize(0));

   Ref<AbstractDataArray> m = MakeArray(TYPE_MESSAGE);
   EXPECT_FALSE(m()->ElementsAreFixedSize());
   AddItem(*m(), MakeChild());
   // The flat size of the child, without the 4-byte length that goes in front of it in the array's
   // data.
   EXPECT_EQ(30u, m()->GetItemSize(0));

   // Tags count as fixed size because the stored item is a reference, whatever object it points
   // to.
   const uint32 fixedCodes[] = {TYPE_POINT, TYPE_RECT, TYPE_TAG, TYPE_POINTER, TYPE_BOOL};
   for (uint32 code : fixedCodes) EXPECT_TRUE(MakeArray(code)()->ElementsAreFixedSize());
}

// The count at the front of the data must leave out the null items just as the body does. A count
// of 3 with one item behind it would be refused when read back.
TEST(DataArraysTest, NullReferenceItemsAreSkippedAlikeInCountSizeAndBytes)
{
   Ref<AbstractDataArray> b = MakeArray(TYPE_RAW_DATA);
   ASSERT_EQ(STATUS_OK, b()->AddDataItem(nullptr, sizeof(Ref<FlatCountable>)));
   ASSERT_EQ(STATUS_OK, AddItem(*b(), MakeBuffer({0xAA})));
   ASSERT_EQ(STATUS_OK, AddItem(*b(), Ref<FlatCountable>()));
   // GetNumItems() still counts the null items: three are stored, and one is written.
   EXPECT_EQ(3u, b()->GetNumItems());
   EXPECT_EQ(0u, b()->GetItemSize(0));
   EXPECT_EQ((Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0xAA}), FlatBytes(*b()));

   // A child-message array never holds a null item.
   Ref<AbstractDataArray> m = MakeArray(TYPE_MESSAGE);
   const Ref<Message> nullMsg;
   // Two kinds of null are tried: no item pointer at all, and a pointer to a reference that is
   // itself null. Neither may get in.
   EXPECT_EQ(STATUS_ERROR, m()->AddDataItem(nullptr, sizeof(Ref<Message>)));
   EXPECT_EQ(STATUS_ERROR, m()->AddDataItem(&nullMsg, sizeof(nullMsg)));
   EXPECT_EQ(STATUS_ERROR, m()->PrependDataItem(&nullMsg, sizeof(nullMsg)));
   ASSERT_EQ(STATUS_OK, AddItem(*m(), MakeChild()));
   // The refused replacement must leave the old child in place, which the count and the bytes
   // below confirm.
   EXPECT_EQ(STATUS_ERROR, m()->ReplaceDataItem(0, &nullMsg, sizeof(nullMsg)));
   EXPECT_EQ(1u, m()->GetNumItems());
   EXPECT_EQ(Concat({{0x1E, 0, 0, 0}, kChildBytes}), FlatBytes(*m()));
}

// ---- clone and comparison ----

TEST(DataArraysTest, CloneCopiesValuesAndSharesReferencedObjects)
{
   Ref<AbstractDataArray> ints = MakeArray(TYPE_INT32);
   AddItem<int32>(*ints(), 1);
   AddItem<int32>(*ints(), 2);
   Ref<AbstractDataArray> intClone = ints()->Clone();
   ASSERT_TRUE(intClone() != nullptr);
   EXPECT_NE(ints(), intClone());
   EXPECT_TRUE(ints()->AreContentsEqual(intClone()));
   const int32 seven = 7;
   // Changes the clone and then expects a difference, which proves that the numbers are not shared
   // with the source.
   ASSERT_EQ(STATUS_OK, intClone()->ReplaceDataItem(0, &seven, sizeof(seven)));
   EXPECT_FALSE(ints()->AreContentsEqual(intClone()));  // independent of its source

   Ref<AbstractDataArray> msgs = MakeArray(TYPE_MESSAGE);
   AddItem(*msgs(), MakeChild());
   // The clone has its own list, but the references in it lead to the same Message objects. A
   // field added through the clone is therefore visible through the source, and code that wants
   // separate children has to copy them itself.
   Ref<AbstractDataArray> msgClone = msgs()->Clone();
   ASSERT_TRUE(msgClone() != nullptr);
   const void * item;
   ASSERT_EQ(STATUS_OK, msgClone()->FindDataItem(0, &item));
   (*static_cast<const Ref<Message> *>(item))()->AddString("seen", "yes");
   ASSERT_EQ(STATUS_OK, msgs()->FindDataItem(0, &item));
   EXPECT_TRUE((*static_cast<const Ref<Message> *>(item))()->HasName("seen", TYPE_STRING));

   Ref<AbstractDataArray> raw = MakeArray(FourCharCode("abcd"));
   AddItem(*raw(), MakeBuffer({1, 2}));
   Ref<AbstractDataArray> rawClone = raw()->Clone();
   ASSERT_TRUE(rawClone() != nullptr);
   // The type code is data of the array object for this class, not fixed by the class, so the
   // clone has to carry it over.
   EXPECT_EQ(FourCharCode("abcd"), rawClone()->TypeCode());
   EXPECT_TRUE(raw()->AreContentsEqual(rawClone()));

   for (const FlatCase & c : FlatCases())
   {
      SCOPED_TRACE(c.label);
      Ref<AbstractDataArray> a = MakeArray(c.typeCode);
      c.fill(*a());
      Ref<AbstractDataArray> cl = a()->Clone();
      ASSERT_TRUE(cl() != nullptr);
      // Compares the classes at run time: a clone that had become a different array class could
      // still produce the same bytes.
      EXPECT_EQ(typeid(*a()), typeid(*cl()));
      EXPECT_EQ(c.bytes, FlatBytes(*cl()));
   }
}

TEST(DataArraysTest, CloneWithoutMemoryGivesANullRef)
{
   Ref<AbstractDataArray> ints = MakeArray(TYPE_INT32);
   for (int32 i = 0; i < 10; i++) AddItem(*ints(), i);
   // Starts after the array is filled, so the failures hit Clone() alone. It must answer with a
   // null reference rather than an array that lacks some of its items.
   AllocationWatch failEverything(true);
   EXPECT_TRUE(ints()->Clone()() == nullptr);
}

TEST(DataArraysTest, AreContentsEqualRules)
{
   // Different item types are never equal, not even when empty.
   EXPECT_FALSE(MakeArray(TYPE_INT32)()->AreContentsEqual(MakeArray(TYPE_FLOAT)()));
   EXPECT_FALSE(MakeArray(TYPE_STRING)()->AreContentsEqual(MakeArray(TYPE_RAW_DATA)()));
   EXPECT_FALSE(MakeArray(TYPE_INT32)()->AreContentsEqual(nullptr));
   EXPECT_TRUE(MakeArray(TYPE_INT32)()->AreContentsEqual(MakeArray(TYPE_INT32)()));

   // Puts one float into each of two arrays and compares the arrays, not the floats directly.
   auto floats = [](float32 a, float32 b) {
      Ref<AbstractDataArray> x = CreateDataArray(TYPE_FLOAT), y = CreateDataArray(TYPE_FLOAT);
      AddItem(*x(), a);
      AddItem(*y(), b);
      return x()->AreContentsEqual(y());
   };
   // Floats are compared by value and not by their bytes. NaN differs from itself although the
   // bytes match, and 0.0 equals -0.0 although the sign bits differ.
   EXPECT_FALSE(floats(NAN, NAN));
   EXPECT_TRUE(floats(0.0f, -0.0f));
   EXPECT_FALSE(floats(1.0f, 1.5f));

   Ref<AbstractDataArray> i1 = MakeArray(TYPE_INT32), i2 = MakeArray(TYPE_INT32);
   AddItem<int32>(*i1(), 1);
   EXPECT_FALSE(i1()->AreContentsEqual(i2()));  // different counts
   AddItem<int32>(*i2(), 1);
   EXPECT_TRUE(i1()->AreContentsEqual(i2()));

   // Byte buffers: both null, the same object, or the same bytes.
   Ref<AbstractDataArray> b1 = MakeArray(TYPE_RAW_DATA), b2 = MakeArray(TYPE_RAW_DATA);
   Ref<FlatCountable> shared = MakeBuffer({5});
   AddItem(*b1(), Ref<FlatCountable>());
   AddItem(*b2(), Ref<FlatCountable>());
   AddItem(*b1(), shared);
   AddItem(*b2(), shared);
   AddItem(*b1(), MakeBuffer({1, 2, 3}));
   AddItem(*b2(), MakeBuffer({1, 2, 3}));
   EXPECT_TRUE(b1()->AreContentsEqual(b2()));
   // The shorter buffer is a prefix of the longer one, so the lengths have to be compared and not
   // just the bytes they share.
   AddItem(*b1(), MakeBuffer({1, 2}));
   AddItem(*b2(), MakeBuffer({1, 2, 0}));
   EXPECT_FALSE(b1()->AreContentsEqual(b2()));

   // Child messages compare deeply; tags by identity.
   Ref<AbstractDataArray> m1 = MakeArray(TYPE_MESSAGE), m2 = MakeArray(TYPE_MESSAGE);
   // Two separately built children with the same contents count as equal. The second pair differs
   // only in x, 5 against 6, which a comparison that stopped at the what code would overlook.
   AddItem(*m1(), MakeChild(1, 5));
   AddItem(*m2(), MakeChild(1, 5));
   EXPECT_TRUE(m1()->AreContentsEqual(m2()));
   AddItem(*m1(), MakeChild(1, 5));
   AddItem(*m2(), MakeChild(1, 6));
   EXPECT_FALSE(m1()->AreContentsEqual(m2()));

   Ref<AbstractDataArray> t1 = MakeArray(TYPE_TAG), t2 = MakeArray(TYPE_TAG);
   // Both tags have equal contents but are two objects, so they differ. The clone further down
   // holds the same object and is equal.
   AddItem(*t1(), Ref<RefCountable>(GetMessageFromPool(1)));
   AddItem(*t2(), Ref<RefCountable>(GetMessageFromPool(1)));
   EXPECT_FALSE(t1()->AreContentsEqual(t2()));
   Ref<AbstractDataArray> t3 = t1()->Clone();
   EXPECT_TRUE(t1()->AreContentsEqual(t3()));

   Ref<AbstractDataArray> s1 = MakeArray(TYPE_STRING), s2 = MakeArray(TYPE_STRING);
   AddItem(*s1(), String("abc"));
   AddItem(*s2(), String("abd"));
   EXPECT_FALSE(s1()->AreContentsEqual(s2()));
}

// ---- text dumps ----

static std::string Dump(const AbstractDataArray & a, bool recurse = false, int indent = 0)
{
   String s;
   a.AddToString(s, recurse, indent);
   return s.Cstr();
}

TEST(DataArraysTest, DumpsOfEveryItemType)
{
   struct DumpCase
   {
      const char * label;
      uint32 typeCode;
      std::function<void(AbstractDataArray &)> fill;
      // Extra spaces before each line, added to the four that are printed at indent 0: an indent
      // of 2 gives six.
      int indent;
      const char * expected;
   };
   // Raw items show at most ten bytes, and the dots appear only when there are more, hence the
   // rows with 10 and 11 bytes. A what code is shown as text, as a signed decimal and as hex:
   // 0x21506331 reads '!Pc1', and 0xe9e9e9e9 comes out as -370546199 because its top bit is set.
   const DumpCase cases[] = {
      {"int32", TYPE_INT32, [](AbstractDataArray & a) {AddItem<int32>(a, 5); AddItem<int32>(a, -1);}, 0, "    0. [5]\n    1. [-1]\n"},
      {"indented", TYPE_INT32, [](AbstractDataArray & a) {AddItem<int32>(a, 5);}, 2, "      0. [5]\n"},
      {"int8", TYPE_INT8, [](AbstractDataArray & a) {AddItem<int8>(a, -3);}, 0, "    0. [-3]\n"},
      {"int16", TYPE_INT16, [](AbstractDataArray & a) {AddItem<int16>(a, 300);}, 0, "    0. [300]\n"},
      {"int64", TYPE_INT64, [](AbstractDataArray & a) {AddItem<int64>(a, -9000000000LL);}, 0, "    0. [-9000000000]\n"},
      {"bool", TYPE_BOOL, [](AbstractDataArray & a) {AddItem(a, true); AddItem(a, false);}, 0, "    0. [1]\n    1. [0]\n"},
      {"float", TYPE_FLOAT, [](AbstractDataArray & a) {AddItem<float32>(a, 1.5f);}, 0, "    0. [1.500000]\n"},
      {"double", TYPE_DOUBLE, [](AbstractDataArray & a) {AddItem<float64>(a, -0.25);}, 0, "    0. [-0.250000]\n"},
      {"pointer", TYPE_POINTER, [](AbstractDataArray & a) {AddItem(a, reinterpret_cast<void *>(0x1234));}, 0, "    0. [0x1234]\n"},
      {"point", TYPE_POINT, [](AbstractDataArray & a) {AddItem(a, Point(1.5f, -2.0f));}, 0, "    0. Point: 1.500000 -2.000000\n"},
      {"rect", TYPE_RECT, [](AbstractDataArray & a) {AddItem(a, Rect(1, 2, 3, 4));}, 1,
       "     0. Rect: leftTop=(1.000000,2.000000) rightBottom=(3.000000,4.000000)\n"},
      {"string", TYPE_STRING, [](AbstractDataArray & a) {AddItem(a, String("ab")); AddItem(a, String());}, 0, "    0. [ab]\n    1. []\n"},
      {"raw 11 bytes", TYPE_RAW_DATA, [](AbstractDataArray & a) {AddItem(a, MakeBuffer({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAB}));}, 0,
       "    0. [flattenedSize=11] [00 01 02 03 04 05 06 07 08 09 ...]\n"},
      {"raw 10 bytes", TYPE_RAW_DATA, [](AbstractDataArray & a) {AddItem(a, MakeBuffer({0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));}, 0,
       "    0. [flattenedSize=10] [f0 01 02 03 04 05 06 07 08 09]\n"},
      {"raw empty and null", TYPE_RAW_DATA, [](AbstractDataArray & a) {AddItem(a, MakeBuffer({})); AddItem(a, Ref<FlatCountable>());}, 0,
       "    0. [flattenedSize=0] \n    1. [NULL]\n"},
      {"raw holding a message", TYPE_RAW_DATA, [](AbstractDataArray & a) {AddItem(a, Ref<FlatCountable>(GetMessageFromPool(0)));}, 0,
       "    0. [flattenedSize=12] [30 30 4d 50 00 00 00 00 00 00 ...]\n"},
      {"message", TYPE_MESSAGE, [](AbstractDataArray & a) {AddItem(a, MakeChild(0x21506331));}, 0,
       "    0. [what='!Pc1' (558916401/0x21506331), flattenedSize=30, numFields=1]\n"},
      {"message high what", TYPE_MESSAGE, [](AbstractDataArray & a) {AddItem(a, GetMessageFromPool(0xe9e9e9e9));}, 0,
       "    0. [what='\xe9\xe9\xe9\xe9' (-370546199/0xe9e9e9e9), flattenedSize=12, numFields=0]\n"},
      {"empty", TYPE_INT32, [](AbstractDataArray &) {}, 3, ""},
   };
   for (const DumpCase & c : cases)
   {
      SCOPED_TRACE(c.label);
      Ref<AbstractDataArray> a = MakeArray(c.typeCode);
      c.fill(*a());
      EXPECT_EQ(std::string(c.expected), Dump(*a(), false, c.indent));
   }
}

TEST(DataArraysTest, DumpsOfTagsAndNestedMessages)
{
   Ref<AbstractDataArray> t = MakeArray(TYPE_TAG);
   Ref<RefCountable> tag(GetMessageFromPool(1));
   AddItem(*t(), tag);
   char expected[64];
   // The address changes from run to run, so the expected line is built from the tag itself.
   snprintf(expected, sizeof(expected), "    0. %p\n", static_cast<void *>(tag()));
   EXPECT_EQ(std::string(expected), Dump(*t()));

   // With recurse, each child's own dump follows its summary line, three more spaces in.
   Ref<AbstractDataArray> m = MakeArray(TYPE_MESSAGE);
   Ref<Message> child = MakeChild(2);
   AddItem(*m(), child);
   String childDump;
   // The array is dumped at indent 1, and 1 + 3 gives the 4 used for the child here.
   child()->AddToString(childDump, true, 4);
   // The what code 2 has a zero first byte, so its four-character text is empty.
   EXPECT_EQ("     0. [what='' (2/0x2), flattenedSize=30, numFields=1]\n" + std::string(childDump.Cstr()), Dump(*m(), true, 1));
   // Without recurse the summary line is all that appears.
   EXPECT_EQ("     0. [what='' (2/0x2), flattenedSize=30, numFields=1]\n", Dump(*m(), false, 1));
}

// ---- factory and pools ----

TEST(DataArraysTest, FactoryPicksTheClassForEachCode)
{
   // The table holds pointers because type_info objects cannot be copied.
   const std::pair<uint32, const std::type_info *> cases[] = {
      {TYPE_BOOL, &typeid(BoolDataArray)},       {TYPE_INT8, &typeid(Int8DataArray)},
      {TYPE_INT16, &typeid(Int16DataArray)},     {TYPE_INT32, &typeid(Int32DataArray)},
      {TYPE_INT64, &typeid(Int64DataArray)},     {TYPE_FLOAT, &typeid(FloatDataArray)},
      {TYPE_DOUBLE, &typeid(DoubleDataArray)},   {TYPE_POINTER, &typeid(PointerDataArray)},
      {TYPE_TAG, &typeid(TagDataArray)},         {TYPE_POINT, &typeid(PointDataArray)},
      {TYPE_RECT, &typeid(RectDataArray)},       {TYPE_STRING, &typeid(StringDataArray)},
      {TYPE_MESSAGE, &typeid(MessageDataArray)},
   };
   for (const auto & c : cases)
   {
      Ref<AbstractDataArray> a = MakeArray(c.first);
      // typeid demands the exact class, so a subclass or a neighbour with the same item width
      // would not pass.
      EXPECT_EQ(*c.second, typeid(*a()));
      EXPECT_EQ(c.first, a()->TypeCode());
   }
   // A code without a class of its own, even 0, gets a ByteBufferDataArray that remembers the code
   // it was created for.
   const uint32 otherCodes[] = {TYPE_RAW_DATA, FourCharCode("abcd"), 0};
   for (uint32 code : otherCodes)
   {
      Ref<AbstractDataArray> a = MakeArray(code);
      EXPECT_TRUE(dynamic_cast<ByteBufferDataArray *>(a()) != nullptr);
      EXPECT_EQ(code, a()->TypeCode());
   }
}

TEST(DataArraysTest, ArraysReturnToTheirPoolEmpty)
{
   Ref<AbstractDataArray> a = MakeArray(FourCharCode("qqqq"));
   // Kept to compare addresses after the reference is gone. It does not keep the array alive, so
   // do not read through it once the reference has been reset.
   AbstractDataArray * raw = a();
   AddItem(*a(), MakeBuffer({1, 2, 3}));
   const uint32 idleBefore = GetByteBufferDataArrayPool()->GetNumIdleObjects();
   a.Reset();
   EXPECT_EQ(idleBefore + 1, GetByteBufferDataArrayPool()->GetNumIdleObjects());

   // The next array handed out is the same object, empty, carrying the code it was asked for.
   Ref<AbstractDataArray> b = MakeArray(TYPE_RAW_DATA);
   // Relies on the pool handing out the object that came back last, with no other byte buffer
   // array taken or returned in between.
   EXPECT_EQ(raw, b());
   EXPECT_EQ(0u, b()->GetNumItems());
   // The object was created for 'qqqq', so this shows that the code is set again each time an
   // array is handed out.
   EXPECT_EQ(TYPE_RAW_DATA, b()->TypeCode());
}

TEST(DataArraysTest, RecycledArraysKeepStorageForUpTo100Items)
{
   const uint32 sizes[] = {100, 101};
   for (uint32 n : sizes)
   {
      Ref<AbstractDataArray> a = MakeArray(TYPE_INT32);
      AbstractDataArray * raw = a();
      // The two sizes lie on either side of the limit, so a change to it by a single item makes
      // this test fail.
      for (uint32 i = 0; i < n; i++) ASSERT_EQ(STATUS_OK, AddItem<int32>(*a(), i));
      a.Reset();

      a = MakeArray(TYPE_INT32);
      ASSERT_EQ(raw, a());
      ASSERT_EQ(0u, a()->GetNumItems());
      // Set up after the array has been taken from the pool, so the array itself is not affected.
      // From here on, adding works only as long as no new storage is needed.
      AllocationWatch failEverything(true);
      status_t ret = STATUS_OK;
      // Stops at the first refusal. After 100 items the kept storage takes them all; after 101 the
      // adds run out of room and ret holds the error.
      for (uint32 i = 0; (i < n) && (ret == STATUS_OK); i++) ret = AddItem<int32>(*a(), i);
      // 100 items fit the storage that was kept; after 101 the storage was given back.
      EXPECT_EQ((n <= 100) ? STATUS_OK : STATUS_ERROR, ret) << n;
   }
}

TEST(DataArraysTest, EveryClassAndItsClonesGoBackToTheirOwnPool)
{
   struct PoolCase
   {
      uint32 typeCode;
      // Asks the pool of the array's own class. TYPE_RAW_DATA and 'zzzz' name the same pool
      // because they share a class.
      std::function<uint32()> numIdle;
   };
   const PoolCase cases[] = {
      {TYPE_TAG,            [] {return GetTagDataArrayPool()->GetNumIdleObjects();}},
      {TYPE_POINT,          [] {return GetPointDataArrayPool()->GetNumIdleObjects();}},
      {TYPE_RECT,           [] {return GetRectDataArrayPool()->GetNumIdleObjects();}},
      {TYPE_INT8,           [] {return GetInt8DataArrayPool()->GetNumIdleObjects();}},
      {TYPE_BOOL,           [] {return GetBoolDataArrayPool()->GetNumIdleObjects();}},
      {TYPE_INT16,          [] {return GetInt16DataArrayPool()->GetNumIdleObjects();}},
      {TYPE_INT32,          [] {return GetInt32DataArrayPool()->GetNumIdleObjects();}},
      {TYPE_INT64,          [] {return GetInt64DataArrayPool()->GetNumIdleObjects();}},
      {TYPE_FLOAT,          [] {return GetFloatDataArrayPool()->GetNumIdleObjects();}},
      {TYPE_DOUBLE,         [] {return GetDoubleDataArrayPool()->GetNumIdleObjects();}},
      {TYPE_POINTER,        [] {return GetPointerDataArrayPool()->GetNumIdleObjects();}},
      {TYPE_RAW_DATA,       [] {return GetByteBufferDataArrayPool()->GetNumIdleObjects();}},
      {FourCharCode("zzzz"), [] {return GetByteBufferDataArrayPool()->GetNumIdleObjects();}},
      {TYPE_MESSAGE,        [] {return GetMessageDataArrayPool()->GetNumIdleObjects();}},
      {TYPE_STRING,         [] {return GetStringDataArrayPool()->GetNumIdleObjects();}},
   };
   for (const PoolCase & c : cases)
   {
      SCOPED_TRACE(testing::Message() << std::hex << c.typeCode);
      // Both arrays come out of the pool, so it has room for both of them again.
      Ref<AbstractDataArray> a = MakeArray(c.typeCode);
      // Clone() creates an array by another route than the factory, so it has to tie the new array
      // to the right pool as well.
      Ref<AbstractDataArray> b = a()->Clone();
      ASSERT_TRUE(b() != nullptr);
      EXPECT_EQ(c.typeCode, b()->TypeCode());
      // Read while both arrays are in use, so their return must raise it by exactly two. A clone
      // that was deleted or sent to a different pool would leave it one short.
      const uint32 idle = c.numIdle();
      a.Reset();
      b.Reset();
      EXPECT_EQ(idle + 2, c.numIdle());
      // Taken from a pool that has just received two arrays, this one must be empty and carry the
      // requested code.
      Ref<AbstractDataArray> again = MakeArray(c.typeCode);
      EXPECT_EQ(0u, again()->GetNumItems());
      EXPECT_EQ(c.typeCode, again()->TypeCode());
   }
}
