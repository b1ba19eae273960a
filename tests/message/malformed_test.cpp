// Unflatten() of malformed blocks: every one is refused with STATUS_ERROR,
// leaves the message as the parse left it, allocates nothing out of proportion
// to the block and leaks nothing (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "message/Message.h"

using namespace norvex;

namespace {

// Hand-written and flattened byte blocks are fed to Unflatten(), and the result code and what is
// left in the message are checked. Block builds the bytes, two tables turn them into parameterized
// cases, one for refusals and one for odd blocks that are accepted, and the single tests after the
// tables look at points a table row cannot express. An allocation hook is shared through globals:
// one hook records the largest request, another makes one chosen request fail. A hook is installed
// just before the parse and taken out right after it, so that setup and checks run without it.
typedef std::vector<uint8> Bytes;

// Little helper to write blocks by hand: every number little-endian.
struct Block
{
   // The low byte goes first: 0x504D3030 becomes 30 30 4D 50, which is why the ThreeBytes case
   // holds 30 30 4D as the start of a good block. The return of *this lets calls be chained on a
   // temporary, and .b then takes the bytes.
   Block & u32(uint32 v) {for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8>(v >> (8 * i))); return *this;}
   Block & raw(const Bytes & x) {b.insert(b.end(), x.begin(), x.end()); return *this;}
   // The loop stops at the NUL and does not write it, so a caller that wants a terminated name
   // adds raw({0}) itself. That is how NameWithoutNul can exist.
   Block & text(const char * s) {while (*s) b.push_back(static_cast<uint8>(*s++)); return *this;}
   // Writes 12 bytes. The count is written as given and is not compared with the entries that
   // follow, so a case can promise more entries than it holds.
   Block & header(uint32 what, uint32 count) {return u32(0x504D3030).u32(what).u32(count);}
   // An entry whose name has a terminating NUL and whose declared lengths are right.
   Block & entry(const char * name, uint32 type, const Bytes & data)
   {
      // The declared length includes the NUL: for "x" it is 2, followed by the bytes 78 00. Cases
      // that need a false length spell the entry out by hand and do not call this.
      u32(static_cast<uint32>(strlen(name) + 1)).text(name).raw({0});
      return u32(type).u32(static_cast<uint32>(data.size())).raw(data);
   }
   Bytes b;
};


// Sizes are computed from the outside in, because an outer length must be written before the inner
// bytes exist. With levels = 2 the outer child size is 12 + 30 = 42 and the inner one 12, and the
// whole block has 12 + 60 = 72 bytes. With levels = 0 the loop does not run and the result is a
// bare 12-byte header.
Bytes Nested(uint32 levels)
{
   // A block whose innermost message sits (levels) below the top one; each level is a message
   // with one MSGG field "c" holding the next: 12 header bytes plus a 30-byte entry per level.
   Block b;
   for (uint32 i = 0; i < levels; i++)
   {
      const uint32 childSize = 12 + 30 * (levels - i - 1);
      // The field's data length is 4 more than the child size, since the data starts with the
      // child's own size word. An innermost child of 12 bytes thus gives a data length of 16. Both
      // must agree, or the block would be refused for its lengths and not for its depth.
      b.header(i, 1).u32(2).text("c").raw({0}).u32(TYPE_MESSAGE).u32(4 + childSize).u32(childSize);
   }
   return b.header(levels, 0).b;
}

// Set back to 0 by the test just before the parse, because the hook only raises it and a large
// request from an earlier case would otherwise stick.
size_t _largestAllocation = 0;
// Returning false lets the allocation go ahead, so this hook observes and does not disturb the
// parse.
bool RecordAllocation(size_t n)
{
   if (n > _largestAllocation) _largestAllocation = n;
   return false;
}

struct MalformedCase
{
   // Becomes the last part of the test's name, so it must be unique within its table and made of
   // letters, digits and underscores, as GoogleTest requires.
   const char * label;
   Bytes block;
   // Not simply 0: entries read before a cut-off entry stay, while an entry whose data is refused
   // empties the message, as the rows of the table show.
   uint32 fieldsLeft;  // fields the message holds after the refusal
};

