// Dates, times and timestamps kept as the server keeps them (days since
// 2000-01-01, microseconds of the day, the two infinities, years before
// Christ, zone offsets), as shared value objects, with the calendar, the
// text form, the parser and the conversions to the record's date-time value.
#pragma once

#include <cstdint>
#include <limits>

#include "Common/RowStore/MemShared.h"
#include "Platform/SQLTimeStamp.h"
#include "Platform/SysUtils.h"

namespace kw {

constexpr int64_t PgTicksPerSecond = 1000000;
constexpr int64_t PgTicksPerDay = 86400 * PgTicksPerSecond;
constexpr int64_t PgInfinityTicks = std::numeric_limits<int64_t>::max();
constexpr int64_t PgNegInfinityTicks = std::numeric_limits<int64_t>::min();
// A date's infinities in the binary form.
constexpr int32_t PgInfinityDays = std::numeric_limits<int32_t>::max();
constexpr int32_t PgNegInfinityDays = std::numeric_limits<int32_t>::min();
// TPgTime's offset when a parsed text named no zone.
constexpr int32_t PgNoTimeZone = 2147483647;
// 2000-01-01 as a date-time value (days since 1899-12-30).
constexpr int32_t PgDateTimeEpoch = 36526;
// The lowest and highest values a record holds, where the infinities land:
// 0001-01-01 00:00:00.000 and 9999-12-31 23:59:59.999 for a timestamp (the
// record's timestamp form counts milliseconds), the first and last day for
// a date.
constexpr double PgMinDateTime = -693593.0;
constexpr double PgMaxDateTime = 2958465.0 + 86399999.0 / 86400000.0;
constexpr double PgMaxDate = 2958465.0;
constexpr int32_t PgFirstDays = -730119;         // 0001-01-01
constexpr int32_t PgLastDays = 2921939;          // 9999-12-31
constexpr int32_t PgJulianEpochDays = -2451545;  // 4714-11-24 BC, Julian day 0

// The server's timestamp range in microseconds since 2000-01-01: from
// 4714-11-24 00:00 BC up to, not including, 294277-01-01 00:00.
constexpr int64_t PgMinTimeStampTicks = -211813488000000000;
constexpr int64_t PgEndTimeStampTicks = 9223371331200000000;

// ---- calendar (years before Christ are negative: 1 BC is -1)
// Days since 2000-01-01. EConvertError "Value is either too large or too
// small for PgTimeStamp", "Month is out of range", "Day is out of range".
int32_t PgEncodeDate(int32_t year, int32_t month, int32_t day);
// The date of a day number, from the day before Julian day 0 on (where a
// zone's wall time may put the server's first instant); an earlier number is
// refused with the range error.
void PgDecodeDate(int32_t days, int32_t& year, int32_t& month, int32_t& day);
// EConvertError "Hour is out of range" (and minute, second, microsecond).
int64_t PgEncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t microsecond);
void PgDecodeTime(int64_t ticks, int32_t& hour, int32_t& minute, int32_t& second, int32_t& microsecond);
// 1 = Sunday ... 7 = Saturday.
int32_t PgDayOfWeek(int32_t days);

// ---- local time (the platform's zone, TZ), seconds east of UTC
// The offset in force at a date-time value; a pure time of day (year 1899)
// is taken on 1999-12-30. Seconds of historical offsets are kept.
int32_t GetUtcOffsetSeconds(double dateTime);
// Date-time addition that keeps the forward-counting fraction of values
// before 1899-12-30.
double DateTimeAdd(double a, double b);
// Moves a day and time by delta microseconds, carrying whole days.
void AddTicks(int32_t& days, int64_t& ticks, int64_t delta);
// A UTC date-time value in local time (the zone's rule at that instant).
double UtcToLocalDateTime(double dateTime);
// A local day and time in UTC. Local times in a spring-forward gap take the
// offset before the change, ambiguous ones after a fall-back the offset
// after it, as the server resolves them.
void LocalToUtcTimeStamp(int32_t& days, int64_t& ticks);
// A UTC instant (microseconds since 2000-01-01) as a local day and time;
// an instant outside the server's timestamp range is the range error.
void UtcTicksToLocal(int64_t utcTicks, int32_t& days, int64_t& ticks);
// Microseconds since 2000-01-01 as a day and time, the same range checked.
void PgSplitTimeStampTicks(int64_t micros, int32_t& days, int64_t& ticks);
// Seconds of the float wire form (servers without integer_datetimes) as
// microseconds, rounded; the infinities give the infinite ticks, NaN and
// values outside the server's timestamp range the range error.
int64_t PgSecondsToTicks(double seconds);
// A day and time as microseconds since 2000-01-01. EConvertError "Value is
// either too large or too small for PgTimeStamp" outside the server's range
// (day numbers of dates reach much further than 64-bit microseconds do).
int64_t PgTimeStampTicks(int32_t days, int64_t ticks);
// The local offset (seconds east) at a local day and time, by the same rule
// as LocalToUtcTimeStamp.
int32_t LocalUtcOffsetAt(int32_t days, int64_t ticks);
// A wall time of a zone (seconds east; PgNoTimeZone: none, the time is
// local already) as local time; the infinities stay.
void PgZonedToLocal(int32_t& days, int64_t& ticks, int32_t zone);

