// The storage protocol's user-message routing, privileges, kicks and bans, and
// the bounds on what one client can make the server do, through real client
// connections.
#include "reflector/StorageTestFixture.h"

#include <algorithm>

#include "message/MessageLimits.h"
#include "reflector/FilterArchives.h"
#include "regex/QueryFilter.h"

using namespace norvex;
using namespace norvex_test;

// Drives a storage server through real client connections and checks who receives a message, which
// commands are denied and where the depth and stall limits bite. A test starts the server, with
// options if it needs them, connects its clients, sends from one of them and compares what the
// others collect. The sender is normally synced before the receivers, so its command has been
// handled by the time they are asked. GetTreeState reports the server's sessions and the log lines
// gathered since the previous call, so tests that check the log call it once beforehand to discard
// old lines.
CompleteSetupSystem _setup;

namespace {

constexpr uint32 CHAT = 2;

// An empty key list leaves the keys field out altogether, which is what makes the server fall back
// to a default route or to everyone. The default "xx" is no real session ID, so a receiver seeing
// the sender's ID proves that the server replaced it. Pass nullptr to leave the field out.
Ref<Message> Chat(const std::vector<std::string> & keys, const char * optSession = "xx")
{
   Ref<Message> m = GetMessageFromPool(CHAT);
   for (const std::string & k : keys) m()->AddString(PR_NAME_KEYS, k.c_str());
   if (optSession) m()->AddString(PR_NAME_SESSION, optSession);
   m()->AddString("text", "hi");
   return m;
}

// The "session" values of the user messages (what CHAT) that arrived.
std::vector<std::string> ChatsFrom(const std::vector<Ref<Message> > & msgs)
{
   std::vector<std::string> ret;
   for (const Ref<Message> & m : OfWhat(msgs, CHAT))
   {
      // The dash survives when the lookup finds no field, so a missing "session" can be told apart
      // from any value the server writes.
      const char * s = "-";
      (void) m()->FindString(PR_NAME_SESSION, &s);
      ret.push_back(s);
   }
   return ret;
}

std::string IdOf(const std::string & root) {return root.substr(root.rfind('/') + 1);}

}  // namespace

TEST_F(StorageProtocolTest, UserMessagesFollowTheirNodePaths)
{
   Start();
   TestClient & s = NewClient();
   TestClient & b = NewClient();
   TestClient & c = NewClient();
   const std::string sid = IdOf(RootOf(s));
   // b gets three nodes directly below its session and two below "a", so the cases can tell one
   // copy per session from one copy per matching node. The three Syncs below make sure the nodes
   // exist before anything is routed by them.
   ASSERT_TRUE(b.Send(SetDataCommand({{"x", Payload(1)}, {"a", Payload(1)}, {"b", Payload(1)}, {"a/p", Payload(1)}, {"a/q", Payload(1)}})));
   ASSERT_TRUE(c.Send(SetDataCommand({{"x", Payload(1)}})));
   ASSERT_TRUE(s.Send(SetDataCommand({{"x", Payload(1)}})));
   (void) b.Sync();
   (void) c.Sync();
   (void) s.Sync();

   struct Case {std::vector<std::string> keys; size_t toB; size_t toC;};
   // The counts are copies per receiver for one message. With {"a", "x"}, b owns a node for each
   // key and gets two copies, while c owns only x and gets one. The sender owns an x as well, but
   // is not among the receivers while it does not reflect to itself.
   const Case cases[] = {
      {{"/*/*"},      1, 1},   // every session node once
      {{"/*/*/x"},    1, 1},
      {{"x"},         1, 1},   // same as /*/*/x
      {{"/*/*/*"},    3, 1},   // b owns x, a and b at depth 3
      {{"/*/*/a/*"},  1, 0},   // a/p and a/q share their depth-3 ancestor
      {{"a", "x"},    2, 1},
      {{"nothing"},   0, 0},
   };
   for (const Case & cs : cases)
   {
      ASSERT_TRUE(s.Send(Chat(cs.keys)));
      (void) s.Sync();
      std::vector<std::string> gotB = ChatsFrom(b.Sync()), gotC = ChatsFrom(c.Sync());
      EXPECT_EQ(gotB.size(), cs.toB) << cs.keys[0];
      EXPECT_EQ(gotC.size(), cs.toC) << cs.keys[0];
      for (const std::string & id : gotB) EXPECT_EQ(id, sid);   // "session" replaced by the sender's ID
   }
   EXPECT_TRUE(ChatsFrom(s.Sync()).empty());

   // The sender gets its own copy only when it reflects to itself.
   ASSERT_TRUE(s.Send(SetParamsCommand({PR_NAME_REFLECT_TO_SELF})));
   ASSERT_TRUE(s.Send(Chat({"x"})));
   // One copy, for the sender's single x node, and its "session" is replaced just as it is for
   // other receivers.
   EXPECT_EQ(ChatsFrom(s.Sync()), std::vector<std::string>{sid});
   (void) b.Sync();
   (void) c.Sync();

   // A filter that rejects every payload: nobody.
   Ref<Message> filtered = Chat({"x"});
   // Every x node holds Payload(1), and 1 is not greater than 100, so no node is left to route by
   // even though the path matches.
   filtered()->AddMessage(PR_NAME_FILTERS, GreaterThan(100));
   ASSERT_TRUE(s.Send(filtered));
   (void) s.Sync();
   EXPECT_TRUE(ChatsFrom(b.Sync()).empty());
   EXPECT_TRUE(ChatsFrom(c.Sync()).empty());

   // Without "session" no field is added.
   ASSERT_TRUE(s.Send(Chat({"x"}, nullptr)));
   (void) s.Sync();
   EXPECT_EQ(ChatsFrom(b.Sync()), std::vector<std::string>{"-"});
}

