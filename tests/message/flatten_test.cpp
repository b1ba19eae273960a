// Byte-exact tests of the flattened message form: each expected block below is
// written out by hand from the format (12-byte header "PM00", what, field
// count; per field: name length with NUL, name, type code, data length, data;
// all little-endian), then compared with Flatten() and read back.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "message/Message.h"

using namespace norvex;

namespace {

// Pins down the flattened byte layout of Message, then checks that reading a block back restores
// the message and that sizes stay right for huge, deep or partly empty ones. Table cases build a
// message, compare its bytes with a literal block, unflatten that block and flatten the result
// again. FlattenOf() is the common path from message to bytes, and its guard tail turns nearly
// every test into an overrun check as well. MessageWithEveryType() and BuildChain() supply the
// larger messages for the round-trip and size tests. The tests share only constant data, so they
// can run in any order.
typedef std::vector<uint8> Bytes;

// Joins the parts in order, which lets an expected block be written as a shared header followed by
// its field bytes. Empty parts add nothing.
Bytes Cat(std::initializer_list<Bytes> parts)
{
   Bytes out;
   for (const Bytes & p : parts) out.insert(out.end(), p.begin(), p.end());
   return out;
}

// Flattens into a buffer 8 bytes longer than announced, checks that the extra bytes still hold
// 0xCC, then cuts them off. The guard check is an EXPECT, so an overrun fails the test but the
// bytes are still returned for comparison. It allocates whatever FlattenedSize() reports, so it is
// only for messages that can be flattened.
Bytes FlattenOf(const Message & m)
{
   Bytes out(m.FlattenedSize() + 8, 0xCC);  // a guard tail shows any write past the announced size
   m.Flatten(out.data());
   for (size_t i = m.FlattenedSize(); i < out.size(); i++) EXPECT_EQ(out[i], 0xCC) << "wrote past FlattenedSize() at " << i;
   out.resize(m.FlattenedSize());
   return out;
}

// Header of what code 1 with one field.
const Bytes kHeaderWhat1Count1 = {0x30, 0x30, 0x4D, 0x50, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};

Ref<ByteBuffer> Buffer(const Bytes & b)
{
   return GetByteBufferFromPool(b.size(), b.data());
}

struct ExactCase
{
   const char * label;
   // Runs on an empty message with what code 1, so the expected block has to carry that code too.
   std::function<void(Message &)> build;
   // The whole block, header included; its length is also the expected value of both size methods.
   Bytes expected;
   bool readsBackEqual;  // false when the message holds in-process-only fields
};

// Holds no state; it only gives TEST_P a suite whose parameter is one ExactCase.
class FlattenExact : public ::testing::TestWithParam<ExactCase> {};

TEST_P(FlattenExact, FlattensToTheHandWrittenBytesAndReadsThemBack)
{
   const ExactCase & c = GetParam();
   Message m(1);
   c.build(m);
   EXPECT_EQ(m.FlattenedSize(), c.expected.size());
   EXPECT_EQ(m.GetFlattenedSize64(), c.expected.size());
   EXPECT_EQ(FlattenOf(m), c.expected);

   // Starts with a different what code, so Unflatten() has to overwrite it: if 77 stayed, the
   // fifth byte of the block flattened again would be 0x4D instead of 0x01.
   Message back(77);
   ASSERT_EQ(back.Unflatten(c.expected.data(), static_cast<uint32>(c.expected.size())), STATUS_OK);
   if (c.readsBackEqual) {EXPECT_TRUE(back == m) << back.ToString().Cstr() << m.ToString().Cstr();}
   // Holds even for cases with readsBackEqual false: the fields missing from the block are missing
   // from (back) too, so flattening it gives the same bytes.
   EXPECT_EQ(FlattenOf(back), c.expected);
}

// Type codes show up reversed because they are little-endian numbers: "ABCD" is written 0x44,
// 0x43, 0x42, 0x41. Fixed-size items are packed with no count, strings and buffers start with an
// item count and give each item a length, and child messages have lengths but no count. So "ab"
// takes 0x0B data bytes: 4 for the count, 4 for the length, 3 for the text with its NUL. The table
// is filled at run time from kHeaderWhat1Count1, which must stay defined above it in this file.
const ExactCase kExactCases[] = {
   {"WorkedExampleLong", [](Message & m) {m.AddInt32("x", 5);},
    Cat({kHeaderWhat1Count1, {0x02, 0, 0, 0, 0x78, 0x00, 0x47, 0x4E, 0x4F, 0x4C, 0x04, 0, 0, 0, 0x05, 0, 0, 0}}), true},
   {"Bool", [](Message & m) {m.AddBool("b", true); m.AddBool("b", false); m.AddBool("b", true);},
    Cat({kHeaderWhat1Count1, {0x02, 0, 0, 0, 'b', 0, 0x4C, 0x4F, 0x4F, 0x42, 0x03, 0, 0, 0, 0x01, 0x00, 0x01}}), true},
   {"Int8", [](Message & m) {m.AddInt8("c", -1); m.AddInt8("c", 5);},
    Cat({kHeaderWhat1Count1, {0x02, 0, 0, 0, 'c', 0, 0x45, 0x54, 0x59, 0x42, 0x02, 0, 0, 0, 0xFF, 0x05}}), true},
   {"Int16", [](Message & m) {m.AddInt16("s", 0x1234); m.AddInt16("s", -2);},
    Cat({kHeaderWhat1Count1, {0x02, 0, 0, 0, 's', 0, 0x54, 0x52, 0x48, 0x53, 0x04, 0, 0, 0, 0x34, 0x12, 0xFE, 0xFF}}), true},
   {"Int32Negative", [](Message & m) {m.AddInt32("v", -2);},
    Cat({kHeaderWhat1Count1, {0x02, 0, 0, 0, 'v', 0, 0x47, 0x4E, 0x4F, 0x4C, 0x04, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}}), true},
   {"Int64", [](Message & m) {m.AddInt64("ll", 0x0102030405060708LL);},
    Cat({kHeaderWhat1Count1, {0x03, 0, 0, 0, 'l', 'l', 0, 0x47, 0x4E, 0x4C, 0x4C, 0x08, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}}), true},
   {"Float", [](Message & m) {m.AddFloat("f", 1.0f); m.AddFloat("f", -2.0f);},
    Cat({kHeaderWhat1Count1, {0x02, 0, 0, 0, 'f', 0, 0x54, 0x4F, 0x4C, 0x46, 0x08, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}}), true},
   {"Double", [](Message & m) {m.AddDouble("d", 1.0);},
    Cat({kHeaderWhat1Count1, {0x02, 0, 0, 0, 'd', 0, 0x45, 0x4C, 0x42, 0x44, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}}), true},
   {"Point", [](Message & m) {m.AddPoint("p", Point(1.0f, -2.0f));},
    Cat({kHeaderWhat1Count1, {0x02, 0, 0, 0, 'p', 0, 0x54, 0x4E, 0x50, 0x42, 0x08, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}}), true},
   {"Rect", [](Message & m) {m.AddRect("r", Rect(1.0f, 2.0f, 3.0f, 4.0f));},
    Cat({kHeaderWhat1Count1, {0x02, 0, 0, 0, 'r', 0, 0x54, 0x43, 0x45, 0x52, 0x10, 0, 0, 0,
                              0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x80, 0x40}}), true},
   {"StringWorkedExample", [](Message & m) {m.AddString("t", "ab");},
    Cat({kHeaderWhat1Count1, {0x02, 0, 0, 0, 't', 0, 0x52, 0x54, 0x53, 0x43, 0x0B, 0, 0, 0, 0x01, 0, 0, 0, 0x03, 0, 0, 0, 0x61, 0x62, 0x00}}), true},
   {"TwoStringsOneEmpty", [](Message & m) {m.AddString("t", ""); m.AddString("t", "xyz");},
    Cat({kHeaderWhat1Count1, {0x02, 0, 0, 0, 't', 0, 0x52, 0x54, 0x53, 0x43, 0x11, 0, 0, 0,
                              0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0x04, 0, 0, 0, 'x', 'y', 'z', 0x00}}), true},
   {"RawBytes", [](Message & m) {m.AddFlat("raw", Ref<FlatCountable>(Buffer({0xDE, 0xAD})));},
    Cat({kHeaderWhat1Count1, {0x04, 0, 0, 0, 'r', 'a', 'w', 0, 0x54, 0x57, 0x41, 0x52, 0x0A, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0xDE, 0xAD}}), true},
   {"CustomCodeBuffers", [](Message & m) {m.AddData("q", FourCharCode("ABCD"), "\x07", 1); m.AddData("q", FourCharCode("ABCD"), "\x08\x09", 2);},
    Cat({kHeaderWhat1Count1, {0x02, 0, 0, 0, 'q', 0, 0x44, 0x43, 0x42, 0x41, 0x0F, 0, 0, 0,
                              0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x07, 0x02, 0, 0, 0, 0x08, 0x09}}), true},
   {"ChildMessage", [](Message & m) {Ref<Message> c = GetMessageFromPool(2); c()->AddInt32("x", 5); m.AddMessage("m", c);},
    Cat({kHeaderWhat1Count1, {0x02, 0, 0, 0, 'm', 0, 0x47, 0x47, 0x53, 0x4D, 0x22, 0, 0, 0, 0x1E, 0, 0, 0,
                              0x30, 0x30, 0x4D, 0x50, 0x02, 0, 0, 0, 0x01, 0, 0, 0,
                              0x02, 0, 0, 0, 0x78, 0x00, 0x47, 0x4E, 0x4F, 0x4C, 0x04, 0, 0, 0, 0x05, 0, 0, 0}}), true},
   {"TwoLevelsOfChildren", [](Message & m) {
       // Child 1 is (outer): 12 header bytes, 14 for the start of its field "i", 4 for a length
       // and 12 for the empty (inner), 42 in all. With child 2 the data of "o" is 4 + 42 + 4 + 12
       // = 62 bytes, or 0x3E.
       Ref<Message> inner = GetMessageFromPool(3);
       Ref<Message> outer = GetMessageFromPool(2);
       outer()->AddMessage("i", inner);
       m.AddMessage("o", outer);
       m.AddMessage("o", GetMessageFromPool(4));},
    Cat({kHeaderWhat1Count1, {0x02, 0, 0, 0, 'o', 0, 0x47, 0x47, 0x53, 0x4D, 0x3E, 0, 0, 0,
                              0x2A, 0, 0, 0,  // child 1: 42 bytes
                              0x30, 0x30, 0x4D, 0x50, 0x02, 0, 0, 0, 0x01, 0, 0, 0,
                              0x02, 0, 0, 0, 'i', 0, 0x47, 0x47, 0x53, 0x4D, 0x10, 0, 0, 0,
                              0x0C, 0, 0, 0, 0x30, 0x30, 0x4D, 0x50, 0x03, 0, 0, 0, 0x00, 0, 0, 0,
                              0x0C, 0, 0, 0,  // child 2: 12 bytes
                              0x30, 0x30, 0x4D, 0x50, 0x04, 0, 0, 0, 0x00, 0, 0, 0}}), true},
   {"EmptyMessage", [](Message &) {}, {0x30, 0x30, 0x4D, 0x50, 0x01, 0, 0, 0, 0, 0, 0, 0}, true},
   {"OnlyPointerAndTagFields", [](Message & m) {m.AddPointer("p", &m); m.AddTag("t", Ref<RefCountable>(GetMessageFromPool(0)));},
    {0x30, 0x30, 0x4D, 0x50, 0x01, 0, 0, 0, 0, 0, 0, 0}, false},
   {"PointerLeftOutBetweenFields", [](Message & m) {m.AddInt8("a", 1); m.AddPointer("p", &m); m.AddInt8("b", 2);},
    {0x30, 0x30, 0x4D, 0x50, 0x01, 0, 0, 0, 0x02, 0, 0, 0,
     0x02, 0, 0, 0, 'a', 0, 0x45, 0x54, 0x59, 0x42, 0x01, 0, 0, 0, 0x01,
     0x02, 0, 0, 0, 'b', 0, 0x45, 0x54, 0x59, 0x42, 0x01, 0, 0, 0, 0x02}, false},
   {"EmptyFieldsOfEachShape", [](Message & m) {
       m.AddInt32("l", 0); m.RemoveData("l", 0);  // removing the only item removes the field...
       m.GetOrCreateArray("l", TYPE_INT32);       // ...so empty fields are made directly
       m.GetOrCreateArray("s", TYPE_STRING);
       // An empty message field has a data length of 0, while the empty string and raw fields
       // still write a 4-byte count of zero.
       m.GetOrCreateArray("m", TYPE_MESSAGE);
       m.GetOrCreateArray("r", TYPE_RAW_DATA);},
    {0x30, 0x30, 0x4D, 0x50, 0x01, 0, 0, 0, 0x04, 0, 0, 0,
     0x02, 0, 0, 0, 'l', 0, 0x47, 0x4E, 0x4F, 0x4C, 0x00, 0, 0, 0,
     0x02, 0, 0, 0, 's', 0, 0x52, 0x54, 0x53, 0x43, 0x04, 0, 0, 0, 0x00, 0, 0, 0,
     0x02, 0, 0, 0, 'm', 0, 0x47, 0x47, 0x53, 0x4D, 0x00, 0, 0, 0,
     0x02, 0, 0, 0, 'r', 0, 0x54, 0x57, 0x41, 0x52, 0x04, 0, 0, 0, 0x00, 0, 0, 0}, true},
   {"EmptyName", [](Message & m) {m.AddInt8("", 9);},
    Cat({kHeaderWhat1Count1, {0x01, 0, 0, 0, 0x00, 0x45, 0x54, 0x59, 0x42, 0x01, 0, 0, 0, 0x09}}), true},
};

// The label becomes the last part of the test name, so each one must be unique and use only
// letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(EveryType, FlattenExact, ::testing::ValuesIn(kExactCases),
                         [](const ::testing::TestParamInfo<ExactCase> & i) {return std::string(i.param.label);});

