// The provider's record set against the test cluster: fetching all rows or
// block by block through a server-side cursor (on the cursor connection
// outside a transaction), describing, several results, errors while
// fetching, value rounding.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <unistd.h>

#include "Common/RowStore/MemText.h"
#include "Common/RowStore/MemBlob.h"
#include "Platform/DateUtils.h"
#include "Common/RowStore/DAConsts.h"
#include "PostgreSql/Provider/PgSQLCommand.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"
#include "PostgreSql/Values/PgSQLTypes.h"
#include "support/PgProviderKit.h"
#include "support/PgTestEnv.h"

using namespace kw;
using namespace kwtest;

namespace {

struct Reader {
  std::unique_ptr<TPgSQLRecordSet> rs;
  void* buf = nullptr;
  explicit Reader(TPgSQLConnection& c) : rs(CRCreate<TPgSQLRecordSet>()) {
    rs->SetConnection(&c);
    rs->SetProp(propFlatBuffers, Variant(false));
  }
  ~Reader() {
    if (buf) rs->FreeRecBuf(buf);
  }
  void Open(const UString& sql) {
    rs->SetSQL(sql);
    rs->Open();
    if (!buf) rs->AllocRecBuf(buf);
  }
  bool Next() {
    rs->GetNextRecord(buf);
    return !rs->GetEOF();
  }
  std::string Text(int32_t field) {
    TFieldDesc* f = rs->FFields[field];
    if (rs->GetNull(f, buf)) return "<null>";
    Variant v;
    rs->GetFieldAsVariant(f, buf, v);
    return VariantText(v);
  }
};

std::string StateOf(const std::string& app, const char* column = "state") {
  return OracleScalar(std::string("SELECT coalesce(string_agg(") + column + ", '|' ORDER BY " + column +
                      "), '<none>') FROM pg_stat_activity WHERE application_name = '" + app + "'");
}

}  // namespace

TEST(PgSQLRecordSet, FetchAllOffReadsBlocksOnTheCursorConnection) {
  REQUIRE_PG_CLUSTER();
  ProviderOptions o;
  o.applicationName = "kw-rs-cursor";
  auto c = ConnectProvider(o);
  const std::string mainPid = std::to_string(c->GetProcessID());
  Reader r(*c);
  r.rs->SetProp(propFetchAll, Variant(false));
  r.rs->SetProp(propFetchRows, Variant(int32_t(25)));
  r.Open(u"SELECT g, pg_backend_pid() FROM generate_series(1, 60) g");
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Text(0), "1");
  EXPECT_NE(r.Text(1), mainPid);  // a second backend
  EXPECT_FALSE(c->CursorSessionFree());
  EXPECT_EQ(StateOf("kw-rs-cursor"), "idle|idle in transaction");
  EXPECT_NE(StateOf("kw-rs-cursor", "query").find("FETCH FORWARD 25 FROM"), std::string::npos);
  // A new block size takes effect with the next FETCH.
  r.rs->SetProp(propFetchRows, Variant(int32_t(7)));
  int n = 1;
  while (r.Next()) {
    ++n;
    EXPECT_EQ(r.Text(0), std::to_string(n));
    if (n == 26) {
      EXPECT_NE(StateOf("kw-rs-cursor", "query").find("FETCH FORWARD 7 FROM"), std::string::npos);
    }
    // Only one block is held while the set is read forward.
    TBlockHeader* next;
    std::memcpy(&next, &r.rs->Blocks().FirstBlock->Next, sizeof next);
    EXPECT_EQ(next, nullptr);
  }
  EXPECT_EQ(n, 60);
  // Fetched to the end: the cursor is closed, its transaction committed.
  EXPECT_TRUE(c->CursorSessionFree());
  EXPECT_EQ(StateOf("kw-rs-cursor"), "idle|idle");
  r.rs->Close();
}

TEST(PgSQLRecordSet, CursorsStayOnTheMainConnectionInsideATransaction) {
  REQUIRE_PG_CLUSTER();
  auto c = ConnectProvider();
  const std::string mainPid = std::to_string(c->GetProcessID());
  for (bool sqlBegin : {false, true}) {
    if (sqlBegin)
      c->ExecuteSQL(u"BEGIN");
    else
      c->GetInternalTransaction()->StartTransaction();
    Reader r(*c);
    r.rs->SetProp(propFetchAll, Variant(false));
    r.Open(u"SELECT pg_backend_pid() FROM generate_series(1, 3)");
    ASSERT_TRUE(r.Next());
    EXPECT_EQ(r.Text(0), mainPid) << sqlBegin;
    EXPECT_EQ(c->GetCursorConnection(), nullptr);
    r.rs->Close();
    c->GetInternalTransaction()->Commit();
  }
}

