// Helpers for the bot's tests: a gateway that only collects what the bot
// queues (no socket), readers for the chat messages in it, builders for the
// server's messages, and a scratch folder with the bot's data files and a
// fake "fortune" program first on PATH.
#ifndef NORVEX_TESTS_BOTTESTSUPPORT_H
#define NORVEX_TESTS_BOTTESTSUPPORT_H

#include "bot/Bot.h"
#include "message/Message.h"
#include "reflector/StorageReflectConstants.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bot_test {

using norvex::Message;
using norvex::Ref;
using norvex::String;

/** One message the bot queued, read back. */
struct Sent
{
   norvex::uint32 what = 0;
   std::string keys;      // "!SnKy"
   std::string session;   // "session"
   std::string text;      // "text"
   bool hasPrivate = false;
   Ref<Message> msg;
};

inline Sent ReadSent(const Ref<Message> & m)
{
   Sent s;
   s.what = m()->what;
   s.msg = m;
   const char * v;
   if (m()->FindString("!SnKy", &v) == norvex::STATUS_OK) s.keys = v;
   if (m()->FindString("session", &v) == norvex::STATUS_OK) s.session = v;
   if (m()->FindString("text", &v) == norvex::STATUS_OK) s.text = v;
   s.hasPrivate = (m()->GetInfo("private", nullptr) == norvex::STATUS_OK);
   return s;
}

/** Removes and returns every message queued on (gw). */
inline std::vector<Sent> TakeSent(norvex::MessageIOGateway & gw)
{
   std::vector<Sent> out;
   norvex::Queue<Ref<Message> > & q = gw.GetOutgoingMessageQueue();
   while (q.GetNumItems() > 0)
   {
      Ref<Message> m;
      (void) q.RemoveHead(m);
      out.push_back(ReadSent(m));
   }
   return out;
}

/** The texts of (sent). */
inline std::vector<std::string> Texts(const std::vector<Sent> & sent)
{
   std::vector<std::string> out;
   for (const Sent & s : sent) out.push_back(s.text);
   return out;
}

inline std::string PrivateKey(const char * sessionID) {return std::string("/*/") + sessionID + "/talvora";}
inline const char * PublicKey() {return "/*/*/talvora";}

/** A data-items result holding one name node of (sessionID). */
inline Ref<Message> NameNodeResult(const char * sessionID, const char * name, bool isBot = false, const char * host = "h")
{
   Ref<Message> rec = norvex::GetMessageFromPool(0);
   if (name) (void) rec()->AddString("name", name);
   (void) rec()->AddInt32("port", 0);
   (void) rec()->AddBool("bot", isBot);
   Ref<Message> res = norvex::GetMessageFromPool(norvex::PR_RESULT_DATAITEMS);
   (void) res()->AddMessage((std::string("/") + host + "/" + sessionID + "/talvora/name").c_str(), rec);
   return res;
}

/** A chat message as the server forwards it. */
inline Ref<Message> ChatMessage(const char * sessionID, const char * text, bool isPrivate)
{
   Ref<Message> m = norvex::GetMessageFromPool(TalvoraBot::TALVORA_CHAT_TEXT);
   (void) m()->AddString("!SnKy", "/*/*/talvora");
   if (sessionID) (void) m()->AddString("session", sessionID);
   if (text) (void) m()->AddString("text", text);
   if (isPrivate) (void) m()->AddBool("private", true);
   return m;
}

inline void WriteFile(const std::string & path, const std::string & content)
{
   std::ofstream f(path, std::ios::binary);
   f << content;
}

inline std::string ReadFile(const std::string & path)
{
   std::ifstream f(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

/** A fresh scratch folder that holds BotData/{motd,faq,commands,email} and
  * bin/fortune (printing the file bin/fortune.txt); removed at the end. */
class ScratchFolder
{
public:
   ScratchFolder()
   {
      char tmpl[] = "/tmp/chattrix-test-XXXXXX";
      const char * d = mkdtemp(tmpl);
      if (d) _dir = d;
      for (const char * sub : {"/BotData", "/BotData/motd", "/BotData/faq", "/BotData/commands", "/BotData/email", "/bin"})
      {
         (void) mkdir((_dir + sub).c_str(), 0755);
      }
      WriteFile(_dir + "/bin/fortune", "#!/bin/sh\ncat \"$(dirname \"$0\")/fortune.txt\"\n");
      (void) chmod((_dir + "/bin/fortune").c_str(), 0755);
      SetFortune("Be nice.\n");
   }
   ~ScratchFolder()
   {
      if (_dir.empty() == false) (void) system(("rm -rf '" + _dir + "'").c_str());
   }
   ScratchFolder(const ScratchFolder &) = delete;
   ScratchFolder & operator=(const ScratchFolder &) = delete;

   const std::string & Dir() const {return _dir;}
   std::string Path(const std::string & rel) const {return _dir + "/" + rel;}
   void Write(const std::string & rel, const std::string & content) const {WriteFile(Path(rel), content);}
   void SetFortune(const std::string & text) const {Write("bin/fortune.txt", text);}
   void RemoveFortune() const {(void) unlink(Path("bin/fortune").c_str());}

private:
   std::string _dir;
};

/** Makes (dir) the working folder and puts (binDir) first on PATH while it lives. */
class ScopedWorkingFolder
{
public:
   ScopedWorkingFolder(const std::string & dir, const std::string & binDir)
   {
      char buf[4096];
      if (getcwd(buf, sizeof(buf))) _oldDir = buf;
      const char * p = getenv("PATH");
      _hadPath = (p != nullptr);
      if (p) _oldPath = p;
      EXPECT_EQ(chdir(dir.c_str()), 0);
      // Only the fake fortune and the basic tools: no real fortune can interfere.
      (void) setenv("PATH", (binDir + ":/usr/bin:/bin").c_str(), 1);
   }
   ~ScopedWorkingFolder()
   {
      if (_oldDir.empty() == false) {if (chdir(_oldDir.c_str()) != 0) {}}
      if (_hadPath) (void) setenv("PATH", _oldPath.c_str(), 1);
               else (void) unsetenv("PATH");
   }
   ScopedWorkingFolder(const ScopedWorkingFolder &) = delete;
   ScopedWorkingFolder & operator=(const ScopedWorkingFolder &) = delete;

private:
   std::string _oldDir;
   std::string _oldPath;
   bool _hadPath = false;
};

}  // namespace bot_test

#endif
