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

inline uint64_t LoadBE(const uint8_t* p, int n) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

int64_t PgTextToInt64(std::string_view text) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;  // from_chars takes no plus sign
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) throw EConvertError("'" + Quoted(text) + "' is not a valid integer value");
  return v;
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

std::string PgDoubleToText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

[[noreturn]] void RaiseBadBinarySize(int32_t size, const char* typeName) {
  throw EConvertError("Invalid binary value of " + std::to_string(size) + " bytes for " + typeName);
}

int16_t PgBinaryInt16(const uint8_t* p, int32_t size) {
  if (size != 2) RaiseBadBinarySize(size, "int2");
  return int16_t(LoadBE(p, 2));
}

int32_t PgBinaryInt32(const uint8_t* p, int32_t size) {
  if (size != 4) RaiseBadBinarySize(size, "int4");
  return int32_t(uint32_t(LoadBE(p, 4)));
}

int64_t PgBinaryInt64(const uint8_t* p, int32_t size) {
  if (size != 8) RaiseBadBinarySize(size, "int8");
  return int64_t(LoadBE(p, 8));
}

float PgBinaryFloat4(const uint8_t* p, int32_t size) {
  if (size != 4) RaiseBadBinarySize(size, "float4");
  uint32_t bits = uint32_t(LoadBE(p, 4));
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

double PgBinaryFloat8(const uint8_t* p, int32_t size) {
  if (size != 8) RaiseBadBinarySize(size, "float8");
  uint64_t bits = LoadBE(p, 8);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

int64_t PgBinaryMoney(const uint8_t* p, int32_t size, bool wide) {
  if (size != (wide ? 8 : 4)) RaiseBadBinarySize(size, "money");
  return wide ? int64_t(LoadBE(p, 8)) : int64_t(int32_t(uint32_t(LoadBE(p, 4))));
}

int64_t CheckIntegerRange(int64_t value, int bits) {
  if (bits < 64) {
    int64_t hi = (int64_t(1) << (bits - 1)) - 1;
    if (value > hi || value < -hi - 1)
      throw ERangeError("Value " + std::to_string(value) + " is out of range for a " + std::to_string(bits) +
                        "-bit integer");
  }
  return value;
}

}  // namespace kw
