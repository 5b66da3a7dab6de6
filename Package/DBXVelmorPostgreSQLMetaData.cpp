/*
 * Registers the PostgreSQL DDL writer under the driver name on the first of nested initialization
 * calls, and unregisters it when the matching last finalization call brings the counter back.
 */
#include "Package/DBXVelmorPostgreSQLMetaData.h"

#include "Package/DBXVelmorPostgreSQL.h"
#include "Package/DBXVelmorPostgreSQLMetaDataWriter.h"

namespace fenwrap {

namespace {
int g_moduleCounter = 0;
}

void DBXVelmorPostgreSQLMetaDataInitialization() {
  // The counter goes from 0 to -1 only on the outermost call.
  if (--g_moduleCounter != -1) return;
  dbxfw::TDBXMetaDataWriterFactory::RegisterWriter(kDriverName, TDBXVelmorPostgreSQLMetaDataWriter::Create);
}

void DBXVelmorPostgreSQLMetaDataFinalization() {
  if (++g_moduleCounter != 0) return;
  dbxfw::TDBXMetaDataWriterFactory::UnRegisterWriter(kDriverName, TDBXVelmorPostgreSQLMetaDataWriter::Create);
}

}  // namespace fenwrap
