// The storage protocol's data commands through real client connections:
// ping, reserved codes, node paths, set, get (wildcards, filters, depth),
// remove, ordered inserts and reorders, jettison, node limits, data trees.
#include "reflector/StorageTestFixture.h"

#include "reflector/FilterArchives.h"
#include "regex/QueryFilter.h"

#include <algorithm>

using namespace norvex;
using namespace norvex_test;

// The tests start a server through the fixture, open client connections to it, send command
// messages and check the replies. Sync() is the barrier they rest on: it returns what has arrived
// for a client once the server has worked through that client's earlier commands. Commands on one
// connection are handled in the order sent, but two connections have no order between them, so a
// writer is synced before a reader looks at its nodes. Helpers such as OfWhat(), Values() and
// IndexTexts() then cut the replies down to the parts that a test compares.
CompleteSetupSystem _setup;

TEST_F(StorageProtocolTest, PingComesBackAsPongWithItsFields)
{
   Start();
   TestClient & c = NewClient();
   Ref<Message> ping = GetMessageFromPool(PR_COMMAND_PING);
   ping()->AddString("x", "hello");
   ASSERT_TRUE(c.Send(ping));
   Ref<Message> pong = c.WaitForMessage();
   // The Ref is empty if no message arrived, so this check must come before the reply is
   // dereferenced.
   ASSERT_TRUE(pong());
   EXPECT_EQ(pong()->what, PR_RESULT_PONG);
   EXPECT_EQ(Strings(*pong(), "x"), std::vector<std::string>{"hello"});
}

TEST_F(StorageProtocolTest, ReservedCodesAreAnsweredUnimplemented)
{
   Start();
   TestClient & c = NewClient();
   for (uint32 code : {0x21506330u, 0x21506342u, 0x21506345u, 0x21506351u})
   {
      Ref<Message> cmd = GetMessageFromPool(code);
      // The tag repeats the code inside the message, so the check below shows that the rejected
      // command comes back with its fields and not just its code.
      cmd()->AddInt32("tag", static_cast<int32>(code));
      ASSERT_TRUE(c.Send(cmd));
      std::vector<Ref<Message> > got = c.Sync();
      // One reply per command, no more: a second message would mean the code had also been handled
      // somewhere else.
      ASSERT_EQ(got.size(), 1u) << std::hex << code;
      EXPECT_EQ(got[0]()->what, PR_RESULT_ERRORUNIMPLEMENTED);
      Ref<Message> rejected;
      ASSERT_EQ(got[0]()->FindMessage(PR_NAME_REJECTED_MESSAGE, rejected), STATUS_OK);
      EXPECT_EQ(rejected()->what, code);
      int32 tag;
      ASSERT_EQ(rejected()->FindInt32("tag", &tag), STATUS_OK);
      EXPECT_EQ(static_cast<uint32>(tag), code);
   }
   // NOOP gives nothing at all.
   ASSERT_TRUE(c.Send(PR_COMMAND_NOOP));
   // Sync() does not return its own round trip, so an empty list means that the server really sent
   // nothing.
   EXPECT_TRUE(c.Sync().empty());
}

TEST_F(StorageProtocolTest, ParametersNameTheSessionNodeAndServerFigures)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   ASSERT_TRUE(a.Send(PR_COMMAND_GETPARAMETERS));
   std::vector<Ref<Message> > got = OfWhat(a.Sync(), PR_RESULT_PARAMETERS);
   ASSERT_EQ(got.size(), 1u);
   const Message & p = *got[0]();
   const char * root;
   ASSERT_EQ(p.FindString(PR_NAME_SESSION_ROOT, &root), STATUS_OK);
   // rfind() with position 0 can only match at the very start, which makes this a prefix test.
   EXPECT_EQ(std::string(root).rfind("/127.0.0.1/", 0), 0u) << root;
   const char * version;
   ASSERT_EQ(p.FindString(PR_NAME_SERVER_VERSION, &version), STATUS_OK);
   EXPECT_STREQ(version, "3.20");
   // Only presence and the int64 type are checked here, since memory and uptime figures differ
   // from run to run.
   for (const char * name : {PR_NAME_SERVER_MEM_AVAILABLE, PR_NAME_SERVER_MEM_USED, PR_NAME_SERVER_MEM_MAX, PR_NAME_SERVER_UPTIME, PR_NAME_MAX_NODES_PER_SESSION})
   {
      int64 v;
      EXPECT_EQ(p.FindInt64(name, &v), STATUS_OK) << name;
   }
   int64 maxNodes = 0;
   (void) p.FindInt64(PR_NAME_MAX_NODES_PER_SESSION, &maxNodes);
   // Without a configured limit the server reports the largest uint32, 2^32 - 1.
   // NodeLimitRefusesNewNodesButNotChanges covers a configured one.
   EXPECT_EQ(maxNodes, 4294967295LL);
   EXPECT_FALSE(p.HasName(PR_NAME_PRIVILEGE_BITS));
   // Two sessions of one host share its host node.
   const std::string ra = RootOf(a), rb = RootOf(b);
   EXPECT_NE(ra, rb);
   // Cutting at the last slash drops the session part and leaves the host part, which must be
   // equal while the full roots differ.
   EXPECT_EQ(ra.substr(0, ra.rfind('/')), rb.substr(0, rb.rfind('/')));
}

