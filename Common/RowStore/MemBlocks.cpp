/*
 * Hands out fixed-size row items carved from heap blocks. Each block is a 20-byte header followed
 * by ItemCount items of ItemSize bytes. Listed blocks form a doubly linked list headed by
 * FirstBlock, and their unused items sit on the doubly linked FirstFree list. Every block, listed
 * or stand-alone, is also registered by start address in FBlocks, so IsLiveItem can test any
 * pointer. Allocation runs AllocBlock, NewBlock, BlockBytes and Register; freeing runs FreeBlock,
 * UnlinkBlock and Release, which can park one small block and one map node for the next NewBlock
 * of equal size. RecordSize must stay fixed while blocks exist, because ItemSize and BlockItem
 * derive every offset from it.
 */
#include "Common/RowStore/MemBlocks.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "Platform/SysUtils.h"

namespace kw {

// The count is taken as 64-bit so an oversized value is rejected before it is narrowed to the
// header's 16-bit ItemCount; 70000, for example, throws here instead of wrapping to 4464.
void CheckBlockItemCount(int64_t count) {
  if (count < 1 || count > MaxBlockItemCount)
    throw ERangeError("Row-set size " + std::to_string(count) + " is out of range (1.." +
                      std::to_string(MaxBlockItemCount) + ")");
}

TBlockManager::~TBlockManager() {
  // FreeAllBlocks unlinks and releases every listed block, so the map is left holding only
  // stand-alone blocks.
  FreeAllBlocks();
  // Stand-alone blocks a caller forgot are still ours to release.
  for (auto& [start, memory] : FBlocks) std::free(memory.Block);
  FBlocks.clear();
  // Release has already extracted the spare from FBlocks, so its memory is freed on its own; free
  // of nullptr does nothing when there is no spare.
  std::free(FSpare.Block);
}

size_t TBlockManager::BlockBytes(int32_t itemCount) const {
  CheckBlockItemCount(itemCount);
  size_t item = ItemSize();
  // The total must fit size_t, so this rejects any item size above (SIZE_MAX - header) /
  // itemCount. For example, RecordSize 100 gives items of 144 bytes, and 25 items need 20 + 3600 =
  // 3620 bytes.
  if (item > (SIZE_MAX - sizeof(TBlockHeader)) / static_cast<size_t>(itemCount)) throw std::bad_alloc();
  return sizeof(TBlockHeader) + item * static_cast<size_t>(itemCount);
}

// Reuses the map node kept by Release when there is one, so a block registered after a free needs
// no node allocation.
void TBlockManager::Register(const TBlockMemory& memory) {
  const auto* start = reinterpret_cast<const uint8_t*>(memory.Block);
  if (!FSpareNode) {
    // The emplace can throw bad_alloc; NewBlock then frees the block's memory.
    FBlocks.emplace(start, memory);
    return;
  }
  FSpareNode.key() = start;
  FSpareNode.mapped() = memory;
  auto inserted = FBlocks.insert(std::move(FSpareNode));
  // A failed insert (the start address is already a key) hands the node back, and it is kept as
  // the spare again.
  if (!inserted.inserted) FSpareNode = std::move(inserted.node);
}

// The extracted entry gives the allocated size. An unregistered pointer yields an empty node and
// size 0, so it is freed at once and never becomes the spare.
void TBlockManager::Release(TBlockHeader* block) noexcept {
  auto node = FBlocks.extract(reinterpret_cast<const uint8_t*>(block));
  const size_t bytes = node ? node.mapped().Bytes : 0;
  if (node && !FSpareNode) FSpareNode = std::move(node);
  // Only one spare block is kept: a block of up to kSpareBlockBytes takes the slot only while it
  // is empty, and anything else goes back to the heap.
  if (!FSpare.Block && bytes > 0 && bytes <= kSpareBlockBytes) {
    FSpare = {block, bytes};
    return;
  }
  std::free(block);
}

TBlockHeader* TBlockManager::NewBlock(int32_t itemCount) {
  const size_t bytes = BlockBytes(itemCount);
  TBlockMemory memory{nullptr, bytes};
  // The spare is reused only on an exact byte match: the 3620-byte block serves another 25 items
  // of 144 bytes but not 24, and on a mismatch it stays parked.
  if (FSpare.Block && FSpare.Bytes == bytes) {
    memory.Block = std::exchange(FSpare, TBlockMemory{nullptr, 0}).Block;
  } else {
    memory.Block = static_cast<TBlockHeader*>(std::malloc(bytes));
    if (!memory.Block) throw std::bad_alloc();
  }
  // If registration throws, the memory is freed here, including a reused spare whose slot the
  // exchange has already cleared.
  try {
    Register(memory);
  } catch (...) {
    std::free(memory.Block);
    throw;
  }
  return memory.Block;
}

void TBlockManager::AllocBlock(TBlockHeader*& block, int32_t itemCount, bool standAloneBlock) {
  TBlockHeader* b = NewBlock(itemCount);
  // BlockBytes has checked itemCount to 1..65535, so the 16-bit cast keeps the value.
  b->ItemCount = static_cast<uint16_t>(itemCount);
  b->UsedItems = 0;
  b->Prev = nullptr;
  b->Next = nullptr;
  // Listed blocks are pushed at the head. Stand-alone blocks keep null links, which is how
  // UnlinkBlock recognises them.
  if (!standAloneBlock) {
    b->Next = FirstBlock;
    if (FirstBlock) FirstBlock->Prev = b;
    FirstBlock = b;
  }
  block = b;
}

void TBlockManager::UnlinkBlock(TBlockHeader* block) {
  // A stand-alone block has no links and is not the head: leave the list be.
  if (!block->Prev && FirstBlock != block) return;
  if (block->Prev)
    block->Prev->Next = block->Next;
  else
    FirstBlock = block->Next;
  if (block->Next) block->Next->Prev = block->Prev;
  block->Prev = block->Next = nullptr;
}

// The new block takes a copy of the whole header, including Prev and Next, and then its neighbours
// or FirstBlock are repointed to it. A stand-alone block has null links and is not the head, so it
// touches no list. UsedItems restarts at 0 because items are not copied.
void TBlockManager::ReAllocBlock(TBlockHeader*& block, int32_t itemCount) {
  KW_ASSERT(block, "ReAllocBlock without a block");
  TBlockHeader* nb = NewBlock(itemCount);
  std::memcpy(nb, block, sizeof(TBlockHeader));
  nb->ItemCount = static_cast<uint16_t>(itemCount);
  nb->UsedItems = 0;
  if (nb->Prev)
    nb->Prev->Next = nb;
  else if (FirstBlock == block)
    FirstBlock = nb;
  if (nb->Next) nb->Next->Prev = nb;
  // NewBlock ran before this Release, so the new block can never be the old block's own memory
  // handed back as the spare.
  Release(block);
  block = nb;
}

void TBlockManager::CutBlock(TBlockHeader* block, int32_t itemCount) {
  // Only the count shrinks. The memory and its registered size stay as allocated, and IsLiveItem
  // then treats items past the new count as outside the block.
  KW_ASSERT(block && itemCount >= 1 && itemCount <= block->ItemCount, "CutBlock beyond the block");
  block->ItemCount = static_cast<uint16_t>(itemCount);
}

void TBlockManager::FreeBlock(TBlockHeader* block, bool standAloneBlock) {
  if (!block) return;
  if (!standAloneBlock) UnlinkBlock(block);
  Release(block);
}

// Each item is stamped with its block so FreeItem can find the header. Pushes go to the head, so
// the highest index is handed out first.
void TBlockManager::AddFreeBlock() {
  TBlockHeader* block;
  AllocBlock(block, DefaultItemCount, false);
  for (int i = 0; i < block->ItemCount; ++i) {
    TItemHeader* item = BlockItem(block, i);
    item->Block = block;
    AddFreeItem(item);
  }
}

void TBlockManager::AddFreeItem(TItemHeader* item) {
  item->Flag = ItemFlagFree;
  item->Prev = nullptr;
  item->Next = FirstFree;
  if (FirstFree) FirstFree->Prev = item;
  FirstFree = item;
}

// Pops the head of the free list, adding a block first when the list is empty. UsedItems rises so
// FreeItem can tell when the block empties.
void TBlockManager::AllocItem(TItemHeader*& item) {
  if (!FirstFree) AddFreeBlock();
  TItemHeader* it = FirstFree;
  KW_ASSERT(it->Flag == ItemFlagFree, "item on the free list is in use");
  it->Flag = ItemFlagUsed;
  FirstFree = it->Next;
  if (FirstFree) FirstFree->Prev = nullptr;
  it->Prev = it->Next = nullptr;
  ++it->Block->UsedItems;
  item = it;
}

void TBlockManager::RemoveFromFreeList(TItemHeader* item) {
  if (item->Prev)
    item->Prev->Next = item->Next;
  else
    FirstFree = item->Next;
  if (item->Next) item->Next->Prev = item->Prev;
  item->Prev = item->Next = nullptr;
}

// Freeing a block's last used item takes the block's other items off the free list and frees the
// whole listed block; a 25-item block with UsedItems 1 needs 24 removals and then FreeBlock.
// Otherwise the item is pushed on the free list.
void TBlockManager::FreeItem(TItemHeader* item) {
  KW_ASSERT(item->Flag == ItemFlagUsed, "item freed twice");
  item->Flag = ItemFlagFree;
  TBlockHeader* block = item->Block;
  if (block->UsedItems <= 1) {
    for (int i = 0; i < block->ItemCount; ++i) {
      TItemHeader* other = BlockItem(block, i);
      if (other == item) continue;
      KW_ASSERT(other->Flag == ItemFlagFree, "block freed with an item in use");
      RemoveFromFreeList(other);
    }
    FreeBlock(block, false);
    return;
  }
  AddFreeItem(item);
  --block->UsedItems;
}

void TBlockManager::PutRecord(TItemHeader* item, const void* recBuf) const {
  std::memcpy(ItemRecord(item), recBuf, static_cast<size_t>(RecordSize));
}

void TBlockManager::GetRecord(const TItemHeader* item, void* recBuf) const {
  std::memcpy(recBuf, ItemRecord(item), static_cast<size_t>(RecordSize));
}

void TBlockManager::CopyRecord(const TItemHeader* itemSrc, TItemHeader* itemDest) const {
  // memmove makes the copy well defined even when source and destination are the same item.
  std::memmove(ItemRecord(itemDest), ItemRecord(itemSrc), static_cast<size_t>(RecordSize));
}

void TBlockManager::FreeAllBlocks() {
  while (FirstBlock) FreeBlock(FirstBlock, false);
  // Every item of the freed blocks was on FirstFree, so the head is cleared instead of unlinking
  // item by item.
  FirstFree = nullptr;
}

// Takes the registered block with the greatest start not above p (upper_bound, then one step
// back). p is accepted only on an item boundary below ItemCount whose flag is ItemFlagUsed. For
// example, item size 144 and p at block + 20 + 288 give index 2 of 25.
bool TBlockManager::IsLiveItem(const void* p) const {
  if (!p || FBlocks.empty()) return false;
  auto* addr = static_cast<const uint8_t*>(p);
  auto it = FBlocks.upper_bound(addr);
  if (it == FBlocks.begin()) return false;
  --it;
  const TBlockHeader* block = it->second.Block;
  const uint8_t* first = it->first + sizeof(TBlockHeader);
  if (addr < first) return false;
  size_t off = static_cast<size_t>(addr - first);
  size_t item = ItemSize();
  if (off % item != 0 || off / item >= block->ItemCount) return false;
  return static_cast<const TItemHeader*>(p)->Flag == ItemFlagUsed;
}

}  // namespace kw
