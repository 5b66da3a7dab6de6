// The run-time's 34-byte packed decimal record and its text and order
// routines.
#pragma once

#include <cstdint>
#include <string_view>

#include "Platform/SysUtils.h"
#include "kelpwire/dbx.h"

namespace kw {

constexpr int MaxFMTBcdDigits = 64;
// The places field has six bits.
constexpr int MaxFMTBcdPlaces = 63;

// The record is the framework's, declared once in the public header.
using TBcd = ::TBcd;

inline int BcdPlaces(const TBcd& b) { return b.SignSpecialPlaces & 0x3F; }
inline bool BcdIsNegative(const TBcd& b) { return (b.SignSpecialPlaces & 0x80) != 0; }
inline int BcdDigit(const TBcd& b, int i) { return (i & 1) ? (b.Fraction[i / 2] & 0x0F) : (b.Fraction[i / 2] >> 4); }

// Refuses (EConvertError "Malformed TBcd: ...") a record that is no
// decimal: a precision above 64 digits, places beyond the precision, or a
// digit nibble above 9.
void CheckBcd(const TBcd& bcd);
// "[+-]digits[.digits]" (ASCII blanks around allowed, "." as separator); at
// most 64 significant digits and 63 places. False when the text is not such
// a number.
bool TryStrToBcd(std::string_view text, TBcd& bcd);
bool TryStrToBcd(UStringView text, TBcd& bcd);
// EConvertError "'%s' is not a valid BCD value" when TryStrToBcd fails.
TBcd StrToBcd(UStringView text);
// Plain decimal text, "." as separator, no exponent; trailing zero places dropped.
UString BcdToStr(const TBcd& bcd);
std::string BcdToStrAnsi(const TBcd& bcd);
// The same with every place the record carries, trailing zeros included
// (150 with 2 places is "1.50"): the text from which the server reads the
// numeric the record holds, its display scale included.
std::string BcdToStrWithPlaces(const TBcd& bcd);
// value / 10^places (0 <= places <= 19): the value's digits, at least one
// before the point, places kept as they are (12300 with 4 places is 1.2300).
TBcd ScaledIntToBcd(int64_t value, int places) noexcept;
// Three-way order of the two values (-1, 0, 1); -0 equals 0.
int BcdCompare(const TBcd& a, const TBcd& b);
// Nearest double of the value.
double BcdToDouble(const TBcd& bcd);

}  // namespace kw