TEST_F(StorageProtocolTest, SetAndGetWithWildcardsFiltersAndDepth)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   TestClient & c = NewClient();
   const std::string rb = RootOf(b), rc = RootOf(c);

   // Setting "a/b" also creates "a", which gets no payload of its own; the "a" and absolute cases
   // below expect it as -999. Both writers are synced before 'a' reads, or its get could overtake
   // their sets.
   ASSERT_TRUE(b.Send(SetDataCommand({{"x", Payload(1)}, {"a/b", Payload(2)}, {"a/c", Payload(3)}})));
   ASSERT_TRUE(c.Send(SetDataCommand({{"x", Payload(10)}})));
   (void) b.Sync();
   (void) c.Sync();

   struct Case {std::vector<std::string> keys; std::vector<std::pair<std::string, int32> > expected;};
   const Case cases[] = {
      {{"x"},              {{rb + "/x", 1}, {rc + "/x", 10}}},
      {{"/*/*/x"},         {{rb + "/x", 1}, {rc + "/x", 10}}},                 // same pattern, from the root
      {{"a/*"},            {{rb + "/a/b", 2}, {rb + "/a/c", 3}}},                // depth: only nodes below 'a'
      {{"a/b"},            {{rb + "/a/b", 2}}},
      {{"a"},              {{rb + "/a", -999}}},                                 // the intermediate node, blank payload
      {{"nothing"},        {}},
      {{"x", "x"},         {{rb + "/x", 1}, {rc + "/x", 10}}},                   // each node once
      {{rb.substr(1) + "/*"}, {}},                                               // relative: gets "*/*/" in front
      {{rb + "/*"},        {{rb + "/x", 1}, {rb + "/a", -999}}},                // absolute: one session's nodes
   };
   for (const Case & cs : cases)
   {
      ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_GETDATA, cs.keys)));
      std::vector<Ref<Message> > got = OfWhat(a.Sync(), PR_RESULT_DATAITEMS);
      std::vector<std::pair<std::string, int32> > seen;
      // Flattens the replies into (node path, value) pairs. Pairs are not merged, so a node
      // delivered twice would show up as an extra entry and fail the {"x", "x"} case.
      for (const Ref<Message> & m : got) for (const std::string & name : MessageFieldNames(*m())) for (int32 v : Values(*m(), name.c_str())) seen.push_back({name, v});
      std::vector<std::pair<std::string, int32> > expected = cs.expected;
      // Both sides are sorted because the order of nodes across sessions is not what this test is
      // about.
      std::sort(seen.begin(), seen.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(seen, expected) << cs.keys[0];
   }

   // A filter on the payload: v > 5 keeps only c's node.
   Ref<Message> get = KeysCommand(PR_COMMAND_GETDATA, {"x"});
   get()->AddMessage(PR_NAME_FILTERS, GreaterThan(5));
   // Both "x" nodes match the key, with payloads 1 and 10; only 10 passes the filter.
   ASSERT_TRUE(a.Send(get));
   std::vector<Ref<Message> > got = OfWhat(a.Sync(), PR_RESULT_DATAITEMS);
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(MessageFieldNames(*got[0]()), std::vector<std::string>{rc + "/x"});
}

