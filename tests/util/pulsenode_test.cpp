/*
 * Exercises trees of pulse nodes through the two calls that drive them: GetPulseTimeAux() collects
 * the earliest time wanted in a tree, and PulseAux() calls the nodes whose time has come. TestNode
 * gives scripted answers and writes its pulses to a shared log, so order and times can be
 * compared. Valid answers are reused, so a changed one counts only after InvalidatePulseTime() or
 * a pulse. Other tests cover linking and unlinking, refused cycles, failed allocations, time
 * slices and walks over changing children.
 */
#include <gtest/gtest.h>

#include "util/PulseNode.h"
#include "alloc_hook_support.h"

#include <unistd.h>

#include <string>
#include <vector>

using namespace norvex;

namespace {

// A node whose answer is set by the test; it writes what happens to it into a shared log.
class TestNode : public PulseNode
{
public:
   TestNode(const char * name, std::vector<std::string> & log, uint64 answer = TIME_NEVER) : _name(name), _log(log), _answer(answer) {}

   virtual uint64 GetPulseTime(uint64 now, uint64 prevResult) override
   {
      _numAsked++;
      _lastNow = now;
      _lastPrevResult = prevResult;
      return _answer;
   }

   virtual void Pulse(uint64 now, uint64 scheduledTime) override
   {
      // An entry reads name@now/scheduled: a node due at 50 and pulsed at 99 writes c@99/50. It is
      // written before the callback runs, so the log keeps the pulse even when the callback
      // changes the tree.
      _log.push_back(_name + "@" + std::to_string(now) + "/" + std::to_string(scheduledTime));
      if (_onPulse) _onPulse(this);
   }

   std::string _name;
   std::vector<std::string> & _log;
   uint64 _answer;
   int _numAsked = 0;
   uint64 _lastNow = 0;
   uint64 _lastPrevResult = 0;
   void (*_onPulse)(TestNode *) = nullptr;
   void * _user = nullptr;
   PulseNode * _parentForTest = nullptr;
};

// True when (n) has no parent: only then can another node adopt it.
bool IsOrphan(TestNode & n)
{
   // The adopter lives only for this call; taking the node out again leaves it without a parent,
   // as it was found.
   PulseNode adopter;
   const bool ret = (adopter.PutPulseChild(&n) == STATUS_OK);
   if (ret) (void) adopter.RemovePulseChild(&n);
   return ret;
}

uint64 EarliestOf(PulseNode & root, uint64 now)
{
   // Starting at TIME_NEVER lets an earlier time replace it; when no node wants a pulse, it is
   // what comes back.
   uint64 min = TIME_NEVER;
   root.GetPulseTimeAux(now, min);
   return min;
}

}  // namespace

TEST(PulseNode, NeverWantedMeansNeverPulsed)
{
   std::vector<std::string> log;
   TestNode n("n", log);
   EXPECT_EQ(EarliestOf(n, 100), TIME_NEVER);
   n.PulseAux(TIME_NEVER - 1);
   EXPECT_TRUE(log.empty());
   EXPECT_EQ(n._numAsked, 1);
   EXPECT_EQ(n._lastPrevResult, TIME_NEVER);   // nothing asked before
}

TEST(PulseNode, PulsedOnceWhenDueThenAskedWithThatTime)
{
   std::vector<std::string> log;
   const uint64 base = 5000000;
   TestNode n("n", log, base + 1000000);

   EXPECT_EQ(EarliestOf(n, base), base + 1000000);
   // One microsecond early nothing happens; at exactly 6000000 the node is due, so the comparison
   // includes the scheduled time itself.
   n.PulseAux(base + 999999);
   EXPECT_TRUE(log.empty());
   n.PulseAux(base + 1000000);
   EXPECT_EQ(log, std::vector<std::string>({"n@6000000/6000000"}));

   // The pulse used up the old answer, so the node is asked again without an invalidation. It is
   // told 6000000, the time it was scheduled for.
   n._answer = base + 3000000;
   EXPECT_EQ(EarliestOf(n, base + 1000001), base + 3000000);
   EXPECT_EQ(n._numAsked, 2);
   EXPECT_EQ(n._lastNow, base + 1000001);
   EXPECT_EQ(n._lastPrevResult, base + 1000000);
   n.PulseAux(base + 2000000);
   EXPECT_EQ(log.size(), 1u);
}

