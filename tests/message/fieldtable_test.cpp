// The field table of a message as messages are reused: order after clearing
// and refilling, pooled messages refilled with other names and types, swaps
// between small and grown tables, and unflattening into a used message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/Message.h"
#include "tests/message/FieldNames.h"

using namespace norvex;

namespace {

std::string NumberedNames(const char * prefix, uint32 count)
{
   std::string out;
   for (uint32 i = 0; i < count; i++) out += std::string(prefix) + std::to_string(i) + " ";
   return out;
}

void AddNumbered(Message & m, const char * prefix, uint32 count)
{
   for (uint32 i = 0; i < count; i++) ASSERT_EQ(m.AddInt32((std::string(prefix) + std::to_string(i)).c_str(), static_cast<int32>(i)), STATUS_OK);
}

std::vector<uint8> Flat(const Message & m)
{
   std::vector<uint8> b(m.FlattenedSize());
   m.Flatten(b.data());
   return b;
}

}  // namespace

TEST(MessageFieldTable, OrderAfterClearAndRefill)
{
   // Few fields (the message's own slots) and many (a grown table), cleared with and without release.
   for (uint32 first : {3u, 7u, 30u})
   {
      for (bool release : {false, true})
      {
         Message m(1);
         AddNumbered(m, "a", first);
         ASSERT_EQ(m.RemoveName("a1"), STATUS_OK);
         m.Clear(release);
         EXPECT_TRUE(m.IsEmpty());
         EXPECT_EQ(FieldNames(m), "");
         for (const char * n : {"z", "b", "y", "a1", "c"}) ASSERT_EQ(m.AddString(n, n), STATUS_OK);
         EXPECT_EQ(FieldNames(m), "z b y a1 c ") << first << release;
         EXPECT_FALSE(m.HasName("a0"));
         const char * s = nullptr;
         ASSERT_EQ(m.FindString("a1", &s), STATUS_OK);
         EXPECT_STREQ(s, "a1");
         AddNumbered(m, "n", 20);  // and on through growth
         EXPECT_EQ(FieldNames(m), "z b y a1 c " + NumberedNames("n", 20));
      }
   }
}

TEST(MessageFieldTable, APooledMessageRefilledWithOtherNamesAndTypes)
{
   Message * raw;
   {
      Ref<Message> m = GetMessageFromPool(1);
      raw = m();
      ASSERT_EQ(m()->AddString("x", "text"), STATUS_OK);
      ASSERT_EQ(m()->AddInt32("y", 5), STATUS_OK);
      ASSERT_EQ(m()->AddData("p", TYPE_RAW_DATA, "abc", 3), STATUS_OK);
   }
   Ref<Message> again = GetMessageFromPool(2);
   ASSERT_EQ(again(), raw);  // last returned, first out
   EXPECT_EQ(FieldNames(*again()), "");
   // The same names with other types, and new ones.
   ASSERT_EQ(again()->AddInt8("y", 1), STATUS_OK);
   ASSERT_EQ(again()->AddData("x", 0x12345678, "zz", 2), STATUS_OK);
   ASSERT_EQ(again()->AddString("q", "new"), STATUS_OK);
   EXPECT_EQ(FieldNames(*again()), "y x q ");
   uint32 type = 0;
   ASSERT_EQ(again()->GetInfo("x", &type), STATUS_OK);
   EXPECT_EQ(type, 0x12345678u);
   EXPECT_FALSE(again()->HasName("p"));
   int32 i32;
   EXPECT_EQ(again()->FindInt32("y", &i32), STATUS_ERROR);  // "y" is an int8 field now
   int8 i8 = 0;
   ASSERT_EQ(again()->FindInt8("y", &i8), STATUS_OK);
   EXPECT_EQ(i8, 1);

   // Its flat form is exactly that of a new message with the same fields.
   Message fresh(2);
   ASSERT_EQ(fresh.AddInt8("y", 1), STATUS_OK);
   ASSERT_EQ(fresh.AddData("x", 0x12345678, "zz", 2), STATUS_OK);
   ASSERT_EQ(fresh.AddString("q", "new"), STATUS_OK);
   EXPECT_EQ(Flat(*again()), Flat(fresh));
}

