#include "Dbx/Common/DbxObject.h"

#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace kw {

void TObjectLock::LockContended(uintptr_t self) noexcept {
  // Another thread's call runs (a query may take long): yield a while, then
  // look again every 50 microseconds, later every half millisecond.
  for (uint32_t round = 0;; ++round) {
    uintptr_t state = 0;
    if (FState.load(std::memory_order_relaxed) == 0 &&
        FState.compare_exchange_weak(state, self, std::memory_order_acquire, std::memory_order_relaxed))
      break;
    if (round < 64)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(round < 256 ? 50 : 500));
  }
  FDepth = 1;
}

// The lock pool: chunks that stay until the library is unloaded; a lock
// no object shares any more goes back to the free list as it is (a thread
// that found it through a stale handle may still take it).
struct TLockPool {
  static constexpr size_t kChunk = 64;
  std::mutex Lock;
  std::vector<std::unique_ptr<TObjectLock[]>> Chunks;
  TObjectLock* FreeHead = nullptr;

  TObjectLock* Take() {
    std::lock_guard<std::mutex> guard(Lock);
    if (!FreeHead) {
      Chunks.push_back(std::make_unique<TObjectLock[]>(kChunk));
      TObjectLock* chunk = Chunks.back().get();
      for (size_t i = 0; i < kChunk; ++i) chunk[i].FNextFree = i + 1 < kChunk ? &chunk[i + 1] : nullptr;
      FreeHead = chunk;
    }
    TObjectLock* l = FreeHead;
    FreeHead = l->FNextFree;
    return l;
  }

  void Give(TObjectLock* l) noexcept {
    std::lock_guard<std::mutex> guard(Lock);
    l->FNextFree = FreeHead;
    FreeHead = l;
  }
};

std::atomic<THandleSlot*> THandleSlots::Chunks[THandleSlots::kMaxChunks] = {};
std::atomic<uint32_t> THandleSlots::Capacity{0};

namespace {

// The handle table's bookkeeping: the slot chunks it owns, the free list
// and the count of live objects. Lookups read the slots without its lock.
struct THandleTable {
  using TSlot = THandleSlot;
  static constexpr uint32_t kChunkBits = THandleSlots::kChunkBits;
  static constexpr uint32_t kChunkSlots = THandleSlots::kChunkSlots;
  std::vector<std::unique_ptr<TSlot[]>> Owned;
  std::atomic<int64_t> Live{0};
  std::mutex Lock;  // allocation and release
  uint32_t FreeHead = 0;

  ~THandleTable() {
    THandleSlots::Capacity.store(0, std::memory_order_release);
    for (auto& c : THandleSlots::Chunks) c.store(nullptr, std::memory_order_relaxed);
  }

  static TSlot& At(uint32_t index) noexcept {
    return THandleSlots::Chunks[index >> kChunkBits].load(std::memory_order_acquire)[index & (kChunkSlots - 1)];
  }

  DBXHandle Add(TCRSQLObject* obj, TObjectLock* lock) {
    std::lock_guard<std::mutex> guard(Lock);
    if (FreeHead == 0) {
      const uint32_t cap = THandleSlots::Capacity.load(std::memory_order_relaxed);
      if (cap / kChunkSlots >= THandleSlots::kMaxChunks) throw std::bad_alloc();
      Owned.push_back(std::make_unique<TSlot[]>(kChunkSlots));
      TSlot* chunk = Owned.back().get();
      for (uint32_t i = 0; i < kChunkSlots; ++i) chunk[i].NextFree = i + 1 < kChunkSlots ? cap + i + 2 : 0;
      THandleSlots::Chunks[cap / kChunkSlots].store(chunk, std::memory_order_release);
      THandleSlots::Capacity.store(cap + kChunkSlots, std::memory_order_release);
      FreeHead = cap + 1;
    }
    const uint32_t index = FreeHead - 1;
    TSlot& s = At(index);
    FreeHead = s.NextFree;
    s.Lock.store(lock, std::memory_order_relaxed);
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

  static TCRSQLObject* Find(DBXHandle handle) noexcept {
    const TSlot* s = THandleSlots::Live(handle);
    if (!s) return nullptr;
    TCRSQLObject* o = s->Object.load(std::memory_order_acquire);
    // Freed (and maybe reused) while it was read.
    return THandleSlots::Live(handle) == s ? o : nullptr;
  }
};

// Made on first use and freed when the library is unloaded (plain
// pointers: unloading may come after the static destructors).
std::atomic<THandleTable*> g_table{nullptr};
std::atomic<TLockPool*> g_lockPool{nullptr};
std::mutex g_tableLock;

template <class T>
T& MadeOnFirstUse(std::atomic<T*>& slot) {
  T* t = slot.load(std::memory_order_acquire);
  if (t) return *t;
  std::lock_guard<std::mutex> guard(g_tableLock);
  t = slot.load(std::memory_order_relaxed);
  if (!t) {
    t = new T;
    slot.store(t, std::memory_order_release);
  }
  return *t;
}

THandleTable& Table() { return MadeOnFirstUse(g_table); }

// The calling thread's serial in the registry (0: none yet). Trivially
// destructible on purpose: a thread_local with a destructor would keep the
// library loaded as long as its thread runs.
thread_local uint64_t t_thread = 0;

// The threads that keep failure messages: a serial each, never reused, live
// from the thread's first message until it ends. No code of this library
// runs as a thread ends, so none can run after the library is unmapped
// (which may happen while a thread ends): each registered thread has a
// semaphore of its own (its mark, at 0), which a thread-specific key hands
// to the C library's own sem_post, run by the C library as the thread ends.
// A thread whose mark was posted has ended.
struct TThreadRegistry {
  struct TMark {
    uint64_t Thread;
    sem_t* Ended;  // on the heap: it may outlive the registry
  };
  std::vector<TMark> Live;  // ascending threads; some may have ended since
  uint64_t Next = 1;
  pthread_key_t Key{};
  TThreadRegistry();
  ~TThreadRegistry();
  // Registers the calling thread.
  uint64_t Add();
  // False once the thread has ended; its mark is then freed.
  bool Alive(uint64_t thread) noexcept;
  // Frees the marks of the threads that have ended.
  void DropEnded() noexcept;
  static bool Posted(sem_t* mark) noexcept {
    int value = 0;
    return sem_getvalue(mark, &value) == 0 && value > 0;
  }
  static void Free(sem_t* mark) noexcept {
    sem_destroy(mark);
    delete mark;
  }
};

TThreadRegistry::TThreadRegistry() {
  // The key's destructor type differs from sem_post's in the result alone,
  // which the C library ignores (cast through void (*)(), the form that
  // matches every function type).
  const auto post = reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&sem_post));
  if (pthread_key_create(&Key, post) != 0) throw std::bad_alloc();
}

