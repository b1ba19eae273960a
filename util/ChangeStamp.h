// Change stamps: a process-wide counter that hands every change of a tracked
// object (message, field array, byte buffer) a number larger than any handed
// out before, so the largest stamp in a tree of objects is a version that
// grows with every change anywhere in it. Safe to call from any thread; a
// stamp is never 0.
#ifndef NORVEX_CHANGESTAMP_H
#define NORVEX_CHANGESTAMP_H

#include "util/NorvexDefs.h"

namespace norvex {

/** A stamp no object has been given before. */
uint64 NewChangeStamp();

/** The last stamp handed out: content unchanged since has a version no larger. */
uint64 GetLatestChangeStamp();

}  // namespace norvex

#endif
