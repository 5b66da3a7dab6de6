// Error base with a code, the owning object list and the keyed string lists
// (ASCII case-insensitive keys, optionally sorted for binary search).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/SysUtils.h"

namespace kw {

// An exception carrying an integer error code.
class ECRError : public Exception {
public:
  ECRError(int32_t errorCode, UString msg);
  ECRError(int32_t errorCode, std::string_view utf8Msg);
  int32_t ErrorCode() const noexcept { return FErrorCode; }

protected:
  int32_t FErrorCode;
};

[[noreturn]] void RaiseListIndexError(int64_t index);
// Raises EListError for an index outside 0..count-1.
inline void CheckListIndex(int64_t index, int64_t count) {
  if (index < 0 || index >= count) RaiseListIndexError(index);
}

// Raises ERangeError unless [index, index + count) lies inside 0..size.
void CheckBounds(uint64_t size, int64_t index, int64_t count);

// A list of objects it owns: deleting, clearing or removing an item destroys
// it; extracting hands it out. T needs a virtual destructor when items are
// of derived classes.
template <class T>
class TCRObjectList {
public:
  TCRObjectList() = default;
  TCRObjectList(const TCRObjectList&) = delete;
  TCRObjectList& operator=(const TCRObjectList&) = delete;
  virtual ~TCRObjectList() = default;

  int32_t Count() const noexcept { return static_cast<int32_t>(FItems.size()); }
  T* Items(int32_t index) const {
    CheckListIndex(index, Count());
    return FItems[static_cast<size_t>(index)].get();
  }
  T* operator[](int32_t index) const { return Items(index); }
  T* First() const { return Items(0); }
  T* Last() const { return Items(Count() - 1); }

  // Takes ownership; returns the new index.
  int32_t Add(T* item) { return Add(std::unique_ptr<T>(item)); }
  int32_t Add(std::unique_ptr<T> item) {
    FItems.push_back(std::move(item));
    return Count() - 1;
  }
  void Insert(int32_t index, std::unique_ptr<T> item) {
    CheckListIndex(index, Count() + 1);
    FItems.insert(FItems.begin() + index, std::move(item));
  }
  void Insert(int32_t index, T* item) { Insert(index, std::unique_ptr<T>(item)); }
  int32_t IndexOf(const T* item) const noexcept {
    for (size_t i = 0; i < FItems.size(); ++i)
      if (FItems[i].get() == item) return static_cast<int32_t>(i);
    return -1;
  }
  // Destroys the item at index.
  void Delete(int32_t index) {
    CheckListIndex(index, Count());
    std::unique_ptr<T> gone = std::move(FItems[static_cast<size_t>(index)]);
    FItems.erase(FItems.begin() + index);
  }
  // Destroys the item when listed; returns its former index or -1.
  int32_t Remove(const T* item) {
    int32_t i = IndexOf(item);
    if (i >= 0) Delete(i);
    return i;
  }
  // Hands the item out without destroying it; null when not listed.
  std::unique_ptr<T> Extract(const T* item) {
    int32_t i = IndexOf(item);
    if (i < 0) return nullptr;
    return ExtractAt(i);
  }
  std::unique_ptr<T> ExtractAt(int32_t index) {
    CheckListIndex(index, Count());
    std::unique_ptr<T> out = std::move(FItems[static_cast<size_t>(index)]);
    FItems.erase(FItems.begin() + index);
    return out;
  }
  void Move(int32_t curIndex, int32_t newIndex) {
    CheckListIndex(curIndex, Count());
    CheckListIndex(newIndex, Count());
    std::unique_ptr<T> item = std::move(FItems[static_cast<size_t>(curIndex)]);
    FItems.erase(FItems.begin() + curIndex);
    FItems.insert(FItems.begin() + newIndex, std::move(item));
  }
  void Clear() {
    // Items are destroyed last-first, after the list is already empty, so a
    // destructor never sees a half-cleared list.
    std::vector<std::unique_ptr<T>> gone;
    gone.swap(FItems);
    while (!gone.empty()) gone.pop_back();
  }

  // Exchanges the items of two lists.
  void Swap(TCRObjectList& other) noexcept { FItems.swap(other.FItems); }

  auto begin() const noexcept { return FItems.begin(); }
  auto end() const noexcept { return FItems.end(); }

protected:
  std::vector<std::unique_ptr<T>> FItems;
};

// Key order of the keyed lists: UTF-16 code units with only a-z folded to
// A-Z; a prefix sorts first. Returns <0, 0, >0.
int CompareKeys(UStringView a, UStringView b) noexcept;

// Shared engine of the two keyed lists.
template <class V>
class TKeyedStringList {
public:
  struct Item {
    UString Key;
    V Value;
  };

  TKeyedStringList() = default;
  TKeyedStringList(const TKeyedStringList&) = delete;
  TKeyedStringList& operator=(const TKeyedStringList&) = delete;
  virtual ~TKeyedStringList() = default;

  // Unsorted: appends. Sorted: inserts at the key's place; a key already
  // there raises and leaves the list as it was.
  int32_t Add(UStringView key, V value);
  void Insert(int32_t index, UStringView key, V value);
  void Delete(int32_t index);
  void Clear();
  int32_t IndexOf(UStringView key) const;
  bool TryGetValue(UStringView key, V& value) const;
  void Sort();
  // Replaces the content by Source's pairs (added in Source's order under
  // this list's sorted flag). On failure the list is left unchanged.
  void Assign(const TKeyedStringList& source);

  const UString& GetKey(int32_t index) const;
  const V& GetValue(int32_t index) const;
  void SetValue(int32_t index, V value);
  int32_t Count() const noexcept { return static_cast<int32_t>(FItems.size()); }
  bool Sorted() const noexcept { return FSorted; }

protected:
  // Called after every change of the item sequence.
  virtual void ListChanged() {}
  // Binary search on a sorted list (index = position or insertion point),
  // linear scan otherwise (index = first match or -1).
  bool Find(UStringView key, int32_t& index) const;
  const std::vector<Item>& Items() const noexcept { return FItems; }

  std::vector<Item> FItems;
  bool FSorted = false;
};

// (key, 32-bit integer) pairs: the lexer's symbol and keyword tables.
class TIntValueStringList : public TKeyedStringList<int32_t> {};

// (key, string) pairs.
class TStrValueStringList : public TKeyedStringList<UString> {
public:
  void Remove(UStringView key);
  // The value of key, or empty.
  UString GetName(UStringView key) const;
  // Replaces the value of a present key; otherwise adds the pair (at its
  // sorted place when the list is sorted, so lookups keep working).
  void SetName(UStringView key, UString value);
};

extern template class TKeyedStringList<int32_t>;
extern template class TKeyedStringList<UString>;

}  // namespace kw
