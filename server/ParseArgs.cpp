/*
 * Turns keyword arguments from a command line, a text line or a file into string fields of a
 * Message, and reads numbers back out of such text under strict checks. The input routes meet in
 * ParseArg(): ParseFile() hands its lines to the line form of ParseArgs(), which splits them into
 * tokens, while the argv form passes its elements straight on. File sections recurse into child
 * messages. The number readers write their output only after the whole text has been accepted.
 */
#include "server/ParseArgs.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "util/Log.h"
#include "util/StringTokenizer.h"

namespace norvex {

// Stands in for a blank inside quotes while a line is split into tokens.
static const char QUOTED_BLANK = '\001';

// Size of the line buffer of ParseFile(); longer lines arrive in pieces.
static const uint32 ARGUMENT_LINE_BUFFER_SIZE = 2048;

status_t ParseArg(const String & arg, Message & args)
{
   String rest = arg.Trim();
   uint32 numDashes = 0;
   while ((numDashes < rest.Length()) && (rest[numDashes] == '-')) numDashes++;
   if (numDashes > 0) rest = rest.Substring(numDashes);

   String key, value;
   // The first '=' splits the argument, so later ones belong to the value: "--Path=a=b" appends
   // "a=b" under "path", while a bare "--Path" appends "" under "Path".
   const int32 equalsAt = rest.IndexOf('=');
   if (equalsAt >= 0)
   {
      key   = rest.Substring(0, static_cast<uint32>(equalsAt)).Trim().ToLowerCase();
      value = rest.Substring(static_cast<uint32>(equalsAt) + 1).Trim();
   }
   else key = rest;

   // An argument of dashes only, or one such as "=x", ends here and is dropped without an error.
   if (key.Length() == 0) return STATUS_OK;

   uint32 typeCode = 0;
   if ((args.GetInfo(key, &typeCode) == STATUS_OK) && (typeCode != TYPE_STRING)) (void) args.RemoveName(key);
   return args.AddString(key, value);
}

status_t ParseArgs(int argc, char ** argv, Message & args)
{
   for (int i = 0; i < argc; i++)
   {
      if ((argv[i] != nullptr) && (ParseArg(String(argv[i]), args) != STATUS_OK)) return STATUS_ERROR;
   }
   return STATUS_OK;
}

status_t ParseArgs(const String & line, Message & args)
{
   const String trimmed = line.Trim();
   String copy;
   // Each input character adds at most one character to the copy, so this room is enough; a memory
   // failure is reported here because the appends below check no status.
   if (copy.Prealloc(trimmed.Length()) != STATUS_OK) return STATUS_ERROR;

   bool inQuotes = false;
   char prev = '\0';
   for (uint32 i = 0; i < trimmed.Length(); i++)
   {
      const char c = trimmed[i];
      // A quote after a backslash is kept as text, along with the backslash; other quotes only
      // flip the state. For example, name="my host" # x leaves one token, whose placeholder turns
      // back into a blank after the split, giving the value "my host".
      if ((c == '"') && (prev != '\\')) inQuotes = !inQuotes;
      else if ((inQuotes) && (c == ' ')) copy += QUOTED_BLANK;
      else if ((!inQuotes) && (c == '#')) break;
      else copy += c;
      prev = c;
   }

   StringTokenizer tok(copy(), " \t\r\n");
   const char * token;
   while ((token = tok()) != nullptr)
   {
      String arg(token);
      (void) arg.Replace(QUOTED_BLANK, ' ');
      if (ParseArg(arg, args) != STATUS_OK) return STATUS_ERROR;
   }
   return STATUS_OK;
}

// Reads lines into (args) until the end of the file or an "end" line; (depth)
// is the number of sections that enclose (args).
static status_t ParseFileAux(FILE * file, Message & args, char * lineBuf, uint32 depth)
{
   while (fgets(lineBuf, static_cast<int>(ARGUMENT_LINE_BUFFER_SIZE), file) != nullptr)
   {
      // Nested sections read into the same (lineBuf), so the line is copied out before anything
      // else is done with it.
      const String line(lineBuf);
      // Only the section tests use the lower-cased text; ParseArgs() gets the original line, so
      // values keep their case.
      const String lower = line.Trim().ToLowerCase();
      if ((lower == "begin") || (lower.StartsWith("begin ")))
      {
         // The limit bounds the recursion: sections can open at depths 0 to 63, and one begun at
         // depth 64 fails the whole file.
         if (depth >= MAX_ARGUMENT_FILE_NESTING)
         {
            LogTime(LOG_ERROR, "Argument file sections are nested more than %u levels deep, giving up.\n",
                    static_cast<unsigned>(MAX_ARGUMENT_FILE_NESTING));
            return STATUS_ERROR;
         }
         // Skips the six characters of "begin ": the line "Begin Filters # main" gives "filters",
         // and a bare "begin" gives an empty name.
         String name = (lower.Length() > 6) ? lower.Substring(6).Trim() : String();
         const int32 hashAt = name.IndexOf('#');
         if (hashAt >= 0) name = name.Substring(0, static_cast<uint32>(hashAt)).Trim();

         uint32 typeCode = 0;
         if ((args.GetInfo(name, &typeCode) == STATUS_OK) && (typeCode != TYPE_MESSAGE)) (void) args.RemoveName(name);
         Ref<Message> section = GetMessageFromPool();
         if ((section() == nullptr) || (args.AddMessage(name, section) != STATUS_OK)) return STATUS_ERROR;
         if (ParseFileAux(file, *section(), lineBuf, depth + 1) != STATUS_OK) return STATUS_ERROR;
      }
      else if ((lower == "end") || (lower.StartsWith("end "))) return STATUS_OK;
      else if (ParseArgs(line, args) != STATUS_OK) return STATUS_ERROR;
   }
   // The end of the file also closes open sections, so a missing "end" is not an error.
   return STATUS_OK;
}

status_t ParseFile(FILE * file, Message & args)
{
   if (file == nullptr) return STATUS_ERROR;
   char * lineBuf = NewArray<char>(ARGUMENT_LINE_BUFFER_SIZE);
   if (lineBuf == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("util/MiscUtilityFunctions", __LINE__);
      return STATUS_ERROR;
   }
   const status_t ret = ParseFileAux(file, args, lineBuf, 0);
   delete [] lineBuf;
   return ret;
}

status_t ParseConnectArg(const Message & args, const String & fieldName, String & host, uint16 & port)
{
   String text;
   if (args.FindString(fieldName, text) != STATUS_OK) return STATUS_ERROR;

   const int32 colonAt = text.IndexOf(':');
   if (colonAt < 0)
   {
      host = text;
      return STATUS_OK;
   }

   const String portText = text.Substring(static_cast<uint32>(colonAt) + 1);
   uint16 newPort = 0;
   // Parsing comes before either output is written, so a bad port leaves both alone. Blank port
   // text skips the parser and keeps (newPort) at 0, which counts as no port given.
   if ((portText.Trim().Length() > 0) && (ParsePortNumber(portText(), newPort) != STATUS_OK)) return STATUS_ERROR;
   host = text.Substring(0, static_cast<uint32>(colonAt));
   if (newPort != 0) port = newPort;
   return STATUS_OK;
}

status_t ParsePortArg(const Message & args, const String & fieldName, uint16 & port)
{
   const char * text;
   uint16 newPort = 0;
   // The order of the tests matters: (text) has no value until FindString() succeeds.
   if ((args.FindString(fieldName, &text) != STATUS_OK) || (ParsePortNumber(text, newPort) != STATUS_OK) || (newPort == 0)) return STATUS_ERROR;
   port = newPort;
   return STATUS_OK;
}

// Skips the blanks (as String::Trim() knows them) at (p).
static const char * SkipBlanks(const char * p)
{
   while (String::IsSpaceChar(*p)) p++;
   return p;
}

status_t ParsePortNumber(const char * text, uint16 & retPort)
{
   if (text == nullptr) return STATUS_ERROR;
   const char * p = SkipBlanks(text);
   if (!isdigit(static_cast<unsigned char>(*p))) return STATUS_ERROR;
   uint32 value = 0;
   while (isdigit(static_cast<unsigned char>(*p)))
   {
      value = (value * 10) + static_cast<uint32>(*p - '0');
      // Testing after every digit keeps (value) at 655359 or less, so a long run of digits cannot
      // wrap the 32 bits.
      if (value > 65535) return STATUS_ERROR;
      p++;
   }
   if (*SkipBlanks(p) != '\0') return STATUS_ERROR;
   retPort = static_cast<uint16>(value);
   return STATUS_OK;
}

status_t ParseInt64Number(const char * text, int64 & retValue)
{
   if (text == nullptr) return STATUS_ERROR;
   const char * p = SkipBlanks(text);
   bool negative = false;
   if ((*p == '-') || (*p == '+')) negative = (*p++ == '-');
   if (!isdigit(static_cast<unsigned char>(*p))) return STATUS_ERROR;

   // The magnitude is gathered in 64 unsigned bits and saturates at one past INT64_MAX.
   const uint64 limit = static_cast<uint64>(INT64_MAX) + 1;
   uint64 magnitude = 0;
   while (isdigit(static_cast<unsigned char>(*p)))
   {
      const uint64 digit = static_cast<uint64>(*p - '0');
      // The bound is checked before multiplying, so nothing overflows. At 922337203685477580, a
      // next digit of 7 gives INT64_MAX, 8 gives exactly (limit), and 9 is cut to (limit), where
      // further digits hold it.
      magnitude = (magnitude > (limit - digit) / 10) ? limit : ((magnitude * 10) + digit);
      p++;
   }
   if (*SkipBlanks(p) != '\0') return STATUS_ERROR;

   // (limit) does not fit an int64, so it is mapped straight to INT64_MIN and never cast and
   // negated.
   if (negative) retValue = (magnitude >= limit) ? INT64_MIN : -static_cast<int64>(magnitude);
   else          retValue = (magnitude >= limit) ? INT64_MAX :  static_cast<int64>(magnitude);
   return STATUS_OK;
}

status_t ParseFloat64Number(const char * text, float64 & retValue)
{
   if (text == nullptr) return STATUS_ERROR;
   const char * p = SkipBlanks(text);
   if (*p == '\0') return STATUS_ERROR;
   char * end = nullptr;
   const float64 value = strtod(p, &end);
   // strtod() leaves (end) at (p) when it finds no number; text after the number, as in "1.5x", is
   // refused too.
   if ((end == p) || (*SkipBlanks(end) != '\0')) return STATUS_ERROR;
   retValue = value;
   return STATUS_OK;
}

}  // namespace norvex
