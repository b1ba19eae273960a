// Test support: an in-memory byte stream for gateways. Writes append to a byte
// vector, taking at most a set number of bytes per call (0: would block);
// reads consume a byte vector the same way.
#ifndef NORVEX_TESTS_MEMORYSTREAMS_H
#define NORVEX_TESTS_MEMORYSTREAMS_H

#include <cstring>
#include <vector>

#include "util/DataIO.h"

namespace norvex_test {

class MemoryStream : public norvex::DataIO
{
public:
   explicit MemoryStream(uint32_t perCall = 0xFFFFFFFFu) : _perCall(perCall) {}

   virtual int32_t Read(void * buffer, uint32_t size)
   {
      size_t n = _in.size() - _inPos;
      if (n > size) n = size;
      if (n > _perCall) n = _perCall;
      if (n > 0) memcpy(buffer, _in.data() + _inPos, n);
      _inPos += n;
      _reads++;
      return static_cast<int32_t>(n);
   }
   virtual int32_t Write(const void * buffer, uint32_t size)
   {
      const uint32_t n = (size < _perCall) ? size : _perCall;
      const uint8_t * b = static_cast<const uint8_t *>(buffer);
      _out.insert(_out.end(), b, b + n);
      _writes++;
      return static_cast<int32_t>(n);
   }
   virtual norvex::status_t Seek(int64_t, int) {return norvex::STATUS_ERROR;}
   virtual int64_t GetPosition() const {return -1;}
   virtual void FlushOutput() {_flushes++;}
   virtual void Shutdown() {}
   virtual int GetSelectSocket() const {return -1;}

   void Feed(const std::vector<uint8_t> & bytes) {_in.insert(_in.end(), bytes.begin(), bytes.end());}

   uint32_t _perCall;
   std::vector<uint8_t> _in;
   size_t _inPos = 0;
   std::vector<uint8_t> _out;
   int _reads = 0;
   int _writes = 0;
   int _flushes = 0;
};

}  // namespace norvex_test

#endif
