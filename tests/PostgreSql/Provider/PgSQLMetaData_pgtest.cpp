// Catalog metadata against the test cluster, with a fixture of hostile,
// quoted and mixed-case names; pg_catalog and information_schema are the
// oracle.
#include <gtest/gtest.h>

#include "PostgreSql/Provider/PgSQLMetaData.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"
#include "support/PgProviderKit.h"
#include "support/PgTestEnv.h"

using namespace kw;
using namespace kwtest;

namespace {

// Builds every object the metadata tests look up: one schema whose name needs quoting, and a
// composite-key table in public. Each statement is guarded by IF NOT EXISTS, OR REPLACE or a
// duplicate_object handler, so every test can call this again on a cluster that already holds the
// objects.
void Fixture() {
  OracleExec(R"SQL(
CREATE EXTENSION IF NOT EXISTS file_fdw;
DO $$BEGIN CREATE SERVER kw_meta_files FOREIGN DATA WRAPPER file_fdw; EXCEPTION WHEN duplicate_object THEN NULL; END$$;
CREATE SCHEMA IF NOT EXISTS "Kw Meta";
CREATE TABLE IF NOT EXISTS "Kw Meta"."Mixed Table"(id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  "Name" text NOT NULL, code varchar(10) UNIQUE, note text DEFAULT 'n''1', s serial);
CREATE INDEX IF NOT EXISTS "Mixed Desc" ON "Kw Meta"."Mixed Table"("Name" DESC) INCLUDE (note);
CREATE UNIQUE INDEX IF NOT EXISTS "Mixed Incl" ON "Kw Meta"."Mixed Table"(code) INCLUDE ("Name");
CREATE TABLE IF NOT EXISTS "Kw Meta".kw_parted(k int, v text) PARTITION BY RANGE (k);
CREATE OR REPLACE VIEW "Kw Meta".kw_view AS SELECT 1 AS one;
CREATE MATERIALIZED VIEW IF NOT EXISTS "Kw Meta".kw_mview AS SELECT 2 AS two;
CREATE FOREIGN TABLE IF NOT EXISTS "Kw Meta".kw_ftable(a int) SERVER kw_meta_files OPTIONS (filename '/dev/null');
CREATE TABLE IF NOT EXISTS "Kw Meta".kw_a_b(x int CHECK (x > 0));
CREATE TABLE IF NOT EXISTS "Kw Meta"."kwXaXb"(x int);
CREATE TABLE IF NOT EXISTS "Kw Meta"."it's"(y int REFERENCES "Kw Meta"."Mixed Table");
CREATE SEQUENCE IF NOT EXISTS "Kw Meta".kw_seq;
CREATE OR REPLACE FUNCTION "Kw Meta".kw_meta_fn() RETURNS int AS $$ SELECT 1 $$ LANGUAGE sql;
CREATE TABLE IF NOT EXISTS public.kw_meta_pair(a int, b int, c int, PRIMARY KEY (c, a));
CREATE INDEX IF NOT EXISTS kw_meta_pair_ba ON public.kw_meta_pair(b, a);
)SQL");
}

// Walks a metadata result from its start to EOF and renders each record as the named columns
// joined by "|", with NULL shown as "<null>"; for example, {TABLE_NAME, TABLE_TYPE} gives
// "kw_view|VIEW". Rows keep the provider's order, so the tests check order as well as content.
std::vector<std::string> Rows(TData* data, std::initializer_list<const char16_t*> columns) {
  std::vector<std::string> out;
  void* buf = nullptr;
  // One record buffer, allocated by the data object, is reused for every fetch and released before
  // returning.
  data->AllocRecBuf(buf);
  data->SetToBegin();
  for (;;) {
    data->GetNextRecord(buf);
    // EOF is tested after each fetch, so a fetch that found no record is dropped; an empty result
    // yields an empty vector.
    if (data->GetEOF()) break;
    std::string row;
    for (const char16_t* name : columns) {
      Variant v;
      data->GetFieldAsVariant(data->FieldByName(name), buf, v);
      if (!row.empty()) row += "|";
      row += v.IsNull() ? "<null>" : VariantText(v);
    }
    out.push_back(row);
  }
  data->FreeRecBuf(buf);
  return out;
}

// Pairs a provider connection with one metadata object. Get turns name/value pairs into
// restrictions and asks for one kind of metadata over the current connection, so a test can
// replace c to change connection options and keep md.
struct Meta {
  std::unique_ptr<TPgSQLConnection> c = ConnectProvider();
  std::unique_ptr<TPgSQLMetaData> md = CRCreate<TPgSQLMetaData>();
  TData* Get(const char16_t* kind, std::initializer_list<std::pair<const char16_t*, const char16_t*>> r) {
    TRestrictions restrictions;
    for (auto [k, v] : r) restrictions.SetName(k, v);
    return md->GetMetaData(c.get(), nullptr, kind, restrictions);
  }
};

}  // namespace