TEST(PulseNode, InvalidationKeepsOrClearsThePreviousResult)
{
   std::vector<std::string> log;
   TestNode n("n", log, 700);
   EXPECT_EQ(EarliestOf(n, 0), 700u);

   // With false the answer is outdated but remembered: the next question still passes 700 as the
   // previous result. With true it is forgotten, and the node is asked as if for the first time.
   n.InvalidatePulseTime(false);
   n._answer = 800;
   EXPECT_EQ(EarliestOf(n, 1), 800u);
   EXPECT_EQ(n._lastPrevResult, 700u);
   EXPECT_EQ(n.GetScheduledPulseTime(), 800u);

   n.InvalidatePulseTime(true);
   EXPECT_EQ(n.GetScheduledPulseTime(), TIME_NEVER);
   n._answer = 900;
   EXPECT_EQ(EarliestOf(n, 2), 900u);
   EXPECT_EQ(n._lastPrevResult, TIME_NEVER);

   // While the answer is valid, nobody is asked again.
   EXPECT_EQ(EarliestOf(n, 3), 900u);
   EXPECT_EQ(n._numAsked, 3);
}

class PulseTreeTest : public testing::Test
{
protected:
   // root has the children a and b; a has the child c.
   void SetUp() override
   {
      ASSERT_EQ(root.PutPulseChild(&a), STATUS_OK);
      ASSERT_EQ(root.PutPulseChild(&b), STATUS_OK);
      ASSERT_EQ(a.PutPulseChild(&c), STATUS_OK);
   }

   // Declared before the nodes because they refer to it: members are destroyed in reverse order,
   // so the log goes last.
   std::vector<std::string> log;
   TestNode root{"root", log, 400};
   TestNode a{"a", log, 300};
   TestNode b{"b", log, 100};
   TestNode c{"c", log, 50};
};

TEST_F(PulseTreeTest, EarliestTimeOfTheWholeTree)
{
   EXPECT_EQ(EarliestOf(root, 0), 50u);
   for (TestNode * n : {&root, &a, &b, &c}) EXPECT_EQ(n->_numAsked, 1) << n->_name;
}

TEST_F(PulseTreeTest, ChangedDescendantIsPickedUpAndOnlyItIsAskedAgain)
{
   EXPECT_EQ(EarliestOf(root, 0), 50u);
   c._answer = 500;
   // The invalidation has to reach root through a, or root would go on reporting 50. Of 400, 300,
   // 100 and the new 500 the smallest is b's 100; the other three nodes keep their answers.
   c.InvalidatePulseTime(true);
   EXPECT_EQ(EarliestOf(root, 1), 100u);
   EXPECT_EQ(c._lastPrevResult, TIME_NEVER);
   EXPECT_EQ(c._numAsked, 2);
   EXPECT_EQ(root._numAsked, 1);
   EXPECT_EQ(a._numAsked, 1);
   EXPECT_EQ(b._numAsked, 1);

   b._answer = 20;
   b.InvalidatePulseTime(false);
   EXPECT_EQ(EarliestOf(root, 2), 20u);
}

TEST_F(PulseTreeTest, DuePulsesParentFirstThenChildrenInOrder)
{
   EXPECT_EQ(EarliestOf(root, 0), 50u);
   root.PulseAux(99);   // only c is due
   EXPECT_EQ(log, std::vector<std::string>({"c@99/50"}));

   log.clear();
   // c was pulsed, so its new answer is picked up without an invalidation. At 450 the times 400,
   // 300 and 100 have all passed, and the order follows the tree, not the times: b was due first
   // and comes last.
   c._answer = 1000;
   EXPECT_EQ(EarliestOf(root, 99), 100u);
   root.PulseAux(450);
   EXPECT_EQ(log, std::vector<std::string>({"root@450/400", "a@450/300", "b@450/100"}));
   EXPECT_EQ(c._numAsked, 2);
}

