// The catalog reader of the PostgreSQL driver: the vendor properties it
// reads from the connection, its fixed answers about identifiers and data
// types, and the SQL texts the framework runs against the PostgreSQL system
// catalogs.
#pragma once

#include "Framework/DBXMetaDataReader.h"

namespace fenwrap {

using dbxfw::TDBXTable;
using dbxfw::TDBXValue;
using dbxfw::UString;
using dbxfw::UStringView;

class TDBXVelmorPostgreSQLCustomMetaDataReader : public dbxfw::TDBXBaseMetaDataReader {
public:
  void SetContext(dbxfw::TDBXProviderContext* context) override;
  void PopulateDataTypes(dbxfw::TDBXDataTypeStore& store) override;
  std::vector<dbxfw::TDBXDataTypeDescription> GetDataTypeDescriptions() override;

  bool UseUnicode() const noexcept { return FUseUnicode; }
  bool UseQuoteChar() const noexcept { return FUseQuoteChar; }
  const UString& SchemaName() const noexcept { return FSchemaName; }

protected:
  bool FUseUnicode = false;
  bool FUseQuoteChar = false;
  UString FSchemaName;
};

class TDBXPostgreSQLMetaDataReader : public TDBXVelmorPostgreSQLCustomMetaDataReader {
public:
  UString GetProductName() override { return u"VelmorPostgreSQL"; }
  bool IsSetRowSizeSupported() override { return true; }
  bool IsLowerCaseIdentifiersSupported() override { return true; }
  bool IsUpperCaseIdentifiersSupported() override { return false; }
  bool IsQuotedIdentifiersSupported() override { return FUseQuoteChar; }
  UString GetSqlIdentifierQuoteChar() override { return FUseQuoteChar ? u"\"" : u" "; }
  UString GetSqlProcedureQuoteChar() override { return GetSqlIdentifierQuoteChar(); }
  UString GetSqlIdentifierQuotePrefix() override { return GetSqlIdentifierQuoteChar(); }
  UString GetSqlIdentifierQuoteSuffix() override { return GetSqlIdentifierQuoteChar(); }

  std::unique_ptr<TDBXTable> FetchCatalogs() override;
  std::unique_ptr<TDBXTable> FetchColumnConstraints(const TDBXValue& catalog, const TDBXValue& schema,
                                                    const TDBXValue& table) override;
  std::unique_ptr<TDBXTable> FetchSynonyms(const TDBXValue& catalog, const TDBXValue& schema,
                                           const TDBXValue& synonym) override;
  std::unique_ptr<TDBXTable> FetchPackages(const TDBXValue& catalog, const TDBXValue& schema,
                                           const TDBXValue& package) override;
  std::unique_ptr<TDBXTable> FetchPackageSources(const TDBXValue& catalog, const TDBXValue& schema,
                                                 const TDBXValue& package) override;
  std::unique_ptr<TDBXTable> FetchPackageProcedures(const TDBXValue& catalog, const TDBXValue& schema,
                                                    const TDBXValue& package, const TDBXValue& procedure,
                                                    const TDBXValue& procedureType) override;
  std::unique_ptr<TDBXTable> FetchPackageProcedureParameters(const TDBXValue& catalog, const TDBXValue& schema,
                                                             const TDBXValue& package,
                                                             const TDBXValue& procedure) override;
  std::unique_ptr<TDBXTable> FetchRoles() override;

  UString GetSqlForUsers() override;
  UString GetSqlForSchemas() override;
  UString GetSqlForTables() override;
  UString GetSqlForViews() override;
  UString GetSqlForColumns() override;
  UString GetSqlForIndexes() override;
  UString GetSqlForIndexColumns() override;
  UString GetSqlForForeignKeys() override;
  UString GetSqlForForeignKeyColumns() override;
  UString GetSqlForProcedures() override;
  UString GetSqlForProcedureSources() override;
  UString GetSqlForProcedureParameters() override;
  std::vector<UString> GetReservedWords() override;

  // The schema restriction on `column`: the connection's schema (as a
  // literal) unless the :SCHEMA_NAME parameter is null or empty, or the
  // parameter itself when the connection names no schema.
  UString GetSQLSchemaCondition(UStringView column);
  // The CASE that reports PostgreSQL's internal type names under their SQL
  // names.
  UString GetSQLForDataTypeRename(UStringView column);
};

void DBXVelmorPostgreSQLMetaDataReaderInitialization();
void DBXVelmorPostgreSQLMetaDataReaderFinalization();

}  // namespace fenwrap
