// DataNode: children, the ordered index and its notifications, subscriber
// counts, paths, recycling, and subtrees far deeper than any stack would
// allow a recursive walk.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "reflector/DataNode.h"
#include "reflector/StorageReflectSession.h"
#include "system/SetupSystem.h"

using namespace norvex;

// Drives DataNode directly, with no server behind it. Each test builds a small tree by hand, calls
// an operation on the parent, then compares the ordered index and the notification texts with
// exact lists. The fixture hands every test a new parent that did not come from the pool, so
// generated names are predictable, and a session whose notification hooks only write down what
// they are told. Tests that don't care about generated names take their nodes from the pool
// instead. This global is built before a test runs, so pooled nodes and messages are available
// throughout.
CompleteSetupSystem _setup;

namespace {

// Records the notifications a node operation issues; never attached to a server.
class RecordingSession : public StorageReflectSession
{
public:
   // Notifications in the order they were issued. Tests clear it after their set-up steps, so that
   // a comparison covers just the operation under test.
   std::vector<std::string> _events;

   // Does not call the base class, so no server or subscriber is needed. The name is copied into
   // the text, which therefore stays valid after the node is gone.
   virtual void NotifySubscribersThatNodeChanged(DataNode & node, const Ref<Message> &, bool isBeingRemoved) override
   {
      _events.push_back(std::string(isBeingRemoved ? "removed " : "changed ") + node.GetNodeName()());
   }
   // Writes the operation, the position and the key: "i1:I3" means I3 was inserted at position 1,
   // "r2:x" that x was removed from position 2.
   virtual void NotifySubscribersThatNodeIndexChanged(DataNode &, char op, uint32 index, const char * key) override
   {
      _events.push_back(std::string(1, op) + std::to_string(index) + ":" + key);
   }
};

// Takes the node from the pool, where an earlier use may have advanced its automatic numbering.
// Use FreshNode where a test expects exact generated names under the node.
Ref<DataNode> NewNode(const char * name)
{
   return Ref<DataNode>(StorageReflectSession::GetNewDataNode(name, GetMessageFromPool(7)));
}

// A node that never was in the pool: its automatic numbering starts at 0.
Ref<DataNode> FreshNode(const char * name)
{
   // Allocated directly rather than through GetNewDataNode, so Init has to be called here before
   // the node is used. The returned reference takes over the new object.
   DataNode * n = new DataNode;
   n->Init(name, GetMessageFromPool(7));
   return Ref<DataNode>(n);
}

// Copies the index into strings, in order. A node without an index and one with an empty index
// both give an empty list.
std::vector<std::string> IndexOf(const DataNode & n)
{
   std::vector<std::string> ret;
   const Queue<const char *> * idx = n.GetIndex();
   for (uint32 i = 0; (idx) && (i < idx->GetNumItems()); i++) ret.push_back((*idx)[i]);
   return ret;
}

class DataNodeTest : public ::testing::Test
{
protected:
   // Runs before each test, so no children, index entries or numbering carry over from one test to
   // the next.
   void SetUp() override {_parent = FreshNode("p");}
   Ref<DataNode> _parent;
   RecordingSession _rec;
};

}  // namespace

// A null third argument asks the parent to generate the name; the second names the sibling to
// insert before, and null there means the end.
TEST_F(DataNodeTest, GeneratedNamesSkipNamesInUse)
{
   for (int i = 0; i < 3; i++) ASSERT_EQ(_parent()->InsertOrderedChild(GetMessageFromPool(), nullptr, nullptr, &_rec, nullptr, nullptr), STATUS_OK);
   EXPECT_EQ(IndexOf(*_parent()), (std::vector<std::string>{"I0", "I1", "I2"}));
   EXPECT_EQ(_rec._events, (std::vector<std::string>{"i0:I0", "i1:I1", "i2:I2"}));

   Ref<DataNode> other = FreshNode("q");
   Ref<DataNode> taken = NewNode("I1");
   // PutChild stores the child without an index entry, so I1 is taken as a name but is missing
   // from the index compared below.
   ASSERT_EQ(other()->PutChild(taken, nullptr, nullptr), STATUS_OK);
   // The numbering gives I0, then finds I1 in use and goes on to I2, then I3. Without the skip,
   // the second insert would replace the existing I1.
   for (int i = 0; i < 3; i++) ASSERT_EQ(other()->InsertOrderedChild(GetMessageFromPool(), nullptr, nullptr, nullptr, nullptr, nullptr), STATUS_OK);
   EXPECT_EQ(IndexOf(*other()), (std::vector<std::string>{"I0", "I2", "I3"}));
}

