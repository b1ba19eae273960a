/*
 * Tests path patterns, whose clauses are separated by "/", from splitting a path to deciding
 * whether a stored pattern accepts it. The first tests pin down the depth and clause functions;
 * the later ones store patterns in a PathMatcher, singly, from a message or from another matcher,
 * and then query it by path and inspect its entries. Filters are stood in for by a small class
 * carrying an id, so a test can read back which filter ended up with which pattern. That class can
 * be restored from an archive only while its factory is installed globally, which one fixture does
 * around each of its tests. The last tests cover failing allocations and the reuse of pooled
 * clause queues.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/Message.h"
#include "regex/PathMatcher.h"
#include "regex/QueryFilter.h"
#include "util/alloc_hook_support.h"

using namespace norvex;

namespace {

// Ties three places together: the filter's TypeCode(), the code the factory recognises and the
// what code of the archives built by the tests. They must agree for a filter to be restored.
const uint32 TEST_FILTER_CODE = FourCharCode("tflt");

// Accepts messages whose what code equals its id; restored from archives
// ("id" int32) so that a test can tell which archive a stored filter came from.
class IdFilter : public QueryFilter
{
public:
   // The default id serves the factory, which creates a blank filter whose id SetFromArchive()
   // then fills in.
   explicit IdFilter(int32 id = 0) : _id(id) {}

   // The base class reads its part first. An archive without "id" makes the restore fail, since
   // the status of the lookup is the result.
   virtual status_t SetFromArchive(const Message & archive)
   {
      if (QueryFilter::SetFromArchive(archive) != STATUS_OK) return STATUS_ERROR;
      return archive.FindInt32("id", &_id);
   }
   virtual uint32 TypeCode() const {return TEST_FILTER_CODE;}
   // The cast avoids comparing signed with unsigned. A filter with id 7 accepts Message(7) and
   // rejects Message(8); the node is ignored.
   virtual bool Matches(const Message & msg, const DataNode *) const {return msg.what == static_cast<uint32>(_id);}

   int32 GetId() const {return _id;}

private:
   int32 _id;
};

// Knows one type code and answers any other with a null reference, which is how the tests provoke
// a failed filter creation. Declaring this overload hides the base class's others of the same
// name, so the using declaration brings them back.
class IdFilterFactory : public QueryFilterFactory
{
public:
   virtual Ref<QueryFilter> CreateQueryFilter(uint32 typeCode) const
   {
      return (typeCode == TEST_FILTER_CODE) ? Ref<QueryFilter>(NewObject<IdFilter>()) : Ref<QueryFilter>();
   }
   using QueryFilterFactory::CreateQueryFilter;
};

Ref<QueryFilter> MakeFilter(int32 id) {return Ref<QueryFilter>(NewObject<IdFilter>(id));}

// Returns -2 if no entry has this text, -1 if the entry has no IdFilter, and the filter's id
// otherwise. A null filter needs no check of its own, because dynamic_cast of a null pointer gives
// null. Tests therefore use ids of 0 or more.
int32 FilterIdOf(const PathMatcher & pm, const char * pattern)
{
   const PathMatcherEntry * e = pm.GetEntries().GetValue(pattern);
   if (e == nullptr) return -2;
   const IdFilter * f = dynamic_cast<const IdFilter *>(e->GetFilter()());
   return f ? f->GetId() : -1;
}

// Returns the keys in the table's iteration order, which the tests compare as well as the
// contents. The keys are copied into std::string, so the result does not depend on the table
// afterwards.
std::vector<std::string> KeysOf(const PathMatcher & pm)
{
   std::vector<std::string> keys;
   HashtableIterator<String, PathMatcherEntry> iter(pm.GetEntries(), ITER_FLAG_UNTRACKED);
   const String * key;
   PathMatcherEntry * entry;
   while (iter.GetNextKeyAndValue(key, entry) == STATUS_OK) keys.push_back(key->Cstr());
   return keys;
}

TEST(PathFunctionsTest, GetPathDepth)
{
   // One leading "/" is skipped and a final one opens no further clause, but empty segments in
   // between count: "a//b" is 3, "//a" is 2 and "a//" is 2.
   const struct {const char * path; int32 depth;} cases[] = {
      {"a", 1}, {"a/b", 2}, {"/a/b", 2}, {"a/b/", 2}, {"a//b", 3}, {"//a", 2}, {"/", 0}, {"", 0}, {"a//", 2}, {"/a/b/c/d", 4},
   };
   for (const auto & c : cases) EXPECT_EQ(GetPathDepth(c.path), c.depth) << c.path;
   EXPECT_EQ(GetPathDepth(nullptr), 0);
}

TEST(PathFunctionsTest, GetPathClause)
{
   // GetPathClause() returns the rest of the path from the clause on, GetPathClauseString() the
   // clause alone. Unlike GetPathDepth(), they count a leading "/" as ending an empty clause 0, so
   // "a" in "/a/b" is at depth 1. Negative depths act as 0.
   const struct {int32 depth; const char * path; const char * clause; const char * clauseString;} cases[] = {
      {0, "a/b/c", "a/b/c", "a"}, {-1, "a/b/c", "a/b/c", "a"}, {1, "a/b/c", "b/c", "b"}, {2, "a/b/c", "c", "c"},
      {3, "a/b/c", nullptr, ""}, {1, "/a/b", "a/b", "a"}, {0, "/a/b", "/a/b", ""}, {1, "a/", "", ""}, {2, "a//b", "b", "b"},
   };
   for (const auto & c : cases)
   {
      // Null and empty differ: depth 3 of "a/b/c" does not exist and gives null, while depth 1 of
      // "a/" is an existing, empty clause. The string form returns "" for both.
      const char * got = GetPathClause(c.depth, c.path);
      if (c.clause == nullptr) EXPECT_EQ(got, nullptr) << c.path << " " << c.depth;
                          else EXPECT_STREQ(got, c.clause) << c.path << " " << c.depth;
      EXPECT_STREQ(GetPathClauseString(c.depth, c.path)(), c.clauseString) << c.path << " " << c.depth;
   }
}

TEST(PathMatcherTest, MatchesAtTheRightDepth)
{
   const struct {const char * pattern; const char * path; bool expected;} cases[] = {
      {"a/*/c", "a/x/c", true}, {"a/*/c", "/a/x/c", true}, {"a/*/c", "a/x/c/d", false}, {"a/*/c", "a/x", false},
      {"a/*/c", "a/x/d", false}, {"*", "x", true}, {"*", "", false}, {"*", "a/b", false},
      {"a/*/c", "a//c", false}, {"a//c", "a//c", false},   // an empty inner segment gives no token
      {"a/*", "a/b/", true}, {"h*/<1-10>", "host/5", true}, {"h*/<1-10>", "host/11", false},
      {"a/~b", "a/c", true}, {"a/~b", "a/b", false}, {"x,y/z", "y/z", true}, {"/a/b", "a/b", false},
   };
   for (const auto & c : cases)
   {
      // A new matcher for each case, since any stored entry may accept a path and an earlier
      // pattern could otherwise answer for this one.
      PathMatcher pm;
      ASSERT_EQ(pm.PutPathString(c.pattern, Ref<QueryFilter>()), STATUS_OK) << c.pattern;
      EXPECT_EQ(pm.MatchesPath(c.path, nullptr, nullptr), c.expected) << c.pattern << " vs " << c.path;
   }
}

