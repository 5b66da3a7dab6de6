// The server's date and time texts under every DateStyle: what a session's
// reports say (DateStyle, TimeZone), and the readers of each style's forms
// (the texts as psql shows them under each style), with the refusals where
// a text leaves open what the reports cannot tell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "PostgreSql/Values/PgDateStyle.h"
#include "PostgreSql/Values/PgDateTime.h"
#include "support/PgValueKit.h"

using namespace kw;
using kwtest::ErrorOf;

namespace {

// The value as the ISO style writes it (a timestamptz in the process's
// zone; a date's infinities as +inf and -inf), or "error: " and the refusal.
std::string Read(const std::string& kind, const std::string& text, const TPgDateOutput& o) {
  std::string value;
  const std::string error = ErrorOf([&] {
    int32_t days = 0;
    int64_t ticks = 0;
    if (kind == "date") {
      PgReadDateText(text, o, days);
      if (days == PgInfinityDays || days == PgNegInfinityDays) {
        value = days > 0 ? "+inf" : "-inf";
        return;
      }
    } else {
      PgReadTimeStampText(text, o, kind == "timestamptz", days, ticks);
    }
    value = Utf16ToUtf8(TCustomPgTimeStamp::ConvertToString(
        days, ticks, false, 0, kind == "date" ? u"YYYY-MM-DD" : u"YYYY-MM-DD HH:NN:SS.ZZZZZZ"));
  });
  return error == "no error" ? value : "error: " + error;
}

}  // namespace

TEST(PgDateStyle, WhatTheReportsSay) {
  const struct {
    const char16_t* DateStyle;
    TPgDateOutput::TStyle Style;
    bool OrderKnown, DayFirst;
  } cases[] = {{u"ISO, MDY", TPgDateOutput::dsISO, true, false},
               {u"SQL, DMY", TPgDateOutput::dsSQL, true, true},
               {u"sql,dmy", TPgDateOutput::dsSQL, true, true},
               {u"Postgres, YMD", TPgDateOutput::dsPostgres, true, false},
               {u"German, MDY", TPgDateOutput::dsGerman, true, false},
               {u"", TPgDateOutput::dsISO, false, false},  // not reported (protocol 2.0)
               {u"XSD, DMY", TPgDateOutput::dsUnknown, true, true},
               {u"SQL", TPgDateOutput::dsSQL, false, false}};
  for (const auto& c : cases) {
    const TPgDateOutput o = PgDateOutput(c.DateStyle, u"");
    EXPECT_EQ(o.Style, c.Style) << Utf16ToUtf8(c.DateStyle);
    EXPECT_EQ(o.OrderKnown, c.OrderKnown) << Utf16ToUtf8(c.DateStyle);
    EXPECT_EQ(o.DayFirst, c.DayFirst) << Utf16ToUtf8(c.DateStyle);
  }
}

// A TimeZone of one offset for every date: UTC under its names, POSIX zones
// without summer time (what SET TIME ZONE with a number or an interval
// makes, tzdata's Etc/GMT zones). Zones with rules have no one offset.
TEST(PgDateStyle, FixedZoneOffsets) {
  const struct {
    const char16_t* Zone;
    bool Fixed;
    int32_t Offset;
  } cases[] = {{u"UTC", true, 0},
               {u"Etc/UTC", true, 0},
               {u"etc/gmt", true, 0},
               {u"Zulu", true, 0},
               {u"GMT0", true, 0},
               {u"UTC+3", true, -10800},
               {u"UTC-03:30", true, 12600},
               {u"<+05:30>-05:30", true, 19800},
               {u"<-03>+3", true, -10800},
               {u"Etc/GMT-14", true, 50400},
               {u"Etc/GMT+5", true, -18000},
               {u"EST5", true, -18000},
               {u"XYZ+01:02:03", true, -3723},
               {u"Europe/Berlin", false, 0},
               {u"America/Sao_Paulo", false, 0},
               {u"EST5EDT", false, 0},
               {u"CST6CDT,M3.2.0,M11.1.0", false, 0},
               {u"EST", false, 0},
               {u"UT+3", false, 0},
               {u"UTC+3:5", false, 0},
               {u"UTC+", false, 0},
               {u"<>+3", false, 0},
               {u"", false, 0}};
  for (const auto& c : cases) {
    int32_t offset = 12345;
    EXPECT_EQ(PgFixedZoneOffset(c.Zone, offset), c.Fixed) << Utf16ToUtf8(c.Zone);
    if (c.Fixed) {
      EXPECT_EQ(offset, c.Offset) << Utf16ToUtf8(c.Zone);
    }
  }
}

