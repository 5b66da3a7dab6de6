// Row items and the blocks they are carved from: the packed item and block
// headers, and the block manager with its free-item list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "Common/RowStore/MemData.h"
#include "Platform/SysUtils.h"

namespace kw {

constexpr TItemTypes ItemTypeBit(TItemStatus s) { return static_cast<TItemTypes>(1u << s); }
constexpr TItemTypes AllItemTypes =
    ItemTypeBit(isUnmodified) | ItemTypeBit(isUpdated) | ItemTypeBit(isAppended) | ItemTypeBit(isDeleted);

enum TItemFilterState : uint8_t { fsNotChecked = 0, fsNotOmitted = 1, fsOmitted = 2 };

constexpr uint8_t ItemFlagUsed = 0xEE;
constexpr uint8_t ItemFlagFree = 0xDD;

struct TBlockHeader;

#pragma pack(push, 1)
struct TItemHeader {
  TBlockHeader* Block;
  TItemHeader* Prev;
  TItemHeader* Next;
  TItemHeader* Rollback;
  TItemStatus Status;
  TUpdateRecAction UpdateResult;
  int32_t Order;       // position among rows not omitted, from 1; 0 when omitted
  int32_t SavedOrder;  // Order before the first full renumbering (fetch order)
  uint8_t Flag;        // ItemFlagUsed / ItemFlagFree
  TItemFilterState FilterResult;
};

struct TBlockHeader {
  uint16_t ItemCount;
  uint16_t UsedItems;
  TBlockHeader* Prev;
  TBlockHeader* Next;
};
#pragma pack(pop)

static_assert(sizeof(TItemHeader) == 44, "item header layout");
static_assert(offsetof(TItemHeader, Status) == 32 && offsetof(TItemHeader, Order) == 34 &&
                  offsetof(TItemHeader, Flag) == 42 && offsetof(TItemHeader, FilterResult) == 43,
              "item header layout");
static_assert(sizeof(TBlockHeader) == 20, "block header layout");

// Largest item count one block can hold (its count is 16-bit).
constexpr int MaxBlockItemCount = 65535;
// Raises ERangeError unless 1 <= count <= MaxBlockItemCount. Row-set sizes
// that size blocks go through here before anything is allocated.
void CheckBlockItemCount(int64_t count);

// Record bytes of an item (the record starts right after its header).
inline uint8_t* ItemRecord(TItemHeader* item) { return reinterpret_cast<uint8_t*>(item) + sizeof(TItemHeader); }
inline const uint8_t* ItemRecord(const TItemHeader* item) {
  return reinterpret_cast<const uint8_t*>(item) + sizeof(TItemHeader);
}

class TBlockManager {
public:
  int32_t RecordSize = 0;
  TItemHeader* FirstFree = nullptr;
  TBlockHeader* FirstBlock = nullptr;
  uint16_t DefaultItemCount = 25;

  TBlockManager() = default;
  ~TBlockManager();
  TBlockManager(const TBlockManager&) = delete;
  TBlockManager& operator=(const TBlockManager&) = delete;

  // Listed blocks are pushed on the block list; stand-alone blocks stay out
  // of it and are the caller's to free. ItemCount is checked first.
  void AllocBlock(TBlockHeader*& block, int32_t itemCount, bool standAloneBlock = false);
  // New item count, same place in the block list; item contents are not kept.
  void ReAllocBlock(TBlockHeader*& block, int32_t itemCount);
  // The block keeps its first itemCount items; those after it, which must
  // be neither linked nor on the free list, are given up (their memory
  // goes with the block's).
  void CutBlock(TBlockHeader* block, int32_t itemCount);
  void FreeBlock(TBlockHeader* block, bool standAloneBlock = false);

  void AllocItem(TItemHeader*& item);
  void FreeItem(TItemHeader* item);
  // Marks an item of one of this manager's blocks free and pushes it on the
  // free list (for a record set that fills blocks itself). The free list is
  // doubly linked: put items there only through here.
  void AddFreeItem(TItemHeader* item);

  void PutRecord(TItemHeader* item, const void* recBuf) const;
  void GetRecord(const TItemHeader* item, void* recBuf) const;
  void CopyRecord(const TItemHeader* itemSrc, TItemHeader* itemDest) const;
  static uint8_t* GetRecordPtr(TItemHeader* item) { return ItemRecord(item); }

  void AddFreeBlock();
  void FreeAllBlocks();

  // Bytes of one item (header + record).
  size_t ItemSize() const {
    KW_ASSERT(RecordSize >= 0, "negative record size");
    return sizeof(TItemHeader) + static_cast<size_t>(RecordSize);
  }
  // Item i of a block (inline: every row of a fetch passes here).
  TItemHeader* BlockItem(TBlockHeader* block, int i) const {
    return reinterpret_cast<TItemHeader*>(reinterpret_cast<uint8_t*>(block) + sizeof(TBlockHeader) +
                                          static_cast<size_t>(i) * ItemSize());
  }
  // Whether p names an item in use of a block this manager owns; never reads
  // memory that is not part of a live block.
  bool IsLiveItem(const void* p) const;
  // Blocks allocated and not yet freed (listed and stand-alone).
  size_t BlockCount() const { return FBlocks.size(); }

private:
  struct TBlockMemory {
    TBlockHeader* Block;
    size_t Bytes;  // as allocated
  };
  // Start address -> block, for the liveness check of item pointers.
  std::map<const uint8_t*, TBlockMemory> FBlocks;
  // The memory of the last block freed (up to kSpareBlockBytes) and its
  // map node serve the next block of its size: a set that reads one block
  // per query allocates nothing for it after the first.
  static constexpr size_t kSpareBlockBytes = 16 * 1024;
  TBlockMemory FSpare{nullptr, 0};
  std::map<const uint8_t*, TBlockMemory>::node_type FSpareNode;

  size_t BlockBytes(int32_t itemCount) const;
  // Heap memory for a block of itemCount items, registered; header unset.
  TBlockHeader* NewBlock(int32_t itemCount);
  void Register(const TBlockMemory& memory);
  // Unregisters the block and releases its memory (or keeps it as the spare).
  void Release(TBlockHeader* block) noexcept;
  void UnlinkBlock(TBlockHeader* block);
  void RemoveFromFreeList(TItemHeader* item);
};

}  // namespace kw