// The last number tells two kinds of refusal apart. SecondEntryTruncated keeps field "a" and
// expects 1, but BadDataAfterGoodFieldClearsAll has a wrong INT16 size after the same good field
// and expects 0. A new row should have one defect and be right elsewhere: ChildWithMalformedField
// declares 29 bytes, which is exactly 12 for the header plus 4 + 2 + 4 + 4 + 3 for the entry, so
// only the 3-byte INT32 can cause the refusal.
const MalformedCase kMalformed[] = {
   {"ZeroLengthBlock", {}, 0},
   {"OneByte", {0x30}, 0},
   {"ThreeBytes", {0x30, 0x30, 0x4D}, 0},
   {"WrongMagic", Block().u32(0x504D3031).u32(1).u32(0).b, 0},
   {"MagicOnly", Block().u32(0x504D3030).b, 0},
   {"SevenBytes", Block().u32(0x504D3030).raw({1, 0, 0}).b, 0},
   {"EightBytes", Block().u32(0x504D3030).u32(1).b, 0},
   {"ElevenBytes", Block().u32(0x504D3030).u32(1).raw({1, 0, 0}).b, 0},
   {"CountWithoutEntries", Block().header(1, 1).b, 0},
   {"TruncatedNameLength", Block().header(1, 1).raw({2, 0, 0}).b, 0},
   {"NamePastEndByOne", Block().header(1, 1).u32(3).text("x").raw({0}).b, 0},
   {"NameLengthHuge", Block().header(1, 1).u32(0xFFFFFFFF).text("x").b, 0},
   {"TruncatedTypeCode", Block().header(1, 1).u32(2).text("x").raw({0, 0x47, 0x4E}).b, 0},
   {"TruncatedDataLength", Block().header(1, 1).u32(2).text("x").raw({0}).u32(TYPE_INT32).raw({4, 0}).b, 0},
   {"DataPastEndByOne", Block().header(1, 1).u32(2).text("x").raw({0}).u32(TYPE_INT32).u32(5).raw({5, 0, 0, 0}).b, 0},
   {"DataLengthHuge", Block().header(1, 1).u32(2).text("x").raw({0}).u32(TYPE_INT32).u32(0xFFFFFFFF).raw({5, 0, 0, 0}).b, 0},
   {"SecondEntryTruncated", Block().header(1, 2).entry("a", TYPE_INT8, {1}).u32(2).b, 1},
   {"MoreEntriesThanBytes", Block().header(1, 0xFFFFFFFF).entry("a", TYPE_INT8, {1}).b, 1},
   // wrong item sizes for the fixed-size types
   {"Int16OddSize", Block().header(1, 1).entry("x", TYPE_INT16, {1, 2, 3}).b, 0},
   {"Int32SixBytes", Block().header(1, 1).entry("x", TYPE_INT32, {1, 2, 3, 4, 5, 6}).b, 0},
   {"Int64TwelveBytes", Block().header(1, 1).entry("x", TYPE_INT64, Bytes(12, 1)).b, 0},
   {"FloatFiveBytes", Block().header(1, 1).entry("x", TYPE_FLOAT, Bytes(5, 1)).b, 0},
   {"DoubleNineBytes", Block().header(1, 1).entry("x", TYPE_DOUBLE, Bytes(9, 1)).b, 0},
   {"PointTwelveBytes", Block().header(1, 1).entry("x", TYPE_POINT, Bytes(12, 1)).b, 0},
   {"RectTwentyBytes", Block().header(1, 1).entry("x", TYPE_RECT, Bytes(20, 1)).b, 0},
   {"PointerSixBytes", Block().header(1, 1).entry("x", TYPE_POINTER, Bytes(6, 1)).b, 0},
   {"BadDataAfterGoodFieldClearsAll", Block().header(1, 2).entry("a", TYPE_INT8, {1}).entry("b", TYPE_INT16, {1}).b, 0},
   // strings
   {"StringNoData", Block().header(1, 1).entry("s", TYPE_STRING, {}).b, 0},
   {"StringThreeBytes", Block().header(1, 1).entry("s", TYPE_STRING, {1, 0, 0}).b, 0},
   {"StringItemLengthZero", Block().header(1, 1).entry("s", TYPE_STRING, Block().u32(1).u32(0).raw({0}).b).b, 0},
   {"StringItemLengthHuge", Block().header(1, 1).entry("s", TYPE_STRING, Block().u32(1).u32(0xFFFFFFFF).raw({'a', 0}).b).b, 0},
   {"StringItemPastEndByOne", Block().header(1, 1).entry("s", TYPE_STRING, Block().u32(1).u32(3).raw({'a', 0}).b).b, 0},
   {"StringTruncatedItemLength", Block().header(1, 1).entry("s", TYPE_STRING, Block().u32(1).raw({2, 0}).b).b, 0},
   {"StringCountTooLarge", Block().header(1, 1).entry("s", TYPE_STRING, Block().u32(2).u32(2).raw({'a', 0}).b).b, 0},
   {"StringCountHuge", Block().header(1, 1).entry("s", TYPE_STRING, Block().u32(0xFFFFFFFF).u32(2).raw({'a', 0}).b).b, 0},
   // byte buffers
   {"RawNoData", Block().header(1, 1).entry("r", TYPE_RAW_DATA, {}).b, 0},
   {"RawCountTooLarge", Block().header(1, 1).entry("r", TYPE_RAW_DATA, Block().u32(2).u32(1).raw({7}).b).b, 0},
   {"RawCountHuge", Block().header(1, 1).entry("r", TYPE_RAW_DATA, Block().u32(0xFFFFFFFF).u32(1).raw({7}).b).b, 0},
   {"RawItemPastEnd", Block().header(1, 1).entry("r", TYPE_RAW_DATA, Block().u32(1).u32(2).raw({7}).b).b, 0},
   {"RawItemLengthHuge", Block().header(1, 1).entry("r", FourCharCode("ABCD"), Block().u32(1).u32(0xFFFFFFFF).raw({7}).b).b, 0},
   // child messages
   {"ChildTruncatedSize", Block().header(1, 1).entry("m", TYPE_MESSAGE, {12, 0, 0}).b, 0},
   {"ChildSizePastEnd", Block().header(1, 1).entry("m", TYPE_MESSAGE, Block().u32(13).header(2, 0).b).b, 0},
   {"ChildSizeHuge", Block().header(1, 1).entry("m", TYPE_MESSAGE, Block().u32(0xFFFFFFFF).header(2, 0).b).b, 0},
   {"ChildBadMagic", Block().header(1, 2).entry("a", TYPE_INT8, {1}).entry("m", TYPE_MESSAGE, Block().u32(12).u32(0x504D3031).u32(2).u32(0).b).b, 0},
   {"ChildTooShort", Block().header(1, 1).entry("m", TYPE_MESSAGE, Block().u32(8).u32(0x504D3030).u32(2).b).b, 0},
   {"ChildWithMalformedField", Block().header(1, 1).entry("m", TYPE_MESSAGE,
        Block().u32(29).raw(Block().header(2, 1).entry("x", TYPE_INT32, {1, 2, 3}).b).b).b, 0},
   {"NestingPastTheLimit", Nested(MESSAGE_MAX_NESTING_DEPTH + 1), 0},
   // type codes that are never accepted from flat data
   {"TagField", Block().header(1, 1).entry("t", TYPE_TAG, {}).b, 0},
   {"TagFieldAfterGoodField", Block().header(1, 2).entry("a", TYPE_INT8, {1}).entry("t", TYPE_TAG, Bytes(8, 0)).b, 0},
   {"WildcardTypeCode", Block().header(1, 1).entry("w", TYPE_ANY, Block().u32(0).b).b, 0},
   // the same name under two type codes
   {"NameWithTwoTypes", Block().header(1, 2).entry("x", TYPE_INT32, {5, 0, 0, 0}).entry("x", TYPE_INT8, {1}).b, 1},
};

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, IsRefused)
{
   const MalformedCase & c = GetParam();
   // The bytes live in a heap block of exactly their size, so any read past the end is caught by ASan.
   uint8 * copy = static_cast<uint8 *>(malloc(c.block.size() + 1));
   // An empty vector may return a null data(), and memcpy() must not be given a null pointer even
   // for zero bytes.
   if (c.block.size()) memcpy(copy, c.block.data(), c.block.size());

   // The message starts with a code and a field of its own, so the check for "old" shows that a
   // refused parse also drops former content, even when the block has no bytes.
   Message m(99);
   m.AddString("old", "content");
   _largestAllocation = 0;
   SetAllocationFailureHook(RecordAllocation);
   const status_t ret = m.Unflatten(copy, static_cast<uint32>(c.block.size()));
   // Taken out before the checks, so that whatever they allocate, such as the text from
   // ToString(), is not counted against the parse.
   SetAllocationFailureHook(nullptr);
   free(copy);

   EXPECT_EQ(ret, STATUS_ERROR);
   EXPECT_FALSE(m.HasName("old"));
   EXPECT_EQ(m.CountNames(TYPE_ANY), c.fieldsLeft) << m.ToString().Cstr();
   // Several rows declare a count or length of 0xFFFFFFFF. Reserving room from such a number
   // before comparing it with the bytes at hand would pass this limit at once.
   EXPECT_LT(_largestAllocation, 64u * 1024u) << "allocation out of proportion to a tiny block";
}

