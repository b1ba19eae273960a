/*
 * Small helpers that set descriptor flags and TCP options on a socket and report the outcome as a
 * status, keeping descriptor flags already set.
 */
#include "reflector/ServerSockets.h"

#include <fcntl.h>

#include "util/NetworkUtilityFunctions.h"

namespace norvex {

status_t SetCloseOnExec(int sock)
{
   if (sock < 0) return STATUS_ERROR;
   const int flags = fcntl(sock, F_GETFD);
   if (flags < 0) return STATUS_ERROR;
   return ((flags & FD_CLOEXEC) || (fcntl(sock, F_SETFD, flags | FD_CLOEXEC) == 0)) ? STATUS_OK : STATUS_ERROR;
}

status_t SetSessionSocketOptions(int sock)
{
   return SetSocketNaglesAlgorithmEnabled(sock, false);
}

}  // namespace norvex
