// Session and server bookkeeping without a running loop (or with a short one):
// IDs, sessions without a gateway, policy installation, descriptions,
// attach failures, lame ducks, disconnection and socket options.
#include "ReflectTestSupport.h"

#include <fcntl.h>

#include "util/LoopbackSockets.h"
#include "util/alloc_hook_support.h"

#include "reflector/RateLimitSessionIOPolicy.h"

using namespace norvex;
using namespace norvex_test;

namespace {

// Constructed during static initialization, so the setup is in place before the first test body
// runs and stays until the process ends.
CompleteSetupSystem _setup;

// Counts the holder notifications a session sends when a policy is installed or removed, and keeps
// which side the latest one named. The tests read the fields directly through a typed Ref to the
// same object.
class CountingPolicy : public RateLimitSessionIOPolicy
{
public:
   CountingPolicy() : RateLimitSessionIOPolicy(1000, 2048) {}
   int _added = 0, _removed = 0;
   bool _lastWasInput = false;
   virtual void PolicyHolderAdded(const PolicyHolder & h) override {_added++; _lastWasInput = h.IsInput();}
   virtual void PolicyHolderRemoved(const PolicyHolder & h) override {_removed++; _lastWasInput = h.IsInput();}
};

// Exposes the lame-duck step for tests that drive the registry by hand.
class TestServer : public ReflectServer
{
public:
   using ReflectServer::ClearLameDucks;
};

// Refuses to attach, which makes AddNewSession() and ReplaceSession() take their failure paths
// after the session itself was built normally.
class FailingSession : public DumbReflectSession
{
public:
   virtual status_t AttachedToServer() override {return STATUS_ERROR;}
};

// The test frames written byte by byte (so that the test thread never touches the pools while a
// server thread runs) are what the library itself makes of the same messages.
TEST(ReflectTestFrames, AreTheLibrarysOwnFlattening)
{
   // The values cover an ordinary number, a negative one, whose upper bytes are all set, and the
   // largest int32, so a slip in byte order or sign handling would show up in one of the frames.
   const struct {uint32 what; const char * name; int32 value;} cases[] = {{WHAT_WELCOME, "port", 2960}, {WHAT_CHAT, "n", -7}, {WHAT_END_SESSION, "n", 0x7FFFFFFF}};
   for (const auto & c : cases)
   {
      Ref<Message> m = GetMessageFromPool(c.what);
      ASSERT_EQ(m()->AddInt32(c.name, c.value), STATUS_OK);
      EXPECT_EQ(MakeInt32Frame(c.what, c.name, c.value), MakeFrame(m)) << c.name;
   }
   EXPECT_EQ(WelcomeFrame(2960), MakeInt32Frame(WHAT_WELCOME, "port", 2960));
}

TEST(ReflectSession, IdsCountUpAndAFailedAttachStillUsesItsNumber)
{
   TestServer server;
   Ref<CapturingLogCallback> log(new CapturingLogCallback);
   ASSERT_EQ(PutLogCallback(log), STATUS_OK);
   // Reading the counter does not use up a number: the next session constructed gets exactly this
   // value. It must therefore be read before the three sessions are made.
   const uint32 first = AbstractReflectSession::GetNextSessionID();
   Ref<AbstractReflectSession> a(new DumbReflectSession);
   Ref<AbstractReflectSession> f(new FailingSession);
   Ref<AbstractReflectSession> b(new DumbReflectSession);
   // The numbers are given at construction, not on attaching, so they can be checked before the
   // server has seen any of the sessions.
   EXPECT_EQ(std::string(a()->GetSessionIDString()), std::to_string(first));
   EXPECT_EQ(std::string(f()->GetSessionIDString()), std::to_string(first + 1));
   EXPECT_EQ(std::string(b()->GetSessionIDString()), std::to_string(first + 2));
   EXPECT_EQ(server.AddNewSession(a, -1), STATUS_OK);
   EXPECT_EQ(server.AddNewSession(f, -1), STATUS_ERROR);
   EXPECT_EQ(server.AddNewSession(b, -1), STATUS_OK);
   EXPECT_EQ(server.AddNewSession(b, -1), STATUS_ERROR);  // attached already
   // Only a and b count. The refused session was taken out again, and the second attempt to add b
   // did not enter it twice.
   EXPECT_EQ(server.GetNumSessions(), 2u);
   EXPECT_EQ(server.GetSession(f()->GetSessionIDString())(), nullptr);
   EXPECT_FALSE(f()->IsAttachedToServer());
   // When f is refused only a is attached, hence 1 left. Adding b afterwards brings the total in
   // the next message to 2.
   EXPECT_TRUE(log()->Contains(std::string("Dumb Session ") + std::to_string(first + 1) + " to [<unknown>:0] aborted startup (1 left)"));
   EXPECT_TRUE(log()->Contains(std::string("New Dumb Session ") + std::to_string(first + 2) + " to [<unknown>:0] (2 total)"));
   (void) RemoveLogCallback(log);
   // Cleanup() detaches the sessions while the server still exists. Destroying a session that is
   // still attached is a fatal assertion, as the last test here shows.
   server.Cleanup();
}

TEST(ReflectSession, WithoutAGateway)
{
   TestServer server;
   Ref<AbstractReflectSession> s(new DumbReflectSession);
   EXPECT_FALSE(s()->HasBytesToOutput());
   EXPECT_FALSE(s()->IsReadyForInput());
   // Having no gateway is not an error for I/O: both calls report zero bytes instead of a negative
   // result.
   EXPECT_EQ(s()->DoInput(*s(), 100), 0);
   EXPECT_EQ(s()->DoOutput(100), 0);
   EXPECT_EQ(s()->GetSessionSelectSocket(), -1);
   EXPECT_EQ(s()->GetOutputStallLimit(), TIME_NEVER);
   // A socket of -1 attaches the session without a connection. It counts as attached, but there is
   // no peer address to name, so the host name reads "<unknown>".
   ASSERT_EQ(server.AddNewSession(s, -1), STATUS_OK);
   EXPECT_EQ(std::string(s()->GetHostName()), "<unknown>");
   // Attached but without a gateway there is nowhere to queue the message, so the call fails
   // softly. The same call on a detached session is fatal instead.
   EXPECT_EQ(s()->AddOutgoingMessage(GetMessageFromPool(1)), STATUS_ERROR);
   EXPECT_EQ(s()->Reconnect(), STATUS_ERROR);  // not an outgoing session
   server.Cleanup();
}

// Takes what other sessions pass to it one message at a time, keeping every other one.
class PickySession : public DumbReflectSession
{
public:
   virtual void MessageReceivedFromSession(AbstractReflectSession & from, const Ref<Message> & msg, void * userData) override
   {
      // Only the address is kept, not a reference. That is enough for comparing identities as long
      // as the test itself keeps the messages alive.
      _seen.push_back(msg());
      // The size is taken after the push, so the 1st, 3rd, 5th message and so on are passed to the
      // base class. The count runs on across batches and does not start afresh with each.
      if ((_seen.size() % 2) == 1) DumbReflectSession::MessageReceivedFromSession(from, msg, userData);
   }
   std::vector<const Message *> _seen;
};

// Lists the messages waiting on a session's gateway, in queue order, by address, so a copied
// message would not compare equal. The session must have a gateway, since it is used unchecked.
std::vector<const Message *> QueuedOn(const AbstractReflectSession & s)
{
   std::vector<const Message *> v;
   const Queue<Ref<Message> > & q = s.GetGateway()->GetOutgoingMessageQueue();
   for (uint32 i = 0; i < q.GetNumItems(); i++) v.push_back(q[i]());
   return v;
}

// No session here has a socket and no loop runs, so whatever gets queued stays in the queues and
// can be inspected afterwards.
TEST(ReflectSession, ABatchReachesEveryReceiverInOrderThroughItsOwnOperations)
{
   TestServer server;
   server.SetDoLogging(false);
   // Wraps the raw session in a Ref at once, which then owns it. The raw pointers kept by the test
   // stay valid only while the returned Ref, or the server, holds the session.
   auto attach = [&server](AbstractReflectSession * raw, bool hosed) -> Ref<AbstractReflectSession>
   {
      Ref<AbstractReflectSession> s(raw);
      Ref<AbstractMessageIOGateway> gw(new MessageIOGateway);
      if (hosed) gw()->SetHosed();
      // The gateway goes in before the session is attached, already marked as hosed where the test
      // wants a broken receiver, so the session never spends time attached in a different state.
      s()->SetGateway(gw);
      EXPECT_EQ(server.AddNewSession(s, -1), STATUS_OK);
      return s;
   };
   DumbReflectSession * senderRaw = new DumbReflectSession;
   Ref<AbstractReflectSession> sender = attach(senderRaw, false);
   Ref<AbstractReflectSession> plain1 = attach(new DumbReflectSession, false);
   PickySession * pickyRaw = new PickySession;
   Ref<AbstractReflectSession> picky = attach(pickyRaw, false);
   Ref<AbstractReflectSession> broken = attach(new DumbReflectSession, true);
   Ref<AbstractReflectSession> plain2 = attach(new DumbReflectSession, false);
   // A queue that is not empty shows that a batch is appended behind what is waiting, and neither
   // replaces it nor jumps ahead.
   ASSERT_EQ(plain2()->AddOutgoingMessage(GetMessageFromPool(9)), STATUS_OK);  // already waiting there

   std::vector<Ref<Message> > msgs;
   for (uint32 i = 0; i < 5; i++) msgs.push_back(GetMessageFromPool(100 + i));
   std::vector<const Message *> all;
   // Every check below compares with these addresses, so it covers the order of the messages and
   // also that receivers share the sender's objects.
   for (const Ref<Message> & m : msgs) all.push_back(m());
   // The first round leaves the sender out, the second includes it. The same five messages are
   // sent both times, so receivers must accept a message they already hold.
   for (int round = 0; round < 2; round++)
   {
      senderRaw->SetReflectToSelf(round == 1);
      senderRaw->BeginMessageReceivedFromGatewayBatch();
      for (const Ref<Message> & m : msgs) senderRaw->MessageReceivedFromGateway(m, nullptr);
      // The queue still has its size from before the batch: 0 in the first round, 5 in the second.
      // Messages showing up here would mean they were passed on one by one.
      EXPECT_EQ(QueuedOn(*plain1()).size(), round * all.size()) << "passed on when the batch ends";
      senderRaw->EndMessageReceivedFromGatewayBatch();
   }

   std::vector<const Message *> twice = all;
   twice.insert(twice.end(), all.begin(), all.end());
   EXPECT_EQ(QueuedOn(*plain1()), twice);
   std::vector<const Message *> after9 = twice;
   after9.insert(after9.begin(), QueuedOn(*plain2())[0]);
   EXPECT_EQ(QueuedOn(*plain2()), after9);
   EXPECT_EQ(QueuedOn(*sender()), all) << "only while reflecting to itself";
   EXPECT_EQ(pickyRaw->_seen, twice) << "a subclass gets each message through its own operation";
   // This session sees ten messages and keeps the odd positions. Positions 1, 3 and 5 are messages
   // 0, 2 and 4 of the first round; positions 7 and 9 are messages 1 and 3 of the second. Each
   // message is thus queued here exactly once.
   EXPECT_EQ(QueuedOn(*picky()), (std::vector<const Message *>{all[0], all[2], all[4], all[1], all[3]}));
   // A hosed gateway takes nothing, and its presence among the receivers does not stop the batch
   // from reaching plain2, which was attached after it.
   EXPECT_TRUE(QueuedOn(*broken()).empty());
   // Each queue holding a message counts once per time it holds it.
   for (uint32 i = 0; i < 5; i++) EXPECT_EQ(msgs[i]()->GetQueuedCount(), 2u + 2u + 1u + 1u) << i;
   server.Cleanup();
   // Dropping the last references destroys the sessions along with their gateways and queues,
   // which must bring each message's queued count back to zero although msgs still holds the
   // messages.
   for (Ref<AbstractReflectSession> * r : {&sender, &plain1, &picky, &broken, &plain2}) r->Reset();
   for (uint32 i = 0; i < 5; i++) EXPECT_EQ(msgs[i]()->GetQueuedCount(), 0u) << i;
}

TEST(ReflectSession, InstallingPolicies)
{
   Ref<CountingPolicy> p(new CountingPolicy);
   // Both references share one object: p gives access to the counters, while pRef has the type the
   // setters take.
   Ref<AbstractSessionIOPolicy> pRef(p());
   {
      // The inner scope ends the session's life before the last check, so that its destructor is
      // what removes the remaining policy.
      Ref<AbstractReflectSession> s(new DumbReflectSession);
      EXPECT_EQ(s()->GetMaxInputChunk(), NO_LIMIT);
      s()->SetInputPolicy(pRef);
      EXPECT_EQ(p()->_added, 1);
      EXPECT_TRUE(p()->_lastWasInput);
      // The policy has allowed nothing so far, so the chunk is 0. This differs from NO_LIMIT,
      // which is what a session without a policy reports.
      EXPECT_EQ(s()->GetMaxInputChunk(), 0u);
      s()->SetInputPolicy(pRef);  // the same object: nothing happens
      EXPECT_EQ(p()->_added, 1);
      EXPECT_EQ(p()->_removed, 0);
      // An empty reference uninstalls the policy: the old one is told, and the session goes back
      // to unlimited input.
      s()->SetInputPolicy(Ref<AbstractSessionIOPolicy>());
      EXPECT_EQ(p()->_removed, 1);
      EXPECT_EQ(s()->GetMaxInputChunk(), NO_LIMIT);
      s()->SetOutputPolicy(pRef);
      EXPECT_FALSE(p()->_lastWasInput);
      EXPECT_EQ(s()->GetMaxOutputChunk(), 0u);
   }
   EXPECT_EQ(p()->_removed, 2);  // the destructor removed the output policy
}

// A session keeps its policies in a block made with the first one; when that
// block cannot be made, the policy is not installed and nothing else changes.
class PolicyBlockTest : public AllocHookTest {};

TEST_F(PolicyBlockTest, FirstPolicyNeedsItsBlock)
{
   Ref<CountingPolicy> p(new CountingPolicy);
   Ref<AbstractSessionIOPolicy> pRef(p());
   Ref<AbstractReflectSession> s(new DumbReflectSession);
   s()->SetInputPolicy(Ref<AbstractSessionIOPolicy>());   // none to none: nothing to keep
   // The hook has recorded no request, so setting an empty policy on a session that has none does
   // not create the block.
   EXPECT_TRUE(AllocSizes().empty());

   // Failure is switched on only around the one call under test and off again before any check, so
   // that nothing else meets a failing allocation.
   FailAllocations(true);
   StartCapture();
   s()->SetInputPolicy(pRef);
   const std::string out = EndCapture();
   FailAllocations(false);
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (reflector/AbstractReflectSession:"), std::string::npos) << out;
   EXPECT_EQ(s()->GetInputPolicy()(), nullptr);
   EXPECT_EQ(s()->GetMaxInputChunk(), NO_LIMIT);
   // The policy was not told of a holder it never got. A notification here would leave it with a
   // count that no removal balances.
   EXPECT_EQ(p()->_added, 0);

   s()->SetOutputPolicy(pRef);
   s()->SetInputPolicy(pRef);
   EXPECT_EQ(AllocSizes().size(), 2u);   // the failed try and the one block for both
   EXPECT_EQ(s()->GetInputPolicy()(), p());
   EXPECT_EQ(s()->GetOutputPolicy()(), p());
   EXPECT_EQ(p()->_added, 2);
   // This was the only reference, so the session is destroyed here, and its destructor must report
   // both the input and the output side as removed.
   s.Reset();
   EXPECT_EQ(p()->_removed, 2);
}

TEST(ReflectSession, DescriptionsOfAcceptedAndOutgoingSessions)
{
   uint16 listenPort = 0;
   const int listener = CreateAcceptingSocket(0, 5, &listenPort, 0x7F000001);
   ASSERT_GE(listener, 0);
   ReflectServer server;
   Ref<AbstractReflectSession> out(new DumbReflectSession);
   // Nobody accepts and no loop runs. The system can complete the connection from the listen
   // backlog, and the session already has its socket and description.
   ASSERT_EQ(server.AddNewConnectSession(out, 0x7F000001, listenPort), STATUS_OK);
   EXPECT_EQ(std::string(out()->GetSessionDescriptionString()()),
             std::string("Dumb Session ") + out()->GetSessionIDString() + " to [127.0.0.1:" + std::to_string(listenPort) + "]");
   EXPECT_EQ(out()->GetAsyncConnectIP(), 0x7F000001u);
   // The port being connected to shows up in the description, but GetPort() stays 0 for an
   // outgoing session.
   EXPECT_EQ(out()->GetPort(), 0);
   // outgoing sockets are close-on-exec and have Nagle off
   const int sock = out()->GetSessionSelectSocket();
   ASSERT_GE(sock, 0);
   EXPECT_TRUE(fcntl(sock, F_GETFD) & FD_CLOEXEC);
   int nodelay = 0;
   socklen_t len = sizeof(nodelay);
   ASSERT_EQ(getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
   EXPECT_NE(nodelay, 0);
   server.Cleanup();
   close(listener);
}

TEST(ReflectSession, LameDucksAreDetachedOnceAndOnlyWhenAttached)
{
   TestServer server;
   Ref<CapturingLogCallback> log(new CapturingLogCallback);
   ASSERT_EQ(PutLogCallback(log), STATUS_OK);
   Ref<AbstractReflectSession> a(new DumbReflectSession), b(new DumbReflectSession), loose(new DumbReflectSession);
   ASSERT_EQ(server.AddNewSession(a, -1), STATUS_OK);
   ASSERT_EQ(server.AddNewSession(b, -1), STATUS_OK);
   // Ending a session only marks it. The second call for the same session must not lead to a
   // second detach, which the count of one "Closed" message below confirms.
   server.EndSession(a());
   server.EndSession(a());
   server.EndSession(loose());  // not attached: ignored
   EXPECT_EQ(server.GetNumSessions(), 2u);  // still attached until the lame ducks are cleared
   EXPECT_TRUE(a()->IsAttachedToServer());
   EXPECT_EQ(server.ClearLameDucks(), STATUS_OK);
   EXPECT_EQ(server.GetNumSessions(), 1u);
   EXPECT_FALSE(a()->IsAttachedToServer());
   EXPECT_EQ(log()->Count("Closed Dumb Session"), 1u);
   EXPECT_TRUE(log()->Contains("(1 left)"));
   server.EndServer();
   // Once the end of the server has been asked for, the same step reports STATUS_ERROR, even
   // though no further session was ended in between.
   EXPECT_EQ(server.ClearLameDucks(), STATUS_ERROR);
   (void) RemoveLogCallback(log);
   server.Cleanup();
}

TEST(ReflectSession, ReplaceSessionMovesTheConnection)
{
   TestServer server;
   // x goes to the session, which then owns it, so the test closes only the far end y.
   int x, y;
   ASSERT_EQ(CreateConnectedSocketPair(x, y), STATUS_OK);
   Ref<AbstractReflectSession> oldS(new DumbReflectSession), newS(new DumbReflectSession);
   ASSERT_EQ(server.AddNewSession(oldS, x), STATUS_OK);
   // The address is noted to prove later that the very same gateway moved over, and not a new one
   // made for the same socket.
   AbstractMessageIOGateway * gw = oldS()->GetGateway();
   const std::string host = oldS()->GetHostName();
   ASSERT_EQ(oldS()->ReplaceSession(newS), STATUS_OK);
   EXPECT_EQ(newS()->GetGateway(), gw);
   EXPECT_EQ(oldS()->GetGateway(), nullptr);
   EXPECT_EQ(std::string(newS()->GetHostName()), host);
   EXPECT_EQ(server.ClearLameDucks(), STATUS_OK);
   EXPECT_EQ(server.GetNumSessions(), 1u);
   EXPECT_EQ(newS()->GetSessionSelectSocket(), x);  // the connection lives on
   server.Cleanup();
   close(y);
}

// A session that notes the usual root path and then refuses to attach.
class RootPathThenFailSession : public DumbReflectSession
{
public:
   virtual status_t AttachedToServer() override
   {
      // The path is put together inside AttachedToServer() because GetHostName() may only be
      // called while attached; on a detached session it is a fatal assertion.
      const std::string p = std::string("/") + GetHostName() + "/" + GetSessionIDString();
      SetSessionRootPath(String(p.c_str()));
      return STATUS_ERROR;
   }
};

// Host names are held inline up to 15 characters and on the heap beyond; the
// usual root path "/<host>/<id>" is only noted, and must read back the same,
// also after the host name has changed.
TEST(ReflectSession, HostNamesAndRootPathsOfAnyLength)
{
   // The empty entry stands for no remapping, where the host reads 127.0.0.1. Lengths 15 and 16
   // lie on either side of the inline limit, and 200 is far beyond it.
   const std::string names[] = {"", "h", "fifteen-chars-x", "sixteen-chars-xy", std::string(200, 'n')};
   for (const std::string & name : names)
   {
      TestServer server;
      // The remapping is entered before the session is added, since the host name is expected to
      // be settled once AddNewSession() returns.
      if (name.size() > 0) {ASSERT_EQ(server.GetAddressRemappingTable().Put(0x7F000001, String(name.c_str())), STATUS_OK);}
      int x, y;
      ASSERT_EQ(CreateConnectedSocketPair(x, y), STATUS_OK);
      Ref<AbstractReflectSession> s(new DumbReflectSession);
      EXPECT_EQ(s()->GetSessionRootPath().Length(), 0u);
      ASSERT_EQ(server.AddNewSession(s, x), STATUS_OK);
      const std::string host = (name.size() > 0) ? name : "127.0.0.1";
      EXPECT_EQ(std::string(s()->GetHostName()), host);
      EXPECT_NE(std::string(s()->GetSessionDescriptionString()()).find("[" + host + ":"), std::string::npos);

      const std::string usual = "/" + host + "/" + s()->GetSessionIDString();
      // The list mixes the usual path with near misses that must not be taken for it. For host h
      // and ID 7 these are "/h/7", "/h/", "/h/70" and "/x/h/7". The usual path comes twice, so it
      // is also set after a different one.
      const std::string others[] = {usual, "/" + host + "/", "/" + host + "/" + s()->GetSessionIDString() + "0", "/x" + usual, usual, "/other/path", ""};
      for (const std::string & p : others)
      {
         s()->SetSessionRootPath(String(p.c_str()));
         EXPECT_EQ(std::string(s()->GetSessionRootPath()()), p);
         EXPECT_EQ(std::string(s()->GetSessionRootPath()()), p);   // read twice: made into text once
      }
      // Goes back to the usual path, so that the failed replacement below is tried while the path
      // is only noted and not stored as text.
      s()->SetSessionRootPath(String(usual.c_str()));

      // A replacement that sets the usual root path and then fails gets its host name cleared.
      Ref<AbstractReflectSession> failing(new RootPathThenFailSession);
      const std::string failingPath = "/" + host + "/" + failing()->GetSessionIDString();
      EXPECT_EQ(s()->ReplaceSession(failing), STATUS_ERROR);
      // The path was noted in terms of a host name that is gone by now, so it must have been
      // turned into text before the name was cleared.
      EXPECT_EQ(std::string(failing()->GetSessionRootPath()()), failingPath);
      EXPECT_EQ(std::string(s()->GetHostName()), host);
      EXPECT_EQ(std::string(s()->GetSessionRootPath()()), usual);
      server.Cleanup();
      close(y);
   }
}

// Ends the loop once its time has come.
class Timer : public PulseNode
{
public:
   // Keeps a plain reference, so the server must outlive the timer, and the timer has to be taken
   // out of the pulse tree before it goes out of scope.
   Timer(ReflectServer & s, uint64 at) : _server(s), _at(at) {}
   virtual uint64 GetPulseTime(uint64, uint64) override {return _at;}
   virtual void Pulse(uint64, uint64) override {_server.EndServer();}
private:
   ReflectServer & _server;
   uint64 _at;
};

// A gateway that wants a pulse at a given time and counts its pulses.
class PulsingGateway : public MessageIOGateway
{
public:
   uint64 _at = TIME_NEVER;
   int _pulses = 0;
   uint64 _pulsedAt = 0;
   virtual uint64 GetPulseTime(uint64, uint64) override {return _at;}
   // Setting the time back to TIME_NEVER makes each scheduled time yield one pulse. With the old
   // time left in place the gateway would be due again at once.
   virtual void Pulse(uint64 now, uint64) override {_pulses++; _pulsedAt = now; _at = TIME_NEVER;}
};

TEST(ReflectSession, FailedReplacementLeavesTheOldSessionWhole)
{
   TestServer server;
   int x, y;
   ASSERT_EQ(CreateConnectedSocketPair(x, y), STATUS_OK);
   Ref<AbstractReflectSession> oldS(new DumbReflectSession), failing(new FailingSession);
   PulsingGateway * gw = new PulsingGateway;
   Ref<AbstractMessageIOGateway> gwRef(gw);
   // The socket sits in the gateway from the start, which is why the session is added with -1
   // below.
   gw->SetDataIO(Ref<DataIO>(new TCPSocketDataIO(x, false)));
   oldS()->SetGateway(gwRef);
   ASSERT_EQ(server.AddNewSession(oldS, -1), STATUS_OK);
   EXPECT_EQ(oldS()->ReplaceSession(failing), STATUS_ERROR);
   EXPECT_EQ(oldS()->GetGateway(), gw);
   EXPECT_EQ(failing()->GetGateway(), nullptr);
   // the old session's gateway still pulses in the loop
   gw->_at = system_time() + 20000;
   // The field _at is changed from outside, so the pulse tree has to be told to ask GetPulseTime()
   // again; it could otherwise go on using TIME_NEVER.
   gw->InvalidatePulseTime();
   // The timer is due long after the gateway, at +300000 against +20000, so a pulse that came only
   // with the timer's wakeup can be told from one on time.
   const uint64 timerAt = system_time() + 300000;
   Timer timer(server, timerAt);
   ASSERT_EQ(server.PutPulseChild(&timer), STATUS_OK);
   EXPECT_EQ(server.ServerProcessLoop(), STATUS_OK);
   (void) server.RemovePulseChild(&timer);
   EXPECT_EQ(gw->_pulses, 1);
   EXPECT_LT(gw->_pulsedAt, timerAt);  // on time, not merely when something else woke the loop
   server.Cleanup();
   close(y);
}

// The order of work within a pass: each session's pulse, then its input, in
// attach order; then the server's pulse; then the factories' pulses.
std::vector<std::string> _events;

// Records its own pulse and input as named events. It starts with _due at 0, which is long past,
// so it is pulsed in the first pass and never again. Input is swallowed, so sessions cause no
// traffic among themselves.
class OrderSession : public DumbReflectSession
{
public:
   explicit OrderSession(const char * name) : _name(name) {}
   virtual uint64 GetPulseTime(uint64, uint64) override {return _due;}
   virtual void Pulse(uint64, uint64) override {_events.push_back(std::string("pulse ") + _name); _due = TIME_NEVER;}
   virtual void MessageReceivedFromGateway(const Ref<Message> &, void *) override {_events.push_back(std::string("input ") + _name);}
   uint64 _due = 0;
private:
   // Only the pointer is kept, so the name must outlive the session. The tests pass string
   // literals.
   const char * _name;
};

class OrderServer : public ReflectServer
{
public:
   virtual uint64 GetPulseTime(uint64, uint64) override {return _due;}
   virtual void Pulse(uint64, uint64) override
   {
      _events.push_back("pulse server");
      _due = TIME_NEVER;
      for (int fd : _writeTo) (void) SendAll(fd, _frame);  // readable by the next wait, in this order
   }
   uint64 _due = 0;
   std::vector<int> _writeTo;
   std::string _frame;
};

class OrderFactory : public DumbReflectSessionFactory
{
public:
   explicit OrderFactory(int passes = 1) : _passesLeft(passes) {}
   // There are three states. At first _due is 0 and the factory is overdue, after a pulse it is 1
   // and the factory is due right away in the next pass, and TIME_NEVER stops it for good.
   virtual uint64 GetPulseTime(uint64 now, uint64) override {return (_due == TIME_NEVER) ? TIME_NEVER : ((_due != 0) ? now : 0);}
   virtual void Pulse(uint64, uint64) override
   {
      _events.push_back("pulse factory");
      _due = 1;
      // Ends the server after the given number of pulses. With 2 passes, the first pulse leaves 1
      // and stays due, while the second reaches 0 and calls EndServer().
      if (--_passesLeft == 0) {_due = TIME_NEVER; EndServer();}
   }
   uint64 _due = 0;
   int _passesLeft;
};

TEST(ReflectSession, OrderOfWorkInAPass)
{
   // The event list is shared by the tests at file scope, so each one has to start by emptying it.
   _events.clear();
   OrderServer server;
   uint16 port = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new OrderFactory), port), STATUS_OK);
   const std::string frame = MakeNumberedFrame(WHAT_CHAT, 1);
   std::vector<int> peers;
   for (const char * name : {"one", "two", "three"})
   {
      int a, b;
      ASSERT_EQ(CreateConnectedSocketPair(a, b), STATUS_OK);
      peers.push_back(b);
      ASSERT_TRUE(SendAll(b, frame));
      ASSERT_EQ(server.AddNewSession(Ref<AbstractReflectSession>(new OrderSession(name)), a), STATUS_OK);
   }
   usleep(20000);  // the frames are there before the first wait
   EXPECT_EQ(server.ServerProcessLoop(), STATUS_OK);
   // Pulse and input of one session come together before the next session has its turn; they are
   // not done as one round of pulses and one of input. The factory's pulse ends the loop after
   // this single pass.
   const std::vector<std::string> expected = {"pulse one", "input one", "pulse two", "input two", "pulse three", "input three", "pulse server", "pulse factory"};
   EXPECT_EQ(_events, expected);
   server.Cleanup();
   for (int fd : peers) close(fd);
}

