// fanout_load: one writer, N receivers. Measures delivered messages per
// second, latency (p50/p99) and loss or reordering (there must be none) for
// a message server that passes every message of one client to every other
// client, against a ceiling: this process writing the same frames, framed
// once, straight to N plain sockets.
//
//   fanout_load [--mode=reflect|ceiling|both|subscribe] [--connect=host:port]
//               [--receivers=1,10,100,1000] [--payload=100,4096]
//               [--seconds=2] [--window=256] [--idle=0] [--threads=4]
//               [--server-pid=pid]
//
// --mode      reflect: through a server; ceiling: no server; both (default): each N and
//             payload in both modes, with the ratio. subscribe: the ceiling beside a
//             storage server (StorageReflectSession), where the writer sets one node
//             (PR_COMMAND_SETDATA) and the N receivers subscribe to it: every update
//             reaches each of them as a PR_RESULT_DATAITEMS message.
// --connect   an external server (any server that reflects client messages to the other
//             clients); without it a DumbReflectSession server runs in a child process.
// --window    most messages in flight against the slowest receiver.
// --idle      idle clients connected to the server during the reflect and subscribe runs. With the
//             child server they connect to a second port whose sessions take no part in
//             the traffic (the loop and the broadcast still pass over them). With the
//             child server, or an external one named by --server-pid, the server's
//             resident memory per idle client is reported once it holds them all.
// --server-pid  the process of the --connect server, for the idle-client memory figure and
//             the server's CPU time per delivery ("srv ns/dlv", also given with the child
//             server): its work per message, which other loads on a shared machine
//             disturb far less than the rate.
//
// Every frame carries a sequence number and the writer's send time in its
// payload; receivers check that each one is exactly the next.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "iogateway/MessageIOGateway.h"
#include "message/Message.h"
#include "reflector/DumbReflectSession.h"
#include "reflector/ReflectServer.h"
#include "reflector/StorageReflectSession.h"
#include "system/SetupSystem.h"
#include "util/Log.h"

using namespace norvex;

namespace {

// ---- options ----

struct Options
{
   std::string mode = "both";
   std::string connectHost;
   uint16 connectPort = 0;
   std::vector<int> receivers = {1, 10, 100, 1000};
   std::vector<int> payloads = {100, 4096};
   double seconds = 2.0;
   uint32 window = 256;
   int idle = 0;
   int threads = 4;
   pid_t serverPid = -1;
};

std::vector<int> ParseList(const char * s)
{
   std::vector<int> out;
   while (*s)
   {
      out.push_back(atoi(s));
      const char * comma = strchr(s, ',');
      if (comma == nullptr) break;
      s = comma + 1;
   }
   return out;
}

bool ParseOptions(int argc, char ** argv, Options & o)
{
   for (int i = 1; i < argc; i++)
   {
      const char * a = argv[i];
      const char * eq = strchr(a, '=');
      const std::string key = eq ? std::string(a, eq - a) : std::string(a);
      const char * val = eq ? eq + 1 : "";
      if (key == "--mode") o.mode = val;
      else if (key == "--connect")
      {
         const char * colon = strrchr(val, ':');
         if (colon == nullptr) return false;
         o.connectHost = std::string(val, colon - val);
         o.connectPort = static_cast<uint16>(atoi(colon + 1));
      }
      else if (key == "--receivers") o.receivers = ParseList(val);
      else if (key == "--payload") o.payloads = ParseList(val);
      else if (key == "--seconds") o.seconds = atof(val);
      else if (key == "--window") o.window = static_cast<uint32>(atoi(val));
      else if (key == "--idle") o.idle = atoi(val);
      else if (key == "--threads") o.threads = std::max(1, atoi(val));
      else if (key == "--server-pid") o.serverPid = static_cast<pid_t>(atoi(val));
      else return false;
   }
   return ((o.mode == "reflect") || (o.mode == "ceiling") || (o.mode == "both") || (o.mode == "subscribe")) && (o.window > 0) && (o.seconds > 0);
}

// ---- small helpers ----

uint64 NowNanos()
{
   return static_cast<uint64>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void SetNonBlocking(int fd) {(void) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);}
void SetNoDelay(int fd) {const int one = 1; (void) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));}

