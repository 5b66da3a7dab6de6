/*
 * Helpers for tests against a running server. They cover the dbx library loaded once, connection
 * options for the kwtest database, a scoped TZ override, and the text the client is expected to
 * show for a server date or time. A libpq connection, separate from the library under test, runs
 * fixtures and reads values back as an oracle. The server address for both comes from PgEnv.
 */
#include "DbxTestKit.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "PgTestEnv.h"

namespace kwtest {

std::string ProcessName(const std::string& prefix) { return prefix + "_" + std::to_string(getpid()); }

const dbxclient::Library& DbxLib() {
  // KW_TEST_LIBRARY runs the tests against another build (an older one, to
  // see a new test fail there).
  const char* other = std::getenv("KW_TEST_LIBRARY");
  // The static is built on the first call, so KW_TEST_LIBRARY is read only then; an unset or empty
  // value falls back to KW_LIBRARY_PATH.
  static dbxclient::Library lib(other && *other ? other : KW_LIBRARY_PATH);
  return lib;
}

dbxclient::Options DbxConnOptions(const std::string& user, const dbxclient::Options& extra) {
  const auto& env = PgEnv();
  dbxclient::Options o = {{"HostName", env.host + ":" + std::to_string(env.port)},
                          {"Database", "kwtest"},
                          {"User_Name", user},
                          {"Password", "kwpass"}};
  // Extra options are inserted ahead of the four defaults, keeping their own order.
  o.insert(o.begin(), extra.begin(), extra.end());
  return o;
}

LocalZone::LocalZone(const char* zone) {
  // An unset TZ is remembered as empty and the destructor unsets it; a TZ that was set to an empty
  // string is therefore also unset rather than restored.
  if (const char* old = std::getenv("TZ")) FOld = old;
  setenv("TZ", zone, 1);
  tzset();
}

LocalZone::~LocalZone() {
  if (FOld.empty())
    unsetenv("TZ");
  else
    setenv("TZ", FOld.c_str(), 1);
  tzset();
}

namespace {

// The time of day of the server's ISO text as the client shows it: cut to
// the millisecond, the end of the day as its last millisecond.
std::string ShownTime(const std::string& t) {
  if (t.rfind("24:00:00", 0) == 0) return "23:59:59.999";
  std::string s = t.substr(0, 8);
  if (t.size() > 9 && t[8] == '.') {
    // Up to three digits after the point, padded with zeros, and dropped when all are zero:
    // "12:34:56.7+02" gives "12:34:56.700", and "12:34:56.000123" gives "12:34:56". When the
    // digits run to the end, find_first_not_of returns npos and min keeps 3.
    std::string ms = t.substr(9, std::min<size_t>(3, t.find_first_not_of("0123456789", 9) - 9));
    ms.resize(3, '0');
    if (ms != "000") s += "." + ms;
  }
  return s;
}

}  // namespace

std::string ShownDateTime(const std::string& type, const std::string& iso) {
  const bool date = type == "date", time = type == "time" || type == "timetz";
  if (iso == "infinity") return date ? "9999-12-31" : "9999-12-31 23:59:59.999";
  if (iso == "-infinity") return date ? "0001-01-01" : "0001-01-01 00:00:00";
  // Dates with a " BC" suffix are expected to be refused by the client, not shown.
  if (iso.size() > 3 && iso.compare(iso.size() - 3, 3, " BC") == 0) return "refused";
  if (date) return iso;
  if (time) return ShownTime(iso);
  // The first 11 characters ("YYYY-MM-DD ") are kept and the rest is treated as a time:
  // "2024-02-29 13:05:07.5" gives "2024-02-29 13:05:07.500".
  return iso.substr(0, 11) + ShownTime(iso.substr(11));
}

DbxSession::DbxSession(const dbxclient::Options& options) : driver(DbxLib()), conn(driver) {
  // A DbxSession that is constructed is already connected; a failed login throws from the
  // constructor.
  conn.ConnectOrThrow(options);
}

PqOracle::PqOracle() {
  const auto& env = PgEnv();
  const std::string info =
      "host=" + env.host + " port=" + std::to_string(env.port) + " dbname=kwtest user=kw_trust sslmode=disable";
  FConn = PQconnectdb(info.c_str());
  if (PQstatus(static_cast<PGconn*>(FConn)) != CONNECTION_OK)
    throw std::runtime_error(std::string("libpq: ") + PQerrorMessage(static_cast<PGconn*>(FConn)));
  // Fixtures drop what may not exist: their notices are not news.
  PQsetNoticeProcessor(
      static_cast<PGconn*>(FConn), [](void*, const char*) {}, nullptr);
}

PqOracle::~PqOracle() { PQfinish(static_cast<PGconn*>(FConn)); }

void PqOracle::Exec(const std::string& sql) { Rows(sql); }

std::vector<std::vector<std::string>> PqOracle::Rows(const std::string& sql) {
  PGresult* r = PQexec(static_cast<PGconn*>(FConn), sql.c_str());
  const auto status = PQresultStatus(r);
  // Both row-returning and command statuses count as success, so Exec also serves DDL; any other
  // status clears the result and throws with the server's message.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error("libpq: " + msg);
  }
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < PQntuples(r); ++i) {
    std::vector<std::string> row;
    for (int j = 0; j < PQnfields(r); ++j)
      row.push_back(PQgetisnull(r, i, j) ? "NULL" : std::string(PQgetvalue(r, i, j), PQgetlength(r, i, j)));
    rows.push_back(std::move(row));
  }
  PQclear(r);
  return rows;
}

std::string PqOracle::Value(const std::string& sql) {
  auto rows = Rows(sql);
  // Throws when the query returns no row, or a row with no column.
  if (rows.empty() || rows[0].empty()) throw std::runtime_error("libpq: no value for " + sql);
  return rows[0][0];
}

}  // namespace kwtest
