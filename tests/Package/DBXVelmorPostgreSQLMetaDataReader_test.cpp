/*
 * Tests the PostgreSQL metadata reader against a fake provider context. Text placed in the
 * context's Vendor map (quote and unicode flags, SchemaName, ProductVersion) decides quoting, the
 * schema filter and version-dependent SQL. Answers that need no context are checked on a reader
 * that never had SetContext called. Each case builds a fresh context and reader and sets the
 * context before asking anything. The last test queues a canned result in the context's Results
 * and reads the bound parameter values back from its Log.
 */
#include "Package/DBXVelmorPostgreSQLMetaDataReader.h"

#include <gtest/gtest.h>

#include "../Framework/FakeProviderContext.h"
#include "Framework/DBXSqlText.h"

using namespace fenwrap;
using dbxfw::ToUtf8;

// Only a case-insensitive "true" with surrounding spaces trimmed turns the flags on; anything
// else, such as "1" or "yes", leaves them off.
TEST(DBXVelmorPostgreSQLMetaDataReader, VendorFlagsAreTrueOnlyForTrimmedTrue) {
  struct Case {
    const char16_t* text;
    bool expected;
  } cases[] = {{u"True", true}, {u" true ", true}, {u"TRUE", true}, {u"1", false}, {u"yes", false}, {u"", false}};
  for (auto& c : cases) {
    fwtest::FakeProviderContext ctx;
    // Both flags get the same text, so one loop checks both getters, and the quote getters that
    // depend on them, against one expected value.
    ctx.Vendor[u"UseQuoteChar"] = c.text;
    ctx.Vendor[u"UseUnicode"] = c.text;
    TDBXPostgreSQLMetaDataReader r;
    r.SetContext(&ctx);
    EXPECT_EQ(r.UseQuoteChar(), c.expected) << ToUtf8(c.text);
    EXPECT_EQ(r.UseUnicode(), c.expected) << ToUtf8(c.text);
    EXPECT_EQ(r.IsQuotedIdentifiersSupported(), c.expected);
    // With quoting off, each quote getter answers a single space rather than an empty string.
    UString quote = c.expected ? u"\"" : u" ";
    EXPECT_EQ(r.GetSqlIdentifierQuoteChar(), quote);
    EXPECT_EQ(r.GetSqlProcedureQuoteChar(), quote);
    EXPECT_EQ(r.GetSqlIdentifierQuotePrefix(), quote);
    EXPECT_EQ(r.GetSqlIdentifierQuoteSuffix(), quote);
  }
}

// No SetContext here: these answers come from the reader alone.
TEST(DBXVelmorPostgreSQLMetaDataReader, FixedAnswers) {
  TDBXPostgreSQLMetaDataReader r;
  EXPECT_EQ(r.GetProductName(), u"VelmorPostgreSQL");
  EXPECT_TRUE(r.IsSetRowSizeSupported());
  EXPECT_TRUE(r.IsLowerCaseIdentifiersSupported());
  EXPECT_FALSE(r.IsUpperCaseIdentifiersSupported());
  EXPECT_EQ(r.GetSqlForUsers(), u"SELECT usename FROM pg_catalog.pg_user ORDER BY 1");
  // The always-true "1=1 OR" keeps :CATALOG_NAME in the text, so a fetch can bind it without the
  // value ever filtering rows.
  EXPECT_EQ(r.GetSqlForSchemas(),
            u"SELECT NULL, nspname   FROM pg_namespace   WHERE (1=1 OR (:CATALOG_NAME IS NULL))   ORDER BY 1");
  auto words = r.GetReservedWords();
  // The list has 91 entries and must stay in ascending UString order, which is_sorted checks.
  ASSERT_EQ(words.size(), 91u);
  EXPECT_EQ(words.front(), u"ALL");
  EXPECT_EQ(words.back(), u"WHERE");
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));

  namespace N = dbxfw::TDBXMetaDataCollectionName;
  // Collections PostgreSQL lacks still come back as tables: no rows, but the right collection name
  // and the framework's standard columns for it.
  std::pair<std::unique_ptr<dbxfw::TDBXTable>, UStringView> empties[] = {
      {r.FetchCatalogs(), N::Catalogs},
      {r.FetchColumnConstraints({}, {}, {}), N::ColumnConstraints},
      {r.FetchSynonyms({}, {}, {}), N::Synonyms},
      {r.FetchPackages({}, {}, {}), N::Packages},
      {r.FetchPackageSources({}, {}, {}), N::PackageSources},
      {r.FetchPackageProcedures({}, {}, {}, {}, {}), N::PackageProcedures},
      {r.FetchPackageProcedureParameters({}, {}, {}, {}), N::PackageProcedureParameters},
      {r.FetchRoles(), N::Roles},
  };
  for (auto& [table, name] : empties) {
    EXPECT_EQ(table->CollectionName(), name);
    EXPECT_EQ(table->RowCount(), 0u);
    EXPECT_EQ(table->ColumnNames(), dbxfw::CollectionColumns(name));
  }
}

