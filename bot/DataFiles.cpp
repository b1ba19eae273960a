/*
 * Reads text files and the output of the fortune program into Strings, and vets the names and
 * paths used for that. AppendDataFile opens through OpenDataFile, so it accepts regular files
 * only.
 */
#include "bot/DataFiles.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TalvoraBot {

using namespace norvex;

String ProgramFolder(const char * argv0)
{
   const char * slash = argv0 ? strrchr(argv0, '/') : nullptr;
   if (slash == nullptr) return String();
   if (slash == argv0) return String("/");
   return String(argv0, static_cast<uint32>(slash - argv0));
}

bool IsPlainFileName(const char * name)
{
   return (name) && (name[0] != '\0') && (strchr(name, '/') == nullptr) && (strcmp(name, ".") != 0) && (strcmp(name, "..") != 0);
}

FILE * OpenDataFile(const char * path)
{
   // Non-blocking, so that a FIFO in the folder cannot stall the open.
   const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) return nullptr;

   struct stat st;
   // Checked on the open descriptor, not on the path, so the file tested is the file read.
   if ((fstat(fd, &st) != 0) || (S_ISREG(st.st_mode) == false))
   {
      (void) close(fd);
      return nullptr;
   }
   FILE * f = fdopen(fd, "r");
   // The stream owns the descriptor only once fdopen succeeds; before that it must be closed here.
   if (f == nullptr) (void) close(fd);
   return f;
}

bool AppendDataFile(const char * path, String & out, int lineBufferSize)
{
   FILE * f = OpenDataFile(path);
   if (f == nullptr) return false;

   char buf[2048];
   // A size of 1023 is used as given and yields pieces of up to 1022 characters; 0 or 5000 falls
   // back to 2048.
   const int size = ((lineBufferSize > 0) && (lineBufferSize <= static_cast<int>(sizeof(buf)))) ? lineBufferSize : static_cast<int>(sizeof(buf));
   while (fgets(buf, size, f)) out += buf;
   (void) fclose(f);
   return true;
}

bool AppendFortune(String & out)
{
   FILE * p = popen("fortune", "r");
   if (p == nullptr) return false;

   char buf[4096];
   uint32 taken = 0;
   size_t n;
   while ((taken < MAX_FORTUNE_BYTES) && ((n = fread(buf, 1, sizeof(buf), p)) > 0))
   {
      // The bound is tested per byte too, as a block may cross it; skipped NUL bytes count as
      // taken.
      for (size_t i = 0; (i < n) && (taken < MAX_FORTUNE_BYTES); i++, taken++) if (buf[i] != '\0') out += buf[i];
   }
   // Closing our end first lets a program with more to say end on its next write.
   (void) pclose(p);
   return true;
}

}  // namespace TalvoraBot
