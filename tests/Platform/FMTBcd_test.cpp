#include <gtest/gtest.h>

#include <string>

#include "Platform/FMTBcd.h"

using namespace kw;

// The places live in six bits: 63 places fit, 64 would be read back as 0
// places and turn a fraction into a 64-digit integer.
TEST(FMTBcd, PlacesBoundary) {
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"0." + std::string(62, '1') + "7", true},    // 63 places
      {"-9." + std::string(61, '0') + "25", true},  // 64 digits, 63 of them places
      {"0." + std::string(63, '1') + "7", false},   // 64 places
      {"0." + std::string(63, '0') + "1", false},   // 64 places, one significant digit
      {std::string(64, '9'), true},                 // 64 integer digits
      {std::string(65, '9'), false},
      {"1." + std::string(63, '0'), true},  // trailing zeros do not count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TBcd b;
    ASSERT_EQ(TryStrToBcd(std::string_view(c.text), b), c.ok);
    if (!c.ok) continue;
    std::string expected = c.text;
    if (expected.find('.') != std::string::npos) {
      while (expected.back() == '0') expected.pop_back();
      if (expected.back() == '.') expected.pop_back();
    }
    EXPECT_EQ(BcdToStrAnsi(b), expected);
  }
  try {
    StrToBcd(u"0.0000000000000000000000000000000000000000000000000000000000000001");
    ADD_FAILURE() << "64 places accepted";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(),
              u"'0.0000000000000000000000000000000000000000000000000000000000000001' is not a valid BCD value");
  }
}

// Scaled integers: the digits as written, at least one before the point,
// the places kept (trailing zeros included), the sign apart.
TEST(FMTBcd, ScaledIntegers) {
  struct {
    int64_t value;
    int places;
    int precision;
    std::string digits;  // every digit of the record, in order
  } cases[] = {
      {0, 0, 1, "0"},
      {7, 0, 1, "7"},
      {-42, 0, 2, "42"},
      {1000003, 0, 7, "1000003"},
      {12300, 4, 5, "12300"},  // 1.2300
      {5, 4, 5, "00005"},      // 0.0005
      {-5, 4, 5, "00005"},
      {0, 4, 5, "00000"},
      {INT64_MAX, 0, 19, "9223372036854775807"},
      {INT64_MIN, 0, 19, "9223372036854775808"},
      {INT64_MIN, 4, 19, "9223372036854775808"},
      {99, 19, 20, "00000000000000000099"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " / 10^" + std::to_string(c.places));
    const TBcd b = ScaledIntToBcd(c.value, c.places);
    EXPECT_EQ(b.Precision, c.precision);
    EXPECT_EQ(BcdPlaces(b), c.places);
    EXPECT_EQ(BcdIsNegative(b), c.value < 0);
    std::string digits;
    for (int i = 0; i < b.Precision; ++i) digits += static_cast<char>('0' + BcdDigit(b, i));
    EXPECT_EQ(digits, c.digits);
    for (int i = b.Precision; i < 64; ++i) EXPECT_EQ(BcdDigit(b, i), 0) << i;
  }
}

namespace {

// A record of exactly these digits (leading zeros too) and places.
TBcd Record(const std::string& digits, int places, bool negative = false) {
  TBcd b{};
  b.Precision = static_cast<uint8_t>(digits.size());
  b.SignSpecialPlaces = static_cast<uint8_t>(places | (negative ? 0x80 : 0));
  for (size_t i = 0; i < digits.size(); ++i)
    b.Fraction[i / 2] |= static_cast<uint8_t>((digits[i] - '0') << (i % 2 ? 0 : 4));
  return b;
}

}  // namespace

// The text with every place the record carries, trailing zeros included,
// beside the one without them; zeros before the point are no digits, and
// a zero has no sign.
TEST(FMTBcd, TextWithPlaces) {
  struct {
    TBcd bcd;
    std::string withPlaces, without;
  } cases[] = {
      {Record("90050000", 5, true), "-900.50000", "-900.5"},
      {Record("050000000000000000", 17), "0.50000000000000000", "0.5"},
      {Record("0000", 3), "0.000", "0"},
      {Record("0000", 3, true), "0.000", "0"},
      {Record("5000", 3), "5.000", "5"},
      {Record("0000012340", 2), "123.40", "123.4"},
      {Record("00000000000000000005", 19, true), "-0.0000000000000000005", "-0.0000000000000000005"},
      {Record("9223372036854775808", 0, true), "-9223372036854775808", "-9223372036854775808"},
      {Record("01" + std::string(62, '0'), 63), "0.1" + std::string(62, '0'), "0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BcdToStrWithPlaces(c.bcd), c.withPlaces);
    EXPECT_EQ(BcdToStrAnsi(c.bcd), c.without);
  }
}
