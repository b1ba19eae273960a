// The work of update pushes and new-node counting with many idle storage
// sessions attached: only sessions with something pending, or with a
// subscription, are looked at (counted through the sessions-visited
// counter, not timed); pushes still go out in the server's session order;
// sessions that leave with pending updates or subscriptions are forgotten.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "reflector/InProcessStorage.h"
#include "reflector/FilterArchives.h"
#include "reflector/StorageTreeCheck.h"
#include "regex/QueryFilter.h"
#include "system/SetupSystem.h"

using namespace norvex;
using namespace norvex_test;

CompleteSetupSystem _setup;

namespace {

const uint32 NUM_IDLE = 1000;
const uint32 NUM_SUBSCRIBERS = 10;

/** Notes, in one shared list, the attach order of every session that gets a message queued. */
class RecordingSession : public StorageReflectSession
{
public:
   explicit RecordingSession(std::vector<uint64> * log) : _log(log) {}
   virtual void MessageReceivedFromSession(AbstractReflectSession & from, const Ref<Message> & msg, void * userData) override
   {
      if ((msg()) && ((msg()->what == PR_RESULT_DATAITEMS) || (msg()->what == PR_RESULT_INDEXUPDATED))) _log->push_back(GetAttachSequence());
      StorageReflectSession::MessageReceivedFromSession(from, msg, userData);
   }
private:
   std::vector<uint64> * _log;
};

Ref<Message> Payload(int32 v)
{
   Ref<Message> m = GetMessageFromPool(FourCharCode("Tpay"));
   (void) m()->AddInt32("v", v);
   return m;
}

void Subscribe(StorageReflectSession & s, const char * pattern)
{
   Ref<Message> sub = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
   (void) sub()->AddBool((std::string("SUBSCRIBE:") + pattern).c_str(), true);
   InProcessStorage::Deliver(s, sub);
}

void Unsubscribe(StorageReflectSession & s, const char * pattern)
{
   Ref<Message> unsub = GetMessageFromPool(PR_COMMAND_REMOVEPARAMETERS);
   (void) unsub()->AddString(PR_NAME_KEYS, (std::string("SUBSCRIBE:") + pattern).c_str());
   InProcessStorage::Deliver(s, unsub);
}

void SetData(StorageReflectSession & s, const char * name, int32 v)
{
   Ref<Message> set = GetMessageFromPool(PR_COMMAND_SETDATA);
   (void) set()->AddMessage(name, Payload(v));
   InProcessStorage::Deliver(s, set);
}

/** A server whose loop never runs; lame ducks are cleared by hand. */
class HandDrivenServer : public ReflectServer
{
public:
   HandDrivenServer() {SetDoLogging(false);}
   ~HandDrivenServer() {Cleanup();}
   using ReflectServer::ClearLameDucks;

   StorageReflectSession * AddSession(StorageReflectSession * session = nullptr)
   {
      if (session == nullptr) session = NewObject<StorageReflectSession>();
      if (session == nullptr) return nullptr;
      Ref<AbstractReflectSession> ref(session);
      session->SetGateway(Ref<AbstractMessageIOGateway>(NewObject<MessageIOGateway>()));
      return (AddNewSession(ref, -1) == STATUS_OK) ? session : nullptr;
   }
};

class StorageUpdateWork : public ::testing::Test
{
protected:
   void SetUp() override
   {
      for (uint32 i = 0; i < NUM_IDLE / 2; i++) ASSERT_NE(_server.AddSession(), nullptr);
      for (uint32 i = 0; i < NUM_SUBSCRIBERS; i++)
      {
         StorageReflectSession * s = _server.AddSession(NewObject<RecordingSession>(&_pushLog));
         ASSERT_NE(s, nullptr);
         _subscribers.push_back(s);
      }
      for (uint32 i = 0; i < NUM_IDLE / 2; i++) ASSERT_NE(_server.AddSession(), nullptr);
      _writer = _server.AddSession();
      ASSERT_NE(_writer, nullptr);

      // Subscribed in reverse attach order, so that the nodes' subscriber tables
      // name them in an order other than the server's.
      for (uint32 i = NUM_SUBSCRIBERS; i-- > 0; ) Subscribe(*_subscribers[i], "x");
      for (StorageReflectSession * s : _subscribers) (void) InProcessStorage::TakeResults(*s);
      _pushLog.clear();
   }

   HandDrivenServer _server;
   std::vector<StorageReflectSession *> _subscribers;
   StorageReflectSession * _writer = nullptr;
   std::vector<uint64> _pushLog;
};

}  // namespace

