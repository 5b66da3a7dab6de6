/*
 * Tests the unsorted row list: navigation over appends, inserts and deletes, record numbers and
 * their cache, bookmarks, refresh iterations, each kind of filter, and the release of item memory
 * and complex values. Most tests compare the list with the expected IDs through ExpectList, which
 * walks the list both ways, checks the count and checks the reported record numbers. RunScript and
 * a randomized model test drive the changes. Several tests count blocks or empty one and rely on a
 * block holding 25 rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Common/RowStore/MemTable.h"
#include "support/MemTableFixture.h"

using namespace kw;
using namespace kwtest;

namespace {

// Two columns: an integer ID and a wide Name of 20.
std::unique_ptr<TMemData> IdTable() { return MakeMemData({{u"ID", fdtInt32}, {u"Name", fdtWideString, 20}}); }

// Name is "n" followed by the ID, so rows differ in both columns.
void Append(TMemData& d, int id) { AppendRow(d, {Variant(id), Variant(u"n" + Utf8ToUtf16(std::to_string(id)))}); }

// Every row reached by walking, with the record number navigation reports.
std::vector<std::pair<int, int>> RowsWithNumbers(TMemData& d) {
  std::vector<std::pair<int, int>> out;
  // The callback pairs each row's ID with the number GetRecordNo reports while standing on that
  // row.
  Walk(d, u"ID", true, [&](const Variant& v) {
    out.emplace_back(v.AsInteger(), d.GetRecordNo());
    return true;
  });
  return out;
}

void ExpectList(TMemData& d, const std::vector<int>& ids) {
  EXPECT_EQ(IntColumn(d, u"ID"), ids);
  // The backward walk must give the same rows reversed, which checks the prior links as well as
  // the next ones.
  std::vector<int> back(ids.rbegin(), ids.rend());
  EXPECT_EQ(IntColumnBackward(d, u"ID"), back);
  EXPECT_EQ(d.GetRecordCount(), static_cast<int>(ids.size()));
  auto rows = RowsWithNumbers(d);
  // Record numbers must run 1, 2, … in walk order with no gap, also under a filter.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].second, static_cast<int>(i) + 1) << "row " << i;
}

// Runs a script of list changes: "A5" appends 5, "F5" inserts 5 at the
// front, "I3:5" inserts 5 before the row 3, "D3" deletes the row 3.
void RunScript(TMemData& d, const std::string& script) {
  std::istringstream in(script);
  std::string op;
  // Tokens are separated by whitespace; the first character picks the operation and the rest is
  // its argument.
  while (in >> op) {
    char kind = op[0];
    std::string arg = op.substr(1);
    if (kind == 'A') {
      Append(d, std::stoi(arg));
    } else if (kind == 'F') {
      // SetToBegin leaves no current row, so the insert goes in front of the first row.
      d.SetToBegin();
      InsertRow(d, {Variant(std::stoi(arg)), Variant(u"f")});
    } else if (kind == 'I') {
      auto colon = arg.find(':');
      // Locate makes the named row current, so InsertRow places the new row before it. A failed
      // ASSERT returns from RunScript only, and the caller's check of the list still runs.
      ASSERT_TRUE(Locate(d, u"ID", std::stoi(arg.substr(0, colon)))) << op;
      InsertRow(d, {Variant(std::stoi(arg.substr(colon + 1))), Variant(u"i")});
    } else if (kind == 'D') {
      // A delete also needs the row to be current first.
      ASSERT_TRUE(Locate(d, u"ID", std::stoi(arg))) << op;
      d.DeleteRecord();
    }
  }
}

}  // namespace

TEST(MemTable, NavigationOverAppendsInsertsAndDeletes) {
  struct Case {
    const char* script;
    std::vector<int> expected;
  } cases[] = {
      {"", {}},
      {"A1", {1}},
      {"A1 A2 A3", {1, 2, 3}},
      {"F1", {1}},
      {"A1 A2 F0", {0, 1, 2}},
      {"A1 A2 A3 I2:10", {1, 10, 2, 3}},
      {"A1 A2 A3 I1:10 I1:11", {10, 11, 1, 2, 3}},
      {"A1 A2 A3 D1", {2, 3}},
      {"A1 A2 A3 D3", {1, 2}},
      {"A1 A2 A3 D2", {1, 3}},
      {"A1 D1", {}},
      {"A1 D1 A2", {2}},
      {"A1 A2 A3 D2 I3:9 A4 D1 F7", {7, 9, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto d = IdTable();
    // Trace of the last script: A1 A2 A3 gives 1 2 3, D2 gives 1 3, I3:9 gives 1 9 3, A4 gives 1 9
    // 3 4, D1 gives 9 3 4, and F7 puts 7 in front.
    RunScript(*d, c.script);
    ExpectList(*d, c.expected);
  }
}

TEST(MemTable, DeleteMovesToTheNeighbour) {
  struct Case {
    int del;
    int expectedCurrent;  // -1: no current row
  } cases[] = {{1, 2}, {2, 3}, {3, 2}};
  // After a delete the following row becomes current when there is one (1 → 2, 2 → 3), and the one
  // before when the last row goes (3 → 2).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.del);
    auto d = IdTable();
    RunScript(*d, "A1 A2 A3");
    ASSERT_TRUE(Locate(*d, u"ID", c.del));
    d->DeleteRecord();
    EXPECT_EQ(CurrentValue(*d, u"ID").AsInteger(), c.expectedCurrent);
  }
  auto d = IdTable();
  RunScript(*d, "A1");
  ASSERT_TRUE(Locate(*d, u"ID", 1));
  // Deleting the only row leaves both BOF and EOF set and no current item.
  d->DeleteRecord();
  EXPECT_TRUE(d->GetBOF());
  EXPECT_TRUE(d->GetEOF());
  EXPECT_EQ(d->GetCurrentItem(), nullptr);
}

TEST(MemTable, EmptyListEdges) {
  auto d = IdTable();
  RecBuf buf(*d);
  EXPECT_TRUE(d->GetBOF());
  EXPECT_TRUE(d->GetEOF());
  // Stepping in either direction on an empty list keeps BOF and EOF both set.
  d->GetNextRecord(buf);
  EXPECT_TRUE(d->GetBOF() && d->GetEOF());
  d->GetPriorRecord(buf);
  EXPECT_TRUE(d->GetBOF() && d->GetEOF());
  d->SetToBegin();
  d->SetToEnd();
  EXPECT_TRUE(d->GetBOF() && d->GetEOF());
  EXPECT_EQ(d->GetRecordNo(), 0);
  // On an empty list SetRecordNo(1) finds nothing and leaves no current item.
  d->SetRecordNo(1);
  EXPECT_EQ(d->GetCurrentItem(), nullptr);
  int32_t n = -1;
  // PrepareRecNoCache reports the row count through its argument, overwriting the -1 with 0.
  d->PrepareRecNoCache(n);
  EXPECT_EQ(n, 0);
  // Walking off either end of a filled list stops there.
  RunScript(*d, "A1 A2");
  d->SetToEnd();
  d->GetNextRecord(buf);
  EXPECT_TRUE(d->GetEOF());
  d->SetToBegin();
  d->GetPriorRecord(buf);
  EXPECT_TRUE(d->GetBOF());
  // After stepping back past the front, one step forward lands on the first row.
  d->GetNextRecord(buf);
  EXPECT_EQ(d->GetRecordNo(), 1);
}

TEST(MemTable, DeleteWithoutACurrentRowKeepsTheRows) {
  auto d = IdTable();
  RunScript(*d, "A1 A2 A3");
  d->SetToBegin();
  // With no current row, as after SetToBegin or SetToEnd, DeleteRecord removes nothing.
  d->DeleteRecord();
  ExpectList(*d, {1, 2, 3});
  d->SetToEnd();
  d->DeleteRecord();
  ExpectList(*d, {1, 2, 3});
}

TEST(MemTable, RecordNumbersFollowAModelList) {
  // Random appends, inserts, deletes and filter switches against a vector.
  auto d = IdTable();
  std::vector<int> model;
  std::mt19937 rng(12345);
  bool filtered = false;
  int next = 1;
  for (int step = 0; step < 1500; ++step) {
    // Ops 0-2 append, 3-5 insert, 6-8 delete and 9 toggles the filter. An empty model always
    // appends, because the other operations need a row to pick.
    int op = static_cast<int>(rng() % 10);
    if (op < 3 || model.empty()) {
      Append(*d, next);
      model.push_back(next++);
    } else if (op < 6) {
      size_t at = rng() % model.size();
      // Under the filter, rows whose ID is a multiple of 3 are hidden and Locate cannot make them
      // current, so the step is skipped.
      if (filtered && model[at] % 3 == 0) continue;  // not reachable by navigation
      ASSERT_TRUE(Locate(*d, u"ID", model[at]));
      InsertRow(*d, {Variant(next), Variant(u"x")});
      // Inserting at index at in the model matches InsertRow placing the new row in front of the
      // current one.
      model.insert(model.begin() + static_cast<ptrdiff_t>(at), next++);
    } else if (op < 9) {
      size_t at = rng() % model.size();
      if (filtered && model[at] % 3 == 0) continue;
      ASSERT_TRUE(Locate(*d, u"ID", model[at]));
      d->DeleteRecord();
      model.erase(model.begin() + static_cast<ptrdiff_t>(at));
    } else {
      filtered = !filtered;
      TFieldDesc* f = d->FieldByName(u"ID");
      // The filter hides every ID divisible by 3, and FilterUpdated makes the list test its rows
      // again.
      if (filtered)
        d->FFilterFunc = [&d, f](void* rec) {
          Variant v;
          d->GetFieldAsVariant(f, rec, v);
          return v.AsInteger() % 3 != 0;
        };
      else
        d->FFilterFunc = nullptr;
      d->FilterUpdated();
    }
    // Compares with the model, hidden rows dropped, every 25 steps and at each of the last 49
    // steps.
    if (step % 25 == 0 || step > 1450) {
      std::vector<int> visible;
      for (int id : model)
        if (!filtered || id % 3 != 0) visible.push_back(id);
      ASSERT_NO_FATAL_FAILURE(ExpectList(*d, visible)) << "step " << step;
    }
  }
}

TEST(MemTable, InsertNearTheFrontShiftsTheOffset) {
  auto d = IdTable();
  for (int i = 1; i <= 100; ++i) Append(*d, i);
  TItemHeader* last = d->GetLastItem();
  int32_t lastOrder = last->Order;
  ASSERT_TRUE(Locate(*d, u"ID", 3));
  InsertRow(*d, {Variant(1000), Variant(u"x")});
  // The rows behind keep their Order and still report numbers one higher.
  EXPECT_EQ(Copy(last->Order), lastOrder);
  d->SetToItem(last);
  EXPECT_EQ(d->GetRecordNo(), 101);
  EXPECT_EQ(d->GetRecordCount(), 101);
  // A change near the end renumbers the tail instead.
  ASSERT_TRUE(Locate(*d, u"ID", 99));
  InsertRow(*d, {Variant(1001), Variant(u"y")});
  d->SetToItem(last);
  // After the insert near the end, the last row reports 102.
  EXPECT_EQ(d->GetRecordNo(), 102);
}

TEST(MemTable, SetRecordNo) {
  auto d = IdTable();
  for (int i = 1; i <= 50; ++i) Append(*d, i * 10);
  struct Case {
    int from;  // record number to stand on first (0: none)
    int to;
    int expectedId;  // -1: position unchanged
  } cases[] = {{0, 1, 10}, {0, 50, 500}, {0, 26, 260}, {40, 38, 380}, {40, 45, 450},
               {5, 3, 30}, {5, 49, 490}, {10, 0, -1},  {10, 51, -1},  {10, -3, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    // Each case starts from SetToBegin, so when from is 0 there is no current row as SetRecordNo
    // runs.
    d->SetToBegin();
    if (c.from) d->SetRecordNo(c.from);
    int before = d->GetRecordNo();
    // Numbers 0, 51 and -3 lie outside 1..50 and must leave the position as it was. Every other
    // number lands on the ID equal to number × 10.
    d->SetRecordNo(c.to);
    if (c.expectedId < 0) {
      EXPECT_EQ(d->GetRecordNo(), before);
    } else {
      EXPECT_EQ(d->GetRecordNo(), c.to);
      EXPECT_EQ(CurrentValue(*d, u"ID").AsInteger(), c.expectedId);
    }
  }
  // With the record-number cache filled, a number past the end leaves no row.
  int32_t n = 0;
  // Filling the cache reports the 50 rows.
  d->PrepareRecNoCache(n);
  EXPECT_EQ(n, 50);
  d->SetRecordNo(17);
  EXPECT_EQ(CurrentValue(*d, u"ID").AsInteger(), 170);
  d->SetRecordNo(60);
  // 60 is past the cached count, so no row becomes current.
  EXPECT_EQ(d->GetCurrentItem(), nullptr);
}

TEST(MemTable, RecordNumberCacheCountsRowsNeverTested) {
  auto d = IdTable();
  for (int i = 1; i <= 5; ++i) Append(*d, i);
  ASSERT_TRUE(Locate(*d, u"ID", 3));
  UpdateCurrent(*d, {Variant(30), Variant(u"t")});  // its filter outcome is reset
  int32_t n = 0;
  // The edited row has no stored filter outcome, yet the cache must still count it: 5 rows, with
  // the edited row at number 3.
  d->PrepareRecNoCache(n);
  EXPECT_EQ(n, 5);
  d->SetRecordNo(3);
  EXPECT_EQ(CurrentValue(*d, u"ID").AsInteger(), 30);
}

TEST(MemTable, RowsOnlySeenByAFetchAreReachedBySetRecordNo) {
  // A record set that delivers its rows in portions when asked.
  class Fetching : public TMemData {
  public:
    // Each Fetch appends ten rows with ID 100 - remaining as remaining counts down from 30, giving
    // 70..79, 80..89 and 90..99. It returns false once nothing remains.
    int remaining = 30;
    int fetches = 0;
    bool Fetch(bool) override {
      if (remaining == 0) return false;
      ++fetches;
      for (int i = 0; i < 10; ++i, --remaining) Append(*this, 100 - remaining);
      return true;
    }
  };
  Fetching d;
  SetupMemData(d, {{u"ID", fdtInt32}, {u"Name", fdtWideString, 20}});
  Append(d, 0);
  d.SetToBegin();
  // Only row 0 exists, so SetRecordNo(25) must fetch. Rows 2-11 hold 70..79 and rows 12-21 hold
  // 80..89, so record 25 is 93 in the third portion, which takes three fetches.
  d.SetRecordNo(25);
  EXPECT_EQ(d.GetRecordNo(), 25);
  EXPECT_EQ(CurrentValue(d, u"ID").AsInteger(), 93);
  EXPECT_EQ(d.fetches, 3);
}

TEST(MemTable, Bookmarks) {
  auto d = IdTable();
  for (int i = 1; i <= 60; ++i) Append(*d, i);
  TRecBookmark b10{}, b40{}, none{}, nil{};
  ASSERT_TRUE(Locate(*d, u"ID", 10));
  d->GetBookmark(&b10);
  ASSERT_TRUE(Locate(*d, u"ID", 40));
  d->GetBookmark(&b40);
  d->SetToBegin();
  d->GetBookmark(&none);
  // With no current row a bookmark carries Order -1. At ID 10 in an unchanged list, Order equals
  // the record number, 10.
  EXPECT_EQ(none.Order, -1);
  EXPECT_EQ(b10.Order, 10);

  d->SetToBookmark(&b10);
  EXPECT_EQ(CurrentValue(*d, u"ID").AsInteger(), 10);
  EXPECT_TRUE(d->BookmarkValid(&b10));
  EXPECT_FALSE(d->BookmarkValid(nullptr));
  EXPECT_FALSE(d->BookmarkValid(&none));

  EXPECT_EQ(d->CompareBookmarks(&b10, &b40), -1);
  EXPECT_EQ(d->CompareBookmarks(&b40, &b10), 1);
  EXPECT_EQ(d->CompareBookmarks(&b10, &b10), 0);
  // A null bookmark compares after any other bookmark and equal to another null one.
  EXPECT_EQ(d->CompareBookmarks(nullptr, &b10), 1);
  EXPECT_EQ(d->CompareBookmarks(&b10, nullptr), -1);
  EXPECT_EQ(d->CompareBookmarks(nullptr, nullptr), 0);
  (void)nil;

  // Rows in front of a bookmarked row deleted: the item is still found.
  for (int id = 1; id <= 5; ++id) {
    ASSERT_TRUE(Locate(*d, u"ID", id));
    d->DeleteRecord();
  }
  // After five deletions in front of it, b40's item is still live and is found directly, now at
  // record 35.
  d->SetToBookmark(&b40);
  EXPECT_EQ(CurrentValue(*d, u"ID").AsInteger(), 40);
  EXPECT_EQ(d->GetRecordNo(), 35);

  // The first block's rows (ids 1..25) gone entirely: its memory is back on
  // the heap, and the stale bookmark falls back to its record number
  // without reading the freed item (the sanitizer build checks this).
  for (int id = 6; id <= 25; ++id) {
    ASSERT_TRUE(Locate(*d, u"ID", id));
    d->DeleteRecord();
  }
  // IDs 1..25 filled the first block, so deleting all of them frees that block and b10's item is
  // no longer live.
  EXPECT_FALSE(d->Blocks().IsLiveItem(b10.Item));
  d->SetToBookmark(&b10);
  // The fallback goes to record 10, which now holds ID 35 because IDs 26..60 remain.
  EXPECT_EQ(d->GetRecordNo(), 10);
  EXPECT_EQ(CurrentValue(*d, u"ID").AsInteger(), 35);
  EXPECT_TRUE(d->BookmarkValid(&b10));  // its record number still exists
  EXPECT_EQ(d->CompareBookmarks(&b10, &b40), -1);
}

TEST(MemTable, BookmarkOfAnEarlierListPositionsByNumber) {
  auto d = IdTable();
  for (int i = 1; i <= 5; ++i) Append(*d, i);
  ASSERT_TRUE(Locate(*d, u"ID", 4));
  TRecBookmark b{};
  d->GetBookmark(&b);
  uint32_t iteration = d->GetRefreshIteration();
  d->Reopen();  // the rows are dropped, a new iteration begins
  EXPECT_GT(d->GetRefreshIteration(), iteration);
  for (int i = 11; i <= 15; ++i) Append(*d, i);
  d->SetToBookmark(&b);
  // The bookmark belongs to an older iteration, so it is resolved by its record number 4, which
  // now holds ID 14.
  EXPECT_EQ(CurrentValue(*d, u"ID").AsInteger(), 14);
}

TEST(MemTable, BookmarkValidUnderAFilter) {
  auto d = IdTable();
  for (int i = 1; i <= 6; ++i) Append(*d, i);
  ASSERT_TRUE(Locate(*d, u"ID", 2));
  TRecBookmark b2{};
  d->GetBookmark(&b2);
  TFieldDesc* f = d->FieldByName(u"ID");
  d->FFilterFunc = [&d, f](void* rec) {
    Variant v;
    d->GetFieldAsVariant(f, rec, v);
    return v.AsInteger() % 2 == 1;
  };
  d->FilterUpdated();
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{1, 3, 5}));
  // The filter hides the row under b2, so the bookmark no longer counts as valid.
  EXPECT_FALSE(d->BookmarkValid(&b2));
}

TEST(MemTable, RefreshIterationCounterRisesPerList) {
  uint32_t before = RefreshIterationCounter.load();
  // The counter is shared by all lists and is already past zero before these two lists are made.
  EXPECT_GE(before, 1u);
  auto a = IdTable();
  auto b = IdTable();
  EXPECT_NE(a->GetRefreshIteration(), b->GetRefreshIteration());
  EXPECT_GT(a->GetRefreshIteration(), before);
  // Bookmarks of one list are stale in another.
  Append(*a, 1);
  Append(*b, 1);
  a->SetToBegin();
  RecBuf buf(*a);
  a->GetNextRecord(buf);
  TRecBookmark ba{};
  a->GetBookmark(&ba);
  // A bookmark records the iteration of its list, which differs from that of any other list.
  EXPECT_NE(ba.RefreshIteration, static_cast<int32_t>(b->GetRefreshIteration()));
}

TEST(MemTable, RefreshIterationsAreUniqueAcrossThreads) {
  // Row lists of different connections start on different threads.
  constexpr int kThreads = 4, kLists = 2000;
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&seen, t] {
      TMemData d;
      for (int i = 0; i < kLists; ++i) {
        // Each InitData starts a new iteration. The test expects 8000 distinct values from four
        // threads, which holds only if the shared counter never hands out a value twice.
        d.InitData();
        seen[static_cast<size_t>(t)].push_back(d.GetRefreshIteration());
      }
    });
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kLists));
}

TEST(MemTable, FilterOutcomeIsCachedPerItem) {
  auto d = IdTable();
  for (int i = 1; i <= 10; ++i) Append(*d, i);
  int calls = 0;
  TFieldDesc* f = d->FieldByName(u"ID");
  d->FFilterFunc = [&](void* rec) {
    ++calls;
    Variant v;
    d->GetFieldAsVariant(f, rec, v);
    return v.AsInteger() > 4;
  };
  d->FilterUpdated();
  // The count is reset after FilterUpdated, so only calls made by later navigation are counted.
  calls = 0;
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(IntColumnBackward(*d, u"ID"), (std::vector<int>{10, 9, 8, 7, 6, 5}));
  EXPECT_EQ(calls, 0);  // FilterUpdated already tested each row once
  ASSERT_TRUE(Locate(*d, u"ID", 6));
  UpdateCurrent(*d, {Variant(2), Variant(u"x")});  // the changed row is tested again
  // Editing 6 to 2 runs the filter exactly once, on that row, and the row leaves the view.
  EXPECT_EQ(calls, 1);
  ExpectList(*d, {5, 7, 8, 9, 10});
}

TEST(MemTable, ComplexValuesAreReleasedOnceOnClose) {
  auto d = MakeMemData({{u"ID", fdtInt32}, {u"Memo", fdtWideMemo}, {u"V", fdtVariant}});
  for (int i = 1; i <= 30; ++i)
    AppendRow(*d, {Variant(i), Variant(u"text " + Utf8ToUtf16(std::to_string(i))), Variant(i * 2)});
  // Hold an extra reference on one row's BLOB: closing must drop exactly
  // the list's own reference.
  ASSERT_TRUE(Locate(*d, u"ID", 7));
  TFieldDesc* memo = d->FieldByName(u"Memo");
  TBlob* blob = BlobInSlot(memo, ItemRecord(d->GetCurrentItem()));
  ASSERT_NE(blob, nullptr);
  // This extra reference keeps the BLOB alive after Close drops the list's own reference.
  blob->AddRef();
  EXPECT_EQ(blob->RefCount(), 2);
  ASSERT_TRUE(Locate(*d, u"ID", 3));
  // Deleting a different row releases that row's BLOB and must not touch row 7's.
  d->DeleteRecord();
  EXPECT_EQ(Column(*d, u"Memo").size(), 29u);
  d->Close();
  EXPECT_EQ(blob->RefCount(), 1);
  // The held BLOB still has its text after the list is closed.
  EXPECT_EQ(blob->GetAsWideString(), u"text 7");
  blob->Release();
  // After Close no block remains.
  EXPECT_EQ(d->Blocks().BlockCount(), 0u);
}

TEST(MemTable, MillionRowsAppendAndWalk) {
  auto d = MakeMemData({{u"ID", fdtInt32}, {u"X", fdtFloat}});
  TFieldDesc* id = d->FieldByName(u"ID");
  TFieldDesc* x = d->FieldByName(u"X");
  RecBuf buf(*d);
  // The same buffer is refilled and appended for every row.
  d->InitRecord(buf);
  constexpr int N = 1000000;
  for (int32_t i = 0; i < N; ++i) {
    double v = i * 0.5;
    d->PutField(id, buf, &i);
    d->PutField(x, buf, &v);
    d->AppendRecord(buf);
  }
  EXPECT_EQ(d->GetRecordCount(), N);
  // One block per 25 rows, not one allocation per row.
  EXPECT_EQ(d->Blocks().BlockCount(), static_cast<size_t>(N / 25));
  d->SetToBegin();
  int32_t expect = 0;
  int64_t sum = 0;
  for (;;) {
    d->GetNextRecord(buf);
    if (d->GetEOF()) break;
    int32_t v = ReadValue<int32_t>(static_cast<uint8_t*>(buf.Get()) + id->FOffset);
    if (v != expect) {
      ADD_FAILURE() << "row " << expect << " holds " << v;
      break;
    }
    sum += v;
    ++expect;
  }
  EXPECT_EQ(expect, N);
  // The IDs 0..N-1 sum to N(N-1)/2.
  EXPECT_EQ(sum, int64_t{N} * (N - 1) / 2);
  d->SetRecordNo(N / 2);
  // IDs start at 0, so record N/2 holds ID N/2 - 1.
  EXPECT_EQ(ReadValue<int32_t>(ItemRecord(d->GetCurrentItem()) + id->FOffset), N / 2 - 1);
}

// A blank record carries no calculated area: setting its fields null must
// stay inside the record (the sanitizer build catches a write past it).
TEST(MemTable, AppendBlankRecordWithCalculatedFields) {
  auto d = MakeMemData({{u"ID", fdtInt32},
                        {u"Calc", fdtInt32, 0, fdkCalculated},
                        {u"Name", fdtWideString, 20},
                        {u"Wide", fdtWideString, 30, fdkCalculated}});
  // The calculated fields give the list a calculated area, which a blank record does not have.
  ASSERT_GT(d->FCalcRecordSize, 0);
  AppendRow(*d, {Variant(1), Variant(), Variant(u"a")});
  d->AppendBlankRecord();
  d->AppendBlankRecord();
  EXPECT_EQ(d->GetRecordCount(), 3);
  // The blank rows have null fields, and IntColumn reports their IDs as -1 here.
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{1, -1, -1}));
  auto names = Column(*d, u"Name");
  EXPECT_TRUE(names[1].IsNull());
  EXPECT_TRUE(names[2].IsNull());
}

TEST(MemTable, UpdateCachedBufferVisitsTheRange) {
  auto d = IdTable();
  for (int i = 1; i <= 5; ++i) Append(*d, i);
  std::vector<int> seen;
  TFieldDesc* id = d->FieldByName(u"ID");
  d->FOnGetCachedBuffer = [&](void* buffer, void* source) {
    EXPECT_EQ(source, nullptr);
    seen.push_back(ReadValue<int32_t>(static_cast<uint8_t*>(buffer) + id->FOffset));
  };
  // Without arguments every row goes to the hook, each with a null source.
  d->UpdateCachedBuffer();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
  seen.clear();
  TItemHeader* second = d->GetFirstItem()->Next;
  // The range runs from the second item to the fourth with both ends included: 2, 3, 4.
  d->UpdateCachedBuffer(second, second->Next->Next);
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 4}));
  seen.clear();
  // Starting at the last item gives just that row.
  d->UpdateCachedBuffer(d->GetLastItem());
  EXPECT_EQ(seen, (std::vector<int>{5}));

  // With a calculated area the hook fills scratch buffers, never items.
  auto c = MakeMemData({{u"ID", fdtInt32}, {u"Calc", fdtInt32, 0, fdkCalculated}});
  AppendRow(*c, {Variant(1)});
  bool called = false;
  c->FOnGetCachedBuffer = [&](void*, void*) { called = true; };
  c->UpdateCachedBuffer();
  EXPECT_FALSE(called);
}

// An edit that makes any kind of filter drop the row takes it out of the
// count and the numbering, with or without cached updates.
TEST(MemTable, EditThatLeavesTheFilterRenumbers) {
  enum Kind { Text, Function, Range, MasterDetail };
  // Each of the eight combinations of cached updates and filter kind runs on its own fresh table.
  for (bool cached : {false, true})
    for (Kind kind : {Text, Function, Range, MasterDetail}) {
      SCOPED_TRACE(std::to_string(kind) + (cached ? " cached" : ""));
      auto d = IdTable();
      for (int i = 1; i <= 12; ++i) Append(*d, i);
      TFieldDesc* id = d->FieldByName(u"ID");
      // Every kind of filter tests the same rule: ID below 5.
      auto below = [&d, id](void* rec) {
        Variant v;
        d->GetFieldAsVariant(id, rec, v);
        return v.AsInteger() < 5;
      };
      switch (kind) {
        case Text: d->SetFilterText(u"ID < 5"); break;
        case Function: d->FFilterFunc = below; break;
        case Range: d->FFilterRangeFunc = below; break;
        case MasterDetail: d->FFilterMDFunc = below; break;
      }
      d->SetCachedUpdates(cached);
      // FilterUpdated applies the chosen filter, leaving only rows 1..4.
      d->FilterUpdated();
      ExpectList(*d, {1, 2, 3, 4});
      ASSERT_TRUE(Locate(*d, u"ID", 2));
      // ID 2 becomes 10, fails the filter, and must drop out of the count and the numbering.
      UpdateCurrent(*d, {Variant(10)});
      ExpectList(*d, {1, 3, 4});
      // A row edited at the front (where the offset moves instead).
      ASSERT_TRUE(Locate(*d, u"ID", 1));
      UpdateCurrent(*d, {Variant(11)});
      ExpectList(*d, {3, 4});
      // An edit the filter keeps changes nothing.
      ASSERT_TRUE(Locate(*d, u"ID", 4));
      UpdateCurrent(*d, {Variant(0)});
      // ID 4 becomes 0 and keeps its place, because the list is not sorted.
      ExpectList(*d, {3, 0});
    }
}
