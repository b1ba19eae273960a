// String: the system's own byte string. NUL-terminated, with a cached length
// and an 8-byte inline buffer so that short texts (node names, session IDs,
// keywords) need no heap block. A value type: copies never share storage.
// Storage only grows; clearing or shortening keeps it (moving a string away
// hands its heap block to the target). Flattenable with type code CSTR (the
// characters and the terminating NUL).
#ifndef NORVEX_STRING_H
#define NORVEX_STRING_H

#include <cstdint>
#include <cstring>

#include "util/NorvexDefs.h"
#include "util/Flattenable.h"
#include "util/HashFunctions.h"

namespace norvex {

class String : public Flattenable
{
public:
   /** The first min(strlen(str), maxLen) characters of (str); a null pointer gives "". */
   String(const char * str = nullptr, uint32 maxLen = NO_LIMIT) : _buffer(nullptr), _bufferLen(0), _length(0) {if (str) (void) SetCstr(str, maxLen);}
   String(const String & str) : Flattenable(), _buffer(nullptr), _bufferLen(0), _length(0) {(void) SetFromString(str);}
   /** Takes over the other's text without allocating (a heap block changes owner); the other is left "" without a buffer. */
   String(String && str) noexcept : Flattenable(), _buffer(nullptr), _bufferLen(0), _length(0) {TakeContents(str);}
   /** Characters [firstChar, afterLastChar) of (str). */
   String(const String & str, uint32 firstChar, uint32 afterLastChar = NO_LIMIT) : _buffer(nullptr), _bufferLen(0), _length(0) {(void) SetFromString(str, firstChar, afterLastChar);}
   // Inline, so that the many keys and temporaries that are moved from or never grew cost no call.
   virtual ~String() {if ((_buffer) && (_buffer != _smallBuffer)) FreeBytes(_buffer);}

   // ---- Flattenable ----
   virtual bool IsFixedSize() const {return false;}
   virtual uint32 TypeCode() const {return TYPE_STRING;}
   virtual uint32 FlattenedSize() const {return _length + 1;}
   virtual void Flatten(uint8 * buffer) const {memcpy(buffer, Cstr(), _length + 1);}
   /** The text stops at the first NUL or after (size) bytes. */
   virtual status_t Unflatten(const uint8 * buffer, uint32 size) {return SetCstr(reinterpret_cast<const char *>(buffer), size);}

   // ---- storage ----
   /** Makes room for (size) bytes, NUL included; sizes beyond 32 bits fail as out of memory. */
   status_t EnsureBufferSize(uint64 size, bool retainValue)
   {
      if (size <= _bufferLen) return STATUS_OK;
      if ((_buffer == nullptr) && (size <= sizeof(_smallBuffer))) {UseSmallBuffer(); return STATUS_OK;}  // the common short text
      return GrowBuffer(size, retainValue);
   }
   status_t Prealloc(uint32 numChars) {return EnsureBufferSize(static_cast<uint64>(numChars) + 1, true);}
   const char * Cstr() const {return _buffer ? _buffer : "";}
   const char * operator()() const {return Cstr();}
   uint32 Length() const {return _length;}
   void Clear() {if (_buffer) _buffer[0] = '\0'; _length = 0;}
   /** Exchanges the two texts without allocating. */
   void SwapContents(String & other);

   // ---- setting ----
   status_t SetCstr(const char * str, uint32 maxLen = NO_LIMIT);
   /** SetCstr(bytes, size) for text that cannot lie in our own buffer (a flattened name or
     * item): the text of the (size) bytes up to the first NUL, all of them without one. Short
     * texts are measured in place rather than through a library call, and one that fits the
     * inline buffer is copied there as it is measured. */
   status_t SetFromFlatText(const char * bytes, uint32 size)
   {
      uint32 count = 0;
      if ((size <= sizeof(_smallBuffer)) && ((_buffer == nullptr) || (_buffer == _smallBuffer)))
      {
         while ((count < size) && (bytes[count] != '\0')) {_smallBuffer[count] = bytes[count]; count++;}
         if ((count > 0) && (count < sizeof(_smallBuffer)))
         {
            _smallBuffer[count] = '\0';
            _buffer = _smallBuffer;
            _bufferLen = sizeof(_smallBuffer);
            _length = count;
            return STATUS_OK;
         }
         return SetCounted(bytes, count);  // none (the text is ""), or a full buffer's worth without a NUL
      }
      if (size <= 16) {while ((count < size) && (bytes[count] != '\0')) count++;}
                 else count = static_cast<uint32>(strnlen(bytes, size));
      return SetCounted(bytes, count);
   }
   status_t SetFromString(const String & str, uint32 firstChar = 0, uint32 afterLastChar = NO_LIMIT);
   String & operator=(char c) {char b[2] = {c, '\0'}; (void) SetCstr(b, 1); return *this;}
   String & operator=(const char * str) {(void) SetCstr(str); return *this;}
   String & operator=(const String & str) {(void) SetFromString(str); return *this;}
   /** As the move constructor; our own storage is freed first. Moving a string onto itself changes nothing. */
   String & operator=(String && str) noexcept
   {
      if (&str != this)
      {
         FreeHeapBuffer();
         TakeContents(str);
      }
      return *this;
   }

