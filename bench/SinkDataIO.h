// SinkDataIO: a stream for the benchmarks that takes every byte written at
// once, as a socket with room does, counts them, and has nothing to read.
#ifndef NORVEX_BENCH_SINKDATAIO_H
#define NORVEX_BENCH_SINKDATAIO_H

#include "util/DataIO.h"

namespace norvex {

class SinkDataIO : public DataIO
{
public:
   virtual int32 Read(void *, uint32) override {return 0;}
   virtual int32 Write(const void *, uint32 size) override {_bytes += size; return static_cast<int32>(size);}
   virtual status_t Seek(int64, int) override {return STATUS_ERROR;}
   virtual int64 GetPosition() const override {return -1;}
   virtual void FlushOutput() override {}
   virtual void Shutdown() override {}
   virtual int GetSelectSocket() const override {return -1;}
   uint64 _bytes = 0;
};

}  // namespace norvex

#endif
