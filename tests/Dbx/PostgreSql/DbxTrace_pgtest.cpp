// Tracing through the dlopen client: the framework callback's categories
// and texts, and what the Tracelet monitor receives (the test monitor of
// tests/support). The monitor client is process-wide, so every test runs in
// its own process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "support/DbxTestKit.h"
#include "support/EchoFunctions.h"
#include "support/PgTestEnv.h"
#include "support/TestMonitor.h"

using namespace dbxclient;
using namespace kwtest;

namespace {

std::string Host() { return PgEnv().host; }

bool Has(const std::vector<TraceEvent>& events, int32_t category, const std::string& text) {
  for (const auto& e : events)
    if (e.Category == category && e.Text.find(text) != std::string::npos) return true;
  return false;
}

// The monitor client connects on the first event. When that attempt takes
// longer than its bound (a second; a loaded machine may need more), the
// client drops events until it tries again after the reconnect interval.
// So a test that checks what the monitor receives first sends events of
// another traced connection until the monitor has a message.
bool SendUntilTheMonitorHearsUs(Connection& traced, const TestMonitor& monitor) {
  const auto heard = [](const std::vector<MonConnection>& cs) {
    for (const auto& c : cs)
      if (!c.Messages.empty()) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Command cmd(traced);
  do {
    cmd.ExecuteImmediate("SELECT 1");
  } while (!monitor.WaitFor(heard, std::chrono::milliseconds(200)) && std::chrono::steady_clock::now() < deadline);
  return monitor.WaitFor(heard, std::chrono::milliseconds(0));
}

// Options of a connection whose events go to the test monitor, and extra ones.
Options MonitoredOptions(const TestMonitor& monitor, const Options& extra = {}) {
  Options options = {{"TraceletHost", "127.0.0.1"}, {"TraceletPort", std::to_string(monitor.Port())}};
  options.insert(options.end(), extra.begin(), extra.end());
  return DbxConnOptions("kw_trust", options);
}

// A traced connection whose events go to a test monitor of its own.
struct MonitoredConnection {
  MonitoredConnection() {
    monitor.Start();
    conn.ConnectOrThrow(MonitoredOptions(monitor));
    conn.EnableTrace();
  }
  TestMonitor monitor;
  Driver driver{DbxLib()};
  Connection conn{driver};
};

// Two traced connections whose events go to one test monitor, which has
// heard them: on each road, values written into the text and the extended
// protocol (Prepared=True).
struct MonitoredRoads {
  MonitoredRoads() {
    monitor.Start();
    simple.ConnectOrThrow(MonitoredOptions(monitor));
    extended.ConnectOrThrow(MonitoredOptions(monitor, {{"Prepared", "True"}}));
    simple.EnableTrace();
    extended.EnableTrace();
  }
  TestMonitor monitor;
  Driver driver{DbxLib()};
  Connection simple{driver}, extended{driver};
};

// Runs a last statement and waits until the monitor has it, and with it
// every event sent before.
bool MonitorCaughtUp(Connection& conn, const TestMonitor& monitor) {
  Command(conn).ExecuteImmediate("SELECT 'done'");
  return monitor.WaitFor([&](const std::vector<MonConnection>& cs) {
    for (const auto& mc : cs)
      for (const auto& msg : mc.Messages)
        if (msg.SQL.find("'done'") != std::string::npos) return true;
    return false;
  });
}
bool MonitorCaughtUp(MonitoredConnection& m) { return MonitorCaughtUp(m.conn, m.monitor); }

// Runs a statement: at once without values, else prepared with the values
// as parameters in order (strings set as strings, BLOBs and bytes as
// bytes). The export's result.
struct TypedValue {
  int32_t Type;
  std::string Bytes;
  int32_t SubType = 0;
};
using StringValues = std::vector<TypedValue>;
DBXResult RunStatement(Connection& conn, const std::string& sql, const StringValues& values = {}) {
  Command cmd(conn);
  if (values.empty()) {
    return cmd.Try([&](const DbxApi& a, DBXHandle h) {
      DBXHandle reader = nullptr;
      return a.DBXCommand_ExecuteImmediate(h, U16(sql).c_str(), &reader);
    });
  }
  cmd.Prepare(sql);
  const auto& api = DbxLib().Api();
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& [type, v, subType] = values[i];
    cmd.Describe(int32_t(i), DBXParameterDirectionIn, type, subType, 100);
    const bool bytes = type == DBXTypeBlob || type == DBXTypeBytes || type == DBXTypeVarBytes;
    EXPECT_EQ(bytes ? api.DBXWritableRow_SetBytes(cmd.Handle(), int32_t(i), 0, v.data(), int64_t(v.size()), 0)
                    : api.DBXWritableRow_SetString(cmd.Handle(), int32_t(i), v.data(), int64_t(v.size())),
              DBXErrNone)
        << cmd.LastMessage();
  }
  return cmd.Try([](const DbxApi& a, DBXHandle h) {
    DBXHandle reader = nullptr;
    return a.DBXCommand_Execute(h, &reader);
  });
}

}  // namespace

TEST(DbxTrace, CallbackCategoriesAndTexts) {
  REQUIRE_PG_CLUSTER();
  Driver d(DbxLib());
  Connection conn(d);
  conn.EnableTrace();
  conn.ConnectOrThrow(DbxConnOptions("kw_scram", {{"Prepared", "True"}}));
  {
    Command cmd(conn);
    cmd.Prepare("SELECT ? + 1 AS v");
    cmd.Describe(0, DBXParameterDirectionIn, DBXTypeInt32);
    ASSERT_EQ(DbxLib().Api().DBXWritableRow_SetInt32(cmd.Handle(), 0, 41), DBXErrNone);
    cmd.Execute();
    DBXHandle out = nullptr;
    const std::u16string bad = U16("SELECT 1/0");
    EXPECT_EQ(DbxLib().Api().DBXCommand_ExecuteImmediate(cmd.Handle(), bad.c_str(), &out), DBXErrDriverException);
    DBXHandle tx = conn.Begin();
    conn.Commit(tx);
    cmd.ExecuteImmediate("DO $$BEGIN RAISE NOTICE 'first'; RAISE NOTICE 'second'; END$$");
  }
  conn.Close();
  const auto ev = conn.TraceEvents();
  EXPECT_TRUE(Has(ev, DBXTraceConnect, "Connect: user \"kw_scram\", server \"" + Host() + "\""));
  EXPECT_TRUE(Has(ev, DBXTracePrepare, "Prepare: SELECT :1 + 1 AS v"));
  EXPECT_TRUE(Has(ev, DBXTraceExecute, "Execute: "));
  EXPECT_TRUE(Has(ev, DBXTraceExecute, ":1 (Int32,IN) = 41"));
  EXPECT_TRUE(Has(ev, DBXTraceError, "Error: "));
  EXPECT_TRUE(Has(ev, DBXTraceError, "division by zero"));
  EXPECT_TRUE(Has(ev, DBXTraceTransaction, "Begin transaction: user \"kw_scram\""));
  EXPECT_TRUE(Has(ev, DBXTraceTransaction, "Commit: user \"kw_scram\""));
  EXPECT_TRUE(Has(ev, DBXTraceMisc, "Notice: first"));
  EXPECT_TRUE(Has(ev, DBXTraceMisc, "Notice: second"));
  EXPECT_TRUE(Has(ev, DBXTraceConnect, "Disconnect: user \"kw_scram\""));
  // Notices in their order; the password nowhere.
  size_t first = 0, second = 0;
  for (size_t i = 0; i < ev.size(); ++i) {
    if (ev[i].Text == "Notice: first") first = i;
    if (ev[i].Text == "Notice: second") second = i;
    EXPECT_EQ(ev[i].Text.find("kwpass"), std::string::npos) << ev[i].Text;
  }
  EXPECT_LT(first, second);
}

// The execute text: the provider command's statement and a line per
// parameter, "(type[length],direction) = value", each ending in " \r\n".
TEST(DbxTrace, ExecuteTextsWithTheirParameterLines) {
  REQUIRE_PG_CLUSTER();
  Driver d(DbxLib());
  Connection conn(d);
  conn.EnableTrace();
  conn.ConnectOrThrow(DbxConnOptions());
  const auto& api = DbxLib().Api();
  {
    Command cmd(conn);
    cmd.ExecuteImmediate("SELECT 1");
    cmd.Prepare("SELECT ?::text AS a, ?::int AS b, ?::text AS c, ? AS d, ?::text AS e");
    cmd.Describe(0, DBXParameterDirectionIn, DBXTypeString);
    cmd.Describe(1, DBXParameterDirectionIn, DBXTypeInt32);
    cmd.Describe(2, DBXParameterDirectionIn, DBXTypeString);
    cmd.Describe(3, DBXParameterDirectionUnknown, DBXTypeInt32);
    cmd.Describe(4, DBXParameterDirectionIn, DBXTypeString);
    ASSERT_EQ(api.DBXWritableRow_SetString(cmd.Handle(), 0, "abc", 3), DBXErrNone) << cmd.LastMessage();
    ASSERT_EQ(api.DBXWritableRow_SetNull(cmd.Handle(), 1), DBXErrNone) << cmd.LastMessage();
    ASSERT_EQ(api.DBXWritableRow_SetNull(cmd.Handle(), 2), DBXErrNone) << cmd.LastMessage();
    ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 3, 7), DBXErrNone) << cmd.LastMessage();
    ASSERT_EQ(api.DBXWritableRow_SetString(cmd.Handle(), 4, "it's", 4), DBXErrNone) << cmd.LastMessage();
    cmd.Execute();
  }
  std::vector<std::string> executes;
  for (const auto& e : conn.TraceEvents())
    if (e.Category == DBXTraceExecute) executes.push_back(e.Text);
  ASSERT_EQ(executes.size(), 2u);
  EXPECT_EQ(executes[0], "Execute: SELECT 1\r\n");
  EXPECT_EQ(executes[1],
            "Execute: SELECT $1::text AS a, $2::int AS b, $3::text AS c, $4 AS d, $5::text AS e\r\n"
            ":1 (String[3],IN) = 'abc' \r\n"
            ":2 (Int32,IN) = <NULL> \r\n"
            ":3 (String,IN) = <NULL> \r\n"
            ":4 (Int32) = 7 \r\n"
            ":5 (String[4],IN) = 'it''s' \r\n");  // a literal as SQL writes it
}

