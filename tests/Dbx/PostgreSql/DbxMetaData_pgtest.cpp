// Metadata commands through the dlopen client against a fixture with
// hostile, quoted and mixed-case names; the oracle is pg_catalog by libpq.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "support/DbxTestKit.h"
#include "support/PgTestEnv.h"

using namespace dbxclient;
using namespace kwtest;

namespace {

// Tests the "Dbx.MetaData" command's requests against a schema built through libpq, using
// pg_catalog-backed objects as the expected answers. MetaFixture creates a mixed-case schema
// holding a table with an embedded quote in its name, tables whose names differ only where "_"
// would act as a wildcard, a table with an apostrophe, a view, a two-column unique index and a
// function with IN, INOUT and OUT parameters; it drops the schema when destroyed. Request runs one
// request and turns its reader into maps from column name to text. ColumnSet reduces those rows to
// one column's distinct values, so tests compare sets regardless of row order.
struct MetaFixture {
  PqOracle pq;
  // The name keeps its capitals, so a request that names the schema unquoted is folded to lower
  // case and finds nothing.
  std::string schema = ProcessName("DbxMeta");  // mixed case: must be quoted
  MetaFixture() {
    // Every statement names the schema quoted so the server keeps its letter case.
    const std::string s = "\"" + schema + "\"";
    // DROP ... CASCADE first replaces a schema left behind by an earlier run. The table
    // "My""Table" is stored as My"Table. In ix_u, a is descending and b ascending. In f_add, y is
    // INOUT and z is OUT.
    pq.Exec("DROP SCHEMA IF EXISTS " + s + " CASCADE; CREATE SCHEMA " + s + ";" + "CREATE TABLE " + s +
            ".\"My\"\"Table\" (\"Id\" int PRIMARY KEY, \"Näme\" varchar(30) NOT NULL, n numeric(10,2) DEFAULT 1);" +
            "CREATE TABLE " + s + ".my_table (a int8, b text);" + "CREATE TABLE " + s + ".myxtable (a int);" +
            "CREATE TABLE " + s + ".\"it's\" (a int);" + "CREATE VIEW " + s + ".v_one AS SELECT 1 AS one;" +
            "CREATE UNIQUE INDEX ix_u ON " + s + ".my_table (a DESC, b);" + "CREATE FUNCTION " + s +
            ".f_add(x int, INOUT y int, OUT z text) AS $$ BEGIN y := x + y; z := 'ok'; END $$ "
            "LANGUAGE plpgsql;");
  }
  // Exceptions are swallowed because a throw from a destructor during stack unwinding would
  // terminate the test binary.
  ~MetaFixture() {
    try {
      pq.Exec("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE");
    } catch (...) {}
  }
};

// Runs a request; the rows as maps of column name to display text.
std::vector<std::map<std::string, std::string>> Request(Connection& conn, const std::string& request,
                                                        DBXResult* rc = nullptr,
                                                        std::vector<Column>* columns = nullptr) {
  // The command kind "Dbx.MetaData" makes the text a metadata request rather than SQL.
  Command meta(conn, "Dbx.MetaData");
  DBXHandle out = nullptr;
  const std::u16string text = U16(request);
  // The raw API call is used so the result code can be handed back to the caller instead of
  // thrown.
  const DBXResult r = DbxLib().Api().DBXCommand_ExecuteImmediate(meta.Handle(), text.c_str(), &out);
  // rc is set before the early return, so callers can tell a failure (for example
  // DBXErrNotSupported) from an empty result.
  if (rc) *rc = r;
  std::vector<std::map<std::string, std::string>> rows;
  // Both a failure and a missing reader give an empty vector; only rc tells them apart.
  if (r != DBXErrNone || !out) return rows;
  Reader reader(DbxLib(), out);
  // Columns are taken before any Next, so the layout is known even when there are no rows, as the
  // GetPackages check needs.
  if (columns) *columns = reader.Columns();
  while (reader.Next()) {
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < reader.Columns().size(); ++i) {
      const Value v = reader.Get(static_cast<int32_t>(i));
      // A null becomes the text "NULL"; every other value is its display text.
      row[reader.Columns()[i].Name] = v.IsNull ? "NULL" : v.Text;
    }
    rows.push_back(row);
  }
  return rows;
}

