/*
 * Tests the metadata provider: how a kind name picks a result builder, the restrictions table, the
 * exact field layout of every result table, how restriction conditions become SQL text, and how
 * rows of a catalog query are copied into a result. FakeMetaData overrides the record-set factory
 * and the tables builder so that GetTables runs a fake three-row query; it also lets a test open a
 * layout and append rows. Fixture connects a fake connection and passes one shared restriction set
 * to every GetMetaData call. Column rewinds a result and reads one field of each row back as
 * UTF-8.
 */
#include <gtest/gtest.h>

#include "Common/Provider/CRMetaData.h"
#include "support/CRFakes.h"

using namespace kw;
using namespace kwtest;

namespace {

struct FakeMetaData : TCRMetaData {
  std::unique_ptr<TCRRecordSet> CreateRecordSet() override { return CRCreate<FakeRecordSet>(); }
  // A catalog query of three rows reshaped into the tables layout.
  TData* GetTables(TRestrictions&) override {
    ++tablesCalls;
    // Order matters here: the result fields are laid out first, then the fake query is opened with
    // rows 1 to 3, then the result is opened, and the query helper gets a buffer before any row is
    // read.
    CreateTablesFields();
    auto* rs = static_cast<FakeRecordSet*>(FRecordSet.get());
    rs->totalRows = 3;
    rs->nextRow = 1;
    rs->SetSQL(u"select id from pg_class");
    rs->Open();
    OpenResult();
    FRecordSetHelper->AllocBuffer();
    while (FRecordSetHelper->NextRecord()) {
      FMemDataHelper->InitRecord();
      // Copies query field 1 (the row id) into result field 5, TABLE_TYPE;
      // CopyRecordTakesTheQueryRowNumber shows that RECNO is filled with 1, 2, 3 as well.
      CopyRecord({1}, {5});
      FMemDataHelper->AppendRecord();
    }
    // Rewinds so that the caller reads from the first copied row.
    FMemData->SetToBegin();
    return FMemData.get();
  }
  // Counts GetTables calls, so the dispatch test can tell that a kind name reached this override.
  int tablesCalls = 0;
  void OpenLayout() { OpenResult(); }
  void AppendRow(const std::vector<Variant>& values) {
    FMemDataHelper->InitRecord();
    // Values go in by position, and field numbers start at 1, so values[0] fills field 1.
    for (size_t i = 0; i < values.size(); ++i) FMemDataHelper->SetFieldValue(static_cast<int32_t>(i) + 1, values[i]);
    FMemDataHelper->AppendRecord();
  }
};

std::vector<std::string> Column(TData* d, int32_t fieldNo) {
  std::vector<std::string> out;
  TDataHelper h(d);
  h.AllocBuffer();
  // Rewinds here, so the same result can be read more than once.
  d->SetToBegin();
  while (h.NextRecord()) out.push_back(Utf16ToUtf8(h.GetFieldValue(fieldNo).AsString()));
  return out;
}

struct Fixture {
  std::unique_ptr<FakeConnection> conn = CRCreate<FakeConnection>();
  std::unique_ptr<FakeMetaData> md = CRCreate<FakeMetaData>();
  TRestrictions r;
  Fixture() { conn->Connect(UString()); }
  // Every call passes the same restrictions r, so a test sets or clears them between calls.
  TData* Get(const UString& kind) { return md->GetMetaData(conn.get(), nullptr, kind, r); }
};

}  // namespace

TEST(CRMetaData, KindsAndDispatch) {
  Fixture f;
  TData* kinds = f.Get(u"MetaDataKinds");
  // Ten kinds, listed in alphabetical order with their display case.
  EXPECT_EQ(Column(kinds, 1),
            (std::vector<std::string>{"Columns", "ConstraintColumns", "Constraints", "IndexColumns", "Indexes",
                                      "MetaDataKinds", "ProcedureParameters", "Procedures", "Restrictions", "Tables"}));
  // The kind is matched ignoring case and surrounding spaces, so "  TaBlEs " reaches GetTables.
  f.Get(u"  TaBlEs ");
  EXPECT_EQ(f.md->tablesCalls, 1);
  // ConstraintColumns is advertised above but still refused, like unknown kinds and the empty
  // string.
  for (const char16_t* k : {u"databases", u"datatypes", u"users", u"roles", u"userdefinedtypes", u"packages",
                            u"constraintcolumns", u"nonsense", u""}) {
    SCOPED_TRACE(Utf16ToUtf8(k));
    try {
      f.Get(k);
      // Reached only when Get raises nothing.
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Unsupported metadata kind");
    }
  }
  EXPECT_THROW(f.Get(u"columns"), ENotSupportedError);  // left to the database's subclass
}