// BLOB and memo parameters show their size in bytes, not their contents.
TEST(DbxTrace, BlobMemoAndCursorParameterTexts) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string f = ProcessName("dbx_trc");
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "() RETURNS refcursor AS $$ DECLARE c refcursor := 'kw_trace_cur'; BEGIN OPEN c FOR SELECT 1; RETURN c; "
          "END $$ LANGUAGE plpgsql");
  DbxSession s;
  s.conn.EnableTrace();
  const auto& api = DbxLib().Api();
  {
    Command cmd(s.conn);
    cmd.Prepare("SELECT length(?::bytea) AS a, length(?::text) AS b, length(?::text) AS c");
    cmd.Describe(0, DBXParameterDirectionIn, DBXTypeBlob, DBXSubTypeBinary);
    cmd.Describe(1, DBXParameterDirectionIn, DBXTypeBlob, DBXSubTypeMemo);
    cmd.Describe(2, DBXParameterDirectionIn, DBXTypeBlob, DBXSubTypeWide);
    const char16_t wide[] = u"wide";
    ASSERT_EQ(api.DBXWritableRow_SetBytes(cmd.Handle(), 0, 0, "\x01\x02\x03", 3, 0), DBXErrNone) << cmd.LastMessage();
    ASSERT_EQ(api.DBXWritableRow_SetBytes(cmd.Handle(), 1, 0, "hello", 5, 0), DBXErrNone) << cmd.LastMessage();
    ASSERT_EQ(api.DBXWritableRow_SetBytes(cmd.Handle(), 2, 0, wide, 8, 0), DBXErrNone) << cmd.LastMessage();
    auto r = cmd.Execute();
    ASSERT_TRUE(r && r->Next()) << cmd.LastMessage();
  }
  DBXHandle tx = s.conn.Begin();
  {
    Command cmd(s.conn, "Dbx.StoredProcedure");
    cmd.Prepare(f);
    cmd.Describe(0, DBXParameterDirectionReturn, DBXTypeCursor);
    auto r = cmd.Execute();
    ASSERT_TRUE(r) << cmd.LastMessage();
  }
  s.conn.Commit(tx);
  std::vector<std::string> executes;
  for (const auto& e : s.conn.TraceEvents())
    if (e.Category == DBXTraceExecute) executes.push_back(e.Text);
  ASSERT_GE(executes.size(), 2u);
  EXPECT_NE(
      executes[0].find(":1 (Blob,IN) = <BLOB:3> \r\n:2 (Memo,IN) = <MEMO:5> \r\n:3 (WideMemo,IN) = <MEMO:8> \r\n"),
      std::string::npos)
      << executes[0];
  std::string all;
  for (const auto& e : executes) all += e + "|";
  // A result cursor is null until the call has run.
  EXPECT_NE(all.find("()\r\n:1 (Cursor,RESULT) = <NULL> \r\n"), std::string::npos) << all;
  pq.Exec("DROP FUNCTION " + f);
}

