// The library's lock class. This build is single-threaded: a Mutex holds
// nothing, and locking, unlocking and cleaning it up do nothing.
#ifndef NORVEX_MUTEX_H
#define NORVEX_MUTEX_H

#include "util/NorvexDefs.h"

namespace norvex {

class Mutex
{
public:
   Mutex() {}
   ~Mutex() {}

   status_t Lock() const {return STATUS_OK;}
   status_t Unlock() const {return STATUS_OK;}
   void Cleanup() {}

private:
   Mutex(const Mutex &) = delete;
   Mutex & operator=(const Mutex &) = delete;
};

}  // namespace norvex

#endif
