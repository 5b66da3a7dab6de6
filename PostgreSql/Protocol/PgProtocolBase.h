// The protocol object shared by protocol versions 3.0 (PgSQLProtocol.h) and
// 2.0 (PgSQLProtocol20.h): its state and the roads both versions take. Its
// operations are implemented by concern: PgStartup.cpp (connect, SSL,
// authentication), PgMessageLoop.cpp (loop, simple query, rows),
// PgFastPath.cpp (fast path, large objects, COPY, cancel) and
// PgProtocolBase.cpp (the rest).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Common/Net/CRSSLOptions.h"
#include "Common/Net/CRVio.h"
#include "Common/Runtime/CRSQLText.h"
#include "Common/Runtime/CRTransactionAccount.h"
#include "Common/Runtime/CRTypes.h"
#include "PostgreSql/Protocol/PgError.h"
#include "PostgreSql/Protocol/PgFastPath.h"
#include "PostgreSql/Protocol/PgMessageLoop.h"
#include "PostgreSql/Protocol/PgMessages.h"
#include "PostgreSql/Protocol/PgSQLNet.h"
#include "PostgreSql/Protocol/PgStartup.h"

namespace kw {

enum TPgProtocolState : uint8_t {
  psNone = 0,
  psError = 1,
  psAuthenticating = 2,
  psAuthenticated = 3,
  psBackendParemeters = 4,
  psIsReadyForQuery = 5,
  psStmtPreparing = 6,
  psStmtBinding = 7,
  psStmtExecuting = 8,
  psStmtFetching = 9,
  psFunctionExecuting = 10,
  psFunctionExecuted = 11,
  psCopyIn = 12
};

// Portals and statements (Statement true) to close with the next exchange,
// each once, in the order queued. A set beside the list keeps queuing
// constant-time: freeing n commands queues 2n closes.
class TPgQueuedCloses {
public:
  struct TClose {
    UString Name;
    bool Statement;
    bool operator==(const TClose&) const = default;
  };
  // False when that close is queued already.
  bool Add(const UString& name, bool statement);
  void Clear() noexcept;
  bool Empty() const noexcept { return FOrder.empty(); }
  std::vector<TClose>::const_iterator begin() const noexcept { return FOrder.begin(); }
  std::vector<TClose>::const_iterator end() const noexcept { return FOrder.end(); }

private:
  struct THash {
    size_t operator()(const TClose& c) const noexcept { return std::hash<UString>{}(c.Name) * 2 + c.Statement; }
  };
  std::vector<TClose> FOrder;
  std::unordered_set<TClose, THash> FQueued;
};

class TPgSQLProtocol {
public:
  virtual ~TPgSQLProtocol();
  TPgSQLProtocol(const TPgSQLProtocol&) = delete;
  TPgSQLProtocol& operator=(const TPgSQLProtocol&) = delete;

  // ---- connection
  // The SSL policy and files (owned by the caller) for Connect and RequestCancel.
  // verify-ca checks the server's chain, verify-full also its host name.
  void SetSSLOptions(_TSSLMode sslMode, const TSSLOptions* sslOptions);
  void Connect(const UString& server, int32_t port, int32_t connectionTimeout, const UString& database,
               const UString& userName, const UString& password, const UString& applicationName, TIPVersion ipVersion);
  // With true (before Connect), the connection timeout also bounds the
  // statements the caller runs to set the session up after Connect, until
  // EndSetUp.
  void SetSetUpWithinTimeout(bool value) { FSetUpWithinTimeout = value; }
  void EndSetUp();
  // A read or write that ran into the connect's deadline, and what it says
  // instead: "Connection timed out after N s while the server was <step>".
  bool IsConnectTimeOut(const EPgError& e) const;
  EPgError ConnectTimeOutError(const char16_t* step) const;
  void Disconnect();
  bool Connected() const;
  // What Connect was given and the backend key it received; written under a
  // lock because RequestCancel reads them from another thread.
  int32_t GetBackendPID() const;
  int32_t GetBackendKey() const;
  UString Server() const;
  int32_t Port() const;
  int32_t ConnectionTimeout() const;
  UString GetServerParameter(UStringView name) const;
  void SetTimeout(int32_t value);
  void SetUseUnicode(bool value) { FNet->SetUseUnicode(value); }
  // Asks the server, on a second connection, to cancel the running statement.
  // Safe to call from another thread.
  void RequestCancel();

