/*
 * Keeps an epoll set in step with a table indexed by descriptor number. SetInterest() grows the
 * table, makes no system call when nothing changed, and otherwise goes through Control(),
 * recording the new interest once the kernel has taken it. Wait() wipes the readiness of the
 * previous wait, calls epoll_wait() and writes the new readiness into the same state bytes, which
 * the getters then read. RemoveSocket() and ForgetSocket() both end in Unregister() and differ in
 * whether epoll_ctl() is called first.
 */
#include "reflector/SocketMultiplexer.h"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

namespace norvex {

// Caps the event array. As the set is level-triggered, ready sockets that do not fit are reported
// by a later wait.
static const uint32 MAX_EVENTS_PER_WAIT = 4096;

SocketMultiplexer::SocketMultiplexer()
   : _epollFD(epoll_create1(EPOLL_CLOEXEC)), _owners(nullptr), _states(nullptr), _numRecords(0), _numRegistered(0),
     _events(nullptr), _eventsCapacity(0), _numReady(0), _numControlCalls(0)
{
   // empty
}

SocketMultiplexer::~SocketMultiplexer()
{
   if (_epollFD >= 0) (void) close(_epollFD);
   FreeBytes(_owners);
   FreeBytes(_states);
   FreeBytes(_events);
}

// Makes both arrays cover (sock), which must not be negative. For sock 100, 101 records are
// needed, a quarter more makes 126, and rounding up to a multiple of 64 gives 128; sock 10 gets
// the minimum of 64.
status_t SocketMultiplexer::EnsureRecords(int sock)
{
   if (static_cast<uint32>(sock) < _numRecords) return STATUS_OK;
   // Descriptor numbers are dense: a quarter more than needed keeps the
   // reallocations few without holding twice the records of the busiest moment.
   const uint64 needed = static_cast<uint64>(sock) + 1;
   uint64 newNum = needed + (needed / 4);
   if (newNum < 64) newNum = 64;
   newNum = (newNum + 63) & ~static_cast<uint64>(63);

   const void ** o = static_cast<const void **>(ReallocBytes(_owners, newNum * sizeof(const void *)));
   if (o == nullptr) return STATUS_ERROR;
   _owners = o;   // (bigger than needed if the second array cannot follow: harmless)
   uint8 * st = static_cast<uint8 *>(ReallocBytes(_states, newNum));
   if (st == nullptr) return STATUS_ERROR;
   _states = st;
   for (uint64 i = _numRecords; i < newNum; i++) _owners[i] = nullptr;
   memset(&_states[_numRecords], 0, newNum - _numRecords);
   // Raised last: when the second allocation fails, the count still describes what both arrays
   // hold.
   _numRecords = static_cast<uint32>(newNum);
   return STATUS_OK;
}

status_t SocketMultiplexer::Control(int op, int sock, uint32 interest)
{
   struct epoll_event ev;
   memset(&ev, 0, sizeof(ev));
   ev.events  = ((interest & INTEREST_READ) ? EPOLLIN : 0u) | ((interest & INTEREST_WRITE) ? EPOLLOUT : 0u);
   ev.data.fd = sock;
   _numControlCalls++;
   if (epoll_ctl(_epollFD, op, sock, &ev) == 0) return STATUS_OK;

   // Our record can be stale when a socket was closed (which leaves the set by
   // itself) and its number reused: retry with the other operation.
   if ((op == EPOLL_CTL_ADD) && (errno == EEXIST)) {_numControlCalls++; return (epoll_ctl(_epollFD, EPOLL_CTL_MOD, sock, &ev) == 0) ? STATUS_OK : STATUS_ERROR;}
   if ((op == EPOLL_CTL_MOD) && (errno == ENOENT)) {_numControlCalls++; return (epoll_ctl(_epollFD, EPOLL_CTL_ADD, sock, &ev) == 0) ? STATUS_OK : STATUS_ERROR;}
   return STATUS_ERROR;
}

status_t SocketMultiplexer::SetInterest(int sock, uint32 interest, const void * owner)
{
   if ((sock < 0) || (_epollFD < 0)) return STATUS_ERROR;
   interest &= (INTEREST_READ | INTEREST_WRITE);
   if (interest == 0)
   {
      RemoveSocket(sock, owner);
      return STATUS_OK;
   }
   if (EnsureRecords(sock) != STATUS_OK) return STATUS_ERROR;

   const uint32 registered = _states[sock] & INTEREST_MASK;
   // A different owner gets past this test even with the same interest, so that the owner record
   // is replaced below.
   if ((registered != 0) && (_owners[sock] == owner) && (registered == interest)) return STATUS_OK;

   const bool wasRegistered = (registered != 0);
   if (Control(wasRegistered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, sock, interest) != STATUS_OK)
   {
      // The kernel's view of this socket is now uncertain, so the record goes too and the next
      // SetInterest() starts again with an add.
      if (wasRegistered) Unregister(sock);
      return STATUS_ERROR;
   }
   if (wasRegistered == false) _numRegistered++;
   _states[sock] = static_cast<uint8>((_states[sock] & ~INTEREST_MASK) | interest);
   _owners[sock] = owner;
   return STATUS_OK;
}

void SocketMultiplexer::Unregister(int sock)
{
   _states[sock] = 0;   // its readiness from the last wait goes too
   _owners[sock] = nullptr;
   _numRegistered--;
}

void SocketMultiplexer::RemoveSocket(int sock, const void * owner)
{
   // GetState() gives 0 for a number outside the records, so _owners is indexed only within its
   // range.
   if (((GetState(sock) & INTEREST_MASK) == 0) || (_owners[sock] != owner)) return;
   _numControlCalls++;
   (void) epoll_ctl(_epollFD, EPOLL_CTL_DEL, sock, nullptr);  // fails harmlessly when the socket was closed already
   Unregister(sock);
}

void SocketMultiplexer::ForgetSocket(int sock, const void * owner)
{
   if (((GetState(sock) & INTEREST_MASK) == 0) || (_owners[sock] != owner)) return;
   Unregister(sock);
}

int32 SocketMultiplexer::Wait(uint64 timeoutMicros)
{
   struct epoll_event * events = static_cast<struct epoll_event *>(_events);
   // Must come before the event array is reallocated or refilled, since it is the only list of the
   // sockets whose ready bits are set.
   for (uint32 i = 0; i < _numReady; i++)
   {
      const int sock = events[i].data.fd;
      if ((sock >= 0) && (static_cast<uint32>(sock) < _numRecords)) _states[sock] &= INTEREST_MASK;
   }
   _numReady = 0;
   if (_epollFD < 0) {errno = EBADF; return -1;}

   // One slot per registered socket, within 16 and the cap. When growing fails, a smaller array
   // from an earlier wait still serves.
   const uint32 wanted = (_numRegistered < 16) ? 16 : ((_numRegistered > MAX_EVENTS_PER_WAIT) ? MAX_EVENTS_PER_WAIT : _numRegistered);
   if (_eventsCapacity < wanted)
   {
      void * e = ReallocBytes(_events, static_cast<uint64>(wanted) * sizeof(struct epoll_event));
      if (e)
      {
         _events = e;
         _eventsCapacity = wanted;
      }
      else if (_events == nullptr) {errno = ENOMEM; return -1;}
   }

   // -1 lets epoll_wait() block without limit. Otherwise 1500 microseconds become 2 milliseconds,
   // 0 stays 0 and only polls, and huge values stop at the int maximum.
   int timeoutMillis = -1;
   if (timeoutMicros != TIME_NEVER)
   {
      // rounded up, so that a pulse is never woken for too early and the loop does not spin
      const uint64 ms = (timeoutMicros / 1000) + (((timeoutMicros % 1000) != 0) ? 1 : 0);
      timeoutMillis = (ms > 0x7FFFFFFF) ? 0x7FFFFFFF : static_cast<int>(ms);
   }

   events = static_cast<struct epoll_event *>(_events);
   const int n = epoll_wait(_epollFD, events, static_cast<int>(_eventsCapacity), timeoutMillis);
   if (n < 0) return (errno == EINTR) ? 0 : -1;

   uint32 kept = 0;
   for (int i = 0; i < n; i++)
   {
      const int sock = events[i].data.fd;
      const uint32 interest = GetState(sock) & INTEREST_MASK;
      if (interest == 0) continue;
      const uint32 ev = events[i].events;
      uint32 flags = 0;
      if (ev & (EPOLLERR | EPOLLHUP)) flags = INTEREST_READ | INTEREST_WRITE;
      if (ev & EPOLLIN)  flags |= INTEREST_READ;
      if (ev & EPOLLOUT) flags |= INTEREST_WRITE;
      // A hang-up on a socket registered for READ only gives flags 3, cut to 1 here; the state
      // byte becomes 1 | (1 << 2) = 5, and GetReadyFlags() returns 5 >> 2 = 1.
      flags &= interest;
      if (flags == 0) continue;
      _states[sock] = static_cast<uint8>(interest | (flags << READY_SHIFT));
      // kept never exceeds i, so the entries close up in place without overwriting one not yet
      // read.
      events[kept++] = events[i];
   }
   _numReady = kept;
   return static_cast<int32>(kept);
}

uint32 SocketMultiplexer::GetReadyFlags(int sock) const {return GetState(sock) >> READY_SHIFT;}

int SocketMultiplexer::GetReadySocket(uint32 idx) const
{
   return (idx < _numReady) ? static_cast<const struct epoll_event *>(_events)[idx].data.fd : -1;
}

// Looks up the owner as it is now, not as it was during the wait: null once the socket was
// unregistered, and null for an index out of range, which arrives here as socket -1.
const void * SocketMultiplexer::GetReadyOwner(uint32 idx) const {return GetOwner(GetReadySocket(idx));}

uint32 SocketMultiplexer::GetRegisteredInterest(int sock) const {return GetState(sock) & INTEREST_MASK;}

const void * SocketMultiplexer::GetOwner(int sock) const
{
   return ((sock >= 0) && (static_cast<uint32>(sock) < _numRecords)) ? _owners[sock] : nullptr;
}

}  // namespace norvex
