// Ordering helpers of the row store's value comparison.
#pragma once

#include <cstdint>

#include "Common/RowStore/MemData.h"

namespace kw {

// Text of a timestamp record: short date, blank, long time, and the
// milliseconds when the fraction is not 0.
UString SQLTimeStampText(const TSQLTimeStamp& ts);

}  // namespace kw
