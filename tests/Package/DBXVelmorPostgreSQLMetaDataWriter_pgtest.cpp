// DDL the writer makes for changes to the fixture's tables, run on the
// server in one transaction; pg_get_indexdef() and pg_get_constraintdef()
// before and after show that nothing was lost beyond what the change asks.
#include <gtest/gtest.h>

#include <functional>

#include "CatalogFixture.h"
#include "Framework/DBXMetaDataWriter.h"
#include "Package/DBXVelmorPostgreSQLMetaDataReader.h"
#include "Package/FenwrapPackage.h"

using namespace fenwrap;
using dbxfw::TDBXRow;
using dbxfw::TDBXRowState;
using dbxfw::TDBXValue;
using dbxfw::ToUtf8;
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
};

struct WriterPg : ::testing::Test {
  std::unique_ptr<fwtest::PqContext> pg;
  std::unique_ptr<fwtest::CatalogFixture> fx;

  void SetUp() override {
    REQUIRE_PG_CLUSTER();
    DBXPackageInitialize();
    pg = std::make_unique<fwtest::PqContext>();
    pg->StartTransaction();
    fx = std::make_unique<fwtest::CatalogFixture>(*pg);
  }
  void TearDown() override {
    if (!pg) return;
    pg->Rollback();
    DBXPackageFinalize();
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

  Model Read(UStringView schema, UStringView table) {
    auto writer = dbxfw::TDBXMetaDataWriterFactory::CreateWriter(u"VelmorPostgreSQL", pg.get());
    Model m;
    m.Table.Values = {TDBXValue(), UString(schema), UString(table)};
    m.Table.Original = m.Table.Values;
    m.Columns = writer->MetaDataReader()->FetchColumns(TDBXValue(), UString(schema), UString(table));
    return m;
  }

  UString Script(Model& m) {
    auto writer = dbxfw::TDBXMetaDataWriterFactory::CreateWriter(u"VelmorPostgreSQL", pg.get());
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
       {u"RENAME COLUMN pa TO \"Pa New\""}},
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
       {u"ADD x integer DEFAULT 7 NOT NULL,\n  ADD y text", u"SET NOT NULL", u"DROP NOT NULL", u"SET  DEFAULT"}},
      {"drop a column used by indexes and foreign keys",
       u"child",
       [](Model& m) { m.Col(u"pa").State = TDBXRowState::Deleted; },
       {},
       {u"child_desc", u"child_fk", u"child_uq"},
       {u"-- Cannot recreate the constraint child_desc: the column pa is gone",
        u"-- Cannot recreate the constraint child_fk: the column pa is gone",
        u"-- Cannot recreate the constraint child_uq: the column pa is gone"}},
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
        u"ALTER COLUMN code SET  DEFAULT 0"}},
      {"rename a table outside public",
       u"child",
       [](Model& m) { m.Table.Values[2] = UString(u"kid"); },
       {{u"child", u"kid"}},
       {},
       {u"RENAME TO kid"}},
      {"rebuild a table to move a column, rows kept",
       u"parent",
       [](Model& m) {
         m.Set(u"c", C::Ordinal, 0);
         m.Set(u"a", C::ColumnName, UString(u"A Key"));
       },
       {{u"a", u"\"A Key\""}},
       {},
       {u"CREATE TABLE", u"DROP TABLE"}},
      {"hostile identifiers",
       u"child",
       [](Model& m) {
         m.Set(u"pb", C::ColumnName, UString(u"x\"; DROP TABLE parent; --"));
         m.Set(u"note", C::ColumnName, UString(u"order"));
         m.Add(u"line\nbreak", u"integer", TDBXValue(), true);
       },
       {{u"pb", u"\"x\"\"; DROP TABLE parent; --\""}, {u"note", u"\"order\""}},
       {},
       {}},
  };
  for (const char16_t* quoteChar : {u"False", u"True"}) {
    pg->Vendor[u"UseQuoteChar"] = quoteChar;
    for (auto& s : scenarios) {
      SCOPED_TRACE(std::string(s.Name) + " with UseQuoteChar=" + ToUtf8(quoteChar));
      pg->StartTransaction();
      auto before = Definitions();
      auto rowsBefore = pg->Rows(u"SELECT * FROM " + fx->UA() + u".parent ORDER BY 1, 2");
      Model m = Read(fx->UA(), s.Table);
      s.Edit(m);
      UString script = Script(m);
      if (UStringView(quoteChar) == u"False") {
        for (auto& part : s.ScriptHas)
          EXPECT_NE(script.find(part), UString::npos) << ToUtf8(part) << "\n" << ToUtf8(script);
      }
      try {
        dbxfw::ExecuteScript(*pg, script);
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
      pg->Rollback();
    }
  }
}

TEST_F(WriterPg, ARebuildMovesDataAndKeepsTheSerialSequence) {
  Model m = Read(fx->UA(), u"child");
  pg->Run("DROP VIEW " + fx->A + ".v");
  m.Set(u"amount", C::Ordinal, 0);
  UString script = Script(m);
  ASSERT_NE(script.find(u"CREATE TABLE " + fx->UA() + u".\"TEMP_child\""), UString::npos) << ToUtf8(script);
  auto rows = pg->Rows(u"SELECT id, pa, pb, note, amount, parent_id FROM " + fx->UA() + u".child ORDER BY id");
  dbxfw::ExecuteScript(*pg, script);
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
  Model m = Read(fx->UA(), u"child");
  m.Set(u"amount", C::Ordinal, 0);
  auto before = Definitions();
  auto tables = pg->Rows(u"SELECT relname FROM pg_class WHERE relnamespace = CAST(" + fx->LitA() +
                         u" AS regnamespace) ORDER BY 1");
  EXPECT_THROW(dbxfw::ExecuteScript(*pg, Script(m)), dbxfw::TDBXError);
  EXPECT_EQ(Definitions(), before);
  EXPECT_EQ(pg->Rows(u"SELECT relname FROM pg_class WHERE relnamespace = CAST(" + fx->LitA() +
                     u" AS regnamespace) ORDER BY 1"),
            tables);
}

TEST_F(WriterPg, RenamingAQuotedTableInItsSchema) {
  Model m = Read(fx->UB(), u"Mixed \"Table\"");
  m.Table.Values[2] = UString(u"Plain");
  m.Set(u"order", C::ColumnName, UString(u"select"));
  UString script = Script(m);
  dbxfw::ExecuteScript(*pg, script);
  EXPECT_EQ(pg->Rows(u"SELECT attname FROM pg_attribute WHERE attrelid = CAST(quote_ident('" + fx->UB() +
                     u"') || '.\"Plain\"' AS regclass) AND attnum > 0 ORDER BY attnum"),
            (std::vector<UString>{u"Col One", u"select", u"line\nbreak"}))
      << ToUtf8(script);
}
