// The storage protocol's parameters and subscriptions through real client
// connections: every "SUBSCRIBE:" form with initial results, later updates,
// removals, quiet subscriptions and filters; update batching; reflect to self;
// subscriptions off; reply encoding; a client's subtree removed when it leaves.
#include "reflector/StorageTestFixture.h"

#include <algorithm>

#include "reflector/FilterArchives.h"
#include "regex/QueryFilter.h"

using namespace norvex;
using namespace norvex_test;

CompleteSetupSystem _setup;

namespace {

Ref<Message> Subscribe(const std::string & pattern, const Ref<Message> & optFilter = Ref<Message>(), bool quiet = false)
{
   Ref<Message> m = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
   const std::string name = std::string(PR_NAME_SUBSCRIBE_PREFIX) + pattern;
   if (optFilter()) m()->AddMessage(name.c_str(), optFilter);
               else m()->AddBool(name.c_str(), true);
   if (quiet) m()->AddBool(PR_NAME_SUBSCRIBE_QUIETLY, true);
   return m;
}

// One entry of a client's view: (path, payload value) for an update, (path, REMOVED) for a removal.
constexpr int32 REMOVED = -1000;
typedef std::vector<std::pair<std::string, int32> > Entries;

Entries EntriesOf(const Message & m)
{
   Entries ret;
   for (const std::string & n : MessageFieldNames(m)) for (int32 v : Values(m, n.c_str())) ret.push_back({n, v});
   for (const std::string & r : Strings(m, PR_NAME_REMOVED_DATAITEMS)) ret.push_back({r, REMOVED});
   return ret;
}

std::vector<Entries> DataMessages(const std::vector<Ref<Message> > & msgs)
{
   std::vector<Entries> ret;
   for (const Ref<Message> & m : OfWhat(msgs, PR_RESULT_DATAITEMS)) ret.push_back(EntriesOf(*m()));
   return ret;
}

}  // namespace

TEST_F(StorageProtocolTest, SubscriptionSendsCurrentDataThenUpdates)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   TestClient & c = NewClient();
   const std::string rb = RootOf(b), rc = RootOf(c);
   ASSERT_TRUE(b.Send(SetDataCommand({{"talvora/name", Payload(1)}})));
   ASSERT_TRUE(c.Send(SetDataCommand({{"talvora/name", Payload(2)}})));
   (void) b.Sync();
   (void) c.Sync();

   ASSERT_TRUE(a.Send(Subscribe("talvora/name")));
   std::vector<Entries> got = DataMessages(a.Sync());
   ASSERT_EQ(got.size(), 1u);
   std::sort(got[0].begin(), got[0].end());
   EXPECT_EQ(got[0], (Entries{{rb + "/talvora/name", 1}, {rc + "/talvora/name", 2}}));

   ASSERT_TRUE(b.Send(SetDataCommand({{"talvora/name", Payload(3)}})));
   (void) b.Sync();
   EXPECT_EQ(DataMessages(a.Sync()), (std::vector<Entries>{{{rb + "/talvora/name", 3}}}));
   EXPECT_TRUE(b.Sync().empty());  // its own change does not come back

   // Quiet: only later changes.
   TestClient & d = NewClient();
   ASSERT_TRUE(d.Send(Subscribe("talvora/*", Ref<Message>(), true)));
   EXPECT_TRUE(DataMessages(d.Sync()).empty());
   ASSERT_TRUE(c.Send(SetDataCommand({{"talvora/name", Payload(4)}})));
   (void) c.Sync();
   EXPECT_EQ(DataMessages(d.Sync()), (std::vector<Entries>{{{rc + "/talvora/name", 4}}}));
}

