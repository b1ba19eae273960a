// chattrix: the chat bot program. It runs from its own folder (where it finds
// ./BotData/) and returns the bot's exit code.
#include "bot/DataFiles.h"
#include "bot/Nimbrel.h"
#include "system/SetupSystem.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char ** argv)
{
   // The data files are found relative to the program's folder.
   const norvex::String folder = TalvoraBot::ProgramFolder((argc > 0) ? argv[0] : nullptr);
   if ((folder.Length() > 0) && (chdir(folder()) != 0)) {/* the outcome does not matter */}

   norvex::CompleteSetupSystem css;
   int result;
   {
      TalvoraBot::Nimbrel bot;
      result = bot.Run(argc, argv);
      fprintf(stderr, "Exiting OrlimBot with return code %d.\n", result);
   }
   return result;
}
