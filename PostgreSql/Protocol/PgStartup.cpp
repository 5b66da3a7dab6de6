#include "PostgreSql/Protocol/PgStartup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "Common/Net/CRVioTcp.h"
#include "Common/Net/CRVioTcpSSL.h"
#include "PostgreSql/Protocol/PgProtocolBase.h"

namespace kw {

std::unique_ptr<TCRVio> TPgSQLProtocol::CreateVio() {
  return OpenVio(FServer, FPort, FIPVersion, FSSLMode, FSSLOptions, FConnectionTimeout, FConnectDeadline);
}

std::unique_ptr<TCRVio> TPgSQLProtocol::OpenVio(const UString& server, int32_t port, TIPVersion ipVersion,
                                                _TSSLMode sslMode, const TSSLOptions* sslOptions, int32_t timeout,
                                                TVioDeadline deadline) {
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
    if (PgSSLVerifiesChain(sslMode)) ssl->SetVerifyPeer(true, PgSSLVerifiesHostName(sslMode));
    vio = std::move(ssl);
  }
  vio->SetTimeout(timeout);
  vio->SetSendTimeout(timeout);  // a server that stops reading must not block for ever
  vio->SetDeadline(deadline);
  vio->Connect();
  return vio;
}

namespace {

// An ErrorResponse in answer to the SSL request: 3.0 fields after a length,
// or an old server's text.
EPgError ReadSSLRefusal(TPgSQLNet& net) {
  int32_t len = net.ReadInt32();
  if (len == PgCode::OldStyleErrorLength) return *PgReadOldStyleErrorRest(net);
  if (len < 4 || len > PgMaxSSLRefusalLength) net.RaiseProtocolViolation("invalid message length");
  int64_t outer = net.PushLimit(len - 4);
  std::unique_ptr<EPgError> e = PgReadErrorFields(net);
  if (net.Position() != net.Limit()) net.RaiseProtocolViolation("message contents do not agree with its length");
  net.PopLimit(outer);
  return *e;
}

}  // namespace

void TPgSQLProtocol::NegotiateSSL(TPgSQLNet& net, _TSSLMode sslMode) {
  PgWrite::SSLRequest(net);
  net.FlushSend();
  char answer = net.ReadAnsiChar();
  if (answer == PgMsg::ErrorResponse) {
    EPgError e = ReadSSLRefusal(net);
    net.CloseVio();
    throw e;
  }
  if (answer != PgCode::SSLAccepted) {
    if (PgSSLRequired(sslMode)) throw EPgError(TPgSeverity::sFatal, u"SSL connection is not allowed");
    return;
  }
  // Bytes already here came in clear text before the handshake: a man in the
  // middle could have put them there.
  if (net.GetReadBufferAvailable() != 0) net.RaiseProtocolViolation("data received before the SSL handshake");
  auto* ssl = dynamic_cast<TCRVioTcpSSL*>(net.GetVio());
  KW_ASSERT(ssl != nullptr, "SSL negotiation on a connection without SSL support");
  try {
    ssl->SetIsSecure(true);
  } catch (const Exception& e) {
    net.CloseVio();
    throw EPgError(TPgErrorKind::ekTransport, TPgSeverity::sFatal, e.Message());
  }
}

void TPgSQLProtocol::Connect(const UString& server, int32_t port, int32_t connectionTimeout, const UString& database,
                             const UString& userName, const UString& password, const UString& applicationName,
                             TIPVersion ipVersion) {
  CheckNotInHandler();
  {
    std::lock_guard<std::mutex> lock(FCancelLock);
    FServer = server;
    FPort = port;
    FConnectionTimeout = connectionTimeout;
    FIPVersion = ipVersion;
  }
  try {
    ConnectSession(database, userName, password, applicationName);
  } catch (...) {
    // Nothing more may reach a server that failed a check, and no byte may
    // follow a failed handshake in clear text: the socket goes.
    ResetSession();
    throw;
  }
}

bool TPgSQLProtocol::ConnectDeadlinePassed() const {
  return FConnectDeadline != kVioNoDeadline && std::chrono::steady_clock::now() >= FConnectDeadline;
}

bool TPgSQLProtocol::IsConnectTimeOut(const EPgError& e) const {
  return e.Kind() == TPgErrorKind::ekTransport && e.ErrorCode() == ETIMEDOUT && ConnectDeadlinePassed();
}

EPgError TPgSQLProtocol::ConnectTimeOutError(const char16_t* step) const {
  return EPgError(TPgSeverity::sFatal, ETIMEDOUT,
                  u"Connection timed out after " + IntToStr(FConnectionTimeout) + u" s while the server was " + step);
}

void TPgSQLProtocol::EndSetUp() {
  FConnectDeadline = kVioNoDeadline;
  if (TCRVio* vio = FNet->GetVio()) vio->SetDeadline(kVioNoDeadline);
}

void TPgSQLProtocol::ConnectSession(const UString& database, const UString& userName, const UString& password,
                                    const UString& applicationName) {
  // The connection timeout bounds the connect as a whole: the TCP connect,
  // the TLS handshake and every read and write up to the session's first
  // ReadyForQuery and its version query (and the caller's set-up after it,
  // when asked). A limit per read would let a server that sends a byte now
  // and then hold the connect for ever.
  FConnectDeadline = FConnectionTimeout > 0
                         ? std::chrono::steady_clock::now() + std::chrono::seconds(FConnectionTimeout)
                         : kVioNoDeadline;
  struct EndOfConnect {
    TPgSQLProtocol& p;
    bool Done = false;
    ~EndOfConnect() {
      if (!Done || !p.FSetUpWithinTimeout) p.EndSetUp();
    }
  } endOfConnect{*this};
  // What the server was doing when a read or write ran into the deadline.
  const char16_t* step = u"answering the SSL request";
  try {
    ConnectSteps(database, userName, password, applicationName, step);
  } catch (const EPgError& e) {
    if (!IsConnectTimeOut(e)) throw;
    throw ConnectTimeOutError(step);
  }
  endOfConnect.Done = true;
}

