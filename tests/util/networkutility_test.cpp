// Socket utilities over real loopback sockets (127.0.0.1, kernel-chosen ports).
#include "util/NetworkUtilityFunctions.h"
#include "util/Log.h"
#include "util/LoopbackSockets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace norvex;
using norvex_test::kLoopback;
using norvex_test::ScopedSockets;

namespace {

// Every test starts and ends without a localhost override.
class NetworkUtilityTest : public ::testing::Test
{
protected:
   // The override is shared by the whole process and outlives the test object. TearDown runs even
   // after a failed ASSERT, so a test that stops early does not pass its override on to the next
   // one.
   void SetUp() override { SetLocalHostIPOverride(0); }
   void TearDown() override { SetLocalHostIPOverride(0); }
};

// ---- addresses ----

TEST(InetConversionTest, DottedFormRoundTrips)
{
   struct Case { uint32 ip; const char * text; };
   const Case cases[] = {
      {0x7F000001, "127.0.0.1"},
      {0x00000000, "0.0.0.0"},
      {0xFFFFFFFF, "255.255.255.255"},
      {0xC0A80001, "192.168.0.1"},
      {0x0A000005, "10.0.0.5"},
      {0x01020304, "1.2.3.4"},
   };
   for (const Case & c : cases)
   {
      char buf[16];
      // With a zeroed buffer, a missing terminator would go unnoticed for the shorter addresses.
      // The filler makes Inet_NtoA write its own.
      memset(buf, 'x', sizeof(buf));
      Inet_NtoA(c.ip, buf);
      EXPECT_STREQ(buf, c.text) << std::hex << c.ip;
      // The one-argument form returns an object whose call operator gives the text. That temporary
      // lives to the end of the full expression, which is long enough for the comparison.
      EXPECT_STREQ(Inet_NtoA(c.ip)(), c.text);
      EXPECT_EQ(Inet_AtoN(c.text), c.ip) << c.text;
   }
}

TEST(InetConversionTest, ParsesPartialAndMalformedText)
{
   struct Case { const char * text; uint32 ip; };
   // A number is cut to its low 8 bits, not rejected: 300 is 0x12C and leaves 0x2C, and -1 leaves
   // 0xFF. Text that is not a number counts as 0 for its part alone, and the parts after it keep
   // their places.
   const Case cases[] = {
      {"300.1.1.1",  0x2C010101},  // 300 masked to 8 bits is 44
      {"10.1",       0x0A010000},  // missing parts stay 0
      {"10",         0x0A000000},
      {"junk",       0x00000000},
      {"",           0x00000000},
      {"1.2.3.4.5",  0x01020304},  // parsing stops after four parts
      {"1..3.4",     0x01000304},  // an empty part reads as 0
      {"1.x.3.4",    0x01000304},
      {"-1.0.0.0",   0xFF000000},
      {"1.2.3.",     0x01020300},
      {"99999999999999999999999.1.1.1", 0xFF010101},
   };
   for (const Case & c : cases) EXPECT_EQ(Inet_AtoN(c.text), c.ip) << c.text;
   EXPECT_EQ(Inet_AtoN(nullptr), 0u);
}

TEST_F(NetworkUtilityTest, HostLookupSubstitutesLoopback)
{
   EXPECT_EQ(GetLocalHostIPOverride(), 0u);

   // Without an override, loopback becomes this host's first non-loopback address, if any.
   const uint32 local = GetLocalIPAddress(0);
   EXPECT_NE(local, kLoopback);
   // The expected value depends on the machine: a host with another interface gives that address,
   // while one without gives local == 0 and keeps loopback.
   EXPECT_EQ(GetHostByName("127.0.0.1"), (local != 0) ? local : kLoopback);

   // 0x0A000005 is 10.0.0.5. It need not exist on this host, because the test only looks names up
   // and never connects.
   SetLocalHostIPOverride(0x0A000005);
   EXPECT_EQ(GetLocalHostIPOverride(), 0x0A000005u);
   EXPECT_EQ(GetHostByName("127.0.0.1"), 0x0A000005u);
   EXPECT_EQ(GetHostByName("localhost"), 0x0A000005u);

   // Other dotted addresses are taken as they stand.
   EXPECT_EQ(GetHostByName("192.168.1.2"), 0xC0A80102u);
   EXPECT_EQ(GetHostByName("0.0.0.0"), 0u);
   EXPECT_EQ(GetHostByName(nullptr), 0u);
}

// ---- listening and accepting ----

TEST_F(NetworkUtilityTest, AcceptingSocketReportsTheChosenPort)
{
   uint16 port = 0;
   ScopedSockets s;
   // Port 0 lets the kernel choose, and the choice comes back through the pointer. This way tests
   // running side by side do not compete for a fixed port.
   s.a = CreateAcceptingSocket(0, 20, &port, kLoopback);
   ASSERT_GE(s.a, 0);
   ASSERT_NE(port, 0);

   struct sockaddr_in sa;
   socklen_t len = sizeof(sa);
   ASSERT_EQ(getsockname(s.a, reinterpret_cast<struct sockaddr *>(&sa), &len), 0);
   // getsockname fills the structure in network byte order, so both fields are converted before
   // they are compared with host-order values.
   EXPECT_EQ(ntohs(sa.sin_port), port);
   EXPECT_EQ(ntohl(sa.sin_addr.s_addr), kLoopback);

   // The port is taken while we listen on it.
   uint16 otherPort = 1;
   EXPECT_EQ(CreateAcceptingSocket(port, 20, &otherPort, kLoopback), -1);

   // Connecting before accepting works in a single thread because the kernel completes the
   // handshake into the listen queue. Accept then finds the connection waiting.
   s.b = Connect(kLoopback, port);
   ASSERT_GE(s.b, 0);
   const int accepted = Accept(s.a);
   EXPECT_GE(accepted, 0);
   CloseSocket(accepted);

   EXPECT_EQ(Accept(-1), -1);
}

// ---- Connect ----

struct ConnectCase
{
   // The label becomes the end of the test name, so it must be unique among the cases and use only
   // characters that gtest accepts in names.
   const char * label;
   bool byName;
   // Measured in the units of system_time(). TIME_NEVER stands for no deadline.
   uint64 maxConnectTime;
};

class ConnectTest : public NetworkUtilityTest, public ::testing::WithParamInterface<ConnectCase>
{
protected:
   // Connects the way the case says; the name form goes through "localhost".
   int DoConnect(uint16 port, const char * title, bool errorsOnly)
   {
      // The address overload has one more argument ahead of the title, left null here. Everything
      // else is passed alike, so both forms can be held to the same expectations.
      const ConnectCase & c = GetParam();
      return c.byName ? Connect("localhost", port, title, errorsOnly, c.maxConnectTime)
                      : Connect(kLoopback, port, nullptr, title, errorsOnly, c.maxConnectTime);
   }
   // The log shows the target as the caller gave it: the name for the name form, dotted text for
   // the address form.
   std::string ShownName() const { return GetParam().byName ? "localhost" : "127.0.0.1"; }
};

TEST_P(ConnectTest, ReachesAListeningPort)
{
   SetLocalHostIPOverride(kLoopback);  // "localhost" then stays on the loopback interface
   uint16 port = 0;
   ScopedSockets s;
   s.a = norvex_test::MakeLoopbackListener(port);
   ASSERT_GE(s.a, 0);

   testing::internal::CaptureStdout();
   s.b = DoConnect(port, "tester", false);
   // The capture ends before any ASSERT can leave the test. An early return with the capture still
   // active would swallow the failure text and upset the next CaptureStdout.
   const std::string out = testing::internal::GetCapturedStdout();
   ASSERT_GE(s.b, 0);
   // The socket must come back in blocking mode in the cases with a deadline too, since the
   // blocking transfers below depend on it.
   EXPECT_FALSE(norvex_test::IsNonBlocking(s.b));
   EXPECT_NE(out.find("tester: Connecting to [" + ShownName() + ":" + std::to_string(port) + "]: Connected!\n"), std::string::npos) << out;
   // The first newline must be the last character. Empty output would pass this check alone,
   // because npos equals 0 - 1 in size_t, so the text search above is needed as well.
   EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // one line

   const int accepted = Accept(s.a);
   ASSERT_GE(accepted, 0);
   EXPECT_EQ(SendData(s.b, "hi", 2, true), 2);
   char buf[2];
   EXPECT_EQ(ReceiveData(accepted, buf, 2, true), 2);
   CloseSocket(accepted);

   // Errors-only and untitled connects say nothing on success.
   for (const char * title : {"tester", static_cast<const char *>(nullptr)})
   {
      testing::internal::CaptureStdout();
      // The titled round passes errorsOnly = true and the untitled one false, so each round has
      // just one reason to stay silent.
      const int sock = DoConnect(port, title, title != nullptr);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      EXPECT_GE(sock, 0);
      CloseSocket(sock);
   }
}

TEST_P(ConnectTest, FailsPromptlyOnAClosedPort)
{
   // Without this, the name form could go to another address of this host, where the port closed
   // on loopback proves nothing.
   SetLocalHostIPOverride(kLoopback);
   const norvex_test::ClosedLoopbackPort closed;
   ASSERT_NE(closed.port, 0);
   const uint16 port = closed.port;
   const std::string where = "[" + ShownName() + ":" + std::to_string(port) + "]";

   struct LogCase { const char * title; bool errorsOnly; std::string expected; };
   const LogCase logCases[] = {
      {"tester", false, "tester: Connecting to " + where + ": Connection failed!\n"},
      {"tester", true,  "tester: connect() to " + where + " failed!\n"},
      {nullptr,  false, ""},
   };
   for (const LogCase & lc : logCases)
   {
      // Taken anew in each round, so that every attempt is timed by itself and not together with
      // the ones before it.
      const uint64 start = system_time();
      testing::internal::CaptureStdout();
      EXPECT_EQ(DoConnect(port, lc.title, lc.errorsOnly), -1);
      const std::string out = testing::internal::GetCapturedStdout();
      if (lc.expected.empty()) { EXPECT_EQ(out, ""); }
      else
      {
         EXPECT_NE(out.find(lc.expected), std::string::npos) << out;
         EXPECT_EQ(out.compare(0, 3, "[I "), 0) << out;
         EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
      }
      // A refused connect ends the attempt long before any deadline.
      if (GetParam().maxConnectTime != TIME_NEVER) { EXPECT_LT(system_time() - start, GetParam().maxConnectTime); }
   }
}

// Both overloads run with and without a deadline. A deadline that wrapped would lie in the past,
// so the huge timeout could make even the connect to a listening port give up.
const ConnectCase kConnectCases[] = {
   {"ByAddress",               false, TIME_NEVER},
   {"ByName",                  true,  TIME_NEVER},
   {"ByAddressWithTimeout",    false, 5000000},
   {"ByNameWithTimeout",       true,  5000000},
   {"ByAddressHugeTimeout",    false, TIME_NEVER - 1},  // the deadline must saturate, not wrap
};
// The generator returns the label, giving names such as
// Modes/ConnectTest.ReachesAListeningPort/ByName.
INSTANTIATE_TEST_SUITE_P(Modes, ConnectTest, ::testing::ValuesIn(kConnectCases),
                         [](const ::testing::TestParamInfo<ConnectCase> & i) { return std::string(i.param.label); });

TEST_F(NetworkUtilityTest, ConnectReportsAFailedLookup)
{
   testing::internal::CaptureStdout();
   // The address 0 counts as a failed lookup, so the call ends before the port matters.
   EXPECT_EQ(Connect("0.0.0.0", 1, "tester", false, TIME_NEVER), -1);
   // Both calls share one capture, so the single-line check below also proves that this one stayed
   // silent.
   EXPECT_EQ(Connect("0.0.0.0", 1), -1);  // no title: nothing logged
   const std::string out = testing::internal::GetCapturedStdout();
   EXPECT_NE(out.find("tester: hostname lookup for [0.0.0.0] failed!\n"), std::string::npos) << out;
   EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

// ---- asynchronous connect ----

TEST_F(NetworkUtilityTest, AsyncConnectToAListeningPort)
{
   SetLocalHostIPOverride(kLoopback);  // no look-up of this host's own name
   uint16 port = 0;
   ScopedSockets s;
   s.a = norvex_test::MakeLoopbackListener(port);
   ASSERT_GE(s.a, 0);

   bool ready = false;
   s.b = ConnectAsync(kLoopback, port, ready);
   ASSERT_GE(s.b, 0);
   EXPECT_TRUE(norvex_test::IsNonBlocking(s.b));
   // If the connect finished at once there is nothing to wait for. Otherwise the socket turns
   // writable when the attempt ends, whether it succeeded or failed, and only FinalizeAsyncConnect
   // tells which.
   if (ready == false) { ASSERT_NE(norvex_test::WaitFor(s.b, POLLOUT), 0); }
   EXPECT_EQ(FinalizeAsyncConnect(s.b), STATUS_OK);

   const int accepted = Accept(s.a);
   ASSERT_GE(accepted, 0);
   EXPECT_EQ(GetPeerIPAddress(accepted), kLoopback);
   CloseSocket(accepted);
}

TEST_F(NetworkUtilityTest, AsyncConnectToAClosedPortFails)
{
   const norvex_test::ClosedLoopbackPort closed;
   ASSERT_NE(closed.port, 0);
   // Starts as true so that the check below shows ConnectAsync really cleared it.
   bool ready = true;
   ScopedSockets s;
   s.a = ConnectAsync(kLoopback, closed.port, ready);
   if (s.a >= 0)  // the refusal may also come at once, as -1
   {
      EXPECT_FALSE(ready);
      // A refused connect also wakes a wait for POLLOUT, so a successful wait here does not mean a
      // connection.
      ASSERT_NE(norvex_test::WaitFor(s.a, POLLOUT), 0);
      EXPECT_EQ(FinalizeAsyncConnect(s.a), STATUS_ERROR);
   }
   EXPECT_EQ(FinalizeAsyncConnect(-1), STATUS_ERROR);
}

TEST_F(NetworkUtilityTest, FinalizeAsyncConnectNeedsAConnectedSocket)
{
   // No pending error, but no connection either: never connected, or only listening.
   ScopedSockets s;
   // A check for a pending error alone would accept this socket and the listener below, so
   // FinalizeAsyncConnect has to establish that a connection exists too.
   s.a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(s.a, 0);
   EXPECT_EQ(FinalizeAsyncConnect(s.a), STATUS_ERROR);
   uint16 port = 0;
   s.b = norvex_test::MakeLoopbackListener(port);
   ASSERT_GE(s.b, 0);
   EXPECT_EQ(FinalizeAsyncConnect(s.b), STATUS_ERROR);

   // Both ends of a real connection pass.
   ScopedSockets p;
   ASSERT_EQ(CreateConnectedSocketPair(p.a, p.b, false, true), STATUS_OK);
   EXPECT_EQ(FinalizeAsyncConnect(p.a), STATUS_OK);
   EXPECT_EQ(FinalizeAsyncConnect(p.b), STATUS_OK);
}

// A descriptor without FD_CLOEXEC would stay open in any program this process starts, holding
// ports and connections there. The flag belongs to each descriptor and is not inherited through
// accept, so each way of making a socket is checked separately.
TEST_F(NetworkUtilityTest, EverySocketIsCloseOnExec)
{
   SetLocalHostIPOverride(kLoopback);
   uint16 port = 0;
   ScopedSockets listener;
   listener.a = CreateAcceptingSocket(0, 5, &port, kLoopback);
   ASSERT_GE(listener.a, 0);
   EXPECT_NE(fcntl(listener.a, F_GETFD) & FD_CLOEXEC, 0) << "accepting socket";

   ScopedSockets c;
   c.a = Connect(kLoopback, port, nullptr, nullptr, true, TIME_NEVER);
   ASSERT_GE(c.a, 0);
   EXPECT_NE(fcntl(c.a, F_GETFD) & FD_CLOEXEC, 0) << "connected socket";
   // Accepted before the asynchronous connect starts, so the queue holds only the connection from
   // c.a.
   c.b = Accept(listener.a);
   ASSERT_GE(c.b, 0);
   EXPECT_NE(fcntl(c.b, F_GETFD) & FD_CLOEXEC, 0) << "accepted socket";

   bool ready = false;
   // listener.b is simply a free slot here; the socket in it is a client, not a second listener.
   listener.b = ConnectAsync(kLoopback, port, ready);
   ASSERT_GE(listener.b, 0);
   EXPECT_NE(fcntl(listener.b, F_GETFD) & FD_CLOEXEC, 0) << "async socket";

   ScopedSockets p;
   ASSERT_EQ(CreateConnectedSocketPair(p.a, p.b, true, true), STATUS_OK);
   EXPECT_NE(fcntl(p.a, F_GETFD) & FD_CLOEXEC, 0) << "pair";
   EXPECT_NE(fcntl(p.b, F_GETFD) & FD_CLOEXEC, 0) << "pair";

   // This descriptor is a plain int, so the flag check is an EXPECT: a failure there still reaches
   // the CloseSocket below.
   const int udp = CreateUDPSocket();
   ASSERT_GE(udp, 0);
   EXPECT_NE(fcntl(udp, F_GETFD) & FD_CLOEXEC, 0) << "udp";
   CloseSocket(udp);
}

// ---- connected pairs, send and receive ----

struct PairCase { bool blocking; bool useNagles; };

class SocketPairTest : public NetworkUtilityTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(SocketPairTest, PairIsConnectedInTheAskedMode)
{
   const PairCase c = GetParam();
   ScopedSockets s;
   ASSERT_EQ(CreateConnectedSocketPair(s.a, s.b, c.blocking, c.useNagles), STATUS_OK);
   ASSERT_GE(s.a, 0);
   ASSERT_GE(s.b, 0);
   // Mode and Nagle setting belong to each socket separately, so one end being right says nothing
   // about the other.
   for (int fd : {s.a, s.b})
   {
      EXPECT_EQ(norvex_test::IsNonBlocking(fd), !c.blocking);
      EXPECT_EQ(norvex_test::IsNagleOn(fd), c.useNagles);
   }

   // sizeof(msg) is 5, four letters and the terminator. The terminator travels with the data,
   // which lets buf be compared as a string.
   const char msg[] = "ping";
   char buf[sizeof(msg)];
   EXPECT_EQ(SendData(s.a, msg, sizeof(msg), c.blocking), static_cast<int32>(sizeof(msg)));
   // In non-blocking mode a receive made too early would return 0 instead of 5, so the test waits
   // for the data first.
   ASSERT_NE(norvex_test::WaitFor(s.b, POLLIN), 0);
   EXPECT_EQ(ReceiveData(s.b, buf, sizeof(buf), c.blocking), static_cast<int32>(sizeof(msg)));
   EXPECT_STREQ(buf, msg);
   EXPECT_EQ(SendData(s.b, msg, sizeof(msg), c.blocking), static_cast<int32>(sizeof(msg)));
   ASSERT_NE(norvex_test::WaitFor(s.a, POLLIN), 0);
   EXPECT_EQ(ReceiveData(s.a, buf, sizeof(buf), c.blocking), static_cast<int32>(sizeof(msg)));

   // Size 0 is 0 in either mode; the peer's orderly close is -1, like an error.
   EXPECT_EQ(ReceiveData(s.a, buf, 0, c.blocking), 0);
   EXPECT_EQ(SendData(s.a, buf, 0, c.blocking), 0);
   CloseSocket(s.b);
   // The kernel may give a closed descriptor number to a new socket, so s must not keep it.
   s.b = -1;
   // The end of the stream also makes a socket readable. Without the wait, a non-blocking receive
   // could run before the close arrives and report 0 instead of -1.
   ASSERT_NE(norvex_test::WaitFor(s.a, POLLIN), 0);
   EXPECT_EQ(ReceiveData(s.a, buf, sizeof(buf), c.blocking), -1);
}

const PairCase kPairCases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
INSTANTIATE_TEST_SUITE_P(Modes, SocketPairTest, ::testing::ValuesIn(kPairCases),
                         [](const ::testing::TestParamInfo<PairCase> & i) {
                            return std::string(i.param.blocking ? "Blocking" : "NonBlocking") + (i.param.useNagles ? "Nagle" : "NoDelay");
                         });

TEST_F(NetworkUtilityTest, NonBlockingTransfersReportWouldBlock)
{
   ScopedSockets s;
   ASSERT_EQ(CreateConnectedSocketPair(s.a, s.b, false, false), STATUS_OK);
   char buf[4096];
   EXPECT_EQ(ReceiveData(s.a, buf, sizeof(buf), false), 0);  // nothing there yet

   // The peer never reads: sends fill the buffers, then report would-block as 0.
   EXPECT_EQ(SetSocketSendBufferSize(s.a, 4096), STATUS_OK);
   // Small buffers on both ends let the loop below reach the would-block state after few sends.
   EXPECT_EQ(SetSocketReceiveBufferSize(s.b, 4096), STATUS_OK);
   memset(buf, 'z', sizeof(buf));
   int32 r = 1;
   // A partial send is still positive and keeps the loop going. The cap of 100000 rounds, at most
   // 409600000 bytes, stops a run that never blocks; r then stays positive and the check fails.
   for (int i = 0; (i < 100000) && (r > 0); i++) r = SendData(s.a, buf, sizeof(buf), false);
   EXPECT_EQ(r, 0);
}

TEST_F(NetworkUtilityTest, SendToAClosedPeerFailsWithoutKillingTheProcess)
{
   ScopedSockets s;
   ASSERT_EQ(CreateConnectedSocketPair(s.a, s.b, true, false), STATUS_OK);
   CloseSocket(s.b);
   s.b = -1;
   int32 r = 1;
   // The first send after the close can still succeed, because the data only has to enter the
   // local buffer. The peer's reset then makes a later send fail, which would raise SIGPIPE and
   // end the process if the signal were not suppressed.
   for (int i = 0; (i < 1000) && (r > 0); i++)
   {
      r = SendData(s.a, "x", 1, true);
      // Gives the reset a moment to arrive. The result is dropped because the next send decides
      // either way.
      if (r > 0) (void) norvex_test::WaitFor(s.a, POLLERR | POLLHUP, 10);
   }
   EXPECT_EQ(r, -1);
}

TEST_F(NetworkUtilityTest, InvalidSocketsAreRefused)
{
   char buf[4];
   // The answer must be -1, since 0 would look like would-block and a caller could retry forever.
   EXPECT_EQ(ReceiveData(-1, buf, sizeof(buf), false), -1);
   EXPECT_EQ(SendData(-1, buf, sizeof(buf), false), -1);
   EXPECT_EQ(SetSocketBlockingEnabled(-1, true), STATUS_ERROR);
   EXPECT_EQ(SetSocketNaglesAlgorithmEnabled(-1, true), STATUS_ERROR);
   EXPECT_EQ(SetSocketSendBufferSize(-1, 1000), STATUS_ERROR);
   EXPECT_EQ(SetSocketReceiveBufferSize(-1, 1000), STATUS_ERROR);
   EXPECT_EQ(SetUDPSocketBroadcastEnabled(-1, true), STATUS_ERROR);
   EXPECT_EQ(ShutdownSocket(-1, true, true), STATUS_ERROR);
   EXPECT_EQ(ShutdownSocket(-1, false, false), STATUS_OK);  // nothing asked: the socket is not looked at
   EXPECT_EQ(GetPeerIPAddress(-1), 0u);
   CloseSocket(-1);  // does nothing
}

TEST_F(NetworkUtilityTest, SocketOptionsAreReallySet)
{
   ScopedSockets s;
   ASSERT_EQ(CreateConnectedSocketPair(s.a, s.b, true, true), STATUS_OK);
   // The pair starts with Nagle on, so switching it off first is a real change, and switching it
   // back on is another.
   EXPECT_EQ(SetSocketNaglesAlgorithmEnabled(s.a, false), STATUS_OK);
   EXPECT_FALSE(norvex_test::IsNagleOn(s.a));
   EXPECT_EQ(SetSocketNaglesAlgorithmEnabled(s.a, true), STATUS_OK);
   EXPECT_TRUE(norvex_test::IsNagleOn(s.a));

   EXPECT_EQ(SetSocketSendBufferSize(s.a, 65536), STATUS_OK);
   // The kernel may grant more than was asked; Linux doubles the request, so 65536 usually reads
   // back as 131072. Hence the check is for at least the size, not for equality.
   EXPECT_GE(norvex_test::GetIntOption(s.a, SOL_SOCKET, SO_SNDBUF), 65536);
   EXPECT_EQ(SetSocketReceiveBufferSize(s.a, 65536), STATUS_OK);
   EXPECT_GE(norvex_test::GetIntOption(s.a, SOL_SOCKET, SO_RCVBUF), 65536);

   EXPECT_EQ(SetSocketBlockingEnabled(s.a, false), STATUS_OK);
   EXPECT_TRUE(norvex_test::IsNonBlocking(s.a));
   EXPECT_EQ(SetSocketBlockingEnabled(s.a, true), STATUS_OK);
   EXPECT_FALSE(norvex_test::IsNonBlocking(s.a));
}

TEST_F(NetworkUtilityTest, ShutdownDirections)
{
   ScopedSockets s;
   ASSERT_EQ(CreateConnectedSocketPair(s.a, s.b, true, false), STATUS_OK);
   char buf[8];

   EXPECT_EQ(ShutdownSocket(s.a, false, false), STATUS_OK);  // nothing asked, nothing done
   EXPECT_EQ(SendData(s.a, "abc", 3, true), 3);
   // Returns the 3 bytes present without waiting to fill all 8. It also empties the queue, so the
   // next receive on s.b meets the end of the stream and not old data.
   EXPECT_EQ(ReceiveData(s.b, buf, sizeof(buf), true), 3);

   // Writes shut: the peer sees the end of the stream, while we can still read.
   EXPECT_EQ(ShutdownSocket(s.a, false, true), STATUS_OK);
   EXPECT_EQ(ReceiveData(s.b, buf, sizeof(buf), true), -1);
   EXPECT_EQ(SendData(s.b, "de", 2, true), 2);
   EXPECT_EQ(ReceiveData(s.a, buf, sizeof(buf), true), 2);

   // The write side is already shut, and asking for both directions must still succeed.
   EXPECT_EQ(ShutdownSocket(s.a, true, true), STATUS_OK);
}

TEST_F(NetworkUtilityTest, PeerAddressOfALoopbackConnection)
{
   ScopedSockets s;
   ASSERT_EQ(CreateConnectedSocketPair(s.a, s.b, true, false), STATUS_OK);
   // Set after the pair is connected: the substitution happens when the peer address is asked for,
   // not when the connection is made.
   SetLocalHostIPOverride(0x0A000005);
   EXPECT_EQ(GetPeerIPAddress(s.a), 0x0A000005u);  // loopback substituted
   SetLocalHostIPOverride(kLoopback);
   // With loopback itself as the override, the substitution leaves the address unchanged.
   EXPECT_EQ(GetPeerIPAddress(s.b), kLoopback);
}

// ---- UDP ----

TEST_F(NetworkUtilityTest, UDPDatagramsOverLoopback)
{
   ScopedSockets s;
   s.a = CreateUDPSocket();
   s.b = CreateUDPSocket();
   ASSERT_GE(s.a, 0);
   ASSERT_GE(s.b, 0);
   uint16 portA = 0, portB = 0;
   ASSERT_EQ(BindUDPSocket(s.a, 0, &portA, kLoopback, true), STATUS_OK);
   ASSERT_EQ(BindUDPSocket(s.b, 0, &portB, kLoopback, false), STATUS_OK);
   EXPECT_NE(portA, 0);
   EXPECT_NE(portB, 0);
   EXPECT_EQ(SetUDPSocketBroadcastEnabled(s.a, true), STATUS_OK);
   EXPECT_EQ(norvex_test::GetIntOption(s.a, SOL_SOCKET, SO_BROADCAST), 1);

   char buf[16];
   // The socket's own mode and the blocking argument of the receive call are kept in step
   // throughout; both change for this one probe and then change back.
   ASSERT_EQ(SetSocketBlockingEnabled(s.b, false), STATUS_OK);
   EXPECT_EQ(ReceiveDataUDP(s.b, buf, sizeof(buf), false), 0);  // nothing yet
   ASSERT_EQ(SetSocketBlockingEnabled(s.b, true), STATUS_OK);

   // Explicit destination.
   EXPECT_EQ(SendDataUDP(s.a, "dgram", 5, true, kLoopback, portB), 5);
   ASSERT_NE(norvex_test::WaitFor(s.b, POLLIN), 0);
   uint32 fromIP = 0;
   uint16 fromPort = 0;
   EXPECT_EQ(ReceiveDataUDP(s.b, buf, sizeof(buf), true, &fromIP, &fromPort), 5);
   EXPECT_EQ(fromIP, kLoopback);
   // The sender was bound before sending, so its datagrams carry portA as their source and the
   // receiver could reply to it.
   EXPECT_EQ(fromPort, portA);

   // Connected target; a 0-byte datagram is 0, not a closed connection.
   ASSERT_EQ(SetUDPSocketTarget(s.a, kLoopback, portB), STATUS_OK);
   EXPECT_EQ(SendDataUDP(s.a, "ab", 2, true), 2);
   // Two datagrams are queued before either is read. Datagrams keep their boundaries, so the reads
   // below must give 2 and then 0, not one merged result.
   EXPECT_EQ(SendDataUDP(s.a, "", 0, true), 0);
   ASSERT_NE(norvex_test::WaitFor(s.b, POLLIN), 0);
   EXPECT_EQ(ReceiveDataUDP(s.b, buf, sizeof(buf), true), 2);
   ASSERT_NE(norvex_test::WaitFor(s.b, POLLIN), 0);
   // The socket is blocking and the wait saw it readable, so this 0 can only be the empty datagram
   // and not would-block.
   EXPECT_EQ(ReceiveDataUDP(s.b, buf, sizeof(buf), true), 0);

   // Port given, address taken from the connected peer.
   EXPECT_EQ(SendDataUDP(s.a, "c", 1, true, 0, portB), 1);
   ASSERT_NE(norvex_test::WaitFor(s.b, POLLIN), 0);
   EXPECT_EQ(ReceiveDataUDP(s.b, buf, sizeof(buf), true), 1);

   // The text form looks the host up first, and an address of 0 counts as a failed lookup.
   EXPECT_EQ(SetUDPSocketTarget(s.a, "0.0.0.0", portB), STATUS_ERROR);
   EXPECT_EQ(SendDataUDP(s.b, "x", 1, true, 0, portA), STATUS_ERROR);  // s.b has no peer
}

}  // namespace
