/*
 * Converts PostgreSQL dates, times and timestamps between several forms: days counted from
 * 2000-01-01 plus microseconds of the day (ticks), 64-bit microseconds since 2000-01-01, double
 * date-time records counting days from 1899-12-30, SQL timestamp records, and text. A Julian-day
 * calendar encodes and decodes dates. The C library's localtime_r supplies local offsets. A
 * formatter driven by letter runs writes text, and a templated parser reads it either in the
 * server's fixed layout or by the locale's FormatSettings. TPgTimeStamp, TPgDate and TPgTime route
 * their getters and setters through these shared functions, with infinities carried as sentinel
 * tick or day values.
 */
#include "PostgreSql/Values/PgDateTime.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string>

#include "Common/Runtime/CRTimeStamp.h"
#include "Platform/DateUtils.h"
#include "Platform/FormatSettings.h"

namespace kw {

namespace {

[[noreturn]] void RaiseRange() { throw EConvertError("Value is either too large or too small for PgTimeStamp"); }

// Division rounding toward negative infinity, so times before 2000-01-01 split into a negative day
// and a non-negative remainder: FloorDiv(-1, 10) is -1 where plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) noexcept { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Unix seconds of 2000-01-01 are 10957 × 86400; local offsets are looked up by Unix time.
constexpr int64_t kUnixEpochDays = 10957;  // 1970-01-01 to 2000-01-01
constexpr int64_t kSecondsPerDay = 86400;

// The zone's offset (seconds east) in force at a UTC instant.
int32_t OffsetAtInstant(int64_t unixSeconds) {
  // The offset comes from the C library's local zone (TZ); when localtime_r fails it is taken as
  // 0.
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return int32_t(tm.tm_gmtoff);
}

// Wall time seconds as if it were UTC.
int64_t WallSeconds(int32_t days, int64_t ticks) {
  // Example: day 0 at 00:00:00.5 gives 946684800, the half second floored away.
  return (int64_t(days) + kUnixEpochDays) * kSecondsPerDay + FloorDiv(ticks, PgTicksPerSecond);
}

// Half-open range: PgEndTimeStampTicks itself is outside.
bool InTimeStampRange(int64_t micros) { return micros >= PgMinTimeStampTicks && micros < PgEndTimeStampTicks; }

// Microseconds since 2000-01-01 (near the server's range) as day and time.
void SplitTicks(int64_t micros, int32_t& days, int64_t& ticks) {
  // Flooring keeps ticks within [0, one day): -1 microsecond becomes day -1 with a day's ticks
  // less one.
  const int64_t d = FloorDiv(micros, PgTicksPerDay);
  days = int32_t(d);
  ticks = micros - d * PgTicksPerDay;
}

}  // namespace

// ---- calendar

namespace {

// PgEncodeDate with the range starting on 4714-11-<firstDay> BC.
int32_t EncodeDateFrom(int32_t year, int32_t month, int32_t day, int32_t firstDay) {
  int64_t y = year;
  if (y < 0) ++y;  // astronomical numbering: 1 BC is year 0
  // With firstDay 24 the range starts at 4714-11-24 BC; firstDay 23 lets a zoned or carried value
  // start one day earlier. Years from 5874898 on are refused too.
  if (!(y > -4713 || (y == -4713 && (month == 12 || (month == 11 && day >= firstDay)))) || y >= 5874898) RaiseRange();
  if (month < 1 || month > 12) throw EConvertError("Month is out of range");
  // Leap test on the astronomical year, so 1 BC (year 0) and 5 BC (year -4) are leap years.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int dim = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > dim) throw EConvertError("Day is out of range");
  int64_t m, yy;
  // March-based year: January and February count as months 13 and 14 of the previous year, so the
  // leap day falls at that year's end.
  if (month > 2) {
    m = month + 1;
    yy = y + 4800;
  } else {
    m = month + 13;
    yy = y + 4799;
  }
  int64_t c = yy / 100;
  // Julian day number. For 2000-01-01: m 14, yy 6799, c 67, julian 2451545, so day 0 once 2451545
  // is subtracted.
  int64_t julian = yy * 365 - 32167 + yy / 4 - c + c / 4 + 7834 * m / 256 + day;
  return int32_t(julian - 2451545);
}

}  // namespace

int32_t PgEncodeDate(int32_t year, int32_t month, int32_t day) { return EncodeDateFrom(year, month, day, 24); }

void PgDecodeDate(int32_t days, int32_t& year, int32_t& month, int32_t& day) {
  // Days more than one before PgJulianEpochDays are refused.
  if (days < PgJulianEpochDays - 1) RaiseRange();
  // Reverses EncodeDateFrom by splitting the Julian day number into four-century and four-year
  // cycles, then the month and day within the March-based year; day 0 decodes to 2000-01-01.
  int64_t julian = int64_t(days) + 2451545 + 32044;
  int64_t quad = julian / 146097;
  int64_t extra = (julian - quad * 146097) * 4 + 3;
  julian += 60 + quad * 3 + extra / 146097;
  quad = julian / 1461;
  julian -= quad * 1461;
  int64_t y = julian * 4 / 1461;
  julian = ((y != 0) ? ((julian + 305) % 365) : ((julian + 306) % 366)) + 123;
  y += quad * 4;
  int64_t yr = y - 4800;
  quad = julian * 2141 / 65536;
  day = int32_t(julian - 7834 * quad / 256);
  month = int32_t((quad + 10) % 12 + 1);
  // No year 0 on output: astronomical 0 becomes -1 (1 BC), -1 becomes -2.
  if (yr < 1) --yr;
  year = int32_t(yr);
}

int64_t PgEncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t microsecond) {
  // Every field is range-checked, so 24:00:00 cannot be built here. Example: 13:45:00.500000 gives
  // 49,500,500,000 ticks.
  if (hour < 0 || hour > 23) throw EConvertError("Hour is out of range");
  if (minute < 0 || minute > 59) throw EConvertError("Minute is out of range");
  if (second < 0 || second > 59) throw EConvertError("Second is out of range");
  if (microsecond < 0 || microsecond > 999999) throw EConvertError("Microsecond is out of range");
  return ((int64_t(hour) * 60 + minute) * 60 + second) * PgTicksPerSecond + microsecond;
}

void PgDecodeTime(int64_t ticks, int32_t& hour, int32_t& minute, int32_t& second, int32_t& microsecond) {
  // No range check: PgTicksPerDay decodes as 24:00:00.0.
  hour = int32_t(ticks / 3600000000LL);
  minute = int32_t(ticks % 3600000000LL / 60000000);
  second = int32_t(ticks % 60000000 / PgTicksPerSecond);
  microsecond = int32_t(ticks % PgTicksPerSecond);
}

int32_t PgDayOfWeek(int32_t days) {
  // Returns 1 for Sunday to 7 for Saturday. Day 0, 2000-01-01, was a Saturday: (-1 mod 7) + 1 = 7.
  int64_t r = (int64_t(days) - 1) % 7;
  if (r < 0) r += 7;
  return int32_t(r) + 1;
}

// ---- local time

