// Broadcasts over a server's sessions while the receivers' callbacks change
// the sessions: attach order, the sender skipped unless included, ended
// sessions still reached, sessions added during the walk reached, detached
// ones not, and nothing called or touched after it is freed (run under ASan).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "reflector/DumbReflectSession.h"
#include "reflector/ReflectServer.h"
#include "system/SetupSystem.h"

using namespace norvex;

namespace {

class TestServer : public ReflectServer
{
public:
   TestServer() {SetDoLogging(false);}
   using ReflectServer::ClearLameDucks;
};

typedef std::vector<std::string> Log;

// Writes "<name><what>" for every message it receives (from a session or a factory), then runs
// its action for that message, and "~<name>" when it is destroyed.
class Recorder : public DumbReflectSession
{
public:
   Recorder(const std::string & name, Log & log) : _name(name), _log(log) {}
   virtual ~Recorder() {_log.push_back("~" + _name);}

   virtual void MessageReceivedFromSession(AbstractReflectSession &, const Ref<Message> & msg, void *) override {Received(msg);}
   virtual void MessageReceivedFromFactory(ReflectSessionFactory &, const Ref<Message> & msg, void *) override {Received(msg);}

   void Received(const Ref<Message> & msg)
   {
      _log.push_back(_name + std::to_string(msg()->what));
      const std::function<void()> action = _action;
      _action = nullptr;  // once
      if ((action) && (_actionOn == msg()->what)) action();
      else if (action) _action = action;
   }

   void OnMessage(uint32 what, const std::function<void()> & action) {_actionOn = what; _action = action;}

   std::string _name;
   Log & _log;
   uint32 _actionOn = 0;
   std::function<void()> _action;
};

class NullFactory : public ReflectSessionFactory
{
public:
   virtual AbstractReflectSession * CreateSession(const String &) override {return nullptr;}
};

struct BroadcastWalkTest : public ::testing::Test
{
   ~BroadcastWalkTest() {_server.Cleanup();}

   /** Attaches a new recorder; the fixture keeps a reference only when (keep). */
   Recorder * Attach(const std::string & name, bool keep = true)
   {
      Recorder * r = new Recorder(name, _log);
      const Ref<AbstractReflectSession> ref(r);
      EXPECT_EQ(_server.AddNewSession(ref), STATUS_OK);
      if (keep) _kept.push_back(ref);
      return r;
   }

