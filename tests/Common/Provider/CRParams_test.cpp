/*
 * Tests TParamDesc: how the null flag and the value affect each other, a scalar treated as item 0,
 * owned and shared array rows with index checks, reference counting of BLOB items, what Assign
 * copies, and name lookup in TParamDescs.
 */
#include <gtest/gtest.h>

#include "Common/Provider/CRParams.h"
#include "Common/RowStore/MemBlob.h"

using namespace kw;

TEST(CRParams, ScalarValueAndNullFlag) {
  TParamDesc p;
  // A fresh descriptor reads as null with an empty, not a Null, value.
  EXPECT_TRUE(p.GetNull());
  EXPECT_TRUE(p.GetValue().IsEmpty());
  p.SetValue(Variant(int32_t(5)));
  EXPECT_FALSE(p.GetNull());
  p.SetValue(Variant::Null());
  EXPECT_TRUE(p.GetNull());
  // Clearing the flag leaves an empty value, while setting it stores a Null value.
  p.SetNull(false);
  EXPECT_TRUE(p.GetValue().IsEmpty());
  p.SetNull(true);
  EXPECT_TRUE(p.GetValue().IsNull());
  p.SetItemValue(0, Variant(u"x"));
  EXPECT_FALSE(p.GetNull());
  // A scalar is item 0, and its pointer is stable across calls.
  EXPECT_EQ(p.GetItemPtr(0), p.GetItemPtr(0));
  EXPECT_EQ(p.GetItemPtr(0)->AsString(), u"x");
  // A scalar has only index 0, so -1, 1 and 5 all raise.
  for (int32_t bad : {-1, 1, 5}) {
    try {
      p.GetItemPtr(bad);
      FAIL() << bad;
    } catch (const ERangeError& e) {
      EXPECT_STREQ(e.what(), "Array index out of range");
    }
  }
}

TEST(CRParams, ArrayRowsAreSharedAndChecked) {
  TParamDesc p;
  // Copied rows: the descriptor owns them.
  p.SetValue(Variant::FromArray({Variant(int32_t(1)), Variant::Null(), Variant(int32_t(3))}));
  // The array size comes from the length of the variant array.
  EXPECT_EQ(p.GetArraySize(), 3);
  EXPECT_FALSE(p.GetNull());
  EXPECT_EQ(p.GetItemValue(2).AsInteger(), 3);
  EXPECT_TRUE(p.GetItemNull(1));
  EXPECT_FALSE(p.GetItemNull(0));
  p.SetNull(true);  // only the flag for an array
  EXPECT_EQ(p.GetItemValue(0).AsInteger(), 1);
  // Index 3 is one past the last of three rows.
  EXPECT_THROW(p.GetItemValue(3), ERangeError);
  // Shared rows: a later change by the caller is seen, and the rows outlive the caller's handle.
  auto rows = std::make_shared<Variant>(Variant::FromArray({Variant(int32_t(7)), Variant(int32_t(8))}));
  p.SetArrayValue(rows);
  rows->Items()[1] = Variant(int32_t(80));
  EXPECT_EQ(p.GetItemValue(1).AsInteger(), 80);
  // The descriptor holds its own share of the rows, so they survive the caller's reset.
  rows.reset();
  EXPECT_EQ(p.GetItemValue(0).AsInteger(), 7);
  // An array size without rows behind it is refused, not read.
  TParamDesc q;
  q.SetArraySize(4);
  EXPECT_THROW(q.GetItemValue(2), ERangeError);
  p.Clear();
  // Clear brings the array size back to 1.
  EXPECT_EQ(p.GetArraySize(), 1);
}

TEST(CRParams, ObjectItemsKeepReferenceCounts) {
  TParamDesc p;
  p.SetDataType(30);  // BLOB
  EXPECT_TRUE(p.IsObjectValue());
  p.SetValue(Variant::FromArray({Variant::Null(), Variant::Null()}));
  auto* blob = new TBlob();
  p.SetItemObject(0, blob);
  // SetItemObject adds a reference: one for the creator and one for the descriptor.
  EXPECT_EQ(blob->RefCount(), 2);
  EXPECT_EQ(p.GetItemObject(0), blob);
  EXPECT_TRUE(p.GetItemNull(0));  // an empty BLOB reads as null
  blob->Write(0, 3, "abc");
  EXPECT_FALSE(p.GetItemNull(0));
  p.SetItemNull(0, true);  // clears the BLOB, keeps it attached
  EXPECT_TRUE(p.GetItemNull(0));
  p.SetItemObject(0, nullptr);
  // Detaching drops the descriptor's reference, leaving only the creator's.
  EXPECT_EQ(blob->RefCount(), 1);
  EXPECT_TRUE(p.GetItemNull(0));
  blob->Release();

  TParamDesc s;
  auto* b2 = new TBlob();
  s.SetObject(b2);
  EXPECT_EQ(s.GetObject(), b2);
  EXPECT_EQ(b2->RefCount(), 1);  // SetObject takes no reference
  s.SetNull(true);               // an object value is left alone
  EXPECT_EQ(s.GetObject(), b2);
  b2->Release();
  s.SetValue(Variant(int32_t(1)));
  // Once the value is a scalar, GetObject raises an assertion.
  EXPECT_THROW(s.GetObject(), EAssertionFailed);
}

TEST(CRParams, AssignCopiesDescriptionNotValue) {
  TParamDesc a, b;
  a.SetName(u"p");
  a.SetDataType(9);
  a.SetParamType(pdInputOutput);
  a.SetSize(10);
  a.SetScale(2);
  a.SetValue(Variant(int32_t(4)));
  a.SetNational(true);
  // Assign copies name, data type, parameter type, size and the national flag; the scale stays 0,
  // the value stays empty, and b reads as not null although a fresh descriptor reads as null.
  b.Assign(a);
  EXPECT_EQ(b.GetName(), u"p");
  EXPECT_EQ(b.GetDataType(), 9);
  EXPECT_EQ(b.GetParamType(), pdInputOutput);
  EXPECT_EQ(b.GetSize(), 10);
  EXPECT_EQ(b.GetScale(), 0);
  EXPECT_TRUE(b.GetValue().IsEmpty());
  EXPECT_FALSE(b.GetNull());
  EXPECT_TRUE(b.GetNational());
}

TEST(CRParams, LookupByNameIgnoresCaseAndTakesTheFirst) {
  TParamDescs list;
  for (const char16_t* n : {u"ID", u"name", u"Id"}) {
    auto p = NewParamDesc();
    p->SetName(n);
    list.Add(std::move(p));
  }
  // The match ignores case, and the first match wins: "id" finds "ID", not "Id".
  EXPECT_EQ(list.FindParam(u"id"), list.GetItems(0));
  EXPECT_EQ(list.FindParam(u"NAME"), list.GetItems(1));
  EXPECT_EQ(list.FindParam(u"x"), nullptr);
  // Where FindParam returns nullptr, ParamByName raises instead.
  EXPECT_THROW(list.ParamByName(u"x"), EAssertionFailed);
}