   // ---- appending and removing, in place ----
   String & operator+=(const String & other) {(void) AppendBytes(other.Cstr(), other._length); return *this;}
   String & operator+=(const char * other);
   String & operator+=(char c)
   {
      if (static_cast<uint64>(_length) + 2 <= _bufferLen) {_buffer[_length++] = c; _buffer[_length] = '\0'; return *this;}
      return AppendCharSlow(c);
   }
   String & operator<<(const String & s) {return (*this += s);}
   String & operator<<(const char * s) {return (*this += s);}
   String & operator<<(int i);
   String & operator<<(float f);
   String & operator<<(bool b) {return (*this += (b ? "true" : "false"));}
   /** Removes the last occurrence of (c). */
   String & operator-=(char c);
   /** Removes the last occurrence of (other); "" when it equals this string. */
   String & operator-=(const String & other);
   /** Replaces every (from) before the first NUL; returns the number replaced. */
   uint32 Replace(char from, char to);
   /** Replaces every non-overlapping (match), left to right; returns the count, or -1. */
   int32 Replace(const String & match, const String & replacement);
   void Reverse();

   // ---- copies ----
   String Append(const String & s, uint32 count = 1) const;
   String Append(const char * s, uint32 count = 1) const;
   String Prepend(const String & s, uint32 count = 1) const;
   String Prepend(const char * s, uint32 count = 1) const;
   String Substring(uint32 firstChar) const {return Substring(firstChar, _length);}
   String Substring(uint32 firstChar, uint32 afterLastChar) const {return String(*this, firstChar, afterLastChar);}
   /** The text after the last occurrence of (marker); all of it when there is none. */
   String Substring(const String & marker) const;
   String Substring(const char * marker) const;
   /** From (firstChar) up to the first (marker) at or after it; to the end when there is none. */
   String Substring(uint32 firstChar, const String & marker) const;
   String Substring(uint32 firstChar, const char * marker) const;
   String ToLowerCase() const;
   String ToUpperCase() const;
   String Trim() const;
   String Pad(uint32 minLength, bool padOnRight = false, char padChar = ' ') const;

   String Arg(int8 value,   const char * fmt = "%i") const;
   String Arg(uint8 value,  const char * fmt = "%u") const;
   String Arg(int16 value,  const char * fmt = "%i") const;
   String Arg(uint16 value, const char * fmt = "%u") const;
   String Arg(int32 value,  const char * fmt = "%" PRIi32) const;
   String Arg(uint32 value, const char * fmt = "%" PRIu32) const;
   String Arg(int64 value,  const char * fmt = "%" PRIi64) const;
   String Arg(uint64 value, const char * fmt = "%" PRIu64) const;
   String Arg(double value, const char * fmt = "%f") const;
   String Arg(const String & value) const {return ArgAux(value());}
   String Arg(const char * value) const {return ArgAux(value ? value : "");}
   /** A copy with every occurrence of the lowest-numbered %N tag replaced by (text). */
   String ArgAux(const char * text) const;

