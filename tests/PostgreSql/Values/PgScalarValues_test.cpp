// Integers in text form at the edges of 64 bits, long runs of leading
// zeros, and everything that is not one; the big-endian binary forms.
#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <random>
#include <string>

#include "PostgreSql/Values/PgScalarValues.h"

using namespace kw;

TEST(PgScalarValues, TextIntegers) {
  struct {
    const char* text;
    int64_t want;
  } good[] = {{"0", 0},
              {"-0", 0},
              {"+5", 5},
              {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
              {"9223372036854775807", std::numeric_limits<int64_t>::max()},
              {"000000000000000000000000042", 42},
              {"-00000000000000000000009223372036854775808", std::numeric_limits<int64_t>::min()}};
  for (auto& c : good) EXPECT_EQ(PgTextToInt64(c.text), c.want) << c.text;
  for (const char* bad : {"", "-", "+", "+-5", "--5", "12a", " 1", "1 ", "1.0", "9223372036854775808",
                          "-9223372036854775809", "99999999999999999999", "18446744073709551616"}) {
    EXPECT_THROW(PgTextToInt64(bad), EConvertError) << bad;
  }
  // A fixed seed makes every run try the same 10000 values.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 10000; ++i) {
    // Shifting a random 64-bit value right by 0 to 63 places gives digit strings of every length
    // and both signs; a shift of 60, for example, leaves a value from -8 to 7.
    const int64_t v = int64_t(rng()) >> (rng() % 64);
    char buf[24];
    // to_chars writes no terminator, so the string is built from buf up to the returned end; 24
    // bytes hold the 20 characters of the minimum.
    std::string t(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    ASSERT_EQ(PgTextToInt64(t), v) << t;
  }
}

TEST(PgScalarValues, BinaryForms) {
  // The leading 0x80 sets the sign bit of each width read from the front, so every result here is
  // negative.
  const uint8_t b[8] = {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xff};
  EXPECT_EQ(PgBinaryInt16(b, 2), int16_t(0x8001));
  EXPECT_EQ(PgBinaryInt32(b, 4), int32_t(0x80010203));
  EXPECT_EQ(PgBinaryInt64(b, 8), int64_t(0x80010203040506ffULL));
  // Four bytes of money are read as a signed 32-bit amount widened to 64 bits.
  EXPECT_EQ(PgBinaryMoney(b, 4, false), int64_t(int32_t(0x80010203)));
  const uint8_t one[8] = {0x3f, 0xf0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(PgBinaryFloat8(one, 8), 1.0);
  const uint8_t oneF[4] = {0x3f, 0x80, 0, 0};
  EXPECT_EQ(PgBinaryFloat4(oneF, 4), 1.0f);
  // A length that does not match the type's width is refused.
  EXPECT_THROW(PgBinaryInt32(b, 8), EConvertError);
  EXPECT_THROW(PgBinaryMoney(b, 4, true), EConvertError);
  EXPECT_EQ(CheckIntegerRange(-32768, 16), -32768);
  EXPECT_THROW(CheckIntegerRange(32768, 16), ERangeError);
  // 2^31 is one past the largest 32-bit value.
  EXPECT_THROW(CheckIntegerRange(int64_t(1) << 31, 32), ERangeError);
}

// Booleans and OIDs as the server prints them; anything else is refused
// rather than read as false or cut to its low 32 bits.
TEST(PgScalarValues, TextBooleansAndOids) {
  EXPECT_TRUE(PgTextToBoolean("t"));
  EXPECT_FALSE(PgTextToBoolean("f"));
  for (const char* bad : {"", "x", "true", "T", "t ", "tt"}) EXPECT_THROW(PgTextToBoolean(bad), EConvertError) << bad;
  EXPECT_EQ(PgTextToOid("0"), 0);
  EXPECT_EQ(PgTextToOid("16400"), 16400);
  // The largest OID keeps its 32 bits in a signed value, so it reads as -1.
  EXPECT_EQ(PgTextToOid("4294967295"), -1);
  EXPECT_THROW(PgTextToOid("4294967296"), ERangeError);
  EXPECT_THROW(PgTextToOid("-1"), ERangeError);
  EXPECT_THROW(PgTextToOid("12x"), EConvertError);
}
