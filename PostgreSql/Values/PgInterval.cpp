/*
 * Implements the interval value object: setters that clear the null flag only when the value
 * really changes, a field-by-field copy and ordering, splitting the three stored parts into
 * calendar and clock fields and back, and the server's default text form. ConvertToString turns
 * the time part into whole microseconds through SecondsToMicroseconds, so the text shares that
 * method's range check.
 */
#include "PostgreSql/Values/PgInterval.h"

#include <cmath>
#include <limits>
#include <string>

namespace kw {

void TPgInterval::SetMonthsFull(int32_t value) noexcept {
  // An equal value leaves the null flag as it was, so setting 0 on a null interval keeps it null.
  if (value == FMonths) return;
  FMonths = value;
  FIsNull = false;
}

void TPgInterval::SetDays(int32_t value) noexcept {
  if (value == FDays) return;
  FDays = value;
  FIsNull = false;
}

void TPgInterval::SetSecondsFull(double value) noexcept {
  if (value == FSeconds) return;
  FSeconds = value;
  FIsNull = false;
}

void TPgInterval::Assign(const TPgInterval* source) {
  FMonths = source->FMonths;
  FDays = source->FDays;
  FSeconds = source->FSeconds;
  FIsNull = source->FIsNull;
}

// Ordered part by part, not by length: 1 month sorts above 40 days. The null flag is not compared.
int32_t TPgInterval::Compare(const TPgInterval* value) const {
  if (FMonths != value->FMonths) return FMonths < value->FMonths ? -1 : 1;
  if (FDays != value->FDays) return FDays < value->FDays ? -1 : 1;
  if (FSeconds != value->FSeconds) return FSeconds < value->FSeconds ? -1 : 1;
  return 0;
}

void TPgInterval::DecodeInterval(int32_t& years, int32_t& months, int32_t& days, int32_t& hours, int32_t& minutes,
                                 int32_t& seconds, int32_t& microseconds) const {
  // Division truncates toward zero, so -14 months gives -1 year and -2 months, both parts keeping
  // the sign.
  years = FMonths / 12;
  months = FMonths % 12;
  days = FDays;
  double t = std::trunc(FSeconds);
  // Hours are 32-bit here.
  if (!(std::fabs(t) < 2147483648.0 * 3600)) throw ERangeError("Interval value out of range");
  // The fraction keeps the sign of the seconds: -1.5 s gives -500000 microseconds here and -1
  // second below.
  microseconds = int32_t(std::llround((FSeconds - t) * 1000000.0));
  int64_t w = int64_t(t);
  hours = int32_t(w / 3600);
  minutes = int32_t(w % 3600 / 60);
  seconds = int32_t(w % 60);
}

void TPgInterval::EncodeInterval(int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                                 int32_t seconds, int32_t microseconds) {
  // Computed in 64 bits so the check can see a total of months past the 32-bit field.
  const int64_t m = int64_t(years) * 12 + months;
  if (m < std::numeric_limits<int32_t>::min() || m > std::numeric_limits<int32_t>::max())
    throw ERangeError("Interval value out of range");
  FMonths = int32_t(m);
  FDays = days;
  FSeconds = double(hours) * 3600 + double(minutes) * 60 + seconds + microseconds / 1000000.0;
}

int64_t TPgInterval::SecondsToMicroseconds(double seconds) {
  // Whole seconds and the fraction apart: their product in floating point
  // would lose the microseconds of large values.
  const double whole = std::trunc(seconds);
  int64_t us;
  // The 1e13 bound keeps the cast to int64_t defined; the overflow builtins catch a product or sum
  // past 64 bits.
  if (!(std::fabs(whole) < 1e13) || __builtin_mul_overflow(int64_t(whole), int64_t(1000000), &us) ||
      __builtin_add_overflow(us, int64_t(std::nearbyint((seconds - whole) * 1000000.0)), &us))
    throw ERangeError("Interval value out of range");
  return us;
}

UString TPgInterval::ConvertToString(int32_t months, int32_t days, double seconds) {
  std::string s;
  const int32_t years = months / 12, mons = months % 12;
  if (years != 0) s += std::to_string(years) + " years ";
  if (mons != 0) s += std::to_string(mons) + " mons ";
  if (days != 0) {
    // A '+' marks a part whose sign differs from a negative part before it: -14 months and 3 days
    // give "-1 years -2 mons +3 days ".
    if (months < 0 && days > 0) s += '+';
    s += std::to_string(days) + " days ";
  }
  if (seconds != 0) {
    if (seconds < 0)
      s += '-';
    else if (days < 0 || (days == 0 && months < 0))
      s += '+';
    // Whole microseconds, so a fraction that rounds up carries into the seconds.
    int64_t total = SecondsToMicroseconds(std::fabs(seconds));
    int64_t w = total / 1000000, us = total % 1000000;
    auto two = [&](int64_t v) {
      if (v < 10) s += '0';
      s += std::to_string(v);
    };
    two(w / 3600);
    s += ':';
    two(w % 3600 / 60);
    s += ':';
    two(w % 60);
    if (us != 0) {
      // Adding 1000000 and dropping the leading 1 pads to six digits: 5000 microseconds gives
      // "005000", trimmed to ".005".
      std::string f = std::to_string(us + 1000000).substr(1);  // six digits
      while (f.back() == '0') f.pop_back();
      s += '.';
      s += f;
    }
  }
  return Utf8ToUtf16(s);
}

}  // namespace kw