TEST_F(DataNodeTest, InsertBeforeOnlyIndexedNames)
{
   for (int i = 0; i < 3; i++) ASSERT_EQ(_parent()->InsertOrderedChild(GetMessageFromPool(), nullptr, nullptr, &_rec, nullptr, nullptr), STATUS_OK);
   _rec._events.clear();
   // Three names are used up, so the new child is I3. It takes position 1, where I1 stood, and I1
   // and I2 move up by one.
   ASSERT_EQ(_parent()->InsertOrderedChild(GetMessageFromPool(), "I1", nullptr, &_rec, nullptr, nullptr), STATUS_OK);
   EXPECT_EQ(IndexOf(*_parent()), (std::vector<std::string>{"I0", "I3", "I1", "I2"}));
   EXPECT_EQ(_rec._events, std::vector<std::string>{"i1:I3"});
   // A sibling name that is not in the index is no error: the child goes to the end. Hence I4 and
   // I5 follow I2.
   ASSERT_EQ(_parent()->InsertOrderedChild(GetMessageFromPool(), "x", nullptr, &_rec, nullptr, nullptr), STATUS_OK);
   ASSERT_EQ(_parent()->InsertOrderedChild(GetMessageFromPool(), "I9", nullptr, &_rec, nullptr, nullptr), STATUS_OK);
   EXPECT_EQ(IndexOf(*_parent()), (std::vector<std::string>{"I0", "I3", "I1", "I2", "I4", "I5"}));

   // The last argument collects the added nodes, keyed by their full path rather than by their
   // name.
   Hashtable<String, Ref<DataNode> > added;
   ASSERT_EQ(_parent()->InsertOrderedChild(GetMessageFromPool(), nullptr, nullptr, &_rec, nullptr, &added), STATUS_OK);
   EXPECT_TRUE(added.ContainsKey(String("/I6")));   // a parent without a parent is the root: its children's paths start at "/"
}

TEST_F(DataNodeTest, RemovingChildrenUpdatesTheIndexWhateverTheName)
{
   for (int i = 0; i < 3; i++) ASSERT_EQ(_parent()->InsertOrderedChild(GetMessageFromPool(), nullptr, nullptr, &_rec, nullptr, nullptr), STATUS_OK);
   ASSERT_EQ(_parent()->InsertOrderedChild(GetMessageFromPool(), nullptr, "x", &_rec, nullptr, nullptr), STATUS_OK);  // an indexed child not named I...
   Ref<DataNode> plain = NewNode("y");
   ASSERT_EQ(_parent()->PutChild(plain, nullptr, nullptr), STATUS_OK);
   _rec._events.clear();

   // The index is I0, I1, I2, x at this point. Removing I1 reports position 1 and moves x from 3
   // to 2, which is why x is then reported as "r2:x".
   ASSERT_EQ(_parent()->RemoveChild("I1", &_rec, false, nullptr), STATUS_OK);
   ASSERT_EQ(_parent()->RemoveChild("x", &_rec, false, nullptr), STATUS_OK);
   ASSERT_EQ(_parent()->RemoveChild("y", &_rec, false, nullptr), STATUS_OK);
   // For an indexed child the index notification comes before the one for the node. The child y
   // was put in without an index entry, so it gives only "removed y".
   EXPECT_EQ(_rec._events, (std::vector<std::string>{"r1:I1", "removed I1", "r2:x", "removed x", "removed y"}));
   EXPECT_EQ(IndexOf(*_parent()), (std::vector<std::string>{"I0", "I2"}));
   // Removing an unknown name fails with an error instead of passing as a removal of nothing.
   EXPECT_EQ(_parent()->RemoveChild("nope", &_rec, false, nullptr), STATUS_ERROR);
}