// A password written into a statement reaches the trace callback and the
// monitor masked, in every form of literal the server reads, when code the
// statement holds sets it (a DO block building the statement, at any depth;
// a user mapping's "password" option), in a connection string and when a
// parameter carries it.
TEST(DbxTrace, PasswordsReachTheCallbackAndTheMonitorMasked) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string role = ProcessName("dbx_pw"), server = ProcessName("dbx_pw_srv");
  pq.Exec("DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role);
  // A wrapper without validator takes any option.
  pq.Exec("DROP FOREIGN DATA WRAPPER IF EXISTS " + server + " CASCADE; CREATE FOREIGN DATA WRAPPER " + server +
          "; CREATE SERVER " + server + " FOREIGN DATA WRAPPER " + server + "; CREATE USER MAPPING FOR " + role +
          " SERVER " + server);
  const std::string table = ProcessName("dbx_pw_t");
  pq.Exec("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table + " (id int, db_password text, pw text)");
  MonitoredConnection traced;
  Connection& conn = traced.conn;
  ASSERT_TRUE(SendUntilTheMonitorHearsUs(conn, traced.monitor));
  const size_t before = conn.TraceEvents().size();
  const std::string head = "ALTER ROLE " + role + " ";
  const char* literals[] = {
      "PASSWORD 'sEcret01'",
      "PASSWORD E'sEcret\\060\\062'",
      "PASSWORD U&'sEcret\\0030\\0033'",
      "PASSWORD $$sEcret04$$",
      "PASSWORD $pw$sEcret05$pw$",
      "PASSWORD /* the new one */ 'sEcret06'",
      "PASSWORD -- the new one\n'sEcret07'",
      "PASSWORD\n'sEcret08'",
      "PASSWORD 'sEcret09a'\n'sEcret09b'",
      "ENCRYPTED PASSWORD 'sEcret10' VALID UNTIL 'infinity'",
  };
  std::vector<std::string> statements;
  for (const char* literal : literals) statements.push_back(head + literal);
  const std::string mapping = "ALTER USER MAPPING FOR " + role + " SERVER " + server + " OPTIONS ";
  statements.insert(statements.end(),
                    {"DO $$BEGIN EXECUTE format('ALTER ROLE %I PASSWORD %L', '" + role + "', 'sEcret12'); END$$",
                     "DO $$BEGIN EXECUTE 'ALTER ROLE " + role + " PASSWORD ' || quote_literal('sEcret13'); END$$",
                     "DO $$DECLARE p text := 'sEcret14'; BEGIN EXECUTE 'ALTER ROLE " + role +
                         " PASSWORD ' || quote_literal(p); END$$",
                     mapping + "(ADD \"password\" 'sEcret15')", mapping + "(SET \"password\" 'sEcret16')",
                     "DO $a$BEGIN EXECUTE 'DO $b$BEGIN EXECUTE ''DO $c$BEGIN EXECUTE ''''ALTER ROLE " + role +
                         " PASSWORD ''''''''sEcret17''''''''''''; END$c$''; END$b$'; END$a$",
                     "SELECT length('host=127.0.0.1 password=sEcret19 dbname=kwtest')",
                     "SELECT length('postgresql://u:sEcret20@127.0.0.1/kwtest')",
                     "SELECT length('postgres://u:sEcret21@127.0.0.1:5432/kwtest?sslmode=disable')",
                     // the value in a later literal
                     "SELECT length('host=127.0.0.1 password=' || 'sEcret22')",
                     "SELECT length(format('host=127.0.0.1 password=%s', 'sEcret23'))",
                     // assigned to a name ending in password
                     "SET kw.password = 'sEcret24'", "SELECT set_config('kw.password', 'sEcret25', false)",
                     // landing in a password column, compared with one, or through a function's call
                     "INSERT INTO " + table + " (id, db_password) VALUES (1, 'sEcret28')",
                     "INSERT INTO " + table + " (id, db_password) SELECT 2, 'sEcret29'",
                     "UPDATE " + table + " SET (db_password, pw) = ('sEcret30', 'x') WHERE id = 1",
                     "UPDATE " + table + " SET db_password = md5('sEcret31') WHERE id = 2",
                     "SELECT count(*) FROM " + table + " WHERE 'sEcret30' = db_password"});
  for (const std::string& sql : statements) {
    Command cmd(conn);
    cmd.ExecuteImmediate(sql);
  }
  ASSERT_EQ(RunStatement(conn, head + "PASSWORD ?", {{DBXTypeString, "sEcret11"}}), DBXErrNone);
  // A value whose text sets or holds a password, for a statement without
  // the keyword, judged alike whatever its type.
  const std::string values[] = {head + "PASSWORD 'sEcret18'", "postgresql://u:sEcret26@127.0.0.1/kwtest",
                                "it's password 'sEcret27'"};
  const int32_t types[] = {DBXTypeString, DBXTypeWideString};
  for (const int32_t type : types)
    for (const std::string& v : values) ASSERT_EQ(RunStatement(conn, "SELECT length(?)", {{type, v}}), DBXErrNone);
  // The server took them.
  EXPECT_EQ(pq.Value("SELECT rolpassword IS NOT NULL FROM pg_authid WHERE rolname = '" + role + "'"), "t");
  EXPECT_EQ(pq.Value("SELECT array_to_string(umoptions, ',') FROM pg_user_mappings WHERE srvname = '" + server + "'"),
            "password=sEcret16");
  ASSERT_TRUE(MonitorCaughtUp(traced));
  int executes = 0;
  const auto events = conn.TraceEvents();
  for (size_t i = 0; i < events.size(); ++i) {
    const TraceEvent& e = events[i];
    EXPECT_EQ(e.Text.find("sEcret"), std::string::npos) << e.Text;
    // the statements above, not those that reached the monitor first
    if (i < before || e.Category != DBXTraceExecute || e.Text.find("'done'") != std::string::npos) continue;
    ++executes;
    EXPECT_NE(e.Text.find("********"), std::string::npos) << e.Text;
  }
  EXPECT_EQ(executes, static_cast<int>(statements.size() + 1 + std::size(types) * std::size(values)));
  int monitored = 0;
  for (const auto& mc : traced.monitor.Connections())
    for (const auto& m : WithoutPings(mc)) {
      monitored += m.Description.find("********") != std::string::npos;
      for (const std::string* text : {&m.SQL, &m.Description, &m.ErrorText})
        EXPECT_EQ(text->find("sEcret"), std::string::npos) << *text;
      for (const auto& p : m.Params) EXPECT_EQ(p.Value.find("sEcret"), std::string::npos) << p.Value;
    }
  EXPECT_GE(monitored, executes);
  EXPECT_EQ(pq.Value("SELECT string_agg(db_password, ',' ORDER BY id) FROM " + table),
            "sEcret30,2fef875ae09c47f19bc556759aafcd07");
  pq.Exec("DROP FOREIGN DATA WRAPPER " + server + " CASCADE; DROP ROLE " + role + "; DROP TABLE " + table);
}

// One rule through the exports: a text that mentions a password anywhere (a
// column, a setting, a comment, a literal, a parameter value) shows every
// literal and parameter value masked, in the callback's lines and in the
// monitor's messages, and of its error only the severity and SQLSTATE; a
// text that mentions none is shown as written, its error whole.
TEST(DbxTrace, TextsThatMentionAPasswordAreMaskedWhole) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string role = ProcessName("dbx_pw_rule"), t = ProcessName("dbx_pw_rule_t");
  pq.Exec("DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role);
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t +
          " (id int, name text, user_password text, db_password text, passwd text, password_hash text)");
  pq.Exec("INSERT INTO " + t + " (id) VALUES (1)");
  MonitoredConnection traced;
  Connection& conn = traced.conn;
  ASSERT_TRUE(SendUntilTheMonitorHearsUs(conn, traced.monitor));
  const size_t before = conn.TraceEvents().size();
  const struct {
    std::string sql;
    StringValues values = {};       // given: the command is prepared
    const char* failure = nullptr;  // the error's SQLSTATE, which the trace still shows
  } cases[] = {
      {"UPDATE " + t + " SET user_password = 'sEcret01a' || 'sEcret01b' WHERE id = 1"},
      {"UPDATE " + t + " SET user_password = (SELECT 'sEcret02') WHERE id = 1"},
      {"SELECT count(*) FROM " + t +
       " WHERE user_password IN ('sEcret03') OR user_password LIKE 'sEcret04%' OR user_password <> 'sEcret05'"},
      {"INSERT INTO " + t + " (id, user_password) OVERRIDING SYSTEM VALUE VALUES (2, 'sEcret06')"},
      {"INSERT INTO " + t + " (name, password_hash) VALUES ('bob', md5('sEcret07' || 'salt'))"},
      {"UPDATE " + t + " SET passwd = 'sEcret08' WHERE id = 1"},
      {"UPDATE " + t + " SET name = 'sEcret09' WHERE id = 1 -- the new password"},
      {"UPDATE " + t + " SET user_password = ? WHERE id = 1", {{DBXTypeString, "sEcret11"}}},
      {"INSERT INTO " + t + " (id, user_password) VALUES (3, ?)", {{DBXTypeWideString, "sEcret12"}}},
      {"SELECT count(*) FROM " + t + " WHERE db_password = ?", {{DBXTypeString, "sEcret13"}}},
      {"SELECT set_config('kw.password', ?, false)", {{DBXTypeWideString, "sEcret14"}}},
      {"SELECT length(?)", {{DBXTypeString, "postgresql://u:sEcret15@127.0.0.1/kwtest"}}},
      {"ALTER ROLE " + role + " PASSWORD \"sEcret16\"", {}, "42601"},
      {"COPY (SELECT 1) TO PROGRAM 'PGPASSWORD=sEcret17 false'", {}, "38000"},
      {"SELECT set_config(setting_name => 'kw.password', new_value => 'sEcret18', is_local => false)", {}, "42883"},
      {"UPDATE " + t + " SET id = ? WHERE user_password IS NULL", {{DBXTypeString, "sEcret19"}}, "22P02"},
      {"SELECT ?::int", {{DBXTypeWideString, "postgresql://u:sEcret20@127.0.0.1/kwtest"}}, "22P02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_EQ(RunStatement(conn, c.sql, c.values), c.failure ? DBXErrDriverException : DBXErrNone);
    if (c.failure) {
      // What kind of failure it was is still said; nothing of its message.
      EXPECT_EQ(conn.TraceEvents().back().Text, std::string("Error: ERROR ") + c.failure + ": ********");
    }
  }
  // The server took the values.
  EXPECT_EQ(pq.Value("SELECT string_agg(concat_ws(',', id, name, user_password, passwd), ';' ORDER BY id) FROM " + t),
            "1,sEcret09,sEcret11,sEcret08;2,sEcret06;3,sEcret12;bob");
  // Texts without a password, as written: the statement, a parameter, an error.
  ASSERT_EQ(RunStatement(conn, "SELECT 'kept' AS k"), DBXErrNone);
  ASSERT_EQ(RunStatement(conn, "SELECT length(?)", {{DBXTypeString, "kept value"}}), DBXErrNone);
  ASSERT_EQ(RunStatement(conn, "SELECT 'kept'::int"), DBXErrDriverException);
  const auto events = conn.TraceEvents();
  EXPECT_TRUE(Has(events, DBXTraceExecute, "Execute: SELECT 'kept' AS k\r\n"));
  EXPECT_TRUE(Has(events, DBXTraceExecute, ":1 (String[10],IN) = 'kept value' \r\n"));
  EXPECT_TRUE(Has(events, DBXTraceError, "invalid input syntax for type integer: \"kept\""));
  ASSERT_TRUE(MonitorCaughtUp(traced));
  int masked = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Text.find("sEcret"), std::string::npos) << events[i].Text;
    masked +=
        i >= before && events[i].Category == DBXTraceExecute && events[i].Text.find("********") != std::string::npos;
  }
  EXPECT_EQ(masked, static_cast<int>(std::size(cases)));
  int monitoredMasked = 0;
  bool keptSql = false;
  std::vector<std::string> errors, monitoredErrors;
  for (const auto& e : events)
    if (e.Category == DBXTraceError) errors.push_back(e.Text.substr(std::string("Error: ").size()));
  for (const auto& mc : traced.monitor.Connections())
    for (const auto& m : WithoutPings(mc)) {
      bool shown = false;
      for (const std::string* text : {&m.SQL, &m.Description, &m.ErrorText}) {
        EXPECT_EQ(text->find("sEcret"), std::string::npos) << *text;
        shown = shown || text->find("********") != std::string::npos;
      }
      for (const auto& p : m.Params) EXPECT_EQ(p.Value.find("sEcret"), std::string::npos) << p.Value;
      monitoredMasked += m.Type == 4 && m.EventType == 10 && shown;
      if (m.Type == 5 && m.Failed == 1) monitoredErrors.push_back(m.ErrorText);
      keptSql = keptSql || m.SQL == "SELECT 'kept' AS k";
    }
  EXPECT_EQ(monitoredMasked, static_cast<int>(std::size(cases)));
  EXPECT_TRUE(keptSql);
  // The monitor gets the errors the callback gets.
  std::sort(errors.begin(), errors.end());
  std::sort(monitoredErrors.begin(), monitoredErrors.end());
  EXPECT_EQ(monitoredErrors, errors);
  pq.Exec("DROP ROLE " + role + "; DROP TABLE " + t);
}

namespace {

// Every text a traced connection showed: the callback's and the monitor's.
std::vector<std::string> EverythingShown(const Connection& conn, const TestMonitor& monitor) {
  std::vector<std::string> shown;
  for (const auto& e : conn.TraceEvents()) shown.push_back(e.Text);
  for (const auto& mc : monitor.Connections())
    for (const auto& m : WithoutPings(mc)) {
      shown.insert(shown.end(), {m.SQL, m.Description, m.ErrorText});
      for (const auto& p : m.Params) shown.push_back(p.Value);
    }
  return shown;
}

}  // namespace

