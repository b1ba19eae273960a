// The built norvexd run as a process: usage text and exit statuses, the log
// line of every keyword, bad values for every numeric keyword, listening
// ports, and controlled shutdowns by signal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NorvexdProcess.h"
#include "reflector/StorageReflectConstants.h"

using namespace norvex_test;

namespace {

// The help test compares this with the whole output of the process, so every space and line break
// counts. A change to the server's text has to be made here as well.
const char * const kUsageText =
   "Usage:  norvexd [port=2960] [display=lvl] [log=lvl]\n"
   "                [maxnodespersession=num] [remap=oldip=newip]\n"
   "                [ban=ippattern] [require=ippattern]\n"
   "                [privban=ippattern] [privunban=ippattern]\n"
   "                [privkick=ippattern] [privall=ippattern]\n"
   "                [maxsendrate=kBps] [maxreceiverate=kBps]\n"
   "                [maxcombinedrate=kBps] [maxmessagesize=k]\n"
   "                [maxsessions=num] [maxsessionsperhost=num]\n"
   "                [localhost=ipaddress] [daemon]\n"
   " - port may be any number between 1 and 65536\n"
   " - lvl is: none, critical, errors, warnings, info, debug, or trace.\n"
   " - You may also put one or more ban=<pattern> arguments in.\n"
   "   Each pattern specifies one or more IP addresses to\n"
   "   disallow connections from, e.g. ban=192.168.*.*\n"
   " - You may put one or more require=<pattern> arguments in.\n"
   "   If any of these are present, then only IP addresses that match\n"
   "   at least one of them will be allowed to connect.\n"
   " - To assign privileges, specify one of the following:\n"
   "   privban=<pattern>, privunban=<pattern>,\n"
   "   privkick=<pattern> or privall=<pattern>.\n"
   "   privall assigns all privileges to the matching IP addresses.\n"
   " - remap tells norvexd to treat connections from a given IP address\n"
   "   as if they are coming from another (for stupid NAT tricks, etc)\n"
   " - If daemon is specified, norvexd will run as a background process.\n";

// Arguments that every run which must come up uses: any free port, a log
// that names the port, and an end by SIGTERM.
std::vector<std::string> With(std::vector<std::string> args)
{
   // The common arguments go in front, so the caller's own come after them. In the bad-port case
   // the line thus reads port=0 first and port=abc later, which lets that test see that a bad
   // value doesn't displace a good one.
   args.insert(args.begin(), {"port=0", "display=debug", "catchsignals"});
   return args;
}

// Ends a server started with With() and checks that it ended cleanly.
void StopCleanly(NorvexdProcess & proc)
{
   // A failed ASSERT returns from this helper only, and the calling test goes on. The exit status
   // is taken before the log is searched, so the search covers the output of a finished run. The
   // closing line shows that the server went through its normal end.
   ASSERT_TRUE(proc.Signal(SIGTERM));
   EXPECT_EQ(proc.ExitStatus(), 0) << proc.Output();
   EXPECT_NE(proc.Output().find("Server process exiting.\n"), std::string::npos) << proc.Output();
}

// Whether a client can connect to (port) and get an answer to a ping.
bool PingWorks(uint16_t port)
{
   // Each call makes a connection of its own. The field x=y travels with the ping and must come
   // back in the pong, which shows that the answer belongs to this ping.
   TestClient client;
   if (!client.Connect(port)) return false;
   norvex::Message ping(norvex::PR_COMMAND_PING);
   if ((ping.AddString("x", "y") != norvex::STATUS_OK) || (!client.Send(ping))) return false;
   norvex::Ref<norvex::Message> pong = client.ReceiveWhat(norvex::PR_RESULT_PONG);
   const char * s;
   // The order of the conditions matters: a null pong is ruled out before it is used, and s has a
   // value only once FindString has succeeded, so strcmp must come last.
   return (pong() != nullptr) && (pong()->FindString("x", &s) == norvex::STATUS_OK) && (strcmp(s, "y") == 0);
}

}  // namespace

