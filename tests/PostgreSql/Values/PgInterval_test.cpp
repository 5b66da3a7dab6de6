// Intervals: the server's default text form, the value object's fields.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "PostgreSql/Values/PgInterval.h"

using namespace kw;

namespace {

std::string Text(int32_t months, int32_t days, double seconds) {
  return Utf16ToUtf8(TPgInterval::ConvertToString(months, days, seconds));
}

}  // namespace

TEST(PgInterval, Formats) {
  EXPECT_EQ(Text(14, 3, 3723.5), "1 years 2 mons 3 days 01:02:03.5");
  EXPECT_EQ(Text(-1, 5, 0), "-1 mons +5 days ");
  EXPECT_EQ(Text(0, -1, 3600), "-1 days +01:00:00");
  EXPECT_EQ(Text(0, 0, -90), "-00:01:30");
  EXPECT_EQ(Text(0, 0, 0), "");
  EXPECT_EQ(Text(0, 0, 100 * 3600 + 0.000001), "100:00:00.000001");
  EXPECT_EQ(Text(0, 0, 59.9999996), "00:01:00");  // rounds to the microsecond, carrying
  // The time part is 64-bit microseconds on the server: the most it holds,
  // and beyond it an error rather than a number rounded out of range.
  EXPECT_EQ(Text(0, 0, -9223372036800.0), "-2562047788:00:00");
  EXPECT_THROW(Text(0, 0, 4 * 2147483647.0 * 3600), ERangeError);
  EXPECT_THROW(Text(0, 0, std::numeric_limits<double>::infinity()), ERangeError);
}

TEST(PgInterval, Objects) {
  TSharedRef<TPgInterval> a(new TPgInterval()), b(new TPgInterval());
  EXPECT_TRUE(a->IsNull());
  a->SetMonthsFull(0);  // an unchanged field leaves the value null
  EXPECT_TRUE(a->IsNull());
  a->SetMonthsFull(1);
  b->SetDays(40);
  EXPECT_EQ(a->Compare(b.Get()), 1);  // months first
  a->SetMonthsFull(14);
  a->SetDays(3);
  a->SetSecondsFull(14706.5);
  int32_t y, mo, d, h, mi, s, us;
  a->DecodeInterval(y, mo, d, h, mi, s, us);
  EXPECT_EQ(y, 1);
  EXPECT_EQ(mo, 2);
  EXPECT_EQ(h, 4);
  EXPECT_EQ(us, 500000);
  b->EncodeInterval(1, 2, 3, 4, 5, 6, 500000);
  EXPECT_EQ(a->Compare(b.Get()), 0);
  b->Assign(a.Get());
  EXPECT_EQ(b->AsString(), u"1 years 2 mons 3 days 04:05:06.5");
  // Fields that do not fit their 32 bits are refused, not wrapped around.
  EXPECT_THROW(b->EncodeInterval(200000000, 0, 0, 0, 0, 0, 0), ERangeError);
  b->SetSecondsFull(1e300);
  EXPECT_THROW(b->DecodeInterval(y, mo, d, h, mi, s, us), ERangeError);
}