int32_t LocalUtcOffsetAt(int32_t days, int64_t ticks) {
  // Finds the offset of a local wall time by probing instants: a wall time w with offset o is
  // consistent when the instant w - o has offset o.
  const int64_t w = WallSeconds(days, ticks);
  // The offsets a day before and after: at most one change lies between.
  const int32_t before = OffsetAtInstant(w - kSecondsPerDay);
  const int32_t after = OffsetAtInstant(w + kSecondsPerDay);
  // Example: +1 in winter, +2 in summer, clocks skipping from 02:00 to 03:00. For wall 02:30,
  // before is +1 and after +2; w - after is 00:30 UTC, still +1, so the gap resolves to +1.
  const bool beforeFits = OffsetAtInstant(w - before) == before;
  // No change within a day either side: before normally fits; otherwise the offset at the instant
  // w - before is used.
  if (before == after) return beforeFits ? before : OffsetAtInstant(w - before);
  const bool afterFits = OffsetAtInstant(w - after) == after;
  if (afterFits) return after;  // after a change, or ambiguous: the later offset
  return before;                // valid before the change, or inside a gap
}

// Takes a date-time record. A year-1899 date, such as the record's day 0, is looked up at
// 1999-12-30 instead.
int32_t GetUtcOffsetSeconds(double dateTime) {
  int32_t days;
  int64_t ticks;
  TPgTimeStamp::FromDateTime(dateTime, days, ticks);
  int32_t y, m, d;
  PgDecodeDate(days, y, m, d);
  if (y == 1899) days = PgEncodeDate(1999, 12, 30);
  return LocalUtcOffsetAt(days, ticks);
}

// Adds two records whose negative values keep a forward fraction. a's fraction counts forward; b's
// keeps its sign. Example: -1.25 (day -1, 06:00) plus -0.5 gives d -1 and f -0.25, borrowed to d
// -2 and f 0.75, hence -2.75 (day -2, 18:00).
double DateTimeAdd(double a, double b) {
  double d = std::trunc(a) + std::trunc(b);
  double f = std::fabs(a - std::trunc(a)) + (b - std::trunc(b));
  if (f < 0) {
    d -= 1;
    f += 1;
  } else if (f >= 1) {
    d += 1;
    f -= 1;
  }
  return d < 0 ? d - f : d + f;
}

// Example: ticks of 01:00 plus -2 hours gives carry -1 and ticks of 23:00 on the day before.
void AddTicks(int32_t& days, int64_t& ticks, int64_t delta) {
  int64_t t = ticks + delta;
  int64_t carry = FloorDiv(t, PgTicksPerDay);
  days = int32_t(int64_t(days) + carry);
  ticks = t - carry * PgTicksPerDay;
}

int64_t PgTimeStampTicks(int32_t days, int64_t ticks) {
  // Checked before multiplying: further days overflow 64 bits.
  if (days < PgJulianEpochDays - 1 || days > PgEndTimeStampTicks / PgTicksPerDay) RaiseRange();
  int64_t v;
  // __builtin_add_overflow catches the sum wrapping before the range test runs.
  if (__builtin_add_overflow(int64_t(days) * PgTicksPerDay, ticks, &v) || v < PgMinTimeStampTicks ||
      v >= PgEndTimeStampTicks)
    RaiseRange();
  return v;
}

void UtcTicksToLocal(int64_t utcTicks, int32_t& days, int64_t& ticks) {
  if (!InTimeStampRange(utcTicks)) RaiseRange();
  // Unix seconds of the instant, floored, for the offset lookup; the offset is then added in whole
  // seconds.
  int64_t instant = FloorDiv(utcTicks, PgTicksPerSecond) + kUnixEpochDays * kSecondsPerDay;
  SplitTicks(utcTicks + int64_t(OffsetAtInstant(instant)) * PgTicksPerSecond, days, ticks);
}

void PgSplitTimeStampTicks(int64_t micros, int32_t& days, int64_t& ticks) {
  if (!InTimeStampRange(micros)) RaiseRange();
  SplitTicks(micros, days, ticks);
}

int64_t PgSecondsToTicks(double seconds) {
  // Infinite seconds map to the infinite tick sentinels rather than raising.
  if (std::isinf(seconds)) return seconds > 0 ? PgInfinityTicks : PgNegInfinityTicks;
  const double micros = std::round(seconds * double(PgTicksPerSecond));
  // Both ends are doubles exactly; NaN fails the test too.
  if (!(micros >= double(PgMinTimeStampTicks) && micros < double(PgEndTimeStampTicks))) RaiseRange();
  return int64_t(micros);
}

// Reads the record as UTC, moves it to local time through the range-checked tick count, and
// returns a record again.
double UtcToLocalDateTime(double dateTime) {
  int32_t days;
  int64_t ticks;
  TPgTimeStamp::FromDateTime(dateTime, days, ticks);
  UtcTicksToLocal(PgTimeStampTicks(days, ticks), days, ticks);
  return PgTimeStampToRecord(days, ticks);
}

// Local wall time to UTC: the local offset at that wall time, as LocalUtcOffsetAt picks it in gaps
// and overlaps, is subtracted.
void LocalToUtcTimeStamp(int32_t& days, int64_t& ticks) {
  AddTicks(days, ticks, -int64_t(LocalUtcOffsetAt(days, ticks)) * PgTicksPerSecond);
}

// ---- record values

namespace {

// Days since 1899-12-30 and milliseconds of the day as a date-time value.
// Before 1899-12-30 the fraction still counts forward within the day.
double RecordDateTime(int64_t day, int64_t ms) {
  // Example: day -1 with 21,600,000 ms (06:00) gives -1.25.
  const double f = double(ms) / 86400000.0;
  return day < 0 ? double(day) - f : double(day) + f;
}

// The whole milliseconds of a time of day (ticks 0 or more).
int64_t CutToMilliseconds(int64_t ticks) { return int64_t(uint64_t(ticks) / 1000); }

// A time of day the record holds: the server's end of the day (24:00:00)
// is its last one, as the infinities are its limits, so written back it
// stays at the end of the day.
int64_t RecordTimeOfDay(int64_t ticks) { return std::min(ticks, PgTicksPerDay - 1); }

[[noreturn]] void RaiseOutOfRecordRange(int32_t days, int64_t ticks) {
  // Fixed field layout, though the formatter still turns ':' into the locale's time separator.
  UString text = TCustomPgTimeStamp::ConvertToString(days, ticks, false, 0, u"YYYY-MM-DD HH:NN:SS.ZZZZZZ");
  throw EConvertError("Value " + Utf16ToUtf8(text) + " is outside the date-time range 0001-01-01 to 9999-12-31");
}

}  // namespace

double PgTimeStampToRecord(int32_t days, int64_t ticks) {
  // Infinities clamp to the record's ends instead of raising; other values outside
  // PgFirstDays..PgLastDays raise.
  if (ticks == PgInfinityTicks) return PgMaxDateTime;
  if (ticks == PgNegInfinityTicks) return PgMinDateTime;
  if (days < PgFirstDays || days > PgLastDays) RaiseOutOfRecordRange(days, ticks);
  // Microseconds are truncated to milliseconds, not rounded: 12:00:00.000999 stays 12:00:00.000.
  return RecordDateTime(int64_t(days) + PgDateTimeEpoch, CutToMilliseconds(ticks));
}

double PgDateToRecord(int32_t days) {
  // A positive infinite date maps to PgMaxDate; a negative one to PgMinDateTime.
  if (days == PgInfinityDays) return PgMaxDate;
  if (days == PgNegInfinityDays) return PgMinDateTime;
  return PgTimeStampToRecord(days, 0);
}