TEST_F(StorageProtocolTest, UserMessagesWithoutKeysUseTheDefaultRouteOrGoToEveryone)
{
   Start();
   TestClient & s = NewClient();
   TestClient & b = NewClient();
   TestClient & c = NewClient();
   const std::string sid = IdOf(RootOf(s));
   ASSERT_TRUE(b.Send(SetDataCommand({{"chat", Payload(1)}})));
   (void) b.Sync();

   // With neither keys nor a default route the message reaches c too, although c owns no nodes at
   // all.
   ASSERT_TRUE(s.Send(Chat({})));
   (void) s.Sync();
   EXPECT_EQ(ChatsFrom(b.Sync()), std::vector<std::string>{sid});
   EXPECT_EQ(ChatsFrom(c.Sync()), std::vector<std::string>{sid});
   EXPECT_TRUE(ChatsFrom(s.Sync()).empty());

   // A keys field stored as a parameter becomes the sender's default route. Reading the parameters
   // back below shows that it was stored before the next chat relies on it.
   Ref<Message> route = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
   route()->AddString(PR_NAME_KEYS, "/*/*/chat");
   ASSERT_TRUE(s.Send(route));
   ASSERT_TRUE(s.Send(PR_COMMAND_GETPARAMETERS));
   std::vector<Ref<Message> > p = OfWhat(s.Sync(), PR_RESULT_PARAMETERS);
   ASSERT_EQ(p.size(), 1u);
   EXPECT_EQ(Strings(*p[0](), PR_NAME_KEYS), std::vector<std::string>{"/*/*/chat"});

   ASSERT_TRUE(s.Send(Chat({})));
   (void) s.Sync();
   // Only b owns a "chat" node, so the same keyless message that reached both clients before now
   // reaches b alone.
   EXPECT_EQ(ChatsFrom(b.Sync()).size(), 1u);
   EXPECT_TRUE(ChatsFrom(c.Sync()).empty());
   // A message with its own keys ignores the default route.
   ASSERT_TRUE(s.Send(Chat({"/*/*"})));
   (void) s.Sync();
   EXPECT_EQ(ChatsFrom(c.Sync()).size(), 1u);
   (void) b.Sync();

   // Here the keys field carries its own name, as the name of the parameter to remove. Once it is
   // gone, keyless messages go to everyone again.
   ASSERT_TRUE(s.Send(KeysCommand(PR_COMMAND_REMOVEPARAMETERS, {PR_NAME_KEYS})));
   ASSERT_TRUE(s.Send(Chat({})));
   (void) s.Sync();
   EXPECT_EQ(ChatsFrom(b.Sync()).size(), 1u);
   EXPECT_EQ(ChatsFrom(c.Sync()).size(), 1u);
}

