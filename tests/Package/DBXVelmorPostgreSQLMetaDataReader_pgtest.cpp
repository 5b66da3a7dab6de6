// Every catalog request of the reader, run through the driver as the
// framework runs it (package and driver loaded by this host), against the
// fixture; each compared with what pg_catalog tells the oracle's own
// connection. Each test runs under the driver's connection modes whose
// roads differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "CatalogFixture.h"
#include "DriverSession.h"

using dbxfw::TDBXTable;
using dbxfw::TDBXValue;
using dbxfw::ToUtf8;
using fwtest::Lines;
using fwtest::UString;

namespace {

// Name labels the instantiated tests. Options are extra connection properties for the mode.
struct Mode {
  const char* Name;
  fwtest::Options Options;
};

// Values inlined into a simple query; a statement prepared on the server
// before its execution; rows fetched through a cursor on a second session.
const Mode kModes[] = {
    {"Simple", {}},
    {"Prepared", {{u"Prepared", u"True"}}},
    {"Cursor", {{u"FetchAll", u"False"}}},
};

// Makes gtest print a mode by its name instead of its bytes.
void PrintTo(const Mode& m, std::ostream* os) { *os << m.Name; }

// Members are destroyed in reverse order of declaration, and TearDown spells that order out. The
// reader and session go first, then the fixture drops its schemas, and the oracle the fixture
// refers to goes last.
struct ReaderPg : ::testing::TestWithParam<Mode> {
  std::unique_ptr<fwtest::PqOracle> pg;
  std::unique_ptr<fwtest::CatalogFixture> fx;
  std::unique_ptr<fwtest::DriverSession> session;
  std::unique_ptr<dbxfw::TDBXBaseMetaDataReader> reader;

  // The fixture is built before the session, so schema A exists when the session opens with it as
  // SchemaName.
  void SetUp() override {
    REQUIRE_PG_CLUSTER();
    pg = std::make_unique<fwtest::PqOracle>();
    fx = std::make_unique<fwtest::CatalogFixture>(*pg);
    // The oracle prints names as the driver's session, whose schema is A.
    pg->Run("SET search_path TO " + fx->A);
    session = Open({});
    reader = session->Reader();
  }
  void TearDown() override {
    reader.reset();
    session.reset();
    fx.reset();
  }
  // A session in the test's mode, its schema the fixture's first.
  std::unique_ptr<fwtest::DriverSession> Open(const fwtest::Options& more) {
    // The mode's options come first, then SchemaName A, then the caller's extras, so a test's own
    // SchemaName is appended after A.
    fwtest::Options o = GetParam().Options;
    o.emplace_back(u"SchemaName", fx->UA());
    o.insert(o.end(), more.begin(), more.end());
    return std::make_unique<fwtest::DriverSession>(o);
  }
  // The first schema as a value for the reader's schema filters.
  TDBXValue A() const { return fx->UA(); }
};

// Takes its vector by value and sorts the copy, because set_intersection, set_union, includes and
// binary_search need sorted input.
std::vector<UString> Sorted(std::vector<UString> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Modes, ReaderPg, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_P(ReaderPg, SchemasAndUsers) {
  // Other tests make and drop schemas meanwhile: every schema there before
  // and after is listed, and nothing that was at neither time. A schema made
  // and dropped again while the list was read is at neither time, so a few
  // tries are allowed; a reader that lists a wrong name fails every one.
  std::vector<UString> schemas, both, either;
  // After the last try, the checks below still run on that try's lists, so a reader that stays
  // wrong fails there.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto before = Sorted(pg->Rows(u"SELECT nspname FROM pg_namespace"));
    schemas = Sorted(Lines(*reader->FetchSchemas(TDBXValue()), {1}));
    auto after = Sorted(pg->Rows(u"SELECT nspname FROM pg_namespace"));
    both.clear();
    either.clear();
    // both holds the schemas present in both snapshots, which must be listed. either is the union
    // of the two snapshots, and a listed schema must be in it.
    std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(both));
    std::set_union(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(either));
    if (std::includes(schemas.begin(), schemas.end(), both.begin(), both.end()) &&
        std::includes(either.begin(), either.end(), schemas.begin(), schemas.end()))
      break;
  }
  EXPECT_TRUE(std::includes(schemas.begin(), schemas.end(), both.begin(), both.end()));
  EXPECT_TRUE(std::includes(either.begin(), either.end(), schemas.begin(), schemas.end()));
  // The schema whose name needs quotes is listed under its bare name.
  EXPECT_TRUE(std::binary_search(schemas.begin(), schemas.end(), fx->UB()));
  // Users are compared in order, so the reader must return them sorted by name.
  EXPECT_EQ(Lines(*reader->FetchUsers(), {0}), pg->Rows(u"SELECT usename FROM pg_catalog.pg_user ORDER BY 1"));
}