double PgRoundRecordTime(double value, int32_t digits, bool timeOfDay) {
  // Values that are not finite, beyond ±1e7 days, or with digits outside 0..5 come back unchanged.
  if (!std::isfinite(value) || std::fabs(value) > 1e7 || digits < 0 || digits > 5) return value;
  // The record counts milliseconds: the value's own (nearest), then rounded
  // to the digits in whole numbers.
  int64_t unit = 1;  // milliseconds of the last digit kept
  // unit: digits 0 gives 1000, 1 gives 100, 2 gives 10, and 3 to 5 give 1, since the record keeps
  // no more than milliseconds.
  for (int32_t k = digits; k < 3; ++k) unit *= 10;
  const double whole = std::trunc(value);
  int64_t day = int64_t(whole);
  // The fraction counts forward even for negative records, so its absolute value is used.
  int64_t ms = std::llround(std::fabs(value - whole) * 86400000.0);
  // Example, digits 0 on 12:00:00.5: ms is 43,200,500 and rest is 500, exactly half a unit. It
  // rounds up to 12:00:01 for a time of day or a record at or after 2000-01-01, and down to
  // 12:00:00 before that, where the count since 2000 is negative.
  const int64_t rest = ms % unit;
  ms -= rest;
  // The server rounds the microseconds since 2000-01-01 half away from zero.
  if (2 * rest > unit || (2 * rest == unit && (timeOfDay || value >= PgDateTimeEpoch))) ms += unit;
  // A carried day: a timestamp moves to the next day. On the last allowed day it stays at the
  // day's last whole unit (23:59:59 for digits 0). A time of day keeps 86,400,000 ms, i.e.
  // 24:00:00.
  if (ms >= 86400000 && !timeOfDay) {
    if (day < int64_t(PgLastDays) + PgDateTimeEpoch) {
      ++day;
      ms -= 86400000;
    } else {
      ms = 86399999 / unit * unit;
    }
  }
  return RecordDateTime(day, ms);
}

// ---- the value objects

void TCustomPgTimeStamp::SetDays(int32_t value) noexcept {
  if (value == FDays) return;
  FDays = value;
  FIsNull = false;
}

void TCustomPgTimeStamp::SetTicks(int64_t value) noexcept {
  if (value == FTicks) return;
  FTicks = value;
  FIsNull = false;
}

void TCustomPgTimeStamp::SetIsPosInfinity(bool value) noexcept {
  // Both infinities live in FTicks. true stores the sentinel with days 0; false resets to day 0 at
  // midnight (2000-01-01). Either way the value becomes non-null.
  FDays = 0;
  FTicks = value ? PgInfinityTicks : 0;
  FIsNull = false;
}

void TCustomPgTimeStamp::SetIsNegInfinity(bool value) noexcept {
  FDays = 0;
  FTicks = value ? PgNegInfinityTicks : 0;
  FIsNull = false;
}

// Base setters only clear the null flag; each subclass calls them first, then parses into its
// fields.
void TCustomPgTimeStamp::SetAsString(UStringView) { FIsNull = false; }
void TCustomPgTimeStamp::SetAsDateTime(double) { FIsNull = false; }
void TCustomPgTimeStamp::SetAsSQLTimeStamp(const TSQLTimeStamp&) { FIsNull = false; }

int32_t TCustomPgTimeStamp::GetTimeZoneOffset() {
  // Only a zoned, finite value has an offset: the local zone's offset at its stored wall time.
  if (!FHasTimeZone || IsInfinity()) return 0;
  return LocalUtcOffsetAt(FDays, FTicks);
}

void TCustomPgTimeStamp::Assign(TCustomPgTimeStamp* source) {
  FDays = source->FDays;
  FTicks = source->FTicks;
  FHasTimeZone = source->FHasTimeZone;
  FIsNull = source->FIsNull;
}

void TCustomPgTimeStamp::DecodeDate(int32_t& year, int32_t& month, int32_t& day) const {
  PgDecodeDate(FDays, year, month, day);
}

void TCustomPgTimeStamp::DecodeTime(int32_t& hour, int32_t& minute, int32_t& second, int32_t& microsecond) const {
  PgDecodeTime(FTicks, hour, minute, second, microsecond);
}

void TCustomPgTimeStamp::DecodeDateTime(int32_t& year, int32_t& month, int32_t& day, int32_t& hour, int32_t& minute,
                                        int32_t& second, int32_t& microsecond) const {
  DecodeDate(year, month, day);
  DecodeTime(hour, minute, second, microsecond);
}

void TCustomPgTimeStamp::EncodeDate(int32_t year, int32_t month, int32_t day) {
  FDays = PgEncodeDate(year, month, day);
}

void TCustomPgTimeStamp::EncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t microsecond) {
  FTicks = PgEncodeTime(hour, minute, second, microsecond);
}

void TCustomPgTimeStamp::EncodeDateTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                                        int32_t second, int32_t microsecond) {
  EncodeDate(year, month, day);
  EncodeTime(hour, minute, second, microsecond);
}

// ---- the formatter

namespace {

// Writes days and ticks by a format of letter runs (D, M, Y, H, N, S, Z, A, C, T), decoding date
// and time lazily, only when a field needs them.
class TPgDateTimeFormatter {
public:
  TPgDateTimeFormatter(int32_t days, int64_t ticks) : FDays(days), FTicks(ticks) {}

