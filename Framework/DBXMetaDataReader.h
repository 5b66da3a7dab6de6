// The base of a driver's catalog reader: the provider context with its
// vendor properties and server version, fetches that run the reader's SQL
// texts with their named parameters bound, the data-type descriptions kept
// in the framework's store, and the factory the framework finds a reader
// through.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "Framework/DBXProviderContext.h"
#include "Framework/DBXRegistry.h"

namespace dbxfw {

struct TDBXDataTypeDescription {
  UString TypeName;
  int32_t DbxDataType = 0;
  int64_t ColumnSize = 0;
  UString CreateFormat;      // "{0}" precision, "{1}" scale
  UString CreateParameters;  // "Precision", "Precision,Scale"
  int32_t MaxScale = -1;
  int32_t MinScale = -1;
  UString LiteralPrefix;
  UString LiteralSuffix;
  UString MaxVersion;  // empty: no limit
  UString MinVersion;
  int64_t Flags = 0;
};

// Data-type descriptions by type name (ASCII letter case ignored).
class TDBXDataTypeStore {
public:
  void Add(TDBXDataTypeDescription description);  // replaces one of the same name
  const TDBXDataTypeDescription* Find(UStringView typeName) const;
  size_t Count() const noexcept { return FItems.size(); }
  const std::vector<TDBXDataTypeDescription>& Items() const noexcept { return FItems; }

private:
  std::vector<TDBXDataTypeDescription> FItems;
};

class TDBXBaseMetaDataReader {
public:
  TDBXBaseMetaDataReader();
  virtual ~TDBXBaseMetaDataReader();
  TDBXBaseMetaDataReader(const TDBXBaseMetaDataReader&) = delete;
  TDBXBaseMetaDataReader& operator=(const TDBXBaseMetaDataReader&) = delete;

  virtual void SetContext(TDBXProviderContext* context);
  TDBXProviderContext* Context() const noexcept { return FContext; }
  // The server version as "MM.mm.pppp" ("" without a context).
  virtual UString GetVersion();

  virtual UString GetProductName() { return UString(); }
  virtual bool IsSetRowSizeSupported() { return false; }
  virtual bool IsLowerCaseIdentifiersSupported() { return false; }
  virtual bool IsUpperCaseIdentifiersSupported() { return true; }
  virtual bool IsQuotedIdentifiersSupported() { return true; }
  virtual UString GetSqlIdentifierQuoteChar() { return u"\""; }
  virtual UString GetSqlProcedureQuoteChar() { return u"\""; }
  virtual UString GetSqlIdentifierQuotePrefix() { return u"\""; }
  virtual UString GetSqlIdentifierQuoteSuffix() { return u"\""; }
  virtual UString GetSqlParameterMarker() { return u":"; }

  // The catalog texts ("" where the reader has none).
  virtual UString GetSqlForSchemas() { return UString(); }
  virtual UString GetSqlForTables() { return UString(); }
  virtual UString GetSqlForViews() { return UString(); }
  virtual UString GetSqlForColumns() { return UString(); }
  virtual UString GetSqlForIndexes() { return UString(); }
  virtual UString GetSqlForIndexColumns() { return UString(); }
  virtual UString GetSqlForForeignKeys() { return UString(); }
  virtual UString GetSqlForForeignKeyColumns() { return UString(); }
  virtual UString GetSqlForProcedures() { return UString(); }
  virtual UString GetSqlForProcedureSources() { return UString(); }
  virtual UString GetSqlForProcedureParameters() { return UString(); }
  virtual UString GetSqlForUsers() { return UString(); }

  virtual std::vector<UString> GetReservedWords() { return {}; }
  virtual std::vector<TDBXDataTypeDescription> GetDataTypeDescriptions() { return {}; }
  // Stores the reader's data-type descriptions by name.
  virtual void PopulateDataTypes(TDBXDataTypeStore& store);
  // The store, populated on first use.
  const TDBXDataTypeStore& DataTypes();

