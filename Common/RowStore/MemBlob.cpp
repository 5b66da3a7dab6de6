/*
 * Keeps BLOB values as doubly linked lists of pieces, each a 30-byte header followed by its data,
 * and reads or writes them as one byte stream by summing each piece's Used count. TCRBlobData owns
 * one list: it stamps each linked piece with a mark derived from its own address, takes piece
 * memory from a lent value arena when it can and from the heap otherwise, and tags each piece so
 * it is freed where it came from. TBlob is the field value around a shared TCRBlobData. In cached
 * mode its first change moves the current pieces into a rollback storage; Commit drops that
 * storage and Cancel makes it the data again. FStoredData holds the real data while reads are
 * switched to the rollback copy. Line-end conversion and the UTF-8/UTF-16 size and position
 * helpers walk the pieces with a cursor, so characters and CR LF pairs that straddle piece
 * boundaries are handled.
 */
#include "Common/RowStore/MemBlob.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <istream>
#include <new>
#include <ostream>

#include "Common/Runtime/CLRClasses.h"
#include "Common/RowStore/DAConsts.h"
#include "Common/RowStore/MemArena.h"
#include "Platform/UnicodeText.h"

namespace kw {

// Read by each TCRBlobData constructor, so a change affects only storages created afterwards:
// 65506 plus the 30-byte header is 65536.
int32_t BlobPieceSize = 65506;

namespace {

// Pieces from here keep Test 0 (set by AllocPiece), which sends them back through FreeHGlobal.
PPieceHeader RawPiece(size_t bytes) { return static_cast<PPieceHeader>(Marshal::AllocHGlobal(bytes)); }

// Every piece goes back where it came from.
void FreePieceMemory(PPieceHeader piece) noexcept {
  // Test is set by AllocPiece and reset by ReallocPiece when a piece moves to the heap, so it
  // always names the current source of the memory.
  if (piece->Test == PieceInArena)
    TValueArena::Free(piece);
  else
    Marshal::FreeHGlobal(piece);
}

// Reads the value of a piece list as one byte stream, piece boundaries
// invisible to the caller.
class TPieceCursor {
public:
  // Leading empty pieces are skipped at once, so a list holding only empty pieces (as Truncate
  // leaves them) starts AtEnd.
  explicit TPieceCursor(PPieceHeader first) : FPiece(first) { Skip(); }
  bool AtEnd() const noexcept { return FPiece == nullptr; }
  int64_t Position() const noexcept { return FPos; }
  // Needs !AtEnd(). Skipping after each byte keeps the cursor off the end of a piece, so AtEnd is
  // exact.
  uint8_t Next() noexcept {
    uint8_t b = PieceData(FPiece)[FIndex++];
    ++FPos;
    Skip();
    return b;
  }
  // The byte k places ahead (0 = next), or -1 past the end.
  int Peek(int k) const noexcept {
    PPieceHeader p = FPiece;
    int32_t i = FIndex;
    while (p) {
      if (i + k < p->Used) return PieceData(p)[i + k];
      k -= p->Used - i;
      p = p->Next;
      i = 0;
    }
    return -1;
  }

private:
  PPieceHeader FPiece;
  int32_t FIndex = 0;
  int64_t FPos = 0;
  void Skip() noexcept {
    while (FPiece && FIndex >= FPiece->Used) {
      FPiece = FPiece->Next;
      FIndex = 0;
    }
  }
};

// One code point of UTF-16LE data: its size there and as UTF-8 (an unpaired
// surrogate counts as U+FFFD, as the text conversion writes it).
bool NextUtf16(TPieceCursor& c, int& uniBytes, int& ansiBytes) {
  // An odd trailing byte is no code unit, so it adds nothing to any size.
  if (c.Peek(1) < 0) return false;  // no whole code unit left
  char32_t u = static_cast<char32_t>(c.Peek(0) | (c.Peek(1) << 8));
  c.Next();
  c.Next();
  uniBytes = 2;
  // Only a high surrogate followed by a low one forms a pair: 4 bytes in UTF-16 and 4 in UTF-8.
  if (u >= 0xD800 && u <= 0xDBFF && c.Peek(1) >= 0) {
    char32_t lo = static_cast<char32_t>(c.Peek(0) | (c.Peek(1) << 8));
    if (lo >= 0xDC00 && lo <= 0xDFFF) {
      c.Next();
      c.Next();
      uniBytes = 4;
      ansiBytes = 4;
      return true;
    }
  }
  // Unpaired surrogates (0xD800-0xDFFF) take 3 bytes like U+FFFD: U+00E9 gives 2, U+20AC gives 3.
  ansiBytes = u < 0x80 ? 1 : (u < 0x800 ? 2 : 3);
  return true;
}

// One character of UTF-8 data, scanned by the text converter's own rules:
// its byte count and its UTF-16 byte count.
bool NextUtf8(TPieceCursor& c, int& ansiBytes, int& uniBytes) {
  // Up to four bytes are peeked, across piece boundaries, so ScanUtf8Char sees a whole sequence.
  // Only the length it reports is consumed.
  if (c.AtEnd()) return false;
  char window[4];
  size_t avail = 0;
  for (; avail < 4; ++avail) {
    const int b = c.Peek(static_cast<int>(avail));
    if (b < 0) break;
    window[avail] = static_cast<char>(b);
  }
  char32_t cp;
  bool ok;
  const size_t len = ScanUtf8Char(window, avail, cp, ok);
  for (size_t k = 0; k < len; ++k) c.Next();
  ansiBytes = static_cast<int>(len);
  // Code points from U+10000 up take a surrogate pair, 4 UTF-16 bytes.
  uniBytes = cp >= 0x10000 ? 4 : 2;
  return true;
}

}  // namespace

// ---- TCRBlobData ----

TCRBlobData::TCRBlobData() : FPieceSize(BlobPieceSize) {}

// FInArena is set only when the arena actually carved this object, so the destroying delete
// returns it to the right place.
TCRBlobData::TCRBlobData(TValueArena* arena) : TCRBlobData() { FInArena = arena && arena->Carved(this); }

void* TCRBlobData::operator new(size_t n) { return ArenaObjectAlloc(n, nullptr); }
void* TCRBlobData::operator new(size_t n, TValueArena* arena) { return ArenaObjectAlloc(n, arena); }
// FInArena is read before the destructor runs, because the member may not be read once the object
// is destroyed.
void TCRBlobData::operator delete(TCRBlobData* p, std::destroying_delete_t) noexcept {
  const bool inArena = p->FInArena;
  p->~TCRBlobData();
  ArenaObjectFree(p, inArena);
}
// A constructor that failed: the memory is freed where operator new took it.
void TCRBlobData::operator delete(void* p) noexcept { ArenaObjectFree(p, false); }
// Called when a constructor throws after new(arena); Carved decides whether the block is an arena
// block.
void TCRBlobData::operator delete(void* p, TValueArena* arena) noexcept {
  ArenaObjectFree(p, arena && arena->Carved(p));
}

// Clear frees every piece, so no piece outlives its storage.
TCRBlobData::~TCRBlobData() { Clear(); }

// Zero means "in no list" in a piece header, so a hash of 0 becomes 1. Example: address 0x1000
// gives 0x100 ^ 0 = 0x100.
int32_t TCRBlobData::Mark() const noexcept {
  const auto v = reinterpret_cast<uintptr_t>(this);
  auto m = static_cast<int32_t>((v >> 4) ^ (v >> 36));
  return m == 0 ? 1 : m;
}

// Linear in the number of pieces; Read, Write, SetSize and Defrag each call it first.
int64_t TCRBlobData::GetSize() const {
  int64_t n = 0;
  for (PPieceHeader p = FFirstPiece; p; p = p->Next) n += p->Used;
  return n;
}

// Shrinking keeps the freed pieces' memory through Truncate. Growing adds zero-filled pieces after
// the last one: growing by 1.5 GB adds a 1 GB piece and a 0.5 GB piece.
void TCRBlobData::SetSize(int64_t value) {
  const int64_t size = GetSize();
  if (value < size) {
    Truncate(value);
  } else if (value > size) {
    // One zero-filled piece of the missing bytes (in 1 GB steps: a piece
    // counts its bytes in 32 bits).
    for (int64_t missing = value - size; missing > 0;) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(missing, 0x40000000));
      PPieceHeader piece;
      AllocPiece(piece, n);
      std::memset(PieceData(piece), 0, static_cast<size_t>(n));
      piece->Used = n;
      AppendPiece(piece);
      missing -= n;
    }
  }
}

