// Large objects: a BLOB whose contents live in a server large object named
// by its OID, read and written through the protocol's fast-path calls, plus
// the OID bookkeeping that tells fetched values from changed ones.
#pragma once

#include <cstdint>

#include "Common/RowStore/MemBlob.h"

namespace kw {

class TPgValueContext;
class TPgSQLProtocol;

class TPgSQLLargeObject : public TCompressedBlob {
public:
  // 8-bit contents, Cached, no OID yet.
  explicit TPgSQLLargeObject(TPgValueContext* connection);
  ~TPgSQLLargeObject() override;
  const char* ClassName() const override { return "TPgSQLLargeObject"; }

  virtual TPgValueContext* GetConnection() const { return FConnection; }
  TPgValueContext* Connection() const { return GetConnection(); }
  int32_t OID() const noexcept { return FOID; }
  // A new value closes the object and remembers the old OID.
  void SetOID(int32_t value);
  bool Cached() const noexcept { return FCached; }
  void SetCached(bool value) noexcept { FCached = value; }
  bool IsCreated() const noexcept { return FOID != 0; }
  // The descriptor is open in the transaction that is running now.
  bool IsOpened() const;

  // Server operations; each checks the connection first ("Connection is not
  // defined", "Connection is not connected", "Active transaction is
  // required for operations with large objects").
  void CreateObject();
  void OpenObject();
  void CloseObject();
  void UnlinkObject();
  // Loads the whole server object into the local pieces. sharedPiece is a
  // scratch piece the caller lends for a run of objects (may be null).
  void ReadBlob();
  void ReadBlob(PPieceHeader& sharedPiece);
  // Writes the local pieces into the server object from offset 0 and cuts
  // the object to their length.
  void WriteBlob();
  void Seek(int32_t offset, int32_t origin);

  // TBlob
  TBlob* CreateClone() override;
  int64_t GetSize() override;
  void FreeBlob() override { CloseObject(); }
  void Disconnect() override { FreeBlob(); }
  int64_t Read(int64_t position, int64_t count, void* dest) override;
  void Write(int64_t position, int64_t count, const void* source) override;
  void Commit() override;
  void Cancel() override;

private:
  friend class TPgObjectsUtils;
  void CheckConnection() const;
  TPgSQLProtocol& Protocol() const;
  void EnsureOpened();

  TPgValueContext* FConnection;
  int32_t FOID = 0;
  int32_t FOldOID = 0;
  int32_t FObjHandle = 0;
  bool FIsOpened = false;
  uint64_t FOpenedIn = 0;  // transaction serial of the open descriptor
  uint32_t FPosition = 0;
  bool FCached = true;
};

class TPgObjectsUtils {
public:
  // True while OID differs from the OID before its last change.
  static bool GetLargeObjectOIDChanged(const TPgSQLLargeObject* obj);
  static void LargeObjectResetOldOID(TPgSQLLargeObject* obj);
};

}  // namespace kw
