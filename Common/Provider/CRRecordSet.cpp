/*
 * A record set executes its command, fetches rows block by block into item lists kept by BlockMan,
 * and navigates, deletes, sorts and reopens over those items. Init must run after construction,
 * because it creates the command and builds the table info from it. Opening runs InternalOpen,
 * then ExecFetch and ExecCommand, then Fetch or FetchAll, then InternalFetch and FetchBlock.
 * InternalFetch allocates or reuses a block, links its items into the FirstItem/LastItem list and
 * numbers them. Key and data field lists are built lazily from field descriptors and the updating
 * table's info. They are cached in two slots and dropped when the key fields or updating table
 * change.
 */
#include "Common/Provider/CRRecordSet.h"

#include <algorithm>
#include <utility>

#include "Common/Provider/CRConnection.h"
#include "Common/RowStore/DAConsts.h"
#include "Common/RowStore/MemText.h"

namespace kw {

namespace {

UString Trimmed(UStringView s) { return TrimText(s); }

}  // namespace

// --- field descriptor ---

const UString& TCRFieldDesc::ActualNameQuoted(TSQLInfo& sqlInfo, bool quoteNames) {
  // Slot 1 caches the form with forced quoting and slot 0 the form quoted only when needed. An
  // empty string counts as not yet computed.
  UString& cached = FActualNameQuoted[quoteNames ? 1 : 0];
  if (cached.empty())
    cached = (quoteNames || sqlInfo.QuotesNeeded(FActualName)) ? sqlInfo.Quote(FActualName) : FActualName;
  return cached;
}

// --- life ---

TCRRecordSet::TCRRecordSet() = default;

// The table info is built with the command's table info class, so FTablesInfo exists only after
// this call.
void TCRRecordSet::Init() {
  CreateCommand();
  KW_ASSERT(FCommand != nullptr, "CreateCommand made no command");
  FTablesInfo = std::make_unique<TCRTablesInfo>(FCommand->GetTableInfoClass());
}

// Close is wrapped so a failure while closing cannot escape the destructor. The buffers and owned
// objects are still released afterwards.
TCRRecordSet::~TCRRecordSet() {
  try {
    Close();
  } catch (...) {}
  FreeFetchBuffer();
  FCommand.reset();
  FTablesInfo.reset();
}

// Keeps the block size within what a block header can count, e.g. FFetchRows 0 gives 1 and 70000
// gives 65535.
int32_t TCRRecordSet::BlockItemCount() const { return std::clamp<int32_t>(FFetchRows, 1, MaxFetchRows); }

// --- properties ---

bool TCRRecordSet::SetProp(TPropId prop, const Variant& value) {
  // Each id handled here returns true, and any other id raises through KW_UNKNOWN_PROP.
  switch (prop) {
    case propUniDirectional:
      FUniDirectional = value.AsBoolean();
      // Turning unidirectional on forces fetch-all off. Turning it off again does not restore
      // fetch-all.
      if (FUniDirectional) FFetchAll = false;
      return true;
    case propFetchRows: {
      // A block holds 1 to MaxFetchRows items; other sizes are brought into range.
      int32_t v = std::clamp<int32_t>(value.AsInteger(), 1, MaxFetchRows);
      // The fetch buffer is sized for the old row count, so it is freed only when the count really
      // changes, e.g. a requested 0 becomes 1.
      if (v != FFetchRows) {
        FreeFetchBuffer();
        FFetchRows = v;
      }
      return true;
    }
    case propFetchAll:
      // While fetch-all is locked the request is accepted but ignored. Fetch-all never turns on in
      // unidirectional mode.
      if (!FLockFetchAll) FFetchAll = value.AsBoolean() && !FUniDirectional;
      return true;
    case propLongStrings: FLongStrings = value.AsBoolean(); return true;
    case propFlatBuffers: FFlatBuffers = value.AsBoolean(); return true;
    case propIndexFieldNames: SetIndexFieldNames(value.AsString()); return true;
    case propReadOnly: FReadOnly = value.AsBoolean(); return true;
    case propLockFetchAll: FLockFetchAll = value.AsBoolean(); return true;
    case propExtendedFieldsInfo: FExtendedFieldsInfo = value.AsBoolean(); return true;
    case propDefaultValues: FDefaultValues = value.AsBoolean(); return true;
    case propFieldOrigins:
      // An ordinal beyond foTableAliasAndField raises ERangeError and leaves FFieldOrigins
      // unchanged.
      FFieldOrigins = static_cast<TFieldOrigins>(EnumPropValue(value, foTableAliasAndField));
      return true;
    // A reserved id that is accepted and ignored.
    case propReserved41: return true;
    case propFullRefresh: FFullRefresh = value.AsBoolean(); return true;
    case propSetFieldsReadOnly: FSetFieldsReadOnly = value.AsBoolean(); return true;
    case propKeyFields:
      FKeyFields = value.AsString();
      // Both cache slots are dropped, so the next GetKeyFieldDescs rebuilds them from the new
      // list.
      FCachedKeyFieldDescs[0].clear();
      FCachedKeyFieldDescs[1].clear();
      FKeyFieldDescsIsCached[0] = FKeyFieldDescsIsCached[1] = false;
      return true;
    case propUpdatingTable:
      // A new updating table invalidates every derived cache. With fields present, the table index
      // is resolved again, which may raise SBadUpdatingTable, and the identity field is detected
      // again.
      FUpdatingTable = value.AsString();
      ClearCachedFieldDescs();
      if (FFields.Count() > 0) {
        InitUpdatingTableIdx();
        DetectIdentityField();
      }
      return true;
    default: KW_UNKNOWN_PROP(prop);
  }
}

// Only the ids below can be read. Set-only ids such as propFetchRows or propUniDirectional raise
// here.
bool TCRRecordSet::GetProp(TPropId prop, Variant& value) {
  value = Variant();
  switch (prop) {
    case propFetchAll: value = Variant(FFetchAll); return true;
    case propReadOnly: value = Variant(FReadOnly); return true;
    case propExtendedFieldsInfo: value = Variant(FExtendedFieldsInfo); return true;
    case propDefaultValues: value = Variant(FDefaultValues); return true;
    case propFieldOrigins: value = Variant(static_cast<int32_t>(FFieldOrigins)); return true;
    case propFullRefresh: value = Variant(FFullRefresh); return true;
    case propSetFieldsReadOnly: value = Variant(FSetFieldsReadOnly); return true;
    case propKeyFields: value = Variant(FKeyFields); return true;
    default: KW_UNKNOWN_PROP(prop);
  }
}

// --- command plumbing ---

void TCRRecordSet::SetConnection(TCRConnection* value) { FCommand->SetConnection(value); }
void TCRRecordSet::SetTransaction(TCRTransaction* value) { FCommand->SetTransaction(value); }
void TCRRecordSet::SetSQL(const UString& value) {
  FCommand->SetSQL(value);
  // The set's preparation (its fields) was the old text's: it goes with the
  // command's. An open set keeps its fields for its rows until it closes.
  if (FPrepared && !FCommand->GetPrepared()) {
    if (FActive)
      FUnPrepareOnClose = true;
    else
      UnPrepare();
  }
}

// The trim setting is kept in the row store and also passed to the command.
void TCRRecordSet::SetTrimFixedChar(bool value) {
  TMemData::SetTrimFixedChar(value);
  FCommand->FTrimFixedChar = value;
}

// Both this and RowsReturn depend only on the command type being ctCursor.
bool TCRRecordSet::NeedInitFieldsOnPrepare() { return FCommand->FCommandType == ctCursor; }

bool TCRRecordSet::RowsReturn() { return FCommand->FCommandType == ctCursor; }

// The set can drop its connection only when the cursor is inactive or all rows have been fetched.
bool TCRRecordSet::CanDisconnect() {
  KW_ASSERT(FCommand != nullptr, "Assertion failure");
  TCursorState s = FCommand->GetCursorState();
  return s == csInactive || s == csFetched;
}

// Without a connection, EOL conversion is off.
bool TCRRecordSet::NeedConvertEOL() const {
  TCRConnection* c = GetConnection();
  return c != nullptr && c->FConvertEOL;
}

// Field descriptors are created as TCRFieldDesc, which the field code below relies on when it
// casts FFields items.
TFieldDesc* TCRRecordSet::NewFieldDesc() { return new TCRFieldDesc(&DataClass()); }

void TCRRecordSet::InternalPrepare() { FCommand->Prepare(); }
void TCRRecordSet::InternalUnPrepare() { FCommand->Unprepare(); }

// Only the command's preparation is released. Unlike UnPrepare, this does not clear the table
// info.
void TCRRecordSet::Disconnect() {
  InternalUnPrepare();
  FPrepared = false;
}

// After this, NeedInitFieldsOnPrepare and RowsReturn report false until the command type is set
// again.
void TCRRecordSet::CloseCommand() {
  FCommand->Close();
  FCommand->SetCursorState(csInactive);
  FCommand->FCommandType = ctUnknown;
}

// Can be called repeatedly: the pointer is nulled and the size reset to 0.
void TCRRecordSet::FreeFetchBuffer() {
  if (FFetchBuffer) std::free(FFetchBuffer);
  FFetchBuffer = nullptr;
  FFetchBufferSize = 0;
}

// FPrepared is set here only when fields are initialised on prepare, that is for cursor commands.
// If InitFields fails, the command is unprepared and the error rethrown.
void TCRRecordSet::Prepare() {
  if (FPrepared) return;
  TMemData::Prepare();
  if (NeedInitFieldsOnPrepare()) {
    try {
      InitFields();
      FPrepared = true;
    } catch (...) {
      FPrepared = false;
      InternalUnPrepare();
      throw;
    }
  }
}

// The table info is cleared whether or not the base unprepare succeeds.
void TCRRecordSet::UnPrepare() {
  try {
    TMemData::UnPrepare();
  } catch (...) {
    FTablesInfo->Clear();
    throw;
  }
  FTablesInfo->Clear();
}

// The cancel flag and no-count flag are reset before each open. On failure, an executed cursor
// goes back to prepared or inactive, so a later open executes again.
void TCRRecordSet::InternalOpen(bool disableInitFields) {
  FWaitForFetchBreak.store(false, std::memory_order_release);
  FNoCountData = false;
  try {
    TMemData::InternalOpen();
    FEOF = false;
    ExecFetch(disableInitFields);
  } catch (...) {
    if (!FPrepared) InternalUnPrepare();
    if (FCommand->GetCursorState() >= csExecuted) FCommand->SetCursorState(FPrepared ? csPrepared : csInactive);
    throw;
  }
}

// Reads and clears the unprepare deferred by SetSQL, which drops the preparation that belonged to
// the old SQL text.
void TCRRecordSet::InternalClose() {
  if (std::exchange(FUnPrepareOnClose, false)) FPrepared = false;
  FNoCountData = false;
  FExtFieldsInfoInited = false;
  FreeFetchBuffer();
  TMemData::InternalClose();
}

// The plain Execute path is taken only for one iteration at offset 0 without an array parameter of
// size 2 or more. For example, a first parameter with array size 5 from ExecFetch leads to
// ExecuteBatch(5, 0).
void TCRRecordSet::ExecCommand(int32_t iters, int32_t offset) {
  TParamDescs* params = FCommand->GetParams();
  if (iters == 1 && offset == 0 && (params->Count() == 0 || params->Items(0)->GetArraySize() < 2)) {
    FCommand->FBatchIters = 1;
    FCommand->FBatchOffset = 0;
    FCommand->Execute();
  } else {
    FCommand->ExecuteBatch(iters, offset);
  }
  // A cancel request raised during execution does not carry over into fetching.
  FWaitForFetchBreak.store(false, std::memory_order_release);
}

// A pending FExecutedOpen is consumed here, so the command is not executed a second time for this
// open. Otherwise the iteration count is the first parameter's array size, or 1 without
// parameters.
void TCRRecordSet::ExecFetch(bool disableInitFields) {
  if (!std::exchange(FExecutedOpen, false)) {
    TParamDescs* params = FCommand->GetParams();
    ExecCommand(params->Count() > 0 ? params->Items(0)->GetArraySize() : 1, 0);
  }
  // Field descriptors are checked unless disabled, and even then when execution needs it. They are
  // checked only when unprepared or when fetching needs it.
  if (!disableInitFields || NeedInitFieldsOnExec())
    if (!FPrepared || NeedInitFieldsOnFetch()) CheckFieldDescs();
  try {
    if (FFetchAll)
      FetchAll();
    else
      Fetch(false);
  } catch (...) {
    // The after-exec-fetch handler learns of both failure and success.
    if (FAfterExecFetch) FAfterExecFetch(false);
    throw;
  }
  if (FAfterExecFetch) FAfterExecFetch(true);
}

// Fetches until Fetch reports no rows, so all rows are read.
void TCRRecordSet::FetchAll() {
  while (Fetch(false)) {}
}

// --- fetching ---

void TCRRecordSet::DoBeforeFetch(bool& cancel) {
  // A pending cancel aborts the fetch with an exception.
  if (FWaitForFetchBreak.load(std::memory_order_acquire)) throw Exception(SOpeningWasCanceled);
  cancel = false;
  if (FOnBeforeFetch) FOnBeforeFetch(cancel);
  if (cancel) {
    TCursorState s = FCommand->GetCursorState();
    // A handler's cancel marks the cursor fetched, so later Fetch calls read nothing more.
    if (s == csFetching || s == csFetchingAll) FCommand->SetCursorState(csFetched);
  }
}

void TCRRecordSet::DoAfterFetch() {
  if (FOnAfterFetch) FOnAfterFetch();
}

// Rows are read only while the cursor is neither inactive nor fully fetched. Otherwise the result
// is false.
bool TCRRecordSet::Fetch(bool fetchBack) {
  bool result = false;
  TCursorState s = FCommand->GetCursorState();
  if (s != csInactive && s != csFetched) {
    bool cancel = false;
    DoBeforeFetch(cancel);
    if (cancel) return false;
    try {
      result = InternalFetch(fetchBack);
    } catch (...) {
      // A failed fetch is no end of the rows: asked again, the set fetches
      // again (or says why it cannot).
      DoAfterFetch();
      throw;
    }
    DoAfterFetch();
  }
  // When the cursor is exhausted and unpreparing is wanted, the command type survives the
  // unprepare, so RowsReturn still reports a cursor.
  if (FCommand->GetCursorState() == csFetched && NeedUnPrepareAfterFetch()) {
    TCommandType kept = FCommand->FCommandType;
    InternalUnPrepare();
    FCommand->FCommandType = kept;
    FPrepared = false;
  }
  return result;
}

// As defined here, a block fetch obtains zero rows, which InternalFetch treats as the end of the
// result.
void TCRRecordSet::FetchBlock(TBlockHeader*, bool, int32_t& rowsObtained) { rowsObtained = 0; }

// Every item is marked unlinked and tied to its block. Pointers of top-level, non-calculated
// complex fields are nulled, so a later free finds nothing to release.
void TCRRecordSet::InitBlock(TBlockHeader* block) {
  const size_t itemSize = BlockMan.ItemSize();
  auto* at = reinterpret_cast<uint8_t*>(BlockMan.BlockItem(block, 0));
  for (int i = 0; i < block->ItemCount; ++i, at += itemSize) {
    auto* item = reinterpret_cast<TItemHeader*>(at);
    item->Flag = 0;  // neither linked nor on the free list yet
    item->Block = block;
  }
  if (!FHasComplexFields) return;
  for (int32_t f = 0; f < FFields.Count(); ++f) {
    TFieldDesc* field = FFields[f];
    if (!field->IsComplex() || field->HasParent() || field->FFieldDescKind == fdkCalculated) continue;
    for (int i = 0; i < block->ItemCount; ++i)
      WriteValue<void*>(ItemRecord(BlockMan.BlockItem(block, i)) + field->FOffset, nullptr);
  }
}

// The spare block gets the same item count as a fetch block.
TBlockHeader* TCRRecordSet::NewSpareBlock() {
  TBlockHeader* block = nullptr;
  BlockMan.AllocBlock(block, BlockItemCount(), true);
  InitBlock(block);
  return block;
}

void TCRRecordSet::FreeSpareBlock(TBlockHeader* block) noexcept {
  // Items moved on hold nothing any more.
  FreeBlockComplexFields(block, block->ItemCount);
  BlockMan.FreeBlock(block, true);
}

// The source record is zeroed after copying, so its complex field pointers are owned only by the
// destination.
void TCRRecordSet::MoveRecord(TItemHeader* from, TItemHeader* to) noexcept {
  std::memcpy(ItemRecord(to), ItemRecord(from), size_t(FRecordSize));
  std::memset(ItemRecord(from), 0, size_t(FRecordSize));
}

// The item count is capped at the block's ItemCount.
void TCRRecordSet::FreeBlockComplexFields(TBlockHeader* block, int32_t items) {
  if (!FHasComplexFields) return;
  items = std::min<int32_t>(items, block->ItemCount);
  for (int i = 0; i < items; ++i) FreeComplexFields(ItemRecord(BlockMan.BlockItem(block, i)), true);
}

// Items on the free list are unlinked, and their neighbours or the FirstFree head are patched.
// After that the block can be freed or overwritten without the free list pointing into it.
void TCRRecordSet::DropFreeItems(TBlockHeader* block) {
  for (int i = 0; i < block->ItemCount; ++i) {
    TItemHeader* item = BlockMan.BlockItem(block, i);
    if (item->Flag != ItemFlagFree) continue;
    if (item->Prev)
      item->Prev->Next = item->Next;
    else if (BlockMan.FirstFree == item)
      BlockMan.FirstFree = item->Next;
    if (item->Next) item->Next->Prev = item->Prev;
    item->Prev = item->Next = nullptr;
    item->Flag = 0;
  }
}

// Returns whether rows were obtained. On failure the list is restored, or emptied when a reused
// block was lost, and the exception rethrown unless ProcessFetchedException takes it.
bool TCRRecordSet::InternalFetch(bool fetchBack) {
  // The first fetch after execution moves the cursor to csFetching.
  if (FCommand->GetCursorState() <= csExecuted) FCommand->SetCursorState(csFetching);
  if (!FetchAllowed(fetchBack)) return false;

  int32_t itemCount = BlockItemCount();
  // Only the first block is reused, and only when one exists.
  const bool reuse = BlockMan.FirstBlock != nullptr && (FUniDirectional || ReuseFetchBlock());
  // Taken before a reused block is overwritten: its items are the list ends.
  const bool hadItems = FirstItem != nullptr;
  // The first block of a result read whole holds the rows that arrived,
  // when they are all of them (a short result is mostly in one receive).
  if (FFetchAll && !reuse && !hadItems) {
    // For example, with a fetch size of 25 and 3 rows already arrived, the block gets 3 items. A
    // count of 0 or less keeps the full size.
    const int32_t arrived = RowsArrivedToEnd(itemCount);
    if (arrived > 0) itemCount = arrived;
  }
  // This snapshot restores the list and counters if fetching into a new block fails.
  const int32_t firstOrder = FirstItem ? FirstItem->Order : 0;
  const int32_t lastOrder = LastItem ? LastItem->Order : 0;
  TItemHeader* const savedFirst = FirstItem;
  TItemHeader* const savedLast = LastItem;
  const int32_t savedCount = FRecordCount, savedFetched = FRowsFetched;
  const bool savedNoCount = FNoCountData;

  TBlockHeader* block = nullptr;
  if (!reuse) {
    BlockMan.AllocBlock(block, itemCount);
    InitBlock(block);
    // The fetch buffer is allocated once and kept. If that fails, the new block is freed before
    // rethrowing.
    if (!FFetchBuffer) {
      try {
        AllocFetchBuffer();
      } catch (...) {
        BlockMan.FreeBlock(block);
        throw;
      }
    }
  } else {
    // The reused block held the current rows: they are dropped now, so no
    // list end or current item may keep pointing into it.
    block = BlockMan.FirstBlock;
    FreeBlockComplexFields(block, block->UsedItems);
    DropFreeItems(block);
    FirstItem = LastItem = CurrentItem = nullptr;
    // The reused block is resized when the fetch size changed since it was allocated.
    if (block->ItemCount != itemCount) BlockMan.ReAllocBlock(block, itemCount);
    block->UsedItems = 0;
    InitBlock(block);
  }

  bool result = false;
  try {
    FLastRowsObtained = 0;
    int32_t rows = 0;
    FetchBlock(block, fetchBack, rows);
    // Never trust a count beyond what the block holds.
    FLastRowsObtained = std::clamp<int32_t>(rows, 0, block->ItemCount);
    result = FLastRowsObtained > 0;
    if (result && FFetchAll && !reuse && FLastRowsObtained < block->ItemCount) {
      // A block of a result read whole keeps the items that hold rows: the
      // rest would only wait on the free list (a one-row result of a
      // row-set size of 25 takes one item).
      for (int32_t i = FLastRowsObtained; FHasComplexFields && i < block->ItemCount; ++i)
        FreeComplexFields(ItemRecord(BlockMan.BlockItem(block, i)), true);
      BlockMan.CutBlock(block, FLastRowsObtained);
    }
    if (result) {
      // Numbers go on from the rows held before, also from a reused block.
      const int32_t baseOrder = fetchBack ? (hadItems ? firstOrder : FRecordCount + 1) : (hadItems ? lastOrder : 0);
      // New rows are appended to the existing list only in a fresh block. A reused block replaces
      // the rows.
      LinkBlock(block, FLastRowsObtained, fetchBack, hadItems && !reuse, baseOrder);
      ProcessFetchedBlock(block, fetchBack);
      TCursorState s = FCommand->GetCursorState();
      // Once the cursor is done, the fetch buffer is not needed any more.
      if (s == csInactive || s == csFetched) FreeFetchBuffer();
    } else {
      // With no rows, the new or reused block is freed entirely. If no block remains, the data is
      // reinitialised.
      FreeBlockComplexFields(block, block->ItemCount);
      DropFreeItems(block);
      BlockMan.FreeBlock(block);
      block = nullptr;
      FreeFetchBuffer();
      ProcessNoResult(fetchBack);
      if (!BlockMan.FirstBlock) InitData();
    }
  } catch (const std::exception& e) {
    if (block) {
      FreeBlockComplexFields(block, block->ItemCount);
      DropFreeItems(block);
      BlockMan.FreeBlock(block);
    }
    if (reuse) {
      // The previous rows lived in the reused block and are gone.
      FirstItem = LastItem = CurrentItem = nullptr;
      if (!BlockMan.FirstBlock) InitData();
    } else {
      FirstItem = savedFirst;
      LastItem = savedLast;
      // The restored ends must not keep links into the freed block.
      if (FirstItem) FirstItem->Prev = nullptr;
      if (LastItem) LastItem->Next = nullptr;
      if (CurrentItem && CurrentItem->Block == block) CurrentItem = nullptr;
      FRecordCount = savedCount;
      FRowsFetched = savedFetched;
      FNoCountData = savedNoCount;
    }
    // When ProcessFetchedException returns true, the error is swallowed and InternalFetch returns
    // false.
    if (!ProcessFetchedException(e)) throw;
  }
  return result;
}

// Requires rows of at least 1, because item rows-1 is taken and the list ends are dereferenced.
// Items from rows on go to the free list.
void TCRRecordSet::LinkBlock(TBlockHeader* block, int32_t rows, bool fetchBack, bool linkToList, int32_t baseOrder) {
  for (int i = 0; i < block->ItemCount; ++i) {
    TItemHeader* item = BlockMan.BlockItem(block, i);
    item->Block = block;
    if (i < rows) {
      item->Flag = ItemFlagUsed;
      InitItem(item);
      item->Prev = item->Next = nullptr;
    } else {
      // An unused item goes back to the free list without values of its own.
      if (FHasComplexFields) FreeComplexFields(ItemRecord(item), true);
      item->Rollback = nullptr;
      item->Status = isUnmodified;
      item->UpdateResult = urNone;
      BlockMan.AddFreeItem(item);
    }
  }
  // Fits in 16 bits because rows is at most ItemCount, which BlockItemCount keeps at or below
  // MaxFetchRows.
  block->UsedItems = static_cast<uint16_t>(rows);
  TItemHeader* firstNew = BlockMan.BlockItem(block, 0);
  TItemHeader* lastNew = BlockMan.BlockItem(block, rows - 1);
  if (!fetchBack) {
    TItemHeader* last = linkToList ? LastItem : nullptr;
    if (!linkToList) FirstItem = firstNew;
    int32_t order = baseOrder;
    for (int i = 0; i < rows; ++i) {
      TItemHeader* item = BlockMan.BlockItem(block, i);
      item->Prev = last;
      // A previous item that sits on the free list is not relinked forward.
      if (last && last->Flag != ItemFlagFree) last->Next = item;
      item->Order = ++order;
      last = item;
    }
    LastItem = last;
  } else {
    TItemHeader* first = linkToList ? FirstItem : nullptr;
    if (!linkToList) LastItem = lastNew;
    int32_t order = baseOrder;
    for (int i = rows - 1; i >= 0; --i) {
      TItemHeader* item = BlockMan.BlockItem(block, i);
      item->Next = first;
      if (first) first->Prev = item;
      // Backward numbering counts down, e.g. base 101 with 3 rows gives 100, 99, 98 from the last
      // item back.
      item->Order = --order;
      first = item;
    }
    FirstItem = first;
  }
  FirstItem->Prev = nullptr;
  LastItem->Next = nullptr;
  UpdateCachedBuffer(firstNew, lastNew);
  CountFetchedRows(block, rows, fetchBack);
  if (!fetchBack) {
    // A block that comes back short marks the end of countable data, e.g. 10 rows in 25 items.
    // After that FRowsFetched stops growing.
    if (!FNoCountData) FRowsFetched += rows;
    if (rows < block->ItemCount) FNoCountData = true;
  }
}

// When unfiltered or fetching all, FRecordCount grows on forward fetches while counting is valid.
// When filtered, items are numbered from the first new item, or from the last for backward
// fetches.
void TCRRecordSet::CountFetchedRows(TBlockHeader* block, int32_t rows, bool fetchBack) {
  if (!IsFiltered() || FFetchAll) {
    if (!fetchBack && !FNoCountData) FRecordCount += rows;
  } else {
    TItemHeader* from = fetchBack ? BlockMan.BlockItem(block, rows - 1) : BlockMan.BlockItem(block, 0);
    NumberFetchedItems(from, FNoCountData, fetchBack);
  }
}

// --- navigation ---

void TCRRecordSet::GetNextRecord(void* recBuf) {
  // Past the end with no current item there is nothing to do.
  if (GetEOF() && !CurrentItem) return;
  // A failed fetch is no end of the rows: the set stays after the last row
  // it gave (none when those went with a reused block), and the next step
  // fetches again.
  const auto fetch = [this] {
    try {
      return Fetch(false);
    } catch (...) {
      CurrentItem = LastItem;
      FEOF = false;
      throw;
    }
  };
  if (!CurrentItem) {
    // The first fetch happens only when no rows are held yet.
    if (!FirstItem) fetch();
    CurrentItem = FirstItem;
  } else {
    CurrentItem = CurrentItem->Next;
  }
  for (;;) {
    while (CurrentItem && OmitRecord(CurrentItem)) CurrentItem = CurrentItem->Next;
    if (CurrentItem) break;
    TItemHeader* prevLast = LastItem;
    const bool fetched = fetch();
    if (!fetched) {
      FEOF = true;
      return;
    }
    // In reuse mode the previous items are gone, so walking restarts at the new block's first
    // item. Otherwise it continues after the previous last item.
    if (FUniDirectional || ReuseFetchBlock()) {
      if (FirstItem) FirstItem->Prev = nullptr;
      if (LastItem) LastItem->Next = nullptr;
      CurrentItem = FirstItem;
    } else {
      CurrentItem = prevLast ? prevLast->Next : FirstItem;
    }
  }
  FBOF = false;
  FEOF = false;
  if (recBuf) GetRecord(recBuf);
}

// A unidirectional set cannot move back, so it reports BOF. Without block reuse, the base class
// walks the held rows. With reuse, earlier rows are fetched backwards.
void TCRRecordSet::GetPriorRecord(void* recBuf) {
  if (FUniDirectional) {
    FBOF = true;
    CurrentItem = nullptr;
    return;
  }
  if (!ReuseFetchBlock()) {
    TMemData::GetPriorRecord(recBuf);
    return;
  }
  if (GetBOF() && !CurrentItem) return;
  CurrentItem = CurrentItem ? CurrentItem->Prev : LastItem;
  for (;;) {
    while (CurrentItem && OmitRecord(CurrentItem)) CurrentItem = CurrentItem->Prev;
    if (CurrentItem) break;
    bool fetched;
    try {
      fetched = Fetch(true);
    } catch (...) {
      FBOF = true;
      throw;
    }
    if (!fetched) {
      FBOF = true;
      return;
    }
    if (FirstItem) FirstItem->Prev = nullptr;
    if (LastItem) LastItem->Next = nullptr;
    CurrentItem = LastItem;
  }
  FBOF = false;
  FEOF = false;
  if (recBuf) GetRecord(recBuf);
}

// In unidirectional mode the current item is removed while its order numbering is kept. When it
// was the last held row, the next block is fetched and the first new row becomes current.
void TCRRecordSet::DeleteRecord() {
  if (!FUniDirectional) {
    TMemData::DeleteRecord();
    return;
  }
  if (!CurrentItem) return;
  DoOnDelete();
  int32_t order = CurrentItem->Order;
  if (CurrentItem->Next) {
    RemoveRecord();
    // For example, after deleting order 5, a remaining lone item takes order 5.
    if (CurrentItem && !CurrentItem->Prev && !CurrentItem->Next) CurrentItem->Order = order;
  } else {
    RemoveRecord();
    if (CurrentItem) CurrentItem->Order = order - 1;
    if (Fetch(false)) CurrentItem = FirstItem;
  }
}

// EOF is cleared while the cursor can still fetch, so a refiltered, partly fetched set can read
// more rows.
void TCRRecordSet::FilterUpdated() {
  TMemData::FilterUpdated();
  TCursorState s = FCommand->GetCursorState();
  if (FEOF && !(s == csInactive || s == csFetched || s > csFetchingAll)) FEOF = false;
}

// A partial reopen keeps the preparation. A bound cursor goes back to prepared, the rows are
// discarded, and the open runs with field initialisation disabled.
void TCRRecordSet::Reopen() {
  if (IsFullReopen()) {
    TMemData::Reopen();
    return;
  }
  if (FCommand->GetCursorState() >= csBound) FCommand->SetCursorState(csPrepared);
  FreeData();
  InitData();
  if (FOnReopen) FOnReopen();
  InternalOpen(true);
  if (IsFiltered()) FilterUpdated();
  // The rows come back in fetch order; an order set on the record set
  // applies to them as to the rows before (as a full reopen does).
  if (IndexFieldCount() > 0) SortItems();
}

// The sort type comes from the connection's default when there is a connection.
void TCRRecordSet::SetSortDefaults(TSortColumn& sortColumn) {
  TMemData::SetSortDefaults(sortColumn);
  if (TCRConnection* c = GetConnection()) sortColumn.SortType = static_cast<TSortType>(c->FDefaultSortType);
}

// All rows are fetched before sorting when an order is saved or index fields are set.
void TCRRecordSet::SortItems() {
  if (FOrderSaved || IndexFieldCount() > 0) FetchAll();
  TMemData::SortItems();
}

void* TCRRecordSet::GetMappedFieldBuf(void* recBuf, TFieldDesc* field, uint16_t& dataType, int32_t& fieldLength,
                                      bool& hasParent, bool& isFixed, bool& isBlank, bool& nativeBuffer) {
  void* p =
      TMemData::GetMappedFieldBuf(recBuf, field, dataType, fieldLength, hasParent, isFixed, isBlank, nativeBuffer);
  // A blank top-level value maps to null for non-complex fields and for heap string and bytes
  // types.
  if (field->HasParent() || !isBlank) return p;
  uint16_t t = field->DataType();
  if (!field->IsComplex() || t == fdtHeapString || t == fdtHeapWideString || t == fdtHeapVarBytes) return nullptr;
  return p;
}

namespace {

// Date and time use 4 bytes and date-time uses 8. Other types are not converted.
bool DateForm(uint16_t dataType, TDateFormat& format, size_t& size) {
  switch (dataType) {
    case fdtDate:
      format = dfDate;
      size = 4;
      return true;
    case fdtTime:
      format = dfTime;
      size = 4;
      return true;
    case fdtDateTime:
      format = dfMSecs;
      size = 8;
      return true;
    default: return false;
  }
}

}  // namespace

// Date types get a zeroed buffer, filled from the source only when needConvert is set. Other types
// use the source itself, which FreeBufForDataMappingConverter then leaves alone.
void* TCRRecordSet::GetBufForDataMappingConverter(void* source, uint16_t dataType, bool hasParent, bool needConvert) {
  TDateFormat format;
  size_t size;
  if (!DateForm(dataType, format, size)) return source;
  void* buf = std::calloc(1, size);
  if (!buf) throw std::bad_alloc();
  if (needConvert) TData::GetDateFromBuf(source, buf, hasParent, format);
  return buf;
}

void TCRRecordSet::PutBufAfterDataMappingConverter(void* source, void* dest, uint16_t dataType, bool hasParent) {
  TDateFormat format;
  size_t size;
  if (DateForm(dataType, format, size)) TData::PutDateToBuf(dest, source, hasParent, format);
}

void TCRRecordSet::FreeBufForDataMappingConverter(void* buf, void* source) {
  if (buf != source) std::free(buf);
}

// --- updating table, key and data fields ---

TCRTableInfo* TCRRecordSet::GetUpdatingTableInfo() const {
  // Returns null when there are no tables or no table is selected.
  if (FTablesInfo->GetCount() == 0 || FUpdatingTableInfoIdx < 0) return nullptr;
  return FTablesInfo->GetItem(FUpdatingTableInfoIdx);
}

// Names are resolved by table name, then alias, then FindTableInfoIndex. An empty name selects the
// first table. With no tables, a non-empty name adds an artificial table entry.
void TCRRecordSet::InitUpdatingTableIdx() {
  TSQLInfo* info = FCommand->GetSQLInfo();
  UString name = info->NormalizeName(FUpdatingTable, false, false);
  FUpdTableIsArtificial = false;
  if (FTablesInfo->GetCount() > 0) {
    if (name.empty()) {
      FUpdatingTableInfoIdx = 0;
      return;
    }
    int32_t i = FTablesInfo->IndexByName(name);
    if (i < 0) i = FTablesInfo->IndexByAlias(name);
    if (i < 0) i = FindTableInfoIndex(name);
    if (i < 0) throw Exception(FormatMsg(SBadUpdatingTable, name));
    FUpdatingTableInfoIdx = i;
  } else if (!name.empty()) {
    FTablesInfo->Add()->SetTableName(name);
    FUpdatingTableInfoIdx = 0;
    FUpdTableIsArtificial = true;
  } else {
    FUpdatingTableInfoIdx = -1;
  }
}

// Resets every derived field cache and the identity detection.
void TCRRecordSet::ClearCachedFieldDescs() {
  FExtFieldsInfoInited = false;
  for (int i = 0; i < 2; ++i) {
    FCachedKeyFieldDescs[i].clear();
    FCachedDataFieldDescs[i].clear();
    FKeyFieldDescsIsCached[i] = FDataFieldDescsIsCached[i] = false;
  }
  FUpdatingTableInfoIdx = -1;
  FIdentityField = nullptr;
  FIdentityIsPartOfComplexPK = false;
}

// The identity field is the first auto-increment data field of the updating table.
void TCRRecordSet::DetectIdentityField() {
  FIdentityField = nullptr;
  FIdentityIsPartOfComplexPK = false;
  TCRTableInfo* table = GetUpdatingTableInfo();
  if (!table) return;
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    auto* f = static_cast<TCRFieldDesc*>(FFields[i]);
    if (f->FFieldDescKind == fdkData && f->FIsAutoIncrement && f->FTableInfo == table) {
      FIdentityField = f;
      return;
    }
  }
}

