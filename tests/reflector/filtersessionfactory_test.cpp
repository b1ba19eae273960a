// The session filter: limits, require and ban patterns, the table commands
// and their log lines, directly and over real loopback connections.
#include "ReflectTestSupport.h"

#include "reflector/FilterSessionFactory.h"
#include "reflector/RateLimitSessionIOPolicy.h"

using namespace norvex;
using namespace norvex_test;

namespace {

// Checks what a FilterSessionFactory lets through by putting it in front of a slave factory that
// counts the calls reaching it. Most tests run without a server loop: the fixture hands sessions
// straight to the server to fill slots, then asks the filter for a session by address and looks at
// whether one comes back. Refusals are also checked by their log lines, which a callback captures
// from set-up to tear-down. The last test runs a real loop in a thread and sees a refusal from the
// client's side.
CompleteSetupSystem _setup;

class CountingFactory : public DumbReflectSessionFactory
{
public:
   // Rises only when the filter passes a request on, so a refused address leaves it unchanged.
   int _made = 0;
   virtual AbstractReflectSession * CreateSession(const String & ip) override {_made++; return DumbReflectSessionFactory::CreateSession(ip);}
};

// A server with a filter attached (no loop running), and sessions attached over socket pairs.
class FilterFixture : public ::testing::Test
{
protected:
   virtual void SetUp() override
   {
      _slave = new CountingFactory;
      // The false makes this a non-owning reference, so the fixture deletes the slave itself in
      // TearDown.
      _filterRef.SetRef(new FilterSessionFactory(Ref<ReflectSessionFactory>(_slave, false), NO_LIMIT, NO_LIMIT));
      _filter = static_cast<FilterSessionFactory *>(_filterRef());
      uint16 port;
      // The limits are judged against the sessions of the server the filter is attached to, so
      // this must come before any test attaches one.
      ASSERT_EQ(_server.PutAcceptFactoryAndGetPort(0, _filterRef, port), STATUS_OK);
      _log.SetRef(new CapturingLogCallback);
      ASSERT_EQ(PutLogCallback(_log), STATUS_OK);
   }
   virtual void TearDown() override
   {
      (void) RemoveLogCallback(_log);
      _server.Cleanup();
      for (int fd : _peers) close(fd);
      delete _slave;
   }

   // Attaches a session over a loopback socket pair; returns the host name it got.
   std::string AttachSession()
   {
      // The server gets end a; end b stays open in _peers until TearDown, after the server has
      // been cleaned up. The session is built here and not by the filter, so no limit or pattern
      // can stop it and _made doesn't move.
      int a, b;
      if (CreateConnectedSocketPair(a, b) != STATUS_OK) return "";
      _peers.push_back(b);
      Ref<AbstractReflectSession> s(new DumbReflectSession);
      if (_server.AddNewSession(s, a) != STATUS_OK) return "";
      return s()->GetHostName();
   }

   bool Admits(const char * ip)
   {
      // The session is never added to the server and goes away with this reference, so asking
      // takes up no slot.
      Ref<AbstractReflectSession> s(_filter->CreateSession(String(ip)));
      return s() != nullptr;
   }

