// Command-line parsing into messages: single arguments, argument lines with
// quotes and comments, argument files with sections, and the strict readers
// of ports and numbers that the server's keywords rely on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "server/ParseArgs.h"
#include "server/StandardDaemonArgs.h"
#include "util/Log.h"
#include "util/NetworkUtilityFunctions.h"

using namespace norvex;

namespace {

// Every string of (name), in order.
std::vector<std::string> Strings(const Message & msg, const char * name)
{
   // The index goes up until FindString fails, so a name that isn't there gives an empty list and
   // not an error.
   std::vector<std::string> ret;
   const char * s;
   for (uint32 i = 0; msg.FindString(name, i, &s) == STATUS_OK; i++) ret.push_back(s);
   return ret;
}

// The field names of (msg), in order.
std::vector<std::string> Names(const Message & msg)
{
   // A field with several values is named once. Comparing the whole list therefore also shows that
   // a parser added no field beyond the expected ones.
   std::vector<std::string> ret;
   MessageFieldNameIterator it = msg.GetFieldNameIterator();
   const String * name;
   while ((name = it.GetNextFieldNameString()) != nullptr) ret.push_back(name->Cstr());
   return ret;
}

// A FILE reading the given text; closed by the caller.
FILE * TextFile(const std::string & text)
{
   FILE * f = tmpfile();
   if (f == nullptr) return nullptr;
   // Written by size, without a terminating zero, so the file holds exactly the given text.
   fwrite(text.data(), 1, text.size(), f);
   // The stream has to be repositioned between writing and reading. Without this the parser would
   // start at the end of the text.
   rewind(f);
   return f;
}

}  // namespace

// An empty value stands both for a bare keyword and for a key with nothing after its equals sign;
// the parser stores the two alike.
struct ArgCase { const char * arg; const char * key; const char * value; };

TEST(ParseArgTest, KeysAndValues)
{
   // The split is at the first equals sign, so "a=b=c" gives a and "b=c". Only leading dashes go:
   // "-a-b" becomes "a-b". Spaces around key and value are cut off, and a key gets lower case only
   // if an equals sign follows, so "Verbose" keeps its capital. Values keep their case.
   const ArgCase cases[] = {
      {"--Port = 2960 ",      "port",    "2960"},
      {"Verbose",             "Verbose", ""},
      {"a=b=c",               "a",       "b=c"},
      {"  -x=  y  ",          "x",       "y"},
      {"-a-b",                "a-b",     ""},
      {"KEY=Value With Caps", "key",     "Value With Caps"},
      {"\t---daemon\r\n",     "daemon",  ""},
      {"remap=1.2.3.4=foo",   "remap",   "1.2.3.4=foo"},
      {"empty=",              "empty",   ""},
   };
   for (const ArgCase & c : cases)
   {
      Message args;
      ASSERT_EQ(ParseArg(c.arg, args), STATUS_OK) << c.arg;
      EXPECT_EQ(Names(args), std::vector<std::string>({c.key})) << c.arg;
      EXPECT_EQ(Strings(args, c.key), std::vector<std::string>({c.value})) << c.arg;
   }
}

TEST(ParseArgTest, EmptyKeysAddNothing)
{
   // After trimming and removing dashes no key is left in any of these. That counts as success, so
   // stray dashes or spaces on a command line don't stop the parsing.
   for (const char * arg : {"", "   ", "-", "----", "=value", " = x", "--=y"})
   {
      Message args;
      EXPECT_EQ(ParseArg(arg, args), STATUS_OK) << arg;
      EXPECT_EQ(args.CountNames(), 0u) << arg;
   }
}

TEST(ParseArgTest, RepeatedKeysKeepEveryValueAndNonStringFieldsAreReplaced)
{
   Message args;
   // The number is put in first, under the name that the arguments use. The first port=1 must
   // replace it, and the next two must add to the text values.
   ASSERT_EQ(args.AddInt32("port", 7), STATUS_OK);
   ASSERT_EQ(args.AddInt32("other", 8), STATUS_OK);
   ASSERT_EQ(ParseArg("port=1", args), STATUS_OK);
   ASSERT_EQ(ParseArg("PORT=2", args), STATUS_OK);
   ASSERT_EQ(ParseArg("-port=3", args), STATUS_OK);
   EXPECT_EQ(Strings(args, "port"), std::vector<std::string>({"1", "2", "3"}));
   int32 i;
   EXPECT_EQ(args.FindInt32("port", &i), STATUS_ERROR);
   // Replacing concerns only the name being parsed; a number under another name stays.
   EXPECT_EQ(args.FindInt32("other", &i), STATUS_OK);
}

