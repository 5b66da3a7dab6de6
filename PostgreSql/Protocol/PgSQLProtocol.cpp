#include "PostgreSql/Protocol/PgSQLProtocol.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "Common/Net/CRVioTcp.h"
#include "Common/Net/CRVioTcpSSL.h"
#include "PostgreSql/Protocol/PgCrypt.h"
#include "PostgreSql/Protocol/PgScram.h"
#include "PostgreSql/Protocol/PgTypeOids.h"

namespace kw {

namespace {

constexpr int32_t kSSLRequestCode = 80877103;
constexpr int32_t kCancelRequestCode = 80877102;
constexpr int32_t kProtocol30 = 196608;
constexpr int32_t kOldStyleErrorLength = 1178686529;  // "FATA" read as a length

UString U(std::string_view utf8) { return Utf8ToUtf16(utf8); }

UString Dec(int64_t v) { return U(std::to_string(v)); }

// Decimal text to integer; 0 when it is not a number (server texts are trusted
// for meaning, never for keeping the stream in step).
int64_t LenientInt(std::string_view s) {
  int64_t v = 0;
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  if (i == s.size()) return 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    if (v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

bool SameTextAscii(UStringView a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t c = a[i];
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    char d = b[i];
    if (d >= 'a' && d <= 'z') d = char(d - 32);
    if (c != char16_t(d)) return false;
  }
  return true;
}

// A transfer failure (socket or timeout) rather than a server report.
bool IsTransferError(const EPgError& e) { return e.SqlState().size() != 5; }

}  // namespace

// ====================================================================== base

TPgSQLProtocol::TPgSQLProtocol() : FNet(std::make_unique<TPgSQLNet>()) {}

TPgSQLProtocol::~TPgSQLProtocol() = default;

void TPgSQLProtocol::SetSSLOptions(_TSSLMode sslMode, const TSSLOptions* sslOptions) {
  std::lock_guard<std::mutex> lock(FCancelLock);
  FSSLMode = sslMode;
  FSSLOptions = sslOptions;
}

void TPgSQLProtocol::SetProtocolState(TPgProtocolState state, TPgSQLStatement* stmt) {
  FProtocolState = state;
  if (state == psIsReadyForQuery || state == psStmtPreparing || state == psStmtExecuting)
    FActiveStmt = state == psIsReadyForQuery ? nullptr : stmt;
  if (state == psStmtFetching && FActiveStmt) FActiveStmt->FNoData = false;
}

bool TPgSQLProtocol::Connected() const {
  return FNet->GetVio() != nullptr && FNet->GetVio()->Connected() && FProtocolState != psNone;
}

UString TPgSQLProtocol::GetServerParameter(UStringView name) const { return FServerDefaults.GetName(name); }

void TPgSQLProtocol::SetTimeout(int32_t value) {
  KW_ASSERT(FNet && FNet->GetVio(), "no connection");
  FNet->GetVio()->SetTimeout(value);
}

void TPgSQLProtocol::DropConnection() noexcept {
  FNet->CloseVio();
  FActiveStmt = nullptr;
  FMessagePending = false;
  FMsgEnd = -1;
}

// ------------------------------------------------------------------ transport

std::unique_ptr<TCRVio> TPgSQLProtocol::CreateVio() {
  return OpenVio(FServer, FPort, FIPVersion, FSSLMode, FSSLOptions, FConnectionTimeout);
}

std::unique_ptr<TCRVio> TPgSQLProtocol::OpenVio(const UString& server, int32_t port, TIPVersion ipVersion,
                                                _TSSLMode sslMode, const TSSLOptions* sslOptions, int32_t timeout) {
  std::unique_ptr<TCRVioTcp> vio;
  if (sslMode == _smDisable) {
    vio = std::make_unique<TCRVioTcp>(server, port, ipVersion);
  } else {
    auto path = [](UString s) {
      std::replace(s.begin(), s.end(), u'\\', u'/');
      return s;
    };
    TSSLOptions none;
    const TSSLOptions& o = sslOptions ? *sslOptions : none;
    auto ssl = std::make_unique<TCRVioTcpSSL>(server, port, path(o.FKey), path(o.FCert), path(o.FCA), UString(),
                                              o.FCipher, ipVersion);
    // verify-ca checks the chain, verify-full also the host name.
    if (sslMode == _smVerifyCA || sslMode == _smVerifyFull) ssl->SetVerifyPeer(true, sslMode == _smVerifyFull);
    vio = std::move(ssl);
  }
  vio->SetTimeout(timeout);
  vio->Connect();
  return vio;
}

void TPgSQLProtocol::NegotiateSSL(TPgSQLNet& net, _TSSLMode sslMode) {
  net.WriteInt32(8);
  net.WriteInt32(kSSLRequestCode);
  net.FlushSend();
  char answer = net.ReadAnsiChar();
  if (answer != 'S') {
    if (sslMode == _smRequire || sslMode == _smVerifyCA || sslMode == _smVerifyFull)
      throw EPgError(TPgSeverity::sFatal, u"SSL connection is not allowed");
    return;
  }
  // Bytes already here came in clear text before the handshake: a man in the
  // middle could have put them there.
  if (net.GetReadBufferAvailable() != 0) net.RaiseProtocolViolation("data received before the SSL handshake");
  auto* ssl = dynamic_cast<TCRVioTcpSSL*>(net.GetVio());
  KW_ASSERT(ssl != nullptr, "SSL negotiation on a connection without SSL support");
  ssl->SetIsSecure(true);
}

// ------------------------------------------------------------------ connect

void TPgSQLProtocol::Connect(const UString& server, int32_t port, int32_t connectionTimeout, const UString& database,
                             const UString& userName, const UString& password, const UString& applicationName,
                             TIPVersion ipVersion) {
  {
    std::lock_guard<std::mutex> lock(FCancelLock);
    FServer = server;
    FPort = port;
    FConnectionTimeout = connectionTimeout;
    FIPVersion = ipVersion;
  }
  bool sslRetry = false;
  bool appNameRetried = false;
  UString appName = applicationName;

  for (;;) {
    FActiveError.reset();
    FActiveNotices.reset();
    FActiveStmt = nullptr;  // a statement of the lost connection may be gone
    FMessagePending = false;
    FMsgEnd = -1;
    FNet->SetVio(CreateVio());
    FProtocolState = psNone;
    if (FSSLMode == _smRequire || FSSLMode == _smPrefer || FSSLMode == _smVerifyCA || FSSLMode == _smVerifyFull ||
        sslRetry)
      NegotiateSSL(*FNet, FSSLMode);
    SendStartupMessage(database, userName, appName);

    try {
      Authenticate(userName, password);
    } catch (const EPgError& e) {
      if (!sslRetry && FSSLMode == _smAllow && e.IsFatalError()) {
        sslRetry = true;
        continue;
      }
      if (!e.Message().empty()) throw;
      UString msg = u"The server forcibly closed the connection";
      if (database.empty()) msg += u". Try to specify the database name in the connection settings.";
      throw EPgError(TPgSeverity::sFatal, e.ErrorCode(), msg);
    } catch (const Exception& e) {
      if (!sslRetry && FSSLMode == _smAllow) {
        sslRetry = true;
        continue;
      }
      throw;
    }

    // Parameters, the backend key and ReadyForQuery follow the authentication.
    try {
      while (FProtocolState != psIsReadyForQuery) {
        ProcessMessageQueue(0, false, false);
        if (FProtocolState != psIsReadyForQuery) FNet->RaiseProtocolViolation("unexpected message during start-up");
      }
    } catch (const EPgError& e) {
      // Servers before 9.0 refuse application_name; retry once without it.
      if (e.IsFatalError() && e.SqlState() == u"42704" && !appName.empty() && !appNameRetried) {
        appNameRetried = true;
        appName.clear();
        continue;
      }
      if (IsTransferError(e))
        throw EPgError(TPgSeverity::sFatal, e.ErrorCode(),
                       u"The server did not complete the start-up (no ReadyForQuery within the "
                       u"connection timeout)" +
                           (e.Message().empty() ? UString() : u": " + e.Message()));
      throw;
    }
    break;
  }
  ReadServerVersion();
}

void TPgSQLProtocol::RaiseStartupError() {
  // Start-up errors come before the client encoding is settled.
  ReadMessageSize();
  std::unique_ptr<EPgError> e(ReadError(true, true));
  EndMessageBody();
  DropConnection();
  throw EPgError(*e);
}

void TPgSQLProtocol::Authenticate(const UString& userName, const UString& password) {
  SetProtocolState(psAuthenticating);
  for (;;) {
    char type = FNet->ReadAnsiChar();
    if (type == PgMsg::ErrorResponse) RaiseStartupError();
    if (type != PgMsg::Authentication) throw EPgError(TPgSeverity::sFatal, u"Unexpected server response");
    int32_t code = ReadAuthCode();
    switch (code) {
      case 0:
        EndMessageBody();
        SetProtocolState(psAuthenticated);
        return;
      case 3:
        EndMessageBody();
        SendClearTextPassword(password);
        break;
      case 4: SendCryptPassword(password); break;
      case 5: SendMD5Password(userName, password); break;
      case 10: {
        std::vector<std::string> mechanisms;
        for (;;) {
          std::string_view m = FNet->ReadStringView(-1);
          if (m.empty()) break;
          mechanisms.emplace_back(m);
        }
        EndMessageBody();
        AuthenticateSASL(mechanisms, userName, password);
        break;
      }
      default: throw EPgError(TPgSeverity::sFatal, u"Unknown auth method");
    }
  }
}

void TPgSQLProtocol::SetServerVersion(const UString& text) {
  FServerVersionFull = text;
  auto isSep = [](char16_t c) { return c == u' ' || c == u','; };
  size_t first = 0;
  while (first < text.size() && !isSep(text[first])) ++first;
  if (first < text.size()) {
    size_t second = first + 1;
    while (second < text.size() && !isSep(text[second])) ++second;
    if (second < text.size()) FServerVersion = text.substr(first + 1, second - first - 1);
  }
  const UString& v = FServerVersion;
  size_t i = 0;
  int64_t major = 0, minor = 0;
  while (i < v.size() && v[i] >= u'0' && v[i] <= u'9' && major < 100000000) major = major * 10 + (v[i++] - u'0');
  while (i < v.size() && !(v[i] >= u'0' && v[i] <= u'9')) ++i;
  while (i < v.size() && v[i] >= u'0' && v[i] <= u'9' && minor < 100000000) minor = minor * 10 + (v[i++] - u'0');
  FMajorServerVersion = int32_t(major);
  FMinorServerVersion = int32_t(minor);
  FIsRedshiftServer = text.find(u"Redshift") != UString::npos;
}

void TPgSQLProtocol::ReadServerVersion() {
  TPgSQLResultSet rs(this);
  rs.Open(u"SELECT VERSION()");
  KW_ASSERT(rs.RecordsCount() == 1 && rs.FieldsCount() >= 1, "Unable to get server version");
  SetServerVersion(rs.GetValue(0, 0));
}

void TPgSQLProtocol::Disconnect() {
  if (FNet->GetVio()) {
    try {
      FNet->ClearWriteBuffer();
      BeginMessage('X');
      EndMessage();
      FNet->FlushSend();
    } catch (...) {}
  }
  FNet->SetVio(nullptr);
  FProtocolState = psNone;
  FActiveStmt = nullptr;
  FMessagePending = false;
  FMsgEnd = -1;
}

void TPgSQLProtocol::RequestCancel() {
  // Runs in another thread than the connection's: take the target under the
  // lock, as a reconnect may be changing it.
  UString server;
  int32_t port, timeout, pid, key;
  TIPVersion ipVersion;
  _TSSLMode sslMode;
  const TSSLOptions* sslOptions;
  {
    std::lock_guard<std::mutex> lock(FCancelLock);
    server = FServer;
    port = FPort;
    timeout = FConnectionTimeout;
    ipVersion = FIPVersion;
    sslMode = FSSLMode;
    sslOptions = FSSLOptions;
    pid = FProcessID;
    key = FKey;
  }
  TPgSQLNet net;
  net.SetVio(OpenVio(server, port, ipVersion, sslMode, sslOptions, timeout));
  if (sslMode == _smRequire || sslMode == _smPrefer || sslMode == _smVerifyCA || sslMode == _smVerifyFull)
    NegotiateSSL(net, sslMode);
  net.WriteInt32(16);
  net.WriteInt32(kCancelRequestCode);
  net.WriteInt32(pid);
  net.WriteInt32(key);
  net.FlushSend();
}

// ------------------------------------------------------------------ messages

void TPgSQLProtocol::BeginMessage(char type) { FNet->WriteAnsiChar(type); }

void TPgSQLProtocol::EndMessage() {}

void TPgSQLProtocol::FlushMessages() { FNet->FlushSend(); }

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

void TPgSQLProtocol::QueueNotice(EPgError* notice) {
  if (!FActiveNotices) FActiveNotices = std::make_unique<TPgErrors>();
  FActiveNotices->Add(notice);
  if (FImmediateNotices && FOnNotice) {
    // Detached first: the handler may use the connection.
    std::unique_ptr<TPgErrors> list = std::move(FActiveNotices);
    try {
      FOnNotice(*list);
    } catch (...) {
      // A handler failure must not leave the stream mid-exchange.
    }
  }
}

void TPgSQLProtocol::DeliverNotices() noexcept {
  std::unique_ptr<TPgErrors> list = std::move(FActiveNotices);
  if (!list || list->Count() == 0 || FImmediateNotices || !FOnNotice) return;
  try {
    FOnNotice(*list);
  } catch (...) {}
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
      ReadMessageSize();
      if (FMsgEnd == -2 && last != PgMsg::ErrorResponse) FNet->RaiseProtocolViolation("invalid message length");
      result = ProcessMessage(last);
    } while (result || listen);
  } catch (const EPgError& e) {
    // Any failure inside the loop leaves the stream at an unknown place.
    FActiveError.reset();
    FActiveNotices.reset();
    DropConnection();
    if (e.IsFatalError() && e.Message().empty())
      throw EPgError(TPgSeverity::sFatal, e.ErrorCode(), u"The server closed the connection unexpectedly");
    throw;
  } catch (...) {
    FActiveError.reset();
    FActiveNotices.reset();
    DropConnection();
    throw;
  }
  DeliverNotices();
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
    case PgMsg::CommandComplete:
      ProcessCommandComplete();
      EndMessageBody();
      return true;
    case PgMsg::DataRow:
      SetProtocolState(psStmtFetching);
      FMessagePending = true;
      return false;
    case PgMsg::ErrorResponse: {
      std::unique_ptr<EPgError> e(ReadError(true, false));
      EndMessageBody();
      bool fatal = e->IsFatalError();
      // Keep the first report unless a fatal one follows it.
      if (!FActiveError || fatal) FActiveError = std::move(e);
      return !fatal;
    }
    case PgMsg::NoticeResponse: {
      std::unique_ptr<EPgError> e(ReadError(false, false));
      EndMessageBody();
      QueueNotice(e.release());
      return true;
    }
    case PgMsg::Notification:
      ReadNotification();
      EndMessageBody();
      return true;
    case PgMsg::BackendKeyData: {
      int32_t pid = FNet->ReadInt32();
      int32_t key = FNet->ReadInt32();
      EndMessageBody();
      std::lock_guard<std::mutex> lock(FCancelLock);
      FProcessID = pid;
      FKey = key;
      return true;
    }
    case PgMsg::ReadyForQuery: SetProtocolState(psIsReadyForQuery); return false;
    case PgMsg::RowDescription: {
      FHasMoreResultSets = FProtocolState == psStmtFetching;
      ReadRowDescription();
      EndMessageBody();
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
      throw EPgError(TPgSeverity::sFatal, U(what));
    }
  }
}

