// Batch execution over array parameters against the test cluster: one
// multi-row statement where rows can be spliced into VALUES, one statement
// per row otherwise, and nothing half-applied when a row fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "Common/RowStore/MemData.h"
#include "Platform/DateUtils.h"
#include "Common/RowStore/MemText.h"
#include "PostgreSql/Provider/PgSQLCommand.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"
#include "support/PgProviderKit.h"
#include "support/PgTestEnv.h"

using namespace kw;
using namespace kwtest;

namespace {

// Builds a command over sql with one input parameter per entry of columns, taking the markers in
// order, so column i feeds marker i. Each parameter holds its whole column as one array, one
// element per batch row. Every column must hold at least one value, because the type is read from
// element 0.
std::unique_ptr<TPgSQLCommand> BatchCommand(TPgSQLConnection& c, const UString& sql,
                                            const std::vector<std::vector<Variant>>& columns) {
  auto cmd = CRCreate<TPgSQLCommand>();
  cmd->SetConnection(&c);
  cmd->SetSQL(sql);
  // A mismatch between markers and columns is recorded as a failure, but the loop still runs.
  EXPECT_EQ(size_t(cmd->GetParams()->Count()), columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    TParamDesc* p = cmd->GetParams()->Items(int32_t(i));
    const Variant& first = columns[i][0];
    // The type is chosen from the first row alone: a string gives fdtWideString, anything else
    // fdtInt32. A column that mixes kinds has to be retyped by the caller, as
    // DateTimeTextsAndValuesMixInOneBatch does.
    p->SetDataType(first.IsString() ? fdtWideString : fdtInt32);
    p->SetParamType(pdInput);
    p->SetValue(Variant::FromArray(columns[i]));
  }
  return cmd;
}

// Consecutive integers starting at from; Ints(1, 3) gives 1, 2, 3.
std::vector<Variant> Ints(int from, int count) {
  std::vector<Variant> v;
  for (int i = 0; i < count; ++i) v.emplace_back(int32_t(from + i));
  return v;
}

// The prefix, then the row index, then a closing quote; Texts("t'", 2) gives t'0' and t'1'. The
// quotes on both sides of the number test how the texts are escaped once they are spliced into
// SQL.
std::vector<Variant> Texts(const char* prefix, int count) {
  std::vector<Variant> v;
  for (int i = 0; i < count; ++i) v.emplace_back(Utf8ToUtf16(prefix) + IntToStr(i) + u"'");
  return v;
}

// Counts the occurrences of part. Each search restarts one character after the last match, so
// overlapping matches are counted. The callers only pass a non-empty part.
int Count(const UString& text, const UString& part) {
  int n = 0;
  for (size_t p = text.find(part); p != UString::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

}  // namespace

// On both protocols, 100 rows must go out as a single INSERT that carries 100 value lists.
TEST(PgSQLBatch, InsertRowsShareOneStatement) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_b_ins(id int primary key, a text, b int, who text)");
  for (TProtocolVersion pv : {pvAuto, pv30}) {
    auto c = ConnectProvider(pv);
    c->ExecuteSQL(u"DELETE FROM kw_b_ins");
    auto cmd = BatchCommand(*c, u"INSERT INTO kw_b_ins(id, a, b, who) VALUES (:id, :a, :b, 'batch')",
                            {Ints(1, 100), Texts("t'", 100), Ints(1000, 100)});
    // Runs all 100 rows of the parameter arrays.
    cmd->ExecuteBatch(100, 0);
    EXPECT_EQ(cmd->GetRowsAffected(), 100);
    EXPECT_EQ(cmd->FParamsProcessed, 100);
    // One statement with a hundred value lists.
    const UString& sent = cmd->GetBatchCommand()->GetSQL();
    EXPECT_EQ(Count(sent, u"INSERT"), 1);
    // The constant 'batch' sits inside the VALUES tuple, so it appears once for every row copied
    // into the statement.
    EXPECT_EQ(Count(sent, u"'batch'"), 100);
    // sum(b) is 1000 + ... + 1099 = 100 * 1000 + 4950 = 104950. min(a) is compared as text, so
    // t'0' sorts before t'10'.
    EXPECT_EQ(OracleScalar("SELECT count(*) || ',' || sum(b) || ',' || min(a) FROM kw_b_ins"), "100,104950,t'0'");
  }
}

// Each case runs the same three rows. The statement shapes here cannot be spliced into one VALUES
// list, yet all rows must still be applied.
TEST(PgSQLBatch, StatementsThatCannotBeSplicedRunPerRow) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_b_up(id int primary key, v int)");
  auto c = ConnectProvider();
  struct Case {
    const char* sql;
    bool seeded;  // rows 1..3 exist before the batch
    const char* after;
  } cases[] = {
      {"INSERT INTO kw_b_up VALUES (:id, :v) ON CONFLICT (id) DO UPDATE SET v = excluded.v + 1000", true,
       "1001,1002,1003"},
      {"INSERT INTO kw_b_up SELECT :id, :v", false, "1,2,3"},
      {"INSERT INTO kw_b_up VALUES (:id, 0) ON CONFLICT (id) DO UPDATE SET v = :v", true, "1,2,3"},
      {"UPDATE kw_b_up SET v = :v * 10 WHERE id = :id;", true, "10,20,30"},
      // A marker outside the VALUES list.
      {"INSERT INTO kw_b_up VALUES (:id, 0) RETURNING v + :v", false, "0,0,0"},
  };
  // Each case starts from its own table state: rows 1..3 with v 0 when seeded, empty otherwise.
  for (const Case& k : cases) {
    c->ExecuteSQL(k.seeded ? u"DELETE FROM kw_b_up; INSERT INTO kw_b_up VALUES (1, 0), (2, 0), (3, 0)"
                           : u"DELETE FROM kw_b_up");
    auto cmd = CRCreate<TPgSQLCommand>();
    cmd->SetConnection(c.get());
    cmd->SetSQL(Utf8ToUtf16(k.sql));
    // Every marker gets the same array 1, 2, 3, so :id and :v are equal within a row. That is why
    // the UPDATE case ends with 10,20,30, and the upsert case with 1001..1003.
    for (int32_t i = 0; i < cmd->GetParams()->Count(); ++i) {
      TParamDesc* p = cmd->GetParams()->Items(i);
      p->SetDataType(fdtInt32);
      p->SetValue(Variant::FromArray(Ints(1, 3)));
    }
    cmd->ExecuteBatch(3, 0);
    // Each case counts one affected row per batch row, the upsert and UPDATE cases included.
    EXPECT_EQ(cmd->GetRowsAffected(), 3) << k.sql;
    EXPECT_EQ(OracleScalar("SELECT string_agg(v::text, ',' ORDER BY id) FROM kw_b_up"), k.after) << k.sql;
  }
}

