/*
 * Reads, writes and compares packed decimal records. Each record holds up to 64 digits two per
 * byte, first digit in the high nibble, with the digit count in Precision, the sign in bit 0x80 of
 * SignSpecialPlaces and the decimal places in its low six bits. TryStrToBcd strips non-significant
 * zeros before packing. SplitDigits unpacks a record into integer and fraction text, which both
 * output and comparison use. ScaledIntToBcd packs a scaled integer directly, and CheckBcd refuses
 * records that break these rules.
 */
#include "Platform/FMTBcd.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kw {

namespace {

void SetDigit(TBcd& b, int i, int d) {
  // Digit i lives in byte i/2: an even index uses the high nibble and an odd index the low one.
  // The other nibble is kept.
  uint8_t& byte = b.Fraction[i / 2];
  if (i & 1)
    byte = static_cast<uint8_t>((byte & 0xF0) | d);
  else
    byte = static_cast<uint8_t>((byte & 0x0F) | (d << 4));
}

// Integer digits (no leading zeros) and fraction digits (trailing zeros
// only when keepPlaces).
void SplitDigits(const TBcd& b, std::string& intPart, std::string& fracPart, bool keepPlaces = false) {
  // Clamping keeps every digit index within 64 digits. The first prec - places digits form the
  // integer part.
  const int prec = b.Precision > MaxFMTBcdDigits ? MaxFMTBcdDigits : b.Precision;
  int places = BcdPlaces(b);
  if (places > prec) places = prec;
  intPart.clear();
  fracPart.clear();
  for (int i = 0; i < prec - places; ++i) {
    int d = BcdDigit(b, i);
    // Leading zeros are skipped, so a zero integer part comes back empty.
    if (intPart.empty() && d == 0) continue;
    intPart.push_back(static_cast<char>('0' + d));
  }
  for (int i = prec - places; i < prec; ++i) fracPart.push_back(static_cast<char>('0' + BcdDigit(b, i)));
  if (!keepPlaces)
    while (!fracPart.empty() && fracPart.back() == '0') fracPart.pop_back();
}

std::string BcdText(const TBcd& bcd, bool keepPlaces) {
  std::string ip, fp;
  SplitDigits(bcd, ip, fp, keepPlaces);
  // A value counts as zero when it has no integer digits and only zeros after the point. Negative
  // zero therefore prints without a sign, for example "0.00" with keepPlaces and two places.
  const bool zero = ip.empty() && fp.find_first_not_of('0') == std::string::npos;
  if (ip.empty()) ip = "0";
  std::string out;
  if (BcdIsNegative(bcd) && !zero) out.push_back('-');
  out += ip;
  if (!fp.empty()) out += "." + fp;
  return out;
}

// Two digits in one byte, the first in the high nibble: kDigitPairs[42] = 0x42.
constexpr auto kDigitPairs = [] {
  std::array<uint8_t, 100> t{};
  for (int i = 0; i < 100; ++i) t[size_t(i)] = static_cast<uint8_t>((i / 10) << 4 | i % 10);
  return t;
}();

}  // namespace

TBcd ScaledIntToBcd(int64_t value, int places) noexcept {
  // Taking the magnitude through uint64_t also covers INT64_MIN, which gives 9223372036854775808.
  uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int digits = 1;
  // Counts the digits of v, at most 20. p stops growing at 20 digits, before it would overflow.
  for (uint64_t p = 10; digits < 20 && v >= p; p *= 10) ++digits;
  // At least one digit before the point.
  if (digits <= places) digits = places + 1;
  TBcd bcd{};
  bcd.Precision = static_cast<uint8_t>(digits);
  bcd.SignSpecialPlaces = static_cast<uint8_t>((value < 0 ? 0x80 : 0) | places);
  // From the last digit back; an odd count leaves the last one alone in the
  // high nibble of its byte.
  int i = digits;
  if (i & 1) {
    bcd.Fraction[i / 2] = static_cast<uint8_t>(v % 10 << 4);
    v /= 10;
    --i;
  }
  // For 12300 with 4 places: the odd fifth digit puts 0x00 in byte 2, then bytes 1 and 0 get the
  // pairs 30 and 12. The digits are 1 2 3 0 0, read as 1.2300.
  for (; i > 0; i -= 2, v /= 100) bcd.Fraction[i / 2 - 1] = kDigitPairs[v % 100];
  return bcd;
}