TThreadRegistry::~TThreadRegistry() {
  // The unloading thread's mark is its own to free once the C library no
  // longer posts it. The key's deletion keeps every later end of a thread
  // from posting its mark, but a thread already ending may have found the
  // key before and still post it: the marks of live threads are left to
  // them.
  pthread_setspecific(Key, nullptr);
  pthread_key_delete(Key);
  for (const TMark& m : Live)
    if (m.Thread == t_thread || Posted(m.Ended)) Free(m.Ended);
}

uint64_t TThreadRegistry::Add() {
  DropEnded();
  auto* mark = new sem_t;
  sem_init(mark, 0, 0);
  Live.reserve(Live.size() + 1);
  if (pthread_setspecific(Key, mark) != 0) {
    Free(mark);
    throw std::bad_alloc();
  }
  Live.push_back({Next, mark});
  return Next++;
}

bool TThreadRegistry::Alive(uint64_t thread) noexcept {
  const auto it =
      std::lower_bound(Live.begin(), Live.end(), thread, [](const TMark& m, uint64_t t) { return m.Thread < t; });
  if (it == Live.end() || it->Thread != thread) return false;
  if (!Posted(it->Ended)) return true;
  Free(it->Ended);
  Live.erase(it);
  return false;
}

void TThreadRegistry::DropEnded() noexcept {
  std::erase_if(Live, [](const TMark& m) {
    if (!Posted(m.Ended)) return false;
    Free(m.Ended);
    return true;
  });
}

std::mutex g_threadsLock;  // the registry, its making and its end
TThreadRegistry* g_threads = nullptr;

// The calling thread's serial, registered on first use.
uint64_t ThisThread() {
  if (t_thread != 0) [[likely]]
    return t_thread;
  std::lock_guard<std::mutex> guard(g_threadsLock);
  if (!g_threads) g_threads = new TThreadRegistry;
  t_thread = g_threads->Add();
  return t_thread;
}

}  // namespace

// ---- failure messages ----

const TErrorMessages::TEntry* TErrorMessages::Find(uint64_t thread) const noexcept {
  if (thread == 0) return nullptr;
  if (FFirst.Thread == thread) [[likely]]
    return &FFirst;
  for (const TEntry& e : FOthers)
    if (e.Thread == thread) return &e;
  return nullptr;
}

void TErrorMessages::DropEndedThreads() noexcept {
  std::lock_guard<std::mutex> guard(g_threadsLock);
  if (!g_threads) return;
  if (FFirst.Thread != 0 && !g_threads->Alive(FFirst.Thread)) FFirst = TEntry();
  std::erase_if(FOthers, [](const TEntry& e) { return !g_threads->Alive(e.Thread); });
}

void TErrorMessages::Keep(UString message, uintptr_t tag) {
  const uint64_t me = ThisThread();
  if (FFirst.Thread == me) [[likely]] {
    FFirst.Message = std::move(message);
    FFirst.Tag = tag;
    return;
  }
  DropEndedThreads();
  if (TEntry* e = Find(me)) {
    e->Message = std::move(message);
    e->Tag = tag;
    return;
  }
  TEntry entry{me, 0, std::move(message), tag};
  if (FFirst.Thread == 0)
    FFirst = std::move(entry);
  else
    FOthers.push_back(std::move(entry));
}