void TPgSQLProtocol::ProcessCommandComplete() {
  if (FProtocolState == psFunctionExecuting) {
    FNet->FlushReceive(FMsgEnd >= 0 ? FMsgEnd - FNet->Position() : 0);
    return;
  }
  std::string tag(FNet->ReadStringView(-1));
  TPgSQLStatement* stmt = FActiveStmt;
  if (!stmt) return;
  size_t sp = tag.find(' ');
  std::string type = tag.substr(0, sp);
  stmt->FStmtType = U(type);
  std::string rest = sp == std::string::npos ? std::string() : tag.substr(sp + 1);
  bool insert = SameTextAscii(stmt->FStmtType, "INSERT");
  if (insert) {
    size_t sp2 = rest.find(' ');
    stmt->FLastInsertOID = LenientInt(rest.substr(0, sp2));
    rest = sp2 == std::string::npos ? std::string() : rest.substr(sp2 + 1);
  } else {
    stmt->FLastInsertOID = 0;
  }
  if (insert || SameTextAscii(stmt->FStmtType, "UPDATE") || SameTextAscii(stmt->FStmtType, "DELETE") ||
      SameTextAscii(stmt->FStmtType, "SELECT")) {
    int64_t n = int64_t(stmt->FRowsAffected) + std::max<int64_t>(LenientInt(rest), 0);
    stmt->FRowsAffected = int32_t(std::min<int64_t>(n, INT32_MAX));
  } else {
    stmt->FRowsAffected = 0;
  }
}

