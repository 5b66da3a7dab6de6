// DDL the writer makes for changes to the fixture's tables, read and run
// through the driver as the framework does (package and driver loaded by
// this host); the catalog, asked on the oracle's own connection before and
// after (pg_get_indexdef(), pg_get_constraintdef(), and each column's type,
// nullability, identity, generation, collation, default and sequence),
// shows that nothing was lost beyond what the change asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include "CatalogFixture.h"
#include "DriverSession.h"
#include "Framework/DBXMetaDataWriter.h"

using dbxfw::TDBXRow;
using dbxfw::TDBXRowState;
using dbxfw::TDBXValue;
using dbxfw::ToUtf8;
using fwtest::UString;
using fwtest::UStringView;
namespace C = dbxfw::TDBXColumnsIndex;

namespace {

// The edited table as the writer receives it. Table.Values[1] is the schema and Values[2] the
// name, and Original keeps what was read. Columns holds one reader row per column, and edits
// change Values and State while each row's original values stay for the writer to compare against.
struct Model {
  TDBXRow Table;
  std::unique_ptr<dbxfw::TDBXTable> Columns;

  // Matches on the original name, so a column renamed earlier in the same edit is still found
  // under its old name. After note is set to "amount", Col(u"amount") still returns the original
  // amount row. Throws when no column matches.
  TDBXRow& Col(UStringView name) {
    for (auto& r : Columns->Rows())
      if (r.OriginalValue(C::ColumnName).AsString() == name) return r;
    throw std::runtime_error("no such column");
  }
  // Replaces one field and marks the row Modified; the row's original values are left as read.
  void Set(UStringView column, size_t field, TDBXValue value) {
    auto& r = Col(column);
    r.Values[field] = std::move(value);
    r.State = TDBXRowState::Modified;
  }
  // Appends a new row with a null catalog, the table's schema and name, and an ordinal one past
  // the current row count. Nullability is stored as 1 or 0, and the last field is 0.
  void Add(UStringView name, UStringView type, TDBXValue def, bool nullable) {
    Columns->InsertRow({TDBXValue(), Table.Values[1], Table.Values[2], UString(name), UString(type), TDBXValue(),
                        TDBXValue(), static_cast<int64_t>(Columns->RowCount() + 1), std::move(def), nullable ? 1 : 0,
                        0});
  }
};

// In the texts of a scenario "@" stands for the fixture's first schema and
// "#" for its second (quoted).
struct Scenario {
  // Names the scenario in the trace message and nothing more.
  const char* Name;
  UString Table;
  // Applied to the freshly read model before the script is made.
  std::function<void(Model&)> Edit;
  std::vector<std::pair<UString, UString>> Renames;  // in the definitions
  std::vector<UString> Gone;                         // objects and columns the change takes away
  // Fragments the script must contain after "@" and "#" are expanded; checked only on the session
  // without quote chars.
  std::vector<UString> ScriptHas;
  UString Check;                   // a query on the changed schema...
  std::vector<UString> CheckRows;  // ...and its rows afterwards
  std::vector<UString> Changed{};  // definitions the change writes anew or adds ("table|name|definition")
  UString Setup{};                 // run on the fixture before the table is read
};

// The definitions missing and those not expected, each on its own line.
void ExpectSameDefinitions(std::vector<UString> after, std::vector<UString> expected, UStringView script) {
  // set_difference needs both ranges sorted, and a definition that appears twice must be matched
  // twice.
  std::sort(after.begin(), after.end());
  std::sort(expected.begin(), expected.end());
  std::vector<UString> missing, unexpected;
  std::set_difference(expected.begin(), expected.end(), after.begin(), after.end(), std::back_inserter(missing));
  std::set_difference(after.begin(), after.end(), expected.begin(), expected.end(), std::back_inserter(unexpected));
  std::string report;
  for (auto& d : missing) report += "  missing:    " + ToUtf8(d) + "\n";
  for (auto& d : unexpected) report += "  unexpected: " + ToUtf8(d) + "\n";
  EXPECT_TRUE(report.empty()) << report << ToUtf8(script);
}

// The name a definition line is about: "table|name|definition".
UString NameOf(const UString& line) {
  // Example: "s.child|pa|column integer" gives "pa". Scenario.Gone is matched against this part.
  size_t a = line.find(u'|');
  size_t b = line.find(u'|', a + 1);
  return line.substr(a + 1, b - a - 1);
}

struct WriterPg : ::testing::Test {
  std::unique_ptr<fwtest::PqOracle> pg;
  std::unique_ptr<fwtest::CatalogFixture> fx;

  // The fixture takes the oracle by reference, so the oracle is made first.
  void SetUp() override {
    REQUIRE_PG_CLUSTER();
    pg = std::make_unique<fwtest::PqOracle>();
    fx = std::make_unique<fwtest::CatalogFixture>(*pg);
  }
  // The fixture goes first, while the oracle it was built on still exists.
  void TearDown() override { fx.reset(); }

