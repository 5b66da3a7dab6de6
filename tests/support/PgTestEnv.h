// Settings of the throwaway PostgreSQL cluster that tests/support/pgcluster
// starts for the integration tests (read from the environment it exports).
#pragma once

#include <string>

namespace kwtest {

struct PgTestEnv {
  std::string host;  // "127.0.0.1"
  int port = 0;
  std::string dataDir;  // cluster folder (certificates live in dataDir/../certs)
  std::string certDir;  // ca.crt, server.crt, client.crt, client.key
};

// True when a test cluster is running; integration tests skip otherwise.
bool HavePgCluster();
const PgTestEnv& PgEnv();

// psql (libpq and the server's own reading of SQL) as an oracle.
struct PsqlResult {
  bool ok = false;
  std::string output;  // unaligned rows, one per line, then any error text
};
// Runs a script (";" added) through psql as the trust role on the test
// database, stopping at the first error; `args` go on psql's command line.
PsqlResult RunPsql(const std::string& script, const std::string& args = "");

}  // namespace kwtest

// Skips the current test when no cluster is running (never the case under
// scripts/test.sh, which always starts one).
#define REQUIRE_PG_CLUSTER()                                           \
  do {                                                                 \
    if (!::kwtest::HavePgCluster()) GTEST_SKIP() << "no test cluster"; \
  } while (0)
