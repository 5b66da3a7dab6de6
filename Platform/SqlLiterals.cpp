#include "Platform/SqlLiterals.h"

#include <string>

namespace kw {

namespace {

int HexValue(char16_t c) noexcept {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool IsHighSurrogate(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

// The value of `digits` hex digits at s[at], or -1.
int64_t HexAt(UStringView s, size_t at, size_t digits) noexcept {
  if (at > s.size() || s.size() - at < digits) return -1;
  int64_t v = 0;
  for (size_t k = 0; k < digits; ++k) {
    const int h = HexValue(s[at + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

void AppendCodePoint(UString& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x10000) {
    out += char16_t(c);
  } else {
    out += char16_t(0xD800 + ((c - 0x10000) >> 10));
    out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
}

// The code point written after an escape character, at s[at]: 4 hex
// digits, or "+" and 6. Its value and the units it takes, or -1.
int64_t EscapedCodePoint(UStringView s, size_t at, bool plusForm, size_t& length) noexcept {
  if (plusForm) {
    length = 7;
    return at < s.size() && s[at] == u'+' ? HexAt(s, at + 1, 6) : -1;
  }
  length = 4;
  return HexAt(s, at, 4);
}

// The Unicode escapes of a U&'...' or U&"..." value: escape + XXXX, escape
// + "+XXXXXX", a doubled escape as itself; a pair of surrogates written as
// two escapes makes one character.
UString UnicodeUnescaped(UStringView s, char16_t escape) {
  UString out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != escape) {
      out += s[i++];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == escape) {
      out += escape;
      i += 2;
      continue;
    }
    size_t length = 0;
    const bool plus = i + 1 < s.size() && s[i + 1] == u'+';
    int64_t c = EscapedCodePoint(s, i + 1, plus, length);
    if (c < 0) {
      out += s[i++];  // refused by the server; read as written
      continue;
    }
    i += 1 + length;
    if (IsHighSurrogate(char32_t(c)) && i < s.size() && s[i] == escape) {
      size_t lowLength = 0;
      const int64_t low = EscapedCodePoint(s, i + 1, i + 1 < s.size() && s[i + 1] == u'+', lowLength);
      if (low >= 0 && IsLowSurrogate(char32_t(low))) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 1 + lowLength;
      }
    }
    AppendCodePoint(out, char32_t(c));
  }
  return out;
}

// The escape at s[i] (a backslash) of an E'...' string, appended to out
// (bytes as UTF-8 is read); the index after it.
size_t AppendEscape(UStringView s, size_t i, std::string& out) {
  const size_t n = s.size();
  if (i + 1 >= n) {
    out += '\\';
    return n;
  }
  const char16_t c = s[i + 1];
  switch (c) {
    case u'b': out += '\b'; return i + 2;
    case u'f': out += '\f'; return i + 2;
    case u'n': out += '\n'; return i + 2;
    case u'r': out += '\r'; return i + 2;
    case u't': out += '\t'; return i + 2;
    default: break;
  }
  if (c >= u'0' && c <= u'7') {
    unsigned v = 0;
    size_t k = i + 1;
    for (; k < n && k < i + 4 && s[k] >= u'0' && s[k] <= u'7'; ++k) v = v * 8 + (s[k] - u'0');
    out += char(v & 0xFF);
    return k;
  }
  if (c == u'x' && i + 2 < n && HexValue(s[i + 2]) >= 0) {
    unsigned v = unsigned(HexValue(s[i + 2]));
    size_t k = i + 3;
    if (k < n && HexValue(s[k]) >= 0) v = v * 16 + unsigned(HexValue(s[k++]));
    out += char(v);
    return k;
  }
  if (c == u'u' || c == u'U') {
    const size_t digits = c == u'u' ? 4 : 8;
    int64_t v = HexAt(s, i + 2, digits);
    if (v >= 0) {
      size_t k = i + 2 + digits;
      if (IsHighSurrogate(char32_t(v)) && k + 1 < n && s[k] == u'\\' && (s[k + 1] == u'u' || s[k + 1] == u'U')) {
        const size_t lowDigits = s[k + 1] == u'u' ? 4 : 8;
        const int64_t low = HexAt(s, k + 2, lowDigits);
        if (low >= 0 && IsLowSurrogate(char32_t(low))) {
          v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
          k += 2 + lowDigits;
        }
      }
      UString one;
      AppendCodePoint(one, char32_t(v));
      AppendUtf8(out, one);
      return k;
    }
  }
  // Any other character stands for itself (a pair of surrogates whole).
  const size_t units = IsHighSurrogate(c) && i + 2 < n && IsLowSurrogate(s[i + 2]) ? 2 : 1;
  AppendUtf8(out, s.substr(i + 1, units));
  return i + 1 + units;
}

// The characters of a '...' string (s from its prefix on) with the pieces
// that continue it.
UString StringValue(UStringView s, bool standardStrings, char16_t unicodeEscape) {
  const size_t n = s.size();
  size_t i = s.find(u'\'');
  if (i == UStringView::npos) return UString(s);
  const char16_t first = i > 0 ? char16_t(s[0] | 0x20) : u'\0';
  const bool unicode = first == u'u', bits = first == u'b' || first == u'x';
  const bool escapes = first == u'e' || (!standardStrings && !unicode && !bits);
  std::string out;
  while (i < n && s[i] == u'\'') {
    size_t run = ++i;
    for (; i < n;) {
      const char16_t c = s[i];
      if (escapes && c == u'\\') {
        AppendUtf8(out, s.substr(run, i - run));
        run = i = AppendEscape(s, i, out);
      } else if (c != u'\'') {
        ++i;
      } else if (!bits && i + 1 < n && s[i + 1] == u'\'') {
        AppendUtf8(out, s.substr(run, i + 1 - run));
        run = i += 2;
      } else {
        break;
      }
    }
    AppendUtf8(out, s.substr(run, i - run));
    if (i < n) ++i;  // the closing quote
    // Blanks and "--" comments up to the next piece's quote.
    while (i < n && s[i] != u'\'') {
      if (s[i] == u'-' && i + 1 < n && s[i + 1] == u'-') {
        while (i < n && s[i] != u'\n' && s[i] != u'\r') ++i;
      } else {
        ++i;
      }
    }
  }
  UString value = Utf8ToUtf16(out);
  return unicode ? UnicodeUnescaped(value, unicodeEscape) : value;
}

UString QuotedNameValue(UStringView s, char16_t unicodeEscape) {
  const bool unicode = !s.empty() && s[0] != u'"';
  const size_t open = s.find(u'"');
  if (open == UStringView::npos) return UString(s);
  UString value;
  for (size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == u'"') {
      if (i + 1 < s.size() && s[i + 1] == u'"') {
        value += u'"';
        ++i;
        continue;
      }
      break;
    }
    value += s[i];
  }
  return unicode ? UnicodeUnescaped(value, unicodeEscape) : value;
}

UString DollarBody(UStringView s) {
  const size_t tag = s.find(u'$', 1) + 1;
  if (tag == 0 || tag > s.size()) return UString();
  const bool closed = s.size() >= 2 * tag && s.substr(s.size() - tag) == s.substr(0, tag);
  return UString(s.substr(tag, s.size() - tag - (closed ? tag : 0)));
}

}  // namespace

UString SqlLexemeValue(UStringView lexeme, TSqlLexemeKind kind, bool standardConformingStrings,
                       char16_t unicodeEscape) {
  switch (kind) {
    case TSqlLexemeKind::String: return StringValue(lexeme, standardConformingStrings, unicodeEscape);
    case TSqlLexemeKind::QuotedName: return QuotedNameValue(lexeme, unicodeEscape);
    case TSqlLexemeKind::DollarString: return DollarBody(lexeme);
    default: return UString(lexeme);
  }
}

char16_t UnicodeEscapeAfter(TSqlScanner scanner) {
  // UESCAPE and a simple string literal of one character ('c', E'...',
  // $$c$$, continued pieces; not N'', B'', X'' or U&''), blanks and
  // comments between.
  bool clause = false;
  for (TSqlLexeme l; scanner.Next(l);) {
    if (l.Kind == TSqlLexemeKind::Blank || l.Kind == TSqlLexemeKind::Comment) continue;
    const UStringView text = scanner.Of(l);
    if (!clause) {
      if (l.Kind != TSqlLexemeKind::Word || !IsSqlWord(text, u"UESCAPE")) break;
      clause = true;
      continue;
    }
    const bool simple = l.Kind == TSqlLexemeKind::DollarString ||
                        (l.Kind == TSqlLexemeKind::String && (text[0] == u'\'' || (text[0] | 0x20) == u'e'));
    if (!simple) break;
    const UString escape = SqlLexemeValue(text, l.Kind, scanner.StandardConformingStrings());
    if (escape.size() == 1) return escape[0];
    break;
  }
  return u'\\';
}

}  // namespace kw
