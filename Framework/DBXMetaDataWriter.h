// The base of a driver's DDL writer: identifiers, object names, data-type
// texts, nullability and type casts, CREATE and DROP texts for tables,
// indexes and foreign keys, the ALTER TABLE prefix, and the factory the
// framework finds a writer for a driver name through.
#pragma once

#include <memory>

#include "Framework/DBXMetaDataReader.h"

namespace dbxfw {

// Alteration bits of GetAlterTableSupport.
namespace TDBXAlterTableOperation {
enum : int32_t {
  RenameTable = 1,
  RenameTableTo = 2,
  DropColumn = 4,
  AddColumn = 8,
  AddColumnWithPosition = 16,
  ChangeDefaultValue = 32,
  DropDefaultValue = 64,
  SetNullable = 128,
  DropNullable = 256,
  ChangeColumnType = 512,
  AddAutoIncrement = 1024,
  DropAutoIncrement = 2048,
  ChangeColumnPosition = 4096,
  RenameColumn = 8192
};
}

// "%s" the constraint, "%s" the column.
inline constexpr UStringView SCannotRecreateConstraint = u"Cannot recreate the constraint %s: the column %s is gone";

class TDBXBaseMetaDataWriter {
public:
  TDBXBaseMetaDataWriter();
  virtual ~TDBXBaseMetaDataWriter();
  TDBXBaseMetaDataWriter(const TDBXBaseMetaDataWriter&) = delete;
  TDBXBaseMetaDataWriter& operator=(const TDBXBaseMetaDataWriter&) = delete;

  // Second step of construction (the factory calls it after SetContext).
  virtual void Open() {}
  virtual void SetContext(TDBXProviderContext* context);
  TDBXProviderContext* Context() const noexcept { return FContext; }
  TDBXBaseMetaDataReader* MetaDataReader() const noexcept { return FReader.get(); }
  void SetMetaDataReader(std::unique_ptr<TDBXBaseMetaDataReader> reader);

  virtual bool IsCatalogsSupported() { return true; }
  virtual bool IsSchemasSupported() { return true; }
  virtual bool IsMultipleStatementsSupported() { return true; }
  virtual bool IsDescendingIndexConstraintsSupported() { return true; }
  virtual bool IsIndexNamesGlobal() { return false; }
  virtual bool IsSerializedIsolationSupported() { return false; }
  virtual int32_t GetAlterTableSupport() { return 0; }
  virtual UString GetSqlRenameTable() { return UString(); }
  virtual UString GetSqlAutoIncrementKeyword() { return UString(); }
  virtual UString GetSqlAutoIncrementInserts() { return UString(); }
  virtual UString GetForeignKeyGeneratedIndexSuffix() { return UString(); }
  bool SupportedTableAlteration(int32_t operation) { return (GetAlterTableSupport() & operation) == operation; }

  // An identifier: in the reader's quote characters when they are not
  // blank, otherwise quoted only when IdentifierNeedsQuotes (in double
  // quotes); quote characters inside are doubled.
  UString MakeSqlIdentifier(UStringView name);
  virtual bool IdentifierNeedsQuotes(UStringView name);
  // [catalog.][schema.]name, leaving out the parts that are empty or not
  // supported.
  UString MakeSqlObjectName(const TDBXValue& catalog, const TDBXValue& schema, const TDBXValue& name);
  // The type text from the reader's description of `typeName` ("{0}"
  // precision, "{1}" scale; a null precision drops the parenthesis); a type
  // without description as it is when it is a plain type name, else quoted.
  virtual UString MakeSqlDataType(UStringView typeName, const TDBXValue& precision, const TDBXValue& scale);
  UString MakeSqlNullable(bool nullable) { return nullable ? UString() : UString(u" NOT NULL"); }
  virtual UString MakeSqlTypeCast(UStringView expression, UStringView typeText);
  // "ALTER TABLE " and the table's object name (a Tables row).
  void MakeSqlAlterTablePrefix(UString& buffer, const TDBXRow& table);

  // CREATE for a row of "Tables" (parts: its "Columns" rows), "Indexes"
  // (parts: its "IndexColumns" rows) or "ForeignKeys" (parts: its
  // "ForeignKeyColumns" rows); each statement ends with ";" and a line feed.
  virtual void MakeSqlCreate(UString& buffer, UStringView collection, const TDBXRow& item, const TDBXTable* parts);
  virtual void MakeSqlDrop(UString& buffer, UStringView collection, const TDBXRow& item);
  // A change of an existing object; the base writer changes nothing.
  virtual void MakeSqlAlter(UString& buffer, UStringView collection, const TDBXRow& item, const TDBXTable* parts);

protected:
  virtual void MakeSqlColumnDefinition(UString& buffer, const TDBXRow& column);
  // The type text of a "Columns" row in a column definition.
  virtual UString MakeSqlColumnType(const TDBXRow& column);

private:
  TDBXProviderContext* FContext = nullptr;
  std::unique_ptr<TDBXBaseMetaDataReader> FReader;
};

using TDBXMetaDataWriterCreate = std::unique_ptr<TDBXBaseMetaDataWriter> (*)();

class TDBXMetaDataWriterFactory {
public:
  static void RegisterWriter(UStringView driverName, TDBXMetaDataWriterCreate create);
  static void UnRegisterWriter(UStringView driverName, TDBXMetaDataWriterCreate create);
  static bool IsRegistered(UStringView driverName);
  // Makes the writer of a driver, gives it the context and opens it;
  // raises TDBXError for a driver without writer.
  static std::unique_ptr<TDBXBaseMetaDataWriter> CreateWriter(UStringView driverName, TDBXProviderContext* context);
};

}  // namespace dbxfw