TEST_F(StorageProtocolTest, SubscriptionPatternForms)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   const std::string rb = RootOf(b);
   const std::string host = rb.substr(0, rb.rfind('/'));
   ASSERT_TRUE(b.Send(SetDataCommand({{"x", Payload(1)}, {"y/z", Payload(2)}})));
   (void) b.Sync();

   struct Case {std::string pattern; Entries initial;};
   const Case cases[] = {
      {"x",                  {{rb + "/x", 1}}},
      {"/*/*/x",             {{rb + "/x", 1}}},
      {"*",                  {{rb + "/x", 1}, {rb + "/y", -999}}},
      {"y/*",                {{rb + "/y/z", 2}}},
      {rb + "/*",            {{rb + "/x", 1}, {rb + "/y", -999}}},
      {"/" + host.substr(1), {{host, -999}}},
      {"nope/*",             {}},
   };
   for (const Case & cs : cases)
   {
      TestClient & s = NewClient();
      ASSERT_TRUE(s.Send(Subscribe(cs.pattern)));
      std::vector<Entries> got = DataMessages(s.Sync());
      Entries all;
      for (const Entries & e : got) all.insert(all.end(), e.begin(), e.end());
      std::sort(all.begin(), all.end());
      Entries expected = cs.initial;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(all, expected) << cs.pattern;
   }

   // The stored parameter keeps its name; the pattern "/*/*" is the session nodes: a new client is announced.
   ASSERT_TRUE(a.Send(Subscribe("/*/*", Ref<Message>(), true)));
   ASSERT_TRUE(a.Send(PR_COMMAND_GETPARAMETERS));
   std::vector<Ref<Message> > params = OfWhat(a.Sync(), PR_RESULT_PARAMETERS);
   ASSERT_EQ(params.size(), 1u);
   EXPECT_TRUE(params[0]()->HasName("SUBSCRIBE:/*/*"));
   TestClient & late = NewClient();
   const std::string rl = RootOf(late);
   std::vector<Entries> got = DataMessages(a.Sync());
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(got[0], (Entries{{rl, -999}}));
}

TEST_F(StorageProtocolTest, UpdatesOfOneCommandArriveTogetherOldestFirst)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   const std::string x = RootOf(b) + "/x";
   ASSERT_TRUE(a.Send(Subscribe("x")));
   (void) a.Sync();

   Ref<Message> set = GetMessageFromPool(PR_COMMAND_SETDATA);
   set()->AddMessage("x", Payload(1));
   set()->AddMessage("x", Payload(2));
   ASSERT_TRUE(b.Send(set));
   (void) b.Sync();
   EXPECT_EQ(DataMessages(a.Sync()), (std::vector<Entries>{{{x, 1}, {x, 2}}}));

   // One batch, two commands: two messages, one per command.
   Ref<Message> batch = GetMessageFromPool(PR_COMMAND_BATCH);
   batch()->AddMessage(PR_NAME_KEYS, SetDataCommand({{"x", Payload(3)}}));
   batch()->AddMessage(PR_NAME_KEYS, SetDataCommand({{"x", Payload(4)}}));
   batch()->AddMessage(PR_NAME_KEYS, KeysCommand(PR_COMMAND_REMOVEDATA, {"x"}));
   ASSERT_TRUE(b.Send(batch));
   (void) b.Sync();
   EXPECT_EQ(DataMessages(a.Sync()), (std::vector<Entries>{{{x, 3}}, {{x, 4}}, {{x, REMOVED}}}));
}

