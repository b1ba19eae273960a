// The bot's record of the users it has heard of. A User is a plain value
// (nickname, session ID, bot flag). The UserList only ever grows: every name
// report appends an entry, so one session ID or name may occur several times,
// and every look-up returns the entry added first. Returned pointers stay
// valid until the next AddUser().
#ifndef TALVORABOT_USERLIST_H
#define TALVORABOT_USERLIST_H

#include "util/String.h"

#include <vector>

namespace TalvoraBot {

using norvex::String;
using norvex::uint32;

class User
{
public:
   User() : _name("<unassigned>"), _sessionID("<unassigned>"), _isBot(true) {}
   User(const char * sessionID, const char * name, bool isBot) : _name(name), _sessionID(sessionID), _isBot(isBot) {}

   const char * Name() const {return _name();}
   void Name(const char * name) {_name = name;}
   const char * SessionID() const {return _sessionID();}
   bool IsBot() const {return _isBot;}

private:
   String _name;
   String _sessionID;
   bool _isBot;
};

class UserList
{
public:
   /** Appends a copy of (user). */
   void AddUser(const User & user) {_users.push_back(user);}

   /** The first entry with exactly this session ID or name (case-sensitive), or null. */
   User * UserByID(const char * id);
   User * UserByName(const char * name);
   /** The entry at (i), or null when (i) is not below Count(). */
   User * UserByIndex(uint32 i);

   uint32 Count() const {return static_cast<uint32>(_users.size());}

private:
   std::vector<User> _users;
};

}  // namespace TalvoraBot

#endif