  // A session whose schema is `schema` (the fixture's first by default).
  std::unique_ptr<fwtest::DriverSession> Open(fwtest::Options options = {}, UString schema = {}) {
    // SchemaName is appended after any caller options, defaulting to the fixture's first schema.
    options.emplace_back(u"SchemaName", schema.empty() ? fx->UA() : schema);
    return std::make_unique<fwtest::DriverSession>(options);
  }

  // Every index, constraint and table column of the fixture's schemas:
  // "schema.table|name|definition" (a column's: type, nullability,
  // identity, generation, collation, default, and its sequence's settings
  // and last value).
  std::vector<UString> Definitions() {
    // The first schema comes as LitA's literal, the second is quoted here, and both are resolved
    // to oids once and reused by each branch.
    UString schemas = u"(SELECT oid FROM pg_namespace WHERE nspname IN (" + fx->LitA() + u", " +
                      dbxfw::QuotedSqlLiteral(fx->UB()) + u"))";
    // Every line starts "schema.table|", which is what NameOf and the Changed keys split on.
    UString table = u"quote_ident(n.nspname) || '.' || quote_ident(t.relname) || '|' || ";
    // Three UNION ALL branches list indexes, constraints and live table columns. concat_ws skips
    // NULL parts, so a property a column lacks vanishes, as in "column integer" for a nullable int
    // without default. A never-used owned sequence shows "last none". ORDER BY 1 makes two calls
    // comparable line by line.
    return pg->Rows(
        u"SELECT " + table +
        u"quote_ident(c.relname) || '|' || pg_get_indexdef(i.indexrelid) FROM pg_index i "
        u"JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_class t ON t.oid = i.indrelid "
        u"JOIN pg_namespace n ON n.oid = t.relnamespace WHERE n.oid IN " +
        schemas + u" UNION ALL SELECT " + table +
        u"quote_ident(k.conname) || '|' || pg_get_constraintdef(k.oid) "
        u"FROM pg_constraint k JOIN pg_class t ON t.oid = k.conrelid JOIN pg_namespace n ON n.oid = t.relnamespace "
        u"WHERE n.oid IN " +
        schemas + u" UNION ALL SELECT " + table +
        u"quote_ident(a.attname) || '|' || concat_ws(' ', 'column', format_type(a.atttypid, a.atttypmod), "
        u"CASE WHEN a.attnotnull THEN 'not null' END, 'identity ' || NULLIF(CAST(a.attidentity AS text), ''), "
        u"'generated ' || NULLIF(CAST(a.attgenerated AS text), ''), 'collate ' || co.collname, "
        u"'default ' || pg_get_expr(d.adbin, d.adrelid), (SELECT 'sequence ' || quote_ident(sn.nspname) || '.' || "
        u"quote_ident(sc.relname) || ' ' || format_type(q.seqtypid, NULL) || ' start ' || q.seqstart || ' by ' || "
        u"q.seqincrement || ' min ' || q.seqmin || ' max ' || q.seqmax || ' cache ' || q.seqcache || "
        u"CASE WHEN q.seqcycle THEN ' cycle' ELSE '' END || ' last ' || "
        u"COALESCE(CAST(pg_sequence_last_value(sc.oid) AS text), 'none') "
        u"FROM pg_depend dep JOIN pg_class sc ON sc.oid = dep.objid AND sc.relkind = 'S' "
        u"JOIN pg_namespace sn ON sn.oid = sc.relnamespace JOIN pg_sequence q ON q.seqrelid = sc.oid "
        u"WHERE dep.classid = CAST('pg_class' AS regclass) AND dep.refobjid = a.attrelid AND "
        u"dep.refobjsubid = a.attnum AND dep.deptype IN ('a', 'i'))) "
        u"FROM pg_attribute a JOIN pg_class t ON t.oid = a.attrelid JOIN pg_namespace n ON n.oid = t.relnamespace "
        u"LEFT JOIN pg_collation co ON co.oid = a.attcollation "
        u"LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        u"WHERE t.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped AND n.oid IN " +
        schemas + u" ORDER BY 1");
  }
  // A scenario's text with "@" and "#" standing for the schemas.
  UString Expand(UStringView text) {
    UString r;
    // "@" becomes the first schema bare and "#" the second in double quotes, so "#.kid" turns into
    // "\"<second>\".kid".
    for (char16_t c : text) r += c == u'@' ? fx->UA() : c == u'#' ? u"\"" + fx->UB() + u"\"" : UString(1, c);
    return r;
  }
  std::vector<UString> Tables() {
    // Lists every relation of the first schema, of any kind, so a leftover TEMP_ table or sequence
    // from a failed rebuild would show.
    return pg->Rows(u"SELECT relname FROM pg_class WHERE relnamespace = CAST(" + fx->LitA() +
                    u" AS regnamespace) ORDER BY 1");
  }

