/*
 * Provides case mapping, trimming and ordinal comparison for UTF-16 and UTF-8 text.
 * Case-insensitive comparison and SameText go through UpperChar, so all case folding rests on its
 * fixed ranges.
 */
#include "Common/MemText.h"

namespace kw {

char16_t UpperChar(char16_t c) noexcept {
  // ASCII letters move down by 32: 'a' (0x61) becomes 'A' (0x41).
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  // In these ranges a lower-case letter sits 0x20 above its capital. The code points excluded
  // inside them are returned unchanged.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) ||
      (c >= 0x430 && c <= 0x44F))
    return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  if (c == 0xFF) return 0x178;
  return c;
}

UString UpperCaseText(UStringView s) {
  UString r(s);
  for (auto& c : r) c = UpperChar(c);
  return r;
}

// Pure ASCII is upper-cased byte by byte. Any byte of 0x80 or more sends the whole text through
// UTF-16, so multi-byte letters are mapped too.
AnsiString UpperCaseAnsi(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return Utf16ToUtf8(UpperCaseText(Utf8ToUtf16(s)));
  AnsiString r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

UString TrimText(UStringView s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return UString(s.substr(b, e - b));
}

std::string_view TrimRightBlanks(std::string_view s) noexcept {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

UStringView TrimRightBlanks(UStringView s) noexcept {
  while (!s.empty() && s.back() == u' ') s.remove_suffix(1);
  return s;
}

// Characters are compared as unsigned 16-bit code units after optional upper-casing. When one text
// is a prefix of the other, the shorter sorts first, so "ab" against "abc" gives -1.
int CompareTextOrdinal(UStringView a, UStringView b, bool caseInsensitive) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i], y = b[i];
    if (caseInsensitive) {
      x = UpperChar(x);
      y = UpperChar(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool SameText(UStringView a, UStringView b) noexcept {
  return a.size() == b.size() && CompareTextOrdinal(a, b, true) == 0;
}

UString IntToText(int64_t v) {
  std::string s = std::to_string(v);
  return UString(s.begin(), s.end());
}

}  // namespace kw