TEST(CRMetaData, Restrictions) {
  Fixture f;
  f.r.SetName(u"METAINFO_NAME", u" Columns ");
  TData* d = f.Get(u"restrictions");
  // One row per restriction of Columns (four of them), each echoing the requested kind trimmed and
  // lower-cased.
  EXPECT_EQ(Column(d, 1), (std::vector<std::string>(4, "columns")));
  EXPECT_EQ(Column(d, 2), (std::vector<std::string>{"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME"}));
  // The advertised restriction name works too.
  f.r.Clear();
  f.r.SetName(u"METADATA_NAME", u"restrictions");
  // With METADATA_NAME set to restrictions, only that kind's single restriction is listed.
  EXPECT_EQ(Column(f.Get(u"restrictions"), 2), (std::vector<std::string>{"METADATA_NAME"}));
  f.r.Clear();
  auto names = Column(f.Get(u"restrictions"), 1);
  // With no restriction every kind's rows are listed: 4+5+4+4+4+4+5+4+1 = 35, from Columns first
  // to Tables last.
  ASSERT_EQ(names.size(), 4u + 5 + 4 + 4 + 4 + 4 + 5 + 4 + 1);
  EXPECT_EQ(names.front(), "Columns");
  EXPECT_EQ(names.back(), "Tables");
  std::vector<UString> list;
  // The kind is matched here with a leading space and in upper case; Indexes has four
  // restrictions.
  f.md->GetRestrictionsList(list, u" INDEXES");
  EXPECT_EQ(list.size(), 4u);
}

// Every layout: names, types, declared lengths and slot sizes (a string of
// n characters takes n + 1 bytes, an integer 4); a row with every text at
// its full length and every integer set reads back unchanged, so no slot
// runs into its neighbour.
TEST(CRMetaData, ResultLayouts) {
  Fixture f;
  // Each entry reads name:type:length:size. In these strings strings have type 1 and integers type
  // 9, so RECNO is an integer in a 4-byte slot.
  const char* recno = "RECNO:9:0:4 ";
  const std::string names100 = "CATALOG_NAME:1:100:101 SCHEMA_NAME:1:100:101 ";
  struct Layout {
    // Pointer to a member layout builder, called on the fake through ->* so that each builder
    // rebuilds the same result table.
    void (TCRMetaData::*make)();
    std::string fields;
  } layouts[] = {
      {&TCRMetaData::CreateMetaDataKindsFields, "METADATA_NAME:1:50:51"},
      {&TCRMetaData::CreateRestrictionsFields, "METADATA_NAME:1:50:51 RESTRICTION_NAME:1:50:51"},
      {&TCRMetaData::CreateTablesFields, recno + names100 + "TABLE_NAME:1:100:101 TABLE_TYPE:9:0:4"},
      {&TCRMetaData::CreateColumnsFields,
       recno + names100 +
           "TABLE_NAME:1:100:101 COLUMN_NAME:1:100:101 COLUMN_POSITION:9:0:4 COLUMN_TYPE:9:0:4 "
           "COLUMN_DATATYPE:9:0:4 COLUMN_TYPENAME:1:50:51 COLUMN_SUBTYPE:9:0:4 COLUMN_LENGTH:9:0:4 "
           "COLUMN_PRECISION:9:0:4 COLUMN_SCALE:9:0:4 COLUMN_NULLABLE:9:0:4"},
      {&TCRMetaData::CreateProceduresFields,
       recno + names100 + "PROC_NAME:1:100:101 PROC_TYPE:9:0:4 IN_PARAMS:9:0:4 OUT_PARAMS:9:0:4"},
      {&TCRMetaData::CreateProcedureParametersFields,
       recno + names100 +
           "PROC_NAME:1:100:101 PARAM_NAME:1:100:101 PARAM_POSITION:9:0:4 PARAM_TYPE:9:0:4 "
           "PARAM_DATATYPE:9:0:4 PARAM_TYPENAME:1:50:51 PARAM_SUBTYPE:9:0:4 PARAM_LENGTH:9:0:4 "
           "PARAM_PRECISION:9:0:4 PARAM_SCALE:9:0:4 PARAM_NULLABLE:9:0:4"},
      {&TCRMetaData::CreateIndexesFields,
       "TABLE_CATALOG:1:100:101 TABLE_SCHEMA:1:100:101 TABLE_NAME:1:100:101 INDEX_CATALOG:1:100:101 "
       "INDEX_SCHEMA:1:100:101 INDEX_NAME:1:100:101 UNIQUE:9:0:4"},
      {&TCRMetaData::CreateIndexColumnsFields,
       recno + names100 +
           "TABLE_NAME:1:100:101 INDEX_NAME:1:100:101 COLUMN_NAME:1:100:101 COLUMN_POSITION:9:0:4 "
           "PKEY_NAME:1:100:101 INDEX_TYPE:9:0:4 SORT_ORDER:1:1:2 FILTER:1:6:7"},
      {&TCRMetaData::CreateConstraintsFields,
       "TABLE_CATALOG:1:100:101 TABLE_SCHEMA:1:100:101 TABLE_NAME:1:100:101 CONSTRAINT_NAME:1:100:101 "
       "CONSTRAINT_TYPE:1:100:101 INDEX_CATALOG:1:100:101 INDEX_SCHEMA:1:100:101 INDEX_NAME:1:100:101"},
      {&TCRMetaData::CreateConstraintColumnsFields,
       "TABLE_CATALOG:1:100:101 TABLE_SCHEMA:1:100:101 TABLE_NAME:1:100:101 CONSTRAINT_NAME:1:100:101 "
       "COLUMN_NAME:1:100:101 COLUMN_POSITION:9:0:4"},
      {&TCRMetaData::CreateDatabasesFields, "DATABASE_NAME:1:100:101"},
      {&TCRMetaData::CreateObjectListFields, recno + names100 + "OBJECT_NAME:1:100:101"},
  };
  for (const auto& l : layouts) {
    (f.md.get()->*l.make)();
    TMemData* m = f.md->GetMemData();
    std::string s;
    for (int32_t i = 0; i < m->FFields.Count(); ++i) {
      TFieldDesc* fd = m->FFields[i];
      s += (i ? " " : "") + Utf16ToUtf8(fd->FName) + ':' + std::to_string(fd->DataType()) + ':' +
           std::to_string(fd->FLength) + ':' + std::to_string(fd->FSize);
      // Field numbers start at 1 and follow the declaration order.
      EXPECT_EQ(fd->FFieldNo, i + 1);
    }
    SCOPED_TRACE(s);
    EXPECT_EQ(s, l.fields);

    f.md->OpenLayout();
    std::vector<Variant> row;
    for (int32_t i = 0; i < m->FFields.Count(); ++i) {
      TFieldDesc* fd = m->FFields[i];
      // Every string is filled to its full declared length with its own letter ('a' + i), and
      // every integer gets 1000 + i. For example, the second Tables field gets 100 'b's, so an
      // overlap with a neighbouring slot would change a value that is read back.
      row.push_back(fd->DataType() == fdtString ? Variant(UString(fd->FLength, static_cast<char16_t>(u'a' + i)))
                                                : Variant(int32_t(1000 + i)));
    }
    f.md->AppendRow(row);
    TDataHelper h(m);
    h.AllocBuffer();
    m->SetToBegin();
    ASSERT_TRUE(h.NextRecord());
    for (int32_t i = 0; i < m->FFields.Count(); ++i)
      EXPECT_EQ(h.GetFieldValue(i + 1).AsString(), row[static_cast<size_t>(i)].AsString()) << "field " << i + 1;
    // Closed so that the next builder can lay out the same table afresh.
    m->Close();
  }
}