TEST_F(StorageProtocolTest, ResultCodesSentByAClientAreDropped)
{
   Start();
   TestClient & s = NewClient();
   TestClient & b = NewClient();
   (void) GetTreeState(_server);  // forget the log so far
   for (uint32 code : {PR_RESULT_PARAMETERS, PR_RESULT_DATAITEMS})
   {
      // The path matches every session node, so b would receive these messages if they were
      // routed. The single message b gets below therefore shows that both were dropped.
      Ref<Message> m = KeysCommand(code, {"/*/*"});
      ASSERT_TRUE(s.Send(m));
   }
   ASSERT_TRUE(s.Send(KeysCommand(PR_RESULT_INDEXUPDATED, {"/*/*"})));  // any other code is routed
   (void) s.Sync();
   std::vector<Ref<Message> > got = b.Sync();
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(got[0]()->what, PR_RESULT_INDEXUPDATED);
   const TreeState st = GetTreeState(_server);
   EXPECT_TRUE(st.Logged("Warning, client at [127.0.0.1] sent me a PR_RESULT_* code.  Bad client!"));
}

TEST_F(StorageProtocolTest, PrivilegesComeFromTheCentralPatterns)
{
   ServerOptions o;
   // The digit in "privN" is the bit number and the value is a pattern for the client's address.
   // The pattern that does not compile must grant nothing and must not disturb the two valid ones.
   o.centralStrings = {{"priv0", "127.*"}, {"priv2", "127.0.0.2"}, {"priv1", "a{"}};   // the last one does not compile
   Start(o);
   TestClient & one = NewClient();
   TestClient & two = NewClientFrom(0x7F000002);
   // Returns 0 both when the reply is missing and when it has no privilege field, so a client
   // without privileges and a failed query look the same to the caller.
   auto privOf = [](TestClient & c) -> int32 {
      EXPECT_TRUE(c.Send(PR_COMMAND_GETPARAMETERS));
      std::vector<Ref<Message> > p = OfWhat(c.Sync(), PR_RESULT_PARAMETERS);
      int32 v = 0;
      if (p.size() == 1) (void) p[0]()->FindInt32(PR_NAME_PRIVILEGE_BITS, &v);
      return v;
   };
   EXPECT_EQ(privOf(one), 1);
   EXPECT_EQ(privOf(two), 5);

   // Bit 1 (bans) is missing for both: the command comes back denied, with the command inside.
   Ref<Message> ban = KeysCommand(PR_COMMAND_ADDBANS, {"1.2.3.4"});
   ASSERT_TRUE(two.Send(ban));
   std::vector<Ref<Message> > got = two.Sync();
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(got[0]()->what, PR_RESULT_ERRORACCESSDENIED);
   Ref<Message> rejected;
   ASSERT_EQ(got[0]()->FindMessage(PR_NAME_REJECTED_MESSAGE, rejected), STATUS_OK);
   EXPECT_EQ(rejected()->what, PR_COMMAND_ADDBANS);
   for (uint32 code : {PR_COMMAND_ADDREQUIRES}) {ASSERT_TRUE(two.Send(code)); EXPECT_EQ(OfWhat(two.Sync(), PR_RESULT_ERRORACCESSDENIED).size(), 1u);}
   // Removing bans and requires depends on bit 2, not on bit 1 as adding does. Client two holds
   // bit 2 and is let through, client one does not and is denied.
   for (uint32 code : {PR_COMMAND_REMOVEBANS, PR_COMMAND_REMOVEREQUIRES})
   {
      ASSERT_TRUE(one.Send(code));
      EXPECT_EQ(OfWhat(one.Sync(), PR_RESULT_ERRORACCESSDENIED).size(), 1u);
      ASSERT_TRUE(two.Send(code));
      EXPECT_TRUE(OfWhat(two.Sync(), PR_RESULT_ERRORACCESSDENIED).empty());
   }
}

