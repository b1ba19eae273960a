// The built norvexd run as a process and used by clients: bans, requires and
// session limits at accept time, the remapping of addresses and privileges,
// the node limit, the message-size limit, bandwidth limits, and daemon mode.
//
// Loopback clients are seen with the address given by "localhost=", so the
// address patterns below can name them.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "NorvexdProcess.h"
#include "reflector/StorageReflectConstants.h"

using namespace norvex;
using namespace norvex_test;

namespace {

// The case tables below spell this address out again in their patterns and expected log lines, so
// a change here has to be made in those tables too.
const char * const kClientAddress = "10.9.8.7";

// Puts the arguments that the helpers below rely on before those of the case: display=debug
// because the tests match log lines in the output, and catchsignals because StopCleanly expects
// SIGTERM to lead to a normal exit. With port=0 no port number is fixed here; StartServer reads
// the real one from the log.
std::vector<std::string> With(std::vector<std::string> args)
{
   // (args) is this function's own copy, so the caller's list stays as it was. {"ban=11.*.*.*"}
   // becomes five arguments, with the ban last.
   args.insert(args.begin(), {"port=0", "display=debug", "catchsignals", std::string("localhost=") + kClientAddress});
   return args;
}

// ASSERT_TRUE returns only from this helper, so after a failed signal the calling test still goes
// on with its next statement.
void StopCleanly(NorvexdProcess & proc)
{
   ASSERT_TRUE(proc.Signal(SIGTERM));
   // ExitStatus gives -1 for a process ended by a signal, so 0 shows that the server handled
   // SIGTERM and left by itself. The pipe is drained once more after the exit, so the next check
   // needs no waiting.
   EXPECT_EQ(proc.ExitStatus(), 0) << proc.Output();
   EXPECT_NE(proc.Output().find("Server process exiting.\n"), std::string::npos) << proc.Output();
}

// Starts norvexd with (args) and returns its port (0 on failure).
uint16_t StartServer(NorvexdProcess & proc, const std::vector<std::string> & args, const std::string & dir = "/tmp")
{
   // A failed start and a time-out both give 0, which the tests check before they connect. A
   // process that did start is killed when (proc) goes.
   if (!proc.Start(With(args), dir)) return 0;
   const std::vector<uint16_t> ports = proc.WaitForPorts();
   // Just one port is expected; a log line naming two would count as a failure.
   return (ports.size() == 1) ? ports[0] : 0;
}

// Sends a ping and waits for its pong; false when the connection is gone or nothing came back.
bool Ping(TestClient & client, double seconds = 10.0)
{
   Message ping(PR_COMMAND_PING);
   // Send alone proves little, as it can succeed once the system has taken the bytes. The pong is
   // what shows that the server has a working session for this client. Other messages that arrive
   // before it are dropped.
   if ((ping.AddString("x", "y") != STATUS_OK) || (!client.Send(ping))) return false;
   return client.ReceiveWhat(PR_RESULT_PONG, seconds)() != nullptr;
}

// The client's parameters as the server reports them.
Ref<Message> GetParameters(TestClient & client)
{
   Message get(PR_COMMAND_GETPARAMETERS);
   // The result is a null Ref both when sending fails and when no answer comes within the default
   // ten seconds, so callers have to check it.
   if (!client.Send(get)) return Ref<Message>();
   return client.ReceiveWhat(PR_RESULT_PARAMETERS);
}

}  // namespace

struct AdmissionCase
{
   // Added after the common arguments of With.
   std::vector<std::string> args;
   bool admitted;
   // Has to be set when (admitted) is false, because it is then made into a std::string to search
   // for.
   const char * logLine;  // the refusal line, or null
};

