// Cached updates of the row list: every changed item keeps its status and a
// rollback copy and is entered in the cache list until the changes are
// applied, committed or cancelled. The operations are TMemData's
// (MemTable.h); this module holds the cache list's entry.
#pragma once

#include "Common/RowStore/MemBlocks.h"

namespace kw {

constexpr TUpdateRecKinds UpdateKindBit(TUpdateRecKind k) { return static_cast<TUpdateRecKinds>(1u << k); }
constexpr TUpdateRecKinds AllUpdateKinds = UpdateKindBit(ukUpdate) | UpdateKindBit(ukInsert) | UpdateKindBit(ukDelete);

// An entry of the cache list, in the order of each item's first change.
class TCacheItem {
public:
  TItemHeader* Item = nullptr;
  TItemHeader* Restore = nullptr;  // rollback values as before the last apply
  TCacheItem* Next = nullptr;
};

}  // namespace kw
