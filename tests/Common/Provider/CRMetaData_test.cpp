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
      CopyRecord({1}, {5});
      FMemDataHelper->AppendRecord();
    }
    FMemData->SetToBegin();
    return FMemData.get();
  }
  int tablesCalls = 0;
};

std::vector<std::string> Column(TData* d, int32_t fieldNo) {
  std::vector<std::string> out;
  TDataHelper h(d);
  h.AllocBuffer();
  d->SetToBegin();
  while (h.NextRecord()) out.push_back(Utf16ToUtf8(h.GetFieldValue(fieldNo).AsString()));
  return out;
}

struct Fixture {
  std::unique_ptr<FakeConnection> conn = CRCreate<FakeConnection>();
  std::unique_ptr<FakeMetaData> md = CRCreate<FakeMetaData>();
  TRestrictions r;
  Fixture() { conn->Connect(UString()); }
  TData* Get(const UString& kind) { return md->GetMetaData(conn.get(), nullptr, kind, r); }
};

}  // namespace

TEST(CRMetaData, KindsAndDispatch) {
  Fixture f;
  TData* kinds = f.Get(u"MetaDataKinds");
  EXPECT_EQ(Column(kinds, 1),
            (std::vector<std::string>{"Columns", "ConstraintColumns", "Constraints", "IndexColumns", "Indexes",
                                      "MetaDataKinds", "ProcedureParameters", "Procedures", "Restrictions", "Tables"}));
  f.Get(u"  TaBlEs ");
  EXPECT_EQ(f.md->tablesCalls, 1);
  for (const char16_t* k : {u"databases", u"datatypes", u"users", u"roles", u"userdefinedtypes", u"packages",
                            u"constraintcolumns", u"nonsense", u""}) {
    SCOPED_TRACE(Utf16ToUtf8(k));
    try {
      f.Get(k);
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
  EXPECT_EQ(Column(d, 1), (std::vector<std::string>(4, "columns")));
  EXPECT_EQ(Column(d, 2), (std::vector<std::string>{"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME"}));
  // The advertised restriction name works too.
  f.r.Clear();
  f.r.SetName(u"METADATA_NAME", u"restrictions");
  EXPECT_EQ(Column(f.Get(u"restrictions"), 2), (std::vector<std::string>{"METADATA_NAME"}));
  f.r.Clear();
  auto names = Column(f.Get(u"restrictions"), 1);
  ASSERT_EQ(names.size(), 4u + 5 + 4 + 4 + 4 + 4 + 5 + 4 + 1);
  EXPECT_EQ(names.front(), "Columns");
  EXPECT_EQ(names.back(), "Tables");
  std::vector<UString> list;
  f.md->GetRestrictionsList(list, u" INDEXES");
  EXPECT_EQ(list.size(), 4u);
}

TEST(CRMetaData, ResultLayouts) {
  Fixture f;
  struct Layout {
    void (TCRMetaData::*make)();
    std::string fields;
  } layouts[] = {
      {&TCRMetaData::CreateTablesFields,
       "RECNO:9:0 CATALOG_NAME:1:100 SCHEMA_NAME:1:100 TABLE_NAME:1:100 TABLE_TYPE:9:0"},
      {&TCRMetaData::CreateIndexesFields,
       "TABLE_CATALOG:1:100 TABLE_SCHEMA:1:100 TABLE_NAME:1:100 INDEX_CATALOG:1:100 INDEX_SCHEMA:1:100 "
       "INDEX_NAME:1:100 UNIQUE:9:0"},
      {&TCRMetaData::CreateIndexColumnsFields,
       "RECNO:9:0 CATALOG_NAME:1:100 SCHEMA_NAME:1:100 TABLE_NAME:1:100 INDEX_NAME:1:100 COLUMN_NAME:1:100 "
       "COLUMN_POSITION:9:0 PKEY_NAME:1:100 INDEX_TYPE:9:0 SORT_ORDER:1:1 FILTER:1:6"},
      {&TCRMetaData::CreateConstraintColumnsFields,
       "TABLE_CATALOG:1:100 TABLE_SCHEMA:1:100 TABLE_NAME:1:100 CONSTRAINT_NAME:1:100 COLUMN_NAME:1:100 "
       "COLUMN_POSITION:9:0"},
      {&TCRMetaData::CreateDatabasesFields, "DATABASE_NAME:1:100"},
      {&TCRMetaData::CreateObjectListFields, "RECNO:9:0 CATALOG_NAME:1:100 SCHEMA_NAME:1:100 OBJECT_NAME:1:100"},
  };
  for (const auto& l : layouts) {
    (f.md.get()->*l.make)();
    std::string s;
    TMemData* m = f.md->GetMemData();
    for (int32_t i = 0; i < m->FFields.Count(); ++i) {
      TFieldDesc* fd = m->FFields[i];
      if (i) s += ' ';
      s += Utf16ToUtf8(fd->FName);
      s += ':';
      s += std::to_string(fd->DataType());
      s += ':';
      s += std::to_string(fd->FLength);
      EXPECT_EQ(fd->FFieldNo, i + 1);
      EXPECT_GE(fd->FSize, m->GetBufferSize(fd->DataType(), fd->FLength));
    }
    EXPECT_EQ(s, l.fields);
  }
  f.md->CreateColumnsFields();
  EXPECT_EQ(f.md->GetMemData()->FFields.Count(), 14);
  f.md->CreateProcedureParametersFields();
  EXPECT_EQ(f.md->GetMemData()->FFields.Count(), 14);
  f.md->CreateProceduresFields();
  EXPECT_EQ(f.md->GetMemData()->FFields.Count(), 7);
  f.md->CreateConstraintsFields();
  EXPECT_EQ(f.md->GetMemData()->FFields.Count(), 8);
}

TEST(CRMetaData, RestrictionConditions) {
  Fixture f;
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
  f.md->AddRestrictionCondition(where, u"b", u"x\\y");
  EXPECT_EQ(where, u"a = 1 AND b = 'x\\y'");
  f.conn->GetSQLInfo()->SetStandardConformingStrings(false);
  where.clear();
  f.md->AddRestrictionCondition(where, u"b", u"x\\'y");
  EXPECT_EQ(where, u"b = E'x\\\\''y'");
}

TEST(CRMetaData, CopyRecordTakesTheQueryRowNumber) {
  Fixture f;
  TData* d = f.Get(u"tables");
  EXPECT_EQ(Column(d, 1), (std::vector<std::string>{"1", "2", "3"}));  // RECNO
  EXPECT_EQ(Column(d, 5), (std::vector<std::string>{"1", "2", "3"}));  // TABLE_TYPE from the query's ID
  // The next request closes and reuses the same result table.
  EXPECT_EQ(f.Get(u"tables"), d);
  EXPECT_EQ(d->GetRecordCount(), 3);
}