  // ---- message writing and the loop
  virtual void BeginMessage(char type);
  virtual void EndMessage();
  virtual void FlushMessages();
  // Processes messages until one says stop (see the loop's rules).
  void ProcessMessageQueue(char messageType = 0, bool whileType = false, bool listen = false);
  void TerminateMessageLoop();

  // ---- statements
  // Runs sql (UTF-8) as one simple query.
  virtual void ExecuteStmt(TPgSQLStatement* stmt, std::string_view sql, TParsedSQLType sqlType);
  void ExecuteStmt(TPgSQLStatement* stmt, const UString& sql, TParsedSQLType sqlType) {
    ExecuteStmt(stmt, std::string_view(Utf16ToUtf8(sql)), sqlType);
  }
  virtual int32_t FetchStmt(TPgSQLStatement* stmt, int32_t rows, void* fetchBlock, TFetchFieldProc fetchFieldProc);
  // Closes the statement's server cursor or portal: with a CLOSE (2.0) or
  // with the next exchange (3.0).
  virtual void CloseStmt(TPgSQLStatement* stmt);
  virtual void PrepareStmt(TPgSQLStatement* stmt, const UString& sql, TParsedSQLType sqlType,
                           const std::vector<int32_t>& paramTypes);
  virtual void UnPrepareStmt(TPgSQLStatement* stmt);
  virtual void BindPreparedStmt(TPgSQLStatement* stmt, TBindParamProc bindParamProc);
  virtual void ExecutePreparedStmt(TPgSQLStatement* stmt);
  virtual void BindExecutePreparedStmt(TPgSQLStatement* stmt, TBindParamProc bindParamProc);
  virtual void Ping(bool wait) = 0;

  TPgSQLItemDescs& DescribeFields(TPgSQLStatement* stmt);
  TPgSQLItemDescs& DescribeParams(TPgSQLStatement* stmt);
  int64_t LastInsertOID(TPgSQLStatement* stmt) const { return stmt->FLastInsertOID; }
  int32_t GetRowsAffected(TPgSQLStatement* stmt) const { return stmt->FRowsAffected; }
  void SetRowsAffected(TPgSQLStatement* stmt, int32_t value) { stmt->FRowsAffected = value; }
  const UString& StatementType(TPgSQLStatement* stmt) const { return stmt->FStmtType; }
  // The account the session reports its transaction to (the connection's,
  // which outlives the session; until one is given, the object's own).
  void SetAccount(TTransactionAccount* account) noexcept { FAccount = account ? account : &FOwnAccount; }
  TTransactionAccount& Account() const noexcept { return *FAccount; }
  bool RowsReturn(TPgSQLStatement* stmt) const { return stmt->FFieldsCount > 0; }
  // The name the session knows the statement's cursor or portal by (as
  // pg_cursors lists it).
  virtual UString CursorName(const TPgSQLStatement* stmt) const { return stmt->FStatementID; }
  bool NoData(TPgSQLStatement* stmt) const { return stmt->FNoData; }
  bool IsVoidFunc(TPgSQLStatement* stmt) const;
  bool HasMoreResultSets() const noexcept { return FHasMoreResultSets; }
  // Call before freeing a statement: rows of it still unread are read away so
  // that no later message is stored into it.
  void DetachStmt(TPgSQLStatement* stmt) noexcept;
  // The reader of stmt's result is done with it: the rows still unread are
  // read away, and the failure the result ended with (met there, or kept
  // for the fetch after the rows already handed on) is raised.
  void EndResult(TPgSQLStatement* stmt);
  // What the session's statements discarded, counted as their commands
  // complete: DEALLOCATE ALL and DISCARD ALL drop its prepared statements,
  // CLOSE ALL and DISCARD ALL its cursors and portals.
  uint64_t CursorsClosed() const noexcept { return FCursorsClosed; }
  // The error is the server's refusal of stmt's prepared statement by its
  // name (SQLSTATE 26000 naming it): the session no longer has it.
  bool NamesPreparedStatement(const EPgError& e, const TPgSQLStatement* stmt) const;
  // stmt was prepared on the server, in this session, and is still there.
  bool PreparedOnServer(const TPgSQLStatement* stmt) const noexcept {
    return stmt->FPrepared && stmt->FNamedIn == FAccount->Session() && stmt->FPreparedAt == FStatementsDropped;
  }
  // The settings values are read by, as TPgSQLStatement::FAnswers
  // notes them.
  static constexpr uint8_t kDateStyle = 1, kTimeZone = 2, kClientEncoding = 4;
  // Where the value codecs tell that a value of the result being read was
  // read by the session's DateStyle or TimeZone (none outside a result).
  bool* ReadBySettingsFlag() noexcept { return FActiveStmt ? &FActiveStmt->FAnswers.ReadUnderSettings : nullptr; }
  // True while rows of stmt's result are still arriving (the loop stopped at
  // one of them).
  bool RowsPending(const TPgSQLStatement* stmt) const noexcept {
    return FProtocolState == psStmtFetching && FActiveStmt == stmt;
  }
  // The rows of stmt's pending result still to fetch, when all of them and
  // its CommandComplete have been received already and they are at most
  // most (3.0); otherwise 0.
  virtual int32_t RowsReceivedToEnd(const TPgSQLStatement*, int32_t) const { return 0; }
  // Names the reader of stmt's pending result: when another exchange needs
  // the session, keeper reads the rest of the rows (FetchStmt) into the
  // reader's store instead of their being read away. Forgotten once the
  // result is no longer pending, or when the reader goes (ForgetRowsKeeper).
  void KeepRowsFor(TPgSQLStatement* stmt, TKeepRowsProc keeper) noexcept;
  void ForgetRowsKeeper(const void* self) noexcept;
  void SetImmediateNotices(bool value) noexcept { FImmediateNotices = value; }
  // Refuses a call from inside a notice or notification handler of the
  // connection (it would use the session under the exchange reading them).
  void CheckNotInHandler() const;

