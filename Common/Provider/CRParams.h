// Parameter descriptors: name, data-type code, direction, size and scale of
// one command parameter, with its value: a scalar, a shared object held by
// reference, or one value per row (a variant array) for batch execution.
#pragma once

#include <memory>

#include "Common/Provider/CRAccess.h"
#include "Common/Runtime/CRTypes.h"

namespace kw {

class TSharedObject;

enum TParamDirection : int32_t { pdUnknown = 0, pdInput = 1, pdOutput = 2, pdInputOutput = 3, pdResult = 4 };

class TParamDesc {
public:
  TParamDesc();
  virtual ~TParamDesc();
  TParamDesc(const TParamDesc&) = delete;
  TParamDesc& operator=(const TParamDesc&) = delete;
  virtual void Init() {}

  virtual void AllocBuffer() {}
  virtual void FreeBuffer() {}
  virtual bool GetItemNull(int32_t index);
  virtual void SetItemNull(int32_t index, bool value);
  virtual TSharedObject* GetItemObject(int32_t index);
  virtual void SetItemObject(int32_t index, TSharedObject* value);
  virtual Variant GetItemValue(int32_t index);
  virtual void SetItemValue(int32_t index, const Variant& value);
  virtual void Assign(const TParamDesc& source);
  virtual void Clear();
  virtual int32_t GetMaxStringSize(TCRConnection* connection);
  virtual void SetDataType(uint16_t value);
  virtual void SetSubDataType(uint16_t value) { FSubDataType = value; }
  virtual void SetParamType(TParamDirection value) { FParamType = value; }
  virtual void SetArraySize(int32_t value);
  virtual void SetSize(int32_t value);
  virtual Variant GetValue() { return FData; }
  // The kind of the scalar value (varByRef for an object), without a copy.
  TVarType GetValueType() const { return FData.VarType(); }
  // A variant array of variants makes this an array parameter: the rows are
  // copied, so the descriptor never refers to the caller's storage. To
  // share rows with the caller use SetArrayValue.
  virtual void SetValue(Variant&& value);
  void SetValue(const Variant& value) { SetValue(Variant(value)); }
  // Checked access to the scalar value (index 0) or to row Index.
  virtual Variant* GetItemPtr(int32_t index);
  virtual bool IsObjectValue();
  virtual TSharedObject* GetObject();
  virtual void SetObject(TSharedObject* value);
  virtual bool GetNull() { return FIsNull; }
  virtual void SetNull(bool value);
  virtual void SetIsBound(bool value) { FIsBound = value; }
  virtual bool GetNational() { return FNational; }
  virtual void SetNational(bool value) { FNational = value; }
  virtual bool NeedAssignScalarValues() { return false; }
  virtual bool NeedAssignObjectValues() { return false; }

  // Rows shared with the caller (a variant array of variants); later
  // changes by either side are seen by both, and the rows live as long as
  // either holds them.
  void SetArrayValue(std::shared_ptr<Variant> rows);

  const UString& GetName() const { return FName; }
  void SetName(const UString& value) { FName = value; }
  uint16_t GetDataType() const { return FDataType; }
  uint16_t GetSubDataType() const { return FSubDataType; }
  TParamDirection GetParamType() const { return FParamType; }
  int32_t GetArraySize() const { return FArraySize; }
  int32_t GetSize() const { return FSize; }
  int32_t GetScale() const { return FScale; }
  void SetScale(int32_t value) { FScale = value; }
  bool GetIsBound() const { return FIsBound; }
  bool GetConvertEOL() const { return FConvertEOL; }
  void SetConvertEOL(bool value) { FConvertEOL = value; }
  TSharedObject* GetParamObject() const { return FParamObject; }
  void SetParamObject(TSharedObject* value) { FParamObject = value; }

  TCRCommand* FCommand = nullptr;

protected:
  void CheckIndex(int32_t index) const;
  bool IsArray() const { return FArraySize >= 2 || FArray != nullptr; }

  UString FName;
  uint16_t FDataType = 0;
  uint16_t FSubDataType = 0;
  TParamDirection FParamType = pdUnknown;
  int32_t FSize = 0;
  int32_t FScale = 0;
  Variant FData;
  bool FIsNull = true;
  bool FIsBound = true;
  bool FConvertEOL = false;
  bool FNational = false;
  TSharedObject* FParamObject = nullptr;
  int32_t FArraySize = 1;
  std::shared_ptr<Variant> FArray;  // rows of an array parameter
};

using TParamDescClass = std::unique_ptr<TParamDesc> (*)();
std::unique_ptr<TParamDesc> NewParamDesc();

class TParamDescs : public TCRObjectList<TParamDesc> {
public:
  // First descriptor whose name equals Name ignoring ASCII case; null if none.
  TParamDesc* FindParam(UStringView name) const;
  TParamDesc* ParamByName(UStringView name) const;
  TParamDesc* GetItems(int32_t index) const { return Items(index); }
};

}  // namespace kw
