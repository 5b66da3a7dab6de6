/*
 * Checks the SQL text the base metadata writer builds with a reader it owns: identifier quoting,
 * data type texts from the reader's create formats, and CREATE and DROP statements for tables,
 * indexes and foreign keys. The fixture moves a Reader into the writer but keeps a raw pointer, so
 * tests can change the quote character afterwards. With a blank quote, plain names come out bare,
 * while reserved words and names with blanks or quotes still get double quotes.
 */
#include "Framework/DBXMetaDataWriter.h"

#include <gtest/gtest.h>

using namespace dbxfw;

namespace {

// Uses the same Quote string as prefix and suffix. It offers two reserved words and three type
// formats, where {0} takes precision and {1} takes scale.
class Reader : public TDBXBaseMetaDataReader {
public:
  UString Quote = u"\"";
  UString GetSqlIdentifierQuotePrefix() override { return Quote; }
  UString GetSqlIdentifierQuoteSuffix() override { return Quote; }
  std::vector<UString> GetReservedWords() override { return {u"SELECT", u"ORDER"}; }
  std::vector<TDBXDataTypeDescription> GetDataTypeDescriptions() override {
    TDBXDataTypeDescription v, n, i;
    v.TypeName = u"varchar";
    v.CreateFormat = u"varchar({0})";
    n.TypeName = u"numeric";
    n.CreateFormat = u"numeric({0},{1})";
    i.TypeName = u"integer";
    i.CreateFormat = u"integer";
    return {v, n, i};
  }
};

struct Fixture : ::testing::Test {
  TDBXBaseMetaDataWriter writer;
  Reader* reader = nullptr;
  void SetUp() override {
    auto r = std::make_unique<Reader>();
    // The pointer is taken before the move and stays valid while the writer owns the reader.
    reader = r.get();
    writer.SetMetaDataReader(std::move(r));
  }
};

}  // namespace

TEST_F(Fixture, DataTypeTexts) {
  struct Case {
    const char16_t* type;
    TDBXValue precision, scale;
    const char16_t* expected;
  } cases[] = {
      {u"varchar", 20, TDBXValue(), u"varchar(20)"},
      {u"VARCHAR", TDBXValue(), TDBXValue(), u"varchar"},
      {u"numeric", 10, 2, u"numeric(10,2)"},
      {u"numeric", 10, TDBXValue(), u"numeric(10)"},
      {u"numeric", TDBXValue(), TDBXValue(), u"numeric"},
      {u"integer", 5, TDBXValue(), u"integer"},
      {u"character varying", TDBXValue(), TDBXValue(), u"character varying"},
      {u"int4[]", TDBXValue(), TDBXValue(), u"int4[]"},
      {u"int); DROP TABLE x; --", TDBXValue(), TDBXValue(), u"\"int); DROP TABLE x; --\""},
  };
  // Type names match ignoring case and come out in the reader's spelling (VARCHAR gives varchar).
  // A missing scale leaves numeric(10), and missing precision drops the parentheses. A format
  // without placeholders ignores precision. Unknown names such as "int4[]" pass through as given,
  // but one holding ")" and ";" is quoted.
  for (auto& c : cases) EXPECT_EQ(writer.MakeSqlDataType(c.type, c.precision, c.scale), c.expected) << ToUtf8(c.type);
}

TEST_F(Fixture, IdentifiersFollowTheReadersQuoteCharacter) {
  EXPECT_EQ(writer.MakeSqlIdentifier(u"name"), u"\"name\"");
  // A quote character inside the name is doubled.
  EXPECT_EQ(writer.MakeSqlIdentifier(u"a\"b"), u"\"a\"\"b\"");
  reader->Quote = u" ";
  EXPECT_EQ(writer.MakeSqlIdentifier(u"Name_1"), u"Name_1");
  EXPECT_EQ(writer.MakeSqlIdentifier(u"order"), u"\"order\"");
  EXPECT_EQ(writer.MakeSqlIdentifier(u"a b"), u"\"a b\"");
  EXPECT_EQ(writer.MakeSqlIdentifier(u"x\";DROP"), u"\"x\"\";DROP\"");
  EXPECT_EQ(writer.MakeSqlObjectName(u"cat", u"s", u"t"), u"cat.s.t");
  // A null catalog and an empty schema are left out of the dotted name.
  EXPECT_EQ(writer.MakeSqlObjectName(TDBXValue(), u"", u"t"), u"t");
}

