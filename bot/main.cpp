// chattrix: the chat bot program. It runs from its own folder (where it finds
// ./BotData/) and returns the bot's exit code.
#include "bot/Nimbrel.h"
#include "system/SetupSystem.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char ** argv)
{
   if ((argc > 0) && (argv[0]))
   {
      const char * slash = strrchr(argv[0], '/');
      if (slash)
      {
         const norvex::String folder = (slash == argv[0]) ? norvex::String("/") : norvex::String(argv[0], static_cast<norvex::uint32>(slash - argv[0]));
         if (chdir(folder()) != 0) {/* the outcome does not matter */}
      }
   }

   norvex::CompleteSetupSystem css;
   int result;
   {
      TalvoraBot::Nimbrel bot;
      result = bot.Run(argc, argv);
      fprintf(stderr, "Exiting OrlimBot with return code %d.\n", result);
   }
   return result;
}
