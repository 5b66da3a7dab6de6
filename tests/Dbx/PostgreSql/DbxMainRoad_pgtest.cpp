// The main road through the dlopen client, against the real server: every
// data type read with the getter that matches its reported type and
// compared with the server's own text of the value (libpq as the oracle),
// values written through every setter, BLOB and memo values in chunks,
// FetchAll on and off, and what a finished result leaves open on the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/DbxTestKit.h"
#include "support/PgTestEnv.h"

using namespace dbxclient;
using namespace kwtest;

namespace {

// Decimal text without trailing fraction zeros ("1.500" -> "1.5", "2.0" -> "2").
std::string CanonicalDecimal(std::string s) {
  // Only text with a point is trimmed, so whole numbers such as "100" keep their zeros. The loop
  // cannot run past the start, because it stops at the point at the latest: "1.500" loses two
  // zeros, and "2.0" loses its zero and then the point.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // Trimming can leave a negative zero, as "-0.000" becomes "-0". It is made "0" so that both
  // sides of a comparison agree however each side spells zero.
  if (s == "-0") s = "0";
  return s;
}

// A fixture table with one column per type, filled by the oracle.
const char* kCreateTemplate =
    "DROP TABLE IF EXISTS dbx_types; CREATE TABLE dbx_types (id int PRIMARY KEY, c_int2 int2, c_int4 int4, c_int8 "
    "int8, c_float4 float4, c_float8 float8, c_num numeric(20,6), c_numu numeric, c_bool bool, c_char char(6), "
    "c_varchar varchar(20), c_text text, c_bytea bytea, c_date date, c_time time(3), c_ts timestamp(3), c_uuid uuid, "
    "c_json json)";

// Row 1 holds each type's largest or longest values and row 2 its smallest, empty or zero ones.
// Row 3 is null in every column, and row 9 fills only the two character columns. Reads compare
// rows in id order with the oracle's rows in the same order, so the ids only need to sort alike on
// both sides.
const char* kRowsTemplate =
    "INSERT INTO dbx_types VALUES "
    "(1, 32767, 2147483647, 9223372036854775807, 3.25, 1.7976931348623157e308, 99999999999999.999999, "
    "123456789012345678901234567890.123456789, true, 'ab', 'h''é\\llo', 'größe 😀', '\\x00ff10', '9999-12-31', "
    "'23:59:59.999', '2024-02-29 13:05:07.123', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '{\"k\": [1, 2]}'),"
    "(2, -32768, -2147483648, -9223372036854775808, -0.5, -2.2250738585072014e-308, -0.000001, -1e-20, false, '', '', "
    "'', '\\x', '0001-01-01', '00:00:00', '1900-01-01 00:00:00', '00000000-0000-0000-0000-000000000000', '[]'),"
    "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
    // char(n) and varchar(n) full of characters outside the BMP
    "(9, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '😀😀😀😀😀😀', repeat('😀', 20), NULL, NULL, NULL, NULL, "
    "NULL, NULL, NULL)";

// The fixture texts with this process's table names.
std::string Sql(std::string text) {
  // Each fixture name is replaced by this process's name for it, so parallel runs do not share
  // tables. "dbx_in" is not part of "dbx_types", so neither name is ever found inside the other.
  for (const char* t : {"dbx_types", "dbx_in"}) {
    const std::string name = ProcessName(t);
    // The search goes on just past the name it put in, so the process's name is not found and
    // replaced a second time even when it contains the fixture name.
    for (size_t at = text.find(t); at != std::string::npos; at = text.find(t, at + name.size())) {
      // An occurrence that already reads as the process's name is left alone, and the loop step
      // then jumps past it.
      if (text.compare(at, name.size(), name) == 0) continue;
      // Only the fixture name's own characters are replaced; the text around it keeps its place.
      text.replace(at, std::strlen(t), name);
    }
  }
  return text;
}

// What the client shows for a column, from the oracle's text of the value.
std::string Expected(const std::string& column, const std::string& pq) {
  // The oracle's null text passes through unchanged, because the reads turn a null cell into the
  // same "NULL" text.
  if (pq == "NULL") return pq;
  // Both "t" and "true" become "true"; any other text, such as "f" or "false", becomes "false".
  if (column == "c_bool") return pq == "t" || pq == "true" ? "true" : "false";
  // Numeric texts lose their trailing fraction zeros here and on the client's side, so the scale
  // padding of numeric(20,6) does not decide the comparison.
  if (column == "c_num" || column == "c_numu") return CanonicalDecimal(pq);
  return pq;
}

}  // namespace

// The oracle's query builds each column's text in the client's display form: bytea as "\x" and
// hex, times and timestamps without trailing zero milliseconds, and the uuid upper-cased inside
// braces. Every cell the client reads with the getter of its reported type is checked against that
// text, row by row.
TEST(DbxMainRoad, EveryTypeReadsAsTheServerWroteIt) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  // The table is dropped and created again on each run, so rows left by an earlier run never join
  // the ones compared.
  pq.Exec(Sql(kCreateTemplate));
  pq.Exec(Sql(kRowsTemplate));
  // The oracle's texts in the client's display forms.
  const auto oracle = pq.Rows(Sql(
      "SELECT id::text, c_int2::text, c_int4::text, c_int8::text, c_float4::text, c_float8::text, c_num::text, "
      "c_numu::text, c_bool::text, c_char, c_varchar, c_text, "
      "CASE WHEN c_bytea IS NULL THEN NULL ELSE '\\x' || encode(c_bytea, 'hex') END, to_char(c_date, 'YYYY-MM-DD'), "
      "rtrim(rtrim(to_char(c_time, 'HH24:MI:SS.MS'), '0'), '.'), "
      "rtrim(rtrim(to_char(c_ts, 'YYYY-MM-DD HH24:MI:SS.MS'), '0'), '.'), '{' || upper(c_uuid::text) || '}', "
      "c_json::text FROM dbx_types ORDER BY id"));
  DbxSession s;
  Command cmd(s.conn);
  // The same ORDER BY id as the oracle's query keeps the client's rows aligned with the oracle's
  // by index.
  auto r = cmd.ExecuteImmediate(Sql("SELECT * FROM dbx_types ORDER BY id"));
  ASSERT_TRUE(r);
  const auto& cols = r->Columns();
  // Eighteen columns are id and the seventeen typed columns of the fixture table, so the column
  // index c is also the index into each oracle row.
  ASSERT_EQ(cols.size(), 18u);
  size_t row = 0;
  while (r->Next()) {
    // The assert ends the test before oracle[row] would be read past the oracle's last row when
    // the client returns more rows than the server holds.
    ASSERT_LT(row, oracle.size());
    for (size_t c = 0; c < cols.size(); ++c) {
      const Value v = r->Get(static_cast<int32_t>(c));
      // A null cell is shown as "NULL", the same text the oracle gives for a null, so nulls
      // compare as plain texts.
      const std::string got = v.IsNull ? "NULL" : v.Text;
      std::string want = Expected(cols[c].Name, oracle[row][c]);
      // The oracle upper-cases the uuid and adds braces. The client's text is upper-cased here, so
      // its case may differ but its braces and digits must match.
      if (cols[c].Name == "c_uuid" && want != "NULL") {
        std::string g = got;
        for (auto& ch : g) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(g, want) << cols[c].Name << " row " << row;
      } else if ((cols[c].Name == "c_float4" || cols[c].Name == "c_float8") && want != "NULL") {
        // Floats are compared as parsed numbers, so two texts that spell the same double
        // differently still match, for example with or without a "+" in the exponent.
        EXPECT_EQ(std::strtod(got.c_str(), nullptr), std::strtod(want.c_str(), nullptr))
            << cols[c].Name << " row " << row << ": " << got << " vs " << want;
      } else if ((cols[c].Name == "c_num" || cols[c].Name == "c_numu") && want != "NULL") {
        // The client's numeric text is trimmed the same way as the expected one, so a value such
        // as "99999999999999.999999" must match digit for digit once the trailing zeros are gone.
        EXPECT_EQ(CanonicalDecimal(got), want) << cols[c].Name << " row " << row;
      } else {
        EXPECT_EQ(got, want) << cols[c].Name << " row " << row;
      }
    }
    ++row;
  }
  // The row counts must match as well, so a client that returns fewer rows than the oracle fails
  // here instead of passing on the rows it did return.
  EXPECT_EQ(row, oracle.size());
  // Past the end: 10 again and again, and values read as null.
  EXPECT_EQ(DbxLib().Api().DBXReader_Next(r->Handle()), DBXErrEOF);
  // Next is called twice past the end on the raw handle. Each call must report the end again, not
  // fail and not start over.
  EXPECT_EQ(DbxLib().Api().DBXReader_Next(r->Handle()), DBXErrEOF);
  int32_t isNull = 0;
  int32_t v = 0;
  // A getter called after the end still succeeds and reports null through isNull, as -1, instead
  // of returning an error code.
  EXPECT_EQ(DbxLib().Api().DBXRow_GetInt32(r->Handle(), 0, &v, &isNull), DBXErrNone);
  EXPECT_EQ(isNull, -1);
}

namespace {

// The first row's values through the getters of their reported types, on
// the simple road (text) or prepared under protocol 3.0 (binary); a failed
// read as "error: " and its message.
std::vector<std::string> GetterTexts(const std::string& sql, bool prepared) {
  // The prepared road asks for protocol version pv30 through a connection option, and the simple
  // road uses the default options. Each call opens its own session, so the two roads never share
  // state.
  DbxSession s(prepared ? DbxConnOptions("kw_trust", {{"ProtocolVersion", "pv30"}}) : DbxConnOptions());
  Command cmd(s.conn);
  // Only the prepared road prepares first; the simple road sends the text at once through
  // ExecuteImmediate.
  if (prepared) cmd.Prepare(sql);
  auto r = prepared ? cmd.Execute() : cmd.ExecuteImmediate(sql);
  std::vector<std::string> texts;
  // No result, or no first row, gives an empty list. The caller's comparison with the expected
  // texts then fails instead of throwing.
  if (!r || !r->Next()) return texts;
  for (size_t c = 0; c < r->Columns().size(); ++c) {
    // Each column is read on its own. A getter that throws puts "error: " and its message in that
    // column's place, and the remaining columns are still read and compared.
    try {
      texts.push_back(r->Get(static_cast<int32_t>(c)).Text);
    } catch (const std::exception& e) {
      texts.push_back(std::string("error: ") + e.what());
    }
  }
  return texts;
}

}  // namespace

// The infinities, the last microseconds of 9999 and the end of the day
// (24:00:00) read through the getters as the limits a record holds, on both
// roads.
TEST(DbxMainRoad, DateTimeLimitsThroughTheGetters) {
  REQUIRE_PG_CLUSTER();
  // The process zone is set to UTC before the reads, so the timestamptz values, which are
  // instants, come out as the same wall time on every machine. unsetenv and tzset at the end clear
  // the setting.
  setenv("TZ", "UTC", 1);
  tzset();
  const char* sql =
      "SELECT 'infinity'::timestamp AS a, '-infinity'::timestamp AS b, 'infinity'::timestamptz AS c, "
      "'-infinity'::timestamptz AS d, '9999-12-31 23:59:59.9996'::timestamp AS e, "
      "'9999-12-31 23:59:59.999999+00'::timestamptz AS f, 'infinity'::date AS g, '-infinity'::date AS h, "
      "'0050-01-01 00:00'::timestamp AS i, '24:00:00'::time AS j, '24:00:00-12'::timetz AS k, "
      "'23:59:59.9999995'::time AS l";
  // Each infinity reads as the first or last value a record holds. A fraction beyond milliseconds
  // is cut, so 23:59:59.9996 in 9999 does not carry into year 10000. Year 50 keeps its leading
  // zeros, and the end of the day in time and timetz reads as 23:59:59.999.
  const std::vector<std::string> want = {"9999-12-31 23:59:59.999",
                                         "0001-01-01 00:00:00",
                                         "9999-12-31 23:59:59.999",
                                         "0001-01-01 00:00:00",
                                         "9999-12-31 23:59:59.999",
                                         "9999-12-31 23:59:59.999",
                                         "9999-12-31",
                                         "0001-01-01",
                                         "0050-01-01 00:00:00",
                                         "23:59:59.999",
                                         "23:59:59.999",
                                         "23:59:59.999"};
  // The same list is expected from the simple road's texts and from the prepared road's binary
  // values, so both decoders must agree on every limit.
  for (bool prepared : {false, true}) EXPECT_EQ(GetterTexts(sql, prepared), want) << (prepared ? "prepared" : "");
  unsetenv("TZ");
  tzset();
}

// The server's end of the day, 24:00:00 of a time or timetz, reads as the
// record's last time of day on both roads, and written back as a parameter
// it stays at the end of the day (the server stores 23:59:59.999), never
// the start of it.
TEST(DbxMainRoad, TheEndOfTheDayWrittenBackStaysThere) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  // ProcessName gives the table a name of its own for this process.
  const std::string t = ProcessName("dbx_eod");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (k text, v time)");
  const auto& api = DbxLib().Api();
  // Empty options run the simple road and {"Prepared", "True"} the prepared one. Each mode opens
  // its own session.
  for (const Options& mode : {Options{}, Options{{"Prepared", "True"}}}) {
    DbxSession s(DbxConnOptions("kw_trust", mode));
    for (const char* type : {"time", "timetz"}) {
      // The key names the mode and the type, so each of the four rows written is found again by
      // its own key.
      const std::string k = std::string(mode.empty() ? "simple " : "prepared ") + type;
      // The literal carries a zone so that timetz has one to keep. A plain time drops the zone,
      // and both types still hold the end of the day.
      const std::string value = std::string("'24:00:00+05'::") + type;
      SCOPED_TRACE(k);
      Command read(s.conn);
      if (!mode.empty()) read.Prepare("SELECT " + value);
      auto r = mode.empty() ? read.ExecuteImmediate("SELECT " + value) : read.Execute();
      ASSERT_TRUE(r && r->Next());
      // The sentinels -1 and 1 differ from the expected results, so a getter that writes neither
      // the time nor the null flag is caught.
      int32_t ms = -1, isNull = 1;
      ASSERT_EQ(api.DBXRow_GetTime(r->Handle(), 0, &ms, &isNull), DBXErrNone);
      // 86399999 is 24 × 3600 × 1000 - 1, the last millisecond of a day. The server's 24:00:00 is
      // clamped to it instead of wrapping to 0.
      EXPECT_EQ(ms, 86399999);
      Command write(s.conn);
      write.Prepare("INSERT INTO " + t + " VALUES ('" + k + "', ?)");
      // The marker is described as a four-byte Time before the setter runs. The setter then takes
      // the millisecond count that was just read.
      write.Describe(0, DBXParameterDirectionIn, DBXTypeTime, 0, 4);
      ASSERT_EQ(api.DBXWritableRow_SetTime(write.Handle(), 0, ms), DBXErrNone) << write.LastMessage();
      write.Execute();
      // The stored text shows that the write sent the clamped millisecond as 23:59:59.999.
      // Midnight, 00:00:00, would have moved the value to the start of the day.
      EXPECT_EQ(pq.Value("SELECT v::text FROM " + t + " WHERE k = '" + k + "'"), "23:59:59.999");
    }
  }
  pq.Exec("DROP TABLE " + t);
}

// A record counts milliseconds: the getters give a value's microseconds cut
// to them on both roads, never carried into the next second or day; the
// server's date_trunc is the oracle.
TEST(DbxMainRoad, SubMillisecondFractionsThroughTheGetters) {
  REQUIRE_PG_CLUSTER();
  setenv("TZ", "UTC", 1);
  tzset();
  // Each timestamp sits less than a millisecond before a second, day or century boundary, or just
  // past a whole millisecond. Rounding instead of cutting would therefore show in the text;
  // 23:59:59.9995 rounded would fall on the next day.
  const char* timestamps[] = {"'2024-02-29 23:59:59.9995'::timestamp", "'1999-12-31 23:59:59.999999'::timestamp",
                              "'2024-03-01 09:05:07.0005'::timestamp", "'1899-12-29 10:20:30.1235'::timestamp",
                              "'1969-07-20 20:17:40.9996+00'::timestamptz"};
  // The oracle's cast to time drops the timetz's zone +05:30, so its wall time 12:00:00.0005 is
  // what both sides compare.
  const char* times[] = {"'23:59:59.9995'::time", "'12:00:00.0005+05:30'::timetz"};
  // Two SELECT lists are built side by side, column by column in the same order: the values for
  // the client and their truncated texts for the oracle.
  std::string sql = "SELECT ", oracle = "SELECT ";
  // add appends one value to the client's list and its millisecond-cut, formatted form to the
  // oracle's list.
  auto add = [&](const std::string& value, const std::string& truncated, const char* format) {
    // "SELECT " has seven characters, so a longer sql already holds a value and needs a comma
    // first. Both lists grow together, so testing one of them serves both.
    if (sql.size() > 7) sql += ", ", oracle += ", ";
    sql += value;
    // date_trunc to milliseconds cuts off the microseconds without rounding, and to_char prints
    // the exact field layout the client uses.
    oracle += "to_char(date_trunc('milliseconds', " + truncated + "), '" + format + "')";
  };
  // Under the UTC session, a timestamptz cast to timestamp becomes its UTC wall time, which
  // matches the client running with TZ=UTC.
  for (const char* v : timestamps) add(v, std::string(v) + "::timestamp", "YYYY-MM-DD HH24:MI:SS.MS");
  // The times are cast to time, which drops a timetz's zone, and then to interval, which to_char
  // prints with the same HH24:MI:SS.MS fields.
  for (const char* v : times) add(v, std::string(v) + "::time::interval", "HH24:MI:SS.MS");
  PqOracle pq;
  // The oracle's session zone must equal the client's TZ set above, or the timestamptz value would
  // cut to a different wall time.
  pq.Exec("SET TimeZone = 'UTC'");
  // The oracle query returns one row, and its cells are the expected texts in column order.
  std::vector<std::string> want = pq.Rows(oracle).at(0);
  // The client leaves out a zero millisecond part, so ".000" is dropped from the oracle's texts:
  // "2024-03-01 09:05:07.0005" cuts to ".000" and is expected as "2024-03-01 09:05:07".
  for (auto& w : want)
    if (w.size() > 4 && w.compare(w.size() - 4, 4, ".000") == 0) w.resize(w.size() - 4);
  // Both roads must give exactly the oracle's cut texts.
  for (bool prepared : {false, true}) EXPECT_EQ(GetterTexts(sql, prepared), want) << (prepared ? "prepared" : "");
  unsetenv("TZ");
  tzset();
}

// Only column metadata is checked: the fixture table is created empty, and each column's reported
// type, length, precision and scale are compared, not values.
TEST(DbxMainRoad, ReportedTypesOfColumns) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  pq.Exec(Sql(kCreateTemplate));
  DbxSession s;
  Command cmd(s.conn);
  // The result has no rows, but its column list is still filled.
  auto r = cmd.ExecuteImmediate(Sql("SELECT * FROM dbx_types"));
  ASSERT_TRUE(r);
  std::map<std::string, Column> byName;
  // Columns are looked up by name, so the checks do not depend on the order of the fixture's
  // columns.
  for (const auto& c : r->Columns()) byName[c.Name] = c;
  EXPECT_EQ(byName["c_int2"].Type, DBXTypeInt16);
  EXPECT_EQ(byName["c_int4"].Type, DBXTypeInt32);
  // 64-bit integers travel as FmtBcd unless EnableLargeint is on.
  EXPECT_EQ(byName["c_int8"].Type, DBXTypeFmtBcd);
  // The length 34 is the same size every BCD description in this file uses.
  EXPECT_EQ(byName["c_int8"].Length, 34);
  EXPECT_EQ(byName["c_float8"].Type, DBXTypeDouble);
  // numeric(20,6) keeps its declared precision 20 and scale 6 in the column description below.
  EXPECT_EQ(byName["c_num"].Type, DBXTypeBcd);
  EXPECT_EQ(byName["c_num"].Length, 34);
  EXPECT_EQ(byName["c_num"].Precision, 20);
  EXPECT_EQ(byName["c_num"].Scale, 6);
  EXPECT_EQ(byName["c_bool"].Type, DBXTypeBoolean);
  EXPECT_EQ(byName["c_date"].Type, DBXTypeDate);
  EXPECT_EQ(byName["c_time"].Type, DBXTypeTime);
  EXPECT_EQ(byName["c_ts"].Type, DBXTypeTimeStamp);
  // In UTF-16 units: n characters outside the BMP take 2n.
  EXPECT_EQ(byName["c_varchar"].Type, DBXTypeWideString);
  // varchar(20) reports a precision of 40 UTF-16 units, two for each of its twenty characters, and
  // a length one greater for the terminator. char(6) likewise reports 12 and 13.
  EXPECT_EQ(byName["c_varchar"].Length, 41);
  EXPECT_EQ(byName["c_varchar"].Precision, 40);
  EXPECT_EQ(byName["c_char"].Type, DBXTypeWideString);
  EXPECT_EQ(byName["c_char"].Length, 13);
  EXPECT_EQ(byName["c_char"].Precision, 12);
  // text has no declared length and reports a Blob; bytea is a Blob of the binary subtype. For
  // uuid only the Guid subtype is checked.
  EXPECT_EQ(byName["c_text"].Type, DBXTypeBlob);
  EXPECT_EQ(byName["c_bytea"].Type, DBXTypeBlob);
  EXPECT_EQ(byName["c_bytea"].SubType, DBXSubTypeBinary);
  EXPECT_EQ(byName["c_uuid"].SubType, DBXSubTypeGuid);
}