TEST(ParseArgsTest, ArgvIncludesTheProgramName)
{
   const char * argv[] = {"./norvexd", "port=1", "Daemon", "ban=10.*", "ban=11.*"};
   Message args;
   // The cast only fits the parameter type. The strings are literals, so ParseArgs must not write
   // to them.
   ASSERT_EQ(ParseArgs(5, const_cast<char **>(argv), args), STATUS_OK);
   EXPECT_EQ(Names(args), std::vector<std::string>({"./norvexd", "port", "Daemon", "ban"}));
   // Parsing starts at argv[0], so the program name becomes a bare keyword with an empty value.
   // Code that walks over all the fields has to expect it.
   EXPECT_EQ(Strings(args, "./norvexd"), std::vector<std::string>({""}));
   EXPECT_EQ(Strings(args, "ban"), std::vector<std::string>({"10.*", "11.*"}));
   // "Daemon" has no equals sign and keeps its capital, so a lookup in lower case finds nothing.
   EXPECT_FALSE(args.HasName("daemon"));
}

// The expected fields are listed name by name, with repeated values of one name side by side, as
// the test collects them.
struct LineCase { const char * line; std::vector<std::pair<std::string, std::string>> fields; };

TEST(ParseArgsTest, LinesWithQuotesAndComments)
{
   // Quotes are removed and keep spaces together, also when they open in the middle of a word. A #
   // outside quotes ends the line. A quote after a backslash is plain text, and the backslash
   // stays. Tabs split even inside quotes, so k="tab, a tab, splits" gives k=tab and a bare
   // splits. An unclosed quote runs to the end of the line.
   const LineCase cases[] = {
      {"port=1 display=debug",                 {{"port", "1"}, {"display", "debug"}}},
      {"  a=1\t\tb=2  \r\n",                   {{"a", "1"}, {"b", "2"}}},
      {"name=\"John  Smith\" x=1",             {{"name", "John  Smith"}, {"x", "1"}}},
      {"\"a=b c\"",                            {{"a", "b c"}}},
      {"x=1 # y=2",                            {{"x", "1"}}},
      {"#only a comment",                      {}},
      {"x=\"#not a comment\"",                 {{"x", "#not a comment"}}},
      {"x=\\\"quoted y=1",                     {{"x", "\\\"quoted"}, {"y", "1"}}},
      {"x=a\\\"b",                             {{"x", "a\\\"b"}}},
      {"k=\"tab\tsplits\"",                    {{"k", "tab"}, {"splits", ""}}},
      {"x=\"unterminated quote # kept",        {{"x", "unterminated quote # kept"}}},
      {"",                                     {}},
   };
   for (const LineCase & c : cases)
   {
      Message args;
      ASSERT_EQ(ParseArgs(String(c.line), args), STATUS_OK) << c.line;
      std::vector<std::pair<std::string, std::string>> got;
      // Two loops flatten the message into pairs, so one comparison checks names, values and
      // order.
      for (const std::string & name : Names(args))
         for (const std::string & v : Strings(args, name.c_str())) got.emplace_back(name, v);
      EXPECT_EQ(got, c.fields) << c.line;
   }
}

TEST(ParseFileTest, SectionsBecomeChildMessages)
{
   // A section needs begin or end as a whole word: "beginning=yes" and "ending=no" are plain
   // arguments. Text after end is ignored, as in "end of sub". Section names become lower case, so
   // Sub is found as sub, and a begin without a name is stored under the empty name.
   FILE * f = TextFile("port=1\n"
                       "BEGIN Sub   # the first section\n"
                       "  a=1\n"
                       "  begin inner\n"
                       "    b=\"two words\"\n"
                       "  end\n"
                       "end of sub\n"
                       "beginning=yes\n"
                       "ending=no\n"
                       "begin\n"
                       "  nameless=1\n"
                       "end\n"
                       "c=3\n");
   ASSERT_NE(f, nullptr);
   Message args;
   ASSERT_EQ(ParseFile(f, args), STATUS_OK);
   fclose(f);

   // The fields a, b and nameless are absent here, since what a section holds goes only into its
   // own message.
   EXPECT_EQ(Names(args), std::vector<std::string>({"port", "sub", "beginning", "ending", "", "c"}));
   Ref<Message> sub, inner, nameless;
   ASSERT_EQ(args.FindMessage("sub", sub), STATUS_OK);
   EXPECT_EQ(Strings(*sub(), "a"), std::vector<std::string>({"1"}));
   ASSERT_EQ(sub()->FindMessage("inner", inner), STATUS_OK);
   EXPECT_EQ(Strings(*inner(), "b"), std::vector<std::string>({"two words"}));
   ASSERT_EQ(args.FindMessage("", nameless), STATUS_OK);
   EXPECT_EQ(Strings(*nameless(), "nameless"), std::vector<std::string>({"1"}));
   EXPECT_EQ(Strings(args, "c"), std::vector<std::string>({"3"}));
}