// What ordinary clients send must never meet the matcher's limits: long paths,
// and clauses of a few hundred characters with a few dozen wildcards.
TEST(PathMatcherTest, LongOrdinaryPatternsAreAccepted)
{
   std::string deep, deepPath, names;
   // Builds pattern and path in step, the clause kind cycling with i % 3: "*" meets a plain
   // number, "n?de*,x" meets "node1", "node4" and so on, and "<0-99>" meets 2, 5 up to 17.
   for (int i = 0; i < 20; i++)
   {
      deep += std::string(i ? "/" : "") + ((i % 3 == 0) ? "*" : (i % 3 == 1) ? "n?de*,x" : "<0-99>");
      deepPath += std::string(i ? "/" : "") + ((i % 3 == 1) ? "node" + std::to_string(i) : std::to_string(i));
   }
   for (int i = 0; i < 24; i++) names += std::string(i ? "," : "") + "*user" + std::to_string(i) + "?name*";

   PathMatcher pm;
   ASSERT_EQ(pm.PutPathString(deep.c_str(), Ref<QueryFilter>()), STATUS_OK);
   ASSERT_EQ(pm.PutPathString(("host/" + names).c_str(), Ref<QueryFilter>()), STATUS_OK);
   ASSERT_EQ(pm.PutPathString(("neg/~" + names).c_str(), Ref<QueryFilter>()), STATUS_OK);
   EXPECT_TRUE(pm.MatchesPath(deepPath.c_str(), nullptr, nullptr));
   // One clause more than the pattern has, so the depth alone rules it out.
   EXPECT_FALSE(pm.MatchesPath((deepPath + "/x").c_str(), nullptr, nullptr));
   // Matched by the last of the 24 alternatives, "*user23?name*", where "?" takes the dash.
   EXPECT_TRUE(pm.MatchesPath("host/my-user23-name-x", nullptr, nullptr));
   // The near miss is "*user9?name*": its "?" takes the second 9, and "-name" is then not "name".
   EXPECT_FALSE(pm.MatchesPath("host/my-user99-name", nullptr, nullptr));
   // "~" negates the whole comma list, not its first alternative alone; otherwise the last
   // alternative would still accept this name.
   EXPECT_FALSE(pm.MatchesPath("neg/my-user23-name-x", nullptr, nullptr));
   EXPECT_TRUE(pm.MatchesPath("neg/my-user99-name", nullptr, nullptr));
}

