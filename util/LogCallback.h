// Log callbacks: besides the console and the log file, every LogTime()/Log()
// call is handed to each registered LogCallback (the message alone, without
// the preamble), so that an application can route log output elsewhere.
// The registry holds a counting Ref to each callback until it is removed.
// LogLineCallback assembles the pieces it is given into whole lines.
#ifndef NORVEX_LOGCALLBACK_H
#define NORVEX_LOGCALLBACK_H

#include <cstdarg>

#include "util/Log.h"
#include "util/NorvexDefs.h"
#include "util/RefCount.h"

namespace norvex {

class LogCallback : public RefCountable
{
public:
   LogCallback() {}
   virtual ~LogCallback() {}

   /** One piece of output: (when) in seconds since 1970, then a printf format and its arguments. */
   virtual void Log(int32 when, int logLevel, const char * format, va_list args) = 0;

   /** Pushes out anything held back. */
   virtual void Flush() = 0;
};
typedef Ref<LogCallback> LogCallbackRef;

/** Collects output into a buffer and hands it on one line at a time, without the newline.
  * A line longer than the buffer (2047 characters) is cut. */
class LogLineCallback : public LogCallback
{
public:
   LogLineCallback();
   virtual ~LogLineCallback();

   virtual void Log(int32 when, int logLevel, const char * format, va_list args) override;

   /** Passes on a pending partial line with the last call's time and level. */
   virtual void Flush() override;

protected:
   /** Receives one line, without its newline. */
   virtual void LogLine(int32 when, int logLevel, const char * line) = 0;

private:
   LogLineCallback(const LogLineCallback &) = delete;
   LogLineCallback & operator=(const LogLineCallback &) = delete;

   int32 _lastLogWhen;
   int _lastLogLevel;
   char * _writeTo;
   char _lineBuf[2048];
};

/** Registers a callback; STATUS_ERROR only when the registry cannot grow. */
status_t PutLogCallback(const LogCallbackRef & cb);

/** STATUS_ERROR when (cb) was not registered. */
status_t RemoveLogCallback(const LogCallbackRef & cb);

status_t ClearLogCallbacks();

}  // namespace norvex

#endif