// A text is judged as the server reads it, and what the server sends back
// for a sensitive text (its error, its notices) is masked whole, severity
// and SQLSTATE kept: the server echoes values decoded, joined and quoted
// anew. A notice or error whose own message names a password is masked so
// too. On both roads: values written into the text, and the extended
// protocol (Prepared=True). The caller's own message stays whole.
TEST(DbxTrace, WhatTheServerSaysOfASensitiveTextIsMaskedWhole) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const EchoFunctions echo(pq);
  const std::string &check = echo.Check, &note = echo.Note, &plainNote = echo.PlainNote;
  const std::string role = ProcessName("dbx_mask_role");
  pq.Exec("DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role);
  enum Outcome { ok, error, notice };
  const struct {
    std::string sql;
    StringValues values = {};
    Outcome outcome = ok;
  } cases[] = {
      // Errors that echo a literal's value written another way.
      {"SELECT " + check + "('it''s S3cr3t')", {}, error},
      {"SELECT " + check + "(E'S3cr3t\\x41')", {}, error},
      {"SELECT " + check + "(U&'S3\\0063r3t')", {}, error},
      {"SELECT " + check + "('S3c'\n'r3t')", {}, error},
      {"SELECT " + check + "(E'x.\\'S3cr3t')", {}, error},
      {"DO $$BEGIN RAISE EXCEPTION 'bad password %', 'S3cr3t'; END$$", {}, error},
      // Texts that name a password only as the server reads them.
      {"SELECT set_config(E'kw.pass\\x77ord', 'S3cr3t', false)"},
      {"SELECT set_config('kw.pass'\n'word', 'S3cr3t', false)"},
      {"SELECT 'S3cr3t' AS U&\"pass\\0077ord\""},
      {"SELECT length('postgresql://bob:S3c?cr3t@db/app')"},
      // Values of every type that carries text or bytes.
      // (A prepare, traced before the values exist, shows the literal.)
      {"SELECT length(?), 'V4lue'", {{DBXTypeBlob, "password!", DBXSubTypeMemo}}},
      {"SELECT length(?), 'V4lue'", {{DBXTypeBytes, "my passwd"}}},
      {"SELECT " + check + "(?)", {{DBXTypeBlob, "S3cr3t", DBXSubTypeMemo}}, error},
      {"SELECT " + check + "(?)", {{DBXTypeVarBytes, "S3cr3t"}}, error},
      // Notices: of a sensitive text, or naming a password themselves (the
      // text that names none is shown).
      {"SELECT " + note + "('S3cr3t')", {}, notice},
      {"SELECT " + plainNote + "('V4lue')", {}, notice},
      // Role statements, whatever the token after PASSWORD is.
      {"ALTER ROLE " + role + " PASSWORD 'ab''S3cr3t'"},
      {"ALTER ROLE " + role + " PASSWORD $t$S3cr3t$t$"},
      {"CREATE FUNCTION pg_temp.f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1 AS case; END; ALTER ROLE " + role +
           " PASSWORD \"S3cr3t\"",
       {},
       error},
  };
  MonitoredRoads roads;
  Connection &simple = roads.simple, &extended = roads.extended;
  const TestMonitor& monitor = roads.monitor;
  ASSERT_TRUE(SendUntilTheMonitorHearsUs(simple, monitor));
  for (Connection* conn : {&simple, &extended}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.sql);
      const size_t before = conn->TraceEvents().size();
      Command cmd(*conn);
      if (c.values.empty()) {
        const DBXResult r = cmd.Try([&](const DbxApi& a, DBXHandle h) {
          DBXHandle reader = nullptr;
          return a.DBXCommand_ExecuteImmediate(h, U16(c.sql).c_str(), &reader);
        });
        ASSERT_EQ(r, c.outcome == error ? DBXErrDriverException : DBXErrNone) << cmd.LastMessage();
        // The caller's own message is the server's, whole.
        if (c.outcome == error && c.sql.find("x.") != std::string::npos) {
          EXPECT_NE(cmd.LastMessage().find("weak: x.'S3cr3t"), std::string::npos) << cmd.LastMessage();
        }
      } else {
        ASSERT_EQ(RunStatement(*conn, c.sql, c.values), c.outcome == error ? DBXErrDriverException : DBXErrNone);
      }
      const auto events = conn->TraceEvents();
      bool executed = false, masked = false;
      for (size_t i = before; i < events.size(); ++i) {
        executed = executed || events[i].Category == DBXTraceExecute;
        const std::string& t = events[i].Text;
        if (events[i].Category != DBXTracePrepare && c.sql.find(plainNote + "(") == std::string::npos) {
          EXPECT_EQ(t.find("V4lue"), std::string::npos) << t;
        }
        if (c.outcome == error && events[i].Category == DBXTraceError)
          masked = t.rfind("Error: ERROR ", 0) == 0 && t.size() == 28 && t.ends_with(": ********");
        if (c.outcome == notice && t == "Notice: NOTICE 00000: ********") masked = true;
      }
      EXPECT_TRUE(executed);
      if (c.outcome != ok) {
        EXPECT_TRUE(masked);
      }
    }
  }
  ASSERT_TRUE(MonitorCaughtUp(extended, monitor));
  std::vector<std::string> shown = EverythingShown(simple, monitor);
  for (const auto& e : extended.TraceEvents()) shown.push_back(e.Text);
  for (const std::string& text : shown) {
    EXPECT_EQ(text.find("cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("S3c?"), std::string::npos) << text;
  }
  pq.Exec("DROP ROLE " + role);
}

// With FetchAll off a sensitive statement's rows, and the notices its
// function raises for them, arrive as its reader fetches: they are masked
// until the reader closes, and a notice after that shows.
TEST(DbxTrace, NoticesOfASensitiveTextAreMaskedWhileItsReaderReads) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const EchoFunctions echo(pq);
  DbxSession s(DbxConnOptions("kw_trust", {{"FetchAll", "False"}, {"RowsetSize", "10"}}));
  s.conn.EnableTrace();
  size_t rows = 0;
  {
    Command cmd(s.conn);
    auto r = cmd.ExecuteImmediate("SELECT " + echo.Note + "('S3cr3t' || x) FROM generate_series(1, 100) x");
    ASSERT_TRUE(r);
    while (r->Next()) ++rows;
    r->Close();
    Command(s.conn).ExecuteImmediate("DO $$BEGIN RAISE NOTICE 'after'; END$$");
  }
  EXPECT_EQ(rows, 100u);
  int masked = 0;
  for (const auto& e : s.conn.TraceEvents()) {
    EXPECT_EQ(e.Text.find("S3cr3t"), std::string::npos) << e.Text;
    masked += e.Text == "Notice: NOTICE 00000: ********";
  }
  EXPECT_EQ(masked, 100);
  EXPECT_TRUE(Has(s.conn.TraceEvents(), DBXTraceMisc, "Notice: after"));
}

// The notices of a sensitive reader's rows are its own whenever they are
// read: with FetchAll off and another reader holding the cursor session,
// it streams on the connection's own session, and the rest of its rows
// (with their notices) is read when its command is closed first, when its
// reader is, or when a later statement runs meanwhile. Each way, on both
// roads, every notice reaches the callback and the monitor masked.
TEST(DbxTrace, NoticesOfASensitiveReaderAreMaskedWhateverEndsIt) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string f = ProcessName("kw_every");
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(g int, p text) RETURNS int LANGUAGE plpgsql AS $$BEGIN IF g % 20000 = 0 THEN RAISE NOTICE 'at %: %', g, p; "
          "END IF; RETURN g; END$$");
  enum End { commandFirst, readerFirst, laterStatement };
  TestMonitor monitor;
  monitor.Start();
  Driver d(DbxLib());
  std::vector<std::unique_ptr<Connection>> conns;
  for (const char* prepared : {"False", "True"})
    for (const End end : {commandFirst, readerFirst, laterStatement}) {
      SCOPED_TRACE(std::string("Prepared=") + prepared + ", end " + std::to_string(end));
      conns.push_back(std::make_unique<Connection>(d));
      Connection& conn = *conns.back();
      conn.ConnectOrThrow(MonitoredOptions(monitor, {{"FetchAll", "False"}, {"Prepared", prepared}}));
      conn.EnableTrace();
      if (conns.size() == 1) {
        ASSERT_TRUE(SendUntilTheMonitorHearsUs(conn, monitor));
      }
      Command holder(conn);
      auto held = holder.ExecuteImmediate("SELECT g FROM generate_series(1, 1000) g");
      ASSERT_TRUE(held && held->Next());
      auto cmd = std::make_unique<Command>(conn);
      auto r = cmd->ExecuteImmediate("SELECT " + f + "(g, 'S3cr3t') AS password FROM generate_series(1, 200000) g");
      ASSERT_TRUE(r && r->Next());
      if (end == laterStatement) Command(conn).ExecuteImmediate("SELECT 'later'");
      if (end != commandFirst) r->Close();
      cmd.reset();
      int masked = 0;
      for (const auto& e : conn.TraceEvents()) {
        EXPECT_EQ(e.Text.find("S3cr3t"), std::string::npos) << e.Text;
        masked += e.Text == "Notice: NOTICE 00000: ********";
      }
      EXPECT_EQ(masked, 10);
    }
  ASSERT_TRUE(MonitorCaughtUp(*conns.back(), monitor));
  int notices = 0;
  for (const auto& mc : monitor.Connections())
    for (const auto& m : WithoutPings(mc)) {
      for (const std::string* text : {&m.SQL, &m.Description, &m.ErrorText})
        EXPECT_EQ(text->find("S3cr3t"), std::string::npos) << *text;
      notices += m.Type == 4 && m.Description == "Notice: NOTICE 00000: ********";
    }
  EXPECT_EQ(notices, 60);
  pq.Exec("DROP FUNCTION " + f + "(int, text)");
}

