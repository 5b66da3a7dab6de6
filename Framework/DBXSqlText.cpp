#include "Framework/DBXSqlText.h"

namespace dbxfw {

bool IsSqlIdentStart(char16_t c) noexcept {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c >= 0x80;
}
bool IsSqlIdentChar(char16_t c) noexcept { return IsSqlIdentStart(c) || (c >= u'0' && c <= u'9') || c == u'$'; }

namespace {

bool IsLineBreak(char16_t c) noexcept { return c == u'\n' || c == u'\r'; }

// After a string's closing quote at `pos`: the quote that goes on with it
// ("'a'", blanks with a line break and "--" comments, "'b'" are one
// string to the server), or npos.
size_t StringContinuation(UStringView s, size_t pos) {
  bool lineBreak = false;
  for (size_t i = pos + 1; i < s.size();) {
    char16_t c = s[i];
    if (c == u' ' || c == u'\t' || c == u'\f') {
      ++i;
    } else if (IsLineBreak(c)) {
      lineBreak = true;
      ++i;
    } else if (c == u'-' && i + 1 < s.size() && s[i + 1] == u'-') {
      i = s.find_first_of(u"\n\r", i);
      if (i == UStringView::npos) return i;
    } else {
      return lineBreak && c == u'\'' ? i : UStringView::npos;
    }
  }
  return UStringView::npos;
}

// The end of a quoted run opened at `pos` with `quote`, doubled quotes
// inside; backslashes escape when `backslashEscapes`, also in the strings
// that continue it.
size_t SkipQuoted(UStringView s, size_t pos, char16_t quote, bool backslashEscapes) {
  size_t i = pos + 1;
  while (i < s.size()) {
    if (backslashEscapes && s[i] == u'\\') {
      i += 2;
      continue;
    }
    if (s[i] == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        i += 2;
        continue;
      }
      size_t next = quote == u'\'' ? StringContinuation(s, i) : UStringView::npos;
      if (next == UStringView::npos) return i + 1;
      i = next + 1;
      continue;
    }
    ++i;
  }
  return s.size();
}

// A dollar-quote tag ("$$" or "$tag$") starting at `pos`: its length, or 0.
size_t DollarTagLength(UStringView s, size_t pos) {
  size_t i = pos + 1;
  if (i < s.size() && s[i] == u'$') return 2;
  if (i >= s.size() || !IsSqlIdentStart(s[i])) return 0;
  while (i < s.size() && s[i] != u'$') {
    if (!IsSqlIdentChar(s[i])) return 0;
    ++i;
  }
  return i < s.size() ? i - pos + 1 : 0;
}

}  // namespace

bool IsSqlCommentStart(UStringView s, size_t pos) noexcept {
  return pos + 1 < s.size() && ((s[pos] == u'-' && s[pos + 1] == u'-') || (s[pos] == u'/' && s[pos + 1] == u'*'));
}

size_t SkipQuotedOrComment(UStringView s, size_t pos) {
  if (pos >= s.size()) return pos;
  char16_t c = s[pos];
  if (c == u'\'') return SkipQuoted(s, pos, u'\'', false);
  // E'...' reads backslash escapes.
  if ((c == u'E' || c == u'e') && pos + 1 < s.size() && s[pos + 1] == u'\'') return SkipQuoted(s, pos + 1, u'\'', true);
  if (c == u'"') return SkipQuoted(s, pos, u'"', false);
  if (c == u'-' && pos + 1 < s.size() && s[pos + 1] == u'-') {
    // To the line's end: a line feed or a carriage return.
    size_t e = s.find_first_of(u"\n\r", pos);
    return e == UStringView::npos ? s.size() : e;
  }
  if (c == u'/' && pos + 1 < s.size() && s[pos + 1] == u'*') {
    // Block comments nest.
    size_t depth = 1, i = pos + 2;
    while (i < s.size() && depth > 0) {
      if (s[i] == u'/' && i + 1 < s.size() && s[i + 1] == u'*') {
        ++depth;
        i += 2;
      } else if (s[i] == u'*' && i + 1 < s.size() && s[i + 1] == u'/') {
        --depth;
        i += 2;
      } else {
        ++i;
      }
    }
    return i;
  }
  if (c == u'$') {
    size_t tagLen = DollarTagLength(s, pos);
    if (tagLen == 0) return pos;
    UStringView tag = s.substr(pos, tagLen);
    size_t e = s.find(tag, pos + tagLen);
    return e == UStringView::npos ? s.size() : e + tagLen;
  }
  return pos;
}

