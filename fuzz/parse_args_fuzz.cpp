// Fuzz target for the command-line parsers: arbitrary argument lists, argument
// lines and argument files must never crash, hang or leak, and what they give
// must keep the parser's promises (string fields under non-empty keys, values
// without surrounding blanks, child messages only for sections).
//
// Input: one mode byte (0: NUL-separated argument list, 1: one argument line,
// 2: an argument file), then the text. Every value found is also fed to the
// port and number readers.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/ParseArgs.h"
#include "util/Log.h"

using namespace norvex;

namespace {

void Fail(const char * what)
{
   fprintf(stderr, "parse_args_fuzz: %s\n", what);
   abort();
}

void CheckValue(const char * value)
{
   uint16 port = 7;
   if ((ParsePortNumber(value, port) != STATUS_OK) && (port != 7)) Fail("port changed on error");
   int64 i = 3;
   if ((ParseInt64Number(value, i) != STATUS_OK) && (i != 3)) Fail("integer changed on error");
   double d = 0.5;
   if ((ParseFloat64Number(value, d) != STATUS_OK) && (d != 0.5)) Fail("float changed on error");
}

void CheckMessage(const Message & msg, bool fromLines, uint32 depth)
{
   if (depth > MAX_ARGUMENT_FILE_NESTING) Fail("sections nested too deep");
   MessageFieldNameIterator it = msg.GetFieldNameIterator();
   const String * name;
   while ((name = it.GetNextFieldNameString()) != nullptr)
   {
      uint32 type = 0, count = 0;
      if (msg.GetInfo(*name, &type, &count) != STATUS_OK) Fail("listed field has no info");
      if (type == TYPE_MESSAGE)
      {
         Ref<Message> child;
         for (uint32 i = 0; msg.FindMessage(*name, i, child) == STATUS_OK; i++) CheckMessage(*child(), fromLines, depth + 1);
         continue;
      }
      if (type != TYPE_STRING) Fail("field that is neither string nor section");
      if (name->Length() == 0) Fail("empty key");
      if ((fromLines) && (name->IndexOf('\001') >= 0)) Fail("quoted-blank marker left in a key");
      const char * value;
      for (uint32 i = 0; msg.FindString(*name, i, &value) == STATUS_OK; i++)
      {
         const String v(value);
         if (v.Trim() != v) Fail("value with surrounding blanks");
         CheckValue(value);
      }
      String host("h");
      uint16 port = 5;
      if (ParseConnectArg(msg, *name, host, port) != STATUS_OK)
      {
         if ((host != "h") || (port != 5)) Fail("connect arg changed on error");
      }
      else if (port == 0) Fail("connect arg gave port 0");
      port = 5;
      if (ParsePortArg(msg, *name, port) == STATUS_OK) {if (port == 0) Fail("port arg gave port 0");}
      else if (port != 5) Fail("port arg changed on error");
   }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
   (void) SetConsoleLogLevel(LOG_NONE);
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
   if ((size < 1) || (size > 65536)) return 0;
   const uint8_t mode = data[0] % 3;
   const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

   Message args;
   if (mode == 0)
   {
      std::vector<std::string> parts;
      size_t start = 0;
      for (size_t i = 0; i <= text.size(); i++)
      {
         if ((i == text.size()) || (text[i] == '\0')) {parts.push_back(text.substr(start, i - start)); start = i + 1;}
      }
      std::vector<char *> argv;
      for (std::string & p : parts) argv.push_back(&p[0]);
      if (ParseArgs(static_cast<int>(argv.size()), argv.data(), args) != STATUS_OK) Fail("argument list refused");
      CheckMessage(args, false, 0);
   }
   else if (mode == 1)
   {
      if (ParseArgs(String(text.c_str()), args) != STATUS_OK) Fail("argument line refused");
      CheckMessage(args, true, 0);
   }
   else
   {
      FILE * f = tmpfile();
      if (f == nullptr) return 0;
      if ((text.size() > 0) && (fwrite(text.data(), 1, text.size(), f) != text.size())) {fclose(f); return 0;}
      rewind(f);
      (void) ParseFile(f, args);  // deep nesting is refused; what was read so far is still checked
      fclose(f);
      CheckMessage(args, true, 0);
   }
   return 0;
}