TEST_F(DataNodeTest, ReplacedChildLeavesTheIndexAndTheTreeKeyFollowsTheNewChild)
{
   ASSERT_EQ(_parent()->InsertOrderedChild(GetMessageFromPool(), nullptr, "I0", &_rec, nullptr, nullptr), STATUS_OK);
   ASSERT_EQ(_parent()->InsertOrderedChild(GetMessageFromPool(), nullptr, "I1", &_rec, nullptr, nullptr), STATUS_OK);
   // This reference keeps the replaced node alive, so the pool cannot hand the same object out
   // again and the pointer comparison further down means something.
   Ref<DataNode> old;
   ASSERT_EQ(_parent()->GetChild("I0", old), STATUS_OK);
   _rec._events.clear();

   // A second child under the name I0: the old one is detached and its entry goes.
   ASSERT_EQ(_parent()->InsertOrderedChild(GetMessageFromPool(), nullptr, "I0", &_rec, nullptr, nullptr), STATUS_OK);
   // Taking I0 out leaves I1 alone at position 0, so the new I0 is appended at position 1. The
   // replacement issues index notifications only: there is no "removed I0" for the old node.
   EXPECT_EQ(_rec._events, (std::vector<std::string>{"r0:I0", "i1:I0"}));
   EXPECT_EQ(IndexOf(*_parent()), (std::vector<std::string>{"I1", "I0"}));
   EXPECT_EQ(old()->GetParent(), nullptr);
   DataNode * now = _parent()->GetChildPointer("I0");
   ASSERT_NE(now, old());
   // Compares pointers, not text. Both children were named I0, so a table still keyed by the old
   // child's buffer would look right by content and dangle once that child is freed.
   DataNodeChildIterator it = _parent()->GetChildIterator(ITER_FLAG_UNTRACKED);
   const char * const * key;
   Ref<DataNode> * child;
   while (it.GetNextKeyAndValue(key, child) == STATUS_OK) EXPECT_EQ(*key, (*child)()->GetNodeName()());
   const Queue<const char *> * idx = _parent()->GetIndex();
   EXPECT_EQ((*idx)[1], now->GetNodeName()());   // the entry is the live child's own name
   old.Reset();                                   // freeing the old child leaves nothing dangling
   EXPECT_STREQ((*idx)[1], "I0");
}

TEST_F(DataNodeTest, ReorderMovesBeforeTheNamedSibling)
{
   for (int i = 0; i < 3; i++) ASSERT_EQ(_parent()->InsertOrderedChild(GetMessageFromPool(), nullptr, nullptr, &_rec, nullptr, nullptr), STATUS_OK);
   _rec._events.clear();
   DataNode * i2 = _parent()->GetChildPointer("I2");
   // A move is reported as a removal and an insertion: I2 leaves position 2 and enters at 0. The
   // insert position is counted with the moved child already taken out.
   ASSERT_EQ(_parent()->ReorderChild(*i2, "I0", &_rec), STATUS_OK);
   EXPECT_EQ(_rec._events, (std::vector<std::string>{"r2:I2", "i0:I2"}));
   EXPECT_EQ(IndexOf(*_parent()), (std::vector<std::string>{"I2", "I0", "I1"}));
   _rec._events.clear();
   // A child cannot be placed before itself. The call has to fail before it touches the index, so
   // no event may appear.
   EXPECT_EQ(_parent()->ReorderChild(*i2, "I2", &_rec), STATUS_ERROR);
   EXPECT_TRUE(_rec._events.empty());
   ASSERT_EQ(_parent()->ReorderChild(*i2, "nothing", &_rec), STATUS_OK);   // to the end
   EXPECT_EQ(IndexOf(*_parent()), (std::vector<std::string>{"I0", "I1", "I2"}));
   // Has the same name as a real child but is another node, so a check by name alone would wrongly
   // accept it.
   Ref<DataNode> stranger = NewNode("I0");
   EXPECT_EQ(_parent()->ReorderChild(*stranger(), nullptr, &_rec), STATUS_ERROR);  // not our child
}

TEST_F(DataNodeTest, RecursiveRemovalGoesBottomUpAndCounts)
{
   // The tree is p > a > (b > d > e, c). These references keep the nodes alive after the removal,
   // so that their parent pointers can still be read.
   Ref<DataNode> a = NewNode("a"), b = NewNode("b"), c = NewNode("c"), d = NewNode("d"), e = NewNode("e");
   ASSERT_EQ(_parent()->PutChild(a, nullptr, nullptr), STATUS_OK);
   ASSERT_EQ(a()->PutChild(b, nullptr, nullptr), STATUS_OK);
   ASSERT_EQ(a()->PutChild(c, nullptr, nullptr), STATUS_OK);
   ASSERT_EQ(b()->PutChild(d, nullptr, nullptr), STATUS_OK);
   ASSERT_EQ(d()->PutChild(e, nullptr, nullptr), STATUS_OK);
   EXPECT_EQ(e()->GetDepth(), 4u);
   // The counter is lowered by one for each node removed, the named child included: 10 less a, b,
   // c, d and e leaves 5.
   uint32 count = 10;
   ASSERT_EQ(_parent()->RemoveChild("a", &_rec, true, &count), STATUS_OK);
   EXPECT_EQ(count, 5u);
   // Each node is reported after everything below it, and siblings in the order they were added:
   // b's branch is finished before c, and a comes last.
   EXPECT_EQ(_rec._events, (std::vector<std::string>{"removed e", "removed d", "removed b", "removed c", "removed a"}));
   EXPECT_EQ(a()->GetParent(), nullptr);
   EXPECT_EQ(e()->GetParent(), nullptr);
   EXPECT_EQ(_parent()->CountChildren(), 0u);
   // One node is removed with the counter already at 0. An unsigned decrement would wrap to
   // 4294967295; the count has to stop at 0 instead.
   uint32 small = 0;
   Ref<DataNode> f = NewNode("f");
   ASSERT_EQ(_parent()->PutChild(f, nullptr, nullptr), STATUS_OK);
   ASSERT_EQ(_parent()->RemoveChild("f", nullptr, true, &small), STATUS_OK);
   EXPECT_EQ(small, 0u);   // never below zero
}