namespace {

// There are twenty columns after id, one per setter in InsertRow's order, so the 21 markers of the
// insert bind to them by position. c_i8 and c_u8 are int2 so that -128 and 255 fit, and c_dt and
// c_tso receive the date-time and offset setters.
const char* kCreateInTemplate =
    "DROP TABLE IF EXISTS dbx_in; CREATE TABLE dbx_in (id int PRIMARY KEY, c_int2 int2, c_int4 int4, c_int8 int8, "
    "c_float4 float4, c_float8 float8, c_num numeric(20,6), c_bool bool, c_char char(6), c_varchar varchar(20), "
    "c_text text, c_bytea bytea, c_date date, c_time time(3), c_ts timestamp(3), c_uuid uuid, c_memo text, "
    "c_i8 int2, c_u8 int2, c_dt timestamp(3), c_tso timestamp(3))";

// The struct holds one row's values in column order after id. InsertRow reads each field and
// passes it to the setter of that position.
struct SetterRow {
  int32_t id;
  int16_t i2;
  int32_t i4;
  int64_t i8;
  float f4;
  double f8;
  const char* num;
  bool b;
  const char* ch;
  const char* vc;
  const char* text;  // UTF-8, sent as UTF-16
  std::vector<uint8_t> bytes;
  // Day 1 is 0001-01-01, as DayNumber(1, 1, 1) in the second row shows.
  int32_t date;  // day number
  int32_t time;  // ms of the day
  // The fraction field counts milliseconds: 123 is written and stored as .123.
  TSQLTimeStamp ts;
  const char* uuid;
  const char* memo;
  int8_t s8;
  uint8_t u8;
  // This is milliseconds since day 0, as a double. DayNumber(2000, 1, 1) days times 86400000, plus
  // 3723004 ms, is 1 h 2 min 3.004 s into 2000-01-01, stored as "2000-01-01 01:02:03.004".
  double dtMs;
  // The last two fields are the offset's hours and minutes. The column is a timestamp without
  // zone, so only the wall time 23:59:58.007 is stored.
  TSQLTimeStampOffset tso;
};

// Writes one row through the setters (all null when nulls is set).
void InsertRow(Command& cmd, const SetterRow& r, bool nulls) {
  const auto& api = DbxLib().Api();
  const DBXHandle h = cmd.Handle();
  // ok records a setter's return code, its name and the command's last message. Because the ASSERT
  // sits inside a lambda, it only leaves the lambda, and the remaining setters still run.
  auto ok = [&](DBXResult rc, const char* what) { ASSERT_EQ(rc, DBXErrNone) << what << ": " << cmd.LastMessage(); };
  const int32_t in = DBXParameterDirectionIn;
  // All 21 ordinals are described before any value is set, each with the type its setter writes.
  cmd.Describe(0, in, DBXTypeInt32);
  cmd.Describe(1, in, DBXTypeInt16);
  cmd.Describe(2, in, DBXTypeInt32);
  cmd.Describe(3, in, DBXTypeInt64);
  cmd.Describe(4, in, DBXTypeSingle);
  cmd.Describe(5, in, DBXTypeDouble);
  // Size 34 with precision 20 and scale 6 matches the numeric(20,6) column.
  cmd.Describe(6, in, DBXTypeFmtBcd, 0, 34, 20, 6);
  cmd.Describe(7, in, DBXTypeBoolean);
  // A fixed string of six characters matches char(6); the server pads shorter values, so "ab" is
  // stored with four trailing spaces.
  cmd.Describe(8, in, DBXTypeString, DBXSubTypeFixed, 6);
  cmd.Describe(9, in, DBXTypeString, 0, 20);
  cmd.Describe(10, in, DBXTypeWideString);
  cmd.Describe(11, in, DBXTypeVarBytes);
  cmd.Describe(12, in, DBXTypeDate);
  cmd.Describe(13, in, DBXTypeTime);
  cmd.Describe(14, in, DBXTypeTimeStamp);
  // A GUID string of 38 characters: the uuid's 36 and its two braces.
  cmd.Describe(15, in, DBXTypeString, DBXSubTypeGuid, 38);
  cmd.Describe(16, in, DBXTypeBlob, DBXSubTypeMemo);
  cmd.Describe(17, in, DBXTypeInt8);
  cmd.Describe(18, in, DBXTypeUInt8);
  cmd.Describe(19, in, DBXTypeDateTime);
  cmd.Describe(20, in, DBXTypeTimeStamp);
  // The id is set on every row, the null row included, so the rows stay apart by key.
  ok(api.DBXWritableRow_SetInt32(h, 0, r.id), "id");
  if (nulls) {
    // Ordinals 1 to 20, every column except id, get NULL, and the value setters below are skipped.
    for (int32_t i = 1; i <= 20; ++i) ok(api.DBXWritableRow_SetNull(h, i), "null");
    return;
  }
  ok(api.DBXWritableRow_SetInt16(h, 1, r.i2), "int2");
  ok(api.DBXWritableRow_SetInt32(h, 2, r.i4), "int4");
  ok(api.DBXWritableRow_SetInt64(h, 3, r.i8), "int8");
  ok(api.DBXWritableRow_SetSingle(h, 4, r.f4), "float4");
  ok(api.DBXWritableRow_SetDouble(h, 5, r.f8), "float8");
  ok(api.DBXWritableRow_SetBcd(h, 6, BcdFromText(r.num)), "bcd");
  ok(api.DBXWritableRow_SetBoolean(h, 7, r.b), "bool");
  // Lengths are given without a terminating NUL, so an empty text has length 0 and is stored as an
  // empty string, not a null.
  ok(api.DBXWritableRow_SetString(h, 8, r.ch, static_cast<int64_t>(std::strlen(r.ch))), "char");
  ok(api.DBXWritableRow_SetString(h, 9, r.vc, static_cast<int64_t>(std::strlen(r.vc))), "varchar");
  // The UTF-8 text is converted to UTF-16, and its length counts UTF-16 units, two for the emoji.
  const std::u16string t = U16(r.text);
  ok(api.DBXWritableRow_SetWideString(h, 10, t.data(), static_cast<int64_t>(t.size())), "text");
  ok(api.DBXWritableRow_SetBytes(h, 11, 0, r.bytes.data(), static_cast<int64_t>(r.bytes.size()), 0), "bytea");
  ok(api.DBXWritableRow_SetDate(h, 12, r.date), "date");
  ok(api.DBXWritableRow_SetTime(h, 13, r.time), "time");
  ok(api.DBXWritableRow_SetTimeStamp(h, 14, &r.ts), "timestamp");
  ok(api.DBXWritableRow_SetString(h, 15, r.uuid, static_cast<int64_t>(std::strlen(r.uuid))), "uuid");
  // The memo's text goes through the byte setter as its plain UTF-8 bytes, quotes and backslash
  // included.
  ok(api.DBXWritableRow_SetBytes(h, 16, 0, r.memo, static_cast<int64_t>(std::strlen(r.memo)), 0), "memo");
  ok(api.DBXWritableRow_SetInt8(h, 17, r.s8), "int8 setter");
  ok(api.DBXWritableRow_SetUInt8(h, 18, r.u8), "uint8 setter");
  // A date-time parameter takes its milliseconds as a double through SetDouble.
  ok(api.DBXWritableRow_SetDouble(h, 19, r.dtMs), "datetime");
  ok(api.DBXWritableRow_SetTimeStampOffset(h, 20, &r.tso), "timestamp offset");
}

void WriteThroughEverySetter(const Options& extra) {
  PqOracle pq;
  pq.Exec(Sql(kCreateInTemplate));
  // The extra options, none or Prepared, are added to the "kw_trust" connection, so the same rows
  // run on each road.
  DbxSession s(DbxConnOptions("kw_trust", extra));
  // Row 1 holds each type's largest values and row 2 its smallest or empty ones. Row 3 is written
  // as all nulls, so its values are never sent.
  const std::vector<SetterRow> rows = {
      {1,
       32767,
       2147483647,
       INT64_MAX,
       3.25f,
       1.7976931348623157e308,
       "99999999999999.999999",
       true,
       "ab",
       "h'é\\llo",
       "größe 😀 \"q\"",
       {0x00, 0xff, 0x10, 0x27, 0x5c},
       DayNumber(9999, 12, 31),
       86399999,
       TSQLTimeStamp{2024, 2, 29, 13, 5, 7, 123},
       "{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}",
       "memo 'text'\\",
       -128,
       255,
       (double)DayNumber(2000, 1, 1) * 86400000.0 + 3723004.0,
       TSQLTimeStampOffset{1999, 12, 31, 23, 59, 58, 7, 2, 0}},
      {2,
       -32768,
       INT32_MIN,
       INT64_MIN,
       -0.5f,
       -2.2250738585072014e-308,
       "-0.000001",
       false,
       "",
       "",
       "",
       {},
       DayNumber(1, 1, 1),
       0,
       TSQLTimeStamp{1900, 1, 1, 0, 0, 0, 0},
       "00000000-0000-0000-0000-000000000000",
       "",
       0,
       0,
       (double)DayNumber(1970, 1, 1) * 86400000.0,
       TSQLTimeStampOffset{1970, 1, 1, 0, 0, 0, 0, 0, 0}},
      {3, 0, 0, 0, 0, 0, "0", false, "", "", "", {}, 0, 0, TSQLTimeStamp{}, "", "", 0, 0, 0, TSQLTimeStampOffset{}},
  };
  // One command is prepared once and executed for all three rows. InsertRow's describe and set
  // calls replace the previous row's parameters each time.
  Command cmd(s.conn);
  cmd.Prepare(Sql("INSERT INTO dbx_in VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  for (const auto& r : rows) {
    // Only the row with id 3 is sent as nulls.
    InsertRow(cmd, r, r.id == 3);
    cmd.Execute();
    // Each execution inserts exactly one row, so repeating the command must not insert the
    // previous row again.
    EXPECT_EQ(cmd.RowsAffected(), 1);
  }
  // The server's text of what arrived.
  const auto got = pq.Rows(Sql(
      "SELECT c_int2, c_int4, c_int8, c_float4, c_float8, c_num, c_bool, c_char, c_varchar, c_text, "
      "encode(c_bytea, 'hex'), c_date, c_time, c_ts, c_uuid, c_memo, c_i8, c_u8, c_dt, c_tso FROM dbx_in ORDER BY id"));
  // The query reads every column except id as the server's own text; bytea is encoded as plain
  // hex, without the "\x" prefix.
  ASSERT_EQ(got.size(), 3u);
  // Row 1 as the server stores it: char(6) pads "ab" to six characters, the bytea reads as its
  // five bytes in hex, and the 86399999 ms time reads as 23:59:59.999.
  const std::vector<std::string> want1 = {"32767",
                                          "2147483647",
                                          "9223372036854775807",
                                          "3.25",
                                          "1.7976931348623157e+308",
                                          "99999999999999.999999",
                                          "t",
                                          "ab    ",
                                          "h'é\\llo",
                                          "größe 😀 \"q\"",
                                          "00ff10275c",
                                          "9999-12-31",
                                          "23:59:59.999",
                                          "2024-02-29 13:05:07.123",
                                          "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
                                          "memo 'text'\\",
                                          "-128",
                                          "255",
                                          "2000-01-01 01:02:03.004",
                                          "1999-12-31 23:59:58.007"};
  // Row 2: empty texts stay empty strings rather than nulls, char(6) holds six spaces, the empty
  // bytes are an empty bytea, and DayNumber(1, 1, 1) is 0001-01-01.
  const std::vector<std::string> want2 = {"-32768",
                                          "-2147483648",
                                          "-9223372036854775808",
                                          "-0.5",
                                          "-2.2250738585072014e-308",
                                          "-0.000001",
                                          "f",
                                          "      ",
                                          "",
                                          "",
                                          "",
                                          "0001-01-01",
                                          "00:00:00",
                                          "1900-01-01 00:00:00",
                                          "00000000-0000-0000-0000-000000000000",
                                          "",
                                          "0",
                                          "0",
                                          "1970-01-01 00:00:00",
                                          "1970-01-01 00:00:00"};
  // got has no id column, so its index c is the table's column c + 1, the number each failure
  // message shows.
  for (size_t c = 0; c < want1.size(); ++c) {
    EXPECT_EQ(got[0][c], want1[c]) << "column " << c + 1;
    EXPECT_EQ(got[1][c], want2[c]) << "column " << c + 1;
    // Every column of row 3 must read as the server's null, which the oracle shows as "NULL".
    EXPECT_EQ(got[2][c], "NULL") << "column " << c + 1;
  }
}

}  // namespace

// The simple road: parameters are set and the statement runs without the Prepared option.
TEST(DbxMainRoad, EverySetterWritesWhatTheServerStores) {
  REQUIRE_PG_CLUSTER();
  WriteThroughEverySetter({});
}

// The same rows with Prepared on, so the values reach the server through its prepared statement.
TEST(DbxMainRoad, EverySetterWritesWhatTheServerStoresPrepared) {
  REQUIRE_PG_CLUSTER();
  WriteThroughEverySetter({{"Prepared", "True"}});
}

TEST(DbxMainRoad, BlobsAndMemosInChunksAcrossSizes) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("dbx_blob");
  // bytea and text columns hold the values read in chunks below; n gives each row its size and its
  // place in the order.
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (n int, b bytea, m text)");
  // Values of 0, 1, 4095, 4096, 4097 and 100000 bytes (memo: ASCII and
  // multi-byte characters).
  pq.Exec("INSERT INTO " + t +
          " SELECT n, substring(decode(repeat('00ff7f80', 25000), 'hex') from 1 for n), "
          "substring(repeat('ab€', 40000) from 1 for n) FROM unnest(ARRAY[0, 1, 4095, 4096, 4097, 100000]) AS n; "
          "INSERT INTO " +
          t + " VALUES (-1, NULL, NULL)");
  // Ordered by n, the null row with n = -1 comes first. The client's query uses the same order, so
  // row indexes match.
  const auto want = pq.Rows("SELECT n::text AS k, encode(b, 'hex'), m FROM " + t + " ORDER BY n");
  DbxSession s;
  Command cmd(s.conn);
  // The client reads the same three columns in the same order as the oracle.
  auto r = cmd.ExecuteImmediate("SELECT n, b, m FROM " + t + " ORDER BY n");
  ASSERT_TRUE(r);
  size_t row = 0;
  while (r->Next()) {
    // Each value is read four times on the same row, with chunks from one byte to a megabyte. The
    // 4096-byte chunk meets the 4095-, 4096- and 4097-byte values right at their edges, and every
    // read must still return the whole value.
    for (int64_t chunk : {1, 7, 4096, 1 << 20}) {
      const Value b = r->GetBlob(1, chunk);
      const Value m = r->GetBlob(2, chunk);
      // The row with n = -1 is null in both columns, and only its null flags are checked.
      if (want[row][1] == "NULL") {
        EXPECT_TRUE(b.IsNull);
        EXPECT_TRUE(m.IsNull);
        continue;
      }
      // Sizes first: the values are long.
      const std::string wb = "\\x" + want[row][1];
      // The client shows bytes as "\x" and hex, so the prefix is added to the oracle's plain hex.
      // EXPECT_TRUE with only the two sizes in the message keeps a failure from printing texts up
      // to 200000 characters long.
      EXPECT_TRUE(b.Text == wb) << "row " << row << " chunk " << chunk << ": " << b.Text.size() << " vs " << wb.size();
      EXPECT_TRUE(m.Text == want[row][2])
          << "row " << row << " chunk " << chunk << ": " << m.Text.size() << " vs " << want[row][2].size();
    }
    ++row;
  }
  EXPECT_EQ(row, want.size());
}

TEST(DbxMainRoad, FetchAllOffFetchesInBlocks) {
  REQUIRE_PG_CLUSTER();
  // Row set sizes of 1, 25 and 1000 over 2000 rows make 2000, 80 and 2 blocks, so block edges fall
  // inside the stream in each case.
  for (const char* rowSet : {"1", "25", "1000"}) {
    // With FetchAll off, the reader fetches rows in blocks of the command's row set size.
    DbxSession s(DbxConnOptions("kw_trust", {{"FetchAll", "False"}}));
    Command cmd(s.conn);
    // The row set size is set on the command before it executes; std::stoll turns the label into
    // the number.
    ASSERT_EQ(DbxLib().Api().DBXCommand_SetRowSetSize(cmd.Handle(), std::stoll(rowSet)), DBXErrNone);
    // The query runs inside a transaction that is opened here and committed after the last row has
    // been read.
    DBXHandle tx = s.conn.Begin();
    // Row n carries a string of n % 50 characters, so rows of varying length, empty ones included,
    // cross each block's edge.
    auto r = cmd.ExecuteImmediate("SELECT n, repeat('x', n % 50) AS s FROM generate_series(1, 2000) AS n");
    ASSERT_TRUE(r);
    int64_t sum = 0, count = 0;
    while (r->Next()) {
      sum += std::stoll(r->Get(0).Text);
      // Checking the string's length against its own row's n ties the two columns of one row
      // together, so a row assembled from two different rows would be caught.
      EXPECT_EQ(r->Get(1).Text.size(), static_cast<size_t>(std::stoll(r->Get(0).Text) % 50));
      ++count;
    }
    EXPECT_EQ(count, 2000) << rowSet;
    // 1 + 2 + ... + 2000 is 2000 × 2001 / 2 = 2001000. Together with the count, this shows no row
    // was lost or read twice.
    EXPECT_EQ(sum, 2001000) << rowSet;
    s.conn.Commit(tx);
  }
}

// The server refuses to drop a table that an open portal has read, also
// one that ran to its end, until the portal is closed or the transaction
// ends. So a result read to its end, or its reader closed, closes its portal
// or cursor, and a closed command lets go of its prepared statement: a table
// read before is dropped later in the same transaction, whichever road the
// rows took. Outside a transaction a closed command leaves nothing open on
// the second session either (a drop would wait for it). Blocks and a second
// run of a prepared command still read every row.
TEST(DbxMainRoad, ATableReadBeforeIsDroppedInTheSameTransaction) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("dbx_gone");
  // Query holds one statement with its row count and the sum of its first column when read to the
  // end. setval returns 60 in one row. The table's values 1 to 60 sum to 60 × 61 / 2 = 1830. The
  // sequence is named after the table because its id column is serial.
  struct Query {
    std::string Sql;
    int64_t Rows, Sum;
  };
  // The sequence's one row ends with the first block; the table's rows come
  // in blocks of 25 with FetchAll off.
  const Query queries[] = {{"SELECT setval('" + t + "_id_seq', 60) AS v FROM " + t + "_id_seq", 1, 60},
                           {"SELECT v FROM " + t + " ORDER BY v", 60, 1830}};
  // These are the ways the result or command is finished before the drop. roadNames is indexed by
  // these values, so the two lists must keep the same order.
  enum Road { ReadToEnd, ClosedEarly, CommandClosed, RunTwice, CommandClosedOutsideATransaction };
  const char* const roadNames[] = {"read to its end", "reader closed early", "command closed", "run twice",
                                   "command closed outside a transaction"};
  // Four connection modes: default, Prepared, FetchAll off, and both options together.
  const Options modes[] = {
      {}, {{"Prepared", "True"}}, {{"FetchAll", "False"}}, {{"Prepared", "True"}, {"FetchAll", "False"}}};
  const auto& api = DbxLib().Api();
  for (const Options& mode : modes) {
    for (const Query& q : queries) {
      // Each combination of 4 modes, 2 queries and 5 roads gets its own new table and session, 40
      // cases in all.
      for (Road road : {ReadToEnd, ClosedEarly, CommandClosed, RunTwice, CommandClosedOutsideATransaction}) {
        std::string label = std::string(roadNames[road]) + ": " + q.Sql;
        for (const auto& [name, value] : mode) label += ", " + name + "=" + value;
        SCOPED_TRACE(label);
        // The table and its sequence are created again in each case, so every drop has something
        // to drop.
        pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id serial, v int); INSERT INTO " + t +
                " (v) SELECT generate_series(1, 60)");
        // A new session per case means nothing left open by one case can block the next case's
        // drop.
        DbxSession s(DbxConnOptions("kw_trust", mode));
        // A second command on the same connection runs the SET, the count of prepared statements
        // and the DROP, while cmd holds the result.
        Command other(s.conn);
        // A drop that waits for the second session fails instead of hanging.
        other.ExecuteImmediate("SET lock_timeout = '10s'");
        // The last road runs without a transaction and leaves tx null; every other road begins
        // one.
        DBXHandle tx = road == CommandClosedOutsideATransaction ? nullptr : s.conn.Begin();
        // The command lives behind a unique_ptr so the command-closed roads can destroy it before
        // the drop.
        auto cmd = std::make_unique<Command>(s.conn);
        cmd->Prepare(q.Sql);
        // Only the RunTwice road executes the prepared command a second time, and each run must
        // still read every row.
        for (int run = 0; run < (road == RunTwice ? 2 : 1); ++run) {
          auto r = cmd->Execute();
          ASSERT_TRUE(r);
          int64_t rows = 0, sum = 0;
          // The ClosedEarly road stops after the first row: once rows is 1, the condition fails
          // before Next is called again, and the remaining rows stay unread.
          while ((road != ClosedEarly || rows == 0) && r->Next()) {
            ++rows;
            sum += std::stoll(r->Get(0).Text);
          }
          // The counts are checked on every road that reads to the end; the RunTwice road checks
          // them on each run.
          if (road != ClosedEarly) {
            EXPECT_EQ(rows, q.Rows);
            EXPECT_EQ(sum, q.Sum);
          }
          // These three roads close the reader explicitly, while ReadToEnd and RunTwice rely on
          // reading to the end alone.
          if (road == ClosedEarly || road == CommandClosed || road == CommandClosedOutsideATransaction) r->Close();
        }
        if (road == CommandClosed || road == CommandClosedOutsideATransaction) {
          // Destroying the command is what closes it here. pg_prepared_statements, queried on the
          // same session, must then list nothing.
          cmd.reset();
          auto p = other.ExecuteImmediate("SELECT count(*) FROM pg_prepared_statements");
          ASSERT_TRUE(p && p->Next());
          EXPECT_EQ(p->Get(0).Text, "0");
        }
        // The drop is sent through the raw API, so its result code is checked instead of an
        // exception being thrown.
        const std::u16string drop = U16("DROP TABLE " + t);
        DBXHandle none = nullptr;
        const DBXResult dropped = api.DBXCommand_ExecuteImmediate(other.Handle(), drop.c_str(), &none);
        EXPECT_EQ(dropped, DBXErrNone) << other.LastMessage();
        // Without a transaction there is nothing to commit or roll back.
        if (!tx) continue;
        // A failed statement aborts the server's transaction, so it is rolled back and the case
        // ends. The failure was already recorded by the check above.
        if (dropped != DBXErrNone) {
          s.conn.Rollback(tx);
          continue;
        }
        s.conn.Commit(tx);
        // After the commit, the oracle finds no table of that name in pg_class, so the drop took
        // effect.
        EXPECT_EQ(pq.Value("SELECT count(*) FROM pg_class WHERE relname = '" + t + "'"), "0");
      }
    }
  }
}

TEST(DbxMainRoad, OutputParametersOfAStoredFunction) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string f = ProcessName("dbx_f");
  // With x = 40 and y = 2 the function sets y to 42 and z to "sum 42", and returns fixed date,
  // numeric and time values. The time is one microsecond before midnight.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(x int, INOUT y int, OUT z text, OUT d date, OUT n numeric, OUT t time) AS $$ BEGIN y := x + y; "
          "z := 'sum ' || y; d := DATE '2024-02-29'; n := 12.5; t := TIME '23:59:59.999999'; END $$ LANGUAGE plpgsql");
  DbxSession s;
  // A command of the stored procedure kind takes the routine's name as its text and one
  // description per argument, in the routine's order.
  Command cmd(s.conn, "Dbx.StoredProcedure");
  cmd.Prepare(f);
  cmd.Describe(0, DBXParameterDirectionIn, DBXTypeInt32, 0, 4);
  // y is INOUT: it is set as an input and read back as the sum.
  cmd.Describe(1, DBXParameterDirectionInOut, DBXTypeInt32, 0, 4);
  cmd.Describe(2, DBXParameterDirectionOut, DBXTypeWideString, 0, 64);
  cmd.Describe(3, DBXParameterDirectionOut, DBXTypeDate, 0, 4);
  cmd.Describe(4, DBXParameterDirectionOut, DBXTypeFmtBcd, 0, 34);
  cmd.Describe(5, DBXParameterDirectionOut, DBXTypeTime, 0, 4);
  const auto& api = DbxLib().Api();
  ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 0, 40), DBXErrNone);
  ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 1, 2), DBXErrNone);
  cmd.Execute();
  // -5 is neither 0 nor a null flag, so each getter must write isNull.
  int32_t isNull = -5, y = 0, d = 0;
  // Outputs are read with the row getters on the command handle itself; no reader is involved.
  EXPECT_EQ(api.DBXRow_GetInt32(cmd.Handle(), 1, &y, &isNull), DBXErrNone);
  EXPECT_EQ(isNull, 0);
  EXPECT_EQ(y, 42);
  // The 40-unit buffer has room to spare for the 64 described bytes, which are 32 units.
  char16_t z[40] = {};
  EXPECT_EQ(api.DBXRow_GetWideString(cmd.Handle(), 2, z, &isNull), DBXErrNone);
  EXPECT_EQ(U8(z), "sum 42");
  EXPECT_EQ(api.DBXRow_GetDate(cmd.Handle(), 3, &d, &isNull), DBXErrNone);
  EXPECT_EQ(DateText(d), "2024-02-29");
  TBcd n{};
  EXPECT_EQ(api.DBXRow_GetBcd(cmd.Handle(), 4, &n, &isNull), DBXErrNone);
  EXPECT_EQ(BcdToText(n), "12.5");
  // A microsecond before midnight is the day's last millisecond, not 00:00.
  int32_t t = -1;
  EXPECT_EQ(api.DBXRow_GetTime(cmd.Handle(), 5, &t, &isNull), DBXErrNone);
  EXPECT_EQ(t, 86399999);
  // A 32-bit output read into a buffer described with 2 bytes.
  cmd.Describe(1, DBXParameterDirectionInOut, DBXTypeInt32, 0, 2);
  // The output is described again after Execute with a size of 2; its value stays, but four bytes
  // of int32 do not fit two, so the getter returns DBXErrInvalidLength.
  EXPECT_EQ(api.DBXRow_GetInt32(cmd.Handle(), 1, &y, &isNull), DBXErrInvalidLength);
  // An output string is cut to the described size, its NUL included.
  cmd.Describe(2, DBXParameterDirectionOut, DBXTypeWideString, 0, 8);
  // Eight bytes are four UTF-16 units: three characters of "sum 42" and the NUL. small[4] keeps
  // its '#', which shows nothing was written past the described size.
  char16_t small[8];
  std::fill(std::begin(small), std::end(small), u'#');
  EXPECT_EQ(api.DBXRow_GetWideString(cmd.Handle(), 2, small, &isNull), DBXErrNone);
  EXPECT_EQ(std::u16string(small), u"sum");
  EXPECT_EQ(small[4], u'#');
  // An 8-bit one as well: Size bytes with its NUL, nothing after them.
  cmd.Describe(2, DBXParameterDirectionOut, DBXTypeString, 0, 4);
  // Four bytes hold "sum" and its NUL, and narrow[4] keeps its '#'.
  char narrow[8];
  std::fill(std::begin(narrow), std::end(narrow), '#');
  EXPECT_EQ(api.DBXRow_GetString(cmd.Handle(), 2, narrow, &isNull), DBXErrNone);
  EXPECT_EQ(std::string(narrow), "sum");
  EXPECT_EQ(narrow[4], '#');
  pq.Exec("DROP FUNCTION " + f);
}

// Byte outputs are the whole value (bytes, or a text's bytes), cut to the
// described size; a fixed-size read passes on the status of the read.
TEST(DbxMainRoad, ByteOutputsAndFixedSizeReads) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string f = ProcessName("dbx_fb");
  // The outputs are a six-byte bytea, an eleven-byte text, a four-byte bytea, and x echoed back as
  // an int.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(x int, OUT b bytea, OUT t text, OUT c bytea, OUT i int) AS $$ BEGIN b := '\\x00010203fffe'::bytea; "
          "t := 'hello world'; c := '\\xaabbccdd'::bytea; i := x; END $$ LANGUAGE plpgsql");
  DbxSession s;
  Command cmd(s.conn, "Dbx.StoredProcedure");
  cmd.Prepare(f);
  cmd.Describe(0, DBXParameterDirectionIn, DBXTypeInt32, 0, 4);
  // The VarBytes output is described with room for 16 bytes, more than its six.
  cmd.Describe(1, DBXParameterDirectionOut, DBXTypeVarBytes, 0, 16);
  // The text output is described as Bytes, so its bytes are read raw.
  cmd.Describe(2, DBXParameterDirectionOut, DBXTypeBytes, 0, 16);
  // Three described bytes for a four-byte value: the read is cut to three.
  cmd.Describe(3, DBXParameterDirectionOut, DBXTypeBytes, 0, 3);
  cmd.Describe(4, DBXParameterDirectionOut, DBXTypeInt32, 0, 4);
  const auto& api = DbxLib().Api();
  ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 0, 7), DBXErrNone) << cmd.LastMessage();
  cmd.Execute();
  uint8_t buf[24];
  int64_t returned = -1;
  int32_t isNull = -5;
  // The buffer is filled with 0x5A before each read, so any byte still 0x5A shows where the getter
  // stopped writing.
  std::fill(std::begin(buf), std::end(buf), 0x5A);
  // The arguments after the ordinal are the offset into the value, the buffer, its size, the
  // offset into the buffer and the length asked for. With both offsets 0 and a length of 16, the
  // six value bytes land at the start and are followed by the fill.
  EXPECT_EQ(api.DBXRow_GetBytes(cmd.Handle(), 1, 0, buf, sizeof buf, 0, 16, &returned, &isNull), DBXErrNone);
  EXPECT_EQ(isNull, 0);
  EXPECT_EQ(HexText(buf, 7), "\\x00010203fffe5a");
  std::fill(std::begin(buf), std::end(buf), 0x5A);
  EXPECT_EQ(api.DBXRow_GetBytes(cmd.Handle(), 2, 0, buf, sizeof buf, 0, 16, &returned, &isNull), DBXErrNone);
  // All eleven bytes of "hello world" are written, and the twelfth byte is still the fill, read
  // here as 'Z'.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 12), "hello worldZ");  // the text, not its first byte
  std::fill(std::begin(buf), std::end(buf), 0x5A);
  EXPECT_EQ(api.DBXRow_GetBytes(cmd.Handle(), 3, 0, buf, sizeof buf, 0, 16, &returned, &isNull), DBXErrNone);
  EXPECT_EQ(HexText(buf, 4), "\\xaabbcc5a");  // cut to the described size
  int32_t i = 0;
  // GetFixedBytes with zero offset and length copies the int output's own four bytes, so i reads
  // 7, the value passed in.
  EXPECT_EQ(api.DBXRow_GetFixedBytes(cmd.Handle(), 4, &i, 0, 0, &isNull), DBXErrNone);
  EXPECT_EQ(i, 7);
  // A read that fails says so: an integer into 2 described bytes, an
  // ordinal never described.
  cmd.Describe(4, DBXParameterDirectionOut, DBXTypeInt32, 0, 2);
  // Two described bytes cannot hold an int32, so the fixed-size read returns DBXErrInvalidLength,
  // as the int getter does.
  EXPECT_EQ(api.DBXRow_GetFixedBytes(cmd.Handle(), 4, &i, 0, 0, &isNull), DBXErrInvalidLength);
  // Ordinal 9 lies past the described parameters and is refused with DBXErrInvalidOrdinal.
  EXPECT_EQ(api.DBXRow_GetFixedBytes(cmd.Handle(), 9, &i, 0, 0, &isNull), DBXErrInvalidOrdinal);
  pq.Exec("DROP FUNCTION " + f);
}

// The byte getters read BLOB, memo and byte outputs as they read a reader's
// BLOB column: Offset, ValueOffset and Length are honoured, nothing is
// written past LastIndex (each buffer is a heap block of exactly LastIndex
// bytes), the bytes written are reported; an 8-bit memo gives UTF-8, a wide
// one UTF-16; DBXRow_GetByteLength gives the value's length. Other outputs
// are read with the getters of their types.
TEST(DbxMainRoad, ByteGettersReadOutputsAsAReadersBlobColumn) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string f = ProcessName("dbx_ob");
  // z is never assigned, so it comes back as a null bytea. m and w hold the same text, read once
  // as an 8-bit memo and once as a wide one.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(x int, OUT b bytea, OUT m text, OUT w text, OUT v bytea, OUT i int, OUT z bytea) AS $$ BEGIN "
          "b := '\\x00010203040506070809'; m := 'größe'; w := 'größe'; v := '\\xaabbcc'; i := x; END $$ "
          "LANGUAGE plpgsql");
  DbxSession s;
  Command cmd(s.conn, "Dbx.StoredProcedure");
  cmd.Prepare(f);
  cmd.Describe(0, DBXParameterDirectionIn, DBXTypeInt32, 0, 4);
  // Every BLOB output is described with 64 bytes, more than its value holds, so only the getter's
  // own arguments limit the reads.
  cmd.Describe(1, DBXParameterDirectionOut, DBXTypeBlob, DBXSubTypeBinary, 64);
  cmd.Describe(2, DBXParameterDirectionOut, DBXTypeBlob, DBXSubTypeMemo, 64);
  cmd.Describe(3, DBXParameterDirectionOut, DBXTypeBlob, DBXSubTypeWide, 64);
  cmd.Describe(4, DBXParameterDirectionOut, DBXTypeVarBytes, 0, 16);
  cmd.Describe(5, DBXParameterDirectionOut, DBXTypeInt32, 0, 4);
  cmd.Describe(6, DBXParameterDirectionOut, DBXTypeBlob, DBXSubTypeBinary, 64);
  ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 0, 7), DBXErrNone) << cmd.LastMessage();
  cmd.Execute();
  // Offset is where reading starts in the value, and ValueOffset is where writing starts in the
  // buffer, as the written bytes of each case show.
  const struct {
    int32_t Ordinal;
    int64_t Offset, LastIndex, ValueOffset, Length;
    const char* Written;  // the buffer afterwards (5a untouched)
    int64_t Returned;
  } cases[] = {
      {1, 0, 4, 0, 4, "\\x00010203", 4},
      {1, 0, 4, 0, 100, "\\x00010203", 4},
      {1, 2, 12, 4, 4, "\\x5a5a5a5a020304055a5a5a5a", 4},
      {1, 8, 6, 1, 10, "\\x5a08095a5a5a", 2},
      {1, 10, 4, 0, 4, "\\x5a5a5a5a", 0},
      {1, 0, 4, 4, 4, "\\x5a5a5a5a", 0},
      {2, 0, 8, 0, 8, "\\x6772c3b6c39f655a", 7},
      {2, 2, 8, 0, 2, "\\xc3b65a5a5a5a5a5a", 2},
      {3, 0, 12, 0, 12, "\\x67007200f600df0065005a5a", 10},
      {3, 4, 4, 0, 4, "\\xf600df00", 4},
      {4, 0, 4, 0, 4, "\\xaabbcc5a", 3},
      {4, 1, 4, 1, 4, "\\x5abbcc5a", 2},
  };
  // With Offset 2, ValueOffset 4 and Length 4, value bytes 02 to 05 go to buffer bytes 4 to 7 of
  // 12. Offset 8 leaves only bytes 08 and 09, so a Length of 10 returns 2. Offset 10 is the
  // value's end and ValueOffset 4 the buffer's end, so both write nothing. A Length of 100 is cut
  // to the four-byte buffer.
  for (const auto& c : cases) {
    SCOPED_TRACE("ordinal " + std::to_string(c.Ordinal) + " from " + std::to_string(c.Offset) + " into " +
                 std::to_string(c.LastIndex) + " at " + std::to_string(c.ValueOffset) + ", " +
                 std::to_string(c.Length) + " bytes");
    // make_unique of an array value-initializes its bytes, and fill_n then sets all LastIndex of
    // them to 0x5A, the byte that marks what the getter left alone.
    auto buf = std::make_unique<uint8_t[]>(size_t(c.LastIndex));
    std::fill_n(buf.get(), c.LastIndex, uint8_t{0x5A});
    int64_t returned = -1;
    int32_t isNull = -5;
    EXPECT_EQ(api.DBXRow_GetBytes(cmd.Handle(), c.Ordinal, c.Offset, buf.get(), c.LastIndex, c.ValueOffset, c.Length,
                                  &returned, &isNull),
              DBXErrNone)
        << cmd.LastMessage();
    // isNull must be 0 in every case, including those that return no bytes.
    EXPECT_EQ(isNull, 0);
    EXPECT_EQ(HexText(buf.get(), size_t(c.LastIndex)), c.Written);
    // The count returned is the number of bytes actually written, not the Length asked for.
    EXPECT_EQ(returned, c.Returned);
  }
  const struct {
    int32_t Ordinal;
    int64_t Length;
    int32_t IsNull;
  } lengths[] = {{1, 10, 0}, {2, 7, 0}, {3, 10, 0}, {4, 3, 0}, {6, 0, 1}};
  // The byte lengths are ten for b, seven UTF-8 bytes for the memo (two each for ö and ß), ten for
  // the same five characters in UTF-16, and three for v. The null z gives 0 with isNull 1.
  for (const auto& l : lengths) {
    int64_t length = -1;
    int32_t isNull = -5;
    EXPECT_EQ(api.DBXRow_GetByteLength(cmd.Handle(), l.Ordinal, &length, &isNull), DBXErrNone) << l.Ordinal;
    EXPECT_EQ(length, l.Length) << l.Ordinal;
    EXPECT_EQ(isNull, l.IsNull) << l.Ordinal;
  }
  uint8_t buf[8];
  int64_t returned = -1;
  int32_t isNull = -5;
  // A null output reads no bytes and reports null through isNull and 0 through returned.
  EXPECT_EQ(api.DBXRow_GetBytes(cmd.Handle(), 6, 0, buf, sizeof buf, 0, 8, &returned, &isNull), DBXErrNone);
  EXPECT_EQ(isNull, 1);
  EXPECT_EQ(returned, 0);
  // The int output at ordinal 5 is refused by the byte getter, with a message naming its type and
  // pointing to the getter of its type; GetByteLength refuses it the same way.
  const std::string notBytes =
      "Parameter ordinal 5 is described as DBXTypeInt32: DBXRow_GetBytes cannot read it; use the getter of its type";
  EXPECT_EQ(api.DBXRow_GetBytes(cmd.Handle(), 5, 0, buf, sizeof buf, 0, 8, &returned, &isNull), DBXErrNotSupported);
  EXPECT_EQ(cmd.LastMessage(), notBytes);
  int64_t length = -1;
  EXPECT_EQ(api.DBXRow_GetByteLength(cmd.Handle(), 5, &length, &isNull), DBXErrNotSupported);
  EXPECT_EQ(cmd.LastMessage(),
            "Parameter ordinal 5 is described as DBXTypeInt32: DBXRow_GetByteLength cannot read "
            "it; use the getter of its type");
  pq.Exec("DROP FUNCTION " + f);
}

