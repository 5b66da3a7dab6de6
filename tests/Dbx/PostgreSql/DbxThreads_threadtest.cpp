// Threads through the dlopen client against the real server: threads that
// share one connection (their calls are serialised by the connection's
// lock), objects closed by another thread than the one using them, a trace
// callback calling back into its connection, the failure messages of
// threads that share a handle, and the driver's handles taken by many
// threads at once. CI also runs these under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/DbxTestKit.h"
#include "support/PgTestEnv.h"

using namespace dbxclient;
using namespace kwtest;

namespace {

constexpr int kRows = 200;
const char16_t* const kSql = u"SELECT g, repeat('x', g % 20)::varchar(20) AS t FROM generate_series(1, 200) g";
constexpr int64_t kSum = int64_t{kRows} * (kRows + 1) / 2;

// Failures counted across threads; the first one's text kept for the report.
struct Failures {
  std::atomic<int> Count{0};
  std::mutex Lock;
  std::string First;
  void Add(const std::string& what) {
    if (Count++ == 0) {
      std::lock_guard<std::mutex> g(Lock);
      First = what;
    }
  }
};

// Reads every row of a reader: the sum of the first column, or -1 when a
// call failed (its result in rc).
int64_t FetchSum(const DbxApi& api, DBXHandle reader, DBXResult& rc) {
  int64_t sum = 0;
  for (;;) {
    rc = api.DBXReader_Next(reader);
    if (rc == DBXErrEOF) return sum;
    if (rc != DBXErrNone) return -1;
    int32_t v = 0, isNull = 0;
    char16_t text[32];
    if ((rc = api.DBXRow_GetInt32(reader, 0, &v, &isNull)) != DBXErrNone) return -1;
    if ((rc = api.DBXRow_GetWideString(reader, 1, text, &isNull)) != DBXErrNone) return -1;
    if (std::u16string(text).size() != static_cast<size_t>(v % 20)) return -1;
    sum += v;
  }
}

// Runs body(i) in n threads at once.
template <class F>
void InThreads(int n, F body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(body, i);
  for (auto& t : threads) t.join();
}

std::vector<std::u16string> U16All(const Options& o, bool names) {
  std::vector<std::u16string> out;
  for (const auto& [n, v] : o) out.push_back(U16(names ? n : v));
  return out;
}

// DBXLoader_GetDriver with the framework's defaults and the given
// "DriverPackageLoader".
struct LoaderArgs {
  std::vector<std::u16string> Names, Values;
  std::vector<const char16_t*> N, V;
  explicit LoaderArgs(const std::string& packageLoader) {
    Options o = DefaultDriverOptions();
    for (auto& [n, v] : o)
      if (n == "DriverPackageLoader") v = packageLoader;
    Names = U16All(o, true);
    Values = U16All(o, false);
    for (size_t i = 0; i < Names.size(); ++i) {
      N.push_back(Names[i].c_str());
      V.push_back(Values[i].c_str());
    }
  }
  DBXResult Get(const DbxApi& api, DBXHandle* driver) const {
    return api.DBXLoader_GetDriver(static_cast<int32_t>(N.size()), N.data(), V.data(), nullptr, driver);
  }
};

}  // namespace

