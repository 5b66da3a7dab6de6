/*
 * Tests how the PostgreSQL metadata writer turns an edited table model into an ALTER TABLE script.
 * Model holds a table row and its column rows; tests add, insert, delete or change rows, and then
 * compare the SQL text exactly, including blank lines and doubled spaces. The Writer fixture opens
 * a writer on a fake provider context and passes a Model to MakeSqlAlter. ServerObjects puts a
 * result on the context under the key pg_get_indexdef, and ctx.Log holds the queries the writer
 * runs. Together they show when the writer reads the server's indexes, constraints and sequences
 * and what it does with them.
 */
#include "Package/DBXVelmorPostgreSQLMetaDataWriter.h"

#include <gtest/gtest.h>

#include "../Framework/FakeProviderContext.h"

using namespace fenwrap;
using dbxfw::TDBXRowState;
using dbxfw::ToUtf8;

namespace {

// A table model: the table row and its column rows as read, then changed.
struct Model {
  // Values holds slot 0 as null, 1 as the schema and 2 as the name. Original keeps these as read,
  // so a test that edits Values shows the writer a rename or a schema move.
  TDBXRow Table;
  // Uses the column layout of the Columns collection, so the rows match what the writer expects.
  TDBXTable Columns{u"Columns", dbxfw::CollectionColumns(u"Columns")};

  Model(UStringView schema, UStringView name) {
    Table.Values = {TDBXValue(), UString(schema), UString(name)};
    Table.Original = Table.Values;
  }
  // name, type, precision, ordinal, default, nullable
  TDBXRow& Add(UStringView name, UStringView type, TDBXValue precision, int ordinal, UStringView def = u"",
               bool nullable = true) {
    // Fills the row in collection order: null, schema, table, name (3), type (4), precision (5),
    // scale (6, null here), ordinal (7), default (8, null when def is empty), nullable as 1 or 0
    // (9), and a trailing 0.
    return Columns.AddRow({TDBXValue(), Table.Values[1], Table.Values[2], UString(name), UString(type), precision,
                           TDBXValue(), ordinal, def.empty() ? TDBXValue() : TDBXValue(UString(def)), nullable ? 1 : 0,
                           0});
  }
  // Sets one slot, using the indexes listed in Add, and marks the row Modified so that the writer
  // compares it with the values the row had before.
  TDBXRow& Change(size_t row, size_t column, TDBXValue value) {
    auto& r = Columns.Rows()[row];
    r.Values[column] = std::move(value);
    r.State = TDBXRowState::Modified;
    return r;
  }
};

struct Writer : ::testing::Test {
  fwtest::FakeProviderContext ctx;
  std::unique_ptr<TDBXVelmorPostgreSQLMetaDataWriter> writer;

  void SetUp() override {
    writer = std::make_unique<TDBXVelmorPostgreSQLMetaDataWriter>();
    // The fake context is attached before Open, so every query the writer makes goes to ctx.
    writer->SetContext(&ctx);
    writer->Open();
  }
  UString Alter(Model& m) {
    UString sql;
    // The collection name "Tables" and the table row go in together with its column table; the
    // script is written into sql.
    writer->MakeSqlAlter(sql, u"Tables", m.Table, &m.Columns);
    return sql;
  }
  // Objects the server reports for the table (see GetTableObjects).
  void ServerObjects(std::vector<std::vector<TDBXValue>> rows) {
    // Each row is one object and one column it touches (attname). An object on two columns
    // therefore appears twice. In these tests kind 1 rows carry foreign keys, kind 2 a primary
    // key, kind 3 index definitions and kind 4 an owned sequence.
    dbxfw::TDBXTable t(u"", {u"kind", u"name", u"owner_schema", u"owner_table", u"definition", u"refs", u"attname"});
    for (auto& r : rows) t.AddRow(r);
    ctx.Results.emplace_back(u"pg_get_indexdef", t);
  }
};

}  // namespace

