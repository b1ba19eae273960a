// Storage sessions inside a server whose loop does not run: attach refusal on
// a taken session node, the counted shared tree, session finding, saving,
// restoring and cloning subtrees (with the destinations they refuse), and
// pending updates of a session the server's table does not reach.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reflector/InProcessStorage.h"
#include "reflector/StorageTreeCheck.h"
#include "system/SetupSystem.h"
#include "util/LogCallback.h"

using namespace norvex;
using namespace norvex_test;

CompleteSetupSystem _setup;

namespace {

class LineCapture : public LogLineCallback
{
public:
   std::vector<std::string> _lines;
protected:
   virtual void LogLine(int32, int, const char * line) override {_lines.push_back(line);}
};

Ref<Message> Payload(int32 v)
{
   Ref<Message> m = GetMessageFromPool(FourCharCode("Tpay"));
   (void) m()->AddInt32("v", v);
   return m;
}

int32 ValueAt(StorageReflectSession & s, const char * path)
{
   DataNode * n = s.GetDataNode(path);
   int32 v = -1;
   if ((n) && (n->GetData()())) (void) n->GetData()()->FindInt32("v", &v);
   return v;
}

std::vector<std::string> IndexOf(const DataNode * n)
{
   std::vector<std::string> ret;
   const Queue<const char *> * idx = n ? n->GetIndex() : nullptr;
   for (uint32 i = 0; (idx) && (i < idx->GetNumItems()); i++) ret.push_back((*idx)[i]);
   return ret;
}

void ExpectConsistent(ReflectServer & server)
{
   std::string why;
   EXPECT_GE(CheckStorageTree(server, why), 0) << why;
}

}  // namespace

TEST(StorageInternalsTest, AttachRefusedWhenItsSessionNodeIsTaken)
{
   LineCapture * capture = new LineCapture;
   const LogCallbackRef captureRef(capture);
   ASSERT_EQ(PutLogCallback(captureRef), STATUS_OK);
   {
      InProcessStorage storage;
      StorageReflectSession * a = storage.AddSession();
      ASSERT_NE(a, nullptr);
      ASSERT_EQ(a->SetDataNode("mine", Payload(1), true, true, false), STATUS_OK);

      // A node already sits where the next session's node would go.
      DataNode * host = a->GetSessionNode()()->GetParent();
      const std::string nextID = std::to_string(AbstractReflectSession::GetNextSessionID());
      Ref<DataNode> squatter(StorageReflectSession::GetNewDataNode(nextID.c_str(), Payload(99)));
      ASSERT_EQ(host->PutChild(squatter, nullptr, nullptr), STATUS_OK);

      EXPECT_EQ(storage.AddSession(), nullptr);
      bool warned = false;
      for (const std::string & l : capture->_lines) if (l.find("Non-unique session id [" + nextID + "]") != std::string::npos) warned = true;
      EXPECT_TRUE(warned);
      EXPECT_EQ(host->GetChildPointer(nextID.c_str()), squatter());   // the refused session took nothing with it
      EXPECT_EQ(ValueAt(*a, "mine"), 1);
      EXPECT_NE(GetSharedRoot(storage.GetServer()), nullptr);        // a is still attached: the tree stays

      (void) host->RemoveChild(nextID.c_str(), nullptr, true, nullptr);
      StorageReflectSession * b = storage.AddSession();
      ASSERT_NE(b, nullptr);
      ExpectConsistent(storage.GetServer());
      storage.GetServer().Cleanup();
      EXPECT_EQ(GetSharedRoot(storage.GetServer()), nullptr);
      EXPECT_FALSE(storage.GetServer().GetCentralState().HasName(SRS_SHARED_DATA));
   }
   (void) RemoveLogCallback(captureRef);
}

