// TDateTime (days since 1899-12-30, time as the fraction) and its calendar
// helpers, plus the local-time conversions of the platform's time zone.
#pragma once

#include <cstdint>

namespace kw {

using TDateTime = double;

constexpr double MSecsPerDay = 86400000.0;
constexpr int64_t DateDelta = 693594;  // 1899-12-30 counted from 0001-01-01 as day 1

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
// Proleptic Gregorian calendar, year 1..9999; false when out of range.
bool TryEncodeDate(int year, int month, int day, TDateTime& date);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& time);
TDateTime EncodeDate(int year, int month, int day);  // EConvertError when invalid
TDateTime EncodeTime(int hour, int minute, int second, int msec);
void DecodeDate(TDateTime date, int& year, int& month, int& day);
void DecodeTime(TDateTime time, int& hour, int& minute, int& second, int& msec);
// Day of week 1 (Sunday) .. 7.
int DayOfWeek(TDateTime date);

// Offset of local time from UTC at the given local date-time, in seconds
// (the platform's time zone, TZ).
int64_t LocalUtcOffsetSeconds(TDateTime localDateTime);
TDateTime UtcToLocal(TDateTime utc);
TDateTime LocalToUtc(TDateTime local);
TDateTime Now();

}  // namespace kw
