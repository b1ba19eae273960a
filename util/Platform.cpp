// The platform layer: clocks, sleeping and the debugger stop, on POSIX.
#include "util/NorvexDefs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace norvex {

static uint64 ClockMicros(clockid_t clock)
{
   struct timespec ts;
   if (clock_gettime(clock, &ts) != 0) return 0;
   // The part below a microsecond is dropped: 2 s and 1,999 ns give 2,000,001.
   return static_cast<uint64>(ts.tv_sec) * 1000000u + static_cast<uint64>(ts.tv_nsec) / 1000u;
}

uint64 system_time() { return ClockMicros(CLOCK_MONOTONIC); }
uint64 real_time_clock_usecs() { return ClockMicros(CLOCK_REALTIME); }

void snooze(uint64 micros)
{
   struct timespec req;
   // Split because nanosleep() needs tv_nsec below one second: 1,500,000 becomes 1 s and
   // 500,000,000 ns.
   req.tv_sec  = static_cast<time_t>(micros / 1000000u);
   req.tv_nsec = static_cast<long>((micros % 1000000u) * 1000u);
   // Receives the unslept time when a signal interrupts, so the loop resumes instead of starting
   // over.
   struct timespec rem;
   while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void debugger(const char * text)
{
   // abort() need not flush stdio buffers, so pending output goes first.
   fflush(stdout);
   fprintf(stderr, "%s\n", text ? text : "");
   fflush(stderr);
   abort();
}

void FourCharCodeToString(uint32 code, char out[5])
{
   // Highest byte first: 0x41424344 gives "ABCD".
   out[0] = static_cast<char>((code >> 24) & 0xFF);
   out[1] = static_cast<char>((code >> 16) & 0xFF);
   out[2] = static_cast<char>((code >>  8) & 0xFF);
   out[3] = static_cast<char>((code)       & 0xFF);
   out[4] = '\0';
}

}  // namespace norvex
