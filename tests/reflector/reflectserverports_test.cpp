// Accept factories on several ports and many concurrent connections.
#include "ReflectTestSupport.h"

#include <fcntl.h>
#include <sys/resource.h>

using namespace norvex;
using namespace norvex_test;

namespace {

// At file scope, so that the library is up before any test builds a server and stays up until the
// last one is done.
CompleteSetupSystem _setup;

TEST(ReflectServerPorts, OneFactoryOnTwoPortsAndRemovingOneLeavesTheOther)
{
   ReflectServer server;
   Ref<ReflectSessionFactory> factory(new TestSessionFactory);
   uint16 p1 = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, factory, p1), STATUS_OK);
   // The second port cannot be had by asking for port 0 again: that removes every factory already
   // in place, as the next test shows.
   const uint16 p2 = PutOnFreePort(server, factory);
   ASSERT_NE(p2, 0);
   EXPECT_EQ(server.GetNumFactories(), 2u);
   EXPECT_EQ(factory()->GetOwner(), &server);
   // With two ports GetPort() names the first. Once that one is removed it names the other, which
   // is checked after the loop has stopped.
   EXPECT_EQ(factory()->GetPort(), p1);

   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());
   // each session knows the port it came in on (the welcome carries it)
   const int a = ConnectAndWelcome(p1, WelcomeFrame(p1));
   const int b = ConnectAndWelcome(p2, WelcomeFrame(p2));
   ASSERT_GE(a, 0);
   ASSERT_GE(b, 0);
   const std::string chat = MakeNumberedFrame(WHAT_CHAT, 5);
   ASSERT_TRUE(SendAll(a, chat));
   // Sessions belong to the server and not to a port, so a message crosses from p1 to p2.
   EXPECT_EQ(ReadBytes(b, chat.size()), chat);

   // a session removes the first port from inside its callback
   ASSERT_TRUE(SendAll(b, MakeNumberedFrame(WHAT_REMOVE_PORT, p1)));
   bool refused = false;
   // The removal happens on the server's thread at some time after the send returns, so a connect
   // may still succeed at first. It is tried up to 200 times, 10 ms apart, about 2 seconds.
   for (int tries = 0; (tries < 200) && (refused == false); tries++)
   {
      const int s = ServerThread::ConnectTo(p1);
      if (s < 0) refused = true;
            else {close(s); usleep(10000);}
   }
   EXPECT_TRUE(refused);
   const int c = ConnectAndWelcome(p2, WelcomeFrame(p2));
   EXPECT_GE(c, 0);
   ASSERT_TRUE(SendAll(c, chat));
   EXPECT_EQ(ReadBytes(a, chat.size()), chat);  // sessions of the removed port go on
   EXPECT_EQ(ReadBytes(b, chat.size()), chat);

   thread.Stop();
   EXPECT_EQ(server.GetFactory(p1)(), nullptr);
   EXPECT_EQ(server.GetFactory(p2), factory);
   EXPECT_EQ(factory()->GetOwner(), &server);  // still attached through its other port
   EXPECT_EQ(factory()->GetPort(), p2);
   ASSERT_EQ(server.RemoveAcceptFactory(p2), STATUS_OK);
   EXPECT_EQ(factory()->GetOwner(), nullptr);  // detached with its last port
   EXPECT_EQ(factory()->GetPort(), 0);
   EXPECT_EQ(server.RemoveAcceptFactory(p2), STATUS_ERROR);
   server.Cleanup();
   close(a); close(b); close(c);
}

TEST(ReflectServerPorts, PutAcceptFactoryReplacesAndPortZeroRemovesAll)
{
   ReflectServer server;
   Ref<ReflectSessionFactory> f1(new TestSessionFactory), f2(new TestSessionFactory), f3(new TestSessionFactory);
   uint16 p1 = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, f1, p1), STATUS_OK);
   ASSERT_EQ(server.PutAcceptFactory(p1, f2), STATUS_OK);  // same port: f1 leaves
   EXPECT_EQ(f1()->GetOwner(), nullptr);
   EXPECT_EQ(server.GetFactory(p1), f2);
   ASSERT_NE(PutOnFreePort(server, f3), 0);
   EXPECT_EQ(server.GetNumFactories(), 2u);
   uint16 p4 = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, f1, p4), STATUS_OK);  // port 0: every factory leaves first
   // Only f1 on its new port is left; f2 and f3 lost their owner although neither was removed by
   // name.
   EXPECT_EQ(server.GetNumFactories(), 1u);
   EXPECT_EQ(f2()->GetOwner(), nullptr);
   EXPECT_EQ(f3()->GetOwner(), nullptr);
   // An empty reference is refused with an error.
   EXPECT_EQ(server.PutAcceptFactory(p4 + 0, Ref<ReflectSessionFactory>()), STATUS_ERROR);
   server.Cleanup();
}

