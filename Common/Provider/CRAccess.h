// Data-access core: the shared vocabulary of the abstract provider classes
// (connection, transaction, command, record set) and their object model.
//
// Object model (applies to every class of the provider families):
// - Construction is two-phase. The constructor only sets fields; a virtual
//   Init() then does what needs the subclass's virtual operations (the
//   connection's internal transaction, the record set's command, ...).
//   Create objects through CRCreate<T>(args...), which runs both phases; a
//   subclass's Init() calls its base's Init() first.
// - Teardown: a base destructor never calls virtual operations. The most
//   derived class closes itself (Disconnect, Close) in its own destructor;
//   the base destructors then free what they own.
// - "Class references" are factories: a connection names its command,
//   record-set and transaction kinds through GetCommandClass() and friends,
//   which return small records of factory functions and class operations.
// - Operations a subclass may leave alone raise ENotSupportedError naming the
//   operation instead of being pure virtual.
// - Method pointers of the callbacks are std::function; unset means empty.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "Common/RowStore/DAConsts.h"
#include "Common/Runtime/CRSQLText.h"
#include "Platform/SysUtils.h"
#include "Platform/Variant.h"

namespace kw {

class TCRConnection;
class TCRTransaction;
class TCRCommand;
class TCRRecordSet;
class TSQLInfo;
class TParamDesc;

enum TCRIsolationLevel : int32_t {
  ilReadCommitted = 0,
  ilReadUnCommitted = 1,
  ilRepeatableRead = 2,
  ilIsolated = 3,
  ilSnapshot = 4,
  ilCustom = 5,
};

enum TCursorState : int32_t {
  csInactive,
  csOpen,
  csParsed,
  csPrepared,
  csBound,
  csExecuteFetchAll,
  csExecuting,
  csExecuted,
  csFetching,
  csFetchingAll,
  csFetched,
};

enum TCommandType : int32_t { ctUnknown, ctStatement, ctCursor };

// Callback kinds.
using TErrorProc = std::function<void(const Exception& e, bool& fail, bool& reconnect, int32_t reconnectAttempt)>;
using TInfoMessageProc = std::function<void(const Exception& e)>;
using TReconnectProc = std::function<void()>;
using TBoolProc = std::function<void(bool value)>;
using TCRErrorProc = std::function<void(const Exception& e, bool& fail)>;

// Raised by an operation a subclass was expected to provide.
[[noreturn]] void RaiseAbstractError(const char* operation);

// Two-phase construction: the object, then its Init().
template <class T, class... Args>
std::unique_ptr<T> CRCreate(Args&&... args) {
  auto obj = std::make_unique<T>(std::forward<Args>(args)...);
  obj->Init();
  return obj;
}

}  // namespace kw