TEST_F(PulseTreeTest, SubtreeNotDueIsSkipped)
{
   // The earliest time in a's subtree is now 200, so nothing there is due at 150.
   a._answer = 200;
   c._answer = 250;
   EXPECT_EQ(EarliestOf(root, 0), 100u);
   root.PulseAux(150);
   EXPECT_EQ(log, std::vector<std::string>({"b@150/100"}));
}

TEST_F(PulseTreeTest, ChildrenRemovedOrDestroyedDuringAPulse)
{
   // d is added last, so a's callback runs while b and d still wait for their turn. Both are due
   // at 1000; only the removals keep them out of the log.
   TestNode * d = new TestNode("d", log, 10);
   ASSERT_EQ(root.PutPulseChild(d), STATUS_OK);
   a._user = d;
   a._parentForTest = &root;
   b._onPulse = [](TestNode * self) {ADD_FAILURE() << self->_name << " pulsed after its removal";};
   EXPECT_EQ(EarliestOf(root, 0), 10u);
   // a removes its sibling b and itself from root, and destroys d, which comes after them.
   a._onPulse = [](TestNode * self) {
      PulseNode * parent = self->_parentForTest;
      PulseNode * sibling = nullptr;
      PulseChildIterator it(*parent);
      PulseNode * child;
      while (it.GetNextChild(child) == STATUS_OK) if ((child != self) && (static_cast<TestNode *>(child)->_name == "b")) sibling = child;
      ASSERT_NE(sibling, nullptr);
      // The sibling is removed after the walk. The pulse in progress must then cope with losing
      // both the child it is in and the ones it has yet to visit.
      EXPECT_EQ(parent->RemovePulseChild(sibling), STATUS_OK);
      EXPECT_EQ(parent->RemovePulseChild(self), STATUS_OK);
      delete static_cast<TestNode *>(self->_user);   // d: its destructor unlinks it from root
   };
   root.PulseAux(1000);
   // c is still pulsed although a has left root: a goes on to its own children after its callback
   // returns.
   EXPECT_EQ(log, std::vector<std::string>({"root@1000/400", "a@1000/300", "c@1000/50"}));
   EXPECT_EQ(root.GetNumPulseChildren(), 0u);
   EXPECT_TRUE(IsOrphan(a));
   EXPECT_TRUE(IsOrphan(b));
   EXPECT_TRUE(a.ContainsPulseChild(&c));
}

TEST_F(PulseTreeTest, ChildrenBookkeeping)
{
   EXPECT_TRUE(root.ContainsPulseChild(&a));
   EXPECT_FALSE(root.ContainsPulseChild(&c));
   EXPECT_TRUE(a.ContainsPulseChild(&c));
   EXPECT_EQ(root.RemovePulseChild(&c), STATUS_ERROR);   // a grandchild, not a child
   EXPECT_EQ(root.RemovePulseChild(nullptr), STATUS_ERROR);
   EXPECT_TRUE(a.ContainsPulseChild(&c));

   EXPECT_EQ(EarliestOf(root, 0), 50u);
   // Removing c is enough to drop its 50 from root's minimum; nobody has to call
   // InvalidatePulseTime().
   EXPECT_EQ(a.RemovePulseChild(&c), STATUS_OK);
   EXPECT_TRUE(IsOrphan(c));
   EXPECT_EQ(EarliestOf(root, 0), 100u);
   EXPECT_EQ(a.RemovePulseChild(&c), STATUS_ERROR);

   root.ClearPulseChildren();
   EXPECT_TRUE(IsOrphan(a));
   EXPECT_TRUE(IsOrphan(b));
   EXPECT_EQ(root.GetNumPulseChildren(), 0u);
   EXPECT_EQ(EarliestOf(root, 0), 400u);
}