   // ---- comparing (a null C string counts as "") ----
   bool operator==(const String & rhs) const {return (this == &rhs) || ((_length == rhs._length) && (memcmp(Cstr(), rhs.Cstr(), _length) == 0));}
   bool operator==(const char * rhs) const {return strcmp(Cstr(), Safe(rhs)) == 0;}
   bool operator!=(const String & rhs) const {return !(*this == rhs);}
   bool operator!=(const char * rhs) const {return !(*this == rhs);}
   bool operator<(const String & rhs) const {return (this != &rhs) && (strcmp(Cstr(), rhs.Cstr()) < 0);}
   bool operator>(const String & rhs) const {return (this != &rhs) && (strcmp(Cstr(), rhs.Cstr()) > 0);}
   bool operator<=(const String & rhs) const {return (this == &rhs) || (strcmp(Cstr(), rhs.Cstr()) <= 0);}
   bool operator>=(const String & rhs) const {return (this == &rhs) || (strcmp(Cstr(), rhs.Cstr()) >= 0);}
   bool operator<(const char * rhs) const {return strcmp(Cstr(), Safe(rhs)) < 0;}
   bool operator>(const char * rhs) const {return strcmp(Cstr(), Safe(rhs)) > 0;}
   bool operator<=(const char * rhs) const {return strcmp(Cstr(), Safe(rhs)) <= 0;}
   bool operator>=(const char * rhs) const {return strcmp(Cstr(), Safe(rhs)) >= 0;}
   bool Equals(const String & s) const {return (*this == s);}
   bool Equals(const char * s) const {return (*this == s);}
   bool Equals(char c) const {return (_length == 1) && (_buffer[0] == c);}
   int CompareTo(const String & s) const {return strcmp(Cstr(), s.Cstr());}
   int CompareTo(const char * s) const {return strcmp(Cstr(), Safe(s));}
   bool StartsWith(char c) const {return (_length > 0) && (_buffer[0] == c);}
   bool StartsWith(const String & prefix) const {return MatchesAt(prefix.Cstr(), prefix._length, 0, false);}
   bool StartsWith(const char * prefix) const {prefix = Safe(prefix); return MatchesAt(prefix, strlen(prefix), 0, false);}
   bool StartsWith(const String & prefix, uint32 offset) const {return MatchesAt(prefix.Cstr(), prefix._length, offset, false);}
   bool StartsWith(const char * prefix, uint32 offset) const {prefix = Safe(prefix); return MatchesAt(prefix, strlen(prefix), offset, false);}
   bool EndsWith(char c) const {return (_length > 0) && (_buffer[_length - 1] == c);}
   bool EndsWith(const String & suffix) const {return EndsWithAux(suffix.Cstr(), suffix._length, false);}
   bool EndsWith(const char * suffix) const {suffix = Safe(suffix); return EndsWithAux(suffix, strlen(suffix), false);}

   bool EqualsIgnoreCase(const String & s) const;
   bool EqualsIgnoreCase(char c) const;
   int CompareToIgnoreCase(const String & s) const;
   bool StartsWithIgnoreCase(char c) const;
   bool StartsWithIgnoreCase(const String & prefix) const {return MatchesAt(prefix.Cstr(), prefix._length, 0, true);}
   bool StartsWithIgnoreCase(const String & prefix, uint32 offset) const {return MatchesAt(prefix.Cstr(), prefix._length, offset, true);}
   bool EndsWithIgnoreCase(char c) const;
   bool EndsWithIgnoreCase(const String & suffix) const {return EndsWithAux(suffix.Cstr(), suffix._length, true);}

   // ---- searching: positions, or -1 ----
   int32 IndexOf(char c, uint32 fromIndex = 0) const;
   int32 IndexOf(const String & s, uint32 fromIndex = 0) const {return IndexOfAux(s.Cstr(), s._length, fromIndex);}
   int32 IndexOf(const char * s, uint32 fromIndex = 0) const {s = Safe(s); return IndexOfAux(s, strlen(s), fromIndex);}
   /** The last occurrence of (c) at or after (fromIndex). */
   int32 LastIndexOf(char c, uint32 fromIndex = 0) const;
   int32 LastIndexOf(const String & s) const {return LastIndexOfAux(s.Cstr(), s._length);}
   int32 LastIndexOf(const char * s) const {s = Safe(s); return LastIndexOfAux(s, strlen(s));}
   /** The last occurrence of (s) that starts at or before (fromIndex). */
   int32 LastIndexOf(const String & s, uint32 fromIndex) const {return LastIndexOfAux(s.Cstr(), s._length, fromIndex);}
   int32 LastIndexOf(const char * s, uint32 fromIndex) const {s = Safe(s); return LastIndexOfAux(s, strlen(s), fromIndex);}

   int32 IndexOfIgnoreCase(const String & s) const {return (_length == 0) ? -1 : IndexOfIgnoreCase(s, 0);}
   int32 IndexOfIgnoreCase(const String & s, uint32 fromIndex) const;
   int32 IndexOfIgnoreCase(char c) const {return IndexOfIgnoreCase(c, 0);}
   int32 IndexOfIgnoreCase(char c, uint32 fromIndex) const;
   int32 LastIndexOfIgnoreCase(const String & s) const;
   int32 LastIndexOfIgnoreCase(const String & s, uint32 fromIndex) const;
   int32 LastIndexOfIgnoreCase(char c) const {return LastIndexOfIgnoreCase(c, 0);}
   int32 LastIndexOfIgnoreCase(char c, uint32 fromIndex) const;

   uint32 GetNumInstancesOf(char c) const;
   uint32 GetNumInstancesOf(const String & s) const {return GetNumInstancesOfAux(s.Cstr(), s._length);}
   uint32 GetNumInstancesOf(const char * s) const {s = Safe(s); return GetNumInstancesOfAux(s, strlen(s));}

