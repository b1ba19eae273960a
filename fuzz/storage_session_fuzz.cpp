// Feeds arbitrary flattened messages to storage sessions as client commands,
// inside a server whose loop does not run. After every message the shared
// tree must be consistent (children under their own names, parents and depths
// right, index entries naming present children, subscribers attached, node
// counts matching), kicked sessions are detached, and at the end every session
// leaves and the shared tree must be gone. Any crash, leak or sanitizer report
// fails.
//
// With a message-size limit on the sessions' gateways, no session's stored
// parameters may grow past it.
//
// Input: byte 0 selects the set-up (privileges for everyone, node limit,
// message-size limit);
// then chunks of [selector][length, 2 bytes little-endian][flattened message].
// The selector picks the session (or adds one, or ends one).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "iogateway/MessageIOGateway.h"
#include "reflector/ReflectServer.h"
#include "reflector/StorageReflectSession.h"
#include "system/SetupSystem.h"
#include "util/Log.h"
#include "tests/reflector/StorageTreeCheck.h"

using namespace norvex;

namespace {

class FuzzServer : public ReflectServer
{
public:
   using ReflectServer::ClearLameDucks;
};

StorageReflectSession * AddSession(FuzzServer & server, uint32 maxMessageSize)
{
   StorageReflectSession * s = NewObject<StorageReflectSession>();
   if (s == nullptr) return nullptr;
   Ref<AbstractReflectSession> ref(s);
   MessageIOGateway * gw = NewObject<MessageIOGateway>();
   if (gw) gw->SetMaxIncomingMessageSize(maxMessageSize);
   s->SetGateway(Ref<AbstractMessageIOGateway>(gw));
   return (server.AddNewSession(ref, -1) == STATUS_OK) ? s : nullptr;
}

void Check(bool ok, const char * what, const std::string & detail = std::string())
{
   if (!ok)
   {
      fprintf(stderr, "storage fuzz: %s %s\n", what, detail.c_str());
      abort();
   }
}

// The attached storage sessions, in attach order.
std::vector<StorageReflectSession *> Sessions(FuzzServer & server)
{
   std::vector<StorageReflectSession *> ret;
   HashtableIterator<const char *, Ref<AbstractReflectSession> > it = server.GetSessions();
   Ref<AbstractReflectSession> * r;
   while ((r = it.GetNextValue()) != nullptr)
   {
      StorageReflectSession * s = dynamic_cast<StorageReflectSession *>(r->GetItemPointer());
      if (s) ret.push_back(s);
   }
   return ret;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
   static CompleteSetupSystem * setup = nullptr;
   if (setup == nullptr)
   {
      setup = new CompleteSetupSystem;
      (void) SetConsoleLogLevel(LOG_NONE);
   }
   if (size < 1) return 0;

   {
      FuzzServer server;
      server.SetDoLogging(false);
      const uint8 config = data[0];
      if (config & 1) (void) server.GetCentralState().AddString("priv3", "*");
      if (config & 2) (void) server.GetCentralState().AddString("priv0", "<unknown>");
      // A node limit always: what one client can make the server hold is bounded.
      (void) server.GetCentralState().AddInt32(PR_NAME_MAX_NODES_PER_SESSION, (config & 4) ? 3 : 64);
      const uint32 maxMessageSize = (config & 8) ? 512 : NO_LIMIT;

      for (int i = 0; i < 3; i++) Check(AddSession(server, maxMessageSize) != nullptr, "attach failed");

      size_t pos = 1;
      uint32 steps = 0;
      while ((pos + 3 <= size) && (steps++ < 64))
      {
         const uint8 selector = data[pos];
         const uint32 len = static_cast<uint32>(data[pos + 1]) | (static_cast<uint32>(data[pos + 2]) << 8);
         pos += 3;
         const uint32 avail = static_cast<uint32>(((size - pos) < len) ? (size - pos) : len);
         const uint8 * body = data + pos;
         pos += avail;

         std::vector<StorageReflectSession *> sessions = Sessions(server);
         switch (selector % 8)
         {
            case 6:
               if (sessions.size() < 6) (void) AddSession(server, maxMessageSize);
            break;

            case 7:
               if (!sessions.empty()) server.EndSession(sessions[(avail > 0) ? (body[0] % sessions.size()) : 0]);
            break;

            default:
            {
               if (sessions.empty()) break;
               StorageReflectSession * target = sessions[selector % sessions.size()];
               Ref<Message> msg = GetMessageFromPool();
               if ((msg() == nullptr) || (msg()->Unflatten(body, avail) != STATUS_OK)) break;
               target->MessageReceivedFromGateway(msg, nullptr);
               target->AfterMessageReceivedFromGateway(msg, nullptr);
            }
            break;
         }

         // Kicked and ended sessions leave now, as at the start of the next loop pass.
         (void) server.ClearLameDucks();

         std::string why;
         Check(norvex_test::CheckStorageTree(server, why) >= 0, "inconsistent tree:", why);

         // Results pile up only within a step (jettison works on them); drop them between steps.
         for (StorageReflectSession * s : Sessions(server))
         {
            Check(s->GetParameters().GetFlattenedSize64() <= maxMessageSize, "parameters past the message-size limit");
            AbstractMessageIOGateway * gw = s->GetGateway();
            if (gw)
            {
               Queue<Ref<Message> > & q = gw->GetOutgoingMessageQueue();
               // Every queued result must be flattenable as it stands.
               for (uint32 i = 0; i < q.GetNumItems(); i++) if (q[i]()) (void) q[i]()->FlattenedSize();
               q.Clear();
            }
         }
      }

      server.Cleanup();
      Check(norvex_test::GetSharedRoot(server) == nullptr, "shared tree left behind");
      Check(!server.GetCentralState().HasName(SRS_SHARED_DATA), "shared record left in the central state");
   }
   return 0;
}
