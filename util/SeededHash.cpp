/*
 * Hashes a run of bytes with SipHash, either under a key the caller gives or under one key kept
 * for the life of the process. SeededTextHash takes that key from GetProcessHashKey, whose first
 * call builds it from getrandom, then /dev/urandom for the bytes still lacking, and failing both
 * from clocks, process id and an address. Both public functions run the same SipHashAux and differ
 * in key, round counts and result width.
 */
#include "util/SeededHash.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace norvex {

namespace {

// b must lie between 1 and 63: with 0 the right shift would be by 64 bits, which is undefined.
inline uint64 Rotl(uint64 x, int b) {return (x << b) | (x >> (64 - b));}

inline void SipRound(uint64 & v0, uint64 & v1, uint64 & v2, uint64 & v3)
{
   v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
   v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
   v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
   v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
}

// Building the word byte by byte needs no alignment and gives the same value on any byte order.
inline uint64 ReadLE64(const uint8 * p)
{
   uint64 v = 0;
   for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
   return v;
}

inline uint64 SipHashAux(uint64 k0, uint64 k1, const void * bytes, size_t numBytes, uint32 cRounds, uint32 dRounds)
{
   const uint8 * p = static_cast<const uint8 *>(bytes);
   uint64 v0 = k0 ^ 0x736f6d6570736575ull;
   uint64 v1 = k1 ^ 0x646f72616e646f6dull;
   uint64 v2 = k0 ^ 0x6c7967656e657261ull;
   uint64 v3 = k1 ^ 0x7465646279746573ull;

   const size_t fullWords = numBytes / 8;
   for (size_t i = 0; i < fullWords; i++, p += 8)
   {
      const uint64 m = ReadLE64(p);
      v3 ^= m;
      for (uint32 r = 0; r < cRounds; r++) SipRound(v0, v1, v2, v3);
      v0 ^= m;
   }

   // The closing word carries the low byte of the length on top and the 0 to 7 leftover bytes
   // below: for "abc" it is 0x0300000000636261. The length separates inputs that differ only in
   // trailing zero bytes.
   uint64 last = static_cast<uint64>(numBytes & 0xFF) << 56;
   const size_t tail = numBytes & 7;
   for (size_t i = 0; i < tail; i++) last |= static_cast<uint64>(p[i]) << (8 * i);
   v3 ^= last;
   for (uint32 r = 0; r < cRounds; r++) SipRound(v0, v1, v2, v3);
   v0 ^= last;

   v2 ^= 0xFF;
   for (uint32 r = 0; r < dRounds; r++) SipRound(v0, v1, v2, v3);
   return v0 ^ v1 ^ v2 ^ v3;
}

// End of file before n bytes counts as failure; an interrupted read is retried.
bool ReadAll(int fd, uint8 * out, size_t n)
{
   size_t got = 0;
   while (got < n)
   {
      const ssize_t r = read(fd, out + got, n - got);
      if (r > 0) got += static_cast<size_t>(r);
      else if ((r < 0) && (errno == EINTR)) continue;
      else return false;
   }
   return true;
}

bool FillRandom(uint8 * out, size_t n)
{
   size_t got = 0;
   while (got < n)
   {
      const ssize_t r = getrandom(out + got, n - got, 0);
      if (r > 0) got += static_cast<size_t>(r);
      else if ((r < 0) && (errno == EINTR)) continue;
      else break;
   }
   if (got == n) return true;

   const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
   if (fd < 0) return false;
   // Bytes that getrandom already delivered are kept; only the remainder is read.
   const bool ret = ReadAll(fd, out + got, n - got);
   (void) close(fd);
   return ret;
}

struct ProcessHashKey
{
   ProcessHashKey() : k0(0), k1(0)
   {
      uint8 bytes[16];
      if (FillRandom(bytes, sizeof(bytes)))
      {
         k0 = ReadLE64(bytes);
         k1 = ReadLE64(bytes + 8);
         return;
      }

      // No random source at all: a key from the clocks, the process and our own
      // address is still unknown to a peer, if weaker.
      struct timespec rt, mt;
      (void) clock_gettime(CLOCK_REALTIME, &rt);
      (void) clock_gettime(CLOCK_MONOTONIC, &mt);
      const uint64 a = static_cast<uint64>(rt.tv_sec) * 1000000000u + static_cast<uint64>(rt.tv_nsec);
      const uint64 b = static_cast<uint64>(reinterpret_cast<uintptr_t>(this)) ^ (static_cast<uint64>(getpid()) << 32);
      const uint64 c = static_cast<uint64>(mt.tv_sec) * 1000000000u + static_cast<uint64>(mt.tv_nsec);
      k0 = SipHashAux(a, b, &c, sizeof(c), 2, 4);
      k1 = SipHashAux(b, c, &a, sizeof(a), 2, 4);
   }

   uint64 k0;
   uint64 k1;
};

const ProcessHashKey & GetProcessHashKey()
{
   // C++ initializes a function-local static once, even when several threads make the first call
   // together.
   static const ProcessHashKey key;
   return key;
}

}  // namespace

uint64 SipHash(uint64 k0, uint64 k1, const void * bytes, size_t numBytes, uint32 compressionRounds, uint32 finalizationRounds)
{
   return SipHashAux(k0, k1, bytes, numBytes, compressionRounds, finalizationRounds);
}

uint32 SeededTextHash(const void * bytes, size_t numBytes)
{
   const ProcessHashKey & key = GetProcessHashKey();
   const uint64 h = SipHashAux(key.k0, key.k1, bytes, numBytes, 1, 3);
   // XORing the halves lets all 64 bits influence the 32-bit result.
   return static_cast<uint32>(h) ^ static_cast<uint32>(h >> 32);
}

}  // namespace norvex
