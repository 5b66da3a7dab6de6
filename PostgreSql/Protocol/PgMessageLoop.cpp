#include "PostgreSql/Protocol/PgMessageLoop.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "PostgreSql/Protocol/PgProtocolBase.h"

namespace kw {

void TPgSQLProtocol::EndMessageBody() {
  if (FMsgEnd < 0) return;
  if (FNet->Position() != FMsgEnd) FNet->RaiseProtocolViolation("message contents do not agree with its length");
  FNet->PopLimit(TPgSQLNet::kNoLimit);
  FMsgEnd = -1;
}

void TPgSQLProtocol::SkipPendingMessage() {
  bool pendingRow = FMessagePending && FProtocolState == psStmtFetching && FActiveStmt;
  bool pending = FMessagePending;
  FMessagePending = false;
  if (FMsgEnd >= 0) {
    FNet->FlushReceive(FMsgEnd - FNet->Position());
    EndMessageBody();
  } else if (pendingRow) {
    // Without a length (protocol 2.0) a row is skipped through its layout.
    ReadDataRow(FActiveStmt, 0, nullptr, {});
  } else if (pending) {
    FNet->RaiseProtocolViolation("a message without length cannot be skipped");
  }
}

void TPgSQLProtocol::MarkReport(EPgError& report) const noexcept {
  if (FActiveStmt && FActiveStmt->FSensitive) report.MarkSensitive();
}

void TPgSQLProtocol::QueueNotice(std::unique_ptr<EPgError> notice) {
  MarkReport(*notice);
  if (!FActiveNotices) FActiveNotices = std::make_unique<TPgErrors>();
  // Held until the exchange ends: keep the first ones, count the rest.
  if (FActiveNotices->Count() >= kMaxHeldNotices) {
    ++FDiscardedNotices;
    return;
  }
  FActiveNotices->Add(std::move(notice));
}

void TPgSQLProtocol::AddDiscardedNotice() {
  if (FDiscardedNotices == 0 || !FActiveNotices) return;
  FActiveNotices->Add(
      std::make_unique<EPgError>(TPgErrorKind::ekClient, TPgSeverity::sNotice,
                                 IntToStr(FDiscardedNotices) + u" more notices of this exchange were discarded"));
  FDiscardedNotices = 0;
}

namespace {

// Marks the time a handler runs: calls it makes on the connection are refused.
class THandlerScope {
public:
  explicit THandlerScope(bool& flag) : FFlag(flag), FOld(flag) { flag = true; }
  ~THandlerScope() { FFlag = FOld; }
  THandlerScope(const THandlerScope&) = delete;
  THandlerScope& operator=(const THandlerScope&) = delete;

private:
  bool& FFlag;
  bool FOld;
};

}  // namespace

void TPgSQLProtocol::DeliverImmediateNotices() noexcept {
  if (!FImmediateNotices || !FOnNotice || !FActiveNotices) return;
  std::unique_ptr<TPgErrors> list = std::move(FActiveNotices);
  THandlerScope scope(FInHandler);
  try {
    FOnNotice(*list);
  } catch (...) {
    // A handler failure must not leave the stream mid-exchange.
  }
}

void TPgSQLProtocol::DeliverNotices() noexcept {
  AddDiscardedNotice();
  FDiscardedNotices = 0;
  std::unique_ptr<TPgErrors> list = std::move(FActiveNotices);
  if (!list || list->Count() == 0 || FImmediateNotices || !FOnNotice) return;
  THandlerScope scope(FInHandler);
  try {
    FOnNotice(*list);
  } catch (...) {}
}

void TPgSQLProtocol::CheckNotInHandler() const {
  if (FInHandler)
    throw EPgError(TPgErrorKind::ekClient, TPgSeverity::sError,
                   u"The connection cannot be used from inside its own notice or notification handler");
}

void TPgSQLProtocol::BeginExchange() {
  CheckNotInHandler();
  // Also after the rest of a result was read away: the session may have
  // gone while its reader took it.
  DrainPendingResult(true);
  if (!FNet->GetVio() || !FNet->GetVio()->Connected())
    throw EPgError(TPgErrorKind::ekTransport, TPgSeverity::sFatal, u"Not connected to the server");
  if (FDeferredError) {
    std::unique_ptr<EPgError> e = std::move(FDeferredError);
    throw EPgError(*e);
  }
  if (FEncodingToRestore) RestoreClientEncoding();
  WriteQueuedCloses();
  FReportsMayLag = false;
}

void TPgSQLProtocol::QueueCloses(const TPgSQLStatement* stmt, std::initializer_list<std::pair<UString, bool>> closes) {
  CheckNotInHandler();
  // An error the rest of the statement's unread result ended with is raised
  // once the closes are queued. Queueing sends nothing: another reader's
  // rows stay on the wire for it.
  std::unique_ptr<EPgError> deferred;
  if (RowsPending(stmt)) {
    DrainPendingResult(true);
    deferred = std::move(FDeferredError);
  }
  for (const auto& [name, statement] : closes) FClosesQueued.Add(name, statement);
  if (deferred) throw EPgError(*deferred);
}

void TPgSQLProtocol::WriteQueuedCloses() {
  // Once written they stay in the buffer until a flush sends them, also
  // when the exchange that wrote them fails before its own flush.
  if (FClosesQueued.Empty() || FClosesWritten) return;
  for (const auto& close : FClosesQueued) {
    if (close.Statement)
      PgWrite::CloseStatement(*FNet, close.Name);
    else
      PgWrite::ClosePortal(*FNet, close.Name);
  }
  PgWrite::Sync(*FNet);
  FClosesWritten = true;
}

void TPgSQLProtocol::HoldCloseError(bool blockFailed) {
  std::unique_ptr<EPgError> e = std::move(FActiveError);
  e->SetMessage(u"Closing an earlier result failed: " + e->Message());
  // In the transaction block it failed the server refuses the exchange's own
  // statements for it, so it is the error that exchange reports. Otherwise
  // the exchange runs as it would have (what the close left open goes when
  // the transaction ends) and the error goes to the notice handler.
  if (blockFailed)
    FCloseError = std::move(e);
  else
    QueueNotice(std::move(e));
}

void TPgSQLProtocol::ReleaseCloseError() {
  if (FActiveError)
    FActiveError = std::move(FCloseError);
  else
    QueueNotice(std::move(FCloseError));
}

void TPgSQLProtocol::EndExchange() {
  // What the statement's own answers said fails the exchange once it is
  // over (no row of it is pending any more), unless an error came first.
  TPgSQLStatement* stmt = FActiveStmt;
  if (stmt && !FActiveError && (stmt->FAnswers.CommitRolledBack || stmt->FAnswers.SettingsChanged)) {
    const bool foreignText = (stmt->FAnswers.SettingsChanged & kClientEncoding) && ForeignClientEncoding();
    const bool datesRead =
        (stmt->FAnswers.SettingsChanged & (kDateStyle | kTimeZone)) && stmt->FAnswers.ReadUnderSettings;
    if (stmt->FAnswers.CommitRolledBack) {
      FActiveError = std::make_unique<EPgError>(TPgSeverity::sError, UString(SCommitRolledBack));
    } else if (foreignText || datesRead) {
      stmt->FAnswers.RowsRefused = true;
      const UString setting = foreignText                                     ? UString(u"client_encoding")
                              : (stmt->FAnswers.SettingsChanged & kDateStyle) ? UString(u"DateStyle")
                                                                              : UString(u"TimeZone");
      const UString changed = u"The statement set the session's " + setting + u" to " + GetServerParameter(setting);
      FActiveError = std::make_unique<EPgError>(
          TPgSeverity::sError,
          changed + (foreignText
                         ? UString(u": the driver reads and writes UTF-8 only, so its result is refused, and the "
                                   u"setting is set back")
                         : UString(u" while it ran, which the server reports only at its end: its date and "
                                   u"time values cannot be told to have been written under the old setting "
                                   u"or the new one, and are refused")));
    }
  }
  // (What its answers said is the statement's, as its reports are; its
  // sender's judge serves this exchange only.)
  if (FActiveError) MarkReport(*FActiveError);
  if (stmt) stmt->FCommitsAt = {};
  SetProtocolState(psIsReadyForQuery);
}

void TPgSQLProtocol::RestoreClientEncoding() {
  if (!FEncodingToRestore || FRestoringEncoding || !ForeignClientEncoding() || FAccount->Status() == 'E') return;
  FRestoringEncoding = true;
  TPgSQLStatement stmt;
  try {
    SimpleQuery(&stmt, u"SET client_encoding TO " + QuoteLiteral(FStartupEncoding), true);
  } catch (...) {
    FRestoringEncoding = false;
    DetachStmt(&stmt);
    throw;
  }
  FRestoringEncoding = false;
  DetachStmt(&stmt);
}

void TPgSQLProtocol::ProcessMessageQueue(char messageType, bool whileType, bool listen) {
  KW_ASSERT(!FActiveError && !FActiveNotices, "message loop entered with pending results");
  if (!FNet->GetVio()) return;
  const char kNoType = char(0xff);
  char last = whileType ? messageType : kNoType;
  try {
    if (FMessagePending) SkipPendingMessage();
    bool result = true;
    do {
      if (!listen) {
        if (whileType && last != messageType) break;
        if (!whileType && last == messageType) break;
      }
      if (listen && FNet->GetReadBufferAvailable() == 0) {
        FNet->WaitForData(-1);
        if (FTerminated.exchange(false)) listen = false;
      }
      last = FNet->ReadAnsiChar();
      ReadMessageSize(last);
      result = ProcessMessage(last);
      // One check per dispatched message: its body was used up exactly (a
      // message the loop stopped at is read by its caller, which checks).
      if (!FMessagePending) EndMessageBody();
      DeliverImmediateNotices();
    } while (result || listen);
  } catch (...) {
    // Any failure inside the loop leaves the stream at an unknown place.
    FActiveError.reset();
    FActiveNotices.reset();
    FDiscardedNotices = 0;
    DropConnection();
    throw;
  }
  DeliverNotices();
  FNet->ReleaseLargeBuffers();
  if (FActiveError) {
    std::unique_ptr<EPgError> e = std::move(FActiveError);
    if (e->IsFatalError()) DropConnection();
    throw EPgError(*e);
  }
}

void TPgSQLProtocol::TerminateMessageLoop() {
  FTerminated = true;
  Ping(false);
}

bool TPgSQLProtocol::ProcessMessage(char type) {
  switch (type) {
    case PgMsg::CommandComplete: ProcessCommandComplete(); return true;
    case PgMsg::DataRow:
      if (!FActiveStmt) FNet->RaiseProtocolViolation("data row outside a statement");
      SetProtocolState(psStmtFetching);
      FMessagePending = true;
      return false;
    case PgMsg::ErrorResponse: {
      std::unique_ptr<EPgError> e = ReadError(true, false);
      MarkReport(*e);
      bool fatal = e->IsFatalError();
      // Keep the first report unless a fatal one follows it.
      if (!FActiveError || fatal) FActiveError = std::move(e);
      return !fatal;
    }
    case PgMsg::NoticeResponse: {
      QueueNotice(ReadError(false, false));
      return true;
    }
    case PgMsg::Notification: ReadNotification(); return true;
    case PgMsg::BackendKeyData: {
      int32_t pid = FNet->ReadInt32();
      int32_t key = FNet->ReadInt32();
      std::lock_guard<std::mutex> lock(FCancelLock);
      FProcessID = pid;
      FKey = key;
      return true;
    }
    case PgMsg::ReadyForQuery: EndExchange(); return false;
    case PgMsg::RowDescription: {
      FHasMoreResultSets = FProtocolState == psStmtFetching;
      ReadRowDescription();
      return FActiveStmt && FActiveStmt->FSimpleQueryExecute;
    }
    case PgMsg::FunctionCallResponse:
      if (FProtocolState != psFunctionExecuting)
        FNet->RaiseProtocolViolation("function result outside a function call");
      SetProtocolState(psFunctionExecuted);
      FMessagePending = true;
      return false;
    default: {
      std::string what = "Unexpected server response : ";
      what += type;
      FNet->CloseVio();
      throw EPgError(TPgErrorKind::ekProtocol, TPgSeverity::sFatal, Utf8ToUtf16(what));
    }
  }
}

void TPgSQLProtocol::ProcessCommandComplete() {
  if (FProtocolState == psFunctionExecuting) {
    FNet->FlushReceive(FMsgEnd >= 0 ? FMsgEnd - FNet->Position() : 0);
    return;
  }
  // Read in place: nothing else is read while the tag is in use.
  const std::string_view tag = FNet->ReadStringView(-1);
  if (tag == "COMMIT" || tag == "ROLLBACK" || tag == "PREPARE TRANSACTION") FAccount->ReportEnd(tag != "ROLLBACK");
  if (tag == "DISCARD ALL" || tag == "DEALLOCATE ALL") ++FStatementsDropped;
  if (tag == "DISCARD ALL" || tag == "CLOSE CURSOR ALL") ++FCursorsClosed;
  // (What went ahead of the exchange is not its statement's.)
  TPgSQLStatement* stmt = FActiveStmt;
  if (!stmt || FCloseSyncs > 0) return;
  // This is the answer of the text's next statement: a commit answered
  // ROLLBACK did not commit, whatever the text's other statements did.
  if (tag == "ROLLBACK" && stmt->FCommitsAt(stmt->FAnswers.Completed)) stmt->FAnswers.CommitRolledBack = true;
  ++stmt->FAnswers.Completed;
  // The rows of a later statement of the text may be written under settings
  // this one changed (a DECLARE changes none: it is how a cursor is read).
  if (stmt->FSimpleQueryExecute && tag != "DECLARE CURSOR") FReportsMayLag = true;
  const size_t sp = tag.find(' ');
  const std::string_view word = tag.substr(0, sp);
  AssignUtf8(stmt->FStmtType, word);
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : tag.substr(sp + 1);
  // The kinds are matched on the tag's own bytes, ignoring ASCII case.
  auto is = [word](std::string_view kind) {
    return word.size() == kind.size() && std::equal(word.begin(), word.end(), kind.begin(), [](char a, char b) {
             return (a >= 'a' && a <= 'z' ? char(a - 'a' + 'A') : a) == b;
           });
  };
  const bool insert = is("INSERT");
  if (insert) {
    const size_t sp2 = rest.find(' ');
    stmt->FLastInsertOID = PgLenientInt(rest.substr(0, sp2));
    rest = sp2 == std::string_view::npos ? std::string_view() : rest.substr(sp2 + 1);
  } else {
    stmt->FLastInsertOID = 0;
  }
  if (insert || is("UPDATE") || is("DELETE") || is("SELECT")) {
    int64_t n = int64_t(stmt->FRowsAffected) + std::max<int64_t>(PgLenientInt(rest), 0);
    stmt->FRowsAffected = int32_t(std::min<int64_t>(n, INT32_MAX));
  } else {
    stmt->FRowsAffected = 0;
  }
}

UString TPgSQLProtocol::GenerateStmtName() {
  // Unique in the process: a later session (also one whose protocol has
  // this one's address) never reuses a name a statement of an earlier one
  // still holds.
  static std::atomic<uint64_t> counter{0};
  uint32_t id = uint32_t(reinterpret_cast<uintptr_t>(this));
  return u"ST" + IntToStr(id) + Utf8ToUtf16(std::to_string(counter.fetch_add(1, std::memory_order_relaxed)));
}

void TPgSQLProtocol::NameStmt(TPgSQLStatement* stmt) {
  stmt->FStatementID = GenerateStmtName();
  stmt->FNamedIn = FAccount->Session();
}

UString TPgSQLProtocol::GetFetchCommand(const UString& name, bool fetchAll, int32_t fetchSize) {
  // A block size of 0 or less would fetch nothing and look like the end.
  if (fetchAll || fetchSize <= 0) return u"FETCH ALL FROM " + QuoteIdentifier(name);
  return u"FETCH FORWARD " + IntToStr(fetchSize) + u" FROM " + QuoteIdentifier(name);
}

void TPgSQLProtocol::DrainPendingResult(bool keepRows) {
  // Rows of an unfinished result would otherwise be read as this exchange's;
  // a session that went has none to read.
  if (FProtocolState != psStmtFetching || !Connected()) return;
  TPgSQLStatement* abandoned = FActiveStmt;
  // Its reader takes what it still wants into its store; what is left (after
  // a failure it keeps for itself) is read away.
  if (const TKeepRowsProc keeper = std::exchange(FRowsKeeper, {}); keepRows && keeper) keeper();
  // A result the keeper read to its stop keeps its state (a cursor's block
  // read whole leaves the cursor to be asked again).
  const bool dropped = FProtocolState == psStmtFetching;
  while (FProtocolState == psStmtFetching && Connected()) {
    FMessagePending = true;
    try {
      ProcessMessageQueue(0, false, false);
    } catch (const EPgError& e) {
      if (e.IsFatalError()) throw;
      // The abandoned result failed (its earlier statements were rolled
      // back): the caller must hear of it.
      if (!FDeferredError) FDeferredError = std::make_unique<EPgError>(e);
    }
  }
  if (abandoned && dropped) abandoned->FNoData = true;
  SetActiveStmt(nullptr);
}

void TPgSQLProtocol::DetachStmt(TPgSQLStatement* stmt) noexcept {
  if (!stmt || FActiveStmt != stmt) return;
  if (FInHandler) {
    // The loop that called the handler still reads this result; it must not
    // store rows into a statement about to go.
    SetActiveStmt(nullptr);
    return;
  }
  try {
    DrainPendingResult(false);
  } catch (...) {
    DropConnection();
  }
  if (FActiveStmt == stmt) SetActiveStmt(nullptr);
}

void TPgSQLProtocol::EndResult(TPgSQLStatement* stmt) {
  if (stmt && RowsPending(stmt)) {
    CheckNotInHandler();
    DrainPendingResult(false);
    // The error met there is this result's.
    if (std::unique_ptr<EPgError> e = std::move(FDeferredError)) stmt->FPendingFailure = std::make_exception_ptr(*e);
  }
  if (stmt && stmt->FPendingFailure) std::rethrow_exception(std::exchange(stmt->FPendingFailure, nullptr));
}

void TPgSQLProtocol::KeepRowsFor(TPgSQLStatement* stmt, TKeepRowsProc keeper) noexcept {
  if (RowsPending(stmt)) FRowsKeeper = keeper;
}

void TPgSQLProtocol::ForgetRowsKeeper(const void* self) noexcept {
  if (FRowsKeeper.Self == self) FRowsKeeper = {};
}

void TPgSQLProtocol::SimpleQuery(TPgSQLStatement* stmt, std::string_view sql, bool wait) {
  BeginExchange();
  SetProtocolState(psStmtExecuting, stmt);
  stmt->FSimpleQueryExecute = true;
  BeginMessage(PgFrontMsg::Query);
  FNet->WriteAnsiString(sql);
  EndMessage();
  FlushMessages();
  if (wait) ProcessMessageQueue(0, false, false);
}

void TPgSQLProtocol::ExecuteStmt(TPgSQLStatement* stmt, std::string_view sql, TParsedSQLType sqlType) {
  stmt->FStatementID.clear();
  stmt->FRowsAffected = 0;
  std::string text;
  if (sqlType == qtCursor) {
    stmt->FStatementID = Utf8ToUtf16(sql);
    stmt->FNamedIn = FAccount->Session();
  } else if (sqlType == qtSelect && !stmt->FFetchAll) {
    NameStmt(stmt);
    text = "DECLARE " + Utf16ToUtf8(QuoteIdentifier(stmt->FStatementID)) + " CURSOR " +
           (stmt->FWithHold ? "WITH HOLD " : "") + "FOR ";
    text += sql;
    text += "\r\n;";
  }
  if (stmt->FStatementID.empty()) {
    SimpleQuery(stmt, sql, true);
    return;
  }
  // A WITH HOLD cursor is run to its end when the transaction that declared
  // it commits; one that had fetched rows by then is run again from its
  // start (a volatile function's work done twice over). Outside a
  // transaction its rows are fetched only after its own one.
  if (stmt->FWithHold && !text.empty() && !FAccount->InTransaction()) {
    SimpleQuery(stmt, std::string_view(text), true);
    text.clear();
  }
  AppendUtf8(text, GetFetchCommand(stmt->FStatementID, stmt->FFetchAll, stmt->FFetchSize));
  SimpleQuery(stmt, std::string_view(text), true);
}

int32_t TPgSQLProtocol::FetchStmt(TPgSQLStatement* stmt, int32_t rows, void* fetchBlock,
                                  TFetchFieldProc fetchFieldProc) {
  CheckNotInHandler();
  if (stmt->FPendingFailure) std::rethrow_exception(std::exchange(stmt->FPendingFailure, nullptr));
  int32_t count = 0;
  // (Another statement's pending rows keep what was found about theirs.)
  if (FProtocolState != psStmtFetching || FActiveStmt == stmt) FHasMoreResultSets = false;
  // Rows were still expected when the connection was lost.
  if (!stmt->FNoData && !Connected())
    throw EPgError(TPgErrorKind::ekTransport, TPgSeverity::sFatal, u"Not connected to the server");
  // Rows pending for another statement are that one's: the exchange that
  // asks for this statement's rows reads them away first (to their keeper).
  if (!RowsPending(stmt)) {
    // A result that ended is not asked again: its portal or cursor may be
    // closed already.
    if (stmt->FFetchAll || stmt->FNoData) {
      stmt->FNoData = true;
      return 0;
    }
    // A simple query without a cursor (not a SELECT) sent all its rows at once.
    if (stmt->FSimpleQueryExecute && stmt->FStatementID.empty()) {
      stmt->FNoData = true;
      return 0;
    }
    if (stmt->FSimpleQueryExecute)
      SimpleQuery(stmt, GetFetchCommand(stmt->FStatementID, false, stmt->FFetchSize), true);
    else
      ExecutePreparedStmt(stmt);
  }
  try {
    while (count < rows && FProtocolState == psStmtFetching) {
      KW_ASSERT(FActiveStmt == stmt, "rows of another statement are pending");
      FetchRow(stmt, count, fetchBlock, fetchFieldProc);
      // Stored: an error that ends the result after it comes with the next
      // fetch.
      ++count;
      MoveToNextRow();
      if (FHasMoreResultSets) break;
    }
  } catch (...) {
    // Rows of an exchange refused whole are not handed on.
    if (count == 0 || stmt->FAnswers.RowsRefused) throw;
    // The rows read before the failure are the caller's; the failure comes
    // with its next fetch.
    stmt->FPendingFailure = std::current_exception();
    stmt->FNoData = false;
    FNet->ReleaseLargeBuffers();
    return count;
  }
  stmt->FNoData = stmt->FFetchAll ? (FProtocolState != psStmtFetching || FHasMoreResultSets) : (count < rows);
  FNet->ReleaseLargeBuffers();
  return count;
}

void TPgSQLProtocol::FetchRow(TPgSQLStatement* stmt, int32_t rowNo, void* fetchBlock, TFetchFieldProc& proc) {
  FMessagePending = false;
  try {
    ReadDataRow(stmt, rowNo, fetchBlock, proc);
  } catch (const EPgError& e) {
    if (e.IsFatalError()) {
      DropConnection();
      throw;
    }
    RaiseRowFailure(stmt, e);
  } catch (const Exception& e) {
    RaiseRowFailure(stmt, e);
  } catch (...) {
    RecoverFromRowFailure();
    throw;
  }
}

void TPgSQLProtocol::MoveToNextRow() {
  bool nextRow;
  try {
    nextRow = NextDataRowInBuffer();
  } catch (...) {
    DropConnection();
    throw;
  }
  if (!nextRow) ProcessMessageQueue(0, false, false);
}

std::unique_ptr<EPgError> TPgSQLProtocol::RecoverFromRowFailure() noexcept {
  // A value the caller could not take ends the reading of its result: the
  // rest of its row and of the exchange is read away, so the stream stays
  // in step and what the exchange's end says is known (a row after it is
  // never read; a setting the statement changed may have refused the rows
  // before it). A row without a length (protocol 2.0) was read to its end
  // already.
  try {
    if (FMsgEnd >= 0) {
      FNet->PopLimit(FMsgEnd);
      SkipPendingMessage();
    }
    ProcessMessageQueue(0, false, false);
    while (FProtocolState == psStmtFetching && Connected()) {
      FMessagePending = true;
      ProcessMessageQueue(0, false, false);
    }
  } catch (const EPgError& e) {
    // The statement failed after the refused row (the server's error, or
    // what its answers said); the stream is at ReadyForQuery, so the
    // connection stays.
    if (!e.IsFatalError() && Connected() && FProtocolState == psIsReadyForQuery) return std::make_unique<EPgError>(e);
    DropConnection();
  } catch (...) {
    DropConnection();
  }
  return nullptr;
}

void TPgSQLProtocol::RaiseRowFailure(const TPgSQLStatement* stmt, const Exception& refusal) {
  std::unique_ptr<EPgError> server = RecoverFromRowFailure();
  if (!server) throw;
  // The rows were refused whole: the refusal of one of them was a sign.
  if (stmt->FAnswers.RowsRefused) throw EPgError(*server);
  // Both failures count: the server's error decides the statement's fate, the
  // refusal says what happened first.
  EPgError both(*server);
  both.SetMessage(refusal.Message() + u"\r\n" + server->Message());
  throw both;
}

void TPgSQLProtocol::CloseStmt(TPgSQLStatement* stmt) {
  if (stmt->FStatementID.empty()) return;
  CheckNotInHandler();
  // An error the rest of the statement's result ended with is raised after
  // the cursor is closed.
  DrainPendingResult(true);
  std::unique_ptr<EPgError> deferred = std::move(FDeferredError);
  TPgSQLStatement temp;
  try {
    SimpleQuery(&temp, u"CLOSE " + QuoteIdentifier(stmt->FStatementID), true);
  } catch (...) {}
  DetachStmt(&temp);
  if (deferred) throw EPgError(*deferred);
}

void TPgSQLStatement::Reset() noexcept {
  FPendingFailure = nullptr;
  FSimpleQueryExecute = false;
  FStatementID.clear();
  FStmtType.clear();
  FLastInsertOID = 0;
  FRowsAffected = 0;
  FFetchAll = true;
  FFetchSize = 0;
  FPrepared = false;
  FPreparedAt = 0;
  FWithHold = false;
  FNoData = true;
  FSensitive = false;
  FParamsCount = 0;
  FParams.clear();
  FFieldsCount = 0;
  if (FRecycledFields.empty()) FRecycledFields.swap(FFields);
  FFields.clear();
  FFieldNulls.clear();
}

void TPgSQLProtocol::ReadColumnDescs(bool withSource) {
  if (!FActiveStmt) FNet->RaiseProtocolViolation("row description outside a statement");
  TPgSQLStatement* s = FActiveStmt;
  int32_t n = FNet->ReadWord();
  // The list grows with the columns that arrive, not with the count the
  // server announced. Descriptions of an earlier result are written over,
  // so their names' storage serves again.
  TPgSQLItemDescs& fields = s->FFields;
  if (fields.empty()) fields.swap(s->FRecycledFields);
  s->FFieldsCount = 0;
  size_t i = 0;
  try {
    for (; i < size_t(n); ++i) {
      if (i == fields.size()) fields.emplace_back();
      TPgSQLItemDesc& d = fields[i];
      AssignUtf8(d.FieldName, FNet->ReadStringView(-1));
      d.TableOid = withSource ? FNet->ReadInt32() : 0;
      d.TableCol = withSource ? FNet->ReadInt16() : int16_t(0);
      d.TypeOid = FNet->ReadInt32();
      d.TypeSize = FNet->ReadInt16();
      d.TypeModifier = FNet->ReadInt32();
      d.FormatCode = withSource ? FNet->ReadInt16() : int16_t(0);
    }
  } catch (...) {
    fields.resize(i);
    throw;
  }
  fields.resize(i);
  s->FFieldsCount = n;
}

void TPgSQLProtocol::Notify(const UString& channel, int32_t pid, const UString& payload) noexcept {
  if (!FOnNotification) return;
  THandlerScope scope(FInHandler);
  try {
    FOnNotification(channel, pid, payload);
  } catch (...) {
    // A handler failure must not leave the stream mid-exchange.
  }
}

void TPgSQLProtocol::FetchValueBounded(int32_t size, void* fetchBlock, int32_t rowNo, int32_t fieldNo,
                                       TFetchFieldProc& proc) {
  // Rows without a length (protocol 2.0): the value itself bounds the routine.
  TPgSQLNet& net = *FNet;
  int64_t end = net.Position() + std::max(size, 0);
  int64_t outer = net.PushLimit(std::max(size, 0));
  try {
    proc(net, size, fetchBlock, rowNo, fieldNo);
  } catch (...) {
    // A refused value: its bytes are read away, so its row can be finished.
    if (!IsStreamFailure(std::current_exception())) {
      net.FlushReceive(end - net.Position());
      net.PopLimit(outer);
    }
    throw;
  }
  if (net.Position() != end) net.RaiseProtocolViolation("a value was not read exactly");
  net.PopLimit(outer);
}

bool TPgSQLProtocol::IsStreamFailure(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const EPgError& e) {
    return e.IsFatalError();
  } catch (const SocketException&) {
    return true;
  } catch (...) {
    return false;
  }
}

