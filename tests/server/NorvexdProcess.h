// Helpers for tests that run the built norvexd as a process: start it with
// arguments in a folder of its own, collect what it writes to standard output
// and standard error, wait (bounded) for log lines and for its exit, and talk
// to it as a client over loopback TCP with plain (Enc0) frames.
#ifndef NORVEX_TESTS_NORVEXDPROCESS_H
#define NORVEX_TESTS_NORVEXDPROCESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "message/Message.h"
#include "util/ByteOrder.h"

namespace norvex_test {

inline std::string NorvexdPath()
{
   const char * dir = getenv("NORVEX_BINARY_DIR");
#ifdef NORVEX_BINARY_DIR
   if ((dir == nullptr) || (dir[0] == '\0')) dir = NORVEX_BINARY_DIR;
#endif
   return std::string(dir ? dir : ".") + "/norvexd";
}

inline double SecondsSince(std::chrono::steady_clock::time_point t)
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

/** A fresh folder under the system's temporary folder, removed with its files when this goes. */
struct TempFolder
{
   std::string path;
   TempFolder()
   {
      char templ[] = "/tmp/norvexd_test_XXXXXX";
      const char * p = mkdtemp(templ);
      path = p ? p : "/tmp";
   }
   ~TempFolder()
   {
      if (path != "/tmp") {const std::string cmd = "rm -rf '" + path + "'"; if (system(cmd.c_str()) != 0) {/* best effort */}}
   }
   TempFolder(const TempFolder &) = delete;
   TempFolder & operator=(const TempFolder &) = delete;
};

inline std::string ReadFileText(const std::string & path)
{
   std::string ret;
   FILE * f = fopen(path.c_str(), "rb");
   if (f == nullptr) return ret;
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof(buf), f)) > 0) ret.append(buf, n);
   fclose(f);
   return ret;
}

