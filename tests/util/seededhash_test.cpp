// The seeded text hash of hash tables: SipHash checked against published
// values, the table functors of String and C-string keys, and tables filled
// with texts that all share one ELF hash keeping short bucket chains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/Hashtable.h"
#include "util/RefCount.h"
#include "util/SeededHash.h"
#include "util/String.h"

using namespace norvex;

namespace {

// Two-character blocks that leave the ELF hash in the same state from any
// state: (first << 4) + second is 0x481 for each, and the first characters
// differ only in their low nibble.
const char * const kCollidingBlocks[] = {"Aq", "Ba", "CQ", "DA", "E1"};
const uint32 kNumBlocks = 5;

/** The (index)th name of (numBlocks) blocks; every such name has the same ELF hash. */
std::string CollidingName(uint32 index, uint32 numBlocks)
{
   std::string s;
   for (uint32 i = 0; i < numBlocks; i++) {s += kCollidingBlocks[index % kNumBlocks]; index /= kNumBlocks;}
   return s;
}

std::vector<std::string> CollidingNames(uint32 count)
{
   std::vector<std::string> v;
   for (uint32 i = 0; i < count; i++) v.push_back(CollidingName(i, 8));  // 5^8 = 390625 possible names
   return v;
}

}  // namespace

TEST(SipHash, PublishedSipHash24Values)
{
   // Key 00 01 .. 0f; messages 00 01 .. (n-1): values from the SipHash paper's reference vectors.
   const uint64 k0 = 0x0706050403020100ull;
   const uint64 k1 = 0x0f0e0d0c0b0a0908ull;
   uint8 msg[64];
   for (int i = 0; i < 64; i++) msg[i] = static_cast<uint8>(i);
   struct Case {size_t len; uint64 hash;};
   const Case cases[] = {
      {0,  0x726fdb47dd0e0e31ull},
      {1,  0x74f839c593dc67fdull},
      {8,  0x93f5f5799a932462ull},
      {15, 0xa129ca6149be45e5ull},
   };
   for (const Case & c : cases) EXPECT_EQ(SipHash(k0, k1, msg, c.len, 2, 4), c.hash) << c.len;
}

TEST(SipHash, EveryByteAndTheLengthCount)
{
   const uint8 a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
   uint8 b[9];
   const uint64 base = SipHash(1, 2, a, sizeof(a));
   for (size_t i = 0; i < sizeof(a); i++)
   {
      memcpy(b, a, sizeof(a));
      b[i] ^= 0x01;
      EXPECT_NE(SipHash(1, 2, b, sizeof(b)), base) << i;
   }
   EXPECT_NE(SipHash(1, 2, a, 8), base);   // a shorter text is another text
   EXPECT_NE(SipHash(1, 3, a, 9), base);   // and another key another hash
   const uint8 zeros[2] = {0, 0};
   EXPECT_NE(SipHash(1, 2, zeros, 1), SipHash(1, 2, zeros, 2));
}

TEST(SeededHash, TableFunctorsAgreeForTheSameText)
{
   const char * const texts[] = {"", "a", "session", "norvex/session/12345", "\xff\xfe\x80", "The quick brown fox jumps over the lazy dog"};
   for (const char * t : texts)
   {
      const uint32 h = SeededTextHash(t, strlen(t));
      EXPECT_EQ(HashFunctor<String>()(String(t)), h) << t;
      EXPECT_EQ(HashFunctor<const char *>()(t), h) << t;
      const std::string copy(t);
      EXPECT_EQ(HashFunctor<const char *>()(copy.c_str()), h) << t;   // by content, not address
   }
   EXPECT_EQ(HashFunctor<const char *>()(nullptr), SeededTextHash("", 0));
   EXPECT_EQ(HashFunctor<String>()(String()), SeededTextHash("", 0));
   // The fixed text hash is untouched.
   EXPECT_EQ(String("abc").HashCode(), 0x6783u);
   EXPECT_EQ(CStringHashFunc("abc"), 0x6783u);
}

TEST(SeededHash, NamesWithOneElfHashSpreadOverTheBuckets)
{
   const uint32 count = 50000;
   const std::vector<std::string> names = CollidingNames(count);
   const uint32 elf = CStringHashFunc(names[0].c_str());
   for (const std::string & n : names) ASSERT_EQ(CStringHashFunc(n.c_str()), elf) << n;   // the flood is real

   Hashtable<String, Ref<RefCountable> > fields;
   Hashtable<const char *, uint32> children;
   children.SetKeyCompareFunction(CStringCompareFunc);
   for (uint32 i = 0; i < count; i++)
   {
      ASSERT_EQ(fields.Put(String(names[i].c_str()), Ref<RefCountable>()), STATUS_OK);
      ASSERT_EQ(children.Put(names[i].c_str(), i), STATUS_OK);
   }
   ASSERT_EQ(fields.GetNumItems(), count);
   ASSERT_EQ(children.GetNumItems(), count);

   // With a uniform hash the longest of ~80,000 buckets holds about 8 entries; the
   // ELF hash would put all 50,000 into one.
   EXPECT_LE(fields.GetLongestBucketLength(), 24u);
   EXPECT_LE(children.GetLongestBucketLength(), 24u);

   // Every name is found, and iteration keeps insertion order.
   for (uint32 i = 0; i < count; i += 97)
   {
      EXPECT_TRUE(fields.ContainsKey(String(names[i].c_str()))) << i;
      const std::string probe(names[i]);   // another address, same text
      uint32 v = 0;
      EXPECT_EQ(children.GetValue(probe.c_str(), v), STATUS_OK);
      EXPECT_EQ(v, i);
   }
   HashtableIterator<String, Ref<RefCountable> > it(fields);
   uint32 i = 0;
   for (const String * k; (k = it.GetNextKey()) != nullptr; i++) ASSERT_STREQ(k->Cstr(), names[i].c_str()) << i;
   EXPECT_EQ(i, count);
}

TEST(SeededHash, LongestBucketLengthOfSmallTables)
{
   Hashtable<uint32, int> t;
   EXPECT_EQ(t.GetLongestBucketLength(), 0u);
   ASSERT_EQ(t.Put(3, 0), STATUS_OK);
   EXPECT_EQ(t.GetLongestBucketLength(), 1u);
   ASSERT_EQ(t.Put(10, 0), STATUS_OK);   // 3, 10 and 17 share bucket 3 of a 7-element table
   ASSERT_EQ(t.Put(17, 0), STATUS_OK);
   ASSERT_EQ(t.Put(4, 0), STATUS_OK);
   EXPECT_EQ(t.GetLongestBucketLength(), 3u);
   ASSERT_EQ(t.Remove(3), STATUS_OK);
   EXPECT_EQ(t.GetLongestBucketLength(), 2u);
   t.Clear();
   EXPECT_EQ(t.GetLongestBucketLength(), 0u);
}
