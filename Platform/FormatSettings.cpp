/*
 * Formats doubles, currency and dates as text, and reads ISO dates back, using fixed separators so
 * the host's locale plays no part. FormatSettings hands out one record that is built on the first
 * call. The date routines go through DecodeDate/DecodeTime and TryEncodeDate/TryEncodeTime, so
 * text and TDateTime values share that calendar and its year range of 1 to 9999.
 */
#include "Platform/FormatSettings.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "Platform/DateUtils.h"

namespace kw {

const TFormatSettings& FormatSettings() {
  // A function-local static is built once, on the first call, even when several threads call first
  // at the same time.
  static const TFormatSettings settings;
  return settings;
}

UString FloatToStr(double value) {
  if (std::isnan(value)) return u"NAN";
  if (std::isinf(value)) return value > 0 ? u"INF" : u"-INF";
  char buf[64];
  // Fifteen significant digits, as the run-time prints a double; to_chars,
  // because printf would take the separator from the host's locale.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  std::string s(buf, res.ptr);
  for (char& c : s)
    if (c == 'e') c = 'E';
  auto e = s.find('E');
  std::string mant = e == std::string::npos ? s : s.substr(0, e);
  std::string exp = e == std::string::npos ? "" : s.substr(e);
  // Zeros are trimmed only after a '.', so an integer mantissa such as 100 keeps its zeros.
  if (mant.find('.') != std::string::npos) {
    while (!mant.empty() && mant.back() == '0') mant.pop_back();
    if (!mant.empty() && mant.back() == '.') mant.pop_back();
  }
  if (!exp.empty()) {
    // "E+20" -> "E20", "E-05" -> "E-5"
    std::string digits = exp.substr(2);
    while (digits.size() > 1 && digits.front() == '0') digits.erase(0, 1);
    exp = std::string("E") + (exp[1] == '-' ? "-" : "") + digits;
  }
  return Utf8ToUtf16(mant + exp);
}

UString CurrencyToStr(int64_t scaled) {
  bool neg = scaled < 0;
  // Negating through uint64_t also covers the most negative value.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  // For example, 125000 gives "12" with 5000 left over, which prints as ".5000" and is trimmed to
  // ".5", giving "12.5".
  std::string s = std::to_string(u / 10000);
  uint64_t frac = u % 10000;
  if (frac) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%04u", static_cast<unsigned>(frac));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  return Utf8ToUtf16((neg ? "-" : "") + s);
}

UString DateTimeToStrIso(double dateTime) {
  int y, mo, d, h, mi, s, ms;
  DecodeDate(dateTime, y, mo, d);
  DecodeTime(dateTime, h, mi, s, ms);
  char buf[64];
  // Midnight prints as the date alone, and TryStrToDateTimeIso reads that back as the same value.
  if (h == 0 && mi == 0 && s == 0 && ms == 0)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
  else if (ms == 0)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
  return Utf8ToUtf16(buf);
}

static bool ReadInt(UStringView s, size_t& i, int minDigits, int maxDigits, int& out) {
  int n = 0, v = 0;
  // Reads at most maxDigits digits and fails with fewer than minDigits. For example, "12345" with
  // a limit of 4 reads 1234 and leaves i on the 5.
  while (i < s.size() && n < maxDigits && s[i] >= u'0' && s[i] <= u'9') {
    v = v * 10 + (s[i] - u'0');
    ++i;
    ++n;
  }
  out = v;
  return n >= minDigits;
}

static bool ReadTime(UStringView s, size_t& i, double& t) {
  int h, mi, sec = 0, ms = 0;
  if (!ReadInt(s, i, 1, 2, h) || i >= s.size() || s[i] != u':') return false;
  ++i;
  if (!ReadInt(s, i, 2, 2, mi)) return false;
  if (i < s.size() && s[i] == u':') {
    ++i;
    if (!ReadInt(s, i, 2, 2, sec)) return false;
    if (i < s.size() && s[i] == u'.') {
      ++i;
      size_t start = i;
      int frac;
      if (!ReadInt(s, i, 1, 3, frac)) return false;
      // The fraction is scaled to milliseconds by its digit count: ".5" gives 500 and ".05" gives
      // 50.
      for (size_t k = i - start; k < 3; ++k) frac *= 10;
      ms = frac;
      while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') ++i;  // finer digits dropped
    }
  }
  // The range checks (hour up to 23, minute and second up to 59) are left to TryEncodeTime.
  return TryEncodeTime(h, mi, sec, ms, t);
}

bool TryStrToDateTimeIso(UStringView s, double& dateTime) {
  size_t i = 0;
  while (i < s.size() && s[i] == u' ') ++i;
  size_t save = i;
  int y, mo, d;
  double date = 0, time = 0;
  // Four digits followed by '-' select the date form. Otherwise i goes back and the text must be a
  // time alone, so "12:30" is read as a time with date 0.
  if (ReadInt(s, i, 4, 4, y) && i < s.size() && s[i] == u'-') {
    ++i;
    if (!ReadInt(s, i, 1, 2, mo) || i >= s.size() || s[i] != u'-') return false;
    ++i;
    if (!ReadInt(s, i, 1, 2, d) || !TryEncodeDate(y, mo, d, date)) return false;
    if (i < s.size() && (s[i] == u' ' || s[i] == u'T')) {
      ++i;
      if (!ReadTime(s, i, time)) return false;
    }
  } else {
    i = save;
    if (!ReadTime(s, i, time)) return false;
  }
  while (i < s.size() && s[i] == u' ') ++i;
  // Any character left unread makes the whole text invalid.
  if (i != s.size()) return false;
  // Before 1899-12-30 the date is negative, so the time is subtracted. For example, -1 with 06:00
  // gives -1.25, and DecodeTime reads the fraction's absolute value back as 06:00.
  dateTime = date < 0 ? date - time : date + time;
  return true;
}

}  // namespace kw
