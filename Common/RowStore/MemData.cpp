/*
 * Keeps an in-memory record set's field list and reads and writes field values in raw record
 * buffers. TFieldDesc carries each field's type, size and offset, and TFieldDescs finds fields by
 * name. TData lays fields out in order: data fields first, then null indicators, then calculated
 * fields past FRecordSize, then child fields of object types that are reached through their top
 * field's object. Heap strings, variants and BLOBs are "complex" fields whose slots hold pointers;
 * they are created, copied, shared and freed per record. Edit, post and cancel pass record buffers
 * through abstract record operations that derived classes supply. BLOB access converts between
 * 8-bit and UTF-16 forms and can read a rollback copy.
 */
#include "Common/RowStore/MemData.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <typeinfo>
#include <vector>

#include "Common/RowStore/DAConsts.h"
#include "Common/RowStore/MemText.h"
#include "Common/Runtime/CLRClasses.h"
#include "Common/Runtime/CRFunctions.h"
#include "Common/Runtime/CRTimeStamp.h"
#include "Platform/DateUtils.h"

namespace kw {

// Joins a repeated field name to its counter in MakeFieldNamesUnique; a second "ID" becomes
// "ID_1".
const char16_t FieldNameSuffixSeparator[] = u"_";

// ---- classification ----

int32_t TDataClass::GetBufferSize(uint16_t dataType, int32_t len) const {
  switch (dataType) {
    case fdtString:
    case fdtBytes: return len + 1;
    case fdtWideString: return 2 * len + 2;
    case fdtVarBytes: return len + 2;
    case fdtInt8:
    case fdtInt16:
    case fdtUInt8:
    case fdtUInt16:
    case fdtBoolean: return 2;
    case fdtInt32:
    case fdtUInt32:
    case fdtSingle: return 4;
    case fdtExtended:
    case fdtSQLTimeStamp: return 16;
    case fdtFMTBCD: return 34;
    case fdtSQLTimeStampOffset: return 20;
    case fdtGuid: return 39;
    default: return 8;
  }
}

// The three BLOB kinds; their slots hold a BLOB object or a heap buffer rather than the value.
bool TDataClass::IsBlobDataType(uint16_t t) const { return t == fdtBlob || t == fdtMemo || t == fdtWideMemo; }

// No object types at this level, so here a shared object type is exactly a BLOB type.
bool TDataClass::IsObjectDataType(uint16_t) const { return false; }

bool TDataClass::IsSharedObjectDataType(uint16_t t) const { return IsBlobDataType(t) || IsObjectDataType(t); }

// Complex types keep a pointer in their slot, which Create/Free/CopyComplexField manage per
// record.
bool TDataClass::IsComplexDataType(uint16_t t) const {
  return t == fdtHeapString || t == fdtHeapWideString || t == fdtHeapVarBytes || t == fdtVariant ||
         IsSharedObjectDataType(t);
}

// Function-local static, shared by every field desc made without a record set class.
const TDataClass& TDataClass::Instance() {
  static const TDataClass instance;
  return instance;
}

// ---- TFieldDesc ----

TFieldDesc::TFieldDesc(const TDataClass* recordSetClass)
    : FRecordSetClass(recordSetClass ? recordSetClass : &TDataClass::Instance()) {}

// Releases the reference that SetObjectType took through ReplaceSharedRef.
TFieldDesc::~TFieldDesc() { TSharedObject::Free(FObjectType); }

// Caches the category flags from the record set class; a type set any other way would leave
// IsBlob/IsComplex stale, which is why Assign goes through here too.
void TFieldDesc::SetDataType(uint16_t value) {
  FDataType = value;
  FIsBlob = FRecordSetClass->IsBlobDataType(value);
  FIsObject = FRecordSetClass->IsObjectDataType(value);
  FIsSharedObject = FRecordSetClass->IsSharedObjectDataType(value);
  FIsComplex = FRecordSetClass->IsComplexDataType(value);
}

// Copies name, type, size and layout data only; kind, parent, object type, fixed and read-only
// flags and the actual field number keep their current values.
void TFieldDesc::Assign(const TFieldDesc& source) {
  FName = source.FName;
  FActualName = source.FActualName;
  SetDataType(source.FDataType);
  FSubDataType = source.FSubDataType;
  FLength = source.FLength;
  FScale = source.FScale;
  FSize = source.FSize;
  FOffset = source.FOffset;
  FRequired = source.FRequired;
  FFieldNo = source.FFieldNo;
}

void TFieldDesc::SetObjectType(TObjectType* value) { ReplaceSharedRef(FObjectType, value); }

// ---- TFieldDescs ----

TFieldDesc* TFieldDescs::FindField(UStringView name) const {
  for (const auto& f : FItems)
    if (!f->HasParent() && SameText(f->FName, name)) return f.get();
  for (const auto& f : FItems)
    if ((f->HasParent() && SameText(f->FName, name)) || SameText(f->FActualName, name)) return f.get();
  return nullptr;
}

TFieldDesc* TFieldDescs::FieldByName(UStringView name) const {
  TFieldDesc* f = FindField(name);
  if (!f) throw Exception(FormatMsg(SFieldNameNotFound, name));
  return f;
}

// Linear search; calculated fields get numbers 1..n in LayoutCalcFields.
TFieldDesc* TFieldDescs::FieldByActualFieldNo(int32_t actualFieldNo) const {
  for (const auto& f : FItems)
    if (f->FActualFieldNo == actualFieldNo) return f.get();
  return nullptr;
}

// ---- TData: life cycle ----

TData::TData() : FStringHeap(std::make_unique<TStringHeap>()) {}

TData::~TData() {
  // Derived classes have closed already; what is left is this level's.
  if (FActive) {
    FActive = false;
    TData::FreeData();
  }
  FFields.Clear();
}

// Thrown by the record operations this level cannot perform, naming the operation.
void TData::AbstractError(const char* operation) const {
  throw ENotSupportedError(std::string("Abstract error: ") + operation + " not supported");
}

// Puts the position state at empty, with BOF and EOF both set, before InternalOpen fills it.
void TData::InitData() {
  FBOF = true;
  FEOF = true;
  FRecordCount = 0;
  FRecordNoOffset = 0;
}

void TData::RaiseBusy() { throw Exception(UString(SDataBusy)); }

// FPrepared is set only after InternalPrepare returns, so a failure leaves the set unprepared.
void TData::Prepare() {
  CheckNotBusy();
  InternalPrepare();
  FPrepared = true;
}

// Unpreparing an unprepared set does nothing; auto-made fields go before InternalUnPrepare runs.
void TData::UnPrepare() {
  CheckNotBusy();
  if (!FPrepared) return;
  FPrepared = false;
  if (FAutoInitFields) ClearFields();
  InternalUnPrepare();
}

// Does nothing when already open; FActive becomes true only after both the open and the filter
// expression succeed, so any failure leaves a closed set.
void TData::Open() {
  if (FActive) return;
  InitData();
  try {
    InternalOpen();
  } catch (...) {
    // A set that did not open keeps no more than a closed one: fields made
    // for the result (unprepared) go with it, or the next text would read
    // its rows through them.
    FreeData();
    // A prepared set keeps the fields it laid out when preparing; only fields made for this open
    // go.
    if (FAutoInitFields && !FPrepared) ClearFields();
    if (FFilterCondition) FFilterCondition->FreeExpression();
    throw;
  }
  // An empty filter text builds no expression; a failed build undoes the open already done.
  if (FFilterCondition && !FFilterCondition->GetText().empty()) {
    try {
      FFilterCondition->CreateExpression();
    } catch (...) {
      InternalClose();
      FreeData();
      FFilterCondition->FreeExpression();
      throw;
    }
  }
  FActive = true;
}

// Always ends closed: when InternalClose throws, the same cleanup runs before the exception goes
// on; closing an inactive set still frees data and auto fields.
void TData::Close() {
  CheckNotBusy();
  if (FActive) {
    try {
      InternalClose();
    } catch (...) {
      FActive = false;
      FreeData();
      if (FAutoInitFields && !FPrepared) ClearFields();
      if (FFilterCondition) FFilterCondition->FreeExpression();
      throw;
    }
  }
  FActive = false;
  FreeData();
  if (FAutoInitFields && !FPrepared) ClearFields();
  if (FFilterCondition) FFilterCondition->FreeExpression();
}

void TData::Reopen() {
  Close();
  Open();
}

// Turning cached updates off first cancels the pending updates; either way the item-type mask is
// reset to unmodified, updated and appended rows.
void TData::SetCachedUpdates(bool value) {
  if (value == FCachedUpdates) return;
  if (!value) CancelUpdates();
  FCachedUpdates = value;
  SetFilterItemTypes((1 << isUnmodified) | (1 << isUpdated) | (1 << isAppended));
}

// The condition is made on first use; a null result from CreateFilterCondition means the set has
// no filters. While closed the text is only stored and Open builds the expression.
void TData::SetFilterText(UStringView text) {
  if (!FFilterCondition) {
    FFilterCondition = CreateFilterCondition();
    if (!FFilterCondition) throw ENotSupportedError("Filters are not supported");
  }
  FFilterCondition->SetText(text);
  if (FActive) FFilterCondition->CreateExpression();
}

UString TData::GetFilterText() const { return FFilterCondition ? FFilterCondition->GetText() : UString(); }

TExpressionNode* TData::GetFilterExpression() const {
  return FFilterCondition ? FFilterCondition->GetExpression() : nullptr;
}

// Cached updates count as a filter, as do both filter callbacks and a built filter expression.
bool TData::IsFiltered() const {
  return FCachedUpdates || FFilterFunc || FFilterMDFunc || (FFilterCondition && FFilterCondition->HasExpression());
}

// ---- fields ----

TFieldDesc* TData::NewFieldDesc() { return new TFieldDesc(&DataClass()); }

TFieldDesc* TData::CreateFieldDesc() { return NewFieldDesc(); }

// Calculated fields go after data fields because their offsets start at FRecordSize;
// FOnFieldsChanged fires once, after both layouts.
void TData::InitFields() {
  InternalInitFieldDescs();
  LayoutDataFields();
  LayoutCalcFields();
  if (FOnFieldsChanged) FOnFieldsChanged();
}

// Without auto-init the existing descs stay and only the BLOB and complex flags are recomputed.
void TData::InternalInitFieldDescs() {
  if (FAutoInitFields) {
    if (!FOnFieldsChanged) {
      ClearFields();
    } else {
      // The fields are told of once, when the new ones are laid out.
      TOnFieldsChanged saved = std::move(FOnFieldsChanged);
      // Restored on the error path too, so a failing ClearFields leaves the handler in place.
      FOnFieldsChanged = nullptr;
      try {
        ClearFields();
      } catch (...) {
        FOnFieldsChanged = std::move(saved);
        throw;
      }
      FOnFieldsChanged = std::move(saved);
    }
    CreateFieldDescs();
    if (FOnGetCachedFields) FOnGetCachedFields();
    // Runs after the cached-fields hook so fields the hook adds are made unique too.
    MakeFieldNamesUnique();
  }
  CheckHasBlobFields();
  CheckHasComplexFields();
}

void TData::ClearFields() {
  FFields.Clear();
  if (FOnFieldsChanged) FOnFieldsChanged();
}

// Recomputed from scratch; ForComplexFields and PostRecord skip all work while a flag is false.
void TData::CheckHasBlobFields() {
  FHasBlobFields = false;
  for (auto& f : FFields) FHasBlobFields = FHasBlobFields || f->IsBlob();
}

void TData::CheckHasComplexFields() {
  FHasComplexFields = false;
  for (auto& f : FFields) FHasComplexFields = FHasComplexFields || f->IsComplex();
}

// Calculated and child fields get no space here. A wide string's offset is bumped to even, so a
// size-3 field followed by a wide string puts the wide string at 4. The record is the data plus
// the indicators, rounded up to even: 7 + 4 = 11 becomes 12.
void TData::LayoutDataFields() {
  FDataSize = 0;
  for (auto& f : FFields) {
    if (f->FFieldDescKind == fdkCalculated || f->HasParent()) continue;
    if (f->DataType() == fdtWideString && (FDataSize & 1)) ++FDataSize;
    f->FOffset = FDataSize;
    FDataSize += f->FSize;
  }
  FRecordSize = FDataSize + GetIndicatorSize();
  if (FRecordSize & 1) ++FRecordSize;
}

// Calculated fields sit past the record; alignment is judged on the absolute offset FRecordSize +
// FCalcDataSize. Their area holds n indicator items plus data and is rounded to even only when
// non-zero, so a set with no calculated fields has size 0.
void TData::LayoutCalcFields() {
  FCalcDataSize = 0;
  int32_t n = 0;
  for (auto& f : FFields) {
    if (f->FFieldDescKind != fdkCalculated) continue;
    if (f->DataType() == fdtWideString && ((FRecordSize + FCalcDataSize) & 1)) ++FCalcDataSize;
    f->FOffset = FRecordSize + FCalcDataSize;
    FCalcDataSize += f->FSize;
    f->FActualFieldNo = ++n;
  }
  FCalcRecordSize = GetIndicatorItemSize() * n + FCalcDataSize;
  if (FCalcRecordSize > 0 && (FCalcRecordSize & 1)) ++FCalcRecordSize;
}

// Array elements are named "[0]", "[1]" and so on; ExpandObjectFields uses this for non-object
// types.
UString TData::GetArrayFieldName(TObjectType*, int32_t index) { return u"[" + IntToStr(index) + u"]"; }

// Type codes of 256 and above in the list never match.
bool TData::HasFields(std::initializer_list<uint16_t> fieldTypes) const {
  for (auto& f : FFields)
    for (uint16_t t : fieldTypes)
      if (t < 256 && f->DataType() == t) return true;
  return false;
}

// BLOB fields are never equal in type, even to a BLOB of the same type; fixed byte fields must
// also agree in length.
bool TData::IsEqualDataType(TFieldDesc* field1, TFieldDesc* field2) const {
  return field1->DataType() == field2->DataType() &&
         (field1->DataType() != fdtBytes || field1->FLength == field2->FLength) && !field1->IsBlob();
}

// Top-level fields with a duplicate or empty name are renamed: the first of equal names keeps it
// and the rest get "_1", "_2" in field order, while an empty name becomes "_0" or the next free
// number.
void TData::MakeFieldNamesUnique() {
  // One named field is unique as it stands.
  if (FFields.Count() == 1 && !FFields[0]->HasParent() && !FFields[0]->FReserved && !FFields[0]->FName.empty()) return;
  std::vector<TFieldDesc*> list;
  for (auto& f : FFields)
    if (!f->HasParent()) list.push_back(f.get());
  // A single name needs no sort, nor the sort its scratch buffer.
  if (list.size() > 1)
    std::stable_sort(list.begin(), list.end(), [](TFieldDesc* a, TFieldDesc* b) {
      // Case-insensitive order with field number as tie-break, so duplicates stay in field order
      // and the earliest keeps its name.
      int c = CompareTextOrdinal(a->FName, b->FName, true);
      return c != 0 ? c < 0 : a->FFieldNo < b->FFieldNo;
    });
  // Both neighbours of an equal pair are marked; a field already marked FReserved also takes part
  // in renaming.
  for (size_t i = 1; i < list.size(); ++i)
    if (SameText(list[i - 1]->FName, list[i]->FName)) list[i - 1]->FReserved = list[i]->FReserved = true;
  // c counts the members of the current run of equal names.
  int c = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    TFieldDesc* f = list[i];
    if (!f->FReserved && !f->FName.empty()) {
      c = 0;
      continue;
    }
    // From the third member on, the previous member holds stem + "_" + (c-1); cutting the
    // separator and digits gives the stem back. For a previous "A_1" and a current "B" the stem
    // "A" differs, so a new run starts at 0.
    if (c > 1) {
      const UString& prev = list[i - 1]->FName;
      const size_t cut = 1 + IntToStr(c - 1).size();
      if (prev.size() < cut || UStringView(prev).substr(0, prev.size() - cut) != UStringView(f->FName)) c = 0;
    }
    // The first member of a run (c == 0) keeps its name unless the name is empty.
    if (c != 0 || f->FName.empty()) {
      UString candidate = f->FName + FieldNameSuffixSeparator + IntToStr(c);
      // Skips suffixes an existing field already uses; with an "ID_1" present, the second "ID"
      // becomes "ID_2".
      while (FindField(candidate)) {
        ++c;
        candidate = f->FName + FieldNameSuffixSeparator + IntToStr(c);
      }
      f->FName = candidate;
    }
    ++c;
  }
}

