// StringTokenizer splits a text into tokens at any of a set of separator
// characters; runs of separators never give empty tokens. The tokenizer keeps
// its own copy of the text (and of the separators) in one heap block that it
// owns, and cuts that copy up in place, so the caller's text is never touched
// and returned tokens stay valid until the tokenizer is destroyed.
#ifndef NORVEX_STRINGTOKENIZER_H
#define NORVEX_STRINGTOKENIZER_H

#include "util/NorvexDefs.h"

namespace norvex {

class StringTokenizer
{
public:
   /** Copies (text) and (separators); a null pointer counts as "". When the
     * copy cannot be allocated, the out-of-memory line is logged and no tokens
     * are returned.
     */
   StringTokenizer(const char * text, const char * separators);
   ~StringTokenizer();

   StringTokenizer(const StringTokenizer &) = delete;
   StringTokenizer & operator=(const StringTokenizer &) = delete;

   /** The next token (NUL-terminated, inside our copy of the text), or null when there is none left. */
   char * GetNextToken();

   /** Same as GetNextToken(). */
   char * operator()() { return GetNextToken(); }

private:
   bool IsSeparatorChar(char c) const;

   char * _separators;  // separators, NUL, then the text copy; null when the allocation failed
   char * _next;        // cursor in the text copy
};

}  // namespace norvex

#endif
