#include <gtest/gtest.h>

#include "support/CRFakes.h"
#include "support/MemTableFixture.h"

using namespace kw;
using namespace kwtest;

namespace {

template <class RecordSet = FakeRecordSet>
struct BasicFixture {
  std::unique_ptr<FakeConnection> conn = CRCreate<FakeConnection>();
  std::unique_ptr<RecordSet> rs = CRCreate<RecordSet>();
  explicit BasicFixture(int32_t rows, int32_t fetchRows = 25, bool uni = false) {
    conn->Connect(UString());
    rs->SetConnection(conn.get());
    rs->SetSQL(u"select id from t");
    rs->SetProp(propUniDirectional, Variant(uni));
    rs->SetProp(propFetchAll, Variant(false));
    rs->SetProp(propFetchRows, Variant(fetchRows));
    rs->totalRows = rows;
  }
  // Reads forward to the end; returns the ids seen.
  std::vector<int32_t> ReadAll() {
    std::vector<int32_t> ids;
    for (;;) {
      rs->GetNextRecord(nullptr);
      if (rs->GetEOF()) break;
      ids.push_back(rs->IdAt(rs->GetCurrentItem()));
    }
    return ids;
  }
  size_t FreeItems() const {
    size_t n = 0;
    for (TItemHeader* i = rs->Blocks().FirstFree; i; i = i->Next) ++n;
    return n;
  }
};

using Fixture = BasicFixture<>;

std::vector<int32_t> Seq(int32_t from, int32_t to) {
  std::vector<int32_t> v;
  for (int32_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

}  // namespace

TEST(CRRecordSet, BlocksRowsAndCounts) {
  struct Case {
    int32_t rows, fetchRows;
    bool uni;
    std::vector<int32_t> blocks;  // block sizes asked for
    size_t freeAtEnd;
  } cases[] = {
      {60, 25, false, {25, 25, 25}, 15},   {50, 25, false, {25, 25}, 0},
      {3, 1, false, {1, 1, 1}, 0},         {70000, 65535, false, {65535, 65535}, 61070},
      {60, 25, true, {25, 25, 25}, 15},    {5, 0, false, {1, 1, 1, 1, 1}, 0},  // 0 rows per block: one
      {5, -7, false, {1, 1, 1, 1, 1}, 0},                                      // negative: one
      {5, 1 << 20, false, {65535}, 65530},                                     // beyond a block: the largest block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "/" + std::to_string(c.fetchRows) + (c.uni ? " uni" : ""));
    Fixture f(c.rows, c.fetchRows, c.uni);
    f.rs->Open();
    EXPECT_EQ(f.ReadAll(), Seq(1, c.rows));
    EXPECT_EQ(f.rs->blockSizes, c.blocks);
    EXPECT_EQ(f.rs->GetRecordCount(), c.uni ? c.rows : c.rows);
    EXPECT_EQ(f.FreeItems(), c.freeAtEnd);
    if (c.uni) {
      EXPECT_LE(f.rs->Blocks().BlockCount(), 1u);
    }
    f.rs->Close();
    EXPECT_EQ(f.rs->Blocks().BlockCount(), 0u);
  }
}

TEST(CRRecordSet, ForwardOnlyReplacesBlocksAndKeepsNumbering) {
  Fixture f(60, 25, true);
  f.rs->Open();
  for (int i = 0; i < 26; ++i) f.rs->GetNextRecord(nullptr);
  TItemHeader* item = f.rs->GetCurrentItem();
  EXPECT_EQ(f.rs->IdAt(item), 26);
  int32_t order = item->Order, firstOrder = f.rs->GetFirstItem()->Order;  // packed fields
  EXPECT_EQ(order, 26);
  EXPECT_EQ(firstOrder, 26);  // the first block is gone
  EXPECT_TRUE(f.rs->GetFirstItem()->Prev == nullptr);
  f.rs->GetPriorRecord(nullptr);
  EXPECT_TRUE(f.rs->GetBOF());
}

TEST(CRRecordSet, RowSetSizeChangeWhileReading) {
  for (bool uni : {true, false}) {
    SCOPED_TRACE(uni ? "forward-only" : "buffered");
    Fixture f(200, 10, uni);
    f.rs->Open();
    std::vector<int32_t> ids;
    for (int i = 0; i < 15; ++i) {
      f.rs->GetNextRecord(nullptr);
      ids.push_back(f.rs->IdAt(f.rs->GetCurrentItem()));
    }
    f.rs->SetProp(propFetchRows, Variant(int32_t(100)));  // grows the reused block
    for (int i = 0; i < 100; ++i) {
      f.rs->GetNextRecord(nullptr);
      ids.push_back(f.rs->IdAt(f.rs->GetCurrentItem()));
    }
    f.rs->SetProp(propFetchRows, Variant(int32_t(3)));  // and shrinks it
    auto rest = f.ReadAll();
    ids.insert(ids.end(), rest.begin(), rest.end());
    EXPECT_EQ(ids, Seq(1, 200));
    EXPECT_EQ(f.rs->blockSizes[2], 100);
    EXPECT_EQ(f.rs->blockSizes.back(), 3);
  }
}

TEST(CRRecordSet, FetchErrorLeavesNoDanglingItemsAndLosesNoRows) {
  for (bool uni : {false, true}) {
    SCOPED_TRACE(uni ? "forward-only" : "buffered");
    Fixture f(60, 25, uni);
    f.rs->failAtRow = 30;  // inside the second block
    f.rs->Open();
    for (int i = 0; i < 25; ++i) f.rs->GetNextRecord(nullptr);
    EXPECT_THROW(f.rs->GetNextRecord(nullptr), Exception);
    // A failed fetch is no end of the rows: the next step fetches again.
    EXPECT_FALSE(f.rs->GetEOF());
    if (!uni) {
      // The rows read before the failure are intact and linked.
      EXPECT_EQ(f.rs->GetRecordCount(), 25);
      EXPECT_TRUE(f.rs->GetLastItem()->Next == nullptr);
      int n = 0;
      for (TItemHeader* i = f.rs->GetFirstItem(); i; i = i->Next) EXPECT_EQ(f.rs->IdAt(i), ++n);
      EXPECT_EQ(n, 25);
      EXPECT_EQ(f.rs->Blocks().BlockCount(), 1u);
    } else {
      EXPECT_EQ(f.rs->GetFirstItem(), nullptr);
      EXPECT_EQ(f.rs->Blocks().BlockCount(), 0u);
    }
    f.rs->Close();  // walks whatever the list holds (ASan checks it)
  }
}

TEST(CRRecordSet, SwallowedFetchErrorAndCancel) {
  Fixture f(10, 4);
  f.rs->swallowErrors = true;
  f.rs->failAtRow = 6;
  f.rs->Open();
  EXPECT_EQ(f.rs->GetRecordCount(), 4);
  // A swallowed failure reads as the end of the rows; what was read stays.
  EXPECT_EQ(f.ReadAll(), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(f.rs->GetRecordCount(), 4);

  Fixture g(100, 10);
  g.rs->Open();
  g.rs->BreakFetch();
  try {
    g.rs->FetchAll();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Query opening was canceled during data fetching");
  }
  Fixture h(100, 10);
  h.rs->FOnBeforeFetch = [](bool& cancel) { cancel = true; };
  h.rs->Open();
  EXPECT_EQ(h.rs->GetRecordCount(), 0);
  EXPECT_TRUE(h.rs->blockSizes.empty());
}

TEST(CRRecordSet, FetchAllAndOpenFailureRestoresState) {
  Fixture f(60, 25);
  f.rs->SetProp(propFetchAll, Variant(true));
  bool after = false;
  f.rs->FAfterExecFetch = [&](bool ok) { after = ok; };
  f.rs->Open();
  EXPECT_TRUE(after);
  EXPECT_EQ(f.rs->GetRecordCount(), 60);
  EXPECT_EQ(f.rs->Cmd()->GetCursorState(), csFetched);
  f.rs->Close();

  Fixture g(10, 4);
  g.rs->Cmd()->failMode = FakeCommand::fmPlain;
  g.rs->Cmd()->failCount = 1;
  EXPECT_THROW(g.rs->Open(), Exception);
  EXPECT_EQ(g.rs->Cmd()->GetCursorState(), csInactive);
}

TEST(CRRecordSet, FetchPropertiesInteract) {
  Fixture f(0);
  Variant v;
  f.rs->SetProp(propUniDirectional, Variant(true));
  f.rs->SetProp(propFetchAll, Variant(true));
  f.rs->GetProp(propFetchAll, v);
  EXPECT_FALSE(v.AsBoolean());
  f.rs->SetProp(propUniDirectional, Variant(false));
  f.rs->SetProp(propLockFetchAll, Variant(true));
  f.rs->SetProp(propFetchAll, Variant(true));
  f.rs->GetProp(propFetchAll, v);
  EXPECT_FALSE(v.AsBoolean());
  EXPECT_THROW(f.rs->GetProp(propUniDirectional, v), EAssertionFailed);
  EXPECT_TRUE(f.rs->SetProp(propReserved41, Variant(true)));
  for (TPropId id : {propReadOnly, propExtendedFieldsInfo, propDefaultValues, propFullRefresh, propSetFieldsReadOnly}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(f.rs->SetProp(id, Variant(true)));
    ASSERT_TRUE(f.rs->GetProp(id, v));
    EXPECT_TRUE(v.AsBoolean());
  }
  f.rs->SetProp(propKeyFields, Variant(u"a;b"));
  f.rs->GetProp(propKeyFields, v);
  EXPECT_EQ(v.AsString(), u"a;b");
  EXPECT_THROW(f.rs->SetProp(propUsername, Variant(u"x")), EAssertionFailed);
}

TEST(CRRecordSet, UpdatingTableAndKeyFields) {
  Fixture f(1);
  f.rs->SetProp(propFetchAll, Variant(true));
  f.rs->Open();
  auto& tables = f.rs->GetTablesInfo();
  auto* emp = tables.Add();
  emp->SetTableName(u"emp");
  emp->SetTableAlias(u"e");
  tables.Add()->SetTableName(u"dept");
  f.rs->SetProp(propUpdatingTable, Variant(u"E"));
  EXPECT_EQ(f.rs->GetUpdatingTableInfo(), emp);
  f.rs->SetProp(propUpdatingTable, Variant(u"dept"));
  EXPECT_EQ(f.rs->GetUpdatingTableInfo()->GetTableName(), u"dept");
  try {
    f.rs->SetProp(propUpdatingTable, Variant(u"nope"));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Wrong UpdatingTable value - table nope is unknown");
  }
  TFieldDescArray keys;
  f.rs->SetProp(propKeyFields, Variant(u" ID ; id"));
  f.rs->GetKeyFieldDescs(keys);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]->FName, u"ID");
  f.rs->SetProp(propKeyFields, Variant(u"ID,x"));
  try {
    f.rs->GetKeyFieldDescs(keys);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Field ID,x not found");
  }
  f.rs->SetProp(propKeyFields, Variant(u"id"));
  f.rs->DetectKeyGeneratorField();
  EXPECT_EQ(f.rs->GetKeyGeneratorField(), f.rs->FFields[0]);
}

TEST(CRRecordSet, DateMappingBuffers) {
  uint8_t slot[8];
  WriteValue<double>(slot, 2.5);  // 1900-01-01 12:00
  struct Case {
    uint16_t type;
    int64_t expected;  // in the exchange form
  } cases[] = {{fdtDate, 693596}, {fdtTime, 43200000}, {fdtDateTime, 693596LL * 86400000 + 43200000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    void* buf = TCRRecordSet::GetBufForDataMappingConverter(slot, c.type, false, true);
    ASSERT_NE(buf, static_cast<void*>(slot));
    int64_t got = c.type == fdtDateTime ? static_cast<int64_t>(ReadValue<double>(buf)) : ReadValue<int32_t>(buf);
    EXPECT_EQ(got, c.expected);
    uint8_t back[8];
    WriteValue<double>(back, 0.0);
    TCRRecordSet::PutBufAfterDataMappingConverter(buf, back, c.type, false);
    double stored = ReadValue<double>(back);
    if (c.type == fdtDateTime) {
      EXPECT_DOUBLE_EQ(stored, 2.5);
    } else if (c.type == fdtDate) {
      EXPECT_DOUBLE_EQ(stored, 2.0);
    }
    TCRRecordSet::FreeBufForDataMappingConverter(buf, slot);
  }
  EXPECT_EQ(TCRRecordSet::GetBufForDataMappingConverter(slot, fdtInt32, false, true), static_cast<void*>(slot));
}

namespace {

// A scrollable cursor that reuses one fetch block: forward blocks hold the
// rows after those held, backward blocks the rows before them.
struct ScrollingRecordSet : FakeRecordSet {
  bool ReuseFetchBlock() override { return true; }
  void FetchBlock(TBlockHeader* block, bool fetchBack, int32_t& rowsObtained) override {
    blockSizes.push_back(block->ItemCount);
    int32_t from, to;
    if (fetchBack) {
      to = lo - 1;
      from = std::max(1, lo - block->ItemCount);
    } else {
      from = hi + 1;
      to = std::min(totalRows, hi + block->ItemCount);
    }
    rowsObtained = std::max(0, to - from + 1);
    for (int32_t i = 0; i < rowsObtained; ++i) {
      uint8_t* rec = ItemRecord(Blocks().BlockItem(block, i));
      WriteValue<int32_t>(rec + FFields[0]->FOffset, from + i);
      std::memset(rec + FDataSize, 1, static_cast<size_t>(FFields.Count()));
      rec[FDataSize] = 0;
    }
    if (rowsObtained > 0) {
      lo = from;
      hi = to;
    }
  }
  int32_t lo = 1, hi = 0;  // rows the block holds
};

}  // namespace

// Record numbers go on across reused blocks, forward and backward.
TEST(CRRecordSet, ReusedFetchBlocksKeepNumbering) {
  BasicFixture<ScrollingRecordSet> f(12, 5);
  auto& rs = f.rs;
  rs->Open();
  std::vector<std::pair<int32_t, int32_t>> seen, expected;  // (id, record number)
  for (int i = 0; i < 12; ++i) {
    rs->GetNextRecord(nullptr);
    ASSERT_FALSE(rs->GetEOF());
    seen.emplace_back(rs->IdAt(rs->GetCurrentItem()), rs->GetRecordNo());
    expected.emplace_back(i + 1, i + 1);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_LE(rs->Blocks().BlockCount(), 1u);
  rs->Close();

  // Seven rows forward (the block holds 6..10), then back to the start.
  rs->lo = 1;
  rs->hi = 0;
  rs->Open();
  for (int i = 0; i < 7; ++i) rs->GetNextRecord(nullptr);
  seen.clear();
  expected.clear();
  for (int id = 6; id >= 1; --id) {
    rs->GetPriorRecord(nullptr);
    ASSERT_FALSE(rs->GetBOF());
    seen.emplace_back(rs->IdAt(rs->GetCurrentItem()), rs->GetRecordNo());
    expected.emplace_back(id, id);
  }
  EXPECT_EQ(seen, expected);
  rs->GetPriorRecord(nullptr);
  EXPECT_TRUE(rs->GetBOF());
  rs->Close();
  EXPECT_EQ(rs->Blocks().BlockCount(), 0u);
}

// The complex values of a block's unused items are released before the
// items go back to the free list (here: BLOBs made for every item).
TEST(CRRecordSet, UnusedItemsOfABlockReleaseTheirValues) {
  struct Restore {
    std::vector<FakeRecordSet::Field> saved = FakeRecordSet::Layout();
    ~Restore() { FakeRecordSet::Layout() = saved; }
  } restore;
  FakeRecordSet::Layout() = {{u"ID", fdtInt32, 0, false}, {u"Memo", fdtWideMemo, 0, false}};
  struct BlobsForEveryItem : FakeRecordSet {
    void FetchBlock(TBlockHeader* block, bool fetchBack, int32_t& rowsObtained) override {
      for (int i = 0; i < block->ItemCount; ++i) {
        uint8_t* rec = ItemRecord(Blocks().BlockItem(block, i));
        CreateComplexFields(rec, true);
        TBlob* blob = BlobInSlot(FFields[1], rec);
        blob->AddRef();  // watched here
        made.push_back(blob);
      }
      FakeRecordSet::FetchBlock(block, fetchBack, rowsObtained);
    }
    std::vector<TBlob*> made;
  };
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "forward-only" : "buffered");
    BasicFixture<BlobsForEveryItem> f(60, 25, reuse);
    auto& rs = f.rs;
    rs->Open();
    int rows = 0;
    for (;;) {
      rs->GetNextRecord(nullptr);
      if (rs->GetEOF()) break;
      ++rows;
    }
    EXPECT_EQ(rows, 60);
    ASSERT_EQ(rs->made.size(), 75u);
    // The last block: 10 rows, 15 unused items whose BLOBs the row store
    // no longer holds.
    for (size_t i = 60; i < 75; ++i) EXPECT_EQ(rs->made[i]->RefCount(), 1) << "item " << i;
    rs->Close();
    for (TBlob* blob : rs->made) {
      EXPECT_EQ(blob->RefCount(), 1);
      blob->Release();
    }
  }
}

namespace {

// Fields ID (the identity), Name, Dept (another table's), Note (read-only)
// and a calculated one, with their tables set after opening.
struct DetectFixture {
  struct Restore {
    std::vector<FakeRecordSet::Field> saved = FakeRecordSet::Layout();
    ~Restore() { FakeRecordSet::Layout() = saved; }
  } restore;
  std::unique_ptr<Fixture> f;
  TCRTableInfo* emp = nullptr;
  TCRTableInfo* dept = nullptr;
  DetectFixture() {
    FakeRecordSet::Layout() = {{u"ID", fdtInt32, 0, false},
                               {u"Name", fdtString, 20, false},
                               {u"Dept", fdtString, 20, false},
                               {u"Note", fdtString, 20, true}};
    f = std::make_unique<Fixture>(1);
    f->rs->SetProp(propFetchAll, Variant(true));
    f->rs->Open();
    auto& tables = f->rs->GetTablesInfo();
    emp = tables.Add();
    emp->SetTableName(u"emp");
    dept = tables.Add();
    dept->SetTableName(u"dept");
    for (const char16_t* n : {u"ID", u"Name", u"Note"}) Field(n)->FTableInfo = emp;
    Field(u"Dept")->FTableInfo = dept;
    Field(u"ID")->FIsAutoIncrement = true;
  }
  TCRFieldDesc* Field(const char16_t* name) { return static_cast<TCRFieldDesc*>(f->rs->FieldByName(name)); }
  std::string Names(const TFieldDescArray& list) {
    std::string s;
    for (TFieldDesc* d : list) s += (s.empty() ? "" : ",") + Utf16ToUtf8(d->FName);
    return s;
  }
};

}  // namespace

TEST(CRRecordSet, KeyDataAndIdentityFields) {
  DetectFixture d;
  TCRRecordSet& rs = *d.f->rs;
  std::vector<UString> asked;
  rs.FGetDBKeyList = [&](const UString& table, const UString& index) {
    asked.push_back(table + u"/" + index);
    return UString(table == u"dept" ? u"Dept" : u"Name; Nope");
  };
  rs.SetProp(propUpdatingTable, Variant(u"emp"));
  EXPECT_EQ(rs.GetIdentityField(), d.Field(u"ID"));
  TFieldDescArray keys, data;
  rs.GetKeyFieldDescs(keys);
  EXPECT_EQ(d.Names(keys), "ID");  // the identity field alone
  EXPECT_TRUE(asked.empty());
  rs.GetDataFieldDescs(data);
  EXPECT_EQ(d.Names(data), "Name");  // not the identity, another table's or a read-only field
  rs.GetDataFieldDescs(data, true);
  EXPECT_EQ(d.Names(data), "Name,Dept");

  // Another updating table: no identity there, keys from the database,
  // asked once and cached.
  rs.SetProp(propUpdatingTable, Variant(u"dept"));
  EXPECT_EQ(rs.GetIdentityField(), nullptr);
  rs.GetKeyFieldDescs(keys);
  rs.GetKeyFieldDescs(keys);
  EXPECT_EQ(d.Names(keys), "Dept");
  EXPECT_EQ(asked, std::vector<UString>{u"dept/"});
  rs.GetDataFieldDescs(data);
  EXPECT_EQ(d.Names(data), "Dept");

  // Without an identity field the database's key list is used, unknown
  // names skipped; named key fields take precedence and are checked.
  d.Field(u"ID")->FIsAutoIncrement = false;
  rs.SetProp(propUpdatingTable, Variant(u"emp"));
  rs.GetKeyFieldDescs(keys);
  EXPECT_EQ(d.Names(keys), "Name");
  rs.GetDataFieldDescs(data);
  EXPECT_EQ(d.Names(data), "ID,Name");
  rs.SetProp(propKeyFields, Variant(u"Dept;ID"));
  rs.GetKeyFieldDescs(keys);
  EXPECT_EQ(d.Names(keys), "Dept,ID");

  // No updating table (an empty name picks the first), and none at all.
  rs.SetProp(propKeyFields, Variant(u""));
  rs.GetTablesInfo().Clear();
  rs.SetProp(propUpdatingTable, Variant(u""));
  rs.GetKeyFieldDescs(keys);
  EXPECT_TRUE(keys.empty());
  rs.FGetDBKeyList = nullptr;
  rs.SetProp(propUpdatingTable, Variant(u"emp"));  // added as the only, artificial table
  EXPECT_THROW(rs.GetKeyFieldDescs(keys), EAssertionFailed);
}

TEST(CRRecordSet, FieldsReadOnlyOutsideTheUpdatingTable) {
  DetectFixture d;
  TCRRecordSet& rs = *d.f->rs;
  rs.SetProp(propUpdatingTable, Variant(u"emp"));
  d.Field(u"Dept")->FRequired = true;
  rs.SetProp(propSetFieldsReadOnly, Variant(true));
  rs.SetFieldsReadOnly();
  EXPECT_TRUE(d.Field(u"Dept")->FReadOnly);
  EXPECT_FALSE(d.Field(u"Name")->FReadOnly);
  EXPECT_TRUE(d.Field(u"Note")->FReadOnly);  // as it was
  rs.SetProp(propSetFieldsReadOnly, Variant(false));
  rs.SetFieldsReadOnly();
  for (const char16_t* n : {u"ID", u"Name", u"Dept", u"Note"}) EXPECT_FALSE(d.Field(n)->FReadOnly);
  EXPECT_FALSE(d.Field(u"Dept")->FRequired);
}

// A record set reopens without preparing or laying out again: the same
// fields, the rows fetched afresh, the filter and the order applied again.
TEST(CRRecordSet, ReopenKeepsFieldsFilterAndOrder) {
  Fixture f(10, 4);
  f.rs->Open();
  TFieldDesc* id = f.rs->FieldByName(u"ID");
  f.rs->SetFilterText(u"ID > 3");
  f.rs->FilterUpdated();
  f.rs->SetIndexFieldNames(u"ID DESC");
  EXPECT_EQ(f.ReadAll(), (std::vector<int32_t>{10, 9, 8, 7, 6, 5, 4}));
  int reopened = 0;
  f.rs->FOnReopen = [&] { ++reopened; };
  f.rs->Cmd()->executed = 0;
  f.rs->totalRows = 12;  // the table grew meanwhile
  f.rs->nextRow = 1;
  f.rs->Reopen();
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(f.rs->Cmd()->executed, 1);
  EXPECT_EQ(f.rs->FieldByName(u"ID"), id);  // no new layout
  f.rs->SetToBegin();
  EXPECT_EQ(f.ReadAll(), (std::vector<int32_t>{12, 11, 10, 9, 8, 7, 6, 5, 4}));
  EXPECT_EQ(f.rs->GetRecordCount(), 9);
}

// Forward-only delete: the rows behind keep their numbers' sequence, also
// when the deleted row was the last of its block.
TEST(CRRecordSet, ForwardOnlyDelete) {
  Fixture f(12, 5, true);
  int deletes = 0;
  f.rs->FOnDelete = [&] { ++deletes; };
  f.rs->Open();
  auto current = [&] { return std::pair(f.rs->IdAt(f.rs->GetCurrentItem()), f.rs->GetRecordNo()); };
  for (int i = 0; i < 2; ++i) f.rs->GetNextRecord(nullptr);
  f.rs->DeleteRecord();  // row 2, inside the block
  EXPECT_EQ(current(), std::pair(3, 2));
  for (int i = 0; i < 2; ++i) f.rs->GetNextRecord(nullptr);
  EXPECT_EQ(current(), std::pair(5, 4));
  f.rs->DeleteRecord();  // row 5, the last of its block: the next block comes
  EXPECT_EQ(current(), std::pair(6, 4));
  std::vector<std::pair<int32_t, int32_t>> rest;
  for (;;) {
    f.rs->GetNextRecord(nullptr);
    if (f.rs->GetEOF()) break;
    rest.push_back(current());
  }
  EXPECT_EQ(rest, (std::vector<std::pair<int32_t, int32_t>>{{7, 5}, {8, 6}, {9, 7}, {10, 8}, {11, 9}, {12, 10}}));
  EXPECT_EQ(deletes, 2);
}

// Setting an order on a record set that has not read every row reads the
// rest first, so the order covers them all.
TEST(CRRecordSet, SortingFetchesAllRowsFirst) {
  Fixture f(60, 25);
  f.rs->Open();
  EXPECT_EQ(f.rs->GetRecordCount(), 25);
  f.rs->SetIndexFieldNames(u"ID DESC");
  EXPECT_EQ(f.rs->GetRecordCount(), 60);
  EXPECT_EQ(f.rs->Cmd()->GetCursorState(), csFetched);
  std::vector<int32_t> ids = f.ReadAll();
  ASSERT_EQ(ids.size(), 60u);
  EXPECT_EQ(ids.front(), 60);
  EXPECT_EQ(ids.back(), 1);
  f.rs->SetIndexFieldNames(u"");  // back to the fetch order
  f.rs->SetToBegin();
  EXPECT_EQ(f.ReadAll(), Seq(1, 60));
}

// A record set that unprepares once the rows are read keeps its command
// kind and is no longer prepared.
TEST(CRRecordSet, UnprepareAfterFetch) {
  struct Unpreparing : FakeRecordSet {
    bool NeedUnPrepareAfterFetch() override { return true; }
  };
  BasicFixture<Unpreparing> f(7, 5);
  f.rs->Cmd()->FCommandType = ctCursor;
  f.rs->Prepare();
  EXPECT_TRUE(f.rs->FPrepared);
  EXPECT_EQ(f.rs->Cmd()->GetCursorState(), csPrepared);
  f.rs->Open();
  EXPECT_TRUE(f.rs->FPrepared);  // 5 of 7 rows read
  EXPECT_EQ(f.ReadAll(), Seq(1, 7));
  EXPECT_FALSE(f.rs->FPrepared);
  EXPECT_EQ(f.rs->Cmd()->GetCursorState(), csInactive);
  EXPECT_EQ(f.rs->Cmd()->FCommandType, ctCursor);
  f.rs->Close();
  EXPECT_EQ(f.rs->FFields.Count(), 0);  // closed and not prepared: the fields go
}

// Array parameters run the statement as a batch through the record set;
// one row of values runs it once.
TEST(CRRecordSet, BatchExecutionThroughTheRecordSet) {
  Fixture f(0);
  f.rs->SetSQL(u"insert into t values (:a)");
  TParamDesc* a = f.rs->Cmd()->GetParams()->Items(0);
  a->SetValue(Variant::FromArray({Variant(int32_t(1)), Variant(int32_t(2)), Variant(int32_t(3))}));
  FakeLog().clear();
  f.rs->Open();
  EXPECT_EQ(JoinLog(), "begin;exec insert into t values (?);commit");
  auto* batch = static_cast<FakeCommand*>(f.rs->Cmd()->GetBatchCommand());
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->FBatchIters, 3);
  EXPECT_EQ(batch->FBatchOffset, 0);
  f.rs->Close();

