// Diagnostic output of the library and the programs. LogTime writes a line
// that starts with a preamble (level letter, local date and time); Log writes
// without one (to finish a line that LogTime began). Every call goes to the
// console sink (standard output), the file sink (a log file created on the
// first line that passes its threshold) and then to the registered log
// callbacks (util/LogCallback.h). A log call made while another one is
// running is dropped, so sinks and callbacks may log without recursing.
#ifndef NORVEX_LOG_H
#define NORVEX_LOG_H

#include "util/NorvexDefs.h"

namespace norvex {

enum {
   LOG_NONE = 0,
   LOG_CRITICAL_ERROR,
   LOG_ERROR,
   LOG_WARNING,
   LOG_INFO,
   LOG_DEBUG,
   LOG_TRACE,
   NUM_LOG_LEVELS
};

/** Smallest buffer that GetStandardLogLinePreamble() may be given. */
constexpr int LOG_PREAMBLE_BUFFER_SIZE = 32;

/** Writes a line with the standard preamble. STATUS_OK also when the call was dropped. */
status_t LogTime(int logLevel, const char * format, ...) __attribute__((format(printf, 2, 3)));

/** Like LogTime() but without the preamble. */
status_t Log(int logLevel, const char * format, ...) __attribute__((format(printf, 2, 3)));

/** Writes "[L mm/dd hh:mm:ss] " for the level and time (seconds since 1970, local time)
  * into (buffer), which must hold at least LOG_PREAMBLE_BUFFER_SIZE bytes. */
void GetStandardLogLinePreamble(char * buffer, int logLevel, int32 when);

/** Display name of a level ("Informational"), or "???" when out of range. */
const char * GetLogLevelName(int logLevel);

/** Keyword of a level ("info"), or "???" when out of range. */
const char * GetLogLevelKeyword(int logLevel);

/** The level whose keyword equals (keyword) exactly, or -1. */
int ParseLogLevelKeyword(const char * keyword);

status_t SetConsoleLogLevel(int logLevel);
status_t SetFileLogLevel(int logLevel);
int GetConsoleLogLevel();
int GetFileLogLevel();
/** The higher of the console and file thresholds. */
int GetMaxLogLevel();

/** Flushes every registered log callback (the built-in sinks flush on every write). */
status_t LogFlush();

/** The log lock. This library is single-threaded, so both do nothing. */
status_t LockLog();
status_t UnlockLog();

/** Stack-trace hooks; this build has no stack traces, so both return STATUS_ERROR. */
status_t LogStackTrace(int logLevel = LOG_DEBUG, uint32 maxDepth = 64);
status_t PrintStackTrace(uint32 maxDepth = 64);

}  // namespace norvex

#endif