// Threads that share one connection: each makes, runs, reads and closes its
// own commands, or runs commands made before the threads started; with
// FetchAll off the rows come through the connection's second session.
TEST(DbxThreads, ThreadsShareOneConnection) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  const struct {
    int Threads;
    bool CommandsMadeFirst;
    int Rounds;
    const char* FetchAll;
  } cases[] = {{2, false, 30, "True"},
               {8, false, 10, "True"},
               {2, true, 30, "True"},
               {8, true, 10, "True"},
               {8, false, 10, "False"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Threads) + (c.CommandsMadeFirst ? " threads, commands made first" : " threads") +
                 ", FetchAll " + c.FetchAll);
    DbxSession s(DbxConnOptions("kw_trust", {{"FetchAll", c.FetchAll}}));
    const DBXHandle conn = s.conn.Handle();
    std::vector<DBXHandle> made(static_cast<size_t>(c.Threads), nullptr);
    if (c.CommandsMadeFirst) {
      for (auto& cmd : made) ASSERT_EQ(api.DBXConnection_CreateCommand(conn, u"Dbx.SQL", &cmd), DBXErrNone);
    }
    Failures failures;
    InThreads(c.Threads, [&](int t) {
      for (int round = 0; round < c.Rounds; ++round) {
        DBXHandle cmd = made[static_cast<size_t>(t)], reader = nullptr;
        if (!cmd && api.DBXConnection_CreateCommand(conn, u"Dbx.SQL", &cmd) != DBXErrNone)
          return failures.Add("CreateCommand");
        DBXResult rc = api.DBXCommand_ExecuteImmediate(cmd, kSql, &reader);
        if (rc != DBXErrNone || !reader)
          return failures.Add("ExecuteImmediate " + std::to_string(rc) + ": " + DbxLib().ErrorMessage(cmd, rc));
        const int64_t sum = FetchSum(api, reader, rc);
        if (sum != kSum) return failures.Add("fetch: sum " + std::to_string(sum) + ", result " + std::to_string(rc));
        if (api.DBXBase_Close(reader) != DBXErrNone) return failures.Add("close reader");
        if (!c.CommandsMadeFirst && api.DBXBase_Close(cmd) != DBXErrNone) return failures.Add("close command");
      }
    });
    EXPECT_EQ(failures.Count.load(), 0) << failures.First;
    for (DBXHandle cmd : made) {
      if (cmd) {
        EXPECT_EQ(api.DBXBase_Close(cmd), DBXErrNone);
      }
    }
    // The connection still works for one thread.
    Command cmd(s.conn);
    auto r = cmd.ExecuteImmediate("SELECT 41 + 1");
    ASSERT_TRUE(r && r->Next());
    EXPECT_EQ(r->Get(0).Text, "42");
  }
}

// Threads that share one connection: one runs transactions (BEGIN, INSERT,
// COMMIT) while the others read with FetchAll off. A plain SELECT read inside
// the other thread's transaction comes from a cursor of that transaction:
// when it ended, its reader fails with a message saying so, and never makes
// the next transaction fail, so every transaction commits. A result the
// server sends whole is read whole.
TEST(DbxThreads, ReadersWithFetchAllOffBesideAnotherThreadsTransactions) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string table = ProcessName("dbx_thr");
  pq.Exec("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table + " (x int)");
  const std::u16string insert = U16("INSERT INTO " + table + " VALUES (1)");
  const std::u16string sql[] = {kSql, u"(" + std::u16string(kSql) + u")"};
  constexpr int kTransactions = 60, kReaders = 3;
  DbxSession s(DbxConnOptions("kw_trust", {{"FetchAll", "False"}}));
  const DBXHandle conn = s.conn.Handle();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  Failures failures;
  InThreads(kReaders + 1, [&](int t) {
    DBXHandle cmd = nullptr;
    if (api.DBXConnection_CreateCommand(conn, u"Dbx.SQL", &cmd) != DBXErrNone) {
      done = true;
      return failures.Add("CreateCommand");
    }
    if (t == 0) {
      for (int n = 0; n < kTransactions; ++n) {
        DBXHandle tx = nullptr, none = nullptr;
        if (api.DBXConnection_BeginTransaction(conn, &tx, 0) != DBXErrNone ||
            api.DBXCommand_ExecuteImmediate(cmd, insert.c_str(), &none) != DBXErrNone ||
            api.DBXConnection_Commit(conn, tx) != DBXErrNone) {
          failures.Add("transaction " + std::to_string(n) + ": " + DbxLib().ErrorMessage(conn, DBXErrDriverException) +
                       " / " + DbxLib().ErrorMessage(cmd, DBXErrDriverException));
          break;
        }
      }
      done = true;
    } else {
      // Each reader reads at least once, also when the transactions are over.
      for (int n = 0; n == 0 || !done; ++n) {
        DBXHandle reader = nullptr;
        const std::u16string& text = sql[t % 2];
        DBXResult rc = api.DBXCommand_ExecuteImmediate(cmd, text.c_str(), &reader);
        if (rc != DBXErrNone || !reader) {
          failures.Add("execute: " + DbxLib().ErrorMessage(cmd, rc));
          break;
        }
        const int64_t sum = FetchSum(api, reader, rc);
        const std::string message = sum == kSum ? "" : DbxLib().ErrorMessage(reader, rc);
        // Only a cursor's reader may be cut off, and only with its transaction.
        if (sum != kSum && (t % 2 || message.find("ended with its transaction") == std::string::npos)) {
          failures.Add("read: " + std::to_string(sum) + " " + message);
          break;
        }
        ++reads;
        api.DBXBase_Close(reader);
      }
    }
    api.DBXBase_Close(cmd);
  });
  EXPECT_EQ(failures.Count.load(), 0) << failures.First;
  EXPECT_GE(reads.load(), kReaders);
  EXPECT_EQ(pq.Value("SELECT count(*) FROM " + table), std::to_string(kTransactions));
  pq.Exec("DROP TABLE " + table);
}