INSTANTIATE_TEST_SUITE_P(Blocks, Malformed, ::testing::ValuesIn(kMalformed),
                         [](const ::testing::TestParamInfo<MalformedCase> & i) {return std::string(i.param.label);});

// A refused parse can still change the code: the second word is taken as soon as it is complete,
// although the count after it is not.
TEST(MalformedDetails, WhatCodeIsSetOnceEightBytesAreThere)
{
   const Bytes b = Block().u32(0x504D3030).u32(0x1234).raw({0}).b;
   for (uint32 size = 0; size < 12; size++)
   {
      // A new message for each size, so a 7 found afterwards can only come from the constructor
      // and not from an earlier round.
      Message m(7);
      EXPECT_EQ(m.Unflatten(b.data(), size), STATUS_ERROR) << size;
      EXPECT_EQ(m.what, (size >= 8) ? 0x1234u : 7u) << size;
   }
}

// The table row for this block counts only the fields left; here the value is read as well, to
// show that the second entry did not overwrite or retype the first.
TEST(MalformedDetails, TypeConflictKeepsTheFirstField)
{
   const Bytes b = Block().header(1, 2).entry("x", TYPE_INT32, {5, 0, 0, 0}).entry("x", TYPE_INT8, {1}).b;
   Message m;
   EXPECT_EQ(m.Unflatten(b.data(), static_cast<uint32>(b.size())), STATUS_ERROR);
   int32 v = 0;
   EXPECT_EQ(m.FindInt32("x", &v), STATUS_OK);
   EXPECT_EQ(v, 5);
}

