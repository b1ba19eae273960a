// Join(): one String made of several texts (String or C string), in order.
// The bot builds all of its replies and records this way.
#ifndef TALVORABOT_JOIN_H
#define TALVORABOT_JOIN_H

#include "util/String.h"

namespace TalvoraBot {

inline void JoinAppend(norvex::String &) {}

template <class First, class... Rest>
inline void JoinAppend(norvex::String & out, const First & first, const Rest &... rest)
{
   out += first;
   JoinAppend(out, rest...);
}

template <class... Parts>
inline norvex::String Join(const Parts &... parts)
{
   norvex::String out;
   JoinAppend(out, parts...);
   return out;
}

}  // namespace TalvoraBot

#endif