// The copies of a statement joined into one batch text never reach into
// each other: a text that ends in a line comment, a block comment or ";"
// (a comment after it too) runs every row, on every road of joining.
TEST(PgSQLBatch, TextEndingsNeverJoinCopies) {
  REQUIRE_PG_CLUSTER();
  // kw_b_end_set returns void and is reached through SELECT, which gives the function-call road a
  // statement that is neither an INSERT nor an UPDATE.
  OracleExec(
      "CREATE TABLE IF NOT EXISTS kw_b_end(id int primary key, v int);"
      "CREATE OR REPLACE FUNCTION kw_b_end_set(i int, x int) RETURNS void AS $$ UPDATE kw_b_end SET v = x WHERE id = i "
      "$$ LANGUAGE sql");
  // More markers than one request may bind: one statement per row.
  UString wide = u"INSERT INTO kw_b_end VALUES (:id, :v + 0 * array_length(ARRAY[";
  // Adds markers p0..p65535, 65536 of them, one more than 65535, the limit the comment above
  // refers to. The leading comma is left off the first one.
  for (int i = 0; i <= 65535; ++i) wide += (i ? u",:p" : u":p") + IntToStr(i);
  // Multiplying array_length by 0 keeps every marker in the statement while leaving v equal to :v.
  wide += u"]::int[], 1))";
  const struct {
    const char* What;
    UString Sql;
    bool Seeded;  // rows 1..3 exist (with v 0) before the batch
    TProtocolVersion Protocol;
  } roads[] = {
      {"VALUES spliced, values in the text", u"INSERT INTO kw_b_end VALUES (:id, :v)", false, pvAuto},
      {"VALUES spliced, bound", u"INSERT INTO kw_b_end VALUES (:id, :v)", false, pv30},
      {"INSERT per row", u"INSERT INTO kw_b_end SELECT :id, :v", false, pv30},
      {"UPDATE per row", u"UPDATE kw_b_end SET v = :v WHERE id = :id", true, pvAuto},
      {"function call per row", u"SELECT kw_b_end_set(:id, :v)", true, pvAuto},
      {"more than 65535 markers", wide, false, pv30},
  };
  // The endings are: none, a line comment, a block comment, ";", ";" followed by a comment, and a
  // line comment closed by a newline. Joined carelessly, an unterminated line comment would hide
  // the copies that follow it.
  const char16_t* endings[] = {u"", u" -- set v", u" /* set v */", u";", u"; -- set v", u" -- set v\n"};
  for (const auto& road : roads) {
    auto c = ConnectProvider(road.Protocol);
    for (const char16_t* ending : endings) {
      SCOPED_TRACE(std::string(road.What) + " ending \"" + Utf16ToUtf8(ending) + "\"");
      c->ExecuteSQL(road.Seeded ? u"DELETE FROM kw_b_end; INSERT INTO kw_b_end VALUES (1, 0), (2, 0), (3, 0)"
                                : u"DELETE FROM kw_b_end");
      auto cmd = CRCreate<TPgSQLCommand>();
      cmd->SetConnection(c.get());
      cmd->SetSQL(road.Sql + ending);
      // Values are picked by marker name. ID gets 1..3, V gets 10, 20, 30, and every wide-road
      // marker gets 0..2. Names are compared upper-cased, so the case in which they are stored
      // does not matter.
      for (int32_t i = 0; i < cmd->GetParams()->Count(); ++i) {
        TParamDesc* p = cmd->GetParams()->Items(i);
        p->SetDataType(fdtInt32);
        const UString name = AsciiUpperCase(p->GetName());
        p->SetValue(Variant::FromArray(
            name == u"ID"  ? Ints(1, 3)
            : name == u"V" ? std::vector<Variant>{Variant(int32_t(10)), Variant(int32_t(20)), Variant(int32_t(30))}
                           : Ints(0, 3)));
      }
      cmd->ExecuteBatch(3, 0);
      // Of the seeded roads, only the function-call SELECT is left out of the rows-affected check.
      if (!road.Seeded || road.Sql.starts_with(u"UPDATE")) {
        EXPECT_EQ(cmd->GetRowsAffected(), 3);
      }
      // Every road and every ending must leave the same three rows.
      EXPECT_EQ(OracleScalar("SELECT string_agg(id || ':' || v, ',' ORDER BY id) FROM kw_b_end"), "1:10,2:20,3:30");
    }
  }
}