// The descriptions list 24 types, but the store and FetchDataTypes hold 25, and refcursor is among
// them.
TEST(DBXVelmorPostgreSQLMetaDataReader, DataTypesAndRefcursor) {
  TDBXPostgreSQLMetaDataReader r;
  auto types = r.GetDataTypeDescriptions();
  ASSERT_EQ(types.size(), 24u);
  EXPECT_EQ(types[0].TypeName, u"bigint");
  EXPECT_EQ(types[23].TypeName, u"xml");
  auto& store = r.DataTypes();
  ASSERT_EQ(store.Count(), 25u);
  // The store is searched with "BYTEA" while the descriptions use lower case, so Find has to match
  // regardless of case.
  auto* bytea = store.Find(u"BYTEA");
  ASSERT_NE(bytea, nullptr);
  EXPECT_EQ(bytea->ColumnSize, 4294967291LL);
  EXPECT_EQ(store.Find(u"text")->ColumnSize, 4294967296LL);
  auto* numeric = store.Find(u"numeric");
  EXPECT_EQ(numeric->CreateParameters, u"Precision,Scale");
  EXPECT_EQ(numeric->MaxScale, 1000);
  EXPECT_EQ(numeric->MinScale, 0);
  // varchar reports MaxScale -1, while numeric's scale runs from 0 to 1000.
  EXPECT_EQ(store.Find(u"varchar")->MaxScale, -1);
  EXPECT_EQ(store.Find(u"double")->CreateFormat, u"double precision");
  EXPECT_EQ(store.Find(u"date")->LiteralPrefix, u"{ts '");
  EXPECT_EQ(store.Find(u"timestamptz")->LiteralSuffix, u"','YYYY-MM-DD HH24:MI:SS.FF')");
  auto* refcursor = store.Find(u"refcursor");
  ASSERT_NE(refcursor, nullptr);
  EXPECT_EQ(refcursor->DbxDataType, 17);
  EXPECT_EQ(refcursor->Flags, 0);
  EXPECT_EQ(refcursor->MaxScale, 0);
  // One row per store entry (25), not per description (24).
  auto table = r.FetchDataTypes();
  EXPECT_EQ(table->RowCount(), 25u);
}

// The connection's SchemaName is written into the filter as a quoted literal, with quotes doubled.
// A backslash switches to an E'' literal with the backslash doubled: a\'b:c becomes E'a\\''b:c'.
// With an empty schema, the :SCHEMA_NAME parameter stands in its place.
TEST(DBXVelmorPostgreSQLMetaDataReader, SchemaConditionEscapesTheConnectionSchema) {
  struct Case {
    const char16_t* schema;
    const char16_t* condition;
  } cases[] = {
      {u"", u" (n.nspname = :SCHEMA_NAME OR :SCHEMA_NAME IS NULL OR :SCHEMA_NAME = '') "},
      {u"public", u" (n.nspname = 'public' OR :SCHEMA_NAME IS NULL OR :SCHEMA_NAME = '') "},
      {u"O'Brien", u" (n.nspname = 'O''Brien' OR :SCHEMA_NAME IS NULL OR :SCHEMA_NAME = '') "},
      {u"x' OR 1=1 OR 'a'='b",
       u" (n.nspname = 'x'' OR 1=1 OR ''a''=''b' OR :SCHEMA_NAME IS NULL OR :SCHEMA_NAME = '') "},
      {u"a\\'b:c", u" (n.nspname = E'a\\\\''b:c' OR :SCHEMA_NAME IS NULL OR :SCHEMA_NAME = '') "},
  };
  for (auto& c : cases) {
    fwtest::FakeProviderContext ctx;
    ctx.Vendor[u"SchemaName"] = c.schema;
    TDBXPostgreSQLMetaDataReader r;
    r.SetContext(&ctx);
    // The colon inside the literal must not read as a parameter, which the parameter check on the
    // tables text confirms.
    EXPECT_EQ(r.GetSQLSchemaCondition(u"n.nspname"), c.condition) << ToUtf8(c.schema);
    // The schema literal never adds or hides a parameter.
    EXPECT_EQ(dbxfw::DistinctParameterNames(r.GetSqlForTables()),
              (std::vector<UString>{u"CATALOG_NAME", u"SCHEMA_NAME", u"TABLE_NAME", u"TABLES", u"VIEWS",
                                    u"SYSTEM_TABLES", u"SYSTEM_VIEWS"}))
        << ToUtf8(c.schema);
  }
}

TEST(DBXVelmorPostgreSQLMetaDataReader, TypeRenameCase) {
  TDBXPostgreSQLMetaDataReader r;
  UString s = r.GetSQLForDataTypeRename(u"t.typname");
  // rfind with position 0 returns 0 only when the text starts with the given prefix.
  EXPECT_EQ(s.rfind(u" CASE WHEN t.typname = 'int8' THEN 'bigint'       WHEN t.typname = 'serial8' THEN", 0), 0u);
  EXPECT_NE(s.find(u"      WHEN t.typname = 'serial4' THEN 'serial'       ELSE t.typname END "), UString::npos);
}

