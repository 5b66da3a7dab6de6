/*
 * Implements the reference counting of shared objects, the doubly linked steps of a parsed
 * attribute path, the path parser of object types, and TDBObject's default accessors.
 * ParseAttributePath walks a dotted path with optional [n] element indexes one step at a time. At
 * each step it looks the name up in the current type and then descends into that attribute's
 * object type. FindAttribute, GetAttribute and GetAttributeChain all build on it; they differ in
 * what they return and in whether they throw.
 */
#include "Common/RowStore/MemShared.h"

#include <charconv>
#include <cstring>
#include <string>

#include "Common/RowStore/DAConsts.h"
#include "Common/RowStore/MemText.h"

namespace kw {

// ---- TSharedObject ----

TSharedObject::~TSharedObject() { FRefCount = 0; }

// At a count of 1 the object is deleted without a decrement; its destructor then zeroes the count.
void TSharedObject::Release() {
  if (FRefCount <= 0) KW_FAIL(std::string(ClassName()) + ".Free RefCount = " + std::to_string(FRefCount));
  if (FRefCount == 1) {
    delete this;
  } else {
    --FRefCount;
  }
}

void TSharedObject::CheckValid() const {
  if (FRefCount == 0) throw Exception(UString(SInvalidSharedObject));
}

void* TSharedObject::GetGCHandle() { return this; }

Variant TSharedObject::ToVariant() { return Variant::FromByRef(this); }

TSharedObject* TSharedObject::FromVariant(const Variant& source) {
  if (source.IsEmptyOrNull()) return nullptr;
  KW_ASSERT(source.VarType() == varByRef, "TSharedObject.FromVariant: not a shared object reference");
  TObject* object = source.AsObjectRef();
  auto* shared = dynamic_cast<TSharedObject*>(object);
  KW_ASSERT(shared || !object, "TSharedObject.FromVariant: the object is not a shared object");
  return shared;
}

// ---- TAttribute ----

TAttribute::~TAttribute() { TSharedObject::Free(FObjectType); }

void TAttribute::SetObjectType(TObjectType* value) { ReplaceSharedRef(FObjectType, value); }

// ---- TAttributeChain ----

TAttributeChain::TAttributeChain(TAttribute* attribute, TAttributeChain* prev, int32_t index)
    : FAttribute(attribute), FIndex(index), FPrev(prev) {
  if (prev) prev->FNext = this;
}

// Each step unlinks itself from a neighbour before deleting it, so that neighbour's destructor
// carries on outward in its own direction and never comes back to a step that is already being
// destroyed.
TAttributeChain::~TAttributeChain() {
  if (TAttributeChain* p = FPrev) {
    FPrev = nullptr;
    p->FNext = nullptr;
    delete p;
  }
  if (TAttributeChain* n = FNext) {
    FNext = nullptr;
    n->FPrev = nullptr;
    delete n;
  }
}

TAttributeChain* TAttributeChain::First() {
  TAttributeChain* c = this;
  while (c->FPrev) c = c->FPrev;
  return c;
}

TAttributeChain* TAttributeChain::Last() {
  TAttributeChain* c = this;
  while (c->FNext) c = c->FNext;
  return c;
}

// Builds from this step outward. Example: the steps addr, [2], city give addr[2].city; an index
// step prints its number, not its attribute's name.
UString TAttributeChain::AsString() const {
  UString s;
  for (const TAttributeChain* c = this; c; c = c->FNext) {
    if (c->FIndex >= 0) {
      s += u"[" + IntToStr(c->FIndex) + u"]";
    } else {
      if (!s.empty()) s += u".";
      s += c->FAttribute->GetName();
    }
  }
  return s;
}

// ---- TObjectType ----

TObjectType::~TObjectType() { ClearAttributes(); }

TAttribute* TObjectType::GetAttributes(int index) const { return FAttributes.Items(index); }

TAttribute* TObjectType::AddAttribute(std::unique_ptr<TAttribute> attr) {
  attr->FOwner = this;
  return FAttributes.Items(FAttributes.Add(std::move(attr)));
}

static bool IsCompositeType(uint16_t dataType) {
  // fdtObject, fdtReference, fdtArray, fdtTable
  return dataType >= 34 && dataType <= 37;
}

TAttributeChain* TObjectType::ParseAttributePath(UStringView path) {
  UString name = FoldText(path);
  TObjectType* type = this;
  TAttributeChain* chain = nullptr;  // innermost step so far
  // Deleting the innermost step frees the whole chain through the destructor; a nil chain deletes
  // nothing.
  auto fail = [&]() -> TAttributeChain* {
    delete chain;  // frees every step
    return nullptr;
  };
  constexpr auto npos = UString::npos;
  while (true) {
    // A nil type ends the walk, as when the previous step's attribute has no object type.
    if (!type) return fail();
    name = TrimText(name);
    int32_t index = -1;
    const size_t dot = name.find(u'.');
    const size_t bracket = name.find(u'[');
    UString step;
    // An index step [n] looks up the attribute named element in the current type and records n in
    // the step.
    if (bracket == 0) {
      const size_t close = name.find(u']');
      if (close == npos) return fail();
      std::string digits = Utf16ToUtf8(UStringView(name).substr(1, close - 1));
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      // -1 marks a named step: an element index is never negative.
      if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || index < 0) return fail();
      size_t rest = close + 1;
      if (rest < name.size() && name[rest] == u'.') ++rest;
      step = u"element";  // folded like the path
      name = name.substr(rest);
    } else if (dot == npos || (bracket != npos && bracket <= dot)) {
      // A name directly followed by [ becomes this step, and the bracket is left for the next
      // pass.
      if (bracket == npos) {
        step = name;
        name.clear();
      } else {
        step = name.substr(0, bracket);
        name = name.substr(bracket);
      }
    } else {
      step = name.substr(0, dot);
      name = name.substr(dot + 1);
    }
    TAttribute* found = nullptr;
    for (int i = 0; i < type->GetAttributeCount() && !found; ++i)
      if (FoldText(type->GetAttributes(i)->FName) == step) found = type->GetAttributes(i);
    if (!found) return fail();
    chain = new TAttributeChain(found, chain, index);
    // Checked after the step is linked, so a failure here frees it along with the rest.
    if (dot != npos && !IsCompositeType(found->FDataType)) return fail();
    type = found->ObjectType();
    // Example: for a.b[1].c the passes take a, then b, then [1] as element with index 1, then c,
    // and only the last pass returns, with the step for c.
    if (dot == npos && (bracket == npos || name.empty())) return chain;
  }
}

