// Logging: the two built-in sinks, the level tables and the log calls.
#include "util/Log.h"
#include "util/LogCallback.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace norvex {

// Implemented next to the callback registry; called only from inside a log call.
void CallLogCallbacks(int32 when, int logLevel, const char * format, va_list args);
void FlushLogCallbacks();

// Indexed by log level. The first letter of each entry doubles as the level letter in the line
// preamble, so the seven entries need distinct initials.
static const char * const _logLevelNames[] = {
   "None",
   "Critical Errors Only",
   "Errors Only",
   "Warnings and Errors Only",
   "Informational",
   "Debug",
   "Trace",
};

// Same order as the level enum. ParseLogLevelKeyword() returns the index of the match, so moving
// an entry changes the level that its keyword selects.
static const char * const _logLevelKeywords[] = {
   "none",
   "critical",
   "errors",
   "warnings",
   "info",
   "debug",
   "trace",
};

// The arrays have no written size, so sizeof counts their entries: a level added to the enum
// without its strings stops the build. The order of the entries is not checked.
static_assert(sizeof(_logLevelNames) / sizeof(_logLevelNames[0]) == NUM_LOG_LEVELS, "one name per level");
static_assert(sizeof(_logLevelKeywords) / sizeof(_logLevelKeywords[0]) == NUM_LOG_LEVELS, "one keyword per level");

// True while a log call or a flush is running. DoLog() and LogFlush() both test it, which is what
// stops a sink or callback that logs from recursing.
static bool _inLogCall = false;

// A threshold of LOG_NONE (or below) turns a sink off, whatever the line's level.
static inline bool LevelPasses(int logLevel, int threshold) {return (threshold > LOG_NONE) && (logLevel <= threshold);}

static void LocalTimeOf(int32 when, struct tm & out)
{
   const time_t t = static_cast<time_t>(when);
   // A failed conversion leaves every field 0, which the preamble then prints as 01/00 00:00:00,
   // because only the month has 1 added.
   if (localtime_r(&t, &out) == nullptr) memset(&out, 0, sizeof(out));
}

// Declared ahead of the sinks because the file sink, when it opens its file, sends a line of its
// own back through the dispatcher.
static void DispatchLogLine(bool withPreamble, int32 when, int logLevel, const char * format, va_list args);

// Hands a sink a format with its arguments; called with "%s" so that the
// preamble text is never taken for a format.
static void SinkText(LogCallback & sink, int32 when, int logLevel, const char * fmt, ...) __attribute__((format(printf, 4, 5)));
static void SinkText(LogCallback & sink, int32 when, int logLevel, const char * fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   sink.Log(when, logLevel, fmt, args);
   va_end(args);
}

// Like DispatchLogLine(), for a line whose arguments are given here.
static void DispatchLogLineArgs(int32 when, int logLevel, const char * format, ...) __attribute__((format(printf, 3, 4)));
static void DispatchLogLineArgs(int32 when, int logLevel, const char * format, ...)
{
   va_list args;
   va_start(args, format);
   DispatchLogLine(true, when, logLevel, format, args);
   va_end(args);
}

class DefaultConsoleLogger : public LogCallback
{
public:
   DefaultConsoleLogger() : _logLevel(LOG_INFO) {/* empty */}

   virtual void Log(int32 /*when*/, int logLevel, const char * format, va_list args) override
   {
      if (LevelPasses(logLevel, _logLevel))
      {
         vfprintf(stdout, format, args);
         Flush();
      }
   }

   virtual void Flush() override {fflush(stdout);}

   int _logLevel;
};

// The file sink starts turned off, so no file is created until SetFileLogLevel() raises the
// threshold and a line passes it. After that the same file stays open for all later output.
class DefaultFileLogger : public LogCallback
{
public:
   DefaultFileLogger() : _logLevel(LOG_NONE), _file(nullptr) {/* empty */}

