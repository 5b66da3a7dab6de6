// Cached updates of the row list: item status, rollback copies, the cache
// list, apply, commit, cancel, revert and restore.
#include "Common/RowStore/MemCachedUpdates.h"

#include "Common/RowStore/MemBlob.h"
#include "Common/RowStore/MemTable.h"

namespace kw {

// ---- queries ----

bool TMemData::GetUpdatesPending() {
  // Any entry not yet applied counts, whatever its last result was.
  for (TCacheItem* c = Cache; c; c = c->Next)
    if (c->Item->UpdateResult != urApplied) return true;
  return false;
}

// Appended rows do not count here, only updates and deletes that are not yet applied.
bool TMemData::HasUpdatedOrDeletedRecords() {
  for (TCacheItem* c = Cache; c; c = c->Next)
    if ((c->Item->Status == isUpdated || c->Item->Status == isDeleted) && c->Item->UpdateResult != urApplied)
      return true;
  return false;
}

TItemStatus TMemData::GetUpdateStatus() { return CurrentItem ? CurrentItem->Status : isUnmodified; }

TUpdateRecAction TMemData::GetUpdateResult() { return CurrentItem ? CurrentItem->UpdateResult : urNone; }

void TMemData::SetCacheRecBuf(void* newBuf, void* oldBuf) {
  FNewCacheRecBuf = newBuf;
  FOldCacheRecBuf = oldBuf;
}

void TMemData::GetOldRecord(void* recBuf) {
  if (GetBOF() || GetEOF() || !CurrentItem) return;
  // A current row the filter drops is passed over to the next shown one before the old values are
  // read.
  if (OmitRecord(CurrentItem)) GetNextRecord(nullptr);
  if (!CurrentItem) return;
  // An edited row gives the values from its rollback copy, taken before the first edit; an
  // unedited row gives its own values.
  TItemHeader* src = CurrentItem->Rollback ? CurrentItem->Rollback : CurrentItem;
  BlockMan.GetRecord(src, recBuf);
}

// ---- cache list ----

TCacheItem* TMemData::FindCacheItem(TItemHeader* item, TCacheItem** prev) {
  TCacheItem* p = nullptr;
  // The search is linear. It also reports the predecessor, because the singly linked list needs it
  // to unlink an entry.
  for (TCacheItem* c = Cache; c; p = c, c = c->Next)
    if (c->Item == item) {
      if (prev) *prev = p;
      return c;
    }
  return nullptr;
}

void TMemData::AddCacheItem(TItemHeader* item) {
  auto* c = new TCacheItem();
  c->Item = item;
  // Appends at the tail so the list keeps the order of first change, and LastCacheItem makes this
  // constant-time.
  if (LastCacheItem)
    LastCacheItem->Next = c;
  else
    Cache = c;
  LastCacheItem = c;
}

TCacheItem* TMemData::UnlinkCacheItem(TItemHeader* item) {
  TCacheItem* prev = nullptr;
  TCacheItem* c = FindCacheItem(item, &prev);
  if (!c) return nullptr;
  if (prev)
    prev->Next = c->Next;
  else
    Cache = c->Next;
  // Removing the tail moves LastCacheItem back to the predecessor, or to null when the list
  // empties.
  if (LastCacheItem == c) LastCacheItem = prev;
  c->Next = nullptr;
  return c;
}

void TMemData::RemoveCacheItem(TItemHeader* item) {
  if (TCacheItem* c = UnlinkCacheItem(item)) FreeCacheItem(c);
}

void TMemData::FreeCacheItem(TCacheItem* cacheItem) {
  // Only the Restore copy is released here (null is ignored); the row item itself stays.
  FreeRollbackItem(cacheItem->Restore);
  delete cacheItem;
}

// ---- rollback items ----

TItemHeader* TMemData::AllocRollbackItem(TItemHeader* source) {
  TItemHeader* rb;
  // Set on every call, since rollback items must match the current record size.
  RollbackMan.RecordSize = FRecordSize;
  RollbackMan.AllocItem(rb);
  InitItem(rb);
  RollbackMan.CopyRecord(source, rb);
  // The copy takes its own references to the complex fields, so the row and the copy can be freed
  // independently.
  AddRefComplexFields(ItemRecord(rb), false);
  return rb;
}

void TMemData::FreeRollbackItem(TItemHeader* item) {
  if (!item) return;
  FreeComplexFields(ItemRecord(item), true);
  RollbackMan.FreeItem(item);
}

void TMemData::SplitSharedBlobs(TItemHeader* item) {
  // A BLOB written since the edit began is shared by the item and its new
  // rollback copy: the rollback copy gets a BLOB of its own with the old data.
  uint8_t* rec = ItemRecord(item);
  uint8_t* rbRec = ItemRecord(item->Rollback);
  for (int i = 0; i < FFields.Count(); ++i) {
    TFieldDesc* f = FFields[i];
    if (!f->IsBlob() || f->HasParent() || f->FFieldDescKind == fdkCalculated) continue;
    TBlob* blob = BlobInSlot(f, rec);
    // Only a BLOB object present in both records that can roll back is split; slots that already
    // hold distinct objects are left alone.
    if (!blob || blob != BlobInSlot(f, rbRec) || !blob->CanRollback()) continue;
    // The new BLOB shares the old data; the shared one lets go of it.
    TBlob* old = blob->Clone(true);
    SetBlobInSlot(f, rbRec, old);
    blob->Commit();
    blob->Release();  // the rollback record's reference
  }
}

void TMemData::RestoreFromRollback(TItemHeader* item) {
  TItemHeader* rb = item->Rollback;
  if (!rb) return;
  uint8_t* rec = ItemRecord(item);
  uint8_t* rbRec = ItemRecord(rb);
  if (FHasBlobFields) {
    for (int i = 0; i < FFields.Count(); ++i) {
      TFieldDesc* f = FFields[i];
      if (!f->IsBlob() || f->HasParent() || f->FFieldDescKind == fdkCalculated) continue;
      TBlob* blob = BlobInSlot(f, rec);
      TBlob* rbBlob = BlobInSlot(f, rbRec);
      if (!blob || !rbBlob || blob == rbBlob) continue;
      // The item keeps its BLOB object (others may hold it) with the old data.
      blob->SetData(rbBlob->GetData());
      blob->AddRef();
      SetBlobInSlot(f, rbRec, blob);
      rbBlob->Release();
    }
  }
  // The direction is taken before the copy, comparing old values with current ones, so
  // MoveToSortedPlace knows which way the row moves; without index fields it stays 0.
  int direction = FIndexFields.empty() ? 0 : CompareRecords(rbRec, rec);
  // The row's own references are dropped before the copy overwrites them. The copied values
  // inherit the rollback item's references, which is why RollbackMan.FreeItem is used and not
  // FreeRollbackItem.
  FreeComplexFields(rec, true);
  BlockMan.CopyRecord(rb, item);
  // The copied record takes over the rollback item's references.
  RollbackMan.FreeItem(rb);
  item->Rollback = nullptr;
  // The row goes back to its place whether or not it is the current one.
  MoveToSortedPlace(item, direction);
}

void TMemData::RevertItem(TItemHeader* item) {
  switch (item->Status) {
    case isUnmodified: item->UpdateResult = urNone; break;
    case isUpdated:
      // FilterResult is reset so the filter tests the restored values again.
      RestoreFromRollback(item);
      item->Status = isUnmodified;
      item->UpdateResult = urNone;
      item->FilterResult = fsNotChecked;
      break;
    case isAppended:
      // An appended row has no earlier state, so reverting removes it and it leaves the count.
      DeleteItem(item);
      --FRecordCount;
      DoOnCacheChanged();
      return;
    case isDeleted:
      item->Status = isUnmodified;
      item->UpdateResult = urNone;
      item->FilterResult = fsNotChecked;
      // The undeleted row rejoins the record count.
      ++FRecordCount;
      break;
  }
  DoOnCacheChanged();
}

// ---- changes ----

void TMemData::UpdateRecord(void* recBuf) {
  KW_ASSERT(CurrentItem, "UpdateRecord without a current item");
  TItemHeader* item = CurrentItem;
  // With FLocalUpdate set, cached mode still writes straight through, with no entry, status change
  // or rollback copy.
  bool cached = FCachedUpdates && !FLocalUpdate;
  const bool wasShown = !OmitRecord(item);
  if (!FCachedUpdates) DoOnUpdate();
  if (cached) {
    if (item->Status == isUnmodified) AddCacheItem(item);
    // An append not yet applied keeps isAppended and needs no rollback copy, since reverting
    // deletes it. An applied append becomes an update.
    if (!(item->Status == isAppended && item->UpdateResult != urApplied)) {
      item->Status = isUpdated;
      // The copy is made only on the first edit, so it keeps the values from before the first
      // change however many edits follow.
      if (!item->Rollback) {
        item->Rollback = AllocRollbackItem(item);
        if (FHasBlobFields) SplitSharedBlobs(item);
      }
    }
    item->UpdateResult = urNone;
    FFilterUseRollBack = false;
  }
  // New values are compared with the stored ones before PutRecord overwrites them. A non-zero
  // result means the row moves in the index order, which needs repositioning and full renumbering.
  int direction = FIndexFields.empty() ? 0 : CompareRecords(recBuf, ItemRecord(item));
  PutRecord(recBuf);
  if (direction != 0) {
    FindInsertPosition(direction);
    ReorderItems(nullptr, roFull);
    return;
  }
  // Every kind of filter tests the changed row again: one it drops now
  // leaves the count and the numbering, one it lets through joins them.
  const bool shown = !OmitRecord(item);
  if (wasShown && !shown) {
    --FRecordCount;
    ReorderItems(item, roDelete);
  } else if (!wasShown && shown) {
    ++FRecordCount;
    ReorderItems(item, roInsert);
  }
}

void TMemData::DeleteRecord() {
  // When the current row is the last one loaded, more rows are fetched before it goes.
  if (CurrentItem && !CurrentItem->Next) Fetch(false);
  if (!FCachedUpdates) {
    DoOnDelete();
    RemoveRecord();
    return;
  }
  if (FLocalUpdate) {
    RemoveRecord();
    return;
  }
  TItemHeader* item = CurrentItem;
  KW_ASSERT(item, "DeleteRecord without a current item");
  switch (item->Status) {
    case isDeleted: return;
    case isUnmodified: AddCacheItem(item); break;
    // An edited row gets its old values back first, so a deleted row that is later reverted
    // carries the values from before the edits.
    case isUpdated: RestoreFromRollback(item); break;
    case isAppended:
      // An append that was never applied has nothing to delete on the server side, so it is simply
      // removed.
      if (item->UpdateResult != urApplied) {
        RemoveRecord();
        return;
      }
      break;
  }
  item = CurrentItem;
  item->Status = isDeleted;
  item->UpdateResult = urNone;
  item->FilterResult = fsNotChecked;
  // Where deleted rows are shown the row keeps its place and number.
  if (OmitRecord(item)) {
    item->Order = 0;
    --FRecordCount;
    ReorderItems(item, roDelete);
  }
}

// ---- apply, commit, cancel ----

bool TMemData::IsCacheEntry(const TCacheItem* entry) const {
  // Compares addresses only and never dereferences the entry being looked for, so it can test an
  // entry the hook may have freed.
  for (TCacheItem* c = Cache; c; c = c->Next)
    if (c == entry) return true;
  return false;
}

void TMemData::ApplyUpdates(TUpdateRecKinds updateRecKinds) {
  if (!FCachedUpdates) return;
  TItemHeader* saved = CurrentItem;
  bool moved = false;
  FInCacheProcessing = true;
  // The guard clears FInCacheProcessing on every exit, including an exception thrown from the
  // hook.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{FInCacheProcessing};

  TCacheItem* prev = nullptr;  // entry before c, to go on from when the hook drops c
  TCacheItem* suspendedFirst = nullptr;
  TCacheItem* c = Cache;
  // The loop also stops when the data set becomes inactive during a hook call.
  while (c && FActive) {
    TItemHeader* item = c->Item;
    TUpdateRecKind kind;
    switch (item->Status) {
      case isUpdated: kind = ukUpdate; break;
      case isAppended: kind = ukInsert; break;
      case isDeleted: kind = ukDelete; break;
      default: KW_FAIL("cache entry of an unmodified row");
    }
    // Entries already applied, or of a kind not requested, are passed over and become the new
    // prev.
    if (item->UpdateResult == urApplied || !(updateRecKinds & UpdateKindBit(kind))) {
      prev = c;
      c = c->Next;
      continue;
    }
    CurrentItem = item;
    TUpdateRecAction action = urFail;
    BlockMan.GetRecord(item, FNewCacheRecBuf);
    // The hook gets old values from the rollback copy for an update; for an insert or delete, the
    // row serves as both old and new.
    if (kind == ukUpdate)
      RollbackMan.GetRecord(item->Rollback, FOldCacheRecBuf);
    else
      BlockMan.GetRecord(item, FOldCacheRecBuf);
    ApplyRecord(kind, action, c->Next == nullptr);
    if (!IsCacheEntry(c)) {
      // The hook refreshed or reverted this row: its entry is gone.
      c = (prev && IsCacheEntry(prev)) ? prev->Next : Cache;
      suspendedFirst = nullptr;
      continue;
    }
    // The values the hook may have changed are written back to the row. The rollback copy is set
    // to them so a later apply compares against what was sent, and c->Restore keeps the earlier
    // rollback values once, for RestoreUpdates.
    if (kind == ukUpdate && action != urSkip) {
      int direction = FIndexFields.empty() ? 0 : CompareRecords(FNewCacheRecBuf, ItemRecord(item));
      BlockMan.PutRecord(item, FNewCacheRecBuf);
      if (!c->Restore) c->Restore = AllocRollbackItem(item->Rollback);
      FreeComplexFields(ItemRecord(item->Rollback), true);
      RollbackMan.CopyRecord(item, item->Rollback);
      AddRefComplexFields(ItemRecord(item->Rollback), false);
      if (direction != 0) {
        FindInsertPosition(direction);
        moved = true;
      }
    } else if (kind == ukInsert) {
      int direction = FIndexFields.empty() ? 0 : CompareRecords(FNewCacheRecBuf, ItemRecord(item));
      BlockMan.PutRecord(item, FNewCacheRecBuf);
      if (direction != 0) {
        FindInsertPosition(direction);
        moved = true;
      }
    }
    item->UpdateResult = action;
    if (action == urSuspended) {
      if (!suspendedFirst) suspendedFirst = c;
      prev = c;
      c = c->Next;
      continue;
    }
    if (suspendedFirst && IsCacheEntry(suspendedFirst))
      for (TCacheItem* s = suspendedFirst; s && s != c; s = s->Next) s->Item->UpdateResult = action;
    // urRetry runs the same entry again, or restarts at the first suspended entry; prev is then
    // recomputed by walking from the head.
    if (action == urRetry) {
      if (suspendedFirst && IsCacheEntry(suspendedFirst)) {
        c = suspendedFirst;
        prev = nullptr;
        for (TCacheItem* p = Cache; p && p != c; p = p->Next) prev = p;
      }
      suspendedFirst = nullptr;
      continue;
    }
    suspendedFirst = nullptr;
    prev = c;
    c = c->Next;
  }
  DoAfterApplyUpdates();
  FInCacheProcessing = false;
  // The hook may have deleted the saved row, so it is made current again only while it is still a
  // used item.
  if (!saved || BlockMan.IsLiveItem(saved)) CurrentItem = saved;
  // One full renumbering covers every row that moved during the pass.
  if (moved) ReorderItems(nullptr, roFull);
  DoOnCacheApplied();
}

void TMemData::CommitUpdates() {
  // Pending entries are first applied with every update kind.
  if (GetUpdatesPending()) ApplyUpdates(UpdateKindBit(ukUpdate) | UpdateKindBit(ukInsert) | UpdateKindBit(ukDelete));
  FInCacheProcessing = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{FInCacheProcessing};
  TCacheItem* prev = nullptr;
  TCacheItem* c = Cache;
  bool shownRemoved = false;
  while (c) {
    TCacheItem* next = c->Next;
    TItemHeader* item = c->Item;
    // Unapplied entries stay in the list, and prev tracks the last one kept so LastCacheItem ends
    // on it.
    if (item->UpdateResult != urApplied) {
      prev = c;
      c = next;
      continue;
    }
    if (prev)
      prev->Next = next;
    else
      Cache = next;
    FreeRollbackItem(item->Rollback);
    item->Rollback = nullptr;
    if (item->Status == isDeleted) {
      // Where deleted rows are shown the row was counted and numbered.
      if (!OmitRecord(item)) shownRemoved = true;
      // An applied deletion leaves the row store for good.
      DeleteItem(item);
    } else {
      item->Status = isUnmodified;
      item->UpdateResult = urNone;
    }
    FreeCacheItem(c);
    c = next;
  }
  LastCacheItem = prev;
  if (shownRemoved) ReorderItems(nullptr, roFull);
}

void TMemData::CancelUpdates() {
  if (!Cache) return;
  DoOnCacheCanceled();
  // Each entry is unlinked before its row is reverted, then freed with its Restore copy; a single
  // full renumbering follows.
  while (Cache) {
    TCacheItem* c = Cache;
    Cache = c->Next;
    if (Cache == nullptr) LastCacheItem = nullptr;
    RevertItem(c->Item);
    FreeCacheItem(c);
  }
  LastCacheItem = nullptr;
  ReorderItems(nullptr, roFull);
}

void TMemData::RevertRecord() {
  if (!CurrentItem) return;
  // Only the current row's entry is touched. It is freed before RevertItem, which works on the
  // item alone.
  TCacheItem* c = UnlinkCacheItem(CurrentItem);
  if (!c) return;
  TItemHeader* item = c->Item;
  FreeCacheItem(c);
  RevertItem(item);
  // The row may have come back, gone, or moved: count and number afresh.
  ReorderItems(nullptr, roFull);
}

void TMemData::RestoreUpdates() {
  if (!FCachedUpdates) return;
  // Puts back the rollback values saved by the last ApplyUpdates and marks every entry unapplied,
  // so the next apply sends the original old values again.
  for (TCacheItem* c = Cache; c; c = c->Next) {
    if (c->Restore && c->Item->Rollback) {
      // The current rollback references are dropped before the saved values overwrite them.
      FreeComplexFields(ItemRecord(c->Item->Rollback), true);
      RollbackMan.CopyRecord(c->Restore, c->Item->Rollback);
      RollbackMan.FreeItem(c->Restore);  // its references passed to the rollback record
      c->Restore = nullptr;
    }
    c->Item->UpdateResult = urNone;
  }
}

}  // namespace kw
