/*
 * Drives a TMemData row list for tests. SetupMemData declares the fields and opens the data. The
 * row helpers fill a temporary RecBuf and hand it to append, insert or post. Walk navigates from
 * one end and reads one field per record. Column, IntColumn, IntColumnBackward and Locate are
 * built on Walk, so each leaves the list where the walk stopped.
 */
#include "MemTableFixture.h"

#include <cstdlib>
#include <new>

namespace kwtest {

using namespace kw;

RecBuf::RecBuf(TData& data) {
  // calloc zeroes the record and calculated area; a total of 0 still allocates one byte, so FBuf
  // is never null after construction.
  size_t n = static_cast<size_t>(data.FRecordSize) + static_cast<size_t>(data.FCalcRecordSize);
  FBuf = std::calloc(n ? n : 1, 1);
  if (!FBuf) throw std::bad_alloc();
}

RecBuf::~RecBuf() { std::free(FBuf); }

void SetupMemData(TMemData& data, std::initializer_list<FieldSpec> fields) {
  data.FAutoInitFields = false;
  uint16_t no = 0;
  for (const auto& column : fields) {
    TFieldDesc* f = data.CreateFieldDesc();
    data.FFields.Add(f);
    f->FName = column.Name;
    f->FActualName = column.Name;
    f->SetDataType(column.DataType);
    f->FLength = column.Length;
    f->FSize = data.GetBufferSize(column.DataType, column.Length);
    // Field numbers start at 1, in the order the specs are given.
    f->FFieldNo = ++no;
    f->FFieldDescKind = column.Kind;
  }
  data.InitFields();
  data.Open();
}

std::unique_ptr<TMemData> MakeMemData(std::initializer_list<FieldSpec> fields) {
  auto data = std::make_unique<TMemData>();
  SetupMemData(*data, fields);
  return data;
}

void NewRecord(TData& data, void* recBuf) {
  data.InitRecord(recBuf);
  data.CreateComplexFields(recBuf, true);
}

void FillRecord(TData& data, void* recBuf, const std::vector<Variant>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    TFieldDesc* f = data.FFields[static_cast<int32_t>(i)];
    // values may be shorter than the field list; fields past its end keep what NewRecord or
    // GetRecord put there.
    if (values[i].IsEmptyOrNull())
      data.SetNull(f, recBuf, true);
    else
      data.PutFieldAsVariant(f, recBuf, values[i]);
  }
}

void AppendRow(TMemData& data, const std::vector<Variant>& values) {
  RecBuf buf(data);
  NewRecord(data, buf);
  FillRecord(data, buf, values);
  data.AppendRecord(buf);
}

void InsertRow(TMemData& data, const std::vector<Variant>& values) {
  RecBuf buf(data);
  NewRecord(data, buf);
  FillRecord(data, buf, values);
  data.InsertRecord(buf);
}

void UpdateCurrent(TMemData& data, const std::vector<Variant>& values) {
  RecBuf buf(data);
  // The edit starts from a copy of the current record, so fields not covered by values keep their
  // stored contents.
  data.GetRecord(buf);
  data.EditRecord(buf);
  FillRecord(data, buf, values);
  data.PostRecord(buf);
}

void Walk(TMemData& data, const char16_t* field, bool forward, const std::function<bool(const Variant&)>& visit) {
  TFieldDesc* f = data.FieldByName(field);
  RecBuf buf(data);
  if (forward)
    data.SetToBegin();
  else
    data.SetToEnd();
  for (;;) {
    if (forward)
      data.GetNextRecord(buf);
    else
      data.GetPriorRecord(buf);
    // The EOF or BOF check comes after the move, so the step past the last row ends the walk
    // without visiting anything.
    if (forward ? data.GetEOF() : data.GetBOF()) return;
    Variant v;
    data.GetFieldAsVariant(f, buf, v);
    if (!visit(v)) return;
  }
}

std::vector<Variant> Column(TMemData& data, const char16_t* field) {
  std::vector<Variant> out;
  Walk(data, field, true, [&](const Variant& v) {
    out.push_back(v);
    return true;
  });
  return out;
}

// Null or empty reads as -1, so a stored -1 and a null look the same in the integer columns.
static int AsInt(const Variant& v) { return v.IsEmptyOrNull() ? -1 : v.AsInteger(); }

std::vector<int> IntColumn(TMemData& data, const char16_t* field) {
  std::vector<int> out;
  for (const auto& v : Column(data, field)) out.push_back(AsInt(v));
  return out;
}

std::vector<int> IntColumnBackward(TMemData& data, const char16_t* field) {
  std::vector<int> out;
  Walk(data, field, false, [&](const Variant& v) {
    out.push_back(AsInt(v));
    return true;
  });
  return out;
}

Variant CurrentValue(TMemData& data, const char16_t* field) {
  RecBuf buf(data);
  data.GetRecord(buf);
  Variant v;
  data.GetFieldAsVariant(data.FieldByName(field), buf, v);
  return v;
}

bool Locate(TMemData& data, const char16_t* field, int value) {
  bool found = false;
  Walk(data, field, true, [&](const Variant& v) {
    found = !v.IsEmptyOrNull() && v.AsInteger() == value;
    // Returning !found stops the walk at the first match and leaves that row current; with no
    // match, the walk runs to the end.
    return !found;
  });
  return found;
}

}  // namespace kwtest
