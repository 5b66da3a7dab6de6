/*
 * Tests the reference-counted base object, its wrapping in by-reference variants, and attribute
 * paths on object types. A new object starts with a count of 1; AddRef raises it, Free and Release
 * lower it, and reaching 0 deletes the object, which the Counted helper reports by bumping an
 * outside counter. Object types are built by MakeType and looked up by dotted paths with indexes,
 * which give chains of steps.
 */
#include <gtest/gtest.h>

#include "Common/RowStore/MemShared.h"

using namespace kw;

namespace {
// Increments the int it points to when destroyed, so a test sees exactly when deletion happened;
// the int must outlive the object.
struct Counted : TSharedObject {
  explicit Counted(int* d) : destroyed(d) {}
  ~Counted() override { ++*destroyed; }
  const char* ClassName() const override { return "Counted"; }
  int* destroyed;
};
}  // namespace

TEST(MemShared, ReferenceCounting) {
  int destroyed = 0;
  auto* o = new Counted(&destroyed);
  EXPECT_EQ(o->RefCount(), 1);
  // AddRef then Free leaves the count at 1 without deleting, so Free lowers the count as Release
  // does.
  o->AddRef();
  o->Free();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(o->RefCount(), 1);
  EXPECT_EQ(o->GetGCHandle(), o->GetGCHandle());
  o->Release();
  EXPECT_EQ(destroyed, 1);
  // A null pointer must be accepted without throwing.
  TSharedObject::Free(nullptr);
}

TEST(MemShared, ReleaseBelowZeroIsAnAssertion) {
  // A count already at 0 (an object whose last holder left) is never freed again.
  struct Zero : TSharedObject {
    // Forcing the count to 0 on a stack object checks that Release refuses to go lower with an
    // assertion instead of deleting.
    Zero() { FRefCount = 0; }
  } z;
  try {
    z.Release();
    FAIL();
  } catch (const EAssertionFailed& e) {
    // rfind with start 0 checks that the message begins with this text.
    EXPECT_EQ(e.Message().rfind(u"TSharedObject.Free RefCount = 0", 0), 0u);
  }
  EXPECT_THROW(z.CheckValid(), Exception);
}

TEST(MemShared, VariantWrapping) {
  int destroyed = 0;
  TSharedRef<Counted> o(new Counted(&destroyed));
  Variant v = o->ToVariant();
  EXPECT_EQ(v.VarType(), varByRef);
  EXPECT_EQ(TSharedObject::FromVariant(v), o.Get());
  // Wrapping in a variant does not add a count.
  EXPECT_EQ(o->RefCount(), 1);
  EXPECT_EQ(TSharedObject::FromVariant(Variant::Null()), nullptr);
  EXPECT_EQ(TSharedObject::FromVariant(Variant()), nullptr);
  // A variant that holds no reference is an assertion, not a null result.
  EXPECT_THROW(TSharedObject::FromVariant(Variant(int32_t{5})), EAssertionFailed);
}

namespace {
// NAME (string), ITEMS (array of ELEMENT), A (object with B (array of ELEMENT)).
TSharedRef<TObjectType> MakeType() {
  TSharedRef<TObjectType> t(new TObjectType());
  t->FDataType = 34;
  auto add = [](TObjectType* owner, const char16_t* name, uint16_t type, TObjectType* sub) {
    auto a = std::make_unique<TAttribute>();
    a->FName = name;
    a->FDataType = type;
    a->SetObjectType(sub);
    return owner->AddAttribute(std::move(a));
  };
  // One items type backs both ITEMS and A.B, so both paths end at ELEMENT.
  TSharedRef<TObjectType> items(new TObjectType());
  items->FDataType = 36;
  add(items.Get(), u"ELEMENT", 9, nullptr);
  TSharedRef<TObjectType> inner(new TObjectType());
  inner->FDataType = 34;
  add(inner.Get(), u"B", 36, items.Get());
  add(t.Get(), u"NAME", 1, nullptr);
  add(t.Get(), u"ITEMS", 36, items.Get());
  add(t.Get(), u"A", 34, inner.Get());
  return t;
}
}  // namespace

