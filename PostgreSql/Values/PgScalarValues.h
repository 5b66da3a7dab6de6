// Integers, floats, booleans and money in both wire forms, as pure
// functions over one value's bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "Platform/SysUtils.h"

namespace kw {

// ---- text form
// A decimal integer (optional sign, nothing else). EConvertError
// "'%s' is not a valid integer value".
int64_t PgTextToInt64(std::string_view text);
// An oid as the server prints it (0 ... 4294967295), kept as its 32 bits;
// ERangeError beyond.
int32_t PgTextToOid(std::string_view text);
// A boolean as the server prints it ("t" or "f"); EConvertError otherwise.
bool PgTextToBoolean(std::string_view text);
// A float as the server prints it ("1.5", "1e-310", "NaN", "Infinity",
// "-Infinity"). EConvertError "'%s' is not a valid floating point value".
double PgTextToDouble(std::string_view text);
// float4 text: read as a 32-bit float, so it widens to what the binary form gives.
float PgTextToSingle(std::string_view text);
// Money text: "(" or "-" make it negative, digits accumulate, everything else
// (symbol, group separators, the point, ")") is skipped; two decimals are
// assumed. ERangeError beyond 64 bits.
int64_t PgMoneyTextToCents(std::string_view text);

// The shortest text that reads back as the same double, with the server's
// spellings "NaN", "Infinity" and "-Infinity".
std::string PgDoubleToText(double value);

// ---- binary form (big-endian). The size must be the type's; otherwise
// EConvertError "Invalid binary value of %d bytes for %s". Inline: they run
// once per value and are a load each.
[[noreturn]] void RaiseBadBinarySize(int32_t size, const char* typeName);
// Integer narrowing: ERangeError "Value %d is out of range for a %d-bit integer".
[[noreturn]] void RaiseIntegerRange(int64_t value, int bits);

namespace detail {
template <class T>
inline T LoadBigEndian(const uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (sizeof(T) == 2)
    return T(__builtin_bswap16(uint16_t(v)));
  else if constexpr (sizeof(T) == 4)
    return T(__builtin_bswap32(uint32_t(v)));
  else
    return T(__builtin_bswap64(uint64_t(v)));
}
}  // namespace detail

inline int16_t PgBinaryInt16(const uint8_t* p, int32_t size) {
  if (size != 2) RaiseBadBinarySize(size, "int2");
  return int16_t(detail::LoadBigEndian<uint16_t>(p));
}
inline int32_t PgBinaryInt32(const uint8_t* p, int32_t size) {
  if (size != 4) RaiseBadBinarySize(size, "int4");
  return int32_t(detail::LoadBigEndian<uint32_t>(p));
}
inline int64_t PgBinaryInt64(const uint8_t* p, int32_t size) {
  if (size != 8) RaiseBadBinarySize(size, "int8");
  return int64_t(detail::LoadBigEndian<uint64_t>(p));
}
inline float PgBinaryFloat4(const uint8_t* p, int32_t size) {
  if (size != 4) RaiseBadBinarySize(size, "float4");
  return std::bit_cast<float>(detail::LoadBigEndian<uint32_t>(p));
}
inline double PgBinaryFloat8(const uint8_t* p, int32_t size) {
  if (size != 8) RaiseBadBinarySize(size, "float8");
  return std::bit_cast<double>(detail::LoadBigEndian<uint64_t>(p));
}
// money: 8 bytes from server 8.3, 4 before.
inline int64_t PgBinaryMoney(const uint8_t* p, int32_t size, bool wide) {
  if (size != (wide ? 8 : 4)) RaiseBadBinarySize(size, "money");
  return wide ? int64_t(detail::LoadBigEndian<uint64_t>(p)) : int64_t(int32_t(detail::LoadBigEndian<uint32_t>(p)));
}

// The value, when it fits a signed integer of that many bits.
inline int64_t CheckIntegerRange(int64_t value, int bits) {
  if (bits < 64) {
    const int64_t hi = (int64_t(1) << (bits - 1)) - 1;
    if (value > hi || value < -hi - 1) RaiseIntegerRange(value, bits);
  }
  return value;
}

}  // namespace kw