TEST_F(StorageProtocolTest, FilteredSubscriptionsReportNodesEnteringAndLeavingTheView)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   const std::string x = RootOf(b) + "/x", y = RootOf(b) + "/y";
   ASSERT_TRUE(b.Send(SetDataCommand({{"x", Payload(7)}, {"y", Payload(1)}})));
   (void) b.Sync();

   ASSERT_TRUE(a.Send(Subscribe("*", GreaterThan(5))));
   EXPECT_EQ(DataMessages(a.Sync()), (std::vector<Entries>{{{x, 7}}}));

   struct Step {std::string node; int32 value; std::vector<Entries> seen;};
   const Step steps[] = {
      {"x", 3,  {{{x, REMOVED}}}},   // leaves the view: reported removed
      {"x", 2,  {}},                 // still outside
      {"x", 9,  {{{x, 9}}}},         // back in
      {"y", 6,  {{{y, 6}}}},
      {"z", 1,  {}},                 // a new node outside the view
      {"w", 8,  {{{RootOf(b) + "/w", 8}}}},
   };
   for (const Step & st : steps)
   {
      ASSERT_TRUE(b.Send(SetDataCommand({{st.node, Payload(st.value)}})));
      (void) b.Sync();
      EXPECT_EQ(DataMessages(a.Sync()), st.seen) << st.node << "=" << st.value;
   }

   // Two values in one command, the filter takes the first only: the update, then the removal in its own message.
   Ref<Message> set = GetMessageFromPool(PR_COMMAND_SETDATA);
   set()->AddMessage("x", Payload(20));
   set()->AddMessage("x", Payload(0));
   ASSERT_TRUE(b.Send(set));
   (void) b.Sync();
   EXPECT_EQ(DataMessages(a.Sync()), (std::vector<Entries>{{{x, 20}}, {{x, REMOVED}}}));

   // Removing a node outside the view reports nothing; one inside reports its removal.
   ASSERT_TRUE(b.Send(KeysCommand(PR_COMMAND_REMOVEDATA, {"x", "y"})));
   (void) b.Sync();
   EXPECT_EQ(DataMessages(a.Sync()), (std::vector<Entries>{{{y, REMOVED}}}));

   // A new filter for the same pattern: y... gone; w (8) leaves the view of "> 8", z (1) stays out.
   ASSERT_TRUE(a.Send(Subscribe("*", GreaterThan(8))));
   std::vector<Entries> got = DataMessages(a.Sync());
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(got[0], (Entries{{RootOf(b) + "/w", REMOVED}}));
   // And without a filter again: z and w come back (the re-sent pattern's current data follows too).
   ASSERT_TRUE(a.Send(Subscribe("*")));
   got = DataMessages(a.Sync());
   Entries all;
   for (const Entries & e : got) all.insert(all.end(), e.begin(), e.end());
   std::sort(all.begin(), all.end());
   EXPECT_EQ(all, (Entries{{RootOf(b) + "/w", 8}, {RootOf(b) + "/w", 8}, {RootOf(b) + "/z", 1}, {RootOf(b) + "/z", 1}}));
}

TEST_F(StorageProtocolTest, EmptyFilterPlaceholderMeansNoFilter)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   const std::string rb = RootOf(b);
   ASSERT_TRUE(b.Send(SetDataCommand({{"x", Payload(1)}, {"y", Payload(1)}})));
   (void) b.Sync();
   Ref<Message> get = KeysCommand(PR_COMMAND_GETDATA, {"x", "y"});
   get()->AddMessage(PR_NAME_FILTERS, GreaterThan(5));          // x: filtered out
   get()->AddMessage(PR_NAME_FILTERS, GetMessageFromPool());     // y: empty placeholder, no filter
   ASSERT_TRUE(a.Send(get));
   EXPECT_EQ(DataMessages(a.Sync()), (std::vector<Entries>{{{rb + "/y", 1}}}));
}

TEST_F(StorageProtocolTest, MaxUpdateItemsPushesFullMessagesAtOnce)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   const std::string rb = RootOf(b);
   Ref<Message> p = Subscribe("*", Ref<Message>(), true);
   p()->AddInt32(PR_NAME_MAX_UPDATE_MESSAGE_ITEMS, 2);
   ASSERT_TRUE(a.Send(p));
   (void) a.Sync();
   ASSERT_TRUE(b.Send(SetDataCommand({{"a", Payload(1)}, {"b", Payload(2)}, {"c", Payload(3)}})));
   (void) b.Sync();
   EXPECT_EQ(DataMessages(a.Sync()), (std::vector<Entries>{{{rb + "/a", 1}, {rb + "/b", 2}}, {{rb + "/c", 3}}}));

   // Removing "!MxUp" returns to 50 per message.
   Ref<Message> m = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
   m()->AddInt32(PR_NAME_MAX_UPDATE_MESSAGE_ITEMS, 10);
   ASSERT_TRUE(a.Send(m));
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_REMOVEPARAMETERS, {PR_NAME_MAX_UPDATE_MESSAGE_ITEMS})));
   (void) a.Sync();
   Ref<Message> many = GetMessageFromPool(PR_COMMAND_SETDATA);
   for (int i = 0; i < 60; i++) many()->AddMessage(("n" + std::to_string(i)).c_str(), Payload(i));
   ASSERT_TRUE(b.Send(many));
   (void) b.Sync();
   std::vector<Entries> got = DataMessages(a.Sync());
   ASSERT_EQ(got.size(), 2u);
   EXPECT_EQ(got[0].size(), 50u);
   EXPECT_EQ(got[1].size(), 10u);
}

