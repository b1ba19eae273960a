// WildcardPattern is the linear-time form of the simple wildcard patterns that
// use nothing but ordinary characters, backslash escapes, "?" (any one
// character), "*" (any run of characters) and "," (alternatives). Such a
// pattern matches exactly what its anchored regular-expression translation
// matches, but needs no expression engine: each alternative is checked by its
// fixed prefix and suffix and a leftmost search for each part between two
// stars, which is exact for this kind of pattern.
//
// Cost: a match takes at most (text length) x GetSearchCost() character
// comparisons plus the pattern's length; SetFromSimplePattern() refuses
// patterns whose search cost is above WILDCARD_PATTERN_MAX_SEARCH_COST (they
// go to the expression engine instead). The pattern owns its token array.
#ifndef NORVEX_WILDCARDPATTERN_H
#define NORVEX_WILDCARDPATTERN_H

#include "util/NorvexDefs.h"

namespace norvex {

/** Largest sum, over the alternatives, of the longest part between two stars. */
constexpr uint32 WILDCARD_PATTERN_MAX_SEARCH_COST = 1024;

/** Longest pattern text taken (two bytes of tokens per character). */
constexpr uint32 WILDCARD_PATTERN_MAX_LENGTH = 256 * 1024;

class WildcardPattern
{
public:
   WildcardPattern() : _tokens(nullptr), _numTokens(0), _searchCost(0) {}
   ~WildcardPattern() {Clear();}

   /** Reads the simple pattern text (p) (after its "~" and range handling). STATUS_ERROR when it
     * holds anything but characters, escapes, "?", "*" and ",", when it is longer than
     * WILDCARD_PATTERN_MAX_LENGTH or its search cost is too high, or when memory runs out;
     * the pattern is then empty. */
   status_t SetFromSimplePattern(const char * p);

   /** True when (text) of (len) bytes matches one of the alternatives as a whole. */
   bool Match(const char * text, uint64 len) const;

   void Clear();

   uint32 GetSearchCost() const {return _searchCost;}

private:
   WildcardPattern(const WildcardPattern &) = delete;
   WildcardPattern & operator=(const WildcardPattern &) = delete;

   bool MatchAlternative(const uint16 * t, uint32 n, const uint8 * s, uint64 len) const;

   // Tokens: 0..255 a literal byte, TOKEN_ANY, TOKEN_STAR; alternatives are separated by TOKEN_NEXT.
   uint16 * _tokens;
   uint32 _numTokens;
   uint32 _searchCost;
};

}  // namespace norvex

#endif
