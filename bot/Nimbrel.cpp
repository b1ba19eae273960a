// Nimbrel's chat handling: the reply route, the command table and its text
// parsing, and the text-file sender. User bookkeeping and the clock texts are
// in NimbrelUsers.cpp.
#include "bot/Nimbrel.h"

#include "bot/DataFiles.h"
#include "bot/Join.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace TalvoraBot {

using namespace norvex;

static const char * const HELP_HINT = "Use the 'help' command to list my capabilities.";
static const char * const NO_NICK   = "Please specify a nick!";

Nimbrel::Nimbrel() : Bot("Orlim"), _chatLogBytes(0), _storedMessages(0), _commandHandled(false), _publicMode(false), _inPrivateMessage(false)
{
   // The log must have a zero byte count before this first line. The line holds no ')', so
   // "catslo" does not filter it out.
   AddChatLogLine(Join("Rebooted on ", Time()));
}

void Nimbrel::AddChatLogLine(const String & line)
{
   // The newest line is at the front and the oldest at the back. _chatLogBytes must stay the sum
   // of the line lengths, so each push and pop adjusts it.
   _chatLog.push_front(line);
   _chatLogBytes += line.Length();
   // The newest line is kept even when it alone exceeds the byte bound, hence the size test first.
   while ((_chatLog.size() > 1) && ((_chatLog.size() > MAX_CHAT_LOG_LINES) || (_chatLogBytes > MAX_CHAT_LOG_BYTES)))
   {
      _chatLogBytes -= _chatLog.back().Length();
      _chatLog.pop_back();
   }
}

Nimbrel::~Nimbrel()
{
   // empty
}

// Chat text shown on the console: control characters become '?', so that a
// peer cannot move the cursor or rewrite the terminal.
static String ConsoleText(const char * text)
{
   String out(text);
   for (uint32 i = 0; i < out.Length(); i++)
   {
      // As a signed char, a byte of 0x80 or more would be negative and pass the < 0x20 test,
      // turning UTF-8 text into question marks.
      const unsigned char c = static_cast<unsigned char>(out[i]);
      if ((c < 0x20) || (c == 0x7F)) out[i] = '?';
   }
   return out;
}

// Null for a session that is not in the user list. The result points into the list's entry, so
// copy it before anything can change the list.
const char * Nimbrel::AskerName(const char * sessionID)
{
   const User * u = Data().UserByID(sessionID);
   return u ? u->Name() : nullptr;
}

void Nimbrel::ReceivedPrivateMessage(const char * sessionID, const char * text)
{
   // Only what this text sets counts for the quit check below.
   _commandHandled = false;

   const char * name = AskerName(sessionID);
   printf("Private Message received from %s[%s]: %s\n", ConsoleText(name ? name : "<unknown>")(), ConsoleText(sessionID)(), ConsoleText(text)());
   fflush(stdout);

   // The flag makes the shared path below treat the text as a command, answer it privately and
   // keep it out of the seen table and the chat log. It must be cleared again before the next
   // public text.
   _inPrivateMessage = true;
   ReceivedChatMessage(sessionID, text);
   _inPrivateMessage = false;

   // Still false when the sender is unknown or no command matched; only then does the base class
   // get the text.
   if (_commandHandled == false) Bot::ReceivedPrivateMessage(sessionID, text);
}

void Nimbrel::ReceivedChatMessage(const char * sessionID, const char * text)
{
   const char * found = AskerName(sessionID);
   if (found == nullptr) return;
   const String name(found);  // user-list pointers do not outlive a new entry

   // Written before the command runs, so a "seen" lookup in this same text already finds the new
   // entry.
   if (_inPrivateMessage == false) _seenTable[name] = Join("saying \"", text, "\" on ", Time(), " [", NetTime(), "]");

   const String str(text);
   if (IsBotCommand(str)) Command(sessionID, str);

   // Comes after the command, so messages just fetched with "messages" are not announced again.
   ReportMessageExistence(sessionID, name());

   if (_inPrivateMessage == false)
   {
      // Logged last, so a "catsup" request does not list itself in its own reply.
      AddChatLogLine(Join("[", Time(), "] (", sessionID, ") ", name, ": ", text));
   }
}