TEST(NorvexdClients, BansAndRequiresAtAccept)
{
   const AdmissionCase cases[] = {
      {{},                                         true,  nullptr},
      {{"ban=10.9.*.*"},                           false, "Connection from [10.9.8.7] matches ban pattern [10.9.*.*], access denied.\n"},
      {{"ban=11.*.*.*"},                           true,  nullptr},
      {{"ban=11.*.*.*", "ban=10.9.8.7"},           false, "Connection from [10.9.8.7] matches ban pattern [10.9.8.7], access denied.\n"},
      {{"require=10.9.8.7"},                       true,  nullptr},
      {{"require=11.*.*.*"},                       false, "Connection from [10.9.8.7] doesn't match any require pattern, access denied.\n"},
      {{"require=11.*.*.*", "require=10.*"},       true,  nullptr},
      {{"require=10.*.*.*", "ban=10.9.8.*"},       false, "Connection from [10.9.8.7] matches ban pattern [10.9.8.*], access denied.\n"},
      {{"maxsessions=0"},                          false, "Connection from [10.9.8.7] refused (all 0 sessions slots are in use).\n"},
   };
   for (const AdmissionCase & c : cases)
   {
      // Each case gets a new process, so no session or pattern carries over. Its destructor kills
      // the server if an ASSERT leaves the test early.
      NorvexdProcess proc;
      const uint16_t port = StartServer(proc, c.args);
      ASSERT_NE(port, 0) << proc.Output();
      TestClient client;
      // This holds for refused clients too: the TCP connection is made first, and the refusal
      // shows as the server closing it.
      ASSERT_TRUE(client.Connect(port));
      if (c.admitted) EXPECT_TRUE(Ping(client)) << proc.Output();
      else
      {
         EXPECT_TRUE(client.WaitForClose()) << proc.Output();
         // The close and the log text come by different ways, so the text may still be on its way
         // when the close is seen.
         EXPECT_TRUE(proc.WaitForOutput(c.logLine)) << c.logLine << "\n" << proc.Output();
      }
      StopCleanly(proc);
   }
}

TEST(NorvexdClients, SessionLimits)
{
   struct LimitCase { const char * arg; const char * logLine; };
   // Both limits turn away the third client, because all clients here show the same host address.
   const LimitCase cases[] = {
      {"maxsessions=2",        "Connection from [10.9.8.7] refused (all 2 sessions slots are in use).\n"},
      {"maxsessionsperhost=2", "Connection from [10.9.8.7] refused (host already has 2 sessions open).\n"},
   };
   for (const LimitCase & c : cases)
   {
      NorvexdProcess proc;
      const uint16_t port = StartServer(proc, {c.arg});
      ASSERT_NE(port, 0) << proc.Output();
      TestClient a, b, refused;
      ASSERT_TRUE(a.Connect(port));
      // The answer shows that this session is in place. A finished connect alone does not, and
      // without the ping the third client might be handled before the first two are counted.
      ASSERT_TRUE(Ping(a));
      ASSERT_TRUE(b.Connect(port));
      ASSERT_TRUE(Ping(b));
      ASSERT_TRUE(refused.Connect(port));
      EXPECT_TRUE(refused.WaitForClose()) << proc.Output();
      EXPECT_TRUE(proc.WaitForOutput(c.logLine)) << proc.Output();

      // A place that comes free is taken by the next client.
      a.Close();
      // The server learns of the closed connection at a time of its own, so early attempts may
      // still be refused. Each attempt uses a new client that closes at the end of the attempt,
      // and (b) stays open, so there is one free place to win.
      EXPECT_TRUE(WaitUntil([&]() {
         TestClient next;
         return next.Connect(port) && Ping(next, 1.0);
      })) << proc.Output();
      StopCleanly(proc);
   }
}

TEST(NorvexdClients, RemapAndPrivileges)
{
   struct PrivilegeCase { std::vector<std::string> args; int32 expectedBits; const char * expectedHost; };
   // The bits add up: privkick gives 1, while privban and privunban together give 6 (2 + 4), and
   // -1 has all bits set. The last two rows show that privilege patterns are matched against the
   // remapped name: "gateway" gets the bit, the original address does not.
   const PrivilegeCase cases[] = {
      {{},                                                 0,      "10.9.8.7"},
      {{"privkick=10.9.8.7"},                              1,      "10.9.8.7"},
      {{"privban=10.9.*", "privunban=10.9.8.7"},           6,      "10.9.8.7"},
      {{"privkick=11.*", "privkick=10.*"},                 1,      "10.9.8.7"},
      {{"privall=*"},                                      -1,     "10.9.8.7"},
      {{"remap=10.9.8.7=gateway"},                         0,      "gateway"},
      {{"remap=10.9.8.7=gateway", "privkick=gateway"},     1,      "gateway"},
      {{"remap=10.9.8.7=gateway", "privkick=10.9.8.7"},    0,      "gateway"},
   };
   for (const PrivilegeCase & c : cases)
   {
      NorvexdProcess proc;
      const uint16_t port = StartServer(proc, c.args);
      ASSERT_NE(port, 0) << proc.Output();
      TestClient client;
      ASSERT_TRUE(client.Connect(port));
      Ref<Message> params = GetParameters(client);
      ASSERT_NE(params(), nullptr) << proc.Output();
      int32 bits = 0;
      // With no privileges the field is expected to be absent, not present with 0. That branch
      // prints the argument count because its first row has no args[0] to show.
      if (c.expectedBits != 0)
      {
         ASSERT_EQ(params()->FindInt32(PR_NAME_PRIVILEGE_BITS, &bits), STATUS_OK) << c.args[0];
      }
      else EXPECT_FALSE(params()->HasName(PR_NAME_PRIVILEGE_BITS)) << c.args.size();
      EXPECT_EQ(bits, c.expectedBits);
      const char * root;
      ASSERT_EQ(params()->FindString(PR_NAME_SESSION_ROOT, &root), STATUS_OK);
      // Position 0 means that the root starts with the host, as in "/gateway/". The closing slash
      // keeps a longer host name from matching.
      EXPECT_EQ(std::string(root).find(std::string("/") + c.expectedHost + "/"), 0u) << root;
      StopCleanly(proc);
   }
}