TEST(NorvexdCommandLine, UsageTextAndStatus5)
{
   // Keys of key=value arguments are case-insensitive and dashes are ignored.
   for (const char * arg : {"help", "--help", "HELP=1", "-Help=yes"})
   {
      // One process per spelling. No port or catchsignals is needed, since a help run ends by
      // itself.
      NorvexdProcess proc;
      ASSERT_TRUE(proc.Start({arg}));
      EXPECT_EQ(proc.ExitStatus(), 5) << arg;
      // Equality, not a search: nothing may be printed before or after the usage text. For
      // "-Help=yes" the dash goes, the key becomes help, and the value plays no part.
      EXPECT_EQ(proc.Output(), kUsageText) << arg;
   }
   // The usage text obeys the console log level, as every log line does.
   NorvexdProcess quiet;
   // The level stands after help on the line and still silences the text, so the server has to
   // apply display before it prints the usage.
   ASSERT_TRUE(quiet.Start({"help", "display=none"}));
   EXPECT_EQ(quiet.ExitStatus(), 5);
   EXPECT_EQ(quiet.Output(), "");
}

TEST(NorvexdCommandLine, BareKeywordsAreCaseSensitive)
{
   // A bare "Help" is not the help keyword: the server starts.
   NorvexdProcess proc;
   // Keys are put into lower case only when the argument has an equals sign. "Help" therefore
   // stays as it is and a lookup of "help" misses it, while "HELP=1" in the test above is found.
   ASSERT_TRUE(proc.Start(With({"Help"})));
   ASSERT_EQ(proc.WaitForPorts().size(), 1u) << proc.Output();
   // This is checked once the port is known. By then the server is past its arguments, so a usage
   // text would already be in the output.
   EXPECT_EQ(proc.Output().find("Usage:"), std::string::npos);
   StopCleanly(proc);
}

TEST(NorvexdCommandLine, PortInUseFailsSetupWithStatus10)
{
   // A listening socket on every address, as the server's own would be.
   const int s = socket(AF_INET, SOCK_STREAM, 0);
   ASSERT_GE(s, 0);
   struct sockaddr_in sa = {};
   sa.sin_family = AF_INET;
   sa.sin_addr.s_addr = htonl(INADDR_ANY);
   // getsockname reads the size of the buffer from len and writes the used size back, so it needs
   // a variable and not just sizeof.
   socklen_t len = sizeof(sa);
   // sin_port is still zero from the initializer, so the system picks a free port here.
   // getsockname below tells which one, and the server is then given that number.
   ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
   ASSERT_EQ(listen(s, 5), 0);
   ASSERT_EQ(getsockname(s, reinterpret_cast<struct sockaddr *>(&sa), &len), 0);
   const std::string port = std::to_string(ntohs(sa.sin_port));

   NorvexdProcess proc;
   // With() is left out, as its port=0 would add a second port. The run ends by itself, so it
   // needs no signal handling either.
   ASSERT_TRUE(proc.Start({"port=" + port}));
   // Status 10 stands for a failed setup, apart from 5 for the usage text and 0 for a controlled
   // shutdown.
   EXPECT_EQ(proc.ExitStatus(), 10) << proc.Output();
   const std::string & out = proc.Output();
   EXPECT_NE(out.find("Error adding port " + port + ", aborting.\n"), std::string::npos) << out;
   EXPECT_NE(out.find("Error occurred during setup, aborting!\n"), std::string::npos) << out;
   // The closing line belongs to runs that got as far as the server loop, so a failed setup must
   // not print it.
   EXPECT_EQ(out.find("Server process exiting."), std::string::npos) << out;
   close(s);
}

TEST(NorvexdCommandLine, TwoPortsAreServed)
{
   // A port found free can be taken by another process before the server binds it. Such a loss
   // costs one attempt and not the test.
   for (int attempt = 0; attempt < 5; attempt++)
   {
      const uint16_t p1 = FindFreePort();
      // The second port is drawn again until it is nonzero and differs from the first. Without
      // that, the two arguments could name the same port, and the test would not be about two
      // ports.
      uint16_t p2 = FindFreePort();
      while ((p2 == p1) || (p2 == 0)) p2 = FindFreePort();
      ASSERT_NE(p1, 0);

      NorvexdProcess proc;
      // With() would add port=0 and so a third port, hence the full list here. "--PORT" loses its
      // dashes and its capitals and ends up in the same field as "port", as a second value.
      ASSERT_TRUE(proc.Start({"port=" + std::to_string(p1), "--PORT=" + std::to_string(p2), "display=debug", "catchsignals"}));
      const std::vector<uint16_t> ports = proc.WaitForPorts(5.0);
      // Only a failure that the log blames on a port leads to another attempt. An empty list for
      // any other reason goes on to the assertion below and fails with the output.
      if (ports.empty() && (proc.Output().find("Error adding port") != std::string::npos)) continue;  // someone took a port meanwhile
      // The order counts too: the ports must be reported in the order of the arguments.
      ASSERT_EQ(ports, std::vector<uint16_t>({p1, p2})) << proc.Output();
      EXPECT_TRUE(PingWorks(p1));
      EXPECT_TRUE(PingWorks(p2));
      StopCleanly(proc);
      return;
   }
   // Reached only when all five attempts lost a port to someone else, since a served pair returns
   // from inside the loop.
   FAIL() << "no two free ports found";
}