TEST(ReflectSession, ReadySessionsAreHandledInAttachOrder)
{
   _events.clear();
   OrderServer server;
   uint16 port = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new OrderFactory(2)), port), STATUS_OK);
   const std::string frame = MakeNumberedFrame(WHAT_CHAT, 1);
   server._frame = frame;
   std::vector<int> peers;
   for (const char * name : {"one", "two", "three", "four"})
   {
      int a, b;
      ASSERT_EQ(CreateConnectedSocketPair(a, b), STATUS_OK);
      peers.push_back(b);
      OrderSession * s = new OrderSession(name);
      // With their own pulses turned off, the sessions contribute only input events. This has to
      // be set before attaching, as the default makes them due at once.
      s->_due = TIME_NEVER;
      ASSERT_EQ(server.AddNewSession(Ref<AbstractReflectSession>(s), a), STATUS_OK);
   }
   // after the first pass (when they are idle) they become readable in another order than they were attached
   for (int i : {3, 1, 0, 2}) server._writeTo.push_back(peers[static_cast<size_t>(i)]);
   EXPECT_EQ(server.ServerProcessLoop(), STATUS_OK);
   // In the first pass the sessions are idle, and the server's pulse writes to four, two, one and
   // three in turn. The second pass still reads them as one, two, three, four, and the factory's
   // second pulse then ends the loop.
   const std::vector<std::string> expected = {"pulse server", "pulse factory", "input one", "input two", "input three", "input four", "pulse factory"};
   EXPECT_EQ(_events, expected);
   server.Cleanup();
   for (int fd : peers) close(fd);
}

