// What every object behind a handle of the flat interface shares: its kind,
// the framework version it serves, its handle, and the message of its last
// failure; the process-wide handle table; the text copy into a caller's
// buffer.
//
// Handles are not addresses: each live object holds one slot of the handle
// table, and a handle names the slot and the slot's generation. A handle of
// a freed object (or any value that never was a handle) finds no live slot,
// so a late call answers DBXErrInvalidHandle instead of touching freed
// memory.
#pragma once

#include <cstdint>
#include <exception>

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

class TCRSQLObject {
public:
  TCRSQLObject(TCRSQLObjectType kind, int32_t ideVer) : FObjectType(kind), FIdeVer(ideVer) {}
  virtual ~TCRSQLObject();
  TCRSQLObject(const TCRSQLObject&) = delete;
  TCRSQLObject& operator=(const TCRSQLObject&) = delete;

  TCRSQLObjectType ObjectType() const noexcept { return FObjectType; }
  int32_t IdeVer() const noexcept { return FIdeVer; }
  void SetIdeVer(int32_t v) noexcept { FIdeVer = v; }

  // The object's handle, made on first use and valid until the object is
  // destroyed.
  DBXHandle Handle();

  // Keeps the message of a failure where DBXBase_GetErrorMessage reads it
  // for this kind of handle, and returns the result code for it.
  virtual DBXResult KeepError(const UString& message);
  // A failure answered with code rather than by an exception: keeps its
  // message as KeepError does (never throws) and returns code.
  DBXResult Refuse(DBXResult code, const UString& message) noexcept;
  // The kept message; null for kinds that keep none.
  virtual const UString* ErrorMessage() const { return nullptr; }
  // The connection this object was made from is going away: forget it.
  virtual void ConnectionClosed() {}

protected:
  TCRSQLObjectType FObjectType;
  int32_t FIdeVer;

private:
  DBXHandle FHandle = nullptr;
};

// The live object a handle names, or null.
TCRSQLObject* HandleObject(DBXHandle handle) noexcept;
// Live objects (for tests of lifetimes).
int64_t LiveHandleCount() noexcept;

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