  // The table's columns as the framework's table model has them, read through the writer's reader.
  static Model Read(fwtest::DriverSession& s, UStringView schema, UStringView table) {
    // A fresh writer each call, bound to the session's context; its reader supplies the column
    // rows.
    auto writer = dbxfw::TDBXMetaDataWriterFactory::CreateWriter(u"VelmorPostgreSQL", s.Context.get());
    Model m;
    m.Table.Values = {TDBXValue(), UString(schema), UString(table)};
    // Original equals Values, so the table counts as unchanged until an edit sets Values[1] or
    // Values[2].
    m.Table.Original = m.Table.Values;
    m.Columns = writer->MetaDataReader()->FetchColumns(TDBXValue(), UString(schema), UString(table));
    return m;
  }
  static UString Script(fwtest::DriverSession& s, Model& m) {
    auto writer = dbxfw::TDBXMetaDataWriterFactory::CreateWriter(u"VelmorPostgreSQL", s.Context.get());
    UString sql;
    // The script is appended to sql for the "Tables" collection, from the table row and its column
    // rows.
    writer->MakeSqlAlter(sql, u"Tables", m.Table, m.Columns.get());
    return sql;
  }
};

}  // namespace

TEST_F(WriterPg, ScenariosRunAndLoseNothing) {
  std::vector<Scenario> scenarios = {
      {"rename a column used by indexes and foreign keys",
       u"child",
       [](Model& m) { m.Set(u"pa", C::ColumnName, UString(u"Pa New")); },
       {{u"pa", u"\"Pa New\""}},
       {},
       {u"RENAME COLUMN pa TO \"Pa New\""},
       u"SELECT \"Pa New\" FROM @.child ORDER BY id",
       {u"1", u"2"}},
      {"add columns, change a default, set and drop NOT NULL",
       u"child",
       [](Model& m) {
         // Not nullable with a default, so the script can add and fill it in one ADD clause.
         m.Add(u"x", u"integer", UString(u"7"), false);
         m.Add(u"y", u"text", TDBXValue(), true);
         m.Set(u"note", C::DefaultValue, UString(u"'y'::character varying"));
         m.Set(u"note", C::IsNullable, 1);
         m.Set(u"amount", C::IsNullable, 0);
       },
       {},
       {},
       {u"ADD x integer DEFAULT 7 NOT NULL,\n  ADD y text", u"SET NOT NULL", u"DROP NOT NULL", u"SET  DEFAULT"},
       u"SELECT x, y, attnotnull FROM @.child, pg_attribute WHERE attrelid = CAST('@.child' AS regclass) AND "
       u"attname = 'note' ORDER BY id",
       {u"7|<null>|f", u"7|<null>|f"},
       {u"@.child|x|column integer not null default 7", u"@.child|y|column text collate default",
        u"@.child|note|column character varying(20) collate default default 'y'::character varying",
        u"@.child|amount|column numeric(10,2) not null"}},
      {"drop a column used by indexes and foreign keys",
       u"child",
       [](Model& m) { m.Col(u"pa").State = TDBXRowState::Deleted; },
       {},
       {u"child_desc", u"child_fk", u"child_uq", u"pa"},
       {u"-- Cannot recreate the constraint child_desc: the column pa is gone",
        u"-- Cannot recreate the constraint child_fk: the column pa is gone",
        u"-- Cannot recreate the constraint child_uq: the column pa is gone"},
       u"SELECT id, pb FROM @.child ORDER BY id",
       {u"1|1", u"2|2"}},
      {"change a type without an implicit cast",
       u"child",
       [](Model& m) {
         m.Set(u"code", C::TypeName, UString(u"integer"));
         m.Set(u"code", C::Precision, TDBXValue());
         m.Set(u"code", C::DefaultValue, UString(u"0"));
       },
       {},
       {},
       {u"ALTER COLUMN code DROP DEFAULT,\n  ALTER COLUMN code TYPE integer USING CAST(code AS integer)",
        u"ALTER COLUMN code SET  DEFAULT 0"},
       u"SELECT code + 1, pg_typeof(code) FROM @.child ORDER BY id",
       {u"1|integer", u"1|integer"},
       {u"@.child|code|column integer default 0"}},
      {"swap the names of two columns used by indexes",
       u"child",
       [](Model& m) {
         // The swap needs a temporary name: the Renames go note to swapped_w to amount. Replacing
         // note with amount directly and then amount with note would leave both definitions naming
         // note.
         m.Set(u"note", C::ColumnName, UString(u"amount"));
         m.Set(u"amount", C::ColumnName, UString(u"note"));
       },
       {{u"note", u"swapped_w"}, {u"amount", u"note"}, {u"swapped_w", u"amount"}},
       {},
       {u"RENAME COLUMN note TO", u"RENAME COLUMN amount TO"},
       u"SELECT note, amount FROM @.child ORDER BY id",
       {u"1.50|n1", u"2.50|n2"}},
      {"rename a column and add one under its old name",
       u"child",
       [](Model& m) {
         m.Set(u"note", C::ColumnName, UString(u"memo"));
         m.Add(u"note", u"integer", TDBXValue(), true);
       },
       {{u"note", u"memo"}},
       {},
       {u"RENAME COLUMN note TO memo;\nALTER TABLE @.child\n  ADD note integer;"},
       u"SELECT memo, note FROM @.child ORDER BY id",
       {u"n1|<null>", u"n2|<null>"},
       {u"@.child|note|column integer"}},
      {"drop a column, rename another to its name, add one under the other's old name",
       u"child",
       [](Model& m) {
         // Drop, rename and add reuse the same names, so the script has to free each name before
         // it is taken again.
         m.Col(u"code").State = TDBXRowState::Deleted;
         m.Set(u"note", C::ColumnName, UString(u"code"));
         m.Add(u"note", u"integer", TDBXValue(), true);
       },
       {{u"note", u"code"}},
       {u"child_code", u"code"},
       {u"DROP code", u"RENAME COLUMN note TO code"},
       u"SELECT code, note FROM @.child ORDER BY id",
       {u"n1|<null>", u"n2|<null>"},
       {u"@.child|note|column integer"}},
      {"rename a column of a table given no schema: it stays in its own",
       u"child",
       [](Model& m) {
         // A null schema in the table row: the rename must still act on the table in its own
         // schema.
         m.Table.Values[1] = TDBXValue();
         m.Set(u"pa", C::ColumnName, UString(u"Pa New"));
       },
       {{u"pa", u"\"Pa New\""}},
       {},
       {u"RENAME COLUMN pa TO \"Pa New\""},
       u"SELECT \"Pa New\" FROM @.child ORDER BY id",
       {u"1", u"2"}},
      {"rename a table outside public",
       u"child",
       [](Model& m) { m.Table.Values[2] = UString(u"kid"); },
       {{u"child", u"kid"}},
       {},
       {u"RENAME TO kid"},
       u"SELECT id, note FROM @.kid ORDER BY id",
       {u"1|n1", u"2|n2"}},
      {"rebuild a table to move a column, rows kept",
       u"parent",
       [](Model& m) {
         // Ordinal 0 moves a column to the front, which ALTER cannot do, so the writer rebuilds
         // the table (CREATE TABLE, copy, DROP TABLE).
         m.Set(u"c", C::Ordinal, 0);
         m.Set(u"a", C::ColumnName, UString(u"A Key"));
       },
       {{u"a", u"\"A Key\""}},
       {},
       {u"CREATE TABLE", u"DROP TABLE"},
       u"SELECT * FROM @.parent ORDER BY 2",
       {u"p|1|1", u"q|2|2"}},
      {"hostile identifiers",
       u"child",
       [](Model& m) {
         // Names carrying quotes, a statement, a keyword and a line break must reach the server
         // only as quoted identifiers.
         m.Set(u"pb", C::ColumnName, UString(u"x\";\nDROP TABLE parent;\n--"));
         m.Set(u"note", C::ColumnName, UString(u"order"));
         m.Add(u"line\nbreak", u"integer", TDBXValue(), true);
       },
       {{u"pb", u"\"x\"\";\nDROP TABLE parent;\n--\""}, {u"note", u"\"order\""}},
       {},
       {},
       u"SELECT \"x\"\";\nDROP TABLE parent;\n--\", \"order\", \"line\nbreak\" FROM @.child ORDER BY id",
       {u"1|n1|<null>", u"2|n2|<null>"},
       {u"@.child|\"line\nbreak\"|column integer"}},
      {"rebuild a table with identity columns and a collation",
       u"ident",
       [](Model& m) { m.Set(u"z", C::Ordinal, 0); },
       {},
       {},
       {u"GENERATED BY DEFAULT AS IDENTITY (SEQUENCE NAME", u"GENERATED ALWAYS AS IDENTITY (SEQUENCE NAME",
        u"name text COLLATE pg_catalog.\"C\"", u"OVERRIDING SYSTEM VALUE"},
       u"INSERT INTO @.ident (name, z) VALUES ('B', 3); SELECT id, n, name, z FROM @.ident ORDER BY id",
       {u"10|1|b|1", u"15|2|a|2", u"25|3|B|3"},
       {},
       u"CREATE TABLE @.ident (id int GENERATED BY DEFAULT AS IDENTITY (START WITH 10 INCREMENT BY 5 CACHE 3) "
       u"PRIMARY KEY, name text COLLATE \"C\", z int, n bigint GENERATED ALWAYS AS IDENTITY (MAXVALUE 1000 "
       u"CYCLE)); INSERT INTO @.ident (name, z) VALUES ('b', 1), ('a', 2)"},
      {"rebuild a table with a generated column",
       u"gen",
       [](Model& m) {
         m.Set(u"label", C::Ordinal, 0);
         m.Set(u"base", C::ColumnName, UString(u"Base Value"));
       },
       {{u"base", u"\"Base Value\""}},
       {},
       {u"GENERATED ALWAYS AS ((\"Base Value\" * 2)) STORED"},
       u"INSERT INTO @.gen (\"Base Value\", label) VALUES (5, 'z'); SELECT * FROM @.gen ORDER BY 2",
       {u"x|1|2", u"y|2|4", u"z|5|10"},
       {},
       u"CREATE TABLE @.gen (base int, twice int GENERATED ALWAYS AS (base * 2) STORED, label text); "
       u"INSERT INTO @.gen (base, label) VALUES (1, 'x'), (2, 'y')"},
      {"change types and lengths of columns with a collation",
       u"child",
       [](Model& m) {
         m.Set(u"tag", C::Precision, 20);
         m.Set(u"label", C::TypeName, UString(u"varchar"));
         m.Set(u"label", C::Precision, 30);
         m.Set(u"num", C::TypeName, UString(u"integer"));
         m.Set(u"num", C::Precision, TDBXValue());
       },
       {},
       {},
       {u"ALTER COLUMN tag TYPE varchar(20) COLLATE pg_catalog.\"C\"",
        u"ALTER COLUMN label TYPE varchar(30) COLLATE pg_catalog.\"C\" USING",
        u"ALTER COLUMN num TYPE integer USING CAST(num AS integer)"},
       u"SELECT tag, label, num FROM @.child ORDER BY id",
       {u"t1|l1|1", u"t2|l2|2"},
       {u"@.child|tag|column character varying(20) collate C", u"@.child|label|column character varying(30) collate C",
        u"@.child|num|column integer"},
       u"ALTER TABLE @.child ADD tag varchar(10) COLLATE \"C\", ADD label text COLLATE \"C\", "
       u"ADD num varchar(5) COLLATE \"C\"; UPDATE @.child SET tag = 't' || id, label = 'l' || id, num = id"},
      {"change a type under a default that stays",
       u"child",
       [](Model& m) {
         m.Set(u"code", C::TypeName, UString(u"integer"));
         m.Set(u"code", C::Precision, TDBXValue());
       },
       {},
       {},
       {u"ALTER COLUMN code DROP DEFAULT,\n  ALTER COLUMN code TYPE integer USING CAST(code AS integer),\n"
        u"  ALTER COLUMN code SET  DEFAULT CAST('0'::character varying AS integer)"},
       u"INSERT INTO @.child (note) VALUES ('n3'); SELECT code, pg_typeof(code) FROM @.child ORDER BY id",
       {u"0|integer", u"0|integer", u"0|integer"},
       {u"@.child|code|column integer default ('0'::character varying)::integer"}},
      {"rebuild a table changing a type under a default that stays",
       u"child",
       [](Model& m) {
         // Setup drops the view @.v, which would otherwise keep the rebuild from dropping the old
         // table.
         m.Set(u"code", C::Ordinal, 0);
         m.Set(u"code", C::TypeName, UString(u"integer"));
         m.Set(u"code", C::Precision, TDBXValue());
       },
       {},
       {},
       {u"code integer DEFAULT CAST('0'::character varying AS integer)"},
       u"INSERT INTO @.child (note) VALUES ('n3'); SELECT code, pg_typeof(code) FROM @.child ORDER BY id",
       {u"0|integer", u"0|integer", u"0|integer"},
       {u"@.child|code|column integer default ('0'::character varying)::integer"},
       u"DROP VIEW @.v"},
      {"a default whose text holds a carriage return",
       u"child",
       [](Model& m) { m.Set(u"note", C::DefaultValue, UString(u"'a' -- c\r|| '\n;\n'")); },
       {},
       {},
       {},
       u"INSERT INTO @.child (pa) VALUES (NULL); SELECT note FROM @.child ORDER BY id",
       {u"n1", u"n2", u"a\n;\n"},
       {u"@.child|note|column character varying(20) not null collate default default ('a'::text || '\n;\n'::text)"}},
      {"move a table to another schema under a new name",
       u"child",
       [this](Model& m) {
         // Both schema and name change, so the expected definitions move the table and its owned
         // sequence to the second schema.
         m.Table.Values[1] = fx->UB();
         m.Table.Values[2] = UString(u"kid");
       },
       {{u"@.child", u"#.kid"}, {u"@.child_id_seq", u"#.child_id_seq"}},
       {},
       {u"SET SCHEMA #;", u"ALTER TABLE #.child RENAME TO kid"},
       u"SELECT id, note FROM #.kid ORDER BY id",
       {u"1|n1", u"2|n2"}},
      {"rebuild a table into another schema under a new name",
       u"child",
       [this](Model& m) {
         m.Table.Values[1] = fx->UB();
         m.Table.Values[2] = UString(u"kid");
         m.Set(u"amount", C::Ordinal, 0);
       },
       {{u"@.child", u"#.kid"}, {u"@.child_id_seq", u"#.child_id_seq"}},
       {},
       {u"CREATE TABLE #.kid"},
       u"SELECT amount, id, note FROM #.kid ORDER BY id",
       {u"1.50|1|n1", u"2.50|2|n2"},
       {},
       u"DROP VIEW @.v"},
  };
  // The second session also takes the driver's other roads for the
  // catalog reads: statements prepared on the server, rows through a cursor.
  for (const char16_t* quoteChar : {u"False", u"True"}) {
    // The first session's script text is checked against ScriptHas; the second session's quoting
    // makes different text, so only its results are compared.
    bool plain = UStringView(quoteChar) == u"False";
    auto session = plain ? Open({{u"UseQuoteChar", quoteChar}})
                         : Open({{u"UseQuoteChar", quoteChar}, {u"Prepared", u"True"}, {u"FetchAll", u"False"}});
    for (auto& s : scenarios) {
      SCOPED_TRACE(std::string(s.Name) + " with UseQuoteChar=" + ToUtf8(quoteChar));
      // A fresh fixture per scenario, so no change carries over, while the session stays open
      // across all of them.
      fx.reset();
      fx = std::make_unique<fwtest::CatalogFixture>(*pg);
      // Setup runs before the catalog is read, so its objects are part of the definitions before
      // the change.
      if (!s.Setup.empty()) pg->Run(ToUtf8(Expand(s.Setup)));
      auto before = Definitions();
      // parent must keep its rows whatever happens to the table under change.
      auto rowsBefore = pg->Rows(u"SELECT * FROM " + fx->UA() + u".parent ORDER BY 1, 2");
      Model m = Read(*session, fx->UA(), s.Table);
      s.Edit(m);
      UString script = Script(*session, m);
      if (plain) {
        for (auto& part : s.ScriptHas)
          EXPECT_NE(script.find(Expand(part)), UString::npos) << ToUtf8(part) << "\n" << ToUtf8(script);
      }
      // A failing script is reported, and the catalog comparison still runs to show what it left
      // behind.
      try {
        dbxfw::ExecuteScript(*session->Context, script);
      } catch (const dbxfw::TDBXError& e) {
        ADD_FAILURE() << e.what() << "\n" << ToUtf8(script);
      }
      std::vector<UString> expected;
      // Expected state: the old definitions minus the Gone names, with each rename applied as a
      // whole-word replacement in order.
      for (auto d : before) {
        if (std::find(s.Gone.begin(), s.Gone.end(), NameOf(d)) != s.Gone.end()) continue;
        for (auto& [from, to] : s.Renames) d = fwtest::ReplaceWord(d, Expand(from), Expand(to));
        expected.push_back(d);
      }
      for (auto& line : s.Changed) {
        UString d = Expand(line);
        // The key is everything up to and including the second "|". "s.child|x|column integer"
        // gives "s.child|x|", and a matching line is replaced, otherwise the new one is appended.
        UString key = d.substr(0, d.find(u'|', d.find(u'|') + 1) + 1);
        auto same = std::find_if(expected.begin(), expected.end(), [&](auto& e) { return e.starts_with(key); });
        if (same != expected.end())
          *same = d;
        else
          expected.push_back(d);
      }
      ExpectSameDefinitions(Definitions(), expected, script);
      // Compares row counts of parent only, against the count read before the script.
      EXPECT_EQ(pg->Rows(u"SELECT * FROM " + fx->UA() + u".parent ORDER BY 1, 2").size(), rowsBefore.size());
      try {
        EXPECT_EQ(pg->Rows(Expand(s.Check)), s.CheckRows) << ToUtf8(script);
      } catch (const dbxfw::TDBXError& e) {
        ADD_FAILURE() << e.what() << "\n" << ToUtf8(script);
      }
    }
  }
}

