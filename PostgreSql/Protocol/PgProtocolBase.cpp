#include "PostgreSql/Protocol/PgProtocolBase.h"

#include "PostgreSql/Protocol/PgTypeOids.h"

namespace kw {

TPgSQLProtocol::TPgSQLProtocol() : FNet(std::make_unique<TPgSQLNet>()) {
  // Kept in key order: the provider looks a setting up on every execution.
  FServerDefaults.Sort();
}

TPgSQLProtocol::~TPgSQLProtocol() = default;

void TPgSQLProtocol::SetSSLOptions(_TSSLMode sslMode, const TSSLOptions* sslOptions) {
  std::lock_guard<std::mutex> lock(FCancelLock);
  FSSLMode = sslMode;
  FSSLOptions = sslOptions;
}

void TPgSQLProtocol::SetProtocolState(TPgProtocolState state, TPgSQLStatement* stmt) {
  FProtocolState = state;
  // A statement run again starts without its last result's failure, and
  // its exchange's answers are counted anew.
  if (stmt && (state == psStmtPreparing || state == psStmtExecuting)) {
    stmt->FPendingFailure = nullptr;
    stmt->FAnswers = {};
  }
  if (state == psIsReadyForQuery || state == psStmtPreparing || state == psStmtExecuting)
    SetActiveStmt(state == psIsReadyForQuery ? nullptr : stmt);
  if (state == psStmtFetching && FActiveStmt) FActiveStmt->FNoData = false;
}

bool TPgSQLProtocol::Connected() const {
  return FNet->GetVio() != nullptr && FNet->GetVio()->Connected() && FProtocolState != psNone;
}

int32_t TPgSQLProtocol::GetBackendPID() const {
  std::lock_guard<std::mutex> lock(FCancelLock);
  return FProcessID;
}

int32_t TPgSQLProtocol::GetBackendKey() const {
  std::lock_guard<std::mutex> lock(FCancelLock);
  return FKey;
}

UString TPgSQLProtocol::Server() const {
  std::lock_guard<std::mutex> lock(FCancelLock);
  return FServer;
}

int32_t TPgSQLProtocol::Port() const {
  std::lock_guard<std::mutex> lock(FCancelLock);
  return FPort;
}

int32_t TPgSQLProtocol::ConnectionTimeout() const {
  std::lock_guard<std::mutex> lock(FCancelLock);
  return FConnectionTimeout;
}

UString TPgSQLProtocol::GetServerParameter(UStringView name) const { return FServerDefaults.GetName(name); }

void TPgSQLProtocol::ReportParameter(const UString& name, const UString& value) {
  if (CompareKeys(name, u"standard_conforming_strings") == 0)
    FStandardConformingStrings = CompareKeys(value, u"on") == 0;
  // A SQL_ASCII database sends its bytes as stored, whatever they are.
  if (CompareKeys(name, u"server_encoding") == 0) FNet->SetTextsUtf8(CompareKeys(value, u"SQL_ASCII") != 0);
  // A setting values are read by, changed inside the exchange of the
  // statement whose result is read (not by what went ahead of it).
  if (TPgSQLStatement* stmt = FActiveStmt; stmt && FCloseSyncs == 0) {
    const uint8_t setting = CompareKeys(name, u"DateStyle") == 0         ? kDateStyle
                            : CompareKeys(name, u"TimeZone") == 0        ? kTimeZone
                            : CompareKeys(name, u"client_encoding") == 0 ? kClientEncoding
                                                                         : 0;
    if (setting && FServerDefaults.GetName(name) != value) stmt->FAnswers.SettingsChanged |= setting;
  }
  // A statement's change of the client encoding is undone (one the start-up
  // reports is the session set-up's to follow).
  if (CompareKeys(name, u"client_encoding") == 0) FEncodingToRestore = FActiveStmt != nullptr;
  FServerDefaults.SetName(name, value);
  FParameterReport = NewParameterReport();
}

bool TPgSQLProtocol::ForeignClientEncoding() const {
  // UNICODE is the older name of UTF8.
  const UString encoding = GetServerParameter(u"client_encoding");
  return !encoding.empty() && CompareKeys(encoding, u"UTF8") != 0 && CompareKeys(encoding, u"UNICODE") != 0;
}

uint64_t TPgSQLProtocol::NewParameterReport() noexcept {
  static std::atomic<uint64_t> reports{0};
  return ++reports;
}

void TPgSQLProtocol::SetTimeout(int32_t value) {
  KW_ASSERT(FNet && FNet->GetVio(), "no connection");
  FNet->GetVio()->SetTimeout(value);
  FNet->GetVio()->SetSendTimeout(value);
}

void TPgSQLProtocol::DropConnection() noexcept {
  // The server rolls back a transaction whose session it loses.
  FAccount->SessionLost();
  FNet->CloseVio();
  SetActiveStmt(nullptr);
  FMessagePending = false;
  FMsgEnd = -1;
}

bool TPgQueuedCloses::Add(const UString& name, bool statement) {
  TClose close{name, statement};
  if (!FQueued.insert(close).second) return false;
  FOrder.push_back(std::move(close));
  return true;
}

void TPgQueuedCloses::Clear() noexcept {
  FOrder.clear();
  // Its buckets go too: clearing a set walks all of them, and after many
  // closes there are many.
  FQueued = {};
}

void TPgSQLProtocol::BeginMessage(char type) { FNet->WriteAnsiChar(type); }

void TPgSQLProtocol::EndMessage() {}

void TPgSQLProtocol::FlushMessages() {
  FNet->FlushSend();
  if (!FClosesWritten) return;
  FClosesWritten = false;
  FClosesQueued.Clear();
  ++FCloseSyncs;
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

}  // namespace kw