// With room for one item, every change goes out on its own, to each subscriber, whether the
// subscriber takes the update shared by all of them or one of its own.
TEST_F(StorageProtocolTest, OneItemPerUpdateMessageForEverySubscriber)
{
   Start();
   TestClient & a = NewClient();
   TestClient & c = NewClient();
   TestClient & b = NewClient();
   const std::string rb = RootOf(b);
   for (TestClient * t : {&a, &c})
   {
      Ref<Message> p = Subscribe("*", Ref<Message>(), true);
      p()->AddInt32(PR_NAME_MAX_UPDATE_MESSAGE_ITEMS, 1);
      ASSERT_TRUE(t->Send(p));
      (void) t->Sync();
   }
   ASSERT_TRUE(b.Send(SetDataCommand({{"a", Payload(1)}, {"b", Payload(2)}})));
   ASSERT_TRUE(b.Send(SetDataCommand({{"a", Payload(3)}})));
   (void) b.Sync();
   const std::vector<Entries> expected = {{{rb + "/a", 1}}, {{rb + "/b", 2}}, {{rb + "/a", 3}}};
   EXPECT_EQ(DataMessages(a.Sync()), expected);
   EXPECT_EQ(DataMessages(c.Sync()), expected);
}

TEST_F(StorageProtocolTest, ReflectToSelfAndSubscriptionsOff)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   const std::string ra = RootOf(a), rb = RootOf(b);
   ASSERT_TRUE(a.Send(Subscribe("x")));
   (void) a.Sync();

   // "!Self" = false (a bool) still switches it on: only the name counts.
   Ref<Message> self = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
   self()->AddBool(PR_NAME_REFLECT_TO_SELF, false);
   ASSERT_TRUE(a.Send(self));
   ASSERT_TRUE(a.Send(SetDataCommand({{"x", Payload(1)}})));
   EXPECT_EQ(DataMessages(a.Sync()), (std::vector<Entries>{{{ra + "/x", 1}}}));
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_REMOVEPARAMETERS, {PR_NAME_REFLECT_TO_SELF})));
   ASSERT_TRUE(a.Send(SetDataCommand({{"x", Payload(2)}})));
   EXPECT_TRUE(DataMessages(a.Sync()).empty());

   // Subscriptions off: nothing arrives, later changes after switching on again do (nothing replayed).
   ASSERT_TRUE(a.Send(SetParamsCommand({PR_NAME_DISABLE_SUBSCRIPTIONS})));
   (void) a.Sync();
   ASSERT_TRUE(b.Send(SetDataCommand({{"x", Payload(3)}})));
   (void) b.Sync();
   EXPECT_TRUE(DataMessages(a.Sync()).empty());
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_REMOVEPARAMETERS, {PR_NAME_DISABLE_SUBSCRIPTIONS})));
   (void) a.Sync();
   ASSERT_TRUE(b.Send(SetDataCommand({{"x", Payload(4)}})));
   (void) b.Sync();
   EXPECT_EQ(DataMessages(a.Sync()), (std::vector<Entries>{{{rb + "/x", 4}}}));

   // Two patterns matching one node: still one entry per change.
   ASSERT_TRUE(a.Send(Subscribe("*", Ref<Message>(), true)));
   (void) a.Sync();
   ASSERT_TRUE(b.Send(SetDataCommand({{"x", Payload(5)}})));
   (void) b.Sync();
   EXPECT_EQ(DataMessages(a.Sync()), (std::vector<Entries>{{{rb + "/x", 5}}}));

   // Withdrawing every subscription ends the updates.
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_REMOVEPARAMETERS, {"SUBSCRIBE:*"})));
   (void) a.Sync();
   ASSERT_TRUE(b.Send(SetDataCommand({{"x", Payload(6)}})));
   (void) b.Sync();
   EXPECT_TRUE(DataMessages(a.Sync()).empty());
}