TEST(FlattenExact, WhatCodeIsLittleEndian)
{
   // Only the lowest byte differs from the rest, so a big-endian write would show up as E9 E9 E9
   // 01.
   Message m(0xE9E9E901);
   const Bytes b = FlattenOf(m);
   // The extra parentheses keep the preprocessor from splitting the braced list into several macro
   // arguments at its commas.
   EXPECT_EQ(b, (Bytes{0x30, 0x30, 0x4D, 0x50, 0x01, 0xE9, 0xE9, 0xE9, 0, 0, 0, 0}));
}

// ---- round trips ----

Message MessageWithEveryType()
{
   Message m(0x21506331);
   // The fields cover several edge values: the lowest int8 and int16, the highest int32, an empty
   // string after a full one, and fields with two items. EveryTypeComesBackEqual lists the names
   // in the order they are added here, so a new or moved field has to be changed there as well.
   m.AddBool("bool", true);
   m.AddBool("bool", false);
   m.AddInt8("int8", -128);
   m.AddInt16("int16", -32768);
   m.AddInt32("int32", 0x7FFFFFFF);
   m.AddInt64("int64", -1234567890123LL);
   m.AddFloat("float", 3.25f);
   m.AddDouble("double", -0.125);
   m.AddPoint("point", Point(1.5f, 2.5f));
   m.AddRect("rect", Rect(1, 2, 3, 4));
   m.AddString("string", "hello");
   m.AddString("string", "");
   m.AddData("raw", TYPE_RAW_DATA, "\x01\x02\x03", 3);
   // A child with its own child makes the round trip recurse through two levels.
   Ref<Message> child = GetMessageFromPool(42);
   child()->AddString("inner", "text");
   child()->AddMessage("grandchild", GetMessageFromPool(43));
   m.AddMessage("child", child);
   return m;
}

