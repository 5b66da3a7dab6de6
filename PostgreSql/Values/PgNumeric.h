// NUMERIC: PostgreSQL's base-10000 binary form, built from texts, integers,
// floats and BCDs for parameters, and read into integer, float, currency
// (fdtBCD) and TBcd slots. Both value roads read through one decimal-text
// reader, so a column gives the same result in text and in binary form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/FMTBcd.h"
#include "Platform/SysUtils.h"

namespace kw {

class TPgSQLNet;

// The significant digits a value record holds (from the first one that is
// not zero to the last), and the groups of four they take wherever the
// point falls: up to three places of the first group lie before them.
constexpr int32_t PgNumericMaxDigits = 1000;
constexpr int32_t PgNumericMaxGroups = (PgNumericMaxDigits + 3 + 3) / 4;  // ceil((digits + 3) / 4)
// Sign words of the binary form.
constexpr int32_t PgNumericPositive = 0x0000;
constexpr int32_t PgNumericNegative = 0x4000;
constexpr int32_t PgNumericNaN = 0xC000;
constexpr int32_t PgNumericPosInf = 0xD000;  // PostgreSQL 14 and later
constexpr int32_t PgNumericNegInf = 0xF000;
// Largest display scale the server accepts.
constexpr int32_t PgNumericMaxDScale = 0x3FFF;

struct TPgNumeric {
  int32_t NDigits = 0;
  int32_t Weight = 0;  // power of 10000 of the first group in use
  int32_t Sign = PgNumericPositive;
  int32_t DScale = 0;
  uint16_t Digits[PgNumericMaxGroups] = {};
  int32_t FirstDigit = 0;
};

// ---- builders (parameters). Each leaves FirstDigit 0.
// A decimal text as the server's numeric input reads it ("-12.5", ".5",
// "1e3", "1e -3", the blanks of C's isspace around it; "." or the process's
// separator), or NaN and the infinities in the server's spellings ("NaN",
// "+Infinity", "-inf", any case). EConvertError "Invalid NUMERIC string:
// '%s'" otherwise and for values outside the server's limits (a weight or
// display scale the binary form cannot carry); "Invalid NUMERIC string:
// '%s' has N significant digits; at most 1000 are supported" for more than
// the record holds (zeros before and after them take no room).
void StrToPgNumeric(UStringView text, TPgNumeric& num);
void Int64ToPgNumeric(int64_t value, TPgNumeric& num);
// The shortest digits that read back as the same double; NaN and the
// infinities become the server's special values.
void DoubleToPgNumeric(double value, TPgNumeric& num);
// The record's places become the display scale (1.50 stays 1.50).
void BcdToPgNumeric(const TBcd& bcd, TPgNumeric& num);
// Drops leading and trailing zero groups; keeps DScale.
void NormalizePgNumeric(TPgNumeric& num);
// Count, weight, sign, display scale, then the groups in use.
void WritePgNumeric(const TPgNumeric& num, TPgSQLNet& dest);

// ---- the binary form as the server sends it
// Room for the text of one value: on the stack for the usual sizes.
class TPgNumericText {
public:
  std::string_view View() const noexcept { return {FData, FSize}; }
  char* Reserve(size_t size);
  void SetSize(size_t size) noexcept { FSize = size; }

private:
  char FInline[512];
  std::string FHeap;
  char* FData = FInline;
  size_t FSize = 0;
};
// The canonical text of a binary value, as the server's numeric output
// prints it (display-scale digits after the point, "NaN", "Infinity",
// "-Infinity"). A malformed value (its length, sign word, a group above
// 9999) is an EConvertError.
std::string_view PgNumericBinaryToText(const uint8_t* value, size_t size, TPgNumericText& text);

// ---- decimal text to the record's number forms (both roads)
// Whole number of the text into int16/int32/int64 by bits. A fraction that
// is not zero, NaN or an infinity: EInvalidCast "Invalid class typecast";
// a value outside the target: ERangeError.
int64_t PgDecimalToInteger(std::string_view text, int bits);
// The nearest double (as strtod reads the text); NaN and the infinities stay.
double PgDecimalToDouble(std::string_view text);
// Currency (value x 10^4) rounded half to even; ERangeError beyond its range,
// EConvertError for NaN and the infinities.
int64_t PgDecimalToCurrency(std::string_view text);
// TBcd: trailing zero places dropped, every other digit kept. ERangeError
// "Value %s has more digits than a BCD field holds" when a digit would be
// lost: more than 64 from the first one before the point that is not zero
// (or from the point) to the last one that is not zero, or one past the
// 63rd place; EConvertError for NaN and the infinities.
void PgDecimalToBcd(std::string_view text, TBcd& bcd);

// ---- readers of a binary value from the wire (size bytes) into a slot
// fdtInt16, fdtInt32 or fdtInt64 by destType (any other: EInvalidCast).
void ReadNumericAsInteger(TPgSQLNet& source, int32_t size, void* dest, uint16_t destType);
void ReadNumericAsDouble(TPgSQLNet& source, int32_t size, void* dest);

}  // namespace kw