TEST_F(StorageProtocolTest, GetLeavesOutOwnNodesUntilSelfOrIndexed)
{
   Start();
   TestClient & a = NewClient();
   const std::string ra = RootOf(a);
   ASSERT_TRUE(a.Send(SetDataCommand({{"x", Payload(1)}})));
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_GETDATA, {"x"})));
   // The node exists and matches, as the next get shows, so the empty result comes from leaving
   // out the asker's own nodes.
   EXPECT_TRUE(OfWhat(a.Sync(), PR_RESULT_DATAITEMS).empty());

   ASSERT_TRUE(a.Send(SetParamsCommand({PR_NAME_REFLECT_TO_SELF})));
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_GETDATA, {"x"})));
   std::vector<Ref<Message> > got = OfWhat(a.Sync(), PR_RESULT_DATAITEMS);
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(Values(*got[0](), (ra + "/x").c_str()), std::vector<int32>{1});

   // Without "!Self" again, but with an indexed node of its own, it sees its nodes too.
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_REMOVEPARAMETERS, {PR_NAME_REFLECT_TO_SELF})));
   Ref<Message> ins = KeysCommand(PR_COMMAND_INSERTORDEREDDATA, {"x"});
   // The field name says which child to insert before; "end" appends. The new child gives "x" an
   // index, and that is the only thing that changes before the next get.
   ins()->AddMessage("end", Payload(5));
   ASSERT_TRUE(a.Send(ins));
   // No Sync() is needed in between, since all of these commands travel on one connection and are
   // handled in order.
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_GETDATA, {"x"})));
   got = OfWhat(a.Sync(), PR_RESULT_DATAITEMS);
   ASSERT_EQ(got.size(), 1u);
   EXPECT_TRUE(got[0]()->HasName((ra + "/x").c_str()));
}

TEST_F(StorageProtocolTest, MaxUpdateItemsSplitsGetResults)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   ASSERT_TRUE(b.Send(SetDataCommand({{"n1", Payload(1)}, {"n2", Payload(2)}, {"n3", Payload(3)}, {"n4", Payload(4)}, {"n5", Payload(5)}})));
   (void) b.Sync();
   Ref<Message> p = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
   // The limit belongs to the session that sets it: the reader asks for smaller messages, and the
   // writer is not involved.
   p()->AddInt32(PR_NAME_MAX_UPDATE_MESSAGE_ITEMS, 2);
   ASSERT_TRUE(a.Send(p));
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_GETDATA, {"*"})));
   std::vector<Ref<Message> > got = OfWhat(a.Sync(), PR_RESULT_DATAITEMS);
   // Five nodes at two per message make three messages, filled in turn as 2 + 2 + 1.
   ASSERT_EQ(got.size(), 3u);
   EXPECT_EQ(got[0]()->CountNames(), 2u);
   EXPECT_EQ(got[1]()->CountNames(), 2u);
   EXPECT_EQ(got[2]()->CountNames(), 1u);
}

TEST_F(StorageProtocolTest, SetDataIgnoresAbsoluteFieldsAndKeepsTheLastOfSeveralValues)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   const std::string rb = RootOf(b);
   // The leading slash makes this field absolute. It has to be skipped without spoiling the "y"
   // fields in the same command.
   Ref<Message> set = SetDataCommand({{"/x", Payload(1)}});
   set()->AddMessage("y", Payload(2));
   set()->AddMessage("y", Payload(3));
   ASSERT_TRUE(b.Send(set));
   (void) b.Sync();
   // The first pattern covers the direct children of any session, the second a node sitting right
   // below the root, so "x" would be found in either place if it had been stored.
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_GETDATA, {"/*/*/*", "/x"})));
   std::vector<Ref<Message> > got = OfWhat(a.Sync(), PR_RESULT_DATAITEMS);
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(MessageFieldNames(*got[0]()), std::vector<std::string>{rb + "/y"});
   // "y" was given as 2 and then 3; one node holds one payload, and the later value wins.
   EXPECT_EQ(Values(*got[0](), (rb + "/y").c_str()), std::vector<int32>{3});
}

