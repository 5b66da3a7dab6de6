// DDL the writer makes for changes to the fixture's tables, read and run
// through the driver as the framework does (package and driver loaded by
// this host); pg_get_indexdef() and pg_get_constraintdef(), asked on the
// oracle's own connection before and after, show that nothing was lost
// beyond what the change asks.
#include <gtest/gtest.h>

#include <functional>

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

struct Model {
  TDBXRow Table;
  std::unique_ptr<dbxfw::TDBXTable> Columns;

  TDBXRow& Col(UStringView name) {
    for (auto& r : Columns->Rows())
      if (r.OriginalValue(C::ColumnName).AsString() == name) return r;
    throw std::runtime_error("no such column");
  }
  void Set(UStringView column, size_t field, TDBXValue value) {
    auto& r = Col(column);
    r.Values[field] = std::move(value);
    r.State = TDBXRowState::Modified;
  }
  void Add(UStringView name, UStringView type, TDBXValue def, bool nullable) {
    Columns->InsertRow({TDBXValue(), Table.Values[1], Table.Values[2], UString(name), UString(type), TDBXValue(),
                        TDBXValue(), static_cast<int64_t>(Columns->RowCount() + 1), std::move(def), nullable ? 1 : 0,
                        0});
  }
};

struct Scenario {
  const char* Name;
  UString Table;
  std::function<void(Model&)> Edit;
  std::vector<std::pair<UString, UString>> Renames;  // in the definitions
  std::vector<UString> Gone;                         // objects the change takes away
  std::vector<UString> ScriptHas;
  UString Check;                   // a query on the changed schema ("@" its name)...
  std::vector<UString> CheckRows;  // ...and its rows afterwards
};

struct WriterPg : ::testing::Test {
  std::unique_ptr<fwtest::PqOracle> pg;
  std::unique_ptr<fwtest::CatalogFixture> fx;

  void SetUp() override {
    REQUIRE_PG_CLUSTER();
    pg = std::make_unique<fwtest::PqOracle>();
    fx = std::make_unique<fwtest::CatalogFixture>(*pg);
  }
  void TearDown() override { fx.reset(); }

  // A session whose schema is `schema` (the fixture's first by default).
  std::unique_ptr<fwtest::DriverSession> Open(fwtest::Options options = {}, UString schema = {}) {
    options.emplace_back(u"SchemaName", schema.empty() ? fx->UA() : schema);
    return std::make_unique<fwtest::DriverSession>(options);
  }

  // Every index and constraint definition of the schema: "table|name|def".
  std::vector<UString> Definitions() {
    return pg->Rows(
        u"SELECT t.relname || '|' || c.relname || '|' || pg_get_indexdef(i.indexrelid) FROM pg_index i "
        u"JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_class t ON t.oid = i.indrelid WHERE t.relnamespace = "
        u"CAST(" +
        fx->LitA() +
        u" AS regnamespace) UNION ALL SELECT t.relname || '|' || k.conname || '|' || pg_get_constraintdef(k.oid) "
        u"FROM pg_constraint k JOIN pg_class t ON t.oid = k.conrelid WHERE k.connamespace = CAST(" +
        fx->LitA() + u" AS regnamespace) ORDER BY 1");
  }
  std::vector<UString> Tables() {
    return pg->Rows(u"SELECT relname FROM pg_class WHERE relnamespace = CAST(" + fx->LitA() +
                    u" AS regnamespace) ORDER BY 1");
  }

  // The table's columns as the framework's table model has them, read through the writer's reader.
  static Model Read(fwtest::DriverSession& s, UStringView schema, UStringView table) {
    auto writer = dbxfw::TDBXMetaDataWriterFactory::CreateWriter(u"VelmorPostgreSQL", s.Context.get());
    Model m;
    m.Table.Values = {TDBXValue(), UString(schema), UString(table)};
    m.Table.Original = m.Table.Values;
    m.Columns = writer->MetaDataReader()->FetchColumns(TDBXValue(), UString(schema), UString(table));
    return m;
  }
  static UString Script(fwtest::DriverSession& s, Model& m) {
    auto writer = dbxfw::TDBXMetaDataWriterFactory::CreateWriter(u"VelmorPostgreSQL", s.Context.get());
    UString sql;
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
       {u"7|<null>|f", u"7|<null>|f"}},
      {"drop a column used by indexes and foreign keys",
       u"child",
       [](Model& m) { m.Col(u"pa").State = TDBXRowState::Deleted; },
       {},
       {u"child_desc", u"child_fk", u"child_uq"},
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
       {u"1|integer", u"1|integer"}},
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
         m.Set(u"pb", C::ColumnName, UString(u"x\";\nDROP TABLE parent;\n--"));
         m.Set(u"note", C::ColumnName, UString(u"order"));
         m.Add(u"line\nbreak", u"integer", TDBXValue(), true);
       },
       {{u"pb", u"\"x\"\";\nDROP TABLE parent;\n--\""}, {u"note", u"\"order\""}},
       {},
       {},
       u"SELECT \"x\"\";\nDROP TABLE parent;\n--\", \"order\", \"line\nbreak\" FROM @.child ORDER BY id",
       {u"1|n1|<null>", u"2|n2|<null>"}},
  };
  // The second session also takes the driver's other roads for the
  // catalog reads: statements prepared on the server, rows through a cursor.
  for (const char16_t* quoteChar : {u"False", u"True"}) {
    bool plain = UStringView(quoteChar) == u"False";
    auto session = plain ? Open({{u"UseQuoteChar", quoteChar}})
                         : Open({{u"UseQuoteChar", quoteChar}, {u"Prepared", u"True"}, {u"FetchAll", u"False"}});
    for (auto& s : scenarios) {
      SCOPED_TRACE(std::string(s.Name) + " with UseQuoteChar=" + ToUtf8(quoteChar));
      fx.reset();
      fx = std::make_unique<fwtest::CatalogFixture>(*pg);
      auto before = Definitions();
      auto rowsBefore = pg->Rows(u"SELECT * FROM " + fx->UA() + u".parent ORDER BY 1, 2");
      Model m = Read(*session, fx->UA(), s.Table);
      s.Edit(m);
      UString script = Script(*session, m);
      if (plain) {
        for (auto& part : s.ScriptHas)
          EXPECT_NE(script.find(part), UString::npos) << ToUtf8(part) << "\n" << ToUtf8(script);
      }
      try {
        dbxfw::ExecuteScript(*session->Context, script);
      } catch (const dbxfw::TDBXError& e) {
        ADD_FAILURE() << e.what() << "\n" << ToUtf8(script);
      }
      std::vector<UString> expected;
      for (auto d : before) {
        bool gone = false;
        for (auto& g : s.Gone) gone = gone || d.find(u"|" + g + u"|") != UString::npos;
        if (gone) continue;
        for (auto& [from, to] : s.Renames) d = fwtest::ReplaceWord(d, from, to);
        expected.push_back(d);
      }
      std::sort(expected.begin(), expected.end());
      auto after = Definitions();
      std::sort(after.begin(), after.end());
      EXPECT_EQ(after, expected) << ToUtf8(script);
      EXPECT_EQ(pg->Rows(u"SELECT * FROM " + fx->UA() + u".parent ORDER BY 1, 2").size(), rowsBefore.size());
      UString check = s.Check;
      for (size_t p = check.find(u'@'); p != UString::npos; p = check.find(u'@', p + fx->A.size()))
        check.replace(p, 1, fx->UA());
      EXPECT_EQ(pg->Rows(check), s.CheckRows) << ToUtf8(script);
    }
  }
}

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