TEST_F(PulseTreeTest, DestructionUnlinksBothWays)
{
   {
      TestNode mid("mid", log, 5);
      TestNode leaf("leaf", log, 1);
      ASSERT_EQ(b.PutPulseChild(&mid), STATUS_OK);
      ASSERT_EQ(mid.PutPulseChild(&leaf), STATUS_OK);
      EXPECT_EQ(EarliestOf(root, 0), 1u);
      // leaf goes first (declared last), then mid.
   }
   EXPECT_FALSE(b.HasPulseChildren());
   EXPECT_EQ(EarliestOf(root, 0), 50u);

   // A parent does not own its children: deleting it leaves the child alive and free for a new
   // parent. The orphan is a local, so it is destroyed, and unlinks itself, before the fixture's
   // root.
   TestNode * parent = new TestNode("p", log);
   TestNode orphan("o", log);
   ASSERT_EQ(parent->PutPulseChild(&orphan), STATUS_OK);
   delete parent;
   EXPECT_TRUE(IsOrphan(orphan));
   EXPECT_EQ(root.PutPulseChild(&orphan), STATUS_OK);
}

TEST_F(PulseTreeTest, CyclesAreRefused)
{
   EXPECT_EQ(c.PutPulseChild(&c), STATUS_ERROR);      // itself
   // root has no parent, so only a look at c's ancestors (a, then root) can refuse it. Further
   // down, a does have a parent, yet the result is STATUS_ERROR and not the fatal error of the
   // next test, so the cycle check has to come first.
   EXPECT_EQ(c.PutPulseChild(&root), STATUS_ERROR);   // its root
   EXPECT_EQ(root.PutPulseChild(&root), STATUS_ERROR);
   EXPECT_EQ(a.PutPulseChild(&a), STATUS_ERROR);
   EXPECT_EQ(c.PutPulseChild(&a), STATUS_ERROR);      // its parent
   EXPECT_EQ(c.PutPulseChild(nullptr), STATUS_ERROR);
   EXPECT_FALSE(c.HasPulseChildren());
   EXPECT_TRUE(IsOrphan(root));
   EXPECT_EQ(EarliestOf(root, 0), 50u);
}

TEST(PulseNodeDeathTest, ChildWithAParentIsAFatalError)
{
   std::vector<std::string> log;
   TestNode p1("p1", log), p2("p2", log), child("child", log);
   ASSERT_EQ(p1.PutPulseChild(&child), STATUS_OK);
   // A death test matches what the child process writes to stderr, so stdout is pointed there to
   // have the assertion text matched too. This happens in the child only; the stdout of the test
   // program itself is not touched.
   EXPECT_DEATH({dup2(2, 1); p2.PutPulseChild(&child);},
                R"(ASSERTION FAILED: \(\.\./util/PulseNode:120\) PulseNode::PutPulseChild\(\): new child already has a parent!.*norvex assertion failure)");
}

namespace {
bool FailEverything(size_t) {return true;}
}

TEST(PulseNode, TableGrowthFailureChangesNothing)
{
   std::vector<std::string> log;
   TestNode p("p", log, 70), child("child", log, 7);
   EXPECT_EQ(EarliestOf(p, 0), 70u);
   testing::internal::CaptureStdout();
   // The hook is set for this one call only; the checks below run with memory available.
   SetAllocationFailureHook(FailEverything);
   const status_t r = p.PutPulseChild(&child);
   SetAllocationFailureHook(nullptr);
   const std::string out = testing::internal::GetCapturedStdout();
   EXPECT_EQ(r, STATUS_ERROR);
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (../util/Hashtable:672)"), std::string::npos) << out;
   EXPECT_TRUE(IsOrphan(child));
   EXPECT_FALSE(p.ContainsPulseChild(&child));
   EXPECT_EQ(EarliestOf(p, 0), 70u);
   EXPECT_EQ(p.PutPulseChild(&child), STATUS_OK);   // and works once memory is back
   EXPECT_EQ(EarliestOf(p, 0), 7u);
}