  a->Clear();  // one row again
  a->SetValue(Variant(int32_t(7)));
  f.rs->Cmd()->FBatchIters = 9;
  FakeLog().clear();
  f.rs->Open();
  EXPECT_EQ(JoinLog(), "exec insert into t values (?)");
  EXPECT_EQ(f.rs->Cmd()->FBatchIters, 1);
  EXPECT_EQ(f.rs->Cmd()->FBatchOffset, 0);
}

// A result read whole keeps in its last block only the items that hold
// rows; a row added after it takes an item of a block of its own.
TEST(CRRecordSet, AResultReadWholeKeepsOnlyItsRows) {
  for (int32_t rows : {1, 24, 25, 60}) {
    SCOPED_TRACE(rows);
    Fixture f(rows);
    f.rs->SetProp(propFetchAll, Variant(true));
    f.rs->Open();
    EXPECT_EQ(f.FreeItems(), 0u);
    size_t items = 0;
    for (TBlockHeader* b = f.rs->Blocks().FirstBlock; b; b = b->Next) items += kwtest::Copy(b->ItemCount);
    EXPECT_EQ(items, size_t(rows));
    void* rec = nullptr;
    f.rs->AllocRecBuf(rec);
    f.rs->InitRecord(rec);
    WriteValue<int32_t>(static_cast<uint8_t*>(rec) + f.rs->FFields[0]->FOffset, rows + 1);
    f.rs->AppendRecord(rec);
    f.rs->FreeRecBuf(rec);
    f.rs->SetToBegin();
    EXPECT_EQ(f.ReadAll(), Seq(1, rows + 1));
    f.rs->Close();
    EXPECT_EQ(f.rs->Blocks().BlockCount(), 0u);
  }
}

