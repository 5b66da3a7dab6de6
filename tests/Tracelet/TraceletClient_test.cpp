#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <climits>
#include <set>
#include <thread>

#include "Platform/LibInit.h"
#include "Tracelet/TraceletClient.h"
#include "support/TestMonitor.h"

using namespace kw;
using kwtest::MonConnection;
using kwtest::MonMessage;
using kwtest::TestMonitor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string ExePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// The client bounds a connect attempt by its send timeout (a second by
// default) and, after a failed one, drops every message for the reconnect
// interval. A loopback connect on a loaded machine can take longer than a
// second, so the tests give it all the time it needs: the test monitor
// answers every connect at once, accepting or refusing it, so the bound
// never decides anything here.
constexpr uint32_t kPatientSendTimeout = 60000;

void Configure(TTracelet& t, const TestMonitor& monitor, uint32_t reconnectMs = 5000) {
  t.SetCaption(u"QUILLET");
  t.SetHost(u"127.0.0.1");
  t.SetPort(monitor.Port());
  t.SetReconnectTimeout(reconnectMs);
  t.SetSendTimeout(kPatientSendTimeout);
}

// Only a guard against a test that would otherwise hang: every wait below
// ends on a condition long before it.
constexpr auto kPatience = 60s;

// Waits until the sender has handled (sent or dropped) every queued message.
bool Drained(const TTracelet& t) {
  for (const auto until = Clock::now() + kPatience; Clock::now() < until; std::this_thread::sleep_for(1ms))
    if (t.QueuedCount() == 0) return true;
  return false;
}

TMonitorEvent Event(int32_t kind, const char16_t* sql) {
  TMonitorEvent e;
  e.EventType = kind;
  e.Description = UString(u"Execute: ") + sql;
  e.SQL = sql;
  e.ObjectID = 77;
  e.ObjectName = u"Cursor (77)";
  e.ObjectType = 4;
  return e;
}

size_t CountType(const std::vector<MonConnection>& cs, int32_t type) {
  size_t n = 0;
  for (const auto& c : cs)
    for (const auto& m : c.Messages) n += m.Type == type;
  return n;
}

// Every connection opens with the start-up message, before any ping.
void ExpectStartupFirst(const std::vector<MonConnection>& cs) {
  for (const auto& c : cs) {
    if (c.Messages.empty()) continue;
    const MonMessage& m = c.Messages.front();
    EXPECT_EQ(m.Type, 2);
    EXPECT_EQ(m.ProcessId, 0);
    EXPECT_EQ(m.EventType, 0);
    EXPECT_EQ(m.Description, "QUILLET monitoring is started");
    EXPECT_EQ(m.ExeName, ExePath());
  }
}

bool ClosedAfterFinish(const std::vector<MonConnection>& cs) {
  return cs.size() == 1 && cs[0].Closed && !cs[0].Messages.empty() && cs[0].Messages.back().Type == 1;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

TEST(TraceletClient, LiveSessionFromStartupToFinish) {
  TestMonitor monitor;
  monitor.Start();
  TTracelet t;
  Configure(t, monitor);
  t.Startup();
  TMonitorEvent a = Event(10, u"select '\u00e9\u20ac'");
  a.Params = {{u"1", u"String[3]", u"IN", u"'abc'"}};
  t.SendEventStart(a);
  a.RowsAffected = 3;
  t.SendEventEnd(a);
  TMonitorEvent b = Event(8, u"select 2");
  t.SendEventStart(b);
  // An end from a caller that never got an id reports the last issued one.
  TMonitorEvent failed = Event(10, u"");
  failed.Failed = true;
  failed.ErrorText = u"boom";
  t.SendEventEnd(failed);
  t.Finish();

  ASSERT_TRUE(monitor.WaitFor([](const std::vector<MonConnection>& cs) { return ClosedAfterFinish(cs); }));
  t.Stop();
  const auto cs = monitor.Connections();
  EXPECT_TRUE(monitor.Errors().empty());
  ASSERT_EQ(cs.size(), 1u);
  ExpectStartupFirst(cs);
  const auto& all = cs[0].Messages;
  // Each message after the start-up is preceded by two pings; the finish
  // message by one (it never opens a connection of its own).
  std::vector<int32_t> types;
  for (const auto& m : all) types.push_back(m.Type);
  EXPECT_EQ(types, (std::vector<int32_t>{2, 6, 6, 4, 6, 6, 5, 6, 6, 4, 6, 6, 5, 6, 1}));

  const auto msgs = WithoutPings(cs[0]);
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[1].EventID, a.EventID);
  EXPECT_EQ(msgs[1].SQL, "select '\xC3\xA9\xE2\x82\xAC'");
  EXPECT_EQ(msgs[1].Description, "Execute: select '\xC3\xA9\xE2\x82\xAC'");
  EXPECT_EQ(msgs[1].ObjectName, "Cursor (77)");
  ASSERT_EQ(msgs[1].Params.size(), 1u);
  EXPECT_EQ(msgs[1].Params[0].Value, "'abc'");
  EXPECT_EQ(msgs[2].EventID, a.EventID);
  EXPECT_EQ(msgs[2].RowsAffected, 3);
  EXPECT_EQ(msgs[2].Failed, 0);
  EXPECT_GE(msgs[2].Time - msgs[1].Time, 0u);
  EXPECT_GT(b.EventID, a.EventID);
  EXPECT_EQ(msgs[3].EventID, b.EventID);
  EXPECT_EQ(msgs[4].EventID, b.EventID);  // last issued
  EXPECT_EQ(msgs[4].Failed, 1);
  EXPECT_EQ(msgs[4].ErrorText, "boom");
  EXPECT_EQ(msgs[5].Type, 1);
  EXPECT_EQ(msgs[5].EventType, 1);
  EXPECT_EQ(msgs[5].Description, "QUILLET monitoring is finished");
}

