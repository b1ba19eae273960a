// The rate limiter's arithmetic, pass by pass, without sockets.
#include <gtest/gtest.h>

#include "reflector/RateLimitSessionIOPolicy.h"

using namespace norvex;

namespace {

const PolicyHolder kHolder(nullptr, true);

// One pass: BeginIO, (asks) holders asking, the share of each admitted one.
struct PassResult {uint32 admitted; uint32 share;};
PassResult RunPass(RateLimitSessionIOPolicy & p, uint64 now, uint32 asks)
{
   p.BeginIO(now);
   uint32 admitted = 0;
   for (uint32 i = 0; i < asks; i++) if (p.OkayToTransfer(kHolder)) admitted++;
   const uint32 share = (admitted > 0) ? p.GetMaxTransferChunkSize(kHolder) : 0;
   p.EndIO(now);
   return {admitted, share};
}

TEST(RateLimitSessionIOPolicy, FirstBeginIOLeavesTheTallyAtZero)
{
   RateLimitSessionIOPolicy p(2048, 2048);
   const PassResult r = RunPass(p, 5000000, 1);
   EXPECT_EQ(p.GetTransferTally(), 0u);
   EXPECT_EQ(r.admitted, 1u);
   EXPECT_EQ(r.share, 2048u);
   EXPECT_EQ(p.GetPulseTime(5000000, TIME_NEVER), TIME_NEVER);
}

TEST(RateLimitSessionIOPolicy, WorkedPass)
{
   RateLimitSessionIOPolicy p(2048, 2048);
   const uint64 t0 = 10000000;
   (void) RunPass(p, t0, 0);
   p.BytesTransferred(kHolder, 200);
   // three holders share what is left of the window
   PassResult r = RunPass(p, t0, 3);
   EXPECT_EQ(r.admitted, 3u);
   EXPECT_EQ(r.share, (2048u - 200u) / 3u);  // 616
   p.BytesTransferred(kHolder, 1800);
   EXPECT_EQ(p.GetTransferTally(), 2000u);
   // 0.1 s later 204 bytes have drained: 1796 is over half, nobody is admitted
   const uint64 t1 = t0 + 100000;
   r = RunPass(p, t1, 3);
   EXPECT_EQ(p.GetTransferTally(), 1796u);
   EXPECT_EQ(r.admitted, 0u);
   EXPECT_EQ(p.GetPulseTime(t1, TIME_NEVER), t1 + 876953);
   p.Pulse(t1 + 876953, t1 + 876953);
   EXPECT_LE(p.GetTransferTally(), 1u);  // (truncated drain) below half: the next pass admits again
   EXPECT_EQ(RunPass(p, t1 + 876953, 1).admitted, 1u);
}

TEST(RateLimitSessionIOPolicy, AdmissionAroundHalfTheWindow)
{
   struct Case {uint32 tally; bool admitted; bool pulses;};
   const Case cases[] = {{1023, true, false}, {1024, false, true}, {1025, false, true}, {5000, false, true}};
   for (const Case & c : cases)
   {
      RateLimitSessionIOPolicy p(1000, 2048);
      const uint64 now = 1000000;
      (void) RunPass(p, now, 0);
      p.BytesTransferred(kHolder, c.tally);
      const PassResult r = RunPass(p, now, 1);  // no time passed: nothing drains
      EXPECT_EQ(r.admitted == 1, c.admitted) << c.tally;
      EXPECT_EQ(p.GetPulseTime(now, TIME_NEVER) != TIME_NEVER, c.pulses) << c.tally;
   }
}

TEST(RateLimitSessionIOPolicy, ShareIsZeroAtOrAboveTheWindowAndAtLeastOneBelowIt)
{
   RateLimitSessionIOPolicy p(1000, 2048);
   (void) RunPass(p, 1000000, 0);
   // many holders: more than bytes left, each still gets one byte (none would ever move otherwise)
   PassResult r = RunPass(p, 1000000, 5000);
   EXPECT_EQ(r.admitted, 5000u);
   EXPECT_EQ(r.share, 1u);
   // an admitted holder whose window has filled up meanwhile gets nothing
   RateLimitSessionIOPolicy q(1000, 2048);
   q.BeginIO(1000000);
   ASSERT_TRUE(q.OkayToTransfer(kHolder));
   q.BytesTransferred(kHolder, 2048);
   EXPECT_EQ(q.GetMaxTransferChunkSize(kHolder), 0u);
   q.BytesTransferred(kHolder, 10);
   EXPECT_EQ(q.GetMaxTransferChunkSize(kHolder), 0u);
}

TEST(RateLimitSessionIOPolicy, ZeroRateLetsNothingThroughAndNeverPulses)
{
   RateLimitSessionIOPolicy p(0, 2048);
   const PassResult r = RunPass(p, 1000000, 4);
   EXPECT_EQ(r.admitted, 0u);
   EXPECT_EQ(p.GetTransferTally(), NO_LIMIT);
   EXPECT_EQ(p.GetPulseTime(1000000, TIME_NEVER), TIME_NEVER);
}

TEST(RateLimitSessionIOPolicy, CountsSaturateInsteadOfWrapping)
{
   RateLimitSessionIOPolicy p(4000000000u, 0xFFFFFFFFu);
   (void) RunPass(p, 1000, 0);
   p.BytesTransferred(kHolder, 0);
   EXPECT_EQ(p.GetTransferTally(), 0u);
   p.BytesTransferred(kHolder, 0xF0000000u);
   p.BytesTransferred(kHolder, 0x20000000u);
   EXPECT_EQ(p.GetTransferTally(), NO_LIMIT);  // not 0x10000000
   // the pulse time is formed in 64 bits: 2^32 * 1e6 / rate does not overflow
   const uint64 expectedWait = (static_cast<uint64>(NO_LIMIT) * 1000000) / 4000000000u;
   EXPECT_EQ(p.GetPulseTime(1000, TIME_NEVER), 1000 + expectedWait);
   // near the end of time the pulse time saturates
   EXPECT_EQ(p.GetPulseTime(TIME_NEVER - 10, TIME_NEVER), TIME_NEVER - 1);
   // a huge idle time drains everything instead of a wrapped amount
   p.UpdateTransferTally(TIME_NEVER - 1);
   EXPECT_EQ(p.GetTransferTally(), 0u);
}

TEST(RateLimitSessionIOPolicy, PulseDrainsWithoutMovingTheLastTransferTime)
{
   RateLimitSessionIOPolicy p(1000, 2048);
   (void) RunPass(p, 1000000, 0);
   p.BytesTransferred(kHolder, 1500);
   p.Pulse(1500000, 1500000);  // 0.5 s: 500 drained
   EXPECT_EQ(p.GetTransferTally(), 1000u);
   // the next BeginIO drains again from the previous BeginIO (1.0 s): 1000 more
   (void) RunPass(p, 2000000, 0);
   EXPECT_EQ(p.GetTransferTally(), 0u);
}

TEST(RateLimitSessionIOPolicyDeathTest, ShareWithoutParticipantsIsFatal)
{
   RateLimitSessionIOPolicy p(1000, 2048);
   p.BeginIO(1000);
   EXPECT_DEATH((void) p.GetMaxTransferChunkSize(kHolder), "norvex assertion failure");
}

}  // namespace
