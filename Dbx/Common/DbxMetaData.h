// Metadata commands: a command of type "Dbx.MetaData" whose text names a
// request and its arguments ("GetTables", "GetColumns s.t.%", ...). The
// request runs the provider's catalog queries and hands the rows out through
// an in-memory reader the metadata command owns. Failures are kept on the
// connection.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Common/Runtime/CRParser.h"
#include "Dbx/Common/DbxCursor.h"
#include "Dbx/Common/DbxObject.h"

namespace kw {

class TCRSQLConnection;

// Object-list kinds.
enum TMetaObjectKind : int32_t {
  MetaObjDatabases = 0,
  MetaObjDataTypes = 1,
  MetaObjTables = 2,
  MetaObjViews = 3,
  MetaObjProcedures = 5,
  MetaObjUsers = 6,
  MetaObjSchemaDataTypes = 8,
  MetaObjPackages = 9,
};

// Table-type flags.
enum TMetaTableFlag : int32_t { TableFlagTable = 1, TableFlagView = 2, TableFlagSystemTable = 4, TableFlagSynonym = 8 };

// One part of a dotted name: its text without the surrounding quotes, and
// whether it was quoted (then it is matched exactly, letter case included).
struct TMetaName {
  UString Text;
  bool Quoted = false;
  bool Empty() const { return Text.empty(); }
};

struct TMetaArguments {
  TMetaName Catalog, Schema, Object, SubObject, Package;
  std::vector<UString> Words;
};

// Splits "catalog.schema.object[.sub] words..." read with the lexer (the
// generic one when empty); "%" alone means all (empty). A single name is
// the object even where a sub-object may follow.
TMetaArguments ParseMetaArguments(UStringView args, bool subObject, bool package, const TSQLLexerFactory& lexer);

class TCRSQLMetaData : public TCRSQLObject {
public:
  explicit TCRSQLMetaData(TCRSQLConnection* connection);
  ~TCRSQLMetaData() override;

  void ConnectionClosed() override;
  // Failures are kept on the connection; the handle itself keeps none.
  DBXResult KeepError(UString message) override;
  virtual bool SupportsNestedTransactions() const { return false; }

  const UString& GetCommandText() const { return FCommandText; }
  void SetCommandText(UStringView text) { FCommandText = UString(text); }
  // Runs a request text; reader is the in-memory reader (null for an
  // unknown request, which gives DBXErrNotSupported).
  DBXResult Execute(UStringView request, TMemSQLCursor*& reader);

  TMetaArguments ParseArguments(UStringView args, bool subObject, bool package);
  // The schema a request reads: the one given, or the connection's current
  // schema when none is given or it names the login user.
  virtual TMetaName SchemaToQuery(const TMetaName& schema) = 0;

  virtual DBXResult getObjectList(int32_t kind, TMemSQLCursor*& reader) = 0;
  virtual DBXResult getTables(const TMetaArguments& args, int32_t tableTypes, TMemSQLCursor*& reader) = 0;
  virtual DBXResult getProcedures(const TMetaArguments& args, TMemSQLCursor*& reader) = 0;
  virtual DBXResult getColumns(const TMetaArguments& args, TMemSQLCursor*& reader) = 0;
  virtual DBXResult getProcedureParams(const TMetaArguments& args, TMemSQLCursor*& reader) = 0;
  virtual DBXResult getIndices(const TMetaArguments& args, int32_t indexTypes, TMemSQLCursor*& reader) = 0;

  TMemSQLCursor* Reader() const { return FMemCursor.get(); }
  TCRSQLConnection* Connection() const { return FSQLConnection; }

protected:
  TCRSQLConnection& CheckConnection();
  // The one-row "GetDatabase" result.
  void BuildDatabaseRow();

  TCRSQLConnection* FSQLConnection;
  UString FCommandText;
  std::unique_ptr<TMemSQLCursor> FMemCursor;
};

}  // namespace kw
