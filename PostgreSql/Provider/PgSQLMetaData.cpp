/*
 * Answers PostgreSQL metadata requests by building one catalog query per kind and opening it on
 * the single record set this object owns. Restriction values become WHERE conditions through
 * AddCondition, AddKindCondition and AddSchemaConditions. A condition with a value, a LOCAL scope
 * or a version check asks GetUsedConnection, so the record set's command must have a connection
 * first. The server version picks between query forms. Each Open closes the previous result, so a
 * TData handed back stays open only until the next request.
 */
#include "PostgreSql/Provider/PgSQLMetaData.h"

#include <algorithm>

#include "Common/RowStore/MemText.h"
#include "PostgreSql/Provider/PgProps.h"
#include "PostgreSql/Provider/PgSQLCommand.h"
#include "PostgreSql/Provider/PgSQLConnection.h"
#include "PostgreSql/Provider/PgSQLInfo.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"

namespace kw {

namespace {

// Values are trimmed, so a restriction of blanks only counts as no restriction.
UString Value(TRestrictions& r, const char16_t* name) { return TrimText(r.GetName(name)); }

// Conditions joined by " AND ", then the glue the query text needs.
UString WhereOf(const UString& where) { return where.empty() ? UString() : u"WHERE " + where; }
// For queries whose text already ends in "WHERE " before a fixed condition: "a = 'x'" gives "a =
// 'x' AND ", and an empty where gives nothing, leaving "WHERE c.relkind IN (...)".
UString AndOf(const UString& where) { return where.empty() ? UString() : where + u" AND "; }

}  // namespace

// Trimmed and upper-cased first, so " view " selects 'v', 'm'; an empty value or "SYSTEM TABLE"
// falls through to all five kinds.
UString PgRelKindsOfTableType(const UString& tableType) {
  UString t = AsciiUpperCase(TrimText(tableType));
  if (t == u"TABLE") return u"'r', 'p', 'f'";
  if (t == u"VIEW") return u"'v', 'm'";
  return u"'r', 'p', 'f', 'v', 'm'";
}

// OIDAsInt is forwarded to the command, whose OIDAsInt flag the record set passes to type
// detection, so the OID columns of these queries are detected with it on.
std::unique_ptr<TCRRecordSet> TPgSQLMetaData::CreateRecordSet() {
  auto rs = CRCreate<TPgSQLRecordSet>();
  rs->SetProp(propOIDAsInt, Variant(true));
  rs->GetPgCommand()->FInternal = true;
  return rs;
}

// The cast relies on FRecordSet being made by CreateRecordSet. The exception is raised before any
// SQL is built for the request that needed the connection.
TPgSQLConnection* TPgSQLMetaData::GetUsedConnection() const {
  KW_ASSERT(FRecordSet != nullptr, "no record set");
  auto* c = static_cast<TPgSQLRecordSet*>(FRecordSet.get())->GetPgCommand()->GetPgConnection();
  if (!c) throw Exception(u"Connection is not defined");
  return c;
}

// Only the exact lower-case kinds "sequences" and "schemas" are caught here; every other kind goes
// to the base unchanged.
TData* TPgSQLMetaData::InternalGetMetaData(const UString& kind, TRestrictions& restrictions) {
  if (kind == u"sequences") return GetSequences(restrictions);
  if (kind == u"schemas") return GetSchemas(restrictions);
  return TCRMetaData::InternalGetMetaData(kind, restrictions);
}

// The five kinds are appended to whatever the base lists and the whole list is then sorted with
// CompareKeys; nothing removes a name the base already lists.
void TPgSQLMetaData::InternalGetMetaDataKindsList(std::vector<UString>& list) {
  TCRMetaData::InternalGetMetaDataKindsList(list);
  for (const char16_t* k : {u"Databases", u"DataTypes", u"Users", u"Sequences", u"Schemas"}) list.emplace_back(k);
  std::sort(list.begin(), list.end(), [](const UString& a, const UString& b) { return CompareKeys(a, b) < 0; });
}

// The list is cleared first, so the two kinds answered here get only their own restrictions and
// every other kind gets the base's.
void TPgSQLMetaData::InternalGetRestrictionsList(std::vector<UString>& list, const UString& kind) {
  list.clear();
  if (kind == u"datatypes")
    list = {u"DATATYPE_SCHEMA", u"DATATYPE_NAME", u"DATATYPE_OID", u"DATATYPE_TYPE"};
  else if (kind == u"sequences")
    list = {u"SEQUENCE_SCHEMA", u"SEQUENCE_NAME", u"SEQUENCE_OID"};
  else
    TCRMetaData::InternalGetRestrictionsList(list, kind);
}

// An empty value, or a name that NormalizeName turns into an empty string, adds no condition at
// all. Names are normalised by the connection's SQL info before they become literals.
void TPgSQLMetaData::AddCondition(UString& where, const UString& column, const UString& value, bool isName) {
  if (value.empty()) return;
  TSQLInfo* info = GetUsedConnection()->GetSQLInfo();
  UString v = isName ? info->NormalizeName(value, false, true) : value;
  if (v.empty()) return;
  // OIDs are numbers: compared for equality whatever the operator.
  UString op = isName ? FOperator : UString(u"=");
  // Trimming and upper-casing the operator means " like " is caught as well as "LIKE".
  if (AsciiUpperCase(TrimText(op)) == u"LIKE") {
    // An exact name: its "_" and "%" (and the escape itself) match literally.
    UString escaped;
    escaped.reserve(v.size() + 4);
    // For example "my_tab%" becomes my\_tab\% before it is turned into a literal, so LIKE matches
    // only that exact name.
    for (char16_t c : v) {
      if (c == u'\\' || c == u'_' || c == u'%') escaped += u'\\';
      escaped += c;
    }
    v = std::move(escaped);
  }
  // The value reaches the SQL only through ToStringConst, as a literal of the session.
  if (!where.empty()) where += u" AND ";
  where += column + u" " + op + u" " + info->ToStringConst(v);
}

// The kind is lower-cased in ASCII and compared with each name in turn; the first match adds one
// condition. "Primary Key" gives "con.contype = 'p'", while "primarykey" matches nothing and adds
// nothing.
void TPgSQLMetaData::AddKindCondition(UString& where, const UString& column, const UString& kind,
                                      std::initializer_list<std::pair<const char16_t*, const char16_t*>> letters) {
  const UString k = AsciiLowerCase(kind);
  for (const auto& [name, letter] : letters) {
    if (k != name) continue;
    if (!where.empty()) where += u" AND ";
    where += column + u" = " + GetUsedConnection()->GetSQLInfo()->ToStringConst(letter);
    return;
  }
}

void TPgSQLMetaData::AddSchemaConditions(UString& where, const UString& column, const UString& schema,
                                         const UString& scope) {
  // Any scope other than LOCAL, including an empty one, filters on the given schema value alone.
  if (CompareKeys(scope, u"LOCAL") != 0) {
    AddCondition(where, column, schema);
    return;
  }
  TPgSQLConnection* c = GetUsedConnection();
  // In LOCAL scope the schema restriction passed in is ignored: the connection's schema list, or
  // its cached schema, decides instead.
  if (c->GetMultipleSchema()) {
    if (!where.empty()) where += u" AND ";
    where += u"(" + column + u" in (" + c->BuildSchemaOrderCase(0) + u"))";
  } else {
    AddCondition(where, column, c->GetCachedSchema());
  }
}

// The same record set serves every kind: it is closed, given the new text and opened again.
TData* TPgSQLMetaData::Open(const UString& sql) {
  KW_ASSERT(FRecordSet != nullptr, "no record set");
  FRecordSet->Close();
  FRecordSet->SetSQL(sql);
  FRecordSet->Open();
  return FRecordSet.get();
}

// The relkind filter is always present, so the query writes "WHERE" itself and joins the
// conditions with AndOf. With TABLE_TYPE "VIEW" and one schema condition the tail reads "WHERE
// n.nspname <op> '...' AND c.relkind IN ('v', 'm')".
TData* TPgSQLMetaData::GetTables(TRestrictions& r) {
  UString where;
  AddSchemaConditions(where, u"n.nspname", Value(r, u"TABLE_SCHEMA"), Value(r, u"SCOPE"));
  AddCondition(where, u"c.relname", Value(r, u"TABLE_NAME"));
  AddCondition(where, u"c.oid", Value(r, u"TABLE_OID"), false);
  return Open(
      u"SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, c.relname AS TABLE_NAME, c.oid AS "
      u"TABLE_OID, CASE   WHEN c.relkind IN ('r', 'p', 'f') THEN 'TABLE'   WHEN c.relkind IN ('v', 'm') THEN 'VIEW' "
      u"END::varchar(5) AS TABLE_TYPE FROM pg_class c   INNER JOIN pg_namespace n ON n.oid = c.relnamespace WHERE " +
      AndOf(where) + u"c.relkind IN (" + PgRelKindsOfTableType(Value(r, u"TABLE_TYPE")) +
      u") ORDER BY n.nspname, c.relname");
}

// Only user columns are listed: attnum > 0 skips system columns and attisdropped skips dropped
// ones. From 8.0 the boolean is cast to an integer directly; earlier servers get a CASE.
TData* TPgSQLMetaData::GetColumns(TRestrictions& r) {
  UString where;
  AddSchemaConditions(where, u"n.nspname", Value(r, u"TABLE_SCHEMA"), Value(r, u"SCOPE"));
  AddCondition(where, u"c.relname", Value(r, u"TABLE_NAME"));
  AddCondition(where, u"c.oid", Value(r, u"TABLE_OID"), false);
  AddCondition(where, u"a.attname", Value(r, u"COLUMN_NAME"));
  UString nullable = GetUsedConnection()->VersionIsEqualOrHigher(8, 0)
                         ? UString(u", (not a.attnotnull)::integer AS NULLABLE, ")
                         : UString(u", CASE WHEN a.attnotnull THEN 0 ELSE 1 END AS NULLABLE, ");
  return Open(
      u"SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, c.relname AS TABLE_NAME, c.oid AS "
      u"TABLE_OID, a.attname AS COLUMN_NAME, a.attnum AS POSITION, a.atttypid AS DATA_TYPE, a.attlen AS "
      u"DATA_LENGTH, 0 AS DATA_PRECISION, 0 AS DATA_SCALE, a.atttypmod AS TYPE_MODIFIER " +
      nullable +
      u"pg_get_expr(ad.adbin, ad.adrelid) AS DEFAULT_VALUE FROM pg_class c   INNER JOIN pg_namespace n ON n.oid = "
      u"c.relnamespace   INNER JOIN pg_attribute a ON a.attrelid = c.oid   LEFT JOIN pg_attrdef ad ON a.attrelid = "
      u"ad.adrelid and a.attnum = ad.adnum WHERE " +
      AndOf(where) + u"a.attnum > 0 AND not a.attisdropped ORDER BY n.nspname, c.relname, a.attnum");
}

// Every routine of pg_proc is reported with the type 'FUNCTION'; with no condition WhereOf leaves
// the WHERE out entirely.
TData* TPgSQLMetaData::GetProcedures(TRestrictions& r) {
  UString where;
  AddSchemaConditions(where, u"n.nspname", Value(r, u"PROCEDURE_SCHEMA"), Value(r, u"SCOPE"));
  AddCondition(where, u"p.proname", Value(r, u"PROCEDURE_NAME"));
  return Open(
      u"SELECT current_database() AS PROCEDURE_CATALOG, n.nspname AS PROCEDURE_SCHEMA, p.proname AS "
      u"PROCEDURE_NAME, 'FUNCTION' AS PROCEDURE_TYPE FROM pg_proc p   INNER JOIN pg_namespace n ON n.oid = "
      u"p.pronamespace " +
      WhereOf(where) + u" ORDER BY n.nspname, p.proname");
}

// The schema here is a plain condition: SCOPE is not consulted for indexes.
TData* TPgSQLMetaData::GetIndexes(TRestrictions& r) {
  UString where;
  AddCondition(where, u"n.nspname", Value(r, u"TABLE_SCHEMA"));
  AddCondition(where, u"t.relname", Value(r, u"TABLE_NAME"));
  AddCondition(where, u"i.indrelid", Value(r, u"TABLE_OID"), false);
  AddCondition(where, u"c.relname", Value(r, u"INDEX_NAME"));
  AddCondition(where, u"i.indexrelid", Value(r, u"INDEX_OID"), false);
  UString unique = GetUsedConnection()->VersionIsEqualOrHigher(8, 1)
                       ? UString(u", i.indisunique::integer AS UNIQUE ")
                       : UString(u", CASE WHEN i.indisunique=TRUE THEN 1 ELSE 0 END AS UNIQUE ");
  return Open(
      u"SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, t.relname AS TABLE_NAME, t.oid AS "
      u"TABLE_OID, current_database() AS INDEX_CATALOG, n.nspname AS INDEX_SCHEMA, c.relname AS INDEX_NAME, c.oid "
      u"AS INDEX_OID " +
      unique +
      u"FROM pg_index i   INNER JOIN pg_class c ON c.oid = i.indexrelid   INNER JOIN pg_class t ON t.oid = "
      u"i.indrelid   INNER JOIN pg_namespace n ON n.oid = t.relnamespace " +
      WhereOf(where) + u" ORDER BY n.nspname, t.relname, c.relname");
}

TData* TPgSQLMetaData::GetIndexColumns(TRestrictions& r) {
  UString where;
  AddCondition(where, u"n.nspname", Value(r, u"TABLE_SCHEMA"));
  AddCondition(where, u"t.relname", Value(r, u"TABLE_NAME"));
  // The OID columns are left unqualified because the 8.3 query renames the pg_index columns in its
  // subquery; the bare names resolve in all three query forms.
  AddCondition(where, u"indrelid", Value(r, u"TABLE_OID"), false);
  AddCondition(where, u"c.relname", Value(r, u"INDEX_NAME"));
  AddCondition(where, u"indexrelid", Value(r, u"INDEX_OID"), false);
  // Only exactly "0" or "1" filters on uniqueness; any other UNIQUE value is ignored.
  UString unique = Value(r, u"UNIQUE");
  if (unique == u"0" || unique == u"1") {
    if (!where.empty()) where += u" AND ";
    where += unique == u"0" ? u"not indisunique" : u"indisunique";
  }
  TPgSQLConnection* c = GetUsedConnection();
  const UString head =
      u"SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, t.relname AS TABLE_NAME, t.oid AS "
      u"TABLE_OID, current_database() AS INDEX_CATALOG, n.nspname AS INDEX_SCHEMA, c.relname AS INDEX_NAME, c.oid "
      u"AS INDEX_OID, a.attname AS COLUMN_NAME, a.attnum AS COLUMN_POSITION,";
  // From 8.3 each index is expanded into one row per key position. With two key columns
  // generate_series gives 0 and 1, which are joined to indkey[0] and indkey[1], and bit 1 of
  // indoption at that position gives DESCENDING. Rows are ordered by that position, primary keys
  // first.
  if (c->VersionIsEqualOrHigher(8, 3)) {
    // Only the key columns: INCLUDE columns (servers from 11) are no part of
    // the index's key. The columns of an index come in key order.
    UString keys = c->VersionIsEqualOrHigher(11, 0) ? UString(u"indnkeyatts") : UString(u"indnatts");
    return Open(head +
                u"indoption[index] & 1 AS DESCENDING , indisunique::integer AS UNIQUE FROM   (SELECT "
                u"generate_series(0, " +
                keys +
                u" - 1), indrelid, indexrelid, indkey,   indoption, indisunique, indisprimary FROM pg_index i)   "
                u"i(index, indrelid, indexrelid, indkey, indoption, indisunique, indisprimary)  INNER JOIN pg_class c "
                u"ON c.oid = indexrelid   INNER JOIN pg_class t ON t.oid = indrelid   INNER JOIN pg_namespace n ON "
                u"n.oid = t.relnamespace   INNER JOIN pg_attribute a ON a.attrelid = indrelid and a.attnum = "
                u"indkey[index] " +
                WhereOf(where) + u" ORDER BY indisprimary::integer DESC, n.nspname, t.relname, c.relname, index");
  }
  // On 8.1 and 8.2 the columns are matched with any(indkey) and ordered by attnum, not key order;
  // DESCENDING is always 0.
  if (c->VersionIsEqualOrHigher(8, 1))
    return Open(head +
                u" 0 AS DESCENDING , indisunique::integer AS UNIQUE FROM pg_index i   INNER JOIN pg_class c ON c.oid = "
                u"i.indexrelid   INNER JOIN pg_class t ON t.oid = i.indrelid   INNER JOIN pg_namespace n ON n.oid = "
                u"t.relnamespace   INNER JOIN pg_attribute a ON a.attrelid = i.indrelid and a.attnum = any(i.indkey) " +
                WhereOf(where) + u" ORDER BY indisprimary::integer DESC, n.nspname, t.relname, c.relname, a.attnum");
  // Older servers cannot match against the array as a whole, so the first sixteen key slots are
  // listed one by one; key columns past the sixteenth are not matched.
  return Open(head +
              u" 0 AS DESCENDING , CASE WHEN i.indisunique=TRUE THEN 1 ELSE 0 END AS UNIQUE FROM pg_index i   INNER "
              u"JOIN pg_class c ON c.oid = i.indexrelid   INNER JOIN pg_class t ON t.oid = i.indrelid   INNER JOIN "
              u"pg_namespace n ON n.oid = t.relnamespace   INNER JOIN pg_attribute a ON a.attrelid = i.indrelid and  "
              u" a.attnum in (i.indkey[0], i.indkey[1], i.indkey[2], i.indkey[3], i.indkey[4], i.indkey[5], "
              u"i.indkey[6], i.indkey[7],                i.indkey[8], i.indkey[9], i.indkey[10], i.indkey[11], "
              u"i.indkey[12], i.indkey[13], i.indkey[14], i.indkey[15]) " +
              WhereOf(where) +
              u" ORDER BY CASE WHEN indisprimary THEN 0 ELSE 1 END, n.nspname, t.relname, c.relname, a.attnum");
}

TData* TPgSQLMetaData::GetConstraints(TRestrictions& r) {
  UString where;
  AddSchemaConditions(where, u"n.nspname", Value(r, u"TABLE_SCHEMA"), Value(r, u"SCOPE"));
  AddCondition(where, u"c.relname", Value(r, u"TABLE_NAME"));
  AddCondition(where, u"con.conrelid", Value(r, u"TABLE_OID"), false);
  AddCondition(where, u"con.conname", Value(r, u"CONSTRAINT_NAME"));
  // Type names are matched in lower case and turned into contype letters; an unknown type adds no
  // filter.
  AddKindCondition(where, u"con.contype", Value(r, u"CONSTRAINT_TYPE"),
                   {{u"check", u"c"}, {u"foreign key", u"f"}, {u"primary key", u"p"}, {u"unique", u"u"}});
  return Open(
      u"SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, c.relname AS TABLE_NAME, c.oid AS "
      u"TABLE_OID, con.conname AS CONSTRAINT_NAME, CASE con.contype   WHEN 'c' THEN 'CHECK'   WHEN 'f' THEN 'FOREIGN "
      u"KEY'   WHEN 'p' THEN 'PRIMARY KEY'   WHEN 'u' THEN 'UNIQUE' END::varchar(11) AS CONSTRAINT_TYPE FROM "
      u"pg_constraint con   INNER JOIN pg_class c ON c.oid = con.conrelid   INNER JOIN pg_namespace n ON n.oid = "
      u"c.relnamespace " +
      WhereOf(where) + u" ORDER BY n.nspname, c.relname, con.conname ");
}

// Only the constraint's key columns (conkey) are listed, not the columns a foreign key refers to.
TData* TPgSQLMetaData::GetConstraintColumns(TRestrictions& r) {
  UString where;
  AddSchemaConditions(where, u"n.nspname", Value(r, u"TABLE_SCHEMA"), Value(r, u"SCOPE"));
  AddCondition(where, u"c.relname", Value(r, u"TABLE_NAME"));
  AddCondition(where, u"con.conrelid", Value(r, u"TABLE_OID"), false);
  AddCondition(where, u"con.conname", Value(r, u"CONSTRAINT_NAME"));
  AddCondition(where, u"a.attname", Value(r, u"COLUMN_NAME"));
  // The columns of a constraint in key order (a foreign key pairs them).
  const UString keyOrder = GetUsedConnection()->VersionIsEqualOrHigher(9, 5)
                               ? UString(u", array_position(con.conkey, a.attnum)")
                               : UString();
  return Open(
      u"SELECT current_database() AS TABLE_CATALOG, n.nspname AS TABLE_SCHEMA, c.relname AS TABLE_NAME, c.oid AS "
      u"TABLE_OID, con.conname AS CONSTRAINT_NAME, a.attname  AS COLUMN_NAME FROM pg_constraint con INNER JOIN "
      u"pg_class c ON c.oid = con.conrelid INNER JOIN pg_namespace n ON n.oid = c.relnamespace INNER JOIN "
      u"pg_attribute a ON (con.conrelid = a.attrelid AND (a.attnum = any(con.conkey)))  " +
      WhereOf(where) + u" ORDER BY n.nspname, c.relname, con.conname" + keyOrder + u" ");
}

// Restrictions are not used: every database is listed with its encoding name.
TData* TPgSQLMetaData::GetDatabases(TRestrictions&) {
  return Open(
      u"SELECT datname AS DATABASE_NAME, pg_encoding_to_char(encoding) AS DATABASE_CHARSET FROM pg_database ORDER BY "
      u"datname");
}

// Like indexes, data types filter on the schema without the SCOPE rule.
TData* TPgSQLMetaData::GetDataTypes(TRestrictions& r) {
  UString where;
  AddCondition(where, u"n.nspname", Value(r, u"DATATYPE_SCHEMA"));
  AddCondition(where, u"t.typname", Value(r, u"DATATYPE_NAME"));
  AddCondition(where, u"t.oid", Value(r, u"DATATYPE_OID"), false);
  AddKindCondition(where, u"t.typtype", Value(r, u"DATATYPE_TYPE"),
                   {{u"base", u"b"}, {u"composite", u"c"}, {u"domain", u"d"}, {u"enum", u"e"}, {u"pseudo", u"p"}});
  return Open(
      u"SELECT current_database() AS DATATYPE_CATALOG, n.nspname AS DATATYPE_SCHEMA, t.typname AS DATATYPE_NAME, "
      u"t.oid AS DATATYPE_OID, t.typlen AS DATATYPE_LENGTH, CASE   WHEN t.typtype = 'b' THEN 'base'   WHEN t.typtype "
      u"= 'c' THEN 'composite'   WHEN t.typtype = 'd' THEN 'domain'   WHEN t.typtype = 'e' THEN 'enum'   WHEN "
      u"t.typtype = 'p' THEN 'pseudo' END::varchar(9) AS DATATYPE_TYPE, t.typrelid AS TABLE_OID, t.typbasetype as "
      u"DATATYPE_BASETYPE FROM pg_type t   INNER JOIN pg_namespace n ON n.oid = t.typnamespace " +
      WhereOf(where) + u" ORDER BY n.nspname, t.typname");
}

// Restrictions are not used.
TData* TPgSQLMetaData::GetUsers(TRestrictions&) {
  return Open(u"SELECT usename AS USER_NAME FROM pg_user ORDER BY usename");
}

TData* TPgSQLMetaData::GetSequences(TRestrictions& r) {
  UString where;
  // In LOCAL scope SEQUENCE_SCHEMA is ignored; the scope is compared after upper-casing, so
  // "local" counts too.
  if (AsciiUpperCase(Value(r, u"SCOPE")) == u"LOCAL") {
    TPgSQLConnection* c = GetUsedConnection();
    if (c->GetMultipleSchema()) {
      // The cached schema is then the whole list: any schema of the search
      // path, as for the other kinds.
      AddSchemaConditions(where, u"n.nspname", UString(), u"LOCAL");
    } else {
      // The cached schema as a quoted name, so its letters are kept.
      UString schema = c->GetPgSQLInfo()->NormalizeName(c->GetCachedSchema(), false, true);
      // The identifier is quoted so that the NormalizeName inside AddCondition leaves the schema's
      // letters as they are.
      AddCondition(where, u"n.nspname", QuoteIdentifier(schema));
    }
  } else {
    AddCondition(where, u"n.nspname", Value(r, u"SEQUENCE_SCHEMA"));
  }
  AddCondition(where, u"c.relname", Value(r, u"SEQUENCE_NAME"));
  AddCondition(where, u"c.oid", Value(r, u"SEQUENCE_OID"), false);
  // Only relkind 'S' rows are sequences, so the fixed condition follows the WHERE as with tables.
  return Open(
      u"SELECT current_database() AS TABLE_CATALOG, n.nspname AS SEQUENCE_SCHEMA, c.relname AS SEQUENCE_NAME, c.oid "
      u"AS SEQUENCE_OID FROM pg_class c   INNER JOIN pg_namespace n ON n.oid = c.relnamespace WHERE " +
      AndOf(where) + u"c.relkind = 'S' ORDER BY n.nspname, c.relname");
}

// Every namespace is listed, system schemas included; restrictions are not used.
TData* TPgSQLMetaData::GetSchemas(TRestrictions&) {
  return Open(
      u"SELECT current_database() AS SCHEMA_CATALOG, n.nspname AS SCHEMA_NAME, n.oid AS SCHEMA_OID FROM pg_namespace "
      u"n ORDER BY n.nspname");
}

}  // namespace kw
