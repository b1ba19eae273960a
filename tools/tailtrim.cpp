// tailtrim: removes the last (n) bytes from a file, 65536 by default.
//
// Meant for repairing a download that a crash left with garbage at its end,
// so that the download can be resumed.  Every message goes to standard
// output; errors end with status 1, success with 0.  Only regular files are
// touched, and the file changes only in the final truncation step.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/NorvexDefs.h"

namespace {

using norvex::int64;

constexpr int64 kDefaultBytesToRemove = 65536;

void PrintUsage()
{
   printf("tailtrim removes the last (n) bytes from the file you\n");
   printf("specify, which can be useful if your machine/net_server crashed\n");
   printf("during download and it won't resume now (because it has\n");
   printf("garbage bytes in it from the crash)\n");
   printf("usage:  tailtrim <filename> [numbytestoremove=%li]\n", static_cast<long>(kDefaultBytesToRemove));
}

// Parses the count the way atoll() reads it (leading blanks, an optional sign,
// then digits; no digits at all gives 0), but reports a value that does not
// fit in 64 bits instead of leaving it undefined.
bool ParseCount(const char * text, int64 & retCount)
{
   errno = 0;
   char * end = nullptr;
   const long long v = strtoll(text, &end, 10);
   if (errno == ERANGE) return false;
   retCount = (end == text) ? 0 : static_cast<int64>(v);
   return true;
}

// Opens (fileName) without blocking (a FIFO would otherwise wait for a peer)
// and without making a terminal our controlling one.  On success, (retInfo)
// describes the opened file itself.
int OpenFile(const char * fileName, int flags, struct stat & retInfo)
{
   const int fd = open(fileName, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
   if ((fd >= 0) && (fstat(fd, &retInfo) != 0))
   {
      close(fd);
      return -2;
   }
   return fd;
}

}  // namespace

int main(int argc, char ** argv)
{
   if ((argc != 2) && (argc != 3))
   {
      PrintUsage();
      return 1;
   }

   // Growing past the file-size limit must fail with an error we can report,
   // not end the process by signal.
   signal(SIGXFSZ, SIG_IGN);

   const char * fileName = argv[1];
   int64 count = kDefaultBytesToRemove;
   if ((argc == 3) && (ParseCount(argv[2], count) == false))
   {
      PrintUsage();
      return 1;
   }

   struct stat info;
   const int readFD = OpenFile(fileName, O_RDONLY, info);
   if (readFD == -1)
   {
      printf("Error, file [%s] not found\n", fileName);
      return 1;
   }
   const bool readable = ((readFD >= 0) && (S_ISREG(info.st_mode)));
   if (readFD >= 0) close(readFD);

   // Directories, FIFOs and devices are never opened for writing.
   const int fd = readable ? OpenFile(fileName, O_RDWR | O_APPEND, info) : -1;
   if ((fd < 0) || (S_ISREG(info.st_mode) == false))
   {
      printf("Error, file [%s] couldn't be opened???\n", fileName);
      return 1;
   }

   const int64 size = static_cast<int64>(info.st_size);
   int64 newSize;
   const bool overflowed = __builtin_sub_overflow(size, count, &newSize);
   if ((overflowed == false) && (newSize < 0))
   {
      printf("File is too short to chop that many bytes off!\n");
      return 1;
   }

   if ((overflowed) || (ftruncate(fd, static_cast<off_t>(newSize)) != 0))
   {
      printf("Error, file [%s] couldn't be truncated???\n", fileName);
      return 1;
   }

   printf("Chopped the last %" PRId64 " bytes off of [%s], new size is [%" PRId64 "]\n", count, fileName, newSize);
   close(fd);
   return 0;
}