// Takes the name before the first ';', trimmed and normalised. A name that FindField does not find
// leaves FKeyGeneratorField null.
void TCRRecordSet::DetectKeyGeneratorField() {
  if (FKeyFields.empty()) {
    ClearKeyGeneratorField();
    return;
  }
  UString first = Trimmed(UStringView(FKeyFields).substr(0, FKeyFields.find(u';')));
  UString name = FCommand->GetSQLInfo()->NormalizeName(first, false, true);
  FKeyGeneratorField = static_cast<TCRFieldDesc*>(FindField(name));
}

// Splits on ';', trims each part and skips empty ones, e.g. "id; ;name" gives id and name. A
// missing field raises only when check is set. The loop ends once start passes the string's end.
void TCRRecordSet::FieldListFromNames(const UString& names, TFieldDescArray& list, bool check) {
  TSQLInfo* info = FCommand->GetSQLInfo();
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(u';', start);
    if (end == UString::npos) end = names.size();
    UString name = Trimmed(UStringView(names).substr(start, end - start));
    if (!name.empty()) {
      UString n = info->NormalizeName(name, false, true);
      auto* f = static_cast<TCRFieldDesc*>(FindField(n));
      if (f)
        list.push_back(f);
      else if (check)
        throw Exception(FormatMsg(SFieldNameNotFound, name));
    }
    start = end + 1;
  }
}

