// The protocol client against the real test cluster.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "support/PgTestEnv.h"
#include "PostgreSql/Protocol/PgCrypt.h"
#include "PostgreSql/Protocol/PgSQLProtocol.h"
#include "support/PgProtocolKit.h"

using namespace kw;
using namespace kwtest;

namespace {

const char kPassword[] = "kwpass";

std::unique_ptr<TPgSQLProtocol30> Connect(const char* user, const char* password = kPassword,
                                          _TSSLMode ssl = _smDisable, const TSSLOptions* files = nullptr) {
  const auto& env = kwtest::PgEnv();
  auto p = std::make_unique<TPgSQLProtocol30>();
  p->SetSSLOptions(ssl, files);
  p->Connect(Utf8ToUtf16(env.host), env.port, 10, u"kwtest", Utf8ToUtf16(user), Utf8ToUtf16(password),
             u"kw-protocol-test", ivIPv4);
  p->SetTimeout(60);
  return p;
}

std::string Utf8(const UString& s) { return Utf16ToUtf8(s); }

// Cancels the query p runs from another thread, asked again every 200 ms
// until Stop: a cancel that reaches the server before the query does (on a
// loaded machine) cancels nothing.
class RepeatedCancel {
public:
  explicit RepeatedCancel(TPgSQLProtocol& p)
      : FThread([this, &p] {
          while (!FStop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (!FStop) p.RequestCancel();
          }
        }) {}
  ~RepeatedCancel() { Stop(); }
  RepeatedCancel(const RepeatedCancel&) = delete;
  RepeatedCancel& operator=(const RepeatedCancel&) = delete;
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }

private:
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace

TEST(PgProtocolServer, EveryPasswordMethod) {
  REQUIRE_PG_CLUSTER();
  for (const char* user : {"kw_trust", "kw_password", "kw_md5", "kw_scram"}) {
    auto p = Connect(user);
    EXPECT_EQ(Scalar(*p, u"SELECT current_user"), user);
    EXPECT_EQ(Scalar(*p, u"SELECT application_name FROM pg_stat_activity WHERE pid = pg_backend_pid()"),
              "kw-protocol-test");
    EXPECT_EQ(p->FMajorServerVersion, 15);
    EXPECT_EQ(int64_t(p->GetBackendPID()), std::stoll(Scalar(*p, u"SELECT pg_backend_pid()")));
    p->Disconnect();
  }
}

TEST(PgProtocolServer, WrongPasswordAndRefusedLogins) {
  REQUIRE_PG_CLUSTER();
  for (const char* user : {"kw_password", "kw_md5", "kw_scram"}) {
    EPgError e = Raised([&] { Connect(user, "not-the-Secret-77"); });
    EXPECT_EQ(e.SqlState(), u"28P01") << user;
    EXPECT_TRUE(e.IsFatalError());
    EXPECT_EQ(Utf8(e.Message()).find("not-the-Secret-77"), std::string::npos);
    EXPECT_EQ(Utf8(e.DetailMsg()).find("not-the-Secret-77"), std::string::npos);
  }
  // pg_hba "reject" and a hostssl-only role over plain TCP
  for (const char* user : {"kw_reject", "kw_ssl"}) {
    EPgError e = Raised([&] { Connect(user); });
    EXPECT_EQ(e.SqlState(), u"28000") << user;
    EXPECT_EQ(e.ErrorCode(), 28000);
  }
}

// The stored MD5 password equals "md5" + md5(password + user) (oracle: the server).
TEST(PgProtocolServer, MD5MatchesStoredPassword) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  TMD5 md5;
  std::string in = std::string(kPassword) + "kw_md5";
  TBytes d = md5.ComputeHash(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  EXPECT_EQ(Scalar(*p, u"SELECT rolpassword FROM pg_authid WHERE rolname = 'kw_md5'"),
            "md5" + BytesToHexLower(d.data(), d.size()));
}

TEST(PgProtocolServer, SeveralResultSetsNullsAndEmpties) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  TPgSQLStatement stmt;
  Collector c;
  p->ExecuteStmt(&stmt, u"SELECT NULL::text, ''::text, 'x'; SELECT 1, 2 UNION ALL SELECT 3, 4", qtUnknown);
  EXPECT_EQ(p->FetchStmt(&stmt, 25, nullptr, c.Proc()), 1);
  EXPECT_TRUE(p->HasMoreResultSets());
  EXPECT_EQ(stmt.FFieldsCount, 2);
  EXPECT_EQ(p->FetchStmt(&stmt, 25, nullptr, c.Proc()), 2);
  EXPECT_TRUE(stmt.FNoData);
  EXPECT_EQ(c.values, (std::vector<std::string>{"<null>", "", "x", "1", "2", "3", "4"}));
  EXPECT_EQ(stmt.FStmtType, u"SELECT");