size_t SkipSqlName(UStringView s, size_t pos) {
  if (pos >= s.size() || !IsSqlIdentStart(s[pos])) return pos;
  while (pos < s.size() && IsSqlIdentChar(s[pos])) ++pos;
  return pos;
}

std::vector<TDBXParameterMarker> FindNamedParameters(UStringView s) {
  std::vector<TDBXParameterMarker> markers;
  size_t i = 0, brackets = 0;
  char16_t prev = 0;  // the last character outside blanks, comments and strings' insides
  while (i < s.size()) {
    size_t skipped = SkipQuotedOrComment(s, i);
    if (skipped != i) {
      if (!IsSqlCommentStart(s, i)) prev = s[skipped - 1];
      i = skipped;
      continue;
    }
    char16_t c = s[i];
    if (c == u':') {
      if (i + 1 < s.size() && s[i + 1] == u':') {
        i += 2;
        prev = u':';
        continue;
      }
      // a[lo:hi] is a slice, as the driver reads it.
      bool slice = brackets > 0 && (IsSqlIdentChar(prev) || prev == u']' || prev == u')' || prev == u'"');
      size_t e = i + 1;
      while (e < s.size() && IsSqlIdentChar(s[e])) ++e;
      if (!slice && e > i + 1 && IsSqlIdentStart(s[i + 1])) {
        markers.push_back({i, e - i, UString(s.substr(i + 1, e - i - 1))});
        prev = s[e - 1];
        i = e;
        continue;
      }
    }
    // Skip whole words so a ':' inside nothing else is looked at.
    if (size_t e = SkipSqlName(s, i); e != i) {
      i = e;
      prev = s[i - 1];
      continue;
    }
    if (c == u'[') ++brackets;
    if (c == u']' && brackets > 0) --brackets;
    if (c > u' ') prev = c;
    ++i;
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

namespace {

// Where a statement ends, as psql reads it: at a ";" outside parentheses
// and outside the BEGIN ... END body of a CREATE [OR REPLACE] FUNCTION or
// PROCEDURE, in which BEGIN and CASE ... END nest. Only unquoted words
// count (the first ones of a statement, whatever lies between them), and
// in the body only those outside parentheses.
class TStatementEnd {
public:
  void Word(UStringView w) {
    auto is = [&](UStringView keyword) { return SameTextAscii(w, keyword); };
    auto routine = [&] { return is(u"FUNCTION") || is(u"PROCEDURE"); };
    switch (FHead) {
      case Start: FHead = is(u"CREATE") ? Create : Other; return;
      case Create: FHead = is(u"OR") ? Or : routine() ? Routine : Other; return;
      case Or: FHead = is(u"REPLACE") ? OrReplace : Other; return;
      case OrReplace: FHead = routine() ? Routine : Other; return;
      case Routine: break;
      case Other: return;
    }
    if (FParens > 0) return;
    if (is(u"BEGIN") || (FBlocks > 0 && is(u"CASE")))
      ++FBlocks;
    else if (FBlocks > 0 && is(u"END"))
      --FBlocks;
  }
  void OpenParen() { ++FParens; }
  void CloseParen() {
    if (FParens > 0) --FParens;
  }
  // True at a ";" that ends the statement (the next one starts after it).
  bool Semicolon() {
    if (FParens > 0 || FBlocks > 0) return false;
    FHead = Start;
    return true;
  }

private:
  enum { Start, Create, Or, OrReplace, Routine, Other } FHead = Start;
  size_t FParens = 0, FBlocks = 0;
};

}  // namespace

std::vector<UString> SplitScript(UStringView s) {
  std::vector<UString> statements;
  size_t start = 0, i = 0;
  bool hasCode = false;
  TStatementEnd statement;
  auto finish = [&](size_t end) {
    if (hasCode) statements.emplace_back(Trim(s.substr(start, end - start)));
    hasCode = false;
  };
  while (i < s.size()) {
    size_t skipped = SkipQuotedOrComment(s, i);
    if (skipped == i) {
      skipped = SkipSqlName(s, i);
      if (skipped != i) statement.Word(s.substr(i, skipped - i));
    }
    if (skipped != i) {
      // Comments alone do not make a statement; strings and names do.
      if (!IsSqlCommentStart(s, i)) hasCode = true;
      i = skipped;
      continue;
    }
    if (s[i] == u'(') statement.OpenParen();
    if (s[i] == u')') statement.CloseParen();
    if (s[i] == u';' && statement.Semicolon()) {
      finish(i);
      start = ++i;
      continue;
    }
    if (s[i] > u' ') hasCode = true;
    ++i;
  }
  finish(s.size());
  return statements;
}

}  // namespace dbxfw
