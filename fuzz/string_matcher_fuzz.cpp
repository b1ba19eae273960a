// Fuzz target for the pattern matchers: arbitrary client patterns must never
// crash, hang or leak, against texts of up to 64 KB; raw expressions and simple
// patterns must give exactly the platform engine's result on short texts, and
// the simple form's own matchers (text comparison and the wildcard matcher)
// must agree with its translation run as an expression on every text.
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
#include "regex/PositionAutomaton.h"
#include "regex/PosixExpression.h"
#include "regex/StringMatcher.h"
#include "tests/regex/MatcherReference.h"

using namespace norvex;
using norvex_test::HasInnerLineAnchor;
using norvex_test::TranslateSimple;

namespace {

// Longest subject matched: the largest texts the server hands to a matcher.
constexpr size_t MAX_SUBJECT = 65536;

// The engine's direct unanchored search is quadratic; compare with it on short texts only.
constexpr size_t MAX_COMPARED_SUBJECT = 256;

constexpr double MAX_SECONDS_PER_INPUT = 2.0;

const char * const kFixedSubjects[] = {"", "a", "abc", "192.168.0.1", "host/12/files/a", "<5-10>", "~foo", "\\", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "x\nb", "\nab\n"};

double Now() {return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();}

// The platform engine's compile time explodes for stacked repetitions and
// larger counts (the reason it was replaced); it serves as the reference only
// where it finishes quickly.
bool ReferenceIsQuick(const std::string & expr)
{
   if (expr.size() > 64) return false;
   int intervals = 0;
   bool afterRepetition = false;
   for (size_t i = 0; i < expr.size(); i++)
   {
      const char c = expr[i];
      if (c == '\\') {i++; afterRepetition = false; continue;}
      if (c == '[')  // a bracket expression is one item; skip to its "]"
      {
         size_t j = i + 1;
         if ((j < expr.size()) && (expr[j] == '^')) j++;
         if ((j < expr.size()) && (expr[j] == ']')) j++;
         while ((j < expr.size()) && (expr[j] != ']')) j++;
         if (j >= expr.size()) return false;
         i = j;
         afterRepetition = false;
         continue;
      }
      const bool isRepetition = ((c == '*') || (c == '+') || (c == '?') || (c == '{'));
      if ((isRepetition) && (afterRepetition)) return false;
      if (c == '{')
      {
         if (++intervals > 2) return false;
         size_t j = i + 1;
         while ((j < expr.size()) && (expr[j] != '}'))
         {
            if ((expr[j] >= '0') && (expr[j] <= '9') && (j + 1 < expr.size()) && (expr[j + 1] >= '0') && (expr[j + 1] <= '9')) return false;  // a count above 9
            j++;
         }
         if (j >= expr.size()) return false;
         i = j;
         afterRepetition = true;
         continue;
      }
      afterRepetition = (isRepetition) || ((c == ')') && (afterRepetition));
   }
   return true;
}

void CheckAgainstEngine(const std::string & expr, bool negate, const StringMatcher & m, const char * subject)
{
   if ((strlen(subject) > MAX_COMPARED_SUBJECT) || (!ReferenceIsQuick(expr))) return;
   if ((strchr(subject, '\n')) && (HasInnerLineAnchor(expr))) return;
   regex_t direct;
   if (regcomp(&direct, expr.c_str(), REG_EXTENDED) != 0) {fprintf(stderr, "accepted pattern [%s] does not compile\n", expr.c_str()); abort();}
   const bool expected = ((regexec(&direct, subject, 0, nullptr, 0) == 0) != negate);
   regfree(&direct);
   if (m.Match(subject) != expected)
   {
      fprintf(stderr, "pattern [%s] vs [%s]: matcher %d, engine %d\n", expr.c_str(), subject, !expected, expected);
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
      CheckAgainstEngine(pattern, false, m, subject.c_str());
      for (const char * s : kFixedSubjects) CheckAgainstEngine(pattern, false, m, s);

      // the engine and the position automaton must agree on the long text too
      String translated;
      PositionAutomaton automaton;
      if ((TranslatePosixExpression(pattern.c_str(), translated) == STATUS_OK) && (automaton.Build(translated()) == STATUS_OK))
      {
         if (automaton.Match(subject.c_str(), subject.size()) != m.Match(subject.c_str()))
         {
            fprintf(stderr, "raw pattern [%s]: position automaton and matcher disagree on a text of %zu bytes\n", pattern.c_str(), subject.size());
            abort();
         }
      }
   }
   if ((ok) && (isSimple) && ((pattern.empty()) || (pattern[0] != '<')) && (pattern.compare(0, 2, "~<") != 0))
   {
      std::string p = pattern;
      const bool negate = ((!p.empty()) && (p[0] == '~'));
      if (negate) p.erase(0, 1);
      if ((p.size() >= 2) && (p[0] == '\\') && (p[1] == '<')) p.erase(0, 1);
      const std::string expr = TranslateSimple(p);
      CheckAgainstEngine(expr, negate, m, subject.c_str());
      for (const char * s : kFixedSubjects) CheckAgainstEngine(expr, negate, m, s);

      // the translation run as an expression by the matcher itself, on the long text too
      StringMatcher asExpression;
      if (asExpression.SetPattern(expr.c_str(), false) == STATUS_OK)
      {
         if (asExpression.Match(subject.c_str()) != (m.Match(subject.c_str()) != negate))
         {
            fprintf(stderr, "simple pattern [%s] and its translation disagree on a text of %zu bytes\n", pattern.c_str(), subject.size());
            abort();
         }
      }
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