TEST(FlattenRoundTrip, EveryTypeComesBackEqual)
{
   const Message m = MessageWithEveryType();
   const Bytes b = FlattenOf(m);
   Message back;
   ASSERT_EQ(back.Unflatten(b.data(), static_cast<uint32>(b.size())), STATUS_OK);
   EXPECT_TRUE(back == m);
   // Comparing bytes as well catches differences in order or encoding without relying on what
   // operator== looks at.
   EXPECT_EQ(FlattenOf(back), b);

   // Field order is kept.
   MessageFieldNameIterator it = back.GetFieldNameIterator();
   for (const char * n : {"bool", "int8", "int16", "int32", "int64", "float", "double", "point", "rect", "string", "raw", "child"})
   {
      const String * got = it.GetNextFieldNameString();
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got->Cstr(), n);
   }
   // The null result marks the end, so a field beyond the twelve names would be noticed.
   EXPECT_EQ(it.GetNextFieldNameString(), nullptr);
}

TEST(FlattenRoundTrip, NamesAndStringsAtTheirLimits)
{
   // Both long lengths are above 65,535, so a length cut to 16 bits anywhere on the way would fail
   // the test.
   const String longName(std::string(70000, 'n').c_str());
   const String longText(std::string(200000, 't').c_str());
   const struct {const char * label; String name; String text;} cases[] = {
      {"empty name, empty text", "", ""},
      {"seven characters (inline)", "1234567", "abcdefg"},
      {"eight characters (heap)", "12345678", "abcdefgh"},
      {"long name and text", longName, longText},
   };
   for (const auto & c : cases)
   {
      Message m(5);
      ASSERT_EQ(m.AddString(c.name, c.text), STATUS_OK) << c.label;
      // In order: header, name length, name with NUL, type code and data length, item count, text
      // length, text with NUL. Seven characters each give 12 + 4 + 8 + 8 + 4 + 4 + 8 = 48 bytes;
      // empty ones still need 34, since both NULs are written.
      EXPECT_EQ(m.FlattenedSize(), 12u + 4 + (c.name.Length() + 1) + 8 + 4 + 4 + (c.text.Length() + 1)) << c.label;
      const Bytes b = FlattenOf(m);
      Message back;
      ASSERT_EQ(back.Unflatten(b.data(), static_cast<uint32>(b.size())), STATUS_OK) << c.label;
      String got;
      ASSERT_EQ(back.FindString(c.name, got), STATUS_OK) << c.label;
      EXPECT_TRUE(got == c.text) << c.label;
      EXPECT_TRUE(back == m) << c.label;
   }
}

