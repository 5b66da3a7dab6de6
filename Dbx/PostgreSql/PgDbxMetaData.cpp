/*
 * Answers the framework's metadata requests for PostgreSQL. TPgMetaData turns each get* call into
 * a named request with restrictions, resolves the schema, and runs the request through
 * TPgDbxMetaData. The result comes back through the shared memory cursor FMemCursor.
 * TPgDbxMetaData lets the provider's metadata run the catalog query, then copies the wanted
 * columns into the framework's fixed layouts. It numbers rows from 1 and adds type codes that a
 * probe cursor reports under the connection's reader switches. Brief requests get the short
 * object-list layout.
 */
#include "Dbx/PostgreSql/PgDbxMetaData.h"

#include "Common/Provider/CRParams.h"
#include "Common/Provider/CRTransaction.h"
#include "Common/RowStore/MemText.h"
#include "Common/Runtime/CRSQLText.h"
#include "Dbx/PostgreSql/PgDbxCommand.h"
#include "Dbx/PostgreSql/PgDbxConnection.h"
#include "PostgreSql/Provider/PgProps.h"
#include "PostgreSql/Provider/PgSQLCommand.h"
#include "PostgreSql/Provider/PgSQLConnection.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"
#include "PostgreSql/Values/PgSQLTypes.h"