TEST_F(StorageProtocolTest, KickNeedsItsPrivilegeAndNeverKicksTheKicker)
{
   ServerOptions o;
   o.centralStrings = {{"priv0", "127.0.0.2"}};
   Start(o);
   TestClient & plain = NewClient();
   TestClient & victim = NewClient();
   TestClient & kicker = NewClientFrom(0x7F000002);
   TestClient & other = NewClientFrom(0x7F000003);
   // Kept in a string because the path is needed again for the log check, long after this client
   // has gone.
   const std::string rv = RootOf(victim);

   ASSERT_TRUE(plain.Send(KeysCommand(PR_COMMAND_KICK, {"/*/*"})));
   std::vector<Ref<Message> > got = plain.Sync();
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(got[0]()->what, PR_RESULT_ERRORACCESSDENIED);

   // One session by its path.
   (void) GetTreeState(_server);
   ASSERT_TRUE(kicker.Send(KeysCommand(PR_COMMAND_KICK, {rv})));
   (void) kicker.Sync();
   EXPECT_TRUE(victim.WaitForDisconnect());
   // Then every session on the server except the kicker itself.
   ASSERT_TRUE(kicker.Send(KeysCommand(PR_COMMAND_KICK, {"/*/*"})));
   (void) kicker.Sync();
   EXPECT_TRUE(plain.WaitForDisconnect());
   EXPECT_TRUE(other.WaitForDisconnect());
   (void) kicker.Sync();
   EXPECT_FALSE(kicker.SyncFailed());
   const TreeState st = GetTreeState(_server);
   // The one session left is the kicker's.
   EXPECT_EQ(st.sessions, 1);
   EXPECT_TRUE(st.Logged("is kicking session [127.0.0.1/" + IdOf(rv) + "] off the server."));
}

TEST_F(StorageProtocolTest, EveryoneMayKickWithTheAllPattern)
{
   ServerOptions o;
   o.centralStrings = {{"priv3", "*"}};
   Start(o);
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   // The host part is a wildcard and the session ID is exact, so a single session is hit whatever
   // its host.
   ASSERT_TRUE(b.Send(KeysCommand(PR_COMMAND_KICK, {"/*/" + IdOf(RootOf(a))})));
   (void) b.Sync();
   EXPECT_TRUE(a.WaitForDisconnect());
}

TEST_F(StorageProtocolTest, BansReachTheFilterFactoryOnlyWithPrivilege)
{
   ServerOptions o;
   o.useFilterFactory = true;
   // Bit 1 allows adding bans and bit 2 removing them. The admin needs both, since the test lifts
   // its own ban at the end.
   o.centralStrings = {{"priv1", "127.0.0.1"}, {"priv2", "127.0.0.1"}};
   Start(o);
   TestClient & admin = NewClient();
   TestClient & guest = NewClientFrom(0x7F000002);

   ASSERT_TRUE(guest.Send(KeysCommand(PR_COMMAND_ADDBANS, {"127.0.0.3"})));
   EXPECT_EQ(OfWhat(guest.Sync(), PR_RESULT_ERRORACCESSDENIED).size(), 1u);
   {
      // Each probe lives in its own block, so its connection is closed before the next step and
      // the next probe has to pass the filter anew.
      TestClient probe;
      ASSERT_TRUE(probe.ConnectFrom(0x7F000003, _server.GetPort()));
      (void) probe.Sync();
      EXPECT_FALSE(probe.SyncFailed());   // not banned: the guest's command had no effect
   }

   ASSERT_TRUE(admin.Send(KeysCommand(PR_COMMAND_ADDBANS, {"127.0.0.3"})));
   (void) admin.Sync();
   {
      TestClient probe;
      // Connecting succeeds even for a banned address. The refusal shows only afterwards, when the
      // server closes the connection, hence the wait on the next line.
      ASSERT_TRUE(probe.ConnectFrom(0x7F000003, _server.GetPort()));
      EXPECT_TRUE(probe.WaitForDisconnect());   // refused
   }
   ASSERT_TRUE(admin.Send(KeysCommand(PR_COMMAND_REMOVEBANS, {"127.0.0.3"})));
   (void) admin.Sync();
   {
      TestClient probe;
      ASSERT_TRUE(probe.ConnectFrom(0x7F000003, _server.GetPort()));
      (void) probe.Sync();
      EXPECT_FALSE(probe.SyncFailed());
   }
}