  void Format(UStringView fmt, int level);
  UString& Out() { return FOut; }
  bool DateDecoded() const { return FHaveDate; }
  int32_t Year() const { return FYear; }

private:
  void Date() {
    if (!FHaveDate) {
      PgDecodeDate(FDays, FYear, FMonth, FDay);
      FHaveDate = true;
    }
  }
  void Time() {
    if (!FHaveTime) {
      PgDecodeTime(FTicks, FHour, FMinute, FSecond, FMicro);
      FHaveTime = true;
    }
  }
  // Digits are built in reverse. The magnitude is taken as unsigned so the most negative value
  // cannot overflow. Zeros pad after the sign up to minDigits.
  void Number(int64_t v, int minDigits) {
    char16_t buf[24];
    int n = 0;
    uint64_t m = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
    do {
      buf[n++] = char16_t(u'0' + m % 10);
      m /= 10;
    } while (m);
    if (v < 0) FOut += u'-';
    for (int k = n; k < minDigits; ++k) FOut += u'0';
    while (n) FOut += buf[--n];
  }
  void Text(const char16_t* s) {
    if (s) FOut += s;
  }
  int32_t FDays;
  int64_t FTicks;
  UString FOut;
  // Once an AM/PM element has been written, every later hour is in 12-hour form.
  bool FHaveDate = false, FHaveTime = false, FAmPmWritten = false;
  int32_t FYear = 0, FMonth = 0, FDay = 0, FHour = 0, FMinute = 0, FSecond = 0, FMicro = 0;
};

void TPgDateTimeFormatter::Format(UStringView fmt, int level) {
  const TFormatSettings& fs = FormatSettings();
  // last holds the previous letter across separators, so in "hh:mm" the m reads as minutes.
  char16_t last = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    const char16_t ch = fmt[i];
    const bool lower = ch >= u'a' && ch <= u'z';
    if (!lower && !(ch >= u'A' && ch <= u'Z')) {
      ++i;
      // Quoted text is copied as is; an unclosed quote runs to the format's end.
      if (ch == u'"' || ch == u'\'') {
        size_t close = fmt.find(ch, i);
        size_t end = close == UStringView::npos ? fmt.size() : close;
        FOut.append(fmt.substr(i, end - i));
        i = end == fmt.size() ? end : end + 1;
      } else if (ch == u'/') {
        FOut += fs.DateSeparator;
      } else if (ch == u':') {
        FOut += fs.TimeSeparator;
      } else {
        FOut += ch;
      }
      continue;
    }
    // Letters match either case, but a run counts only the same case, so "Dd" is two runs of one.
    char16_t letter = lower ? char16_t(ch - 32) : ch;
    if (letter == u'M' && last == u'H') letter = u'N';
    last = letter;
    if (letter == u'A') {
      Time();
      // FormatAmPmElement returns how many characters it consumed, 0 when no AM/PM element starts
      // here; then the letter itself is written.
      if (size_t n = FormatAmPmElement(fmt.substr(i), FHour, fs, FOut)) {
        FAmPmWritten = true;
        i += n;
      } else {
        FOut += ch;
        ++i;
      }
      continue;
    }
    size_t run = 1;
    while (i + run < fmt.size() && fmt[i + run] == ch) ++run;
    // Runs are capped at 64 so padding widths stay bounded.
    const int count = int(std::min<size_t>(run, 64));
    switch (letter) {
      case u'C':
        // level caps nesting at two, so locale formats that themselves name C, T or DDDDD cannot
        // recurse without end.
        if (level < 2) {
          Format(fs.ShortDateFormat, level + 1);
          FOut += u' ';
          Format(fs.LongTimeFormat, level + 1);
        }
        break;
      case u'D':
        Date();
        // d or dd: number; ddd or dddd: day names indexed Sunday first via PgDayOfWeek; ddddd:
        // short date format; longer runs: long date format.
        if (count <= 2)
          Number(FDay, count);
        else if (count == 3)
          Text(fs.ShortDayNames[PgDayOfWeek(FDays) - 1]);
        else if (count == 4)
          Text(fs.LongDayNames[PgDayOfWeek(FDays) - 1]);
        else if (level < 2)
          Format(count == 5 ? fs.ShortDateFormat : fs.LongDateFormat, level + 1);
        break;
      case u'M':
        Date();
        // m or mm: number; mmm: short month name; longer runs: long month name.
        if (count <= 2)
          Number(FMonth, count);
        else
          Text(count == 3 ? fs.ShortMonthNames[FMonth - 1] : fs.LongMonthNames[FMonth - 1]);
        break;
      case u'N':
        Time();
        Number(FMinute, std::min(count, 2));
        break;
      case u'S':
        Time();
        Number(FSecond, std::min(count, 2));
        break;
      case u'H': {
        Time();
        int h = FHour;
        if (FAmPmWritten || TwelveHourClockAhead(fmt.substr(i + run))) {
          h %= 12;
          if (h == 0) h = 12;
        }
        Number(h, std::min(count, 2));
        break;
      }
      case u'Y':
        Date();
        // yy: last two digits; yyy or longer: at least four. Both use the absolute year;
        // ConvertToString adds " BC".
        if (count <= 2)
          Number(std::abs(int64_t(FYear)) % 100, 2);
        else
          Number(std::abs(int64_t(FYear)), 4);
        break;
      case u'Z':
        Time();
        // zzzz or longer writes six microsecond digits; z to zzz write milliseconds padded to the
        // run. 500,000 µs gives "500" for zzz and "500000" for zzzz.
        if (count >= 4)
          Number(FMicro, 6);
        else
          Number(FMicro / 1000, count);
        break;
      case u'T':
        // t: short time format; tt or longer: long time format.
        if (level < 2) Format(count == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat, level + 1);
        break;
      // Other letters are copied as the whole run.
      default: FOut.append(fmt.substr(i, run)); break;
    }
    i += run;
  }
}

}  // namespace

UString TCustomPgTimeStamp::ConvertToString(int32_t days, int64_t ticks, bool hasTimeZone, int32_t timeZoneOffset,
                                            UStringView format) {
  // Infinities skip the format entirely.
  if (ticks == PgInfinityTicks) return u"infinity";
  if (ticks == PgNegInfinityTicks) return u"-infinity";
  TPgDateTimeFormatter f(days, ticks);
  f.Out().reserve(128);
  // An empty format means "C": short date, a blank, then long time.
  f.Format(format.empty() ? UStringView(u"C") : format, 0);
  UString& out = f.Out();
  // The offset is appended as ±hh[:mm[:ss]] with the time separator. With ':', 19800 gives
  // "+05:30" and -3600 gives "-01"; a hundreds digit appears for 100 hours or more.
  if (hasTimeZone) {
    const char16_t sep = FormatSettings().TimeSeparator;
    int64_t a = std::abs(int64_t(timeZoneOffset));
    auto two = [&](int64_t v) {
      out += char16_t(u'0' + v / 10 % 10);
      out += char16_t(u'0' + v % 10);
    };
    out += timeZoneOffset < 0 ? u'-' : u'+';
    if (a / 3600 >= 100) out += char16_t(u'0' + a / 360000 % 10);
    two(a / 3600);
    if (a % 3600 != 0) {
      out += sep;
      two(a % 3600 / 60);
      if (a % 60 != 0) {
        out += sep;
        two(a % 60);
      }
    }
  }
  // BC is added only when the format decoded the date, so a time-only format gets none.
  if (f.DateDecoded() && f.Year() < 0) out += u" BC";
  return std::move(out);
}

// ---- the parser

namespace {

enum TDateOrder { doDMY, doMDY, doYMD };

// The order follows the first d, m, or y/e letter in ShortDateFormat; MDY when there is none.
TDateOrder LocaleDateOrder() {
  for (const char16_t* p = FormatSettings().ShortDateFormat; *p; ++p) {
    switch (*p) {
      case u'd':
      case u'D': return doDMY;
      case u'm':
      case u'M': return doMDY;
      case u'y':
      case u'Y':
      case u'e':
      case u'E': return doYMD;
      default: break;
    }
  }
  return doMDY;
}

// Two-digit years fall into the window of TwoDigitYearCenturyWindow years before now. Example: in
// 2024 with window 50 the threshold is 1974, so 30 becomes 2030 and 80 becomes 1980. A window of 0
// or less leaves the year as read.
int32_t CenturyWindowYear(int32_t year) {
  const int window = FormatSettings().TwoDigitYearCenturyWindow;
  if (window <= 0) return year;
  int32_t y, m, d;
  double now = Now();
  DecodeDate(now, y, m, d);
  int32_t threshold = y - window;
  year += threshold / 100 * 100;
  if (year < threshold) year += 100;
  return year;
}

// The microseconds of a fraction of more than six digits as the server reads
// it: the fraction as a double (correctly rounded), times a million, to the
// nearest whole number, ties to even. 1000000 when it rounds up to a whole
// second.
template <class C>
int32_t RoundedMicroseconds(const C* digits, size_t n) {
  std::string text = "0.";
  text.reserve(n + 2);
  for (size_t k = 0; k < n; ++k) text += char(digits[k]);
  double fraction = 0;
  // Only digits were appended after "0.", so from_chars reads the whole text.
  std::from_chars(text.data(), text.data() + text.size(), fraction);
  const double scaled = fraction * double(PgTicksPerSecond);
  double whole = std::floor(scaled);
  const double rest = scaled - whole;  // exact: scaled is below 2^20
  if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2) != 0)) whole += 1;
  return int32_t(whole);
}

