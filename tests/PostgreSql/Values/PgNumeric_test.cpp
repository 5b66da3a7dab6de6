// NUMERIC: building the base-10000 form from texts, integers, floats and
// BCDs; reading the binary form into integer, float, currency and TBcd
// slots, with the server's numeric_send bytes as input (Python's decimal
// module gave the expected values of the large ones).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Common/RowStore/MemData.h"
#include "PostgreSql/Values/PgNumeric.h"
#include "support/PgValueKit.h"

using namespace kw;
using namespace kwtest;

namespace {

std::vector<int> Groups(const TPgNumeric& n) {
  std::vector<int> g;
  for (int i = 0; i < n.NDigits; ++i) g.push_back(n.Digits[n.FirstDigit + i]);
  return g;
}

TPgNumeric FromText(const char16_t* t, bool normalize = false) {
  TPgNumeric n;
  StrToPgNumeric(t, n);
  if (normalize) NormalizePgNumeric(n);
  return n;
}

// The server's binary form of a value.
std::string Binary(int ndigits, int weight, int sign, int dscale, std::vector<int> groups) {
  std::string s;
  auto word = [&](int v) {
    s += char((v >> 8) & 0xFF);
    s += char(v & 0xFF);
  };
  word(ndigits);
  word(weight);
  word(sign);
  word(dscale);
  for (int g : groups) word(g);
  return s;
}

}  // namespace

TEST(PgNumeric, BuildsFromText) {
  TPgNumeric n = FromText(u"-123.4500");
  EXPECT_EQ(n.Sign, PgNumericNegative);
  EXPECT_EQ(Groups(n), (std::vector<int>{123, 4500}));
  EXPECT_EQ(n.Weight, 0);
  EXPECT_EQ(n.DScale, 4);
  n = FromText(u"0.0001");
  // Zeros before the first significant digit take no group.
  EXPECT_EQ(Groups(n), std::vector<int>{1});
  EXPECT_EQ(n.Weight, -1);
  NormalizePgNumeric(n);
  EXPECT_EQ(Groups(n), std::vector<int>{1});
  EXPECT_EQ(n.Weight, -1);
  EXPECT_EQ(n.DScale, 4);
  n = FromText(u"1e3");
  EXPECT_EQ(Groups(n), std::vector<int>{1000});
  EXPECT_EQ(n.Weight, 0);
  EXPECT_EQ(n.DScale, 0);
  EXPECT_EQ(FromText(u"1.5e-2").DScale, 3);
  EXPECT_EQ(FromText(u" .5 ").DScale, 1);
  EXPECT_EQ(FromText(u"+7.").Weight, 0);
  EXPECT_EQ(FromText(u"-Infinity").Sign, PgNumericNegInf);
  EXPECT_EQ(FromText(u"nan").Sign, PgNumericNaN);
  TPgNumeric zero = FromText(u"-0.000", true);
  EXPECT_EQ(zero.NDigits, 0);
  EXPECT_EQ(zero.Sign, PgNumericPositive);
  EXPECT_EQ(zero.DScale, 3);
}

