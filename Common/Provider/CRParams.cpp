/*
 * Keeps one command parameter: a scalar in FData, or for an array parameter one variant per row in
 * FArray, a variant array that may be shared with the caller. Every row access goes through
 * GetItemPtr, which checks the index against FArraySize and the rows actually present. Object
 * values are stored as by-reference variants; SetItemObject adds a reference on the new object
 * before releasing the old one. Setters that change type, size or array size call the virtual
 * FreeBuffer so derived descriptors can drop their buffers.
 */
#include "Common/Provider/CRParams.h"

#include "Common/Provider/CRConnection.h"
#include "Common/RowStore/MemBlob.h"
#include "Common/RowStore/MemShared.h"

namespace kw {

TParamDesc::TParamDesc() = default;

TParamDesc::~TParamDesc() { FreeBuffer(); }

void TParamDesc::CheckIndex(int32_t index) const {
  // Index 0 always passes; any other index must be below FArraySize, so with three rows 0 to 2
  // pass and 3 throws.
  if (index < 0 || (index > 0 && index >= FArraySize)) throw ERangeError(SInvalidIndex);
}

Variant* TParamDesc::GetItemPtr(int32_t index) {
  CheckIndex(index);
  // A scalar parameter only gets here with index 0, which names FData.
  if (!IsArray()) return &FData;
  // Rows set up without SetValue/SetArrayValue, or fewer rows than the
  // array size claims: refuse rather than read what is not there.
  if (!FArray || !FArray->IsArray() || FArray->VarType() != varVariantArray ||
      static_cast<size_t>(index) >= FArray->Items().size())
    throw ERangeError(SInvalidIndex);
  return &FArray->Items()[static_cast<size_t>(index)];
}

bool TParamDesc::GetItemNull(int32_t index) {
  if (!IsArray()) return GetNull();
  Variant* item = GetItemPtr(index);
  // An object row with no object counts as null; a blob row is null when the blob says so; any
  // other object is not null.
  if (IsObjectValue() && item->VarType() == varByRef) {
    TSharedObject* obj = TSharedObject::FromVariant(*item);
    if (!obj) return true;
    auto* blob = dynamic_cast<TBlob*>(obj);
    return blob != nullptr && blob->IsNull();
  }
  return item->IsEmptyOrNull();
}

void TParamDesc::SetItemNull(int32_t index, bool value) {
  // Only true acts: passing false changes nothing. Object rows keep their reference and have their
  // blob emptied instead.
  if (!value) return;
  if (!IsArray()) {
    SetNull(true);
    return;
  }
  Variant* item = GetItemPtr(index);
  if (IsObjectValue()) {
    if (item->VarType() == varByRef)
      if (auto* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(*item))) blob->Clear();
  } else {
    *item = Variant();
  }
}

TSharedObject* TParamDesc::GetItemObject(int32_t index) { return TSharedObject::FromVariant(*GetItemPtr(index)); }

void TParamDesc::SetItemObject(int32_t index, TSharedObject* value) {
  Variant* item = GetItemPtr(index);
  TSharedObject* old = TSharedObject::FromVariant(*item);
  // Storing the same object again returns early so the reference it already holds is not released.
  if (old == value) return;
  if (value) {
    value->AddRef();
    *item = value->ToVariant();
  } else {
    *item = Variant::Null();
  }
  // The old reference is dropped only after the new value is stored in the row.
  if (old) old->Release();
}

Variant TParamDesc::GetItemValue(int32_t index) { return *GetItemPtr(index); }

void TParamDesc::SetItemValue(int32_t index, const Variant& value) {
  Variant* item = GetItemPtr(index);
  *item = value;
  // Only the scalar keeps FIsNull in step; array rows report null through GetItemNull.
  if (!IsArray()) FIsNull = value.IsEmptyOrNull();
}

