// Helpers of the tests that drive the built driver library through the
// dlopen client (tools/dbxclient) against the test cluster, with libpq as
// the independent oracle.
#pragma once

#include <string>
#include <vector>

#include "DbxClient.h"

namespace kwtest {

// A name of this test process's own (the tests of a file run in parallel
// processes on one database): prefix + "_" + the process id.
std::string ProcessName(const std::string& prefix);

// The built library, loaded once per test process.
const dbxclient::Library& DbxLib();

// Options that reach the test cluster's database "kwtest" as user (password
// "kwpass" for the password roles), then the extra options.
dbxclient::Options DbxConnOptions(const std::string& user = "kw_trust", const dbxclient::Options& extra = {});

// A driver and a connection made the framework's way.
struct DbxSession {
  explicit DbxSession(const dbxclient::Options& options = DbxConnOptions());
  dbxclient::Driver driver;
  dbxclient::Connection conn;
};

// The process's zone (the driver's local time) for the object's life.
class LocalZone {
public:
  explicit LocalZone(const char* zone);
  ~LocalZone();
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

private:
  std::string FOld;
};

// What the client shows (Value::Text) for a date, time, timetz, timestamp
// or timestamptz value of which libpq reads iso under ISO, the session in
// the client's zone: cut to the millisecond, the infinities and the end of
// the day as the record's limits; "refused" for what a record cannot hold.
std::string ShownDateTime(const std::string& type, const std::string& iso);

// libpq on a side connection (kw_trust, database kwtest).
class PqOracle {
public:
  PqOracle();
  ~PqOracle();
  PqOracle(const PqOracle&) = delete;
  PqOracle& operator=(const PqOracle&) = delete;
  // Runs SQL; throws with the server's message on failure.
  void Exec(const std::string& sql);
  // Every row of the result, every column as the server's text ("NULL" for null).
  std::vector<std::vector<std::string>> Rows(const std::string& sql);
  std::string Value(const std::string& sql);

private:
  void* FConn;
};

}  // namespace kwtest
