// When a change's update reaches the subscribers' queues: a client's SETDATA
// that makes a single change may have it queued on the subscribers with
// nothing pending while the change is notified, ahead of the push round that
// follows the message. Every subscriber must get exactly what the round
// would have given it: the same messages, in the same order, folded the same
// way. Each scenario runs twice, once with a plain writer and once with a
// writer of a derived class (whose changes always wait for the round), and
// every subscriber's queue must come out the same.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "reflector/FilterArchives.h"
#include "reflector/InProcessStorage.h"
#include "system/SetupSystem.h"

using namespace norvex;
using namespace norvex_test;

CompleteSetupSystem _setup;

namespace {

// Behaves as a plain session, but is of another class: its changes wait for the push round.
class DerivedSession : public StorageReflectSession
{
};

// Before it takes a change, tells another session about it with a message of its own: the
// order of that message and the update at the other session must stay as the round made it.
class AnnouncingSession : public StorageReflectSession
{
public:
   virtual void NodeChanged(DataNode & node, const Ref<Message> & oldData, bool isBeingRemoved) override
   {
      if (_target)
      {
         Ref<Message> note = GetMessageFromPool(0x616E6E63);
         (void) note()->AddString("node", node.GetNodeName());
         _target->MessageReceivedFromSession(*this, note, nullptr);
      }
      StorageReflectSession::NodeChanged(node, oldData, isBeingRemoved);
   }
   StorageReflectSession * _target = nullptr;
};

enum SubscriberSort {PLAIN, DERIVED, ANNOUNCING};

struct SubscriberPlan
{
   SubscriberSort _sort;
   std::vector<std::string> _patterns;   // "SUBSCRIBE:" patterns
   bool _filtered;                       // the first pattern passes only "v" > 1
   int32 _maxUpdateItems;                // 0: the default
};

Ref<Message> Payload(int32 v)
{
   Ref<Message> m = GetMessageFromPool(1);
   EXPECT_EQ(m()->AddInt32("v", v), STATUS_OK);
   return m;
}

Ref<Message> SetData(const std::vector<std::pair<std::string, int32> > & entries)
{
   Ref<Message> set = GetMessageFromPool(PR_COMMAND_SETDATA);
   for (const auto & e : entries) EXPECT_EQ(set()->AddMessage(e.first.c_str(), Payload(e.second)), STATUS_OK);
   return set;
}

// (text) without the value (the hex digits or digits) after each (key).
std::string WithoutValues(const std::string & text, const std::string & key)
{
   std::string ret;
   size_t from = 0;
   for (size_t at; (at = text.find(key, from)) != std::string::npos;)
   {
      ret += text.substr(from, at - from);
      from = at + key.size();
      while ((from < text.size()) && (isxdigit(static_cast<unsigned char>(text[from])))) from++;
   }
   return ret + text.substr(from);
}

// Every message queued for (s), as text, with (root) (the writer's node path) written as "W".
std::vector<std::string> Results(StorageReflectSession & s, const std::string & root)
{
   std::vector<std::string> ret;
   for (const Ref<Message> & m : InProcessStorage::TakeResults(s))
   {
      std::string text = m()->ToString()();
      for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "W");
      // (Addresses, and sizes that hold the writer's path, differ from one run to the other.)
      for (const char * key : {"this=0x", "flatSize=", "flattenedSize="}) text = WithoutValues(text, key);
      ret.push_back(text);
   }
   return ret;
}