// Copies the description and flags; the value, rows and array size of this descriptor stay as they
// were.
void TParamDesc::Assign(const TParamDesc& source) {
  FName = source.FName;
  FDataType = source.FDataType;
  FSubDataType = source.FSubDataType;
  FParamType = source.FParamType;
  FSize = source.FSize;
  FIsNull = source.FIsNull;
  FIsBound = source.FIsBound;
  FConvertEOL = source.FConvertEOL;
  FNational = source.FNational;
}

// An array parameter goes back to one empty scalar slot; a blob held as FParamObject is emptied,
// and a scalar value is kept.
void TParamDesc::Clear() {
  if (IsArray()) {
    FArray.reset();
    FData = Variant();
    SetArraySize(1);
  }
  if (FParamObject) {
    if (auto* blob = dynamic_cast<TBlob*>(FParamObject)) blob->Clear();
  }
}

int32_t TParamDesc::GetMaxStringSize(TCRConnection* connection) {
  Variant v;
  connection->GetProp(propMaxStringSize, v);
  return v.AsInteger();
}

void TParamDesc::SetDataType(uint16_t value) {
  if (value == FDataType) return;
  // Buffers are freed here only for array parameters; SetArraySize frees on every change.
  if (IsArray()) FreeBuffer();
  FDataType = value;
}

void TParamDesc::SetArraySize(int32_t value) {
  if (value == FArraySize) return;
  FreeBuffer();
  FArraySize = value;
}

void TParamDesc::SetSize(int32_t value) {
  if (value == FSize) return;
  if (IsArray()) FreeBuffer();
  FSize = value;
}

void TParamDesc::SetValue(Variant&& value) {
  // The moved-in array becomes rows owned by a new shared pointer; a scalar drops any rows.
  if (value.VarType() == varVariantArray) {
    SetArrayValue(std::make_shared<Variant>(std::move(value)));
    return;
  }
  FArray.reset();
  FData = std::move(value);
  FIsNull = FData.IsEmptyOrNull();
}

void TParamDesc::SetArrayValue(std::shared_ptr<Variant> rows) {
  KW_ASSERT(rows && rows->VarType() == varVariantArray, "Assertion failure");
  // The row count becomes the array size: three rows give FArraySize 3.
  SetArraySize(static_cast<int32_t>(rows->Items().size()));
  FData = Variant();
  FArray = std::move(rows);
  FIsNull = false;
}

bool TParamDesc::IsObjectValue() {
  switch (FDataType) {
    case 30:
    case 31:
    case 32:
    case 34: return true;  // BLOB, memo, wide memo, object
    default: return false;
  }
}

TSharedObject* TParamDesc::GetObject() {
  if (FData.IsEmptyOrNull()) return nullptr;
  KW_ASSERT(FData.VarType() == varByRef, "Assertion failure");
  return TSharedObject::FromVariant(FData);
}

void TParamDesc::SetObject(TSharedObject* value) {
  FArray.reset();
  // A null object is stored as a by-reference nil, so the value keeps the varByRef type that
  // GetObject expects.
  FData = value ? value->ToVariant() : Variant::FromByRef(nullptr);
}

void TParamDesc::SetNull(bool value) {
  FIsNull = value;
  // Only a plain scalar gets a Null or Empty variant; objects and rows keep their value and change
  // just the flag.
  if (FData.VarType() != varByRef && FArraySize == 1 && !FArray) FData = value ? Variant::Null() : Variant();
}

std::unique_ptr<TParamDesc> NewParamDesc() { return CRCreate<TParamDesc>(); }

// Linear search; the first match wins when names repeat.
TParamDesc* TParamDescs::FindParam(UStringView name) const {
  for (const auto& p : *this)
    if (CompareKeys(p->GetName(), name) == 0) return p.get();
  return nullptr;
}

TParamDesc* TParamDescs::ParamByName(UStringView name) const {
  TParamDesc* p = FindParam(name);
  // A missing name trips the assertion rather than returning null.
  KW_ASSERT(p != nullptr, "Assertion failure");
  return p;
}

}  // namespace kw
