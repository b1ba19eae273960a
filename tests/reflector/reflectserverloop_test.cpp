// The server loop driven by real loopback clients: message exchange through
// DumbReflectSessions, broken and half-sent frames, sessions ended from
// callbacks, EndServer, Cleanup, the output-stall check and low memory.
#include "ReflectTestSupport.h"

#include <algorithm>
#include <atomic>
#include <map>

using namespace norvex;
using namespace norvex_test;

namespace {

// Built before the first test runs and destroyed after the last, so the library is set up for all
// of them. The tests keep one order: the factory is put and its port learned before the thread
// starts, and the server's counts are read only before that start or after Stop() or Join(), since
// in between the loop is using them on its own thread.
CompleteSetupSystem _setup;

// Owns the client ends of the connections. Each test declares it after the server and the thread,
// so the descriptors are closed first, also when an ASSERT leaves the test early.
struct Clients
{
   std::vector<int> fds;
   // Negative entries are skipped: a failed connect is pushed before the ASSERT that looks at it,
   // and a test that closes a client by hand sets its slot to -1.
   ~Clients() {for (int fd : fds) if (fd >= 0) close(fd);}
};

// Reads (count) frames of the sizes in (expected) and checks that each expected frame came exactly once.
void ExpectFramesOnce(int fd, std::vector<std::string> expected)
{
   // The frames come from different senders, so their order is not fixed. The total length is, and
   // reading exactly that many bytes turns a missing frame into a short read, caught by the size
   // check. An ASSERT in here returns from this helper only; the calling test goes on, marked as
   // failed.
   size_t total = 0;
   for (const std::string & f : expected) total += f.size();
   const std::string got = ReadBytes(fd, total);
   ASSERT_EQ(got.size(), total);
   size_t pos = 0;
   while (pos < got.size())
   {
      bool found = false;
      for (size_t i = 0; i < expected.size(); i++)
      {
         // The whole frame must stand at pos, so frames that were mixed into each other match
         // nothing.
         if (got.compare(pos, expected[i].size(), expected[i]) == 0)
         {
            pos += expected[i].size();
            // Each expected frame may match only once. If A came twice and B not at all, with both
            // of one size, the total would be right but the second A finds no partner. The vector
            // is the helper's own copy, so the caller's list stays whole.
            expected.erase(expected.begin() + static_cast<long>(i));
            found = true;
            break;
         }
      }
      // Also what ends the loop on a mismatch: pos does not move when nothing matched.
      ASSERT_TRUE(found) << "unexpected bytes at offset " << pos;
   }
   EXPECT_TRUE(expected.empty());
}

// The parameter says whether a session gets its own messages back; the fixture holds no state.
class LoopTest : public ::testing::TestWithParam<bool> {};

TEST_P(LoopTest, EveryClientGetsEveryOtherClientsMessagesOnce)
{
   const bool reflectToSelf = GetParam();
   const int numClients = 5;
   std::vector<std::string> frames;
   // The numbers 1000 to 1004 make the frames differ, so that a receiver can tell whose message it
   // got.
   for (int i = 0; i < numClients; i++) frames.push_back(MakeNumberedFrame(WHAT_CHAT, 1000 + i));

   ReflectServer server;
   uint16 port = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new TestSessionFactory(reflectToSelf)), port), STATUS_OK);
   const std::string welcome = WelcomeFrame(port);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());

   Clients c;
   // Each client has read its welcome before the next one connects, so all five sessions are
   // attached before the first message. A message sent earlier would miss the clients still to
   // come.
   for (int i = 0; i < numClients; i++) {c.fds.push_back(ConnectAndWelcome(port, welcome)); ASSERT_GE(c.fds.back(), 0);}
   for (int i = 0; i < numClients; i++) ASSERT_TRUE(SendAll(c.fds[i], frames[i]));
   for (int i = 0; i < numClients; i++)
   {
      std::vector<std::string> expected;
      // Client 2 expects frames 0, 1, 3 and 4 without reflection and all five with it.
      for (int j = 0; j < numClients; j++) if ((j != i) || (reflectToSelf)) expected.push_back(frames[j]);
      ExpectFramesOnce(c.fds[i], expected);
      // ExpectFramesOnce reads no further than the expected total, so an extra copy sent after it
      // would show up only here.
      EXPECT_TRUE(NothingArrives(c.fds[i], 50));
   }
   thread.Stop();
   EXPECT_EQ(thread.GetResult(), STATUS_OK);
   // Stopping the loop does not detach the sessions; that is left to Cleanup().
   EXPECT_EQ(server.GetNumSessions(), static_cast<uint32>(numClients));
   server.Cleanup();
   EXPECT_EQ(server.GetNumSessions(), 0u);
}
INSTANTIATE_TEST_SUITE_P(ReflectToSelf, LoopTest, ::testing::Values(false, true));