// The connection, a command or a reader closed by another thread while a
// thread reads through them: the reading thread's calls end with a result
// (the closed handle, or the connection's absence), never on freed memory.
TEST(DbxThreads, ClosedFromAnotherThreadWhileInUse) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  enum Target { kConnection, kCommand, kReader };
  for (Target target : {kConnection, kCommand, kReader}) {
    SCOPED_TRACE(target == kConnection ? "connection" : target == kCommand ? "command" : "reader");
    DbxSession s;
    const DBXHandle conn = s.conn.Handle();
    constexpr int kWorkers = 2;
    std::vector<DBXHandle> cmds(kWorkers, nullptr);
    for (auto& cmd : cmds) ASSERT_EQ(api.DBXConnection_CreateCommand(conn, u"Dbx.SQL", &cmd), DBXErrNone);
    std::atomic<DBXHandle> reader0{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    Failures unexpected;
    std::thread closer([&] {
      while (rounds < 4) std::this_thread::yield();
      if (target == kConnection) api.DBXBase_Close(conn);
      if (target == kCommand) api.DBXBase_Close(cmds[0]);
      if (target == kReader) api.DBXBase_Close(reader0.load());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop = true;
    });
    InThreads(kWorkers, [&](int t) {
      while (!stop) {
        DBXHandle reader = nullptr;
        DBXResult rc = api.DBXCommand_ExecuteImmediate(cmds[static_cast<size_t>(t)], kSql, &reader);
        if (rc == DBXErrNone && t == 0) reader0 = reader;
        if (rc == DBXErrNone) FetchSum(api, reader, rc);
        ++rounds;
        // Closed under it: a handle that is no longer valid (4), or a
        // command or reader whose connection was closed (65535).
        if (rc != DBXErrEOF && rc != DBXErrInvalidHandle && rc != DBXErrDriverException)
          unexpected.Add("result " + std::to_string(rc));
      }
    });
    closer.join();
    EXPECT_EQ(unexpected.Count.load(), 0) << unexpected.First;
    if (target == kConnection) {
      // Commands of the closed connection answer with a message until closed.
      DBXHandle reader = nullptr;
      EXPECT_EQ(api.DBXCommand_ExecuteImmediate(cmds[1], u"SELECT 1", &reader), DBXErrDriverException);
      EXPECT_NE(DbxLib().ErrorMessage(cmds[1], DBXErrDriverException).find("connection"), std::string::npos);
    }
    for (size_t i = 0; i < cmds.size(); ++i)
      EXPECT_EQ(api.DBXBase_Close(cmds[i]), i == 0 && target == kCommand ? DBXErrInvalidHandle : DBXErrNone);
  }
}