TEST_F(Writer, Capabilities) {
  EXPECT_FALSE(writer->IsCatalogsSupported());
  EXPECT_TRUE(writer->IsSchemasSupported());
  EXPECT_FALSE(writer->IsMultipleStatementsSupported());
  EXPECT_FALSE(writer->IsDescendingIndexConstraintsSupported());
  EXPECT_TRUE(writer->IsIndexNamesGlobal());
  // The mask is checked in three ways. A combination of bits it contains (1 | 8192) is accepted,
  // while 2 and 16, which 9197 lacks, are each refused.
  EXPECT_EQ(writer->GetAlterTableSupport(), 9197);
  EXPECT_TRUE(writer->SupportedTableAlteration(1 | 8192));
  EXPECT_FALSE(writer->SupportedTableAlteration(2));
  EXPECT_FALSE(writer->SupportedTableAlteration(16));
  ASSERT_NE(writer->MetaDataReader(), nullptr);
  EXPECT_EQ(writer->MetaDataReader()->GetProductName(), u"VelmorPostgreSQL");
}

// Renames and moves are statements of their own: no empty ALTER TABLE
// (a lone ";" line) before them.
TEST_F(Writer, RenamesAndMovesAloneAreTheirOwnStatementsOnly) {
  struct Case {
    const char16_t* column;  // the column's new name
    const char16_t* schema;  // the table's new schema and name
    const char16_t* table;
    const char16_t* script;
  } cases[] = {
      {u"b", u"s", u"t", u"\nALTER TABLE s.t \n  RENAME COLUMN a TO b;\n\n"},
      {u"a", u"s", u"u", u"\nALTER TABLE s.t RENAME TO u;\n\n"},
      {u"a", u"other", u"t", u"\nALTER TABLE s.t SET SCHEMA other;\n\n"},
      {u"a", u"other", u"u", u"\nALTER TABLE s.t SET SCHEMA other;\nALTER TABLE other.t RENAME TO u;\n\n"},
  };
  // Each case starts from a fresh model. The last case shows the order: the schema moves first, so
  // the rename targets other.t and not s.t.
  for (auto& c : cases) {
    Model m(u"s", u"t");
    m.Add(u"a", u"integer", TDBXValue(), 1);
    // The column changes only when its name differs, so the cases that keep "a" leave its row
    // unmodified.
    if (UStringView(c.column) != u"a") m.Change(0, 3, UString(c.column));
    m.Table.Values[1] = UString(c.schema);
    m.Table.Values[2] = UString(c.table);
    EXPECT_EQ(Alter(m), c.script) << ToUtf8(c.script);
  }
  // Nothing to drop: the server's objects are not even read.
  EXPECT_TRUE(ctx.Log.empty());
}

// Shows how each kind of column edit becomes a subcommand. A default becomes SET or DROP DEFAULT,
// and the nullable flag becomes DROP or SET NOT NULL. A new precision becomes TYPE varchar(20).
// Turning serial into bigserial gives three steps: the old default is dropped, the type becomes
// bigint with a USING cast, and the nextval default is set again inside a cast.
TEST_F(Writer, DefaultNullabilityAndTypeChangesAreSubcommandsPostgreSQLAccepts) {
  Model m(u"s", u"t");
  m.Add(u"a", u"integer", TDBXValue(), 1);
  m.Add(u"b", u"varchar", 10, 2, u"'x'::character varying", false);
  m.Add(u"c", u"varchar", 10, 3);
  m.Add(u"d", u"serial", TDBXValue(), 4, u"nextval('t_d_seq'::regclass)", false);
  // Slot 8 is the default and slot 9 the nullable flag. Row 1 loses its default and becomes
  // nullable, and row 2 gets precision 20 and becomes NOT NULL.
  m.Change(0, 8, UString(u"5"));
  m.Change(1, 8, TDBXValue());
  m.Change(1, 9, 1);
  m.Change(2, 5, 20);
  m.Change(2, 9, 0);
  m.Change(3, 4, UString(u"bigserial"));
  EXPECT_EQ(Alter(m),
            u"\nALTER TABLE s.t\n"
            u"  ALTER COLUMN a SET  DEFAULT 5,\n"
            u"  ALTER COLUMN b DROP DEFAULT,\n"
            u"  ALTER COLUMN b DROP NOT NULL,\n"
            u"  ALTER COLUMN c TYPE varchar(20),\n"
            u"  ALTER COLUMN c SET NOT NULL,\n"
            u"  ALTER COLUMN d DROP DEFAULT,\n"
            u"  ALTER COLUMN d TYPE bigint USING CAST(d AS bigint),\n"
            u"  ALTER COLUMN d SET  DEFAULT CAST(nextval('t_d_seq'::regclass) AS bigint);\n\n");
}

