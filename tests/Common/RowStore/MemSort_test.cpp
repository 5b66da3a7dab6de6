/*
 * Tests how a row list orders its rows from an index field text. It covers parsing that text into
 * sort columns, checking the order against a sorted model, handling nulls and case, and keeping
 * the order through appends, inserts, edits, filters and cached updates. Each test builds a fresh
 * four-column table, sets an order with SetIndexFieldNames and reads the ID column in walk order.
 * Several tests also check that SetRecordNo reaches the row at that place, so record numbers
 * follow the sorted order. Clearing the order brings back the sequence in which the rows were
 * added.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "Common/RowStore/MemCachedUpdates.h"
#include "Common/RowStore/MemSort.h"
#include "Common/RowStore/MemTable.h"
#include "Common/RowStore/MemText.h"
#include "support/MemTableFixture.h"

using namespace kw;
using namespace kwtest;

namespace {

// Four columns: an integer ID, a wide Name of 20, an integer Grp and an ansi "Full Name", whose
// space means an order text can only name it inside brackets.
std::unique_ptr<TMemData> Table() {
  return MakeMemData(
      {{u"ID", fdtInt32}, {u"Name", fdtWideString, 20}, {u"Grp", fdtInt32}, {u"Full Name", fdtString, 10}});
}

// A null name pointer stores a null Name and any negative grp stores a null Grp. Full Name is
// always "x", so it never decides an order.
void Row(TMemData& d, int id, const char16_t* name, int grp) {
  AppendRow(d, {Variant(id), name ? Variant(name) : Variant::Null(), grp < 0 ? Variant::Null() : Variant(grp),
                Variant::FromAnsi("x")});
}

}  // namespace

TEST(MemSort, OrderTextParsing) {
  struct Case {
    const char16_t* text;
    // (field, descending, sort type) per column; empty with an error text
    std::vector<std::tuple<const char16_t*, bool, TSortType>> columns;
    const char16_t* error = nullptr;
  } cases[] = {
      {u"Name DESC; ID", {{u"Name", true, stCaseSensitive}, {u"ID", false, stCaseSensitive}}},
      {u"Name CIS DESC", {{u"Name", true, stCaseInsensitive}}},
      {u"name desc , id bin", {{u"Name", true, stCaseSensitive}, {u"ID", false, stBinary}}},
      {u"Grp ASC CS", {{u"Grp", false, stCaseSensitive}}},
      {u"\"Name\"", {{u"Name", false, stCaseSensitive}}},
      {u"'ID' DESC", {{u"ID", true, stCaseSensitive}}},
      {u"[Full Name] DESC", {{u"Full Name", true, stCaseSensitive}}},
      {u"  ", {}},
      {u"Name;", {{u"Name", false, stCaseSensitive}}},
      {u"Name DESC ASC", {}, u"Invalid IndexFieldNames format!"},
      {u"Name CIS BIN", {}, u"Invalid IndexFieldNames format!"},
      {u"Name FOO", {}, u"Invalid IndexFieldNames format!"},
      {u"Name = ID", {}, u"Invalid IndexFieldNames format!"},
      {u"Name ; ; ID", {}, u"Invalid IndexFieldNames format!"},
      {u"Zzz", {}, u"Field Zzz not found"},
      {u"ID; 'Zz'", {}, u"Field 'Zz' not found"},
  };
  // Each case runs on a fresh table, so an order set by an earlier case cannot affect the next
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    auto d = Table();
    // Error cases must throw with exactly this message, and the message quotes the field name as
    // written, quotes included ('Zz').
    if (c.error) {
      try {
        d->SetIndexFieldNames(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), c.error);
      }
      continue;
    }
    // Field names match without regard to case ("name" finds Name), ASC is the default direction
    // and CS the default sort type. A trailing semicolon is accepted, but an empty column between
    // two separators is not.
    d->SetIndexFieldNames(c.text);
    ASSERT_EQ(d->IndexFieldCount(), static_cast<int>(c.columns.size()));
    for (size_t i = 0; i < c.columns.size(); ++i) {
      const TSortColumn* col = d->GetIndexField(static_cast<int>(i));
      EXPECT_EQ(col->FieldDesc->FName, std::get<0>(c.columns[i]));
      EXPECT_EQ(col->DescendingOrder, std::get<1>(c.columns[i]));
      EXPECT_EQ(col->SortType, std::get<2>(c.columns[i]));
    }
  }
}

TEST(MemSort, SeveralFieldsAgainstAModel) {
  auto d = Table();
  struct R {
    int id;
    std::u16string name;
    bool nameNull;
    int grp;  // -1 null
  };
  std::vector<R> rows;
  // A fixed seed keeps the 3000 rows, and so the expected order, the same on every run.
  std::mt19937 rng(7);
  const char16_t* names[] = {u"anna", u"Anna", u"ANNA", u"bob", u"Bob", u"carl", u"Zoe", u"zoe", u"abe"};
  for (int i = 1; i <= 3000; ++i) {
    // About one name in eleven is null and Grp ranges over -1..3, where -1 means null, so every
    // key sees both nulls and many ties.
    R r{i, names[rng() % 9], rng() % 11 == 0, static_cast<int>(rng() % 5) - 1};
    rows.push_back(r);
    Row(*d, r.id, r.nameNull ? nullptr : r.name.c_str(), r.grp);
  }
  d->SetIndexFieldNames(u"Grp DESC; Name CIS; ID");
  // Model: Grp descending (nulls last), Name case-insensitive ascending
  // (nulls first), then ID.
  std::vector<R> model = rows;
  // The comparator follows the order text column by column, and the final ID key makes every pair
  // of rows distinct.
  std::stable_sort(model.begin(), model.end(), [](const R& a, const R& b) {
    if (a.grp != b.grp) {
      // When exactly one side is null, a comes first only if b is the null one, so nulls sort
      // after every value under DESC.
      if (a.grp < 0 || b.grp < 0) return b.grp < 0;
      return a.grp > b.grp;
    }
    // A null name comes before any non-null name, because ascending order puts nulls first.
    if (a.nameNull != b.nameNull) return a.nameNull;
    if (!a.nameNull) {
      int c = CompareTextOrdinal(a.name, b.name, true);
      if (c != 0) return c < 0;
    }
    return a.id < b.id;
  });
  std::vector<int> expected;
  for (const auto& r : model) expected.push_back(r.id);
  EXPECT_EQ(IntColumn(*d, u"ID"), expected);
  // Record numbers follow the new order.
  d->SetToBegin();
  // SetRecordNo(10) must land on the tenth row of the sorted order, which is expected[9].
  d->SetRecordNo(10);
  EXPECT_EQ(CurrentValue(*d, u"ID").AsInteger(), expected[9]);
}

TEST(MemSort, NullsCaseAndDirection) {
  auto d = Table();
  // Trace for "Name": the null row 2 comes first, then code point order gives "B"(3) < "C"(5) <
  // "a"(4) < "b"(1). Case-insensitively "b" and "B" tie, and ID breaks the tie with 1 before 3.
  Row(*d, 1, u"b", 1);
  Row(*d, 2, nullptr, 2);
  Row(*d, 3, u"B", 3);
  Row(*d, 4, u"a", 4);
  Row(*d, 5, u"C", 5);
  struct Case {
    const char16_t* order;
    std::vector<int> ids;
  } cases[] = {
      {u"Name", {2, 3, 5, 4, 1}},       // code-point order: upper case first
      {u"Name DESC", {1, 4, 5, 3, 2}},  // nulls last when descending
      {u"Name CIS; ID", {2, 4, 1, 3, 5}}, {u"Name CIS DESC; ID DESC", {5, 3, 1, 4, 2}}, {u"Name BIN", {2, 3, 5, 4, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.order));
    d->SetIndexFieldNames(c.order);
    EXPECT_EQ(IntColumn(*d, u"ID"), c.ids);
  }
}

TEST(MemSort, ClearingTheOrderRestoresFetchOrder) {
  auto d = Table();
  // Never sorted: an empty order changes nothing.
  for (int i : {3, 1, 2}) Row(*d, i, u"n", 10 - i);
  d->SetIndexFieldNames(u"");
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{3, 1, 2}));
  d->SetIndexFieldNames(u"ID");
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{1, 2, 3}));
  // Grp holds 10 - ID here (7, 9, 8 for IDs 3, 1, 2), so ascending Grp gives 3, 2, 1.
  d->SetIndexFieldNames(u"Grp");
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{3, 2, 1}));
  // A row added while sorted goes after the fetched rows.
  Row(*d, 0, u"n", 0);
  // Row 0 has Grp 0, so the sorted view shows it first. Once the order is cleared it goes back to
  // the end as the fourth added row.
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{0, 3, 2, 1}));
  d->SetIndexFieldNames(u"");
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{3, 1, 2, 0}));
  EXPECT_EQ(d->GetRecordCount(), 4);
  d->SetToBegin();
  // Record 4 is that row again, so after clearing, the numbering follows the order in which rows
  // were added.
  d->SetRecordNo(4);
  EXPECT_EQ(CurrentValue(*d, u"ID").AsInteger(), 0);
}

// Rows a filter hid when the order was first saved still go back to
// their fetched place.
TEST(MemSort, FetchOrderIncludesRowsHiddenByAFilter) {
  auto d = Table();
  // The filter is set before any row exists, so row 1 is hidden from the moment it is appended.
  d->SetFilterText(u"ID <> 1");
  d->FilterUpdated();
  for (int i : {3, 1, 2, 4}) Row(*d, i, u"n", 0);
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{3, 2, 4}));
  d->SetIndexFieldNames(u"ID DESC");
  d->SetFilterText(u"");
  d->FilterUpdated();
  // With the filter gone, row 1 appears at its sorted place under ID DESC.
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{4, 3, 2, 1}));
  d->SetIndexFieldNames(u"");
  // Clearing the order puts row 1 back between 3 and 2, where it was added.
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{3, 1, 2, 4}));
}

TEST(MemSort, InsertAndUpdateLandInPlace) {
  auto d = Table();
  for (int i = 1; i <= 9; ++i) Row(*d, i * 10, u"n", 0);
  d->SetIndexFieldNames(u"ID DESC");
  // Appended and inserted rows move to their sorted place.
  Row(*d, 55, u"n", 0);
  // Row 90 is current, so in an unsorted list the insert would go in front of it. Under the sort,
  // 5 moves to the end instead.
  ASSERT_TRUE(Locate(*d, u"ID", 90));
  InsertRow(*d, {Variant(5), Variant(u"n"), Variant(0), Variant::FromAnsi("x")});
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{90, 80, 70, 60, 55, 50, 40, 30, 20, 10, 5}));
  ASSERT_TRUE(Locate(*d, u"ID", 20));
  // Changing 20 to 75 moves the edited row up to third place, and it stays the current row (record
  // 3).
  UpdateCurrent(*d, {Variant(75)});
  EXPECT_EQ(d->GetRecordNo(), 3);
  EXPECT_EQ(CurrentValue(*d, u"ID").AsInteger(), 75);
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{90, 80, 75, 70, 60, 55, 50, 40, 30, 10, 5}));
}

TEST(MemSort, SortThenFilter) {
  auto d = Table();
  // Grp is ID % 4, so the filter keeps Grp 2 (10, 14, 18) and Grp 3 (7, 11, 15, 19). Ascending
  // Grp, then descending ID, gives the expected list, and record 4 is the first Grp 3 row, 19.
  for (int i = 1; i <= 20; ++i) Row(*d, i, u"n", i % 4);
  d->SetIndexFieldNames(u"Grp; ID DESC");
  d->SetFilterText(u"Grp >= 2 AND ID > 6");
  d->FilterUpdated();
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{18, 14, 10, 19, 15, 11, 7}));
  EXPECT_EQ(d->GetRecordCount(), 7);
  d->SetToBegin();
  d->SetRecordNo(4);
  EXPECT_EQ(CurrentValue(*d, u"ID").AsInteger(), 19);
}

TEST(MemSort, LargeOrderedAndReversedInputs) {
  for (bool reversed : {false, true}) {
    auto d = Table();
    const int n = 20000;
    // The first pass adds the IDs already ascending and the second strictly descending. Grp is
    // equal everywhere, so the order rests on the second key alone.
    for (int i = 0; i < n; ++i) Row(*d, reversed ? n - i : i + 1, u"n", 1);
    d->SetIndexFieldNames(u"Grp; ID");  // all-equal first key
    auto ids = IntColumn(*d, u"ID");
    ASSERT_EQ(ids.size(), static_cast<size_t>(n));
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(ids.front(), 1);
  }
}

// A row inserted anywhere, the front included, lands at its sorted place.
TEST(MemSort, InsertAtTheBeginningIsPlaced) {
  struct Case {
    const char16_t* order;
    int id;
    std::vector<int> expected;
  } cases[] = {
      {u"ID", 10, {1, 2, 3, 4, 10}},      {u"ID", 0, {0, 1, 2, 3, 4}},      {u"ID", 3, {1, 2, 3, 3, 4}},
      {u"ID DESC", 10, {10, 4, 3, 2, 1}}, {u"ID DESC", 0, {4, 3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.order) + " " + std::to_string(c.id));
    auto d = Table();
    for (int i : {3, 1, 4, 2}) Row(*d, i, u"n", 0);
    d->SetIndexFieldNames(c.order);
    // SetToBegin leaves no current row, so InsertRow has no row to go in front of. The new row
    // must still reach its sorted place and become current.
    d->SetToBegin();
    InsertRow(*d, {Variant(c.id), Variant(u"n"), Variant(0), Variant::FromAnsi("x")});
    EXPECT_EQ(CurrentValue(*d, u"ID").AsInteger(), c.id);
    EXPECT_EQ(IntColumn(*d, u"ID"), c.expected);
    // Walking backward checks that the links in the other direction were rebuilt as well.
    EXPECT_EQ(IntColumnBackward(*d, u"ID"), std::vector<int>(c.expected.rbegin(), c.expected.rend()));
  }
  // Inserted before a row it does not belong in front of.
  auto d = Table();
  for (int i : {1, 2, 3, 4}) Row(*d, i, u"n", 0);
  d->SetIndexFieldNames(u"ID");
  ASSERT_TRUE(Locate(*d, u"ID", 2));
  // With 2 current, an unsorted insert of 7 would go in front of 2. Sorted, it lands last at
  // record 5.
  InsertRow(*d, {Variant(7), Variant(u"n"), Variant(0), Variant::FromAnsi("x")});
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{1, 2, 3, 4, 7}));
  d->SetToBegin();
  d->SetRecordNo(5);
  EXPECT_EQ(CurrentValue(*d, u"ID").AsInteger(), 7);
}

// Cached updates on a sorted list: every change that alters a key, and
// every way of undoing it, leaves the rows in order with numbers 1..n.
TEST(MemSort, CachedUpdatesKeepTheOrder) {
  // Checks that the IDs are ascending and that SetRecordNo(n) reaches the n-th of them for every
  // n, then returns the IDs for comparison.
  auto sorted = [](TMemData& d) {
    auto ids = IntColumn(d, u"ID");
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    d.SetToBegin();
    for (int n = 1; n <= static_cast<int>(ids.size()); ++n) {
      d.SetRecordNo(n);
      EXPECT_EQ(CurrentValue(d, u"ID").AsInteger(), ids[static_cast<size_t>(n) - 1]) << "record " << n;
    }
    return ids;
  };
  // Each block starts from rows 3, 1, 4, 2 sorted by ID with cached updates on, so CancelUpdates,
  // RevertRecord and ApplyUpdates have pending changes to work on.
  auto table = [] {
    auto d = Table();
    for (int i : {3, 1, 4, 2}) Row(*d, i, u"n", 0);
    d->SetIndexFieldNames(u"ID");
    d->SetCachedUpdates(true);
    return d;
  };
  {  // cancel with the changed row not current
    auto d = table();
    ASSERT_TRUE(Locate(*d, u"ID", 2));
    UpdateCurrent(*d, {Variant(10)});
    EXPECT_EQ(sorted(*d), (std::vector<int>{1, 3, 4, 10}));
    ASSERT_TRUE(Locate(*d, u"ID", 1));
    // Row 1 is current when the edit of row 2 is cancelled, so the cancel must move a row that is
    // not under the cursor.
    d->CancelUpdates();
    EXPECT_EQ(sorted(*d), (std::vector<int>{1, 2, 3, 4}));
  }
  {  // two changed rows, one of them current, cancelled together
    auto d = table();
    ASSERT_TRUE(Locate(*d, u"ID", 1));
    UpdateCurrent(*d, {Variant(8)});
    ASSERT_TRUE(Locate(*d, u"ID", 4));
    // Both edits move their rows: 1→8 goes last and 4→0 goes first.
    UpdateCurrent(*d, {Variant(0)});
    EXPECT_EQ(sorted(*d), (std::vector<int>{0, 2, 3, 8}));
    d->CancelUpdates();
    EXPECT_EQ(sorted(*d), (std::vector<int>{1, 2, 3, 4}));
  }
  {  // revert of the current row
    auto d = table();
    ASSERT_TRUE(Locate(*d, u"ID", 3));
    UpdateCurrent(*d, {Variant(0)});
    d->RevertRecord();
    EXPECT_EQ(sorted(*d), (std::vector<int>{1, 2, 3, 4}));
  }
  {  // delete of a changed row puts its old values back first
    auto d = table();
    ASSERT_TRUE(Locate(*d, u"ID", 2));
    UpdateCurrent(*d, {Variant(9)});
    d->DeleteRecord();
    EXPECT_EQ(sorted(*d), (std::vector<int>{1, 3, 4}));
    // Adding isDeleted to the shown item types brings the deleted row back into view, and it must
    // show its old ID 2 at its old place.
    d->SetFilterItemTypes((1 << isUnmodified) | (1 << isUpdated) | (1 << isAppended) | (1 << isDeleted));
    EXPECT_EQ(sorted(*d), (std::vector<int>{1, 2, 3, 4}));
    d->CancelUpdates();
    EXPECT_EQ(sorted(*d), (std::vector<int>{1, 2, 3, 4}));
  }
  {  // apply: the hook's values move the row; restore and commit keep the order
    auto d = table();
    ASSERT_TRUE(Locate(*d, u"ID", 2));
    UpdateCurrent(*d, {Variant(5)});
    // The appended 7 is a second pending change, so ApplyUpdates hands two rows to the hook.
    InsertRow(*d, {Variant(7), Variant(u"n"), Variant(0), Variant::FromAnsi("x")});
    EXPECT_EQ(sorted(*d), (std::vector<int>{1, 3, 4, 5, 7}));
    TFieldDesc* id = d->FieldByName(u"ID");
    RecBuf newBuf(*d), oldBuf(*d);
    // The hook reads and writes each applied row through these two buffers.
    d->SetCacheRecBuf(newBuf, oldBuf);
    d->FOnApplyRecord = [&](TUpdateRecKind, TUpdateRecAction& action, bool) {
      // Reads the pending ID from the new-values buffer at the field's offset, writes the
      // replacement into the same buffer, and marks the row urApplied.
      int32_t v = ReadValue<int32_t>(static_cast<uint8_t*>(newBuf.Get()) + id->FOffset);
      int32_t changed = v == 5 ? 0 : -1;  // the server turned 5 into 0 and 7 into -1
      d->PutField(id, newBuf, &changed);
      action = urApplied;
    };
    d->ApplyUpdates(AllUpdateKinds);
    // The hook's values re-sort the rows, so -1 and 0 now come first.
    EXPECT_EQ(sorted(*d), (std::vector<int>{-1, 0, 1, 3, 4}));
    d->CommitUpdates();
    EXPECT_EQ(sorted(*d), (std::vector<int>{-1, 0, 1, 3, 4}));
    EXPECT_FALSE(d->GetUpdatesPending());
  }
}
