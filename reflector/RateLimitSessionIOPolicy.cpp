#include "reflector/RateLimitSessionIOPolicy.h"

namespace norvex {

RateLimitSessionIOPolicy::RateLimitSessionIOPolicy(uint32 maxRate, uint32 byteLimit)
   : _maxRate(maxRate), _byteLimit(byteLimit), _lastTransferAt(0), _transferTally(0), _numParticipants(0)
{
   // empty
}

void RateLimitSessionIOPolicy::PolicyHolderAdded(const PolicyHolder &)   {/* empty */}
void RateLimitSessionIOPolicy::PolicyHolderRemoved(const PolicyHolder &) {/* empty */}
void RateLimitSessionIOPolicy::EndIO(uint64)                             {/* empty */}

void RateLimitSessionIOPolicy::UpdateTransferTally(uint64 now)
{
   if (_maxRate == 0)
   {
      _transferTally = NO_LIMIT;
      return;
   }

   uint32 drained = NO_LIMIT;
   if (_lastTransferAt != 0)
   {
      const uint64 elapsed = (now > _lastTransferAt) ? (now - _lastTransferAt) : 0;
      // elapsed * rate / 1e6, saturating: a long idle time drains everything
      if (elapsed <= (~static_cast<uint64>(0)) / _maxRate)
      {
         const uint64 d = (elapsed * _maxRate) / 1000000;
         drained = (d < NO_LIMIT) ? static_cast<uint32>(d) : NO_LIMIT;
      }
   }
   _transferTally = (_transferTally > drained) ? (_transferTally - drained) : 0;
}

void RateLimitSessionIOPolicy::BeginIO(uint64 now)
{
   UpdateTransferTally(now);
   _lastTransferAt  = now;
   _numParticipants = 0;
   if (_transferTally >= (_byteLimit / 2)) InvalidatePulseTime(true);
}

bool RateLimitSessionIOPolicy::OkayToTransfer(const PolicyHolder &)
{
   if ((_maxRate == 0) || (_transferTally >= (_byteLimit / 2))) return false;
   _numParticipants++;
   return true;
}

uint32 RateLimitSessionIOPolicy::GetMaxTransferChunkSize(const PolicyHolder &)
{
   NORVEX_ASSERT(_numParticipants > 0, "reflector/RateLimitSessionIOPolicy", __LINE__, "RateLimitSessionIOPolicy::GetMax: no participants!?!?");
   if (_transferTally >= _byteLimit) return 0;
   const uint32 share = (_byteLimit - _transferTally) / _numParticipants;
   // More holders than bytes left in the window: each still gets one byte, or
   // none of them could ever transfer. The tally then goes over half the window
   // and the next passes wait for it to drain, so the rate still holds.
   return (share > 0) ? share : 1;
}

void RateLimitSessionIOPolicy::BytesTransferred(const PolicyHolder &, uint32 numBytes)
{
   _transferTally = (numBytes > (NO_LIMIT - _transferTally)) ? NO_LIMIT : (_transferTally + numBytes);
}

uint64 RateLimitSessionIOPolicy::GetPulseTime(uint64 now, uint64 /*prevResult*/)
{
   if ((_maxRate == 0) || (_transferTally < (_byteLimit / 2))) return TIME_NEVER;
   const uint64 wait = (static_cast<uint64>(_transferTally) * 1000000) / _maxRate;
   return (wait >= (TIME_NEVER - now)) ? (TIME_NEVER - 1) : (now + wait);
}

void RateLimitSessionIOPolicy::Pulse(uint64 now, uint64 /*scheduledTime*/)
{
   UpdateTransferTally(now);
}

}  // namespace norvex
