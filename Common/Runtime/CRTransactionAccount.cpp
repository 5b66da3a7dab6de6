/*
 * Numbers transactions and records how each ended, so a caller holding a number can ask FateOf
 * whether it is open, lost, ended with its session, or simply ended. FStatus 'I' means the current
 * number is not open. The lost-session and closed-number rings keep a fixed count of recent
 * entries and overwrite the oldest.
 */
#include "Common/Runtime/CRTransactionAccount.h"

namespace kw {

void TTransactionAccount::SessionOpened() noexcept {
  FStatus = 'I';
  ++FNumber;
  ++FSession;
}

void TTransactionAccount::SessionLost() noexcept {
  // A session enters the ring at most once, and session 0 never does.
  if (FSession != 0 && !SessionWasLost(FSession)) {
    FLostSessions[FLostNext] = FSession;
    FLostNext = (FLostNext + 1) % FLostSessions.size();
  }
  if (FStatus == 'I') return;
  FLost = FNumber;
  FStatus = 'I';
  ++FNumber;
}

void TTransactionAccount::SessionClosed() noexcept {
  uint64_t ended = FLost;
  if (FStatus != 'I') {
    ended = FNumber;
    FStatus = 'I';
    ++FNumber;
  }
  // Only a held transaction is asked after; a transaction begun as SQL
  // text takes no place from one.
  if (ended != 0 && ended == FHeld) {
    FClosed[FClosedNext] = ended;
    FClosedNext = (FClosedNext + 1) % FClosed.size();
  }
  FLost = 0;
}

TTransactionAccount::TFate TTransactionAccount::FateOf(uint64_t n) const noexcept {
  if (n == FNumber && FStatus != 'I') return TFate::Open;
  if (n != 0 && n == FLost) return TFate::Lost;
  for (const uint64_t closed : FClosed)
    if (n != 0 && n == closed) return TFate::EndedWithSession;
  return TFate::Ended;
}

bool TTransactionAccount::SessionWasLost(uint64_t s) const noexcept {
  for (const uint64_t lost : FLostSessions)
    if (s != 0 && s == lost) return true;
  return false;
}

}  // namespace kw