// A statement sent while the connection had no callback was not judged:
// the notices of its rows read once one is installed are masked, though its
// text names no password.
TEST(DbxTrace, NoticesOfAStatementSentUntracedAreMasked) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string f = ProcessName("kw_every_untraced");
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(g int, p text) RETURNS int LANGUAGE plpgsql AS $$BEGIN IF g % 20000 = 0 THEN RAISE NOTICE 'at %: %', g, p; "
          "END IF; RETURN g; END$$");
  DbxSession s(DbxConnOptions("kw_trust", {{"FetchAll", "False"}}));
  Command holder(s.conn);
  auto held = holder.ExecuteImmediate("SELECT g FROM generate_series(1, 1000) g");
  ASSERT_TRUE(held && held->Next());
  {
    Command cmd(s.conn);
    auto r = cmd.ExecuteImmediate("SELECT " + f + "(g, 'V4lue') FROM generate_series(1, 200000) g");
    ASSERT_TRUE(r && r->Next());
    s.conn.EnableTrace();
  }
  Command(s.conn).ExecuteImmediate("DO $$BEGIN RAISE NOTICE 'after'; END$$");
  int masked = 0;
  for (const auto& e : s.conn.TraceEvents()) {
    EXPECT_EQ(e.Text.find("V4lue"), std::string::npos) << e.Text;
    masked += e.Text == "Notice: NOTICE 00000: ********";
  }
  EXPECT_EQ(masked, 10);
  EXPECT_TRUE(Has(s.conn.TraceEvents(), DBXTraceMisc, "Notice: after"));
  pq.Exec("DROP FUNCTION " + f + "(int, text)");
}

// An execution is judged once, when it is sent: its end carries that
// verdict, though its output values alone would not make it sensitive (an
// IN/OUT parameter whose input names a password and whose output is the
// secret), on both roads: a function and, prepared, a procedure.
TEST(DbxTrace, TheEndOfAnExecutionCarriesTheVerdictOfItsStart) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string f = ProcessName("tail_after_eq"), p = ProcessName("tail_after_eq_proc");
  const std::string body = "(INOUT v text) LANGUAGE plpgsql AS $$BEGIN v := substr(v, strpos(v, '=') + 1); END$$";
  pq.Exec("CREATE OR REPLACE FUNCTION " + f + body);
  pq.Exec("CREATE OR REPLACE PROCEDURE " + p + body);
  MonitoredRoads roads;
  Connection &simple = roads.simple, &extended = roads.extended;
  const TestMonitor& monitor = roads.monitor;
  ASSERT_TRUE(SendUntilTheMonitorHearsUs(simple, monitor));
  const auto& api = DbxLib().Api();
  for (const auto& [conn, routine] : {std::pair{&simple, f}, std::pair{&extended, p}}) {
    Command cmd(*conn, "Dbx.StoredProcedure");
    cmd.Prepare(routine);
    cmd.Describe(0, DBXParameterDirectionInOut, DBXTypeWideString, 0, 64);
    const std::string in = "password=S3cr3t";
    ASSERT_EQ(api.DBXWritableRow_SetString(cmd.Handle(), 0, in.data(), int64_t(in.size())), DBXErrNone);
    cmd.Execute();
    char16_t out[64] = {};
    int32_t isNull = -1;
    ASSERT_EQ(api.DBXRow_GetWideString(cmd.Handle(), 0, out, &isNull), DBXErrNone);
    EXPECT_EQ(U8(out), "S3cr3t");
  }
  ASSERT_TRUE(MonitorCaughtUp(extended, monitor));
  int ends = 0;
  for (const auto& mc : monitor.Connections())
    for (const auto& m : WithoutPings(mc)) {
      for (const std::string* text : {&m.SQL, &m.Description, &m.ErrorText})
        EXPECT_EQ(text->find("S3cr3t"), std::string::npos) << *text;
      for (const auto& param : m.Params) EXPECT_EQ(param.Value.find("S3cr3t"), std::string::npos) << param.Value;
      ends += m.Type == 5 && m.EventType == 10 && m.Params.size() == 1 && m.Params[0].ParamType == "IN/OUT" &&
              m.Params[0].Value == "********";
    }
  EXPECT_EQ(ends, 2);
  for (const Connection* conn : {&simple, &extended})
    for (const auto& e : conn->TraceEvents()) EXPECT_EQ(e.Text.find("S3cr3t"), std::string::npos) << e.Text;
  pq.Exec("DROP FUNCTION " + f + "; DROP PROCEDURE " + p);
}

TEST(DbxTrace, AFailedConnectSendsItsStartOnly) {
  REQUIRE_PG_CLUSTER();
  Driver d(DbxLib());
  Connection conn(d);
  conn.EnableTrace();
  EXPECT_EQ(conn.Connect(DbxConnOptions("kw_reject")), DBXErrInvalidUserOrPassword);
  const auto ev = conn.TraceEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Category, DBXTraceConnect);
}

TEST(DbxTrace, ParametersWithoutTraceNameDoNotFailTheExecution) {
  REQUIRE_PG_CLUSTER();
  DbxSession s;
  s.conn.EnableTrace();
  Command cmd(s.conn);
  cmd.Prepare("SELECT ?::uuid AS u");
  cmd.Describe(0, DBXParameterDirectionIn, DBXTypeString, DBXSubTypeGuid, 38);
  const char* g = "{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}";
  ASSERT_EQ(DbxLib().Api().DBXWritableRow_SetString(cmd.Handle(), 0, g, 38), DBXErrNone);
  auto r = cmd.Execute();
  ASSERT_TRUE(r);
  EXPECT_TRUE(Has(s.conn.TraceEvents(), DBXTraceExecute, "Unknown(38)"));
}

TEST(DbxTrace, MonitorReceivesTheConnectionsEvents) {
  REQUIRE_PG_CLUSTER();
  TestMonitor monitor;
  monitor.Start();
  const Options options = MonitoredOptions(monitor);
  Driver d(DbxLib());
  Connection first(d);
  first.ConnectOrThrow(options);
  first.EnableTrace();
  ASSERT_TRUE(SendUntilTheMonitorHearsUs(first, monitor));
  {
    Connection conn(d);
    conn.EnableTrace();
    conn.ConnectOrThrow(options);
    Command cmd(conn);
    cmd.ExecuteImmediate("ALTER ROLE kw_password PASSWORD 'kwpass'");
    cmd.ExecuteImmediate("SELECT 1");
  }
  ASSERT_TRUE(monitor.WaitFor([](const std::vector<MonConnection>& cs) {
    int ends = 0;
    for (const auto& c : cs)
      for (const auto& m : c.Messages) ends += m.Type == 5 && m.EventType == 3;
    return ends > 0;  // the disconnect's end came
  }));
  EXPECT_TRUE(monitor.Errors().empty());
  std::vector<MonMessage> all;
  for (const auto& c : monitor.Connections())
    for (const auto& m : WithoutPings(c)) all.push_back(m);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].Type, 2);
  EXPECT_EQ(all[0].Description, "QUILLET monitoring is started");
  bool connectStart = false, cursorStart = false;
  int32_t connectId = 0;
  for (const auto& m : all) {
    if (m.Type == 4 && m.EventType == 2) {
      connectStart = true;
      connectId = m.EventID;
      EXPECT_EQ(m.ObjectType, 1);
      EXPECT_EQ(m.ObjectName.rfind("Connection (", 0), 0u) << m.ObjectName;
      EXPECT_EQ(m.ParentType, 0);
    }
    if (m.Type == 4 && m.EventType == 10) {
      cursorStart = true;
      EXPECT_EQ(m.ObjectType, 4);
      EXPECT_EQ(m.ObjectName.rfind("Cursor (", 0), 0u);
      EXPECT_EQ(m.ParentType, 1);
    }
    // Secrets stay out of the monitor: the login password and passwords in SQL.
    EXPECT_EQ(m.Description.find("kwpass"), std::string::npos) << m.Description;
    EXPECT_EQ(m.SQL.find("kwpass"), std::string::npos) << m.SQL;
  }
  EXPECT_TRUE(connectStart);
  EXPECT_TRUE(cursorStart);
  bool connectEnd = false;
  for (const auto& m : all) connectEnd = connectEnd || (m.Type == 5 && m.EventType == 2 && m.EventID == connectId);
  EXPECT_TRUE(connectEnd);
}

