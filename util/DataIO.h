// DataIO: the byte-stream interface between the message gateways and whatever
// carries their bytes (a TCP socket, in this library). Objects are reference
// counted; whoever holds the last Ref owns the stream and what it wraps.
#ifndef NORVEX_DATAIO_H
#define NORVEX_DATAIO_H

#include "util/NorvexDefs.h"
#include "util/RefCount.h"

namespace norvex {

class DataIO : public RefCountable
{
public:
   /** Values of Seek()'s (whence) argument. */
   enum {
      IO_SEEK_SET = 0,  // from the start
      IO_SEEK_CUR,      // from the current position
      IO_SEEK_END       // from the end
   };

   DataIO() {}
   virtual ~DataIO() {}

   /** Bytes read; 0 when nothing can be read now; -1 on error or end of stream. */
   virtual int32 Read(void * buffer, uint32 size) = 0;

   /** Bytes written; 0 when nothing can be written now; -1 on error. */
   virtual int32 Write(const void * buffer, uint32 size) = 0;

   virtual status_t Seek(int64 offset, int whence) = 0;

   /** The current position, or -1 when the stream has none. */
   virtual int64 GetPosition() const = 0;

   /** Microseconds that output may stay blocked before the owner gives up. */
   virtual uint64 GetOutputStallLimit() const { return TIME_NEVER; }

   /** Pushes any output held back towards the peer. */
   virtual void FlushOutput() = 0;

   /** Closes the stream; later calls fail. */
   virtual void Shutdown() = 0;

   /** The descriptor to wait on for readiness, or -1 for none. */
   virtual int GetSelectSocket() const = 0;

   /** This stream keeps no time stamps, so the default is STATUS_ERROR. */
   virtual status_t GetReadByteTimeStamp(int32 whichByte, uint64 & retStamp) const
   {
      (void) whichByte; (void) retStamp;
      return STATUS_ERROR;
   }

   virtual bool HasBufferedOutput() const { return false; }
   virtual void WriteBufferedOutput() {}

   /** The stream's length found by seeking to its end and back; -1 when that can't be done. */
   virtual int64 GetLength();

   /** Calls Write() until everything is written or a call returns 0 or less;
     * returns the number of bytes written (a non-blocking stream stops at the first would-block). */
   uint32 WriteFully(const void * buffer, uint32 size);

   /** Calls Read() until (size) bytes have arrived or a call returns 0 or less; returns the count read. */
   uint32 ReadFully(void * buffer, uint32 size);
};

}  // namespace norvex

#endif
