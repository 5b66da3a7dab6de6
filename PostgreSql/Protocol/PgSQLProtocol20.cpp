/*
 * Implements the protocol 2.0 side of the backend connection. Start-up sends a fixed-width packet,
 * and authentication answers read their salts straight after the auth code. Messages carry no
 * length, so ReadMessageSize leaves the message unbounded. DataRow values are located through a
 * null bitmap sized by ReadRowDescription. Function calls and the empty query read their follow-up
 * bytes directly instead of going through the shared message loop.
 */
#include "PostgreSql/Protocol/PgSQLProtocol20.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "PostgreSql/Protocol/PgCrypt.h"

namespace kw {

namespace {

// Writes text cut or zero-padded to width bytes; a cut never splits a UTF-8
// character.
void WriteFixed(TPgSQLNet& net, const std::string& text, size_t width) {
  // Example: a 70-byte database name is cut to 64 bytes. If byte 64 is a UTF-8 continuation byte,
  // n steps back to that character's lead byte, so the whole character is dropped.
  size_t n = std::min(text.size(), width);
  if (n < text.size())
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
  net.WriteBytes(text.data(), 0, n);
  for (size_t i = n; i < width; ++i) net.WriteByte(0);
}

}  // namespace

TPgSQLProtocol20::TPgSQLProtocol20() = default;

int32_t TPgSQLProtocol20::ReadMessageSize(char) {
  // Protocol 2.0 messages have no length, so -1 leaves the message body without an end bound and 0
  // is returned as its size.
  FMsgEnd = -1;
  return 0;
}

int32_t TPgSQLProtocol20::ReadAuthCode() { return FNet->ReadInt32(); }

bool TPgSQLProtocol20::ProcessMessage(char type) {
  switch (type) {
    case PgMsg::EmptyQuery: {
      // EmptyQuery carries one empty string, which is a single zero byte.
      FNet->ReadByte();  // the empty string
      // ReadyForQuery always follows; its type byte is taken here.
      if (FNet->ReadAnsiChar() != PgMsg::ReadyForQuery)
        FNet->RaiseProtocolViolation("empty query answer without ReadyForQuery");
      SetProtocolState(psIsReadyForQuery);
      return false;
    }
    case PgMsg::CursorResponse: FNet->ReadStringView(-1); return true;
    case PgMsg::CopyInResponse: return AcceptCopyIn();
    default: return TPgSQLProtocol::ProcessMessage(type);
  }
}

std::unique_ptr<EPgError> TPgSQLProtocol20::ReadError(bool setErrorState, bool ansiText) {
  if (setErrorState) SetProtocolState(psError);
  TPgAnsiTextScope ansi(*FNet, ansiText);
  return ParseOldStyleError(FNet->ReadString(-1));
}

void TPgSQLProtocol20::SendStartupMessage(const UString& database, const UString& userName, const UString&) {
  // 296 = 4 (length) + 4 (version) + 64 (database) + 32 (user) + 64 + 64 + 64, which is exactly
  // the bytes written below. The application name has no field in this packet and is dropped.
  FNet->WriteInt32(296);
  FNet->WriteInt32(PgCode::Protocol20);
  WriteFixed(*FNet, Utf16ToUtf8(database), 64);
  WriteFixed(*FNet, Utf16ToUtf8(userName), 32);
  WriteFixed(*FNet, std::string(), 64);  // options
  WriteFixed(*FNet, std::string(), 64);  // unused
  WriteFixed(*FNet, std::string(), 64);  // tty
  FNet->FlushSend();
}

void TPgSQLProtocol20::SendPasswordPacket(std::string_view text) {
  // The password text is wrapped in the net's size block.
  FNet->EnterSizeBlock();
  FNet->WriteAnsiString(text);
  FNet->LeaveSizeBlock(true);
  FNet->FlushSend();
}

void TPgSQLProtocol20::SendClearTextPassword(const UString& password) { SendPasswordPacket(Utf16ToUtf8(password)); }

void TPgSQLProtocol20::SendCryptPassword(const UString& password) {
  TBytes salt(2);
  // For crypt, the 2-byte salt follows the auth code in the same message and is read here before
  // the answer is sent.
  FNet->ReadBytes(salt.data(), 0, 2);
  std::string pw = Utf16ToUtf8(password);
  TBytes hash = TUnixCrypt::Crypt(salt, TBytes(pw.begin(), pw.end()));
  SendPasswordPacket(std::string(hash.begin(), hash.end()));
}

void TPgSQLProtocol20::SendMD5Password(const UString& userName, const UString& password) {
  uint8_t salt[4];
  // For MD5, the 4-byte salt follows the auth code.
  FNet->ReadBytes(salt, 0, 4);
  SendPasswordPacket(PgMD5PasswordText(Utf16ToUtf8(userName), Utf16ToUtf8(password), salt));
}

void TPgSQLProtocol20::AuthenticateSASL(const std::vector<std::string>&, const UString&, const UString&) {
  // Protocol 2.0 has no SASL, so the request is rejected with the same text as an unknown method
  // in Authenticate.
  throw EPgError(TPgSeverity::sFatal, u"Unknown auth method");
}

void TPgSQLProtocol20::ReadRowDescription() {
  ReadColumnDescs(false);
  // The bitmap holds one bit per column, rounded up to bytes. For example, 10 columns need (10 +
  // 7) / 8 = 2 bytes.
  FActiveStmt->FFieldNulls.assign(size_t((FActiveStmt->FFieldsCount + 7) / 8), 0);
}

void TPgSQLProtocol20::ReadNotification() {
  int32_t pid = FNet->ReadInt32();
  UString channel = FNet->ReadString(-1);
  Notify(channel, pid, UString());
}

void TPgSQLProtocol20::ReadDataRow(TPgSQLStatement* stmt, int32_t rowNo, void* fetchBlock,
                                   TFetchFieldProc fetchFieldProc) {
  TPgSQLNet& net = *FNet;
  int32_t count = stmt->FFieldsCount;
  stmt->FFieldNulls.resize(size_t((count + 7) / 8));
  if (!stmt->FFieldNulls.empty()) net.ReadBytes(stmt->FFieldNulls.data(), 0, int64_t(stmt->FFieldNulls.size()));
  // A value the caller refuses is raised once the row is read to its end:
  // the row has no length to skip it by, and the rest of the result stays
  // readable.
  std::exception_ptr refused;
  for (int32_t i = 0; i < count; ++i) {
    // Bits run from the most significant bit down. Column 9 is byte 1, shifted by 7 - 1 = 6. A set
    // bit means a value follows, and a clear bit means NULL with size -1.
    bool present = (stmt->FFieldNulls[size_t(i / 8)] >> (7 - i % 8)) & 1;
    int32_t size = -1;
    if (present) {
      int64_t length = net.ReadInt32();  // counts itself
      if (length < 4) net.RaiseProtocolViolation("invalid value length");
      size = int32_t(length - 4);
    }
    if (!fetchFieldProc || refused) {
      // A NULL has no bytes, so max(-1, 0) skips nothing.
      net.FlushReceive(std::max(size, 0));
      continue;
    }
    try {
      FetchValue(size, fetchBlock, rowNo, i, fetchFieldProc);
    } catch (...) {
      // A failure of the stream itself is rethrown at once, because the rest of the row can no
      // longer be read.
      if (IsStreamFailure(std::current_exception())) throw;
      refused = std::current_exception();
    }
  }
  if (refused) std::rethrow_exception(refused);
}

void TPgSQLProtocol20::RefuseCopyIn() {
  // This protocol has no CopyFail: end the data at once and report.
  FNet->WriteAnsiString("\\.\n");
  FNet->FlushSend();
  if (!FActiveError)
    FActiveError =
        std::make_unique<EPgError>(TPgSeverity::sError, u"COPY FROM STDIN is not supported on this connection");
}

void TPgSQLProtocol20::Ping(bool wait) {
  TPgSQLStatement temp;
  SimpleQuery(&temp, UString(), wait);
  // temp lives only in this call, so the active statement must not keep pointing at it.
  if (FActiveStmt == &temp) SetActiveStmt(nullptr);
}

void TPgSQLProtocol20::CallServerFunc(int32_t fnOID, const TPgSQLFuncParams& params, TPgSQLFuncParam& result) {
  BeginExchange();
  SetProtocolState(psFunctionExecuting);
  FNet->WriteAnsiChar(PgFrontMsg::FunctionCall);
  // In the 2.0 FunctionCall, an unused string comes before the function OID and the argument
  // count.
  FNet->WriteAnsiString(" ");
  FNet->WriteInt32(fnOID);
  FNet->WriteInt32(int32_t(params.size()));
  WriteFuncArgs(params);
  FNet->FlushSend();
  ProcessMessageQueue(0, false, false);
  if (FProtocolState != psFunctionExecuted) FNet->RaiseProtocolViolation("function call answered without a result");
  // From here the result is read byte by byte, not through the message loop. 'G' carries a length
  // and a value, and '0' ends the result. If only '0' arrives, Size stays -1 and no value is
  // stored.
  FMessagePending = false;
  result.Size = -1;
  for (;;) {
    char t = FNet->ReadAnsiChar();
    if (t == '0') break;
    if (t != 'G') {
      // Any other byte leaves the stream position unknown, so the connection is closed before
      // raising.
      FNet->CloseVio();
      throw EPgError(TPgErrorKind::ekProtocol, TPgSeverity::sFatal, u"Unexpected server response");
    }
    int32_t size = FNet->ReadInt32();
    if (size < 0) FNet->RaiseProtocolViolation("invalid value length");
    ReadFuncResult(size, result);
  }
  SetProtocolState(psIsReadyForQuery);
  // The message loop then reads the ReadyForQuery that follows the result.
  ProcessMessageQueue(0, false, false);
}

}  // namespace kw
