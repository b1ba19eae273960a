// How a storage session's pending updates reach the gateways: a plain storage
// session's updates go onto its queue as they are, counted as queued; a
// subclass that receives or queues messages its own way still gets each of
// them through its own calls; a hosed gateway drops them without holding up
// anyone else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reflector/InProcessStorage.h"
#include "system/SetupSystem.h"

using namespace norvex;
using namespace norvex_test;

CompleteSetupSystem _setup;

namespace {

// Watches what reaches it from other sessions (and from its own pushes), then queues it as usual.
class WatchingSession : public StorageReflectSession
{
public:
   virtual void MessageReceivedFromSession(AbstractReflectSession & from, const Ref<Message> & msg, void * userData) override
   {
      if ((msg()) && (msg()->what == PR_RESULT_DATAITEMS)) _updatesSeen++;
      StorageReflectSession::MessageReceivedFromSession(from, msg, userData);
   }
   uint32 _updatesSeen = 0;
};

Ref<Message> Subscribe()
{
   Ref<Message> sub = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
   EXPECT_EQ(sub()->AddBool("SUBSCRIBE:x", true), STATUS_OK);
   EXPECT_EQ(sub()->AddBool(PR_NAME_SUBSCRIBE_QUIETLY, true), STATUS_OK);
   return sub;
}

Ref<Message> SetX(int32 value)
{
   Ref<Message> data = GetMessageFromPool(1);
   Ref<Message> set = GetMessageFromPool(PR_COMMAND_SETDATA);
   EXPECT_EQ(data()->AddInt32("v", value), STATUS_OK);
   EXPECT_EQ(set()->AddMessage("x", data), STATUS_OK);
   return set;
}

// The values of "x" in (results), in the order they came; -1 for anything else.
std::vector<int32> Values(const std::vector<Ref<Message> > & results, const std::string & path)
{
   std::vector<int32> ret;
   for (const Ref<Message> & m : results)
   {
      Ref<Message> p;
      int32 v = -1;
      if ((m()->what != PR_RESULT_DATAITEMS) || (m()->FindMessage(path.c_str(), 0, p) != STATUS_OK) || (p()->FindInt32("v", 0, &v) != STATUS_OK)) v = -1;
      ret.push_back(v);
   }
   return ret;
}

struct PushFixture : public ::testing::Test
{
   void SetUp() override
   {
      writer = storage.AddSession();
      ASSERT_NE(writer, nullptr);
      path = std::string(writer->GetSessionRootPath()()) + "/x";
   }

   InProcessStorage storage;
   StorageReflectSession * writer = nullptr;
   std::string path;
};

}  // namespace

TEST_F(PushFixture, PlainAndWatchingSubscribersGetTheSameUpdatesInOrder)
{
   // More subscribers than the push's look-ahead, of both kinds mixed, so that every stage of
   // it meets sessions of each kind.
   const uint32 numSubscribers = 24, numUpdates = 40;
   std::vector<StorageReflectSession *> subs;
   std::vector<WatchingSession *> watchers;
   for (uint32 i = 0; i < numSubscribers; i++)
   {
      WatchingSession * w = (i % 3 == 1) ? NewObject<WatchingSession>() : nullptr;
      StorageReflectSession * s = storage.AddSession(w);
      ASSERT_NE(s, nullptr);
      InProcessStorage::Deliver(*s, Subscribe());
      (void) InProcessStorage::TakeResults(*s);
      subs.push_back(s);
      if (w) watchers.push_back(w);
   }
   for (uint32 u = 0; u < numUpdates; u++) InProcessStorage::Deliver(*writer, SetX(static_cast<int32>(u)));

   std::vector<int32> expected;
   for (uint32 u = 0; u < numUpdates; u++) expected.push_back(static_cast<int32>(u));
   std::vector<std::vector<Ref<Message> > > results;
   for (StorageReflectSession * s : subs)
   {
      // Each queue counts as one holder of the update it got.
      const Queue<Ref<Message> > & q = s->GetGateway()->GetOutgoingMessageQueue();
      for (uint32 i = 0; i < q.GetNumItems(); i++) EXPECT_GE(q[i]()->GetQueuedCount(), 1u);
      results.push_back(InProcessStorage::TakeResults(*s));
      EXPECT_EQ(Values(results.back(), path), expected) << "subscriber " << s->GetSessionIDString();
   }
   for (const WatchingSession * w : watchers) EXPECT_EQ(w->_updatesSeen, numUpdates);

   // One update message per change, shared by every subscriber and counted once per queue.
   for (uint32 u = 0; u < numUpdates; u++)
   {
      const Message * first = results[0][u]();
      for (uint32 i = 1; i < numSubscribers; i++) EXPECT_EQ(results[i][u](), first) << "update " << u;
      EXPECT_EQ(first->GetQueuedCount(), numSubscribers);
   }
   for (auto & r : results) for (const Ref<Message> & m : r) m()->NoteUnqueued();
   EXPECT_EQ(results[0][0]()->GetQueuedCount(), 0u);
}

TEST_F(PushFixture, HosedGatewayDropsItsUpdatesAndTheOthersGetTheirs)
{
   StorageReflectSession * hosed = storage.AddSession();
   StorageReflectSession * healthy = storage.AddSession();
   ASSERT_NE(hosed, nullptr);
   ASSERT_NE(healthy, nullptr);
   for (StorageReflectSession * s : {hosed, healthy})
   {
      InProcessStorage::Deliver(*s, Subscribe());
      (void) InProcessStorage::TakeResults(*s);
   }
   hosed->GetGateway()->SetHosed();
   for (int32 u = 0; u < 5; u++) InProcessStorage::Deliver(*writer, SetX(u));

   EXPECT_EQ(hosed->GetGateway()->GetOutgoingMessageQueue().GetNumItems(), 0u);
   EXPECT_EQ(Values(InProcessStorage::TakeResults(*healthy), path), (std::vector<int32>{0, 1, 2, 3, 4}));

   // Once the gateway works again, the next change reaches it as the only one.
   hosed->GetGateway()->Reset();
   InProcessStorage::Deliver(*writer, SetX(5));
   EXPECT_EQ(Values(InProcessStorage::TakeResults(*hosed), path), (std::vector<int32>{5}));
   EXPECT_EQ(Values(InProcessStorage::TakeResults(*healthy), path), (std::vector<int32>{5}));
}