TEST_P(ReaderPg, TablesAndViewsByType) {
  // Columns 1 to 3 are schema, name and type. The oracle calls relkind 'r' TABLE and every other
  // kind, here only 'v', VIEW.
  auto all = Lines(*reader->FetchTables(TDBXValue(), A(), TDBXValue(), {}), {1, 2, 3});
  EXPECT_EQ(all, pg->Rows(u"SELECT n.nspname, c.relname, CASE c.relkind WHEN 'r' THEN 'TABLE' ELSE 'VIEW' END "
                          u"FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
                          u"n.nspname = " +
                          fx->LitA() + u" AND c.relkind IN ('r', 'v') ORDER BY c.relname"));
  // The TABLE filter drops the view v.
  EXPECT_EQ(Lines(*reader->FetchTables(TDBXValue(), A(), TDBXValue(), {u"TABLE"}), {2}),
            (std::vector<UString>{u"child", u"parent"}));
  EXPECT_EQ(Lines(*reader->FetchTables(TDBXValue(), A(), UString(u"v"), {u"VIEW"}), {2, 3}),
            (std::vector<UString>{u"v|VIEW"}));

  // information_schema is reported as TABLE but matched as a system table
  // (no schema asked for: the connection's own would restrict).
  TDBXValue features(UString(u"sql_features"));
  // No schema is given, so the reader looks beyond the connection's schema; the information_schema
  // table turns up under the SYSTEM TABLE filter yet reports its type as TABLE.
  EXPECT_EQ(Lines(*reader->FetchTables(TDBXValue(), TDBXValue(), features, {u"SYSTEM TABLE"}), {1, 3}),
            (std::vector<UString>{u"information_schema|TABLE"}));
  // The same table is not matched under the TABLE filter.
  EXPECT_TRUE(reader->FetchTables(TDBXValue(), TDBXValue(), features, {u"TABLE"})->Rows().empty());
  // With no type filter, a pg_catalog table reports SYSTEM TABLE.
  EXPECT_EQ(Lines(*reader->FetchTables(TDBXValue(), TDBXValue(), UString(u"pg_class"), {}), {1, 3}),
            (std::vector<UString>{u"pg_catalog|SYSTEM TABLE"}));

  // The view's definition must match pg_get_viewdef text exactly.
  EXPECT_EQ(Lines(*reader->FetchViews(TDBXValue(), A(), TDBXValue()), {2, 3}),
            pg->Rows(u"SELECT 'v|' || pg_get_viewdef(CAST(" + fx->LitA() + u" || '.v' AS regclass))"));
}

TEST_P(ReaderPg, ColumnsWithTypesDefaultsAndNullability) {
  auto columns = reader->FetchColumns(TDBXValue(), A(), UString(u"child"));
  namespace C = dbxfw::TDBXColumnsIndex;
  // The oracle skips dropped columns and turns the NOT NULL flag into 1 for nullable and 0 for
  // not.
  EXPECT_EQ(
      Lines(*columns, {C::ColumnName, C::Ordinal, C::DefaultValue, C::IsNullable}),
      pg->Rows(u"SELECT a.attname, a.attnum, pg_get_expr(d.adbin, d.adrelid), CAST(NOT a.attnotnull AS int) "
               u"FROM pg_attribute a LEFT JOIN pg_attrdef d "
               u"ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE a.attrelid = CAST(" +
               fx->LitA() + u" || '.child' AS regclass) AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum"));
  // Precision and scale appear only where the declared type gives them: varchar(20), varchar(10)
  // and numeric(10,2).
  EXPECT_EQ(Lines(*columns, {C::ColumnName, C::TypeName, C::Precision, C::Scale}),
            (std::vector<UString>{u"id|integer|<null>|<null>", u"pa|integer|<null>|<null>", u"pb|integer|<null>|<null>",
                                  u"note|varchar|20|<null>", u"amount|numeric|10|2", u"parent_id|integer|<null>|<null>",
                                  u"code|varchar|10|<null>"}));
  // The second schema through a session of its own (the connection's schema
  // restricts every read).
  auto b = Open({{u"SchemaName", fx->UB()}});
  // The table name goes in as it stands, with its embedded quotes, and no SQL quoting.
  auto odd = b->Reader()->FetchColumns(TDBXValue(), fx->UB(), UString(u"Mixed \"Table\""));
  EXPECT_EQ(Lines(*odd, {C::SchemaName, C::ColumnName}),
            (std::vector<UString>{fx->UB() + u"|Col One", fx->UB() + u"|order", fx->UB() + u"|line\nbreak"}));
}

