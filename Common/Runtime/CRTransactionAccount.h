// The account of one session's transaction (each connection object keeps
// its own; one that shares another's session reads that one's), in one
// place for all who ask: transaction handles, the provider transaction,
// server cursors and portals, large-object descriptors. It holds what the
// server last said (the status of each ReadyForQuery: idle, in a
// transaction, in a failed one; a protocol that reports none has its status
// set from the statements that ran), numbers the sessions the connection
// opened, and numbers the transactions: the number moves on at each edge
// between idle and in a transaction, when a session opens and when one
// ends. A number taken while in a transaction names that transaction; once
// the number has moved on, the transaction has ended. A session that goes
// away by itself inside a transaction leaves that transaction lost (the
// server rolled it back) until a rollback ends it. Nothing else keeps a
// copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kw {

class TTransactionAccount {
public:
  // ---- what the server says (the session's protocol object)
  // A ReadyForQuery status: 'I' idle, 'T' in a transaction, 'E' in a failed
  // one.
  void ReportStatus(char status) noexcept {
    if ((status == 'I') != (FStatus == 'I')) ++FNumber;
    FStatus = status;
  }
  // A COMMIT, ROLLBACK (also to a savepoint, or the server's answer to the
  // COMMIT of a failed transaction) or PREPARE TRANSACTION completed. The
  // status cannot tell those that leave the session in a transaction (to a
  // savepoint, chained in SQL text): Ends counts them all, Commits those
  // answered COMMIT or PREPARE TRANSACTION (which ended a transaction; a
  // ROLLBACK may have gone to a savepoint only).
  void ReportEnd(bool commit) noexcept {
    ++FEnds;
    if (commit) ++FCommits;
  }

  // ---- the sessions (the connection)
  // A session opened: Session() moves on.
  void SessionOpened() noexcept;
  // The session went away by itself: an open transaction is lost.
  void SessionLost() noexcept;
  // The caller closed the session: an open or lost transaction ends with it.
  void SessionClosed() noexcept;
  // A rollback ended the lost transaction (the server had rolled it back).
  void EndLost() noexcept { FLost = 0; }
  // The caller holds the open transaction n by a handle of its own: should
  // it end with its session, FateOf tells so (for the last kRemembered of
  // the transactions held this way).
  void Hold(uint64_t n) noexcept {
    if (n == FNumber && FStatus != 'I') FHeld = n;
  }

  // ---- reading
  char Status() const noexcept { return FStatus; }
  bool InTransaction() const noexcept { return FStatus != 'I'; }
  bool Lost() const noexcept { return FLost != 0; }
  uint64_t Number() const noexcept { return FNumber; }
  // The session opened last (0: none yet); what was made in an earlier one
  // went with it.
  uint64_t Session() const noexcept { return FSession; }
  uint64_t Ends() const noexcept { return FEnds; }
  uint64_t Commits() const noexcept { return FCommits; }
  // What became of the transaction that had number n.
  enum class TFate : uint8_t {
    Open,
    Lost,
    Ended,             // committed, rolled back, by whatever statement
    EndedWithSession,  // held, and the caller closed its session (the server rolled it back)
  };
  TFate FateOf(uint64_t n) const noexcept;
  // Session s went away by itself (of the last kRemembered that did), not
  // closed by the caller.
  bool SessionWasLost(uint64_t s) const noexcept;
  // How many of the last held transactions that ended with their session
  // FateOf tells apart as EndedWithSession: as many as a caller keeps
  // handles of its last transactions.
  static constexpr size_t kRemembered = 16;

private:
  char FStatus = 'I';
  uint64_t FNumber = 1;
  uint64_t FEnds = 0;
  uint64_t FCommits = 0;
  uint64_t FLost = 0;  // the lost transaction's number, 0 none
  uint64_t FHeld = 0;  // the last transaction held (Hold), 0 none
  uint64_t FSession = 0;
  std::array<uint64_t, kRemembered> FClosed{};
  size_t FClosedNext = 0;
  std::array<uint64_t, kRemembered> FLostSessions{};
  size_t FLostNext = 0;
};

}  // namespace kw
