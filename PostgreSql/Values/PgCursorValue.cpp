/*
 * Keeps the protocol statement a cursor reads through. A statement it creates is owned. Freeing an
 * owned statement parks it as a spare, and the next CreateStatement resets and reuses that spare.
 * A statement set from outside is never deleted here. A REFCURSOR value only records a connection
 * and a cursor name.
 */
#include "PostgreSql/Values/PgCursorValue.h"

#include "PostgreSql/Protocol/PgSQLProtocol.h"

namespace kw {

TPgCursor::~TPgCursor() {
  // FreeStatement parks an owned statement as the spare, so deleting the spare afterwards releases
  // it too.
  FreeStatement();
  delete FSpareStatement;
}

bool TPgCursor::CanFetch() { return FState >= csOpen && FState <= csFetchingAll; }

void TPgCursor::FreeStatement() {
  if (FNativeStatement && FStmtHandle) {
    // Kept for the next CreateStatement: a command runs one statement after
    // another.
    delete FSpareStatement;
    FSpareStatement = FStmtHandle;
  }
  FStmtHandle = nullptr;
}

void TPgCursor::SetStmtHandle(TPgSQLStatement* value) {
  // Returning early matters: FreeStatement would otherwise park the very statement being handed
  // back, leaving it both spare and current.
  if (value == FStmtHandle) return;
  FreeStatement();
  FStmtHandle = value;
  FNativeStatement = false;
}

void TPgCursor::CreateStatement() {
  FreeStatement();
  if (FSpareStatement) {
    FSpareStatement->Reset();
    FStmtHandle = FSpareStatement;
    FSpareStatement = nullptr;
  } else {
    FStmtHandle = new TPgSQLStatement();
  }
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
