#include "Tracelet/TraceletRedact.h"

#include <algorithm>
#include <vector>

#include "Platform/SqlLiterals.h"
#include "Platform/SqlStatements.h"

namespace kw {

namespace {

constexpr UStringView kMask = u"********";

// A piece of a text: [Begin, End).
struct TSpan {
  size_t Begin, End;
};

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

// The inside of a quoted lexeme (a string with its prefix and continuations,
// a dollar-quoted string): after its opening quote or tag, up to its closing
// one (to its end when left open).
TSpan Body(const TSqlScanner& scanner, const TSqlLexeme& l) {
  const UStringView s = scanner.Of(l);
  if (l.Kind == TSqlLexemeKind::DollarString) {
    const size_t tag = s.find(u'$', 1) + 1;
    const bool closed = s.size() >= 2 * tag && s.substr(s.size() - tag) == s.substr(0, tag);
    return {l.Start + tag, l.End - (closed ? tag : 0)};
  }
  const size_t open = s.find(u'\'') + 1;
  const bool closed = s.size() > open && s.back() == u'\'';
  return {l.Start + open, l.End - (closed ? 1 : 0)};
}

bool IsRoleStatement(const TSqlStatement& s) {
  return (s.First == u"CREATE" || s.First == u"ALTER") &&
         (s.Second == u"ROLE" || s.Second == u"USER" || s.Second == u"GROUP");
}

// What a sensitive text masks, in order: the inside of every literal and
// dollar-quoted string, and the token after the PASSWORD of a role
// statement, whole, up to a blank, a comment, ";", "(", ")" or ",". The one-character
// literal of a U&'...' UESCAPE clause is that string's syntax and stays, so
// the masked string still reads as the mask.
std::vector<TSpan> Secrets(UStringView sql, bool standardStrings) {
  std::vector<TSpan> roles;
  TSqlStatements statements(sql, standardStrings);
  for (TSqlStatement s; statements.Next(s);)
    if (IsRoleStatement(s)) roles.push_back({s.Start, s.End});
  std::vector<TSpan> secrets;
  TSqlScanner scanner(sql, standardStrings);
  size_t role = 0;
  bool afterPassword = false, afterUescape = false;
  size_t token = UStringView::npos;  // where the token after PASSWORD starts, while it is read
  for (TSqlLexeme l; scanner.Next(l);) {
    const bool gap = l.Kind == TSqlLexemeKind::Blank || l.Kind == TSqlLexemeKind::Comment;
    // Where the token ends: what the statement walk reads stays.
    const UStringView lexeme = scanner.Of(l);
    const bool stop = l.Kind == TSqlLexemeKind::Symbol && lexeme.find_first_of(u";(),") == 0;
    if (token != UStringView::npos) {
      if (!gap && !stop) continue;
      secrets.push_back({token, l.Start});
      token = UStringView::npos;
    }
    if (gap) continue;
    if (afterPassword && !stop) {
      token = l.Start;
      afterPassword = false;
      continue;
    }
    if (l.Kind == TSqlLexemeKind::DollarString ||
        (l.Kind == TSqlLexemeKind::String && !(afterUescape && l.End - l.Start == 3)))
      secrets.push_back(Body(scanner, l));
    while (role < roles.size() && roles[role].End <= l.Start) ++role;
    const bool word = l.Kind == TSqlLexemeKind::Word;
    afterPassword =
        word && role < roles.size() && roles[role].Begin <= l.Start && IsSqlWord(scanner.Of(l), u"PASSWORD");
    afterUescape = word && IsSqlWord(scanner.Of(l), u"UESCAPE");
  }
  if (token != UStringView::npos) secrets.push_back({token, sql.size()});
  return secrets;
}

// The text with each span replaced by the mask.
UString Apply(UStringView text, const std::vector<TSpan>& spans) {
  UString out;
  out.reserve(text.size());
  size_t done = 0;
  for (const TSpan& s : spans) {
    out.append(text.substr(done, s.Begin - done));
    out.append(kMask);
    done = s.End;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace

bool IsSensitive(UStringView sql, const TMsgSQLParams& params, bool standardConformingStrings) {
  return std::any_of(params.begin(), params.end(),
                     [](const TMsgSQLParam& p) { return p.Sensitive || NamesPassword(p.Value); }) ||
         TextNamesPassword(sql, standardConformingStrings);
}

UString MaskStatement(UStringView sql, bool standardConformingStrings) {
  return Apply(sql, Secrets(sql, standardConformingStrings));
}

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