TEST(FlattenRoundTrip, ByteBufferHelpersCarryTheSameBytes)
{
   const Message m = MessageWithEveryType();
   Ref<ByteBuffer> buf = m.FlattenToByteBuffer();
   // A failed flatten gives a null reference, so this has to stop the test before the buffer is
   // used.
   ASSERT_NE(buf(), nullptr);
   EXPECT_EQ(buf()->GetNumBytes(), m.FlattenedSize());
   EXPECT_EQ(Bytes(buf()->GetBuffer(), buf()->GetBuffer() + buf()->GetNumBytes()), FlattenOf(m));
   Message back;
   ASSERT_EQ(back.UnflattenFromByteBuffer(*buf()), STATUS_OK);
   EXPECT_TRUE(back == m);
}

// Builds (top) with what code 0 and a chain of (depth) children below it, each in a field "c" of
// its parent with what code parent + 1; returns the innermost message.
Message * BuildChain(Ref<Message> & top, uint32 depth)
{
   // (cur) is a plain pointer; it stays valid after the local (child) reference ends because the
   // parent's field holds the message. The caller must therefore keep (top) alive while using the
   // result. Depth 0 returns the top message itself, and the innermost message has what code
   // (depth).
   top = GetMessageFromPool(0);
   Message * cur = top();
   for (uint32 i = 0; i < depth; i++)
   {
      Ref<Message> child = GetMessageFromPool(i + 1);
      EXPECT_EQ(cur->AddMessage("c", child), STATUS_OK);
      cur = child();
   }
   return cur;
}