// Ports from 32768 up use the top bit of a 16-bit number. Held in a signed 16-bit variable, 40000
// would turn into -25536, so such a port shows whether the value stays unsigned on its whole way.
TEST(NorvexdCommandLine, PortsAboveThe15BitRangeAreServed)
{
   for (int attempt = 0; attempt < 20; attempt++)
   {
      const uint16_t p = FindFreePort();
      // A lower port proves nothing here, so it is dropped and uses up one of the 20 attempts. A
      // result of 0 is dropped by the same check.
      if (p < 32768) continue;
      NorvexdProcess proc;
      ASSERT_TRUE(proc.Start({"port=" + std::to_string(p), "display=debug", "catchsignals"}));
      const std::vector<uint16_t> ports = proc.WaitForPorts(5.0);
      if (ports.empty() && (proc.Output().find("Error adding port") != std::string::npos)) continue;
      ASSERT_EQ(ports, std::vector<uint16_t>({p})) << proc.Output();
      EXPECT_TRUE(PingWorks(p));
      StopCleanly(proc);
      return;
   }
   // The system may hand out only lower ports, which says nothing about the server, so the test is
   // skipped and not failed.
   GTEST_SKIP() << "no free port at or above 32768";
}

TEST(NorvexdCommandLine, EveryKeywordLogsItsLine)
{
   // Declared before the process, so it is destroyed after it: the working folder object outlives
   // the server that writes its log there.
   TempFolder dir;
   NorvexdProcess proc;
   // The two remap arguments use both separators, the equals sign and the comma. Keywords given
   // twice, such as ban and privkick, must log one line per value.
   ASSERT_TRUE(proc.Start(With({
      "log=info", "localhost=10.9.8.7",
      "remap=10.1.2.3=gateway", "remap=10.1.2.4,other",
      "maxmessagesize=100", "maxsendrate=1.5", "maxreceiverate=2",
      "maxnodespersession=50", "maxsessions=20", "maxsessionsperhost=5",
      "ban=192.168.*.*", "ban=172.16.*.*", "require=10.*.*.*",
      "privkick=10.0.0.1", "privkick=10.0.0.2", "privban=10.0.0.3", "privunban=10.0.0.4", "privall=10.0.0.5",
      "unknownkeyword=ignored"}), dir.path));
   ASSERT_EQ(proc.WaitForPorts().size(), 1u) << proc.Output();

   // The lines stand in the order in which the server logs them, which is not the order of the
   // arguments: maxsendrate is given before maxreceiverate, yet the receive line comes first. A
   // new line has to go in at its logged place.
   const char * const lines[] = {
      "IP address [10.9.8.7] will be used as the localhost address.\n",
      "Controlled shutdowns (via Control-C) enabled.\n",
      "Will treat connections coming from [10.1.2.3] as if they were from [gateway].\n",
      "Will treat connections coming from [10.1.2.4] as if they were from [other].\n",
      "Limiting message sizes to 100 kilobytes.\n",
      "Limiting nodes-per-session to 50.\n",
      "Limiting total session count to 20.\n",
      "Limiting session count for any given host to 5.\n",
      "Banning all clients whose IP addresses match [192.168.*.*].\n",
      "Banning all clients whose IP addresses match [172.16.*.*].\n",
      "Allowing only clients whose IP addresses match [10.*.*.*].\n",
      "Clients whose IP addresses match [10.0.0.1] get kick privileges.\n",
      "Clients whose IP addresses match [10.0.0.2] get kick privileges.\n",
      "Clients whose IP addresses match [10.0.0.3] get ban privileges.\n",
      "Clients whose IP addresses match [10.0.0.4] get unban privileges.\n",
      "Clients whose IP addresses match [10.0.0.5] get all privileges.\n",
      "Limiting aggregate receive bandwidth to 2.00 kilobytes/second.\n",
      "Limiting aggregate send bandwidth to 1.50 kilobytes/second.\n",
   };
   const std::string out = proc.Output();
   // Start of the line found last. Each following line must not begin before it.
   size_t at = 0;
   for (const char * line : lines)
   {
      // The search starts at the beginning of the output and not at the last position. A line in
      // the wrong place is thus reported as out of order, not as missing.
      const size_t found = out.find(line);
      EXPECT_NE(found, std::string::npos) << line << "\n" << out;
      if (found != std::string::npos) {EXPECT_GE(found, at) << "out of order: " << line; at = found;}
   }
   EXPECT_EQ(out.find("unknownkeyword"), std::string::npos);

   // log=info created the log file in the working folder, announced on its first line.
   std::string logName;
   // The listing is repeated until a file whose name ends in .log shows up, as the file may appear
   // a little after the port is reported.
   ASSERT_TRUE(WaitUntil([&]() {
      const std::string cmd = "ls '" + dir.path + "' | grep '\\.log$'";
      FILE * p = popen(cmd.c_str(), "r");
      if (p == nullptr) return false;
      char buf[256] = "";
      const bool got = (fgets(buf, sizeof(buf), p) != nullptr);
      pclose(p);
      // fgets keeps the line break from ls. It has to go, because the name is used in a path and
      // in the text searched for below.
      if (got) {logName = buf; while (!logName.empty() && (logName.back() == '\n')) logName.pop_back();}
      return got;
   }));
   // Twelve characters in all: eight, followed by the .log that the grep asks for.
   EXPECT_EQ(logName.size(), 12u) << logName;
   const std::string logText = ReadFileText(dir.path + "/" + logName);
   // Position 19 means that the message is on the first line, behind a prefix of 19 characters. A
   // change to the length of that prefix breaks this check.
   EXPECT_EQ(logText.find("Created log file " + logName + "\n"), 19u) << logText;
   EXPECT_NE(logText.find("Limiting nodes-per-session to 50.\n"), std::string::npos) << logText;
   StopCleanly(proc);
}

