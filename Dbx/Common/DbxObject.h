// What every object behind a handle of the flat interface shares: its kind,
// the framework version it serves, its handle, and the messages of its
// failures (each thread's own); the process-wide handle table; the text
// copy into a caller's buffer.
//
// Handles are not addresses: each live object holds one slot of the handle
// table, and a handle names the slot and the slot's generation. A handle of
// a freed object (or any value that never was a handle) finds no live slot,
// so a late call answers DBXErrInvalidHandle instead of touching freed
// memory.
//
// Calls on one connection and on everything made from it are serialised by
// one lock of that connection (TObjectLock), which the objects share and
// which the handle table knows: a call finds its object and takes the lock
// in one step (TCallScope), so an object another thread is closing is either
// still whole or already gone for the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "Platform/SysUtils.h"
#include "kelpwire/dbx.h"

namespace kw {

// The handle kinds of the interface, and the transaction handles (which
// only commit and rollback take).
enum class TCRSQLObjectType : uint8_t {
  otDriver = 0,
  otConnection = 1,
  otCommand = 2,
  otCursor = 3,
  otMetaData = 4,
  otTransaction = 5
};

// The framework version of the old frameworks that report a few types
// differently (and the default when the package name gives none).
constexpr int32_t IdeVerDefault = 110;
inline bool IsOldFramework(int32_t ideVer) { return ideVer == 110 || ideVer == 120; }

// A recursive lock that a connection shares with its commands, readers,
// metadata commands and transaction handles (the driver's handles share
// another one). Recursive because a trace callback runs inside a call and
// may call back into the driver from the same thread. Locks come from a pool
// whose memory is kept until the library is unloaded, so a call that found a
// lock through a handle closed meanwhile may still take it (and then finds
// the handle dead).
class TObjectLock {
public:
  void lock() noexcept {
    const uintptr_t self = ThreadTag();
    uintptr_t state = 0;
    if (FState.compare_exchange_strong(state, self, std::memory_order_acquire, std::memory_order_relaxed)) [[likely]] {
      FDepth = 1;
      return;
    }
    if (state == self) {
      ++FDepth;
      return;
    }
    LockContended(self);
  }
  // A plain store: a thread waiting for the lock polls (LockContended), so
  // the uncontended call pays one atomic exchange, not two.
  void unlock() noexcept {
    if (--FDepth == 0) FState.store(0, std::memory_order_release);
  }
  // How many calls of the owning thread hold it (read by the owner only):
  // above 1 inside a callback that called back into the driver.
  uint32_t Depth() const noexcept { return FDepth; }

private:
  friend class TObjectLockRef;
  friend struct TLockPool;
  // A tag of the calling thread: the address of its own (aligned) byte.
  static uintptr_t ThreadTag() noexcept {
    alignas(8) static thread_local char tag __attribute__((tls_model("initial-exec")));
    return reinterpret_cast<uintptr_t>(&tag);
  }
  void LockContended(uintptr_t self) noexcept;

  // 0 when free, else the owner's tag.
  std::atomic<uintptr_t> FState{0};
  uint32_t FDepth = 0;
  std::atomic<int32_t> FUsers{0};  // objects sharing it; 0 returns it to the pool
  TObjectLock* FNextFree = nullptr;
};

// One object's share of a lock.
class TObjectLockRef {
public:
  TObjectLockRef() noexcept = default;
  // A new lock from the pool, held by this reference alone.
  static TObjectLockRef New();
  TObjectLockRef(const TObjectLockRef& other) noexcept;
  TObjectLockRef& operator=(const TObjectLockRef& other) noexcept;
  ~TObjectLockRef();
  TObjectLock* Get() const noexcept { return FLock; }

private:
  void Release() noexcept;
  TObjectLock* FLock = nullptr;
};

// The failure messages one handle keeps (for a command and its reader, one
// set): each thread's last failure on it, and the length that thread was
// last told (DBXBase_GetErrorMessageLength), which bounds what
// DBXBase_GetErrorMessage copies for it. So threads that share a handle
// read their own messages. The first thread's entry is inline: one thread
// costs what one message did. Entries of threads that have ended are
// dropped when another thread keeps a message here, and all go with the
// handle. Used under the object's lock.
class TErrorMessages {
public:
  // Keeps message as the calling thread's last failure (on what tag names:
  // see KeepClosedFailure).
  void Keep(UString message, uintptr_t tag = 0);
  // The calling thread's last failure's message; empty when none.
  UStringView Mine() const noexcept;
  // Whether the calling thread's last failure was kept with tag.
  bool MineIsFor(uintptr_t tag) const noexcept;
  // The length of Mine() in UTF-16 units, remembered as told.
  int64_t TellLength() noexcept;
  // Copies Mine() with its NUL into buffer when it is no longer than the
  // length last told to the calling thread, else only a NUL.
  void CopyMine(char16_t* buffer) const noexcept;
  // Threads with an entry (for tests).
  size_t ThreadCount() const noexcept { return (FFirst.Thread != 0) + FOthers.size(); }

private:
  struct TEntry {
    uint64_t Thread = 0;  // 0: free
    int64_t Told = 0;
    UString Message;
    uintptr_t Tag = 0;
  };
  const TEntry* Find(uint64_t thread) const noexcept;
  TEntry* Find(uint64_t thread) noexcept {
    return const_cast<TEntry*>(static_cast<const TErrorMessages*>(this)->Find(thread));
  }
  void DropEndedThreads() noexcept;

