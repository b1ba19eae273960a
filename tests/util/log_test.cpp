/*
 * Checks the logger from the outside: level names and keywords, the line preamble, the console and
 * file thresholds, and the callbacks that receive each message. Console cases capture standard
 * output in the test process, and file cases fork a child in a scratch folder and then read what
 * it left behind. Both reduce their text with StripPreambles, so expectations hold the level
 * letter and the message but not the time. Thresholds, time zone and callback registry are shared
 * by the whole process, so the fixtures put thresholds back and empty the registry after each
 * test. The last part covers a registry that runs out of memory and logging while static objects
 * are being destroyed.
 */
#include <gtest/gtest.h>

#include "util/Log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace norvex;

namespace {

// localtime_r() is not required to look at TZ again by itself, so tzset() has to follow the
// change.
void SetTimeZone(const char * tz)
{
   setenv("TZ", tz, 1);
   tzset();
}

// 2026-12-20 07:05:09 UTC
constexpr int32 kSampleWhen = 1797750309;

// getline() drops the newline, and a closing newline adds no empty last line: "a\nb" and "a\nb\n"
// both give {"a", "b"}. A test that cares about the final newline has to look at the raw text.
std::vector<std::string> SplitLines(const std::string & text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   std::string line;
   while (std::getline(in, line)) lines.push_back(line);
   return lines;
}

// Gives an empty string when the file cannot be opened, so a comparison with an empty list of
// lines also passes when there is no file.
std::string ReadFile(const std::string & path)
{
   std::ifstream in(path);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

// True when (line) starts with "[L mm/dd hh:mm:ss] "; then (rest) is what follows it.
bool SplitPreamble(const std::string & line, char & letter, std::string & rest)
{
   static const char shape[] = "[L 00/00 00:00:00] ";   // 'L' any letter, '0' any digit
   // The length without the terminating NUL, 19 characters. A line of exactly that length still
   // matches and leaves (rest) empty.
   const size_t n = sizeof(shape) - 1;
   if (line.size() < n) return false;
   for (size_t i = 0; i < n; i++)
   {
      // isdigit() is undefined for negative values, which a plain char can hold for bytes above
      // 127.
      const unsigned char c = static_cast<unsigned char>(line[i]);
      // A '0' in the shape demands a digit and other characters must match exactly. The 'L' place
      // is not tested, so the '?' that stands for an unknown level passes too.
      if ((shape[i] == '0') ? (isdigit(c) == 0) : ((shape[i] != 'L') && (c != static_cast<unsigned char>(shape[i])))) return false;
   }
   // The two outputs are written on success alone; after a false return (letter) still holds
   // whatever the caller had there.
   letter = line[1];
   rest = line.substr(n);
   return true;
}

// Turns "[I 12/20 07:05:09] text" into "I text"; anything without a preamble is kept as "- line".
std::vector<std::string> StripPreambles(const std::string & text)
{
   std::vector<std::string> out;
   for (const std::string & line : SplitLines(text))
   {
      char letter;
      std::string rest;
      // The condition runs first, so (letter) and (rest) are filled in before the first branch
      // reads them; the other branch uses neither.
      out.push_back(SplitPreamble(line, letter, rest) ? (std::string(1, letter) + " " + rest) : ("- " + line));
   }
   return out;
}

// Builds the name a log file gets when it is created at (t), in local time and to the minute:
// 2026-12-20 07:05:09 in UTC gives "12200705.log". Two moments in the same minute share a name.
std::string LogNameFor(time_t t)
{
   struct tm lt;
   localtime_r(&t, &lt);
   char buf[32];
   snprintf(buf, sizeof(buf), "%02i%02i%02i%02i.log", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
   return buf;
}

// Owns a fresh folder under /tmp and removes it on destruction. Path() is empty when the folder
// could not be made, so tests assert on it before going on.
class TempDir
{
public:
   TempDir()
   {
      char tmpl[] = "/tmp/norvex-log-XXXXXX";
      // mkdtemp() writes the chosen name over the X's, which is why the template is a local array
      // and not a pointer to a literal.
      const char * p = mkdtemp(tmpl);
      if (p) _path = p;
   }
   ~TempDir()
   {
      if (_path.empty()) return;
      // Entries() hands back a finished set, so the folder is not being read while it is emptied.
      // unlink() fails on a directory and rmdir() then takes it, which covers blocking directories
      // left by a child that stopped early. This goes one level deep.
      for (const std::string & n : Entries()) {const std::string p = _path + "/" + n; if (unlink(p.c_str()) != 0) rmdir(p.c_str());}
      rmdir(_path.c_str());
   }
   const std::string & Path() const {return _path;}
   std::set<std::string> Entries() const
   {
      std::set<std::string> names;
      DIR * d = opendir(_path.c_str());
      if (d == nullptr) return names;
      while (struct dirent * e = readdir(d)) {const std::string n = e->d_name; if (n != "." && n != "..") names.insert(n);}
      closedir(d);
      return names;
   }
private:
   std::string _path;
};

// The logger's file and thresholds are process-wide and the file, once made,
// stays open; so every file case runs in a child process of its own, inside
// (dir), with its standard output going to "console.txt" there.
void RunLoggingChild(const TempDir & dir, const std::function<void()> & actions)
{
   // Text still buffered here would be copied into the child by fork() and end up in console.txt
   // when the child flushes.
   fflush(stdout);
   const pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0)
   {
      // Each failure in the child has its own exit code, which the last assertion below shows in
      // the parent: 2 for the folder, 3 for the redirection. An action may use further codes, as
      // the retry test does with 4 and 5.
      if (chdir(dir.Path().c_str()) != 0) _exit(2);
      const int fd = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if ((fd < 0) || (dup2(fd, 1) < 0)) _exit(3);
      actions();
      // _exit() does not flush stdio, so this has to come first or buffered lines would be lost. A
      // normal exit() would run the test program's own exit handlers and destructors in the child.
      fflush(nullptr);
      _exit(0);
   }
   int status = 0;
   // A failed ASSERT leaves just this helper. The calling test carries on and goes on to check
   // whatever files exist.
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status));
   ASSERT_EQ(WEXITSTATUS(status), 0);
}