TEST(ReflectServerLoop, ClientClosingMidFrameEndsOnlyItsSession)
{
   const std::string frame = MakeNumberedFrame(WHAT_CHAT, 7);
   // The string alone is 100000 bytes, so half of this frame ends well inside the body, past the
   // header.
   const std::string big = MakeFrame([]() {Ref<Message> m = GetMessageFromPool(WHAT_CHAT); (void) m()->AddString("s", String(std::string(100000, 'x').c_str())); return m;}());
   ReflectServer server;
   uint16 port = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new TestSessionFactory), port), STATUS_OK);
   const std::string welcome = WelcomeFrame(port);
   Ref<CapturingLogCallback> log(new CapturingLogCallback);
   // Installed before the thread starts and removed after it has stopped, so the loop's whole run
   // falls inside the capture.
   ASSERT_EQ(PutLogCallback(log), STATUS_OK);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());

   Clients c;
   for (int i = 0; i < 3; i++) {c.fds.push_back(ConnectAndWelcome(port, welcome)); ASSERT_GE(c.fds.back(), 0);}
   // one client sends half a header, another half of a large body, then both go away
   ASSERT_TRUE(SendAll(c.fds[0], frame.substr(0, 5)));
   ASSERT_TRUE(SendAll(c.fds[1], big.substr(0, big.size() / 2)));
   // Gives the server time to read the partial frames, so that the close finds it in the middle of
   // a frame.
   usleep(20000);
   // The slot becomes -1 at once because the system may hand the same descriptor number to the
   // newcomer below; ~Clients would then close that number twice.
   close(c.fds[0]); c.fds[0] = -1;
   close(c.fds[1]); c.fds[1] = -1;

   // the third still works: it talks to a newcomer
   const int d = ConnectAndWelcome(port, welcome);
   ASSERT_GE(d, 0);
   c.fds.push_back(d);
   ASSERT_TRUE(SendAll(c.fds[2], frame));
   // The newcomer's first bytes after its welcome are the complete frame, so nothing of the two
   // broken ones was passed on.
   EXPECT_EQ(ReadBytes(d, frame.size()), frame);

   thread.Stop();
   (void) RemoveLogCallback(log);
   // Three clients, less the two that left, plus the newcomer.
   EXPECT_EQ(server.GetNumSessions(), 2u);
   EXPECT_EQ(log()->Count("Closed Dumb Session"), 2u);
   EXPECT_FALSE(log()->Contains("Connection for"));
   server.Cleanup();
}

