/*
 * Implements the coded exception, the list bounds checks, the key comparison and the keyed string
 * list engine for its two value types. Find is the lookup every keyed operation goes through:
 * binary search when FSorted is set, a linear scan otherwise; Add, IndexOf, TryGetValue, Remove,
 * GetName and SetName are built on it. Each change of the item sequence ends with ListChanged,
 * which runs after the change; SetValue and SetName's replacement only change a value and do not
 * call it. The explicit instantiations at the end supply the bodies the header declares extern.
 */
#include "Common/Runtime/CRTypes.h"

#include <algorithm>

namespace kw {

ECRError::ECRError(int32_t errorCode, UString msg) : Exception(std::move(msg)), FErrorCode(errorCode) {}
ECRError::ECRError(int32_t errorCode, std::string_view utf8Msg) : Exception(utf8Msg), FErrorCode(errorCode) {}

void RaiseListIndexError(int64_t index) {
  throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

void CheckBounds(uint64_t size, int64_t index, int64_t count) {
  // Both values are checked non-negative first, so the casts are exact and the unsigned sum of two
  // int64 values cannot wrap. Size 10, index 8, count 2 passes (10 ≤ 10); count 3 raises.
  if (index < 0 || count < 0 || static_cast<uint64_t>(index) + static_cast<uint64_t>(count) > size)
    throw ERangeError("Range out of bounds (" + std::to_string(index) + ", " + std::to_string(count) + ")");
}

static inline char16_t KeyUpper(char16_t c) noexcept {
  // Only ASCII a-z fold, so letters outside that range compare by raw code unit and their cases
  // stay distinct.
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

int CompareKeys(UStringView a, UStringView b) noexcept {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The difference is taken in int, so code units up to 0xFFFF give a signed result; "abc"
    // against "ABD" yields 'C' - 'D' = -1.
    const int d = static_cast<int>(KeyUpper(a[i])) - static_cast<int>(KeyUpper(b[i]));
    if (d != 0) return d;
  }
  // All shared units are equal: the shorter key sorts first, so "AB" < "abc".
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

template <class V>
bool TKeyedStringList<V>::Find(UStringView key, int32_t& index) const {
  index = -1;
  if (FSorted) {
    // hi starts at Count() - 1, so an empty list skips the loop and returns insertion point 0.
    int32_t lo = 0, hi = Count() - 1;
    bool found = false;
    while (lo <= hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      const int c = CompareKeys(FItems[static_cast<size_t>(mid)].Key, key);
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid - 1;
        if (c == 0) {
          found = true;
          // Setting lo to mid makes lo exceed hi, ending the loop with index on the matching item.
          lo = mid;
        }
      }
    }
    // Without a match lo is the insertion point: keys A, C, E searched for D go mid 1 (C < D, lo
    // 2), mid 2 (E > D, hi 1), leaving index 2, before E.
    index = lo;
    return found;
  }
  // Unsorted lists return the first match in list order; a miss leaves index at -1.
  for (size_t i = 0; i < FItems.size(); ++i)
    if (CompareKeys(FItems[i].Key, key) == 0) {
      index = static_cast<int32_t>(i);
      return true;
    }
  return false;
}

template <class V>
int32_t TKeyedStringList<V>::Add(UStringView key, V value) {
  int32_t index;
  if (FSorted) {
    // On a sorted list Find supplies the insertion point, and a duplicate raises before anything
    // changes; an unsorted list appends without a duplicate check.
    if (Find(key, index)) {
      UString msg = u"String \"";
      msg.append(key);
      msg += u"\" is already in the list";
      throw Exception(std::move(msg));
    }
  } else {
    index = Count();
  }
  FItems.insert(FItems.begin() + index, Item{UString(key), std::move(value)});
  ListChanged();
  return index;
}

template <class V>
void TKeyedStringList<V>::Insert(int32_t index, UStringView key, V value) {
  // The limit Count() + 1 lets index equal Count() to append. FSorted is not consulted, so on a
  // sorted list the caller keeps the key order Find's binary search relies on.
  CheckListIndex(index, Count() + 1);
  FItems.insert(FItems.begin() + index, Item{UString(key), std::move(value)});
  ListChanged();
}

template <class V>
void TKeyedStringList<V>::Delete(int32_t index) {
  CheckListIndex(index, Count());
  FItems.erase(FItems.begin() + index);
  ListChanged();
}

template <class V>
void TKeyedStringList<V>::Clear() {
  FItems.clear();
  ListChanged();
}

template <class V>
int32_t TKeyedStringList<V>::IndexOf(UStringView key) const {
  int32_t index;
  return Find(key, index) ? index : -1;
}

template <class V>
bool TKeyedStringList<V>::TryGetValue(UStringView key, V& value) const {
  int32_t index;
  if (Find(key, index)) {
    value = FItems[static_cast<size_t>(index)].Value;
    return true;
  }
  // A miss resets value to V{}, so the caller never keeps a previous value.
  value = V{};
  return false;
}

template <class V>
void TKeyedStringList<V>::Sort() {
  // stable_sort keeps items with equal keys in their former order; keys already duplicated stay in
  // the list.
  std::stable_sort(FItems.begin(), FItems.end(),
                   [](const Item& a, const Item& b) { return CompareKeys(a.Key, b.Key) < 0; });
  FSorted = true;
  ListChanged();
}

template <class V>
void TKeyedStringList<V>::Assign(const TKeyedStringList& source) {
  // Returns before swapping, since the swap would also empty the source.
  if (&source == this) return;
  // Built aside so that a refused duplicate leaves this list untouched.
  std::vector<Item> saved;
  // FItems starts empty, so Count() starts at 0 and Find only sees the items copied so far.
  saved.swap(FItems);
  try {
    for (const Item& it : source.FItems) {
      int32_t index = Count();
      // On a sorted list Find replaces index with the insertion point; unsorted lists keep Count()
      // and append.
      if (FSorted && Find(it.Key, index)) {
        UString msg = u"String \"" + it.Key + u"\" is already in the list";
        throw Exception(std::move(msg));
      }
      FItems.insert(FItems.begin() + index, it);
    }
  } catch (...) {
    // Restores the earlier items; the partly built ones go out with saved.
    FItems.swap(saved);
    throw;
  }
  // ListChanged runs once, only after every item was copied.
  ListChanged();
}

template <class V>
const UString& TKeyedStringList<V>::GetKey(int32_t index) const {
  CheckListIndex(index, Count());
  return FItems[static_cast<size_t>(index)].Key;
}

template <class V>
const V& TKeyedStringList<V>::GetValue(int32_t index) const {
  CheckListIndex(index, Count());
  return FItems[static_cast<size_t>(index)].Value;
}

template <class V>
void TKeyedStringList<V>::SetValue(int32_t index, V value) {
  CheckListIndex(index, Count());
  FItems[static_cast<size_t>(index)].Value = std::move(value);
}

template class TKeyedStringList<int32_t>;
template class TKeyedStringList<UString>;

void TStrValueStringList::Remove(UStringView key) {
  int32_t index;
  // An absent key is ignored.
  if (Find(key, index)) Delete(index);
}

UString TStrValueStringList::GetName(UStringView key) const {
  int32_t index;
  // An absent key and a present key with an empty value both return empty.
  return Find(key, index) ? FItems[static_cast<size_t>(index)].Value : UString();
}

void TStrValueStringList::SetName(UStringView key, UString value) {
  int32_t index;
  if (Find(key, index)) {
    FItems[static_cast<size_t>(index)].Value = std::move(value);
    return;
  }
  Add(key, std::move(value));
}

}  // namespace kw
