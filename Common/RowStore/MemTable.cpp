/*
 * Keeps rows as items in a doubly linked list whose memory comes from BlockMan, with CurrentItem
 * plus the FBOF and FEOF flags giving the cursor. A row's number is its Order plus
 * FRecordNoOffset, and omitted rows get Order 0. ReorderItems renumbers a list from one point,
 * while callers adjust FRecordCount before calling it. OmitRecord runs the filters once per item
 * and stores the outcome in FilterResult until PutRecord, ClearItemsOmittedStatus or a post resets
 * it. Bookmarks carry the refresh iteration, so that item pointers from before an InitData are
 * never dereferenced.
 */
#include "Common/RowStore/MemTable.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Common/RowStore/MemFilter.h"
#include "Common/RowStore/MemSort.h"

namespace kw {

// InitData takes the next value from it, so bookmarks made before a reinitialisation no longer
// match FRefreshIteration.
std::atomic<uint32_t> RefreshIterationCounter{0};

void MemTableInit() {
  RefreshIterationCounter.store(1);
  BoolParserInit();
}

void MemTableFinal() { BoolParserFinal(); }

TMemData::TMemData() : TData() { TMemData::InitData(); }

TMemData::~TMemData() {
  // The record set is closed here, while this class's operations still
  // dispatch: the base destructor would only reach its own.
  Close();
  TMemData::FreeData();
  ClearIndexFields();
  FRecordNoCache.clear();
}

void TMemData::InitItem(TItemHeader* item) {
  item->Rollback = nullptr;
  item->Status = isUnmodified;
  item->UpdateResult = urNone;
  item->FilterResult = fsNotChecked;
  item->Order = 0;
  item->SavedOrder = 0;
}

void TMemData::InitData() {
  TData::InitData();
  FirstItem = LastItem = CurrentItem = nullptr;
  Cache = LastCacheItem = nullptr;
  FBOF = FEOF = true;
  FRowsFetched = 0;
  FRecordCount = 0;
  FRecordNoOffset = 0;
  FOrderSaved = false;
  BlockMan.FirstFree = nullptr;
  FRefreshIteration = RefreshIterationCounter.fetch_add(1) + 1;
  FRecordNoCache.clear();
}

bool TMemData::NeedFreeComplexFields() {
  if (!FHasComplexFields) return false;
  for (int i = 0; i < FFields.Count(); ++i) {
    TFieldDesc* f = FFields[i];
    if (!f->IsComplex()) continue;
    uint16_t t = f->DataType();
    // Heap-kept values go away with FStringHeap->Clear, so they need no per-record freeing. This
    // holds unless the heap took large buffers from the raw heap, which Clear leaves behind.
    if (t != fdtHeapString && t != fdtHeapWideString && t != fdtHeapVarBytes && !BlobInHeap(f)) return true;
    if (FStringHeap->SysGetMem()) return true;
  }
  return false;
}

void TMemData::FreeData() {
  if (NeedFreeComplexFields()) {
    // Complex values of the rows and of their rollback copies are freed before Clear drops the
    // heap pages they may live in.
    for (TItemHeader* item = FirstItem; item; item = item->Next) FreeComplexFields(ItemRecord(item), true);
    for (TCacheItem* c = Cache; c; c = c->Next)
      if (c->Item && c->Item->Rollback) FreeComplexFields(ItemRecord(c->Item->Rollback), true);
  }
  while (Cache) {
    TCacheItem* c = Cache;
    Cache = c->Next;
    FreeCacheItem(c);
  }
  LastCacheItem = nullptr;
  FStringHeap->Clear();
  BlockMan.FreeAllBlocks();
  RollbackMan.FreeAllBlocks();
  // Resets the list pointers and counts and takes a new refresh iteration.
  TMemData::InitData();
}

bool TMemData::GetEOF() const { return !CurrentItem && FEOF; }
bool TMemData::GetBOF() const { return !CurrentItem && FBOF; }

// --- navigation ---

void TMemData::SetToBegin() {
  CurrentItem = nullptr;
  FBOF = true;
  if (LastItem) FEOF = false;
}

void TMemData::SetToEnd() {
  CurrentItem = nullptr;
  FEOF = true;
  if (FirstItem) FBOF = false;
}

void TMemData::StepRecord(void* recBuf, bool forward) {
  // Forward and backward are mirror images: "ahead" is EOF going forward.
  bool& ahead = forward ? FEOF : FBOF;
  bool& behind = forward ? FBOF : FEOF;
  TItemHeader* first = forward ? FirstItem : LastItem;
  auto step = [forward](TItemHeader* it) { return forward ? it->Next : it->Prev; };
  // Already past the end in this direction: nothing moves and recBuf is left unchanged.
  if (!CurrentItem && ahead) return;
  if (!CurrentItem && behind) {
    behind = false;
    CurrentItem = first;
  } else {
    // With no current item and neither flag set, the walk starts from the first item in the
    // direction of travel.
    CurrentItem = CurrentItem ? step(CurrentItem) : first;
  }
  while (CurrentItem && OmitRecord(CurrentItem)) CurrentItem = step(CurrentItem);
  if (CurrentItem) {
    if (recBuf) GetRecord(recBuf);
  } else {
    ahead = true;
  }
}

void TMemData::GetNextRecord(void* recBuf) { StepRecord(recBuf, true); }

void TMemData::GetPriorRecord(void* recBuf) { StepRecord(recBuf, false); }

void TMemData::GetRecord(void* recBuf) {
  if (GetEOF() || GetBOF()) return;
  // A current row the filter now omits is skipped by reading the next visible row instead.
  if (!CurrentItem || OmitRecord(CurrentItem)) {
    GetNextRecord(recBuf);
    return;
  }
  BlockMan.GetRecord(CurrentItem, recBuf);
}

bool TMemData::SetToItem(TItemHeader* item) {
  // A stale pointer may name memory already returned to the heap: only
  // items of live blocks are looked at.
  if (!BlockMan.IsLiveItem(item)) return false;
  CurrentItem = item;
  FBOF = FEOF = false;
  return true;
}

// --- record numbers ---

int32_t TMemData::GetRecordNo() const { return CurrentItem ? CurrentItem->Order + FRecordNoOffset : 0; }

void TMemData::PrepareRecNoCache(int32_t& count) {
  if (FRecordNoCache.empty()) {
    // The vector lists visible items in list order, so number n is element n - 1. It is built only
    // when empty, and every change that renumbers clears it.
    FRecordNoCache.reserve(static_cast<size_t>(std::max<int32_t>(GetRecordCount(), 0)));
    // Items never tested yet count by their filter outcome, not as omitted.
    for (TItemHeader* item = FirstItem; item; item = item->Next)
      if (!OmitRecord(item)) FRecordNoCache.push_back(item);
    FRecordNoCache.shrink_to_fit();
  }
  count = static_cast<int32_t>(FRecordNoCache.size());
}

void TMemData::SetRecordNo(int32_t n) {
  if (!FirstItem || n < 1) return;
  if (!FRecordNoCache.empty()) {
    // A number past the end clears CurrentItem but leaves FBOF and FEOF as they were.
    if (static_cast<size_t>(n) <= FRecordNoCache.size()) {
      CurrentItem = FRecordNoCache[static_cast<size_t>(n) - 1];
      FBOF = FEOF = false;
    } else {
      CurrentItem = nullptr;
    }
    return;
  }
  TItemHeader* last = LastItem;
  while (last && OmitRecord(last)) last = last->Prev;
  if (!last) return;
  TItemHeader* cur = CurrentItem ? CurrentItem : FirstItem;
  // int64_t keeps Order plus offset and the distances from overflowing.
  int64_t lastNo = int64_t{last->Order} + FRecordNoOffset;
  int64_t curNo = int64_t{cur->Order} + FRecordNoOffset;
  int64_t dLast = std::llabs(lastNo - n), dCur = std::llabs(curNo - n);
  TItemHeader* item;
  bool forward;
  // For example, n = 10 with the current row at 40 and the last at 100 gives dCur 30 and dLast 90.
  // The search starts at the current row and goes backward, while n = 5 starts from the front.
  if (n < dLast && n < dCur) {
    item = FirstItem;
    forward = true;
  } else {
    item = dCur <= dLast ? cur : last;
    int64_t no = item == cur ? curNo : lastNo;
    forward = no < n;
  }
  while (item) {
    if (!OmitRecord(item) && int64_t{item->Order} + FRecordNoOffset == n) {
      CurrentItem = item;
      FBOF = FEOF = false;
      return;
    }
    if (forward) {
      // At the end of the list, one Fetch may link more rows. If none arrive, the search stops
      // with the cursor unchanged.
      if (!item->Next && !(Fetch(false) && item->Next)) return;
      item = item->Next;
    } else {
      item = item->Prev;
    }
  }
}

void TMemData::ReorderItems(TItemHeader* item, TReorderOption option) {
  FRecordNoCache.clear();
  TItemHeader* start;
  bool forward;
  if (option == roFull) {
    if (!FirstItem) return;
    start = FirstItem;
    forward = true;
  } else {
    if (!item) return;
    start = item;
    TItemHeader* beside = item->Next ? item->Next : item->Prev;
    if (!beside) {
      item->Order = OmitRecord(item) ? 0 : 1;
      FRecordNoOffset = 0;
      return;
    }
    int32_t d = beside->Order;
    // The walk goes toward the nearer end. For example, with 100 rows, offset 0 and a neighbour
    // numbered 80, it goes forward, since 50 < 80.
    forward = (FRecordCount + FRecordNoOffset) / 2 < d;
  }
  if (forward) {
    if (option == roFull && !FOrderSaved) {
      // The list position, not the number: rows a filter hides have none
      // but keep their place in the fetch order.
      int32_t pos = 0;
      for (TItemHeader* it = FirstItem; it; it = it->Next) it->SavedOrder = ++pos;
      FOrderSaved = true;
    }
    TItemHeader* prev = start->Prev;
    while (prev && OmitRecord(prev)) prev = prev->Prev;
    int32_t num;
    if (prev) {
      num = prev->Order + 1;
    } else {
      FRecordNoOffset = 0;
      num = 1;
    }
    for (TItemHeader* it = start; it; it = it->Next) it->Order = OmitRecord(it) ? 0 : num++;
    // Only a full renumber recounts. For inserts and deletes, the caller has already adjusted
    // FRecordCount.
    if (option == roFull) FRecordCount = num - 1;
  } else {
    TItemHeader* next = start->Next;
    while (next && OmitRecord(next)) next = next->Next;
    int32_t num;
    if (next) {
      num = next->Order - 1;
      // Counting down leaves the front rows' Order shifted by one. The offset moves with it, so
      // their numbers stay right. For example, inserting before row 10 of 100 numbers the new item
      // 9 and the first row 0, and the offset becomes 1.
      if (option == roDelete)
        --FRecordNoOffset;
      else if (!OmitRecord(start))
        ++FRecordNoOffset;
    } else {
      // With no visible row after start, the numbers count down from FRecordCount. This is why
      // AddRecord counts the new row before calling here.
      num = FRecordCount;
      FRecordNoOffset = 0;
    }
    for (TItemHeader* it = start; it; it = it->Prev) it->Order = OmitRecord(it) ? 0 : num--;
  }
}

void TMemData::NumberFetchedItems(TItemHeader* item, bool noCount, bool backward) {
  if (!item) return;
  if (!backward) {
    TItemHeader* prev = item->Prev;
    while (prev && OmitRecord(prev)) prev = prev->Prev;
    // Forward numbering continues after the last visible row before item, adding to FRecordCount
    // unless noCount is set.
    int32_t num = prev ? prev->Order + 1 : 1;
    for (TItemHeader* it = item; it; it = it->Next)
      if (!OmitRecord(it)) {
        it->Order = num++;
        if (!noCount) ++FRecordCount;
      }
  } else {
    // Backward numbering keeps item's own Order and counts down across the rows before it.
    int32_t num = item->Order;
    for (TItemHeader* it = item; it; it = it->Prev)
      if (!OmitRecord(it)) it->Order = num--;
  }
}

// --- bookmarks ---

void TMemData::GetBookmark(TRecBookmark* bookmark) {
  bookmark->RefreshIteration = static_cast<int32_t>(FRefreshIteration);
  bookmark->Item = CurrentItem;
  // -1 marks a bookmark taken with no current row, which BookmarkValid does not accept by its
  // number.
  bookmark->Order = CurrentItem ? GetRecordNo() : -1;
}

void TMemData::SetToBookmark(TRecBookmark* bookmark) {
  // The item pointer is used only when it comes from this refresh iteration and still lies in a
  // live block; otherwise the base class resolves the bookmark.
  if (bookmark && bookmark->RefreshIteration == static_cast<int32_t>(FRefreshIteration) && bookmark->Item &&
      SetToItem(static_cast<TItemHeader*>(bookmark->Item)))
    return;
  TData::SetToBookmark(bookmark);
}

bool TMemData::BookmarkValid(TRecBookmark* bookmark) {
  if (!bookmark) return false;
  auto* item = static_cast<TItemHeader*>(bookmark->Item);
  bool current = bookmark->RefreshIteration == static_cast<int32_t>(FRefreshIteration);
  bool live = current && BlockMan.IsLiveItem(item);
  bool result;
  if (bookmark->Order != -1 && bookmark->Order <= FRecordCount)
    result = true;
  else
    result = live && item->Order != -1 && item->Order <= FRecordCount;
  if (result && current && IsFiltered()) result = live && !OmitRecord(item);
  return result;
}

int TMemData::CompareBookmarks(TRecBookmark* b1, TRecBookmark* b2) {
  if (b1 && b2 && b1->RefreshIteration == b2->RefreshIteration &&
      b1->RefreshIteration == static_cast<int32_t>(FRefreshIteration)) {
    auto* i1 = static_cast<TItemHeader*>(b1->Item);
    auto* i2 = static_cast<TItemHeader*>(b2->Item);
    // The same pointer compares equal without a liveness check. Different items are ordered by
    // Order only when both are live.
    if (i1 && i1 == i2) return 0;
    if (BlockMan.IsLiveItem(i1) && BlockMan.IsLiveItem(i2))
      return i1->Order < i2->Order ? -1 : (i1->Order > i2->Order ? 1 : 0);
  }
  return TData::CompareBookmarks(b1, b2);
}

// --- filtering ---

bool TMemData::OmitRecord(TItemHeader* item) {
  if (!item) return true;
  if (item->FilterResult != fsNotChecked) return item->FilterResult == fsOmitted;
  bool omit;
  // With cached updates, items whose status is not among FFilterItemTypes are omitted without
  // running any filter.
  if (FCachedUpdates && !(FFilterItemTypes & ItemTypeBit(item->Status))) {
    omit = true;
  } else {
    FilterRecBuf = ItemRecord(item);
    TExpressionNode* expr = GetFilterExpression();
    bool readsCalc = FFilterFunc || FFilterMDFunc || (expr && expr->UseCalculatedFields);
    // Filters that read calculated fields need the record plus the calculated area.
    // FOnGetCachedBuffer fills that buffer when set; otherwise only the record part is copied.
    if (FCalcRecordSize > 0 && readsCalc) {
      uint8_t* buf = CalcRecBuf(FCalcRecBuf);
      if (FOnGetCachedBuffer)
        FOnGetCachedBuffer(buf, ItemRecord(item));
      else
        std::memcpy(buf, ItemRecord(item), static_cast<size_t>(FRecordSize));
      FilterRecBuf = buf;
    }
    // The checks run in order, and the first filter that rejects the row stops the rest.
    omit = (FFilterFunc && !FFilterFunc(FilterRecBuf)) || (FFilterMDFunc && !FFilterMDFunc(FilterRecBuf)) ||
           (expr && !EvalExpression(*this, expr, nullptr, nullptr)) ||
           (FFilterRangeFunc && !FFilterRangeFunc(FilterRecBuf));
  }
  item->FilterResult = omit ? fsOmitted : fsNotOmitted;
  return omit;
}

uint8_t* TMemData::CalcRecBuf(uint8_t*& buf) {
  if (!buf) {
    size_t n = static_cast<size_t>(FRecordSize) + static_cast<size_t>(FCalcRecordSize);
    // Allocated once, zeroed, and at least 1 byte, so a zero size still gives a non-null buffer.
    // It is reused afterwards at its first size.
    buf = static_cast<uint8_t*>(std::calloc(n ? n : 1, 1));
    if (!buf) throw std::bad_alloc();
  }
  return buf;
}

std::unique_ptr<TConditionBase> TMemData::CreateFilterCondition() { return std::make_unique<TFilter>(this, u""); }

void TMemData::CommitBlobs(void* recBuf) {
  for (const auto& fp : FFields)
    if (TFieldDesc* f = fp.get(); f->IsBlob() && !f->HasParent() && f->FFieldDescKind != fdkCalculated)
      if (TBlob* blob = BlobInSlot(f, recBuf)) blob->Commit();
}

void TMemData::ClearItemsOmittedStatus() {
  for (TItemHeader* item = FirstItem; item; item = item->Next) item->FilterResult = fsNotChecked;
}

void TMemData::FilterUpdated() {
  ClearItemsOmittedStatus();
  // Every item is tested again and the whole list is renumbered, which recounts FRecordCount.
  ReorderItems(nullptr, roFull);
  FEOF = GetRecordCount() == 0;
}

void TMemData::SetFilterItemTypes(TItemTypes value) {
  if (value == FFilterItemTypes) return;
  TData::SetFilterItemTypes(value);
  // The filter change is applied to the rows only while the record set is active.
  if (FActive) FilterUpdated();
}

void TMemData::UpdateCachedBuffer(TItemHeader* fItem, TItemHeader* lItem) {
  if (!FOnGetCachedBuffer || FCalcRecordSize != 0) return;
  if (!fItem) fItem = FirstItem;
  if (!lItem) lItem = LastItem;
  // The walk runs from fItem up to lItem, both included, or to the end of the list when it never
  // meets lItem.
  for (TItemHeader* item = fItem; item; item = item->Next) {
    FOnGetCachedBuffer(ItemRecord(item), nullptr);
    if (item == lItem) break;
  }
}

// --- lifecycle ---

void TMemData::Reopen() {
  TData::Reopen();
  FRecordNoCache.clear();
  if (!GetFilterText().empty()) FilterUpdated();
  // Rows from the reopen are filtered and sorted again by the current filter text and index
  // columns.
  if (!FIndexFields.empty()) SortItems();
}

void TMemData::InitFields() {
  TData::InitFields();
  // The record size is known only after the base class builds the fields, and both block managers
  // need it before any item is allocated.
  BlockMan.RecordSize = FRecordSize;
  RollbackMan.RecordSize = FRecordSize;
  ParseIndexFieldNames();
}

void TMemData::ClearFields() {
  // The sort columns are cleared before the fields they were parsed against.
  ClearIndexFields();
  TData::ClearFields();
}

bool TMemData::Fetch(bool) { return false; }

bool TMemData::IsMappableDataType(uint16_t) const { return false; }

bool TMemData::GetMappedDataType(uint16_t, uint16_t& mappedType, UString& typeName, int32_t& length,
                                 int32_t& scale) const {
  mappedType = 0;
  typeName.clear();
  length = -1;
  scale = -1;
  return false;
}

// --- row changes ---

void TMemData::UnlinkItem(TItemHeader* item) {
  if (item == FirstItem && item == LastItem) {
    // Removing the only item leaves an empty list at both BOF and EOF. Otherwise the cursor moves
    // to the next item, or to the new last item when the last one goes.
    FirstItem = LastItem = CurrentItem = nullptr;
    FBOF = FEOF = true;
  } else if (item == FirstItem) {
    FirstItem = item->Next;
    FirstItem->Prev = nullptr;
    if (CurrentItem == item) CurrentItem = FirstItem;
  } else if (item == LastItem) {
    LastItem = item->Prev;
    LastItem->Next = nullptr;
    if (CurrentItem == item) CurrentItem = LastItem;
  } else {
    if (CurrentItem == item) CurrentItem = item->Next;
    item->Prev->Next = item->Next;
    item->Next->Prev = item->Prev;
  }
  item->Prev = item->Next = nullptr;
}

void TMemData::DeleteItem(TItemHeader* item) {
  if (!item) return;
  UnlinkItem(item);
  FRecordNoCache.clear();
  FreeComplexFields(ItemRecord(item), true);
  FreeRollbackItem(item->Rollback);
  item->Rollback = nullptr;
  // Record numbers and FRecordCount are left to the caller.
  BlockMan.FreeItem(item);
}

void TMemData::AppendItem() {
  TItemHeader* item;
  BlockMan.AllocItem(item);
  InitItem(item);
  item->Prev = LastItem;
  item->Next = nullptr;
  // The number is provisional; AddRecord renumbers through ReorderItems.
  item->Order = LastItem ? LastItem->Order + 1 : 1;
  if (LastItem)
    LastItem->Next = item;
  else
    FirstItem = item;
  LastItem = item;
  CurrentItem = item;
}

void TMemData::InsertItem() {
  // The new row is appended when the cursor is past the end, when it is nowhere without BOF, or
  // when the list is empty. Otherwise it goes before the current item, or before the first at BOF.
  if (GetEOF() || (!CurrentItem && !FBOF) || !FirstItem) {
    AppendItem();
    return;
  }
  if (GetBOF()) CurrentItem = FirstItem;
  TItemHeader* item;
  BlockMan.AllocItem(item);
  InitItem(item);
  TItemHeader* before = CurrentItem;
  item->Next = before;
  item->Prev = before->Prev;
  if (before->Prev)
    before->Prev->Next = item;
  else
    FirstItem = item;
  before->Prev = item;
  CurrentItem = item;
}

void TMemData::AddRecord(void* recBuf) {
  InsertItem();
  FBOF = FEOF = false;
  PutRecord(recBuf);
  if (FHasBlobFields) CommitBlobs(ItemRecord(CurrentItem));
  // The new row moves to its sorted place wherever it was put, the front
  // of the list included: its neighbours tell which way.
  if (!FIndexFields.empty()) FindInsertPosition(SortedDirection(CurrentItem));
  if (FCachedUpdates && !FLocalUpdate) {
    CurrentItem->Status = isAppended;
    CurrentItem->UpdateResult = urNone;
  }
  // PutRecord reset FilterResult, so the new content is tested here. The count must be right
  // before ReorderItems runs.
  if (!OmitRecord(CurrentItem)) ++FRecordCount;
  ReorderItems(CurrentItem, roInsert);
}

void TMemData::PutRecord(void* recBuf) {
  KW_ASSERT(CurrentItem, "PutRecord without a current item");
  FRecordNoCache.clear();
  // New content invalidates the cached filter outcome.
  CurrentItem->FilterResult = fsNotChecked;
  BlockMan.PutRecord(CurrentItem, recBuf);
}

void TMemData::AppendRecord(void* recBuf) {
  // Being past the end makes InsertItem append.
  SetToEnd();
  InsertRecord(recBuf);
}

void TMemData::InsertRecord(void* recBuf) {
  if (!FCachedUpdates) DoOnAppend();
  AddRecord(recBuf);
  // With cached updates, the new row enters the cache list unless the update is local.
  if (FCachedUpdates && !FLocalUpdate) AddCacheItem(CurrentItem);
}

void TMemData::RemoveRecord() {
  // Before the first or after the last row there is nothing to remove, and
  // the count must stay.
  if (!CurrentItem) return;
  if (FCachedUpdates) {
    bool appended = CurrentItem->Status == isAppended && FindCacheItem(CurrentItem);
    RevertRecord();  // renumbers the list
    if (appended || !CurrentItem) return;
  }
  // Visibility is read before DeleteItem frees the item.
  bool counted = !OmitRecord(CurrentItem);
  DeleteItem(CurrentItem);
  if (counted) --FRecordCount;
  // CurrentItem is now the neighbour UnlinkItem chose, or nil when the list became empty, in which
  // case nothing is renumbered.
  ReorderItems(CurrentItem, roDelete);
}

void TMemData::RefreshRecord(void* recBuf) {
  KW_ASSERT(CurrentItem, "RefreshRecord without a current item");
  // The row's cache entry and rollback copy are dropped and it counts as unmodified, so the
  // refreshed content becomes its base state.
  RemoveCacheItem(CurrentItem);
  FreeRollbackItem(CurrentItem->Rollback);
  CurrentItem->Rollback = nullptr;
  CurrentItem->Status = isUnmodified;
  CurrentItem->UpdateResult = urNone;
  PutRecord(recBuf);
}

void TMemData::PostRecord(void* recBuf) {
  auto filterFunc = FFilterFunc;
  FFilterFunc = nullptr;
  try {
    TData::PostRecord(recBuf);
  } catch (...) {
    FFilterFunc = filterFunc;
    throw;
  }
  // The filter function is restored whether the base post succeeds or throws.
  FFilterFunc = filterFunc;
  // The post counted the row by the other filters; the record filter
  // function, switched off meanwhile, may still drop it.
  if (filterFunc && CurrentItem && CurrentItem->FilterResult == fsNotOmitted) {
    CurrentItem->FilterResult = fsNotChecked;
    if (OmitRecord(CurrentItem)) {
      --FRecordCount;
      ReorderItems(CurrentItem, roDelete);
    }
  }
}

}  // namespace kw