TEST(NorvexdClients, NodeLimitPerSession)
{
   struct NodeCase { std::vector<std::string> args; uint32 expectedNodes; };
   // A limit of 0 stores nothing, while -1 gives the same result as no argument: all five nodes.
   const NodeCase cases[] = {{{"maxnodespersession=3"}, 3}, {{"maxnodespersession=0"}, 0}, {{"maxnodespersession=-1"}, 5}, {{}, 5}};
   for (const NodeCase & c : cases)
   {
      NorvexdProcess proc;
      const uint16_t port = StartServer(proc, c.args);
      ASSERT_NE(port, 0) << proc.Output();
      TestClient client;
      ASSERT_TRUE(client.Connect(port));
      // All five nodes travel in one message, so the limit of 3 has to take effect partway through
      // it: three are kept and the rest left out.
      Message set(PR_COMMAND_SETDATA);
      for (int i = 0; i < 5; i++)
      {
         Message data(1234);
         ASSERT_EQ(data.AddInt32("i", i), STATUS_OK);
         ASSERT_EQ(set.AddMessage(String("node") << i, data), STATUS_OK);
      }
      ASSERT_TRUE(client.Send(set));

      ASSERT_TRUE(Ping(client));  // the nodes are in place once this comes back

      // A second client reads them (a client's own nodes are not in its query
      // results); the answers to its query come before the answer to its ping.
      TestClient reader;
      ASSERT_TRUE(reader.Connect(port));
      Message get(PR_COMMAND_GETDATA);
      ASSERT_EQ(get.AddString(PR_NAME_KEYS, "node*"), STATUS_OK);
      ASSERT_TRUE(reader.Send(get));
      // Ping() would not do here, since its ReceiveWhat drops the data items that come before the
      // pong.
      Message ping(PR_COMMAND_PING);
      ASSERT_TRUE(reader.Send(ping));
      uint32 found = 0;
      while (true)
      {
         Ref<Message> m = reader.Receive();
         ASSERT_NE(m(), nullptr) << proc.Output();
         if (m()->what == PR_RESULT_PONG) break;
         // Summed, so the count holds even if the items are spread over several answers.
         if (m()->what == PR_RESULT_DATAITEMS) found += m()->CountNames(TYPE_MESSAGE);
      }
      EXPECT_EQ(found, c.expectedNodes) << c.args.size();
      StopCleanly(proc);
   }
}

TEST(NorvexdClients, MessageSizeLimit)
{
   struct SizeCase { std::vector<std::string> args; size_t payload; bool dropped; };
   // The sizes fit a limit counted in kilobytes: with 4, 3000 bytes pass and 5000 do not. The
   // payload is only the text, and the message around it adds some bytes, so the rows keep well
   // away from the exact limit. A limit of 0 does not mean unlimited.
   const SizeCase cases[] = {
      {{"maxmessagesize=1"}, 900,   false},
      {{"maxmessagesize=1"}, 2000,  true},
      {{"maxmessagesize=0"}, 2000,  true},
      {{"maxmessagesize=4"}, 3000,  false},
      {{"maxmessagesize=4"}, 5000,  true},
      {{},                   50000, false},
   };
   for (const SizeCase & c : cases)
   {
      NorvexdProcess proc;
      const uint16_t port = StartServer(proc, c.args);
      ASSERT_NE(port, 0) << proc.Output();
      TestClient client;
      ASSERT_TRUE(client.Connect(port));
      Message ping(PR_COMMAND_PING);
      ASSERT_EQ(ping.AddString("pad", std::string(c.payload, 'p').c_str()), STATUS_OK);
      // Sending is expected to succeed even for a message that is too large; the server's refusal
      // shows afterwards as a closed connection.
      ASSERT_TRUE(client.Send(ping));
      if (c.dropped) EXPECT_TRUE(client.WaitForClose()) << c.payload << "\n" << proc.Output();
      else
      {
         Ref<Message> pong = client.ReceiveWhat(PR_RESULT_PONG);
         ASSERT_NE(pong(), nullptr) << c.payload;
         const char * pad;
         ASSERT_EQ(pong()->FindString("pad", &pad), STATUS_OK);
         // The pong carries the fields of the ping back, so an equal length shows that the text
         // made the whole trip.
         EXPECT_EQ(strlen(pad), c.payload);
      }
      // Other clients go on as before.
      TestClient other;
      ASSERT_TRUE(other.Connect(port));
      EXPECT_TRUE(Ping(other));
      StopCleanly(proc);
   }
}