// A password statement the server cannot read fails with an error that
// quotes the statement from the broken literal on; that quote reaches neither
// the callback nor the monitor, which are told the error's SQLSTATE.
TEST(DbxTrace, ErrorsOfPasswordStatementsReachNeitherCallbackNorMonitorInClear) {
  REQUIRE_PG_CLUSTER();
  // A role of its own: an ALTER ROLE of a role another test alters at the
  // same time may fail "tuple concurrently updated".
  PqOracle pq;
  const std::string role = ProcessName("dbx_trc_pw");
  pq.Exec("DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role);
  TestMonitor monitor;
  monitor.Start();
  const Options options = MonitoredOptions(monitor);
  Driver d(DbxLib());
  Connection conn(d);
  conn.ConnectOrThrow(options);
  conn.EnableTrace();
  ASSERT_TRUE(SendUntilTheMonitorHearsUs(conn, monitor));
  const struct {
    std::string sql;
    const char* wording;  // what the caller's own message says
    const char* state;    // what the trace says
  } cases[] = {
      {"ALTER ROLE " + role + " PASSWORD 'S3cr3t", "unterminated quoted string", "42601"},
      {"ALTER ROLE " + role + " PASSWORD 'S3cr3t\nabc def", "unterminated quoted string", "42601"},
      {"ALTER ROLE " + role + " PASSWORD $$S3cr3t", "unterminated dollar-quoted string", "42601"},
      {"ALTER ROLE " + role + " PASSWORD $pw$S3cr3t$p", "unterminated dollar-quoted string", "42601"},
      {"ALTER ROLE " + role + " PASSWORD E'S3cr3t\\'", "unterminated quoted string", "42601"},
      {"ALTER ROLE " + role + " PASSWORD U&'S3cr3t", "unterminated quoted string", "42601"},
      {"ALTER ROLE " + role + " PASSWORD 'ok'\n'S3cr3t", "unterminated quoted string", "42601"},
      {"ALTER ROLE " + role + " PASSWORD 'ok' 'S3cr3t'", "syntax error", "42601"},
      {"CREATE ROLE kw_never PASSWORD 'S3cr3t' NOSUCHOPTION", "unrecognized role option", "42601"},
      // Set by a statement that a DO block runs.
      {"DO $$BEGIN EXECUTE 'ALTER ROLE " + role + " PASSWORD ''S3cr3t'''; PERFORM 1/0; END$$", "division by zero",
       "22012"},
      {"DO $$BEGIN EXECUTE 'ALTER ROLE " + role + " PASSWORD ''S3cr3t'; END$$", "unterminated quoted string", "42601"},
  };
  const DbxApi& api = DbxLib().Api();
  Command cmd(conn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    DBXHandle reader = nullptr;
    ASSERT_EQ(api.DBXCommand_ExecuteImmediate(cmd.Handle(), U16(c.sql).c_str(), &reader), DBXErrDriverException);
    // The caller's own message is the server's, whole.
    EXPECT_NE(DbxLib().ErrorMessage(cmd.Handle(), DBXErrDriverException).find(c.wording), std::string::npos);
    EXPECT_EQ(conn.TraceEvents().back().Text, std::string("Error: ERROR ") + c.state + ": ********");
  }
  cmd.ExecuteImmediate("SELECT 'done'");
  int failedEnds = 0;
  ASSERT_TRUE(monitor.WaitFor([&](const std::vector<MonConnection>& cs) {
    failedEnds = 0;
    bool done = false;
    for (const auto& mc : cs)
      for (const auto& m : mc.Messages) {
        failedEnds += m.Type == 5 && m.Failed == 1;
        done = done || m.SQL.find("'done'") != std::string::npos;
      }
    return done;
  }));
  EXPECT_EQ(failedEnds, static_cast<int>(std::size(cases)));
  for (const auto& e : conn.TraceEvents()) EXPECT_EQ(e.Text.find("S3cr3t"), std::string::npos) << e.Text;
  for (const auto& mc : monitor.Connections())
    for (const auto& m : mc.Messages) {
      EXPECT_EQ(m.ErrorText.find("S3cr3t"), std::string::npos) << m.ErrorText;
      EXPECT_EQ(m.Description.find("S3cr3t"), std::string::npos) << m.Description;
      EXPECT_EQ(m.SQL.find("S3cr3t"), std::string::npos) << m.SQL;
    }
  pq.Exec("DROP ROLE " + role);
}

TEST(DbxTrace, MonitorOptionsWithoutCallbackSendNothing) {
  REQUIRE_PG_CLUSTER();
  TestMonitor monitor;
  monitor.Start();
  const Options options = MonitoredOptions(monitor);
  Driver d(DbxLib());
  const auto untraced = [&] {
    Connection conn(d);
    conn.ConnectOrThrow(options);
    Command cmd(conn);
    cmd.ExecuteImmediate("SELECT 'untraced'");
  };
  untraced();
  // Alone, it does not even start the monitor client (which can only be
  // watched for a while).
  EXPECT_FALSE(monitor.WaitFor([](const std::vector<MonConnection>& cs) { return !cs.empty(); },
                               std::chrono::milliseconds(300)));
  EXPECT_EQ(monitor.AcceptedCount(), 0);

  // Once the monitor hears the client, whatever an untraced connection sent
  // would reach it before the traced statement that follows.
  Connection traced(d);
  traced.ConnectOrThrow(options);
  traced.EnableTrace();
  ASSERT_TRUE(SendUntilTheMonitorHearsUs(traced, monitor));
  untraced();
  Command(traced).ExecuteImmediate("SELECT 'traced'");
  ASSERT_TRUE(monitor.WaitFor([](const std::vector<MonConnection>& cs) {
    for (const auto& c : cs)
      for (const auto& m : c.Messages)
        if (m.Type == 4 && m.SQL == "SELECT 'traced'") return true;
    return false;
  }));
  EXPECT_TRUE(monitor.Errors().empty());
  // Every statement the monitor heard of ran on the traced connection.
  std::vector<MonMessage> starts;
  int32_t tracedId = 0;
  for (const auto& c : monitor.Connections())
    for (const auto& m : c.Messages)
      if (m.Type == 4) {
        starts.push_back(m);
        if (m.SQL == "SELECT 'traced'") tracedId = m.ParentID;
      }
  for (const auto& m : starts) {
    EXPECT_EQ(m.ParentType, 1) << m.Description;
    EXPECT_EQ(m.ParentID, tracedId) << m.Description;
    EXPECT_EQ(m.SQL.find("untraced"), std::string::npos) << m.SQL;
  }
}

namespace {

// What a trace callback calls on its own connection, and the event of the
// interrupted (outer) call it does that at. "The command" is the one the
// outer call runs (except at connect, disconnect and commit), "the reader"
// its reader.
enum class Nested {
  Disconnect,
  Connect,
  ExecuteImmediate,  // the command
  Execute,           // the command
  Prepare,           // the command
  Next,              // the reader
  GetValue,          // the reader
  SetParameter,      // the command's parameter description
  Close,             // the command
  OtherCommand,      // another command runs a statement
  Rollback,          // the transaction the case began (or the outer call begins)
  VendorProperty,
};
enum class Event { Notice, ExecuteStart, Fetch, Error, Begin, Commit, Prepare, Connect, Disconnect };

const char* Name(Nested n) {
  static const char* const kNames[] = {"Disconnect", "Connect",      "ExecuteImmediate", "Execute",
                                       "Prepare",    "Next",         "GetValue",         "SetParameter",
                                       "Close",      "OtherCommand", "Rollback",         "VendorProperty"};
  return kNames[static_cast<int>(n)];
}
const char* Name(Event e) {
  static const char* const kNames[] = {"notice", "execute start", "fetch",   "error",     "begin",
                                       "commit", "prepare",       "connect", "disconnect"};
  return kNames[static_cast<int>(e)];
}

bool OnTheOuterCommand(Event e) {
  return e != Event::Begin && e != Event::Commit && e != Event::Connect && e != Event::Disconnect;
}

// Refused (65535, saying it cannot run inside a trace callback): what ends
// or replaces the session under the outer call, closing a handle, running,
// preparing, fetching or changing what the outer call uses, and running or
// preparing any statement while the connection connects or disconnects, or
// begins or ends its transaction.
// The rest works, or the connection refuses it while it reads a result.
bool MustBeRefused(Nested n, Event e) {
  switch (n) {
    case Nested::Disconnect:
    case Nested::Connect:
    case Nested::Close: return true;
    case Nested::ExecuteImmediate:
    case Nested::Execute:
    case Nested::Prepare: return true;
    case Nested::Next:
    case Nested::SetParameter: return OnTheOuterCommand(e);
    case Nested::OtherCommand: return !OnTheOuterCommand(e);
    case Nested::Rollback: return e == Event::Begin || e == Event::Commit;
    default: return false;
  }
}

bool MatchesEvent(Event event, const TraceEvent& e) {
  switch (event) {
    case Event::Notice:
    case Event::Fetch: return e.Category == DBXTraceMisc && e.Text.rfind("Notice:", 0) == 0;
    case Event::ExecuteStart: return e.Category == DBXTraceExecute;
    case Event::Error: return e.Category == DBXTraceError;
    case Event::Begin: return e.Category == DBXTraceTransaction && e.Text.rfind("Begin", 0) == 0;
    case Event::Commit: return e.Category == DBXTraceTransaction && e.Text.rfind("Commit", 0) == 0;
    case Event::Prepare: return e.Category == DBXTracePrepare;
    case Event::Connect: return e.Category == DBXTraceConnect && e.Text.rfind("Connect", 0) == 0;
    case Event::Disconnect: return e.Category == DBXTraceConnect && e.Text.rfind("Disconnect", 0) == 0;
  }
  return false;
}

// The outer calls' rows: an int, a string and a memo column.
constexpr int kNoticeRows = 300;
constexpr int kTextUnits = 400;
constexpr int64_t kNoticeSum = int64_t{kNoticeRows} * (kNoticeRows + 1) / 2;

// Reads a reader to its end: the sum of its first column, or -1 on a failure.
int64_t SumToEnd(DBXHandle reader) {
  const auto& api = DbxLib().Api();
  int64_t sum = 0;
  for (;;) {
    const DBXResult rc = api.DBXReader_Next(reader);
    if (rc == DBXErrEOF) return sum;
    int32_t v = 0, isNull = 0;
    if (rc != DBXErrNone || api.DBXRow_GetInt32(reader, 0, &v, &isNull) != DBXErrNone) return -1;
    sum += v;
  }
}

}  // namespace

// A trace callback calls back into its own connection at each kind of event
// an outer call reports, FetchAll on and off (MustBeRefused says what is
// refused). The outer call ends as it would have without the callback, and
// the connection works afterwards. Under the sanitizer build, a call that
// touches freed memory fails here.
TEST(DbxTrace, CallsBackIntoTheConnectionFromInsideACallback) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string f = ProcessName("dbx_ntc");
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(i int) RETURNS int AS $$BEGIN RAISE NOTICE 'row %', i; RETURN i; END$$ LANGUAGE plpgsql");
  const auto& api = DbxLib().Api();
  const auto rows = [&](const std::string& first, int count) {
    return U16("SELECT " + first + ", repeat('x', g)::varchar(" + std::to_string(kTextUnits) + "), repeat('y', g) " +
               "FROM generate_series(1, " + std::to_string(count) + ") g");
  };
  const std::u16string noticeRows = rows(f + "(g)", kNoticeRows), tenRows = rows("g", 10), oneRow = rows("g", 1);
  for (const bool fetchAll : {true, false})
    for (int e = 0; e <= static_cast<int>(Event::Disconnect); ++e)
      for (int n = 0; n <= static_cast<int>(Nested::VendorProperty); ++n) {
        const auto event = static_cast<Event>(e);
        const auto nested = static_cast<Nested>(n);
        // Without a session there is no transaction to end; FetchAll
        // matters where rows are read.
        if (nested == Nested::Rollback && (event == Event::Connect || event == Event::Disconnect)) continue;
        if (!fetchAll && !OnTheOuterCommand(event)) continue;
        SCOPED_TRACE(std::string(Name(nested)) + " at " + Name(event) + (fetchAll ? "" : ", FetchAll off"));
        const Options options = DbxConnOptions("kw_trust", {{"FetchAll", fetchAll ? "True" : "False"},
                                                            {"Prepared", event == Event::Prepare ? "True" : "False"}});
        bool armed = false;
        DbxSession s(options);
        Command cmd(s.conn), other(s.conn);
        // However the case ends, the callback no longer acts.
        const std::unique_ptr<bool, void (*)(bool*)> disarm(&armed, [](bool* a) { *a = false; });
        DBXHandle reader = nullptr;
        ASSERT_EQ(api.DBXCommand_ExecuteImmediate(cmd.Handle(), oneRow.c_str(), &reader), DBXErrNone);
        ASSERT_EQ(SumToEnd(reader), 1);
        DBXHandle tx = nullptr;
        if (event == Event::Commit || (nested == Nested::Rollback && event != Event::Begin)) tx = s.conn.Begin();
        if (event == Event::Connect) {
          ASSERT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone);
        }
        int fired = 0;
        DBXResult nestedRc = DBXErrNone;
        std::string nestedMessage;
        s.conn.EnableTrace();
        s.conn.SetTraceSink([&](const TraceEvent& t) {
          if (!armed || !MatchesEvent(event, t)) return;
          armed = false;
          ++fired;
          DBXHandle keeper = cmd.Handle(), out = nullptr;
          const std::u16string sql = U16("SELECT 2");
          switch (nested) {
            case Nested::Disconnect:
              keeper = s.conn.Handle();
              nestedRc = api.DBXConnection_Disconnect(keeper);
              break;
            case Nested::Connect:
              keeper = s.conn.Handle();
              nestedRc = s.conn.Connect(options);
              break;
            case Nested::ExecuteImmediate: nestedRc = api.DBXCommand_ExecuteImmediate(keeper, sql.c_str(), &out); break;
            case Nested::Execute: nestedRc = api.DBXCommand_Execute(keeper, &out); break;
            case Nested::Prepare: nestedRc = api.DBXCommand_Prepare(keeper, sql.c_str(), 0); break;
            case Nested::Next:
              keeper = reader;
              nestedRc = api.DBXReader_Next(keeper);
              break;
            case Nested::GetValue: {
              keeper = reader;
              int32_t v = 0, isNull = 0;
              char16_t text[kTextUnits + 1];
              uint8_t bytes[64];
              int64_t length = 0;
              nestedRc = api.DBXRow_GetInt32(keeper, 0, &v, &isNull);
              if (nestedRc == DBXErrNone) nestedRc = api.DBXRow_GetWideString(keeper, 1, text, &isNull);
              if (nestedRc == DBXErrNone)
                nestedRc = api.DBXRow_GetBytes(keeper, 2, 0, bytes, sizeof bytes, 0, sizeof bytes, &length, &isNull);
              break;
            }
            case Nested::SetParameter:
              nestedRc = api.DBXParameterRow_SetParameterType(keeper, 0, nullptr, 0, DBXParameterDirectionIn,
                                                              DBXTypeInt32, 0, 0, 0, 0);
              break;
            case Nested::Close: nestedRc = api.DBXBase_Close(keeper); break;
            case Nested::OtherCommand:
              keeper = other.Handle();
              nestedRc = api.DBXCommand_ExecuteImmediate(keeper, sql.c_str(), &out);
              break;
            case Nested::Rollback:
              keeper = s.conn.Handle();
              nestedRc = api.DBXConnection_Rollback(keeper, tx);
              if (nestedRc == DBXErrNone) tx = nullptr;
              break;
            case Nested::VendorProperty: {
              keeper = s.conn.Handle();
              char16_t value[64] = {};
              nestedRc = api.DBXConnection_GetVendorProperty(keeper, u"SchemaName", value, sizeof value);
              break;
            }
          }
          if (nestedRc != DBXErrNone && nestedRc != DBXErrEOF) nestedMessage = DbxLib().ErrorMessage(keeper, nestedRc);
        });
        // The outer call gives what it would without the callback.
        DBXHandle result = nullptr;
        switch (event) {
          case Event::Notice: {
            armed = true;
            const std::u16string sql = U16("DO $$BEGIN RAISE NOTICE 'n'; END$$");
            EXPECT_EQ(api.DBXCommand_ExecuteImmediate(cmd.Handle(), sql.c_str(), &result), DBXErrNone)
                << cmd.LastMessage();
            break;
          }
          case Event::ExecuteStart:
            armed = true;
            ASSERT_EQ(api.DBXCommand_ExecuteImmediate(cmd.Handle(), tenRows.c_str(), &result), DBXErrNone)
                << cmd.LastMessage();
            EXPECT_EQ(SumToEnd(result), 55) << cmd.LastMessage();
            break;
          case Event::Fetch:
            // FetchAll on: the rows, and their notices, come with the
            // execution; off: with DBXReader_Next.
            armed = fetchAll;
            ASSERT_EQ(api.DBXCommand_ExecuteImmediate(cmd.Handle(), noticeRows.c_str(), &result), DBXErrNone)
                << cmd.LastMessage();
            armed = true;
            EXPECT_EQ(SumToEnd(result), kNoticeSum) << DbxLib().ErrorMessage(result, DBXErrDriverException);
            break;
          case Event::Error: {
            armed = true;
            const std::u16string sql = U16("SELECT 1/0");
            EXPECT_EQ(api.DBXCommand_ExecuteImmediate(cmd.Handle(), sql.c_str(), &result), DBXErrDriverException);
            EXPECT_NE(cmd.LastMessage().find("division by zero"), std::string::npos) << cmd.LastMessage();
            break;
          }
          case Event::Begin:
            armed = true;
            EXPECT_EQ(api.DBXConnection_BeginTransaction(s.conn.Handle(), &tx, 0), DBXErrNone) << s.conn.LastMessage();
            break;
          case Event::Commit:
            armed = true;
            EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrNone) << s.conn.LastMessage();
            tx = nullptr;
            break;
          case Event::Prepare:
            armed = true;
            ASSERT_EQ(api.DBXCommand_Prepare(cmd.Handle(), tenRows.c_str(), 0), DBXErrNone) << cmd.LastMessage();
            ASSERT_EQ(api.DBXCommand_Execute(cmd.Handle(), &result), DBXErrNone) << cmd.LastMessage();
            EXPECT_EQ(SumToEnd(result), 55) << cmd.LastMessage();
            break;
          case Event::Connect:
            armed = true;
            EXPECT_EQ(s.conn.Connect(options), DBXErrNone) << s.conn.LastMessage();
            break;
          case Event::Disconnect:
            armed = true;
            EXPECT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
            EXPECT_EQ(s.conn.Connect(options), DBXErrNone) << s.conn.LastMessage();
            break;
        }
        ASSERT_EQ(fired, 1);
        if (MustBeRefused(nested, event)) {
          EXPECT_EQ(nestedRc, DBXErrDriverException);
        }
        // A reader read while its result is being replaced may find no
        // row or no column; any other failure says why it was refused.
        if (nestedRc != DBXErrNone && nestedRc != DBXErrEOF) {
          EXPECT_EQ(nestedRc, DBXErrDriverException);
          if (nested != Nested::GetValue) {
            EXPECT_NE(nestedMessage.find("inside"), std::string::npos) << nestedMessage;
          }
        }
        // The connection goes on.
        if (tx) {
          EXPECT_EQ(api.DBXConnection_Rollback(s.conn.Handle(), tx), DBXErrNone) << s.conn.LastMessage();
        }
        Command after(s.conn);
        auto r = after.ExecuteImmediate("SELECT 41 + 1");
        ASSERT_TRUE(r && r->Next());
        EXPECT_EQ(r->Get(0).Text, "42");
      }
  pq.Exec("DROP FUNCTION " + f);
}

