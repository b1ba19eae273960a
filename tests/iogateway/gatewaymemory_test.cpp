// What a gateway holds between passes: only the bytes it still needs. The
// shared read chunk and gather buffer stay with the thread; a partial frame
// is kept in buffers no larger than what has arrived of it; a receiver that
// cannot take its bytes holds only its unsent bytes. Memory is measured with
// the allocator's own count of live bytes, allocation sizes with the
// library's allocation hook.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "iogateway/GatewayThreadBuffers.h"
#include "tests/util/heap_bytes_support.h"
#include "iogateway/MessageIOGateway.h"
#include "tests/iogateway/MemoryStreams.h"
#include "tests/util/alloc_hook_support.h"
#include "util/ByteOrder.h"

using namespace norvex;
using norvex_test::MemoryStream;

namespace {

size_t LiveHeapBytes() {return static_cast<size_t>(norvex_test::HeldHeapBytes());}

class NullReceiver : public AbstractGatewayMessageReceiver
{
public:
   virtual void MessageReceivedFromGateway(const Ref<Message> &, void *) {_count++;}
   int _count = 0;
};

std::vector<uint8> FrameHeader(uint32 bodySize)
{
   std::vector<uint8> h(8);
   WriteLE32(h.data(), bodySize);
   WriteLE32(h.data() + 4, static_cast<uint32>(MESSAGE_ENCODING_DEFAULT));
   return h;
}

struct Peer
{
   Peer() : _io(new MemoryStream) {_gw.SetDataIO(Ref<DataIO>(_io));}
   MessageIOGateway _gw;
   MemoryStream * _io;
};

// Warms the thread's shared buffers and the pools, so measurements see only what gateways keep.
void WarmUp()
{
   Peer p;
   Ref<Message> m = GetMessageFromPool(1);
   ASSERT_EQ(m()->AddString("s", "warm"), STATUS_OK);
   ASSERT_EQ(p._gw.AddOutgoingMessage(m), STATUS_OK);
   ASSERT_GE(p._gw.DoOutput(), 0);
   p._io->Feed(p._io->_out);
   NullReceiver r;
   ASSERT_GE(p._gw.DoInput(r), 0);
   ASSERT_EQ(r._count, 1);
}

struct PendingCase
{
   const char * name;
   uint32 announced;     // body size in the header
   uint32 bytesSent;     // bytes of the frame that arrive (header included)
   size_t maxHeldBytes;  // bound on what each gateway may keep beyond an idle one
};

}  // namespace

TEST(GatewayMemory, PendingInputHoldsOnlyWhatArrived)
{
   WarmUp();
   const size_t numGateways = 64;
   const PendingCase cases[] = {
      // A split frame is kept in a block made for it (header, counts, body buffer: 48 bytes
      // with the allocator's own), which an idle gateway does not carry.
      {"idle", 0, 0, 0},
      {"one header byte", 100, 1, 48},
      {"seven header bytes", 100, 7, 48},
      {"header of a 2 GiB frame", 0x7FFFFFF0u, 8, 48},
      {"header and 100 body bytes of a 2 GiB frame", 0x7FFFFFF0u, 108, 2 * 100 + 256},
      {"header and 1000 body bytes of a 100 KB frame", 100000, 1008, 2 * 1000 + 256},
      {"header and 20000 body bytes of a 100 KB frame", 100000, 20008, 2 * 20000 + 256},
   };

   size_t idlePerGateway = 0;
   for (const PendingCase & c : cases)
   {
      SCOPED_TRACE(c.name);
      std::deque<Peer> peers(numGateways);
      for (Peer & p : peers)
      {
         std::vector<uint8> bytes = FrameHeader(c.announced);
         bytes.resize(c.bytesSent, 0x5A);
         p._io->Feed(bytes);
      }
      NullReceiver r;
      const size_t before = LiveHeapBytes();
      for (Peer & p : peers) ASSERT_EQ(p._gw.DoInput(r), static_cast<int32>(c.bytesSent));
      const size_t after = LiveHeapBytes();
      const size_t held = (after > before) ? (after - before) / numGateways : 0;
      for (Peer & p : peers) EXPECT_FALSE(p._gw.IsHosed());
      EXPECT_LE(held, c.maxHeldBytes) << "per gateway";
      if (c.bytesSent == 0) idlePerGateway = sizeof(MessageIOGateway) + sizeof(MemoryStream);
      printf("%-48s held per gateway beyond its own object (%zu B with stream): %zu B\n", c.name, idlePerGateway, held);
   }
}

