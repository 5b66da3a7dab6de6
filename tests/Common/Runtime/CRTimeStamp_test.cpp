/*
 * Tests SQL timestamp helpers: ordering of timestamps, conversion of timestamps with an offset to
 * UTC, conversion of day-and-millisecond stamps to a date-time value, and formatting with format
 * strings, nested standard formats and eras. The helpers TS and TSO build records from plain
 * integers so that the case tables stay short. Comparisons are checked in both orders, and invalid
 * dates are expected to raise EConvertError.
 */
#include <gtest/gtest.h>

#include "Common/Runtime/CRTimeStamp.h"
#include "Platform/DateUtils.h"

using namespace kw;

namespace {
// Builds a record field by field; only the year is signed, so year 0 and years BC can be written.
TSQLTimeStamp TS(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, uint32_t f = 0) {
  return TSQLTimeStamp{static_cast<int16_t>(y),
                       static_cast<uint16_t>(mo),
                       static_cast<uint16_t>(d),
                       static_cast<uint16_t>(h),
                       static_cast<uint16_t>(mi),
                       static_cast<uint16_t>(s),
                       f};
}
// Seconds and fraction are zero; a negative offset carries its sign on tzh, or on tzm when tzh is
// zero, as -5/30 for -05:30 and 0/-30 for -00:30 show below.
TSQLTimeStampOffset TSO(int y, int mo, int d, int h, int mi, int tzh, int tzm) {
  TSQLTimeStamp t = TS(y, mo, d, h, mi, 0, 0);
  return TSQLTimeStampOffset{
      t.Year, t.Month, t.Day, t.Hour, t.Minute, 0, 0, static_cast<int16_t>(tzh), static_cast<int16_t>(tzm)};
}
}  // namespace

// A signed year lets year 0 and negative years sort before AD 1, and a fraction above the signed
// 32-bit range must still compare as unsigned.
TEST(CRTimeStamp, ComparesInDateOrder) {
  struct {
    TSQLTimeStamp a, b;
    int r;
  } cases[] = {
      {TS(2020, 1, 1), TS(2020, 1, 1), 0},
      {TS(2020, 1, 1), TS(2019, 12, 31, 23, 59, 59, 999), 1},
      {TS(2020, 1, 1, 0, 0, 0, 1), TS(2020, 1, 1, 0, 0, 0, 2), -1},  // fractions break the tie
      {TS(2020, 2, 1), TS(2020, 1, 31), 1},
      {TS(2020, 1, 1, 10), TS(2020, 1, 1, 9, 59), 1},
      {TS(-44, 3, 15), TS(1, 1, 1), -1},  // a year BC comes before AD 1
      {TS(-100, 1, 1), TS(-44, 1, 1), -1},
      {TS(0, 12, 31), TS(1, 1, 1), -1},
      {TS(2020, 1, 1, 0, 0, 0, 3000000000u), TS(2020, 1, 1, 0, 0, 0, 1), 1},  // no wrap of large fractions
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(row++);
    EXPECT_EQ(CompareSQLTimeStamp(c.a, c.b), c.r);
    EXPECT_EQ(CompareSQLTimeStamp(c.b, c.a), -c.r);
  }
}