// Adds child field descs after FFields' current end, depth first, so each child follows its
// parent. Objects and tables give one field per attribute, named after it, with "parent.attr" as
// actual name. Non-sparse arrays give min(size, MaxExpandedArrayItems) elements per attribute
// named "[i]", with actual name "parent[i]". Sparse arrays give one.
void TData::ExpandObjectFields(TObjectType* objectType, TFieldDesc* parentField) {
  int32_t count = 1;
  if (!(objectType->FDataType == fdtObject || objectType->FDataType == fdtTable || FSparseArrays))
    count = std::min<int32_t>(objectType->FSize, MaxExpandedArrayItems);
  const bool named = objectType->FDataType == fdtObject || objectType->FDataType == fdtTable;
  for (int a = 0; a < objectType->GetAttributeCount(); ++a) {
    TAttribute* attr = objectType->GetAttributes(a);
    for (int32_t i = 0; i < count; ++i) {
      TFieldDesc* f = CreateFieldDesc();
      FFields.Add(f);
      f->SetParentField(parentField);
      if (named) {
        f->FName = attr->FName;
        f->FActualName = parentField ? parentField->FActualName + u"." + f->FName : f->FName;
      } else {
        f->FName = GetArrayFieldName(objectType, i);
        f->FActualName = parentField ? parentField->FActualName + f->FName : f->FName;
      }
      f->SetDataType(attr->FDataType);
      f->FSize = attr->FSize;
      f->FFixed = attr->FFixed;
      f->FLength = attr->FLength;
      // Field numbers are 1-based positions in FFields, taken right after the add.
      f->FFieldNo = static_cast<uint16_t>(FFields.Count());
      f->SetObjectType(attr->ObjectType());
      if (parentField) f->FReadOnly = parentField->FReadOnly;
      if ((attr->FDataType == fdtObject || attr->FDataType == fdtArray) && attr->ObjectType())
        ExpandObjectFields(attr->ObjectType(), f);
    }
  }
}

