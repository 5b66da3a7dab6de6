// The largest single heap allocation made through operator new since the last
// reset, for tests of memory bounds. Linking a test that uses it replaces the
// global operator new of that test executable, except under AddressSanitizer,
// which keeps its own (to keep checking new/delete pairs): there nothing is
// tracked and AllocationTracking() is false.
#pragma once

#include <cstddef>

namespace kwtest {

bool AllocationTracking();
void ResetLargestAllocation();
size_t LargestAllocation();
// Number of operator new calls since the last reset.
size_t AllocationCount();

}  // namespace kwtest