TEST_F(DataNodeTest, SubscriberCounts)
{
   const char * id = "17";
   DataNode & n = *_parent();
   struct Step {int32 delta; uint32 expected;};
   // The steps run on one node, so each starts from the count before it. Lowering stops at 0: -1
   // from 0 stays 0, and -2147483647 from 5 gives 0 rather than wrapping. The 3 after that shows
   // that no debt is remembered.
   const Step steps[] = {{2, 2}, {-1, 1}, {-1, 0}, {-1, 0}, {0, 0}, {5, 5}, {-2147483647, 0}, {3, 3}, {-3, 0}};
   for (const Step & s : steps)
   {
      n.IncrementSubscriptionRefCount(id, s.delta);
      EXPECT_EQ(n.GetSubscriptionRefCount(id), s.expected) << s.delta;
      // An entry disappears when its count reaches 0, so the node has either one subscriber or
      // none, whatever the size of the count.
      EXPECT_EQ(n.GetNumSubscribers(), s.expected ? 1u : 0u);
   }
   // Keys compare by content.
   char other[3] = {'1', '7', '\0'};
   n.IncrementSubscriptionRefCount(id, 1);
   EXPECT_EQ(n.GetSubscriptionRefCount(other), 1u);
}

// Returning true makes the allocation fail, whatever its size.
bool FailEveryAllocation(size_t) {return true;}

TEST_F(DataNodeTest, SubscriberTableMadeWithTheFirstSubscriber)
{
   Ref<DataNode> n = NewNode("fresh");
   // With no subscriber yet, the iterator must simply be empty and the count 0; neither may depend
   // on a table being there.
   DataNodeSubscriberIterator none = n()->GetSubscribers();
   EXPECT_EQ(none.GetNextKey(), nullptr);
   EXPECT_EQ(n()->GetSubscriptionRefCount("17"), 0u);
   n()->IncrementSubscriptionRefCount("17", -1);   // nothing to lower: no table is made
   EXPECT_EQ(n()->GetNumSubscribers(), 0u);

   // Out of memory for the table: the count is lost (with the out-of-memory line), nothing else.
   testing::internal::CaptureStdout();
   // The hook is installed around this single call, because it refuses every allocation made while
   // it is set, including those of the test itself.
   SetAllocationFailureHook(FailEveryAllocation);
   n()->IncrementSubscriptionRefCount("17", 1);
   SetAllocationFailureHook(nullptr);
   const std::string out = testing::internal::GetCapturedStdout();
   // The expected text includes the location printed with the message, so changing that location
   // also means changing this line.
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (reflector/DataNode:311)"), std::string::npos) << out;
   EXPECT_EQ(n()->GetNumSubscribers(), 0u);

   // The failed attempt must leave the node usable: the count starts from 0 again, giving 2 and
   // not 3.
   n()->IncrementSubscriptionRefCount("17", 2);
   n()->IncrementSubscriptionRefCount("18", 1);
   EXPECT_EQ(n()->GetSubscriptionRefCount("17"), 2u);
   DataNodeSubscriberIterator two = n()->GetSubscribers();
   uint32 seen = 0;
   while (two.GetNextKey()) seen++;
   EXPECT_EQ(seen, 2u);
}