TEST(PulseNode, SuggestedTimeSlice)
{
   PulseNode n;
   const uint64 now = system_time();
   struct Case {uint64 slice; uint64 cycleStart; bool expired;};
   // The clock moves on between reading now and the check, so the cases that must not expire leave
   // seconds or more to spare. With slice 0 the end is now itself, which already counts as
   // expired.
   const Case cases[] = {
      {TIME_NEVER, 0, false},                          // no suggestion
      {50000, now - 60000, true},                      // 50 ms slice, started 60 ms ago
      {50000, now + 10000000, false},                  // started "later" than now
      {60000000, now, false},                          // a minute is not over yet
      {0, now, true},
      {TIME_NEVER - 1, now - 1000, false},             // start + slice would wrap around
      {TIME_NEVER - 1, 0, false},
   };
   for (const Case & c : cases)
   {
      n.SetSuggestedMaximumTimeSlice(c.slice);
      n.SetCycleStartTime(c.cycleStart);
      EXPECT_EQ(n.GetSuggestedMaximumTimeSlice(), c.slice);
      EXPECT_EQ(n.GetCycleStartTime(), c.cycleStart);
      EXPECT_EQ(n.IsSuggestedTimeSliceExpired(), c.expired) << c.slice << " " << c.cycleStart;
   }
}

// A node pays for its children table only once it has a child; when that table
// cannot be made, the child is refused and both nodes stay as they were.
class PulseChildTableTest : public norvex_test::AllocHookTest {};

TEST_F(PulseChildTableTest, TableIsMadeWithTheFirstChildAndItsFailureChangesNothing)
{
   std::vector<std::string> log;
   TestNode parent("p", log, 300), child("c", log, 100);
   // Asking, pulsing, clearing, removing and walking must all cope with a parent that has no table
   // yet. The log grows here as well; its memory is not part of the recorded sizes.
   EXPECT_EQ(EarliestOf(parent, 0), 300u);
   parent.PulseAux(1000);
   parent.ClearPulseChildren();
   EXPECT_EQ(parent.RemovePulseChild(&child), STATUS_ERROR);
   EXPECT_FALSE(parent.ContainsPulseChild(&child));
   EXPECT_EQ(parent.GetNumPulseChildren(), 0u);
   PulseChildIterator none(parent);
   EXPECT_EQ(none.GetNextChild(), nullptr);
   EXPECT_TRUE(AllocSizes().empty());   // a node without children allocates nothing

   FailAllocations(true);
   StartCapture();
   EXPECT_EQ(parent.PutPulseChild(&child), STATUS_ERROR);
   const std::string out = EndCapture();
   FailAllocations(false);
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (../util/Hashtable:672)"), std::string::npos) << out;
   EXPECT_FALSE(parent.ContainsPulseChild(&child));
   EXPECT_TRUE(IsOrphan(child));

   ASSERT_EQ(parent.PutPulseChild(&child), STATUS_OK);
   EXPECT_TRUE(parent.ContainsPulseChild(&child));
   // The pulse at 1000 used up the parent's 300, so it is asked again; the child's 100 is the
   // smaller.
   EXPECT_EQ(EarliestOf(parent, 0), 100u);
   parent.ClearPulseChildren();
   EXPECT_TRUE(IsOrphan(child));
   ASSERT_EQ(parent.PutPulseChild(&child), STATUS_OK);   // the kept table takes it again
   EXPECT_EQ(parent.GetNumPulseChildren(), 1u);
}

