// The package tests' oracle: a libpq connection to the test cluster, apart
// from the driver under test, that builds fixtures and asks pg_catalog
// directly. Every statement commits on its own.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "Framework/DBXRuntime.h"
#include "support/PgTestEnv.h"

namespace fwtest {

using dbxfw::UString;
using dbxfw::UStringView;

class PqOracle {
public:
  PqOracle() {
    const auto& env = kwtest::PgEnv();
    std::string conninfo =
        "host=" + env.host + " port=" + std::to_string(env.port) + " dbname=kwtest user=kw_trust sslmode=disable";
    FConn = PQconnectdb(conninfo.c_str());
    if (PQstatus(FConn) != CONNECTION_OK) throw dbxfw::TDBXError(dbxfw::ToUtf16(PQerrorMessage(FConn)));
    PQsetNoticeProcessor(
        FConn, [](void*, const char*) {}, nullptr);
  }
  ~PqOracle() { PQfinish(FConn); }
  PqOracle(const PqOracle&) = delete;
  PqOracle& operator=(const PqOracle&) = delete;

  void Run(const std::string& sql) { PQclear(Exec(dbxfw::ToUtf16(sql))); }
  // Every row of a query as one text per row, cells separated by "|".
  std::vector<UString> Rows(UStringView sql) {
    PGresult* r = Exec(sql);
    std::vector<UString> rows;
    for (int row = 0; row < PQntuples(r); ++row) {
      UString line;
      for (int c = 0; c < PQnfields(r); ++c)
        line +=
            (c ? u"|" : u"") + (PQgetisnull(r, row, c) ? UString(u"<null>") : dbxfw::ToUtf16(PQgetvalue(r, row, c)));
      rows.push_back(line);
    }
    PQclear(r);
    return rows;
  }
  UString Query1(UStringView sql) {
    auto rows = Rows(sql);
    return rows.empty() ? UString() : rows.front();
  }

private:
  PGresult* Exec(UStringView sql) {
    PGresult* r = PQexec(FConn, dbxfw::ToUtf8(sql).c_str());
    ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK && s != PGRES_EMPTY_QUERY) {
      std::string message = PQresultErrorMessage(r);
      PQclear(r);
      throw dbxfw::TDBXError(dbxfw::ToUtf16(message));
    }
    return r;
  }

  PGconn* FConn = nullptr;
};

}  // namespace fwtest
