/*
 * Implements cells, rows and tables, and the standard column layouts of the metadata collections.
 * A TDBXValue converts between integer and text when read. A row gives a shared null for any
 * column it lacks, so callers may index past its end. A table keeps each row at its column count:
 * AddRow records the values read as the original, while InsertRow leaves no original. The layouts
 * are built once and found by collection name, ignoring ASCII case, to give empty tables their
 * columns.
 */
#include "Framework/DBXTable.h"

namespace dbxfw {

UString TDBXValue::AsString() const {
  switch (FKind) {
    case vkInt: return IntToStr(FInt);
    case vkString: return FText;
    default: return UString();
  }
}

int64_t TDBXValue::AsInt64(int64_t def) const {
  if (FKind == vkInt) return FInt;
  if (FKind != vkString) return def;
  UString t = Trim(FText);
  // A 64-bit integer needs at most 20 characters: the smallest, "-9223372036854775808", has
  // exactly 20.
  if (t.empty() || t.size() > 20) return def;
  size_t i = 0;
  bool negative = false;
  if (t[0] == u'-' || t[0] == u'+') negative = t[i++] == u'-';
  if (i >= t.size()) return def;
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < u'0' || t[i] > u'9') return def;
    uint64_t next = v * 10 + static_cast<uint64_t>(t[i] - u'0');
    // next / 10 != v catches a multiply that wrapped. A negative number may reach one past
    // INT64_MAX, so "-9223372036854775808" is read while "9223372036854775808" gives def.
    if (next / 10 != v || next > uint64_t{INT64_MAX} + (negative ? 1u : 0u)) return def;
    v = next;
  }
  // 0 - v wraps in unsigned arithmetic, so v = 2^63 casts to INT64_MIN.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

bool TDBXValue::Equals(const TDBXValue& other) const {
  if (IsNull() || other.IsNull()) return IsNull() && other.IsNull();
  if (FKind == other.FKind) return FKind == vkInt ? FInt == other.FInt : FText == other.FText;
  // When the kinds differ, both sides are compared as text, so 5 equals "5" but not " 5" or "05".
  return AsString() == other.AsString();
}

// Every lookup shares one static null, so the references that Value and OriginalValue return stay
// valid after the row changes or goes away.
static const TDBXValue& NullValue() {
  static const TDBXValue null;
  return null;
}

const TDBXValue& TDBXRow::Value(size_t column) const { return column < Values.size() ? Values[column] : NullValue(); }

const TDBXValue& TDBXRow::OriginalValue(size_t column) const {
  if (!Original) return NullValue();
  return column < Original->size() ? (*Original)[column] : NullValue();
}

TDBXTable::TDBXTable(UString collectionName, std::vector<UString> columnNames)
    : FCollectionName(std::move(collectionName)), FColumnNames(std::move(columnNames)) {}

int32_t TDBXTable::ColumnIndex(UStringView name) const noexcept {
  for (size_t i = 0; i < FColumnNames.size(); ++i)
    if (SameTextAscii(FColumnNames[i], name)) return static_cast<int32_t>(i);
  return -1;
}

TDBXRow& TDBXTable::AddRow(TDBXValues values) {
  // Padding with nulls, or cutting, keeps the row at the column count that the column indexes
  // assume.
  values.resize(FColumnNames.size());
  TDBXRow row;
  // Original is copied before the values are moved into the row.
  row.Original = values;
  row.Values = std::move(values);
  FRows.push_back(std::move(row));
  return FRows.back();
}

TDBXRow& TDBXTable::InsertRow(TDBXValues values) {
  values.resize(FColumnNames.size());
  TDBXRow row;
  row.Values = std::move(values);
  row.State = TDBXRowState::Inserted;
  FRows.push_back(std::move(row));
  return FRows.back();
}

