// Start-up objects. Each program creates one CompleteSetupSystem on the stack
// of main() before it uses the library: construction ignores SIGPIPE and
// publishes the global lock; destruction empties every object pool and then
// undoes the rest. Further setup objects only change counters: the first one
// sets up, the last one (for the lock) tears down, in any destruction order.
#ifndef NORVEX_SETUPSYSTEM_H
#define NORVEX_SETUPSYSTEM_H

#include "util/Mutex.h"
#include "util/NorvexDefs.h"

namespace norvex {

/** Base of the setup classes; not copyable. */
class SetupSystem
{
public:
   SetupSystem() {}
   virtual ~SetupSystem() {}

private:
   SetupSystem(const SetupSystem &) = delete;
   SetupSystem & operator=(const SetupSystem &) = delete;
};

/** Nothing to prepare on this platform. */
class MathSetupSystem : public SetupSystem
{
public:
   MathSetupSystem() {}
   virtual ~MathSetupSystem() {}
};

/** Publishes the global lock while at least one instance exists. */
class ThreadSetupSystem : public SetupSystem
{
public:
   /** The flag is kept for threaded builds; this build does not use it. */
   explicit ThreadSetupSystem(bool singleThreadOnly = false);
   virtual ~ThreadSetupSystem();
};

/** The first instance makes a write to a closed socket return an error instead of ending the process. */
class NetworkSetupSystem : public SetupSystem
{
public:
   NetworkSetupSystem();
   virtual ~NetworkSetupSystem();
};

/** Everything a program needs: network, thread and math setup, in that order. */
class CompleteSetupSystem : public SetupSystem
{
public:
   explicit CompleteSetupSystem(bool singleThreadOnly = false);
   /** Flushes every object pool first, then tears down math, thread and network setup. */
   virtual ~CompleteSetupSystem();

private:
   NetworkSetupSystem _network;
   ThreadSetupSystem _threads;
   MathSetupSystem _math;
};

/** The global lock, or null while no ThreadSetupSystem exists. */
Mutex * GetGlobalNorvexLock();

}  // namespace norvex

#endif