// The schema restriction is given quoted, as in SQL, and matches the catalog name Kw Meta. Views
// and materialized views both report VIEW, while foreign and partitioned tables report TABLE. The
// expected order is byte order: 'M' (77) < 'i' (105) < 'k', and "kwX" sorts before "kw_" because
// 'X' (88) < '_' (95).
TEST(PgSQLMetaData, TablesOfEveryKind) {
  REQUIRE_PG_CLUSTER();
  Fixture();
  Meta m;
  EXPECT_EQ(Rows(m.Get(u"tables", {{u"TABLE_SCHEMA", u"\"Kw Meta\""}}), {u"TABLE_NAME", u"TABLE_TYPE"}),
            (std::vector<std::string>{"Mixed Table|TABLE", "it's|TABLE", "kwXaXb|TABLE", "kw_a_b|TABLE",
                                      "kw_ftable|TABLE", "kw_mview|VIEW", "kw_parted|TABLE", "kw_view|VIEW"}));
  // A lowercase "view" still selects both views, so the type restriction ignores case.
  EXPECT_EQ(Rows(m.Get(u"tables", {{u"TABLE_SCHEMA", u"\"Kw Meta\""}, {u"TABLE_TYPE", u"view"}}), {u"TABLE_NAME"}),
            (std::vector<std::string>{"kw_mview", "kw_view"}));
  // Exact names: "_" matches only itself, also with the driver's LIKE.
  m.md->FOperator = u"LIKE";
  // Even with FOperator set to LIKE, "kw_a_b" must not also match "kwXaXb", which a plain LIKE
  // pattern would match because "_" stands for any one character there.
  EXPECT_EQ(Rows(m.Get(u"tables", {{u"TABLE_SCHEMA", u"\"Kw Meta\""}, {u"TABLE_NAME", u"kw_a_b"}}), {u"TABLE_NAME"}),
            std::vector<std::string>{"kw_a_b"});
  // A quoted name holding an apostrophe still finds its table.
  EXPECT_EQ(Rows(m.Get(u"tables", {{u"TABLE_SCHEMA", u"\"Kw Meta\""}, {u"TABLE_NAME", u"\"it's\""}}), {u"TABLE_NAME"}),
            std::vector<std::string>{"it's"});
  // A value carrying a quote and SQL text matches nothing and yields an empty list rather than a
  // wider query.
  EXPECT_EQ(
      Rows(m.Get(u"tables", {{u"TABLE_SCHEMA", u"\"Kw Meta\""}, {u"TABLE_NAME", u"x' OR true --"}}), {u"TABLE_NAME"}),
      std::vector<std::string>{});
  // The identity column id and the serial column s each bring their own sequence, named
  // <table>_<column>_seq, listed with the explicit kw_seq.
  EXPECT_EQ(Rows(m.Get(u"sequences", {{u"SEQUENCE_SCHEMA", u"\"Kw Meta\""}}), {u"SEQUENCE_NAME"}),
            (std::vector<std::string>{"Mixed Table_id_seq", "Mixed Table_s_seq", "kw_seq"}));
}