// ------------------------------------------------------------------ statements

UString TPgSQLProtocol::GenerateStmtName() {
  uint32_t id = uint32_t(reinterpret_cast<uintptr_t>(this));
  UString name = u"ST" + Dec(id) + U(std::to_string(FStmtCounter));
  ++FStmtCounter;  // wraps to 0 after the largest value
  return name;
}

UString TPgSQLProtocol::GetFetchCommand(const UString& name, bool fetchAll, int32_t fetchSize) {
  // A block size of 0 or less would fetch nothing and look like the end.
  if (fetchAll || fetchSize <= 0) return u"FETCH ALL FROM " + QuoteIdentifier(name);
  return u"FETCH FORWARD " + Dec(fetchSize) + u" FROM " + QuoteIdentifier(name);
}

void TPgSQLProtocol::DrainPendingResult() {
  // Rows of an unfinished result would otherwise be read as this exchange's.
  if (FProtocolState != psStmtFetching || !FNet->GetVio()) return;
  TPgSQLStatement* abandoned = FActiveStmt;
  while (FProtocolState == psStmtFetching && FNet->GetVio()) {
    FMessagePending = true;
    try {
      ProcessMessageQueue(0, false, false);
    } catch (const EPgError& e) {
      if (e.IsFatalError()) throw;  // errors of the abandoned result are its own
    }
  }
  if (abandoned) abandoned->FNoData = true;
  FActiveStmt = nullptr;
}

void TPgSQLProtocol::DetachStmt(TPgSQLStatement* stmt) noexcept {
  if (!stmt || FActiveStmt != stmt) return;
  try {
    DrainPendingResult();
  } catch (...) {
    DropConnection();
  }
  if (FActiveStmt == stmt) FActiveStmt = nullptr;
}

void TPgSQLProtocol::SimpleQuery(TPgSQLStatement* stmt, const UString& sql, bool wait) {
  DrainPendingResult();
  SetProtocolState(psStmtExecuting, stmt);
  stmt->FSimpleQueryExecute = true;
  BeginMessage('Q');
  FNet->WriteString(sql);
  EndMessage();
  FlushMessages();
  if (wait) ProcessMessageQueue(0, false, false);
}

void TPgSQLProtocol::ExecuteStmt(TPgSQLStatement* stmt, const UString& sql, TParsedSQLType sqlType) {
  stmt->FStatementID.clear();
  stmt->FRowsAffected = 0;
  UString text;
  if (sqlType == qtCursor) {
    stmt->FStatementID = sql;
  } else if (sqlType == qtSelect && !stmt->FFetchAll) {
    stmt->FStatementID = GenerateStmtName();
    text = u"DECLARE " + QuoteIdentifier(stmt->FStatementID) + u" CURSOR " + (stmt->FWithHold ? u"WITH HOLD " : u"") +
           u"FOR " + sql + u"\r\n;";
  }
  if (!stmt->FStatementID.empty())
    text += GetFetchCommand(stmt->FStatementID, stmt->FFetchAll, stmt->FFetchSize);
  else
    text = sql;
  SimpleQuery(stmt, text, true);
}