// Unlike Truncate, this also marks the value null again.
void TCRBlobData::Clear() {
  Truncate(0);
  FIsNull = true;
}

// Zero or a negative size frees every piece. A larger size cuts the piece holding the new end and
// empties later ones while keeping their capacity: Used 10,10,10 cut to 15 becomes 10,5,0.
void TCRBlobData::Truncate(int64_t newSize) {
  if (newSize <= 0) {
    while (FFirstPiece) FreePiece(FFirstPiece);
    return;
  }
  int64_t offset = 0;
  PPieceHeader p = FFirstPiece;
  for (; p; p = p->Next) {
    // The > test leaves a piece whose data ends exactly at newSize untouched; only later pieces
    // are emptied.
    if (offset + p->Used > newSize) {
      p->Used = static_cast<int32_t>(newSize - offset);
      break;
    }
    offset += p->Used;
  }
  // p is null when newSize is at least the current size, and then nothing changes.
  if (p)
    for (p = p->Next; p; p = p->Next) p->Used = 0;
}

// A position past the end reads nothing. A count of 0, or one running past the end, is clipped:
// size 100, position 90, count 50 copies 10 bytes.
int64_t TCRBlobData::Read(int64_t position, int64_t count, void* dest) const {
  const int64_t size = GetSize();
  if (position < 0 || position > size) return 0;
  if (count == 0 || count > size - position) count = size - position;
  if (count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(dest);
  int64_t offset = 0, done = 0;
  for (PPieceHeader p = FFirstPiece; p && done < count; p = p->Next) {
    const int64_t end = offset + p->Used;
    const int64_t from = position + done;
    // Pieces that end at or before the read position are only counted, never copied.
    if (from < end) {
      const int64_t n = std::min(end - from, count - done);
      std::memcpy(out + done, PieceData(p) + (from - offset), static_cast<size_t>(n));
      done += n;
    }
    offset = end;
  }
  return done;
}

void TCRBlobData::Write(int64_t position, int64_t count, const void* source) {
  // Set even when nothing is written, so a zero-byte write turns a null value into an empty
  // non-null one.
  FIsNull = false;
  if (count <= 0) return;
  const int64_t size = GetSize();
  // An out-of-range position appends.
  if (position > size || position < 0) position = size;
  // Free capacity is used only behind the last piece holding data: a piece
  // followed by data is full as far as positions go.
  PPieceHeader lastData = nullptr;
  for (PPieceHeader p = FFirstPiece; p; p = p->Next)
    if (p->Used > 0) lastData = p;
  // With no data at all, every piece is tail, so empty pieces left by Truncate are refilled before
  // new ones are allocated.
  bool tail = lastData == nullptr;
  const auto* src = static_cast<const uint8_t*>(source);
  int64_t offset = 0, cur = position, left = count;
  PPieceHeader p = FFirstPiece;
  while (left > 0) {
    if (!p) {
      PPieceHeader piece;
      // At least the size so far (capped by the piece size): many small
      // appends make few pieces, so walking the list stays cheap.
      AllocPiece(piece, static_cast<int32_t>(std::min<int64_t>(FPieceSize, std::max(count, size))));
      AppendPiece(piece);
      p = piece;
      tail = true;
    }
    if (p == lastData) tail = true;
    // Before lastData a piece reaches only to its Used bytes; from lastData on, it reaches to its
    // whole capacity.
    const int64_t reach = offset + (tail ? p->Size : p->Used);
    if (cur < reach) {
      const int64_t inPiece = cur - offset;
      KW_ASSERT(inPiece <= p->Used, "TCRBlobData.Write: hole inside a piece");
      const int64_t n = std::min(left, reach - cur);
      std::memcpy(PieceData(p) + inPiece, src, static_cast<size_t>(n));
      // Used grows only when writing past the old end, so an overwrite inside the data keeps the
      // size.
      if (inPiece + n > p->Used) p->Used = static_cast<int32_t>(inPiece + n);
      src += n;
      cur += n;
      left -= n;
    }
    // Uses the updated Used, so the next piece starts right after the bytes just written.
    offset += p->Used;
    p = p->Next;
  }
}

// The lent arena is tried first; when it is absent or returns null, the piece comes from the heap.
// The new piece is in no list (Blob 0).
void TCRBlobData::AllocPiece(PPieceHeader& piece, int32_t size) {
  KW_ASSERT(size > 0, "TCRBlobData.AllocPiece: size 0");
  const size_t bytes = static_cast<size_t>(size) + PieceHeaderSize;
  void* mem = FPieceArena ? FPieceArena->Alloc(bytes) : nullptr;
  piece = mem ? static_cast<PPieceHeader>(mem) : RawPiece(bytes);
  piece->Blob = 0;
  piece->Size = size;
  piece->Used = 0;
  piece->Prev = nullptr;
  piece->Next = nullptr;
  piece->Test = mem ? PieceInArena : 0;
}

// Size 0 frees the piece and nulls the caller's pointer. Otherwise the piece may move, and its
// list neighbours and FFirstPiece are repointed when it is linked.
void TCRBlobData::ReallocPiece(PPieceHeader& piece, int32_t size) {
  if (size == 0) {
    FreePiece(piece);
    piece = nullptr;
    return;
  }
  if (size == piece->Size) return;
  if (piece->Test == PieceInArena) {
    // If the arena is no longer lent, the tail is not returned; only Size shrinks.
    if (size < piece->Size) {
      // Shrunk in place; the tail goes back when the arena is still lent.
      if (FPieceArena)
        FPieceArena->Shrink(piece, static_cast<size_t>(piece->Size) + PieceHeaderSize,
                            static_cast<size_t>(size) + PieceHeaderSize);
      piece->Size = size;
      if (piece->Used > size) piece->Used = size;
      return;
    }
    // Grown: moved to the heap.
    PPieceHeader moved = RawPiece(static_cast<size_t>(size) + PieceHeaderSize);
    // Copies the header and only the used bytes; the neighbour pointers copied here are repointed
    // below.
    std::memcpy(moved, piece, static_cast<size_t>(PieceHeaderSize) + static_cast<size_t>(piece->Used));
    moved->Test = 0;
    TValueArena::Free(piece);
    piece = moved;
  } else {
    piece = static_cast<PPieceHeader>(Marshal::ReallocHGlobal(piece, static_cast<size_t>(size) + PieceHeaderSize));
  }
  piece->Size = size;
  if (piece->Used > size) piece->Used = size;
  if (piece->Blob != 0) {
    if (piece->Prev)
      piece->Prev->Next = piece;
    else
      FFirstPiece = piece;
    if (piece->Next) piece->Next->Prev = piece;
  }
}

// Unlinks only a piece that is in a list, so unlinked pieces can be freed too.
void TCRBlobData::FreePiece(PPieceHeader piece) {
  if (piece->Blob != 0) DeletePiece(piece);
  FreePieceMemory(piece);
}

// Walks to the last piece, so each append costs the list length.
void TCRBlobData::AppendPiece(PPieceHeader piece) {
  piece->Blob = Mark();
  piece->Next = nullptr;
  if (!FFirstPiece) {
    piece->Prev = nullptr;
    FFirstPiece = piece;
    return;
  }
  PPieceHeader last = FFirstPiece;
  while (last->Next) last = last->Next;
  last->Next = piece;
  piece->Prev = last;
}

// Clearing the mark and links lets the piece be freed or appended again.
void TCRBlobData::DeletePiece(PPieceHeader piece) {
  KW_ASSERT(piece->Blob == Mark(), "TCRBlobData.DeletePiece: piece of another BLOB");
  if (piece == FFirstPiece) FFirstPiece = piece->Next;
  if (piece->Prev) piece->Prev->Next = piece->Next;
  if (piece->Next) piece->Next->Prev = piece->Prev;
  piece->Prev = piece->Next = nullptr;
  piece->Blob = 0;
}

// A piece with Used 0 goes through the size-0 path and is freed, leaving the caller's pointer
// null.
void TCRBlobData::CompressPiece(PPieceHeader& piece) {
  if (piece->Used < piece->Size) ReallocPiece(piece, piece->Used);
}

void TCRBlobData::Compress() {
  PPieceHeader p = FFirstPiece;
  while (p) {
    // Taken before CompressPiece, which may move or free p.
    PPieceHeader next = p->Next;
    CompressPiece(p);
    p = next;
  }
}

// A minimum of 0, or one above the total, becomes the total, so the default packs the whole value
// into one piece.
void TCRBlobData::Defrag(int64_t minPieceSize) {
  if (!FFirstPiece) return;
  const int64_t total = GetSize();
  // Example: Used 100,5,7 and minimum 50: the first piece stays and 12 bytes go into a piece of at
  // least 50.
  if (minPieceSize <= 0 || minPieceSize > total) minPieceSize = total;
  // Empty pieces go first.
  for (PPieceHeader p = FFirstPiece; p;) {
    PPieceHeader next = p->Next;
    if (p->Used == 0) FreePiece(p);
    p = next;
  }
  // A value of total size 0 ends here with no pieces.
  if (!FFirstPiece) return;
  const auto minSize = static_cast<int32_t>(std::min<int64_t>(minPieceSize, 0x7FFFFFFF));
  // Leading pieces that are big enough (or hold all the rest) stay.
  PPieceHeader target = FFirstPiece;
  int64_t before = 0;
  // A piece that holds all the remaining bytes also stays, since joining it with others would gain
  // nothing.
  while (target && (target->Used >= minSize || before + target->Used == total)) {
    before += target->Used;
    target = target->Next;
  }
  if (!target) return;
  // Pack the rest into targets of minSize bytes.
  std::vector<uint8_t> rest(static_cast<size_t>(total - before));
  // The tail is copied out first, because the target pieces are overwritten in place below.
  Read(before, 0, rest.data());
  size_t done = 0;
  PPieceHeader t = target;
  while (done < rest.size()) {
    // t is passed by reference, so a piece moved by ReallocPiece is followed. A larger existing
    // capacity is kept and may take more than minSize bytes.
    if (t->Size < minSize) ReallocPiece(t, minSize);
    const size_t n = std::min(rest.size() - done, static_cast<size_t>(t->Size));
    std::memcpy(PieceData(t), rest.data() + done, n);
    t->Used = static_cast<int32_t>(n);
    done += n;
    if (done < rest.size()) {
      if (!t->Next) {
        PPieceHeader extra;
        AllocPiece(extra, minSize);
        AppendPiece(extra);
      }
      t = t->Next;
    }
  }
  while (t->Next) FreePiece(t->Next);
}

// The original pieces pass to dest and this storage keeps one fresh piece with the same bytes.
// Pointers to the old pieces therefore now reach dest's data.
void TCRBlobData::CopyTo(TCRBlobData* dest) {
  dest->Clear();
  dest->FIsNull = FIsNull;
  if (!FFirstPiece) return;
  const int64_t size = GetSize();
  PPieceHeader copy = nullptr;
  if (size > 0) {
    KW_ASSERT(size <= 0x7FFFFFFF - PieceHeaderSize, "TCRBlobData.CopyTo: value too large for one piece");
    AllocPiece(copy, static_cast<int32_t>(size));
    // Only when the value holds bytes; pieces that are all empty leave this storage with no pieces
    // at all.
    Read(0, 0, PieceData(copy));
    copy->Used = static_cast<int32_t>(size);
  }
  // Hand the list over, owner mark with it.
  const int32_t mark = dest->Mark();
  for (PPieceHeader p = FFirstPiece; p; p = p->Next) p->Blob = mark;
  dest->FFirstPiece = FFirstPiece;
  FFirstPiece = nullptr;
  if (copy) AppendPiece(copy);
}

// Line-end conversion streams the value into new pieces and frees every
// input piece once it has been read.
template <class Convert>
void TCRBlobData::ConvertLineEnds(int unit, bool adding, Convert convert) {
  // left counts the input bytes not yet read; nextByte lowers it.
  int64_t left = GetSize();
  PPieceHeader in = FFirstPiece;
  FFirstPiece = nullptr;
  // Marks are cleared so input pieces can be freed by FreePieceMemory without unlinking from a
  // list that no longer exists.
  for (PPieceHeader p = in; p; p = p->Next) p->Blob = 0;
  PPieceHeader out = nullptr;
  auto emit = [&](const uint8_t* bytes, int n) {
    for (int k = 0; k < n; ++k) {
      if (!out || out->Used == out->Size) {
        int64_t size;
        if (adding)
          size = (2 * left < FPieceSize / 2) ? 2 * left + 2 : FPieceSize;
        else
          size = std::min<int64_t>(FPieceSize, left + 1);
        if (size < 2) size = 2;
        AllocPiece(out, static_cast<int32_t>(size));
        AppendPiece(out);
      }
      PieceData(out)[out->Used++] = bytes[k];
    }
  };
  // Unit stream over the input, freeing pieces as they are consumed.
  PPieceHeader cur = in;
  int32_t idx = 0;
  auto nextByte = [&](int& b) -> bool {
    // Each input piece is freed once fully read, so input and output are not held in full at the
    // same time.
    while (cur && idx >= cur->Used) {
      PPieceHeader done = cur;
      cur = cur->Next;
      idx = 0;
      FreePieceMemory(done);
    }
    if (!cur) return false;
    b = PieceData(cur)[idx++];
    --left;
    return true;
  };
  auto nextUnit = [&](uint32_t& u) -> bool {
    int b0, b1;
    if (!nextByte(b0)) return false;
    if (unit == 1) {
      u = static_cast<uint32_t>(b0);
      return true;
    }
    if (!nextByte(b1)) {
      // Bit 16 tells put to emit one byte. The unit is neither CR nor LF, so both converters pass
      // it through.
      u = 0x10000u | static_cast<uint32_t>(b0);  // odd trailing byte: copied as it is
      return true;
    }
    u = static_cast<uint32_t>(b0 | (b1 << 8));
    return true;
  };
  auto put = [&](uint32_t u) {
    uint8_t bytes[2] = {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>((u >> 8) & 0xFF)};
    emit(bytes, (unit == 1 || (u & 0x10000u)) ? 1 : 2);
  };
  convert(nextUnit, put);
  while (cur) {
    PPieceHeader done = cur;
    cur = cur->Next;
    FreePieceMemory(done);
  }
}

namespace {

// LF -> CR LF, CR LF kept; a CR ending the value gets its LF when endCRGetsLF.
template <class Next, class Put>
void AddCRUnits(Next& next, Put& put, bool endCRGetsLF) {
  uint32_t u;
  // A CR is held back until the next unit shows whether it starts a CR LF pair. Example: "a\r\n"
  // gives a CR LF, and "\n" gives CR LF.
  bool pendingCR = false;
  while (next(u)) {
    if (pendingCR) {
      put(13);
      pendingCR = false;
      if (u == 10) {
        put(10);
        continue;
      }
    }
    // A lone CR in the middle stays a lone CR; only LF units get a CR added.
    if (u == 13) {
      pendingCR = true;
    } else if (u == 10) {
      put(13);
      put(10);
    } else {
      put(u);
    }
  }
  // A final CR gets its LF only in 8-bit text: "x\r" becomes "x\r\n" there and stays "x\r" as
  // UTF-16.
  if (pendingCR) {
    put(13);
    if (endCRGetsLF) put(10);
  }
}

// CR LF -> LF, also across pieces.
template <class Next, class Put>
void RemoveCRUnits(Next& next, Put& put) {
  uint32_t u;
  bool pendingCR = false;
  // Example: CR LF gives LF, CR CR LF gives CR LF, and a CR followed by another unit is kept.
  while (next(u)) {
    if (pendingCR) {
      pendingCR = false;
      if (u != 10) put(13);
    }
    if (u == 13)
      pendingCR = true;
    else
      put(u);
  }
  // A CR ending the value has no LF to pair with, so it is kept.
  if (pendingCR) put(13);
}

}  // namespace

void TCRBlobData::AddCRString() {
  ConvertLineEnds(1, true, [](auto& next, auto& put) { AddCRUnits(next, put, true); });
}

void TCRBlobData::AddCRUnicode() {
  ConvertLineEnds(2, true, [](auto& next, auto& put) { AddCRUnits(next, put, false); });
}

void TCRBlobData::RemoveCRString() {
  ConvertLineEnds(1, false, [](auto& next, auto& put) { RemoveCRUnits(next, put); });
}

void TCRBlobData::RemoveCRUnicode() {
  ConvertLineEnds(2, false, [](auto& next, auto& put) { RemoveCRUnits(next, put); });
}

int64_t TCRBlobData::GetSizeAnsi() const {
  TPieceCursor c(FFirstPiece);
  int64_t n = 0;
  int uni, ansi;
  while (NextUtf16(c, uni, ansi)) n += ansi;
  return n;
}

int64_t TCRBlobData::GetSizeUni() const {
  TPieceCursor c(FFirstPiece);
  int64_t n = 0;
  int ansi, uni;
  while (NextUtf8(c, ansi, uni)) n += uni;
  return n;
}

// Walks whole code points until the UTF-8 count reaches position and returns the UTF-16 byte
// offset there. With U+20AC first, position 3 gives 2, and position 1 throws because it falls
// inside the character.
int64_t TCRBlobData::TranslatePositionToAnsi(int64_t position) const {
  if (position <= 0) return 0;
  TPieceCursor c(FFirstPiece);
  int64_t ansiPos = 0;
  int uni, ansi;
  while (ansiPos < position) {
    // A position past the end yields the full UTF-16 length in bytes.
    if (!NextUtf16(c, uni, ansi)) return c.Position();  // beyond the end: the end
    ansiPos += ansi;
  }
  if (ansiPos != position) throw Exception(UString(SInvalidBlobPosition));
  return c.Position();
}

// Same walk over UTF-8 data, counting UTF-16 bytes.
int64_t TCRBlobData::TranslatePositionToUni(int64_t position) const {
  if (position <= 0) return 0;
  TPieceCursor c(FFirstPiece);
  int64_t uniPos = 0;
  int ansi, uni;
  while (uniPos < position) {
    if (!NextUtf8(c, ansi, uni)) return c.Position();
    uniPos += uni;
  }
  if (uniPos != position) throw Exception(UString(SInvalidBlobPosition));
  return c.Position();
}

// ---- TBlob ----

TBlob::TBlob(bool isUnicode) : FIsUnicode(isUnicode) { FData = TBlob::CreateBlobData(); }

// The storage is placed in the arena too, and it records whether the arena carved it.
TBlob::TBlob(bool isUnicode, TValueArena* arena) : FIsUnicode(isUnicode) {
  FInArena = arena && arena->Carved(this);
  FData = new (arena) TCRBlobData(arena);
}

// Arena blocks are 8-byte aligned.
static_assert(alignof(TCompressedBlob) <= 8 && alignof(TCRBlobData) <= 8, "BLOB objects need no wider alignment");
// A fetched memo value costs one of each (plus its first piece).
static_assert(sizeof(TCompressedBlob) <= 40 && sizeof(TCRBlobData) <= 40, "BLOB objects grew");

void* TBlob::operator new(size_t n) { return ArenaObjectAlloc(n, nullptr); }
void* TBlob::operator new(size_t n, TValueArena* arena) { return ArenaObjectAlloc(n, arena); }
void TBlob::operator delete(TBlob* p, std::destroying_delete_t) noexcept {
  const bool inArena = p->FInArena;
  p->~TBlob();
  ArenaObjectFree(p, inArena);
}
void TBlob::operator delete(void* p) noexcept { ArenaObjectFree(p, false); }
void TBlob::operator delete(void* p, TValueArena* arena) noexcept { ArenaObjectFree(p, arena && arena->Carved(p)); }

TBlob::~TBlob() {
  // A BLOB destroyed while reads see the rollback copy gets its data back first.
  if (FStoredData) UseRollbackData(false);
  Test = 0;
  TSharedObject::Free(FData);
  TSharedObject::Free(FRollback);
}

void TBlob::CheckValid() const {
  // Test is 0xDD from construction and is cleared by the destructor.
  if (Test != 0xDD) throw Exception(UString(SInvalidBlob));
}

void TBlob::CheckCached() const {
  if (!FNeedRollback) throw Exception(UString(SBlobMustBeInCachedMode));
}

TBlob* TBlob::CreateClone() { return new TBlob(FIsUnicode); }

TCRBlobData* TBlob::CreateBlobData() { return new TCRBlobData(); }

// Throws unless cached mode is on. Any older rollback copy is released, then CopyTo moves the
// current pieces into the new copy and leaves FData a compact duplicate.
void TBlob::SaveToRollback() {
  CheckCached();
  if (FStoredData) UseRollbackData(false);  // the copy replaced below may be what reads see
  TCRBlobData* rb = CreateBlobData();
  TSharedObject::Free(FRollback);
  FRollback = rb;
  FData->CopyTo(FRollback);
}

void TBlob::RollbackBeforeChange() {
  // Only the first change after a commit or cancel copies; later changes leave that copy as it is.
  if (FNeedRollback && !FRollback) SaveToRollback();
}

int64_t TBlob::GetSize() { return FData->GetSize(); }

void TBlob::SetSize(int64_t value) { FData->SetSize(value); }

void TBlob::SetIsUnicode(bool value) {
  if (value == FIsUnicode) return;
  // The flag can change only while the value holds no bytes.
  if (GetSize() != 0) throw Exception(UString(SCannotChangeIsUnicode));
  FIsUnicode = value;
}

int64_t TBlob::GetSizeAnsi() {
  KW_ASSERT(FIsUnicode, "TBlob.GetSizeAnsi on 8-bit data");
  return FData->GetSizeAnsi();
}

int64_t TBlob::GetSizeUni() {
  KW_ASSERT(!FIsUnicode, "TBlob.GetSizeUni on UTF-16 data");
  return FData->GetSizeUni();
}

int64_t TBlob::Read(int64_t position, int64_t count, void* dest) {
  CheckValid();
  // CheckValue is a hook that does nothing here.
  CheckValue();
  return FData->Read(position, count, dest);
}

void TBlob::Write(int64_t position, int64_t count, const void* source) {
  CheckValid();
  RollbackBeforeChange();
  FData->Write(position, count, source);
}

void TBlob::Clear() {
  // A null value takes no rollback copy; leftover empty pieces are freed.
  if (FData->FIsNull) {
    if (FData->FirstPiece()) FData->Clear();
    return;
  }
  RollbackBeforeChange();
  FData->Clear();
}

void TBlob::Truncate(int64_t newSize) {
  RollbackBeforeChange();
  FData->Truncate(newSize);
}

// No rollback copy is taken: Defrag keeps the bytes and changes only the pieces.
void TBlob::Defrag(int64_t minPieceSize) { FData->Defrag(minPieceSize); }

void TBlob::LoadFromStream(std::istream& stream) {
  Clear();
  // Error flags are cleared first so the seek works on a stream already at its end. Loading always
  // starts at byte 0.
  stream.clear();
  stream.seekg(0);
  std::vector<char> buf(static_cast<size_t>(std::max(GetPieceSize(), 1)));
  int64_t pos = 0;
  while (stream) {
    stream.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::streamsize n = stream.gcount();
    if (n <= 0) break;
    // pos always equals the current size, so each chunk is appended. An empty stream leaves the
    // value cleared and null.
    Write(pos, n, buf.data());
    pos += n;
  }
}

void TBlob::SaveToStream(std::ostream& stream) {
  std::vector<char> buf(static_cast<size_t>(std::max(GetPieceSize(), 1)));
  int64_t pos = 0;
  while (true) {
    const int64_t n = Read(pos, static_cast<int64_t>(buf.size()), buf.data());
    // Read returns 0 at the end, which ends the loop; an empty value writes nothing.
    if (n <= 0) break;
    stream.write(buf.data(), static_cast<std::streamsize>(n));
    pos += n;
  }
}

// Switches reads back to the real data before the rollback copy is released.
void TBlob::Commit() {
  // Reads still switched to the copy being dropped go back to the data.
  if (FStoredData) UseRollbackData(false);
  TSharedObject::Free(FRollback);
  FRollback = nullptr;
}

void TBlob::Cancel() {
  // Without a rollback copy, Cancel leaves the current data as it is.
  if (!FRollback) return;
  if (FStoredData) UseRollbackData(false);
  // The changed data is released and the saved pieces become the value again.
  TSharedObject::Free(FData);
  FData = FRollback;
  FRollback = nullptr;
}

TBlob* TBlob::Clone(bool fromRollback, bool cloneData) {
  TBlob* clone = CreateClone();
  // Reads are switched to the rollback copy so the clone shares it, then switched back unless they
  // already were. Without a rollback copy the clone shares the current data.
  if (fromRollback) {
    const bool was = GetUseRollback();
    UseRollbackData(true);
    clone->SetData(FData);
    if (!was) UseRollbackData(false);
  } else if (cloneData) {
    // Shares the storage by reference; with neither flag set, the clone keeps its own empty
    // storage.
    clone->SetData(FData);
  }
  return clone;
}

bool TBlob::IsEmpty() {
  CheckValue();
  return FData->IsEmpty();
}

bool TBlob::IsNull() {
  CheckValue();
  return FData->IsNull();
}

void TBlob::AddCR() {
  CheckValid();
  CheckValue();
  // The conversion replaces every piece, so the copy has to be taken first.
  RollbackBeforeChange();
  if (FIsUnicode)
    FData->AddCRUnicode();
  else
    FData->AddCRString();
}

void TBlob::RemoveCR() {
  CheckValid();
  CheckValue();
  RollbackBeforeChange();
  if (FIsUnicode)
    FData->RemoveCRUnicode();
  else
    FData->RemoveCRString();
}

void TBlob::LoadFromFile(const std::string& fileName) {
  std::ifstream f(fileName, std::ios::binary);
  // Opened in binary mode so bytes are stored unchanged; errno carries the open failure.
  if (!f) throw EOSError("Cannot open file " + fileName, errno);
  LoadFromStream(f);
}

void TBlob::SaveToFile(const std::string& fileName) {
  std::ofstream f(fileName, std::ios::binary | std::ios::trunc);
  if (!f) throw EOSError("Cannot create file " + fileName, errno);
  SaveToStream(f);
}

void TBlob::Assign(TBlob* source) {
  // Clear empties the value first, so SetIsUnicode below cannot throw. Bytes are copied, not
  // shared, in 64 KB chunks; an empty source leaves this value null.
  Clear();
  SetIsUnicode(source->FIsUnicode);
  std::vector<uint8_t> buf(65536);
  int64_t pos = 0;
  while (true) {
    const int64_t n = source->Read(pos, static_cast<int64_t>(buf.size()), buf.data());
    if (n <= 0) break;
    Write(pos, n, buf.data());
    pos += n;
  }
}

void TBlob::SetData(TCRBlobData* value) {
  // Same storage is a no-op. AddRef comes before Free, so a storage that is still in use is not
  // released while it is passed in.
  if (value == FData) return;
  KW_ASSERT(!FStoredData, "TBlob.SetData while reading the rollback copy");
  KW_ASSERT(value != nullptr, "TBlob.SetData(nil)");
  value->AddRef();
  TSharedObject::Free(FData);
  FData = value;
}

// true saves FData in FStoredData and points reads at the rollback copy; a second true does
// nothing. false restores the saved data.
void TBlob::UseRollbackData(bool value) {
  if (value) {
    if (!FStoredData && FRollback) {
      FStoredData = FData;
      FData = FRollback;
    }
  } else if (FStoredData) {
    FData = FStoredData;
    FStoredData = nullptr;
  }
}

std::vector<uint8_t> TBlob::GetAsBytes() {
  std::vector<uint8_t> v(static_cast<size_t>(GetSize()));
  // Count 0 reads up to the end.
  if (!v.empty()) Read(0, 0, v.data());
  return v;
}

void TBlob::SetAsBytes(const std::vector<uint8_t>& value) {
  Clear();
  Write(0, static_cast<int64_t>(value.size()), value.data());
}

UString TBlob::GetAsWideString() {
  if (FIsUnicode) {
    const int64_t size = GetSize();
    // An odd byte count rounds up: 5 bytes give 3 units, the last one with a zero high byte.
    UString s(static_cast<size_t>((size + 1) / 2), u'\0');
    if (size) Read(0, 0, s.data());
    return s;
  }
  std::vector<uint8_t> b = GetAsBytes();
  return Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void TBlob::SetAsWideString(UStringView value) {
  if (FIsUnicode) {
    Clear();
    // Each UTF-16 unit is written as two bytes.
    Write(0, static_cast<int64_t>(value.size()) * 2, value.data());
    return;
  }
  std::string s = Utf16ToUtf8(value);
  Clear();
  Write(0, static_cast<int64_t>(s.size()), s.data());
}

AnsiString TBlob::GetAsAnsiString() {
  // UTF-16 data is returned converted to UTF-8.
  if (FIsUnicode) return Utf16ToUtf8(GetAsWideString());
  std::vector<uint8_t> b = GetAsBytes();
  return AnsiString(b.begin(), b.end());
}

void TBlob::SetAsAnsiString(std::string_view value) {
  if (FIsUnicode) {
    // Stored as UTF-16 after conversion from UTF-8.
    SetAsWideString(Utf8ToUtf16(value));
    return;
  }
  Clear();
  Write(0, static_cast<int64_t>(value.size()), value.data());
}

}  // namespace kw
