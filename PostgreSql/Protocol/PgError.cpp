#include "PostgreSql/Protocol/PgError.h"

namespace kw {

namespace {

// The SQLSTATE as a decimal number when it is all digits, else 0.
int32_t SqlStateNumber(UStringView s) {
  if (s.empty() || s.size() > 9) return 0;
  int32_t v = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return 0;
    v = v * 10 + (c - u'0');
  }
  return v;
}

// Removes leading and trailing characters up to and including blank (control
// characters too, so a trailing newline goes).
UString TrimBlanks(UStringView s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return UString(s.substr(b, e - b));
}

}  // namespace

TPgSeverity PgSeverityFromWord(std::string_view w) {
  static const struct {
    std::string_view word;
    TPgSeverity severity;
  } kWords[] = {{"ERROR", TPgSeverity::sError},     {"FATAL", TPgSeverity::sFatal},   {"PANIC", TPgSeverity::sPanic},
                {"WARNING", TPgSeverity::sWarning}, {"NOTICE", TPgSeverity::sNotice}, {"DEBUG", TPgSeverity::sDebug},
                {"INFO", TPgSeverity::sInfo},       {"LOG", TPgSeverity::sLog}};
  for (const auto& e : kWords)
    if (e.word == w) return e.severity;
  return TPgSeverity::sUnknown;
}

EPgError::EPgError(TPgSeverity severity, UString msg) : ECRError(0, std::move(msg)), FSeverity(severity) {}

EPgError::EPgError(TPgSeverity severity, int32_t errorCode, UString msg)
    : ECRError(errorCode, std::move(msg)), FSeverity(severity), FErrorCodeText(IntToStr(errorCode)) {}

EPgError::EPgError(TPgSeverity severity, UString sqlState, UString msg, UString detailMsg, UString hint,
                   UString callStack, UString fileName, UString procedureName, int32_t position, int32_t lineNumber)
    : ECRError(SqlStateNumber(sqlState), std::move(msg)),
      FSeverity(severity),
      FErrorCodeText(std::move(sqlState)),
      FDetailMsg(std::move(detailMsg)),
      FHint(std::move(hint)),
      FCallStack(std::move(callStack)),
      FFileName(std::move(fileName)),
      FProcedureName(std::move(procedureName)),
      FPosition(position),
      FLineNumber(lineNumber) {}

EPgError* ParseOldStyleError(UStringView text) {
  size_t colon = text.find(u':');
  if (colon == UStringView::npos) return new EPgError(TPgSeverity::sError, TrimBlanks(text));
  std::string word = Utf16ToUtf8(TrimBlanks(text.substr(0, colon)));
  return new EPgError(PgSeverityFromWord(word), TrimBlanks(text.substr(colon + 1)));
}

}  // namespace kw
