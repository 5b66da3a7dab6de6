// Small row lists for the row-store tests: a TMemData with a given field
// list, rows appended from variants, and the values read back by walking.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Common/RowStore/MemTable.h"

namespace kwtest {

// Packed item and block header fields are read by value: a reference to
// one may be misaligned.
template <class T>
T Copy(T v) {
  return v;
}

struct FieldSpec {
  const char16_t* Name;
  uint16_t DataType;
  uint16_t Length = 0;
  kw::TFieldDescKind Kind = kw::fdkData;
};

// A record buffer of the table's record size (plus its calculated area).
class RecBuf {
public:
  explicit RecBuf(kw::TData& data);
  ~RecBuf();
  RecBuf(const RecBuf&) = delete;
  RecBuf& operator=(const RecBuf&) = delete;
  void* Get() const noexcept { return FBuf; }
  operator void*() const noexcept { return FBuf; }

private:
  void* FBuf = nullptr;
};

// Gives data the fields, lays them out and opens it (no rows).
void SetupMemData(kw::TMemData& data, std::initializer_list<FieldSpec> fields);
std::unique_ptr<kw::TMemData> MakeMemData(std::initializer_list<FieldSpec> fields);

// A fresh record: all null, complex values created (BLOBs included).
void NewRecord(kw::TData& data, void* recBuf);
// Puts the values in field order (a null or empty variant leaves the field null).
void FillRecord(kw::TData& data, void* recBuf, const std::vector<kw::Variant>& values);
// Appends one row at the end.
void AppendRow(kw::TMemData& data, const std::vector<kw::Variant>& values);
// Inserts one row before the current one.
void InsertRow(kw::TMemData& data, const std::vector<kw::Variant>& values);
// Replaces the current row's values (edit + post).
void UpdateCurrent(kw::TMemData& data, const std::vector<kw::Variant>& values);

// Walks the rows navigation reaches (first to last, or last to first),
// handing each one's field value to visit until it returns false; the walk
// leaves the row list positioned on the last row visited.
void Walk(kw::TMemData& data, const char16_t* field, bool forward,
          const std::function<bool(const kw::Variant&)>& visit);
// The field's value in every row navigation reaches, first to last.
std::vector<kw::Variant> Column(kw::TMemData& data, const char16_t* field);
// The same as 32-bit integers (null as -1).
std::vector<int> IntColumn(kw::TMemData& data, const char16_t* field);
// The same walking backwards from the end.
std::vector<int> IntColumnBackward(kw::TMemData& data, const char16_t* field);
// The current row's value.
kw::Variant CurrentValue(kw::TMemData& data, const char16_t* field);
// Moves to the row whose integer field equals value; false when none.
bool Locate(kw::TMemData& data, const char16_t* field, int value);

}  // namespace kwtest