TEST(StorageInternalsTest, FindingSessionsCountsTheCallerTowardsTheMaximum)
{
   InProcessStorage storage;
   StorageReflectSession * a = storage.AddSession();
   StorageReflectSession * b = storage.AddSession();
   StorageReflectSession * c = storage.AddSession();
   ASSERT_TRUE((a) && (b) && (c));
   for (StorageReflectSession * s : {a, b, c}) ASSERT_EQ(s->SetDataNode("x", Payload(1), true, true, false), STATUS_OK);
   ASSERT_EQ(a->SetDataNode("only", Payload(1), true, true, false), STATUS_OK);

   struct Case {const char * path; bool includeSelf; uint32 max; uint32 expected;};
   const Case cases[] = {
      {"x", true, 100, 3}, {"x", false, 100, 2}, {"x", true, 2, 2}, {"x", true, 1, 1},
      {"", true, 1, 3}, {"", false, 100, 2},          // an empty path: every session (the maximum does not apply)
      {"only", false, 100, 0}, {"nothing", true, 100, 0},
   };
   for (const Case & cs : cases)
   {
      Hashtable<const char *, Ref<AbstractReflectSession> > found;
      found.SetKeyCompareFunction(CStringCompareFunc);
      EXPECT_EQ(a->FindMatchingSessions(cs.path, Ref<QueryFilter>(), found, cs.includeSelf, cs.max), STATUS_OK);
      EXPECT_EQ(found.GetNumItems(), cs.expected) << cs.path << " " << cs.includeSelf << " " << cs.max;
   }
   EXPECT_EQ(a->FindMatchingSession("only", Ref<QueryFilter>(), false)(), nullptr);
   EXPECT_EQ(a->FindMatchingSession("only", Ref<QueryFilter>(), true)(), a);
   // With a maximum of 1 the caller's own match, found first, fills the table before it is taken out.
   EXPECT_EQ(a->FindMatchingSession("/*/*/x", Ref<QueryFilter>(), false)(), nullptr);
   EXPECT_EQ(b->FindMatchingSession("/*/*/x", Ref<QueryFilter>(), false)(), a);
}

TEST(StorageInternalsTest, SaveRestoreAndCloneKeepIndexOrderAndNames)
{
   InProcessStorage storage;
   StorageReflectSession * a = storage.AddSession();
   ASSERT_NE(a, nullptr);
   ASSERT_EQ(a->SetDataNode("src", Payload(1), true, true, false), STATUS_OK);
   ASSERT_EQ(a->SetDataNode("src/plain", Payload(2), true, true, false), STATUS_OK);
   ASSERT_EQ(a->SetDataNode("src/plain/deep", Payload(3), true, true, false), STATUS_OK);
   for (int i = 0; i < 3; i++) ASSERT_EQ(a->SetDataNode("src/", Payload(10 + i), true, true, false, true, nullptr), STATUS_OK);
   DataNode * src = a->GetDataNode("src");
   ASSERT_NE(src, nullptr);
   ASSERT_EQ(src->ReorderChild(*src->GetChildPointer("I2"), "I0", a), STATUS_OK);
   EXPECT_EQ(IndexOf(src), (std::vector<std::string>{"I2", "I0", "I1"}));

   Message saved;
   ASSERT_EQ(a->SaveNodeTreeToMessage(saved, src, String(), false), STATUS_OK);
   EXPECT_FALSE(saved.HasName("data"));
   ASSERT_EQ(a->RestoreNodeTreeFromMessage(saved, "copy", true), STATUS_OK);
   DataNode * copy = a->GetDataNode("copy");
   ASSERT_NE(copy, nullptr);
   EXPECT_EQ(IndexOf(copy), (std::vector<std::string>{"I2", "I0", "I1"}));
   EXPECT_EQ(ValueAt(*a, "copy/I2"), 12);
   EXPECT_EQ(ValueAt(*a, "copy/plain/deep"), 3);

   ASSERT_EQ(a->CloneDataNodeSubtree(*src, "clone"), STATUS_OK);
   EXPECT_EQ(IndexOf(a->GetDataNode("clone")), (std::vector<std::string>{"I2", "I0", "I1"}));
   EXPECT_EQ(ValueAt(*a, "clone"), 1);
   EXPECT_EQ(ValueAt(*a, "clone/plain/deep"), 3);
   // A clone onto existing children fails (no overwriting below the top).
   EXPECT_EQ(a->CloneDataNodeSubtree(*src, "clone"), STATUS_ERROR);
   ExpectConsistent(storage.GetServer());
}

