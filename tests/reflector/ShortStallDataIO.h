// A TCP byte stream that reports a short output-stall limit, so that a test can
// see a stalled client disconnected without waiting the default limit.
#ifndef NORVEX_TEST_SHORTSTALLDATAIO_H
#define NORVEX_TEST_SHORTSTALLDATAIO_H

#include "util/TCPSocketDataIO.h"

namespace norvex_test {

class ShortStallDataIO : public norvex::TCPSocketDataIO
{
public:
   ShortStallDataIO(int sock, norvex::uint64 limit) : norvex::TCPSocketDataIO(sock, false), _limit(limit) {}
   virtual norvex::uint64 GetOutputStallLimit() const override {return _limit;}
private:
   norvex::uint64 _limit;
};

}  // namespace norvex_test

#endif