  EPgError empty = Raised([&] { RunQuery(*p, u""); });
  EXPECT_EQ(empty.Message(), u"No SQL statement provided");
  EPgError div = Raised([&] { RunQuery(*p, u"SELECT 1/0"); });
  EXPECT_EQ(div.SqlState(), u"22012");
  EXPECT_FALSE(div.IsFatalError());
  EPgError missing = Raised([&] { RunQuery(*p, u"SELECT * FROM nosuch"); });
  EXPECT_EQ(missing.SqlState(), u"42P01");
  EXPECT_EQ(missing.Position(), 15);
  EXPECT_EQ(Scalar(*p, u"SELECT 'still usable'"), "still usable");
  TPgSQLStatement voidStmt;
  p->ExecuteStmt(&voidStmt, u"SELECT pg_sleep(0)", qtUnknown);
  EXPECT_TRUE(p->IsVoidFunc(&voidStmt));
  Collector drain;
  while (!voidStmt.FNoData) p->FetchStmt(&voidStmt, 25, nullptr, drain.Proc());
}

// Values far larger than the 64 KiB read buffer, split at every boundary.
TEST(PgProtocolServer, LargeValuesAcrossBufferBoundaries) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  auto v = RunQuery(*p, u"SELECT repeat('abcdefg', 150000), 'tail', repeat('z', 65531)");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].size(), 1050000u);
  EXPECT_EQ(v[0].substr(v[0].size() - 7), "abcdefg");
  EXPECT_EQ(v[1], "tail");
  EXPECT_EQ(v[2], std::string(65531, 'z'));

  // 100 MB of bytea in binary form, read in pieces straight from the stream.
  struct Bytea {
    int64_t size = -2;
    bool patternOk = true;
    void Fetch(TPgSQLNet& src, int32_t n, void*, int32_t, int32_t) {
      size = n;
      std::vector<uint8_t> chunk(1 << 20);
      int64_t at = 0;
      while (at < n) {
        int32_t take = int32_t(std::min<int64_t>(chunk.size(), n - at));
        src.ReadBytes(chunk.data(), 0, take);
        for (int32_t i = 0; i < take; ++i)
          if (chunk[size_t(i)] != uint8_t("abcdefg"[(at + i) % 7])) patternOk = false;
        at += take;
      }
    }
  } b;
  TPgSQLStatement stmt;
  p->PrepareStmt(&stmt, u"SELECT convert_to(repeat('abcdefg', 100000000 / 7 + 1), 'UTF8')", qtSelect, {});
  p->DescribeFields(&stmt)[0].FormatCode = 1;
  p->BindExecutePreparedStmt(&stmt, {});
  EXPECT_EQ(p->FetchStmt(&stmt, 1, nullptr, TFetchFieldProc::Of<&Bytea::Fetch>(&b)), 1);
  EXPECT_EQ(b.size, (100000000 / 7 + 1) * 7);
  EXPECT_TRUE(b.patternOk);
  EXPECT_EQ(p->FetchStmt(&stmt, 1, nullptr, TFetchFieldProc::Of<&Bytea::Fetch>(&b)), 0);
  p->UnPrepareStmt(&stmt);
}

