/*
 * Hands out small buffers carved from chained 16 KB pages and large ones from the raw heap, each
 * preceded by a 6-byte header holding its size and a use count, where a count above FreeMark means
 * the buffer is in use. NewBuf rounds a small request up to an 8-byte class, reuses a freed buffer
 * of that class from FSmallTab when one exists, and otherwise carves from the newest page's tail.
 * DisposeBuf drops one user; on the last one a small buffer is pushed onto its class list and a
 * large one is freed. Clear drops all pages at once and empties the class lists, while large
 * buffers stay in FLarge until disposed or until destruction. NewBuf and DisposeBuf take the
 * optional mutex and then call their Locked variants.
 */
#include "Common/RowStore/MemStringHeap.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Common/Runtime/CLRClasses.h"
#include "Platform/SysUtils.h"

namespace kw {

namespace {

// Headers sit at any byte offset: reach them through memcpy only.
inline void SetHeader(uint8_t* h, int32_t size, uint16_t count) {
  std::memcpy(h, &size, 4);
  std::memcpy(h + 4, &count, 2);
}
inline int32_t HeaderSizeOf(const uint8_t* h) {
  int32_t v;
  std::memcpy(&v, h, 4);
  return v;
}
inline uint16_t HeaderCountOf(const uint8_t* h) {
  uint16_t v;
  std::memcpy(&v, h + 4, 2);
  return v;
}
inline void SetCount(uint8_t* h, uint16_t v) { std::memcpy(h + 4, &v, 2); }
inline void* NextFree(const uint8_t* buf) {
  void* p;
  std::memcpy(&p, buf, sizeof p);
  return p;
}
inline void SetNextFree(uint8_t* buf, void* next) { std::memcpy(buf, &next, sizeof next); }

// Small and large buffers and the pages all come from Marshal::AllocHGlobal, so each of them goes
// back through FreeHGlobal.
void* RawAlloc(size_t n) { return Marshal::AllocHGlobal(n); }

}  // namespace

TStringHeap::~TStringHeap() {
  Clear();
  // Clear has already released the pages; large buffers nobody disposed are still in FLarge and
  // are freed here.
  for (uint8_t* h : FLarge) Marshal::FreeHGlobal(h);
}

std::unique_lock<std::mutex> TStringHeap::Lock() {
  // With thread safety off, an empty unique_lock is returned, so callers use the same guard code
  // either way.
  return FThreadSafetyCS ? std::unique_lock<std::mutex>(*FThreadSafetyCS) : std::unique_lock<std::mutex>();
}

int32_t TStringHeap::BufSize(const void* buf) noexcept {
  return HeaderSizeOf(static_cast<const uint8_t*>(buf) - HeaderSize);
}

uint16_t TStringHeap::UseCount(const void* buf) noexcept {
  return HeaderCountOf(static_cast<const uint8_t*>(buf) - HeaderSize);
}

void TStringHeap::NewPage() {
  // The first 8 bytes of a page hold the previous page's address, and allocation starts after them
  // because FFree is reset to PageUsable.
  auto* page = static_cast<uint8_t*>(RawAlloc(PageSize));
  std::memcpy(page, &FRoot, sizeof FRoot);  // chain to the previous page
  FRoot = page;
  FFree = PageUsable;
}

void* TStringHeap::NewBuf(int32_t size) {
  if (size < 1) return nullptr;
  auto guard = Lock();
  return NewBufLocked(size);
}

void* TStringHeap::NewBufLocked(int32_t size) {
  FEmpty = false;
  if (size > SmallLimit) {
    auto* h = static_cast<uint8_t*>(RawAlloc(static_cast<size_t>(size) + HeaderSize));
    FLarge.insert(h);
    // Size is the exact request, not a class size, so DisposeBuf's (size + 7) / 8 gives 251 or
    // more for any size above 2000 and takes the large path.
    SetHeader(h, size, FreeMark + 1);
    FSysGetMem = true;
    return h + HeaderSize;
  }
  // For example, a request of 13 bytes gives class 2 and takes 16 bytes plus the 6-byte header, 22
  // bytes of page in all.
  const int32_t cls = (size + 7) / 8;
  if (void* head = FSmallTab[cls]) {
    auto* buf = static_cast<uint8_t*>(head);
    FSmallTab[cls] = NextFree(buf);
    // A buffer taken off a class list is marked as having one user again; its link word in the
    // first bytes is then free for data.
    SetCount(buf - HeaderSize, FreeMark + 1);
    return buf;
  }
  size = cls * 8;
  if (!FRoot) {
    NewPage();
  } else if (FFree < size + HeaderSize) {
    // The page's unused tail becomes a free buffer of its class.
    uint8_t* tail = FRoot + PageSize - FFree;
    const int32_t tailCls = (FFree - HeaderSize) / 8;
    SetHeader(tail, tailCls * 8, FreeMark);
    SetNextFree(tail + HeaderSize, FSmallTab[tailCls]);
    FSmallTab[tailCls] = tail + HeaderSize;
    NewPage();
  }
  // Buffers are carved upward from offset 8, since the offset PageSize - FFree grows as FFree
  // shrinks.
  uint8_t* h = FRoot + PageSize - FFree;
  FFree -= size + HeaderSize;
  // A rest of 13 bytes or fewer cannot hold a 6-byte header plus the smallest 8-byte class. For
  // example, a rest of 10 makes a 16-byte buffer record 24, as long as that stays within
  // SmallLimit.
  if (FFree <= 13) {
    // Too small a rest for another buffer: the last buffer of the page takes it.
    const int32_t grown = size + (FFree / 8) * 8;
    if (grown <= SmallLimit) size = grown;
    NewPage();
  }
  SetHeader(h, size, FreeMark + 1);
  return h + HeaderSize;
}

void TStringHeap::DisposeBuf(void* buf) {
  if (!buf) return;
  auto guard = Lock();
  DisposeBufLocked(buf);
}

void TStringHeap::DisposeBufLocked(void* buf) {
  auto* b = static_cast<uint8_t*>(buf);
  uint8_t* h = b - HeaderSize;
  const uint16_t count = HeaderCountOf(h);
  // A count of FreeMark or less means the buffer is already free.
  KW_ASSERT(count > FreeMark, "DisposeBuf failed");
  if (count > FreeMark + 1) {
    SetCount(h, static_cast<uint16_t>(count - 1));
    return;
  }
  SetCount(h, FreeMark);
  const int64_t cls = (int64_t{HeaderSizeOf(h)} + 7) / 8;  // large sizes reach 2^31 - 1
  KW_ASSERT(cls != 0, "SmallTab in DisposeBuf failed");
  if (cls < SmallClasses) {
    // The freed buffer's first bytes become the link to the next free buffer of its class.
    SetNextFree(b, FSmallTab[cls]);
    FSmallTab[cls] = b;
  } else {
    FLarge.erase(h);
    Marshal::FreeHGlobal(h);
  }
}

void TStringHeap::AddRef(void* buf) {
  if (!buf) return;
  uint8_t* h = static_cast<uint8_t*>(buf) - HeaderSize;
  const uint16_t count = HeaderCountOf(h);
  KW_ASSERT(count > FreeMark, "AddRefStr failed");
  KW_ASSERT(count < 0xFFFF, "AddRefStr overflow");
  SetCount(h, static_cast<uint16_t>(count + 1));
}

void TStringHeap::Clear() {
  // An unused heap has nothing to release, so it skips taking the lock.
  if (FEmpty) return;
  auto guard = Lock();
  while (FRoot) {
    uint8_t* prev;
    std::memcpy(&prev, FRoot, sizeof prev);
    Marshal::FreeHGlobal(FRoot);
    FRoot = prev;
  }
  FFree = PageUsable;
  // The class lists pointed into the pages just freed, so every one of them is emptied.
  for (auto& p : FSmallTab) p = nullptr;
  FEmpty = true;
  FSysGetMem = false;
}

void TStringHeap::SetThreadSafety(bool value) {
  if (value == (FThreadSafetyCS != nullptr)) return;
  if (value)
    FThreadSafetyCS = std::make_unique<std::mutex>();
  else
    FThreadSafetyCS.reset();
}

char* TStringHeap::AllocStr(const char* str, bool trim, int32_t len) {
  if (!str) return nullptr;
  size_t n = len < 0 ? std::strlen(str) : static_cast<size_t>(len);
  if (trim)
    while (n > 0 && str[n - 1] == ' ') --n;
  // The bound keeps n + 1 within int32_t for NewBuf. An empty text still gets a 1-byte request and
  // so an 8-byte class 1 buffer.
  KW_ASSERT(n < 0x7FFFFFF0u, "AllocStr: text too long");
  auto* buf = static_cast<char*>(NewBuf(static_cast<int32_t>(n + 1)));
  std::memcpy(buf, str, n);
  buf[n] = 0;
  return buf;
}

char16_t* TStringHeap::AllocWideStr(const char16_t* str, bool trim, int32_t len) {
  if (!str) return nullptr;
  size_t n = 0;
  if (len < 0)
    while (str[n]) ++n;
  else
    n = static_cast<size_t>(len);
  if (trim)
    while (n > 0 && str[n - 1] == u' ') --n;
  // The bound keeps 2 * n + 2 within int32_t.
  KW_ASSERT(n < 0x3FFFFFF0u, "AllocWideStr: text too long");
  auto* buf = static_cast<char16_t*>(NewBuf(static_cast<int32_t>(2 * n + 2)));
  std::memcpy(buf, str, 2 * n);
  const char16_t nul = 0;
  // The terminator is written with memcpy, which makes no assumption about the buffer's alignment
  // for char16_t.
  std::memcpy(reinterpret_cast<char*>(buf) + 2 * n, &nul, 2);
  return buf;
}

char* TStringHeap::ReAllocStr(char* str, bool trim) {
  // The copy is made before the old buffer loses a user, so the source stays readable while it is
  // copied even when this was its last user.
  char* r = AllocStr(str, trim, -1);
  DisposeBuf(str);
  return r;
}

char16_t* TStringHeap::ReAllocWideStr(char16_t* str, bool trim) {
  char16_t* r = AllocWideStr(str, trim, -1);
  DisposeBuf(str);
  return r;
}

}  // namespace kw
