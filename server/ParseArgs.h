// Parsing of keyword arguments into a Message of string fields, as the server
// reads its command line: every argument "key=value" (or a bare "keyword",
// with an empty value) is appended to the string field of that key, so a
// keyword given several times keeps all its values in order. Leading dashes
// are ignored and keys of key=value arguments are lower-cased; bare keywords
// keep their case. The same rules apply to argument lines (quotes keep blanks,
// '#' starts a comment) and argument files, whose "begin name" ... "end"
// sections become child messages.
//
// Also here: the strict readers of port numbers and numeric argument values,
// so that every user of an argument applies the same checks.
#ifndef NORVEX_PARSEARGS_H
#define NORVEX_PARSEARGS_H

#include <cstdio>

#include "message/Message.h"
#include "util/NorvexDefs.h"
#include "util/String.h"

namespace norvex {

/** The deepest nesting of "begin" sections that ParseFile() accepts. */
constexpr uint32 MAX_ARGUMENT_FILE_NESTING = 64;

/** Parses one argument into (args): the text is trimmed and its leading '-'
  * characters are dropped; "key=value" appends the trimmed value to the field
  * named by the trimmed, lower-cased key, anything else appends "" under the
  * whole text. A field of that name that is not a string field is replaced.
  * An empty key adds nothing. STATUS_ERROR only when the value can't be added.
  */
status_t ParseArg(const String & arg, Message & args);

/** ParseArg() on every element of (argv), from index 0 (so the program name
  * becomes a key too); stops with STATUS_ERROR at the first failure.
  */
status_t ParseArgs(int argc, char ** argv, Message & args);

/** Splits (line) into arguments at blanks, tabs and line ends and parses each.
  * A double quote not preceded by a backslash opens or closes a quoted part,
  * whose blanks stay in the argument (the quote characters are dropped);
  * outside quotes a '#' starts a comment that runs to the end of the line.
  */
status_t ParseArgs(const String & line, Message & args);

/** Reads argument lines from (file) until its end or an "end" line. A line
  * "begin name" opens a section: the following lines up to its "end" are read
  * into a child message added under the lower-cased name (replacing a field of
  * that name that does not hold messages). Lines longer than 2047 characters
  * are read in pieces. Sections nested more than MAX_ARGUMENT_FILE_NESTING
  * levels deep, out of memory and failures of ParseArgs() give STATUS_ERROR.
  */
status_t ParseFile(FILE * file, Message & args);

/** Reads "host" or "host:port" from the first string of (fieldName). (host)
  * gets the part before the first colon; a port of 1 to 65535 after it goes to
  * (port), while an empty port or 0 leaves (port) as it was. STATUS_ERROR, with
  * both outputs unchanged, when the field is missing or the port text is not a
  * port number.
  */
status_t ParseConnectArg(const Message & args, const String & fieldName, String & host, uint16 & port);

/** Reads a port of 1 to 65535 from the first string of (fieldName) into
  * (port). STATUS_ERROR, with (port) unchanged, when the field is missing or
  * its text is not such a port number (0 included).
  */
status_t ParsePortArg(const Message & args, const String & fieldName, uint16 & port);

/** Reads a port number, 0 to 65535, written as decimal digits only (blanks
  * around them allowed). STATUS_ERROR, (retPort) unchanged, for anything else.
  */
status_t ParsePortNumber(const char * text, uint16 & retPort);

/** Reads a decimal integer: an optional sign and at least one digit, nothing
  * else but blanks around them. Values beyond the 64-bit range saturate at
  * INT64_MIN or INT64_MAX. STATUS_ERROR, (retValue) unchanged, for a text that
  * is not such a number.
  */
status_t ParseInt64Number(const char * text, int64 & retValue);

/** Reads a floating-point number (strtod() syntax) that makes up the whole
  * text, blanks around it allowed. Infinities and NaN are read as such (an
  * overflowing number reads as an infinity): the caller decides about them.
  * STATUS_ERROR, (retValue) unchanged, for a text that is not a number.
  */
status_t ParseFloat64Number(const char * text, float64 & retValue);

}  // namespace norvex

#endif
