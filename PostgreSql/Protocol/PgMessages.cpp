/*
 * Builds frontend protocol messages into the connection's write buffer, bounds the lengths backend
 * messages may claim, and parses server integers leniently. Each typed writer puts its body
 * between BeginMessage and EndMessage, which together produce the type byte and the length prefix.
 * Start-up packets carry no type byte: StartupMessage uses a size block alone, and the SSL and
 * cancel requests write their fixed lengths directly.
 */
#include "PostgreSql/Protocol/PgMessages.h"

#include <climits>

namespace kw {

// Accepts an optional sign followed by digits only, so "-42" gives -42, while "12a", "" or "-"
// give 0.
int64_t PgLenientInt(std::string_view s) {
  int64_t v = 0;
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  if (i == s.size()) return 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // Stops before v * 10 + 9 could pass INT64_MAX, so a value at the very top of the range also
    // yields 0 instead of overflowing.
    if (v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// Types not listed fall to the 30000 default, so an unknown type gets the tightest bound.
int32_t PgMaxMessageLength(char type) {
  switch (type) {
    case PgMsg::DataRow:
    case PgMsg::CopyData:
    case PgMsg::FunctionCallResponse:
    case PgMsg::ErrorResponse:
    case PgMsg::NoticeResponse: return INT32_MAX;
    // Descriptions of up to 1664 columns or 65535 parameters, notification
    // payloads.
    case PgMsg::RowDescription:
    case PgMsg::ParameterDescription:
    case PgMsg::Notification: return 1 << 20;
    default: return 30000;
  }
}

namespace PgWrite {

// Must be paired with EndMessage, because the size block opened here is what receives the body's
// length once it is closed.
void BeginMessage(TPgSQLNet& net, char type) {
  net.WriteAnsiChar(type);
  net.EnterSizeBlock();
}

void EndMessage(TPgSQLNet& net) { net.LeaveSizeBlock(true); }

namespace {

// A message with an empty body.
void Empty(TPgSQLNet& net, char type) {
  BeginMessage(net, type);
  EndMessage(net);
}

// Close or Describe: the target kind ('S' statement, 'P' portal) and name.
void NamedTarget(TPgSQLNet& net, char type, char kind, UStringView name) {
  BeginMessage(net, type);
  net.WriteByte(uint8_t(kind));
  net.WriteString(name);
  EndMessage(net);
}

}  // namespace

void Sync(TPgSQLNet& net) { Empty(net, PgFrontMsg::Sync); }

void Flush(TPgSQLNet& net) { Empty(net, PgFrontMsg::Flush); }

void Parse(TPgSQLNet& net, UStringView statementName, UStringView sql, const std::vector<int32_t>& paramTypes) {
  BeginMessage(net, PgFrontMsg::Parse);
  net.WriteString(statementName);
  net.WriteString(sql);
  // The parameter count goes out as a 16-bit word and each type OID as an Int32.
  net.WriteWord(uint16_t(paramTypes.size()));
  for (int32_t oid : paramTypes) net.WriteInt32(oid);
  EndMessage(net);
}

void DescribeStatement(TPgSQLNet& net, UStringView statementName) {
  NamedTarget(net, PgFrontMsg::Describe, 'S', statementName);
}

void Execute(TPgSQLNet& net, UStringView portalName, int32_t maxRows) {
  BeginMessage(net, PgFrontMsg::Execute);
  net.WriteString(portalName);
  net.WriteInt32(maxRows);
  EndMessage(net);
}

void ClosePortal(TPgSQLNet& net, UStringView portalName) { NamedTarget(net, PgFrontMsg::Close, 'P', portalName); }

void CloseStatement(TPgSQLNet& net, UStringView statementName) {
  NamedTarget(net, PgFrontMsg::Close, 'S', statementName);
}

void Password(TPgSQLNet& net, std::string_view text) {
  BeginMessage(net, PgFrontMsg::Password);
  net.WriteAnsiString(text);
  EndMessage(net);
}

// Sent under the Password type byte: a zero-terminated mechanism name, then the data prefixed with
// its Int32 length.
void SASLInitialResponse(TPgSQLNet& net, std::string_view mechanism, std::string_view data) {
  BeginMessage(net, PgFrontMsg::Password);
  net.WriteAnsiString(mechanism);
  net.WriteInt32(int32_t(data.size()));
  net.WriteBytes(data.data(), 0, data.size());
  EndMessage(net);
}

void SASLResponse(TPgSQLNet& net, std::string_view data) {
  BeginMessage(net, PgFrontMsg::Password);
  // Has no inner length, so the message length alone bounds the data.
  net.WriteBytes(data.data(), 0, data.size());
  EndMessage(net);
}

void CopyDone(TPgSQLNet& net) { Empty(net, PgFrontMsg::CopyDone); }

void CopyFail(TPgSQLNet& net, std::string_view reason) {
  BeginMessage(net, PgFrontMsg::CopyFail);
  net.WriteAnsiString(reason);
  EndMessage(net);
}

// The size block covers the protocol code, the name/value pairs and the closing zero byte; empty
// optional values omit their pair entirely.
void StartupMessage(TPgSQLNet& net, UStringView userName, UStringView database, UStringView applicationName,
                    UStringView clientEncoding) {
  net.EnterSizeBlock();
  net.WriteInt32(PgCode::Protocol30);
  // Start-up strings are UTF-8 whatever the client encoding will be.
  net.WriteAnsiString("user");
  net.WriteAnsiString(Utf16ToUtf8(userName));
  net.WriteAnsiString("database");
  net.WriteAnsiString(Utf16ToUtf8(database));
  if (!applicationName.empty()) {
    net.WriteAnsiString("application_name");
    net.WriteAnsiString(Utf16ToUtf8(applicationName));
  }
  if (!clientEncoding.empty()) {
    net.WriteAnsiString("client_encoding");
    net.WriteAnsiString(Utf16ToUtf8(clientEncoding));
  }
  net.WriteByte(0);
  net.LeaveSizeBlock(true);
}

void SSLRequest(TPgSQLNet& net) {
  // The 8 counts the length field itself plus the request code.
  net.WriteInt32(8);
  net.WriteInt32(PgCode::SSLRequest);
}

void CancelRequest(TPgSQLNet& net, int32_t processID, int32_t key) {
  // The 16 counts the length, the code, the process ID and the key.
  net.WriteInt32(16);
  net.WriteInt32(PgCode::CancelRequest);
  net.WriteInt32(processID);
  net.WriteInt32(key);
}

}  // namespace PgWrite

}  // namespace kw
