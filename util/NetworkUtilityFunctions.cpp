/*
 * Wraps IPv4 sockets so that callers see host-order addresses and ports and a small set of result
 * values; MakeSockAddr() does the conversion for outgoing addresses. Connecting by name resolves
 * first, then hands over to the address overload, which either blocks in connect() or goes through
 * ConnectAsyncAux(), WaitForAsyncConnect() and FinalizeAsyncConnect(). Stream and datagram
 * transfers share ConvertTransferResult(), which reads errno and so must run directly after the
 * system call. The localhost override is the one piece of state kept between calls; it affects
 * look-ups made after it is set.
 */
#include "util/NetworkUtilityFunctions.h"
#include "util/Log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace norvex {

// In host byte order; 0 means no override, so SubstituteLoopback() goes on to ask for a local
// address.
static uint32 _customLocalhostIP = 0;

static const uint32 LOOPBACK_IP = 0x7F000001;

int closesocket(int sock) { return close(sock); }

static bool IsValidSocket(int sock) { return sock >= 0; }

// Keeps byte counts within what the int32 results can express: a request for 3,000,000,000 bytes
// becomes 2,147,483,647. Callers of the transfer functions must therefore accept a count below the
// size they passed, even on a blocking socket.
static int32 ClampToInt32(uint32 size) { return (size > static_cast<uint32>(INT32_MAX)) ? INT32_MAX : static_cast<int32>(size); }

static struct sockaddr_in MakeSockAddr(uint32 ip, uint16 port)
{
   struct sockaddr_in sa;
   // Zeroing also clears the padding in sin_zero, which the assignments below do not touch.
   memset(&sa, 0, sizeof(sa));
   sa.sin_family      = AF_INET;
   sa.sin_port        = htons(port);
   sa.sin_addr.s_addr = htonl(ip);
   return sa;
}

static status_t SetIntSocketOption(int sock, int level, int option, int value)
{
   // Checked here so that the option setters built on this helper need no check of their own.
   if (IsValidSocket(sock) == false) return STATUS_ERROR;
   return (setsockopt(sock, level, option, &value, sizeof(value)) == 0) ? STATUS_OK : STATUS_ERROR;
}

// ---- addresses and names ----

void Inet_NtoA(uint32 ip, char * buffer)
{
   snprintf(buffer, 16, "%li.%li.%li.%li", static_cast<long>((ip >> 24) & 0xFF), static_cast<long>((ip >> 16) & 0xFF),
                                           static_cast<long>((ip >>  8) & 0xFF), static_cast<long>((ip)       & 0xFF));
}

String Inet_NtoA(uint32 ip)
{
   char buf[16];
   Inet_NtoA(ip, buf);
   return String(buf);
}

uint32 Inet_AtoN(const char * text)
{
   if (text == nullptr) return 0;
   uint32 ret = 0;
   const char * p = text;
   for (int shift = 24; shift >= 0; shift -= 8)
   {
      ret |= (static_cast<uint32>(strtol(p, nullptr, 10)) & 0xFF) << shift;
      p = strchr(p, '.');
      if (p == nullptr) break;
      p++;
   }
   return ret;
}

// Replaces the loopback address by the localhost override, else by this host's
// first non-loopback address; it stays loopback only when neither is known.
static uint32 SubstituteLoopback(uint32 ip)
{
   if (ip != LOOPBACK_IP) return ip;
   if (_customLocalhostIP != 0) return _customLocalhostIP;
   // GetLocalIPAddress() skips loopback itself and never calls back into this function, so there
   // is no recursion.
   const uint32 local = GetLocalIPAddress(0);
   return (local != 0) ? local : ip;
}