  // ---- fast path and large objects
  virtual void CallServerFunc(int32_t fnOID, const TPgSQLFuncParams& params, TPgSQLFuncParam& result) = 0;
  // Arguments are NULL (nullopt) or 32-bit integers.
  void CallServerFuncInt(int32_t fnOID, const std::vector<std::optional<int32_t>>& args, int32_t& value);
  int32_t lo_create(int32_t mode);
  int32_t lo_open(int32_t oid, int32_t mode);
  int32_t lo_write(int32_t fd, const void* buffer, int32_t count);
  // Reads up to count bytes into buffer, which holds count bytes.
  int32_t lo_read(int32_t fd, void* buffer, int32_t count);
  int32_t lo_lseek(int32_t fd, int32_t offset, int32_t whence);
  int32_t lo_tell(int32_t fd);
  int32_t lo_close(int32_t fd);
  int32_t lo_unlink(int32_t oid);

  // ---- COPY FROM STDIN (valid in psCopyIn only)
  // Starts a CopyData message; the caller writes raw bytes to the result.
  virtual TPgSQLNet& BeginCopyDataBlock();
  virtual void EndCopyDataBlock();
  virtual void PutCopyEnd();
  // Accepts the next COPY FROM STDIN of this connection for the COPY calls
  // above; any other is refused with CopyFail.
  void SetCopyInExpected(bool value) noexcept { FCopyInExpected = value; }

  // ---- state and server facts
  TPgProtocolState ProtocolState() const noexcept { return FProtocolState; }
  void SetProtocolState(TPgProtocolState state, TPgSQLStatement* stmt = nullptr);
  TPgSQLNet& Net() { return *FNet; }

  TStrValueStringList FServerDefaults;
  // standard_conforming_strings as last reported, read on every execution.
  bool FStandardConformingStrings = false;
  // A serial of FServerDefaults, new (process-wide) with every report: what
  // was read from them holds while it stays.
  uint64_t ParameterReport() const noexcept { return FParameterReport; }
  // True while rows are read after another statement of the same simple
  // query text completed (a cursor's DECLARE aside): what that statement
  // changed in the session's settings, the server (from 14 on) reports
  // only at the text's end.
  bool ReportsMayLag() const noexcept { return FReportsMayLag; }
  UString FServerVersionFull;
  UString FServerVersion;
  int32_t FMajorServerVersion = 0;
  int32_t FMinorServerVersion = 0;
  bool FIsRedshiftServer = false;
  uint64_t FStatementsDropped = 0;
  uint64_t FCursorsClosed = 0;
  // The client encoding the session starts with (servers before 8.1 know
  // it by its older name only).
  UString FStartupEncoding = u"UTF8";
  TPgProtocolNoticeEvent FOnNotice;
  TPgProtocolNotificationEvent FOnNotification;
  UString FMessagesCharset;

