// A reader's read of its result, in one place: where the rows still on the
// server live and whether they are still there, the read's one failure,
// and, for a plain SELECT read block by block outside a transaction, its
// life on the connection's cursor session: the session it takes and that
// session's number, the transaction begun there for it and ended with its
// last row, its close or its failure. The record set owns one and asks it
// before every fetch; its command hands its cursor-session work to it; the
// connection hands out the session and, at Disconnect, has each read end
// what it holds there.
//
// The failure is the reader's for good: kept from the first failure on,
// repeated by every later fetch, and told by the close when no call told it
// yet (a failure met while rows were read ahead, a commit that failed at
// the end of the rows); the failed commit of its transaction, which undid
// what its statement did, Disconnect tells too.
#pragma once

#include <cstdint>
#include <exception>

namespace kw {

class TPgSQLConnection;
class TPgSQLStatement;

class TPgRead {
public:
  TPgRead() = default;
  ~TPgRead();
  TPgRead(const TPgRead&) = delete;
  TPgRead& operator=(const TPgRead&) = delete;

  // ---- the cursor session
  // Takes owner's cursor session for the statement (connected when it is
  // closed or went) and returns it.
  TPgSQLConnection* TakeSession(TPgSQLConnection& owner);
  // The statement is on the connection's own session.
  void LeaveSession() noexcept { FOnSession = false; }
  // The statement is on the cursor session.
  bool OnSession() const noexcept { return FOnSession; }
  // The session it took was replaced since (its statement and cursor went
  // with it).
  bool SessionReplaced() const noexcept;
  // The owner's cursor session now is another than the one it took.
  bool SessionMoved(TPgSQLConnection& owner);
  // A transaction of its own is open on the session: it holds the session.
  bool HoldsSession() const noexcept { return FTransaction != 0; }
  // Begins its transaction on the session it took (with the owner's
  // isolation level and read-only switch).
  void Begin();
  // Ends its transaction: commit (a failure is raised: what the statement
  // did is undone) or roll back; nothing when the transaction is no longer
  // open (its session went).
  void End(bool commit) {
    if (FTransaction != 0) EndTransaction(commit);
  }
  // Rolls back, quietly: a session that cannot roll back is closed.
  void RollBack() noexcept;
  // Leaves the session, committing its transaction.
  void GiveBack();
  // The owner disconnects: an open transaction of its own is committed. A
  // failure is returned for Disconnect to tell (and kept as the read's,
  // told, unless its statement had failed the transaction already); else a
  // failed commit the reader owes (TakeForDisconnect).
  std::exception_ptr OwnerDisconnects() noexcept;
  // The read leaves its owner (the command moves to another connection).
  void Forget() noexcept;
  // The owner connection goes: nothing more is asked of it.
  void OwnerGone() noexcept;

  // ---- where its rows live
  // After the execution: stmt's rows not yet received live on `used` (a
  // cursor or portal, or the rest of a result sent whole), in the
  // transaction and session its account says.
  void Opened(TPgSQLConnection* used, const TPgSQLStatement* stmt);
  // Its rows are all received (or came whole): none is left on the server.
  void RowsEnded() noexcept { FScope = {}; }
  // They are left in a cursor or portal of the connection's own session.
  bool CursorOfOwnSession() const noexcept;
  // What ended them, as a message (none: they may be read on): the
  // cursor's transaction, a CLOSE ALL or DISCARD ALL, the session lost or
  // closed. What the account cannot tell, the server is asked (pg_cursors)
  // when ask; without, the cursor counts as open.
  const char16_t* RowsGone(TPgSQLConnection* used, TPgSQLStatement* stmt, bool ask) {
    return FScope.Connection ? ScopeEnd(used, stmt, ask) : nullptr;
  }

  // ---- its failure
  // The first failure stays; told: a call reports it now; commit: it is the
  // failed commit of its transaction, which Disconnect tells when no call
  // told it.
  void Fail(std::exception_ptr failure, bool told = false, bool commit = false) noexcept;
  bool Failed() const noexcept { return FFailure != nullptr; }
  // Reports the failure (it counts as told).
  [[noreturn]] void RaiseFailure();
  // The failure when its reader told it no call yet: for the close, which
  // tells it then.
  std::exception_ptr TakeUntold() noexcept {
    if (!FFailure || FTold) return nullptr;
    FTold = true;
    return FFailure;
  }
  // A failed commit its reader told no call yet, nor Disconnect: for
  // Disconnect, which tells it once (the reader still tells it).
  std::exception_ptr TakeForDisconnect() noexcept {
    if (!FFailure || FTold || !FCommit || FToldByDisconnect) return nullptr;
    FToldByDisconnect = true;
    return FFailure;
  }
  // The reader goes: a failed commit nothing told is owed to `to`'s
  // Disconnect.
  void OweUntold(TPgSQLConnection* to) noexcept;
  // A new execution or the close: the failure and the rows are forgotten
  // (the session, its transaction and its owner stay).
  void Reset() noexcept {
    FScope = {};
    if (FFailure) FFailure = nullptr;
    FTold = false;
    FCommit = false;
    FToldByDisconnect = false;
  }

private:
  void EndTransaction(bool commit);
  const char16_t* ScopeEnd(TPgSQLConnection* used, TPgSQLStatement* stmt, bool ask);

  TPgSQLConnection* FOwner = nullptr;    // whose cursor session it took
  TPgSQLConnection* FSession = nullptr;  // the cursor session taken
  uint64_t FSessionNumber = 0;
  uint64_t FTransaction = 0;  // its own transaction there (0: none open)
  bool FOnSession = false;
  struct {
    const TPgSQLConnection* Connection = nullptr;  // none: no rows left on the server
    uint64_t Session = 0;
    uint64_t Transaction = 0;  // 0: the session's, for a result sent whole or a WITH HOLD cursor past its transaction
    uint64_t Ends = 0;         // the account's ends when the cursor was last known open
    uint64_t Commits = 0;      // ... and its commits
    uint64_t Closes = 0;       // the session's CLOSE ALL and DISCARD ALL so far
    bool OnServer = false;     // a cursor or portal holds them
    bool Hold = false;
  } FScope;
  std::exception_ptr FFailure;
  bool FTold = false;
  bool FCommit = false;
  bool FToldByDisconnect = false;
};

}  // namespace kw
