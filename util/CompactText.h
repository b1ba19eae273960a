// CompactText: a short NUL-terminated text in 16 bytes, for the many small
// texts that every session carries (its peer's host name). Up to 15
// characters live inline (a dotted IPv4 address always fits), so the common
// case holds no heap block; a longer text takes one block of its own size.
// A value type: copies never share storage. Not a String: it only stores and
// hands out its text.
#ifndef NORVEX_COMPACTTEXT_H
#define NORVEX_COMPACTTEXT_H

#include <cstring>

#include "util/NorvexDefs.h"

namespace norvex {

class CompactText
{
public:
   CompactText() {memset(_bytes, 0, sizeof(_bytes));}
   CompactText(const CompactText & rhs) : CompactText() {(void) SetText(rhs.Cstr());}
   ~CompactText() {Release();}

   /** On out of memory the text is left empty. */
   CompactText & operator=(const CompactText & rhs)
   {
      if (this != &rhs) (void) SetText(rhs.Cstr());
      return *this;
   }

   /** Copies (text) (null means ""), which may be this object's own; STATUS_ERROR on out of
     * memory, the text then being empty. */
   status_t SetText(const char * text)
   {
      if (text == nullptr) text = "";
      const size_t len = strlen(text);
      if (len <= MAX_INLINE_LENGTH)
      {
         char tmp[sizeof(_bytes)];
         memset(tmp, 0, sizeof(tmp));
         memcpy(tmp, text, len);
         Release();
         memcpy(_bytes, tmp, sizeof(_bytes));
         return STATUS_OK;
      }
      char * block = static_cast<char *>(AllocBytes(static_cast<uint64>(len) + 1));
      if (block == nullptr)
      {
         Release();
         return STATUS_ERROR;
      }
      memcpy(block, text, len + 1);
      Release();
      memcpy(_bytes, &block, sizeof(block));
      _bytes[MODE_BYTE] = HEAP_MODE;
      return STATUS_OK;
   }

   void Clear() {Release();}

   const char * Cstr() const {return IsOnHeap() ? HeapBlock() : _bytes;}
   const char * operator()() const {return Cstr();}
   bool IsEmpty() const {return (Cstr()[0] == '\0');}

private:
   enum {MAX_INLINE_LENGTH = 15, MODE_BYTE = 15, HEAP_MODE = 1};

   // Inline, the terminating NUL lies at or before the last byte, which is
   // therefore 0; with a heap block, whose address is in the first bytes,
   // the last byte says so.
   bool IsOnHeap() const {return (_bytes[MODE_BYTE] == HEAP_MODE);}
   char * HeapBlock() const
   {
      char * p;
      memcpy(&p, _bytes, sizeof(p));
      return p;
   }

   void Release()
   {
      if (IsOnHeap()) FreeBytes(HeapBlock());
      memset(_bytes, 0, sizeof(_bytes));
   }

   static_assert(sizeof(char *) < 16, "a heap address must leave the mode byte free");
   char _bytes[16];
};

}  // namespace norvex

#endif
