#include "Tracelet/TraceletRedact.h"

#include <iterator>

namespace kw {

namespace {

constexpr char16_t kMask[] = u"********";

bool IsIdentStart(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c >= 0x80;
}

bool IsIdentChar(char16_t c) { return IsIdentStart(c) || (c >= u'0' && c <= u'9') || c == u'$'; }

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f'; }

bool SameWord(UStringView word, UStringView upper) {
  if (word.size() != upper.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char16_t c = word[k];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c != upper[k]) return false;
  }
  return true;
}

// A token's body [bodyBegin, bodyEnd) between its delimiters, and where the
// token ends. Unterminated tokens run to the end of the text.
struct Token {
  size_t bodyBegin, bodyEnd, end;
  bool literal;
};

// Quote-delimited token with the closing quote doubled inside; a backslash
// escapes the next character when `backslash`.
Token QuotedToken(UStringView s, size_t open, char16_t quote, bool backslash, bool literal) {
  size_t j = open + 1;
  while (j < s.size()) {
    if (backslash && s[j] == u'\\' && j + 1 < s.size()) { j += 2; continue; }
    if (s[j] == quote) {
      if (j + 1 < s.size() && s[j + 1] == quote) { j += 2; continue; }
      return {open + 1, j, j + 1, literal};
    }
    ++j;
  }
  return {open + 1, s.size(), s.size(), literal};
}

// Length of a dollar-quote tag ($$ or $name$) at i, or 0.
size_t DollarTag(UStringView s, size_t i) {
  if (s[i] != u'$') return 0;
  size_t j = i + 1;
  if (j < s.size() && IsIdentStart(s[j])) {
    while (j < s.size() && IsIdentChar(s[j]) && s[j] != u'$') ++j;
  }
  return j < s.size() && s[j] == u'$' ? j + 1 - i : 0;
}

// The literal, quoted identifier or comment starting at i (end == i when
// none starts there).
Token TokenAt(UStringView s, size_t i) {
  const char16_t c = s[i];
  const char16_t next = i + 1 < s.size() ? s[i + 1] : 0;
  if (c == u'\'') return QuotedToken(s, i, u'\'', false, true);
  if ((c == u'E' || c == u'e') && next == u'\'') return QuotedToken(s, i + 1, u'\'', true, true);
  if (c == u'"') return QuotedToken(s, i, u'"', false, false);
  if (c == u'-' && next == u'-') {
    size_t j = i + 2;
    while (j < s.size() && s[j] != u'\n') ++j;
    return {i, j, j, false};
  }
  if (c == u'/' && next == u'*') {
    size_t j = i + 2;
    int depth = 1;
    while (j < s.size() && depth > 0) {
      if (s[j] == u'/' && j + 1 < s.size() && s[j + 1] == u'*') { ++depth; j += 2; }
      else if (s[j] == u'*' && j + 1 < s.size() && s[j + 1] == u'/') { --depth; j += 2; }
      else ++j;
    }
    return {i, j, j, false};
  }
  if (const size_t tag = DollarTag(s, i)) {
    const UStringView delim = s.substr(i, tag);
    const size_t close = s.find(delim, i + tag);
    if (close == UStringView::npos) return {i + tag, s.size(), s.size(), true};
    return {i + tag, close, close + tag, true};
  }
  return {i, i, i, false};
}

// One pass over the text: masks password literals into `out` (when given)
// and tells whether the keyword occurs at all.
bool ScanPasswords(UStringView s, UString* out) {
  bool found = false;
  bool afterPassword = false;  // the next literal is a secret
  auto emit = [&](UStringView part) {
    if (out) out->append(part);
  };
  size_t i = 0;
  while (i < s.size()) {
    const Token t = TokenAt(s, i);
    if (t.end > i) {
      if (t.literal && afterPassword) {
        emit(s.substr(i, t.bodyBegin - i));
        emit(kMask);
        emit(s.substr(t.bodyEnd, t.end - t.bodyEnd));
        afterPassword = false;
      } else {
        emit(s.substr(i, t.end - i));
        // a comment between the keyword and its literal keeps it pending
        if (t.literal || s[i] == u'"') afterPassword = false;
      }
      i = t.end;
      continue;
    }
    if (IsIdentStart(s[i])) {
      size_t j = i + 1;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      afterPassword = SameWord(s.substr(i, j - i), u"PASSWORD");
      found = found || afterPassword;
      emit(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (!IsBlank(s[i])) afterPassword = false;
    emit(s.substr(i, 1));
    ++i;
  }
  return found;
}

}  // namespace

UString MaskPasswordLiterals(UStringView s) {
  UString out;
  out.reserve(s.size());
  ScanPasswords(s, &out);
  return out;
}

bool HasPasswordKeyword(UStringView sql) { return ScanPasswords(sql, nullptr); }

void MaskPasswordParams(UStringView sql, UString& description, TMsgSQLParams& params) {
  if (params.empty() || !HasPasswordKeyword(sql)) return;
  // The execute text: "Execute: " + statement + CR LF, then one line per
  // parameter ending in " = " + value + " " + CR LF when it shows a value.
  const UString head = UString(u"Execute: ") + UString(sql) + u"\r\n";
  size_t pos = description.compare(0, head.size(), head) == 0 ? head.size() : UString::npos;
  for (auto& p : params) {
    if (p.Value.empty()) continue;
    if (pos != UString::npos) {
      const UString needle = u" = " + p.Value + u" \r\n";
      const size_t at = description.find(needle, pos);
      if (at != UString::npos) {
        description.replace(at + 3, p.Value.size(), kMask);
        pos = at + needle.size() - p.Value.size() + (std::size(kMask) - 1);
      }
    }
    p.Value = kMask;
  }
}

}  // namespace kw
