// Server errors and notices: the exception that carries one report with every
// field the server sent, what kind of failure it is, the list of notices
// handed to the owner, and the parsing of both report formats (the field list
// of protocol 3.0 and the old single text).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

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

// What failed: the server reported it, the connection broke, the server broke
// the protocol, or the client refused to go on.
enum class TPgErrorKind : uint8_t {
  ekServer = 0,     // an ErrorResponse or NoticeResponse (also the old text form)
  ekTransport = 1,  // a failed read or write, a timeout, the peer closed the connection
  ekProtocol = 2,   // the server sent what the protocol does not allow
  ekClient = 3,     // refused on this side (SSL policy, authentication, limits, COPY)
};

// Severity of a server word ("ERROR", "FATAL", ...); exact match, else sUnknown.
TPgSeverity PgSeverityFromWord(std::string_view word);

// Every field of an ErrorResponse or NoticeResponse; absent fields stay empty
// or 0.
struct TPgErrorFields {
  UString SeverityText;          // 'S' (may be localized)
  UString SeverityWord;          // 'V' (never localized; servers from 9.6)
  UString SqlState;              // 'C'
  UString Message;               // 'M' (an EPgError's is its Message())
  UString Detail;                // 'D'
  UString Hint;                  // 'H'
  int32_t Position = 0;          // 'P': 1-based character position in the statement
  int32_t InternalPosition = 0;  // 'p': position in InternalQuery
  UString InternalQuery;         // 'q': an internally generated command that failed
  UString Where;                 // 'W': context, call stack
  UString SchemaName;            // 's'
  UString TableName;             // 't'
  UString ColumnName;            // 'c'
  UString DataTypeName;          // 'd'
  UString ConstraintName;        // 'n'
  UString FileName;              // 'F': source file of the server
  int32_t LineNumber = 0;        // 'L'
  UString Routine;               // 'R'

  // Stores one field of the 3.0 format (code and UTF-16 value); unknown codes
  // are ignored. Position and line numbers that are not numbers give 0.
  void Set(char code, UString value);
  // The severity the fields give: 'V' over 'S'; an unknown word is sError,
  // or sFatal with SQLSTATE 28000.
  TPgSeverity Severity() const;
};

class EPgError : public ECRError {
public:
  // A client-side refusal (kind ekClient).
  EPgError(TPgSeverity severity, UString msg);
  // A transfer failure (kind ekTransport); errorCode is the system error number
  // and its decimal text becomes the SQLSTATE field.
  EPgError(TPgSeverity severity, int32_t errorCode, UString msg);
  EPgError(TPgErrorKind kind, TPgSeverity severity, UString msg, int32_t errorCode = 0);
  // A server report (kind ekServer); ErrorCode() is the SQLSTATE read as a
  // decimal number, or 0.
  EPgError(TPgSeverity severity, TPgErrorFields fields);
  EPgError(TPgSeverity severity, UString sqlState, UString msg, UString detailMsg, UString hint, UString callStack,
           UString fileName, UString procedureName, int32_t position, int32_t lineNumber);

  TPgErrorKind Kind() const noexcept { return FKind; }
  bool IsServerError() const noexcept { return FKind == TPgErrorKind::ekServer; }
  TPgSeverity Severity() const noexcept { return FSeverity; }
  bool IsFatalError() const noexcept { return FSeverity == TPgSeverity::sFatal || FSeverity == TPgSeverity::sPanic; }
  // Every field as the server sent it, but the message (Message(): a
  // message of megabytes is held once).
  const TPgErrorFields& Fields() const noexcept { return *FFields; }
  // SQLSTATE as sent ("42P01"), or the decimal text of a system error number.
  const UString& SqlState() const noexcept { return FFields->SqlState; }
  const UString& DetailMsg() const noexcept { return FFields->Detail; }
  const UString& Hint() const noexcept { return FFields->Hint; }
  const UString& CallStack() const noexcept { return FFields->Where; }
  const UString& FileName() const noexcept { return FFields->FileName; }
  const UString& ProcedureName() const noexcept { return FFields->Routine; }
  int32_t Position() const noexcept { return FFields->Position; }
  int32_t LineNumber() const noexcept { return FFields->LineNumber; }
  int32_t InternalPosition() const noexcept { return FFields->InternalPosition; }
  const UString& InternalQuery() const noexcept { return FFields->InternalQuery; }
  const UString& SchemaName() const noexcept { return FFields->SchemaName; }
  const UString& TableName() const noexcept { return FFields->TableName; }
  const UString& ColumnName() const noexcept { return FFields->ColumnName; }
  const UString& DataTypeName() const noexcept { return FFields->DataTypeName; }
  const UString& ConstraintName() const noexcept { return FFields->ConstraintName; }
  // Read with the result of a statement marked sensitive
  // (TPgSQLStatement::FSensitive), whenever that was; copies keep it.
  bool Sensitive() const noexcept { return FSensitive; }
  void MarkSensitive() noexcept { FSensitive = true; }

private:
  TPgErrorKind FKind;
  TPgSeverity FSeverity;
  // Shared by copies, as the message is.
  std::shared_ptr<const TPgErrorFields> FFields;
  bool FSensitive = false;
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

class TPgSQLNet;
// Reads the fields of an ErrorResponse or NoticeResponse body (3.0) up to
// its terminating 0 byte. A body without a message says what is known of it,
// as an error's or (notice) a notice's.
std::unique_ptr<EPgError> PgReadErrorFields(TPgSQLNet& net, bool notice = false);
// Reads the rest of an old server's error text whose first four bytes
// ("FATA") were read where a 3.0 length was expected.
std::unique_ptr<EPgError> PgReadOldStyleErrorRest(TPgSQLNet& net);

// An error of the old text form ("FATAL:  message"): severity from the word
// before the first ':' (sError without one), the message trimmed.
std::unique_ptr<EPgError> ParseOldStyleError(UStringView text);

// The server answered a COMMIT (END, COMMIT AND CHAIN, PREPARE TRANSACTION)
// with ROLLBACK: the transaction had failed.
extern const char16_t SCommitRolledBack[];

}  // namespace kw
