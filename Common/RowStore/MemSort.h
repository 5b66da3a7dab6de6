// Local sorting of the row list: the order text ("Name DESC; ID CIS") is
// parsed into sort columns, and items are relinked by record comparison.
// The operations themselves are TMemData's (MemTable.h).
#pragma once

// Its message, SInvalidIndexFieldNames, is in the core's message table.
#include "Common/RowStore/DAConsts.h"