TEST_F(StorageProtocolTest, RemoveDataRemovesSubtreesOnceAndOnlyOwnNodes)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   const std::string rb = RootOf(b);
   ASSERT_TRUE(b.Send(SetDataCommand({{"a/b", Payload(1)}, {"a/c/d", Payload(2)}, {"keep", Payload(3)}})));
   (void) b.Sync();

   // a cannot remove b's nodes: its patterns are relative to its own session node.
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_REMOVEDATA, {"a", "/127.0.0.1/*/a", rb + "/a"})));
   (void) a.Sync();
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_GETDATA, {"a"})));
   // b's "a" is still found, so none of the three patterns reached it, not even the one spelling
   // out its full path.
   EXPECT_EQ(OfWhat(a.Sync(), PR_RESULT_DATAITEMS).size(), 1u);

   // The Sync() that follows drains the current values sent for the new subscriptions, so that the
   // later one holds nothing but the removal.
   ASSERT_TRUE(a.Send(SetParamsCommand({"SUBSCRIBE:a/*", "SUBSCRIBE:a"})));
   (void) a.Sync();
   // "a/b" lies inside "a", so it is named by both keys but must be removed and reported once.
   ASSERT_TRUE(b.Send(KeysCommand(PR_COMMAND_REMOVEDATA, {"a", "a/b"})));
   (void) b.Sync();
   std::vector<Ref<Message> > got = OfWhat(a.Sync(), PR_RESULT_DATAITEMS);
   ASSERT_EQ(got.size(), 1u);
   std::vector<std::string> removed = Strings(*got[0](), PR_NAME_REMOVED_DATAITEMS);
   std::sort(removed.begin(), removed.end());
   EXPECT_EQ(removed, (std::vector<std::string>{rb + "/a", rb + "/a/b", rb + "/a/c"}));

   // The three patterns cover the depths 1 to 3 used by the set above, so any leftover of the
   // subtree would be seen.
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_GETDATA, {"*", "*/*", "*/*/*"})));
   got = OfWhat(a.Sync(), PR_RESULT_DATAITEMS);
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(MessageFieldNames(*got[0]()), std::vector<std::string>{rb + "/keep"});
}

TEST_F(StorageProtocolTest, QuietSetAndRemoveNotifyNobody)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   ASSERT_TRUE(a.Send(SetParamsCommand({"SUBSCRIBE:*"})));
   (void) a.Sync();
   Ref<Message> set = SetDataCommand({{"q", Payload(1)}});
   set()->AddBool(PR_NAME_SET_QUIETLY, true);
   ASSERT_TRUE(b.Send(set));
   (void) b.Sync();
   // b has been synced first, so the set is done and a notification would already be on its way to
   // 'a'. The check is on all messages, not only data items.
   EXPECT_TRUE(a.Sync().empty());
   Ref<Message> rem = KeysCommand(PR_COMMAND_REMOVEDATA, {"q"});
   rem()->AddBool(PR_NAME_REMOVE_QUIETLY, true);
   ASSERT_TRUE(b.Send(rem));
   (void) b.Sync();
   EXPECT_TRUE(a.Sync().empty());
   // The node is gone all the same.
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_GETDATA, {"q"})));
   EXPECT_TRUE(OfWhat(a.Sync(), PR_RESULT_DATAITEMS).empty());
}

TEST_F(StorageProtocolTest, QuietFlagOfAnyTypeAndPlaceSilencesTheSet)
{
   // The flag is found whether the message has one field or several, and whatever its
   // type: a lone message field named like the flag sets that node quietly.
   struct Case {const char * what; int extraFields; bool flagAsMessage; bool quiet;};
   const Case cases[] = {
      {"one data field, no flag",            0, false, false},
      {"two data fields, no flag",           1, false, false},
      {"data field and a bool flag",         0, false, true},
      {"a lone message field named the flag", -1, true, true},
      {"data field and a message flag",      0, true, true},
   };
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   ASSERT_TRUE(a.Send(SetParamsCommand({"SUBSCRIBE:*"})));
   (void) a.Sync();
   // Runs on across the cases (n0, then n1 and n2, then n3, then n4), so no case touches a node
   // that an earlier one created.
   int n = 0;
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.what);
      Ref<Message> set = GetMessageFromPool(PR_COMMAND_SETDATA);
      // extraFields counts the fields beyond the first, so the loop runs extraFields + 1 times: -1
      // adds none, 0 adds one, 1 adds two.
      for (int i = 0; i <= c.extraFields; i++) {ASSERT_EQ(set()->AddMessage(("n" + std::to_string(n++)).c_str(), Payload(i)), STATUS_OK);}
      // In the lone-field case this message is the command's only field, so it serves as the data
      // and as the flag at once.
      if (c.quiet) {ASSERT_EQ(c.flagAsMessage ? set()->AddMessage(PR_NAME_SET_QUIETLY, Payload(7)) : set()->AddBool(PR_NAME_SET_QUIETLY, true), STATUS_OK);}
      ASSERT_TRUE(b.Send(set));
      (void) b.Sync();
      EXPECT_EQ(OfWhat(a.Sync(), PR_RESULT_DATAITEMS).empty(), c.quiet);
   }
   // The lone flag-named field was stored all the same.
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_GETDATA, {PR_NAME_SET_QUIETLY})));
   EXPECT_EQ(OfWhat(a.Sync(), PR_RESULT_DATAITEMS).size(), 1u);
}