void Nimbrel::SendMessage(const char * sessionID, const char * text)
{
   if ((_publicMode) && (_inPrivateMessage == false)) SendPublicMessage(text);
                                                  else SendPrivateMessage(sessionID, text);
}

bool Nimbrel::IsBotCommand(const String & text)
{
   // A public text must start with the nickname: "Orlim time" gives position 0 and counts, "ask
   // Orlim time" gives 4 and does not.
   return (WholeWordPos(text, Name()) == 0) || (_inPrivateMessage);
}

void Nimbrel::Command(const char * sessionID, const String & text)
{
   _commandHandled = true;
   // Public commands come first, and they include the command files, so a file named "public"
   // would be sent instead of switching the mode.
   if (PublicCommands(sessionID, text)) return;
   if (PrivateCommands(sessionID, text)) return;
   SendPrivateMessage(sessionID, HELP_HINT);
   // Undone after the hint, so that ReceivedPrivateMessage still hands an unmatched private text
   // to Bot.
   _commandHandled = false;
}

int32 Nimbrel::WholeWordPos(const String & text, const char * word)
{
   const String t = text.ToLowerCase();
   const String w = String(word).ToLowerCase();
   if (t.Length() == 0) return -1;

   // In "Orlim seen Bob", "seen" is found at 6, with spaces at 5 and 10, so the result is 6.
   // "seen?" gives -1, because only a space or the end of the text closes a word.
   const int32 pos = t.IndexOf(w);
   if (pos < 0) return -1;
   if ((pos > 0) && (t[static_cast<uint32>(pos) - 1] != ' ')) return -1;
   const uint32 after = static_cast<uint32>(pos) + w.Length();
   if ((after < t.Length()) && (t[after] != ' ')) return -1;
   return pos;
}

String Nimbrel::GetNick(const String & text, int32 start, int32 * optRetEnd)
{
   const uint32 len = text.Length();
   uint32 i = (start > 0) ? static_cast<uint32>(start) : 0;
   // Set up front, so both early returns for a missing argument report the end of the text.
   if (optRetEnd) *optRetEnd = static_cast<int32>(len);
   if (i >= len) return String();

   while ((i < len) && (text[i] == ' ')) i++;
   if (i >= len) return String();

   char endChar = ' ';
   if (text[i] == '\'')
   {
      endChar = '\'';
      i++;
   }
   // For "Orlim seen 'Big Al'?" with start 10, i skips the space and the quote to 12 and j stops
   // at the closing quote at 18. The result is "big al" and the end index is 19.
   uint32 j = i;
   while ((j < len) && (text[j] != endChar) && (text[j] != '?')) j++;

   if (optRetEnd) *optRetEnd = static_cast<int32>(((endChar == '\'') && (j < len) && (text[j] == '\'')) ? (j + 1) : j);
   return text.Substring(i, j).ToLowerCase();
}

// A reply sent as a series of chat messages: pieces are gathered into a chunk,
// and each chunk goes out once it is longer than REPLY_CHUNK_LENGTH.
class Nimbrel::ChunkedReply
{
public:
   enum Route {ROUTE_REPLY, ROUTE_PRIVATE, ROUTE_MOTD};

   // The session ID and chunk start are kept as bare pointers, so both must outlive the reply.
   // There is no sending on destruction: without a call to Finish the last chunk is lost.
   ChunkedReply(Nimbrel & bot, const char * sessionID, Route route, const char * chunkStart)
      : _bot(bot), _sessionID(sessionID), _route(route), _chunkStart(chunkStart), _chunk(chunkStart), _sentAny(false) {}

   void Add(const char * piece)
   {
      _chunk += piece;
      // Tested after appending, so pieces are not split: a chunk of 1900 characters plus a piece
      // of 2047 goes out as 3947.
      if (_chunk.Length() > REPLY_CHUNK_LENGTH) Send();
   }

