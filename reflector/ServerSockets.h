// Socket set-up shared by the server loop and its sessions: every socket the
// server opens is close-on-exec, and session sockets have Nagle's algorithm
// off (messages are written as whole frames, so holding back small writes
// only adds latency).
#ifndef NORVEX_SERVERSOCKETS_H
#define NORVEX_SERVERSOCKETS_H

#include "util/NorvexDefs.h"

namespace norvex {

/** Marks (sock) close-on-exec. */
status_t SetCloseOnExec(int sock);

/** Options of a session's socket: Nagle's algorithm off. */
status_t SetSessionSocketOptions(int sock);

}  // namespace norvex

#endif