TEST(PgProtocolServer, ServerSideCursorBlocks) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  RunQuery(*p, u"BEGIN");
  TPgSQLStatement stmt;
  stmt.FFetchAll = false;
  stmt.FFetchSize = 25;
  Collector c;
  p->ExecuteStmt(&stmt, u"SELECT g FROM generate_series(1, 60) g", qtSelect);
  std::vector<int32_t> blocks;
  blocks.push_back(p->FetchStmt(&stmt, 25, nullptr, c.Proc()));
  EXPECT_EQ(Scalar(*p, u"SELECT count(*) FROM pg_cursors"), "1");
  while (!stmt.FNoData) blocks.push_back(p->FetchStmt(&stmt, 25, nullptr, c.Proc()));
  EXPECT_EQ(blocks, (std::vector<int32_t>{25, 25, 10}));
  EXPECT_EQ(c.values.size(), 60u);
  EXPECT_EQ(c.values.back(), "60");
  p->CloseStmt(&stmt);
  EXPECT_EQ(Scalar(*p, u"SELECT count(*) FROM pg_cursors"), "0");
  RunQuery(*p, u"COMMIT");
}

// A new exchange while rows of the last one are unread reads them away first.
TEST(PgProtocolServer, NewQueryWhileRowsPending) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  TPgSQLStatement stmt;
  Collector c;
  p->ExecuteStmt(&stmt, u"SELECT g FROM generate_series(1, 100000) g", qtUnknown);
  EXPECT_EQ(p->FetchStmt(&stmt, 3, nullptr, c.Proc()), 3);
  EXPECT_EQ(Scalar(*p, u"SELECT 'next'"), "next");
  EXPECT_TRUE(stmt.FNoData);
  EXPECT_EQ(p->FetchStmt(&stmt, 3, nullptr, c.Proc()), 0);
}

// A cursor name from outside (a REFCURSOR value) is quoted, never pasted as SQL.
TEST(PgProtocolServer, CursorNamesAreQuoted) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  RunQuery(*p, u"BEGIN");
  RunQuery(*p, u"DECLARE \"odd \"\"name\" CURSOR FOR SELECT 7");
  TPgSQLStatement stmt;
  Collector c;
  p->ExecuteStmt(&stmt, u"odd \"name", qtCursor);
  while (!stmt.FNoData) p->FetchStmt(&stmt, 25, nullptr, c.Proc());
  EXPECT_EQ(c.values, std::vector<std::string>{"7"});
  TPgSQLStatement evil;
  EPgError e = Raised([&] { p->ExecuteStmt(&evil, u"x; DROP TABLE pg_class; --", qtCursor); });
  EXPECT_EQ(e.SqlState(), u"34000");  // no such cursor, nothing executed
  RunQuery(*p, u"ROLLBACK");
}

// Parameters in binary and text form; results asked in both forms.
TEST(PgProtocolServer, ExtendedQueryParameters) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  struct Params {
    void Bind(TPgSQLNet& d, int32_t n, TPgSQLItemDesc* desc) {
      EXPECT_EQ(desc->FormatCode, n == 0 ? 1 : 0);
      if (n == 0) {  // int4, binary
        d.WriteInt32(4);
        d.WriteInt32(40);
      } else if (n == 1) {  // text
        d.WriteInt32(1);
        d.WriteBytes("2", 0, 1);
      } else {
        d.WriteInt32(-1);  // NULL
      }
    }
  } params;
  struct Results {
    int32_t sum = 0;
    std::string text;
    int32_t nullSize = 0;
    void Fetch(TPgSQLNet& s, int32_t size, void*, int32_t, int32_t field) {
      if (field == 0) {
        EXPECT_EQ(size, 4);
        sum = s.ReadInt32();
      } else if (field == 1) {
        text = std::string(s.ReadStringView(size));
      } else {
        nullSize = size;
      }
    }
  } r;
  TPgSQLStatement stmt;
  p->PrepareStmt(&stmt, u"SELECT $1::int4 + $2::int4, ($1 * 2)::text, $3::text", qtSelect, {23, 23, 25});
  EXPECT_EQ(stmt.FParamsCount, 3);
  EXPECT_EQ(stmt.FParams[0].TypeOid, 23);
  ASSERT_EQ(stmt.FFieldsCount, 3);
  EXPECT_EQ(stmt.FFields[0].TypeOid, 23);
  auto& params0 = p->DescribeParams(&stmt);
  for (auto& par : params0) par.FormatCode = 0;
  params0[0].FormatCode = 1;
  auto& fields = p->DescribeFields(&stmt);
  fields[0].FormatCode = 1;
  fields[1].FormatCode = 0;
  fields[2].FormatCode = 0;
  p->BindExecutePreparedStmt(&stmt, TBindParamProc::Of<&Params::Bind>(&params));
  EXPECT_EQ(p->FetchStmt(&stmt, 10, nullptr, TFetchFieldProc::Of<&Results::Fetch>(&r)), 1);
  EXPECT_EQ(r.sum, 42);
  EXPECT_EQ(r.text, "80");
  EXPECT_EQ(r.nullSize, -1);
  // The statement lives on the server until unprepared.
  EXPECT_EQ(Scalar(*p, u"SELECT count(*) FROM pg_prepared_statements WHERE NOT from_sql"), "1");
  p->UnPrepareStmt(&stmt);
  EXPECT_EQ(Scalar(*p, u"SELECT count(*) FROM pg_prepared_statements WHERE NOT from_sql"), "0");
}