// Returns the one log file the child created (empty when there is none), checking its name.
std::string FindLogFile(const TempDir & dir, time_t before, time_t after)
{
   std::set<std::string> expectedNames;
   // The file may be created in any minute between the two times, so a minute is added on both
   // sides, and steps of 30 seconds cannot jump over a minute. With both times at 07:05:09 the set
   // holds the names for 07:04, 07:05 and 07:06.
   for (time_t t = before - 60; t <= after + 60; t += 30) expectedNames.insert(LogNameFor(t));
   std::string found;
   for (const std::string & n : dir.Entries())
   {
      if (n == "console.txt") continue;
      // These are EXPECTs, so a second or oddly named file is reported and the loop still
      // finishes; the last name seen is returned.
      EXPECT_TRUE(found.empty()) << "second file " << n;
      EXPECT_TRUE(expectedNames.count(n)) << "unexpected file name " << n;
      found = n;
   }
   return found;
}

}  // namespace

TEST(LogLevels, NamesKeywordsAndParsing)
{
   struct Case {int level; const char * name; const char * keyword;};
   const Case cases[] = {
      {LOG_NONE, "None", "none"},
      {LOG_CRITICAL_ERROR, "Critical Errors Only", "critical"},
      {LOG_ERROR, "Errors Only", "errors"},
      {LOG_WARNING, "Warnings and Errors Only", "warnings"},
      {LOG_INFO, "Informational", "info"},
      {LOG_DEBUG, "Debug", "debug"},
      {LOG_TRACE, "Trace", "trace"},
      {7, "???", "???"},
      {-1, "???", "???"},
      {1000000, "???", "???"},
   };
   for (const Case & c : cases)
   {
      EXPECT_STREQ(GetLogLevelName(c.level), c.name) << c.level;
      EXPECT_STREQ(GetLogLevelKeyword(c.level), c.keyword) << c.level;
      if ((c.level >= 0) && (c.level <= LOG_TRACE)) {EXPECT_EQ(ParseLogLevelKeyword(c.keyword), c.level);}
   }
   // Pins the top of the range: the tables here use plain 7 as the first level that is too high,
   // and 3 and 4 as parse results.
   EXPECT_EQ(LOG_TRACE, 6);

   struct ParseCase {const char * text; int level;};
   // A keyword must match exactly: other capitals, a trailing blank, empty text and a null pointer
   // all give -1.
   const ParseCase parses[] = {{"info", 4}, {"Info", -1}, {"INFO", -1}, {"", -1}, {"???", -1}, {"trace ", -1}, {"warnings", 3}, {nullptr, -1}};
   for (const ParseCase & p : parses) EXPECT_EQ(ParseLogLevelKeyword(p.text), p.level) << (p.text ? p.text : "(null)");
}

TEST(LogPreamble, LevelLetterAndLocalTime)
{
   struct Case {const char * tz; int level; const char * expected;};
   const Case cases[] = {
      {"UTC", LOG_INFO, "[I 12/20 07:05:09] "},
      {"UTC", LOG_NONE, "[N 12/20 07:05:09] "},
      {"UTC", LOG_CRITICAL_ERROR, "[C 12/20 07:05:09] "},
      {"UTC", LOG_ERROR, "[E 12/20 07:05:09] "},
      {"UTC", LOG_WARNING, "[W 12/20 07:05:09] "},
      {"UTC", LOG_DEBUG, "[D 12/20 07:05:09] "},
      {"UTC", LOG_TRACE, "[T 12/20 07:05:09] "},
      {"UTC", 7, "[? 12/20 07:05:09] "},
      {"UTC", -3, "[? 12/20 07:05:09] "},
      {"NVX+8", LOG_INFO, "[I 12/19 23:05:09] "},   // eight hours west: the day before
      {"NVX-2", LOG_WARNING, "[W 12/20 09:05:09] "},
   };
   for (const Case & c : cases)
   {
      // The preamble is in local time, so the zone must be set before each call. In a TZ value the
      // sign counts westward: "NVX-2" lies two hours east, which turns 07:05:09 into 09:05:09.
      SetTimeZone(c.tz);
      char buf[LOG_PREAMBLE_BUFFER_SIZE];
      GetStandardLogLinePreamble(buf, c.level, kSampleWhen);
      EXPECT_STREQ(buf, c.expected) << c.tz << " level " << c.level;
   }
   SetTimeZone("UTC");
}

