/*
 * Hands out process-wide change stamps from one atomic counter that starts at 0, so the first
 * stamp is 1.
 */
#include "util/ChangeStamp.h"

#include <atomic>

namespace norvex {

static std::atomic<uint64> & LastStamp()
{
   static std::atomic<uint64> lastStamp(0);
   return lastStamp;
}

uint64 NewChangeStamp()
{
   return LastStamp().fetch_add(1, std::memory_order_relaxed) + 1;
}

uint64 GetLatestChangeStamp()
{
   return LastStamp().load(std::memory_order_relaxed);
}

}  // namespace norvex
