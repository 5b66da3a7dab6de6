// SQL timestamp comparison, UTC conversion of timestamps with an offset,
// formatting with a date/time format string, and the checked conversion of
// a day-and-millisecond time stamp.
#pragma once

#include <cstdint>

#include "Platform/FormatSettings.h"
#include "Platform/SQLTimeStamp.h"
#include "Platform/SysUtils.h"

namespace kw {

// -1, 0 or 1 in date order (years before 1 sort first).
int32_t CompareSQLTimeStamp(const TSQLTimeStamp& a, const TSQLTimeStamp& b) noexcept;
// Sign of the difference of the two instants (both taken to UTC).
int32_t CompareSQLTimeStampOffset(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b);
// The UTC form. The offset's sign is TimeZoneHour's; with TimeZoneHour 0
// it is TimeZoneMinute's. EConvertError for an invalid date.
TSQLTimeStamp TimeStampOffsetToUtc(const TSQLTimeStampOffset& ts);
// Formats with the run-time's date/time format letters (empty means "C").
UString FormatSQLTimeStamp(UStringView format, const TSQLTimeStamp& ts,
                           const TFormatSettings& settings = FormatSettings());
// The AM/PM element ("AM/PM", "A/P" or "AMPM", any case) at the start of a
// format's rest, written for the hour; returns the letters it takes (0: none).
size_t FormatAmPmElement(UStringView rest, int hour, const TFormatSettings& settings, UString& out);
// True when an AM/PM element comes before the next hour letter (the hours
// are then on the 12-hour clock).
bool TwelveHourClockAhead(UStringView rest);
// EConvertError "'%d.%d' is not a valid timestamp" (Date, Time) unless
// 0 <= Time < one day and Date >= 1.
double TimeStampToDateTimeChecked(const TTimeStamp& ts);

}  // namespace kw
