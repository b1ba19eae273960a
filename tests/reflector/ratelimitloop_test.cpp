// Rate-limit policies over real sockets: the transfer keeps to the configured
// rate (checked with a generous tolerance, as a functional bound rather than a
// speed goal), a shared policy limits its sessions together, and a throttled
// server sleeps instead of spinning (its passes are counted).
#include "ReflectTestSupport.h"

#include <chrono>

#include "reflector/RateLimitSessionIOPolicy.h"

using namespace norvex;
using namespace norvex_test;

namespace {

// Times chat traffic through a server running in its own thread, with policies attached to each
// session as its factory creates it. One helper makes the whole transfer and returns the time, the
// loop passes and whether everything arrived; another holds these against bounds worked out from
// the rate and window. The last two tests send a message that must never be read, and check that
// it neither reaches the other client nor keeps the loop busy.
CompleteSetupSystem _setup;

class PolicyFactory : public TestSessionFactory
{
public:
   PolicyFactory(const Ref<AbstractSessionIOPolicy> & in, const Ref<AbstractSessionIOPolicy> & out) : _in(in), _out(out) {}
   virtual AbstractReflectSession * CreateSession(const String & ip) override
   {
      AbstractReflectSession * s = TestSessionFactory::CreateSession(ip);
      // Each session gets the same policy object, not a copy, which is what makes them share one
      // rate. An empty reference leaves that direction without a policy.
      s->SetInputPolicy(_in);
      s->SetOutputPolicy(_out);
      return s;
   }
private:
   Ref<AbstractSessionIOPolicy> _in, _out;
};

struct Transfer {double seconds; uint64 passes; bool complete; double bytes;};

// (numWriters) clients send (bytesPerWriter) each in 2 KB frames; one reader takes everything.
Transfer RunTransfer(const Ref<AbstractSessionIOPolicy> & in, const Ref<AbstractSessionIOPolicy> & out, int numWriters, size_t bytesPerWriter)
{
   // An early return hands this back with complete false, which ExpectRate reports as a failure.
   Transfer ret = {0.0, 0, false, 0.0};
   const std::string frame = MakeFrame([]() {Ref<Message> m = GetMessageFromPool(WHAT_CHAT); (void) m()->AddString("s", String(std::string(2000, 'r').c_str())); return m;}());
   // Rounds down to whole frames. A frame is longer than its 2000-byte string, so 40000 bytes give
   // at most 19, and the bounds use the bytes really sent.
   const size_t framesPerWriter = bytesPerWriter / frame.size();
   ReflectServer server;
   uint16 port = 0;
   if (server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new PolicyFactory(in, out)), port) != STATUS_OK) return ret;
   const std::string welcome = WelcomeFrame(port);
   {
      ServerThread thread(server);
      if (thread.Start() == false) return ret;
      // The reader joins before the writers, so it is there for their first frame.
      const int reader = ConnectAndWelcome(port, welcome);
      std::vector<int> writers;
      for (int i = 0; i < numWriters; i++) writers.push_back(ConnectAndWelcome(port, welcome));
      const size_t expected = framesPerWriter * frame.size() * numWriters;
      ret.bytes = static_cast<double>(expected);
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> senders;
      // Sending needs its own threads: a throttled server stops reading, the socket buffers can
      // fill and SendAll then blocks while this thread has to read. The frame is captured by
      // reference, which holds because the threads are joined below.
      for (int w : writers) senders.emplace_back([w, &frame, framesPerWriter]() {for (size_t i = 0; i < framesPerWriter; i++) if (SendAll(w, frame) == false) break;});
      const std::string got = ReadBytes(reader, expected, 15000);
      ret.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ret.complete = (got.size() == expected);
      for (std::thread & t : senders) t.join();
      thread.Stop();
      close(reader);
      for (int w : writers) close(w);
   }
   // Read only after the loop's thread has stopped, so the count is final.
   ret.passes = server.GetNumLoopPasses();
   server.Cleanup();
   return ret;
}

const uint32 kRate   = 40000;  // bytes per second
const uint32 kWindow = 2048;

// The transfer of (bytes) counted by the policy takes at least (bytes - window) / rate.
void ExpectRate(const Transfer & t, double directions)
{
   // A policy set for both directions counts a byte once coming in and once going out, hence the
   // factor.
   const double countedBytes = t.bytes * directions;
   EXPECT_TRUE(t.complete);
   // For 40000 counted bytes this is (40000 - 4096) / 40000 * 0.9, about 0.81 seconds. The two
   // windows taken off allow for bytes that pass before throttling sets in.
   const double lower = ((countedBytes - 2 * kWindow) / kRate) * 0.9;
   EXPECT_GE(t.seconds, lower);
   EXPECT_LE(t.seconds, (countedBytes / kRate) * 4 + 4.0);  // (generous: the machine may be busy)
   // a throttled loop wakes about once per window drained, not continuously
   EXPECT_LE(t.passes, static_cast<uint64>(20 * (countedBytes / (kWindow / 2)) + 200)) << t.seconds;
}