// Slot 1 is used only when all fields are forced and may serve as the key. Explicit key fields
// come first, then database keys when there is no identity field or it is part of a composite key,
// else the identity field alone.
void TCRRecordSet::GetKeyFieldDescs(TFieldDescArray& keyFieldDescs, bool forceUseAllKeyFields) {
  int idx = (forceUseAllKeyFields && CanUseAllFieldsAsKey()) ? 1 : 0;
  if (!FKeyFieldDescsIsCached[idx]) {
    TFieldDescArray list;
    if (!FKeyFields.empty())
      FieldListFromNames(FKeyFields, list, true);
    else if (!FIdentityField || FIdentityIsPartOfComplexPK)
      DetectKeyFieldDescs(list, forceUseAllKeyFields);
    else
      list.push_back(FIdentityField);
    FCachedKeyFieldDescs[idx] = std::move(list);
    FKeyFieldDescsIsCached[idx] = true;
  }
  keyFieldDescs = FCachedKeyFieldDescs[idx];
}

// Needs FGetDBKeyList whenever an updating table exists. Returned names with no matching field are
// skipped.
void TCRRecordSet::DetectKeyFieldDescs(TFieldDescArray& keyFieldDescs, bool) {
  keyFieldDescs.clear();
  TCRTableInfo* table = GetUpdatingTableInfo();
  if (!table) return;
  KW_ASSERT(static_cast<bool>(FGetDBKeyList), "Assertion failure");
  FieldListFromNames(FGetDBKeyList(table->GetTableName(), UString()), keyFieldDescs, false);
}