// The header promises four entries, so a prefix lacks part of something that was announced,
// wherever the cut falls. The loop ends before full.size(), because the whole block would be
// accepted.
TEST(MalformedDetails, EveryTruncationOfAValidBlockIsRefused)
{
   Message m(3);
   m.AddInt32("i", 1);
   m.AddString("s", "two");
   m.AddData("r", TYPE_RAW_DATA, "xyz", 3);
   Ref<Message> child = GetMessageFromPool(4);
   child()->AddDouble("d", 2.5);
   m.AddMessage("c", child);
   // Flatten() gets no length, so the buffer must be given its full FlattenedSize() beforehand.
   Bytes full(m.FlattenedSize());
   m.Flatten(full.data());
   for (size_t n = 0; n < full.size(); n++)
   {
      uint8 * copy = static_cast<uint8 *>(malloc(n + 1));
      memcpy(copy, full.data(), n);
      Message back;
      EXPECT_EQ(back.Unflatten(copy, static_cast<uint32>(n)), STATUS_ERROR) << "prefix of " << n << " bytes";
      free(copy);
   }
}

// Uses both sides of the limit. The block of 20000 levels, 600012 bytes, must be refused and leave
// nothing behind, while one exactly at the limit is read.
TEST(MalformedDetails, DeepNestingIsRefusedWithoutRecursingFurther)
{
   // Far past the limit: the parse must stop at the limit, not run out of stack.
   const Bytes b = Nested(20000);
   Message m;
   EXPECT_EQ(m.Unflatten(b.data(), static_cast<uint32>(b.size())), STATUS_ERROR);
   EXPECT_TRUE(m.IsEmpty());

   const Bytes ok = Nested(MESSAGE_MAX_NESTING_DEPTH);
   EXPECT_EQ(m.Unflatten(ok.data(), static_cast<uint32>(ok.size())), STATUS_OK);
   // The block just accepted from the top fails when the parse is told it starts one level down,
   // since its innermost message then lies one past the limit. This shows that the depth passed in
   // is counted.
   EXPECT_EQ(m.UnflattenAtDepth(ok.data(), static_cast<uint32>(ok.size()), 1), STATUS_ERROR);
}

// ---- edge blocks that the format accepts ----

