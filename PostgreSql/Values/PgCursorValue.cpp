#include "PostgreSql/Values/PgCursorValue.h"

#include "PostgreSql/Protocol/PgSQLProtocol.h"

namespace kw {

TPgCursor::~TPgCursor() { FreeStatement(); }

bool TPgCursor::CanFetch() { return FState >= csOpen && FState <= csFetchingAll; }

void TPgCursor::FreeStatement() {
  if (FNativeStatement) delete FStmtHandle;
  FStmtHandle = nullptr;
}

void TPgCursor::SetStmtHandle(TPgSQLStatement* value) {
  if (value == FStmtHandle) return;
  FreeStatement();
  FStmtHandle = value;
  FNativeStatement = false;
}

void TPgCursor::CreateStatement() {
  FreeStatement();
  FStmtHandle = new TPgSQLStatement();
  FNativeStatement = true;
}

void TPgRefCursor::Assign(TPgValueContext* connection, UStringView cursorName) {
  FConnection = connection;
  FCursorName = UString(cursorName);
}

void TPgRefCursor::Assign(const TPgRefCursor* source) {
  FConnection = source->FConnection;
  FCursorName = source->FCursorName;
}

bool TPgRefCursor::CanFetch() { return !FCursorName.empty(); }

}  // namespace kw
