// The state record of the chat bot's network client: the quit request and
// exit code, the user list, the current gateway, the bot's own nickname and
// session ID. BotData does not own the gateway (Bot::Run creates and deletes
// gateways); setting the nickname while a gateway is present also queues the
// name upload that publishes it.
#ifndef TALVORABOT_BOTDATA_H
#define TALVORABOT_BOTDATA_H

#include "bot/UserList.h"
#include "iogateway/MessageIOGateway.h"
#include "util/String.h"

namespace TalvoraBot {

using norvex::int32;
using norvex::MessageIOGateway;

/** The name record the bot publishes under its "talvora/name" node. */
norvex::Ref<norvex::Message> MakeNameRecord(const char * nickname);

class BotData
{
public:
   explicit BotData(const char * name);

   const char * Name() const {return _name();}
   /** Stores (name); with a gateway present, queues the name upload for it. */
   void Name(const char * name);

   const char * SessionID() const {return _sessionID();}
   void SessionID(const char * id) {_sessionID = id;}

   MessageIOGateway * Gateway() const {return _gateway;}
   void Gateway(MessageIOGateway * gateway) {_gateway = gateway;}

   void AddUser(const User & user) {_userList.AddUser(user);}
   User * UserByID(const char * id) {return _userList.UserByID(id);}
   User * UserByName(const char * name) {return _userList.UserByName(name);}
   User * UserByIndex(uint32 i) {return _userList.UserByIndex(i);}
   uint32 Users() const {return _userList.Count();}

   bool _quit;
   int32 _exitCode;

private:
   UserList _userList;
   MessageIOGateway * _gateway;
   String _name;
   String _sessionID;
};

}  // namespace TalvoraBot

#endif