TEST(NorvexdClients, ZeroRatesStopTraffic)
{
   // A rate of 0 lets nothing through in its direction; the server itself goes on.
   for (const char * arg : {"maxsendrate=0", "maxreceiverate=0", "maxcombinedrate=0"})
   {
      NorvexdProcess proc;
      const uint16_t port = StartServer(proc, {arg});
      ASSERT_NE(port, 0) << proc.Output();
      TestClient client;
      ASSERT_TRUE(client.Connect(port));
      // Connecting still works; it is the round trip that fails, whether the ping is not read or
      // the pong is not sent. The wait is short because it runs to its end when the test passes.
      EXPECT_FALSE(Ping(client, 1.0)) << arg;
      StopCleanly(proc);
   }
}

TEST(NorvexdClients, SendRateLimitsTheFlowButDeliversEverything)
{
   // 4 kilobytes per second: a 16 KB answer takes more than three seconds;
   // without the limit it comes at once. Only the lower bound is checked.
   struct RateCase { const char * arg; double minSeconds; };
   // At 4096 bytes per second, 16384 bytes take about 4 seconds, so 2.0 leaves ample slack. The
   // limits slow different legs, the ping or the pong or both, and timing the round trip covers
   // them all.
   for (const RateCase & c : {RateCase{"maxsendrate=4", 2.0}, RateCase{"maxcombinedrate=4", 2.0}, RateCase{"maxreceiverate=4", 2.0}})
   {
      NorvexdProcess proc;
      const uint16_t port = StartServer(proc, {c.arg});
      ASSERT_NE(port, 0) << proc.Output();
      TestClient client;
      ASSERT_TRUE(client.Connect(port));
      Message ping(PR_COMMAND_PING);
      std::string pad(16384, 'q');
      // A changing pattern lets the comparison below notice lost or shifted pieces that a run of
      // one letter could hide.
      for (size_t i = 0; i < pad.size(); i++) pad[i] = static_cast<char>('a' + (i % 26));
      ASSERT_EQ(ping.AddString("pad", pad.c_str()), STATUS_OK);
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(client.Send(ping));
      // Longer than the default, as the combined limit counts both ways: about 32 KB, or 8
      // seconds.
      Ref<Message> pong = client.ReceiveWhat(PR_RESULT_PONG, 30.0);
      const double took = SecondsSince(start);
      ASSERT_NE(pong(), nullptr) << c.arg;
      const char * got;
      ASSERT_EQ(pong()->FindString("pad", &got), STATUS_OK);
      EXPECT_EQ(pad, got);
      EXPECT_GE(took, c.minSeconds) << c.arg;
      StopCleanly(proc);
   }
}

namespace {

// The pid of the running process whose command line holds (token), or -1.
pid_t FindProcessWithArgument(const std::string & token)
{
   DIR * d = opendir("/proc");
   if (d == nullptr) return -1;
   pid_t found = -1;
   struct dirent * e;
   while ((found < 0) && ((e = readdir(d)) != nullptr))
   {
      const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
      // Names that are not numbers, such as "self", give 0 and are skipped.
      if (pid <= 0) continue;
      // The arguments are separated by zero bytes in this file. A process that has ended meanwhile
      // reads as empty text and is passed over.
      std::string cmdline = ReadFileText(std::string("/proc/") + e->d_name + "/cmdline");
      for (char & ch : cmdline) if (ch == '\0') ch = ' ';
      if (cmdline.find(token) == std::string::npos) continue;
      const std::string stat = ReadFileText(std::string("/proc/") + e->d_name + "/stat");
      // The state letter follows the process name, which stands in parentheses and may itself hold
      // spaces or parentheses, so the last ')' is the one to go by: in "12 (a) b) S 1" it leads to
      // 'S'. A zombie ('Z') is still listed but does not count as running.
      const size_t paren = stat.rfind(')');
      if ((paren != std::string::npos) && (paren + 2 < stat.size()) && (stat[paren + 2] != 'Z')) found = pid;
   }
   closedir(d);
   return found;
}

// Kills a daemon left behind by a failed test.
struct DaemonGuard
{
   // Must be unique to this test run, because the first process found with it is killed.
   std::string token;
   ~DaemonGuard() {const pid_t p = FindProcessWithArgument(token); if (p > 0) kill(p, SIGKILL);}
};

}  // namespace