// Saves both thresholds before a test and restores them afterwards. Without that, a test that
// changes a threshold would break DefaultThresholds, which expects the values the process starts
// with.
class ConsoleLogTest : public testing::Test
{
protected:
   void SetUp() override
   {
      SetTimeZone("UTC");
      _savedConsole = GetConsoleLogLevel();
      _savedFile = GetFileLogLevel();
   }
   void TearDown() override
   {
      SetConsoleLogLevel(_savedConsole);
      SetFileLogLevel(_savedFile);
   }
   int _savedConsole = LOG_INFO;
   int _savedFile = LOG_NONE;
};

TEST_F(ConsoleLogTest, DefaultThresholds)
{
   EXPECT_EQ(GetConsoleLogLevel(), LOG_INFO);
   EXPECT_EQ(GetFileLogLevel(), LOG_NONE);
   // The maximum is the more verbose of the two thresholds, here the console's LOG_INFO against
   // the file's LOG_NONE.
   EXPECT_EQ(GetMaxLogLevel(), LOG_INFO);

   testing::internal::CaptureStdout();
   EXPECT_EQ(LogTime(LOG_INFO, "hello %s %i\n", "world", 42), STATUS_OK);
   // A message that the threshold holds back still counts as success, so the status does not tell
   // a caller whether anything was printed.
   EXPECT_EQ(LogTime(LOG_DEBUG, "hidden\n"), STATUS_OK);
   const std::string out = testing::internal::GetCapturedStdout();
   EXPECT_EQ(StripPreambles(out), std::vector<std::string>({"I hello world 42"}));
   // SplitLines hides whether the last line was ended, so the newline is checked on the raw text.
   EXPECT_EQ(out.back(), '\n');
}

TEST_F(ConsoleLogTest, LogTimeThenLogMakesOneLine)
{
   // LogTime puts the preamble in front and Log adds none, so a line can be built from one LogTime
   // and any number of Log calls. Both parts need a level that passes, or the line comes out with
   // a piece cut away.
   testing::internal::CaptureStdout();
   LogTime(LOG_WARNING, "first %i, ", 1);
   Log(LOG_WARNING, "second %s\n", "two");
   Log(LOG_DEBUG, "not shown\n");
   const std::string out = testing::internal::GetCapturedStdout();
   EXPECT_EQ(StripPreambles(out), std::vector<std::string>({"W first 1, second two"}));
}

TEST_F(ConsoleLogTest, ThresholdAdmitsLevelsAtOrBelowIt)
{
   // Runs from one below the lowest level to one above the highest, -1 to 7, to show that odd
   // thresholds are accepted.
   for (int threshold = -1; threshold <= LOG_TRACE + 1; threshold++)
   {
      // Done before the capture starts, because setting a level logs a line at debug that would
      // otherwise mix with the digits.
      SetConsoleLogLevel(threshold);
      testing::internal::CaptureStdout();
      for (int level = LOG_NONE; level <= LOG_TRACE; level++) Log(level, "%i", level);
      const std::string out = testing::internal::GetCapturedStdout();
      std::string expected;
      // Each admitted level prints its own digit: threshold 3 gives "0123" and 7 gives "0123456".
      // Thresholds 0 and -1 give nothing, so LOG_NONE turns the console off even for messages
      // logged at LOG_NONE itself.
      if (threshold > LOG_NONE) for (int level = LOG_NONE; level <= threshold && level <= LOG_TRACE; level++) expected += std::to_string(level);
      EXPECT_EQ(out, expected) << "threshold " << threshold;
   }
}

TEST_F(ConsoleLogTest, SettingALevelLogsItAtDebug)
{
   testing::internal::CaptureStdout();
   // The new threshold is in force before its own line is logged: this first line is at debug and
   // shows up although the console stood at LOG_INFO until now.
   SetConsoleLogLevel(LOG_DEBUG);
   SetFileLogLevel(LOG_NONE);
   SetConsoleLogLevel(42);
   const std::string out = testing::internal::GetCapturedStdout();
   EXPECT_EQ(StripPreambles(out), std::vector<std::string>({"D Console logging level set to: Debug",
                                                            "D File logging level set to: None",
                                                            "D Console logging level set to: ???"}));
   EXPECT_EQ(GetConsoleLogLevel(), 42);
   EXPECT_EQ(GetMaxLogLevel(), 42);
}

TEST_F(ConsoleLogTest, OutsideTextIsNotAFormat)
{
   testing::internal::CaptureStdout();
   // Text from elsewhere goes in as an argument of "%s". Its percent signs then come out
   // unchanged, whereas as a format "%n" would make printf write through an argument that is not
   // there.
   Log(LOG_INFO, "%s", "100%s %n %d\n");
   EXPECT_EQ(testing::internal::GetCapturedStdout(), "100%s %n %d\n");
}

TEST_F(ConsoleLogTest, OutOfMemoryLine)
{
   testing::internal::CaptureStdout();
   ReportOutOfMemory("../util/String", 123);
   const std::string out = testing::internal::GetCapturedStdout();
   EXPECT_EQ(StripPreambles(out), std::vector<std::string>({"C ERROR--OUT OF MEMORY!  (../util/String:123)"}));
}

// EXPECT_DEATH runs its statement in a separate process, so the dup2() there leaves this process's
// standard output alone. The first pattern also fixes the order: the log line with its location
// comes before the final assertion text.
TEST(LogDeathTest, AssertionLineThenDebuggerStop)
{
   // The console line goes to stdout; send it to stderr so the death test can see it.
   EXPECT_DEATH({dup2(2, 1); ReportAssertionFailure("../util/Queue", 77, "index out of range");},
                R"(\[C [0-9/]+ [0-9:]+\] ASSERTION FAILED: \(\.\./util/Queue:77\) index out of range.*norvex assertion failure)");
   EXPECT_DEATH(NORVEX_ASSERT(1 + 1 == 3, "../util/Hashtable", 5, "broken"), "norvex assertion failure");
}