// A duplicate key part-way through the batch must leave no row of the batch in the table, whether
// or not the caller had a transaction open.
TEST(PgSQLBatch, AFailingRowLeavesNothingHalfApplied) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_b_fail(id int primary key)");
  auto c = ConnectProvider();
  c->ExecuteSQL(u"DELETE FROM kw_b_fail");
  std::vector<Variant> ids = Ints(1, 100);
  // Ints(1, 100) already holds 5 at index 4, so row 61 collides with row 5. Rows 1 to 60 succeed
  // before the failure.
  ids[60] = Variant(int32_t(5));  // a duplicate key in the middle
  // Outside a transaction: the batch's own transaction is rolled back.
  auto cmd = BatchCommand(*c, u"INSERT INTO kw_b_fail VALUES (:id)", {ids});
  EXPECT_THROW(cmd->ExecuteBatch(100, 0), EPgError);
  EXPECT_EQ(OracleScalar("SELECT count(*) FROM kw_b_fail"), "0");
  // The batch's own transaction is over, so the connection is not left inside a transaction.
  EXPECT_FALSE(c->GetInTransaction());
  // Per row (no splice): the same.
  cmd = BatchCommand(*c, u"INSERT INTO kw_b_fail SELECT :id", {ids});
  EXPECT_THROW(cmd->ExecuteBatch(100, 0), EPgError);
  EXPECT_EQ(OracleScalar("SELECT count(*) FROM kw_b_fail"), "0");
  // Inside a transaction: back to the batch's savepoint, earlier work stays.
  TCRTransaction* t = c->GetInternalTransaction();
  t->StartTransaction();
  c->ExecuteSQL(u"INSERT INTO kw_b_fail VALUES (1000)");
  cmd = BatchCommand(*c, u"INSERT INTO kw_b_fail VALUES (:id)", {ids});
  EXPECT_THROW(cmd->ExecuteBatch(100, 0), EPgError);
  // This insert succeeds inside the same transaction after the failed batch, so the transaction is
  // still usable. Only the batch's rows are undone; 1000 and 1001 survive the commit.
  c->ExecuteSQL(u"INSERT INTO kw_b_fail VALUES (1001)");
  t->Commit();
  EXPECT_EQ(OracleScalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM kw_b_fail"), "1000,1001");
}

