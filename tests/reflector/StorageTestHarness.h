// Test harness for the storage protocol over real loopback sockets.
//
// ForkedStorageServer builds a ReflectServer with a StorageReflectSessionFactory
// (optionally behind a FilterSessionFactory) on a kernel-chosen port, plus a
// control session over a socket pair, then forks: the child runs the server loop, so the server and
// the test's clients each stay single-threaded. The control connection asks
// the child for the state of its tree (node count, consistency, whether the
// shared record exists, its log lines) and ends it; the child's exit status tells whether it
// left its tree consistent and freed.
//
// TestClient speaks the framed message protocol with blocking waits bounded
// by time-outs; Sync() is the PING/PONG barrier.
#ifndef NORVEX_TESTS_STORAGETESTHARNESS_H
#define NORVEX_TESTS_STORAGETESTHARNESS_H

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "iogateway/MessageIOGateway.h"
#include "reflector/FilterSessionFactory.h"
#include "reflector/ReflectServer.h"
#include "reflector/StorageReflectSession.h"
#include "system/SetupSystem.h"
#include "util/Log.h"
#include "util/LogCallback.h"
#include "util/NetworkUtilityFunctions.h"
#include "util/TCPSocketDataIO.h"

#include "reflector/ShortStallDataIO.h"
#include "reflector/StorageTreeCheck.h"
#include "util/LoopbackSockets.h"

namespace norvex_test {

using namespace norvex;

constexpr uint32 CONTROL_STAT = FourCharCode("stat");
constexpr uint32 CONTROL_QUIT = FourCharCode("quit");

inline uint64 NowMillis() {return system_time() / 1000;}

// ---- the child's log capture and control session ----

/** Keeps the child's log lines until the control session reports them. */
class ChildLogCapture : public LogLineCallback
{
public:
   Queue<String> _lines;
protected:
   virtual void LogLine(int32, int, const char * line) override {(void) _lines.AddTail(String(line));}
};

inline ChildLogCapture *& GetChildLogCapture()
{
   static ChildLogCapture * _capture = nullptr;
   return _capture;
}

/** A storage session whose byte stream reports a short output-stall limit. */

class ShortStallStorageSession : public StorageReflectSession
{
public:
   explicit ShortStallStorageSession(uint64 limit) : _limit(limit) {}
   virtual DataIO * CreateDataIO(int socket) override {return NewObject<ShortStallDataIO>(socket, _limit);}
private:
   uint64 _limit;
};

class ShortStallStorageFactory : public ReflectSessionFactory
{
public:
   explicit ShortStallStorageFactory(uint64 limit) : _limit(limit) {}
   virtual AbstractReflectSession * CreateSession(const String &) override {return NewObject<ShortStallStorageSession>(_limit);}
private:
   uint64 _limit;
};

class ControlSession : public AbstractReflectSession
{
public:
   virtual const char * GetTypeName() const override {return "Control";}
   virtual void MessageReceivedFromSession(AbstractReflectSession &, const Ref<Message> &, void *) override {}  // broadcasts are not for us
   virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void *) override
   {
      if (msg()->what == CONTROL_QUIT) {EndServer(); return;}
      Ref<Message> reply = GetMessageFromPool(CONTROL_STAT);
      std::string why;
      const int32 nodes = CheckStorageTree(*GetOwner(), why);
      (void) reply()->AddInt32("nodes", nodes);
      (void) reply()->AddString("why", why.c_str());
      (void) reply()->AddBool("shared", GetSharedRoot(*GetOwner()) != nullptr);
      (void) reply()->AddInt32("sessions", static_cast<int32>(GetNumSessions()) - 1);
      ChildLogCapture * capture = GetChildLogCapture();
      String line;
      while ((capture) && (capture->_lines.RemoveHead(line) == STATUS_OK)) (void) reply()->AddString("log", line);
      (void) AddOutgoingMessage(reply);
   }
};

struct ServerOptions
{
   std::vector<std::pair<std::string, std::string> > centralStrings;  // e.g. {"priv0", "127.*"}
   int32 maxNodes = -1;                   // "!Mns" when >= 0
   bool useFilterFactory = false;         // storage factory behind a FilterSessionFactory
   uint32 maxIncomingMessageSize = NO_LIMIT;
   int consoleLogLevel = LOG_CRITICAL_ERROR;  // the child's console log level
   uint64 outputStallLimit = 0;           // when not 0: sessions with this output-stall limit (microseconds)
   bool serverLogging = false;            // the server loop's own log lines
};

class TestClient;

class ForkedStorageServer
{
public:
   ForkedStorageServer();
   ~ForkedStorageServer();

