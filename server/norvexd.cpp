// norvexd: the message server program. It reads its keyword arguments, builds
// one ReflectServer whose accept factory on every port is a
// FilterSessionFactory (session limits, bans, requires, bandwidth policies)
// around one StorageReflectSessionFactory, and runs the server loop.
//
// Exit status: 5 after the usage text, 10 when the set-up or the loop failed
// (or the process could not become a daemon), 0 otherwise.
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>

#include "reflector/FilterSessionFactory.h"
#include "reflector/RateLimitSessionIOPolicy.h"
#include "reflector/ReflectServer.h"
#include "reflector/StorageReflectConstants.h"
#include "reflector/StorageReflectSession.h"
#include "server/ParseArgs.h"
#include "server/StandardDaemonArgs.h"
#include "system/SetupSystem.h"
#include "util/Hashtable.h"
#include "util/Log.h"
#include "util/NetworkUtilityFunctions.h"
#include "util/Queue.h"
#include "util/StringTokenizer.h"

using namespace norvex;

namespace {

constexpr int EXIT_STATUS_OK     = 0;
constexpr int EXIT_STATUS_USAGE  = 5;
constexpr int EXIT_STATUS_FAILED = 10;

constexpr uint16 DEFAULT_PORT = 2960;

// Byte window of the bandwidth policies.
constexpr uint32 RATE_LIMIT_BYTE_LIMIT = 2048;

// The largest message-size limit, in kilobytes, whose byte count still fits in
// 32 bits without reaching NO_LIMIT.
constexpr int64 MAX_MESSAGE_SIZE_KILOBYTES = (static_cast<int64>(NO_LIMIT) / 1024);

// How often the server looks for a caught shutdown signal, in microseconds.
constexpr uint64 SIGNAL_CHECK_INTERVAL = 100 * 1000;

// Set by the SIGINT/SIGTERM handler; read by the server between loop passes.
volatile sig_atomic_t _shutdownSignal = 0;

void ShutdownSignalHandler(int signalNumber)
{
   _shutdownSignal = signalNumber;
}

// The server of this program. With controlled shutdowns enabled, SIGINT and
// SIGTERM are caught; a signal handler may not touch the loop's state, so the
// server looks for a caught signal at short intervals and then ends the loop
// through its SignalHandler (no new connections are accepted meanwhile).
class NorvexdServer : public ReflectServer
{
public:
   explicit NorvexdServer(MemoryAllocator * optWatchMemUsage) : ReflectServer(optWatchMemUsage), _catchSignals(false)
   {
      _signalHandler.SetServer(this);
   }

   /** From now on a caught SIGINT or SIGTERM (see CatchShutdownSignals()) ends the loop. */
   void EnableControlledShutdowns()
   {
      _catchSignals = true;
      InvalidatePulseTime();
   }

   virtual uint64 GetPulseTime(uint64 now, uint64 prevResult) override
   {
      if (_catchSignals == false) return ReflectServer::GetPulseTime(now, prevResult);
      return ((prevResult == TIME_NEVER) || (prevResult + SIGNAL_CHECK_INTERVAL < now)) ? (now + SIGNAL_CHECK_INTERVAL) : (prevResult + SIGNAL_CHECK_INTERVAL);
   }