void TPgSQLProtocol::ConnectSteps(const UString& database, const UString& userName, const UString& password,
                                  const UString& applicationName, const char16_t*& step) {
  bool sslRetry = false;
  bool appNameRetried = false;
  UString appName = applicationName;
  FStartupEncoding = u"UTF8";

  for (;;) {
    ResetSession();  // a statement of a lost connection may be gone
    FNet->SetVio(CreateVio());
    step = u"answering the SSL request";
    if (PgSSLRequestWanted(FSSLMode) || sslRetry) NegotiateSSL(*FNet, FSSLMode);
    step = u"authenticating";
    SendStartupMessage(database, userName, appName);

    // Not past the deadline: the retry would only time out again.
    const bool mayRetryWithTLS = !sslRetry && PgSSLRetryWithTLS(FSSLMode);
    try {
      Authenticate(userName, password);
    } catch (const EPgError& e) {
      if (mayRetryWithTLS && e.IsFatalError() && !ConnectDeadlinePassed()) {
        sslRetry = true;
        continue;
      }
      if (e.Message() != TPgSQLNet::kServerClosedText) throw;
      UString msg = u"The server forcibly closed the connection";
      if (database.empty()) msg += u". Try to specify the database name in the connection settings.";
      throw EPgError(TPgSeverity::sFatal, e.ErrorCode(), msg);
    } catch (const Exception& e) {
      if (mayRetryWithTLS && !ConnectDeadlinePassed()) {
        sslRetry = true;
        continue;
      }
      throw;
    }

    // Parameters, the backend key and ReadyForQuery follow the authentication.
    step = u"starting the session";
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
      // Servers before 8.1 name UTF-8 UNICODE.
      if (e.IsFatalError() && e.SqlState() == u"22023" && FStartupEncoding == u"UTF8") {
        FStartupEncoding = u"UNICODE";
        continue;
      }
      // A time-out says so in ConnectSession.
      if (e.Kind() == TPgErrorKind::ekTransport && !ConnectDeadlinePassed())
        throw EPgError(TPgSeverity::sFatal, e.ErrorCode(), u"The server did not complete the start-up: " + e.Message());
      throw;
    }
    break;
  }
  ReadServerVersion();
}

void TPgSQLProtocol::RaiseStartupError() {
  // Start-up errors come before the client encoding is settled.
  ReadMessageSize(PgMsg::ErrorResponse);
  std::unique_ptr<EPgError> e = ReadError(true, true);
  EndMessageBody();
  DropConnection();
  throw EPgError(*e);
}

void TPgSQLProtocol::ReadStartupNotice() {
  ReadMessageSize(PgMsg::NoticeResponse);
  std::unique_ptr<EPgError> notice = ReadError(false, true);
  EndMessageBody();
  QueueNotice(std::move(notice));
  DeliverImmediateNotices();
}

void TPgSQLProtocol::AwaitAuthenticationRequest() {
  for (;;) {
    char type = FNet->ReadAnsiChar();
    if (type == PgMsg::Authentication) return;
    if (type == PgMsg::ErrorResponse) RaiseStartupError();
    if (type != PgMsg::NoticeResponse)
      throw EPgError(TPgErrorKind::ekProtocol, TPgSeverity::sFatal, u"Unexpected server response");
    ReadStartupNotice();
  }
}

void TPgSQLProtocol::Authenticate(const UString& userName, const UString& password) {
  SetProtocolState(psAuthenticating);
  // Notices of the exchange reach the handler like any other, at its end.
  struct Deliver {
    TPgSQLProtocol* p;
    ~Deliver() { p->DeliverNotices(); }
  } deliver{this};
  for (;;) {
    AwaitAuthenticationRequest();
    int32_t code = ReadAuthCode();
    switch (code) {
      case PgAuth::Ok:
        EndMessageBody();
        SetProtocolState(psAuthenticated);
        return;
      case PgAuth::CleartextPassword:
        EndMessageBody();
        SendClearTextPassword(password);
        break;
      case PgAuth::CryptPassword: SendCryptPassword(password); break;
      case PgAuth::MD5Password: SendMD5Password(userName, password); break;
      case PgAuth::SASL: {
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
  // A server that answers more rows (none does) is taken at its first.
  rs.Open(u"SELECT VERSION()", 1);
  if (rs.RecordsCount() < 1 || rs.FieldsCount() < 1 || rs.GetValue(0, 0).empty())
    FNet->RaiseProtocolViolation("Unable to get server version");
  SetServerVersion(rs.GetValue(0, 0));
}

void TPgSQLProtocol::Disconnect() {
  CheckNotInHandler();
  if (FNet->GetVio()) {
    try {
      FNet->ClearWriteBuffer();
      BeginMessage(PgFrontMsg::Terminate);
      EndMessage();
      FNet->FlushSend();
    } catch (...) {}
  }
  ResetSession();
}

void TPgSQLProtocol::ResetSession() noexcept {
  FNet->SetVio(nullptr);
  FProtocolState = psNone;
  SetActiveStmt(nullptr);
  FMessagePending = false;
  FMsgEnd = -1;
  FActiveError.reset();
  FActiveNotices.reset();
  FDeferredError.reset();
  FClosesQueued.Clear();
  FClosesWritten = false;
  FCloseSyncs = 0;
  FCloseError.reset();
}

}  // namespace kw