// The rebuild copies rows through "TEMP_child", puts amount at attnum 1 and keeps the serial
// sequence attached. After rows 1 and 2, the next default id is 3. The view is dropped after
// reading but before scripting, because it would block dropping the old table.
TEST_F(WriterPg, ARebuildMovesDataAndKeepsTheSerialSequence) {
  auto session = Open();
  Model m = Read(*session, fx->UA(), u"child");
  pg->Run("DROP VIEW " + fx->A + ".v");
  m.Set(u"amount", C::Ordinal, 0);
  UString script = Script(*session, m);
  ASSERT_NE(script.find(u"CREATE TABLE " + fx->UA() + u".\"TEMP_child\""), UString::npos) << ToUtf8(script);
  auto rows = pg->Rows(u"SELECT id, pa, pb, note, amount, parent_id FROM " + fx->UA() + u".child ORDER BY id");
  dbxfw::ExecuteScript(*session->Context, script);
  EXPECT_EQ(pg->Rows(u"SELECT id, pa, pb, note, amount, parent_id FROM " + fx->UA() + u".child ORDER BY id"), rows);
  EXPECT_EQ(pg->Rows(u"SELECT attname FROM pg_attribute WHERE attrelid = CAST(" + fx->LitA() +
                     u" || '.child' AS regclass) AND attnum = 1"),
            (std::vector<UString>{u"amount"}));
  EXPECT_EQ(pg->Query1(u"SELECT pg_get_serial_sequence(" + fx->LitA() + u" || '.child', 'id')"),
            fx->UA() + u".child_id_seq");
  pg->Run("INSERT INTO " + fx->A + ".child (note) VALUES ('n3')");
  EXPECT_EQ(pg->Query1(u"SELECT max(id) FROM " + fx->UA() + u".child"), u"3");
}

