/*
 * Implements a byte string whose text lies NUL-terminated either in a small buffer inside the
 * object or in a heap block. Operations that lengthen the text first reserve room, then write the
 * bytes, the NUL and _length, which have to stay in step. Arguments may point into the string's
 * own text, so the mutating methods check for that before they move or rewrite the buffer.
 * Substring search goes through FindBytes, which keeps counting and replacing in agreement about
 * what matches. The const methods that derive a text build a new String and leave this one
 * unchanged.
 */
#include "util/String.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

namespace norvex {

static const char * const STRING_SOURCE = "../util/String";

// tolower and toupper accept only EOF and values of unsigned char, so a char that may be negative
// has to be cast first.
static inline int LowerByte(char c) {return tolower(static_cast<unsigned char>(c));}
static inline int UpperByte(char c) {return toupper(static_cast<unsigned char>(c));}

static bool BytesEqualIgnoreCase(const char * a, const char * b, size_t n)
{
   for (size_t i = 0; i < n; i++) if (LowerByte(a[i]) != LowerByte(b[i])) return false;
   return true;
}

// The index must be below _length, so the terminating NUL is out of bounds, and an empty string
// has no valid index.
void String::VerifyIndex(uint32 index) const
{
   NORVEX_ASSERT(index < _length, STRING_SOURCE, 631, "Index Out Of Bounds Exception");
}

// Makes room for size bytes, the NUL included. A request that already fits changes nothing, so
// retainValue false permits the text to be dropped but does not promise it. On failure the members
// keep their old values, because they are set only once the new block exists.
status_t String::GrowBuffer(uint64 size, bool retainValue)
{
   if (size <= _bufferLen) return STATUS_OK;

   const bool onHeap = ((_buffer) && (_buffer != _smallBuffer));
   const int oomLine = retainValue ? (onHeap ? 541 : 551) : 567;
   if (size > 0xFFFFFFFFu)
   {
      // Never wrap a size into 32 bits: report it as the allocation it would have been.
      NORVEX_OUT_OF_MEMORY(STRING_SOURCE, oomLine);
      return STATUS_ERROR;
   }

   if (size <= sizeof(_smallBuffer))
   {
      // Only reachable without any buffer, so there is no text to keep.
      UseSmallBuffer();
      return STATUS_OK;
   }

   // The first storage is sized exactly, while a string that already has a buffer gets twice the
   // request, so that repeated appends do not reallocate each time: a request for 100 bytes then
   // allocates 200. The cap keeps the size within the 32 bits of _bufferLen.
   const uint64 newSize = _buffer ? std::min(size * 2, static_cast<uint64>(0xFFFFFFFFu)) : size;
   char * newBuf;
   if (retainValue)
   {
      if (onHeap)
      {
         newBuf = static_cast<char *>(ReallocBytes(_buffer, newSize));
         if (newBuf == nullptr) {NORVEX_OUT_OF_MEMORY(STRING_SOURCE, 541); return STATUS_ERROR;}
      }
      else
      {
         newBuf = static_cast<char *>(AllocBytes(newSize));
         if (newBuf == nullptr) {NORVEX_OUT_OF_MEMORY(STRING_SOURCE, 551); return STATUS_ERROR;}
         memcpy(newBuf, Cstr(), _length + 1);
      }
   }
   else
   {
      // The new block is obtained before the old one is freed, so a failed allocation does not
      // cost the current text.
      newBuf = static_cast<char *>(AllocBytes(newSize));
      if (newBuf == nullptr) {NORVEX_OUT_OF_MEMORY(STRING_SOURCE, 567); return STATUS_ERROR;}
      if (onHeap) FreeBytes(_buffer);
      // The caller writes the new text; until then we hold a valid "".
      newBuf[0] = '\0';
      _length = 0;
   }
   _buffer = newBuf;
   _bufferLen = static_cast<uint32>(newSize);
   return STATUS_OK;
}

void String::SwapContents(String & other)
{
   if (&other == this) return;
   const bool thisInline  = (_buffer == _smallBuffer);
   const bool otherInline = (other._buffer == other._smallBuffer);
   char temp[sizeof(_smallBuffer)];
   memcpy(temp, _smallBuffer, sizeof(temp));
   memcpy(_smallBuffer, other._smallBuffer, sizeof(temp));
   memcpy(other._smallBuffer, temp, sizeof(temp));
   std::swap(_buffer, other._buffer);
   std::swap(_bufferLen, other._bufferLen);
   std::swap(_length, other._length);
   // After the swap, a pointer that came from an inline string still aims at the other object's
   // _smallBuffer. It must be turned to our own copy of those bytes, or both strings would share
   // storage and one would dangle once the other is destroyed.
   if (otherInline) _buffer = _smallBuffer;
   if (thisInline) other._buffer = other._smallBuffer;
}

status_t String::SetCstr(const char * str, uint32 maxLen)
{
   if (str == nullptr) {Clear(); return STATUS_OK;}

   if (IsInOwnBuffer(str))
   {
      // Our own text (or a part of it): stays within the buffer, so no allocation.
      const uint32 offset = static_cast<uint32>(str - _buffer);
      // The limit leaves one byte for the NUL: with _bufferLen 8 and offset 3, at most 4
      // characters are measured, even if no NUL is found.
      const uint32 count  = static_cast<uint32>(strnlen(str, std::min(maxLen, _bufferLen - 1 - offset)));
      memmove(_buffer, str, count);
      _buffer[count] = '\0';
      _length = count;
      return STATUS_OK;
   }

   return SetCounted(str, static_cast<uint32>(strnlen(str, maxLen)));
}

status_t String::SetFromString(const String & str, uint32 firstChar, uint32 afterLastChar)
{
   // The range is half open and its end is clipped to the text: for "hello", 1 to 99 becomes 1 to
   // 5 and yields "ello". A reversed range, or one that starts past the end, clears the string.
   afterLastChar = std::min(afterLastChar, str._length);
   const uint32 count = (firstChar < afterLastChar) ? (afterLastChar - firstChar) : 0;
   if (count == 0) {Clear(); return STATUS_OK;}
   if (&str == this)
   {
      // Source and target overlap here, hence memmove. The result cannot be longer than the
      // present text, so no allocation is needed.
      memmove(_buffer, _buffer + firstChar, count);
   }
   else
   {
      if (EnsureBufferSize(static_cast<uint64>(count) + 1, false) != STATUS_OK) return STATUS_ERROR;
      memcpy(_buffer, str._buffer + firstChar, count);
   }
   _buffer[count] = '\0';
   _length = count;
   return STATUS_OK;
}

// Appends n bytes that may be part of this very string. Their position is kept as an offset, since
// growing can move the buffer and leave s pointing into released memory.
status_t String::AppendBytesSlow(const char * s, uint64 n)
{
   if (n == 0) return STATUS_OK;
   const bool own = IsInOwnBuffer(s);
   const size_t offset = own ? static_cast<size_t>(s - _buffer) : 0;
   if (EnsureBufferSize(static_cast<uint64>(_length) + n + 1, true) != STATUS_OK) return STATUS_ERROR;
   if (own) s = _buffer + offset;  // the buffer may have moved
   memmove(_buffer + _length, s, static_cast<size_t>(n));
   _length += static_cast<uint32>(n);
   _buffer[_length] = '\0';
   return STATUS_OK;
}

String & String::operator+=(const char * other)
{
   if ((other == nullptr) || (other[0] == '\0')) return *this;
   // A pointer into our own buffer is measured no further than the end of that buffer; any other
   // argument must be NUL-terminated.
   const size_t n = IsInOwnBuffer(other) ? strnlen(other, static_cast<size_t>((_buffer + _bufferLen) - other)) : strlen(other);
   (void) AppendBytes(other, n);
   return *this;
}

String & String::AppendCharSlow(char c)
{
   // Two bytes beyond the text: the new character and the NUL.
   if (EnsureBufferSize(static_cast<uint64>(_length) + 2, true) == STATUS_OK)
   {
      _buffer[_length++] = c;
      _buffer[_length] = '\0';
   }
   return *this;
}

String & String::operator<<(int i)
{
   char buf[32];
   snprintf(buf, sizeof(buf), "%d", i);
   return (*this += buf);
}

String & String::operator<<(float f)
{
   // The largest float has 39 digits before the point; with sign, point and two decimals that
   // makes 43 characters, so 64 bytes hold any value.
   char buf[64];
   snprintf(buf, sizeof(buf), "%.2f", static_cast<double>(f));
   return (*this += buf);
}

// Removes only the last occurrence of c: "abcb" minus 'b' gives "abc". Without a match the text
// stays as it is.
String & String::operator-=(char c)
{
   if (_length == 0) return *this;
   const char * p = static_cast<const char *>(memrchr(_buffer, c, _length));
   if (p)
   {
      const uint32 idx = static_cast<uint32>(p - _buffer);
      memmove(_buffer + idx, _buffer + idx + 1, _length - idx);  // the NUL moves too
      _length--;
   }
   return *this;
}

String & String::operator-=(const String & other)
{
   if (*this == other) {Clear(); return *this;}
   if ((other._length == 0) || (other._length > _length)) return *this;
   // The search starts at the last position where other still fits and runs backwards, so the last
   // occurrence is the one removed: "ababab" minus "ab" finds index 4 and leaves "abab".
   const int32 idx = LastIndexOf(other, _length - other._length);
   if (idx >= 0)
   {
      const uint32 start = static_cast<uint32>(idx);
      const uint32 end   = start + other._length;
      // The extra byte brings the NUL along with the tail.
      memmove(_buffer + start, _buffer + end, _length - end + 1);
      _length -= other._length;
   }
   return *this;
}

// Works in place, as the length does not change, and stops at the first NUL byte even when _length
// reaches beyond it. Returns how many characters were changed.
uint32 String::Replace(char from, char to)
{
   if (from == to) return 0;
   uint32 count = 0;
   for (uint32 i = 0; (i < _length) && (_buffer[i] != '\0'); i++)
   {
      if (_buffer[i] == from) {_buffer[i] = to; count++;}
   }
   return count;
}

// Short texts: a first-byte scan is fastest, and its worst case stays small.
// Longer texts: memmem, whose time is linear whatever a peer sends.
static const char * FindBytes(const char * hay, size_t hayLen, const char * needle, size_t needleLen)
{
   if (needleLen == 0) return hay;
   if (needleLen > hayLen) return nullptr;
   if (hayLen > 256) return static_cast<const char *>(memmem(hay, hayLen, needle, needleLen));

   // The last start at which the needle still fits. With 10 bytes and a needle of 3 this is offset
   // 7, so memchr looks at 8 starts at most and memcmp cannot read past the end.
   const char * last = hay + (hayLen - needleLen);
   for (const char * p = hay; p <= last; p++)
   {
      p = static_cast<const char *>(memchr(p, needle[0], static_cast<size_t>(last - p) + 1));
      if (p == nullptr) return nullptr;
      if (memcmp(p + 1, needle + 1, needleLen - 1) == 0) return p;
   }
   return nullptr;
}

// Writes (src) with every non-overlapping (pat), left to right, replaced by
// (with), and a NUL, to (out); returns the length written. (out) may be (src)
// itself when (with) is not longer than (pat): the write position then never
// passes the read position, so the part still to be searched is the original.
static size_t CopyReplacing(char * out, const char * src, size_t srcLen, const char * pat, size_t patLen,
                            const char * with, size_t withLen, uint32 * optCount)
{
   char * const start = out;
   size_t pos = 0;
   const char * m;
   while ((m = FindBytes(src + pos, srcLen - pos, pat, patLen)) != nullptr)
   {
      const size_t pre = static_cast<size_t>(m - (src + pos));
      // Must be memmove, because in an in-place rewrite the kept piece may overlap its new
      // position.
      memmove(out, src + pos, pre); out += pre;
      memcpy(out, with, withLen);   out += withLen;
      // The search resumes after the match in the source, so inserted text is not searched again:
      // replacing "aa" with "b" in "aaa" gives "ba".
      pos += pre + patLen;
      if (optCount) (*optCount)++;
   }
   memmove(out, src + pos, srcLen - pos); out += srcLen - pos;
   *out = '\0';
   return static_cast<size_t>(out - start);
}

// Returns the number of replacements, or -1 for an empty pattern or when memory runs out. A
// pattern equal to its replacement is only counted. A longer replacement is built in a second
// string, while an equal or shorter one is written over the present text.
int32 String::Replace(const String & match, const String & replacement)
{
   if (match._length == 0) return -1;
   if (match == replacement) return static_cast<int32>(GetNumInstancesOf(match));

   if ((&match == this) || (&replacement == this))
   {
      // Work from copies so that rewriting our text does not change the arguments.
      const String m(match), r(replacement);
      // A copy whose length differs from its source did not get its memory, so the text is left
      // alone. The recursion goes one level deep, since m and r are different objects from this
      // one.
      if ((m._length != match._length) || (r._length != replacement._length)) return -1;
      return Replace(m, r);
   }

   const char * pat = match._buffer;
   const size_t patLen = match._length;
   const char * with = replacement.Cstr();
   const size_t withLen = replacement._length;
   if (_length < patLen) return 0;

   if (withLen > patLen)
   {
      const uint32 count = GetNumInstancesOf(match);
      if (count == 0) return 0;
      // Computed in 64 bits so that it cannot wrap before the buffer request checks it. Replacing
      // "-" with "--" in "a-b-c" gives 2 * (2 - 1) + 5 = 7 characters, plus one byte for the NUL.
      const uint64 newLen = static_cast<uint64>(count) * (withLen - patLen) + _length;
      String temp;
      if (temp.EnsureBufferSize(newLen + 1, false) != STATUS_OK) return -1;
      temp._length = static_cast<uint32>(CopyReplacing(temp._buffer, _buffer, _length, pat, patLen, with, withLen, nullptr));
      // Our text is exchanged only when the result is complete; temp then releases the old storage
      // on leaving the scope.
      SwapContents(temp);
      return static_cast<int32>(count);
   }

   // Not growing: rewrite in place.
   uint32 count = 0;
   _length = static_cast<uint32>(CopyReplacing(_buffer, _buffer, _length, pat, patLen, with, withLen, &count));
   return static_cast<int32>(count);
}

void String::Reverse()
{
   if (_length > 1) std::reverse(_buffer, _buffer + _length);
}

// Shared worker of Append, Prepend and Pad: reserves the full size once, then writes the text
// before or after count copies of s. "ab" with "-" three times becomes "ab---" or "---ab". If the
// allocation fails the result is empty, not the original text.
String String::RepeatAround(const char * s, size_t sLen, uint32 count, bool after) const
{
   String ret;
   const uint64 addLen = static_cast<uint64>(count) * sLen;
   if (ret.EnsureBufferSize(static_cast<uint64>(_length) + addLen + 1, true) != STATUS_OK) return ret;
   char * out = ret._buffer;
   if (after) {memcpy(out, Cstr(), _length); out += _length;}
   // The test on sLen ends the loop at once for an empty s, however large count is.
   for (uint32 i = 0; (i < count) && (sLen > 0); i++) {memcpy(out, s, sLen); out += sLen;}
   if (!after) {memcpy(out, Cstr(), _length); out += _length;}
   *out = '\0';
   ret._length = static_cast<uint32>(out - ret._buffer);
   return ret;
}

String String::Append(const String & s, uint32 count) const {return RepeatAround(s.Cstr(), s._length, count, true);}
String String::Append(const char * s, uint32 count) const {s = Safe(s); return RepeatAround(s, strlen(s), count, true);}
String String::Prepend(const String & s, uint32 count) const {return RepeatAround(s.Cstr(), s._length, count, false);}
String String::Prepend(const char * s, uint32 count) const {s = Safe(s); return RepeatAround(s, strlen(s), count, false);}

// Returns what follows the last occurrence of the marker, or the whole text when there is none:
// "a/b/c" with "/" gives "c".
String String::Substring(const String & marker) const
{
   const int32 idx = LastIndexOf(marker);
   return (idx >= 0) ? Substring(static_cast<uint32>(idx) + marker._length) : *this;
}

String String::Substring(const char * marker) const
{
   marker = Safe(marker);
   const size_t mLen = strlen(marker);
   const int32 idx = LastIndexOfAux(marker, mLen);
   return (idx >= 0) ? Substring(static_cast<uint32>(std::min(static_cast<uint64>(idx) + mLen, static_cast<uint64>(_length)))) : *this;
}

// Returns the text from firstChar up to, but not including, the next marker, or up to the end when
// none follows: "key=val" from 0 with "=" gives "key".
String String::Substring(uint32 firstChar, const String & marker) const
{
   if (firstChar >= _length) return String();
   const int32 idx = IndexOf(marker, firstChar);
   return Substring(firstChar, (idx >= 0) ? static_cast<uint32>(idx) : _length);
}

String String::Substring(uint32 firstChar, const char * marker) const
{
   if (firstChar >= _length) return String();
   const int32 idx = IndexOf(marker, firstChar);
   return Substring(firstChar, (idx >= 0) ? static_cast<uint32>(idx) : _length);
}

String String::ToLowerCase() const
{
   String ret(*this);
   // The loop is bounded by the copy's own length, so it stays within the copy even if that came
   // out shorter than this text.
   for (uint32 i = 0; i < ret._length; i++) ret._buffer[i] = static_cast<char>(LowerByte(ret._buffer[i]));
   return ret;
}

String String::ToUpperCase() const
{
   String ret(*this);
   for (uint32 i = 0; i < ret._length; i++) ret._buffer[i] = static_cast<char>(UpperByte(ret._buffer[i]));
   return ret;
}

String String::Trim() const
{
   uint32 first = 0;
   while ((first < _length) && (IsSpaceChar(_buffer[first]))) first++;
   uint32 last = _length;
   while ((last > first) && (IsSpaceChar(_buffer[last - 1]))) last--;
   // For a text made only of spaces, first has reached _length and the second loop stops there
   // too, which leaves an empty range.
   return Substring(first, last);
}

// minLength is a minimum: longer texts come back uncut. "7" padded to 3 on the left with '0'
// becomes "007".
String String::Pad(uint32 minLength, bool padOnRight, char padChar) const
{
   if (_length >= minLength) return *this;
   const char pad[2] = {padChar, '\0'};
   return RepeatAround(pad, 1, minLength - _length, padOnRight);
}

// Formats the value and passes the text to ArgAux. fmt goes straight to snprintf, so it must
// contain one conversion that fits T exactly, length modifier included.
template <class T> String String::ArgFormatted(T value, const char * fmt) const
{
   char buf[256];
   const int r = snprintf(buf, sizeof(buf), Safe(fmt), value);
   if (r < 0) return ArgAux("");
   // snprintf returns the full length without the NUL, even if it had to cut the output. So 255
   // characters fit in buf, while 256 already need the heap block.
   if (static_cast<size_t>(r) < sizeof(buf)) return ArgAux(buf);

   // Longer than the stack buffer: format again into a block of the right size.
   char * big = static_cast<char *>(AllocBytes(static_cast<uint64>(r) + 1));
   if (big == nullptr) return String();
   snprintf(big, static_cast<size_t>(r) + 1, Safe(fmt), value);
   String ret = ArgAux(big);
   FreeBytes(big);
   return ret;
}

// The 8 and 16 bit overloads widen their value first, so their fmt must take an int or unsigned
// int.
String String::Arg(int8 value,   const char * fmt) const {return ArgFormatted(static_cast<int>(value), fmt);}
String String::Arg(uint8 value,  const char * fmt) const {return ArgFormatted(static_cast<unsigned int>(value), fmt);}
String String::Arg(int16 value,  const char * fmt) const {return ArgFormatted(static_cast<int>(value), fmt);}
String String::Arg(uint16 value, const char * fmt) const {return ArgFormatted(static_cast<unsigned int>(value), fmt);}
String String::Arg(int32 value,  const char * fmt) const {return ArgFormatted(value, fmt);}
String String::Arg(uint32 value, const char * fmt) const {return ArgFormatted(value, fmt);}
String String::Arg(int64 value,  const char * fmt) const {return ArgFormatted(value, fmt);}
String String::Arg(uint64 value, const char * fmt) const {return ArgFormatted(value, fmt);}
String String::Arg(double value, const char * fmt) const {return ArgFormatted(value, fmt);}

// Finds the lowest number that follows a '%' and puts the text in place of that tag, so chained
// calls fill the tags in numeric order: "%2-%1" given "a" and then "b" becomes "b-a". Without a
// tag the text is returned unchanged; if memory runs out the result is empty.
String String::ArgAux(const char * text) const
{
   bool found = false;
   uint64 lowest = 0;
   for (uint32 i = 0; i + 1 < _length; i++)
   {
      if ((_buffer[i] == '%') && (isdigit(static_cast<unsigned char>(_buffer[i + 1]))))
      {
         uint64 n = 0;
         uint32 j = i + 1;
         for (; (j < _length) && (isdigit(static_cast<unsigned char>(_buffer[j]))); j++)
         {
            // (UINT64_MAX - 9) / 10 is the largest n for which n * 10 + 9 still fits. Longer digit
            // runs stick at UINT64_MAX instead of wrapping round to a small number that would win
            // as lowest.
            n = (n > (UINT64_MAX - 9) / 10) ? UINT64_MAX : (n * 10 + static_cast<uint64>(_buffer[j] - '0'));
         }
         if ((!found) || (n < lowest)) {lowest = n; found = true;}
         // Steps to the last digit, so that the loop's own increment goes on with the byte after
         // the number.
         i = j - 1;
      }
   }

   String ret(*this);
   // A length mismatch shows that the copy failed.
   if (ret._length != _length) return String();
   if (!found) return ret;

   char tag[32];
   snprintf(tag, sizeof(tag), "%%%" PRIu64, lowest);
   return (ret.Replace(String(tag), String(Safe(text))) >= 0) ? ret : String();
}

bool String::MatchesAt(const char * s, size_t sLen, uint64 offset, bool ignoreCase) const
{
   if (offset + sLen > _length) return false;
   // Answered before _buffer is used, since an empty string may have no buffer.
   if (sLen == 0) return true;
   const char * at = _buffer + offset;
   return ignoreCase ? BytesEqualIgnoreCase(at, s, sLen) : (memcmp(at, s, sLen) == 0);
}

bool String::EndsWithAux(const char * s, size_t sLen, bool ignoreCase) const
{
   // The length test has to come first: _length - sLen would wrap if s were the longer one.
   return (sLen <= _length) && (MatchesAt(s, sLen, _length - sLen, ignoreCase));
}

bool String::EqualsIgnoreCase(const String & s) const
{
   return (this == &s) || ((_length == s._length) && (BytesEqualIgnoreCase(Cstr(), s.Cstr(), _length)));
}

bool String::EqualsIgnoreCase(char c) const
{
   return (_length == 1) && (LowerByte(_buffer[0]) == LowerByte(c));
}

// Only the sign of the result matters, with 0 for equal. A text that ends first sorts first,
// because its NUL is lower than any other byte. Comparison ends at the first NUL, whatever the
// stored lengths are.
int String::CompareToIgnoreCase(const String & s) const
{
   // strcmp order of the lower-cased texts.
   const char * a = Cstr();
   const char * b = s.Cstr();
   for (;; a++, b++)
   {
      const int ca = LowerByte(*a);
      const int cb = LowerByte(*b);
      if ((ca != cb) || (ca == 0)) return ca - cb;
   }
}

bool String::StartsWithIgnoreCase(char c) const
{
   return (_length > 0) && (LowerByte(_buffer[0]) == LowerByte(c));
}

bool String::EndsWithIgnoreCase(char c) const
{
   return (_length > 0) && (LowerByte(_buffer[_length - 1]) == LowerByte(c));
}

int32 String::IndexOf(char c, uint32 fromIndex) const
{
   if (fromIndex >= _length) return -1;
   const char * p = static_cast<const char *>(memchr(_buffer + fromIndex, c, _length - fromIndex));
   return p ? static_cast<int32>(p - _buffer) : -1;
}

// The result counts from the start of the text, not from fromIndex. An empty pattern matches at
// fromIndex itself, provided that lies inside the text.
int32 String::IndexOfAux(const char * s, size_t sLen, uint32 fromIndex) const
{
   if (fromIndex >= _length) return -1;
   const char * p = FindBytes(_buffer + fromIndex, _length - fromIndex, s, sLen);
   return p ? static_cast<int32>(p - _buffer) : -1;
}

// fromIndex is the lowest index considered: the scan runs from the end of the text back to it.
int32 String::LastIndexOf(char c, uint32 fromIndex) const
{
   if (fromIndex >= _length) return -1;
   const char * p = static_cast<const char *>(memrchr(_buffer + fromIndex, c, _length - fromIndex));
   return p ? static_cast<int32>(p - _buffer) : -1;
}

int32 String::LastIndexOfAux(const char * s, size_t sLen) const
{
   if (sLen > _length) return -1;
   return LastIndexOfAux(s, sLen, static_cast<uint32>(_length - sLen));
}

// Here fromIndex is the highest start considered, and the search runs down to 0. It is lowered to
// the last start that fits: in "abcabc", "bc" from 5 begins at 4 and matches there, while from 3
// it finds 1. An empty pattern yields _length - 1. The loop index is signed so that it can drop
// below 0 and end the loop.
int32 String::LastIndexOfAux(const char * s, size_t sLen, uint32 fromIndex) const
{
   if (sLen == 0) return static_cast<int32>(_length) - 1;
   if ((fromIndex >= _length) || (sLen > _length)) return -1;
   // Only positions where the whole pattern fits are compared.
   for (int64 i = std::min(static_cast<uint64>(fromIndex), static_cast<uint64>(_length - sLen)); i >= 0; i--)
   {
      if ((_buffer[i] == s[0]) && (memcmp(_buffer + i, s, sLen) == 0)) return static_cast<int32>(i);
   }
   return -1;
}

// Lower-casing maps byte to byte, so an index found in the lowered copy is valid in this text too.
// Each call builds two temporary strings.
int32 String::IndexOfIgnoreCase(const String & s, uint32 fromIndex) const
{
   return ToLowerCase().IndexOf(s.ToLowerCase(), fromIndex);
}

int32 String::IndexOfIgnoreCase(char c, uint32 fromIndex) const
{
   const int lc = LowerByte(c);
   for (uint32 i = fromIndex; i < _length; i++) if (LowerByte(_buffer[i]) == lc) return static_cast<int32>(i);
   return -1;
}

int32 String::LastIndexOfIgnoreCase(const String & s) const
{
   return ToLowerCase().LastIndexOf(s.ToLowerCase());
}

int32 String::LastIndexOfIgnoreCase(const String & s, uint32 fromIndex) const
{
   return ToLowerCase().LastIndexOf(s.ToLowerCase(), fromIndex);
}

int32 String::LastIndexOfIgnoreCase(char c, uint32 fromIndex) const
{
   if (fromIndex >= _length) return -1;
   const int lc = LowerByte(c);
   // i stays one above the index tested, so the unsigned counter can stop at fromIndex 0 without
   // wrapping.
   for (uint32 i = _length; i > fromIndex; i--) if (LowerByte(_buffer[i - 1]) == lc) return static_cast<int32>(i - 1);
   return -1;
}

// Counts up to the first NUL byte, the same stretch that Replace(char, char) rewrites.
uint32 String::GetNumInstancesOf(char c) const
{
   uint32 count = 0;
   for (uint32 i = 0; (i < _length) && (_buffer[i] != '\0'); i++) if (_buffer[i] == c) count++;
   return count;
}

// Counts matches without overlap from left to right, so "aa" occurs twice in "aaaa". The growing
// branch of Replace sizes its buffer from this count, so the stepping must stay the same as in
// CopyReplacing.
uint32 String::GetNumInstancesOfAux(const char * s, size_t sLen) const
{
   if ((sLen == 0) || (sLen > _length)) return 0;
   uint32 count = 0;
   size_t pos = 0;
   const char * m;
   while ((m = FindBytes(_buffer + pos, _length - pos, s, sLen)) != nullptr)
   {
      count++;
      pos = static_cast<size_t>(m - _buffer) + sLen;
   }
   return count;
}

// Built on the first call, so it can be used even while other static objects are still being
// constructed. Callers get a reference to one shared object.
const String & GetEmptyString()
{
   static const String _empty;
   return _empty;
}

// Reduces the strcmp result to -1, 0 or 1. Bytes after an embedded NUL do not take part in the
// order.
int StringCompareFunc(const String & s1, const String & s2, void * /*cookie*/)
{
   if (&s1 == &s2) return 0;
   const int r = strcmp(s1.Cstr(), s2.Cstr());
   return (r > 0) ? 1 : ((r < 0) ? -1 : 0);
}

}  // namespace norvex
