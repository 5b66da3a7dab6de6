/*
 * Reads the test cluster's settings from the environment once and runs SQL scripts against that
 * cluster through the psql command-line client. PgEnv caches the parsed settings for the life of
 * the process. RunPsql writes the script to a temporary file, runs psql over it and collects
 * psql's combined output.
 */
#include "PgTestEnv.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kwtest {

static PgTestEnv Load() {
  PgTestEnv env;
  // Without KW_PGPORT the port stays 0, which HavePgCluster reads as no cluster.
  if (const char* p = std::getenv("KW_PGPORT")) env.port = std::atoi(p);
  const char* h = std::getenv("KW_PGHOST");
  env.host = h ? h : "127.0.0.1";
  if (const char* d = std::getenv("KW_PGDATA")) env.dataDir = d;
  if (const char* c = std::getenv("KW_PGCERTS")) env.certDir = c;
  return env;
}

// Load runs once, on the first call; later changes to the environment are not seen.
const PgTestEnv& PgEnv() {
  static const PgTestEnv env = Load();
  return env;
}

bool HavePgCluster() { return PgEnv().port > 0; }

PsqlResult RunPsql(const std::string& script, const std::string& args) {
  char path[] = "/tmp/kwpsql_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {false, "mkstemp failed"};
  const std::string text = script + ";\n";
  // A short write counts as a failure.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) {
    unlink(path);
    return {false, "write failed"};
  }
  const auto& env = PgEnv();
  // stderr is merged into stdout, so any error text follows the rows in output.
  const std::string cmd = "psql -X -A -t -q -v ON_ERROR_STOP=1 -h " + env.host + " -p " + std::to_string(env.port) +
                          " -U kw_trust -d kwtest " + args + " -f " + path + " 2>&1";
  PsqlResult result;
  // If popen fails, ok stays false and output stays empty.
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) result.output.append(buf, n);
    result.ok = pclose(f) == 0;
  }
  unlink(path);
  return result;
}

}  // namespace kwtest