// From least up to most digits at s[i] (n characters in all) into v.
template <class C>
[[gnu::always_inline]] inline bool ReadDigits(const C* s, size_t n, size_t& i, size_t least, size_t most, int32_t& v) {
  size_t k = i;
  const size_t end = std::min(n, i + most);
  int32_t x = 0;
  // Unsigned subtraction makes any non-digit exceed 9, so one comparison tests for a digit.
  // Reading stops at most digits or at the text's end.
  for (unsigned d; k < end && (d = unsigned(char32_t(s[k])) - '0') <= 9; ++k) x = x * 10 + int32_t(d);
  if (k - i < least) return false;
  i = k;
  v = x;
  return true;
}

template <class C>
class TDateTimeParser {
public:
  // Forced selects the server's layout: ISO order, '-', ':' and '.' separators, and no AM/PM.
  // Otherwise FormatSettings decide.
  TDateTimeParser(const C* s, size_t n, bool forced) : S(s), N(n), Forced(forced) {}

  void Parse(int32_t& days, int64_t& ticks, int32_t& tz, bool dateUsed, bool timeUsed);

private:
  // Returns 0 past the end, so lookahead needs no bounds checks.
  char32_t At(size_t i) const { return i < N ? char32_t(S[i]) : 0; }
  void Blanks() {
    while (I < N && S[I] == C(' ')) ++I;
  }
  static bool Digit(char32_t c) { return c >= '0' && c <= '9'; }
  // A run of digits (at most nine); false when none.
  bool Number(int32_t& v, int* digits = nullptr) {
    size_t b = I;
    int64_t x = 0;
    while (I < N && Digit(char32_t(S[I]))) {
      // More than nine digits fail the number, keeping the value within int32.
      if (I - b >= 9) return false;
      x = x * 10 + (char32_t(S[I]) - '0');
      ++I;
    }
    if (digits) *digits = int(I - b);
    v = int32_t(x);
    return I > b;
  }
  bool Word(const char* upper) {
    size_t k = 0;
    for (; upper[k]; ++k) {
      char32_t c = At(I + k);
      if (c >= 'a' && c <= 'z') c -= 32;
      if (c != char32_t(upper[k])) return false;
    }
    I += k;
    return true;
  }
  // The same for a locale string, upper-casing both sides; a null or empty string never matches.
  bool WordU(const char16_t* upper) {
    if (!upper) return false;
    size_t k = 0;
    for (; upper[k]; ++k) {
      char32_t c = At(I + k), u = upper[k];
      if (c >= 'a' && c <= 'z') c -= 32;
      if (u >= 'a' && u <= 'z') u -= 32;
      if (c != u) return false;
    }
    if (k == 0) return false;
    I += k;
    return true;
  }
  // 1 AM, 2 PM, 0 none.
  int AmPm() {
    if (Forced) return 0;
    Blanks();
    const TFormatSettings& fs = FormatSettings();
    // The locale's strings are tried before the literal AM and PM.
    if (WordU(fs.TimeAMString) || Word("AM")) return 1;
    if (WordU(fs.TimePMString) || Word("PM")) return 2;
    return 0;
  }
  bool ParseDate(int32_t& y, int32_t& m, int32_t& d);
  bool ParseTime(int32_t& h, int32_t& mi, int32_t& s, int32_t& us, int32_t& tz);
  // The server's own output ("2024-03-01 13:45:00.5+02", " BC" last) in one
  // pass; false for any other form, which the general parser then reads.
  bool ParseServerForm(int32_t& days, int64_t& ticks, int32_t& tz, bool dateUsed, bool timeUsed);
  // Days and ticks of what was read (the encoders' range errors). A whole
  // second in us (a fraction rounded up) carries. A date with a zone may
  // fall on the day before the server's first (its instant is checked once
  // the zone is taken off).
  void Encode(int32_t& days, int64_t& ticks, bool dateRead, bool timeRead, bool dateUsed, bool zoned, int32_t y,
              int32_t mo, int32_t d, int32_t h, int32_t mi, int32_t s, int32_t us) const;

  const C* S;
  size_t N;
  size_t I = 0;
  bool Forced;
};

template <class C>
bool TDateTimeParser<C>::ParseDate(int32_t& y, int32_t& m, int32_t& d) {
  Blanks();
  int32_t a, b, c;
  int digitsA = 0, digitsB = 0, digitsC = 0;
  if (!Number(a, &digitsA)) return false;
  TDateOrder order;
  char32_t sep;
  // A four-digit first number followed by '-' is taken as year-month-day even outside the server
  // layout.
  if (Forced || (digitsA == 4 && At(I) == '-')) {
    order = doYMD;
    sep = '-';
  } else {
    order = LocaleDateOrder();
    sep = FormatSettings().DateSeparator;
  }
  Blanks();
  if (At(I) != sep) return false;
  ++I;
  Blanks();
  if (!Number(b, &digitsB)) return false;
  Blanks();
  if (At(I) != sep) return false;
  ++I;
  Blanks();
  if (!Number(c, &digitsC)) return false;
  // One trailing date separator is allowed.
  if (!Forced && At(I) == char32_t(FormatSettings().DateSeparator)) ++I;
  int yearDigits;
  switch (order) {
    // Example, locale order DMY with '/': "01/06/24" gives day 1, month 6 and year 24, which the
    // century window then widens.
    case doDMY: d = a, m = b, y = c, yearDigits = digitsC; break;
    case doMDY: m = a, d = b, y = c, yearDigits = digitsC; break;
    default: y = a, m = b, d = c, yearDigits = digitsA; break;
  }
  // Only years written with two digits or fewer go through the century window.
  if (yearDigits <= 2) y = CenturyWindowYear(y);
  return true;
}

template <class C>
bool TDateTimeParser<C>::ParseTime(int32_t& h, int32_t& mi, int32_t& s, int32_t& us, int32_t& tz) {
  // Separators come from FormatSettings, though '.' is also accepted as the decimal point.
  const char32_t sep = Forced ? ':' : char32_t(FormatSettings().TimeSeparator);
  const char32_t dec = Forced ? '.' : char32_t(FormatSettings().DecimalSeparator);
  // AM/PM may stand before the time, after its seconds, or after the zone; the first one found
  // wins.
  int ampm = AmPm();
  Blanks();
  mi = s = us = 0;
  if (!Number(h)) return false;
  if (At(I) == sep) {
    ++I;
    if (!Number(mi)) return false;
    if (At(I) == sep) {
      ++I;
      if (!Number(s)) return false;
      if (At(I) == dec || At(I) == '.') {
        const size_t b = ++I;
        while (I < N && Digit(char32_t(S[I]))) {
          // The first six fraction digits are accumulated. More digits are re-read and rounded by
          // RoundedMicroseconds, which can yield 1,000,000, a carried second.
          if (I - b < 6) us = us * 10 + int32_t(char32_t(S[I]) - '0');
          ++I;
        }
        // Fewer than six digits are scaled up: ".5" gives 500,000.
        if (I - b > 6)
          us = RoundedMicroseconds(S + b, I - b);
        else
          for (size_t k = I - b; k < 6; ++k) us *= 10;
      }
    }
  }
  if (!ampm) ampm = AmPm();
  Blanks();
  // Zone as ±h[h][:mm[:ss]], stored in seconds east; more than 24 hours fails the time.
  if (At(I) == '+' || At(I) == '-') {
    bool neg = At(I) == '-';
    ++I;
    int32_t zh, zm = 0, zs = 0;
    if (!Number(zh)) return false;
    if (At(I) == sep) {
      ++I;
      if (!Number(zm)) return false;
      if (At(I) == sep) {
        ++I;
        if (!Number(zs)) return false;
      }
    }
    int64_t z = int64_t(zh) * 3600 + int64_t(zm) * 60 + zs;
    if (z > 24 * 3600) return false;
    tz = int32_t(neg ? -z : z);
  }
  if (!ampm) ampm = AmPm();
  // 12-hour conversion: h must be 1..12; 12 AM becomes 0 and 1 PM becomes 13.
  if (ampm) {
    if (h < 1 || h > 12) return false;
    if (h == 12) h = 0;
    if (ampm == 2) h += 12;
  }
  return true;
}