class StubbornSession : public TestSession
{
public:
   StubbornSession() : TestSession(nullptr, TIME_NEVER, 0) {}
   // Returning false keeps the session attached after its connection has gone.
   virtual bool ClientConnectionClosed() override {return false;}
};
class StubbornFactory : public ReflectSessionFactory
{
public:
   virtual AbstractReflectSession * CreateSession(const String &) override {return new StubbornSession;}
};

TEST(ReflectSession, SessionThatSurvivesItsConnectionIsShutDownAndLogged)
{
   ReflectServer server;
   uint16 port = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new StubbornFactory), port), STATUS_OK);
   Ref<CapturingLogCallback> log(new CapturingLogCallback);
   ASSERT_EQ(PutLogCallback(log), STATUS_OK);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());
   const int a = ConnectAndWelcome(port, WelcomeFrame(port));
   const int b = ConnectAndWelcome(port, WelcomeFrame(port));
   ASSERT_GE(a, 0);
   ASSERT_GE(b, 0);
   // Closing the client end makes the server see a broken connection, which the session declines
   // to end on.
   close(a);
   const std::string chat = MakeNumberedFrame(WHAT_CHAT, 9);
   // b's message goes round after a's close was seen; a's session takes no part in I/O any more
   usleep(50000);
   // The pause before this gives the server time to notice the close first. Passing the message on
   // must then cope with a session that has lost its connection.
   ASSERT_TRUE(SendAll(b, chat));
   usleep(50000);
   // The server's thread must have stopped before the test looks at the session table, which that
   // thread uses while it runs.
   thread.Stop();
   (void) RemoveLogCallback(log);
   EXPECT_EQ(log()->Count("was severed."), 1u);
   EXPECT_EQ(server.GetNumSessions(), 2u);
   uint32 withoutSocket = 0;
   HashtableIterator<const char *, Ref<AbstractReflectSession> > iter = server.GetSessions();
   Ref<AbstractReflectSession> s;
   while (iter.GetNextValue(s) == STATUS_OK)
   {
      const int sock = s()->GetSessionSelectSocket();
      if (sock < 0) {withoutSocket++; continue;}
      // accepted sockets are close-on-exec and have Nagle off
      EXPECT_TRUE(fcntl(sock, F_GETFD) & FD_CLOEXEC);
      int nodelay = 0;
      socklen_t len = sizeof(nodelay);
      ASSERT_EQ(getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
      EXPECT_NE(nodelay, 0);
   }
   EXPECT_EQ(withoutSocket, 1u);
   // The reference may still hold a session from the iteration, and it is dropped before Cleanup()
   // so that it does not keep that session alive.
   s.Reset();
   server.Cleanup();
   close(b);
}