TEST(NorvexdCommandLine, CombinedRateWinsOverSendAndReceive)
{
   NorvexdProcess proc;
   // All three limits are given, with different values, so the 3.00 in the log can only come from
   // maxcombinedrate. The two others must not even be announced.
   ASSERT_TRUE(proc.Start(With({"maxsendrate=1", "maxreceiverate=1", "maxcombinedrate=3"})));
   ASSERT_EQ(proc.WaitForPorts().size(), 1u) << proc.Output();
   const std::string out = proc.Output();
   EXPECT_NE(out.find("Limiting aggregate I/O bandwidth to 3.00 kilobytes/second.\n"), std::string::npos) << out;
   EXPECT_EQ(out.find("Limiting aggregate send"), std::string::npos) << out;
   EXPECT_EQ(out.find("Limiting aggregate receive"), std::string::npos) << out;
   StopCleanly(proc);
}

// One server run of the test below. The arguments must not be empty, since the first one labels
// failures and is compared with "port=abc".
struct BadValueCase
{
   std::vector<std::string> args;
   // Most of these end in a line break, so that a longer message with the same beginning doesn't
   // pass.
   std::vector<std::string> expected;   // lines that must be there
   std::vector<std::string> unexpected; // texts that must not
};

TEST(NorvexdCommandLine, BadValuesAreLoggedAndTheServerStillStarts)
{
   const std::string notAPort = " is not a port number (1 to 65535, or 0 for any free port), ignoring it.\n";
   // The upper end is the largest unsigned 32-bit number. 4294967296, one more, must be refused
   // and not wrap round to 0.
   const std::string range = " is out of range (0 to 4294967295, or -1 for no limit), ignoring it.\n";
   // Sizes are clamped but bad counts are dropped. 4194304 kilobytes are 2^32 bytes, one more than
   // 32 bits can hold, so the limit becomes 4194303. A rate of 4194303.5 gives 4294966784 bytes,
   // which still fits, while 1e12 doesn't and means no limit. Rates take exponents; counts don't,
   // so maxsessions=1e3 is not a number.
   const BadValueCase cases[] = {
      {{"port=abc", "port=65536", "port=-1", "port=", "port=12x"},
       {"Error, [abc]" + notAPort, "Error, [65536]" + notAPort, "Error, [-1]" + notAPort, "Error, []" + notAPort, "Error, [12x]" + notAPort}, {}},
      {{"maxmessagesize=lots"}, {"Error, maxmessagesize value [lots] is not a number, ignoring it.\n"}, {"Limiting message sizes"}},
      {{"maxmessagesize=0"}, {"Limiting message sizes to 1 kilobyte.\n"}, {}},
      {{"maxmessagesize=-5"}, {"Limiting message sizes to 1 kilobyte.\n"}, {}},
      {{"maxmessagesize=4194304"}, {"Limiting message sizes to 4194303 kilobytes.\n"}, {}},
      {{"maxmessagesize=99999999999999999999999"}, {"Limiting message sizes to 4194303 kilobytes.\n"}, {}},
      {{"maxsendrate=fast"}, {"Error, maxsendrate value [fast] is not a number, ignoring it.\n"}, {"Limiting aggregate"}},
      {{"maxsendrate=inf"}, {"Error, maxsendrate value [inf] is not a finite number, ignoring it.\n"}, {"Limiting aggregate"}},
      {{"maxreceiverate=nan"}, {"Error, maxreceiverate value [nan] is not a finite number, ignoring it.\n"}, {"Limiting aggregate"}},
      {{"maxcombinedrate=1e999"}, {"Error, maxcombinedrate value [1e999] is not a finite number, ignoring it.\n"}, {"Limiting aggregate"}},
      {{"maxcombinedrate=2kB"}, {"Error, maxcombinedrate value [2kB] is not a number, ignoring it.\n"}, {"Limiting aggregate"}},
      {{"maxsendrate=-1"}, {"Warning, maxsendrate value [-1] is negative, using 0 kilobytes/second.\n",
                            "Limiting aggregate send bandwidth to 0.00 kilobytes/second.\n"}, {}},
      {{"maxreceiverate=1e12"}, {"Warning, maxreceiverate value [1e12] is beyond the largest rate, no limit is used.\n"}, {"Limiting aggregate"}},
      {{"maxreceiverate=4194303.5"}, {"Limiting aggregate receive bandwidth to 4194303.50 kilobytes/second.\n"}, {}},
      {{"maxnodespersession=many"}, {"Error, maxnodespersession value [many] is not a number, ignoring it.\n"}, {"Limiting nodes"}},
      {{"maxnodespersession=-2"}, {"Error, maxnodespersession value [-2]" + range}, {"Limiting nodes"}},
      {{"maxnodespersession=4294967296"}, {"Error, maxnodespersession value [4294967296]" + range}, {"Limiting nodes"}},
      {{"maxsessions=1e3"}, {"Error, maxsessions value [1e3] is not a number, ignoring it.\n"}, {"Limiting total"}},
      {{"maxsessions=99999999999999999999"}, {"Error, maxsessions value [99999999999999999999]" + range}, {"Limiting total"}},
      {{"maxsessionsperhost=-7"}, {"Error, maxsessionsperhost value [-7]" + range}, {"Limiting session count"}},
      {{"maxsessionsperhost=two"}, {"Error, maxsessionsperhost value [two] is not a number, ignoring it.\n"}, {"Limiting session count"}},
      {{"maxsessionsperhost=4294967295"}, {"Limiting session count for any given host to 4294967295.\n"}, {}},
      {{"remap=bogus", "remap=10.0.0.1", "remap=10.0.0.1=a/b", "remap=0.0.0.0=x"},
       {"Error parsing remap argument (it should look something like remap=192.168.0.1,10.0.0.5).\n"}, {"Will treat"}},
      {{"log=Info"}, {"Error, unknown file log level type [Info]\n"}, {"Created log file"}},
      {{"localhost=nowhere"}, {"Error parsing localhost IP address [nowhere]!\n"}, {"will be used as the localhost"}},
   };
   for (const BadValueCase & c : cases)
   {
      NorvexdProcess proc;
      TempFolder dir;
      // The folder is the server's working folder, so a log file made in any of these runs would
      // land there and not in the folder of the tests.
      ASSERT_TRUE(proc.Start(With(c.args), dir.path));
      const std::vector<uint16_t> ports = proc.WaitForPorts();
      // Exactly one port, from the port=0 of With(): five bad port values neither add ports nor
      // keep the server from starting.
      ASSERT_EQ(ports.size(), 1u) << c.args[0] << "\n" << proc.Output();
      const std::string out = proc.Output();
      for (const std::string & line : c.expected) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
      for (const std::string & text : c.unexpected) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
      // Had the bad values wiped out the good one, the server would have fallen back to port 2960.
      if (c.args[0] == "port=abc") {EXPECT_NE(ports[0], 2960);}  // the good port=0 is used, not the default
      StopCleanly(proc);
   }
}

