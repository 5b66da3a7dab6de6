#include "PostgreSql/Values/PgNumeric.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Common/RowStore/MemData.h"
#include "Platform/FormatSettings.h"
#include "PostgreSql/Protocol/PgSQLNet.h"
#include "PostgreSql/Values/PgScalarValues.h"

namespace kw {

namespace {

constexpr size_t kMaxTextDigits = PgNumericMaxDigits;
constexpr size_t kShownChars = 100;

template <class S>
std::string ShownText(S text) {
  std::string s;
  for (size_t i = 0; i < text.size() && i < kShownChars; ++i) {
    char32_t c = char32_t(text[i]);
    if (c < 0x80) {
      s += char(c);
    } else {
      s += Utf16ToUtf8(UString(1, char16_t(c)));
    }
  }
  if (text.size() > kShownChars) s += "...";
  return s;
}

[[noreturn]] void RaiseInvalidNumeric(UStringView text) {
  throw EConvertError("Invalid NUMERIC string: '" + ShownText(text) + "'");
}

bool EqualsNoCase(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != lowerB[i]) return false;
  }
  return true;
}

// NaN, Infinity and their spellings the server reads; 0 when none.
int32_t SpecialSign(std::string_view t) {
  if (EqualsNoCase(t, "nan")) return PgNumericNaN;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (EqualsNoCase(t, "infinity") || EqualsNoCase(t, "inf")) return neg ? PgNumericNegInf : PgNumericPosInf;
  return 0;
}

// The blanks the server's numeric input skips around a value and before an
// exponent's digits (C isspace).
bool IsNumericBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The digits of a decimal text into groups, as the server's numeric input
// reads it. False when the text is not a number or does not fit the record;
// significant then counts the digits of a number that has more than the
// record holds (else 0).
bool ParseDecimal(std::string_view s, TPgNumeric& num, size_t& significant) {
  significant = 0;
  num = TPgNumeric();
  const char sep = char(FormatSettings().DecimalSeparator < 0x80 ? FormatSettings().DecimalSeparator : u'.');
  auto isSep = [&](char c) { return c == '.' || c == sep; };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, n = s.size();
  while (i < n && IsNumericBlank(s[i])) ++i;
  size_t end = n;
  while (end > i && IsNumericBlank(s[end - 1])) --end;
  if (int32_t special = SpecialSign(s.substr(i, end - i))) {
    num.Sign = special;
    return true;
  }
  n = end;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') num.Sign = PgNumericNegative;
    ++i;
  }
  bool point = false;
  if (i < n && isSep(s[i])) {
    point = true;
    ++i;
  }
  if (i >= n || !isDigit(s[i])) return false;
  // The significant digits, from the first one that is not zero to the last
  // one that is not zero: zeros outside them only place the point. Four
  // leading and three trailing zeros cover the alignment of the groups.
  char digits[4 + kMaxTextDigits + 3];
  // count: the digits kept; zeros: pending after the last digit that is
  // not zero; past the record's digits only counted.
  size_t count = 0, zeros = 0;
  std::memset(digits, '0', 4);
  int64_t intDigits = 0, scale = 0, leading = 0;
  for (; i < n; ++i) {
    const char c = s[i];
    if (isDigit(c)) {
      if (point)
        ++scale;
      else
        ++intDigits;
      if (c == '0') {
        if (count == 0)
          ++leading;
        else
          ++zeros;
        continue;
      }
      if (count + zeros + 1 > kMaxTextDigits) {
        count += zeros + 1;
        zeros = 0;
        continue;
      }
      std::memset(digits + 4 + count, '0', zeros);
      count += zeros;
      zeros = 0;
      digits[4 + count++] = c;
    } else if (isSep(c) && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    // As strtol reads the exponent: blanks, a sign, digits.
    ++i;
    while (i < n && IsNumericBlank(s[i])) ++i;
    bool negExp = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negExp = s[i++] == '-';
    if (i >= n || !isDigit(s[i])) return false;
    // The server refuses exponents from INT_MAX / 2 on, whatever the digits.
    constexpr int64_t kMaxExponent = std::numeric_limits<int32_t>::max() / 2;
    int64_t x = 0;
    for (; i < n && isDigit(s[i]); ++i) {
      x = x * 10 + (s[i] - '0');
      if (x >= kMaxExponent) return false;
    }
    if (negExp) x = -x;
    intDigits += x;
    scale = std::max<int64_t>(scale - x, 0);
  }
  if (i != n || scale > PgNumericMaxDScale) return false;
  num.DScale = int32_t(scale);
  if (count == 0) {
    num.Sign = PgNumericPositive;  // zero
    return true;
  }
  // The power of ten of the first significant digit.
  const int64_t point10 = intDigits - 1 - leading;
  // floor(point10 / 4)
  const int64_t weight = point10 >= 0 ? point10 / 4 : -((-point10 + 3) / 4);
  const int64_t pad = 4 * (weight + 1) - (point10 + 1);
  // The binary form carries the weight in 16 bits.
  if (weight < std::numeric_limits<int16_t>::min() || weight > std::numeric_limits<int16_t>::max()) return false;
  // A number the server takes, with more digits than the record holds.
  if (count > kMaxTextDigits) {
    significant = count;
    return false;
  }
  std::memset(digits + 4 + count, '0', 3);
  const int64_t groups = (int64_t(count) + pad + 3) / 4;
  KW_ASSERT(groups <= PgNumericMaxGroups, "numeric digits beyond the record");
  num.Weight = int32_t(weight);
  num.NDigits = int32_t(groups);
  for (int64_t k = 0; k < groups; ++k) {
    const char* d = digits + 4 + 4 * k - pad;
    num.Digits[k] = uint16_t((d[0] - '0') * 1000 + (d[1] - '0') * 100 + (d[2] - '0') * 10 + (d[3] - '0'));
  }
  return true;
}

}  // namespace

