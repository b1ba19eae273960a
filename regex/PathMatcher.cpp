#include "regex/PathMatcher.h"

#include <cstring>

#include "message/Message.h"
#include "util/StringTokenizer.h"

namespace norvex {

namespace {

// Reset function for the pool below. PutPathString() only appends to the queue it obtains, so
// clauses left from an earlier path would corrupt the new one.
void ResetMatcherQueueFunc(StringMatcherQueue * queue, void *) {queue->Clear(false);}

}  // anonymous namespace

ObjectPool<StringMatcherQueue> * GetStringMatcherQueuePool()
{
   static ImmortalObjectPool<StringMatcherQueue> _stringMatcherQueuePool(100, ResetMatcherQueueFunc);
   return _stringMatcherQueuePool.GetPool();
}

status_t PathMatcher::PutEntry(const String & path, const PathMatcherEntry & entry)
{
   // The old filter must be noted before Put() replaces the entry, and the count changes only once
   // Put() has succeeded. Replacing a filtered entry by an unfiltered one takes the count from 1
   // to 0.
   const PathMatcherEntry * old = _entries.GetValue(path);
   const bool oldHadFilter = ((old) && (old->GetFilter()() != nullptr));
   if (_entries.Put(path, entry) != STATUS_OK) return STATUS_ERROR;
   if (oldHadFilter) _filterCount--;
   if (entry.GetFilter()()) _filterCount++;
   return STATUS_OK;
}

status_t PathMatcher::PutPathString(const String & path, const Ref<QueryFilter> & filter)
{
   if (path.Length() == 0) return STATUS_ERROR;

   // refused before anything is built: one clause more than each "/"
   uint32 numClauses = 1;
   // A limit of N lets N - 1 slashes through. The same limit sizes the token array in
   // MatchesPath().
   for (const char * s = path(); *s != '\0'; s++) if ((*s == '/') && (++numClauses > PATH_MATCHER_MAX_CLAUSES)) return STATUS_ERROR;

   Ref<StringMatcherQueue> queue(GetStringMatcherQueuePool()->ObtainObject());
   if (queue() == nullptr) return STATUS_ERROR;

   const char * text = path();
   const char * clauseStart = text;
   while (true)
   {
      const char * slash = strchr(clauseStart, '/');
      const uint32 clauseLen = slash ? static_cast<uint32>(slash - clauseStart) : static_cast<uint32>(strlen(clauseStart));
      // A null matcher stands for "*"; MatchesPath() accepts any token for it without calling
      // Match().
      if ((clauseLen == 1) && (clauseStart[0] == '*'))
      {
         if (queue()->AddTail(Ref<StringMatcher>()) != STATUS_OK) return STATUS_ERROR;
      }
      else
      {
         Ref<StringMatcher> matcher(GetStringMatcherPool()->ObtainObject());
         if (matcher() == nullptr) return STATUS_ERROR;

         String clause;
         if ((clauseLen > 0) && (clause.SetCstr(clauseStart, clauseLen) != STATUS_OK)) return STATUS_ERROR;
         if (matcher()->SetPattern(clause, true) != STATUS_OK) return STATUS_ERROR;
         if (queue()->AddTail(matcher) != STATUS_OK) return STATUS_ERROR;
      }
      if (slash == nullptr) break;
      clauseStart = slash + 1;
   }

   return PutEntry(path, PathMatcherEntry(queue, filter));
}

// The path must be given as stored: "/a/b" added through PutPathFromString() is found under "a/b".
// The entry is fetched to learn whether it counted as filtered.
status_t PathMatcher::RemovePathString(const String & path)
{
   PathMatcherEntry old;
   if (_entries.Remove(path, old) != STATUS_OK) return STATUS_ERROR;
   if (old.GetFilter()()) _filterCount--;
   return STATUS_OK;
}

void PathMatcher::Clear()
{
   _entries.Clear();
   _filterCount = 0;
}

void PathMatcher::AdjustStringPrefix(String & path, const char * optPrefix) const
{
   if (path.Length() == 0) return;
   if (path()[0] == '/')
   {
      String rest = path.Substring(1);
      if (rest.Length() + 1 == path.Length()) path.SwapContents(rest);  // unchanged on out of memory
   }
   else if (optPrefix)
   {
      String prefixed(optPrefix);
      prefixed += '/';
      prefixed += path;
      // on out of memory the path is left as it was rather than half-built
      if (prefixed.Length() == strlen(optPrefix) + 1 + path.Length()) path.SwapContents(prefixed);
   }
}

status_t PathMatcher::PutPathFromString(const String & path, const Ref<QueryFilter> & filter, const char * optPrefix)
{
   String adjusted(path);
   if (adjusted.Length() != path.Length()) return STATUS_ERROR;  // out of memory
   AdjustStringPrefix(adjusted, optPrefix);
   return PutPathString(adjusted, filter);
}

status_t PathMatcher::PutPathsFromMessage(const char * pathFieldName, const char * optFilterFieldName, const Message & msg, const char * optPrefix)
{
   status_t result = STATUS_OK;
   // Lives outside the loop so that a path with no filter at its own index takes over the previous
   // one: three paths and one filter all share that filter.
   Ref<QueryFilter> filter;
   const String pathField(pathFieldName);
   const String filterField(optFilterFieldName);

   String path;
   for (uint32 i = 0; msg.FindString(pathField, i, path) == STATUS_OK; i++)
   {
      if (optFilterFieldName)
      {
         Ref<Message> archive;
         if (msg.FindMessage(filterField, i, archive) == STATUS_OK)
         {
            Ref<QueryFilterFactory> factory = GetGlobalQueryFilterFactory();
            if ((archive()) && (factory())) filter = factory()->CreateQueryFilter(*archive());
                                       else filter.Reset();
         }
      }
      // A refused path does not stop the loop; the others are still added and the error is
      // reported at the end.
      if (PutPathFromString(path, filter, optPrefix) != STATUS_OK) result = STATUS_ERROR;
   }
   return result;
}

status_t PathMatcher::PutPathsFromMatcher(const PathMatcher & other)
{
   // Without this test the loop would write to the table it is iterating over.
   if (&other == this) return STATUS_OK;

   HashtableIterator<String, PathMatcherEntry> iter(other._entries, ITER_FLAG_UNTRACKED);
   const String * key;
   PathMatcherEntry * entry;
   while (iter.GetNextKeyAndValue(key, entry) == STATUS_OK)
   {
      if (PutEntry(*key, *entry) != STATUS_OK) return STATUS_ERROR;
   }
   return STATUS_OK;
}

bool PathMatcher::MatchesPath(const char * path, const Message * optMessage, const DataNode * optNode) const
{
   if (path == nullptr) path = "";
   const int32 depth = GetPathDepth(path);
   // Must precede the token loop, which writes depth entries into a fixed array.
   if ((depth <= 0) || (static_cast<uint32>(depth) > PATH_MATCHER_MAX_CLAUSES)) return false;  // no entry has that many clauses
   const char * relative = (path[0] == '/') ? (path + 1) : path;

   // the path's tokens, split once for all entries; runs of "/" count as one separator
   StringTokenizer tokenizer(relative, "/");
   const char * tokens[PATH_MATCHER_MAX_CLAUSES];
   // "a//b" has depth 3 but only two tokens, so the third is null and no entry matches.
   for (int32 i = 0; i < depth; i++) tokens[i] = tokenizer.GetNextToken();

   HashtableIterator<String, PathMatcherEntry> iter(_entries, ITER_FLAG_UNTRACKED);
   const String * key;
   PathMatcherEntry * entry;
   while (iter.GetNextKeyAndValue(key, entry) == STATUS_OK)
   {
      const StringMatcherQueue * clauses = entry->GetMatchers()();
      if ((clauses == nullptr) || (static_cast<int32>(clauses->GetNumItems()) != depth)) continue;

      bool matched = true;
      for (int32 i = 0; i < depth; i++)
      {
         const char * token = tokens[i];
         const StringMatcher * clause = (*clauses)[i]();
         if ((token == nullptr) || ((clause) && (!clause->Match(token)))) {matched = false; break;}
      }
      if (!matched) continue;

      const QueryFilter * filter = entry->GetFilter()();
      // Without a message the filter is not consulted and the path match alone decides.
      if ((filter) && (optMessage) && (!filter->Matches(*optMessage, optNode))) continue;
      return true;
   }
   return false;
}

// For "/a/b/" the leading slash is skipped, the other two make the count 3, and the trailing one
// brings it back to 2.
int32 GetPathDepth(const char * path)
{
   if (path == nullptr) return 0;
   if (*path == '/') path++;
   if (*path == '\0') return 0;

   // Counted in 64 bits so that it cannot wrap before it is capped at INT32_MAX.
   uint64 depth = 1;
   const char * last = path;
   for (const char * s = path; *s != '\0'; s++)
   {
      if (*s == '/') depth++;
      last = s;
   }
   if (*last == '/') depth--;  // an empty last segment does not count
   return (depth > INT32_MAX) ? INT32_MAX : static_cast<int32>(depth);
}

// Returns a pointer into path, not a copy: depth 1 of "a/b/c" gives "b/c". A leading slash is not
// skipped, so "a" in "/a" is at depth 1. Too few slashes give null.
const char * GetPathClause(int32 depth, const char * path)
{
   if (path == nullptr) return nullptr;
   for (int32 i = 0; i < depth; i++)
   {
      path = strchr(path, '/');
      if (path == nullptr) return nullptr;
      path++;
   }
   return path;
}

// Cuts the clause at the next slash, so depth 1 of "a/b/c" gives "b". A missing clause and an
// empty one both give an empty string.
String GetPathClauseString(int32 depth, const char * path)
{
   const char * clause = GetPathClause(depth, path);
   if (clause == nullptr) return String();
   const char * slash = strchr(clause, '/');
   return slash ? String(clause, static_cast<uint32>(slash - clause)) : String(clause);
}

}  // namespace norvex
