// The fixture of the storage protocol tests: one forked server per test, any
// number of loopback clients, and at the end a check that the server's tree is
// consistent and that the server leaves with its shared tree freed.
#ifndef NORVEX_TESTS_STORAGETESTFIXTURE_H
#define NORVEX_TESTS_STORAGETESTFIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "reflector/StorageTestHarness.h"

namespace norvex_test {

class StorageProtocolTest : public ::testing::Test
{
protected:
   void Start(const ServerOptions & options = ServerOptions())
   {
      ASSERT_TRUE(_server.Start(options));
      _started = true;
   }

   /** A connected client whose session is attached (one PING round trip done). */
   TestClient & NewClient()
   {
      _clients.emplace_back(new TestClient);
      TestClient & c = *_clients.back();
      EXPECT_TRUE(c.Connect(_server.GetPort()));
      (void) c.Sync();
      EXPECT_FALSE(c.SyncFailed());
      return c;
   }

   /** A connected client whose socket was bound to (localIP) (another loopback address: another host). */
   TestClient & NewClientFrom(uint32 localIP)
   {
      _clients.emplace_back(new TestClient);
      TestClient & c = *_clients.back();
      EXPECT_TRUE(c.ConnectFrom(localIP, _server.GetPort()));
      (void) c.Sync();
      EXPECT_FALSE(c.SyncFailed());
      return c;
   }

   /** Disconnects a client and waits until its session has left (the others see its removal first). */
   void DropClient(TestClient & c)
   {
      const int32 before = GetTreeState(_server).sessions;
      c.Close();
      for (int i = 0; (i < 500) && (GetTreeState(_server).sessions >= before); i++) usleep(2000);
   }

   void TearDown() override
   {
      if (!_started) return;
      const TreeState st = GetTreeState(_server);
      EXPECT_GE(st.nodes, 0) << st.why;
      _clients.clear();
      EXPECT_EQ(_server.Stop(), 0) << "the server did not end cleanly";
   }

   ForkedStorageServer _server;
   std::vector<std::unique_ptr<TestClient> > _clients;
   bool _started = false;
};

}  // namespace norvex_test

#endif
