// MessageLimits: the bounds that keep messages from peers cheap to hold and to
// pass on, in one place.
//  - Nesting. A message decoded from a peer may hold child messages at most
//    MESSAGE_MAX_NESTING_DEPTH levels below its top message (deeper blocks are
//    refused by Unflatten()). A server accepts from a client only messages at
//    most MESSAGE_MAX_CLIENT_NESTING_DEPTH levels deep, so that the levels it
//    wraps around a client's message when it passes it on (result messages and
//    their node fields) still decode at every receiver.
//  - Pools. A message that returns to its pool keeps a field table of at most
//    MESSAGE_POOL_MAX_KEPT_TABLE_SLOTS slots; a larger table is freed, so a
//    burst of huge messages does not stay held by the idle ones.
#ifndef NORVEX_MESSAGELIMITS_H
#define NORVEX_MESSAGELIMITS_H

#include "util/NorvexDefs.h"

namespace norvex {

class Message;

/** Levels of child messages a decoded message may hold below its top message. */
constexpr uint32 MESSAGE_MAX_NESTING_DEPTH = 256;

/** Levels a server accepts in a message from a client: the decoder's limit less the levels a server adds. */
constexpr uint32 MESSAGE_MAX_CLIENT_NESTING_DEPTH = 248;

/** Slots of the field table that a pooled message keeps (the table sizes are 7, 17, 37, ...). */
constexpr uint32 MESSAGE_POOL_MAX_KEPT_TABLE_SLOTS = 17;

/** Number of levels of child messages below (msg): 0 when it holds none, 1 when its children
  * hold none, and so on. The walk is iterative and stops once it finds more than (maxDepth)
  * levels, returning maxDepth + 1 (also for a message that holds itself); a message without
  * child-message fields costs one pass over its field names and no allocation. A message
  * checked after its Unflatten() and before any change stamp is taken (as a server checks
  * what a client sent) costs no walk: the parse counted the levels. */
uint32 GetMessageNestingDepth(const Message & msg, uint32 maxDepth = MESSAGE_MAX_NESTING_DEPTH);

/** GetMessageNestingDepth() always by walking (msg), never taking the depth that Unflatten()
  * recorded (which GetMessageNestingDepth() uses while nothing has changed since the parse). */
uint32 WalkMessageNestingDepth(const Message & msg, uint32 maxDepth = MESSAGE_MAX_NESTING_DEPTH);

/** Whether a server may accept (msg) from a client: at most MESSAGE_MAX_CLIENT_NESTING_DEPTH levels deep. */
inline bool IsClientMessageNestingAcceptable(const Message & msg)
{
   return GetMessageNestingDepth(msg, MESSAGE_MAX_CLIENT_NESTING_DEPTH) <= MESSAGE_MAX_CLIENT_NESTING_DEPTH;
}

}  // namespace norvex

#endif