TEST(StorageInternalsTest, CloneAndRestoreRefuseDestinationsOutsideOrInsideTheSource)
{
   InProcessStorage storage;
   StorageReflectSession * a = storage.AddSession();
   StorageReflectSession * b = storage.AddSession();
   ASSERT_TRUE((a) && (b));
   ASSERT_EQ(a->SetDataNode("src/kid", Payload(1), true, true, false), STATUS_OK);
   DataNode * src = a->GetDataNode("src");
   const uint32 before = CountNodesBelow(GetSharedRoot(storage.GetServer()));

   String bRoot;
   ASSERT_EQ(b->GetSessionNode()()->GetNodePath(bRoot), STATUS_OK);
   struct Case {const char * dest; status_t expected;};
   const std::string intoB = std::string(bRoot()) + "/stolen";
   const Case cases[] = {
      {intoB.c_str(), STATUS_ERROR},     // absolute: would write into another session
      {"/x", STATUS_ERROR},
      {"src", STATUS_ERROR},             // onto itself
      {"src/kid/again", STATUS_ERROR},   // inside its own subtree: would grow without end
      {"src/new", STATUS_ERROR},
   };
   for (const Case & cs : cases) EXPECT_EQ(a->CloneDataNodeSubtree(*src, cs.dest), cs.expected) << cs.dest;
   EXPECT_EQ(a->CloneDataNodeSubtree(*a->GetSessionNode()(), "copyOfMe"), STATUS_ERROR);   // the session node contains every destination
   EXPECT_EQ(a->CloneDataNodeSubtree(*GetSharedRoot(storage.GetServer()), "all"), STATUS_ERROR);
   EXPECT_EQ(CountNodesBelow(GetSharedRoot(storage.GetServer())), before);
   EXPECT_EQ(b->GetDataNode("stolen"), nullptr);

   Message tree;
   ASSERT_EQ(a->SaveNodeTreeToMessage(tree, src, String(), true), STATUS_OK);
   EXPECT_EQ(a->RestoreNodeTreeFromMessage(tree, intoB.c_str(), true), STATUS_ERROR);
   EXPECT_EQ(b->GetDataNode("stolen"), nullptr);
   EXPECT_EQ(a->RestoreNodeTreeFromMessage(tree, "restored", true), STATUS_OK);
   EXPECT_EQ(ValueAt(*a, "restored/kid"), 1);
   // A destination next to the source is fine.
   EXPECT_EQ(a->CloneDataNodeSubtree(*src, "srcCopy"), STATUS_OK);
   EXPECT_EQ(ValueAt(*a, "srcCopy/kid"), 1);
   ExpectConsistent(storage.GetServer());
}

TEST(StorageInternalsTest, RestoreOfAVeryDeepTreeStopsAtTheDepthLimit)
{
   InProcessStorage storage;
   StorageReflectSession * a = storage.AddSession();
   ASSERT_NE(a, nullptr);
   // A node-tree message 2000 levels deep, built bottom-up.
   Ref<Message> tree = GetMessageFromPool();
   (void) tree()->AddMessage("data", Payload(0));
   for (int i = 0; i < 2000; i++)
   {
      Ref<Message> kids = GetMessageFromPool();
      (void) kids()->AddMessage("k", tree);
      Ref<Message> up = GetMessageFromPool();
      (void) up()->AddMessage("data", Payload(i + 1));
      (void) up()->AddMessage("kids", kids);
      tree = up;
   }
   EXPECT_EQ(a->RestoreNodeTreeFromMessage(*tree(), "deep", true), STATUS_ERROR);   // refused below the limit
   DataNode * n = a->GetSessionNode()();
   uint32 levels = 0;
   while ((n) && (n->CountChildren() > 0)) {n = n->GetChildIterator(ITER_FLAG_UNTRACKED).GetNextValue()->GetItemPointer(); levels++;}
   EXPECT_EQ(levels, PR_MAX_NODE_DEPTH_BELOW_SESSION);
   ExpectConsistent(storage.GetServer());

   // Saving and cloning that deepest subtree needs no recursion either.
   Message saved;
   EXPECT_EQ(a->SaveNodeTreeToMessage(saved, a->GetDataNode("deep"), String(), true), STATUS_OK);
   EXPECT_EQ(a->CloneDataNodeSubtree(*a->GetDataNode("deep"), "clone"), STATUS_OK);           // as deep as the source
   EXPECT_EQ(a->CloneDataNodeSubtree(*a->GetDataNode("deep"), "one/more"), STATUS_ERROR);      // its bottom one level too deep
   ExpectConsistent(storage.GetServer());
}

namespace {

// A session whose ID text changes after it attached, so the server's table no
// longer reaches it under its ID.
class DriftingSession : public StorageReflectSession
{
public:
   DriftingSession() : _drifted(false) {}
   virtual const char * GetSessionIDString() const override {return _drifted ? "drifted" : StorageReflectSession::GetSessionIDString();}
   bool _drifted;
};

}  // namespace

