/*
 * Applies the daemon, logging and localhost settings found in a parsed argument Message to the
 * running process. Becoming a daemon comes first, so the later settings take effect in the process
 * that carries on, and a failure there ends the program. Bad values of the other settings are
 * logged and change nothing.
 */
#include "server/StandardDaemonArgs.h"

#include <sys/stat.h>

#include "util/Log.h"
#include "util/MiscUtilityFunctions.h"
#include "util/NetworkUtilityFunctions.h"

namespace norvex {

// Exit status of a process that could not become a daemon.
static const int DAEMON_SPAWN_FAILED_EXIT_STATUS = 10;

void HandleStandardDaemonArgs(const Message & args)
{
   const char * value;
   if (args.FindString("daemon", &value) == STATUS_OK)
   {
      LogTime(LOG_INFO, "Spawning off a daemon-child...\n");
      // A bare "daemon" keyword has an empty value and gets "/dev/null"; "daemon=out.txt" passes
      // "out.txt" instead.
      if (BecomeDaemonProcess(nullptr, (value[0] != '\0') ? value : "/dev/null", true) != STATUS_OK)
      {
         LogTime(LOG_CRITICAL_ERROR, "Couldn't spawn daemon-child process!\n");
         exit(DAEMON_SPAWN_FAILED_EXIT_STATUS);
      }
      // Files the daemon creates later (its log file) must not be world-writable.
      (void) umask(022);
   }

   if (args.FindString("display", &value) == STATUS_OK)
   {
      const int level = ParseLogLevelKeyword(value);
      if (level >= 0) (void) SetConsoleLogLevel(level);
                 else LogTime(LOG_INFO, "Error, unknown display log level type [%s]\n", value);
   }

   if (args.FindString("log", &value) == STATUS_OK)
   {
      const int level = ParseLogLevelKeyword(value);
      if (level >= 0) (void) SetFileLogLevel(level);
                 else LogTime(LOG_INFO, "Error, unknown file log level type [%s]\n", value);
   }

   if (args.FindString("localhost", &value) == STATUS_OK)
   {
      const uint32 ip = Inet_AtoN(value);
      // Zero counts as a failed conversion, so an address that converts to zero cannot be set
      // either.
      if (ip != 0)
      {
         LogTime(LOG_INFO, "IP address [%s] will be used as the localhost address.\n", Inet_NtoA(ip)());
         SetLocalHostIPOverride(ip);
      }
      else LogTime(LOG_ERROR, "Error parsing localhost IP address [%s]!\n", value);
   }
}

}  // namespace norvex