// ---- the record's date-time value
// A finite day and time (or an infinity) as a date-time value; a finite
// value outside 0001-01-01 ... 9999-12-31 is an EConvertError naming it.
// The record counts milliseconds: the microseconds are cut to them, so a
// value never leaves its day or second (9999-12-31 after 23:59:59.999 reads
// as PgMaxDateTime).
double PgTimeStampToRecord(int32_t days, int64_t ticks);
// A date of the binary form (its infinities included).
double PgDateToRecord(int32_t days);
// A date-time value rounded to digits (0-5) of second fractions, as the
// server rounds a time(p) or timestamp(p): the time of day, which counts
// forward before 1899-12-30 too, taken at its nearest millisecond (the
// record counts no finer), ties away from 2000-01-01 for a timestamp and up
// for a time of day. A timestamp is not carried past the record's last day
// (it is cut to the digits there instead).
double PgRoundRecordTime(double value, int32_t digits, bool timeOfDay);

class TCustomPgTimeStamp : public TSharedObject {
public:
  TCustomPgTimeStamp() = default;
  const char* ClassName() const override { return "TCustomPgTimeStamp"; }

  int32_t Days() const noexcept { return FDays; }
  void SetDays(int32_t value) noexcept;
  int64_t Ticks() const noexcept { return FTicks; }
  void SetTicks(int64_t value) noexcept;
  bool HasTimeZone() const noexcept { return FHasTimeZone; }
  void SetHasTimeZone(bool value) noexcept { FHasTimeZone = value; }
  int32_t TimeZoneOffset() { return GetTimeZoneOffset(); }
  bool IsInfinity() const noexcept { return IsPosInfinity() || IsNegInfinity(); }
  bool IsPosInfinity() const noexcept { return FTicks == PgInfinityTicks; }
  bool IsNegInfinity() const noexcept { return FTicks == PgNegInfinityTicks; }
  // Writing True stores the infinity; False stores a finite 2000-01-01 00:00.
  void SetIsInfinity(bool value) noexcept { SetIsPosInfinity(value); }
  void SetIsPosInfinity(bool value) noexcept;
  void SetIsNegInfinity(bool value) noexcept;
  bool IsNull() const noexcept { return FIsNull; }
  void SetIsNull(bool value) noexcept { FIsNull = value; }

  UString AsString() { return GetAsString(); }
  double AsDateTime() { return GetAsDateTime(); }
  TSQLTimeStamp AsSQLTimeStamp() { return GetAsSQLTimeStamp(); }

  virtual UString GetAsString() = 0;
  virtual void SetAsString(UStringView value);
  virtual double GetAsDateTime() = 0;
  virtual void SetAsDateTime(double value);
  virtual TSQLTimeStamp GetAsSQLTimeStamp() = 0;
  virtual void SetAsSQLTimeStamp(const TSQLTimeStamp& value);
  // 0 without a zone; otherwise the local offset at the value's own date-time.
  virtual int32_t GetTimeZoneOffset();
  virtual void Assign(TCustomPgTimeStamp* source);
  virtual int32_t Compare(TCustomPgTimeStamp* value) = 0;

  void DecodeDate(int32_t& year, int32_t& month, int32_t& day) const;
  void DecodeTime(int32_t& hour, int32_t& minute, int32_t& second, int32_t& microsecond) const;
  void DecodeDateTime(int32_t& year, int32_t& month, int32_t& day, int32_t& hour, int32_t& minute, int32_t& second,
                      int32_t& microsecond) const;
  void EncodeDate(int32_t year, int32_t month, int32_t day);
  void EncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t microsecond);
  void EncodeDateTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                      int32_t microsecond);

  // Text by a format of date/time letters (empty: "C"): "infinity" and
  // "-infinity" whatever the format; a zone (+HH[:MM[:SS]]) with
  // HasTimeZone; " BC" for years before Christ.
  static UString ConvertToString(int32_t days, int64_t ticks, bool hasTimeZone, int32_t timeZoneOffset,
                                 UStringView format);
  // The parser: the server's ISO output with ForcePostgreFormat, else also
  // the process's date and time forms. TimeZoneOffset is PgNoTimeZone when
  // the text names no zone. A fraction of more than six digits is rounded to
  // the microsecond as the server rounds it (its double, ties to even),
  // carrying into the seconds and on. "Invalid DATE string", "Invalid TIME
  // string", "Invalid TIMESTAMP string".
  static void FromString(UStringView value, int32_t& days, int64_t& ticks, int32_t& timeZoneOffset, bool dateUsed,
                         bool timeUsed, bool forcePostgreFormat);
  // The same over 8-bit text (the wire's bytes).
  static void FromString(std::string_view value, int32_t& days, int64_t& ticks, int32_t& timeZoneOffset, bool dateUsed,
                         bool timeUsed, bool forcePostgreFormat);

