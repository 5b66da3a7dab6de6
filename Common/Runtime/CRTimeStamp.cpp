/*
 * Compares SQL timestamps, converts offset timestamps to UTC and renders timestamps through a
 * date/time format string. A comparison reduces two timestamps to the first field that differs, in
 * date order, and keeps only its sign. An offset timestamp is first shifted to UTC by moving its
 * hour and minute across at most one day boundary. Formatting walks the format once in
 * TimeStampFormatter: literals and separators are written as they stand, and runs of letters
 * expand into fields. Letters such as C, D and T re-enter the formatter on the settings' nested
 * formats, and the date is encoded once and reused for weekday and era lookups.
 */
#include "Common/Runtime/CRTimeStamp.h"

#include <algorithm>
#include <cstdlib>

#include "Platform/DateUtils.h"

namespace kw {

namespace {

inline int32_t Sign(int64_t d) noexcept { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// First differing field, in date order: the year signed, the rest unsigned.
int64_t FirstDifference(const TSQLTimeStamp& a, const TSQLTimeStamp& b) noexcept {
  // Each field is widened to int64_t before subtracting, so a smaller unsigned field gives a
  // negative difference instead of wrapping: month 3 against month 5 gives -2.
  const int64_t d[] = {int64_t{a.Year} - b.Year,
                       int64_t{a.Month} - b.Month,
                       int64_t{a.Day} - b.Day,
                       int64_t{a.Hour} - b.Hour,
                       int64_t{a.Minute} - b.Minute,
                       int64_t{a.Second} - b.Second,
                       int64_t{a.Fractions} - int64_t{b.Fractions}};
  for (int64_t x : d)
    if (x) return x;
  return 0;
}

}  // namespace

int32_t CompareSQLTimeStamp(const TSQLTimeStamp& a, const TSQLTimeStamp& b) noexcept {
  return Sign(FirstDifference(a, b));
}

TSQLTimeStamp TimeStampOffsetToUtc(const TSQLTimeStampOffset& ts) {
  TSQLTimeStamp r{ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second, ts.Fractions};
  // Seconds and fractions never change. With a zero offset the fields come back as given, without
  // going through the calendar.
  if (ts.TimeZoneHour == 0 && ts.TimeZoneMinute == 0) return r;
  double d = EncodeDate(ts.Year, ts.Month, ts.Day);
  // The minutes count in the hour's direction; alone they carry their own sign.
  const int offset = ts.TimeZoneHour == 0  ? ts.TimeZoneMinute
                     : ts.TimeZoneHour < 0 ? ts.TimeZoneHour * 60 - std::abs(ts.TimeZoneMinute)
                                           : ts.TimeZoneHour * 60 + std::abs(ts.TimeZoneMinute);
  // Example: 00:30 at +01:15 gives offset 75 and m = 30 - 75 = -45. The date then steps back one
  // day and m becomes 1395, which is 23:15.
  int m = ts.Hour * 60 + ts.Minute - offset;
  // Offsets stay within a day, so one step either way suffices.
  if (m < 0) {
    d -= 1;
    m += 1440;
  } else if (m >= 1440) {
    d += 1;
    m -= 1440;
  }
  int y, mo, dd;
  DecodeDate(d, y, mo, dd);
  // A shift that leaves year 0 is reported as an invalid date.
  if (y == 0) throw EConvertError("Invalid argument to date encode");
  r.Year = static_cast<int16_t>(y);
  r.Month = static_cast<uint16_t>(mo);
  r.Day = static_cast<uint16_t>(dd);
  r.Hour = static_cast<uint16_t>(m / 60);
  r.Minute = static_cast<uint16_t>(m % 60);
  return r;
}

int32_t CompareSQLTimeStampOffset(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b) {
  return Sign(FirstDifference(TimeStampOffsetToUtc(a), TimeStampOffsetToUtc(b)));
}

double TimeStampToDateTimeChecked(const TTimeStamp& ts) {
  if (ts.Time < 0 || ts.Time >= static_cast<int64_t>(MSecsPerDay) || ts.Date < 1)
    throw EConvertError("'" + std::to_string(ts.Date) + "." + std::to_string(ts.Time) + "' is not a valid timestamp");
  // Date is moved by DateDelta onto the day count of the double date, and Time in milliseconds
  // becomes the fraction of a day. Example: noon one day before the zero day gives -1 - 0.5 =
  // -1.5.
  const double days = static_cast<double>(int64_t{ts.Date} - DateDelta);
  const double frac = ts.Time / MSecsPerDay;
  // Before 1899-12-30 the fraction counts away from zero.
  return days >= 0 ? days + frac : days - frac;
}

// ---------------------------------------------------------------- formatting

namespace {

// Only the ASCII letters a-z of s are folded to upper case, so prefix must already be upper case.
bool StartsWithNoCase(UStringView s, UStringView prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t c = s[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

bool StartsAmPmElement(UStringView s) {
  return StartsWithNoCase(s, u"AM/PM") || StartsWithNoCase(s, u"A/P") || StartsWithNoCase(s, u"AMPM");
}

}  // namespace

// An H or h ends the scan with false. The first A outside quotes decides the result by whether an
// AM/PM element starts there. Both quote characters toggle the same flag.
bool TwelveHourClockAhead(UStringView rest) {
  bool quoted = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char16_t c = rest[i];
    if (c == u'"' || c == u'\'')
      quoted = !quoted;
    else if (c == u'H' || c == u'h')
      return false;
    else if (!quoted && (c == u'A' || c == u'a'))
      return StartsAmPmElement(rest.substr(i));
  }
  return false;
}

// AM/PM copies the format's own letters, so "am/pm" at hour 13 writes "pm". A/P writes one letter,
// and AMPM writes the settings' strings. Hour 12 and later count as PM.
size_t FormatAmPmElement(UStringView rest, int hour, const TFormatSettings& settings, UString& out) {
  if (StartsWithNoCase(rest, u"AM/PM")) {
    // The format's own letters, in their case.
    out.append(hour > 11 ? rest.substr(3, 2) : rest.substr(0, 2));
    return 5;
  }
  if (StartsWithNoCase(rest, u"A/P")) {
    out += hour > 11 ? rest[2] : rest[0];
    return 3;
  }
  if (StartsWithNoCase(rest, u"AMPM")) {
    const char16_t* s = hour > 11 ? settings.TimePMString : settings.TimeAMString;
    if (s) out += s;
    return 4;
  }
  return 0;
}

namespace {

// The timestamp and the settings are held by reference, so both must outlive the formatter. Output
// builds up in FOut until Take moves it out.
class TimeStampFormatter {
public:
  TimeStampFormatter(const TSQLTimeStamp& ts, const TFormatSettings& fs) : FTs(ts), FFs(fs) { FOut.reserve(64); }
  void Format(UStringView fmt, int level);
  UString Take() { return std::move(FOut); }

private:
  void Nested(const char16_t* fmt, int level) {
    // Two levels of nesting at most; deeper references write nothing.
    if (level < 2 && fmt) Format(fmt, level + 1);
  }
  // Digits are collected in reverse in buf, and the sign comes before the zero padding: -7 with
  // minDigits 2 gives -07.
  void Number(int64_t v, int minDigits) {
    if (v < 0) {
      FOut += u'-';
      v = -v;
    }
    char16_t buf[24];
    int n = 0;
    do {
      buf[n++] = static_cast<char16_t>(u'0' + v % 10);
      v /= 10;
    } while (v);
    for (int k = n; k < minDigits; ++k) FOut += u'0';
    while (n) FOut += buf[--n];
  }
  void Text(const char16_t* s) {
    if (s) FOut += s;
  }
  double Date() {
    if (!FHaveDate) {
      FDate = EncodeDate(FTs.Year, FTs.Month, FTs.Day);
      FHaveDate = true;
    }
    return FDate;
  }
  int WeekDay() { return DayOfWeek(Date()) - 1; }  // 0 = Sunday
  // The era of the date: index in the table, -1 when none applies.
  int Era() {
    const double d = Date();
    for (int i = FFs.EraCount - 1; i >= 0; --i)
      if (FFs.Eras[i].EraStart <= d) return i;
    return -1;
  }