   ReflectServer _server;
   CountingFactory * _slave = nullptr;
   Ref<ReflectSessionFactory> _filterRef;
   FilterSessionFactory * _filter = nullptr;
   Ref<CapturingLogCallback> _log;
   std::vector<int> _peers;
};

TEST_F(FilterFixture, TotalLimit)
{
   _filter->SetTotalMaxSessions(0);
   EXPECT_FALSE(Admits("10.0.0.1"));
   EXPECT_TRUE(_log()->Contains("Connection from [10.0.0.1] refused (all 0 sessions slots are in use)."));
   _filter->SetTotalMaxSessions(2);
   ASSERT_NE(AttachSession(), "");
   EXPECT_TRUE(Admits("10.0.0.1"));
   ASSERT_NE(AttachSession(), "");
   EXPECT_FALSE(Admits("10.0.0.1"));
   EXPECT_TRUE(_log()->Contains("refused (all 2 sessions slots are in use)."));
   // Of the three requests only the middle one, with 1 of 2 slots used, got as far as the slave;
   // both refusals were decided before it.
   EXPECT_EQ(_slave->_made, 1);
}

TEST_F(FilterFixture, PerHostLimitCountsOnlyThatHostAndZeroActsLikeOne)
{
   struct Case {uint32 limit; int attached; bool admitted;};
   // A limit of 0 gives the same answers as 1: the first session of a host is admitted, the second
   // is not.
   const Case cases[] = {{0, 0, true}, {0, 1, false}, {1, 1, false}, {2, 1, true}, {2, 2, false}, {3, 2, true}};
   for (const Case & c : cases)
   {
      // Drops the previous case's sessions so that counting starts from none; the filter then has
      // to be put back on the server.
      _server.Cleanup();
      uint16 port;
      ASSERT_EQ(_server.PutAcceptFactoryAndGetPort(0, _filterRef, port), STATUS_OK);
      _filter->SetMaxSessionsPerHost(c.limit);
      std::string host;
      for (int i = 0; i < c.attached; i++) host = AttachSession();
      // With nothing to attach, the host name is still needed, so one session is attached to learn
      // it and then dropped again before the filter is asked.
      if (c.attached == 0) {host = AttachSession(); _server.Cleanup(); ASSERT_EQ(_server.PutAcceptFactoryAndGetPort(0, _filterRef, port), STATUS_OK);}
      EXPECT_EQ(Admits(host.c_str()), c.admitted) << "limit " << c.limit << " attached " << c.attached;
      EXPECT_TRUE(Admits("10.9.9.9")) << "other hosts are not affected";
   }
   char line[128];
   // Only the case with limit 2 and 2 attached can log this number; the other refusals happen with
   // 1 session open.
   snprintf(line, sizeof(line), "refused (host already has %u sessions open).", 2u);
   EXPECT_TRUE(_log()->Contains(line));
}

TEST_F(FilterFixture, RequireAndBanPatterns)
{
   EXPECT_TRUE(Admits("192.168.1.1"));  // empty tables
   ASSERT_EQ(_filter->PutRequirePattern("10.*.*.*"), STATUS_OK);
   EXPECT_FALSE(Admits("192.168.1.1"));
   EXPECT_TRUE(_log()->Contains("Connection from [192.168.1.1] doesn't match any require pattern, access denied."));
   EXPECT_TRUE(Admits("10.1.2.3"));
   ASSERT_EQ(_filter->PutBanPattern("10.1.*"), STATUS_OK);
   EXPECT_FALSE(Admits("10.1.2.3"));  // required and banned: the ban line
   EXPECT_TRUE(_log()->Contains("Connection from [10.1.2.3] matches ban pattern [10.1.*], access denied."));
   EXPECT_TRUE(Admits("10.2.2.3"));
   EXPECT_EQ(_filter->RemoveBanPattern("10.1.*"), STATUS_OK);
   // Removing by exact pattern reports an error once the pattern is gone.
   EXPECT_EQ(_filter->RemoveBanPattern("10.1.*"), STATUS_ERROR);
   EXPECT_TRUE(Admits("10.1.2.3"));
}

TEST_F(FilterFixture, RemovingByExpressionMatchesTheStoredTexts)
{
   struct Case {const char * expression; bool removed;};
   // The expression is matched against the pattern's text, not against the addresses it covers.
   // 192.168.1.* therefore leaves 192.168.*.* in place, since the stored text has a star where the
   // expression wants a 1.
   const Case cases[] = {{"192.168.*", true}, {"10.*", false}, {"*", true}, {"192.168.*.*", true}, {"192.168.1.*", false}};
   for (const Case & c : cases)
   {
      ASSERT_EQ(_filter->PutBanPattern("192.168.*.*"), STATUS_OK);
      _filter->RemoveMatchingBanPatterns(c.expression);
      EXPECT_EQ(_filter->GetBanPatterns().ContainsKey(String("192.168.*.*")), !c.removed) << c.expression;
      // Empties the table for the next case, as an expression that didn't match leaves its pattern
      // behind.
      _filter->RemoveMatchingBanPatterns("*");
   }
}

TEST_F(FilterFixture, CommandsFromASessionChangeTheTablesAndAreLogged)
{
   int a, b;
   ASSERT_EQ(CreateConnectedSocketPair(a, b), STATUS_OK);
   _peers.push_back(b);
   Ref<AbstractReflectSession> s(new DumbReflectSession);
   ASSERT_EQ(_server.AddNewSession(s, a), STATUS_OK);
   // The prefix the log lines are expected to carry, naming the session that sent the command.
   const std::string who = std::string("Session [") + s()->GetHostName() + "/" + s()->GetSessionIDString() + "] ";

   Ref<Message> add = GetMessageFromPool(0x2150633B);
   (void) add()->AddString("!SnKy", "1.2.3.*");
   (void) add()->AddString("!SnKy", "4.5.*");
   (void) add()->AddString("!SnKy", "1.2.3.*");  // already there: no second line
   _filter->MessageReceivedFromSession(*s(), add, nullptr);
   // Three strings were sent but two are distinct, so the table holds 2.
   EXPECT_EQ(_filter->GetBanPatterns().GetNumItems(), 2u);
   EXPECT_EQ(_log()->Count(who + "is banning [1.2.3.*] on port 0"), 1u);
   EXPECT_EQ(_log()->Count(who + "is banning [4.5.*] on port 0"), 1u);

   Ref<Message> req = GetMessageFromPool(0x21506340);
   (void) req()->AddString("!SnKy", "9.*");
   _filter->MessageReceivedFromSession(*s(), req, nullptr);
   EXPECT_TRUE(_log()->Contains(who + "is requiring [9.*] on port 0"));
   // The star is an expression over the stored texts, and the log line names the pattern it
   // removed, 9.*, rather than the star.
   Ref<Message> unreq = GetMessageFromPool(0x21506341);
   (void) unreq()->AddString("!SnKy", "*");
   _filter->MessageReceivedFromSession(*s(), unreq, nullptr);
   EXPECT_TRUE(_log()->Contains(who + "is removing requirement [9.*] on port 0"));
   EXPECT_EQ(_filter->GetRequirePatterns().GetNumItems(), 0u);

   Ref<Message> unban = GetMessageFromPool(0x2150633C);
   (void) unban()->AddString("!SnKy", "1.*");
   _filter->MessageReceivedFromSession(*s(), unban, nullptr);
   EXPECT_TRUE(_log()->Contains(who + "is removing ban [1.2.3.*] on port 0"));
   // 1.* fits the text 1.2.3.* but not 4.5.*, which stays as the one ban left.
   EXPECT_EQ(_filter->GetBanPatterns().GetNumItems(), 1u);

   // no "!SnKy", other what codes, a null message: nothing changes
   _filter->MessageReceivedFromSession(*s(), GetMessageFromPool(0x2150633C), nullptr);
   // Carries the text of the ban still stored, so taking this message for a removal would bring
   // the count down to 0.
   Ref<Message> other = GetMessageFromPool(0x12345678);
   (void) other()->AddString("!SnKy", "4.5.*");
   _filter->MessageReceivedFromSession(*s(), other, nullptr);
   _filter->MessageReceivedFromSession(*s(), Ref<Message>(), nullptr);
   EXPECT_EQ(_filter->GetBanPatterns().GetNumItems(), 1u);

   // changes made directly (not for a session) are not logged
   const size_t before = _log()->_lines.size();
   ASSERT_EQ(_filter->PutBanPattern("7.7.7.7"), STATUS_OK);
   EXPECT_EQ(_log()->_lines.size(), before);
}

TEST_F(FilterFixture, AdmittedSessionsGetThePolicies)
{
   Ref<AbstractSessionIOPolicy> in(new RateLimitSessionIOPolicy(1000, 2048));
   Ref<AbstractSessionIOPolicy> out(new RateLimitSessionIOPolicy(2000, 2048));
   _filter->SetInputPolicy(in);
   Ref<AbstractReflectSession> s1(_filter->CreateSession(String("10.0.0.1")));
   ASSERT_NE(s1(), nullptr);
   EXPECT_EQ(s1()->GetInputPolicy(), in);
   // The first call returns the reference, the second its raw pointer; it is null because no
   // output policy has been set yet.
   EXPECT_EQ(s1()->GetOutputPolicy()(), nullptr);
   _filter->SetOutputPolicy(out);
   Ref<AbstractReflectSession> s2(_filter->CreateSession(String("10.0.0.1")));
   EXPECT_EQ(s2()->GetOutputPolicy(), out);
   EXPECT_EQ(s1()->GetOutputPolicy()(), nullptr);  // only later sessions
}

TEST(FilterSessionFactoryLoop, RefusedConnectionsAreClosedAndLogged)
{
   CountingFactory slave;
   // The 2 is the limit per host, as the log line expected below shows; all three clients come
   // over loopback and so count as one host.
   Ref<ReflectSessionFactory> filterRef(new FilterSessionFactory(Ref<ReflectSessionFactory>(&slave, false), 2, NO_LIMIT));
   ReflectServer server;
   uint16 port = 0;
   ASSERT_EQ(server.PutAcceptFactoryAndGetPort(0, filterRef, port), STATUS_OK);
   Ref<CapturingLogCallback> log(new CapturingLogCallback);
   ASSERT_EQ(PutLogCallback(log), STATUS_OK);
   ServerThread thread(server);
   ASSERT_TRUE(thread.Start());

   const std::string frame = MakeNumberedFrame(WHAT_CHAT, 1);
   const int a = ServerThread::ConnectTo(port);
   const int b = ServerThread::ConnectTo(port);
   ASSERT_GE(a, 0);
   ASSERT_GE(b, 0);
   // b's message reaching a shows both sessions are attached before the third comes
   ASSERT_TRUE(SendAll(b, frame));
   EXPECT_EQ(ReadBytes(a, frame.size()), frame);
   const int c = ServerThread::ConnectTo(port);
   ASSERT_GE(c, 0);
   // The connect itself succeeds, as the system completes it before the server decides; the
   // refusal shows only as a close.
   EXPECT_TRUE(WaitForClose(c));
   // The loop must have ended before the log and the session count are read from this thread.
   thread.Stop();
   (void) RemoveLogCallback(log);
   EXPECT_TRUE(log()->Contains("sessions open)."));
   EXPECT_TRUE(log()->Contains("Session creation denied for ["));
   EXPECT_EQ(server.GetNumSessions(), 2u);
   server.Cleanup();
   close(a); close(b); close(c);
}

}  // namespace