uint32 GetHostByName(const char * name)
{
   if (name == nullptr) return 0;
   uint32 ret = 0;
   const in_addr_t dotted = inet_addr(name);
   if ((dotted != 0) && (dotted != INADDR_NONE)) ret = ntohl(dotted);
   else
   {
      const struct hostent * he = gethostbyname(name);
      if ((he != nullptr) && (he->h_addrtype == AF_INET) && (he->h_length == 4) && (he->h_addr_list != nullptr) && (he->h_addr_list[0] != nullptr))
      {
         uint32 netOrder;
         // Copied out at once: gethostbyname() returns storage that a later call may overwrite,
         // and SubstituteLoopback() can trigger such a call through GetLocalIPAddress().
         memcpy(&netOrder, he->h_addr_list[0], sizeof(netOrder));
         ret = ntohl(netOrder);
      }
   }
   return (ret != 0) ? SubstituteLoopback(ret) : 0;
}

uint32 GetPeerIPAddress(int sock)
{
   if (IsValidSocket(sock) == false) return 0;
   struct sockaddr_in sa;
   socklen_t len = sizeof(sa);
   // The family test rejects sockets that are connected but not IPv4, whose address would not fit
   // the uint32 result.
   if ((getpeername(sock, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0) || (sa.sin_family != AF_INET)) return 0;
   const uint32 ip = ntohl(sa.sin_addr.s_addr);
   return (ip != 0) ? SubstituteLoopback(ip) : 0;
}

uint32 GetLocalIPAddress(uint32 which)
{
   char name[513];
   if (gethostname(name, sizeof(name) - 1) != 0) return 0;
   name[sizeof(name) - 1] = '\0';  // gethostname() need not terminate a truncated name

   const struct hostent * he = gethostbyname(name);
   if ((he == nullptr) || (he->h_addrtype != AF_INET) || (he->h_length != 4) || (he->h_addr_list == nullptr)) return 0;
   for (int i = 0; he->h_addr_list[i] != nullptr; i++)
   {
      uint32 netOrder;
      memcpy(&netOrder, he->h_addr_list[i], sizeof(netOrder));
      const uint32 ip = ntohl(netOrder);
      if ((ip != 0) && (ip != LOOPBACK_IP))
      {
         if (which == 0) return ip;
         which--;
      }
   }
   return 0;
}

void SetLocalHostIPOverride(uint32 ip) { _customLocalhostIP = ip; }
uint32 GetLocalHostIPOverride() { return _customLocalhostIP; }

// ---- TCP ----

int CreateAcceptingSocket(uint16 port, int maxBacklog, uint16 * optRetPort, uint32 optFrom)
{
   // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
   const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (sock < 0) return -1;

   // Lets a restarted server bind its port while old connections linger in TIME_WAIT. It has to
   // precede bind(), and a refusal is ignored because bind() gives the final answer.
   const int reuse = 1;
   (void) setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));

   struct sockaddr_in sa = MakeSockAddr(optFrom, port);
   if ((bind(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) || (listen(sock, maxBacklog) != 0))
   {
      CloseSocket(sock);
      return -1;
   }
   if (optRetPort)
   {
      // Asking the socket is the only way to learn the port when 0 was passed in. If the query
      // fails the port is reported as 0, but the listening socket is still returned.
      socklen_t len = sizeof(sa);
      *optRetPort = (getsockname(sock, reinterpret_cast<struct sockaddr *>(&sa), &len) == 0) ? ntohs(sa.sin_port) : 0;
   }
   return sock;
}

int Accept(int listenSock)
{
   if (IsValidSocket(listenSock) == false) return -1;
   struct sockaddr_in sa;
   socklen_t len = sizeof(sa);
   // Close-on-exec is requested again because an accepted socket does not inherit it from the
   // listener.
   const int ret = accept4(listenSock, reinterpret_cast<struct sockaddr *>(&sa), &len, SOCK_CLOEXEC);
   return (ret >= 0) ? ret : -1;
}

int Connect(const char * hostName, uint16 port, const char * debugTitle, bool errorsOnly, uint64 maxConnectTime)
{
   const uint32 ip = GetHostByName(hostName);
   if (ip == 0)
   {
      // Written even when (errorsOnly) is true, since it is an error line; only a null
      // (debugTitle) silences it.
      if (debugTitle) LogTime(LOG_INFO, "%s: hostname lookup for [%s] failed!\n", debugTitle, hostName ? hostName : "");
      return -1;
   }
   return Connect(ip, port, hostName, debugTitle, errorsOnly, maxConnectTime);
}

