// The script runner's statements against the server's own reading: the
// whole script sent as one simple query gives one result per statement the
// server finds; sent piece by piece, each piece must give exactly one, and
// the same one.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Framework/DBXSqlText.h"
#include "support/PgTestEnv.h"
#include "support/SqlWalkCases.h"

using namespace dbxfw;

namespace {

struct Connection {
  PGconn* Conn;
  Connection() {
    const auto& env = kwtest::PgEnv();
    Conn = PQconnectdb(
        ("host=" + env.host + " port=" + std::to_string(env.port) + " dbname=kwtest user=kw_trust sslmode=disable")
            .c_str());
  }
  ~Connection() { PQfinish(Conn); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One line per result of a simple query: the first value, or the status.
  std::vector<std::string> Results(const std::string& sql) {
    std::vector<std::string> lines;
    if (!PQsendQuery(Conn, sql.c_str())) return {std::string("send failed: ") + PQerrorMessage(Conn)};
    while (PGresult* r = PQgetResult(Conn)) {
      switch (PQresultStatus(r)) {
        case PGRES_TUPLES_OK: lines.push_back(PQntuples(r) ? PQgetvalue(r, 0, 0) : "<no rows>"); break;
        case PGRES_EMPTY_QUERY: lines.push_back("<empty>"); break;
        case PGRES_COMMAND_OK: lines.push_back(PQcmdStatus(r)); break;
        default: lines.push_back(std::string("error: ") + PQresultErrorMessage(r)); break;
      }
      PQclear(r);
    }
    return lines;
  }
};

}  // namespace

TEST(DBXSqlTextServer, EachPieceIsOneOfTheServersStatements) {
  REQUIRE_PG_CLUSTER();
  Connection c;
  ASSERT_EQ(PQstatus(c.Conn), CONNECTION_OK) << PQerrorMessage(c.Conn);
  const char* scripts[] = {
      "-- note\rSELECT 1;\nSELECT 2;\n",
      "SELECT 'a' -- c\r|| '\n;\n';\nSELECT 2;\n",
      "SELECT 8||$z$;\n$z$;\nSELECT 2;\n",
      "SELECT $a$x$a$||$b$;\n$b$;\nSELECT 3;\r\nSELECT 4;\rSELECT 5",
      "SELECT x$y$ FROM (SELECT 1 AS x$y$) s;\nSELECT E'\\';\n' /* ;\n /* ;\n */ */;\n-- ;\n",
      // A string that goes on after blanks with a line break (and "--"
      // comments) goes on reading backslash escapes when it began as E'...'.
      "SELECT E'a'\n'\\';' AS x;\nSELECT 2 AS y;\n",
      "SELECT E'a' -- c\r\n  -- d\n\t'\\';\n' AS x;\nSELECT 2;\n",
      "SELECT e'a'\n'b'\r'\\';' AS x;\nSELECT 2;\n",
      "SELECT 'a'\n'\\';\nSELECT 2;\n",
      // A ";" inside parentheses or inside the BEGIN ... END body of a
      // function or procedure (CASE ... END nesting in it) ends nothing.
      "CREATE OR REPLACE FUNCTION pg_temp.f() RETURNS int LANGUAGE sql BEGIN ATOMIC\nSELECT 1;\nSELECT 2;\nEND;\n"
      "SELECT pg_temp.f();\n",
      "create or replace function pg_temp.g(x int) returns int language sql\nbegin atomic\n"
      "  select case when x > 0 then 1 else 0 end;\n  select case x when 1 then 10 end;\nend;\nselect pg_temp.g(1);\n",
      "CREATE OR REPLACE PROCEDURE pg_temp.p(\"begin\" int, \"end\" int) LANGUAGE sql BEGIN ATOMIC\n"
      "SELECT 1;\nEND;\nCALL pg_temp.p(1, 2);\n",
      "CREATE OR REPLACE RULE r AS ON INSERT TO rt DO ALSO (SELECT 1;\nSELECT 2);\nSELECT 3;\n",
      "CREATE OR REPLACE FUNCTION pg_temp.h(begin int) RETURNS int LANGUAGE plpgsql AS $$\nBEGIN\n  RETURN "
      "1;\nEND\n$$;\n"
      "SELECT pg_temp.h(1);\n",
      // Elsewhere BEGIN and END are words like others.
      "BEGIN;\nSELECT 1;\nEND;\nSELECT 2;\n",
      "CREATE OR REPLACE VIEW pg_temp.v AS SELECT 1 AS begin;\nSELECT 2;\n",
      // Statements that share a line.
      "SELECT 1; -- c\nSELECT 2;\t\nSELECT 3; /* c */ SELECT (4); SELECT 5",
      // The unreserved words begin, end, atomic and case as names; a routine
      // named begin opens no body.
      "CREATE OR REPLACE FUNCTION pg_temp.fb(begin int) RETURNS int LANGUAGE sql AS 'select 1'; "
      "SELECT pg_temp.fb(1);\n",
      "CREATE OR REPLACE FUNCTION pg_temp.ft() RETURNS TABLE (begin int, \"end\" int) LANGUAGE sql AS $$SELECT 1, 2$$; "
      "SELECT \"end\" FROM pg_temp.ft();\n",
      "CREATE TEMP TABLE IF NOT EXISTS ta (atomic int, \"case\" int); SELECT 1 AS begin; SELECT 2 AS end;\n",
      "CREATE OR REPLACE FUNCTION pg_temp.begin() RETURNS int LANGUAGE sql AS 'select 1'; SELECT pg_temp.begin();\n",
      // In a body, keywords in label position and a BEGIN without ATOMIC
      // are names.
      "CREATE OR REPLACE FUNCTION pg_temp.fl() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1 AS case; END; "
      "SELECT pg_temp.fl();\n",
      "CREATE OR REPLACE FUNCTION pg_temp.fm() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1 AS end; SELECT 2 AS "
      "begin; END; SELECT pg_temp.fm();\n",
      "CREATE OR REPLACE FUNCTION pg_temp.fn() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT x.case + x . end FROM "
      "(SELECT 1 AS case, 2 AS end) x; SELECT 3 begin; END; SELECT pg_temp.fn();\n",
  };
  ASSERT_EQ(c.Results("CREATE TEMP TABLE rt (x int)"), std::vector<std::string>{"CREATE TABLE"});
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    auto whole = c.Results(script);
    std::vector<std::string> pieces;
    for (auto& piece : SplitScript(ToUtf16(script))) {
      auto results = c.Results(ToUtf8(piece));
      EXPECT_EQ(results.size(), 1u) << ToUtf8(piece);
      pieces.insert(pieces.end(), results.begin(), results.end());
    }
    EXPECT_EQ(pieces, whole);
  }
}

