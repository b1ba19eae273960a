// Test support: the heap bytes the process holds right now, from the allocator
// itself (glibc's mallinfo2, or the sanitizer allocator's count under ASan), so
// that tests can measure what an operation leaves held.
#ifndef NORVEX_TESTS_HEAP_BYTES_SUPPORT_H
#define NORVEX_TESTS_HEAP_BYTES_SUPPORT_H

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
// (From the sanitizer runtime's allocator interface, whose header is not always installed.)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
# include <malloc.h>
#endif

namespace norvex_test {

/** Bytes of heap blocks in use (mmapped ones included). */
inline int64_t HeldHeapBytes()
{
#if defined(__SANITIZE_ADDRESS__)
   return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
   const struct mallinfo2 mi = mallinfo2();
   return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
#endif
}

}  // namespace norvex_test

#endif
