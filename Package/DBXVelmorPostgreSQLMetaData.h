// Registers the DDL writer for the driver name.
#pragma once

namespace fenwrap {

void DBXVelmorPostgreSQLMetaDataInitialization();
void DBXVelmorPostgreSQLMetaDataFinalization();

}  // namespace fenwrap
