// The bound on a client's stored parameters through real client connections:
// under an incoming message-size limit, a client that keeps setting fresh
// parameters stays within the limit (a command that would take it over is
// refused whole, with a warning line), other clients are unaffected, room
// freed by replacing or removing parameters can be used again, and normal
// use (parameters well below the limit, subscriptions) is unchanged.
#include "reflector/StorageTestFixture.h"

#include <string>

using namespace norvex;
using namespace norvex_test;

CompleteSetupSystem _setup;

namespace {

constexpr uint32 kLimit = 4096;
const char * const kRefusedLine = "PR_COMMAND_SETPARAMETERS refused";

ServerOptions Limited()
{
   ServerOptions o;
   o.maxIncomingMessageSize = kLimit;
   return o;
}

/** The client's parameters as PR_COMMAND_GETPARAMETERS shows them, without the server's own figures. */
Ref<Message> StoredParameters(TestClient & c)
{
   if (!c.Send(PR_COMMAND_GETPARAMETERS)) return Ref<Message>();
   const std::vector<Ref<Message> > got = OfWhat(c.Sync(), PR_RESULT_PARAMETERS);
   if (got.size() != 1) return Ref<Message>();
   Ref<Message> p = GetMessageFromPool(*got[0]());
   for (const char * n : {PR_NAME_SESSION_ROOT, PR_NAME_SERVER_VERSION, PR_NAME_SERVER_MEM_AVAILABLE, PR_NAME_SERVER_MEM_USED,
                          PR_NAME_SERVER_MEM_MAX, PR_NAME_SERVER_UPTIME, PR_NAME_MAX_NODES_PER_SESSION}) (void) p()->RemoveName(n);
   return p;
}

/** PR_COMMAND_SETPARAMETERS with one string parameter of (valueBytes) characters per name. */
Ref<Message> SetStrings(const std::vector<std::string> & names, size_t valueBytes)
{
   Ref<Message> m = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
   const std::string value(valueBytes, 'v');
   for (const std::string & n : names) (void) m()->AddString(n.c_str(), value.c_str());
   return m;
}

std::string Sub(const std::string & pattern) {return std::string(PR_NAME_SUBSCRIBE_PREFIX) + pattern;}

}  // namespace

TEST_F(StorageProtocolTest, RepeatedFreshParametersStayWithinTheMessageSizeLimit)
{
   Start(Limited());
   TestClient & flooder = NewClient();
   TestClient & writer = NewClient();

   // Each command sets two fresh names and one fresh subscription; far more than fit.
   const int kCommands = 200;
   for (int i = 0; i < kCommands; i++)
   {
      const std::string n = std::to_string(i);
      Ref<Message> m = SetStrings({"a" + n, "b" + n}, 40);
      (void) m()->AddBool(Sub("w" + n).c_str(), true);
      ASSERT_TRUE(flooder.Send(m));
   }
   (void) flooder.Sync();
   ASSERT_FALSE(flooder.SyncFailed());

   Ref<Message> stored = StoredParameters(flooder);
   ASSERT_NE(stored(), nullptr);
   EXPECT_LE(stored()->FlattenedSize(), kLimit);
   EXPECT_GT(stored()->FlattenedSize() + 200, kLimit);   // refused only when the next command really did not fit

   // The accepted commands are the first ones, each wholly; every later one is wholly absent.
   int accepted = 0;
   while ((accepted < kCommands) && (stored()->HasName(("a" + std::to_string(accepted)).c_str()))) accepted++;
   EXPECT_GT(accepted, 5);
   EXPECT_LT(accepted, kCommands);
   for (int i = 0; i < kCommands; i++)
   {
      const std::string n = std::to_string(i);
      const bool in = (i < accepted);
      EXPECT_EQ(stored()->HasName(("a" + n).c_str()), in) << i;
      EXPECT_EQ(stored()->HasName(("b" + n).c_str()), in) << i;
      EXPECT_EQ(stored()->HasName(Sub("w" + n).c_str()), in) << i;
   }

   // Only the accepted subscriptions took effect: a node matching a refused one reports nothing.
   ASSERT_TRUE(writer.Send(SetDataCommand({{"w0", Payload(1)}, {"w" + std::to_string(kCommands - 1), Payload(2)}})));
   (void) writer.Sync();
   std::vector<std::string> updated;
   for (const Ref<Message> & m : OfWhat(flooder.Sync(), PR_RESULT_DATAITEMS)) for (const std::string & n : MessageFieldNames(*m())) updated.push_back(n);
   ASSERT_EQ(updated.size(), 1u);
   EXPECT_NE(updated[0].find("/w0"), std::string::npos) << updated[0];

   // One warning line per refused command, naming the session.
   const std::string root = RootOf(flooder);
   const std::string id = root.substr(root.rfind('/') + 1);
   ASSERT_FALSE(id.empty());
   const TreeState st = GetTreeState(_server);
   size_t refusals = 0;
   for (const std::string & l : st.log)
   {
      if (l.find(kRefusedLine) == std::string::npos) continue;
      refusals++;
      EXPECT_NE(l.find("Session " + id + " from [127.0.0.1:"), std::string::npos) << l;
      EXPECT_NE(l.find("more than the limit of 4096 bytes"), std::string::npos) << l;
   }
   EXPECT_EQ(refusals, static_cast<size_t>(kCommands - accepted));

   // The other client still sets parameters and subscribes as before.
   ASSERT_TRUE(writer.Send(SetStrings({"mine"}, 100)));
   Ref<Message> writerParams = StoredParameters(writer);
   ASSERT_NE(writerParams(), nullptr);
   EXPECT_TRUE(writerParams()->HasName("mine"));
   EXPECT_FALSE(writerParams()->HasName("a0"));
}