TEST(PgNumeric, RefusesWhatIsNotANumberOrDoesNotFit) {
  for (const char16_t* t : {u"1.2.3", u"-", u"12abc", u"", u" ", u"e5", u"1e", u"1e+", u".", u"1 2", u"\u0661"}) {
    TPgNumeric n;
    std::string m = ErrorOf([&] { StrToPgNumeric(t, n); });
    EXPECT_EQ(m.rfind("Invalid NUMERIC string: '", 0), 0u) << Utf16ToUtf8(t) << ": " << m;
  }
  TPgNumeric n;
  EXPECT_NO_THROW(StrToPgNumeric(Utf8ToUtf16(std::string(1000, '9')), n));
  EXPECT_EQ(n.NDigits, 250);
  // The record holds 1000 significant digits wherever the point puts them
  // among the groups of four (251 groups when they start inside one); the
  // message of more says so.
  std::string digits(1000, '9');
  digits[500] = '0';  // a zero between them counts
  const struct {
    std::string text;
    int groups;
  } fits[] = {{digits.substr(0, 1) + "." + digits.substr(1), 251},
              {digits.substr(0, 2) + "." + digits.substr(2), 251},
              {digits.substr(0, 3) + "." + digits.substr(3), 251},
              {"0." + digits, 250},
              {"-0.000" + digits + "000", 251},
              {"00" + digits + ".000", 250}};
  for (const auto& f : fits) {
    StrToPgNumeric(Utf8ToUtf16(f.text), n);
    EXPECT_EQ(n.NDigits, f.groups) << f.text.substr(0, 10);
  }
  const struct {
    std::string text;
    int digits;
  } past[] = {{"1" + digits, 1001}, {"0.0" + digits + "1", 1001}, {digits + "00009e5", 1005}};
  for (const auto& p : past)
    EXPECT_EQ(ErrorOf([&] { StrToPgNumeric(Utf8ToUtf16(p.text), n); }),
              "Invalid NUMERIC string: '" + p.text.substr(0, 100) + "...' has " + std::to_string(p.digits) +
                  " significant digits; at most 1000 are supported");
  // Beyond the 16-bit weight or the display scale.
  EXPECT_THROW(StrToPgNumeric(u"1e200000", n), EConvertError);
  EXPECT_THROW(StrToPgNumeric(u"1e-20000", n), EConvertError);
  EXPECT_NO_THROW(StrToPgNumeric(u"0e200000", n));  // zero has no weight to carry
  std::string shown = ErrorOf([&] { StrToPgNumeric(Utf8ToUtf16(std::string(5000, '1') + "x"), n); });
  EXPECT_LT(shown.size(), 200u);  // the message names the value, not all of it
}

TEST(PgNumeric, BuildsFromIntegersFloatsAndBcds) {
  TPgNumeric n;
  Int64ToPgNumeric(3000000000, n);
  EXPECT_EQ(Groups(n), (std::vector<int>{30, 0, 0}));
  EXPECT_EQ(n.Weight, 2);
  Int64ToPgNumeric(-1, n);
  EXPECT_EQ(n.Sign, PgNumericNegative);
  EXPECT_EQ(Groups(n), std::vector<int>{1});
  Int64ToPgNumeric(std::numeric_limits<int64_t>::min(), n);
  EXPECT_EQ(Groups(n), (std::vector<int>{922, 3372, 368, 5477, 5808}));
  Int64ToPgNumeric(0, n);
  NormalizePgNumeric(n);
  EXPECT_EQ(n.NDigits, 0);
  DoubleToPgNumeric(0.5, n);
  NormalizePgNumeric(n);
  EXPECT_EQ(Groups(n), std::vector<int>{5000});
  EXPECT_EQ(n.Weight, -1);
  EXPECT_EQ(n.DScale, 1);
  DoubleToPgNumeric(1e20, n);
  NormalizePgNumeric(n);
  EXPECT_EQ(Groups(n), std::vector<int>{1});
  EXPECT_EQ(n.Weight, 5);
  DoubleToPgNumeric(0.1 + 0.2, n);  // the shortest digits that read back as the double
  EXPECT_EQ(n.DScale, 17);
  DoubleToPgNumeric(std::nan(""), n);
  EXPECT_EQ(n.Sign, PgNumericNaN);
  DoubleToPgNumeric(-std::numeric_limits<double>::infinity(), n);
  EXPECT_EQ(n.Sign, PgNumericNegInf);
  TBcd b = StrToBcd(u"-12345.678");
  BcdToPgNumeric(b, n);
  NormalizePgNumeric(n);
  EXPECT_EQ(Groups(n), (std::vector<int>{1, 2345, 6780}));
  EXPECT_EQ(n.Weight, 1);
  EXPECT_EQ(n.Sign, PgNumericNegative);
}

