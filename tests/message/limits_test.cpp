// Bounds on what peers can make the library hold or pass on: nesting depth of
// messages (decoder limit, client limit, the depth walk), the field tables that
// pooled messages keep, and raw-data access to empty byte buffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/alloc_hook_support.h"
#include "util/heap_bytes_support.h"
#include "message/Message.h"
#include "message/MessageLimits.h"

using namespace norvex;
using norvex_test::AllocHookTest;
using norvex_test::HeldHeapBytes;

namespace {

typedef std::vector<uint8> Bytes;
typedef Hashtable<String, Ref<RefCountable> >::HashtableEntry FieldEntry;

/** A chain: (top) holds "c" holding ... (depth) levels of children; returns the innermost message. */
Message * BuildChain(Ref<Message> & top, uint32 depth)
{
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

/** (levels) new messages around (inner), each holding the one inside in a field "w". */
Ref<Message> Wrap(const Ref<Message> & inner, uint32 levels)
{
   Ref<Message> cur = inner;
   for (uint32 i = 0; i < levels; i++)
   {
      Ref<Message> outer = GetMessageFromPool(0x21507231);
      EXPECT_EQ(outer()->AddMessage("w", cur), STATUS_OK);
      cur = outer;
   }
   return cur;
}

Bytes FlattenOf(const Message & m)
{
   Bytes b(m.FlattenedSize());
   m.Flatten(b.data());
   return b;
}

}  // namespace

TEST(MessageLimits, TheConstants)
{
   EXPECT_EQ(MESSAGE_MAX_NESTING_DEPTH, 256u);
   EXPECT_EQ(MESSAGE_MAX_CLIENT_NESTING_DEPTH, 248u);
   EXPECT_LT(MESSAGE_MAX_CLIENT_NESTING_DEPTH, MESSAGE_MAX_NESTING_DEPTH);
}

TEST(MessageNestingDepth, ChainsTreesAndSharedChildren)
{
   struct Case {uint32 chain; uint32 maxDepth; uint32 expected;};
   const Case cases[] = {
      {0,   256, 0},
      {1,   256, 1},
      {1,   0,   1},     // one level past a limit of none
      {2,   256, 2},
      {248, 248, 248},
      {249, 248, 249},   // one past the limit: reported as maxDepth + 1
      {256, 256, 256},
      {300, 256, 257},   // the walk stops there
      {10,  3,   4},
   };
   for (const Case & c : cases)
   {
      Ref<Message> top;
      (void) BuildChain(top, c.chain);
      EXPECT_EQ(GetMessageNestingDepth(*top(), c.maxDepth), c.expected) << c.chain << " / " << c.maxDepth;
   }

   // A child-message field without items holds no level, built or read from a peer.
   Message emptyField(1);
   ASSERT_NE(emptyField.GetOrCreateArray("m", TYPE_MESSAGE), nullptr);
   EXPECT_EQ(GetMessageNestingDepth(emptyField, 0), 0u);
   const Bytes emptyFieldBytes = FlattenOf(emptyField);
   Message emptyFieldRead;
   ASSERT_EQ(emptyFieldRead.Unflatten(emptyFieldBytes.data(), static_cast<uint32>(emptyFieldBytes.size())), STATUS_OK);
   EXPECT_EQ(GetMessageNestingDepth(emptyFieldRead, 0), 0u);
   EXPECT_EQ(WalkMessageNestingDepth(emptyFieldRead, 0), 0u);

   // Other fields do not count; the deepest of several children does.
   Message m(1);
   ASSERT_EQ(m.AddString("s", "text"), STATUS_OK);
   ASSERT_EQ(m.AddInt32("i", 3), STATUS_OK);
   EXPECT_EQ(GetMessageNestingDepth(m), 0u);
   Message leaves(2);   // several children that hold none: one level
   for (uint32 i = 0; i < 3; i++) ASSERT_EQ(leaves.AddMessage((i < 2) ? "l" : "k", GetMessageFromPool(i)), STATUS_OK);
   ASSERT_EQ(leaves.AddString("s", "text"), STATUS_OK);
   EXPECT_EQ(GetMessageNestingDepth(leaves), 1u);
   Ref<Message> shallow, deep;
   (void) BuildChain(shallow, 2);
   (void) BuildChain(deep, 7);
   ASSERT_EQ(m.AddMessage("a", shallow), STATUS_OK);
   ASSERT_EQ(m.AddMessage("b", shallow), STATUS_OK);
   ASSERT_EQ(m.AddMessage("b", deep), STATUS_OK);
   EXPECT_EQ(GetMessageNestingDepth(m), 8u);

   // A child shared at two depths counts at the deeper one.
   Ref<Message> leafHolder;
   Message * inner = BuildChain(leafHolder, 1);   // leafHolder -> inner
   Ref<Message> shared = GetMessageFromPool(9);
   ASSERT_EQ(inner->AddMessage("x", shared), STATUS_OK);   // depth 2 via leafHolder
   Message top(0);
   ASSERT_EQ(top.AddMessage("near", shared), STATUS_OK);      // depth 1
   ASSERT_EQ(top.AddMessage("far", leafHolder), STATUS_OK);   // shared at depth 3
   Ref<Message> sharedChild = GetMessageFromPool(10);
   ASSERT_EQ(shared()->AddMessage("y", sharedChild), STATUS_OK);
   EXPECT_EQ(GetMessageNestingDepth(top), 4u);
}

TEST(MessageNestingDepth, ADiamondLatticeIsWalkedOncePerLevel)
{
   // 200 levels where every level holds the next level's message twice: 2^200
   // paths, but each level is one distinct message.
   Ref<Message> top = GetMessageFromPool(0);
   Message * cur = top();
   for (uint32 i = 0; i < 200; i++)
   {
      Ref<Message> next = GetMessageFromPool(i);
      ASSERT_EQ(cur->AddMessage("l", next), STATUS_OK);
      ASSERT_EQ(cur->AddMessage("r", next), STATUS_OK);
      cur = next();
   }
   EXPECT_EQ(GetMessageNestingDepth(*top()), 200u);
}

TEST(MessageNestingDepth, AMessageHoldingItselfStopsAtTheLimit)
{
   Ref<Message> m = GetMessageFromPool(1);
   ASSERT_EQ(m()->AddMessage("self", m), STATUS_OK);
   EXPECT_EQ(GetMessageNestingDepth(*m(), 248), 249u);
   EXPECT_FALSE(IsClientMessageNestingAcceptable(*m()));
   ASSERT_EQ(m()->RemoveName("self"), STATUS_OK);   // break the cycle so the message can go
}

TEST(MessageNestingDepth, WhatAServerWrapsAroundAnAcceptedClientMessageStillDecodes)
{
   struct Case {uint32 clientDepth; bool serverAccepts;};
   const Case cases[] = {{0, true}, {247, true}, {248, true}, {249, false}, {256, false}};
   for (const Case & c : cases)
   {
      Ref<Message> client;
      (void) BuildChain(client, c.clientDepth);

      // What arrives from the client decodes (it is within the decoder's limit) ...
      const Bytes received = FlattenOf(*client());
      Message decoded;
      ASSERT_EQ(decoded.Unflatten(received.data(), static_cast<uint32>(received.size())), STATUS_OK) << c.clientDepth;
      // ... and the server's check decides.
      EXPECT_EQ(IsClientMessageNestingAcceptable(decoded), c.serverAccepts) << c.clientDepth;
      if (c.serverAccepts == false) continue;

      // Everything a server wraps around an accepted message (up to the 8 levels the
      // limits leave) decodes at every receiver.
      Ref<Message> wrapped = Wrap(client, MESSAGE_MAX_NESTING_DEPTH - MESSAGE_MAX_CLIENT_NESTING_DEPTH);
      const Bytes sent = FlattenOf(*wrapped());
      Message atReceiver;
      EXPECT_EQ(atReceiver.Unflatten(sent.data(), static_cast<uint32>(sent.size())), STATUS_OK) << c.clientDepth;
   }

   // The fault the client limit prevents: a 256-level message, accepted by the decoder,
   // wrapped once more no longer decodes anywhere.
   Ref<Message> client;
   (void) BuildChain(client, MESSAGE_MAX_NESTING_DEPTH);
   const Bytes sent = FlattenOf(*Wrap(client, 1)());
   Message atReceiver;
   EXPECT_EQ(atReceiver.Unflatten(sent.data(), static_cast<uint32>(sent.size())), STATUS_ERROR);
}

class MessagePoolTables : public AllocHookTest {};

TEST_F(MessagePoolTables, APooledMessageKeepsOnlyASmallFieldTable)
{
   // The first 7 slots live in the message itself; a grown table is kept up to 17 slots.
   struct Case {uint32 fields; uint32 keptSlots; uint32 nextSlots;};
   const Case cases[] = {{1, 7, 17}, {7, 7, 17}, {8, 17, 37}, {17, 17, 37}, {18, 7, 17}, {1000, 7, 17}};
   for (const Case & c : cases)
   {
      Message * raw;
      {
         // (A table of 37 slots is never kept: each case starts on the message's own slots.)
         Ref<Message> m = GetMessageFromPool(1);
         for (uint32 i = 0; i < 18; i++) ASSERT_EQ(m()->AddInt8(String("w") << static_cast<int>(i), 1), STATUS_OK);
      }
      {
         Ref<Message> m = GetMessageFromPool(1);
         raw = m();
         for (uint32 i = 0; i < c.fields; i++) ASSERT_EQ(m()->AddInt8(String("f") << static_cast<int>(i), 1), STATUS_OK);
      }
      AllocSizes().clear();
      Ref<Message> again = GetMessageFromPool(2);   // last returned, first out
      ASSERT_EQ(again(), raw);
      EXPECT_TRUE(again()->IsEmpty());
      EXPECT_EQ(again()->what, 2u);
      // Up to the slots it kept, new fields need no new table; one more grows it.
      for (uint32 i = 0; i < c.keptSlots; i++) ASSERT_EQ(again()->AddInt8(String("x") << static_cast<int>(i), 1), STATUS_OK);
      for (size_t n : AllocSizes()) for (size_t slots : {7, 17, 37}) EXPECT_NE(n, slots * sizeof(FieldEntry)) << c.fields;
      AllocSizes().clear();
      ASSERT_EQ(again()->AddInt8("one more", 1), STATUS_OK);
      bool grew = false;
      for (size_t n : AllocSizes()) if (n == c.nextSlots * sizeof(FieldEntry)) grew = true;
      EXPECT_TRUE(grew) << c.fields;
   }
}

TEST(MessagePoolMemory, ABurstOfHugeMessagesLeavesLittleHeld)
{
   // The burst: messages of 65,000 fields with names too long for the inline buffer,
   // all released into the pool together.
   const uint32 numMessages = 4;
   const uint32 numFields   = 65000;
   std::vector<std::string> names;
   for (uint32 i = 0; i < numFields; i++) names.push_back("field_name_" + std::to_string(i));

   // Warm the pools up with one small message, so the baseline holds what any run holds.
   {Ref<Message> warm = GetMessageFromPool(0); (void) warm()->AddInt8("w", 1);}
   const int64_t before = HeldHeapBytes();
   int64_t peak = 0;
   {
      std::vector<Ref<Message> > burst;
      for (uint32 m = 0; m < numMessages; m++)
      {
         burst.push_back(GetMessageFromPool(m));
         for (uint32 i = 0; i < numFields; i++) ASSERT_EQ(burst.back()()->AddInt8(names[i].c_str(), 1), STATUS_OK);
      }
      peak = HeldHeapBytes() - before;
   }
   const int64_t held = HeldHeapBytes() - before;
   RecordProperty("burst_bytes", std::to_string(peak));
   RecordProperty("held_after_release_bytes", std::to_string(held));
   printf("burst of %u x %u fields: %lld bytes at peak, %lld bytes held after release\n",
          numMessages, numFields, static_cast<long long>(peak), static_cast<long long>(held));
   EXPECT_GT(peak, static_cast<int64_t>(numMessages) * numFields * 32);   // the burst really was big
   EXPECT_LT(held, 256 * 1024);   // idle messages keep small tables; the big ones are gone
}

TEST(MessageFindData, AnEmptyByteBufferItemReadsAlikeFreshOrRecycled)
{
   // A recycled buffer that still has a small allocation, and a fresh one without any.
   Ref<ByteBuffer> recycled = GetByteBufferFromPool(40);
   ASSERT_TRUE(recycled() != nullptr);
   ASSERT_EQ(recycled()->SetNumBytes(0, false), STATUS_OK);
   ASSERT_TRUE(recycled()->GetBuffer() != nullptr);
   Ref<ByteBuffer> fresh(new ByteBuffer());
   ASSERT_TRUE(fresh()->GetBuffer() == nullptr);

   Message m(1);
   ASSERT_EQ(m.AddFlat("r", Ref<FlatCountable>(recycled)), STATUS_OK);
   ASSERT_EQ(m.AddFlat("f", Ref<FlatCountable>(fresh)), STATUS_OK);

   const char * const names[] = {"r", "f"};
   const void * seen[2] = {nullptr, nullptr};
   for (int i = 0; i < 2; i++)
   {
      const uint32 codes[] = {TYPE_RAW_DATA, TYPE_ANY};
      for (uint32 code : codes)
      {
         const void * data = nullptr;
         uint32 n = 99;
         ASSERT_EQ(m.FindData(names[i], code, 0, &data, &n), STATUS_OK) << names[i];
         EXPECT_EQ(n, 0u);
         EXPECT_TRUE(data != nullptr);
         seen[i] = data;
      }
      void * writable = nullptr;
      EXPECT_EQ(m.FindDataPointer(names[i], TYPE_RAW_DATA, 0, &writable, nullptr), STATUS_OK);
   }
   EXPECT_EQ(seen[0], seen[1]);   // the same empty data, not the recycled block

   // A non-empty buffer still gives its own bytes.
   ASSERT_EQ(m.AddData("d", TYPE_RAW_DATA, "abc", 3), STATUS_OK);
   const void * data;
   uint32 n;
   ASSERT_EQ(m.FindData("d", TYPE_RAW_DATA, 0, &data, &n), STATUS_OK);
   EXPECT_EQ(n, 3u);
   EXPECT_EQ(memcmp(data, "abc", 3), 0);
}

TEST(MessageFieldNames, ABlockOfNamesSharingOneElfHashDecodesInOrder)
{
   // Names built from blocks that leave the ELF hash unchanged ("Aq", "Ba", "CQ", "DA",
   // "E1" all add 0x481): every one of them has the same ELF hash. The field table
   // hashes with the seeded hash, so this costs what distinct names cost (see
   // bench/hostile_input_bench.cpp for the times, and the table's bucket lengths in
   // tests/util/seededhash_test.cpp).
   const char * const blocks[] = {"Aq", "Ba", "CQ", "DA", "E1"};
   const uint32 count = 20000;
   std::vector<std::string> names;
   for (uint32 i = 0; i < count; i++)
   {
      std::string s;
      for (uint32 k = 0, v = i; k < 7; k++, v /= 5) s += blocks[v % 5];
      names.push_back(s);
   }
   Message m(1);
   for (uint32 i = 0; i < count; i++) ASSERT_EQ(m.AddInt32(names[i].c_str(), static_cast<int32>(i)), STATUS_OK);
   ASSERT_EQ(CStringHashFunc(names[0].c_str()), CStringHashFunc(names[count - 1].c_str()));

   const Bytes block = FlattenOf(m);
   Message back;
   ASSERT_EQ(back.Unflatten(block.data(), static_cast<uint32>(block.size())), STATUS_OK);
   EXPECT_EQ(back.CountNames(), count);
   MessageFieldNameIterator it = back.GetFieldNameIterator();
   uint32 i = 0;
   for (const String * name; (name = it.GetNextFieldNameString()) != nullptr; i++)
   {
      ASSERT_STREQ(name->Cstr(), names[i].c_str());
      int32 v = -1;
      ASSERT_EQ(back.FindInt32(*name, &v), STATUS_OK);
      EXPECT_EQ(v, static_cast<int32>(i));
   }
   EXPECT_EQ(i, count);
   EXPECT_TRUE(back == m);
}

namespace {

/** A block of two entries of the same name "c": (first)'s field "c", then (second)'s. */
Bytes TwoFieldsOfOneName(const Message & first, const Message & second)
{
   const Bytes a = FlattenOf(first), b = FlattenOf(second);
   const size_t header = 12;   // magic, what code, number of entries
   Bytes out(a.begin(), a.end());
   out[8] = 2;
   out.insert(out.end(), b.begin() + header, b.end());
   return out;
}

}  // namespace

TEST(MessageNestingDepth, TheParsesCountIsTheWalksForEveryLimit)
{
   Ref<Message> shallow, deep, tree = GetMessageFromPool(5);
   (void) BuildChain(shallow, 2);
   (void) BuildChain(deep, 7);
   ASSERT_EQ(tree()->AddMessage("a", shallow), STATUS_OK);
   ASSERT_EQ(tree()->AddString("s", "text"), STATUS_OK);
   ASSERT_EQ(tree()->AddMessage("b", shallow), STATUS_OK);
   ASSERT_EQ(tree()->AddMessage("b", deep), STATUS_OK);
   ASSERT_EQ(tree()->AddMessage("e", GetMessageFromPool(6)), STATUS_OK);

   std::vector<std::pair<Bytes, uint32> > blocks;   // block, depth a walk finds
   for (uint32 chain : {0u, 1u, 2u, 247u, 248u, 249u, 256u})
   {
      Ref<Message> top;
      (void) BuildChain(top, chain);
      blocks.push_back({FlattenOf(*top()), chain});
   }
   blocks.push_back({FlattenOf(*tree()), 8});
   for (const auto & b : blocks)
   {
      Message m;
      ASSERT_EQ(m.Unflatten(b.first.data(), static_cast<uint32>(b.first.size())), STATUS_OK);
      uint32 counted = 0;
      ASSERT_TRUE(m.GetUnflattenedNestingDepth(counted)) << b.second;
      EXPECT_EQ(counted, b.second);
      for (uint32 limit : {0u, 1u, 7u, 8u, 248u, 256u})
      {
         EXPECT_EQ(GetMessageNestingDepth(m, limit), WalkMessageNestingDepth(m, limit)) << b.second << " / " << limit;
      }
      EXPECT_EQ(IsClientMessageNestingAcceptable(m), b.second <= MESSAGE_MAX_CLIENT_NESTING_DEPTH) << b.second;
   }

   // A field that a block holds twice is parsed again (its children replaced): the count
   // is not kept, and the walk tells the depth of what the message holds.
   Ref<Message> leafHolder = GetMessageFromPool(1);
   ASSERT_EQ(leafHolder()->AddMessage("c", GetMessageFromPool(2)), STATUS_OK);
   for (const auto & order : {std::make_pair(deep, leafHolder), std::make_pair(leafHolder, deep)})
   {
      const Bytes twice = TwoFieldsOfOneName(*order.first(), *order.second());
      Message m;
      ASSERT_EQ(m.Unflatten(twice.data(), static_cast<uint32>(twice.size())), STATUS_OK);
      uint32 counted = 0;
      EXPECT_FALSE(m.GetUnflattenedNestingDepth(counted));
      EXPECT_EQ(GetMessageNestingDepth(m), WalkMessageNestingDepth(m));
      EXPECT_EQ(GetMessageNestingDepth(m), (order.second() == deep()) ? 7u : 1u);
   }
}

TEST(MessageNestingDepth, AnUnflattenedMessageEditedToNestDeeperIsRefused)
{
   Ref<Message> client;
   (void) BuildChain(client, MESSAGE_MAX_CLIENT_NESTING_DEPTH);
   const Bytes received = FlattenOf(*client());

   // Edits at the top, at the innermost level, and one that swaps a child for a deeper one.
   struct Case {const char * what; int edit;};
   const Case cases[] = {{"wrapped at the top", 0}, {"grown at the bottom", 1}, {"child replaced", 2}};
   for (const Case & c : cases)
   {
      Ref<Message> decoded = GetMessageFromPool(0);
      ASSERT_EQ(decoded()->Unflatten(received.data(), static_cast<uint32>(received.size())), STATUS_OK);
      ASSERT_TRUE(IsClientMessageNestingAcceptable(*decoded()));
      Message * m = decoded();
      switch (c.edit)
      {
         case 0:
         {
            Ref<Message> outer = GetMessageFromPool(7);
            ASSERT_EQ(outer()->AddMessage("w", decoded), STATUS_OK);
            m = outer();
            EXPECT_FALSE(IsClientMessageNestingAcceptable(*m)) << c.what;
            EXPECT_EQ(GetMessageNestingDepth(*m), MESSAGE_MAX_CLIENT_NESTING_DEPTH + 1) << c.what;
            continue;
         }
         case 1:
         {
            Message * inner = m;
            Ref<Message> child;
            while (inner->FindMessage("c", 0, child) == STATUS_OK) inner = child();
            ASSERT_EQ(inner->AddMessage("c", GetMessageFromPool(9)), STATUS_OK);   // the top itself is untouched
            break;
         }
         default:
         {
            Ref<Message> deeper;
            (void) BuildChain(deeper, MESSAGE_MAX_CLIENT_NESTING_DEPTH);
            ASSERT_EQ(m->ReplaceMessage(false, "c", 0, deeper), STATUS_OK);
         }
      }
      EXPECT_FALSE(IsClientMessageNestingAcceptable(*m)) << c.what;
      EXPECT_EQ(GetMessageNestingDepth(*m), MESSAGE_MAX_CLIENT_NESTING_DEPTH + 1) << c.what;
   }

   // And one edited to nest less: the walk tells.
   Message decoded;
   ASSERT_EQ(decoded.Unflatten(received.data(), static_cast<uint32>(received.size())), STATUS_OK);
   ASSERT_EQ(decoded.RemoveName("c"), STATUS_OK);
   EXPECT_EQ(GetMessageNestingDepth(decoded), 0u);

   // A message built in memory has no count of its parse; one back from its pool neither.
   Ref<Message> built;
   (void) BuildChain(built, MESSAGE_MAX_CLIENT_NESTING_DEPTH + 1);
   uint32 counted = 0;
   EXPECT_FALSE(built()->GetUnflattenedNestingDepth(counted));
   EXPECT_FALSE(IsClientMessageNestingAcceptable(*built()));
   EXPECT_EQ(GetMessageNestingDepth(*built()), MESSAGE_MAX_CLIENT_NESTING_DEPTH + 1);
}
