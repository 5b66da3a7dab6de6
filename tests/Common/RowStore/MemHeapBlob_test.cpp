#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/RowStore/MemHeapBlob.h"
#include "support/MemTestData.h"

using namespace kw;
using kwtest::Record;
using kwtest::TestData;

namespace {

// A fetched value as the converters write it: room reserved (none for an
// empty value), the bytes, the count kept.
struct FetchedValue {
  const char* name;
  bool isNull;        // the null indicator
  bool written;       // Commit called
  std::string bytes;  // UTF-16 units for the wide memo
  size_t room;        // 0: Commit without Reserve
};

std::string Utf16Bytes(std::u16string_view s) {
  return std::string(reinterpret_cast<const char*>(s.data()), 2 * s.size());
}

void Put(TData& d, TFieldDesc* f, void* rec, const FetchedValue& v) {
  auto* r = static_cast<uint8_t*>(rec);
  r[d.IndicatorOffset(f)] = v.isNull ? 1 : 0;
  if (!v.written) return;
  TBlobValueWriter out(r + f->FOffset, d.FBlobsInHeap ? d.FStringHeap.get() : nullptr);
  if (v.room) std::memcpy(out.Reserve(v.room), v.bytes.data(), v.bytes.size());
  out.Commit(v.bytes.size());
}

std::string VariantText(const Variant& v) {
  if (v.IsNull()) return "null";
  if (v.IsEmpty()) return "empty";
  if (v.VarType() == varByteArray) {
    const auto& b = v.Bytes();
    return "bytes:" + std::string(b.begin(), b.end());
  }
  return "text:" + Utf16ToUtf8(v.AsString());
}

}  // namespace

// Whatever was fetched, a record set that keeps its BLOB values in the
// string heap reads them as one that keeps them in BLOB objects: null flags,
// sizes and byte reads in both text forms, variants, text comparison.
TEST(MemHeapBlob, HeapValuesReadAsObjectValues) {
  const std::string longAscii(3000, 'q');  // past the heap's small buffers
  const FetchedValue values[] = {
      {"null", true, false, "", 0},
      {"not written", false, false, "", 0},
      {"empty", false, true, "", 0},
      {"ascii", false, true, "abc", 3},
      {"room left over", false, true, "xy", 40},
      {"long", false, true, longAscii, longAscii.size()},
  };
  const std::string wideText = Utf16Bytes(u"gr\u00f6\u00dfe \U0001F600");
  const FetchedValue wideValues[] = {
      {"wide", false, true, wideText, wideText.size()},
      {"wide, room left over", false, true, wideText, 3 * wideText.size()},
  };
  const std::string utf8Text =
      "gr\xc3\xb6\xc3\x9f"
      "e \xf0\x9f\x98\x80";
  const FetchedValue utf8Value = {"utf-8", false, true, utf8Text, utf8Text.size()};
  for (uint16_t type : {fdtBlob, fdtMemo, fdtWideMemo}) {
    std::vector<FetchedValue> cases(std::begin(values), std::end(values));
    if (type == fdtWideMemo) cases.insert(cases.end(), std::begin(wideValues), std::end(wideValues));
    if (type == fdtMemo) cases.push_back(utf8Value);
    TestData objects({{type}}), heap({{type}});
    heap.FBlobsInHeap = true;
    TFieldDesc* fa = objects.Field(0);
    TFieldDesc* fb = heap.Field(0);
    std::vector<std::unique_ptr<Record>> as, bs;
    for (const FetchedValue& v : cases) {
      SCOPED_TRACE(std::string(v.name) + ", type " + std::to_string(type));
      as.push_back(std::make_unique<Record>(objects));
      bs.push_back(std::make_unique<Record>(heap));
      void* a = as.back()->Buf();
      void* b = bs.back()->Buf();
      Put(objects, fa, a, v);
      Put(heap, fb, b, v);
      EXPECT_EQ(SlotHoldsHeapBlob(bs.back()->Bytes() + fb->FOffset), v.written);
      ASSERT_EQ(heap.GetNull(fb, b), objects.GetNull(fa, a));
      for (bool trueUnicode : {false, true}) {
        SCOPED_TRACE(trueUnicode ? "as UTF-16" : "as bytes");
        const int64_t size = objects.GetBlobSize(fa, a, false, trueUnicode);
        ASSERT_EQ(heap.GetBlobSize(fb, b, false, trueUnicode), size);
        for (int64_t position : {int64_t(0), int64_t(2), size - 1, size, size + 1}) {
          for (int64_t count : {int64_t(0), int64_t(1), int64_t(4), size}) {
            std::string x(static_cast<size_t>(size + 8), '\0'), y = x;
            int64_t nx = 0;
            try {
              nx = objects.ReadBlob(fa, a, position, count, x.data(), false, trueUnicode);
            } catch (const Exception&) {
              // A position inside a character of the other form.
              EXPECT_THROW(heap.ReadBlob(fb, b, position, count, y.data(), false, trueUnicode), Exception);
              continue;
            }
            EXPECT_EQ(heap.ReadBlob(fb, b, position, count, y.data(), false, trueUnicode), nx)
                << position << "/" << count;
            EXPECT_EQ(y, x) << position << "/" << count;
          }
        }
      }
      Variant va, vb;
      objects.GetFieldAsVariant(fa, a, va);
      heap.GetFieldAsVariant(fb, b, vb);
      EXPECT_EQ(VariantText(vb), VariantText(va));
    }
    // Every pair of values orders alike.
    for (size_t i = 0; i < cases.size(); ++i)
      for (size_t j = 0; j < cases.size(); ++j)
        EXPECT_EQ(heap.CompareFields(bs[i]->Buf(), bs[j]->Buf(), fb, 0),
                  objects.CompareFields(as[i]->Buf(), as[j]->Buf(), fa, 0))
            << cases[i].name << " : " << cases[j].name << ", type " << type;
  }
}

