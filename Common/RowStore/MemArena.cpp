#include "Common/RowStore/MemArena.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KW_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KW_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KW_POISON(p, n) ((void)(p), (void)(n))
#define KW_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kw {

// While the arena carves from a chunk, Live holds a credit of Bias blocks
// (so carving needs no atomic operation); frees count down from it, and
// retiring the chunk returns the credit not handed out. The chunk goes
// back to the heap when Live reaches 0.
struct TValueArena::Chunk {
  static constexpr int64_t Bias = int64_t(1) << 40;
  std::atomic<int64_t> Live{Bias};
};

namespace {

constexpr size_t kAlign = 8;
constexpr size_t kHeader = 16;  // room of the chunk header
static_assert((TValueArena::ChunkSize & (TValueArena::ChunkSize - 1)) == 0, "chunks are found by masking");

size_t RoundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

uint8_t* ChunkData(void* chunk) { return static_cast<uint8_t*>(chunk) + kHeader; }

}  // namespace

TValueArena::~TValueArena() { Retire(); }

void TValueArena::Retire() noexcept {
  if (!FChunk) return;
  Drop(FChunk, Chunk::Bias - FHanded);
  FChunk = nullptr;
  FHanded = 0;
}

void TValueArena::Drop(Chunk* chunk, int64_t count) noexcept {
  if (chunk->Live.fetch_sub(count, std::memory_order_acq_rel) == count) {
    chunk->~Chunk();
    KW_UNPOISON(chunk, ChunkSize);
    std::free(chunk);
  }
}

void TValueArena::NextChunk() {
  static_assert(sizeof(Chunk) <= kHeader, "chunk header fits its room");
  void* mem = std::aligned_alloc(ChunkSize, ChunkSize);
  if (!mem) throw std::bad_alloc();
  ++FChunksTaken;
  Retire();
  FChunk = new (mem) Chunk();
  FNext = ChunkData(mem);
  FEnd = static_cast<uint8_t*>(mem) + ChunkSize;
  KW_POISON(FNext, size_t(FEnd - FNext));
}

void* TValueArena::Alloc(size_t n) {
  if (n > MaxBlock) return nullptr;
  const size_t need = RoundUp(n == 0 ? 1 : n);
  // Every block of the current chunk freed: carve it again from the start
  // (acquire: the frees' writes happened before the reuse).
  if (FHanded > 0 && FChunk->Live.load(std::memory_order_acquire) == Chunk::Bias - FHanded) {
    // No block is out, so no free races this store.
    FChunk->Live.store(Chunk::Bias, std::memory_order_relaxed);
    FNext = ChunkData(FChunk);
    FHanded = 0;
    KW_POISON(FNext, size_t(FEnd - FNext));
  }
  if (!FChunk || size_t(FEnd - FNext) < need) NextChunk();
  uint8_t* block = FNext;
  KW_UNPOISON(block, need);
  FNext += need;
  ++FHanded;
  return block;
}

void TValueArena::Shrink(void* p, size_t n, size_t m) noexcept {
  n = RoundUp(n == 0 ? 1 : n);
  m = RoundUp(m == 0 ? 1 : m);
  if (m >= n || static_cast<uint8_t*>(p) + n != FNext) return;
  FNext = static_cast<uint8_t*>(p) + m;
  KW_POISON(FNext, n - m);
}

bool TValueArena::Carved(const void* p) const noexcept {
  const auto* b = static_cast<const uint8_t*>(p);
  return FChunk && b >= ChunkData(FChunk) && b < FNext;
}

void TValueArena::Free(void* p) noexcept {
  if (!p) return;
  // Blocks never start at their chunk's first byte (the header is there).
  Drop(reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(ChunkSize - 1)), 1);
}

// ---- objects

void* ArenaObjectAlloc(size_t n, TValueArena* arena) {
  if (void* block = arena ? arena->Alloc(n) : nullptr) return block;
  return ::operator new(n);
}

void ArenaObjectFree(void* p, bool inArena) noexcept {
  if (!p) return;
  if (inArena)
    TValueArena::Free(p);
  else
    ::operator delete(p);
}

}  // namespace kw