// An outgoing session that says hello whenever its connect completes and
// reconnects when the connection breaks (a limited number of times).
constexpr uint32 WHAT_CONNECTED = 0x434f4e4e;  // 'CONN'
class ReconnectingSession : public DumbReflectSession
{
public:
   explicit ReconnectingSession(int reconnects) : _reconnectsLeft(reconnects) {}
   int _completed = 0;
   int _reconnectsLeft;
   virtual void AsyncConnectCompleted() override
   {
      _completed++;
      (void) AddOutgoingMessage(GetMessageFromPool(WHAT_CONNECTED));
   }
   virtual bool ClientConnectionClosed() override
   {
      // The counter is tested before it is lowered. Starting from 1, the first break reconnects
      // and leaves 0, and the second finds 0 and lets the session end. A Reconnect() that fails at
      // once also ends it.
      if ((_reconnectsLeft-- > 0) && (Reconnect() == STATUS_OK)) return false;
      return true;
   }
};

TEST(ReflectSession, OutgoingSessionConnectsAndReconnects)
{
   // The expected bytes are made before the server's thread starts, because building a message
   // uses the pools, which the test thread must leave alone while the server runs.
   const std::string hello = MakeFrame(GetMessageFromPool(WHAT_CONNECTED));
   uint16 listenPort = 0;
   const int listener = CreateAcceptingSocket(0, 5, &listenPort, 0x7F000001);
   ASSERT_GE(listener, 0);
   ReflectServer server;
   ReconnectingSession * rs = new ReconnectingSession(1);
   Ref<AbstractReflectSession> out(rs);
   ASSERT_EQ(server.AddNewConnectSession(out, 0x7F000001, listenPort), STATUS_OK);
   Ref<CapturingLogCallback> log(new CapturingLogCallback);
   ASSERT_EQ(PutLogCallback(log), STATUS_OK);
   {
      ServerThread thread(server);
      ASSERT_TRUE(thread.Start());
      struct pollfd p = {listener, POLLIN, 0};
      // Waiting with a limit of five seconds turns a connection that never comes into a failed
      // test; a bare accept() would hang.
      ASSERT_EQ(poll(&p, 1, 5000), 1);
      const int c1 = accept(listener, nullptr, nullptr);
      ASSERT_GE(c1, 0);
      EXPECT_EQ(ReadBytes(c1, hello.size()), hello);
      close(c1);  // the session reconnects
      ASSERT_EQ(poll(&p, 1, 5000), 1);
      const int c2 = accept(listener, nullptr, nullptr);
      ASSERT_GE(c2, 0);
      EXPECT_EQ(ReadBytes(c2, hello.size()), hello);
      close(c2);  // no reconnect left: the session ends
      usleep(100000);
      thread.Stop();
   }
   (void) RemoveLogCallback(log);
   // The session has left the server by now, but out still refers to it, so rs is valid. The two
   // completions are the first connect and the one reconnect.
   EXPECT_EQ(rs->_completed, 2);
   EXPECT_EQ(server.GetNumSessions(), 0u);
   EXPECT_TRUE(log()->Contains("Closed Dumb Session"));
   EXPECT_TRUE(log()->Contains(std::string(" to [127.0.0.1:") + std::to_string(listenPort) + "]"));
   server.Cleanup();
   close(listener);
}

