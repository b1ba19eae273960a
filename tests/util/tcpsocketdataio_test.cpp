// TCPSocketDataIO over real loopback socket pairs.
#include "util/TCPSocketDataIO.h"
#include "util/LoopbackSockets.h"
#include "util/String.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <sys/time.h>
#include <vector>

using namespace norvex;
using norvex_test::ScopedSockets;

namespace {

// A connected pair: (io) owns one end, (peer) is the other end.
class TCPSocketDataIOTest : public ::testing::Test
{
protected:
   void MakePair(bool ioBlocking)
   {
      int s1 = -1;
      ASSERT_EQ(CreateConnectedSocketPair(s1, _peer.a, true, true), STATUS_OK);
      _ioSock = s1;
      _io.reset(NewObject<TCPSocketDataIO>(s1, ioBlocking));
      ASSERT_TRUE(_io != nullptr);
   }
   void ClosePeer() { CloseSocket(_peer.a); _peer.a = -1; }

   std::unique_ptr<TCPSocketDataIO> _io;
   ScopedSockets _peer;
   int _ioSock = -1;
};

TEST_F(TCPSocketDataIOTest, NewStreamDefaults)
{
   MakePair(false);
   EXPECT_EQ(_io->GetOutputStallLimit(), 1200000000u);  // 20 minutes
   EXPECT_EQ(_io->GetSelectSocket(), _ioSock);
   EXPECT_TRUE(norvex_test::IsNonBlocking(_ioSock));
   EXPECT_EQ(_io->Seek(0, DataIO::IO_SEEK_SET), STATUS_ERROR);
   EXPECT_EQ(_io->GetPosition(), -1);
   EXPECT_EQ(_io->GetLength(), -1);
   EXPECT_FALSE(_io->HasBufferedOutput());
   uint64 stamp = 0;
   EXPECT_EQ(_io->GetReadByteTimeStamp(0, stamp), STATUS_ERROR);

   EXPECT_EQ(_io->SetBlockingIOEnabled(true), STATUS_OK);
   EXPECT_FALSE(norvex_test::IsNonBlocking(_ioSock));
}

TEST_F(TCPSocketDataIOTest, NonBlockingReadAndWrite)
{
   MakePair(false);
   char buf[64];
   EXPECT_EQ(_io->Read(buf, sizeof(buf)), 0);  // nothing ready yet

   EXPECT_EQ(_io->Write("hello", 5), 5);
   EXPECT_EQ(ReceiveData(_peer.a, buf, sizeof(buf), true), 5);
   EXPECT_EQ(memcmp(buf, "hello", 5), 0);

   EXPECT_EQ(SendData(_peer.a, "world!", 6, true), 6);
   ASSERT_NE(norvex_test::WaitFor(_ioSock, POLLIN), 0);
   EXPECT_EQ(_io->Read(buf, sizeof(buf)), 6);
   EXPECT_EQ(memcmp(buf, "world!", 6), 0);

   ClosePeer();
   ASSERT_NE(norvex_test::WaitFor(_ioSock, POLLIN), 0);
   EXPECT_EQ(_io->Read(buf, sizeof(buf)), -1);  // orderly close reads as an error
}

TEST_F(TCPSocketDataIOTest, WriteFullyStopsAtWouldBlock)
{
   MakePair(false);
   ASSERT_EQ(SetSocketSendBufferSize(_ioSock, 4096), STATUS_OK);
   ASSERT_EQ(SetSocketReceiveBufferSize(_peer.a, 4096), STATUS_OK);
   const std::vector<uint8> data(16 * 1024 * 1024, 0x5A);
   const uint32 written = _io->WriteFully(data.data(), static_cast<uint32>(data.size()));
   EXPECT_GT(written, 0u);
   EXPECT_LT(written, data.size());
}

TEST_F(TCPSocketDataIOTest, ReadFullyReturnsWhatArrivedBeforeTheClose)
{
   MakePair(true);
   EXPECT_EQ(SendData(_peer.a, "0123456789", 10, true), 10);
   ClosePeer();
   char buf[100];
   EXPECT_EQ(_io->ReadFully(buf, sizeof(buf)), 10u);
   EXPECT_EQ(memcmp(buf, "0123456789", 10), 0);
}

TEST_F(TCPSocketDataIOTest, ShutdownClosesForGood)
{
   MakePair(true);
   _io->Shutdown();
   EXPECT_EQ(_io->GetSelectSocket(), -1);
   char buf[8];
   EXPECT_EQ(_io->Read(buf, sizeof(buf)), -1);
   EXPECT_EQ(_io->Write("x", 1), -1);
   _io->Shutdown();      // a second one does nothing
   _io->FlushOutput();   // nor does a flush of a closed stream
   EXPECT_EQ(ReceiveData(_peer.a, buf, sizeof(buf), true), -1);  // the peer sees the end
}

TEST_F(TCPSocketDataIOTest, DestructorClosesTheSocket)
{
   MakePair(false);
   _io.reset();
   char buf[8];
   ASSERT_NE(norvex_test::WaitFor(_peer.a, POLLIN), 0);
   EXPECT_EQ(ReceiveData(_peer.a, buf, sizeof(buf), true), -1);
}

TEST_F(TCPSocketDataIOTest, FlushOutputLeavesNagleOnAndDataFlowing)
{
   MakePair(true);
   ASSERT_TRUE(norvex_test::IsNagleOn(_ioSock));
   EXPECT_EQ(_io->Write("a", 1), 1);
   EXPECT_EQ(_io->Write("b", 1), 1);
   _io->FlushOutput();
   EXPECT_TRUE(norvex_test::IsNagleOn(_ioSock));
   char buf[2];
   EXPECT_EQ(ReceiveData(_peer.a, buf, 1, true), 1);
   ASSERT_NE(norvex_test::WaitFor(_peer.a, POLLIN), 0);
   EXPECT_EQ(ReceiveData(_peer.a, buf + 1, 1, true), 1);
   EXPECT_EQ(memcmp(buf, "ab", 2), 0);
}

// A flattened object travels through the socket, with or without the size
// header; a size above the reader's maximum is refused before any of the body
// is taken from the stream.
TEST_F(TCPSocketDataIOTest, FlattenableStreamFormsOverTheSocket)
{
   MakePair(true);
   // Bounded blocking reads: a wrong byte count fails the test instead of hanging it.
   const struct timeval limit = {5, 0};
   ASSERT_EQ(setsockopt(_peer.a, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
   TCPSocketDataIO reader(_peer.a, true);
   _peer.a = -1;  // now owned by (reader)

   struct Case { uint32 length; bool header; uint32 maxReadSize; status_t expected; };
   const Case cases[] = {
      {10,   true,  NO_LIMIT, STATUS_OK},
      {10,   false, NO_LIMIT, STATUS_OK},
      {300,  true,  NO_LIMIT, STATUS_OK},     // beyond the stack scratch area
      {300,  false, 301,      STATUS_OK},     // the limit applies to an explicit size too
      {300,  true,  301,      STATUS_OK},
      {300,  true,  300,      STATUS_ERROR},
      {300,  false, 300,      STATUS_ERROR},
      {5000, true,  NO_LIMIT, STATUS_OK},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(std::to_string(c.length) + (c.header ? " with header, max " : " without header, max ") + std::to_string(c.maxReadSize));
      const String source(std::string(c.length, 'q').c_str());
      const uint32 flatSize = source.FlattenedSize();
      ASSERT_EQ(source.FlattenToDataIO(*_io, c.header), STATUS_OK);

      String copy("old");
      EXPECT_EQ(copy.UnflattenFromDataIO(reader, c.header ? -1 : static_cast<int32>(flatSize), c.maxReadSize), c.expected);
      if (c.expected == STATUS_OK) { EXPECT_TRUE(copy == source); }
      else
      {
         // The whole body is still waiting in the stream.
         std::vector<char> body(flatSize);
         EXPECT_EQ(reader.ReadFully(body.data(), flatSize), flatSize);
         EXPECT_STREQ(body.data(), source.Cstr());
      }
   }
}

TEST(TCPSocketDataIOInvalidTest, AnInvalidSocketFailsEveryCall)
{
   TCPSocketDataIO io(-1, false);
   EXPECT_EQ(io.SetBlockingIOEnabled(false), STATUS_ERROR);
   EXPECT_EQ(io.GetSelectSocket(), -1);
   char buf[4];
   EXPECT_EQ(io.Read(buf, sizeof(buf)), -1);
   EXPECT_EQ(io.Write(buf, sizeof(buf)), -1);
   io.FlushOutput();
   io.Shutdown();
}

}  // namespace