void TCRRecordSet::GetDataFieldDescs(TFieldDescArray& dataFieldDescs, bool forceUseAllFields) {
  int idx = forceUseAllFields ? 1 : 0;
  if (!FDataFieldDescsIsCached[idx]) {
    TFieldDescArray list;
    DetectDataFieldDescs(list, forceUseAllFields);
    FCachedDataFieldDescs[idx] = std::move(list);
    FDataFieldDescsIsCached[idx] = true;
  }
  dataFieldDescs = FCachedDataFieldDescs[idx];
}

// A child field contributes its top-level parent, added once per run of consecutive children.
void TCRRecordSet::DetectDataFieldDescs(TFieldDescArray& dataFieldDescs, bool forceUseAllFields) {
  dataFieldDescs.clear();
  TCRTableInfo* table = GetUpdatingTableInfo();
  auto qualifies = [&](TCRFieldDesc* f) {
    return !f->HasParent() && f->FFieldDescKind == fdkData && (forceUseAllFields || f->FTableInfo == table) &&
           (f != FIdentityField || IdentityFieldIsData()) && !f->FReadOnly;
  };
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    auto* f = static_cast<TCRFieldDesc*>(FFields[i]);
    if (!f->HasParent()) {
      if ((f->FUpdateable || f->DataType() == fdtTable) && qualifies(f)) dataFieldDescs.push_back(f);
    } else if (f->FUpdateable) {
      TFieldDesc* top = f;
      while (top->ParentField()) top = top->ParentField();
      auto* t = static_cast<TCRFieldDesc*>(top);
      if (qualifies(t) && (dataFieldDescs.empty() || dataFieldDescs.back() != t)) dataFieldDescs.push_back(t);
    }
  }
}

void TCRRecordSet::GetKeyAndDataFields(TKeyAndDataFields& keyAndDataFields, bool forceUseAllFields) {
  GetKeyFieldDescs(keyAndDataFields.KeyFieldDescs, forceUseAllFields);
  GetDataFieldDescs(keyAndDataFields.DataFieldDescs, forceUseAllFields);
}

// With FSetFieldsReadOnly on, fields of other tables become read-only. With it off, all data
// fields become writable and those of other tables stop being required.
void TCRRecordSet::SetFieldsReadOnly() {
  TCRTableInfo* table = GetUpdatingTableInfo();
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    auto* f = static_cast<TCRFieldDesc*>(FFields[i]);
    if (f->FFieldDescKind != fdkData) continue;
    bool ofTable = table != nullptr && f->FTableInfo == table;
    if (FSetFieldsReadOnly) {
      if (!ofTable) f->FReadOnly = true;
    } else {
      f->FReadOnly = false;
      if (!ofTable) f->FRequired = false;
    }
  }
}

}  // namespace kw
