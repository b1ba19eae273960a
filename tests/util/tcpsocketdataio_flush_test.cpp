// TCPSocketDataIO::FlushOutput leaves the socket's own Nagle setting as it found
// it, and makes no system call at all on a socket with Nagle's algorithm off.
// The socket calls are counted by wrapping them in this test program.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "util/NetworkUtilityFunctions.h"
#include "util/TCPSocketDataIO.h"

namespace {
// -1 matches no open descriptor, so counting is off. The tests set this just around FlushOutput,
// which keeps their own socket calls out of the total.
int _watchedSocket = -1;
int _socketCalls = 0;
}  // namespace

// A definition in the executable is found before the C library's. RTLD_NEXT skips to the next one,
// so the call is forwarded instead of recursing here.
extern "C" int setsockopt(int fd, int level, int name, const void * value, socklen_t len) noexcept
{
   typedef int (*Fn)(int, int, int, const void *, socklen_t);
   static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "setsockopt"));
   if (fd == _watchedSocket) _socketCalls++;
   return real(fd, level, name, value, len);
}

extern "C" int getsockopt(int fd, int level, int name, void * value, socklen_t * len) noexcept
{
   typedef int (*Fn)(int, int, int, void *, socklen_t *);
   static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getsockopt"));
   if (fd == _watchedSocket) _socketCalls++;
   return real(fd, level, name, value, len);
}

extern "C" ssize_t send(int fd, const void * buf, size_t n, int flags)
{
   typedef ssize_t (*Fn)(int, const void *, size_t, int);
   static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "send"));
   if (fd == _watchedSocket) _socketCalls++;
   return real(fd, buf, n, flags);
}

using namespace norvex;

// TCP_NODELAY is the inverse of Nagle, so zero means Nagle is on. The initial -1 keeps a failed
// query from reading as on.
static bool NaglesOn(int fd)
{
   int noDelay = -1;
   socklen_t len = sizeof(noDelay);
   EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
   return (noDelay == 0);
}

TEST(TCPSocketDataIOFlush, KeepsTheSocketsOwnNagleSetting)
{
   // With Nagle on, the first flush costs 4 calls and later ones 3; with it off, 1 and then 0. The
   // difference is the single read of the setting, which is not repeated.
   struct Case {bool nagle; int callsOnLaterFlushes;};
   for (const Case c : {Case{false, 0}, Case{true, 3}})
   {
      SCOPED_TRACE(c.nagle);
      int s1, s2;
      ASSERT_EQ(CreateConnectedSocketPair(s1, s2, false, c.nagle), STATUS_OK);
      ASSERT_EQ(NaglesOn(s1), c.nagle);
      TCPSocketDataIO io(s1, false);
      TCPSocketDataIO peer(s2, false);
      ASSERT_EQ(io.Write("abc", 3), 3);

      // The count is cleared first because the Write above and NaglesOn also pass through the
      // wrappers.
      _socketCalls = 0;
      _watchedSocket = s1;
      io.FlushOutput();  // the first flush reads the setting
      _watchedSocket = -1;
      EXPECT_EQ(_socketCalls, c.nagle ? 4 : 1);
      EXPECT_EQ(NaglesOn(s1), c.nagle);

      for (int i = 0; i < 3; i++)
      {
         _socketCalls = 0;
         _watchedSocket = s1;
         io.FlushOutput();
         _watchedSocket = -1;
         EXPECT_EQ(_socketCalls, c.callsOnLaterFlushes);
         EXPECT_EQ(NaglesOn(s1), c.nagle);
      }

      char buf[8];
      int32 got = 0;
      // A stream may deliver the three bytes in pieces, and zero here means nothing has arrived
      // yet, so reads accumulate for at most 200 tries.
      for (int i = 0; (i < 200) && (got < 3); i++)
      {
         const int32 r = peer.Read(buf + got, sizeof(buf) - got);
         ASSERT_GE(r, 0);
         got += r;
         if (r == 0) snooze(5000);
      }
      EXPECT_EQ(got, 3);
   }
}

TEST(TCPSocketDataIOFlush, ClosedStreamDoesNothing)
{
   // Nagle is on for this pair, the case in which flushing an open stream makes calls every time.
   // A count of zero therefore comes from the shutdown, not from the setting.
   int s1, s2;
   ASSERT_EQ(CreateConnectedSocketPair(s1, s2, false, true), STATUS_OK);
   TCPSocketDataIO io(s1, false);
   TCPSocketDataIO peer(s2, false);
   io.Shutdown();
   _socketCalls = 0;
   _watchedSocket = s1;
   io.FlushOutput();
   _watchedSocket = -1;
   EXPECT_EQ(_socketCalls, 0);
}