TEST(ReflectServerLoop, GarbageFromAClientEndsOnlyItsSession)
{
   // Builds the eight bytes in front of a body: the size, then the encoding, each with its lowest
   // byte first. A size of 16 becomes 10 00 00 00 in hex.
   auto header = [](uint32 size, uint32 enc) {std::string h(8, '\0'); for (int i = 0; i < 4; i++) {h[i] = static_cast<char>((size >> (8 * i)) & 0xFF); h[4 + i] = static_cast<char>((enc >> (8 * i)) & 0xFF);} return h;};
   // closes tells whether the server can already see that the bytes are wrong, or still has to
   // wait for more of them.
   struct Case {std::string bytes; bool closes;};
   const std::vector<Case> garbage = {
      {header(0x7FFFFFF0u, static_cast<uint32>(MESSAGE_ENCODING_DEFAULT)) + "xxxx", false},  // a huge body that never comes: no limit is set, it waits
      {header(16, 0x12345678u) + std::string(16, 'q'), true},                                // unknown encoding
      {header(40, static_cast<uint32>(MESSAGE_ENCODING_DEFAULT)) + std::string(40, '\xFF'), true},  // a body that is no message
      {std::string(4096, '\x00'), true},
   };
   const std::string frame = MakeNumberedFrame(WHAT_CHAT, 11);
   ReflectServer server;
   uint16 port = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new TestSessionFactory), port), STATUS_OK);
   const std::string welcome = WelcomeFrame(port);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());
   Clients c;
   const int good1 = ConnectAndWelcome(port, welcome);
   const int good2 = ConnectAndWelcome(port, welcome);
   ASSERT_GE(good1, 0);
   ASSERT_GE(good2, 0);
   c.fds = {good1, good2};
   uint32 waiting = 0;
   for (const Case & g : garbage)
   {
      const int bad = ConnectAndWelcome(port, welcome);
      ASSERT_GE(bad, 0);
      ASSERT_TRUE(SendAll(bad, g.bytes));
      // A client that was cut off is closed right here. One whose body is still awaited goes into
      // c.fds and stays open to the end, so its session has to be in the final count.
      if (g.closes) {EXPECT_TRUE(WaitForClose(bad)) << g.bytes.size(); close(bad);}
               else {c.fds.push_back(bad); waiting++;}
      // the others go on as before
      ASSERT_TRUE(SendAll(good1, frame));
      // An exact match also shows that none of the garbage reached good2 ahead of the frame.
      EXPECT_EQ(ReadBytes(good2, frame.size()), frame);
   }
   thread.Stop();
   // One of the four cases stays open, so this comes to 3.
   EXPECT_EQ(server.GetNumSessions(), 2u + waiting);
   server.Cleanup();
}

TEST(ReflectServerLoop, ManyFramesInOneWriteReachEveryOtherClientInOrderEvenWhenGarbageFollows)
{
   // The frames of one input pass are passed on together at its end, also when the pass
   // ends on a broken frame: every receiver gets all the good ones, once and in order.
   std::string burst;
   // The frames carry 0 to 299 in sending order, so comparing with the whole string below checks
   // order and completeness at once.
   for (int i = 0; i < 300; i++) burst += MakeNumberedFrame(WHAT_CHAT, i);
   const std::string garbage(64, '\xFF');
   ReflectServer server;
   uint16 port = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new TestSessionFactory), port), STATUS_OK);
   const std::string welcome = WelcomeFrame(port);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());
   Clients c;
   for (int i = 0; i < 3; i++) {c.fds.push_back(ConnectAndWelcome(port, welcome)); ASSERT_GE(c.fds.back(), 0);}
   // Frames and garbage go out in one call, with no wait that would let the good frames be handled
   // before the bad bytes are on their way.
   ASSERT_TRUE(SendAll(c.fds[0], burst + garbage));
   EXPECT_TRUE(WaitForClose(c.fds[0]));
   for (int i = 1; i < 3; i++)
   {
      EXPECT_EQ(ReadBytes(c.fds[i], burst.size()), burst);
      // Neither the garbage nor a second copy of the burst may follow.
      EXPECT_TRUE(NothingArrives(c.fds[i], 50));
   }
   thread.Stop();
   server.Cleanup();
}

