// Small free functions of the library: decimal parsing into 64-bit integers,
// the current time and its conversion to and from the text form
// "YYYY/MM/DD HH:MM:SS", removal of terminal escape sequences, a letter
// encoding of bytes (two letters 'A'..'P' per byte), and the functions that
// turn the calling program into a background daemon process.
#ifndef NORVEX_MISCUTILITYFUNCTIONS_H
#define NORVEX_MISCUTILITYFUNCTIONS_H

#include "util/NorvexDefs.h"
#include "util/String.h"

namespace norvex {

class ByteBuffer;

/** Time-type selectors. Time values are microseconds since 1970-01-01. A
  * TIMEZONE_LOCAL value is shifted by the local offset from UTC, so that its
  * UTC reading shows the local wall-clock time.
  */
constexpr uint32 TIMEZONE_UTC   = 0;
constexpr uint32 TIMEZONE_LOCAL = 1;

/** Value of the leading run of decimal digits of (text); 0 when it does not
  * start with a digit (no sign, no leading blanks). Digits beyond the range
  * wrap modulo 2^64.
  */
uint64 Atoull(const char * text);

/** Like Atoull(), but every '-' among the characters before the first digit
  * flips the sign: "-5" is -5, "--5" is 5, "x7" is 7; no digits give 0.
  */
int64 Atoll(const char * text);

/** The real-time clock in microseconds since 1970; for TIMEZONE_LOCAL shifted by the local offset. */
uint64 GetCurrentTime64(uint32 timeType = TIMEZONE_UTC);

/** Local wall-clock fields of (timeUS): the full year, 0-based month (0 =
  * January), 0-based day of the month, hour, minute and second. A
  * TIMEZONE_UTC value is converted to local time; any other selector means
  * the value already carries the local offset. STATUS_ERROR when the
  * conversion fails.
  */
status_t GetHumanReadableTimeValues(uint64 timeUS, int & retYear, int & retMonth, int & retDay,
                                    int & retHour, int & retMinute, int & retSecond,
                                    uint32 timeType = TIMEZONE_UTC);

/** "YYYY/MM/DD HH:MM:SS" of (timeUS) in local wall-clock time; "" when the conversion fails. */
String GetHumanReadableTimeString(uint64 timeUS, uint32 timeType = TIMEZONE_UTC);

/** The inverse of GetHumanReadableTimeString(): fields are separated by any of
  * '/', ':' and ' '; missing fields count as 0. Gives 0 when the text names a
  * time that cannot be represented.
  */
uint64 ParseHumanReadableTimeString(const String & text, uint32 timeType = TIMEZONE_UTC);

/** Removes terminal escape sequences (ESC '[' ...) from (text), in place. */
void RemoveANSISequences(String & text);

/** (out) becomes two letters per byte of (in): 'A' + low nybble, then 'A' +
  * high nybble. STATUS_ERROR (out unchanged) when out of memory.
  */
status_t NybbleizeData(const ByteBuffer & in, String & out);

/** The inverse of NybbleizeData(); a trailing odd letter is ignored and the
  * letters are not validated. STATUS_ERROR when out of memory.
  */
status_t DenybbleizeData(const String & in, ByteBuffer & out);

/** Forks off a daemon process, detached from the terminal in a session of its
  * own. In the calling process (returningAsParent) becomes true and
  * STATUS_OK is returned; the daemon gets (returningAsParent) false. The
  * daemon changes to (optNewDir) when given, reads standard input from
  * /dev/null and, when (optOutputTo) is given, appends its standard output
  * and standard error to that file (created, mode 0644, when
  * createIfNecessary is set).
  */
status_t SpawnDaemonProcess(bool & returningAsParent, const char * optNewDir = nullptr,
                            const char * optOutputTo = nullptr, bool createIfNecessary = true);

/** SpawnDaemonProcess(); the calling process exits with status 0 on success,
  * so this returns only in the daemon (STATUS_OK) or on failure (STATUS_ERROR).
  */
status_t BecomeDaemonProcess(const char * optNewDir = nullptr, const char * optOutputTo = nullptr,
                             bool createIfNecessary = true);

}  // namespace norvex

#endif
