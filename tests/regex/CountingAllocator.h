// Test and benchmark support: replaces the global operator new and delete of
// the program that includes this header (include it in one source file only)
// with versions that count the bytes held, so that memory figures of the
// matching engine, which allocates through operator new, are measured rather
// than guessed. Each block carries its size in a 16-byte header.
#ifndef NORVEX_TESTS_REGEX_COUNTINGALLOCATOR_H
#define NORVEX_TESTS_REGEX_COUNTINGALLOCATOR_H

#include <atomic>
#include <cstdlib>
#include <new>

// The replacements below pair malloc() with free() behind operator new and
// delete; the compiler's pairing check cannot see through them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace norvex_test {

struct AllocationCounts
{
   std::atomic<long long> held{0};   // bytes held now
   std::atomic<long long> peak{0};   // most bytes held since the last ResetPeak()
};

inline AllocationCounts & Counts() {static AllocationCounts c; return c;}

inline long long HeldBytes() {return Counts().held.load();}
inline long long PeakBytes() {return Counts().peak.load();}
inline void ResetPeak() {Counts().peak.store(Counts().held.load());}

inline void * CountedAlloc(size_t n)
{
   char * p = static_cast<char *>(malloc(n + 16));
   if (p == nullptr) return nullptr;
   *reinterpret_cast<size_t *>(p) = n;
   AllocationCounts & c = Counts();
   const long long now = (c.held += static_cast<long long>(n));
   long long peak = c.peak.load();
   while ((now > peak) && (!c.peak.compare_exchange_weak(peak, now))) {}
   return p + 16;
}

inline void CountedFree(void * q)
{
   if (q == nullptr) return;
   char * p = static_cast<char *>(q) - 16;
   Counts().held -= static_cast<long long>(*reinterpret_cast<size_t *>(p));
   free(p);
}

}  // namespace norvex_test

void * operator new(size_t n) {void * p = norvex_test::CountedAlloc(n); if (p == nullptr) throw std::bad_alloc(); return p;}
void * operator new[](size_t n) {void * p = norvex_test::CountedAlloc(n); if (p == nullptr) throw std::bad_alloc(); return p;}
void * operator new(size_t n, const std::nothrow_t &) noexcept {return norvex_test::CountedAlloc(n);}
void * operator new[](size_t n, const std::nothrow_t &) noexcept {return norvex_test::CountedAlloc(n);}
void operator delete(void * p) noexcept {norvex_test::CountedFree(p);}
void operator delete[](void * p) noexcept {norvex_test::CountedFree(p);}
void operator delete(void * p, size_t) noexcept {norvex_test::CountedFree(p);}
void operator delete[](void * p, size_t) noexcept {norvex_test::CountedFree(p);}
void operator delete(void * p, const std::nothrow_t &) noexcept {norvex_test::CountedFree(p);}
void operator delete[](void * p, const std::nothrow_t &) noexcept {norvex_test::CountedFree(p);}

#pragma GCC diagnostic pop

#endif