  // The fetches. A null restriction (TDBXValue()) does not restrict.
  virtual std::unique_ptr<TDBXTable> FetchCatalogs();
  virtual std::unique_ptr<TDBXTable> FetchSchemas(const TDBXValue& catalog);
  // `tableTypes`: any of "TABLE", "VIEW", "SYSTEM TABLE", "SYSTEM VIEW";
  // none means all four.
  virtual std::unique_ptr<TDBXTable> FetchTables(const TDBXValue& catalog, const TDBXValue& schema,
                                                 const TDBXValue& table, const std::vector<UString>& tableTypes);
  virtual std::unique_ptr<TDBXTable> FetchViews(const TDBXValue& catalog, const TDBXValue& schema,
                                                const TDBXValue& view);
  virtual std::unique_ptr<TDBXTable> FetchColumns(const TDBXValue& catalog, const TDBXValue& schema,
                                                  const TDBXValue& table);
  virtual std::unique_ptr<TDBXTable> FetchColumnConstraints(const TDBXValue& catalog, const TDBXValue& schema,
                                                            const TDBXValue& table);
  virtual std::unique_ptr<TDBXTable> FetchIndexes(const TDBXValue& catalog, const TDBXValue& schema,
                                                  const TDBXValue& table);
  virtual std::unique_ptr<TDBXTable> FetchIndexColumns(const TDBXValue& catalog, const TDBXValue& schema,
                                                       const TDBXValue& table, const TDBXValue& index);
  virtual std::unique_ptr<TDBXTable> FetchForeignKeys(const TDBXValue& catalog, const TDBXValue& schema,
                                                      const TDBXValue& table);
  virtual std::unique_ptr<TDBXTable> FetchForeignKeyColumns(const TDBXValue& catalog, const TDBXValue& schema,
                                                            const TDBXValue& table, const TDBXValue& foreignKey,
                                                            const TDBXValue& primaryCatalog,
                                                            const TDBXValue& primarySchema,
                                                            const TDBXValue& primaryTable, const TDBXValue& primaryKey);
  virtual std::unique_ptr<TDBXTable> FetchSynonyms(const TDBXValue& catalog, const TDBXValue& schema,
                                                   const TDBXValue& synonym);
  virtual std::unique_ptr<TDBXTable> FetchProcedures(const TDBXValue& catalog, const TDBXValue& schema,
                                                     const TDBXValue& procedure, const TDBXValue& procedureType);
  virtual std::unique_ptr<TDBXTable> FetchProcedureSources(const TDBXValue& catalog, const TDBXValue& schema,
                                                           const TDBXValue& procedure);
  virtual std::unique_ptr<TDBXTable> FetchProcedureParameters(const TDBXValue& catalog, const TDBXValue& schema,
                                                              const TDBXValue& procedure);
  virtual std::unique_ptr<TDBXTable> FetchPackages(const TDBXValue& catalog, const TDBXValue& schema,
                                                   const TDBXValue& package);
  virtual std::unique_ptr<TDBXTable> FetchPackageSources(const TDBXValue& catalog, const TDBXValue& schema,
                                                         const TDBXValue& package);
  virtual std::unique_ptr<TDBXTable> FetchPackageProcedures(const TDBXValue& catalog, const TDBXValue& schema,
                                                            const TDBXValue& package, const TDBXValue& procedure,
                                                            const TDBXValue& procedureType);
  virtual std::unique_ptr<TDBXTable> FetchPackageProcedureParameters(const TDBXValue& catalog, const TDBXValue& schema,
                                                                     const TDBXValue& package,
                                                                     const TDBXValue& procedure);
  virtual std::unique_ptr<TDBXTable> FetchUsers();
  virtual std::unique_ptr<TDBXTable> FetchRoles();
  virtual std::unique_ptr<TDBXTable> FetchDataTypes();
  virtual std::unique_ptr<TDBXTable> FetchReservedWords();

protected:
  // Runs `sql` with the named parameters bound and copies the rows, by
  // position, into a table in the collection's layout. An empty text gives
  // an empty table.
  std::unique_ptr<TDBXTable> FetchCollection(UStringView collection, UStringView sql, const std::vector<UString>& names,
                                             const TDBXValues& values);

private:
  TDBXProviderContext* FContext = nullptr;
  std::unique_ptr<TDBXDataTypeStore> FDataTypes;
};

// What the framework finds through "MetaDataPackageLoader" and the class
// registry: it makes the driver's reader.
class TDBXMetaDataCommandFactory : public TDBXObject {
public:
  virtual std::unique_ptr<TDBXBaseMetaDataReader> CreateMetaDataReader() = 0;
};

// The reader for a connection's "MetaDataPackageLoader" value ("Class,Package"):
// the class is looked up in the class registry.
std::unique_ptr<TDBXBaseMetaDataReader> CreateMetaDataReaderFor(UStringView metaDataPackageLoader,
                                                                TDBXProviderContext* context);

}  // namespace dbxfw