TEST(NorvexdClients, DaemonModeWritesItsOutputFile)
{
   TempFolder dir;
   const std::string outFile = dir.path + "/norvexd.out";
   // Declared after (dir), so it goes first: a leftover daemon is killed before its folder is
   // removed.
   DaemonGuard guard;
   guard.token = "testrun=" + std::to_string(getpid()) + "_daemon";

   NorvexdProcess parent;
   ASSERT_TRUE(parent.Start({"daemon=" + outFile, "port=0", "display=debug", "log=info", "catchsignals", guard.token}, dir.path));
   // The calling process returns at once; the daemon goes on by itself.
   EXPECT_EQ(parent.ExitStatus(), 0);
   EXPECT_NE(parent.Output().find("Spawning off a daemon-child...\n"), std::string::npos) << parent.Output();

   std::string out;
   // The daemon writes to its file and not to the pipe, so WaitForPorts cannot be used and the
   // file is read again until the line appears.
   ASSERT_TRUE(WaitUntil([&]() {out = ReadFileText(outFile); return out.find("listening on port") != std::string::npos;})) << out;
   const pid_t daemonPid = FindProcessWithArgument(guard.token);
   ASSERT_GT(daemonPid, 0);
   EXPECT_NE(daemonPid, parent.Pid());

   const size_t at = out.find("listening on port ");
   const uint16_t port = static_cast<uint16_t>(atoi(out.c_str() + at + strlen("listening on port ")));
   TestClient client;
   ASSERT_TRUE(client.Connect(port));
   EXPECT_TRUE(Ping(client));

   // Files the daemon creates are not writable by others.
   struct stat st;
   ASSERT_EQ(stat(outFile.c_str(), &st), 0);
   // 022 covers the write bits of group and others.
   EXPECT_EQ(st.st_mode & 022, 0u);
   // The name of the log file is not known beforehand, so the folder is searched for one holding
   // ".log"; norvexd.out does not match.
   std::string logFile;
   {
      DIR * d = opendir(dir.path.c_str());
      ASSERT_NE(d, nullptr);
      struct dirent * e;
      while ((e = readdir(d)) != nullptr) if (strstr(e->d_name, ".log")) logFile = dir.path + "/" + e->d_name;
      closedir(d);
   }
   ASSERT_FALSE(logFile.empty());
   ASSERT_EQ(stat(logFile.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0644u);

   // The daemon is not a child of this test, so waitpid cannot report its end. Its last output
   // line and its absence from /proc are used instead. The client is left connected to see that
   // the exit closes its connection.
   ASSERT_EQ(kill(daemonPid, SIGTERM), 0);
   EXPECT_TRUE(WaitUntil([&]() {return ReadFileText(outFile).find("Server process exiting.\n") != std::string::npos;}));
   EXPECT_TRUE(WaitUntil([&]() {return FindProcessWithArgument(guard.token) < 0;}));
   EXPECT_TRUE(client.WaitForClose());
}

TEST(NorvexdClients, HelpInDaemonModeGoesToTheOutputFile)
{
   TempFolder dir;
   const std::string outFile = dir.path + "/usage.out";
   NorvexdProcess parent;
   ASSERT_TRUE(parent.Start({"daemon=" + outFile, "help"}, dir.path));
   EXPECT_EQ(parent.ExitStatus(), 0);
   std::string out;
   // The calling process may end before the text is written, so the file is polled. (out) keeps
   // the last text read, for the failure message and for the check below that the usage line comes
   // first in the file.
   EXPECT_TRUE(WaitUntil([&]() {
      out = ReadFileText(outFile);
      return out.find(" - If daemon is specified, norvexd will run as a background process.\n") != std::string::npos;
   })) << out;
   EXPECT_EQ(out.find("Usage:  norvexd [port=2960] [display=lvl] [log=lvl]\n"), 0u) << out;
}
