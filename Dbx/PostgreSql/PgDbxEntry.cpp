/*
 * Registers the PostgreSQL driver factory at start-up and removes the driver entries at shutdown.
 * The exported function hands out the process driver built by that same factory.
 */
#include "Dbx/PostgreSql/PgDbxEntry.h"

#include "Dbx/Common/DbxExports.h"
#include "Dbx/PostgreSql/PgDbxConnection.h"

namespace kw {

namespace {

std::unique_ptr<TCRSQLDriver> NewPgDriver() { return std::make_unique<TPgDriver>(); }

}  // namespace

void DbxPostgreSqlInit() { RegisterDriverEntry(u"getSQLDriverPostgreSQL", NewPgDriver); }

void DbxPostgreSqlFinal() { UnregisterDriverEntries(); }

}  // namespace kw

extern "C" DBXResult getSQLDriverPostgreSQL(const char16_t*, const char16_t*, DBXHandle* Driver) {
  if (!Driver) return DBXErrInvalidHandle;
  // No exception crosses the C boundary: every failure becomes DBXErrDriverException.
  try {
    *Driver = kw::AcquireProcessDriver(kw::NewPgDriver, nullptr);
    return DBXErrNone;
  } catch (...) {
    return DBXErrDriverException;
  }
}