TEST(MemShared, AttributePaths) {
  auto t = MakeType();
  struct {
    const char16_t* path;
    const char16_t* text;
  } ok[] = {{u"items[3]", u"ITEMS[3]"}, {u"name", u"NAME"}, {u"a.b[2]", u"A.B[2]"}, {u" name ", u"NAME"}};
  // Lookup ignores case and surrounding blanks, and AsString gives each step's stored name in
  // capitals with its index.
  for (auto c : ok) {
    auto chain = t->GetAttributeChain(c.path);
    ASSERT_TRUE(chain) << Utf16ToUtf8(c.path);
    EXPECT_EQ(chain->AsString(), c.text);
  }
  auto chain = t->GetAttributeChain(u"items[3]");
  EXPECT_EQ(chain->FAttribute->FName, u"ITEMS");
  EXPECT_EQ(chain->FNext->FAttribute->FName, u"ELEMENT");
  // The index sits on the ELEMENT step, not on ITEMS.
  EXPECT_EQ(chain->FNext->FIndex, 3);
  // Each bad path covers one refusal: non-numeric or unclosed index, a step into a plain
  // attribute, an unknown name, a negative index.
  for (const char16_t* bad : {u"items[x]", u"items[3", u"name.x", u"nope", u"a.c", u"items[-1]"}) {
    EXPECT_EQ(t->FindAttribute(bad), nullptr) << Utf16ToUtf8(bad);
    EXPECT_THROW(t->GetAttribute(bad), Exception);
  }
  try {
    t->GetAttribute(u"nope");
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Attribute nope not found");
  }
}

TEST(MemShared, FreeingAnyStepFreesTheChain) {
  auto t = MakeType();
  auto chain = t->GetAttributeChain(u"a.b[1]");
  TAttributeChain* middle = chain->FNext;
  ASSERT_NE(middle, nullptr);
  ASSERT_NE(middle->FNext, nullptr);
  // The head gives up ownership, so only deleting the middle step can free the chain.
  chain.release();
  delete middle;  // the sanitizer build reports any step left behind
}

TEST(MemShared, DBObjectBaseAnswers) {
  TSharedRef<TDBObject> o(new TDBObject());
  auto t = MakeType();
  // Attaching the type adds a count to it, and detaching it at the end takes that count back.
  o->SetObjectType(t.Get());
  EXPECT_EQ(t->RefCount(), 2);
  void* buf = &o;
  bool blank = false, native = false;
  // The base object holds no values, so it writes a null buffer and reports the value as blank and
  // native.
  o->GetAttributeValue(u"NAME", buf, blank, native);
  EXPECT_EQ(buf, nullptr);
  EXPECT_TRUE(blank);
  EXPECT_TRUE(native);
  EXPECT_TRUE(o->GetAttributeIsNull(u"NAME"));
  o->SetObjectType(nullptr);
  EXPECT_EQ(t->RefCount(), 1);
}

// A by-reference variant names an object of the root class: only a shared
// object comes back, anything else is a clear assertion, never a bad cast.
TEST(MemShared, FromVariantChecksTheClass) {
  // Derives only from the root class, so FromVariant must assert rather than treat it as a shared
  // object.
  struct Plain : TObject {
    int64_t payload = 42;
  } plain;
  Variant v = Variant::FromByRef(&plain);
  try {
    TSharedObject::FromVariant(v);
    FAIL() << "accepted";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("not a shared object"), std::string::npos) << e.what();
  }
  EXPECT_EQ(TSharedObject::FromVariant(Variant::FromByRef(nullptr)), nullptr);
  int destroyed = 0;
  TSharedRef<Counted> o(new Counted(&destroyed));
  EXPECT_EQ(TSharedObject::FromVariant(Variant::FromByRef(o.Get())), o.Get());
}