   virtual void Log(int32 when, int logLevel, const char * format, va_list args) override
   {
      if (LevelPasses(logLevel, _logLevel))
      {
         if (_file == nullptr)
         {
            struct tm lt;
            LocalTimeOf(when, lt);
            char name[64];
            // Month, day, hour and minute of the line that opens the file: March 7, 14:05 gives
            // 03071405.log, in the current directory.
            snprintf(name, sizeof(name), "%02i%02i%02i%02i.log", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
            // _file is set before the announcement goes out, so the nested pass through this sink
            // finds the file open and does not open it again. If fopen() fails, this text is
            // skipped here and the next one that passes the threshold tries again.
            _file = fopen(name, "w");
            // Announce the new file ahead of the line that caused it; this runs
            // inside the current log call, so it bypasses the re-entry guard.
            if (_file) DispatchLogLineArgs(when, LOG_INFO, "Created log file %s\n", name);
         }
         if (_file)
         {
            vfprintf(_file, format, args);
            Flush();
         }
      }
   }

   virtual void Flush() override {if (_file) fflush(_file);}

   int _logLevel;
   FILE * _file;
};

// The sinks are built on first use and never destroyed, so logging stays
// valid while other static objects are being torn down at exit.
template <class T> static T & PermanentInstance()
{
   alignas(T) static unsigned char storage[sizeof(T)];
   // Only the pointer is a static object, and it has no destructor to run at exit. There is one
   // storage block per type T, so each sink class has exactly one instance.
   static T * instance = new (storage) T;
   return *instance;
}

static DefaultConsoleLogger & _dcl() {return PermanentInstance<DefaultConsoleLogger>();}
static DefaultFileLogger & _dfl() {return PermanentInstance<DefaultFileLogger>();}

// Each consumer of (args) gets its own copy: a va_list can be walked once only.
static void SinkLog(LogCallback & sink, int32 when, int logLevel, const char * format, va_list args)
{
   va_list copy;
   va_copy(copy, args);
   sink.Log(when, logLevel, format, copy);
   va_end(copy);
}

// The file sink goes first for a reason: its first write may dispatch the "Created log file" line
// to every sink. With the console first, that line would land between this line's preamble and its
// message.
static void DispatchLogLine(bool withPreamble, int32 when, int logLevel, const char * format, va_list args)
{
   if (withPreamble)
   {
      char preamble[LOG_PREAMBLE_BUFFER_SIZE];
      GetStandardLogLinePreamble(preamble, logLevel, when);
      SinkText(_dfl(), when, logLevel, "%s", preamble);
      SinkText(_dcl(), when, logLevel, "%s", preamble);
   }
   SinkLog(_dfl(), when, logLevel, format, args);
   SinkLog(_dcl(), when, logLevel, format, args);
   CallLogCallbacks(when, logLevel, format, args);
}

// Common path of LogTime() and Log(). A call that arrives while _inLogCall is set produces no
// output but still returns STATUS_OK.
static status_t DoLog(bool withPreamble, int logLevel, const char * format, va_list args)
{
   if (LockLog() != STATUS_OK) return STATUS_ERROR;
   if (!_inLogCall)
   {
      _inLogCall = true;
      // The clock is read once, so the preamble, both sinks and the callbacks get the same time
      // for this line.
      DispatchLogLine(withPreamble, static_cast<int32>(time(nullptr)), logLevel, format ? format : "", args);
      _inLogCall = false;
   }
   (void) UnlockLog();
   return STATUS_OK;
}

status_t LogTime(int logLevel, const char * format, ...)
{
   va_list args;
   va_start(args, format);
   const status_t ret = DoLog(true, logLevel, format, args);
   va_end(args);
   return ret;
}

status_t Log(int logLevel, const char * format, ...)
{
   va_list args;
   va_start(args, format);
   const status_t ret = DoLog(false, logLevel, format, args);
   va_end(args);
   return ret;
}

void GetStandardLogLinePreamble(char * buffer, int logLevel, int32 when)
{
   struct tm lt;
   LocalTimeOf(when, lt);
   // The text takes 19 characters plus the NUL, for example "[I 03/07 14:05:09] ", and so fits the
   // 32-byte buffer. An out-of-range level shows '?' as its letter.
   snprintf(buffer, LOG_PREAMBLE_BUFFER_SIZE, "[%c %02i/%02i %02i:%02i:%02i] ", GetLogLevelName(logLevel)[0],
            lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
}

const char * GetLogLevelName(int logLevel)
{
   return ((logLevel >= 0) && (logLevel < NUM_LOG_LEVELS)) ? _logLevelNames[logLevel] : "???";
}

const char * GetLogLevelKeyword(int logLevel)
{
   return ((logLevel >= 0) && (logLevel < NUM_LOG_LEVELS)) ? _logLevelKeywords[logLevel] : "???";
}

int ParseLogLevelKeyword(const char * keyword)
{
   // The comparison is case-sensitive: "info" gives 4, while "INFO" and a null pointer give -1.
   if (keyword == nullptr) return -1;
   for (int i = 0; i < NUM_LOG_LEVELS; i++) if (strcmp(keyword, _logLevelKeywords[i]) == 0) return i;
   return -1;
}

status_t SetConsoleLogLevel(int logLevel)
{
   // The threshold changes before the message is logged, so the new value decides whether the
   // console shows it: LOG_DEBUG does, LOG_INFO does not.
   _dcl()._logLevel = logLevel;
   LogTime(LOG_DEBUG, "Console logging level set to: %s\n", GetLogLevelName(logLevel));
   return STATUS_OK;
}

status_t SetFileLogLevel(int logLevel)
{
   // The level is stored unchecked. Raising it to LOG_DEBUG or above can create the log file at
   // once, since the confirmation below then passes the threshold.
   _dfl()._logLevel = logLevel;
   LogTime(LOG_DEBUG, "File logging level set to: %s\n", GetLogLevelName(logLevel));
   return STATUS_OK;
}

int GetConsoleLogLevel() {return _dcl()._logLevel;}
int GetFileLogLevel() {return _dfl()._logLevel;}

// Covers the two built-in sinks only. Registered callbacks receive lines of every level, so a
// caller that skips logging above this value also withholds those lines from them.
int GetMaxLogLevel()
{
   const int c = GetConsoleLogLevel();
   const int f = GetFileLogLevel();
   return (c > f) ? c : f;
}

status_t LogFlush()
{
   if (LockLog() != STATUS_OK) return STATUS_ERROR;
   if (!_inLogCall)
   {
      // Set during the flush as well, so a line logged from a callback's Flush() is dropped.
      _inLogCall = true;
      FlushLogCallbacks();
      _inLogCall = false;
   }
   (void) UnlockLog();
   return STATUS_OK;
}

// DoLog() and LogFlush() give up when this fails, so any result other than STATUS_OK would silence
// all logging.
status_t LockLog() {return STATUS_OK;}
status_t UnlockLog() {return STATUS_OK;}

status_t LogStackTrace(int /*logLevel*/, uint32 /*maxDepth*/) {return STATUS_ERROR;}
status_t PrintStackTrace(uint32 /*maxDepth*/) {return STATUS_ERROR;}

void ReportOutOfMemory(const char * sourceFile, int line)
{
   // A null file name is replaced because printf's %s needs a valid string. When memory runs out
   // inside a log call, this report is dropped like any nested line.
   LogTime(LOG_CRITICAL_ERROR, "ERROR--OUT OF MEMORY!  (%s:%i)\n", sourceFile ? sourceFile : "", line);
}

void ReportAssertionFailure(const char * sourceFile, int line, const char * message)
{
   // Logged before debugger() is called, so the message is already written by then. The text is
   // passed as an argument, so a percent sign in it is printed as it stands.
   LogTime(LOG_CRITICAL_ERROR, "ASSERTION FAILED: (%s:%i) %s\n", sourceFile ? sourceFile : "", line, message ? message : "");
   LogStackTrace(LOG_CRITICAL_ERROR, 64);
   debugger("norvex assertion failure");
}

}  // namespace norvex