// The deleted row becomes DROP before the ADDs, and the ADDs follow insertion order. "double" is
// written as double precision, and y's precision 10 and scale 2 give numeric(10,2). A default of
// "0" with nullable 0 adds DEFAULT 0 NOT NULL.
TEST_F(Writer, TwoAddedColumnsAndADroppedOne) {
  Model m(u"s", u"t");
  m.Add(u"a", u"integer", TDBXValue(), 1);
  m.Add(u"gone", u"integer", TDBXValue(), 2).State = TDBXRowState::Deleted;
  m.Columns.InsertRow({TDBXValue(), u"s", u"t", u"x", u"double", TDBXValue(), TDBXValue(), 3, TDBXValue(), 1, 0});
  m.Columns.InsertRow({TDBXValue(), u"s", u"t", u"y", u"numeric", 10, 2, 4, u"0", 0, 0});
  EXPECT_EQ(Alter(m),
            u"\nALTER TABLE s.t\n"
            u"  DROP gone,\n"
            u"  ADD x double precision,\n"
            u"  ADD y numeric(10,2) DEFAULT 0 NOT NULL;\n\n");
}

// The column rename is a statement of its own against the old name s.t. The schema move follows,
// and the table rename is last, addressed as other.t.
TEST_F(Writer, TableRenameAndSchemaMoveFollowTheColumnRenames) {
  Model m(u"s", u"t");
  m.Add(u"a", u"integer", TDBXValue(), 1);
  m.Change(0, 3, UString(u"b"));
  m.Table.Values[1] = UString(u"other");
  m.Table.Values[2] = UString(u"u");
  EXPECT_EQ(Alter(m),
            u"\nALTER TABLE s.t \n  RENAME COLUMN a TO b;\n"
            u"ALTER TABLE s.t SET SCHEMA other;\n"
            u"ALTER TABLE other.t RENAME TO u;\n\n");
}

// Quoting is needed for a space, a reserved word ("order", "with"), uppercase letters and a line
// break. A quote inside a name is doubled. plain_1 stays bare. The default change goes into the
// first ALTER TABLE under the old names, and each rename follows as its own statement.
TEST_F(Writer, IdentifiersAreQuotedWhenPostgreSQLNeedsIt) {
  Model m(u"My Schema", u"order");
  m.Add(u"plain_1", u"integer", TDBXValue(), 1);
  m.Add(u"Mixed", u"integer", TDBXValue(), 2);
  m.Add(u"x\"; DROP TABLE t; --", u"integer", TDBXValue(), 3);
  m.Change(0, 3, UString(u"with"));
  m.Change(1, 3, UString(u"line\nbreak"));
  m.Change(2, 8, UString(u"1"));
  EXPECT_EQ(Alter(m),
            u"\nALTER TABLE \"My Schema\".\"order\"\n"
            u"  ALTER COLUMN \"x\"\"; DROP TABLE t; --\" SET  DEFAULT 1;\n"
            u"ALTER TABLE \"My Schema\".\"order\" \n  RENAME COLUMN plain_1 TO \"with\";\n"
            u"ALTER TABLE \"My Schema\".\"order\" \n  RENAME COLUMN \"Mixed\" TO \"line\nbreak\";\n\n");
}

