// Fuzz target for the pattern matchers: arbitrary client patterns must never
// crash, hang or leak, and raw expressions must give exactly the platform
// engine's search result.
//
// Input: one flag byte (bit 0: simple form, bit 1: negate afterwards, bit 2:
// also use the pattern as a node path), then the pattern up to the first NUL
// byte, then the subject text.
#include <regex.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "regex/PathMatcher.h"
#include "regex/StringMatcher.h"

using namespace norvex;

namespace {

// Longest subject matched: the engine builds up to one automaton state per
// character of text, so the per-input time is bounded through the subject.
constexpr size_t MAX_SUBJECT = 4096;

// The engine's direct unanchored search is quadratic; compare with it on short texts only.
constexpr size_t MAX_COMPARED_SUBJECT = 256;

constexpr double MAX_SECONDS_PER_INPUT = 2.0;

const char * const kFixedSubjects[] = {"", "a", "abc", "192.168.0.1", "host/12/files/a", "<5-10>", "~foo", "\\", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "x\nb", "\nab\n"};

double Now() {return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();}

void CheckAgainstEngine(const std::string & pattern, const StringMatcher & m, const char * subject)
{
   if (strlen(subject) > MAX_COMPARED_SUBJECT) return;
   regex_t direct;
   if (regcomp(&direct, pattern.c_str(), REG_EXTENDED) != 0) {fprintf(stderr, "accepted pattern does not compile\n"); abort();}
   const bool expected = (regexec(&direct, subject, 0, nullptr, 0) == 0);
   regfree(&direct);
   if (m.Match(subject) != expected)
   {
      fprintf(stderr, "raw pattern [%s] vs [%s]: matcher %d, engine %d\n", pattern.c_str(), subject, !expected, expected);
      abort();
   }
}

}  // anonymous namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
   if (size < 1) return 0;
   const uint8_t flags = data[0];
   const char * rest = reinterpret_cast<const char *>(data + 1);
   const size_t restLen = size - 1;
   const void * nul = memchr(rest, '\0', restLen);
   const size_t patternLen = nul ? static_cast<size_t>(static_cast<const char *>(nul) - rest) : restLen;
   const std::string pattern(rest, patternLen);
   std::string subject = nul ? std::string(rest + patternLen + 1, restLen - patternLen - 1) : std::string();
   subject = subject.substr(0, strnlen(subject.c_str(), subject.size()));
   if (subject.size() > MAX_SUBJECT) subject.resize(MAX_SUBJECT);

   const double start = Now();
   const bool isSimple = (flags & 1) != 0;
   StringMatcher m;
   const bool ok = (m.SetPattern(pattern.c_str(), isSimple) == STATUS_OK);
   if ((ok) && (!isSimple))
   {
      CheckAgainstEngine(pattern, m, subject.c_str());
      for (const char * s : kFixedSubjects) CheckAgainstEngine(pattern, m, s);
   }
   if (flags & 2) m.SetNegate(!m.IsNegate());
   (void) m.Match(subject.c_str());
   for (const char * s : kFixedSubjects) (void) m.Match(s);
   (void) m.IsPatternUnique();
   (void) HasRegexTokens(pattern.c_str());

   // pooled matchers, reused
   {
      Ref<StringMatcher> pooled(GetStringMatcherPool()->ObtainObject());
      if ((pooled()) && (pooled()->SetPattern(pattern.c_str(), !isSimple) == STATUS_OK)) (void) pooled()->Match(subject.c_str());
   }

   // node paths
   (void) GetPathDepth(subject.c_str());
   for (int32 d = -1; d < 4; d++)
   {
      (void) GetPathClause(d, subject.c_str());
      (void) GetPathClauseString(d, subject.c_str());
   }
   if (flags & 4)
   {
      PathMatcher pm;
      String path(pattern.c_str());
      pm.AdjustStringPrefix(path, (flags & 8) ? "host/12" : nullptr);
      if (pm.PutPathString(path, Ref<QueryFilter>()) == STATUS_OK)
      {
         (void) pm.MatchesPath(subject.c_str(), nullptr, nullptr);
         (void) pm.MatchesPath(path(), nullptr, nullptr);
      }
   }

   if (Now() - start > MAX_SECONDS_PER_INPUT)
   {
      fprintf(stderr, "slow input: %.2f s for a pattern of %zu bytes and a subject of %zu bytes\n", Now() - start, pattern.size(), subject.size());
      abort();
   }
   return 0;
}
