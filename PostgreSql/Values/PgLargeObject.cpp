/*
 * Backs a BLOB with a server large object named by FOID, through the protocol's lo_ calls. A
 * descriptor is opened for reading and writing and tied to the transaction serial it was opened
 * in, and ReadBlob and WriteBlob close it again after moving the whole object. With Cached set the
 * data lives in the inherited pieces and is moved all at once; with Cached cleared, Read, Write
 * and GetSize go to the server, seeking only when FPosition differs from the requested offset.
 * FOID and FOldOID together tell whether the OID changed since the last Commit, Cancel or reset.
 */
#include "PostgreSql/Values/PgLargeObject.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "PostgreSql/Protocol/PgSQLProtocol.h"
#include "PostgreSql/Values/PgValueContext.h"

namespace kw {

namespace {

// The open mode passed to lo_open and the seek origins passed to lo_lseek.
constexpr int32_t kInvRead = 0x40000, kInvWrite = 0x20000;
constexpr int32_t kSeekSet = 0, kSeekEnd = 2;
// Largest single read or write of an uncached object.
constexpr int64_t kChunk = 1 << 20;

int32_t Offset32(int64_t position) {
  // The server's descriptor offsets are 32-bit here (lo_lseek).
  if (position < 0 || position > std::numeric_limits<int32_t>::max())
    throw ERangeError("Large object offset " + std::to_string(position) + " is beyond 2 GB");
  return int32_t(position);
}

// OID of lo_truncate (0 when the server has none).
int32_t LoTruncateOid(TPgValueContext& c) {
  // Looked up once per context: a found OID is stored as is, a missing function as -1, so later
  // calls return 0 without a query.
  if (c.FLoTruncateOid == 0) {
    TPgSQLResultSet rs(c.Protocol);
    rs.Open(
        u"SELECT p.oid FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
        u"WHERE n.nspname = 'pg_catalog' AND p.proname = 'lo_truncate' AND p.pronargs = 2");
    UString v = rs.RecordsCount() > 0 ? rs.GetValue(0, 0) : UString();
    int64_t oid = 0;
    // The result is read as plain decimal digits; no row leaves 0, which is stored as -1.
    for (char16_t ch : v) oid = oid * 10 + (ch - u'0');
    c.FLoTruncateOid = oid > 0 ? int32_t(oid) : -1;
  }
  return c.FLoTruncateOid > 0 ? c.FLoTruncateOid : 0;
}

}  // namespace

TPgSQLLargeObject::TPgSQLLargeObject(TPgValueContext* connection) : TCompressedBlob(false), FConnection(connection) {}

TPgSQLLargeObject::~TPgSQLLargeObject() {
  try {
    CloseObject();
  } catch (...) {
    // A lost connection cannot close the descriptor; the server drops it.
  }
}

void TPgSQLLargeObject::CheckConnection() const {
  if (!FConnection) throw Exception("Connection is not defined");
  if (!FConnection->IsConnected()) throw Exception("Connection is not connected");
  if (!FConnection->InTransaction())
    throw Exception("Active transaction is required for operations with large objects");
}

TPgSQLProtocol& TPgSQLLargeObject::Protocol() const { return *FConnection->Protocol; }

bool TPgSQLLargeObject::IsOpened() const {
  // Descriptors die with their transaction; one of an ended transaction
  // could name another object in the next.
  return FIsOpened && FConnection && FOpenedIn == FConnection->TransactionSerial() && FConnection->InTransaction();
}

void TPgSQLLargeObject::SetOID(int32_t value) {
  // Closing first keeps a descriptor of the old object from being used under the new OID.
  if (value == FOID) return;
  CloseObject();
  // FOldOID takes the OID before this change, so GetLargeObjectOIDChanged stays true until Commit,
  // Cancel or LargeObjectResetOldOID.
  FOldOID = FOID;
  FOID = value;
}

void TPgSQLLargeObject::CreateObject() {
  CheckConnection();
  CloseObject();
  // The new OID goes through SetOID, so the object then reads as changed.
  SetOID(Protocol().lo_create(0));
  OpenObject();
}

void TPgSQLLargeObject::OpenObject() {
  CheckConnection();
  CloseObject();
  FObjHandle = Protocol().lo_open(FOID, kInvRead | kInvWrite);
  FIsOpened = true;
  // IsOpened compares against this serial, so a descriptor of a finished transaction is reopened
  // rather than reused.
  FOpenedIn = FConnection->TransactionSerial();
  FPosition = 0;
}

void TPgSQLLargeObject::CloseObject() {
  // Taken before FIsOpened is cleared: after a lost connection or an ended transaction the local
  // state is reset without a server call.
  const bool live = IsOpened() && FConnection->IsConnected();
  FIsOpened = false;
  FPosition = 0;
  if (live) Protocol().lo_close(FObjHandle);
}

void TPgSQLLargeObject::EnsureOpened() {
  if (!IsOpened()) OpenObject();
}

void TPgSQLLargeObject::UnlinkObject() {
  CheckConnection();
  CloseObject();
  KW_ASSERT(FOID != 0, "TPgSQLLargeObject.UnlinkObject: no server object");
  Protocol().lo_unlink(FOID);
  FOID = 0;
}

void TPgSQLLargeObject::Seek(int32_t offset, int32_t origin) {
  CheckConnection();
  EnsureOpened();
  // The server's resulting offset becomes the position that Read and Write compare against to skip
  // needless seeks.
  FPosition = uint32_t(Protocol().lo_lseek(FObjHandle, offset, origin));
}

void TPgSQLLargeObject::ReadBlob() {
  PPieceHeader none = nullptr;
  ReadBlob(none);
}

void TPgSQLLargeObject::ReadBlob(PPieceHeader& sharedPiece) {
  CheckConnection();
  EnsureOpened();
  Clear();
  // An empty server object thus reads as an empty value, not as null.
  GetData()->FIsNull = false;
  Seek(0, kSeekSet);
  const int32_t pieceSize = GetPieceSize();
  PPieceHeader piece = sharedPiece;
  if (!piece) AllocPiece(piece, pieceSize);
  try {
    for (;;) {
      const int32_t capacity = piece->Size;
      const int32_t n = Protocol().lo_read(FObjHandle, PieceData(piece), capacity);
      FPosition += uint32_t(n);
      piece->Used = n;
      if (n == 0) break;
      if (piece == sharedPiece) {
        if (n < capacity / 2) {
          // A small object gets a right-sized copy; the scratch piece stays
          // with the caller for the next object.
          PPieceHeader copy;
          AllocPiece(copy, n);
          std::memcpy(PieceData(copy), PieceData(piece), size_t(n));
          copy->Used = n;
          piece->Used = 0;
          piece = copy;
        } else {
          // A caller's piece at least half full is kept by the blob; clearing the caller's pointer
          // stops it from being reused for the next object.
          sharedPiece = nullptr;
        }
      } else if (n < capacity / 2) {
        CompressPiece(piece);
      }
      AppendPiece(piece);
      piece = nullptr;
      // A short read is the end of the object. An object that fills the last piece exactly ends on
      // the next read of 0 bytes, which breaks before appending.
      if (n < capacity) break;
      AllocPiece(piece, pieceSize);
    }
  } catch (...) {
    // Pieces already appended belong to the blob; only a piece it does not hold yet, and not the
    // caller's, is freed.
    if (piece && piece != sharedPiece) FreePiece(piece);
    throw;
  }
  if (piece && piece != sharedPiece) FreePiece(piece);
  CloseObject();
}

void TPgSQLLargeObject::WriteBlob() {
  KW_ASSERT(FCached, "TPgSQLLargeObject.WriteBlob: the object is not cached");
  CheckConnection();
  if (FOID == 0) CreateObject();
  EnsureOpened();
  Seek(0, kSeekSet);
  const int32_t chunk = GetPieceSize();
  int64_t total = 0;
  for (PPieceHeader p = FirstPiece(); p; p = p->Next) {
    int32_t done = 0;
    // lo_write may take fewer bytes than asked, so the loop resumes at done until the piece is
    // sent.
    while (done < p->Used) {
      const int32_t count = std::min(chunk, p->Used - done);
      const int32_t n = Protocol().lo_write(FObjHandle, PieceData(p) + done, count);
      if (n <= 0) throw Exception("Large object write failed");
      done += n;
      FPosition += uint32_t(n);
    }
    total += done;
  }
  // A shorter value must not keep the tail of the longer one it replaces.
  if (int32_t fn = LoTruncateOid(*FConnection)) {
    int32_t result;
    Protocol().CallServerFuncInt(fn, {FObjHandle, Offset32(total)}, result);
  }
  CloseObject();
}

TBlob* TPgSQLLargeObject::CreateClone() {
  auto* clone = new TPgSQLLargeObject(FConnection);
  // The clone names the same server object and starts unchanged; this method copies no descriptor
  // and no pieces.
  clone->FOID = FOID;
  clone->FOldOID = FOID;
  clone->SetIsUnicode(IsUnicode());
  return clone;
}

int64_t TPgSQLLargeObject::GetSize() {
  if (FCached) return TBlob::GetSize();
  if (FOID == 0) return 0;
  // The size is the offset of the object's end; the descriptor stays open with the position there.
  Seek(0, kSeekEnd);
  return FPosition;
}

int64_t TPgSQLLargeObject::Read(int64_t position, int64_t count, void* dest) {
  if (FCached) return TBlob::Read(position, count, dest);
  CheckConnection();
  EnsureOpened();
  // Offset32 refuses a position beyond 32 bits before any cast.
  if (uint32_t(Offset32(position)) != FPosition) Seek(Offset32(position), kSeekSet);
  int64_t total = 0;
  while (total < count) {
    // At most kChunk bytes per call; a short read means the end of the object.
    const int32_t want = int32_t(std::min(count - total, kChunk));
    const int32_t n = Protocol().lo_read(FObjHandle, static_cast<uint8_t*>(dest) + total, want);
    FPosition += uint32_t(n);
    total += n;
    if (n < want) break;
  }
  return total;
}

void TPgSQLLargeObject::Write(int64_t position, int64_t count, const void* source) {
  if (FCached) {
    TBlob::Write(position, count, source);
    return;
  }
  CheckConnection();
  if (FOID == 0) CreateObject();
  EnsureOpened();
  const int32_t start = Offset32(position);
  // Only checks that the end offset still fits in 32 bits, before anything is written.
  Offset32(position + count);
  if (uint32_t(start) != FPosition) Seek(start, kSeekSet);
  int64_t total = 0;
  while (total < count) {
    const int32_t want = int32_t(std::min(count - total, kChunk));
    const int32_t n = Protocol().lo_write(FObjHandle, static_cast<const uint8_t*>(source) + total, want);
    if (n <= 0) throw Exception("Large object write failed");
    total += n;
    // Recomputed from start, so the position stays right after each partial write.
    FPosition = uint32_t(start + total);
  }
}

void TPgSQLLargeObject::Commit() {
  TBlob::Commit();
  // After the base commit the current OID counts as unchanged.
  FOldOID = FOID;
}

void TPgSQLLargeObject::Cancel() {
  TBlob::Cancel();
  FOldOID = FOID;
}

bool TPgObjectsUtils::GetLargeObjectOIDChanged(const TPgSQLLargeObject* obj) {
  KW_ASSERT(obj != nullptr, "TPgObjectsUtils.GetLargeObjectOIDChanged: no object");
  return obj->FOID != obj->FOldOID;
}

void TPgObjectsUtils::LargeObjectResetOldOID(TPgSQLLargeObject* obj) { obj->FOldOID = obj->FOID; }

}  // namespace kw