TEST(CRTimeStamp, OffsetsConvertToUtc) {
  // Expected instants as Python's datetime(..., tzinfo=timezone(offset))
  // .astimezone(timezone.utc) gives them.
  struct {
    TSQLTimeStampOffset in;
    TSQLTimeStamp utc;
  } cases[] = {
      {TSO(2020, 1, 1, 0, 0, 2, 0), TS(2019, 12, 31, 22, 0)},
      {TSO(2024, 2, 28, 22, 0, -5, 30), TS(2024, 2, 29, 3, 30)},  // -05:30, into a leap day
      {TSO(2000, 3, 1, 1, 0, 14, 0), TS(2000, 2, 29, 11, 0)},
      {TSO(2020, 3, 1, 0, 10, 0, 30), TS(2020, 2, 29, 23, 40)},    // +00:30
      {TSO(2020, 12, 31, 23, 50, 0, -30), TS(2021, 1, 1, 0, 20)},  // -00:30
      {TSO(2020, 6, 15, 12, 0, 5, 45), TS(2020, 6, 15, 6, 15)},    // +05:45
      {TSO(2020, 6, 15, 12, 34, 0, 0), TS(2020, 6, 15, 12, 34)},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(row++);
    const TSQLTimeStamp u = TimeStampOffsetToUtc(c.in);
    EXPECT_EQ(CompareSQLTimeStamp(u, c.utc), 0)
        << u.Year << "-" << u.Month << "-" << u.Day << " " << u.Hour << ":" << u.Minute;
  }
  // Offset stamps compare as UTC instants: midnight at +02:00 equals 22:00 the day before at
  // +00:00, and midnight at -01:00 is later than midnight at +01:00.
  EXPECT_EQ(CompareSQLTimeStampOffset(TSO(2020, 1, 1, 0, 0, 2, 0), TSO(2019, 12, 31, 22, 0, 0, 0)), 0);
  EXPECT_LT(CompareSQLTimeStampOffset(TSO(2020, 1, 1, 0, 0, 2, 0), TSO(2019, 12, 31, 22, 1, 0, 0)), 0);
  EXPECT_GT(CompareSQLTimeStampOffset(TSO(2020, 1, 1, 0, 0, -1, 0), TSO(2020, 1, 1, 0, 0, 1, 0)), 0);
  // 29 February 2021 is not a date, and 23:00 on 9999-12-31 at -02:00 lands in year 10000; both
  // throw.
  EXPECT_THROW(TimeStampOffsetToUtc(TSO(2021, 2, 29, 0, 0, 1, 0)), EConvertError);
  EXPECT_THROW(TimeStampOffsetToUtc(TSO(9999, 12, 31, 23, 0, -2, 0)), EConvertError);
}

TEST(CRTimeStamp, DayAndMillisecondStamps) {
  // Date counts days with 0001-01-01 as 1 (Python's date.toordinal()).
  EXPECT_EQ(TimeStampToDateTimeChecked({43200000, 693594}), 0.5);
  EXPECT_EQ(TimeStampToDateTimeChecked({43200000, 693593}), -1.5);
  EXPECT_EQ(TimeStampToDateTimeChecked({0, 737425}), EncodeDate(2020, 1, 1));
  EXPECT_EQ(TimeStampToDateTimeChecked({0, 1}), EncodeDate(1, 1, 1));
  try {
    TimeStampToDateTimeChecked({-1, 693594});
    FAIL();
  } catch (const EConvertError& e) {
    // The message shows the day, a dot, then the time.
    EXPECT_EQ(e.Message(), u"'693594.-1' is not a valid timestamp");
  }
  // Day 0 and 86400000 ms, a full day, are both out of range.
  EXPECT_THROW(TimeStampToDateTimeChecked({0, 0}), EConvertError);
  EXPECT_THROW(TimeStampToDateTimeChecked({86400000, 10}), EConvertError);  // not a time of day
}

// The rows cover the 12-hour markers, which turn hour 13 into 01, hour 0 into 12 and hour 12 into
// 12; "/" writing the date separator "-"; fraction digits; quoted literals; and the standard
// formats c, C, ddddd, t and tt, with an empty format giving the same as C.
TEST(CRTimeStamp, FormatTable) {
  TFormatSettings fs;                                    // fixed defaults: "-" and ":", ISO formats, English names
  const TSQLTimeStamp t = TS(2024, 2, 29, 13, 5, 7, 5);  // a Thursday
  struct {
    const char16_t* format;
    TSQLTimeStamp ts;
    const char16_t* out;
  } cases[] = {
      {u"hh:mm", t, u"13:05"},
      {u"hh:mm AM/PM", t, u"01:05 PM"},
      {u"hh:mm am/pm", TS(2024, 2, 29, 0, 5), u"12:05 am"},
      {u"h:mm a/p", TS(2024, 2, 29, 12, 5), u"12:05 p"},
      {u"AMPM h", t, u"PM 1"},           // element before the hour
      {u"h \"h\" ampm", t, u"13 h PM"},  // the scan ahead stops at the next h
      {u"yyyy-mm-dd", t, u"2024-02-29"},
      {u"yy/m/d", TS(2005, 3, 4), u"05-3-4"},
      {u"ddd dddd mmm mmmm", t, u"Thu Thursday Feb February"},
      {u"aaa aaaa", t, u"Thu Thursday"},
      {u"n nn s ss", TS(2024, 1, 1, 0, 7, 3), u"7 07 3 03"},
      {u"zzz", t, u"005"},
      {u"zzz", TS(2024, 1, 1, 0, 0, 0, 123456), u"123"},
      {u"z", TS(2024, 1, 1, 0, 0, 0, 98), u"9"},
      {u"zzzzzzzzz", TS(2024, 1, 1, 0, 0, 0, 5), u"0000005"},
      {u"'yyyy' \"mm\" ok", t, u"yyyy mm ok"},
      {u"'unclosed yyyy", t, u"unclosed yyyy"},
      {u"c", TS(2024, 2, 29), u"2024-02-29"},  // midnight: the date alone
      {u"C", t, u"2024-02-29 13:05:07"},
      {u"", t, u"2024-02-29 13:05:07"},
      {u"ddddd t tt", t, u"2024-02-29 13:05 13:05:07"},
      {u"yyy", TS(33, 1, 1), u"0033"},
      {u"QqX!", t, u"QqX!"},  // letters without meaning stay as written
      {u"\U0001F600mm", t, u"\U0001F60002"},
      {u"hh\U0001F600mm", t, u"13\U0001F60002"},  // a supplementary character ends the hour context
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(row++);
    EXPECT_EQ(FormatSQLTimeStamp(c.format, c.ts, fs), c.out);
  }
}

