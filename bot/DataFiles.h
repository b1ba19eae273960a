// The bot's access to things outside the process: the text files of its data
// folder and the external "fortune" program. Only regular files count as data
// files (a folder, FIFO or device by that name is missing); every descriptor
// opened here is close-on-exec, and the fortune output is read up to a bound.
#ifndef TALVORABOT_DATAFILES_H
#define TALVORABOT_DATAFILES_H

#include "util/String.h"

#include <cstdio>

namespace TalvoraBot {

/** Most bytes of fortune output kept; the rest of a longer output is dropped. */
constexpr norvex::uint32 MAX_FORTUNE_BYTES = 64 * 1024;

/** The folder of the program at (argv0): the text before its last '/', "/"
  * for a program in the root folder, "" when the path holds no '/'. */
norvex::String ProgramFolder(const char * argv0);

/** True when (name), taken from chat text, names a file directly inside a
  * folder: not empty, no '/', and not "." or "..". */
bool IsPlainFileName(const char * name);

/** Opens (path) for reading when it is a regular file; null otherwise. */
FILE * OpenDataFile(const char * path);

/** Appends the whole of (path) to (out), reading lines with a buffer of
  * (lineBufferSize) bytes; false when the file cannot be opened. */
bool AppendDataFile(const char * path, norvex::String & out, int lineBufferSize);

/** Runs "fortune" and appends what it prints (its first MAX_FORTUNE_BYTES bytes, NUL
  * bytes left out) to (out); false when the program could not be started. */
bool AppendFortune(norvex::String & out);

}  // namespace TalvoraBot

#endif