TAttribute* TObjectType::FindAttribute(UStringView name) {
  TAttributeChain* chain = ParseAttributePath(name);
  if (!chain) return nullptr;
  // The innermost step holds the last attribute on the path, so a dotted name yields the attribute
  // at its end.
  TAttribute* a = chain->FAttribute;
  delete chain;
  return a;
}

TAttribute* TObjectType::GetAttribute(UStringView name) {
  TAttribute* a = FindAttribute(name);
  if (!a) throw Exception(FormatMsg(SAttributeNotFound, name));
  return a;
}

std::unique_ptr<TAttributeChain> TObjectType::GetAttributeChain(UStringView name) {
  TAttributeChain* chain = ParseAttributePath(name);
  if (!chain) throw Exception(FormatMsg(SAttributeNotFound, name));
  // Handed over from the first step, so freeing it frees every step.
  return std::unique_ptr<TAttributeChain>(chain->First());
}

// ---- TDBObject ----

TDBObject::~TDBObject() { TSharedObject::Free(FObjectType); }

void TDBObject::SetObjectType(TObjectType* value) { ReplaceSharedRef(FObjectType, value); }

// The base object reports every attribute as blank, with no buffer.
void TDBObject::GetAttributeValue(UStringView, void*& attrBuf, bool& isBlank, bool& nativeBuffer) {
  attrBuf = nullptr;
  isBlank = true;
  nativeBuffer = true;
}

void TDBObject::SetAttributeValue(UStringView, const void*) {}

bool TDBObject::GetAttributeIsNull(UStringView) { return true; }

}  // namespace kw
