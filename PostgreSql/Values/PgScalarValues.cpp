#include "PostgreSql/Values/PgScalarValues.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <locale.h>
#include <limits>
#include <string>

namespace kw {

namespace {

std::string Quoted(std::string_view text) {
  constexpr size_t kShown = 100;  // a message names the value, not all of a huge one
  std::string s(text.substr(0, kShown));
  if (text.size() > kShown) s += "...";
  return s;
}

}  // namespace

int64_t PgTextToInt64(std::string_view text) {
  const char* p = text.data();
  const char* e = p + text.size();
  bool negative = false;
  if (p != e && (*p == '-' || *p == '+')) negative = *p++ == '-';
  if (p != e) {
    while (e - p > 19 && *p == '0') ++p;
    // Nineteen digits never overflow 64 unsigned bits.
    if (e - p <= 19) {
      uint64_t v = 0;
      for (; p != e; ++p) {
        const unsigned d = unsigned(uint8_t(*p)) - '0';
        if (d > 9) break;
        v = v * 10 + d;
      }
      constexpr uint64_t kMaxNeg = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
      if (p == e && v <= (negative ? kMaxNeg : kMaxNeg - 1)) return negative ? int64_t(0 - v) : int64_t(v);
    }
  }
  throw EConvertError("'" + Quoted(text) + "' is not a valid integer value");
}

namespace {

template <class T>
T TextToFloat(std::string_view text) {
  const char* b = text.data();
  const char* e = b + text.size();
  T v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  // Beyond the type's range (a numeric such as 1e400): what strtod gives,
  // the infinity or zero, read in the C locale.
  if (ec == std::errc::result_out_of_range && p == e) {
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string z(b, e);
    if constexpr (sizeof(T) == sizeof(float))
      return strtof_l(z.c_str(), nullptr, cLocale);
    else
      return strtod_l(z.c_str(), nullptr, cLocale);
  }
  if (ec != std::errc() || p != e || b == e)
    throw EConvertError("'" + Quoted(text) + "' is not a valid floating point value");
  return v;
}

}  // namespace

int32_t PgTextToOid(std::string_view text) {
  const int64_t v = PgTextToInt64(text);
  if (v < 0 || v > int64_t(std::numeric_limits<uint32_t>::max()))
    throw ERangeError("Value " + std::to_string(v) + " is out of range for an OID");
  return int32_t(uint32_t(v));
}

bool PgTextToBoolean(std::string_view text) {
  if (text == "t") return true;
  if (text == "f") return false;
  throw EConvertError("'" + Quoted(text) + "' is not a valid boolean value");
}

double PgTextToDouble(std::string_view text) { return TextToFloat<double>(text); }

float PgTextToSingle(std::string_view text) { return TextToFloat<float>(text); }

int64_t PgMoneyTextToCents(std::string_view text) {
  bool negative = false;
  uint64_t v = 0;
  bool any = false;
  for (char c : text) {
    if (c == '(' || c == '-') {
      negative = true;
    } else if (c >= '0' && c <= '9') {
      any = true;
      if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10)
        throw ERangeError("Money value '" + Quoted(text) + "' is out of range");
      v = v * 10 + uint64_t(c - '0');
    }
  }
  if (!any) throw EConvertError("'" + Quoted(text) + "' is not a valid money value");
  constexpr uint64_t kMaxNeg = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
  if (v > (negative ? kMaxNeg : kMaxNeg - 1)) throw ERangeError("Money value '" + Quoted(text) + "' is out of range");
  return negative ? int64_t(0 - v) : int64_t(v);
}

namespace {

// The text of a multiple of 1/16 (what most single-precision parameters are)
// with at most 15 significant digits, without the general shortest-text
// search: such a value's exact decimal is its shortest text (any other of
// 15 digits or fewer lies more than half a unit in the last place away).
// Written as to_chars writes it: plain, or with an exponent where that is
// shorter. Returns the length, or 0 for any other value.
size_t WriteSixteenthsText(double value, char* out) {
  const double q = value * 16;                                               // exact: a power of two
  if (!(std::fabs(q) < 9007199254740992.0) || q != std::trunc(q)) return 0;  // 2^53
  char* p = out;
  if (std::signbit(value)) *p++ = '-';
  const uint64_t m = uint64_t(std::fabs(q));
  if (m == 0) {
    *p++ = '0';
    return size_t(p - out);
  }
  // value = m * 625 / 10^4
  char digits[24] = {};
  size_t n = size_t(std::to_chars(digits, std::end(digits), m * 625).ptr - digits);
  const int exponent = int(n) - 5;  // of the first digit
  while (digits[n - 1] == '0') --n;
  if (n > 15) return 0;
  const size_t intDigits = exponent >= 0 ? size_t(exponent) + 1 : 0;
  const size_t plain = exponent >= 0 ? std::max(n, intDigits) + (n > intDigits ? 1 : 0) : 1 + size_t(-exponent) + n;
  const size_t scientific = n + (n > 1 ? 1 : 0) + 4;  // "e+dd": |exponent| < 16
  if (plain <= scientific) {
    if (exponent < 0) {
      *p++ = '0';
      *p++ = '.';
      p = std::fill_n(p, -exponent - 1, '0');
      p = std::copy_n(digits, n, p);
    } else {
      p = std::copy_n(digits, std::min(n, intDigits), p);
      if (n < intDigits) p = std::fill_n(p, intDigits - n, '0');
      if (n > intDigits) {
        *p++ = '.';
        p = std::copy(digits + intDigits, digits + n, p);
      }
    }
  } else {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      p = std::copy(digits + 1, digits + n, p);
    }
    const int e = exponent < 0 ? -exponent : exponent;
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    *p++ = char('0' + e / 10);
    *p++ = char('0' + e % 10);
  }
  return size_t(p - out);
}

}  // namespace

std::string PgDoubleToText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  size_t n = WriteSixteenthsText(value, buf);
  if (n == 0) n = size_t(std::to_chars(buf, buf + sizeof buf, value).ptr - buf);
  return std::string(buf, n);
}

[[noreturn]] void RaiseBadBinarySize(int32_t size, const char* typeName) {
  throw EConvertError("Invalid binary value of " + std::to_string(size) + " bytes for " + typeName);
}

void RaiseIntegerRange(int64_t value, int bits) {
  throw ERangeError("Value " + std::to_string(value) + " is out of range for a " + std::to_string(bits) +
                    "-bit integer");
}

}  // namespace kw
