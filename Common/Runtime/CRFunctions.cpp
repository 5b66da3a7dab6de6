#include "Common/Runtime/CRFunctions.h"

#include <algorithm>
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
inline void SetBcdDigit(TBcd& b, int i, int d) noexcept {
  uint8_t& byte = b.Fraction[i / 2];
  byte = (i & 1) ? static_cast<uint8_t>((byte & 0xF0) | d) : static_cast<uint8_t>((byte & 0x0F) | (d << 4));
}
}  // namespace

bool NormalizeBcd(const TBcd& source, TBcd& destination, int32_t precision, int32_t scale) noexcept {
  if (precision > MaxFMTBcdDigits || precision < 0 || scale < 0 || scale > precision || scale > MaxFMTBcdPlaces)
    return false;
  const TBcd src = source;  // source and destination may be one record
  // A malformed source never sends a digit index outside the record.
  const int srcPrecision = std::min<int>(src.Precision, MaxFMTBcdDigits);
  const int srcPlaces = BcdPlaces(src);
  auto digit = [&](int i) { return (i >= 0 && i < srcPrecision) ? BcdDigit(src, i) : 0; };
  bool exact = true;
  TBcd dst = src;
  if (precision != srcPrecision || scale != srcPlaces) {
    for (int i = srcPrecision - (srcPlaces - scale); i < srcPrecision; ++i)
      if (i >= 0 && digit(i) != 0) exact = false;  // dropped places
    const int shift = srcPrecision + scale - srcPlaces - precision;
    if (shift > 0)
      for (int i = 0; i < shift; ++i)
        if (digit(i) != 0) exact = false;  // dropped leading digits
    if (shift != 0)
      for (int i = 0; i < precision; ++i) SetBcdDigit(dst, i, digit(i + shift));
  }
  if (precision & 1) dst.Fraction[precision / 2] &= 0xF0;
  for (int b = (precision + 1) / 2; b < 32; ++b) dst.Fraction[b] = 0;
  dst.Precision = static_cast<uint8_t>(precision);
  dst.SignSpecialPlaces = static_cast<uint8_t>((src.SignSpecialPlaces & 0x80) | scale);
  destination = dst;
  return exact;
}

uint32_t GetTickCountMs() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

}  // namespace kw