  // Parses the version word of a "SELECT VERSION()" text into the fields.
  void SetServerVersion(const UString& versionText);

protected:
  TPgSQLProtocol();

  // ---- per-protocol operations
  // Reads the length of a message of this type (3.0), checks it against the
  // type's bound and bounds the body; 0 under 2.0.
  virtual int32_t ReadMessageSize(char type) = 0;
  virtual bool ProcessMessage(char type);
  virtual std::unique_ptr<EPgError> ReadError(bool setErrorState, bool ansiText) = 0;
  virtual void SendStartupMessage(const UString& database, const UString& userName, const UString& applicationName) = 0;
  virtual void SendClearTextPassword(const UString& password) = 0;
  virtual void SendCryptPassword(const UString& password) = 0;
  virtual void SendMD5Password(const UString& userName, const UString& password) = 0;
  virtual void AuthenticateSASL(const std::vector<std::string>& mechanisms, const UString& userName,
                                const UString& password) = 0;
  virtual void ReadRowDescription() = 0;
  virtual void ReadNotification() = 0;
  // One row's values to the fetch routine (none: the row is skipped). After
  // a value it refuses, a 3.0 row is skipped by its length; a 2.0 row has
  // none and is read to its end before the refusal is raised.
  virtual void ReadDataRow(TPgSQLStatement* stmt, int32_t rowNo, void* fetchBlock, TFetchFieldProc fetchFieldProc) = 0;
  virtual void ProcessCommandComplete();
  // Answers a COPY the application did not start.
  virtual void RefuseCopyIn() = 0;
  // A CopyInResponse arrived: enters the COPY state when the application
  // started the COPY through the COPY calls, otherwise refuses it. Returns
  // whether the message loop goes on.
  bool AcceptCopyIn();
  // Reads the body of an Authentication request ('R') after its type byte.
  virtual int32_t ReadAuthCode() = 0;

