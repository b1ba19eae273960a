// The log-callback registry and the line-assembling callback.

// GCC 12 and later take the table's registration of a local iterator for a
// dangling pointer, not seeing that the iterator's destructor unregisters it.
#if defined(__GNUC__) && !defined(__clang__) && (__GNUC__ >= 12)
# pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif

#include "util/LogCallback.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "util/Hashtable.h"

namespace norvex {

typedef Hashtable<LogCallbackRef, bool> LogCallbackTable;

// Built on first use and never destroyed: static objects that log while the
// process exits still find a registry to look at.
static LogCallbackTable & GetLogCallbacks()
{
   alignas(LogCallbackTable) static unsigned char storage[sizeof(LogCallbackTable)];
   static LogCallbackTable * _logCallbacks = new (storage) LogCallbackTable(7);
   return *_logCallbacks;
}

// Called by LogTime()/Log() while their call is in progress.
void CallLogCallbacks(int32 when, int logLevel, const char * format, va_list args)
{
   LogCallbackTable & table = GetLogCallbacks();
   if (table.HasItems() == false) return;

   HashtableIterator<LogCallbackRef, bool> iter(table);
   LogCallbackRef cb;   // a copy, so that a callback that unregisters itself stays alive through its call
   while (iter.GetNextKey(cb) == STATUS_OK)
   {
      if (cb() == nullptr) continue;
      va_list copy;
      va_copy(copy, args);
      cb()->Log(when, logLevel, format, copy);
      va_end(copy);
   }
}

// Called by LogFlush() under the same re-entry guard.
void FlushLogCallbacks()
{
   LogCallbackTable & table = GetLogCallbacks();
   if (table.HasItems() == false) return;

   HashtableIterator<LogCallbackRef, bool> iter(table);
   LogCallbackRef cb;
   while (iter.GetNextKey(cb) == STATUS_OK) if (cb()) cb()->Flush();
}

status_t PutLogCallback(const LogCallbackRef & cb)
{
   if (LockLog() != STATUS_OK) return STATUS_ERROR;
   const status_t ret = GetLogCallbacks().Put(cb, true);
   (void) UnlockLog();
   return ret;
}

status_t RemoveLogCallback(const LogCallbackRef & cb)
{
   if (LockLog() != STATUS_OK) return STATUS_ERROR;
   const status_t ret = GetLogCallbacks().Remove(cb);
   (void) UnlockLog();
   return ret;
}

status_t ClearLogCallbacks()
{
   if (LockLog() != STATUS_OK) return STATUS_ERROR;
   GetLogCallbacks().Clear();
   (void) UnlockLog();
   return STATUS_OK;
}

LogLineCallback::LogLineCallback() : _lastLogWhen(0), _lastLogLevel(LOG_NONE), _writeTo(_lineBuf)
{
   _lineBuf[0] = '\0';
   _lineBuf[sizeof(_lineBuf) - 1] = '\0';
}

LogLineCallback::~LogLineCallback()
{
   // empty
}

void LogLineCallback::Log(int32 when, int logLevel, const char * format, va_list args)
{
   char * const bufEnd = &_lineBuf[sizeof(_lineBuf) - 1];   // the last byte stays NUL
   if (_writeTo == bufEnd) LogLineCallback::Flush();   // a full pending line is passed on (cut) so that this call's text finds room

   const size_t space = static_cast<size_t>(bufEnd - _writeTo);
   const int r = vsnprintf(_writeTo, space + 1, format ? format : "", args);
   const size_t wanted = (r < 0) ? 0 : static_cast<size_t>(r);   // a negative result means nothing was stored
   const bool truncated = (wanted > space);
   const size_t stored = truncated ? space : wanted;
   _writeTo[stored] = '\0';
   _writeTo += stored;

   // Pass on every complete line, from the start so that an earlier partial line is included.
   char * lineStart = _lineBuf;
   while (char * nl = strchr(lineStart, '\n'))
   {
      *nl = '\0';
      LogLine(when, logLevel, lineStart);
      lineStart = nl + 1;
   }

   if (truncated)
   {
      if (*lineStart) LogLine(when, logLevel, lineStart);
      _writeTo = _lineBuf;
      _lineBuf[0] = '\0';
   }
   else
   {
      const size_t rest = strlen(lineStart);
      if (lineStart != _lineBuf) memmove(_lineBuf, lineStart, rest + 1);
      _writeTo = _lineBuf + rest;
   }

   _lastLogWhen  = when;
   _lastLogLevel = logLevel;
}

void LogLineCallback::Flush()
{
   if (_writeTo != _lineBuf)
   {
      LogLine(_lastLogWhen, _lastLogLevel, _lineBuf);
      _writeTo = _lineBuf;
      _lineBuf[0] = '\0';
   }
}

}  // namespace norvex
