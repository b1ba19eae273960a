// The keywords that every daemon program of norvex understands, applied from
// its parsed arguments (see server/ParseArgs.h): "daemon" (run detached in the
// background, with standard output and error going to the given file or to
// /dev/null), "display" and "log" (console and file log levels, by keyword:
// none, critical, errors, warnings, info, debug, trace) and "localhost" (the
// IPv4 address reported in place of 127.0.0.1). Each uses its first value.
#ifndef NORVEX_STANDARDDAEMONARGS_H
#define NORVEX_STANDARDDAEMONARGS_H

#include "message/Message.h"

namespace norvex {

/** Applies "daemon", "display", "log" and "localhost" from (args), in that
  * order. Bad log levels and addresses are logged and ignored. When the
  * process can't become a daemon it exits with status 10; the daemon itself
  * continues with a file-creation mask of 022.
  */
void HandleStandardDaemonArgs(const Message & args);

}  // namespace norvex

#endif