// ---- child fields ----

UString TData::GetChildFieldPath(TFieldDesc* field, TFieldDesc*& topField) {
  UString path = field->FName;
  TFieldDesc* f = field;
  while (f->ParentField()) {
    TFieldDesc* parent = f->ParentField();
    if (parent->ParentField()) {
      // Element names of an array attach directly.
      path = parent->FName + (parent->DataType() == fdtArray ? u"" : u".") + path;
    }
    f = parent;
  }
  topField = f;
  return path;
}

// The top field's slot holds the object pointer; with no object the value is reported blank with a
// null slot.
void TData::GetChildFieldValue(TFieldDesc* field, void* recBuf, void*& slot, bool& isBlank, bool& nativeBuffer) {
  TFieldDesc* top;
  UString path = GetChildFieldPath(field, top);
  auto* obj = ReadValue<TDBObject*>(static_cast<uint8_t*>(recBuf) + top->FOffset);
  slot = nullptr;
  isBlank = true;
  nativeBuffer = true;
  if (obj) obj->GetAttributeValue(path, slot, isBlank, nativeBuffer);
}

bool TData::GetChildFieldIsNull(TFieldDesc* field, void* recBuf) {
  TFieldDesc* top;
  UString path = GetChildFieldPath(field, top);
  auto* obj = ReadValue<TDBObject*>(static_cast<uint8_t*>(recBuf) + top->FOffset);
  return obj ? obj->GetAttributeIsNull(path) : true;
}

void TData::PutChildField(TFieldDesc* field, void* recBuf, const void* value) {
  TFieldDesc* top;
  UString path = GetChildFieldPath(field, top);
  auto* obj = ReadValue<TDBObject*>(static_cast<uint8_t*>(recBuf) + top->FOffset);
  if (obj) obj->SetAttributeValue(path, value);
}

// ---- null flags ----

bool TData::GetNull(TFieldDesc* field, void* recBuf) {
  if (field->HasParent()) return GetChildFieldIsNull(field, recBuf);
  const bool isNull = static_cast<uint8_t*>(recBuf)[IndicatorOffset(field)] == 1;
  return isNull && GetNullByBlob(field, recBuf);
}

// Non-BLOB fields return true, so GetNull reports the indicator byte unchanged.
bool TData::GetNullByBlob(TFieldDesc* field, void* recBuf) {
  if (!field->IsBlob()) return true;
  const uint8_t* slot = static_cast<uint8_t*>(recBuf) + field->FOffset;
  int64_t size = 0;
  if (BlobInHeap(field))
    size = HeapBlobValue(slot).Size;
  else if (TBlob* blob = SlotBlob(slot, field))
    size = blob->GetSize();
  if (size != 0) {
    SetNull(field, recBuf, false);
    return false;
  }
  return true;
}

// Child fields have no indicator byte; the call goes to the object with a null value pointer.
void TData::SetNull(TFieldDesc* field, void* recBuf, bool value) {
  if (field->HasParent()) {
    PutChildField(field, recBuf, nullptr);
    return;
  }
  static_cast<uint8_t*>(recBuf)[IndicatorOffset(field)] = value ? 1 : 0;
  // A heap BLOB's buffer is released and its slot cleared; a BLOB object is emptied but kept in
  // the slot.
  if (value && BlobInHeap(field)) {
    // Not written, as a cleared BLOB object.
    uint8_t* slot = static_cast<uint8_t*>(recBuf) + field->FOffset;
    if (void* buf = HeapBlobBuffer(slot)) {
      if (!FStringHeap->Empty()) FStringHeap->DisposeBuf(buf);
      WriteValue<void*>(slot, nullptr);
    }
  } else if (value && field->IsBlob()) {
    auto* blob = SlotBlob(static_cast<uint8_t*>(recBuf) + field->FOffset, field);
    if (blob) blob->Clear();
  }
}

// ---- text helpers ----

namespace {

// Bytes of a NUL-terminated text within at most max bytes.
size_t AnsiLen(const char* p, size_t max) {
  // memchr keeps the scan within max even when no terminator is present.
  const void* z = std::memchr(p, 0, max);
  return z ? static_cast<size_t>(static_cast<const char*>(z) - p) : max;
}

// Length in UTF-16 units, read bytewise so the buffer needs no 2-byte alignment; max counts units.
size_t WideLen(const void* p, size_t max) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < max; ++i)
    if (b[2 * i] == 0 && b[2 * i + 1] == 0) return i;
  return max;
}

