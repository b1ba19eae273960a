// Helpers for the tests that run the built programs: a child process with its
// output in files, a chat client over a real TCP connection, a norvexd on a
// free loopback port, and a bot folder (data files, fake fortune, a link to
// the chattrix program). Every wait is bounded.
#ifndef NORVEX_TESTS_E2ESUPPORT_H
#define NORVEX_TESTS_E2ESUPPORT_H

#include "BotTestSupport.h"

#include "iogateway/MessageIOGateway.h"
#include "regex/PathMatcher.h"
#include "util/LoopbackSockets.h"
#include "util/NetworkUtilityFunctions.h"
#include "util/TCPSocketDataIO.h"

#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <random>
#include <sys/wait.h>
#include <thread>

namespace bot_test {

inline std::string BinaryDir()
{
   const char * env = getenv("NORVEX_BINARY_DIR");
   return env ? env : NORVEX_BINARY_DIR;
}

inline bool FileExists(const std::string & path) {return access(path.c_str(), X_OK) == 0;}

inline std::chrono::steady_clock::time_point Deadline(int millis) {return std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);}

/** A child process; its standard output and error go to files. Killed when it goes away. */
class Process
{
public:
   Process() {}
   ~Process() {Kill();}
   Process(const Process &) = delete;
   Process & operator=(const Process &) = delete;

   bool Start(const std::vector<std::string> & argv, const std::string & outFile, const std::string & pathPrefix = "")
   {
      _outFile = outFile;
      _status = -1;
      _pid = fork();
      if (_pid < 0) return false;
      if (_pid == 0)
      {
         const int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         if (fd >= 0) {(void) dup2(fd, 1); (void) dup2(fd, 2);}
         // The child gets none of the test's sockets (a listener it held would keep listening).
         for (int i = 3; i < 1024; i++) (void) close(i);
         if (pathPrefix.empty() == false) (void) setenv("PATH", (pathPrefix + ":/usr/bin:/bin").c_str(), 1);
         std::vector<char *> args;
         for (const std::string & a : argv) args.push_back(const_cast<char *>(a.c_str()));
         args.push_back(nullptr);
         execv(args[0], args.data());
         _exit(127);
      }
      return true;
   }

