/*
 * Turns the server's error and notice reports into EPgError objects. PgReadErrorFields splits a
 * 3.0 body into coded fields and TPgErrorFields::Set stores each one. Severity() then picks the
 * severity and SayWhatIsKnown supplies a message when none came. The EPgError constructor moves
 * that message into the ECRError base and puts the other fields into a shared read-only
 * TPgErrorFields. The old single-text form goes through ParseOldStyleError, which splits at the
 * first colon and then takes the same last two steps.
 */
#include "PostgreSql/Protocol/PgError.h"

#include <climits>
#include <utility>

#include "PostgreSql/Protocol/PgMessages.h"
#include "PostgreSql/Protocol/PgSQLNet.h"

namespace kw {

namespace {

// The SQLSTATE as a decimal number when it is all digits, else 0.
int32_t SqlStateNumber(UStringView s) {
  // More than 9 digits could overflow int32_t, so such text gives 0 just as a non-digit does:
  // "23505" gives 23505, while "42P01" and an empty SQLSTATE give 0.
  if (s.empty() || s.size() > 9) return 0;
  int32_t v = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return 0;
    v = v * 10 + (c - u'0');
  }
  return v;
}

// A numeric field as an integer; 0 when it is not a number or does not fit
// (a field's meaning is the server's, a malformed one must not fail the report).
int32_t FieldNumber(UStringView s) {
  int64_t v = PgLenientInt(Utf16ToUtf8(s));
  // Values outside int32_t give 0 rather than wrapping.
  return v >= INT32_MIN && v <= INT32_MAX ? int32_t(v) : 0;
}

// Without leading and trailing characters up to and including blank (control
// characters too, so a trailing newline goes).
UStringView TrimBlanks(UStringView s) {
  // Every char16_t at or below U+0020 counts, so tabs, CR and LF are trimmed as well; all-blank
  // text gives an empty view.
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

// A report without a message (M) still says what is known of it.
void SayWhatIsKnown(TPgErrorFields& f, TPgSeverity severity, bool notice) {
  // A message of only blanks counts as missing and is replaced.
  if (!TrimBlanks(f.Message).empty()) return;
  // Notice-level severities choose the notice wording even when the caller passed false.
  notice = notice || severity == TPgSeverity::sWarning || severity == TPgSeverity::sNotice ||
           severity == TPgSeverity::sDebug || severity == TPgSeverity::sInfo || severity == TPgSeverity::sLog;
  f.Message =
      notice ? u"The server sent a notice without a message" : u"The server reported an error without a message";
  // 'V' is preferred over 'S'; for example, SQLSTATE 57P01 with word FATAL and no message gives
  // "The server reported an error without a message (SQLSTATE 57P01, severity FATAL)".
  const UString& word = f.SeverityWord.empty() ? f.SeverityText : f.SeverityWord;
  UString known;
  if (!f.SqlState.empty()) known = u"SQLSTATE " + f.SqlState;
  if (!word.empty()) known += (known.empty() ? u"severity " : u", severity ") + word;
  if (!known.empty()) f.Message += u" (" + known + u")";
}

}  // namespace

TPgSeverity PgSeverityFromWord(std::string_view w) {
  static const struct {
    std::string_view word;
    TPgSeverity severity;
  } kWords[] = {{"ERROR", TPgSeverity::sError},     {"FATAL", TPgSeverity::sFatal},   {"PANIC", TPgSeverity::sPanic},
                {"WARNING", TPgSeverity::sWarning}, {"NOTICE", TPgSeverity::sNotice}, {"DEBUG", TPgSeverity::sDebug},
                {"INFO", TPgSeverity::sInfo},       {"LOG", TPgSeverity::sLog}};
  // The match is case-sensitive, so "error" or a translated word gives sUnknown.
  for (const auto& e : kWords)
    if (e.word == w) return e.severity;
  return TPgSeverity::sUnknown;
}

void TPgErrorFields::Set(char code, UString value) {
  switch (code) {
    case 'S': SeverityText = std::move(value); break;
    case 'V': SeverityWord = std::move(value); break;
    case 'C': SqlState = std::move(value); break;
    case 'M': Message = std::move(value); break;
    case 'D': Detail = std::move(value); break;
    case 'H': Hint = std::move(value); break;
    // 'P', 'p' and 'L' are kept as numbers; a repeated code overwrites the earlier value.
    case 'P': Position = FieldNumber(value); break;
    case 'p': InternalPosition = FieldNumber(value); break;
    case 'q': InternalQuery = std::move(value); break;
    case 'W': Where = std::move(value); break;
    case 's': SchemaName = std::move(value); break;
    case 't': TableName = std::move(value); break;
    case 'c': ColumnName = std::move(value); break;
    case 'd': DataTypeName = std::move(value); break;
    case 'n': ConstraintName = std::move(value); break;
    case 'F': FileName = std::move(value); break;
    case 'L': LineNumber = FieldNumber(value); break;
    case 'R': Routine = std::move(value); break;
    default: break;  // fields of later protocol versions
  }
}

TPgSeverity TPgErrorFields::Severity() const {
  // The non-localized word keeps a translated FATAL fatal.
  TPgSeverity s = PgSeverityFromWord(Utf16ToUtf8(SeverityWord));
  if (s == TPgSeverity::sUnknown) s = PgSeverityFromWord(Utf16ToUtf8(SeverityText));
  if (s == TPgSeverity::sUnknown) s = SqlState == u"28000" ? TPgSeverity::sFatal : TPgSeverity::sError;
  return s;
}

EPgError::EPgError(TPgSeverity severity, UString msg) : EPgError(TPgErrorKind::ekClient, severity, std::move(msg)) {}

EPgError::EPgError(TPgSeverity severity, int32_t errorCode, UString msg)
    : EPgError(TPgErrorKind::ekTransport, severity, std::move(msg), errorCode) {}

EPgError::EPgError(TPgErrorKind kind, TPgSeverity severity, UString msg, int32_t errorCode)
    : ECRError(errorCode, std::move(msg)), FKind(kind), FSeverity(severity) {
  auto fields = std::make_shared<TPgErrorFields>();
  // For example, system error 10054 makes SqlState "10054"; a zero code leaves it empty.
  if (errorCode != 0) fields->SqlState = IntToStr(errorCode);
  FFields = std::move(fields);
}

// The base is initialized before the members, so the SQLSTATE is read and the message is taken out
// with std::exchange before fields is moved into FFields; the shared record therefore keeps an
// empty Message.
EPgError::EPgError(TPgSeverity severity, TPgErrorFields fields)
    : ECRError(SqlStateNumber(fields.SqlState), std::exchange(fields.Message, UString())),
      FKind(TPgErrorKind::ekServer),
      FSeverity(severity),
      FFields(std::make_shared<const TPgErrorFields>(std::move(fields))) {}

// The message goes only to the base; fields this list does not take, such as InternalQuery or
// TableName, stay empty.
EPgError::EPgError(TPgSeverity severity, UString sqlState, UString msg, UString detailMsg, UString hint,
                   UString callStack, UString fileName, UString procedureName, int32_t position, int32_t lineNumber)
    : ECRError(SqlStateNumber(sqlState), std::move(msg)), FKind(TPgErrorKind::ekServer), FSeverity(severity) {
  auto fields = std::make_shared<TPgErrorFields>();
  fields->SqlState = std::move(sqlState);
  fields->Detail = std::move(detailMsg);
  fields->Hint = std::move(hint);
  fields->Where = std::move(callStack);
  fields->FileName = std::move(fileName);
  fields->Routine = std::move(procedureName);
  fields->Position = position;
  fields->LineNumber = lineNumber;
  FFields = std::move(fields);
}

std::unique_ptr<EPgError> PgReadErrorFields(TPgSQLNet& net, bool notice) {
  TPgErrorFields fields;
  // rest is the unread length of the current message when a limit is set.
  const int64_t rest = net.Limit() - net.Position();
  // Without a limit, or with nothing or more than INT32_MAX left, the else branch reads the fields
  // one at a time from the stream.
  if (net.Limit() != TPgSQLNet::kNoLimit && rest > 0 && rest <= INT32_MAX) {
    // The body within its length is read once (one copy at most, when it
    // spans the receive buffer); each field is a piece of it.
    std::string_view body(reinterpret_cast<const char*>(net.ReadView(int32_t(rest))), size_t(rest));
    for (;;) {
      // body is never empty here: rest is positive on entry, and the check after each field stops
      // on an empty remainder.
      const char code = body.front();
      body.remove_prefix(1);
      if (code == 0) break;
      const size_t end = body.find('\0');
      // A value with no 0 terminator within the length is a protocol violation.
      if (end == std::string_view::npos) net.RaiseProtocolViolation("message shorter than its content");
      fields.Set(code, Utf8ToUtf16(body.substr(0, end)));
      body.remove_prefix(end + 1);
      // The list's own terminating 0 must still follow, so running out here means the message is
      // too short.
      if (body.empty()) net.RaiseProtocolViolation("message shorter than its content");
    }
    // Bytes left after the terminating 0 mean the length and the content disagree.
    if (!body.empty()) net.RaiseProtocolViolation("message contents do not agree with its length");
  } else {
    for (;;) {
      char code = net.ReadAnsiChar();
      if (code == 0) break;
      fields.Set(code, net.ReadString(-1));
    }
  }
  // Severity is taken first because SayWhatIsKnown uses it to choose the notice wording.
  TPgSeverity severity = fields.Severity();
  SayWhatIsKnown(fields, severity, notice);
  return std::make_unique<EPgError>(severity, std::move(fields));
}

std::unique_ptr<EPgError> PgReadOldStyleErrorRest(TPgSQLNet& net) {
  // The four bytes already read as a length are put back in front, so the text parses as
  // "FATAL..." again.
  return ParseOldStyleError(u"FATA" + net.ReadString(-1));
}

std::unique_ptr<EPgError> ParseOldStyleError(UStringView text) {
  TPgErrorFields f;
  size_t colon = text.find(u':');
  // Without a colon, the whole trimmed text becomes the message and the severity is sError.
  if (colon == UStringView::npos) {
    f.Message = UString(TrimBlanks(text));
    SayWhatIsKnown(f, TPgSeverity::sError, false);
    return std::make_unique<EPgError>(TPgSeverity::sError, std::move(f));
  }
  // For example, "FATAL:  password authentication failed" gives SeverityText "FATAL", Message
  // "password authentication failed" and severity sFatal; an unrecognized word gives sUnknown.
  f.SeverityText = UString(TrimBlanks(text.substr(0, colon)));
  f.Message = UString(TrimBlanks(text.substr(colon + 1)));
  TPgSeverity severity = PgSeverityFromWord(Utf16ToUtf8(f.SeverityText));
  SayWhatIsKnown(f, severity, false);
  return std::make_unique<EPgError>(severity, std::move(f));
}

const char16_t SCommitRolledBack[] =
    u"The transaction was rolled back because of an earlier error in it: nothing of it was committed";

}  // namespace kw