TEST(FlattenRoundTrip, NestingUpToTheLimitIsAccepted)
{
   // A chain of MESSAGE_MAX_NESTING_DEPTH child messages below the top one.
   Ref<Message> top;
   (void) BuildChain(top, MESSAGE_MAX_NESTING_DEPTH);
   const Bytes b = FlattenOf(*top());
   // Each level adds 30 bytes: 12 for name length, type code and data length, 2 for "c" with its
   // NUL, 4 for the child's length and 12 for the child's header. At depth 256 that makes 12 +
   // 7680 = 7692 bytes.
   EXPECT_EQ(b.size(), 12u + MESSAGE_MAX_NESTING_DEPTH * (12 + 2 + 4 + 12));
   Message back;
   ASSERT_EQ(back.Unflatten(b.data(), static_cast<uint32>(b.size())), STATUS_OK);
   EXPECT_TRUE(back == *top());
   EXPECT_FALSE(back.ToString().Length() == 0);
}

// ---- sizes beyond 32 bits ----

TEST(FlattenSize, MoreThanFourGigabytesCannotBeFlattened)
{
   // One shared 1 MiB buffer referenced 4100 times adds up to more than 4 GiB without holding it.
   Ref<ByteBuffer> big = GetByteBufferFromPool(1024 * 1024);
   ASSERT_NE(big(), nullptr);
   Message m(1);
   for (int i = 0; i < 4100; i++) ASSERT_EQ(m.AddFlat("big", Ref<FlatCountable>(big)), STATUS_OK);
   // The ull suffix makes the product 64-bit. The sum is 4,299,178,032, just past 4,294,967,296;
   // kept in 32 bits it would look like a harmless 4,210,736 bytes.
   const uint64 expected = 12 + 4 + 4 + 8 + 4 + 4100ull * (4 + 1024 * 1024);
   EXPECT_EQ(m.GetFlattenedSize64(), expected);
   EXPECT_EQ(m.FlattenedSize(), MESSAGE_SIZE_TOO_LARGE);
   EXPECT_EQ(m.FlattenToByteBuffer()(), nullptr);
   ByteBuffer out;
   EXPECT_EQ(m.FlattenToByteBuffer(out), STATUS_ERROR);

   // Sixteen bytes are enough only because Flatten() must give up before its first write; a
   // partial flatten would hit the guard at once, starting with the header.
   uint8 guard[16];
   memset(guard, 0xCC, sizeof(guard));
   m.Flatten(guard);  // writes nothing at all
   for (uint8 g : guard) EXPECT_EQ(g, 0xCC);

   // A parent of such a message is too large as well, never a wrapped small size.
   Message parent(2);
   ASSERT_EQ(parent.AddMessage("m", GetMessageFromPool(m)), STATUS_OK);
   // Strictly greater, because the parent adds its own header and field bytes to the child's size.
   EXPECT_GT(parent.GetFlattenedSize64(), expected);
   EXPECT_EQ(parent.FlattenedSize(), MESSAGE_SIZE_TOO_LARGE);
}