TEST(GatewayMemory, BodyBufferGrowsWithTheBytesThatArrive)
{
   WarmUp();
   // A frame announcing 2 GiB, no size limit: nothing is allocated ahead of the data,
   // and the body buffer stays within twice what has arrived.
   norvex_test::Allocs() = norvex_test::AllocRecord();
   SetAllocationFailureHook(norvex_test::RecordingHook);
   Peer p;
   p._io->_perCall = 4096;
   p._io->Feed(FrameHeader(0x7FFFFFF0u));
   p._io->_in.reserve(64 * 16384 + 8);  // the stream's own storage is not the gateway's
   NullReceiver r;
   size_t arrived = 0;
   const size_t base = LiveHeapBytes();
   for (int step = 0; step < 64; step++)
   {
      p._io->Feed(std::vector<uint8>(16384, 0x11));
      arrived += 16384;
      while (p._io->_inPos < p._io->_in.size()) ASSERT_GE(p._gw.DoInput(r), 0);
      const size_t held = LiveHeapBytes() - base;
      ASSERT_LE(held, 2 * arrived + 4096) << "after " << arrived << " bytes";
   }
   SetAllocationFailureHook(nullptr);
   size_t largest = 0;
   for (size_t s : norvex_test::Allocs().sizes) if (s > largest) largest = s;
   EXPECT_LE(largest, 2 * arrived);
   EXPECT_FALSE(p._gw.IsHosed());
   norvex_test::Allocs() = norvex_test::AllocRecord();
   // The in-memory stream keeps everything fed to it; only the gateway's share is bounded above.
}

TEST(GatewayMemory, BlockedReceiverHoldsOnlyItsUnsentBytes)
{
   WarmUp();
   const size_t numGateways = 64;
   std::vector<Ref<Message> > msgs;
   size_t totalFrames = 0;
   for (uint32 i = 0; i < 5; i++)
   {
      msgs.push_back(GetMessageFromPool(i));
      ASSERT_EQ(msgs[i]()->AddString("line", "a short chat line"), STATUS_OK);
      totalFrames += 8 + msgs[i]()->FlattenedSize();
   }

   // Each peer takes 10 bytes and then nothing more: the rest waits.
   std::deque<Peer> peers(numGateways);
   for (Peer & p : peers)
   {
      p._io->_perCall = 10;
      for (size_t i = 0; i < msgs.size(); i++)
      {
         Ref<Message> own = GetMessageFromPool(*msgs[i]());  // each receiver its own messages
         ASSERT_EQ(p._gw.AddOutgoingMessage(own), STATUS_OK);
      }
   }
   const size_t before = LiveHeapBytes();
   for (Peer & p : peers) ASSERT_EQ(p._gw.DoOutput(), 10);
   const size_t held = (LiveHeapBytes() - before) / numGateways;
   // The unsent bytes (kept as the rest of the first frame and as the waiting messages'
   // flat copies), with a buffer object and allocation headers for each of the five, and
   // the list of the gathered frames, and the change stamp of each of the six buffers (the five
   // copies and the rest of the first frame) with room for allocator rounding; no 64 KB gather
   // buffer per receiver.
   EXPECT_LE(held, totalFrames + 5 * 128 + 256 + 64);
   printf("blocked receiver, %zu bytes of frames queued: held %zu B\n", totalFrames, held);
   for (Peer & p : peers) EXPECT_TRUE(p._gw.HasBytesToOutput());
}

