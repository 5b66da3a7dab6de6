// The DDL writer the framework makes for "VelmorPostgreSQL": its
// capabilities and its reader.
#pragma once

#include "Package/DBXVelmorPostgreSQLBaseMetaDataWriter.h"

namespace fenwrap {

class TDBXVelmorPostgreSQLMetaDataWriter : public TDBXVelmorPostgreSQLBaseMetaDataWriter {
public:
  // Makes the PostgreSQL reader when the writer has none.
  void Open() override;

  bool IsCatalogsSupported() override { return false; }
  bool IsSchemasSupported() override { return true; }
  bool IsMultipleStatementsSupported() override { return false; }
  bool IsDescendingIndexConstraintsSupported() override { return false; }
  bool IsIndexNamesGlobal() override { return true; }
  int32_t GetAlterTableSupport() override { return 9197; }
  // The work table is named with its schema: it need not be on the search
  // path.
  UString GetSqlRenameTable() override { return u"ALTER TABLE :SCHEMA_NAME.:TABLE_NAME RENAME TO :NEW_TABLE_NAME"; }

  // The writer "class" the writer factory creates writers with.
  static std::unique_ptr<dbxfw::TDBXBaseMetaDataWriter> Create();
};

void DBXVelmorPostgreSQLMetaDataWriterInitialization();
void DBXVelmorPostgreSQLMetaDataWriterFinalization();

}  // namespace fenwrap
