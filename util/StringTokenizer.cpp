/*
 * Splits text with one cursor over a private copy: each call skips separators, then overwrites the
 * one ending the token.
 */
#include "util/StringTokenizer.h"

#include <cstring>

namespace norvex {

StringTokenizer::StringTokenizer(const char * text, const char * separators)
   : _separators(nullptr), _next(nullptr)
{
   if (text == nullptr) text = "";
   if (separators == nullptr) separators = "";

   const size_t sepLen  = strlen(separators);
   const size_t textLen = strlen(text);
   // Separators "," and text "a,b" take 2 + 4 = 6 bytes, the text starting at offset 2.
   _separators = static_cast<char *>(AllocBytes(static_cast<uint64>(sepLen) + 1 + textLen + 1));
   if (_separators)
   {
      memcpy(_separators, separators, sepLen + 1);
      _next = _separators + sepLen + 1;
      memcpy(_next, text, textLen + 1);
   }
   else NORVEX_OUT_OF_MEMORY("../util/StringTokenizer", 38);
}

StringTokenizer::~StringTokenizer()
{
   FreeBytes(_separators);
}

bool StringTokenizer::IsSeparatorChar(char c) const
{
   // strchr() would also find the terminating NUL, which is never a separator here.
   return (c != '\0') && (strchr(_separators, c) != nullptr);
}

char * StringTokenizer::GetNextToken()
{
   // After a failed allocation _next is null too and must not be read.
   if (_separators == nullptr) return nullptr;

   while (IsSeparatorChar(*_next)) _next++;
   if (*_next == '\0') return nullptr;

   char * token = _next;
   while ((*_next != '\0') && (IsSeparatorChar(*_next) == false)) _next++;
   // At the text's own NUL the cursor stays put, so later calls keep returning null.
   if (*_next != '\0') *_next++ = '\0';
   return token;
}

}  // namespace norvex