TEST_F(StorageProtocolTest, BatchesNestOnlySoDeep)
{
   Start();
   TestClient & a = NewClient();
   // A ping inside (levels) nested batches.
   auto nested = [](int levels) {
      Ref<Message> inner = GetMessageFromPool(PR_COMMAND_PING);
      inner()->AddInt32("levels", levels);
      // Wraps from the inside out: 0 levels is the bare ping, 2 levels is a batch holding a batch
      // holding the ping.
      for (int i = 0; i < levels; i++)
      {
         Ref<Message> b = GetMessageFromPool(PR_COMMAND_BATCH);
         b()->AddMessage(PR_NAME_KEYS, inner);
         inner = b;
      }
      return inner;
   };
   ASSERT_TRUE(a.Send(nested(static_cast<int>(PR_MAX_BATCH_NESTING_DEPTH))));
   std::vector<Ref<Message> > got = a.Sync();
   // The batches send no replies of their own, so the pong is the only message even at the full
   // permitted depth.
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(got[0]()->what, PR_RESULT_PONG);

   ASSERT_TRUE(a.Send(nested(static_cast<int>(PR_MAX_BATCH_NESTING_DEPTH) + 1)));
   got = a.Sync();
   // A single reply also means that the ping inside the refused batch was never answered.
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(got[0]()->what, PR_RESULT_ERRORUNIMPLEMENTED);   // the batch one level too deep is refused
   Ref<Message> rejected;
   ASSERT_EQ(got[0]()->FindMessage(PR_NAME_REJECTED_MESSAGE, rejected), STATUS_OK);
   EXPECT_EQ(rejected()->what, PR_COMMAND_BATCH);

   // Far deeper still: refused the same way, nothing else happens.
   ASSERT_TRUE(a.Send(nested(200)));
   got = a.Sync();
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(got[0]()->what, PR_RESULT_ERRORUNIMPLEMENTED);
}

TEST_F(StorageProtocolTest, NodePathsAreBoundedInDepth)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   const std::string rb = RootOf(b);
   auto deepPath = [](uint32 clauses, const char * prefix) {
      std::string p;
      // Numbers the clauses so that each level has its own name: 3 clauses with prefix "d" give
      // "d0/d1/d2".
      for (uint32 i = 0; i < clauses; i++) {if (i) p += '/'; p += prefix; p += std::to_string(i);}
      return p;
   };
   const std::string ok = deepPath(PR_MAX_NODE_DEPTH_BELOW_SESSION, "d");
   // The other prefix keeps this path apart from the permitted one, so finding "e0" would show
   // that the server had created the upper part of a path it should refuse whole.
   const std::string tooDeep = deepPath(PR_MAX_NODE_DEPTH_BELOW_SESSION + 1, "e");
   ASSERT_TRUE(b.Send(SetDataCommand({{ok, Payload(1)}, {tooDeep, Payload(2)}})));
   (void) b.Sync();
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_GETDATA, {rb + "/" + ok, rb + "/e0"})));
   std::vector<Ref<Message> > got = OfWhat(a.Sync(), PR_RESULT_DATAITEMS);
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(MessageFieldNames(*got[0]()), std::vector<std::string>{rb + "/" + ok});   // nothing of the deeper path was made

   // Ordered inserts below the deepest node are refused too.
   Ref<Message> ins = KeysCommand(PR_COMMAND_INSERTORDEREDDATA, {ok});
   ins()->AddMessage("end", Payload(3));
   ASSERT_TRUE(b.Send(ins));
   (void) b.Sync();
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_GETDATA, {ok + "/*"})));
   EXPECT_TRUE(OfWhat(a.Sync(), PR_RESULT_DATAITEMS).empty());

   // A subtree this deep goes away, notifications and all, when its owner leaves.
   Ref<Message> sub = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
   sub()->AddBool(("SUBSCRIBE:" + deepPath(PR_MAX_NODE_DEPTH_BELOW_SESSION, "*").substr(0)).c_str(), true);
   ASSERT_TRUE(a.Send(sub));
   (void) a.Sync();
   DropClient(b);
   std::vector<Ref<Message> > removed = OfWhat(a.Sync(), PR_RESULT_DATAITEMS);
   bool sawDeepest = false;
   // Removals may be spread over several messages, so all of them are searched for the deepest
   // path.
   for (const Ref<Message> & m : removed) for (const std::string & r : Strings(*m(), PR_NAME_REMOVED_DATAITEMS)) if (r == rb + "/" + ok) sawDeepest = true;
   EXPECT_TRUE(sawDeepest);
}