template <class C>
bool TDateTimeParser<C>::ParseServerForm(int32_t& days, int64_t& ticks, int32_t& tz, bool dateUsed, bool timeUsed) {
  // Locals, not members: the text's characters may alias them, which would
  // reload the position at every character.
  const C* const s = S;
  const size_t n = N;
  size_t i = 0;
  auto at = [s, n](size_t k) -> char32_t { return k < n ? char32_t(s[k]) : 0; };
  auto number = [s, n, &i](size_t least, size_t most, int32_t& v)
                    [[gnu::always_inline]] { return ReadDigits(s, n, i, least, most, v); };
  // Two digits at k, or -1.
  auto two = [s](size_t k) -> int32_t {
    const unsigned a = unsigned(char32_t(s[k])) - '0', b = unsigned(char32_t(s[k + 1])) - '0';
    return a <= 9 && b <= 9 ? int32_t(a * 10 + b) : -1;
  };
  // zone stays PgNoTimeZone when no offset is written.
  int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, us = 0, zone = PgNoTimeZone;
  // Example: "2024-03-01 13:45:00.5+02" yields 2024, 3, 1, 13, 45, 0, 500,000 and zone 7200.
  if (dateUsed) {
    // A year of four digits or more (nine at most, as the general parser).
    if (!number(4, 9, y)) return false;
    // Requires exactly -MM-DD with two digits each; the length check keeps two()'s reads in
    // bounds.
    if (n - i < 6 || s[i] != '-' || s[i + 3] != '-' || (mo = two(i + 1)) < 0 || (d = two(i + 4)) < 0) return false;
    i += 6;
    if (timeUsed && at(i++) != ' ') return false;
  }
  if (timeUsed) {
    if (n - i < 8 || s[i + 2] != ':' || s[i + 5] != ':' || (h = two(i)) < 0 || (mi = two(i + 3)) < 0 ||
        (sec = two(i + 6)) < 0)
      return false;
    i += 8;
    if (at(i) == '.') {
      const size_t b = ++i;
      // At most six fraction digits here: a seventh makes this path fail, so the general parser
      // rounds them.
      if (!number(1, 6, us) || (i < n && unsigned(char32_t(s[i])) - '0' <= 9)) return false;
      for (size_t k = i - b; k < 6; ++k) us *= 10;
    }
    if (at(i) == '+' || at(i) == '-') {
      const bool neg = at(i++) == '-';
      int32_t zh = 0, zm = 0, zs = 0;
      // Zone fields take exactly two digits each.
      if (!number(2, 2, zh)) return false;
      if (at(i) == ':') {
        ++i;
        if (!number(2, 2, zm)) return false;
        if (at(i) == ':') {
          ++i;
          if (!number(2, 2, zs)) return false;
        }
      }
      const int32_t z = zh * 3600 + zm * 60 + zs;
      if (z > 24 * 3600) return false;
      zone = neg ? -z : z;
    }
  }
  // BC is accepted only as the last three characters.
  if (dateUsed && n - i == 3 && at(i) == ' ' && at(i + 1) == 'B' && at(i + 2) == 'C') {
    y = -y;
    i += 3;
  }
  // Anything left over sends the text to the general parser.
  if (i != n) return false;
  Encode(days, ticks, dateUsed, timeUsed, dateUsed, zone != PgNoTimeZone, y, mo, d, h, mi, sec, us);
  tz = zone;
  return true;
}

template <class C>
void TDateTimeParser<C>::Encode(int32_t& days, int64_t& ticks, bool dateRead, bool timeRead, bool dateUsed, bool zoned,
                                int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi, int32_t s, int32_t us) const {
  // A timestamp whose fraction rounds up to midnight is on its next day (so
  // the day before the server's first takes that carry).
  const bool nextDay = timeRead && dateUsed && h == 23 && mi == 59 && s == 59 && us == PgTicksPerSecond;
  // Example: "2024-12-31 23:59:59.9999999" rounds us to 1,000,000 and becomes 2025-01-01 00:00:00.
  days = dateRead ? EncodeDateFrom(y, mo, d, zoned || nextDay ? 23 : 24) : 0;
  // A time that was not read leaves ticks 0 (midnight). Outside the server layout, hour 24 reaches
  // PgEncodeTime and is refused, and us of 1,000,000 adds a whole second.
  ticks = 0;
  if (nextDay) {
    ++days;
  } else if (timeRead) {
    // The server's time range ends with 24:00:00, where a time of day's
    // fraction may carry too.
    if (Forced && !dateUsed && h == 24 && mi == 0 && s == 0 && us == 0)
      ticks = PgTicksPerDay;
    else
      ticks = PgEncodeTime(h, mi, s, 0) + us;
  }
}

template <class C>
void TDateTimeParser<C>::Parse(int32_t& days, int64_t& ticks, int32_t& tz, bool dateUsed, bool timeUsed) {
  tz = PgNoTimeZone;
  // The fixed-layout pass runs first; if it fails, the text is parsed again from the start.
  if (Forced && ParseServerForm(days, ticks, tz, dateUsed, timeUsed)) return;
  I = 0;
  const char* error = !timeUsed   ? "Invalid DATE string"
                      : !dateUsed ? "Invalid TIME string"
                                  : "Invalid TIMESTAMP string";
  if (dateUsed) {
    // The two infinities (a date's too: the server prints them alike).
    Blanks();
    size_t start = I;
    // The sign is optional, so "infinity", "+infinity" and "-infinity" all read,
    // case-insensitively and with surrounding blanks.
    bool neg = At(I) == '-';
    if (At(I) == '+' || At(I) == '-') ++I;
    if (Word("INFINITY")) {
      Blanks();
      if (I != N) throw EConvertError(error);
      days = 0;
      ticks = neg ? PgNegInfinityTicks : PgInfinityTicks;
      return;
    }
    I = start;
  }
  int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, us = 0;
  bool dateRead = false, timeRead = false;
  if (dateUsed) {
    dateRead = ParseDate(y, mo, d);
    // Without a date, the time is tried from the start, which leaves a timestamp on day 0
    // (2000-01-01).
    if (!dateRead) I = 0;
  }
  if (timeUsed) {
    Blanks();
    size_t start = I;
    int32_t zone = PgNoTimeZone;
    if (I < N && ParseTime(h, mi, s, us, zone)) {
      timeRead = true;
      tz = zone;
    } else {
      I = start;
    }
  }
  // At least one part must be read; a timestamp may lack either one.
  if (!dateRead && !timeRead) throw EConvertError(error);
  Blanks();
  if (dateRead) {
    // An era word is read only after a date; AD is accepted and ignored.
    if (Word("BC"))
      y = -y;
    else
      Word("AD");
    Blanks();
  }
  if (I != N) throw EConvertError(error);
  Encode(days, ticks, dateRead, timeRead, dateUsed, tz != PgNoTimeZone, y, mo, d, h, mi, s, us);
}

}  // namespace