  TEntry FFirst;
  std::vector<TEntry> FOthers;
};

class TCRSQLObject {
public:
  TCRSQLObject(TCRSQLObjectType kind, int32_t ideVer) : FObjectType(kind), FIdeVer(ideVer) {}
  // With the lock of the object it is made from (a connection's children).
  TCRSQLObject(TCRSQLObjectType kind, int32_t ideVer, const TCRSQLObject& owner)
      : FObjectType(kind), FIdeVer(ideVer), FLock(owner.FLock) {}
  virtual ~TCRSQLObject();
  TCRSQLObject(const TCRSQLObject&) = delete;
  TCRSQLObject& operator=(const TCRSQLObject&) = delete;

  TCRSQLObjectType ObjectType() const noexcept { return FObjectType; }
  int32_t IdeVer() const noexcept { return FIdeVer; }

  // The object's handle, made on first use and valid until the object is
  // destroyed. Calls through it hold the object's lock.
  DBXHandle Handle();
  TObjectLock* Lock() const noexcept { return FLock.Get(); }
  // Takes the lock of the object it belongs to; before its handle is made.
  void ShareLock(const TCRSQLObject& owner) { FLock = owner.FLock; }
  void NewLock() { FLock = TObjectLockRef::New(); }

  // Keeps the message of a failure where DBXBase_GetErrorMessage reads it
  // for this kind of handle (as the calling thread's), and returns the
  // result code for it.
  virtual DBXResult KeepError(UString message);
  // A failure answered with code rather than by an exception: keeps its
  // message as KeepError does (never throws) and returns code.
  DBXResult Refuse(DBXResult code, const UString& message) noexcept;
  // Where this handle's messages are kept; null for kinds that keep none.
  virtual TErrorMessages* ErrorMessages() noexcept { return nullptr; }
  // The connection this object was made from is going away: forget it.
  virtual void ConnectionClosed() {}

  // True while a call works on this object (a statement it executes,
  // prepares or fetches, a connection that begins or ends its transaction;
  // see TUseScope), or the record set of a reader reads rows for a call on
  // another statement (UseCount). Calls hold the connection's lock, so a
  // call that finds it true was made from a trace callback inside that
  // call, on the same thread.
  bool InUse() const noexcept { return FInUse != 0; }

protected:
  // The count InUse reads, for a record set this object hands out to raise
  // while it reads rows for another call (TData::ShareUseCount).
  uint32_t* UseCount() noexcept { return &FInUse; }