TEST(PgNumeric, BinaryToCanonicalText) {
  struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {Binary(3, 1, 0, 3, {1, 2345, 6780}), "12345.678"},
      {Binary(0, 0, 0, 0, {}), "0"},
      {Binary(0, 0, 0, 3, {}), "0.000"},
      {Binary(1, -1, 0x4000, 1, {5000}), "-0.5"},
      {Binary(1, 10, 0, 0, {1}), "10000000000000000000000000000000000000000"},
      {Binary(1, -25, 0, 100, {1}),
       "0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001"},
      {Binary(0, 0, 0xC000, 0, {}), "NaN"},
      {Binary(0, 0, 0xD000, 0, {}), "Infinity"},
      {Binary(0, 0, 0xF000, 0, {}), "-Infinity"},
  };
  for (auto& c : cases) {
    TPgNumericText t;
    EXPECT_EQ(PgNumericBinaryToText(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), t), c.text);
  }
  TPgNumericText t;
  for (const std::string& bad : {Binary(2, 0, 0, 0, {1}), Binary(1, 0, 0x1234, 0, {1}), Binary(1, 0, 0, 0, {10000}),
                                 std::string("\x00\x01", 2), Binary(0, 0, 0, 0x4000, {})}) {
    EXPECT_THROW(PgNumericBinaryToText(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), t), EConvertError)
        << Hex(bad);
  }
  // A text longer than the inline room.
  std::string big = Binary(300, 299, 0, 0, std::vector<int>(300, 9999));
  EXPECT_EQ(PgNumericBinaryToText(reinterpret_cast<const uint8_t*>(big.data()), big.size(), t), std::string(1200, '9'));
}

// The binary form of random decimals (built as the server builds it) reads
// back as their canonical text, and that text into a TBcd as BcdToStr
// prints it, or refused where the TBcd would lose a digit: every length of
// integer and fraction part, every alignment of the digits to the groups.
TEST(PgNumeric, BinaryFormsReadBackAsTheirText) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    std::string t = rng() % 2 ? "-" : "";
    // Now and then beyond what a TBcd holds.
    const size_t span = i % 4 == 0 ? 71 : 31;
    const size_t intDigits = rng() % span, fracDigits = rng() % span;
    if (intDigits == 0) t += '0';
    for (size_t k = 0; k < intDigits; ++k) t += char('0' + (k == 0 ? 1 + rng() % 9 : rng() % 10));
    if (fracDigits) t += '.';
    for (size_t k = 0; k < fracDigits; ++k) t += char('0' + rng() % 10);
    TPgNumeric n;
    StrToPgNumeric(Utf8ToUtf16(t), n);
    NormalizePgNumeric(n);
    std::vector<int> groups(n.Digits + n.FirstDigit, n.Digits + n.FirstDigit + n.NDigits);
    const std::string b = Binary(n.NDigits, n.Weight, n.Sign, n.DScale, groups);
    TPgNumericText text;
    const std::string_view back = PgNumericBinaryToText(reinterpret_cast<const uint8_t*>(b.data()), b.size(), text);
    // "-0.000" is the server's "0.000": a zero has no sign.
    std::string want = t;
    if (want[0] == '-' && want.find_first_not_of("-0.") == std::string::npos) want.erase(0, 1);
    ASSERT_EQ(back, want) << t;
    std::string bcdText = want;
    if (bcdText.find('.') != std::string::npos) {
      while (bcdText.back() == '0') bcdText.pop_back();
      if (bcdText.back() == '.') bcdText.pop_back();
    }
    if (bcdText == "-0") bcdText = "0";
    // The digits a TBcd would hold: integer ones, then places.
    const size_t point = std::min(bcdText.find('.'), bcdText.size());
    const size_t start = bcdText[0] == '-' ? 1 : 0;
    const size_t places = point < bcdText.size() ? bcdText.size() - point - 1 : 0;
    const size_t whole = bcdText.compare(start, point - start, "0") == 0 ? 0 : point - start;
    TBcd bcd;
    if (whole + places > 64 || places > 63) {
      ASSERT_THROW(PgDecimalToBcd(back, bcd), ERangeError) << t;
      continue;
    }
    PgDecimalToBcd(back, bcd);
    ASSERT_EQ(Utf16ToUtf8(BcdToStr(bcd)), bcdText) << t;
  }
}

