#include "PostgreSql/Provider/PgKeptRows.h"

#include <algorithm>
#include <utility>

namespace kw {

std::exception_ptr TPgKeptRows::Keep(TPgSQLProtocol& protocol, TPgSQLStatement& stmt, TFetchFieldProc proc,
                                     const std::function<void(const TPgSQLStatement&)>& checkNext) {
  // Each fetch fills a block or ends the result; rows stored before a
  // failure are kept, the failure comes after them.
  const size_t kept = FBlocks.size();
  std::exception_ptr failure;
  try {
    while (protocol.RowsPending(&stmt)) {
      if (protocol.HasMoreResultSets()) checkNext(stmt);
      FBlocks.push_back(FOwner.NewSpareBlock());
      TBlockHeader* block = FBlocks.back();
      block->UsedItems = static_cast<uint16_t>(protocol.FetchStmt(&stmt, block->ItemCount, block, proc));
    }
  } catch (const EPgError& e) {
    if (e.IsFatalError()) throw;
    failure = std::current_exception();
  } catch (const Exception&) {
    failure = std::current_exception();
  }
  if (stmt.FPendingFailure) failure = std::exchange(stmt.FPendingFailure, nullptr);
  // Rows of an exchange refused whole are held here still: none is handed on.
  if (stmt.FAnswers.RowsRefused) {
    for (size_t i = kept; i < FBlocks.size(); ++i) FOwner.FreeSpareBlock(FBlocks[i]);
    FBlocks.resize(kept);
  }
  // A cursor's block may be followed by more: the server is asked again.
  FEnded = !failure && (stmt.FFetchAll || stmt.FStatementID.empty());
  return failure;
}

bool TPgKeptRows::Take(TBlockHeader* block, int32_t& rowsObtained) {
  while (rowsObtained < block->ItemCount && FFirst < FBlocks.size()) {
    TBlockHeader* from = FBlocks[FFirst];
    const int32_t n = std::min<int32_t>(from->UsedItems - FTaken, block->ItemCount - rowsObtained);
    for (int32_t i = 0; i < n; ++i)
      FOwner.MoveRecord(FOwner.Blocks().BlockItem(from, FTaken + i),
                        FOwner.Blocks().BlockItem(block, rowsObtained + i));
    rowsObtained += n;
    FTaken += n;
    if (FTaken < from->UsedItems) break;
    FOwner.FreeSpareBlock(from);
    ++FFirst;
    FTaken = 0;
  }
  if (FFirst < FBlocks.size()) return false;
  const bool ended = FEnded;
  Drop();
  return ended;
}

void TPgKeptRows::Drop() noexcept {
  for (size_t i = FFirst; i < FBlocks.size(); ++i) FOwner.FreeSpareBlock(FBlocks[i]);
  FBlocks.clear();
  FFirst = 0;
  FTaken = 0;
  FEnded = false;
}

}  // namespace kw