// The stack trace calls report failure and the lock calls report success, so callers may use the
// lock pair without handling an error.
TEST(LogStackTraceHooks, DoNothing)
{
   EXPECT_EQ(LogStackTrace(LOG_CRITICAL_ERROR, 64), STATUS_ERROR);
   EXPECT_EQ(PrintStackTrace(64), STATUS_ERROR);
   EXPECT_EQ(LockLog(), STATUS_OK);
   EXPECT_EQ(UnlockLog(), STATUS_OK);
}

// One scenario for the child process and what it should leave behind. The actions are a plain
// function pointer, so the lambdas cannot capture anything. When no file is expected, (fileLines)
// is not compared.
struct LogFileCase
{
   // Becomes the last part of the test's name, so it must be unique and made of letters, digits
   // and underscores.
   const char * name;
   void (*actions)();
   bool expectFile;
   std::vector<std::string> fileLines;     // "%NAME%" stands for the log file's name
   std::vector<std::string> consoleLines;
};

class LogFileTest : public testing::TestWithParam<LogFileCase> {};

// Replaces the first placeholder in each line; 6 is the length of "%NAME%". The lines are taken by
// value because the parameter they come from is const.
static std::vector<std::string> WithName(std::vector<std::string> lines, const std::string & name)
{
   for (std::string & l : lines)
   {
      const size_t p = l.find("%NAME%");
      if (p != std::string::npos) l.replace(p, 6, name);
   }
   return lines;
}

TEST_P(LogFileTest, CreatedLazilyWithAnnouncement)
{
   const LogFileCase & c = GetParam();
   TempDir dir;
   ASSERT_FALSE(dir.Path().empty());
   // The child inherits this zone, so the names it makes and those worked out by FindLogFile
   // agree.
   SetTimeZone("UTC");
   // The times around the child bound the minute its log file can be named after, so a run that
   // crosses into a new minute still passes.
   const time_t before = time(nullptr);
   RunLoggingChild(dir, c.actions);
   const time_t after = time(nullptr);

   const std::string logName = FindLogFile(dir, before, after);
   EXPECT_EQ(!logName.empty(), c.expectFile);
   if (!logName.empty()) {EXPECT_EQ(StripPreambles(ReadFile(dir.Path() + "/" + logName)), WithName(c.fileLines, logName));}
   EXPECT_EQ(StripPreambles(ReadFile(dir.Path() + "/console.txt")), WithName(c.consoleLines, logName));
}

// The file is made by the first line that passes its threshold. At LOG_TRACE that is the debug
// line from SetFileLogLevel itself, so the file exists at once. At LOG_ERROR it is "boom 7", so
// "warn" reaches the console before the announcement, and the announcement, being informational,
// stays out of the file. A line written with Log has no preamble and shows as "- plain".
INSTANTIATE_TEST_SUITE_P(Cases, LogFileTest, testing::Values(
   LogFileCase{"TraceThresholdCreatesTheFileAtOnce",
      [] {SetFileLogLevel(LOG_TRACE); LogTime(LOG_INFO, "after %s\n", "x"); LogTime(LOG_TRACE, "deep\n");},
      true,
      {"I Created log file %NAME%", "D File logging level set to: Trace", "I after x", "T deep"},
      {"I Created log file %NAME%", "I after x"}},
   LogFileCase{"AnnouncementOnlyWhereInfoPasses",
      [] {SetFileLogLevel(LOG_ERROR); LogTime(LOG_WARNING, "warn\n"); LogTime(LOG_ERROR, "boom %i\n", 7); LogTime(LOG_CRITICAL_ERROR, "bang\n");},
      true,
      {"E boom 7", "C bang"},
      {"W warn", "I Created log file %NAME%", "E boom 7", "C bang"}},
   LogFileCase{"FileCreatedByAPlainLogCall",
      [] {SetConsoleLogLevel(LOG_NONE); SetFileLogLevel(LOG_INFO); Log(LOG_INFO, "plain\n");},
      true,
      {"I Created log file %NAME%", "- plain"},
      {}},
   LogFileCase{"DefaultThresholdWritesNoFile",
      [] {LogTime(LOG_INFO, "console only\n"); LogTime(LOG_CRITICAL_ERROR, "still no file\n"); LogTime(LOG_NONE, "none\n");},
      false,
      {},
      {"I console only", "C still no file", "N none"}},
   LogFileCase{"ThresholdNoneTurnsASinkOff",
      [] {SetConsoleLogLevel(LOG_NONE); LogTime(LOG_NONE, "level none\n"); Log(-1, "negative\n"); SetConsoleLogLevel(LOG_INFO); LogTime(LOG_INFO, "back\n");},
      false,
      {},
      {"I back"}}),
   [](const testing::TestParamInfo<LogFileCase> & info) {return std::string(info.param.name);});