/** Polls (cond) every few milliseconds until it holds or (seconds) have passed. */
template <class Cond> bool WaitUntil(Cond cond, double seconds = 10.0)
{
   const auto start = std::chrono::steady_clock::now();
   while (true)
   {
      if (cond()) return true;
      if (SecondsSince(start) > seconds) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
}

/** One run of norvexd. Its standard output and error go to one pipe that this object drains. */
class NorvexdProcess
{
public:
   NorvexdProcess() {}
   ~NorvexdProcess() {Stop();}
   NorvexdProcess(const NorvexdProcess &) = delete;
   NorvexdProcess & operator=(const NorvexdProcess &) = delete;

   /** Starts norvexd with (args) (argv[0] is added) in the folder (dir). */
   bool Start(const std::vector<std::string> & args, const std::string & dir = "/tmp")
   {
      int fds[2];
      if (pipe(fds) != 0) return false;
      const std::string exe = NorvexdPath();
      std::vector<std::string> all;
      all.push_back(exe);
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char *> argv;
      for (std::string & a : all) argv.push_back(&a[0]);
      argv.push_back(nullptr);

      _pid = fork();
      if (_pid < 0) {close(fds[0]); close(fds[1]); return false;}
      if (_pid == 0)
      {
         (void) dup2(fds[1], STDOUT_FILENO);
         (void) dup2(fds[1], STDERR_FILENO);
         close(fds[0]);
         close(fds[1]);
         if (chdir(dir.c_str()) != 0) _exit(121);
         signal(SIGPIPE, SIG_DFL);
         signal(SIGINT, SIG_DFL);
         signal(SIGTERM, SIG_DFL);
         execv(exe.c_str(), argv.data());
         _exit(120);
      }
      close(fds[1]);
      _out = fds[0];
      fcntl(_out, F_SETFL, fcntl(_out, F_GETFL) | O_NONBLOCK);
      return true;
   }

   /** Everything written so far. */
   const std::string & Output() {Drain(); return _text;}

   /** Waits until the output holds (text). */
   bool WaitForOutput(const std::string & text, double seconds = 10.0)
   {
      return WaitUntil([&]() {return Output().find(text) != std::string::npos;}, seconds);
   }

   /** Waits for the line that names the listening ports; returns them (empty on time-out). */
   std::vector<uint16_t> WaitForPorts(double seconds = 10.0)
   {
      std::vector<uint16_t> ports;
      WaitUntil([&]() {
         const std::string & out = Output();
         size_t at = out.find("listening on port");
         if (at == std::string::npos) return false;
         at += strlen("listening on port");
         if ((at < out.size()) && (out[at] == 's')) at++;
         if ((at >= out.size()) || (out[at] != ' ')) return false;
         const size_t end = out.find(".\n", at);
         if (end == std::string::npos) return false;  // the line is not complete yet
         const std::string list = out.substr(at + 1, end - at - 1);
         size_t start = 0;
         while (start < list.size())
         {
            size_t comma = list.find(',', start);
            if (comma == std::string::npos) comma = list.size();
            ports.push_back(static_cast<uint16_t>(atoi(list.substr(start, comma - start).c_str())));
            start = comma + 1;
         }
         return true;
      }, seconds);
      return ports;
   }

   /** Waits for the process to end; its wait status goes to (status). */
   bool WaitForExit(int & status, double seconds = 10.0)
   {
      if (_pid <= 0) {status = _status; return _exited;}
      const bool ok = WaitUntil([&]() {
         Drain();
         const pid_t r = waitpid(_pid, &_status, WNOHANG);
         if (r == _pid) {_exited = true; return true;}
         return false;
      }, seconds);
      if (ok) {_pid = -1; Drain(); status = _status;}
      return ok;
   }

   /** The exit status, or -1 when it did not exit normally within the time. */
   int ExitStatus(double seconds = 10.0)
   {
      int status = 0;
      if (!WaitForExit(status, seconds)) return -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   }

   bool Signal(int sig) {return (_pid > 0) && (kill(_pid, sig) == 0);}
   pid_t Pid() const {return _pid;}

   void Stop()
   {
      if (_pid > 0)
      {
         kill(_pid, SIGKILL);
         int st;
         while ((waitpid(_pid, &st, 0) < 0) && (errno == EINTR)) {}
         _pid = -1;
      }
      if (_out >= 0) {Drain(); close(_out); _out = -1;}
   }

private:
   void Drain()
   {
      if (_out < 0) return;
      char buf[4096];
      while (true)
      {
         const ssize_t n = read(_out, buf, sizeof(buf));
         if (n > 0) _text.append(buf, static_cast<size_t>(n));
         else if ((n < 0) && (errno == EINTR)) continue;
         else break;
      }
   }

   pid_t _pid = -1;
   int _out = -1;
   int _status = 0;
   bool _exited = false;
   std::string _text;
};

/** A loopback port that is free right now (bound to port 0, then released). */
inline uint16_t FindFreePort()
{
   const int s = socket(AF_INET, SOCK_STREAM, 0);
   if (s < 0) return 0;
   struct sockaddr_in sa = {};
   sa.sin_family = AF_INET;
   sa.sin_addr.s_addr = htonl(INADDR_ANY);
   socklen_t len = sizeof(sa);
   uint16_t port = 0;
   if ((bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0) &&
       (getsockname(s, reinterpret_cast<struct sockaddr *>(&sa), &len) == 0)) port = ntohs(sa.sin_port);
   close(s);
   return port;
}

/** A blocking client connection to 127.0.0.1 that sends and receives framed messages. */
class TestClient
{
public:
   TestClient() {}
   ~TestClient() {Close();}
   TestClient(const TestClient &) = delete;
   TestClient & operator=(const TestClient &) = delete;

   bool Connect(uint16_t port)
   {
      Close();
      _fd = socket(AF_INET, SOCK_STREAM, 0);
      if (_fd < 0) return false;
      struct sockaddr_in sa = {};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(0x7F000001);
      sa.sin_port = htons(port);
      if (connect(_fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {Close(); return false;}
      const int one = 1;
      (void) setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return true;
   }

   void Close() {if (_fd >= 0) {close(_fd); _fd = -1;} _in.clear();}
   int Socket() const {return _fd;}

   /** Sends one plain frame holding (msg). */
   bool Send(const norvex::Message & msg)
   {
      const uint32_t size = msg.FlattenedSize();
      std::vector<uint8_t> frame(8 + size);
      norvex::WriteLE32(&frame[0], size);
      norvex::WriteLE32(&frame[4], 0x456E6330);  // 'Enc0'
      msg.Flatten(&frame[8]);
      return SendBytes(frame.data(), frame.size());
   }

   bool SendBytes(const void * data, size_t size)
   {
      const uint8_t * p = static_cast<const uint8_t *>(data);
      while (size > 0)
      {
         const ssize_t n = send(_fd, p, size, MSG_NOSIGNAL);
         if (n < 0) {if (errno == EINTR) continue; return false;}
         p += n;
         size -= static_cast<size_t>(n);
      }
      return true;
   }

   /** The next message, or a null Ref when none arrives within (seconds) or the connection ends. */
   norvex::Ref<norvex::Message> Receive(double seconds = 10.0)
   {
      const auto start = std::chrono::steady_clock::now();
      while (true)
      {
         if (_in.size() >= 8)
         {
            const uint32_t size = norvex::ReadLE32(&_in[0]);
            if (_in.size() >= 8 + static_cast<size_t>(size))
            {
               norvex::Ref<norvex::Message> msg = norvex::GetMessageFromPool();
               const bool ok = (msg() != nullptr) && (msg()->Unflatten(&_in[8], size) == norvex::STATUS_OK);
               _in.erase(_in.begin(), _in.begin() + 8 + size);
               return ok ? msg : norvex::Ref<norvex::Message>();
            }
         }
         const double left = seconds - SecondsSince(start);
         if ((left <= 0) || (!ReadSome(left))) return norvex::Ref<norvex::Message>();
      }
   }

   /** Messages until one with (what) arrives; that one, or null. */
   norvex::Ref<norvex::Message> ReceiveWhat(uint32_t what, double seconds = 10.0)
   {
      const auto start = std::chrono::steady_clock::now();
      while (true)
      {
         const double left = seconds - SecondsSince(start);
         if (left <= 0) return norvex::Ref<norvex::Message>();
         norvex::Ref<norvex::Message> m = Receive(left);
         if ((m() == nullptr) || (m()->what == what)) return m;
      }
   }

   /** True when the server closes the connection within (seconds); data arriving meanwhile is dropped. */
   bool WaitForClose(double seconds = 10.0)
   {
      const auto start = std::chrono::steady_clock::now();
      while (true)
      {
         const double left = seconds - SecondsSince(start);
         if (left <= 0) return false;
         struct pollfd pfd = {_fd, POLLIN, 0};
         const int r = poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
         if (r < 0) {if (errno == EINTR) continue; return false;}
         if (r == 0) return false;
         char buf[4096];
         const ssize_t n = recv(_fd, buf, sizeof(buf), 0);
         if (n == 0) return true;
         if ((n < 0) && (errno != EINTR) && (errno != EAGAIN)) return true;  // reset counts as closed
      }
   }

   /** Bytes received so far but not yet made into messages. */
   size_t PendingBytes() const {return _in.size();}

   /** Reads what is there within (seconds); false when nothing came or the connection ended. */
   bool ReadSome(double seconds)
   {
      struct pollfd pfd = {_fd, POLLIN, 0};
      int r;
      do {r = poll(&pfd, 1, static_cast<int>(seconds * 1000) + 1);} while ((r < 0) && (errno == EINTR));
      if (r <= 0) return false;
      uint8_t buf[65536];
      const ssize_t n = recv(_fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      _in.insert(_in.end(), buf, buf + n);
      return true;
   }

private:
   int _fd = -1;
   std::vector<uint8_t> _in;
};

}  // namespace norvex_test

#endif