// A bind routine that fails sends nothing; a Parse error leaves the connection ready.
TEST(PgProtocolServer, ExtendedQueryFailures) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  struct Failing {
    void Bind(TPgSQLNet& d, int32_t, TPgSQLItemDesc*) {
      d.WriteInt32(4);
      throw ERangeError("value out of range");
    }
  } failing;
  TPgSQLStatement stmt;
  p->PrepareStmt(&stmt, u"SELECT $1::int4", qtSelect, {});
  EXPECT_THROW(p->BindExecutePreparedStmt(&stmt, TBindParamProc::Of<&Failing::Bind>(&failing)), ERangeError);
  EXPECT_EQ(p->Net().GetWriteBufferSize(), 0);
  EXPECT_EQ(p->ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Scalar(*p, u"SELECT 'ok'"), "ok");
  // A parameter count the Bind message cannot carry sends nothing either.
  stmt.FParamsCount = 70000;
  stmt.FParams.resize(70000);
  EXPECT_THROW(p->BindExecutePreparedStmt(&stmt, {}), EPgError);
  EXPECT_EQ(p->Net().GetWriteBufferSize(), 0);
  EXPECT_EQ(p->ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Scalar(*p, u"SELECT 'still ok'"), "still ok");

  TPgSQLStatement bad;
  EPgError e = Raised([&] { p->PrepareStmt(&bad, u"SELEC 1", qtUnknown, {}); });
  EXPECT_EQ(e.SqlState(), u"42601");
  EXPECT_FALSE(bad.FStatementID.empty());
  EXPECT_EQ(p->ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Scalar(*p, u"SELECT 'ok'"), "ok");
}

// A portal fetched a block at a time inside a transaction.
TEST(PgProtocolServer, SuspendedPortalBlocks) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  RunQuery(*p, u"BEGIN");
  TPgSQLStatement stmt;
  stmt.FFetchAll = false;
  stmt.FFetchSize = 25;
  Collector c;
  p->PrepareStmt(&stmt, u"SELECT g FROM generate_series(1, 60) g", qtSelect, {});
  p->BindExecutePreparedStmt(&stmt, {});
  std::vector<int32_t> blocks;
  while (!stmt.FNoData) blocks.push_back(p->FetchStmt(&stmt, 25, nullptr, c.Proc()));
  EXPECT_EQ(blocks, (std::vector<int32_t>{25, 25, 10}));
  EXPECT_EQ(c.values.back(), "60");
  // A portal that ran to its end stays open in the block until it is closed;
  // closed, it is gone for the next exchange and no fetch asks for it again.
  EXPECT_EQ(Scalar(*p, u"SELECT count(*) FROM pg_cursors"), "1");
  p->CloseStmt(&stmt);
  EXPECT_EQ(p->FetchStmt(&stmt, 25, nullptr, c.Proc()), 0);
  EXPECT_EQ(Scalar(*p, u"SELECT count(*) FROM pg_cursors"), "0");
  p->UnPrepareStmt(&stmt);
  RunQuery(*p, u"COMMIT");

  // Fetching the whole result ignores the block size, also outside a transaction.
  TPgSQLStatement all;
  all.FFetchAll = true;
  all.FFetchSize = 25;
  Collector whole;
  p->PrepareStmt(&all, u"SELECT g FROM generate_series(1, 60) g", qtSelect, {});
  p->BindExecutePreparedStmt(&all, {});
  EXPECT_EQ(p->FetchStmt(&all, 1000, nullptr, whole.Proc()), 60);
  EXPECT_TRUE(all.FNoData);
  p->UnPrepareStmt(&all);
}

