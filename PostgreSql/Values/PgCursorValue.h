// Cursor values: the provider's cursor (the protocol statement a command or
// REFCURSOR works with) and the REFCURSOR value, a server cursor name bound
// to its connection.
#pragma once

#include <cstdint>

#include "Common/Provider/CRAccess.h"
#include "Common/Provider/CRMetaData.h"
#include "Platform/SysUtils.h"

namespace kw {

class TPgSQLStatement;
class TPgValueContext;

class TPgCursor : public TCRCursor {
public:
  TPgCursor() = default;
  ~TPgCursor() override;
  const char* ClassName() const override { return "TPgCursor"; }

  // True from csOpen to csFetchingAll.
  bool CanFetch() override;

  TPgSQLStatement* StmtHandle() const noexcept { return FStmtHandle; }
  // Takes a statement owned elsewhere (frees the current one if owned).
  void SetStmtHandle(TPgSQLStatement* value);
  // A new statement of its own.
  void CreateStatement();
  void FreeStatement();
  TCursorState State() const noexcept { return FState; }
  void SetState(TCursorState value) noexcept { FState = value; }
  bool NativeStatement() const noexcept { return FNativeStatement; }

protected:
  TPgSQLStatement* FStmtHandle = nullptr;
  bool FNativeStatement = true;
  // The last own statement freed, owned; CreateStatement takes it again.
  TPgSQLStatement* FSpareStatement = nullptr;
  TCursorState FState = csInactive;
};

class TPgRefCursor : public TPgCursor {
public:
  const char* ClassName() const override { return "TPgRefCursor"; }
  void Assign(TPgValueContext* connection, UStringView cursorName);
  void Assign(const TPgRefCursor* source);
  // True when a cursor name is set.
  bool CanFetch() override;

  TPgValueContext* Connection() const noexcept { return FConnection; }
  const UString& CursorName() const noexcept { return FCursorName; }

private:
  TPgValueContext* FConnection = nullptr;
  UString FCursorName;
};

}  // namespace kw
