#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Common/RowStore/MemArena.h"
#include "Common/RowStore/MemBlob.h"

using namespace kw;

TEST(MemArena, ChunkIsCarvedAgainOnceEveryBlockIsFree) {
  TValueArena arena;
  for (int round = 0; round < 50; ++round) {
    std::vector<void*> blocks;
    for (int i = 0; i < 1000; ++i) {
      void* p = arena.Alloc(size_t(1 + i % 200));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
      std::memset(p, 0x5A, size_t(1 + i % 200));
      blocks.push_back(p);
    }
    for (void* p : blocks) TValueArena::Free(p);
  }
  // 50 rounds of ~100 KB each reuse the one chunk.
  EXPECT_EQ(arena.ChunksTaken(), 1);
  EXPECT_EQ(arena.Alloc(TValueArena::MaxBlock + 1), nullptr);
}

TEST(MemArena, BlocksOutliveTheArenaAndAreFreedOnAnyThread) {
  std::vector<void*> blocks;
  {
    TValueArena arena;
    // Several chunks: the full ones are released as their blocks go.
    for (int i = 0; i < 300; ++i) blocks.push_back(arena.Alloc(TValueArena::MaxBlock));
    EXPECT_GT(arena.ChunksTaken(), 1);
  }
  std::thread t([&] {
    for (size_t i = 0; i < blocks.size(); i += 2) TValueArena::Free(blocks[i]);
  });
  for (size_t i = 1; i < blocks.size(); i += 2) TValueArena::Free(blocks[i]);
  t.join();
  // The sanitizer's leak check sees every chunk unmapped.
}

TEST(MemArena, ShrinkGivesTheTailBackOnlyForTheLastBlock) {
  TValueArena arena;
  auto* a = static_cast<uint8_t*>(arena.Alloc(64));
  arena.Shrink(a, 64, 16);
  auto* b = static_cast<uint8_t*>(arena.Alloc(8));
  EXPECT_EQ(b, a + 16);    // carved from the tail given back (blocks carry no header)
  arena.Shrink(a, 16, 8);  // not the last block: nothing moves
  auto* c = static_cast<uint8_t*>(arena.Alloc(8));
  EXPECT_EQ(c, b + 8);
  for (void* p : {static_cast<void*>(a), static_cast<void*>(b), static_cast<void*>(c)}) TValueArena::Free(p);
}

// An object placed in an arena knows it (and goes back to its chunk when
// freed); one from the heap does not, nor does one the arena could not take.
TEST(MemArena, ObjectsKnowWhereTheirMemoryCameFrom) {
  auto arena = std::make_unique<TValueArena>();
  void* carved = ArenaObjectAlloc(40, arena.get());
  EXPECT_TRUE(arena->Carved(carved));
  void* big = ArenaObjectAlloc(TValueArena::MaxBlock + 1, arena.get());
  EXPECT_FALSE(arena->Carved(big));
  void* heap = ArenaObjectAlloc(40, nullptr);
  EXPECT_FALSE(arena->Carved(heap));
  auto* blob = new (arena.get()) TCompressedBlob(true, arena.get());
  blob->SetAsWideString(u"kept after the arena");
  arena.reset();  // the chunk stays while the BLOB and its storage live
  EXPECT_EQ(blob->GetAsWideString(), u"kept after the arena");
  blob->Release();
  ArenaObjectFree(carved, true);
  ArenaObjectFree(big, false);
  ArenaObjectFree(heap, false);
  // The sanitizer's leak check sees the chunk and the heap blocks freed.
}
