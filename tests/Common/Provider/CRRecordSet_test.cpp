#include <gtest/gtest.h>

#include "support/CRFakes.h"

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
    EXPECT_TRUE(f.rs->GetEOF());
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
