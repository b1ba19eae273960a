// TalvoraBot::Bot: the network half of a chat bot that speaks the "talvora"
// chat conventions to a norvexd server. It connects as an ordinary client,
// logs in (asks for its parameters, subscribes to every client's
// "talvora/name" node, publishes its own), runs a single-threaded poll() loop
// that reconnects after any read or write error (at once, then every 5
// seconds), and turns name-node updates and chat messages into calls of its
// virtual operations. A derived class supplies the replies.
//
// Every virtual operation is called from within Run()'s input step with texts
// that stay valid only for the call; the Send operations may be called from
// there and only queue messages on the current gateway. The Bot owns its
// gateways (Run deletes them); the gateway owns its socket.
#ifndef TALVORABOT_BOT_H
#define TALVORABOT_BOT_H

#include "bot/BotData.h"
#include "iogateway/AbstractMessageIOGateway.h"

namespace TalvoraBot {

using norvex::Message;
using norvex::Ref;
using norvex::uint16;

/** The what code of every chat text message. */
constexpr uint32 TALVORA_CHAT_TEXT = 2;

/** The port used when the command line names none. */
constexpr uint16 TALVORA_DEFAULT_PORT = 2960;

/** Where the server is: parsed from the "hostname[:port]" argument. */
struct ServerAddress
{
   String host;
   uint16 port = TALVORA_DEFAULT_PORT;
};

/** Parses "hostname[:port]": the host is the text before the last ':'; a port
  * given must be a decimal number from 1 to 65535 (a missing number means the
  * default port). False for a port out of that range. */
bool ParseServerAddress(const char * arg, ServerAddress & ret);

class Bot : public norvex::AbstractGatewayMessageReceiver
{
public:
   explicit Bot(const char * name);
   virtual ~Bot();

   virtual void MessageReceivedFromGateway(const Ref<Message> & msg, void * userData);

   /** A public chat text from another client. */
   virtual void ReceivedChatMessage(const char * sessionID, const char * text) = 0;
   /** A private chat text; this version is the quit check. */
   virtual void ReceivedPrivateMessage(const char * sessionID, const char * text);
   /** A name node of (sessionID) was added or changed; (name) is lower case. */
   virtual void UserLoggedInOrChangedName(const char * sessionID, const char * name) = 0;
   /** The name node of (sessionID) was removed. */
   virtual void UserLoggedOut(const char * sessionID) = 0;
   /** The owner contact text. */
   virtual const char * OwnerName() = 0;

   /** Connects, logs in and loops until Quit(); returns the exit code, or
     * the first Setup()'s status (5 usage, 10 no connection), or -1. */
   int Run(int argc, char ** argv);
   /** One connection attempt with the login sequence; (socket) gets the
     * connected socket or a negative value. Returns 0, 5 or 10. */
   int Setup(int argc, char ** argv, int & socket);

   void Quit(int exitCode) {_data._quit = true; _data._exitCode = exitCode;}
   bool IsQuitting() const {return _data._quit;}

   const char * Name() const {return _data.Name();}
   void Name(const char * name) {_data.Name(name);}

   void SendPublicMessage(const char * text);
   void SendPrivateMessage(const char * sessionID, const char * text);
   void SendMOTDMessage(const char * sessionID, const char * text);

   // The dispatch steps.
   void HandleResultData(const Ref<Message> & msg);
   void HandleNameInfo(const char * path, const Ref<Message> & nodeData);
   void HandleChatText(const Message * msg);
   bool CheckOwnerMessage(const char * sessionID, const char * text);

   BotData & Data() {return _data;}
   const String & QuitCommand() const {return _quitCommand;}

private:
   void SendChat(const char * keyPath, const char * text, bool isPrivate);
   void DeleteGateway();
   // Waits until the socket can be read or (when output is pending) written;
   // false when the wait itself failed.
   bool WaitForSocket(int socket, bool & retReadable, bool & retWritable);
   void Reconnect(int argc, char ** argv, int & socket);

   BotData _data;
   String _quitCommand;
};

}  // namespace TalvoraBot

#endif
