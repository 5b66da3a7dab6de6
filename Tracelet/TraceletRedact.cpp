#include "Tracelet/TraceletRedact.h"

#include <algorithm>

#include "Platform/SqlLiterals.h"
#include "Platform/SqlStatements.h"

namespace kw {

namespace {

constexpr UStringView kMask = u"********";

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool HasAt(UStringView s, size_t at, UStringView lower) {
  if (at > s.size() || s.size() - at < lower.size()) return false;
  for (size_t k = 0; k < lower.size(); ++k)
    if (AsciiLower(s[at + k]) != lower[k]) return false;
  return true;
}

// Whether a URI in s has a password in its user info, as libpq reads one:
// after "://", the user info runs to the first "@" before any "/", and a
// ":" in it with something after it starts the password.
bool HoldsUriPassword(UStringView s) {
  size_t end = 0;  // the first "@" or "/" after the last "://" looked at
  for (size_t at = s.find(u"://"); at != UStringView::npos; at = s.find(u"://", at + 1)) {
    // (Found once for the "://"s before it: one pass over the text.)
    if (end < at + 3) end = s.find_first_of(u"@/", at + 3);
    if (end == UStringView::npos) return false;
    if (s[end] == u'@' && s.find(u':', at + 3) < end - 1) return true;
  }
  return false;
}

}  // namespace

bool NamesPassword(UStringView s) {
  for (size_t i = s.find_first_of(u"Pp"); i != UStringView::npos; i = s.find_first_of(u"Pp", i + 1))
    if (HasAt(s, i, u"passw") && (HasAt(s, i + 5, u"ord") || HasAt(s, i + 5, u"d"))) return true;
  return HoldsUriPassword(s);
}

namespace {

// Each lexeme as written and, for strings and quoted names, as the server
// reads it.
bool TextNamesPassword(UStringView sql, bool standardStrings) {
  TSqlScanner scanner(sql, standardStrings);
  for (TSqlLexeme l; scanner.Next(l);) {
    const UStringView text = scanner.Of(l);
    if (NamesPassword(text)) return true;
    if (l.Kind != TSqlLexemeKind::String && l.Kind != TSqlLexemeKind::QuotedName) continue;
    const bool unicode = text.size() > 2 && text[1] == u'&';
    const char16_t escape = unicode ? UnicodeEscapeAfter(scanner) : u'\\';
    if (NamesPassword(SqlLexemeValue(text, l.Kind, standardStrings, escape))) return true;
  }
  return false;
}

}  // namespace

bool IsSensitive(UStringView sql, const TMsgSQLParams& params, bool standardConformingStrings) {
  return std::any_of(params.begin(), params.end(),
                     [](const TMsgSQLParam& p) { return p.Sensitive || NamesPassword(p.Value); }) ||
         TextNamesPassword(sql, standardConformingStrings);
}

UString MaskStatement(UStringView sql, bool standardConformingStrings) {
  UString shown;
  TSqlStatements statements(sql, standardConformingStrings);
  for (TSqlStatement s; statements.Next(s);) {
    if (!shown.empty()) shown += u"; ";
    const UString words = CommandWords(sql, s, standardConformingStrings);
    if (!words.empty()) shown += words + u" ";
    shown += kMask;
  }
  return shown.empty() ? UString(kMask) : shown;
}

UString OptionText(UStringView value) { return NamesPassword(value) ? UString(kMask) : UString(value); }

UString ReportText(const TTraceReport& report, bool sensitive) {
  if (!sensitive && !report.Sensitive && !NamesPassword(report.Message)) return report.Message;
  UString shown = report.Severity;
  if (!report.SqlState.empty()) shown += (shown.empty() ? u"" : u" ") + report.SqlState;
  return shown.empty() ? UString(kMask) : shown + u": " + UString(kMask);
}

void MaskEvent(TMonitorEvent& event, const TTraceReport* failure, bool sensitive, bool standardConformingStrings) {
  if (failure) event.ErrorText = ReportText(*failure, sensitive);
  if (!sensitive) return;
  const UString masked = MaskStatement(event.SQL, standardConformingStrings);
  UString& out = event.Description;
  size_t pos = 0;  // parameter lines follow the statement
  if (const size_t at = out.find(event.SQL); at != UString::npos) {
    out.replace(at, event.SQL.size(), masked);
    pos = at + masked.size();
  }
  for (TMsgSQLParam& p : event.Params) {
    if (!p.Value.empty()) {
      const UString line = u" = " + p.Value + u" \r\n";
      if (const size_t found = out.find(line, pos); found != UString::npos) {
        out.replace(found + 3, p.Value.size(), kMask);
        pos = found + 3 + kMask.size();
      }
    }
    p.Value = kMask;
  }
  event.SQL = masked;
}

}  // namespace kw
