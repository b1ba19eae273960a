// A pooled message that kept its last byte-buffer field for its next parse: what a block parses to
// in it, and what others still holding its old objects see.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "message/Message.h"

using namespace norvex;

namespace {

// A message that goes back to its pool holding one byte-buffer field keeps that array (and its
// buffer) for its next parse. Whatever a block parses to in such a message must be exactly what
// it parses to in a new one, and objects that others still hold must never be refilled.
class FlatBlock
{
public:
   explicit FlatBlock(uint32 what, uint32 numEntries) {U32(0x504D3030); U32(what); U32(numEntries);}
   FlatBlock & Field(const char * name, uint32 typeCode, const std::vector<uint8> & data)
   {
      U32(static_cast<uint32>(strlen(name) + 1));
      _bytes.insert(_bytes.end(), name, name + strlen(name) + 1);
      U32(typeCode);
      U32(static_cast<uint32>(data.size()));
      _bytes.insert(_bytes.end(), data.begin(), data.end());
      return *this;
   }
   // The data of a byte-buffer field: the item count, then each item after its length.
   static std::vector<uint8> Buffers(const std::vector<std::vector<uint8> > & items, uint32 count = NO_LIMIT)
   {
      FlatBlock d;
      d.U32((count == NO_LIMIT) ? static_cast<uint32>(items.size()) : count);
      for (const auto & i : items) {d.U32(static_cast<uint32>(i.size())); d._bytes.insert(d._bytes.end(), i.begin(), i.end());}
      return d._bytes;
   }
   static std::vector<uint8> Int32(int32 v) {FlatBlock d; d.U32(static_cast<uint32>(v)); return d._bytes;}
   const std::vector<uint8> & Bytes() const {return _bytes;}

private:
   FlatBlock() {}
   void U32(uint32 v) {for (int b = 0; b < 4; b++) _bytes.push_back(static_cast<uint8>(v >> (8 * b)));}
   std::vector<uint8> _bytes;
};

// A pooled message just back from holding one 100-byte buffer field, taken again.
Ref<Message> MessageThatKeptAField()
{
   Message * raw;
   {
      Ref<Message> m = GetMessageFromPool(7);
      const std::vector<uint8> old(100, 0xEE);
      const FlatBlock b = FlatBlock(7, 1).Field("old", TYPE_RAW_DATA, FlatBlock::Buffers({old}));
      EXPECT_EQ(m()->Unflatten(b.Bytes().data(), static_cast<uint32>(b.Bytes().size())), STATUS_OK);
      raw = m();
   }
   Ref<Message> again = GetMessageFromPool(0);
   EXPECT_EQ(again(), raw);  // the most recently returned one
   return again;
}

std::string FlatBytes(const Message & m)
{
   std::string out(m.FlattenedSize(), '\0');
   m.Flatten(reinterpret_cast<uint8 *>(&out[0]));
   return out;
}

// The text dump past its first line (which shows the message's address).
std::string DumpWithoutAddress(const Message & m)
{
   const std::string dump(m.ToString().Cstr());
   return dump.substr(dump.find('\n'));
}

TEST(MessagePool, AFieldKeptForTheNextParseLeavesNoTraceOfTheOldContent)
{
   const std::vector<uint8> small = {1, 2, 3};
   const std::vector<uint8> big(300, 0x5A);
   const std::vector<uint8> none;
   struct ParseCase
   {
      const char * what;
      FlatBlock block;
   };
   const ParseCase cases[] = {
      {"one buffer",             FlatBlock(1, 1).Field("p", TYPE_RAW_DATA, FlatBlock::Buffers({small}))},
      {"a larger buffer",        FlatBlock(1, 1).Field("p", TYPE_RAW_DATA, FlatBlock::Buffers({big}))},
      {"an empty buffer",        FlatBlock(1, 1).Field("p", TYPE_RAW_DATA, FlatBlock::Buffers({none}))},
      {"two buffers, own code",  FlatBlock(2, 1).Field("z", FourCharCode("zzzz"), FlatBlock::Buffers({small, big}))},
      {"no items",               FlatBlock(3, 1).Field("p", TYPE_RAW_DATA, FlatBlock::Buffers({}))},
      {"a number first",         FlatBlock(4, 2).Field("n", TYPE_INT32, FlatBlock::Int32(-5)).Field("p", TYPE_RAW_DATA, FlatBlock::Buffers({small}))},
      {"a number only",          FlatBlock(5, 1).Field("n", TYPE_INT32, FlatBlock::Int32(9))},
      {"the field twice",        FlatBlock(6, 2).Field("p", TYPE_RAW_DATA, FlatBlock::Buffers({big})).Field("p", TYPE_RAW_DATA, FlatBlock::Buffers({small}))},
      {"no fields",              FlatBlock(8, 0)},
      {"item past the end",      FlatBlock(9, 1).Field("p", TYPE_RAW_DATA, FlatBlock::Buffers({small}, 2))},
      {"count past the end",     FlatBlock(9, 1).Field("p", TYPE_RAW_DATA, FlatBlock::Buffers({}, 1000))},
      {"bad second field",       FlatBlock(9, 2).Field("p", TYPE_RAW_DATA, FlatBlock::Buffers({small})).Field("q", TYPE_RAW_DATA, FlatBlock::Buffers({}, 1))},
   };
   for (const ParseCase & c : cases)
   {
      SCOPED_TRACE(c.what);
      const std::vector<uint8> & bytes = c.block.Bytes();
      Message fresh;
      const status_t expected = fresh.Unflatten(bytes.data(), static_cast<uint32>(bytes.size()));

      Ref<Message> reused = MessageThatKeptAField();
      ASSERT_NE(reused(), nullptr);
      EXPECT_TRUE(reused()->IsEmpty());
      EXPECT_EQ(reused()->Unflatten(bytes.data(), static_cast<uint32>(bytes.size())), expected);
      EXPECT_EQ(reused()->IsEmpty(), fresh.IsEmpty());
      EXPECT_FALSE(reused()->HasName("old"));
      if (expected != STATUS_OK) continue;
      EXPECT_EQ(reused()->what, fresh.what);
      EXPECT_TRUE(*reused() == fresh);
      EXPECT_EQ(FlatBytes(*reused()), FlatBytes(fresh));
      EXPECT_EQ(DumpWithoutAddress(*reused()), DumpWithoutAddress(fresh));
   }

   // Built in memory rather than parsed, a message takes nothing that was kept.
   Ref<Message> built = MessageThatKeptAField();
   ASSERT_EQ(built()->AddData("p", TYPE_RAW_DATA, small.data(), static_cast<uint32>(small.size())), STATUS_OK);
   EXPECT_EQ(built()->GetNumValuesInName("p"), 1u);
   const void * data = nullptr;
   uint32 numBytes = 0;
   ASSERT_EQ(built()->FindData("p", TYPE_RAW_DATA, &data, &numBytes), STATUS_OK);
   EXPECT_EQ(std::vector<uint8>(static_cast<const uint8 *>(data), static_cast<const uint8 *>(data) + numBytes), small);
}

TEST(MessagePool, ObjectsStillHeldElsewhereAreNeverRefilled)
{
   const std::vector<uint8> first(50, 0x11);
   const std::vector<uint8> next(60, 0x22);
   const FlatBlock a = FlatBlock(1, 1).Field("p", TYPE_RAW_DATA, FlatBlock::Buffers({first}));
   const FlatBlock b = FlatBlock(2, 1).Field("p", TYPE_RAW_DATA, FlatBlock::Buffers({next}));
   for (int heldPart = 0; heldPart < 2; heldPart++)
   {
      SCOPED_TRACE(heldPart ? "the buffer is held" : "the array is held");
      Ref<RefCountable> heldArray;
      Ref<FlatCountable> heldBuffer;
      {
         Ref<Message> m = GetMessageFromPool(0);
         ASSERT_EQ(m()->Unflatten(a.Bytes().data(), static_cast<uint32>(a.Bytes().size())), STATUS_OK);
         if (heldPart) ASSERT_EQ(m()->FindFlat("p", heldBuffer), STATUS_OK);
                  else heldArray = m()->GetArrayRef("p", TYPE_RAW_DATA);
      }
      Ref<Message> again = GetMessageFromPool(0);
      ASSERT_EQ(again()->Unflatten(b.Bytes().data(), static_cast<uint32>(b.Bytes().size())), STATUS_OK);
      const void * data = nullptr;
      uint32 numBytes = 0;
      ASSERT_EQ(again()->FindData("p", TYPE_RAW_DATA, &data, &numBytes), STATUS_OK);
      EXPECT_EQ(std::vector<uint8>(static_cast<const uint8 *>(data), static_cast<const uint8 *>(data) + numBytes), next);

      // What the other holder sees is still the first message's content.
      const ByteBuffer * buf = nullptr;
      if (heldPart) buf = dynamic_cast<const ByteBuffer *>(heldBuffer());
      else
      {
         const AbstractDataArray * arr = static_cast<const AbstractDataArray *>(heldArray());
         ASSERT_NE(arr, nullptr);
         ASSERT_EQ(arr->GetNumItems(), 1u);
         const void * item = nullptr;
         ASSERT_EQ(arr->FindDataItem(0, &item), STATUS_OK);
         buf = dynamic_cast<const ByteBuffer *>(static_cast<const Ref<FlatCountable> *>(item)->GetItemPointer());
      }
      ASSERT_NE(buf, nullptr);
      EXPECT_EQ(std::vector<uint8>(buf->GetData(), buf->GetData() + buf->GetNumBytes()), first);
   }
}

}  // namespace