// Checks that a failed open neither loses the console line nor switches the file off for good: the
// next line that passes the threshold tries again.
TEST(LogFileRetry, OpenFailureIsRetriedOnTheNextLine)
{
   TempDir dir;
   ASSERT_FALSE(dir.Path().empty());
   SetTimeZone("UTC");
   RunLoggingChild(dir, [] {
      // Directories in the way of this minute's and the next minute's file name make fopen() fail.
      const time_t now = time(nullptr);
      // The clock may move on to the next minute between here and the open, so both possible names
      // are blocked.
      const std::string blockers[] = {LogNameFor(now), LogNameFor(now + 60)};
      for (const std::string & b : blockers) if (mkdir(b.c_str(), 0755) != 0) _exit(4);
      // The line announcing this level is at debug and does not pass LOG_ERROR, so no open is
      // tried before "lost".
      SetFileLogLevel(LOG_ERROR);
      LogTime(LOG_ERROR, "lost\n");
      for (const std::string & b : blockers) if (rmdir(b.c_str()) != 0) _exit(5);
      LogTime(LOG_ERROR, "kept\n");
   });
   const std::set<std::string> entries = dir.Entries();
   ASSERT_EQ(entries.size(), 2u);   // console.txt and the log file
   std::string logName;
   for (const std::string & n : entries) if (n != "console.txt") logName = n;
   EXPECT_EQ(StripPreambles(ReadFile(dir.Path() + "/" + logName)), std::vector<std::string>({"E kept"}));
   // The announcement stands between the two messages, so the file came into being with the second
   // one. "lost" is in the console text but was not kept back for the file.
   EXPECT_EQ(StripPreambles(ReadFile(dir.Path() + "/console.txt")),
             std::vector<std::string>({"E lost", "I Created log file " + logName, "E kept"}));
}

// ---- log callbacks ----

#include "util/LogCallback.h"

#include <clocale>
#include <cwchar>

namespace {

// One completed line together with the time and level it was delivered with. The text is a copy,
// so it outlasts the call that delivered it.
struct SeenLine
{
   int32 when;
   int level;
   std::string text;
   bool operator==(const SeenLine & o) const {return (when == o.when) && (level == o.level) && (text == o.text);}
};
// Lets a failed comparison print readable lines; googletest would otherwise show the raw bytes.
std::ostream & operator<<(std::ostream & os, const SeenLine & l) {return os << "{" << l.when << "," << l.level << ",\"" << l.text << "\"}";}

class CollectingLineCallback : public LogLineCallback
{
public:
   std::vector<SeenLine> _lines;
   // Calls Log() on the object directly, so the line assembly can be tested with chosen times and
   // without the registry. In the format attribute the hidden this pointer is argument 1, which
   // makes (fmt) number 4.
   void Feed(int32 when, int level, const char * fmt, ...) __attribute__((format(printf, 4, 5)))
   {
      va_list args;
      va_start(args, fmt);
      Log(when, level, fmt, args);
      va_end(args);
   }
protected:
   virtual void LogLine(int32 when, int level, const char * line) override {_lines.push_back({when, level, line});}
};

// Records every call it gets, formatted, and optionally does something nasty from inside it.
class RecordingCallback : public LogCallback
{
public:
   virtual void Log(int32, int level, const char * format, va_list args) override
   {
      char buf[512];
      vsnprintf(buf, sizeof(buf), format, args);
      // The level is written in front of the text, so an info message "x" is stored as "4:x". Text
      // beyond 511 characters is cut by the buffer.
      _calls.push_back(std::to_string(level) + ":" + buf);
      // The hook comes last, after the call has been recorded, and no member is touched once it
      // returns; a hook may therefore unregister this very object.
      if (_onLog) _onLog(this);
   }
   virtual void Flush() override
   {
      _numFlushes++;
      if (_onFlush) _onFlush(this);
   }
   std::vector<std::string> _calls;
   int _numFlushes = 0;
   // Plain function pointers, so a hook cannot capture; tests pass data to it through static
   // variables or the object pointer. Null means no hook.
   void (*_onLog)(RecordingCallback *) = nullptr;
   void (*_onFlush)(RecordingCallback *) = nullptr;
   std::vector<std::string> * _sharedOrder = nullptr;
};

class LogCallbackTest : public testing::Test
{
protected:
   // The registry belongs to the process, so a callback left in it would receive the lines of
   // later tests.
   void TearDown() override {EXPECT_EQ(ClearLogCallbacks(), STATUS_OK);}

   static Ref<RecordingCallback> NewRecorder()
   {
      RecordingCallback * r = NewObject<RecordingCallback>();
      // An EXPECT, because the ASSERT macros return without a value and do not compile in a
      // function that returns one.
      EXPECT_NE(r, nullptr);
      return Ref<RecordingCallback>(r);
   }
};

}  // namespace

