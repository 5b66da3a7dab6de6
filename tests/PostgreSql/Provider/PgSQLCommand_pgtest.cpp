// Commands of the provider against the test cluster: both roads (simple
// query with literals, extended protocol with bound values), parameter
// types, rows affected, failures, the simple loader's markers.
#include <gtest/gtest.h>

#include "Common/Provider/CRLoader.h"
#include "Common/RowStore/MemBlob.h"
#include "Common/RowStore/MemText.h"
#include "PostgreSql/Protocol/PgError.h"
#include "PostgreSql/Provider/PgSQLCommand.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"
#include "PostgreSql/Values/PgSQLTypes.h"
#include "support/DbxTestKit.h"
#include "support/PgProviderKit.h"
#include "support/PgTestEnv.h"

using namespace kw;
using namespace kwtest;

namespace {

// Simple and Prepared use the same default protocol and differ only in the prepare flag that Echo
// passes. Protocol30 connects with pv30.
enum Road { Simple, Prepared, Protocol30 };
const char* RoadName(Road r) { return r == Simple ? "simple" : r == Prepared ? "prepared" : "pv30"; }

std::unique_ptr<TPgSQLConnection> ConnectFor(Road road) {
  ProviderOptions o;
  if (road == Protocol30) o.protocol = pv30;
  return ConnectProvider(o);
}

// Runs sql with one parameter and returns the first column of its row as
// text, read through a record set on the given road.
std::string Echo(TPgSQLConnection& c, Road road, const char* sql, uint16_t dataType, const Variant& value,
                 uint16_t subDataType = 0) {
  // A subDataType of 0 means no subtype; the date-time cases pass one for the zone-bearing types.
  ProviderParam param{dataType, subDataType, value};
  return ProviderFirstValue(c, Utf8ToUtf16(sql), road == Prepared, &param);
}

}  // namespace

