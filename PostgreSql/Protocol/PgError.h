// Server errors and notices: the exception that carries one report, the list
// of notices handed to the owner, and the parsing of old-style error texts.
#pragma once

#include <cstdint>
#include <functional>

#include "Common/Runtime/CRTypes.h"

namespace kw {

enum class TPgSeverity : uint8_t {
  sError = 0,
  sFatal = 1,
  sPanic = 2,
  sWarning = 3,
  sNotice = 4,
  sDebug = 5,
  sInfo = 6,
  sLog = 7,
  sUnknown = 8
};

// Severity of a server word ("ERROR", "FATAL", ...); exact match, else sUnknown.
TPgSeverity PgSeverityFromWord(std::string_view word);

class EPgError : public ECRError {
public:
  EPgError(TPgSeverity severity, UString msg);
  // ErrorCode is a system error number; its decimal text becomes the SQLSTATE field.
  EPgError(TPgSeverity severity, int32_t errorCode, UString msg);
  // Full server report; ErrorCode() is the SQLSTATE read as a decimal number, or 0.
  EPgError(TPgSeverity severity, UString sqlState, UString msg, UString detailMsg, UString hint, UString callStack,
           UString fileName, UString procedureName, int32_t position, int32_t lineNumber);

  TPgSeverity Severity() const noexcept { return FSeverity; }
  // SQLSTATE as sent ("42P01"), or the decimal text of a system error number.
  const UString& SqlState() const noexcept { return FErrorCodeText; }
  const UString& DetailMsg() const noexcept { return FDetailMsg; }
  const UString& Hint() const noexcept { return FHint; }
  const UString& CallStack() const noexcept { return FCallStack; }
  const UString& FileName() const noexcept { return FFileName; }
  const UString& ProcedureName() const noexcept { return FProcedureName; }
  int32_t Position() const noexcept { return FPosition; }
  int32_t LineNumber() const noexcept { return FLineNumber; }
  bool IsFatalError() const noexcept { return FSeverity == TPgSeverity::sFatal || FSeverity == TPgSeverity::sPanic; }

private:
  TPgSeverity FSeverity;
  UString FErrorCodeText;
  UString FDetailMsg;
  UString FHint;
  UString FCallStack;
  UString FFileName;
  UString FProcedureName;
  int32_t FPosition = 0;
  int32_t FLineNumber = 0;
};

// Owning list of notices, in arrival order.
class TPgErrors : public TCRObjectList<EPgError> {
public:
  EPgError* GetError(int32_t index) const { return Items(index); }
  EPgError* Errors(int32_t index) const { return Items(index); }
};

// Handlers the owner of a protocol object installs.
using TPgProtocolNoticeEvent = std::function<void(TPgErrors& errors)>;
using TPgProtocolNotificationEvent = std::function<void(const UString& name, int32_t pid, const UString& payLoad)>;

// An error of the old text form ("FATAL:  message"): severity from the word
// before the first ':' (sError without one), the message trimmed.
EPgError* ParseOldStyleError(UStringView text);

}  // namespace kw
