// Every catalog request of the reader against the fixture, each compared
// with what pg_catalog says when asked directly.
#include <gtest/gtest.h>

#include <algorithm>

#include "CatalogFixture.h"
#include "Package/DBXVelmorPostgreSQLMetaDataReader.h"

using namespace fenwrap;
using dbxfw::TDBXTable;
using dbxfw::ToUtf8;

namespace {

struct ReaderPg : ::testing::Test {
  std::unique_ptr<fwtest::PqContext> pg;
  std::unique_ptr<fwtest::CatalogFixture> fx;
  TDBXPostgreSQLMetaDataReader reader;

  void SetUp() override {
    REQUIRE_PG_CLUSTER();
    pg = std::make_unique<fwtest::PqContext>();
    pg->StartTransaction();
    fx = std::make_unique<fwtest::CatalogFixture>(*pg);
    reader.SetContext(pg.get());
  }
  void TearDown() override {
    if (pg) pg->Rollback();
  }
  // The given columns of every row, joined by "|".
  static std::vector<UString> Lines(const TDBXTable& t, std::initializer_list<size_t> columns) {
    std::vector<UString> lines;
    for (auto& r : t.Rows()) {
      UString line;
      for (size_t c : columns)
        line += (line.empty() && c == *columns.begin() ? u"" : u"|") +
                (r.Value(c).IsNull() ? UString(u"<null>") : r.Value(c).AsString());
      lines.push_back(line);
    }
    return lines;
  }
  TDBXValue A() const { return fx->UA(); }
};

}  // namespace

TEST_F(ReaderPg, SchemasAndUsers) {
  auto schemas = Lines(*reader.FetchSchemas(TDBXValue()), {1});
  auto oracle = pg->Rows(u"SELECT nspname FROM pg_namespace");
  std::sort(schemas.begin(), schemas.end());
  std::sort(oracle.begin(), oracle.end());
  EXPECT_EQ(schemas, oracle);
  EXPECT_NE(std::find(schemas.begin(), schemas.end(), fx->UB()), schemas.end());
  auto users = Lines(*reader.FetchUsers(), {0});
  EXPECT_EQ(users, pg->Rows(u"SELECT usename FROM pg_catalog.pg_user ORDER BY 1"));
}

TEST_F(ReaderPg, TablesAndViewsByType) {
  auto all = Lines(*reader.FetchTables(TDBXValue(), A(), TDBXValue(), {}), {1, 2, 3});
  EXPECT_EQ(all, pg->Rows(u"SELECT n.nspname, c.relname, CASE c.relkind WHEN 'r' THEN 'TABLE' ELSE 'VIEW' END "
                          u"FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = " +
                          fx->LitA() + u" AND c.relkind IN ('r', 'v') ORDER BY 2"));
  auto tables = Lines(*reader.FetchTables(TDBXValue(), A(), TDBXValue(), {u"TABLE"}), {2});
  EXPECT_EQ(tables, (std::vector<UString>{u"child", u"parent"}));
  auto view = Lines(*reader.FetchTables(TDBXValue(), A(), UString(u"v"), {u"VIEW"}), {2, 3});
  EXPECT_EQ(view, (std::vector<UString>{u"v|VIEW"}));

  // information_schema is reported as TABLE but matched as a system table.
  TDBXValue is(UString(u"information_schema")), features(UString(u"sql_features"));
  EXPECT_EQ(Lines(*reader.FetchTables(TDBXValue(), is, features, {u"SYSTEM TABLE"}), {3}),
            (std::vector<UString>{u"TABLE"}));
  EXPECT_TRUE(reader.FetchTables(TDBXValue(), is, features, {u"TABLE"})->Rows().empty());
  EXPECT_EQ(Lines(*reader.FetchTables(TDBXValue(), UString(u"pg_catalog"), UString(u"pg_class"), {}), {3}),
            (std::vector<UString>{u"SYSTEM TABLE"}));

  auto views = Lines(*reader.FetchViews(TDBXValue(), A(), TDBXValue()), {2, 3});
  EXPECT_EQ(views, pg->Rows(u"SELECT 'v|' || pg_get_viewdef(CAST(" + fx->LitA() + u" || '.v' AS regclass))"));
}