// ConnectAsync()'s work; (retSocketFailed) tells a failed socket() apart from a failed connect().
static int ConnectAsyncAux(uint32 ip, uint16 port, bool & retIsReady, bool & retSocketFailed)
{
   retSocketFailed = false;
   const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (sock < 0)
   {
      retSocketFailed = true;
      return -1;
   }
   // Non-blocking mode must be set before connect(), otherwise that call would wait for the
   // handshake. If the switch fails, control drops to the close at the end.
   if (SetSocketBlockingEnabled(sock, false) == STATUS_OK)
   {
      struct sockaddr_in sa = MakeSockAddr(ip, port);
      if (connect(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0)
      {
         retIsReady = true;
         return sock;
      }
      // EINPROGRESS means the handshake is under way and the caller has to wait for writability.
      // Other errors end in the close below, with (retIsReady) left unset.
      if (errno == EINPROGRESS)
      {
         retIsReady = false;
         return sock;
      }
   }
   CloseSocket(sock);
   return -1;
}

int ConnectAsync(uint32 ip, uint16 port, bool & retIsReady)
{
   bool socketFailed;
   return ConnectAsyncAux(ip, port, retIsReady, socketFailed);
}

// Waits (with poll(), so any descriptor number works) until the pending connect of
// (sock) resolves or the deadline passes; true when the socket is then connected.
static bool WaitForAsyncConnect(int sock, uint64 maxConnectTime)
{
   const uint64 now = system_time();
   // Comparing against the room left before TIME_NEVER avoids wrap-around: a limit too large to
   // add to (now) becomes "no deadline". A limit of 0 makes the deadline equal (now), so the loop
   // does not run and the wait fails at once.
   const uint64 deadline = (maxConnectTime >= TIME_NEVER - now) ? TIME_NEVER : (now + maxConnectTime);
   for (uint64 t = now; t < deadline; t = system_time())
   {
      int timeoutMillis = -1;
      if (deadline != TIME_NEVER)
      {
         // Rounds microseconds up to milliseconds: 1500 left gives 2, and 1 left gives 1. Rounding
         // down would turn the last fraction into a zero timeout and spin until the deadline.
         const uint64 millis = ((deadline - t) + 999) / 1000;
         timeoutMillis = (millis > static_cast<uint64>(INT_MAX)) ? INT_MAX : static_cast<int>(millis);
      }
      struct pollfd pfd;
      pfd.fd      = sock;
      pfd.events  = POLLOUT;
      pfd.revents = 0;
      const int r = poll(&pfd, 1, timeoutMillis);
      if (r < 0)
      {
         // A signal is no verdict on the connect; the loop header re-reads the clock, so
         // interruptions do not extend the deadline.
         if (errno == EINTR) continue;
         return false;
      }
      if ((r > 0) && (pfd.revents != 0))
      {
         // A refused connect wakes poll() as well, so readiness alone proves nothing and
         // FinalizeAsyncConnect() decides. Blocking mode is then restored, because Connect() hands
         // out a blocking socket.
         return ((FinalizeAsyncConnect(sock) == STATUS_OK) && (SetSocketBlockingEnabled(sock, true) == STATUS_OK));
      }
   }
   return false;
}

int Connect(uint32 ip, uint16 port, const char * debugHostName, const char * debugTitle, bool errorsOnly, uint64 maxConnectTime)
{
   char ipBuf[16];
   const char * name = debugHostName;
   if (name == nullptr)
   {
      Inet_NtoA(ip, ipBuf);
      name = ipBuf;
   }
   const bool progress = ((debugTitle != nullptr) && (errorsOnly == false));
   const unsigned int uport = port;

   if (progress)
   {
      LogTime(LOG_INFO, "%s: Connecting to [%s:%u]: ", debugTitle, name, uport);
      // The line just written has no newline yet; flushing shows it before the connect attempt,
      // which may take long. The outcome is appended to it later with Log().
      LogFlush();
   }

   int sock = -1;
   bool socketFailed = false;
   bool connected = false;
   // Without a time limit a plain blocking connect() is enough; the other branch needs a
   // non-blocking socket so that the wait can be cut off.
   if (maxConnectTime == TIME_NEVER)
   {
      sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (sock < 0) socketFailed = true;
      else
      {
         struct sockaddr_in sa = MakeSockAddr(ip, port);
         connected = (connect(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0);
      }
   }
   else
   {
      bool isReady = false;
      sock = ConnectAsyncAux(ip, port, isReady, socketFailed);
      if (sock >= 0) connected = isReady ? (SetSocketBlockingEnabled(sock, true) == STATUS_OK) : WaitForAsyncConnect(sock, maxConnectTime);
   }

   // After a failed socket() there is nothing to close. With progress on, the outcome completes
   // the open line; otherwise a full line with the title is written.
   if (socketFailed)
   {
      if (progress) Log(LOG_INFO, "socket() failed!\n");
      else if (debugTitle) LogTime(LOG_INFO, "%s: socket() failed!\n", debugTitle);
      return -1;
   }
   if (connected)
   {
      if (progress) Log(LOG_INFO, "Connected!\n");
      return sock;
   }

   // (sock) may already be -1 here, when ConnectAsyncAux() closed it after an immediate failure;
   // CloseSocket() ignores that value.
   CloseSocket(sock);
   if (progress) Log(LOG_INFO, "Connection failed!\n");
   else if (debugTitle) LogTime(LOG_INFO, "%s: connect() to [%s:%u] failed!\n", debugTitle, name, uport);
   return -1;
}

status_t FinalizeAsyncConnect(int sock)
{
   if (IsValidSocket(sock) == false) return STATUS_ERROR;
   // This platform has a single networking stack; its pending-error option tells
   // how the connect ended. A socket whose connect is still pending (or was never
   // started) has no error either, so the peer's address must be known as well.
   int err = 0;
   socklen_t len = sizeof(err);
   if ((getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) || (err != 0)) return STATUS_ERROR;
   struct sockaddr_in peer;
   socklen_t peerLen = sizeof(peer);
   return (getpeername(sock, reinterpret_cast<struct sockaddr *>(&peer), &peerLen) == 0) ? STATUS_OK : STATUS_ERROR;
}

// Builds the pair by connecting to a temporary listener on a free loopback port. One thread can do
// both ends because the kernel completes the handshake into the listen backlog, so Connect()
// returns before Accept() is called. The address overload of Connect() is used, so the localhost
// override does not redirect it.
status_t CreateConnectedSocketPair(int & s1, int & s2, bool blocking, bool useNagles)
{
   s1 = s2 = -1;
   uint16 port = 0;
   const int listenSock = CreateAcceptingSocket(0, 1, &port, LOOPBACK_IP);
   if (listenSock < 0) return STATUS_ERROR;

   s2 = Connect(LOOPBACK_IP, port, nullptr, nullptr, true, TIME_NEVER);
   if (s2 >= 0) s1 = Accept(listenSock);
   // The listener has done its work whether or not the pair came about; accepted connections do
   // not depend on it.
   CloseSocket(listenSock);

   if ((s1 >= 0) && (s2 >= 0) && (SetSocketBlockingEnabled(s1, blocking) == STATUS_OK) && (SetSocketBlockingEnabled(s2, blocking) == STATUS_OK))
   {
      // The Nagle switch is a tuning hint; a refusal does not spoil the pair.
      (void) SetSocketNaglesAlgorithmEnabled(s1, useNagles);
      (void) SetSocketNaglesAlgorithmEnabled(s2, useNagles);
      return STATUS_OK;
   }

   CloseSocket(s1);
   CloseSocket(s2);
   s1 = s2 = -1;
   return STATUS_ERROR;
}

status_t ShutdownSocket(int sock, bool dontAllowReads, bool dontAllowWrites)
{
   if ((dontAllowReads == false) && (dontAllowWrites == false)) return STATUS_OK;  // nothing asked: the socket is not touched
   if (IsValidSocket(sock) == false) return STATUS_ERROR;
   // For example, barring only reads gives SHUT_RD and leaves sending possible; barring both gives
   // SHUT_RDWR. The descriptor stays open in each case and still needs CloseSocket().
   const int how = (dontAllowReads && dontAllowWrites) ? SHUT_RDWR : (dontAllowReads ? SHUT_RD : SHUT_WR);
   return (shutdown(sock, how) == 0) ? STATUS_OK : STATUS_ERROR;
}

void CloseSocket(int sock)
{
   if (sock >= 0) (void) closesocket(sock);
}

// Maps the result of one recv()/send() family call to the library's convention.
static int32 ConvertTransferResult(ssize_t r, uint32 size, bool blocking)
{
   // The cast cannot lose bits, because callers cap the request with ClampToInt32().
   if (r > 0) return static_cast<int32>(r);
   // On a stream, 0 bytes for a non-empty request means the peer has closed, hence -1. The
   // datagram functions handle 0 themselves before coming here.
   if (r == 0) return (size == 0) ? 0 : -1;
   // (blocking) must match the socket's real mode: it does not change the mode, only how errors
   // are read. With true, even an interrupted call counts as -1.
   if ((blocking == false) && ((errno == EWOULDBLOCK) || (errno == EAGAIN) || (errno == EINTR))) return 0;
   return -1;
}

int32 ReceiveData(int sock, void * buffer, uint32 size, bool blocking)
{
   if (IsValidSocket(sock) == false) return -1;
   if (size == 0) return 0;  // nothing asked for; a blocking recv() of nothing may wait for data on some stacks
   const uint32 n = static_cast<uint32>(ClampToInt32(size));
   return ConvertTransferResult(recv(sock, buffer, n, 0), n, blocking);
}

int32 SendData(int sock, const void * buffer, uint32 size, bool blocking)
{
   if (IsValidSocket(sock) == false) return -1;
   const uint32 n = static_cast<uint32>(ClampToInt32(size));
   // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE instead of raising SIGPIPE,
   // which would end the process by default.
   return ConvertTransferResult(send(sock, buffer, n, MSG_NOSIGNAL), n, blocking);
}

status_t SetSocketBlockingEnabled(int sock, bool blocking)
{
   if (IsValidSocket(sock) == false) return STATUS_ERROR;
   const int flags = fcntl(sock, F_GETFL, 0);
   if (flags < 0) return STATUS_ERROR;
   // Starts from the current flags so that the socket's other status flags survive the change.
   const int newFlags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
   return (fcntl(sock, F_SETFL, newFlags) == 0) ? STATUS_OK : STATUS_ERROR;
}

status_t SetSocketNaglesAlgorithmEnabled(int sock, bool enabled)
{
   // The option is the inverse of the parameter: TCP_NODELAY set to 1 turns Nagle's algorithm off.
   return SetIntSocketOption(sock, IPPROTO_TCP, TCP_NODELAY, enabled ? 0 : 1);
}

status_t SetSocketSendBufferSize(int sock, uint32 sendBufferSizeBytes)
{
   return SetIntSocketOption(sock, SOL_SOCKET, SO_SNDBUF, ClampToInt32(sendBufferSizeBytes));
}

status_t SetSocketReceiveBufferSize(int sock, uint32 receiveBufferSizeBytes)
{
   return SetIntSocketOption(sock, SOL_SOCKET, SO_RCVBUF, ClampToInt32(receiveBufferSizeBytes));
}

// ---- UDP ----

int CreateUDPSocket()
{
   const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   return (sock >= 0) ? sock : -1;
}

status_t BindUDPSocket(int sock, uint16 port, uint16 * optRetPort, uint32 optFrom, bool allowShared)
{
   if (IsValidSocket(sock) == false) return STATUS_ERROR;
   // Must come before bind() to have an effect on it. Unlike in CreateAcceptingSocket(), a refusal
   // is an error here, because the caller asked for sharing explicitly.
   if ((allowShared) && (SetIntSocketOption(sock, SOL_SOCKET, SO_REUSEADDR, 1) != STATUS_OK)) return STATUS_ERROR;

   struct sockaddr_in sa = MakeSockAddr(optFrom, port);
   if (bind(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) return STATUS_ERROR;
   if (optRetPort)
   {
      socklen_t len = sizeof(sa);
      if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0) return STATUS_ERROR;
      *optRetPort = ntohs(sa.sin_port);
   }
   return STATUS_OK;
}

status_t SetUDPSocketTarget(int sock, uint32 remoteIP, uint16 remotePort)
{
   if (IsValidSocket(sock) == false) return STATUS_ERROR;
   struct sockaddr_in sa = MakeSockAddr(remoteIP, remotePort);
   // On a datagram socket connect() sends nothing: it records the default destination used by
   // send() and limits reception to datagrams from that peer.
   return (connect(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0) ? STATUS_OK : STATUS_ERROR;
}

status_t SetUDPSocketTarget(int sock, const char * remoteHostName, uint16 remotePort)
{
   const uint32 ip = GetHostByName(remoteHostName);
   return (ip != 0) ? SetUDPSocketTarget(sock, ip, remotePort) : STATUS_ERROR;
}

int32 ReceiveDataUDP(int sock, void * buffer, uint32 size, bool blocking, uint32 * optFromIP, uint16 * optFromPort)
{
   if (IsValidSocket(sock) == false) return -1;
   const uint32 n = static_cast<uint32>(ClampToInt32(size));
   ssize_t r;
   if ((optFromIP) || (optFromPort))
   {
      struct sockaddr_in sa;
      memset(&sa, 0, sizeof(sa));
      socklen_t len = sizeof(sa);
      r = recvfrom(sock, buffer, n, 0, reinterpret_cast<struct sockaddr *>(&sa), &len);
      // The sender outputs are written only when a datagram arrived; after a would-block or an
      // error they keep the caller's values.
      if (r >= 0)
      {
         if (optFromIP)   *optFromIP   = ntohl(sa.sin_addr.s_addr);
         if (optFromPort) *optFromPort = ntohs(sa.sin_port);
      }
   }
   else r = recv(sock, buffer, n, 0);
   // An empty datagram is legal and does not mean a closed peer, so 0 is kept from
   // ConvertTransferResult(), which would make it -1. A result of 0 therefore stands for either an
   // empty datagram or a non-blocking socket with nothing to read.
   return (r == 0) ? 0 : ConvertTransferResult(r, n, blocking);
}

int32 SendDataUDP(int sock, const void * buffer, uint32 size, bool blocking, uint32 optToIP, uint16 optToPort)
{
   if (IsValidSocket(sock) == false) return -1;
   const uint32 n = static_cast<uint32>(ClampToInt32(size));
   ssize_t r;
   // With neither part given, the datagram goes to the target set by SetUDPSocketTarget().
   if ((optToIP != 0) || (optToPort != 0))
   {
      struct sockaddr_in sa = MakeSockAddr(optToIP, optToPort);
      if ((optToIP == 0) || (optToPort == 0))
      {
         struct sockaddr_in peer;
         socklen_t len = sizeof(peer);
         if (getpeername(sock, reinterpret_cast<struct sockaddr *>(&peer), &len) != 0) return STATUS_ERROR;
         // Both structures hold network byte order, so the fields are copied without conversion.
         if (optToIP   == 0) sa.sin_addr = peer.sin_addr;
         if (optToPort == 0) sa.sin_port = peer.sin_port;
      }
      r = sendto(sock, buffer, n, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
   }
   else r = send(sock, buffer, n, MSG_NOSIGNAL);
   return (r == 0) ? 0 : ConvertTransferResult(r, n, blocking);
}

// Needed before sending to a broadcast address, which the system otherwise refuses.
status_t SetUDPSocketBroadcastEnabled(int sock, bool broadcast)
{
   return SetIntSocketOption(sock, SOL_SOCKET, SO_BROADCAST, broadcast ? 1 : 0);
}

// ---- other ----

void Snooze64(uint64 micros) { snooze(micros); }

}  // namespace norvex