std::string Clauses(int n, const std::string & clause)
{
   std::string s;
   for (int i = 0; i < n; i++) s += (i ? "/" : "") + clause;
   return s;
}

// Host, session and 256 levels below: 258 clauses at most; paths deeper than any
// pattern can be never match and are not split.
TEST(PathMatcherTest, ClauseLimit)
{
   const struct {std::string pattern; bool stored;} cases[] = {
      {Clauses(257, "n"), true},
      {Clauses(258, "n"), true},
      {Clauses(258, "n*"), true},
      {Clauses(259, "n"), false},
      {Clauses(259, "*"), false},
      {"/" + Clauses(258, "n"), false},   // a leading "/" is an empty first clause here
      {Clauses(100000, "x"), false},
   };
   for (const auto & c : cases)
   {
      PathMatcher pm;
      EXPECT_EQ(pm.PutPathString(c.pattern.c_str(), Ref<QueryFilter>()) == STATUS_OK, c.stored) << c.pattern.size() << " bytes";
      // A refused pattern must leave no entry behind, not just return an error.
      EXPECT_EQ(pm.GetEntries().GetNumItems(), c.stored ? 1u : 0u);
   }

   PathMatcher pm;
   // Two entries of very different depth, 258 and 3, so the checks below also show that each path
   // is held against the depth of each entry.
   ASSERT_EQ(pm.PutPathString(Clauses(258, "n?de*").c_str(), Ref<QueryFilter>()), STATUS_OK);
   ASSERT_EQ(pm.PutPathString(Clauses(3, "*").c_str(), Ref<QueryFilter>()), STATUS_OK);
   EXPECT_TRUE(pm.MatchesPath(Clauses(258, "node1").c_str(), nullptr, nullptr));
   // The leading "/" does not add to a path's depth, so this is still 258 clauses, whereas the
   // same prefix on a pattern made it 259 above.
   EXPECT_TRUE(pm.MatchesPath(("/" + Clauses(258, "node1")).c_str(), nullptr, nullptr));
   EXPECT_FALSE(pm.MatchesPath(Clauses(257, "node1").c_str(), nullptr, nullptr));
   EXPECT_FALSE(pm.MatchesPath(Clauses(259, "node1").c_str(), nullptr, nullptr));
   EXPECT_FALSE(pm.MatchesPath(Clauses(100000, "x").c_str(), nullptr, nullptr));
   EXPECT_TRUE(pm.MatchesPath("a/b/c", nullptr, nullptr));
}