TEST(ParseFileTest, EndStopsTheFileAndSectionsReplaceOtherFields)
{
   // The first section replaces the text field of the same name, and the second is added to the
   // first. The third end closes nothing: it stops the reading with success, so after=1 is never
   // seen.
   FILE * f = TextFile("sect=text\nbegin sect\nx=1\nend\nbegin sect\nx=2\nend\nend\nafter=1\n");
   ASSERT_NE(f, nullptr);
   Message args;
   ASSERT_EQ(ParseFile(f, args), STATUS_OK);
   fclose(f);
   EXPECT_EQ(Names(args), std::vector<std::string>({"sect"}));
   EXPECT_EQ(args.GetNumValuesInName("sect", TYPE_MESSAGE), 2u);
}

TEST(ParseFileTest, NestingIsLimited)
{
   // Both sides of the limit: 64 nested sections must be read, 65 must fail. The message checked
   // below spells out the 64, so a new limit needs a change there too.
   for (uint32 depth : {MAX_ARGUMENT_FILE_NESTING, MAX_ARGUMENT_FILE_NESTING + 1})
   {
      std::string text;
      // Every level has the same name, so the check can walk down by asking for "s" again and
      // again.
      for (uint32 i = 0; i < depth; i++) text += "begin s\n";
      text += "leaf=1\n";
      for (uint32 i = 0; i < depth; i++) text += "end\n";
      FILE * f = TextFile(text);
      ASSERT_NE(f, nullptr);
      Message args;
      // The error is logged to standard output. The capture is ended before the assertions, so
      // that their own messages aren't swallowed.
      testing::internal::CaptureStdout();
      const status_t ret = ParseFile(f, args);
      const std::string out = testing::internal::GetCapturedStdout();
      fclose(f);
      if (depth <= MAX_ARGUMENT_FILE_NESTING)
      {
         EXPECT_EQ(ret, STATUS_OK);
         const Message * m = &args;
         Ref<Message> child;
         // Each step looks inside the section found before. After 64 steps m is the innermost one,
         // which must hold the leaf.
         for (uint32 i = 0; i < depth; i++) {ASSERT_EQ(m->FindMessage("s", child), STATUS_OK); m = child();}
         EXPECT_EQ(Strings(*m, "leaf"), std::vector<std::string>({"1"}));
      }
      else
      {
         EXPECT_EQ(ret, STATUS_ERROR);
         EXPECT_NE(out.find("nested more than 64 levels"), std::string::npos) << out;
      }
   }
}

TEST(ParseFileTest, LongLinesArriveInPieces)
{
   const std::string value(3000, 'v');
   // "key=" takes 4 characters of the first piece, so 2047 - 4 = 2043 of the value fit. The other
   // 957 come as a second piece without an equals sign.
   FILE * f = TextFile("key=" + value + "\n");
   ASSERT_NE(f, nullptr);
   Message args;
   ASSERT_EQ(ParseFile(f, args), STATUS_OK);
   fclose(f);
   // The first 2047 characters make one argument, the rest a bare keyword.
   EXPECT_EQ(Strings(args, "key"), std::vector<std::string>({value.substr(0, 2043)}));
   EXPECT_TRUE(args.HasName(value.substr(2043).c_str()));
   // A null file is reported as an error and not used.
   EXPECT_EQ(ParseFile(nullptr, args), STATUS_ERROR);
}

// Host and port are what the variables must hold after the call, so rows that fail repeat the
// starting values "old" and 99.
struct ConnectCase { const char * text; status_t ret; const char * host; uint16 port; };