// While the connection connects or disconnects, a callback of that call
// runs nothing that needs a session: closed at connect, the connection
// would open one by itself with the options of before. Each is refused
// saying why, and the outer Connect answers for its own options alone.
TEST(DbxTrace, CallbacksOfConnectAndDisconnectRunNoStatement) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  const struct {
    const char* Outer;  // Connect as User with Password, or Disconnect
    const char* User;
    const char* Password;
    DBXResult Want;
  } outers[] = {{"Connect", "kw_md5", nullptr, DBXErrNone},
                {"Connect", "kw_scram", "wrong", DBXErrInvalidUserOrPassword},
                {"Disconnect", nullptr, nullptr, DBXErrNone}};
  const char* const kNested[] = {"statement", "prepare", "metadata", "begin"};
  for (const auto& o : outers)
    for (const char* nested : kNested) {
      SCOPED_TRACE(std::string(nested) + " at " + o.Outer + (o.User ? std::string(" as ") + o.User : ""));
      DbxSession s;  // kw_trust
      Command other(s.conn), meta(s.conn, "Dbx.MetaData");
      const bool connect = std::string(o.Outer) == "Connect";
      if (connect) {
        ASSERT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone);
      }
      DBXResult nestedRc = DBXErrNone;
      std::string nestedMessage;
      bool armed = true;
      s.conn.EnableTrace();
      s.conn.SetTraceSink([&](const TraceEvent& e) {
        if (!armed || e.Category != DBXTraceConnect || e.Text.rfind(o.Outer, 0) != 0) return;
        armed = false;
        DBXHandle keeper = other.Handle(), out = nullptr;
        const std::u16string sql = U16("SELECT 1");
        if (std::string(nested) == "statement") {
          nestedRc = api.DBXCommand_ExecuteImmediate(keeper, sql.c_str(), &out);
        } else if (std::string(nested) == "prepare") {
          nestedRc = api.DBXCommand_Prepare(keeper, sql.c_str(), 0);
        } else if (std::string(nested) == "metadata") {
          keeper = s.conn.Handle();  // a metadata command's messages are its connection's
          nestedRc = api.DBXCommand_ExecuteImmediate(meta.Handle(), u"GetTables", &out);
        } else {
          keeper = s.conn.Handle();
          nestedRc = api.DBXConnection_BeginTransaction(keeper, &out, 0);
        }
        nestedMessage = DbxLib().ErrorMessage(keeper, nestedRc);
      });
      DBXResult rc = DBXErrNone;
      if (connect) {
        Options options = DbxConnOptions(o.User);
        for (auto& [name, value] : options)
          if (name == "Password" && o.Password) value = o.Password;
        rc = s.conn.Connect(options);
      } else {
        rc = api.DBXConnection_Disconnect(s.conn.Handle());
      }
      armed = false;
      EXPECT_EQ(rc, o.Want) << s.conn.LastMessage();
      EXPECT_EQ(nestedRc, DBXErrDriverException);
      EXPECT_NE(nestedMessage.find("inside a trace callback of a Connect or Disconnect of"), std::string::npos)
          << nestedMessage;
      // The session is the outer call's own.
      if (o.Want == DBXErrNone) {
        auto r = other.ExecuteImmediate("SELECT current_user");
        ASSERT_TRUE(r && r->Next());
        EXPECT_EQ(r->Get(0).Text, o.User ? o.User : "kw_trust");
      }
    }
}

