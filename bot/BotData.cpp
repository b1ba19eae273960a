/*
 * Builds the bot's name record and keeps the stored nickname in step with the published one. A new
 * name is stored first, then wrapped in an upload for the current gateway.
 */
#include "bot/BotData.h"

#include "reflector/StorageReflectConstants.h"

namespace TalvoraBot {

using namespace norvex;

Ref<Message> MakeNameRecord(const char * nickname)
{
   Ref<Message> record = GetMessageFromPool(0);
   // The || chain stops at the first failure, so callers get a complete record or an empty Ref.
   if ((record() == nullptr)
       || (record()->AddString("name", nickname) != STATUS_OK)
       || (record()->AddInt32("port", 0) != STATUS_OK)
       || (record()->AddBool("bot", true) != STATUS_OK)) return Ref<Message>();
   return record;
}

BotData::BotData(const char * name) : _quit(false), _exitCode(0), _gateway(nullptr), _name(name), _sessionID("<unset>")
{
   // empty
}

void BotData::Name(const char * name)
{
   // Stored before the upload is built, so the new name stays even when memory runs out below.
   _name = name;
   if (_gateway == nullptr) return;

   Ref<Message> record = MakeNameRecord(_name());
   Ref<Message> upload = GetMessageFromPool(PR_COMMAND_SETDATA);
   if ((record() == nullptr) || (upload() == nullptr) || (upload()->AddMessage("talvora/name", record) != STATUS_OK))
   {
      NORVEX_OUT_OF_MEMORY("BotData.cpp", 33);
      return;
   }
   (void) _gateway->AddOutgoingMessage(upload);
}

}  // namespace TalvoraBot
