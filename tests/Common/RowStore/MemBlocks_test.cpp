#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Common/RowStore/MemBlocks.h"
#include "support/MemTableFixture.h"

using namespace kw;
using kwtest::Copy;

namespace {

std::vector<TItemHeader*> AllocItems(TBlockManager& bm, int n) {
  std::vector<TItemHeader*> items;
  for (int i = 0; i < n; ++i) {
    TItemHeader* it;
    bm.AllocItem(it);
    items.push_back(it);
  }
  return items;
}

}  // namespace

TEST(MemBlocks, HeaderLayout) {
  EXPECT_EQ(sizeof(TItemHeader), 44u);
  EXPECT_EQ(offsetof(TItemHeader, Rollback), 24u);
  EXPECT_EQ(offsetof(TItemHeader, UpdateResult), 33u);
  EXPECT_EQ(offsetof(TItemHeader, SavedOrder), 38u);
  EXPECT_EQ(sizeof(TBlockHeader), 20u);
  EXPECT_EQ(offsetof(TBlockHeader, Next), 12u);
}

TEST(MemBlocks, ItemsComeFromBlocksOfTheDefaultSize) {
  TBlockManager bm;
  bm.RecordSize = 10;
  auto items = AllocItems(bm, 25);
  EXPECT_EQ(bm.BlockCount(), 1u);
  // Items of one block lie back to back after the 20-byte header.
  TBlockHeader* block = items[0]->Block;
  for (auto* it : items) {
    EXPECT_EQ(Copy(it->Block), block);
    EXPECT_EQ(Copy(it->Flag), ItemFlagUsed);
  }
  EXPECT_EQ(Copy(block->UsedItems), 25);
  TItemHeader* extra;
  bm.AllocItem(extra);  // the 26th item needs a second block
  EXPECT_EQ(bm.BlockCount(), 2u);
  EXPECT_NE(Copy(extra->Block), block);
  // Freeing every item of the first block returns it to the heap.
  for (auto* it : items) bm.FreeItem(it);
  EXPECT_EQ(bm.BlockCount(), 1u);
  EXPECT_EQ(bm.FirstBlock, Copy(extra->Block));
  // Only the second block's 24 free items remain on the free list.
  int freeCount = 0;
  for (TItemHeader* f = bm.FirstFree; f; f = f->Next) {
    EXPECT_EQ(Copy(f->Block), Copy(extra->Block));
    ++freeCount;
  }
  EXPECT_EQ(freeCount, 24);
  bm.FreeItem(extra);
  EXPECT_EQ(bm.BlockCount(), 0u);
  EXPECT_EQ(bm.FirstFree, nullptr);
}

TEST(MemBlocks, FreeListIsLastInFirstOut) {
  TBlockManager bm;
  bm.RecordSize = 4;
  auto items = AllocItems(bm, 5);
  // A fresh block hands out its items from the last one down.
  EXPECT_GT(items[0], items[1]);
  bm.FreeItem(items[2]);
  bm.FreeItem(items[4]);
  TItemHeader* a;
  TItemHeader* b;
  bm.AllocItem(a);
  bm.AllocItem(b);
  EXPECT_EQ(a, items[4]);
  EXPECT_EQ(b, items[2]);
}

TEST(MemBlocks, FlagChecksRaiseAssertions) {
  TBlockManager bm;
  bm.RecordSize = 2;
  auto items = AllocItems(bm, 2);
  bm.FreeItem(items[0]);
  EXPECT_THROW(bm.FreeItem(items[0]), EAssertionFailed);  // freed twice
  // A corrupted free list entry is refused when handed out.
  bm.FirstFree->Flag = ItemFlagUsed;
  TItemHeader* it;
  EXPECT_THROW(bm.AllocItem(it), EAssertionFailed);
  bm.FirstFree->Flag = ItemFlagFree;
}