TEST_P(ReaderPg, IndexesAndTheirColumnsInKeyOrder) {
  namespace I = dbxfw::TDBXIndexesIndex;
  auto indexes = reader->FetchIndexes(TDBXValue(), A(), UString(u"child"));
  // The oracle joins only primary, unique and exclusion constraints, so an index with no such
  // constraint has a null constraint name.
  EXPECT_EQ(Lines(*indexes, {I::IndexName, I::ConstraintName, I::IsPrimary, I::IsUnique}),
            pg->Rows(u"SELECT c.relname, k.conname, CAST(i.indisprimary AS int), CAST(i.indisunique AS int) "
                     u"FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                     u"LEFT JOIN pg_constraint k ON k.conindid = i.indexrelid AND k.conrelid = i.indrelid AND "
                     u"k.contype IN ('p', 'u', 'x') WHERE i.indrelid = CAST(" +
                     fx->LitA() + u" || '.child' AS regclass) ORDER BY c.relname"));
  for (auto& index : Lines(*indexes, {I::IndexName})) {
    auto columns = reader->FetchIndexColumns(TDBXValue(), A(), UString(u"child"), index);
    namespace X = dbxfw::TDBXIndexColumnsIndex;
    // For a key column, the ascending flag is 1 minus bit 0 of indoption, so note DESC gives 0.
    // INCLUDE columns (k.n at or above indnkeyatts) are null. An expression slot has indkey 0,
    // matches no attribute and drops out.
    EXPECT_EQ(Lines(*columns, {X::ColumnName, X::IsAscending}),
              pg->Rows(u"SELECT a.attname, CASE WHEN k.n < i.indnkeyatts THEN 1 - (i.indoption[k.n] & 1) END "
                       u"FROM pg_index i CROSS JOIN "
                       u"generate_series(0, i.indnatts - 1) k(n) JOIN pg_attribute a ON a.attrelid = i.indrelid AND "
                       u"a.attnum = i.indkey[k.n] WHERE i.indexrelid = CAST(" +
                       fx->LitA() + u" || '.' || '" + index + u"' AS regclass) ORDER BY k.n"))
        << ToUtf8(index);
  }
  // Columns 4 and 6 are the column name and the ascending flag.
  EXPECT_EQ(Lines(*reader->FetchIndexColumns(TDBXValue(), A(), UString(u"child"), UString(u"child_desc")), {4, 6}),
            (std::vector<UString>{u"note|0", u"pa|1"}));

  // Below 8.3 the older text: every column ascending, in table order.
  fwtest::VendorOverride old(*session->Context);
  // Per NormalizeVersion, "8.2.5" sorts below "08.03.0000", which selects the older text;
  // child_desc then lists pa before note, both ascending.
  old.Vendor[u"ProductVersion"] = u"8.2.5";
  auto oldReader = session->Reader(&old);
  EXPECT_EQ(Lines(*oldReader->FetchIndexColumns(TDBXValue(), A(), UString(u"child"), UString(u"child_desc")), {4, 6}),
            (std::vector<UString>{u"pa|1", u"note|1"}));
}

TEST_P(ReaderPg, ForeignKeysAndTheirColumns) {
  // Both the named key and the one made for parent_id's REFERENCES are listed.
  EXPECT_EQ(Lines(*reader->FetchForeignKeys(TDBXValue(), A(), UString(u"child")), {2, 3}),
            (std::vector<UString>{u"child|child_fk", u"child|child_parent_id_fkey"}));
  namespace F = dbxfw::TDBXForeignKeyColumnsIndex;
  auto columns = reader->FetchForeignKeyColumns(TDBXValue(), A(), UString(u"child"), UString(u"child_fk"), TDBXValue(),
                                                TDBXValue(), TDBXValue(), TDBXValue());
  // Each local column pairs with the parent column at the same conkey/confkey position, in key
  // order.
  EXPECT_EQ(Lines(*columns, {F::ColumnName, F::PrimaryTableName, F::PrimaryColumnName, F::Ordinal}),
            pg->Rows(u"SELECT a.attname, 'parent', fa.attname, k.n FROM pg_constraint c CROSS JOIN "
                     u"generate_subscripts(c.conkey, 1) k(n) JOIN pg_attribute a ON a.attrelid = c.conrelid AND "
                     u"a.attnum = c.conkey[k.n] JOIN pg_attribute fa ON fa.attrelid = c.confrelid AND fa.attnum = "
                     u"c.confkey[k.n] WHERE c.conname = 'child_fk' AND c.connamespace = CAST(" +
                     fx->LitA() + u" AS regnamespace) ORDER BY k.n"));
  // Searching from the parent side by primary schema, table and key name "PRIMARY" lists
  // child_fk's two columns.
  auto byPrimary = reader->FetchForeignKeyColumns(TDBXValue(), A(), TDBXValue(), TDBXValue(), TDBXValue(), A(),
                                                  UString(u"parent"), UString(u"PRIMARY"));
  EXPECT_EQ(Lines(*byPrimary, {F::ForeignKeyName, F::ColumnName}),
            (std::vector<UString>{u"child_fk|pa", u"child_fk|pb"}));
}