   bool Start(const ServerOptions & options = ServerOptions());

   /** Ends the child through the control port; its exit status (0: clean), -1 when it had to be killed. */
   int Stop();

   uint16 GetPort() const {return _port;}

   /** The child's control connection (a socket pair given to the server as a session). */
   TestClient & GetControl() {return *_control;}

private:
   pid_t _pid;
   uint16 _port;
   TestClient * _control;
};

// ---- the client ----

class TestClient : public AbstractGatewayMessageReceiver
{
public:
   TestClient() : _gateway(NewObject<MessageIOGateway>()), _pingCounter(0) {}
   virtual ~TestClient() {Close();}

   bool Connect(uint16 port)
   {
      const int sock = norvex::Connect(kLoopbackIP, port, nullptr, nullptr, true, 5000000);
      if (sock < 0) return false;
      AdoptSocket(sock);
      return true;
   }

   /** Connects from the loopback address (localIP) (127.0.0.2 and so on: the server sees another host). */
   bool ConnectFrom(uint32 localIP, uint16 port)
   {
      const int sock = socket(AF_INET, SOCK_STREAM, 0);
      if (sock < 0) return false;
      struct sockaddr_in local = {};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(localIP);
      struct sockaddr_in remote = {};
      remote.sin_family = AF_INET;
      remote.sin_port = htons(port);
      remote.sin_addr.s_addr = htonl(kLoopbackIP);
      if ((bind(sock, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) != 0) ||
          (connect(sock, reinterpret_cast<struct sockaddr *>(&remote), sizeof(remote)) != 0)) {close(sock); return false;}
      AdoptSocket(sock);
      return true;
   }

   void AdoptSocket(int sock) {_gateway()->SetDataIO(Ref<DataIO>(NewObject<TCPSocketDataIO>(sock, false)));}

   void Close() {if (_gateway()) _gateway()->SetDataIO(Ref<DataIO>());}

   bool IsConnected() const {return (_gateway()) && (_gateway()->GetDataIO() != nullptr) && (!_gateway()->IsHosed());}

   /** Queues (msg) and writes until everything is sent (bounded wait). */
   bool Send(const Ref<Message> & msg)
   {
      if ((!IsConnected()) || (_gateway()->AddOutgoingMessage(msg) != STATUS_OK)) return false;
      const uint64 deadline = NowMillis() + 10000;
      while (_gateway()->HasBytesToOutput())
      {
         if (_gateway()->DoOutput() < 0) return false;
         if (!_gateway()->HasBytesToOutput()) break;
         // Keep reading while we wait, so a server that writes to us never blocks us both.
         (void) WaitFor(GetSocket(), POLLOUT | POLLIN, 100);
         if (ReadAvailable() < 0) return false;
         if (NowMillis() > deadline) return false;
      }
      return true;
   }

   bool Send(uint32 what) {return Send(GetMessageFromPool(what));}

   /** Reads what is there now; -1 when the connection is gone. */
   int32 ReadAvailable()
   {
      if (!IsConnected()) return -1;
      int32 total = 0;
      while (true)
      {
         const int32 r = _gateway()->DoInput(*this, 1024 * 1024);
         if (r < 0) return -1;
         if (r == 0) break;
         total += r;
      }
      return total;
   }

   /** Waits up to (millis) for one more message; null on time-out or disconnect. */
   Ref<Message> WaitForMessage(uint32 millis = 10000)
   {
      const uint64 deadline = NowMillis() + millis;
      while (_received.GetNumItems() == 0)
      {
         const uint64 now = NowMillis();
         if (now >= deadline) return Ref<Message>();
         if (WaitFor(GetSocket(), POLLIN, static_cast<int>(deadline - now)) == 0) continue;
         if (ReadAvailable() < 0) {if (_received.GetNumItems() == 0) return Ref<Message>(); break;}
      }
      Ref<Message> m;
      (void) _received.RemoveHead(m);
      return m;
   }

   /** PING/PONG barrier: everything the server queued for us before the PONG is returned, in order. */
   std::vector<Ref<Message> > Sync(uint32 millis = 20000)
   {
      std::vector<Ref<Message> > got;
      Ref<Message> ping = GetMessageFromPool(PR_COMMAND_PING);
      const int32 tag = ++_pingCounter;
      (void) ping()->AddInt32("_syncTag", tag);
      if (!Send(ping)) {_syncFailed = true; return got;}
      const uint64 deadline = NowMillis() + millis;
      while (NowMillis() < deadline)
      {
         Ref<Message> m = WaitForMessage(static_cast<uint32>(deadline - NowMillis()));
         if (m() == nullptr) break;
         int32 t;
         if ((m()->what == PR_RESULT_PONG) && (m()->FindInt32("_syncTag", &t) == STATUS_OK) && (t == tag)) return got;
         got.push_back(m);
      }
      _syncFailed = true;
      return got;
   }