// A date-time parameter's rows may mix texts, which go as written, with
// date-time values, which go in the driver's form: on the extended road each
// row's marker is bound in its value's format. The server's reading of each
// text (libpq) is the oracle.
TEST(PgSQLBatch, DateTimeTextsAndValuesMixInOneBatch) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_b_dt(id int primary key, ts timestamp)");
  // Texts and date-time values alternate. The two encoded values are 2024-01-02 13:00:00.500 and
  // 1999-12-31 at midnight.
  const std::vector<Variant> values = {Variant(u"2024-01-01 12:00:00+05"),
                                       Variant::FromDate(EncodeDate(2024, 1, 2) + EncodeTime(13, 0, 0, 500)),
                                       Variant(u"2024-12-31 24:00:00"),
                                       Variant(u"epoch"),
                                       Variant::FromDate(EncodeDate(1999, 12, 31)),
                                       Variant(u"2024-01-01T12:00:00.1234565")};
  // The server casts each text itself. The two encoded values are spelled out as the server prints
  // them: 500 ms becomes ".5", and midnight shows 00:00:00.
  const std::string want = OracleScalar(
      "SELECT '2024-01-01 12:00:00+05'::timestamp || ',2024-01-02 13:00:00.5,' || "
      "'2024-12-31 24:00:00'::timestamp || ',' || 'epoch'::timestamp || ',1999-12-31 00:00:00,' || "
      "'2024-01-01T12:00:00.1234565'::timestamp");
  for (TProtocolVersion pv : {pvAuto, pv30}) {
    SCOPED_TRACE(pv);
    auto c = ConnectProvider(pv);
    c->ExecuteSQL(u"DELETE FROM kw_b_dt");
    auto cmd = BatchCommand(*c, u"INSERT INTO kw_b_dt VALUES (:id, :ts)", {Ints(1, 6), values});
    // BatchCommand typed this column from its first element, a string, as fdtWideString, so it is
    // retyped as date-time here.
    cmd->GetParams()->Items(1)->SetDataType(fdtDateTime);
    cmd->ExecuteBatch(6, 0);
    EXPECT_EQ(OracleScalar("SELECT string_agg(ts::text, ',' ORDER BY id) FROM kw_b_dt"), want);
  }
}

