// The rows of a reader's result that are read ahead of the reader: when
// another exchange needs the session while rows of a result read block by
// block are still arriving, the reader first takes the rest of them into
// blocks of its own layout, and hands them on before it asks the session
// again; then the failure their reading met (the read's, TPgRead), or the
// end of the result when they were its rest. They outlive the session and
// the statement (a Disconnect, a reconnect).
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

  // Rows are kept that the reader has not taken yet.
  bool Any() const noexcept { return FFirst < FBlocks.size(); }
  // Reads the rest of stmt's pending result into kept blocks, through proc
  // (which stores a row into the block it is given); before a further
  // result of the text is read on, checkNext may refuse it. A failure of
  // the session itself is raised; any other is returned, the reader's
  // after the rows.
  std::exception_ptr Keep(TPgSQLProtocol& protocol, TPgSQLStatement& stmt, TFetchFieldProc proc,
                          const std::function<void(const TPgSQLStatement&)>& checkNext);
  // Moves kept rows into block from rowsObtained on, while it has room
  // (their values move with them); true when the result ended with them.
  bool Take(TBlockHeader* block, int32_t& rowsObtained);
  void Drop() noexcept;

private:
  TCRRecordSet& FOwner;
  std::vector<TBlockHeader*> FBlocks;
  size_t FFirst = 0;    // the first block not yet taken whole
  int32_t FTaken = 0;   // its rows taken already
  bool FEnded = false;  // the rows were the rest of a result sent whole
};

}  // namespace kw