TEST(DbxMainRoad, RefCursorResultsOfAFunction) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string f = ProcessName("dbx_rc");
  // The function opens a cursor over three rows and returns the cursor's name.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "() RETURNS refcursor AS $$ DECLARE c refcursor; BEGIN OPEN c FOR SELECT n FROM generate_series(1, 3) n; "
          "RETURN c; END $$ LANGUAGE plpgsql");
  DbxSession s;
  // A cursor lives only until its transaction ends, so the call and the read run inside one.
  DBXHandle tx = s.conn.Begin();
  Command cmd(s.conn, "Dbx.StoredProcedure");
  cmd.Prepare(f);
  // A return value described as DBXTypeCursor makes Execute hand back a reader over the cursor's
  // rows.
  cmd.Describe(0, DBXParameterDirectionReturn, DBXTypeCursor);
  auto r = cmd.Execute();
  ASSERT_TRUE(r);
  int n = 0;
  while (r->Next()) EXPECT_EQ(r->Get(0).Text, std::to_string(++n));
  EXPECT_EQ(n, 3);
  s.conn.Commit(tx);
  pq.Exec("DROP FUNCTION " + f);
}

// A REFCURSOR column reads as the cursor's name, a string column; the name
// fetches the cursor's rows in the same transaction, whichever way the
// result was read.
TEST(DbxMainRoad, RefCursorColumnsGiveTheCursorName) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string f = ProcessName("dbx_rcol");
  // The cursor's rows are n × k, so k = 10 gives 10, 20 and 30.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(k int) RETURNS refcursor AS $$ DECLARE c refcursor; BEGIN OPEN c FOR SELECT n * k AS v FROM "
          "generate_series(1, 3) n; RETURN c; END $$ LANGUAGE plpgsql");
  // Four modes: default, Prepared, FetchAll off, and UnpreparedExecute. Each opens its own session
  // and transaction.
  const Options modes[] = {{}, {{"Prepared", "True"}}, {{"FetchAll", "False"}}, {{"UnpreparedExecute", "True"}}};
  for (const Options& mode : modes) {
    DbxSession s(DbxConnOptions("kw_trust", mode));
    // The label is "default" or the name of the mode's one option.
    const std::string label = mode.empty() ? "default" : mode[0].first;
    DBXHandle tx = s.conn.Begin();
    Command cmd(s.conn);
    // ('c' || n)::refcursor only names a cursor and opens none, so the column reads as the plain
    // strings "c1" and "c2", and the null refcursor reads as null.
    auto named =
        cmd.ExecuteImmediate("SELECT n, ('c' || n)::refcursor AS c, NULL::refcursor AS z FROM generate_series(1, 2) n");
    ASSERT_TRUE(named) << label << ": " << cmd.LastMessage();
    ASSERT_EQ(named->Columns().size(), 3u) << label;
    EXPECT_EQ(named->Columns()[1].Type, DBXTypeWideString) << label;
    // A precision of 63 matches the longest name the server can fetch, tested below with 63 and 64
    // characters.
    EXPECT_EQ(named->Columns()[1].Precision, 63) << label;
    for (int n = 1; n <= 2; ++n) {
      ASSERT_TRUE(named->Next()) << label;
      EXPECT_EQ(named->Get(1).Text, "c" + std::to_string(n)) << label;
      EXPECT_TRUE(named->Get(2).IsNull) << label;
    }
    EXPECT_FALSE(named->Next()) << label;
    // The reader is released before the same command runs the FETCH below.
    named.reset();

    // A function that opens a cursor: its unnamed portal's name, then its rows.
    Command call(s.conn);
    // A separate command calls the function. The cursor it opens stays open in the transaction
    // after this reader is gone.
    auto opened = call.ExecuteImmediate("SELECT " + f + "(10) AS cur");
    ASSERT_TRUE(opened && opened->Next()) << label << ": " << call.LastMessage();
    const std::string portal = opened->Get(0).Text;
    EXPECT_EQ(portal.rfind("<unnamed portal ", 0), 0u) << label << ": " << portal;  // the server's own name
    opened.reset();
    // The portal's name holds spaces and angle brackets, so it is quoted as an identifier, with
    // each '"' inside doubled.
    std::string quoted = "\"";
    for (char c : portal) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += '"';
    // FETCH ALL by the quoted name reads the three rows held by the function's cursor, on the
    // first command.
    auto rows = cmd.ExecuteImmediate("FETCH ALL FROM " + quoted);
    ASSERT_TRUE(rows) << label << ": " << cmd.LastMessage();
    for (int n = 1; n <= 3; ++n) {
      ASSERT_TRUE(rows->Next()) << label;
      EXPECT_EQ(rows->Get(0).Text, std::to_string(10 * n)) << label;
    }
    EXPECT_FALSE(rows->Next()) << label;
    rows.reset();
    // No name the server can FETCH is longer than 63 bytes; a longer value
    // fails clearly and the connection goes on.
    DBXHandle out = nullptr;
    // A 64-character refcursor value is one byte longer than the column's 63, so the statement
    // fails in the driver with a message naming the field and the column "c".
    const std::u16string tooLong = U16("SELECT repeat('x', 64)::refcursor AS c");
    EXPECT_EQ(DbxLib().Api().DBXCommand_ExecuteImmediate(cmd.Handle(), tooLong.c_str(), &out), DBXErrDriverException)
        << label;
    EXPECT_NE(cmd.LastMessage().find("does not fit its field"), std::string::npos) << cmd.LastMessage();
    EXPECT_NE(cmd.LastMessage().find("column \"c\""), std::string::npos) << cmd.LastMessage();
    // The transaction still commits after that failure, and the next statement shows the session
    // reads on.
    s.conn.Commit(tx);
    // 63 characters is the longest value that fits, and it reads whole.
    auto after = cmd.ExecuteImmediate("SELECT repeat('x', 63)::refcursor AS c");
    ASSERT_TRUE(after && after->Next()) << label << ": " << cmd.LastMessage();
    EXPECT_EQ(after->Get(0).Text, std::string(63, 'x')) << label;
  }
  pq.Exec("DROP FUNCTION " + f + "(int)");
}

TEST(DbxMainRoad, LongTextsStayWithinTheReportedLength) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  // A string column reports at most 32 765 UTF-16 units (32 766 bytes of
  // UTF-8 without Unicode) and its terminator: longer values are cut there,
  // never inside a character, the buffer never overrun (the client checks a
  // guard zone behind it). Columns too long for a string are memos and read
  // whole.
  const struct {
    // Each case runs only on the session whose UseUnicode setting matches its own.
    bool unicode;
    const char* expr;
    int32_t type, length;
    size_t read;  // UTF-16 units, or bytes without Unicode
  } cases[] = {
      {true, "repeat('y', 10)::varchar(10)", DBXTypeWideString, 21, 10},
      {true, "repeat('x', 32765)::varchar(32765)", DBXTypeWideString, 32766, 32765},
      {true, "repeat('x', 32767)::varchar(32767)", DBXTypeWideString, 32766, 32765},
      {true, "repeat('\U0001F600', 20000)::varchar(20000)", DBXTypeWideString, 32766, 32764},
      {true, "repeat('x', 40000)::varchar(40000)", DBXTypeBlob, 0, 40000},
      {false, "repeat('y', 10)::varchar(10)", DBXTypeString, 41, 10},
      {false, "repeat('\U0001F600', 9000)::varchar(9000)", DBXTypeString, 32767, 32764},
      {false, "repeat('x', 20000)::varchar(20000)", DBXTypeBlob, 0, 20000},
  };
  // With Unicode, varchar(10) reports 2 × 10 + 1 = 21, and varchar(32767) is capped at 32766 and
  // reads 32765 units. 20000 emoji are 40000 units; since 32765 is odd they are cut at 32764, so
  // no surrogate pair is split. Without Unicode, ten characters report 4 × 10 + 1 = 41, and 9000
  // four-byte emoji are cut to 32764 bytes.
  for (bool unicode : {true, false}) {
    // UseUnicode picks the wide or the 8-bit string type for the session's text columns.
    DbxSession s(DbxConnOptions("kw_trust", {{"UseUnicode", unicode ? "True" : "False"}}));
    Command cmd(s.conn);
    for (const auto& c : cases) {
      if (c.unicode != unicode) continue;
      auto r = cmd.ExecuteImmediate(std::string("SELECT ") + c.expr + " AS v");
      ASSERT_TRUE(r) << c.expr << ": " << cmd.LastMessage();
      EXPECT_EQ(r->Columns()[0].Type, c.type) << c.expr;
      // A Blob column's length is not compared; only string columns report one.
      if (c.type != DBXTypeBlob) {
        EXPECT_EQ(r->Columns()[0].Length, c.length) << c.expr;
      }
      ASSERT_TRUE(r->Next());
      // The oracle reads the same expression whole, so the client's text must be a prefix of it.
      const std::string got = r->Get(0).Text, whole = pq.Value(std::string("SELECT ") + c.expr);
      if (unicode) {
        // With Unicode, counts and prefixes are compared in UTF-16 units, where an emoji counts
        // two.
        EXPECT_EQ(U16(got).size(), c.read) << c.expr;
        EXPECT_EQ(U16(got), U16(whole).substr(0, c.read)) << c.expr;
      } else {
        // Without Unicode, counts and prefixes are compared in UTF-8 bytes, where an emoji counts
        // four.
        EXPECT_EQ(got.size(), c.read) << c.expr;
        EXPECT_EQ(got, whole.substr(0, c.read)) << c.expr;
      }
    }
  }
}

TEST(DbxMainRoad, LargeintAndBcdPrecisionSwitches) {
  REQUIRE_PG_CLUSTER();
  {
    // With EnableLargeint an int8 column reports Int64; by default it reports FmtBcd.
    DbxSession s(DbxConnOptions("kw_trust", {{"EnableLargeint", "True"}}));
    Command cmd(s.conn);
    // The smallest int8 is written as an expression because the literal 9223372036854775808 on its
    // own is beyond int8's range.
    auto r = cmd.ExecuteImmediate("SELECT (-9223372036854775807 - 1)::int8 AS v");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Columns()[0].Type, DBXTypeInt64);
    ASSERT_TRUE(r->Next());
    EXPECT_EQ(r->Get(0).Text, "-9223372036854775808");
  }
  {
    // numeric(10,2) under BCDPrecision 14,4 is kept as a scaled integer
    // inside; it still reaches the framework as a real TBcd.
    DbxSession s(DbxConnOptions("kw_trust", {{"BCDPrecision", "14,4"}}));
    Command cmd(s.conn);
    auto r = cmd.ExecuteImmediate("SELECT 12345678.91::numeric(10,2) AS v, -0.01::numeric(10,2) AS w");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Next());
    // Only a prefix is compared, so the text may carry extra scale zeros, as in "12345678.9100".
    // "12345678.91" is 11 characters and "-0.01" is five.
    EXPECT_EQ(r->Get(0).Text.substr(0, 11), "12345678.91");
    EXPECT_EQ(r->Get(1).Text.substr(0, 5), "-0.01");
  }
}

TEST(DbxMainRoad, NamedMarkersAreBoundInTextOrder) {
  REQUIRE_PG_CLUSTER();
  for (const char* prepared : {"False", "True"}) {
    // The simple road and the Prepared road must bind the named markers in the same way.
    DbxSession s(DbxConnOptions("kw_trust", {{"Prepared", prepared}}));
    Command cmd(s.conn);
    // One parameter per marker, in text order (a name used twice is bound
    // twice); a "::" cast, a string with a colon and a slice are no markers.
    cmd.Prepare("SELECT :a::int + 1 AS x, :B || ':c' AS y, :A::text AS z, (ARRAY[1,2,3])[2:3] AS w");
    // Three descriptions for the three markers :a, :B and :A, in the order they appear in the
    // text.
    cmd.Describe(0, DBXParameterDirectionIn, DBXTypeInt32);
    cmd.Describe(1, DBXParameterDirectionIn, DBXTypeWideString);
    cmd.Describe(2, DBXParameterDirectionIn, DBXTypeInt32);
    const auto& api = DbxLib().Api();
    // 41 + 1 gives 42 in x, "b" joined with the literal ":c" gives "b:c" in y, and 7 comes back as
    // "7" in z.
    ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 0, 41), DBXErrNone) << cmd.LastMessage();
    ASSERT_EQ(api.DBXWritableRow_SetWideString(cmd.Handle(), 1, u"b", 1), DBXErrNone) << cmd.LastMessage();
    ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 2, 7), DBXErrNone) << cmd.LastMessage();
    int64_t count = 0;
    // The command reports exactly three parameters, so neither the cast, the colon in the string
    // nor the slice counted as a marker.
    EXPECT_EQ(api.DBXCommand_GetParameterCount(cmd.Handle(), &count), DBXErrNone);
    EXPECT_EQ(count, 3);
    auto r = cmd.Execute();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Next());
    EXPECT_EQ(r->Get(0).Text, "42") << prepared;
    EXPECT_EQ(r->Get(1).Text, "b:c") << prepared;
    EXPECT_EQ(r->Get(2).Text, "7") << prepared;
  }
}

// real is reported as an eight-byte Double, the width its value is read with. 1.5 is exact as a
// float, so its text is "1.5".
TEST(DbxMainRoad, RealIsReportedAsTheDoubleItIsReadAs) {
  REQUIRE_PG_CLUSTER();
  DbxSession s;
  Command cmd(s.conn);
  auto r = cmd.ExecuteImmediate("SELECT 1.5::real AS f");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Columns()[0].Type, DBXTypeDouble);
  EXPECT_EQ(r->Columns()[0].Length, 8);
  ASSERT_TRUE(r->Next());
  EXPECT_EQ(r->Get(0).Text, "1.5");
}

TEST(DbxMainRoad, BcdParametersChooseTheirType) {
  REQUIRE_PG_CLUSTER();
  // The extended road declares the parameters' types as the driver chose them.
  DbxSession s(DbxConnOptions("kw_trust", {{"ProtocolVersion", "pv30"}}));
  const auto& api = DbxLib().Api();
  const struct {
    const char* Value;  // null: a BCD whose precision byte is 0
    int64_t Precision;
    int32_t Scale;
    const char* Type;
  } cases[] = {{"12345", 5, 0, "bigint"},
               {"123.45678", 10, 5, "numeric"},
               {"123.45678", 0, 0, "numeric"},
               // A fraction the description has no room for is kept.
               {"1.5", 10, 0, "numeric"},
               {"-0.00001", 19, 0, "numeric"},
               {"123.45678", 10, 2, "numeric"},
               {nullptr, 5, 0, "NULL"}};
  // "12345" with precision 5 and scale 0 is whole and goes as bigint. Every value with a fraction
  // goes as numeric, including "1.5" described with scale 0 and "123.45678" described with scale
  // 2, and its digits are kept. The zero TBcd goes as NULL.
  for (const auto& c : cases) {
    Command cmd(s.conn);
    // Both markers take the same BCD: the first shows its declared type and the second its text.
    cmd.Prepare("SELECT pg_typeof(?)::text AS t, ?::text AS v");
    cmd.Describe(0, DBXParameterDirectionIn, DBXTypeFmtBcd, 0, 34, c.Precision, c.Scale);
    cmd.Describe(1, DBXParameterDirectionIn, DBXTypeFmtBcd, 0, 34, c.Precision, c.Scale);
    // A value-initialized TBcd has precision 0, which is the null case.
    TBcd b = c.Value ? BcdFromText(c.Value) : TBcd{};
    ASSERT_EQ(api.DBXWritableRow_SetBcd(cmd.Handle(), 0, b), DBXErrNone) << cmd.LastMessage();
    ASSERT_EQ(api.DBXWritableRow_SetBcd(cmd.Handle(), 1, b), DBXErrNone) << cmd.LastMessage();
    auto r = cmd.Execute();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Next());
    const Value v = r->Get(1);
    // For the null case only the null flag is checked, not its pg_typeof text.
    if (!c.Value) {
      EXPECT_TRUE(v.IsNull);
      continue;
    }
    EXPECT_EQ(r->Get(0).Text, c.Type) << c.Value;
    // The text must equal the input exactly, without scale zeros added from the description.
    EXPECT_EQ(v.Text, c.Value);
  }
  // A Double described with size 34 travels as a numeric.
  Command cmd(s.conn);
  cmd.Prepare("SELECT pg_typeof(?)::text AS t");
  // A Double described with size 34 accepts SetBcd, and its value goes as numeric.
  cmd.Describe(0, DBXParameterDirectionIn, DBXTypeDouble, 0, 34);
  ASSERT_EQ(api.DBXWritableRow_SetBcd(cmd.Handle(), 0, BcdFromText("2.5")), DBXErrNone) << cmd.LastMessage();
  auto r = cmd.Execute();
  ASSERT_TRUE(r && r->Next());
  EXPECT_EQ(r->Get(0).Text, "numeric");
}

// A whole BCD value reaches the server as the number it is on both roads,
// whatever precision it is described with: at and beyond the bigint limits,
// and with more digits than a double holds exactly (the oracle reads the
// same text as a numeric).
TEST(DbxMainRoad, WholeBcdParametersAreExactBeyondTheBigintRange) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const auto& api = DbxLib().Api();
  // The values sit at the bigint limits and one past each, at 19 and 20 digits, and at
  // 9007199254740993, one more than 2^53, which no double holds exactly.
  const char* values[] = {"9223372036854775807",  "9223372036854775808", "-9223372036854775808",
                          "-9223372036854775809", "9999999999999999999", "-9999999999999999999",
                          "9007199254740993",     "-123456789012345678", "12345678901234567890",
                          "922337203685477"};
  for (const Options& road : {Options{}, Options{{"Prepared", "True"}}}) {
    DbxSession s(DbxConnOptions("kw_trust", road));
    for (const char* v : values) {
      // The oracle reads the same text as a numeric, so want is the server's exact text of the
      // number.
      const std::string want = pq.Value("SELECT '" + std::string(v) + "'::numeric::text");
      for (int32_t type : {DBXTypeBcd, DBXTypeFmtBcd}) {
        // Precision 0 with scale 0 means the BCD's own. 10 and 19 digits are narrower than some of
        // the values, and (10, 2) adds places a whole number lacks, yet the text sent must stay
        // the number.
        for (const auto& [precision, scale] : {std::pair<int64_t, int32_t>{0, 0}, {10, 0}, {19, 0}, {10, 2}}) {
          SCOPED_TRACE(std::string(road.empty() ? "simple " : "prepared ") + v + " type " + std::to_string(type) +
                       " (" + std::to_string(precision) + ", " + std::to_string(scale) + ")");
          Command cmd(s.conn);
          cmd.Prepare("SELECT (?)::numeric::text");
          cmd.Describe(0, DBXParameterDirectionIn, type, 0, 34, precision, scale);
          ASSERT_EQ(api.DBXWritableRow_SetBcd(cmd.Handle(), 0, BcdFromText(v)), DBXErrNone) << cmd.LastMessage();
          std::string got;
          // A failure becomes "failed: " and its message, so it shows up in the comparison instead
          // of ending the loop.
          try {
            auto r = cmd.Execute();
            got = r && r->Next() ? r->Get(0).Text : "no row";
          } catch (const DbxError& e) {
            got = "failed: " + e.Message;
          }
          EXPECT_EQ(got, want);
        }
      }
    }
  }
}

// A BCD parameter is stored as libpq's literal INSERT of its text stores it
// (the oracle), whatever precision and scale it is described with, on the
// simple road and prepared: a fraction is never dropped by the driver; a
// numeric(10,0) column rounds it as the server rounds, an integer column
// refuses it.
TEST(DbxMainRoad, BcdParametersKeepTheirFraction) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("dbx_bcdf");
  // n takes any numeric, r rounds to whole numbers, and i is an int8.
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t +
          " (k text PRIMARY KEY, n numeric, r numeric(10,0), i int8)");
  const struct {
    const char* Value;
    int64_t Precision;
    int32_t Scale;
  } cases[] = {{"1.5", 10, 0},       {"-2.5", 10, 0},     {"1.50", 10, 0},      {"12345", 10, 0}, {"0.00001", 5, 0},
               {"123.45678", 10, 2}, {"123.4567", 10, 4}, {"98765.4321", 0, 0}, {"1.5", 19, 0},   {"7", 30, 0}};
  const char* columns[] = {"n", "r", "i"};
  // What the oracle stored for a case's text in a column, or "refused".
  std::map<std::string, std::string> want;
  for (const auto& c : cases) {
    for (const char* col : columns) {
      // The key joins "oracle ", the column and the text, so cases that share a text, such as
      // "1.5" under two descriptions, share one oracle value.
      const std::string k = std::string("oracle ") + col + " " + c.Value;
      // A text already stored for this column is skipped; k is the primary key, so a second insert
      // would fail.
      if (want.count(k)) continue;
      try {
        // A literal insert lets the server read the text itself: '1.5' goes into r as 2 and '-2.5'
        // as -3. An insert the server refuses is recorded as "refused".
        pq.Exec("INSERT INTO " + t + " (k, " + col + ") VALUES ('" + k + "', '" + c.Value + "')");
        want[k] = pq.Value("SELECT " + std::string(col) + "::text FROM " + t + " WHERE k = '" + k + "'");
      } catch (const std::exception&) {
        want[k] = "refused";
      }
    }
  }
  const auto& api = DbxLib().Api();
  const struct {
    const char* Name;
    Options Opts;
  } roads[] = {{"simple", {}}, {"prepared", {{"Prepared", "True"}}}};
  for (const auto& road : roads) {
    DbxSession s(DbxConnOptions("kw_trust", road.Opts));
    int n = 0;
    for (const auto& c : cases) {
      for (const char* col : columns) {
        // The counter n makes each road's key unique, so every case inserts a new row.
        const std::string k = std::string(road.Name) + " " + col + " " + std::to_string(n++);
        SCOPED_TRACE(k + ": " + c.Value + " (" + std::to_string(c.Precision) + ", " + std::to_string(c.Scale) + ")");
        Command cmd(s.conn);
        cmd.Prepare("INSERT INTO " + t + " (k, " + col + ") VALUES ('" + k + "', ?)");
        // Each case's precision and scale go with DBXTypeBcd, while the value set is always the
        // text's full BCD.
        cmd.Describe(0, DBXParameterDirectionIn, DBXTypeBcd, 0, 34, c.Precision, c.Scale);
        ASSERT_EQ(api.DBXWritableRow_SetBcd(cmd.Handle(), 0, BcdFromText(c.Value)), DBXErrNone) << cmd.LastMessage();
        std::string got, message;
        try {
          cmd.Execute();
          got = pq.Value("SELECT " + std::string(col) + "::text FROM " + t + " WHERE k = '" + k + "'");
        } catch (const DbxError& e) {
          // A DbxError becomes "refused" and keeps its message for the failure output.
          got = "refused";
          message = e.Message;
        }
        // The text stored through the driver must equal the text the oracle's literal insert
        // stored, or both must be refused.
        EXPECT_EQ(got, want[std::string("oracle ") + col + " " + c.Value]) << message;
      }
    }
  }
  pq.Exec("DROP TABLE " + t);
}