// A reader holds the cursor session in a transaction of its own, which its
// close commits; a reader opened meanwhile reads its rows whole on the
// connection's own session.
TEST(PgSQLRecordSet, ReleaseCommitsTheCursorTransaction) {
  REQUIRE_PG_CLUSTER();
  ProviderOptions o;
  o.applicationName = "kw-rs-release";
  auto c = ConnectProvider(o);
  const std::string mainPid = std::to_string(c->GetProcessID());
  {
    Reader r1(*c), r2(*c);
    for (Reader* r : {&r1, &r2}) {
      r->rs->SetProp(propFetchAll, Variant(false));
      r->Open(u"SELECT g, pg_backend_pid() FROM generate_series(1, 100) g");
      ASSERT_TRUE(r->Next());
    }
    EXPECT_NE(r1.Text(1), mainPid);
    EXPECT_EQ(r2.Text(1), mainPid);
    EXPECT_FALSE(c->CursorSessionFree());
    EXPECT_EQ(StateOf("kw-rs-release"), "idle|idle in transaction");
    r1.rs->Close();
    EXPECT_TRUE(c->CursorSessionFree());
    EXPECT_EQ(StateOf("kw-rs-release"), "idle|idle");
    r2.rs->Close();
  }
  // Disconnect commits and closes it; the next use starts clean.
  Reader r(*c);
  r.rs->SetProp(propFetchAll, Variant(false));
  r.Open(u"SELECT g FROM generate_series(1, 100) g");
  ASSERT_TRUE(r.Next());
  c->Disconnect();
  EXPECT_TRUE(c->CursorSessionFree());
  EXPECT_FALSE(c->GetCursorConnection()->GetConnected());
}

TEST(PgSQLRecordSet, ErrorsWhileFetchingLeaveTheSessionUsable) {
  REQUIRE_PG_CLUSTER();
  auto c = ConnectProvider();
  for (bool fetchAll : {true, false}) {
    Reader r(*c);
    r.rs->SetProp(propFetchAll, Variant(fetchAll));
    r.rs->SetProp(propFetchRows, Variant(int32_t(2)));
    try {
      r.Open(u"SELECT 1/(x-6) FROM generate_series(1, 10) x");
      while (r.Next()) {}
      ADD_FAILURE() << fetchAll;
    } catch (const EPgError& e) {
      EXPECT_EQ(e.SqlState(), u"22012") << fetchAll;
    }
    r.rs->Close();
    EXPECT_TRUE(c->CursorSessionFree());
    EXPECT_EQ(ProviderRows(*c, u"SELECT 42"), std::vector<std::string>{"42"});
  }
}

// Rows of a statement other than a cursor's SELECT, read in blocks: every
// row arrives, on both protocol roads, in and out of a transaction.
TEST(PgSQLRecordSet, ReturnedRowsReadInBlocks) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_rs_ret(id int)");
  for (TProtocolVersion pv : {pvAuto, pv30})
    for (bool inTransaction : {false, true})
      for (int rows : {5, 6}) {
        ProviderOptions o;
        o.protocol = pv;
        auto c = ConnectProvider(o);
        c->ExecuteSQL(u"DELETE FROM kw_rs_ret");
        if (inTransaction) c->GetInternalTransaction()->StartTransaction();
        Reader r(*c);
        r.rs->SetProp(propFetchAll, Variant(false));
        r.rs->SetProp(propFetchRows, Variant(int32_t(2)));
        r.Open(u"INSERT INTO kw_rs_ret SELECT generate_series(1, " + IntToStr(rows) + u") RETURNING id * 10");
        std::string got;
        while (r.Next()) got += r.Text(0) + ",";
        r.rs->Close();
        if (inTransaction) c->GetInternalTransaction()->Commit();
        EXPECT_EQ(got, rows == 5 ? "10,20,30,40,50," : "10,20,30,40,50,60,") << pv << inTransaction;
        EXPECT_EQ(OracleScalar("SELECT count(*) FROM kw_rs_ret"), std::to_string(rows));
      }
}

TEST(PgSQLRecordSet, SeveralResultsKeepTheLast) {
  REQUIRE_PG_CLUSTER();
  auto c = ConnectProvider();
  Reader r(*c);
  r.Open(u"SELECT 1 AS a FROM generate_series(1, 30); SELECT 'x' AS b, 2 AS c");
  ASSERT_EQ(r.rs->FFields.Count(), 2);
  EXPECT_EQ(r.rs->FFields[0]->FName, u"b");
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Text(0), "x");
  EXPECT_EQ(r.Text(1), "2");
  EXPECT_FALSE(r.Next());
}