TEST(ReflectServerPorts, StartupLineNamesEveryPort)
{
   ReflectServer server;
   Ref<ReflectSessionFactory> f(new TestSessionFactory);
   uint16 p1 = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, f, p1), STATUS_OK);
   const uint16 p2 = PutOnFreePort(server, f);
   ASSERT_NE(p2, 0);
   Ref<CapturingLogCallback> log(new CapturingLogCallback);
   ASSERT_EQ(PutLogCallback(log), STATUS_OK);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());
   thread.Stop();
   (void) RemoveLogCallback(log);
   const uint16 stop = thread.GetStopPort();
   char ports[64];
   // The ports are listed in the order they were put. The thread's own stop port comes last
   // because it is added after p1 and p2.
   snprintf(ports, sizeof(ports), " and listening on ports %u,%u,%u.", p1, p2, stop);
   bool found = false;
   // One line has to both start with the greeting and hold the port list. The lines are read after
   // the callback was removed, so nothing is being added to them.
   for (const std::string & l : log()->_lines) if ((l.find("NORVEX Server is active") == 0) && (l.find(ports) != std::string::npos)) found = true;
   EXPECT_TRUE(found) << ports;
   EXPECT_TRUE(log()->Contains("This NORVEX server was compiled on "));
   EXPECT_TRUE(log()->Contains("The server was compiled with NORVEX version 3.20"));
   server.Cleanup();
}

TEST(ReflectServerPorts, TwoThousandConcurrentConnections)
{
   const int numClients = 2000;
   struct rlimit rl;
   ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
   // Both ends of each connection are in this process: 2 * 2000, plus 200 for everything else,
   // makes 4200.
   const rlim_t needed = 2 * numClients + 200;
   if (rl.rlim_cur < needed)
   {
      // The soft limit may be raised only as far as the hard one. If that is lower than needed,
      // the call still succeeds and the check below skips the test instead of failing it.
      rl.rlim_cur = std::min<rlim_t>(needed, rl.rlim_max);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
   }
   if (rl.rlim_cur < needed) GTEST_SKIP() << "descriptor limit too low";

   ReflectServer server;
   uint16 port = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new TestSessionFactory), port), STATUS_OK);
   server.SetDoLogging(false);
   const std::string welcome = WelcomeFrame(port);
   const std::string chat = MakeNumberedFrame(WHAT_CHAT, 2000);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());

   std::vector<int> fds;
   // All clients connect before any welcome is read, so the server has many connections to accept
   // at once.
   for (int i = 0; i < numClients; i++)
   {
      const int s = ServerThread::ConnectTo(port);
      ASSERT_GE(s, 0) << i;
      fds.push_back(s);
   }
   int welcomed = 0;
   // Reading every welcome first also makes sure that all sessions are attached before the one
   // message is sent.
   for (int s : fds) if (ReadBytes(s, welcome.size()) == welcome) welcomed++;
   EXPECT_EQ(welcomed, numClients);
   // one message reaches all the others
   ASSERT_TRUE(SendAll(fds[0], chat));
   int reached = 0;
   for (int i = 1; i < numClients; i++) if (ReadBytes(fds[i], chat.size()) == chat) reached++;
   EXPECT_EQ(reached, numClients - 1);
   thread.Stop();
   EXPECT_EQ(server.GetNumSessions(), static_cast<uint32>(numClients));
   server.Cleanup();
   for (int s : fds) close(s);
}

// A session that brings its own connection: the accepted socket is not taken.
class OwnStreamFactory : public ReflectSessionFactory
{
public:
   // The far end of the pair made in CreateSession, kept open so that the session's connection
   // stays up. The test closes it.
   int _keep = -1;
   virtual AbstractReflectSession * CreateSession(const String &) override
   {
      int a, b;
      if (CreateConnectedSocketPair(a, b) != STATUS_OK) return nullptr;
      _keep = b;
      DumbReflectSession * s = new DumbReflectSession;
      Ref<AbstractMessageIOGateway> gw(new MessageIOGateway);
      gw()->SetDataIO(Ref<DataIO>(new TCPSocketDataIO(a, false)));
      // The session leaves here with a gateway that already has a stream on a, so the accepted
      // socket finds no place in it.
      s->SetGateway(gw);
      return s;
   }
};

