// Integers, floats, booleans and money in both wire forms, as pure
// functions over one value's bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "Platform/SysUtils.h"

namespace kw {

// ---- text form
// A decimal integer (optional sign, nothing else). EConvertError
// "'%s' is not a valid integer value".
int64_t PgTextToInt64(std::string_view text);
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
// EConvertError "Invalid binary value of %d bytes for %s".
int16_t PgBinaryInt16(const uint8_t* p, int32_t size);
int32_t PgBinaryInt32(const uint8_t* p, int32_t size);
int64_t PgBinaryInt64(const uint8_t* p, int32_t size);
float PgBinaryFloat4(const uint8_t* p, int32_t size);
double PgBinaryFloat8(const uint8_t* p, int32_t size);
// money: 8 bytes from server 8.3, 4 before.
int64_t PgBinaryMoney(const uint8_t* p, int32_t size, bool wide);
[[noreturn]] void RaiseBadBinarySize(int32_t size, const char* typeName);

// Integer narrowing: ERangeError "Value %d is out of range for a %d-bit integer".
int64_t CheckIntegerRange(int64_t value, int bits);

}  // namespace kw