// Bind and Execute as separate exchanges, twice on one prepared statement:
// each exchange reads its answer up to its own ReadyForQuery. (A portal lives
// past its Sync only inside a transaction.)
TEST(PgProtocolServer, SeparateBindAndExecute) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  RunQuery(*p, u"BEGIN");
  struct Param {
    int32_t value = 0;
    void Bind(TPgSQLNet& d, int32_t, TPgSQLItemDesc*) {
      d.WriteInt32(4);
      d.WriteInt32(value);
    }
  } param;
  TPgSQLStatement stmt;
  p->PrepareStmt(&stmt, u"SELECT $1::int4 * 2", qtSelect, {23});
  for (auto& d : p->DescribeParams(&stmt)) d.FormatCode = 1;
  for (auto& d : p->DescribeFields(&stmt)) d.FormatCode = 0;
  for (int32_t v : {21, 50}) {
    param.value = v;
    p->BindPreparedStmt(&stmt, TBindParamProc::Of<&Param::Bind>(&param));
    EXPECT_EQ(p->ProtocolState(), psIsReadyForQuery);
    p->ExecutePreparedStmt(&stmt);
    Collector c;
    EXPECT_EQ(p->FetchStmt(&stmt, 10, nullptr, c.Proc()), 1);
    EXPECT_EQ(c.values, std::vector<std::string>{std::to_string(v * 2)});
    EXPECT_TRUE(stmt.FNoData);
  }
  EXPECT_EQ(Scalar(*p, u"SELECT 'in step'"), "in step");
  p->UnPrepareStmt(&stmt);
  RunQuery(*p, u"COMMIT");
}

// With block fetching asked for, a statement sent without a cursor (not a
// SELECT, such as INSERT ... RETURNING) still ends cleanly after its rows, also
// when the last block was full.
TEST(PgProtocolServer, BlockFetchWithoutCursor) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  RunQuery(*p, u"CREATE TEMP TABLE kwret (a int)");
  TPgSQLStatement stmt;
  stmt.FFetchAll = false;
  stmt.FFetchSize = 25;
  p->ExecuteStmt(&stmt, u"INSERT INTO kwret SELECT generate_series(1, 25) RETURNING a", qtUnknown);
  Collector c;
  EXPECT_EQ(p->FetchStmt(&stmt, 25, nullptr, c.Proc()), 25);
  EXPECT_EQ(p->FetchStmt(&stmt, 25, nullptr, c.Proc()), 0);
  EXPECT_TRUE(stmt.FNoData);
  EXPECT_EQ(c.values.size(), 25u);
  EXPECT_EQ(Scalar(*p, u"SELECT count(*) FROM kwret"), "25");
}

// A statement freed while its rows are unread is detached first; the rest of
// its result is read away and never stored into it.
TEST(PgProtocolServer, DetachStatementWithRowsPending) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  auto stmt = std::make_unique<TPgSQLStatement>();
  Collector c;
  p->ExecuteStmt(stmt.get(), u"SELECT g FROM generate_series(1, 1000) g; SELECT 'second'", qtUnknown);
  EXPECT_EQ(p->FetchStmt(stmt.get(), 2, nullptr, c.Proc()), 2);
  p->DetachStmt(stmt.get());
  stmt.reset();
  EXPECT_EQ(p->ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Scalar(*p, u"SELECT 'next'"), "next");
}

