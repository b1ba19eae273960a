// What an idle client costs the server: a storage session with its gateway,
// attached and joined to the tree, that has sent and been sent nothing holds no
// buffer, table or matcher of its own beyond its objects. Measured with the
// allocator's count of live bytes over many sessions (bytes, not time).
#include <gtest/gtest.h>

#include <vector>

#include "iogateway/MessageIOGateway.h"
#include "tests/util/heap_bytes_support.h"
#include "reflector/ReflectServer.h"
#include "reflector/StorageReflectSession.h"
#include "system/SetupSystem.h"

using namespace norvex;

CompleteSetupSystem _setup;

namespace {

size_t LiveHeapBytes() {return static_cast<size_t>(norvex_test::HeldHeapBytes());}

class QuietServer : public ReflectServer
{
public:
   QuietServer() {SetDoLogging(false);}
   ~QuietServer() {Cleanup();}

   bool AddIdleSession()
   {
      StorageReflectSession * s = NewObject<StorageReflectSession>();
      if (s == nullptr) return false;
      Ref<AbstractReflectSession> ref(s);
      s->SetGateway(Ref<AbstractMessageIOGateway>(NewObject<MessageIOGateway>()));
      return (AddNewSession(ref, -1) == STATUS_OK);
   }
};

}  // namespace

TEST(IdleSessionMemory, AnIdleSessionHoldsLittleMoreThanItsObjects)
{
   const uint32 warmUp = 16, n = 1000;
   QuietServer server;
   for (uint32 i = 0; i < warmUp; i++) ASSERT_TRUE(server.AddIdleSession());   // the shared tree and its host node

   const size_t before = LiveHeapBytes();
   for (uint32 i = 0; i < n; i++) ASSERT_TRUE(server.AddIdleSession());
   const size_t after = LiveHeapBytes();
   const double perSession = static_cast<double>(after - before) / n;

   // The objects themselves (session, gateway, session node), plus the server's
   // per-session table entries with their growth slack and the allocator's
   // headers. A per-session buffer, pre-sized queue or table, or a matcher made
   // before it is needed shows up as hundreds of bytes more.
   const double objects = static_cast<double>(sizeof(StorageReflectSession) + sizeof(MessageIOGateway) + sizeof(DataNode));
   EXPECT_LT(perSession, objects + 640.0) << "objects " << objects;
   RecordProperty("BytesPerIdleSession", static_cast<int>(perSession));
}