// A BCD parameter goes with its places as the numeric's display scale, so
// an unconstrained numeric column stores what the server stores from the
// BCD's text (libpq's reading of the same text is the oracle), on the
// simple road, prepared and on the extended road unprepared: a table of
// cases and generated BCDs of every precision and number of places
// (leading zeros, zeros with places, whole numbers that go as a bigint),
// described with and without precision and scale.
TEST(DbxMainRoad, BcdParametersKeepTheirPlaces) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("dbx_bcdp");
  // road and k identify each stored row, so the three roads' rows are told apart and each is
  // matched to its BCD by k.
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (road text, k int, n numeric)");
  std::vector<TBcd> bcds;
  // The hand-picked cases are scale zeros, signed zeros, the bigint limits and one past, a
  // 63-place fraction, and a 64-digit number with 32 places.
  for (const std::string& v : std::vector<std::string>{"-900.50000", "0.50000000000000000", "0.000", "-0.000", "5.000",
                                                       "1.50", "12345", "-9223372036854775808", "9223372036854775807",
                                                       "9223372036854775808", "-0." + std::string(62, '0') + "1",
                                                       "1" + std::string(31, '0') + "." + std::string(32, '0')})
    bcds.push_back(BcdFromText(v));
  // Digit by digit, leading zeros included.
  std::mt19937_64 rng(11);
  // A fixed seed of 11 makes the same BCDs on every run; random ones fill the list after the
  // hand-picked ones up to 2000.
  while (bcds.size() < 2000) {
    TBcd b{};
    // Precision runs from 1 to 64 digits.
    const int precision = 1 + static_cast<int>(rng() % 64);
    // A quarter of the BCDs have no places. The rest have from 0 up to their precision, at most
    // 63, the most the six low bits of SignSpecialPlaces hold.
    const int places = rng() % 4 == 0 ? 0 : static_cast<int>(rng() % (std::min(precision, 63) + 1));
    b.Precision = static_cast<uint8_t>(precision);
    // Bit 0x80 is the sign, set in half of them; the places sit in the low bits.
    b.SignSpecialPlaces = static_cast<uint8_t>(places | (rng() % 2 ? 0x80 : 0));
    // A third of them begin with up to precision - 1 zero digits, which the digit loop leaves at
    // 0.
    const int lead = rng() % 3 == 0 ? static_cast<int>(rng() % precision) : 0;
    // One in sixteen keeps every digit zero: a zero that still has its precision and places.
    if (rng() % 16 != 0)  // else a zero
      for (int i = lead; i < precision; ++i) b.Fraction[i / 2] |= static_cast<uint8_t>((rng() % 10) << (i % 2 ? 0 : 4));
    bcds.push_back(b);
  }
  std::string texts;
  // All the texts go into one array literal, so the oracle parses all 2000 in one query.
  for (const TBcd& b : bcds) texts += (texts.empty() ? "'" : ",'") + BcdToText(b) + "'";
  // WITH ORDINALITY keeps the array's order, so oracle row k is the server's text of bcds[k].
  const auto oracle =
      pq.Rows("SELECT v::numeric::text FROM unnest(ARRAY[" + texts + "]) WITH ORDINALITY AS u(v, i) ORDER BY i");
  ASSERT_EQ(oracle.size(), bcds.size());
  // Each case goes through one of these descriptions: type, precision, scale
  // (0 and 0: the BCD's own).
  const std::tuple<int32_t, int64_t, int32_t> descriptions[] = {
      {DBXTypeBcd, 0, 0}, {DBXTypeFmtBcd, 0, 0}, {DBXTypeBcd, 19, 0}, {DBXTypeFmtBcd, 32, 8}, {DBXTypeBcd, 64, 63}};
  const auto& api = DbxLib().Api();
  const struct {
    const char* Name;
    Options Opts;
  } roads[] = {{"simple", {}}, {"prepared", {{"Prepared", "True"}}}, {"extended", {{"ProtocolVersion", "pv30"}}}};
  for (const auto& road : roads) {
    DbxSession s(DbxConnOptions("kw_trust", road.Opts));
    // One command per description is prepared once per road and reused for every BCD sent through
    // it.
    std::vector<std::unique_ptr<Command>> cmds;
    // The five descriptions give type, precision and scale; 0 and 0 mean the BCD's own, and (64,
    // 63) is the widest one.
    for (const auto& [type, precision, scale] : descriptions) {
      cmds.push_back(std::make_unique<Command>(s.conn));
      cmds.back()->Prepare("INSERT INTO " + t + " (road, k, n) VALUES ('" + road.Name + "', ?, ?)");
      cmds.back()->Describe(0, DBXParameterDirectionIn, DBXTypeInt32);
      cmds.back()->Describe(1, DBXParameterDirectionIn, type, 0, 34, precision, scale);
    }
    for (size_t k = 0; k < bcds.size(); ++k) {
      // BCD k goes through description k % 5, the same index the failure message below computes
      // again.
      Command& cmd = *cmds[k % cmds.size()];
      ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 0, static_cast<int32_t>(k)), DBXErrNone);
      ASSERT_EQ(api.DBXWritableRow_SetBcd(cmd.Handle(), 1, bcds[k]), DBXErrNone) << cmd.LastMessage();
      cmd.Execute();
    }
  }
  // Ordered by road and then k, each stored row is matched to its BCD by the k it carries.
  const auto stored = pq.Rows("SELECT road, k::text, n::text FROM " + t + " ORDER BY road, k");
  // Each of the three roads must have stored all 2000 rows.
  ASSERT_EQ(stored.size(), std::size(roads) * bcds.size());
  size_t wrong = 0;
  for (const auto& row : stored) {
    const size_t k = std::stoul(row[1]);
    // A stored text equal to the server's reading passes. Each other one is counted, and the first
    // five are reported with the description k % 5 they went through.
    if (row[2] == oracle[k][0]) continue;
    // The first few, with the description the case went through.
    if (++wrong <= 5)
      ADD_FAILURE() << row[0] << ": " << BcdToText(bcds[k]) << " described as "
                    << std::get<0>(descriptions[k % std::size(descriptions)]) << " ("
                    << std::get<1>(descriptions[k % std::size(descriptions)]) << ", "
                    << std::get<2>(descriptions[k % std::size(descriptions)]) << ") stored " << row[2]
                    << ", the server's reading " << oracle[k][0];
  }
  EXPECT_EQ(wrong, 0u) << "of " << stored.size();
  pq.Exec("DROP TABLE " + t);
}

// A NUMERIC value read as a BCD is read whole or fails the read of its row
// with a message naming the column, wherever the digit the BCD would lose
// falls (before or after the point), on both roads, FetchAll on and off; a
// value exact within 64 digits (trailing zeros of a wide scale) reads as
// the server's value, and the session reads on.
TEST(DbxMainRoad, NumericValuesAreReadWholeOrRefusedNamingTheColumn) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  // Sixty-two zeros are reused to place a digit exactly at the 64th place of a fraction.
  const std::string z62(62, '0');
  // "1.0" + 62 zeros + "9" has 65 digits, with the 9 at the 64th place, one past the 63 places a
  // BCD holds. numeric(80,70) only adds trailing zeros, so the 9 stays. "0.0" + 62 zeros + "1"
  // also puts a digit at the 64th place. The three accepted cases are 1.5 exactly, a 64-digit
  // number with 63 places, and 32 sevens with 32 threes.
  const struct {
    std::string Expr;
    bool Refused;
  } cases[] = {
      {"1.0" + z62 + "9", true},  // 65 digits, the last one the 64th place
      {"1.0" + z62 + "9::numeric(80,70)", true},
      {"(repeat('7', 40) || '.' || repeat('3', 38))::numeric", true},
      {"repeat('9', 65)::numeric", true},
      {"0.0" + z62 + "1", true},
      {"1.5::numeric(80,70)", false},
      {"1." + z62 + "9::numeric(80,70)", false},
      {"(repeat('7', 32) || '.' || repeat('3', 32))::numeric", false},
  };
  // Four modes: default, Prepared, FetchAll off, and both together.
  const Options modes[] = {
      {}, {{"Prepared", "True"}}, {{"FetchAll", "False"}}, {{"Prepared", "True"}, {"FetchAll", "False"}}};
  for (const Options& mode : modes) {
    DbxSession s(DbxConnOptions("kw_trust", mode));
    for (const auto& c : cases) {
      std::string label = c.Expr;
      for (const auto& [name, value] : mode) label += ", " + name + "=" + value;
      SCOPED_TRACE(label);
      // The oracle's text of the value also appears in the refusal message, so the expected
      // message is built from it.
      const std::string server = pq.Value("SELECT (" + c.Expr + ")::text");
      std::string got;
      try {
        // The command is built inside the try, so a failure at any step is caught as a refusal.
        Command cmd(s.conn);
        cmd.Prepare("SELECT " + c.Expr + " AS n");
        auto r = cmd.Execute();
        got = r && r->Next() ? r->Get(0).Text : "no row";
      } catch (const DbxError& e) {
        got = "refused: " + e.Message;
      }
      // A refusal must name the server's text of the value and the column "n". Values that do read
      // must equal the server's once both lose trailing zeros, so 1.5 with 70 places compares as
      // "1.5".
      if (c.Refused)
        EXPECT_EQ(got, "refused: Value " + server + " has more digits than a BCD field holds (column \"n\")");
      else
        EXPECT_EQ(CanonicalDecimal(got), CanonicalDecimal(server));
    }
    // After the refusals the same session still runs a plain query and reads its row.
    Command cmd(s.conn);
    auto r = cmd.ExecuteImmediate("SELECT 42 AS v");
    ASSERT_TRUE(r && r->Next());
    EXPECT_EQ(r->Get(0).Text, "42");
  }
}

// A GUID string parameter, 8-bit or UTF-16, reaches the server as a uuid's
// text; an empty one binds null.
TEST(DbxMainRoad, GuidParametersAndTheEmptyGuid) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  // A lower-case GUID in braces, so the server's uuid text, which has no braces, differs from it
  // only by the braces.
  const std::string guid = "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";
  const std::u16string wide = U16(guid);
  for (const Options& mode : {Options{}, Options{{"Prepared", "True"}}}) {
    DbxSession s(DbxConnOptions("kw_trust", mode));
    for (int32_t type : {DBXTypeString, DBXTypeWideString}) {
      for (bool empty : {false, true}) {
        SCOPED_TRACE(std::to_string(type) + (empty ? " empty" : "") + (mode.empty() ? "" : " prepared"));
        Command cmd(s.conn);
        // coalesce shows a null uuid as the text 'null', so the empty GUID's null reads as a value
        // of its own.
        cmd.Prepare("SELECT coalesce(CAST(? AS uuid)::text, 'null') AS v");
        cmd.Describe(0, DBXParameterDirectionIn, type, DBXSubTypeGuid, 38);
        // The 8-bit or the UTF-16 setter is chosen to match the described type; an empty GUID has
        // length 0.
        const DBXResult rc = type == DBXTypeString
                                 ? api.DBXWritableRow_SetString(cmd.Handle(), 0, empty ? "" : guid.c_str(),
                                                                empty ? 0 : int64_t(guid.size()))
                                 : api.DBXWritableRow_SetWideString(cmd.Handle(), 0, empty ? u"" : wide.c_str(),
                                                                    empty ? 0 : int64_t(wide.size()));
        ASSERT_EQ(rc, DBXErrNone) << cmd.LastMessage();
        auto r = cmd.Execute();
        ASSERT_TRUE(r && r->Next()) << cmd.LastMessage();
        // The expected text is the GUID without its first and last characters, the braces.
        EXPECT_EQ(r->Get(0).Text, empty ? "null" : guid.substr(1, guid.size() - 2));
      }
    }
  }
}

// An interval parameter given as text, in a statement and as a stored
// function's argument, on both roads: the server reads the text as written
// (the oracle) or refuses it.
TEST(DbxMainRoad, IntervalTextsAsTheServerReadsThem) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string f = ProcessName("dbx_iv");
  // The function only returns the server's text of its interval argument.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f + "(i interval) RETURNS text AS $$ SELECT i::text $$ LANGUAGE sql");
  const auto& api = DbxLib().Api();
  for (const Options& mode : {Options{}, Options{{"Prepared", "True"}}}) {
    DbxSession s(DbxConnOptions("kw_trust", mode));
    for (bool storedProc : {false, true}) {
      // The texts use unit words, the ISO 8601 form, fractions, large counts and an hours:minutes
      // form. Each is given to the server, which reads or refuses it; the oracle decides which.
      for (const char* text :
           {"10 ms", "1 m", "3 us", "1 decade", "2 millennium", ".5 hours", "P1Y2M3DT4H5M6.5S",
            "1000000000 hours 0.000001 seconds", "36141110.9390 hours", "5 fortnights", "-26452695:69"}) {
        SCOPED_TRACE(std::string(storedProc ? "function '" : "statement '") + text + "'" +
                     (mode.empty() ? "" : " prepared"));
        std::string want;
        try {
          // The oracle's cast of the same literal is the expected text, or "refused" when the
          // server refuses it.
          want = pq.Value(std::string("SELECT '") + text + "'::interval::text");
        } catch (const std::exception&) {
          want = "refused";
        }
        // The stored procedure kind calls the function by name; "Dbx.SQL" runs the statement text.
        Command cmd(s.conn, storedProc ? "Dbx.StoredProcedure" : "Dbx.SQL");
        cmd.Prepare(storedProc ? f : "SELECT CAST(? AS interval)::text");
        int32_t ordinal = 0;
        // For the function, ordinal 0 is its return value, and the input moves to ordinal 1.
        if (storedProc) cmd.Describe(ordinal++, DBXParameterDirectionReturn, DBXTypeWideString, 0, 64);
        cmd.Describe(ordinal, DBXParameterDirectionIn, DBXTypeWideString, 0, 64);
        const std::u16string wide = U16(text);
        ASSERT_EQ(api.DBXWritableRow_SetWideString(cmd.Handle(), ordinal, wide.c_str(), int64_t(wide.size())),
                  DBXErrNone)
            << cmd.LastMessage();
        // got starts as "refused", so a DbxError caught below leaves that text for the comparison.
        std::string got = "refused";
        try {
          auto r = cmd.Execute();
          if (storedProc) {
            // The function's result is read from its return parameter, and the statement's result
            // from its first row.
            char16_t out[64] = {};
            int32_t isNull = 0;
            EXPECT_EQ(api.DBXRow_GetWideString(cmd.Handle(), 0, out, &isNull), DBXErrNone) << cmd.LastMessage();
            got = U8(out);
          } else {
            ASSERT_TRUE(r && r->Next());
            got = r->Get(0).Text;
          }
        } catch (const DbxError&) {}
        EXPECT_EQ(got, want);
      }
    }
  }
  pq.Exec("DROP FUNCTION " + f);
}

// A date, time or timestamp parameter given as text is read as libpq's
// literal INSERT of the same text stores it (the oracle), on every road: in
// a statement, prepared, with the parameter types the server detects, and
// as a stored function's argument. The server reads the text itself: it
// ignores a zone for a type without one, takes the ISO 'T', 24:00:00, a
// leap second, zone names and its special words, and refuses what it
// refuses.
TEST(DbxMainRoad, DateTimeTextsAsTheServerReadsThem) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  // The oracle and every driver session use the same zone, so texts without a zone are read in the
  // same zone on both sides.
  const std::string zone = "SET TimeZone = 'America/New_York'";
  pq.Exec(zone);
  // Texts per type cover zones and none, BC, the ISO 'T', 24:00:00 and leap seconds, Julian days,
  // special words, fractions just below a second, the limits of timestamptz, and values the server
  // refuses.
  const struct {
    const char* Type;
    std::vector<const char*> Texts;
  } cases[] = {
      {"timestamp",
       {"2024-01-01 12:00:00+05", "2024-01-01 12:00:00-08:00", "2024-12-31 23:59:59.9999995+05",
        "0001-01-01 00:00:00+05", "2024-01-01 12:00:00+05 BC", "2024-12-31 24:00:00", "2024-12-31 23:59:60",
        "2024-01-01T12:00:00.123", "2024-01-01 12:00:00Z", "2024-06-01 12:00:00 PST",
        "2024-06-01 12:00:00 America/New_York", "epoch", "J2451187 12:00:00", "2024-01-01 allballs",
        "Jan 1 2024 11:59:59.9999995 PM", "2024-13-01 00:00:00"}},
      {"timestamptz",
       {"2024-01-01T12:00:00Z", "2024-01-01 12:00:00 UTC", "2024-01-01 12:00:00 PST", "2024-03-10 02:30:00",
        "2024-11-03 01:30:00.9999995 America/New_York", "2024-12-31 24:00:00+14", "294276-12-31 23:59:59+00",
        "294276-12-31 23:00:00-05"}},
      {"time",
       {"24:00:00", "24:00", "24:00:00.0000004", "23:59:60", "T12:00:00", "12:00:00+05", "12:00:00 UTC", "allballs",
        "2024-01-01 12:00:00.9999999", "12:00 PM", "25:00:00"}},
      {"timetz", {"24:00:00+00", "24:00:00-12", "12:00:00", "12:00:00 UTC", "12:00:00+16"}},
      {"date", {"99-01-01", "1/2/3", "epoch", "J2451187", "2024-01-01 23:59:59.9999995", "-infinity", "2024-02-30"}},
  };
  // t holds the rows, and f is the prefix of one function per type, named f + "_" + the type.
  const std::string t = ProcessName("dbx_dtt"), f = ProcessName("dbx_dtt_put");
  // The columns are named after their types, so c.Type serves as both column name and type name.
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t +
          " (k text PRIMARY KEY, timestamp timestamp, timestamptz timestamptz, time time, timetz timetz, date date)");
  // What the oracle stored for a text, or "refused".
  std::map<std::string, std::string> want;
  for (const auto& c : cases) {
    for (const char* text : c.Texts) {
      const std::string k = std::string("oracle ") + c.Type + " " + text;
      // want is keyed by type and text only, so every road compares with the same oracle value.
      std::string& w = want[std::string(c.Type) + " " + text];
      try {
        pq.Exec("INSERT INTO " + t + " (k, " + c.Type + ") VALUES ('" + k + "', '" + text + "')");
        w = pq.Value("SELECT " + std::string(c.Type) + "::text FROM " + t + " WHERE k = '" + k + "'");
      } catch (const std::exception&) {
        w = "refused";
      }
    }
    // One function per type returns the server's text of its argument, for the stored procedure
    // roads.
    pq.Exec("CREATE OR REPLACE FUNCTION " + f + "_" + c.Type + "(v " + c.Type + ") RETURNS text AS $$ SELECT v::text " +
            "$$ LANGUAGE sql");
  }
  const auto& api = DbxLib().Api();
  // Five roads: a statement run as is, prepared, prepared with the server's detected parameter
  // types, and a function call without and with Prepared.
  const struct {
    const char* Name;
    Options Opts;
    bool StoredProc;
  } roads[] = {{"simple", {}, false},
               {"prepared", {{"Prepared", "True"}}, false},
               {"detected types", {{"Prepared", "True"}, {"DetectParamTypes", "True"}}, false},
               {"function", {}, true},
               {"prepared function", {{"Prepared", "True"}}, true}};
  for (const auto& road : roads) {
    DbxSession s(DbxConnOptions("kw_trust", road.Opts));
    // A temporary command sets the session's zone and is destroyed at the end of the statement;
    // the setting stays with the session.
    Command(s.conn).ExecuteImmediate(zone);
    for (const auto& c : cases) {
      for (const char* text : c.Texts) {
        // The key names the road, the type and the text, so every road's row is unique and can be
        // found again.
        const std::string k = std::string(road.Name) + " " + c.Type + " " + text;
        SCOPED_TRACE(k);
        Command cmd(s.conn, road.StoredProc ? "Dbx.StoredProcedure" : "Dbx.SQL");
        cmd.Prepare(road.StoredProc ? f + "_" + c.Type : "INSERT INTO " + t + " (k, " + c.Type + ") VALUES (?, ?)");
        // A statement's key and value; a function's result and argument.
        for (int32_t i : {0, 1}) {
          // Ordinal 0 is the statement's key or the function's return value; ordinal 1 is the text
          // value in both cases.
          const bool result = road.StoredProc && i == 0;
          cmd.Describe(i, result ? DBXParameterDirectionReturn : DBXParameterDirectionIn, DBXTypeWideString, 0, 256);
          // The function's return value is only described, never set.
          if (result) continue;
          const std::u16string w = U16(i == 0 ? k : std::string(text));
          ASSERT_EQ(api.DBXWritableRow_SetWideString(cmd.Handle(), i, w.c_str(), int64_t(w.size())), DBXErrNone)
              << cmd.LastMessage();
        }
        std::string got, message;
        try {
          cmd.Execute();
          if (road.StoredProc) {
            char16_t out[256] = {};
            int32_t isNull = 0;
            EXPECT_EQ(api.DBXRow_GetWideString(cmd.Handle(), 0, out, &isNull), DBXErrNone) << cmd.LastMessage();
            got = U8(out);
          } else {
            // For a statement, the stored value is read back through the oracle by its key.
            got = pq.Value("SELECT " + std::string(c.Type) + "::text FROM " + t + " WHERE k = '" + k + "'");
          }
        } catch (const DbxError& e) {
          got = "refused";
          message = e.Message;
        }
        // Both sides must agree, a refusal included; message shows the driver's reason for a
        // refusal.
        EXPECT_EQ(got, want[std::string(c.Type) + " " + text]) << message;
      }
    }
  }
  for (const auto& c : cases) pq.Exec("DROP FUNCTION " + f + "_" + c.Type);
  pq.Exec("DROP TABLE " + t);
}

namespace {

// The setters, in the order the driver's messages list them.
enum SetterId {
  // The enumerators follow kSetterNames, which is indexed by them. The loop below walks them from
  // kString to kTimeStampOffset, so they must stay contiguous from 0.
  kString,
  kWideString,
  kBytes,
  kBoolean,
  kUInt8,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kSingle,
  kDouble,
  kTime,
  kDate,
  kBcd,
  kTimeStamp,
  kTimeStampOffset
};
// Each name is printed after "DBXWritableRow_" in the messages.
const char* const kSetterNames[] = {"SetString", "SetWideString", "SetBytes",     "SetBoolean",
                                    "SetUInt8",  "SetInt8",       "SetInt16",     "SetInt32",
                                    "SetInt64",  "SetSingle",     "SetDouble",    "SetTime",
                                    "SetDate",   "SetBcd",        "SetTimeStamp", "SetTimeStampOffset"};

// Parameter 0 set by one setter with its value of the table below. Texts and
// bytes come in heap buffers of exactly their length (no NUL), so that the
// sanitizer build catches a read past them.
DBXResult CallSetter(DBXHandle h, SetterId id, const std::string& text) {
  const auto& api = DbxLib().Api();
  switch (id) {
    case kString: {
      // The copy has no terminator, so the setter can only learn where the text ends from the
      // length passed.
      auto buf = std::make_unique<char[]>(text.size());
      std::memcpy(buf.get(), text.data(), text.size());
      return api.DBXWritableRow_SetString(h, 0, buf.get(), static_cast<int64_t>(text.size()));
    }
    case kWideString: {
      const std::u16string wide = U16(text);
      auto buf = std::make_unique<char16_t[]>(wide.size());
      // Two bytes are copied per UTF-16 unit, and the length passed counts units.
      std::memcpy(buf.get(), wide.data(), 2 * wide.size());
      return api.DBXWritableRow_SetWideString(h, 0, buf.get(), static_cast<int64_t>(wide.size()));
    }
    case kBytes: {
      // The four bytes of "1234" sit in a heap block of exactly four bytes.
      auto buf = std::make_unique<uint8_t[]>(4);
      std::memcpy(buf.get(), "1234", 4);
      return api.DBXWritableRow_SetBytes(h, 0, 0, buf.get(), 4, 0);
    }
    case kBoolean: return api.DBXWritableRow_SetBoolean(h, 0, 1);
    case kUInt8: return api.DBXWritableRow_SetUInt8(h, 0, 200);
    case kInt8: return api.DBXWritableRow_SetInt8(h, 0, -12);
    case kInt16: return api.DBXWritableRow_SetInt16(h, 0, -1234);
    case kInt32: return api.DBXWritableRow_SetInt32(h, 0, 123456);
    case kInt64: return api.DBXWritableRow_SetInt64(h, 0, 1234567890123);
    case kSingle: return api.DBXWritableRow_SetSingle(h, 0, 12.5f);
    case kDouble: return api.DBXWritableRow_SetDouble(h, 0, 172801500.0);  // as a date-time: day 2, 1.5 s
    // 47107123 ms is 13 × 3600000 + 5 × 60000 + 7123, the 13:05:07.123 the Time row expects.
    case kTime: return api.DBXWritableRow_SetTime(h, 0, 47107123);
    case kDate: return api.DBXWritableRow_SetDate(h, 0, DayNumber(2024, 2, 29));
    case kBcd: return api.DBXWritableRow_SetBcd(h, 0, BcdFromText("12.5"));
    case kTimeStamp: {
      const TSQLTimeStamp ts{2024, 2, 29, 13, 5, 7, 123};
      return api.DBXWritableRow_SetTimeStamp(h, 0, &ts);
    }
    case kTimeStampOffset: {
      const TSQLTimeStampOffset ts{1999, 12, 31, 23, 59, 58, 7, 2, 0};
      return api.DBXWritableRow_SetTimeStampOffset(h, 0, &ts);
    }
  }
  // Reached only for a value outside the enumerators; it sets nothing.
  return DBXErrNone;
}

}  // namespace

// Every setter on a parameter of every described type: it is either
// converted to the type (the server's text of what arrived is checked) or
// refused with a message naming the type and the setters that fit it.
// Never is a value read past its length or read in another setter's form.
TEST(DbxMainRoad, EverySetterOnEveryDescribedType) {
  REQUIRE_PG_CLUSTER();
  const char* kText = "grüße 😀";
  const char* kGuid = "{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}";
  const char* kUuid = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";
  // Each range message carries the value its setter passes.
  const std::string range200 = "error: Value 200 is out of the parameter's range";
  const std::string range1234 = "error: Value -1234 is out of the parameter's range";
  const std::string range123456 = "error: Value 123456 is out of the parameter's range";
  const std::string rangeInt64 = "error: Value 1234567890123 is out of the parameter's range";
  const std::string rangeMinus12 = "error: Value -12 is out of the parameter's range";
  using Accepts = std::vector<std::pair<SetterId, std::string>>;
  // The order in each list is the order in which the refusal message names the setters: strings
  // list SetString first, wide types SetWideString.
  const Accepts texts = {{kString, kText}, {kWideString, kText}};
  const Accepts wideTexts = {{kWideString, kText}, {kString, kText}};
  const Accepts guids = {{kString, kUuid}, {kWideString, kUuid}};
  // A float parameter takes every number setter. The expected texts are the same for Single and
  // Double, so a double set on a Single arrives as 172801500, not narrowed to a float's precision.
  const Accepts floats = {{kDouble, "172801500"}, {kSingle, "12.5"}, {kBcd, "12.5"},     {kInt8, "-12"},
                          {kUInt8, "200"},        {kInt16, "-1234"}, {kInt32, "123456"}, {kInt64, "1234567890123"}};
  // SetInt8(-12) on UInt8 gives 256 - 12 = 244, and SetInt16(-1234) on UInt16 gives 65536 - 1234 =
  // 64302. SetInt32(123456) on Time is 2 min 3.456 s. SetInt64(1234567890123) on money is
  // 123456789.0123, printed by numeric(20,2) as 123456789.01. The last six types take no setter,
  // so their message names only SetNull.
  const struct {
    const char* Name;  // as the driver's messages name it
    int32_t Type, SubType;
    const char* Cast;  // to the server's text of the value
    Accepts Fits;      // in the order the messages list them; "error: " for a value out of the type's range
    const char* Text;  // the value of the text setters
  } types[] = {
      {"DBXTypeString", DBXTypeString, 0, "::text", texts, kText},
      {"DBXTypeString (DBXSubTypeFixed)", DBXTypeString, DBXSubTypeFixed, "::text", texts, kText},
      {"DBXTypeString (DBXSubTypeWide)", DBXTypeString, DBXSubTypeWide, "::text", wideTexts, kText},
      {"DBXTypeString (DBXSubTypeGuid)", DBXTypeString, DBXSubTypeGuid, "::uuid::text", guids, kGuid},
      {"DBXTypeWideString", DBXTypeWideString, 0, "::text", wideTexts, kText},
      {"DBXTypeWideString (DBXSubTypeGuid)",
       DBXTypeWideString,
       DBXSubTypeGuid,
       "::uuid::text",
       {{kWideString, kUuid}, {kString, kUuid}},
       kGuid},
      {"DBXTypeBlob (DBXSubTypeMemo)",
       DBXTypeBlob,
       DBXSubTypeMemo,
       "::text",
       {{kString, kText}, {kWideString, kText}, {kBytes, "1234"}},
       kText},
      // A wide memo takes bytes as UTF-16: "12" and "34" are U+3231 and U+3433.
      {"DBXTypeBlob (DBXSubTypeWide)",
       DBXTypeBlob,
       DBXSubTypeWide,
       "::text",
       {{kWideString, kText}, {kString, kText}, {kBytes, "㈱㐳"}},
       kText},
      {"DBXTypeBlob (DBXSubTypeBinary)",
       DBXTypeBlob,
       DBXSubTypeBinary,
       "::bytea::text",
       {{kBytes, "\\x31323334"}},
       kText},
      {"DBXTypeBytes", DBXTypeBytes, 0, "::bytea::text", {{kBytes, "\\x31323334"}}, kText},
      {"DBXTypeVarBytes", DBXTypeVarBytes, 0, "::bytea::text", {{kBytes, "\\x31323334"}}, kText},
      {"DBXTypeBoolean",
       DBXTypeBoolean,
       0,
       "::bool::text",
       {{kBoolean, "true"}, {kInt8, "true"}, {kUInt8, "true"}, {kInt16, "true"}, {kInt32, "true"}, {kInt64, "true"}},
       kText},
      {"DBXTypeInt8",
       DBXTypeInt8,
       0,
       "::bigint::text",
       {{kInt8, "-12"},
        {kUInt8, range200},
        {kInt16, range1234},
        {kInt32, range123456},
        {kInt64, rangeInt64},
        {kBoolean, "1"}},
       kText},
      // SetInt8 gives an unsigned type of its width the bits of its value.
      {"DBXTypeUInt8",
       DBXTypeUInt8,
       0,
       "::bigint::text",
       {{kInt8, "244"},
        {kUInt8, "200"},
        {kInt16, range1234},
        {kInt32, range123456},
        {kInt64, rangeInt64},
        {kBoolean, "1"}},
       kText},
      {"DBXTypeInt16",
       DBXTypeInt16,
       0,
       "::bigint::text",
       {{kInt8, "-12"},
        {kUInt8, "200"},
        {kInt16, "-1234"},
        {kInt32, range123456},
        {kInt64, rangeInt64},
        {kBoolean, "1"}},
       kText},
      // SetInt16 gives UInt16 the bits of its value (-1234 is 64302), as
      // SetInt8 gives UInt8 its own.
      {"DBXTypeUInt16",
       DBXTypeUInt16,
       0,
       "::bigint::text",
       {{kInt8, rangeMinus12},
        {kUInt8, "200"},
        {kInt16, "64302"},
        {kInt32, range123456},
        {kInt64, rangeInt64},
        {kBoolean, "1"}},
       kText},
      {"DBXTypeInt32",
       DBXTypeInt32,
       0,
       "::bigint::text",
       {{kInt8, "-12"}, {kUInt8, "200"}, {kInt16, "-1234"}, {kInt32, "123456"}, {kInt64, rangeInt64}, {kBoolean, "1"}},
       kText},
      {"DBXTypeUInt32",
       DBXTypeUInt32,
       0,
       "::bigint::text",
       {{kInt8, rangeMinus12},
        {kUInt8, "200"},
        {kInt16, range1234},
        {kInt32, "123456"},
        {kInt64, rangeInt64},
        {kBoolean, "1"}},
       kText},
      {"DBXTypeInt64",
       DBXTypeInt64,
       0,
       "::bigint::text",
       {{kInt8, "-12"},
        {kUInt8, "200"},
        {kInt16, "-1234"},
        {kInt32, "123456"},
        {kInt64, "1234567890123"},
        {kBoolean, "1"}},
       kText},
      {"DBXTypeSingle", DBXTypeSingle, 0, "::float8::text", floats, kText},
      {"DBXTypeDouble", DBXTypeDouble, 0, "::float8::text", floats, kText},
      {"DBXTypeDouble (DBXSubTypeMoney)",
       DBXTypeDouble,
       DBXSubTypeMoney,
       "::numeric(20,2)::text",
       // SetInt64 counts 1/10000 units, as a money output value reads
       {{kInt64, "123456789.01"}, {kDouble, "172801500.00"}, {kSingle, "12.50"}},
       kText},
      {"DBXTypeBcd", DBXTypeBcd, 0, "::numeric::text", {{kBcd, "12.5"}}, kText},
      {"DBXTypeFmtBcd", DBXTypeFmtBcd, 0, "::numeric::text", {{kBcd, "12.5"}}, kText},
      {"DBXTypeDate", DBXTypeDate, 0, "::date::text", {{kDate, "2024-02-29"}, {kInt32, DateText(123456)}}, kText},
      {"DBXTypeTime", DBXTypeTime, 0, "::time::text", {{kTime, "13:05:07.123"}, {kInt32, "00:02:03.456"}}, kText},
      {"DBXTypeDateTime", DBXTypeDateTime, 0, "::timestamp::text", {{kDouble, "0001-01-02 00:00:01.5"}}, kText},
      {"DBXTypeTimeStamp",
       DBXTypeTimeStamp,
       0,
       "::timestamp::text",
       {{kTimeStamp, "2024-02-29 13:05:07.123"}, {kTimeStampOffset, "1999-12-31 23:59:58.007"}},
       kText},
      {"DBXTypeCursor", DBXTypeCursor, 0, "::text", {}, kText},
      {"DBXTypeAdt", DBXTypeAdt, 0, "::text", {}, kText},
      {"DBXTypeArray", DBXTypeArray, 0, "::text", {}, kText},
      {"DBXTypeRef", DBXTypeRef, 0, "::text", {}, kText},
      {"DBXTypeTable", DBXTypeTable, 0, "::text", {}, kText},
      {"DBXTypeVariant", DBXTypeVariant, 0, "::text", {}, kText},
  };
  for (const Options& mode : {Options{}, Options{{"Prepared", "True"}}}) {
    DbxSession s(DbxConnOptions("kw_trust", mode));
    for (const auto& t : types) {
      // The setters that fit are joined as in the message: "A", "A or B", "A, B or C".
      std::string fitting;
      for (size_t i = 0; i < t.Fits.size(); ++i)
        fitting += std::string(i == 0                   ? ""
                               : i + 1 == t.Fits.size() ? " or "
                                                        : ", ") +
                   "DBXWritableRow_" + kSetterNames[t.Fits[i].first];
      // Every setter is tried on every type, both the fitting ones and the refused ones.
      for (int id = kString; id <= kTimeStampOffset; ++id) {
        const auto setter = static_cast<SetterId>(id);
        SCOPED_TRACE(std::string(t.Name) + " by " + kSetterNames[id] + (mode.empty() ? "" : " prepared"));
        Command cmd(s.conn);
        // The cast turns the server's value into the text listed for the type, for example a GUID
        // through uuid.
        cmd.Prepare(std::string("SELECT (?)") + t.Cast + " AS v");
        // No size is described, so only the type and subtype decide which setters are allowed.
        cmd.Describe(0, DBXParameterDirectionIn, t.Type, t.SubType);
        // fit is the setter's entry in the type's list, or the end when the type refuses it.
        const auto fit = std::find_if(t.Fits.begin(), t.Fits.end(), [&](const auto& f) { return f.first == setter; });
        const DBXResult rc = CallSetter(cmd.Handle(), setter, t.Text);
        if (fit == t.Fits.end()) {
          EXPECT_EQ(rc, DBXErrDriverException);
          // A refusal names the described type, the setter, and the setters that fit.
          EXPECT_EQ(cmd.LastMessage(),
                    std::string("Parameter ordinal 0 is described as ") + t.Name + ": DBXWritableRow_" +
                        kSetterNames[id] + " cannot set it; " +
                        (fitting.empty() ? "no setter but DBXWritableRow_SetNull does" : "use " + fitting));
          continue;
        }
        // An "error: " entry is a setter that fits the type but whose value lies outside the
        // type's range, and the driver still refuses it.
        if (fit->second.starts_with("error: ")) {
          EXPECT_EQ(rc, DBXErrDriverException);
          EXPECT_EQ("error: " + cmd.LastMessage(), fit->second);
          continue;
        }
        ASSERT_EQ(rc, DBXErrNone) << cmd.LastMessage();
        auto r = cmd.Execute();
        ASSERT_TRUE(r && r->Next()) << cmd.LastMessage();
        // An accepted setter's value must reach the server as the listed text.
        EXPECT_EQ(r->Get(0).Text, fit->second);
      }
    }
  }
}