// While a call begins or ends the transaction, a callback of it can neither
// begin nor end one, through the interface or as SQL text, nor run any
// other statement: the outer call begins or ends its own transaction as it
// would without the callback, and its handle stays what that makes it.
TEST(DbxTrace, TransactionsCannotBeBegunOrEndedWhileOneIsBegunOrEnded) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("dbx_cbtx");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  const auto& api = DbxLib().Api();
  enum class Outer { Begin, Commit, Rollback };
  const char* const kPrefix[] = {"Begin", "Commit", "Rollback"};
  // An interface call, or SQL text another command runs.
  const struct {
    Outer Call;
    const char* Sql;
  } kNested[] = {{Outer::Begin, nullptr},
                 {Outer::Commit, nullptr},
                 {Outer::Rollback, nullptr},
                 {Outer::Begin, "BEGIN"},
                 {Outer::Commit, "COMMIT"},
                 {Outer::Rollback, "ROLLBACK"},
                 {Outer::Commit, "COMMIT AND CHAIN"},
                 {Outer::Commit, "INSERT INTO $t VALUES (9)"}};
  for (Outer outer : {Outer::Begin, Outer::Commit, Outer::Rollback})
    for (const auto& nested : kNested) {
      std::string sql = nested.Sql ? nested.Sql : "";
      if (sql.find("$t") != std::string::npos) sql.replace(sql.find("$t"), 2, t);
      SCOPED_TRACE((nested.Sql ? sql : kPrefix[int(nested.Call)]) + " at " + kPrefix[int(outer)]);
      pq.Exec("TRUNCATE " + t);
      DbxSession s;
      Command cmd(s.conn), other(s.conn);
      DBXHandle tx = outer == Outer::Begin ? nullptr : s.conn.Begin();
      if (tx) cmd.ExecuteImmediate("INSERT INTO " + t + " VALUES (1)");
      DBXResult nestedRc = DBXErrNone;
      std::string nestedMessage;
      bool armed = true;
      s.conn.EnableTrace();
      s.conn.SetTraceSink([&](const TraceEvent& e) {
        if (!armed || e.Category != DBXTraceTransaction || e.Text.rfind(kPrefix[int(outer)], 0) != 0) return;
        armed = false;
        DBXHandle keeper = s.conn.Handle(), out = nullptr;
        if (nested.Sql) {
          keeper = other.Handle();
          const std::u16string text = U16(sql);
          nestedRc = api.DBXCommand_ExecuteImmediate(keeper, text.c_str(), &out);
        } else {
          nestedRc = nested.Call == Outer::Begin    ? api.DBXConnection_BeginTransaction(keeper, &out, 0)
                     : nested.Call == Outer::Commit ? api.DBXConnection_Commit(keeper, tx)
                                                    : api.DBXConnection_Rollback(keeper, tx);
        }
        nestedMessage = DbxLib().ErrorMessage(keeper, nestedRc);
      });
      DBXResult rc = DBXErrNone;
      switch (outer) {
        case Outer::Begin: rc = api.DBXConnection_BeginTransaction(s.conn.Handle(), &tx, 0); break;
        case Outer::Commit: rc = api.DBXConnection_Commit(s.conn.Handle(), tx); break;
        case Outer::Rollback: rc = api.DBXConnection_Rollback(s.conn.Handle(), tx); break;
      }
      armed = false;
      EXPECT_EQ(rc, DBXErrNone) << s.conn.LastMessage();
      EXPECT_EQ(nestedRc, DBXErrDriverException);
      EXPECT_NE(nestedMessage.find(nested.Sql ? "inside a trace callback of a call that begins or ends a transaction"
                                              : "inside a trace callback of a call that begins or ends one"),
                std::string::npos)
          << nestedMessage;
      // The outer call's transaction is what it would be, and its handle
      // ends it.
      if (outer == Outer::Begin) {
        cmd.ExecuteImmediate("INSERT INTO " + t + " VALUES (2)");
        EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "0");
        EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrNone) << s.conn.LastMessage();
      }
      EXPECT_EQ(pq.Value("SELECT coalesce(string_agg(x::text, ','), '') FROM " + t), outer == Outer::Begin    ? "2"
                                                                                     : outer == Outer::Commit ? "1"
                                                                                                              : "");
      // Statements commit on their own again.
      cmd.ExecuteImmediate("INSERT INTO " + t + " VALUES (3)");
      EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t + " WHERE x = 3"), "1");
    }
  pq.Exec("DROP TABLE " + t);
}
