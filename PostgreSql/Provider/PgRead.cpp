#include "PostgreSql/Provider/PgRead.h"

#include <utility>

#include "Common/Provider/CRTransaction.h"
#include "PostgreSql/Protocol/PgSQLProtocol.h"
#include "PostgreSql/Provider/PgConsts.h"
#include "PostgreSql/Provider/PgSQLConnection.h"

namespace kw {

TPgRead::~TPgRead() {
  if (FOwner) FOwner->ForgetRead(this);
}

// ---------------------------------------------------------------- the cursor session

TPgSQLConnection* TPgRead::TakeSession(TPgSQLConnection& owner) {
  if (FOwner != &owner) {
    if (FOwner) FOwner->ForgetRead(this);
    FOwner = &owner;
    owner.AddRead(this);
  }
  FSession = owner.CursorConnection(FSessionNumber);
  FOnSession = true;
  return FSession;
}

bool TPgRead::SessionReplaced() const noexcept {
  return FOnSession && FSession && FSession->GetSessionGeneration() != FSessionNumber;
}

bool TPgRead::SessionMoved(TPgSQLConnection& owner) {
  uint64_t number = 0;
  return owner.CursorConnection(number) != FSession || number != FSessionNumber;
}

void TPgRead::Begin() {
  TCRTransaction* t = FSession->GetInternalTransaction();
  Variant v;
  FOwner->GetInternalTransaction()->GetProp(propIsolationLevel, v);
  t->SetProp(propIsolationLevel, v);
  FOwner->GetInternalTransaction()->GetProp(propTransactionReadOnly, v);
  t->SetProp(propTransactionReadOnly, v);
  t->StartTransaction();
  FTransaction = FSession->Account().Number();
}

void TPgRead::EndTransaction(bool commit) {
  const uint64_t transaction = std::exchange(FTransaction, 0);
  TPgSQLConnection* f = FSession;
  if (!f || f->Account().FateOf(transaction) != TTransactionAccount::TFate::Open) return;
  TCRTransaction* t = f->GetInternalTransaction();
  if (commit) {
    t->Commit();
    return;
  }
  try {
    t->Rollback();
  } catch (...) {
    // A session that cannot roll back is closed, so the next reader starts
    // clean.
    try {
      f->Disconnect();
    } catch (...) {}
  }
}

void TPgRead::RollBack() noexcept {
  try {
    End(false);
  } catch (...) {}
}

void TPgRead::GiveBack() {
  FOnSession = false;
  End(true);
}

std::exception_ptr TPgRead::OwnerDisconnects() noexcept {
  // Disconnect tells a failed commit of the read's own transaction. When its
  // statement had failed the transaction already (the error is its reader's,
  // raised after its rows), the ROLLBACK that answers is Disconnect's alone;
  // any other failed commit undid what the statement did: the reader fails
  // for it too, at its next row (its close has nothing more to tell).
  // Without one, it tells a failed commit the reader has not told yet.
  const bool failed = FTransaction != 0 && FSession && FSession->Account().Status() == 'E';
  try {
    End(true);
  } catch (...) {
    if (!failed) Fail(std::current_exception(), true, true);
    return std::current_exception();
  }
  return TakeForDisconnect();
}

void TPgRead::Forget() noexcept {
  if (FOwner) FOwner->ForgetRead(this);
  OwnerGone();
}

void TPgRead::OwnerGone() noexcept {
  FOwner = nullptr;
  FSession = nullptr;
  FSessionNumber = 0;
  FTransaction = 0;
  FOnSession = false;
}

// ---------------------------------------------------------------- where its rows live

void TPgRead::Opened(TPgSQLConnection* used, const TPgSQLStatement* stmt) {
  FScope = {};
  if (!stmt || !used) return;
  const TTransactionAccount& account = used->Account();
  FScope.Connection = used;
  FScope.Session = used->GetSessionGeneration();
  // The rest of a result sent whole lives in its session only.
  FScope.OnServer = !stmt->FFetchAll && !stmt->FStatementID.empty();
  FScope.Hold = stmt->FWithHold;
  FScope.Transaction = FScope.OnServer && account.InTransaction() ? account.Number() : 0;
  FScope.Ends = account.Ends();
  FScope.Commits = account.Commits();
  if (const TPgSQLProtocol* p = used->GetProtocol()) FScope.Closes = p->CursorsClosed();
}

bool TPgRead::CursorOfOwnSession() const noexcept {
  return FScope.OnServer && FScope.Connection && !FScope.Connection->IsCursorConnection();
}

const char16_t* TPgRead::ScopeEnd(TPgSQLConnection* c, TPgSQLStatement* stmt, bool ask) {
  // Without a connection the fetch says so itself; a result whose end or
  // failure came needs its scope no more.
  if (!c || (stmt && (stmt->FNoData || stmt->FPendingFailure))) return nullptr;
  TPgSQLProtocol* p = c->GetProtocol();
  const TTransactionAccount& account = c->Account();
  // A cursor of a transaction ended with it; what lives as long as its
  // session (a result sent whole, a WITH HOLD cursor) with the session,
  // lost or closed.
  if (c != FScope.Connection || !p || c->GetSessionGeneration() != FScope.Session) {
    if (FScope.OnServer && !FScope.Hold) return SCursorEndedWithTransaction;
    return c == FScope.Connection && account.SessionWasLost(FScope.Session) ? SResultSessionLost
                                                                            : SResultEndedWithSession;
  }
  // A CLOSE ALL or DISCARD ALL since may have closed it, also one that
  // lives as long as its session.
  const bool closes = FScope.OnServer && p->CursorsClosed() != FScope.Closes;
  if (FScope.Transaction == 0 && !closes) return nullptr;
  const bool open = FScope.Transaction == 0 || account.FateOf(FScope.Transaction) == TTransactionAccount::TFate::Open;
  if (!open && !FScope.Hold) return SCursorEndedWithTransaction;
  if (open && account.Ends() == FScope.Ends && !closes) return nullptr;
  // A WITH HOLD cursor past its transaction (gone if that rolled back), a
  // COMMIT or ROLLBACK the session reported while it stayed in a
  // transaction (AND CHAIN, "COMMIT; BEGIN", ROLLBACK TO SAVEPOINT, which
  // takes only the cursors opened after the savepoint), or a CLOSE ALL or
  // DISCARD ALL: before anything is sent that would fail for a cursor that
  // is gone, and so abort the transaction now open, the server is asked
  // with a query that fails only where the FETCH would fail too. A failed
  // transaction answers no query: the FETCH may go, it fails as harmlessly.
  if (!ask || !stmt || p->RowsPending(stmt) || account.Status() == 'E') return nullptr;
  // What went is named by what the session answered since: a COMMIT ended
  // the cursor's transaction; a ROLLBACK the session stayed in a
  // transaction after may have gone to a savepoint only.
  const bool ended = !open || account.Commits() != FScope.Commits;
  const char16_t* const why = closes  ? SCursorClosedBySession
                              : ended ? SCursorEndedWithTransaction
                                      : SCursorClosedByRollback;
  // Servers before 8.2 list no cursors: there an end is the cursor's end.
  if (!c->VersionIsEqualOrHigher(8, 2)) return why;
  const UString count = c->QueryValue(u"SELECT count(*) FROM pg_catalog.pg_cursors WHERE name = " +
                                      c->GetSQLInfo()->ToStringConst(p->CursorName(stmt)));
  if (count == u"0") return why;
  // Still open: past its transaction it lives as long as its session.
  if (!open) FScope.Transaction = 0;
  FScope.Ends = account.Ends();
  FScope.Commits = account.Commits();
  FScope.Closes = p->CursorsClosed();
  return nullptr;
}

// ---------------------------------------------------------------- its failure

void TPgRead::Fail(std::exception_ptr failure, bool told, bool commit) noexcept {
  if (FFailure || !failure) return;
  FFailure = std::move(failure);
  FTold = told;
  FCommit = commit;
}

void TPgRead::RaiseFailure() {
  FTold = true;
  std::rethrow_exception(FFailure);
}

void TPgRead::OweUntold(TPgSQLConnection* to) noexcept {
  if (!to) return;
  try {
    if (std::exception_ptr failure = TakeForDisconnect()) to->OweFailure(std::move(failure));
  } catch (...) {}
}

}  // namespace kw
