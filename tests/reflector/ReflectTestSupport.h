// Helpers for the server-core tests: a ReflectServer run on its own thread
// (everything of the server happens there; the test thread only uses plain
// sockets and looks at the server after the loop has returned), loopback
// clients with bounded waits, frames built before the server starts, and a
// log callback that keeps every line.
#ifndef NORVEX_TESTS_REFLECTTESTSUPPORT_H
#define NORVEX_TESTS_REFLECTTESTSUPPORT_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "iogateway/MessageIOGateway.h"
#include "message/Message.h"
#include "reflector/DumbReflectSession.h"
#include "reflector/ReflectServer.h"
#include "system/SetupSystem.h"
#include "util/LogCallback.h"
#include "util/NetworkUtilityFunctions.h"
#include "util/TCPSocketDataIO.h"

#include "reflector/ShortStallDataIO.h"

namespace norvex_test {

using namespace norvex;

/** A port that was free a moment ago (the kernel's pick, released again). */
inline uint16 PickFreePort()
{
   const int s = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in sa = {};
   sa.sin_family = AF_INET;
   sa.sin_addr.s_addr = htonl(INADDR_ANY);
   socklen_t len = sizeof(sa);
   uint16 port = 0;
   if ((s >= 0) && (bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0) &&
       (getsockname(s, reinterpret_cast<struct sockaddr *>(&sa), &len) == 0)) port = ntohs(sa.sin_port);
   if (s >= 0) close(s);
   return port;
}

/** Puts (factory) on a port other than those in use (port 0 would replace every factory). */
inline uint16 PutOnFreePort(ReflectServer & server, const Ref<ReflectSessionFactory> & factory)
{
   if (server.GetNumFactories() == 0)
   {
      uint16 port = 0;
      return (server.PutAcceptFactoryAndGetPort(0, factory, port) == STATUS_OK) ? port : 0;
   }
   for (int tries = 0; tries < 20; tries++)
   {
      const uint16 port = PickFreePort();
      if ((port != 0) && (server.GetFactory(port)() == nullptr) && (server.PutAcceptFactory(port, factory) == STATUS_OK)) return port;
   }
   return 0;
}

/** A factory whose only job is to end the loop: connecting to its port stops the server. */
class StopFactory : public ReflectSessionFactory
{
public:
   virtual AbstractReflectSession * CreateSession(const String &) override
   {
      EndServer();
      return nullptr;
   }
};

/** Keeps every log line (without preamble) for inspection after the loop ran. */
class CapturingLogCallback : public LogLineCallback
{
public:
   std::vector<std::string> _lines;
   bool Contains(const std::string & text) const
   {
      for (const std::string & l : _lines) if (l.find(text) != std::string::npos) return true;
      return false;
   }
   size_t Count(const std::string & text) const
   {
      size_t n = 0;
      for (const std::string & l : _lines) if (l.find(text) != std::string::npos) n++;
      return n;
   }

protected:
   virtual void LogLine(int32, int, const char * line) override {_lines.push_back(line);}
};

/** Runs a server's loop on a thread of its own. Stop() connects to the stop port and joins. */
class ServerThread
{
public:
   explicit ServerThread(ReflectServer & server) : _server(server), _stopPort(0), _result(STATUS_ERROR), _running(false) {}
   ~ServerThread() {Stop();}

   /** Adds the stop factory and starts the loop. */
   bool Start()
   {
      _stopPort = PutOnFreePort(_server, Ref<ReflectSessionFactory>(new StopFactory));
      if (_stopPort == 0) return false;
      _running = true;
      _thread = std::thread([this]() {_result = _server.ServerProcessLoop();});
      return true;
   }

   /** Ends the loop (if still running) and waits for it. */
   void Stop()
   {
      if (_running == false) return;
      for (int tries = 0; (tries < 50) && (_thread.joinable()); tries++)
      {
         const int s = ConnectTo(_stopPort);
         if (s >= 0)
         {
            struct pollfd p = {s, POLLIN, 0};
            (void) poll(&p, 1, 2000);  // the server closes it once the loop has seen it
            close(s);
            break;
         }
         usleep(10000);
      }
      _thread.join();
      _running = false;
   }

   /** Joins a loop that ends by itself. */
   void Join() {if (_running) {_thread.join(); _running = false;}}