TEST_F(StorageProtocolTest, RemoveParametersByPatternAndPrivilegeFieldProtected)
{
   ServerOptions o;
   o.centralStrings = {{"priv0", "127.0.0.1"}};
   Start(o);
   TestClient & a = NewClient();
   Ref<Message> set = SetParamsCommand({"foo", "bar"});
   set()->AddInt32(PR_NAME_PRIVILEGE_BITS, -1);    // ignored: only the server sets it
   ASSERT_TRUE(a.Send(set));
   ASSERT_TRUE(a.Send(PR_COMMAND_GETPARAMETERS));
   std::vector<Ref<Message> > p = OfWhat(a.Sync(), PR_RESULT_PARAMETERS);
   ASSERT_EQ(p.size(), 1u);
   int32 priv = 0;
   ASSERT_EQ(p[0]()->FindInt32(PR_NAME_PRIVILEGE_BITS, &priv), STATUS_OK);
   EXPECT_EQ(priv, 1);
   EXPECT_TRUE(p[0]()->HasName("foo"));

   // A pattern that does not compile is logged; the others still apply.
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_REMOVEPARAMETERS, {"f(", "f*"})));
   ASSERT_TRUE(a.Send(PR_COMMAND_GETPARAMETERS));
   p = OfWhat(a.Sync(), PR_RESULT_PARAMETERS);
   ASSERT_EQ(p.size(), 1u);
   EXPECT_FALSE(p[0]()->HasName("foo"));
   EXPECT_TRUE(p[0]()->HasName("bar"));

   // "*" removes every parameter, the privileges included.
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_REMOVEPARAMETERS, {"*"})));
   ASSERT_TRUE(a.Send(PR_COMMAND_GETPARAMETERS));
   p = OfWhat(a.Sync(), PR_RESULT_PARAMETERS);
   ASSERT_EQ(p.size(), 1u);
   EXPECT_FALSE(p[0]()->HasName("bar"));
   EXPECT_FALSE(p[0]()->HasName(PR_NAME_PRIVILEGE_BITS));
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_KICK, {"/*/*"})));
   EXPECT_EQ(OfWhat(a.Sync(), PR_RESULT_ERRORACCESSDENIED).size(), 1u);
}

TEST_F(StorageProtocolTest, ReplyEncodingFollowsTheEncParameter)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   Ref<Message> big = Payload(1);
   big()->AddString("text", std::string(4000, 'z').c_str());
   ASSERT_TRUE(b.Send(SetDataCommand({{"big", big}})));
   (void) b.Sync();

   // The encoding of the next frame the server sends, read before the gateway takes it.
   auto nextEncoding = [&](int32 enc, bool set) -> int32 {
      Ref<Message> p = GetMessageFromPool(set ? PR_COMMAND_SETPARAMETERS : PR_COMMAND_REMOVEPARAMETERS);
      if (set) p()->AddInt32(PR_NAME_REPLY_ENCODING, enc);
          else p()->AddString(PR_NAME_KEYS, PR_NAME_REPLY_ENCODING);
      EXPECT_TRUE(a.Send(p));
      EXPECT_TRUE(a.Send(KeysCommand(PR_COMMAND_GETDATA, {"big"})));
      uint8 header[8];
      if (WaitFor(a.GetSocket(), POLLIN, 10000) == 0) return -1;
      for (int i = 0; i < 100; i++)
      {
         if (recv(a.GetSocket(), header, sizeof(header), MSG_PEEK) == static_cast<ssize_t>(sizeof(header))) break;
         usleep(1000);
      }
      const int32 got = static_cast<int32>(header[4] | (header[5] << 8) | (header[6] << 16) | (static_cast<uint32>(header[7]) << 24));
      std::vector<Ref<Message> > msgs = a.Sync();
      EXPECT_EQ(OfWhat(msgs, PR_RESULT_DATAITEMS).size(), 1u);  // decoded fine whatever the encoding
      return got;
   };
   EXPECT_EQ(nextEncoding(MESSAGE_ENCODING_ZLIB_9, true), MESSAGE_ENCODING_ZLIB_9);
   EXPECT_EQ(nextEncoding(0, false), MESSAGE_ENCODING_DEFAULT);
   EXPECT_EQ(nextEncoding(0x12345678, true), MESSAGE_ENCODING_DEFAULT);  // names no encoding: plain
}