TEST(LogLineCallback, AssemblesWholeLines)
{
   const std::string x3000(3000, 'x');
   const std::string y2047(2047, 'y');
   // The pieces are fed one call at a time; (lines) is what must have arrived by then, and
   // (afterFlush) what was still waiting.
   struct Case
   {
      const char * name;
      std::vector<std::string> pieces;
      std::vector<std::string> lines;           // after the pieces
      std::vector<std::string> afterFlush;      // what a Flush() adds
   };
   // At most 2047 characters are held. 3000 x's are cut to 2047 and the rest is dropped; with
   // "abc" waiting, 2044 of them fit. "a\n" uses two places and leaves 2045. Exactly 2047
   // characters are not a cut: they wait, and come out as a line of their own when more text or a
   // flush arrives.
   const Case cases[] = {
      {"partial line kept", {"ab", "c\nd"}, {"abc"}, {"d"}},
      {"several lines in one piece", {"one\ntwo\n\nthree\n"}, {"one", "two", "", "three"}, {}},
      {"nothing", {"", ""}, {}, {}},
      {"long text cut and buffer emptied", {x3000}, {std::string(2047, 'x')}, {}},
      {"pending text counts toward the cut", {"abc", x3000}, {"abc" + std::string(2044, 'x')}, {}},
      {"lines before the cut are whole", {"a\n" + x3000}, {"a", std::string(2045, 'x')}, {}},
      {"exactly full then more", {y2047, "z\n"}, {y2047, "z"}, {}},
      {"exactly full then flushed", {y2047}, {}, {y2047}},
   };
   for (const Case & c : cases)
   {
      CollectingLineCallback cb;
      for (const std::string & p : c.pieces) cb.Feed(100, LOG_INFO, "%s", p.c_str());
      std::vector<std::string> got;
      for (const SeenLine & l : cb._lines) got.push_back(l.text);
      EXPECT_EQ(got, c.lines) << c.name;
      // Emptied so that what follows shows just the lines added by Flush().
      cb._lines.clear();
      cb.Flush();
      got.clear();
      for (const SeenLine & l : cb._lines) got.push_back(l.text);
      EXPECT_EQ(got, c.afterFlush) << c.name;
   }
}

TEST(LogLineCallback, LinesCarryTheirCallsTimeAndLevel)
{
   CollectingLineCallback cb;
   cb.Feed(10, LOG_ERROR, "%s=%i, ", "a", 1);
   cb.Feed(20, LOG_WARNING, "%s\nnext ", "end");
   cb.Feed(30, LOG_DEBUG, "part");
   // A line carries the time and level of the call that ended it, here 20 and LOG_WARNING, not
   // those of the call that began it. Text left over takes them from the last call that added to
   // it, 30 and LOG_DEBUG.
   EXPECT_EQ(cb._lines, std::vector<SeenLine>({{20, LOG_WARNING, "a=1, end"}}));
   cb.Flush();
   EXPECT_EQ(cb._lines, std::vector<SeenLine>({{20, LOG_WARNING, "a=1, end"}, {30, LOG_DEBUG, "next part"}}));
   cb.Flush();   // nothing pending any more
   EXPECT_EQ(cb._lines.size(), 2u);
}

TEST(LogLineCallback, FailedFormattingStoresNothing)
{
   // In the "C" locale this wide character has no multibyte form, which is what makes "%ls" fail.
   // The probe below confirms it for the C library in use before the test relies on it.
   ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
   const wchar_t unencodable[] = {static_cast<wchar_t>(0xE9), 0};
   char probe[8];
   ASSERT_LT(snprintf(probe, sizeof(probe), "%ls", unencodable), 0) << "this C library formats it after all";

   CollectingLineCallback cb;
   cb.Feed(1, LOG_INFO, "ab");
   // The failed call must leave the waiting "ab" as it was, so that the next call completes it to
   // "abc".
   cb.Feed(2, LOG_INFO, "%ls", unencodable);
   cb.Feed(3, LOG_INFO, "c\n");
   EXPECT_EQ(cb._lines, std::vector<SeenLine>({{3, LOG_INFO, "abc"}}));
}

TEST_F(LogCallbackTest, RegistryStatuses)
{
   EXPECT_EQ(ClearLogCallbacks(), STATUS_OK);   // empty registry
   Ref<RecordingCallback> a = NewRecorder();
   const LogCallbackRef aRef(a);
   // Removing something that is not registered is an error, unlike clearing an empty registry or
   // registering twice.
   EXPECT_EQ(RemoveLogCallback(aRef), STATUS_ERROR);
   EXPECT_EQ(PutLogCallback(aRef), STATUS_OK);
   EXPECT_EQ(PutLogCallback(aRef), STATUS_OK);   // once only, still
   EXPECT_EQ(a()->GetRefCount(), 3u);            // a, aRef and the registry
   Log(LOG_TRACE, "x");
   EXPECT_EQ(a()->_calls, std::vector<std::string>({"6:x"}));
   EXPECT_EQ(RemoveLogCallback(aRef), STATUS_OK);
   EXPECT_EQ(RemoveLogCallback(aRef), STATUS_ERROR);
   EXPECT_EQ(a()->GetRefCount(), 2u);
   Log(LOG_TRACE, "y");
   EXPECT_EQ(a()->_calls.size(), 1u);
   EXPECT_EQ(LogFlush(), STATUS_OK);   // nothing registered: nothing to do
   EXPECT_EQ(a()->_numFlushes, 0);
}