TEST(PgNumeric, DecimalTextIntoIntegers) {
  EXPECT_EQ(PgDecimalToInteger("42", 32), 42);
  EXPECT_EQ(PgDecimalToInteger("-42.000", 16), -42);
  EXPECT_EQ(PgDecimalToInteger("-9223372036854775808", 64), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ErrorOf([] { PgDecimalToInteger("0.5", 32); }), "Invalid class typecast");
  EXPECT_THROW(PgDecimalToInteger("70000", 16), ERangeError);
  EXPECT_THROW(PgDecimalToInteger("100000000000000000000", 64), ERangeError);
  EXPECT_THROW(PgDecimalToInteger("9223372036854775808", 64), ERangeError);
  EXPECT_THROW(PgDecimalToInteger("NaN", 64), EConvertError);
  EXPECT_THROW(PgDecimalToInteger("Infinity", 64), EConvertError);
}

TEST(PgNumeric, DecimalTextIntoFloatsCurrencyAndBcd) {
  EXPECT_EQ(PgDecimalToDouble("1" + std::string(40, '0')), 1e40);
  EXPECT_EQ(PgDecimalToDouble("0." + std::string(39, '0') + "1"), 1e-40);
  EXPECT_EQ(PgDecimalToDouble("1" + std::string(400, '0')), std::numeric_limits<double>::infinity());
  EXPECT_EQ(PgDecimalToDouble("-0." + std::string(400, '0') + "1"), 0.0);
  EXPECT_TRUE(std::isnan(PgDecimalToDouble("NaN")));
  EXPECT_EQ(PgDecimalToDouble("-Infinity"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(PgDecimalToCurrency("12345.6780"), 123456780);
  EXPECT_EQ(PgDecimalToCurrency("0.00015"), 2);
  EXPECT_EQ(PgDecimalToCurrency("0.00025"), 2);
  EXPECT_EQ(PgDecimalToCurrency("0.000250001"), 3);
  EXPECT_EQ(PgDecimalToCurrency("-922337203685477.5808"), std::numeric_limits<int64_t>::min());
  EXPECT_THROW(PgDecimalToCurrency("922337203685477.5808"), ERangeError);
  EXPECT_THROW(PgDecimalToCurrency("123456789012345678"), ERangeError);
  // Sixteen integer digits scaled by 10^4 no longer fit 64 bits: refused,
  // not wrapped around into a small value.
  EXPECT_THROW(PgDecimalToCurrency("1844674407370956"), ERangeError);
  EXPECT_THROW(PgDecimalToCurrency("-9999999999999999.9999"), ERangeError);
  EXPECT_THROW(PgDecimalToCurrency("NaN"), EConvertError);
  TBcd b;
  PgDecimalToBcd("12345.678", b);
  EXPECT_EQ(b.Precision, 8);
  EXPECT_EQ(BcdPlaces(b), 3);
  EXPECT_EQ(Utf16ToUtf8(BcdToStr(b)), "12345.678");
  PgDecimalToBcd("0.500", b);
  EXPECT_EQ(b.Precision, 1);
  EXPECT_EQ(BcdPlaces(b), 1);
  PgDecimalToBcd("0", b);
  EXPECT_EQ(b.Precision, 1);
  EXPECT_EQ(BcdDigit(b, 0), 0);
  PgDecimalToBcd(std::string(64, '9'), b);
  EXPECT_EQ(b.Precision, 64);
  EXPECT_THROW(PgDecimalToBcd("-Infinity", b), EConvertError);
}

// A decimal text reads into a TBcd whole or not at all: a value with a digit
// the record cannot hold (more than 64 from the first before the point to
// the last that is not zero after it, one past the 63rd place) is refused,
// wherever that digit falls; zeros after the last digit are no digits.
TEST(PgNumeric, DecimalTextIntoBcdIsWholeOrRefused) {
  const std::string z62(62, '0');
  struct {
    std::string text;
    std::string want;  // BcdToStr, or "" for a refusal
  } cases[] = {
      {"1." + z62 + "9", "1." + z62 + "9"},  // 64 digits, 63 places
      {"1.0" + z62 + "9", ""},               // the 65th digit
      {"1." + std::string(70, '1'), ""},
      {"12." + z62 + "9", ""},
      {"-0." + z62 + "1", "-0." + z62 + "1"},  // 63 places
      {"0.0" + z62 + "1", ""},                 // the 64th place
      {"0." + std::string(99, '0') + "1", ""},
      {"1.5" + std::string(68, '0'), "1.5"},  // numeric(80,70): exact
      {"-0." + std::string(70, '0'), "0"},
      {std::string(32, '7') + "." + std::string(32, '3'), std::string(32, '7') + "." + std::string(32, '3')},
      {std::string(40, '7') + "." + std::string(38, '3'), ""},  // 78 digits
      {std::string(64, '9') + ".000", std::string(64, '9')},
      {std::string(65, '9'), ""},
      {"0" + std::string(70, '0') + "1.5", "1.5"},  // leading zeros are no digits either
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TBcd b;
    if (c.want.empty()) {
      EXPECT_EQ(ErrorOf([&] { PgDecimalToBcd(c.text, b); }), "Value " + c.text.substr(0, 100) +
                                                                 (c.text.size() > 100 ? "..." : "") +
                                                                 " has more digits than a BCD field holds");
      continue;
    }
    PgDecimalToBcd(c.text, b);
    EXPECT_EQ(Utf16ToUtf8(BcdToStr(b)), c.want);
  }
}

// Readers of the wire form: numeric 42 and 0.5 into an int32 slot, -0.5 as a
// double, NaN nowhere silently 0; every reader consumes its bytes exactly.
TEST(PgNumeric, WireReaders) {
  const std::string v42 = Binary(1, 0, 0, 0, {42}), vHalf = Binary(1, -1, 0x4000, 1, {5000}),
                    vNaN = Binary(0, 0, 0xC000, 0, {});
  GuardedSlot slot(8, true);
  auto r = ReadBounded(v42, [&](TPgSQLNet& s, int32_t n) { ReadNumericAsInteger(s, n, slot.Data(), fdtInt32); });
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.consumed, int64_t(v42.size()));
  EXPECT_EQ(slot.As<int32_t>(), 42);
  r = ReadBounded(vHalf, [&](TPgSQLNet& s, int32_t n) { ReadNumericAsInteger(s, n, slot.Data(), fdtInt32); });
  EXPECT_EQ(r.error, "Invalid class typecast");
  EXPECT_EQ(r.consumed, int64_t(vHalf.size()));
  r = ReadBounded(v42, [&](TPgSQLNet& s, int32_t n) { ReadNumericAsInteger(s, n, slot.Data(), fdtFloat); });
  EXPECT_EQ(r.error, "Invalid class typecast");
  r = ReadBounded(vHalf, [&](TPgSQLNet& s, int32_t n) { ReadNumericAsDouble(s, n, slot.Data()); });
  EXPECT_EQ(slot.As<double>(), -0.5);
  r = ReadBounded(vNaN, [&](TPgSQLNet& s, int32_t n) { ReadNumericAsDouble(s, n, slot.Data()); });
  EXPECT_TRUE(std::isnan(slot.As<double>()));
  r = ReadBounded(vNaN, [&](TPgSQLNet& s, int32_t n) { ReadNumericAsInteger(s, n, slot.Data(), fdtInt64); });
  EXPECT_NE(r.error, "");
  EXPECT_TRUE(slot.GuardsIntact());
}