TEST(PgProtocolServer, NoticesAndNotifications) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  std::vector<std::vector<std::string>> calls;
  p->FOnNotice = [&](TPgErrors& list) {
    std::vector<std::string> texts;
    for (int32_t i = 0; i < list.Count(); ++i) texts.push_back(Utf8(list.GetError(i)->Message()));
    calls.push_back(texts);
  };
  const UString twoNotices = u"DO $$BEGIN RAISE NOTICE 'one'; RAISE NOTICE 'two'; END$$";
  RunQuery(*p, twoNotices);
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"one", "two"}}));
  calls.clear();
  p->SetImmediateNotices(true);
  RunQuery(*p, twoNotices);
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"one"}, {"two"}}));

  std::vector<std::string> notes;
  int32_t pid = 0;
  p->FOnNotification = [&](const UString& name, int32_t from, const UString& payload) {
    notes.push_back(Utf8(name) + ":" + Utf8(payload));
    pid = from;
  };
  RunQuery(*p, u"LISTEN kwchan");
  auto other = Connect("kw_trust");
  RunQuery(*other, u"NOTIFY kwchan, 'from other'");
  RunQuery(*p, u"NOTIFY kwchan, 'self'");
  EXPECT_EQ(notes, (std::vector<std::string>{"kwchan:from other", "kwchan:self"}));
  EXPECT_EQ(pid, p->GetBackendPID());
}

// What the server reports while a statement marked sensitive has its
// result read is marked so, whenever that is read: its notices and error
// read away when it is detached, and that error raised by the exchange
// after it. Another statement's reports are not.
TEST(PgProtocolServer, ReportsReadForASensitiveStatementAreMarked) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  std::vector<std::pair<std::string, bool>> notices;
  p->FOnNotice = [&](TPgErrors& list) {
    for (int32_t i = 0; i < list.Count(); ++i)
      notices.emplace_back(Utf8(list.GetError(i)->Message()), list.GetError(i)->Sensitive());
  };
  RunQuery(*p,
           u"CREATE FUNCTION pg_temp.note(g int) RETURNS int LANGUAGE plpgsql AS $$BEGIN IF g % 1000 = 0 THEN RAISE "
           u"NOTICE 'at %', g; END IF; IF g = 3000 THEN RAISE EXCEPTION 'failed at %', g; END IF; RETURN g; END$$");
  auto stmt = std::make_unique<TPgSQLStatement>();
  stmt->FSensitive = true;
  Collector c;
  p->ExecuteStmt(stmt.get(), u"SELECT pg_temp.note(g) FROM generate_series(1, 100000) g", qtUnknown);
  EXPECT_EQ(p->FetchStmt(stmt.get(), 2, nullptr, c.Proc()), 2);
  p->DetachStmt(stmt.get());
  stmt.reset();
  const EPgError failed = Raised([&] { Scalar(*p, u"SELECT 'next'"); });
  EXPECT_EQ(Utf8(failed.Message()), "failed at 3000");
  EXPECT_TRUE(failed.Sensitive());
  RunQuery(*p, u"DO $$BEGIN RAISE NOTICE 'plain'; END$$");
  const EPgError plain = Raised([&] { Scalar(*p, u"SELECT pg_temp.note(3000)"); });
  EXPECT_FALSE(plain.Sensitive());
  EXPECT_EQ(notices,
            (std::vector<std::pair<std::string, bool>>{
                {"at 1000", true}, {"at 2000", true}, {"at 3000", true}, {"plain", false}, {"at 3000", false}}));
}

TEST(PgProtocolServer, LargeObjects) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  RunQuery(*p, u"BEGIN");
  const int32_t kReadWrite = 0x20000 | 0x40000;
  int32_t oid = p->lo_create(kReadWrite);
  ASSERT_NE(oid, 0);
  int32_t fd = p->lo_open(oid, kReadWrite);
  const char data[] = "0123456789abcdefghijklmnopqrst";  // 30 bytes
  EXPECT_EQ(p->lo_write(fd, data, 30), 30);
  EXPECT_EQ(p->lo_write(fd, data, 0), 0);
  EXPECT_EQ(p->lo_tell(fd), 30);
  EXPECT_EQ(p->lo_lseek(fd, 10, 0), 10);
  char buf[100];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(p->lo_read(fd, buf, 100), 20);
  EXPECT_EQ(std::string(buf, 20), "abcdefghijklmnopqrst");
  EXPECT_EQ(buf[20], '#');
  // A buffer smaller than the object only ever gets what it holds.
  EXPECT_EQ(p->lo_lseek(fd, 0, 0), 0);
  char small[4] = {};
  EXPECT_EQ(p->lo_read(fd, small, 4), 4);
  EXPECT_EQ(std::string(small, 4), "0123");
  EXPECT_EQ(p->lo_close(fd), 0);
  EXPECT_EQ(Scalar(*p, u"SELECT encode(lo_get(" + Utf8ToUtf16(std::to_string(uint32_t(oid))) + u"), 'escape')"), data);
  EXPECT_EQ(p->lo_unlink(oid), 1);
  // A function the server rejects raises its error and leaves the connection ready.
  int32_t v = 0;
  EPgError e = Raised([&] { p->CallServerFuncInt(0, {std::nullopt}, v); });
  EXPECT_FALSE(e.IsFatalError());
  RunQuery(*p, u"ROLLBACK");
  EXPECT_EQ(Scalar(*p, u"SELECT 'ok'"), "ok");
}

