#include "Common/Net/CRVioTcp.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "support/LoopbackListener.h"

using namespace kw;
using kwtest::FullBacklogListener;
using kwtest::LoopbackListener;
using Clock = std::chrono::steady_clock;

namespace {

std::string U8(const UString& s) { return Utf16ToUtf8(s); }

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int FreePort() {
  LoopbackListener l;
  return l.Port();  // closed again when l goes away: nothing listens there
}

// Scripted low-level calls for the buffering and retry logic.
class ScriptedVio : public TCRVio {
public:
  std::vector<int32_t> readRequests;
  std::vector<int32_t> readResults;   // bytes to deliver per call; -1 = error
  std::vector<int32_t> writeResults;  // bytes accepted per call; -1 = error
  int writeCalls = 0;
  uint8_t next = 0;

  void Connect() override { TryConnect(); }
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override {
    readRequests.push_back(count);
    ClearLastError();
    if (readResults.empty()) return 0;
    int32_t n = readResults.front();
    readResults.erase(readResults.begin());
    if (n < 0) {
      SetLastError(u"failed", 5);
      return 0;
    }
    n = std::min(n, count);
    for (int32_t i = 0; i < n; ++i) buffer[offset + i] = next++;
    return n;
  }
  int32_t WriteNoWait(const uint8_t*, int32_t, int32_t count) override {
    ++writeCalls;
    ClearLastError();
    int32_t n = writeResults.empty() ? 0 : writeResults.front();
    if (!writeResults.empty()) writeResults.erase(writeResults.begin());
    if (n < 0) {
      SetLastError(u"failed", 32);
      return 0;
    }
    return std::min(n, count);
  }
};

}  // namespace

TEST(VioTcp, ConnectsByNameAndLiteralWithTheChosenFamily) {
  const bool v6 = kwtest::HaveIPv6Loopback();
  struct Case {
    const char16_t* host;
    TIPVersion version;
    int listenFamily;
    bool connects;
  };
  const Case cases[] = {
      {u"localhost", ivIPv4, AF_INET, true},
      {u"127.0.0.1", ivIPv4, AF_INET, true},
      {u"", ivIPv4, AF_INET, true},
      {u"127.0.0.1", ivIPBoth, AF_INET, true},
      {u"localhost", ivIPBoth, AF_INET, true},
      {u"::1", ivIPv6, AF_INET6, true},
      {u"::1", ivIPBoth, AF_INET6, true},
      {u"::1", ivIPv4, AF_INET6, false},
      {u"127.0.0.1", ivIPv6, AF_INET, false},
  };
  for (const auto& c : cases) {
    if (c.listenFamily == AF_INET6 && !v6) continue;
    SCOPED_TRACE(U8(c.host) + " version " + std::to_string(c.version));
    LoopbackListener listener(c.listenFamily);
    TCRVioTcp vio(c.host, listener.Port(), c.version);
    if (!c.connects) {
      EXPECT_FALSE(vio.TryConnect());
      EXPECT_FALSE(vio.Connected());
      continue;
    }
    ASSERT_NO_THROW(vio.Connect());
    EXPECT_TRUE(vio.Connected());
    EXPECT_EQ(vio.RemoteAddress().ss_family, c.listenFamily);
    if (c.host[0] == 0) {
      EXPECT_EQ(vio.Host(), u"localhost");
    }
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    EXPECT_EQ(vio.Write(ping, 0, 4), 4);
    EXPECT_EQ(kwtest::ReadExactly(peer, 4), "ping");
    ASSERT_TRUE(kwtest::WriteAll(peer, "pong!", 5));
    uint8_t got[5] = {};
    EXPECT_EQ(vio.Read(got, 0, 5), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 5), "pong!");
    close(peer);
  }
}

