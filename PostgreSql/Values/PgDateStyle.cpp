#include "PostgreSql/Values/PgDateStyle.h"

#include "Common/Runtime/CRTypes.h"
#include "PostgreSql/Values/PgDateTime.h"

namespace kw {

namespace {

bool Digit(char32_t c) { return c >= '0' && c <= '9'; }
bool Letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

UStringView Trimmed(UStringView s) {
  while (!s.empty() && s.front() == u' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == u' ') s.remove_suffix(1);
  return s;
}

bool StartsWithKey(UStringView s, UStringView prefix) {
  return s.size() >= prefix.size() && CompareKeys(s.substr(0, prefix.size()), prefix) == 0;
}

}  // namespace

// ---- what the session reports

TPgDateOutput PgDateOutput(UStringView dateStyle, UStringView timeZone) {
  TPgDateOutput o;
  o.DateStyle = UString(dateStyle);
  o.TimeZone = UString(timeZone);
  // The server reports "<style>, <order>".
  const size_t comma = dateStyle.find(u',');
  const UStringView style = Trimmed(dateStyle.substr(0, comma));
  const UStringView order = comma == UStringView::npos ? UStringView() : Trimmed(dateStyle.substr(comma + 1));
  if (style.empty() || CompareKeys(style, u"ISO") == 0)
    o.Style = TPgDateOutput::dsISO;
  else if (CompareKeys(style, u"SQL") == 0)
    o.Style = TPgDateOutput::dsSQL;
  else if (CompareKeys(style, u"Postgres") == 0)
    o.Style = TPgDateOutput::dsPostgres;
  else if (CompareKeys(style, u"German") == 0)
    o.Style = TPgDateOutput::dsGerman;
  else
    o.Style = TPgDateOutput::dsUnknown;
  o.DayFirst = CompareKeys(order, u"DMY") == 0;
  o.OrderKnown = o.DayFirst || CompareKeys(order, u"MDY") == 0 || CompareKeys(order, u"YMD") == 0;
  o.ZoneFixed = PgFixedZoneOffset(timeZone, o.ZoneOffset);
  return o;
}

bool PgFixedZoneOffset(UStringView timeZone, int32_t& offset) {
  UStringView z = timeZone;
  if (StartsWithKey(z, u"Etc/")) z.remove_prefix(4);
  // tzdata's names of UTC (its Etc zones of offset 0).
  for (const char16_t* name : {u"UTC", u"UCT", u"GMT", u"Zulu", u"Universal", u"Greenwich"}) {
    if (CompareKeys(z, name) == 0) {
      offset = 0;
      return true;
    }
  }
  // POSIX: the zone's name (three letters or more, or anything within <>),
  // then its offset west of Greenwich as [+-]hh[:mm[:ss]]; anything after it
  // is a summer time.
  size_t i = 0;
  if (!z.empty() && z[0] == u'<') {
    i = z.find(u'>');
    if (i == UStringView::npos || i < 2) return false;
    ++i;
  } else {
    while (i < z.size() && Letter(z[i])) ++i;
    if (i < 3) return false;
  }
  bool west = true;
  if (i < z.size() && (z[i] == u'+' || z[i] == u'-')) west = z[i++] == u'+';
  int32_t parts[3] = {0, 0, 0};
  for (int p = 0; p < 3; ++p) {
    if (p > 0) {
      if (i == z.size()) break;
      if (z[i++] != u':') return false;
    }
    const size_t b = i;
    while (i < z.size() && i - b < (p == 0 ? 3u : 2u) && Digit(z[i])) parts[p] = parts[p] * 10 + (z[i++] - u'0');
    if (i == b || (p > 0 && i - b != 2)) return false;
  }
  if (i != z.size() || parts[0] > 167 || parts[1] > 59 || parts[2] > 59) return false;
  const int32_t seconds = (parts[0] * 60 + parts[1]) * 60 + parts[2];
  offset = west ? -seconds : seconds;
  return true;
}

// ---- the readers

namespace {

enum TKind { kDate, kTimeStamp, kTimeStampTZ };

// The form a text shows: ISO's (and the infinities) or one of the others,
// told apart by their first characters (ISO's year has four digits or
// more, the others' first field two; Postgres's time stamps start with the
// day's name).
enum TForm { fISO, fSQL, fGerman, fPostgresDate, fPostgresTimeStamp };

const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

TForm FormOf(std::string_view s) {
  if (s.size() > 2 && Digit(s[0]) && Digit(s[1])) {
    switch (s[2]) {
      case '/': return fSQL;
      case '.': return fGerman;
      case '-': return fPostgresDate;
      default: return fISO;
    }
  }
  if (s.size() > 3 && s[3] == ' ')
    for (const char* day : kDayNames)
      if (s.substr(0, 3) == day) return fPostgresTimeStamp;
  return fISO;
}

const char16_t* StyleName(TForm form) {
  switch (form) {
    case fSQL: return u"SQL";
    case fGerman: return u"German";
    case fPostgresDate:
    case fPostgresTimeStamp: return u"Postgres";
    default: return u"ISO";
  }
}

TPgDateOutput::TStyle StyleOf(TForm form) {
  switch (form) {
    case fSQL: return TPgDateOutput::dsSQL;
    case fGerman: return TPgDateOutput::dsGerman;
    case fPostgresDate:
    case fPostgresTimeStamp: return TPgDateOutput::dsPostgres;
    default: return TPgDateOutput::dsISO;
  }
}

// The fields of a text in one of the forms other than ISO's.
struct TFields {
  int32_t A = 0, B = 0;  // the numeric forms' first two fields
  int32_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Micro = 0;
  int WeekDay = -1;  // Postgres's time stamps: 0 Sunday ... 6 Saturday
  bool BC = false;
  std::string_view Zone;  // as written; empty when none
};

class TStyledParser {
public:
  explicit TStyledParser(std::string_view s) : S(s) {}
  bool Parse(TForm form, TKind kind, TFields& f);

private:
  bool Eat(char c) {
    if (I < S.size() && S[I] == c) {
      ++I;
      return true;
    }
    return false;
  }
  // From least up to most digits.
  bool Number(size_t least, size_t most, int32_t& v) {
    size_t k = I;
    int32_t x = 0;
    while (k < S.size() && k - I < most && Digit(S[k])) x = x * 10 + (S[k++] - '0');
    if (k - I < least) return false;
    I = k;
    v = x;
    return true;
  }
  // One of the names (three letters each): its index.
  template <size_t N>
  bool Name(const char* const (&names)[N], int& index) {
    for (size_t k = 0; k < N; ++k) {
      if (S.substr(I, 3) == names[k]) {
        I += 3;
        index = int(k);
        return true;
      }
    }
    return false;
  }
  // HH:MM:SS with up to six digits of fraction.
  bool Time(TFields& f) {
    if (!(Number(2, 2, f.Hour) && Eat(':') && Number(2, 2, f.Minute) && Eat(':') && Number(2, 2, f.Second)))
      return false;
    if (Eat('.')) {
      const size_t b = I;
      if (!Number(1, 6, f.Micro) || (I < S.size() && Digit(S[I]))) return false;
      for (size_t k = I - b; k < 6; ++k) f.Micro *= 10;
    }
    return true;
  }