TEST_F(StorageUpdateWork, AnUpdateVisitsOnlyTheSessionsItConcerns)
{
   for (int32 round = 0; round < 3; round++)
   {
      // Round 0 creates the node (new-node counting looks at the subscribed
      // sessions), later rounds change it.
      const uint64 before = _writer->GetNumSessionsVisitedByUpdates();
      SetData(*_writer, "x", round);
      const uint64 visited = _writer->GetNumSessionsVisitedByUpdates() - before;
      EXPECT_GE(visited, static_cast<uint64>(NUM_SUBSCRIBERS)) << "round " << round;
      EXPECT_LE(visited, static_cast<uint64>(2 * NUM_SUBSCRIBERS + 2)) << "round " << round;

      String xPath;
      ASSERT_EQ(_writer->GetDataNode("x")->GetNodePath(xPath), STATUS_OK);
      for (StorageReflectSession * s : _subscribers)
      {
         std::vector<Ref<Message> > got = InProcessStorage::TakeResults(*s);
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(got[0]()->what, PR_RESULT_DATAITEMS);
         Ref<Message> p;
         ASSERT_EQ(got[0]()->FindMessage(xPath, 0, p), STATUS_OK);
         int32 v = -1;
         EXPECT_EQ(p()->FindInt32("v", &v), STATUS_OK);
         EXPECT_EQ(v, round);
      }
      EXPECT_TRUE(InProcessStorage::TakeResults(*_writer).empty());
   }

   // A node nobody subscribes to: new-node counting still looks at the
   // subscribed sessions only, and no push looks at anyone.
   const uint64 before = _writer->GetNumSessionsVisitedByUpdates();
   SetData(*_writer, "unwatched", 1);
   EXPECT_EQ(_writer->GetNumSessionsVisitedByUpdates() - before, static_cast<uint64>(NUM_SUBSCRIBERS));

   // Without subscriptions left, nothing is looked at at all.
   for (StorageReflectSession * s : _subscribers) Unsubscribe(*s, "x");
   const uint64 before2 = _writer->GetNumSessionsVisitedByUpdates();
   SetData(*_writer, "another", 1);
   SetData(*_writer, "x", 99);
   EXPECT_EQ(_writer->GetNumSessionsVisitedByUpdates() - before2, 0u);
   for (StorageReflectSession * s : _subscribers) EXPECT_TRUE(InProcessStorage::TakeResults(*s).empty());

   std::string why;
   EXPECT_GE(CheckStorageTree(_server, why), 0) << why;
}

TEST_F(StorageUpdateWork, PushesGoOutInTheServersSessionOrder)
{
   SetData(*_writer, "x", 1);
   ASSERT_EQ(_pushLog.size(), static_cast<size_t>(NUM_SUBSCRIBERS));
   for (size_t i = 1; i < _pushLog.size(); i++) EXPECT_LT(_pushLog[i - 1], _pushLog[i]);

   // Index edits too: each session gets its data message, then its index message.
   for (uint32 i = NUM_SUBSCRIBERS; i-- > 0; ) Subscribe(*_subscribers[i], "x/*");
   for (StorageReflectSession * s : _subscribers) (void) InProcessStorage::TakeResults(*s);
   _pushLog.clear();
   Ref<Message> insert = GetMessageFromPool(PR_COMMAND_INSERTORDEREDDATA);
   (void) insert()->AddString(PR_NAME_KEYS, "x");
   (void) insert()->AddMessage("item", Payload(2));
   InProcessStorage::Deliver(*_writer, insert);
   ASSERT_EQ(_pushLog.size(), static_cast<size_t>(2 * NUM_SUBSCRIBERS));
   for (size_t i = 2; i < _pushLog.size(); i += 2)
   {
      EXPECT_EQ(_pushLog[i - 2], _pushLog[i - 1]);
      EXPECT_LT(_pushLog[i - 1], _pushLog[i]);
   }
   for (StorageReflectSession * s : _subscribers)
   {
      std::vector<Ref<Message> > got = InProcessStorage::TakeResults(*s);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0]()->what, PR_RESULT_DATAITEMS);
      EXPECT_EQ(got[1]()->what, PR_RESULT_INDEXUPDATED);
   }
}