namespace {

// Collects the index edits for one node in the order of arrival. They are not sorted, because a
// position only makes sense after the edits before it. "i2:I4" is an insert of I4 at position 2,
// "r4:I2" a removal of I2 from position 4, and "c" opens a full listing.
std::vector<std::string> IndexTexts(const std::vector<Ref<Message> > & msgs, const std::string & path)
{
   std::vector<std::string> ret;
   for (const Ref<Message> & m : OfWhat(msgs, PR_RESULT_INDEXUPDATED)) for (const std::string & s : Strings(*m(), path.c_str())) ret.push_back(s);
   return ret;
}

}  // namespace

TEST_F(StorageProtocolTest, OrderedInsertsAndReordersWithTheirIndexUpdates)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   const std::string rb = RootOf(b);
   const std::string list = rb + "/list";
   ASSERT_TRUE(a.Send(SetParamsCommand({"SUBSCRIBE:list", "SUBSCRIBE:list/*"})));
   (void) a.Sync();

   Ref<Message> ins = KeysCommand(PR_COMMAND_INSERTORDEREDDATA, {"list"});
   ins()->AddMessage("end", Payload(0));
   ins()->AddMessage("end", Payload(1));
   ins()->AddMessage("end", Payload(2));
   // Goes out ahead of the insert on the same connection, so the list node exists when the insert
   // is handled.
   ASSERT_TRUE(b.Send(SetDataCommand({{"list", Payload(100)}})));
   ASSERT_TRUE(b.Send(ins));
   (void) b.Sync();
   std::vector<Ref<Message> > got = a.Sync();
   // The server names the children itself, counting up from I0. The count goes on with later
   // inserts, which is why the next two become I3 and I4.
   EXPECT_EQ(IndexTexts(got, list), (std::vector<std::string>{"i0:I0", "i1:I1", "i2:I2"}));

   // Two more before 'I1', in order.
   ins = KeysCommand(PR_COMMAND_INSERTORDEREDDATA, {"list"});
   ins()->AddMessage("I1", Payload(10));
   ins()->AddMessage("I1", Payload(11));
   ASSERT_TRUE(b.Send(ins));
   (void) b.Sync();
   got = a.Sync();
   // The first insert takes position 1 and pushes I1 to 2; the second again goes before I1 and so
   // takes position 2. The two payloads keep their order.
   EXPECT_EQ(IndexTexts(got, list), (std::vector<std::string>{"i1:I3", "i2:I4"}));
   std::vector<Ref<Message> > data = OfWhat(got, PR_RESULT_DATAITEMS);
   ASSERT_EQ(data.size(), 1u);
   EXPECT_EQ(Values(*data[0](), (list + "/I3").c_str()), std::vector<int32>{10});

   // Index now I0 I3 I4 I1 I2; move I2 before I0.
   Ref<Message> reorder = GetMessageFromPool(PR_COMMAND_REORDERDATA);
   // The field name is the path of the child to move, the value the name of the sibling it goes in
   // front of.
   reorder()->AddString("list/I2", "I0");
   ASSERT_TRUE(b.Send(reorder));
   (void) b.Sync();
   // A move is reported as a removal and an insert: I2 leaves position 4, then enters the
   // remaining four at position 0.
   EXPECT_EQ(IndexTexts(a.Sync(), list), (std::vector<std::string>{"r4:I2", "i0:I2"}));

   // A fresh look at the whole index.
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_GETDATA, {"list"})));
   // The leading "c" lets a receiver drop the index it holds before it replays the inserts, so the
   // listing is right whatever it knew before.
   EXPECT_EQ(IndexTexts(a.Sync(), list), (std::vector<std::string>{"c", "i0:I2", "i1:I0", "i2:I3", "i3:I4", "i4:I1"}));

   // Removing an indexed child reports its index position.
   ASSERT_TRUE(b.Send(KeysCommand(PR_COMMAND_REMOVEDATA, {"list/I3"})));
   (void) b.Sync();
   got = a.Sync();
   // The index was I2 I0 I3 I4 I1, so I3 sat at position 2.
   EXPECT_EQ(IndexTexts(got, list), (std::vector<std::string>{"r2:I3"}));
   data = OfWhat(got, PR_RESULT_DATAITEMS);
   ASSERT_EQ(data.size(), 1u);
   // A removed child is reported twice over: as an index edit of its parent and as a removed data
   // item.
   EXPECT_EQ(Strings(*data[0](), PR_NAME_REMOVED_DATAITEMS), std::vector<std::string>{list + "/I3"});

   // Reordering before itself or of a node that is not indexed changes nothing.
   reorder = GetMessageFromPool(PR_COMMAND_REORDERDATA);
   reorder()->AddString("list/I0", "I0");
   ASSERT_TRUE(b.Send(reorder));
   (void) b.Sync();
   EXPECT_TRUE(IndexTexts(a.Sync(), list).empty());
}