TEST(ReflectServerLoop, SessionEndedFromCallbackIsReachedUntilThePassEnds)
{
   ReflectServer server;
   uint16 port = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new TestSessionFactory), port), STATUS_OK);
   const std::string welcome = WelcomeFrame(port);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());

   Clients c;
   // Session IDs are handed out in order and the clients connect one at a time, so client i gets
   // firstID + i. If firstID is 10, the three sessions are 10, 11 and 12, and the first order
   // below names 11. The value must be taken before the first connect.
   const uint32 firstID = AbstractReflectSession::GetNextSessionID();
   for (int i = 0; i < 3; i++) {c.fds.push_back(ConnectAndWelcome(port, welcome)); ASSERT_GE(c.fds.back(), 0);}

   // client 0 ends client 1's session and broadcasts in the same callback:
   // client 1 still receives that broadcast, then its connection closes.
   const std::string order = MakeNumberedFrame(WHAT_END_SESSION, static_cast<int32>(firstID + 1));
   ASSERT_TRUE(SendAll(c.fds[0], order));
   EXPECT_EQ(ReadBytes(c.fds[1], order.size()), order);
   EXPECT_TRUE(WaitForClose(c.fds[1]));
   EXPECT_EQ(ReadBytes(c.fds[2], order.size()), order);

   // and a session may end itself
   const std::string selfEnd = MakeNumberedFrame(WHAT_END_SESSION, static_cast<int32>(firstID + 2));
   ASSERT_TRUE(SendAll(c.fds[2], selfEnd));
   // Client 0 is the only other one left, as client 1's session ended above. It still gets the
   // broadcast of a session that ended itself.
   EXPECT_EQ(ReadBytes(c.fds[0], selfEnd.size()), selfEnd);
   EXPECT_TRUE(WaitForClose(c.fds[2]));

   thread.Stop();
   // Two of the three sessions were ended, which leaves client 0's.
   EXPECT_EQ(server.GetNumSessions(), 1u);
   server.Cleanup();
}

TEST(ReflectServerLoop, EndServerFromCallbackFinishesThePassAndLeavesSessionsAttached)
{
   ReflectServer server;
   uint16 port = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new TestSessionFactory), port), STATUS_OK);
   const std::string welcome = WelcomeFrame(port);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());
   Clients c;
   for (int i = 0; i < 3; i++) {c.fds.push_back(ConnectAndWelcome(port, welcome)); ASSERT_GE(c.fds.back(), 0);}
   ASSERT_TRUE(SendAll(c.fds[0], MakeNumberedFrame(WHAT_END_SERVER, 0)));
   // Join() and not Stop(): the message itself has to end the loop, and this only waits for that.
   thread.Join();
   EXPECT_EQ(thread.GetResult(), STATUS_OK);
   // Ending the loop closes no connection. The sessions stay until Cleanup(), and only after it do
   // the clients see the close.
   EXPECT_EQ(server.GetNumSessions(), 3u);
   EXPECT_EQ(NumLiveTestSessions(), 3);
   EXPECT_TRUE(NothingArrives(c.fds[1], 20));  // still connected
   server.Cleanup();
   EXPECT_EQ(server.GetNumSessions(), 0u);
   EXPECT_EQ(NumLiveTestSessions(), 0);
   for (int fd : c.fds) EXPECT_TRUE(WaitForClose(fd));
}

TEST(ReflectServerLoop, CleanupDetachesManySessions)
{
   const int numClients = 300;
   ReflectServer server;
   uint16 port = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new TestSessionFactory), port), STATUS_OK);
   const std::string welcome = WelcomeFrame(port);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());
   Clients c;
   for (int i = 0; i < numClients; i++) {c.fds.push_back(ConnectAndWelcome(port, welcome)); ASSERT_GE(c.fds.back(), 0);}
   thread.Stop();
   EXPECT_EQ(server.GetNumSessions(), static_cast<uint32>(numClients));
   EXPECT_EQ(NumLiveTestSessions(), numClients);
   server.Cleanup();
   EXPECT_EQ(server.GetNumSessions(), 0u);
   EXPECT_EQ(server.GetNumFactories(), 0u);
   // Detaching from the server is not enough: the count of live objects shows that no reference
   // was left behind to keep a session in memory.
   EXPECT_EQ(NumLiveTestSessions(), 0);
   // The listening socket has to be unregistered as well, not only those of the 300 sessions.
   EXPECT_EQ(server.GetSocketMultiplexer().GetNumRegistered(), 0u);
   for (int fd : c.fds) EXPECT_TRUE(WaitForClose(fd));
}