  TCRSQLObjectType FObjectType;
  int32_t FIdeVer;

private:
  friend class TUseScope;
  uint32_t FInUse = 0;  // read and written under the object's lock only
  TObjectLockRef FLock;
  std::atomic<DBXHandle> FHandle{nullptr};
};

// Marks an object in use by a call for the scope's life (nests).
class TUseScope {
public:
  explicit TUseScope(TCRSQLObject& object) noexcept : FObject(object) { ++object.FInUse; }
  ~TUseScope() { --FObject.FInUse; }
  TUseScope(const TUseScope&) = delete;
  TUseScope& operator=(const TUseScope&) = delete;

private:
  TCRSQLObject& FObject;
};

// The live object a handle names, or null (no lock taken: for objects the
// caller knows to be alive).
TCRSQLObject* HandleObject(DBXHandle handle) noexcept;

// The slots of the handle table, in chunks that never move while the
// library is loaded (DbxObject.cpp keeps the table; calls read it inline). A
// handle is (generation << 32) | (slot index + 1); freeing a slot bumps its
// generation, so old handles of a reused slot stay dead.
struct THandleSlot {
  std::atomic<uint32_t> Generation{1};
  std::atomic<TCRSQLObject*> Object{nullptr};
  std::atomic<TObjectLock*> Lock{nullptr};  // the object's lock, set with it
  uint32_t NextFree = 0;                    // index + 1 of the next free slot; 0 ends the list
};

struct THandleSlots {
  static constexpr uint32_t kChunkBits = 12;
  static constexpr uint32_t kChunkSlots = 1u << kChunkBits;
  static constexpr uint32_t kMaxChunks = 4096;
  static std::atomic<THandleSlot*> Chunks[kMaxChunks];
  static std::atomic<uint32_t> Capacity;

  static uint32_t Generation(DBXHandle handle) noexcept {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle) >> 32);
  }
  // The slot a handle names while its generation matches, or null.
  static const THandleSlot* Live(DBXHandle handle) noexcept {
    // A null handle's index wraps to the largest one: beyond the capacity.
    const uint32_t index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)) - 1;
    if (index >= Capacity.load(std::memory_order_acquire)) return nullptr;
    const THandleSlot& s = Chunks[index >> kChunkBits].load(std::memory_order_acquire)[index & (kChunkSlots - 1)];
    return s.Generation.load(std::memory_order_acquire) == Generation(handle) ? &s : nullptr;
  }
};

// One call's hold on the object a handle names: finds it and holds its
// lock until the scope ends. Object() is null for a handle that names no
// live object (closed before or while the call waited for the lock).
class TCallScope {
public:
  explicit TCallScope(DBXHandle handle) noexcept {
    const THandleSlot* s = THandleSlots::Live(handle);
    if (!s) return;
    TObjectLock* lock = s->Lock.load(std::memory_order_acquire);
    TCRSQLObject* o = s->Object.load(std::memory_order_acquire);
    if (!o) return;
    if (lock) lock->lock();
    // An object is freed only under its lock, and its slot's generation
    // moves on with it: unchanged now, the slot still holds that object
    // (with that lock), which stays alive until the scope ends.
    if (s->Generation.load(std::memory_order_acquire) != THandleSlots::Generation(handle)) [[unlikely]] {
      if (lock) lock->unlock();
      return;
    }
    FObject = o;
    FLock = lock;
  }
  ~TCallScope() {
    if (FLock) FLock->unlock();
  }
  TCallScope(const TCallScope&) = delete;
  TCallScope& operator=(const TCallScope&) = delete;
  TCRSQLObject* Object() const noexcept { return FObject; }
  // True inside a callback of a call on the same connection (the lock was
  // already held by this thread).
  bool Nested() const noexcept { return FLock && FLock->Depth() > 1; }
  // Another handle whose object shares the lock held here, or null (a
  // handle of another connection is not reached through this call).
  TCRSQLObject* Sibling(DBXHandle handle) const noexcept;

private:
  TCRSQLObject* FObject = nullptr;
  TObjectLock* FLock = nullptr;
};

// Live objects (for tests of lifetimes).
int64_t LiveHandleCount() noexcept;

// The failure of a Close that freed its object (a connection's, a
// command's): kept for the thread that closed it, with the handle, until
// that thread's next such failure, so DBXBase_GetErrorMessage(Length) on
// the handle closed still reads it. Calls hold the returned lock.
void KeepClosedFailure(DBXHandle handle, UStringView message);
struct TClosedFailure {
  std::unique_lock<std::mutex> Lock;
  TErrorMessages* Messages = nullptr;  // null: the thread kept none for the handle
};
TClosedFailure ClosedFailureOf(DBXHandle handle);

void DbxObjectInit();
void DbxObjectFinal();

// The message of any exception, for keeping.
UString ExceptionMessage(const std::exception& e);

// Copies text and its NUL into a UTF-16 buffer of limitBytes bytes: whole
// when 2 * length + 2 <= limitBytes, else only a NUL (nothing at all when
// limitBytes is below 2). A limit of 0 or below is no limit: the caller
// vouches for the room. A text is never cut.
void CopyTextOut(UStringView text, char16_t* buffer, int64_t limitBytes) noexcept;

}  // namespace kw
