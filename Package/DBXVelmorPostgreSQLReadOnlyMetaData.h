// The metadata command factory the framework finds through
// "MetaDataPackageLoader": it makes the PostgreSQL catalog reader.
#pragma once

#include "Framework/DBXMetaDataReader.h"

namespace fenwrap {

class TDBXVelmorPostgreSQLMetaDataCommandFactory : public dbxfw::TDBXMetaDataCommandFactory {
public:
  static constexpr dbxfw::UStringView ClassName = u"TDBXVelmorPostgreSQLMetaDataCommandFactory";

  std::unique_ptr<dbxfw::TDBXBaseMetaDataReader> CreateMetaDataReader() override;

  // The "class" the class registry creates factories with.
  static std::unique_ptr<dbxfw::TDBXObject> Create();
  static void RegisterMetaDataCommandFactory(dbxfw::TDBXObjectFactory objectClass);
  static void UnRegisterMetaDataCommandFactory(dbxfw::TDBXObjectFactory objectClass);
};

void DBXVelmorPostgreSQLReadOnlyMetaDataInitialization();
void DBXVelmorPostgreSQLReadOnlyMetaDataFinalization();

}  // namespace fenwrap