TEST(RateLimitLoop, ReceiveLimit)
{
   Ref<AbstractSessionIOPolicy> in(new RateLimitSessionIOPolicy(kRate, kWindow));
   const Transfer t = RunTransfer(in, Ref<AbstractSessionIOPolicy>(), 1, 40000);
   ExpectRate(t, 1);
}

TEST(RateLimitLoop, SendLimit)
{
   Ref<AbstractSessionIOPolicy> out(new RateLimitSessionIOPolicy(kRate, kWindow));
   // Input is unlimited here, so the server can take the frames in faster than it may pass them
   // on.
   const Transfer t = RunTransfer(Ref<AbstractSessionIOPolicy>(), out, 1, 40000);
   ExpectRate(t, 1);
}

TEST(RateLimitLoop, OnePolicyForBothDirectionsCountsBoth)
{
   Ref<AbstractSessionIOPolicy> both(new RateLimitSessionIOPolicy(kRate, kWindow));
   // Half the data of the one-way tests, but counted twice, so the expected time is about the
   // same.
   const Transfer t = RunTransfer(both, both, 1, 20000);
   ExpectRate(t, 2);  // in and out
}

TEST(RateLimitLoop, SessionsSharingAPolicyShareItsRate)
{
   Ref<AbstractSessionIOPolicy> in(new RateLimitSessionIOPolicy(kRate, kWindow));
   // Four writers of 10000 bytes make up the usual 40000. With a rate each they would finish in
   // about a quarter of a second, below the lower bound.
   const Transfer t = RunTransfer(in, Ref<AbstractSessionIOPolicy>(), 4, 10000);
   ExpectRate(t, 1);
}

TEST(RateLimitLoop, ZeroRateBlocksInputWithoutSpinning)
{
   Ref<AbstractSessionIOPolicy> in(new RateLimitSessionIOPolicy(0, kWindow));
   ReflectServer server;
   uint16 port = 0;
   // Only input has a policy, so the server can still send the welcome frames.
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new PolicyFactory(in, Ref<AbstractSessionIOPolicy>())), port), STATUS_OK);
   const std::string welcome = WelcomeFrame(port);
   const std::string chat = MakeNumberedFrame(WHAT_CHAT, 1);
   {
      ServerThread thread(server);
      ASSERT_TRUE(thread.Start());
      const int a = ConnectAndWelcome(port, welcome);
      const int b = ConnectAndWelcome(port, welcome);
      ASSERT_GE(a, 0);
      ASSERT_GE(b, 0);
      ASSERT_TRUE(SendAll(a, chat));
      EXPECT_TRUE(NothingArrives(b, 300));  // never read, never forwarded
      thread.Stop();
      close(a); close(b);
   }
   // The chat frame stays unread in the socket throughout, so a loop that kept waking for it would
   // go far past 50 passes.
   EXPECT_LE(server.GetNumLoopPasses(), 50u);
   server.Cleanup();
}

// Admits every holder but gives each a share of 0 bytes.
class ZeroSharePolicy : public AbstractSessionIOPolicy
{
public:
   virtual void PolicyHolderAdded(const PolicyHolder &) override {}
   virtual void PolicyHolderRemoved(const PolicyHolder &) override {}
   virtual void BeginIO(uint64) override {}
   // Says yes each time, so the share of 0 is the only thing that holds the transfer back.
   virtual bool OkayToTransfer(const PolicyHolder &) override {return true;}
   virtual uint32 GetMaxTransferChunkSize(const PolicyHolder &) override {return 0;}
   virtual void BytesTransferred(const PolicyHolder &, uint32) override {}
   virtual void EndIO(uint64) override {}
};

TEST(RateLimitLoop, ZeroShareKeepsTheSessionOutOfTheWait)
{
   Ref<AbstractSessionIOPolicy> in(new ZeroSharePolicy);
   ReflectServer server;
   uint16 port = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new PolicyFactory(in, Ref<AbstractSessionIOPolicy>())), port), STATUS_OK);
   const std::string welcome = WelcomeFrame(port);
   const std::string chat = MakeNumberedFrame(WHAT_CHAT, 1);
   {
      ServerThread thread(server);
      ASSERT_TRUE(thread.Start());
      const int a = ConnectAndWelcome(port, welcome);
      const int b = ConnectAndWelcome(port, welcome);
      ASSERT_GE(a, 0);
      ASSERT_GE(b, 0);
      ASSERT_TRUE(SendAll(a, chat));  // readable, but never to be read: must not wake the loop
      EXPECT_TRUE(NothingArrives(b, 300));
      thread.Stop();
      close(a); close(b);
   }
   // Being admitted isn't enough to be waited on: if the unread socket stayed in the wait, it
   // would end each wait at once and the passes would pile up.
   EXPECT_LE(server.GetNumLoopPasses(), 50u);
   server.Cleanup();
}

}  // namespace