TEST(ReflectServerLoop, ClientThatStopsReadingIsDisconnectedAfterTheStallLimit)
{
   ReflectServer server;
   uint16 port = 0;
   // 300 ms stall limit and a small send buffer, so that the stall comes soon
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new TestSessionFactory(false, nullptr, 300000, 16384)), port), STATUS_OK);
   const std::string welcome = WelcomeFrame(port);
   // The lambda is called on the spot to build the one message. Its 8000 characters, sent 300
   // times below, make up the 2.4 MB.
   const std::string chunk = MakeFrame([]() {Ref<Message> m = GetMessageFromPool(WHAT_CHAT); (void) m()->AddString("s", String(std::string(8000, 'y').c_str())); return m;}());
   Ref<CapturingLogCallback> log(new CapturingLogCallback);
   ASSERT_EQ(PutLogCallback(log), STATUS_OK);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());

   Clients c;
   const int reader = ConnectAndWelcome(port, welcome);
   const int writer = ConnectAndWelcome(port, welcome);
   c.fds = {reader, writer};
   ASSERT_GE(reader, 0);
   ASSERT_GE(writer, 0);
   const int small = 4096;
   (void) setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
   std::string burst;
   for (int i = 0; i < 300; i++) burst += chunk;  // 2.4 MB: far more than both buffers hold
   // This returns only if the server goes on taking the writer's data while the reader's output is
   // stuck.
   ASSERT_TRUE(SendAll(writer, burst));
   // nothing else happens: the stall check must still run
   EXPECT_TRUE(WaitForClose(reader, 10000));
   thread.Stop();
   (void) RemoveLogCallback(log);
   // Only the reader can stall: sessions do not get their own messages back here, so the writer
   // has no output waiting beyond its welcome.
   EXPECT_EQ(log()->Count("timed out (output stall)"), 1u);
   EXPECT_EQ(server.GetNumSessions(), 1u);
   server.Cleanup();
}

// An allocator that only carries the failure flag the loop looks at.
class FlagAllocator : public MemoryAllocator
{
public:
   // Every request is granted, so no real shortage arises and the flag alone drives the tests.
   virtual status_t AboutToAllocate(uint32, uint32) override {return STATUS_OK;}
   virtual void AboutToFree(uint32, uint32) override {}
   // Raises the flag kept in the base class. Nothing in this class takes it down again.
   virtual void AllocationFailed(uint32, uint32) override {SetAllocationHasFailed(true);}
   virtual uint32 GetMaxNumBytes() const override {return 1000000;}
   // With nothing used this is the full budget, the 1000000 that the next test reads back from its
   // server.
   virtual uint32 GetNumAvailableBytes(uint32 used) const override {return 1000000 - used;}
};

