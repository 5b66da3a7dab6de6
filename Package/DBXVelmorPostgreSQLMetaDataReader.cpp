/*
 * Supplies the framework's metadata reader with PostgreSQL's answers: SQL text over the pg_catalog
 * tables for each collection, the data type list and the reserved words. The SQL uses named
 * parameters such as :SCHEMA_NAME and :TABLE_NAME, which the caller binds. The SchemaName vendor
 * property that SetContext stores is embedded in every schema filter, so SetContext has to run
 * before the queries are built for that property to take effect. The column and parameter queries
 * pass type names through one CASE expression, so the names they report match the TypeName entries
 * of GetDataTypeDescriptions. Catalogs, synonyms, packages and roles come back as empty tables of
 * their collection.
 */
#include "Package/DBXVelmorPostgreSQLMetaDataReader.h"

namespace fenwrap {

using dbxfw::TDBXDataTypeDescription;
using dbxfw::TDBXEmptyTableCursor;
namespace N = dbxfw::TDBXMetaDataCollectionName;

namespace {

// The framework's data-type codes the descriptions use.
enum : int32_t {
  kBlob = 3,
  kBoolean = 4,
  kInt16 = 5,
  kInt32 = 6,
  kDouble = 7,
  kBcd = 8,
  kTime = 10,
  kVarBytes = 15,
  kCursor = 17,
  kInt64 = 18,
  kDate = 2,
  kTimeStamp = 24,
  kWideString = 26,
  kSingle = 27,
  kInterval = 32
};

// True only when the property, trimmed and upper-cased, is exactly TRUE, so " true " counts while
// "1", "yes" and an empty value all give false.
bool VendorFlag(dbxfw::TDBXProviderContext& context, UStringView name) {
  return dbxfw::AsciiUpper(dbxfw::Trim(context.GetVendorProperty(name))) == u"TRUE";
}

}  // namespace

void TDBXVelmorPostgreSQLCustomMetaDataReader::SetContext(dbxfw::TDBXProviderContext* context) {
  TDBXBaseMetaDataReader::SetContext(context);
  // The base still gets a null context, but the flags and the schema name then keep whatever
  // values they had.
  if (!context) return;
  FUseUnicode = VendorFlag(*context, u"UseUnicode");
  FUseQuoteChar = VendorFlag(*context, u"UseQuoteChar");
  // The schema name is stored as it stands, with no trimming; once it is non-empty,
  // GetSQLSchemaCondition switches to the fixed-name form.
  FSchemaName = context->GetVendorProperty(u"SchemaName");
}

void TDBXVelmorPostgreSQLCustomMetaDataReader::PopulateDataTypes(dbxfw::TDBXDataTypeStore& store) {
  // refcursor is added to the store after the base types and is not in GetDataTypeDescriptions, so
  // it exists only through this store.
  TDBXBaseMetaDataReader::PopulateDataTypes(store);
  TDBXDataTypeDescription refcursor;
  refcursor.TypeName = u"refcursor";
  refcursor.DbxDataType = kCursor;
  refcursor.MaxScale = refcursor.MinScale = 0;
  store.Add(std::move(refcursor));
}

std::vector<TDBXDataTypeDescription> TDBXVelmorPostgreSQLCustomMetaDataReader::GetDataTypeDescriptions() {
  // Each description is built through this helper, and the literal prefix and suffix default to
  // empty, so those types' values are written without wrapping.
  auto d = [](UStringView name, int32_t type, int64_t size, UStringView format, UStringView params, int64_t flags,
              UStringView prefix = u"", UStringView suffix = u"") {
    TDBXDataTypeDescription r;
    r.TypeName = UString(name);
    r.DbxDataType = type;
    r.ColumnSize = size;
    r.CreateFormat = UString(format);
    r.CreateParameters = UString(params);
    r.LiteralPrefix = UString(prefix);
    r.LiteralSuffix = UString(suffix);
    r.Flags = flags;
    return r;
  };
  // A timestamp or timestamptz literal is wrapped as TO_TIMESTAMP('value','YYYY-MM-DD
  // HH24:MI:SS.FF').
  constexpr UStringView tsPrefix = u"TO_TIMESTAMP('", tsSuffix = u"','YYYY-MM-DD HH24:MI:SS.FF')";
  // The placeholders in each create format correspond, in order, to the names in its create
  // parameters, so numeric takes Precision as {0} and Scale as {1}. Note that bit is created
  // through varbit({0}). Several type names (bigint, boolean, character, double, integer, numeric,
  // real, smallint, serial, bigserial) are the targets of GetSQLForDataTypeRename.
  std::vector<TDBXDataTypeDescription> types = {
      d(u"bigint", kInt64, 19, u"bigint", u"", 194),
      d(u"bigserial", kInt64, 19, u"bigserial", u"", 195),
      d(u"bit", kVarBytes, 1, u"varbit({0})", u"Precision", 198),
      d(u"varbit", kVarBytes, 1, u"varbit({0})", u"Precision", 194),
      d(u"boolean", kBoolean, 1, u"boolean", u"", 706),
      d(u"bytea", kBlob, 4294967291LL, u"bytea", u"", 98),
      d(u"varchar", kWideString, 1073741824, u"varchar({0})", u"Precision", 2496, u"'", u"'"),
      d(u"character", kWideString, 1073741824, u"char({0})", u"Precision", 2500, u"'", u"'"),
      d(u"date", kDate, 3, u"date", u"", 454, u"{ts '", u"'}"),
      // PostgreSQL has no type "double".
      d(u"double", kDouble, 53, u"double precision", u"", 198),
      d(u"integer", kInt32, 10, u"integer", u"", 198),
      d(u"interval", kInterval, 0, u"interval({0})", u"Precision", 2246),
      d(u"money", kBcd, 10, u"money", u"", 198),
      d(u"numeric", kBcd, 1000, u"numeric({0},{1})", u"Precision,Scale", 194),
      d(u"real", kSingle, 23, u"real", u"", 198),
      d(u"smallint", kInt16, 5, u"smallint", u"", 198),
      d(u"serial", kInt32, 10, u"serial", u"", 195),
      d(u"text", kWideString, 4294967296LL, u"text", u"", 106),
      d(u"time", kTime, 3, u"time", u"", 454),
      d(u"timetz", kTime, 3, u"timetz", u"", 454),
      d(u"timestamp", kTimeStamp, 27, u"timestamp", u"", 2244, tsPrefix, tsSuffix),
      d(u"timestamptz", kTimeStamp, 27, u"timestamptz", u"", 2244, tsPrefix, tsSuffix),
      d(u"uuid", kWideString, 38, u"uuid", u"", 2244),
      d(u"xml", kWideString, 1073741824, u"xml", u"", 2244),
  };
  // The index counts from the top of the list (bigint 0 through numeric 13), so adding or removing
  // an entry before numeric moves the scale onto another type.
  types[13].MaxScale = 1000;  // numeric
  types[13].MinScale = 0;
  return types;
}

// Each collection without a query here returns an empty table of that collection; its arguments
// are ignored.
std::unique_ptr<TDBXTable> TDBXPostgreSQLMetaDataReader::FetchCatalogs() { return TDBXEmptyTableCursor(N::Catalogs); }

std::unique_ptr<TDBXTable> TDBXPostgreSQLMetaDataReader::FetchColumnConstraints(const TDBXValue&, const TDBXValue&,
                                                                                const TDBXValue&) {
  return TDBXEmptyTableCursor(N::ColumnConstraints);
}

std::unique_ptr<TDBXTable> TDBXPostgreSQLMetaDataReader::FetchSynonyms(const TDBXValue&, const TDBXValue&,
                                                                       const TDBXValue&) {
  return TDBXEmptyTableCursor(N::Synonyms);
}

std::unique_ptr<TDBXTable> TDBXPostgreSQLMetaDataReader::FetchPackages(const TDBXValue&, const TDBXValue&,
                                                                       const TDBXValue&) {
  return TDBXEmptyTableCursor(N::Packages);
}

std::unique_ptr<TDBXTable> TDBXPostgreSQLMetaDataReader::FetchPackageSources(const TDBXValue&, const TDBXValue&,
                                                                             const TDBXValue&) {
  return TDBXEmptyTableCursor(N::PackageSources);
}

std::unique_ptr<TDBXTable> TDBXPostgreSQLMetaDataReader::FetchPackageProcedures(const TDBXValue&, const TDBXValue&,
                                                                                const TDBXValue&, const TDBXValue&,
                                                                                const TDBXValue&) {
  return TDBXEmptyTableCursor(N::PackageProcedures);
}

std::unique_ptr<TDBXTable> TDBXPostgreSQLMetaDataReader::FetchPackageProcedureParameters(const TDBXValue&,
                                                                                         const TDBXValue&,
                                                                                         const TDBXValue&,
                                                                                         const TDBXValue&) {
  return TDBXEmptyTableCursor(N::PackageProcedureParameters);
}

// Roles come back empty while users are read through GetSqlForUsers.
std::unique_ptr<TDBXTable> TDBXPostgreSQLMetaDataReader::FetchRoles() { return TDBXEmptyTableCursor(N::Roles); }

// A null or empty :SCHEMA_NAME matches every schema in both forms; a non-empty one filters by the
// fixed SchemaName when that is set, otherwise by the parameter itself.
UString TDBXPostgreSQLMetaDataReader::GetSQLSchemaCondition(UStringView column) {
  // The schema name is written as a literal with its quotes (and
  // backslashes) doubled, never as it stands.
  if (!FSchemaName.empty())
    return u" (" + UString(column) + u" = " + dbxfw::QuotedSqlLiteral(FSchemaName) +
           u" OR :SCHEMA_NAME IS NULL OR :SCHEMA_NAME = '') ";
  // For the argument n.nspname this yields " (n.nspname = :SCHEMA_NAME OR ...) "; the spaces on
  // both ends let callers join it with AND directly.
  return u" (" + UString(column) + u" = :SCHEMA_NAME OR :SCHEMA_NAME IS NULL OR :SCHEMA_NAME = '') ";
}

UString TDBXPostgreSQLMetaDataReader::GetSQLForDataTypeRename(UStringView column) {
  // These are internal type names mapped to the names the type descriptions use; both int and int4
  // become integer.
  static constexpr UStringView pairs[][2] = {
      {u"int8", u"bigint"},   {u"serial8", u"bigserial"}, {u"bool", u"boolean"},   {u"bpchar", u"character"},
      {u"float8", u"double"}, {u"int", u"integer"},       {u"int4", u"integer"},   {u"decimal", u"numeric"},
      {u"float4", u"real"},   {u"int2", u"smallint"},     {u"serial4", u"serial"},
  };
  UString col(column);
  UString r = u" CASE";
  bool first = true;
  // Each pair adds one WHEN; for example, a row whose t.typname is int8 gets bigint.
  for (auto& p : pairs) {
    r += first ? u" WHEN " : u"      WHEN ";
    first = false;
    r += col + u" = '" + UString(p[0]) + u"' THEN '" + UString(p[1]) + u"' ";
  }
  // Names not in the table pass through unchanged, so varchar or uuid are reported as they are.
  return r + u"      ELSE " + col + u" END ";
}

UString TDBXPostgreSQLMetaDataReader::GetSqlForUsers() { return u"SELECT usename FROM pg_catalog.pg_user ORDER BY 1"; }

UString TDBXPostgreSQLMetaDataReader::GetSqlForSchemas() {
  // No catalog is reported; the always-true test mentions :CATALOG_NAME without ever filtering
  // rows.
  return u"SELECT NULL, nspname   FROM pg_namespace   WHERE (1=1 OR (:CATALOG_NAME IS NULL))   ORDER BY 1";
}

UString TDBXPostgreSQLMetaDataReader::GetSqlForTables() {
  // The reported kind is the relkind mapped to TABLE or VIEW, prefixed with "SYSTEM " for
  // pg_catalog. A row passes the filter only when its kind equals one of :TABLES, :VIEWS,
  // :SYSTEM_TABLES or :SYSTEM_VIEWS, so leaving one of these null drops that kind. In the filter,
  // information_schema counts as system too.
  return u"SELECT NULL, n.nspname, c.relname, CASE WHEN n.nspname IN ('pg_catalog') THEN 'SYSTEM ' ELSE '' END || "
         u"CASE WHEN c.relkind = 'r' THEN 'TABLE' WHEN c.relkind = 'v' THEN 'VIEW' END   FROM pg_class c INNER JOIN "
         u"       pg_namespace n ON n.oid = c.relnamespace   WHERE c.relkind in ('r', 'v') AND         (1=1 OR "
         u"(:CATALOG_NAME IS NULL) OR (:CATALOG_NAME = '')) AND " +
         GetSQLSchemaCondition(u"n.nspname") +
         u" AND "
         u"        (c.relname = :TABLE_NAME OR (:TABLE_NAME IS NULL)) AND "
         u"        (CASE WHEN n.nspname IN ('pg_catalog', 'information_schema') THEN 'SYSTEM ' ELSE '' END || CASE "
         u"WHEN c.relkind = 'r' THEN 'TABLE' WHEN c.relkind = 'v' THEN 'VIEW' END) IN "
         u"(:TABLES,:VIEWS,:SYSTEM_TABLES,:SYSTEM_VIEWS) "
         u"  ORDER BY n.nspname, c.relname";
}

UString TDBXPostgreSQLMetaDataReader::GetSqlForViews() {
  // The definition comes from pg_views, matched on schema and view name.
  return u"SELECT NULL, n.nspname, c.relname, v.definition   FROM pg_class c INNER JOIN        pg_namespace n ON "
         u"n.oid = c.relnamespace INNER JOIN        pg_views v ON n.nspname = v.schemaname and c.relname = "
         u"v.viewname   WHERE (1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         GetSQLSchemaCondition(u"n.nspname") +
         u" AND "
         u"        (c.relname = :VIEW_NAME OR (:VIEW_NAME IS NULL)) "
         u"  ORDER BY n.nspname, c.relname";
}

UString TDBXPostgreSQLMetaDataReader::GetSqlForColumns() {
  // For oids 1042 and 1043 the size is atttypmod - 4, so 24 gives 20. For oid 1700, atttypmod - 4
  // holds the precision in its upper 16 bits and the scale in its lower 16: numeric(10,2) stores
  // 655366, and 655362 gives 10 and 2. attnum > 0 leaves out system columns, and dropped columns
  // are skipped. The nullable column is 1 when NOT NULL is absent.
  return u"SELECT NULL, n.nspname, c.relname, a.attname, " + GetSQLForDataTypeRename(u"t.typname") +
         u", "
         u"       CASE WHEN a.atttypmod = -1 THEN NULL WHEN a.atttypid IN (1042,1043) THEN a.atttypmod - 4 WHEN "
         u"a.atttypid = 1700 THEN ((a.atttypmod - 4) >> 16) & CAST(x'FFFF' AS integer) ELSE NULL END, "
         u"       CASE WHEN a.atttypmod = -1 THEN NULL WHEN a.atttypid = 1700 THEN (a.atttypmod - 4) & CAST(x'FFFF' "
         u"AS integer) ELSE NULL END, "
         u"       a.attnum, pg_get_expr(ad.adbin, ad.adrelid), CAST((not a.attnotnull) AS integer), 0, NULL "
         u"  FROM pg_class c INNER JOIN "
         u"       pg_namespace n ON n.oid = c.relnamespace INNER JOIN "
         u"       pg_attribute a ON a.attrelid = c.oid INNER JOIN "
         u"       pg_type t ON t.oid = a.atttypid LEFT JOIN "
         u"       pg_attrdef ad ON a.attrelid = ad.adrelid and a.attnum = ad.adnum "
         u"  WHERE a.attnum > 0 AND not a.attisdropped AND "
         u"        (1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         GetSQLSchemaCondition(u"n.nspname") +
         u" AND "
         u"        (c.relname = :TABLE_NAME OR (:TABLE_NAME IS NULL)) "
         u"ORDER BY n.nspname, c.relname, a.attnum";
}

UString TDBXPostgreSQLMetaDataReader::GetSqlForIndexes() {
  // The constraint name is reported only for an index that backs a
  // constraint, so that a plain unique index is dropped as an index.
  return u"SELECT NULL, n.nspname, t.relname, c.relname,        (SELECT con.conname FROM pg_constraint con WHERE "
         u"con.conindid = i.indexrelid AND con.conrelid = i.indrelid AND con.contype IN ('p', 'u', 'x')),        "
         u"CAST(i.indisprimary as integer), CAST(i.indisunique AS integer), 1   FROM pg_index i INNER JOIN        "
         u"pg_class c ON c.oid = i.indexrelid INNER JOIN        pg_class t ON t.oid = i.indrelid INNER JOIN        "
         u"pg_namespace n ON n.oid = t.relnamespace   WHERE (1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         GetSQLSchemaCondition(u"n.nspname") +
         u" AND "
         u"        (t.relname = :TABLE_NAME OR (:TABLE_NAME IS NULL)) "
         u"  ORDER BY n.nspname, t.relname, c.relname";
}

UString TDBXPostgreSQLMetaDataReader::GetSqlForIndexColumns() {
  // The schema, table and index filters are shared by both forms below.
  UString tail = GetSQLSchemaCondition(u"n.nspname") +
                 u" AND "
                 u"        (t.relname = :TABLE_NAME OR (:TABLE_NAME IS NULL)) AND "
                 u"        (c.relname = :INDEX_NAME OR (:INDEX_NAME IS NULL)) ";
  // The version is compared as text, so this holds only for a version string in the same
  // zero-padded form.
  if (GetVersion() >= u"08.03.0000")
    // Columns in the order of the index's keys.
    return u"SELECT NULL, n.nspname, t.relname, c.relname, a.attname, a.attnum, 1 - (indoption[index] & 1)   FROM "
           u"(SELECT generate_series(0, indnatts - 1), indrelid, indexrelid, indkey, indoption, indisunique, "
           u"indisprimary           FROM pg_index i) i(index, indrelid, indexrelid, indkey, indoption, indisunique, "
           u"indisprimary) INNER JOIN        pg_class c ON c.oid = indexrelid INNER JOIN        pg_class t ON t.oid "
           u"= indrelid INNER JOIN        pg_namespace n ON n.oid = t.relnamespace INNER JOIN        pg_attribute a "
           u"ON a.attrelid = indrelid and a.attnum = indkey[index]   WHERE (1=1 OR (:CATALOG_NAME IS NULL)) AND " +
           tail + u"  ORDER BY n.nspname, t.relname, c.relname, i.index";
  // Older servers match columns with any(indkey), so the order is the table's column order rather
  // than the key order, and every column is reported with 1.
  return u"SELECT NULL, n.nspname, t.relname, c.relname, a.attname, a.attnum, 1   FROM pg_index i INNER JOIN        "
         u"pg_class c ON c.oid = i.indexrelid INNER JOIN        pg_class t ON t.oid = i.indrelid INNER JOIN        "
         u"pg_namespace n ON n.oid = t.relnamespace INNER JOIN        pg_attribute a ON a.attrelid = i.indrelid and "
         u"a.attnum = any (i.indkey)   WHERE (1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         tail + u"  ORDER BY n.nspname, t.relname, c.relname, a.attnum";
}

UString TDBXPostgreSQLMetaDataReader::GetSqlForForeignKeys() {
  // Only constraints of type 'f' are listed, one row per constraint.
  return u"SELECT NULL, n.nspname, c.relname, con.conname   FROM pg_constraint con INNER JOIN        pg_class c ON "
         u"c.oid = con.conrelid INNER JOIN        pg_namespace n ON n.oid = c.relnamespace   WHERE con.contype = "
         u"'f' AND         (1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         GetSQLSchemaCondition(u"n.nspname") +
         u" AND "
         u"        (c.relname = :TABLE_NAME OR (:TABLE_NAME IS NULL)) "
         u"  ORDER BY n.nspname, c.relname, con.conname";
}

UString TDBXPostgreSQLMetaDataReader::GetSqlForForeignKeyColumns() {
  // The positions run from 1 to the length of conkey, and each position pairs conkey[i] with
  // confkey[i], so a two-column key gives two rows with ordinals 1 and 2. The primary key name is
  // always the constant 'PRIMARY', so :PRIMARY_KEY_NAME matches only that value or null. The
  // primary schema is compared with the parameter lower-cased.
  return u"SELECT NULL, n.nspname, c.relname, con.conname, a.attname, NULL, fn.nspname, fc.relname, 'PRIMARY', "
         u"fa.attname, con.index   FROM (SELECT conname, contype, conrelid, conkey, confrelid, confkey, "
         u"generate_series(1, array_upper(conkey, 1)) as index           FROM pg_constraint) con INNER JOIN        "
         u"pg_class c ON c.oid = con.conrelid INNER JOIN        pg_class fc ON fc.oid = con.confrelid INNER JOIN     "
         u"   pg_namespace n ON n.oid = c.relnamespace INNER JOIN        pg_namespace fn ON fn.oid = "
         u"fc.relnamespace INNER JOIN        pg_attribute a ON a.attrelid = con.conrelid and a.attnum = "
         u"con.conkey[index] INNER JOIN        pg_attribute fa ON fa.attrelid = con.confrelid and fa.attnum = "
         u"con.confkey[index]   WHERE con.contype = 'f' AND         (1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         GetSQLSchemaCondition(u"n.nspname") +
         u" AND "
         u"        (c.relname = :TABLE_NAME OR (:TABLE_NAME IS NULL)) AND "
         u"        (con.conname = :FOREIGN_KEY_NAME OR (:FOREIGN_KEY_NAME IS NULL)) AND "
         u"        (1=1 OR (:PRIMARY_CATALOG_NAME IS NULL)) AND "
         u"        (fn.nspname = LOWER(:PRIMARY_SCHEMA_NAME) OR (:PRIMARY_SCHEMA_NAME IS NULL)) AND "
         u"        (fc.relname = :PRIMARY_TABLE_NAME OR (:PRIMARY_TABLE_NAME IS NULL)) AND "
         u"        ('PRIMARY' = :PRIMARY_KEY_NAME OR ("
         u":PRIMARY_KEY_NAME IS NULL)) "
         u"  ORDER BY n.nspname, c.relname, con.conname, con.index";
}

UString TDBXPostgreSQLMetaDataReader::GetSqlForProcedures() {
  // Every pg_proc entry outside pg_catalog and information_schema is reported as a FUNCTION, and
  // :PROCEDURE_TYPE passes it only as 'FUNCTION' or null.
  return u"SELECT NULL, n.nspname, p.proname, 'FUNCTION' as object_type   FROM pg_proc p INNER JOIN        "
         u"pg_namespace n ON n.oid = p.pronamespace   WHERE not (n.nspname IN ('pg_catalog', 'information_schema')) "
         u"AND         (1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         GetSQLSchemaCondition(u"n.nspname") +
         u" AND "
         u"        (p.proname = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL)) AND "
         u"        ('FUNCTION' = :PROCEDURE_TYPE OR (:PROCEDURE_TYPE IS NULL)) "
         u"  ORDER BY n.nspname,p.proname";
}

UString TDBXPostgreSQLMetaDataReader::GetSqlForProcedureSources() {
  // The source is prosrc, as the server stores it.
  return u"SELECT NULL, n.nspname, p.proname, 'FUNCTION' as object_type, prosrc   FROM pg_proc p INNER JOIN        "
         u"pg_namespace n ON n.oid = p.pronamespace   WHERE not (n.nspname IN ('pg_catalog', 'information_schema')) "
         u"AND         (1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         GetSQLSchemaCondition(u"n.nspname") +
         u" AND "
         u"        (p.proname = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL)) AND "
         u"        ('FUNCTION' = :PROCEDURE_TYPE OR (:PROCEDURE_TYPE IS NULL)) "
         u"  ORDER BY n.nspname, p.proname";
}

UString TDBXPostgreSQLMetaDataReader::GetSqlForProcedureParameters() {
  UString schema = GetSQLSchemaCondition(u"n.nspname");
  UString rename = GetSQLForDataTypeRename(u"t.typname");
  // Arguments of a RETURNS TABLE function ('t') are results: OUT.
  return u"SELECT NULL, n.nspname as schema_name, p.proname as proc_name, 'result', 'RESULT', " + rename +
         u", "
         u"       NULL, NULL, 0 as param_index, 1 "
         u"  FROM pg_proc p INNER JOIN "
         u"       pg_namespace n ON n.oid = p.pronamespace INNER JOIN "
         u"       pg_type t ON t.oid = p.prorettype "
         u"  WHERE not (n.nspname IN ('pg_catalog', 'information_schema')) AND "
         u"        (1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         schema +
         u" AND "
         u"        (p.proname = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL)) AND "
         u"        (t.oid <> 2249) AND "
         u"        (t.oid <> 2278) AND "
         u"        (not p.proretset) "
         u"UNION ALL "
         u"SELECT NULL, n.nspname, p.proname, p.proargnames[index], "
         u"       CASE WHEN p.proargmodes[index] = 'o' THEN 'OUT' "
         u"            WHEN p.proargmodes[index] = 'i' THEN 'IN' "
         u"            WHEN p.proargmodes[index] = 'b' THEN 'INOUT' "
         u"            WHEN p.proargmodes[index] = 't' THEN 'OUT' "
         u"            WHEN p.proargmodes[index] = 'r' THEN 'RESULT' "
         u"            ELSE CAST('IN' AS varchar(6)) END, " +
         rename +
         u", "
         u"       NULL, NULL, p.index, 1 "
         u"  FROM (SELECT pronamespace, proname, proargtypes, proallargtypes, proargmodes, proargnames, "
         u"generate_series(1, array_upper(proargnames, 1)) as index from pg_proc) p INNER JOIN "
         u"       pg_namespace n ON n.oid = p.pronamespace INNER JOIN "
         u"       pg_type t ON t.oid = coalesce(p.proallargtypes[index], p.proargtypes[index - 1]) "
         u"  WHERE not (n.nspname IN ('pg_catalog', 'information_schema')) AND "
         u"        (1=1 OR (:CATALOG_NAME IS NULL)) AND " +
         schema +
         u" AND "
         u"        (p.proname = :PROCEDURE_NAME OR (:PROCEDURE_NAME IS NULL)) "
         u"  ORDER BY schema_name, proc_name, param_index";
}

std::vector<UString> TDBXPostgreSQLMetaDataReader::GetReservedWords() {
  // The words are listed upper case.
  return {u"ALL",
          u"ANALYSE",
          u"ANALYZE",
          u"AND",
          u"ANY",
          u"ARRAY",
          u"AS",
          u"ASC",
          u"ASYMMETRIC",
          u"AUTHORIZATION",
          u"BETWEEN",
          u"BINARY",
          u"BOTH",
          u"CASE",
          u"CAST",
          u"CHECK",
          u"COLLATE",
          u"COLUMN",
          u"CONSTRAINT",
          u"CREATE",
          u"CROSS",
          u"CURRENT_DATE",
          u"CURRENT_ROLE",
          u"CURRENT_TIME",
          u"CURRENT_TIMESTAMP",
          u"CURRENT_USER",
          u"DEFAULT",
          u"DEFERRABLE",
          u"DESC",
          u"DISTINCT",
          u"DO",
          u"ELSE",
          u"END",
          u"EXCEPT",
          u"FALSE",
          u"FOR",
          u"FOREIGN",
          u"FROM",
          u"FULL",
          u"GRANT",
          u"GROUP",
          u"HAVING",
          u"ILIKE",
          u"IN",
          u"INITIALLY",
          u"INNER",
          u"INTERSECT",
          u"INTO",
          u"IS",
          u"ISNULL",
          u"LEADING",
          u"LEFT",
          u"LIKE",
          u"LIMIT",
          u"LOCALTIME",
          u"LOCALTIMESTAMP",
          u"NATURAL",
          u"NEW",
          u"NOT",
          u"NOTNULL",
          u"NULL",
          u"OFF",
          u"OFFSET",
          u"OLD",
          u"ON",
          u"ONLY",
          u"OR",
          u"ORDER",
          u"OUTER",
          u"OVERLAPS",
          u"PLACING",
          u"PRIMARY",
          u"REFERENCES",
          u"RIGHT",
          u"SELECT",
          u"SESSION_USER",
          u"SIMILAR",
          u"SOME",
          u"SYMMETRIC",
          u"TABLE",
          u"THEN",
          u"TO",
          u"TRAILING",
          u"TRUE",
          u"UNION",
          u"UNIQUE",
          u"USER",
          u"USING",
          u"VERBOSE",
          u"WHEN",
          u"WHERE"};
}

// The reader has nothing to register or release.
void DBXVelmorPostgreSQLMetaDataReaderInitialization() {}
void DBXVelmorPostgreSQLMetaDataReaderFinalization() {}

}  // namespace fenwrap
