/*
 * Looks users up by a linear scan with exact, case-sensitive comparison. The first match wins, a
 * null key counts as empty text, and a miss gives null.
 */
#include "bot/UserList.h"

#include <cstring>

namespace TalvoraBot {

User * UserList::UserByID(const char * id)
{
   const char * key = id ? id : "";
   for (User & u : _users) if (strcmp(u.SessionID(), key) == 0) return &u;
   return nullptr;
}

User * UserList::UserByName(const char * name)
{
   const char * key = name ? name : "";
   for (User & u : _users) if (strcmp(u.Name(), key) == 0) return &u;
   return nullptr;
}

User * UserList::UserByIndex(uint32 i)
{
   return (i < _users.size()) ? &_users[i] : nullptr;
}

}  // namespace TalvoraBot
