// Thin wrappers around BSD sockets that give the library one set of
// conventions: IPv4 addresses are uint32 values in host byte order (0 = none),
// ports are uint16 in host byte order, sockets are int descriptors (-1 = none),
// and send/receive results tell "would block" (0) apart from "connection gone"
// (-1). Apart from Connect(), nothing here logs. The caller owns every socket
// these functions return and closes it with CloseSocket().
#ifndef NORVEX_NETWORKUTILITYFUNCTIONS_H
#define NORVEX_NETWORKUTILITYFUNCTIONS_H

#include "util/NorvexDefs.h"
#include "util/String.h"

namespace norvex {

/** The platform's socket close: on this platform a plain close(). */
int closesocket(int sock);

// ---- addresses and names ----

/** Writes the dotted form of (ip) into (buffer), which must hold at least 16 bytes. */
void Inet_NtoA(uint32 ip, char * buffer);
/** The dotted form of (ip). */
String Inet_NtoA(uint32 ip);
/** Parses dotted decimal ("10.1" gives 10.1.0.0; text that is not a number gives 0 in that byte). */
uint32 Inet_AtoN(const char * text);

/** Resolves a dotted address or a host name; 127.0.0.1 is replaced by the
  * localhost override, else by GetLocalIPAddress(0), when either is set. 0 on failure. */
uint32 GetHostByName(const char * name);
/** The connected peer's address (with the same loopback substitution), or 0. */
uint32 GetPeerIPAddress(int sock);
/** The (which)-th non-loopback address of this host, or 0 when there is none. */
uint32 GetLocalIPAddress(uint32 which = 0);
/** Sets the address that stands in for 127.0.0.1 in look-ups (0 disables it). */
void SetLocalHostIPOverride(uint32 ip);
uint32 GetLocalHostIPOverride();

// ---- TCP ----

/** A listening TCP socket bound to (optFrom) (0 = any local address) and (port)
  * (0 = any free port); the bound port goes to (optRetPort) when given. -1 on failure. */
int CreateAcceptingSocket(uint16 port, int maxBacklog = 20, uint16 * optRetPort = nullptr, uint32 optFrom = 0);
/** The socket of the next connection on (listenSock), or -1. */
int Accept(int listenSock);

/** Blocking connect to a host given by name or dotted address; -1 on failure.
  * Log lines are written only when (debugTitle) is given, progress lines only
  * when (errorsOnly) is false. A (maxConnectTime) other than TIME_NEVER bounds
  * the attempt (microseconds). */
int Connect(const char * hostName, uint16 port, const char * debugTitle = nullptr,
            bool errorsOnly = true, uint64 maxConnectTime = TIME_NEVER);
int Connect(uint32 ip, uint16 port, const char * debugHostName = nullptr, const char * debugTitle = nullptr,
            bool errorsOnly = true, uint64 maxConnectTime = TIME_NEVER);

/** Starts a connect on a new non-blocking socket. (retIsReady) tells whether it
  * completed at once; otherwise wait for writability, then FinalizeAsyncConnect(). */
int ConnectAsync(uint32 ip, uint16 port, bool & retIsReady);
/** STATUS_OK when the pending connect of (sock) has been established. */
status_t FinalizeAsyncConnect(int sock);

/** Two connected TCP sockets over 127.0.0.1. On failure both are -1. */
status_t CreateConnectedSocketPair(int & s1, int & s2, bool blocking = false, bool useNagles = false);

status_t ShutdownSocket(int sock, bool dontAllowReads = true, bool dontAllowWrites = true);
/** Closes (sock) when it is a valid descriptor; does nothing for -1. */
void CloseSocket(int sock);

/** One recv()/send(): the byte count; 0 when a non-blocking socket would block
  * (or was interrupted); -1 on error, for an invalid socket, and when the peer
  * has closed the connection. */
int32 ReceiveData(int sock, void * buffer, uint32 size, bool blocking);
int32 SendData(int sock, const void * buffer, uint32 size, bool blocking);

status_t SetSocketBlockingEnabled(int sock, bool blocking);
status_t SetSocketNaglesAlgorithmEnabled(int sock, bool enabled);
status_t SetSocketSendBufferSize(int sock, uint32 sendBufferSizeBytes);
status_t SetSocketReceiveBufferSize(int sock, uint32 receiveBufferSizeBytes);

// ---- UDP ----

int CreateUDPSocket();
status_t BindUDPSocket(int sock, uint16 port, uint16 * optRetPort = nullptr, uint32 optFrom = 0, bool allowShared = false);
status_t SetUDPSocketTarget(int sock, uint32 remoteIP, uint16 remotePort);
status_t SetUDPSocketTarget(int sock, const char * remoteHostName, uint16 remotePort);
int32 ReceiveDataUDP(int sock, void * buffer, uint32 size, bool blocking,
                     uint32 * optFromIP = nullptr, uint16 * optFromPort = nullptr);
int32 SendDataUDP(int sock, const void * buffer, uint32 size, bool blocking,
                  uint32 optToIP = 0, uint16 optToPort = 0);
status_t SetUDPSocketBroadcastEnabled(int sock, bool broadcast);

// ---- other ----

/** Sleeps for (micros) microseconds. */
void Snooze64(uint64 micros);

}  // namespace norvex

#endif