   CompleteSetupSystem _css;
   Log _log;
   TestServer _server;
   std::vector<Ref<AbstractReflectSession> > _kept;   // (destroyed before the server and the log)
};

TEST_F(BroadcastWalkTest, CallbacksThatAddEndAndBroadcastKeepTheOrderAndTheRecipients)
{
   Recorder * s = Attach("S");
   Recorder * a = Attach("A");
   Recorder * b = Attach("B");
   Recorder * c = Attach("C");
   Attach("D");
   Attach("E");
   a->OnMessage(1, [&] {c->EndSession();});
   b->OnMessage(1, [&]
   {
      Attach("N");
      b->BroadcastToAllSessions(GetMessageFromPool(2), nullptr, false);
   });
   s->BroadcastToAllSessions(GetMessageFromPool(1), nullptr, false);
   EXPECT_EQ(_log, (Log{"A1", "B1", "S2", "A2", "C2", "D2", "E2", "N2", "C1", "D1", "E1", "N1"}))
      << "an ended session is still reached, a new one at once, the sender only when included";

   _log.clear();
   EXPECT_EQ(_server.ClearLameDucks(), STATUS_OK);
   s->BroadcastToAllSessions(GetMessageFromPool(3), nullptr, true);
   EXPECT_EQ(_log, (Log{"S3", "A3", "B3", "D3", "E3", "N3"}));

   // The batch form: each receiver gets the batch through its own single-message operation.
   _log.clear();
   Queue<Ref<Message> > batch;
   ASSERT_EQ(batch.AddTail(GetMessageFromPool(4)), STATUS_OK);
   ASSERT_EQ(batch.AddTail(GetMessageFromPool(5)), STATUS_OK);
   b->BroadcastToAllSessions(batch, nullptr, false);
   EXPECT_EQ(_log, (Log{"S4", "S5", "A4", "A5", "D4", "D5", "E4", "E5", "N4", "N5"}));
}

TEST_F(BroadcastWalkTest, SessionsDetachedDuringAWalkAreSkipped)
{
   Recorder * s = Attach("S");
   Recorder * a = Attach("A");
   Recorder * b = Attach("B", false);   // held by the server alone
   Recorder * c = Attach("C", false);
   Attach("D", false);
   a->OnMessage(1, [&]
   {
      c->EndSession();
      EXPECT_EQ(_server.ClearLameDucks(), STATUS_OK);   // C is detached now; the walk must not reach it
      EXPECT_EQ(_server.GetNumSessions(), 4u);
   });
   b->OnMessage(1, [&]
   {
      b->EndSession();
      EXPECT_EQ(_server.ClearLameDucks(), STATUS_OK);   // B detaches itself from inside its own callback ...
      _log.push_back(b->_name + " still whole");         // ... and is still whole until the walk is over
   });
   s->BroadcastToAllSessions(GetMessageFromPool(1), nullptr, false);
   EXPECT_EQ(_log, (Log{"A1", "B1", "B still whole", "D1"}));
   EXPECT_EQ(_server.GetNumSessions(), 3u);

   _log.clear();
   s->BroadcastToAllSessions(GetMessageFromPool(2), nullptr, true);
   EXPECT_EQ(_log, (Log{"S2", "A2", "D2"}));
}

TEST_F(BroadcastWalkTest, DetachingEverySessionFromInsideAWalkEndsItSafely)
{
   Recorder * s = Attach("S");
   Recorder * a = Attach("A", false);
   for (int i = 0; i < 40; i++) Attach("x" + std::to_string(i), false);
   a->OnMessage(1, [&]
   {
      _server.Cleanup();   // drops every reference the server holds
      _log.push_back("clean");
   });
   s->BroadcastToAllSessions(GetMessageFromPool(1), nullptr, false);
   ASSERT_GE(_log.size(), 43u);
   EXPECT_EQ(_log[0], "A1");
   EXPECT_EQ(_log[1], "clean") << "no session is destroyed while the walk runs";
   for (size_t i = 2; i < _log.size(); i++) EXPECT_EQ(_log[i][0], '~') << "nothing reached after the detach: " << _log[i];
   EXPECT_EQ(_log.size(), 43u);   // A and the 40 others destroyed once each, when the walk is over
   EXPECT_EQ(_server.GetNumSessions(), 0u);
}

TEST_F(BroadcastWalkTest, ManySessionsAddedDuringAWalkAreAllReached)
{
   Recorder * s = Attach("S");
   Recorder * a = Attach("A");
   Attach("B");
   const int numAdded = 300;   // the walk's list grows several times meanwhile
   a->OnMessage(1, [&] {for (int i = 0; i < numAdded; i++) Attach("n" + std::to_string(i));});
   s->BroadcastToAllSessions(GetMessageFromPool(1), nullptr, false);
   Log expected = {"A1", "B1"};
   for (int i = 0; i < numAdded; i++) expected.push_back("n" + std::to_string(i) + "1");
   EXPECT_EQ(_log, expected);
}

TEST_F(BroadcastWalkTest, AttachFailingDuringAWalkAndReattachingAreSafe)
{
   class FailingRecorder : public Recorder
   {
   public:
      FailingRecorder(Log & log) : Recorder("F", log) {}
      virtual status_t AttachedToServer() override {return STATUS_ERROR;}
   };
   Recorder * s = Attach("S");
   Recorder * a = Attach("A");
   Recorder * b = Attach("B");
   Recorder * c = Attach("C");
   Attach("D");
   a->OnMessage(1, [&]
   {
      EXPECT_EQ(_server.AddNewSession(Ref<AbstractReflectSession>(new FailingRecorder(_log))), STATUS_ERROR);
      // B leaves and comes back within the same walk: once more, at the end of the order.
      const Ref<AbstractReflectSession> keepB(b);
      b->EndSession();
      EXPECT_EQ(_server.ClearLameDucks(), STATUS_OK);
      EXPECT_EQ(_server.AddNewSession(keepB), STATUS_OK);
      // C is found and left out although B's old place now shows a later attach.
      c->EndSession();
      EXPECT_EQ(_server.ClearLameDucks(), STATUS_OK);
   });
   s->BroadcastToAllSessions(GetMessageFromPool(1), nullptr, false);
   EXPECT_EQ(_log, (Log{"A1", "D1", "B1"}));

   _log.clear();
   b->EndSession();   // its old place in the walk's list is gone, its new one goes now
   EXPECT_EQ(_server.ClearLameDucks(), STATUS_OK);
   s->BroadcastToAllSessions(GetMessageFromPool(2), nullptr, false);
   EXPECT_EQ(_log, (Log{"A2", "D2"}));
   EXPECT_FALSE(b->IsAttachedToServer());
   EXPECT_FALSE(c->IsAttachedToServer());
}

TEST_F(BroadcastWalkTest, AFactoryBroadcastReachesEverySessionInOrder)
{
   Ref<ReflectSessionFactory> f(new NullFactory);
   uint16 port = 0;
   ASSERT_EQ(_server.PutAcceptFactoryAndGetPort(0, f, port), STATUS_OK);
   Recorder * a = Attach("A");
   Attach("B");
   a->OnMessage(7, [&] {Attach("C");});
   f()->BroadcastToAllSessions(GetMessageFromPool(7));
   EXPECT_EQ(_log, (Log{"A7", "B7", "C7"}));
}

}  // namespace