  std::string_view S;
  size_t I = 0;
};

bool TStyledParser::Parse(TForm form, TKind kind, TFields& f) {
  // The era comes last, after the zone.
  if (S.size() > 3 && S.substr(S.size() - 3) == " BC") {
    f.BC = true;
    S.remove_suffix(3);
  }
  if (form == fPostgresTimeStamp) {
    // "Sat Jun 01 14:00:00.5 2024" (MDY and YMD) or "Sat 01 Jun ..." (DMY).
    int month = 0;
    const bool dayFirst = S.size() > 4 && Digit(S[4]);
    if (kind == kDate || !Name(kDayNames, f.WeekDay) || !Eat(' ')) return false;
    if (dayFirst ? !(Number(2, 2, f.Day) && Eat(' ') && Name(kMonthNames, month))
                 : !(Name(kMonthNames, month) && Eat(' ') && Number(2, 2, f.Day)))
      return false;
    f.Month = month + 1;
    if (!(Eat(' ') && Time(f) && Eat(' ') && Number(4, 9, f.Year))) return false;
  } else {
    // "01/06/2024", "01.06.2024", "01-06-2024", then the time.
    const char sep = form == fSQL ? '/' : form == fGerman ? '.' : '-';
    if (!(Number(2, 2, f.A) && Eat(sep) && Number(2, 2, f.B) && Eat(sep) && Number(4, 9, f.Year))) return false;
    // Postgres writes its time stamps in the other form.
    if (kind != kDate && (form == fPostgresDate || !Eat(' ') || !Time(f))) return false;
  }
  if (kind == kTimeStampTZ && I < S.size()) {
    // " CEST", " -03", " +05:30"; SQL writes a bare offset without the blank.
    if (!Eat(' ') && !(form == fSQL && (S[I] == '+' || S[I] == '-'))) return false;
    f.Zone = S.substr(I);
    if (f.Zone.empty() || f.Zone.find(' ') != std::string_view::npos) return false;
    I = S.size();
  }
  return I == S.size();
}

// A zone written as an offset ("+05", "-0330", "+05:30", "+00:53:28"):
// seconds east.
bool ZoneOffsetText(std::string_view z, int32_t& offset) {
  if (z.size() < 2 || (z[0] != '+' && z[0] != '-')) return false;
  int32_t parts[3] = {0, 0, 0};
  size_t i = 1;
  for (int p = 0; p < 3 && i < z.size(); ++p) {
    if (p > 0 && z[i] == ':') ++i;
    const size_t b = i;
    while (i < z.size() && i - b < 2 && Digit(z[i])) parts[p] = parts[p] * 10 + (z[i++] - '0');
    if (i == b || (p > 0 && i - b != 2)) return false;
  }
  if (i != z.size()) return false;
  const int32_t seconds = (parts[0] * 60 + parts[1]) * 60 + parts[2];
  offset = z[0] == '-' ? -seconds : seconds;
  return true;
}

const char16_t* KindName(TKind kind) {
  return kind == kDate ? u"date" : kind == kTimeStamp ? u"timestamp" : u"timestamptz";
}

[[noreturn]] void RaiseUnreadable(TKind kind, std::string_view text, TForm form, const UString& why) {
  throw EConvertError(u"Cannot read the " + UString(KindName(kind)) + u" '" + Utf8ToUtf16(text) +
                      u"' the server wrote in the " + StyleName(form) + u" style: " + why);
}

const char16_t* const kLagging =
    u"a statement before it in the same text may have changed the session's DateStyle or TimeZone, which the server "
    u"reports only at the text's end";

// Day and month of SQL's form and Postgres's dates, in the order of the
// session's DateStyle.
void Order(TKind kind, std::string_view text, TForm form, const TPgDateOutput& o, TFields& f) {
  if (o.ReadBySettings) *o.ReadBySettings = true;
  if (o.ReportsMayLag) RaiseUnreadable(kind, text, form, kLagging);
  if (o.Style != StyleOf(form) || !o.OrderKnown) {
    RaiseUnreadable(kind, text, form,
                    u"its order of day and month is the session's DateStyle's, and the session " +
                        (o.DateStyle.empty() ? UString(u"does not report its DateStyle")
                                             : u"reports DateStyle \"" + o.DateStyle + u"\""));
  }
  f.Day = o.DayFirst ? f.A : f.B;
  f.Month = o.DayFirst ? f.B : f.A;
}

// The offset of a timestamptz's zone outside ISO: the session's own, when
// it has one fixed offset (an abbreviation does not say which offset it
// stands for, and one written as an offset may be a zone's chosen name).
int32_t ZoneOffset(std::string_view text, TForm form, const TPgDateOutput& o, std::string_view zone) {
  if (o.ReadBySettings) *o.ReadBySettings = true;
  if (o.ReportsMayLag) RaiseUnreadable(kTimeStampTZ, text, form, kLagging);
  const UString zoneName = u"\"" + o.TimeZone + u"\"";
  if (!o.ZoneFixed) {
    RaiseUnreadable(kTimeStampTZ, text, form,
                    u"its zone " + Utf8ToUtf16(zone) + u" does not give its offset, and the session's TimeZone " +
                        (o.TimeZone.empty() ? UString(u"is not reported") : zoneName + u" has no one fixed offset") +
                        u" (under DateStyle ISO the server writes the offset)");
  }
  int32_t written;
  if (ZoneOffsetText(zone, written) && written != o.ZoneOffset)
    RaiseUnreadable(kTimeStampTZ, text, form, u"its zone is not the offset of the session's TimeZone " + zoneName);
  return o.ZoneOffset;
}

// A text in one of the forms other than ISO's.
void ReadStyled(std::string_view text, TForm form, TKind kind, const TPgDateOutput& o, int32_t& days, int64_t& ticks) {
  TFields f;
  if (!TStyledParser(text).Parse(form, kind, f))
    throw EConvertError(kind == kDate ? "Invalid DATE string" : "Invalid TIMESTAMP string");
  if (form == fGerman) {
    f.Day = f.A;
    f.Month = f.B;
  } else if (form != fPostgresTimeStamp) {
    Order(kind, text, form, o, f);
  }
  days = PgEncodeDate(f.BC ? -f.Year : f.Year, f.Month, f.Day);
  // The day's name must be the date's.
  if (f.WeekDay >= 0 && PgDayOfWeek(days) != f.WeekDay + 1) throw EConvertError("Invalid TIMESTAMP string");
  ticks = kind == kDate ? 0 : PgEncodeTime(f.Hour, f.Minute, f.Second, f.Micro);
  if (kind == kTimeStampTZ && !f.Zone.empty()) PgZonedToLocal(days, ticks, ZoneOffset(text, form, o, f.Zone));
}

// A refusal names a style other than ISO the session reports, once.
template <class F>
void NamingTheStyle(const TPgDateOutput& o, F read) {
  try {
    read();
  } catch (Exception& e) {
    const UString named = u"DateStyle \"" + o.DateStyle + u"\"";
    if (o.Style != TPgDateOutput::dsISO && e.Message().find(named) == UString::npos)
      e.SetMessage(e.Message() + u" (" + named + u")");
    throw;
  }
}

bool PlainIso(std::string_view s) noexcept {
  return s.size() >= 10 && Digit(s[0]) && Digit(s[1]) && Digit(s[2]) && Digit(s[3]) && s[4] == '-';
}

}  // namespace

bool PgReadPlainIsoDate(std::string_view text, int32_t& days) noexcept {
  if (!PlainIso(text)) return false;
  try {
    TPgDate::FromString(text, days, true);
    return true;
  } catch (...) {
    return false;
  }
}

bool PgReadPlainIsoTimeStamp(std::string_view text, int32_t& days, int64_t& ticks) noexcept {
  if (!PlainIso(text)) return false;
  try {
    TPgTimeStamp::FromString(text, days, ticks, true);
    return true;
  } catch (...) {
    return false;
  }
}

void PgReadDateText(std::string_view text, const TPgDateOutput& output, int32_t& days) {
  const TForm form = FormOf(text);
  if (form == fISO && output.Style == TPgDateOutput::dsISO) return TPgDate::FromString(text, days, true);
  NamingTheStyle(output, [&] {
    int64_t ticks;
    if (form == fISO)
      TPgDate::FromString(text, days, true);
    else
      ReadStyled(text, form, kDate, output, days, ticks);
  });
}

void PgReadTimeStampText(std::string_view text, const TPgDateOutput& output, bool withTimeZone, int32_t& days,
                         int64_t& ticks) {
  const TForm form = FormOf(text);
  if (form == fISO && output.Style == TPgDateOutput::dsISO) return TPgTimeStamp::FromString(text, days, ticks, true);
  NamingTheStyle(output, [&] {
    if (form == fISO)
      TPgTimeStamp::FromString(text, days, ticks, true);
    else
      ReadStyled(text, form, withTimeZone ? kTimeStampTZ : kTimeStamp, output, days, ticks);
  });
}

}  // namespace kw
