// Date and time values under every DateStyle the session can be set to, on
// every road that reads them as text (FetchAll on, FetchAll off inside and
// outside a transaction, output parameters), through the dlopen client
// against the real server: each reads as libpq reads it under ISO, or is
// refused naming the style; never as another date or instant. Also the
// styles a role's defaults bring back (RESET ALL, DISCARD ALL), and texts
// whose earlier statements change the style before the server reports it.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "support/DbxTestKit.h"
#include "support/PgTestEnv.h"

using namespace dbxclient;
using namespace kwtest;

namespace {

struct Case {
  const char* Type;
  const char* Literal;
};

const Case kCases[] = {
    {"date", "0031-12-01"},
    {"date", "0012-03-05"},
    {"date", "2024-02-29"},
    {"date", "1999-01-12"},
    {"date", "0001-01-01"},
    {"date", "9999-12-31"},
    {"date", "infinity"},
    {"date", "-infinity"},
    {"date", "0044-03-15 BC"},
    {"time", "24:00:00"},
    {"time", "23:59:59.999999"},
    {"time", "12:34:56.789"},
    {"timetz", "24:00:00-12"},
    {"timetz", "12:00:00.5+05:30"},
    {"timetz", "00:00:00+00:53:28"},
    {"timestamp", "0012-03-05 01:02:03.5"},
    {"timestamp", "0031-12-01 00:00:00"},
    {"timestamp", "2024-02-29 23:59:59.9995"},
    {"timestamp", "1999-01-12 13:14:15.123456"},
    {"timestamp", "9999-12-31 23:59:59.999999"},
    {"timestamp", "infinity"},
    {"timestamp", "-infinity"},
    {"timestamp", "0044-03-15 12:00:00 BC"},
    {"timestamptz", "2024-06-01 12:00:00.123456+00"},
    {"timestamptz", "0031-12-01 00:00:00+00"},
    {"timestamptz", "1999-01-12 23:30:00-05"},
    {"timestamptz", "2024-10-27 00:30:00+00"},
    {"timestamptz", "infinity"},
    {"timestamptz", "-infinity"},
    {"timestamptz", "0044-03-15 12:00:00+00 BC"},
};

const char* const kStyles[] = {"ISO, MDY",      "ISO, DMY",      "SQL, MDY",      "SQL, DMY",    "SQL, YMD",
                               "Postgres, MDY", "Postgres, DMY", "Postgres, YMD", "German, DMY", "German, MDY"};

// libpq's reading of every case under ISO in the client's zone.
std::vector<std::string> OracleTexts(const char* zone) {
  PqOracle pq;
  pq.Exec(std::string("SET DateStyle = 'ISO, MDY'; SET TimeZone = '") + zone + "'");
  std::vector<std::string> texts;
  for (const Case& c : kCases)
    texts.push_back(ShownDateTime(c.Type, pq.Value("SELECT '" + std::string(c.Literal) + "'::" + c.Type + "::text")));
  return texts;
}

// A value through the reader of a statement (the getter of its reported
// type), or "refused: " and the message.
std::string ReadColumn(Connection& conn, const std::string& sql) {
  try {
    Command cmd(conn);
    auto r = cmd.ExecuteImmediate(sql);
    if (!r || !r->Next()) return "<no row>";
    return r->Get(0).Text;
  } catch (const DbxError& e) {
    return "refused: " + e.Message;
  }
}

// A value as a stored function's output parameter (unprepared: its result
// comes as text).
std::string ReadOutput(Connection& conn, const std::string& function, const Case& c) {
  const auto& api = DbxLib().Api();
  const std::string type = c.Type;
  const int32_t dbxType = type == "date"                       ? DBXTypeDate
                          : type == "time" || type == "timetz" ? DBXTypeTime
                                                               : DBXTypeTimeStamp;
  try {
    Command cmd(conn, "Dbx.StoredProcedure");
    cmd.Prepare(function + "_" + type);
    cmd.Describe(0, DBXParameterDirectionIn, DBXTypeWideString, 0, 64);
    cmd.Describe(1, DBXParameterDirectionOut, dbxType, 0, dbxType == DBXTypeTimeStamp ? 16 : 4);
    const std::u16string literal = U16(c.Literal);
    if (api.DBXWritableRow_SetWideString(cmd.Handle(), 0, literal.c_str(), int64_t(literal.size())) != DBXErrNone)
      return "setter: " + cmd.LastMessage();
    cmd.Execute();
    int32_t isNull = 0, i32 = 0;
    TSQLTimeStamp ts{};
    DBXResult rc = dbxType == DBXTypeDate   ? api.DBXRow_GetDate(cmd.Handle(), 1, &i32, &isNull)
                   : dbxType == DBXTypeTime ? api.DBXRow_GetTime(cmd.Handle(), 1, &i32, &isNull)
                                            : api.DBXRow_GetTimeStamp(cmd.Handle(), 1, &ts, &isNull);
    if (rc != DBXErrNone) return "refused: " + cmd.LastMessage();
    return dbxType == DBXTypeDate ? DateText(i32) : dbxType == DBXTypeTime ? TimeText(i32) : TimeStampText(ts);
  } catch (const DbxError& e) {
    return "refused: " + e.Message;
  }
}

std::string Literal(const Case& c) { return "SELECT '" + std::string(c.Literal) + "'::" + c.Type; }

// Compares a value read with what libpq reads under ISO: equal, or refused
// where the oracle's value is one a record cannot hold.
void ExpectRead(const std::string& got, const std::string& want, const std::string& where) {
  if (want == "refused")
    EXPECT_EQ(got.rfind("refused: ", 0), 0u) << where << ": read as " << got;
  else
    EXPECT_EQ(got, want) << where;
}

// The functions the output road calls, one per type.
class OutputFunctions {
public:
  explicit OutputFunctions(PqOracle& pq) : FPq(pq), FName(ProcessName("dbx_ds_out")) {
    for (const char* type : {"date", "time", "timetz", "timestamp", "timestamptz"})
      FPq.Exec("CREATE OR REPLACE FUNCTION " + FName + "_" + type + "(t text, OUT v " + type +
               ") AS $$ SELECT t::" + type + " $$ LANGUAGE sql");
  }
  ~OutputFunctions() {
    for (const char* type : {"date", "time", "timetz", "timestamp", "timestamptz"})
      FPq.Exec("DROP FUNCTION IF EXISTS " + FName + "_" + type + "(text)");
  }
  const std::string& Name() const { return FName; }

private:
  PqOracle& FPq;
  std::string FName;
};

}  // namespace

