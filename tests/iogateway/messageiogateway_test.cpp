/*
 * Tests a gateway that turns messages into framed bytes and back, mostly over connected socket
 * pairs and once over memory streams. A frame is an 8-byte header, holding the little-endian body
 * size and then an encoding word, followed by a flattened message or a compressed block. A test
 * either moves messages from sender to receiver through both gateways, or plays one side itself by
 * writing handmade frames or reading the sender's bytes off the socket. Compressed blocks of one
 * level continue a single zlib stream, so they have to be produced and expanded in wire order. The
 * allocation hook is not tied to one gateway, so the tests that install it remove it straight
 * after the calls they watch.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "iogateway/MessageIOGateway.h"
#include "iogateway/ZLibCodec.h"
#include "tests/iogateway/MemoryStreams.h"
#include "util/ByteOrder.h"
#include "util/NetworkUtilityFunctions.h"
#include "util/TCPSocketDataIO.h"

using namespace norvex;

namespace {

// Logs the order of callbacks in _events and keeps the delivered messages in _received. Nothing
// here clears either list, so a test that reuses the collector for another round has to do it.
class Collector : public AbstractGatewayMessageReceiver
{
public:
   virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void * userData)
   {
      // No DoInput() call in these tests passes user data, so the pointer must arrive null.
      EXPECT_EQ(userData, nullptr);
      _received.push_back(msg);
      _events.push_back("msg");
   }
   virtual void AfterMessageReceivedFromGateway(const Ref<Message> &, void *) {_events.push_back("after");}
   virtual void BeginMessageReceivedFromGatewayBatch() {_events.push_back("begin");}
   virtual void EndMessageReceivedFromGatewayBatch() {_events.push_back("end");}

   std::vector<Ref<Message> > _received;
   std::vector<std::string> _events;
};

// Flatten() writes through a bare pointer, so the vector is sized from FlattenedSize() before the
// call.
std::vector<uint8> Flat(const Message & m)
{
   std::vector<uint8> v(m.FlattenedSize());
   m.Flatten(v.data());
   return v;
}

// The result depends only on the arguments. Tests rely on this to rebuild an expected message with
// a second call instead of keeping the one they sent.
Ref<Message> MakeMessage(uint32 what, uint32 payloadBytes)
{
   Ref<Message> m = GetMessageFromPool(what);
   EXPECT_EQ(m()->AddInt32("n", static_cast<int32>(payloadBytes)), STATUS_OK);
   // A payload of 0 leaves out the "data" field altogether. That gives a message small enough to
   // stay under the compression threshold, which some tests need.
   if (payloadBytes > 0)
   {
      std::vector<uint8> data(payloadBytes);
      // i * 31 alone would repeat every 256 bytes once cut to 8 bits; mixing in i >> 7 breaks
      // that. Byte 0 is 0, while byte 256 is 7936 ^ 2, which cuts down to 2, so a chunk delivered
      // at the wrong offset shows up in the comparison.
      for (uint32 i = 0; i < payloadBytes; i++) data[i] = static_cast<uint8>((i * 31) ^ (i >> 7));
      EXPECT_EQ(m()->AddData("data", TYPE_RAW_DATA, data.data(), payloadBytes), STATUS_OK);
   }
   return m;
}

// Builds a frame by hand. A negative announcedSize means the header tells the true body size;
// another value lets the header disagree with the body. The parameter is 64 bits wide so that
// sizes such as 0x80000000 fit beside the -1 default.
std::vector<uint8> Frame(uint32 encoding, const std::vector<uint8> & body, int64 announcedSize = -1)
{
   std::vector<uint8> f(8 + body.size());
   WriteLE32(f.data(), (announcedSize >= 0) ? static_cast<uint32>(announcedSize) : static_cast<uint32>(body.size()));
   WriteLE32(f.data() + 4, encoding);
   // An empty vector may return a null data(), which memcpy must not be given even for a length of
   // 0.
   if (!body.empty()) memcpy(f.data() + 8, body.data(), body.size());
   return f;
}

// zlib used directly, producing and reading the codec's block format.
struct RawDeflater
{
   // zlib reads the allocator fields of the struct during deflateInit(); zeroed, they select its
   // default allocator.
   explicit RawDeflater(int level) {memset(&z, 0, sizeof(z)); deflateInit(&z, level);}
   ~RawDeflater() {deflateEnd(&z);}
   // Compresses one body as the next piece of this object's stream. Later blocks may refer back to
   // earlier ones, so they must reach the reader in the order they were made. The announced size
   // is separate from the real one so that a test can state a wrong size.
   std::vector<uint8> Block(const std::vector<uint8> & raw, uint32 announce)
   {
      // Twice the input plus 64 leaves room for the 8-byte block header and for data that does not
      // shrink, so one deflate() call is enough.
      std::vector<uint8> out(raw.size() * 2 + 64);
      z.next_in = const_cast<Bytef *>(raw.data()); z.avail_in = static_cast<uInt>(raw.size());
      z.next_out = out.data() + 8; z.avail_out = static_cast<uInt>(out.size() - 8);
      // A sync flush pushes out everything compressed so far without ending the stream: the block
      // can be expanded on arrival, and the next one still continues from it.
      EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
      // Cuts off the unused tail. For 300 raw bytes the buffer is 664; with 200 left unused it
      // shrinks to 464, of which 8 are the block header.
      out.resize(out.size() - z.avail_out);
      WriteLE32(out.data(), 0x7A6C6962);
      WriteLE32(out.data() + 4, announce);
      return out;
   }
   z_stream z;
};
// The reading counterpart of RawDeflater. Its state carries over between calls, so one object
// serves one stream and must be given that stream's blocks in order, without gaps.
struct RawInflater
{
   RawInflater() {memset(&z, 0, sizeof(z)); inflateInit(&z);}
   ~RawInflater() {inflateEnd(&z);}
   std::vector<uint8> Expand(const uint8 * block, uint32 size)
   {
      EXPECT_GE(size, 8u);
      EXPECT_EQ(ReadLE32(block), 0x7A6C6962u);
      // The second header word gives the expanded size, and the output buffer is made exactly that
      // large.
      std::vector<uint8> out(ReadLE32(block + 4));
      z.next_in = const_cast<Bytef *>(block + 8); z.avail_in = size - 8;
      z.next_out = out.data(); z.avail_out = static_cast<uInt>(out.size());
      const int r = inflate(&z, Z_SYNC_FLUSH);
      EXPECT_TRUE((r == Z_OK) || (r == Z_STREAM_END));
      // Both counters must end at zero. Space left over means the block held less than it
      // announced; input left over means it held more.
      EXPECT_EQ(z.avail_out, 0u);
      EXPECT_EQ(z.avail_in, 0u);
      return out;
   }
   z_stream z;
};

// Two gateways over a connected non-blocking socket pair, plus raw access to
// each end for writing or reading frames by hand.
class GatewayPair : public ::testing::Test
{
protected:
   virtual void SetUp()
   {
      int s1, s2;
      // A fatal failure in SetUp() makes gtest skip the test body, so the tests can take both
      // sockets as connected.
      ASSERT_EQ(CreateConnectedSocketPair(s1, s2, false), STATUS_OK);
      _sendSock = s1;
      _recvSock = s2;
      // Gateways and fixture use the same two descriptors. A byte that a test reads from _recvSock
      // itself is therefore one that _receiver will not see, and the other way round.
      _sender.SetDataIO(Ref<DataIO>(new TCPSocketDataIO(s1, false)));
      _receiver.SetDataIO(Ref<DataIO>(new TCPSocketDataIO(s2, false)));
   }

   // Also true when the peer has closed, since poll() reports end of stream as readable; that is
   // how Drain() gets to the DoInput() call that fails. A timeout and a poll() error both give
   // false.
   static bool WaitReadable(int fd, int ms)
   {
      struct pollfd p = {fd, POLLIN, 0};
      return poll(&p, 1, ms) > 0;
   }

   // Runs both sides until (count) messages arrived, an error, or a bounded number of rounds.
   void Pump(size_t count, uint32 maxOut = NO_LIMIT, uint32 maxIn = NO_LIMIT)
   {
      // The count is compared with the collector's total, not with what this call adds. Reaching
      // the round limit is not reported, and a failed ASSERT here leaves only this helper, so
      // callers check _received themselves.
      for (int i = 0; (i < 20000) && (_collector._received.size() < count); i++)
      {
         if (_sender.HasBytesToOutput()) {ASSERT_GE(_sender.DoOutput(maxOut), 0);}
         // While the sender still has output the poll does not wait, so the loop goes straight
         // back to writing. Only when there is nothing left to send does it give the data up to 50
         // ms to arrive.
         if (!WaitReadable(_recvSock, _sender.HasBytesToOutput() ? 0 : 50)) continue;
         ASSERT_GE(_receiver.DoInput(_collector, maxIn), 0);
      }
   }

   // Loops because one call may take only part of the data. Nothing reads the other end meanwhile,
   // so the bytes have to fit into the socket's buffers for the loop to finish.
   void WriteRaw(const std::vector<uint8> & bytes)
   {
      size_t done = 0;
      while (done < bytes.size())
      {
         const int32 r = SendData(_sendSock, bytes.data() + done, static_cast<uint32>(bytes.size() - done), false);
         ASSERT_GE(r, 0);
         done += static_cast<size_t>(r);
      }
   }

   // Feeds everything available to the receiver; returns its last result.
   int32 Drain()
   {
      int32 r = 0;
      // Ends after 20 ms without data, on the first error, or after 100 passes. The result is that
      // of the last pass, not a sum, and stays 0 if nothing was readable.
      for (int i = 0; (i < 100) && (WaitReadable(_recvSock, 20)); i++)
      {
         r = _receiver.DoInput(_collector);
         if (r < 0) break;
      }
      return r;
   }

   // Reads whatever the sender wrote, straight off the receiving socket.
   std::vector<uint8> ReadRaw(size_t want)
   {
      // May return fewer bytes than wanted when the rounds run out, so callers check the size. A
      // want of 0 returns at once without running the sender.
      std::vector<uint8> got;
      uint8 buf[65536];
      for (int i = 0; (i < 2000) && (got.size() < want); i++)
      {
         // Runs the sender as well, so a test only has to queue a message before reading its
         // frame.
         if (_sender.HasBytesToOutput()) {EXPECT_GE(_sender.DoOutput(), 0);}
         if (!WaitReadable(_recvSock, 20)) continue;
         // Asks for no more than is still wanted. Bytes of the next frame stay in the socket,
         // which lets callers read 8 header bytes, then the body, then the next header.
         const size_t left = want - got.size();
         const int32 r = ReceiveData(_recvSock, buf, static_cast<uint32>((left < sizeof(buf)) ? left : sizeof(buf)), false);
         if (r > 0) got.insert(got.end(), buf, buf + r);
      }
      return got;
   }

   // The raw ends used by WriteRaw(), Drain(), Pump() and ReadRaw(). A test that gives the
   // gateways another socket pair has to update these too.
   int _sendSock = -1;
   int _recvSock = -1;
   MessageIOGateway _sender;
   MessageIOGateway _receiver;
   Collector _collector;
};

}  // namespace

TEST_F(GatewayPair, SingleAndManyMessagesArriveInOrder)
{
   // The what code doubles as a sequence number, and the payloads run from 0 to 2587 bytes, so
   // both a reordered message and a wrong frame length would be noticed.
   for (uint32 i = 0; i < 200; i++) ASSERT_EQ(_sender.AddOutgoingMessage(MakeMessage(1000 + i, i * 13)), STATUS_OK);
   EXPECT_TRUE(_sender.HasBytesToOutput());
   Pump(200);
   ASSERT_EQ(_collector._received.size(), 200u);
   for (uint32 i = 0; i < 200; i++)
   {
      EXPECT_EQ(_collector._received[i]()->what, 1000 + i);
      EXPECT_TRUE(*_collector._received[i]() == *MakeMessage(1000 + i, i * 13)());
   }
   EXPECT_FALSE(_sender.HasBytesToOutput());
   EXPECT_EQ(_sender.GetOutgoingMessageQueue().GetNumItems(), 0u);
}

TEST_F(GatewayPair, MessagesLargerThanTheSocketBuffers)
{
   for (int32 enc : {MESSAGE_ENCODING_DEFAULT, MESSAGE_ENCODING_ZLIB_6})
   {
      // Pump(2) counts the collector's total, so the messages of the previous encoding have to go
      // first.
      _collector._received.clear();
      _sender.SetOutgoingEncoding(enc);
      Ref<Message> big = MakeMessage(7, 3 * 1024 * 1024);
      ASSERT_EQ(_sender.AddOutgoingMessage(big), STATUS_OK);
      // The small message behind the 3 MB one shows that both sides are still at a frame boundary
      // after many partial writes and reads.
      ASSERT_EQ(_sender.AddOutgoingMessage(MakeMessage(8, 10)), STATUS_OK);
      Pump(2);
      ASSERT_EQ(_collector._received.size(), 2u);
      EXPECT_TRUE(*_collector._received[0]() == *big());
      EXPECT_EQ(_collector._received[1]()->what, 8u);
   }
}

TEST_F(GatewayPair, InputOneByteAtATimeAndManyFramesInOneRead)
{
   std::vector<uint8> stream;
   std::vector<Ref<Message> > sent;
   for (uint32 i = 0; i < 5; i++)
   {
      sent.push_back(MakeMessage(i, i * 50));
      std::vector<uint8> f = Frame(MESSAGE_ENCODING_DEFAULT, Flat(*sent.back()()));
      stream.insert(stream.end(), f.begin(), f.end());
   }
   WriteRaw(stream);
   ASSERT_TRUE(WaitReadable(_recvSock, 1000));

   // One byte per pass: every pass reads at most one byte and progress is kept.
   size_t passes = 0;
   // At one byte per pass, stream.size() passes are enough; the extra 10 allow for passes that
   // find nothing to read yet.
   while ((_collector._received.size() < 5) && (passes < stream.size() + 10))
   {
      const int32 r = _receiver.DoInput(_collector, 1);
      ASSERT_GE(r, 0);
      ASSERT_LE(r, 1);
      if (r == 0) WaitReadable(_recvSock, 20);
      passes++;
   }
   ASSERT_EQ(_collector._received.size(), 5u);
   for (size_t i = 0; i < 5; i++) EXPECT_TRUE(*_collector._received[i]() == *sent[i]());

   // All frames at once: one pass delivers them all in one batch.
   _collector._received.clear();
   _collector._events.clear();
   WriteRaw(stream);
   ASSERT_TRUE(WaitReadable(_recvSock, 1000));
   // Readable only means that some bytes are there. The pause lets the rest arrive, since the next
   // line expects a single pass to return the whole stream.
   snooze(20000);
   EXPECT_EQ(_receiver.DoInput(_collector), static_cast<int32>(stream.size()));
   ASSERT_EQ(_collector._received.size(), 5u);
   // Twelve events in all: one "begin", five pairs of "msg" and "after", and one "end".
   std::vector<std::string> expect = {"begin"};
   for (int i = 0; i < 5; i++) {expect.push_back("msg"); expect.push_back("after");}
   expect.push_back("end");
   EXPECT_EQ(_collector._events, expect);
}

TEST_F(GatewayPair, BatchCallsOnlyThroughDoInputAndOnlyWhenDelivering)
{
   EXPECT_EQ(_receiver.DoInput(_collector), 0);  // nothing arrived: no batch
   EXPECT_TRUE(_collector._events.empty());
   // A budget of 0 is a valid pass that moves nothing, not an error.
   EXPECT_EQ(_receiver.DoInput(_collector, 0), 0);
}

TEST_F(GatewayPair, OutputThrottledByMaxBytes)
{
   Ref<Message> m = MakeMessage(3, 1000);
   // Built independently of the sender, so that both the byte count and the bytes collected from
   // the throttled passes can be compared with it.
   const std::vector<uint8> expected = Frame(MESSAGE_ENCODING_DEFAULT, Flat(*m()));
   ASSERT_EQ(_sender.AddOutgoingMessage(m), STATUS_OK);

   EXPECT_EQ(_sender.DoOutput(0), 0);
   EXPECT_EQ(_sender.DoOutput(5), 5);  // part of the header
   EXPECT_TRUE(_sender.HasBytesToOutput());
   // The header is 8 bytes and 5 are out, so these 100 are its last 3 and the first 97 of the
   // body. Together with the 5 that makes the 105 the total starts from.
   EXPECT_EQ(_sender.DoOutput(100), 100);  // rest of the header and the start of the body
   int32 total = 105;
   while (_sender.HasBytesToOutput())
   {
      const int32 r = _sender.DoOutput(64);
      ASSERT_GE(r, 0);
      ASSERT_LE(r, 64);
      total += r;
   }
   EXPECT_EQ(total, static_cast<int32>(expected.size()));
   EXPECT_EQ(ReadRaw(expected.size()), expected);
}

TEST_F(GatewayPair, NullMessagesAreSkipped)
{
   ASSERT_EQ(_sender.AddOutgoingMessage(Ref<Message>()), STATUS_OK);
   ASSERT_EQ(_sender.AddOutgoingMessage(Ref<Message>()), STATUS_OK);
   // Null entries still count as pending output while they are queued. The pass removes them and
   // returns 0, since nothing is written for them.
   EXPECT_TRUE(_sender.HasBytesToOutput());
   EXPECT_EQ(_sender.DoOutput(), 0);
   EXPECT_FALSE(_sender.HasBytesToOutput());
}

TEST_F(GatewayPair, PlainFrameHeaderBytes)
{
   Ref<Message> m = MakeMessage(0x12345678, 40);
   ASSERT_EQ(_sender.AddOutgoingMessage(m), STATUS_OK);
   const std::vector<uint8> body = Flat(*m());
   std::vector<uint8> got = ReadRaw(8 + body.size());
   ASSERT_EQ(got.size(), 8 + body.size());
   EXPECT_EQ(ReadLE32(got.data()), body.size());
   // 0x456E6330 with its lowest byte first. Comparing single bytes pins the wire order without
   // relying on ReadLE32().
   const uint8 enc0[4] = {0x30, 0x63, 0x6E, 0x45};
   EXPECT_EQ(0, memcmp(got.data() + 4, enc0, 4));
   EXPECT_TRUE(std::equal(body.begin(), body.end(), got.begin() + 8));
}

TEST_F(GatewayPair, CompressedFramesAtEveryLevelReadByPlainZlib)
{
   for (int level = 1; level <= 9; level++)
   {
      SCOPED_TRACE(level);
      // The encodings are consecutive numbers, so level 6 is the default plus 6, and the first
      // encoding byte on the wire becomes 0x36.
      _sender.SetOutgoingEncoding(MESSAGE_ENCODING_DEFAULT + level);
      RawInflater inflater;  // each level starts a fresh stream on the sender's side
      // Three messages per level, because the second and third expand correctly only if the sender
      // continues the same stream.
      for (int n = 0; n < 3; n++)
      {
         Ref<Message> m = MakeMessage(level * 10 + n, 500 + n);
         ASSERT_EQ(_sender.AddOutgoingMessage(m), STATUS_OK);
         std::vector<uint8> head = ReadRaw(8);
         ASSERT_EQ(head.size(), 8u);
         const uint8 expectEnc[4] = {static_cast<uint8>(0x30 + level), 0x63, 0x6E, 0x45};
         EXPECT_EQ(0, memcmp(head.data() + 4, expectEnc, 4));
         std::vector<uint8> block = ReadRaw(ReadLE32(head.data()));
         ASSERT_EQ(block.size(), ReadLE32(head.data()));
         EXPECT_EQ(inflater.Expand(block.data(), static_cast<uint32>(block.size())), Flat(*m()));
      }
   }
}

TEST_F(GatewayPair, CompressionThresholdIs32Bytes)
{
   _sender.SetOutgoingEncoding(MESSAGE_ENCODING_ZLIB_6);
   // Build messages of flattened size 31 and 32 by choosing the name length.
   auto withSize = [](uint32 target) {
      Ref<Message> m = GetMessageFromPool(1);
      // One field adds 12 + (nameLen + 1) + 4 bytes, so nameLen is target - base - 17. The
      // arithmetic is unsigned: for a target of 31 the empty message may be at most 14 bytes, or
      // the subtraction wraps.
      const uint32 base = GetMessageFromPool(1)()->FlattenedSize();
      // field overhead: 12 + (name length + 1) + 4 bytes of int32 data
      const uint32 nameLen = target - base - 12 - 1 - 4;
      EXPECT_EQ(m()->AddInt32(String(std::string(nameLen, 'x').c_str()), 7), STATUS_OK);
      EXPECT_EQ(m()->FlattenedSize(), target);
      return m;
   };
   for (uint32 target : {31u, 32u})
   {
      SCOPED_TRACE(target);
      ASSERT_EQ(_sender.AddOutgoingMessage(withSize(target)), STATUS_OK);
      std::vector<uint8> head = ReadRaw(8);
      ASSERT_EQ(head.size(), 8u);
      // The limit is inclusive: 31 bytes go out plain, while 32 are already compressed at level 6.
      EXPECT_EQ(ReadLE32(head.data() + 4), (target < 32) ? 0x456E6330u : 0x456E6336u);
      // The body is discarded, but it has to be read so that the next ReadRaw(8) starts at a
      // header.
      ReadRaw(ReadLE32(head.data()));
   }
}

TEST_F(GatewayPair, FramesFromPlainZlibAndLevelChanges)
{
   std::vector<Ref<Message> > sent;
   std::vector<uint8> stream;
   {
      RawDeflater d3(3);
      for (int i = 0; i < 3; i++)
      {
         // Puts the plain frame between the second and third level 3 blocks. The third can be
         // expanded only if the receiver kept its zlib state across the plain frame.
         if (i == 2)
         {
            // A small plain frame in between leaves the stream alone.
            sent.push_back(MakeMessage(50, 0));
            const std::vector<uint8> f = Frame(MESSAGE_ENCODING_DEFAULT, Flat(*sent.back()()));
            stream.insert(stream.end(), f.begin(), f.end());
         }
         sent.push_back(MakeMessage(i, 300));
         const std::vector<uint8> flat = Flat(*sent.back()());
         const std::vector<uint8> f = Frame(0x456E6333, d3.Block(flat, static_cast<uint32>(flat.size())));
         stream.insert(stream.end(), f.begin(), f.end());
      }
   }
   {
      // A new level starts a fresh stream.
      RawDeflater d5(5);
      sent.push_back(MakeMessage(60, 400));
      const std::vector<uint8> flat = Flat(*sent.back()());
      const std::vector<uint8> f = Frame(0x456E6335, d5.Block(flat, static_cast<uint32>(flat.size())));
      stream.insert(stream.end(), f.begin(), f.end());
   }
   {
      // A plain flattened message under a compressed code is accepted as it is.
      sent.push_back(MakeMessage(70, 100));
      const std::vector<uint8> f = Frame(0x456E6335, Flat(*sent.back()()));
      stream.insert(stream.end(), f.begin(), f.end());
   }
   WriteRaw(stream);
   EXPECT_GE(Drain(), 0);
   // Six messages: three at level 3, the plain one among them, one at level 5, and the
   // uncompressed one under the level 5 code.
   ASSERT_EQ(_collector._received.size(), sent.size());
   for (size_t i = 0; i < sent.size(); i++) EXPECT_TRUE(*_collector._received[i]() == *sent[i]()) << i;
   EXPECT_FALSE(_receiver.IsHosed());
}

TEST_F(GatewayPair, SenderLevelChangeRoundTrip)
{
   std::vector<Ref<Message> > sent;
   // Covers staying at a level, passing through plain, moving to other levels, and coming back to
   // level 3, where both sides must agree on how the stream goes on.
   const int32 encodings[] = {0x456E6333, 0x456E6333, MESSAGE_ENCODING_DEFAULT, 0x456E6335, 0x456E6339, 0x456E6333};
   for (int32 enc : encodings)
   {
      _sender.SetOutgoingEncoding(enc);
      sent.push_back(MakeMessage(static_cast<uint32>(sent.size()), 2000));
      ASSERT_EQ(_sender.AddOutgoingMessage(sent.back()), STATUS_OK);
      // Each message is delivered before the next encoding is set, so it goes out under its own
      // encoding. The target is sent.size() because Pump() counts the running total.
      Pump(sent.size());
   }
   ASSERT_EQ(_collector._received.size(), sent.size());
   for (size_t i = 0; i < sent.size(); i++) EXPECT_TRUE(*_collector._received[i]() == *sent[i]()) << i;
}

namespace {
// One frame that must be refused, with the incoming size limit in force while it is read.
struct BadFrame {const char * name; std::vector<uint8> bytes; uint32 maxIncoming;};
size_t _largestAllocation = 0;
// An allocation hook that only observes: returning false lets the allocation go ahead, whereas
// returning true would make it fail.
bool RecordLargestAllocation(size_t n) {if (n > _largestAllocation) _largestAllocation = n; return false;}
}

TEST_F(GatewayPair, RefusedFramesHoseTheGateway)
{
   const std::vector<uint8> good = Flat(*MakeMessage(9, 100)());
   std::vector<BadFrame> cases;
   cases.push_back({"encoding one above Enc9", Frame(0x456E633A, good), NO_LIMIT});
   cases.push_back({"encoding below Enc0", Frame(0x456E632F, good), NO_LIMIT});
   cases.push_back({"body size over the limit", Frame(MESSAGE_ENCODING_DEFAULT, good), static_cast<uint32>(good.size() - 1)});
   // Only the header is sent here; the size alone must be enough for a refusal, before any body
   // arrives.
   cases.push_back({"body size of 2^31 or more", Frame(MESSAGE_ENCODING_DEFAULT, {}, 0x80000000u), NO_LIMIT});
   cases.push_back({"body size of 0", Frame(MESSAGE_ENCODING_DEFAULT, {}), NO_LIMIT});
   {
      // The block itself is well within the limit; what it expands to is one byte over.
      const std::vector<uint8> compressible = Flat(*MakeMessage(9, 4000)());
      RawDeflater d(6);
      const std::vector<uint8> block = d.Block(compressible, static_cast<uint32>(compressible.size()));
      // Guards the point of this case. If the block were not far smaller than its content, the
      // check on the body size could refuse the frame and the limit on the expanded size would go
      // untested.
      EXPECT_LT(block.size() * 2, compressible.size());
      cases.push_back({"inflated size over the limit", Frame(0x456E6336, block), static_cast<uint32>(compressible.size() - 1)});
   }
   {
      RawDeflater d(6);
      cases.push_back({"inflated size announced huge", Frame(0x456E6336, d.Block(good, 0x7FFFFFF0u)), 1u << 20});
   }
   {
      RawDeflater d(6);
      std::vector<uint8> block = d.Block(good, static_cast<uint32>(good.size()));
      // Starts at 10 to leave the 8-byte block header and the 2-byte zlib stream header intact, so
      // the damage lies in the compressed data itself.
      for (size_t i = 10; i < block.size(); i++) block[i] ^= 0xA5;
      cases.push_back({"corrupt compressed block", Frame(0x456E6336, block), NO_LIMIT});
   }
   {
      std::vector<uint8> junk(64, 0xEE);
      cases.push_back({"body that does not unflatten", Frame(MESSAGE_ENCODING_DEFAULT, junk), NO_LIMIT});
   }

   for (const BadFrame & c : cases)
   {
      SCOPED_TRACE(c.name);
      // The previous case left the gateway hosed, and a hosed gateway would return -1 whatever it
      // was sent.
      _receiver.Reset();
      _collector._received.clear();
      _receiver.SetMaxIncomingMessageSize(c.maxIncoming);
      WriteRaw(c.bytes);
      // Cleared just before the hook goes in, so only allocations made while the frame is being
      // read are counted.
      _largestAllocation = 0;
      SetAllocationFailureHook(RecordLargestAllocation);
      EXPECT_EQ(Drain(), -1);
      SetAllocationFailureHook(nullptr);
      EXPECT_LE(_largestAllocation, 1u << 20);  // nothing the frame announces is allocated up front
      EXPECT_TRUE(_receiver.IsHosed());
      EXPECT_TRUE(_collector._received.empty());
      // The hosed state lasts: later passes keep failing, and new outgoing messages are refused
      // rather than queued.
      EXPECT_EQ(_receiver.DoInput(_collector), -1);
      EXPECT_EQ(_receiver.AddOutgoingMessage(MakeMessage(1, 1)), STATUS_ERROR);
      EXPECT_FALSE(_receiver.HasBytesToOutput());
      // Throw away whatever the refused frame left unread.
      uint8 buf[4096];
      // Leftover body bytes would be taken for the next case's header.
      while (WaitReadable(_recvSock, 10) && (ReceiveData(_recvSock, buf, sizeof(buf), false) > 0)) {}
   }
}

TEST_F(GatewayPair, BodySizeEqualToTheLimitIsAccepted)
{
   const std::vector<uint8> good = Flat(*MakeMessage(9, 100)());
   // The limit is inclusive. The earlier table of refused frames uses size - 1 for the other side
   // of the same boundary.
   _receiver.SetMaxIncomingMessageSize(static_cast<uint32>(good.size()));
   WriteRaw(Frame(MESSAGE_ENCODING_DEFAULT, good));
   EXPECT_GT(Drain(), 0);
   EXPECT_EQ(_collector._received.size(), 1u);

   // Likewise a compressed frame that expands to exactly the limit.
   const std::vector<uint8> compressible = Flat(*MakeMessage(10, 4000)());
   // Raised before the second frame, whose content is larger than the first limit would allow.
   _receiver.SetMaxIncomingMessageSize(static_cast<uint32>(compressible.size()));
   RawDeflater d(6);
   WriteRaw(Frame(0x456E6336, d.Block(compressible, static_cast<uint32>(compressible.size()))));
   EXPECT_GT(Drain(), 0);
   ASSERT_EQ(_collector._received.size(), 2u);
   EXPECT_EQ(_collector._received[1]()->what, 10u);
}

TEST_F(GatewayPair, PeerClosingMidFrame)
{
   const std::vector<uint8> f = Frame(MESSAGE_ENCODING_DEFAULT, Flat(*MakeMessage(9, 100)()));
   // 20 bytes are the whole header and 12 bytes of the body, so the receiver knows that more is
   // due when the stream ends.
   WriteRaw(std::vector<uint8>(f.begin(), f.begin() + 20));
   _sender.Shutdown();
   EXPECT_EQ(Drain(), -1);
   EXPECT_TRUE(_receiver.IsHosed());
}

TEST_F(GatewayPair, PeerClosingMidFrameLargerThanTheReadChunk)
{
   // One complete frame, then most of a frame too large for the read chunk.
   std::vector<uint8> bytes = Frame(MESSAGE_ENCODING_DEFAULT, Flat(*MakeMessage(8, 10)()));
   const std::vector<uint8> big = Frame(MESSAGE_ENCODING_DEFAULT, Flat(*MakeMessage(9, 100000)()));
   // The cut leaves the header and 69992 body bytes, more than one 65536-byte chunk but well short
   // of the 100000-byte payload.
   bytes.insert(bytes.end(), big.begin(), big.begin() + 70000);
   WriteRaw(bytes);
   _sender.Shutdown();
   EXPECT_EQ(Drain(), -1);
   EXPECT_TRUE(_receiver.IsHosed());
   // The complete frame ahead of the broken one must still be delivered, even though the
   // connection ends in an error.
   ASSERT_EQ(_collector._received.size(), 1u);
   EXPECT_EQ(_collector._received[0]()->what, 8u);
}

TEST_F(GatewayPair, ResetAfterHosedStartsAtAFrameBoundary)
{
   // The encoding is out of range, so the header alone gets the frame refused.
   WriteRaw(Frame(0x11111111, {1, 2, 3}));
   EXPECT_EQ(Drain(), -1);
   uint8 buf[64];
   // The refused frame's 3 body bytes may still be in the socket. They have to go before Reset(),
   // or the receiver would read them as the start of the next header.
   while (WaitReadable(_recvSock, 10) && (ReceiveData(_recvSock, buf, sizeof(buf), false) > 0)) {}
   _receiver.Reset();
   EXPECT_FALSE(_receiver.IsHosed());
   ASSERT_EQ(_sender.AddOutgoingMessage(MakeMessage(5, 5)), STATUS_OK);
   Pump(1);
   ASSERT_EQ(_collector._received.size(), 1u);
   EXPECT_EQ(_collector._received[0]()->what, 5u);
}

TEST(MessageIOGateway, PassesWithoutAStreamFail)
{
   MessageIOGateway gw;
   Collector c;
   // Queueing needs no stream; only the passes that would use one return -1.
   ASSERT_EQ(gw.AddOutgoingMessage(MakeMessage(1, 1)), STATUS_OK);
   EXPECT_EQ(gw.DoOutput(), -1);
   EXPECT_EQ(gw.DoInput(c), -1);
   EXPECT_EQ(gw.GetOutputStallLimit(), TIME_NEVER);
}

TEST_F(GatewayPair, FramesAroundTheReadChunkSizeWithAnyBudget)
{
   // Frames smaller than, equal to and larger than the input chunk, arriving
   // through passes of several budgets, and leaving the gateway in step.
   const uint32 payloads[] = {10, 65536 - 100, 65536 - 50, 65536, 70000, 5, 200000, 1};
   // The budgets make passes end at shifting places inside headers and bodies, and 65539 is just
   // over the chunk size. At 701 bytes per pass the 466474 payload bytes take at least 666 reads,
   // far below Pump()'s 20000 rounds.
   const uint32 budgets[] = {701, 4096, 65539, NO_LIMIT};
   for (uint32 budget : budgets)
   {
      SCOPED_TRACE(budget);
      _collector._received.clear();
      std::vector<Ref<Message> > sent;
      for (uint32 p : payloads)
      {
         sent.push_back(MakeMessage(p, p));
         ASSERT_EQ(_sender.AddOutgoingMessage(sent.back()), STATUS_OK);
      }
      Pump(sent.size(), 3000, budget);
      ASSERT_EQ(_collector._received.size(), sent.size());
      for (size_t i = 0; i < sent.size(); i++) EXPECT_TRUE(*_collector._received[i]() == *sent[i]()) << i;
   }
}

TEST_F(GatewayPair, CallbacksSeeEveryMessage)
{
   // Static so that the lambdas can reach them without capturing.
   static int aboutToFlatten, flattened, unflattened;
   // Set on each run, because static variables keep their values if the test is repeated in one
   // process.
   aboutToFlatten = flattened = unflattened = 0;
   // Passes the counter's own address as user data to check that the pointer comes back unchanged.
   _sender.SetAboutToFlattenMessageCallback([](const Ref<Message> &, void * ud) {EXPECT_EQ(ud, &aboutToFlatten); aboutToFlatten++;}, &aboutToFlatten);
   _sender.SetMessageFlattenedCallback([](const Ref<Message> &, void *) {flattened++;}, nullptr);
   _receiver.SetMessageUnflattenedCallback([](const Ref<Message> &, void *) {unflattened++;}, nullptr);
   // Message 5 is larger than the read chunk, so the counts also cover a message that cannot
   // arrive in a single chunk.
   for (int i = 0; i < 10; i++) ASSERT_EQ(_sender.AddOutgoingMessage(MakeMessage(i, (i == 5) ? 100000 : 20)), STATUS_OK);
   Pump(10);
   EXPECT_EQ(aboutToFlatten, 10);
   EXPECT_EQ(flattened, 10);
   EXPECT_EQ(unflattened, 10);
}

TEST_F(GatewayPair, ACallbackThatResetsTheGatewayStartsTheStreamAgain)
{
   // Reset() empties the queue, the frames taken from it for the pass in progress included:
   // the peer sees only whole frames of what was queued after it.
   struct Case {const char * name; bool aboutToFlatten;};
   const Case cases[] = {{"about to flatten", true}, {"flattened", false}};
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.name);
      // The callback captures nothing, so it finds its gateway and its call count through statics,
      // which are set again for each case.
      static MessageIOGateway * gw;
      static int seen;
      MessageIOGateway g;
      // The gateway's reference owns the stream. The bare pointer is kept to read what was
      // written, and stays valid while the gateway holds on to it.
      norvex_test::MemoryStream * io = new norvex_test::MemoryStream();
      g.SetDataIO(Ref<DataIO>(io));
      gw = &g;
      seen = 0;
      // Acts on the third call only, so message 99, whose own callback is the fourth, does not
      // reset the gateway again. Reset() has to come first, since it would also empty the queue of
      // a message added before it.
      MessageCallback cb = [](const Ref<Message> &, void *) {if (++seen == 3) {gw->Reset(); (void) gw->AddOutgoingMessage(MakeMessage(99, 30));}};
      if (c.aboutToFlatten) g.SetAboutToFlattenMessageCallback(cb, nullptr);
                       else g.SetMessageFlattenedCallback(cb, nullptr);
      for (uint32 i = 0; i < 5; i++) ASSERT_EQ(g.AddOutgoingMessage(MakeMessage(i, 20)), STATUS_OK);
      for (int i = 0; (i < 10) && (g.HasBytesToOutput()); i++) ASSERT_GE(g.DoOutput(), 0);

      norvex_test::MemoryStream * in = new norvex_test::MemoryStream();
      // Plays the captured output back as input for the receiver. Leftover bytes of messages 0 to
      // 4 would show up as extra messages or as a failed pass.
      in->_in = io->_out;
      _receiver.SetDataIO(Ref<DataIO>(in));
      while (in->_inPos < in->_in.size()) ASSERT_GE(_receiver.DoInput(_collector), 0);
      ASSERT_EQ(_collector._received.size(), 1u);
      EXPECT_TRUE(*_collector._received[0]() == *MakeMessage(99, 30)());
      _collector._received.clear();
   }
}

namespace {

// A TCPSocketDataIO that counts its flushes.
class CountingDataIO : public TCPSocketDataIO
{
public:
   CountingDataIO(int fd) : TCPSocketDataIO(fd, false) {}
   // Counts, then still does the real flush, so the stream behaves as usual.
   virtual void FlushOutput() {_flushes++; TCPSocketDataIO::FlushOutput();}
   int _flushes = 0;
};

// Lets a test run the input pass without DoInput() around it.
class DirectGateway : public MessageIOGateway
{
public:
   // Skips DoInput(), which adds the "begin" and "end" calls around a batch.
   int32 RunInputImplementation(AbstractGatewayMessageReceiver & r, uint32 maxBytes) {return DoInputImplementation(r, maxBytes);}
   using MessageIOGateway::EnsureBufferSize;
   using MessageIOGateway::FreeLargeBuffer;
};

// Compared exactly, so a test can make one particular allocation fail and let others through. It
// has an effect only while FailAllocationOfSize() is installed as the hook.
uint64 _failAllocationOfSize = 0;
bool FailAllocationOfSize(size_t n) {return n == _failAllocationOfSize;}

}  // namespace

TEST_F(GatewayPair, FlushOnlyAfterBytesWereWrittenBeforeTheQueueRanEmpty)
{
   int s1, s2;
   ASSERT_EQ(CreateConnectedSocketPair(s1, s2, false), STATUS_OK);
   CountingDataIO * io = new CountingDataIO(s1);
   // The pair from SetUp() is replaced so that flushes can be counted. Both gateways and both raw
   // descriptors change together, because ReadRaw() reads from _recvSock.
   _sender.SetDataIO(Ref<DataIO>(io));
   _receiver.SetDataIO(Ref<DataIO>(new TCPSocketDataIO(s2, false)));
   _sendSock = s1;
   _recvSock = s2;
   // The messages in this test are identical, so their frames have one size, and budgets and
   // expected bytes can be worked out from it.
   const uint32 frameSize = 8 + MakeMessage(1, 100)()->FlattenedSize();

   struct Case {const char * name; int numMessages; bool nullsOnly; uint32 budget; bool flushOnEmpty; int expectFlushes;};
   // A flush needs two things in one pass: bytes were written, and the queue was then found empty.
   // With a budget of exactly one frame the pass stops on the budget before it gets that far, so
   // no flush is expected.
   const Case cases[] = {
      {"empty queue",                      0, false, NO_LIMIT,      true,  0},
      {"only null messages",               2, true,  NO_LIMIT,      true,  0},
      {"everything written",               3, false, NO_LIMIT,      true,  1},
      {"budget ends at the last byte",     1, false, frameSize,     true,  0},
      {"budget ends before the last byte", 2, false, frameSize + 1, true,  0},
      {"flush-on-empty off",               3, false, NO_LIMIT,      false, 0},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.name);
      _sender.SetFlushOnEmpty(c.flushOnEmpty);
      // The clean-up passes of the previous case may have flushed too, so counting starts again
      // here.
      io->_flushes = 0;
      for (int i = 0; i < c.numMessages; i++) ASSERT_EQ(_sender.AddOutgoingMessage(c.nullsOnly ? Ref<Message>() : MakeMessage(1, 100)), STATUS_OK);
      EXPECT_GE(_sender.DoOutput(c.budget), 0);
      EXPECT_EQ(io->_flushes, c.expectFlushes);
      while (_sender.HasBytesToOutput()) ASSERT_GE(_sender.DoOutput(), 0);  // leave nothing for the next case
      ReadRaw(static_cast<size_t>(c.nullsOnly ? 0 : c.numMessages) * frameSize);
   }
}

TEST_F(GatewayPair, BatchCallsOnlyAroundDoInput)
{
   DirectGateway direct;
   int s1, s2;
   ASSERT_EQ(CreateConnectedSocketPair(s1, s2, false), STATUS_OK);
   direct.SetDataIO(Ref<DataIO>(new TCPSocketDataIO(s2, false)));
   Ref<DataIO> writer(new TCPSocketDataIO(s1, false));
   const std::vector<uint8> f = Frame(MESSAGE_ENCODING_DEFAULT, Flat(*MakeMessage(4, 10)()));
   std::vector<uint8> two(f);
   two.insert(two.end(), f.begin(), f.end());
   // Both frames must be in the socket before the single input pass below, so the write has to
   // take them whole.
   ASSERT_EQ(writer()->Write(two.data(), static_cast<uint32>(two.size())), static_cast<int32>(two.size()));
   ASSERT_TRUE(WaitReadable(s2, 1000));
   EXPECT_EQ(direct.RunInputImplementation(_collector, NO_LIMIT), static_cast<int32>(two.size()));
   // The messages and their "after" calls come from the pass itself; "begin" and "end" are absent
   // because DoInput() was not involved.
   const std::vector<std::string> expect = {"msg", "after", "msg", "after"};
   EXPECT_EQ(_collector._events, expect);
}

TEST_F(GatewayPair, BadHeaderHosesAtItsEighthByteWithoutReadingTheBody)
{
   WriteRaw(Frame(0x456E633A, Flat(*MakeMessage(9, 100)())));
   ASSERT_TRUE(WaitReadable(_recvSock, 1000));
   // A budget of 1 takes one header byte per pass. Seven bytes cannot be judged yet; the eighth
   // completes the encoding word, and that pass fails.
   for (int i = 0; i < 7; i++) ASSERT_EQ(_receiver.DoInput(_collector, 1), 1) << i;
   EXPECT_FALSE(_receiver.IsHosed());
   EXPECT_EQ(_receiver.DoInput(_collector, 1), -1);
   EXPECT_TRUE(_receiver.IsHosed());
   uint8 first;
   EXPECT_EQ(ReceiveData(_recvSock, &first, 1, false), 1);  // the body is still unread
   EXPECT_EQ(first, Flat(*MakeMessage(9, 100)())[0]);
}

namespace {
// Resets its gateway or queues a reply on it when told to, from inside the delivery.
class ReentrantReceiver : public Collector
{
public:
   // Keeps a reference, so the gateway must outlive this receiver.
   explicit ReentrantReceiver(MessageIOGateway & gw) : _gw(gw) {}
   virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void * userData)
   {
      // Records the message before acting on it, so it is in _received even when the action upsets
      // the gateway.
      Collector::MessageReceivedFromGateway(msg, userData);
      // The what code serves as a command: 100 resets the gateway, 200 queues reply 201, and 300
      // takes its stream away.
      if (msg()->what == 100) _gw.Reset();
      if (msg()->what == 200) {EXPECT_EQ(_gw.AddOutgoingMessage(MakeMessage(201, 10)), STATUS_OK);}
      if (msg()->what == 300) _gw.SetDataIO(Ref<DataIO>());
   }
   MessageIOGateway & _gw;
};
}  // namespace

TEST_F(GatewayPair, ReceiverMayResetOrReplyFromInsideTheDelivery)
{
   ReentrantReceiver r(_receiver);
   std::vector<uint8> stream;
   for (uint32 what : {100u, 1u, 200u, 2u})
   {
      const std::vector<uint8> f = Frame(MESSAGE_ENCODING_DEFAULT, Flat(*MakeMessage(what, 20)()));
      stream.insert(stream.end(), f.begin(), f.end());
   }
   WriteRaw(stream);
   ASSERT_TRUE(WaitReadable(_recvSock, 1000));
   snooze(20000);
   // The frames behind the one that caused the reset were already read: they still arrive.
   EXPECT_EQ(_receiver.DoInput(r), static_cast<int32>(stream.size()));
   ASSERT_EQ(r._received.size(), 4u);
   EXPECT_EQ(r._received[1]()->what, 1u);
   EXPECT_EQ(r._received[3]()->what, 2u);
   EXPECT_FALSE(_receiver.IsHosed());
   // Only input passes ran, so the reply to message 200 is still waiting. It was queued after the
   // reset caused by message 100, which is why it survives.
   ASSERT_EQ(_receiver.GetOutgoingMessageQueue().GetNumItems(), 1u);
   EXPECT_EQ(_receiver.GetOutgoingMessageQueue()[0]()->what, 201u);

   // A receiver that takes the stream away ends the pass instead of crashing
   // it, even with a full read chunk and more of the stream still due.
   _receiver.Reset();
   std::vector<uint8> more = Frame(MESSAGE_ENCODING_DEFAULT, Flat(*MakeMessage(300, 20)()));
   // With 70000 bytes of payload this frame does not fit into one chunk, so input is still
   // outstanding when message 300 removes the stream.
   const std::vector<uint8> big = Frame(MESSAGE_ENCODING_DEFAULT, Flat(*MakeMessage(301, 70000)()));
   more.insert(more.end(), big.begin(), big.end());
   WriteRaw(more);
   ASSERT_TRUE(WaitReadable(_recvSock, 1000));
   snooze(20000);
   EXPECT_EQ(_receiver.DoInput(r), -1);
   // Message 301 must not have been delivered.
   EXPECT_EQ(r._received.back()()->what, 300u);
}

TEST_F(GatewayPair, FailedCompressionStillSendsTheFramesBeforeIt)
{
   // A small plain message, then one whose compression runs out of memory: the
   // first still reaches the peer, then the sender is hosed.
   _sender.SetOutgoingEncoding(MESSAGE_ENCODING_ZLIB_6);
   Ref<Message> small = GetMessageFromPool(1);
   // An unusual payload size, so that the allocation singled out below is unlikely to share its
   // size with another.
   Ref<Message> big = MakeMessage(2, 4321);
   ASSERT_LT(small()->FlattenedSize(), MESSAGE_MIN_COMPRESSED_SIZE);
   ASSERT_EQ(_sender.AddOutgoingMessage(small), STATUS_OK);
   ASSERT_EQ(_sender.AddOutgoingMessage(big), STATUS_OK);
   // Targets the allocation that matches the big message's flattened size; the ones needed for the
   // small message go through.
   _failAllocationOfSize = big()->FlattenedSize();
   SetAllocationFailureHook(FailAllocationOfSize);
   const int32 r = _sender.DoOutput();
   // Removed before the checks, so neither they nor an early exit from the test can run with the
   // hook still in place.
   SetAllocationFailureHook(nullptr);
   EXPECT_EQ(r, -1);
   EXPECT_TRUE(_sender.IsHosed());
   EXPECT_GE(Drain(), 0);
   ASSERT_EQ(_collector._received.size(), 1u);
   EXPECT_EQ(_collector._received[0]()->what, 1u);
}

TEST(MessageIOGateway, RawBufferHelpers)
{
   DirectGateway gw;
   uint8 * buf = nullptr;
   uint32 size = 0;
   // Starts from a null buffer of size 0. The last two arguments are the size needed and the
   // number of leading bytes to carry over if the buffer has to be replaced.
   ASSERT_EQ(gw.EnsureBufferSize(&buf, &size, 16, 0), STATUS_OK);
   ASSERT_NE(buf, nullptr);
   EXPECT_EQ(size, 16u);
   memcpy(buf, "0123456789abcdef", 16);

   uint8 * const before = buf;
   EXPECT_EQ(gw.EnsureBufferSize(&buf, &size, 10, 10), STATUS_OK);  // big enough: untouched
   EXPECT_EQ(buf, before);

   ASSERT_EQ(gw.EnsureBufferSize(&buf, &size, 10241, 4), STATUS_OK);  // grows, keeping the first 4 bytes
   EXPECT_EQ(size, 10241u);
   EXPECT_EQ(0, memcmp(buf, "0123", 4));

   uint8 * const grown = buf;
   _failAllocationOfSize = 20000;
   SetAllocationFailureHook(FailAllocationOfSize);
   EXPECT_EQ(gw.EnsureBufferSize(&buf, &size, 20000, 4), STATUS_ERROR);  // out of memory: old buffer stays
   SetAllocationFailureHook(nullptr);
   EXPECT_EQ(buf, grown);
   EXPECT_EQ(size, 10241u);

   gw.FreeLargeBuffer(&buf, &size);  // above 10240 bytes: freed
   EXPECT_EQ(buf, nullptr);
   EXPECT_EQ(size, 0u);
   // 10240 is the largest size that FreeLargeBuffer() keeps; the buffer of 10241 bytes above was
   // one over.
   ASSERT_EQ(gw.EnsureBufferSize(&buf, &size, 10240, 0), STATUS_OK);
   gw.FreeLargeBuffer(&buf, &size);  // exactly 10240: kept
   EXPECT_NE(buf, nullptr);
   // The buffer belongs to the caller, and since it was kept, the test has to free it.
   delete [] buf;
}

TEST_F(GatewayPair, QueuedMixOfSmallAndCompressedFramesIsOneStreamPerLevel)
{
   // All queued at once, so that small plain frames and compressed ones share
   // output passes; the wire must still read frame by frame through plain zlib,
   // with one compression stream per level.
   _sender.SetOutgoingEncoding(0x456E6333);
   std::vector<Ref<Message> > sent;
   // Messages 1, 2 and 4 have no payload and go out plain; 0, 3 and 5 are compressed, so the level
   // 3 stream is interrupted twice.
   for (uint32 payload : {800u, 0u, 0u, 1200u, 0u, 900u}) sent.push_back(MakeMessage(static_cast<uint32>(sent.size()), payload));
   ASSERT_LT(sent[1]()->FlattenedSize(), MESSAGE_MIN_COMPRESSED_SIZE);
   for (const Ref<Message> & m : sent) ASSERT_EQ(_sender.AddOutgoingMessage(m), STATUS_OK);
   while (_sender.HasBytesToOutput()) ASSERT_GE(_sender.DoOutput(), 0);
   // Changed only after the loop above has written everything out, so the six queued messages
   // belong to level 3 and just the seventh to level 5.
   _sender.SetOutgoingEncoding(0x456E6335);
   sent.push_back(MakeMessage(99, 700));
   ASSERT_EQ(_sender.AddOutgoingMessage(sent.back()), STATUS_OK);

   // One inflater per level, kept for the whole loop: a stream restarted or shared by mistake
   // would fail to expand.
   RawInflater level3, level5;
   for (size_t i = 0; i < sent.size(); i++)
   {
      SCOPED_TRACE(i);
      std::vector<uint8> head = ReadRaw(8);
      ASSERT_EQ(head.size(), 8u);
      std::vector<uint8> body = ReadRaw(ReadLE32(head.data()));
      ASSERT_EQ(body.size(), ReadLE32(head.data()));
      const std::vector<uint8> flat = Flat(*sent[i]());
      const uint32 enc = ReadLE32(head.data() + 4);
      if (flat.size() < MESSAGE_MIN_COMPRESSED_SIZE)
      {
         EXPECT_EQ(enc, 0x456E6330u);
         EXPECT_EQ(body, flat);
      }
      else
      {
         // True for indexes 0 to 5, the level 3 part; index 6 is the last message and the only one
         // at level 5.
         EXPECT_EQ(enc, (i + 1 < sent.size()) ? 0x456E6333u : 0x456E6335u);
         RawInflater & inflater = (i + 1 < sent.size()) ? level3 : level5;
         EXPECT_EQ(inflater.Expand(body.data(), static_cast<uint32>(body.size())), flat);
      }
   }
}

TEST_F(GatewayPair, MessagesNotYetBegunStayQueued)
{
   // Frames gathered for one write but not begun when the pass ends go back to
   // the queue: it holds every message that has not started on its way.
   std::vector<Ref<Message> > sent;
   for (uint32 i = 0; i < 10; i++)
   {
      sent.push_back(MakeMessage(i, 20));
      ASSERT_EQ(_sender.AddOutgoingMessage(sent.back()), STATUS_OK);
   }
   const uint32 frameSize = static_cast<uint32>(Flat(*sent[0]()).size()) + 8;
   // Ends the pass 3 bytes into the second frame's header. Of 10 messages one is finished and one
   // begun, which leaves 8 queued.
   EXPECT_EQ(_sender.DoOutput(frameSize + 3), static_cast<int32>(frameSize + 3));
   EXPECT_EQ(_sender.GetOutgoingMessageQueue().GetNumItems(), 8u);  // the first went out, the second has begun
   // Compares pointers, so the front entry must be the very message that was queued third, back in
   // its original place.
   EXPECT_EQ(_sender.GetOutgoingMessageQueue()[0](), sent[2]());
   EXPECT_EQ(_sender.DoOutput(frameSize - 3), static_cast<int32>(frameSize - 3));  // exactly the rest of the second
   EXPECT_EQ(_sender.GetOutgoingMessageQueue().GetNumItems(), 8u);

   // Under real back-pressure too: fill the socket, then check nothing unsent left the queue.
   for (uint32 i = 10; i < 3000; i++)
   {
      // 2990 messages of 2000 bytes are about 6 MB, and nothing reads the other end yet, so the
      // socket fills before the queue is empty.
      sent.push_back(MakeMessage(i, 2000));
      ASSERT_EQ(_sender.AddOutgoingMessage(sent.back()), STATUS_OK);
   }
   int32 total = 0;
   for (int i = 0; i < 50; i++) {const int32 r = _sender.DoOutput(); ASSERT_GE(r, 0); total += r;}
   const uint32 queued = _sender.GetOutgoingMessageQueue().GetNumItems();
   EXPECT_GT(queued, 0u);  // the socket is full
   // Strictly between the two bounds: some messages went out, and the rest were kept for later.
   EXPECT_LT(queued, sent.size());

   // Now the receiver reads as well. Complete, ordered arrival shows that putting frames back in
   // the queue neither lost nor repeated a message.
   Pump(sent.size());
   ASSERT_EQ(_collector._received.size(), sent.size());
   for (size_t i = 0; i < sent.size(); i++) ASSERT_TRUE(*_collector._received[i]() == *sent[i]()) << i;
}