TEST_F(ReaderPg, ColumnsWithTypesDefaultsAndNullability) {
  auto columns = reader.FetchColumns(TDBXValue(), A(), UString(u"child"));
  namespace C = dbxfw::TDBXColumnsIndex;
  EXPECT_EQ(Lines(*columns, {C::ColumnName, C::Ordinal, C::DefaultValue, C::IsNullable}),
            pg->Rows(u"SELECT a.attname, a.attnum, pg_get_expr(d.adbin, d.adrelid), CAST(NOT a.attnotnull AS int) "
                     u"FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                     u"WHERE a.attrelid = CAST(" +
                     fx->LitA() + u" || '.child' AS regclass) AND a.attnum > 0 AND NOT a.attisdropped ORDER BY 2"));
  EXPECT_EQ(Lines(*columns, {C::ColumnName, C::TypeName, C::Precision, C::Scale}),
            (std::vector<UString>{u"id|integer|<null>|<null>", u"pa|integer|<null>|<null>", u"pb|integer|<null>|<null>",
                                  u"note|varchar|20|<null>", u"amount|numeric|10|2", u"parent_id|integer|<null>|<null>",
                                  u"code|varchar|10|<null>"}));
  auto odd = reader.FetchColumns(TDBXValue(), fx->UB(), UString(u"Mixed \"Table\""));
  EXPECT_EQ(Lines(*odd, {C::ColumnName}), (std::vector<UString>{u"Col One", u"order", u"line\nbreak"}));
}

TEST_F(ReaderPg, IndexesAndTheirColumnsInKeyOrder) {
  namespace I = dbxfw::TDBXIndexesIndex;
  auto indexes = reader.FetchIndexes(TDBXValue(), A(), UString(u"child"));
  EXPECT_EQ(Lines(*indexes, {I::IndexName, I::ConstraintName, I::IsPrimary, I::IsUnique}),
            pg->Rows(u"SELECT c.relname, k.conname, CAST(i.indisprimary AS int), CAST(i.indisunique AS int) "
                     u"FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid LEFT JOIN pg_constraint k ON "
                     u"k.conindid = i.indexrelid AND k.conrelid = i.indrelid AND k.contype IN ('p', 'u', 'x') "
                     u"WHERE i.indrelid = CAST(" +
                     fx->LitA() + u" || '.child' AS regclass) ORDER BY 1"));
  for (auto& index : Lines(*indexes, {I::IndexName})) {
    auto columns = reader.FetchIndexColumns(TDBXValue(), A(), UString(u"child"), index);
    namespace X = dbxfw::TDBXIndexColumnsIndex;
    EXPECT_EQ(Lines(*columns, {X::ColumnName, X::IsAscending}),
              pg->Rows(u"SELECT a.attname, CASE WHEN k.n < i.indnkeyatts THEN 1 - (i.indoption[k.n] & 1) END "
                       u"FROM pg_index i CROSS JOIN generate_series(0, i.indnatts - 1) k(n) JOIN pg_attribute a ON "
                       u"a.attrelid = i.indrelid AND a.attnum = i.indkey[k.n] WHERE i.indexrelid = CAST(" +
                       fx->LitA() + u" || '.' || '" + index + u"' AS regclass) ORDER BY k.n"))
        << ToUtf8(index);
  }
  auto desc = Lines(*reader.FetchIndexColumns(TDBXValue(), A(), UString(u"child"), UString(u"child_desc")), {4, 6});
  EXPECT_EQ(desc, (std::vector<UString>{u"note|0", u"pa|1"}));

  // Below 8.3 the older text: every column ascending, in table order.
  pg->Vendor[u"ProductVersion"] = u"8.2.5";
  auto old = Lines(*reader.FetchIndexColumns(TDBXValue(), A(), UString(u"child"), UString(u"child_desc")), {4, 6});
  EXPECT_EQ(old, (std::vector<UString>{u"pa|1", u"note|1"}));
}

TEST_F(ReaderPg, ForeignKeysAndTheirColumns) {
  auto keys = Lines(*reader.FetchForeignKeys(TDBXValue(), A(), UString(u"child")), {2, 3});
  EXPECT_EQ(keys, (std::vector<UString>{u"child|child_fk", u"child|child_parent_id_fkey"}));
  namespace F = dbxfw::TDBXForeignKeyColumnsIndex;
  auto columns = reader.FetchForeignKeyColumns(TDBXValue(), A(), UString(u"child"), UString(u"child_fk"), TDBXValue(),
                                               TDBXValue(), TDBXValue(), TDBXValue());
  EXPECT_EQ(Lines(*columns, {F::ColumnName, F::PrimaryTableName, F::PrimaryColumnName, F::Ordinal}),
            pg->Rows(u"SELECT a.attname, 'parent', fa.attname, k.n FROM pg_constraint c CROSS JOIN "
                     u"generate_subscripts(c.conkey, 1) k(n) JOIN pg_attribute a ON a.attrelid = c.conrelid AND "
                     u"a.attnum = c.conkey[k.n] JOIN pg_attribute fa ON fa.attrelid = c.confrelid AND fa.attnum = "
                     u"c.confkey[k.n] WHERE c.conname = 'child_fk' AND c.connamespace = CAST(" +
                     fx->LitA() + u" AS regnamespace) ORDER BY k.n"));
  auto byPrimary = reader.FetchForeignKeyColumns(TDBXValue(), A(), TDBXValue(), TDBXValue(), TDBXValue(), A(),
                                                 UString(u"parent"), UString(u"PRIMARY"));
  EXPECT_EQ(byPrimary->RowCount(), 2u);
}

TEST_F(ReaderPg, ProceduresAndTheirParameters) {
  auto procs = Lines(*reader.FetchProcedures(TDBXValue(), A(), TDBXValue(), TDBXValue()), {2, 3});
  EXPECT_EQ(procs, pg->Rows(u"SELECT proname || '|FUNCTION' FROM pg_proc WHERE pronamespace = CAST(" + fx->LitA() +
                            u" AS regnamespace) ORDER BY 1"));
  auto sources = reader.FetchProcedureSources(TDBXValue(), A(), UString(u"f_in"));
  EXPECT_EQ(Lines(*sources, {4}), (std::vector<UString>{u"SELECT 1"}));
  auto params = reader.FetchProcedureParameters(TDBXValue(), A(), TDBXValue());
  EXPECT_EQ(
      Lines(*params, {2, 3, 4, 5, 8}),
      pg->Rows(u"SELECT * FROM (SELECT p.proname, 'result', 'RESULT', CAST(CAST(p.prorettype AS regtype) AS text), 0 "
               u"FROM pg_proc p WHERE p.pronamespace = CAST(" +
               fx->LitA() +
               u" AS regnamespace) AND p.prorettype NOT IN (2249, 2278) AND NOT p.proretset UNION ALL "
               u"SELECT p.proname, p.proargnames[k], CASE p.proargmodes[k] WHEN 'o' THEN 'OUT' WHEN 'b' THEN "
               u"'INOUT' WHEN 't' THEN 'OUT' ELSE 'IN' END, (SELECT CASE typname WHEN 'int4' THEN 'integer' ELSE "
               u"typname END FROM pg_type WHERE oid = COALESCE(p.proallargtypes[k], p.proargtypes[k - 1])), k FROM "
               u"pg_proc p CROSS JOIN generate_subscripts(p.proargnames, "
               u"1) k WHERE p.pronamespace = CAST(" +
               fx->LitA() + u" AS regnamespace)) x ORDER BY 1, 5"));
  auto table = Lines(*reader.FetchProcedureParameters(TDBXValue(), A(), UString(u"f_tab")), {3, 4});
  EXPECT_EQ(table, (std::vector<UString>{u"x|IN", u"r1|OUT", u"r2|OUT"}));
}

TEST_F(ReaderPg, TheConnectionSchemaIsALiteralNeverSql) {
  for (const char16_t* hostile : {u"x' OR 1=1 OR 'a'='b", u"O'Brien\\", u"a:b'; SELECT 1; --"}) {
    pg->Vendor[u"SchemaName"] = hostile;
    reader.SetContext(pg.get());
    EXPECT_TRUE(reader.FetchTables(TDBXValue(), A(), TDBXValue(), {})->Rows().empty()) << ToUtf8(hostile);
  }
  // The connection's own schema restricts whenever a schema is asked for.
  pg->Vendor[u"SchemaName"] = fx->UA();
  reader.SetContext(pg.get());
  EXPECT_EQ(Lines(*reader.FetchTables(TDBXValue(), UString(u"public"), TDBXValue(), {u"VIEW"}), {2}),
            (std::vector<UString>{u"v"}));
}