   // ---- access ----
   char operator[](uint32 index) const {VerifyIndex(index); return _buffer[index];}
   char & operator[](uint32 index) {VerifyIndex(index); return _buffer[index];}
   char CharAt(uint32 index) const {VerifyIndex(index); return _buffer[index];}
   uint32 HashCode() const {return CStringHashFunc(Cstr());}
   static bool IsSpaceChar(char c) {return (c == ' ') || (c == '\t') || (c == '\r') || (c == '\n');}

private:
   static const char * Safe(const char * s) {return s ? s : "";}
   // The (count) characters at (str), which hold no NUL and do not lie in our own buffer.
   status_t SetCounted(const char * str, uint32 count)
   {
      if (count == 0) {Clear(); return STATUS_OK;}
      if (EnsureBufferSize(static_cast<uint64>(count) + 1, false) != STATUS_OK) return STATUS_ERROR;
      memcpy(_buffer, str, count);
      _buffer[count] = '\0';
      _length = count;
      return STATUS_OK;
   }
   // A string without any buffer takes its inline one (there is no text to keep).
   void UseSmallBuffer()
   {
      _buffer = _smallBuffer;
      _bufferLen = sizeof(_smallBuffer);
      _buffer[0] = '\0';
      _length = 0;
   }

   void FreeHeapBuffer() noexcept
   {
      if ((_buffer) && (_buffer != _smallBuffer)) FreeBytes(_buffer);
      _buffer    = nullptr;
      _bufferLen = 0;
      _length    = 0;
   }
   // Requires that we hold no buffer: moves (other)'s text here and leaves it without one.
   void TakeContents(String & other) noexcept
   {
      if (other._buffer == other._smallBuffer)
      {
         memcpy(_smallBuffer, other._smallBuffer, sizeof(_smallBuffer));
         _buffer = _smallBuffer;
      }
      else _buffer = other._buffer;
      _bufferLen = other._bufferLen;
      _length    = other._length;
      other._buffer    = nullptr;
      other._bufferLen = 0;
      other._length    = 0;
   }
   bool IsInOwnBuffer(const char * p) const
   {
      const uintptr_t v = reinterpret_cast<uintptr_t>(p);
      const uintptr_t b = reinterpret_cast<uintptr_t>(_buffer);
      return (_buffer) && (v >= b) && (v < b + _bufferLen);
   }
   void VerifyIndex(uint32 index) const;
   status_t GrowBuffer(uint64 size, bool retainValue);
   String & AppendCharSlow(char c);
   status_t AppendBytes(const char * s, uint64 n)
   {
      if ((n > 0) && (static_cast<uint64>(_length) + n < _bufferLen))
      {
         // Room enough: the text (even our own) stays where it is.
         memmove(_buffer + _length, s, static_cast<size_t>(n));
         _length += static_cast<uint32>(n);
         _buffer[_length] = '\0';
         return STATUS_OK;
      }
      return AppendBytesSlow(s, n);
   }
   status_t AppendBytesSlow(const char * s, uint64 n);
   bool MatchesAt(const char * s, size_t sLen, uint64 offset, bool ignoreCase) const;
   bool EndsWithAux(const char * s, size_t sLen, bool ignoreCase) const;
   int32 IndexOfAux(const char * s, size_t sLen, uint32 fromIndex) const;
   int32 LastIndexOfAux(const char * s, size_t sLen) const;
   int32 LastIndexOfAux(const char * s, size_t sLen, uint32 fromIndex) const;
   uint32 GetNumInstancesOfAux(const char * s, size_t sLen) const;
   String RepeatAround(const char * s, size_t sLen, uint32 count, bool after) const;
   template <class T> String ArgFormatted(T value, const char * fmt) const;

   char _smallBuffer[8];
   char * _buffer;      // null, _smallBuffer, or a heap block
   uint32 _bufferLen;   // bytes at _buffer (0 without a buffer, 8 for _smallBuffer)
   uint32 _length;      // characters before the terminating NUL
};

/** For tables: a copy that could not get its storage is left "" (shorter than its source). */
inline bool IsCompleteCopy(const String & stored, const String & source) {return stored.Length() == source.Length();}

/** A String moved from is left "" without a buffer, as a new one. */
inline constexpr bool MoveLeavesDefault(const String *) {return true;}

/** A process-wide empty String. */
const String & GetEmptyString();

/** strcmp order of two Strings: 1, -1, or 0 (also for the same object). */
int StringCompareFunc(const String & s1, const String & s2, void * cookie);

/** In tables Strings hash by their characters with the process's seeded hash (the
  * same value as a C-string key of that text); a String without text hashes as "".
  * HashCode() stays the fixed text hash. */
template <> class HashFunctor<String>
{
public:
   uint32 operator()(const String & s) const {return SeededTextHash(s.Cstr(), s.Length());}
};

}  // namespace norvex

#endif