TEST(ParseConnectArgTest, HostsAndPorts)
{
   // A port that is missing, empty or 0 leaves the caller's default of 99 in place and still
   // succeeds. Cut to 16 bits, 65536 would become 0 and 65537 would become 1, so both must be
   // refused. On an error the host stays unchanged too, even though its part of the text was fine.
   const ConnectCase cases[] = {
      {"example.org",        STATUS_OK,    "example.org", 99},
      {"example.org:2960",   STATUS_OK,    "example.org", 2960},
      {"example.org:65535",  STATUS_OK,    "example.org", 65535},
      {"example.org:0",      STATUS_OK,    "example.org", 99},
      {"example.org:",       STATUS_OK,    "example.org", 99},
      {"10.0.0.1:1:2",       STATUS_ERROR, "old",         99},
      {"example.org:65536",  STATUS_ERROR, "old",         99},
      {"example.org:65537",  STATUS_ERROR, "old",         99},
      {"example.org:-1",     STATUS_ERROR, "old",         99},
      {"example.org:80x",    STATUS_ERROR, "old",         99},
      {"example.org:abc",    STATUS_ERROR, "old",         99},
   };
   for (const ConnectCase & c : cases)
   {
      Message args;
      ASSERT_EQ(args.AddString("server", c.text), STATUS_OK);
      String host("old");
      uint16 port = 99;
      EXPECT_EQ(ParseConnectArg(args, "server", host, port), c.ret) << c.text;
      EXPECT_STREQ(host(), c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
   }
   // With no such argument the call fails and the host keeps its old value, so a caller can set
   // defaults first.
   Message empty;
   String host("old");
   uint16 port = 99;
   EXPECT_EQ(ParseConnectArg(empty, "server", host, port), STATUS_ERROR);
   EXPECT_STREQ(host(), "old");
}

struct PortCase { const char * text; status_t ret; uint16 port; };

TEST(ParsePortArgTest, OnlyRealPortsAreTaken)
{
   // Here 0 is an error, whereas ParseConnectArg accepts it and keeps the default. Spaces around
   // the number and leading zeros are fine, but a plus sign isn't, though ParseInt64Number takes
   // one.
   const PortCase cases[] = {
      {"1", STATUS_OK, 1}, {"2960", STATUS_OK, 2960}, {"40000", STATUS_OK, 40000}, {"65535", STATUS_OK, 65535},
      {" 80 ", STATUS_OK, 80}, {"00080", STATUS_OK, 80},
      {"0", STATUS_ERROR, 7}, {"65536", STATUS_ERROR, 7}, {"65537", STATUS_ERROR, 7}, {"-1", STATUS_ERROR, 7},
      {"+80", STATUS_ERROR, 7}, {"8o", STATUS_ERROR, 7}, {"", STATUS_ERROR, 7}, {"99999999999999999999", STATUS_ERROR, 7},
   };
   for (const PortCase & c : cases)
   {
      Message args;
      ASSERT_EQ(args.AddString("port", c.text), STATUS_OK);
      // No accepted row has the value 7, so a port written in spite of an error would show.
      uint16 port = 7;
      EXPECT_EQ(ParsePortArg(args, "port", port), c.ret) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
   }
   Message empty;
   uint16 port = 7;
   EXPECT_EQ(ParsePortArg(empty, "port", port), STATUS_ERROR);
   EXPECT_EQ(port, 7);

   // ParsePortNumber does take 0, which ParsePortArg refuses. The server's port=0, for any free
   // port, depends on a reader that lets it through.
   uint16 p = 5;
   EXPECT_EQ(ParsePortNumber("0", p), STATUS_OK);
   EXPECT_EQ(p, 0);
   EXPECT_EQ(ParsePortNumber(nullptr, p), STATUS_ERROR);
}

struct IntCase { const char * text; status_t ret; int64 value; };

TEST(ParseNumberTest, Integers)
{
   // Numbers beyond 64 bits are clamped to the nearest end and still succeed: 9223372036854775808
   // becomes INT64_MAX. A caller can then call a huge value out of range and not mistake it for
   // something that isn't a number. Only decimal digits count, so "0x10" fails.
   const IntCase cases[] = {
      {"0", STATUS_OK, 0}, {"42", STATUS_OK, 42}, {"-5", STATUS_OK, -5}, {"+7", STATUS_OK, 7}, {" 12 ", STATUS_OK, 12},
      {"4294967295", STATUS_OK, 4294967295LL}, {"4294967296", STATUS_OK, 4294967296LL},
      {"9223372036854775807", STATUS_OK, INT64_MAX}, {"9223372036854775808", STATUS_OK, INT64_MAX},
      {"99999999999999999999999999", STATUS_OK, INT64_MAX},
      {"-9223372036854775808", STATUS_OK, INT64_MIN}, {"-99999999999999999999999999", STATUS_OK, INT64_MIN},
      {"", STATUS_ERROR, 3}, {"-", STATUS_ERROR, 3}, {"abc", STATUS_ERROR, 3}, {"12abc", STATUS_ERROR, 3},
      {"1.5", STATUS_ERROR, 3}, {"--5", STATUS_ERROR, 3}, {"1 2", STATUS_ERROR, 3}, {"0x10", STATUS_ERROR, 3},
   };
   for (const IntCase & c : cases)
   {
      int64 v = 3;
      EXPECT_EQ(ParseInt64Number(c.text, v), c.ret) << c.text;
      EXPECT_EQ(v, c.value) << c.text;
   }
}

TEST(ParseNumberTest, FloatingPoint)
{
   struct FloatCase { const char * text; status_t ret; double value; };
   // The whole text has to be a number: "1.5k" and "1,5" fail and leave 9.0 in place. The expected
   // values are exact in binary, so they can be compared for equality.
   const FloatCase cases[] = {
      {"1.5", STATUS_OK, 1.5}, {"0", STATUS_OK, 0.0}, {"-2", STATUS_OK, -2.0}, {" 3e2 ", STATUS_OK, 300.0},
      {"", STATUS_ERROR, 9.0}, {"fast", STATUS_ERROR, 9.0}, {"1.5k", STATUS_ERROR, 9.0}, {"1,5", STATUS_ERROR, 9.0},
   };
   for (const FloatCase & c : cases)
   {
      double v = 9.0;
      EXPECT_EQ(ParseFloat64Number(c.text, v), c.ret) << c.text;
      EXPECT_EQ(v, c.value) << c.text;
   }
   // These succeed although no finite value comes out, 1e999 because it overflows. Callers must
   // test the result with isfinite themselves before they compute with it.
   for (const char * text : {"inf", "-inf", "nan", "1e999"})
   {
      // Starts as a finite number, so the check below fails if the reader leaves it untouched.
      double v = 0.0;
      EXPECT_EQ(ParseFloat64Number(text, v), STATUS_OK) << text;
      EXPECT_FALSE(std::isfinite(v)) << text;
   }
}

TEST(StandardDaemonArgsTest, LogLevelsAndLocalhost)
{
   // The levels and the localhost address belong to the whole process, so the old levels are kept
   // and put back at the end for the tests that follow.
   const int oldConsole = GetConsoleLogLevel();
   const int oldFile    = GetFileLogLevel();

   Message args;
   // Level names are case-sensitive: "Info" isn't known, so the file level must stay as it was
   // while display and localhost take effect.
   ASSERT_EQ(ParseArgs(String("display=warnings log=Info localhost=10.1.2.3"), args), STATUS_OK);
   testing::internal::CaptureStdout();
   HandleStandardDaemonArgs(args);
   const std::string out = testing::internal::GetCapturedStdout();
   EXPECT_EQ(GetConsoleLogLevel(), LOG_WARNING);
   EXPECT_EQ(GetFileLogLevel(), oldFile);
   EXPECT_EQ(GetLocalHostIPOverride(), Inet_AtoN("10.1.2.3"));
   // Both info lines are below the new console threshold.
   EXPECT_EQ(out, "");

   (void) SetConsoleLogLevel(LOG_INFO);
   // The console is at info by now. At the warning level left by the first call, the messages
   // looked for below would not be printed.
   Message bad;
   ASSERT_EQ(ParseArgs(String("display=loud log=Info localhost=nowhere"), bad), STATUS_OK);
   testing::internal::CaptureStdout();
   HandleStandardDaemonArgs(bad);
   const std::string out2 = testing::internal::GetCapturedStdout();
   EXPECT_NE(out2.find("Error, unknown display log level type [loud]\n"), std::string::npos) << out2;
   EXPECT_NE(out2.find("Error, unknown file log level type [Info]\n"), std::string::npos) << out2;
   EXPECT_NE(out2.find("Error parsing localhost IP address [nowhere]!\n"), std::string::npos) << out2;
   EXPECT_EQ(GetConsoleLogLevel(), LOG_INFO);
   // The address from the first call is still there: a bad one is reported and doesn't clear what
   // was set before.
   EXPECT_EQ(GetLocalHostIPOverride(), Inet_AtoN("10.1.2.3"));

   Message good;
   // A valid level for the file this time, so the line about the address comes from a call with
   // only good values.
   ASSERT_EQ(ParseArgs(String("localhost=192.168.0.7 log=none"), good), STATUS_OK);
   testing::internal::CaptureStdout();
   HandleStandardDaemonArgs(good);
   const std::string out3 = testing::internal::GetCapturedStdout();
   EXPECT_NE(out3.find("IP address [192.168.0.7] will be used as the localhost address.\n"), std::string::npos) << out3;

   // Later tests in the same program must not inherit the address set above, so it goes back to 0.
   SetLocalHostIPOverride(0);
   (void) SetConsoleLogLevel(oldConsole);
   (void) SetFileLogLevel(oldFile);
}
