// Message vocabulary of the frontend/backend protocol: the type bytes of the
// backend messages and small parsing helpers for their fields.
#pragma once

#include <cstdint>
#include <string_view>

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

// Codes of the start-up packets that carry no message type.
namespace PgCode {
constexpr int32_t SSLRequest = 80877103;
constexpr int32_t CancelRequest = 80877102;
}  // namespace PgCode

// Decimal text of a server field to integer; 0 when it is not a number
// (server texts are trusted for meaning, never for keeping the stream in step).
int64_t PgLenientInt(std::string_view s);

}  // namespace kw