TEST(NorvexdCommandLine, UnknownDisplayLevelKeepsTheDefault)
{
   NorvexdProcess proc;
   // With() can't be used, as its display=debug would set a valid level. Without debug lines the
   // test waits for plain output and not for the ports.
   ASSERT_TRUE(proc.Start({"display=loud", "port=0", "catchsignals"}));
   ASSERT_TRUE(proc.WaitForOutput("Error, unknown display log level type [loud]\n")) << proc.Output();
   // The signal may go out only after this line, because before it the handlers need not be in
   // place and SIGTERM could simply kill the process.
   ASSERT_TRUE(proc.WaitForOutput("Controlled shutdowns (via Control-C) enabled.\n")) << proc.Output();
   ASSERT_TRUE(proc.Signal(SIGTERM));
   EXPECT_EQ(proc.ExitStatus(), 0);
   // Info lines pass, debug lines don't.
   EXPECT_NE(proc.Output().find("Server process exiting.\n"), std::string::npos) << proc.Output();
   // Debug lines carry this mark, so one of them in the output would mean that the unknown level
   // had changed the threshold.
   EXPECT_EQ(proc.Output().find("[D "), std::string::npos) << proc.Output();
}

// The line that promises controlled shutdowns comes only once the handlers are in: a signal
// sent the moment it appears ends the server through its loop, every time.
TEST(NorvexdCommandLine, SignalSentOnThePromiseLineIsCaught)
{
   // A gap between the promise and the handlers would show only now and then, so one round would
   // prove little.
   for (int i = 0; i < 20; i++)
   {
      NorvexdProcess proc;
      ASSERT_TRUE(proc.Start({"port=0", "catchsignals"}));
      ASSERT_TRUE(proc.WaitForOutput("Controlled shutdowns (via Control-C) enabled.\n")) << proc.Output();
      // Nothing waits for the port here, so the signal may arrive before the server has entered
      // its loop. It must then still lead to a normal end.
      ASSERT_TRUE(proc.Signal(SIGTERM));
      EXPECT_EQ(proc.ExitStatus(), 0) << "round " << i << "\n" << proc.Output();
   }
}