TEST(ReflectSession, FailedConnectIsLoggedForASessionThatStays)
{
   ClosedLoopbackPort closed;
   ASSERT_NE(closed.port, 0);
   ReflectServer server;
   ReconnectingSession * rs = new ReconnectingSession(0);
   Ref<AbstractReflectSession> out(rs);
   // Differs from its base only in staying after a failure, so the two sessions meet the same
   // refused connect with opposite answers.
   class Stays : public ReconnectingSession
   {
   public:
      Stays() : ReconnectingSession(0) {}
      virtual bool ClientConnectionClosed() override {return false;}
   };
   Ref<AbstractReflectSession> stays(new Stays);
   const status_t r1 = server.AddNewConnectSession(out, 0x7F000001, closed.port);
   const status_t r2 = server.AddNewConnectSession(stays, 0x7F000001, closed.port);
   // A connect to the local host may be refused within the call itself. There is then no later
   // failure for the loop to report, so the test has nothing to observe.
   if ((r1 != STATUS_OK) || (r2 != STATUS_OK)) GTEST_SKIP() << "the connect failed at once";
   Ref<CapturingLogCallback> log(new CapturingLogCallback);
   ASSERT_EQ(PutLogCallback(log), STATUS_OK);
   {
      ServerThread thread(server);
      ASSERT_TRUE(thread.Start());
      usleep(200000);
      thread.Stop();
   }
   (void) RemoveLogCallback(log);
   EXPECT_EQ(rs->_completed, 0);
   EXPECT_EQ(server.GetNumSessions(), 1u);  // the one that stays
   // Two connects failed but only one such message is expected: it belongs to the session that
   // stays.
   EXPECT_EQ(log()->Count("failed."), 1u);
   EXPECT_EQ(stays()->GetSessionSelectSocket(), -1);
   server.Cleanup();
}