int32_t TPgSQLProtocol::FetchStmt(TPgSQLStatement* stmt, int32_t rows, void* fetchBlock,
                                  TFetchFieldProc fetchFieldProc) {
  int32_t count = 0;
  FHasMoreResultSets = false;
  if (FProtocolState != psStmtFetching) {
    if (stmt->FFetchAll) return 0;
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
  while (count < rows && FProtocolState == psStmtFetching) {
    KW_ASSERT(FActiveStmt == stmt, "rows of another statement are pending");
    FMessagePending = false;
    try {
      ReadDataRow(stmt, count, fetchBlock, fetchFieldProc);
    } catch (const EPgError& e) {
      if (e.IsFatalError()) {
        DropConnection();
        throw;
      }
      RecoverFromRowFailure();
      throw;
    } catch (...) {
      RecoverFromRowFailure();
      throw;
    }
    ++count;
    ProcessMessageQueue(0, false, false);
    if (FHasMoreResultSets) break;
  }
  stmt->FNoData = stmt->FFetchAll ? (FProtocolState != psStmtFetching || FHasMoreResultSets) : (count < rows);
  return count;
}

void TPgSQLProtocol::RecoverFromRowFailure() noexcept {
  // A value the caller could not take: skip the rest of its row and move to
  // the next stop of the loop, so the stream stays in step.
  try {
    if (FMsgEnd < 0) {
      DropConnection();  // rows without a length cannot be skipped
      return;
    }
    FNet->PopLimit(FMsgEnd);
    SkipPendingMessage();
    ProcessMessageQueue(0, false, false);
  } catch (...) {
    DropConnection();
  }
}

void TPgSQLProtocol::CloseStmt(TPgSQLStatement* stmt) {
  if (stmt->FStatementID.empty()) return;
  TPgSQLStatement temp;
  try {
    SimpleQuery(&temp, u"CLOSE " + QuoteIdentifier(stmt->FStatementID), true);
  } catch (...) {}
  if (FActiveStmt == &temp) FActiveStmt = nullptr;
}

void TPgSQLProtocol::PrepareStmt(TPgSQLStatement*, const UString&, TParsedSQLType, const std::vector<int32_t>&) {
  KW_FAIL("Supported in 3.0 protocol only");
}
void TPgSQLProtocol::UnPrepareStmt(TPgSQLStatement*) { KW_FAIL("Supported in 3.0 protocol only"); }
void TPgSQLProtocol::BindPreparedStmt(TPgSQLStatement*, TBindParamProc) { KW_FAIL("Supported in 3.0 protocol only"); }
void TPgSQLProtocol::ExecutePreparedStmt(TPgSQLStatement*) { KW_FAIL("Supported in 3.0 protocol only"); }
void TPgSQLProtocol::BindExecutePreparedStmt(TPgSQLStatement*, TBindParamProc) {
  KW_FAIL("Supported in 3.0 protocol only");
}

TPgSQLItemDescs& TPgSQLProtocol::DescribeFields(TPgSQLStatement* stmt) {
  KW_ASSERT(stmt != nullptr, "no statement");
  return stmt->FFields;
}

TPgSQLItemDescs& TPgSQLProtocol::DescribeParams(TPgSQLStatement* stmt) {
  KW_ASSERT(stmt != nullptr, "no statement");
  return stmt->FParams;
}

bool TPgSQLProtocol::IsVoidFunc(TPgSQLStatement* stmt) const {
  return stmt->FFieldsCount == 1 && stmt->FFields[0].TypeOid == PgOid::Void;
}

void TPgSQLProtocol::ReadColumnDescs(bool withSource) {
  KW_ASSERT(FActiveStmt != nullptr, "row description without a statement");
  TPgSQLStatement* s = FActiveStmt;
  int32_t n = FNet->ReadWord();
  s->FFields.assign(size_t(n), TPgSQLItemDesc());
  s->FFieldsCount = n;
  for (int32_t i = 0; i < n; ++i) {
    TPgSQLItemDesc& d = s->FFields[size_t(i)];
    d.FieldName = FNet->ReadString(-1);
    if (withSource) {
      d.TableOid = FNet->ReadInt32();
      d.TableCol = FNet->ReadInt16();
    }
    d.TypeOid = FNet->ReadInt32();
    d.TypeSize = FNet->ReadInt16();
    d.TypeModifier = FNet->ReadInt32();
    if (withSource) d.FormatCode = FNet->ReadInt16();
  }
}

void TPgSQLProtocol::Notify(const UString& channel, int32_t pid, const UString& payload) noexcept {
  if (!FOnNotification) return;
  try {
    FOnNotification(channel, pid, payload);
  } catch (...) {
    // A handler failure must not leave the stream mid-exchange.
  }
}

void TPgSQLProtocol::FetchValue(int32_t size, void* fetchBlock, int32_t rowNo, int32_t fieldNo, TFetchFieldProc& proc) {
  TPgSQLNet& net = *FNet;
  if (size < -1) net.RaiseProtocolViolation("invalid value length");
  int64_t end = net.Position() + std::max(size, 0);
  int64_t outer = net.PushLimit(std::max(size, 0));
  proc(net, size, fetchBlock, rowNo, fieldNo);
  if (net.Position() != end) net.RaiseProtocolViolation("a value was not read exactly");
  net.PopLimit(outer);
}

void TPgSQLProtocol::ReadFuncResult(int32_t size, TPgSQLFuncParam& result) {
  result.Size = size;
  if (result.DataType == 0) {
    if (size == 4)
      result.VInteger = FNet->ReadInt32();
    else if (size == 2)
      result.VInteger = FNet->ReadWord();
    else
      FNet->FlushReceive(std::max(size, 0));  // keeps the stream in step
  } else if (size > 0) {
    // Never more than the caller's buffer holds, whatever the server says.
    if (size > result.Capacity || !result.VPointer)
      FNet->RaiseProtocolViolation("function result larger than the buffer asked for");
    FNet->ReadBytes(result.VPointer, 0, size);
  }
}

void TPgSQLProtocol::WriteFuncArgs(const TPgSQLFuncParams& params) {
  for (const TPgSQLFuncParam& p : params) {
    if (p.IsNull) {
      FNet->WriteInt32(-1);
    } else if (p.DataType == 0) {
      FNet->WriteInt32(4);
      FNet->WriteInt32(p.VInteger);
    } else {
      FNet->WriteInt32(p.Size);
      FNet->WriteBytes(p.VPointer, 0, size_t(std::max(p.Size, 0)));
    }
  }
}

// ------------------------------------------------------------------ fast path

void TPgSQLProtocol::CallServerFuncInt(int32_t fnOID, const std::vector<std::optional<int32_t>>& args, int32_t& value) {
  TPgSQLFuncParams params(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    params[i].IsNull = !args[i].has_value();
    params[i].Size = 4;
    params[i].DataType = 0;
    params[i].VInteger = args[i].value_or(0);
  }
  TPgSQLFuncParam result;
  result.DataType = 0;
  CallServerFunc(fnOID, params, result);
  value = result.VInteger;
}

void TPgSQLProtocol::InitLargeObjectsAPI() {
  if (FLargeObjectsAPI) return;
  KW_ASSERT(FMajorServerVersion > 7 || (FMajorServerVersion == 7 && FMinorServerVersion >= 3),
            "large objects need a server from 7.3");
  auto api = std::make_unique<TPgSQLLargeObjectsAPI>();
  TPgSQLResultSet rs(this);
  rs.Open(
      u"select proname, oid from pg_catalog.pg_proc where proname in ('lo_open','lo_close', "
      u"'lo_creat','lo_create', 'lo_unlink', 'lo_lseek','lo_tell','loread','lowrite') and "
      u"pronamespace = (select oid from pg_catalog.pg_namespace where nspname = 'pg_catalog')");
  struct {
    const char16_t* name;
    int32_t TPgSQLLargeObjectsAPI::*field;
  } const kMap[] = {
      {u"lo_open", &TPgSQLLargeObjectsAPI::lo_open},     {u"lo_close", &TPgSQLLargeObjectsAPI::lo_close},
      {u"lo_creat", &TPgSQLLargeObjectsAPI::lo_creat},   {u"lo_create", &TPgSQLLargeObjectsAPI::lo_create},
      {u"lo_unlink", &TPgSQLLargeObjectsAPI::lo_unlink}, {u"lo_lseek", &TPgSQLLargeObjectsAPI::lo_lseek},
      {u"lo_tell", &TPgSQLLargeObjectsAPI::lo_tell},     {u"loread", &TPgSQLLargeObjectsAPI::lo_read},
      {u"lowrite", &TPgSQLLargeObjectsAPI::lo_write}};
  for (int32_t r = 0; r < rs.RecordsCount(); ++r) {
    UString name = rs.GetValue(0, r);
    for (const auto& m : kMap)
      if (name == m.name) (*api).*(m.field) = int32_t(uint32_t(LenientInt(Utf16ToUtf8(rs.GetValue(1, r)))));
  }
  FLargeObjectsAPI = std::move(api);
}

int32_t TPgSQLProtocol::lo_create(int32_t mode) {
  InitLargeObjectsAPI();
  int32_t v;
  CallServerFuncInt(FLargeObjectsAPI->lo_creat, {mode}, v);
  return v;
}

int32_t TPgSQLProtocol::lo_open(int32_t oid, int32_t mode) {
  InitLargeObjectsAPI();
  int32_t v;
  CallServerFuncInt(FLargeObjectsAPI->lo_open, {oid, mode}, v);
  return v;
}

int32_t TPgSQLProtocol::lo_write(int32_t fd, const void* buffer, int32_t count) {
  InitLargeObjectsAPI();
  TPgSQLFuncParams params(2);
  params[0].Size = 4;
  params[0].VInteger = fd;
  params[1].DataType = 1;
  params[1].Size = std::max(count, 0);
  params[1].VPointer = const_cast<void*>(buffer);
  TPgSQLFuncParam result;
  CallServerFunc(FLargeObjectsAPI->lo_write, params, result);
  return result.VInteger;
}

int32_t TPgSQLProtocol::lo_read(int32_t fd, void* buffer, int32_t count) {
  InitLargeObjectsAPI();
  TPgSQLFuncParams params(2);
  params[0].Size = 4;
  params[0].VInteger = fd;
  params[1].Size = 4;
  params[1].VInteger = count;
  TPgSQLFuncParam result;
  result.DataType = 1;
  result.VPointer = buffer;
  result.Capacity = std::max(count, 0);
  CallServerFunc(FLargeObjectsAPI->lo_read, params, result);
  return std::max(result.Size, 0);
}

int32_t TPgSQLProtocol::lo_lseek(int32_t fd, int32_t offset, int32_t whence) {
  InitLargeObjectsAPI();
  int32_t v;
  CallServerFuncInt(FLargeObjectsAPI->lo_lseek, {fd, offset, whence}, v);
  return v;
}

int32_t TPgSQLProtocol::lo_tell(int32_t fd) {
  InitLargeObjectsAPI();
  int32_t v;
  CallServerFuncInt(FLargeObjectsAPI->lo_tell, {fd}, v);
  return v;
}

int32_t TPgSQLProtocol::lo_close(int32_t fd) {
  InitLargeObjectsAPI();
  int32_t v;
  CallServerFuncInt(FLargeObjectsAPI->lo_close, {fd}, v);
  return v;
}

int32_t TPgSQLProtocol::lo_unlink(int32_t oid) {
  InitLargeObjectsAPI();
  int32_t v;
  CallServerFuncInt(FLargeObjectsAPI->lo_unlink, {oid}, v);
  return v;
}

// ------------------------------------------------------------------ COPY

TPgSQLNet& TPgSQLProtocol::BeginCopyDataBlock() {
  KW_ASSERT(FProtocolState == psCopyIn, "not in COPY FROM STDIN");
  return *FNet;
}

void TPgSQLProtocol::EndCopyDataBlock() {
  KW_ASSERT(FProtocolState == psCopyIn, "not in COPY FROM STDIN");
  FlushMessages();
}

void TPgSQLProtocol::PutCopyEnd() {
  KW_ASSERT(FProtocolState == psCopyIn, "not in COPY FROM STDIN");
  FlushMessages();
  ProcessMessageQueue(0, false, false);
}

// ------------------------------------------------------------------ result set

void TPgSQLResultSet::FetchValue(TPgSQLNet& source, int32_t size, void*, int32_t, int32_t) {
  // NULL (-1) must not reach ReadString, where -1 means "up to the 0 byte".
  FValues.push_back(size > 0 ? source.ReadString(size) : UString());
}

void TPgSQLResultSet::Open(const UString& sql) {
  FValues.clear();
  FRecordsCount = 0;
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
  while (!stmt.FNoData) {
    FValues.reserve(FValues.size() + 25 * size_t(std::max(FFieldsCount, 1)));
    FRecordsCount += FProtocol->FetchStmt(&stmt, 25, nullptr, proc);
  }
}

UString TPgSQLResultSet::GetValue(int32_t fieldNo, int32_t recNo) const {
  size_t i = size_t(fieldNo) + size_t(recNo) * size_t(FFieldsCount);
  CheckListIndex(int64_t(i), int64_t(FValues.size()));
  return FValues[i];
}

// ====================================================================== 3.0

TPgSQLProtocol30::TPgSQLProtocol30() = default;

void TPgSQLProtocol30::BeginMessage(char type) {
  FNet->WriteAnsiChar(type);
  FNet->EnterSizeBlock();
}

void TPgSQLProtocol30::EndMessage() { FNet->LeaveSizeBlock(true); }

int32_t TPgSQLProtocol30::ReadMessageSize() {
  int32_t len = FNet->ReadInt32();
  if (len == kOldStyleErrorLength) {
    // An old server's error text; ReadError reads it to its 0 byte.
    FMsgEnd = -2;
    return len;
  }
  if (len < 4) FNet->RaiseProtocolViolation("invalid message length");
  FNet->PushLimit(len - 4);
  FMsgEnd = FNet->Position() + len - 4;
  return len;
}

int32_t TPgSQLProtocol30::ReadAuthCode() {
  ReadMessageSize();
  if (FMsgEnd < 0) FNet->RaiseProtocolViolation("invalid authentication message");
  return FNet->ReadInt32();
}

EPgError* TPgSQLProtocol30::ReadError(bool setErrorState, bool ansiText) {
  if (setErrorState) SetProtocolState(psError);
  bool saved = FNet->UseUnicode();
  if (ansiText) FNet->SetUseUnicode(false);
  struct Restore {
    TPgSQLNet& n;
    bool v;
    ~Restore() { n.SetUseUnicode(v); }
  } restore{*FNet, saved};

  if (FMsgEnd == -2) {
    FMsgEnd = -1;
    UString text = u"FATA" + FNet->ReadString(-1);
    return ParseOldStyleError(text);
  }
  TPgSeverity severity = TPgSeverity::sUnknown, fixedSeverity = TPgSeverity::sUnknown;
  UString code, msg, detail, hint, where, file, routine;
  int32_t position = 0, line = 0;
  for (;;) {
    char t = FNet->ReadAnsiChar();
    if (t == 0) break;
    std::string_view v = FNet->ReadStringView(-1);
    switch (t) {
      case 'S': severity = PgSeverityFromWord(v); break;
      case 'V':
        // Never localized (servers from 9.6): a translated FATAL stays fatal.
        fixedSeverity = PgSeverityFromWord(v);
        break;
      case 'C':
        code = U(v);
        if (severity == TPgSeverity::sUnknown && v == "28000") severity = TPgSeverity::sFatal;
        break;
      case 'M': msg = U(v); break;
      case 'D': detail = U(v); break;
      case 'H': hint = U(v); break;
      case 'P': position = int32_t(LenientInt(v)); break;
      case 'W': where = U(v); break;
      case 'F': file = U(v); break;
      case 'L': line = int32_t(LenientInt(v)); break;
      case 'R': routine = U(v); break;
      default: break;
    }
  }
  if (fixedSeverity != TPgSeverity::sUnknown) severity = fixedSeverity;
  if (severity == TPgSeverity::sUnknown) severity = TPgSeverity::sError;
  return new EPgError(severity, code, msg, detail, hint, where, file, routine, position, line);
}

void TPgSQLProtocol30::SendStartupMessage(const UString& database, const UString& userName,
                                          const UString& applicationName) {
  FNet->EnterSizeBlock();
  FNet->WriteInt32(kProtocol30);
  // Start-up strings are UTF-8 whatever the client encoding will be.
  FNet->WriteAnsiString("user");
  FNet->WriteAnsiString(Utf16ToUtf8(userName));
  FNet->WriteAnsiString("database");
  FNet->WriteAnsiString(Utf16ToUtf8(database));
  if (!applicationName.empty()) {
    FNet->WriteAnsiString("application_name");
    FNet->WriteAnsiString(Utf16ToUtf8(applicationName));
  }
  FNet->WriteByte(0);
  FNet->LeaveSizeBlock(true);
  FNet->FlushSend();
}

void TPgSQLProtocol30::SendClearTextPassword(const UString& password) {
  BeginMessage('p');
  FNet->WriteAnsiString(Utf16ToUtf8(password));
  EndMessage();
  FNet->FlushSend();
}

void TPgSQLProtocol30::SendCryptPassword(const UString& password) {
  TBytes salt(2);
  FNet->ReadBytes(salt.data(), 0, 2);
  EndMessageBody();
  std::string pw = Utf16ToUtf8(password);
  TBytes hash = TUnixCrypt::Crypt(salt, TBytes(pw.begin(), pw.end()));
  BeginMessage('p');
  FNet->WriteStringAsBytes(hash);
  EndMessage();
  FNet->FlushSend();
}

void TPgSQLProtocol30::SendMD5Password(const UString& userName, const UString& password) {
  uint8_t salt[4];
  FNet->ReadBytes(salt, 0, 4);
  EndMessageBody();
  BeginMessage('p');
  FNet->WriteAnsiString(PgMD5PasswordText(Utf16ToUtf8(userName), Utf16ToUtf8(password), salt));
  EndMessage();
  FNet->FlushSend();
}

std::string TPgSQLProtocol30::ReadSASLMessage() {
  for (;;) {
    char type = FNet->ReadAnsiChar();
    if (type == PgMsg::ErrorResponse) RaiseStartupError();
    if (type == PgMsg::NoticeResponse) {
      ReadMessageSize();
      delete ReadError(false, true);
      EndMessageBody();
      continue;
    }
    if (type != PgMsg::Authentication) FNet->RaiseProtocolViolation("unexpected message during authentication");
    int32_t len = ReadMessageSize();
    if (len < 8) throw Exception("Unexpected server response");
    int32_t code = FNet->ReadInt32();
    std::string data(FNet->ReadStringView(len - 8));
    EndMessageBody();
    // 11 SASLContinue, 12 SASLFinal; anything else (an early AuthenticationOk
    // too) skips the server's proof.
    if (code != 11 && code != 12) throw Exception("Authentication failed");
    return data;
  }
}

void TPgSQLProtocol30::AuthenticateSASL(const std::vector<std::string>& mechanisms, const UString& userName,
                                        const UString& password) {
  (void)userName;  // the server takes the user name from the start-up message
  // Without channel binding only the plain mechanism can succeed, also when
  // the server lists the -PLUS variant first.
  const std::string kMechanism = "SCRAM-SHA-256";
  if (std::find(mechanisms.begin(), mechanisms.end(), kMechanism) == mechanisms.end())
    throw EPgError(TPgSeverity::sFatal, u"Unknown auth method");
  std::string nonce = PgScramClientNonce();
  std::string clientFirstBare = "n=,r=" + nonce;
  std::string data = "n,," + clientFirstBare;
  BeginMessage('p');
  FNet->WriteAnsiString(kMechanism);
  FNet->WriteInt32(int32_t(data.size()));
  FNet->WriteBytes(data.data(), 0, data.size());
  EndMessage();
  FNet->FlushSend();

  TPgScramClient scram(Utf16ToUtf8(password), clientFirstBare, nonce);
  std::string serverFirst = ReadSASLMessage();
  std::string clientFinal = scram.ClientFinal(serverFirst);
  BeginMessage('p');
  FNet->WriteBytes(clientFinal.data(), 0, clientFinal.size());
  EndMessage();
  FNet->FlushSend();
  scram.VerifyServerFinal(ReadSASLMessage());
}

bool TPgSQLProtocol30::ProcessMessage(char type) {
  switch (type) {
    case PgMsg::ParseComplete:
    case PgMsg::BindComplete: EndMessageBody(); return false;
    case PgMsg::CloseComplete: EndMessageBody(); return true;
    case PgMsg::Authentication: SkipPendingMessage(); return true;
    case PgMsg::CopyInResponse: {
      FNet->ReadByte();
      int32_t n = FNet->ReadWord();
      for (int32_t i = 0; i < n; ++i) FNet->ReadInt16();
      EndMessageBody();
      return AcceptCopyIn();
    }
    case PgMsg::CopyOutResponse:
      SkipPendingMessage();
      DrainCopyOut();
      return true;
    case PgMsg::EmptyQuery:
      EndMessageBody();
      if (!FActiveError) FActiveError = std::make_unique<EPgError>(TPgSeverity::sError, u"No SQL statement provided");
      return true;
    case PgMsg::ParameterStatus: {
      UString name = FNet->ReadString(-1);
      UString value = FNet->ReadString(-1);
      EndMessageBody();
      FServerDefaults.SetName(name, value);
      return true;
    }
    case PgMsg::ReadyForQuery:
      FtxnStatus = FNet->ReadAnsiChar();
      EndMessageBody();
      SetProtocolState(psIsReadyForQuery);
      return false;
    case PgMsg::PortalSuspended: {
      EndMessageBody();
      bool simple = FActiveStmt && FActiveStmt->FSimpleQueryExecute;
      SetProtocolState(psIsReadyForQuery);
      return !simple;
    }
    case PgMsg::ParameterDescription:
      ReadParameterDescription();
      EndMessageBody();
      return true;
    case PgMsg::NoData: EndMessageBody(); return false;
    default: return TPgSQLProtocol::ProcessMessage(type);
  }
}

void TPgSQLProtocol30::DrainCopyOut() {
  // A COPY TO STDOUT nobody asked to receive: read its rows away so the
  // connection stays usable, and report it.
  for (;;) {
    char t = FNet->ReadAnsiChar();
    ReadMessageSize();
    if (t == PgMsg::CopyData || t == PgMsg::ParameterStatus) {
      SkipPendingMessage();
    } else if (t == PgMsg::NoticeResponse) {
      std::unique_ptr<EPgError> n(ReadError(false, false));
      EndMessageBody();
      QueueNotice(n.release());
    } else if (t == PgMsg::CopyDone) {
      EndMessageBody();
      break;
    } else if (t == PgMsg::ErrorResponse) {
      // Ends the copy; the loop then reads on to ReadyForQuery.
      FActiveError.reset(ReadError(true, false));
      EndMessageBody();
      return;
    } else {
      FNet->RaiseProtocolViolation("unexpected message in COPY data");
    }
  }
  if (!FActiveError)
    FActiveError =
        std::make_unique<EPgError>(TPgSeverity::sError, u"COPY TO STDOUT is not supported; its output was discarded");
}

bool TPgSQLProtocol::AcceptCopyIn() {
  if (!FCopyInExpected) {
    RefuseCopyIn();
    return true;
  }
  FCopyInExpected = false;
  FProtocolState = psCopyIn;
  return false;
}

void TPgSQLProtocol30::RefuseCopyIn() {
  bool extended = FActiveStmt && !FActiveStmt->FSimpleQueryExecute;
  BeginMessage('f');
  FNet->WriteAnsiString("COPY FROM STDIN is not supported on this connection");
  EndMessage();
  // After an extended-query COPY the server waits for a Sync.
  if (extended) {
    BeginMessage('S');
    EndMessage();
  }
  FlushMessages();
}

void TPgSQLProtocol30::ReadRowDescription() { ReadColumnDescs(true); }

void TPgSQLProtocol30::ReadNotification() {
  int32_t pid = FNet->ReadInt32();
  UString channel = FNet->ReadString(-1);
  UString payload = FNet->ReadString(-1);
  Notify(channel, pid, payload);
}

void TPgSQLProtocol30::ReadDataRow(TPgSQLStatement* stmt, int32_t rowNo, void* fetchBlock,
                                   TFetchFieldProc fetchFieldProc) {
  TPgSQLNet& net = *FNet;
  if (!fetchFieldProc) {
    SkipPendingMessage();
    return;
  }
  int32_t count = net.ReadWord();
  if (count != stmt->FFieldsCount) net.RaiseProtocolViolation("row column count differs from the row description");
  for (int32_t i = 0; i < count; ++i) {
    FetchValue(net.ReadInt32(), fetchBlock, rowNo, i, fetchFieldProc);
  }
  EndMessageBody();
}

void TPgSQLProtocol30::Ping(bool wait) {
  BeginMessage('S');
  EndMessage();
  FlushMessages();
  if (wait) ProcessMessageQueue(0, false, false);
}

void TPgSQLProtocol30::SendSync() {
  BeginMessage('S');
  EndMessage();
  FlushMessages();
  ProcessMessageQueue(0, false, false);
}

void TPgSQLProtocol30::SendFlush() {
  BeginMessage('H');
  EndMessage();
  FlushMessages();
  ProcessMessageQueue(0, false, false);
}

void TPgSQLProtocol30::CloseStmt(TPgSQLStatement* stmt) {
  if (stmt->FSimpleQueryExecute) TPgSQLProtocol::CloseStmt(stmt);
}

void TPgSQLProtocol30::WriteFormatCodes(const TPgSQLItemDescs& items, int32_t count) {
  bool allBinary = true;
  for (int32_t i = 0; i < count; ++i)
    if (items[size_t(i)].FormatCode == 0) allBinary = false;
  if (allBinary) {
    FNet->WriteInt16(1);
    FNet->WriteInt16(1);
    return;
  }
  FNet->WriteInt16(int16_t(count));
  for (int32_t i = 0; i < count; ++i) FNet->WriteInt16(items[size_t(i)].FormatCode);
}

void TPgSQLProtocol30::WriteClosePortal(const UString& name) {
  BeginMessage('C');
  FNet->WriteByte('P');
  FNet->WriteString(u"PORTAL" + name);
  EndMessage();
}

void TPgSQLProtocol30::WriteBind(const UString& name, const TPgSQLItemDescs& fields, TPgSQLItemDescs& params,
                                 int32_t paramsCount, TBindParamProc bindParamProc) {
  try {
    if (paramsCount > 65535 || paramsCount > int32_t(params.size()))
      throw EPgError(TPgSeverity::sError, u"Too many parameters for one statement (at most 65535)");
    BeginMessage('B');
    FNet->WriteString(u"PORTAL" + name);
    FNet->WriteString(u"PRSTMT" + name);
    WriteFormatCodes(params, paramsCount);
    FNet->WriteWord(uint16_t(paramsCount));
    for (int32_t i = 0; i < paramsCount; ++i) {
      if (bindParamProc) {
        bindParamProc(*FNet, i, &params[size_t(i)]);
      } else {
        FNet->WriteInt32(-1);
      }
    }
    WriteFormatCodes(fields, int32_t(fields.size()));
    EndMessage();
  } catch (...) {
    // Nothing of this batch may reach the server, so the connection is still
    // ready for the next exchange.
    FNet->ClearWriteBuffer();
    SetProtocolState(psIsReadyForQuery);
    throw;
  }
}

void TPgSQLProtocol30::ReadParameterDescription() {
  KW_ASSERT(FActiveStmt != nullptr, "parameter description without a statement");
  int32_t n = FNet->ReadWord();
  FActiveStmt->FParams.assign(size_t(n), TPgSQLItemDesc());
  FActiveStmt->FParamsCount = n;
  for (int32_t i = 0; i < n; ++i) FActiveStmt->FParams[size_t(i)].TypeOid = FNet->ReadInt32();
}

void TPgSQLProtocol30::PrepareStmt(TPgSQLStatement* stmt, const UString& sql, TParsedSQLType sqlType,
                                   const std::vector<int32_t>& paramTypes) {
  DrainPendingResult();
  KW_ASSERT(stmt->FStatementID.empty(), "statement is already prepared");
  if (paramTypes.size() > 65535)
    throw EPgError(TPgSeverity::sError, u"Too many parameters for one statement (at most 65535)");
  SetProtocolState(psStmtPreparing, stmt);
  stmt->FSimpleQueryExecute = false;
  stmt->FParams.clear();
  stmt->FParamsCount = 0;
  stmt->FFields.clear();
  stmt->FFieldsCount = 0;
  UString text = sqlType == qtCursor ? u"FETCH ALL FROM " + QuoteIdentifier(sql) : sql;
  stmt->FStatementID = GenerateStmtName();
  BeginMessage('P');
  FNet->WriteString(u"PRSTMT" + stmt->FStatementID);
  FNet->WriteString(text);
  FNet->WriteWord(uint16_t(paramTypes.size()));
  for (int32_t oid : paramTypes) FNet->WriteInt32(oid);
  EndMessage();
  BeginMessage('D');
  FNet->WriteByte('S');
  FNet->WriteString(u"PRSTMT" + stmt->FStatementID);
  EndMessage();
  SendSync();
  if (FProtocolState != psIsReadyForQuery) ProcessMessageQueue(0, false, false);
  if (FProtocolState != psIsReadyForQuery) ProcessMessageQueue(0, false, false);
  SetProtocolState(psIsReadyForQuery);
}

void TPgSQLProtocol30::UnPrepareStmt(TPgSQLStatement* stmt) {
  if (stmt->FSimpleQueryExecute || stmt->FStatementID.empty()) return;
  DrainPendingResult();
  WriteClosePortal(stmt->FStatementID);
  BeginMessage('C');
  FNet->WriteByte('S');
  FNet->WriteString(u"PRSTMT" + stmt->FStatementID);
  EndMessage();
  SendSync();
}

void TPgSQLProtocol30::BindPreparedStmt(TPgSQLStatement* stmt, TBindParamProc bindParamProc) {
  DrainPendingResult();
  stmt->FSimpleQueryExecute = false;
  WriteClosePortal(stmt->FStatementID);
  WriteBind(stmt->FStatementID, stmt->FFields, stmt->FParams, stmt->FParamsCount, bindParamProc);
  // The first loop stops at BindComplete (an error is raised after the
  // ReadyForQuery instead); the second reads the ReadyForQuery of the Sync.
  SendSync();
  ProcessMessageQueue(0, false, false);
}

int32_t TPgSQLProtocol30::ExecuteRowLimit(const TPgSQLStatement* stmt) {
  // The block size applies only to block fetching: a whole-result fetch that
  // met a suspended portal would end there and lose the remaining rows.
  return stmt->FFetchAll ? 0 : std::max(stmt->FFetchSize, 0);
}

void TPgSQLProtocol30::ExecutePreparedStmt(TPgSQLStatement* stmt) {
  stmt->FSimpleQueryExecute = false;
  SetProtocolState(psStmtExecuting, stmt);
  BeginMessage('E');
  FNet->WriteString(u"PORTAL" + stmt->FStatementID);
  FNet->WriteInt32(ExecuteRowLimit(stmt));
  EndMessage();
  SendSync();
}

void TPgSQLProtocol30::BindExecutePreparedStmt(TPgSQLStatement* stmt, TBindParamProc bindParamProc) {
  DrainPendingResult();
  stmt->FSimpleQueryExecute = false;
  stmt->FRowsAffected = 0;
  WriteClosePortal(stmt->FStatementID);
  SetProtocolState(psStmtExecuting, stmt);
  WriteBind(stmt->FStatementID, stmt->FFields, stmt->FParams, stmt->FParamsCount, bindParamProc);
  BeginMessage('E');
  FNet->WriteString(u"PORTAL" + stmt->FStatementID);
  FNet->WriteInt32(ExecuteRowLimit(stmt));
  EndMessage();
  SendSync();
  if (FProtocolState == psStmtExecuting) ProcessMessageQueue(0, false, false);
}

void TPgSQLProtocol30::CallServerFunc(int32_t fnOID, const TPgSQLFuncParams& params, TPgSQLFuncParam& result) {
  DrainPendingResult();
  if (params.size() > 65535) throw EPgError(TPgSeverity::sError, u"Too many arguments for one function call");
  SetProtocolState(psFunctionExecuting);
  BeginMessage('F');
  FNet->WriteInt32(fnOID);
  FNet->WriteInt16(1);
  FNet->WriteInt16(1);
  FNet->WriteWord(uint16_t(params.size()));
  WriteFuncArgs(params);
  FNet->WriteInt16(1);
  EndMessage();
  SendFlush();
  KW_ASSERT(FProtocolState == psFunctionExecuted, "no function result");
  FMessagePending = false;
  int32_t size = FNet->ReadInt32();
  if (size < -1) FNet->RaiseProtocolViolation("invalid value length");
  ReadFuncResult(size, result);
  EndMessageBody();
  ProcessMessageQueue(0, false, false);
}

TPgSQLNet& TPgSQLProtocol30::BeginCopyDataBlock() {
  KW_ASSERT(FProtocolState == psCopyIn, "not in COPY FROM STDIN");
  BeginMessage('d');
  return *FNet;
}

void TPgSQLProtocol30::EndCopyDataBlock() {
  KW_ASSERT(FProtocolState == psCopyIn, "not in COPY FROM STDIN");
  EndMessage();
  FlushMessages();
}

void TPgSQLProtocol30::PutCopyEnd() {
  KW_ASSERT(FProtocolState == psCopyIn, "not in COPY FROM STDIN");
  bool extended = FActiveStmt && !FActiveStmt->FSimpleQueryExecute;
  BeginMessage('c');
  EndMessage();
  // A Sync after a simple-query COPY would bring a second ReadyForQuery.
  if (extended) {
    BeginMessage('S');
    EndMessage();
  }
  FlushMessages();
  ProcessMessageQueue(0, false, false);
}

}  // namespace kw
