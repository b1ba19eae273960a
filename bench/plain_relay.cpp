// plain_relay: the least a relaying server can do, as a yardstick for the
// library's server under fanout_load. One thread, one level-triggered epoll
// set; every byte read from a client is written, unchanged and in order, to
// every other client. No messages, no sessions, no queues of objects: a read
// goes straight out of the read buffer to each socket that has nothing
// pending, and only what a socket would not take is copied to its backlog.
//
//   plain_relay [port [busy-ns-per-kb]]
//
// port 0 or none: any free port. busy-ns-per-kb: the relay spins this long per
// kilobyte read before passing it on, standing in for a server's own work per
// message (a 100-byte payload makes frames of about 130 bytes, 8 to a kilobyte),
// to show how the relay's rate answers to work of its own.
//
// It prints "plain_relay pid P listening on port N" and runs until killed.
// Use it as an external server:
//   fanout_load --mode=reflect --connect=127.0.0.1:N --server-pid=P ...
// It trusts its clients (a bench tool on loopback): a client whose backlog
// passes 64 MB is dropped, and that is all the defence it has.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

struct Client
{
   int _fd = -1;
   std::string _backlog;   // bytes not yet taken by the socket, from _sent on
   size_t _sent = 0;
   bool _wantsWrite = false;
};

const size_t kMaxBacklog = 64u * 1024u * 1024u;

void SetInterest(int ep, Client & c, bool write)
{
   if (c._wantsWrite == write) return;
   c._wantsWrite = write;
   struct epoll_event ev = {};
   ev.events = write ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
   ev.data.fd = c._fd;
   (void) epoll_ctl(ep, EPOLL_CTL_MOD, c._fd, &ev);
}

// Writes what the client has pending; false when the connection failed.
bool Flush(int ep, Client & c)
{
   while (c._sent < c._backlog.size())
   {
      const ssize_t w = send(c._fd, c._backlog.data() + c._sent, c._backlog.size() - c._sent, MSG_NOSIGNAL);
      if (w > 0) {c._sent += static_cast<size_t>(w); continue;}
      if ((w < 0) && (errno == EINTR)) continue;
      if ((w < 0) && ((errno == EAGAIN) || (errno == EWOULDBLOCK))) {SetInterest(ep, c, true); return true;}
      return false;
   }
   c._backlog.clear();
   c._sent = 0;
   SetInterest(ep, c, false);
   return true;
}

// Passes (len) bytes on to (c): straight from (data) when nothing is pending.
bool Relay(int ep, Client & c, const char * data, size_t len)
{
   if (c._sent < c._backlog.size())
   {
      if (c._backlog.size() - c._sent + len > kMaxBacklog) return false;
      c._backlog.append(data, len);
      return true;
   }
   size_t done = 0;
   while (done < len)
   {
      const ssize_t w = send(c._fd, data + done, len - done, MSG_NOSIGNAL);
      if (w > 0) {done += static_cast<size_t>(w); continue;}
      if ((w < 0) && (errno == EINTR)) continue;
      if ((w < 0) && ((errno == EAGAIN) || (errno == EWOULDBLOCK))) break;
      return false;
   }
   if (done < len)
   {
      c._backlog.assign(data + done, len - done);
      c._sent = 0;
      SetInterest(ep, c, true);
   }
   return true;
}

void SpinFor(long ns)
{
   struct timespec t0, t1;
   clock_gettime(CLOCK_MONOTONIC, &t0);
   do clock_gettime(CLOCK_MONOTONIC, &t1);
   while ((t1.tv_sec - t0.tv_sec) * 1000000000L + (t1.tv_nsec - t0.tv_nsec) < ns);
}

}  // namespace

int main(int argc, char ** argv)
{
   auto number = [](const char * text, long & out) {char * end = nullptr; errno = 0; out = strtol(text, &end, 10); return (errno == 0) && (end != text) && (*end == '\0');};
   long port = 0, busyPerKB = 0;
   bool ok = ((argc < 2) || (number(argv[1], port))) && ((argc < 3) || (number(argv[2], busyPerKB)));
   if ((!ok) || (argc > 3) || (port < 0) || (port > 65535) || (busyPerKB < 0) || (busyPerKB > 1000000000L))
   {
      fprintf(stderr, "usage: plain_relay [port [busy-ns-per-kb]]\n");
      return 5;
   }
   signal(SIGPIPE, SIG_IGN);

   const int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   const int one = 1;
   (void) setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
   struct sockaddr_in sa = {};
   sa.sin_family = AF_INET;
   sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   sa.sin_port = htons(static_cast<uint16_t>(port));
   socklen_t salen = sizeof(sa);
   if ((ls < 0) || (bind(ls, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) || (listen(ls, SOMAXCONN) != 0) ||
       (getsockname(ls, reinterpret_cast<struct sockaddr *>(&sa), &salen) != 0))
   {
      perror("plain_relay: listen");
      return 10;
   }
   const int ep = epoll_create1(EPOLL_CLOEXEC);
   struct epoll_event lev = {};
   lev.events = EPOLLIN;
   lev.data.fd = ls;
   if ((ep < 0) || (epoll_ctl(ep, EPOLL_CTL_ADD, ls, &lev) != 0)) {perror("plain_relay: epoll"); return 10;}
   printf("plain_relay pid %d listening on port %u\n", static_cast<int>(getpid()), static_cast<unsigned>(ntohs(sa.sin_port)));
   fflush(stdout);

   std::vector<Client> byFd;             // indexed by descriptor
   std::vector<int> order;               // attach order
   std::vector<char> buf(64 * 1024);
   std::vector<struct epoll_event> events(1024);
   auto drop = [&byFd, &order, ep](int fd)
   {
      (void) epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      close(fd);
      byFd[static_cast<size_t>(fd)] = Client();
      for (size_t k = 0; k < order.size(); k++) if (order[k] == fd) {order.erase(order.begin() + static_cast<long>(k)); break;}
   };

   while (true)
   {
      const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
      if ((n < 0) && (errno != EINTR)) {perror("plain_relay: epoll_wait"); return 10;}
      for (int e = 0; e < n; e++)
      {
         const int fd = events[e].data.fd;
         if (fd == ls)
         {
            int c;
            while ((c = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0)
            {
               (void) setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
               struct epoll_event ev = {};
               ev.events = EPOLLIN;
               ev.data.fd = c;
               if (epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev) != 0) {close(c); continue;}
               if (byFd.size() <= static_cast<size_t>(c)) byFd.resize(static_cast<size_t>(c) + 1);
               byFd[static_cast<size_t>(c)]._fd = c;
               order.push_back(c);
            }
            continue;
         }
         if ((static_cast<size_t>(fd) >= byFd.size()) || (byFd[static_cast<size_t>(fd)]._fd != fd)) continue;  // dropped earlier in this batch
         if ((events[e].events & EPOLLOUT) && (Flush(ep, byFd[static_cast<size_t>(fd)]) == false)) {drop(fd); continue;}
         if ((events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) continue;
         const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
         if ((r < 0) && ((errno == EAGAIN) || (errno == EINTR))) continue;
         if (r <= 0) {drop(fd); continue;}
         if (busyPerKB > 0) SpinFor(busyPerKB * r / 1024);
         std::vector<int> failed;
         for (int other : order)
         {
            if ((other != fd) && (Relay(ep, byFd[static_cast<size_t>(other)], buf.data(), static_cast<size_t>(r)) == false)) failed.push_back(other);
         }
         for (int f : failed) drop(f);
      }
   }
}
