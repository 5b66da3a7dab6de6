// Dates, times and timestamps: the calendar (day numbers checked against
// Python's datetime.date.toordinal and the server's date arithmetic), the
// formatter and the parser, the record's date-time value, and local time by
// glibc's zone rules across changes of offset.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <string>

#include "Common/RowStore/MemConvert.h"
#include "Platform/DateUtils.h"
#include "PostgreSql/Values/PgDateTime.h"
#include "support/PgValueKit.h"

using namespace kw;
using kwtest::ErrorOf;

namespace {

// Runs tests under a chosen process zone set through TZ. TearDown unsets TZ and calls tzset again,
// so a zone set by one test does not carry into the local-time results of later tests.
class ZoneTest : public ::testing::Test {
protected:
  // tzset is needed after setenv, because the C library reads TZ only when asked and would
  // otherwise keep the previous zone's rules.
  void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// Formats days and ticks (microseconds) as text. By default it uses six fraction digits and no
// zone; tz set to true appends the offset in seconds east of UTC.
std::string Text(int32_t days, int64_t ticks, bool tz = false, int32_t offset = 0,
                 UStringView format = u"YYYY-MM-DD HH:NN:SS.ZZZZZZ") {
  return Utf16ToUtf8(TCustomPgTimeStamp::ConvertToString(days, ticks, tz, offset, format));
}

}  // namespace

// Day 0 is 2000-01-01, and years have no zero: -1 is 1 BC, so 1-01-01 (-730119) follows -1-12-31
// directly. Worked case 2024-02-29: 24 years of 365 days plus six leap days gives 8766, then 31+28
// days more gives 8825.
TEST(PgCalendar, DayNumbers) {
  struct {
    int32_t y, m, d, days;
  } cases[] = {{2000, 1, 1, 0},         {1, 1, 1, -730119},        {-1, 12, 31, -730120},
               {2024, 2, 29, 8825},     {-4714, 11, 24, -2451545}, {1899, 12, 30, -36526},
               {9999, 12, 31, 2921939}, {-44, 3, 15, -746117},     {5874897, 12, 31, 2145031948}};
  for (auto& c : cases) {
    EXPECT_EQ(PgEncodeDate(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    int32_t y, m, d;
    PgDecodeDate(c.days, y, m, d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
  // Every day of a long stretch round-trips (years 1 BC to 2100).
  for (int32_t days = -730200; days < 36600; ++days) {
    int32_t y, m, d;
    PgDecodeDate(days, y, m, d);
    ASSERT_EQ(PgEncodeDate(y, m, d), days);
  }
  EXPECT_EQ(ErrorOf([] { PgEncodeDate(2024, 2, 30); }), "Day is out of range");
  EXPECT_EQ(ErrorOf([] { PgEncodeDate(2023, 13, 1); }), "Month is out of range");
  // Julian day 0 (4714-11-24 BC, -2451545) is the first date the encoder accepts. The day before
  // it is refused even though the decoder below accepts it.
  EXPECT_EQ(ErrorOf([] { PgEncodeDate(-4714, 11, 23); }), "Value is either too large or too small for PgTimeStamp");
  EXPECT_EQ(ErrorOf([] { PgEncodeDate(5874898, 1, 1); }), "Value is either too large or too small for PgTimeStamp");
  // The day before Julian day 0 decodes (a wall time west of UTC of the
  // server's first instant); no earlier one.
  int32_t y, m, d;
  // The decoder goes one day further back than the encoder, to -2451546, and throws EConvertError
  // only from -2451547.
  PgDecodeDate(-2451546, y, m, d);
  EXPECT_EQ(y, -4714);
  EXPECT_EQ(m, 11);
  EXPECT_EQ(d, 23);
  EXPECT_THROW(PgDecodeDate(-2451547, y, m, d), EConvertError);
  // Saturday is 7 and the day before it is 6, so the count wraps weekly from day 0.
  EXPECT_EQ(PgDayOfWeek(0), 7);  // 2000-01-01 was a Saturday
  EXPECT_EQ(PgDayOfWeek(-1), 6);
}

TEST(PgCalendar, Times) {
  // Ticks are microseconds: 12*3600+34*60+56 = 45296 seconds, times 1000000, plus 789.
  EXPECT_EQ(PgEncodeTime(12, 34, 56, 789), 45296000789);
  EXPECT_EQ(ErrorOf([] { PgEncodeTime(24, 0, 0, 0); }), "Hour is out of range");
  EXPECT_EQ(ErrorOf([] { PgEncodeTime(1, 60, 0, 0); }), "Minute is out of range");
  EXPECT_EQ(ErrorOf([] { PgEncodeTime(1, 0, 60, 0); }), "Second is out of range");
  EXPECT_EQ(ErrorOf([] { PgEncodeTime(1, 0, 0, 1000000); }), "Microsecond is out of range");
  int32_t h, m, s, us;
  // The encoder refuses hour 24, yet decoding a full day's ticks yields hour 24 instead of
  // wrapping to the next day's 0.
  PgDecodeTime(PgTicksPerDay, h, m, s, us);
  EXPECT_EQ(h, 24);
}

TEST(PgDateTimeText, Formats) {
  // -19800 seconds prints as -05:30 and 3208 as +00:53:28. A zero offset prints as +00 alone,
  // since empty minutes and seconds are left out.
  EXPECT_EQ(Text(0, 45296000789), "2000-01-01 12:34:56.000789");
  EXPECT_EQ(Text(0, 45296000789, true, -19800), "2000-01-01 12:34:56.000789-05:30");
  EXPECT_EQ(Text(0, 0, true, 3208), "2000-01-01 00:00:00.000000+00:53:28");
  EXPECT_EQ(Text(0, 0, true, 0), "2000-01-01 00:00:00.000000+00");
  EXPECT_EQ(Text(PgEncodeDate(-44, 3, 15), 0, false, 0, u"YYYY-MM-DD"), "0044-03-15 BC");
  EXPECT_EQ(Text(PgEncodeDate(10000, 1, 1), 0, false, 0, u"YYYY-MM-DD"), "10000-01-01");
  EXPECT_EQ(Text(0, PgInfinityTicks, true, 0, u"YY"), "infinity");
  EXPECT_EQ(Text(0, PgNegInfinityTicks), "-infinity");
  // Lowercase tokens, worked: yy gives two-digit year 00, m and d give unpadded 1, zzz gives
  // milliseconds 000, and ampm, dddd and mmmm give PM, Saturday and January.
  EXPECT_EQ(Text(0, 45296000789, false, 0, u"yy/m/d h:n:s.zzz ampm dddd mmmm"),
            "00-1-1 12:34:56.000 PM Saturday January");
  EXPECT_EQ(Text(0, 3600000000, false, 0, u"h AM/PM"), "1 AM");
  // Quoted text is copied without its quotes. E and G are not tokens and pass through.
  EXPECT_EQ(Text(0, 0, false, 0, u"'quoted' E G"), "quoted E G");
  EXPECT_EQ(Text(0, 45296000789, false, 0, {}), "2000-01-01 12:34:56");  // "C"
}

TEST(PgDateTimeText, Parses) {
  int32_t days, tz;
  int64_t ticks;
  // Infinity is read case-insensitively with its sign, and the result is held in ticks.
  TCustomPgTimeStamp::FromString(u"-InFiNiTy", days, ticks, tz, true, true, true);
  EXPECT_EQ(ticks, PgNegInfinityTicks);
  EXPECT_EQ(ErrorOf([&] { TCustomPgTimeStamp::FromString(u"infinity x", days, ticks, tz, true, true, true); }),
            "Invalid TIMESTAMP string");
  TCustomPgTimeStamp::FromString(u"2024-03-01 13:45:00.5+02", days, ticks, tz, true, true, true);
  EXPECT_EQ(days, PgEncodeDate(2024, 3, 1));
  EXPECT_EQ(ticks, PgEncodeTime(13, 45, 0, 500000));
  EXPECT_EQ(tz, 7200);
  TCustomPgTimeStamp::FromString(u"0044-03-15 12:00:00+00:53:28 BC", days, ticks, tz, true, true, true);
  EXPECT_EQ(days, PgEncodeDate(-44, 3, 15));
  EXPECT_EQ(tz, 3208);
  // Text with only a time gets day 0 (2000-01-01) and PgNoTimeZone, which is distinct from an
  // offset of zero.
  TCustomPgTimeStamp::FromString("12:30", days, ticks, tz, true, true, false);  // no date: 2000-01-01
  EXPECT_EQ(days, 0);
  EXPECT_EQ(ticks, PgEncodeTime(12, 30, 0, 0));
  EXPECT_EQ(tz, PgNoTimeZone);
  TPgDate::FromString(u"2024-02-29", days, false);
  EXPECT_EQ(days, 8825);
  TPgDate::FromString(u"24-02-29", days, false);  // two-digit year in the century window
  EXPECT_EQ(days, 8825);
  TPgDate::FromString(u"infinity", days, true);
  EXPECT_EQ(days, PgInfinityDays);
  EXPECT_EQ(ErrorOf([&] { TPgDate::FromString(u"2024-02-30", days, true); }), "Day is out of range");
  EXPECT_EQ(ErrorOf([&] { TPgDate::FromString(u"2024-02", days, true); }), "Invalid DATE string");
  EXPECT_EQ(ErrorOf([&] { TPgDate::FromString(u"2024-02-01 x", days, true); }), "Invalid DATE string");
  // 12 AM is midnight and 12 PM is noon. An hour above 12 with AM/PM is refused.
  TPgTime::FromString(u"12:00 AM", ticks, tz, false);
  EXPECT_EQ(ticks, 0);
  TPgTime::FromString(u"12:30 PM", ticks, tz, false);
  EXPECT_EQ(ticks, PgEncodeTime(12, 30, 0, 0));
  EXPECT_EQ(ErrorOf([&] { TPgTime::FromString(u"13:00 PM", ticks, tz, false); }), "Invalid TIME string");
  // The last argument decides whether 24:00:00 is accepted: it is taken with true and refused with
  // false.
  TPgTime::FromString("24:00:00", ticks, tz, true);  // the server's end of the day
  EXPECT_EQ(ticks, PgTicksPerDay);
  EXPECT_EQ(tz, PgNoTimeZone);
  EXPECT_EQ(ErrorOf([&] { TPgTime::FromString("24:00:00", ticks, tz, false); }), "Hour is out of range");
  EXPECT_EQ(ErrorOf([&] { TPgTime::FromString("23:59:60", ticks, tz, true); }), "Second is out of range");
  TPgTime::FromString("01:02:03.1234567-03:30", ticks, tz, true);  // rounded, as the server reads it
  EXPECT_EQ(ticks, PgEncodeTime(1, 2, 3, 123457));
  EXPECT_EQ(tz, -12600);
}

// The server's output forms read back to what they print, over the whole
// date range, every fraction length, zones with minutes and seconds, BC;
// next to them forms the server does not print, which the general parser
// reads alike (blanks, one-digit fields, seven fraction digits).
TEST(PgDateTimeText, ReadsTheServersFormsBack) {
  // A fixed seed keeps the 20000 random cases the same on every run, so a failing text can be
  // reproduced.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    // Day numbers are drawn from Julian day 0 up to 5874897-12-31, with both ends included.
    const int32_t days =
        int32_t(int64_t(rng() % uint64_t(PgEncodeDate(5874897, 12, 31) - PgJulianEpochDays + 1)) + PgJulianEpochDays);
    int64_t ticks = int64_t(rng() % uint64_t(PgTicksPerDay));
    // Ticks are truncated to a multiple of 1, 10, 1000, 100000 or 1000000, so fractions of 6, 5,
    // 3, 1 or 0 digits all occur. With 1000, for example, 01:02:03.123456 becomes .123000, which
    // is printed as .123.
    ticks -= ticks % [&] {
      static const int64_t units[] = {1, 10, 1000, 100000, 1000000};
      return units[rng() % 5];
    }();
    // One case in three has no zone. The others get an offset from -15 hours up to but not
    // including +15 hours.
    const int32_t zone = int32_t(rng() % 3) == 0 ? PgNoTimeZone : int32_t(rng() % (2 * 15 * 3600)) - 15 * 3600;
    // The server's form: the fraction without trailing zeros, the zone as
    // short as it goes, " BC" last.
    std::string date = Text(days, 0, false, 0, u"YYYY-MM-DD"), time = Text(0, ticks, false, 0, u"HH:NN:SS.ZZZZZZ");
    // " BC" is taken off the date, because the server writes it after the time and zone.
    const bool bc = date.size() > 3 && date.compare(date.size() - 3, 3, " BC") == 0;
    if (bc) date.resize(date.size() - 3);
    while (time.back() == '0') time.pop_back();
    if (time.back() == '.') time.pop_back();
    // The literal 'x' format with tz set produces only "x" plus the offset. Dropping the x leaves
    // the zone text alone.
    const std::string zoneText = zone == PgNoTimeZone ? "" : Text(0, 0, true, zone, u"'x'").substr(1);
    const std::string text = date + " " + time + zoneText + (bc ? " BC" : "");
    int32_t d, tz;
    int64_t t;
    TCustomPgTimeStamp::FromString(text, d, t, tz, true, true, true);
    ASSERT_EQ(d, days) << text;
    ASSERT_EQ(t, ticks) << text;
    ASSERT_EQ(tz, zone) << text;
    TPgDate::FromString(date + (bc ? " BC" : ""), d, true);
    ASSERT_EQ(d, days) << text;
    TPgTime::FromString(time + zoneText, t, tz, true);
    ASSERT_EQ(t, ticks) << text;
    ASSERT_EQ(tz, zone) << text;
  }
  int32_t d, tz;
  int64_t t;
  // Each text means 2024-03-01 13:45:00.5 at +02. The variants are a leading blank, a double
  // blank, a blank before the zone, one-digit fields, a seventh fraction digit rounded away, and
  // an AD suffix.
  for (const char* other : {" 2024-03-01 13:45:00.5+02", "2024-03-01  13:45:00.5 +02", "2024-3-1 13:45:0.5+2",
                            "2024-03-01 13:45:00.5000001+02:00:00", "2024-03-01 13:45:00.5+02 AD"}) {
    TCustomPgTimeStamp::FromString(std::string_view(other), d, t, tz, true, true, true);
    EXPECT_EQ(d, PgEncodeDate(2024, 3, 1)) << other;
    EXPECT_EQ(t, PgEncodeTime(13, 45, 0, 500000)) << other;
    EXPECT_EQ(tz, 7200) << other;
  }
  // Refused: an offset of 25 hours, BCE in place of BC, and a T between date and time.
  for (const char* bad : {"2024-03-01 13:45:00.5+25", "2024-03-01 13:45:00.5 BCE", "2024-03-01T13:45:00"})
    EXPECT_EQ(ErrorOf([&] { TCustomPgTimeStamp::FromString(std::string_view(bad), d, t, tz, true, true, true); }),
              "Invalid TIMESTAMP string")
        << bad;
}

TEST(PgDateTimeRecord, Conversions) {
  // The date-time value counts days from 1899-12-30. For negative values the fraction adds time of
  // day in magnitude, so -1.5 is 1899-12-29 12:00, which is day -36527 at noon.
  EXPECT_EQ(TPgTimeStamp::ToDateTime(-36527, 43200000000), -1.5);
  EXPECT_EQ(TPgTimeStamp::ToDateTime(0, 0), 36526.0);
  EXPECT_EQ(TPgTimeStamp::ToDateTime(0, PgInfinityTicks), PgMaxDateTime);
  EXPECT_EQ(TPgDate::ToDateTime(PgNegInfinityDays), PgMinDateTime);
  // Both 0001-01-01 and -infinity map to PgMinDateTime. Dates before it are refused with a
  // message, not clamped.
  EXPECT_EQ(TPgDate::ToDateTime(PgEncodeDate(1, 1, 1)), PgMinDateTime);
  EXPECT_NE(ErrorOf([] { TPgDate::ToDateTime(PgEncodeDate(-1, 12, 31)); }).find("outside the date-time range"),
            std::string::npos);
  EXPECT_THROW(TPgTimeStamp::ToDateTime(PgEncodeDate(10000, 1, 1), 0), EConvertError);
  int32_t days;
  int64_t ticks;
  TPgTimeStamp::FromDateTime(-1.5, days, ticks);
  EXPECT_EQ(days, -36527);
  EXPECT_EQ(ticks, 43200000000);
  // Ten nines of a day are within a microsecond of midnight. Rounding to the microsecond therefore
  // lands on 00:00 of day 1, not 23:59:59.999999 of day 0.
  TPgTimeStamp::FromDateTime(36526.0 + 0.99999999999, days, ticks);  // rounds into the next day
  EXPECT_EQ(days, 1);
  EXPECT_EQ(ticks, 0);
  // Fields are year, month, day, hour, minute, second and milliseconds. 10:20:30 is 37230 seconds,
  // and 250 ms adds 250000 microseconds.
  TSQLTimeStamp ts{0, 0, 0, 10, 20, 30, 250};
  TPgTime::FromSQLTimeStamp(ts, ticks);
  EXPECT_EQ(ticks, 37230250000);
  EXPECT_EQ(DateTimeAdd(-1.25, 0.5), -1.75);  // 1899-12-29 06:00 plus half a day
  EXPECT_EQ(DateTimeAdd(-1.75, 0.5), 0.25);   // into 1899-12-30
  int32_t d = 0;
  int64_t t = 0;
  // Worked: day 0 at 0 minus 25 hours is day -1 at -1 hour, which normalises to day -2 at 23:00.
  AddTicks(d, t, -25 * 3600 * PgTicksPerSecond);  // more than a day back
  EXPECT_EQ(d, -2);
  EXPECT_EQ(t, 23 * 3600 * PgTicksPerSecond);
}

TEST(PgDateTimeObjects, CompareAndSQLTimeStamps) {
  // A fresh object is null until a field is set. The infinities compare above and below every
  // finite value and equal to their own kind.
  TSharedRef<TPgTimeStamp> a(new TPgTimeStamp()), b(new TPgTimeStamp());
  EXPECT_TRUE(a->IsNull());
  a->SetDays(5);
  EXPECT_FALSE(a->IsNull());
  b->SetIsPosInfinity(true);
  EXPECT_EQ(a->Compare(b.Get()), -1);
  EXPECT_EQ(b->Compare(a.Get()), 1);
  a->SetIsPosInfinity(true);
  EXPECT_EQ(a->Compare(b.Get()), 0);
  b->SetIsNegInfinity(true);
  EXPECT_EQ(b->Compare(a.Get()), -1);
  // -infinity maps to year 1, and +infinity maps to 9999 with 999 milliseconds.
  TSQLTimeStamp s = b->AsSQLTimeStamp();
  EXPECT_EQ(s.Year, 1);
  s = a->AsSQLTimeStamp();
  EXPECT_EQ(s.Year, 9999);
  EXPECT_EQ(s.Fractions, 999u);
  TSharedRef<TPgDate> d(new TPgDate());
  d->SetAsString(u"0044-03-15 BC");
  // In the SQL timestamp a BC date clamps to year 1, while its text keeps the BC date.
  EXPECT_EQ(d->AsSQLTimeStamp().Year, 1);
  EXPECT_EQ(d->AsString(), u"0044-03-15 BC");
  TSharedRef<TPgTime> tm(new TPgTime());
  tm->SetAsString(u"10:20:30.5");
  EXPECT_EQ(tm->AsSQLTimeStamp().Fractions, 500u);
  // The SQL timestamp keeps the 500 ms, but the time's default text shows whole seconds only.
  EXPECT_EQ(tm->AsString(), u"10:20:30");
}

// The infinities and the last microseconds of 9999 give the record's limits
// through every getter: the SQL timestamp, and the date-time value as the
// record's timestamp form reads it. A date's limits are whole days.
TEST(PgDateTimeObjects, LimitsAreTheSameThroughEveryGetter) {
  struct {
    bool date;
    int32_t days;
    int64_t ticks;
    TSQLTimeStamp want;
  } cases[] = {{false, 0, PgInfinityTicks, {9999, 12, 31, 23, 59, 59, 999}},
               {false, 0, PgNegInfinityTicks, {1, 1, 1, 0, 0, 0, 0}},
               {false, PgEncodeDate(9999, 12, 31), PgEncodeTime(23, 59, 59, 999600), {9999, 12, 31, 23, 59, 59, 999}},
               {false, PgEncodeDate(9999, 12, 31), PgTicksPerDay - 1, {9999, 12, 31, 23, 59, 59, 999}},
               {false, PgEncodeDate(1, 1, 1), 0, {1, 1, 1, 0, 0, 0, 0}},
               {true, 0, PgInfinityTicks, {9999, 12, 31, 0, 0, 0, 0}},
               {true, 0, PgNegInfinityTicks, {1, 1, 1, 0, 0, 0, 0}}};
  auto text = [](const TSQLTimeStamp& t) {
    char b[48];
    std::snprintf(b, sizeof b, "%04d-%02u-%02u %02u:%02u:%02u.%03u", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second,
                  t.Fractions);
    return std::string(b);
  };
  for (auto& c : cases) {
    // The same limits are checked through the shared base class, for both a date and a timestamp
    // object.
    TSharedRef<TCustomPgTimeStamp> v(c.date ? static_cast<TCustomPgTimeStamp*>(new TPgDate())
                                            : static_cast<TCustomPgTimeStamp*>(new TPgTimeStamp()));
    v->SetDays(c.days);
    v->SetTicks(c.ticks);
    const std::string want = text(c.want), what = want + (c.date ? " date" : "");
    EXPECT_EQ(text(v->AsSQLTimeStamp()), want) << what;
    TSQLTimeStamp read{};
    // The date-time value must convert back without throwing and give the same fields, so the
    // limits hold through both getters.
    ASSERT_NO_THROW(read = DateTimeToSQLTimeStamp(v->AsDateTime())) << what;
    EXPECT_EQ(text(read), want) << what;
  }
}

// Local time: the zone's rule at each instant, offsets with seconds, and
// local times in a gap or an overlap resolved as the server does.
TEST_F(ZoneTest, LocalTime) {
  // In Berlin on 2024-03-31, local clocks jump from 02:00 to 03:00 (+1 to +2 hours). On
  // 2024-10-27, 02:00 to 03:00 local occurs twice.
  Zone("Europe/Berlin");
  int32_t days;
  int64_t ticks;
  const int32_t day = PgEncodeDate(2024, 3, 31);
  // 01:30 UTC is after the jump, so +2 hours gives 03:30 local.
  UtcTicksToLocal(int64_t(day) * PgTicksPerDay + 90 * 60 * PgTicksPerSecond, days, ticks);  // 01:30 UTC
  EXPECT_EQ(days, day);
  EXPECT_EQ(ticks, PgEncodeTime(3, 30, 0, 0));
  EXPECT_EQ(LocalUtcOffsetAt(day, PgEncodeTime(2, 30, 0, 0)), 3600);  // in the gap: the offset before
  EXPECT_EQ(LocalUtcOffsetAt(day, PgEncodeTime(3, 30, 0, 0)), 7200);
  const int32_t back = PgEncodeDate(2024, 10, 27);
  EXPECT_EQ(LocalUtcOffsetAt(back, PgEncodeTime(2, 30, 0, 0)), 3600);  // ambiguous: the offset after
  EXPECT_EQ(LocalUtcOffsetAt(back, PgEncodeTime(1, 59, 0, 0)), 7200);
  EXPECT_EQ(LocalUtcOffsetAt(PgEncodeDate(1850, 6, 1), 0), 3208);  // local mean time +00:53:28
  EXPECT_EQ(GetUtcOffsetSeconds(TPgTimeStamp::ToDateTime(PgEncodeDate(1850, 6, 1), 0)), 3208);
  days = day;
  ticks = PgEncodeTime(2, 30, 0, 0);
  // The gap time 02:30 takes the earlier +1 hour offset and becomes 01:30 UTC.
  LocalToUtcTimeStamp(days, ticks);
  EXPECT_EQ(ticks, PgEncodeTime(1, 30, 0, 0));
  Zone("Pacific/Kiritimati");
  // At +14 hours, 11:00 UTC is 01:00 on the next local day.
  UtcTicksToLocal(int64_t(day) * PgTicksPerDay + PgEncodeTime(11, 0, 0, 0), days, ticks);
  EXPECT_EQ(days, day + 1);
  EXPECT_EQ(ticks, PgEncodeTime(1, 0, 0, 0));
  Zone("Pacific/Pago_Pago");
  // 2024-01-01 00:00 at +14 hours is 2023-12-31 10:00 UTC, which is 2023-12-30 23:00 at Pago
  // Pago's -11 hours.
  TPgTimeStamp::FromString(u"2024-01-01 00:00:00+14", days, ticks, true);  // 25 hours apart
  EXPECT_EQ(days, PgEncodeDate(2023, 12, 30));
  EXPECT_EQ(ticks, PgEncodeTime(23, 0, 0, 0));
}

// A timestamp is a 64-bit count of microseconds: day numbers a date may
// have (up to 5874897) overflow it. Values beyond the server's range
// (4714-11-24 BC to 294276-12-31) are refused, never wrapped around.
TEST_F(ZoneTest, TimeStampsBeyondTheServersRange) {
  Zone("Pacific/Kiritimati");  // +14: a local time later than its instant
  const std::string range = "Value is either too large or too small for PgTimeStamp";
  int32_t days;
  int64_t ticks;
  // Instants next to the int64 limits are refused, not wrapped, when shifted by +14 hours.
  EXPECT_EQ(ErrorOf([&] { UtcTicksToLocal(std::numeric_limits<int64_t>::max() - 1, days, ticks); }), range);
  EXPECT_EQ(ErrorOf([&] { UtcTicksToLocal(std::numeric_limits<int64_t>::min() + 1, days, ticks); }), range);
  EXPECT_EQ(ErrorOf([&] { TPgTimeStamp::FromString("5874897-12-31 00:00:00+00", days, ticks, true); }), range);
  // 23:00 at -5 hours is 04:00 UTC on 294277-01-01, one day past the last allowed date.
  EXPECT_EQ(ErrorOf([&] { TPgTimeStamp::FromString("294276-12-31 23:00:00-05", days, ticks, true); }), range);
  // The last microsecond of 294276-12-31 is the largest tick count allowed, just under the int64
  // maximum. Julian day 0 at midnight is the smallest.
  EXPECT_EQ(PgTimeStampTicks(PgEncodeDate(294276, 12, 31), PgTicksPerDay - 1), 9223371331199999999);
  EXPECT_EQ(PgTimeStampTicks(PgJulianEpochDays, 0), -211813488000000000);
  EXPECT_EQ(ErrorOf([] { PgTimeStampTicks(PgEncodeDate(294277, 1, 1), 0); }), range);
  // One microsecond before Julian day 0 is refused.
  EXPECT_EQ(ErrorOf([] { PgTimeStampTicks(PgJulianEpochDays - 1, PgTicksPerDay - 1); }), range);
  // A date that PgEncodeDate accepts can still be refused as a timestamp.
  EXPECT_EQ(ErrorOf([] { PgTimeStampTicks(PgEncodeDate(5874897, 12, 31), 0); }), range);
}