namespace {

// A trace callback that calls back into its own connection.
struct CallBack {
  const DbxApi* Api = nullptr;
  DBXHandle Conn = nullptr;
  int Calls = 0;
  DBXResult PropertyResult = 0xFFFF, CloseResult = 0;
  std::u16string Schema;
};

int32_t CallingBack(void* handle, int32_t, const char16_t*) {
  auto* cb = static_cast<CallBack*>(handle);
  ++cb->Calls;
  char16_t buf[64] = {};
  cb->PropertyResult = cb->Api->DBXConnection_GetVendorProperty(cb->Conn, u"SchemaName", buf, sizeof buf);
  cb->Schema = buf;
  cb->CloseResult = cb->Api->DBXBase_Close(cb->Conn);
  return 0;
}

}  // namespace

// The callback runs inside a call that holds the connection's lock: calling
// back from the same thread does not wait for itself, and closing the
// connection there (it is in use by the call) is refused.
TEST(DbxThreads, TraceCallbackCallsBackIntoItsConnection) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  Driver d(DbxLib());
  Connection conn(d);
  CallBack cb;
  cb.Api = &api;
  cb.Conn = conn.Handle();
  ASSERT_EQ(api.DBXConnection_SetCallbackEvent(conn.Handle(), &cb, &CallingBack), DBXErrNone);
  conn.ConnectOrThrow(DbxConnOptions());
  Command cmd(conn);
  auto r = cmd.ExecuteImmediate("SELECT 7");
  EXPECT_GE(cb.Calls, 2);  // connect and execute
  EXPECT_EQ(cb.PropertyResult, DBXErrNone);
  EXPECT_EQ(cb.Schema, u"public");
  EXPECT_EQ(cb.CloseResult, DBXErrDriverException);
  EXPECT_NE(conn.LastMessage().find("cannot be closed"), std::string::npos) << conn.LastMessage();
  ASSERT_TRUE(r && r->Next());
  EXPECT_EQ(r->Get(0).Text, "7");
}

namespace {

// A failed call on a shared handle whose message says which thread made it
// and is `length` units long: a connection refuses an unknown vendor
// property (its name is in the message), a command a statement the server
// fails.
struct SharedFailure {
  const char* Kind;
  DBXResult (*Fail)(const DbxApi& api, DBXHandle handle, const std::string& tag, size_t length);
};

std::string Padded(const std::string& tag, size_t length) { return tag + std::string(length - tag.size(), 'x'); }

DBXResult UnknownProperty(const DbxApi& api, DBXHandle conn, const std::string& tag, size_t length) {
  // The message: Unknown vendor property "<name>" (26 units around the name).
  const std::u16string name = U16(Padded(tag, length - 26));
  char16_t value[8];
  return api.DBXConnection_GetVendorProperty(conn, name.c_str(), value, sizeof value);
}

DBXResult RaisedByServer(const DbxApi& api, DBXHandle cmd, const std::string& tag, size_t length) {
  // The server's message is the text raised.
  const std::u16string sql = U16("DO $$BEGIN RAISE EXCEPTION '" + Padded(tag, length) + "'; END$$");
  DBXHandle reader = nullptr;
  return api.DBXCommand_ExecuteImmediate(cmd, sql.c_str(), &reader);
}

// DBXBase_GetErrorMessage into a buffer of told units and a NUL, with a
// guard zone behind it: a copy longer than the length told writes into the
// zone (overrun).
std::string CopyMessage(const DbxApi& api, DBXHandle handle, int64_t told, bool& overrun) {
  constexpr size_t kGuard = 8192;
  std::vector<char16_t> buf(static_cast<size_t>(told) + 1 + kGuard, u'#');
  api.DBXBase_GetErrorMessage(handle, DBXErrDriverException, buf.data());
  overrun = false;
  for (size_t i = static_cast<size_t>(told) + 1; i < buf.size(); ++i) overrun = overrun || buf[i] != u'#';
  return U8(std::u16string(buf.begin(), std::find(buf.begin(), buf.begin() + told + 1, u'\0')));
}

// The calling thread's message on a handle, read as the framework reads it:
// the length, then the text.
std::string ReadOwnMessage(const DbxApi& api, DBXHandle handle, int64_t& told, bool& overrun) {
  told = -1;
  if (api.DBXBase_GetErrorMessageLength(handle, DBXErrDriverException, &told) != DBXErrNone || told < 0) return {};
  return CopyMessage(api, handle, told, overrun);
}

}  // namespace