// Each style's forms (as psql shows them under the style) read as the
// value they show; what a text leaves open to the session's settings is
// read by them, or refused naming the style when they cannot tell it.
TEST(PgDateStyle, ReadsEveryStyleOrRefusesNamingIt) {
  setenv("TZ", "UTC", 1);
  tzset();
  const struct {
    const char* Kind;
    const char* Text;
    const char16_t* DateStyle;
    const char16_t* TimeZone;
    const char* Want;  // the value in ISO's form, or "error: " and a part of the refusal
    bool Lag = false;
  } cases[] = {
      {"date", "12/01/0031", u"SQL, MDY", u"UTC", "0031-12-01"},
      {"date", "01/12/0031", u"SQL, DMY", u"UTC", "0031-12-01"},
      {"date", "03/05/0012", u"SQL, YMD", u"UTC", "0012-03-05"},
      {"date", "12-01-0031", u"Postgres, MDY", u"UTC", "0031-12-01"},
      {"date", "01-12-0031", u"Postgres, DMY", u"UTC", "0031-12-01"},
      {"date", "01.12.0031", u"German, MDY", u"UTC", "0031-12-01"},
      {"date", "15/03/0044 BC", u"SQL, DMY", u"UTC", "0044-03-15 BC"},
      {"date", "15.03.0044 BC", u"German, DMY", u"UTC", "0044-03-15 BC"},
      {"date", "infinity", u"SQL, DMY", u"UTC", "+inf"},
      {"date", "-infinity", u"Postgres, DMY", u"UTC", "-inf"},
      // Forms that say everything read under any report (one that lags too).
      {"date", "0031-12-01", u"SQL, DMY", u"UTC", "0031-12-01", true},
      {"date", "01.12.0031", u"ISO, MDY", u"UTC", "0031-12-01", true},
      // The order is the session's: a style other than the text's, none
      // reported, or a report that may lag cannot give it.
      {"date", "01/12/0031", u"ISO, DMY", u"UTC", "error: SQL style: its order of day and month"},
      {"date", "01/12/0031", u"ISO, DMY", u"UTC", "error: reports DateStyle \"ISO, DMY\""},
      {"date", "01-12-0031", u"SQL, DMY", u"UTC", "error: Postgres style"},
      {"date", "01/12/0031", u"", u"", "error: does not report its DateStyle"},
      {"date", "01/12/0031", u"SQL, XYZ", u"UTC", "error: reports DateStyle \"SQL, XYZ\""},
      {"date", "01/12/0031", u"SQL, DMY", u"UTC", "error: same text", true},
      {"date", "31/12/2024", u"SQL, MDY", u"UTC", "error: Month is out of range (DateStyle \"SQL, MDY\")"},
      {"date", "12/01/031", u"SQL, MDY", u"UTC", "error: Invalid DATE string (DateStyle \"SQL, MDY\")"},
      {"date", "12/01/0031 BC x", u"SQL, MDY", u"UTC", "error: Invalid DATE string"},
      {"date", "12/01/0031 00:00:00", u"SQL, MDY", u"UTC", "error: Invalid DATE string"},
      {"date", "12 01 0031", u"SQL, MDY", u"UTC", "error: Invalid DATE string"},
      {"timestamp", "03/05/0012 01:02:03.5", u"SQL, MDY", u"UTC", "0012-03-05 01:02:03.500000"},
      {"timestamp", "05/03/0012 01:02:03.123456", u"SQL, DMY", u"UTC", "0012-03-05 01:02:03.123456"},
      {"timestamp", "Mon Mar 05 01:02:03.5 0012", u"Postgres, MDY", u"UTC", "0012-03-05 01:02:03.500000"},
      {"timestamp", "Mon 05 Mar 01:02:03.5 0012", u"Postgres, DMY", u"UTC", "0012-03-05 01:02:03.500000"},
      {"timestamp", "Mon 05 Mar 01:02:03 0012", u"SQL, MDY", u"UTC", "0012-03-05 01:02:03.000000", true},
      {"timestamp", "05.03.0012 01:02:03.5", u"German, DMY", u"UTC", "0012-03-05 01:02:03.500000"},
      {"timestamp", "Tue Jan 01 10:00:00 0044 BC", u"Postgres, MDY", u"UTC", "0044-01-01 10:00:00.000000 BC"},
      {"timestamp", "infinity", u"German, DMY", u"UTC", "infinity"},
      {"timestamp", "Tue Mar 05 01:02:03 0012", u"Postgres, MDY", u"UTC", "error: Invalid TIMESTAMP string"},
      {"timestamp", "03/05/0012 01:02:03.1234567", u"SQL, MDY", u"UTC", "error: Invalid TIMESTAMP string"},
      {"timestamp", "03-05-0012 01:02:03", u"Postgres, MDY", u"UTC", "error: Invalid TIMESTAMP string"},
      {"timestamp", "03/05/0012", u"SQL, MDY", u"UTC", "error: Invalid TIMESTAMP string"},
      {"timestamp", "03/05/0012 01:02:03 UTC", u"SQL, MDY", u"UTC", "error: Invalid TIMESTAMP string"},
      // A timestamptz outside ISO: the session's zone has one offset, which
      // an abbreviation stands for and a written offset must be.
      {"timestamptz", "06/01/2024 09:00:00 UTC", u"SQL, MDY", u"UTC+3", "2024-06-01 12:00:00.000000"},
      {"timestamptz", "06/01/2024 07:00:00-05", u"SQL, MDY", u"Etc/GMT+5", "2024-06-01 12:00:00.000000"},
      {"timestamptz", "01.06.2024 17:30:00.25 +05:30", u"German, DMY", u"<+05:30>-05:30", "2024-06-01 12:00:00.250000"},
      {"timestamptz", "Sat Jun 01 07:00:00 2024 -05", u"Postgres, MDY", u"Etc/GMT+5", "2024-06-01 12:00:00.000000"},
      {"timestamptz", "Sat 01 Jun 12:00:00 2024 UTC", u"Postgres, DMY", u"Etc/UTC", "2024-06-01 12:00:00.000000"},
      {"timestamptz", "01/01/0044 10:00:00 UTC BC", u"SQL, DMY", u"UTC", "0044-01-01 10:00:00.000000 BC"},
      {"timestamptz", "2024-06-01 14:00:00+02", u"SQL, MDY", u"Europe/Berlin", "2024-06-01 12:00:00.000000"},
      {"timestamptz", "06/01/2024 14:00:00 CEST", u"SQL, MDY", u"Europe/Berlin",
       "error: its zone CEST does not give its offset, and the session's TimeZone \"Europe/Berlin\" has no one fixed "
       "offset"},
      {"timestamptz", "06/01/2024 14:00:00 CEST", u"SQL, MDY", u"Europe/Berlin", "error: SQL style"},
      {"timestamptz", "01.06.2024 09:00:00 -03", u"German, DMY", u"America/Sao_Paulo", "error: German style"},
      {"timestamptz", "06/01/2024 09:00:00 UTC", u"SQL, MDY", u"", "error: TimeZone is not reported"},
      {"timestamptz", "06/01/2024 17:00:00 +03", u"SQL, MDY", u"<+03>-05", "error: is not the offset"},
      {"timestamptz", "06/01/2024 09:00:00 UTC", u"SQL, MDY", u"UTC+3", "error: same text", true},
      {"timestamptz", "Sat Jun 01 07:00:00 2024 -05", u"Postgres, MDY", u"Etc/GMT+5", "error: same text", true},
      {"timestamptz", "06/01/2024 09:00:00 U C", u"SQL, MDY", u"UTC+3", "error: Invalid TIMESTAMP string"},
      {"timestamptz", "06/01/2024 09:00:00 ", u"SQL, MDY", u"UTC+3", "error: Invalid TIMESTAMP string"},
  };
  for (const auto& c : cases) {
    TPgDateOutput o = PgDateOutput(c.DateStyle, c.TimeZone);
    o.ReportsMayLag = c.Lag;
    const std::string got = Read(c.Kind, c.Text, o);
    const std::string where =
        std::string(c.Kind) + " '" + c.Text + "' under " + Utf16ToUtf8(c.DateStyle) + (c.Lag ? " (lagging)" : "");
    if (std::string(c.Want).rfind("error: ", 0) == 0) {
      EXPECT_NE(got.find(c.Want + 7), std::string::npos) << where << ": " << got;
      // A refusal names the style the session reports once.
      const std::string named = "DateStyle \"" + Utf16ToUtf8(c.DateStyle) + "\"";
      EXPECT_EQ(got.find(named), got.rfind(named)) << where << ": " << got;
    } else {
      EXPECT_EQ(got, c.Want) << where;
    }
  }
  unsetenv("TZ");
  tzset();
}