TEST(GatewayMemory, OutputPassesReuseTheGatherBuffer)
{
   WarmUp();
   std::deque<Peer> peers(8);
   norvex_test::Allocs() = norvex_test::AllocRecord();
   SetAllocationFailureHook(norvex_test::RecordingHook);
   for (int pass = 0; pass < 50; pass++)
   {
      for (Peer & p : peers)
      {
         for (int i = 0; i < 10; i++)
         {
            Ref<Message> m = GetMessageFromPool(static_cast<uint32>(i));
            ASSERT_EQ(m()->AddInt32("i", i), STATUS_OK);
            ASSERT_EQ(p._gw.AddOutgoingMessage(m), STATUS_OK);
         }
         ASSERT_GT(p._gw.DoOutput(), 0);
         ASSERT_FALSE(p._gw.HasBytesToOutput());
      }
   }
   SetAllocationFailureHook(nullptr);
   size_t large = 0;
   for (size_t s : norvex_test::Allocs().sizes) if (s >= GATEWAY_SCRATCH_SIZE / 2) large++;
   EXPECT_EQ(large, 0u);
   norvex_test::Allocs() = norvex_test::AllocRecord();
}

TEST(GatewayMemory, NestedPassesGetTheirOwnScratch)
{
   // A callback of one gateway's pass that runs another gateway's pass must not
   // share the scratch the outer pass is still using.
   struct Inner
   {
      Peer _peer;
      Ref<Message> _msg;
   };
   static Inner * inner = nullptr;
   Inner in;
   inner = &in;
   in._msg = GetMessageFromPool(2);
   ASSERT_EQ(in._msg()->AddString("inner", "x"), STATUS_OK);

   Peer outer;
   outer._gw.SetMessageFlattenedCallback([](const Ref<Message> &, void *) {
      if (inner->_msg()) {
         ASSERT_EQ(inner->_peer._gw.AddOutgoingMessage(inner->_msg), STATUS_OK);
         inner->_msg.Reset();
         ASSERT_GT(inner->_peer._gw.DoOutput(), 0);
      }
   }, nullptr);
   std::vector<uint8> expect;
   for (uint32 i = 0; i < 3; i++)
   {
      Ref<Message> m = GetMessageFromPool(10 + i);
      ASSERT_EQ(m()->AddString("outer", "y"), STATUS_OK);
      ASSERT_EQ(outer._gw.AddOutgoingMessage(m), STATUS_OK);
      std::vector<uint8> f = FrameHeader(m()->FlattenedSize());
      f.resize(8 + m()->FlattenedSize());
      m()->Flatten(f.data() + 8);
      expect.insert(expect.end(), f.begin(), f.end());
   }
   ASSERT_GT(outer._gw.DoOutput(), 0);
   EXPECT_EQ(outer._io->_out, expect);
   EXPECT_FALSE(in._peer._io->_out.empty());
   inner = nullptr;
}

TEST(GatewayMemory, ReceiverReadingItsOwnGatewayFromADeliveryGetsNothing)
{
   // The outer pass is still taking frames out of its bytes: a nested pass on the
   // same gateway reads nothing, and every frame still arrives once, in order.
   struct Rereader : public AbstractGatewayMessageReceiver
   {
      virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void *)
      {
         _whats.push_back(msg()->what);
         _nested.push_back(_gw->DoInput(*this));
      }
      MessageIOGateway * _gw = nullptr;
      std::vector<uint32> _whats;
      std::vector<int32> _nested;
   } r;
   Peer p;
   r._gw = &p._gw;
   for (uint32 i = 0; i < 4; i++)
   {
      Ref<Message> m = GetMessageFromPool(i);
      ASSERT_EQ(m()->AddString("s", "x"), STATUS_OK);
      std::vector<uint8> f = FrameHeader(m()->FlattenedSize());
      f.resize(8 + m()->FlattenedSize());
      m()->Flatten(f.data() + 8);
      p._io->Feed(f);
   }
   p._io->_perCall = 45;  // frames straddle the reads
   while (p._io->_inPos < p._io->_in.size()) ASSERT_GE(p._gw.DoInput(r), 0);
   EXPECT_EQ(r._whats, (std::vector<uint32>{0, 1, 2, 3}));
   EXPECT_EQ(r._nested, (std::vector<int32>{0, 0, 0, 0}));
   EXPECT_FALSE(p._gw.IsHosed());
}