// The flat session list follows every change of the entries: added, removed, re-pointed, cleared.
TEST_F(DataNodeTest, SubscriberSessionListFollowsTheEntries)
{
   Ref<DataNode> n = NewNode("watched");
   EXPECT_EQ(n()->GetSubscriberSessions(), nullptr);   // no subscribers
   // The list only carries the pointers, so stand-ins do.
   StorageReflectSession * a = reinterpret_cast<StorageReflectSession *>(uintptr_t(0x1000));
   // The addresses are only compared and never dereferenced. Code that looks into the sessions
   // while keeping the list would crash here.
   StorageReflectSession * b = reinterpret_cast<StorageReflectSession *>(uintptr_t(0x2000));
   StorageReflectSession * c = reinterpret_cast<StorageReflectSession *>(uintptr_t(0x3000));
   char idA[] = "1", idB[] = "2", idC[] = "3";
   // Gives an empty vector both for a null list and for an empty one. Where the difference
   // matters, the test calls GetSubscriberSessions itself.
   auto listed = [&n]() -> std::vector<StorageReflectSession *>
   {
      const Queue<DataNodeSubscriber> * q = n()->GetSubscriberSessions();
      std::vector<StorageReflectSession *> v;
      for (uint32 i = 0; (q) && (i < q->GetNumItems()); i++) v.push_back((*q)[i]._session);
      return v;
   };
   typedef std::vector<StorageReflectSession *> L;
   n()->IncrementSubscriptionRefCount(idA, 1, a);
   n()->IncrementSubscriptionRefCount(idB, 2, b);
   EXPECT_EQ(listed(), (L{a, b}));
   n()->IncrementSubscriptionRefCount(idA, 1, a);   // a count change only
   EXPECT_EQ(listed(), (L{a, b}));
   n()->IncrementSubscriptionRefCount(idC, 1, c);
   EXPECT_EQ(listed(), (L{a, b, c}));
   n()->IncrementSubscriptionRefCount(idB, -1);     // still one pattern left
   EXPECT_EQ(listed(), (L{a, b, c}));
   n()->IncrementSubscriptionRefCount(idB, -1);
   EXPECT_EQ(listed(), (L{a, c}));
   // The entry for idC already exists with session c. Counting it up with b re-points it, so the
   // list must show b in the place of c.
   n()->IncrementSubscriptionRefCount(idC, 1, b);   // the entry's session changes
   EXPECT_EQ(listed(), (L{a, b}));
   // One entry without a session makes the whole list unavailable, since a partial list would
   // leave out a subscriber. Once that entry is gone, the list is back with a and b.
   n()->IncrementSubscriptionRefCount("4", 1);      // an entry without a session: no list
   EXPECT_EQ(n()->GetSubscriberSessions(), nullptr);
   n()->IncrementSubscriptionRefCount("4", -1);
   EXPECT_EQ(listed(), (L{a, b}));
   n()->Reset();
   EXPECT_EQ(n()->GetSubscriberSessions(), nullptr);
   // After the reset the list must start from nothing, with no trace of a or b.
   n()->IncrementSubscriptionRefCount(idC, 1, c);
   EXPECT_EQ(listed(), (L{c}));

   // With each session, its order and whether it is plain, as the last count was made with.
   const struct {uint64 order; bool plain;} steps[] = {{7, true}, {7, false}, {9, false}, {9, true}};
   // From one step to the next only one value changes: the flag, then the order, then the flag
   // again. An update that looked at just one of them would leave the list stale.
   for (const auto & st : steps)
   {
      // The count rises with every step, but the subscriber is the same, so the list keeps a
      // single item whose values are replaced.
      n()->IncrementSubscriptionRefCount(idC, 1, c, st.order, st.plain);
      const Queue<DataNodeSubscriber> * q = n()->GetSubscriberSessions();
      ASSERT_NE(q, nullptr);
      ASSERT_EQ(q->GetNumItems(), 1u);
      EXPECT_EQ((*q)[0]._session, c);
      EXPECT_EQ((*q)[0]._sessionOrder, st.order);
      EXPECT_EQ((*q)[0]._plainSession, st.plain);
   }
}