// Every case under every style, with the session in a zone of one fixed
// offset (where a timestamptz's zone abbreviation stands for it), on every
// road: as libpq reads it under ISO in the client's zone (TZ).
TEST(DbxDateStyles, EveryStyleReadsWhatLibpqReadsUnderIso) {
  REQUIRE_PG_CLUSTER();
  const LocalZone local("Europe/Berlin");
  const std::vector<std::string> want = OracleTexts("Europe/Berlin");
  PqOracle pq;
  const OutputFunctions functions(pq);
  const struct {
    const char* Name;
    Options Opts;
    bool InTransaction;
    bool Output;
  } roads[] = {{"FetchAll on", {}, false, false},
               {"FetchAll off", {{"FetchAll", "False"}}, false, false},
               {"FetchAll off in a transaction", {{"FetchAll", "False"}}, true, false},
               {"output parameter", {}, false, true}};
  for (const char* zone : {"UTC+3", "<+05:30>-05:30"}) {
    for (const auto& road : roads) {
      DbxSession s(DbxConnOptions("kw_trust", road.Opts));
      DBXHandle tx = road.InTransaction ? s.conn.Begin() : nullptr;
      Command(s.conn).ExecuteImmediate(std::string("SET TimeZone = '") + zone + "'");
      for (const char* style : kStyles) {
        Command(s.conn).ExecuteImmediate(std::string("SET DateStyle = '") + style + "'");
        for (size_t i = 0; i < std::size(kCases); ++i) {
          const Case& c = kCases[i];
          const std::string got =
              road.Output ? ReadOutput(s.conn, functions.Name(), c) : ReadColumn(s.conn, Literal(c));
          ExpectRead(got, want[i],
                     std::string(road.Name) + ", " + zone + ", " + style + ": " + c.Type + " '" + c.Literal + "'");
        }
      }
      if (tx) s.conn.Rollback(tx);
    }
  }
}

// A zone with summer time writes a timestamptz's zone as an abbreviation
// (CET, CEST) outside ISO, which does not say the offset: such a value is
// refused naming the style, never read as another instant; under ISO, and
// every other value under every style, reads as libpq reads it.
TEST(DbxDateStyles, ZoneAbbreviationsOfZonesWithSummerTimeAreRefused) {
  REQUIRE_PG_CLUSTER();
  const LocalZone local("Europe/Berlin");
  const std::vector<std::string> want = OracleTexts("Europe/Berlin");
  DbxSession s;
  Command(s.conn).ExecuteImmediate("SET TimeZone = 'Europe/Berlin'");
  for (const char* style : kStyles) {
    Command(s.conn).ExecuteImmediate(std::string("SET DateStyle = '") + style + "'");
    const bool iso = std::string(style).rfind("ISO", 0) == 0;
    for (size_t i = 0; i < std::size(kCases); ++i) {
      const Case& c = kCases[i];
      const std::string got = ReadColumn(s.conn, Literal(c));
      const std::string where = std::string(style) + ": " + c.Type + " '" + c.Literal + "'";
      const bool finite = want[i] != "refused" && std::string(c.Literal).find("infinity") == std::string::npos;
      if (!iso && std::string(c.Type) == "timestamptz" && finite) {
        EXPECT_EQ(got.rfind("refused: ", 0), 0u) << where << ": read as " << got;
        EXPECT_NE(got.find("style"), std::string::npos) << where << ": " << got;
        EXPECT_NE(got.find(std::string("\"") + style + "\""), std::string::npos) << where << ": " << got;
      } else {
        ExpectRead(got, want[i], where);
      }
    }
  }
}

