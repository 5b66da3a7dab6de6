// BLOB values kept whole in a record set's string heap (TData::FBlobsInHeap),
// for results that are only read: a fetched text or bytes value then costs
// one heap buffer, not a BLOB object, its storage and a piece.
//
// Such a slot holds nil (no value was written, as in a BLOB object never
// written) or the address of a string-heap buffer with its lowest bit set:
// the buffer holds the value's byte count (int32) and then its bytes
// (UTF-16 for a wide memo). Heap buffers lie at even addresses and BLOB
// objects are 8-byte aligned, so the bit tells the two kinds of slot apart:
// SlotBlob refuses a heap value instead of taking it for an object.
//
// TBlobValueWriter writes a fetched value into either kind of slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Common/RowStore/MemBlob.h"
#include "Common/RowStore/MemShared.h"
#include "Common/RowStore/MemStringHeap.h"

namespace kw {

// The bytes of a heap value.
struct THeapBlobBytes {
  const uint8_t* Data = nullptr;
  int64_t Size = 0;
};

inline uintptr_t HeapBlobSlotWord(const void* slot) noexcept {
  uintptr_t w;
  std::memcpy(&w, slot, sizeof w);
  return w;
}

// Whether the slot holds a heap value (not nil, not an object).
inline bool SlotHoldsHeapBlob(const void* slot) noexcept { return (HeapBlobSlotWord(slot) & 1) != 0; }

// The heap buffer of a slot holding a heap value; nil for any other slot.
inline uint8_t* HeapBlobBuffer(const void* slot) noexcept {
  const uintptr_t w = HeapBlobSlotWord(slot);
  return (w & 1) ? reinterpret_cast<uint8_t*>(w & ~uintptr_t(1)) : nullptr;
}

// The value of a slot holding a heap value (no bytes for any other slot).
inline THeapBlobBytes HeapBlobValue(const void* slot) noexcept {
  const uint8_t* buf = HeapBlobBuffer(slot);
  if (!buf) return {};
  int32_t n;
  std::memcpy(&n, buf, sizeof n);
  return {buf + sizeof n, n};
}

// Copies like TCRBlobData::Read: count bytes (0: to the end) from position;
// the bytes copied.
int64_t ReadHeapBlob(const THeapBlobBytes& value, int64_t position, int64_t count, void* dest) noexcept;

// A new BLOB object holding a copy of the slot's heap value (a fresh object
// never written for a nil slot): the roads that read through an object take
// it in place of the slot's own.
TSharedRef<TBlob> CopyHeapBlob(const void* slot, bool isUnicode);

// Writes one fetched BLOB value into its record slot: into the BLOB object
// the slot holds, or with a heap (the record set keeps its BLOB values
// there) as a heap value. Reserve hands out room for the bytes, Commit keeps
// the first `used` of them as the value; Commit without Reserve writes an
// empty value; without Commit nothing is written.
class TBlobValueWriter {
public:
  TBlobValueWriter(void* slot, TStringHeap* heap) noexcept : FSlot(slot), FHeap(heap) {}
  TBlobValueWriter(const TBlobValueWriter&) = delete;
  TBlobValueWriter& operator=(const TBlobValueWriter&) = delete;
  ~TBlobValueWriter();

  uint8_t* Reserve(size_t n);
  void Commit(size_t used);

private:
  TBlob* SlotObject() const;

  void* FSlot;
  TStringHeap* FHeap;
  PPieceHeader FPiece = nullptr;  // the object's room
  uint8_t* FBuf = nullptr;        // the heap's room (count first)
  size_t FRoom = 0;
};

}  // namespace kw