   virtual void Pulse(uint64 now, uint64 scheduledTime) override
   {
      ReflectServer::Pulse(now, scheduledTime);
      if ((_catchSignals) && (_shutdownSignal != 0))
      {
         _catchSignals = false;  // once is enough
         NorvexSignalHandlerCallbackFunc(_shutdownSignal);
         _signalHandler.Pulse(now, scheduledTime);
      }
   }

private:
   bool _catchSignals;
   SignalHandler _signalHandler;
};

// Installs the SIGINT and SIGTERM handler; a signal caught from now on is
// acted on once the loop runs.
status_t CatchShutdownSignals()
{
   struct sigaction sa;
   memset(&sa, 0, sizeof(sa));
   sa.sa_handler = ShutdownSignalHandler;
   sigemptyset(&sa.sa_mask);
   return ((sigaction(SIGINT, &sa, nullptr) == 0) && (sigaction(SIGTERM, &sa, nullptr) == 0)) ? STATUS_OK : STATUS_ERROR;
}

void LogUsage()
{
   Log(LOG_INFO, "Usage:  norvexd [port=%u] [display=lvl] [log=lvl]\n", static_cast<unsigned>(DEFAULT_PORT));
   Log(LOG_INFO, "                [maxnodespersession=num] [remap=oldip=newip]\n");
   Log(LOG_INFO, "                [ban=ippattern] [require=ippattern]\n");
   Log(LOG_INFO, "                [privban=ippattern] [privunban=ippattern]\n");
   Log(LOG_INFO, "                [privkick=ippattern] [privall=ippattern]\n");
   Log(LOG_INFO, "                [maxsendrate=kBps] [maxreceiverate=kBps]\n");
   Log(LOG_INFO, "                [maxcombinedrate=kBps] [maxmessagesize=k]\n");
   Log(LOG_INFO, "                [maxsessions=num] [maxsessionsperhost=num]\n");
   Log(LOG_INFO, "                [localhost=ipaddress] [daemon]\n");
   Log(LOG_INFO, " - port may be any number between 1 and 65536\n");
   Log(LOG_INFO, " - lvl is: none, critical, errors, warnings, info, debug, or trace.\n");
   Log(LOG_INFO, " - You may also put one or more ban=<pattern> arguments in.\n");
   Log(LOG_INFO, "   Each pattern specifies one or more IP addresses to\n");
   Log(LOG_INFO, "   disallow connections from, e.g. ban=192.168.*.*\n");
   Log(LOG_INFO, " - You may put one or more require=<pattern> arguments in.\n");
   Log(LOG_INFO, "   If any of these are present, then only IP addresses that match\n");
   Log(LOG_INFO, "   at least one of them will be allowed to connect.\n");
   Log(LOG_INFO, " - To assign privileges, specify one of the following:\n");
   Log(LOG_INFO, "   privban=<pattern>, privunban=<pattern>,\n");
   Log(LOG_INFO, "   privkick=<pattern> or privall=<pattern>.\n");
   Log(LOG_INFO, "   privall assigns all privileges to the matching IP addresses.\n");
   Log(LOG_INFO, " - remap tells norvexd to treat connections from a given IP address\n");
   Log(LOG_INFO, "   as if they are coming from another (for stupid NAT tricks, etc)\n");
   Log(LOG_INFO, " - If daemon is specified, norvexd will run as a background process.\n");
}

// Lets the process keep as many connections open as the system allows it.
void RaiseOpenFileLimit()
{
   struct rlimit rl;
   if ((getrlimit(RLIMIT_NOFILE, &rl) == 0) && (rl.rlim_cur < rl.rlim_max))
   {
      rl.rlim_cur = rl.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) LogTime(LOG_WARNING, "Couldn't raise the open-file limit to %llu.\n", static_cast<unsigned long long>(rl.rlim_max));
   }
}

// Every "port" value that is a port number, in command-line order.
void ReadPorts(const Message & args, Queue<uint16> & ports)
{
   const char * value;
   for (uint32 i = 0; args.FindString("port", i, &value) == STATUS_OK; i++)
   {
      uint16 port;
      if (ParsePortNumber(value, port) == STATUS_OK) (void) ports.AddTail(port);
      else LogTime(LOG_ERROR, "Error, [%s] is not a port number (1 to 65535, or 0 for any free port), ignoring it.\n", value);
   }
}