TEST_F(LogCallbackTest, CallbacksGetTheMessageAloneAtEveryLevelInOrder)
{
   SetTimeZone("UTC");
   // Static so that the hooks, which cannot capture, can reach it; it is emptied first because it
   // would keep its contents if the test were repeated.
   static std::vector<std::string> order;
   order.clear();
   Ref<RecordingCallback> a = NewRecorder(), b = NewRecorder();
   a()->_onLog = [](RecordingCallback *) {order.push_back("a");};
   b()->_onLog = [](RecordingCallback *) {order.push_back("b");};
   // b goes in before a, so the order seen below comes from registration and not from creation.
   ASSERT_EQ(PutLogCallback(LogCallbackRef(b)), STATUS_OK);
   ASSERT_EQ(PutLogCallback(LogCallbackRef(a)), STATUS_OK);

   testing::internal::CaptureStdout();
   LogTime(LOG_INFO, "hello %s %i\n", "there", 5);
   LogTime(LOG_TRACE, "quiet %s\n", "trace");   // below the console threshold, but callbacks see it
   const std::string out = testing::internal::GetCapturedStdout();

   EXPECT_EQ(StripPreambles(out), std::vector<std::string>({"I hello there 5"}));
   // The callbacks get the message with its newline but without the preamble that the console line
   // carries. The digit in front is added by the recorder.
   const std::vector<std::string> expected = {"4:hello there 5\n", "6:quiet trace\n"};
   EXPECT_EQ(a()->_calls, expected);
   EXPECT_EQ(b()->_calls, expected);
   EXPECT_EQ(order, std::vector<std::string>({"b", "a", "b", "a"}));
}

TEST_F(LogCallbackTest, LineCallbackReceivesWholeLinesFromLogTimeAndLog)
{
   CollectingLineCallback * lc = NewObject<CollectingLineCallback>();
   ASSERT_NE(lc, nullptr);
   // This reference keeps the object alive, which makes the plain pointer (lc) usable for the rest
   // of the test.
   const LogCallbackRef ref(lc);
   ASSERT_EQ(PutLogCallback(ref), STATUS_OK);
   testing::internal::CaptureStdout();
   LogTime(LOG_WARNING, "first %i, ", 1);
   Log(LOG_WARNING, "second %s\nthird ", "two");
   Log(LOG_WARNING, "and last");
   (void) testing::internal::GetCapturedStdout();
   // "third " and "and last" have no newline yet, so they wait in the callback until LogFlush()
   // delivers them as one line.
   ASSERT_EQ(lc->_lines.size(), 1u);
   EXPECT_EQ(lc->_lines[0].text, "first 1, second two");
   EXPECT_EQ(LogFlush(), STATUS_OK);
   ASSERT_EQ(lc->_lines.size(), 2u);
   EXPECT_EQ(lc->_lines[1].text, "third and last");
}

TEST_F(LogCallbackTest, LoggingFromInsideALogCallIsDropped)
{
   Ref<RecordingCallback> a = NewRecorder();
   // Without a guard the nested LogTime would call this hook again without end. The nested calls
   // return STATUS_OK but print nothing and reach no callback, so code that logs need not know
   // whether it runs inside a callback.
   a()->_onLog = [](RecordingCallback * self) {
      EXPECT_EQ(LogTime(LOG_CRITICAL_ERROR, "nested %s\n", "LogTime"), STATUS_OK);
      EXPECT_EQ(Log(LOG_CRITICAL_ERROR, "nested Log\n"), STATUS_OK);
      EXPECT_EQ(LogFlush(), STATUS_OK);
      ReportOutOfMemory("../util/Nested", 1);
      (void) self;
   };
   ASSERT_EQ(PutLogCallback(LogCallbackRef(a)), STATUS_OK);
   testing::internal::CaptureStdout();
   LogTime(LOG_INFO, "outer\n");
   const std::string out = testing::internal::GetCapturedStdout();
   EXPECT_EQ(StripPreambles(out), std::vector<std::string>({"I outer"}));
   EXPECT_EQ(a()->_calls, std::vector<std::string>({"4:outer\n"}));
   EXPECT_EQ(a()->_numFlushes, 0);

   // The guard is released again afterwards.
   a()->_onLog = nullptr;
   testing::internal::CaptureStdout();
   LogTime(LOG_INFO, "later\n");
   EXPECT_EQ(StripPreambles(testing::internal::GetCapturedStdout()), std::vector<std::string>({"I later"}));
}

TEST_F(LogCallbackTest, LogFlushFlushesEachOnceAndIsNotReentered)
{
   Ref<RecordingCallback> a = NewRecorder(), b = NewRecorder();
   // Flushing sets the same guard as logging: the inner LogFlush() does not flush (a) a second
   // time, and the line logged here is dropped.
   a()->_onFlush = [](RecordingCallback *) {
      EXPECT_EQ(LogFlush(), STATUS_OK);
      EXPECT_EQ(LogTime(LOG_CRITICAL_ERROR, "from flush\n"), STATUS_OK);
   };
   ASSERT_EQ(PutLogCallback(LogCallbackRef(a)), STATUS_OK);
   ASSERT_EQ(PutLogCallback(LogCallbackRef(b)), STATUS_OK);
   ASSERT_EQ(PutLogCallback(LogCallbackRef()), STATUS_OK);   // an empty reference is skipped
   testing::internal::CaptureStdout();
   EXPECT_EQ(LogFlush(), STATUS_OK);
   Log(LOG_INFO, "after\n");
   EXPECT_EQ(testing::internal::GetCapturedStdout(), "after\n");
   EXPECT_EQ(a()->_numFlushes, 1);
   EXPECT_EQ(b()->_numFlushes, 1);
   EXPECT_EQ(a()->_calls, std::vector<std::string>({"4:after\n"}));   // the line logged from inside Flush() was dropped
}