// A flattenable item that counts how often it is asked for its flat size.
class SizeQueryCounter : public FlatCountable
{
public:
   // Goes with the layout expected below, where the item has a count and a length in front: 4 + 4
   // + 2 = 0x0A data bytes.
   virtual bool IsFixedSize() const {return false;}
   virtual uint32 TypeCode() const {return FourCharCode("cntr");}
   // Must match the two bytes that Flatten() writes, or the block's lengths would be wrong.
   virtual uint32 FlattenedSize() const {_numQueries++; return 2;}
   virtual void Flatten(uint8 * buffer) const {buffer[0] = 0xAB; buffer[1] = 0xCD;}
   // Always fails, which does no harm here since the blocks holding this item are compared but
   // never read back.
   virtual status_t Unflatten(const uint8 *, uint32) {return STATUS_ERROR;}

   // Mutable because it is raised inside the const FlattenedSize().
   mutable uint32 _numQueries = 0;
};

TEST(FlattenSize, DeepChildrenAreNotSizedAgainAtEveryLevel)
{
   // A chain of (depth) children whose innermost message holds the counting item in a field "n".
   // Flattening it must write the bytes of the format and ask the item for its size as often at
   // depth 256 as at depth 1 (sizing every child again at every level above it made a deep
   // block from a peer cost hundreds of times its size to flatten).
   auto flattenChain = [](uint32 depth, uint32 & numQueries) {
      SizeQueryCounter * counter = new SizeQueryCounter;
      // Owns the counter, so the plain pointer can still be read after flattening.
      const Ref<FlatCountable> counterRef(counter);
      Ref<Message> top;
      EXPECT_EQ(BuildChain(top, depth)->AddFlat("n", counterRef), STATUS_OK);
      // Queries made while building the chain are dropped, so the result covers FlattenOf() alone.
      // That helper itself asks for the size several times, which is why the test compares two
      // depths instead of expecting a fixed number.
      counter->_numQueries = 0;
      const Bytes b = FlattenOf(*top());
      numQueries = counter->_numQueries;
      return b;
   };

   // The expected block, built inside out: the innermost message, then one wrapper per level.
   auto le32 = [](uint32 v) {return Bytes{static_cast<uint8>(v), static_cast<uint8>(v >> 8), static_cast<uint8>(v >> 16), static_cast<uint8>(v >> 24)};};
   auto expectedChain = [&](uint32 depth) {
      Bytes msg = Cat({{0x30, 0x30, 0x4D, 0x50}, le32(depth), le32(1),
                       {0x02, 0, 0, 0, 'n', 0, 'r', 't', 'n', 'c', 0x0A, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0xAB, 0xCD}});
      // Wraps from the inside out, with what codes falling from (depth) to 0 as BuildChain()
      // assigns them. The field's data length is 4 + s because it includes the child's length
      // word. At depth 1 the 36-byte innermost message becomes 12 + 14 + 4 + 36 = 66 bytes.
      for (uint32 level = depth; level > 0; level--)
      {
         const uint32 s = static_cast<uint32>(msg.size());
         msg = Cat({{0x30, 0x30, 0x4D, 0x50}, le32(level - 1), le32(1),
                    {0x02, 0, 0, 0, 'c', 0, 0x47, 0x47, 0x53, 0x4D}, le32(4 + s), le32(s), msg});
      }
      return msg;
   };

   uint32 queriesAtDepth1 = 0, queriesAtDepth256 = 0;
   EXPECT_EQ(flattenChain(1, queriesAtDepth1), expectedChain(1));
   const Bytes deep = flattenChain(MESSAGE_MAX_NESTING_DEPTH, queriesAtDepth256);
   // 36 bytes for the innermost message plus 30 per wrapper, 7716 at the full depth.
   EXPECT_EQ(deep.size(), 36u + 30u * MESSAGE_MAX_NESTING_DEPTH);
   EXPECT_EQ(deep, expectedChain(MESSAGE_MAX_NESTING_DEPTH));
   EXPECT_EQ(queriesAtDepth256, queriesAtDepth1);
}

