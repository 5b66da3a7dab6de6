// The framework's broken-down SQL timestamp records and the platform's
// day-and-millisecond time stamp.
#pragma once

#include <cstdint>

#include "kelpwire/dbx.h"

namespace kw {

// The records are the framework's, declared once in the public header.
using TSQLTimeStamp = ::TSQLTimeStamp;
using TSQLTimeStampOffset = ::TSQLTimeStampOffset;

// Milliseconds since midnight and days counted from 0001-01-01 as day 1.
struct TTimeStamp {
  int32_t Time;
  int32_t Date;
};

}  // namespace kw