   /** True when the connection is closed by the server within (millis). */
   bool WaitForDisconnect(uint32 millis = 10000)
   {
      const uint64 deadline = NowMillis() + millis;
      while (NowMillis() < deadline)
      {
         if (WaitFor(GetSocket(), POLLIN, 100) == 0) continue;
         if (ReadAvailable() < 0) return true;
      }
      return false;
   }

   bool SyncFailed() const {return _syncFailed;}
   int GetSocket() const {return (_gateway()) && (_gateway()->GetDataIO()) ? _gateway()->GetDataIO()->GetSelectSocket() : -1;}
   MessageIOGateway * GetGateway() const {return _gateway();}

   virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void *) override {(void) _received.AddTail(msg);}

   static constexpr uint32 kLoopbackIP = 0x7F000001;

private:
   Ref<MessageIOGateway> _gateway;
   Queue<Ref<Message> > _received;
   int32 _pingCounter;
   bool _syncFailed = false;
};

inline ForkedStorageServer::ForkedStorageServer() : _pid(-1), _port(0), _control(new TestClient) {}

inline ForkedStorageServer::~ForkedStorageServer()
{
   (void) Stop();
   delete _control;
}

inline bool ForkedStorageServer::Start(const ServerOptions & options)
{
   int pair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;

   fflush(stdout);
   fflush(stderr);
   _pid = fork();
   if (_pid == 0)
   {
      // The child builds and runs the server; it tells the parent its port over the pair.
      close(pair[0]);
      (void) SetConsoleLogLevel(options.consoleLogLevel);
      GetChildLogCapture() = new ChildLogCapture;
      (void) PutLogCallback(LogCallbackRef(GetChildLogCapture()));

      int exitCode = 3;
      {
         ReflectServer server;
         server.SetDoLogging(options.serverLogging);
         for (const auto & kv : options.centralStrings) (void) server.GetCentralState().AddString(kv.first.c_str(), kv.second.c_str());
         if (options.maxNodes >= 0) (void) server.GetCentralState().AddInt32(PR_NAME_MAX_NODES_PER_SESSION, options.maxNodes);

         Ref<StorageReflectSessionFactory> storage(NewObject<StorageReflectSessionFactory>());
         storage()->SetMaxIncomingMessageSize(options.maxIncomingMessageSize);
         Ref<ReflectSessionFactory> factory = storage;
         if (options.outputStallLimit != 0) factory.SetRef(NewObject<ShortStallStorageFactory>(options.outputStallLimit));
         if (options.useFilterFactory) factory.SetRef(NewObject<FilterSessionFactory>(Ref<ReflectSessionFactory>(storage)));

         uint16 port = 0;
         if ((server.PutAcceptFactoryAndGetPort(0, factory, port) == STATUS_OK) &&
             (send(pair[1], &port, sizeof(port), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(port))) &&
             (server.AddNewSession(Ref<AbstractReflectSession>(NewObject<ControlSession>()), pair[1]) == STATUS_OK))
         {
            const status_t ret = server.ServerProcessLoop();
            server.Cleanup();
            const bool sharedGone = (GetSharedRoot(server) == nullptr) && (!server.GetCentralState().HasName(SRS_SHARED_DATA));
            exitCode = ((ret == STATUS_OK) && (sharedGone)) ? 0 : 4;
         }
         else server.Cleanup();
      }
      fflush(stdout);
      // exit(), not _exit(): under the sanitizers the leak check of the server process runs here.
      exit(exitCode);
   }
   close(pair[1]);
   if (_pid < 0) {close(pair[0]); return false;}

   uint16 port = 0;
   if ((WaitFor(pair[0], POLLIN, 10000) == 0) || (recv(pair[0], &port, sizeof(port), MSG_WAITALL) != static_cast<ssize_t>(sizeof(port)))) {close(pair[0]); return false;}
   _port = port;
   _control->AdoptSocket(pair[0]);
   return true;
}