  // ---- shared helpers
  // The connect road after the target is stored, within the connection
  // timeout; Connect closes on failure.
  void ConnectSession(const UString& database, const UString& userName, const UString& password,
                      const UString& applicationName);
  // Its steps; step names what the server is doing meanwhile.
  void ConnectSteps(const UString& database, const UString& userName, const UString& password,
                    const UString& applicationName, const char16_t*& step);
  void Authenticate(const UString& userName, const UString& password);
  // Reads up to the type byte of the next Authentication request: notices are
  // queued, an error is raised, any other message is refused.
  void AwaitAuthenticationRequest();
  // A NoticeResponse during authentication: queued for the handler.
  void ReadStartupNotice();
  [[noreturn]] void RaiseStartupError();
  static void NegotiateSSL(TPgSQLNet& net, _TSSLMode sslMode);
  std::unique_ptr<TCRVio> CreateVio();
  // Connects; deadline bounds the connect and, until changed, every read and
  // write of the connection.
  static std::unique_ptr<TCRVio> OpenVio(const UString& server, int32_t port, TIPVersion ipVersion, _TSSLMode sslMode,
                                         const TSSLOptions* sslOptions, int32_t timeout,
                                         TVioDeadline deadline = kVioNoDeadline);
  // Whether the connect in progress has run past its deadline.
  bool ConnectDeadlinePassed() const;
  void ReadServerVersion();
  void SimpleQuery(TPgSQLStatement* stmt, std::string_view sql, bool wait);  // sql in UTF-8
  void SimpleQuery(TPgSQLStatement* stmt, const UString& sql, bool wait) {
    SimpleQuery(stmt, std::string_view(Utf16ToUtf8(sql)), wait);
  }
  // Reads away the rest of a result whose rows were left unread; a server
  // error met there is kept for the caller (FDeferredError). With keepRows
  // the result's keeper (KeepRowsFor) first takes what it can.
  void DrainPendingResult(bool keepRows);
  // The statement of the result the loop reads changes.
  void SetActiveStmt(TPgSQLStatement* stmt) noexcept {
    FActiveStmt = stmt;
    FRowsKeeper = {};
  }
  // Starts an exchange: refuses a call from inside the connection's own
  // handlers and a lost connection, reads away an unfinished result and
  // raises an error that result ended with, then writes the queued closes.
  void BeginExchange();
  // Closes portals or cursors (true: prepared statements) by name with the
  // next exchange (3.0): the Closes go ahead of that exchange's messages, in
  // the same write, with a Sync of their own whose answers that exchange
  // reads away first. The rest of stmt's own unfinished result is read away
  // first and the error it ended with raised; another statement's stays
  // for its reader (the next exchange takes it).
  void QueueCloses(const TPgSQLStatement* stmt, std::initializer_list<std::pair<UString, bool>> closes);
  void WriteQueuedCloses();
  // What was written ahead of an exchange is in the send buffer no longer
  // (the write failed before it went out): it is written again next time.
  void UnwriteAhead() noexcept { FClosesWritten = false; }
  // An error the Sync of what went ahead brought (FActiveError): kept for
  // the end of the exchange when the transaction block failed for it,
  // otherwise queued as a notice.
  void HoldCloseError(bool blockFailed);
  // At the exchange's ReadyForQuery: the kept error replaces the error the
  // exchange failed with, or goes to the notice handler when it did not.
  void ReleaseCloseError();
  // The exchange's ReadyForQuery: what its statement's answers said of it
  // becomes the exchange's error: a commit answered ROLLBACK, or a setting
  // its values are read by changed (client_encoding to another encoding;
  // DateStyle or TimeZone when a value was read by them), which refuses the
  // exchange's rows (FAnswers.RowsRefused).
  void EndExchange();
  // Closes the socket and forgets the session (failed connect, disconnect).
  void ResetSession() noexcept;
  // A ParameterStatus: the setting's value as the server now reports it.
  void ReportParameter(const UString& name, const UString& value);
  // The session's client encoding is not UTF-8, the one it starts with (a
  // SET in SQL text changed it).
  bool ForeignClientEncoding() const;
  // Before an exchange: a client encoding other than UTF-8 that a
  // statement set is set back (but in a failed transaction, whose end
  // brings it back or leaves it for the next exchange).
  void RestoreClientEncoding();
  static uint64_t NewParameterReport() noexcept;
  UString GenerateStmtName();
  // Gives the statement a new name, of this session.
  void NameStmt(TPgSQLStatement* stmt);
  static UString GetFetchCommand(const UString& name, bool fetchAll, int32_t fetchSize);
  void InitLargeObjectsAPI();
  // A large-object function with integer arguments and result.
  int32_t CallLargeObjectFunc(int32_t TPgSQLLargeObjectsAPI::*fn, const std::vector<std::optional<int32_t>>& args);
  // Row description columns; withSource adds table, column and format (3.0).
  void ReadColumnDescs(bool withSource);
  void Notify(const UString& channel, int32_t pid, const UString& payload) noexcept;
  // Hands one value to the fetch routine and checks that it read exactly the
  // value's bytes. Within a message of known length one check against its
  // end bounds the value (the routine cannot read past the message);
  // otherwise the value gets a read bound of its own.
  void FetchValue(int32_t size, void* fetchBlock, int32_t rowNo, int32_t fieldNo, TFetchFieldProc& proc) {
    TPgSQLNet& net = *FNet;
    if (size < -1) net.RaiseProtocolViolation("invalid value length");
    if (FMsgEnd < 0) return FetchValueBounded(size, fetchBlock, rowNo, fieldNo, proc);
    const int64_t end = net.Position() + (size > 0 ? size : 0);
    if (end > FMsgEnd) net.RaiseProtocolViolation("value longer than its message");
    proc(net, size, fetchBlock, rowNo, fieldNo);
    if (net.Position() != end) net.RaiseProtocolViolation("a value was not read exactly");
  }
  void FetchValueBounded(int32_t size, void* fetchBlock, int32_t rowNo, int32_t fieldNo, TFetchFieldProc& proc);
  // A failure of the connection's stream itself (a fatal error, the
  // socket's), after which nothing more can be read; not a value refused.
  static bool IsStreamFailure(const std::exception_ptr& failure) noexcept;
  // Starts the next row when its DataRow header is already in the buffer, so
  // back-to-back rows skip the message loop (3.0); false otherwise.
  virtual bool NextDataRowInBuffer() { return false; }
  void WriteFuncArgs(const TPgSQLFuncParams& params);
  // A fast-path result value of size bytes (-1 NULL) into result.
  void ReadFuncResult(int32_t size, TPgSQLFuncParam& result);
  // Marks the end of the current message's body: it must be used up exactly.
  void EndMessageBody();
  // Drops the unread rest of a message the loop stopped at.
  void SkipPendingMessage();
  void DeliverNotices() noexcept;
  // With immediate notices on, hands the queued ones to the handler now.
  void DeliverImmediateNotices() noexcept;
  // Marks a report read now as the sensitive statement's whose result is
  // read (FActiveStmt).
  void MarkReport(EPgError& report) const noexcept;
  void QueueNotice(std::unique_ptr<EPgError> notice);
  // Appends one notice that counts those QueueNotice discarded.
  void AddDiscardedNotice();
  // Notices one exchange holds for the handler at most.
  static constexpr int32_t kMaxHeldNotices = 100;
  // Reads away the rest of the exchange after a row the fetch routine
  // refused; returns the error its end brought (the connection then stays
  // usable).
  std::unique_ptr<EPgError> RecoverFromRowFailure() noexcept;
  // Reads one row of the pending result to the fetch routine (a row it
  // refused is read past), then moves to the loop's next stop.
  void FetchRow(TPgSQLStatement* stmt, int32_t rowNo, void* fetchBlock, TFetchFieldProc& proc);
  void MoveToNextRow();
  // Recovers from a refused row and raises the refusal, joined with the
  // error the exchange ended with, or that error alone when it refused
  // stmt's rows whole. Called inside the refusal's handler.
  [[noreturn]] void RaiseRowFailure(const TPgSQLStatement* stmt, const Exception& refusal);
  // Loses the connection after a violation or transfer failure.
  void DropConnection() noexcept;

