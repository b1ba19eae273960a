// A Nimbrel with a fixed clock, logged in to no server: what it sends is
// collected from its gateway's queue. It runs in a scratch folder holding its
// data files, with a fake fortune first on PATH.
#ifndef NORVEX_TESTS_NIMBRELFIXTURE_H
#define NORVEX_TESTS_NIMBRELFIXTURE_H

#include "BotTestSupport.h"

#include "bot/Nimbrel.h"

namespace bot_test {

constexpr const char * kGMT   = "Sun Dec 20 06:51:23 2026 GMT";
constexpr const char * kLocal = "Sun Dec 20 07:51:23 2026 My Local Time";
constexpr const char * kBeats = "@327";

class FixedClockNimbrel : public TalvoraBot::Nimbrel
{
public:
   virtual String Time() {return kGMT;}
   virtual String MyTime() {return kLocal;}
   virtual String NetTime() {return kBeats;}
};

class NimbrelTest : public ::testing::Test
{
protected:
   NimbrelTest() : cwd(folder.Dir(), folder.Path("bin")) {}

   void SetUp() override
   {
      bot.Data().Gateway(&gw);
      bot.Data().SessionID("10");
      Login("5", "Bob");   // present before the bot: no greeting
      (void) TakeSent(gw);
   }
   void TearDown() override {bot.Data().Gateway(nullptr);}

   void Deliver(const Ref<Message> & m) {bot.MessageReceivedFromGateway(m, nullptr);}
   std::vector<Sent> Login(const char * sid, const char * name, bool isBot = false) {Deliver(NameNodeResult(sid, name, isBot)); return TakeSent(gw);}
   std::vector<Sent> Public(const char * sid, const std::string & text) {Deliver(ChatMessage(sid, text.c_str(), false)); return TakeSent(gw);}
   std::vector<Sent> Private(const char * sid, const std::string & text) {Deliver(ChatMessage(sid, text.c_str(), true)); return TakeSent(gw);}

   /** The one reply expected, sent privately to (sid). */
   static std::string OnlyPrivateReply(const std::vector<Sent> & sent, const char * sid)
   {
      EXPECT_EQ(sent.size(), 1u);
      if (sent.size() != 1) return "<" + std::to_string(sent.size()) + " replies>";
      EXPECT_EQ(sent[0].keys, PrivateKey(sid));
      EXPECT_TRUE(sent[0].hasPrivate);
      return sent[0].text;
   }

   ScratchFolder folder;
   ScopedWorkingFolder cwd;
   norvex::MessageIOGateway gw;
   FixedClockNimbrel bot;
};

}  // namespace bot_test

#endif