   /** Sends what is left: when it holds more than the chunk start, or (when
     * asked) when nothing at all has been sent yet. */
   void Finish(bool sendEvenIfEmpty)
   {
      if ((_chunk != _chunkStart) || ((sendEvenIfEmpty) && (_sentAny == false))) Send();
   }

private:
   void Send()
   {
      switch (_route)
      {
         case ROUTE_REPLY:   _bot.SendMessage(_sessionID, _chunk());        break;
         case ROUTE_PRIVATE: _bot.SendPrivateMessage(_sessionID, _chunk()); break;
         case ROUTE_MOTD:    _bot.SendMOTDMessage(_sessionID, _chunk());    break;
      }
      // Back to the chunk start, which is also how Finish recognises that nothing is left to send.
      _chunk = _chunkStart;
      _sentAny = true;
   }

   Nimbrel & _bot;
   const char * _sessionID;
   Route _route;
   const char * _chunkStart;
   String _chunk;
   bool _sentAny;
};

bool Nimbrel::SendTextfile(const char * sessionID, const char * path, bool motd)
{
   FILE * f = OpenDataFile(path);
   if (f == nullptr) return false;

   ChunkedReply reply(*this, sessionID, motd ? ChunkedReply::ROUTE_MOTD : ChunkedReply::ROUTE_REPLY, "\n");
   char buf[TEXT_FILE_LINE_BUFFER];
   while (fgets(buf, sizeof(buf), f)) reply.Add(buf);
   // An empty file sends no message, yet the result is true, so the caller does not report it as
   // missing.
   reply.Finish(false);

   (void) fclose(f);
   return true;
}

// The file (folder + name) when (name) is a plain file name, else "".
static String DataFilePath(const char * folder, const String & name)
{
   return IsPlainFileName(name()) ? Join(folder, name) : String();
}

bool Nimbrel::PublicCommands(const char * sessionID, const String & text)
{
   // The first match in this chain wins, wherever the word stands in the text: "Orlim seen time"
   // is a "seen" request. A false result means nothing matched or the named file could not be
   // sent, and lets Command go on.
   int32 pos;
   if ((pos = WholeWordPos(text, "message for")) >= 0)
   {
      StoreMessage(sessionID, text, pos);
   }
   else if ((pos = WholeWordPos(text, "seen")) >= 0)
   {
      // The offset is the length of the command word, so the argument search starts right behind
      // it; "email" and "gimme" below use 5 in the same way.
      const String nick = GetNick(text, pos + 4);
      if (nick.Length() == 0) SendMessage(sessionID, NO_NICK);
      else
      {
         std::map<String, String>::const_iterator it = _seenTable.find(nick);
         if (it != _seenTable.end()) SendMessage(sessionID, Join(nick, " was last seen ", it->second)());
                                else SendMessage(sessionID, Join("No, I haven't seen ", nick)());
      }
   }
   else if (WholeWordPos(text, "fortune") >= 0)   SendFortune(sessionID);
   else if (WholeWordPos(text, "gmtime") >= 0)    SendMessage(sessionID, Join("The time is: ", Time())());
   else if (WholeWordPos(text, "time") >= 0)      SendMessage(sessionID, Join("The time is: ", MyTime())());
   else if (WholeWordPos(text, "itime") >= 0)     SendMessage(sessionID, Join("The time is: ", NetTime())());
   else if ((WholeWordPos(text, "message for zimzo") >= 0) || (WholeWordPos(text, "message for Orlim") >= 0)
         || (WholeWordPos(text, "message for Plinket") >= 0) || (WholeWordPos(text, "message for Querbo") >= 0))
   {
      SendPrivateMessage(sessionID, "You didn't say the magic word...");
   }
   else if (WholeWordPos(text, "messages") >= 0)  DeliverMessages(sessionID);
   else if (WholeWordPos(text, "version") >= 0)   SendPrivateMessage(sessionID, VersionText()());
   else if ((pos = WholeWordPos(text, "catsup")) >= 0) SendChatLog(sessionID, text, pos, false);
   else if ((pos = WholeWordPos(text, "catslo")) >= 0) SendChatLog(sessionID, text, pos, true);
   else if ((pos = WholeWordPos(text, "email")) >= 0)
   {
      const String nick = GetNick(text, pos + 5);
      if (nick.Length() == 0) SendPrivateMessage(sessionID, NO_NICK);
      else
      {
         // GetNick returns lower case, so the files in the email and faq folders need lower-case
         // names to be found.
         const String path = DataFilePath("./BotData/email/", nick);
         if ((path.Length() == 0) || (SendTextfile(sessionID, path(), false) == false)) SendPrivateMessage(sessionID, "No email address found for that nick!");
      }
   }
   else if ((pos = WholeWordPos(text, "gimme")) >= 0)
   {
      const String page = GetNick(text, pos + 5);
      if (page.Length() == 0)
      {
         SendPrivateMessage(sessionID, "Please specify help page!");
         // Counts as handled, since the asker has an answer already; false would add the help
         // hint.
         return true;
      }
      const String path = DataFilePath("./BotData/faq/", page);
      return (path.Length() > 0) && (SendTextfile(sessionID, path(), false));
   }
   else
   {
      // Drops the first word, normally the nickname: "Orlim rules" looks for the file "rules". A
      // private "rules" has no space and is used whole. The case stays as typed here.
      const int32 space = text.IndexOf(' ');
      const String rest = (space >= 0) ? text.Substring(static_cast<uint32>(space) + 1) : text;
      if (rest.Length() == 0) return false;
      const String path = DataFilePath("./BotData/commands/", rest);
      return (path.Length() > 0) && (SendTextfile(sessionID, path(), false));
   }
   return true;
}

