/*
 * Run() connects through Setup(), then alternates between waiting in WaitForSocket() and letting
 * the gateway write and read. Reading calls back into MessageReceivedFromGateway(), which sorts
 * messages by their what code and passes them to the handlers, and these call the virtual
 * operations. Replies go through SendChat() onto the gateway's queue and leave in a later pass of
 * the loop, or after it ends. The gateway, session ID, user list and quit flag all live in _data.
 * Each successful Setup() replaces the gateway, so a gateway pointer must not be kept across a
 * reconnect.
 */
#include "bot/Bot.h"

#include "bot/Join.h"
#include "reflector/StorageReflectConstants.h"
#include "regex/PathMatcher.h"
#include "util/Log.h"
#include "util/NetworkUtilityFunctions.h"
#include "util/TCPSocketDataIO.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>

namespace TalvoraBot {

using namespace norvex;

static const char * const USAGE_LINE = "Usage:  chattrix hostname[:port] [BotName] [--quit-command <command>]\n";
// Five seconds; the message logged in Reconnect() states the same delay in words.
static const uint64 RECONNECT_DELAY_MICROS = 5000000;

bool ParseServerAddress(const char * arg, ServerAddress & ret)
{
   const String text(arg);
   const int32 colon = text.LastIndexOf(':');
   // Set before any return, so that both "host" and "host:" end up with the default port.
   ret.port = TALVORA_DEFAULT_PORT;
   if (colon < 0)
   {
      ret.host = text;
      return true;
   }
   ret.host = text.Substring(0, static_cast<uint32>(colon));

   const char * digits = text() + colon + 1;
   char * end = nullptr;
   // strtol() sets errno only on failure, so an old ERANGE would otherwise reject a good port.
   errno = 0;
   const long number = strtol(digits, &end, 10);
   if (end == digits) return true;  // no number given: the default port
   // Checked while still a long: cast to uint16 first, 65536 would become 0 and slip past an upper
   // limit.
   if ((errno == ERANGE) || (number < 1) || (number > 65535)) return false;
   ret.port = static_cast<uint16>(number);
   return true;
}

Bot::Bot(const char * name) : _data(name), _quitCommand("quasar")
{
   // empty
}

Bot::~Bot()
{
   // The gateway is deleted by Run().
}

// Takes the gateway out of _data before deleting it, so _data never holds a dangling pointer. With
// no gateway set this does nothing harmful.
void Bot::DeleteGateway()
{
   MessageIOGateway * gw = _data.Gateway();
   _data.Gateway(nullptr);
   delete gw;  // closes its socket through the DataIO it owns
}

// On failure (socket) is negative and nothing of the new attempt is left open. On success the
// gateway owns the socket, and the caller's copy of the number serves only for polling.
int Bot::Setup(int argc, char ** argv, int & socket)
{
   socket = -1;
   ServerAddress address;
   if ((argc <= 1) || (ParseServerAddress(argv[1], address) == false))
   {
      LogTime(LOG_INFO, "%s", USAGE_LINE);
      return 5;
   }

   // The old gateway is still in place here, so a failed attempt leaves _data as it was for the
   // next try.
   socket = Connect(address.host(), address.port, Name(), false, TIME_NEVER);
   if (socket < 0) return 10;

   // Programs the bot starts (fortune) must not inherit the connection.
   const int fdFlags = fcntl(socket, F_GETFD);
   if (fdFlags >= 0) (void) fcntl(socket, F_SETFD, fdFlags | FD_CLOEXEC);

   DeleteGateway();
   MessageIOGateway * gw = new (std::nothrow) MessageIOGateway(MESSAGE_ENCODING_DEFAULT);
   // Tried only when the gateway exists, so the one null test below covers both allocations.
   TCPSocketDataIO * dataIO = gw ? new (std::nothrow) TCPSocketDataIO(socket, false) : nullptr;
   if (dataIO == nullptr)
   {
      NORVEX_OUT_OF_MEMORY("Bot.cpp", 86);
      delete gw;
      // Without a DataIO nothing owns the socket yet, so it has to be closed by hand.
      CloseSocket(socket);
      socket = -1;
      return 10;
   }
   gw->SetDataIO(Ref<DataIO>(dataIO));
   _data.Gateway(gw);

   // The answer to the first request brings the session root, from which the session ID is taken;
   // the second makes name nodes arrive in HandleResultData(). Both are only queued here and go
   // out once Run() finds the socket writable.
   Ref<Message> getParams = GetMessageFromPool(PR_COMMAND_GETPARAMETERS);
   Ref<Message> subscribe = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
   if ((getParams() == nullptr) || (subscribe() == nullptr) || (subscribe()->AddBool("SUBSCRIBE:talvora/name", true) != STATUS_OK))
   {
      NORVEX_OUT_OF_MEMORY("Bot.cpp", 99);
   }
   else
   {
      (void) gw->AddOutgoingMessage(getParams);
      (void) gw->AddOutgoingMessage(subscribe);
   }

   // Copied first: the argument may be the current nickname's own buffer.
   const String nickname = (argc > 2) ? String(argv[2]) : String(Name());
   // Also runs on a reconnect: a name given as argv[2] then replaces one set in the meantime, and
   // without it the current name is kept.
   _data.Name(nickname());

   // Recognised only after a bot name, as in "chattrix host Bob --quit-command bye", where argc is
   // 5 and argv[4] is "bye".
   if ((argc > 4) && (strcmp(argv[3], "--quit-command") == 0)) _quitCommand = argv[4];
   return 0;
}

bool Bot::WaitForSocket(int socket, bool & retReadable, bool & retWritable)
{
   struct pollfd pfd;
   pfd.fd      = socket;
   pfd.events  = POLLIN;
   // Asked for only with output pending: an idle socket is nearly always writable, and poll()
   // would return at once, over and over.
   if (_data.Gateway()->HasBytesToOutput()) pfd.events |= POLLOUT;
   for (;;)
   {
      pfd.revents = 0;
      const int r = poll(&pfd, 1, -1);
      if (r >= 0) break;
      // A signal merely restarts the wait; any other error makes Run() give up with -1.
      if (errno != EINTR) return false;
   }
   // An error or hang-up shows up as a failing read.
   retReadable = ((pfd.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0);
   retWritable = ((pfd.revents & POLLOUT) != 0);
   return true;
}

void Bot::Reconnect(int argc, char ** argv, int & socket)
{
   socket = -1;
   for (;;)
   {
      (void) Setup(argc, argv, socket);
      // Setup() leaves the socket negative on every failure, so this test covers all its error
      // codes.
      if (socket >= 0) return;
      LogTime(LOG_ERROR, "Oops, reconnect failed!  I'll wait 5 seconds, then try again.\n");
      Snooze64(RECONNECT_DELAY_MICROS);
   }
}

int Bot::Run(int argc, char ** argv)
{
   int socket = -1;
   const int status = Setup(argc, argv, socket);
   // A failed first connection ends the bot; retrying begins only once a connection has existed.
   if (status != 0) return status;

   while (_data._quit == false)
   {
      bool readable = false, writable = false;
      if (WaitForSocket(socket, readable, writable) == false)
      {
         LogTime(LOG_CRITICAL_ERROR, "TalvoraBot::Bot : select() failed!\n");
         DeleteGateway();
         return -1;
      }

      // Fetched anew in each pass, since Reconnect() deletes the previous gateway.
      MessageIOGateway * gw = _data.Gateway();
      bool failed = ((writable) && (gw->DoOutput(NO_LIMIT) < 0));
      // Skipped after a failed write. The virtual operations run inside this call, so they can set
      // the quit flag tested next.
      if ((failed == false) && (readable)) failed = (gw->DoInput(*this, NO_LIMIT) < 0);

      // Once the bot is quitting, a lost connection is no reason to open another.
      if ((failed) && (_data._quit == false))
      {
         LogTime(LOG_ERROR, "Connection to server closed, reconnecting...\n");
         Reconnect(argc, argv, socket);
      }
   }

   // The farewell queued by the quit check: what the socket takes at once.
   MessageIOGateway * gw = _data.Gateway();
   if ((gw) && (gw->HasBytesToOutput())) (void) gw->DoOutput(NO_LIMIT);
   DeleteGateway();
   return _data._exitCode;
}

void Bot::MessageReceivedFromGateway(const Ref<Message> & msg, void * /*userData*/)
{
   const Message * m = msg();
   if (m == nullptr) return;

   // The bot's standard containers report exhaustion by throwing; one message
   // is dropped then, and the loop goes on.
   try
   {
      switch (m->what)
      {
         case TALVORA_CHAT_TEXT:
            HandleChatText(m);
         break;

         case PR_RESULT_PARAMETERS:
         {
            const char * root;
            if (m->FindString(PR_NAME_SESSION_ROOT, &root) == STATUS_OK)
            {
               // The session ID is the last part of the root: "/host/17" gives "17". A root
               // without a slash leaves the stored ID unchanged.
               const char * slash = strrchr(root, '/');
               if (slash) _data.SessionID(slash + 1);
            }
         }
         break;

         case PR_RESULT_DATAITEMS:
            HandleResultData(msg);
         break;

         default:
            // not ours
         break;
      }
   }
   catch (const std::bad_alloc &)
   {
      NORVEX_OUT_OF_MEMORY("Bot.cpp", 217);
   }
}

// Looks only at nodes four levels deep, such as "/host/17/talvora/name", where clause 2 is the
// session ID and clause 4 the node's name. Added or changed nodes are handled before removed ones.
void Bot::HandleResultData(const Ref<Message> & msg)
{
   MessageFieldNameIterator it = msg()->GetFieldNameIterator(TYPE_MESSAGE);
   const String * name;
   while ((name = it.GetNextFieldNameString()) != nullptr)
   {
      if (GetPathDepth(name->Cstr()) != 4) continue;
      Ref<Message> nodeData;
      if ((msg()->FindMessage(*name, 0, nodeData) == STATUS_OK) && (nodeData())) HandleNameInfo(name->Cstr(), nodeData);
   }

   const char * removed;
   // FindString() fails at the first index past the last entry, which ends the loop; a message
   // without removals never enters it.
   for (uint32 i = 0; msg()->FindString(PR_NAME_REMOVED_DATAITEMS, i, &removed) == STATUS_OK; i++)
   {
      if (GetPathDepth(removed) != 4) continue;
      const char * leaf = GetPathClause(4, removed);
      if ((leaf) && (strncmp(leaf, "name", 4) == 0)) UserLoggedOut(GetPathClauseString(2, removed)());
   }
}

void Bot::HandleNameInfo(const char * path, const Ref<Message> & nodeData)
{
   const String sessionID = GetPathClauseString(2, path);
   const char * leaf = GetPathClause(4, path);
   if ((leaf == nullptr) || (strncmp(leaf, "name", 4) != 0)) return;

   bool isBot = false;
   if (nodeData()->FindBool("bot", &isBot) != STATUS_OK) isBot = false;
   const char * name;
   if (nodeData()->FindString("name", &name) != STATUS_OK) return;

   const String lower = String(name).ToLowerCase();
   // Recorded before the callback, so an override already finds the user in _data, and
   // HandleChatText() can tell bots from people.
   _data.AddUser(User(sessionID(), lower(), isBot));
   UserLoggedInOrChangedName(sessionID(), lower());
}

void Bot::HandleChatText(const Message * msg)
{
   bool isBot = false, btb = false;
   if (msg->FindBool("bot", &isBot) != STATUS_OK) isBot = false;
   if (msg->FindBool("btbmessage", &btb) != STATUS_OK) btb = false;
   // A bot's message passes only when marked "btbmessage", and even then the sender check below
   // drops it if the user list knows the sender as a bot.
   if ((isBot) && (btb == false)) return;

   const char * text;
   const char * session;
   if ((msg->FindString("text", &text) != STATUS_OK) || (msg->FindString(PR_NAME_SESSION, &session) != STATUS_OK)) return;

   // Two bots answering each other would never stop.
   const User * sender = _data.UserByID(session);
   if ((sender) && (sender->IsBot())) return;

   // The "private" field counts by being present; its value is not read.
   const bool isPrivate = (msg->GetInfo("private", nullptr) == STATUS_OK) || (btb);
   if (isPrivate)
   {
      // An owner request is answered here and never reaches ReceivedPrivateMessage().
      if (CheckOwnerMessage(session, text) == false) ReceivedPrivateMessage(session, text);
   }
   else ReceivedChatMessage(session, text);
}

bool Bot::CheckOwnerMessage(const char * sessionID, const char * text)
{
   if (strcmp(text, "owner") != 0) return false;
   SendPrivateMessage(sessionID, OwnerName());
   return true;
}

void Bot::ReceivedPrivateMessage(const char * sessionID, const char * text)
{
   (void) sessionID;
   // Matches anywhere in the text, so "please quasar now" also quits. An override has to call this
   // version to keep the quit check.
   if (strstr(text, _quitCommand()) != nullptr)
   {
      // Only queued; Run() tries to send it after its loop has ended.
      SendPublicMessage("I'm outta here!");
      Quit(0);
   }
}

void Bot::SendChat(const char * keyPath, const char * text, bool isPrivate)
{
   // Looked up at the time of the call, so a reply goes to the current connection; with none, the
   // text is dropped.
   MessageIOGateway * gw = _data.Gateway();
   if (gw == nullptr) return;

   Ref<Message> chat = GetMessageFromPool(TALVORA_CHAT_TEXT);
   // The null test must come first, as the calls after it use the message. If any field cannot be
   // added, nothing is sent.
   if ((chat() == nullptr)
       || (chat()->AddString(PR_NAME_KEYS, keyPath) != STATUS_OK)
       || (chat()->AddString(PR_NAME_SESSION, _data.SessionID()) != STATUS_OK)
       || (chat()->AddString("text", text ? text : "") != STATUS_OK)
       || ((isPrivate) && (chat()->AddBool("private", true) != STATUS_OK)))
   {
      NORVEX_OUT_OF_MEMORY("Bot.cpp", 309);
      return;
   }
   (void) gw->AddOutgoingMessage(chat);
}

void Bot::SendPublicMessage(const char * text)
{
   SendChat("/*/*/talvora", text, false);
}

void Bot::SendPrivateMessage(const char * sessionID, const char * text)
{
   const String path = Join("/*/", sessionID, "/talvora");
   SendChat(path(), text, true);
}

// Reaches one session like SendPrivateMessage(), but without the "private" field, so a receiver
// that sorts as HandleChatText() does takes it for public chat.
void Bot::SendMOTDMessage(const char * sessionID, const char * text)
{
   const String path = Join("/*/", sessionID, "/talvora");
   SendChat(path(), text, false);
}

}  // namespace TalvoraBot