TEST(PgSQLRecordSet, DescribingDoesNotRunTheStatement) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_rs_desc(id serial, v text); TRUNCATE kw_rs_desc");
  auto c = ConnectProvider();
  Reader r(*c);
  r.rs->SetSQL(u"INSERT INTO kw_rs_desc(v) VALUES ('once') RETURNING id, v");
  r.rs->CheckFieldDescs();
  ASSERT_EQ(r.rs->FFields.Count(), 2);
  EXPECT_EQ(r.rs->FFields[1]->FName, u"v");
  EXPECT_EQ(OracleScalar("SELECT count(*) FROM kw_rs_desc"), "0");
  r.rs->Open();
  r.rs->AllocRecBuf(r.buf);
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Text(1), "once");
  EXPECT_EQ(OracleScalar("SELECT count(*) FROM kw_rs_desc"), "1");
  // Markers are described as the untyped literals they become.
  Reader typed(*c);
  typed.rs->SetSQL(u"SELECT :p + 1 AS x, :q AS y, upper(:q) AS z");
  typed.rs->CheckFieldDescs();
  ASSERT_EQ(typed.rs->FFields.Count(), 3);
  EXPECT_EQ(typed.rs->FFields[0]->DataType(), fdtInt32);
  EXPECT_EQ(typed.rs->FFields[1]->DataType(), fdtWideMemo);
  // A statement without rows cannot be opened.
  Reader none(*c);
  try {
    none.Open(u"UPDATE kw_rs_desc SET v = v WHERE false");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"SQL statement doesn't return rows");
  }
}

TEST(PgSQLRecordSet, TimesAreRoundedToTheColumnPrecision) {
  REQUIRE_PG_CLUSTER();
  auto c = ConnectProvider();
  Reader r(*c);
  r.Open(u"SELECT '2020-01-01 10:00:00'::timestamp(3) AS t3, '2020-01-01 10:00:00'::timestamp(0) AS t0");
  ASSERT_TRUE(r.Next());
  TFieldDesc* t3 = r.rs->FFields[0];
  TFieldDesc* t0 = r.rs->FFields[1];
  EXPECT_EQ(int16_t(t3->FScale), -3);
  EXPECT_EQ(t0->FScale, uint16_t(-6 & 0xFFFF));
  // 2020-01-01 10:00:00.600 in the exchange form: milliseconds since 0001-01-01
  const double value = (43831.0 + 693594.0) * 86400000.0 + 10 * 3600 * 1000 + 600;
  r.rs->PutField(t3, r.buf, &value);
  r.rs->PutField(t0, r.buf, &value);
  // Milliseconds of the day stored, read back from the slot.
  auto msOfDay = [&](TFieldDesc* f) {
    double days;
    std::memcpy(&days, static_cast<uint8_t*>(r.buf) + f->FOffset, sizeof days);
    return (days - std::floor(days)) * 86400000.0;
  };
  EXPECT_NEAR(msOfDay(t3), 36000600.0, 1e-3);
  EXPECT_NEAR(msOfDay(t0), 36001000.0, 1e-3);
}