// Only objects that touch the dropped column c are dropped, and before the column: the foreign key
// child_fk in another table and the index t_c_idx. t_a_idx stays. The comments after the drop name
// the lost objects in the reverse of the order in which they were dropped.
TEST_F(Writer, ADroppedColumnTakesItsIndexesAndForeignKeysWithAComment) {
  ServerObjects({
      {1, u"child_fk", u"s", u"child", u"FOREIGN KEY (p) REFERENCES s.t(c) ON DELETE CASCADE", 1, u"c"},
      {3, u"t_c_idx", u"s", u"t", u"CREATE INDEX t_c_idx ON s.t USING btree (c DESC)", 0, u"c"},
      {3, u"t_a_idx", u"s", u"t", u"CREATE INDEX t_a_idx ON s.t USING btree (a)", 0, u"a"},
  });
  Model m(u"s", u"t");
  m.Add(u"a", u"integer", TDBXValue(), 1);
  m.Add(u"c", u"integer", TDBXValue(), 2).State = TDBXRowState::Deleted;
  EXPECT_EQ(Alter(m),
            u"ALTER TABLE s.child DROP CONSTRAINT child_fk;\n"
            u"DROP INDEX s.t_c_idx;\n"
            u"\nALTER TABLE s.t\n  DROP c;\n\n"
            u"-- Cannot recreate the constraint t_c_idx: the column c is gone\n"
            u"-- Cannot recreate the constraint child_fk: the column c is gone\n");
  // Exactly one query is made, for the table's objects, and it is bound to the table's schema and
  // name.
  ASSERT_EQ(ctx.Log.size(), 1u);
  EXPECT_NE(ctx.Log[0].find(u":SCHEMA_NAME=s :TABLE_NAME=t"), UString::npos);
}

TEST_F(Writer, CommentLinesCarryNoLineBreak) {
  // The line break in the object name is removed, so the text after it stays inside the "--"
  // comment.
  ServerObjects({{3, u"evil\nDROP TABLE x;", u"s", u"t", u"CREATE INDEX ...", 0, u"c"}});
  Model m(u"s", u"t");
  m.Add(u"c", u"integer", TDBXValue(), 1).State = TDBXRowState::Deleted;
  UString sql = Alter(m);
  EXPECT_NE(sql.find(u"-- Cannot recreate the constraint evilDROP TABLE x;: the column c is gone\n"), UString::npos);
}