void StrToPgNumeric(UStringView text, TPgNumeric& num) {
  std::string ascii;
  ascii.reserve(text.size());
  for (char16_t c : text) {
    if (c >= 0x80) RaiseInvalidNumeric(text);
    ascii += char(c);
  }
  size_t significant;
  if (ParseDecimal(ascii, num, significant)) return;
  if (significant == 0) RaiseInvalidNumeric(text);
  throw EConvertError("Invalid NUMERIC string: '" + ShownText(text) + "' has " + std::to_string(significant) +
                      " significant digits; at most " + std::to_string(PgNumericMaxDigits) + " are supported");
}

void Int64ToPgNumeric(int64_t value, TPgNumeric& num) {
  num = TPgNumeric();
  uint64_t m = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  if (value < 0) num.Sign = PgNumericNegative;
  uint16_t tmp[5];
  int n = 0;
  do {
    tmp[n++] = uint16_t(m % 10000);
    m /= 10000;
  } while (m);
  for (int i = 0; i < n; ++i) num.Digits[i] = tmp[n - 1 - i];
  num.NDigits = n;
  num.Weight = n - 1;
}

void DoubleToPgNumeric(double value, TPgNumeric& num) {
  if (std::isnan(value) || std::isinf(value)) {
    num = TPgNumeric();
    num.Sign = std::isnan(value) ? PgNumericNaN : value > 0 ? PgNumericPosInf : PgNumericNegInf;
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  size_t significant;
  if (!ParseDecimal(std::string_view(buf, size_t(r.ptr - buf)), num, significant))
    throw EConvertError("Invalid NUMERIC string: '" + std::string(buf, r.ptr) + "'");
}

void BcdToPgNumeric(const TBcd& bcd, TPgNumeric& num) {
  // The record's places are the display scale, as the server reads its text.
  const std::string t = BcdToStrWithPlaces(bcd);
  size_t significant;
  if (!ParseDecimal(t, num, significant)) throw EConvertError("Invalid NUMERIC string: '" + t + "'");
}

void NormalizePgNumeric(TPgNumeric& num) {
  while (num.NDigits > 0 && num.Digits[num.FirstDigit] == 0) {
    ++num.FirstDigit;
    --num.Weight;
    --num.NDigits;
  }
  while (num.NDigits > 0 && num.Digits[num.FirstDigit + num.NDigits - 1] == 0) --num.NDigits;
  if (num.NDigits == 0) {
    if (num.Sign == PgNumericNegative) num.Sign = PgNumericPositive;
    num.Weight = 0;
  }
}

void WritePgNumeric(const TPgNumeric& num, TPgSQLNet& dest) {
  KW_ASSERT(num.NDigits >= 0 && num.FirstDigit >= 0 && num.FirstDigit + num.NDigits <= PgNumericMaxGroups,
            "numeric groups out of the record");
  if (num.Weight < std::numeric_limits<int16_t>::min() || num.Weight > std::numeric_limits<int16_t>::max() ||
      num.DScale < 0 || num.DScale > PgNumericMaxDScale)
    throw EConvertError("NUMERIC value out of range");
  dest.WriteWord(uint16_t(num.NDigits));
  dest.WriteInt16(int16_t(num.Weight));
  dest.WriteWord(uint16_t(num.Sign));
  dest.WriteWord(uint16_t(num.DScale));
  for (int32_t i = 0; i < num.NDigits; ++i) dest.WriteWord(num.Digits[num.FirstDigit + i]);
}

// ---- binary to text

char* TPgNumericText::Reserve(size_t size) {
  if (size <= sizeof FInline) {
    FData = FInline;
  } else {
    FHeap.resize(size);
    FData = FHeap.data();
  }
  FSize = 0;
  return FData;
}

std::string_view PgNumericBinaryToText(const uint8_t* v, size_t size, TPgNumericText& text) {
  auto word = [&](size_t at) { return uint16_t(v[at] << 8 | v[at + 1]); };
  if (size < 8) throw EConvertError("Invalid binary NUMERIC value");
  const size_t ndigits = word(0);
  const int32_t weight = int16_t(word(2));
  const uint16_t sign = word(4);
  const int32_t dscale = word(6);
  if (size != 8 + 2 * ndigits || (dscale & 0xC000) != 0) throw EConvertError("Invalid binary NUMERIC value");
  auto group = [&](int64_t i) -> uint16_t { return i >= 0 && size_t(i) < ndigits ? word(8 + 2 * size_t(i)) : 0; };
  for (size_t i = 0; i < ndigits; ++i)
    if (group(int64_t(i)) > 9999) throw EConvertError("Invalid binary NUMERIC value");
  auto literal = [&](const char* s) {
    size_t n = std::strlen(s);
    std::memcpy(text.Reserve(n), s, n);
    text.SetSize(n);
    return text.View();
  };
  switch (sign) {
    case PgNumericPositive:
    case PgNumericNegative: break;
    case PgNumericNaN: return literal("NaN");
    case PgNumericPosInf: return literal("Infinity");
    case PgNumericNegInf: return literal("-Infinity");
    default: throw EConvertError("Invalid binary NUMERIC value");
  }
  const int64_t intGroups = weight >= 0 ? int64_t(weight) + 1 : 0;
  // Four digits a group, whole (room for the last group of the fraction).
  char* out = text.Reserve(size_t(2 + 4 * std::max<int64_t>(intGroups, 1) + 1 + dscale + 4));
  auto four = [](char* to, uint16_t g) {
    static constexpr auto kPairs = [] {
      std::array<char, 200> t{};
      for (int i = 0; i < 100; ++i) t[2 * size_t(i)] = char('0' + i / 10), t[2 * size_t(i) + 1] = char('0' + i % 10);
      return t;
    }();
    std::memcpy(to, &kPairs[2 * size_t(g / 100)], 2);
    std::memcpy(to + 2, &kPairs[2 * size_t(g % 100)], 2);
  };
  size_t o = 0;
  if (sign == PgNumericNegative) out[o++] = '-';
  if (intGroups == 0) {
    out[o++] = '0';
  } else {
    // The first group without its leading zeros.
    const uint16_t g0 = group(0);
    const int lead = g0 >= 1000 ? 0 : g0 >= 100 ? 1 : g0 >= 10 ? 2 : 3;
    char d[4];
    four(d, g0);
    std::memcpy(out + o, d + lead, size_t(4 - lead));
    o += size_t(4 - lead);
    for (int64_t i = 1; i < intGroups; ++i, o += 4) four(out + o, group(i));
  }
  if (dscale > 0) {
    out[o++] = '.';
    // The group at 10000^-1 has index weight + 1; the last one is cut to
    // the display scale.
    for (int64_t i = int64_t(weight) + 1, left = dscale; left > 0; ++i, left -= 4)
      four(out + o + size_t(dscale - left), group(i));
    o += size_t(dscale);
  }
  text.SetSize(o);
  return text.View();
}

// ---- decimal text to number forms

namespace {

// A decimal text split up: sign, integer digits, fraction digits.
struct TDecimalParts {
  bool Negative = false;
  int32_t Special = 0;  // NaN or an infinity
  std::string_view Int;
  std::string_view Frac;
};

TDecimalParts SplitDecimal(std::string_view t, const char* what) {
  TDecimalParts p;
  const char* s = t.data();
  const size_t n = t.size();
  size_t i = 0;
  if (i < n && (s[i] == '-' || s[i] == '+')) p.Negative = s[i++] == '-';
  // NaN and the infinities are the only words.
  if (i < n && uint8_t(s[i] | 0x20) >= 'a' && uint8_t(s[i] | 0x20) <= 'z') {
    if (int32_t special = SpecialSign(t)) {
      p.Special = special;
      p.Negative = false;
      return p;
    }
  }
  auto digit = [s](size_t k) { return unsigned(uint8_t(s[k])) - '0' <= 9; };
  const size_t start = i;
  while (i < n && s[i] == '0') ++i;  // leading zeros, not part of Int
  const size_t a = i;
  while (i < n && digit(i)) ++i;
  p.Int = std::string_view(s + a, i - a);
  bool any = i > start;
  if (i < n && s[i] == '.') {
    const size_t b = ++i;
    while (i < n && digit(i)) ++i;
    p.Frac = std::string_view(s + b, i - b);
    any = any || i > b;
  }
  if (i != n || !any) throw EConvertError("'" + ShownText(t) + "' is not a valid " + what + " value");
  return p;
}

[[noreturn]] void RaiseSpecial(int32_t special, const char* target) {
  const char* name = special == PgNumericNaN ? "NaN" : special == PgNumericPosInf ? "Infinity" : "-Infinity";
  throw EConvertError(std::string("NUMERIC value ") + name + " cannot be held by " + target);
}

bool AllZero(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

}  // namespace

int64_t PgDecimalToInteger(std::string_view text, int bits) {
  TDecimalParts p = SplitDecimal(text, "integer");
  if (p.Special) RaiseSpecial(p.Special, "an integer field");
  if (!AllZero(p.Frac)) throw EInvalidCast("Invalid class typecast");
  uint64_t m = 0;
  constexpr uint64_t kLimit = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
  auto overflow = [&]() -> int64_t {
    throw ERangeError("Value " + ShownText(text) + " is out of range for a " + std::to_string(bits) + "-bit integer");
  };
  for (char c : p.Int) {
    if (m > (kLimit - uint64_t(c - '0')) / 10) return overflow();
    m = m * 10 + uint64_t(c - '0');
  }
  if (m > (p.Negative ? kLimit : kLimit - 1)) return overflow();
  int64_t v = p.Negative ? int64_t(0 - m) : int64_t(m);
  return CheckIntegerRange(v, bits);
}

double PgDecimalToDouble(std::string_view text) { return PgTextToDouble(text); }

int64_t PgDecimalToCurrency(std::string_view text) {
  TDecimalParts p = SplitDecimal(text, "currency");
  if (p.Special) RaiseSpecial(p.Special, "a currency field");
  auto overflow = [&]() -> int64_t {
    throw ERangeError("Value " + ShownText(text) + " is out of range for a currency");
  };
  // |value| x 10^4 as an unsigned number, rounded half to even; fifteen
  // integer digits always fit, sixteen never do.
  if (p.Int.size() > 15) return overflow();
  uint64_t m = 0;
  for (char c : p.Int) m = m * 10 + uint64_t(c - '0');
  for (size_t k = 0; k < 4; ++k) m = m * 10 + uint64_t(k < p.Frac.size() ? p.Frac[k] - '0' : 0);
  if (p.Frac.size() > 4) {
    int next = p.Frac[4] - '0';
    bool rest = !AllZero(p.Frac.substr(5));
    if (next > 5 || (next == 5 && (rest || (m & 1)))) ++m;
  }
  constexpr uint64_t kLimit = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
  if (m > (p.Negative ? kLimit : kLimit - 1)) return overflow();
  return p.Negative ? int64_t(0 - m) : int64_t(m);
}

void PgDecimalToBcd(std::string_view text, TBcd& bcd) {
  TDecimalParts p = SplitDecimal(text, "BCD");
  if (p.Special) RaiseSpecial(p.Special, "a BCD field");
  std::memset(&bcd, 0, sizeof bcd);
  // Zeros after the last digit that is not zero are no digits of the value;
  // every other digit is kept, or the value refused.
  std::string_view frac = p.Frac;
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  const size_t intDigits = p.Int.size();
  if (intDigits + frac.size() > size_t(MaxFMTBcdDigits) || frac.size() > size_t(MaxFMTBcdPlaces))
    throw ERangeError("Value " + ShownText(text) + " has more digits than a BCD field holds");
  if (intDigits == 0 && frac.empty()) {
    bcd.Precision = 1;  // zero: one digit 0
    return;
  }
  // The digits, two to a byte, the first in the high nibble.
  char digits[MaxFMTBcdDigits + 1];
  if (intDigits) std::memcpy(digits, p.Int.data(), intDigits);
  if (!frac.empty()) std::memcpy(digits + intDigits, frac.data(), frac.size());
  const size_t k = intDigits + frac.size();
  digits[k] = '0';
  for (size_t j = 0; j < k; j += 2) bcd.Fraction[j / 2] = uint8_t((digits[j] - '0') << 4 | (digits[j + 1] - '0'));
  bcd.Precision = uint8_t(k);
  bcd.SignSpecialPlaces = uint8_t(frac.size() | (p.Negative ? 0x80 : 0));
}

// ---- readers

void ReadNumericAsInteger(TPgSQLNet& source, int32_t size, void* dest, uint16_t destType) {
  const uint8_t* v = source.ReadView(size);
  int bits = destType == fdtInt16 ? 16 : destType == fdtInt32 ? 32 : destType == fdtInt64 ? 64 : 0;
  if (!bits) throw EInvalidCast("Invalid class typecast");
  TPgNumericText text;
  int64_t n = PgDecimalToInteger(PgNumericBinaryToText(v, size_t(size), text), bits);
  if (bits == 16)
    kw::WriteValue<int16_t>(dest, int16_t(n));
  else if (bits == 32)
    kw::WriteValue<int32_t>(dest, int32_t(n));
  else
    kw::WriteValue<int64_t>(dest, n);
}

void ReadNumericAsDouble(TPgSQLNet& source, int32_t size, void* dest) {
  const uint8_t* v = source.ReadView(size);
  TPgNumericText text;
  kw::WriteValue<double>(dest, PgDecimalToDouble(PgNumericBinaryToText(v, size_t(size), text)));
}

}  // namespace kw
