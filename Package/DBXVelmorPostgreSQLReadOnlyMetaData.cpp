/*
 * Registers the metadata command factory under its class name with the framework's class registry,
 * and unregisters it again; that factory makes the PostgreSQL catalog reader. A counter pairs the
 * initialization and finalization calls: only the first initialization registers, and only the
 * finalization that balances every initialization unregisters.
 */
#include "Package/DBXVelmorPostgreSQLReadOnlyMetaData.h"

#include "Package/DBXVelmorPostgreSQLMetaDataReader.h"

namespace fenwrap {

namespace {
int g_moduleCounter = 0;
}

std::unique_ptr<dbxfw::TDBXBaseMetaDataReader> TDBXVelmorPostgreSQLMetaDataCommandFactory::CreateMetaDataReader() {
  return std::make_unique<TDBXPostgreSQLMetaDataReader>();
}

std::unique_ptr<dbxfw::TDBXObject> TDBXVelmorPostgreSQLMetaDataCommandFactory::Create() {
  return std::make_unique<TDBXVelmorPostgreSQLMetaDataCommandFactory>();
}

void TDBXVelmorPostgreSQLMetaDataCommandFactory::RegisterMetaDataCommandFactory(dbxfw::TDBXObjectFactory objectClass) {
  dbxfw::TClassRegistry::GetClassRegistry().RegisterClass(ClassName, objectClass);
}

void TDBXVelmorPostgreSQLMetaDataCommandFactory::UnRegisterMetaDataCommandFactory(dbxfw::TDBXObjectFactory) {
  dbxfw::TClassRegistry::GetClassRegistry().UnregisterClass(ClassName);
}

void DBXVelmorPostgreSQLReadOnlyMetaDataInitialization() {
  // The counter counts down. The first call takes it from 0 to -1 and registers; a second call
  // reaches -2 and returns.
  if (--g_moduleCounter != -1) return;
  TDBXVelmorPostgreSQLMetaDataCommandFactory::RegisterMetaDataCommandFactory(
      TDBXVelmorPostgreSQLMetaDataCommandFactory::Create);
}

void DBXVelmorPostgreSQLReadOnlyMetaDataFinalization() {
  // Unregisters only when the count climbs back to 0, after as many finalizations as
  // initializations.
  if (++g_moduleCounter != 0) return;
  TDBXVelmorPostgreSQLMetaDataCommandFactory::UnRegisterMetaDataCommandFactory(
      TDBXVelmorPostgreSQLMetaDataCommandFactory::Create);
}

}  // namespace fenwrap
