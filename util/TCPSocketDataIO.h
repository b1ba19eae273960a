// TCPSocketDataIO: the DataIO over one TCP socket. The object owns the socket
// from construction on and closes it in Shutdown() or its destructor, so it
// cannot be copied.
#ifndef NORVEX_TCPSOCKETDATAIO_H
#define NORVEX_TCPSOCKETDATAIO_H

#include "util/DataIO.h"

namespace norvex {

class TCPSocketDataIO : public DataIO
{
public:
   /** Takes ownership of (sock) and switches it to the requested blocking mode. */
   TCPSocketDataIO(int sock, bool blocking);
   virtual ~TCPSocketDataIO();

   TCPSocketDataIO(const TCPSocketDataIO &) = delete;
   TCPSocketDataIO & operator=(const TCPSocketDataIO &) = delete;

   virtual int32 Read(void * buffer, uint32 size);
   virtual int32 Write(const void * buffer, uint32 size);

   /** A socket has no position: always STATUS_ERROR. */
   virtual status_t Seek(int64 offset, int whence);
   virtual int64 GetPosition() const { return -1; }

   virtual uint64 GetOutputStallLimit() const { return _stallLimit; }

   /** Sends any bytes that Nagle's algorithm is holding back, and leaves the socket's own
     * Nagle setting as it found it. The setting is read from the socket at the first flush
     * (options are set before data flows); with Nagle off a flush makes no system call. */
   virtual void FlushOutput();

   /** Shuts down and closes the socket; later reads and writes return -1. */
   virtual void Shutdown();

   virtual int GetSelectSocket() const { return _sock; }

   /** Switches the socket's blocking mode; the stored mode changes only on success. */
   status_t SetBlockingIOEnabled(bool blocking);

private:
   int _sock;
   bool _blocking;
   bool _naglesEnabled;
   bool _naglesKnown;   // _naglesEnabled has been read from the socket
   uint64 _stallLimit;
};

}  // namespace norvex

#endif
