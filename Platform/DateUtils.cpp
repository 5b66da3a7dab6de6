/*
 * Converts between calendar fields and TDateTime doubles, whose integer part counts days from
 * 1899-12-30 and whose fraction is the time of day. Encoding builds a day count from 0001-01-01.
 * Decoding splits that count into 400-year, 100-year, 4-year and one-year spans. The local-time
 * functions go through the C library's mktime and localtime_r and take the offset from tm_gmtoff.
 */
#include "Platform/DateUtils.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "Platform/SysUtils.h"

namespace kw {

bool IsLeapYear(int year) { return (year % 4 == 0) && ((year % 100 != 0) || (year % 400 == 0)); }

int DaysInMonth(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  // Month 0 or 13 gives 0, which makes TryEncodeDate refuse any day.
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Days from 0001-01-01 (day 0) to the given date.
static int64_t DaysFromCivil(int year, int month, int day) {
  int64_t y = year - 1;
  // Days in the whole years before `year`: 365 each, plus one per Gregorian leap year. For year
  // 2000, y = 1999 gives 729635 + 499 - 19 + 4 = 730119.
  int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  return days + day - 1;
}

bool TryEncodeDate(int year, int month, int day, TDateTime& date) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  // The shift puts 1899-12-30 at 0: DaysFromCivil gives 693593 for it, and 693593 + 1 - 693594 =
  // 0.
  date = static_cast<double>(DaysFromCivil(year, month, day) + 1 - DateDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& time) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
    return false;
  // The time is a fraction of a day: 12:00:00.000 is 43200000 / 86400000 = 0.5.
  time = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime d;
  if (!TryEncodeDate(year, month, day, d)) throw EConvertError("Invalid argument to date encode");
  return d;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime t;
  if (!TryEncodeTime(hour, minute, second, msec, t)) throw EConvertError("Invalid argument to time encode");
  return t;
}

void DecodeDate(TDateTime date, int& year, int& month, int& day) {
  // Undoes the shift in TryEncodeDate, so date 0 gives n = 693593. Dates before 0001-01-01 or
  // after 9999-12-31 decode as all zeros.
  int64_t n = static_cast<int64_t>(std::trunc(date)) + DateDelta - 1;  // days since 0001-01-01
  if (n < 0 || n >= DaysFromCivil(10000, 1, 1)) {
    year = month = day = 0;
    return;
  }
  // 400-year cycles of 146097 days, then centuries, 4-year groups, years.
  int64_t y = 1;
  y += 400 * (n / 146097);
  n %= 146097;
  int64_t c = n / 36524;
  // The last day of a 400-year cycle (n = 146096) would give century 4. Clamped to 3, it leaves n
  // = 36524, so it becomes day 366 of the cycle's final leap year.
  if (c == 4) c = 3;
  y += 100 * c;
  n -= c * 36524;
  y += 4 * (n / 1461);
  n %= 1461;
  int64_t yy = n / 365;
  // In the same way, day 366 of a leap year (n = 1460) would give yy = 4. Clamping to 3 keeps it
  // as n = 365, the leap day's place in the fourth year.
  if (yy == 4) yy = 3;
  y += yy;
  n -= yy * 365;
  year = static_cast<int>(y);
  // Days of the year before each month (and the year's length), ordinary
  // and leap years.
  static constexpr int16_t kBefore[2][13] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
                                             {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};
  const int16_t* before = kBefore[IsLeapYear(year) ? 1 : 0];
  month = 1;
  while (n >= before[month]) ++month;
  day = static_cast<int>(n - before[month - 1]) + 1;
}

void DecodeTime(TDateTime time, int& hour, int& minute, int& second, int& msec) {
  // The absolute value is used because dates before 1899-12-30 carry the time as a negative
  // fraction. TryStrToDateTimeIso builds them by subtraction.
  double frac = std::fabs(time - std::trunc(time));
  int64_t ms = static_cast<int64_t>(std::llround(frac * MSecsPerDay));
  // Rounding can reach a full day, for example with a fraction of 0.9999999999. That case is held
  // at 23:59:59.999 so it does not roll into the next day.
  if (ms >= static_cast<int64_t>(MSecsPerDay)) ms = static_cast<int64_t>(MSecsPerDay) - 1;
  hour = static_cast<int>(ms / 3600000);
  minute = static_cast<int>(ms / 60000 % 60);
  second = static_cast<int>(ms / 1000 % 60);
  msec = static_cast<int>(ms % 1000);
}

int DayOfWeek(TDateTime date) {
  int64_t d = static_cast<int64_t>(std::trunc(date));
  // 1899-12-30 was a Saturday (7).
  int64_t r = ((d + 6) % 7 + 7) % 7;  // 0 = Sunday
  return static_cast<int>(r) + 1;
}

static constexpr double UnixEpoch = 25569.0;  // 1970-01-01 as TDateTime

int64_t LocalUtcOffsetSeconds(TDateTime localDateTime) {
  int y, mo, d, h, mi, s, ms;
  DecodeDate(localDateTime, y, mo, d);
  DecodeTime(localDateTime, h, mi, s, ms);
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime decide whether summer time applies at that local moment. A time that mktime
  // cannot represent gives an offset of 0.
  tm.tm_isdst = -1;
  std::time_t t = mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return 0;
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}

TDateTime UtcToLocal(TDateTime utc) {
  // floor, not truncation, so an instant before 1970 lands in the second that contains it.
  double secs = std::floor((utc - UnixEpoch) * 86400.0);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm local{};
  // When localtime_r fails, the value is returned unchanged.
  if (!localtime_r(&t, &local)) return utc;
  return utc + static_cast<double>(local.tm_gmtoff) / 86400.0;
}

TDateTime LocalToUtc(TDateTime local) { return local - static_cast<double>(LocalUtcOffsetSeconds(local)) / 86400.0; }

TDateTime Now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Milliseconds since 1970 are turned into days, added to the 1970 epoch, and then moved to local
  // time.
  return UtcToLocal(UnixEpoch + static_cast<double>(ms) / MSecsPerDay);
}

}  // namespace kw