TEST_F(StorageProtocolTest, StalledSubscriberIsEndedAndItsQueueLogged)
{
   ServerOptions o;
   o.outputStallLimit = 300000;   // 0.3 s
   o.serverLogging = true;
   Start(o);
   TestClient & stalled = NewClient();
   TestClient & writer = NewClient();
   // A small receive buffer leaves less room for unread data on the client's side, so the server's
   // output to it blocks sooner.
   const int small = 4096;
   (void) setsockopt(stalled.GetSocket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
   Ref<Message> sub = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
   sub()->AddBool("SUBSCRIBE:x", true);
   ASSERT_TRUE(stalled.Send(sub));
   (void) stalled.Sync();

   // The subscriber reads nothing from now on; the writer keeps changing its node.
   Ref<Message> big = Payload(0);
   // 64 KiB per update fills the socket buffers quickly. The loop below sends at most 2000 of
   // them, about 125 MiB.
   big()->AddString("pad", std::string(64 * 1024, 'p').c_str());
   bool ended = false;
   std::vector<std::string> log;
   // Each call to GetTreeState takes the log lines with it, so they are collected here or the
   // stall messages could be lost between two looks. One session left means that only the writer
   // remains.
   auto look = [&]() {
      TreeState st = GetTreeState(_server);
      log.insert(log.end(), st.log.begin(), st.log.end());
      return (st.sessions == 1);
   };
   for (int i = 0; (i < 2000) && (!ended); i++)
   {
      ASSERT_TRUE(writer.Send(SetDataCommand({{"x", big}})));
      // Looking after every 50th write keeps the test fast, and the 50 ms pause gives the 0.3 s
      // stall limit time to run out while the queue is full.
      if ((i % 50) == 49)
      {
         (void) writer.Sync();
         usleep(50000);
         ended = look();
      }
   }
   // Allows up to 2 more seconds (100 times 20 ms) without new writes, in case the limit expires
   // only after the last update.
   for (int i = 0; (i < 100) && (!ended); i++) {usleep(20000); ended = look();}
   ASSERT_TRUE(ended);
   (void) writer.Sync();
   // The stalled reader must not cost the writer its connection.
   EXPECT_FALSE(writer.SyncFailed());
   bool stallLogged = false, queueLogged = false;
   for (const std::string & l : log)
   {
      if (l.find("timed out (output stall)") != std::string::npos) stallLogged = true;
      if (l.find("outgoing messages still queued") != std::string::npos) queueLogged = true;
   }
   EXPECT_TRUE(stallLogged);
   EXPECT_TRUE(queueLogged);
}

TEST_F(StorageProtocolTest, MessagesNestedTooDeeplyAreDropped)
{
   Start();
   TestClient & s = NewClient();
   TestClient & b = NewClient();
   // Returns a message with the given number of levels below the outermost one. The keys go on the
   // outermost message only, after the loop, because that is the one the server routes.
   auto nestedChat = [](uint32 levels) {
      Ref<Message> inner = GetMessageFromPool(CHAT);
      for (uint32 i = 0; i < levels; i++)
      {
         Ref<Message> outer = GetMessageFromPool(CHAT);
         outer()->AddMessage("in", inner);
         inner = outer;
      }
      inner()->AddString(PR_NAME_KEYS, "/*/*");
      return inner;
   };
   (void) GetTreeState(_server);
   ASSERT_TRUE(s.Send(nestedChat(MESSAGE_MAX_CLIENT_NESTING_DEPTH)));
   ASSERT_TRUE(s.Send(nestedChat(MESSAGE_MAX_CLIENT_NESTING_DEPTH + 1)));
   Ref<Message> set = SetDataCommand({{"deep", nestedChat(MESSAGE_MAX_CLIENT_NESTING_DEPTH)}});   // one level more as a whole
   ASSERT_TRUE(s.Send(set));
   // Unlike a batch nested too deeply, these are dropped without an error reply, so the sender
   // hears nothing.
   EXPECT_TRUE(s.Sync().empty());
   EXPECT_EQ(OfWhat(b.Sync(), CHAT).size(), 1u);   // only the one within the limit
   // Asks from the other client whether the "deep" node exists, which shows that the oversized
   // command was dropped before it stored anything.
   ASSERT_TRUE(b.Send(KeysCommand(PR_COMMAND_GETDATA, {"deep"})));
   EXPECT_TRUE(OfWhat(b.Sync(), PR_RESULT_DATAITEMS).empty());
   // The text is compared literally, the number included, so a change of the limit has to be
   // carried over here.
   EXPECT_TRUE(GetTreeState(_server).Logged("Warning, client at [127.0.0.1] sent a message nested deeper than 248 levels; dropped."));
}