void TCustomPgTimeStamp::FromString(UStringView value, int32_t& days, int64_t& ticks, int32_t& timeZoneOffset,
                                    bool dateUsed, bool timeUsed, bool forcePostgreFormat) {
  TDateTimeParser<char16_t>(value.data(), value.size(), forcePostgreFormat)
      .Parse(days, ticks, timeZoneOffset, dateUsed, timeUsed);
}

void TCustomPgTimeStamp::FromString(std::string_view value, int32_t& days, int64_t& ticks, int32_t& timeZoneOffset,
                                    bool dateUsed, bool timeUsed, bool forcePostgreFormat) {
  TDateTimeParser<char>(value.data(), value.size(), forcePostgreFormat)
      .Parse(days, ticks, timeZoneOffset, dateUsed, timeUsed);
}

// ---- TPgTimeStamp

void PgZonedToLocal(int32_t& days, int64_t& ticks, int32_t zone) {
  // No zone written, or an infinity: the value stays as read.
  if (zone == PgNoTimeZone || ticks == PgInfinityTicks || ticks == PgNegInfinityTicks) return;
  // The zone first: a wall time may lie outside the server's range where
  // its instant does not.
  AddTicks(days, ticks, -int64_t(zone) * PgTicksPerSecond);
  UtcTicksToLocal(PgTimeStampTicks(days, ticks), days, ticks);
}

namespace {

template <class S>
void TimeStampFromString(S value, int32_t& days, int64_t& ticks, bool forced) {
  int32_t zone;
  // Any zone written in the text moves the wall time to the client's local time.
  TCustomPgTimeStamp::FromString(value, days, ticks, zone, true, true, forced);
  PgZonedToLocal(days, ticks, zone);
}

}  // namespace

void TPgTimeStamp::FromString(UStringView value, int32_t& days, int64_t& ticks, bool forcePostgreFormat) {
  TimeStampFromString(value, days, ticks, forcePostgreFormat);
}

void TPgTimeStamp::FromString(std::string_view value, int32_t& days, int64_t& ticks, bool forcePostgreFormat) {
  TimeStampFromString(value, days, ticks, forcePostgreFormat);
}

double TPgTimeStamp::ToDateTime(int32_t days, int64_t ticks) { return PgTimeStampToRecord(days, ticks); }

void TPgTimeStamp::FromDateTime(double value, int32_t& days, int64_t& ticks) {
  // Records that are not finite or lie beyond ±1e7 days are refused.
  if (!std::isfinite(value) || value < -1e7 || value > 1e7) throw EConvertError("Invalid date-time value");
  double whole = std::trunc(value);
  // The fraction counts forward from the day even when the record is negative. Example:
  // PgDateTimeEpoch + 0.5 gives day 0 and ticks 43,200,000,000. A fraction that rounds to a whole
  // day carries into the next day.
  int64_t ms = std::llround(std::fabs(value - whole) * 86400000.0);
  int64_t d = int64_t(whole) - PgDateTimeEpoch;
  if (ms >= 86400000) {
    ms -= 86400000;
    ++d;
  }
  days = int32_t(d);
  ticks = ms * 1000;
}

void TPgTimeStamp::FromSQLTimeStamp(const TSQLTimeStamp& value, int32_t& days, int64_t& ticks) {
  // Fractions are milliseconds: above 999 they are refused, otherwise scaled to microseconds. The
  // date is checked first.
  days = PgEncodeDate(value.Year, value.Month, value.Day);
  if (value.Fractions > 999) throw EConvertError("Microsecond is out of range");
  ticks = PgEncodeTime(value.Hour, value.Minute, value.Second, int32_t(value.Fractions) * 1000);
}

void TPgTimeStamp::ToSQLTimeStamp(int32_t days, int64_t ticks, TSQLTimeStamp& value) {
  int32_t y, m, d, h, mi, s, us;
  PgDecodeDate(days, y, m, d);
  PgDecodeTime(ticks, h, mi, s, us);
  value.Year = int16_t(y);
  value.Month = uint16_t(m);
  value.Day = uint16_t(d);
  value.Hour = uint16_t(h);
  value.Minute = uint16_t(mi);
  value.Second = uint16_t(s);
  // Microseconds are truncated to milliseconds, and the year is narrowed to 16 bits.
  value.Fractions = uint32_t(us / 1000);
}

// Empty format: the formatter's default "C".
UString TPgTimeStamp::GetAsString() { return ConvertToString(FDays, FTicks, FHasTimeZone, GetTimeZoneOffset(), {}); }

void TPgTimeStamp::SetAsString(UStringView value) {
  TCustomPgTimeStamp::SetAsString(value);
  FromString(value, FDays, FTicks, false);
}

double TPgTimeStamp::GetAsDateTime() { return ToDateTime(FDays, FTicks); }

void TPgTimeStamp::SetAsDateTime(double value) {
  TCustomPgTimeStamp::SetAsDateTime(value);
  FromDateTime(value, FDays, FTicks);
}

namespace {

// The SQL timestamp record ends at the years 1 and 9999.
TSQLTimeStamp ClampedSQLTimeStamp(int32_t days, int64_t ticks, bool withTime) {
  TSQLTimeStamp ts{};
  // Infinities and days outside PgFirstDays..PgLastDays clamp to 0001-01-01 00:00 or 9999-12-31
  // 23:59:59.999.
  bool low = ticks == PgNegInfinityTicks || (ticks != PgInfinityTicks && days < PgFirstDays);
  bool high = ticks == PgInfinityTicks || (ticks != PgNegInfinityTicks && days > PgLastDays);
  if (low) {
    ts = {1, 1, 1, 0, 0, 0, 0};
  } else if (high) {
    ts = {9999, 12, 31, 23, 59, 59, 999};
  } else {
    TPgTimeStamp::ToSQLTimeStamp(days, withTime ? ticks : 0, ts);
  }
  // A date's record has its time zeroed, clamped ends included.
  if (!withTime) ts.Hour = ts.Minute = ts.Second = 0, ts.Fractions = 0;
  return ts;
}

}  // namespace

TSQLTimeStamp TPgTimeStamp::GetAsSQLTimeStamp() { return ClampedSQLTimeStamp(FDays, FTicks, true); }

void TPgTimeStamp::SetAsSQLTimeStamp(const TSQLTimeStamp& value) {
  TCustomPgTimeStamp::SetAsSQLTimeStamp(value);
  FromSQLTimeStamp(value, FDays, FTicks);
}

int32_t TPgTimeStamp::Compare(TCustomPgTimeStamp* value) {
  // Infinities rank above and below every finite value and equal themselves; finite values compare
  // by day, then by time.
  auto rank = [](int64_t t) { return t == PgInfinityTicks ? 1 : t == PgNegInfinityTicks ? -1 : 0; };
  int a = rank(FTicks), b = rank(value->Ticks());
  if (a || b) return a == b ? 0 : a < b ? -1 : 1;
  if (FDays != value->Days()) return FDays < value->Days() ? -1 : 1;
  if (FTicks != value->Ticks()) return FTicks < value->Ticks() ? -1 : 1;
  return 0;
}

// ---- TPgDate

double TPgDate::ToDateTime(int32_t days) { return PgDateToRecord(days); }

void TPgDate::FromDateTime(double value, int32_t& days) {
  int64_t ticks;
  // Truncation keeps the record's day: -1.25 becomes -1, the day its forward fraction lies on.
  TPgTimeStamp::FromDateTime(std::trunc(value), days, ticks);
}