TEST(ReflectServerPorts, AcceptedSocketThatNoStreamTookIsClosed)
{
   ReflectServer server;
   // The plain pointer is for reading _keep at the end; fRef holds the object alive until then.
   OwnStreamFactory * f = new OwnStreamFactory;
   Ref<ReflectSessionFactory> fRef(f);
   uint16 port = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, fRef, port), STATUS_OK);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());
   const int c = ServerThread::ConnectTo(port);
   ASSERT_GE(c, 0);
   // The client is cut off although the session made for it lives on.
   EXPECT_TRUE(WaitForClose(c));
   thread.Stop();
   EXPECT_EQ(server.GetNumSessions(), 1u);  // attached over the connection it brought
   server.Cleanup();
   close(c);
   if (f->_keep >= 0) close(f->_keep);
}

// Ends the loop once its time has come.
class Timer : public PulseNode
{
public:
   Timer(ReflectServer & s, uint64 at) : _server(s), _at(at) {}
   // The time is the same on each call, also after the pulse. That does no harm, as the first
   // pulse ends the loop.
   virtual uint64 GetPulseTime(uint64, uint64) override {return _at;}
   virtual void Pulse(uint64, uint64) override {_server.EndServer();}
private:
   ReflectServer & _server;
   uint64 _at;
};

// Runs in a child process: connections wait in the backlog, the descriptor
// limit leaves no room to accept them, and the loop must neither spin nor log
// the failure on every pass.
int AcceptWithoutDescriptors()
{
   ReflectServer server;
   uint16 port = 0;
   // Each step that fails has its own exit code, so the child's status tells which one it was.
   if (server.PutAcceptFactoryAndGetPort(0, Ref<ReflectSessionFactory>(new TestSessionFactory), port) != STATUS_OK) return 2;
   std::vector<int> clients;
   // The loop is not running yet, but the listening socket is open, so the system completes these
   // connects and queues them.
   for (int i = 0; i < 5; i++) clients.push_back(ServerThread::ConnectTo(port));
   Ref<CapturingLogCallback> log(new CapturingLogCallback);
   if (PutLogCallback(log) != STATUS_OK) return 3;
   // 1.5 seconds from now, in microseconds. There is no other thread here to stop the loop. The
   // log callback and the timer are in place before the descriptors run out.
   Timer timer(server, system_time() + 1500000);
   if (server.PutPulseChild(&timer) != STATUS_OK) return 4;
   // no descriptor left: the next accept fails with EMFILE
   int highest = 0;
   for (int fd = 0; fd < 4096; fd++) if (fcntl(fd, F_GETFD) >= 0) highest = fd;
   struct rlimit rl;
   if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 5;
   // The limit is one more than the highest number allowed. With 20 as the highest open descriptor
   // it becomes 21, and nothing above 20 can be opened.
   rl.rlim_cur = static_cast<rlim_t>(highest + 1);
   if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 6;
   // dup() takes the lowest free number, so it fills the gaps one by one and fails once none is
   // left.
   while (dup(0) >= 0) {}  // fill the holes below the limit too
   if (server.ServerProcessLoop() != STATUS_OK) return 7;
   (void) server.RemovePulseChild(&timer);
   const size_t failures = log()->Count("Accept() failed on port");
   const uint64 passes = server.GetNumLoopPasses();
   server.Cleanup();
   // Exactly one logged failure in 1.5 seconds, with five connections waiting. None at all gives
   // 10, two give 12, and nine or more give 19, which stays below the 20 used for too many passes.
   if (failures != 1) return 10 + static_cast<int>(std::min<size_t>(failures, 9));
   if (passes > 50) return 20;
   return 0;
}

// The suite's name ends in DeathTest, which makes googletest run it ahead of the other suites,
// before their server threads have been started.
TEST(ReflectServerPortsDeathTest, AcceptFailingForLackOfDescriptorsRestsTheListener)
{
#if defined(__SANITIZE_ADDRESS__)
   // The sanitizers' own checks need descriptors (a pipe), which this test takes away.
   GTEST_SKIP() << "not under the sanitizers";
#endif
   // The lowered limit and the used-up descriptors stay in the child. _exit() ends it at once,
   // without running exit handlers or static destructors.
   EXPECT_EXIT(_exit(AcceptWithoutDescriptors()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