TEST(PgProtocolServer, CopyInAndUnaskedCopies) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  RunQuery(*p, u"CREATE TEMP TABLE kwcopy (a int, b text)");
  // Through the COPY calls.
  p->SetCopyInExpected(true);
  TPgSQLStatement stmt;
  p->ExecuteStmt(&stmt, u"COPY kwcopy FROM STDIN", qtUnknown);
  ASSERT_EQ(p->ProtocolState(), psCopyIn);
  TPgSQLNet& out = p->BeginCopyDataBlock();
  out.WriteBytes("1\tone\n2\ttwo\n", 0, 12);
  p->EndCopyDataBlock();
  p->PutCopyEnd();
  EXPECT_EQ(p->ProtocolState(), psIsReadyForQuery);
  EXPECT_EQ(Scalar(*p, u"SELECT string_agg(a || b, ',' ORDER BY a) FROM kwcopy"), "1one,2two");

  // A COPY FROM STDIN nobody started through the COPY calls is refused.
  EPgError in = Raised([&] { RunQuery(*p, u"COPY kwcopy FROM STDIN"); });
  EXPECT_EQ(in.SqlState(), u"57014");
  EXPECT_EQ(Scalar(*p, u"SELECT count(*) FROM kwcopy"), "2");
  TPgSQLStatement ext;
  p->PrepareStmt(&ext, u"COPY kwcopy FROM STDIN", qtUnknown, {});
  EXPECT_THROW(p->BindExecutePreparedStmt(&ext, {}), EPgError);
  EXPECT_EQ(Scalar(*p, u"SELECT count(*) FROM kwcopy"), "2");

  // A COPY TO STDOUT is drained and reported.
  EPgError outErr = Raised([&] { RunQuery(*p, u"COPY (SELECT g FROM generate_series(1, 5000) g) TO STDOUT"); });
  EXPECT_FALSE(outErr.IsFatalError());
  EXPECT_EQ(Scalar(*p, u"SELECT 'usable'"), "usable");
}

TEST(PgProtocolServer, CancelFromAnotherThread) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  RepeatedCancel canceller(*p);
  auto start = std::chrono::steady_clock::now();
  EPgError e = Raised([&] { RunQuery(*p, u"SELECT pg_sleep(30)"); });
  canceller.Stop();
  EXPECT_EQ(e.SqlState(), u"57014");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Scalar(*p, u"SELECT 'after cancel'"), "after cancel");
}

TEST(PgProtocolServer, BackendTerminatedMidQuery) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect("kw_trust");
  int32_t pid = p->GetBackendPID();
  std::thread killer([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto other = Connect("kw_trust");
    RunQuery(*other, u"SELECT pg_terminate_backend(" + Utf8ToUtf16(std::to_string(pid)) + u")");
  });
  EPgError e = Raised([&] { RunQuery(*p, u"SELECT pg_sleep(30)"); });
  killer.join();
  EXPECT_TRUE(e.IsFatalError());
  EXPECT_EQ(e.SqlState(), u"57P01");
  EXPECT_FALSE(p->Connected());
  EXPECT_ANY_THROW(RunQuery(*p, u"SELECT 1"));
}

namespace {

TSSLOptions CertFiles(const char* ca, bool clientCert = false) {
  TSSLOptions o;
  const std::string dir = kwtest::PgEnv().certDir + "/";
  if (ca) o.FCA = Utf8ToUtf16(dir + ca);
  if (clientCert) {
    o.FCert = Utf8ToUtf16(dir + "client.crt");
    o.FKey = Utf8ToUtf16(dir + "client.key");
  }
  return o;
}

const UString kSslInUse = u"SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()";

}  // namespace