namespace {

struct Layout {
  UStringView Name;
  std::vector<UString> Columns;
};

const std::vector<Layout>& Layouts() {
  namespace N = TDBXMetaDataCollectionName;
  // Built on first use. For Columns, Tables, Indexes, IndexColumns and ForeignKeyColumns, the
  // column order matches the index enumerations in DBXTable.h, by which the writer addresses
  // cells.
  static const std::vector<Layout> layouts = {
      {N::Catalogs, {u"CatalogName"}},
      {N::Schemas, {u"CatalogName", u"SchemaName"}},
      {N::Tables, {u"CatalogName", u"SchemaName", u"TableName", u"TableType"}},
      {N::Views, {u"CatalogName", u"SchemaName", u"ViewName", u"Definition"}},
      {N::Synonyms,
       {u"CatalogName", u"SchemaName", u"SynonymName", u"TableCatalogName", u"TableSchemaName", u"TableName"}},
      {N::Columns,
       {u"CatalogName", u"SchemaName", u"TableName", u"ColumnName", u"TypeName", u"Precision", u"Scale", u"Ordinal",
        u"DefaultValue", u"IsNullable", u"IsAutoIncrement", u"MaxInline"}},
      {N::ColumnConstraints, {u"CatalogName", u"SchemaName", u"TableName", u"ConstraintName", u"ColumnName"}},
      {N::Indexes,
       {u"CatalogName", u"SchemaName", u"TableName", u"IndexName", u"ConstraintName", u"IsPrimary", u"IsUnique",
        u"IsAscending"}},
      {N::IndexColumns,
       {u"CatalogName", u"SchemaName", u"TableName", u"IndexName", u"ColumnName", u"Ordinal", u"IsAscending"}},
      {N::ForeignKeys, {u"CatalogName", u"SchemaName", u"TableName", u"ForeignKeyName"}},
      {N::ForeignKeyColumns,
       {u"CatalogName", u"SchemaName", u"TableName", u"ForeignKeyName", u"ColumnName", u"PrimaryCatalogName",
        u"PrimarySchemaName", u"PrimaryTableName", u"PrimaryKeyName", u"PrimaryColumnName", u"Ordinal"}},
      {N::Procedures, {u"CatalogName", u"SchemaName", u"ProcedureName", u"ProcedureType"}},
      {N::ProcedureSources, {u"CatalogName", u"SchemaName", u"ProcedureName", u"ProcedureType", u"Source"}},
      {N::ProcedureParameters,
       {u"CatalogName", u"SchemaName", u"ProcedureName", u"ParameterName", u"ParameterMode", u"TypeName", u"Precision",
        u"Scale", u"Ordinal", u"IsNullable"}},
      {N::Packages, {u"CatalogName", u"SchemaName", u"PackageName"}},
      {N::PackageSources, {u"CatalogName", u"SchemaName", u"PackageName", u"Definition"}},
      {N::PackageProcedures, {u"CatalogName", u"SchemaName", u"PackageName", u"ProcedureName", u"ProcedureType"}},
      {N::PackageProcedureParameters,
       {u"CatalogName", u"SchemaName", u"PackageName", u"ProcedureName", u"ParameterName", u"ParameterMode",
        u"TypeName", u"Precision", u"Scale", u"Ordinal", u"IsNullable"}},
      {N::Users, {u"UserName"}},
      {N::Roles, {u"RoleName"}},
      {N::ReservedWords, {u"ReservedWord"}},
      {N::DataTypes,
       {u"TypeName", u"DbxDataType", u"ColumnSize", u"CreateFormat", u"CreateParameters", u"MaxScale", u"MinScale",
        u"LiteralPrefix", u"LiteralSuffix", u"Flags"}},
  };
  return layouts;
}

}  // namespace

std::vector<UString> CollectionColumns(UStringView collectionName) {
  for (const auto& l : Layouts())
    if (SameTextAscii(l.Name, collectionName)) return l.Columns;
  return {};
}

std::unique_ptr<TDBXTable> TDBXEmptyTableCursor(UStringView collectionName) {
  return std::make_unique<TDBXTable>(UString(collectionName), CollectionColumns(collectionName));
}

}  // namespace dbxfw
