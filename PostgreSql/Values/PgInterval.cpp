#include "PostgreSql/Values/PgInterval.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace kw {

void TPgInterval::SetMonthsFull(int32_t value) noexcept {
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

void TPgInterval::SetAsString(UStringView value) {
  int32_t months, days;
  double seconds;
  FromString(value, months, days, seconds);
  FMonths = months;
  FDays = days;
  FSeconds = seconds;
  FIsNull = false;
}

void TPgInterval::Assign(const TPgInterval* source) {
  FMonths = source->FMonths;
  FDays = source->FDays;
  FSeconds = source->FSeconds;
  FIsNull = source->FIsNull;
}

int32_t TPgInterval::Compare(const TPgInterval* value) const {
  if (FMonths != value->FMonths) return FMonths < value->FMonths ? -1 : 1;
  if (FDays != value->FDays) return FDays < value->FDays ? -1 : 1;
  if (FSeconds != value->FSeconds) return FSeconds < value->FSeconds ? -1 : 1;
  return 0;
}

void TPgInterval::DecodeInterval(int32_t& years, int32_t& months, int32_t& days, int32_t& hours, int32_t& minutes,
                                 int32_t& seconds, int32_t& microseconds) const {
  years = FMonths / 12;
  months = FMonths % 12;
  days = FDays;
  double t = std::trunc(FSeconds);
  // Hours are 32-bit here.
  if (!(std::fabs(t) < 2147483648.0 * 3600)) throw ERangeError("Interval value out of range");
  microseconds = int32_t(std::llround((FSeconds - t) * 1000000.0));
  int64_t w = int64_t(t);
  hours = int32_t(w / 3600);
  minutes = int32_t(w % 3600 / 60);
  seconds = int32_t(w % 60);
}

void TPgInterval::EncodeInterval(int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                                 int32_t seconds, int32_t microseconds) {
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
      std::string f = std::to_string(us + 1000000).substr(1);  // six digits
      while (f.back() == '0') f.pop_back();
      s += '.';
      s += f;
    }
  }
  return Utf8ToUtf16(s);
}

namespace {

[[noreturn]] void RaiseInvalidInterval() { throw EConvertError("Invalid interval string"); }

// Numbers are 64-bit, as the server reads the clock and the time units;
// days and months must fit their 32 bits at the end.
int64_t ToInt(UStringView digits) {
  std::string a;
  for (char16_t c : digits) a += char(c);
  const char* b = a.data();
  const char* e = b + a.size();
  if (b != e && *b == '+') ++b;
  int64_t v = 0;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e) RaiseInvalidInterval();
  return v;
}

// sum += a x b, refused when it leaves 64 bits (the server's range for the
// microseconds of an interval).
void AddProduct(int64_t& sum, int64_t a, int64_t b) {
  int64_t p;
  if (__builtin_mul_overflow(a, b, &p) || __builtin_add_overflow(sum, p, &sum)) RaiseInvalidInterval();
}

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kMicrosPerMinute = 60 * kMicrosPerSecond;
constexpr int64_t kMicrosPerHour = 60 * kMicrosPerMinute;

}  // namespace