// Slot 7 sends a to the end and b to ordinal 1, and no ALTER can reorder columns, so the table is
// rebuilt. Objects are dropped first, once each despite duplicate rows. A TEMP_t table is created
// in the new order b, parent, Id, and the rows are copied with b cast to varchar(9) and a selected
// into Id. The sequence is released before DROP TABLE, since PostgreSQL drops owned sequences with
// their table. After TEMP_t is renamed back to t, the sequence is owned again and the objects are
// recreated with a renamed to "Id" and t qualified as s.t.
TEST_F(Writer, AMovedColumnRebuildsTheTableAndRecreatesWhatItHad) {
  ServerObjects({
      {1, u"child_fk", u"s", u"child", u"FOREIGN KEY (p) REFERENCES t(a) ON DELETE CASCADE", 1, u"a"},
      {1, u"self_fk", u"s", u"t", u"FOREIGN KEY (parent) REFERENCES t(a) DEFERRABLE", 1, u"a"},
      {1, u"self_fk", u"s", u"t", u"FOREIGN KEY (parent) REFERENCES t(a) DEFERRABLE", 1, u"parent"},
      {2, u"t_pkey", u"s", u"t", u"PRIMARY KEY (a)", 0, u"a"},
      {3, u"t_expr", u"s", u"t",
       u"CREATE INDEX t_expr ON s.t USING btree (lower(parent), a DESC NULLS FIRST) INCLUDE (b) WHERE (a > 0)", 0,
       u"a"},
      {3, u"t_expr", u"s", u"t",
       u"CREATE INDEX t_expr ON s.t USING btree (lower(parent), a DESC NULLS FIRST) INCLUDE (b) WHERE (a > 0)", 0,
       u"b"},
      {4, u"t_a_seq", u"s", u"t_a_seq", TDBXValue(), 0, u"a"},
  });
  Model m(u"s", u"t");
  m.Add(u"a", u"integer", TDBXValue(), 1, u"nextval('s.t_a_seq'::regclass)", false);
  m.Add(u"parent", u"integer", TDBXValue(), 2);
  m.Add(u"b", u"varchar", 5, 3);
  m.Change(0, 3, UString(u"Id"));
  m.Change(0, 7, 3);  // a moves to the end: no ALTER TABLE can do that
  m.Change(2, 7, 1);
  m.Change(2, 5, 9);
  UString sql = Alter(m);
  EXPECT_EQ(sql,
            u"ALTER TABLE s.child DROP CONSTRAINT child_fk;\n"
            u"ALTER TABLE s.t DROP CONSTRAINT self_fk;\n"
            u"ALTER TABLE s.t DROP CONSTRAINT t_pkey;\n"
            u"DROP INDEX s.t_expr;\n"
            u"\n"
            u"CREATE TABLE s.\"TEMP_t\" (\n  b varchar(9),\n  parent integer,\n"
            u"  \"Id\" integer DEFAULT nextval('s.t_a_seq'::regclass) NOT NULL\n);\n"
            u"\n"
            u"INSERT INTO s.\"TEMP_t\"(b,parent,\"Id\")\n  SELECT CAST(b AS varchar(9)),parent,a FROM s.t;\n"
            u"\n"
            u"ALTER SEQUENCE s.t_a_seq OWNED BY NONE;\n"
            u"DROP TABLE s.t;\n"
            u"ALTER TABLE s.\"TEMP_t\" RENAME TO t;\n"
            u"\n"
            u"ALTER SEQUENCE s.t_a_seq OWNED BY s.t.\"Id\";\n"
            u"CREATE INDEX t_expr ON s.t USING btree (lower(parent), \"Id\" DESC NULLS FIRST) INCLUDE (b) "
            u"WHERE (\"Id\" > 0);\n"
            u"ALTER TABLE s.t ADD CONSTRAINT t_pkey PRIMARY KEY (\"Id\");\n"
            u"ALTER TABLE s.child ADD CONSTRAINT child_fk FOREIGN KEY (p) REFERENCES s.t(\"Id\") ON DELETE CASCADE;\n"
            u"ALTER TABLE s.t ADD CONSTRAINT self_fk FOREIGN KEY (parent) REFERENCES s.t(\"Id\") DEFERRABLE;\n");
}

// The rename template's parameters are replaced once: a quoted name that
// holds a parameter's text is left as it is.
TEST_F(Writer, ARebuildRenamesTablesWhoseNamesLookLikeParameters) {
  struct Case {
    const char16_t* schema;
    const char16_t* table;
    const char16_t* rename;
  } cases[] = {
      {u":TABLE_NAME", u"t", u"ALTER TABLE \":TABLE_NAME\".\"TEMP_t\" RENAME TO t;\n"},
      {u"s", u":SCHEMA_NAME", u"ALTER TABLE s.\"TEMP_:SCHEMA_NAME\" RENAME TO \":SCHEMA_NAME\";\n"},
      {u"x :NEW_TABLE_NAME", u"y.:TABLE_NAME",
       u"ALTER TABLE \"x :NEW_TABLE_NAME\".\"TEMP_y.:TABLE_NAME\" RENAME TO \"y.:TABLE_NAME\";\n"},
  };
  // Swapping the ordinals of a and b forces a rebuild. The check is that the final rename keeps
  // schema and table names that contain text such as :TABLE_NAME as they are.
  for (auto& c : cases) {
    Model m(c.schema, c.table);
    m.Add(u"a", u"integer", TDBXValue(), 1);
    m.Add(u"b", u"integer", TDBXValue(), 2);
    m.Change(0, 7, 2);  // a moves after b: a rebuild
    m.Change(1, 7, 1);
    UString sql = Alter(m);
    EXPECT_NE(sql.find(c.rename), UString::npos) << ToUtf8(sql);
  }
}