TEST(TraceletClient, AbsentMonitorCostsOneBoundedWaitThenNothing) {
  TestMonitor monitor;  // port reserved, nobody listens
  TTracelet t;
  Configure(t, monitor);
  t.SetSendTimeout(TSocketMessagePacker::kDefaultSendTimeout);  // the bounds under test
  auto start = Clock::now();
  TMonitorEvent e = Event(2, u"");
  t.SendEventStart(e);
  EXPECT_LT(Seconds(Clock::now() - start), 3.0);
  start = Clock::now();
  for (int i = 0; i < 200; ++i) t.SendEvent(e);
  EXPECT_LT(Seconds(Clock::now() - start), 2.0);
  EXPECT_EQ(t.LastEventID(), 201);
  start = Clock::now();
  t.Stop();
  EXPECT_LT(Seconds(Clock::now() - start), 5.0);
}

TEST(TraceletClient, LateAndRestartedMonitorGetsStartupFirst) {
  TestMonitor monitor;
  TTracelet t;
  Configure(t, monitor, 200);
  t.Startup();  // nobody listens: dropped
  monitor.Start();
  // Events keep coming; after the reconnect pause one of them connects.
  // Counted are the connections that carried an event, not the accepted ones.
  auto sendUntil = [&](size_t connections) {
    const auto carried = [&](const std::vector<MonConnection>& cs) {
      size_t n = 0;
      for (const auto& c : cs) n += CountType({c}, 5) > 0;
      return n >= connections;
    };
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      TMonitorEvent e = Event(10, u"select 1");
      t.SendEvent(e);
      if (monitor.WaitFor(carried, 50ms)) return true;
    }
    return false;
  };
  ASSERT_TRUE(sendUntil(1));
  monitor.Stop();
  monitor.Start();
  ASSERT_TRUE(sendUntil(2));
  t.Stop();
  const auto cs = monitor.Connections();
  EXPECT_TRUE(monitor.Errors().empty());
  ASSERT_GE(cs.size(), 2u);
  ExpectStartupFirst(cs);
}

TEST(TraceletClient, FinishNeedsALiveConnection) {
  TestMonitor monitor;
  TTracelet t;
  Configure(t, monitor, 200);
  t.Startup();
  t.Finish();               // nobody listens: dropped, and it opens no connection later
  ASSERT_TRUE(Drained(t));  // both handled before anyone listens
  monitor.Start();
  const auto started = [](const std::vector<MonConnection>& cs) { return CountType(cs, 4) > 0; };
  for (const auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
    TMonitorEvent e = Event(2, u"");
    t.SendEventStart(e);
    if (monitor.WaitFor(started, 50ms)) break;
  }
  t.Stop();
  const auto cs = monitor.Connections();
  ASSERT_EQ(cs.size(), 1u);
  ExpectStartupFirst(cs);
  EXPECT_EQ(CountType(cs, 1), 0u);
  EXPECT_GT(CountType(cs, 4), 0u);
}

TEST(TraceletClient, FullQueueDropsWithoutBlocking) {
  TestMonitor monitor;
  monitor.Start();
  TTracelet t;
  Configure(t, monitor);
  t.Startup();
  ASSERT_TRUE(monitor.WaitFor([](const std::vector<MonConnection>& cs) { return CountType(cs, 2) == 1; }));
  // The start-up message leaves its slot only after the monitor has it.
  ASSERT_TRUE(Drained(t));
  t.PauseSending(true);
  const auto start = Clock::now();
  int accepted = 0;
  std::vector<bool> results;
  for (int i = 0; i < 1001; ++i) {
    auto msg = std::make_shared<TEventStartMessage>();
    msg->EventType = 10;
    msg->EventID = i + 1;
    results.push_back(t.EnqueueMessage(msg));
    accepted += results.back();
  }
  EXPECT_LT(Seconds(Clock::now() - start), 2.0);
  EXPECT_EQ(accepted, 1000);
  EXPECT_FALSE(results.back());
  t.PauseSending(false);
  ASSERT_TRUE(monitor.WaitFor([](const std::vector<MonConnection>& cs) { return CountType(cs, 4) == 1000; }));
  const auto msgs = WithoutPings(monitor.Connections()[0]);
  ASSERT_EQ(msgs.size(), 1001u);
  for (size_t i = 1; i < msgs.size(); ++i) EXPECT_EQ(msgs[i].EventID, static_cast<int32_t>(i));
  t.Stop();
}