void TPgDate::FromSQLTimeStamp(const TSQLTimeStamp& value, int32_t& days) {
  days = PgEncodeDate(value.Year, value.Month, value.Day);
}

UString TPgDate::ConvertToString(int32_t days, UStringView format) {
  if (days == PgInfinityDays) return u"infinity";
  if (days == PgNegInfinityDays) return u"-infinity";
  return TCustomPgTimeStamp::ConvertToString(days, 0, false, 0, format);
}

namespace {

template <class S>
void DateFromString(S value, int32_t& days, bool forced) {
  int64_t ticks;
  int32_t zone;
  TCustomPgTimeStamp::FromString(value, days, ticks, zone, true, false, forced);
  // A date's infinities become PgInfinityDays or PgNegInfinityDays.
  if (ticks == PgInfinityTicks) days = PgInfinityDays;
  if (ticks == PgNegInfinityTicks) days = PgNegInfinityDays;
}

}  // namespace

void TPgDate::FromString(UStringView value, int32_t& days, bool forcePostgreFormat) {
  DateFromString(value, days, forcePostgreFormat);
}

void TPgDate::FromString(std::string_view value, int32_t& days, bool forcePostgreFormat) {
  DateFromString(value, days, forcePostgreFormat);
}

UString TPgDate::GetAsString() {
  if (IsPosInfinity()) return u"infinity";
  if (IsNegInfinity()) return u"-infinity";
  return ConvertToString(FDays, FormatSettings().ShortDateFormat);
}

void TPgDate::SetAsString(UStringView value) {
  TCustomPgTimeStamp::SetAsString(value);
  int32_t days;
  FromString(value, days, false);
  // The object keeps a date's infinity as a timestamp does, in FTicks with days 0. The negative
  // case resets through SetIsPosInfinity(false), then sets the negative sentinel.
  if (days == PgInfinityDays || days == PgNegInfinityDays) {
    SetIsPosInfinity(days == PgInfinityDays);
    if (days == PgNegInfinityDays) SetIsNegInfinity(true);
  } else {
    FDays = days;
    FTicks = 0;
  }
}

double TPgDate::GetAsDateTime() {
  // Stored infinities map back to the day sentinels so PgDateToRecord clamps them.
  if (IsInfinity()) return ToDateTime(IsPosInfinity() ? PgInfinityDays : PgNegInfinityDays);
  return ToDateTime(FDays);
}

void TPgDate::SetAsDateTime(double value) {
  TCustomPgTimeStamp::SetAsDateTime(value);
  FromDateTime(value, FDays);
  // Dates keep no time of day.
  FTicks = 0;
}

TSQLTimeStamp TPgDate::GetAsSQLTimeStamp() { return ClampedSQLTimeStamp(FDays, FTicks, false); }

void TPgDate::SetAsSQLTimeStamp(const TSQLTimeStamp& value) {
  TCustomPgTimeStamp::SetAsSQLTimeStamp(value);
  FromSQLTimeStamp(value, FDays);
}

int32_t TPgDate::Compare(TCustomPgTimeStamp* value) {
  return FDays == value->Days() ? 0 : FDays < value->Days() ? -1 : 1;
}

// ---- TPgTime

double TPgTime::ToDateTime(int64_t ticks) {
  // Accepts ticks from 0 to a full day inclusive; 24:00:00 is written as the day's last
  // millisecond.
  if (ticks < 0 || ticks > PgTicksPerDay) RaiseRange();
  return RecordDateTime(0, CutToMilliseconds(RecordTimeOfDay(ticks)));
}

void TPgTime::FromDateTime(double value, int64_t& ticks) {
  if (!std::isfinite(value)) throw EConvertError("Invalid date-time value");
  // Only the fraction of a day counts, taken as positive: 0.5 gives 43,200,000,000 ticks, and a
  // fraction rounding to 1 gives 24:00:00.
  ticks = std::llround(std::fabs(value - std::trunc(value)) * double(PgTicksPerDay));
}

void TPgTime::FromSQLTimeStamp(const TSQLTimeStamp& value, int64_t& ticks) {
  if (value.Fractions > 999) throw EConvertError("Microsecond is out of range");
  ticks = PgEncodeTime(value.Hour, value.Minute, value.Second, int32_t(value.Fractions) * 1000);
}

UString TPgTime::ConvertToString(int64_t ticks, bool hasTimeZone, int32_t timeZoneOffset, UStringView format) {
  return TCustomPgTimeStamp::ConvertToString(0, ticks, hasTimeZone, timeZoneOffset, format);
}

namespace {

template <class S>
void TimeFromString(S value, int64_t& ticks, int32_t& zone, bool forced) {
  int32_t days;
  TCustomPgTimeStamp::FromString(value, days, ticks, zone, false, true, forced);
  // Without a zone in the text, the general parser's result takes the local zone's current offset;
  // the server layout keeps PgNoTimeZone.
  if (zone == PgNoTimeZone && !forced) zone = GetUtcOffsetSeconds(Now());
}

}  // namespace

void TPgTime::FromString(UStringView value, int64_t& ticks, int32_t& timeZoneOffset, bool forcePostgreFormat) {
  TimeFromString(value, ticks, timeZoneOffset, forcePostgreFormat);
}

void TPgTime::FromString(std::string_view value, int64_t& ticks, int32_t& timeZoneOffset, bool forcePostgreFormat) {
  TimeFromString(value, ticks, timeZoneOffset, forcePostgreFormat);
}

UString TPgTime::GetAsString() {
  return ConvertToString(FTicks, FHasTimeZone, GetTimeZoneOffset(), FormatSettings().LongTimeFormat);
}

void TPgTime::SetAsString(UStringView value) {
  TCustomPgTimeStamp::SetAsString(value);
  FromString(value, FTicks, FTimeZoneOffset, false);
}

double TPgTime::GetAsDateTime() { return ToDateTime(FTicks); }

void TPgTime::SetAsDateTime(double value) {
  TCustomPgTimeStamp::SetAsDateTime(value);
  FromDateTime(value, FTicks);
}

TSQLTimeStamp TPgTime::GetAsSQLTimeStamp() {
  TSQLTimeStamp ts{};
  int32_t h, mi, s, us;
  // Date fields stay zero; 24:00:00 becomes 23:59:59.999.
  PgDecodeTime(RecordTimeOfDay(FTicks), h, mi, s, us);
  ts.Hour = uint16_t(h);
  ts.Minute = uint16_t(mi);
  ts.Second = uint16_t(s);
  ts.Fractions = uint32_t(us / 1000);
  return ts;
}

void TPgTime::SetAsSQLTimeStamp(const TSQLTimeStamp& value) {
  TCustomPgTimeStamp::SetAsSQLTimeStamp(value);
  FromSQLTimeStamp(value, FTicks);
}

int32_t TPgTime::GetTimeZoneOffset() {
  if (!FHasTimeZone) return 0;
  // Returns the current local offset, not FTimeZoneOffset as read.
  return GetUtcOffsetSeconds(Now());
}

void TPgTime::Assign(TCustomPgTimeStamp* source) {
  TCustomPgTimeStamp::Assign(source);
  // The read offset is copied only from another TPgTime.
  if (auto* t = dynamic_cast<TPgTime*>(source)) FTimeZoneOffset = t->FTimeZoneOffset;
}

int32_t TPgTime::Compare(TCustomPgTimeStamp* value) {
  // Times compare by ticks alone.
  return FTicks == value->Ticks() ? 0 : FTicks < value->Ticks() ? -1 : 1;
}

}  // namespace kw