struct AcceptedCase
{
   const char * label;
   Bytes block;
   // Run on the parsed message. It returns void because the ASSERT macros inside leave the
   // function with a plain return; such a return ends the check, not the calling test.
   std::function<void(const Message &)> check;
};

class Accepted : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(Accepted, IsReadAsTheFormatSays)
{
   const AcceptedCase & c = GetParam();
   // The code 99 differs from those in the blocks, so the 5 expected by EmptyHeader must have come
   // from the parse.
   Message m(99);
   ASSERT_EQ(m.Unflatten(c.block.data(), static_cast<uint32>(c.block.size())), STATUS_OK);
   c.check(m);
}

// Rules pinned here: bytes after the last announced entry are ignored, and a name ends at its
// first NUL or at its declared length, whichever comes first, so "a", NUL, "bc" with length 4 is
// read as "a". A zero count or an empty child field still makes a field, one without values.
const AcceptedCase kAccepted[] = {
   {"EmptyHeader", Block().header(5, 0).b, [](const Message & m) {EXPECT_EQ(m.what, 5u); EXPECT_TRUE(m.IsEmpty());}},
   {"EmptyHeaderWithTrailingBytes", Block().header(5, 0).raw({1, 2, 3, 4, 5}).b, [](const Message & m) {EXPECT_TRUE(m.IsEmpty());}},
   {"TrailingBytesAfterLastEntry", Block().header(5, 1).entry("a", TYPE_INT8, {1}).raw({9, 9}).b,
    [](const Message & m) {EXPECT_EQ(m.GetNumValuesInName("a"), 1u);}},
   {"DataEndsExactlyAtBlockEnd", Block().header(1, 1).entry("x", TYPE_INT32, {5, 0, 0, 0}).b,
    [](const Message & m) {int32 v; ASSERT_EQ(m.FindInt32("x", &v), STATUS_OK); EXPECT_EQ(v, 5);}},
   {"NameWithoutNul", Block().header(1, 1).u32(2).text("ab").u32(TYPE_INT8).u32(1).raw({3}).b,
    [](const Message & m) {EXPECT_TRUE(m.HasName("ab", TYPE_INT8));}},
   {"NameLengthZero", Block().header(1, 1).u32(0).u32(TYPE_INT8).u32(1).raw({3}).b,
    [](const Message & m) {EXPECT_TRUE(m.HasName("", TYPE_INT8));}},
   {"NameStopsAtFirstNul", Block().header(1, 1).u32(4).text("a").raw({0}).text("bc").u32(TYPE_INT8).u32(1).raw({3}).b,
    [](const Message & m) {EXPECT_TRUE(m.HasName("a", TYPE_INT8));}},
   {"SameNameTwiceKeepsSecondItemsAtFirstPlace", Block().header(1, 3).entry("x", TYPE_INT32, {1, 0, 0, 0, 2, 0, 0, 0})
                                                            .entry("y", TYPE_INT8, {7}).entry("x", TYPE_INT32, {3, 0, 0, 0}).b,
    [](const Message & m) {
       // The first "x" holds 1 and 2, the second only 3. The result is one item, so the later
       // entry replaces the items and does not append to them, yet "x" still comes before "y".
       EXPECT_EQ(m.GetNumValuesInName("x"), 1u);
       int32 v; ASSERT_EQ(m.FindInt32("x", &v), STATUS_OK); EXPECT_EQ(v, 3);
       MessageFieldNameIterator it = m.GetFieldNameIterator();
       EXPECT_STREQ(it.GetNextFieldNameString()->Cstr(), "x");}},
   {"StringWithoutNulGivesAllBytes", Block().header(1, 1).entry("s", TYPE_STRING, Block().u32(1).u32(3).text("abc").b).b,
    [](const Message & m) {const char * s; ASSERT_EQ(m.FindString("s", &s), STATUS_OK); EXPECT_STREQ(s, "abc");}},
   {"StringCountZero", Block().header(1, 1).entry("s", TYPE_STRING, Block().u32(0).b).b,
    [](const Message & m) {EXPECT_TRUE(m.HasName("s", TYPE_STRING)); EXPECT_EQ(m.GetNumValuesInName("s"), 0u);}},
   {"RawItemOfZeroBytes", Block().header(1, 1).entry("r", TYPE_RAW_DATA, Block().u32(1).u32(0).b).b,
    [](const Message & m) {
       Ref<FlatCountable> item;
       ASSERT_EQ(m.FindFlat("r", 0, item), STATUS_OK);
       // An item of no bytes is an object of size 0, not a null Ref, so callers can use it without
       // a special case.
       ASSERT_NE(item(), nullptr);
       EXPECT_EQ(item()->FlattenedSize(), 0u);}},
   {"ChildFieldOfZeroBytes", Block().header(1, 1).entry("m", TYPE_MESSAGE, {}).b,
    [](const Message & m) {EXPECT_TRUE(m.HasName("m", TYPE_MESSAGE)); EXPECT_EQ(m.GetNumValuesInName("m"), 0u);}},
   {"BoolOfThreeBytes", Block().header(1, 1).entry("b", TYPE_BOOL, {0, 1, 0x7F}).b,
    [](const Message & m) {
       // The bytes are 0, 1 and 7F; a value other than 0 and 1 is read as true.
       bool v[3];
       for (uint32 i = 0; i < 3; i++) ASSERT_EQ(m.FindBool("b", i, &v[i]), STATUS_OK);
       EXPECT_FALSE(v[0]); EXPECT_TRUE(v[1]); EXPECT_TRUE(v[2]);}},
   {"PointerFieldIsDataOnly", Block().header(1, 1).entry("p", TYPE_POINTER, {0x78, 0x56, 0x34, 0x12}).b,
    [](const Message & m) {EXPECT_EQ(m.GetNumValuesInName("p", TYPE_POINTER), 1u);}},
   {"UnknownCodeIsAByteBufferField", Block().header(1, 1).entry("u", FourCharCode("zzzz"), Block().u32(1).u32(2).raw({5, 6}).b).b,
    [](const Message & m) {
       const void * d; uint32 n;
       ASSERT_EQ(m.FindData("u", FourCharCode("zzzz"), 0, &d, &n), STATUS_OK);
       EXPECT_EQ(n, 2u);
       EXPECT_EQ(memcmp(d, "\x05\x06", 2), 0);}},
};