// A BCD parameter given text is refused by a message that names its type
// and the setter that fits, not an internal type number.
TEST(DbxMainRoad, TextForABcdParameterNamesTheSetterThatFits) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  DbxSession s;
  Command cmd(s.conn);
  cmd.Prepare("SELECT ?::numeric AS v");
  // FmtBcd with precision 10 and scale 2: the text "12.5" would fit the number, but a text setter
  // does not fit the type.
  cmd.Describe(0, DBXParameterDirectionIn, DBXTypeFmtBcd, 0, 34, 10, 2);
  EXPECT_EQ(api.DBXWritableRow_SetString(cmd.Handle(), 0, "12.5", 4), DBXErrDriverException);
  EXPECT_EQ(cmd.LastMessage(),
            "Parameter ordinal 0 is described as DBXTypeFmtBcd: DBXWritableRow_SetString cannot set it; use "
            "DBXWritableRow_SetBcd");
  EXPECT_EQ(api.DBXWritableRow_SetWideString(cmd.Handle(), 0, u"12.5", 4), DBXErrDriverException);
  EXPECT_EQ(cmd.LastMessage(),
            "Parameter ordinal 0 is described as DBXTypeFmtBcd: DBXWritableRow_SetWideString cannot set it; use "
            "DBXWritableRow_SetBcd");
}

// A setter that does not fit is refused before anything changes: the value
// set before stays. 8-bit text that is not UTF-8 is refused where it would
// be converted to UTF-16 (sent as it is, the server refuses it).
TEST(DbxMainRoad, RefusedSettersLeaveTheParameterAsItWas) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  DbxSession s;
  Command cmd(s.conn);
  cmd.Prepare("SELECT ?::text AS a, ?::text AS b");
  cmd.Describe(0, DBXParameterDirectionIn, DBXTypeString);
  cmd.Describe(1, DBXParameterDirectionIn, DBXTypeWideString);
  const std::u16string wide = U16("größe");
  // A String parameter takes a wide string, as the setter table lists.
  ASSERT_EQ(api.DBXWritableRow_SetWideString(cmd.Handle(), 0, wide.data(), int64_t(wide.size())), DBXErrNone)
      << cmd.LastMessage();
  // The literal is split before "e" because a C++ hex escape would otherwise swallow the hex digit
  // e into \xdf. These bytes are Latin-1, not UTF-8.
  EXPECT_EQ(api.DBXWritableRow_SetString(cmd.Handle(), 1,
                                         "gr\xf6\xdf"
                                         "e",
                                         5),
            DBXErrDriverException);
  // The refused text leaves parameter 1 without a value, and the next call sets it.
  EXPECT_EQ(cmd.LastMessage(), "The text given to DBXWritableRow_SetString is not valid UTF-8");
  // "größe" is seven bytes in UTF-8.
  ASSERT_EQ(api.DBXWritableRow_SetString(cmd.Handle(), 1, "größe", 7), DBXErrNone) << cmd.LastMessage();
  // SetInt32 on a String and SetBytes on a WideString do not fit their types. Both are refused,
  // and the values set before must stay, as the reads below show.
  EXPECT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 0, 5), DBXErrDriverException);
  EXPECT_EQ(api.DBXWritableRow_SetBytes(cmd.Handle(), 1, 0, "ab", 2, 0), DBXErrDriverException);
  auto r = cmd.Execute();
  ASSERT_TRUE(r && r->Next()) << cmd.LastMessage();
  EXPECT_EQ(r->Get(0).Text, "größe");
  EXPECT_EQ(r->Get(1).Text, "größe");
}

namespace {

using Setter = std::function<DBXResult(DBXHandle)>;

// A text or bytes setter given exactly its bytes, in a heap buffer of their
// length (the sanitizer build catches a read past them).
Setter SetString8(std::string text) {
  // The text is copied into the lambda and into a new heap block on each call, so the setter sees
  // exactly text.size() bytes and nothing after them.
  return [text](DBXHandle h) {
    auto buf = std::make_unique<char[]>(text.size());
    std::memcpy(buf.get(), text.data(), text.size());
    return DbxLib().Api().DBXWritableRow_SetString(h, 0, buf.get(), int64_t(text.size()));
  };
}
// Works like SetString8, copying two bytes per UTF-16 unit.
Setter SetWide(std::u16string text) {
  return [text](DBXHandle h) {
    auto buf = std::make_unique<char16_t[]>(text.size());
    std::memcpy(buf.get(), text.data(), 2 * text.size());
    return DbxLib().Api().DBXWritableRow_SetWideString(h, 0, buf.get(), int64_t(text.size()));
  };
}
// The bytes are copied whole, zero bytes included, because std::string keeps its length.
Setter SetBytesOf(std::string bytes) {
  return [bytes](DBXHandle h) {
    auto buf = std::make_unique<uint8_t[]>(bytes.size());
    std::memcpy(buf.get(), bytes.data(), bytes.size());
    return DbxLib().Api().DBXWritableRow_SetBytes(h, 0, 0, buf.get(), int64_t(bytes.size()), 0);
  };
}
// Builds a BCD of the text with its precision and places overwritten, keeping the two high bits of
// SignSpecialPlaces, so a BCD can claim more digits than it holds.
TBcd BcdWith(const char* text, int precision, int places) {
  TBcd b = BcdFromText(text);
  b.Precision = uint8_t(precision);
  // The places replace the low six bits; a value over 63 would reach the kept bits, so callers
  // pass at most 63.
  b.SignSpecialPlaces = uint8_t((b.SignSpecialPlaces & 0xC0) | places);
  return b;
}

}  // namespace

// Values at the edges of what a setter's type takes: each is taken whole
// (the server's text of what arrived is checked) or refused with a message,
// and a refused value leaves the parameter with the value set before it,
// never with null or a changed value. On every road: simple, prepared, and
// with UseUnicode off.
TEST(DbxMainRoad, SetterValuesAreTakenWholeOrRefusedLeavingTheValueBefore) {
  REQUIRE_PG_CLUSTER();
  // Range refusals start with this text; the rest of each message is written in its row.
  const std::string range = "error: Value ";
  const std::string notUtf8 = "error: The text given to DBXWritableRow_SetString is not valid UTF-8";
  const std::string notUtf16 = "error: The text given to DBXWritableRow_SetWideString is not valid UTF-16";
  // A high surrogate between two letters, with no low surrogate after it.
  const std::u16string lone = {u'a', char16_t(0xD800), u'b'};
  // Money is a signed 64-bit count of 1/10000 units, so its limits are ±2^63 / 10000, that is
  // 922337203685477.5808.
  const std::string moneyRange = " is outside the money range -922337203685477.5808 to 922337203685477.5807";
  // The TSQLTimeStamp is copied into the lambda, so its address stays valid whenever the setter
  // runs.
  const auto ts = [](TSQLTimeStamp t) {
    return [t](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetTimeStamp(h, 0, &t); };
  };
  const auto bcd = [](TBcd b) { return [b](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetBcd(h, 0, b); }; };
  // SetInt16(5) is the value set before a refused integer setter.
  const Setter int16_5 = [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetInt16(h, 0, 5); };
  // SetInt16(-25536) gives UInt16 its bits, 65536 - 25536 = 40000, and SetInt32(-1) gives UInt32
  // 4294967295. SetInt32(65536) is one past UInt16's range and is refused. A wide memo reads bytes
  // as little-endian pairs: "a\0b\0" is "ab", three bytes are an odd count, and "a\0\0\xd8" ends
  // in a lone high surrogate. Fractions count milliseconds, so 999 is taken and 1000 refused.
  const struct {
    const char* Name;
    int32_t Type, SubType;
    const char* Cast;
    Setter Set;
    std::string Expected;  // the server's text, or "error: " and the message (the value before stays)
  } rows[] = {
      // A setter as wide as an unsigned type gives it its bits; a wider one
      // its value in the type's range; a narrower signed one no negative.
      {"UInt16 by SetInt32(40000)", DBXTypeUInt16, 0, "::bigint::text",
       [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetInt32(h, 0, 40000); }, "40000"},
      {"UInt16 by SetInt16(-25536)", DBXTypeUInt16, 0, "::bigint::text",
       [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetInt16(h, 0, -25536); }, "40000"},
      {"UInt16 by SetInt16(-1)", DBXTypeUInt16, 0, "::bigint::text",
       [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetInt16(h, 0, -1); }, "65535"},
      {"UInt16 by SetInt32(65536)", DBXTypeUInt16, 0, "::bigint::text",
       [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetInt32(h, 0, 65536); },
       range + "65536 is out of the parameter's range"},
      {"UInt16 by SetInt8(-1)", DBXTypeUInt16, 0, "::bigint::text",
       [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetInt8(h, 0, -1); },
       range + "-1 is out of the parameter's range"},
      {"UInt32 by SetInt64(3000000000)", DBXTypeUInt32, 0, "::bigint::text",
       [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetInt64(h, 0, 3000000000); }, "3000000000"},
      {"UInt32 by SetInt32(-1)", DBXTypeUInt32, 0, "::bigint::text",
       [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetInt32(h, 0, -1); }, "4294967295"},
      {"UInt32 by SetInt64(2^32)", DBXTypeUInt32, 0, "::bigint::text",
       [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetInt64(h, 0, int64_t{1} << 32); },
       range + "4294967296 is out of the parameter's range"},
      {"UInt32 by SetInt16(-1)", DBXTypeUInt32, 0, "::bigint::text",
       [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetInt16(h, 0, -1); },
       range + "-1 is out of the parameter's range"},
      {"Int16 by SetInt32(100000)", DBXTypeInt16, 0, "::bigint::text",
       [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetInt32(h, 0, 100000); },
       range + "100000 is out of the parameter's range"},
      // Text is taken in its own well-formed form or not at all.
      {"String by SetString(ff fe)", DBXTypeString, 0, "::text", SetString8("\xff\xfe"), notUtf8},
      {"WideString by SetString(Latin-1)", DBXTypeWideString, 0, "::text", SetString8("gr\xf6\xdf"), notUtf8},
      {"String by SetWideString(a D800 b)", DBXTypeString, 0, "::text", SetWide(lone), notUtf16},
      {"WideString by SetWideString(a D800 b)", DBXTypeWideString, 0, "::text", SetWide(lone), notUtf16},
      {"WideString by SetWideString(a DC00)", DBXTypeWideString, 0, "::text", SetWide({u'a', char16_t(0xDC00)}),
       notUtf16},
      {"Guid by SetWideString(D800)", DBXTypeString, DBXSubTypeGuid, "::uuid::text", SetWide({char16_t(0xD800)}),
       notUtf16},
      {"Memo by SetWideString(a D800 b)", DBXTypeBlob, DBXSubTypeMemo, "::text", SetWide(lone), notUtf16},
      {"WideMemo by SetWideString(a D800 b)", DBXTypeBlob, DBXSubTypeWide, "::text", SetWide(lone), notUtf16},
      {"Memo by SetBytes(ff fe)", DBXTypeBlob, DBXSubTypeMemo, "::text", SetBytesOf("\xff\xfe"),
       "error: The bytes given to DBXWritableRow_SetBytes are not valid UTF-8"},
      {"Memo by SetBytes(UTF-8)", DBXTypeBlob, DBXSubTypeMemo, "::text",
       SetBytesOf("gr\xc3\xb6\xc3\x9f"
                  "e"),
       "größe"},
      {"WideMemo by SetBytes(abc)", DBXTypeBlob, DBXSubTypeWide, "::text", SetBytesOf("abc"),
       "error: The bytes given to DBXWritableRow_SetBytes for a wide memo are UTF-16, two to a unit: their count 3 "
       "is odd"},
      {"WideMemo by SetBytes(a D800)", DBXTypeBlob, DBXSubTypeWide, "::text", SetBytesOf(std::string("a\0\0\xd8", 4)),
       "error: The bytes given to DBXWritableRow_SetBytes are not valid UTF-16"},
      {"WideMemo by SetBytes(UTF-16)", DBXTypeBlob, DBXSubTypeWide, "::text", SetBytesOf(std::string("a\0b\0", 4)),
       "ab"},
      // The framework's records: a field out of its range is refused.
      {"TimeStamp with Fractions 1000", DBXTypeTimeStamp, 0, "::timestamp::text", ts({2024, 1, 1, 0, 0, 0, 1000}),
       "error: Invalid argument to date encode"},
      {"TimeStamp with Fractions 999999", DBXTypeTimeStamp, 0, "::timestamp::text", ts({2024, 1, 1, 0, 0, 0, 999999}),
       "error: Invalid argument to date encode"},
      {"TimeStamp with Fractions 999", DBXTypeTimeStamp, 0, "::timestamp::text", ts({2024, 1, 1, 0, 0, 0, 999}),
       "2024-01-01 00:00:00.999"},
      {"FmtBcd of precision 65", DBXTypeFmtBcd, 0, "::numeric::text", bcd(BcdWith("12.5", 65, 1)),
       "error: Malformed TBcd: precision 65 exceeds 64 digits"},
      {"FmtBcd of precision 255", DBXTypeFmtBcd, 0, "::numeric::text", bcd(BcdWith("12.5", 255, 1)),
       "error: Malformed TBcd: precision 255 exceeds 64 digits"},
      {"FmtBcd with 63 places of 3 digits", DBXTypeFmtBcd, 0, "::numeric::text", bcd(BcdWith("12.5", 3, 63)),
       "error: Malformed TBcd: 63 places exceed its precision of 3"},
      {"Double by SetBcd of precision 65", DBXTypeDouble, 0, "::numeric::text", bcd(BcdWith("12.5", 65, 1)),
       "error: Malformed TBcd: precision 65 exceeds 64 digits"},
      {"FmtBcd of 64 digits", DBXTypeFmtBcd, 0, "::numeric::text",
       bcd(BcdFromText("1234567890123456789012345678901234567890123456789012345678901.234")),
       "1234567890123456789012345678901234567890123456789012345678901.234"},
      {"Date by SetDate(0)", DBXTypeDate, 0, "::date::text",
       [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetDate(h, 0, 0); },
       "error: Invalid date value: day number 0 names no date (day 1 is 0001-01-01)"},
      // Money counts 1/10000 units in 64 bits: a larger amount is refused,
      // the largest ones are taken (the server keeps cents).
      {"Money by SetDouble(1e15)", DBXTypeDouble, DBXSubTypeMoney, "::numeric(20,2)::text",
       [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetDouble(h, 0, 1e15); },
       "error: Value 1E15" + moneyRange},
      {"Money by SetDouble(-inf)", DBXTypeDouble, DBXSubTypeMoney, "::numeric(20,2)::text",
       [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetDouble(h, 0, -HUGE_VAL); },
       "error: Value -INF" + moneyRange},
      {"Money by SetDouble(922337203685477)", DBXTypeDouble, DBXSubTypeMoney, "::numeric(20,2)::text",
       [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetDouble(h, 0, 922337203685477.0); },
       "922337203685477.00"},
      {"Money by SetDouble(-922337203685477.5)", DBXTypeDouble, DBXSubTypeMoney, "::numeric(20,2)::text",
       [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetDouble(h, 0, -922337203685477.5); },
       "-922337203685477.50"},
      {"Money by SetInt64(largest)", DBXTypeDouble, DBXSubTypeMoney, "::numeric(20,2)::text",
       [](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetInt64(h, 0, std::numeric_limits<int64_t>::max()); },
       "922337203685477.58"},
      {"Money by SetBcd(922337203685477.58075)", DBXTypeFmtBcd, DBXSubTypeMoney, "::numeric(20,2)::text",
       bcd(BcdFromText("922337203685477.58075")), "error: Value 922337203685477.58075" + moneyRange},
      {"Money by SetBcd(-92233720368547758.08)", DBXTypeFmtBcd, DBXSubTypeMoney, "::numeric(20,2)::text",
       bcd(BcdFromText("-92233720368547758.08")), "error: Value -92233720368547758.08" + moneyRange},
      {"Money by SetBcd(largest)", DBXTypeFmtBcd, DBXSubTypeMoney, "::numeric(20,2)::text",
       bcd(BcdFromText("-922337203685477.5808")), "-922337203685477.58"},
  };
  // The value set before a refused one, and its text, by described type.
  const auto before = [&](int32_t type, int32_t sub) -> std::pair<Setter, std::string> {
    // before returns a value the described type takes and the server's text of it. For a row
    // expected to fail, that value is set first and is what the statement must read afterwards.
    switch (type) {
      case DBXTypeUInt16:
      case DBXTypeUInt32:
      // The three integer types share SetInt16(5), which each of them takes.
      case DBXTypeInt16: return {int16_5, "5"};
      case DBXTypeTimeStamp: return {ts({2024, 2, 29, 13, 5, 7, 123}), "2024-02-29 13:05:07.123"};
      case DBXTypeFmtBcd: return {bcd(BcdFromText("7.25")), "7.25"};
      case DBXTypeDate:
        return {[](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetDate(h, 0, DayNumber(2024, 1, 2)); },
                "2024-01-02"};
      case DBXTypeDouble:
        // 123400 units is 12.34, the money value set before a refused amount.
        if (sub == DBXSubTypeMoney)
          return {[](DBXHandle h) { return DbxLib().Api().DBXWritableRow_SetInt64(h, 0, 123400); }, "12.34"};
        // A plain Double takes SetBcd, so 7.25 is set before the refused value.
        return {bcd(BcdFromText("7.25")), "7.25"};
      default:
        // A GUID string parameter needs a uuid text as its earlier value.
        if (sub == DBXSubTypeGuid)
          return {SetString8("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"};
        return {SetString8("abc"), "abc"};
    }
  };
  // Three modes: simple, Prepared, and UseUnicode off.
  for (const Options& mode : {Options{}, Options{{"Prepared", "True"}}, Options{{"UseUnicode", "False"}}}) {
    DbxSession s(DbxConnOptions("kw_trust", mode));
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.Name) + (mode.empty() ? "" : " " + mode[0].first));
      Command cmd(s.conn);
      cmd.Prepare(std::string("SELECT (?)") + r.Cast + " AS v");
      cmd.Describe(0, DBXParameterDirectionIn, r.Type, r.SubType);
      std::string expected = r.Expected;
      DBXResult rc = DBXErrNone;
      // For a row expected to fail, the earlier value is set, the row's setter is refused with its
      // message, and the statement must then read the earlier value.
      if (expected.starts_with("error: ")) {
        const auto [set, text] = before(r.Type, r.SubType);
        rc = set(cmd.Handle());
        EXPECT_EQ(rc, DBXErrNone) << cmd.LastMessage();
        EXPECT_EQ(r.Set(cmd.Handle()), DBXErrDriverException);
        EXPECT_EQ("error: " + cmd.LastMessage(), expected);
        expected = text;
      } else {
        rc = r.Set(cmd.Handle());
        EXPECT_EQ(rc, DBXErrNone) << cmd.LastMessage();
      }
      // If even the earlier value was refused, that failure is already recorded and the statement
      // is not run.
      if (rc != DBXErrNone) continue;
      // The lambda turns an exception from Execute into a recorded failure and an empty optional,
      // so the loop goes on with the next row.
      auto reader = [&]() -> std::optional<Reader> {
        try {
          return cmd.Execute();
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          return std::nullopt;
        }
      }();
      if (!reader || !reader->Next()) {
        ADD_FAILURE() << "no row: " << cmd.LastMessage();
        continue;
      }
      const Value v = reader->Get(0);
      // Neither a refused setter nor an accepted one may leave the parameter null.
      EXPECT_FALSE(v.IsNull);
      EXPECT_EQ(v.Text, expected);
    }
  }
}