// The kept path text always equals the path made afresh, through moves of whole subtrees.
TEST_F(DataNodeTest, KeptPathFollowsMovesOfTheNodeAndItsAncestors)
{
   Ref<DataNode> root = NewNode(""), h = NewNode("h"), h2 = NewNode("h2"), s = NewNode("5"), a = NewNode("a"), b = NewNode("b");
   // Each text made gets a serial of its own; one kept keeps its serial.
   std::vector<uint64> serials;
   // Compares the kept path with a newly built one and with the expected text, then checks the
   // serial. With madeAgain the serial must differ from all earlier ones, across all nodes;
   // without it, it must equal the last one recorded, so such a call has to follow directly on a
   // check of the same node.
   auto expectKept = [&serials](DataNode & n, const char * expected, bool madeAgain = true)
   {
      String fresh;
      ASSERT_EQ(n.GetNodePath(fresh), STATUS_OK);
      const String * kept = n.GetCachedNodePath();
      ASSERT_NE(kept, nullptr);
      EXPECT_STREQ((*kept)(), fresh());
      EXPECT_STREQ((*kept)(), expected);
      const uint64 serial = n.GetCachedNodePathSerial();
      EXPECT_NE(serial, 0u);
      if (madeAgain) {for (uint64 earlier : serials) EXPECT_NE(serial, earlier);}
                else {ASSERT_FALSE(serials.empty()); EXPECT_EQ(serial, serials.back());}
      serials.push_back(serial);
   };
   ASSERT_EQ(root()->PutChild(h, nullptr, nullptr), STATUS_OK);
   ASSERT_EQ(root()->PutChild(h2, nullptr, nullptr), STATUS_OK);
   ASSERT_EQ(h()->PutChild(s, nullptr, nullptr), STATUS_OK);
   ASSERT_EQ(s()->PutChild(a, nullptr, nullptr), STATUS_OK);
   expectKept(*a(), "/h/5/a");
   ASSERT_EQ(a()->PutChild(b, nullptr, nullptr), STATUS_OK);
   expectKept(*b(), "/h/5/a/b");
   expectKept(*b(), "/h/5/a/b", false);   // kept

   // The session node moves, with its subtree, to another host.
   ASSERT_EQ(h()->RemoveChild("5", nullptr, false, nullptr), STATUS_OK);
   // Only the link above s changes; a and b are not touched themselves. Their kept texts still
   // begin with "/h/", so a look-up has to notice a move further up.
   ASSERT_EQ(h2()->PutChild(s, nullptr, nullptr), STATUS_OK);
   expectKept(*b(), "/h2/5/a/b");
   expectKept(*a(), "/h2/5/a");

   // A leaf moves on its own.
   ASSERT_EQ(a()->RemoveChild("b", nullptr, false, nullptr), STATUS_OK);
   ASSERT_EQ(s()->PutChild(b, nullptr, nullptr), STATUS_OK);
   expectKept(*b(), "/h2/5/b");

   // A node used again under another name keeps nothing of its first life.
   ASSERT_EQ(s()->RemoveChild("b", nullptr, false, nullptr), STATUS_OK);
   // The same object comes back under the same parent chain with another name. Neither its old
   // text nor its old serial may survive the reset.
   b()->Reset();
   b()->Init("c", Ref<Message>());
   ASSERT_EQ(a()->PutChild(b, nullptr, nullptr), STATUS_OK);
   expectKept(*b(), "/h2/5/a/c");
}

// New data replaces the old, also when it is the node's own data given again; subscribers
// are told with the data it replaced.
TEST_F(DataNodeTest, SetDataKeepsWhatItIsGivenAndTellsWhatWasReplaced)
{
   class OldDataSession : public RecordingSession
   {
   public:
      // A plain pointer that holds no reference, so it does not disturb the reference count
      // checked below. It stays valid because the test holds both messages itself.
      const Message * _old = nullptr;
      virtual void NotifySubscribersThatNodeChanged(DataNode & node, const Ref<Message> & oldData, bool isBeingRemoved) override
      {
         _old = oldData();
         RecordingSession::NotifySubscribersThatNodeChanged(node, oldData, isBeingRemoved);
      }
   } rec;
   Ref<DataNode> n = NewNode("n");
   // Holding a reference here keeps the first message alive after it is replaced, so that
   // comparing its address is meaningful.
   const Ref<Message> first = n()->GetData();
   ASSERT_NE(first(), nullptr);
   Ref<Message> second = GetMessageFromPool(8);
   n()->SetData(second, &rec, false);
   EXPECT_EQ(n()->GetData()(), second());
   EXPECT_EQ(rec._old, first());
   // The argument is the node's own data reference. Clearing the member before reading the
   // argument would lose the message; here the node must keep it and report it as the replaced
   // data too.
   n()->SetData(n()->GetDataRef(), &rec, false);
   EXPECT_EQ(n()->GetData()(), second());
   EXPECT_EQ(rec._old, second());
   // A third reference would mean that giving the node its own data had leaked one.
   EXPECT_EQ(second()->GetRefCount(), 2u);   // us and the node
   EXPECT_EQ(rec._events, std::vector<std::string>({"changed n", "changed n"}));
}

