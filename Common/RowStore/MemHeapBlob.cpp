/*
 * Reads and copies BLOB values kept whole in a string heap, and implements the writer that puts
 * one fetched value into a record slot. Reserve picks the kind of room: a piece of the slot's BLOB
 * object when no heap was given, or a heap buffer with a four-byte count in front of the bytes.
 * Commit turns that room into the value. The destructor hands back any room that was reserved but
 * never committed.
 */
#include "Common/RowStore/MemHeapBlob.h"

#include <algorithm>
#include <limits>

#include "Common/RowStore/MemData.h"
#include "Platform/SysUtils.h"

namespace kw {

namespace {

constexpr size_t kCountSize = sizeof(int32_t);

// The largest value a heap buffer holds with its count.
constexpr size_t kMaxHeapValue = size_t(std::numeric_limits<int32_t>::max()) - kCountSize;

}  // namespace

int64_t ReadHeapBlob(const THeapBlobBytes& value, int64_t position, int64_t count, void* dest) noexcept {
  if (position < 0 || position > value.Size) return 0;
  // Example: with Size 10 and position 4, a count of 0 or of 20 copies the six bytes from 4 to the
  // end; position 10 copies nothing.
  if (count == 0 || count > value.Size - position) count = value.Size - position;
  if (count <= 0) return 0;
  std::memcpy(dest, value.Data + position, static_cast<size_t>(count));
  return count;
}

TSharedRef<TBlob> CopyHeapBlob(const void* slot, bool isUnicode) {
  TSharedRef<TBlob> copy(new TCompressedBlob(isUnicode));
  if (HeapBlobBuffer(slot)) {
    const THeapBlobBytes v = HeapBlobValue(slot);
    copy->Write(0, v.Size, v.Data);
  }
  return copy;
}

TBlobValueWriter::~TBlobValueWriter() {
  if (FPiece) SlotObject()->FreePiece(FPiece);
  if (FBuf) FHeap->DisposeBuf(FBuf);
}

TBlob* TBlobValueWriter::SlotObject() const {
  TBlob* blob = SlotBlob(FSlot);
  KW_ASSERT(blob != nullptr, "the record slot holds no BLOB");
  return blob;
}

uint8_t* TBlobValueWriter::Reserve(size_t n) {
  KW_ASSERT(n > 0 && !FPiece && !FBuf, "TBlobValueWriter.Reserve");
  if (!FHeap) {
    if (n > size_t(std::numeric_limits<int32_t>::max())) throw ERangeError("Value too large for a record");
    SlotObject()->AllocPiece(FPiece, static_cast<int32_t>(n));
    FRoom = n;
    return PieceData(FPiece);
  }
  // Bounded so that the count plus the bytes still fits the int32 size that NewBuf takes.
  if (n > kMaxHeapValue) throw ERangeError("Value too large for a record");
  FBuf = static_cast<uint8_t*>(FHeap->NewBuf(static_cast<int32_t>(kCountSize + n)));
  FRoom = n;
  return FBuf + kCountSize;
}

void TBlobValueWriter::Commit(size_t used) {
  KW_ASSERT(used <= FRoom, "TBlobValueWriter.Commit");
  if (!FHeap) {
    TBlob* blob = SlotObject();
    if (!FPiece) {
      blob->SetAsBytes({});  // empty, but written
      return;
    }
    FPiece->Used = static_cast<int32_t>(used);
    // FPiece is cleared before the blob takes the piece, so the destructor cannot free a piece the
    // blob now holds; if CompressPiece leaves piece nil, nothing is appended.
    PPieceHeader piece = FPiece;
    FPiece = nullptr;
    blob->CompressPiece(piece);
    if (piece) blob->AppendPiece(piece);
    return;
  }
  // Commit without Reserve: a buffer holding only the count, so the slot still gets a value, of
  // zero bytes.
  if (!FBuf) {
    FBuf = static_cast<uint8_t*>(FHeap->NewBuf(kCountSize));
  } else if (kCountSize + used + 8 <= size_t(TStringHeap::BufSize(FBuf))) {
    // Room left over (text that took fewer units than its bytes): the value
    // moves to a buffer of its size, the room goes back to the heap.
    auto* fit = static_cast<uint8_t*>(FHeap->NewBuf(static_cast<int32_t>(kCountSize + used)));
    std::memcpy(fit + kCountSize, FBuf + kCountSize, used);
    FHeap->DisposeBuf(FBuf);
    FBuf = fit;
  }
  const auto count = static_cast<int32_t>(used);
  std::memcpy(FBuf, &count, kCountSize);
  const auto word = reinterpret_cast<uintptr_t>(FBuf);
  KW_ASSERT((word & 1) == 0, "heap buffers lie at even addresses");
  const uintptr_t tagged = word | 1;
  std::memcpy(FSlot, &tagged, sizeof tagged);
  // Cleared because the slot now refers to this buffer, and the destructor must not dispose it.
  FBuf = nullptr;
}

}  // namespace kw