namespace {

// memcpy reads a value from a byte buffer at any alignment, without the aliasing problems a
// pointer cast would bring.
template <class T>
T ReadAs(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// %.17g prints enough digits to tell any two doubles apart, so equal texts mean equal values.
std::string DoubleText(double d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

}  // namespace

// Every output getter on outputs of every kind, each into a heap buffer of
// exactly the getter's width (strings: the described size; the fixed-size
// read: the described type's own width), so that the sanitizer build
// catches a write past it: each getter writes its own form, converted, or
// is refused and writes nothing. The cells listed are checked for the
// value they give.
TEST(DbxMainRoad, OutputGettersWriteTheirOwnFormOnly) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string f = ProcessName("dbx_og");
  // The outputs cover each getter's own type and the edges around it: 40000 and 3000000000 past
  // the signed widths, 200 past int8, a money value, a NaN, the whole-valued double 84, and
  // 123456, too long for a 4-byte string.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(x int, OUT d float8, OUT b bytea, OUT m text, OUT w text, OUT ok bool, OUT mo money, OUT s real, "
          "OUT u16 int, OUT u32 bigint, OUT i64 bigint, OUT n numeric, OUT dt date, OUT ts timestamp, OUT st text, "
          "OUT u8 int, OUT i32 int, OUT nan float8, OUT wd float8) AS $$ BEGIN b := '\\x00010203040506070809'; "
          "m := 'größe'; w := 'größe'; ok := true; mo := 12.34; d := 0.1; s := 0.1; u16 := 40000; u32 := 3000000000; "
          "i64 := -5; n := 12.5; dt := '2024-02-29'; ts := '2024-02-29 13:05:07.123'; st := 'abc'; u8 := 200; "
          "i32 := 123456; nan := 'NaN'; wd := 84; END $$ LANGUAGE plpgsql");
  // Size is each output's described size, 0 for the Boolean; the string getters use it as their
  // buffer width.
  const struct {
    const char* Name;
    int32_t Type, SubType;
    int64_t Size;
    size_t Own;  // the width of the type's own form
  } outputs[] = {{"d", DBXTypeDouble, 0, 8, 8},
                 {"b", DBXTypeBlob, DBXSubTypeBinary, 64, 64},
                 {"m", DBXTypeBlob, DBXSubTypeMemo, 64, 64},
                 {"w", DBXTypeBlob, DBXSubTypeWide, 64, 64},
                 {"ok", DBXTypeBoolean, 0, 0, 2},
                 {"mo", DBXTypeDouble, DBXSubTypeMoney, 8, 8},
                 {"s", DBXTypeSingle, 0, 4, 4},
                 {"u16", DBXTypeUInt16, 0, 2, 2},
                 {"u32", DBXTypeUInt32, 0, 4, 4},
                 {"i64", DBXTypeInt64, 0, 8, 8},
                 {"n", DBXTypeFmtBcd, 0, 34, 34},
                 {"dt", DBXTypeDate, 0, 4, 4},
                 {"ts", DBXTypeTimeStamp, 0, 16, 16},
                 {"st", DBXTypeString, 0, 16, 16},
                 {"u8", DBXTypeUInt8, 0, 1, 1},
                 {"i32", DBXTypeInt32, 0, 4, 4},
                 {"nan", DBXTypeDouble, 0, 8, 8},
                 {"wd", DBXTypeDouble, 0, 8, 8}};
  using Getter = DBXResult (*)(DBXHandle, int32_t, void*, int32_t*);
  // A lambda without captures converts to the Getter function pointer, so the fixed-size read fits
  // into the same table as the other getters.
  const auto fixedBytes = [](DBXHandle h, int32_t ordinal, void* value, int32_t* isNull) {
    return DbxLib().Api().DBXRow_GetFixedBytes(h, ordinal, value, 0, 0, isNull);
  };
  // Width 0: the described size (strings) or the type's own width (the
  // fixed-size read).
  const struct {
    const char* Name;
    Getter Get;
    size_t Width;
    std::function<std::string(const uint8_t*, size_t)> Text;
  } getters[] = {
      {"GetString", api.DBXRow_GetString, 0,
       [](const uint8_t* p, size_t n) {
         // strnlen stops at the buffer's end, so a string written without its NUL is still read
         // within the buffer.
         return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
       }},
      {"GetWideString", api.DBXRow_GetWideString, 0,
       [](const uint8_t* p, size_t n) {
         // The buffer is read as n / 2 units and cut at the first NUL.
         std::u16string w(n / 2, u'\0');
         std::memcpy(w.data(), p, 2 * w.size());
         return U8(w.substr(0, w.find(u'\0')));
       }},
      {"GetBoolean", api.DBXRow_GetBoolean, 2,
       [](const uint8_t* p, size_t) { return std::to_string(ReadAs<uint16_t>(p)); }},
      {"GetUInt8", api.DBXRow_GetUInt8, 1, [](const uint8_t* p, size_t) { return std::to_string(p[0]); }},
      {"GetInt8", api.DBXRow_GetInt8, 1, [](const uint8_t* p, size_t) { return std::to_string(int8_t(p[0])); }},
      {"GetInt16", api.DBXRow_GetInt16, 2, [](const uint8_t* p, size_t) { return std::to_string(ReadAs<int16_t>(p)); }},
      {"GetInt32", api.DBXRow_GetInt32, 4, [](const uint8_t* p, size_t) { return std::to_string(ReadAs<int32_t>(p)); }},
      {"GetInt64", api.DBXRow_GetInt64, 8, [](const uint8_t* p, size_t) { return std::to_string(ReadAs<int64_t>(p)); }},
      {"GetSingle", api.DBXRow_GetSingle, 4, [](const uint8_t* p, size_t) { return DoubleText(ReadAs<float>(p)); }},
      {"GetDouble", api.DBXRow_GetDouble, 8, [](const uint8_t* p, size_t) { return DoubleText(ReadAs<double>(p)); }},
      {"GetBcd", api.DBXRow_GetBcd, sizeof(TBcd), [](const uint8_t* p, size_t) { return BcdToText(ReadAs<TBcd>(p)); }},
      {"GetTimeStamp", api.DBXRow_GetTimeStamp, sizeof(TSQLTimeStamp),
       [](const uint8_t* p, size_t) { return TimeStampText(ReadAs<TSQLTimeStamp>(p)); }},
      {"GetTime", api.DBXRow_GetTime, 4, [](const uint8_t* p, size_t) { return TimeText(ReadAs<int32_t>(p)); }},
      {"GetDate", api.DBXRow_GetDate, 4, [](const uint8_t* p, size_t) { return DateText(ReadAs<int32_t>(p)); }},
      {"GetFixedBytes", fixedBytes, 0,
       [](const uint8_t* p, size_t n) {
         while (n > 0 && p[n - 1] == 0x5A) --n;  // the fill after the value
         return HexText(p, n);
       }},
  };
  // The hints a refusal gives for BLOB, memo and money outputs name the getters each of them
  // accepts.
  const std::string blobUse = "use DBXRow_GetBytes or DBXRow_GetByteLength";
  const std::string memoUse = "use DBXRow_GetString, DBXRow_GetWideString, DBXRow_GetBytes or DBXRow_GetByteLength";
  const std::string moneyUse = "use DBXRow_GetInt64 (1/10000 units) or DBXRow_GetDouble";
  // The refusal of a getter on an output (ordinals count from the input's 0).
  const auto refused = [&](const std::string& output, const std::string& type, const std::string& getter,
                           const std::string& use) {
    // The output's ordinal is its index in outputs plus one, because the input x holds ordinal 0;
    // such refusals carry code 5.
    size_t i = 0;
    while (outputs[i].Name != output) ++i;
    return "refused 5: Parameter ordinal " + std::to_string(i + 1) + " is described as " + type + ": DBXRow_" + getter +
           " cannot read it; " + use;
  };
  // "=" and the value's text, or "refused <code>: <message>".
  const std::map<std::pair<std::string, std::string>, std::string> expected = {
      {{"b", "GetString"}, refused("b", "DBXTypeBlob (DBXSubTypeBinary)", "GetString", blobUse)},
      {{"b", "GetFixedBytes"}, "=\\x00010203040506070809"},
      {{"m", "GetString"}, "=größe"},
      {{"m", "GetWideString"}, "=größe"},
      {{"m", "GetInt32"}, refused("m", "DBXTypeBlob (DBXSubTypeMemo)", "GetInt32", memoUse)},
      {{"m", "GetFixedBytes"}, "=\\x6772c3b6c39f65"},  // UTF-8
      {{"w", "GetString"}, "=größe"},
      {{"w", "GetWideString"}, "=größe"},
      {{"w", "GetBoolean"}, refused("w", "DBXTypeBlob (DBXSubTypeWide)", "GetBoolean", memoUse)},
      {{"w", "GetFixedBytes"}, "=\\x67007200f600df006500"},  // UTF-16
      {{"ok", "GetBoolean"}, "=1"},
      {{"ok", "GetInt16"}, "=1"},  // as a Boolean column reads
      {{"ok", "GetFixedBytes"}, "=\\x0100"},
      {{"mo", "GetInt64"}, "=123400"},
      {{"mo", "GetDouble"}, "=" + DoubleText(12.34)},
      {{"mo", "GetFixedBytes"}, "=\\x08e2010000000000"},
      {{"mo", "GetInt32"}, refused("mo", "DBXTypeDouble (DBXSubTypeMoney)", "GetInt32", moneyUse)},
      {{"mo", "GetInt16"}, refused("mo", "DBXTypeDouble (DBXSubTypeMoney)", "GetInt16", moneyUse)},
      {{"d", "GetSingle"}, "=" + DoubleText(0.1f)},
      {{"d", "GetDouble"}, "=" + DoubleText(0.1)},
      {{"d", "GetInt64"}, "refused 65535: Value 0.1 is not a whole number: DBXRow_GetInt64 cannot read it"},
      {{"wd", "GetInt64"}, "=84"},
      {{"wd", "GetInt32"}, "=84"},
      {{"nan", "GetBoolean"}, "refused 65535: Value NaN is no truth value: DBXRow_GetBoolean cannot read it"},
      {{"nan", "GetDouble"}, "=nan"},
      {{"s", "GetSingle"}, "=" + DoubleText(0.1f)},
      {{"s", "GetDouble"}, "refused 14: The parameter's value does not fit its described size of 4 bytes"},
      {{"s", "GetFixedBytes"}, "=\\xcdcccc3d"},
      {{"u16", "GetInt16"}, "=-25536"},  // the bits of 40000
      {{"u16", "GetInt32"}, "refused 14: The parameter's value does not fit its described size of 2 bytes"},
      {{"u16", "GetFixedBytes"}, "=\\x409c"},
      {{"u32", "GetInt32"}, "=-1294967296"},  // the bits of 3000000000
      {{"u32", "GetInt64"}, "refused 14: The parameter's value does not fit its described size of 4 bytes"},
      {{"u32", "GetFixedBytes"}, "=\\x005ed0b2"},
      {{"i64", "GetInt64"}, "=-5"},
      {{"n", "GetBcd"}, "=12.5"},
      {{"dt", "GetDate"}, "=2024-02-29"},
      {{"ts", "GetTimeStamp"}, "=2024-02-29 13:05:07.123"},
      {{"st", "GetString"}, "=abc"},
      {{"st", "GetWideString"}, "=abc"},
      {{"u8", "GetUInt8"}, "=200"},
      {{"u8", "GetInt8"}, "=-56"},  // the bits of 200
      {{"u8", "GetFixedBytes"}, "=\\xc8"},
      {{"i32", "GetInt32"}, "=123456"},
      {{"i32", "GetString"},
       "refused 14: Parameter ordinal 16 holds a number of 6 digits, more than its size 4 holds: describe it with a "
       "larger size"},  // never cut to the described 4 bytes
      {{"i32", "GetInt16"}, "refused 65535: Value 123456 is out of the parameter's range"},
  };
  // 12.34 is 123400 units, 0x1E208, whose eight little-endian bytes are 08 e2 01 and then zeros.
  // 40000 is 0x9C40, bytes 40 9c. 3000000000 is 0xB2D05E00, bytes 00 5e d0 b2. 200 is 0xc8, which
  // is -56 as a signed byte. A real's four described bytes refuse GetDouble's eight, and a
  // UInt32's four refuse GetInt64.
  DbxSession s;
  Command cmd(s.conn, "Dbx.StoredProcedure");
  cmd.Prepare(f);
  cmd.Describe(0, DBXParameterDirectionIn, DBXTypeInt32, 0, 4);
  // The outputs take ordinals 1 to 18, after the input x.
  for (size_t i = 0; i < std::size(outputs); ++i)
    cmd.Describe(int32_t(i + 1), DBXParameterDirectionOut, outputs[i].Type, outputs[i].SubType, outputs[i].Size);
  // x only completes the call; none of the outputs depends on it.
  ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 0, 1), DBXErrNone) << cmd.LastMessage();
  cmd.Execute();
  // checked counts the map's cells that are met; it is compared with the map's size at the end.
  size_t checked = 0;
  for (size_t i = 0; i < std::size(outputs); ++i) {
    const auto& o = outputs[i];
    for (const auto& g : getters) {
      SCOPED_TRACE(std::string(g.Name) + " on " + o.Name);
      // A getter with a fixed width gets exactly that width. A string getter gets the described
      // size, at least one byte for the Boolean's 0. The fixed-size read gets the type's own
      // width.
      const size_t width = g.Width                                       ? g.Width
                           : std::string_view(g.Name) == "GetFixedBytes" ? o.Own
                                                                         : size_t(std::max<int64_t>(o.Size, 1));
      auto buf = std::make_unique<uint8_t[]>(width);
      std::fill_n(buf.get(), width, uint8_t{0x5A});
      int32_t isNull = -5;
      const DBXResult rc = g.Get(cmd.Handle(), int32_t(i + 1), buf.get(), &isNull);
      // Every getter on every output must either succeed or return one of these refusal codes,
      // never any other.
      EXPECT_TRUE(rc == DBXErrNone || rc == DBXErrNotSupported || rc == DBXErrInvalidLength ||
                  rc == DBXErrDriverException)
          << rc;
      std::string got;
      if (rc == DBXErrNone) {
        EXPECT_EQ(isNull, 0);
        // A written value is turned into text by the getter's own reader of its form.
        got = "=" + g.Text(buf.get(), width);
      } else {
        // A refused read must leave all of its buffer at 0x5A.
        EXPECT_EQ(std::count(buf.get(), buf.get() + width, 0x5A), std::ptrdiff_t(width)) << "a refused read wrote";
        got = "refused " + std::to_string(rc) + ": " + cmd.LastMessage();
      }
      // Only listed cells are compared; the others need only pass the checks above.
      if (const auto e = expected.find({o.Name, g.Name}); e != expected.end()) {
        EXPECT_EQ(got, e->second);
        ++checked;
      }
    }
  }
  // Every listed cell was met, so a mistyped name in the map fails here.
  EXPECT_EQ(checked, expected.size());
  pq.Exec("DROP FUNCTION " + f);
}

// A numeric output reads through the getters that take a number: the
// nearest double, its text, and a whole number in the getter's range; a
// fraction or a number out of range is refused naming the value and the
// getter, and a date, time or Boolean getter is refused as for any type
// it does not read.
TEST(DbxMainRoad, NumericOutputsThroughTheNumberAndTextGetters) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string f = ProcessName("dbx_onum");
  // With a = 1.25 the function returns 2.5, and it returns the fixed values 84, 2^53 + 1 and 30
  // nines.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(INOUT a numeric, OUT b numeric, OUT c numeric, OUT d numeric) AS $$ BEGIN a := a * 2; b := 84; "
          "c := 9007199254740993; d := repeat('9', 30)::numeric; END $$ LANGUAGE plpgsql");
  const std::string nines(30, '9');
  // 9007199254740993 is 2^53 + 1, so its nearest double is 9007199254740992, while GetInt64 and
  // GetString keep the exact value. Thirty nines round to 1e30, printed at 20 digits as
  // 1.0000000000000000199e+30. They fit GetString's 34 bytes, but GetWideString's 34 bytes are 17
  // units, 16 characters and the NUL, which is too few.
  const struct {
    int32_t Ordinal;
    const char* Getter;
    std::string Want;  // the value's text, or "refused <code>: <message>"
  } cases[] = {
      {0, "GetBcd", "2.5"},
      {0, "GetDouble", "2.5"},
      {0, "GetSingle", "2.5"},
      {0, "GetString", "2.5"},
      {0, "GetWideString", "2.5"},
      {0, "GetInt32", "refused 65535: Value 2.5 is not a whole number: DBXRow_GetInt32 cannot read it"},
      {0, "GetInt64", "refused 65535: Value 2.5 is not a whole number: DBXRow_GetInt64 cannot read it"},
      {0, "GetBoolean",
       "refused 5: Parameter ordinal 0 is described as DBXTypeFmtBcd: DBXRow_GetBoolean cannot read it; use "
       "DBXRow_GetBcd, DBXRow_GetDouble, an integer getter, DBXRow_GetString or DBXRow_GetWideString"},
      {0, "GetDate",
       "refused 5: Parameter ordinal 0 is described as DBXTypeFmtBcd: DBXRow_GetDate cannot read it; use "
       "DBXRow_GetBcd, DBXRow_GetDouble, an integer getter, DBXRow_GetString or DBXRow_GetWideString"},
      {1, "GetInt16", "84"},
      {1, "GetInt32", "84"},
      {1, "GetInt64", "84"},
      {1, "GetDouble", "84"},
      {2, "GetInt64", "9007199254740993"},
      {2, "GetDouble", "9007199254740992"},  // the nearest double
      {2, "GetInt32", "refused 65535: Value 9007199254740993 is out of the range of DBXRow_GetInt32"},
      {2, "GetString", "9007199254740993"},
      {3, "GetBcd", nines},
      {3, "GetDouble", "1.0000000000000000199e+30"},
      {3, "GetInt64", "refused 65535: Value " + nines + " is out of the range of DBXRow_GetInt64"},
      {3, "GetString", nines},
      {3, "GetWideString",
       "refused 14: Parameter ordinal 3 holds a number of 30 digits, more than its size 34 holds: describe it with a "
       "larger size"},  // the described 34 bytes hold 16 characters and the NUL
  };
  // Both roads run the same cases on the same outputs.
  for (const Options& road : {Options{}, Options{{"Prepared", "True"}}}) {
    DbxSession s(DbxConnOptions("kw_trust", road));
    Command cmd(s.conn, "Dbx.StoredProcedure");
    cmd.Prepare(f);
    // The INOUT parameter is described as precision 10 with 2 places, and its value 2.5 still
    // reads as "2.5".
    cmd.Describe(0, DBXParameterDirectionInOut, DBXTypeFmtBcd, 0, 34, 10, 2);
    // The other three outputs are described without precision or scale.
    for (int32_t i = 1; i <= 3; ++i) cmd.Describe(i, DBXParameterDirectionOut, DBXTypeFmtBcd, 0, 34);
    ASSERT_EQ(api.DBXWritableRow_SetBcd(cmd.Handle(), 0, BcdFromText("1.25")), DBXErrNone) << cmd.LastMessage();
    cmd.Execute();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(road.empty() ? "simple, " : "prepared, ") + c.Getter + " on " +
                   std::to_string(c.Ordinal));
      const std::string g = c.Getter;
      const DBXHandle h = cmd.Handle();
      int32_t isNull = -5;
      DBXResult rc = DBXErrNone;
      std::string got;
      // The getter is picked by name; each writes into a variable of its own type, which is then
      // turned into text.
      if (g == "GetBcd") {
        TBcd b{};
        rc = api.DBXRow_GetBcd(h, c.Ordinal, &b, &isNull);
        got = BcdToText(b);
      } else if (g == "GetDouble" || g == "GetSingle") {
        double x = 0;
        float y = 0;
        rc = g == "GetDouble" ? api.DBXRow_GetDouble(h, c.Ordinal, &x, &isNull)
                              : api.DBXRow_GetSingle(h, c.Ordinal, &y, &isNull);
        char buf[40];
        // %.20g shows more digits than a double holds, so any rounding shows in the text.
        std::snprintf(buf, sizeof buf, "%.20g", g == "GetDouble" ? x : double(y));
        got = buf;
      } else if (g == "GetString") {
        // 34 bytes, the described size.
        char buf[34] = {};
        rc = api.DBXRow_GetString(h, c.Ordinal, buf, &isNull);
        got = buf;
      } else if (g == "GetWideString") {
        // 17 units, the same 34 bytes.
        char16_t buf[17] = {};
        rc = api.DBXRow_GetWideString(h, c.Ordinal, buf, &isNull);
        got = U8(buf);
      } else if (g == "GetInt16") {
        int16_t x = 0;
        rc = api.DBXRow_GetInt16(h, c.Ordinal, &x, &isNull);
        got = std::to_string(x);
      } else if (g == "GetInt32") {
        int32_t x = 0;
        rc = api.DBXRow_GetInt32(h, c.Ordinal, &x, &isNull);
        got = std::to_string(x);
      } else if (g == "GetInt64") {
        int64_t x = 0;
        rc = api.DBXRow_GetInt64(h, c.Ordinal, &x, &isNull);
        got = std::to_string(x);
      } else if (g == "GetBoolean") {
        // The Boolean and date getters are only expected to refuse, so their values are never
        // turned into text.
        uint16_t x = 0;
        rc = api.DBXRow_GetBoolean(h, c.Ordinal, &x, &isNull);
      } else {
        int32_t x = 0;
        rc = api.DBXRow_GetDate(h, c.Ordinal, &x, &isNull);
      }
      // A refusal replaces the text with the code and the command's last message.
      if (rc != DBXErrNone) got = "refused " + std::to_string(rc) + ": " + cmd.LastMessage();
      EXPECT_EQ(got, c.Want);
    }
  }
  pq.Exec("DROP FUNCTION " + f);
}

// An input/output BCD whose call failed still holds the caller's value,
// which GetBcd reads: only a number no BCD holds is refused.
TEST(DbxMainRoad, AnInOutBcdWhoseCallFailedReadsAsItWasSet) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string f = ProcessName("dbx_iofail");
  // The function raises on every call, so no output ever comes back from the server.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(INOUT x numeric) AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql");
  for (const Options& road : {Options{}, Options{{"Prepared", "True"}}}) {
    for (const auto& [type, precision, scale] :
         {std::tuple{DBXTypeBcd, 32, 8}, std::tuple{DBXTypeFmtBcd, 32, 8}, std::tuple{DBXTypeFmtBcd, 0, 0}}) {
      SCOPED_TRACE(std::string(road.empty() ? "simple, " : "prepared, ") + std::to_string(type) + " (" +
                   std::to_string(precision) + ", " + std::to_string(scale) + ")");
      // Each combination gets a new session, so a failed call leaves nothing behind for the next
      // one.
      DbxSession s(DbxConnOptions("kw_trust", road));
      Command cmd(s.conn, "Dbx.StoredProcedure");
      cmd.Prepare(f);
      // Three descriptions: Bcd and FmtBcd with 32 digits and 8 places, and FmtBcd with the BCD's
      // own precision.
      cmd.Describe(0, DBXParameterDirectionInOut, type, 0, 34, precision, scale);
      ASSERT_EQ(api.DBXWritableRow_SetBcd(cmd.Handle(), 0, BcdFromText("1.5")), DBXErrNone) << cmd.LastMessage();
      DBXHandle reader = nullptr;
      // The call's failure comes back as DBXErrDriverException with the server's message.
      ASSERT_EQ(api.DBXCommand_Execute(cmd.Handle(), &reader), DBXErrDriverException);
      EXPECT_NE(cmd.LastMessage().find("refused"), std::string::npos) << cmd.LastMessage();
      TBcd b{};
      int32_t isNull = -5;
      ASSERT_EQ(api.DBXRow_GetBcd(cmd.Handle(), 0, &b, &isNull), DBXErrNone) << cmd.LastMessage();
      EXPECT_EQ(isNull, 0);
      // The value is compared as a number, since its text may carry the described scale's zeros.
      EXPECT_EQ(std::stod(BcdToText(b)), 1.5);
    }
  }
  pq.Exec("DROP FUNCTION " + f);
}

// A routine whose numeric output no BCD holds (more digits before or after
// the point, NaN) runs and its call succeeds on every road: an output
// described as a string type gets the number's text, GetDouble the nearest
// double, and GetBcd is refused naming the parameter and the limit.
TEST(DbxMainRoad, NumericOutputsNoBcdHoldsReadAsText) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string f = ProcessName("dbx_owide"), t = ProcessName("dbx_owide_t");
  // longFraction has 65 digits: the 1, then 63 zeros and the 9 at the 64th place.
  const std::string nines(80, '9'), longFraction = "1." + std::string(63, '0') + "9";
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  // Each call first inserts a row into t, so the count at the end shows that every call ran and
  // was kept.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(OUT b numeric, OUT c numeric, OUT s text, OUT l numeric) AS $$ BEGIN INSERT INTO " + t +
          " VALUES (1); b := repeat('9', 80)::numeric; c := 'NaN'; s := 'after'; l := " + longFraction +
          "; END $$ LANGUAGE plpgsql");
  const std::string use = ": read it with DBXRow_GetString, DBXRow_GetWideString or DBXRow_GetDouble";
  int runs = 0;
  for (const Options& road : {Options{}, Options{{"Prepared", "True"}}}) {
    for (int32_t type : {DBXTypeFmtBcd, DBXTypeBcd, DBXTypeWideString, DBXTypeDouble}) {
      SCOPED_TRACE(std::string(road.empty() ? "simple, " : "prepared, ") + "described as " + std::to_string(type));
      DbxSession s(DbxConnOptions("kw_trust", road));
      Command cmd(s.conn, "Dbx.StoredProcedure");
      cmd.Prepare(f);
      // The wide string gets 400 bytes, the double its 8, and the BCD types 34.
      const int64_t size = type == DBXTypeWideString ? 400 : type == DBXTypeDouble ? 8 : 34;
      cmd.Describe(0, DBXParameterDirectionOut, type, 0, size);
      cmd.Describe(1, DBXParameterDirectionOut, type, 0, size);
      // The text output comes after the numbers a BCD cannot hold, and it must still be readable.
      cmd.Describe(2, DBXParameterDirectionOut, DBXTypeWideString, 0, 20);
      cmd.Describe(3, DBXParameterDirectionOut, type, 0, size);
      DBXHandle reader = nullptr;
      ASSERT_EQ(api.DBXCommand_Execute(cmd.Handle(), &reader), DBXErrNone) << cmd.LastMessage();
      ++runs;
      int32_t isNull = -5;
      char16_t w[200] = {};
      ASSERT_EQ(api.DBXRow_GetWideString(cmd.Handle(), 2, w, &isNull), DBXErrNone) << cmd.LastMessage();
      EXPECT_EQ(U8(w), "after");
      double d = 0;
      // Described as wide strings, the three outputs read as the server's texts in full: 80 nines,
      // "NaN" and the 65-digit fraction.
      if (type == DBXTypeWideString) {
        EXPECT_EQ(api.DBXRow_GetWideString(cmd.Handle(), 0, w, &isNull), DBXErrNone) << cmd.LastMessage();
        EXPECT_EQ(U8(w), nines);
        EXPECT_EQ(api.DBXRow_GetWideString(cmd.Handle(), 1, w, &isNull), DBXErrNone) << cmd.LastMessage();
        EXPECT_EQ(U8(w), "NaN");
        EXPECT_EQ(api.DBXRow_GetWideString(cmd.Handle(), 3, w, &isNull), DBXErrNone) << cmd.LastMessage();
        EXPECT_EQ(U8(w), longFraction);
        continue;
      }
      // 80 nines round to the double 1e80, and NaN reads as a NaN. The 9 at the 64th place lies
      // far below a double's precision, so longFraction reads as 1.0.
      EXPECT_EQ(api.DBXRow_GetDouble(cmd.Handle(), 0, &d, &isNull), DBXErrNone) << cmd.LastMessage();
      EXPECT_EQ(d, 1e80);
      EXPECT_EQ(api.DBXRow_GetDouble(cmd.Handle(), 1, &d, &isNull), DBXErrNone) << cmd.LastMessage();
      EXPECT_TRUE(std::isnan(d));
      EXPECT_EQ(api.DBXRow_GetDouble(cmd.Handle(), 3, &d, &isNull), DBXErrNone) << cmd.LastMessage();
      EXPECT_EQ(d, 1.0);
      // A Double description has no BCD to refuse, so the checks end here.
      if (type == DBXTypeDouble) continue;
      TBcd b{};
      EXPECT_EQ(api.DBXRow_GetBcd(cmd.Handle(), 0, &b, &isNull), DBXErrDriverException);
      EXPECT_EQ(cmd.LastMessage(), "Parameter ordinal 0 holds a number of 80 digits, more than a BCD holds (64)" + use);
      EXPECT_EQ(api.DBXRow_GetBcd(cmd.Handle(), 1, &b, &isNull), DBXErrDriverException);
      EXPECT_EQ(cmd.LastMessage(), "Parameter ordinal 1 holds NaN, which a BCD cannot hold" + use);
      // Never the number cut to the 64 digits a BCD holds.
      EXPECT_EQ(api.DBXRow_GetBcd(cmd.Handle(), 3, &b, &isNull), DBXErrDriverException);
      EXPECT_EQ(cmd.LastMessage(), "Parameter ordinal 3 holds a number of 65 digits, more than a BCD holds (64)" + use);
      char text[34] = {};
      // GetString on a 34-byte output cannot hold 80 digits; it refuses with DBXErrInvalidLength
      // and writes nothing.
      EXPECT_EQ(api.DBXRow_GetString(cmd.Handle(), 0, text, &isNull), DBXErrInvalidLength);
      EXPECT_EQ(cmd.LastMessage(),
                "Parameter ordinal 0 holds a number of 80 digits, more than its size 34 holds: "
                "describe it with a larger size");
      EXPECT_EQ(std::string(text), "");  // never a part of the number
    }
  }
  // 2 roads × 4 types make 8 calls with one row each.
  EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), std::to_string(runs));
  pq.Exec("DROP FUNCTION " + f + "; DROP TABLE " + t);
}

// A numeric output described as a string type reads as the server's text
// of the number, its scale's trailing zeros kept: a function's output on
// both roads, a statement's also where a BCD option makes the column a
// scaled integer inside.
TEST(DbxMainRoad, NumericOutputsDescribedAsTextKeepTheServersText) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string f = ProcessName("dbx_otext");
  // Scales 4, 2, 0 and 3 give texts whose trailing zeros are kept: 1.5000, 1.50, 120 and -0.010.
  const std::string values = "1.5::numeric(10,4), 1.50, 120::numeric(6,0), -0.01::numeric(8,3)";
  pq.Exec("CREATE OR REPLACE FUNCTION " + f + "(OUT a numeric, OUT b numeric, OUT c numeric, OUT d numeric) AS $$ " +
          "SELECT " + values + " $$ LANGUAGE sql");
  // These are the same texts the server prints for the four values.
  const std::vector<std::string> want = {"1.5000", "1.50", "120", "-0.010"};
  const struct {
    const char* Name;
    Options Opts;
    bool Function;
  } roads[] = {{"function", {}, true},
               {"prepared function", {{"Prepared", "True"}}, true},
               {"statement", {}, false},
               {"prepared statement", {{"Prepared", "True"}}, false},
               {"statement under BCDPrecision 14,4", {{"BCDPrecision", "14,4"}}, false}};
  for (const auto& road : roads) {
    for (int32_t type : {DBXTypeWideString, DBXTypeString}) {
      SCOPED_TRACE(std::string(road.Name) + ", described as " + std::to_string(type));
      DbxSession s(DbxConnOptions("kw_trust", road.Opts));
      Command cmd(s.conn, road.Function ? "Dbx.StoredProcedure" : "Dbx.SQL");
      cmd.Prepare(road.Function ? f : "SELECT " + values);
      // For the statements too, the four values are described as 20-byte outputs and read through
      // the command handle after Execute.
      for (int32_t i = 0; i < 4; ++i) cmd.Describe(i, DBXParameterDirectionOut, type, 0, 20);
      cmd.Execute();
      for (int32_t i = 0; i < 4; ++i) {
        int32_t isNull = -5;
        std::string got;
        if (type == DBXTypeWideString) {
          // 21 units leave room for any 20-byte text and its NUL.
          char16_t w[21] = {};
          EXPECT_EQ(api.DBXRow_GetWideString(cmd.Handle(), i, w, &isNull), DBXErrNone) << cmd.LastMessage();
          got = U8(w);
        } else {
          char n[21] = {};
          EXPECT_EQ(api.DBXRow_GetString(cmd.Handle(), i, n, &isNull), DBXErrNone) << cmd.LastMessage();
          got = n;
        }
        EXPECT_EQ(got, want[size_t(i)]) << "ordinal " << i;
      }
    }
  }
  pq.Exec("DROP FUNCTION " + f);
}