// at() throws std::out_of_range when a row lacks the column. Duplicate values collapse, so tests
// use size() where the count matters.
std::set<std::string> ColumnSet(const std::vector<std::map<std::string, std::string>>& rows, const std::string& name) {
  std::set<std::string> out;
  for (const auto& r : rows) out.insert(r.at(name));
  return out;
}

}  // namespace

TEST(DbxMetaData, TablesAndViewsOfQuotedSchemas) {
  REQUIRE_PG_CLUSTER();
  MetaFixture f;
  DbxSession s;
  const std::string q = "\"" + f.schema + "\"";
  auto tables = Request(s.conn, "GetTables " + q + ".%");
  // Names come back as the catalog stores them: My"Table without its quote doubling.
  EXPECT_EQ(ColumnSet(tables, "TABLE_NAME"), (std::set<std::string>{"My\"Table", "my_table", "myxtable", "it's"}));
  EXPECT_EQ(ColumnSet(tables, "SCHEMA_NAME"), (std::set<std::string>{f.schema}));
  auto views = Request(s.conn, "gettables " + q + ".% View");
  EXPECT_EQ(ColumnSet(views, "TABLE_NAME"), (std::set<std::string>{"v_one"}));
  EXPECT_EQ(ColumnSet(views, "TABLE_TYPE"), (std::set<std::string>{"2"}));
  auto both = Request(s.conn, "GetTables " + q + ".% Table View");
  // Four tables plus one view give five rows.
  EXPECT_EQ(both.size(), 5u);
  // "_" in an exact name is the character, not any character.
  EXPECT_EQ(ColumnSet(Request(s.conn, "GetTables " + q + ".my_table"), "TABLE_NAME"),
            (std::set<std::string>{"my_table"}));
  // Quoted names keep their letter case; an unquoted one is folded as the server folds it.
  EXPECT_EQ(Request(s.conn, "GetTables " + q + ".\"My\"\"Table\"").size(), 1u);
  // The unquoted MYXTABLE is folded to myxtable.
  EXPECT_EQ(Request(s.conn, "GetTables " + q + ".MYXTABLE").size(), 1u);
  // The unquoted schema is folded to lower case, and no schema of that name exists.
  EXPECT_EQ(Request(s.conn, "GetTables " + f.schema + ".%").size(), 0u);  // unquoted: folded to lower case
  EXPECT_EQ(Request(s.conn, "GetTables " + q + ".\"it's\"").size(), 1u);
  // Only system tables or synonyms: an empty list.
  EXPECT_EQ(Request(s.conn, "GetTables " + q + ".% SystemTable").size(), 0u);
}

TEST(DbxMetaData, ColumnsReportWhatAReaderReports) {
  REQUIRE_PG_CLUSTER();
  MetaFixture f;
  DbxSession s;
  const std::string q = "\"" + f.schema + "\"";
  auto cols = Request(s.conn, "GetColumns " + q + ".\"My\"\"Table\".%");
  // Three columns: Id, Näme and n.
  ASSERT_EQ(cols.size(), 3u);
  Command cmd(s.conn);
  // A reader over the same table is the oracle; each column's metadata must match what that reader
  // reports.
  auto r = cmd.ExecuteImmediate("SELECT * FROM " + q + ".\"My\"\"Table\"");
  ASSERT_TRUE(r);
  for (size_t i = 0; i < 3; ++i) {
    const auto& c = r->Columns()[i];
    const auto it =
        std::find_if(cols.begin(), cols.end(), [&](const auto& row) { return row.at("COLUMN_NAME") == c.Name; });
    ASSERT_NE(it, cols.end()) << c.Name;
    EXPECT_EQ(it->at("COLUMN_DATATYPE"), std::to_string(c.Type)) << c.Name;
    EXPECT_EQ(it->at("COLUMN_SUBTYPE"), std::to_string(c.SubType)) << c.Name;
    EXPECT_EQ(it->at("COLUMN_PRECISION"), std::to_string(c.Precision)) << c.Name;
    EXPECT_EQ(it->at("COLUMN_SCALE"), std::to_string(c.Scale)) << c.Name;
    // COLUMN_POSITION is 1-based, in the table's column order.
    EXPECT_EQ(it->at("COLUMN_POSITION"), std::to_string(i + 1)) << c.Name;
  }
  // Only n, the one column with a DEFAULT, reports 8; the others report 0.
  for (const auto& row : cols) EXPECT_EQ(row.at("COLUMN_TYPE"), row.at("COLUMN_NAME") == "n" ? "8" : "0");
  // One column by name.
  auto one = Request(s.conn, "GetColumns " + q + ".\"My\"\"Table\".\"Näme\"");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].at("COLUMN_NAME"), "Näme");
}