// The time of day is rounded, also before 1899-12-30 where the date-time
// value is negative: the server's rounding of the same value is the oracle.
// At the record's last day a value is not carried past it.
TEST(PgSQLRecordSet, TimesBefore1899AreRoundedWithinTheirDay) {
  REQUIRE_PG_CLUSTER();
  struct {
    const char* value;
    int precision;
    const char* want;  // nullptr: the server's own rounding
  } cases[] = {{"1899-12-29 23:59:59.600", 0, nullptr},
               {"1899-12-28 23:59:59.500", 0, nullptr},
               {"1899-12-29 06:00:00.700", 0, nullptr},
               {"1899-12-29 00:00:00.400", 0, nullptr},
               {"1899-12-29 23:59:59.996", 2, nullptr},
               {"1899-12-30 23:59:59.500", 0, nullptr},
               {"0001-01-01 23:59:59.950", 1, nullptr},
               {"2020-01-01 10:00:00.600", 0, nullptr},
               // Ties far from 1899-12-30, where a date-time value holds the
               // fraction only to some microseconds.
               {"9999-12-30 00:33:14.500", 0, nullptr},
               {"8744-10-06 00:08:18.550", 1, nullptr},
               {"4637-11-26 00:00:00.005", 2, nullptr},
               {"0257-04-02 00:16:37.500", 0, nullptr},
               {"9999-12-31 23:59:59.600", 0, "9999-12-31 23:59:59.000"},
               {"9999-12-31 23:59:59.999", 2, "9999-12-31 23:59:59.990"}};
  for (TProtocolVersion pv : {pvAuto, pv30}) {
    auto c = ConnectProvider(pv);
    for (auto& k : cases) {
      const std::string type = "timestamp(" + std::to_string(k.precision) + ")";
      Reader r(*c);
      const UString sql = Utf8ToUtf16("SELECT '2020-01-01'::" + type);
      if (pv == pv30) {
        r.rs->SetSQL(sql);
        r.rs->Prepare();
      }
      r.Open(sql);
      ASSERT_TRUE(r.Next());
      int y, mo, d, h, mi, sec, ms;
      ASSERT_EQ(std::sscanf(k.value, "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &sec, &ms), 7);
      // The exchange form: milliseconds since 0001-01-01 counted from day 1.
      const double value = (EncodeDate(y, mo, d) + DateDelta) * 86400000.0 + ((h * 60.0 + mi) * 60 + sec) * 1000 + ms;
      r.rs->PutField(r.rs->FFields[0], r.buf, &value);
      const std::string want = k.want ? k.want
                                      : OracleScalar(std::string("SELECT to_char('") + k.value + "'::" + type +
                                                     ", 'YYYY-MM-DD HH24:MI:SS.MS')");
      EXPECT_EQ(r.Text(0), want) << k.value << " " << type << " protocol " << pv;
    }
  }
}

TEST(PgSQLRecordSet, ColumnsOfEveryKindStayInStep) {
  REQUIRE_PG_CLUSTER();
  // Values and NULLs of every mapped kind, and kinds nothing maps; the last
  // column shows the row was read in step.
  const UString sql =
      u"SELECT v::int2, v::int4, v::int8, v::float4, v::float8, v::numeric(10,2), v::numeric, v::money, v::bool, "
      u"v::text, v::varchar(5), v::char(3), v::name, v::\"char\", v::bytea, v::date, v::time, v::timetz, "
      u"v::timestamp, v::timestamptz, v::interval, v::uuid, v::jsonb, v::json, v::int4[], v::inet, v::bit(4), "
      u"v::varbit, v::oid, v::point, v::xml, v::refcursor, 'end' FROM (VALUES (NULL), ('1')) s(t) "
      u"CROSS JOIN LATERAL (SELECT CASE WHEN t IS NULL THEN NULL END AS v) x";
  for (TProtocolVersion pv : {pvAuto, pv30}) {
    ProviderOptions o;
    o.protocol = pv;
    auto c = ConnectProvider(o);
    Reader r(*c);
    r.rs->SetSQL(sql);
    if (pv == pv30) r.rs->Prepare();
    r.Open(sql);
    int rows = 0;
    while (r.Next()) {
      ++rows;
      const int32_t last = r.rs->FFields.Count() - 1;
      EXPECT_EQ(r.Text(last), "end");
      for (int32_t i = 0; i < last; ++i) EXPECT_EQ(r.Text(i), "<null>") << i;
    }
    EXPECT_EQ(rows, 2);
  }
}

TEST(PgSQLRecordSet, AMillionRowsReadTheSameEitherWay) {
  REQUIRE_PG_CLUSTER();
#if defined(__SANITIZE_ADDRESS__)
  const int64_t count = 100000;  // the same block boundaries, at sanitizer speed
#else
  const int64_t count = 1000000;
#endif
  const UString sql =
      u"SELECT g, g::int8 * 3, g / 7.0::float8, 'row ' || g, (g / 3.0)::numeric(12,2), "
      u"timestamp '2024-01-01' + g * interval '1 second', g % 2 = 0, nullif(g % 5, 0) FROM generate_series(1, " +
      IntToStr(count) + u") g";
  // Read side by side: all rows at once, and blocks of a server-side cursor.
  auto c = ConnectProvider();
  Reader all(*c), blocks(*c);
  blocks.rs->SetProp(propFetchAll, Variant(false));
  blocks.rs->SetProp(propUniDirectional, Variant(true));
  all.Open(sql);
  blocks.Open(sql);
  int64_t rows = 0;
  for (;;) {
    const bool a = all.Next(), b = blocks.Next();
    ASSERT_EQ(a, b) << rows;
    if (!a) break;
    ++rows;
    for (int32_t i = 0; i < all.rs->FFields.Count(); ++i) {
      TFieldDesc* f = all.rs->FFields[i];
      const bool nullA = all.rs->GetNull(f, all.buf), nullB = blocks.rs->GetNull(f, blocks.buf);
      ASSERT_EQ(nullA, nullB) << rows << ":" << i;
      if (nullA) continue;
      if (f->IsBlob()) {
        ASSERT_EQ(all.rs->GetBlob(f, all.buf)->GetAsWideString(), blocks.rs->GetBlob(f, blocks.buf)->GetAsWideString());
      } else {
        ASSERT_EQ(std::memcmp(static_cast<uint8_t*>(all.buf) + f->FOffset,
                              static_cast<uint8_t*>(blocks.buf) + f->FOffset, size_t(f->FSize)),
                  0)
            << rows << ":" << i;
      }
    }
  }
  EXPECT_EQ(rows, count);
}

TEST(PgSQLRecordSet, TheCursorConnectionReadsLikeItsOwner) {
  REQUIRE_PG_CLUSTER();
  OracleExec(
      "CREATE SCHEMA IF NOT EXISTS kw_s1; CREATE OR REPLACE FUNCTION public.kw_note(x int) RETURNS int AS "
      "$$BEGIN RAISE NOTICE 'note %', x; RETURN x; END$$ LANGUAGE plpgsql");
  for (bool braces : {true, false}) {
    ProviderOptions o;
    o.schema = "kw_s1, public";
    auto c = NewProviderConnection(o);
    c->SetProp(propUuidWithBraces, Variant(braces));
    c->Connect(UString());
    std::vector<std::string> notices;
    c->FOnNotice = [&](TPgErrors& list) {
      for (int32_t i = 0; i < list.Count(); ++i) notices.push_back(Utf16ToUtf8(list.GetError(i)->Message()));
    };
    for (bool fetchAll : {true, false}) {
      notices.clear();
      Reader r(*c);
      r.rs->SetProp(propFetchAll, Variant(fetchAll));
      r.Open(
          u"SELECT 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid, current_setting('search_path'), "
          u"current_setting('DateStyle'), kw_note(g) FROM generate_series(1, 2) g");
      ASSERT_TRUE(r.Next());
      EXPECT_EQ(r.Text(0), braces ? "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}" : "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
      EXPECT_EQ(r.Text(1), "kw_s1, public");
      EXPECT_EQ(r.Text(2).substr(0, 4), "ISO,");
      while (r.Next()) {}
      r.rs->Close();
      EXPECT_EQ(notices, (std::vector<std::string>{"note 1", "note 2"})) << fetchAll;
    }
    EXPECT_NE(c->GetCursorConnection(), nullptr);
  }
}

// A block-wise read outside a transaction runs in a transaction of the
// cursor connection that has its owner's isolation level and read-only
// setting.
TEST(PgSQLRecordSet, TheCursorConnectionTakesItsOwnersTransactionSettings) {
  REQUIRE_PG_CLUSTER();
  const struct {
    TCRIsolationLevel level;
    bool readOnly;
    const char* isolation;
    const char* readOnlyText;
  } cases[] = {
      {ilReadCommitted, false, "read committed", "off"},
      {ilRepeatableRead, false, "repeatable read", "off"},
      {ilSnapshot, true, "serializable", "on"},
      {ilReadUnCommitted, true, "read uncommitted", "on"},
  };
  for (const auto& k : cases) {
    auto c = ConnectProvider();
    TCRTransaction* t = c->GetInternalTransaction();
    t->SetProp(propIsolationLevel, Variant(int32_t(k.level)));
    t->SetProp(propTransactionReadOnly, Variant(k.readOnly));
    Reader r(*c);
    r.rs->SetProp(propFetchAll, Variant(false));
    r.Open(
        u"SELECT current_setting('transaction_isolation'), current_setting('transaction_read_only') FROM "
        u"generate_series(1, 2)");
    ASSERT_TRUE(r.Next()) << k.isolation;
    EXPECT_EQ(r.Text(0), k.isolation);
    EXPECT_EQ(r.Text(1), k.readOnlyText) << k.isolation;
    EXPECT_NE(c->GetCursorConnection(), nullptr) << k.isolation;
    EXPECT_FALSE(c->GetInTransaction()) << k.isolation;
    r.rs->Close();
  }
}

TEST(PgSQLRecordSet, AutoCommitOffKeepsWorkInATransaction) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_rs_ac(v int); DELETE FROM kw_rs_ac");
  auto c = ConnectProvider();
  c->SetProp(propAutoCommit, Variant(false));
  c->ExecuteSQL(u"SELECT 1");  // the provider's own statements open nothing
  EXPECT_FALSE(c->GetInTransaction());
  auto cmd = CRCreate<TPgSQLCommand>();
  cmd->SetConnection(c.get());
  cmd->SetSQL(u"INSERT INTO kw_rs_ac VALUES (1)");
  cmd->Execute();
  EXPECT_TRUE(c->GetInTransaction());
  EXPECT_EQ(OracleScalar("SELECT count(*) FROM kw_rs_ac"), "0");
  // A block-wise read stays on this session, inside the open transaction.
  Reader r(*c);
  r.rs->SetProp(propFetchAll, Variant(false));
  r.Open(u"SELECT v FROM kw_rs_ac");
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Text(0), "1");
  EXPECT_EQ(c->GetCursorConnection(), nullptr);
  r.rs->Close();
  c->GetInternalTransaction()->Commit();
  EXPECT_EQ(OracleScalar("SELECT count(*) FROM kw_rs_ac"), "1");
  c->SetProp(propAutoCommit, Variant(true));
  cmd->Execute();
  EXPECT_FALSE(c->GetInTransaction());
  EXPECT_EQ(OracleScalar("SELECT count(*) FROM kw_rs_ac"), "2");
}

// A set read block by block runs where it is opened, wherever it was
// prepared: opened after the transaction it was prepared in, on the cursor
// session; opened inside one, in that transaction (its rows seen).
TEST(PgSQLRecordSet, TransactionStateChangedBetweenPrepareAndOpen) {
  REQUIRE_PG_CLUSTER();
  auto c = ConnectProvider();
  const std::string mainPid = std::to_string(c->GetProcessID());
  OracleExec("DROP TABLE IF EXISTS kw_rs_moved; CREATE TABLE kw_rs_moved (x int); INSERT INTO kw_rs_moved VALUES (1)");
  Reader r(*c);
  r.rs->SetProp(propFetchAll, Variant(false));
  r.rs->SetSQL(u"SELECT count(*), pg_backend_pid() FROM kw_rs_moved");
  const auto read = [&] {
    r.rs->Open();
    if (!r.buf) r.rs->AllocRecBuf(r.buf);
    std::string got = r.Next() ? r.Text(0) + (r.Text(1) == mainPid ? " main" : " cursor session") : "none";
    r.rs->Close();
    return got;
  };
  c->GetInternalTransaction()->StartTransaction();
  r.rs->Prepare();
  c->GetInternalTransaction()->Commit();
  EXPECT_EQ(read(), "1 cursor session");
  c->GetInternalTransaction()->StartTransaction();
  c->ExecuteSQL(u"INSERT INTO kw_rs_moved VALUES (2)");
  EXPECT_EQ(read(), "2 main");
  c->GetInternalTransaction()->Rollback();
  EXPECT_EQ(read(), "1 cursor session");
  EXPECT_TRUE(c->CursorSessionFree());
  r.rs->UnPrepare();
  OracleExec("DROP TABLE kw_rs_moved");
}

TEST(PgSQLRecordSet, CancellingARunningStatementAndAFetch) {
  REQUIRE_PG_CLUSTER();
  auto c = ConnectProvider();
  auto cmd = CRCreate<TPgSQLCommand>();
  cmd->SetConnection(c.get());
  cmd->SetSQL(u"SELECT pg_sleep(30)");
  std::thread breaker([&] {
    // Asked from another thread while the statement runs.
    for (int i = 0; i < 500 && OracleScalar("SELECT count(*) FROM pg_stat_activity WHERE pid = " +
                                            std::to_string(c->GetProcessID()) + " AND state = 'active'") != "1";
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c->BreakExec();
  });
  try {
    cmd->Execute();
    ADD_FAILURE();
  } catch (const EPgError& e) {
    EXPECT_EQ(e.SqlState(), u"57014");
  }
  breaker.join();
  EXPECT_EQ(ProviderRows(*c, u"SELECT 3"), std::vector<std::string>{"3"});

  // A fetch the application cancels reads the rest away; the session stays in step.
  Reader r(*c);
  r.rs->SetProp(propFetchRows, Variant(int32_t(10)));
  r.rs->SetProp(propFetchAll, Variant(false));
  c->GetInternalTransaction()->StartTransaction();
  int fetches = 0;
  r.rs->FOnBeforeFetch = [&](bool& cancel) { cancel = ++fetches > 2; };
  r.Open(u"SELECT g FROM generate_series(1, 100) g");
  int rows = 0;
  while (r.Next()) ++rows;
  EXPECT_EQ(rows, 20);  // two blocks, then the third fetch is cancelled
  r.rs->Close();
  EXPECT_EQ(ProviderRows(*c, u"SELECT 4"), std::vector<std::string>{"4"});
  c->GetInternalTransaction()->Commit();
}

TEST(PgSQLRecordSet, NumericScalesOfEveryKind) {
  REQUIRE_PG_CLUSTER();
  // PostgreSQL 15 allows negative scales and scales beyond the precision.
  const UString sql =
      u"SELECT 12345::numeric(5,-2), 0.00012::numeric(3,5), 123.456::numeric(6,3), "
      u"123456789012345678901234567890.5::numeric";
  for (TProtocolVersion pv : {pvAuto, pv30}) {
    ProviderOptions o;
    o.protocol = pv;
    auto c = ConnectProvider(o);
    Reader r(*c);
    r.rs->SetSQL(sql);
    if (pv == pv30) r.rs->Prepare();
    r.Open(sql);
    ASSERT_TRUE(r.Next());
    EXPECT_EQ(r.Text(0), "12300") << pv;
    EXPECT_EQ(r.Text(1), "0.00012") << pv;
    EXPECT_EQ(r.Text(2), "123.456") << pv;
    EXPECT_EQ(r.Text(3), "123456789012345678901234567890.5") << pv;
    r.rs->Close();
    // A value the column's form cannot hold is an error, and the session
    // stays in step.
    Reader nan(*c);
    nan.rs->SetSQL(u"SELECT 1, 'NaN'::numeric(5,2), 2");
    if (pv == pv30) nan.rs->Prepare();
    try {
      nan.Open(u"SELECT 1, 'NaN'::numeric(5,2), 2");
      ADD_FAILURE() << pv;
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find(u"NaN"), UString::npos) << Utf16ToUtf8(e.Message());
    }
    EXPECT_EQ(ProviderRows(*c, u"SELECT 6"), std::vector<std::string>{"6"});
  }
}

// Text and bytea values kept through the BLOB interface after their record
// set is gone (their memory is the record set's arena) read and change as
// any BLOB: empty, NULL, short, multibyte, larger than an arena block.
TEST(PgSQLRecordSet, BlobValuesOutliveTheirRecordSet) {
  REQUIRE_PG_CLUSTER();
  const UString sql =
      u"SELECT t, convert_to(t, 'UTF8') FROM (VALUES (1, ''), (2, NULL), (3, 'short'), (4, 'é€😀 multibyte'), "
      u"(5, repeat('long-', 5000))) v(n, t) ORDER BY n";
  const std::vector<std::string> want = {"", "<null>", "short", "é€😀 multibyte", ""};
  for (TProtocolVersion pv : {pvAuto, pv30}) {
    for (bool fetchAll : {true, false}) {
      ProviderOptions o;
      o.protocol = pv;
      auto c = ConnectProvider(o);
      std::vector<TBlob*> kept;  // one reference each
      std::vector<bool> nulls;
      {
        Reader r(*c);
        r.rs->SetProp(propFetchAll, Variant(fetchAll));
        r.rs->SetProp(propFetchRows, Variant(int32_t(2)));
        r.rs->SetSQL(sql);
        if (pv == pv30) r.rs->Prepare();
        r.rs->Open();
        r.rs->AllocRecBuf(r.buf);
        ASSERT_TRUE(r.rs->FFields[0]->IsBlob());
        while (r.Next()) {
          for (int32_t f = 0; f < 2; ++f) {
            TBlob* b = r.rs->GetBlob(r.rs->FFields[f], r.buf);
            b->AddRef();
            kept.push_back(b);
            nulls.push_back(r.rs->GetNull(r.rs->FFields[f], r.buf));
          }
        }
        r.rs->Close();
      }
      ASSERT_EQ(kept.size(), 10u);
      for (size_t row = 0; row < 5; ++row) {
        std::string expect = row == 4 ? [] {
          std::string s;
          for (int i = 0; i < 5000; ++i) s += "long-";
          return s;
        }()
                                      : want[row];
        TBlob* text = kept[2 * row];
        TBlob* bytes = kept[2 * row + 1];
        EXPECT_EQ(nulls[2 * row], row == 1);
        if (row == 1) continue;
        EXPECT_EQ(Utf16ToUtf8(text->GetAsWideString()), expect) << row;
        std::vector<uint8_t> raw = bytes->GetAsBytes();
        EXPECT_EQ(std::string(raw.begin(), raw.end()), expect) << row;
        // Written after the record set is gone: grows on the heap.
        text->SetAsWideString(text->GetAsWideString() + u"+more");
        EXPECT_EQ(Utf16ToUtf8(text->GetAsWideString()), expect + "+more");
      }
      for (TBlob* b : kept) b->Release();
    }
  }
}

// A record set that keeps its BLOB values in the string heap (the one a
// reader of the driver reads) reads every text, json and bytea value as one
// that keeps BLOB objects: on both roads, all rows at once or in blocks,
// the last of several results; empty, NULL, multibyte and long values.
TEST(PgSQLRecordSet, BlobValuesInTheStringHeapReadAsObjects) {
  REQUIRE_PG_CLUSTER();
  const UString sql =
      u"SELECT 1; SELECT n, t, convert_to(t, 'UTF8'), to_json(t), to_jsonb(t), t::varchar, "
      u"decode(md5(t), 'hex') FROM (VALUES (1, ''), (2, NULL), (3, 'short'), (4, 'é€😀 multibyte'), "
      u"(5, repeat('long-', 5000)), (6, repeat('€', 1500))) v(n, t) ORDER BY n";
  for (TProtocolVersion pv : {pvAuto, pv30}) {
    for (bool fetchAll : {true, false}) {
      SCOPED_TRACE(std::string(pv == pv30 ? "prepared" : "simple") + (fetchAll ? ", all rows" : ", in blocks"));
      ProviderOptions o;
      o.protocol = pv;
      auto c = ConnectProvider(o);
      Reader objects(*c), heap(*c);
      heap.rs->FBlobsInHeap = true;
      for (Reader* r : {&objects, &heap}) {
        r->rs->SetProp(propFetchAll, Variant(fetchAll));
        r->rs->SetProp(propFetchRows, Variant(int32_t(2)));
        const UString text = fetchAll && pv != pv30 ? sql : sql.substr(sql.find(u"SELECT n"));
        r->rs->SetSQL(text);
        if (pv == pv30) r->rs->Prepare();
        r->Open(text);
      }
      int rows = 0;
      while (objects.Next()) {
        ASSERT_TRUE(heap.Next());
        ++rows;
        for (int32_t i = 1; i < objects.rs->FFields.Count(); ++i) {
          SCOPED_TRACE("row " + std::to_string(rows) + " column " + std::to_string(i));
          TFieldDesc* fa = objects.rs->FFields[i];
          TFieldDesc* fb = heap.rs->FFields[i];
          ASSERT_TRUE(fa->IsBlob());
          ASSERT_EQ(heap.rs->GetNull(fb, heap.buf), objects.rs->GetNull(fa, objects.buf));
          Variant va, vb;
          objects.rs->GetFieldAsVariant(fa, objects.buf, va);
          heap.rs->GetFieldAsVariant(fb, heap.buf, vb);
          ASSERT_EQ(vb.VarType(), va.VarType());
          if (va.VarType() == varByteArray)
            EXPECT_TRUE(vb.Bytes() == va.Bytes());
          else
            EXPECT_EQ(VariantText(vb), VariantText(va));
          for (bool trueUnicode : {false, true}) {
            const int64_t size = objects.rs->GetBlobSize(fa, objects.buf, false, trueUnicode);
            ASSERT_EQ(heap.rs->GetBlobSize(fb, heap.buf, false, trueUnicode), size);
            std::string a(static_cast<size_t>(size), '\0'), b = a;
            EXPECT_EQ(heap.rs->ReadBlob(fb, heap.buf, 0, 0, b.data(), false, trueUnicode),
                      objects.rs->ReadBlob(fa, objects.buf, 0, 0, a.data(), false, trueUnicode));
            EXPECT_TRUE(a == b);
          }
        }
      }
      EXPECT_FALSE(heap.Next());
      EXPECT_EQ(rows, 6);
    }
  }
}

// A block-wise reader that takes the rest of its result before another
// statement runs is busy meanwhile: a notice handler of that statement (the
// notices come with the rows) that reaches the reader's own operations is
// refused by the record set itself, and the reader still gets every row.
TEST(PgSQLRecordSet, AReaderTakingItsRowsAheadRefusesItsOwnOperations) {
  REQUIRE_PG_CLUSTER();
  const std::string f = "kw_rs_busy_ntc_" + std::to_string(getpid());
  OracleExec("CREATE OR REPLACE FUNCTION " + f +
             "(i int) RETURNS int AS $$BEGIN RAISE NOTICE 'row %', i; RETURN i; END$$ LANGUAGE plpgsql");
  auto c = ConnectProvider();
  Reader r(*c);
  r.rs->SetProp(propFetchAll, Variant(false));
  r.rs->SetProp(propUniDirectional, Variant(true));
  r.rs->SetProp(propFetchRows, Variant(int32_t(25)));
  r.Open(Utf8ToUtf16("(SELECT " + f + "(g) FROM generate_series(1, 300) g)"));
  int n = 0;
  while (n < 25 && r.Next()) ++n;
  const std::pair<const char*, std::function<void()>> operations[] = {
      {"fetch", [&] { r.rs->Fetch(false); }},    {"close", [&] { r.rs->Close(); }},
      {"reopen", [&] { r.rs->Reopen(); }},       {"execute", [&] { r.rs->ExecCommand(); }},
      {"unprepare", [&] { r.rs->UnPrepare(); }}, {"new text", [&] { r.rs->SetSQL(u"SELECT 2"); }},
  };
  std::vector<std::string> refused;
  bool busySeen = false;
  c->FOnNotice = [&](TPgErrors&) {
    if (!refused.empty()) return;
    busySeen = r.rs->Busy();
    for (const auto& [what, operation] : operations) {
      try {
        operation();
      } catch (const Exception& e) {
        if (e.Message() == SDataBusy) refused.push_back(what);
      }
    }
  };
  EXPECT_EQ(c->QueryValue(u"SELECT 1"), u"1");
  c->FOnNotice = nullptr;
  EXPECT_TRUE(busySeen);
  EXPECT_FALSE(r.rs->Busy());
  EXPECT_EQ(refused, (std::vector<std::string>{"fetch", "close", "reopen", "execute", "unprepare", "new text"}));
  int64_t sum = 25 * 26 / 2;
  while (r.Next()) sum += std::stoll(r.Text(0));
  EXPECT_EQ(sum, 45150);
  r.rs->Close();
  OracleExec("DROP FUNCTION " + f);
}
