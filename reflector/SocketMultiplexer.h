// SocketMultiplexer: the server loop's readiness wait, a level-triggered epoll
// set whose interest is registered when it changes and kept between waits, so
// that a pass costs nothing for sockets whose interest stayed the same.
//
// Each registered socket has an owner (an opaque pointer of the caller's) and
// an interest (READ, WRITE or both); interest 0 removes the socket from the
// set, because a registered socket would keep reporting hang-ups even with
// no events asked for. A socket is only removed on behalf of its current
// owner, so a stale owner cannot drop the registration of a reused number.
// After Wait() the readiness of every socket of the wait is known until the
// next Wait(); an interrupted wait reports nothing ready.
#ifndef NORVEX_SOCKETMULTIPLEXER_H
#define NORVEX_SOCKETMULTIPLEXER_H

#include "util/NorvexDefs.h"

namespace norvex {

class SocketMultiplexer
{
public:
   enum {
      INTEREST_READ  = 1,
      INTEREST_WRITE = 2
   };

   SocketMultiplexer();
   ~SocketMultiplexer();

   /** STATUS_ERROR when the epoll set could not be created. */
   status_t GetInitStatus() const {return (_epollFD >= 0) ? STATUS_OK : STATUS_ERROR;}

   /** Makes (interest) the registered interest of (sock) for (owner); 0 removes it. */
   status_t SetInterest(int sock, uint32 interest, const void * owner);

   /** Removes the registration of (sock) if (owner) owns it. */
   void RemoveSocket(int sock, const void * owner);

   /** Drops what is known about (sock) without a system call (it was closed already), if (owner) owns it. */
   void ForgetSocket(int sock, const void * owner);

   /** Waits at most (timeoutMicros) (TIME_NEVER: no limit). The number of ready
     * sockets, 0 after a time-out or an interruption, -1 on error (errno set). */
   int32 Wait(uint64 timeoutMicros);

   /** Readiness found by the last Wait(): INTEREST_READ and/or INTEREST_WRITE, only
     * within the interest registered at that time. A hang-up or error counts as both. */
   uint32 GetReadyFlags(int sock) const;

   uint32 GetNumReady() const {return _numReady;}
   int GetReadySocket(uint32 idx) const;
   /** The owner registered for the idx-th ready socket, or null. */
   const void * GetReadyOwner(uint32 idx) const;

   uint32 GetRegisteredInterest(int sock) const;
   const void * GetOwner(int sock) const;

   /** Number of epoll_ctl calls made so far (tests check that interest is not re-registered). */
   uint64 GetNumControlCalls() const {return _numControlCalls;}
   uint32 GetNumRegistered() const {return _numRegistered;}

private:
   SocketMultiplexer(const SocketMultiplexer &) = delete;
   SocketMultiplexer & operator=(const SocketMultiplexer &) = delete;

   // Per descriptor number up to the highest registered one, in two arrays (9
   // bytes a descriptor): its owner, and its state, the registered interest in
   // the low two bits and the readiness found by the last wait in the next two.
   // The readiness is cleared for the sockets of one wait as the next begins.
   enum {READY_SHIFT = 2, INTEREST_MASK = 3};

   uint32 GetState(int sock) const {return ((sock >= 0) && (static_cast<uint32>(sock) < _numRecords)) ? _states[sock] : 0;}
   status_t EnsureRecords(int sock);
   status_t Control(int op, int sock, uint32 interest);
   void Unregister(int sock);

   int _epollFD;
   const void ** _owners;
   uint8 * _states;
   uint32 _numRecords;
   uint32 _numRegistered;
   void * _events;          // struct epoll_event array; the first _numReady are the last wait's ready sockets
   uint32 _eventsCapacity;
   uint32 _numReady;
   uint64 _numControlCalls;
};

}  // namespace norvex

#endif