TEST_F(StorageUpdateWork, SessionsThatLeaveWithPendingUpdatesAreForgotten)
{
   SetData(*_writer, "x", 1);
   for (StorageReflectSession * s : _subscribers) (void) InProcessStorage::TakeResults(*s);

   // Pending updates that no push has taken yet, then half the subscribers leave.
   DataNode * x = _writer->GetDataNode("x");
   ASSERT_NE(x, nullptr);
   for (StorageReflectSession * s : _subscribers) s->NodeChangedAux(*x, false);
   for (uint32 i = 0; i < NUM_SUBSCRIBERS; i += 2) _server.EndSession(_subscribers[i]);
   (void) _server.ClearLameDucks();

   const uint64 before = _writer->GetNumSessionsVisitedByUpdates();
   SetData(*_writer, "x", 2);
   EXPECT_LE(_writer->GetNumSessionsVisitedByUpdates() - before, static_cast<uint64>(NUM_SUBSCRIBERS + 2));
   String xPath;
   ASSERT_EQ(x->GetNodePath(xPath), STATUS_OK);
   for (uint32 i = 1; i < NUM_SUBSCRIBERS; i += 2)
   {
      // The update left pending went out when the others left (their nodes' removals
      // were pushed), then the new one.
      std::vector<Ref<Message> > got = InProcessStorage::TakeResults(*_subscribers[i]);
      ASSERT_EQ(got.size(), 2u);
      for (int32 v = 1; v <= 2; v++)
      {
         Ref<Message> p;
         int32 found = -1;
         ASSERT_EQ(got[v - 1]()->FindMessage(xPath, 0, p), STATUS_OK);
         EXPECT_EQ(got[v - 1]()->GetNumValuesInName(xPath), 1u);
         EXPECT_EQ(p()->FindInt32("v", &found), STATUS_OK);
         EXPECT_EQ(found, v);
      }
   }
   for (uint32 i = 0; i < NUM_SUBSCRIBERS; i += 2) _subscribers[i] = nullptr;  // gone

   // A new node: only the subscribers still here are looked at.
   const uint64 before2 = _writer->GetNumSessionsVisitedByUpdates();
   SetData(*_writer, "fresh", 3);
   EXPECT_EQ(_writer->GetNumSessionsVisitedByUpdates() - before2, static_cast<uint64>(NUM_SUBSCRIBERS / 2));

   std::string why;
   EXPECT_GE(CheckStorageTree(_server, why), 0) << why;
}

namespace {

/** Runs a hook once, right after its first data update is queued or when it first hears of a
  * change: what a session may do to other sessions in the middle of a push or a notification. */
class HookSession : public StorageReflectSession
{
public:
   std::function<void()> _onPush, _onNodeChanged;

   virtual void MessageReceivedFromSession(AbstractReflectSession & from, const Ref<Message> & msg, void * userData) override
   {
      const bool isUpdate = ((msg()) && (msg()->what == PR_RESULT_DATAITEMS));
      StorageReflectSession::MessageReceivedFromSession(from, msg, userData);
      if (isUpdate) RunOnce(_onPush);
   }
   virtual void NodeChanged(DataNode & node, const Ref<Message> & oldData, bool isBeingRemoved) override
   {
      RunOnce(_onNodeChanged);
      StorageReflectSession::NodeChanged(node, oldData, isBeingRemoved);
   }

private:
   static void RunOnce(std::function<void()> & f)
   {
      if (!f) return;
      std::function<void()> g = std::move(f);
      f = nullptr;
      g();
   }
};

/** The "v" of every update of (path) queued for (s), in order; -1 for a removal of it. */
std::vector<int32> TakeUpdatesOf(StorageReflectSession & s, const String & path)
{
   std::vector<int32> ret;
   for (const Ref<Message> & m : InProcessStorage::TakeResults(s))
   {
      if (m()->what != PR_RESULT_DATAITEMS) continue;
      Ref<Message> p;
      for (uint32 i = 0; m()->FindMessage(path, i, p) == STATUS_OK; i++)
      {
         int32 v = -2;
         (void) p()->FindInt32("v", &v);
         ret.push_back(v);
      }
      const char * removed;
      for (uint32 i = 0; m()->FindString(PR_NAME_REMOVED_DATAITEMS, i, &removed) == STATUS_OK; i++) if (path == removed) ret.push_back(-1);
   }
   return ret;
}

class StorageMidUpdateChanges : public ::testing::Test
{
protected:
   void SetUp() override
   {
      for (uint32 i = 0; i < NUM_SUBSCRIBERS; i++)
      {
         HookSession * s = NewObject<HookSession>();
         ASSERT_NE(_server.AddSession(s), nullptr);
         _subscribers.push_back(s);
      }
      _writer = _server.AddSession();
      ASSERT_NE(_writer, nullptr);
      for (HookSession * s : _subscribers) Subscribe(*s, "x");
      SetData(*_writer, "x", 0);
      ASSERT_EQ(_writer->GetDataNode("x")->GetNodePath(_xPath), STATUS_OK);
      for (HookSession * s : _subscribers) ASSERT_EQ(TakeUpdatesOf(*s, _xPath), std::vector<int32>({0}));
   }

   /** Ends (s) and detaches it at once, as the next pass of the loop would. */
   void EndNow(HookSession * s)
   {
      _server.EndSession(s);
      (void) _server.ClearLameDucks();
      for (HookSession * & p : _subscribers) if (p == s) p = nullptr;
   }

   void ExpectEveryoneLeftGot(const std::vector<int32> & expected)
   {
      for (size_t i = 0; i < _subscribers.size(); i++)
      {
         if (_subscribers[i]) {EXPECT_EQ(TakeUpdatesOf(*_subscribers[i], _xPath), expected) << "subscriber " << i;}
      }
      std::string why;
      EXPECT_GE(CheckStorageTree(_server, why), 0) << why;
   }