// Runs (commands) from a writer (plain or derived) to (subscribers): every subscriber's results.
std::vector<std::vector<std::string> > RunScenario(bool plainWriter, bool writerReflectsToSelf, const std::vector<SubscriberPlan> & plans,
                                                   const std::vector<Ref<Message> > & commands)
{
   std::vector<std::vector<std::string> > ret;
   InProcessStorage storage;
   StorageReflectSession * writer = storage.AddSession(plainWriter ? nullptr : NewObject<DerivedSession>());
   EXPECT_NE(writer, nullptr);
   if (writer == nullptr) return ret;
   std::vector<StorageReflectSession *> subs;
   for (const SubscriberPlan & plan : plans)
   {
      StorageReflectSession * s = (plan._sort == PLAIN) ? storage.AddSession() : storage.AddSession((plan._sort == DERIVED) ? static_cast<StorageReflectSession *>(NewObject<DerivedSession>())
                                                                                                                             : NewObject<AnnouncingSession>());
      EXPECT_NE(s, nullptr);
      if (s == nullptr) return ret;
      Ref<Message> params = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
      for (size_t i = 0; i < plan._patterns.size(); i++)
      {
         const std::string name = "SUBSCRIBE:" + plan._patterns[i];
         if ((i == 0) && (plan._filtered)) {EXPECT_EQ(params()->AddMessage(name.c_str(), GreaterThan(1)), STATUS_OK);}
                                      else {EXPECT_EQ(params()->AddBool(name.c_str(), true), STATUS_OK);}
      }
      EXPECT_EQ(params()->AddBool(PR_NAME_SUBSCRIBE_QUIETLY, true), STATUS_OK);
      if (plan._maxUpdateItems > 0) {EXPECT_EQ(params()->AddInt32(PR_NAME_MAX_UPDATE_MESSAGE_ITEMS, plan._maxUpdateItems), STATUS_OK);}
      InProcessStorage::Deliver(*s, params);
      subs.push_back(s);
   }
   // Each announcing subscriber tells the nearest plain one before it (one the node's list
   // names first), or else the nearest after it.
   for (size_t i = 0; i < subs.size(); i++)
   {
      if (plans[i]._sort != ANNOUNCING) continue;
      for (size_t j = 1; j < subs.size(); j++)
      {
         const size_t k = (i + subs.size() - j) % subs.size();
         if (plans[k]._sort == PLAIN) {static_cast<AnnouncingSession *>(subs[i])->_target = subs[k]; break;}
      }
   }
   if (writerReflectsToSelf)
   {
      Ref<Message> self = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
      EXPECT_EQ(self()->AddBool(PR_NAME_REFLECT_TO_SELF, true), STATUS_OK);
      EXPECT_EQ(self()->AddBool("SUBSCRIBE:*", true), STATUS_OK);
      EXPECT_EQ(self()->AddBool(PR_NAME_SUBSCRIBE_QUIETLY, true), STATUS_OK);
      InProcessStorage::Deliver(*writer, self);
   }
   (void) InProcessStorage::TakeResults(*writer);
   for (StorageReflectSession * s : subs) (void) InProcessStorage::TakeResults(*s);

   String rootText;
   EXPECT_EQ(writer->GetSessionNode()()->GetNodePath(rootText), STATUS_OK);
   const std::string root = rootText();
   for (const Ref<Message> & c : commands) InProcessStorage::Deliver(*writer, c);
   ret.push_back(Results(*writer, root));
   for (StorageReflectSession * s : subs) ret.push_back(Results(*s, root));
   return ret;
}

struct Scenario
{
   const char * _name;
   bool _reflectToSelf;
   std::vector<SubscriberPlan> _subscribers;
   std::vector<std::vector<std::pair<std::string, int32> > > _sets;   // one SETDATA each
};

}  // namespace