TEST_F(StorageProtocolTest, OwnIndexEditsReachTheSubscriberWithoutSelf)
{
   Start();
   TestClient & b = NewClient();
   const std::string list = RootOf(b) + "/list";
   ASSERT_TRUE(b.Send(SetParamsCommand({"SUBSCRIBE:list"})));
   // The reflect-to-self parameter is not set here. Index edits must come back anyway, since the
   // client cannot know the names and positions that the server picks.
   Ref<Message> ins = KeysCommand(PR_COMMAND_INSERTORDEREDDATA, {"list"});
   ins()->AddMessage("end", Payload(0));
   ASSERT_TRUE(b.Send(SetDataCommand({{"list", Payload(1)}})));
   ASSERT_TRUE(b.Send(ins));
   std::vector<Ref<Message> > got = b.Sync();
   EXPECT_EQ(IndexTexts(got, list), std::vector<std::string>{"i0:I0"});
   EXPECT_TRUE(OfWhat(got, PR_RESULT_DATAITEMS).empty());  // its own data changes do not come back
}

TEST_F(StorageProtocolTest, NodeLimitRefusesNewNodesButNotChanges)
{
   ServerOptions o;
   o.maxNodes = 2;
   Start(o);
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   const std::string rb = RootOf(b);
   // The fields are handled in order: "a" and "b" use up the two places and "c" is refused, while
   // the nodes already made stay.
   ASSERT_TRUE(b.Send(SetDataCommand({{"a", Payload(1)}, {"b", Payload(2)}, {"c", Payload(3)}})));
   (void) b.Sync();
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_GETDATA, {"*"})));
   std::vector<Ref<Message> > got = OfWhat(a.Sync(), PR_RESULT_DATAITEMS);
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(MessageFieldNames(*got[0]()), (std::vector<std::string>{rb + "/a", rb + "/b"}));

   ASSERT_TRUE(b.Send(SetDataCommand({{"a", Payload(7)}})));   // a change is still fine
   ASSERT_TRUE(b.Send(KeysCommand(PR_COMMAND_REMOVEDATA, {"b"})));
   // After the removal only "a" is left, so "c" becomes the second node and fits.
   ASSERT_TRUE(b.Send(SetDataCommand({{"c", Payload(3)}})));    // room again
   Ref<Message> ins = KeysCommand(PR_COMMAND_INSERTORDEREDDATA, {"a"});
   ins()->AddMessage("end", Payload(9));                         // at the limit: refused
   ASSERT_TRUE(b.Send(ins));
   (void) b.Sync();
   // The second pattern would show a child below "a" if the refused insert had gone through.
   ASSERT_TRUE(a.Send(KeysCommand(PR_COMMAND_GETDATA, {"*", "*/*"})));
   got = OfWhat(a.Sync(), PR_RESULT_DATAITEMS);
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(MessageFieldNames(*got[0]()), (std::vector<std::string>{rb + "/a", rb + "/c"}));
   EXPECT_EQ(Values(*got[0](), (rb + "/a").c_str()), std::vector<int32>{7});

   ASSERT_TRUE(a.Send(PR_COMMAND_GETPARAMETERS));
   got = OfWhat(a.Sync(), PR_RESULT_PARAMETERS);
   ASSERT_EQ(got.size(), 1u);
   int64 mns = 0;
   EXPECT_EQ(got[0]()->FindInt64(PR_NAME_MAX_NODES_PER_SESSION, &mns), STATUS_OK);
   EXPECT_EQ(mns, 2);
}

