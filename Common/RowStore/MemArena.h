// The value arena of a record set: the BLOB objects, their storage and
// first pieces that fetching creates by the thousand are carved from
// 256 KB chunks instead of taken from the heap one by one. A chunk counts
// the blocks it handed out (chunks are aligned to their size, so a block's
// address names its chunk); a block is freed by decrementing that count,
// from any thread and after the arena itself is gone, and the chunk goes
// back to the heap with its last block. Carving is for one thread at a
// time (the record set's).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kw {

class TValueArena {
public:
  static constexpr size_t ChunkSize = 256 * 1024;
  // Larger blocks are left to the heap (Alloc answers nil).
  static constexpr size_t MaxBlock = 16 * 1024;

  TValueArena() = default;
  TValueArena(const TValueArena&) = delete;
  TValueArena& operator=(const TValueArena&) = delete;
  ~TValueArena();

  // A block of n bytes, 8-byte aligned; nil when n exceeds MaxBlock.
  void* Alloc(size_t n);
  // The block p of n bytes now needs only m (m <= n); the tail returns to
  // the arena when p is the last block carved.
  void Shrink(void* p, size_t n, size_t m) noexcept;
  // Frees a block of any arena (any thread).
  static void Free(void* p) noexcept;
  // Whether p is a block carved from the current chunk (so an object just
  // placed by new (arena) can tell where its memory came from).
  bool Carved(const void* p) const noexcept;
  // Chunks taken from the heap so far (for tests and benchmarks).
  int64_t ChunksTaken() const noexcept { return FChunksTaken; }

private:
  struct Chunk;
  void NextChunk();
  // Stops carving from the current chunk.
  void Retire() noexcept;
  static void Drop(Chunk* chunk, int64_t count) noexcept;

  Chunk* FChunk = nullptr;
  int64_t FHanded = 0;  // blocks of the current chunk handed out
  uint8_t* FNext = nullptr;
  uint8_t* FEnd = nullptr;
  int64_t FChunksTaken = 0;
};

// Objects that may live in an arena (BLOBs and their storage) are allocated
// through these: an arena block, or heap memory for a nil arena or one that
// cannot take the size. The object remembers which (Carved) and says so
// when it is freed.
void* ArenaObjectAlloc(size_t n, TValueArena* arena);
void ArenaObjectFree(void* p, bool inArena) noexcept;

}  // namespace kw