TEST(CRMetaData, RestrictionConditions) {
  Fixture f;
  // The conditions consult the connection's SQL info, so the record set needs the connection
  // first.
  f.md->GetRecordSet()->SetConnection(f.conn.get());
  struct Case {
    UString value;
    bool addNull;
    UString op;
    UString where;
  } cases[] = {
      {u"", false, u"=", u""},
      {u"", true, u"=", u"c IS NULL"},
      {u"Emp", false, u"=", u"c = 'Emp'"},
      {u"\"Emp\"", false, u"=", u"c = 'Emp'"},
      {u"O'Brien", false, u"LIKE", u"c LIKE 'O''Brien'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.value));
    f.md->FOperator = c.op;
    UString where;
    f.md->AddRestrictionCondition(where, u"c", c.value, c.addNull);
    EXPECT_EQ(where, c.where);
  }
  UString where = u"a = 1";
  f.md->FOperator = UString(1, u'=');
  // An existing condition is joined with AND; while standard conforming strings are on, a
  // backslash stays single.
  f.md->AddRestrictionCondition(where, u"b", u"x\\y");
  EXPECT_EQ(where, u"a = 1 AND b = 'x\\y'");
  // With standard conforming strings off, backslashes are doubled and the literal gets the E
  // prefix: x\'y becomes E'x\\''y'.
  f.conn->GetSQLInfo()->SetStandardConformingStrings(false);
  where.clear();
  f.md->AddRestrictionCondition(where, u"b", u"x\\'y");
  EXPECT_EQ(where, u"b = E'x\\\\''y'");
}

TEST(CRMetaData, CopyRecordTakesTheQueryRowNumber) {
  Fixture f;
  TData* d = f.Get(u"tables");
  EXPECT_EQ(Column(d, 1), (std::vector<std::string>{"1", "2", "3"}));  // RECNO
  // The query's ids 1..3 land in TABLE_TYPE through CopyRecord({1}, {5}).
  EXPECT_EQ(Column(d, 5), (std::vector<std::string>{"1", "2", "3"}));  // TABLE_TYPE from the query's ID
  // The next request closes and reuses the same result table.
  EXPECT_EQ(f.Get(u"tables"), d);
  // The same table is returned, and its count of 3 shows that the earlier rows were dropped, not
  // kept.
  EXPECT_EQ(d->GetRecordCount(), 3);
}
