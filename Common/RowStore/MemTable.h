// The in-memory row list: TMemData keeps every row as an item (header +
// record) in a doubly linked list, with navigation, record numbers,
// bookmarks, lazily cached filter results, local sorting and cached updates.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Common/RowStore/MemBlocks.h"
#include "Common/RowStore/MemCachedUpdates.h"
#include "Common/RowStore/MemData.h"

namespace kw {

class TCacheItem;

// The BLOB object a record's slot points to (nil when none).
inline TBlob* BlobInSlot(const TFieldDesc* field, const void* recBuf) {
  return SlotBlob(static_cast<const uint8_t*>(recBuf) + field->FOffset, field);
}
inline void SetBlobInSlot(const TFieldDesc* field, void* recBuf, TBlob* blob) {
  WriteValue<TSharedObject*>(static_cast<uint8_t*>(recBuf) + field->FOffset, blob);
}

enum TReorderOption { roInsert = 0, roDelete = 1, roFull = 2 };

// Process-wide source of refresh iterations (starts at 1 at library load).
extern std::atomic<uint32_t> RefreshIterationCounter;

// Library load and unload of the row store: the counter and the filter
// language's lexeme tables.
void MemTableInit();
void MemTableFinal();

class TMemData : public TData {
public:
  TMemData();
  ~TMemData() override;

  // --- introduced virtual operations ---
  virtual void InitItem(TItemHeader* item);
  virtual void DeleteItem(TItemHeader* item);
  virtual void SetSortDefaults(TSortColumn& sortColumn);
  // Data-type mapping of a record set (none in the plain row list).
  virtual bool IsMappableDataType(uint16_t dataType) const;
  virtual bool GetMappedDataType(uint16_t dataType, uint16_t& mappedType, UString& typeName, int32_t& length,
                                 int32_t& scale) const;
  virtual bool Fetch(bool fetchBack);
  virtual void SetIndexFieldNames(UStringView value);
  virtual void SortItems();

  // --- overrides of TData ---
  void InitData() override;
  void FreeData() override;
  bool GetEOF() const override;
  bool GetBOF() const override;
  int32_t GetRecordNo() const override;
  void SetRecordNo(int32_t value) override;
  bool GetUpdatesPending() override;
  void SetFilterItemTypes(TItemTypes value) override;
  void Reopen() override;
  void InitFields() override;
  void ClearFields() override;

  void GetRecord(void* recBuf) override;
  void GetNextRecord(void* recBuf) override;
  void GetPriorRecord(void* recBuf) override;
  void PutRecord(void* recBuf) override;
  void AppendRecord(void* recBuf) override;
  void InsertRecord(void* recBuf) override;
  void UpdateRecord(void* recBuf) override;
  void DeleteRecord() override;
  void PostRecord(void* recBuf) override;

  void SetToBegin() override;
  void SetToEnd() override;

  void GetBookmark(TRecBookmark* bookmark) override;
  void SetToBookmark(TRecBookmark* bookmark) override;
  bool BookmarkValid(TRecBookmark* bookmark) override;
  int CompareBookmarks(TRecBookmark* bookmark1, TRecBookmark* bookmark2) override;

  TItemStatus GetUpdateStatus() override;
  TUpdateRecAction GetUpdateResult() override;
  bool HasUpdatedOrDeletedRecords() override;
  void SetCacheRecBuf(void* newBuf, void* oldBuf) override;
  void ApplyUpdates(TUpdateRecKinds updateRecKinds) override;
  void CommitUpdates() override;
  void CancelUpdates() override;
  void RestoreUpdates() override;
  void RevertRecord() override;
  void GetOldRecord(void* recBuf) override;
  void FilterUpdated() override;