// Definitions and relation lists must match before and after, so no TEMP_ table or partial change
// remains once the script throws.
TEST_F(WriterPg, AFailingScriptLeavesNothingHalfDone) {
  // The view on child keeps a rebuild from dropping the old table.
  auto session = Open();
  Model m = Read(*session, fx->UA(), u"child");
  m.Set(u"amount", C::Ordinal, 0);
  auto before = Definitions();
  auto tables = Tables();
  EXPECT_THROW(dbxfw::ExecuteScript(*session->Context, Script(*session, m)), dbxfw::TDBXError);
  EXPECT_EQ(Definitions(), before);
  EXPECT_EQ(Tables(), tables);
  // The connection is out of the failed transaction and takes the next script.
  m = Read(*session, fx->UA(), u"child");
  m.Set(u"note", C::IsNullable, 1);
  dbxfw::ExecuteScript(*session->Context, Script(*session, m));
  EXPECT_EQ(pg->Query1(u"SELECT attnotnull FROM pg_attribute WHERE attrelid = CAST(" + fx->LitA() +
                       u" || '.child' AS regclass) AND attname = 'note'"),
            u"f");
}

// Renames the quoted table "Mixed \"Table\"" to Plain and its column order to select. The other
// columns keep their names and order.
TEST_F(WriterPg, RenamingAQuotedTableInItsSchema) {
  // The driver's connection schema restricts every catalog read: the
  // second schema is read on a connection of its own.
  auto session = Open({}, fx->UB());
  Model m = Read(*session, fx->UB(), u"Mixed \"Table\"");
  m.Table.Values[2] = UString(u"Plain");
  m.Set(u"order", C::ColumnName, UString(u"select"));
  UString script = Script(*session, m);
  dbxfw::ExecuteScript(*session->Context, script);
  EXPECT_EQ(pg->Rows(u"SELECT attname FROM pg_attribute WHERE attrelid = CAST(quote_ident('" + fx->UB() +
                     u"') || '.\"Plain\"' AS regclass) AND attnum > 0 ORDER BY attnum"),
            (std::vector<UString>{u"Col One", u"select", u"line\nbreak"}))
      << ToUtf8(script);
}

