// The server's date and time texts under every DateStyle: how a session
// writes them (its DateStyle's output style and field order, and for a
// timestamptz under the styles that show its zone as an abbreviation, its
// TimeZone), as the session reports them, and the readers of those texts.
// A text is read whole in the style it shows, or refused naming what
// cannot be told from it; never as another date or instant.
#pragma once

#include <cstdint>
#include <string_view>

#include "Platform/SysUtils.h"

namespace kw {

struct TPgDateOutput {
  enum TStyle : uint8_t { dsISO, dsSQL, dsPostgres, dsGerman, dsUnknown };
  // The output style; ISO while the session reports none (protocol 2.0:
  // the style it was set to at connect).
  TStyle Style = dsISO;
  // The order of day and month where a style's form leaves it open (SQL,
  // and Postgres's dates): DMY puts the day first, MDY and YMD the month.
  bool OrderKnown = false;
  bool DayFirst = false;
  // The session's TimeZone when it has one fixed offset (seconds east).
  bool ZoneFixed = false;
  int32_t ZoneOffset = 0;
  // Rows read after another statement of the same query text completed:
  // what that statement changed, the server reports at the text's end.
  bool ReportsMayLag = false;
  // Set by a reader whose value's reading takes the order of day and month
  // or the zone's offset from the session (none: nobody asks).
  bool* ReadBySettings = nullptr;
  // The settings as reported (empty: not reported), for messages.
  UString DateStyle;
  UString TimeZone;
};

// The output of a session that reports these DateStyle and TimeZone values.
TPgDateOutput PgDateOutput(UStringView dateStyle, UStringView timeZone);
// The offset (seconds east) of a TimeZone value that names one offset for
// every date: UTC or GMT under any of their names (with or without "Etc/"),
// or a POSIX zone without summer time ("UTC+3", "<+05:30>-05:30", "EST5",
// tzdata's "Etc/GMT+5"), as SET TIME ZONE with a number or an interval
// makes it. False for every other zone.
bool PgFixedZoneOffset(UStringView timeZone, int32_t& offset);

// Readers of a value's text as the server wrote it. Days and ticks as the
// value objects of PgDateTime.h keep them: the infinities as
// PgInfinityDays/PgNegInfinityDays for a date and as the infinite ticks for
// a timestamp; a timestamptz moved to the client's local time (TZ). A date
// in SQL's form or in Postgres's date form needs the session's field order,
// a timestamptz outside ISO the session's fixed offset (its zone shows as
// an abbreviation): without them, or when the reports may lag behind the
// text, the value is refused with a message naming the style. A time's text
// is the same in every style.
void PgReadDateText(std::string_view text, const TPgDateOutput& output, int32_t& days);
// The same for a text plainly in ISO form (a four-digit year, then "-"),
// which reads alike in every style: false, and nothing read, for any other
// text and for one that ISO reading refuses (the readers above then tell
// why, naming the style).
bool PgReadPlainIsoDate(std::string_view text, int32_t& days) noexcept;
bool PgReadPlainIsoTimeStamp(std::string_view text, int32_t& days, int64_t& ticks) noexcept;
void PgReadTimeStampText(std::string_view text, const TPgDateOutput& output, bool withTimeZone, int32_t& days,
                         int64_t& ticks);

}  // namespace kw