// The first block of a result read whole is as large as the rows that
// arrived, when the set knows they are all of them; else the row-set size.
// The rows read are the same.
TEST(CRRecordSet, AResultReadWholeStartsWithABlockOfTheRowsThatArrived) {
  struct Arrived : FakeRecordSet {
    int32_t RowsArrivedToEnd(int32_t most) override {
      asked.push_back(most);
      return arrived <= most ? arrived : 0;
    }
    int32_t arrived = 0;
    std::vector<int32_t> asked;
  };
  const struct {
    int32_t rows, arrived;
    bool fetchAll;
    std::vector<int32_t> blocks, asked;
  } cases[] = {
      {3, 3, true, {3}, {25}}, {60, 0, true, {25, 25, 25}, {25}}, {30, 30, true, {25, 25}, {25}},
      {1, 1, true, {1}, {25}}, {3, 3, false, {25}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.arrived) + " arrived");
    BasicFixture<Arrived> f(c.rows);
    f.rs->arrived = c.arrived;
    f.rs->SetProp(propFetchAll, Variant(c.fetchAll));
    f.rs->Open();
    EXPECT_EQ(f.ReadAll(), Seq(1, c.rows));
    EXPECT_EQ(f.rs->blockSizes, c.blocks);
    EXPECT_EQ(f.rs->asked, c.asked);
    f.rs->Close();
  }
}
