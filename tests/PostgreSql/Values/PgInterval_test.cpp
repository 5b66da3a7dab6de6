// Intervals: the server's default text form and the tolerant parser.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "PostgreSql/Values/PgInterval.h"

using namespace kw;

namespace {

std::string Text(int32_t months, int32_t days, double seconds) {
  return Utf16ToUtf8(TPgInterval::ConvertToString(months, days, seconds));
}

struct Parsed {
  int32_t months, days;
  double seconds;
};

Parsed Parse(const char16_t* text) {
  Parsed p{};
  TPgInterval::FromString(text, p.months, p.days, p.seconds);
  return p;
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

TEST(PgInterval, Parses) {
  struct {
    const char16_t* text;
    int32_t months, days;
    double seconds;
  } cases[] = {{u"1 year 2 mons 3 days 04:05:06.5", 14, 3, 14706.5},
               {u"-04:05:06", 0, 0, -14706},
               {u"1 day -01:00", 0, 1, -3600},
               {u"3 weeks", 0, 21, 0},
               {u"90 minutes", 0, 0, 5400},
               {u"250 milliseconds", 0, 0, 0.25},
               {u"7 microseconds", 0, 0, 0.000007},
               {u"7", 0, 0, 7},
               {u"-1 days +23:00:00", 0, -1, 82800},
               {u"2 hours 3 secs", 0, 0, 7203},
               {u"00:00:01.25", 0, 0, 1.25},
               // A fraction belongs to its unit, its rest going to the
               // smaller fields as the server puts it; "ago" turns it around.
               {u"1.5 hours", 0, 0, 5400},
               {u"1.25 seconds", 0, 0, 1.25},
               {u"1.5 years", 18, 0, 0},
               {u"1.5 mons", 1, 15, 0},
               {u"2.5 weeks", 0, 17, 43200},
               {u"0.5 days 1.5 minutes", 0, 0, 43290},
               {u"2. hours", 0, 0, 7200},
               {u"1 year 2 days 03:00:00.5 ago", -12, -2, -10800.5},
               {u"90 minutes AGO", 0, 0, -5400},
               // The clock and the time units in 64 bits, as the server reads
               // them: up to 2562047788 hours.
               {u"2400000000:00:00", 0, 0, 8640000000000.0},
               {u"-2562047788:00:54", 0, 0, -9223372036854.0},
               {u"1 day -2147483648:30", 0, 1, -7730941134600.0},
               {u"2147483648 hours 3000000000 minutes", 0, 0, 7910941132800.0},
               {u"1 day 2400000000:00:00.5 ago", 0, -1, -8640000000000.5}};
  for (auto& c : cases) {
    Parsed p = Parse(c.text);
    EXPECT_EQ(p.months, c.months) << Utf16ToUtf8(c.text);
    EXPECT_EQ(p.days, c.days) << Utf16ToUtf8(c.text);
    EXPECT_DOUBLE_EQ(p.seconds, c.seconds) << Utf16ToUtf8(c.text);
  }
  // Each number fits 32 bits, their sum or product does not: refused, not
  // wrapped around.
  for (const char16_t* bad : {u"12:34:56:78", u"-1.5 secs", u"1.2.3 hours", u"1.5:00", u"1-2 days", u"1 2 days",
                              u"99999999999 days", u"200000000 years", u"-200000000 years", u"400000000 weeks",
                              u"2000000000 days 2000000000 days", u"2147483647 mons 1 year",
                              // Beyond the server's 64-bit microseconds.
                              u"2562047788:00:55", u"9223372036854775808:00:00", u"1 hour 2562047788:00:00",
                              u"-2562047788:00:00 -1 hour", u"3000000000000 hours"}) {
    EXPECT_THROW(Parse(bad), EConvertError) << Utf16ToUtf8(bad);
  }
  // A clock the seconds cannot hold to the microsecond is refused, not rounded.
  EXPECT_THROW(Parse(u"1000000000:00:00.000001"), ERangeError);
}

TEST(PgInterval, Objects) {
  TSharedRef<TPgInterval> a(new TPgInterval()), b(new TPgInterval());
  EXPECT_TRUE(a->IsNull());
  a->SetMonthsFull(0);  // an unchanged field leaves the value null
  EXPECT_TRUE(a->IsNull());
  a->SetMonthsFull(1);
  b->SetDays(40);
  EXPECT_EQ(a->Compare(b.Get()), 1);  // months first
  a->SetAsString(u"1 year 2 mons 3 days 04:05:06.5");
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
