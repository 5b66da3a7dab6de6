// The fixed, locale-independent format settings and the number/date text
// routines that use them. Results never depend on the host's locale.
#pragma once

#include <cstdint>

#include "Platform/SysUtils.h"

namespace kw {

// One era of a calendar: its start date, name and the year offset.
struct TEraInfo {
  double EraStart;  // TDateTime
  const char16_t* EraName;
  int EraOffset;
};

struct TFormatSettings {
  char16_t DecimalSeparator = u'.';
  char16_t ThousandSeparator = u',';
  char16_t DateSeparator = u'-';
  char16_t TimeSeparator = u':';
  const char16_t* ShortDateFormat = u"yyyy-mm-dd";
  const char16_t* LongDateFormat = u"yyyy-mm-dd";
  const char16_t* ShortTimeFormat = u"hh:nn";
  const char16_t* LongTimeFormat = u"hh:nn:ss";
  const char16_t* TimeAMString = u"AM";
  const char16_t* TimePMString = u"PM";
  int TwoDigitYearCenturyWindow = 50;
  const char16_t* ShortMonthNames[12] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                         u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
  const char16_t* LongMonthNames[12] = {u"January", u"February", u"March",     u"April",   u"May",      u"June",
                                        u"July",    u"August",   u"September", u"October", u"November", u"December"};
  const char16_t* ShortDayNames[7] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
  const char16_t* LongDayNames[7] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                     u"Thursday", u"Friday", u"Saturday"};
  const TEraInfo* Eras = nullptr;  // none: the Gregorian calendar only
  int EraCount = 0;
};

// The one process-wide record; read-only.
const TFormatSettings& FormatSettings();

// Shortest text that reads back as the same double ("1.5", "1E20", "NAN").
UString FloatToStr(double value);
// Currency (value * 10000) as text without trailing zeros ("12.5").
UString CurrencyToStr(int64_t scaled);
// "yyyy-mm-dd hh:nn:ss[.zzz]" ("yyyy-mm-dd" when the time is 0).
UString DateTimeToStrIso(double dateTime);
// Reads "yyyy-mm-dd[ hh:nn[:ss[.fff]]]" or "hh:nn[:ss[.fff]]".
bool TryStrToDateTimeIso(UStringView text, double& dateTime);

}  // namespace kw