// Children are threaded through the children themselves: after the list head
// that comes with the first child, adding and removing children allocates
// nothing, however many there are.
TEST_F(PulseChildTableTest, ManyChildrenCostTheParentOneBlock)
{
   std::vector<std::string> log;
   TestNode parent("p", log);
   std::vector<TestNode *> kids;
   // Times run from 1000 to 1999 in order of addition, so the earliest one tells which children
   // are linked: without the even indices it is 1001.
   for (int i = 0; i < 1000; i++) kids.push_back(new TestNode("k", log, 1000 + i));
   for (TestNode * k : kids) ASSERT_EQ(parent.PutPulseChild(k), STATUS_OK);
   EXPECT_EQ(AllocSizes().size(), 1u);
   EXPECT_EQ(parent.GetNumPulseChildren(), 1000u);
   EXPECT_EQ(EarliestOf(parent, 0), 1000u);
   for (size_t i = 0; i < kids.size(); i += 2) ASSERT_EQ(parent.RemovePulseChild(kids[i]), STATUS_OK);
   EXPECT_EQ(parent.GetNumPulseChildren(), 500u);
   EXPECT_EQ(EarliestOf(parent, 0), 1001u);
   for (size_t i = 0; i < kids.size(); i += 2) ASSERT_EQ(parent.PutPulseChild(kids[i]), STATUS_OK);
   EXPECT_EQ(AllocSizes().size(), 1u);
   for (TestNode * k : kids) delete k;   // each unlinks itself
   EXPECT_EQ(parent.GetNumPulseChildren(), 0u);
   EXPECT_EQ(EarliestOf(parent, 0), TIME_NEVER);
}

// A walk visits children in the order they were added, reaches children added
// at the end while it runs, steps over removed ones, and ends when the
// children are cleared; nested walks over the same node are independent.
TEST(PulseChildIterator, WalksSurviveChangesOfTheChildren)
{
   std::vector<std::string> log;
   TestNode parent("p", log), a("a", log), b("b", log), c("c", log), d("d", log);
   for (TestNode * n : {&a, &b, &c}) ASSERT_EQ(parent.PutPulseChild(n), STATUS_OK);

   // The limit is tested before the iterator is advanced, so a walk stopped at max has not used up
   // the next child.
   auto names = [](PulseChildIterator & it, int max) {
      std::string s;
      PulseNode * n;
      while ((max-- > 0) && ((n = it.GetNextChild()) != nullptr)) s += static_cast<TestNode *>(n)->_name;
      return s;
   };

   PulseChildIterator outer(parent);
   EXPECT_EQ(names(outer, 1), "a");
   {
      PulseChildIterator inner(parent);
      ASSERT_EQ(parent.RemovePulseChild(&b), STATUS_OK);   // the next child of the outer walk
      ASSERT_EQ(parent.PutPulseChild(&d), STATUS_OK);
      EXPECT_EQ(names(inner, 10), "acd");
   }
   // The order is now a, c, d, b. The outer walk stood after a, so it still has c, d and b to
   // visit.
   ASSERT_EQ(parent.PutPulseChild(&b), STATUS_OK);       // back, now at the end
   EXPECT_EQ(names(outer, 10), "cdb");

   PulseChildIterator cleared(parent);
   EXPECT_EQ(names(cleared, 1), "a");
   parent.ClearPulseChildren();
   // a is back under the same parent, but the old walk ended with the clearing and does not pick
   // it up; a new iterator does, as the last walk shows.
   ASSERT_EQ(parent.PutPulseChild(&a), STATUS_OK);
   EXPECT_EQ(names(cleared, 10), "");

   PulseChildIterator orphaned(parent);
   {
      TestNode * tmp = new TestNode("t", log);
      ASSERT_EQ(tmp->PutPulseChild(&c), STATUS_OK);
      PulseChildIterator onDeleted(*tmp);
      delete tmp;   // its walks end with it
      EXPECT_EQ(onDeleted.GetNextChild(), nullptr);
      EXPECT_TRUE(IsOrphan(c));
   }
   EXPECT_EQ(names(orphaned, 10), "a");
   EXPECT_EQ(PulseChildIterator().GetNextChild(), nullptr);
}