// The rebuild re-runs the definitions, so each one must come back identical. The moved column
// leads the rows, so SELECT * starts with 'ä'.
TEST_F(WriterPg, ARebuildRecreatesDefinitionsWithColons) {
  // Array slices, casts and ":" inside strings in the definitions a rebuild
  // runs again: none of them is a parameter.
  std::string t = fx->A + ".odd";
  pg->Run("CREATE TABLE " + t +
          " (id int PRIMARY KEY, lo int, hi int, tags int[], doc jsonb DEFAULT '{\"a:b\": 1}', "
          "\"Größe\" text DEFAULT 'x:y'::text, CHECK (tags[lo:hi] IS NOT NULL))");
  pg->Run("CREATE INDEX odd_doc ON " + t + " ((doc ->> 'a:b'), (tags[lo:hi])) WHERE tags[1:2] <> '{}'");
  pg->Run("INSERT INTO " + t + " VALUES (1, 1, 2, ARRAY[1,2,3], '{\"k\": 1}', 'ä')");
  auto before = Definitions();
  auto session = Open();
  Model m = Read(*session, fx->UA(), u"odd");
  m.Set(u"Größe", C::Ordinal, 0);
  UString script = Script(*session, m);
  try {
    dbxfw::ExecuteScript(*session->Context, script);
  } catch (const dbxfw::TDBXError& e) {
    ADD_FAILURE() << e.what() << "\n" << ToUtf8(script);
  }
  EXPECT_EQ(Definitions(), before) << ToUtf8(script);
  EXPECT_EQ(pg->Rows(u"SELECT * FROM " + fx->UA() + u".odd"), (std::vector<UString>{u"ä|1|1|2|{1,2,3}|{\"k\": 1}"}));
}

