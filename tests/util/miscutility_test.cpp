/*
 * Checks a set of general helpers: lenient number parsing, conversion between times and text,
 * removal of terminal escape sequences, a two-letters-per-byte coding, and starting a daemon. The
 * pure functions are driven by tables of input and expected result. Time tests change the TZ
 * variable, and their fixture puts it back. A daemon is not a child that the test can wait for, so
 * it writes what it sees about itself to a file in a scratch folder, and the test polls that file
 * for its last line.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/ByteBuffer.h"
#include "util/MiscUtilityFunctions.h"

using namespace norvex;

namespace {

// ---------------------------------------------------------------- numbers

struct AtoullCase { const char * text; uint64 expected; };
// Digits are read from the very first character up to the first one that is not a digit. A leading
// blank or sign therefore gives 0, as do empty text and null. Nothing signals an overflow: 2^64 +
// 1 comes back as 1.
const AtoullCase kAtoullCases[] = {
   {"0",                      0},
   {"123abc",                 123},
   {" 1",                     0},
   {"+5",                     0},
   {"-5",                     0},
   {"",                       0},
   {"abc",                    0},
   {nullptr,                  0},
   {"007",                    7},
   {"18446744073709551615",   UINT64_MAX},
   {"18446744073709551616",   0},       // wraps modulo 2^64
   {"18446744073709551617",   1},
};

TEST(MiscUtilityTest, Atoull)
{
   for (const AtoullCase & c : kAtoullCases)
      EXPECT_EQ(Atoull(c.text), c.expected) << "[" << (c.text ? c.text : "(null)") << "]";
}

struct AtollCase { const char * text; int64 expected; };
// Unlike Atoull, this skips ahead to the first digit and counts the minus signs on the way; an odd
// number makes the result negative. "a-b-c-7" has three and gives -7, "- -42" has two and gives
// 42. A minus after the digits just ends them, so "5-3" is 5.
const AtollCase kAtollCases[] = {
   {"-5",                     -5},
   {"--5",                    5},
   {"x7",                     7},
   {"- -42",                  42},
   {"a-b-c-7",                -7},
   {" 12",                    12},
   {"5-3",                    5},
   {"-0",                     0},
   {"-",                      0},
   {"abc",                    0},
   {"",                       0},
   {nullptr,                  0},
   {"9223372036854775807",    INT64_MAX},
   {"-9223372036854775808",   INT64_MIN},
   {"-9223372036854775807",   -INT64_MAX},
};

TEST(MiscUtilityTest, Atoll)
{
   for (const AtollCase & c : kAtollCases)
      EXPECT_EQ(Atoll(c.text), c.expected) << "[" << (c.text ? c.text : "(null)") << "]";
}

// ---------------------------------------------------------------- time text

// Runs each test under a fixed time zone and puts the old one back afterwards.
class TimeZoneTest : public testing::Test
{
protected:
   void SetUp() override
   {
      const char * old = getenv("TZ");
      // Remembered separately, because a TZ that is not set and one that is set but empty mean
      // different things.
      _hadTZ = (old != nullptr);
      // Copied, because a later setenv() may invalidate the pointer that getenv() returned.
      if (_hadTZ) _oldTZ = old;
   }
   void TearDown() override
   {
      if (_hadTZ) setenv("TZ", _oldTZ.c_str(), 1); else unsetenv("TZ");
      tzset();
   }
   static void UseTimeZone(const char * tz) {setenv("TZ", tz, 1); tzset();}

private:
   bool _hadTZ = false;
   std::string _oldTZ;
};

// Times in these functions count microseconds, so this is one second.
constexpr uint64 kSecond = 1000000;
constexpr uint64 kSample = 1797750309ULL * kSecond;  // 2026/12/20 07:05:09 UTC

// Zones without daylight-saving rules, so that the results are exact.
struct TimeTextCase
{
   const char * tz;
   uint64 timeUS;
   uint32 timeType;
   const char * text;
};
// The time type says what the number means. TIMEZONE_UTC marks a UTC time that is converted to
// local time for the text, so 0 under "EST5" reads 19:00 on the day before. TIMEZONE_LOCAL marks a
// value that is already local and is printed as it stands, so 0 reads 00:00 in both zones.
const TimeTextCase kTimeTextCases[] = {
   {"UTC0",  0,                          TIMEZONE_UTC,   "1970/01/01 00:00:00"},
   {"UTC0",  0,                          TIMEZONE_LOCAL, "1970/01/01 00:00:00"},
   {"UTC0",  kSample,                    TIMEZONE_UTC,   "2026/12/20 07:05:09"},
   {"UTC0",  kSample + 999999,           TIMEZONE_UTC,   "2026/12/20 07:05:09"},
   {"EST5",  0,                          TIMEZONE_LOCAL, "1970/01/01 00:00:00"},
   {"EST5",  0,                          TIMEZONE_UTC,   "1969/12/31 19:00:00"},
   {"EST5",  kSample,                    TIMEZONE_UTC,   "2026/12/20 02:05:09"},
   {"EST5",  kSample - 5 * 3600 * kSecond, TIMEZONE_LOCAL, "2026/12/20 02:05:09"},
   {"JST-9", kSample,                    TIMEZONE_UTC,   "2026/12/20 16:05:09"},
   {"JST-9", kSample,                    TIMEZONE_LOCAL, "2026/12/20 07:05:09"},
   {"JST-9", 951782400ULL * kSecond,     TIMEZONE_LOCAL, "2000/02/29 00:00:00"},
};

TEST_F(TimeZoneTest, TimeTextRoundTrips)
{
   for (const TimeTextCase & c : kTimeTextCases)
   {
      UseTimeZone(c.tz);
      SCOPED_TRACE(std::string(c.tz) + " " + c.text);
      EXPECT_STREQ(GetHumanReadableTimeString(c.timeUS, c.timeType).Cstr(), c.text);
      // The text has no fractions, so parsing gives back the whole second: a time ending in
      // 09.999999 seconds returns as 09.000000.
      EXPECT_EQ(ParseHumanReadableTimeString(String(c.text), c.timeType), c.timeUS - (c.timeUS % kSecond));
   }
}

TEST_F(TimeZoneTest, TimeValuesAreZeroBasedMonthAndDay)
{
   UseTimeZone("UTC0");
   // No field of the expected result is -1, so one that was not filled in shows up at once.
   int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
   ASSERT_EQ(GetHumanReadableTimeValues(kSample, year, month, day, hour, minute, second, TIMEZONE_UTC), STATUS_OK);
   EXPECT_EQ(year, 2026);
   // Month and day both count from zero here, unlike in the text form: December is 11 and the 20th
   // is 19.
   EXPECT_EQ(month, 11);
   EXPECT_EQ(day, 19);
   EXPECT_EQ(hour, 7);
   EXPECT_EQ(minute, 5);
   EXPECT_EQ(second, 9);
}

struct ParseCase { const char * text; uint64 expected; };
// The text is read as up to six numbers with any separators between them, and what follows the
// sixth is ignored. Absent time fields count as zero, so a bare date means midnight. The result is
// unsigned, so dates before 1970 and dates too large to represent both give 0, the same value as
// 1970/1/1 itself.
TEST_F(TimeZoneTest, ParsingToleratesMissingAndOddFields)
{
   UseTimeZone("UTC0");
   const ParseCase cases[] = {
      {"2026/12/20",                static_cast<uint64>(1797724800LL) * kSecond},
      {"2026:12:20:07:05:09",       kSample},
      {"  2026//12 / 20 07:05:09 ", kSample},
      {"2026/12/20 07:05:09 extra", kSample},
      {"2026/12/20 07:04:69",       kSample},  // the calendar normalises overflowing fields
      {"",                          0},  // day 0 of January 1900: before 1970, so no time value
      {"1970/1/1",                  0},
      {"1970/1/1 00:00:01",         kSecond},
      {"1969/12/31 23:59:59",       0},
      {"1900/1/1",                  0},
      {"1/1/1",                     0},
      {"99999999999999/1/1",        0},  // cannot be represented in microseconds
      {"2026/99999999999999/1",     0},
   };
   for (const ParseCase & c : cases)
      EXPECT_EQ(ParseHumanReadableTimeString(String(c.text), TIMEZONE_UTC), c.expected) << "[" << c.text << "]";
}

// The limit applies to the final value and not to the date as written. Under "JST-9" a text of
// 08:59:59 on 1970/01/01 is one second before 1970 in UTC and gives 0, while 09:00:01 is one
// second after it and gives 1000000.
TEST_F(TimeZoneTest, TimesBefore1970ParseAsZeroInEitherBase)
{
   struct Case {const char * tz; const char * text; uint32 timeType; uint64 expected;};
   const Case cases[] = {
      {"EST5",  "1969/12/31 19:00:00", TIMEZONE_UTC,   0},              // exactly 1970 UTC
      {"EST5",  "1969/12/31 18:59:59", TIMEZONE_UTC,   0},              // one second before
      {"EST5",  "1969/12/31 20:00:00", TIMEZONE_LOCAL, 0},              // after the local shift: before 1970
      {"JST-9", "1970/01/01 08:59:59", TIMEZONE_UTC,   0},
      {"JST-9", "1970/01/01 09:00:01", TIMEZONE_UTC,   kSecond},
      {"JST-9", "1970/01/01 00:00:00", TIMEZONE_LOCAL, 0},
   };
   for (const Case & c : cases)
   {
      UseTimeZone(c.tz);
      EXPECT_EQ(ParseHumanReadableTimeString(String(c.text), c.timeType), c.expected) << c.tz << " " << c.text;
   }
}

TEST_F(TimeZoneTest, CurrentTimeCarriesTheLocalOffset)
{
   UseTimeZone("JST-9");
   const uint64 utc = GetCurrentTime64(TIMEZONE_UTC);
   const uint64 local = GetCurrentTime64(TIMEZONE_LOCAL);
   // The cast turns the unsigned difference into a signed one, so a result slightly under nine
   // hours becomes a small negative number instead of a huge positive one.
   const int64 diff = static_cast<int64>(local - utc) - static_cast<int64>(9 * 3600 * kSecond);
   // The clock is read twice at slightly different moments, so five seconds of slack are allowed.
   EXPECT_LT(llabs(diff), static_cast<long long>(5 * kSecond));
}

// ---------------------------------------------------------------- escape sequences

struct AnsiCase { const char * in; const char * out; };
// A sequence starts with ESC and '[' and runs through its parameters up to and including the first
// other character; without one it reaches to the end of the text. An ESC that no '[' follows is
// kept. In the case with two ESCs, taking out the inner sequence leaves ESC "[1mX", which is
// removed in its turn.
const AnsiCase kAnsiCases[] = {
   {"\033[1;32mhi\033[0m",  "hi"},
   {"\033[Kx",              "x"},
   {"a\033[sb\033[uc",      "abc"},
   {"\033[=7hz",            "z"},
   {"a\033[;;5Hb",          "ab"},
   {"plain text",           "plain text"},
   {"",                     ""},
   {"\033",                 "\033"},
   {"\033x[1m",             "\033x[1m"},
   {"a\033[",               "a"},
   {"\033[12;3",            ""},
   {"\033\033[K[1mX",       "X"},   // removing one sequence can form the next introducer
   {"[\033[2J]",            "[]"},
   {"\033[\033[1m",         "[1m"}, // the second ESC is the first sequence's final letter
};

TEST(MiscUtilityTest, RemoveANSISequences)
{
   for (const AnsiCase & c : kAnsiCases)
   {
      String s(c.in);
      RemoveANSISequences(s);
      EXPECT_STREQ(s.Cstr(), c.out) << "input length " << strlen(c.in);
      // Compared separately because EXPECT_STREQ stops at the first NUL and would not notice a
      // stored length that was left too long.
      EXPECT_EQ(s.Length(), strlen(c.out));
   }
}

// ---------------------------------------------------------------- nybble coding

bool FailEveryAllocation(size_t) { return true; }

struct NybbleCase { std::string bytes; const char * letters; };

TEST(MiscUtilityTest, NybbleCoding)
{
   // Each byte becomes two letters from A to P, the low half first: 0x5A gives 10, 'K', and then
   // 5, 'F'. The explicit lengths are needed because a NUL byte would otherwise end the text.
   const NybbleCase cases[] = {
      {std::string("\x5A", 1),          "KF"},
      {std::string(),                   ""},
      {std::string("\x00\xFF\x10", 3),  "AAPPAB"},
   };
   for (const NybbleCase & c : cases)
   {
      ByteBuffer in(static_cast<uint32>(c.bytes.size()), reinterpret_cast<const uint8 *>(c.bytes.data()));
      // Starts with text in it to show that the result replaces the old contents, also when there
      // are no bytes to encode.
      String letters("old contents");
      ASSERT_EQ(NybbleizeData(in, letters), STATUS_OK);
      EXPECT_STREQ(letters.Cstr(), c.letters);

      ByteBuffer back;
      ASSERT_EQ(DenybbleizeData(String(c.letters), back), STATUS_OK);
      ASSERT_EQ(back.GetNumBytes(), c.bytes.size());
      // With no bytes there is nothing to compare, and memcmp() must not be given a null pointer
      // even for length zero.
      if (c.bytes.size() > 0) { EXPECT_EQ(memcmp(back.GetBuffer(), c.bytes.data(), c.bytes.size()), 0); }
   }
}

TEST(MiscUtilityTest, NybbleCodingRoundTripsEveryByte)
{
   // Every byte value once, so each pairing of high and low half occurs; 256 bytes make 512
   // letters.
   uint8 all[256];
   for (int i = 0; i < 256; i++) all[i] = static_cast<uint8>(i);
   ByteBuffer in(sizeof(all), all);
   String letters;
   ASSERT_EQ(NybbleizeData(in, letters), STATUS_OK);
   ASSERT_EQ(letters.Length(), 512u);
   for (uint32 i = 0; i < letters.Length(); i++)
   {
      ASSERT_GE(letters[i], 'A');
      ASSERT_LE(letters[i], 'P');
   }
   ByteBuffer back;
   ASSERT_EQ(DenybbleizeData(letters, back), STATUS_OK);
   EXPECT_TRUE(back == in);
}

TEST(MiscUtilityTest, DenybbleizeOddAndUncheckedLetters)
{
   ByteBuffer out;
   ASSERT_EQ(DenybbleizeData(String("KFA"), out), STATUS_OK);  // the odd last letter is ignored
   ASSERT_EQ(out.GetNumBytes(), 1u);
   EXPECT_EQ(out.GetBuffer()[0], 0x5A);

   // 'z' is 57 above 'A', or 0x39. Shifted up by four bits that is 0x390, combined with the other
   // 0x39 it is 0x3B9, and the low eight bits leave 0xB9.
   ASSERT_EQ(DenybbleizeData(String("zz"), out), STATUS_OK);   // letters are not checked; 8-bit wrap
   ASSERT_EQ(out.GetNumBytes(), 1u);
   EXPECT_EQ(out.GetBuffer()[0], 0xB9);

   // A single letter is half a byte, so the call succeeds with an empty result, which also
   // replaces the byte from before.
   ASSERT_EQ(DenybbleizeData(String("A"), out), STATUS_OK);
   EXPECT_EQ(out.GetNumBytes(), 0u);
}

TEST(MiscUtilityTest, NybbleizeOutOfMemoryLeavesOutputAlone)
{
   uint8 bytes[64] = {};
   ByteBuffer in(sizeof(bytes), bytes);
   String letters("keep");
   testing::internal::CaptureStdout();
   // Set after both objects are built, so the failure falls on the 128 letters that the result
   // needs. It is taken away again right after the call.
   SetAllocationFailureHook(FailEveryAllocation);
   const status_t ret = NybbleizeData(in, letters);
   SetAllocationFailureHook(nullptr);
   (void) testing::internal::GetCapturedStdout();
   EXPECT_EQ(ret, STATUS_ERROR);
   // On failure the old text must survive, so a caller may go on using its string.
   EXPECT_STREQ(letters.Cstr(), "keep");
}

// ---------------------------------------------------------------- daemon spawning

// Set while a test spawns a daemon straight from the test program: any other
// process that then runs the program's exit handlers leaves a mark in this file.
std::string g_exitHandlerMarkPath;
// Lets the exit handler tell the test program apart from processes forked from it, which inherit
// the handler.
pid_t g_testProgramPid = 0;

// Does nothing in the test program itself or while no path is set. In any other process that runs
// the inherited exit handlers it creates the mark file, whose mere existence is what the test
// checks.
void MarkForeignExitHandlers()
{
   if ((getpid() == g_testProgramPid) || (g_exitHandlerMarkPath.empty())) return;
   const int fd = open(g_exitHandlerMarkPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
   if (fd >= 0)
   {
      (void) !write(fd, "x", 1);
      close(fd);
   }
}

// A scratch folder, removed with its files afterwards.
class DaemonTest : public testing::Test
{
protected:
   void SetUp() override
   {
      char templ[] = "/tmp/norvex_daemon_test.XXXXXX";
      ASSERT_NE(mkdtemp(templ), nullptr);
      _dir = templ;
   }
   void TearDown() override
   {
      // rmdir() needs an empty folder, so a test that writes another file has to add its name to
      // this list.
      for (const char * name : {"daemon.out", "caller.out", "exit.mark"}) (void) unlink(Path(name).c_str());
      (void) rmdir(_dir.c_str());
   }

   std::string Path(const char * name) const {return _dir + "/" + name;}

   static std::string ReadFile(const std::string & path)
   {
      std::ifstream f(path);
      std::stringstream ss;
      ss << f.rdbuf();
      return ss.str();
   }

   // The daemon runs on its own, so wait (bounded) until its last line shows up.
   static std::string WaitForLine(const std::string & path, const std::string & line)
   {
      std::string s;
      // At most 1000 rounds of 5 ms, about five seconds of waiting. On a timeout the text read so
      // far is returned, and the caller's own checks then fail and show it.
      for (int i = 0; i < 1000; i++)
      {
         s = ReadFile(path);
         if (s.find(line) != std::string::npos) break;
         usleep(5000);
      }
      return s;
   }

   // Runs in the daemon: reports what it sees, then leaves without running
   // any of the test program's exit handlers.
   [[noreturn]] static void ReportAndExit(const char * dir)
   {
      char cwd[1024] = "";
      if (getcwd(cwd, sizeof(cwd)) == nullptr) strcpy(cwd, "?");
      // /dev/tty can be opened only by a process with a controlling terminal, so a failure here
      // shows that the daemon is detached.
      const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
      char c;
      // A result of 0 means end of file, which is what standard input must give instead of waiting
      // for a terminal.
      const ssize_t stdinBytes = read(STDIN_FILENO, &c, 1);
      // umask() can report the current mask only by setting a new one.
      const mode_t mask = umask(022);
      printf("cwd-ok=%d tty=%d stdin=%zd umask=%o\n", (dir && strcmp(cwd, dir) == 0) ? 1 : 0, (tty >= 0) ? 1 : 0, stdinBytes, static_cast<unsigned>(mask));
      printf("sid=%ld pid=%ld\n", static_cast<long>(getsid(0)), static_cast<long>(getpid()));
      // Standard error is unbuffered, and "done" is written to standard output after it. Once a
      // test sees "done", this line is already in the file too.
      fprintf(stderr, "to stderr\n");
      printf("done\n");
      fflush(stdout);
      _exit(0);
   }

   std::string _dir;
};

TEST_F(DaemonTest, SpawnReturnsInTheCallerAndAppendsDaemonOutput)
{
   const std::string out = Path("daemon.out");
   {
      std::ofstream f(out);
      // Text from before, to show that the daemon appends to its output file and does not truncate
      // it.
      f << "earlier run\n";
   }

   // Static, so the handler is registered once even if the test runs repeatedly in the same
   // process.
   static const bool registered = (atexit(MarkForeignExitHandlers) == 0);
   ASSERT_TRUE(registered);
   g_testProgramPid = getpid();
   g_exitHandlerMarkPath = Path("exit.mark");

   bool returningAsParent = false;
   const status_t ret = SpawnDaemonProcess(returningAsParent, _dir.c_str(), out.c_str(), true);
   // From here on the handler is switched off in whichever process has returned; the mark concerns
   // just the processes that end inside the call.
   g_exitHandlerMarkPath.clear();
   // The call returns in two processes. The daemon must leave here through _exit(), or it would
   // carry on as a second copy of the test program.
   if (returningAsParent == false)
   {
      if (ret == STATUS_OK) ReportAndExit(_dir.c_str());
      _exit(1);
   }
   ASSERT_EQ(ret, STATUS_OK);

   const std::string s = WaitForLine(out, "done\n");
   // Searching backwards from position 0 can match only at the start, so this asks whether the
   // text begins with the earlier line.
   EXPECT_EQ(s.rfind("earlier run\n", 0), 0u) << s;
   EXPECT_NE(s.find("cwd-ok=1 tty=0 stdin=0 umask=0\n"), std::string::npos) << s;
   EXPECT_NE(s.find("to stderr\n"), std::string::npos) << s;
   long sid = 0, pid = 0;
   const size_t at = s.find("sid=");
   // An ASSERT, because (at) is used as an offset right below.
   ASSERT_NE(at, std::string::npos) << s;
   ASSERT_EQ(sscanf(s.c_str() + at, "sid=%ld pid=%ld", &sid, &pid), 2);
   EXPECT_NE(sid, static_cast<long>(getsid(0))) << "the daemon runs in a session of its own";
   EXPECT_NE(sid, pid) << "the daemon is not a session leader, so it cannot regain a terminal";
   EXPECT_NE(access(Path("exit.mark").c_str(), F_OK), 0) << "the intermediate process ran the caller's exit handlers";
}

TEST_F(DaemonTest, BecomeDaemonEndsTheCallerAndCreatesTheOutputFile)
{
   const std::string out = Path("daemon.out");
   const std::string callerOut = Path("caller.out");

   fflush(nullptr);
   // The call under test ends the process it is made from, so it is made in a child that can be
   // sacrificed.
   const pid_t caller = fork();
   ASSERT_GE(caller, 0);
   if (caller == 0)
   {
      const int fd = open(callerOut.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if ((fd < 0) || (dup2(fd, STDOUT_FILENO) < 0)) _exit(2);
      printf("pending line\n");  // still buffered when the daemon is spawned
      const status_t ret = BecomeDaemonProcess(nullptr, out.c_str(), true);
      if (ret == STATUS_OK) ReportAndExit(nullptr);
      _exit(3);  // only reached on failure: success ends the caller inside the call
   }

   int status = 0;
   // Waits for the caller alone. The daemon lives on, and its output is picked up by polling the
   // file.
   ASSERT_EQ(waitpid(caller, &status, 0), caller);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);

   const std::string s = WaitForLine(out, "done\n");
   EXPECT_NE(s.find("tty=0 stdin=0 umask=0\n"), std::string::npos) << s;
   EXPECT_EQ(s.find("pending line"), std::string::npos) << s;
   struct stat st;
   ASSERT_EQ(stat(out.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0644u);
   // The pending text must appear exactly once: lost if the caller skipped its flush, doubled if
   // the daemon inherited the buffer and wrote it as well.
   EXPECT_EQ(ReadFile(callerOut), "pending line\n") << "buffered output is written once, by the caller";
}

TEST_F(DaemonTest, UnopenableOutputFileIsLoggedAndOutputStays)
{
   const std::string callerOut = Path("caller.out");
   const std::string missing = Path("daemon.out");  // not there, and not to be created

   fflush(nullptr);
   const pid_t caller = fork();
   ASSERT_GE(caller, 0);
   if (caller == 0)
   {
      const int fd = open(callerOut.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      // Standard error is redirected too, because the daemon is expected to keep both streams and
      // the test reads them from this one file.
      if ((fd < 0) || (dup2(fd, STDOUT_FILENO) < 0) || (dup2(fd, STDERR_FILENO) < 0)) _exit(2);
      const status_t ret = BecomeDaemonProcess(nullptr, missing.c_str(), false);
      // The daemon starts although its output file could not be opened; the failure is logged and
      // does not change the status.
      if (ret == STATUS_OK) ReportAndExit(nullptr);
      _exit(3);
   }

   int status = 0;
   ASSERT_EQ(waitpid(caller, &status, 0), caller);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);

   const std::string s = WaitForLine(callerOut, "done\n");
   // The search starts at the bracket that closes the log preamble, since the time in front of it
   // varies.
   EXPECT_NE(s.find("] BecomeDaemonProcess():  Couldn't open " + missing + " to redirect stdout, stderr\n"), std::string::npos) << s;
   EXPECT_NE(s.find("tty=0 stdin=0"), std::string::npos) << s;
   EXPECT_NE(s.find("to stderr\n"), std::string::npos) << "standard error stays where it was";
   EXPECT_NE(access(missing.c_str(), F_OK), 0) << "the file is not created when creation is not allowed";
}

}  // namespace