  // --- plain operations ---
  void AddRecord(void* recBuf);
  void RemoveRecord();
  void RefreshRecord(void* recBuf);
  bool OmitRecord(TItemHeader* item);
  void UpdateCachedBuffer(TItemHeader* fItem = nullptr, TItemHeader* lItem = nullptr);
  TItemHeader* GetFirstItem() const noexcept { return FirstItem; }
  TItemHeader* GetLastItem() const noexcept { return LastItem; }
  TItemHeader* GetCurrentItem() const noexcept { return CurrentItem; }
  bool SetToItem(TItemHeader* item);
  void PrepareRecNoCache(int32_t& count);
  uint32_t GetRefreshIteration() const noexcept { return FRefreshIteration; }
  void ClearItemsOmittedStatus();
  TSortColumn* GetIndexField(int index) const;
  int IndexFieldCount() const noexcept { return static_cast<int>(FIndexFields.size()); }
  const UString& IndexFieldNames() const noexcept { return FIndexFieldNames; }
  int32_t RowsFetched() const noexcept { return FRowsFetched; }
  TBlockManager& Blocks() noexcept { return BlockMan; }

  // Called by a record set after it linked freshly fetched items.
  void NumberFetchedItems(TItemHeader* item, bool noCount, bool backward);
  void ReorderItems(TItemHeader* item, TReorderOption option);

  int CompareRecords(const void* recBuf1, const void* recBuf2);
  // The filter text's condition (the filter language of MemFilter).
  std::unique_ptr<TConditionBase> CreateFilterCondition() override;

protected:
  TCacheItem* Cache = nullptr;
  TCacheItem* LastCacheItem = nullptr;
  uint32_t FRefreshIteration = 0;
  std::vector<std::unique_ptr<TSortColumn>> FIndexFields;
  uint8_t* FCalcRecBuf = nullptr;
  uint8_t* FCalcRecBuf2 = nullptr;
  std::vector<TItemHeader*> FRecordNoCache;
  UString FIndexFieldNames;
  int32_t FRowsFetched = 0;
  bool FOrderSaved = false;
  TItemHeader* FirstItem = nullptr;
  TItemHeader* LastItem = nullptr;
  TItemHeader* CurrentItem = nullptr;
  TBlockManager BlockMan;
  // Rollback and restore copies live apart from the row items, so a stale
  // bookmark can never name one.
  TBlockManager RollbackMan;

  bool NeedFreeComplexFields();
  void StepRecord(void* recBuf, bool forward);
  void InsertItem();
  void AppendItem();
  void UnlinkItem(TItemHeader* item);
  uint8_t* CalcRecBuf(uint8_t*& buf);
  void CommitBlobs(void* recBuf);

  // Sorting
  void ClearIndexFields();
  void ParseIndexFieldNames();
  void FindInsertPosition(int direction);
  // Moves an item of the sorted list towards its place (direction < 0:
  // towards the front), one neighbour at a time.
  void MoveToSortedPlace(TItemHeader* item, int direction);
  // Where a single item out of order must move: by its neighbours.
  int SortedDirection(TItemHeader* item);
  template <class Compare>
  void QuickSortItems(TItemHeader* l, TItemHeader* r, TItemHeader* p, Compare&& compare);
  void SwapItems(TItemHeader* item1, TItemHeader* item2);
  int CompareItems(TItemHeader* item1, TItemHeader* item2);

  // Cached updates
  void AddCacheItem(TItemHeader* item);
  void RemoveCacheItem(TItemHeader* item);
  void FreeCacheItem(TCacheItem* cacheItem);
  void RestoreFromRollback(TItemHeader* item);
  void RevertItem(TItemHeader* item);
  TItemHeader* AllocRollbackItem(TItemHeader* source);
  // Releases a rollback or restore copy (its complex values too).
  void FreeRollbackItem(TItemHeader* item);
  void SplitSharedBlobs(TItemHeader* item);
  TCacheItem* FindCacheItem(TItemHeader* item, TCacheItem** prev = nullptr);
  // Takes the entry of an item out of the cache list (nil when none).
  TCacheItem* UnlinkCacheItem(TItemHeader* item);
  bool IsCacheEntry(const TCacheItem* entry) const;

  friend class TMemDataTestAccess;
};

}  // namespace kw