// Each row inserts n, the number of markers, through array_length. 30000 markers is under the
// 65535 limit noted in TextEndingsNeverJoinCopies; 70000 is over it.
TEST(PgSQLBatch, PassesFollowTheMarkerCount) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_b_wide(n int, who text)");
  auto c = ConnectProvider();
  c->ExecuteSQL(u"DELETE FROM kw_b_wide");
  for (int markers : {30000, 70000}) {
    UString sql = u"INSERT INTO kw_b_wide VALUES (array_length(ARRAY[";
    for (int i = 0; i < markers; ++i) sql += (i ? u",:p" : u":p") + IntToStr(i);
    // The 'w' tag plus the marker count keeps each round's rows apart, since the table is not
    // cleared between rounds.
    sql += u"]::int[], 1), 'w" + IntToStr(markers) + u"')";
    auto cmd = CRCreate<TPgSQLCommand>();
    cmd->SetConnection(c.get());
    cmd->SetSQL(sql);
    ASSERT_EQ(cmd->GetParams()->Count(), markers);
    for (int32_t i = 0; i < markers; ++i) {
      TParamDesc* p = cmd->GetParams()->Items(i);
      p->SetDataType(fdtInt32);
      // Marker i gets i..i+4. Only the length of the array reaches the table, so min(n) equals
      // markers.
      p->SetValue(Variant::FromArray(Ints(i, 5)));
    }
    cmd->ExecuteBatch(5, 0);
    EXPECT_EQ(cmd->GetRowsAffected(), 5);
    EXPECT_EQ(
        OracleScalar("SELECT count(*) || ':' || min(n) FROM kw_b_wide WHERE who = 'w" + std::to_string(markers) + "'"),
        "5:" + std::to_string(markers));
  }
}

TEST(PgSQLBatch, ReturnedRowsOfABatchAreRead) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_b_ret(id serial, v int)");
  for (TProtocolVersion pv : {pvAuto, pv30}) {
    auto c = ConnectProvider(pv);
    auto rs = CRCreate<TPgSQLRecordSet>();
    rs->SetConnection(c.get());
    // The parameter array sits on the record set's own command, so opening the record set runs the
    // batch. Each row's RETURNING value must come back: 10, 20, 30.
    rs->SetSQL(u"INSERT INTO kw_b_ret(v) VALUES (:v) RETURNING v * 10");
    TParamDesc* p = rs->GetCommand()->GetParams()->Items(0);
    p->SetDataType(fdtInt32);
    p->SetValue(Variant::FromArray(Ints(1, 3)));
    rs->Open();
    std::vector<std::string> got;
    void* buf = nullptr;
    rs->AllocRecBuf(buf);
    // GetNextRecord is called before GetEOF is tested, so a fetch past the last row ends the loop
    // and adds nothing.
    for (;;) {
      rs->GetNextRecord(buf);
      if (rs->GetEOF()) break;
      Variant v;
      rs->GetFieldAsVariant(rs->FFields[0], buf, v);
      got.push_back(VariantText(v));
    }
    rs->FreeRecBuf(buf);
    rs->Close();
    EXPECT_EQ(got, (std::vector<std::string>{"10", "20", "30"})) << pv;
  }
}

namespace {

// Every row a record set reads, as "id:v", in id order.
std::string ReadIdValueRows(TPgSQLRecordSet& rs) {
  std::vector<std::pair<int64_t, std::string>> rows;
  void* buf = nullptr;
  rs.AllocRecBuf(buf);
  for (;;) {
    rs.GetNextRecord(buf);
    if (rs.GetEOF()) break;
    Variant id, v;
    rs.GetFieldAsVariant(rs.FFields[0], buf, id);
    rs.GetFieldAsVariant(rs.FFields[1], buf, v);
    // Sorting by the numeric id puts 10 after 9, matching ORDER BY id in the server's string_agg.
    rows.emplace_back(std::stoll(VariantText(id)), VariantText(id) + ":" + VariantText(v));
  }
  rs.FreeRecBuf(buf);
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : ",") + r.second;
  return out;
}

