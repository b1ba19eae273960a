// Small helpers for tests that talk over real loopback sockets (127.0.0.1,
// ports chosen by the kernel). Every wait is bounded.
#ifndef NORVEX_TESTS_LOOPBACKSOCKETS_H
#define NORVEX_TESTS_LOOPBACKSOCKETS_H

#include "util/NetworkUtilityFunctions.h"

#include <arpa/inet.h>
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

/** A loopback port where nothing listens. The port stays bound (but not
  * listening) while this object lives, so that no other socket can take it
  * meanwhile and a connect to it cannot pick it as its own local port. */
struct ClosedLoopbackPort
{
   int fd = -1;
   norvex::uint16 port = 0;
   ClosedLoopbackPort()
   {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in sa = {};
      sa.sin_family      = AF_INET;
      sa.sin_addr.s_addr = htonl(kLoopback);
      socklen_t len = sizeof(sa);
      if ((fd >= 0) && (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0)
                    && (getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) == 0)) port = ntohs(sa.sin_port);
   }
   ~ClosedLoopbackPort() { norvex::CloseSocket(fd); }
   ClosedLoopbackPort(const ClosedLoopbackPort &) = delete;
   ClosedLoopbackPort & operator=(const ClosedLoopbackPort &) = delete;
};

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