// Threads that share a connection or a command each read the message of
// their own last failure on it, and a copy never runs past the length the
// reading thread was told, when another thread's failure comes between the
// length and the text (A is told 56 units, then B fails with 3000).
TEST(DbxThreads, EachThreadReadsItsOwnFailureMessage) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  const SharedFailure failures[] = {{"connection", &UnknownProperty}, {"command", &RaisedByServer}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.Kind);
    DbxSession s;
    Command cmd(s.conn);
    const DBXHandle handle = std::string(f.Kind) == "connection" ? s.conn.Handle() : cmd.Handle();
    std::barrier step(2);
    std::string readA, readB;
    int64_t toldA = 0, toldB = 0;
    bool overrunA = false, overrunB = false;
    std::thread a([&] {
      EXPECT_NE(f.Fail(api, handle, "A", 56), DBXErrNone);
      EXPECT_EQ(api.DBXBase_GetErrorMessageLength(handle, DBXErrDriverException, &toldA), DBXErrNone);
      step.arrive_and_wait();  // B fails
      step.arrive_and_wait();
      readA = CopyMessage(api, handle, toldA, overrunA);
    });
    std::thread b([&] {
      step.arrive_and_wait();
      EXPECT_NE(f.Fail(api, handle, "B", 3000), DBXErrNone);
      step.arrive_and_wait();
      readB = ReadOwnMessage(api, handle, toldB, overrunB);
    });
    a.join();
    b.join();
    EXPECT_FALSE(overrunA);
    EXPECT_FALSE(overrunB);
    EXPECT_EQ(toldA, 56);
    EXPECT_EQ(toldB, 3000);
    EXPECT_NE(readA.find(Padded("A", 20)), std::string::npos) << readA;
    EXPECT_NE(readB.find(Padded("B", 2000)), std::string::npos) << readB.substr(0, 80);

    // Many threads failing and reading at once.
    constexpr int kThreads = 4, kRounds = 25;
    Failures wrong;
    InThreads(kThreads, [&](int t) {
      for (int round = 0; round < kRounds; ++round) {
        const std::string tag = "T" + std::to_string(t) + "R" + std::to_string(round) + "_";
        const size_t length = 60 + 40 * static_cast<size_t>((t + round) % 4);
        if (f.Fail(api, handle, tag, length) == DBXErrNone) return wrong.Add("no failure");
        int64_t told = 0;
        bool overrun = false;
        const std::string text = ReadOwnMessage(api, handle, told, overrun);
        if (overrun || told != static_cast<int64_t>(length) || text.find(Padded(tag, 20)) == std::string::npos)
          return wrong.Add(tag + " read \"" + text.substr(0, 60) + "\" told " + std::to_string(told));
      }
    });
    EXPECT_EQ(wrong.Count.load(), 0) << wrong.First;
  }
}