TEST(TraceletClient, ManyThreadsQueueAtOnce) {
  TestMonitor monitor;
  monitor.Start();
  TTracelet t;
  Configure(t, monitor);
  t.Startup();
  constexpr int kThreads = 8, kEvents = 200;
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  std::vector<std::vector<int32_t>> ids(kThreads);
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&, k] {
      sync.arrive_and_wait();
      for (int i = 0; i < kEvents; ++i) {
        TMonitorEvent e = Event(10, u"select 1");
        t.SendEventStart(e);
        ids[k].push_back(e.EventID);
        t.SendEventEnd(e);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.LastEventID(), kThreads * kEvents);
  std::set<int32_t> unique;
  for (const auto& v : ids) {
    unique.insert(v.begin(), v.end());
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));  // increasing per thread
  }
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEvents));
  // A full ring would drop the finish message too.
  ASSERT_TRUE(Drained(t));
  t.Finish();
  ASSERT_TRUE(monitor.WaitFor([](const std::vector<MonConnection>& cs) { return CountType(cs, 1) == 1; }));
  t.Stop();
  // What arrived is well-formed; each start came once and before its end
  // (a full ring may drop either of the two).
  EXPECT_TRUE(monitor.Errors().empty());
  const auto cs = monitor.Connections();
  ASSERT_EQ(cs.size(), 1u);
  std::set<int32_t> started, ended;
  for (const auto& m : WithoutPings(cs[0])) {
    if (m.Type == 4) {
      EXPECT_TRUE(started.insert(m.EventID).second);
      EXPECT_FALSE(ended.count(m.EventID));
    } else if (m.Type == 5) {
      EXPECT_TRUE(ended.insert(m.EventID).second);
      EXPECT_TRUE(unique.count(m.EventID));
    }
  }
  EXPECT_GT(started.size(), 0u);
}

TEST(TraceletClient, TeardownIsBoundedWhateverTheMonitorDoes) {
  enum class Peer { Live, Absent, Stalled };
  for (Peer peer : {Peer::Live, Peer::Absent, Peer::Stalled}) {
    SCOPED_TRACE(static_cast<int>(peer));
    TestMonitor monitor;
    if (peer == Peer::Live) monitor.Start();
    if (peer == Peer::Stalled) monitor.Start(TestMonitor::Mode::Stall);
    auto t = std::make_unique<TTracelet>();
    Configure(*t, monitor);
    t->SetSendTimeout(60000);  // only the teardown can end a stalled write
    t->Startup();
    // The finish message needs a live connection, and the teardown opens
    // none: connected first.
    if (peer == Peer::Live) {
      ASSERT_TRUE(monitor.WaitFor([](const std::vector<MonConnection>& cs) { return CountType(cs, 2) == 1; }));
    }
    if (peer == Peer::Stalled) {
      ASSERT_TRUE(monitor.WaitFor([](const std::vector<MonConnection>& cs) { return cs.size() == 1; }));
      // Far more than the socket buffers hold: the sender is in a blocked
      // write when the teardown begins or gets into one during it.
      TMonitorEvent big = Event(10, u"");
      big.SQL = UString(30000, u'x');
      for (int i = 0; i < 300; ++i) t->SendEvent(big);
    }
    t->Finish();
    const auto start = Clock::now();
    t.reset();
    const double took = Seconds(Clock::now() - start);
    EXPECT_LT(took, 5.0);
    // Stalled, the sender sat in a write until the stop bound ended it.
    if (peer == Peer::Stalled) {
      EXPECT_GE(took, 1.0);
    }
    if (peer == Peer::Live) {
      // The finish message arrived, then the client closed.
      ASSERT_TRUE(monitor.WaitFor([](const std::vector<MonConnection>& cs) { return ClosedAfterFinish(cs); }));
      EXPECT_TRUE(monitor.Errors().empty());
    }
  }
}

TEST(TraceletClient, ProcessWideInstanceIsCreatedOnceAndTornDownByTheLibrary) {
  constexpr int kThreads = 8;
  std::barrier sync(kThreads);
  std::vector<TTracelet*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&, k] {
      sync.arrive_and_wait();
      seen[k] = &GetTracelet();
    });
  for (auto& th : threads) th.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);

  TestMonitor monitor;
  monitor.Start();
  Configure(GetTracelet(), monitor);
  GetTracelet().Startup();
  ASSERT_TRUE(monitor.WaitFor([](const std::vector<MonConnection>& cs) { return CountType(cs, 2) == 1; }));
  // What the driver's own teardown does first, then the library's.
  GetTracelet().Finish();
  const auto start = Clock::now();
  LibraryFinalize();
  EXPECT_LT(Seconds(Clock::now() - start), 5.0);
  ASSERT_TRUE(monitor.WaitFor([](const std::vector<MonConnection>& cs) { return ClosedAfterFinish(cs); }));
}
