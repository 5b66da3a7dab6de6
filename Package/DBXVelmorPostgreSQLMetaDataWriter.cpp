/*
 * Makes the PostgreSQL DDL writer and, when it is opened, the catalog reader it works with; the
 * module's initialization and finalization do nothing.
 */
#include "Package/DBXVelmorPostgreSQLMetaDataWriter.h"

#include "Package/DBXVelmorPostgreSQLMetaDataReader.h"

namespace fenwrap {

void TDBXVelmorPostgreSQLMetaDataWriter::Open() {
  // A reader that was set earlier is kept and not replaced.
  if (!MetaDataReader()) SetMetaDataReader(std::make_unique<TDBXPostgreSQLMetaDataReader>());
}

std::unique_ptr<dbxfw::TDBXBaseMetaDataWriter> TDBXVelmorPostgreSQLMetaDataWriter::Create() {
  return std::make_unique<TDBXVelmorPostgreSQLMetaDataWriter>();
}

void DBXVelmorPostgreSQLMetaDataWriterInitialization() {}
void DBXVelmorPostgreSQLMetaDataWriterFinalization() {}

}  // namespace fenwrap