   HandDrivenServer _server;
   std::vector<HookSession *> _subscribers;
   StorageReflectSession * _writer = nullptr;
   String _xPath;
};

}  // namespace

TEST_F(StorageMidUpdateChanges, SessionsLeavingAndJoiningDuringAPush)
{
   // While the third subscriber's update is queued, two later ones leave (one of them
   // right behind it in the push) and a new session joins and subscribes.
   HookSession * late = nullptr;
   _subscribers[2]->_onPush = [this, &late]()
   {
      EndNow(_subscribers[3]);
      EndNow(_subscribers[7]);
      late = NewObject<HookSession>();
      ASSERT_NE(_server.AddSession(late), nullptr);
      Subscribe(*late, "x");
   };
   SetData(*_writer, "x", 1);
   ExpectEveryoneLeftGot({1});
   ASSERT_NE(late, nullptr);
   EXPECT_EQ(TakeUpdatesOf(*late, _xPath), std::vector<int32>({1}));   // its subscription's first result

   _subscribers.push_back(late);
   SetData(*_writer, "x", 2);
   ExpectEveryoneLeftGot({2});
}

TEST_F(StorageMidUpdateChanges, SessionsLeavingDuringANotification)
{
   // The fifth subscriber hears of the change first and ends the second (not told yet)
   // and the ninth; nobody else misses the update or gets it twice.
   _subscribers[4]->_onNodeChanged = [this]()
   {
      EndNow(_subscribers[1]);
      EndNow(_subscribers[8]);
   };
   SetData(*_writer, "x", 1);
   ExpectEveryoneLeftGot({1});

   SetData(*_writer, "x", 2);
   ExpectEveryoneLeftGot({2});
}

TEST_F(StorageMidUpdateChanges, TheWriterLeavingDuringAPushReportsItsNodeRemoved)
{
   _subscribers[5]->_onPush = [this]() {_server.EndSession(_writer); (void) _server.ClearLameDucks(); _writer = nullptr;};
   SetData(*_writer, "x", 1);
   ExpectEveryoneLeftGot({1, -1});
}

namespace {

int32 PayloadValueOf(const Message & update, const String & path)
{
   Ref<Message> payload;
   int32 v = -1;
   if (update.FindMessage(path, payload) == STATUS_OK) (void) payload()->FindInt32("v", &v);
   return v;
}

// A writer and a session (a) subscribed to its node "x", with what the subscription answered taken.
void AddWriterAndSubscriber(InProcessStorage & storage, StorageReflectSession *& writer, StorageReflectSession *& a)
{
   writer = storage.AddSession();
   a = storage.AddSession();
   ASSERT_TRUE((writer) && (a));
   Subscribe(*a, "x");
   (void) InProcessStorage::TakeResults(*a);
}

}  // namespace

TEST(StorageSharedUpdate, AKeptUpdateIsTakenAgainOnlyOnceNobodyHoldsIt)
{
   InProcessStorage storage;
   StorageReflectSession * writer = storage.AddSession();
   StorageReflectSession * a = storage.AddSession();
   StorageReflectSession * b = storage.AddSession();
   ASSERT_TRUE((writer) && (a) && (b));
   for (StorageReflectSession * s : {a, b}) {Subscribe(*s, "x"); Subscribe(*s, "y");}
   for (StorageReflectSession * s : {a, b}) (void) InProcessStorage::TakeResults(*s);

   // One update, held by both receivers: the next change must not touch it.
   SetData(*writer, "x", 1);
   std::vector<Ref<Message> > first = InProcessStorage::TakeResults(*a);
   ASSERT_EQ(first.size(), 1u);
   ASSERT_EQ(first[0]()->CountNames(), 1u);
   const String path = *first[0]()->GetFieldNameIterator().GetNextFieldNameString();
   {
      std::vector<Ref<Message> > firstB = InProcessStorage::TakeResults(*b);
      ASSERT_EQ(firstB.size(), 1u);
      EXPECT_EQ(firstB[0](), first[0]());  // one update shared by every subscriber
   }
   SetData(*writer, "x", 2);
   std::vector<Ref<Message> > second = InProcessStorage::TakeResults(*a);
   ASSERT_EQ(second.size(), 1u);
   EXPECT_NE(second[0](), first[0]());
   EXPECT_EQ(PayloadValueOf(*first[0](), path), 1);
   EXPECT_EQ(PayloadValueOf(*second[0](), path), 2);
   ASSERT_EQ(InProcessStorage::TakeResults(*b).size(), 1u);

   // Let go by everyone: the next change of the same node takes the oldest of them again,
   // carrying exactly what a new one would.
   const Message * released = first[0]();
   first.clear();
   second.clear();
   SetData(*writer, "x", 3);
   std::vector<Ref<Message> > third = InProcessStorage::TakeResults(*a);
   ASSERT_EQ(third.size(), 1u);
   EXPECT_EQ(third[0](), released);
   EXPECT_EQ(third[0]()->what, static_cast<uint32>(PR_RESULT_DATAITEMS));
   EXPECT_EQ(third[0]()->CountNames(), 1u);
   EXPECT_EQ(PayloadValueOf(*third[0](), path), 3);
   Ref<Message> expect = GetMessageFromPool(PR_RESULT_DATAITEMS);
   ASSERT_EQ(expect()->AddMessage(path, Payload(3)), STATUS_OK);
   EXPECT_TRUE(*third[0]() == *expect());
   ASSERT_EQ(InProcessStorage::TakeResults(*b).size(), 1u);
   third.clear();

   // Another node: an update of its own, with its own path.
   SetData(*writer, "y", 4);
   std::vector<Ref<Message> > other = InProcessStorage::TakeResults(*b);
   ASSERT_EQ(other.size(), 1u);
   ASSERT_EQ(other[0]()->CountNames(), 1u);
   const String otherPath = *other[0]()->GetFieldNameIterator().GetNextFieldNameString();
   EXPECT_NE(otherPath, path);
   EXPECT_EQ(PayloadValueOf(*other[0](), otherPath), 4);
   EXPECT_EQ(PayloadValueOf(*other[0](), path), -1);
}

