#include "Dbx/Common/DbxObject.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace kw {

namespace {

// The handle table: slots in chunks that never move, so a lookup reads
// without a lock. A handle is (generation << 32) | (slot index + 1); freeing
// a slot bumps its generation, so old handles of a reused slot stay dead.
constexpr uint32_t kChunkBits = 12;
constexpr uint32_t kChunkSlots = 1u << kChunkBits;
constexpr uint32_t kMaxChunks = 4096;

struct TSlot {
  std::atomic<uint32_t> Generation{1};
  std::atomic<TCRSQLObject*> Object{nullptr};
  uint32_t NextFree = 0;  // index + 1 of the next free slot; 0 ends the list
};

struct THandleTable {
  std::array<std::atomic<TSlot*>, kMaxChunks> Chunks{};
  std::vector<std::unique_ptr<TSlot[]>> Owned;
  std::atomic<uint32_t> Capacity{0};
  std::atomic<int64_t> Live{0};
  std::mutex Lock;  // allocation and release
  uint32_t FreeHead = 0;

  TSlot& At(uint32_t index) const noexcept {
    return Chunks[index >> kChunkBits].load(std::memory_order_acquire)[index & (kChunkSlots - 1)];
  }

  DBXHandle Add(TCRSQLObject* obj) {
    std::lock_guard<std::mutex> guard(Lock);
    if (FreeHead == 0) {
      const uint32_t cap = Capacity.load(std::memory_order_relaxed);
      if (cap / kChunkSlots >= kMaxChunks) throw std::bad_alloc();
      Owned.push_back(std::make_unique<TSlot[]>(kChunkSlots));
      TSlot* chunk = Owned.back().get();
      for (uint32_t i = 0; i < kChunkSlots; ++i) chunk[i].NextFree = i + 1 < kChunkSlots ? cap + i + 2 : 0;
      Chunks[cap / kChunkSlots].store(chunk, std::memory_order_release);
      Capacity.store(cap + kChunkSlots, std::memory_order_release);
      FreeHead = cap + 1;
    }
    const uint32_t index = FreeHead - 1;
    TSlot& s = At(index);
    FreeHead = s.NextFree;
    s.Object.store(obj, std::memory_order_release);
    Live.fetch_add(1, std::memory_order_relaxed);
    const uint64_t gen = s.Generation.load(std::memory_order_relaxed);
    return reinterpret_cast<DBXHandle>(static_cast<uintptr_t>((gen << 32) | (uint64_t{index} + 1)));
  }

  void Remove(DBXHandle handle) noexcept {
    const uint64_t v = reinterpret_cast<uintptr_t>(handle);
    const uint32_t index = static_cast<uint32_t>(v) - 1;
    std::lock_guard<std::mutex> guard(Lock);
    TSlot& s = At(index);
    s.Object.store(nullptr, std::memory_order_release);
    s.Generation.fetch_add(1, std::memory_order_release);
    s.NextFree = FreeHead;
    FreeHead = index + 1;
    Live.fetch_sub(1, std::memory_order_relaxed);
  }

  TCRSQLObject* Find(DBXHandle handle) const noexcept {
    const uint64_t v = reinterpret_cast<uintptr_t>(handle);
    const uint32_t index1 = static_cast<uint32_t>(v);
    if (index1 == 0 || index1 > Capacity.load(std::memory_order_acquire)) return nullptr;
    const TSlot& s = At(index1 - 1);
    if (s.Generation.load(std::memory_order_acquire) != static_cast<uint32_t>(v >> 32)) return nullptr;
    return s.Object.load(std::memory_order_acquire);
  }
};

// Made on first use and freed when the library is unloaded (a plain
// pointer: unloading may come after the static destructors).
std::atomic<THandleTable*> g_table{nullptr};
std::mutex g_tableLock;

THandleTable& Table() {
  THandleTable* t = g_table.load(std::memory_order_acquire);
  if (t) return *t;
  std::lock_guard<std::mutex> guard(g_tableLock);
  t = g_table.load(std::memory_order_relaxed);
  if (!t) {
    t = new THandleTable;
    g_table.store(t, std::memory_order_release);
  }
  return *t;
}

}  // namespace

TCRSQLObject::~TCRSQLObject() {
  THandleTable* t = g_table.load(std::memory_order_acquire);
  if (FHandle && t) t->Remove(FHandle);
}

DBXHandle TCRSQLObject::Handle() {
  if (!FHandle) FHandle = Table().Add(this);
  return FHandle;
}

DBXResult TCRSQLObject::KeepError(const UString&) { return DBXErrDriverException; }

DBXResult TCRSQLObject::Refuse(DBXResult code, const UString& message) noexcept {
  try {
    KeepError(message);
  } catch (...) {
    // the code still tells what went wrong
  }
  return code;
}

TCRSQLObject* HandleObject(DBXHandle handle) noexcept {
  THandleTable* t = g_table.load(std::memory_order_acquire);
  return handle && t ? t->Find(handle) : nullptr;
}

int64_t LiveHandleCount() noexcept {
  THandleTable* t = g_table.load(std::memory_order_acquire);
  return t ? t->Live.load(std::memory_order_relaxed) : 0;
}

void DbxObjectInit() {}

void DbxObjectFinal() {
  // Objects the framework did not close are not freed; their handles die
  // with the table.
  std::lock_guard<std::mutex> guard(g_tableLock);
  delete g_table.exchange(nullptr, std::memory_order_acq_rel);
}

UString ExceptionMessage(const std::exception& e) {
  if (auto* k = dynamic_cast<const Exception*>(&e)) return k->Message();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return u"Out of memory";
  return Utf8ToUtf16(e.what());
}

void CopyTextOut(UStringView text, char16_t* buffer, int64_t limitBytes) noexcept {
  if (!buffer) return;
  const int64_t need = 2 * static_cast<int64_t>(text.size()) + 2;
  if (limitBytes > 0 && need > limitBytes) {
    if (limitBytes >= 2) buffer[0] = 0;
    return;
  }
  if (!text.empty()) std::memcpy(buffer, text.data(), 2 * text.size());
  buffer[text.size()] = 0;
}

}  // namespace kw