  std::unique_ptr<TPgSQLNet> FNet;
  TPgProtocolState FProtocolState = psNone;
  TPgSQLStatement* FActiveStmt = nullptr;
  // The reader that keeps the rows of FActiveStmt's pending result.
  TKeepRowsProc FRowsKeeper;
  TTransactionAccount FOwnAccount;
  TTransactionAccount* FAccount = &FOwnAccount;
  bool FHasMoreResultSets = false;
  std::unique_ptr<EPgError> FActiveError;
  // The error an abandoned result ended with, raised by the next exchange.
  std::unique_ptr<EPgError> FDeferredError;
  // Set while a notice or notification handler runs.
  bool FInHandler = false;
  int64_t FDiscardedNotices = 0;
  std::unique_ptr<TPgErrors> FActiveNotices;
  bool FImmediateNotices = false;
  std::unique_ptr<TPgSQLLargeObjectsAPI> FLargeObjectsAPI;
  std::atomic<bool> FTerminated{false};
  TIPVersion FIPVersion = ivIPv4;
  const TSSLOptions* FSSLOptions = nullptr;
  _TSSLMode FSSLMode = _smDisable;
  // Guards what RequestCancel reads (target, SSL settings, backend key)
  // against a reconnect in the connection's thread.
  mutable std::mutex FCancelLock;
  UString FServer;
  int32_t FPort = 0;
  int32_t FConnectionTimeout = 0;
  // The end of the connect in progress (the connection timeout after its
  // start), or none.
  TVioDeadline FConnectDeadline = kVioNoDeadline;
  bool FSetUpWithinTimeout = false;
  int32_t FKey = 0;
  int32_t FProcessID = 0;
  int64_t FMsgEnd = -1;          // end of the message being read (3.0), -1 none
  bool FMessagePending = false;  // the loop stopped at a message it left unread
  // Portals and statements (true) to close with the next exchange; whether
  // their Close and Sync wait in the send buffer; Syncs of closes sent whose
  // ReadyForQuery has not come yet; a close's error kept for the end of the
  // exchange.
  TPgQueuedCloses FClosesQueued;
  bool FClosesWritten = false;
  int32_t FCloseSyncs = 0;
  std::unique_ptr<EPgError> FCloseError;
  bool FCopyInExpected = false;
  // A statement changed the client encoding; it is being set back.
  bool FEncodingToRestore = false;
  bool FRestoringEncoding = false;
  uint64_t FParameterReport = NewParameterReport();
  bool FReportsMayLag = false;

  friend class TPgSQLResultSet;
};

}  // namespace kw
