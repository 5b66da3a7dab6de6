// PostgreSQL intervals: months, days and seconds kept apart, each with its
// own sign, as a shared value object with the server's default text form.
// Interval texts are not read here: a parameter given as text goes to the
// server as written, and the server reads it.
#pragma once

#include <cstdint>

#include "Common/RowStore/MemShared.h"
#include "Platform/SysUtils.h"

namespace kw {

class TPgInterval : public TSharedObject {
public:
  TPgInterval() = default;
  const char* ClassName() const override { return "TPgInterval"; }

  int32_t MonthsFull() const noexcept { return FMonths; }
  void SetMonthsFull(int32_t value) noexcept;
  int32_t Days() const noexcept { return FDays; }
  void SetDays(int32_t value) noexcept;
  double SecondsFull() const noexcept { return FSeconds; }
  void SetSecondsFull(double value) noexcept;
  UString AsString() const { return ConvertToString(FMonths, FDays, FSeconds); }
  bool IsNull() const noexcept { return FIsNull; }
  void SetIsNull(bool value) noexcept { FIsNull = value; }

  void Assign(const TPgInterval* source);
  // -1, 0 or 1 by months, then days, then seconds.
  int32_t Compare(const TPgInterval* value) const;
  void DecodeInterval(int32_t& years, int32_t& months, int32_t& days, int32_t& hours, int32_t& minutes,
                      int32_t& seconds, int32_t& microseconds) const;
  void EncodeInterval(int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes, int32_t seconds,
                      int32_t microseconds);

  // "1 years 2 mons 3 days 04:05:06.5"; the empty text for a zero interval.
  // ERangeError for seconds beyond what the server's time part holds.
  static UString ConvertToString(int32_t months, int32_t days, double seconds);
  // The seconds as whole microseconds, the server's 64-bit time part;
  // ERangeError "Interval value out of range" beyond it.
  static int64_t SecondsToMicroseconds(double seconds);

private:
  int32_t FMonths = 0;
  int32_t FDays = 0;
  double FSeconds = 0;
  bool FIsNull = true;
};

}  // namespace kw