namespace {

// The statements psql sends for a text (from its log of queries), each
// without its ";", trimmed; none of nothing.
std::vector<std::string> PsqlStatements(const std::string& text, bool standardStrings) {
  char script[] = "/tmp/kwwalk_XXXXXX", log[] = "/tmp/kwwalklog_XXXXXX";
  const int fd = mkstemp(script), logFd = mkstemp(log);
  if (fd < 0 || logFd < 0) return {"mkstemp failed"};
  close(logFd);
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  const auto& env = kwtest::PgEnv();
  // Read-only, so that nothing psql runs stays; what fails is of no
  // matter, only where psql cuts.
  const std::string cmd =
      std::string("PGOPTIONS='-c default_transaction_read_only=on -c standard_conforming_strings=") +
      (standardStrings ? "on" : "off") + "' psql -X -q -A -t -h " + env.host + " -p " + std::to_string(env.port) +
      " -U kw_trust -d kwtest -o /dev/null -L " + log + " -f " + script + " >/dev/null 2>&1";
  const bool ran = written && std::system(cmd.c_str()) != -1;
  std::stringstream all;
  all << std::ifstream(log).rdbuf();
  unlink(script);
  unlink(log);
  if (!ran) return {"psql did not run"};
  const std::string open = "********* QUERY **********\n", close = "\n**************************\n";
  std::vector<std::string> statements;
  const std::string s = all.str();
  for (size_t b = s.find(open); b != std::string::npos; b = s.find(open, b)) {
    b += open.size();
    const size_t e = s.find(close, b);
    if (e == std::string::npos) break;
    std::string q = s.substr(b, e - b);
    const auto trimEnd = [&q] {
      while (!q.empty() && q.back() <= ' ') q.pop_back();
    };
    trimEnd();
    if (!q.empty() && q.back() == ';') q.pop_back();
    trimEnd();
    if (!q.empty()) statements.push_back(q);
    b = e;
  }
  return statements;
}

// A piece as psql sends it: psql drops the blanks and "--" comments before
// a statement.
std::string AsPsqlSendsIt(UStringView piece) {
  std::string s = ToUtf8(piece);
  for (;;) {
    const size_t b = s.find_first_not_of(" \t\n\r\f");
    s.erase(0, b == std::string::npos ? s.size() : b);
    if (s.rfind("--", 0) != 0) return s;
    const size_t e = s.find_first_of("\n\r");
    s.erase(0, e == std::string::npos ? s.size() : e);
  }
}

}  // namespace

// Where the statements of the shared table end, as psql 15 cuts them.
TEST(DBXSqlTextServer, StatementsEndWherePsqlEndsThem) {
  REQUIRE_PG_CLUSTER();
  for (const auto& k : kwtest::SqlWalkCases()) {
    if (!k.Psql) continue;
    std::vector<std::string> expected;
    for (const auto& s : k.Statements) expected.push_back(AsPsqlSendsIt(s.Piece));
    EXPECT_EQ(PsqlStatements(ToUtf8(k.Text), k.StandardStrings), expected) << ToUtf8(k.Text);
  }
}
