// Small helpers for tests that talk over real loopback sockets (127.0.0.1,
// ports chosen by the kernel). Every wait is bounded.
#ifndef NORVEX_TESTS_LOOPBACKSOCKETS_H
#define NORVEX_TESTS_LOOPBACKSOCKETS_H

#include "util/NetworkUtilityFunctions.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace norvex_test {

constexpr norvex::uint32 kLoopback = 0x7F000001;

/** Closes the descriptors it holds when it goes away. */
struct ScopedSockets
{
   int a = -1;
   int b = -1;
   ScopedSockets() {}
   ScopedSockets(const ScopedSockets &) = delete;
   ScopedSockets & operator=(const ScopedSockets &) = delete;
   ~ScopedSockets() { norvex::CloseSocket(a); norvex::CloseSocket(b); }
};

/** A listening socket on 127.0.0.1 at a kernel-chosen port. */
inline int MakeLoopbackListener(norvex::uint16 & retPort)
{
   return norvex::CreateAcceptingSocket(0, 5, &retPort, kLoopback);
}

/** A loopback port where (at the moment) nothing listens. */
inline norvex::uint16 GetClosedLoopbackPort()
{
   norvex::uint16 port = 0;
   norvex::CloseSocket(MakeLoopbackListener(port));
   return port;
}

/** Waits up to (millis) for the events on (fd); the returned events, 0 on time-out. */
inline short WaitFor(int fd, short events, int millis = 5000)
{
   struct pollfd pfd;
   pfd.fd      = fd;
   pfd.events  = events;
   pfd.revents = 0;
   return (poll(&pfd, 1, millis) > 0) ? pfd.revents : 0;
}

inline bool IsNonBlocking(int fd) { return (fcntl(fd, F_GETFL, 0) & O_NONBLOCK) != 0; }

inline int GetIntOption(int fd, int level, int option)
{
   int v = -1;
   socklen_t len = sizeof(v);
   return (getsockopt(fd, level, option, &v, &len) == 0) ? v : -1;
}

inline bool IsNagleOn(int fd) { return GetIntOption(fd, IPPROTO_TCP, TCP_NODELAY) == 0; }

}  // namespace norvex_test

#endif