TEST(ReflectServerLoop, LowMemoryAbortsTheSessionWhoseTurnFailed)
{
   // Declared before the server, and so destroyed after it, because the server holds a pointer to
   // it.
   FlagAllocator alloc;
   ReflectServer server(&alloc);
   EXPECT_EQ(server.GetMaxNumBytes(), 1000000u);
   EXPECT_EQ(server.GetNumAvailableBytes(), 1000000u);
   uint16 port = 0;
   // The sessions get the same allocator as the server, so a failure raised during a session's
   // turn sets the very flag the loop looks at.
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new TestSessionFactory(false, &alloc)), port), STATUS_OK);
   const std::string welcome = WelcomeFrame(port);
   Ref<CapturingLogCallback> log(new CapturingLogCallback);
   ASSERT_EQ(PutLogCallback(log), STATUS_OK);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());
   Clients c;
   for (int i = 0; i < 2; i++) {c.fds.push_back(ConnectAndWelcome(port, welcome)); ASSERT_GE(c.fds.back(), 0);}
   ASSERT_TRUE(SendAll(c.fds[0], MakeNumberedFrame(WHAT_LOW_MEMORY, 0)));
   EXPECT_TRUE(WaitForClose(c.fds[0]));
   const std::string frame = MakeNumberedFrame(WHAT_CHAT, 3);
   ASSERT_TRUE(SendAll(c.fds[1], frame));
   thread.Stop();
   (void) RemoveLogCallback(log);
   EXPECT_EQ(log()->Count("Low Memory!  Aborting Dumb Session"), 1u);
   EXPECT_EQ(server.GetNumSessions(), 1u);
   // The allocator does not clear its own flag, so it must have been cleared once the failure was
   // dealt with. Left set, it would look like a failure in another session's turn.
   EXPECT_FALSE(alloc.HasAllocationFailed());
   server.Cleanup();
}

TEST(ReflectServerLoop, LowMemoryAlsoDropsSessionsWithHugeOutgoingQueues)
{
   FlagAllocator alloc;
   ReflectServer server(&alloc);
   uint16 port = 0;
   // With TIME_NEVER as the stall limit, the stall check cannot be what drops the reader; only the
   // low-memory handling is left to do it.
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new TestSessionFactory(false, &alloc, TIME_NEVER, 16384)), port), STATUS_OK);
   const std::string welcome = WelcomeFrame(port);
   const std::string chunk = MakeFrame([]() {Ref<Message> m = GetMessageFromPool(WHAT_CHAT); (void) m()->AddString("s", String(std::string(65000, 'z').c_str())); return m;}());
   Ref<CapturingLogCallback> log(new CapturingLogCallback);
   ASSERT_EQ(PutLogCallback(log), STATUS_OK);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());
   Clients c;
   // Connected by hand instead of through ConnectAndWelcome, so that the receive buffer is made
   // small before anything is read.
   const int reader = ServerThread::ConnectTo(port);
   ASSERT_GE(reader, 0);
   const int small = 4096;
   (void) setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
   ASSERT_EQ(ReadBytes(reader, welcome.size()), welcome);
   const int writer = ConnectAndWelcome(port, welcome);
   ASSERT_GE(writer, 0);
   c.fds = {reader, writer};
   std::string burst;
   for (int i = 0; i < 160; i++) burst += chunk;  // ~10 MB for a reader that reads nothing
   // Follows the 160 chunks on the same connection and is therefore handled after them, when the
   // reader's queue already holds most of the 10 MB.
   burst += MakeNumberedFrame(WHAT_LOW_MEMORY, 0);
   ASSERT_TRUE(SendAll(writer, burst));
   EXPECT_TRUE(WaitForClose(writer));
   EXPECT_TRUE(WaitForClose(reader));
   thread.Stop();
   (void) RemoveLogCallback(log);
   EXPECT_EQ(log()->Count("Low Memory!  Aborting Dumb Session"), 2u);  // the session whose turn failed, and the bogged one
   // The writer goes because its turn failed and the reader because of its queue, so nobody is
   // left.
   EXPECT_EQ(server.GetNumSessions(), 0u);
   server.Cleanup();
}

TEST(ReflectServerLoop, IdleServerWithIdleClientsMakesAlmostNoPasses)
{
   const int numClients = 200;
   ReflectServer server;
   uint16 port = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new TestSessionFactory), port), STATUS_OK);
   const std::string welcome = WelcomeFrame(port);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());
   Clients c;
   for (int i = 0; i < numClients; i++) {c.fds.push_back(ConnectAndWelcome(port, welcome)); ASSERT_GE(c.fds.back(), 0);}
   usleep(500000);  // idle: a loop that spun would make hundreds of thousands of passes here
   thread.Stop();
   // per client: the accept pass, the pass that writes its welcome, the pass that settles its interest
   EXPECT_LE(server.GetNumLoopPasses(), static_cast<uint64>(numClients * 3 + 20));
   // interest is registered when it changes, not every pass
   EXPECT_LE(server.GetSocketMultiplexer().GetNumControlCalls(), static_cast<uint64>(numClients * 4 + 20));
   // Two more than there are clients: sockets such as the listening one are registered without
   // being sessions.
   EXPECT_EQ(server.GetSocketMultiplexer().GetNumRegistered(), static_cast<uint32>(numClients + 2));
   server.Cleanup();
}

