// Node-path matching. A node path names a node of the server's tree as clauses
// separated by "/" ("host/12/files/a"). A PathMatcher holds a set of path
// patterns, each parsed once into one StringMatcher per clause (a null entry
// standing for a "*" clause) with an optional QueryFilter, and tells whether a
// path (and optionally a message) is matched by any of them. The matchers,
// clause queues and filters are shared by Ref; the DataNode given to
// MatchesPath() is only passed on to the filters.
//
// A pattern holds at most PATH_MATCHER_MAX_CLAUSES clauses: the host, the
// session and the levels a session may create below its node. Clauses without
// wildcard or expression syntax are compared as text and compile nothing.
#ifndef NORVEX_PATHMATCHER_H
#define NORVEX_PATHMATCHER_H

#include "util/Hashtable.h"
#include "util/ObjectPool.h"
#include "util/Queue.h"
#include "util/RefCount.h"
#include "util/String.h"
#include "regex/QueryFilter.h"
#include "regex/StringMatcher.h"

namespace norvex {

class DataNode;
class Message;

/** Most clauses a stored path pattern may have (host, session and 256 levels below). */
constexpr uint32 PATH_MATCHER_MAX_CLAUSES = 258;

/** The clause matchers of one path pattern, one per clause; a null Ref stands for "*". */
class StringMatcherQueue : public Queue<Ref<StringMatcher> >, public RefCountable
{
public:
   StringMatcherQueue() : Queue<Ref<StringMatcher> >(3) {}
   virtual ~StringMatcherQueue() {}
};

/** The process-wide pool of clause queues (at most 100 idle); a queue given back is emptied. */
ObjectPool<StringMatcherQueue> * GetStringMatcherQueuePool();

/** One stored path pattern: its clause matchers and its optional filter. Copies share both. */
class PathMatcherEntry
{
public:
   PathMatcherEntry() {}
   PathMatcherEntry(const Ref<StringMatcherQueue> & matchers, const Ref<QueryFilter> & filter) : _matchers(matchers), _filter(filter) {}

   const Ref<StringMatcherQueue> & GetMatchers() const {return _matchers;}
   const Ref<QueryFilter> & GetFilter() const {return _filter;}

private:
   Ref<StringMatcherQueue> _matchers;
   Ref<QueryFilter> _filter;
};

class PathMatcher : public RefCountable
{
public:
   PathMatcher() : _entries(7), _filterCount(0) {}
   virtual ~PathMatcher() {}

   /** Parses (path) into clause matchers and stores it with (filter) under its text,
     * replacing an entry of the same text. STATUS_ERROR (and nothing changed) when the
     * path is empty, has more than PATH_MATCHER_MAX_CLAUSES clauses, a clause does not
     * compile, or memory runs out. */
   status_t PutPathString(const String & path, const Ref<QueryFilter> & filter);

   /** Removes the entry stored under exactly (path); STATUS_ERROR when there is none. */
   status_t RemovePathString(const String & path);

   /** Removes every entry. */
   void Clear();

   /** Normalises a path before it is stored: one leading "/" is dropped; otherwise a
     * relative path gets (optPrefix) + "/" in front when a prefix is given. An empty path stays empty. */
   void AdjustStringPrefix(String & path, const char * optPrefix) const;

   /** AdjustStringPrefix() on a copy of (path), then PutPathString(). */
   status_t PutPathFromString(const String & path, const Ref<QueryFilter> & filter, const char * optPrefix);

   /** Stores every string of field (pathFieldName) of (msg). When (optFilterFieldName) is given,
     * message item i of that field is the filter archive of path i; a path without its own
     * archive keeps the filter of the path before it. STATUS_ERROR when any path failed
     * (the others are stored all the same). */
   status_t PutPathsFromMessage(const char * pathFieldName, const char * optFilterFieldName, const Message & msg, const char * optPrefix);

   /** Copies every entry of (other), in its order; stops with STATUS_ERROR at the first that cannot be stored. */
   status_t PutPathsFromMatcher(const PathMatcher & other);

   /** True when an entry with as many clauses as (path) matches it clause by clause and,
     * when it has a filter and (optMessage) is given, the filter accepts the message. */
   bool MatchesPath(const char * path, const Message * optMessage, const DataNode * optNode) const;

   /** The entries by pattern text, in insertion order. */
   const Hashtable<String, PathMatcherEntry> & GetEntries() const {return _entries;}

   /** Number of entries that hold a filter. */
   uint32 GetNumFilters() const {return _filterCount;}

protected:
   Hashtable<String, PathMatcherEntry> _entries;
   uint32 _filterCount;

private:
   status_t PutEntry(const String & path, const PathMatcherEntry & entry);
};

/** Number of clauses of (path): one leading "/" is skipped, an empty last segment does not count. */
int32 GetPathDepth(const char * path);

/** The rest of (path) after (depth) "/" separators; null when there are fewer. A depth of 0 or less gives (path). */
const char * GetPathClause(int32 depth, const char * path);

/** The text of GetPathClause(depth, path) up to its first "/"; "" when that clause is null. */
String GetPathClauseString(int32 depth, const char * path);

}  // namespace norvex

#endif