// Compares the provider's column rows with information_schema.columns as one string: rows are
// joined with ";", NULLABLE is 1 or 0, a missing default is "<null>", and both sides are in
// ordinal order.
TEST(PgSQLMetaData, ColumnsAgreeWithTheCatalog) {
  REQUIRE_PG_CLUSTER();
  Fixture();
  Meta m;
  std::vector<std::string> got =
      Rows(m.Get(u"columns", {{u"TABLE_SCHEMA", u"\"Kw Meta\""}, {u"TABLE_NAME", u"\"Mixed Table\""}}),
           {u"COLUMN_NAME", u"POSITION", u"NULLABLE", u"DEFAULT_VALUE"});
  std::string oracle = OracleScalar(
      "SELECT string_agg(column_name || '|' || ordinal_position || '|' || (is_nullable = 'YES')::int || '|' || "
      "coalesce(column_default, '<null>'), ';' ORDER BY ordinal_position) FROM information_schema.columns "
      "WHERE table_schema = 'Kw Meta' AND table_name = 'Mixed Table'");
  std::string joined;
  // Uses the same ";" separator as string_agg in the oracle query, so the two strings are
  // comparable as wholes.
  for (const auto& r : got) joined += (joined.empty() ? "" : ";") + r;
  EXPECT_EQ(joined, oracle);
}

TEST(PgSQLMetaData, IndexesConstraintsAndTheirColumns) {
  REQUIRE_PG_CLUSTER();
  Fixture();
  Meta m;
  // One row per key column: the INCLUDE columns note and "Name" are absent, and DESCENDING is 1
  // only for the DESC index. This order is not by name, unlike the indexes kind below.
  EXPECT_EQ(Rows(m.Get(u"indexcolumns", {{u"TABLE_SCHEMA", u"\"Kw Meta\""}, {u"TABLE_NAME", u"\"Mixed Table\""}}),
                 {u"INDEX_NAME", u"COLUMN_NAME", u"DESCENDING", u"UNIQUE"}),
            (std::vector<std::string>{"Mixed Table_pkey|id|0|1", "Mixed Desc|Name|1|0", "Mixed Incl|code|0|1",
                                      "Mixed Table_code_key|code|0|1"}));
  // The UNIQUE restriction "0" leaves only the non-unique index.
  EXPECT_EQ(Rows(m.Get(u"indexcolumns",
                       {{u"TABLE_SCHEMA", u"\"Kw Meta\""}, {u"TABLE_NAME", u"\"Mixed Table\""}, {u"UNIQUE", u"0"}}),
                 {u"INDEX_NAME"}),
            std::vector<std::string>{"Mixed Desc"});
  // One row per index, in name order.
  EXPECT_EQ(Rows(m.Get(u"indexes", {{u"TABLE_SCHEMA", u"\"Kw Meta\""}, {u"TABLE_NAME", u"\"Mixed Table\""}}),
                 {u"INDEX_NAME", u"UNIQUE"}),
            (std::vector<std::string>{"Mixed Desc|0", "Mixed Incl|1", "Mixed Table_code_key|1", "Mixed Table_pkey|1"}));
  // Lists the PRIMARY KEY, UNIQUE, FOREIGN KEY and CHECK constraints of the fixture; the NOT NULL
  // on "Name" does not appear.
  EXPECT_EQ(
      Rows(m.Get(u"constraints", {{u"TABLE_SCHEMA", u"\"Kw Meta\""}}), {u"TABLE_NAME", u"CONSTRAINT_TYPE"}),
      (std::vector<std::string>{"Mixed Table|UNIQUE", "Mixed Table|PRIMARY KEY", "it's|FOREIGN KEY", "kw_a_b|CHECK"}));
  // The CONSTRAINT_TYPE restriction also ignores case.
  EXPECT_EQ(Rows(m.Get(u"constraints", {{u"TABLE_SCHEMA", u"\"Kw Meta\""}, {u"CONSTRAINT_TYPE", u"Primary Key"}}),
                 {u"CONSTRAINT_NAME"}),
            std::vector<std::string>{"Mixed Table_pkey"});
  EXPECT_EQ(Rows(m.Get(u"constraintcolumns", {{u"TABLE_SCHEMA", u"\"Kw Meta\""}, {u"TABLE_NAME", u"\"it's\""}}),
                 {u"COLUMN_NAME"}),
            std::vector<std::string>{"y"});
  // Columns of a composite key come in key order, not in table order.
  EXPECT_EQ(Rows(m.Get(u"indexcolumns", {{u"TABLE_SCHEMA", u"public"}, {u"TABLE_NAME", u"kw_meta_pair"}}),
                 {u"INDEX_NAME", u"COLUMN_NAME"}),
            (std::vector<std::string>{"kw_meta_pair_pkey|c", "kw_meta_pair_pkey|a", "kw_meta_pair_ba|b",
                                      "kw_meta_pair_ba|a"}));
  // The key was declared as (c, a), so the rows come as c then a, although a comes first in the
  // table.
  EXPECT_EQ(Rows(m.Get(u"constraintcolumns", {{u"TABLE_SCHEMA", u"public"}, {u"TABLE_NAME", u"kw_meta_pair"}}),
                 {u"COLUMN_NAME"}),
            (std::vector<std::string>{"c", "a"}));
  // The catalog's own key_column_usage gives the same c,a order, which backs the two expectations
  // above.
  EXPECT_EQ(OracleScalar("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
                         "information_schema.key_column_usage WHERE table_name = 'kw_meta_pair'"),
            "c,a");
}