// Every "remap" value (address=name or address,name) into (table).
void ReadRemaps(const Message & args, Hashtable<uint32, String> & table)
{
   const char * value;
   for (uint32 i = 0; args.FindString("remap", i, &value) == STATUS_OK; i++)
   {
      StringTokenizer tok(value, ",=");
      const char * from = tok();
      const char * to   = from ? tok() : nullptr;
      const uint32 ip   = from ? Inet_AtoN(from) : 0;
      // The name becomes one clause of node paths, so it may not hold a "/".
      if ((ip != 0) && (to != nullptr) && (to[0] != '\0') && (strchr(to, '/') == nullptr))
      {
         LogTime(LOG_INFO, "Will treat connections coming from [%s] as if they were from [%s].\n", Inet_NtoA(ip)(), to);
         (void) table.Put(ip, String(to));
      }
      else LogTime(LOG_ERROR, "Error parsing remap argument (it should look something like remap=192.168.0.1,10.0.0.5).\n");
   }
}

// "maxmessagesize" in kilobytes: into (maxBytes), at least 1 kilobyte and never past 32 bits.
void ReadMaxMessageSize(const Message & args, uint32 & maxBytes)
{
   const char * value;
   if (args.FindString("maxmessagesize", &value) != STATUS_OK) return;
   int64 kb;
   if (ParseInt64Number(value, kb) != STATUS_OK)
   {
      LogTime(LOG_ERROR, "Error, maxmessagesize value [%s] is not a number, ignoring it.\n", value);
      return;
   }
   if (kb < 1) kb = 1;
   if (kb > MAX_MESSAGE_SIZE_KILOBYTES) kb = MAX_MESSAGE_SIZE_KILOBYTES;
   LogTime(LOG_INFO, "Limiting message sizes to %i kilobyte%s.\n", static_cast<int>(kb), (kb == 1) ? "" : "s");
   maxBytes = static_cast<uint32>(kb * 1024);
}

// A rate keyword in kilobytes per second: into (bytesPerSecond) as a 32-bit byte rate.
void ReadRate(const Message & args, const char * keyword, uint32 & bytesPerSecond)
{
   const char * value;
   if (args.FindString(keyword, &value) != STATUS_OK) return;
   float64 kbps;
   if (ParseFloat64Number(value, kbps) != STATUS_OK)
   {
      LogTime(LOG_ERROR, "Error, %s value [%s] is not a number, ignoring it.\n", keyword, value);
      return;
   }
   if (!std::isfinite(kbps))
   {
      LogTime(LOG_ERROR, "Error, %s value [%s] is not a finite number, ignoring it.\n", keyword, value);
      return;
   }
   if (kbps < 0.0)
   {
      LogTime(LOG_WARNING, "Warning, %s value [%s] is negative, using 0 kilobytes/second.\n", keyword, value);
      bytesPerSecond = 0;
      return;
   }
   // The rate is taken in single precision, as kilobytes times 1024, truncated.
   const float64 bytes = (kbps < 4194304.0) ? (static_cast<float64>(static_cast<float32>(kbps)) * 1024.0) : 4294967296.0;
   if (bytes >= static_cast<float64>(NO_LIMIT))
   {
      LogTime(LOG_WARNING, "Warning, %s value [%s] is beyond the largest rate, no limit is used.\n", keyword, value);
      bytesPerSecond = NO_LIMIT;
      return;
   }
   bytesPerSecond = static_cast<uint32>(bytes);
}

// A count keyword: into (limit) when it is 0 to 4294967295 (-1 means no limit).
void ReadLimit(const Message & args, const char * keyword, const char * logFormat, uint32 & limit)
{
   const char * value;
   if (args.FindString(keyword, &value) != STATUS_OK) return;
   int64 n;
   if (ParseInt64Number(value, n) != STATUS_OK)
   {
      LogTime(LOG_ERROR, "Error, %s value [%s] is not a number, ignoring it.\n", keyword, value);
      return;
   }
   if (n == -1) n = NO_LIMIT;
   if ((n < 0) || (n > static_cast<int64>(NO_LIMIT)))
   {
      LogTime(LOG_ERROR, "Error, %s value [%s] is out of range (0 to 4294967295, or -1 for no limit), ignoring it.\n", keyword, value);
      return;
   }
   limit = static_cast<uint32>(n);
   LogTime(LOG_INFO, logFormat, static_cast<unsigned long>(limit));
}