namespace kw {

namespace {

// The tables and object-list layouts without rows.
const char16_t kNoTables[] = u"notables";
const char16_t kNoObjects[] = u"noobjects";

// Resolves a column name to its number once, so that each row can then be read by position.
int32_t QueryField(TData* query, const char16_t* name) { return query->FieldByName(name)->FFieldNo; }

// What a reader reports for a column of this PostgreSQL type.
struct TFrameworkType {
  // All zeros is the result for a type the provider cannot detect.
  int32_t Type = 0, SubType = 0, Length = 0, Precision = 0, Scale = 0;
};

// A cursor that reports types as the connection's readers do.
void ReaderSwitches(TPgDbxCursor& probe, TPgConnection& conn) {
  // Only these three switches are copied. FUseUnicode is read from the provider property, so it
  // follows the optUseUnicode option rather than a connection field.
  probe.FEnableLargeint = conn.FEnableLargeint;
  probe.FEnableBCD = conn.FEnableBCD;
  probe.FUseUnicode = GetPropBool(conn.PgConnection(), propUseUnicode);
}

TFrameworkType FrameworkTypeOf(TPgConnection& conn, int32_t oid, int32_t modifier, int32_t forcedLength) {
  TPgSQLConnection* pg = conn.PgConnection();
  TPgDetectFlags flags;
  // OIDs are detected as integers unless the OIDAsLargeObject option is on. Both BCD flags follow
  // the single EnableBCD option.
  flags.OIDAsInt = !conn.FOIDAsLargeObject;
  flags.EnableBCD = conn.FEnableBCD;
  flags.EnableFMTBCD = conn.FEnableBCD;
  flags.UnknownAsString = conn.FUnknownAsString;
  flags.LongStrings = conn.FLongStrings;
  const TPgDetectedType t = pg->GetTypes()->Detect(oid, modifier, flags);
  TPgSQLFieldDesc field(&TPgSQLDataClass::Instance());
  field.SetDataType(t.DataType);
  field.SetSubDataType(t.SubDataType);
  // A positive forcedLength replaces the detected length, and a negative detected length becomes
  // 0.
  field.FLength = static_cast<uint16_t>(forcedLength > 0 ? forcedLength : std::max(t.Length, 0));
  field.FScale = static_cast<uint16_t>(t.Scale);
  field.FSize = t.Size;
  field.FFixed = t.Fixed;
  TPgDbxCursor probe(conn.IdeVer());
  ReaderSwitches(probe, conn);
  TFrameworkType r;
  // An unknown type returns all zeros without asking the probe.
  if (t.DataType == fdtUnknown) return r;
  r.Type = probe.FromDataType(&field, r.SubType);
  r.Length = probe.GetColLength(&field);
  // Precision and scale are narrowed to int16_t before being stored as int32_t.
  r.Precision = static_cast<int16_t>(probe.GetColPrecision(&field));
  r.Scale = static_cast<int16_t>(probe.GetColScale(&field));
  return r;
}

}  // namespace

// A quoted name stays quoted in the restriction; an unquoted one goes as written.
UString RestrictionName(const TMetaName& name) { return name.Quoted ? QuoteIdentifier(name.Text) : name.Text; }

// ---- TPgDbxMetaData ----

TPgDbxMetaData::TPgDbxMetaData(TPgConnection* connection) : FSQLConnection(connection) {}

void TPgDbxMetaData::Init() {
  TPgSQLMetaData::Init();
  FOperator = u"LIKE";
}

TData* TPgDbxMetaData::InternalGetMetaData(const UString& kind, TRestrictions& restrictions) {
  // The two empty layouts never reach the catalog: their fields are created, and the result is
  // opened and rewound with no rows. Every other kind goes to the provider's metadata.
  if (kind == kNoTables)
    CreateTablesFields();
  else if (kind == kNoObjects)
    CreateObjectListFields();
  else
    return TPgSQLMetaData::InternalGetMetaData(kind, restrictions);
  TData* result = OpenResult();
  result->SetToBegin();
  return result;
}

bool TPgDbxMetaData::Brief(TRestrictions& r) const {
  // The value is trimmed and lower-cased before comparing, so " Brief " and the "BRIEF" that
  // getObjectList sets both count.
  return AsciiLowerCase(TrimText(r.GetName(u"DBX_FORMAT"))) == u"brief";
}

template <class Extra>
TData* TPgDbxMetaData::CopyRows(TData* query, std::initializer_list<std::pair<const char16_t*, int32_t>> map,
                                Extra extra) {
  // Each source column is looked up once, before the loop. For every query row, the mapped values
  // are copied to their destination columns, extra adds the computed columns, and column 1 gets a
  // running number 1, 2, 3. The caller must create the result fields before calling, because
  // OpenResult is taken here.
  std::vector<std::pair<int32_t, int32_t>> fields;
  for (const auto& [name, dest] : map) fields.emplace_back(QueryField(query, name), dest);
  TData* result = OpenResult();
  FRecordSetHelper->AllocBuffer();
  int32_t recNo = 0;
  while (FRecordSetHelper->NextRecord()) {
    FMemDataHelper->InitRecord();
    for (const auto& [src, dest] : fields) FMemDataHelper->SetFieldValue(dest, FRecordSetHelper->GetFieldValue(src));
    // The extra step sees the same current source row that the mapped columns were copied from.
    extra();
    FMemDataHelper->SetFieldValue(1, Variant(++recNo));
    FMemDataHelper->AppendRecord();
  }
  result->SetToBegin();
  // The provider record set is closed only after the last row has been copied.
  FRecordSet->Close();
  return result;
}

TData* TPgDbxMetaData::ObjectList(TData* query, const char16_t* catalog, const char16_t* schema, const char16_t* name) {
  CreateObjectListFields();
  // When catalog or schema is null, as for databases and users, only the name reaches column 4,
  // and the rest of the row stays as InitRecord left it.
  if (catalog && schema) return CopyRows(query, {{catalog, 2}, {schema, 3}, {name, 4}}, [] {});
  return CopyRows(query, {{name, 4}}, [] {});
}

TData* TPgDbxMetaData::GetTables(TRestrictions& r) {
  TData* q = TPgSQLMetaData::GetTables(r);
  if (Brief(r)) return ObjectList(q, u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME");
  CreateTablesFields();
  const int32_t type = QueryField(q, u"TABLE_TYPE");
  return CopyRows(q, {{u"TABLE_CATALOG", 2}, {u"TABLE_SCHEMA", 3}, {u"TABLE_NAME", 4}}, [&] {
    const Variant v = FRecordSetHelper->GetFieldValue(type);
    // Column 5 is 1 when TABLE_TYPE is exactly "TABLE", and 2 for anything else, null included.
    FMemDataHelper->SetFieldValue(5, Variant(int32_t{!v.IsEmptyOrNull() && v.AsString() == u"TABLE" ? 1 : 2}));
  });
}

TData* TPgDbxMetaData::GetProcedures(TRestrictions& r) {
  TData* q = TPgSQLMetaData::GetProcedures(r);
  if (Brief(r)) return ObjectList(q, u"PROCEDURE_CATALOG", u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME");
  CreateProceduresFields();
  return CopyRows(q, {{u"PROCEDURE_CATALOG", 2}, {u"PROCEDURE_SCHEMA", 3}, {u"PROCEDURE_NAME", 4}},
                  [&] { FMemDataHelper->SetFieldValue(5, Variant(int32_t{2})); });
}

TData* TPgDbxMetaData::GetColumns(TRestrictions& r) {
  TData* q = TPgSQLMetaData::GetColumns(r);
  CreateColumnsFields();
  const int32_t def = QueryField(q, u"DEFAULT_VALUE"), oid = QueryField(q, u"DATA_TYPE"),
                mod = QueryField(q, u"TYPE_MODIFIER"), nullable = QueryField(q, u"NULLABLE");
  return CopyRows(
      q, {{u"TABLE_CATALOG", 2}, {u"TABLE_SCHEMA", 3}, {u"TABLE_NAME", 4}, {u"COLUMN_NAME", 5}, {u"POSITION", 6}}, [&] {
        // Column 7 is 8 when the column has a default value, and 0 otherwise.
        FMemDataHelper->SetFieldValue(7,
                                      Variant(int32_t{FRecordSetHelper->GetFieldValue(def).IsEmptyOrNull() ? 0 : 8}));
        // The type is worked out per row from the OID and modifier, with no forced length.
        const TFrameworkType t = FrameworkTypeOf(*FSQLConnection, FRecordSetHelper->GetFieldValue(oid).AsInteger(),
                                                 FRecordSetHelper->GetFieldValue(mod).AsInteger(), 0);
        FMemDataHelper->SetFieldValue(8, Variant(t.Type));
        FMemDataHelper->SetFieldValue(10, Variant(t.SubType));
        FMemDataHelper->SetFieldValue(11, Variant(t.Length));
        FMemDataHelper->SetFieldValue(12, Variant(t.Precision));
        FMemDataHelper->SetFieldValue(13, Variant(t.Scale));
        FMemDataHelper->SetFieldValue(14, FRecordSetHelper->GetFieldValue(nullable));
      });
}

TData* TPgDbxMetaData::GetIndexColumns(TRestrictions& r) {
  TData* q = TPgSQLMetaData::GetIndexColumns(r);
  CreateIndexColumnsFields();
  const int32_t unique = QueryField(q, u"UNIQUE"), desc = QueryField(q, u"DESCENDING");
  return CopyRows(
      q,
      {{u"TABLE_CATALOG", 2},
       {u"TABLE_SCHEMA", 3},
       {u"TABLE_NAME", 4},
       {u"INDEX_NAME", 5},
       {u"COLUMN_NAME", 6},
       {u"COLUMN_POSITION", 7}},
      [&] {
        const Variant u = FRecordSetHelper->GetFieldValue(unique);
        // A UNIQUE value of 1 gives 2 in column 9; any other value, null included, gives 1.
        FMemDataHelper->SetFieldValue(9, Variant(int32_t{!u.IsEmptyOrNull() && u.AsInteger() == 1 ? 2 : 1}));
        // A null or zero DESCENDING value counts as ascending.
        const Variant d = FRecordSetHelper->GetFieldValue(desc);
        // A descending key column says so.
        FMemDataHelper->SetFieldValue(10, Variant::FromAnsi(!d.IsEmptyOrNull() && d.AsInteger() != 0 ? "D" : "A"));
      });
}

TData* TPgDbxMetaData::GetDatabases(TRestrictions& r) {
  return ObjectList(TPgSQLMetaData::GetDatabases(r), nullptr, nullptr, u"DATABASE_NAME");
}

TData* TPgDbxMetaData::GetDataTypes(TRestrictions& r) {
  return ObjectList(TPgSQLMetaData::GetDataTypes(r), u"DATATYPE_CATALOG", u"DATATYPE_SCHEMA", u"DATATYPE_NAME");
}

TData* TPgDbxMetaData::GetUsers(TRestrictions& r) {
  return ObjectList(TPgSQLMetaData::GetUsers(r), nullptr, nullptr, u"USER_NAME");
}

TData* TPgDbxMetaData::GetProcedureParameters(TRestrictions& r) {
  // The rows come from the function's parameter list as loaded by a provider command, not from a
  // catalog query. The command uses the same BCD and OID switches as the readers.
  TPgSQLConnection* pg = FSQLConnection->PgConnection();
  const UString schema = TrimText(r.GetName(u"PROCEDURE_SCHEMA"));
  const UString name = TrimText(r.GetName(u"PROCEDURE_NAME"));
  auto cmd = CRCreate<TPgSQLCommand>();
  cmd->SetConnection(pg);
  cmd->SetProp(propEnableFMTBCD, Variant(FSQLConnection->FEnableBCD));
  cmd->SetProp(propOIDAsInt, Variant(!FSQLConnection->FOIDAsLargeObject));
  // With no schema given, the bare name is looked up.
  cmd->InitProcParams(schema.empty() ? name : schema + u"." + name, 1);
  // The rows name the schema and procedure as the catalog does, not as
  // they were written in the request.
  TSQLInfo* info = pg->GetSQLInfo();
  const UString schemaName = info->NormalizeName(schema, false, true);
  const UString procName = info->NormalizeName(name, false, true);
  Variant db;
  // The database name comes from the provider property, and a null value becomes empty text.
  pg->GetProp(propDatabase, db);
  CreateProcedureParametersFields();
  TData* result = OpenResult();
  TParamDescs* params = cmd->GetParams();
  int32_t position = 0;
  TPgDbxCursor probe(FSQLConnection->IdeVer());
  ReaderSwitches(probe, *FSQLConnection);
  for (int32_t i = 0; i < params->Count(); ++i) {
    TParamDesc* p = params->GetItems(i);
    FMemDataHelper->InitRecord();
    // Text columns are stored as UTF-8 bytes in ANSI variants.
    FMemDataHelper->SetFieldValue(1, Variant(i + 1));
    FMemDataHelper->SetFieldValue(2, Variant::FromAnsi(Utf16ToUtf8(db.IsEmptyOrNull() ? UString() : db.AsString())));
    FMemDataHelper->SetFieldValue(3, Variant::FromAnsi(Utf16ToUtf8(schemaName)));
    FMemDataHelper->SetFieldValue(4, Variant::FromAnsi(Utf16ToUtf8(procName)));
    FMemDataHelper->SetFieldValue(5, Variant::FromAnsi(Utf16ToUtf8(p->GetName())));
    // The result parameter gets position 0 and does not advance the count. For f(a, b) with a
    // result, the rows get positions 0, 1 and 2.
    FMemDataHelper->SetFieldValue(6, Variant(p->GetParamType() == pdResult ? 0 : ++position));
    FMemDataHelper->SetFieldValue(7, Variant(static_cast<int32_t>(p->GetParamType())));
    TPgSQLFieldDesc field(&TPgSQLDataClass::Instance());
    field.SetDataType(p->GetDataType());
    field.SetSubDataType(p->GetSubDataType());
    const bool text = p->GetDataType() == fdtString || p->GetDataType() == fdtWideString;
    // Text parameters are measured as 4000 characters long. Other parameters use their size, with
    // a negative size taken as 0.
    field.FLength = static_cast<uint16_t>(text ? 4000 : std::max(p->GetSize(), 0));
    field.FScale = static_cast<uint16_t>(p->GetScale());
    field.FSize = p->GetSize();
    int32_t type = 0, sub = 0;
    // An unknown data type leaves the type at 0, and length, precision and scale are then written
    // as 0 too.
    if (p->GetDataType() != fdtUnknown) type = probe.FromDataType(&field, sub);
    FMemDataHelper->SetFieldValue(8, Variant(type));
    FMemDataHelper->SetFieldValue(10, Variant(sub));
    FMemDataHelper->SetFieldValue(11, Variant(type ? probe.GetColLength(&field) : 0));
    FMemDataHelper->SetFieldValue(
        12, Variant(type ? static_cast<int32_t>(static_cast<int16_t>(probe.GetColPrecision(&field))) : 0));
    FMemDataHelper->SetFieldValue(
        13, Variant(type ? static_cast<int32_t>(static_cast<int16_t>(probe.GetColScale(&field))) : 0));
    FMemDataHelper->AppendRecord();
  }
  result->SetToBegin();
  return result;
}

// ---- TPgMetaData ----

TPgMetaData::TPgMetaData(TPgConnection* connection)
    : TCRSQLMetaData(connection), FIMetaData(std::make_unique<TPgDbxMetaData>(connection)) {
  // Init runs once here. Each request later passes the provider connection and its transaction to
  // GetMetaData.
  FIMetaData->Init();
}

// Detaches the cursor from the last result, which came from FIMetaData.
TPgMetaData::~TPgMetaData() { FMemCursor->SetData(nullptr, false); }

void TPgMetaData::ConnectionClosed() {
  FMemCursor->SetData(nullptr, false);
  // Errors from closing or unbinding the record set are swallowed, so the inner metadata is still
  // detached and the base class still runs.
  try {
    FIMetaData->GetRecordSet()->Close();
    FIMetaData->GetRecordSet()->SetConnection(nullptr);
  } catch (...) {}
  FIMetaData->SetConnection(nullptr);
  TCRSQLMetaData::ConnectionClosed();
}

TPgConnection& TPgMetaData::PgConnection() { return static_cast<TPgConnection&>(CheckConnection()); }

TMetaName TPgMetaData::SchemaToQuery(const TMetaName& schema) {
  TPgConnection& conn = PgConnection();
  // A given schema is used as written unless it is the login name, unquoted and compared without
  // letter case. In that case, as for an empty schema, the first schema of the search path is
  // used, or the schema option if the path is empty. For user "bob", an unquoted "BOB" resolves to
  // the current schema.
  if (!schema.Empty() && !(AsciiUpperCase(schema.Text) == AsciiUpperCase(conn.UserName()) && !schema.Quoted))
    return schema;
  // The current schema: the first of the session's search path.
  const auto& schemas = conn.PgConnection()->GetSchemas();
  TMetaName current;
  current.Text = schemas.empty() ? conn.SchemaName() : schemas.front();
  // Marked quoted, so RestrictionName quotes the name as it was found.
  current.Quoted = true;
  return current;
}

DBXResult TPgMetaData::Run(const char16_t* kind, TRestrictions& restrictions, TMemSQLCursor*& reader) {
  reader = nullptr;
  try {
    TPgConnection& conn = PgConnection();
    // The previous result is detached first, so a failing request leaves the cursor with no rows,
    // and reader stays null.
    FMemCursor->SetData(nullptr, false);
    TData* data = FIMetaData->GetMetaData(conn.SQLConnection(), conn.SQLConnection()->GetInternalTransaction(), kind,
                                          restrictions);
    FMemCursor->SetData(static_cast<TMemData*>(data), false);
    FMemCursor->FirstRecord();
    reader = FMemCursor.get();
    return DBXErrNone;
  } catch (const std::exception& e) {
    // Errors are mapped by the connection's GetError.
    return FSQLConnection ? FSQLConnection->GetError(e) : DBXResult{DBXErrDriverException};
  }
}

DBXResult TPgMetaData::getObjectList(int32_t kind, TMemSQLCursor*& reader) {
  TRestrictions r;
  r.SetName(u"DBX_FORMAT", u"BRIEF");
  const char16_t* request = nullptr;
  // Resolved only for the kinds that filter by schema, and always from an empty name, so the
  // result is the current schema.
  auto schema = [&] { return RestrictionName(SchemaToQuery(TMetaName{})); };
  try {
    switch (kind) {
      case MetaObjDatabases: request = u"databases"; break;
      case MetaObjDataTypes:
        request = u"datatypes";
        r.SetName(u"DATATYPE_TYPE", u"base");
        break;
      case MetaObjTables:
      case MetaObjViews:
        request = u"tables";
        r.SetName(u"TABLE_TYPE", kind == MetaObjTables ? u"TABLE" : u"VIEW");
        r.SetName(u"TABLE_SCHEMA", schema());
        break;
      case MetaObjProcedures:
        request = u"procedures";
        r.SetName(u"PROCEDURE_SCHEMA", schema());
        break;
      case MetaObjUsers: request = u"users"; break;
      case MetaObjSchemaDataTypes:
        request = u"datatypes";
        r.SetName(u"DATATYPE_SCHEMA", schema());
        break;
      default: break;
    }
  } catch (const std::exception& e) {
    return FSQLConnection ? FSQLConnection->GetError(e) : DBXResult{DBXErrDriverException};
  }
  // Packages (none here): an object list without rows.
  return Run(request ? request : kNoObjects, r, reader);
}

DBXResult TPgMetaData::Run(const char16_t* kind, const std::function<void(TRestrictions&)>& restrict,
                           TMemSQLCursor*& reader) {
  TRestrictions r;
  try {
    // The restrictions are built inside a try, so a throw from SchemaToQuery comes back as a
    // result with reader null.
    restrict(r);
  } catch (const std::exception& e) {
    reader = nullptr;
    return FSQLConnection ? FSQLConnection->GetError(e) : DBXResult{DBXErrDriverException};
  }
  return Run(kind, r, reader);
}

DBXResult TPgMetaData::getTables(const TMetaArguments& args, int32_t tableTypes, TMemSQLCursor*& reader) {
  // With neither flag set, the empty tables layout is returned, but the restriction lambda still
  // runs, including SchemaToQuery.
  const bool tables = tableTypes & TableFlagTable, views = tableTypes & TableFlagView;
  // Only system tables or synonyms: none here, in the tables layout.
  return Run(
      !tables && !views ? kNoTables : u"tables",
      [&](TRestrictions& r) {
        r.SetName(u"TABLE_SCHEMA", RestrictionName(SchemaToQuery(args.Schema)));
        if (!args.Object.Empty()) r.SetName(u"TABLE_NAME", RestrictionName(args.Object));
        // With both flags set, no TABLE_TYPE restriction is added, so tables and views are both
        // listed.
        if (tables && !views) r.SetName(u"TABLE_TYPE", u"TABLE");
        if (views && !tables) r.SetName(u"TABLE_TYPE", u"VIEW");
      },
      reader);
}

DBXResult TPgMetaData::getProcedures(const TMetaArguments& args, TMemSQLCursor*& reader) {
  return Run(
      u"procedures",
      [&](TRestrictions& r) {
        r.SetName(u"PROCEDURE_SCHEMA", RestrictionName(SchemaToQuery(args.Schema)));
        if (!args.Object.Empty()) r.SetName(u"PROCEDURE_NAME", RestrictionName(args.Object));
      },
      reader);
}

DBXResult TPgMetaData::getColumns(const TMetaArguments& args, TMemSQLCursor*& reader) {
  return Run(
      u"columns",
      [&](TRestrictions& r) {
        r.SetName(u"TABLE_SCHEMA", RestrictionName(SchemaToQuery(args.Schema)));
        if (!args.Object.Empty()) r.SetName(u"TABLE_NAME", RestrictionName(args.Object));
        if (!args.SubObject.Empty()) r.SetName(u"COLUMN_NAME", RestrictionName(args.SubObject));
      },
      reader);
}

DBXResult TPgMetaData::getProcedureParams(const TMetaArguments& args, TMemSQLCursor*& reader) {
  return Run(
      u"procedureparameters",
      [&](TRestrictions& r) {
        r.SetName(u"PROCEDURE_SCHEMA", RestrictionName(SchemaToQuery(args.Schema)));
        // The procedure name is always set, even when it is empty.
        r.SetName(u"PROCEDURE_NAME", RestrictionName(args.Object));
      },
      reader);
}

DBXResult TPgMetaData::getIndices(const TMetaArguments& args, int32_t indexTypes, TMemSQLCursor*& reader) {
  // Both 0 and 7 become 3, which adds no UNIQUE restriction. A value of 1 asks for UNIQUE "0", and
  // a value of 2 asks for UNIQUE "1".
  if (indexTypes == 0 || indexTypes == 7) indexTypes = 3;
  return Run(
      u"indexcolumns",
      [&](TRestrictions& r) {
        r.SetName(u"TABLE_SCHEMA", RestrictionName(SchemaToQuery(args.Schema)));
        if (!args.Object.Empty()) r.SetName(u"TABLE_NAME", RestrictionName(args.Object));
        if (!(indexTypes & 1)) r.SetName(u"UNIQUE", u"1");
        if (!(indexTypes & 2)) r.SetName(u"UNIQUE", u"0");
      },
      reader);
}

}  // namespace kw
