// The script runner's statements against the server's own reading: the
// whole script sent as one simple query gives one result per statement the
// server finds; sent piece by piece, each piece must give exactly one, and
// the same one.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>
#include <vector>

#include "Framework/DBXSqlText.h"
#include "support/PgTestEnv.h"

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
  };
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
