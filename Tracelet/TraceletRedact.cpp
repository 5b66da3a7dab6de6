#include "Tracelet/TraceletRedact.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_set>
#include <vector>

#include "Platform/SqlStatements.h"

namespace kw {

namespace {

constexpr UStringView kMask = u"********";
constexpr uint64_t kHashBase = 0x100000001b3ULL;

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

bool IsBlank(char16_t c) { return c <= u' '; }

// Letters, digits and "_" of ASCII: what an echo or a quoted piece of an
// error may not be glued to.
bool IsWordChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// Whether a URI in s has a password in its user info: after "://", a ":"
// before the last "@" of the part naming the host (up to "/", "?", "#" or a
// blank), with something between them.
bool HoldsUriPassword(UStringView s) {
  for (size_t at = s.find(u"://"); at != UStringView::npos;) {
    size_t k = at + 3, colon = UStringView::npos, atSign = UStringView::npos;
    for (; k < s.size() && !IsBlank(s[k]) && s[k] != u'/' && s[k] != u'?' && s[k] != u'#'; ++k) {
      if (s[k] == u':' && colon == UStringView::npos) colon = k;
      if (s[k] == u'@') atSign = k;
    }
    if (atSign != UStringView::npos && colon != UStringView::npos && colon + 1 < atSign) return true;
    // The "/" the part ended at may begin the next "://" but one character.
    at = s.find(u"://", k - 1);
  }
  return false;
}

bool MentionsPassword(UStringView s) {
  for (size_t i = s.find_first_of(u"Pp"); i != UStringView::npos; i = s.find_first_of(u"Pp", i + 1))
    if (HasAt(s, i, u"passw") && (HasAt(s, i + 5, u"ord") || HasAt(s, i + 5, u"d"))) return true;
  return HoldsUriPassword(s);
}

bool TextMentionsPassword(UStringView sql, bool standardStrings) {
  TSqlScanner scanner(sql, standardStrings);
  for (TSqlLexeme l; scanner.Next(l);)
    if (MentionsPassword(scanner.Of(l))) return true;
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
// statement up to a blank, a comment or ";". The one-character literal of a
// U&'...' UESCAPE clause is that string's syntax and stays, so the masked
// string still reads as the mask.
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
    const bool semicolon = scanner.Of(l) == u";";
    if (token != UStringView::npos) {
      if (!gap && !semicolon) continue;
      secrets.push_back({token, l.Start});
      token = UStringView::npos;
    }
    if (gap) continue;
    const bool literal = l.Kind == TSqlLexemeKind::DollarString ||
                         (l.Kind == TSqlLexemeKind::String && !(afterUescape && l.End - l.Start == 3));
    if (afterPassword && !literal && !semicolon) {
      token = l.Start;
      afterPassword = false;
      continue;
    }
    if (literal) secrets.push_back(Body(scanner, l));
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

UStringView Trimmed(UStringView s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A parameter's value as the server got it: a String value is shown as a
// literal (quotes doubled), any other as it is.
UString ValueText(const TMsgSQLParam& p) {
  const UStringView shown = p.Value;
  if (!p.DataType.starts_with(u"String") || shown.size() < 2 || shown.front() != u'\'' || shown.back() != u'\'')
    return UString(shown);
  UString text;
  for (size_t k = 1; k + 1 < shown.size(); ++k) {
    text += shown[k];
    if (shown[k] == u'\'' && shown[k + 1] == u'\'') ++k;
  }
  return text;
}

// The insides of an error's quoted pieces: from a quote glued to no word
// before it to the next same quote glued to no word (nor that quote) after
// it, so a piece may hold quotes ("'S3cr3t", ""S3cr3t""). A quote that
// nothing closes (an apostrophe, a string's opening quote inside a
// translation's own quotes) opens no piece.
std::vector<TSpan> QuotedPieces(UStringView s) {
  const auto closes = [&](size_t j) { return j + 1 == s.size() || (!IsWordChar(s[j + 1]) && s[j + 1] != s[j]); };
  std::vector<size_t> closers[2];  // of '"' and of '\'', in order
  for (size_t j = 0; j < s.size(); ++j)
    if ((s[j] == u'"' || s[j] == u'\'') && closes(j)) closers[s[j] == u'\''].push_back(j);
  size_t next[2] = {0, 0};
  std::vector<TSpan> pieces;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((s[i] != u'"' && s[i] != u'\'') || (i > 0 && IsWordChar(s[i - 1]))) continue;
    const std::vector<size_t>& list = closers[s[i] == u'\''];
    size_t& k = next[s[i] == u'\''];
    while (k < list.size() && list[k] <= i) ++k;
    if (k == list.size()) continue;
    if (list[k] > i + 1) pieces.push_back({i + 1, list[k]});
    i = list[k];
  }
  return pieces;
}

// Marks into cover (+1 where an echo starts, -1 where it ends) each echo of
// a secret in s[from, to): its text, glued to no word. One rolling hash
// pass per distinct length of the secrets, so the cost is the text's length
// times the number of lengths, however many secrets share them. A hash that
// matches without the text is masked all the same: masking more of a
// sensitive text is harmless.
void MarkEchoes(UStringView s, size_t from, size_t to, const std::map<size_t, std::unordered_set<uint64_t>>& byLength,
                std::vector<int32_t>& cover) {
  for (const auto& [n, hashes] : byLength) {
    if (n > to - from) break;
    uint64_t top = 1;  // kHashBase to the power n - 1
    for (size_t k = 1; k < n; ++k) top *= kHashBase;
    uint64_t h = 0;
    for (size_t k = from; k < from + n; ++k) h = h * kHashBase + s[k];
    for (size_t i = from;; ++i) {
      const bool glued = (i > 0 && IsWordChar(s[i - 1]) && IsWordChar(s[i])) ||
                         (i + n < s.size() && IsWordChar(s[i + n]) && IsWordChar(s[i + n - 1]));
      if (!glued && hashes.count(h)) {
        ++cover[i];
        --cover[i + n];
      }
      if (i + n == to) break;
      h = (h - s[i] * top) * kHashBase + s[i + n];
    }
  }
}

uint64_t HashOf(UStringView s) {
  uint64_t h = 0;
  for (const char16_t c : s) h = h * kHashBase + c;
  return h;
}

}  // namespace

bool IsSensitive(UStringView sql, const TMsgSQLParams& params, bool standardConformingStrings) {
  return std::any_of(params.begin(), params.end(), [](const TMsgSQLParam& p) { return MentionsPassword(p.Value); }) ||
         TextMentionsPassword(sql, standardConformingStrings);
}

UString MaskStatement(UStringView sql, const TMsgSQLParams& params, bool standardConformingStrings) {
  if (!IsSensitive(sql, params, standardConformingStrings)) return UString(sql);
  return Apply(sql, Secrets(sql, standardConformingStrings));
}

UString MaskEventText(UStringView sql, UStringView description, TMsgSQLParams& params, bool standardConformingStrings) {
  const UStringView text = sql.empty() ? description : sql;
  if (!IsSensitive(text, params, standardConformingStrings)) return UString(description);
  const size_t at = description.find(text);
  UString out(description);
  size_t pos = 0;  // parameter lines follow the statement
  if (at != UStringView::npos) {
    const UString masked = Apply(text, Secrets(text, standardConformingStrings));
    out.replace(at, text.size(), masked);
    pos = at + masked.size();
  }
  for (TMsgSQLParam& p : params) {
    if (p.Value.empty()) continue;
    const UString line = u" = " + p.Value + u" \r\n";
    if (const size_t found = out.find(line, pos); found != UString::npos) {
      out.replace(found + 3, p.Value.size(), kMask);
      pos = found + 3 + kMask.size();
    }
    p.Value = kMask;
  }
  return out;
}

UString MaskErrorText(UStringView sql, const TMsgSQLParams& params, UStringView errorText,
                      bool standardConformingStrings) {
  if (errorText.empty() || !IsSensitive(sql, params, standardConformingStrings)) return UString(errorText);
  std::map<size_t, std::unordered_set<uint64_t>> byLength;
  const auto add = [&](UStringView secret) {
    secret = Trimmed(secret);
    if (!secret.empty()) byLength[secret.size()].insert(HashOf(secret));
  };
  for (const TSpan& s : Secrets(sql, standardConformingStrings)) add(sql.substr(s.Begin, s.End - s.Begin));
  for (const TMsgSQLParam& p : params) add(ValueText(p));
  // The quoted pieces are masked whole; echoes are looked for between them.
  std::vector<int32_t> cover(errorText.size() + 1, 0);
  size_t from = 0;
  for (const TSpan& piece : QuotedPieces(errorText)) {
    if (piece.Begin > from) MarkEchoes(errorText, from, piece.Begin, byLength, cover);
    ++cover[piece.Begin];
    --cover[piece.End];
    from = piece.End;
  }
  if (errorText.size() > from) MarkEchoes(errorText, from, errorText.size(), byLength, cover);
  std::vector<TSpan> runs;
  int32_t depth = 0;
  for (size_t i = 0; i < errorText.size(); ++i) {
    const bool covered = (depth += cover[i]) > 0;
    if (covered && !runs.empty() && runs.back().End == i)
      runs.back().End = i + 1;
    else if (covered)
      runs.push_back({i, i + 1});
  }
  return Apply(errorText, runs);
}

}  // namespace kw