// Only price's entry is changed in the expected types; every other column must keep its
// server-side type with its modifiers, and every row must read back the same.
TEST_F(WriterPg, ARebuildKeepsEveryColumnTypeItDoesNotChange) {
  // Types the table model names without their modifiers (or by a name the
  // session cannot resolve) come back as the server had them.
  pg->Run("CREATE DOMAIN \"" + fx->B + "\".pos AS int CHECK (VALUE > 0)");
  std::string t = fx->A + ".typed";
  pg->Run("CREATE TABLE " + t +
          " (id int, ts timestamp(3), b bit(5), tags varchar(20)[], iv interval hour to minute, " +
          "n numeric, c char(3), p \"" + fx->B + "\".pos, price numeric(8,2))");
  pg->Run("INSERT INTO " + t + " VALUES (1, '2024-01-02 03:04:05.123', B'10101', '{a,b}', '01:02', 1.5, 'ab', 7, 2.5)");
  UString types = u"SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = CAST('" +
                  fx->UA() + u".typed' AS regclass) AND attnum > 0 AND NOT attisdropped ORDER BY attname";
  UString rows = u"SELECT id, ts, b, tags, iv, n, c, p, price FROM " + fx->UA() + u".typed";
  auto typesBefore = pg->Rows(types);
  auto rowsBefore = pg->Rows(rows);
  auto session = Open();
  Model m = Read(*session, fx->UA(), u"typed");
  m.Set(u"price", C::Ordinal, 0);
  m.Set(u"price", C::Precision, 10);  // the one type that changes
  UString script = Script(*session, m);
  try {
    dbxfw::ExecuteScript(*session->Context, script);
  } catch (const dbxfw::TDBXError& e) {
    ADD_FAILURE() << e.what() << "\n" << ToUtf8(script);
  }
  for (auto& r : typesBefore)
    if (r == u"price|numeric(8,2)") r = u"price|numeric(10,2)";
  EXPECT_EQ(pg->Rows(types), typesBefore) << ToUtf8(script);
  EXPECT_EQ(pg->Rows(rows), rowsBefore);
}

