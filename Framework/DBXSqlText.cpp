/*
 * Finds quoted text, comments, named parameters and statements by running the platform's SQL
 * scanner. SkipQuotedOrComment reads one lexeme at a position, FindNamedParameters walks every
 * lexeme with a lookahead of one, and the last two helpers build on the marker list and on the
 * platform's statement reader.
 */
#include "Framework/DBXSqlText.h"

#include "Platform/SqlStatements.h"

namespace dbxfw {

using kw::TSqlLexeme;
using kw::TSqlLexemeKind;

bool IsSqlIdentStart(char16_t c) noexcept { return kw::IsSqlNameStart(c); }
bool IsSqlIdentChar(char16_t c) noexcept { return kw::IsSqlNameChar(c); }

size_t SkipQuotedOrComment(UStringView s, size_t pos) {
  if (pos >= s.size()) return pos;
  // The scanner sees only the rest of the text, so the lexeme's End counts from `pos` and is added
  // back below.
  kw::TSqlScanner scanner(s.substr(pos));
  TSqlLexeme l;
  scanner.Next(l);
  switch (l.Kind) {
    case TSqlLexemeKind::Comment:
    case TSqlLexemeKind::String:
    case TSqlLexemeKind::QuotedName:
    case TSqlLexemeKind::DollarString: return pos + l.End;
    default: return pos;
  }
}

std::vector<TDBXParameterMarker> FindNamedParameters(UStringView s) {
  std::vector<TDBXParameterMarker> markers;
  kw::TSqlScanner scanner(s);
  size_t brackets = 0;
  char16_t prev = 0;  // the last character of the last lexeme that is no blank or comment
  for (TSqlLexeme l; scanner.Next(l);) {
    if (l.Kind == TSqlLexemeKind::Blank || l.Kind == TSqlLexemeKind::Comment) continue;
    const char16_t c = s[l.Start];
    if (l.Kind == TSqlLexemeKind::Symbol && c == u':') {
      // A name right after the ":" (not a "::" cast; a[lo:hi] is a slice,
      // as the driver reads it).
      const bool slice = brackets > 0 && (IsSqlIdentChar(prev) || prev == u']' || prev == u')' || prev == u'"');
      // The lookahead runs on a copy of the scanner, which replaces the real one only when the
      // next lexeme is used here. A lone ":" therefore leaves that lexeme to be read normally.
      kw::TSqlScanner ahead = scanner;
      TSqlLexeme name;
      if (ahead.Next(name) && name.Start == l.End) {
        if (name.Kind == TSqlLexemeKind::Word && !slice) {
          markers.push_back({l.Start, name.End - l.Start, UString(ahead.Of(name))});
          l = name;
          scanner = ahead;
        } else if (name.Kind == TSqlLexemeKind::Symbol && s[name.Start] == u':') {
          l = name;
          scanner = ahead;
        }
      }
    }
    if (c == u'[') ++brackets;
    if (c == u']' && brackets > 0) --brackets;
    // After a marker or a cast, prev is the last character of the name or of the second colon. In
    // "a[x:y]" the ":" follows "x" inside brackets, so it reads as a slice.
    prev = s[l.End - 1];
  }
  return markers;
}

std::vector<UString> DistinctParameterNames(UStringView sql) {
  std::vector<UString> names;
  for (auto& m : FindNamedParameters(sql)) {
    bool seen = false;
    for (auto& n : names) seen = seen || SameTextAscii(n, m.Name);
    if (!seen) names.push_back(m.Name);
  }
  return names;
}

std::vector<UString> SplitScript(UStringView script) {
  std::vector<UString> pieces;
  kw::TSqlStatements statements(script);
  for (kw::TSqlStatement s; statements.Next(s);) pieces.push_back(Trim(script.substr(s.Begin, s.End - s.Begin)));
  return pieces;
}

}  // namespace dbxfw
