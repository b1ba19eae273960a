// The Message model: typed operations, field operations, the field-name
// iterator, copying and comparison, pools, raw-data and flattenable access
// and the text dump.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "message/Message.h"
#include "tests/message/FieldNames.h"

using namespace norvex;

namespace {

// ---- the typed operations, once per item type ----

// Per item type: its code, three distinct values and the typed operations under test.
#define NORVEX_VALUE_TRAITS(T, Suffix, Code, a, b, c) \
   template <> struct Traits<T> \
   { \
      static uint32 TypeCode() {return Code;} \
      static T A() {return a;} \
      static T B() {return b;} \
      static T C() {return c;} \
      static status_t Add(Message & m, const String & n, const T & v) {return m.Add##Suffix(n, v);} \
      static status_t Prepend(Message & m, const String & n, const T & v) {return m.Prepend##Suffix(n, v);} \
      static status_t Replace(Message & m, bool ok, const String & n, uint32 i, const T & v) {return m.Replace##Suffix(ok, n, i, v);} \
      static status_t Find(const Message & m, const String & n, uint32 i, T & out) {return FindAux(m, n, i, out);} \
   };

// Messages are filled, changed, searched, copied, compared and printed through their public calls,
// and results are checked against values worked out by hand. A traits struct per item type maps
// one typed test onto the differently named calls; having no general definition, it stops the
// build for a type without traits. Helpers read a field back as a vector, so that contents and
// order are compared in one step. The later tests go through raw data and flattenables and use one
// message with a field of each type, whose child and tag are handed back for identity checks.
// Objects come from pools that outlive a single test.
template <class T> struct Traits;

// These overloads hide that some Find calls take a pointer to the result and others a reference,
// so the traits can use a single form. The type of out picks the overload, and it must match
// exactly, because a non-const reference accepts no converted value.
status_t FindAux(const Message & m, const String & n, uint32 i, bool & out)    {return m.FindBool(n, i, &out);}
status_t FindAux(const Message & m, const String & n, uint32 i, int8 & out)    {return m.FindInt8(n, i, &out);}
status_t FindAux(const Message & m, const String & n, uint32 i, int16 & out)   {return m.FindInt16(n, i, &out);}
status_t FindAux(const Message & m, const String & n, uint32 i, int32 & out)   {return m.FindInt32(n, i, &out);}
status_t FindAux(const Message & m, const String & n, uint32 i, int64 & out)   {return m.FindInt64(n, i, &out);}
status_t FindAux(const Message & m, const String & n, uint32 i, float & out)   {return m.FindFloat(n, i, &out);}
status_t FindAux(const Message & m, const String & n, uint32 i, double & out)  {return m.FindDouble(n, i, &out);}
status_t FindAux(const Message & m, const String & n, uint32 i, void * & out)  {return m.FindPointer(n, i, &out);}
status_t FindAux(const Message & m, const String & n, uint32 i, Point & out)   {return m.FindPoint(n, i, out);}
status_t FindAux(const Message & m, const String & n, uint32 i, Rect & out)    {return m.FindRect(n, i, out);}
status_t FindAux(const Message & m, const String & n, uint32 i, String & out)  {return m.FindString(n, i, out);}
status_t FindAux(const Message & m, const String & n, uint32 i, Ref<RefCountable> & out) {return m.FindTag(n, i, out);}
status_t FindAux(const Message & m, const String & n, uint32 i, Ref<Message> & out) {return m.FindMessage(n, i, out);}

// Gives three distinct real addresses for the pointer items; the values of the ints are not used.
int _someObjects[3];
// Needed because the traits macro pastes its argument as text: const void * & would be a reference
// to a pointer to const, while const VoidPtr & is a reference to a constant pointer. It names the
// same type as void *, so the specialization also serves the void * in the type list.
typedef void * VoidPtr;
typedef std::vector<uint8> Bytes;
// The Refs are static so that repeated calls with one index return the same object; an expected
// list built later could not match the stored items if new objects were made. The index must be 0
// to 2. Messages and a byte buffer are mixed, since a tag may hold either.
Ref<RefCountable> Tag(int i) {static Ref<RefCountable> tags[3] = {Ref<RefCountable>(GetMessageFromPool(1)), Ref<RefCountable>(GetByteBufferFromPool(1)), Ref<RefCountable>(GetMessageFromPool(2))}; return tags[i];}
Ref<Message> Child(int i) {static Ref<Message> kids[3] = {GetMessageFromPool(10), GetMessageFromPool(11), GetMessageFromPool(12)}; return kids[i];}

// With bool, A() and C() are both true, so that run can tell B() from the other two but not those
// from each other. The values of the other types include negative ones, the largest int32 and
// int64, an empty string and one too long for inline storage.
NORVEX_VALUE_TRAITS(bool,   Bool,   TYPE_BOOL,   true, false, true)
NORVEX_VALUE_TRAITS(int8,   Int8,   TYPE_INT8,   -1, 2, 3)
NORVEX_VALUE_TRAITS(int16,  Int16,  TYPE_INT16,  -300, 2, 30000)
NORVEX_VALUE_TRAITS(int32,  Int32,  TYPE_INT32,  -70000, 2, 0x7FFFFFFF)
NORVEX_VALUE_TRAITS(int64,  Int64,  TYPE_INT64,  -5000000000LL, 2, 0x7FFFFFFFFFFFFFFFLL)
NORVEX_VALUE_TRAITS(float,  Float,  TYPE_FLOAT,  1.5f, -2.5f, 1e30f)
NORVEX_VALUE_TRAITS(double, Double, TYPE_DOUBLE, 1.5, -2.5, 1e300)
NORVEX_VALUE_TRAITS(VoidPtr, Pointer, TYPE_POINTER, &_someObjects[0], &_someObjects[1], &_someObjects[2])
NORVEX_VALUE_TRAITS(Point,  Point,  TYPE_POINT,  Point(1, 2), Point(-3, 4), Point(5, 6))
NORVEX_VALUE_TRAITS(Rect,   Rect,   TYPE_RECT,   Rect(1, 2, 3, 4), Rect(), Rect(-1, -2, 0, 0))
NORVEX_VALUE_TRAITS(String, String, TYPE_STRING, String("one"), String(""), String("a longer text than the inline buffer"))
NORVEX_VALUE_TRAITS(Ref<RefCountable>, Tag, TYPE_TAG, Tag(0), Tag(1), Tag(2))
NORVEX_VALUE_TRAITS(Ref<Message>, Message, TYPE_MESSAGE, Child(0), Child(1), Child(2))
#undef NORVEX_VALUE_TRAITS

template <class T> class TypedOps : public ::testing::Test {};
typedef ::testing::Types<bool, int8, int16, int32, int64, float, double, void *, Point, Rect, String, Ref<RefCountable>, Ref<Message> > ItemTypes;
TYPED_TEST_SUITE(TypedOps, ItemTypes);

// Reads from index 0 until Find fails, so a missing field gives an empty vector. The loop ends
// only because an index past the end is an error. The variable v is read only after a successful
// Find.
template <class T> std::vector<T> ItemsOf(const Message & m, const char * name)
{
   std::vector<T> out;
   T v;
   for (uint32 i = 0; Traits<T>::Find(m, name, i, v) == STATUS_OK; i++) out.push_back(v);
   return out;
}

TYPED_TEST(TypedOps, AddPrependFindReplace)
{
   typedef Traits<TypeParam> Tr;
   Message m;
   ASSERT_EQ(Tr::Add(m, "f", Tr::A()), STATUS_OK);
   ASSERT_EQ(Tr::Add(m, "f", Tr::B()), STATUS_OK);
   ASSERT_EQ(Tr::Prepend(m, "f", Tr::C()), STATUS_OK);
   // A is added, B goes behind it and C in front, hence C, A, B. This order is the start for the
   // Replace steps below.
   EXPECT_EQ(ItemsOf<TypeParam>(m, "f"), (std::vector<TypeParam>{Tr::C(), Tr::A(), Tr::B()}));

   uint32 code = 0, count = 0;
   ASSERT_EQ(m.GetInfo("f", &code, &count, nullptr), STATUS_OK);
   EXPECT_EQ(code, Tr::TypeCode());
   EXPECT_EQ(count, 3u);
   EXPECT_TRUE(m.HasName("f", Tr::TypeCode()));

   TypeParam v;
   EXPECT_EQ(Tr::Find(m, "f", 3, v), STATUS_ERROR);       // index past the end
   EXPECT_EQ(Tr::Find(m, "missing", 0, v), STATUS_ERROR);

   // Replace in range; with okayToAdd an index past the end appends; without it nothing changes.
   EXPECT_EQ(Tr::Replace(m, false, "f", 1, Tr::C()), STATUS_OK);
   EXPECT_EQ(Tr::Replace(m, false, "f", 3, Tr::A()), STATUS_ERROR);
   // Index 100 in a field of three items does not leave a gap: the value lands at index 3, right
   // after the last item.
   EXPECT_EQ(Tr::Replace(m, true, "f", 100, Tr::A()), STATUS_OK);
   EXPECT_EQ(ItemsOf<TypeParam>(m, "f"), (std::vector<TypeParam>{Tr::C(), Tr::C(), Tr::B(), Tr::A()}));
   EXPECT_EQ(Tr::Replace(m, false, "new", 0, Tr::A()), STATUS_ERROR);
   // The refused Replace must not leave an empty field behind, which a lookup that creates the
   // field first would do.
   EXPECT_FALSE(m.HasName("new"));
   EXPECT_EQ(Tr::Replace(m, true, "new", 0, Tr::B()), STATUS_OK);
   EXPECT_EQ(ItemsOf<TypeParam>(m, "new"), (std::vector<TypeParam>{Tr::B()}));

   // Another type's name is refused and left alone, for add, prepend and replace alike.
   ASSERT_EQ(m.AddInt8("other", 1), STATUS_OK);
   // Skipped for int8, because "other" is an int8 field and the calls would rightly succeed there.
   if (Tr::TypeCode() != TYPE_INT8)
   {
      EXPECT_EQ(Tr::Add(m, "other", Tr::A()), STATUS_ERROR);
      EXPECT_EQ(Tr::Prepend(m, "other", Tr::A()), STATUS_ERROR);
      EXPECT_EQ(Tr::Replace(m, true, "other", 0, Tr::A()), STATUS_ERROR);
      EXPECT_EQ(Tr::Find(m, "other", 0, v), STATUS_ERROR);
      // Still one int8 value, so none of the refused calls added an item or replaced the field
      // with one of another type.
      EXPECT_EQ(m.GetNumValuesInName("other", TYPE_INT8), 1u);
   }
}

// ---- edge cases of the typed API ----

TEST(MessageTyped, TypeConflictLeavesTheFirstField)
{
   Message m;
   ASSERT_EQ(m.AddInt32("x", 1), STATUS_OK);
   EXPECT_EQ(m.AddString("x", "s"), STATUS_ERROR);
   // The refused string made no second field: counting any type gives 1, and counting strings
   // gives 0.
   EXPECT_EQ(m.CountNames(TYPE_ANY), 1u);
   EXPECT_EQ(m.CountNames(TYPE_INT32), 1u);
   EXPECT_EQ(m.CountNames(TYPE_STRING), 0u);
}

// The Replace call passes okayToAdd = true, so it would be allowed to create "m". That the message
// is still empty shows the null check comes before the field is made.
TEST(MessageTyped, NullRefsAreRefusedBeforeTheFieldIsTouched)
{
   Message m;
   EXPECT_EQ(m.AddTag("t", Ref<RefCountable>()), STATUS_ERROR);
   EXPECT_EQ(m.PrependMessage("m", Ref<Message>()), STATUS_ERROR);
   EXPECT_EQ(m.ReplaceMessage(true, "m", 0, Ref<Message>()), STATUS_ERROR);
   EXPECT_TRUE(m.IsEmpty());
}

TEST(MessageTyped, EmptyStringItemIsFoundAsEmptyText)
{
   Message m;
   m.AddString("s", "");
   const char * p = nullptr;
   ASSERT_EQ(m.FindString("s", 0, &p), STATUS_OK);
   // An empty item gives a pointer to a terminated empty text and not null, so callers can pass it
   // on to string functions.
   ASSERT_NE(p, nullptr);
   EXPECT_STREQ(p, "");
}

TEST(MessageTyped, MessageValueFormsCopyAndRefFormsShare)
{
   Ref<Message> child = GetMessageFromPool(5);
   child()->AddInt32("v", 1);
   Message m;
   ASSERT_EQ(m.AddMessage("shared", child), STATUS_OK);
   ASSERT_EQ(m.AddMessage("copied", *child()), STATUS_OK);
   // Changed after both were stored. The field that holds the Ref sees the second value, while the
   // copy made from *child() still has one, as the counts below confirm.
   child()->AddInt32("v", 2);

   Ref<Message> shared, copied;
   ASSERT_EQ(m.FindMessage("shared", shared), STATUS_OK);
   ASSERT_EQ(m.FindMessage("copied", copied), STATUS_OK);
   EXPECT_EQ(shared(), child());
   EXPECT_NE(copied(), child());
   EXPECT_EQ(copied()->GetNumValuesInName("v"), 1u);

   Message out;
   // The form that takes a Message copies the found child into out, so the comparison is by
   // content here and not by address.
   ASSERT_EQ(m.FindMessage("shared", out), STATUS_OK);
   EXPECT_TRUE(out == *child());
}

TEST(MessageTyped, ChildCanBeCopiedOverItsOwnParent)
{
   Ref<Message> parent = GetMessageFromPool(1);
   {
      Ref<Message> child = GetMessageFromPool(2);
      child()->AddString("s", "kept");
      parent()->AddMessage("c", child);
   }
   Ref<Message> child;
   ASSERT_EQ(parent()->FindMessage("c", child), STATUS_OK);
   // From the Reset() on, this bare pointer is valid only through the parent's field. Assignment
   // to the parent drops that field, so it must keep the child alive until the copy is done.
   Message * c = child();
   child.Reset();                  // only the parent's field holds the child now
   *parent() = *c;                 // clearing the parent must not free the child mid-copy
   EXPECT_EQ(parent()->what, 2u);
   EXPECT_TRUE(parent()->HasName("s", TYPE_STRING));

   Ref<Message> p2 = GetMessageFromPool(1);
   p2()->AddMessage("c", GetMessageFromPool(3));
   // The result is written over the message that is being searched, so the found child would be
   // destroyed by the write if nothing else held it.
   ASSERT_EQ(p2()->FindMessage("c", *p2()), STATUS_OK);  // the same through FindMessage
   EXPECT_EQ(p2()->what, 3u);
}

// ---- removal and field operations ----

TEST(MessageFields, RemoveData)
{
   // With two items index 2 is just past the end. After index 0 is removed the second item moves
   // down to 0, so the same call removes it next.
   Message m;
   m.AddInt32("x", 1);
   m.AddInt32("x", 2);
   EXPECT_EQ(m.RemoveData("x", 2), STATUS_ERROR);
   EXPECT_EQ(m.RemoveData("x", 0), STATUS_OK);
   EXPECT_EQ(m.GetNumValuesInName("x"), 1u);
   EXPECT_EQ(m.RemoveData("x", 0), STATUS_OK);
   EXPECT_FALSE(m.HasName("x", TYPE_ANY));   // the emptied field went too
   EXPECT_EQ(m.RemoveData("x", 0), STATUS_ERROR);

   // Makes a field that exists but has no items, a state that removing items does not leave
   // behind, as the steps above show.
   m.GetOrCreateArray("empty", TYPE_INT32);
   EXPECT_EQ(m.RemoveData("empty", 0), STATUS_OK);  // an empty field is removed: the result is that of the removal
   EXPECT_FALSE(m.HasName("empty"));
   EXPECT_EQ(m.RemoveName("empty"), STATUS_ERROR);
}

TEST(MessageFields, RenameMovesToTheEndAndReplaces)
{
   Message m;
   m.AddInt32("a", 1);
   m.AddString("b", "old b");
   m.AddInt8("c", 3);
   // The old "b" goes away with its string, and "a" is appended under the new name, so the order
   // is c, b and not b, c.
   ASSERT_EQ(m.Rename("a", "b"), STATUS_OK);
   EXPECT_EQ(FieldNames(m), "c b ");
   int32 v;
   ASSERT_EQ(m.FindInt32("b", &v), STATUS_OK);
   EXPECT_EQ(v, 1);
   // Renaming to the same name must not delete the field as its own target. It keeps its item and
   // only moves to the end.
   ASSERT_EQ(m.Rename("c", "c"), STATUS_OK);
   EXPECT_EQ(FieldNames(m), "b c ");
   EXPECT_EQ(m.GetNumValuesInName("c"), 1u);
   EXPECT_EQ(m.Rename("zz", "y"), STATUS_ERROR);

   // A name taken from the table itself.
   MessageFieldNameIterator it = m.GetFieldNameIterator();
   // The argument is a reference to the key stored in the table. Rename() must not read it after
   // removing the entry, because the string is gone by then. The first name was "b", so "c" and
   // "renamed" remain.
   ASSERT_EQ(m.Rename(*it.GetNextFieldNameString(), "renamed"), STATUS_OK);
   EXPECT_EQ(FieldNames(m), "c renamed ");
}

TEST(MessageFields, MoveAndCopyNames)
{
   Message src, dst;
   Ref<Message> child = GetMessageFromPool(1);
   src.AddMessage("m", child);
   src.AddInt32("n", 7);
   dst.AddString("m", "to be replaced");
   dst.AddInt8("z", 1);

   // The string field "m" in dst is replaced, not merged, and the new field goes to the end, which
   // gives z, m.
   ASSERT_EQ(src.CopyName("m", dst), STATUS_OK);
   EXPECT_EQ(FieldNames(dst), "z m ");
   Ref<Message> viaDst;
   ASSERT_EQ(dst.FindMessage("m", viaDst), STATUS_OK);
   viaDst()->AddString("added", "seen by both");
   Ref<Message> viaSrc;
   ASSERT_EQ(src.FindMessage("m", viaSrc), STATUS_OK);
   EXPECT_TRUE(viaSrc()->HasName("added"));   // the child is shared, not copied

   ASSERT_EQ(src.CopyName("n", dst), STATUS_OK);
   // Changes the number in dst only; src must still read 7, in contrast to the child above, which
   // both messages share.
   dst.ReplaceInt32(false, "n", 0, 8);
   int32 v;
   src.FindInt32("n", &v);
   EXPECT_EQ(v, 7);                            // numbers are copied

   // Both messages hold "n" at this point, 8 in dst and 7 in src. The move overwrites the 8 and
   // takes the field out of src.
   ASSERT_EQ(src.MoveName("n", dst), STATUS_OK);
   EXPECT_FALSE(src.HasName("n"));
   dst.FindInt32("n", &v);
   EXPECT_EQ(v, 7);
   // Source and target are the same message, so removing the field after the move would lose it.
   // The right result is the order z, m, n turned into m, n, z.
   ASSERT_EQ(dst.MoveName("z", dst), STATUS_OK);
   EXPECT_EQ(FieldNames(dst), "m n z ");
   EXPECT_EQ(src.MoveName("nothing", dst), STATUS_ERROR);
   EXPECT_EQ(src.CopyName("nothing", dst), STATUS_ERROR);
}

// Only the fields go; a caller that reuses a cleared message for another purpose has to set the
// code itself.
TEST(MessageFields, ClearKeepsTheWhatCode)
{
   Message m(9);
   m.AddInt32("x", 1);
   m.Clear();
   EXPECT_TRUE(m.IsEmpty());
   EXPECT_FALSE(m.HasNames(TYPE_ANY));
   EXPECT_EQ(m.what, 9u);
}

// ---- the field-name iterator ----

TEST(MessageIterator, TypeFilterAndPeek)
{
   Message m;
   m.AddInt32("a", 1);
   m.AddString("b", "x");
   m.AddInt32("c", 2);
   m.AddString("d", "y");

   // Fields of other types are skipped, so "b" does not show up between "a" and "c". Peek returns
   // the next match without stepping on, which is why "a" comes twice.
   MessageFieldNameIterator it = m.GetFieldNameIterator(TYPE_INT32, 0);
   EXPECT_STREQ(it.PeekNextFieldNameString()->Cstr(), "a");
   EXPECT_STREQ(it.GetNextFieldNameString()->Cstr(), "a");
   String s;
   ASSERT_EQ(it.PeekNextFieldName(s), STATUS_OK);
   EXPECT_STREQ(s(), "c");
   ASSERT_EQ(it.GetNextFieldName(s), STATUS_OK);
   EXPECT_STREQ(s(), "c");
   // The end is reported as a null pointer by this form and as STATUS_ERROR by the one that fills
   // a String.
   EXPECT_EQ(it.GetNextFieldNameString(), nullptr);
   EXPECT_EQ(it.GetNextFieldName(s), STATUS_ERROR);

   MessageFieldNameIterator rev = m.GetFieldNameIterator(TYPE_STRING, ITER_FLAG_REVERSE);
   EXPECT_STREQ(rev.GetNextFieldNameString()->Cstr(), "d");
   EXPECT_STREQ(rev.GetNextFieldNameString()->Cstr(), "b");
   EXPECT_EQ(rev.GetNextFieldNameString(), nullptr);

   // Starts on the named field itself, not after it, and goes on in table order from there.
   MessageFieldNameIterator at = m.GetFieldNameIteratorAt("b", TYPE_ANY, 0);
   EXPECT_STREQ(at.GetNextFieldNameString()->Cstr(), "b");
   EXPECT_STREQ(at.GetNextFieldNameString()->Cstr(), "c");

   MessageFieldNameIterator none = m.GetFieldNameIterator(TYPE_POINT, 0);
   EXPECT_EQ(none.PeekNextFieldNameString(), nullptr);
   // An iterator without a message must act like one at its end and not follow a null table.
   EXPECT_EQ(MessageFieldNameIterator().GetNextFieldNameString(), nullptr);
}

TEST(MessageIterator, SurvivesRemovalOfTheFieldItStandsOn)
{
   Message m;
   m.AddInt32("a", 1);
   m.AddInt32("b", 2);
   m.AddInt32("c", 3);
   MessageFieldNameIterator it = m.GetFieldNameIterator();
   EXPECT_STREQ(it.GetNextFieldNameString()->Cstr(), "a");
   // "a" has been returned and "b" is next in line. Removing it must push the iterator on to "c";
   // one that kept a bare pointer to the entry would read freed memory here.
   m.RemoveName("b");
   EXPECT_STREQ(it.GetNextFieldNameString()->Cstr(), "c");
   EXPECT_EQ(it.GetNextFieldNameString(), nullptr);
}

// ---- copying and comparison ----

TEST(MessageCompare, CopiesShareReferencedObjectsAndCopyValues)
{
   Message m(3);
   Ref<Message> child = GetMessageFromPool(4);
   Ref<RefCountable> tag(GetByteBufferFromPool(2));
   m.AddMessage("m", child);
   m.AddTag("t", tag);
   m.AddData("r", TYPE_RAW_DATA, "ab", 2);
   m.AddString("s", "text");
   m.AddInt32("i", 1);

   // Checks the copy constructor and the pool's copying call with the same loop. The temporary Ref
   // lives until the end of its initializer, long enough for the message to be copied into the
   // array.
   const Message copies[] = {Message(m), *GetMessageFromPool(m)()};
   for (const Message & c : copies)
   {
      EXPECT_TRUE(c == m);
      Ref<Message> cm;
      Ref<RefCountable> ct;
      Ref<FlatCountable> cr, mr;
      ASSERT_EQ(c.FindMessage("m", cm), STATUS_OK);
      ASSERT_EQ(c.FindTag("t", ct), STATUS_OK);
      ASSERT_EQ(c.FindFlat("r", 0, cr), STATUS_OK);
      ASSERT_EQ(m.FindFlat("r", 0, mr), STATUS_OK);
      // Compared by address: child, tag and byte buffer are the very same objects in both
      // messages, so a change made through one is seen through the other.
      EXPECT_EQ(cm(), child());
      EXPECT_EQ(ct(), tag());
      EXPECT_EQ(cr(), mr());
   }

   Message c(m);
   // Strings and numbers belong to the copy alone. If the copy shared its arrays with the
   // original, writing here would change m as well.
   c.ReplaceString(false, "s", 0, "changed");
   c.ReplaceInt32(false, "i", 0, 2);
   const char * s;
   int32 i;
   m.FindString("s", &s);
   m.FindInt32("i", &i);
   EXPECT_STREQ(s, "text");
   EXPECT_EQ(i, 1);
   EXPECT_TRUE(c != m);

   Message self(m);
   // Assignment clears the target before filling it, or may do so; when both sides are one message
   // the content must survive.
   self = self;
   EXPECT_TRUE(self == m);
}

TEST(MessageCompare, Equality)
{
   Message a(1), b(1);
   a.AddInt32("x", 1);
   a.AddString("y", "s");
   b.AddString("y", "s");
   b.AddInt32("x", 1);
   EXPECT_TRUE(a == b);                        // field order does not matter

   Message c(b);
   c.what = 2;
   EXPECT_TRUE(a != c);                        // what codes differ
   Message d(b);
   d.AddInt8("z", 0);
   EXPECT_TRUE(a != d);                        // field counts differ

   Message e(1), f(1);
   // By the floating-point rules NaN is unequal to itself, so two messages with the same NaN
   // differ. The comparison of e with itself is true only because it does not come down to the
   // items.
   e.AddFloat("nan", NAN);
   f.AddFloat("nan", NAN);
   EXPECT_TRUE(e != f);                        // a NaN never equals
   EXPECT_TRUE(e == e);                        // ...but a message is itself

   Message g(1), h(1);                         // nested messages are compared deeply
   // Two separate child objects with the same content, so the equality of g and h cannot come from
   // comparing addresses.
   Ref<Message> gc = GetMessageFromPool(5), hc = GetMessageFromPool(5);
   gc()->AddInt32("v", 1);
   hc()->AddInt32("v", 1);
   g.AddMessage("c", gc);
   h.AddMessage("c", hc);
   EXPECT_TRUE(g == h);
   // The change reaches h through the shared Ref, without touching h directly.
   hc()->ReplaceInt32(false, "v", 0, 2);
   EXPECT_TRUE(g != h);
}

// With false as second argument the names, types and item counts must match but the values need
// not: x = 1 against x = 2 passes. With true the values count too. Fields that only the larger
// message has do not matter in either mode.
TEST(MessageCompare, FieldsAreSubsetOf)
{
   Message small, big;
   small.AddInt32("x", 1);
   big.AddInt32("x", 2);
   big.AddString("y", "s");
   EXPECT_TRUE(Message().FieldsAreSubsetOf(big, true));
   EXPECT_TRUE(small.FieldsAreSubsetOf(big, false));
   EXPECT_FALSE(small.FieldsAreSubsetOf(big, true));
   EXPECT_FALSE(big.FieldsAreSubsetOf(small, false));
   big.ReplaceInt32(false, "x", 0, 1);
   EXPECT_TRUE(small.FieldsAreSubsetOf(big, true));
   big.AddInt32("x", 3);
   EXPECT_FALSE(small.FieldsAreSubsetOf(big, false));  // item counts differ
   Message otherType;
   otherType.AddInt8("x", 1);
   EXPECT_FALSE(otherType.FieldsAreSubsetOf(small, false));
}

TEST(MessageCompare, SwapContents)
{
   Message a(1), b(2);
   a.AddInt32("a", 1);
   b.AddString("b1", "x");
   b.AddString("b2", "y");
   // The codes and the field order travel with the fields. The two sides have different numbers
   // and types of fields, so a swap that handled only one side would show.
   a.SwapContents(b);
   EXPECT_EQ(a.what, 2u);
   EXPECT_EQ(b.what, 1u);
   EXPECT_EQ(FieldNames(a), "b1 b2 ");
   EXPECT_EQ(FieldNames(b), "a ");
}

TEST(MessageCompare, CopyFromOtherFlattenables)
{
   Message src(7);
   src.AddInt32("x", 5);
   Message dst;
   ASSERT_EQ(dst.CopyFrom(src), STATUS_OK);
   EXPECT_TRUE(dst == src);

   // A ByteBuffer holding a flat message is read through Unflatten().
   Ref<ByteBuffer> flat = src.FlattenToByteBuffer();
   Message viaBuffer;
   // The buffer is not a message, so its bytes are parsed instead; the result must equal the
   // source in code and fields.
   ASSERT_EQ(viaBuffer.CopyFrom(*flat()), STATUS_OK);
   EXPECT_TRUE(viaBuffer == src);
   EXPECT_EQ(viaBuffer.CopyFrom(String("not a message")), STATUS_ERROR);  // a message does not take CSTR
}

// ---- pools ----

TEST(MessagePool, ReturnedMessagesComeBackEmptyAndArraysGoHome)
{
   ObjectPool<Message> & pool = GetMessagePool();
   ObjectPool<Int32DataArray> * int32Pool = GetInt32DataArrayPool();
   ObjectPool<StringDataArray> * stringPool = GetStringDataArrayPool();

   // Kept only to compare addresses after the message has gone back to the pool.
   Message * raw;
   {
      Ref<Message> m = GetMessageFromPool(0x1234);
      ASSERT_NE(m(), nullptr);
      EXPECT_EQ(m()->what, 0x1234u);
      m()->AddInt32("i", 1);
      m()->AddString("s", "x");
      raw = m();
      // Read just before the Reset(), while the two arrays still belong to the message. Anything
      // that gave back an array in between would make the +1 wrong.
      const uint32 idleInts = int32Pool->GetNumIdleObjects(), idleStrings = stringPool->GetNumIdleObjects();
      // Drops the last Ref, which returns the message to its pool, and its arrays to their own
      // pools instead of staying with the idle message.
      m.Reset();
      EXPECT_EQ(int32Pool->GetNumIdleObjects(), idleInts + 1);
      EXPECT_EQ(stringPool->GetNumIdleObjects(), idleStrings + 1);
   }
   Message * again = pool.ObtainObject();  // the most recently returned one
   ASSERT_EQ(again, raw);
   // The same object was used with code 0x1234 and two fields, so both must have been cleared on
   // the way through the pool.
   EXPECT_EQ(again->what, 0u);
   EXPECT_TRUE(again->IsEmpty());
   // ObtainObject() hands out a bare pointer that no Ref counts yet; without this Ref the object
   // would not find its way back.
   Ref<Message> back(again);               // give it back through a Ref

   const Message & empty = GetEmptyMessage();
   EXPECT_EQ(empty.what, 0u);
   EXPECT_TRUE(empty.IsEmpty());
   EXPECT_EQ(&empty, &GetEmptyMessage());
}

// ---- raw data access ----

std::vector<int32> Int32s(const Message & m, const char * name)
{
   std::vector<int32> out;
   int32 v;
   for (uint32 i = 0; m.FindInt32(name, i, &v) == STATUS_OK; i++) out.push_back(v);
   return out;
}

TEST(MessageRawData, AddAndPrependBlocks)
{
   Message m;
   const int32 three[3] = {1, 2, 3};
   EXPECT_EQ(m.AddData("x", TYPE_INT32, three, 12), STATUS_OK);
   EXPECT_EQ(Int32s(m, "x"), (std::vector<int32>{1, 2, 3}));
   // 10 bytes are two int32 items and a half. The block is refused whole, and no field is made for
   // the part that would fit.
   EXPECT_EQ(m.AddData("y", TYPE_INT32, three, 10), STATUS_ERROR);
   EXPECT_FALSE(m.HasName("y"));
   // A block of zero bytes is refused for these codes whether their items are fixed in size,
   // variable or unknown, and before a field is created.
   for (uint32 code : {TYPE_BOOL, TYPE_INT8, TYPE_INT32, TYPE_STRING, TYPE_MESSAGE, TYPE_RAW_DATA, TYPE_TAG, FourCharCode("zzzz")})
   {
      EXPECT_EQ(m.AddData("z", code, three, 0), STATUS_ERROR);
      EXPECT_FALSE(m.HasName("z"));
   }

   Message p;
   p.AddInt32("x", 9);
   const int32 two[2] = {1, 2};
   ASSERT_EQ(p.PrependData("x", TYPE_INT32, two, 8), STATUS_OK);
   // Items of the block are put in front one after the other, so it ends up reversed: 1 gives 1, 9
   // and then 2 gives 2, 1, 9.
   EXPECT_EQ(Int32s(p, "x"), (std::vector<int32>{2, 1, 9}));

   Message d;
   // 4 bytes of int16 make two items even without data; the byte count alone decides how many are
   // added.
   ASSERT_EQ(d.AddData("n", TYPE_INT16, nullptr, 4), STATUS_OK);   // no data: default items
   EXPECT_EQ(d.GetNumValuesInName("n", TYPE_INT16), 2u);
}

TEST(MessageRawData, StringsAndBuffers)
{
   Message m;
   ASSERT_EQ(m.AddData("s", TYPE_STRING, "hello\0world", 1), STATUS_OK);  // up to the first NUL, whatever numBytes says
   const void * d;
   uint32 n;
   ASSERT_EQ(m.FindData("s", TYPE_ANY, 0, &d, &n), STATUS_OK);
   EXPECT_STREQ(static_cast<const char *>(d), "hello");
   // The size covers the terminating NUL, 5 + 1 for "hello". The text behind the first NUL was not
   // stored.
   EXPECT_EQ(n, 6u);

   ASSERT_EQ(m.AddData("r", TYPE_RAW_DATA, "12345", 5), STATUS_OK);
   EXPECT_EQ(m.GetNumValuesInName("r"), 1u);
   ASSERT_EQ(m.FindData("r", TYPE_RAW_DATA, 0, &d, &n), STATUS_OK);
   EXPECT_EQ(n, 5u);
   EXPECT_EQ(memcmp(d, "12345", 5), 0);
   void * w;
   // The pointer leads to the stored bytes and not to a copy, so the write below is seen by the
   // next lookup. The size argument may be null when it is not wanted.
   ASSERT_EQ(m.FindDataPointer("r", TYPE_ANY, 0, &w, nullptr), STATUS_OK);
   static_cast<char *>(w)[0] = 'X';                                      // changed in place
   ASSERT_EQ(m.FindData("r", TYPE_RAW_DATA, 0, &d, nullptr), STATUS_OK);
   EXPECT_EQ(memcmp(d, "X2345", 5), 0);

   m.AddInt32("i", 42);
   ASSERT_EQ(m.FindData("i", TYPE_ANY, 0, &d, &n), STATUS_OK);
   EXPECT_EQ(*static_cast<const int32 *>(d), 42);
   EXPECT_EQ(n, 4u);
   EXPECT_EQ(m.FindData("i", TYPE_INT16, 0, &d, &n), STATUS_ERROR);
   EXPECT_EQ(m.FindData("i", TYPE_ANY, 1, &d, &n), STATUS_ERROR);
}

// A buffer from the pool may bring its old bytes with it. The block below leaves one filled with
// AB, so a missing fill would show when that buffer is used again.
TEST(MessageRawData, BuffersMadeWithoutDataAreZeroFilled)
{
   {
      // Leave a dirty buffer with a kept allocation in the pool.
      Ref<ByteBuffer> dirty = GetByteBufferFromPool(16);
      memset(dirty()->GetBuffer(), 0xAB, 16);
   }
   Message m;
   ASSERT_EQ(m.AddData("r", TYPE_RAW_DATA, nullptr, 16), STATUS_OK);
   const void * d;
   uint32 n;
   ASSERT_EQ(m.FindData("r", TYPE_RAW_DATA, 0, &d, &n), STATUS_OK);
   ASSERT_EQ(n, 16u);
   for (uint32 i = 0; i < n; i++) EXPECT_EQ(static_cast<const uint8 *>(d)[i], 0) << i;
}

TEST(MessageRawData, ChildMessageBlocksMustHoldMessages)
{
   Message m;
   Ref<Message> refs[2] = {GetMessageFromPool(1), Ref<Message>()};
   // The first Ref is good and the second null. The block is checked before anything is stored, so
   // the good one is not added either.
   EXPECT_EQ(m.AddData("m", TYPE_MESSAGE, refs, sizeof(refs)), STATUS_ERROR);
   // Without data the items would be default ones, and for this type that means null Refs, which a
   // message field must not hold.
   EXPECT_EQ(m.AddData("m", TYPE_MESSAGE, nullptr, sizeof(refs)), STATUS_ERROR);
   EXPECT_FALSE(m.HasName("m"));
   ASSERT_EQ(m.AddData("m", TYPE_MESSAGE, refs, sizeof(refs[0])), STATUS_OK);
   // The refused Replace leaves the old child in place; the lookup below finds the same object.
   EXPECT_EQ(m.ReplaceData(false, "m", TYPE_MESSAGE, 0, &refs[1], sizeof(refs[1])), STATUS_ERROR);
   EXPECT_EQ(m.ReplaceData(false, "m", TYPE_MESSAGE, 0, nullptr, sizeof(refs[1])), STATUS_ERROR);
   Ref<Message> got;
   ASSERT_EQ(m.FindMessage("m", got), STATUS_OK);
   EXPECT_EQ(got(), refs[0]());
}

TEST(MessageRawData, Replace)
{
   Message m;
   const int32 base[3] = {5, 6, 7}, block[2] = {10, 11};
   m.AddData("x", TYPE_INT32, base, sizeof(base));
   // Starts at index 1 and writes as many items as the block has: 5, 6, 7 becomes 5, 10, 11.
   ASSERT_EQ(m.ReplaceData(false, "x", TYPE_INT32, 1, block, sizeof(block)), STATUS_OK);
   EXPECT_EQ(Int32s(m, "x"), (std::vector<int32>{5, 10, 11}));

   m.ReplaceData(false, "x", TYPE_INT32, 0, base, sizeof(base));
   // The items were just set back to 5, 6, 7. Index 2 takes the 10, then index 3 is past the end
   // and the call fails. There is no undo, so a caller that gets an error may find part of the
   // block written.
   EXPECT_EQ(m.ReplaceData(false, "x", TYPE_INT32, 2, block, sizeof(block)), STATUS_ERROR);
   EXPECT_EQ(Int32s(m, "x"), (std::vector<int32>{5, 6, 10}));            // the first replacement stays

   ASSERT_EQ(m.ReplaceData(true, "x", TYPE_INT32, 3, block, sizeof(block)), STATUS_OK);
   EXPECT_EQ(Int32s(m, "x"), (std::vector<int32>{5, 6, 10, 10, 11}));    // appended whole
   // Adding 1 to this index wraps round to 0, so a range check based on such a sum could let it
   // through.
   EXPECT_EQ(m.ReplaceData(false, "x", TYPE_INT32, 0xFFFFFFFF, block, sizeof(block)), STATUS_ERROR);
   EXPECT_EQ(m.ReplaceData(false, "x", TYPE_INT32, 0, block, 6), STATUS_ERROR);
   EXPECT_EQ(m.ReplaceData(false, "none", TYPE_INT32, 0, block, 4), STATUS_ERROR);
   // Unlike AddData(), Replace does not fill in default items when the data is null.
   EXPECT_EQ(m.ReplaceData(false, "x", TYPE_INT32, 0, nullptr, 4), STATUS_ERROR);

   ASSERT_EQ(m.ReplaceData(false, "x", TYPE_STRING, 0, "s", 2), STATUS_ERROR);  // a string under an int32 name
   ASSERT_EQ(m.ReplaceData(true, "s", TYPE_STRING, 0, "text", 5), STATUS_OK);
   const char * s;
   ASSERT_EQ(m.FindString("s", &s), STATUS_OK);
   EXPECT_STREQ(s, "text");

   m.AddData("r", TYPE_RAW_DATA, "ab", 2);
   // A byte buffer counts as one item, so it is exchanged as a whole and may change its length,
   // here from 2 to 3.
   ASSERT_EQ(m.ReplaceData(false, "r", TYPE_RAW_DATA, 0, "xyz", 3), STATUS_OK);
   const void * d;
   uint32 n;
   ASSERT_EQ(m.FindData("r", TYPE_RAW_DATA, 0, &d, &n), STATUS_OK);
   EXPECT_EQ(n, 3u);
   EXPECT_EQ(memcmp(d, "xyz", 3), 0);
}

// ---- flattenable access ----

// A flattenable of a fixed-size type code that is neither a Point nor a Rect.
class FakeInt32 : public Flattenable
{
public:
   virtual bool IsFixedSize() const {return true;}
   // Claims an item type that has its own typed calls. The flattenable calls must refuse it by
   // this code, since the object itself has nothing they could store.
   virtual uint32 TypeCode() const {return TYPE_INT32;}
   virtual uint32 FlattenedSize() const {return 4;}
   virtual void Flatten(uint8 * b) const {memset(b, 1, 4);}
   virtual status_t Unflatten(const uint8 *, uint32) {return STATUS_ERROR;}
};

// Can claim whatever code it is given and, unlike the plain flattenable above, can be held by a
// Ref. It tests whether the calls trust the code alone or also check what kind of object stands
// behind it.
class FakeCountable : public FlatCountable
{
public:
   explicit FakeCountable(uint32 code) : _code(code) {}
   virtual bool IsFixedSize() const {return false;}
   virtual uint32 TypeCode() const {return _code;}
   virtual uint32 FlattenedSize() const {return 0;}
   virtual void Flatten(uint8 *) const {}
   virtual status_t Unflatten(const uint8 *, uint32) {return STATUS_OK;}
   uint32 _code;
};

TEST(MessageFlat, PointsAndRectsAreStoredAsTheirOwnItems)
{
   Message m;
   ASSERT_EQ(m.AddFlat("p", Point(1.5f, 2.5f)), STATUS_OK);
   // Goes in front, so the point added first is now at index 1, where both lookups below read it.
   ASSERT_EQ(m.PrependFlat("p", Point(0.5f, 0.25f)), STATUS_OK);
   ASSERT_EQ(m.AddFlat("r", Rect(1, 2, 3, 4)), STATUS_OK);
   Point p;
   ASSERT_EQ(m.FindPoint("p", 1, p), STATUS_OK);
   EXPECT_EQ(p, Point(1.5f, 2.5f));
   Point viaFlat;
   ASSERT_EQ(m.FindFlat("p", 1, viaFlat), STATUS_OK);
   EXPECT_FLOAT_EQ(viaFlat.x(), 1.5f);
   EXPECT_FLOAT_EQ(viaFlat.y(), 2.5f);
   Rect r;
   ASSERT_EQ(m.FindFlat("r", 0, r), STATUS_OK);
   EXPECT_EQ(r, Rect(1, 2, 3, 4));
   ASSERT_EQ(m.ReplaceFlat(false, "r", 0, Rect(5, 6, 7, 8)), STATUS_OK);
   ASSERT_EQ(m.FindRect("r", r), STATUS_OK);
   EXPECT_EQ(r, Rect(5, 6, 7, 8));

   // Any other fixed-size code is refused before a field is made.
   EXPECT_EQ(m.AddFlat("f", FakeInt32()), STATUS_ERROR);
   EXPECT_EQ(m.PrependFlat("f", FakeInt32()), STATUS_ERROR);
   EXPECT_EQ(m.ReplaceFlat(true, "f", 0, FakeInt32()), STATUS_ERROR);
   // TYPE_POINT is in the list although real points are accepted above: held by a Ref, the object
   // is refused whatever its fixed-size code.
   for (uint32 code : {TYPE_INT32, TYPE_TAG, TYPE_POINT, TYPE_POINTER, TYPE_BOOL})
   {
      const Ref<FlatCountable> fake(NewObject<FakeCountable>(code));
      EXPECT_EQ(m.AddFlat("f", fake), STATUS_ERROR);
      EXPECT_EQ(m.ReplaceFlat(true, "f", 0, fake), STATUS_ERROR);
   }
   EXPECT_FALSE(m.HasName("f"));
   // The code says message but the object is not one. Storing it by a cast on the code alone would
   // leave a Ref<Message> pointing at something else.
   const Ref<FlatCountable> notAMessage(NewObject<FakeCountable>(TYPE_MESSAGE));
   EXPECT_EQ(m.AddFlat("f", notAMessage), STATUS_ERROR);
   EXPECT_EQ(m.AddFlat("f", Ref<FlatCountable>()), STATUS_ERROR);
   EXPECT_FALSE(m.HasName("f"));
}

// A flattenable claiming the wildcard code, as no real object does.
class FakeAny : public Flattenable
{
public:
   virtual bool IsFixedSize() const {return false;}
   // In lookups this code stands for any type, so a type comparison that honours it on this side
   // would match whichever field has the name.
   virtual uint32 TypeCode() const {return TYPE_ANY;}
   virtual uint32 FlattenedSize() const {return 2;}
   virtual void Flatten(uint8 * b) const {b[0] = b[1] = 7;}
   virtual status_t Unflatten(const uint8 *, uint32) {return STATUS_OK;}
};

TEST(MessageFlat, TheWildcardCodeNeverReachesAFieldOfAnotherType)
{
   Message m;
   Ref<Message> child = GetMessageFromPool(1);
   m.AddMessage("m", child);
   m.AddInt32("i", 5);
   const Ref<FlatCountable> anyRef(NewObject<FakeCountable>(TYPE_ANY));
   // Covers an existing field of Refs, an existing field of numbers and a name not in use. Had the
   // wildcard matched "m", the 16 characters would have been taken for Refs.
   for (const char * name : {"m", "i", "new"})
   {
      EXPECT_EQ(m.ReplaceData(false, name, TYPE_ANY, 0, "abcdefghijklmnop", 16), STATUS_ERROR) << name;
      EXPECT_EQ(m.ReplaceData(true, name, TYPE_ANY, 0, "abcdefghijklmnop", 16), STATUS_ERROR) << name;
      EXPECT_EQ(m.AddData(name, TYPE_ANY, "ab", 2), STATUS_ERROR) << name;
      EXPECT_EQ(m.ReplaceFlat(false, name, 0, anyRef), STATUS_ERROR) << name;
      EXPECT_EQ(m.ReplaceFlat(true, name, 0, anyRef), STATUS_ERROR) << name;
      EXPECT_EQ(m.ReplaceFlat(false, name, 0, FakeAny()), STATUS_ERROR) << name;
      EXPECT_EQ(m.AddFlat(name, FakeAny()), STATUS_ERROR) << name;
   }
   EXPECT_FALSE(m.HasName("new"));
   Ref<Message> got;
   ASSERT_EQ(m.FindMessage("m", got), STATUS_OK);
   // Compared by address, to show that the child is still the object put in at the start and not a
   // replacement.
   EXPECT_EQ(got(), child());
   int32 v;
   ASSERT_EQ(m.FindInt32("i", &v), STATUS_OK);
   EXPECT_EQ(v, 5);
}

TEST(MessageFlat, StringsMessagesAndBuffers)
{
   Message m;
   ASSERT_EQ(m.AddFlat("s", String("text")), STATUS_OK);
   EXPECT_EQ(m.AddFlat("s", Ref<FlatCountable>()), STATUS_ERROR);
   String s;
   ASSERT_EQ(m.FindFlat("s", 0, s), STATUS_OK);
   EXPECT_STREQ(s(), "text");

   Message child(8);
   child.AddInt32("v", 1);
   ASSERT_EQ(m.AddFlat("copy", child), STATUS_OK);
   Ref<Message> shared = GetMessageFromPool(9);
   ASSERT_EQ(m.AddFlat("shared", Ref<FlatCountable>(shared)), STATUS_OK);
   Ref<FlatCountable> got;
   ASSERT_EQ(m.FindFlat("shared", 0, got), STATUS_OK);
   // The cast brings both sides to the same base class, since the Ref was stored as a
   // FlatCountable.
   EXPECT_EQ(got(), static_cast<FlatCountable *>(shared()));
   ASSERT_EQ(m.FindFlat("copy", 0, got), STATUS_OK);
   EXPECT_NE(got(), nullptr);
   Message out;
   ASSERT_EQ(m.FindFlat("copy", 0, out), STATUS_OK);
   EXPECT_TRUE(out == child);

   // A ByteBuffer flattenable is copied; a Ref to one is shared.
   ByteBuffer bytes(3, reinterpret_cast<const uint8 *>("abc"));
   // The local buffer dies at the end of the test and is not counted by a Ref, so the field needs
   // its own copy. The Ref added next at index 1 is kept as it is.
   ASSERT_EQ(m.AddFlat("raw", bytes), STATUS_OK);
   Ref<ByteBuffer> sharedBuf = GetByteBufferFromPool(2, reinterpret_cast<const uint8 *>("zz"));
   ASSERT_EQ(m.AddFlat("raw", Ref<FlatCountable>(sharedBuf)), STATUS_OK);
   ASSERT_EQ(m.FindFlat("raw", 1, got), STATUS_OK);
   EXPECT_EQ(got(), static_cast<FlatCountable *>(sharedBuf()));
   ByteBuffer into;
   ASSERT_EQ(m.FindFlat("raw", 0, into), STATUS_OK);
   EXPECT_TRUE(into == bytes);

   // Number fields give the flat form of one item; pointers and tags have none.
   m.AddInt32("i", 0x01020304);
   ASSERT_EQ(m.FindFlat("i", 0, into), STATUS_OK);
   ASSERT_EQ(into.GetNumBytes(), 4u);
   EXPECT_EQ(memcmp(into.GetBuffer(), "\x04\x03\x02\x01", 4), 0);
   // A Ref can be handed out only for items that are objects of their own; a number has none,
   // though its bytes can be written to a buffer as above.
   EXPECT_EQ(m.FindFlat("i", 0, got), STATUS_ERROR);
   Point p;
   EXPECT_EQ(m.FindFlat("i", 0, p), STATUS_ERROR);          // a Point does not take LONG
   EXPECT_EQ(m.FindFlat("i", 1, into), STATUS_ERROR);
   m.AddPointer("ptr", &m);
   EXPECT_EQ(m.FindFlat("ptr", 0, into), STATUS_ERROR);
   EXPECT_EQ(m.FindFlat("nothing", 0, into), STATUS_ERROR);
}

TEST(MessageFlat, Replace)
{
   Message m;
   ByteBuffer three(3, reinterpret_cast<const uint8 *>("abc"));
   ASSERT_EQ(m.ReplaceFlat(true, "new", 0, three), STATUS_OK);
   // The buffer is not asked for by type: the new field takes the type code that the flattenable
   // reports.
   EXPECT_EQ(m.GetNumValuesInName("new", TYPE_RAW_DATA), 1u);
   const void * d;
   uint32 n;
   ASSERT_EQ(m.FindData("new", TYPE_RAW_DATA, 0, &d, &n), STATUS_OK);
   EXPECT_EQ(n, 3u);
   // Without okayToAdd, a missing name and an index one past the end both fail, the same rule as
   // in the typed Replace calls.
   EXPECT_EQ(m.ReplaceFlat(false, "absent", 0, three), STATUS_ERROR);
   EXPECT_EQ(m.ReplaceFlat(false, "new", 1, three), STATUS_ERROR);

   Ref<ByteBuffer> buf = GetByteBufferFromPool(1, reinterpret_cast<const uint8 *>("q"));
   ASSERT_EQ(m.ReplaceFlat(false, "new", 0, Ref<FlatCountable>(buf)), STATUS_OK);
   Ref<FlatCountable> got;
   ASSERT_EQ(m.FindFlat("new", 0, got), STATUS_OK);
   EXPECT_EQ(got(), static_cast<FlatCountable *>(buf()));

   Ref<Message> a = GetMessageFromPool(1), b = GetMessageFromPool(2);
   ASSERT_EQ(m.ReplaceFlat(true, "m", 0, Ref<FlatCountable>(a)), STATUS_OK);
   ASSERT_EQ(m.ReplaceFlat(false, "m", 0, Ref<FlatCountable>(b)), STATUS_OK);
   Ref<Message> gm;
   ASSERT_EQ(m.FindMessage("m", gm), STATUS_OK);
   EXPECT_EQ(gm(), b());
   // Passing the object and not its Ref stores a copy: the address differs from a, while the code
   // 1 carries over.
   ASSERT_EQ(m.ReplaceFlat(false, "m", 0, *a()), STATUS_OK);  // a copy
   ASSERT_EQ(m.FindMessage("m", gm), STATUS_OK);
   EXPECT_NE(gm(), a());
   EXPECT_EQ(gm()->what, 1u);

   ASSERT_EQ(m.ReplaceFlat(true, "s", 0, String("x")), STATUS_OK);
   ASSERT_EQ(m.ReplaceFlat(false, "s", 0, String("y")), STATUS_OK);
   const char * s;
   ASSERT_EQ(m.FindString("s", &s), STATUS_OK);
   EXPECT_STREQ(s, "y");
}

// ---- text dump ----

std::string Format(const char * fmt, const void * p)
{
   char buf[128];
   snprintf(buf, sizeof(buf), fmt, p);
   return buf;
}

// A message with one field of every type; the child and the tag are handed back.
Message EveryTypeMessage(uint32 childWhat, Ref<Message> & child, Ref<RefCountable> & tag)
{
   Message m(0x21506331);
   m.AddBool("b", true);
   m.AddInt8("i8", -3);
   m.AddInt16("i16", 300);
   m.AddInt32("i32", -70000);
   m.AddInt64("i64", 5000000000LL);
   m.AddFloat("f", 1.5f);
   m.AddDouble("d", -2.25);
   // The address of the caller's Ref is used as the pointer value, so a caller can predict what
   // the dump prints. That Ref must stay where it is until then.
   m.AddPointer("p", &child);
   m.AddPoint("pt", Point(1, 2));
   m.AddRect("r", Rect(1, 2, 3, 4));
   m.AddString("s", "text");
   m.AddData("raw", TYPE_RAW_DATA, "\x01\x02\xAB", 3);
   child = GetMessageFromPool(childWhat);
   // The child is filled before it is added, but since the field shares it, later changes by the
   // caller would show up too.
   child()->AddInt8("c", 1);
   m.AddMessage("m", child);
   tag = Ref<RefCountable>(GetByteBufferFromPool(2, reinterpret_cast<const uint8 *>("tg")));
   m.AddTag("t", tag);
   return m;
}

TEST(MessageDump, EveryTypeWithNestedChild)
{
   Ref<Message> child;
   Ref<RefCountable> tag;
   // With its top bit set, this code is printed as a negative decimal next to the unsigned
   // hexadecimal form, and its bytes go into the text unchanged.
   Message m = EveryTypeMessage(0xE9E9E9E9, child, tag);
   // One byte more than the dump shows: ten are printed and "..." stands for the rest.
   m.AddData("long", TYPE_RAW_DATA, "0123456789A", 11);

   // The sizes can be checked by hand. The string takes 4 for the count, 4 for its length and 5
   // for "text" with NUL, together 13. The child is 12 for the header plus 4 + 2 + 4 + 4 + 1 for
   // its one entry, so 27, and its field adds a size word to reach 31. A tag has no flat form and
   // counts 0, yet it is still among the 15 entries.
   std::string expected =
      Format("Message:  this=%p, what='!Pc1' (558916401/0x21506331), entryCount=15, flatSize=", &m) + std::to_string(m.FlattenedSize()) + "\n"
      "  Entry: Name=[b], GetNumItems()=1, TypeCode()='BOOL' (1112493900) flatSize=1\n"
      "    0. [1]\n"
      "  Entry: Name=[i8], GetNumItems()=1, TypeCode()='BYTE' (1113150533) flatSize=1\n"
      "    0. [-3]\n"
      "  Entry: Name=[i16], GetNumItems()=1, TypeCode()='SHRT' (1397248596) flatSize=2\n"
      "    0. [300]\n"
      "  Entry: Name=[i32], GetNumItems()=1, TypeCode()='LONG' (1280265799) flatSize=4\n"
      "    0. [-70000]\n"
      "  Entry: Name=[i64], GetNumItems()=1, TypeCode()='LLNG' (1280069191) flatSize=8\n"
      "    0. [5000000000]\n"
      "  Entry: Name=[f], GetNumItems()=1, TypeCode()='FLOT' (1179406164) flatSize=4\n"
      "    0. [1.500000]\n"
      "  Entry: Name=[d], GetNumItems()=1, TypeCode()='DBLE' (1145195589) flatSize=8\n"
      "    0. [-2.250000]\n"
      "  Entry: Name=[p], GetNumItems()=1, TypeCode()='PNTR' (1347310674) flatSize=4\n"
      + Format("    0. [%p]\n", &child) +
      "  Entry: Name=[pt], GetNumItems()=1, TypeCode()='BPNT' (1112559188) flatSize=8\n"
      "    0. Point: 1.000000 2.000000\n"
      "  Entry: Name=[r], GetNumItems()=1, TypeCode()='RECT' (1380270932) flatSize=16\n"
      "    0. Rect: leftTop=(1.000000,2.000000) rightBottom=(3.000000,4.000000)\n"
      "  Entry: Name=[s], GetNumItems()=1, TypeCode()='CSTR' (1129534546) flatSize=13\n"
      "    0. [text]\n"
      "  Entry: Name=[raw], GetNumItems()=1, TypeCode()='RAWT' (1380013908) flatSize=11\n"
      "    0. [flattenedSize=3] [01 02 ab]\n"
      "  Entry: Name=[m], GetNumItems()=1, TypeCode()='MSGG' (1297303367) flatSize=31\n"
      "    0. [what='\xE9\xE9\xE9\xE9' (-370546199/0xe9e9e9e9), flattenedSize=27, numFields=1]\n"
      + Format("   Message:  this=%p, what='\xE9\xE9\xE9\xE9' (-370546199/0xe9e9e9e9), entryCount=1, flatSize=27\n", child()) +
      "     Entry: Name=[c], GetNumItems()=1, TypeCode()='BYTE' (1113150533) flatSize=1\n"
      "       0. [1]\n"
      "  Entry: Name=[t], GetNumItems()=1, TypeCode()='MTAG' (1297367367) flatSize=0\n"
      + Format("    0. %p\n", tag()) +
      "  Entry: Name=[long], GetNumItems()=1, TypeCode()='RAWT' (1380013908) flatSize=19\n"
      "    0. [flattenedSize=11] [30 31 32 33 34 35 36 37 38 39 ...]\n";
   EXPECT_EQ(std::string(m.ToString(true, 0).Cstr()), expected);

   String appended("prefix:");
   // Appends to what the string already holds; a version that overwrote it would lose the prefix.
   m.AddToString(appended, true, 0);
   EXPECT_EQ(std::string(appended.Cstr()), "prefix:" + expected);

   ::testing::internal::CaptureStdout();
   m.PrintToStream(true, 0);
   EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);

   // Without recursion the child's own dump is left out.
   const std::string flat = m.ToString(false, 0).Cstr();
   // The three leading spaces matter: they belong to the child's header line, while the top line
   // begins without any. The one-line summary of the child must stay, as the next check shows.
   EXPECT_EQ(flat.find("   Message:"), std::string::npos);
   EXPECT_NE(flat.find("numFields=1]"), std::string::npos);
}

TEST(MessageDump, IndentAndOutsideNames)
{
   Message m(0);
   m.AddInt32("%s%n%x", 1);  // a name is text, never a format
   const std::string s = m.ToString(true, 2).Cstr();
   // The name with percent signs is joined on after Format() has run, so the test itself does not
   // treat it as a format. A code of 0 has no characters to show and gives empty quotes, and the
   // indent of 2 is added to all three lines.
   EXPECT_EQ(s, Format("  Message:  this=%p, what='' (0/0x0), entryCount=1, flatSize=", &m) + std::to_string(m.FlattenedSize()) + "\n"
                "    Entry: Name=[%s%n%x], GetNumItems()=1, TypeCode()='LONG' (1280265799) flatSize=4\n"
                "      0. [1]\n");
}

// ---- element sizes ----

TEST(MessageRawData, ElementSizes)
{
   const Message m;
   // These are sizes in memory, as raw data blocks need them, and not flat sizes. A result of 0
   // means that the type has no fixed element size, so callers must not divide by it unchecked.
   const struct {uint32 code; uint32 size;} cases[] = {
      {TYPE_BOOL, 1}, {TYPE_INT8, 1}, {TYPE_INT16, 2}, {TYPE_INT32, 4}, {TYPE_FLOAT, 4}, {TYPE_INT64, 8}, {TYPE_DOUBLE, 8},
      {TYPE_POINTER, sizeof(void *)}, {TYPE_POINT, sizeof(Point)}, {TYPE_RECT, sizeof(Rect)}, {TYPE_STRING, sizeof(String)},
      {TYPE_MESSAGE, sizeof(Ref<Message>)}, {TYPE_TAG, 0}, {TYPE_RAW_DATA, 0}, {FourCharCode("abcd"), 0},
   };
   for (const auto & c : cases) EXPECT_EQ(m.GetElementSize(c.code), c.size) << c.code;
}


// Returning true makes the request fail. It stays in force until the hook is taken out, unlike a
// hook that fails just one request.
bool FailEverything(size_t) {return true;}

TEST(MessageRawData, BufferThatCannotBeHadIsReportedAndRefused)
{
   Message m;
   m.AddData("r", TYPE_RAW_DATA, "x", 1);
   const std::string big(5000, 'b');
   testing::internal::CaptureStdout();
   SetAllocationFailureHook(FailEverything);
   // The results are only stored here and checked once the hook is gone and the output collected,
   // so that the test's own work is not hit by the failing hook.
   const status_t added = m.AddData("r", TYPE_RAW_DATA, big.c_str(), 5000);
   const status_t replaced = m.ReplaceData(false, "r", TYPE_RAW_DATA, 0, big.c_str(), 5000);
   SetAllocationFailureHook(nullptr);
   const std::string out = testing::internal::GetCapturedStdout();
   EXPECT_EQ(added, STATUS_ERROR);
   EXPECT_EQ(replaced, STATUS_ERROR);
   // The exact text of each report is expected, one for the Add and one for the Replace, so
   // changing what either of them prints means changing this test.
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (../message/Message:1500)"), std::string::npos) << out;
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (../message/Message:1914)"), std::string::npos) << out;
   EXPECT_EQ(m.GetNumValuesInName("r"), 1u);
}


// What FindData() returns for an item, a pointer and a byte count, must be fit to pass straight to
// AddData(). The source is const and not changed in the loop, so the pointers stay good while the
// copy grows.
TEST(MessageRawData, EveryFieldCopiedThroughRawDataIsEqual)
{
   Ref<Message> child;
   Ref<RefCountable> tag;
   const Message m = EveryTypeMessage(7, child, tag);
   Message copy(m.what);
   MessageFieldNameIterator it = m.GetFieldNameIterator();
   const String * name;
   while ((name = it.GetNextFieldNameString()) != nullptr)
   {
      uint32 code;
      ASSERT_EQ(m.GetInfo(*name, &code), STATUS_OK);
      const void * data;
      uint32 numBytes;
      ASSERT_EQ(m.FindData(*name, TYPE_ANY, 0, &data, &numBytes), STATUS_OK) << name->Cstr();
      const uint32 elementSize = m.GetElementSize(code);
      // A string has a nonzero element size too, but its byte count is that of the text, 4 + 1 for
      // "text" with NUL, so it has to be tested before the general rule.
      if (code == TYPE_STRING) {EXPECT_EQ(numBytes, 5u);}
      else if (elementSize) {EXPECT_EQ(numBytes, elementSize) << name->Cstr();}
      // AddData() does not accept tags, so the object itself is added. That keeps the final
      // comparison of the whole messages meaningful.
      if (code == TYPE_TAG)
      {
         EXPECT_EQ(numBytes, 2u);  // a tag holding a ByteBuffer reads as its bytes
         EXPECT_EQ(memcmp(data, "tg", 2), 0);
         ASSERT_EQ(copy.AddTag(*name, tag), STATUS_OK);
      }
      else ASSERT_EQ(copy.AddData(*name, code, data, numBytes), STATUS_OK) << name->Cstr();
   }
   EXPECT_TRUE(copy == m) << copy.ToString().Cstr();
   Ref<Message> sharedChild;
   ASSERT_EQ(copy.FindMessage("m", sharedChild), STATUS_OK);
   EXPECT_EQ(sharedChild(), child());  // a Ref<Message> block shares its children
}

TEST(MessageFlat, EveryFieldReadIntoAByteBufferGivesTheItemsFlatForm)
{
   Ref<Message> child;
   Ref<RefCountable> tag;
   const Message m = EveryTypeMessage(7, child, tag);
   // The child's address and content are settled by now, so its flat form can be taken once and
   // used as the expected bytes for "m".
   Bytes childFlat(child()->FlattenedSize());
   child()->Flatten(childFlat.data());
   // Low byte first throughout: 300 is 0x012C and gives 2C 01, and -70000 is 0xFFFEEE90 and gives
   // 90 EE FE FF. Strings and buffers appear without the count and length words they carry inside
   // a flattened message, so "text" takes 5 bytes here. Pointer and tag expect a refusal.
   const struct {const char * name; Bytes flat; bool found;} cases[] = {
      {"b", {0x01}, true},
      {"i8", {0xFD}, true},
      {"i16", {0x2C, 0x01}, true},
      {"i32", {0x90, 0xEE, 0xFE, 0xFF}, true},
      {"i64", {0x00, 0xF2, 0x05, 0x2A, 0x01, 0, 0, 0}, true},
      {"f", {0x00, 0x00, 0xC0, 0x3F}, true},
      {"d", {0, 0, 0, 0, 0, 0, 0x02, 0xC0}, true},
      {"pt", {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}, true},
      {"r", {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40, 0, 0, 0x80, 0x40}, true},
      {"s", {'t', 'e', 'x', 't', 0}, true},
      {"raw", {0x01, 0x02, 0xAB}, true},
      {"m", childFlat, true},
      {"p", {}, false},
      {"t", {}, false},
   };
   for (const auto & c : cases)
   {
      // A new buffer per case, so bytes from the case before cannot pass for a result.
      ByteBuffer out;
      const status_t ret = m.FindFlat(c.name, 0, out);
      ASSERT_EQ(ret, c.found ? STATUS_OK : STATUS_ERROR) << c.name;
      if (c.found) {EXPECT_EQ(Bytes(out.GetBuffer(), out.GetBuffer() + out.GetNumBytes()), c.flat) << c.name;}
   }
}

}  // namespace