protected:
  int32_t FDays = 0;
  int64_t FTicks = 0;
  bool FHasTimeZone = false;
  bool FIsNull = true;
};

class TPgTimeStamp : public TCustomPgTimeStamp {
public:
  const char* ClassName() const override { return "TPgTimeStamp"; }
  UString GetAsString() override;
  void SetAsString(UStringView value) override;
  double GetAsDateTime() override;
  void SetAsDateTime(double value) override;
  TSQLTimeStamp GetAsSQLTimeStamp() override;
  void SetAsSQLTimeStamp(const TSQLTimeStamp& value) override;
  int32_t Compare(TCustomPgTimeStamp* value) override;

  // +infinity gives PgMaxDateTime, -infinity PgMinDateTime; a finite value
  // outside the record's range is an EConvertError.
  static double ToDateTime(int32_t days, int64_t ticks);
  static void FromDateTime(double value, int32_t& days, int64_t& ticks);
  static void FromSQLTimeStamp(const TSQLTimeStamp& value, int32_t& days, int64_t& ticks);
  static void ToSQLTimeStamp(int32_t days, int64_t ticks, TSQLTimeStamp& value);
  // Date and time; a zone in the text moves the value to local time.
  static void FromString(UStringView value, int32_t& days, int64_t& ticks, bool forcePostgreFormat);
  static void FromString(std::string_view value, int32_t& days, int64_t& ticks, bool forcePostgreFormat);
};

class TPgDate : public TCustomPgTimeStamp {
public:
  const char* ClassName() const override { return "TPgDate"; }
  UString GetAsString() override;
  void SetAsString(UStringView value) override;
  double GetAsDateTime() override;
  void SetAsDateTime(double value) override;
  TSQLTimeStamp GetAsSQLTimeStamp() override;
  void SetAsSQLTimeStamp(const TSQLTimeStamp& value) override;
  int32_t Compare(TCustomPgTimeStamp* value) override;

  // PgInfinityDays and PgNegInfinityDays are the infinities.
  static double ToDateTime(int32_t days);
  static void FromDateTime(double value, int32_t& days);
  static void FromSQLTimeStamp(const TSQLTimeStamp& value, int32_t& days);
  static UString ConvertToString(int32_t days, UStringView format);
  // "infinity" and "-infinity" give PgInfinityDays and PgNegInfinityDays.
  static void FromString(UStringView value, int32_t& days, bool forcePostgreFormat);
  static void FromString(std::string_view value, int32_t& days, bool forcePostgreFormat);
};

class TPgTime : public TCustomPgTimeStamp {
public:
  const char* ClassName() const override { return "TPgTime"; }
  UString GetAsString() override;
  void SetAsString(UStringView value) override;
  double GetAsDateTime() override;
  void SetAsDateTime(double value) override;
  TSQLTimeStamp GetAsSQLTimeStamp() override;
  void SetAsSQLTimeStamp(const TSQLTimeStamp& value) override;
  // 0 without a zone, else the local offset at the current moment.
  int32_t GetTimeZoneOffset() override;
  void Assign(TCustomPgTimeStamp* source) override;
  int32_t Compare(TCustomPgTimeStamp* value) override;

  // The stored offset (seconds east; PgNoTimeZone when a text named none).
  int32_t StoredTimeZoneOffset() const noexcept { return FTimeZoneOffset; }
  void SetTimeZoneOffset(int32_t value) noexcept { FTimeZoneOffset = value; }

  // Ticks outside 00:00:00 ... 24:00:00 are the range error; the
  // microseconds are cut to the millisecond, as a timestamp's are, and
  // 24:00:00 is the record's last time of day, 23:59:59.999.
  static double ToDateTime(int64_t ticks);
  static void FromDateTime(double value, int64_t& ticks);
  static void FromSQLTimeStamp(const TSQLTimeStamp& value, int64_t& ticks);
  static UString ConvertToString(int64_t ticks, bool hasTimeZone, int32_t timeZoneOffset, UStringView format);
  // A text without zone gives PgNoTimeZone with ForcePostgreFormat and the
  // local offset of the current moment without. The server's 24:00:00 is
  // read as the end of the day.
  static void FromString(UStringView value, int64_t& ticks, int32_t& timeZoneOffset, bool forcePostgreFormat);
  static void FromString(std::string_view value, int64_t& ticks, int32_t& timeZoneOffset, bool forcePostgreFormat);

private:
  int32_t FTimeZoneOffset = 0;
};

}  // namespace kw