  const TSQLTimeStamp& FTs;
  const TFormatSettings& FFs;
  UString FOut;
  bool FHaveDate = false;
  double FDate = 0;
  // Set once an AM/PM element has been written, so later hour letters keep using the 12-hour
  // clock.
  bool FAmPmWritten = false;
};

void TimeStampFormatter::Format(UStringView fmt, int level) {
  char16_t last = 0;  // previous letter, upper case
  size_t i = 0;
  const size_t n = fmt.size();
  while (i < n) {
    const char16_t ch = fmt[i];
    // A surrogate pair is copied whole, so its halves are never read as letters; it also resets
    // the previous letter.
    if (ch >= 0xD800 && ch <= 0xDBFF && i + 1 < n && fmt[i + 1] >= 0xDC00 && fmt[i + 1] <= 0xDFFF) {
      FOut.append(fmt.substr(i, 2));
      last = 0;
      i += 2;
      continue;
    }
    const bool lower = ch >= u'a' && ch <= u'z';
    if (!lower && !(ch >= u'A' && ch <= u'Z')) {
      ++i;
      if (ch == u'"' || ch == u'\'') {
        // The quoted text is copied without its quotes. An unclosed quote takes the rest of the
        // format.
        const size_t close = fmt.find(ch, i);
        const size_t end = close == UStringView::npos ? n : close;
        FOut.append(fmt.substr(i, end - i));
        i = end == n ? n : end + 1;
      } else if (ch == u'/') {
        if (FFs.DateSeparator) FOut += FFs.DateSeparator;
      } else if (ch == u':') {
        if (FFs.TimeSeparator) FOut += FFs.TimeSeparator;
      } else {
        FOut += ch;
      }
      continue;
    }
    char16_t letter = lower ? static_cast<char16_t>(ch - 32) : ch;
    // last is only updated on letters, so in "hh:mm" the M still follows H and means minutes.
    if (letter == u'M' && last == u'H') letter = u'N';
    last = letter;
    if (letter == u'A') {
      const UStringView rest = fmt.substr(i);
      if (size_t n = FormatAmPmElement(rest, FTs.Hour, FFs, FOut)) {
        FAmPmWritten = true;
        i += n;
      } else if (StartsWithNoCase(rest, u"AAAA")) {
        Text(FFs.LongDayNames[WeekDay()]);
        i += 4;
      } else if (StartsWithNoCase(rest, u"AAA")) {
        Text(FFs.ShortDayNames[WeekDay()]);
        i += 3;
      } else {
        FOut += ch;
        ++i;
      }
      continue;
    }
    // A run counts repeats of the exact character, case included. The count is capped at 64.
    size_t run = 1;
    while (i + run < n && fmt[i + run] == ch) ++run;
    const int count = static_cast<int>(std::min<size_t>(run, 64));
    switch (letter) {
      case u'C':
        if (level >= 2) break;  // too deep: the whole reference writes nothing
        Date();
        Nested(FFs.ShortDateFormat, level);
        // The time is written only when some time field is nonzero, after a single space.
        if (FTs.Hour || FTs.Minute || FTs.Second || FTs.Fractions) {
          FOut += u' ';
          Nested(FFs.LongTimeFormat, level);
        }
        break;
      case u'D':
        Date();
        if (count <= 2)
          Number(FTs.Day, count);
        else if (count == 3)
          Text(FFs.ShortDayNames[WeekDay()]);
        else if (count == 4)
          Text(FFs.LongDayNames[WeekDay()]);
        else if (count == 5)
          Nested(FFs.ShortDateFormat, level);
        else
          Nested(FFs.LongDateFormat, level);
        break;
      case u'M':
        if (count <= 2)
          Number(FTs.Month, count);
        else if (FTs.Month >= 1 && FTs.Month <= 12)
          Text(count == 3 ? FFs.ShortMonthNames[FTs.Month - 1] : FFs.LongMonthNames[FTs.Month - 1]);
        break;
      case u'N': Number(FTs.Minute, std::min(count, 2)); break;
      case u'S': Number(FTs.Second, std::min(count, 2)); break;
      case u'H': {
        int h = FTs.Hour;
        // Example: hour 13 prints as 1, and both 0 and 12 print as 12.
        if (FAmPmWritten || TwelveHourClockAhead(fmt.substr(i + run))) {
          h %= 12;
          if (h == 0) h = 12;
        }
        Number(h, std::min(count, 2));
        break;
      }
      case u'Y':
        // Two-letter years print the absolute year modulo 100, so 2024 gives 24. Longer runs pad
        // to at least four digits.
        if (count <= 2)
          Number(std::abs(FTs.Year) % 100, 2);
        else
          Number(FTs.Year, 4);
        break;
      case u'Z': {
        // Keeps the leading digits, padded to at least the run length and at most seven. Example:
        // Fractions 1234567 with ZZZ writes 123.
        const size_t digits = static_cast<size_t>(std::min(count, 7));
        const size_t start = FOut.size();
        Number(FTs.Fractions, static_cast<int>(digits));
        FOut.resize(std::min(FOut.size(), start + digits));  // leading digits only
        break;
      }
      case u'T': Nested(count == 1 ? FFs.ShortTimeFormat : FFs.LongTimeFormat, level); break;
      case u'G': {
        // Era index 0 writes no name and subtracts no offset; only later eras do.
        const int e = Era();
        if (e > 0) Text(FFs.Eras[e].EraName);
        break;
      }
      case u'E': {
        const int e = Era();
        // Number pads to count digits and the erase keeps only the last count of them, so year
        // 2024 with EE writes 24.
        const int64_t year = FTs.Year - (e > 0 ? FFs.Eras[e].EraOffset : 0);
        const size_t start = FOut.size();
        Number(year, count);
        const size_t written = FOut.size() - start;
        if (written > static_cast<size_t>(count))  // the last run-length characters
          FOut.erase(start, written - static_cast<size_t>(count));
        break;
      }
      default:
        // A letter without a meaning stands for itself.
        FOut.append(fmt.substr(i, run));
        break;
    }
    i += run;
  }
}

}  // namespace

UString FormatSQLTimeStamp(UStringView format, const TSQLTimeStamp& ts, const TFormatSettings& settings) {
  TimeStampFormatter f(ts, settings);
  f.Format(format.empty() ? UStringView(u"C") : format, 0);
  return f.Take();
}

}  // namespace kw