// A number read as text through GetString or GetWideString is whole or
// refused naming the parameter, its digits and its size, on every road and
// whatever type the output is described as: never cut to the size.
TEST(DbxMainRoad, NumberOutputsReadAsTextAreWholeOrRefused) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string f = ProcessName("dbx_otext");
  // There is one function per type; each casts a text argument to its type, so the same text
  // reaches each type.
  for (const char* type : {"numeric", "float8", "bigint"})
    pq.Exec("CREATE OR REPLACE FUNCTION " + f + "_" + type + "(v text, OUT o " + type +
            ") AS $$ BEGIN o := v::" + type + "; END $$ LANGUAGE plpgsql");
  // big has 71 digits before the point and 3 after: 74 digits, or 75 characters with the point.
  const std::string big = "7" + std::string(70, '0') + ".125";
  // The refusal names the digits, sometimes also the characters, and the described size.
  const auto refused = [](const std::string& what, int size) {
    return "refused 14: Parameter ordinal 1 holds " + what + ", more than its size " + std::to_string(size) +
           " holds: describe it with a larger size";
  };
  // 75 characters and a NUL need 76 bytes narrow, or 76 units (152 bytes) wide. "-12345.678" needs
  // 11 bytes narrow or 22 wide, so sizes 10 and 21 are refused. Wide "-1.5" needs 5 units, but 8
  // bytes hold 4. 1234567 and its NUL fill 8 bytes, and one more digit does not fit.
  const struct {
    const char* Type;
    std::string Value;
    int32_t DbxType;
    int Size;
    bool Wide;
    std::string Want;  // the text read, or "refused <code>: <message>"
  } cases[] = {
      {"numeric", big, DBXTypeFmtBcd, 34, false, refused("a number of 74 digits (75 characters)", 34)},
      {"numeric", big, DBXTypeFmtBcd, 34, true, refused("a number of 74 digits (75 characters)", 34)},
      {"numeric", big, DBXTypeFmtBcd, 76, false, big},
      {"numeric", big, DBXTypeFmtBcd, 152, true, big},
      {"numeric", "-12345.678", DBXTypeFmtBcd, 11, false, "-12345.678"},
      {"numeric", "-12345.678", DBXTypeFmtBcd, 10, false, refused("a number of 8 digits (10 characters)", 10)},
      {"numeric", "-12345.678", DBXTypeFmtBcd, 22, true, "-12345.678"},
      {"numeric", "-12345.678", DBXTypeFmtBcd, 21, true, refused("a number of 8 digits (10 characters)", 21)},
      {"float8", "-1.5", DBXTypeDouble, 8, false, "-1.5"},
      {"float8", "-1.5", DBXTypeDouble, 8, true, refused("a number of 2 digits (4 characters)", 8)},
      {"bigint", "1234567", DBXTypeInt64, 8, false, "1234567"},
      {"bigint", "12345678", DBXTypeInt64, 8, false, refused("a number of 8 digits", 8)},
  };
  for (const Options& road : {Options{}, Options{{"Prepared", "True"}}}) {
    DbxSession s(DbxConnOptions("kw_trust", road));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(road.empty() ? "simple, " : "prepared, ") + c.Type + " " + c.Value + " size " +
                   std::to_string(c.Size) + (c.Wide ? " GetWideString" : " GetString"));
      Command cmd(s.conn, "Dbx.StoredProcedure");
      cmd.Prepare(f + "_" + c.Type);
      // The argument is given as text, so the server does the cast to the output's type.
      cmd.Describe(0, DBXParameterDirectionIn, DBXTypeWideString, 0, 200);
      cmd.Describe(1, DBXParameterDirectionOut, c.DbxType, 0, c.Size);
      const std::u16string v = U16(c.Value);
      ASSERT_EQ(api.DBXWritableRow_SetWideString(cmd.Handle(), 0, v.c_str(), int64_t(v.size())), DBXErrNone);
      cmd.Execute();
      // The 400-byte buffer, aligned for char16_t, is larger than every described size, so a
      // refused read is checked against the whole buffer, not just its described part.
      alignas(char16_t) uint8_t buf[400];
      std::fill_n(buf, sizeof buf, uint8_t{0x5A});
      int32_t isNull = -5;
      const DBXResult rc = c.Wide ? api.DBXRow_GetWideString(cmd.Handle(), 1, buf, &isNull)
                                  : api.DBXRow_GetString(cmd.Handle(), 1, buf, &isNull);
      std::string got;
      if (rc != DBXErrNone) {
        got = "refused " + std::to_string(rc) + ": " + cmd.LastMessage();
        EXPECT_EQ(std::count(buf, buf + sizeof buf, 0x5A), std::ptrdiff_t(sizeof buf)) << "a refused read wrote";
      } else {
        got = c.Wide ? U8(reinterpret_cast<const char16_t*>(buf)) : std::string(reinterpret_cast<const char*>(buf));
      }
      EXPECT_EQ(got, c.Want);
    }
  }
  pq.Exec("DROP FUNCTION " + f + "_numeric; DROP FUNCTION " + f + "_float8; DROP FUNCTION " + f + "_bigint");
}

// An INOUT numeric whose output no BCD holds (more digits, NaN, an
// infinity) goes back exactly as that number on the next execution, on
// every road.
TEST(DbxMainRoad, InoutNumericNoBcdHoldsIsSentAgainAsItIs) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string f = ProcessName("dbx_iowide");
  // From a BCD: 69 digits, 119 digits, NaN, Infinity, then one a BCD holds.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(INOUT io numeric) AS $$ SELECT CASE WHEN io = 'NaN' THEN 'Infinity' WHEN io = 'Infinity' THEN -1.5 "
          "WHEN io > 1e100 THEN 'NaN' ELSE io * 1e50 END $$ LANGUAGE sql");
  // The start value has 19 digits, 15 of them before the point. Times 1e50 it has 65 digits before
  // the point and 4 after, 69 in all, and another 1e50 makes 119.
  const std::string start = "123456789012345.6789";
  // Each run sends the previous output back: 69 digits, then 119, then more than 1e100, which
  // becomes NaN; NaN then becomes Infinity, and Infinity becomes -1.5. Only the last is a value a
  // BCD holds.
  const std::vector<std::string> want = {pq.Value("SELECT (" + start + " * 1e50)::text"),
                                         pq.Value("SELECT (" + start + " * 1e100)::text"), "NaN", "Infinity", "-1.5"};
  for (const Options& road : {Options{}, Options{{"Prepared", "True"}}, Options{{"FetchAll", "False"}}}) {
    SCOPED_TRACE(road.empty() ? std::string("simple") : road[0].first);
    DbxSession s(DbxConnOptions("kw_trust", road));
    Command cmd(s.conn, "Dbx.StoredProcedure");
    cmd.Prepare(f);
    // The output is described with 400 bytes, 64 digits and 4 places, since the wide reads need
    // the room.
    cmd.Describe(0, DBXParameterDirectionInOut, DBXTypeFmtBcd, 0, 400, 64, 4);
    // The value is set only once; from the second run on, the INOUT parameter's own output is what
    // gets sent.
    ASSERT_EQ(api.DBXWritableRow_SetBcd(cmd.Handle(), 0, BcdFromText(start.c_str())), DBXErrNone) << cmd.LastMessage();
    for (size_t run = 0; run < want.size(); ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      DBXHandle reader = nullptr;
      ASSERT_EQ(api.DBXCommand_Execute(cmd.Handle(), &reader), DBXErrNone) << cmd.LastMessage();
      char16_t w[400] = {};
      int32_t isNull = -5;
      ASSERT_EQ(api.DBXRow_GetWideString(cmd.Handle(), 0, w, &isNull), DBXErrNone) << cmd.LastMessage();
      EXPECT_EQ(U8(w), want[run]);
    }
  }
  pq.Exec("DROP FUNCTION " + f);
}

// A money amount is stored as the server stores the amount's text (the
// oracle): rounded once, half a cent and more away from zero, on both roads
// and through SetDouble (the double's shortest text), SetSingle (the float's),
// SetInt64 (1/10000 units) and SetBcd (its digits, described as money or
// as a plain number the statement makes money of).
TEST(DbxMainRoad, MoneyRoundsToCentsAsTheServerReadsTheAmount) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  // Amounts at or near half a cent, and the largest half-unit amount. 0.135, 2.675 and 1.005 are
  // not exact as doubles, so rounding the double itself could differ from rounding its text.
  const double amounts[] = {0.125, -0.125, 12.345, 0.135, 2.675, 1.005, 0.124999, 0.0049, 0.005, 922337203685477.5};
  // Units of 1/10000: 1250 is 0.125, 49 is 0.0049 and 123550 is 12.355.
  const int64_t units[] = {1250, -1250, 50, -50, 49, 123450, 123550};
  const float singles[] = {0.005f, -0.015f, 2.675f, 0.0049999f};
  const char* bcds[] = {"0.0049999",
                        "-0.0049999",
                        "2.0149999",
                        "0.005",
                        "-0.015",
                        "1.00499999999999999999",
                        "922337203685477.5807",
                        "-922337203685477.5808"};
  // Beyond the driver's money only as a plain number: the server's whole range.
  const char* plainBcds[] = {"92233720368547758.07", "-92233720368547758.08", "92233720368547758.0749"};
  for (const Options& road : {Options{}, Options{{"Prepared", "True"}}}) {
    DbxSession s(DbxConnOptions("kw_trust", road));
    // stored describes the parameter (8 bytes, or 34 for FmtBcd), sets it, and returns the
    // server's numeric text of the money value.
    const auto stored = [&](const std::function<DBXResult(DBXHandle)>& set, int32_t type = DBXTypeDouble,
                            int32_t subType = DBXSubTypeMoney) {
      Command cmd(s.conn);
      cmd.Prepare("SELECT (?)::money::numeric::text");
      cmd.Describe(0, DBXParameterDirectionIn, type, subType, type == DBXTypeFmtBcd ? 34 : 8);
      EXPECT_EQ(set(cmd.Handle()), DBXErrNone) << cmd.LastMessage();
      auto r = cmd.Execute();
      return r && r->Next() ? r->Get(0).Text : std::string("no row");
    };
    // oracle casts the same text to money on the server and returns its numeric text.
    const auto oracle = [&](const std::string& text) {
      return pq.Value("SELECT '" + text + "'::money::numeric::text");
    };
    for (float f : singles) {
      // to_chars in fixed form without a precision gives the shortest text that reads back as the
      // same float. The last byte of the buffer is kept for the NUL written at the end.
      char text[32];
      *std::to_chars(text, text + sizeof text - 1, f, std::chars_format::fixed).ptr = '\0';
      SCOPED_TRACE(std::string(road.empty() ? "simple, " : "prepared, ") + "SetSingle " + text);
      EXPECT_EQ(stored([&](DBXHandle h) { return api.DBXWritableRow_SetSingle(h, 0, f); }), oracle(text));
    }
    for (const char* text : bcds) {
      SCOPED_TRACE(std::string(road.empty() ? "simple, " : "prepared, ") + "SetBcd " + text);
      const auto set = [&](DBXHandle h) { return api.DBXWritableRow_SetBcd(h, 0, BcdFromText(text)); };
      // Each BCD is sent once described as money and once as a plain FmtBcd (subtype 0) that the
      // statement's cast turns into money.
      EXPECT_EQ(stored(set, DBXTypeFmtBcd), oracle(text));
      EXPECT_EQ(stored(set, DBXTypeFmtBcd, 0), oracle(text));
    }
    // These values lie beyond the driver's money range, so only the plain description is used.
    for (const char* text : plainBcds) {
      SCOPED_TRACE(std::string(road.empty() ? "simple, " : "prepared, ") + "SetBcd " + text);
      EXPECT_EQ(
          stored([&](DBXHandle h) { return api.DBXWritableRow_SetBcd(h, 0, BcdFromText(text)); }, DBXTypeFmtBcd, 0),
          oracle(text));
    }
    // Beyond the server's money the statement fails (the prepared road
    // before it is sent).
    try {
      // One cent past the server's money range must fail. On the prepared road the message must
      // also name the value; on the simple road any DbxError will do.
      stored([&](DBXHandle h) { return api.DBXWritableRow_SetBcd(h, 0, BcdFromText("92233720368547758.08")); },
             DBXTypeFmtBcd, 0);
      ADD_FAILURE() << "92233720368547758.08 taken as money";
    } catch (const DbxError& e) {
      const bool named = e.Message.find("Value 92233720368547758.08 is out of range for type money") != e.Message.npos;
      EXPECT_TRUE(road.empty() || named) << e.Message;
    }
    for (double a : amounts) {
      char text[32];
      *std::to_chars(text, text + sizeof text - 1, a, std::chars_format::fixed).ptr = '\0';
      SCOPED_TRACE(std::string(road.empty() ? "simple, " : "prepared, ") + "SetDouble " + text);
      EXPECT_EQ(stored([&](DBXHandle h) { return api.DBXWritableRow_SetDouble(h, 0, a); }),
                pq.Value("SELECT '" + std::string(text) + "'::money::numeric::text"));
    }
    for (int64_t u : units) {
      char text[32];
      // The sign is written separately and the digits come from llabs, so -50 becomes "-0.0050"
      // instead of losing its sign to a zero whole part.
      std::snprintf(text, sizeof text, "%s%lld.%04lld", u < 0 ? "-" : "", static_cast<long long>(std::llabs(u) / 10000),
                    static_cast<long long>(std::llabs(u) % 10000));
      SCOPED_TRACE(std::string(road.empty() ? "simple, " : "prepared, ") + "SetInt64 " + text);
      EXPECT_EQ(stored([&](DBXHandle h) { return api.DBXWritableRow_SetInt64(h, 0, u); }),
                pq.Value("SELECT '" + std::string(text) + "'::money::numeric::text"));
    }
  }
}

// A money parameter read back as it was set: SetInt64 and GetInt64 count
// 1/10000 units, GetDouble gives the amount, up to the largest amounts the
// driver's 64-bit count holds.
TEST(DbxMainRoad, MoneyInOutParametersReadBackAsTheyWereSet) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string f = ProcessName("dbx_mo");
  // The function returns its money argument unchanged.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f + "(INOUT m money) AS $$ BEGIN END $$ LANGUAGE plpgsql");
  // Every count is a multiple of 100, whole cents, because the server keeps only cents. 133400 is
  // 13.34, and 9223372036854772500 is 922337203685477.25.
  const struct {
    int64_t Units;
    double Amount;
  } cases[] = {{133400, 13.34},
               {9223372036854770000, 922337203685477.0},
               {9223372036854772500, 922337203685477.25},
               {-9223372036854775000, -922337203685477.5}};
  DbxSession s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Units);
    Command cmd(s.conn, "Dbx.StoredProcedure");
    cmd.Prepare(f);
    cmd.Describe(0, DBXParameterDirectionInOut, DBXTypeDouble, DBXSubTypeMoney, 8);
    ASSERT_EQ(api.DBXWritableRow_SetInt64(cmd.Handle(), 0, c.Units), DBXErrNone) << cmd.LastMessage();
    cmd.Execute();
    int64_t units = 0;
    int32_t isNull = -5;
    EXPECT_EQ(api.DBXRow_GetInt64(cmd.Handle(), 0, &units, &isNull), DBXErrNone) << cmd.LastMessage();
    // GetInt64 must give back exactly the units set.
    EXPECT_EQ(units, c.Units);
    double amount = 0;
    EXPECT_EQ(api.DBXRow_GetDouble(cmd.Handle(), 0, &amount, &isNull), DBXErrNone) << cmd.LastMessage();
    EXPECT_EQ(amount, c.Amount);
  }
  pq.Exec("DROP FUNCTION " + f);
}

TEST(DbxMainRoad, ZeroDatesOfStoredProceduresButNeverMidnight) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string f = ProcessName("dbx_dt");
  // The function shows a null argument as 'null', so a zero date sent as null reads as a text of
  // its own.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(d date, t time) RETURNS text AS $$ SELECT coalesce(d::text, 'null') || '|' || coalesce(t::text, 'null') "
          "$$ LANGUAGE sql");
  const auto& api = DbxLib().Api();
  // The stored procedure road runs first, then a statement that calls the function.
  for (bool storedProc : {true, false}) {
    DbxSession s;
    Command cmd(s.conn, storedProc ? "Dbx.StoredProcedure" : "Dbx.SQL");
    cmd.Prepare(storedProc ? f : "SELECT " + f + "(?, ?)");
    int32_t ordinal = 0;
    // Only the stored procedure has a return value at ordinal 0, which moves the inputs up by one.
    if (storedProc) cmd.Describe(ordinal++, DBXParameterDirectionReturn, DBXTypeWideString, 0, 64);
    cmd.Describe(ordinal, DBXParameterDirectionIn, DBXTypeDate);
    cmd.Describe(ordinal + 1, DBXParameterDirectionIn, DBXTypeTime);
    // Day number 0 is the framework's zero date; 0 ms is midnight.
    const DBXResult rc = api.DBXWritableRow_SetDate(cmd.Handle(), ordinal, 0);
    // The time is set whatever happened to the date. The date's saved result is checked
    // afterwards, according to the kind of command.
    ASSERT_EQ(api.DBXWritableRow_SetTime(cmd.Handle(), ordinal + 1, 0), DBXErrNone) << cmd.LastMessage();
    if (!storedProc) {
      // Outside a stored procedure a zero date is no date at all.
      EXPECT_EQ(rc, DBXErrDriverException);
      EXPECT_EQ(cmd.LastMessage(), "Invalid date value: day number 0 names no date (day 1 is 0001-01-01)");
      continue;
    }
    ASSERT_EQ(rc, DBXErrNone) << cmd.LastMessage();
    auto r = cmd.Execute();
    char16_t out[64] = {};
    int32_t isNull = 0;
    EXPECT_EQ(api.DBXRow_GetWideString(cmd.Handle(), 0, out, &isNull), DBXErrNone) << cmd.LastMessage();
    // The zero date arrives as null, and the zero time as midnight.
    EXPECT_EQ(U8(out), "null|00:00:00");
  }
  pq.Exec("DROP FUNCTION " + f);
}

namespace {

// Runs a command that calls a stored function (its result described at
// ordinal 0) or a statement that selects it: the result's text.
std::string FunctionResult(Command& cmd, bool storedProc) {
  // A statement's result is its first row. A function's result is its return value at ordinal 0,
  // read as a wide string of up to 128 units, or "failed: " with the message.
  auto r = cmd.Execute();
  if (!storedProc) return r && r->Next() ? r->Get(0).Text : "no row";
  char16_t out[128] = {};
  int32_t isNull = -5;
  if (DbxLib().Api().DBXRow_GetWideString(cmd.Handle(), 0, out, &isNull) != DBXErrNone)
    return "failed: " + cmd.LastMessage();
  return U8(out);
}

}  // namespace

// SetTimeStampOffset's offset goes with its time, on both roads and into
// a stored procedure: a timestamptz takes the instant of the time in that
// zone (the minutes count in the hour's direction), a timestamp the time
// itself, as the server reads such a text.
TEST(DbxMainRoad, TimeStampOffsetsGoWithTheirTime) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string f = ProcessName("dbx_tso");
  // z is compared with the expected instant on the server, so only the equality is returned,
  // beside w's text.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(z timestamptz, w timestamp, want timestamptz) RETURNS text AS $$ SELECT (z = want)::text || '|' || w::text "
          "$$ LANGUAGE sql");
  const auto& api = DbxLib().Api();
  // The minutes follow the hour's sign: -14 with -30 or with 30 is -14:30, and hour 0 with minute
  // -45 is -00:45.
  const struct {
    int16_t Hour, Minute;
    const char* Instant;
  } cases[] = {{5, 30, "2024-02-29 12:00:00.25+05:30"},
               {-14, -30, "2024-02-29 12:00:00.25-14:30"},
               {-14, 30, "2024-02-29 12:00:00.25-14:30"},
               {0, -45, "2024-02-29 12:00:00.25-00:45"},
               {15, 59, "2024-02-29 12:00:00.25+15:59"}};
  for (const Options& road : {Options{}, Options{{"Prepared", "True"}}}) {
    DbxSession s(DbxConnOptions("kw_trust", road));
    for (const auto& c : cases) {
      for (bool storedProc : {false, true}) {
        SCOPED_TRACE(std::string(road.empty() ? "simple, " : "prepared, ") + (storedProc ? "stored procedure, " : "") +
                     c.Instant);
        // 250 ms in the fraction field, shown as .25.
        const TSQLTimeStampOffset ts{2024, 2, 29, 12, 0, 0, 250, c.Hour, c.Minute};
        Command cmd(s.conn, storedProc ? "Dbx.StoredProcedure" : "Dbx.SQL");
        cmd.Prepare(storedProc ? f : "SELECT " + f + "(?, ?, ?)");
        // The stored procedure's inputs start at ordinal 1, after its return value.
        const int32_t first = storedProc ? 1 : 0;
        if (storedProc) cmd.Describe(0, DBXParameterDirectionReturn, DBXTypeWideString, 0, 128);
        cmd.Describe(first, DBXParameterDirectionIn, DBXTypeTimeStamp, 0, 16);
        cmd.Describe(first + 1, DBXParameterDirectionIn, DBXTypeTimeStamp, 0, 16);
        // The expected instant goes as text, and the server reads it as timestamptz.
        cmd.Describe(first + 2, DBXParameterDirectionIn, DBXTypeWideString, 0, 64);
        ASSERT_EQ(api.DBXWritableRow_SetTimeStampOffset(cmd.Handle(), first, &ts), DBXErrNone) << cmd.LastMessage();
        ASSERT_EQ(api.DBXWritableRow_SetTimeStampOffset(cmd.Handle(), first + 1, &ts), DBXErrNone) << cmd.LastMessage();
        const std::u16string want = U16(c.Instant);
        ASSERT_EQ(api.DBXWritableRow_SetWideString(cmd.Handle(), first + 2, want.data(), int64_t(want.size())),
                  DBXErrNone);
        // The timestamp keeps the wall time 12:00:00.25, whatever the offset.
        EXPECT_EQ(FunctionResult(cmd, storedProc), "true|2024-02-29 12:00:00.25");
      }
    }
  }
  pq.Exec("DROP FUNCTION " + f);
}

// Time stamp and date values the driver cannot send are refused at the
// setter, not when the statement runs: an offset beyond 15 hours or 59
// minutes (one within them is taken), a date later than the driver sends.
TEST(DbxMainRoad, DateTimeValuesThatCannotBeSentAreRefusedAtTheSetter) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  // offset builds a setter for a fixed time with the given offset hours and minutes.
  const auto offset = [&](int16_t hour, int16_t minute) {
    return [&api, hour, minute](DBXHandle h) {
      const TSQLTimeStampOffset ts{2024, 2, 29, 12, 0, 0, 250, hour, minute};
      return api.DBXWritableRow_SetTimeStampOffset(h, 0, &ts);
    };
  };
  const std::string range = ": an offset is at most 15 hours and 59 minutes";
  const struct {
    const char* Name;
    int32_t Type;
    std::function<DBXResult(DBXHandle)> Set;
    std::string Refusal;  // empty: taken
  } cases[] = {
      {"offset 15:59", DBXTypeTimeStamp, offset(15, 59), ""},
      {"offset -14:-30", DBXTypeTimeStamp, offset(-14, -30), ""},
      {"offset 25:0", DBXTypeTimeStamp, offset(25, 0), "Invalid time zone offset 25:0" + range},
      {"offset 2:60", DBXTypeTimeStamp, offset(2, 60), "Invalid time zone offset 2:60" + range},
      {"offset -16:0", DBXTypeTimeStamp, offset(-16, 0), "Invalid time zone offset -16:0" + range},
      {"the last day number", DBXTypeDate,
       [&](DBXHandle h) { return api.DBXWritableRow_SetDate(h, 0, std::numeric_limits<int32_t>::max()); },
       "Invalid date-time value"},
      {"a date-time in year 60000", DBXTypeDateTime,
       [&](DBXHandle h) { return api.DBXWritableRow_SetDouble(h, 0, 86400000.0 * 365.25 * 60000); },
       "Invalid date-time value"},
      {"a time stamp of a time without a date", DBXTypeTimeStamp,
       [&](DBXHandle h) {
         const TSQLTimeStamp ts{0, 0, 0, 12, 30, 0, 0};
         return api.DBXWritableRow_SetTimeStamp(h, 0, &ts);
       },
       "Invalid date-time value: the time stamp's year, month and day are 0 but its time is not"},
      {"a time stamp offset of a time without a date", DBXTypeTimeStamp,
       [&](DBXHandle h) {
         const TSQLTimeStampOffset ts{0, 0, 0, 0, 0, 0, 1, 0, 0};
         return api.DBXWritableRow_SetTimeStampOffset(h, 0, &ts);
       },
       "Invalid date-time value: the time stamp's year, month and day are 0 but its time is not"},
  };
  for (const Options& road : {Options{}, Options{{"Prepared", "True"}}}) {
    DbxSession s(DbxConnOptions("kw_trust", road));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(road.empty() ? "simple, " : "prepared, ") + c.Name);
      Command cmd(s.conn);
      cmd.Prepare("SELECT (?)::timestamp::text");
      // The described size is 16 for the time stamp types and 8 for the others.
      cmd.Describe(0, DBXParameterDirectionIn, c.Type, 0, c.Type == DBXTypeTimeStamp ? 16 : 8);
      const DBXResult rc = c.Set(cmd.Handle());
      if (!c.Refusal.empty()) {
        EXPECT_EQ(rc, DBXErrDriverException);
        EXPECT_EQ(cmd.LastMessage(), c.Refusal);
        continue;
      }
      ASSERT_EQ(rc, DBXErrNone) << cmd.LastMessage();
      auto r = cmd.Execute();
      ASSERT_TRUE(r && r->Next());
      // The cast to timestamp drops each accepted offset and keeps the wall time.
      EXPECT_EQ(r->Get(0).Text, "2024-02-29 12:00:00.25");
    }
  }
}

// A day number before day 1 names no date: refused at the setter on stored
// procedures as on statements (never sent as NULL); day 1 is 0001-01-01.
TEST(DbxMainRoad, DayNumbersBeforeDayOneAreRefused) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string f = ProcessName("dbx_negd");
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(d date) RETURNS text AS $$ SELECT coalesce(d::text, 'null') $$ LANGUAGE sql");
  const auto& api = DbxLib().Api();
  for (bool storedProc : {true, false}) {
    DbxSession s;
    // Three days before day 1, down to the smallest int32, and day 1 itself.
    for (int32_t day : {-1, -700000, std::numeric_limits<int32_t>::min(), 1}) {
      SCOPED_TRACE(std::string(storedProc ? "stored procedure, day " : "statement, day ") + std::to_string(day));
      Command cmd(s.conn, storedProc ? "Dbx.StoredProcedure" : "Dbx.SQL");
      cmd.Prepare(storedProc ? f : "SELECT " + f + "(?)");
      const int32_t ordinal = storedProc ? 1 : 0;
      if (storedProc) cmd.Describe(0, DBXParameterDirectionReturn, DBXTypeWideString, 0, 64);
      cmd.Describe(ordinal, DBXParameterDirectionIn, DBXTypeDate);
      const DBXResult rc = api.DBXWritableRow_SetDate(cmd.Handle(), ordinal, day);
      // Every day before 1 is refused on both kinds of command, with the day number in the
      // message.
      if (day < 1) {
        EXPECT_EQ(rc, DBXErrDriverException);
        EXPECT_EQ(cmd.LastMessage(),
                  "Invalid date value: day number " + std::to_string(day) + " is before day 1 (0001-01-01)");
        continue;
      }
      ASSERT_EQ(rc, DBXErrNone) << cmd.LastMessage();
      // Day 1 reaches the function as 0001-01-01.
      EXPECT_EQ(FunctionResult(cmd, storedProc), "0001-01-01");
    }
  }
  pq.Exec("DROP FUNCTION " + f);
}

// A stored procedure's input never set, refused, or described anew as
// another type after it was set goes as NULL in its place on every road:
// the arguments after it keep theirs, and none falls back to its default.
TEST(DbxMainRoad, StoredProcedureInputsWithoutValueAreNullInTheirPlace) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string f = ProcessName("dbx_unset");
  // The defaults 100 and 200 would show if an argument were left out of the call instead of sent
  // as null.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(a int, b int DEFAULT 100, c int DEFAULT 200) RETURNS text AS $$ SELECT a || '|' || coalesce(b::text, "
          "'null') || '|' || coalesce(c::text, 'null') $$ LANGUAGE sql");
  const auto& api = DbxLib().Api();
  // SetInt64(2^40) is out of Int32's range and is refused. Describing b again as a wide string
  // drops its value 2, while describing it again as the same four-byte Int32 keeps it.
  const struct {
    const char* Name;
    std::function<void(Command&)> Set;  // after a := 1, before c := 3
    const char* Want;
  } cases[] = {
      {"b never set", [](Command&) {}, "1|null|3"},
      {"b refused",
       [&](Command& cmd) { EXPECT_NE(api.DBXWritableRow_SetInt64(cmd.Handle(), 2, int64_t(1) << 40), DBXErrNone); },
       "1|null|3"},
      {"b described anew as text",
       [&](Command& cmd) {
         ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 2, 2), DBXErrNone);
         cmd.Describe(2, DBXParameterDirectionIn, DBXTypeWideString, 0, 8);
       },
       "1|null|3"},
      {"b described anew alike",
       [&](Command& cmd) {
         ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 2, 2), DBXErrNone);
         cmd.Describe(2, DBXParameterDirectionIn, DBXTypeInt32, 0, 4);
       },
       "1|2|3"},
  };
  for (const Options& road : {Options{}, Options{{"Prepared", "True"}}}) {
    DbxSession s(DbxConnOptions("kw_trust", road));
    for (const auto& c : cases) {
      // Each case runs once with c set to 3 and once with c never set.
      for (bool lastSet : {true, false}) {
        SCOPED_TRACE(std::string(road.empty() ? "simple, " : "prepared, ") + c.Name + (lastSet ? "" : ", c never set"));
        Command cmd(s.conn, "Dbx.StoredProcedure");
        cmd.Prepare(f);
        cmd.Describe(0, DBXParameterDirectionReturn, DBXTypeWideString, 0, 64);
        // Ordinals 1 to 3 are a, b and c, after the return value.
        for (int32_t i = 1; i <= 3; ++i) cmd.Describe(i, DBXParameterDirectionIn, DBXTypeInt32, 0, 4);
        ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 1, 1), DBXErrNone);
        c.Set(cmd);
        if (lastSet) {
          ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 3, 3), DBXErrNone);
        }
        cmd.Execute();
        char16_t out[64] = {};
        int32_t isNull = -5;
        ASSERT_EQ(api.DBXRow_GetWideString(cmd.Handle(), 0, out, &isNull), DBXErrNone) << cmd.LastMessage();
        std::string want = c.Want;
        // With c never set, the final "3" of the expected text becomes "null".
        if (!lastSet) want.replace(want.size() - 1, 1, "null");
        EXPECT_EQ(U8(out), want);
      }
    }
  }
  pq.Exec("DROP FUNCTION " + f);
}

