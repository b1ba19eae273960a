// ReflectBenchSetup: a server for the benchmarks that measure its own work
// without sockets. Session 0 is the sender; then come (numReceivers) plain
// DumbReflectSessions and, mixed evenly among them, (numIdle) sessions that
// drop whatever other sessions pass them (idle clients). Every session writes
// into a SinkDataIO; DrainAll() runs every receiver's output pass. Check _ok
// before use. Also ChatMessage(), the chat-shaped message the benchmarks send.
#ifndef NORVEX_BENCH_REFLECTBENCHSETUP_H
#define NORVEX_BENCH_REFLECTBENCHSETUP_H

#include <vector>

#include "bench/SinkDataIO.h"
#include "iogateway/MessageIOGateway.h"
#include "reflector/DumbReflectSession.h"
#include "reflector/ReflectServer.h"

namespace norvex {

// An idle client's session: drops whatever other sessions pass it.
class QuietSession : public DumbReflectSession
{
public:
   virtual void MessageReceivedFromSession(AbstractReflectSession &, const Ref<Message> &, void *) override {}
   virtual void MessagesReceivedFromSession(AbstractReflectSession &, const Queue<Ref<Message> > &, void *) override {}
};

struct ReflectBenchSetup
{
   explicit ReflectBenchSetup(int numReceivers, int numIdle = 0)
   {
      _server.SetDoLogging(false);
      const int total = numReceivers + numIdle;
      for (int i = 0; i <= total; i++)
      {
         const bool idle = (numIdle > 0) && (i > 0) && ((static_cast<int64_t>(i) * numReceivers / total) == (static_cast<int64_t>(i - 1) * numReceivers / total));
         Ref<AbstractReflectSession> s(idle ? static_cast<AbstractReflectSession *>(new QuietSession) : new DumbReflectSession);
         Ref<AbstractMessageIOGateway> gw(new MessageIOGateway);
         gw()->SetDataIO(Ref<DataIO>(new SinkDataIO));
         s()->SetGateway(gw);
         if (_server.AddNewSession(s) != STATUS_OK) {_ok = false; return;}
         if (idle == false) _sessions.push_back(s);
      }
   }
   ~ReflectBenchSetup() {_server.Cleanup();}

   void DrainAll()
   {
      for (size_t i = 1; i < _sessions.size(); i++) (void) _sessions[i]()->DoOutput(NO_LIMIT);
   }

   ReflectServer _server;
   std::vector<Ref<AbstractReflectSession> > _sessions;   // [0] is the sender, then the receivers (not the idle sessions)
   bool _ok = true;
};

inline Ref<Message> ChatMessage(uint32 seq)
{
   Ref<Message> m = GetMessageFromPool(2);
   (void) m()->AddString("session", "1234");
   (void) m()->AddInt32("seq", static_cast<int32>(seq));
   (void) m()->AddString("text", "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz");
   return m;
}

}  // namespace norvex

#endif
