#include "PostgreSql/Values/PgInterval.h"

#include <charconv>
#include <cmath>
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
  microseconds = int32_t(std::llround((FSeconds - t) * 1000000.0));
  int64_t w = int64_t(t);
  hours = int32_t(w / 3600);
  minutes = int32_t(w % 3600 / 60);
  seconds = int32_t(w % 60);
}

void TPgInterval::EncodeInterval(int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                                 int32_t seconds, int32_t microseconds) {
  FMonths = years * 12 + months;
  FDays = days;
  FSeconds = double(hours) * 3600 + double(minutes) * 60 + seconds + microseconds / 1000000.0;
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
    int64_t total = std::llround(std::fabs(seconds) * 1000000.0);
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

int32_t ToInt(UStringView digits) {
  std::string a;
  for (char16_t c : digits) a += char(c);
  const char* b = a.data();
  const char* e = b + a.size();
  if (b != e && *b == '+') ++b;
  int32_t v = 0;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e) RaiseInvalidInterval();
  return v;
}

}  // namespace

void TPgInterval::FromString(UStringView value, int32_t& months, int32_t& days, double& seconds) {
  months = 0;
  days = 0;
  int64_t s = 0, u = 0;
  double c = 0.0;
  int colons = 0;
  bool negativeClock = false, afterPoint = false;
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
    if (ch == u' ' || !pending()) continue;
    switch (lower(i)) {
      case u'y': months += ToInt(number()) * 12; break;
      case u'm':
        if (lower(i + 1) == u'i' && lower(i + 2) == u'l')
          u += int64_t(ToInt(number())) * 1000;
        else if (lower(i + 1) == u'i' && lower(i + 2) == u'c')
          u += ToInt(number());
        else if (lower(i + 1) == u'i')
          s += int64_t(ToInt(number())) * 60;
        else
          months += ToInt(number());
        break;
      case u'w': days += ToInt(number()) * 7; break;
      case u'd': days += ToInt(number()); break;
      case u'h': s += int64_t(ToInt(number())) * 3600; break;
      case u's': s += ToInt(number()); break;
      case u':':
        if (colons == 0) {
          c = std::fabs(double(ToInt(number()))) * 3600;
          negativeClock = hasMinus();
        } else if (colons == 1) {
          if (hasMinus()) RaiseInvalidInterval();
          c += double(ToInt(number())) * 60;
        } else {
          RaiseInvalidInterval();
        }
        ++colons;
        break;
      case u'.':
        if (hasMinus()) RaiseInvalidInterval();
        c += ToInt(number());
        afterPoint = true;
        break;
      default: continue;  // the number stays pending
    }
    clear();
  }
  if (pending()) {
    if (end == npos) end = value.size();
    if (afterPoint) {
      std::string f = "0.";
      for (char16_t d : number()) {
        if (d < u'0' || d > u'9') RaiseInvalidInterval();
        f += char(d);
      }
      double v = 0;
      std::from_chars(f.data(), f.data() + f.size(), v);
      c += v;
    } else if (colons == 0) {
      c += std::fabs(double(ToInt(number())));
      if (hasMinus()) negativeClock = true;
    } else {
      if (hasMinus()) RaiseInvalidInterval();
      c += colons == 1 ? double(ToInt(number())) * 60 : double(ToInt(number()));
    }
  }
  if (negativeClock) c = -c;
  seconds = double(s) + c + double(u) / 1000000.0;
}

}  // namespace kw
