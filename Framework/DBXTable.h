// The framework's in-memory tables: metadata collections read from the
// catalog, empty table cursors in a collection's standard column layout, and
// the table model of schema changes (rows carrying their original values and
// a change state).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "Framework/DBXRuntime.h"

namespace dbxfw {

// One cell: null, a 64-bit integer or a text.
class TDBXValue {
public:
  enum Kind : uint8_t { vkNull, vkInt, vkString };

  TDBXValue() = default;
  TDBXValue(int64_t v) : FKind(vkInt), FInt(v) {}                 // NOLINT: a cell from a number
  TDBXValue(int32_t v) : FKind(vkInt), FInt(v) {}                 // NOLINT
  TDBXValue(UString v) : FKind(vkString), FText(std::move(v)) {}  // NOLINT: a cell from a text
  TDBXValue(const char16_t* v) : FKind(vkString), FText(v) {}     // NOLINT
  static TDBXValue Null() { return TDBXValue(); }

  Kind GetKind() const noexcept { return FKind; }
  bool IsNull() const noexcept { return FKind == vkNull; }
  // The text of the value ("" for null, decimal for an integer).
  UString AsString() const;
  // The integer (a text is read as decimal; `def` when null or unreadable).
  int64_t AsInt64(int64_t def = 0) const;
  bool AsBoolean() const { return AsInt64(0) != 0; }

  // Equal kinds and values; null equals null. An integer and its decimal
  // text are equal.
  bool Equals(const TDBXValue& other) const;

private:
  Kind FKind = vkNull;
  int64_t FInt = 0;
  UString FText;
};

using TDBXValues = std::vector<TDBXValue>;

enum class TDBXRowState : uint8_t { Unchanged, Inserted, Modified, Deleted };

struct TDBXRow {
  TDBXValues Values;
  // The row as it was read (rows that were inserted have none).
  std::optional<TDBXValues> Original;
  TDBXRowState State = TDBXRowState::Unchanged;

  const TDBXValue& Value(size_t column) const;
  const TDBXValue& OriginalValue(size_t column) const;
};

class TDBXTable {
public:
  TDBXTable(UString collectionName, std::vector<UString> columnNames);

  const UString& CollectionName() const noexcept { return FCollectionName; }
  const std::vector<UString>& ColumnNames() const noexcept { return FColumnNames; }
  size_t ColumnCount() const noexcept { return FColumnNames.size(); }
  // Position of a column by name (ASCII letter case ignored); -1 if none.
  int32_t ColumnIndex(UStringView name) const noexcept;

  std::vector<TDBXRow>& Rows() noexcept { return FRows; }
  const std::vector<TDBXRow>& Rows() const noexcept { return FRows; }
  size_t RowCount() const noexcept { return FRows.size(); }

  // Appends a row read from the catalog: padded or cut to the column count,
  // unchanged, its original equal to its values.
  TDBXRow& AddRow(TDBXValues values);
  // Appends a row the application adds (no original).
  TDBXRow& InsertRow(TDBXValues values);

private:
  UString FCollectionName;
  std::vector<UString> FColumnNames;
  std::vector<TDBXRow> FRows;
};

// Metadata collection names.
namespace TDBXMetaDataCollectionName {
inline constexpr UStringView Catalogs = u"Catalogs", Schemas = u"Schemas", Tables = u"Tables", Views = u"Views",
                             Synonyms = u"Synonyms", Columns = u"Columns", Indexes = u"Indexes",
                             IndexColumns = u"IndexColumns", ForeignKeys = u"ForeignKeys",
                             ForeignKeyColumns = u"ForeignKeyColumns", Procedures = u"Procedures",
                             ProcedureSources = u"ProcedureSources", ProcedureParameters = u"ProcedureParameters",
                             Packages = u"Packages", PackageSources = u"PackageSources",
                             PackageProcedures = u"PackageProcedures",
                             PackageProcedureParameters = u"PackageProcedureParameters", Users = u"Users",
                             Roles = u"Roles", ReservedWords = u"ReservedWords", DataTypes = u"DataTypes",
                             ColumnConstraints = u"ColumnConstraints";
}  // namespace TDBXMetaDataCollectionName

// Column positions of the collections the writer addresses.
namespace TDBXColumnsIndex {
enum : size_t {
  CatalogName,
  SchemaName,
  TableName,
  ColumnName,
  TypeName,
  Precision,
  Scale,
  Ordinal,
  DefaultValue,
  IsNullable,
  IsAutoIncrement,
  MaxInline
};
}
namespace TDBXTablesIndex {
enum : size_t { CatalogName, SchemaName, TableName, TableType };
}
namespace TDBXIndexesIndex {
enum : size_t { CatalogName, SchemaName, TableName, IndexName, ConstraintName, IsPrimary, IsUnique, IsAscending };
}
namespace TDBXIndexColumnsIndex {
enum : size_t { CatalogName, SchemaName, TableName, IndexName, ColumnName, Ordinal, IsAscending };
}
namespace TDBXForeignKeyColumnsIndex {
enum : size_t {
  CatalogName,
  SchemaName,
  TableName,
  ForeignKeyName,
  ColumnName,
  PrimaryCatalogName,
  PrimarySchemaName,
  PrimaryTableName,
  PrimaryKeyName,
  PrimaryColumnName,
  Ordinal
};
}

// The standard column layout of a collection (empty for an unknown name).
std::vector<UString> CollectionColumns(UStringView collectionName);
// A table with no rows in the collection's layout.
std::unique_ptr<TDBXTable> TDBXEmptyTableCursor(UStringView collectionName);

}  // namespace dbxfw
