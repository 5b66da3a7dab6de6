// Local sorting of the row list: the order text ("Name DESC; ID CIS") is
// parsed into sort columns, and items are relinked by record comparison.
// The operations themselves are TMemData's (MemTable.h).
#pragma once

namespace kw {

extern const char16_t SInvalidIndexFieldNames[];  // "Invalid IndexFieldNames format!"

}  // namespace kw