TEST(MemBlocks, RowSetSizeIsChecked) {
  struct Case {
    int64_t count;
    bool ok;
  } cases[] = {{1, true},
               {25, true},
               {65535, true},
               {0, false},
               {-1, false},
               {65536, false},
               {int64_t{1} << 32, false},
               {-(int64_t{1} << 31), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    if (c.ok)
      EXPECT_NO_THROW(CheckBlockItemCount(c.count));
    else
      EXPECT_THROW(CheckBlockItemCount(c.count), ERangeError);
  }
  TBlockManager bm;
  bm.RecordSize = 8;
  TBlockHeader* block = nullptr;
  EXPECT_THROW(bm.AllocBlock(block, 0), ERangeError);
  EXPECT_THROW(bm.AllocBlock(block, 70000), ERangeError);
  EXPECT_THROW(bm.AllocBlock(block, -5, true), ERangeError);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(bm.BlockCount(), 0u);
  // The largest block holds exactly 65535 items, every one addressable.
  bm.AllocBlock(block, 65535);
  EXPECT_EQ(Copy(block->ItemCount), 65535);
  TItemHeader* last = bm.BlockItem(block, 65534);
  last->Flag = ItemFlagUsed;
  EXPECT_TRUE(bm.IsLiveItem(last));
  bm.FreeBlock(block);
}

TEST(MemBlocks, StandAloneAndReallocatedBlocks) {
  TBlockManager bm;
  bm.RecordSize = 6;
  TBlockHeader *a, *b, *c, *alone;
  bm.AllocBlock(a, 3);
  bm.AllocBlock(b, 3);
  bm.AllocBlock(c, 3);
  bm.AllocBlock(alone, 10, true);
  EXPECT_EQ(bm.FirstBlock, c);
  EXPECT_EQ(Copy(alone->Prev), nullptr);
  EXPECT_EQ(Copy(alone->Next), nullptr);
  // The reallocated middle block keeps its place in the list.
  bm.ReAllocBlock(b, 7);
  EXPECT_EQ(Copy(b->ItemCount), 7);
  EXPECT_EQ(Copy(c->Next), b);
  EXPECT_EQ(Copy(b->Next), a);
  EXPECT_EQ(Copy(a->Prev), b);
  bm.ReAllocBlock(c, 2);
  EXPECT_EQ(bm.FirstBlock, c);
  // Freeing a stand-alone block leaves the list alone.
  bm.FreeBlock(alone, true);
  EXPECT_EQ(bm.FirstBlock, c);
  EXPECT_EQ(bm.BlockCount(), 3u);
  bm.FreeAllBlocks();
  EXPECT_EQ(bm.BlockCount(), 0u);
}

TEST(MemBlocks, LivenessNeverTrustsAFreedBlock) {
  TBlockManager bm;
  bm.RecordSize = 12;
  auto items = AllocItems(bm, 3);
  EXPECT_TRUE(bm.IsLiveItem(items[1]));
  // Not an item boundary, or the block header itself.
  EXPECT_FALSE(bm.IsLiveItem(reinterpret_cast<uint8_t*>(items[1]) + 4));
  EXPECT_FALSE(bm.IsLiveItem(items[1]->Block));
  EXPECT_FALSE(bm.IsLiveItem(nullptr));
  int local = 0;
  EXPECT_FALSE(bm.IsLiveItem(&local));
  bm.FreeItem(items[1]);
  EXPECT_FALSE(bm.IsLiveItem(items[1]));  // free item of a live block
  TItemHeader* stale = items[0];
  bm.FreeItem(items[0]);
  bm.FreeItem(items[2]);  // the block goes back to the heap
  EXPECT_EQ(bm.BlockCount(), 0u);
  EXPECT_FALSE(bm.IsLiveItem(stale));  // answered without reading the freed block
}

// A block cut to the items that hold rows keeps them, values and all; the
// items past the cut are no longer its own.
TEST(MemBlocks, ACutBlockKeepsItsFirstItems) {
  TBlockManager bm;
  bm.RecordSize = 8;
  TBlockHeader* block;
  bm.AllocBlock(block, 25);
  for (int i = 0; i < 25; ++i) {
    TItemHeader* item = bm.BlockItem(block, i);
    item->Block = block;
    item->Flag = ItemFlagUsed;
    std::memset(ItemRecord(item), 'a' + i, 8);
  }
  TItemHeader* past = bm.BlockItem(block, 2);
  bm.CutBlock(block, 2);
  EXPECT_EQ(Copy(block->ItemCount), 2);
  EXPECT_EQ(bm.FirstBlock, block);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(bm.IsLiveItem(bm.BlockItem(block, i)));
    EXPECT_EQ(ItemRecord(bm.BlockItem(block, i))[7], 'a' + i);
  }
  EXPECT_FALSE(bm.IsLiveItem(past));
  EXPECT_THROW(bm.CutBlock(block, 3), EAssertionFailed);
  EXPECT_THROW(bm.CutBlock(block, 0), EAssertionFailed);
  // Blocks of that size and of others come as asked after it is freed.
  bm.FreeBlock(block);
  for (int count : {25, 25, 3}) {
    TBlockHeader* next;
    bm.AllocBlock(next, count);
    EXPECT_EQ(Copy(next->ItemCount), count);
  }
  EXPECT_EQ(bm.BlockCount(), 3u);
}