// A bandwidth policy of (rate) bytes per second, logged with (what); a null Ref when out of memory.
Ref<AbstractSessionIOPolicy> MakeRatePolicy(uint32 rate, const char * what)
{
   RateLimitSessionIOPolicy * policy = NewObject<RateLimitSessionIOPolicy>(rate, RATE_LIMIT_BYTE_LIMIT);
   if (policy == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("norvexd", __LINE__);
      return Ref<AbstractSessionIOPolicy>();
   }
   LogTime(LOG_INFO, "Limiting aggregate %s bandwidth to %.02f kilobytes/second.\n", what, static_cast<double>(rate) / 1024.0);
   return Ref<AbstractSessionIOPolicy>(policy);
}

}  // namespace

int norvexdmainAux(int argc, char ** argv, void * allocator)
{
   Message args;
   (void) ParseArgs(argc, argv, args);  // on failure, what was parsed so far is used
   HandleStandardDaemonArgs(args);
   RaiseOpenFileLimit();

   if (args.HasName("help"))
   {
      LogUsage();
      return EXIT_STATUS_USAGE;
   }

   const bool catchSignals = args.HasName("catchsignals");
   if (catchSignals)
   {
      // The handlers go in before the line that promises them: whoever reads it may signal at once.
      const status_t caught = CatchShutdownSignals();
      LogTime(LOG_WARNING, "Controlled shutdowns (via Control-C) enabled.\n");
      if (caught != STATUS_OK) LogTime(LOG_ERROR, "Couldn't install the shutdown signal handlers!\n");
   }

   Queue<uint16> ports;
   ReadPorts(args, ports);

   Hashtable<uint32, String> remaps;
   ReadRemaps(args, remaps);

   uint32 maxMessageSize = NO_LIMIT;
   ReadMaxMessageSize(args, maxMessageSize);

   uint32 maxSendRate = NO_LIMIT, maxReceiveRate = NO_LIMIT, maxCombinedRate = NO_LIMIT;
   ReadRate(args, "maxsendrate",     maxSendRate);
   ReadRate(args, "maxreceiverate",  maxReceiveRate);
   ReadRate(args, "maxcombinedrate", maxCombinedRate);

   uint32 maxNodesPerSession = NO_LIMIT, maxSessions = NO_LIMIT, maxSessionsPerHost = NO_LIMIT;
   ReadLimit(args, "maxnodespersession", "Limiting nodes-per-session to %lu.\n",                  maxNodesPerSession);
   ReadLimit(args, "maxsessions",        "Limiting total session count to %lu.\n",                maxSessions);
   ReadLimit(args, "maxsessionsperhost", "Limiting session count for any given host to %lu.\n",   maxSessionsPerHost);

   Queue<String> banPatterns, requirePatterns;
   const char * value;
   for (uint32 i = 0; args.FindString("ban", i, &value) == STATUS_OK; i++)
   {
      LogTime(LOG_INFO, "Banning all clients whose IP addresses match [%s].\n", value);
      (void) banPatterns.AddTail(String(value));
   }
   for (uint32 i = 0; args.FindString("require", i, &value) == STATUS_OK; i++)
   {
      LogTime(LOG_INFO, "Allowing only clients whose IP addresses match [%s].\n", value);
      (void) requirePatterns.AddTail(String(value));
   }

   Message privileges;
   static const char * const privilegeKeywords[PR_NUM_PRIVILEGE_PATTERNS] = {"privkick", "privban", "privunban", "privall"};
   for (int p = 0; p < PR_NUM_PRIVILEGE_PATTERNS; p++)
   {
      char fieldName[16];
      snprintf(fieldName, sizeof(fieldName), PR_PRIVILEGE_PATTERN_FIELD_FORMAT, p);
      for (uint32 i = 0; args.FindString(privilegeKeywords[p], i, &value) == STATUS_OK; i++)
      {
         LogTime(LOG_INFO, "Clients whose IP addresses match [%s] get %s privileges.\n", value, privilegeKeywords[p] + 4);
         (void) privileges.AddString(fieldName, value);
      }
   }

   NorvexdServer server(static_cast<MemoryAllocator *>(allocator));
   if (catchSignals)
   {
      (void) server.SetSignalHandlingEnabled(true);
      server.EnableControlledShutdowns();
   }

   server.GetAddressRemappingTable() = remaps;

   Message & centralState = server.GetCentralState();
   if (maxNodesPerSession != NO_LIMIT) (void) centralState.AddInt32(PR_NAME_MAX_NODES_PER_SESSION, static_cast<int32>(maxNodesPerSession));
   {
      MessageFieldNameIterator it = privileges.GetFieldNameIterator();
      const String * name;
      while ((name = it.GetNextFieldNameString()) != nullptr) (void) privileges.CopyName(*name, centralState);
   }

   bool setupOkay = true;
   Ref<AbstractSessionIOPolicy> inputPolicy, outputPolicy;
   if (maxCombinedRate != NO_LIMIT)
   {
      inputPolicy = outputPolicy = MakeRatePolicy(maxCombinedRate, "I/O");
      if (inputPolicy() == nullptr) setupOkay = false;
   }
   else
   {
      if (maxReceiveRate != NO_LIMIT)
      {
         inputPolicy = MakeRatePolicy(maxReceiveRate, "receive");
         if (inputPolicy() == nullptr) setupOkay = false;
      }
      if (maxSendRate != NO_LIMIT)
      {
         outputPolicy = MakeRatePolicy(maxSendRate, "send");
         if (outputPolicy() == nullptr) setupOkay = false;
      }
   }

   StorageReflectSessionFactory storageFactory;
   storageFactory.SetMaxIncomingMessageSize(maxMessageSize);
   FilterSessionFactory filterFactory(Ref<ReflectSessionFactory>(&storageFactory, false), maxSessionsPerHost, maxSessions);
   filterFactory.SetInputPolicy(inputPolicy);
   filterFactory.SetOutputPolicy(outputPolicy);

   for (int32 i = static_cast<int32>(banPatterns.GetNumItems()) - 1; (setupOkay) && (i >= 0); i--)
   {
      if (filterFactory.PutBanPattern(banPatterns[i]()) != STATUS_OK) setupOkay = false;
   }
   for (int32 i = static_cast<int32>(requirePatterns.GetNumItems()) - 1; (setupOkay) && (i >= 0); i--)
   {
      if (filterFactory.PutRequirePattern(requirePatterns[i]()) != STATUS_OK) setupOkay = false;
   }

   if (ports.GetNumItems() == 0) (void) ports.AddTail(DEFAULT_PORT);
   for (uint32 i = 0; i < ports.GetNumItems(); i++)
   {
      if (server.PutAcceptFactory(ports[i], Ref<ReflectSessionFactory>(&filterFactory, false)) != STATUS_OK)
      {
         LogTime(LOG_CRITICAL_ERROR, "Error adding port %u, aborting.\n", static_cast<unsigned>(ports[i]));
         setupOkay = false;
         break;
      }
   }

   int ret;
   if (setupOkay)
   {
      if (server.ServerProcessLoop() == STATUS_OK)
      {
         LogTime(LOG_INFO, "Server process exiting.\n");
         ret = EXIT_STATUS_OK;
      }
      else
      {
         LogTime(LOG_CRITICAL_ERROR, "Server process aborted!\n");
         ret = EXIT_STATUS_FAILED;
      }
   }
   else
   {
      LogTime(LOG_CRITICAL_ERROR, "Error occurred during setup, aborting!\n");
      ret = EXIT_STATUS_FAILED;
   }

   server.Cleanup();
   return ret;
}

int main(int argc, char ** argv)
{
   CompleteSetupSystem css;
   return norvexdmainAux(argc, argv, nullptr);
}