   status_t GetResult() const {return _result;}
   uint16 GetStopPort() const {return _stopPort;}

   static int ConnectTo(uint16 port)
   {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      if (s < 0) return -1;
      struct sockaddr_in sa = {};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(0x7F000001);
      if (connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {close(s); return -1;}
      const int one = 1;
      (void) setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return s;
   }

private:
   ReflectServer & _server;
   uint16 _stopPort;
   status_t _result;
   bool _running;
   std::thread _thread;
};

/** The framed wire form of (msg): 8-byte header (size, 'Enc0', little-endian) and the flattened body. */
inline std::string MakeFrame(const Ref<Message> & msg)
{
   const uint32 size = msg()->FlattenedSize();
   std::string out(MESSAGE_FRAME_HEADER_SIZE + size, '\0');
   const uint32 enc = static_cast<uint32>(MESSAGE_ENCODING_DEFAULT);
   for (int i = 0; i < 4; i++) {out[i] = static_cast<char>((size >> (8 * i)) & 0xFF); out[4 + i] = static_cast<char>((enc >> (8 * i)) & 0xFF);}
   msg()->Flatten(reinterpret_cast<uint8 *>(&out[MESSAGE_FRAME_HEADER_SIZE]));
   return out;
}

/** The frame of a message with (what) and one int32 field (name) = (value), written byte by
  * byte rather than through a Message: tests build frames while a server thread runs, and the
  * library's object pools serve one thread at a time. (A test checks it against MakeFrame().) */
inline std::string MakeInt32Frame(uint32 what, const char * name, int32 value)
{
   std::string body;
   auto le32 = [&body](uint32 v) {for (int i = 0; i < 4; i++) body += static_cast<char>((v >> (8 * i)) & 0xFF);};
   const uint32 nameSize = static_cast<uint32>(strlen(name)) + 1;
   le32(0x504D3030);   // "PM00"
   le32(what);
   le32(1);   // one field
   le32(nameSize);
   body.append(name, nameSize);
   le32(TYPE_INT32);
   le32(4);
   le32(static_cast<uint32>(value));
   std::string out;
   out.swap(body);
   le32(static_cast<uint32>(out.size()));
   le32(static_cast<uint32>(MESSAGE_ENCODING_DEFAULT));
   return body + out;
}

/** A frame of a message with (what) and an int32 field "n" = (n). */
inline std::string MakeNumberedFrame(uint32 what, int32 n) {return MakeInt32Frame(what, "n", n);}

inline bool SendAll(int s, const std::string & bytes)
{
   size_t done = 0;
   while (done < bytes.size())
   {
      const ssize_t r = send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (r > 0) done += static_cast<size_t>(r);
      else if ((r < 0) && ((errno == EINTR) || (errno == EAGAIN)))
      {
         struct pollfd p = {s, POLLOUT, 0};
         if (poll(&p, 1, 5000) <= 0) return false;
      }
      else return false;
   }
   return true;
}

/** Reads exactly (n) bytes within (millis); the bytes read (fewer on time-out or close). */
inline std::string ReadBytes(int s, size_t n, int millis = 5000)
{
   std::string out;
   char buf[65536];
   while (out.size() < n)
   {
      struct pollfd p = {s, POLLIN, 0};
      if (poll(&p, 1, millis) <= 0) break;
      const ssize_t r = recv(s, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
   }
   return out;
}

/** True when the peer closes (s) within (millis); data before the close is skipped. */
inline bool WaitForClose(int s, int millis = 5000)
{
   char buf[4096];
   for (;;)
   {
      struct pollfd p = {s, POLLIN, 0};
      if (poll(&p, 1, millis) <= 0) return false;
      const ssize_t r = recv(s, buf, sizeof(buf), 0);
      if (r == 0) return true;
      if ((r < 0) && (errno != EINTR) && (errno != EAGAIN)) return true;
   }
}

/** True when nothing arrives on (s) within (millis). */
inline bool NothingArrives(int s, int millis = 200)
{
   struct pollfd p = {s, POLLIN, 0};
   return poll(&p, 1, millis) == 0;
}

// What codes the test session acts on.
constexpr uint32 WHAT_WELCOME     = 0x574c434d;  // 'WLCM': sent by the server to each new client, int32 "port"
constexpr uint32 WHAT_END_SESSION = 0x454e4453;  // 'ENDS': int32 "n" = ID of a session to end, then broadcast
constexpr uint32 WHAT_END_SERVER  = 0x51554954;  // 'QUIT': EndServer()
constexpr uint32 WHAT_REMOVE_PORT = 0x524d4650;  // 'RMFP': RemoveAcceptFactory(int32 "n")
constexpr uint32 WHAT_LOW_MEMORY  = 0x4f4f4d46;  // 'OOMF': the watched allocator reports a failure
constexpr uint32 WHAT_CHAT        = 0x43484154;  // 'CHAT': broadcast like any message

/** The welcome frame a client of port (port) receives once its session is attached. */
inline std::string WelcomeFrame(uint16 port) {return MakeInt32Frame(WHAT_WELCOME, "port", port);}

/** Live test sessions (counted on the server's thread; read after the loop). */
inline int & NumLiveTestSessions() {static int n = 0; return n;}

/** A DumbReflectSession that greets its client and obeys a few test commands. */
class TestSession : public DumbReflectSession
{
public:
   TestSession(MemoryAllocator * alloc, uint64 stallLimit, int sendBufferSize) : _alloc(alloc), _stallLimit(stallLimit), _sendBufferSize(sendBufferSize) {NumLiveTestSessions()++;}
   virtual ~TestSession() {NumLiveTestSessions()--;}

   virtual status_t AttachedToServer() override
   {
      if (DumbReflectSession::AttachedToServer() != STATUS_OK) return STATUS_ERROR;
      Ref<Message> m = GetMessageFromPool(WHAT_WELCOME);
      (void) m()->AddInt32("port", GetPort());
      return AddOutgoingMessage(m);
   }

   virtual DataIO * CreateDataIO(int socket) override
   {
      if (_sendBufferSize > 0) (void) SetSocketSendBufferSize(socket, static_cast<uint32>(_sendBufferSize));
      if (_stallLimit == TIME_NEVER) return DumbReflectSession::CreateDataIO(socket);
      return new ShortStallDataIO(socket, _stallLimit);
   }

   virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void * userData) override
   {
      int32 n = 0;
      (void) msg()->FindInt32("n", &n);
      switch (msg()->what)
      {
         case WHAT_END_SESSION:
         {
            char id[32];
            snprintf(id, sizeof(id), "%li", static_cast<long>(n));
            Ref<AbstractReflectSession> victim = GetSession(id);
            if (victim()) victim()->EndSession();
            break;
         }
         case WHAT_END_SERVER:  EndServer(); return;
         case WHAT_REMOVE_PORT: (void) RemoveAcceptFactory(static_cast<uint16>(n)); return;
         case WHAT_LOW_MEMORY:  if (_alloc) _alloc->SetAllocationHasFailed(true); return;
         default: break;
      }
      DumbReflectSession::MessageReceivedFromGateway(msg, userData);
   }

private:
   MemoryAllocator * _alloc;
   uint64 _stallLimit;
   int _sendBufferSize;
};

class TestSessionFactory : public ReflectSessionFactory
{
public:
   TestSessionFactory(bool reflectToSelf = false, MemoryAllocator * alloc = nullptr, uint64 stallLimit = TIME_NEVER, int sendBufferSize = 0)
      : _reflectToSelf(reflectToSelf), _alloc(alloc), _stallLimit(stallLimit), _sendBufferSize(sendBufferSize) {}

   virtual AbstractReflectSession * CreateSession(const String &) override
   {
      TestSession * s = new TestSession(_alloc, _stallLimit, _sendBufferSize);
      s->SetReflectToSelf(_reflectToSelf);
      return s;
   }

private:
   bool _reflectToSelf;
   MemoryAllocator * _alloc;
   uint64 _stallLimit;
   int _sendBufferSize;
};

/** Connects to (port) and reads the welcome; -1 when either fails. */
inline int ConnectAndWelcome(uint16 port, const std::string & welcome)
{
   const int s = ServerThread::ConnectTo(port);
   if (s < 0) return -1;
   if (ReadBytes(s, welcome.size()) != welcome) {close(s); return -1;}
   return s;
}

}  // namespace norvex_test

#endif