TEST(GatewayMemory, CallbacksAndCodecsAreHeldOnlyWhileInUse)
{
   // An idle plain gateway holds no callback or codec state; one that had them and let
   // them go (callbacks cleared, Reset() after compressing) is back to its object alone.
   WarmUp();
   const size_t numGateways = 32;
   auto useAndLetGo = [](std::deque<Peer> & peers, size_t & retInUse)
   {
      for (Peer & p : peers)
      {
         p._gw.SetMessageFlattenedCallback([](const Ref<Message> &, void *) {}, nullptr);
         p._gw.SetOutgoingEncoding(MESSAGE_ENCODING_ZLIB_6);
         Ref<Message> m = GetMessageFromPool(1);
         ASSERT_EQ(m()->AddString("text", std::string(200, 'z').c_str()), STATUS_OK);
         ASSERT_EQ(p._gw.AddOutgoingMessage(m), STATUS_OK);
         ASSERT_GT(p._gw.DoOutput(), 0);
      }
      retInUse = LiveHeapBytes();
      for (Peer & p : peers)
      {
         p._gw.SetMessageFlattenedCallback(nullptr, nullptr);
         p._gw.Reset();
         p._io->_out.clear();
         p._io->_out.shrink_to_fit();
      }
   };
   size_t inUse = 0;
   {
      std::deque<Peer> warm(numGateways);  // fills the pools the passes draw on
      useAndLetGo(warm, inUse);
   }
   std::deque<Peer> peers(numGateways);
   const size_t before = LiveHeapBytes();
   useAndLetGo(peers, inUse);
   EXPECT_GT(inUse, before + numGateways * 1024);  // the compression streams
   EXPECT_LE(LiveHeapBytes(), before + numGateways * 16);  // (pools may keep a little more; the block is 64 B)
}

namespace {

// The frames an output pass sent keep their messages until the thread's next input pass,
// which lets go of every one of them in turn (fetching ahead of each release): lists shorter
// and longer than that look-ahead, of messages held elsewhere too or only by the list, with
// one field, several, or a child.
TEST(GatewayMemory, NextInputPassLetsGoOfEverySentMessage)
{
   WarmUp();
   for (uint32 count : {1u, 2u, 5u, 11u, 300u})
   {
      SCOPED_TRACE(count);
      Peer p;
      std::vector<Ref<Message> > kept;
      std::vector<Message> copies;
      const uint8 raw[100] = {0xA5};
      for (uint32 i = 0; i < count; i++)
      {
         Ref<Message> m = GetMessageFromPool(i);
         ASSERT_EQ(m()->AddData("p", TYPE_RAW_DATA, raw, sizeof(raw)), STATUS_OK);
         if (i % 3 == 1) {ASSERT_EQ(m()->AddString("s", "a text longer than a string keeps inline"), STATUS_OK);}
         if (i % 3 == 2) {Ref<Message> c = GetMessageFromPool(7); ASSERT_EQ(c()->AddInt32("i", 1), STATUS_OK); ASSERT_EQ(m()->AddMessage("c", c), STATUS_OK);}
         ASSERT_EQ(p._gw.AddOutgoingMessage(m), STATUS_OK);
         if (i % 2 == 0) {kept.push_back(m); copies.push_back(*m());}
      }
      ASSERT_GT(p._gw.DoOutput(), 0);
      ASSERT_FALSE(p._gw.HasBytesToOutput());
      for (const Ref<Message> & m : kept) EXPECT_EQ(m()->GetRefCount(), 2u);  // ours and the thread's list

      NullReceiver r;
      ASSERT_EQ(p._gw.DoInput(r), 0);
      for (size_t i = 0; i < kept.size(); i++)
      {
         EXPECT_EQ(kept[i]()->GetRefCount(), 1u);
         EXPECT_TRUE(*kept[i]() == copies[i]);
      }
      kept.clear();
      // What went back to the pool comes out empty.
      for (int i = 0; i < 3; i++) EXPECT_TRUE(GetMessageFromPool(1)()->IsEmpty());
   }
}

}  // namespace
