/*
 * Orders the items of a TMemData by the columns named in IndexFieldNames. ParseIndexFieldNames
 * turns that text into sort columns, and CompareRecords compares two records column by column.
 * SortItems reorders the whole doubly linked item list through a pointer array, or puts it back in
 * fetch order once the columns are gone. MoveToSortedPlace instead moves a single item by
 * neighbour swaps, and SortedDirection tells which way an item is out of place.
 */
#include "Common/RowStore/MemSort.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "Common/RowStore/DAConsts.h"
#include "Common/RowStore/MemFilter.h"
#include "Common/RowStore/MemTable.h"
#include "Common/RowStore/MemText.h"

namespace kw {

void TMemData::SetSortDefaults(TSortColumn& sortColumn) {
  sortColumn.DescendingOrder = false;
  sortColumn.SortType = stCaseSensitive;
}

TSortColumn* TMemData::GetIndexField(int index) const {
  CheckListIndex(index, IndexFieldCount());
  return FIndexFields[static_cast<size_t>(index)].get();
}

void TMemData::ClearIndexFields() {
  if (FIndexFields.empty() && !FCalcRecBuf && !FCalcRecBuf2) return;
  std::free(FCalcRecBuf);
  std::free(FCalcRecBuf2);
  FCalcRecBuf = FCalcRecBuf2 = nullptr;
  FIndexFields.clear();
}

// Only a prepared or active data set is reparsed, and only an active one is also re-sorted;
// otherwise the text is just stored.
void TMemData::SetIndexFieldNames(UStringView value) {
  if (value == FIndexFieldNames) return;
  FIndexFieldNames = UString(value);
  if (FActive) {
    ParseIndexFieldNames();
    SortItems();
  } else if (FPrepared) {
    ParseIndexFieldNames();
  }
}

namespace {

[[noreturn]] void InvalidFormat() { throw Exception(SInvalidIndexFieldNames); }

bool IsSeparator(int32_t code, const UString& lexem) { return code == LexSymbol && (lexem == u";" || lexem == u","); }

}  // namespace

// Names are separated by ; or , and each may be followed by at most one of desc or asc and one of
// cis, cs or bin. Example: [Last Name] desc cis; Id gives a descending, case-insensitive column
// for Last Name and an ascending, case-sensitive one for Id.
void TMemData::ParseIndexFieldNames() {
  ClearIndexFields();
  if (FIndexFieldNames.empty()) return;
  const UStringView text = TrimTextView(FIndexFieldNames);
  if (text.empty()) return;
  auto parser = TBoolParser::Create(text);
  parser->SetQuotedString(true);
  UString lexem;
  int32_t code = parser->GetNext(lexem);
  for (;;) {
    UString name;
    if (code == blLeftBracket) {
      parser->SetOmitStringQuote(true);
      // Blanks are kept inside brackets, so a name that has spaces comes back whole from its
      // joined lexemes.
      parser->SetOmitBlank(false);
      for (code = parser->GetNext(lexem); code != blRightBracket && code != LexEnd; code = parser->GetNext(lexem))
        name += lexem;
      parser->SetOmitStringQuote(false);
      parser->SetOmitBlank(true);
      if (code != blRightBracket) InvalidFormat();
    } else if (code == LexIdentifier || code == LexNumber || code == LexString) {
      name = lexem;
    } else {
      InvalidFormat();
    }
    TFieldDesc* field = FindField(name);
    // A quoted name that matches no field is tried again without its quotes ('Id', then Id); names
    // of two characters or fewer are never stripped.
    if (!field && name.size() > 2 && (name.front() == u'"' || name.front() == u'\'') && name.back() == name.front())
      field = FindField(UStringView(name).substr(1, name.size() - 2));
    if (!field) throw Exception(FormatMsg(SFieldNameNotFound, name));
    auto column = std::make_unique<TSortColumn>();
    column->FieldDesc = field;
    SetSortDefaults(*column);
    TSortColumn* col = column.get();
    FIndexFields.push_back(std::move(column));

    bool orderSeen = false, typeSeen = false;
    // A second word of the same kind, as in desc asc, or any lexeme other than an identifier
    // before the separator, is an invalid format.
    for (code = parser->GetNext(lexem); code != LexEnd && !IsSeparator(code, lexem); code = parser->GetNext(lexem)) {
      if (code != LexIdentifier) InvalidFormat();
      UString word = FoldText(lexem);
      if (word == u"desc" || word == u"asc") {
        if (orderSeen) InvalidFormat();
        orderSeen = true;
        col->DescendingOrder = word == u"desc";
      } else if (word == u"cis" || word == u"cs" || word == u"bin") {
        if (typeSeen) InvalidFormat();
        typeSeen = true;
        col->SortType = word == u"cis" ? stCaseInsensitive : (word == u"cs" ? stCaseSensitive : stBinary);
      } else {
        InvalidFormat();
      }
    }
    if (code == LexEnd) break;
    // A separator at the very end, as in Id;, ends the list without another name.
    code = parser->GetNext(lexem);
    if (code == LexEnd) break;
  }
}

int TMemData::CompareRecords(const void* recBuf1, const void* recBuf2) {
  const void* r1 = recBuf1;
  const void* r2 = recBuf2;
  bool calcCopied = false;
  for (const auto& col : FIndexFields) {
    TFieldDesc* field = col->FieldDesc;
    // At the first calculated column, both records are copied once into the calc buffers, through
    // FOnGetCachedBuffer if it is set and by a plain copy otherwise. That column and every later
    // one then compare the copies.
    if (field->FFieldDescKind == fdkCalculated && !calcCopied) {
      uint8_t* b1 = CalcRecBuf(FCalcRecBuf);
      uint8_t* b2 = CalcRecBuf(FCalcRecBuf2);
      if (FOnGetCachedBuffer) {
        FOnGetCachedBuffer(b1, const_cast<void*>(recBuf1));
        FOnGetCachedBuffer(b2, const_cast<void*>(recBuf2));
      } else {
        std::memcpy(b1, recBuf1, static_cast<size_t>(FRecordSize));
        std::memcpy(b2, recBuf2, static_cast<size_t>(FRecordSize));
      }
      r1 = b1;
      r2 = b2;
      calcCopied = true;
    }
    int res = CompareFields(const_cast<void*>(r1), const_cast<void*>(r2), field, GetSortOptions(*col), false);
    // The first column that differs decides; descending order flips its sign.
    if (res != 0) return col->DescendingOrder ? -res : res;
  }
  return 0;
}

int TMemData::CompareItems(TItemHeader* item1, TItemHeader* item2) {
  return CompareRecords(ItemRecord(item1), ItemRecord(item2));
}

void TMemData::SwapItems(TItemHeader* item1, TItemHeader* item2) {
  if (item1 == item2) return;
  TItemHeader* p1 = item1->Prev;
  TItemHeader* n2 = item2->Next;
  if (item1->Next == item2) {
    // Adjacent: p1 item1 item2 n2 -> p1 item2 item1 n2
    item2->Prev = p1;
    item2->Next = item1;
    item1->Prev = item2;
    item1->Next = n2;
    if (p1) p1->Next = item2;
    if (n2) n2->Prev = item1;
  } else {
    TItemHeader* n1 = item1->Next;
    TItemHeader* p2 = item2->Prev;
    item2->Prev = p1;
    item2->Next = n1;
    item1->Prev = p2;
    item1->Next = n2;
    if (p1) p1->Next = item2;
    n1->Prev = item2;
    p2->Next = item1;
    if (n2) n2->Prev = item1;
  }
  // The callers here always pass item1 before item2, so only item1 can have been first and only
  // item2 last.
  if (FirstItem == item1) FirstItem = item2;
  if (LastItem == item2) LastItem = item1;
}

void TMemData::FindInsertPosition(int direction) { MoveToSortedPlace(CurrentItem, direction); }

// One neighbour swap per step. With keys 1 3 5 2, moving the 2 backward passes 5 and then 3, and
// stops after 1.
void TMemData::MoveToSortedPlace(TItemHeader* item, int direction) {
  if (direction == 0 || !item) return;
  if (direction < 0) {
    while (item->Prev && CompareItems(item, item->Prev) < 0) SwapItems(item->Prev, item);
  } else {
    while (item->Next && CompareItems(item, item->Next) > 0) SwapItems(item, item->Next);
  }
}

int TMemData::SortedDirection(TItemHeader* item) {
  // Gives -1 when the item sorts before its predecessor, 1 when it sorts after its successor, and
  // 0 when it is in place; this is the direction to pass to MoveToSortedPlace.
  if (item->Prev && CompareItems(item, item->Prev) < 0) return -1;
  if (item->Next && CompareItems(item, item->Next) > 0) return 1;
  return 0;
}

// The list is ordered through an array of item pointers and relinked once:
// records never move, the order is stable, the time is O(n log n) whatever
// the input, and a comparison that raises leaves the list as it was.
template <class Compare>
void TMemData::QuickSortItems(TItemHeader* l, TItemHeader* r, TItemHeader*, Compare&& compare) {
  std::vector<TItemHeader*> items;
  for (TItemHeader* it = l; it; it = it->Next) {
    items.push_back(it);
    if (it == r) break;
  }
  std::stable_sort(items.begin(), items.end(), [&](TItemHeader* a, TItemHeader* b) { return compare(a, b) < 0; });
  // The sorted pointers are relinked between the neighbours outside l..r; a nil neighbour means
  // the range reached the head or tail of the list.
  TItemHeader* before = l->Prev;
  TItemHeader* after = r->Next;
  TItemHeader* prev = before;
  for (TItemHeader* it : items) {
    it->Prev = prev;
    if (prev)
      prev->Next = it;
    else
      FirstItem = it;
    prev = it;
  }
  prev->Next = after;
  if (after)
    after->Prev = prev;
  else
    LastItem = prev;
}

void TMemData::SortItems() {
  // Nothing to do when there are no items, or when there are no columns and no saved fetch order
  // to return to.
  if (!FirstItem || (FIndexFields.empty() && !FOrderSaved)) return;
  if (!FIndexFields.empty()) {
    // The first full renumbering saves the fetch order: it runs while the
    // list still has it.
    if (!FOrderSaved) ReorderItems(nullptr, roFull);
    QuickSortItems(FirstItem, LastItem, FirstItem,
                   [this](TItemHeader* a, TItemHeader* b) { return CompareItems(a, b); });
    ReorderItems(nullptr, roFull);
    return;
  }
  // Back to fetch order: rows added since sorting (no saved order) go last.
  QuickSortItems(FirstItem, LastItem, FirstItem, [](TItemHeader* a, TItemHeader* b) {
    // A SavedOrder of 0 or less means no saved place. Such items compare after every saved one and
    // equal to each other; for example, x 0 and y 5 gives 1.
    int32_t x = a->SavedOrder, y = b->SavedOrder;
    if (x <= 0 || y <= 0) return (x <= 0) == (y <= 0) ? 0 : (x <= 0 ? 1 : -1);
    return x < y ? -1 : (x > y ? 1 : 0);
  });
  ReorderItems(nullptr, roFull);
  // Cleared once fetch order is back, so the next sort saves it again.
  FOrderSaved = false;
}

}  // namespace kw
