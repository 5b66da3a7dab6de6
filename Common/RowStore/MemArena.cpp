#include "Common/RowStore/MemArena.h"

#include <sys/mman.h>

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

// Chunks are aligned to their size, so a block finds its chunk by masking.
// Live counts the blocks handed out, plus one while the arena carves from it.
struct TValueArena::Chunk {
  std::atomic<int64_t> Live{1};
};

namespace {

constexpr size_t kAlign = 8;
constexpr size_t kHeader = 16;  // room of the chunk header

// ChunkSize bytes aligned to ChunkSize: twice that mapped, the rest unmapped.
void* MapChunk() {
  const size_t size = TValueArena::ChunkSize;
  void* mem = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(mem);
  const uintptr_t aligned = (start + size - 1) & ~uintptr_t(size - 1);
  if (aligned > start) munmap(mem, aligned - start);
  if (aligned + size < start + 2 * size)
    munmap(reinterpret_cast<void*>(aligned + size), start + 2 * size - aligned - size);
  return reinterpret_cast<void*>(aligned);
}

size_t RoundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

uint8_t* ChunkData(void* chunk) { return static_cast<uint8_t*>(chunk) + kHeader; }

}  // namespace

TValueArena::~TValueArena() {
  if (FChunk) Drop(FChunk);
}

void TValueArena::Drop(Chunk* chunk) noexcept {
  if (chunk->Live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    chunk->~Chunk();
    KW_UNPOISON(chunk, ChunkSize);
    munmap(chunk, ChunkSize);
  }
}

void TValueArena::NextChunk() {
  static_assert(sizeof(Chunk) <= kHeader, "chunk header fits its room");
  void* mem = MapChunk();
  ++FChunksTaken;
  if (FChunk) Drop(FChunk);
  FChunk = new (mem) Chunk();
  FNext = ChunkData(mem);
  FEnd = static_cast<uint8_t*>(mem) + ChunkSize;
  KW_POISON(FNext, size_t(FEnd - FNext));
}

void* TValueArena::Alloc(size_t n) {
  if (n > MaxBlock) return nullptr;
  n = RoundUp(n == 0 ? 1 : n);
  // Every block of the current chunk freed: carve it again from the start
  // (acquire: the frees' writes happened before the reuse).
  if (FChunk && FChunk->Live.load(std::memory_order_acquire) == 1 && FNext != ChunkData(FChunk)) {
    FNext = ChunkData(FChunk);
    KW_POISON(FNext, size_t(FEnd - FNext));
  }
  if (!FChunk || size_t(FEnd - FNext) < n) NextChunk();
  void* p = FNext;
  FNext += n;
  FChunk->Live.fetch_add(1, std::memory_order_relaxed);
  KW_UNPOISON(p, n);
  return p;
}

void TValueArena::Shrink(void* p, size_t n, size_t m) noexcept {
  n = RoundUp(n == 0 ? 1 : n);
  m = RoundUp(m == 0 ? 1 : m);
  if (m >= n || static_cast<uint8_t*>(p) + n != FNext) return;
  FNext = static_cast<uint8_t*>(p) + m;
  KW_POISON(FNext, n - m);
}

void TValueArena::Free(void* p) noexcept {
  if (!p) return;
  auto* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(ChunkSize - 1));
  Drop(chunk);
}

// ---- objects

namespace {

struct TObjectPrefix {
  uint64_t InArena;
};
static_assert(sizeof(TObjectPrefix) == kAlign, "object prefix keeps the object aligned");

}  // namespace

void* ArenaObjectAlloc(size_t n, TValueArena* arena) {
  void* mem = arena ? arena->Alloc(n + sizeof(TObjectPrefix)) : nullptr;
  const bool inArena = mem != nullptr;
  if (!mem) mem = ::operator new(n + sizeof(TObjectPrefix));
  auto* prefix = new (mem) TObjectPrefix{inArena};
  return prefix + 1;
}

void ArenaObjectFree(void* p) noexcept {
  if (!p) return;
  auto* prefix = static_cast<TObjectPrefix*>(p) - 1;
  if (prefix->InArena)
    TValueArena::Free(prefix);
  else
    ::operator delete(prefix);
}

}  // namespace kw
