#include "Common/Runtime/CRFunctions.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "Platform/CaseFold.h"

namespace kw {

int32_t CopyWideCharsBounded(char16_t* destination, const char16_t* source, int32_t maxCount) noexcept {
  if (!destination || maxCount <= 0) return 0;
  int32_t n = 0;
  if (source)
    while (n < maxCount - 1 && source[n] != 0) {
      destination[n] = source[n];
      ++n;
    }
  destination[n] = 0;
  return n;
}

int32_t WideCharCount(const char16_t* p) noexcept {
  if (!p) return 0;
  int32_t n = 0;
  while (p[n]) ++n;
  return n;
}

namespace {

template <class C>
int32_t FieldLength(const C* buffer, int32_t length) noexcept {
  if (!buffer) return 0;
  if (length >= 0) return length;
  int32_t n = 0;
  while (buffer[n]) ++n;
  return n;
}

template <class C>
int32_t TrimTrailing(C* buffer, int32_t length) noexcept {
  int32_t i = FieldLength(buffer, length);
  while (i > 0) {
    C& c = buffer[i - 1];
    if (c == C(' '))
      c = C(0);
    else if (c != C(0))
      break;
    --i;
  }
  return i;
}

template <class C>
int32_t TrimmedLength(const C* buffer, int32_t length) noexcept {
  int32_t i = FieldLength(buffer, length);
  while (i > 0 && (buffer[i - 1] == C(' ') || buffer[i - 1] == C(0))) --i;
  return i;
}

// Next code point of s from i (a lone surrogate stands for itself).
inline char32_t NextCodePoint(UStringView s, size_t& i) noexcept {
  char32_t c = s[i++];
  if (c >= 0xD800 && c <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF)
    c = 0x10000 + ((c - 0xD800) << 10) + (s[i++] - 0xDC00);
  return c;
}

int CompareCodePoints(UStringView a, UStringView b, bool fold) noexcept {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = NextCodePoint(a, i), y = NextCodePoint(b, j);
    if (fold) {
      x = FoldCase(x);
      y = FoldCase(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

UStringView Prefix(UStringView s, int32_t maxLen) noexcept {
  return s.substr(0, maxLen < 0 ? 0 : static_cast<size_t>(maxLen));
}

}  // namespace

int32_t TrimTrailingBlanks(char* buffer, int32_t length) noexcept { return TrimTrailing(buffer, length); }
int32_t TrimTrailingBlanksWide(char16_t* buffer, int32_t length) noexcept { return TrimTrailing(buffer, length); }

AnsiString TrimmedAnsiString(const char* buffer, int32_t length) {
  return AnsiString(buffer, static_cast<size_t>(TrimmedLength(buffer, length)));
}

UString TrimmedWideString(char16_t* buffer, int32_t length) {
  const int32_t n = TrimmedLength(buffer, length);
  TrimTrailing(buffer, length);
  return UString(buffer, static_cast<size_t>(n));
}

int CompareStrLocale(UStringView a, UStringView b) noexcept { return CompareCodePoints(a, b, false); }
int CompareTextLocale(UStringView a, UStringView b) noexcept { return CompareCodePoints(a, b, true); }
int CompareStrLocaleN(UStringView a, UStringView b, int32_t maxLen) noexcept {
  return CompareCodePoints(Prefix(a, maxLen), Prefix(b, maxLen), false);
}
int CompareTextLocaleN(UStringView a, UStringView b, int32_t maxLen) noexcept {
  return CompareCodePoints(Prefix(a, maxLen), Prefix(b, maxLen), true);
}

std::unique_ptr<TEvent> CreateEvent(bool initialState) { return std::make_unique<TEvent>(initialState); }

double PowerOfTen(uint32_t n) noexcept {
  static constexpr double kExact[19] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                        1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
  if (n <= 18) return kExact[n];
  double r = 1e18;
  n -= 18;
  while (n > 18) {
    r *= 1e18;
    n -= 18;
  }
  return r * kExact[n];
}

namespace {

// The 64 digit nibbles of a TBcd as one 256-bit number in two halves,
// digit 0 (the high nibble of Fraction[0]) in the top bits of Hi: moving
// digits and testing a range of them are then a few word operations instead
// of a loop per digit.
using TUInt128 = unsigned __int128;

struct TBcdNibbles {
  TUInt128 Hi, Lo;  // digits 0-31, 32-63
};

TUInt128 LoadHalf(const uint8_t* p) noexcept {
  uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return TUInt128(__builtin_bswap64(a)) << 64 | __builtin_bswap64(b);
}

void StoreHalf(TUInt128 v, uint8_t* p) noexcept {
  const uint64_t a = __builtin_bswap64(uint64_t(v >> 64)), b = __builtin_bswap64(uint64_t(v));
  std::memcpy(p, &a, 8);
  std::memcpy(p + 8, &b, 8);
}

// The top m nibbles of a half (0 <= m <= 32).
TUInt128 TopOfHalf(int m) noexcept { return m <= 0 ? 0 : ~TUInt128(0) << (128 - 4 * std::min(m, 32)); }

// Digits 0 ... n - 1 (n clamped to 0 ... 64).
TBcdNibbles DigitsBefore(int n) noexcept {
  return n <= 32 ? TBcdNibbles{TopOfHalf(n), 0} : TBcdNibbles{~TUInt128(0), TopOfHalf(n - 32)};
}

TBcdNibbles operator&(const TBcdNibbles& a, const TBcdNibbles& b) noexcept { return {a.Hi & b.Hi, a.Lo & b.Lo}; }
TBcdNibbles operator~(const TBcdNibbles& a) noexcept { return {~a.Hi, ~a.Lo}; }
bool AnyDigit(const TBcdNibbles& n) noexcept { return (n.Hi | n.Lo) != 0; }

// Digit i + shift of n becomes digit i (a positive shift drops leading
// digits); digits from outside 0 ... 63 are zero.
TBcdNibbles ShiftDigits(const TBcdNibbles& n, int shift) noexcept {
  if (shift <= -64 || shift >= 64) return {0, 0};
  const int bits = 4 * (shift < 0 ? -shift : shift);
  if (shift > 0) {  // towards digit 0: to the higher bits
    if (bits >= 128) return {n.Lo << (bits - 128), 0};
    return {n.Hi << bits | n.Lo >> (128 - bits), n.Lo << bits};
  }
  if (bits >= 128) return {0, n.Hi >> (bits - 128)};
  return {n.Hi >> bits, n.Lo >> bits | n.Hi << (128 - bits)};
}

}  // namespace

bool NormalizeBcd(const TBcd& source, TBcd& destination, int32_t precision, int32_t scale) noexcept {
  if (precision > MaxFMTBcdDigits || precision < 0 || scale < 0 || scale > precision || scale > MaxFMTBcdPlaces)
    return false;
  // A malformed source never sends a digit index outside the record.
  const int srcPrecision = std::min<int>(source.Precision, MaxFMTBcdDigits);
  const int srcPlaces = BcdPlaces(source);
  const uint8_t sign = source.SignSpecialPlaces & 0x80;
  // Read whole before the destination (it may be the source) is written.
  TBcdNibbles digits{LoadHalf(source.Fraction), LoadHalf(source.Fraction + 16)};
  bool exact = true;
  if (precision != srcPrecision || scale != srcPlaces) {
    // The value's digits; nibbles past its precision count as zero.
    const TBcdNibbles value = digits & DigitsBefore(srcPrecision);
    // Places beyond the new scale are dropped.
    if (AnyDigit(value & ~DigitsBefore(srcPrecision - (srcPlaces - scale)))) exact = false;
    // Digit shift becomes digit 0; the leading digits before it are dropped.
    const int shift = srcPrecision + scale - srcPlaces - precision;
    if (shift > 0 && AnyDigit(value & DigitsBefore(shift))) exact = false;
    if (shift != 0) digits = ShiftDigits(value, shift);
  }
  // Nothing past the new precision.
  digits = digits & DigitsBefore(precision);
  StoreHalf(digits.Hi, destination.Fraction);
  StoreHalf(digits.Lo, destination.Fraction + 16);
  destination.Precision = static_cast<uint8_t>(precision);
  destination.SignSpecialPlaces = static_cast<uint8_t>(sign | scale);
  return exact;
}

uint32_t GetTickCountMs() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

}  // namespace kw
