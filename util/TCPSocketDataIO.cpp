#include "util/TCPSocketDataIO.h"
#include "util/NetworkUtilityFunctions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace norvex {

static const uint64 DEFAULT_OUTPUT_STALL_LIMIT = 1200000000;  // 20 minutes, in microseconds

TCPSocketDataIO::TCPSocketDataIO(int sock, bool blocking)
   : _sock(sock), _blocking(true), _naglesEnabled(true), _naglesKnown(false), _stallLimit(DEFAULT_OUTPUT_STALL_LIMIT)
{
   (void) SetBlockingIOEnabled(blocking);
}

TCPSocketDataIO::~TCPSocketDataIO()
{
   if (_sock >= 0) Shutdown();
}

int32 TCPSocketDataIO::Read(void * buffer, uint32 size) { return ReceiveData(_sock, buffer, size, _blocking); }

int32 TCPSocketDataIO::Write(const void * buffer, uint32 size) { return SendData(_sock, buffer, size, _blocking); }

status_t TCPSocketDataIO::Seek(int64 offset, int whence)
{
   (void) offset; (void) whence;
   return STATUS_ERROR;
}

void TCPSocketDataIO::FlushOutput()
{
   if (_sock < 0) return;
   if (!_naglesKnown)
   {
      int noDelay = 0;
      socklen_t len = sizeof(noDelay);
      // A socket without the option (not TCP) has no Nagle's algorithm to push past.
      _naglesEnabled = (getsockopt(_sock, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len) == 0) && (noDelay == 0);
      _naglesKnown = true;
   }
   if (_naglesEnabled)
   {
      // Switching Nagle's algorithm off and sending nothing pushes out whatever
      // it is holding back; then the socket gets its own setting back.
      (void) SetSocketNaglesAlgorithmEnabled(_sock, false);
      const uint8 nothing = 0;
      (void) SendData(_sock, &nothing, 0, _blocking);
      (void) SetSocketNaglesAlgorithmEnabled(_sock, true);
   }
}

void TCPSocketDataIO::Shutdown()
{
   if (_sock >= 0)
   {
      (void) ShutdownSocket(_sock, true, true);
      CloseSocket(_sock);
      _sock = -1;
   }
}

status_t TCPSocketDataIO::SetBlockingIOEnabled(bool blocking)
{
   const status_t ret = SetSocketBlockingEnabled(_sock, blocking);
   if (ret == STATUS_OK) _blocking = blocking;
   return ret;
}

}  // namespace norvex
