#include "util/MiscUtilityFunctions.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/ByteBuffer.h"
#include "util/Log.h"
#include "util/StringTokenizer.h"

namespace norvex {

namespace {

constexpr int64 MICROS_PER_SECOND = 1000000;

bool IsDecimalDigit(char c) {return (c >= '0') && (c <= '9');}

// Seconds to add to a UTC reading to get the local wall-clock reading at
// (when): the difference between (when) and its UTC fields taken as local
// time. False when the conversion fails.
bool GetLocalOffsetSeconds(time_t when, int64 & retOffset)
{
   struct tm utc;
   if (gmtime_r(&when, &utc) == nullptr) return false;
   utc.tm_isdst = 0;
   errno = 0;
   const time_t asLocal = mktime(&utc);
   if ((asLocal == static_cast<time_t>(-1)) && (errno != 0)) return false;
   return (__builtin_sub_overflow(static_cast<int64>(when), static_cast<int64>(asLocal), &retOffset) == false);
}

int ClampToInt(long long v)
{
   return (v < INT_MIN) ? INT_MIN : ((v > INT_MAX) ? INT_MAX : static_cast<int>(v));
}

}  // namespace

uint64 Atoull(const char * text)
{
   uint64 ret = 0;
   if (text) for (; IsDecimalDigit(*text); text++) ret = (ret * 10) + static_cast<uint64>(*text - '0');
   return ret;
}

int64 Atoll(const char * text)
{
   if (text == nullptr) return 0;

   bool negative = false;
   for (; (*text != '\0') && (IsDecimalDigit(*text) == false); text++) if (*text == '-') negative = !negative;

   // Negating in unsigned arithmetic keeps the most negative value representable.
   const uint64 magnitude = Atoull(text);
   return static_cast<int64>(negative ? (static_cast<uint64>(0) - magnitude) : magnitude);
}

uint64 GetCurrentTime64(uint32 timeType)
{
   uint64 now = real_time_clock_usecs();
   if (timeType == TIMEZONE_LOCAL)
   {
      int64 offset;
      if (GetLocalOffsetSeconds(time(nullptr), offset)) now += static_cast<uint64>(offset * MICROS_PER_SECOND);
   }
   return now;
}

status_t GetHumanReadableTimeValues(uint64 timeUS, int & retYear, int & retMonth, int & retDay,
                                    int & retHour, int & retMinute, int & retSecond, uint32 timeType)
{
   const time_t seconds = static_cast<time_t>(timeUS / MICROS_PER_SECOND);
   struct tm fields;
   const struct tm * ok = (timeType == TIMEZONE_UTC) ? localtime_r(&seconds, &fields) : gmtime_r(&seconds, &fields);
   if ((ok == nullptr) || (fields.tm_year > INT_MAX - 1900)) return STATUS_ERROR;

   retYear   = fields.tm_year + 1900;
   retMonth  = fields.tm_mon;
   retDay    = fields.tm_mday - 1;
   retHour   = fields.tm_hour;
   retMinute = fields.tm_min;
   retSecond = fields.tm_sec;
   return STATUS_OK;
}

String GetHumanReadableTimeString(uint64 timeUS, uint32 timeType)
{
   int year, month, day, hour, minute, second;
   if (GetHumanReadableTimeValues(timeUS, year, month, day, hour, minute, second, timeType) != STATUS_OK) return String();

   char buf[128];
   snprintf(buf, sizeof(buf), "%02i/%02i/%02i %02i:%02i:%02i", year, month + 1, day + 1, hour, minute, second);
   return String(buf);
}

uint64 ParseHumanReadableTimeString(const String & text, uint32 timeType)
{
   StringTokenizer tok(text.Cstr(), "/: ");
   long long values[6] = {0, 0, 0, 0, 0, 0};  // year, month, day, hour, minute, second
   int numValues = 0;
   for (; numValues < 6; numValues++)
   {
      const char * t = tok.GetNextToken();
      if (t == nullptr) break;
      values[numValues] = strtol(t, nullptr, 10);
   }

   // A missing year or month leaves its calendar field at 0: the year 1900, January.
   struct tm fields = {};
   if (numValues > 0) fields.tm_year = ClampToInt(static_cast<long long>(ClampToInt(values[0])) - 1900);
   if (numValues > 1) fields.tm_mon  = ClampToInt(static_cast<long long>(ClampToInt(values[1])) - 1);
   fields.tm_mday = ClampToInt(values[2]);
   fields.tm_hour = ClampToInt(values[3]);
   fields.tm_min  = ClampToInt(values[4]);
   fields.tm_sec  = ClampToInt(values[5]);
   fields.tm_isdst = 0;

   errno = 0;
   time_t t = mktime(&fields);
   if ((t == static_cast<time_t>(-1)) && (errno != 0)) return 0;

   int64 seconds = static_cast<int64>(t);
   if (timeType == TIMEZONE_LOCAL)
   {
      int64 offset;
      if ((GetLocalOffsetSeconds(t, offset) == false) || (__builtin_add_overflow(seconds, offset, &seconds))) return 0;
   }

   // Time values count from 1970: an earlier time has no value and parses as 0
   // (rather than wrapping around to a time far in the future).
   if (seconds < 0) return 0;
   int64 micros;
   if (__builtin_mul_overflow(seconds, MICROS_PER_SECOND, &micros)) return 0;
   return static_cast<uint64>(micros);
}

void RemoveANSISequences(String & text)
{
   const uint32 len = text.Length();
   if ((len < 2) || (strstr(text.Cstr(), "\033[") == nullptr)) return;

   // One pass that gives the same result as removing the first sequence and
   // searching again from the start: the kept text never holds an ESC '['
   // pair, so the next introducer either lies ahead or is formed by a kept
   // ESC followed by the next '['.
   char * s = &text[0];
   uint32 out = 0;
   uint32 i = 0;
   while (i < len)
   {
      const char c = s[i++];
      if ((c == '[') && (out > 0) && (s[out - 1] == '\033'))
      {
         out--;
         const char next = (i < len) ? s[i] : '\0';
         if ((next == 'K') || (next == 's') || (next == 'u')) i++;
         else
         {
            if ((i < len) && (s[i] == '=')) i++;
            while ((i < len) && ((IsDecimalDigit(s[i])) || (s[i] == ';'))) i++;
            if (i < len) i++;  // the final letter
         }
      }
      else s[out++] = c;
   }
   s[out] = '\0';
   (void) text.SetCstr(text.Cstr(), out);  // shortens in place; storage never shrinks
}

status_t NybbleizeData(const ByteBuffer & in, String & out)
{
   const uint32 numBytes = in.GetNumBytes();
   if ((numBytes > (NO_LIMIT - 1) / 2) || (out.Prealloc(numBytes * 2) != STATUS_OK)) return STATUS_ERROR;

   const uint8 * b = in.GetBuffer();
   out.Clear();
   for (uint32 i = 0; i < numBytes; i++)
   {
      out += static_cast<char>('A' + (b[i] & 0x0F));
      out += static_cast<char>('A' + ((b[i] >> 4) & 0x0F));
   }
   return STATUS_OK;
}

status_t DenybbleizeData(const String & in, ByteBuffer & out)
{
   const uint32 numBytes = in.Length() / 2;
   if (out.SetNumBytes(numBytes, false) != STATUS_OK) return STATUS_ERROR;

   const char * s = in.Cstr();
   uint8 * b = out.GetBuffer();
   for (uint32 i = 0; i < numBytes; i++)
   {
      const uint8 lo = static_cast<uint8>(s[2 * i]     - 'A');
      const uint8 hi = static_cast<uint8>(s[2 * i + 1] - 'A');
      b[i] = static_cast<uint8>(lo | (hi << 4));
   }
   return STATUS_OK;
}

status_t SpawnDaemonProcess(bool & returningAsParent, const char * optNewDir, const char * optOutputTo, bool createIfNecessary)
{
   // Unflushed output would otherwise be written once by every process.
   fflush(nullptr);
   const pid_t pid = fork();
   if (pid < 0) return STATUS_ERROR;
   if (pid > 0)
   {
      // The middle process exits at once; reap it so that no zombie is left behind.
      while ((waitpid(pid, nullptr, 0) < 0) && (errno == EINTR)) {/* retry */}
      returningAsParent = true;
      return STATUS_OK;
   }

   returningAsParent = false;
   (void) setsid();
   signal(SIGHUP, SIG_IGN);

   fflush(nullptr);
   const pid_t pid2 = fork();
   if (pid2 < 0) return STATUS_ERROR;
   if (pid2 > 0) _exit(0);  // no atexit handlers or stdio flushing: those belong to the caller

   if ((optNewDir) && (chdir(optNewDir) != 0)) {/* the old directory serves as well */}
   umask(0);

   const int nullFD = open("/dev/null", O_RDWR);
   if (nullFD >= 0)
   {
      (void) dup2(nullFD, STDIN_FILENO);
      if (nullFD > STDERR_FILENO) close(nullFD);
   }

   if (optOutputTo)
   {
      // Appending keeps the output of earlier runs intact.
      const int outFD = open(optOutputTo, O_WRONLY | O_APPEND | O_NOCTTY | (createIfNecessary ? O_CREAT : 0), 0644);
      if (outFD >= 0)
      {
         (void) dup2(outFD, STDOUT_FILENO);
         (void) dup2(outFD, STDERR_FILENO);
         if (outFD > STDERR_FILENO) close(outFD);
      }
      else LogTime(LOG_ERROR, "BecomeDaemonProcess():  Couldn't open %s to redirect stdout, stderr\n", optOutputTo);
   }
   return STATUS_OK;
}

status_t BecomeDaemonProcess(const char * optNewDir, const char * optOutputTo, bool createIfNecessary)
{
   bool isParent;
   const status_t ret = SpawnDaemonProcess(isParent, optNewDir, optOutputTo, createIfNecessary);
   if ((ret == STATUS_OK) && (isParent)) exit(0);
   return ret;
}

}  // namespace norvex