TEST_F(StorageProtocolTest, DataTreesCarryWholeSubtreesAndCanBeJettisoned)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   const std::string rb = RootOf(b);
   // "a/k" is a plain child and never enters the index, unlike the two inserted below.
   ASSERT_TRUE(b.Send(SetDataCommand({{"a", Payload(1)}, {"a/k", Payload(2)}})));
   Ref<Message> ins = KeysCommand(PR_COMMAND_INSERTORDEREDDATA, {"a"});
   ins()->AddMessage("end", Payload(3));
   ins()->AddMessage("end", Payload(4));
   ASSERT_TRUE(b.Send(ins));
   (void) b.Sync();

   Ref<Message> get = KeysCommand(PR_COMMAND_GETDATATREES, {"a"});
   get()->AddString(PR_NAME_TREE_REQUEST_ID, "r1");
   ASSERT_TRUE(a.Send(get));
   std::vector<Ref<Message> > got = OfWhat(a.Sync(), PR_RESULT_DATATREES);
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(Strings(*got[0](), PR_NAME_TREE_REQUEST_ID), std::vector<std::string>{"r1"});
   Ref<Message> tree;
   // The reply has one field per matching node, named by its full path. Its message holds the
   // payload in "data", the ordered child names in "index" and the children in "kids", where each
   // child is built the same way.
   ASSERT_EQ(got[0]()->FindMessage((rb + "/a").c_str(), tree), STATUS_OK);
   EXPECT_EQ(Values(*tree(), "data"), std::vector<int32>{1});
   Ref<Message> index, kids;
   ASSERT_EQ(tree()->FindMessage("index", index), STATUS_OK);
   EXPECT_EQ(Strings(*index(), PR_NAME_KEYS), (std::vector<std::string>{"I0", "I1"}));
   ASSERT_EQ(tree()->FindMessage("kids", kids), STATUS_OK);
   // All children are here, including "k", which the index above leaves out.
   EXPECT_EQ(MessageFieldNames(*kids()), (std::vector<std::string>{"k", "I0", "I1"}));
   Ref<Message> k;
   ASSERT_EQ(kids()->FindMessage("I1", k), STATUS_OK);
   EXPECT_EQ(Values(*k(), "data"), std::vector<int32>{4});
   // A node without children has no "kids" field at all, so readers must allow for its absence.
   EXPECT_FALSE(k()->HasName("kids"));

   // Without keys: only the request ID.
   get = GetMessageFromPool(PR_COMMAND_GETDATATREES);
   get()->AddString(PR_NAME_TREE_REQUEST_ID, "r2");
   ASSERT_TRUE(a.Send(get));
   got = OfWhat(a.Sync(), PR_RESULT_DATATREES);
   ASSERT_EQ(got.size(), 1u);
   // A reply still comes, so a client waiting for "r2" learns that the request is finished.
   EXPECT_EQ(got[0]()->CountNames(), 1u);

   // Jettison of queued replies by request ID: replies still in the queue when the
   // jettison runs are those of the same batch.
   struct Case {std::vector<std::string> jettisonIDs; bool withIDField; std::vector<std::string> left;};
   // Three replies are queued per case: "a1", "b1" and one without an ID, shown as "". The IDs
   // given are patterns, so "a*" takes "a1", but even "*" spares the reply that has no ID.
   const Case cases[] = {
      {{"a*"}, true,  {"b1", ""}},
      {{"*"},  true,  {""}},
      {{},     false, {"a1", "b1"}},   // without "!TRid": only replies without an ID go
      {{"zz"}, true,  {"a1", "b1", ""}},
   };
   for (const Case & cs : cases)
   {
      Ref<Message> batch = GetMessageFromPool(PR_COMMAND_BATCH);
      for (const char * id : {"a1", "b1", ""})
      {
         Ref<Message> g = KeysCommand(PR_COMMAND_GETDATATREES, {"a"});
         // An empty text here means no ID field, which is not the same as a field holding an empty
         // string.
         if (id[0]) g()->AddString(PR_NAME_TREE_REQUEST_ID, id);
         batch()->AddMessage(PR_NAME_KEYS, g);
      }
      // Must come last in the batch: ahead of the gets it would find no replies to drop.
      Ref<Message> j = GetMessageFromPool(PR_COMMAND_JETTISONDATATREES);
      if (cs.withIDField) for (const std::string & id : cs.jettisonIDs) j()->AddString(PR_NAME_TREE_REQUEST_ID, id.c_str());
      batch()->AddMessage(PR_NAME_KEYS, j);
      ASSERT_TRUE(a.Send(batch));
      std::vector<std::string> left;
      for (const Ref<Message> & m : OfWhat(a.Sync(), PR_RESULT_DATATREES))
      {
         // Stays "" when the reply carries no ID, because the failed lookup is ignored.
         const char * id = "";
         (void) m()->FindString(PR_NAME_TREE_REQUEST_ID, &id);
         left.push_back(id);
      }
      EXPECT_EQ(left, cs.left);
   }
}

