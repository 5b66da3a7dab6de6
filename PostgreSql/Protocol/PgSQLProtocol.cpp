#include "PostgreSql/Protocol/PgSQLProtocol.h"

#include <algorithm>

#include "Common/Net/CRVioUtils.h"
#include "PostgreSql/Protocol/PgCrypt.h"
#include "PostgreSql/Protocol/PgSaslPrep.h"
#include "PostgreSql/Protocol/PgScram.h"

namespace kw {

TPgSQLProtocol30::TPgSQLProtocol30() = default;

void TPgSQLProtocol30::BeginMessage(char type) { PgWrite::BeginMessage(*FNet, type); }

void TPgSQLProtocol30::EndMessage() { PgWrite::EndMessage(*FNet); }

int32_t TPgSQLProtocol30::ReadMessageSize(char type) {
  int32_t len = FNet->ReadInt32();
  if (len == PgCode::OldStyleErrorLength && type == PgMsg::ErrorResponse) {
    // An old server's error text; ReadError reads it to its 0 byte.
    FMsgEnd = -2;
    return len;
  }
  if (len < 4) FNet->RaiseProtocolViolation("invalid message length");
  if (len > PgMaxMessageLength(type)) FNet->RaiseProtocolViolation("message too long for its type");
  FNet->PushLimit(len - 4);
  FMsgEnd = FNet->Position() + len - 4;
  return len;
}

int32_t TPgSQLProtocol30::ReadAuthCode() {
  ReadMessageSize(PgMsg::Authentication);
  if (FMsgEnd < 0) FNet->RaiseProtocolViolation("invalid authentication message");
  return FNet->ReadInt32();
}

std::unique_ptr<EPgError> TPgSQLProtocol30::ReadError(bool setErrorState, bool ansiText) {
  // Before the ReadyForQuery of closes sent ahead, an error is theirs.
  if (setErrorState && FCloseSyncs == 0) SetProtocolState(psError);
  TPgAnsiTextScope ansi(*FNet, ansiText);
  if (FMsgEnd == -2) {
    FMsgEnd = -1;
    return PgReadOldStyleErrorRest(*FNet);
  }
  // Notices are the reports read without setting the error state.
  return PgReadErrorFields(*FNet, !setErrorState);
}

void TPgSQLProtocol30::SendStartupMessage(const UString& database, const UString& userName,
                                          const UString& applicationName) {
  // The driver reads and writes UTF-8 only: as the session's start-up
  // value it is what RESET ALL and DISCARD ALL go back to (whatever the
  // role's or database's default).
  PgWrite::StartupMessage(*FNet, userName, database, applicationName, FStartupEncoding);
  FNet->FlushSend();
}

void TPgSQLProtocol30::SendClearTextPassword(const UString& password) {
  PgWrite::Password(*FNet, Utf16ToUtf8(password));
  FNet->FlushSend();
}

void TPgSQLProtocol30::SendCryptPassword(const UString& password) {
  TBytes salt(2);
  FNet->ReadBytes(salt.data(), 0, 2);
  EndMessageBody();
  std::string pw = Utf16ToUtf8(password);
  TBytes hash = TUnixCrypt::Crypt(salt, TBytes(pw.begin(), pw.end()));
  PgWrite::Password(*FNet, std::string(hash.begin(), hash.end()));
  FNet->FlushSend();
}

void TPgSQLProtocol30::SendMD5Password(const UString& userName, const UString& password) {
  uint8_t salt[4];
  FNet->ReadBytes(salt, 0, 4);
  EndMessageBody();
  PgWrite::Password(*FNet, PgMD5PasswordText(Utf16ToUtf8(userName), Utf16ToUtf8(password), salt));
  FNet->FlushSend();
}

std::string TPgSQLProtocol30::ReadSASLMessage() {
  AwaitAuthenticationRequest();
  int32_t len = ReadMessageSize(PgMsg::Authentication);
  if (len < 8) throw Exception("Unexpected server response");
  int32_t code = FNet->ReadInt32();
  std::string data(FNet->ReadStringView(len - 8));
  EndMessageBody();
  // 11 SASLContinue, 12 SASLFinal; anything else (an early AuthenticationOk
  // too) skips the server's proof.
  if (code != PgAuth::SASLContinue && code != PgAuth::SASLFinal) throw Exception("Authentication failed");
  return data;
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
  PgWrite::SASLInitialResponse(*FNet, kMechanism, data);
  FNet->FlushSend();

  // The key derivation's cost is the server's choice: the connect's
  // deadline bounds it.
  TPgScramClient scram(PgSaslPrepPassword(Utf16ToUtf8(password)), clientFirstBare, nonce, FConnectDeadline);
  std::string serverFirst = ReadSASLMessage();
  std::string clientFinal = scram.ClientFinal(serverFirst);
  PgWrite::SASLResponse(*FNet, clientFinal);
  FNet->FlushSend();
  scram.VerifyServerFinal(ReadSASLMessage());
}

bool TPgSQLProtocol30::ProcessMessage(char type) {
  switch (type) {
    case PgMsg::ParseComplete:
    case PgMsg::BindComplete: return false;
    case PgMsg::CloseComplete: return true;
    case PgMsg::Authentication: SkipPendingMessage(); return true;
    case PgMsg::CopyInResponse: {
      FNet->ReadByte();
      int32_t n = FNet->ReadWord();
      for (int32_t i = 0; i < n; ++i) FNet->ReadInt16();
      return AcceptCopyIn();
    }
    case PgMsg::CopyOutResponse:
      SkipPendingMessage();
      DrainCopyOut();
      return true;
    case PgMsg::EmptyQuery:
      if (!FActiveError) FActiveError = std::make_unique<EPgError>(TPgSeverity::sError, u"No SQL statement provided");
      return true;
    case PgMsg::ParameterStatus: {
      UString name = FNet->ReadString(-1);
      UString value = FNet->ReadString(-1);
      ReportParameter(name, value);
      return true;
    }
    case PgMsg::ReadyForQuery: {
      const char status = FNet->ReadAnsiChar();
      FAccount->ReportStatus(status);
      if (FCloseSyncs > 0) {
        // The Sync of what went ahead of this exchange.
        --FCloseSyncs;
        if (FActiveError) HoldCloseError(status == 'E');
        return true;
      }
      EndExchange();
      if (FCloseError) ReleaseCloseError();
      return false;
    }
    case PgMsg::PortalSuspended: {
      bool simple = FActiveStmt && FActiveStmt->FSimpleQueryExecute;
      // The portal's rows stop here; the exchange, whose reports are still
      // its statement's, ends with its ReadyForQuery.
      FProtocolState = psIsReadyForQuery;
      return !simple;
    }
    case PgMsg::ParameterDescription: ReadParameterDescription(); return true;
    case PgMsg::NoData: return false;
    case PgMsg::DataRow:
      TPgSQLProtocol::ProcessMessage(type);
      ReadRowColumnCount();
      return false;
    default: return TPgSQLProtocol::ProcessMessage(type);
  }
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
  // The column count was checked when the row arrived.
  const int32_t count = stmt->FFieldsCount;
  for (int32_t i = 0; i < count; ++i) {
    FetchValue(net.ReadInt32(), fetchBlock, rowNo, i, fetchFieldProc);
  }
  EndMessageBody();
}

bool TPgSQLProtocol30::NextDataRowInBuffer() {
  // What the message loop would do with a DataRow: read its header, leave
  // the body to FetchStmt.
  if (FNet->GetReadBufferAvailable() < 5 || FNet->PeekByte() != PgMsg::DataRow) return false;
  FNet->ReadByte();
  ReadMessageSize(PgMsg::DataRow);
  ReadRowColumnCount();
  FMessagePending = true;
  return true;
}

int32_t TPgSQLProtocol30::RowsReceivedToEnd(const TPgSQLStatement* stmt, int32_t most) const {
  // The pending row, then the message headers in the buffer: DataRows up to
  // the CommandComplete (anything else in between, a notice, an error,
  // leaves the count unknown).
  if (!RowsPending(stmt) || !FMessagePending || FMsgEnd < FNet->Position()) return 0;
  const std::string_view buffered = FNet->Buffered();
  size_t at = size_t(FMsgEnd - FNet->Position());
  for (int32_t rows = 1; rows <= most; ++rows) {
    if (at > buffered.size() || buffered.size() - at < 5) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(buffered.data() + at);
    const uint32_t length = LoadBE32(p + 1);
    if (p[0] == PgMsg::CommandComplete) return rows;
    if (p[0] != PgMsg::DataRow || length < 4) return 0;
    at += 1 + size_t(length);
  }
  return 0;
}

void TPgSQLProtocol30::ReadRowColumnCount() {
  // Checked as each row arrives, so that a row skipped unread (the rows of
  // a result without columns, an abandoned result) is held to its
  // description as a row that is read.
  if (FNet->ReadWord() != FActiveStmt->FFieldsCount)
    FNet->RaiseProtocolViolation("row column count differs from the row description");
}

void TPgSQLProtocol30::Ping(bool wait) {
  // Without waiting this wakes a listening loop from another thread.
  if (wait) BeginExchange();
  PgWrite::Sync(*FNet);
  FlushMessages();
  if (wait) ProcessMessageQueue(0, false, false);
}

}  // namespace kw