// The writer gives back the room of a value that was never committed, in
// either kind of slot; a heap value is released with its record and by a
// null put, and never taken for a BLOB object.
TEST(MemHeapBlob, WriterAndSlotLifetimes) {
  for (bool inHeap : {false, true}) {
    SCOPED_TRACE(inHeap ? "heap" : "objects");
    TestData d({{fdtWideMemo, 0, fdkData, 0, false, u"Memo"}});
    d.FBlobsInHeap = inHeap;
    Record r(d);
    TFieldDesc* f = d.Field(0);
    uint8_t* slot = r.Bytes() + f->FOffset;
    {
      TBlobValueWriter out(slot, inHeap ? d.FStringHeap.get() : nullptr);
      std::memset(out.Reserve(64), 'z', 64);
      // Refused before Commit (a bad digit, a lost connection).
    }
    EXPECT_FALSE(SlotHoldsHeapBlob(slot));
    if (!inHeap) {
      EXPECT_TRUE(SlotBlob(slot, f)->IsNull());
    }
    r.Bytes()[d.IndicatorOffset(f)] = 0;
    {
      TBlobValueWriter out(slot, inHeap ? d.FStringHeap.get() : nullptr);
      std::memcpy(out.Reserve(4), u"hi", 4);
      out.Commit(4);
    }
    EXPECT_EQ(d.GetBlobSize(f, r.Buf(), false, true), 4);
    if (inHeap) {
      EXPECT_THROW(SlotBlob(slot, f), EAssertionFailed);
      EXPECT_THROW(d.GetBlob(f, r.Buf()), EAssertionFailed);
      EXPECT_THROW(d.WriteBlob(f, r.Buf(), 0, 2, u"x", true), EAssertionFailed);
    }
    // A null put leaves no value behind.
    d.SetNull(f, r.Buf(), true);
    EXPECT_TRUE(d.GetNull(f, r.Buf()));
    EXPECT_EQ(d.GetBlobSize(f, r.Buf(), false, true), 0);
    if (inHeap) {
      EXPECT_EQ(HeapBlobBuffer(slot), nullptr);
    }
  }
}
