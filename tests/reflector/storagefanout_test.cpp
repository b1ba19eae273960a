// Fan-out through the storage protocol: one writer changes one node 10,000
// times, 100 subscribers of that node each receive every update, in order,
// nothing lost or repeated.
#include "reflector/StorageTestFixture.h"

#include <poll.h>

using namespace norvex;
using namespace norvex_test;

CompleteSetupSystem _setup;

namespace {

// What one subscriber has seen: the last value, and whether anything arrived out of order.
struct SubscriberState
{
   int32 last = -1;
   uint32 received = 0;
   bool broken = false;
};

void Consume(TestClient & c, const std::string & path, SubscriberState & st)
{
   (void) c.ReadAvailable();
   while (true)
   {
      Ref<Message> m = c.WaitForMessage(0);
      if (m() == nullptr) break;
      if (m()->what != PR_RESULT_DATAITEMS) {st.broken = true; continue;}
      Ref<Message> p;
      for (uint32 i = 0; m()->FindMessage(path.c_str(), i, p) == STATUS_OK; i++)
      {
         const int32 v = PayloadValue(p);
         if (v != st.last + 1) st.broken = true;
         st.last = v;
         st.received++;
      }
   }
}

}  // namespace

TEST_F(StorageProtocolTest, OneWriterHundredSubscribersTenThousandUpdates)
{
   const int numSubscribers = 100;
   const int32 numUpdates = 10000;
   const int32 chunk = 250;
   Start();

   std::vector<TestClient *> subs;
   for (int i = 0; i < numSubscribers; i++)
   {
      TestClient & s = NewClient();
      Ref<Message> p = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
      p()->AddBool("SUBSCRIBE:x", true);
      p()->AddBool(PR_NAME_SUBSCRIBE_QUIETLY, true);
      ASSERT_TRUE(s.Send(p));
      subs.push_back(&s);
   }
   for (TestClient * s : subs) (void) s->Sync();
   TestClient & writer = NewClient();
   const std::string path = RootOf(writer) + "/x";

   std::vector<SubscriberState> states(numSubscribers);
   std::vector<struct pollfd> fds(numSubscribers);
   for (int32 sent = 0; sent < numUpdates; )
   {
      for (int32 i = 0; (i < chunk) && (sent < numUpdates); i++, sent++) ASSERT_TRUE(writer.Send(SetDataCommand({{"x", Payload(sent)}})));

      // Read until every subscriber has caught up with this chunk.
      const uint64 deadline = NowMillis() + 30000;
      while (NowMillis() < deadline)
      {
         bool allCaughtUp = true;
         for (int j = 0; j < numSubscribers; j++)
         {
            fds[j].fd = subs[j]->GetSocket();
            fds[j].events = POLLIN;
            fds[j].revents = 0;
            if (states[j].last < sent - 1) allCaughtUp = false;
         }
         if (allCaughtUp) break;
         (void) poll(fds.data(), fds.size(), 100);
         for (int j = 0; j < numSubscribers; j++) if (fds[j].revents) Consume(*subs[j], path, states[j]);
      }
   }
   for (int j = 0; j < numSubscribers; j++)
   {
      EXPECT_FALSE(states[j].broken) << "subscriber " << j;
      EXPECT_EQ(states[j].last, numUpdates - 1) << "subscriber " << j;
      EXPECT_EQ(states[j].received, static_cast<uint32>(numUpdates)) << "subscriber " << j;
   }
   EXPECT_TRUE(writer.Sync().empty());   // the writer hears nothing of its own changes
}