TEST(DbxMetaData, IndexesProceduresAndParameters) {
  REQUIRE_PG_CLUSTER();
  MetaFixture f;
  DbxSession s;
  const std::string q = "\"" + f.schema + "\"";
  auto idx = Request(s.conn, "GetIndexes " + q + ".my_table");
  // One row per column of ix_u (a and b); my_table has no other index.
  ASSERT_EQ(idx.size(), 2u);
  for (const auto& row : idx) {
    EXPECT_EQ(row.at("INDEX_NAME"), "ix_u");
    EXPECT_EQ(row.at("INDEX_TYPE"), "2");
    // a was declared DESC, so it reports "D"; b reports "A".
    EXPECT_EQ(row.at("SORT_ORDER"), row.at("COLUMN_NAME") == "a" ? "D" : "A");
  }
  auto procs = Request(s.conn, "GetProcedures " + q + ".%");
  EXPECT_EQ(ColumnSet(procs, "PROC_NAME"), (std::set<std::string>{"f_add"}));
  auto params = Request(s.conn, "GetProcedureParameters " + q + ".f_add.%");
  std::set<std::string> names = ColumnSet(params, "PARAM_NAME");
  // Every parameter is listed, including the OUT parameter z; the row count is printed on failure.
  EXPECT_TRUE(names.count("x") && names.count("y") && names.count("z")) << params.size();
  // The schema and procedure as the catalog names them, not as requested.
  EXPECT_EQ(ColumnSet(params, "SCHEMA_NAME"), (std::set<std::string>{f.schema}));
  EXPECT_EQ(ColumnSet(params, "PROC_NAME"), (std::set<std::string>{"f_add"}));
  // F_ADD unquoted is folded to f_add, so the same three parameters come back.
  params = Request(s.conn, "GetProcedureParameters " + q + ".F_ADD.%");
  EXPECT_EQ(params.size(), 3u);
  EXPECT_EQ(ColumnSet(params, "PROC_NAME"), (std::set<std::string>{"f_add"}));
}

// A parameter is reported as a reader reports a column of its type, with
// UseUnicode on and off (a uuid is a wide or an 8-bit string by it).
TEST(DbxMetaData, ParametersReportWhatAReaderReports) {
  REQUIRE_PG_CLUSTER();
  MetaFixture f;
  const std::string q = "\"" + f.schema + "\"";
  // f_ids is created inside the fixture's schema, so the schema's CASCADE drop removes it too.
  f.pq.Exec("CREATE FUNCTION " + q + ".f_ids(u uuid, t text, n int) RETURNS int AS 'SELECT n' LANGUAGE sql");
  for (const char* unicode : {"True", "False"}) {
    // Each UseUnicode value gets its own session, since the setting changes how a uuid is typed.
    DbxSession s(DbxConnOptions("kw_trust", {{"UseUnicode", unicode}}));
    const auto params = Request(s.conn, "GetProcedureParameters " + q + ".f_ids.%");
    Command cmd(s.conn);
    // The reader's column aliases equal the parameter names u and n, so find_if can pair each
    // column with its parameter; t is not checked.
    auto r = cmd.ExecuteImmediate("SELECT NULL::uuid AS u, NULL::int AS n");
    ASSERT_TRUE(r) << unicode;
    for (const auto& c : r->Columns()) {
      const auto it =
          std::find_if(params.begin(), params.end(), [&](const auto& row) { return row.at("PARAM_NAME") == c.Name; });
      ASSERT_NE(it, params.end()) << c.Name << " " << unicode;
      EXPECT_EQ(it->at("PARAM_DATATYPE"), std::to_string(c.Type)) << c.Name << " " << unicode;
      EXPECT_EQ(it->at("PARAM_SUBTYPE"), std::to_string(c.SubType)) << c.Name << " " << unicode;
    }
  }
}

