// Fuzz target: the chat bot's handling of what the server sends. The first
// byte chooses the form of the rest: a flattened message handed to the bot's
// dispatch, or lines of chat text (public or private, from listed users) that
// go through the command table. Replies are only queued and then dropped.
#include "bot/Join.h"
#include "bot/Nimbrel.h"
#include "message/Message.h"
#include "reflector/StorageReflectConstants.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace norvex;

namespace {

struct FuzzBot
{
   FuzzBot()
   {
      bot.Data().Gateway(&gw);
      bot.Data().SessionID("4000000000");   // few fuzzed sessions count as later ones
      for (const char * sid : {"1", "2", "3"})
      {
         Ref<Message> rec = GetMessageFromPool(0);
         (void) rec()->AddString("name", TalvoraBot::Join("user", sid)());
         Ref<Message> res = GetMessageFromPool(PR_RESULT_DATAITEMS);
         (void) res()->AddMessage(TalvoraBot::Join("/h/", sid, "/talvora/name")(), rec);
         bot.MessageReceivedFromGateway(res, nullptr);
      }
      Drain();
   }
   void Drain() {gw.GetOutgoingMessageQueue().Clear();}

   MessageIOGateway gw;
   TalvoraBot::Nimbrel bot;
};

FuzzBot * g_bot = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
   // No data files, no fortune program, no console noise.
   char dir[] = "/tmp/bot-fuzz-XXXXXX";
   if (mkdtemp(dir) && (chdir(dir) == 0)) {}
   (void) setenv("PATH", "/nonexistent", 1);
   if (freopen("/dev/null", "w", stdout) == nullptr) {}
   g_bot = new FuzzBot;
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
   if (size < 1) return 0;
   const uint8_t mode = data[0] & 1;
   data++;
   size--;

   if (mode == 0)
   {
      Ref<Message> msg = GetMessageFromPool(0);
      if ((msg()) && (msg()->Unflatten(data, static_cast<uint32>(size)) == STATUS_OK)) g_bot->bot.MessageReceivedFromGateway(msg, nullptr);
   }
   else
   {
      // Lines: the first character picks the sender (1-3) and whether it is private.
      size_t start = 0;
      for (size_t i = 0; i <= size; i++)
      {
         if ((i < size) && (data[i] != '\n')) continue;
         if (i > start)
         {
            const uint8_t sel = data[start];
            const String text(reinterpret_cast<const char *>(data + start + 1), static_cast<uint32>(i - start - 1));
            const char sid[2] = {static_cast<char>('1' + (sel % 3)), '\0'};
            Ref<Message> chat = GetMessageFromPool(TalvoraBot::TALVORA_CHAT_TEXT);
            (void) chat()->AddString("session", sid);
            (void) chat()->AddString("text", text);
            if (sel & 0x80) (void) chat()->AddBool("private", true);
            g_bot->bot.MessageReceivedFromGateway(chat, nullptr);
         }
         start = i + 1;
      }
   }
   g_bot->Drain();
   return 0;
}
