// Every export that takes a handle, called on a handle the test gives with
// arguments that are harmless where the handle is of a kind the export
// takes, and the kinds each one takes: the table of the tests of answers to
// null, forged, closed and wrong-kind handles.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DbxClient.h"

namespace kwtest {

// Handle kinds, one bit each.
enum DbxHandleKind : uint32_t {
  hkDriver = 1u << 0,
  hkConnection = 1u << 1,
  hkCommand = 1u << 2,
  hkMetaData = 1u << 3,  // a command of type "Dbx.MetaData"
  hkReader = 1u << 4,
  hkClosedReader = 1u << 5,  // a reader its caller closed
  hkTransaction = 1u << 6,
};
constexpr uint32_t hkEveryKind = (1u << 7) - 1;

struct DbxExportCall {
  std::string Name;
  uint32_t Takes;  // the kinds the export works on
  std::function<DBXResult(DBXHandle)> Call;
  // What a live handle of another kind answers (a reader its caller closed
  // answers DBXErrInvalidHandle everywhere).
  DBXResult OtherKinds = DBXErrInvalidHandle;
};

// The table; the buffers its calls write into live as long as it.
class DbxExportCalls {
public:
  explicit DbxExportCalls(const dbxclient::DbxApi& api);
  DbxExportCalls(const DbxExportCalls&) = delete;
  DbxExportCalls& operator=(const DbxExportCalls&) = delete;
  const std::vector<DbxExportCall>& Calls() const { return FCalls; }

private:
  const dbxclient::DbxApi FApi;
  char16_t FText[64] = {};
  uint8_t FBuf[64] = {};
  int64_t FN = 0;
  int32_t FIsNull = 0;
  DBXHandle FOut = nullptr;
  TBcd FBcd{};
  TSQLTimeStamp FTs{};
  TSQLTimeStampOffset FTso{};
  std::vector<DbxExportCall> FCalls;
};

}  // namespace kwtest