int ConnectTCP(uint32 ip, uint16 port)
{
   const int s = socket(AF_INET, SOCK_STREAM, 0);
   if (s < 0) return -1;
   struct sockaddr_in sa = {};
   sa.sin_family = AF_INET;
   sa.sin_port = htons(port);
   sa.sin_addr.s_addr = htonl(ip);
   if (connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {close(s); return -1;}
   SetNoDelay(s);
   return s;
}

int Listen(uint16 & retPort)
{
   const int s = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in sa = {};
   sa.sin_family = AF_INET;
   sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof(sa);
   if ((s < 0) || (bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) || (listen(s, SOMAXCONN) != 0) ||
       (getsockname(s, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0)) return -1;
   retPort = ntohs(sa.sin_port);
   return s;
}

long ResidentKiB(pid_t pid)
{
   char path[64];
   snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
   FILE * f = fopen(path, "r");
   if (f == nullptr) return -1;
   char line[256];
   long kib = -1;
   while (fgets(line, sizeof(line), f)) if (strncmp(line, "VmRSS:", 6) == 0) kib = atol(line + 6);
   fclose(f);
   return kib;
}

// Open descriptors of (pid), or -1 when they can't be counted.
// CPU time the process's main thread has run, in nanoseconds (-1 when unknown): the server's
// work per delivery, which the other loads on a shared machine disturb far less than its rate.
long long CpuNanos(pid_t pid)
{
   char path[64];
   snprintf(path, sizeof(path), "/proc/%d/schedstat", static_cast<int>(pid));
   FILE * f = fopen(path, "r");
   if (f == nullptr) return -1;
   long long ns = -1;
   if (fscanf(f, "%lld", &ns) != 1) ns = -1;
   fclose(f);
   return ns;
}

long OpenDescriptors(pid_t pid)
{
   char path[64];
   snprintf(path, sizeof(path), "/proc/%d/fd", static_cast<int>(pid));
   DIR * d = opendir(path);
   if (d == nullptr) return -1;
   long n = 0;
   while (readdir(d) != nullptr) n++;
   closedir(d);
   return n - 2;  // "." and ".."
}

void RaiseDescriptorLimit()
{
   struct rlimit rl;
   if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {rl.rlim_cur = rl.rlim_max; (void) setrlimit(RLIMIT_NOFILE, &rl);}
}

// ---- the frames ----

// One frame, built once with the library; each message patches its sequence
// number and send time into the payload at (_stampOffset).
struct FrameTemplate
{
   std::string _bytes;
   size_t _stampOffset = 0;

   static const char * Marker() {return "FANOUT-STAMP-16B";}  // 16 bytes

   /** The message every frame carries: 'FANO' with the stamped payload bytes. */
   static Ref<Message> MakePayload(int payloadBytes)
   {
      std::string payload(static_cast<size_t>(std::max(payloadBytes, 16)), '\xA5');
      memcpy(&payload[0], Marker(), 16);
      Ref<Message> m = GetMessageFromPool(0x46414e4f);  // 'FANO'
      if ((m() == nullptr) || (m()->AddData("p", TYPE_RAW_DATA, payload.data(), static_cast<uint32>(payload.size())) != STATUS_OK)) return Ref<Message>();
      return m;
   }

   bool Build(int payloadBytes)
   {
      Ref<Message> m = MakePayload(payloadBytes);
      return (m()) && (BuildFrom(m));
   }

   /** The frame of (m), whose payload somewhere holds the marker. */
   bool BuildFrom(const Ref<Message> & m)
   {
      const char * marker = Marker();
      const uint32 size = m()->FlattenedSize();
      _bytes.assign(MESSAGE_FRAME_HEADER_SIZE + size, '\0');
      const uint32 enc = static_cast<uint32>(MESSAGE_ENCODING_DEFAULT);
      for (int i = 0; i < 4; i++) {_bytes[i] = static_cast<char>((size >> (8 * i)) & 0xFF); _bytes[4 + i] = static_cast<char>((enc >> (8 * i)) & 0xFF);}
      m()->Flatten(reinterpret_cast<uint8 *>(&_bytes[MESSAGE_FRAME_HEADER_SIZE]));
      const size_t at = _bytes.find(std::string(marker, 16));
      if (at == std::string::npos) return false;
      _stampOffset = at;
      return true;
   }

   void Stamp(char * frame, uint64 seq, uint64 sentAt) const
   {
      memcpy(frame + _stampOffset, &seq, 8);
      memcpy(frame + _stampOffset + 8, &sentAt, 8);
   }
};

// ---- receivers ----

struct Receiver
{
   int _fd = -1;
   std::string _buf;        // bytes of a partly received frame
   uint64 _nextSeq = 0;     // the sequence number expected next
};

// Latencies in microseconds: exact up to 100 ms, then rounded up to the millisecond up to 10 s
// (a window's worth of 4 KB frames queued for 1,000 receivers takes a few hundred milliseconds);
// longer ones count as 10 s.
struct Histogram
{
   static constexpr uint64 EXACT_LIMIT = 100000;
   static constexpr uint64 COARSE_STEP = 1000;
   static constexpr uint64 NUM_COARSE = (10000000 - EXACT_LIMIT) / COARSE_STEP;
   std::vector<uint64> _counts = std::vector<uint64>(EXACT_LIMIT + 1 + NUM_COARSE, 0);
   uint64 _total = 0;
   static size_t IndexOf(uint64 micros)
   {
      if (micros <= EXACT_LIMIT) return micros;
      return EXACT_LIMIT + std::min<uint64>((micros - EXACT_LIMIT + COARSE_STEP - 1) / COARSE_STEP, NUM_COARSE);
   }
   static uint64 ValueOf(size_t i) {return (i <= EXACT_LIMIT) ? i : (EXACT_LIMIT + (i - EXACT_LIMIT) * COARSE_STEP);}
   void Add(uint64 micros) {_counts[IndexOf(micros)]++; _total++;}
   void Merge(const Histogram & o) {for (size_t i = 0; i < _counts.size(); i++) _counts[i] += o._counts[i]; _total += o._total;}
   uint64 Percentile(double p) const
   {
      if (_total == 0) return 0;
      const uint64 want = static_cast<uint64>(p * static_cast<double>(_total - 1)) + 1;
      uint64 seen = 0;
      for (size_t i = 0; i < _counts.size(); i++) if ((seen += _counts[i]) >= want) return ValueOf(i);
      return ValueOf(_counts.size() - 1);
   }
};

// One thread's receivers, read through its own epoll set.
// The writer sleeps on this when its window is full; receivers wake it after progress.
struct WriterWakeup
{
   int _fd = eventfd(0, EFD_NONBLOCK);
   std::atomic<bool> _waiting{false};
   ~WriterWakeup() {if (_fd >= 0) close(_fd);}
   void Wake() {if (_waiting.load(std::memory_order_acquire)) {const uint64_t one = 1; (void) write(_fd, &one, sizeof(one));}}
   void Clear() {uint64_t v; (void) read(_fd, &v, sizeof(v));}
};

class ReceiverGroup
{
public:
   ReceiverGroup(const FrameTemplate & t, WriterWakeup & w) : _t(t), _frameSize(t._bytes.size()), _wakeup(w) {}

   void Add(int fd) {Receiver r; r._fd = fd; _receivers.push_back(r);}

   void Run(std::atomic<bool> & stop, std::atomic<bool> & measuring)
   {
      const int ep = epoll_create1(0);
      for (size_t i = 0; i < _receivers.size(); i++)
      {
         SetNonBlocking(_receivers[i]._fd);
         struct epoll_event ev = {};
         ev.events = EPOLLIN;
         ev.data.u64 = i;
         (void) epoll_ctl(ep, EPOLL_CTL_ADD, _receivers[i]._fd, &ev);
      }
      std::vector<struct epoll_event> events(std::max<size_t>(16, _receivers.size()));
      std::vector<char> buf(256 * 1024);
      while (stop.load(std::memory_order_relaxed) == false)
      {
         const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
         for (int i = 0; i < n; i++) Drain(_receivers[events[i].data.u64], buf, measuring.load(std::memory_order_relaxed));
         if (PublishMin()) _wakeup.Wake();
      }
      close(ep);
   }

   uint64 MinNext() const {return _minNext.load(std::memory_order_acquire);}

   Histogram _latency;
   uint64 _delivered = 0;     // while measuring
   uint64 _outOfOrder = 0;    // a sequence number other than the expected one
   uint64 _badFrames = 0;
   bool _closed = false;

private:
   void Drain(Receiver & r, std::vector<char> & buf, bool measuring)
   {
      for (;;)
      {
         const ssize_t got = recv(r._fd, buf.data(), buf.size(), 0);
         if (got == 0) {_closed = true; return;}
         if (got < 0) {if ((errno != EAGAIN) && (errno != EINTR)) _closed = true; return;}
         size_t pos = 0;
         const uint64 now = NowNanos();
         const size_t n = static_cast<size_t>(got);
         // finish a partly received frame
         if (r._buf.size() > 0)
         {
            const size_t take = std::min(n, _frameSize - r._buf.size());
            r._buf.append(buf.data(), take);
            pos = take;
            if (r._buf.size() == _frameSize) {Frame(r, r._buf.data(), now, measuring); r._buf.clear();}
         }
         while (n - pos >= _frameSize) {Frame(r, buf.data() + pos, now, measuring); pos += _frameSize;}
         if (pos < n) r._buf.assign(buf.data() + pos, n - pos);
         if (n < buf.size()) return;
      }
   }

   void Frame(Receiver & r, const char * f, uint64 now, bool measuring)
   {
      if (memcmp(f, _t._bytes.data(), MESSAGE_FRAME_HEADER_SIZE) != 0) {_badFrames++; return;}
      uint64 seq, sentAt;
      memcpy(&seq, f + _t._stampOffset, 8);
      memcpy(&sentAt, f + _t._stampOffset + 8, 8);
      if (seq != r._nextSeq) _outOfOrder++;
      r._nextSeq = seq + 1;
      if (measuring)
      {
         _delivered++;
         _latency.Add((now > sentAt) ? (now - sentAt) / 1000 : 0);
      }
   }

   bool PublishMin()  // true when the slowest receiver moved on
   {
      uint64 m = ~static_cast<uint64>(0);
      for (const Receiver & r : _receivers) m = std::min(m, r._nextSeq);
      const bool moved = (m != _minNext.load(std::memory_order_relaxed));
      _minNext.store(m, std::memory_order_release);
      return moved;
   }

   const FrameTemplate & _t;
   const size_t _frameSize;
   WriterWakeup & _wakeup;
   std::vector<Receiver> _receivers;
   std::atomic<uint64> _minNext{0};
};

// ---- the writer ----

// Sends stamped frames to (fds) (one socket: through the server; N sockets:
// the ceiling), never more than (window) ahead of the slowest receiver. Frames
// pending for the sockets are built once into one buffer that every socket
// sends from at its own offset.
struct WriterResult {uint64 sent = 0;};

WriterResult RunWriter(const std::vector<int> & fds, const FrameTemplate & t, uint32 window, std::vector<ReceiverGroup *> & groups,
                       WriterWakeup & wakeup, std::atomic<bool> & stopWriting)
{
   WriterResult ret;
   const size_t frameSize = t._bytes.size();
   std::string pending;            // frames [base, produced)
   uint64 base = 0, produced = 0;
   std::vector<uint64> offset(fds.size(), 0);   // per socket, bytes of (pending) sent
   for (int fd : fds) SetNonBlocking(fd);
   std::vector<struct pollfd> pfds(fds.size() + 1);
   auto slowest = [&groups]() {uint64 m = ~static_cast<uint64>(0); for (ReceiverGroup * g : groups) m = std::min(m, g->MinNext()); return m;};

   while (stopWriting.load(std::memory_order_relaxed) == false)
   {
      const uint64 minNext = slowest();
      // produce what the window allows
      while (produced < minNext + window)
      {
         const size_t at = pending.size();
         pending.append(t._bytes);
         t.Stamp(&pending[at], produced, NowNanos());
         produced++;
      }
      bool progress = false;
      uint64 minOffset = ~static_cast<uint64>(0);
      for (size_t i = 0; i < fds.size(); i++)
      {
         if (offset[i] < pending.size())
         {
            const ssize_t w = send(fds[i], pending.data() + offset[i], pending.size() - offset[i], MSG_NOSIGNAL);
            if (w > 0) {offset[i] += static_cast<uint64>(w); progress = true;}
            else if ((w < 0) && (errno != EAGAIN) && (errno != EINTR)) return ret;
         }
         minOffset = std::min(minOffset, offset[i]);
      }
      // forget frames every socket has sent
      const uint64 doneFrames = minOffset / frameSize;
      if (doneFrames > 0)
      {
         pending.erase(0, doneFrames * frameSize);
         for (uint64 & o : offset) o -= doneFrames * frameSize;
         base += doneFrames;
      }
      ret.sent = base;
      if (progress == false)
      {
         // everything written (the window is full) or every socket full: sleep until
         // a socket has room or the slowest receiver moves on
         for (size_t i = 0; i < fds.size(); i++) pfds[i] = {fds[i], static_cast<short>((offset[i] < pending.size()) ? POLLOUT : 0), 0};
         pfds[fds.size()] = {wakeup._fd, POLLIN, 0};
         wakeup._waiting.store(true, std::memory_order_release);
         if (slowest() == minNext) (void) poll(pfds.data(), pfds.size(), 10);
         wakeup._waiting.store(false, std::memory_order_release);
         wakeup.Clear();
      }
   }
   return ret;
}

// ---- whole messages over a blocking socket (the subscription set-up) ----

bool SendMessageFrame(int fd, const Ref<Message> & msg)
{
   FrameTemplate f;
   const uint32 size = msg()->FlattenedSize();
   f._bytes.assign(MESSAGE_FRAME_HEADER_SIZE + size, '\0');
   const uint32 enc = static_cast<uint32>(MESSAGE_ENCODING_DEFAULT);
   for (int i = 0; i < 4; i++) {f._bytes[i] = static_cast<char>((size >> (8 * i)) & 0xFF); f._bytes[4 + i] = static_cast<char>((enc >> (8 * i)) & 0xFF);}
   msg()->Flatten(reinterpret_cast<uint8 *>(&f._bytes[MESSAGE_FRAME_HEADER_SIZE]));
   size_t done = 0;
   while (done < f._bytes.size())
   {
      const ssize_t w = send(fd, f._bytes.data() + done, f._bytes.size() - done, MSG_NOSIGNAL);
      if (w > 0) done += static_cast<size_t>(w);
      else if ((w < 0) && (errno == EINTR)) continue;
      else return false;
   }
   return true;
}

bool ReadFully(int fd, char * buf, size_t n)
{
   size_t done = 0;
   while (done < n)
   {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      const ssize_t r = recv(fd, buf + done, n - done, 0);
      if (r > 0) done += static_cast<size_t>(r);
      else if ((r < 0) && (errno == EINTR)) continue;
      else return false;
   }
   return true;
}

Ref<Message> ReadMessageFrame(int fd)
{
   char header[MESSAGE_FRAME_HEADER_SIZE];
   if (ReadFully(fd, header, sizeof(header)) == false) return Ref<Message>();
   uint32 size = 0;
   for (int i = 0; i < 4; i++) size |= static_cast<uint32>(static_cast<uint8>(header[i])) << (8 * i);
   if (size > 64 * 1024 * 1024) return Ref<Message>();
   std::string body(size, '\0');
   if (ReadFully(fd, &body[0], size) == false) return Ref<Message>();
   Ref<Message> m = GetMessageFromPool();
   if ((m() == nullptr) || (m()->Unflatten(reinterpret_cast<const uint8 *>(body.data()), size) != STATUS_OK)) return Ref<Message>();
   return m;
}

/** Sends (msg) and a ping; the messages that came back before the pong (null on failure). */
bool RoundTrip(int fd, const Ref<Message> & msg, std::vector<Ref<Message> > * optReplies = nullptr)
{
   if ((msg()) && (SendMessageFrame(fd, msg) == false)) return false;
   if (SendMessageFrame(fd, GetMessageFromPool(PR_COMMAND_PING)) == false) return false;
   for (;;)
   {
      Ref<Message> m = ReadMessageFrame(fd);
      if (m() == nullptr) return false;
      if (m()->what == PR_RESULT_PONG) return true;
      if (optReplies) optReplies->push_back(m);
   }
}

// ---- one run ----

struct RunResult
{
   double rate = 0;          // delivered messages per second
   double serverNsPerDelivery = -1;  // the server's CPU time per delivered message
   uint64 p50 = 0, p99 = 0;  // microseconds
   uint64 outOfOrder = 0, lost = 0, bad = 0;
   bool ok = false;
};

RunResult RunOnce(const Options & o, bool ceiling, uint32 serverIP, uint16 serverPort, int numReceivers, int payload, bool subscribe = false, pid_t serverPid = -1)
{
   RunResult res;
   FrameTemplate t;    // the frames the receivers get
   if (t.Build(payload) == false) return res;
   FrameTemplate wt = t;   // the frames the writer sends

   std::vector<int> receiverFds, writerFds;
   int listener = -1;
   if (ceiling)
   {
      uint16 port = 0;
      listener = Listen(port);
      if (listener < 0) return res;
      for (int i = 0; i < numReceivers; i++)
      {
         const int c = ConnectTCP(0x7F000001, port);
         const int a = accept(listener, nullptr, nullptr);
         if ((c < 0) || (a < 0)) return res;
         SetNoDelay(a);
         receiverFds.push_back(c);
         writerFds.push_back(a);
      }
   }
   else
   {
      for (int i = 0; i < numReceivers; i++)
      {
         const int c = ConnectTCP(serverIP, serverPort);
         if (c < 0) return res;
         receiverFds.push_back(c);
      }
      const int w = ConnectTCP(serverIP, serverPort);
      if (w < 0) return res;
      writerFds.push_back(w);
      if (subscribe)
      {
         // Every receiver subscribes (quietly) to the writer's node "x"; the writer learns its
         // node's path, which names the field of every update the receivers get.
         Ref<Message> sub = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
         (void) sub()->AddBool("SUBSCRIBE:x", true);
         (void) sub()->AddBool(PR_NAME_SUBSCRIBE_QUIETLY, true);
         for (int fd : receiverFds) if (RoundTrip(fd, sub) == false) return res;
         std::vector<Ref<Message> > replies;
         const char * root = nullptr;
         if ((RoundTrip(w, GetMessageFromPool(PR_COMMAND_GETPARAMETERS), &replies) == false) || (replies.empty()) ||
             (replies[0]()->FindString(PR_NAME_SESSION_ROOT, &root) != STATUS_OK)) return res;
         Ref<Message> data = FrameTemplate::MakePayload(payload);
         Ref<Message> set = GetMessageFromPool(PR_COMMAND_SETDATA);
         Ref<Message> update = GetMessageFromPool(PR_RESULT_DATAITEMS);
         if ((data() == nullptr) || (set()->AddMessage("x", data) != STATUS_OK) || (update()->AddMessage((std::string(root) + "/x").c_str(), data) != STATUS_OK) ||
             (wt.BuildFrom(set) == false) || (t.BuildFrom(update) == false)) return res;
      }
      else usleep(200000);  // let the server attach everyone before the first message
   }

   const int numGroups = std::min(o.threads, numReceivers);
   WriterWakeup wakeup;
   std::vector<ReceiverGroup *> groups;
   for (int g = 0; g < numGroups; g++) groups.push_back(new ReceiverGroup(t, wakeup));
   for (int i = 0; i < numReceivers; i++) groups[static_cast<size_t>(i % numGroups)]->Add(receiverFds[static_cast<size_t>(i)]);

   std::atomic<bool> stopReceivers(false), measuring(false), stopWriting(false);
   std::vector<std::thread> threads;
   for (ReceiverGroup * g : groups) threads.emplace_back([g, &stopReceivers, &measuring]() {g->Run(stopReceivers, measuring);});

   WriterResult wr;
   std::thread writer([&]() {wr = RunWriter(writerFds, wt, o.window, groups, wakeup, stopWriting);});
   const double warmup = std::min(0.5, o.seconds / 4);
   usleep(static_cast<useconds_t>(warmup * 1e6));
   const long long cpuStart = (serverPid > 0) ? CpuNanos(serverPid) : -1;
   measuring = true;
   const uint64 start = NowNanos();
   usleep(static_cast<useconds_t>(o.seconds * 1e6));
   measuring = false;
   const uint64 end = NowNanos();
   const long long cpuEnd = (serverPid > 0) ? CpuNanos(serverPid) : -1;
   stopWriting = true;
   writer.join();

   // let everything sent arrive, then check that nothing is missing
   const uint64 drainUntil = NowNanos() + 5000000000ull;
   for (;;)
   {
      uint64 minNext = ~static_cast<uint64>(0);
      for (ReceiverGroup * g : groups) minNext = std::min(minNext, g->MinNext());
      if ((minNext >= wr.sent) || (NowNanos() > drainUntil)) {res.lost = (minNext < wr.sent) ? (wr.sent - minNext) : 0; break;}
      usleep(1000);
   }
   stopReceivers = true;
   for (std::thread & th : threads) th.join();

   Histogram all;
   uint64 delivered = 0;
   bool closed = false;
   for (ReceiverGroup * g : groups)
   {
      all.Merge(g->_latency);
      delivered += g->_delivered;
      res.outOfOrder += g->_outOfOrder;
      res.bad += g->_badFrames;
      closed = closed || g->_closed;
      delete g;
   }
   res.rate = static_cast<double>(delivered) / (static_cast<double>(end - start) / 1e9);
   if ((cpuStart >= 0) && (cpuEnd >= cpuStart) && (delivered > 0)) res.serverNsPerDelivery = static_cast<double>(cpuEnd - cpuStart) / static_cast<double>(delivered);
   res.p50 = all.Percentile(0.50);
   res.p99 = all.Percentile(0.99);
   res.ok = (closed == false);
   for (int fd : receiverFds) close(fd);
   for (int fd : writerFds) close(fd);
   if (listener >= 0) close(listener);
   if (ceiling == false) usleep(100000);  // let the server detach them
   return res;
}

std::string NsText(double ns)
{
   char buf[32] = "";
   if (ns >= 0) snprintf(buf, sizeof(buf), "%.0f", ns);
   return buf;
}

// ---- the server child ----

// The sessions of idle clients: attached like any other, but what other sessions pass on is dropped.
class QuietSession : public DumbReflectSession
{
public:
   virtual void MessageReceivedFromSession(AbstractReflectSession &, const Ref<Message> &, void *) override {}
   virtual void MessagesReceivedFromSession(AbstractReflectSession &, const Queue<Ref<Message> > &, void *) override {}
};

class QuietSessionFactory : public ReflectSessionFactory
{
public:
   virtual AbstractReflectSession * CreateSession(const String &) override {return new QuietSession;}
};

uint16 PutOnSomeFreePort(ReflectServer & server, const Ref<ReflectSessionFactory> & factory)
{
   for (int tries = 0; tries < 20; tries++)
   {
      uint16 port = 0;
      const int s = Listen(port);  // a port that was free a moment ago
      if (s >= 0) close(s);
      if ((port != 0) && (server.PutAcceptFactory(port, factory) == STATUS_OK)) return port;
   }
   return 0;
}

pid_t StartServerChild(uint16 & retPort, uint16 & retIdlePort, bool storage = false)
{
   int p[2];
   if (pipe(p) != 0) return -1;
   const pid_t pid = fork();
   if (pid < 0) return -1;
   if (pid == 0)
   {
      close(p[0]);
      (void) prctl(PR_SET_PDEATHSIG, SIGTERM);
      RaiseDescriptorLimit();
      CompleteSetupSystem css;
      (void) SetConsoleLogLevel(LOG_NONE);
      ReflectServer server;
      server.SetDoLogging(false);
      uint16 port = 0;
      Ref<ReflectSessionFactory> factory(storage ? static_cast<ReflectSessionFactory *>(new StorageReflectSessionFactory) : new DumbReflectSessionFactory);
      if (server.PutAcceptFactoryAndGetPort(0, factory, port) != STATUS_OK) _exit(10);
      const uint16 ports[2] = {port, PutOnSomeFreePort(server, Ref<ReflectSessionFactory>(new QuietSessionFactory))};
      if (write(p[1], ports, sizeof(ports)) != sizeof(ports)) _exit(10);
      close(p[1]);
      (void) server.ServerProcessLoop();
      server.Cleanup();
      _exit(0);
   }
   close(p[1]);
   uint16 ports[2] = {0, 0};
   const bool ok = (read(p[0], ports, sizeof(ports)) == sizeof(ports));
   close(p[0]);
   if (ok == false) {kill(pid, SIGKILL); (void) waitpid(pid, nullptr, 0); return -1;}
   retPort = ports[0];
   retIdlePort = ports[1];
   return pid;
}

}  // namespace

int main(int argc, char ** argv)
{
   Options o;
   if (ParseOptions(argc, argv, o) == false)
   {
      fprintf(stderr, "usage: fanout_load [--mode=reflect|ceiling|both|subscribe] [--connect=host:port] [--receivers=1,10,100,1000]\n"
                      "                   [--payload=100,4096] [--seconds=2] [--window=256] [--idle=0] [--threads=4] [--server-pid=pid]\n");
      return 5;
   }
   signal(SIGPIPE, SIG_IGN);
   RaiseDescriptorLimit();

   pid_t child = -1;
   uint32 serverIP = 0x7F000001;
   uint16 serverPort = o.connectPort;
   uint16 idlePort = o.connectPort;
   const bool wantSubscribe = (o.mode == "subscribe");
   const bool wantReflect = (o.mode != "ceiling") && (!wantSubscribe);
   if ((wantReflect) || (wantSubscribe))
   {
      if (o.connectHost.empty())
      {
         child = StartServerChild(serverPort, idlePort, wantSubscribe);
         if (child < 0) {fprintf(stderr, "fanout_load: could not start the server\n"); return 10;}
      }
      else
      {
         struct in_addr a;
         if (inet_aton(o.connectHost.c_str(), &a) == 0) {fprintf(stderr, "fanout_load: --connect wants a dotted IPv4 address\n"); return 5;}
         serverIP = ntohl(a.s_addr);
      }
   }

   // Frames are built with the library: it needs its setup object (after the fork).
   CompleteSetupSystem css;

   std::vector<int> idleFds;
   if (((wantReflect) || (wantSubscribe)) && (o.idle > 0))
   {
      const pid_t watched = (child > 0) ? child : o.serverPid;
      const long before = (watched > 0) ? ResidentKiB(watched) : -1;
      const long fdsBefore = (watched > 0) ? OpenDescriptors(watched) : -1;
      for (int i = 0; i < o.idle; i++)
      {
         const int s = ConnectTCP(serverIP, idlePort);
         if (s < 0) {fprintf(stderr, "fanout_load: idle client %d could not connect\n", i); break;}
         idleFds.push_back(s);
      }
      // The server may accept one connection per pass: wait until it holds a descriptor
      // for every idle client, at most 30 s, and no longer than a second once its count
      // stops growing (its own descriptors may differ from the count taken before).
      if (fdsBefore >= 0)
      {
         const auto start = std::chrono::steady_clock::now();
         auto lastGrowth = start;
         long lastCount = -1;
         while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
         {
            const long count = OpenDescriptors(watched);
            if (count >= fdsBefore + static_cast<long>(idleFds.size())) break;
            const auto now = std::chrono::steady_clock::now();
            if (count != lastCount) {lastCount = count; lastGrowth = now;}
            else if (now - lastGrowth > std::chrono::seconds(1)) break;
            usleep(10000);
         }
      }
      usleep(500000);
      const long after = (watched > 0) ? ResidentKiB(watched) : -1;
      if ((before >= 0) && (after >= 0) && (idleFds.size() > 0))
         printf("idle clients: %zu, server resident memory %ld KiB -> %ld KiB, %.0f bytes per idle client\n",
                idleFds.size(), before, after, 1024.0 * static_cast<double>(after - before) / static_cast<double>(idleFds.size()));
   }

   const pid_t watchedServer = (child > 0) ? child : o.serverPid;
   printf("%-8s %6s %8s %14s %9s %9s %6s %7s %7s %10s\n", "mode", "N", "payload", "deliveries/s", "p50(us)", "p99(us)", "lost", "reorder", "ratio", "srv ns/dlv");
   int failures = 0;
   for (int payload : o.payloads)
   {
      for (int n : o.receivers)
      {
         RunResult ceil, refl;
         if (o.mode != "reflect")
         {
            ceil = RunOnce(o, true, 0, 0, n, payload);
            printf("%-8s %6d %8d %14.0f %9llu %9llu %6llu %7llu %7s\n", "ceiling", n, payload, ceil.rate, (unsigned long long) ceil.p50, (unsigned long long) ceil.p99,
                   (unsigned long long) ceil.lost, (unsigned long long) ceil.outOfOrder, "");
         }
         if (wantReflect)
         {
            refl = RunOnce(o, false, serverIP, serverPort, n, payload, false, watchedServer);
            char ratio[16] = "";
            if (ceil.rate > 0) snprintf(ratio, sizeof(ratio), "%.2f", refl.rate / ceil.rate);
            printf("%-8s %6d %8d %14.0f %9llu %9llu %6llu %7llu %7s %10s\n", "reflect", n, payload, refl.rate, (unsigned long long) refl.p50, (unsigned long long) refl.p99,
                   (unsigned long long) refl.lost, (unsigned long long) refl.outOfOrder, ratio, NsText(refl.serverNsPerDelivery).c_str());
            if ((refl.lost) || (refl.outOfOrder) || (refl.bad) || (refl.ok == false)) failures++;
         }
         if (wantSubscribe)
         {
            const RunResult sub = RunOnce(o, false, serverIP, serverPort, n, payload, true, watchedServer);
            char ratio[16] = "";
            if (ceil.rate > 0) snprintf(ratio, sizeof(ratio), "%.2f", sub.rate / ceil.rate);
            printf("%-9s %5d %8d %14.0f %9llu %9llu %6llu %7llu %7s %10s\n", "subscribe", n, payload, sub.rate, (unsigned long long) sub.p50, (unsigned long long) sub.p99,
                   (unsigned long long) sub.lost, (unsigned long long) sub.outOfOrder, ratio, NsText(sub.serverNsPerDelivery).c_str());
            if ((sub.lost) || (sub.outOfOrder) || (sub.bad) || (sub.ok == false) || (sub.rate <= 0)) failures++;
         }
         fflush(stdout);
      }
   }

   for (int fd : idleFds) close(fd);
   if (child > 0) {kill(child, SIGTERM); (void) waitpid(child, nullptr, 0);}
   return failures ? 1 : 0;
}
