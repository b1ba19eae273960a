// Reference counting: counting and non-counting Refs, SetRef transitions,
// assignment chains through the held object, conversions, RefCountable copies.
#include <gtest/gtest.h>

#include "util/ObjectPool.h"
#include "util/RefCount.h"

using namespace norvex;

namespace {

int _liveNodes = 0;

class Node : public RefCountable
{
public:
   Node() {_liveNodes++;}
   Node(const Node & rhs) : RefCountable(rhs), value(rhs.value) {_liveNodes++;}
   Node & operator=(const Node & rhs) {RefCountable::operator=(rhs); value = rhs.value; return *this;}
   virtual ~Node() {_liveNodes--; value = -1;}

   int value = 0;
   Ref<Node> child;
};

class SpecialNode : public Node {};
class OtherThing : public RefCountable {};

// A class whose RefCountable base is not at offset 0, as for lists that are also shared objects.
class Padded
{
public:
   virtual ~Padded() {}
   long pad[3] = {1, 2, 3};
};
class OffsetCountable : public Padded, public RefCountable
{
public:
   OffsetCountable() {_liveNodes++;}
   virtual ~OffsetCountable() {_liveNodes--;}
};

class RefCountTest : public ::testing::Test
{
protected:
   void SetUp() override {_liveNodes = 0;}
   void TearDown() override {EXPECT_EQ(_liveNodes, 0);}
};

TEST_F(RefCountTest, CountingRefsShareAndTheLastOneDeletes)
{
   Node * n = new Node;
   {
      Ref<Node> a(n);
      EXPECT_EQ(n->GetRefCount(), 1u);
      Ref<Node> b(a);
      Ref<Node> c;
      c = b;
      EXPECT_EQ(n->GetRefCount(), 3u);
      b.Reset();
      EXPECT_EQ(b(), nullptr);
      EXPECT_EQ(n->GetRefCount(), 2u);
      EXPECT_EQ(_liveNodes, 1);
   }
   EXPECT_EQ(_liveNodes, 0);
}

TEST_F(RefCountTest, NonCountingRefsNeverCountOrFree)
{
   Node onStack;
   {
      Ref<Node> a(&onStack, false);
      Ref<Node> copy(a);
      Ref<Node> assigned;
      assigned = a;
      EXPECT_FALSE(copy.IsRefCounting());
      EXPECT_FALSE(assigned.IsRefCounting());
      EXPECT_EQ(onStack.GetRefCount(), 0u);
   }
   EXPECT_EQ(onStack.GetRefCount(), 0u);
   EXPECT_EQ(_liveNodes, 1);  // still alive: only its own scope ends it
}

// A Ref is one word (it sits in every table entry and session); the counting
// flag travels with it whether or not it holds an object.
TEST_F(RefCountTest, ARefIsOneWordAndKeepsItsFlag)
{
   static_assert(sizeof(Ref<Node>) == sizeof(void *), "a Ref is the object's address only");
   Node onStack;
   Ref<Node> a(&onStack, false);
   EXPECT_EQ(a(), &onStack);
   EXPECT_EQ(&*a, &onStack);
   EXPECT_EQ(a->value, 0);
   a.Reset();
   EXPECT_EQ(a(), nullptr);
   EXPECT_FALSE(a.IsRefCounting());   // an empty non-counting Ref
   Ref<Node> b(a);
   EXPECT_FALSE(b.IsRefCounting());
   Ref<Node> c(std::move(b));
   EXPECT_FALSE(c.IsRefCounting());
   EXPECT_TRUE(b.IsRefCounting());    // moved-from: empty and counting
   EXPECT_EQ(b(), nullptr);
   Ref<Node> d(nullptr, false);
   EXPECT_EQ(d(), nullptr);
   EXPECT_EQ(d, Ref<Node>());         // equality looks at the object only
   Node * n = new Node;
   d.SetRef(n);                       // counting again
   EXPECT_TRUE(d.IsRefCounting());
   EXPECT_EQ(n->GetRefCount(), 1u);
   Ref<RefCountable> base(d);
   EXPECT_TRUE(base.IsRefCounting());
   EXPECT_EQ(n->GetRefCount(), 2u);
   Ref<SpecialNode> special(base);    // not a SpecialNode: empty, counting
   EXPECT_EQ(special(), nullptr);
   EXPECT_TRUE(special.IsRefCounting());
   EXPECT_EQ(onStack.GetRefCount(), 0u);
}

TEST_F(RefCountTest, SetRefToTheHeldObjectWithAnotherFlag)
{
   Node * n = new Node;
   Ref<Node> keeper(n);

   // Counting -> non-counting on the same object: the count is given up and the Ref is empty.
   Ref<Node> r(n);
   EXPECT_EQ(n->GetRefCount(), 2u);
   r.SetRef(n, false);
   EXPECT_EQ(r(), nullptr);
   EXPECT_FALSE(r.IsRefCounting());
   EXPECT_EQ(n->GetRefCount(), 1u);

   // Non-counting -> counting on the same object adds a count.
   Ref<Node> nc(n, false);
   nc.SetRef(n, true);
   EXPECT_TRUE(nc.IsRefCounting());
   EXPECT_EQ(n->GetRefCount(), 2u);

   // Same object, same flag: nothing happens.
   nc.SetRef(n, true);
   EXPECT_EQ(n->GetRefCount(), 2u);
}

TEST_F(RefCountTest, AssignmentThroughTheHeldObjectKeepsTheNewTargetAlive)
{
   // A chain 1 -> 2 -> 3 held only by its head; walking it with r = r()->child
   // frees each node it leaves, never the one it is about to hold.
   Ref<Node> r(new Node);
   r()->value = 1;
   r()->child.SetRef(new Node);
   r()->child()->value = 2;
   r()->child()->child.SetRef(new Node);
   r()->child()->child()->value = 3;

   r = r()->child;
   ASSERT_NE(r(), nullptr);
   EXPECT_EQ(r()->value, 2);
   EXPECT_EQ(r()->GetRefCount(), 1u);
   EXPECT_EQ(_liveNodes, 2);

   r.SetRef(r()->child());
   ASSERT_NE(r(), nullptr);
   EXPECT_EQ(r()->value, 3);
   EXPECT_EQ(_liveNodes, 1);

   // The moving form too.
   r()->child.SetRef(new Node);
   r()->child()->value = 4;
   r = std::move(r()->child);
   ASSERT_NE(r(), nullptr);
   EXPECT_EQ(r()->value, 4);
   EXPECT_EQ(_liveNodes, 1);
}

TEST_F(RefCountTest, MoveAssignmentOntoTheSameObjectFollowsSetRef)
{
   Node * n = new Node;
   Ref<Node> keeper(n);
   Ref<Node> counting(n);
   Ref<Node> nonCounting(n, false);
   counting = std::move(nonCounting);  // same object, flag off: gives up its count
   EXPECT_EQ(counting(), nullptr);
   EXPECT_EQ(nonCounting(), nullptr);
   EXPECT_EQ(n->GetRefCount(), 1u);
}

TEST_F(RefCountTest, EqualityComparesObjectsOnly)
{
   Node * n = new Node;
   Ref<Node> a(n);
   Ref<Node> b(n, false);
   Ref<Node> empty;
   EXPECT_TRUE(a == b);
   EXPECT_FALSE(a != b);
   EXPECT_TRUE(a != empty);
   EXPECT_EQ(HashFunctor<Ref<Node> >()(empty), 0u);
   EXPECT_EQ(HashFunctor<Ref<Node> >()(a), HashFunctor<Node *>()(n));
}

TEST_F(RefCountTest, ConversionsTestTheDynamicType)
{
   Ref<SpecialNode> special(new SpecialNode);
   Ref<Node> asNode = special;  // derived to base
   EXPECT_EQ(asNode(), special());
   EXPECT_EQ(special()->GetRefCount(), 2u);

   Ref<SpecialNode> back = CastRef<SpecialNode>(asNode);
   EXPECT_EQ(back(), special());
   EXPECT_EQ(special()->GetRefCount(), 3u);

   Ref<RefCountable> generic(asNode);
   Ref<OtherThing> wrong = CastRef<OtherThing>(generic);
   EXPECT_EQ(wrong(), nullptr);
   Ref<OtherThing> wrongDirect(generic);
   EXPECT_EQ(wrongDirect(), nullptr);
   Ref<Node> rightDirect(generic);
   EXPECT_EQ(rightDirect(), special());

   // The target keeps the source's counting flag.
   Node local;
   Ref<RefCountable> nonCounting(&local, false);
   Ref<Node> converted = CastRef<Node>(nonCounting);
   EXPECT_EQ(converted(), &local);
   EXPECT_FALSE(converted.IsRefCounting());
   EXPECT_EQ(local.GetRefCount(), 0u);
}

TEST_F(RefCountTest, CopiesOfRefCountablesKeepTheirOwnCountAndManager)
{
   ObjectPool<Node> pool(100);
   Ref<Node> pooled(pool.ObtainObject());
   pooled()->value = 7;

   Node copy(*pooled());  // a copy is new: count 0, no manager
   EXPECT_EQ(copy.GetRefCount(), 0u);
   EXPECT_EQ(copy.GetManager(), nullptr);
   EXPECT_EQ(copy.value, 7);

   Ref<Node> other(new Node);
   Ref<Node> other2(other);
   *other() = *pooled();  // assignment copies contents only
   EXPECT_EQ(other()->value, 7);
   EXPECT_EQ(other()->GetRefCount(), 2u);
   EXPECT_EQ(other()->GetManager(), nullptr);

   *pooled() = copy;
   EXPECT_EQ(pooled()->GetRefCount(), 1u);
   EXPECT_EQ(pooled()->GetManager(), &pool);
}

TEST_F(RefCountTest, PooledObjectWithRefCountableNotFirstGoesBackWhole)
{
   ObjectPool<OffsetCountable> pool(100);
   OffsetCountable * obj = pool.ObtainObject();
   {
      Ref<RefCountable> r(obj);
   }
   EXPECT_EQ(pool.GetNumIdleObjects(), 1u);
   EXPECT_EQ(pool.ObtainObject(), obj);
   delete obj;
}

}  // namespace