TEST(ReflectSessionDeathTest, AccessorsWhileDetachedAreFatal)
{
   Ref<AbstractReflectSession> s(new DumbReflectSession);
   // Each death check runs its statement in a child process, so the session in the test's own
   // process is unharmed and can be used for the next one.
   EXPECT_DEATH((void) s()->GetHostName(), "norvex assertion failure");
   EXPECT_DEATH((void) s()->GetPort(), "norvex assertion failure");
   EXPECT_DEATH((void) s()->AddOutgoingMessage(GetMessageFromPool(1)), "norvex assertion failure");
   EXPECT_DEATH(s()->EndSession(), "norvex assertion failure");
}

TEST(ReflectSessionDeathTest, DestroyingAnAttachedSessionIsFatal)
{
   // Follow the references: r and the table make 2, Reset() leaves 1, and the one taken by hand
   // makes 2. Deleting the server drops the table's, and the last decrement then reaches 0 and
   // deletes a session that was never detached.
   EXPECT_DEATH(
   {
      ReflectServer * server = new ReflectServer;
      AbstractReflectSession * s = new DumbReflectSession;
      Ref<AbstractReflectSession> r(s);
      (void) server->AddNewSession(r, -1);
      r.Reset();
      s->IncrementRefCount();
      delete server;  // no Cleanup(): the table's reference is released with the session still attached
      if (s->DecrementRefCount()) delete s;
   }, "norvex assertion failure");
}

}  // namespace