// Every entry is tried against the same split of the path.
TEST(PathMatcherTest, ManyEntriesOneSplit)
{
   // The entries differ in the middle clause alone, and a clause must match in full ("1" does not
   // accept "10"), so just one entry can accept each path. An attempt that used up or altered the
   // shared tokens would break the paths whose entry comes later.
   PathMatcher pm;
   for (int i = 0; i < 50; i++) ASSERT_EQ(pm.PutPathString(("h/" + std::to_string(i) + "/x*").c_str(), Ref<QueryFilter>()), STATUS_OK);
   for (int i = 0; i < 50; i++)
   {
      EXPECT_TRUE(pm.MatchesPath(("h/" + std::to_string(i) + "/xyz").c_str(), nullptr, nullptr)) << i;
      EXPECT_FALSE(pm.MatchesPath(("h/" + std::to_string(i) + "/y").c_str(), nullptr, nullptr)) << i;
   }
   EXPECT_FALSE(pm.MatchesPath("h//x", nullptr, nullptr));   // three clauses, two tokens
}

TEST(PathMatcherTest, StoringAndReplacing)
{
   PathMatcher pm;
   EXPECT_EQ(pm.PutPathString("", Ref<QueryFilter>()), STATUS_ERROR);
   EXPECT_EQ(pm.PutPathString("x/a(b", Ref<QueryFilter>()), STATUS_ERROR);   // a clause that does not compile
   // In the second pattern the clause "x" is valid by itself; the failure of "a(b" still keeps the
   // whole path out.
   EXPECT_EQ(pm.GetEntries().GetNumItems(), 0u);

   ASSERT_EQ(pm.PutPathString("a/b", MakeFilter(1)), STATUS_OK);
   ASSERT_EQ(pm.PutPathString("c/*", Ref<QueryFilter>()), STATUS_OK);
   // Counts the entries that have a filter, not the entries: two are stored, one of them without.
   EXPECT_EQ(pm.GetNumFilters(), 1u);

   // the same text again keeps one entry, with the second filter, counted once
   ASSERT_EQ(pm.PutPathString("a/b", MakeFilter(2)), STATUS_OK);
   EXPECT_EQ(pm.GetEntries().GetNumItems(), 2u);
   EXPECT_EQ(pm.GetNumFilters(), 1u);
   EXPECT_EQ(FilterIdOf(pm, "a/b"), 2);
   ASSERT_EQ(pm.PutPathString("a/b", Ref<QueryFilter>()), STATUS_OK);
   // Storing the text again with a null filter removes the old one, so the count must fall.
   EXPECT_EQ(pm.GetNumFilters(), 0u);
   EXPECT_EQ(KeysOf(pm), (std::vector<std::string>{"a/b", "c/*"}));   // replacing keeps the place

   // a clause "*" is a null matcher; others are compiled simple patterns
   const PathMatcherEntry * e = pm.GetEntries().GetValue("c/*");
   ASSERT_NE(e, nullptr);
   ASSERT_EQ(e->GetMatchers()()->GetNumItems(), 2u);
   EXPECT_NE((*e->GetMatchers()())[0](), nullptr);
   EXPECT_EQ((*e->GetMatchers()())[1](), nullptr);

   ASSERT_EQ(pm.PutPathString("f/g", MakeFilter(3)), STATUS_OK);
   EXPECT_EQ(pm.GetNumFilters(), 1u);
   // Removal has to take the entry's filter out of the count too.
   EXPECT_EQ(pm.RemovePathString("f/g"), STATUS_OK);
   EXPECT_EQ(pm.GetNumFilters(), 0u);
   EXPECT_EQ(pm.RemovePathString("f/g"), STATUS_ERROR);
   EXPECT_EQ(pm.RemovePathString("c"), STATUS_ERROR);

   // Puts a filter back first, so that Clear() has a count of 1 to reset as well as entries to
   // drop.
   ASSERT_EQ(pm.PutPathString("f/g", MakeFilter(3)), STATUS_OK);
   pm.Clear();
   EXPECT_EQ(pm.GetEntries().GetNumItems(), 0u);
   EXPECT_EQ(pm.GetNumFilters(), 0u);
   EXPECT_FALSE(pm.MatchesPath("a/b", nullptr, nullptr));
}