bool Nimbrel::PrivateCommands(const char * sessionID, const String & text)
{
   // Mode changes are accepted only in private texts; in public these words fall through to the
   // help hint.
   if (_inPrivateMessage == false) return false;
   if (WholeWordPos(text, "public") >= 0)
   {
      SendPrivateMessage(sessionID, "I am now in public mode, I hope you are happy.");
      _publicMode = true;
      return true;
   }
   if (WholeWordPos(text, "private") >= 0)
   {
      SendPrivateMessage(sessionID, "I am now in private mode, much better.");
      _publicMode = false;
      return true;
   }
   return false;
}

void Nimbrel::StoreMessage(const char * sessionID, const String & text, int32 pos)
{
   if (text.Length() > MAX_MESSAGE_TEXT_LENGTH)
   {
      SendMessage(sessionID, "There is _no way_ I can remember all that, please phrase the message shorter.");
      return;
   }

   int32 end = 0;
   // 11 is the length of "message for". In "Orlim message for bob hi" the match is at 6, the
   // search starts at 17, the nick ends at 21 and the message is " hi".
   const String nick = GetNick(text, pos + 11, &end);
   if (nick.Length() == 0)
   {
      SendMessage(sessionID, NO_NICK);
      return;
   }
   const String message = text.Substring(static_cast<uint32>(end));
   // Trim serves only this test; the stored message keeps its spaces.
   if (message.Trim().Length() == 0)
   {
      SendMessage(sessionID, "Please specify a message.");
      return;
   }

   // Checked before the nick gets an entry, so refused requests leave nothing behind.
   std::map<String, std::vector<String> >::iterator it = _messageTable.find(nick);
   if ((it != _messageTable.end()) && (it->second.size() >= MAX_MESSAGES_PER_NICK))
   {
      SendPrivateMessage(sessionID, Join("Sorry, I can't remember any more messages for ", nick, ".")());
      return;
   }
   if (_storedMessages >= MAX_STORED_MESSAGES)
   {
      SendPrivateMessage(sessionID, "Sorry, I can't remember any more messages.");
      return;
   }

   // Reuses the entry found above and creates one only now that both limits have been passed.
   std::vector<String> & waiting = (it != _messageTable.end()) ? it->second : _messageTable[nick];
   waiting.push_back(Join("Message from ", AskerName(sessionID), " Left at", " [", Time(), "]", ": ", message));
   _storedMessages++;
   SendPrivateMessage(sessionID, "Message sent.");
   // Re-arms the notice, so a recipient who was told about earlier messages is told again.
   _notifiedTable[nick] = false;
}

