// The byte-stream connection closed from another thread while it connects
// (run under ThreadSanitizer in CI): the two threads share the closing flag,
// the descriptor and the peer address only under the connection's locks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Common/Net/CRVioTcp.h"
#include "support/LoopbackListener.h"

using namespace kw;
using kwtest::LoopbackListener;

TEST(VioTcpThreads, CloseWhileAnotherThreadConnects) {
  LoopbackListener listener(AF_INET, 512);
  // Inline connects and connects through the connector thread.
  for (int32_t connectionTimeout : {0, 5}) {
    for (int round = 0; round < 150; ++round) {
      TCRVioTcp vio(u"127.0.0.1", listener.Port());
      vio.SetConnectionTimeout(connectionTimeout);
      std::atomic<bool> started{false};
      bool ok = false;
      std::thread connector([&] {
        started = true;
        ok = vio.TryConnect();
      });
      while (!started) std::this_thread::yield();
      // Close at a different point of the connect each round.
      std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 40));
      vio.Close();
      connector.join();
      // Open (the close came first) with its peer's address, or closed
      // without one.
      EXPECT_EQ(vio.RemoteAddress().ss_family, vio.Connected() ? AF_INET : AF_UNSPEC);
      if (!ok) {
        EXPECT_FALSE(vio.Connected());
      }
      vio.Close();
      EXPECT_FALSE(vio.Connected());
      const int peer = listener.Accept(0);
      if (peer >= 0) ::close(peer);
    }
  }
}
