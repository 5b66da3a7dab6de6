// Catalog metadata of PostgreSQL: each metadata kind becomes one query
// against the system catalogs, run through the metadata object's record
// set, whose open result is handed back. Restriction values go into the SQL
// as literals of the session; with the operator LIKE, "_" and "%" in a
// name match literally. Partitioned and foreign tables are listed with the
// tables, materialised views with the views; INCLUDE columns of an index
// are not listed as its key columns.
//
// Object model: create through CRCreate<TPgSQLMetaData>(); GetMetaData of
// the base runs a request on a connection.
#pragma once

#include <initializer_list>
#include <utility>

#include "Common/Provider/CRMetaData.h"

namespace kw {

class TPgSQLConnection;

class TPgSQLMetaData : public TCRMetaData {
public:
  std::unique_ptr<TCRRecordSet> CreateRecordSet() override;
  TData* InternalGetMetaData(const UString& kind, TRestrictions& restrictions) override;
  void InternalGetMetaDataKindsList(std::vector<UString>& list) override;
  void InternalGetRestrictionsList(std::vector<UString>& list, const UString& kind) override;
  TData* GetTables(TRestrictions& restrictions) override;
  TData* GetColumns(TRestrictions& restrictions) override;
  TData* GetProcedures(TRestrictions& restrictions) override;
  TData* GetIndexes(TRestrictions& restrictions) override;
  TData* GetIndexColumns(TRestrictions& restrictions) override;
  TData* GetConstraints(TRestrictions& restrictions) override;
  TData* GetConstraintColumns(TRestrictions& restrictions) override;
  TData* GetDatabases(TRestrictions& restrictions) override;
  TData* GetDataTypes(TRestrictions& restrictions) override;
  TData* GetUsers(TRestrictions& restrictions) override;

  // The connection the record set's command uses.
  TPgSQLConnection* GetUsedConnection() const;

private:
  TData* GetSequences(TRestrictions& restrictions);
  TData* GetSchemas(TRestrictions& restrictions);
  // Appends "column <operator> 'value'" (nothing for an empty value); a
  // name is normalised first, an OID compared with "=".
  void AddCondition(UString& where, const UString& column, const UString& value, bool isName = true);
  // "column = 'letter'" for the kind's letter (ASCII case ignored); an
  // unknown kind adds nothing.
  void AddKindCondition(UString& where, const UString& column, const UString& kind,
                        std::initializer_list<std::pair<const char16_t*, const char16_t*>> letters);
  // The SCOPE rule on the schema column.
  void AddSchemaConditions(UString& where, const UString& column, const UString& schema, const UString& scope);
  TData* Open(const UString& sql);
};

// The kinds of the relation kinds a TABLE_TYPE asks for ("TABLE", "VIEW",
// anything else: both), as an SQL list of literals.
UString PgRelKindsOfTableType(const UString& tableType);

}  // namespace kw
