// The record set's heap of variable-length values (heap strings and heap
// byte buffers): small buffers carved from 16 KB pages and recycled by size
// class, large ones from the raw heap, each with a user count.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace kw {

class TStringHeap {
public:
  static constexpr int32_t PageSize = 16384;
  static constexpr int32_t PageUsable = PageSize - 8;  // first 8 bytes chain the pages
  static constexpr int32_t SmallLimit = 2000;
  static constexpr int32_t SmallClasses = 251;  // classes 1..250 of 8 bytes each
  static constexpr int32_t HeaderSize = 6;      // size (int32), use count (uint16)
  static constexpr uint16_t FreeMark = 100;     // use count of a free buffer

  TStringHeap() = default;
  TStringHeap(const TStringHeap&) = delete;
  TStringHeap& operator=(const TStringHeap&) = delete;
  ~TStringHeap();

  // A buffer of at least size bytes with one user; nil when size < 1.
  void* NewBuf(int32_t size);
  // len -1: up to the NUL; trim drops trailing blanks first. Nil for nil.
  char* AllocStr(const char* str, bool trim = false, int32_t len = -1);
  char16_t* AllocWideStr(const char16_t* str, bool trim = false, int32_t len = -1);
  char* ReAllocStr(char* str, bool trim = false);
  char16_t* ReAllocWideStr(char16_t* str, bool trim = false);
  // Drops one user; the last returns the buffer. Nothing for nil.
  void DisposeBuf(void* buf);
  // One more user. Nothing for nil.
  void AddRef(void* buf);
  // Drops every page at once (large buffers stay with their holders).
  void Clear();
  void SetThreadSafety(bool value);
  bool ThreadSafety() const noexcept { return FThreadSafetyCS != nullptr; }

  bool Empty() const noexcept { return FEmpty; }
  bool SysGetMem() const noexcept { return FSysGetMem; }
  // Header fields of a buffer handed out by this heap.
  static int32_t BufSize(const void* buf) noexcept;
  static uint16_t UseCount(const void* buf) noexcept;

private:
  void* FSmallTab[SmallClasses] = {};
  int32_t FFree = PageUsable;
  uint8_t* FRoot = nullptr;
  bool FEmpty = true;
  bool FSysGetMem = false;
  std::unique_ptr<std::mutex> FThreadSafetyCS;
  // Large buffers still handed out: freed at destruction when nobody did.
  std::unordered_set<uint8_t*> FLarge;

  void* NewBufLocked(int32_t size);
  void DisposeBufLocked(void* buf);
  void NewPage();
  std::unique_lock<std::mutex> Lock();
};

}  // namespace kw
