/*
 * Case folding, trimming and comparison helpers for UTF-16 and UTF-8 text. Folding maps one code
 * unit at a time, so folded UTF-16 text keeps its length. The UTF-8 form takes an ASCII-only
 * shortcut before falling back to a round trip through UTF-16.
 */
#include "Common/RowStore/MemText.h"

#include "Common/Runtime/CRFunctions.h"
#include "Platform/CaseFold.h"

namespace kw {

static char16_t FoldUnit(char16_t c) noexcept {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  // Surrogate halves are returned unchanged, since a lone half has no case mapping of its own.
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  const char32_t f = FoldCase(c);
  // A fold landing above U+FFFF would need two units, so the original unit is kept and each input
  // unit still yields exactly one output unit.
  return f < 0x10000 ? static_cast<char16_t>(f) : c;
}

UString FoldText(UStringView s) {
  UString r(s);
  for (auto& c : r) c = FoldUnit(c);
  return r;
}

AnsiString FoldAnsi(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Any byte of 0x80 or above sends the whole text through UTF-16 folding; pure ASCII only lowers
  // A to Z in place.
  if (!ascii) return Utf16ToUtf8(FoldText(Utf8ToUtf16(s)));
  AnsiString r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

UStringView TrimTextView(UStringView s) noexcept {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

UString TrimText(UStringView s) { return UString(TrimTextView(s)); }

std::string_view TrimRightBlanks(std::string_view s) noexcept {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

UStringView TrimRightBlanks(UStringView s) noexcept {
  while (!s.empty() && s.back() == u' ') s.remove_suffix(1);
  return s;
}

int CompareTextOrdinal(UStringView a, UStringView b, bool caseInsensitive) noexcept {
  // The case-insensitive path delegates to CompareTextLocale rather than comparing folded code
  // units.
  if (caseInsensitive) return CompareTextLocale(a, b);
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool SameText(UStringView a, UStringView b) noexcept { return CompareTextLocale(a, b) == 0; }

}  // namespace kw
