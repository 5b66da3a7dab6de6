// Fast-path function calls and the large-object functions built on them;
// COPY FROM STDIN and the cancel request are the other facilities of
// PgFastPath.cpp (operations of the protocol classes, PgProtocolBase.h).
#pragma once

#include <cstdint>
#include <vector>

namespace kw {

// One fast-path argument or result.
struct TPgSQLFuncParam {
  bool IsNull = false;
  int32_t Size = 0;
  uint8_t DataType = 0;  // 0 integer, 1 bytes
  int32_t VInteger = 0;
  void* VPointer = nullptr;
  // For a bytes result: the capacity of VPointer; a longer value is refused.
  int32_t Capacity = 0;
};
using TPgSQLFuncParams = std::vector<TPgSQLFuncParam>;

// OIDs of the server's large-object functions (0 when the server lacks one).
class TPgSQLLargeObjectsAPI {
public:
  int32_t lo_creat = 0, lo_create = 0, lo_open = 0, lo_write = 0, lo_read = 0, lo_lseek = 0, lo_tell = 0, lo_close = 0,
          lo_unlink = 0;
};

}  // namespace kw
