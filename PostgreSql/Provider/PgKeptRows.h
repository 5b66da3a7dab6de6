// The rows of a reader's result that are read ahead of the reader: when
// another exchange needs the session while rows of a result read block by
// block are still arriving, the reader first takes the rest of them into
// blocks of its own layout, and hands them on before it asks the session
// again; then the failure their reading met, or the end of the result when
// they were its rest. They outlive the session and the statement (a
// Disconnect, a reconnect).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "Common/Provider/CRRecordSet.h"
#include "PostgreSql/Protocol/PgSQLProtocol.h"

namespace kw {

class TPgKeptRows {
public:
  explicit TPgKeptRows(TCRRecordSet& owner) noexcept : FOwner(owner) {}
  ~TPgKeptRows() { Drop(); }
  TPgKeptRows(const TPgKeptRows&) = delete;
  TPgKeptRows& operator=(const TPgKeptRows&) = delete;

  // Rows, or the failure or end they came with, are kept that the reader
  // has not taken yet.
  bool Any() const noexcept { return FFirst < FBlocks.size() || FFailure; }
  // Reads the rest of stmt's pending result into kept blocks, through proc
  // (which stores a row into the block it is given); before a further
  // result of the text is read on, checkNext may refuse it. A failure of
  // the session itself is raised; any other is kept for after the rows.
  void Keep(TPgSQLProtocol& protocol, TPgSQLStatement& stmt, TFetchFieldProc proc,
            const std::function<void(const TPgSQLStatement&)>& checkNext);
  // Moves kept rows into block from rowsObtained on, while it has room
  // (their values move with them). When none are left to move, the failure
  // their reading met is raised; true when the result ended with them.
  bool Take(TBlockHeader* block, int32_t& rowsObtained);
  // A failure to raise after the kept rows (and those the reader holds).
  void KeepFailure(std::exception_ptr failure) noexcept {
    if (!FFailure) FFailure = std::move(failure);
  }
  // Drops what is kept; the failure their reading met, when it was not
  // raised yet, is returned (a reader closed early still hears of it).
  std::exception_ptr Drop() noexcept;

private:
  TCRRecordSet& FOwner;
  std::vector<TBlockHeader*> FBlocks;
  size_t FFirst = 0;   // the first block not yet taken whole
  int32_t FTaken = 0;  // its rows taken already
  std::exception_ptr FFailure;
  bool FEnded = false;  // the rows were the rest of a result sent whole
};

}  // namespace kw