void Nimbrel::DeliverMessages(const char * sessionID)
{
   const String name(AskerName(sessionID));
   std::map<String, std::vector<String> >::iterator it = _messageTable.find(name);
   if ((it == _messageTable.end()) || (it->second.empty()))
   {
      SendPrivateMessage(sessionID, Join("Sorry ", name, ", you have no new messages.")());
      return;
   }

   std::vector<String> waiting;
   // The swap empties the table entry but keeps it, which is why an empty list counts as no
   // messages above. The total drops by the same number, keeping _storedMessages equal to the
   // messages still waiting.
   waiting.swap(it->second);
   _storedMessages -= static_cast<uint32>(waiting.size());
   for (const String & m : waiting) SendPrivateMessage(sessionID, m());
   _notifiedTable[name] = true;
}

void Nimbrel::SendChatLog(const char * sessionID, const String & text, int32 pos, bool skipHashNames)
{
   long count = 25;
   // Both command words have 6 letters, so 7 also skips the space. "catsup 40" asks for 40 lines;
   // a missing, non-numeric, zero or negative count becomes 25.
   const uint32 argAt = static_cast<uint32>(pos) + 7;
   if (argAt < text.Length())
   {
      count = strtol(text() + argAt, nullptr, 10);
      if (count <= 0) count = 25;
   }

   // Newest first in the log; the reply lists the taken lines oldest first.
   std::vector<const String *> taken;
   // Holds pointers into the log, so the log must not change until the reply is finished. Skipped
   // lines do not count towards the limit.
   for (std::deque<String>::const_iterator it = _chatLog.begin(); (it != _chatLog.end()) && (static_cast<long>(taken.size()) < count); ++it)
   {
      if (skipHashNames)
      {
         // A log line reads "[time] (12) #nick: text", so the first ')' closes the session ID and
         // ") #" marks a name beginning with '#'.
         const int32 paren = it->IndexOf(')');
         if ((paren >= 0) && (it->StartsWith(") #", static_cast<uint32>(paren)))) continue;
      }
      taken.push_back(&*it);
   }

   // One chat message per chunk; a long line goes in pieces like a text file's.
   ChunkedReply reply(*this, sessionID, ChunkedReply::ROUTE_PRIVATE, "");
   const uint32 maxPiece = TEXT_FILE_LINE_BUFFER - 1;
   for (std::vector<const String *>::const_reverse_iterator it = taken.rbegin(); it != taken.rend(); ++it)
   {
      const String & line = **it;
      // A line of 5000 bytes is added as pieces of 2047, 2047 and 906.
      for (uint32 at = 0; at < line.Length(); at += maxPiece) reply.Add(line.Substring(at, at + maxPiece)());
      reply.Add("\n");
   }
   // True, so the asker gets a message even when no line was taken.
   reply.Finish(true);
}

void Nimbrel::SendFortune(const char * sessionID)
{
   String text("\n");
   if (AppendFortune(text) == false) return;
   // Text that is still just the leading newline means fortune printed nothing, so no message is
   // sent. Otherwise the last character, normally fortune's closing newline, is cut off.
   if (text != "\n") SendPrivateMessage(sessionID, text.Substring(0, text.Length() - 1)());
}

String Nimbrel::VersionText()
{
   // The compiler fills in the date and time when it compiles this source file, so they do not
   // move when only other files are rebuilt.
   return Join("I am at version 2.5.0 (NORVEX 3.20), built on ", __DATE__, " at ", __TIME__, ".");
}

}  // namespace TalvoraBot
