// What an idle client costs the server: a session with its gateway, attached
// (a storage session also joined to the tree), that has sent and been sent
// nothing holds no buffer, table or matcher of its own beyond its objects, and
// the server's own bookkeeping adds no more than one table entry per session
// (the storage server one more: its host node's children; only a session with
// a subscription takes an entry in the shared storage's index of subscribers). Measured with the allocator's
// count of live bytes over many sessions (bytes, not time).
#include <gtest/gtest.h>

#include <vector>

#include "iogateway/MessageIOGateway.h"
#include "tests/util/heap_bytes_support.h"
#include "reflector/DumbReflectSession.h"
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

   template <class SessionType> bool AddIdleSession()
   {
      SessionType * s = NewObject<SessionType>();
      if (s == nullptr) return false;
      Ref<AbstractReflectSession> ref(s);
      s->SetGateway(Ref<AbstractMessageIOGateway>(NewObject<MessageIOGateway>()));
      return (AddNewSession(ref, -1) == STATUS_OK);
   }
};

struct Case
{
   const char * name;
   bool (QuietServer::*add)();
   size_t objects;        // the session's own objects
   double tableBytes;     // what the server's tables and the allocator may add per session
   double mostBytes;      // and all of it together
};

}  // namespace

TEST(IdleSessionMemory, AnIdleSessionHoldsLittleMoreThanItsObjects)
{
   // The tables' share: 72-byte entries in arrays that grew to 1,361 slots for
   // the last of 1,016 sessions (up to 98 bytes a session each), plus the
   // allocator's header of each object. A per-session buffer, pre-sized queue or
   // table, a matcher made before it is needed, or a table entry more per session
   // (as pulse children once were) shows up as about a hundred bytes more.
   const Case cases[] = {
      {"dumb session", &QuietServer::AddIdleSession<DumbReflectSession>,
       sizeof(DumbReflectSession) + sizeof(MessageIOGateway), 150.0, 700.0},
      {"storage session", &QuietServer::AddIdleSession<StorageReflectSession>,
       sizeof(StorageReflectSession) + sizeof(MessageIOGateway) + sizeof(DataNode), 270.0, 980.0},
   };
   for (const Case & c : cases)
   {
      const uint32 warmUp = 16, n = 1000;
      QuietServer server;
      for (uint32 i = 0; i < warmUp; i++) ASSERT_TRUE((server.*c.add)());   // the shared tree and its host node

      const size_t before = LiveHeapBytes();
      for (uint32 i = 0; i < n; i++) ASSERT_TRUE((server.*c.add)());
      const size_t after = LiveHeapBytes();
      const double perSession = static_cast<double>(after - before) / n;

      EXPECT_LT(perSession, static_cast<double>(c.objects) + c.tableBytes) << c.name << ": objects " << c.objects;
      EXPECT_LT(perSession, c.mostBytes) << c.name;
      RecordProperty(std::string("BytesPer_") + (c.name[0] == 'd' ? "DumbSession" : "StorageSession"), static_cast<int>(perSession));
   }
}