// A child just looked up is found again without its table; every way a child leaves the
// table makes later look-ups find what the table holds.
TEST_F(DataNodeTest, LookUpsFollowEveryWayAChildLeaves)
{
   // One way for the child x to leave its parent. An ASSERT that fails inside the function ends
   // only that function, and the checks after the call still run.
   struct Case
   {
      const char * what;
      void (*leave)(DataNode & parent, Ref<DataNode> & replacement);
      bool replaced;   // a new node of the same name takes the old one's place
   };
   const Case cases[] = {
      {"removed", [](DataNode & p, Ref<DataNode> &) {ASSERT_EQ(p.RemoveChild("x", nullptr, false, nullptr), STATUS_OK);}, false},
      {"removed with its subtree", [](DataNode & p, Ref<DataNode> &) {ASSERT_EQ(p.RemoveChild("x", nullptr, true, nullptr), STATUS_OK);}, false},
      {"replaced", [](DataNode & p, Ref<DataNode> & r) {ASSERT_EQ(p.PutChild(r, nullptr, nullptr), STATUS_OK);}, true},
      {"parent reset", [](DataNode & p, Ref<DataNode> &) {p.Reset();}, false},
   };
   for (const Case & c : cases)
   {
      SCOPED_TRACE(c.what);
      // New nodes for each case, as the operation changes them. The sibling xx shares its first
      // letter with x and must still be found afterwards.
      Ref<DataNode> p = NewNode("p"), x = NewNode("x"), xx = NewNode("xx"), below = NewNode("y"), replacement = NewNode("x");
      ASSERT_EQ(p()->PutChild(x, nullptr, nullptr), STATUS_OK);
      ASSERT_EQ(p()->PutChild(xx, nullptr, nullptr), STATUS_OK);
      ASSERT_EQ(x()->PutChild(below, nullptr, nullptr), STATUS_OK);
      // These look-ups come first on purpose: they make p remember x and x remember y, so that a
      // remembered child which outlives its place in the table shows up below.
      ASSERT_EQ(p()->GetChildPointer("x"), x());
      ASSERT_EQ(p()->GetChildPointer("x"), x());   // again: the kept one
      ASSERT_EQ(x()->GetChildPointer("y"), below());
      c.leave(*p(), replacement);
      EXPECT_EQ(p()->GetChildPointer("x"), c.replaced ? replacement() : nullptr);
      EXPECT_EQ(p()->HasChild("x"), c.replaced);
      Ref<DataNode> found;
      // On failure the reference must be left null, not filled with the child that was there
      // before.
      EXPECT_EQ(p()->GetChild("x", found), c.replaced ? STATUS_OK : STATUS_ERROR);
      EXPECT_EQ(found(), c.replaced ? replacement() : nullptr);
      // Resetting the parent drops all of its children, xx included, so this check applies to the
      // other cases only.
      if (strcmp(c.what, "parent reset") != 0) {EXPECT_EQ(p()->GetChildPointer("xx"), xx());}
   }

   // Names that share a beginning are told apart.
   Ref<DataNode> p = NewNode("p"), a = NewNode("ab"), b = NewNode("a");
   ASSERT_EQ(p()->PutChild(a, nullptr, nullptr), STATUS_OK);
   // Makes "ab" the child just looked up. The next look-up for "a" must not match it as a
   // beginning, and "abc" must not match it either.
   ASSERT_EQ(p()->GetChildPointer("ab"), a());
   EXPECT_EQ(p()->GetChildPointer("a"), nullptr);
   ASSERT_EQ(p()->PutChild(b, nullptr, nullptr), STATUS_OK);
   EXPECT_EQ(p()->GetChildPointer("a"), b());
   EXPECT_EQ(p()->GetChildPointer("ab"), a());
   EXPECT_EQ(p()->GetChildPointer("abc"), nullptr);
}

TEST_F(DataNodeTest, PathsFromAnyStartDepth)
{
   Ref<DataNode> root = NewNode(""), h = NewNode("h"), s = NewNode("5"), a = NewNode("a"), b = NewNode("b");
   ASSERT_EQ(root()->PutChild(h, nullptr, nullptr), STATUS_OK);
   ASSERT_EQ(h()->PutChild(s, nullptr, nullptr), STATUS_OK);
   ASSERT_EQ(s()->PutChild(a, nullptr, nullptr), STATUS_OK);
   ASSERT_EQ(a()->PutChild(b, nullptr, nullptr), STATUS_OK);
   // Indexed by start depth. Depth 0 gives the full path with its leading slash; from 1 on, the
   // path starts with the name at that depth and has no slash in front. The node b is at depth 4,
   // so 5 leaves an empty text.
   const char * expected[] = {"/h/5/a/b", "h/5/a/b", "5/a/b", "a/b", "b", ""};
   for (uint32 d = 0; d < 6; d++)
   {
      String p;
      ASSERT_EQ(b()->GetNodePath(p, d), STATUS_OK);
      EXPECT_STREQ(p(), expected[d]) << d;
   }
   String p;
   ASSERT_EQ(root()->GetNodePath(p), STATUS_OK);
   // The root has an empty name, yet its path is "/" and not empty.
   EXPECT_STREQ(p(), "/");
   ASSERT_EQ(h()->GetNodePath(p), STATUS_OK);
   EXPECT_STREQ(p(), "/h");
   EXPECT_STREQ(b()->GetPathClause(2), "5");
   EXPECT_STREQ(b()->GetPathClause(4), "b");
   // A depth below the node itself has no name, so the result is null.
   EXPECT_EQ(b()->GetPathClause(5), nullptr);

   // A path longer than the local buffer.
   const std::string longName(300, 'L');
   Ref<DataNode> l = NewNode(longName.c_str());
   ASSERT_EQ(b()->PutChild(l, nullptr, nullptr), STATUS_OK);
   ASSERT_EQ(l()->GetNodePath(p), STATUS_OK);
   EXPECT_EQ(std::string(p()), "/h/5/a/b/" + longName);
   // The new node is at depth 5, so this leaves just its own name and takes the long text through
   // the partial path as well.
   ASSERT_EQ(l()->GetNodePath(p, 5), STATUS_OK);
   EXPECT_EQ(std::string(p()), longName);
}