TEST(VioTcp, NameLookupFailureCarriesTheResolverText) {
  // A literal of the wrong family fails inside the resolver, without DNS.
  TCRVioTcp vio(u"::1", 5432, ivIPv4);
  try {
    vio.Connect();
    FAIL() << "connected";
  } catch (const SocketException& e) {
    const std::string msg = e.what();
    EXPECT_EQ(e.ErrorCode(), EAI_ADDRFAMILY);
    EXPECT_EQ(msg.rfind("Unknown host '::1'.\r\nSocket Error Code: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(gai_strerror(EAI_ADDRFAMILY)), std::string::npos) << msg;
  }
  EXPECT_EQ(vio.LastErrorCode(), EAI_ADDRFAMILY);
}

TEST(VioTcp, RefusedPortRaisesTheSystemTextInlineAndThroughConnector) {
  const int port = FreePort();
  for (int timeout : {0, 5}) {
    TCRVioTcp vio(u"127.0.0.1", port);
    vio.SetConnectionTimeout(timeout);
    const auto start = Clock::now();
    try {
      vio.Connect();
      FAIL() << "connected";
    } catch (const SocketException& e) {
      EXPECT_EQ(e.ErrorCode(), ECONNREFUSED);
      EXPECT_STREQ(e.what(),
                   "Cannot connect to server on host '127.0.0.1':\r\nConnection refused.\r\nSocket Error Code: "
                   "111($6F)");
    }
    EXPECT_LT(SecondsSince(start), 3.0);
    EXPECT_FALSE(vio.Connected());
  }
}

// Ports travel as 16 bits: one that does not fit must not wrap onto a
// listening port.
TEST(VioTcp, PortOutsideSixteenBitsIsRefused) {
  LoopbackListener listener;
  for (int port : {listener.Port() + 65536, -65536 + listener.Port(), 70000}) {
    for (int timeout : {0, 5}) {
      SCOPED_TRACE(testing::Message() << port << " " << timeout);
      TCRVioTcp vio(u"127.0.0.1", port);
      vio.SetConnectionTimeout(timeout);
      try {
        vio.Connect();
        FAIL() << "connected";
      } catch (const SocketException& e) {
        EXPECT_EQ(e.ErrorCode(), EINVAL);
        EXPECT_EQ(std::string(e.what()), "Cannot connect to server on host '127.0.0.1':\r\nInvalid port number " +
                                             std::to_string(port) + ".\r\nSocket Error Code: 22($16)");
      }
      EXPECT_FALSE(vio.Connected());
    }
  }
  EXPECT_EQ(listener.Accept(100), -1);  // nothing reached the listener
}

TEST(VioTcp, ReadTimesOutAgainstASilentPeer) {
  LoopbackListener listener;
  TCRVioTcp vio(u"127.0.0.1", listener.Port());
  vio.SetReceiveTimeout(1);
  vio.Connect();
  int peer = listener.Accept();
  uint8_t buf[16];
  const auto start = Clock::now();
  EXPECT_EQ(vio.ReadNoWait(buf, 0, 16), 0);
  const double took = SecondsSince(start);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5.0);
  // Reported as a timeout, not as "Resource temporarily unavailable".
  EXPECT_EQ(vio.LastErrorCode(), ETIMEDOUT);
  EXPECT_EQ(U8(vio.LastError()),
            "Error on data reading from the connection:\r\nTimeout expired after 1 s.\r\nSocket Error Code: 110($6E)");
  EXPECT_TRUE(vio.Connected()) << "a failed read leaves the connection open";
  close(peer);
}

TEST(VioTcp, ConnectTimeoutAgainstFullBacklogThenReconnectAndDestroy) {
  FullBacklogListener hung;
  LoopbackListener good;
  auto vio = std::make_unique<TCRVioTcp>(u"127.0.0.1", hung.listener.Port());
  vio->SetConnectionTimeout(1);
  const auto start = Clock::now();
  EXPECT_FALSE(vio->TryConnect());
  const double took = SecondsSince(start);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(U8(vio->LastError()), "Cannot connect to server on host '127.0.0.1': Connection timed out");
  EXPECT_THROW(vio->Connect(), SocketException);
  // The abandoned connector threads are still running; a new attempt on the
  // same object must get its own socket, never theirs.
  vio->SetPort(good.Port());
  ASSERT_TRUE(vio->TryConnect());
  int peer = good.Accept();
  ASSERT_GE(peer, 0);
  const uint8_t b[] = {'x'};
  EXPECT_EQ(vio->Write(b, 0, 1), 1);
  EXPECT_EQ(kwtest::ReadExactly(peer, 1), "x");
  close(peer);
  // Destroy while the abandoned connectors still wait on the full backlog.
  vio.reset();
}

TEST(VioTcp, CloseFromAnotherThreadAbandonsAConnectInProgress) {
  FullBacklogListener hung;
  TCRVioTcp vio(u"127.0.0.1", hung.listener.Port());
  vio.SetConnectionTimeout(30);
  auto result = std::async(std::launch::async, [&] { return vio.TryConnect(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  vio.Close();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_EQ(U8(vio.LastError()), "Socket was aborted");
  EXPECT_FALSE(vio.Connected());
}

TEST(VioTcp, PeerClosingMidReadGivesShortCountWithoutError) {
  for (int32_t want : {1000, 10000}) {
    LoopbackListener listener;
    TCRVioTcp vio(u"127.0.0.1", listener.Port());
    vio.Connect();
    int peer = listener.Accept();
    std::string sent(size_t(want / 2), 'q');
    ASSERT_TRUE(kwtest::WriteAll(peer, sent.data(), sent.size()));
    close(peer);
    std::vector<uint8_t> buf(static_cast<size_t>(want));
    EXPECT_EQ(vio.Read(buf.data(), 0, want), want / 2);
    EXPECT_EQ(vio.LastErrorCode(), 0);
    EXPECT_TRUE(vio.LastError().empty());
  }
}

TEST(VioTcp, WritesLargerThanTheSocketBuffer) {
  LoopbackListener listener;
  TCRVioTcp vio(u"127.0.0.1", listener.Port());
  vio.SetSendBuffer(16384);
  vio.Connect();
  int peer = listener.Accept();
  std::vector<uint8_t> data(8 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 13));
  auto reader = std::async(std::launch::async, [&] { return kwtest::ReadExactly(peer, data.size()); });
  EXPECT_EQ(vio.Write(data.data(), 0, int32_t(data.size())), int32_t(data.size()));
  const std::string got = reader.get();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_EQ(std::memcmp(got.data(), data.data(), data.size()), 0);
  close(peer);
}

// The send timeout bounds the wait for the peer to make room; room for a
// few bytes now and then (the kernel packing its queues, a peer reading a
// trickle) does not start it again, or such a write would go on for ever.
TEST(VioTcp, SendTimeoutEndsAWriteToAPeerThatDoesNotRead) {
  const std::pair<const char*, int> cases[] = {{"reads nothing", 0}, {"reads a trickle", 128 << 10}};
  for (const auto& [name, trickle] : cases) {
    SCOPED_TRACE(name);
    LoopbackListener listener;
    TCRVioTcp vio(u"127.0.0.1", listener.Port());
    vio.SetSendTimeout(1);
    vio.Connect();
    int peer = listener.Accept();
    std::atomic<bool> stop{false};
    // Reads a little every quarter second until the write has ended; as a
    // guard against hangs, it gives up after half a minute and closes.
    std::thread reader([&, trickle = trickle] {
      std::vector<char> buf(size_t(std::max(trickle, 1)));
      for (int i = 0; !stop; ++i) {
        if (i == 120) {
          shutdown(peer, SHUT_RDWR);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (trickle > 0) recv(peer, buf.data(), buf.size(), MSG_DONTWAIT);
      }
    });
    std::vector<uint8_t> data(64 << 20, 'z');
    const int32_t n = vio.Write(data.data(), 0, int32_t(data.size()));
    stop = true;
    reader.join();
    EXPECT_LT(n, int32_t(data.size()));
    EXPECT_EQ(vio.LastErrorCode(), ETIMEDOUT) << U8(vio.LastError());
    EXPECT_EQ(U8(vio.LastError()),
              "Error on data writing to the connection:\r\nTimeout expired after 1 s.\r\n"
              "Socket Error Code: 110($6E)");
    close(peer);
  }
}

TEST(VioTcp, SettersRefuseWhileConnectedAndKeepTheOldValue) {
  LoopbackListener listener;
  TCRVioTcp vio(u"127.0.0.1", listener.Port());
  vio.Connect();
  struct Case {
    std::function<void()> change;
    const char* text;
  };
  const Case cases[] = {
      {[&] { vio.SetPort(1); }, "Cannot change port for the active connection"},
      {[&] { vio.SetHost(u"other"); }, "Cannot change host for the active connection"},
      {[&] { vio.SetBindAddress(u"127.0.0.2"); }, "Cannot change host for the active connection"},
      {[&] { vio.SetIPVersion(ivIPv6); }, "Cannot change TCP/IP version for the active connection"},
  };
  for (const auto& c : cases) {
    try {
      c.change();
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const SocketException& e) {
      EXPECT_STREQ(e.what(), c.text);
      EXPECT_EQ(e.ErrorCode(), 0);
      EXPECT_EQ(U8(vio.LastError()), c.text);
    }
  }
  EXPECT_EQ(vio.Port(), listener.Port());
  EXPECT_EQ(vio.Host(), u"127.0.0.1");
  EXPECT_EQ(vio.IPVersion(), ivIPv4);
}

TEST(VioTcp, SocketOptionsAreAppliedAfterConnectAndOnChange) {
  LoopbackListener listener;
  TCRVioTcp vio(u"127.0.0.1", listener.Port());
  vio.SetReceiveTimeout(7);
  vio.SetSendBuffer(65536);
  vio.Connect();
  const int sd = vio.GetSocket();
  auto intOpt = [&](int level, int opt) {
    int v = 0;
    socklen_t l = sizeof v;
    getsockopt(sd, level, opt, &v, &l);
    return v;
  };
  auto rcvTimeo = [&] {
    timeval tv{};
    socklen_t l = sizeof tv;
    getsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &tv, &l);
    return tv.tv_sec;
  };
  EXPECT_EQ(rcvTimeo(), 7);
  EXPECT_GE(intOpt(SOL_SOCKET, SO_SNDBUF), 65536);
  EXPECT_EQ(intOpt(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOpt(SOL_SOCKET, SO_KEEPALIVE), 1);
  vio.SetReceiveTimeout(0);  // removes the limit on the open socket
  EXPECT_EQ(rcvTimeo(), 0);
  vio.SetTimeout(3);
  EXPECT_EQ(rcvTimeo(), 3);
  EXPECT_EQ(vio.GetConnectionTimeout(), 3);
}

TEST(VioTcp, CloseRunsOnceAndLaterCallsReportNoSocket) {
  LoopbackListener listener;
  TCRVioTcp vio(u"127.0.0.1", listener.Port());
  int closes = 0;
  vio.SetOnClose([&](TCRVio& sender) {
    EXPECT_EQ(&sender, &vio);
    ++closes;
  });
  vio.Connect();
  vio.Close();
  vio.Close();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(vio.Connected());
  uint8_t b[4] = {};
  EXPECT_THROW(vio.ReadNoWait(b, 0, 4), SocketException);
  EXPECT_THROW(vio.WaitForData(0), SocketException);
  EXPECT_THROW(vio.GetAvailable(), SocketException);
  EXPECT_EQ(vio.Write(b, 0, 4), 0);
  EXPECT_EQ(U8(vio.LastError()), "Error on data writing to the connection: Invalid socket");
  // A closed object connects again.
  EXPECT_TRUE(vio.TryConnect());
}

TEST(VioTcp, WaitForDataWorksForDescriptorsAbove1024) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit too low";
  std::vector<int> filler;
  while (filler.empty() || filler.back() < 1100) filler.push_back(dup(0));
  LoopbackListener listener;
  TCRVioTcp vio(u"127.0.0.1", listener.Port());
  vio.Connect();
  ASSERT_GT(vio.GetSocket(), 1024);
  int peer = listener.Accept();
  EXPECT_FALSE(vio.WaitForData(50));
  EXPECT_EQ(vio.GetAvailable(), 0);
  ASSERT_TRUE(kwtest::WriteAll(peer, "a", 1));
  EXPECT_TRUE(vio.WaitForData(2000));
  EXPECT_EQ(vio.GetAvailable(), 1);
  close(peer);
  for (int fd : filler) close(fd);
}

TEST(VioBuffering, SmallReadsRefillTheBufferLargeReadsBypassIt) {
  ScriptedVio vio;
  vio.TryConnect();
  vio.readResults = {5000};
  std::vector<uint8_t> buf(4096);
  // 2047 bytes: one refill of the whole buffer, which keeps the rest.
  EXPECT_EQ(vio.Read(buf.data(), 0, 2047), 2047);
  EXPECT_EQ(vio.readRequests, (std::vector<int32_t>{TCRVio::kReadBufferSize}));
  EXPECT_EQ(vio.BufferedCount(), 5000 - 2047);
  EXPECT_EQ(buf[2046], uint8_t(2046));
  // Draining the rest needs no further call.
  EXPECT_EQ(vio.Read(buf.data(), 0, 5000 - 2047), 5000 - 2047);
  EXPECT_EQ(vio.readRequests.size(), 1u);
  EXPECT_EQ(buf[0], uint8_t(2047));
  // 2048 bytes with an empty buffer go straight to the caller's buffer.
  vio.readResults = {1000, 1048};
  EXPECT_EQ(vio.Read(buf.data(), 0, 2048), 2048);
  EXPECT_EQ(vio.readRequests, (std::vector<int32_t>{TCRVio::kReadBufferSize, 2048, 1048}));
  EXPECT_EQ(vio.BufferedCount(), 0);
}

TEST(VioBuffering, FailedRefillReturnsWhatWasDelivered) {
  ScriptedVio vio;
  vio.TryConnect();
  vio.readResults = {10, -1};
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(vio.Read(buf.data(), 0, 4), 4);
  EXPECT_EQ(vio.Read(buf.data(), 0, 100), 6);
  EXPECT_EQ(vio.LastErrorCode(), 5);
}

TEST(VioBuffering, WriteRetriesThreeZeroWritesButStopsAtAnError) {
  const uint8_t data[10] = {};
  struct Case {
    std::vector<int32_t> results;
    int32_t written;
    int calls;
  };
  const Case cases[] = {
      {{}, 0, 3},             // three zero writes, two pauses
      {{4, 0, 0, 6}, 10, 4},  // progress resets the attempts
      {{4, 0, 0, 0}, 4, 4},
      {{3, -1}, 3, 2},  // an error code ends it at once
  };
  for (const auto& c : cases) {
    ScriptedVio vio;
    vio.writeResults = c.results;
    EXPECT_EQ(vio.Write(data, 0, 10), c.written);
    EXPECT_EQ(vio.writeCalls, c.calls);
  }
}

// Addresses looked up before: the connect needs no lookup and no thread of
// its own, keeps to the connection timeout and reports as a connect that
// looks the host up does.
TEST(VioTcp, ConnectsToAddressesLookedUpBefore) {
  LoopbackListener good;
  FullBacklogListener hung;
  const int refused = FreePort();
  const struct {
    const char16_t* host;
    int port;
    std::string error;  // how the message begins; empty: connected
  } cases[] = {
      {u"127.0.0.1", good.Port(), ""},
      {u"127.0.0.1", refused,
       "Cannot connect to server on host '127.0.0.1':\r\nConnection refused.\r\nSocket Error Code: 111($6F)"},
      {u"127.0.0.1", hung.listener.Port(), "Cannot connect to server on host '127.0.0.1': Connection timed out"},
      {u"::1", good.Port(), "Unknown host '::1'.\r\nSocket Error Code: "},  // the lookup's failure, at the connect
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.host) + ":" + std::to_string(c.port));
    TCRVioTcp vio;
    vio.SetAddresses(LookUpHost(c.host, ivIPv4));
    vio.SetPort(c.port);
    vio.SetConnectionTimeout(1);
    EXPECT_EQ(vio.TryConnect(), c.error.empty());
    EXPECT_EQ(U8(vio.Host()), U8(c.host));
    EXPECT_EQ(U8(vio.LastError()).substr(0, c.error.size()), c.error);
  }
}

// The connection is destroyed while its abandoned connector still waits on a
// peer that never answers: the connector closes its socket and ends without
// waiting for the kernel to give up (under ASan this also shows it touched
// nothing of the freed connection).
TEST(VioTcp, AbandonedConnectorEndsWithoutAnAnswer) {
  FullBacklogListener hung;
  {
    TCRVioTcp vio(u"127.0.0.1", hung.listener.Port());
    vio.SetConnectionTimeout(1);
    EXPECT_FALSE(vio.TryConnect());
    EXPECT_EQ(U8(vio.LastError()), "Cannot connect to server on host '127.0.0.1': Connection timed out");
  }
  // Unanswered, a blocking connect stays in the kernel for about two
  // minutes; the bound here is far below that.
  for (int i = 0; i < 300 && ConnectorThreadsRunning() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ConnectorThreadsRunning(), 0) << "the abandoned connector still waits for the peer";
}

TEST(VioTcp, ConnectionTimeoutBecomesABoundedWait) {
  const std::pair<int32_t, int64_t> cases[] = {
      {1, 1000}, {30, 30000}, {2147483, 2147483000}, {2147484, INT32_MAX}, {INT32_MAX, INT32_MAX}};
  for (const auto& [seconds, ms] : cases) EXPECT_EQ(ConnectWaitMs(seconds), ms) << seconds;
}
