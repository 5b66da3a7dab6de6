/*
 * The catalog reader's base behaviour. A store of data-type descriptions that ignores ASCII case
 * is filled on first use from the reader's own list. Each fetch that has an SQL hook passes its
 * collection name, the reader's text and a fixed list of named restrictions to FetchCollection,
 * which runs the text through the provider context and copies the rows into an empty table of the
 * collection's layout. Collections without a hook, such as catalogs, synonyms, packages and roles,
 * give empty tables, and data types and reserved words come from the reader's lists rather than
 * from a query. CreateMetaDataReaderFor finds a reader through the class registry.
 */
#include "Framework/DBXMetaDataReader.h"

#include <algorithm>

namespace dbxfw {

namespace N = TDBXMetaDataCollectionName;

// A linear search with the case-insensitive comparison, so names stay unique and first-insertion
// order is kept. A later "INTEGER" overwrites an earlier "integer" in place, TypeName included.
void TDBXDataTypeStore::Add(TDBXDataTypeDescription description) {
  for (auto& d : FItems)
    if (SameTextAscii(d.TypeName, description.TypeName)) {
      d = std::move(description);
      return;
    }
  FItems.push_back(std::move(description));
}

// The pointer points into FItems, so an Add that appends can invalidate it. The result is null
// when no name matches.
const TDBXDataTypeDescription* TDBXDataTypeStore::Find(UStringView typeName) const {
  for (auto& d : FItems)
    if (SameTextAscii(d.TypeName, typeName)) return &d;
  return nullptr;
}

TDBXBaseMetaDataReader::TDBXBaseMetaDataReader() = default;
TDBXBaseMetaDataReader::~TDBXBaseMetaDataReader() = default;

void TDBXBaseMetaDataReader::SetContext(TDBXProviderContext* context) { FContext = context; }

// Without a context this gives an empty string rather than throwing.
UString TDBXBaseMetaDataReader::GetVersion() { return FContext ? FContext->GetVersion() : UString(); }

// Descriptions of one name collapse in the store, so the last one in the reader's list wins.
void TDBXBaseMetaDataReader::PopulateDataTypes(TDBXDataTypeStore& store) {
  for (auto& d : GetDataTypeDescriptions()) store.Add(std::move(d));
}

// The store is built once and cached, and setting a new context later does not rebuild it. It is
// assigned only after PopulateDataTypes returns, so a throw there leaves FDataTypes null and the
// next call tries again.
const TDBXDataTypeStore& TDBXBaseMetaDataReader::DataTypes() {
  if (!FDataTypes) {
    auto store = std::make_unique<TDBXDataTypeStore>();
    PopulateDataTypes(*store);
    FDataTypes = std::move(store);
  }
  return *FDataTypes;
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchCollection(UStringView collection, UStringView sql,
                                                                   const std::vector<UString>& names,
                                                                   const TDBXValues& values) {
  // An empty text means the reader has no query for the collection, so the empty table comes back
  // without a context being needed.
  auto table = TDBXEmptyTableCursor(collection);
  if (sql.empty()) return table;
  if (!FContext) throw TDBXError(u"The metadata reader has no connection");
  auto result = FContext->ExecuteQuery(sql, names, values);
  // Rows are copied by position, so the query's select list must follow the collection's column
  // order. The values are moved out of the result, which is discarded afterwards.
  for (auto& row : result->Rows()) table->AddRow(std::move(row.Values));
  return table;
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchCatalogs() { return TDBXEmptyTableCursor(N::Catalogs); }

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchSchemas(const TDBXValue& catalog) {
  // The one restriction is bound under CATALOG_NAME, and the reader's text refers to it by that
  // marker.
  return FetchCollection(N::Schemas, GetSqlForSchemas(), {u"CATALOG_NAME"}, {catalog});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchTables(const TDBXValue& catalog, const TDBXValue& schema,
                                                               const TDBXValue& table,
                                                               const std::vector<UString>& tableTypes) {
  // Each table type becomes a parameter that holds its own name when wanted and null otherwise,
  // and an empty list wants all four. For example, {" view "} trims to "view" and matches "VIEW"
  // ignoring case, so VIEWS gets "VIEW" while TABLES, SYSTEM_TABLES and SYSTEM_VIEWS get null.
  auto wanted = [&](UStringView type) {
    if (tableTypes.empty()) return TDBXValue(UString(type));
    for (auto& t : tableTypes)
      if (SameTextAscii(Trim(t), type)) return TDBXValue(UString(type));
    return TDBXValue();
  };
  return FetchCollection(
      N::Tables, GetSqlForTables(),
      {u"CATALOG_NAME", u"SCHEMA_NAME", u"TABLE_NAME", u"TABLES", u"VIEWS", u"SYSTEM_TABLES", u"SYSTEM_VIEWS"},
      {catalog, schema, table, wanted(u"TABLE"), wanted(u"VIEW"), wanted(u"SYSTEM TABLE"), wanted(u"SYSTEM VIEW")});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchViews(const TDBXValue& catalog, const TDBXValue& schema,
                                                              const TDBXValue& view) {
  return FetchCollection(N::Views, GetSqlForViews(), {u"CATALOG_NAME", u"SCHEMA_NAME", u"VIEW_NAME"},
                         {catalog, schema, view});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchColumns(const TDBXValue& catalog, const TDBXValue& schema,
                                                                const TDBXValue& table) {
  return FetchCollection(N::Columns, GetSqlForColumns(), {u"CATALOG_NAME", u"SCHEMA_NAME", u"TABLE_NAME"},
                         {catalog, schema, table});
}

// The base has no query for column constraints. The restrictions are ignored and the layout comes
// back with no rows, as it does for synonyms, packages and roles below.
std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchColumnConstraints(const TDBXValue&, const TDBXValue&,
                                                                          const TDBXValue&) {
  return TDBXEmptyTableCursor(N::ColumnConstraints);
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchIndexes(const TDBXValue& catalog, const TDBXValue& schema,
                                                                const TDBXValue& table) {
  return FetchCollection(N::Indexes, GetSqlForIndexes(), {u"CATALOG_NAME", u"SCHEMA_NAME", u"TABLE_NAME"},
                         {catalog, schema, table});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchIndexColumns(const TDBXValue& catalog, const TDBXValue& schema,
                                                                     const TDBXValue& table, const TDBXValue& index) {
  return FetchCollection(N::IndexColumns, GetSqlForIndexColumns(),
                         {u"CATALOG_NAME", u"SCHEMA_NAME", u"TABLE_NAME", u"INDEX_NAME"},
                         {catalog, schema, table, index});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchForeignKeys(const TDBXValue& catalog, const TDBXValue& schema,
                                                                    const TDBXValue& table) {
  return FetchCollection(N::ForeignKeys, GetSqlForForeignKeys(), {u"CATALOG_NAME", u"SCHEMA_NAME", u"TABLE_NAME"},
                         {catalog, schema, table});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchForeignKeyColumns(
    const TDBXValue& catalog, const TDBXValue& schema, const TDBXValue& table, const TDBXValue& foreignKey,
    const TDBXValue& primaryCatalog, const TDBXValue& primarySchema, const TDBXValue& primaryTable,
    const TDBXValue& primaryKey) {
  return FetchCollection(N::ForeignKeyColumns, GetSqlForForeignKeyColumns(),
                         {u"CATALOG_NAME", u"SCHEMA_NAME", u"TABLE_NAME", u"FOREIGN_KEY_NAME", u"PRIMARY_CATALOG_NAME",
                          u"PRIMARY_SCHEMA_NAME", u"PRIMARY_TABLE_NAME", u"PRIMARY_KEY_NAME"},
                         {catalog, schema, table, foreignKey, primaryCatalog, primarySchema, primaryTable, primaryKey});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchSynonyms(const TDBXValue&, const TDBXValue&, const TDBXValue&) {
  return TDBXEmptyTableCursor(N::Synonyms);
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchProcedures(const TDBXValue& catalog, const TDBXValue& schema,
                                                                   const TDBXValue& procedure,
                                                                   const TDBXValue& procedureType) {
  return FetchCollection(N::Procedures, GetSqlForProcedures(),
                         {u"CATALOG_NAME", u"SCHEMA_NAME", u"PROCEDURE_NAME", u"PROCEDURE_TYPE"},
                         {catalog, schema, procedure, procedureType});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchProcedureSources(const TDBXValue& catalog,
                                                                         const TDBXValue& schema,
                                                                         const TDBXValue& procedure) {
  // PROCEDURE_TYPE is bound as null so that the source text can use the same four markers as the
  // procedures text.
  return FetchCollection(N::ProcedureSources, GetSqlForProcedureSources(),
                         {u"CATALOG_NAME", u"SCHEMA_NAME", u"PROCEDURE_NAME", u"PROCEDURE_TYPE"},
                         {catalog, schema, procedure, TDBXValue()});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchProcedureParameters(const TDBXValue& catalog,
                                                                            const TDBXValue& schema,
                                                                            const TDBXValue& procedure) {
  return FetchCollection(N::ProcedureParameters, GetSqlForProcedureParameters(),
                         {u"CATALOG_NAME", u"SCHEMA_NAME", u"PROCEDURE_NAME"}, {catalog, schema, procedure});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchPackages(const TDBXValue&, const TDBXValue&, const TDBXValue&) {
  return TDBXEmptyTableCursor(N::Packages);
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchPackageSources(const TDBXValue&, const TDBXValue&,
                                                                       const TDBXValue&) {
  return TDBXEmptyTableCursor(N::PackageSources);
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchPackageProcedures(const TDBXValue&, const TDBXValue&,
                                                                          const TDBXValue&, const TDBXValue&,
                                                                          const TDBXValue&) {
  return TDBXEmptyTableCursor(N::PackageProcedures);
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchPackageProcedureParameters(const TDBXValue&, const TDBXValue&,
                                                                                   const TDBXValue&, const TDBXValue&) {
  return TDBXEmptyTableCursor(N::PackageProcedureParameters);
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchUsers() {
  // Users take no restrictions, so both lists are empty.
  return FetchCollection(N::Users, GetSqlForUsers(), {}, {});
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchRoles() { return TDBXEmptyTableCursor(N::Roles); }

// The table is built from the cached store, not queried. Each row's values must follow the
// DataTypes collection's column order, and MaxVersion and MinVersion are left out.
std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchDataTypes() {
  auto table = TDBXEmptyTableCursor(N::DataTypes);
  for (auto& d : DataTypes().Items())
    table->AddRow({d.TypeName, d.DbxDataType, d.ColumnSize, d.CreateFormat, d.CreateParameters, d.MaxScale, d.MinScale,
                   d.LiteralPrefix, d.LiteralSuffix, d.Flags});
  return table;
}

std::unique_ptr<TDBXTable> TDBXBaseMetaDataReader::FetchReservedWords() {
  auto table = TDBXEmptyTableCursor(N::ReservedWords);
  // Each reserved word becomes a one-value row, in the reader's order.
  for (auto& w : GetReservedWords()) table->AddRow({w});
  return table;
}

std::unique_ptr<TDBXBaseMetaDataReader> CreateMetaDataReaderFor(UStringView metaDataPackageLoader,
                                                                TDBXProviderContext* context) {
  // The class name is the trimmed text before the first comma. With no comma, find gives npos and
  // substr takes the whole string, so " Factory , Package" and "Factory" both give "Factory".
  UString className = Trim(metaDataPackageLoader.substr(0, metaDataPackageLoader.find(u',')));
  auto object = TClassRegistry::GetClassRegistry().CreateInstance(className);
  // dynamic_cast gives null both for an object of another class and for a null object, and either
  // raises TDBXError naming the class. The factory object is destroyed on return, and only the
  // reader it made is kept.
  auto* factory = dynamic_cast<TDBXMetaDataCommandFactory*>(object.get());
  if (!factory) throw TDBXError(u"Not a metadata command factory: " + className);
  auto reader = factory->CreateMetaDataReader();
  // The reader keeps the raw context pointer, so the caller must keep the context alive for as
  // long as the reader.
  reader->SetContext(context);
  return reader;
}

}  // namespace dbxfw