inline int ForkedStorageServer::Stop()
{
   if (_pid <= 0) return -1;
   (void) _control->Send(CONTROL_QUIT);
   int status = 0;
   const uint64 deadline = NowMillis() + 20000;
   pid_t r = 0;
   while (((r = waitpid(_pid, &status, WNOHANG)) == 0) && (NowMillis() < deadline)) usleep(2000);
   _control->Close();
   if (r == 0)
   {
      kill(_pid, SIGKILL);
      (void) waitpid(_pid, &status, 0);
      _pid = -1;
      return -1;
   }
   _pid = -1;
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/** The child's tree state through a fresh control connection. */
struct TreeState
{
   int32 nodes = -2;
   std::string why;
   bool shared = false;
   int32 sessions = -1;
   std::vector<std::string> log;   // the child's log lines since the last look
   bool Logged(const std::string & text) const
   {
      for (const std::string & l : log) if (l.find(text) != std::string::npos) return true;
      return false;
   }
};

inline TreeState GetTreeState(ForkedStorageServer & server)
{
   TreeState st;
   TestClient & control = server.GetControl();
   if (!control.Send(CONTROL_STAT)) return st;
   Ref<Message> m = control.WaitForMessage();
   if (m() == nullptr) return st;
   (void) m()->FindInt32("nodes", &st.nodes);
   const char * why;
   if (m()->FindString("why", &why) == STATUS_OK) st.why = why;
   (void) m()->FindBool("shared", &st.shared);
   (void) m()->FindInt32("sessions", &st.sessions);
   const char * line;
   for (uint32 i = 0; m()->FindString("log", i, &line) == STATUS_OK; i++) st.log.push_back(line);
   return st;
}


// ---- message helpers for the protocol tests ----

/** A payload message: what 'Tpay', int32 "v". */
inline Ref<Message> Payload(int32 v)
{
   Ref<Message> m = GetMessageFromPool(FourCharCode("Tpay"));
   (void) m()->AddInt32("v", v);
   return m;
}

inline int32 PayloadValue(const Ref<Message> & m)
{
   int32 v = -999;
   if (m()) (void) m()->FindInt32("v", &v);
   return v;
}

/** A command with string field "!SnKy" holding (keys). */
inline Ref<Message> KeysCommand(uint32 what, const std::vector<std::string> & keys)
{
   Ref<Message> m = GetMessageFromPool(what);
   for (const std::string & k : keys) (void) m()->AddString(PR_NAME_KEYS, k.c_str());
   return m;
}

/** PR_COMMAND_SETDATA with one payload per path. */
inline Ref<Message> SetDataCommand(const std::vector<std::pair<std::string, Ref<Message> > > & items)
{
   Ref<Message> m = GetMessageFromPool(PR_COMMAND_SETDATA);
   for (const auto & it : items) (void) m()->AddMessage(it.first.c_str(), it.second);
   return m;
}

inline Ref<Message> SetParamsCommand(const std::vector<std::string> & boolNames)
{
   Ref<Message> m = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
   for (const std::string & n : boolNames) (void) m()->AddBool(n.c_str(), true);
   return m;
}

inline std::vector<Ref<Message> > OfWhat(const std::vector<Ref<Message> > & msgs, uint32 what)
{
   std::vector<Ref<Message> > ret;
   for (const Ref<Message> & m : msgs) if (m()->what == what) ret.push_back(m);
   return ret;
}

/** The names of the message-typed fields of (m), in order. */
inline std::vector<std::string> MessageFieldNames(const Message & m)
{
   std::vector<std::string> ret;
   MessageFieldNameIterator it = m.GetFieldNameIterator(TYPE_MESSAGE);
   const String * n;
   while ((n = it.GetNextFieldNameString()) != nullptr) ret.push_back((*n)());
   return ret;
}

/** The string values of field (name) of (m). */
inline std::vector<std::string> Strings(const Message & m, const char * name)
{
   std::vector<std::string> ret;
   const char * s;
   for (uint32 i = 0; m.FindString(name, i, &s) == STATUS_OK; i++) ret.push_back(s);
   return ret;
}

/** The payload values ("v") of message field (name) of (m), in order. */
inline std::vector<int32> Values(const Message & m, const char * name)
{
   std::vector<int32> ret;
   Ref<Message> sub;
   for (uint32 i = 0; m.FindMessage(name, i, sub) == STATUS_OK; i++) ret.push_back(PayloadValue(sub));
   return ret;
}

/** The path of the client's own session node ("!Root"), asked with PR_COMMAND_GETPARAMETERS. */
inline std::string RootOf(TestClient & c)
{
   if (!c.Send(PR_COMMAND_GETPARAMETERS)) return std::string();
   for (const Ref<Message> & m : c.Sync())
   {
      const char * root;
      if ((m()->what == PR_RESULT_PARAMETERS) && (m()->FindString(PR_NAME_SESSION_ROOT, &root) == STATUS_OK)) return root;
   }
   return std::string();
}

}  // namespace norvex_test

#endif
