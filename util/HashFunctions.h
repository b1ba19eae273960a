// Hash and compare functions for the keys of Hashtable: the C-string hash and
// compare, and HashFunctor, the per-key-type hash policy of the table.
// Text keys (C strings here, String in util/String.h) are hashed in tables with
// the process's seeded hash (util/SeededHash.h), so that texts chosen by a peer
// cannot be made to share a bucket; CStringHashFunc keeps its fixed value for
// callers that want the library's text hash itself.
// A key type without a specialization here must offer `uint32 HashCode() const`
// (or get its own HashFunctor specialization next to its class).
#ifndef NORVEX_HASHFUNCTIONS_H
#define NORVEX_HASHFUNCTIONS_H

#include <cstring>
#include <type_traits>

#include "util/NorvexDefs.h"
#include "util/SeededHash.h"

namespace norvex {

/** ELF hash of a NUL-terminated text, its bytes taken as unsigned values. A null pointer hashes as "" (0). */
inline uint32 CStringHashFunc(const char * s)
{
   uint32 h = 0;
   if (s)
   {
      for (const unsigned char * p = reinterpret_cast<const unsigned char *>(s); *p; p++)
      {
         h = (h << 4) + *p;
         const uint32 g = h & 0xF0000000u;
         if (g) h ^= (g >> 24);
         h &= ~g;
      }
   }
   return h;
}

/** strcmp() of two texts (the cookie is ignored); a null pointer compares as "". */
inline int32 CStringCompareFunc(const char * const & a, const char * const & b, void * /*cookie*/)
{
   return strcmp(a ? a : "", b ? b : "");
}

/** Folds a 64-bit value into 32 bits; values below 2^32 hash as themselves. */
inline uint32 FoldHashValue64(uint64 v) {return static_cast<uint32>(v) ^ static_cast<uint32>(v >> 32);}

/** The hash policy of a Hashtable key type. */
template <class K> class HashFunctor
{
public:
   uint32 operator()(const K & key) const {return key.HashCode();}
};

// Integer keys hash as the number itself (zero-extended); 64-bit ones are folded.
#define NORVEX_DECLARE_INTEGER_HASH_FUNCTOR(T) \
   template <> class HashFunctor<T> \
   { \
   public: \
      uint32 operator()(const T & key) const \
      { \
         return FoldHashValue64(static_cast<uint64>(static_cast<std::make_unsigned<T>::type>(key))); \
      } \
   };
NORVEX_DECLARE_INTEGER_HASH_FUNCTOR(char)
NORVEX_DECLARE_INTEGER_HASH_FUNCTOR(signed char)
NORVEX_DECLARE_INTEGER_HASH_FUNCTOR(unsigned char)
NORVEX_DECLARE_INTEGER_HASH_FUNCTOR(short)
NORVEX_DECLARE_INTEGER_HASH_FUNCTOR(unsigned short)
NORVEX_DECLARE_INTEGER_HASH_FUNCTOR(int)
NORVEX_DECLARE_INTEGER_HASH_FUNCTOR(unsigned int)
NORVEX_DECLARE_INTEGER_HASH_FUNCTOR(long)
NORVEX_DECLARE_INTEGER_HASH_FUNCTOR(unsigned long)
NORVEX_DECLARE_INTEGER_HASH_FUNCTOR(long long)
NORVEX_DECLARE_INTEGER_HASH_FUNCTOR(unsigned long long)
#undef NORVEX_DECLARE_INTEGER_HASH_FUNCTOR

/** Pointer keys hash as their address. */
template <class T> class HashFunctor<T *>
{
public:
   uint32 operator()(T * const & key) const {return FoldHashValue64(static_cast<uint64>(reinterpret_cast<uintptr_t>(key)));}
};

/** C-string keys hash their text with the seeded hash; a null pointer hashes as "". */
inline uint32 TableTextHash(const char * s) {return s ? SeededTextHash(s, strlen(s)) : SeededTextHash("", 0);}

template <> class HashFunctor<const char *>
{
public:
   uint32 operator()(const char * const & key) const {return TableTextHash(key);}
};
template <> class HashFunctor<char *>
{
public:
   uint32 operator()(char * const & key) const {return TableTextHash(key);}
};

}  // namespace norvex

#endif