TEST(PathMatcherTest, FiltersDecideOnlyWithAMessage)
{
   PathMatcher pm;
   ASSERT_EQ(pm.PutPathString("a/*", MakeFilter(7)), STATUS_OK);
   const Message seven(7), eight(8);

   EXPECT_TRUE(pm.MatchesPath("a/b", nullptr, nullptr));   // no message: the filter is not asked
   EXPECT_TRUE(pm.MatchesPath("a/b", &seven, nullptr));
   EXPECT_FALSE(pm.MatchesPath("a/b", &eight, nullptr));

   // a rejecting filter moves on to the next entry
   ASSERT_EQ(pm.PutPathString("*/b", Ref<QueryFilter>()), STATUS_OK);
   EXPECT_TRUE(pm.MatchesPath("a/b", &eight, nullptr));
   EXPECT_FALSE(pm.MatchesPath("a/c", &eight, nullptr));
   ASSERT_EQ(pm.PutPathString("a/c", MakeFilter(8)), STATUS_OK);
   EXPECT_TRUE(pm.MatchesPath("a/c", &eight, nullptr));
}

TEST(PathMatcherTest, AdjustStringPrefix)
{
   // A leading "/" marks a path as absolute: that one slash is removed and no prefix is added, so
   // "//a" keeps its second. Other text gets the prefix and a "/", except that empty text stays
   // empty.
   const struct {const char * prefix; const char * in; const char * out;} cases[] = {
      {"host/12", "a/b", "host/12/a/b"}, {"host/12", "/a/b", "a/b"}, {"host/12", "//a", "/a"}, {"host/12", "", ""},
      {nullptr, "a/b", "a/b"}, {nullptr, "/a", "a"},
   };
   PathMatcher pm;
   for (const auto & c : cases)
   {
      String s(c.in);
      pm.AdjustStringPrefix(s, c.prefix);
      EXPECT_STREQ(s(), c.out) << c.in;
   }

   ASSERT_EQ(pm.PutPathFromString("x/*", Ref<QueryFilter>(), "host/12"), STATUS_OK);
   EXPECT_TRUE(pm.MatchesPath("host/12/x/y", nullptr, nullptr));
   EXPECT_FALSE(pm.MatchesPath("x/y", nullptr, nullptr));
}

// The filter factory is global state, so it is installed before each test and taken out after it,
// to keep IdFilterFactory from reaching other tests.
class PutPathsFromMessageTest : public ::testing::Test
{
protected:
   void SetUp() override {SetGlobalQueryFilterFactory(Ref<QueryFilterFactory>(NewObject<IdFilterFactory>()));}
   void TearDown() override {SetGlobalQueryFilterFactory(Ref<QueryFilterFactory>());}

   // The what code selects the filter class in the factory, and "id" is what
   // IdFilter::SetFromArchive() reads. The check uses EXPECT because the ASSERT macros need a
   // function returning void.
   static Ref<Message> Archive(uint32 what, int32 id)
   {
      Ref<Message> m = GetMessageFromPool(what);
      EXPECT_EQ(m()->AddInt32("id", id), STATUS_OK);
      return m;
   }
};