TEST(MessageFieldTable, PooledMessagesOfEverySizeComeBackEmptyAndRefillLikeNewOnes)
{
   // Tables of up to 4 fields are emptied without hashing, larger ones through their buckets;
   // names past the inline text buffer live on the heap. Each message also holds a child
   // with fields of its own, which is recycled with it.
   struct Case {uint32 before; uint32 after; const char * prefix;};
   const Case cases[] = {{1, 1, "f"}, {4, 2, "f"}, {4, 5, "a_long_field_name_"}, {5, 3, "f"},
                         {7, 7, "a_long_field_name_"}, {12, 4, "g"}, {3, 12, "f"}};
   for (const Case & c : cases)
   {
      Message * raw;
      {
         Ref<Message> m = GetMessageFromPool(1);
         raw = m();
         AddNumbered(*m(), c.prefix, c.before);
         Message child(9);
         AddNumbered(child, "c", c.before);
         ASSERT_EQ(m()->AddMessage("child", child), STATUS_OK);
      }
      Ref<Message> again = GetMessageFromPool(2);
      ASSERT_EQ(again(), raw) << c.before;
      EXPECT_EQ(FieldNames(*again()), "") << c.before;
      for (uint32 i = 0; i < c.before; i++) EXPECT_FALSE(again()->HasName((std::string(c.prefix) + std::to_string(i)).c_str())) << c.before;
      EXPECT_FALSE(again()->HasName("child"));

      AddNumbered(*again(), "n", c.after);
      Message fresh(2);
      AddNumbered(fresh, "n", c.after);
      EXPECT_EQ(FieldNames(*again()), NumberedNames("n", c.after)) << c.before << " " << c.after;
      EXPECT_EQ(Flat(*again()), Flat(fresh)) << c.before << " " << c.after;
      for (uint32 i = 0; i < c.after; i++)
      {
         int32 v = -1;
         ASSERT_EQ(again()->FindInt32((std::string("n") + std::to_string(i)).c_str(), &v), STATUS_OK);
         EXPECT_EQ(v, static_cast<int32>(i));
      }
   }
}

TEST(MessageFieldTable, UnflattenIntoAUsedMessageGivesOnlyTheNewFields)
{
   Message big(1);
   AddNumbered(big, "b", 25);
   Message small(2);
   ASSERT_EQ(small.AddString("s", "one"), STATUS_OK);
   ASSERT_EQ(small.AddInt32("t", 2), STATUS_OK);
   const std::vector<uint8> bigBytes = Flat(big), smallBytes = Flat(small);

   Message m;
   for (int round = 0; round < 3; round++)
   {
      ASSERT_EQ(m.Unflatten(bigBytes.data(), static_cast<uint32>(bigBytes.size())), STATUS_OK);
      EXPECT_TRUE(m == big);
      EXPECT_EQ(FieldNames(m), NumberedNames("b", 25));
      ASSERT_EQ(m.Unflatten(smallBytes.data(), static_cast<uint32>(smallBytes.size())), STATUS_OK);
      EXPECT_TRUE(m == small);
      EXPECT_EQ(FieldNames(m), "s t ");
      EXPECT_EQ(Flat(m), smallBytes);
   }
}

TEST(MessageFieldTable, SwapsBetweenSmallAndGrownTables)
{
   struct Case {uint32 a; uint32 b;};
   const Case cases[] = {{2, 3}, {2, 20}, {20, 2}, {20, 30}, {0, 3}, {3, 0}};
   for (const Case & c : cases)
   {
      Message a(1), b(2);
      AddNumbered(a, "a", c.a);
      AddNumbered(b, "b", c.b);
      const Message copyA(a), copyB(b);
      a.SwapContents(b);
      EXPECT_EQ(a.what, 2u);
      EXPECT_EQ(FieldNames(a), NumberedNames("b", c.b)) << c.a << "/" << c.b;
      EXPECT_EQ(FieldNames(b), NumberedNames("a", c.a)) << c.a << "/" << c.b;
      EXPECT_EQ(Flat(a), Flat(copyB));
      EXPECT_EQ(Flat(b), Flat(copyA));
      // Each goes on working after the swap.
      AddNumbered(a, "more", 10);
      ASSERT_EQ(b.RemoveName("a0"), (c.a > 0) ? STATUS_OK : STATUS_ERROR);
      int32 v = -1;
      if (c.b > 1) {ASSERT_EQ(a.FindInt32("b1", &v), STATUS_OK); EXPECT_EQ(v, 1);}
      EXPECT_EQ(FieldNames(a), NumberedNames("b", c.b) + NumberedNames("more", 10));
      EXPECT_EQ(b.CountNames(), (c.a > 0) ? c.a - 1 : 0u);
   }
}