TEST_F(Fixture, CreateAndDropTexts) {
  reader->Quote = u" ";
  TDBXTable columns(u"Columns", CollectionColumns(u"Columns"));
  // Column b is added first but has ordinal 2, so a comes first in the output. A nullable flag of
  // 0 gives NOT NULL, and b's precision 10 gives varchar(10) with its default 'x'.
  columns.AddRow({TDBXValue(), u"s", u"t", u"b", u"varchar", 10, TDBXValue(), 2, u"'x'", 1, 0});
  columns.AddRow({TDBXValue(), u"s", u"t", u"a", u"integer", TDBXValue(), TDBXValue(), 1, TDBXValue(), 0, 0});
  TDBXRow table;
  table.Values = {TDBXValue(), u"s", u"t"};
  UString sql;
  writer.MakeSqlCreate(sql, u"Tables", table, &columns);
  EXPECT_EQ(sql, u"CREATE TABLE s.t (\n  a integer NOT NULL,\n  b varchar(10) DEFAULT 'x'\n);\n");

  TDBXTable indexColumns(u"IndexColumns", CollectionColumns(u"IndexColumns"));
  indexColumns.AddRow({TDBXValue(), u"s", u"t", u"i", u"b", 2, 0});
  // The index columns are ordered by ordinal, giving a then b. A last value of 0 writes DESC, as
  // for b.
  indexColumns.AddRow({TDBXValue(), u"s", u"t", u"i", u"a", 1, 1});
  TDBXRow index;
  index.Values = {TDBXValue(), u"s", u"t", u"i", TDBXValue(), 0, 1, 1};
  sql.clear();
  writer.MakeSqlCreate(sql, u"Indexes", index, &indexColumns);
  EXPECT_EQ(sql, u"CREATE UNIQUE INDEX i ON s.t (a, b DESC);\n");
  sql.clear();
  writer.MakeSqlDrop(sql, u"Indexes", index);
  EXPECT_EQ(sql, u"DROP INDEX s.i;\n");

  index.Values[4] = u"pk";
  // With the name "pk" and value 5 set to 1, the index becomes a primary key constraint. Both
  // create and drop then go through ALTER TABLE instead of CREATE/DROP INDEX.
  index.Values[5] = 1;
  sql.clear();
  writer.MakeSqlCreate(sql, u"Indexes", index, &indexColumns);
  EXPECT_EQ(sql, u"ALTER TABLE s.t ADD CONSTRAINT pk PRIMARY KEY (a, b DESC);\n");
  sql.clear();
  writer.MakeSqlDrop(sql, u"Indexes", index);
  EXPECT_EQ(sql, u"ALTER TABLE s.t DROP CONSTRAINT pk;\n");

  TDBXTable fkColumns(u"ForeignKeyColumns", CollectionColumns(u"ForeignKeyColumns"));
  // Each row pairs a referencing column with a referenced one in ordinal order, giving (p1, p2)
  // and (a, b).
  fkColumns.AddRow({TDBXValue(), u"s", u"c", u"fk", u"p1", TDBXValue(), u"s", u"t", u"PRIMARY", u"a", 1});
  fkColumns.AddRow({TDBXValue(), u"s", u"c", u"fk", u"p2", TDBXValue(), u"s", u"t", u"PRIMARY", u"b", 2});
  TDBXRow fk;
  fk.Values = {TDBXValue(), u"s", u"c", u"fk"};
  sql.clear();
  writer.MakeSqlCreate(sql, u"ForeignKeys", fk, &fkColumns);
  EXPECT_EQ(sql, u"ALTER TABLE s.c ADD CONSTRAINT fk FOREIGN KEY (p1, p2) REFERENCES s.t (a, b);\n");
}
