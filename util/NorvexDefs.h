// Base definitions shared by every part of norvex: fixed-width number types,
// status values, limits, four-character type codes, the small platform layer
// (clock, sleep, debugger stop) and the out-of-memory and assertion lines.
#ifndef NORVEX_NORVEXDEFS_H
#define NORVEX_NORVEXDEFS_H

#include <cstddef>
#include <cstdint>
#include <cinttypes>
#include <cstdlib>
#include <new>
#include <utility>

namespace norvex {

typedef int8_t   int8;
typedef uint8_t  uint8;
typedef int16_t  int16;
typedef uint16_t uint16;
typedef int32_t  int32;
typedef uint32_t uint32;
typedef int64_t  int64;
typedef uint64_t uint64;
typedef float    float32;
typedef double   float64;

static_assert(sizeof(float32) == 4, "float32 must be 4 bytes");
static_assert(sizeof(float64) == 8, "float64 must be 8 bytes");

typedef int32 status_t;
enum : status_t { STATUS_OK = 0, STATUS_ERROR = -1 };

constexpr uint32 NO_LIMIT   = 0xFFFFFFFFu;
constexpr uint64 TIME_NEVER = ~static_cast<uint64>(0);

/** Builds a four-character code: the first character is the most significant byte. */
constexpr uint32 FourCharCode(const char (&s)[5])
{
   return (static_cast<uint32>(static_cast<uint8>(s[0])) << 24) |
          (static_cast<uint32>(static_cast<uint8>(s[1])) << 16) |
          (static_cast<uint32>(static_cast<uint8>(s[2])) <<  8) |
          (static_cast<uint32>(static_cast<uint8>(s[3])));
}

/** Writes the four characters of a code (most significant byte first) and a NUL into out[5]. */
void FourCharCodeToString(uint32 code, char out[5]);

// Type codes of message items and flattenable objects.
constexpr uint32 TYPE_ANY       = FourCharCode("ANYT");  // wildcard of look-ups, never a field type
constexpr uint32 TYPE_BOOL      = FourCharCode("BOOL");
constexpr uint32 TYPE_INT8      = FourCharCode("BYTE");
constexpr uint32 TYPE_INT16     = FourCharCode("SHRT");
constexpr uint32 TYPE_INT32     = FourCharCode("LONG");
constexpr uint32 TYPE_INT64     = FourCharCode("LLNG");
constexpr uint32 TYPE_FLOAT     = FourCharCode("FLOT");
constexpr uint32 TYPE_DOUBLE    = FourCharCode("DBLE");
constexpr uint32 TYPE_POINTER   = FourCharCode("PNTR");
constexpr uint32 TYPE_TAG       = FourCharCode("MTAG");
constexpr uint32 TYPE_POINT     = FourCharCode("BPNT");
constexpr uint32 TYPE_RECT      = FourCharCode("RECT");
constexpr uint32 TYPE_STRING    = FourCharCode("CSTR");
constexpr uint32 TYPE_MESSAGE   = FourCharCode("MSGG");
constexpr uint32 TYPE_RAW_DATA  = FourCharCode("RAWT");

// ---- platform layer ----

/** Microseconds from a monotonic clock. */
uint64 system_time();
/** Microseconds since 1970 (wall clock). */
uint64 real_time_clock_usecs();
/** Sleeps for the given number of microseconds, resuming after signals. */
void snooze(uint64 micros);
/** Flushes stdout, writes the text and a newline to stderr, then aborts. */
[[noreturn]] void debugger(const char * text);

/** The standard out-of-memory line, reported for the given source file and line. */
void ReportOutOfMemory(const char * sourceFile, int line);
/** The standard failed-assertion line, then the debugger stop; never returns. */
[[noreturn]] void ReportAssertionFailure(const char * sourceFile, int line, const char * message);

// Test hook: when set and it returns true, the library's allocations fail as if
// memory had run out. Used only by tests that exercise out-of-memory paths.
// Every allocation asks: the question is inline, so without a hook it costs one load and
// a branch that is not taken.
typedef bool (*AllocationFailureHook)(size_t numBytes);
namespace alloc_hook_detail {
// Constant-initialized, so reading it needs no guard.
inline AllocationFailureHook & Hook()
{
   static AllocationFailureHook hook = nullptr;
   return hook;
}
}  // namespace alloc_hook_detail
inline void SetAllocationFailureHook(AllocationFailureHook hook) {alloc_hook_detail::Hook() = hook;}
inline bool AllocationShouldFail(size_t numBytes)
{
   const AllocationFailureHook hook = alloc_hook_detail::Hook();
   return (__builtin_expect(hook != nullptr, 0)) && (hook(numBytes));
}

// The library's allocation helpers: non-throwing, and failing on request of the
// test hook above. A null result means out of memory.
template <class T, class... Args> inline T * NewObject(Args &&... args)
{
   if (AllocationShouldFail(sizeof(T))) return nullptr;
   return new (std::nothrow) T(std::forward<Args>(args)...);
}
template <class T> inline T * NewArray(uint64 count)
{
   if ((count > SIZE_MAX / sizeof(T)) || (AllocationShouldFail(static_cast<size_t>(count) * sizeof(T)))) return nullptr;
   return new (std::nothrow) T[static_cast<size_t>(count)];
}
inline void * AllocBytes(uint64 numBytes)
{
   if ((numBytes > SIZE_MAX) || (AllocationShouldFail(static_cast<size_t>(numBytes)))) return nullptr;
   return malloc(numBytes ? static_cast<size_t>(numBytes) : 1);
}
inline void * ReallocBytes(void * old, uint64 numBytes)
{
   if ((numBytes > SIZE_MAX) || (AllocationShouldFail(static_cast<size_t>(numBytes)))) return nullptr;
   return realloc(old, numBytes ? static_cast<size_t>(numBytes) : 1);
}
inline void FreeBytes(void * p) { free(p); }

}  // namespace norvex

// The source file names and line numbers of these reports are part of the
// system's output, so they are given explicitly at every call site.
#define NORVEX_OUT_OF_MEMORY(file, line) ::norvex::ReportOutOfMemory((file), (line))
#define NORVEX_ASSERT(cond, file, line, message) \
   do { if (!(cond)) ::norvex::ReportAssertionFailure((file), (line), (message)); } while (0)

#endif