TEST_F(StorageProtocolTest, LeavingClientsSubtreeIsRemovedWithNotifications)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   TestClient & c = NewClientFrom(0x7F000002);   // a host of its own: 127.0.0.2
   const std::string rb = RootOf(b), rc = RootOf(c);
   ASSERT_EQ(rc.rfind("/127.0.0.2/", 0), 0u) << rc;
   ASSERT_TRUE(a.Send(Subscribe("/*", Ref<Message>(), true)));
   ASSERT_TRUE(a.Send(Subscribe("/*/*", Ref<Message>(), true)));
   ASSERT_TRUE(a.Send(Subscribe("*", Ref<Message>(), true)));
   ASSERT_TRUE(a.Send(Subscribe("*/*", Ref<Message>(), true)));
   (void) a.Sync();
   ASSERT_TRUE(b.Send(SetDataCommand({{"p", Payload(1)}, {"p/q", Payload(2)}})));
   ASSERT_TRUE(c.Send(SetDataCommand({{"r", Payload(3)}})));
   (void) b.Sync();
   (void) c.Sync();
   (void) a.Sync();

   // Children before parents; the host node stays while a session of that host remains.
   DropClient(b);
   EXPECT_EQ(DataMessages(a.Sync()), (std::vector<Entries>{{{rb + "/p/q", REMOVED}, {rb + "/p", REMOVED}, {rb, REMOVED}}}));
   // The host's last session takes the host node with it.
   DropClient(c);
   EXPECT_EQ(DataMessages(a.Sync()), (std::vector<Entries>{{{rc + "/r", REMOVED}, {rc, REMOVED}, {"/127.0.0.2", REMOVED}}}));

   TreeState st = GetTreeState(_server);
   EXPECT_TRUE(st.shared);
   EXPECT_EQ(st.nodes, 3) << st.why;   // root, host, a's session node
   DropClient(a);
   st = GetTreeState(_server);
   EXPECT_FALSE(st.shared);            // the last one out freed the tree
   EXPECT_EQ(st.sessions, 0);
   // A new client builds a new tree.
   TestClient & d = NewClient();
   EXPECT_FALSE(RootOf(d).empty());
   EXPECT_TRUE(GetTreeState(_server).shared);
}

TEST_F(StorageProtocolTest, MutuallySubscribedClientsShutDownCleanly)
{
   Start();
   std::vector<TestClient *> clients;
   for (int i = 0; i < 4; i++) clients.push_back(&NewClient());
   for (TestClient * c : clients)
   {
      ASSERT_TRUE(c->Send(Subscribe("/*", Ref<Message>(), true)));
      ASSERT_TRUE(c->Send(Subscribe("/*/*", Ref<Message>(), true)));
      ASSERT_TRUE(c->Send(Subscribe("*/*", Ref<Message>(), true)));
      ASSERT_TRUE(c->Send(SetParamsCommand({PR_NAME_REFLECT_TO_SELF})));
      ASSERT_TRUE(c->Send(SetDataCommand({{"n", Payload(1)}, {"n/m", Payload(2)}})));
   }
   for (TestClient * c : clients) (void) c->Sync();
   // The fixture's tear-down ends the server with all four still connected: each one's
   // leaving notifies the others, the ones already detached are skipped.
}
