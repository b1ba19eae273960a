// StringMatcher decides whether a string matches one pattern. A pattern is
// either a simple wildcard pattern ("*" and "?", alternatives separated by
// commas, a leading "~" to negate, or a numeric range "<min-max>"), translated
// into an anchored POSIX extended regular expression, or a raw POSIX extended
// regular expression used as it is. Matchers are reference counted and usually
// taken from the process-wide pool (GetStringMatcherPool()); a matcher owns its
// compiled form.
//
// Patterns come from clients, so matching cost is bounded by construction:
//  - a simple pattern without wildcard or expression syntax is compared as
//    text and compiles nothing, and a raw expression without any syntax is
//    searched for as text;
//  - a simple pattern of characters, "?", "*" and "," is matched by a
//    WildcardPattern in time linear in the text;
//  - every other expression is read as the platform's POSIX engine reads it
//    (see PosixExpression.h) and run by RE2, whose time is linear in the text
//    and in the compiled program, and whose memory is bounded per expression
//    by STRING_MATCHER_MAX_ENGINE_MEMORY. Its worst case grows with the
//    program, so a program larger than STRING_MATCHER_MAX_PROGRAM_SIZE
//    instructions is run by a PositionAutomaton instead (bit-parallel, bounded
//    by its number of positions) when the expression fits one, and refused
//    otherwise; this bounds the worst case of a match against a 64 KB text.
// An engine failure is never a match, negated or not.
#ifndef NORVEX_STRINGMATCHER_H
#define NORVEX_STRINGMATCHER_H

#include "util/NorvexDefs.h"
#include "util/ObjectPool.h"
#include "util/RefCount.h"
#include "util/String.h"
#include "regex/PositionAutomaton.h"
#include "regex/PosixExpression.h"
#include "regex/WildcardPattern.h"

namespace re2 {class RE2;}

namespace norvex {

/** Memory budget of one compiled expression (program and automaton caches). */
constexpr uint32 STRING_MATCHER_MAX_ENGINE_MEMORY = 768 * 1024;

/** Largest accepted compiled program, in engine instructions. */
constexpr uint32 STRING_MATCHER_MAX_PROGRAM_SIZE = 100;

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

   bool _regExpValid;     // one of the three compiled forms below is set
   bool _negate;
   bool _hasRegexTokens;
   bool _isSimple;
   String _pattern;
   re2::RE2 * _regExp;    // owned; null unless an expression is compiled
   uint32 _rangeMin;
   uint32 _rangeMax;

   // A pattern compared as text (simple form) or searched for as text (raw form):
   // offset of that text in _pattern (NO_LIMIT: none).
   uint32 _literalOffset;
   WildcardPattern _wildcard;  // set when _wildcardValid
   bool _wildcardValid;
   PositionAutomaton _automaton;  // set when _automatonValid
   bool _automatonValid;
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
