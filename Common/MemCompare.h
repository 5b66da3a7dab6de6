// Ordering helpers of the row store's value comparison.
#pragma once

#include <cstdint>

#include "Common/MemData.h"

namespace kw {

// Three-way order of two SQL timestamps (-1, 0, 1), field by field.
int CompareSQLTimeStampValues(const TSQLTimeStamp& a, const TSQLTimeStamp& b);
// Both taken to UTC first; the sign of the result orders them.
int CompareSQLTimeStampOffsetValues(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b);
// "yyyy-mm-dd hh:nn:ss[.zzz]" of a timestamp record.
UString SQLTimeStampText(const TSQLTimeStamp& ts);

}  // namespace kw
