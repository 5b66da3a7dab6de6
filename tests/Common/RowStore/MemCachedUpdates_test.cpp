/*
 * Tests cached updates on an in-memory table. Each test builds a small table with Cached, edits
 * rows, then checks the update status, the rollback copy in the current item, the pending flag,
 * and the entries the apply hook receives. Applying goes through FOnApplyRecord: the hook gets the
 * entry kind, an action it writes back, and a flag marking the last entry. Every apply here is
 * preceded by SetCacheRecBuf with a new and an old record buffer. CommitUpdates, CancelUpdates,
 * RestoreUpdates, RevertRecord and RefreshRecord then settle or undo entries, and the tests check
 * the values, counts and record numbers that result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/RowStore/MemCachedUpdates.h"
#include "Common/RowStore/MemTable.h"
#include "support/MemTableFixture.h"

using namespace kw;
using namespace kwtest;

namespace {

// ID, Name, Memo; rows 1..n named "r<id>" with memo "m<id>".
std::unique_ptr<TMemData> Cached(int n) {
  // Memo is a BLOB field, so the tests can check that old BLOB values survive later writes as well
  // as fixed-size ones.
  auto d = MakeMemData({{u"ID", fdtInt32}, {u"Name", fdtWideString, 20}, {u"Memo", fdtWideMemo}});
  for (int i = 1; i <= n; ++i) {
    std::u16string s = Utf8ToUtf16(std::to_string(i));
    AppendRow(*d, {Variant(i), Variant(u"r" + s), Variant(u"m" + s)});
  }
  // Cached updates are switched on only after the rows are appended, so every starting row is
  // unmodified and nothing is pending.
  d->SetCachedUpdates(true);
  return d;
}

std::u16string Str(TMemData& d, const char16_t* field) { return CurrentValue(d, field).AsString(); }

// Reads the old record, which is the rollback copy's values, into a scratch buffer. After an apply
// it holds the applied values instead, as RestoreAfterApply shows.
std::u16string OldStr(TMemData& d, const char16_t* field) {
  RecBuf buf(d);
  d.GetOldRecord(buf);
  Variant v;
  d.GetFieldAsVariant(d.FieldByName(field), buf, v);
  return v.AsString();
}

// Counts one per hook call. Any hook the caller had set is replaced and cleared here, so tests set
// their own hook only after calling this.
int CacheCount(TMemData& d) {
  // Pending entries are those the apply hook is given.
  int n = 0;
  d.FOnApplyRecord = [&](TUpdateRecKind, TUpdateRecAction& action, bool) {
    ++n;
    // urSkip is answered for every entry. After this count, UpdateTwiceThenCancel still cancels
    // the edit back to its old values.
    action = urSkip;
  };
  // The buffers are locals, so they must not outlive this apply.
  RecBuf newBuf(d), oldBuf(d);
  d.SetCacheRecBuf(newBuf, oldBuf);
  d.ApplyUpdates(AllUpdateKinds);
  d.FOnApplyRecord = nullptr;
  return n;
}

}  // namespace

TEST(MemCachedUpdates, UpdateTwiceThenCancel) {
  auto d = Cached(3);
  ASSERT_TRUE(Locate(*d, u"ID", 2));
  EXPECT_EQ(d->GetUpdateStatus(), isUnmodified);
  UpdateCurrent(*d, {Variant(2), Variant(u"first"), Variant(u"memo one")});
  EXPECT_EQ(d->GetUpdateStatus(), isUpdated);
  EXPECT_EQ(d->GetUpdateResult(), urNone);
  // The first update creates the rollback copy with the row's values from before the edit.
  TItemHeader* rollback = d->GetCurrentItem()->Rollback;
  ASSERT_NE(rollback, nullptr);
  UpdateCurrent(*d, {Variant(2), Variant(u"second"), Variant(u"memo two")});
  EXPECT_EQ(Copy(d->GetCurrentItem()->Rollback), rollback);  // one rollback copy
  EXPECT_EQ(Str(*d, u"Name"), u"second");
  EXPECT_EQ(Str(*d, u"Memo"), u"memo two");
  EXPECT_EQ(OldStr(*d, u"Name"), u"r2");
  EXPECT_EQ(OldStr(*d, u"Memo"), u"m2");  // the BLOB written since was split off
  EXPECT_TRUE(d->GetUpdatesPending());
  EXPECT_TRUE(d->HasUpdatedOrDeletedRecords());
  EXPECT_EQ(CacheCount(*d), 1);

  // Cancelling restores the values from the rollback copy and drops it. The check of the ID column
  // shows that row order is unchanged.
  d->CancelUpdates();
  ASSERT_TRUE(Locate(*d, u"ID", 2));
  EXPECT_EQ(Str(*d, u"Name"), u"r2");
  EXPECT_EQ(Str(*d, u"Memo"), u"m2");
  EXPECT_EQ(d->GetUpdateStatus(), isUnmodified);
  EXPECT_EQ(Copy(d->GetCurrentItem()->Rollback), nullptr);
  EXPECT_FALSE(d->GetUpdatesPending());
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{1, 2, 3}));
}

TEST(MemCachedUpdates, InsertsAndDeletes) {
  auto d = Cached(3);
  AppendRow(*d, {Variant(4), Variant(u"new"), Variant(u"nm")});
  EXPECT_EQ(d->GetUpdateStatus(), isAppended);
  EXPECT_EQ(d->GetRecordCount(), 4);
  // An unapplied insert deleted is gone altogether.
  d->DeleteRecord();
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(d->GetUpdatesPending());

  // An updated row deleted goes back to its old values and is hidden.
  ASSERT_TRUE(Locate(*d, u"ID", 2));
  // Only Name is given, so ID and Memo keep their current values.
  UpdateCurrent(*d, {Variant(2), Variant(u"changed")});
  d->DeleteRecord();
  // The default filter hides deleted rows, so the count drops to 2.
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{1, 3}));
  EXPECT_EQ(d->GetRecordCount(), 2);
  d->SetToBegin();
  // Record numbers skip the hidden row, so record 2 is now ID 3.
  d->SetRecordNo(2);
  EXPECT_EQ(CurrentValue(*d, u"ID").AsInteger(), 3);
  // With deleted rows let through, it shows with its old values.
  d->SetFilterItemTypes(AllItemTypes);
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(Locate(*d, u"ID", 2));
  EXPECT_EQ(d->GetUpdateStatus(), isDeleted);
  EXPECT_EQ(Str(*d, u"Name"), u"r2");
  d->DeleteRecord();  // already deleted: nothing happens
  EXPECT_EQ(d->GetUpdateStatus(), isDeleted);
  // Reverting brings it back unmodified.
  d->RevertRecord();
  EXPECT_EQ(d->GetUpdateStatus(), isUnmodified);
  // This filter lets through every kind except deleted rows. The reverted row shows here because
  // it is unmodified again.
  d->SetFilterItemTypes(ItemTypeBit(isUnmodified) | ItemTypeBit(isUpdated) | ItemTypeBit(isAppended));
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(d->GetRecordCount(), 3);
  EXPECT_FALSE(d->GetUpdatesPending());
}

TEST(MemCachedUpdates, ApplyOnlyTheKindsAsked) {
  auto d = Cached(4);
  ASSERT_TRUE(Locate(*d, u"ID", 1));
  UpdateCurrent(*d, {Variant(1), Variant(u"u")});
  ASSERT_TRUE(Locate(*d, u"ID", 2));
  d->DeleteRecord();
  AppendRow(*d, {Variant(5), Variant(u"i"), Variant(u"x")});
  std::vector<TUpdateRecKind> seen;
  d->FOnApplyRecord = [&](TUpdateRecKind kind, TUpdateRecAction& action, bool) {
    seen.push_back(kind);
    action = urApplied;
  };
  RecBuf n(*d), o(*d);
  d->SetCacheRecBuf(n, o);
  // The mask passes only delete entries. The update and insert stay pending, so the hook sees one
  // call.
  d->ApplyUpdates(UpdateKindBit(ukDelete));
  EXPECT_EQ(seen, (std::vector<TUpdateRecKind>{ukDelete}));
  EXPECT_TRUE(d->GetUpdatesPending());
  // Commit applies the rest first, then settles everything.
  d->CommitUpdates();
  EXPECT_EQ(seen, (std::vector<TUpdateRecKind>{ukDelete, ukUpdate, ukInsert}));
  EXPECT_FALSE(d->GetUpdatesPending());
  d->SetFilterItemTypes(AllItemTypes);
  EXPECT_EQ(IntColumn(*d, u"ID"), (std::vector<int>{1, 3, 4, 5}));  // the deleted row is gone
  ASSERT_TRUE(Locate(*d, u"ID", 1));
  EXPECT_EQ(d->GetUpdateStatus(), isUnmodified);
  EXPECT_EQ(Copy(d->GetCurrentItem()->Rollback), nullptr);
  EXPECT_EQ(Str(*d, u"Name"), u"u");
}

// Each hook call takes the next scripted action, and urApplied once the script runs out. In the
// "suspended run" case, four calls apply all four rows, so a later urApplied also settles the
// suspended rows. In "retry once", the retried row costs one extra call: 5. In "suspended then
// retry", the count is 6, which is two calls plus one applied call per row. That means the retry
// sends the suspended row again too. In "fail and skip", each row keeps the action it was given.
TEST(MemCachedUpdates, HookActions) {
  struct Case {
    const char* name;
    std::vector<TUpdateRecAction> script;   // actions the hook returns, in call order
    std::vector<TUpdateRecAction> results;  // UpdateResult of rows 1..4 afterwards
    int calls;
  } cases[] = {
      {"suspended run",
       {urSuspended, urSuspended, urSuspended, urApplied},
       {urApplied, urApplied, urApplied, urApplied},
       4},
      {"retry once",
       {urRetry, urApplied, urApplied, urApplied, urApplied},
       {urApplied, urApplied, urApplied, urApplied},
       5},
      {"suspended then retry",
       {urSuspended, urRetry, urApplied, urApplied, urApplied, urApplied},
       {urApplied, urApplied, urApplied, urApplied},
       6},
      {"fail and skip", {urFail, urApplied, urSkip, urAbort}, {urFail, urApplied, urSkip, urAbort}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Cached(4);
    for (int id = 1; id <= 4; ++id) {
      ASSERT_TRUE(Locate(*d, u"ID", id));
      UpdateCurrent(*d, {Variant(id), Variant(u"u")});
    }
    size_t call = 0;
    std::vector<bool> lastFlags;
    d->FOnApplyRecord = [&](TUpdateRecKind, TUpdateRecAction& action, bool last) {
      lastFlags.push_back(last);
      action = call < c.script.size() ? c.script[call] : urApplied;
      ++call;
    };
    RecBuf n(*d), o(*d);
    d->SetCacheRecBuf(n, o);
    d->ApplyUpdates(AllUpdateKinds);
    EXPECT_EQ(static_cast<int>(call), c.calls);
    // The hook's last flag is set on the final call in every case.
    EXPECT_TRUE(lastFlags.back());
    for (int id = 1; id <= 4; ++id) {
      ASSERT_TRUE(Locate(*d, u"ID", id));
      EXPECT_EQ(d->GetUpdateResult(), c.results[static_cast<size_t>(id - 1)]) << "row " << id;
    }
  }
}

TEST(MemCachedUpdates, FailedApplyStaysPendingThroughCommit) {
  auto d = Cached(2);
  ASSERT_TRUE(Locate(*d, u"ID", 1));
  UpdateCurrent(*d, {Variant(1), Variant(u"a")});
  ASSERT_TRUE(Locate(*d, u"ID", 2));
  UpdateCurrent(*d, {Variant(2), Variant(u"b")});
  // Only the last entry, row 2, fails.
  d->FOnApplyRecord = [&](TUpdateRecKind, TUpdateRecAction& action, bool last) { action = last ? urFail : urApplied; };
  RecBuf n(*d), o(*d);
  d->SetCacheRecBuf(n, o);
  d->CommitUpdates();
  // Commit settles row 1 as unmodified, but the failed row 2 keeps its entry, status and urFail
  // result. So updates stay pending.
  EXPECT_TRUE(d->GetUpdatesPending());
  ASSERT_TRUE(Locate(*d, u"ID", 1));
  EXPECT_EQ(d->GetUpdateStatus(), isUnmodified);
  ASSERT_TRUE(Locate(*d, u"ID", 2));
  EXPECT_EQ(d->GetUpdateStatus(), isUpdated);
  EXPECT_EQ(d->GetUpdateResult(), urFail);
  // The apply handed the row's new values to its rollback copy; restoring
  // brings back the values from before the apply, and cancelling them.
  d->RestoreUpdates();
  d->CancelUpdates();
  ASSERT_TRUE(Locate(*d, u"ID", 2));
  EXPECT_EQ(Str(*d, u"Name"), u"r2");
}

TEST(MemCachedUpdates, RestoreAfterApply) {
  auto d = Cached(2);
  ASSERT_TRUE(Locate(*d, u"ID", 1));
  UpdateCurrent(*d, {Variant(1), Variant(u"x"), Variant(u"mx")});
  d->FOnApplyRecord = [&](TUpdateRecKind, TUpdateRecAction& action, bool) { action = urApplied; };
  RecBuf n(*d), o(*d);
  d->SetCacheRecBuf(n, o);
  d->ApplyUpdates(AllUpdateKinds);
  EXPECT_FALSE(d->GetUpdatesPending());
  ASSERT_TRUE(Locate(*d, u"ID", 1));
  EXPECT_EQ(OldStr(*d, u"Name"), u"x");  // after apply the rollback holds the applied values
  // Restoring undoes the apply: the entry is pending again, its result goes back to urNone, and
  // the rollback copy holds the original values of both Name and Memo.
  d->RestoreUpdates();
  EXPECT_TRUE(d->GetUpdatesPending());
  ASSERT_TRUE(Locate(*d, u"ID", 1));
  EXPECT_EQ(d->GetUpdateResult(), urNone);
  EXPECT_EQ(OldStr(*d, u"Name"), u"r1");
  EXPECT_EQ(OldStr(*d, u"Memo"), u"m1");
  d->CancelUpdates();
  ASSERT_TRUE(Locate(*d, u"ID", 1));
  EXPECT_EQ(Str(*d, u"Name"), u"r1");
  EXPECT_EQ(Str(*d, u"Memo"), u"m1");
}

TEST(MemCachedUpdates, HookThatRevertsTheEntryItApplies) {
  auto d = Cached(3);
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(Locate(*d, u"ID", id));
    UpdateCurrent(*d, {Variant(id), Variant(u"u")});
  }
  int calls = 0;
  d->FOnApplyRecord = [&](TUpdateRecKind, TUpdateRecAction& action, bool) {
    ++calls;
    // The hook reverts the very entry it is being asked to apply.
    if (CurrentValue(*d, u"ID").AsInteger() == 2) d->RevertRecord();
    action = urApplied;
  };
  RecBuf n(*d), o(*d);
  d->SetCacheRecBuf(n, o);
  d->ApplyUpdates(AllUpdateKinds);
  // Reverting row 2 mid-apply does not stop the apply: row 3 still gets its call and is applied.
  EXPECT_EQ(calls, 3);
  ASSERT_TRUE(Locate(*d, u"ID", 2));
  EXPECT_EQ(d->GetUpdateStatus(), isUnmodified);
  EXPECT_EQ(Str(*d, u"Name"), u"r2");
  ASSERT_TRUE(Locate(*d, u"ID", 3));
  EXPECT_EQ(d->GetUpdateResult(), urApplied);
}

TEST(MemCachedUpdates, RefreshDropsTheEntry) {
  auto d = Cached(2);
  ASSERT_TRUE(Locate(*d, u"ID", 2));
  UpdateCurrent(*d, {Variant(2), Variant(u"x")});
  RecBuf buf(*d);
  d->GetRecord(buf);
  // Refreshing with the row's own current buffer drops its cache entry and rollback copy, leaving
  // the edited values as unmodified.
  d->RefreshRecord(buf);
  EXPECT_EQ(d->GetUpdateStatus(), isUnmodified);
  EXPECT_FALSE(d->GetUpdatesPending());
  EXPECT_EQ(Copy(d->GetCurrentItem()->Rollback), nullptr);
}

TEST(MemCachedUpdates, SwitchingOffCancels) {
  auto d = Cached(2);
  ASSERT_TRUE(Locate(*d, u"ID", 1));
  UpdateCurrent(*d, {Variant(1), Variant(u"x")});
  // Switching off cancels pending edits, so row 1 returns to its original name.
  d->SetCachedUpdates(false);
  ASSERT_TRUE(Locate(*d, u"ID", 1));
  EXPECT_EQ(Str(*d, u"Name"), u"r1");
  EXPECT_FALSE(d->GetUpdatesPending());
}

// Undoing one change at once keeps the count and the record numbers true,
// whether deleted rows are shown or hidden.
TEST(MemCachedUpdates, RevertRecordKeepsTheNumbering) {
  // Pairs each ID with its record number, in walk order.
  auto numbered = [](TMemData& d) {
    std::vector<std::pair<int, int>> out;
    Walk(d, u"ID", true, [&](const Variant& v) {
      out.emplace_back(v.AsInteger(), d.GetRecordNo());
      return true;
    });
    return out;
  };
  using Rows = std::vector<std::pair<int, int>>;
  for (bool showDeleted : {false, true}) {
    SCOPED_TRACE(showDeleted ? "deleted rows shown" : "deleted rows hidden");
    auto d = Cached(4);
    if (showDeleted) d->SetFilterItemTypes(AllItemTypes);
    // Delete, then undo on the same row.
    ASSERT_TRUE(Locate(*d, u"ID", 2));
    d->DeleteRecord();
    // A deleted row still counts and keeps its number only while deleted rows are shown.
    EXPECT_EQ(d->GetRecordCount(), showDeleted ? 4 : 3);
    EXPECT_EQ(numbered(*d), showDeleted ? (Rows{{1, 1}, {2, 2}, {3, 3}, {4, 4}}) : (Rows{{1, 1}, {3, 2}, {4, 3}}));
    // The item after the first is row 2. It is reached through the item list even while the filter
    // hides it.
    ASSERT_TRUE(d->SetToItem(d->GetFirstItem()->Next));
    d->RevertRecord();
    EXPECT_EQ(d->GetRecordCount(), 4);
    EXPECT_EQ(numbered(*d), (Rows{{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
    // Insert in the middle, then undo: the row goes and the numbers close up.
    ASSERT_TRUE(Locate(*d, u"ID", 3));
    InsertRow(*d, {Variant(9), Variant(u"new")});
    // The inserted row takes record 3, before the located row, and the rows after it move up by
    // one.
    EXPECT_EQ(numbered(*d), (Rows{{1, 1}, {2, 2}, {9, 3}, {3, 4}, {4, 5}}));
    ASSERT_TRUE(Locate(*d, u"ID", 9));
    d->RevertRecord();
    EXPECT_EQ(d->GetRecordCount(), 4);
    EXPECT_EQ(numbered(*d), (Rows{{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
    EXPECT_FALSE(d->GetUpdatesPending());
    // A delete made final takes the row out of count and numbering.
    ASSERT_TRUE(Locate(*d, u"ID", 2));
    d->DeleteRecord();
    d->FOnApplyRecord = [](TUpdateRecKind, TUpdateRecAction& action, bool) { action = urApplied; };
    RecBuf newBuf(*d), oldBuf(*d);
    d->SetCacheRecBuf(newBuf, oldBuf);
    // Commit with a hook that applies everything makes the delete final. Afterwards the row is
    // gone from count and numbering even with deleted rows shown.
    d->CommitUpdates();
    EXPECT_EQ(d->GetRecordCount(), 3);
    EXPECT_EQ(numbered(*d), (Rows{{1, 1}, {3, 2}, {4, 3}}));
  }
}