TEST(StoragePushNow, EverySubscriberGetsWhatThePushRoundWouldHaveGivenIt)
{
   const std::vector<Scenario> scenarios = {
      {"plain subscribers, changes one by one", false,
       {{PLAIN, {"x"}, false, 0}, {PLAIN, {"*"}, false, 0}, {PLAIN, {"x"}, false, 0}},
       {{{"x", 1}}, {{"x", 2}}, {{"y", 3}}, {{"x", 4}}}},
      {"a new inner node and its child, both subscribed", false,
       {{PLAIN, {"a", "a/*"}, false, 0}, {PLAIN, {"a/b"}, false, 0}, {PLAIN, {"a"}, false, 0}},
       {{{"a/b", 1}}, {{"a/b", 2}}, {{"a/c", 3}}}},
      {"two changes in one message", false,
       {{PLAIN, {"*"}, false, 0}, {PLAIN, {"x"}, false, 0}},
       {{{"x", 1}, {"y", 2}}, {{"x", 3}}, {{"y", 4}, {"x", 5}}}},
      {"one entry per message, and a filter", false,
       {{PLAIN, {"x"}, false, 1}, {PLAIN, {"x"}, true, 0}, {PLAIN, {"x"}, false, 0}},
       {{{"x", 1}}, {{"x", 2}}, {{"x", 0}}, {{"x", 5}}}},
      {"a derived subscriber among plain ones", false,
       {{PLAIN, {"x"}, false, 0}, {DERIVED, {"x"}, false, 0}, {PLAIN, {"x"}, false, 0}},
       {{{"x", 1}}, {{"x", 2}}}},
      {"a subscriber that tells another one first", false,
       {{PLAIN, {"x"}, false, 0}, {ANNOUNCING, {"x"}, false, 0}, {PLAIN, {"x"}, false, 0}},
       {{{"x", 1}}, {{"x", 2}}}},
      {"the writer subscribed to its own nodes", true,
       {{PLAIN, {"x"}, false, 0}},
       {{{"x", 1}}, {{"y", 2}}, {{"x", 3}, {"y", 4}}}},
   };
   for (const Scenario & sc : scenarios)
   {
      SCOPED_TRACE(sc._name);
      std::vector<Ref<Message> > commandsA, commandsB;
      for (const auto & set : sc._sets) {commandsA.push_back(SetData(set)); commandsB.push_back(SetData(set));}
      const std::vector<std::vector<std::string> > plain = RunScenario(true, sc._reflectToSelf, sc._subscribers, commandsA);
      const std::vector<std::vector<std::string> > derived = RunScenario(false, sc._reflectToSelf, sc._subscribers, commandsB);
      ASSERT_EQ(plain.size(), sc._subscribers.size() + 1);
      EXPECT_EQ(plain, derived);
      // Something arrived at all: every subscriber sees at least its first change.
      for (size_t i = 1; i < plain.size(); i++) EXPECT_FALSE(plain[i].empty()) << "subscriber " << (i - 1);
   }
}

TEST(StoragePushNow, AnUpdateQueuedAtOnceIsCountedAndSharedLikeOneFromTheRound)
{
   // Three plain subscribers of "x", one change: one message object on every queue, counted as
   // queued once per queue, holding the node's data as it is now.
   InProcessStorage storage;
   StorageReflectSession * writer = storage.AddSession();
   ASSERT_NE(writer, nullptr);
   std::vector<StorageReflectSession *> subs;
   for (int i = 0; i < 3; i++)
   {
      StorageReflectSession * s = storage.AddSession();
      ASSERT_NE(s, nullptr);
      Ref<Message> params = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
      ASSERT_EQ(params()->AddBool("SUBSCRIBE:x", true), STATUS_OK);
      ASSERT_EQ(params()->AddBool(PR_NAME_SUBSCRIBE_QUIETLY, true), STATUS_OK);
      InProcessStorage::Deliver(*s, params);
      subs.push_back(s);
   }
   Ref<Message> set = SetData({{"x", 7}});
   writer->MessageReceivedFromGateway(set, nullptr);
   // (Already queued before the round: nothing is left for it.)
   const Message * first = nullptr;
   for (StorageReflectSession * s : subs)
   {
      Queue<Ref<Message> > & q = s->GetGateway()->GetOutgoingMessageQueue();
      ASSERT_EQ(q.GetNumItems(), 1u);
      if (first == nullptr) first = q[0]();
      EXPECT_EQ(q[0](), first);
   }
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(first->GetQueuedCount(), 3u);
   writer->AfterMessageReceivedFromGateway(set, nullptr);
   for (StorageReflectSession * s : subs)
   {
      Queue<Ref<Message> > & q = s->GetGateway()->GetOutgoingMessageQueue();
      EXPECT_EQ(q.GetNumItems(), 1u);
      for (uint32 i = 0; i < q.GetNumItems(); i++) q[i]()->NoteUnqueued();
      q.Clear();
   }
}