// A let-go update is taken again only while it is still its node's untouched one-entry update:
// not for a new node of the same name, nor when its holder kept its field or renamed it.
TEST(StorageSharedUpdate, AKeptUpdateIsTakenAgainOnlyWhileItIsWhatItWas)
{
   enum Meddling {NONE, NODE_MADE_AGAIN, FIELD_HELD, FIELD_RENAMED};
   const struct {const char * what; Meddling meddling; bool takenAgain;} cases[] = {   // (otherwise: any)
      {"untouched",                        NONE,            true},
      {"the node removed and made again",  NODE_MADE_AGAIN, false},
      {"its field held by its receiver",   FIELD_HELD,      false},
      {"its field renamed by its receiver", FIELD_RENAMED,  false},
   };
   for (const auto & c : cases)
   {
      SCOPED_TRACE(c.what);
      InProcessStorage storage;
      StorageReflectSession * writer = nullptr;
      StorageReflectSession * a = nullptr;
      ASSERT_NO_FATAL_FAILURE(AddWriterAndSubscriber(storage, writer, a));

      SetData(*writer, "x", 1);
      std::vector<Ref<Message> > first = InProcessStorage::TakeResults(*a);
      ASSERT_EQ(first.size(), 1u);
      const String path = *first[0]()->GetFieldNameIterator().GetNextFieldNameString();
      Ref<RefCountable> heldField;
      if (c.meddling == NODE_MADE_AGAIN)
      {
         Ref<Message> rem = GetMessageFromPool(PR_COMMAND_REMOVEDATA);
         ASSERT_EQ(rem()->AddString(PR_NAME_KEYS, "x"), STATUS_OK);
         InProcessStorage::Deliver(*writer, rem);
         ASSERT_EQ(InProcessStorage::TakeResults(*a).size(), 1u);   // the removal
      }
      if (c.meddling == FIELD_HELD) heldField = first[0]()->GetArrayRef(path, TYPE_MESSAGE);
      if (c.meddling == FIELD_RENAMED)
      {
         Ref<Message> p;
         ASSERT_EQ(first[0]()->FindMessage(path, p), STATUS_OK);
         ASSERT_EQ(first[0]()->RemoveName(path), STATUS_OK);
         ASSERT_EQ(first[0]()->AddMessage("elsewhere", p), STATUS_OK);
      }
      const Message * released = first[0]();
      first.clear();

      SetData(*writer, "x", 2);
      std::vector<Ref<Message> > second = InProcessStorage::TakeResults(*a);
      ASSERT_EQ(second.size(), 1u);
      if (c.takenAgain) {EXPECT_EQ(second[0](), released);}   // (a new one may come from the pool at the same place)
      Ref<Message> expect = GetMessageFromPool(PR_RESULT_DATAITEMS);
      ASSERT_EQ(expect()->AddMessage(path, Payload(2)), STATUS_OK);
      EXPECT_TRUE(*second[0]() == *expect());
      if (heldField())
      {
         const void * item = nullptr;
         ASSERT_EQ(static_cast<AbstractDataArray *>(heldField())->FindDataItem(0, &item), STATUS_OK);
         int32 v = 0;
         EXPECT_EQ((*static_cast<const Ref<Message> *>(item))()->FindInt32("v", &v), STATUS_OK);
         EXPECT_EQ(v, 1);   // what its holder saw stays as it was
      }
   }
}