TEST(MessageFieldTable, ObjectsReusedFromTheirPoolsNeverShowAStaleCachedCopy)
{
   // Messages, arrays and byte buffers are emptied for their pools without change stamps;
   // whatever comes out of a pool and is changed again still makes a cached copy stale.
   for (int round = 0; round < 3; round++)
   {
      Ref<Message> m = GetMessageFromPool(7);
      ASSERT_EQ(m()->AddData("p", TYPE_RAW_DATA, "abcdef", 6), STATUS_OK);
      m()->NoteQueued();
      m()->NoteQueued();
      const std::vector<uint8> before = Flat(*m());
      m()->OfferFlatCache(before.data(), static_cast<uint32>(before.size()), 2);
      ASSERT_TRUE(m()->GetCurrentFlatCache() != nullptr) << round;

      // A change through a writable pointer to the (pooled) payload buffer.
      void * data = nullptr;
      uint32 n = 0;
      ASSERT_EQ(m()->FindDataPointer("p", TYPE_RAW_DATA, &data, &n), STATUS_OK);
      static_cast<uint8 *>(data)[0] = static_cast<uint8>('A' + round);
      EXPECT_TRUE(m()->GetCurrentFlatCache() == nullptr) << round;

      // A new cached copy, then a change of the what code and of the array.
      const std::vector<uint8> edited = Flat(*m());
      m()->OfferFlatCache(edited.data(), static_cast<uint32>(edited.size()), 2);
      ASSERT_TRUE(m()->GetCurrentFlatCache() != nullptr);
      ASSERT_EQ(m()->ReplaceData(false, "p", TYPE_RAW_DATA, "xyz", 3), STATUS_OK);
      EXPECT_TRUE(m()->GetCurrentFlatCache() == nullptr) << round;
      m()->NoteUnqueued();
      m()->NoteUnqueued();
      // (the message, its array and its buffer go back to their pools for the next round)
   }
}

TEST(MessageFieldTable, UnflattenIntoAQueuedMessageOrChildMakesCachedCopiesStale)
{
   // The parse takes one change stamp for the what code and all the fields together.
   Message a(1), b(2);
   ASSERT_EQ(a.AddString("s", "first"), STATUS_OK);
   ASSERT_EQ(b.AddString("s", "second"), STATUS_OK);
   ASSERT_EQ(b.AddData("p", TYPE_RAW_DATA, "xyz", 3), STATUS_OK);
   const std::vector<uint8> aBytes = Flat(a), bBytes = Flat(b);
   struct Case {const std::vector<uint8> * bytes; bool ok;};
   const Case cases[] = {{&bBytes, true}, {&aBytes, true}, {nullptr, false}};
   for (const Case & c : cases)
   {
      Ref<Message> child = GetMessageFromPool(0);
      ASSERT_EQ(child()->Unflatten(aBytes.data(), static_cast<uint32>(aBytes.size())), STATUS_OK);
      Ref<Message> parent = GetMessageFromPool(9);
      ASSERT_EQ(parent()->AddMessage("c", child), STATUS_OK);
      for (Message * m : {child(), parent()})
      {
         m->NoteQueued();
         m->NoteQueued();
         const std::vector<uint8> f = Flat(*m);
         m->OfferFlatCache(f.data(), static_cast<uint32>(f.size()), 2);
         ASSERT_TRUE(m->GetCurrentFlatCache() != nullptr);
      }
      // Same bytes, other bytes, or a block refused half way (its what code already read).
      std::vector<uint8> bad = bBytes;
      bad.resize(bad.size() - 2);
      const std::vector<uint8> & in = c.bytes ? *c.bytes : bad;
      EXPECT_EQ(child()->Unflatten(in.data(), static_cast<uint32>(in.size())), c.ok ? STATUS_OK : STATUS_ERROR);
      EXPECT_TRUE(child()->GetCurrentFlatCache() == nullptr);
      EXPECT_TRUE(parent()->GetCurrentFlatCache() == nullptr);
      if (c.ok) {EXPECT_EQ(Flat(*child()), in);}
      for (Message * m : {child(), parent()}) {m->NoteUnqueued(); m->NoteUnqueued();}
   }
}

TEST(MessageFieldTable, AMessageReusedFromItsPoolForgetsItsFormerOnlyChild)
{
   // Going back to the pool takes no change stamp, so the notes about the field table
   // (here: the one child that queue counting found) must go with the fields.
   Message * rawParent;
   Message * rawChild;
   {
      Ref<Message> parent = GetMessageFromPool(1);
      Ref<Message> child = GetMessageFromPool(2);
      ASSERT_EQ(child()->AddInt32("x", 1), STATUS_OK);
      ASSERT_EQ(parent()->AddMessage("c", child), STATUS_OK);
      rawParent = parent();
      rawChild = child();
      parent()->NoteQueued();
      parent()->NoteQueued();
      EXPECT_EQ(child()->GetQueuedCount(), 1u);  // one queued parent
      parent()->NoteUnqueued();
      parent()->NoteUnqueued();
      EXPECT_EQ(child()->GetQueuedCount(), 0u);
   }
   Ref<Message> again = GetMessageFromPool(0);  // the parent went back last
   ASSERT_EQ(again(), rawParent);
   Ref<Message> formerChild = GetMessageFromPool(0);
   ASSERT_EQ(formerChild(), rawChild);
   again()->NoteQueued();
   EXPECT_EQ(formerChild()->GetQueuedCount(), 0u);
   again()->NoteUnqueued();
   EXPECT_EQ(formerChild()->GetQueuedCount(), 0u);
}
