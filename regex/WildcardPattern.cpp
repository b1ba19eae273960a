#include "regex/WildcardPattern.h"

#include <cstring>

namespace norvex {

namespace {

constexpr uint16 TOKEN_ANY  = 256;
constexpr uint16 TOKEN_STAR = 257;
constexpr uint16 TOKEN_NEXT = 258;

// Escaped characters that the expression syntax gives a meaning of their own
// (back-references, anchors and classes); a pattern holding one is no plain wildcard.
bool IsOperatorEscape(char c) {return (c != '\0') && (strchr("123456789<>bBwWsS`'", c) != nullptr);}

// Characters that the translation passes on as expression syntax.
bool IsExpressionSyntax(char c) {return (c != '\0') && (strchr("[]()|+{}^$", c) != nullptr);}

inline bool TokenMatches(uint16 t, uint8 c) {return (t == TOKEN_ANY) || (t == c);}

bool PartMatchesAt(const uint16 * t, uint32 n, const uint8 * s)
{
   for (uint32 i = 0; i < n; i++) if (!TokenMatches(t[i], s[i])) return false;
   return true;
}

}  // anonymous namespace

void WildcardPattern::Clear()
{
   delete [] _tokens;
   _tokens = nullptr;
   _numTokens = 0;
   _searchCost = 0;
}

status_t WildcardPattern::SetFromSimplePattern(const char * p)
{
   Clear();
   if (p == nullptr) p = "";

   // one token per character at most
   const uint64 len = strlen(p);
   if (len > WILDCARD_PATTERN_MAX_LENGTH) return STATUS_ERROR;
   for (uint64 i = 0; i < len; i++)
   {
      if (IsExpressionSyntax(p[i])) return STATUS_ERROR;
      if (p[i] == '\\')
      {
         if (IsOperatorEscape(p[i + 1])) return STATUS_ERROR;
         if (p[i + 1] != '\0') i++;
      }
   }
   uint16 * tokens = NewArray<uint16>(len + 1);
   if (tokens == nullptr) return STATUS_ERROR;

   uint32 n = 0;
   uint64 cost = 0;
   uint32 altStart = 0;
   const auto finishAlternative = [&]() {
      // the longest part between two stars of the alternative just ended
      uint32 longest = 0, run = 0;
      bool afterStar = false;
      for (uint32 i = altStart; i < n; i++)
      {
         if (tokens[i] == TOKEN_STAR)
         {
            if ((afterStar) && (run > longest)) longest = run;
            afterStar = true;
            run = 0;
         }
         else run++;
      }
      cost += longest;
   };
   for (const char * s = p; *s != '\0'; s++)
   {
      const char c = *s;
      switch (c)
      {
         case '*':  if ((n == altStart) || (tokens[n - 1] != TOKEN_STAR)) tokens[n++] = TOKEN_STAR; break;  // "**" is "*"
         case '?':  tokens[n++] = TOKEN_ANY; break;
         case ',':  finishAlternative(); tokens[n++] = TOKEN_NEXT; altStart = n; break;
         case '\\':
            if (s[1] == '\0') tokens[n++] = '\\';   // a backslash at the very end stands for itself
                         else tokens[n++] = static_cast<uint8>(*++s);
         break;
         default:   tokens[n++] = static_cast<uint8>(c); break;
      }
   }
   finishAlternative();

   if (cost > WILDCARD_PATTERN_MAX_SEARCH_COST)
   {
      delete [] tokens;
      return STATUS_ERROR;
   }
   _tokens     = tokens;
   _numTokens  = n;
   _searchCost = static_cast<uint32>(cost);
   return STATUS_OK;
}

bool WildcardPattern::Match(const char * text, uint64 len) const
{
   if (_tokens == nullptr) return false;
   const uint8 * s = reinterpret_cast<const uint8 *>(text);
   uint32 start = 0;
   for (uint32 i = 0; i <= _numTokens; i++)
   {
      if ((i == _numTokens) || (_tokens[i] == TOKEN_NEXT))
      {
         if (MatchAlternative(_tokens + start, i - start, s, len)) return true;
         start = i + 1;
      }
   }
   return false;
}

bool WildcardPattern::MatchAlternative(const uint16 * t, uint32 n, const uint8 * s, uint64 len) const
{
   uint32 firstStar = n, lastStar = n;
   for (uint32 i = 0; i < n; i++) if (t[i] == TOKEN_STAR) {if (firstStar == n) firstStar = i; lastStar = i;}

   if (firstStar == n) return (len == n) && (PartMatchesAt(t, n, s));

   // fixed prefix and suffix around the stars
   const uint32 suffixLen = n - lastStar - 1;
   if (len < static_cast<uint64>(firstStar) + suffixLen) return false;
   if (!PartMatchesAt(t, firstStar, s)) return false;
   if (!PartMatchesAt(t + lastStar + 1, suffixLen, s + len - suffixLen)) return false;

   // each part between two stars at its leftmost place after the one before
   uint64 pos = firstStar;
   const uint64 end = len - suffixLen;
   uint32 i = firstStar + 1;
   while (i < lastStar)
   {
      uint32 j = i;
      while (t[j] != TOKEN_STAR) j++;
      const uint32 partLen = j - i;
      bool found = false;
      while (pos + partLen <= end)
      {
         if (PartMatchesAt(t + i, partLen, s + pos)) {found = true; break;}
         pos++;
      }
      if (!found) return false;
      pos += partLen;
      i = j + 1;
   }
   return true;
}

}  // namespace norvex