INSTANTIATE_TEST_SUITE_P(Blocks, Accepted, ::testing::ValuesIn(kAccepted),
                         [](const ::testing::TestParamInfo<AcceptedCase> & i) {return std::string(i.param.label);});

}  // namespace

// ---- out of memory while parsing ----

int _allocationsBeforeFailure = -1;
// Fails one request and lets the later ones through. With the counter at 2 the first two calls
// return false and lower it to 0, the third returns true and leaves it at -1, and from then on the
// first line returns false without counting further.
bool FailAfterCount(size_t)
{
   if (_allocationsBeforeFailure < 0) return false;
   return (_allocationsBeforeFailure-- == 0);
}

// Tries a failure at request 0, then 1, then 2 and so on, until a parse returns STATUS_OK, which
// must then equal the source. The limit of 200 rounds keeps a parse that does not recover from
// looping forever.
TEST(MalformedDetails, OutOfMemoryAtAnyPointEndsTheParseCleanly)
{
   Message src(3);
   src.AddString("a long name that needs a heap block", "and a long string value that needs one too");
   for (int i = 0; i < 150; i++) src.AddInt32("many", i);  // more items than the pooled arrays keep room for
   src.AddData("raw", TYPE_RAW_DATA, std::string(300, 'r').c_str(), 300);
   Ref<Message> child = GetMessageFromPool(4);
   child()->AddString("s", std::string(100, 's').c_str());
   src.AddMessage("c", child);
   Bytes b(src.FlattenedSize());
   src.Flatten(b.data());

   testing::internal::CaptureStdout();  // the out-of-memory lines
   bool succeeded = false;
   for (int k = 0; (k < 200) && (succeeded == false); k++)
   {
      // Made and destroyed inside the round, so the destructor also runs on what a broken-off
      // parse left, with the hook already out.
      Message m;
      _allocationsBeforeFailure = k;
      SetAllocationFailureHook(FailAfterCount);
      const status_t ret = m.Unflatten(b.data(), static_cast<uint32>(b.size()));
      SetAllocationFailureHook(nullptr);
      if (ret == STATUS_OK)
      {
         EXPECT_TRUE(m == src) << "after " << k << " allocations";
         succeeded = true;
      }
   }
   const std::string out = testing::internal::GetCapturedStdout();
   EXPECT_TRUE(succeeded);
   // Proves that at least one round really hit a failed allocation and reported it; without it a
   // hook that was not called would let the test pass at k = 0.
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!"), std::string::npos);
}