// SCRAM over TLS meets a server that lists SCRAM-SHA-256-PLUS first.
TEST(PgProtocolServer, EveryPasswordMethodOverTls) {
  REQUIRE_PG_CLUSTER();
  for (const char* user : {"kw_trust", "kw_password", "kw_md5", "kw_scram", "kw_ssl"}) {
    auto p = Connect(user, kPassword, _smRequire);
    EXPECT_EQ(Scalar(*p, kSslInUse), "t") << user;
    EXPECT_EQ(Scalar(*p, u"SELECT current_user"), user);
  }
  EPgError e = Raised([&] { Connect("kw_scram", "wrong", _smRequire); });
  EXPECT_EQ(e.SqlState(), u"28P01");
}

TEST(PgProtocolServer, TlsModes) {
  REQUIRE_PG_CLUSTER();
  // allow: plain first; the hostssl-only role is refused, the retry uses TLS.
  auto allow = Connect("kw_ssl", kPassword, _smAllow);
  EXPECT_EQ(Scalar(*allow, kSslInUse), "t");
  auto allowPlain = Connect("kw_trust", kPassword, _smAllow);
  EXPECT_EQ(Scalar(*allowPlain, kSslInUse), "f");
  auto prefer = Connect("kw_trust", kPassword, _smPrefer);
  EXPECT_EQ(Scalar(*prefer, kSslInUse), "t");
  // Server verification against the test CA (certificate for 127.0.0.1).
  TSSLOptions good = CertFiles("ca.crt");
  auto full = Connect("kw_trust", kPassword, _smVerifyFull, &good);
  EXPECT_EQ(Scalar(*full, kSslInUse), "t");
  auto ca = Connect("kw_trust", kPassword, _smVerifyCA, &good);
  EXPECT_EQ(Scalar(*ca, kSslInUse), "t");
  TSSLOptions other = CertFiles("other-ca.crt");
  for (_TSSLMode mode : {_smVerifyCA, _smVerifyFull}) {
    // A readable reason in a fatal EPgError, not OpenSSL's return codes.
    EPgError e = Raised([&] { Connect("kw_trust", kPassword, mode, &other); });
    EXPECT_TRUE(e.IsFatalError());
    EXPECT_EQ(Utf8(e.Message()).rfind("SSL handshake failed: certificate verify failed: ", 0), 0u) << Utf8(e.Message());
  }  // An invalid cipher list is an error, not ignored.
  TSSLOptions badCipher;
  badCipher.FCipher = u"NO-SUCH-CIPHER";
  try {
    Connect("kw_trust", kPassword, _smRequire, &badCipher);
    ADD_FAILURE() << "connected with an invalid cipher list";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid SSL cipher list 'NO-SUCH-CIPHER'"), std::string::npos) << e.what();
  }
}

TEST(PgProtocolServer, ClientCertificateAndCancelOverTls) {
  REQUIRE_PG_CLUSTER();
  TSSLOptions files = CertFiles("ca.crt", true);
  auto p = Connect("kw_cert", "", _smVerifyFull, &files);
  EXPECT_EQ(Scalar(*p, u"SELECT current_user"), "kw_cert");
  RepeatedCancel canceller(*p);
  EPgError e = Raised([&] { RunQuery(*p, u"SELECT pg_sleep(30)"); });
  canceller.Stop();
  EXPECT_EQ(e.SqlState(), u"57014");
  EXPECT_EQ(Scalar(*p, kSslInUse), "t");
}

// The server stored the SCRAM secret of SASLprep("ﬁsh-pass") = "fish-pass":
// both spellings log in (the oracle is the server's own SASLprep).
TEST(PgProtocolServer, ScramPasswordIsPreparedAsTheServerDid) {
  REQUIRE_PG_CLUSTER();
  for (const char* password : {"\uFB01sh-pass", "fish-pass"}) {
    auto p = Connect("kw_scram_prep", password);
    EXPECT_EQ(Scalar(*p, u"SELECT current_user"), "kw_scram_prep");
  }
  EPgError wrong = Raised([&] { Connect("kw_scram_prep", "fish-pas"); });
  EXPECT_EQ(wrong.SqlState(), u"28P01");
}
