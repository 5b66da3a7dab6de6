/*
 * Parses the server's text forms of integers, oids, booleans, floats and money into machine
 * values, and prints a double back as text. Each parser either returns a value or throws
 * EConvertError or ERangeError, naming the input cut to 100 characters by Quoted. Both float
 * parsers share TextToFloat, which uses std::from_chars and turns to strtod_l or strtof_l in the C
 * locale only for out-of-range input. The two Raise functions are the out-of-line throws for the
 * header's inline binary readers and range check.
 */
#include "PostgreSql/Values/PgScalarValues.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// Empty text or a lone sign falls through to the throw. Leading zeros are dropped only while more
// than 19 characters remain, so a zero-padded value of any length still parses, while 20
// significant digits go straight to the error.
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
        // The unsigned subtraction sends every non-digit, including bytes below '0', above 9, so
        // one comparison ends the loop; stopping before the end then fails the p == e test.
        const unsigned d = unsigned(uint8_t(*p)) - '0';
        if (d > 9) break;
        v = v * 10 + d;
      }
      constexpr uint64_t kMaxNeg = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
      // kMaxNeg is 2^63, so "-9223372036854775808" is accepted and 0 - v wraps to that int64 bit
      // pattern, while "9223372036854775808" exceeds kMaxNeg - 1 and throws.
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
    // Made once on first use; the C locale keeps the decimal point independent of the process
    // locale.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string z(b, e);
    if constexpr (sizeof(T) == sizeof(float))
      return strtof_l(z.c_str(), nullptr, cLocale);
    else
      return strtod_l(z.c_str(), nullptr, cLocale);
  }
  // from_chars itself reads "NaN", "Infinity" and "-Infinity" but refuses a leading '+'; trailing
  // characters and empty text are also refused here.
  if (ec != std::errc() || p != e || b == e)
    throw EConvertError("'" + Quoted(text) + "' is not a valid floating point value");
  return v;
}

}  // namespace

int32_t PgTextToOid(std::string_view text) {
  const int64_t v = PgTextToInt64(text);
  if (v < 0 || v > int64_t(std::numeric_limits<uint32_t>::max()))
    throw ERangeError("Value " + std::to_string(v) + " is out of range for an OID");
  // Values above 2^31 - 1 keep their bits and read negative: "4294967295" gives -1.
  return int32_t(uint32_t(v));
}

bool PgTextToBoolean(std::string_view text) {
  if (text == "t") return true;
  if (text == "f") return false;
  throw EConvertError("'" + Quoted(text) + "' is not a valid boolean value");
}

double PgTextToDouble(std::string_view text) { return TextToFloat<double>(text); }

float PgTextToSingle(std::string_view text) { return TextToFloat<float>(text); }

// Any '(' or '-' anywhere makes the result negative: "($12.34)" gives -1234 and "$1,000.00" gives
// 100000.
int64_t PgMoneyTextToCents(std::string_view text) {
  bool negative = false;
  uint64_t v = 0;
  bool any = false;
  for (char c : text) {
    if (c == '(' || c == '-') {
      negative = true;
    } else if (c >= '0' && c <= '9') {
      any = true;
      // Checked before multiplying, so v * 10 + 9 never wraps the 64 unsigned bits.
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

std::string PgDoubleToText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  // std::to_chars with no format gives the shortest round-trip text, which never needs more than
  // the 32 bytes here.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

[[noreturn]] void RaiseBadBinarySize(int32_t size, const char* typeName) {
  throw EConvertError("Invalid binary value of " + std::to_string(size) + " bytes for " + typeName);
}

void RaiseIntegerRange(int64_t value, int bits) {
  throw ERangeError("Value " + std::to_string(value) + " is out of range for a " + std::to_string(bits) +
                    "-bit integer");
}

}  // namespace kw
