// RateLimitSessionIOPolicy: caps the aggregate byte rate of every session that
// holds it. Holders share a byte window per pass; bytes moved are counted in a
// tally that drains with elapsed time at the configured rate. While the tally
// is at least half the window nobody is admitted, and the policy pulses when
// the tally will have drained. Drain and pulse times are computed in 64 bits
// and saturate instead of wrapping; the tally saturates at 0xFFFFFFFF.
#ifndef NORVEX_RATELIMITSESSIONIOPOLICY_H
#define NORVEX_RATELIMITSESSIONIOPOLICY_H

#include "reflector/AbstractSessionIOPolicy.h"

namespace norvex {

class RateLimitSessionIOPolicy : public AbstractSessionIOPolicy
{
public:
   /** (maxRate) bytes per second (0 lets nothing through), (byteLimit) bytes of window per pass. */
   RateLimitSessionIOPolicy(uint32 maxRate, uint32 byteLimit);
   virtual ~RateLimitSessionIOPolicy() {}

   virtual void PolicyHolderAdded(const PolicyHolder & holder) override;
   virtual void PolicyHolderRemoved(const PolicyHolder & holder) override;
   virtual void BeginIO(uint64 now) override;
   virtual bool OkayToTransfer(const PolicyHolder & holder) override;
   virtual uint32 GetMaxTransferChunkSize(const PolicyHolder & holder) override;
   virtual void BytesTransferred(const PolicyHolder & holder, uint32 numBytes) override;
   virtual void EndIO(uint64 now) override;

   virtual uint64 GetPulseTime(uint64 now, uint64 prevResult) override;
   virtual void Pulse(uint64 now, uint64 scheduledTime) override;

   /** Drains the tally by the time elapsed since the last BeginIO. */
   void UpdateTransferTally(uint64 now);

   uint32 GetMaxRate() const {return _maxRate;}
   uint32 GetByteLimit() const {return _byteLimit;}
   uint32 GetTransferTally() const {return _transferTally;}
   uint32 GetNumParticipants() const {return _numParticipants;}

private:
   uint32 _maxRate;
   uint32 _byteLimit;
   uint64 _lastTransferAt;
   uint32 _transferTally;
   uint32 _numParticipants;
};

}  // namespace norvex

#endif