// A role whose defaults are another style and zone: the driver sets ISO at
// connect, and RESET ALL or DISCARD ALL (as connection pools run them)
// bring the role's defaults back, which the server reports; values read
// alike before and after.
TEST(DbxDateStyles, RoleDefaultsBroughtBackByResetAndDiscard) {
  REQUIRE_PG_CLUSTER();
  const LocalZone local("Europe/Berlin");
  const std::vector<std::string> want = OracleTexts("Europe/Berlin");
  PqOracle pq;
  const std::string role = ProcessName("kw_ds_role");
  pq.Exec("DROP ROLE IF EXISTS " + role);
  pq.Exec("CREATE ROLE " + role + " LOGIN");
  pq.Exec("ALTER ROLE " + role + " SET DateStyle = 'SQL, DMY'");
  pq.Exec("ALTER ROLE " + role + " SET TimeZone = 'Etc/GMT-2'");
  {
    DbxSession s(DbxConnOptions(role, {{"FetchAll", "True"}}));
    const struct {
      const char* Sql;
      const char* Style;
    } steps[] = {{"", "ISO, DMY"},  // as connected
                 {"RESET ALL", "SQL, DMY"},
                 {"SET DateStyle = 'ISO'", "ISO, DMY"},
                 {"DISCARD ALL", "SQL, DMY"}};
    for (const auto& step : steps) {
      if (*step.Sql) Command(s.conn).ExecuteImmediate(step.Sql);
      EXPECT_EQ(ReadColumn(s.conn, "SHOW DateStyle"), step.Style) << step.Sql;
      for (size_t i = 0; i < std::size(kCases); ++i)
        ExpectRead(ReadColumn(s.conn, Literal(kCases[i])), want[i],
                   std::string(step.Sql) + ": " + kCases[i].Type + " '" + kCases[i].Literal + "'");
    }
  }
  pq.Exec("DROP ROLE " + role);
}

// The server reports a setting that a statement changed only at the end
// of its text: the rows of a later statement of the same text whose form
// depends on the setting (the order of day and month, a timestamptz's
// offset) are refused, never read with the setting before; forms that say
// everything themselves read; the next statement reads under the new
// setting.
TEST(DbxDateStyles, ChangesWithinOneTextAreNeverReadUnderTheOldSetting) {
  REQUIRE_PG_CLUSTER();
  const LocalZone local("UTC");
  DbxSession s;
  Command(s.conn).ExecuteImmediate("SET DateStyle = 'SQL, MDY'; SET TimeZone = 'UTC'");
  const struct {
    const char* Sql;
    const char* Want;  // nullptr: refused
  } cases[] = {
      {"SET DateStyle = 'SQL, DMY'; SELECT '2024-01-02'::date", nullptr},
      {"SELECT '2024-01-02'::date", "2024-01-02"},
      {"SET DateStyle = 'SQL, MDY'; SELECT '2024-01-02 10:00'::timestamp", nullptr},
      {"SELECT '2024-01-02 10:00'::timestamp", "2024-01-02 10:00:00"},
      {"SET DateStyle = 'ISO'; SELECT '2024-01-02'::date", "2024-01-02"},
      {"SET DateStyle = 'German'; SELECT '2024-01-02'::date", "2024-01-02"},
      {"SET DateStyle = 'Postgres, DMY'; SELECT '2024-01-02 10:00'::timestamp", "2024-01-02 10:00:00"},
      {"SET TimeZone = 'UTC+5'; SELECT '2024-01-02 10:00+00'::timestamptz", nullptr},
      {"SELECT '2024-01-02 10:00+00'::timestamptz", "2024-01-02 10:00:00"},
      {"SET DateStyle = 'SQL, DMY'; SELECT '2024-01-02'::date", nullptr},
      {"SELECT '2024-01-02'::date", "2024-01-02"},
  };
  for (const auto& c : cases) {
    const std::string got = ReadColumn(s.conn, c.Sql);
    if (c.Want) {
      EXPECT_EQ(got, c.Want) << c.Sql;
    } else {
      EXPECT_EQ(got.rfind("refused: ", 0), 0u) << c.Sql << ": read as " << got;
      EXPECT_NE(got.find("which the server reports only at"), std::string::npos) << c.Sql << ": " << got;
    }
  }
}