TEST(CRTimeStamp, FormatSettingsNestingAndEras) {
  TFormatSettings fs;
  fs.DateSeparator = u'.';
  fs.TimeSeparator = 0;  // writes nothing
  fs.ShortDateFormat = u"dd/mm/yyyy";
  fs.LongTimeFormat = u"hh:nn";
  const TSQLTimeStamp t = TS(2024, 2, 29, 13, 5);
  // c writes ShortDateFormat then LongTimeFormat, so with "." as date separator dd/mm/yyyy gives
  // 29.02.2024.
  EXPECT_EQ(FormatSQLTimeStamp(u"c", t, fs), u"29.02.2024 1305");
  // Self-referring formats: expansion stops two levels below the top.
  fs.ShortDateFormat = u"[ddddd]";
  fs.LongTimeFormat = u"<c>";
  // The outer ddddd writes brackets around a second expansion, whose own ddddd writes nothing.
  EXPECT_EQ(FormatSQLTimeStamp(u"ddddd", t, fs), u"[[]]");
  EXPECT_EQ(FormatSQLTimeStamp(u"c", t, fs), u"[[]] <[] <>>");

  // Each era gives its start date, its name and the year subtracted to get the era year: 2024 -
  // 2018 = 6 in Reiwa, 2000 - 1988 = 12 in Heisei.
  const TEraInfo eras[] = {{EncodeDate(1868, 9, 8), u"Meiji", 1867},
                           {EncodeDate(1989, 1, 8), u"Heisei", 1988},
                           {EncodeDate(2019, 5, 1), u"Reiwa", 2018}};
  fs.Eras = eras;
  fs.EraCount = 3;
  EXPECT_EQ(FormatSQLTimeStamp(u"g e ee", TS(2024, 1, 1), fs), u"Reiwa 6 06");
  EXPECT_EQ(FormatSQLTimeStamp(u"g ee e", TS(2000, 1, 1), fs), u"Heisei 12 2");  // cut to the run length
  // The table's first era and dates before every era write no name and
  // keep the year as it is.
  EXPECT_EQ(FormatSQLTimeStamp(u"[g] eeee", TS(1900, 1, 1), fs), u"[] 1900");
  EXPECT_EQ(FormatSQLTimeStamp(u"[g] eeeeee", TS(1800, 1, 1), fs), u"[] 001800");
  // A date element checks the date, so 29 February 2023 and month 13 throw, while an hour alone
  // formats on the same bad date.
  EXPECT_THROW(FormatSQLTimeStamp(u"dd", TS(2023, 2, 29), fs), EConvertError);
  EXPECT_THROW(FormatSQLTimeStamp(u"c", TS(2023, 13, 1), fs), EConvertError);
  EXPECT_EQ(FormatSQLTimeStamp(u"hh", TS(2023, 13, 1, 4), fs), u"04");  // no date needed
}
