// Nimbrel's user bookkeeping (greetings, seen texts at login and rename, the
// waiting-message notice, the owner contact) and its clock texts.
#include "bot/Nimbrel.h"

#include "bot/DataFiles.h"
#include "bot/Join.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#ifndef CHATTRIX_OWNER
#error "CHATTRIX_OWNER (the owner contact text) is set by the build"
#endif

namespace TalvoraBot {

using namespace norvex;

static const char * const MOTD_FILE = "./BotData/motd/motd";
static const int MOTD_LINE_BUFFER = 1023;

void Nimbrel::Greet(const char * sessionID)
{
   String text;
   (void) AppendDataFile(MOTD_FILE, text, MOTD_LINE_BUFFER);
   (void) AppendFortune(text);
   SendMOTDMessage(sessionID, text.Trim()());
}

void Nimbrel::UserLoggedInOrChangedName(const char * sessionID, const char * name)
{
   const String newName(name);
   const bool knownSession = (_greetedSessions.find(sessionID) != _greetedSessions.end());
   if (knownSession == false)
   {
      // Only clients that came after the bot are greeted, each session once.
      if (strtoll(sessionID, nullptr, 10) > strtoll(Data().SessionID(), nullptr, 10)) Greet(sessionID);
      _greetedSessions[sessionID] = "L";
   }

   User * first = Data().UserByID(sessionID);  // present: the entry was just added
   const String old(first ? first->Name() : name);

   if ((knownSession) && (old == newName))
   {
      // The same record again (the bot reconnected, or the node was rewritten): nothing happened.
   }
   else if ((knownSession == false) || (_seenTable.find(newName) == _seenTable.end()))
   {
      _seenTable[newName] = Join("logging in on ", Time(), " [", NetTime(), "]", ", and hasn't said anything yet.");
      _notifiedTable[newName] = false;
      if (first) first->Name(name);
   }
   else
   {
      _seenTable[old] += Join(", and changed to ", newName, " on ", Time(), " [", NetTime(), "]");
      _seenTable[newName] = Join("changing from ", old, ", and hasn't said anything yet");
      if (first) first->Name(name);
   }

   ReportMessageExistence(sessionID, name);
}

void Nimbrel::UserLoggedOut(const char * /*sessionID*/)
{
   // Users stay listed and remembered.
}

const char * Nimbrel::OwnerName()
{
   return CHATTRIX_OWNER;
}

void Nimbrel::ReportMessageExistence(const char * sessionID, const char * name)
{
   const String key(name);
   std::map<String, std::vector<String> >::const_iterator waiting = _messageTable.find(key);
   if ((waiting == _messageTable.end()) || (waiting->second.empty())) return;

   std::map<String, bool>::iterator told = _notifiedTable.find(key);
   if ((told != _notifiedTable.end()) && (told->second)) return;

   SendPrivateMessage(sessionID, Join("Message", (waiting->second.size() >= 2) ? "s" : "", " for you Sir!")());
   _notifiedTable[key] = true;
}

int64 Nimbrel::SecondsSinceJan1970()
{
   return static_cast<int64>(time(nullptr));
}

// asctime's 24-character form, its newline replaced by a space, then (suffix).
static String AsctimeText(const struct tm * tm, const char * suffix)
{
   char buf[64];
   if ((tm == nullptr) || (asctime_r(tm, buf) == nullptr)) return String(suffix);
   String text(buf);
   if (text.EndsWith('\n')) text = text.Substring(0, text.Length() - 1);
   return Join(text, " ", suffix);
}

String Nimbrel::GMTimeText(int64 seconds)
{
   const time_t t = static_cast<time_t>(seconds);
   struct tm tm;
   return AsctimeText(gmtime_r(&t, &tm), "GMT");
}

String Nimbrel::LocalTimeText(int64 seconds)
{
   const time_t t = static_cast<time_t>(seconds);
   struct tm tm;
   return AsctimeText(localtime_r(&t, &tm), "My Local Time");
}

String Nimbrel::BeatsText(int64 seconds)
{
   // The day of beats starts at midnight UTC+1; 1000 beats of 86.4 s each.
   int64 r = (seconds + 3600) % 86400;
   if (r < 0) r += 86400;
   char buf[32];
   snprintf(buf, sizeof(buf), "@%ld", static_cast<long>(r * 10 / 864));
   return String(buf);
}

String Nimbrel::Time()    {return GMTimeText(SecondsSinceJan1970());}
String Nimbrel::MyTime()  {return LocalTimeText(SecondsSinceJan1970());}
String Nimbrel::NetTime() {return BeatsText(SecondsSinceJan1970());}

}  // namespace TalvoraBot