TEST_F(PutPathsFromMessageTest, FewerFiltersThanPaths)
{
   Message msg;
   ASSERT_EQ(msg.AddString("path", "p0"), STATUS_OK);
   ASSERT_EQ(msg.AddString("path", "p1"), STATUS_OK);
   ASSERT_EQ(msg.AddString("path", "p2"), STATUS_OK);
   ASSERT_EQ(msg.AddString("path", "p3"), STATUS_OK);
   ASSERT_EQ(msg.AddMessage("filt", Archive(TEST_FILTER_CODE, 10)), STATUS_OK);
   ASSERT_EQ(msg.AddMessage("filt", Archive(0x12345678, 11)), STATUS_OK);   // a code no factory knows
   ASSERT_EQ(msg.AddMessage("filt", Archive(TEST_FILTER_CODE, 12)), STATUS_OK);

   PathMatcher pm;
   // Paths and archives are paired by index. The archive that yields no filter does not make the
   // call fail; its path is stored without one.
   ASSERT_EQ(pm.PutPathsFromMessage("path", "filt", msg, "pre"), STATUS_OK);
   EXPECT_EQ(KeysOf(pm), (std::vector<std::string>{"pre/p0", "pre/p1", "pre/p2", "pre/p3"}));
   EXPECT_EQ(FilterIdOf(pm, "pre/p0"), 10);
   EXPECT_EQ(FilterIdOf(pm, "pre/p1"), -1);   // failed creation: no filter
   EXPECT_EQ(FilterIdOf(pm, "pre/p2"), 12);
   EXPECT_EQ(FilterIdOf(pm, "pre/p3"), 12);   // no archive of its own: the previous path's filter
   // p0, p2 and p3 have filters. p1 does not fall back on p0's filter: a failed creation differs
   // from a missing archive.
   EXPECT_EQ(pm.GetNumFilters(), 3u);
}

TEST_F(PutPathsFromMessageTest, CarriesFilterAndGoesOnAfterFailures)
{
   Message msg;
   ASSERT_EQ(msg.AddString("path", "p0"), STATUS_OK);
   ASSERT_EQ(msg.AddString("path", "a(b"), STATUS_OK);
   ASSERT_EQ(msg.AddString("path", "/p2"), STATUS_OK);
   ASSERT_EQ(msg.AddMessage("filt", Archive(TEST_FILTER_CODE, 5)), STATUS_OK);

   PathMatcher pm;
   // The path that does not compile sets the returned status, but the paths after it are still
   // stored.
   EXPECT_EQ(pm.PutPathsFromMessage("path", "filt", msg, nullptr), STATUS_ERROR);
   EXPECT_EQ(KeysOf(pm), (std::vector<std::string>{"p0", "p2"}));
   EXPECT_EQ(FilterIdOf(pm, "p0"), 5);
   // The filter is carried across the failed path in between. With a null prefix, "/p2" merely
   // loses its slash.
   EXPECT_EQ(FilterIdOf(pm, "p2"), 5);

   // without a filter field name no filters are made
   PathMatcher plain;
   // The error again comes from "a(b", not from the missing filter field name.
   EXPECT_EQ(plain.PutPathsFromMessage("path", nullptr, msg, nullptr), STATUS_ERROR);
   EXPECT_EQ(plain.GetNumFilters(), 0u);
   EXPECT_EQ(plain.GetEntries().GetNumItems(), 2u);

   PathMatcher none;
   // A message without the path field is no error; there is simply nothing to store.
   EXPECT_EQ(none.PutPathsFromMessage("nosuchfield", "filt", msg, nullptr), STATUS_OK);
   EXPECT_EQ(none.GetEntries().GetNumItems(), 0u);
}

