// StringMatcher decides whether a string matches one pattern. A pattern is
// either a simple wildcard pattern ("*" and "?", alternatives separated by
// commas, a leading "~" to negate, or a numeric range "<min-max>"), translated
// into an anchored POSIX extended regular expression, or a raw POSIX extended
// regular expression used as it is. Matchers are reference counted and usually
// taken from the process-wide pool (GetStringMatcherPool()); a matcher owns its
// compiled expression.
//
// Patterns come from clients, so every expression is checked before it is
// given to the platform's regular-expression engine, whose compile time and
// memory grow very fast for some small expressions. Back-references, and
// expressions over the limits below (nesting, expanded size, operator and
// anchor counts, text length) or with the repetition forms whose compilation
// is exponential, are refused as patterns that do not compile.
#ifndef NORVEX_STRINGMATCHER_H
#define NORVEX_STRINGMATCHER_H

#include <regex.h>

#include "util/NorvexDefs.h"
#include "util/ObjectPool.h"
#include "util/RefCount.h"
#include "util/String.h"

namespace norvex {

/** Groups nested deeper than this are refused (the engine's parser recurses per level). */
constexpr uint32 STRING_MATCHER_MAX_NESTING_DEPTH = 256;

/** Largest accepted expression cost: one unit per character or bracket
  * expression, more for groups, alternatives and repetitions, multiplied out
  * through counted repetitions ("{m,n}") the way the engine expands them. */
constexpr uint32 STRING_MATCHER_MAX_EXPRESSION_COST = 4096;

/** Most groups, alternatives, repetitions and anchors an expression may hold,
  * counted after expanding counted repetitions. */
constexpr uint32 STRING_MATCHER_MAX_OPERATORS = 128;

/** Most anchors ("^", "$" and the engine's backslash anchors) an expression may hold;
  * an anchor inside a repeated item is refused outright. */
constexpr uint32 STRING_MATCHER_MAX_ANCHORS = 16;

/** Longest accepted expression text (after the translation of a simple pattern). */
constexpr uint32 STRING_MATCHER_MAX_EXPRESSION_LENGTH = 2 * STRING_MATCHER_MAX_EXPRESSION_COST + 8;

class StringMatcher : public RefCountable
{
public:
   /** An empty matcher: matches nothing until a pattern is set. */
   StringMatcher();

   /** Sets the pattern; the result of SetPattern() is not reported. */
   StringMatcher(const String & pattern, bool isSimple = true);

   virtual ~StringMatcher();

   /** Stores and compiles the pattern: simple wildcard form when (isSimple), else a raw
     * regular expression. STATUS_ERROR when the expression does not compile (or is refused). */
   status_t SetPattern(const String & pattern, bool isSimple = true);

   /** True when (str) matches the pattern (inverted when negated). */
   bool Match(const char * str) const;

   const String & GetPattern() const {return _pattern;}

   /** True when the pattern can only match its own text: a simple pattern, not negated,
     * without regex tokens and without a numeric range. */
   bool IsPatternUnique() const {return (_isSimple) && (!_negate) && (!_hasRegexTokens) && (_rangeMin == NO_LIMIT);}

   void SetNegate(bool negate) {_negate = negate;}
   bool IsNegate() const {return _negate;}

   /** Back to the state of a newly constructed matcher (used when a matcher returns to its pool). */
   void Reset();

private:
   StringMatcher(const StringMatcher &) = delete;
   StringMatcher & operator=(const StringMatcher &) = delete;

   void FreeRegExp();
   status_t CompileExpression(const String & expr);
   void RefreshCompiledExpression() const;

   bool _regExpValid;
   bool _negate;
   bool _hasRegexTokens;
   bool _isSimple;
   String _pattern;
   mutable regex_t _regExp;
   uint32 _rangeMin;
   uint32 _rangeMax;

   // The engine keeps every automaton state it ever built inside the compiled
   // expression; the expression is rebuilt from _regExpText after enough text
   // has been matched, so that one long-lived matcher cannot grow without bound.
   String _regExpText;
   mutable uint64 _bytesSinceCompile;
};

/** True for the characters that have a meaning in patterns: $ ( ) * + , - : = ? [ \ ] ^ { | },
  * and also < and ~ when (isFirstCharInString). */
bool IsRegexToken(char c, bool isFirstCharInString);

/** True when any character of (str) is a regex token (the first tested as first). */
bool HasRegexTokens(const char * str);

/** Puts a backslash before every token character of (s): those in (optTokens) when given,
  * else those for which IsRegexToken() holds. */
void EscapeRegexTokens(String & s, const char * optTokens = nullptr);

/** Replaces every ASCII letter with a bracket pair of both cases ("[Aa]", "[aA]"); returns
  * true (and changes s) only when at least one letter was seen. */
bool MakeRegexCaseInsensitive(String & s);

/** The process-wide pool of matchers (at most 100 idle). A matcher given back to it
  * forgets its pattern, negation and compiled expression. */
ObjectPool<StringMatcher> * GetStringMatcherPool();

}  // namespace norvex

#endif