// A routine's trailing inputs never described are left out of its call on
// every road, so their defaults apply; described but unset they are NULL.
// Described later on the same command, they are passed from then on.
TEST(DbxMainRoad, StoredProcedureInputsNeverDescribedAreLeftOut) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const auto& api = DbxLib().Api();
  const std::string f = ProcessName("dbx_undesc_f"), p = ProcessName("dbx_undesc_p");
  // b comes back as a × 1000 + b × 10 + c, with -1, -2 and -3 standing for nulls. a = 1 and b = 2
  // with c's default 7 give 1027; a null c gives 1017; c = 3 gives 1023.
  const std::string body =
      "(a int, INOUT b int, c int DEFAULT 7) AS $$ BEGIN b := coalesce(a, -1) * 1000 + "
      "coalesce(b, -2) * 10 + coalesce(c, -3); END $$ LANGUAGE plpgsql";
  pq.Exec("CREATE OR REPLACE FUNCTION " + f + body);
  // The procedure has the same body, and its b is also INOUT.
  pq.Exec("CREATE OR REPLACE PROCEDURE " + p + body);
  // Steps on one command: the inputs described (c: -1 none, 0 unset, else
  // its value) and the b wanted.
  const struct {
    const char* Name;
    std::vector<std::pair<int32_t, int32_t>> Steps;
  } cases[] = {
      {"c never described", {{-1, 1027}}},
      {"c described, unset", {{0, 1017}}},
      {"c set", {{3, 1023}}},
      {"c described on the second run", {{-1, 1027}, {3, 1023}, {3, 1023}}},
  };
  for (const Options& road : {Options{}, Options{{"Prepared", "True"}}}) {
    DbxSession s(DbxConnOptions("kw_trust", road));
    // (The default road calls no procedure: it does not look the routine up.)
    for (const std::string& routine : road.empty() ? std::vector<std::string>{f} : std::vector<std::string>{f, p}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(road.empty() ? "simple, " : "prepared, ") +
                     (routine == f ? "function, " : "procedure, ") + c.Name);
        Command cmd(s.conn, "Dbx.StoredProcedure");
        cmd.Prepare(routine);
        cmd.Describe(0, DBXParameterDirectionIn, DBXTypeInt32, 0, 4);
        cmd.Describe(1, DBXParameterDirectionInOut, DBXTypeInt32, 0, 4);
        // The steps run on the same command, so a later step's description of c adds to the
        // earlier ones.
        for (const auto& [cValue, want] : c.Steps) {
          ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 0, 1), DBXErrNone) << cmd.LastMessage();
          ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 1, 2), DBXErrNone) << cmd.LastMessage();
          // c is described only when its step's value is 0 or more, and set only when it is above
          // 0.
          if (cValue >= 0) cmd.Describe(2, DBXParameterDirectionIn, DBXTypeInt32, 0, 4);
          if (cValue > 0) {
            ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 2, cValue), DBXErrNone) << cmd.LastMessage();
          }
          cmd.Execute();
          int32_t b = 0, isNull = -5;
          ASSERT_EQ(api.DBXRow_GetInt32(cmd.Handle(), 1, &b, &isNull), DBXErrNone) << cmd.LastMessage();
          EXPECT_EQ(isNull, 0);
          EXPECT_EQ(b, want);
        }
      }
    }
  }
  pq.Exec("DROP FUNCTION " + f + "; DROP PROCEDURE " + p);
}

namespace {

// Why Execute refuses an input without a value.
std::string NoValue(int32_t ordinal) {
  // Only the ordinal varies; the rest of the message names both ways a value can go missing and
  // how to send NULL instead.
  return "Parameter ordinal " + std::to_string(ordinal) +
         " has no value: it was never set, or its setter was refused (DBXWritableRow_SetNull sets NULL)";
}

}  // namespace

// A statement's parameter set and then described anew as another type has
// no value (Execute refuses it); described anew as the same type it keeps
// its value.
TEST(DbxMainRoad, AParameterDescribedAnewAsAnotherTypeLosesItsValue) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  const struct {
    int32_t Type, SubType;
    const char* Want;  // null: Execute refuses the input without a value
  } cases[] = {{DBXTypeInt32, 0, "70000"},
               {DBXTypeWideString, 0, nullptr},
               {DBXTypeDate, 0, nullptr},
               {DBXTypeDouble, 0, nullptr},
               {DBXTypeInt16, 0, nullptr},
               {DBXTypeBoolean, 0, nullptr},
               {DBXTypeBlob, DBXSubTypeBinary, nullptr}};
  for (const Options& road : {Options{}, Options{{"Prepared", "True"}}}) {
    DbxSession s(DbxConnOptions("kw_trust", road));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(road.empty() ? "simple, " : "prepared, ") + "described anew as " +
                   std::to_string(c.Type));
      Command cmd(s.conn);
      // coalesce would show a null as '<null>', so a value dropped to null could not pass for a
      // refusal.
      cmd.Prepare("SELECT coalesce((?)::text, '<null>')");
      cmd.Describe(0, DBXParameterDirectionIn, DBXTypeInt32, 0, 4);
      ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 0, 70000), DBXErrNone) << cmd.LastMessage();
      // The new description has size 8; with the same Int32 type, the value 70000 stays.
      cmd.Describe(0, DBXParameterDirectionIn, c.Type, c.SubType, 8);
      DBXHandle reader = nullptr;
      const DBXResult rc = api.DBXCommand_Execute(cmd.Handle(), &reader);
      if (!c.Want) {
        EXPECT_EQ(rc, DBXErrDriverException);
        EXPECT_EQ(cmd.LastMessage(), NoValue(0));
        continue;
      }
      ASSERT_EQ(rc, DBXErrNone) << cmd.LastMessage();
      // Reader wraps the raw reader handle returned by Execute.
      Reader r(DbxLib(), reader);
      ASSERT_TRUE(r.Next());
      EXPECT_EQ(r.Get(0).Text, c.Want);
    }
  }
}

// A text's markers are counted as the session reads its strings at the time,
// also when the same text runs again after a SET standard_conforming_strings
// (a backslash ends '...' or escapes its quote): with the setting on it has
// one, without a value; off, none, and the server finds the backslash after
// the one string.
TEST(DbxMainRoad, TheSameTextAgainCountsItsMarkersAsStringsReadNow) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  DbxSession s(DbxConnOptions("kw_trust"));
  Command cmd(s.conn), set(s.conn);
  // In a raw string with standard strings on, '\' is a whole string, so the text has two strings
  // with one marker between them. With the setting off, the backslash escapes the quote, ", ?, "
  // falls inside the first string, and a stray backslash is left.
  const std::u16string text = uR"(SELECT 'a\', ?, '\')";
  // on, off, on: the third run shows the text is read again each time instead of reusing the first
  // count.
  for (const bool on : {true, false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    // The setting is changed through another command on the same session.
    set.ExecuteImmediate(std::string("SET standard_conforming_strings = ") + (on ? "on" : "off"));
    DBXHandle reader = nullptr;
    // Neither reading leaves a statement that can run: one gives a marker without a value, the
    // other a syntax error from the server.
    EXPECT_EQ(api.DBXCommand_ExecuteImmediate(cmd.Handle(), text.c_str(), &reader), DBXErrDriverException);
    const std::string message = cmd.LastMessage();
    if (on)
      EXPECT_EQ(message, NoValue(0));
    else
      EXPECT_NE(message.find(R"(syntax error at or near "\")"), std::string::npos) << message;
  }
}

// A statement runs only with a value for each of its markers: Execute
// refuses a parameter never set, whose setter was refused, or never
// described, naming it, and nothing runs (libpq counts the rows), on both
// roads. SetNull's NULL is a value; parameters described past the
// statement's markers are not its own.
TEST(DbxMainRoad, AMarkerWithoutAValueFailsExecuteOnEveryRoad) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string t = ProcessName("dbx_noval");
  pq.Exec("DROP TABLE IF EXISTS " + t);
  pq.Exec("CREATE TABLE " + t + " (a int, b int)");
  const auto describe = [](Command& cmd, int32_t ordinal) {
    cmd.Describe(ordinal, DBXParameterDirectionIn, DBXTypeInt32, 0, 4);
  };
  // setA and setB describe and set one marker each: 5 for a and 6 for b.
  const auto setA = [&](Command& cmd) {
    describe(cmd, 0);
    ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 0, 5), DBXErrNone);
  };
  const auto setB = [&](Command& cmd) {
    describe(cmd, 1);
    ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 1, 6), DBXErrNone);
  };
  // Missing is the ordinal each case leaves without a value: never set, refused by its setter (a
  // string or a double for an int, 70000 for an Int16), or never described.
  const struct {
    const char* Name;
    std::function<void(Command&)> Set;
    int32_t Missing;
  } cases[] = {
      {"b never set",
       [&](Command& cmd) {
         setA(cmd);
         describe(cmd, 1);
       },
       1},
      {"b's setter refused",
       [&](Command& cmd) {
         setA(cmd);
         describe(cmd, 1);
         EXPECT_EQ(api.DBXWritableRow_SetString(cmd.Handle(), 1, "6", 1), DBXErrDriverException);
       },
       1},
      {"b's value out of its range",
       [&](Command& cmd) {
         setA(cmd);
         cmd.Describe(1, DBXParameterDirectionIn, DBXTypeInt16, 0, 2);
         EXPECT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 1, 70000), DBXErrDriverException);
       },
       1},
      {"b never described", setA, 1},
      {"a's setter refused",
       [&](Command& cmd) {
         describe(cmd, 0);
         EXPECT_EQ(api.DBXWritableRow_SetDouble(cmd.Handle(), 0, 1.5), DBXErrDriverException);
         setB(cmd);
       },
       0},
      {"a never described", setB, 0},
  };
  for (const Options& road : {Options{}, Options{{"Prepared", "True"}}}) {
    DbxSession s(DbxConnOptions("kw_trust", road));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(road.empty() ? "simple, " : "prepared, ") + c.Name);
      Command cmd(s.conn);
      cmd.Prepare("INSERT INTO " + t + " (a, b) VALUES (?, ?)");
      c.Set(cmd);
      DBXHandle reader = nullptr;
      EXPECT_EQ(api.DBXCommand_Execute(cmd.Handle(), &reader), DBXErrDriverException);
      EXPECT_EQ(cmd.LastMessage(), NoValue(c.Missing));
      // No row is inserted, so Execute refused before anything was sent.
      EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "0");
      // Describing the missing marker and setting NULL on it lets the same command run.
      describe(cmd, c.Missing);
      ASSERT_EQ(api.DBXWritableRow_SetNull(cmd.Handle(), c.Missing), DBXErrNone);
      cmd.Execute();
      EXPECT_EQ(pq.Value("SELECT concat_ws('|', coalesce(a::text, 'NULL'), coalesce(b::text, 'NULL')) FROM " + t),
                c.Missing == 0 ? "NULL|6" : "5|NULL");
      pq.Exec("DELETE FROM " + t);
    }
    // A parameter described past the markers, without a value, is no marker's.
    Command cmd(s.conn);
    cmd.Prepare("INSERT INTO " + t + " (a, b) VALUES (?, ?)");
    setA(cmd);
    setB(cmd);
    // A third description past the two markers, left without a value, does not count as a marker,
    // so the insert runs.
    describe(cmd, 2);
    cmd.Execute();
    EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "1");
    pq.Exec("DELETE FROM " + t);
  }
  pq.Exec("DROP TABLE " + t);
}

// A stored function runs once per Execute, whatever it returns and on
// every road: one that inserts a row inserts one.
TEST(DbxMainRoad, AStoredFunctionRunsOncePerExecute) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("dbx_once"), f = t + "_f", set = t + "_set";
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  // f inserts one row per call and returns it; the set function inserts two rows and returns both.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f + "(v int) RETURNS int AS $$ INSERT INTO " + t +
          " VALUES (v) RETURNING x $$ LANGUAGE sql");
  pq.Exec("CREATE OR REPLACE FUNCTION " + set + "(v int) RETURNS SETOF int AS $$ INSERT INTO " + t +
          " VALUES (v), (v + 1) RETURNING x $$ LANGUAGE sql");
  const auto& api = DbxLib().Api();
  for (const Options& mode : {Options{}, Options{{"Prepared", "True"}}, Options{{"FetchAll", "False"}}})
    for (bool rows : {false, true}) {
      SCOPED_TRACE(std::string(rows ? "a set" : "a value") + (mode.empty() ? "" : " " + mode[0].first));
      pq.Exec("TRUNCATE " + t);
      DbxSession s(DbxConnOptions("kw_trust", mode));
      DBXHandle tx = s.conn.Begin();
      Command cmd(s.conn, "Dbx.StoredProcedure");
      cmd.Prepare(rows ? set : f);
      int32_t ordinal = 0;
      // Only the scalar function has a return value described; the set function's rows come
      // through the reader.
      if (!rows) cmd.Describe(ordinal++, DBXParameterDirectionReturn, DBXTypeInt32);
      cmd.Describe(ordinal, DBXParameterDirectionIn, DBXTypeInt32);
      // Two executions with 10 and 20; the set function also inserts v + 1.
      for (int32_t v : {10, 20}) {
        ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), ordinal, v), DBXErrNone) << cmd.LastMessage();
        auto r = cmd.Execute();
        if (rows) {
          ASSERT_TRUE(r);
          int n = 0;
          while (r->Next()) ++n;
          EXPECT_EQ(n, 2);
        }
      }
      s.conn.Commit(tx);
      // Each execution's rows appear exactly once: "10,20", or "10,11,20,21" for the set function.
      EXPECT_EQ(pq.Value("SELECT string_agg(x::text, ',' ORDER BY x) FROM " + t), rows ? "10,11,20,21" : "10,20");
    }
  pq.Exec("DROP FUNCTION " + f + "; DROP FUNCTION " + set + "; DROP TABLE " + t);
}

// With SkipTransError, a duplicate key inside a transaction fails alone: the rows before and after
// it are both committed.
TEST(DbxMainRoad, SkipTransErrorKeepsTheTransactionUsable) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("dbx_skip");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int PRIMARY KEY)");
  DbxSession s(DbxConnOptions("kw_trust", {{"SkipTransError", "True"}}));
  Command cmd(s.conn);
  DBXHandle tx = s.conn.Begin();
  cmd.ExecuteImmediate("INSERT INTO " + t + " VALUES (1)");
  DBXHandle out = nullptr;
  const std::u16string dup = U16("INSERT INTO " + t + " VALUES (1)");
  EXPECT_EQ(DbxLib().Api().DBXCommand_ExecuteImmediate(cmd.Handle(), dup.c_str(), &out), DBXErrDriverException);
  cmd.ExecuteImmediate("INSERT INTO " + t + " VALUES (2)");
  s.conn.Commit(tx);
  EXPECT_EQ(pq.Value("SELECT string_agg(x::text, ',' ORDER BY x) FROM " + t), "1,2");
  pq.Exec("DROP TABLE " + t);
}

// A successful statement lets go of its savepoint: a long transaction does
// not pile up subtransactions. (This process's first savepoint is
// quillet_1; the second statement runs under quillet_2 and finds the first
// released.)
TEST(DbxMainRoad, SkipTransErrorReleasesTheSavepointOfASuccess) {
  REQUIRE_PG_CLUSTER();
  DbxSession s(DbxConnOptions("kw_trust", {{"SkipTransError", "True"}}));
  Command cmd(s.conn);
  DBXHandle tx = s.conn.Begin();
  cmd.ExecuteImmediate("SELECT 1");
  DBXHandle out = nullptr;
  const std::u16string back = U16("ROLLBACK TO SAVEPOINT quillet_1");
  // Rolling back to that name fails because the successful statement released it; that failure,
  // too, is undone on its own.
  EXPECT_EQ(DbxLib().Api().DBXCommand_ExecuteImmediate(cmd.Handle(), back.c_str(), &out), DBXErrDriverException);
  EXPECT_NE(cmd.LastMessage().find("\"quillet_1\" does not exist"), std::string::npos) << cmd.LastMessage();
  // The failure was undone alone: the transaction goes on.
  auto r = cmd.ExecuteImmediate("SELECT 2");
  ASSERT_TRUE(r && r->Next());
  EXPECT_EQ(r->Get(0).Text, "2");
  s.conn.Commit(tx);
}

// With SkipTransError, SQL text that ends the transaction or works on its
// savepoints does what it says (the savepoint around it goes with it, an
// application's savepoint stays usable), a failing one is undone alone,
// and a statement that fails after it still is.
TEST(DbxMainRoad, SkipTransErrorWithTransactionControlText) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("dbx_skip_ctl");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  const auto& api = DbxLib().Api();
  const struct {
    const char* Before;
    const char* Text;
    DBXResult Result;
    const char* Committed;  // after inserting 1, the text, inserting 2 and Commit
  } cases[] = {
      {"", "COMMIT", DBXErrNone, "1,2"},
      {"", "COMMIT AND CHAIN", DBXErrNone, "1,2"},
      {"", "END", DBXErrNone, "1,2"},
      {"", "ROLLBACK", DBXErrNone, "2"},
      {"", "ROLLBACK AND CHAIN", DBXErrNone, "2"},
      {"SAVEPOINT a", "ROLLBACK TO SAVEPOINT a", DBXErrNone, "2"},
      {"SAVEPOINT a", "RELEASE SAVEPOINT a", DBXErrNone, "1,2"},
      {"SAVEPOINT a", "SELECT 1; ROLLBACK TO a", DBXErrNone, "2"},
      {"", "RELEASE SAVEPOINT no_such", DBXErrDriverException, "1,2"},
      {"", "ROLLBACK TO SAVEPOINT no_such", DBXErrDriverException, "1,2"},
      // After a routine made in the same text, with a parameter named begin
      // (an unreserved word that opens no body there) as with one named a.
      {"SAVEPOINT a", "CREATE FUNCTION pg_temp.f(a int) RETURNS int LANGUAGE sql AS 'select 1'; COMMIT AND CHAIN",
       DBXErrNone, "1,2"},
      {"SAVEPOINT a", "CREATE FUNCTION pg_temp.f(begin int) RETURNS int LANGUAGE sql AS 'select 1'; COMMIT AND CHAIN",
       DBXErrNone, "1,2"},
      {"SAVEPOINT a", "CREATE FUNCTION pg_temp.f(a int) RETURNS int LANGUAGE sql AS 'select 1'; ROLLBACK AND CHAIN",
       DBXErrNone, "2"},
      {"SAVEPOINT a", "CREATE FUNCTION pg_temp.f(begin int) RETURNS int LANGUAGE sql AS 'select 1'; ROLLBACK AND CHAIN",
       DBXErrNone, "2"},
      {"SAVEPOINT a",
       "CREATE FUNCTION pg_temp.f(a int) RETURNS int LANGUAGE sql AS 'select 1'; ROLLBACK TO SAVEPOINT a", DBXErrNone,
       "2"},
      {"SAVEPOINT a",
       "CREATE FUNCTION pg_temp.f(begin int) RETURNS int LANGUAGE sql AS 'select 1'; ROLLBACK TO SAVEPOINT a",
       DBXErrNone, "2"},
      {"SAVEPOINT a", "CREATE FUNCTION pg_temp.f(a int) RETURNS int LANGUAGE sql AS 'select 1'; RELEASE SAVEPOINT a",
       DBXErrNone, "1,2"},
      {"SAVEPOINT a",
       "CREATE FUNCTION pg_temp.f(begin int) RETURNS int LANGUAGE sql AS 'select 1'; RELEASE SAVEPOINT a", DBXErrNone,
       "1,2"},
  };
  // A COMMIT in the text keeps 1, and 2 is inserted afterwards. ROLLBACK drops 1. ROLLBACK TO a
  // undoes the 1 inserted after a, while RELEASE a keeps it. Savepoints that do not exist fail on
  // their own and leave 1 in place.
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.Before) + " | " + k.Text);
    pq.Exec("TRUNCATE " + t);
    // Each case gets its own session and an empty table.
    DbxSession s(DbxConnOptions("kw_trust", {{"SkipTransError", "True"}}));
    Command cmd(s.conn);
    // run sends a text through the raw API and returns the code, so failures are checked as codes.
    const auto run = [&](const std::string& sql) {
      const std::u16string text = U16(sql);
      DBXHandle out = nullptr;
      return api.DBXCommand_ExecuteImmediate(cmd.Handle(), text.c_str(), &out);
    };
    DBXHandle tx = s.conn.Begin();
    // An empty Before runs nothing.
    if (*k.Before) {
      EXPECT_EQ(run(k.Before), DBXErrNone) << cmd.LastMessage();
    }
    EXPECT_EQ(run("INSERT INTO " + t + " VALUES (1)"), DBXErrNone) << cmd.LastMessage();
    EXPECT_EQ(run(k.Text), k.Result) << cmd.LastMessage();
    // A failing statement after the text must also be undone on its own, whatever the text did.
    EXPECT_EQ(run("SELECT 1 / 0"), DBXErrDriverException);
    EXPECT_EQ(run("INSERT INTO " + t + " VALUES (2)"), DBXErrNone) << cmd.LastMessage();
    // (After a text COMMIT or ROLLBACK the handle's transaction is gone.)
    api.DBXConnection_Commit(s.conn.Handle(), tx);
    // coalesce gives an empty text when no row was kept.
    EXPECT_EQ(pq.Value("SELECT coalesce(string_agg(x::text, ',' ORDER BY x), '') FROM " + t), k.Committed);
  }
  pq.Exec("DROP TABLE " + t);
}

// "?" markers are read as the server reads the text: one in a string, a
// quoted name or a comment is no marker. With "Prepared" a statement the
// server refuses fails at the prepare, its message on the command handle;
// without it nothing is sent until the execution.
TEST(DbxMainRoad, MarkersAndServerPrepares) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  for (const char* prepared : {"False", "True"}) {
    DbxSession s(DbxConnOptions("kw_trust", {{"Prepared", prepared}}));
    Command cmd(s.conn);
    // Only the first and the last "?" outside quotes and comments are markers, for a and d.
    cmd.Prepare("SELECT ? AS a, '?' AS b, \"?\".x AS c, ? AS d /* ? */ FROM (SELECT 1 AS x) \"?\" -- ?\n");
    cmd.Describe(0, DBXParameterDirectionIn, DBXTypeInt32);
    cmd.Describe(1, DBXParameterDirectionIn, DBXTypeWideString);
    ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 0, 5), DBXErrNone) << cmd.LastMessage();
    ASSERT_EQ(api.DBXWritableRow_SetWideString(cmd.Handle(), 1, u"z", 1), DBXErrNone) << cmd.LastMessage();
    auto r = cmd.Execute();
    ASSERT_TRUE(r) << prepared;
    ASSERT_TRUE(r->Next());
    EXPECT_EQ(r->Get(0).Text, "5") << prepared;
    EXPECT_EQ(r->Get(1).Text, "?") << prepared;
    EXPECT_EQ(r->Get(2).Text, "1") << prepared;
    // d belongs to the second marker, which takes "z".
    EXPECT_EQ(r->Get(3).Text, "z") << prepared;
    // Past the last row: 10 on every call, and a getter reads null.
    EXPECT_FALSE(r->Next());
    EXPECT_EQ(api.DBXReader_Next(r->Handle()), DBXErrEOF);
    int32_t v = 0, isNull = 0;
    EXPECT_EQ(api.DBXRow_GetInt32(r->Handle(), 0, &v, &isNull), DBXErrNone);
    EXPECT_EQ(isNull, -1);

    Command bad(s.conn);
    const std::u16string sql = U16("SELECT * FROM no_such_table_dbx_prep");
    // The raw Prepare returns a code, so the server's refusal at the prepare shows as
    // DBXErrDriverException.
    const DBXResult rc = api.DBXCommand_Prepare(bad.Handle(), sql.c_str(), 0);
    DBXHandle out = nullptr;
    if (std::string(prepared) == "True") {
      EXPECT_EQ(rc, DBXErrDriverException);
      EXPECT_NE(bad.LastMessage().find("no_such_table_dbx_prep"), std::string::npos) << bad.LastMessage();
    } else {
      EXPECT_EQ(rc, DBXErrNone);
      EXPECT_EQ(api.DBXCommand_Execute(bad.Handle(), &out), DBXErrDriverException);
      EXPECT_NE(bad.LastMessage().find("no_such_table_dbx_prep"), std::string::npos) << bad.LastMessage();
    }
  }
}

// With ParamCheck False a text runs as written: "?" is PostgreSQL's operator
// (jsonb's ?, ?| and ?&) and ":name" reaches the server, on both roads, run
// at once or prepared; a parameter described for it is refused. Without the
// option "?" stays a marker.
TEST(DbxMainRoad, WithParamCheckOffATextRunsAsWritten) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  // ? 'a' is true because the key exists, ?| asks whether any of x and a exists (true), and ?&
  // whether all do (false). '?' inside a string is just a character.
  const std::string jsonb =
      "SELECT '{\"a\": 1}'::jsonb ? 'a' AS has, '{\"a\": 1}'::jsonb ?| array['x', 'a'] AS some, "
      "'{\"a\": 1}'::jsonb ?& array['x', 'a'] AS every, '?' AS q";
  for (const char* prepared : {"False", "True"}) {
    for (const bool immediate : {true, false}) {
      SCOPED_TRACE(std::string("Prepared ") + prepared + (immediate ? ", ExecuteImmediate" : ", Prepare"));
      // ParamCheck is False on both roads and for both ways of running.
      DbxSession s(DbxConnOptions("kw_trust", {{"Prepared", prepared}, {"ParamCheck", "False"}}));
      Command cmd(s.conn);
      if (!immediate) cmd.Prepare(jsonb);
      auto r = immediate ? cmd.ExecuteImmediate(jsonb) : cmd.Execute();
      ASSERT_TRUE(r && r->Next());
      EXPECT_EQ(r->Get(0).Text, "true");
      EXPECT_EQ(r->Get(1).Text, "true");
      EXPECT_EQ(r->Get(2).Text, "false");
      EXPECT_EQ(r->Get(3).Text, "?");
      r->Close();

      Command named(s.conn);
      const std::u16string colon = U16("SELECT :abc");
      DBXHandle out = nullptr;
      EXPECT_EQ(api.DBXCommand_ExecuteImmediate(named.Handle(), colon.c_str(), &out), DBXErrDriverException);
      EXPECT_NE(named.LastMessage().find("syntax error at or near \":\""), std::string::npos) << named.LastMessage();

      Command described(s.conn);
      described.Prepare("SELECT 1 AS one");
      described.Describe(0, DBXParameterDirectionIn, DBXTypeInt32);
      ASSERT_EQ(api.DBXWritableRow_SetInt32(described.Handle(), 0, 5), DBXErrNone) << described.LastMessage();
      EXPECT_EQ(api.DBXCommand_Execute(described.Handle(), &out), DBXErrDriverException);
      EXPECT_EQ(described.LastMessage(), "ParamCheck is False: a statement runs as written and takes no parameters");
    }
  }
  // A default session reads "?" as a marker, so the same operator has no value and is refused.
  DbxSession s;
  Command cmd(s.conn);
  const std::u16string text = U16("SELECT '{}'::jsonb ? 'a'");
  DBXHandle out = nullptr;
  EXPECT_EQ(api.DBXCommand_ExecuteImmediate(cmd.Handle(), text.c_str(), &out), DBXErrDriverException);
  // rfind(..., 0) == 0 tests that the message begins with this text.
  EXPECT_EQ(cmd.LastMessage().rfind("Parameter ordinal 0 has no value", 0), 0u) << cmd.LastMessage();
}