TEST_F(RefCountTest, MovingIntoARefToABaseTakesTheReferenceOver)
{
   // Counting, to a base at offset 0 and to one that is not: the count stays, the source is empty.
   Ref<SpecialNode> special(new SpecialNode);
   Ref<Node> keep = special;
   Ref<RefCountable> generic(std::move(special));
   EXPECT_EQ(special(), nullptr);
   EXPECT_EQ(generic(), static_cast<RefCountable *>(keep()));
   EXPECT_EQ(keep()->GetRefCount(), 2u);

   Ref<OffsetCountable> offset(new OffsetCountable);
   OffsetCountable * raw = offset();
   Ref<RefCountable> base(std::move(offset));
   EXPECT_EQ(offset(), nullptr);
   EXPECT_EQ(base(), static_cast<RefCountable *>(raw));
   EXPECT_EQ(raw->GetRefCount(), 1u);
   base.Reset();   // the last reference deletes the whole object
   EXPECT_EQ(_liveNodes, 1);

   // A non-counting source stays non-counting; an empty one gives an empty Ref.
   Node local;
   Ref<Node> nonCounting(&local, false);
   Ref<RefCountable> moved(std::move(nonCounting));
   EXPECT_EQ(moved(), &local);
   EXPECT_FALSE(moved.IsRefCounting());
   EXPECT_EQ(local.GetRefCount(), 0u);
   Ref<SpecialNode> empty;
   Ref<Node> fromEmpty(std::move(empty));
   EXPECT_EQ(fromEmpty(), nullptr);

   // Assignment from a moved derived Ref also hands the reference over.
   Ref<SpecialNode> another(new SpecialNode);
   SpecialNode * anotherRaw = another();
   generic = std::move(another);
   EXPECT_EQ(another(), nullptr);
   EXPECT_EQ(anotherRaw->GetRefCount(), 1u);
   EXPECT_EQ(keep()->GetRefCount(), 1u);   // the old target was released
}