// The indoption expression appears only from 8.3 on. Versions compare by number, so "10.1" and
// "15.18" count as newer than 8.3, even though as text they would sort before it.
TEST(DBXVelmorPostgreSQLMetaDataReader, IndexColumnTextFollowsTheServerVersion) {
  struct Case {
    const char16_t* version;
    bool descending;
  } cases[] = {{u"8.2.5", false}, {u"8.3", true}, {u"8.3.0", true}, {u"15.18", true}, {u"10.1", true}};
  for (auto& c : cases) {
    fwtest::FakeProviderContext ctx;
    ctx.Vendor[u"ProductVersion"] = c.version;
    TDBXPostgreSQLMetaDataReader r;
    r.SetContext(&ctx);
    UString sql = r.GetSqlForIndexColumns();
    // Checks whether the descending-index expression appears, with the version text added to any
    // failure message.
    EXPECT_EQ(sql.find(u"1 - (indoption[index] & 1)") != UString::npos, c.descending) << ToUtf8(c.version);
  }
}

// A fetch passes its arguments to the query as named parameters. The canned rows are queued under
// a fragment of the tables query, and the log's last entry shows what was bound.
TEST(DBXVelmorPostgreSQLMetaDataReader, FetchesBindTheirParametersByName) {
  fwtest::FakeProviderContext ctx;
  TDBXPostgreSQLMetaDataReader r;
  r.SetContext(&ctx);
  dbxfw::TDBXTable rows(u"", {u"a", u"b", u"c", u"d"});
  rows.AddRow({TDBXValue(), u"s", u"t", u"TABLE"});
  ctx.Results.emplace_back(u"c.relkind in ('r', 'v')", rows);
  // Each listed table type fills its own parameter: "TABLE" goes to :TABLES and "SYSTEM VIEW" to
  // :SYSTEM_VIEWS. Types not listed, and the null catalog and table name, are bound as null.
  auto tables = r.FetchTables(TDBXValue(), UString(u"s"), TDBXValue(), {u"TABLE", u"SYSTEM VIEW"});
  ASSERT_EQ(tables->RowCount(), 1u);
  EXPECT_EQ(tables->Rows()[0].Value(dbxfw::TDBXTablesIndex::TableName).AsString(), u"t");
  // The canned columns are named a to d, yet the result carries the framework's Tables columns, so
  // the fetch renames them by position.
  EXPECT_EQ(tables->ColumnNames(), dbxfw::CollectionColumns(u"Tables"));
  const UString& call = ctx.Log.back();
  EXPECT_NE(call.find(u":CATALOG_NAME=null :SCHEMA_NAME=s :TABLE_NAME=null :TABLES=TABLE :VIEWS=null "
                      u":SYSTEM_TABLES=null :SYSTEM_VIEWS=SYSTEM VIEW"),
            UString::npos);
  // Every parameter of every text has a value the fetch binds.
  struct Text {
    UString sql;
    std::vector<UString> names;
  } texts[] = {
      {r.GetSqlForViews(), {u"CATALOG_NAME", u"SCHEMA_NAME", u"VIEW_NAME"}},
      {r.GetSqlForColumns(), {u"CATALOG_NAME", u"SCHEMA_NAME", u"TABLE_NAME"}},
      {r.GetSqlForIndexes(), {u"CATALOG_NAME", u"SCHEMA_NAME", u"TABLE_NAME"}},
      {r.GetSqlForIndexColumns(), {u"CATALOG_NAME", u"SCHEMA_NAME", u"TABLE_NAME", u"INDEX_NAME"}},
      {r.GetSqlForForeignKeys(), {u"CATALOG_NAME", u"SCHEMA_NAME", u"TABLE_NAME"}},
      {r.GetSqlForForeignKeyColumns(),
       {u"CATALOG_NAME", u"SCHEMA_NAME", u"TABLE_NAME", u"FOREIGN_KEY_NAME", u"PRIMARY_CATALOG_NAME",
        u"PRIMARY_SCHEMA_NAME", u"PRIMARY_TABLE_NAME", u"PRIMARY_KEY_NAME"}},
      {r.GetSqlForProcedures(), {u"CATALOG_NAME", u"SCHEMA_NAME", u"PROCEDURE_NAME", u"PROCEDURE_TYPE"}},
      {r.GetSqlForProcedureSources(), {u"CATALOG_NAME", u"SCHEMA_NAME", u"PROCEDURE_NAME", u"PROCEDURE_TYPE"}},
      {r.GetSqlForProcedureParameters(), {u"CATALOG_NAME", u"SCHEMA_NAME", u"PROCEDURE_NAME"}},
  };
  for (auto& t : texts) EXPECT_EQ(dbxfw::DistinctParameterNames(t.sql), t.names) << ToUtf8(t.sql);
}