// Threads asking for a fresh driver at the same moment get one handle for
// it, and none of their handles answers once the driver is freed.
TEST(DbxThreads, FreshDriverFromManyThreadsHasOneHandle) {
  const auto& api = DbxLib().Api();
  const LoaderArgs loader("TDBXDynalinkDriverLoader,DBXCommonDriver230.bpl");
  constexpr int kThreads = 8, kRounds = 250;
  for (bool oldEntry : {false, true}) {
    SCOPED_TRACE(oldEntry ? "getSQLDriverPostgreSQL" : "DBXLoader_GetDriver");
    std::vector<DBXHandle> got(kThreads);
    int split = 0, alive = 0;
    std::barrier sync(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          sync.arrive_and_wait();
          got[t] = nullptr;
          if (oldEntry)
            api.getSQLDriverPostgreSQL(u"", u"", &got[t]);
          else
            loader.Get(api, &got[t]);
          sync.arrive_and_wait();
        }
      });
    for (int round = 0; round < kRounds; ++round) {
      sync.arrive_and_wait();
      sync.arrive_and_wait();
      for (DBXHandle h : got) split += h != got[0];
      // The loaders' references, or the old entry's none: one close frees it.
      for (int t = 0; t < (oldEntry ? 1 : kThreads); ++t) api.DBXBase_Close(got[t]);
      for (DBXHandle h : got) {
        DBXHandle conn = nullptr;
        if (api.DBXDriver_CreateConnection(h, &conn) != DBXErrInvalidHandle) {
          ++alive;
          api.DBXBase_Close(conn);
        }
      }
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(split, 0) << "handles other than the first one's";
    EXPECT_EQ(alive, 0) << "handles answering after the driver was freed";
  }
}

// Two loaders naming different framework versions at once: each loader's
// connections serve its own version (an int8 column is a FmtBcd for 230 and
// a Bcd for the old framework, 110), also while both make connections in
// threads of their own.
TEST(DbxThreads, EachLoaderKeepsItsFrameworkVersion) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  const struct {
    const char* PackageLoader;
    int64_t Int8Type;
  } loaders[] = {{"TDBXDynalinkDriverLoader,DBXCommonDriver230.bpl", DBXTypeFmtBcd},
                 {"TDBXDynalinkDriverLoader", DBXTypeBcd}};
  DBXHandle drivers[2] = {};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(LoaderArgs(loaders[i].PackageLoader).Get(api, &drivers[i]), DBXErrNone);
  EXPECT_NE(drivers[0], drivers[1]);
  Failures failures;
  auto check = [&](int i) {
    DBXHandle conn = nullptr;
    if (api.DBXDriver_CreateConnection(drivers[i], &conn) != DBXErrNone) return failures.Add("CreateConnection");
    const Options o = DbxConnOptions();
    const std::vector<std::u16string> n = U16All(o, true), v = U16All(o, false);
    std::vector<const char16_t*> np, vp;
    for (size_t k = 0; k < n.size(); ++k) {
      np.push_back(n[k].c_str());
      vp.push_back(v[k].c_str());
    }
    DBXHandle cmd = nullptr, reader = nullptr;
    int64_t type = -1, sub = 0, len = 0, prec = 0, scale = 0, flags = 0;
    char16_t name[129];
    if (api.DBXConnection_Connect(conn, static_cast<int32_t>(np.size()), np.data(), vp.data()) != DBXErrNone ||
        api.DBXConnection_CreateCommand(conn, u"Dbx.SQL", &cmd) != DBXErrNone ||
        api.DBXCommand_ExecuteImmediate(cmd, u"SELECT 1::int8", &reader) != DBXErrNone ||
        api.DBXReader_GetColumnMetadata(reader, 0, name, &type, &sub, &len, &prec, &scale, &flags) != DBXErrNone)
      failures.Add("query through " + std::string(loaders[i].PackageLoader));
    else if (type != loaders[i].Int8Type)
      failures.Add(std::string(loaders[i].PackageLoader) + ": int8 reported as type " + std::to_string(type));
    api.DBXBase_Close(cmd);
    api.DBXBase_Close(conn);
  };
  check(0);
  check(1);
  EXPECT_EQ(failures.Count.load(), 0) << failures.First;
  InThreads(4, [&](int t) {
    for (int round = 0; round < 10; ++round) check(t % 2);
  });
  EXPECT_EQ(failures.Count.load(), 0) << failures.First;
  for (DBXHandle d : drivers) EXPECT_EQ(api.DBXBase_Close(d), DBXErrNone);
}