TEST_F(WriterPg, OlderServersAreAskedOnlyWhatTheyHave) {
  // Collations came with 9.1, identity columns with 10 and generated ones
  // with 12; a rebuild that changes a collated column's type on a server
  // that says it is older runs the catalog texts for that server.
  struct Case {
    const char16_t* version;
    const char16_t* collation;  // of the changed column afterwards
  } cases[] = {{u"9.0.23", u"default"}, {u"9.3.25", u"C"}, {u"9.6.24", u"C"}, {u"11.22", u"C"}};
  for (auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.version));
    fx.reset();
    fx = std::make_unique<fwtest::CatalogFixture>(*pg);
    pg->Run("CREATE TABLE " + fx->A + ".old (a int, t varchar(10) COLLATE \"C\")");
    auto session = Open();
    // The override's ProductVersion stands in for the server's version. The writer below is
    // created on the override, so its catalog texts match that version.
    fwtest::VendorOverride older(*session->Context);
    older.Vendor[u"ProductVersion"] = c.version;
    Model m = Read(*session, fx->UA(), u"old");
    m.Set(u"t", C::Ordinal, 0);
    m.Set(u"t", C::Precision, 20);
    auto writer = dbxfw::TDBXMetaDataWriterFactory::CreateWriter(u"VelmorPostgreSQL", &older);
    UString script;
    writer->MakeSqlAlter(script, u"Tables", m.Table, m.Columns.get());
    try {
      dbxfw::ExecuteScript(*session->Context, script);
    } catch (const dbxfw::TDBXError& e) {
      ADD_FAILURE() << e.what() << "\n" << ToUtf8(script);
    }
    // On 9.0 the collation comes back as default, and on later versions it stays C.
    EXPECT_EQ(pg->Rows(u"SELECT attname, format_type(atttypid, atttypmod), collname FROM pg_attribute JOIN "
                       u"pg_collation co ON co.oid = attcollation WHERE attrelid = CAST('" +
                       fx->UA() + u".old' AS regclass) AND attnum = 1"),
              (std::vector<UString>{u"t|character varying(20)|" + UString(c.collation)}))
        << ToUtf8(script);
  }
}