// Every marker receives the same values array, so :id and :v are equal in each row.
std::unique_ptr<TPgSQLRecordSet> BatchRecordSet(TPgSQLConnection& c, const char* sql,
                                                const std::vector<Variant>& values) {
  auto rs = CRCreate<TPgSQLRecordSet>();
  rs->SetConnection(&c);
  rs->SetSQL(Utf8ToUtf16(sql));
  for (int32_t i = 0; i < rs->GetCommand()->GetParams()->Count(); ++i) {
    TParamDesc* p = rs->GetCommand()->GetParams()->Items(i);
    p->SetDataType(fdtInt32);
    p->SetValue(Variant::FromArray(values));
  }
  return rs;
}

}  // namespace

// Rows returned by every statement and every pass of a batch are kept, not
// only those of the last one: compared with what the server holds after it.
TEST(PgSQLBatch, ReturnedRowsOfEveryPassAndStatementAreKept) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_b_all(id int primary key, v int)");
  struct Case {
    const char* sql;
    bool seeded;  // rows 1..3 exist before the batch
  } cases[] = {
      {"INSERT INTO kw_b_all VALUES (:id, :v) RETURNING id, v", false},
      {"INSERT INTO kw_b_all VALUES (:id, :v) ON CONFLICT (id) DO UPDATE SET v = excluded.v + 1000 RETURNING id, v",
       true},
      {"UPDATE kw_b_all SET v = :v * 10 WHERE id = :id RETURNING id, v", true},
  };
  // 40000 rows of two markers need two requests' worth of parameters.
  for (int rows : {3, 40000})
    for (TProtocolVersion pv : {pvAuto, pv30})
      for (bool fetchAll : {true, false})
        for (bool inTransaction : {false, true})
          for (const Case& k : cases) {
            // The 40000-row runs happen only with fetchAll on and outside a transaction.
            if (rows > 3 && (!fetchAll || inTransaction)) continue;
            SCOPED_TRACE(std::string(k.sql) + " rows " + std::to_string(rows) + " protocol " + std::to_string(pv) +
                         " fetchAll " + std::to_string(fetchAll) + " in transaction " + std::to_string(inTransaction));
            auto c = ConnectProvider(pv);
            // The upsert case updates the seeded rows 1..3 and inserts the rest. The UPDATE case
            // with 40000 rows changes only ids 1..3, and the others match nothing.
            c->ExecuteSQL(k.seeded ? u"DELETE FROM kw_b_all; INSERT INTO kw_b_all VALUES (1, 0), (2, 0), (3, 0)"
                                   : u"DELETE FROM kw_b_all");
            if (inTransaction) c->GetInternalTransaction()->StartTransaction();
            auto rs = BatchRecordSet(*c, k.sql, Ints(1, rows));
            rs->SetProp(propFetchAll, Variant(fetchAll));
            // Two rows per fetch, so with fetchAll off the returned rows arrive over many fetches.
            rs->SetProp(propFetchRows, Variant(int32_t(2)));
            std::string got;
            // Turning an exception into a failure lets Close and Commit still run, so the
            // connection is not left inside a transaction.
            try {
              rs->Open();
              got = ReadIdValueRows(*rs);
            } catch (const Exception& e) {
              ADD_FAILURE() << Utf16ToUtf8(e.Message());
            }
            rs->Close();
            if (inTransaction) c->GetInternalTransaction()->Commit();
            // Every row of the table was inserted or changed by the batch.
            const std::string want = OracleScalar("SELECT string_agg(id || ':' || v, ',' ORDER BY id) FROM kw_b_all");
            // Only the first 60 characters and the sizes are printed, so a 40000-row mismatch
            // stays readable.
            EXPECT_TRUE(got == want) << got.substr(0, 60) << " / " << want.substr(0, 60) << " " << got.size() << "/"
                                     << want.size();
          }
}

