// Change stamps: a process-wide counter that hands every change of a tracked
// object (message, field array, byte buffer) a number larger than any handed
// out before, so the largest stamp in a tree of objects is a version that
// grows with every change anywhere in it. Safe to call from any thread; a
// stamp is never 0. Both calls are inline: the flatten cache reads the latest
// stamp once per frame it sends.
#ifndef NORVEX_CHANGESTAMP_H
#define NORVEX_CHANGESTAMP_H

#include <atomic>

#include "util/NorvexDefs.h"

namespace norvex {

namespace change_stamp_detail {
// Constant-initialized, so reading it needs no guard.
inline std::atomic<uint64> & LastStamp()
{
   static std::atomic<uint64> lastStamp(0);
   return lastStamp;
}
}  // namespace change_stamp_detail

/** A stamp no object has been given before. */
inline uint64 NewChangeStamp() {return change_stamp_detail::LastStamp().fetch_add(1, std::memory_order_relaxed) + 1;}

/** The last stamp handed out: content unchanged since has a version no larger. */
inline uint64 GetLatestChangeStamp() {return change_stamp_detail::LastStamp().load(std::memory_order_relaxed);}

}  // namespace norvex

#endif
