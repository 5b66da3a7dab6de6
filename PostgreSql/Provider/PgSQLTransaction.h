// The PostgreSQL transaction: BEGIN with the isolation level, COMMIT,
// ROLLBACK and savepoints, run on the first connection taking part. Whether
// it is open is the connection's transaction account's to say, so a
// transaction ended or begun by SQL text, or a failed COMMIT, leaves no
// stale state. A COMMIT the server answers with ROLLBACK (the transaction
// failed earlier) ends the transaction and raises SCommitRolledBack. A lost
// transaction (see TCRTransaction) refuses BEGIN, COMMIT and savepoints;
// its Rollback, or a Rollback that finds the session lost, sends nothing
// more and succeeds.
#pragma once

#include "Common/Provider/CRTransaction.h"

namespace kw {

class TPgSQLConnection;

class TPgSQLTransaction : public TCRTransaction {
public:
  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;
  // Savepoint names are written as identifiers (quoted when needed).
  void Savepoint(const UString& name) override;
  void ReleaseSavepoint(const UString& name) override;
  void RollbackToSavepoint(const UString& name) override;

private:
  TPgSQLConnection* FirstConnection();
  // The connection of an open transaction that is not lost.
  TPgSQLConnection* ActiveConnection();
  void Finish(bool commit);
};

std::unique_ptr<TCRTransaction> NewPgSQLTransaction();

}  // namespace kw
