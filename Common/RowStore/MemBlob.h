// BLOB values: a reference-counted value of unlimited length kept as a list
// of heap pieces, with an optional rollback copy.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <new>
#include <vector>

#include "Common/RowStore/MemShared.h"

namespace kw {

class TValueArena;

#pragma pack(push, 1)
struct TPieceHeader {
  int32_t Blob;  // mark of the owning storage; 0 while in no list
  int32_t Size;  // capacity of the data area
  int32_t Used;  // bytes in use
  TPieceHeader* Prev;
  TPieceHeader* Next;
  uint16_t Test;  // where the memory came from (PieceInArena: a value arena)
};
#pragma pack(pop)
static_assert(sizeof(TPieceHeader) == 30, "piece header is 30 bytes");
using PPieceHeader = TPieceHeader*;

constexpr int32_t PieceHeaderSize = sizeof(TPieceHeader);
constexpr uint16_t PieceInArena = 0xA7;
// Default capacity of a new piece: with its header a piece takes 64 KB.
extern int32_t BlobPieceSize;

inline uint8_t* PieceData(PPieceHeader piece) noexcept { return reinterpret_cast<uint8_t*>(piece) + PieceHeaderSize; }

// The bytes of a BLOB: the concatenation of the used bytes of its pieces.
class TCRBlobData : public TSharedObject {
public:
  TCRBlobData();
  // Placed in the arena: new (arena) TCRBlobData(arena).
  explicit TCRBlobData(TValueArena* arena);
  ~TCRBlobData() override;
  const char* ClassName() const override { return "TCRBlobData"; }

  // Heap memory, or a value arena's; freed where it came from.
  static void* operator new(size_t n);
  static void* operator new(size_t n, TValueArena* arena);
  static void operator delete(TCRBlobData* p, std::destroying_delete_t) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, TValueArena* arena) noexcept;

  virtual int64_t GetSize() const;
  int64_t GetDataSize() const { return GetSize(); }
  virtual void SetSize(int64_t value);
  virtual void Clear();
  virtual void Truncate(int64_t newSize);
  // Bytes copied; count 0 reads to the end.
  virtual int64_t Read(int64_t position, int64_t count, void* dest) const;
  virtual void Write(int64_t position, int64_t count, const void* source);

  bool IsEmpty() const noexcept { return !FFirstPiece || FFirstPiece->Used == 0; }
  bool IsNull() const noexcept { return FIsNull && IsEmpty(); }
  PPieceHeader FirstPiece() const noexcept { return FFirstPiece; }
  int32_t PieceSize() const noexcept { return FPieceSize; }
  void SetPieceSize(int32_t value) noexcept { FPieceSize = value; }
  // While set, new pieces that fit are carved from this arena (a record
  // set lends its arena while a fetched value is written, then takes it
  // back: the storage may outlive the arena).
  void SetPieceArena(TValueArena* arena) noexcept { FPieceArena = arena; }

  void AllocPiece(PPieceHeader& piece, int32_t size);
  void ReallocPiece(PPieceHeader& piece, int32_t size);
  void FreePiece(PPieceHeader piece);
  void AppendPiece(PPieceHeader piece);
  void DeletePiece(PPieceHeader piece);
  void CompressPiece(PPieceHeader& piece);
  void Compress();
  void Defrag(int64_t minPieceSize);
  // Dest takes this storage's pieces; this storage keeps a compact copy.
  void CopyTo(TCRBlobData* dest);

  // Line ends: LF <-> CR LF.
  void AddCRString();
  void RemoveCRString();
  void AddCRUnicode();
  void RemoveCRUnicode();

  // UTF-16 data seen as UTF-8 text and the reverse. Characters are never
  // split at piece boundaries.
  int64_t GetSizeAnsi() const;  // UTF-8 bytes of this UTF-16 data
  int64_t GetSizeUni() const;   // UTF-16 bytes of this UTF-8 data
  // UTF-8 position -> UTF-16 byte offset of this UTF-16 data.
  int64_t TranslatePositionToAnsi(int64_t position) const;
  // UTF-16 byte position -> byte offset of this UTF-8 data.
  int64_t TranslatePositionToUni(int64_t position) const;

  bool FIsNull = true;

private:
  bool FInArena = false;  // its memory is an arena block
  PPieceHeader FFirstPiece = nullptr;
  int32_t FPieceSize;
  TValueArena* FPieceArena = nullptr;
  int32_t Mark() const noexcept;
  template <class Convert>
  void ConvertLineEnds(int unit, bool adding, Convert convert);
};

