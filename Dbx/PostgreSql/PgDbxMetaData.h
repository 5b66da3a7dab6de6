// The PostgreSQL metadata commands: each request becomes restrictions for
// the provider's catalog queries, whose rows are reshaped into the
// framework's layouts (TPgDbxMetaData) and handed out through the metadata
// command's in-memory reader. Quoted names are matched exactly; "_" and "%"
// in a name are literal.
#pragma once

#include <functional>
#include <memory>

#include "Dbx/Common/DbxMetaData.h"
#include "PostgreSql/Provider/PgSQLMetaData.h"

namespace kw {

class TPgConnection;

class TPgDbxMetaData : public TPgSQLMetaData {
public:
  explicit TPgDbxMetaData(TPgConnection* connection);
  void Init() override;
  TData* InternalGetMetaData(const UString& kind, TRestrictions& restrictions) override;

  TData* GetTables(TRestrictions& restrictions) override;
  TData* GetColumns(TRestrictions& restrictions) override;
  TData* GetProcedures(TRestrictions& restrictions) override;
  TData* GetProcedureParameters(TRestrictions& restrictions) override;
  TData* GetIndexColumns(TRestrictions& restrictions) override;
  TData* GetDatabases(TRestrictions& restrictions) override;
  TData* GetDataTypes(TRestrictions& restrictions) override;
  TData* GetUsers(TRestrictions& restrictions) override;

  void SetConnection(TPgConnection* connection) { FSQLConnection = connection; }

private:
  // Copies each row of the query result into the result layout made just
  // before: map holds (query column name, result field number) pairs;
  // extra fills the rest of a row. Field 1 (RECNO) counts the rows.
  template <class Extra>
  TData* CopyRows(TData* query, std::initializer_list<std::pair<const char16_t*, int32_t>> map, Extra extra);
  TData* ObjectList(TData* query, const char16_t* catalog, const char16_t* schema, const char16_t* name);
  bool Brief(TRestrictions& r) const;

  TPgConnection* FSQLConnection;
};

class TPgMetaData : public TCRSQLMetaData {
public:
  explicit TPgMetaData(TPgConnection* connection);
  ~TPgMetaData() override;

  void ConnectionClosed() override;
  TMetaName SchemaToQuery(const TMetaName& schema) override;
  DBXResult getObjectList(int32_t kind, TMemSQLCursor*& reader) override;
  DBXResult getTables(const TMetaArguments& args, int32_t tableTypes, TMemSQLCursor*& reader) override;
  DBXResult getProcedures(const TMetaArguments& args, TMemSQLCursor*& reader) override;
  DBXResult getColumns(const TMetaArguments& args, TMemSQLCursor*& reader) override;
  DBXResult getProcedureParams(const TMetaArguments& args, TMemSQLCursor*& reader) override;
  DBXResult getIndices(const TMetaArguments& args, int32_t indexTypes, TMemSQLCursor*& reader) override;

private:
  TPgConnection& PgConnection();
  // Runs one metadata kind and points the reader at its result.
  DBXResult Run(const char16_t* kind, TRestrictions& restrictions, TMemSQLCursor*& reader);
  // The same with the restrictions made by restrict (whose failure is the
  // request's).
  DBXResult Run(const char16_t* kind, const std::function<void(TRestrictions&)>& restrict, TMemSQLCursor*& reader);

  std::unique_ptr<TPgDbxMetaData> FIMetaData;
};

// A name as a restriction value: quoted names keep their letter case.
UString RestrictionName(const TMetaName& name);

}  // namespace kw
