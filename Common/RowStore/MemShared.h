// Reference-counted values that record slots point to, the variant wrapper
// object, and the object-type model of composite values.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Common/Runtime/CRTypes.h"
#include "Platform/SysUtils.h"
#include "Platform/Variant.h"

namespace kw {

// Base of every value a record refers to by pointer. Counts are plain (one
// thread per record set); the creator holds the first reference.
class TSharedObject : public TObject {
public:
  TSharedObject() = default;
  TSharedObject(const TSharedObject&) = delete;
  TSharedObject& operator=(const TSharedObject&) = delete;
  ~TSharedObject() override;

  virtual const char* ClassName() const { return "TSharedObject"; }
  virtual void Disconnect() {}

  void AddRef() noexcept { ++FRefCount; }
  // Drops one reference; the last destroys the object. A count already at 0
  // or below is an assertion failure, never a second destruction.
  void Release();
  void Free() { Release(); }
  // Free of a possibly absent object.
  static void Free(TSharedObject* obj) {
    if (obj) obj->Release();
  }
  int32_t RefCount() const noexcept { return FRefCount; }
  // "Invalid SharedObject" once the count is 0.
  void CheckValid() const;

  // The handle is the object itself.
  void* GetGCHandle();
  // A variant of type varByRef referring to this object (no reference added).
  Variant ToVariant();
  // Nil for null or empty; an assertion failure for any other kind, and
  // for a by-reference variant whose object is no shared object.
  static TSharedObject* FromVariant(const Variant& source);

protected:
  int32_t FRefCount = 1;
};

// Points slot at value, moving its one reference from the old object.
template <class T>
void ReplaceSharedRef(T*& slot, T* value) {
  if (value == slot) return;
  TSharedObject::Free(slot);
  slot = value;
  if (value) value->AddRef();
}

// Unique owner of one reference (adopts the creation reference).
template <class T>
class TSharedRef {
public:
  TSharedRef() = default;
  explicit TSharedRef(T* adopted) : FObj(adopted) {}
  TSharedRef(const TSharedRef&) = delete;
  TSharedRef& operator=(const TSharedRef&) = delete;
  TSharedRef(TSharedRef&& o) noexcept : FObj(o.FObj) { o.FObj = nullptr; }
  ~TSharedRef() { TSharedObject::Free(FObj); }
  T* Get() const noexcept { return FObj; }
  T* operator->() const noexcept { return FObj; }
  T* Detach() noexcept {
    T* p = FObj;
    FObj = nullptr;
    return p;
  }

private:
  T* FObj = nullptr;
};

// The object behind an fdtVariant slot.
class TVariantObject : public TSharedObject {
public:
  const char* ClassName() const override { return "TVariantObject"; }
  Variant FValue;
};

class TObjectType;

class TAttribute {
public:
  TAttribute() = default;
  virtual ~TAttribute();
  virtual UString GetName() const { return FName; }
  virtual void Reserved() {}
  TObjectType* ObjectType() const noexcept { return FObjectType; }
  void SetObjectType(TObjectType* value);

  UString FName;
  uint16_t FDataType = 0;
  uint16_t FSubDataType = 0;
  uint16_t FLength = 0;
  uint16_t FScale = 0;
  int32_t FSize = 0;
  int32_t FDataSize = 0;
  int32_t FOffset = 0;
  int32_t FIndicatorOffset = 0;
  uint16_t FAttributeNo = 0;
  TObjectType* FOwner = nullptr;
  bool FFixed = false;

private:
  TObjectType* FObjectType = nullptr;  // one reference held
};

// One step of a parsed attribute path. Freeing any step frees the chain.
class TAttributeChain {
public:
  TAttributeChain(TAttribute* attribute, TAttributeChain* prev, int32_t index);
  ~TAttributeChain();
  TAttributeChain* First();
  TAttributeChain* Last();
  UString AsString() const;

  TAttribute* FAttribute;
  int32_t FIndex;  // -1 for a named step
  TAttributeChain* FPrev;
  TAttributeChain* FNext = nullptr;
};

class TObjectType : public TSharedObject {
public:
  TObjectType() = default;
  ~TObjectType() override;
  const char* ClassName() const override { return "TObjectType"; }

  virtual TAttribute* FindAttribute(UStringView name);
  TAttribute* GetAttribute(UStringView name);  // "Attribute %s not found"
  // The caller owns the chain; positioned at its outermost step.
  std::unique_ptr<TAttributeChain> GetAttributeChain(UStringView name);
  // The innermost step of the parsed path, or nil (nothing left allocated).
  TAttributeChain* ParseAttributePath(UStringView name);

  TAttribute* GetAttributes(int index) const;
  int GetAttributeCount() const noexcept { return FAttributes.Count(); }
  // Takes ownership; sets the owner.
  TAttribute* AddAttribute(std::unique_ptr<TAttribute> attr);
  void ClearAttributes() { FAttributes.Clear(); }

  UString FName;
  uint16_t FDataType = 0;
  int32_t FSize = 0;

private:
  TCRObjectList<TAttribute> FAttributes;
};

class TDBObject : public TSharedObject {
public:
  TDBObject() = default;
  ~TDBObject() override;
  const char* ClassName() const override { return "TDBObject"; }
  TObjectType* ObjectType() const noexcept { return FObjectType; }
  virtual void SetObjectType(TObjectType* value);
  virtual void GetAttributeValue(UStringView name, void*& attrBuf, bool& isBlank, bool& nativeBuffer);
  virtual void SetAttributeValue(UStringView name, const void* value);
  virtual bool GetAttributeIsNull(UStringView name);

protected:
  TObjectType* FObjectType = nullptr;  // one reference held
};

}  // namespace kw