// A cut that keeps whole UTF-8 characters.
size_t Utf8Cut(const char* p, size_t n, size_t max) {
  if (n <= max) return n;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(p[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// A cut that keeps surrogate pairs whole.
size_t Utf16Cut(const void* p, size_t n, size_t max) {
  if (n <= max) return n;
  if (max == 0) return 0;
  const auto last = ReadValue<char16_t>(static_cast<const uint8_t*>(p) + 2 * (max - 1));
  return (last >= 0xD800 && last <= 0xDBFF) ? max - 1 : max;
}

// Trailing blanks are overwritten with NULs in place, within limit bytes.
void TrimAnsiDest(char* dest, size_t limit) {
  size_t n = strnlen(dest, limit);
  while (n > 0 && dest[n - 1] == ' ') dest[--n] = 0;
}

void TrimWideDest(void* dest, size_t limit) {
  auto* b = static_cast<uint8_t*>(dest);
  size_t n = WideLen(dest, limit);
  while (n > 0 && ReadValue<char16_t>(b + 2 * (n - 1)) == u' ') WriteValue<char16_t>(b + 2 * --n, 0);
}

}  // namespace

// Splits a date-time into a day number offset by DateDelta and the milliseconds of its fraction,
// rounded half away from zero. The fraction's absolute value is used, so negative values also get
// a positive time.
void DateTimeToTimeStamp(double d, int32_t& date, int32_t& time) {
  // The day number must fit its 32 bits (no silent wrap, no NaN).
  if (!(std::fabs(d) < 2147483647.0 - static_cast<double>(DateDelta))) throw EConvertError("Invalid date-time value");
  double days = std::trunc(d);
  // Rounded half away from zero (llround), inline: x - trunc(x) is exact.
  const double x = std::fabs(d - days) * MSecsPerDay;
  auto ms = static_cast<int64_t>(x);
  if (x - static_cast<double>(ms) >= 0.5) ++ms;
  // Rounding can reach a full day: 1.9999999999 gives 86399999.99 ms, rounded to 86400000, so the
  // time becomes 0 and the day moves to 2.
  if (ms >= 86400000) {
    ms -= 86400000;
    days += d < 0 ? -1 : 1;
  }
  date = static_cast<int32_t>(days) + static_cast<int32_t>(DateDelta);
  time = static_cast<int32_t>(ms);
}

// Where rounding carried a fraction of at least half a day into the next day, returns the last
// millisecond of the day rather than midnight; 0.99999999999 gives 86399999.
int32_t TimeOfDayMSecs(double d) {
  int32_t day = 0, ms = 0;
  DateTimeToTimeStamp(d, day, ms);
  if (ms == 0 && std::fabs(d - std::trunc(d)) >= 0.5) ms = static_cast<int32_t>(MSecsPerDay) - 1;
  return ms;
}

namespace {

// TTimeStamp takes the time first, then the date.
double ToDateTime(int32_t date, int32_t time) { return TimeStampToDateTimeChecked(TTimeStamp{time, date}); }

}  // namespace

// Turns each bare LF into CRLF and keeps CRLF; a lone CR is copied as is. Copying stops at a NUL,
// at the source end or when dest is full, and a line break that does not fit whole is dropped. The
// terminator goes at dest[o], so dest needs destLen + 1 chars; "a\nb" gives "a\r\nb".
void TData::CopyTextConvertEOL(const char* source, int32_t sourceLen, char* dest, int32_t destLen) {
  int32_t i = 0, o = 0;
  while (i < sourceLen && source[i] != 0 && o < destLen) {
    const char c = source[i];
    if (c == '\r' && i + 1 < sourceLen && source[i + 1] == '\n') {
      if (o + 2 > destLen) break;
      dest[o++] = '\r';
      dest[o++] = '\n';
      i += 2;
    } else if (c == '\n') {
      if (o + 2 > destLen) break;
      dest[o++] = '\r';
      dest[o++] = '\n';
      ++i;
    } else {
      dest[o++] = c;
      ++i;
    }
  }
  dest[o] = 0;
}

// Same as CopyTextConvertEOL, in UTF-16 units read and written bytewise so neither buffer needs
// alignment.
void TData::CopyWideTextConvertEOL(const char16_t* source, int32_t sourceLen, char16_t* dest, int32_t destLen) {
  auto* out = reinterpret_cast<uint8_t*>(dest);
  const auto* in = reinterpret_cast<const uint8_t*>(source);
  auto get = [&](int32_t k) { return ReadValue<char16_t>(in + 2 * k); };
  auto put = [&](int32_t k, char16_t c) { WriteValue<char16_t>(out + 2 * k, c); };
  int32_t i = 0, o = 0;
  while (i < sourceLen && get(i) != 0 && o < destLen) {
    const char16_t c = get(i);
    const bool pair = c == u'\r' && i + 1 < sourceLen && get(i + 1) == u'\n';
    if (pair || c == u'\n') {
      if (o + 2 > destLen) break;
      put(o++, u'\r');
      put(o++, u'\n');
      i += pair ? 2 : 1;
    } else {
      put(o++, c);
      ++i;
    }
  }
  put(o, 0);
}

// ---- date forms ----

void TData::GetDateFromBuf(const void* buf, void* date, bool, TDateFormat format) {
  const auto d = ReadValue<double>(buf);
  int32_t day, ms;
  switch (format) {
    case dfMSecs:
      DateTimeToTimeStamp(d, day, ms);
      WriteValue<double>(date, static_cast<double>(day) * MSecsPerDay + ms);
      break;
    case dfDateTime: WriteValue<double>(date, d); break;
    case dfTime: WriteValue<int32_t>(date, TimeOfDayMSecs(d)); break;
    case dfDate:
      DateTimeToTimeStamp(d, day, ms);
      WriteValue<int32_t>(date, day);
      break;
  }
}

// The inverse of GetDateFromBuf. The range checks come before each narrowing cast: totals beyond
// 1e18 or days outside int32 raise EConvertError. A time-only value is placed on day DateDelta,
// date-time day zero; an unknown format writes 0.
void TData::PutDateToBuf(void* buf, const void* date, bool, TDateFormat format) {
  double d = 0;
  switch (format) {
    case dfMSecs: {
      const double v = std::trunc(ReadValue<double>(date));
      if (!std::isfinite(v) || std::fabs(v) > 1e18) throw EConvertError("Invalid date-time value");
      const auto total = static_cast<int64_t>(v);
      const auto day = total / 86400000;
      if (day > INT32_MAX || day < INT32_MIN) throw EConvertError("Invalid date-time value");
      d = ToDateTime(static_cast<int32_t>(day), static_cast<int32_t>(total % 86400000));
      break;
    }
    case dfDateTime: d = ReadValue<double>(date); break;
    case dfTime: d = ToDateTime(static_cast<int32_t>(DateDelta), ReadValue<int32_t>(date)); break;
    case dfDate: d = ToDateTime(ReadValue<int32_t>(date), 0); break;
    default: d = 0;
  }
  WriteValue<double>(buf, d);
}

// Rounds half away from zero to scale decimals: 1.25 at scale 1 gives 12.5, then 13, then 1.3, and
// -1.25 gives -1.3. Non-positive scales, zero, subnormal, infinite or NaN values and magnitudes of
// 2^50 or more come back unchanged, as do values already exact at that scale.
double TData::RoundToScale(double value, int32_t scale) {
  if (scale <= 0 || !std::isnormal(value) || std::ilogb(value) > 49) return value;
  const double p = PowerOfTen(static_cast<uint32_t>(scale));
  const double x = value * p;
  if (x == std::trunc(x)) return value;
  return std::trunc(x + (x < 0 ? -0.5 : 0.5)) / p;
}

// ---- typed access ----

void TData::GetField(TFieldDesc* field, void* recBuf, void* dest, bool needConvert, bool& isBlank) {
  isBlank = GetNull(field, recBuf);
  if (!dest) return;
  const uint16_t t = field->DataType();
  if (isBlank &&
      !(field->IsComplex() && t != fdtHeapString && t != fdtHeapWideString && t != fdtHeapVarBytes && t != fdtVariant))
    return;
  {
    TFieldSlot slot = FieldSlot(field, recBuf);
    if (!slot.Get()) return;
    GetFieldData(field, slot.Get(), dest, needConvert);
  }
  // Only non-blank text whose type code lies between fdtString and fdtHeapWideString is trimmed; a
  // fixed ANSI field is bounded by its length plus terminator.
  if (!isBlank && t >= fdtString && t <= fdtHeapWideString && TrimFor(field)) {
    if (t == fdtString || t == fdtHeapString)
      TrimAnsiDest(static_cast<char*>(dest), field->FFixed && t == fdtString ? field->FLength + 1u : SIZE_MAX / 2);
    else
      TrimWideDest(dest, SIZE_MAX / 4);
  }
}

// Copies a slot's value into dest in its external form; dest must hold the declared length plus a
// terminator for text. Heap kinds follow the slot's pointer.
void TData::GetFieldData(TFieldDesc* field, void* fieldBuf, void* dest, bool) {
  auto* src = static_cast<uint8_t*>(fieldBuf);
  auto* out = static_cast<uint8_t*>(dest);
  const uint16_t len = field->FLength;
  // What a slot holds never exceeds its size, even where a field list sized
  // the slot below its declared length.
  auto inSlot = [&](int32_t unit, int32_t extra) -> uint16_t {
    if (field->FSize <= 0) return len;
    return static_cast<uint16_t>(std::min<int32_t>(len, std::max(field->FSize - extra, 0) / unit));
  };
  switch (field->DataType()) {
    case fdtString:
    case fdtHeapString: {
      const char* text = reinterpret_cast<const char*>(src);
      uint16_t max = len;
      if (field->DataType() == fdtString) max = inSlot(1, 1);
      if (field->DataType() == fdtHeapString) {
        text = ReadValue<const char*>(src);
        KW_ASSERT(text != nullptr, "GetFieldData: heap string slot is nil");
      }
      if (NeedConvertEOL()) {
        CopyTextConvertEOL(text, max, reinterpret_cast<char*>(out), len);
      } else {
        const size_t n = AnsiLen(text, max);
        std::memcpy(out, text, n);
        out[n] = 0;
      }
      break;
    }
    case fdtWideString:
    case fdtHeapWideString: {
      const void* text = src;
      uint16_t max = len;
      if (field->DataType() == fdtWideString) max = inSlot(2, 2);
      if (field->DataType() == fdtHeapWideString) {
        text = ReadValue<const void*>(src);
        KW_ASSERT(text != nullptr, "GetFieldData: heap string slot is nil");
      }
      if (NeedConvertEOL()) {
        CopyWideTextConvertEOL(static_cast<const char16_t*>(text), max, reinterpret_cast<char16_t*>(out), len);
      } else {
        const size_t n = WideLen(text, max);
        std::memcpy(out, text, 2 * n);
        WriteValue<char16_t>(out + 2 * n, 0);
      }
      break;
    }
    case fdtUInt32: std::memcpy(out, src, 4); break;
    case fdtFMTBCD: std::memcpy(out, src, 34); break;
    case fdtDate: GetDateFromBuf(src, out, field->HasParent(), dfDate); break;
    case fdtTime: GetDateFromBuf(src, out, field->HasParent(), dfTime); break;
    case fdtDateTime: GetDateFromBuf(src, out, field->HasParent(), dfMSecs); break;
    case fdtBytes: std::memcpy(out, src, inSlot(1, 0)); break;
    case fdtVarBytes: {
      // The stored count never exceeds the declared length (checked on store).
      const uint16_t n = std::min<uint16_t>(ReadValue<uint16_t>(src), inSlot(1, 2));
      WriteValue<uint16_t>(out, n);
      std::memcpy(out + 2, src + 2, n);
      break;
    }
    // A heap byte buffer is a 2-byte count followed by the data; a null pointer reads as count 0.
    case fdtHeapVarBytes: {
      const auto* heap = ReadValue<const uint8_t*>(src);
      if (heap)
        std::memcpy(out, heap, ReadValue<uint16_t>(heap) + 2u);
      else
        WriteValue<uint16_t>(out, 0);
      break;
    }
    // An absent variant object reads as an empty variant.
    case fdtVariant: {
      auto* obj = ReadValue<TVariantObject*>(src);
      *static_cast<Variant*>(dest) = obj ? obj->FValue : Variant();
      break;
    }
    // BLOB slots are copied as their 8-byte pointer; other fixed types by FSize.
    default: std::memcpy(out, src, field->IsBlob() ? 8 : static_cast<size_t>(field->FSize));
  }
}

// Child fields come back as whatever buffer their object hands out, and nativeBuffer tells whether
// it is one of the record's slots.
void* TData::GetMappedFieldBuf(void* recBuf, TFieldDesc* field, uint16_t& dataType, int32_t& fieldLength,
                               bool& hasParent, bool& isFixed, bool& isBlank, bool& nativeBuffer) {
  dataType = field->DataType();
  fieldLength = field->FLength;
  hasParent = field->HasParent();
  isFixed = field->FFixed;
  if (field->HasParent()) {
    void* slot;
    GetChildFieldValue(field, recBuf, slot, isBlank, nativeBuffer);
    return slot;
  }
  isBlank = GetNull(field, recBuf);
  nativeBuffer = true;
  return static_cast<uint8_t*>(recBuf) + field->FOffset;
}

TFieldSlot TData::FieldSlot(TFieldDesc* field, void* recBuf) {
  if (!field->HasParent()) return TFieldSlot(static_cast<uint8_t*>(recBuf) + field->FOffset, true);
  void* slot = nullptr;
  bool blank, native = true;
  GetChildFieldValue(field, recBuf, slot, blank, native);
  return TFieldSlot(slot, native);
}

TFieldSlot TData::MappedSlot(void* recBuf, TFieldDesc* field, uint16_t& dataType, int32_t& fieldLength, bool& hasParent,
                             bool& isFixed, bool& isBlank) {
  bool native = true;
  void* p = GetMappedFieldBuf(recBuf, field, dataType, fieldLength, hasParent, isFixed, isBlank, native);
  return TFieldSlot(p, native);
}

void* TData::GetFieldBuf(void* recBuf, TFieldDesc* field, uint16_t& dataType, bool& isBlank, bool& nativeBuffer) {
  int32_t len;
  bool parent, fixed;
  return GetMappedFieldBuf(recBuf, field, dataType, len, parent, fixed, isBlank, nativeBuffer);
}

// The field constraint is checked against the incoming value before anything is written; complex
// constraints are left to CheckConstraints. A null source sets the null flag and marks the field
// changed without touching the slot.
void TData::PutField(TFieldDesc* field, void* recBuf, const void* source, bool needConvert, bool isDatabaseValue) {
  if (field->FCustomConstraint && !field->FCustomConstraint->IsComplexConstraint())
    CheckConstraint(field, recBuf, source, field->FCustomConstraint);
  if (!source) {
    SetNull(field, recBuf, true);
    SetChanged(field, recBuf, true);
    return;
  }
  // Child values go straight to their object, with no null or changed bookkeeping here.
  if (field->HasParent()) {
    PutChildField(field, recBuf, source);
    return;
  }
  uint8_t* slot = static_cast<uint8_t*>(recBuf) + field->FOffset;
  PutFieldData(field, slot, source, needConvert, isDatabaseValue);
  bool isNull = false;
  // With either flag set, an empty text is stored but flagged null; other types are always flagged
  // non-null after a store.
  if (FSetEmptyStrToNull || FRequireEmptyStrToNull) {
    switch (field->DataType()) {
      case fdtString: isNull = slot[0] == 0; break;
      case fdtHeapString: {
        const auto* p = ReadValue<const char*>(slot);
        isNull = !p || p[0] == 0;
        break;
      }
      case fdtWideString: isNull = ReadValue<char16_t>(slot) == 0; break;
      case fdtHeapWideString: {
        const auto* p = ReadValue<const uint8_t*>(slot);
        isNull = !p || ReadValue<char16_t>(p) == 0;
        break;
      }
      default: break;
    }
  }
  SetNull(field, recBuf, isNull);
  SetChanged(field, recBuf, true);
}

// Stores a value given in external form into a slot; memmove permits a source that overlaps the
// slot.
void TData::PutFieldData(TFieldDesc* field, void* fieldBuf, const void* source, bool, bool isDatabaseValue) {
  auto* dst = static_cast<uint8_t*>(fieldBuf);
  const auto* src = static_cast<const uint8_t*>(source);
  switch (field->DataType()) {
    case fdtString: {
      // The stated truncation to the slot, at a character boundary.
      const auto max = static_cast<size_t>(std::max(field->FSize - 1, 0));
      const char* text = reinterpret_cast<const char*>(src);
      const size_t n = Utf8Cut(text, std::strlen(text), max);
      std::memmove(dst, text, n);
      dst[n] = 0;
      break;
    }
    case fdtGuid: {
      const char* text = reinterpret_cast<const char*>(src);
      const size_t n = AnsiLen(text, static_cast<size_t>(std::max(field->FSize - 1, 0)));
      std::memmove(dst, text, n);
      dst[n] = 0;
      break;
    }
    case fdtHeapString: {
      // The old buffer is released and the slot cleared before allocating, so a failing allocation
      // leaves a null slot rather than a freed pointer.
      FStringHeap->DisposeBuf(ReadValue<void*>(dst));
      WriteValue<void*>(dst, nullptr);
      WriteValue<void*>(dst, FStringHeap->AllocStr(reinterpret_cast<const char*>(src), false, -1));
      break;
    }
    case fdtWideString: {
      // The limit is the smaller of the declared length and the slot's room. WideLen scans one
      // unit past it, so a longer source is seen as longer and cut: with a limit of 4 and 6 source
      // units, n is 5 and the cut gives 4, or 3 when unit 3 is a high surrogate.
      const size_t max = std::min<size_t>(field->FLength, static_cast<size_t>(std::max(field->FSize / 2 - 1, 0)));
      const size_t n = Utf16Cut(src, WideLen(src, max + 1), max);
      std::memmove(dst, src, 2 * n);
      WriteValue<char16_t>(dst + 2 * n, 0);
      break;
    }
    case fdtHeapWideString: {
      FStringHeap->DisposeBuf(ReadValue<void*>(dst));
      WriteValue<void*>(dst, nullptr);
      // The source may sit at an odd address: copy it out first.
      const size_t n = WideLen(src, SIZE_MAX / 4);
      UString tmp(n, u'\0');
      std::memcpy(tmp.data(), src, 2 * n);
      WriteValue<void*>(dst, FStringHeap->AllocWideStr(tmp.c_str(), false, static_cast<int32_t>(n)));
      break;
    }
    case fdtFloat: {
      double v = ReadValue<double>(src);
      // Only values not read from the database are rounded to the field's scale.
      if (!isDatabaseValue) v = RoundToScale(v, field->FScale);
      WriteValue<double>(dst, v);
      break;
    }
    case fdtDate: PutDateToBuf(dst, src, field->HasParent(), dfDate); break;
    case fdtTime: PutDateToBuf(dst, src, field->HasParent(), dfTime); break;
    case fdtDateTime: PutDateToBuf(dst, src, field->HasParent(), dfMSecs); break;
    case fdtBytes:
      std::memmove(dst, src, std::min<size_t>(field->FLength, static_cast<size_t>(std::max(field->FSize, 0))));
      break;
    case fdtVarBytes: {
      const auto n = ReadValue<uint16_t>(src);
      // A count above the declared length or the slot's room raises SValueTooLong; with length 10
      // and a 12-byte slot, 11 bytes are refused.
      if (n > field->FLength || n + 2 > field->FSize) throw Exception(FormatMsg(SValueTooLong, field->FName));
      std::memmove(dst, src, n + 2u);
      break;
    }
    case fdtHeapVarBytes: {
      FStringHeap->DisposeBuf(ReadValue<void*>(dst));
      WriteValue<void*>(dst, nullptr);
      // A null source leaves the slot null; PutField never gets this far with one.
      if (src) {
        const auto n = ReadValue<uint16_t>(src);
        void* buf = FStringHeap->NewBuf(n + 2);
        std::memcpy(buf, src, n + 2u);
        WriteValue<void*>(dst, buf);
      }
      break;
    }
    case fdtVariant: {
      // The variant object is made on first store and its GC handle kept in the slot.
      auto* obj = ReadValue<TVariantObject*>(dst);
      if (!obj) {
        obj = new TVariantObject();
        WriteValue<void*>(dst, obj->GetGCHandle());
      }
      obj->FValue = *static_cast<const Variant*>(source);
      break;
    }
    default: std::memmove(dst, src, field->IsBlob() ? 8 : static_cast<size_t>(field->FSize));
  }
}

// ---- complex values ----

void TData::CreateComplexField(void* recBuf, TFieldDesc* field) {
  uint8_t* slot = static_cast<uint8_t*>(recBuf) + field->FOffset;
  switch (field->DataType()) {
    case fdtHeapString:
    case fdtHeapWideString:
    case fdtHeapVarBytes: WriteValue<void*>(slot, nullptr); break;
    case fdtBlob:
    case fdtMemo:
    case fdtWideMemo: {
      if (FBlobsInHeap) {
        WriteValue<void*>(slot, nullptr);
        break;
      }
      auto* blob = new (ValueArena()) TCompressedBlob(field->DataType() == fdtWideMemo, ValueArena());
      blob->EnableRollback();
      SetBlob(field, recBuf, blob);
      break;
    }
    case fdtVariant: WriteValue<void*>(slot, (new TVariantObject())->GetGCHandle()); break;
    default: break;
  }
}

// Drops this record's share of a complex value. The slot is cleared only when this release was the
// last one; otherwise other records still use the buffer or object and the pointer is left. Heap
// buffers are skipped while the string heap is empty.
void TData::FreeComplexField(void* recBuf, TFieldDesc* field) {
  uint8_t* slot = static_cast<uint8_t*>(recBuf) + field->FOffset;
  const uint16_t t = field->DataType();
  if (t == fdtHeapString || t == fdtHeapWideString || t == fdtHeapVarBytes || BlobInHeap(field)) {
    if (FStringHeap->Empty()) return;
    void* buf = BlobInHeap(field) ? HeapBlobBuffer(slot) : ReadValue<void*>(slot);
    if (!buf) return;
    // A use count of FreeMark + 1 before DisposeBuf means this is the last user.
    const bool last = TStringHeap::UseCount(buf) == TStringHeap::FreeMark + 1;
    FStringHeap->DisposeBuf(buf);
    if (last) WriteValue<void*>(slot, nullptr);
    return;
  }
  if (t == fdtVariant || field->IsSharedObject()) {
    auto* obj = ReadValue<TSharedObject*>(slot);
    if (!obj) return;
    const bool last = obj->RefCount() == 1;
    obj->Release();
    if (last) WriteValue<void*>(slot, nullptr);
  }
}

// Deep-copies heap texts and bytes into dest and overwrites dest's pointers without releasing
// them, so dest's slots should come from CreateComplexField. Variants reuse dest's object; BLOBs
// and other shared objects are not copied.
void TData::CopyComplexField(void* source, void* dest, TFieldDesc* field) {
  const uint8_t* s = static_cast<uint8_t*>(source) + field->FOffset;
  uint8_t* d = static_cast<uint8_t*>(dest) + field->FOffset;
  switch (field->DataType()) {
    case fdtHeapString: WriteValue<void*>(d, FStringHeap->AllocStr(ReadValue<const char*>(s))); break;
    case fdtHeapWideString: {
      const auto* p = ReadValue<const char16_t*>(s);
      WriteValue<void*>(d, FStringHeap->AllocWideStr(p));
      break;
    }
    case fdtHeapVarBytes: {
      const auto* p = ReadValue<const uint8_t*>(s);
      void* buf = nullptr;
      if (p) {
        const auto n = ReadValue<uint16_t>(p);
        buf = FStringHeap->NewBuf(n + 2);
        std::memcpy(buf, p, n + 2u);
      }
      WriteValue<void*>(d, buf);
      break;
    }
    case fdtVariant: {
      auto* from = ReadValue<TVariantObject*>(s);
      auto* to = ReadValue<TVariantObject*>(d);
      if (!to) {
        to = new TVariantObject();
        WriteValue<void*>(d, to->GetGCHandle());
      }
      to->FValue = from ? from->FValue : Variant();
      break;
    }
    default: break;
  }
}

namespace {
// Visits top-level, non-calculated complex fields, with BLOBs only when withBlob is set; the flag
// check skips sets with none.
template <class Fn>
void ForComplexFields(TData& data, bool withBlob, Fn fn) {
  if (!data.FHasComplexFields) return;
  for (auto& f : data.FFields)
    if (f->IsComplex() && !f->HasParent() && f->FFieldDescKind != fdkCalculated && (withBlob || !f->IsBlob()))
      fn(f.get());
}
}  // namespace

void TData::CreateComplexFields(void* recBuf, bool withBlob) {
  ForComplexFields(*this, withBlob, [&](TFieldDesc* f) { CreateComplexField(recBuf, f); });
}

void TData::FreeComplexFields(void* recBuf, bool withBlob) {
  ForComplexFields(*this, withBlob, [&](TFieldDesc* f) { FreeComplexField(recBuf, f); });
}

void TData::CopyComplexFields(void* source, void* dest, bool withBlob) {
  ForComplexFields(*this, withBlob, [&](TFieldDesc* f) { CopyComplexField(source, dest, f); });
}

// Shares rather than copies: each heap buffer or object gains a reference. An empty object slot
// gets a new value only when createBlob is set.
void TData::AddRefComplexFields(void* recBuf, bool createBlob) {
  ForComplexFields(*this, true, [&](TFieldDesc* f) {
    uint8_t* slot = static_cast<uint8_t*>(recBuf) + f->FOffset;
    const uint16_t t = f->DataType();
    if (t == fdtHeapString || t == fdtHeapWideString || t == fdtHeapVarBytes) {
      FStringHeap->AddRef(ReadValue<void*>(slot));
    } else if (BlobInHeap(f)) {
      FStringHeap->AddRef(HeapBlobBuffer(slot));
    } else if (auto* obj = ReadValue<TSharedObject*>(slot)) {
      obj->AddRef();
    } else if (createBlob) {
      CreateComplexField(recBuf, f);
    }
  });
}

// ---- record shells ----

void TData::AllocRecBuf(void*& recBuf) {
  // At least one byte, so a set without fields still gets a buffer; the calculated area is not
  // included.
  recBuf = Marshal::AllocHGlobal(static_cast<size_t>(std::max(FRecordSize, 1)));
}

void TData::FreeRecBuf(void*& recBuf) {
  Marshal::FreeHGlobal(recBuf);
  recBuf = nullptr;
}

void TData::InitRecord(void* recBuf) {
  // Always zeroed: setting a child field null reads its parent's object
  // slot, which is not complex in the core, and rows never carry stale bytes.
  std::memset(recBuf, 0, static_cast<size_t>(FRecordSize));
  // A record holds FRecordSize bytes: the calculated fields and their null
  // flags lie past it, in the buffers that carry that area, and are filled
  // there by the cached-buffer hook.
  for (auto& f : FFields)
    if (f->FFieldDescKind != fdkCalculated) SetNull(f.get(), recBuf, true);
}

// Record storage belongs to derived classes; at this level each record operation throws.
void TData::GetRecord(void*) { AbstractError("GetRecord"); }
void TData::GetNextRecord(void*) { AbstractError("GetNextRecord"); }
void TData::GetPriorRecord(void*) { AbstractError("GetPriorRecord"); }
void TData::PutRecord(void*) { AbstractError("PutRecord"); }
void TData::AppendRecord(void*) { AbstractError("AppendRecord"); }
void TData::InsertRecord(void*) { AbstractError("InsertRecord"); }
void TData::UpdateRecord(void*) { AbstractError("UpdateRecord"); }
void TData::DeleteRecord() { AbstractError("DeleteRecord"); }

namespace {
// Frees the scratch buffer on every exit, exceptions included.
struct TempRecBuf {
  TData& data;
  void* buf = nullptr;
  explicit TempRecBuf(TData& d) : data(d) { data.AllocRecBuf(buf); }
  ~TempRecBuf() { data.FreeRecBuf(buf); }
};
}  // namespace

// Appends an all-null record; no complex values are created for it.
void TData::AppendBlankRecord() {
  TempRecBuf temp(*this);
  InitRecord(temp.buf);
  AppendRecord(temp.buf);
}

// After the hook, the stored record is read into a scratch buffer, given fresh non-BLOB complex
// values, which are then filled from recBuf's values, and written back with PutRecord.
void TData::EditRecord(void* recBuf) {
  TempRecBuf temp(*this);
  EditRecordHook(recBuf, false);
  GetRecord(temp.buf);
  CreateComplexFields(temp.buf, false);
  CopyComplexFields(recBuf, temp.buf, false);
  PutRecord(temp.buf);
}

// FFilterUseRollBack stays set while the old record is read and the new one stored, and is reset
// on every exit, exceptions included. BLOBs are committed only after UpdateRecord succeeds, then
// the old record's non-BLOB complex values are released.
void TData::PostRecord(void* recBuf) {
  TempRecBuf temp(*this);
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{FFilterUseRollBack};
  FFilterUseRollBack = true;
  GetRecord(temp.buf);
  UpdateRecord(recBuf);
  if (FHasBlobFields)
    for (auto& f : FFields)
      if (f->IsBlob() && !f->HasParent() && f->FFieldDescKind != fdkCalculated)
        if (TBlob* blob = GetFieldObject(f.get(), recBuf)) blob->Commit();
  FreeComplexFields(temp.buf, false);
}

// BLOB edits are undone first; then the record's non-BLOB complex values are released.
void TData::CancelRecord(void* recBuf) {
  if (FHasBlobFields)
    for (auto& f : FFields)
      if (f->IsBlob() && !f->HasParent() && f->FFieldDescKind != fdkCalculated)
        if (TBlob* blob = GetFieldObject(f.get(), recBuf)) blob->Cancel();
  FreeComplexFields(recBuf, false);
}

// ---- bookmarks, apply ----

void TData::GetBookmark(TRecBookmark* bookmark) { bookmark->Order = GetRecordNo(); }

void TData::SetToBookmark(TRecBookmark* bookmark) {
  if (bookmark && bookmark->Order != -1) SetRecordNo(bookmark->Order);
}

bool TData::BookmarkValid(TRecBookmark* bookmark) { return bookmark && bookmark->Order != -1; }

// A missing bookmark sorts after any present one; two missing ones are equal.
int TData::CompareBookmarks(TRecBookmark* b1, TRecBookmark* b2) {
  if (!b1 && !b2) return 0;
  if (!b1) return 1;
  if (!b2) return -1;
  return b1->Order < b2->Order ? -1 : (b1->Order > b2->Order ? 1 : 0);
}

void TData::ApplyRecord(TUpdateRecKind kind, TUpdateRecAction& action, bool lastItem) {
  if (FOnApplyRecord) FOnApplyRecord(kind, action, lastItem);
}

// Sort types other than the two listed give no compare options.
TCompareOptions TData::GetSortOptions(const TSortColumn& sortColumn) {
  switch (sortColumn.SortType) {
    case stCaseInsensitive: return coCaseInsensitive;
    case stBinary: return coOrdinalCompare;
    default: return 0;
  }
}

// ---- constraints ----

void TData::CheckConstraint(TFieldDesc* field, void* recBuf, const void* valuePtr, TConstraintBase* constraint) {
  FilterRecBuf = recBuf;
  if (constraint->HasExpression() && !constraint->Evaluate(*this, field, valuePtr)) constraint->RaiseConstraintError();
}

// Record-level check: each constraint is evaluated with no field and no value.
void TData::CheckConstraints(void* recBuf, TCRObjectList<TConstraintBase>* constraints) {
  if (!constraints) return;
  for (auto& c : *constraints) {
    FilterRecBuf = recBuf;
    if (c->HasExpression() && !c->Evaluate(*this, nullptr, nullptr)) c->RaiseConstraintError();
  }
}

// ---- BLOB fields ----

TBlob* SlotBlob(const void* slot, const TFieldDesc* field) {
  if (SlotHoldsHeapBlob(slot)) KW_FAIL("a BLOB value kept in the string heap has no BLOB object");
  // The slot holds a shared object's handle (the object itself).
  auto* shared = ReadValue<TSharedObject*>(slot);
  // Record sets put these two there: their exact type is a pointer compare,
  // where a dynamic_cast walks the hierarchy on every value read.
  if (shared && typeid(*shared) == typeid(TCompressedBlob)) return static_cast<TCompressedBlob*>(shared);
  if (shared && typeid(*shared) == typeid(TBlob)) return static_cast<TBlob*>(shared);
  auto* blob = dynamic_cast<TBlob*>(shared);
  if (shared && !blob) {
    if (field) throw Exception(FormatMsg(SFieldObjectNotBlob, field->FName));
    throw Exception(UString(SObjectNotBlob));
  }
  return blob;
}

// GetField copies the slot pointer even for a null BLOB, so this works whatever the null flag
// says.
TBlob* TData::GetFieldObject(TFieldDesc* field, void* recBuf) {
  void* obj = nullptr;
  bool blank;
  GetField(field, recBuf, &obj, false, blank);
  return SlotBlob(&obj, field);
}

// Throws for a non-BLOB field; a BLOB field without an object is a hard failure naming its
// zero-based field number.
TBlob* TData::GetBlob(TFieldDesc* field, void* recBuf) {
  if (!field->IsBlob()) throw Exception(UString(SFieldNotBlob));
  TBlob* blob = GetFieldObject(field, recBuf);
  if (!blob)
    KW_FAIL("Object for field " + Utf16ToUtf8(field->FName) + " (" + std::to_string(field->FFieldNo - 1) + ") = nil");
  return blob;
}

// Stores the BLOB's GC handle, or null for a null blob; any object already in the slot is not
// released here.
void TData::SetBlob(TFieldDesc* field, void* recBuf, TBlob* blob) {
  if (!field->IsBlob()) throw Exception(UString(SFieldNotBlob));
  WriteValue<void*>(static_cast<uint8_t*>(recBuf) + field->FOffset, blob ? blob->GetGCHandle() : nullptr);
}

// Converts a position in an 8-bit BLOB to its UTF-16 counterpart; asserts the BLOB is 8-bit.
int64_t TData::BlobPositionToUni(TBlob* blob, int64_t position) {
  KW_ASSERT(!blob->IsUnicode(), "BlobPositionToUni on UTF-16 data");
  return blob->GetData()->TranslatePositionToUni(position);
}

int64_t TData::BlobPositionToAnsi(TBlob* blob, int64_t position) {
  KW_ASSERT(blob->IsUnicode(), "BlobPositionToAnsi on 8-bit data");
  return blob->GetData()->TranslatePositionToAnsi(position);
}

namespace {
// Switches a BLOB's reads to its rollback copy for one scope.
struct RollbackView {
  TBlob* blob;
  bool switched = false;
  RollbackView(TBlob* b, bool on) : blob(b) {
    if (on && !b->GetUseRollback()) {
      b->UseRollbackData(true);
      switched = true;
    }
  }
  ~RollbackView() {
    if (switched) blob->UseRollbackData(false);
  }
};

// Maps a position given in the other form to the BLOB's own form.
int64_t ToOwnPosition(TBlob* blob, int64_t position) {
  return blob->IsUnicode() ? TData::BlobPositionToAnsi(blob, position) : TData::BlobPositionToUni(blob, position);
}
}  // namespace

// Reads in the BLOB's own form when the forms agree. Otherwise it maps the range to own positions,
// with count 0 reading to the end, reads the raw bytes, converts them between UTF-8 and UTF-16 and
// clips the result to count bytes. An odd trailing byte of UTF-16 data is dropped.
int64_t TData::ReadBlob(TBlob* blob, int64_t position, int64_t count, void* dest, bool fromRollback, bool trueUnicode) {
  RollbackView view(blob, fromRollback);
  if (trueUnicode == blob->IsUnicode()) return blob->Read(position, count, dest);
  const int64_t from = ToOwnPosition(blob, position);
  const int64_t to = count == 0 ? blob->GetSize() : ToOwnPosition(blob, position + count);
  if (to <= from) return 0;
  std::string raw(static_cast<size_t>(to - from), '\0');
  const int64_t n = blob->Read(from, to - from, raw.data());
  raw.resize(static_cast<size_t>(n));
  std::string out;
  if (trueUnicode) {
    UString w = Utf8ToUtf16(raw);
    out.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
  } else {
    UString w((raw.size() + 1) / 2, u'\0');
    std::memcpy(w.data(), raw.data(), raw.size());
    if (raw.size() & 1) w.pop_back();
    out = Utf16ToUtf8(w);
  }
  size_t copy = out.size();
  if (count > 0 && static_cast<uint64_t>(count) < copy) copy = static_cast<size_t>(count);
  std::memcpy(dest, out.data(), copy);
  return static_cast<int64_t>(copy);
}

// Heap BLOB values have no rollback copy, so fromRollback does not apply to them.
int64_t TData::ReadBlob(TFieldDesc* field, void* recBuf, int64_t position, int64_t count, void* dest, bool fromRollback,
                        bool trueUnicode) {
  if (BlobInHeap(field)) {
    // A heap value has no rollback copy; in another form it is read as an
    // object holding it would be.
    const uint8_t* slot = static_cast<uint8_t*>(recBuf) + field->FOffset;
    const bool unicode = field->DataType() == fdtWideMemo;
    if (trueUnicode == unicode) return ReadHeapBlob(HeapBlobValue(slot), position, count, dest);
    return ReadBlob(CopyHeapBlob(slot, unicode).Get(), position, count, dest, false, trueUnicode);
  }
  return ReadBlob(GetBlob(field, recBuf), position, count, dest, fromRollback, trueUnicode);
}

// Rollback is enabled before the first change so CancelRecord can restore the old data. A negative
// count means NUL-terminated source. Converted data is written at the mapped position, and its
// converted byte size replaces count.
void TData::WriteBlob(TBlob* blob, int64_t position, int64_t count, const void* source, bool trueUnicode) {
  blob->EnableRollback();
  if (trueUnicode == blob->IsUnicode()) {
    blob->Write(position, count, source);
    return;
  }
  std::string converted;
  if (trueUnicode) {
    const size_t units = count < 0 ? WideLen(source, SIZE_MAX / 4) : static_cast<size_t>(count) / 2;
    UString w(units, u'\0');
    std::memcpy(w.data(), source, units * 2);
    converted = Utf16ToUtf8(w);
  } else {
    const char* s = static_cast<const char*>(source);
    const size_t n = count < 0 ? std::strlen(s) : static_cast<size_t>(count);
    UString w = Utf8ToUtf16(std::string_view(s, n));
    converted.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
  }
  const int64_t own = ToOwnPosition(blob, position);
  blob->Write(own, static_cast<int64_t>(converted.size()), converted.data());
}

void TData::WriteBlob(TFieldDesc* field, void* recBuf, int64_t position, int64_t count, const void* source,
                      bool trueUnicode) {
  // Writing makes the field non-null, even for a zero-length write.
  WriteBlob(GetBlob(field, recBuf), position, count, source, trueUnicode);
  SetNull(field, recBuf, false);
}

// The size is mapped to the BLOB's own form; the result is the new size in that form.
int64_t TData::TruncateBlob(TBlob* blob, int64_t size, bool trueUnicode) {
  blob->EnableRollback();
  if (trueUnicode != blob->IsUnicode()) size = ToOwnPosition(blob, size);
  blob->Truncate(size);
  return blob->GetSize();
}

int64_t TData::TruncateBlob(TFieldDesc* field, void* recBuf, int64_t size, bool trueUnicode) {
  const int64_t r = TruncateBlob(GetBlob(field, recBuf), size, trueUnicode);
  // Truncating to empty makes the field null.
  if (r == 0) SetNull(field, recBuf, true);
  return r;
}

// Sizes in the other form come from GetSizeAnsi or GetSizeUni.
int64_t TData::GetBlobSize(TBlob* blob, bool fromRollback, bool trueUnicode) {
  RollbackView view(blob, fromRollback);
  if (trueUnicode == blob->IsUnicode()) return blob->GetSize();
  return blob->IsUnicode() ? blob->GetSizeAnsi() : blob->GetSizeUni();
}

int64_t TData::GetBlobSize(TFieldDesc* field, void* recBuf, bool fromRollback, bool trueUnicode) {
  // Null fields report 0; a BLOB holding data is never null, since GetNull clears the flag.
  if (GetNull(field, recBuf)) return 0;
  if (BlobInHeap(field)) {
    const uint8_t* slot = static_cast<uint8_t*>(recBuf) + field->FOffset;
    const bool unicode = field->DataType() == fdtWideMemo;
    if (trueUnicode == unicode) return HeapBlobValue(slot).Size;
    return GetBlobSize(CopyHeapBlob(slot, unicode).Get(), false, trueUnicode);
  }
  return GetBlobSize(GetBlob(field, recBuf), fromRollback, trueUnicode);
}

// When growing in the other form, each missing 8-bit unit adds 2 bytes to a UTF-16 BLOB: 10 bytes
// with an 8-bit size of 5, set to 8, become 16. An 8-bit BLOB grows one byte per 2 missing UTF-16
// bytes; shrinking cuts at the mapped position.
void TData::SetBlobSize(TBlob* blob, int64_t newSize, bool fromRollback, bool trueUnicode) {
  RollbackView view(blob, fromRollback);
  if (trueUnicode == blob->IsUnicode()) {
    blob->SetSize(newSize);
  } else if (blob->IsUnicode()) {
    const int64_t ansi = blob->GetSizeAnsi();
    if (ansi < newSize)
      blob->SetSize(blob->GetSize() + 2 * (newSize - ansi));
    else
      blob->SetSize(BlobPositionToAnsi(blob, newSize));
  } else {
    const int64_t uni = blob->GetSizeUni();
    if (uni < newSize)
      blob->SetSize(blob->GetSize() + (newSize - uni) / 2);
    else
      blob->SetSize(BlobPositionToUni(blob, newSize));
  }
}

void TData::SetBlobSize(TFieldDesc* field, void* recBuf, int64_t newSize, bool fromRollback, bool trueUnicode) {
  // The null flag is cleared first, whatever size is set.
  SetNull(field, recBuf, false);
  SetBlobSize(GetBlob(field, recBuf), newSize, fromRollback, trueUnicode);
}

}  // namespace kw