// Counts its own end: a tag that shows when the message carrying it has been let go.
struct EndCountingTag : public RefCountable
{
   // Keeps a reference, so the counter has to outlive every tag made with it.
   explicit EndCountingTag(std::atomic<int> & ended) : _ended(ended) {}
   virtual ~EndCountingTag() {_ended++;}
   // Atomic because a tag may end on the server's thread while the test polls the count from its
   // own.
   std::atomic<int> & _ended;
};

// Tags every message it receives before passing it on to the other sessions.
class TaggingSessionFactory : public ReflectSessionFactory
{
public:
   explicit TaggingSessionFactory(std::atomic<int> & ended) : _ended(ended) {}
   virtual AbstractReflectSession * CreateSession(const String &) override {return new Session(_ended);}

private:
   class Session : public TestSession
   {
   public:
      // No allocator and no stall limit: these sessions differ from plain test sessions only in
      // the tagging.
      explicit Session(std::atomic<int> & ended) : TestSession(nullptr, TIME_NEVER, 0), _ended(ended) {}
      virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void * userData) override
      {
         (void) msg()->AddTag("t", Ref<RefCountable>(new EndCountingTag(_ended)));
         // Comes after the tagging, so the tag is already on the message when it is handed to the
         // other sessions, and it lives until the last holder lets go.
         TestSession::MessageReceivedFromGateway(msg, userData);
      }
   private:
      std::atomic<int> & _ended;
   };
   std::atomic<int> & _ended;
};

TEST(ReflectServerLoop, MessagesSentAreLetGoBeforeTheServerWaitsWithNothingToSend)
{
   // Declared ahead of the server, so it is still there when the last session or tag is destroyed.
   std::atomic<int> ended(0);
   ReflectServer server;
   uint16 port = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new TaggingSessionFactory(ended)), port), STATUS_OK);
   const std::string welcome = WelcomeFrame(port);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());
   Clients c;
   for (int i = 0; i < 3; i++) {c.fds.push_back(ConnectAndWelcome(port, welcome)); ASSERT_GE(c.fds.back(), 0);}

   const std::string frame = MakeNumberedFrame(WHAT_CHAT, 7);
   ASSERT_TRUE(SendAll(c.fds[0], frame));
   EXPECT_EQ(ReadBytes(c.fds[1], frame.size()), frame);
   EXPECT_EQ(ReadBytes(c.fds[2], frame.size()), frame);
   // Nothing else happens: the message goes while the server waits, not at the next input.
   for (int tries = 0; (tries < 500) && (ended.load() == 0); tries++) usleep(10000);
   // One and not two: the tag is added once on receipt, however many sessions the message then
   // goes to.
   EXPECT_EQ(ended.load(), 1);

   // And so does each later one.
   ASSERT_TRUE(SendAll(c.fds[1], frame));
   EXPECT_EQ(ReadBytes(c.fds[0], frame.size()), frame);
   EXPECT_EQ(ReadBytes(c.fds[2], frame.size()), frame);
   // Waits up to 500 times 10 ms, or 5 seconds, and stops as soon as the second tag has ended. No
   // further input is sent meanwhile, as that could itself cause the release.
   for (int tries = 0; (tries < 500) && (ended.load() < 2); tries++) usleep(10000);
   EXPECT_EQ(ended.load(), 2);
   thread.Stop();
   server.Cleanup();
}

}  // namespace