// A BLOB value of a record field (or parameter).
class TBlob : public TSharedObject {
public:
  explicit TBlob(bool isUnicode = false);
  // Its storage from the arena too (new (arena) TCompressedBlob(u, arena)).
  TBlob(bool isUnicode, TValueArena* arena);
  ~TBlob() override;
  const char* ClassName() const override { return "TBlob"; }

  // Heap memory, or a value arena's; freed where it came from.
  static void* operator new(size_t n);
  static void* operator new(size_t n, TValueArena* arena);
  static void operator delete(TBlob* p, std::destroying_delete_t) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, TValueArena* arena) noexcept;

  virtual TBlob* CreateClone();
  virtual TCRBlobData* CreateBlobData();
  virtual void CheckValue() {}
  virtual void SaveToRollback();
  virtual int64_t GetSize();
  virtual void SetSize(int64_t value);
  virtual void SetIsUnicode(bool value);
  virtual int64_t GetSizeAnsi();
  virtual int64_t GetSizeUni();
  virtual void FreeBlob() {}
  virtual int64_t Read(int64_t position, int64_t count, void* dest);
  virtual void Write(int64_t position, int64_t count, const void* source);
  virtual void Clear();
  virtual void Truncate(int64_t newSize);
  virtual void Defrag(int64_t minPieceSize = 0);
  virtual void LoadFromStream(std::istream& stream);
  virtual void SaveToStream(std::ostream& stream);
  virtual void Commit();
  virtual void Cancel();

  // A new BLOB sharing this one's storage (or the rollback view of it).
  TBlob* Clone(bool fromRollback = false, bool cloneData = true);

  void AllocPiece(PPieceHeader& piece, int32_t size) { FData->AllocPiece(piece, size); }
  void ReallocPiece(PPieceHeader& piece, int32_t size) { FData->ReallocPiece(piece, size); }
  void FreePiece(PPieceHeader piece) { FData->FreePiece(piece); }
  void AppendPiece(PPieceHeader piece) { FData->AppendPiece(piece); }
  void DeletePiece(PPieceHeader piece) { FData->DeletePiece(piece); }
  void CompressPiece(PPieceHeader& piece) { FData->CompressPiece(piece); }
  PPieceHeader FirstPiece() const noexcept { return FData->FirstPiece(); }
  void Compress() { FData->Compress(); }
  bool IsEmpty();
  bool IsNull();
  void AddCR();
  void RemoveCR();
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName);
  void Assign(TBlob* source);

  TCRBlobData* GetData() const noexcept { return FData; }
  void SetData(TCRBlobData* value);
  void EnableRollback() noexcept { FNeedRollback = true; }
  bool RollbackEnabled() const noexcept { return FNeedRollback; }
  bool CanRollback() const noexcept { return FRollback != nullptr; }
  int32_t GetPieceSize() const noexcept { return FData->PieceSize(); }
  void SetPieceSize(int32_t value) noexcept { FData->SetPieceSize(value); }
  bool GetUseRollback() const noexcept { return FStoredData != nullptr; }
  void UseRollbackData(bool value);
  bool IsUnicode() const noexcept { return FIsUnicode; }

  std::vector<uint8_t> GetAsBytes();
  void SetAsBytes(const std::vector<uint8_t>& value);
  UString GetAsWideString();
  void SetAsWideString(UStringView value);
  AnsiString GetAsAnsiString();
  void SetAsAnsiString(std::string_view value);
  UString GetAsString() { return GetAsWideString(); }
  void SetAsString(UStringView value) { SetAsWideString(value); }

  void CheckValid() const;
  void CheckCached() const;

protected:
  // The flags first: they fit the padding after the reference count (one
  // BLOB object per memo value of a fetched row).
  bool FIsUnicode;
  bool FNeedRollback = false;
  uint8_t Test = 0xDD;
  bool FInArena = false;  // its memory is an arena block
  TCRBlobData* FData = nullptr;
  TCRBlobData* FRollback = nullptr;
  TCRBlobData* FStoredData = nullptr;

  void RollbackBeforeChange();
};

// The BLOB value of record fields; the base of the large-object value.
class TCompressedBlob : public TBlob {
public:
  using TBlob::TBlob;
  const char* ClassName() const override { return "TCompressedBlob"; }
};

}  // namespace kw