TEST(NorvexdCommandLine, SignalsEndTheLoopOnlyWhenCaught)
{
   struct SignalCase { int sig; bool catchSignals; };
   // SIGTERM and SIGINT must both be caught with the keyword. The third case leaves the keyword
   // out and must die from the signal's default action.
   for (const SignalCase & c : {SignalCase{SIGTERM, true}, SignalCase{SIGINT, true}, SignalCase{SIGTERM, false}})
   {
      NorvexdProcess proc;
      // With() always adds catchsignals, so the arguments are put together by hand.
      std::vector<std::string> args = {"port=0", "display=debug"};
      if (c.catchSignals) args.push_back("catchsignals");
      ASSERT_TRUE(proc.Start(args));
      const std::vector<uint16_t> ports = proc.WaitForPorts();
      ASSERT_EQ(ports.size(), 1u) << proc.Output();

      // A connected client is let go by the cleanup after the loop.
      TestClient client;
      ASSERT_TRUE(client.Connect(ports[0]));
      // The ping uses a second connection and shows that the loop is serving clients before the
      // signal is sent.
      ASSERT_TRUE(PingWorks(ports[0]));
      ASSERT_TRUE(proc.Signal(c.sig));
      int status = 0;
      // This gives the raw wait status, which the macros below need to tell an exit from a death
      // by signal.
      ASSERT_TRUE(proc.WaitForExit(status)) << proc.Output();
      const std::string out = proc.Output();
      if (c.catchSignals)
      {
         // The exit code has a meaning only after a normal exit, so this must hold before
         // WEXITSTATUS is used. WIFSIGNALED and WTERMSIG go together in the same way.
         ASSERT_TRUE(WIFEXITED(status)) << out;
         EXPECT_EQ(WEXITSTATUS(status), 0) << out;
         EXPECT_NE(out.find("SignalHandler:  Signal caught, shutting down server!\n"), std::string::npos) << out;
         EXPECT_NE(out.find("Server process exiting.\n"), std::string::npos) << out;
      }
      else
      {
         ASSERT_TRUE(WIFSIGNALED(status)) << out;
         EXPECT_EQ(WTERMSIG(status), c.sig);
         EXPECT_EQ(out.find("Server process exiting."), std::string::npos) << out;
      }
      // This holds in both cases: a caught signal leads to the cleanup, and when the process is
      // killed the system closes its sockets.
      EXPECT_TRUE(client.WaitForClose());
   }
}