// A writer's burst is queued before any of it is written: the next burst takes its updates
// again once they are, oldest first, and never one that a receiver still holds.
TEST(StorageSharedUpdate, ABurstsUpdatesAreTakenAgainByTheNextBurst)
{
   InProcessStorage storage;
   StorageReflectSession * writer = nullptr;
   StorageReflectSession * a = nullptr;
   ASSERT_NO_FATAL_FAILURE(AddWriterAndSubscriber(storage, writer, a));

   const int32 burst = 10;
   for (int32 v = 0; v < burst; v++) SetData(*writer, "x", v);
   std::vector<Ref<Message> > first = InProcessStorage::TakeResults(*a);
   ASSERT_EQ(first.size(), static_cast<size_t>(burst));
   const String path = *first[0]()->GetFieldNameIterator().GetNextFieldNameString();
   std::vector<const Message *> firstObjects;
   for (const Ref<Message> & m : first) firstObjects.push_back(m());

   // The receiver still holds the third update of the burst: the first two are taken again,
   // then new ones are made, and the held one keeps what it carried.
   Ref<Message> held = first[2];
   first.clear();
   for (int32 v = 0; v < burst; v++) SetData(*writer, "x", 100 + v);
   std::vector<Ref<Message> > second = InProcessStorage::TakeResults(*a);
   ASSERT_EQ(second.size(), static_cast<size_t>(burst));
   EXPECT_EQ(second[0](), firstObjects[0]);
   EXPECT_EQ(second[1](), firstObjects[1]);
   for (const Ref<Message> & m : second) EXPECT_NE(m(), held());
   EXPECT_EQ(PayloadValueOf(*held(), path), 2);
   for (int32 v = 0; v < burst; v++)
   {
      ASSERT_EQ(second[static_cast<size_t>(v)]()->CountNames(), 1u);
      EXPECT_EQ(PayloadValueOf(*second[static_cast<size_t>(v)](), path), 100 + v);
   }
}

// What the kept updates hold alive stays small: the update of a large payload is not kept, so
// once the receivers let go of it, only the node holds the payload.
TEST(StorageSharedUpdate, UpdatesOfLargePayloadsAreNotKept)
{
   InProcessStorage storage;
   StorageReflectSession * writer = nullptr;
   StorageReflectSession * a = nullptr;
   ASSERT_NO_FATAL_FAILURE(AddWriterAndSubscriber(storage, writer, a));

   const struct {uint32 bytes; uint32 holders;} cases[] = {{100, 3}, {64 * 1024, 2}};   // us, the node, the kept update or not
   for (const auto & c : cases)
   {
      SCOPED_TRACE(c.bytes);
      Ref<Message> payload = Payload(7);
      const std::vector<uint8> bytes(c.bytes, 0x5A);
      ASSERT_EQ(payload()->AddData("d", TYPE_RAW_DATA, bytes.data(), c.bytes), STATUS_OK);
      {
         Ref<Message> set = GetMessageFromPool(PR_COMMAND_SETDATA);
         ASSERT_EQ(set()->AddMessage("x", payload), STATUS_OK);
         InProcessStorage::Deliver(*writer, set);
      }
      EXPECT_EQ(InProcessStorage::TakeResults(*a).size(), 1u);
      EXPECT_EQ(payload()->GetRefCount(), c.holders);
   }
}

namespace {

// One client's view of an update message: (path, "v") per update, (path, -1) per removal.
typedef std::vector<std::pair<std::string, int32> > Entries;

Entries EntriesOf(const Message & m)
{
   Entries ret;
   MessageFieldNameIterator names = m.GetFieldNameIterator(TYPE_MESSAGE);
   const String * name;
   while ((name = names.GetNextFieldNameString()) != nullptr)
   {
      Ref<Message> p;
      for (uint32 i = 0; m.FindMessage(*name, i, p) == STATUS_OK; i++)
      {
         int32 v = -2;
         (void) p()->FindInt32("v", &v);
         ret.push_back({name->Cstr(), v});
      }
   }
   const char * removed;
   for (uint32 i = 0; m.FindString(PR_NAME_REMOVED_DATAITEMS, i, &removed) == STATUS_OK; i++) ret.push_back({removed, -1});
   return ret;
}

std::vector<Entries> TakeDataMessages(StorageReflectSession & s, std::vector<const Message *> * optObjects = nullptr)
{
   std::vector<Entries> ret;
   for (const Ref<Message> & m : InProcessStorage::TakeResults(s))
   {
      if (m()->what != PR_RESULT_DATAITEMS) continue;
      ret.push_back(EntriesOf(*m()));
      if (optObjects) optObjects->push_back(m());
   }
   return ret;
}

}  // namespace