TEST(PathMatcherTest, PutPathsFromMatcher)
{
   PathMatcher a, b;
   ASSERT_EQ(a.PutPathString("x/*", MakeFilter(1)), STATUS_OK);
   ASSERT_EQ(a.PutPathString("y", Ref<QueryFilter>()), STATUS_OK);
   ASSERT_EQ(b.PutPathString("y", MakeFilter(2)), STATUS_OK);
   ASSERT_EQ(b.PutPathString("z", Ref<QueryFilter>()), STATUS_OK);

   ASSERT_EQ(b.PutPathsFromMatcher(a), STATUS_OK);
   EXPECT_EQ(KeysOf(b), (std::vector<std::string>{"y", "z", "x/*"}));
   EXPECT_EQ(FilterIdOf(b, "y"), -1);   // replaced by a's entry
   EXPECT_EQ(FilterIdOf(b, "x/*"), 1);
   EXPECT_EQ(b.GetNumFilters(), 1u);
   EXPECT_TRUE(b.MatchesPath("x/q", nullptr, nullptr));

   // the copy shares the clause matchers
   EXPECT_EQ(a.GetEntries().GetValue("x/*")->GetMatchers(), b.GetEntries().GetValue("x/*")->GetMatchers());
   // Source and target are the same matcher here; the copy must neither lose nor duplicate
   // entries.
   ASSERT_EQ(b.PutPathsFromMatcher(b), STATUS_OK);
   EXPECT_EQ(b.GetEntries().GetNumItems(), 3u);
}

class PathMatcherMemoryTest : public norvex_test::AllocHookTest {};

// A store that runs out of memory changes nothing: the entry stored before under that text stays.
TEST_F(PathMatcherMemoryTest, FailedStoreKeepsThePreviousEntry)
{
   PathMatcher pm;
   // The entry and its filter are made before allocations start to fail; the failing calls pass
   // null filters, so no filter has to be created for them.
   ASSERT_EQ(pm.PutPathString("some-long-clause/*", MakeFilter(4)), STATUS_OK);
   FailAllocations(true);
   EXPECT_EQ(pm.PutPathString("some-long-clause/*", Ref<QueryFilter>()), STATUS_ERROR);
   EXPECT_EQ(pm.PutPathString("another-long-clause/x", Ref<QueryFilter>()), STATUS_ERROR);
   // Allocation is restored before the checks, which may need memory themselves.
   FailAllocations(false);
   EXPECT_EQ(pm.GetEntries().GetNumItems(), 1u);
   // Had the replacement with a null filter gone through even in part, this would be -1.
   EXPECT_EQ(FilterIdOf(pm, "some-long-clause/*"), 4);
   EXPECT_EQ(pm.GetNumFilters(), 1u);
   EXPECT_TRUE(pm.MatchesPath("some-long-clause/q", nullptr, nullptr));
}

// Clause queues go back to their pool emptied, releasing their matchers.
TEST(PathMatcherTest, QueuePoolEmptiesReturnedQueues)
{
   ObjectPool<StringMatcherQueue> * pool = GetStringMatcherQueuePool();
   ASSERT_NE(pool, nullptr);
   Ref<StringMatcher> matcher(NewObject<StringMatcher>("a"));
   // Outlives the reference below and serves only for comparing addresses; it is not dereferenced.
   StringMatcherQueue * q;
   {
      Ref<StringMatcherQueue> ref(pool->ObtainObject());
      ASSERT_NE(ref(), nullptr);
      ASSERT_EQ(ref()->AddTail(matcher), STATUS_OK);
      // One reference is held by the local variable, the other by the queue.
      EXPECT_EQ(matcher()->GetRefCount(), 2u);
      q = ref();
   }
   // Checked before the pool is asked again: the matcher must be released when the queue is
   // returned, not when it is next handed out.
   EXPECT_EQ(matcher()->GetRefCount(), 1u);
   Ref<StringMatcherQueue> again(pool->ObtainObject());
   // The same address shows that the queue was reused, which gives the empty count below its
   // meaning: a new queue would be empty anyway.
   EXPECT_EQ(again(), q);
   EXPECT_EQ(again()->GetNumItems(), 0u);
}

}  // namespace
