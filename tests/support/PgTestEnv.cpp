#include "PgTestEnv.h"

#include <cstdlib>

namespace kwtest {

static PgTestEnv Load() {
  PgTestEnv env;
  if (const char* p = std::getenv("KW_PGPORT")) env.port = std::atoi(p);
  const char* h = std::getenv("KW_PGHOST");
  env.host = h ? h : "127.0.0.1";
  if (const char* d = std::getenv("KW_PGDATA")) env.dataDir = d;
  if (const char* c = std::getenv("KW_PGCERTS")) env.certDir = c;
  return env;
}

const PgTestEnv& PgEnv() {
  static const PgTestEnv env = Load();
  return env;
}

bool HavePgCluster() { return PgEnv().port > 0; }

}  // namespace kwtest