TEST_F(LogCallbackTest, CallbackMayUnregisterItselfAndOthersWhileCalled)
{
   static RecordingCallback * other;
   static int otherCalls;
   otherCalls = 0;
   Ref<RecordingCallback> a = NewRecorder(), b = NewRecorder();
   // A plain pointer that adds no reference. It is valid in the hook because the registry still
   // holds b at that point.
   other = b();
   ASSERT_EQ(PutLogCallback(LogCallbackRef(a)), STATUS_OK);
   ASSERT_EQ(PutLogCallback(LogCallbackRef(b)), STATUS_OK);
   // The count is kept in the object itself, so a new reference made from a plain pointer shares
   // it and finds the registered entry.
   a()->_onLog = [](RecordingCallback * self) {
      EXPECT_EQ(RemoveLogCallback(LogCallbackRef(self)), STATUS_OK);
      EXPECT_EQ(RemoveLogCallback(LogCallbackRef(other)), STATUS_OK);   // b is freed here, before its turn
   };
   b()->_onLog = [](RecordingCallback *) {otherCalls++;};
   a.Reset();   // from here on only the registry holds them
   b.Reset();
   const int savedConsole = GetConsoleLogLevel();
   // Keeps the two lines below off the test program's own output; the old level is put back
   // afterwards.
   SetConsoleLogLevel(LOG_NONE);
   LogTime(LOG_INFO, "once\n");
   LogTime(LOG_INFO, "twice\n");
   SetConsoleLogLevel(savedConsole);
   EXPECT_EQ(otherCalls, 0);
   EXPECT_EQ(RemoveLogCallback(LogCallbackRef()), STATUS_ERROR);
}

// ---- out of memory and the end of the process ----

#include "util/alloc_hook_support.h"

namespace {

// Overriding TearDown() replaces the one in the base class, so that one is called explicitly
// before the registry is emptied.
class LogCallbackMemoryTest : public norvex_test::AllocHookTest
{
protected:
   void TearDown() override
   {
      norvex_test::AllocHookTest::TearDown();
      EXPECT_EQ(ClearLogCallbacks(), STATUS_OK);
   }
};

}  // namespace

TEST_F(LogCallbackMemoryTest, RegisteringFailsOnlyForLackOfMemory)
{
   std::vector<LogCallbackRef> refs;
   // All the callbacks are made beforehand, because creating an object would fail as well once
   // allocations do.
   for (int i = 0; i < 40; i++)
   {
      RecordingCallback * r = NewObject<RecordingCallback>();
      ASSERT_NE(r, nullptr);
      refs.push_back(LogCallbackRef(r));
   }

   // Fill the registry until it has to grow (or allocate its table) and cannot.
   FailAllocations(true);
   StartCapture();
   // The size is no valid index and so means that nothing failed, which the ASSERT below turns
   // into a test failure.
   size_t failedAt = refs.size();
   for (size_t i = 0; i < refs.size(); i++) if (PutLogCallback(refs[i]) != STATUS_OK) {failedAt = i; break;}
   const std::string out = EndCapture();
   FailAllocations(false);

   ASSERT_LT(failedAt, refs.size()) << "the registry never needed memory";
   EXPECT_NE(out.find("ERROR--OUT OF MEMORY!  (../util/Hashtable:672)"), std::string::npos) << out;
   // The one reference left is the entry in (refs); a higher count would mean the registry had
   // kept a callback it refused.
   EXPECT_EQ(refs[failedAt]()->GetRefCount(), 1u) << "a failed registration holds no reference";
   EXPECT_EQ(RemoveLogCallback(refs[failedAt]), STATUS_ERROR);
   // The registrations that succeeded before the failure must still be in place and be removable
   // one by one.
   for (size_t i = 0; i < failedAt; i++) EXPECT_EQ(RemoveLogCallback(refs[i]), STATUS_OK) << i;
   EXPECT_EQ(PutLogCallback(refs[failedAt]), STATUS_OK) << "with memory again, it registers";
}

namespace {

// Constructed before main(), so destroyed after the logger's own objects
// would be if they were ordinary statics: it logs while the process exits.
struct LogsWhenDestroyed
{
   // Stays false in the test program itself, so its own exit logs nothing; it is set in the child
   // process of the exit test.
   bool armed = false;
   ~LogsWhenDestroyed()
   {
      if (!armed) return;
      LogTime(LOG_INFO, "late line %i\n", 7);
      ReportOutOfMemory("../util/Late", 9);
      (void) LogFlush();
   }
};
LogsWhenDestroyed _logsAtExit;

void LogDuringStaticDestruction()
{
   dup2(2, 1);   // the console lines go to stderr, where the test looks for them
   CollectingLineCallback * lc = NewObject<CollectingLineCallback>();
   // Code 3 tells a failed set-up apart from the 0 that the test expects.
   if ((lc == nullptr) || (PutLogCallback(LogCallbackRef(lc)) != STATUS_OK)) _exit(3);
   LogTime(LOG_INFO, "before exit\n");
   _logsAtExit.armed = true;
   // exit() and not _exit(), because it is exit() that runs the destructors of static objects,
   // among them the one armed above.
   exit(0);
}

}  // namespace

TEST(LogAtExit, StaticObjectsMayLogWhileTheProcessEnds)
{
   SetTimeZone("UTC");
   // Runs the function in a child process. The pattern wants the three texts in this order, the
   // last two coming from the destructor.
   EXPECT_EXIT(LogDuringStaticDestruction(), testing::ExitedWithCode(0),
               R"(before exit.*late line 7.*ERROR--OUT OF MEMORY!  \(\.\./util/Late:9\))");
}
