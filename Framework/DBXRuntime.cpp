/*
 * Supplies the framework's error type and its string helpers: UTF-16/UTF-8 conversion, ASCII-only
 * case mapping and comparison, trimming, number and boolean parsing in the run-time library's
 * manner, SQL literal quoting and "%s" message formatting.
 */
#include "Framework/DBXRuntime.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace dbxfw {

TDBXError::TDBXError(const UString& message, int32_t errorCode)
    : std::runtime_error(kw::Utf16ToUtf8(message)), FMessage(message), FErrorCode(errorCode) {}

UString ToUtf16(std::string_view utf8) { return kw::Utf8ToUtf16(utf8); }
std::string ToUtf8(UStringView text) { return kw::Utf16ToUtf8(text); }

UString AsciiUpper(UStringView s) {
  UString r(s);
  for (auto& c : r)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return r;
}

UString AsciiLower(UStringView s) {
  UString r(s);
  for (auto& c : r)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return r;
}

static char16_t FoldAscii(char16_t c) noexcept { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool SameTextAscii(UStringView a, UStringView b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

UString Trim(UStringView s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return UString(s.substr(b, e - b));
}

int32_t StrToIntDef(UStringView s, int32_t def) noexcept {
  size_t i = 0;
  while (i < s.size() && s[i] == u' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  int base = 10;
  if (i < s.size() && s[i] == u'$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  // Empty text, or a sign or hex prefix with no digits after it, gives def.
  if (i >= s.size()) return def;
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    char16_t c = s[i];
    int digit;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    else
      return def;
    value = value * base + digit;
    // The limit INT32_MAX + 1 lets "-2147483648" through; "2147483648" passes here but fails the
    // range check below.
    if (value > int64_t{INT32_MAX} + 1) return def;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return def;
  return static_cast<int32_t>(value);
}

bool StrToBoolDef(UStringView s, bool def) noexcept {
  if (SameTextAscii(s, u"True")) return true;
  if (SameTextAscii(s, u"False")) return false;
  // A number: only plain ASCII digits, sign, point and exponent are read.
  if (s.empty() || s.size() > 64) return def;
  std::string n;
  for (char16_t c : s) {
    if (!((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.' || c == u'e' || c == u'E')) return def;
    n += static_cast<char>(c);
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(n.c_str(), &end);
  // Text strtod does not read to the end, such as "1e" or "1.2.3", gives def; "0.0" is false and
  // "2" true.
  if (end != n.c_str() + n.size() || std::isnan(v)) return def;
  return v != 0;
}

UString BoolToStr(bool value) { return value ? u"True" : u"False"; }

UString IntToStr(int64_t value) { return kw::IntToStr(value); }

UString QuotedSqlLiteral(UStringView value) {
  // Any backslash switches to the E'...' form in which backslashes are doubled too: c:\x becomes
  // E'c:\\x', while it's becomes 'it''s'.
  bool escapeForm = value.find(u'\\') != UStringView::npos;
  UString r;
  r.reserve(value.size() + 3);
  if (escapeForm) r += u'E';
  r += u'\'';
  for (char16_t c : value) {
    r += c;
    if (c == u'\'' || (escapeForm && c == u'\\')) r += c;
  }
  r += u'\'';
  return r;
}

UString FormatMessage(UStringView format, std::initializer_list<UStringView> args) {
  UString r;
  auto arg = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // Each "%s" takes the next argument; once they run out it stays as written, so "%s of %s" with
    // the one argument "a" gives "a of %s".
    if (format[i] == u'%' && i + 1 < format.size() && format[i + 1] == u's' && arg != args.end()) {
      r += *arg++;
      ++i;
    } else {
      r += format[i];
    }
  }
  return r;
}

}  // namespace dbxfw