void TPgSQLResultSet::FetchValue(TPgSQLNet& source, int32_t size, void*, int32_t rowNo, int32_t) {
  // (rowNo counts the rows of this block.)
  if (rowNo >= FKeepRows - FRecordsCount) {
    source.FlushReceive(size);
    return;
  }
  // NULL (-1) must not reach ReadString, where -1 means "up to the 0 byte".
  FValues.push_back(size > 0 ? source.ReadString(size) : UString());
}

void TPgSQLResultSet::Open(const UString& sql, int32_t keepRows) {
  FValues.clear();
  FRecordsCount = 0;
  FKeepRows = keepRows;
  TPgSQLStatement stmt;
  stmt.FFetchAll = true;
  struct Detach {
    TPgSQLProtocol* p;
    TPgSQLStatement* s;
    ~Detach() { p->DetachStmt(s); }
  } detach{FProtocol, &stmt};
  FProtocol->SimpleQuery(&stmt, sql, true);
  FFieldsCount = stmt.FFieldsCount;
  auto proc = TFetchFieldProc::Of<&TPgSQLResultSet::FetchValue>(this);
  while (!stmt.FNoData) FRecordsCount += FProtocol->FetchStmt(&stmt, 25, nullptr, proc);
}

const UString& TPgSQLResultSet::GetValue(int32_t fieldNo, int32_t recNo) const {
  size_t i = size_t(fieldNo) + size_t(recNo) * size_t(FFieldsCount);
  CheckListIndex(int64_t(i), int64_t(FValues.size()));
  return FValues[i];
}

}  // namespace kw