void TPgInterval::FromString(UStringView value, int32_t& months, int32_t& days, double& seconds) {
  months = 0;
  days = 0;
  // Sums in 64 bits, checked: months and days, and the time part in exact
  // microseconds (the units and the clock h:m:s.f, whose sign is its own).
  int64_t mo = 0, d = 0, t = 0, clock = 0;
  // Seconds from fractions of units ("1.5 hours"), which the clock's sign
  // does not touch.
  double fractionSeconds = 0.0;
  int colons = 0;
  bool negativeClock = false, ago = false;
  // A number with a point: its whole part waits for its fraction digits and
  // then for a unit (or the end of the text, where it counts as seconds).
  bool pointSeen = false;
  int64_t whole = 0;
  // The pending number: [start, end); end is npos while it grows.
  constexpr size_t npos = UStringView::npos;
  size_t start = npos, end = npos;
  auto pending = [&] { return start != npos; };
  auto number = [&] { return value.substr(start, end - start); };
  auto hasMinus = [&] { return value[start] == u'-'; };
  auto clear = [&] { start = end = npos; };
  auto lower = [&](size_t i) -> char16_t {
    char16_t ch = i < value.size() ? value[i] : 0;
    return ch >= u'A' && ch <= u'Z' ? char16_t(ch + 32) : ch;
  };
  auto magnitude = [](int64_t v) {
    if (v == std::numeric_limits<int64_t>::min()) RaiseInvalidInterval();
    return v < 0 ? -v : v;
  };
  // The digits after the point as a fraction (0 when none).
  auto fraction = [&]() -> double {
    if (!pending()) return 0.0;
    std::string f = "0.";
    for (char16_t ch : number()) {
      if (ch < u'0' || ch > u'9') RaiseInvalidInterval();
      f += char(ch);
    }
    double v = 0;
    std::from_chars(f.data(), f.data() + f.size(), v);
    return v;
  };
  for (size_t i = 0; i < value.size(); ++i) {
    const char16_t ch = value[i];
    const bool digit = ch >= u'0' && ch <= u'9';
    if (digit || ch == u'+' || ch == u'-') {
      if (!pending()) {
        start = i;
      } else if (!digit || end != npos) {
        RaiseInvalidInterval();  // a sign inside a number, or digits after its end
      }
      continue;
    }
    if (pending() && end == npos) end = i;
    if (ch == u' ') continue;
    // "ago" turns the whole interval around, as the server reads it.
    if (lower(i) == u'a' && lower(i + 1) == u'g' && lower(i + 2) == u'o' && (i == 0 || value[i - 1] == u' ') &&
        (i + 3 == value.size() || value[i + 3] == u' ')) {
      ago = true;
      i += 2;
      continue;
    }
    if (!pending() && !pointSeen) continue;
    // The amount of a unit: the pending number, or a whole part and its
    // fraction, which goes to the next smaller fields as the server puts it.
    int64_t n = 0;
    double f = 0.0;
    auto amount = [&] {
      if (pointSeen) {
        n = whole;
        f = fraction();
      } else {
        n = ToInt(number());
      }
    };
    // Whole days and seconds of a fraction of days.
    auto fractionOfDays = [&](double fd) {
      const double w = std::trunc(fd);
      AddProduct(d, int64_t(w), 1);
      fractionSeconds += (fd - w) * 86400.0;
    };
    switch (lower(i)) {
      case u'y':
        amount();
        AddProduct(mo, n, 12);
        AddProduct(mo, int64_t(std::nearbyint(f * 12)), 1);
        break;
      case u'm':
        amount();
        if (lower(i + 1) == u'i' && lower(i + 2) == u'l') {
          AddProduct(t, n, 1000);
          fractionSeconds += f / 1000.0;
        } else if (lower(i + 1) == u'i' && lower(i + 2) == u'c') {
          AddProduct(t, n, 1);
          fractionSeconds += f / 1000000.0;
        } else if (lower(i + 1) == u'i') {
          AddProduct(t, n, kMicrosPerMinute);
          fractionSeconds += f * 60.0;
        } else {
          AddProduct(mo, n, 1);
          fractionOfDays(f * 30.0);
        }
        break;
      case u'w':
        amount();
        AddProduct(d, n, 7);
        fractionOfDays(f * 7.0);
        break;
      case u'd':
        amount();
        AddProduct(d, n, 1);
        fractionSeconds += f * 86400.0;
        break;
      case u'h':
        amount();
        AddProduct(t, n, kMicrosPerHour);
        fractionSeconds += f * 3600.0;
        break;
      case u's':
        amount();
        AddProduct(t, n, kMicrosPerSecond);
        fractionSeconds += f;
        break;
      case u':':
        if (pointSeen) RaiseInvalidInterval();
        if (colons == 0) {
          AddProduct(clock, magnitude(ToInt(number())), kMicrosPerHour);
          negativeClock = hasMinus();
        } else if (colons == 1) {
          if (hasMinus()) RaiseInvalidInterval();
          AddProduct(clock, ToInt(number()), kMicrosPerMinute);
        } else {
          RaiseInvalidInterval();
        }
        ++colons;
        break;
      case u'.':
        if (pointSeen || hasMinus()) RaiseInvalidInterval();
        whole = ToInt(number());
        pointSeen = true;
        clear();
        continue;
      default: continue;  // the number stays pending
    }
    pointSeen = false;
    clear();
  }
  if (pending() || pointSeen) {
    if (pending() && end == npos) end = value.size();
    if (pointSeen) {
      AddProduct(clock, whole, kMicrosPerSecond);
      AddProduct(clock, int64_t(std::nearbyint(fraction() * double(kMicrosPerSecond))), 1);
    } else if (colons == 0) {
      AddProduct(clock, magnitude(ToInt(number())), kMicrosPerSecond);
      if (hasMinus()) negativeClock = true;
    } else {
      if (hasMinus()) RaiseInvalidInterval();
      AddProduct(clock, ToInt(number()), colons == 1 ? kMicrosPerMinute : kMicrosPerSecond);
    }
  }
  AddProduct(t, clock, negativeClock ? -1 : 1);
  if (ago) {
    mo = -mo;
    d = -d;
  }
  if (mo < std::numeric_limits<int32_t>::min() || mo > std::numeric_limits<int32_t>::max() ||
      d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max())
    RaiseInvalidInterval();
  // The seconds are a double: a time part it cannot hold to the microsecond
  // (possible from 2^33 seconds, about 2.4 million hours, on) is refused
  // rather than rounded.
  const double exact = double(t / kMicrosPerSecond) + double(t % kMicrosPerSecond) / double(kMicrosPerSecond);
  if (SecondsToMicroseconds(exact) != t) throw ERangeError("Interval value out of range");
  months = int32_t(mo);
  days = int32_t(d);
  seconds = exact + fractionSeconds;
  if (ago) seconds = -seconds;
}

}  // namespace kw
