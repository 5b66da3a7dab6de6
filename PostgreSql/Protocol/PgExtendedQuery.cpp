// The extended query protocol of TPgSQLProtocol30: Parse, Describe, Bind,
// Execute and Close in batches that end with Sync.
#include "PostgreSql/Protocol/PgSQLProtocol.h"

#include <algorithm>

namespace kw {

void TPgSQLProtocol30::SendSync() {
  PgWrite::Sync(*FNet);
  FlushMessages();
  ProcessMessageQueue(0, false, false);
}

void TPgSQLProtocol30::SendFlush() {
  PgWrite::Flush(*FNet);
  FlushMessages();
  ProcessMessageQueue(0, false, false);
}

void TPgSQLProtocol30::CloseStmt(TPgSQLStatement* stmt) {
  // What an earlier session named went with it.
  if (stmt->FStatementID.empty() || stmt->FNamedIn != FAccount->Session()) return;
  // A portal, finished or not, keeps the tables it read in use until it is
  // closed or its transaction block ends; outside a block the Sync of its
  // last exchange dropped it. A cursor declared by a query (WITH HOLD even
  // after its transaction) is a portal of the cursor's name.
  if (stmt->FSimpleQueryExecute)
    QueueCloses(stmt, {{stmt->FStatementID, false}});
  else if (FAccount->InTransaction())
    QueueCloses(stmt, {{u"PORTAL" + stmt->FStatementID, false}});
  else
    QueueCloses(stmt, {});
}

void TPgSQLProtocol30::WriteFormatCodes(const TPgSQLItemDescs& items, int32_t count) {
  bool allBinary = true;
  for (int32_t i = 0; i < count; ++i)
    if (items[size_t(i)].FormatCode == 0) allBinary = false;
  if (allBinary) {
    FNet->WriteInt16(1);
    FNet->WriteInt16(1);
    return;
  }
  FNet->WriteInt16(int16_t(count));
  for (int32_t i = 0; i < count; ++i) FNet->WriteInt16(items[size_t(i)].FormatCode);
}

void TPgSQLProtocol30::WriteClosePortal(const UString& name) { PgWrite::ClosePortal(*FNet, u"PORTAL" + name); }

bool TPgSQLProtocol::NamesPreparedStatement(const EPgError& e, const TPgSQLStatement* stmt) const {
  if (!stmt || stmt->FSimpleQueryExecute || stmt->FStatementID.empty()) return false;
  return e.IsServerError() && e.SqlState() == u"26000" &&
         e.Message().find(u"\"PRSTMT" + stmt->FStatementID + u"\"") != UString::npos;
}

UString TPgSQLProtocol30::CursorName(const TPgSQLStatement* stmt) const {
  // A cursor declared by a query is a portal of its own name.
  return stmt->FSimpleQueryExecute ? stmt->FStatementID : u"PORTAL" + stmt->FStatementID;
}

void TPgSQLProtocol30::WriteBind(const UString& name, const TPgSQLItemDescs& fields, TPgSQLItemDescs& params,
                                 int32_t paramsCount, TBindParamProc bindParamProc) {
  try {
    if (paramsCount > 65535 || paramsCount > int32_t(params.size()))
      throw EPgError(TPgSeverity::sError, u"Too many parameters for one statement (at most 65535)");
    BeginMessage(PgFrontMsg::Bind);
    FNet->WriteString(u"PORTAL" + name);
    FNet->WriteString(u"PRSTMT" + name);
    WriteFormatCodes(params, paramsCount);
    FNet->WriteWord(uint16_t(paramsCount));
    for (int32_t i = 0; i < paramsCount; ++i) {
      if (bindParamProc) {
        bindParamProc(*FNet, i, &params[size_t(i)]);
      } else {
        FNet->WriteInt32(-1);
      }
    }
    WriteFormatCodes(fields, int32_t(fields.size()));
    EndMessage();
  } catch (...) {
    // Nothing of this batch may reach the server, so the connection is still
    // ready for the next exchange; queued closes wait for that one.
    FNet->ClearWriteBuffer();
    UnwriteAhead();
    SetProtocolState(psIsReadyForQuery);
    throw;
  }
}

void TPgSQLProtocol30::ReadParameterDescription() {
  if (!FActiveStmt) FNet->RaiseProtocolViolation("parameter description outside a statement");
  int32_t n = FNet->ReadWord();
  // Grows with the descriptions that arrive (see ReadColumnDescs).
  FActiveStmt->FParams.clear();
  FActiveStmt->FParamsCount = 0;
  for (int32_t i = 0; i < n; ++i) FActiveStmt->FParams.emplace_back().TypeOid = FNet->ReadInt32();
  FActiveStmt->FParamsCount = n;
}

void TPgSQLProtocol30::PrepareStmt(TPgSQLStatement* stmt, const UString& sql, TParsedSQLType sqlType,
                                   const std::vector<int32_t>& paramTypes) {
  BeginExchange();
  KW_ASSERT(stmt->FStatementID.empty(), "statement is already prepared");
  if (paramTypes.size() > 65535)
    throw EPgError(TPgSeverity::sError, u"Too many parameters for one statement (at most 65535)");
  SetProtocolState(psStmtPreparing, stmt);
  stmt->FSimpleQueryExecute = false;
  stmt->FParams.clear();
  stmt->FParamsCount = 0;
  stmt->FFields.clear();
  stmt->FFieldsCount = 0;
  UString text = sqlType == qtCursor ? u"FETCH ALL FROM " + QuoteIdentifier(sql) : sql;
  NameStmt(stmt);
  stmt->FPreparedAt = FStatementsDropped;
  PgWrite::Parse(*FNet, u"PRSTMT" + stmt->FStatementID, text, paramTypes);
  PgWrite::DescribeStatement(*FNet, u"PRSTMT" + stmt->FStatementID);
  SendSync();
  if (FProtocolState != psIsReadyForQuery) ProcessMessageQueue(0, false, false);
  if (FProtocolState != psIsReadyForQuery) ProcessMessageQueue(0, false, false);
  SetProtocolState(psIsReadyForQuery);
}

void TPgSQLProtocol30::UnPrepareStmt(TPgSQLStatement* stmt) {
  if (stmt->FSimpleQueryExecute || stmt->FStatementID.empty()) return;
  // Its names are never used again: the closes go with the next exchange.
  QueueCloses(stmt, {{u"PORTAL" + stmt->FStatementID, false}, {u"PRSTMT" + stmt->FStatementID, true}});
}

void TPgSQLProtocol30::BindPreparedStmt(TPgSQLStatement* stmt, TBindParamProc bindParamProc) {
  BeginExchange();
  stmt->FSimpleQueryExecute = false;
  WriteClosePortal(stmt->FStatementID);
  WriteBind(stmt->FStatementID, stmt->FFields, stmt->FParams, stmt->FParamsCount, bindParamProc);
  // The first loop stops at BindComplete (an error is raised after the
  // ReadyForQuery instead); the second reads the ReadyForQuery of the Sync.
  SendSync();
  ProcessMessageQueue(0, false, false);
}

int32_t TPgSQLProtocol30::ExecuteRowLimit(const TPgSQLStatement* stmt) {
  // The block size applies only to block fetching: a whole-result fetch that
  // met a suspended portal would end there and lose the remaining rows.
  return stmt->FFetchAll ? 0 : std::max(stmt->FFetchSize, 0);
}

void TPgSQLProtocol30::ExecutePreparedStmt(TPgSQLStatement* stmt) {
  BeginExchange();
  stmt->FSimpleQueryExecute = false;
  SetProtocolState(psStmtExecuting, stmt);
  PgWrite::Execute(*FNet, u"PORTAL" + stmt->FStatementID, ExecuteRowLimit(stmt));
  SendSync();
}

void TPgSQLProtocol30::BindExecutePreparedStmt(TPgSQLStatement* stmt, TBindParamProc bindParamProc) {
  BeginExchange();
  stmt->FSimpleQueryExecute = false;
  stmt->FRowsAffected = 0;
  WriteClosePortal(stmt->FStatementID);
  SetProtocolState(psStmtExecuting, stmt);
  WriteBind(stmt->FStatementID, stmt->FFields, stmt->FParams, stmt->FParamsCount, bindParamProc);
  PgWrite::Execute(*FNet, u"PORTAL" + stmt->FStatementID, ExecuteRowLimit(stmt));
  SendSync();
  if (FProtocolState == psStmtExecuting) ProcessMessageQueue(0, false, false);
}

}  // namespace kw