TEST_F(StorageProtocolTest, JettisonResultsDropsQueuedDataItems)
{
   Start();
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   const std::string rb = RootOf(b);
   ASSERT_TRUE(b.Send(SetDataCommand({{"x", Payload(1)}, {"y", Payload(9)}})));
   (void) b.Sync();

   struct Case {Ref<Message> jettison; std::vector<std::string> left;};
   Ref<Message> all = GetMessageFromPool(PR_COMMAND_JETTISONRESULTS);
   Ref<Message> xOnly = KeysCommand(PR_COMMAND_JETTISONRESULTS, {"x"});
   Ref<Message> xAbsolute = KeysCommand(PR_COMMAND_JETTISONRESULTS, {rb + "/x"});
   Ref<Message> filtered = KeysCommand(PR_COMMAND_JETTISONRESULTS, {"*"});
   // "*" matches both nodes, but the filter takes only payloads above 5. So y with 9 is dropped
   // and x with 1 stays.
   filtered()->AddMessage(PR_NAME_FILTERS, GreaterThan(5));
   const Case cases[] = {
      {all,       {}},
      {xOnly,     {rb + "/y"}},
      {xAbsolute, {rb + "/y"}},
      {filtered,  {rb + "/x"}},   // only the payloads the filter accepts go
   };
   for (const Case & cs : cases)
   {
      Ref<Message> batch = GetMessageFromPool(PR_COMMAND_BATCH);
      // The get, the parameters request and the jettison share a batch, so both results are still
      // queued when the jettison runs.
      batch()->AddMessage(PR_NAME_KEYS, KeysCommand(PR_COMMAND_GETDATA, {"*"}));
      batch()->AddMessage(PR_NAME_KEYS, GetMessageFromPool(PR_COMMAND_GETPARAMETERS));
      batch()->AddMessage(PR_NAME_KEYS, cs.jettison);
      ASSERT_TRUE(a.Send(batch));
      std::vector<Ref<Message> > got = a.Sync();
      EXPECT_EQ(OfWhat(got, PR_RESULT_PARAMETERS).size(), 1u);  // other results stay
      std::vector<std::string> left;
      // Names are gathered over all data messages, so the check holds whether x and y shared one
      // message or not.
      for (const Ref<Message> & m : OfWhat(got, PR_RESULT_DATAITEMS)) for (const std::string & n : MessageFieldNames(*m())) left.push_back(n);
      EXPECT_EQ(left, cs.left);
   }
}

TEST_F(StorageProtocolTest, IncomingMessageSizeLimitEndsAnOversizedClient)
{
   ServerOptions o;
   o.maxIncomingMessageSize = 2000;
   Start(o);
   TestClient & a = NewClient();
   TestClient & b = NewClient();
   Ref<Message> small = Payload(1);
   // With 500 characters of padding this stays under the limit of 2000; the 5000 used below exceed
   // it by themselves.
   small()->AddString("pad", std::string(500, 's').c_str());
   ASSERT_TRUE(a.Send(SetDataCommand({{"s", small}})));
   (void) a.Sync();
   // Shows that a limit in force does not harm ordinary traffic, so the disconnect below is due to
   // the size.
   EXPECT_FALSE(a.SyncFailed());
   Ref<Message> big = Payload(2);
   big()->AddString("pad", std::string(5000, 'b').c_str());
   ASSERT_TRUE(a.Send(SetDataCommand({{"b", big}})));
   EXPECT_TRUE(a.WaitForDisconnect());
   // The other client is not affected, and the oversized data never landed.
   ASSERT_TRUE(b.Send(KeysCommand(PR_COMMAND_GETDATA, {"b"})));
   EXPECT_TRUE(OfWhat(b.Sync(), PR_RESULT_DATAITEMS).empty());
   // An empty result alone could also come from a dead connection; this rules that out.
   EXPECT_FALSE(b.SyncFailed());
}
