// Nimbrel: the concrete chat bot "Orlim". It keeps, in memory only, the
// last-seen text of every nickname, the messages left for absent users and a
// log of the public chat, greets clients that log in after it with the
// message of the day and a fortune, and answers a fixed table of text
// commands; any other command word is answered with the text file of that
// name from "./BotData/commands/". A public text is a command when it begins
// with the bot's nickname as a word; every private text is one. Replies go
// privately to the asker, or to the public chat in public mode.
//
// Everything the bot can be made to remember by chat is bounded: the chat log
// in lines and bytes, the stored messages per nickname and in total; long replies go
// out in chunks of just over 1900 characters.
#ifndef TALVORABOT_NIMBREL_H
#define TALVORABOT_NIMBREL_H

#include "bot/Bot.h"

#include <deque>
#include <map>
#include <vector>

namespace TalvoraBot {

using norvex::int64;
using norvex::uint64;

/** Most lines, and most bytes of text, of the public chat log kept (the oldest are dropped). */
constexpr uint32 MAX_CHAT_LOG_LINES = 50000;
constexpr uint64 MAX_CHAT_LOG_BYTES = 32 * 1024 * 1024;
/** Most messages waiting for one nickname, and for all nicknames together. */
constexpr uint32 MAX_MESSAGES_PER_NICK = 100;
constexpr uint32 MAX_STORED_MESSAGES   = 10000;
/** Longest chat text that "message for" accepts. */
constexpr uint32 MAX_MESSAGE_TEXT_LENGTH = 2048;
/** A reply chunk is sent once it is longer than this. */
constexpr uint32 REPLY_CHUNK_LENGTH = 1900;
/** Line buffer of the text-file reader: longer lines arrive in pieces. */
constexpr int TEXT_FILE_LINE_BUFFER = 2048;

class Nimbrel : public Bot
{
public:
   Nimbrel();
   virtual ~Nimbrel();

   virtual void ReceivedChatMessage(const char * sessionID, const char * text);
   virtual void ReceivedPrivateMessage(const char * sessionID, const char * text);
   virtual void UserLoggedInOrChangedName(const char * sessionID, const char * name);
   virtual void UserLoggedOut(const char * sessionID);
   virtual const char * OwnerName();

   /** Sends the file at (path) in chunks; false only when it cannot be opened. */
   virtual bool SendTextfile(const char * sessionID, const char * path, bool motd);
   /** The reply route: public in public mode (for public requests), else private. */
   virtual void SendMessage(const char * sessionID, const char * text);

   virtual String Time();
   virtual String MyTime();
   virtual String NetTime();

   virtual bool IsBotCommand(const String & text);
   virtual void Command(const char * sessionID, const String & text);
   virtual bool PublicCommands(const char * sessionID, const String & text);
   virtual bool PrivateCommands(const char * sessionID, const String & text);

   /** The position of the first occurrence of (word) in (text), ignoring
     * case, when it stands as a word between spaces (or the text's ends); else -1. */
   static int32 WholeWordPos(const String & text, const char * word);
   /** The argument starting at (start): spaces skipped, up to the next space
     * or '?' (or, when it begins with a single quote, up to the closing quote
     * or '?'), in lower case. (optRetEnd) gets the index where the text after
     * the argument starts (past a closing quote). */
   static String GetNick(const String & text, int32 start, int32 * optRetEnd = nullptr);

   /** Tells (name) once that messages wait for it. */
   void ReportMessageExistence(const char * sessionID, const char * name);

   /** Seconds since 1970-01-01 00:00:00 UTC. */
   static int64 SecondsSinceJan1970();
   // The clock texts for a given time (seconds since 1970).
   static String GMTimeText(int64 seconds);
   static String LocalTimeText(int64 seconds);
   static String BeatsText(int64 seconds);

   /** The version reply, with this program's build date and time. */
   static String VersionText();

   bool IsPublicMode() const {return _publicMode;}
   bool CommandHandled() const {return _commandHandled;}

private:
   const char * AskerName(const char * sessionID);
   void AddChatLogLine(const String & line);
   void StoreMessage(const char * sessionID, const String & text, int32 pos);
   void DeliverMessages(const char * sessionID);
   void SendChatLog(const char * sessionID, const String & text, int32 pos, bool skipHashNames);
   void SendFortune(const char * sessionID);
   void Greet(const char * sessionID);
   // A chunked private reply: (pieces) are appended in order, and a chunk goes
   // out once it is longer than REPLY_CHUNK_LENGTH.
   class ChunkedReply;

   std::map<String, String> _seenTable;
   std::map<String, std::vector<String> > _messageTable;
   std::map<String, bool> _notifiedTable;
   std::deque<String> _chatLog;
   uint64 _chatLogBytes;
   std::map<String, String> _greetedSessions;
   uint32 _storedMessages;
   bool _commandHandled;
   bool _publicMode;
   bool _inPrivateMessage;
};

}  // namespace TalvoraBot

#endif
