#include "Common/Runtime/CRTransactionAccount.h"

namespace kw {

void TTransactionAccount::SessionOpened() noexcept {
  FStatus = 'I';
  ++FNumber;
}

void TTransactionAccount::SessionLost() noexcept {
  if (FStatus == 'I') return;
  FLost = FNumber;
  FStatus = 'I';
  ++FNumber;
}

void TTransactionAccount::SessionClosed() noexcept {
  if (FStatus != 'I') {
    FClosed = FNumber;
    FStatus = 'I';
    ++FNumber;
  } else if (FLost != 0) {
    FClosed = FLost;
  }
  FLost = 0;
}

TTransactionAccount::TFate TTransactionAccount::FateOf(uint64_t n) const noexcept {
  if (n == FNumber && FStatus != 'I') return TFate::Open;
  if (n != 0 && n == FLost) return TFate::Lost;
  if (n != 0 && n == FClosed) return TFate::EndedWithSession;
  return TFate::Ended;
}

}  // namespace kw
