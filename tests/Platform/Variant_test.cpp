/*
 * Checks how a Variant converts between kinds and which errors it raises when a value does not
 * fit. It also checks money held as a 64-bit count of 1/10000 units, and the DateUtils day
 * serials, with 1899-12-30 as day 0. The date test walks every day of years 1 to 9999, so encoding
 * and decoding must agree across every month and leap-year boundary.
 */
#include <gtest/gtest.h>

#include "Platform/DateUtils.h"
#include "Platform/FormatSettings.h"
#include "Platform/Variant.h"

using namespace kw;

TEST(Variant, ConvertsBetweenKinds) {
  EXPECT_EQ(Variant(u"123").AsInteger(), 123);
  EXPECT_EQ(Variant(int16_t{-5}).AsInt64(), -5);
  EXPECT_EQ(Variant(2.5).AsString(), u"2.5");
  EXPECT_EQ(Variant(true).AsString(), u"True");
  EXPECT_TRUE(Variant(u"true").AsBoolean());
  // FromCurrency takes ten-thousandths: 125000 / 10000 reads as 12.5.
  EXPECT_EQ(Variant::FromCurrency(125000).AsString(), u"12.5");
  EXPECT_EQ(Variant().AsInteger(), 0);
  EXPECT_EQ(Variant::FromAnsi("h\xC3\xA9").AsString(), u"h\u00e9");
}

TEST(Variant, RefusesWhatDoesNotFit) {
  // 5000000000 is above the 32-bit maximum 2147483647, so AsInteger refuses it instead of
  // wrapping.
  EXPECT_THROW(Variant(int64_t{5000000000}).AsInteger(), EVariantOverflowError);
  EXPECT_THROW(Variant(1e300).AsInt64(), EVariantOverflowError);
  EXPECT_THROW(Variant(u"abc").AsInteger(), EVariantTypeCastError);
  // Null is refused, unlike the empty Variant() above, which reads as 0.
  EXPECT_THROW(Variant::Null().AsInteger(), EVariantTypeCastError);
  EXPECT_THROW(Variant(int32_t{-1}).AsUInt64(), EVariantOverflowError);
}

// An amount as money (1/10000 units) keeps its low digits up to the limits
// of the 64-bit count; a larger one is refused.
TEST(Variant, AmountsBecomeMoneyExactlyUpToItsLimits) {
  const struct {
    double Amount;
    int64_t Units;
  } cases[] = {{12.34, 123400},
               {-0.0001, -1},
               {922337203685477.0, 9223372036854770000},
               {922337203685477.5, 9223372036854775000},
               {-922337203685477.5, -9223372036854775000},
               {-922337203685476.875, -9223372036854768750}};
  for (const auto& c : cases) EXPECT_EQ(Variant(c.Amount).AsCurrency(), c.Units) << c.Amount;
  // Times 10000 these give 9223372036854776250 and its negative, just past the 64-bit limits, and
  // 1e300 far past them.
  for (double amount : {922337203685477.625, -922337203685477.625, 1e300})
    EXPECT_THROW(Variant(amount).AsCurrency(), EVariantOverflowError) << amount;
}

TEST(DateUtils, RoundTripsCalendarDates) {
  // Day numbers as Python's date.toordinal() - 693594 gives them.
  struct {
    int y, m, d;
    double serial;
  } cases[] = {{1899, 12, 30, 0}, {1900, 1, 1, 2}, {2000, 2, 29, 36585}, {1, 1, 1, -693593}, {9999, 12, 31, 2958465}};
  for (auto c : cases) {
    EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.serial);
    int y, m, d;
    DecodeDate(c.serial, y, m, d);
    EXPECT_EQ(y * 10000 + m * 100 + d, c.y * 10000 + c.m * 100 + c.d);
  }
  EXPECT_THROW(EncodeDate(2001, 2, 29), EConvertError);
  // Every day of years 1 to 9999, in order: each decodes to the date that
  // encodes back to it, the day after the one before.
  int py = 0, pm = 0, pd = 0;
  for (double serial = -693593; serial <= 2958465; ++serial) {
    int y, m, d;
    DecodeDate(serial, y, m, d);
    ASSERT_EQ(EncodeDate(y, m, d), serial) << y << "-" << m << "-" << d;
    if (py) {
      // The next date must be the day after: the same month one day on, or day 1 of the next
      // month, or January 1 of the next year.
      ASSERT_TRUE(d == pd + 1 || (d == 1 && (m == pm + 1 || (m == 1 && y == py + 1)))) << serial;
    }
    py = y;
    pm = m;
    pd = d;
  }
  int y, m, d;
  DecodeDate(2958466, y, m, d);  // 10000-01-01
  EXPECT_EQ(y, 0);
  double dt;
  ASSERT_TRUE(TryStrToDateTimeIso(u"2024-03-01 12:34:56.789", dt));
  EXPECT_EQ(DateTimeToStrIso(dt), u"2024-03-01 12:34:56.789");
}