TEST_P(ReaderPg, ProceduresAndTheirParameters) {
  // Every routine, the procedure p included, must come back as FUNCTION.
  EXPECT_EQ(Lines(*reader->FetchProcedures(TDBXValue(), A(), TDBXValue(), TDBXValue()), {2, 3}),
            pg->Rows(u"SELECT proname || '|FUNCTION' FROM pg_proc WHERE pronamespace = CAST(" + fx->LitA() +
                     u" AS regnamespace) ORDER BY 1"));
  EXPECT_EQ(Lines(*reader->FetchProcedureSources(TDBXValue(), A(), UString(u"f_in")), {4}),
            (std::vector<UString>{u"SELECT 1"}));
  auto params = reader->FetchProcedureParameters(TDBXValue(), A(), TDBXValue());
  // The oracle adds a result row with k 0 for each routine that is not set-returning and whose
  // return type is not one of the two excluded type oids. It adds one row per named argument,
  // mapping mode 'o' and 't' to OUT, 'b' to INOUT and any other to IN.
  EXPECT_EQ(
      Lines(*params, {2, 3, 4, 5, 8}),
      pg->Rows(u"SELECT * FROM (SELECT p.proname, 'result', 'RESULT', CAST(CAST(p.prorettype AS regtype) AS text), "
               u"0 AS k FROM pg_proc p WHERE p.pronamespace = CAST(" +
               fx->LitA() +
               u" AS regnamespace) AND p.prorettype NOT IN (2249, 2278) AND NOT p.proretset UNION ALL "
               u"SELECT p.proname, p.proargnames[k], CASE p.proargmodes[k] WHEN 'o' THEN 'OUT' WHEN 'b' THEN "
               u"'INOUT' WHEN 't' THEN 'OUT' ELSE 'IN' END, (SELECT CASE typname WHEN 'int4' THEN 'integer' "
               u"ELSE typname END FROM pg_type WHERE oid = COALESCE(p.proallargtypes[k], p.proargtypes[k - 1])), "
               u"k FROM pg_proc p CROSS JOIN generate_subscripts(p.proargnames, 1) k WHERE p.pronamespace = "
               u"CAST(" +
               fx->LitA() + u" AS regnamespace)) x ORDER BY 1, 5"));
  // RETURNS TABLE columns come back as OUT parameters after x, and f_tab gets no result row.
  EXPECT_EQ(Lines(*reader->FetchProcedureParameters(TDBXValue(), A(), UString(u"f_tab")), {3, 4}),
            (std::vector<UString>{u"x|IN", u"r1|OUT", u"r2|OUT"}));
}

TEST_P(ReaderPg, TheConnectionSchemaIsALiteralNeverSql) {
  // Each name carries a quote, and one also carries a backslash, a colon and a statement
  // separator.
  for (const char16_t* hostile : {u"x' OR 1=1 OR 'a'='b", u"O'Brien\\", u"a:b'; SELECT 1; --"}) {
    auto s = Open({{u"SchemaName", hostile}});
    ASSERT_EQ(s->Connection->GetVendorProperty(u"SchemaName"), hostile);
    // The session's schema is stored exactly as given, and a read of schema A through it finds
    // nothing, since the connection's schema restricts every read.
    EXPECT_TRUE(s->Reader()->FetchTables(TDBXValue(), A(), TDBXValue(), {})->Rows().empty()) << ToUtf8(hostile);
  }
  // The connection's own schema restricts whenever a schema is asked for.
  EXPECT_EQ(Lines(*reader->FetchTables(TDBXValue(), UString(u"public"), TDBXValue(), {u"VIEW"}), {1, 2}),
            (std::vector<UString>{fx->UA() + u"|v"}));
}
