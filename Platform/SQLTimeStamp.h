// The framework's broken-down SQL timestamp records and the platform's
// day-and-millisecond time stamp.
#pragma once

#include <cstdint>

namespace kw {

#pragma pack(push, 1)
struct TSQLTimeStamp {
  int16_t Year;
  uint16_t Month, Day, Hour, Minute, Second;
  uint32_t Fractions;
};
struct TSQLTimeStampOffset {
  int16_t Year;
  uint16_t Month, Day, Hour, Minute, Second;
  uint32_t Fractions;
  int16_t TimeZoneHour, TimeZoneMinute;
};
#pragma pack(pop)
static_assert(sizeof(TSQLTimeStamp) == 16 && sizeof(TSQLTimeStampOffset) == 20, "SQL timestamp records");

// Milliseconds since midnight and days counted from 0001-01-01 as day 1.
struct TTimeStamp {
  int32_t Time;
  int32_t Date;
};

}  // namespace kw
