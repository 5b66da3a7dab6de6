// Message vocabulary of the frontend/backend protocol: message types,
// authentication and request codes, one small writer per frontend message of
// protocol 3.0, and a parsing helper for server fields.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "PostgreSql/Protocol/PgSQLNet.h"

namespace kw {

// Backend message types.
namespace PgMsg {
constexpr char ParseComplete = '1', BindComplete = '2', CloseComplete = '3';
constexpr char Notification = 'A', CommandComplete = 'C', DataRow = 'D', ErrorResponse = 'E';
constexpr char CopyInResponse = 'G', CopyOutResponse = 'H', EmptyQuery = 'I', BackendKeyData = 'K';
constexpr char NoticeResponse = 'N', CursorResponse = 'P', Authentication = 'R';
constexpr char ParameterStatus = 'S', RowDescription = 'T', FunctionCallResponse = 'V';
constexpr char CopyBothResponse = 'W', ReadyForQuery = 'Z', CopyDone = 'c', CopyData = 'd';
constexpr char NoData = 'n', PortalSuspended = 's', ParameterDescription = 't';
constexpr char NegotiateProtocolVersion = 'v';
}  // namespace PgMsg

// Frontend message types.
namespace PgFrontMsg {
constexpr char Bind = 'B', Close = 'C', Describe = 'D', Execute = 'E', FunctionCall = 'F', Flush = 'H';
constexpr char Parse = 'P', Query = 'Q', Sync = 'S', Terminate = 'X', CopyDone = 'c', CopyData = 'd';
constexpr char CopyFail = 'f', Password = 'p';
}  // namespace PgFrontMsg

// Codes of an Authentication request ('R').
namespace PgAuth {
constexpr int32_t Ok = 0, KerberosV5 = 2, CleartextPassword = 3, CryptPassword = 4, MD5Password = 5;
constexpr int32_t SCMCredential = 6, GSS = 7, GSSContinue = 8, SSPI = 9, SASL = 10, SASLContinue = 11;
constexpr int32_t SASLFinal = 12;
}  // namespace PgAuth

// Codes of the start-up packets that carry no message type.
namespace PgCode {
constexpr int32_t SSLRequest = 80877103;
constexpr int32_t CancelRequest = 80877102;
constexpr int32_t Protocol30 = 196608;
constexpr int32_t Protocol20 = 131072;
// An old server's error text read where a 3.0 length was expected ("FATA").
constexpr int32_t OldStyleErrorLength = 1178686529;
// The one-byte answer to an SSL request that accepts it.
constexpr char SSLAccepted = 'S';
}  // namespace PgCode

// The writers of the frontend messages (3.0 layout: type byte, Int32 length
// that counts itself, body). Each appends to the write buffer; nothing is
// sent until the buffer is flushed.
namespace PgWrite {
void BeginMessage(TPgSQLNet& net, char type);
void EndMessage(TPgSQLNet& net);
void Sync(TPgSQLNet& net);
void Flush(TPgSQLNet& net);
void Parse(TPgSQLNet& net, UStringView statementName, UStringView sql, const std::vector<int32_t>& paramTypes);
void DescribeStatement(TPgSQLNet& net, UStringView statementName);
void Execute(TPgSQLNet& net, UStringView portalName, int32_t maxRows);
void ClosePortal(TPgSQLNet& net, UStringView portalName);
void CloseStatement(TPgSQLNet& net, UStringView statementName);
// A PasswordMessage: the text and a 0 byte.
void Password(TPgSQLNet& net, std::string_view text);
void SASLInitialResponse(TPgSQLNet& net, std::string_view mechanism, std::string_view data);
void SASLResponse(TPgSQLNet& net, std::string_view data);
void CopyDone(TPgSQLNet& net);
void CopyFail(TPgSQLNet& net, std::string_view reason);
// Packets without a type byte.
// With a client encoding, the session starts with it (RESET ALL and
// DISCARD ALL then keep it).
void StartupMessage(TPgSQLNet& net, UStringView userName, UStringView database, UStringView applicationName,
                    UStringView clientEncoding = {});
void SSLRequest(TPgSQLNet& net);
void CancelRequest(TPgSQLNet& net, int32_t processID, int32_t key);
}  // namespace PgWrite

// The largest body a backend message of this type may announce (its length
// includes the 4 length bytes). Only messages that carry data (rows, COPY data,
// function results) and the server's errors and notices (whose texts the
// server does not bound, as libpq takes them) may be large; the others have
// a bound, as libpq's, so a hostile length cannot make the client wait for
// or keep gigabytes.
int32_t PgMaxMessageLength(char type);
// The bound of an error in answer to the SSL request, before the session
// starts.
constexpr int32_t PgMaxSSLRefusalLength = 1 << 20;

// Decimal text of a server field to integer; 0 when it is not a number
// (server texts are trusted for meaning, never for keeping the stream in step).
int64_t PgLenientInt(std::string_view s);

}  // namespace kw