TEST_F(StorageProtocolTest, ParameterRoomFreedByReplacingOrRemovingCanBeUsedAgain)
{
   Start(Limited());
   TestClient & c = NewClient();

   // Nearly full with one big parameter.
   ASSERT_TRUE(c.Send(SetStrings({"big"}, kLimit - 200)));
   Ref<Message> p = StoredParameters(c);
   ASSERT_NE(p(), nullptr);
   ASSERT_TRUE(p()->HasName("big"));

   // A command holding a small and a big field is refused whole: not even the small one is stored.
   Ref<Message> both = SetStrings({"small"}, 10);
   (void) both()->AddString("more", std::string(400, 'x').c_str());
   ASSERT_TRUE(c.Send(both));
   p = StoredParameters(c);
   ASSERT_NE(p(), nullptr);
   EXPECT_FALSE(p()->HasName("small"));
   EXPECT_FALSE(p()->HasName("more"));
   EXPECT_TRUE(GetTreeState(_server).Logged(kRefusedLine));

   // Replacing the big field by a smaller one of the same name makes room for the same command.
   ASSERT_TRUE(c.Send(SetStrings({"big"}, 1000)));
   ASSERT_TRUE(c.Send(both));
   p = StoredParameters(c);
   ASSERT_NE(p(), nullptr);
   EXPECT_TRUE(p()->HasName("small"));
   EXPECT_TRUE(p()->HasName("more"));
   const char * big = nullptr;
   ASSERT_EQ(p()->FindString("big", &big), STATUS_OK);
   EXPECT_EQ(strlen(big), 1000u);

   // Filled again and refused; removing parameters makes room.
   ASSERT_TRUE(c.Send(SetStrings({"fill"}, 2000)));
   ASSERT_TRUE(c.Send(SetStrings({"later"}, 1000)));
   p = StoredParameters(c);
   ASSERT_NE(p(), nullptr);
   EXPECT_TRUE(p()->HasName("fill"));
   EXPECT_FALSE(p()->HasName("later"));
   ASSERT_TRUE(c.Send(KeysCommand(PR_COMMAND_REMOVEPARAMETERS, {"fill"})));
   ASSERT_TRUE(c.Send(SetStrings({"later"}, 1000)));
   p = StoredParameters(c);
   ASSERT_NE(p(), nullptr);
   EXPECT_FALSE(p()->HasName("fill"));
   EXPECT_TRUE(p()->HasName("later"));
   EXPECT_LE(p()->FlattenedSize(), kLimit);
}

TEST_F(StorageProtocolTest, NormalParametersAndSubscriptionsUnderALimitAreUnchanged)
{
   Start(Limited());
   TestClient & owner = NewClient();
   TestClient & watcher = NewClient();

   ASSERT_TRUE(owner.Send(SetDataCommand({{"x/a", Payload(1)}})));
   (void) owner.Sync();

   // Subscription with initial data, switches and a default route, well below the limit.
   Ref<Message> m = GetMessageFromPool(PR_COMMAND_SETPARAMETERS);
   (void) m()->AddBool(Sub("x/*").c_str(), true);
   (void) m()->AddInt32(PR_NAME_MAX_UPDATE_MESSAGE_ITEMS, 10);
   (void) m()->AddString(PR_NAME_KEYS, "/*/*/x");
   (void) m()->AddString("name", "watcher");
   ASSERT_TRUE(watcher.Send(m));
   std::vector<Ref<Message> > initial = OfWhat(watcher.Sync(), PR_RESULT_DATAITEMS);
   ASSERT_EQ(initial.size(), 1u);
   EXPECT_EQ(MessageFieldNames(*initial[0]()).size(), 1u);

   ASSERT_TRUE(owner.Send(SetDataCommand({{"x/b", Payload(2)}})));
   (void) owner.Sync();
   std::vector<Ref<Message> > later = OfWhat(watcher.Sync(), PR_RESULT_DATAITEMS);
   ASSERT_EQ(later.size(), 1u);
   EXPECT_EQ(Values(*later[0](), MessageFieldNames(*later[0]())[0].c_str()), std::vector<int32>({2}));

   Ref<Message> p = StoredParameters(watcher);
   ASSERT_NE(p(), nullptr);
   for (const std::string & n : {Sub("x/*"), std::string(PR_NAME_MAX_UPDATE_MESSAGE_ITEMS), std::string(PR_NAME_KEYS), std::string("name")}) EXPECT_TRUE(p()->HasName(n.c_str())) << n;
   EXPECT_FALSE(GetTreeState(_server).Logged(kRefusedLine));
}

TEST_F(StorageProtocolTest, WithoutALimitParametersAreNotBounded)
{
   Start();
   TestClient & c = NewClient();
   for (int i = 0; i < 20; i++)
   {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(c.Send(SetStrings({"a" + n, "b" + n}, 1000)));
   }
   Ref<Message> p = StoredParameters(c);
   ASSERT_NE(p(), nullptr);
   EXPECT_TRUE(p()->HasName("a0"));
   EXPECT_TRUE(p()->HasName("b19"));
   EXPECT_GT(p()->FlattenedSize(), 40000u);
   EXPECT_FALSE(GetTreeState(_server).Logged(kRefusedLine));
}