// The subscribers of one change differ in what they asked for and in how they are told: plain
// sessions (which take the change's update in the notification itself), a subclass (told through
// its own NodeChanged(), which ends a plain one not told yet), subscriptions switched off, a query
// filter. Each gets what it asked for, and the plain ones share one update
// wherever nothing else was pending.
TEST(StorageSharedUpdate, EverySortOfSubscriberOfOneChangeGetsWhatItAskedFor)
{
   HandDrivenServer server;
   enum {PLAIN0, HOOKED, PLAIN2, ENDED, SWITCHED_OFF, FILTERED, PLAIN6, NUM};
   std::vector<StorageReflectSession *> s(NUM, nullptr);
   for (int i = 0; i < NUM; i++)
   {
      s[i] = server.AddSession((i == HOOKED) ? NewObject<HookSession>() : nullptr);
      ASSERT_NE(s[i], nullptr);
   }
   StorageReflectSession * writer = server.AddSession();
   ASSERT_NE(writer, nullptr);

   for (int i = 0; i < NUM; i++)
   {
      Ref<Message> sub = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
      if (i == FILTERED) {ASSERT_EQ(sub()->AddMessage("SUBSCRIBE:*", GreaterThan(1)), STATUS_OK);}
      else ASSERT_EQ(sub()->AddBool("SUBSCRIBE:*", true), STATUS_OK);
      if (i == SWITCHED_OFF) {ASSERT_EQ(sub()->AddBool(PR_NAME_DISABLE_SUBSCRIPTIONS, true), STATUS_OK);}
      InProcessStorage::Deliver(*s[i], sub);
      (void) InProcessStorage::TakeResults(*s[i]);
   }
   static_cast<HookSession *>(s[HOOKED])->_onNodeChanged = [&]()
   {
      server.EndSession(s[ENDED]);
      (void) server.ClearLameDucks();
      s[ENDED] = nullptr;
   };

   // Two nodes in one command: the second change finds the first one's update pending.
   {
      Ref<Message> set = GetMessageFromPool(PR_COMMAND_SETDATA);
      ASSERT_EQ(set()->AddMessage("x", Payload(1)), STATUS_OK);
      ASSERT_EQ(set()->AddMessage("y", Payload(2)), STATUS_OK);
      InProcessStorage::Deliver(*writer, set);
   }
   String xp, yp;
   ASSERT_EQ(writer->GetDataNode("x")->GetNodePath(xp), STATUS_OK);
   ASSERT_EQ(writer->GetDataNode("y")->GetNodePath(yp), STATUS_OK);
   const std::string x = xp.Cstr(), y = yp.Cstr();
   ASSERT_EQ(s[ENDED], nullptr);
   // The session that left pushed what was pending then: the first subscriber's update of x.
   EXPECT_EQ(TakeDataMessages(*s[PLAIN0]), (std::vector<Entries>{{{x, 1}}, {{y, 2}}}));
   for (int i : {HOOKED, PLAIN2, PLAIN6}) EXPECT_EQ(TakeDataMessages(*s[i]), (std::vector<Entries>{{{x, 1}, {y, 2}}})) << "subscriber " << i;
   EXPECT_EQ(TakeDataMessages(*s[SWITCHED_OFF]), std::vector<Entries>());
   EXPECT_EQ(TakeDataMessages(*s[FILTERED]), (std::vector<Entries>{{{y, 2}}}));   // x = 1 is outside its view

   // One node: one update for all of them, the filtered one included (x enters its view).
   SetData(*writer, "x", 3);
   std::vector<const Message *> objects;
   for (int i : {PLAIN0, HOOKED, PLAIN2, FILTERED, PLAIN6}) EXPECT_EQ(TakeDataMessages(*s[i], &objects), (std::vector<Entries>{{{x, 3}}})) << "subscriber " << i;
   ASSERT_EQ(objects.size(), 5u);
   for (const Message * m : objects) EXPECT_EQ(m, objects[0]);
   EXPECT_EQ(TakeDataMessages(*s[SWITCHED_OFF]), std::vector<Entries>());

   std::string why;
   EXPECT_GE(CheckStorageTree(server, why), 0) << why;
}