void CheckBcd(const TBcd& bcd) {
  if (bcd.Precision > MaxFMTBcdDigits)
    throw EConvertError(u"Malformed TBcd: precision " + IntToStr(bcd.Precision) + u" exceeds " +
                        IntToStr(MaxFMTBcdDigits) + u" digits");
  if (BcdPlaces(bcd) > bcd.Precision)
    throw EConvertError(u"Malformed TBcd: " + IntToStr(BcdPlaces(bcd)) + u" places exceed its precision of " +
                        IntToStr(bcd.Precision));
  // Only the first Precision nibbles are checked; the rest of Fraction is not examined.
  for (int i = 0; i < bcd.Precision; ++i)
    if (BcdDigit(bcd, i) > 9)
      throw EConvertError(u"Malformed TBcd: digit " + IntToStr(i + 1) + u" is " + IntToStr(BcdDigit(bcd, i)));
}

bool TryStrToBcd(std::string_view s, TBcd& bcd) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  std::string intDigits, fracDigits;
  bool point = false;
  for (char c : s) {
    // Only the first '.' acts as the separator. A second one falls through to the digit test and
    // fails.
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    (point ? fracDigits : intDigits).push_back(c);
  }
  // A sign or "." alone has no digits and is refused, while ".5" and "5." are accepted.
  if (intDigits.empty() && fracDigits.empty()) return false;
  size_t lead = 0;
  while (lead < intDigits.size() && intDigits[lead] == '0') ++lead;
  intDigits.erase(0, lead);
  while (!fracDigits.empty() && fracDigits.back() == '0') fracDigits.pop_back();
  // The limits apply after non-significant zeros are dropped, so "000123.4500" counts as 5 digits
  // with 2 places.
  if (intDigits.size() + fracDigits.size() > MaxFMTBcdDigits) return false;
  if (fracDigits.size() > MaxFMTBcdPlaces) return false;
  // Cleared first, so nibbles past the precision and the unused bits of SignSpecialPlaces are
  // zero.
  std::memset(&bcd, 0, sizeof bcd);
  std::string all = intDigits + fracDigits;
  // All-zero input such as "0.000" becomes a single digit 0 with no places.
  if (all.empty()) all = "0";
  bcd.Precision = static_cast<uint8_t>(all.size());
  for (size_t i = 0; i < all.size(); ++i) SetDigit(bcd, static_cast<int>(i), all[i] - '0');
  bool zero = all.find_first_not_of('0') == std::string::npos;
  // Negative zero ("-0") is stored without the sign bit.
  bcd.SignSpecialPlaces = static_cast<uint8_t>(fracDigits.size() | (neg && !zero ? 0x80 : 0));
  return true;
}

bool TryStrToBcd(UStringView text, TBcd& bcd) {
  std::string s;
  for (char16_t c : text) {
    // A character outside ASCII cannot be a digit, sign, blank or separator, so the text fails at
    // once.
    if (c > 0x7F) return false;
    s.push_back(static_cast<char>(c));
  }
  return TryStrToBcd(std::string_view(s), bcd);
}

TBcd StrToBcd(UStringView text) {
  TBcd b;
  if (!TryStrToBcd(text, b)) throw EConvertError(u"'" + UString(text) + u"' is not a valid BCD value");
  return b;
}

std::string BcdToStrAnsi(const TBcd& bcd) { return BcdText(bcd, false); }

std::string BcdToStrWithPlaces(const TBcd& bcd) { return BcdText(bcd, true); }

UString BcdToStr(const TBcd& bcd) { return Utf8ToUtf16(BcdToStrAnsi(bcd)); }

int BcdCompare(const TBcd& a, const TBcd& b) {
  std::string ai, af, bi, bf;
  SplitDigits(a, ai, af);
  SplitDigits(b, bi, bf);
  // SplitDigits drops leading integer zeros and trailing fraction zeros, so zero gives two empty
  // strings whatever its precision and places.
  const bool aZero = ai.empty() && af.empty(), bZero = bi.empty() && bf.empty();
  const int sa = aZero ? 0 : (BcdIsNegative(a) ? -1 : 1);
  const int sb = bZero ? 0 : (BcdIsNegative(b) ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  int mag;  // order of the magnitudes
  // Without leading zeros, a longer integer part is the larger magnitude: 100 beats 99.
  if (ai.size() != bi.size())
    mag = ai.size() < bi.size() ? -1 : 1;
  else {
    // For example, 1.5 against 1.25 compares the fractions "5" and "25"; '5' > '2', so 1.5 is
    // larger.
    int c = ai.compare(bi);
    if (c == 0) c = af.compare(bf);  // no trailing zeros: plain text order
    mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // For negative values the larger magnitude is the smaller value.
  return sa < 0 ? -mag : mag;
}

// from_chars: the host application's locale must not change the separator.
double BcdToDouble(const TBcd& bcd) {
  const std::string text = BcdToStrAnsi(bcd);
  double d = 0;
  // If from_chars cannot read the text, d stays 0.
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

}  // namespace kw