// A batch whose rows are read fails whole: the server applies none of it.
TEST(PgSQLBatch, AReturningBatchThatFailsAppliesNothing) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_b_rfail(id int primary key, v int CHECK (v < 3))");
  for (TProtocolVersion pv : {pvAuto, pv30}) {
    auto c = ConnectProvider(pv);
    c->ExecuteSQL(u"DELETE FROM kw_b_rfail; INSERT INTO kw_b_rfail VALUES (1, 0), (2, 0), (3, 0)");
    // The third statement breaks the check after two returned their rows.
    auto rs = BatchRecordSet(*c, "UPDATE kw_b_rfail SET v = :v WHERE id = :id RETURNING id, v", Ints(1, 3));
    EXPECT_THROW(
        {
          rs->Open();
          ReadIdValueRows(*rs);
        },
        EPgError)
        << pv;
    rs.reset();
    // All three rows still hold 0, so the updates from rows 1 and 2 were undone.
    EXPECT_EQ(OracleScalar("SELECT string_agg(v::text, ',' ORDER BY id) FROM kw_b_rfail"), "0,0,0") << pv;
    // Without a record set, rows in several passes run in the batch's own
    // transaction: a failure in the last pass undoes the first.
    c->ExecuteSQL(u"DELETE FROM kw_b_rfail");
    // 40000 rows of two markers each, with ids 10..40009. Only the last row carries v = 5, which
    // the check refuses.
    std::vector<Variant> ids = Ints(10, 40000), vs(40000, Variant(int32_t(0)));
    vs.back() = Variant(int32_t(5));
    auto cmd = BatchCommand(*c, u"INSERT INTO kw_b_rfail VALUES (:id, :v) RETURNING id", {ids, vs});
    EXPECT_THROW(cmd->ExecuteBatch(40000, 0), EPgError) << pv;
    EXPECT_EQ(OracleScalar("SELECT count(*) FROM kw_b_rfail"), "0") << pv;
    EXPECT_FALSE(c->GetInTransaction());
  }
}

// A returning batch opened again runs again; one left after its first row
// is applied whole and leaves the session usable.
TEST(PgSQLBatch, AReturningBatchReopensAndMayBeLeftUnread) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_b_re(id int primary key, v int)");
  for (TProtocolVersion pv : {pvAuto, pv30})
    for (bool fetchAll : {true, false}) {
      auto c = ConnectProvider(pv);
      c->ExecuteSQL(u"DELETE FROM kw_b_re");
      // Ids 1..7, with v equal to id. The first open inserts them, and the second hits each
      // conflict and adds 1 to v.
      auto rs = BatchRecordSet(
          *c, "INSERT INTO kw_b_re VALUES (:id, :v) ON CONFLICT (id) DO UPDATE SET v = kw_b_re.v + 1 RETURNING id, v",
          Ints(1, 7));
      rs->SetProp(propFetchAll, Variant(fetchAll));
      rs->SetProp(propFetchRows, Variant(int32_t(2)));
      std::vector<std::string> got;
      for (int run = 0; run < 2; ++run) {
        rs->Open();
        got.push_back(ReadIdValueRows(*rs));
        rs->Close();
      }
      EXPECT_EQ(got, (std::vector<std::string>{"1:1,2:2,3:3,4:4,5:5,6:6,7:7", "1:2,2:3,3:4,4:5,5:6,6:7,7:8"}))
          << pv << fetchAll;
      // Opened a third time and closed after reading one row. The table ending at 3..9 shows that
      // all seven upserts ran.
      rs->Open();
      void* buf = nullptr;
      rs->AllocRecBuf(buf);
      rs->GetNextRecord(buf);
      rs->FreeRecBuf(buf);
      rs->Close();
      // Reading through the same connection shows the session still answers after the unread
      // batch.
      EXPECT_EQ(ProviderRows(*c, u"SELECT string_agg(v::text, ',' ORDER BY id) FROM kw_b_re"),
                std::vector<std::string>{"3,4,5,6,7,8,9"})
          << pv << fetchAll;
    }
}