UStringView TErrorMessages::Mine() const noexcept {
  const TEntry* e = Find(t_thread);
  return e ? UStringView(e->Message) : UStringView();
}

bool TErrorMessages::MineIsFor(uintptr_t tag) const noexcept {
  const TEntry* e = Find(t_thread);
  return e && e->Tag == tag;
}

int64_t TErrorMessages::TellLength() noexcept {
  TEntry* e = Find(t_thread);
  if (!e) return 0;
  e->Told = static_cast<int64_t>(e->Message.size());
  return e->Told;
}

void TErrorMessages::CopyMine(char16_t* buffer) const noexcept {
  if (!buffer) return;
  const TEntry* e = Find(t_thread);
  if (e && static_cast<int64_t>(e->Message.size()) <= e->Told)
    CopyTextOut(e->Message, buffer, 0);
  else
    buffer[0] = 0;
}

TObjectLockRef TObjectLockRef::New() {
  TObjectLockRef r;
  r.FLock = MadeOnFirstUse(g_lockPool).Take();
  r.FLock->FUsers.store(1, std::memory_order_relaxed);
  return r;
}

TObjectLockRef::TObjectLockRef(const TObjectLockRef& other) noexcept : FLock(other.FLock) {
  if (FLock) FLock->FUsers.fetch_add(1, std::memory_order_relaxed);
}

TObjectLockRef& TObjectLockRef::operator=(const TObjectLockRef& other) noexcept {
  if (other.FLock) other.FLock->FUsers.fetch_add(1, std::memory_order_relaxed);
  Release();
  FLock = other.FLock;
  return *this;
}

TObjectLockRef::~TObjectLockRef() { Release(); }

void TObjectLockRef::Release() noexcept {
  TObjectLock* l = std::exchange(FLock, nullptr);
  if (!l || l->FUsers.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (TLockPool* p = g_lockPool.load(std::memory_order_acquire)) p->Give(l);
}

TCRSQLObject::~TCRSQLObject() {
  THandleTable* t = g_table.load(std::memory_order_acquire);
  const DBXHandle h = FHandle.load(std::memory_order_acquire);
  if (h && t) t->Remove(h);
}

DBXHandle TCRSQLObject::Handle() {
  DBXHandle h = FHandle.load(std::memory_order_acquire);
  if (h) return h;
  // Two threads asking at once get the same handle: the loser's slot goes.
  const DBXHandle mine = Table().Add(this, FLock.Get());
  if (FHandle.compare_exchange_strong(h, mine, std::memory_order_acq_rel)) return mine;
  Table().Remove(mine);
  return h;
}

TCRSQLObject* TCallScope::Sibling(DBXHandle handle) const noexcept {
  const THandleSlot* s = THandleSlots::Live(handle);
  if (!s || s->Lock.load(std::memory_order_acquire) != FLock) return nullptr;
  TCRSQLObject* o = s->Object.load(std::memory_order_acquire);
  return THandleSlots::Live(handle) == s ? o : nullptr;
}

DBXResult TCRSQLObject::KeepError(UString message) {
  if (TErrorMessages* m = ErrorMessages()) m->Keep(std::move(message));
  return DBXErrDriverException;
}

DBXResult TCRSQLObject::Refuse(DBXResult code, const UString& message) noexcept {
  try {
    KeepError(message);
  } catch (...) {
    // the code still tells what went wrong
  }
  return code;
}

TCRSQLObject* HandleObject(DBXHandle handle) noexcept { return THandleTable::Find(handle); }

int64_t LiveHandleCount() noexcept {
  THandleTable* t = g_table.load(std::memory_order_acquire);
  return t ? t->Live.load(std::memory_order_relaxed) : 0;
}

namespace {

std::mutex g_closedLock;
TErrorMessages* g_closed = nullptr;

}  // namespace

void KeepClosedFailure(DBXHandle handle, UStringView message) {
  std::lock_guard<std::mutex> guard(g_closedLock);
  if (!g_closed) g_closed = new TErrorMessages;
  g_closed->Keep(UString(message), reinterpret_cast<uintptr_t>(handle));
}

TClosedFailure ClosedFailureOf(DBXHandle handle) {
  TClosedFailure r;
  r.Lock = std::unique_lock<std::mutex>(g_closedLock);
  if (handle && g_closed && g_closed->MineIsFor(reinterpret_cast<uintptr_t>(handle))) r.Messages = g_closed;
  return r;
}

void DbxObjectInit() {}

void DbxObjectFinal() {
  // Objects the framework did not close are not freed; their handles die
  // with the table.
  {
    std::lock_guard<std::mutex> guard(g_tableLock);
    delete g_table.exchange(nullptr, std::memory_order_acq_rel);
    delete g_lockPool.exchange(nullptr, std::memory_order_acq_rel);
  }
  {
    std::lock_guard<std::mutex> guard(g_closedLock);
    delete std::exchange(g_closed, nullptr);
  }
  std::lock_guard<std::mutex> guard(g_threadsLock);
  delete std::exchange(g_threads, nullptr);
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