TEST(PgSQLCommand, ParameterTypesOnEveryRoad) {
  REQUIRE_PG_CLUSTER();
  std::vector<uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[size_t(i)] = uint8_t(i);
  // Lowercase hex of bytes 0..255, the form encode(..., 'hex') produces.
  const std::string allBytesHex = [&] {
    std::string h;
    const char* d = "0123456789abcdef";
    for (uint8_t b : bytes) {
      h += d[b >> 4];
      h += d[b & 15];
    }
    return h;
  }();
  struct Case {
    const char* sql;
    uint16_t type;
    Variant value;
    std::string expected;  // the server's text of the value
  };
  // int4's minimum is written as -2147483647 - 1 because 2147483648 does not fit an int.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly. The money case is 12.345,
  // which rounds to 12.35.
  const std::vector<Case> cases = {
      {"SELECT (:p::int4)::text", fdtInt32, Variant(int32_t(-2147483647 - 1)), "-2147483648"},
      {"SELECT (:p::int2)::text", fdtInt16, Variant(int16_t(-32768)), "-32768"},
      {"SELECT (:p::int8)::text", fdtInt64, Variant(int64_t(9007199254740993LL)), "9007199254740993"},
      {"SELECT (:p::float8)::text", fdtFloat, Variant(1.5), "1.5"},
      {"SELECT (:p::bool)::text", fdtBoolean, Variant(true), "true"},
      {"SELECT (:p::numeric)::text", fdtFMTBCD, Variant(UString(u"-12345678901234567890.0123456789")),
       "-12345678901234567890.0123456789"},
      {"SELECT :p::text", fdtWideString, Variant(UString(u"it's \\ caf\u00e9 \U0001F600 \"q\" --")),
       "it's \\ caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" --"},
      {"SELECT :p::text", fdtString, Variant(UString(u"")), ""},
      {"SELECT (:p::date)::text", fdtDate, Variant(UString(u"2024-02-29")), "2024-02-29"},
      {"SELECT (:p::timestamp)::text", fdtDateTime, Variant(UString(u"2024-02-29 13:14:15.123")),
       "2024-02-29 13:14:15.123"},
      {"SELECT (:p::uuid)::text", fdtGuid, Variant(UString(u"{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}")),
       "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"SELECT encode(:p::bytea, 'hex')", fdtBlob, Variant::FromBytes(bytes), allBytesHex},
      {"SELECT (:p::float4)::text", fdtFloat, Variant(0.5), "0.5"},
      // Half a cent away from zero, as the server reads a money text.
      {"SELECT (:p::money)::numeric::text", fdtCurrency, Variant::FromCurrency(123450), "12.35"},
      {"SELECT (:p::time)::text", fdtTime, Variant(UString(u"23:59:59.5")), "23:59:59.5"},
      {"SELECT (:p::interval)::text", fdtString, Variant(UString(u"1 mon 2 days 00:00:03.5")),
       "1 mon 2 days 00:00:03.5"},
      {"SELECT (:p::jsonb)::text", fdtWideMemo, Variant(UString(u"{\"a\": [1, \"x\"]}")), "{\"a\": [1, \"x\"]}"},
      {"SELECT (:p::jsonb)::text", fdtWideMemo, Variant(UString(u"42")), "42"},
      {"SELECT (:p::int4[])::text", fdtString, Variant(UString(u"{1,2,3}")), "{1,2,3}"},
      {"SELECT (:p::int4) IS NULL", fdtInt32, Variant::Null(), "true"},
  };
  // Each road gets its own connection, and every case must read back identically on all three.
  for (Road road : {Simple, Prepared, Protocol30}) {
    auto c = ConnectFor(road);
    for (const Case& k : cases)
      EXPECT_EQ(Echo(*c, road, k.sql, k.type, k.value), k.expected) << RoadName(road) << ": " << k.sql;
  }
}

// An interval parameter given as text reaches the server as written on
// every road and under either IntervalAsString: the server reads it as it
// reads the text itself (the oracle, on a second session), or refuses it.
TEST(PgSQLCommand, IntervalTextsAsTheServerReadsThem) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const char* texts[] = {"10 ms",
                         "10 msec",
                         "1 m",
                         "3 us",
                         "1 decade",
                         "1 century",
                         "2 millennium",
                         ".5 hours",
                         "P1Y2M3DT4H5M6.5S",
                         "1-2 3 4:05:06",
                         "1 day 02:00 ago",
                         "1000000000 hours 0.000001 seconds",
                         "36141110.9390 hours",
                         "5 fortnights",
                         "-57 h 70:31:32",
                         "-26452695:69",
                         ""};
  for (Road road : {Simple, Prepared, Protocol30}) {
    for (bool asString : {true, false}) {
      ProviderOptions o;
      if (road == Protocol30) o.protocol = pv30;
      // IntervalAsString is set before Connect is called.
      auto c = NewProviderConnection(o);
      c->SetProp(propIntervalAsString, Variant(asString));
      c->Connect(UString());
      for (const char* text : texts) {
        SCOPED_TRACE(std::string(RoadName(road)) + (asString ? " as string '" : " '") + text + "'");
        std::string want, got;
        // A cast the oracle session refuses counts as "refused", so a text the server rejects
        // passes only if the driver's path also ends in a server error.
        try {
          want = pq.Value(std::string("SELECT '") + text + "'::interval::text");
        } catch (const std::exception&) {
          want = "refused";
        }
        try {
          got = Echo(*c, road, "SELECT (:p::interval)::text", fdtPgInterval, Variant(Utf8ToUtf16(text)));
        } catch (const EPgError&) {
          got = "refused";
        } catch (const Exception& e) {
          got = std::string("the driver refused: ") + e.what();
        }
        EXPECT_EQ(got, want);
      }
    }
  }
}

// A date-time parameter given as text reaches the server on every road as
// written, and the server reads it as it reads the text itself (the oracle,
// on a second session): more than six fraction digits rounded to the
// microsecond and carried on, a zone ignored for a type without one, every
// form and word it knows; or it is refused where the server refuses it.
TEST(PgSQLCommand, DateTimeTextsAsTheServerReadsThem) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  struct Case {
    const char* pgType;
    uint16_t type, subType;
    std::vector<const char*> texts;
  };
  const Case cases[] = {
      {"timestamp",
       fdtDateTime,
       0,
       {"2024-01-01 00:00:00.0000015",
        "2024-01-01 00:00:00.0000025",
        "2024-01-01 00:00:00.00000250001",
        "2024-01-01 00:00:00.1234564999",
        "2024-12-31 23:59:59.9999995",
        "2024-02-29 23:59:59.99999951",
        "9999-12-31 23:59:59.9999995",
        "0001-12-31 23:59:59.9999995 BC",
        "4714-11-23 23:59:59.9999995 BC",
        "294276-12-31 23:59:59.9999995",
        "2024-01-01 12:00:00+05",
        "2024-12-31 23:59:59.9999995+05",
        "0001-01-01 00:00:00+05",
        "2024-12-31 24:00:00",
        "2024-12-31 23:59:60",
        "2024-01-01T12:00:00",
        "2024-01-01 12:00:00Z",
        "2024-06-01 12:00:00 America/New_York",
        "epoch",
        "J2451187 12:00:00",
        "2024-01-01 allballs",
        "2024-13-01 00:00:00"}},
      {"timestamptz",
       fdtDateTime,
       fdtPgTimeStampTZ,
       {"2024-12-31 23:59:59.9999995+05", "2024-06-30 23:59:59.9999995-03:30", "2024-01-01 00:00:00.0000035+00",
        "2024-01-01T12:00:00Z", "2024-01-01 12:00:00 PST", "2024-12-31 24:00:00+14", "294276-12-31 23:00:00-05"}},
      {"time",
       fdtTime,
       0,
       {"12:00:59.9999995", "23:59:59.9999995", "00:00:00.0000005", "00:00:00.0000035", "24:00:00", "23:59:60",
        "T12:00:00", "12:00:00 UTC", "allballs", "24:00:01"}},
      {"timetz",
       fdtTime,
       fdtPgTimeTZ,
       {"23:59:59.9999995+02", "12:00:00.0000015-03:30", "24:00:00+00", "12:00:00 UTC"}},
      {"date", fdtDate, 0, {"99-01-01", "1/2/3", "epoch", "J2451187", "2024-01-01 23:59:59", "2024-02-30"}},
  };
  for (Road road : {Simple, Prepared, Protocol30}) {
    auto c = ConnectFor(road);
    for (const Case& k : cases) {
      const std::string sql = std::string("SELECT (:p::") + k.pgType + ")::text";
      for (const char* text : k.texts) {
        SCOPED_TRACE(std::string(RoadName(road)) + " " + k.pgType + " '" + text + "'");
        std::string want, got;
        try {
          // The same text is cast on the oracle session to the same type, and its text form is
          // what this road must return.
          want = pq.Value(std::string("SELECT '") + text + "'::" + k.pgType + "::text");
        } catch (const std::exception&) {
          want = "refused";
        }
        try {
          got = Echo(*c, road, sql.c_str(), k.type, Variant(Utf8ToUtf16(text)), k.subType);
        } catch (const Exception&) {
          got = "refused";
        }
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST(PgSQLCommand, LiteralsUnderEitherStringSetting) {
  REQUIRE_PG_CLUSTER();
  auto c = ConnectProvider();
  // Quotes, backslashes, a second statement and a comment marker in one value. Escaping it wrongly
  // would change the text or run the trailing SELECT.
  const UString hostile = u"a'b\\'c\\\\'; SELECT 1; --";
  for (const char16_t* setting : {u"on", u"off"}) {
    // standard_conforming_strings changes how backslashes in ordinary literals are read, so the
    // simple road's literals must be correct under both settings.
    c->ExecuteSQL(UString(u"SET standard_conforming_strings = ") + setting);
    EXPECT_EQ(Echo(*c, Simple, "SELECT :p::text", fdtWideString, Variant(hostile)), Utf16ToUtf8(hostile))
        << Utf16ToUtf8(setting);
    // The value is pure ASCII, so its UTF-16 length equals the character count the server reports.
    EXPECT_EQ(Echo(*c, Simple, "SELECT length(:p)", fdtWideString, Variant(hostile)), std::to_string(hostile.size()));
  }
}

TEST(PgSQLCommand, RowsAffectedAndLastInsert) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_cmd_ra(id int, v text); DELETE FROM kw_cmd_ra WHERE v = 'ra'");
  for (Road road : {Simple, Protocol30}) {
    auto c = ConnectFor(road);
    auto cmd = CRCreate<TPgSQLCommand>();
    cmd->SetConnection(c.get());
    // :n = 3 makes generate_series insert three rows.
    cmd->SetSQL(u"INSERT INTO kw_cmd_ra SELECT g, 'ra' FROM generate_series(1, :n) g");
    cmd->GetParams()->Items(0)->SetDataType(fdtInt32);
    cmd->GetParams()->Items(0)->SetValue(Variant(int32_t(3)));
    cmd->Execute();
    EXPECT_EQ(cmd->GetRowsAffected(), 3) << RoadName(road);
    cmd->SetSQL(u"UPDATE kw_cmd_ra SET id = id + 1 WHERE v = 'ra'");
    cmd->Execute();
    EXPECT_EQ(cmd->GetRowsAffected(), 3) << RoadName(road);
    cmd->SetSQL(u"SELECT * FROM kw_cmd_ra");
    cmd->Execute();
    // A SELECT reports 0 rows affected, not the number of rows it returned.
    EXPECT_EQ(cmd->GetRowsAffected(), 0) << RoadName(road);
    cmd->SetSQL(u"DELETE FROM kw_cmd_ra WHERE v = 'ra'");
    cmd->Execute();
    Variant v;
    // propRowsAffected reports the same count as GetRowsAffected.
    cmd->GetProp(propRowsAffected, v);
    EXPECT_EQ(v.AsInteger(), 3) << RoadName(road);
    EXPECT_EQ(cmd->GetLastInsertOID(), 0);
  }
}

// One command given text after text on the simple road: each execution
// sends its own text, also where only the text between the markers changes
// or a multi-byte character moves them.
TEST(PgSQLCommand, EachTextOfOneCommandIsSentAsItIs) {
  REQUIRE_PG_CLUSTER();
  auto c = ConnectFor(Simple);
  auto cmd = CRCreate<TPgSQLCommand>();
  cmd->SetConnection(c.get());
  const struct {
    const char16_t* sql;
    const char* expected;
  } cases[] = {
      {u"INSERT INTO kw_cmd_texts VALUES (:a || 'x')", "7x"},
      {u"INSERT INTO kw_cmd_texts VALUES (:a || 'y')", "7y"},
      {u"INSERT INTO kw_cmd_texts VALUES ('\u00e9' || :a)",
       "\xc3\xa9"
       "7"},
      {u"INSERT INTO kw_cmd_texts VALUES (:a || '-' || :a)", "7-7"},
      {u"INSERT INTO kw_cmd_texts VALUES ('none')", "none"},
      {u"INSERT INTO kw_cmd_texts VALUES (:a || 'x')", "7x"},
  };
  // The table is created after the cases are declared but before any of them run.
  OracleExec("CREATE TABLE IF NOT EXISTS kw_cmd_texts(v text); TRUNCATE kw_cmd_texts");
  for (const auto& k : cases) {
    cmd->SetSQL(k.sql);
    // Every marker gets "7", whether ":a" used twice counts as one parameter or as two.
    for (int32_t i = 0; i < cmd->GetParams()->Count(); ++i) {
      cmd->GetParams()->Items(i)->SetDataType(fdtWideString);
      cmd->GetParams()->Items(i)->SetValue(Variant(UString(u"7")));
    }
    cmd->Execute();
    EXPECT_EQ(OracleScalar("SELECT string_agg(v, ',') FROM kw_cmd_texts"), k.expected) << Utf16ToUtf8(k.sql);
    // Emptied after each case so string_agg sees only that execution's row.
    OracleExec("TRUNCATE kw_cmd_texts");
  }
}

TEST(PgSQLCommand, FailuresLeaveTheCommandAndSessionUsable) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_cmd_f(id int primary key)");
  for (Road road : {Simple, Prepared, Protocol30}) {
    auto c = ConnectFor(road);
    c->ExecuteSQL(u"DELETE FROM kw_cmd_f");
    auto cmd = CRCreate<TPgSQLCommand>();
    cmd->SetConnection(c.get());
    cmd->SetSQL(u"INSERT INTO kw_cmd_f VALUES (:id)");
    cmd->GetParams()->Items(0)->SetDataType(fdtInt32);
    // Prepared only on the Prepared road, so the failure is also tested against a prepared
    // statement.
    if (road == Prepared) cmd->Prepare();
    TCRTransaction* t = c->GetInternalTransaction();
    t->StartTransaction();
    cmd->GetParams()->Items(0)->SetValue(Variant(int32_t(1)));
    cmd->Execute();
    // A failed statement aborts a PostgreSQL transaction. The savepoint lets the transaction
    // continue after the duplicate key without losing row 1.
    t->Savepoint(u"sp");
    try {
      cmd->Execute();  // the same key again
      ADD_FAILURE();
    } catch (const EPgError& e) {
      // 23505 is PostgreSQL's unique_violation state.
      EXPECT_EQ(e.SqlState(), u"23505");
      EXPECT_EQ(e.Kind(), TPgErrorKind::ekServer);
    }
    // A failed execution reports 0 rows affected.
    EXPECT_EQ(cmd->GetRowsAffected(), 0);
    t->RollbackToSavepoint(u"sp");
    cmd->GetParams()->Items(0)->SetValue(Variant(int32_t(2)));
    cmd->Execute();
    t->Commit();
    EXPECT_EQ(OracleScalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM kw_cmd_f"), "1,2") << RoadName(road);
    // Errors that are not the server's: empty text, no connection.
    cmd->SetSQL(u"  ");
    EXPECT_THROW(cmd->Execute(), Exception);
    auto lone = CRCreate<TPgSQLCommand>();
    lone->SetSQL(u"SELECT 1");
    EXPECT_THROW(lone->Execute(), Exception);
    cmd->SetSQL(u"SELECT 1");
    cmd->Execute();
  }
}

TEST(PgSQLCommand, ExtendedPathChecksTheParameterCount) {
  REQUIRE_PG_CLUSTER();
  auto c = ConnectFor(Protocol30);
  auto cmd = CRCreate<TPgSQLCommand>();
  cmd->SetConnection(c.get());
  // $1 here is text, not a parameter, so the statement declares one value and none is bound. The
  // extended road refuses it with this message, and the next text runs normally.
  cmd->SetSQL(u"SELECT $1::int");  // a literal marker, no parameter
  try {
    cmd->Execute();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Invalid parameters specified");
  }
  cmd->SetSQL(u"SELECT 2");
  cmd->Execute();
}

TEST(PgSQLCommand, ParameterTypesAreSentOnlyWhenAsked) {
  REQUIRE_PG_CLUSTER();
  auto c = ConnectFor(Protocol30);
  for (bool useTypes : {false, true}) {
    auto cmd = CRCreate<TPgSQLCommand>();
    cmd->SetConnection(c.get());
    cmd->SetProp(propUseParamTypes, Variant(useTypes));
    cmd->SetSQL(u"SELECT :p + 1");
    cmd->GetParams()->Items(0)->SetDataType(fdtInt64);
    cmd->GetParams()->Items(0)->SetValue(Variant(int64_t(5)));
    cmd->Prepare();
    // Declared int8, or left to the server, which takes int4 from the "+ 1".
    EXPECT_EQ(static_cast<TPgSQLParamDesc*>(cmd->GetParams()->Items(0))->FTypeOID, useTypes ? 20 : 23);
    cmd->Unprepare();
  }
}

namespace {

// The loader the framework would derive: a PostgreSQL command.
class TestLoader : public TCRSimpleLoader {
public:
  // Only the command creation is supplied; the loader itself comes from TCRSimpleLoader.
  void CreateCommand() override { FCommand = CRCreate<TPgSQLCommand>(); }
};

}  // namespace

TEST(PgSQLCommand, SimpleLoaderMarkersAreNumbered) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_cmd_load(id int, name text); TRUNCATE kw_cmd_load");
  auto c = ConnectProvider();
  auto loader = CRCreate<TestLoader>();
  loader->SetConnection(c.get());
  loader->FTableName = u"kw_cmd_load";
  loader->CreateColumns();
  loader->Prepare();
  // The generated INSERT uses numbered $n markers rather than named ones.
  EXPECT_EQ(loader->GetCommand()->GetSQL(), u"INSERT INTO kw_cmd_load(id,name) VALUES ($1,$2)");
  for (int row = 0; row < 3; ++row) {
    // Rows are 1-based in PutColumnData. The names carry a quote, so the values must survive
    // loading intact.
    loader->PutColumnData(0, row + 1, Variant(int32_t(row + 10)));
    loader->PutColumnData(1, row + 1, Variant(UString(u"n'") + IntToStr(row)));
  }
  loader->DoLoad();
  loader->Finish();
  EXPECT_EQ(OracleScalar("SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM kw_cmd_load"),
            "10=n'0,11=n'1,12=n'2");
}