// After the first plain subscriber has made a change's update, the plain ones after it take it in
// one go; among them are subscribers that take nothing (subscriptions off, the writer itself),
// one with an update of another node pending (which adds the change to its own message), and one
// with a query filter: from each of the last two on, the rest are told through their own calls.
TEST(StorageSharedUpdate, PlainSubscribersBetweenOtherSortsEachGetTheChangeOnce)
{
   HandDrivenServer server;
   enum {PLAIN0, PLAIN1, SWITCHED_OFF, PLAIN3, BOTH_NODES, PLAIN5, FILTERED, PLAIN7, NUM};
   std::vector<StorageReflectSession *> s(NUM, nullptr);
   for (int i = 0; i < NUM; i++) {s[i] = server.AddSession(); ASSERT_NE(s[i], nullptr);}
   StorageReflectSession * writer = server.AddSession();
   ASSERT_NE(writer, nullptr);
   for (int i = 0; i < NUM; i++)
   {
      Ref<Message> sub = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
      if (i == FILTERED) {ASSERT_EQ(sub()->AddMessage("SUBSCRIBE:x", GreaterThan(1)), STATUS_OK);}
      else ASSERT_EQ(sub()->AddBool((i == BOTH_NODES) ? "SUBSCRIBE:*" : "SUBSCRIBE:x", true), STATUS_OK);
      if (i == SWITCHED_OFF) {ASSERT_EQ(sub()->AddBool(PR_NAME_DISABLE_SUBSCRIPTIONS, true), STATUS_OK);}
      InProcessStorage::Deliver(*s[i], sub);
   }
   Subscribe(*writer, "x");   // its own node: not reflected to itself

   for (int32 v : {1, 2})
   {
      SCOPED_TRACE(v);
      for (int i = 0; i < NUM; i++) (void) InProcessStorage::TakeResults(*s[i]);
      (void) InProcessStorage::TakeResults(*writer);
      Ref<Message> set = GetMessageFromPool(PR_COMMAND_SETDATA);
      ASSERT_EQ(set()->AddMessage("y", Payload(10 + v)), STATUS_OK);   // (y first: only BOTH_NODES has it pending)
      ASSERT_EQ(set()->AddMessage("x", Payload(v)), STATUS_OK);
      InProcessStorage::Deliver(*writer, set);
      String xp, yp;
      ASSERT_EQ(writer->GetDataNode("x")->GetNodePath(xp), STATUS_OK);
      ASSERT_EQ(writer->GetDataNode("y")->GetNodePath(yp), STATUS_OK);
      const std::string x = xp.Cstr(), y = yp.Cstr();

      std::vector<const Message *> objects;
      for (int i : {PLAIN0, PLAIN1, PLAIN3, PLAIN5, PLAIN7}) EXPECT_EQ(TakeDataMessages(*s[i], &objects), (std::vector<Entries>{{{x, v}}})) << "subscriber " << i;
      ASSERT_EQ(objects.size(), 5u);
      for (const Message * m : objects) EXPECT_EQ(m, objects[0]);   // the plain ones share the change's update
      EXPECT_EQ(TakeDataMessages(*s[BOTH_NODES]), (std::vector<Entries>{{{y, 10 + v}, {x, v}}}));
      EXPECT_EQ(TakeDataMessages(*s[FILTERED]), (v > 1) ? (std::vector<Entries>{{{x, v}}}) : std::vector<Entries>());
      EXPECT_EQ(TakeDataMessages(*s[SWITCHED_OFF]), std::vector<Entries>());
      EXPECT_EQ(TakeDataMessages(*writer), std::vector<Entries>());
   }
   std::string why;
   EXPECT_GE(CheckStorageTree(server, why), 0) << why;
}

namespace {

uint64 _failOnceBytes = 0;   // the size of the one allocation to fail (0: none)
bool FailOnceHook(size_t numBytes)
{
   if ((_failOnceBytes == 0) || (numBytes != _failOnceBytes)) return false;
   _failOnceBytes = 0;
   return true;
}

}  // namespace

// The first subscribers of a change take its update straight from the node's list; from the
// first one that is told through its own call, the rest are told through a copy of the list.
// When there is no room for the copy, the rest are told through the node's table, and those
// told already are not told again.
TEST(StorageSharedUpdate, NoRoomToCopyTheRestOfTheSubscribersTellsEachOnce)
{
   HandDrivenServer server;
   const uint32 numPlainFirst = 2, numPlainAfter = 37;
   std::vector<StorageReflectSession *> s;
   for (uint32 i = 0; i < numPlainFirst + 1 + numPlainAfter; i++)
   {
      s.push_back(server.AddSession((i == numPlainFirst) ? NewObject<HookSession>() : nullptr));
      ASSERT_NE(s.back(), nullptr);
   }
   StorageReflectSession * writer = server.AddSession();
   ASSERT_NE(writer, nullptr);
   for (StorageReflectSession * t : s) Subscribe(*t, "x");
   for (StorageReflectSession * t : s) (void) InProcessStorage::TakeResults(*t);

   bool told = false;
   static_cast<HookSession *>(s[numPlainFirst])->_onNodeChanged = [&told]() {told = true;};
   _failOnceBytes = (numPlainAfter + 1) * sizeof(StorageReflectSession *);   // the copy of the rest
   SetAllocationFailureHook(FailOnceHook);
   SetData(*writer, "x", 1);
   SetAllocationFailureHook(nullptr);
   const bool failed = (_failOnceBytes == 0);
   _failOnceBytes = 0;
   EXPECT_TRUE(failed);
   EXPECT_TRUE(told);

   String xp;
   ASSERT_EQ(writer->GetDataNode("x")->GetNodePath(xp), STATUS_OK);
   for (size_t i = 0; i < s.size(); i++) EXPECT_EQ(TakeUpdatesOf(*s[i], xp), std::vector<int32>({1})) << "subscriber " << i;

   // And with room again, as before.
   SetData(*writer, "x", 2);
   for (size_t i = 0; i < s.size(); i++) EXPECT_EQ(TakeUpdatesOf(*s[i], xp), std::vector<int32>({2})) << "subscriber " << i;
}