TEST(FlattenSize, NullByteBufferItemsAreLeftOutOfCountSizeAndBytes)
{
   Message m(1);
   // Works on the field's array directly, where an item is passed as a pointer to the Ref together
   // with the size of the Ref, not of the buffer it refers to.
   AbstractDataArray * a = m.GetOrCreateArray("raw", TYPE_RAW_DATA);
   ASSERT_NE(a, nullptr);
   const Ref<FlatCountable> nullItem;
   const Ref<FlatCountable> one(Buffer({0x11}));
   // Nulls go in before and after the real item, so skipping has to work at both ends. The block
   // then says 1 item, not 3, and 4 + 4 + 1 = 9 data bytes.
   ASSERT_EQ(a->AddDataItem(&nullItem, sizeof(nullItem)), STATUS_OK);
   ASSERT_EQ(a->AddDataItem(&one, sizeof(one)), STATUS_OK);
   ASSERT_EQ(a->AddDataItem(&nullItem, sizeof(nullItem)), STATUS_OK);
   const Bytes expected = Cat({kHeaderWhat1Count1, {0x04, 0, 0, 0, 'r', 'a', 'w', 0, 0x54, 0x57, 0x41, 0x52, 0x09, 0, 0, 0,
                                                    0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x11}});
   EXPECT_EQ(FlattenOf(m), expected);
}

// What each field adds to the flat form adds up, with the 12-byte header, to the whole.
TEST(FlattenSize, FieldSizesAddUpToTheMessageSize)
{
   Message child(7);
   ASSERT_EQ(child.AddString("s", "abc"), STATUS_OK);
   Message m(1);
   ASSERT_EQ(m.AddInt32("i", 5), STATUS_OK);
   ASSERT_EQ(m.AddInt32("i", 6), STATUS_OK);
   ASSERT_EQ(m.AddBool("flag", true), STATUS_OK);
   ASSERT_EQ(m.AddString("text", "hello"), STATUS_OK);
   ASSERT_EQ(m.AddString("text", ""), STATUS_OK);
   ASSERT_EQ(m.AddMessage("sub", child), STATUS_OK);
   ASSERT_EQ(m.AddPointer("ptr", &m), STATUS_OK);   // not flattenable: adds nothing

   // Each size is 12 bytes for name length, type code and data length, then the name with its NUL,
   // then the data. For "text" that is 12 + 5 + 19 = 36, the data being a count and two strings
   // with their lengths and NULs. A name the message lacks counts as 0, like the pointer field.
   const struct {const char * name; uint64 size;} cases[] = {
      {"i",    12 + 2 + 8},
      {"flag", 12 + 5 + 1},
      {"text", 12 + 5 + 4 + (4 + 6) + (4 + 1)},
      {"sub",  12 + 4 + 4 + child.FlattenedSize()},   // child messages carry no item count
      {"ptr",  0},
      {"none", 0},
   };
   // Starts from the header's 12 bytes. Every field added above needs a row in the table, or the
   // sum falls short of the whole: 12 + 22 + 18 + 36 + 58 = 146.
   uint64 sum = 12;
   for (const auto & c : cases)
   {
      EXPECT_EQ(m.GetFieldFlattenedSize64(c.name), c.size) << c.name;
      sum += c.size;
   }
   EXPECT_EQ(sum, m.GetFlattenedSize64());
}

}  // namespace
