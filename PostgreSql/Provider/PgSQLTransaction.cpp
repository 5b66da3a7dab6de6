#include "PostgreSql/Provider/PgSQLTransaction.h"

#include "Common/RowStore/DAConsts.h"
#include "PostgreSql/Protocol/PgSQLProtocol.h"
#include "PostgreSql/Provider/PgConsts.h"
#include "PostgreSql/Provider/PgSQLConnection.h"
#include "PostgreSql/Provider/PgSQLInfo.h"

namespace kw {

std::unique_ptr<TCRTransaction> NewPgSQLTransaction() { return CRCreate<TPgSQLTransaction>(); }

TPgSQLConnection* TPgSQLTransaction::FirstConnection() {
  if (FConnections.Count() == 0) throw Exception(UString(SNoConnectionsInTransaction));
  return static_cast<TPgSQLConnection*>(FConnections.GetItems(0));
}

TPgSQLConnection* TPgSQLTransaction::ActiveConnection() {
  CheckActive();
  CheckNotLost();
  return FirstConnection();
}

void TPgSQLTransaction::StartTransaction() {
  CheckNotLost();
  TPgSQLConnection* c = FirstConnection();
  if (!c->GetConnected()) throw Exception(UString(SConnectionInTransactionNotActive));
  // A second BEGIN inside an open transaction only warns, and its SET would
  // fail after the first query and abort the work done so far.
  if (c->GetInTransaction()) throw Exception(UString(SInTransaction));
  UString sql = u"BEGIN; SET TRANSACTION ISOLATION LEVEL ";
  switch (FIsolationLevel) {
    case ilReadCommitted: sql += u"READ COMMITTED"; break;
    case ilReadUnCommitted: sql += u"READ UNCOMMITTED"; break;
    case ilRepeatableRead: sql += u"REPEATABLE READ"; break;
    case ilSnapshot: sql += u"SERIALIZABLE"; break;
    default: throw Exception(UString(SUnsupportedIsolationLevel));
  }
  if (FReadOnly) sql += u" READ ONLY";
  try {
    c->ExecuteSQL(sql);
  } catch (...) {
    // A BEGIN whose SET failed left a failed transaction behind: end it,
    // so a failed start leaves no transaction.
    if (c->GetInTransaction()) {
      try {
        c->ExecuteSQL(u"ROLLBACK");
      } catch (...) {}
    }
    throw;
  }
  FNativeTransaction = true;
}

void TPgSQLTransaction::Finish(bool commit) {
  CheckActive();
  if (EndLost(commit)) return;
  if (!FNativeTransaction) return;
  TPgSQLConnection* c = FirstConnection();
  // A COMMIT the server answers with ROLLBACK (the transaction failed
  // earlier) fails as any statement's does.
  try {
    c->ExecuteSQL(commit ? u"COMMIT" : u"ROLLBACK");
  } catch (...) {
    // A rollback that finds the session lost has what it asked for.
    if (!commit && EndLost(false)) return;
    throw;
  }
}

void TPgSQLTransaction::Commit() { Finish(true); }
void TPgSQLTransaction::Rollback() { Finish(false); }

void TPgSQLTransaction::Savepoint(const UString& name) {
  TPgSQLConnection* c = ActiveConnection();
  c->ExecuteSQL(u"SAVEPOINT " + c->GetPgSQLInfo()->IdentifierIfNeed(name));
}

void TPgSQLTransaction::ReleaseSavepoint(const UString& name) {
  TPgSQLConnection* c = ActiveConnection();
  c->ExecuteSQL(u"RELEASE SAVEPOINT " + c->GetPgSQLInfo()->IdentifierIfNeed(name));
}

void TPgSQLTransaction::RollbackToSavepoint(const UString& name) {
  TPgSQLConnection* c = ActiveConnection();
  c->ExecuteSQL(u"ROLLBACK TO SAVEPOINT " + c->GetPgSQLInfo()->IdentifierIfNeed(name));
}

}  // namespace kw