TEST_F(DataNodeTest, RecycledNodeContinuesItsNumbering)
{
   // Replaces the fixture's parent with a pooled node, because the test is about what a node keeps
   // across a trip through the pool.
   _parent = NewNode("pooled");
   for (int i = 0; i < 8; i++) ASSERT_EQ(_parent()->InsertOrderedChild(GetMessageFromPool(), nullptr, nullptr, nullptr, nullptr, nullptr), STATUS_OK);
   const std::string last = IndexOf(*_parent()).back();     // "I<k>": whatever its earlier uses numbered
   // Worked out from the last name seen, as the pooled node may already have numbered children. If
   // the last one was I7, the next has to be I8.
   const std::string next = "I" + std::to_string(std::stoul(last.substr(1)) + 1);
   // Kept only to recognise the object again. No other node may be requested between the release
   // and the next NewNode, or the pool could hand this one to somebody else.
   DataNode * raw = _parent();
   _parent.Reset();   // back to the pool, reset
   Ref<DataNode> again = NewNode("again");
   ASSERT_EQ(again(), raw);   // the pool hands out the last node returned
   EXPECT_EQ(again()->CountChildren(), 0u);
   EXPECT_TRUE(IndexOf(*again()).empty());
   ASSERT_EQ(again()->InsertOrderedChild(GetMessageFromPool(), nullptr, nullptr, nullptr, nullptr, nullptr), STATUS_OK);
   EXPECT_EQ(IndexOf(*again()), std::vector<std::string>{next});
}

TEST_F(DataNodeTest, VeryDeepSubtreesAreRemovedAndFreedWithoutRecursion)
{
   // Deep enough that a walk using one stack frame per level would be expected to run out of
   // stack.
   const uint32 depth = 200000;
   for (int round = 0; round < 2; round++)
   {
      Ref<DataNode> top = NewNode("top");
      ASSERT_EQ(_parent()->PutChild(top, nullptr, nullptr), STATUS_OK);
      DataNode * cur = top();
      for (uint32 i = 0; i < depth; i++)
      {
         Ref<DataNode> next = NewNode("n");
         ASSERT_EQ(cur->PutChild(next, nullptr, nullptr), STATUS_OK);
         // A side child at every third level, starting with the first, so the walk has to deal
         // with branches and not just a single chain.
         if ((i % 3) == 0) {Ref<DataNode> side = NewNode("side"); ASSERT_EQ(cur->PutChild(side, nullptr, nullptr), STATUS_OK);}
         // The local reference ends with each pass, so from here on the parent's reference alone
         // keeps the node alive.
         cur = next();
      }
      EXPECT_EQ(cur->GetDepth(), depth + 1);
      // Gives up the test's own reference, leaving the tree as sole owner. Otherwise the removal
      // below would detach the subtree without freeing it.
      top.Reset();
      if (round == 0)
      {
         uint32 count = 0xFFFFFFFF;
         ASSERT_EQ(_parent()->RemoveChild("top", nullptr, true, &count), STATUS_OK);   // bottom-up, iteratively
         // Removed are top, 200000 chain nodes and the side nodes, one for each i divisible by 3:
         // (200000 + 2) / 3 = 66667, so 266668 in all. Starting from the largest value keeps the
         // count well away from its stop at 0.
         EXPECT_EQ(count, 0xFFFFFFFFu - (depth + 1 + (depth + 2) / 3));
      }
      else _parent.Reset();   // the whole subtree freed through the pool's reset
   }
}
