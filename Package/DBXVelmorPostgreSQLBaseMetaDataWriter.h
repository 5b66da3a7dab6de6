// How the PostgreSQL driver's DDL writer changes an existing table: one
// ALTER TABLE with the column changes PostgreSQL accepts, the renames as
// statements of their own after it, and, for changes ALTER TABLE cannot
// make, a rebuild through a second table that keeps what each column has on
// the server beyond the table model (its type's modifiers, collation,
// identity and generation expression). Indexes and constraints stay in
// place where PostgreSQL keeps them; those a rebuild loses are recreated
// from the server's own definitions, and those that use a dropped column are
// dropped and reported in a comment line.
#pragma once

#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "Framework/DBXMetaDataWriter.h"

namespace fenwrap {

using dbxfw::TDBXRow;
using dbxfw::TDBXTable;
using dbxfw::TDBXValue;
using dbxfw::UString;
using dbxfw::UStringView;

// An index, constraint or owned sequence of the table being changed (or a
// foreign key of another table that references it), as the server defines
// it.
struct TDBXPgTableObject {
  enum Kind : int32_t { ForeignKey = 1, Constraint = 2, Index = 3, Sequence = 4 };
  Kind ObjectKind = Index;
  UString Name;
  UString OwnerSchema;  // the table the object belongs to (a sequence's own schema)
  UString OwnerTable;
  UString Definition;            // pg_get_indexdef() / pg_get_constraintdef()
  bool ReferencesTable = false;  // a foreign key whose referenced table is the changed one
  std::vector<UString> Columns;  // columns of the changed table it uses
};

// A column of the table being changed, as the server has it: what the
// table model does not carry.
struct TDBXPgColumn {
  UString Type;       // format_type()
  UString Collation;  // the column's own collation as written after COLLATE; empty: its type's
  enum Identity : char16_t { NoIdentity = 0, Always = u'a', ByDefault = u'd' } IdentityKind = NoIdentity;
  bool Generated = false;  // stored generated: the model's default is its expression
  UString SequenceSchema;  // an identity column's sequence
  UString SequenceName;
  UString SequenceOptions;  // "START WITH ... CYCLE", the sequence's settings
};

class TDBXVelmorPostgreSQLBaseMetaDataWriter : public dbxfw::TDBXBaseMetaDataWriter {
public:
  void MakeSqlAlter(UString& buffer, UStringView collection, const TDBXRow& item, const TDBXTable* parts) override;
  bool IdentifierNeedsQuotes(UStringView name) override;

  // The whole script for a changed "Tables" row and its "Columns" rows.
  void MakeSqlAlterTable(UString& buffer, const TDBXRow& table, const TDBXTable& columns);

  // The objects of the table as the server has them now.
  std::vector<TDBXPgTableObject> GetTableObjects(const TDBXValue& schema, const TDBXValue& table);
  // Each column as the server has it, by name (what an older server lacks
  // is left empty).
  std::map<UString, TDBXPgColumn> GetServerColumns(const TDBXValue& schema, const TDBXValue& table);
  // True when the server gives a collation to columns of the type the text
  // names.
  bool TypeTakesCollation(UStringView typeText);

protected:
  using TColumnMap = std::map<UString, UString>;

  TColumnMap ComputeColumnMap(const TDBXTable& columns);
  // False (and nothing written) when a change needs an alteration the
  // writer does not support.
  bool MakeSqlFullAlterTable(UString& buffer, const TDBXRow& table, const TDBXTable& columns);
  void MakeSqlTableReplacement(UString& buffer, const TDBXRow& table, const TDBXTable& columns,
                               const std::vector<TDBXPgTableObject>& objects);
  // The default a column has after the change: a default the change leaves
  // alone on a column whose type it changes is cast to the new type.
  UString MakeSqlDefaultValue(const TDBXRow& column);
  void MakeSqlColumnRename(UString& buffer, const TDBXRow& table, UStringView oldName, UStringView newName);
  // The column renames (old, new) of one change, in an order the server
  // takes (a swap goes through work names).
  void MakeSqlColumnRenames(UString& buffer, const TDBXRow& table, const TDBXTable& columns,
                            const std::vector<std::pair<UString, UString>>& renames);
  // ALTER TABLE ... SET SCHEMA / RENAME TO, each on its own.
  void MakeSqlTableRename(UString& buffer, const TDBXRow& table);
  // The rename template with the work table's name.
  void MakeSqlTableRename(UString& buffer, const TDBXRow& table, UStringView workName);
  void MakeSqlDropTable(UString& buffer, const TDBXValue& schema, const TDBXValue& name);
  void MakeSqlDropConstraint(UString& buffer, const TDBXPgTableObject& object);
  void DropAllConstraints(UString& buffer, const std::vector<TDBXPgTableObject>& objects);
  void CreateTempOutputTable(UString& buffer, const TDBXRow& table, UStringView workName, const TDBXTable& columns);
  void InsertValuesFromOldTable(UString& buffer, const TDBXRow& table, UStringView workName, const TDBXTable& columns);
  void SetIdentityInsert(UString& buffer, const UString& objectName, bool on);
  bool CheckForAutoIncrement(const TDBXTable& columns);
  // Each parameter of the template replaced by its value in one pass, so
  // that no value is read again for parameters (a quoted name may hold
  // ":TABLE_NAME").
  UString ReplaceParameter(UStringView sql, std::initializer_list<std::pair<UStringView, UString>> values);
  // Recreates each object from its definition under the new names, or
  // writes the comment line when a column it uses is gone.
  void CreateConstraints(UString& buffer, const TDBXRow& table, const std::vector<TDBXPgTableObject>& objects,
                         const TColumnMap& columnMap);
  // A comment line: "-- " and the text without line breaks.
  void MakeSqlComment(UString& buffer, UStringView text);
  // The type text for ALTER COLUMN ... TYPE (serial types are not types).
  UString MakeSqlAlterDataType(const TDBXRow& column);
  // The definition with every renamed column under its new name.
  UString MapColumnsInDefinition(UStringView definition, const TColumnMap& columnMap);
  // A column whose type the change leaves alone keeps the server's type
  // text while a table is rebuilt: the table model has no room for every
  // type modifier (timestamp(3), bit(5), varchar(20)[], interval fields)
  // and names types by bare names the session may not resolve.
  UString MakeSqlColumnType(const TDBXRow& column) override;
  // A rebuilt column keeps its collation, identity (kind and sequence
  // settings) and generation expression.
  void MakeSqlColumnDefinition(UString& buffer, const TDBXRow& column) override;
  // " COLLATE x" for a column with a collation of its own, when its type
  // after the change (`typeText`) still takes one.
  UString MakeSqlCollation(const TDBXRow& column, UStringView typeText);
  // The server's column of a model row that existed before (null for an
  // added column or when the server was not asked).
  const TDBXPgColumn* ServerColumn(const TDBXRow& column) const;
  // The identity sequence a rebuild's new table starts with, named apart
  // from the old table's until that one is dropped.
  UString WorkSequenceName(const TDBXPgColumn& column);

private:
  // While a change is written: the table's columns as the server has them,
  // and for a rebuild the new table's schema and the renamed columns.
  std::map<UString, TDBXPgColumn> FServerColumns;
  TDBXValue FWorkSchema;
  TColumnMap FColumnMap;
};

void DBXVelmorPostgreSQLBaseMetaDataWriterInitialization();
void DBXVelmorPostgreSQLBaseMetaDataWriterFinalization();

}  // namespace fenwrap