TEST(StorageInternalsTest, PendingUpdatesOfASessionOutsideTheTableArePushedDirectly)
{
   InProcessStorage storage;
   DriftingSession * d = new DriftingSession;
   ASSERT_EQ(storage.AddSession(d), d);
   ASSERT_EQ(d->SetDataNode("x", Payload(1), true, true, false), STATUS_OK);
   DataNode * x = d->GetDataNode("x");
   ASSERT_NE(x, nullptr);
   (void) InProcessStorage::TakeResults(*d);

   d->_drifted = true;
   d->NodeChangedAux(*x, false);   // an update waits in the pending message
   d->NodeChangedAux(*x, true);    // the removal of the same node must not share it: the update goes first
   std::vector<Ref<Message> > got = InProcessStorage::TakeResults(*d);
   ASSERT_EQ(got.size(), 1u);
   EXPECT_EQ(got[0]()->what, PR_RESULT_DATAITEMS);
   EXPECT_TRUE(got[0]()->HasName((std::string("/<unknown>/") + d->StorageReflectSession::GetSessionIDString() + "/x").c_str(), TYPE_MESSAGE));
   EXPECT_FALSE(got[0]()->HasName(PR_NAME_REMOVED_DATAITEMS));
   d->_drifted = false;
}

TEST(StorageInternalsTest, SubscribersShareOneUpdateUntilOneOfThemChangesIt)
{
   InProcessStorage storage;
   StorageReflectSession * a = storage.AddSession();
   StorageReflectSession * c = storage.AddSession();
   StorageReflectSession * w = storage.AddSession();
   ASSERT_TRUE((a) && (c) && (w));
   for (StorageReflectSession * s : {a, c})
   {
      Ref<Message> sub = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
      sub()->AddBool("SUBSCRIBE:*", true);
      InProcessStorage::Deliver(*s, sub);
   }
   (void) InProcessStorage::TakeResults(*a);
   (void) InProcessStorage::TakeResults(*c);
   String wRoot;
   ASSERT_EQ(w->GetSessionNode()()->GetNodePath(wRoot), STATUS_OK);
   const std::string x = std::string(wRoot()) + "/x", y = std::string(wRoot()) + "/y";

   Ref<Message> set = GetMessageFromPool(PR_COMMAND_SETDATA);
   set()->AddMessage("x", Payload(1));
   InProcessStorage::Deliver(*w, set);
   Queue<Ref<Message> > & qa = a->GetGateway()->GetOutgoingMessageQueue();
   Queue<Ref<Message> > & qc = c->GetGateway()->GetOutgoingMessageQueue();
   ASSERT_EQ(qa.GetNumItems(), 1u);
   ASSERT_EQ(qc.GetNumItems(), 1u);
   EXPECT_EQ(qa[0](), qc[0]());   // one message object for both

   // a jettisons x from what it has queued: c's copy is untouched.
   Ref<Message> jettison = GetMessageFromPool(PR_COMMAND_JETTISONRESULTS);
   jettison()->AddString(PR_NAME_KEYS, "x");
   jettison()->AddString(PR_NAME_KEYS, "unrelated");
   a->MessageReceivedFromGateway(jettison, nullptr);
   EXPECT_EQ(qa.GetNumItems(), 0u);
   ASSERT_EQ(qc.GetNumItems(), 1u);
   EXPECT_TRUE(qc[0]()->HasName(x.c_str(), TYPE_MESSAGE));
   (void) InProcessStorage::TakeResults(*c);

   // Two changes in one command: the shared first entry is copied before the second is added.
   set = GetMessageFromPool(PR_COMMAND_SETDATA);
   set()->AddMessage("x", Payload(2));
   set()->AddMessage("y", Payload(3));
   InProcessStorage::Deliver(*w, set);
   std::vector<Ref<Message> > ga = InProcessStorage::TakeResults(*a), gc = InProcessStorage::TakeResults(*c);
   ASSERT_EQ(ga.size(), 1u);
   ASSERT_EQ(gc.size(), 1u);
   for (const Ref<Message> & m : {ga[0], gc[0]})
   {
      EXPECT_EQ(m()->CountNames(), 2u);
      EXPECT_TRUE(m()->HasName(x.c_str(), TYPE_MESSAGE));
      EXPECT_TRUE(m()->HasName(y.c_str(), TYPE_MESSAGE));
   }
   ExpectConsistent(storage.GetServer());
}