   /** Waits up to (millis) for the end; true when it ended (Status() then holds its exit status). */
   bool Wait(int millis)
   {
      if (_pid <= 0) return true;
      const auto end = Deadline(millis);
      for (;;)
      {
         int st = 0;
         const pid_t r = waitpid(_pid, &st, WNOHANG);
         if (r == _pid)
         {
            _status = WIFEXITED(st) ? WEXITSTATUS(st) : (128 + WTERMSIG(st));
            _pid = -1;
            return true;
         }
         if (std::chrono::steady_clock::now() >= end) return false;
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
   }

   bool Running() {return (_pid > 0) && (Wait(0) == false);}

   void Kill(int sig = SIGKILL)
   {
      if (_pid > 0)
      {
         (void) kill(_pid, sig);
         (void) Wait(10000);
      }
   }

   int Status() const {return _status;}
   std::string Output() const {return ReadFile(_outFile);}

   /** Waits until the output holds (text). */
   bool WaitForOutput(const std::string & text, int millis)
   {
      const auto end = Deadline(millis);
      while (Output().find(text) == std::string::npos)
      {
         if (std::chrono::steady_clock::now() >= end) return false;
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return true;
   }

private:
   pid_t _pid = -1;
   int _status = -1;
   std::string _outFile;
};

/** A norvexd listening on a free port below 32768. */
class Server
{
public:
   explicit Server(const std::string & logFile) : _logFile(logFile) {}

   static std::string Binary() {return BinaryDir() + "/norvexd";}
   static bool Available() {return FileExists(Binary());}

   /** Starts on (port), or on a free port when (port) is 0. */
   bool Start(norvex::uint16 port = 0)
   {
      std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
      for (int attempt = 0; attempt < 50; attempt++)
      {
         const norvex::uint16 p = port ? port : static_cast<norvex::uint16>(20000 + (rng() % 12000));
         if ((port == 0) && (PortIsFree(p) == false)) continue;
         if (_proc.Start({Binary(), "port=" + std::to_string(p)}, _logFile) == false) return false;
         const auto end = Deadline(10000);
         while (std::chrono::steady_clock::now() < end)
         {
            if (_proc.Running() == false) break;   // the port was taken meanwhile
            const int s = norvex::Connect(norvex_test::kLoopback, p, nullptr, nullptr, true, 1000000);
            if (s >= 0)
            {
               norvex::CloseSocket(s);
               _port = p;
               return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
         _proc.Kill();
         if (port) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      return false;
   }

   void Stop() {_proc.Kill();}
   norvex::uint16 Port() const {return _port;}
   std::string Address() const {return "127.0.0.1:" + std::to_string(_port);}

private:
   static bool PortIsFree(norvex::uint16 p)
   {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      if (s < 0) return false;
      struct sockaddr_in sa = {};
      sa.sin_family = AF_INET;
      sa.sin_port   = htons(p);
      const bool ok = (bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0);
      close(s);
      return ok;
   }

   std::string _logFile;
   Process _proc;
   norvex::uint16 _port = 0;
};

/** A chat client of the talvora conventions over one TCP connection. */
class Client : public norvex::AbstractGatewayMessageReceiver
{
public:
   Client() {}
   Client(const Client &) = delete;
   Client & operator=(const Client &) = delete;

   /** Connects to the server at (port) (or takes an accepted socket). */
   bool Connect(norvex::uint16 port)
   {
      const int s = norvex::Connect(norvex_test::kLoopback, port, nullptr, nullptr, true, 5000000);
      return (s >= 0) && Adopt(s);
   }
   bool Adopt(int sock)
   {
      _gw.SetDataIO(Ref<norvex::DataIO>(new norvex::TCPSocketDataIO(sock, false)));
      _sock = sock;
      _closed = false;
      return true;
   }
   void Close() {_gw.SetDataIO(Ref<norvex::DataIO>()); _sock = -1; _closed = true;}

   virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void *) {_inbox.push_back(msg);}

   void Send(const Ref<Message> & m)
   {
      (void) _gw.AddOutgoingMessage(m);
      const auto end = Deadline(5000);
      while ((_gw.HasBytesToOutput()) && (std::chrono::steady_clock::now() < end))
      {
         if (_gw.DoOutput() < 0) return;
         if (_gw.HasBytesToOutput()) (void) norvex_test::WaitFor(_sock, POLLOUT, 100);
      }
   }

   /** The first message received that (pred) accepts (taken out of the inbox), or null after (millis). */
   Ref<Message> WaitFor(const std::function<bool(const Message &)> & pred, int millis = 10000)
   {
      const auto end = Deadline(millis);
      for (;;)
      {
         for (std::deque<Ref<Message> >::iterator it = _inbox.begin(); it != _inbox.end(); ++it)
         {
            if (pred(*(*it)()))
            {
               Ref<Message> m = *it;
               _inbox.erase(it);
               return m;
            }
         }
         const auto now = std::chrono::steady_clock::now();
         if ((now >= end) || (_closed)) return Ref<Message>();
         const int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
         if (norvex_test::WaitFor(_sock, POLLIN, (wait > 100) ? 100 : wait) != 0)
         {
            if (_gw.DoInput(*this) < 0) _closed = true;
         }
      }
   }

   /** True when the peer closed the connection within (millis). */
   bool WaitForClose(int millis)
   {
      (void) WaitFor([](const Message &) {return false;}, millis);
      return _closed;
   }

   /** The next chat text that (pred) accepts. */
   Sent WaitForChat(const std::function<bool(const Sent &)> & pred, int millis = 10000)
   {
      Ref<Message> m = WaitFor([&](const Message & msg) {
         if (msg.what != TalvoraBot::TALVORA_CHAT_TEXT) return false;
         Ref<Message> copy = norvex::GetMessageFromPool(msg);
         return pred(ReadSent(copy));
      }, millis);
      return m() ? ReadSent(m) : Sent();
   }
   /** The next chat text from (sessionID). */
   Sent WaitForChatFrom(const std::string & sessionID, int millis = 10000)
   {
      return WaitForChat([&](const Sent & s) {return s.session == sessionID;}, millis);
   }

   /** Publishes the name, asks for the own session ID and (when asked)
     * subscribes to every name node. False when no ID arrives. */
   bool Login(const char * name, bool subscribe = true)
   {
      if (subscribe)
      {
         Ref<Message> sub = norvex::GetMessageFromPool(norvex::PR_COMMAND_SETPARAMETERS);
         (void) sub()->AddBool("SUBSCRIBE:talvora/name", true);
         Send(sub);
      }
      SetName(name);
      Send(norvex::GetMessageFromPool(norvex::PR_COMMAND_GETPARAMETERS));
      Ref<Message> params = WaitFor([](const Message & m) {return m.what == norvex::PR_RESULT_PARAMETERS;});
      const char * root;
      if ((params() == nullptr) || (params()->FindString("!Root", &root) != norvex::STATUS_OK)) return false;
      _sessionID = strrchr(root, '/') + 1;
      return true;
   }

   void SetName(const char * name)
   {
      Ref<Message> rec = norvex::GetMessageFromPool(0);
      (void) rec()->AddString("name", name);
      (void) rec()->AddInt32("port", 0);
      (void) rec()->AddBool("bot", false);
      Ref<Message> set = norvex::GetMessageFromPool(norvex::PR_COMMAND_SETDATA);
      (void) set()->AddMessage("talvora/name", rec);
      Send(set);
   }

   /** The session ID of the first name node published under (name), seen through the subscription. */
   std::string WaitForNameNode(const char * name, int millis = 10000)
   {
      std::string sid;
      const std::string want(name);
      (void) WaitFor([&](const Message & m) {
         if (m.what != norvex::PR_RESULT_DATAITEMS) return false;
         norvex::MessageFieldNameIterator it = m.GetFieldNameIterator(norvex::TYPE_MESSAGE);
         const String * n;
         while ((n = it.GetNextFieldNameString()) != nullptr)
         {
            Message rec;
            const char * v;
            if ((m.FindMessage(*n, rec) == norvex::STATUS_OK) && (rec.FindString("name", &v) == norvex::STATUS_OK) && (want == v))
            {
               sid = norvex::GetPathClauseString(2, n->Cstr())();
               return true;
            }
         }
         return false;
      }, millis);
      return sid;
   }

   void Chat(const std::string & toSession, const std::string & text)
   {
      Ref<Message> m = norvex::GetMessageFromPool(TalvoraBot::TALVORA_CHAT_TEXT);
      (void) m()->AddString("!SnKy", toSession.empty() ? "/*/*/talvora" : ("/*/" + toSession + "/talvora").c_str());
      (void) m()->AddString("session", _sessionID.c_str());
      (void) m()->AddString("text", text.c_str());
      if (toSession.empty() == false) (void) m()->AddBool("private", true);
      Send(m);
   }

   /** Sends a private text to the bot and returns its first reply. */
   Sent Ask(const std::string & botSession, const std::string & text, int millis = 10000)
   {
      Chat(botSession, text);
      return WaitForChatFrom(botSession, millis);
   }

   const std::string & SessionID() const {return _sessionID;}
   bool IsClosed() const {return _closed;}
   void ClearInbox() {_inbox.clear();}

private:
   norvex::MessageIOGateway _gw;
   int _sock = -1;
   bool _closed = true;
   std::deque<Ref<Message> > _inbox;
   std::string _sessionID;
};

/** A scratch folder set up to run chattrix from: the program linked in, data files, fake fortune. */
class BotFolder : public ScratchFolder
{
public:
   static std::string Binary() {return BinaryDir() + "/chattrix";}

   BotFolder()
   {
      EXPECT_EQ(symlink(Binary().c_str(), Path("chattrix").c_str()), 0);
      Write("BotData/motd/motd", "Welcome to the test server.\n");
      Write("BotData/faq/install", "Unpack it.\nRun it.\n");
      Write("BotData/commands/help", "I know: seen, time, gmtime, itime, messages, catsup, email, gimme, fortune.\n");
      Write("BotData/email/orlim", "orlim@example.org\n");
      SetFortune("You will pass this test.\n");
   }

   /** Starts the bot by its path in this folder, with (args) after the program name. */
   bool StartBot(Process & p, const std::vector<std::string> & args)
   {
      std::vector<std::string> argv = {Path("chattrix")};
      argv.insert(argv.end(), args.begin(), args.end());
      return p.Start(argv, Path("bot.out"), Path("bin"));
   }
};

}  // namespace bot_test

#endif