TEST(DbxMetaData, DatabaseRowAndFixedRequests) {
  REQUIRE_PG_CLUSTER();
  for (const char* quote : {"False", "True"}) {
    DbxSession s(DbxConnOptions("kw_trust", {{"UseQuoteChar", quote}}));
    auto db = Request(s.conn, "GetDatabase");
    ASSERT_EQ(db.size(), 1u);
    // With UseQuoteChar off, QuoteChar is empty.
    EXPECT_EQ(db[0].at("QuoteChar"), std::string(quote) == "True" ? "\"" : "");
    EXPECT_EQ(db[0].at("MaxCommands"), "2147483647");
    EXPECT_EQ(db[0].at("SupportsTransactions"), "true");
    EXPECT_EQ(db[0].at("SupportsNestedTransactions"), "false");
  }
  DbxSession s;
  DBXResult rc = 0;
  std::vector<Column> columns;
  // GetPackages succeeds with no rows.
  EXPECT_TRUE(Request(s.conn, "GetPackages", &rc, &columns).empty());
  EXPECT_EQ(rc, DBXErrNone);
  // No packages, in the object-list layout all the same.
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_EQ(columns[3].Name, "OBJECT_NAME");
  Request(s.conn, "GetSynonyms", &rc);
  // GetSynonyms is refused outright rather than answered with an empty list.
  EXPECT_EQ(rc, DBXErrNotSupported);
  EXPECT_TRUE(ColumnSet(Request(s.conn, "GetUsers"), "OBJECT_NAME").count("kw_trust"));
  EXPECT_FALSE(Request(s.conn, "GetDataTypes").empty());
}

TEST(DbxMetaData, TheLoginUserNamesTheCurrentSchema) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("dbx_user_schema");
  // The table is created in public, the session's current schema.
  pq.Exec("DROP TABLE IF EXISTS public." + t + "; CREATE TABLE public." + t + " (a int)");
  DbxSession s;
  // KW_TRUST is folded to kw_trust, the login user, and that schema name resolves to the current
  // schema, so the table is found.
  EXPECT_EQ(Request(s.conn, "GetTables KW_TRUST." + t).size(), 1u);
  // Without a schema, the current schema is searched.
  EXPECT_EQ(Request(s.conn, "GetTables " + t).size(), 1u);
  pq.Exec("DROP TABLE public." + t);
}

// Names in stored-procedure calls and metadata requests are names, never
// SQL: hostile ones find nothing and run nothing.
TEST(DbxMetaData, HostileProcedureNamesRunNothing) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("dbx_sentinel");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (a int)");
  // The name closes a quoted literal and appends a DROP. If any call spliced it into SQL text, the
  // sentinel table would be gone.
  const std::string evil = "x'); DROP TABLE " + t + "; --";
  DbxSession s;
  Command call(s.conn, "Dbx.StoredProcedure");
  call.Prepare(evil);
  DBXHandle out = nullptr;
  // No procedure of that name exists, so Execute must fail.
  EXPECT_NE(DbxLib().Api().DBXCommand_Execute(call.Handle(), &out), DBXErrNone);
  for (const std::string& request : {"GetProcedureParameters " + evil, "GetProcedureParameters \"" + evil + "\".%",
                                     "GetProcedures " + evil, "GetColumns \"" + evil + "\".%"}) {
    DBXResult rc = 0;
    // Only the empty result is checked; rc is captured but not asserted.
    EXPECT_TRUE(Request(s.conn, request, &rc).empty()) << request;
  }
  // A count of 1 shows that the sentinel table survived every call.
  EXPECT_EQ(pq.Value("SELECT count(*) FROM pg_tables WHERE tablename = '" + t + "'"), "1");
  pq.Exec("DROP TABLE " + t);
}