TEST(PgSQLMetaData, OtherKinds) {
  REQUIRE_PG_CLUSTER();
  Fixture();
  Meta m;
  auto procs = Rows(m.Get(u"procedures", {{u"PROCEDURE_SCHEMA", u"\"Kw Meta\""}}), {u"PROCEDURE_NAME"});
  EXPECT_EQ(procs, std::vector<std::string>{"kw_meta_fn"});
  // The databases kind runs without restrictions; the test only checks that the expected database
  // is among the rows.
  auto dbs = Rows(m.Get(u"databases", {}), {u"DATABASE_NAME"});
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), "kwtest"), dbs.end());
  auto users = Rows(m.Get(u"users", {}), {u"USER_NAME"});
  EXPECT_NE(std::find(users.begin(), users.end(), "kw_trust"), users.end());
  // For int4, the datatypes kind returns the type's catalog OID and its category "base".
  EXPECT_EQ(Rows(m.Get(u"datatypes", {{u"DATATYPE_NAME", u"int4"}}), {u"DATATYPE_OID", u"DATATYPE_TYPE"}),
            std::vector<std::string>{"23|base"});
  // Schema names come back unquoted, as the catalog stores them.
  auto schemas = Rows(m.Get(u"schemas", {}), {u"SCHEMA_NAME"});
  EXPECT_NE(std::find(schemas.begin(), schemas.end(), "Kw Meta"), schemas.end());
  // SCOPE LOCAL: the search path.
  ProviderOptions o;
  // The schema option is written quoted, as SQL needs for this name. With SCOPE local, the listing
  // is limited to the connection's search path, so no TABLE_SCHEMA restriction is given.
  o.schema = "\"Kw Meta\"";
  // Replacing the connection drops the old one; the metadata object is kept and uses the new one
  // on the next Get.
  m.c = ConnectProvider(o);
  EXPECT_EQ(Rows(m.Get(u"tables", {{u"SCOPE", u"local"}, {u"TABLE_TYPE", u"VIEW"}}), {u"TABLE_NAME"}),
            (std::vector<std::string>{"kw_mview", "kw_view"}));
  EXPECT_EQ(Rows(m.Get(u"sequences", {{u"SCOPE", u"local"}}), {u"SEQUENCE_NAME"}),
            (std::vector<std::string>{"Mixed Table_id_seq", "Mixed Table_s_seq", "kw_seq"}));
  // A search path of several schemas: sequences of any of them.
  OracleExec("CREATE SCHEMA IF NOT EXISTS kw_meta_seq2; CREATE SEQUENCE IF NOT EXISTS kw_meta_seq2.kw_seq2");
  // A search path listing two schemas: the local scope then covers both.
  o.schema = "\"Kw Meta\", kw_meta_seq2";
  m.c = ConnectProvider(o);
  // Rows come ordered by schema and then by name.
  EXPECT_EQ(Rows(m.Get(u"sequences", {{u"SCOPE", u"local"}}), {u"SEQUENCE_SCHEMA", u"SEQUENCE_NAME"}),
            (std::vector<std::string>{"Kw Meta|Mixed Table_id_seq", "Kw Meta|Mixed Table_s_seq", "Kw Meta|kw_seq",
                                      "kw_meta_seq2|kw_seq2"}));
  std::vector<UString> kinds;
  // Kinds are listed capitalized, such as "Sequences", while Get is called with lowercase kinds.
  m.md->GetMetaDataKindsList(kinds);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), u"Sequences"), kinds.end());
}