// A statement that changes DateStyle or TimeZone while it runs (set_config
// in its select list, at a later row, or a function that runs SET) has its
// rows written under both settings, and the server reports the change only
// at the statement's end: a value whose reading depends on the setting is
// never read under the old one. Rows the driver still holds when the report
// arrives (FetchAll on, a cursor's block) are refused whole; a reader of
// rows handed on as they arrive fails at the report. Values that say
// everything themselves (ISO, a binary value) read; the next statement
// reads under the new setting. (The day and month of later rows were read
// swapped, and a timestamptz 3 hours off.)
TEST(DbxDateStyles, AStatementThatChangesTheSettingWhileItRunsIsNeverReadUnderTheOldOne) {
  REQUIRE_PG_CLUSTER();
  const LocalZone local("UTC");
  PqOracle pq;
  const std::string f = ProcessName("dbx_ds_set");
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(d date, g int) RETURNS date LANGUAGE plpgsql AS $$BEGIN IF g = 3 THEN SET DateStyle = 'SQL, DMY'; END "
          "IF; RETURN d; END$$");
  const std::string series = " FROM generate_series(1, 60) g";
  const struct {
    const char* Setting;
    std::string Sql;
  } cases[] = {
      {"DateStyle", "SELECT date '2024-06-01' + g, set_config('DateStyle', 'SQL, DMY', false)" + series},
      {"DateStyle",
       "SELECT date '2024-06-01' + g, CASE WHEN g = 3 THEN set_config('DateStyle', 'SQL, DMY', false) END" + series},
      {"DateStyle", "SELECT " + f + "(date '2024-06-01' + g, g)" + series},
      {"TimeZone",
       "SELECT timestamptz '2024-06-01 12:00:00+00' + g * interval '1 day', set_config('TimeZone', 'UTC+3', false)" +
           series},
  };
  const struct {
    const char* Name;
    Options Opts;
    bool InTransaction;
    bool Parenthesized;  // read from rows sent whole, not a cursor
  } roads[] = {{"FetchAll on", {}, false, false},
               {"FetchAll off", {{"FetchAll", "False"}}, false, false},
               {"FetchAll off in a transaction", {{"FetchAll", "False"}}, true, false},
               {"FetchAll off, rows sent whole", {{"FetchAll", "False"}}, false, true},
               {"Prepared, FetchAll off in a transaction", {{"FetchAll", "False"}, {"Prepared", "True"}}, true, false}};
  for (const auto& road : roads)
    for (const auto& c : cases) {
      const std::string sql = road.Parenthesized ? "(" + c.Sql + ")" : c.Sql;
      SCOPED_TRACE(std::string(road.Name) + ": " + sql);
      DbxSession s(DbxConnOptions("kw_trust", road.Opts));
      DBXHandle tx = road.InTransaction ? s.conn.Begin() : nullptr;
      Command(s.conn).ExecuteImmediate("SET DateStyle = 'SQL, MDY'; SET TimeZone = 'UTC'");
      Command cmd(s.conn);
      int rows = 0;
      std::string failure;
      try {
        cmd.Prepare(sql);
        auto r = cmd.Execute();
        while (r && r->Next()) {
          ++rows;
          const std::string day =
              "2024-" + std::string(rows <= 29 ? "06-" : "07-") +
              (rows <= 29 ? std::to_string(100 + rows + 1).substr(1) : std::to_string(100 + rows - 29).substr(1));
          // Rows handed on as they arrive were read before the report.
          if (road.Parenthesized) continue;
          EXPECT_EQ(r->Get(0).Text.substr(0, 10), day) << "row " << rows;
          if (std::string(c.Setting) == "TimeZone") {
            EXPECT_EQ(r->Get(0).Text.substr(11, 8), "12:00:00") << rows;
          }
        }
      } catch (const DbxError& e) {
        failure = e.Message;
      }
      if (road.Parenthesized) {
        EXPECT_NE(failure, "") << rows << " rows";
      }
      if (!failure.empty()) {
        EXPECT_NE(failure.find(c.Setting), std::string::npos) << failure;
      }
      // The next statement reads under the setting the server now reports.
      Command after(s.conn);
      auto next = after.ExecuteImmediate("SELECT date '2024-06-02', timestamptz '2024-06-01 12:00:00+00'");
      ASSERT_TRUE(next && next->Next());
      EXPECT_EQ(next->Get(0).Text, "2024-06-02");
      EXPECT_EQ(next->Get(1).Text.substr(0, 19), "2024-06-01 12:00:00");
      if (tx) s.conn.Rollback(tx);
    }
  pq.Exec("DROP FUNCTION " + f + "(date, int)");
}
