/*
 * Checks how Variant values are stored into single typed record slots and read back, using a
 * TestData layout and a Record buffer from the test support. OneField builds a one-field layout
 * and wraps PutFieldAsVariant, GetFieldAsVariant and the raw slot address. Each table case can
 * then check both the Variant read back and the bytes actually written. The tests cover the
 * conversions each type code accepts and the refusals that must leave the slot and its null flag
 * untouched. They also cover special reads: empty GUIDs, null puts, scale rounding, trimming, and
 * BLOB reads from the committed copy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "Common/RowStore/MemConvert.h"
#include "Common/RowStore/MemData.h"
#include "support/MemTestData.h"

using namespace kw;
using kwtest::FieldSpec;
using kwtest::Record;
using kwtest::TestData;

namespace {

// One field of the given type in a fresh record: store, then read back.
struct OneField {
  TestData d;
  Record r;
  // d is built first from a single data field spec, then r allocates a record buffer for that
  // layout; member order keeps this sequence, so r must stay declared after d. len sizes string
  // and byte slots, and scale drives rounding of floats on put.
  OneField(uint16_t type, uint16_t len = 0, uint16_t scale = 0)
      : d(std::vector<FieldSpec>{{type, len, fdkData, scale}}), r(d) {}
  TFieldDesc* F() { return d.Field(0); }
  // db is passed through as the last argument; ReadsOfSpecialSlots shows that true stores a scaled
  // float without rounding it.
  void Put(const Variant& v, bool db = false) { d.PutFieldAsVariant(F(), r.Buf(), v, db); }
  Variant Get() {
    Variant v;
    d.GetFieldAsVariant(F(), r.Buf(), v);
    return v;
  }
  // Raw address of the field's bytes inside the record, used to check the stored form directly
  // instead of through a conversion back.
  uint8_t* Slot() { return r.Bytes() + F()->FOffset; }
};

}  // namespace

// Every target code with the kinds it accepts and what it stores.
TEST(MemConvert, StoresAndReadsBack) {
  struct Case {
    uint16_t type;
    uint16_t len;
    Variant in;
    std::function<void(const Variant& out, uint8_t* slot)> check;
  };
  std::vector<Case> cases = {
      {fdtString, 5, Variant(u"h\u00e9"), [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsAnsiString(), "h\xC3\xA9"); }},
      {fdtString, 3, Variant(int32_t{12345}), [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsAnsiString(), "123"); }},
      {fdtHeapString, 40, Variant(2.5), [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsAnsiString(), "2.5"); }},
      {fdtWideString, 2, Variant(u"abc"), [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsString(), u"ab"); }},
      {fdtHeapWideString, 40, Variant(true), [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsString(), u"True"); }},
      {fdtInt8, 0, Variant(int32_t{-100}),
       [](const Variant& o, uint8_t* s) {
         // An 8-bit field reads back as the short integer Variant kind, and the slot holds the
         // signed byte itself.
         EXPECT_EQ(o.VarType(), varShortInt);
         EXPECT_EQ(o.AsInteger(), -100);
         EXPECT_EQ(ReadValue<int8_t>(s), -100);
       }},
      {fdtUInt8, 0, Variant(u"200"), [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsInteger(), 200); }},
      {fdtInt16, 0, Variant(u" -32768 "), [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsInteger(), -32768); }},
      {fdtUInt16, 0, Variant(65535.0), [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsInteger(), 65535); }},
      {fdtInt32, 0, Variant(u"123"), [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsInteger(), 123); }},
      {fdtInt64, 0, Variant(u"5000000000"), [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsInt64(), 5000000000); }},
      {fdtUInt32, 0, Variant(int64_t{4294967295}),
       [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsInt64(), 4294967295); }},
      {fdtUInt64, 0, Variant(uint64_t{18446744073709551615u}),
       [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsUInt64(), 18446744073709551615u); }},
      {fdtUInt64, 0, Variant(u"18446744073709551615"),
       [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsUInt64(), 18446744073709551615u); }},
      {fdtSingle, 0, Variant(1.5), [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsDouble(), 1.5); }},
      {fdtFloat, 0, Variant(int32_t{7}), [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsDouble(), 7.0); }},
      {fdtExtended, 0, Variant(u"0.25"), [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsDouble(), 0.25); }},
      {fdtCurrency, 0, Variant::FromCurrency(12345),
       [](const Variant& o, uint8_t* s) {
         // A currency of 12345 is stored as the double 1.2345, that is scaled down by 10000, and
         // reads back as a double rather than a currency.
         EXPECT_EQ(ReadValue<double>(s), 1.2345);
         EXPECT_EQ(o.VarType(), varDouble);
       }},
      {fdtBCD, 0, Variant(u"12.5"),
       [](const Variant& o, uint8_t* s) {
         // The text 12.5 is stored as the scaled integer 125000 (12.5 times 10000) and reads back
         // as a currency Variant.
         EXPECT_EQ(ReadValue<int64_t>(s), 125000);
         EXPECT_EQ(o.VarType(), varCurrency);
       }},
      {fdtFMTBCD, 0, Variant(u"-123.450"),
       [](const Variant& o, uint8_t*) {
         // Trailing zeros of the decimal text are dropped on the way back: -123.450 reads as
         // -123.45.
         EXPECT_EQ(o.VarType(), varFMTBcd);
         EXPECT_EQ(VarToText(o), u"-123.45");
       }},
      {fdtDate, 0, Variant::FromDate(43832.75),
       [](const Variant& o, uint8_t* s) {
         EXPECT_EQ(ReadValue<double>(s), 43832.75);  // stored as it is
         EXPECT_EQ(o.AsDateTime(), 43832.0);         // read without the time
       }},
      {fdtTime, 0, Variant::FromDate(43832.75), [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsDateTime(), 0.75); }},
      {fdtDateTime, 0, Variant(u"2020-01-02 18:00:00"),
       [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsDateTime(), 43832.75); }},
      {fdtSQLTimeStamp, 0, Variant::FromDate(43832.75),
       [](const Variant& o, uint8_t* s) {
         // 43832.75 is stored as the broken-down timestamp 2020-01-02 18:00; the date is checked
         // as one number, so a mismatch shows all three parts at once.
         auto ts = ReadValue<TSQLTimeStamp>(s);
         EXPECT_EQ(ts.Year * 10000 + ts.Month * 100 + ts.Day, 20200102);
         EXPECT_EQ(ts.Hour, 18);
         EXPECT_EQ(o.VarType(), varSQLTimeStamp);
       }},
      {fdtSQLTimeStampOffset, 0, Variant::FromDate(0.5),
       [](const Variant& o, uint8_t* s) {
         // The day value 0.5 stores as 1899-12-30 at 12:00, with year and hour being the parts
         // checked here.
         auto ts = ReadValue<TSQLTimeStampOffset>(s);
         EXPECT_EQ(ts.Year, 1899);
         EXPECT_EQ(ts.Hour, 12);
         EXPECT_EQ(o.VarType(), varSQLTimeStampOffset);
       }},
      {fdtBoolean, 0, Variant(u"true"),
       [](const Variant& o, uint8_t* s) {
         // The text true becomes the 16-bit value 1 in the slot, not just some nonzero value.
         EXPECT_EQ(ReadValue<uint16_t>(s), 1);
         EXPECT_TRUE(o.AsBoolean());
       }},
      {fdtBoolean, 0, Variant(int32_t{0}), [](const Variant& o, uint8_t*) { EXPECT_FALSE(o.AsBoolean()); }},
      {fdtBytes, 3, Variant::FromBytes({1, 2, 3}),
       [](const Variant& o, uint8_t*) {
         EXPECT_EQ(o.Bytes(), (std::vector<uint8_t>{1, 2, 3}));
       }},
      {fdtVarBytes, 4, Variant::FromBytes({1, 2, 3}),
       [](const Variant& o, uint8_t* s) {
         // A variable byte field keeps a 16-bit count of 3 ahead of the data, within its declared
         // length of 4.
         EXPECT_EQ(ReadValue<uint16_t>(s), 3);
         EXPECT_EQ(o.Bytes(), (std::vector<uint8_t>{1, 2, 3}));
       }},
      {fdtHeapVarBytes, 0, Variant::FromBytes(std::vector<uint8_t>(5000, 7)),
       [](const Variant& o, uint8_t*) { EXPECT_EQ(o.Bytes().size(), 5000u); }},
      {fdtBlob, 0, Variant::FromBytes({0, 255}),
       [](const Variant& o, uint8_t*) {
         EXPECT_EQ(o.Bytes(), (std::vector<uint8_t>{0, 255}));
       }},
      {fdtMemo, 0, Variant(u"h\u00e9"), [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsString(), u"h\u00e9"); }},
      {fdtWideMemo, 0, Variant::FromAnsi("h\xC3\xA9"),
       [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsString(), u"h\u00e9"); }},
      {fdtVariant, 0, Variant(int64_t{42}),
       [](const Variant& o, uint8_t*) {
         // A variant field keeps the incoming Variant kind, here a 64-bit integer, rather than
         // converting it.
         EXPECT_EQ(o.VarType(), varInt64);
         EXPECT_EQ(o.AsInt64(), 42);
       }},
      {fdtGuid, 0, Variant(u"{A}"), [](const Variant& o, uint8_t*) { EXPECT_EQ(o.AsAnsiString(), "{A}"); }},
  };
  // Each case uses a fresh single-field record, so a failing case cannot leave state for the next
  // one; SCOPED_TRACE labels failures with the type code.
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    OneField f(c.type, c.len);
    f.Put(c.in);
    // Any successful put must clear the null indicator, even for values like 0 or false.
    EXPECT_FALSE(f.d.GetNull(f.F(), f.r.Buf()));
    c.check(f.Get(), f.Slot());
  }
}

// What a target cannot hold is an error, and the slot and flags stay.
TEST(MemConvert, RefusesWhatDoesNotFit) {
  struct Case {
    uint16_t type;
    uint16_t len;
    Variant in;
  };
  std::vector<Case> cases = {
      {fdtInt16, 0, Variant(int32_t{70000})},
      {fdtInt8, 0, Variant(int32_t{128})},
      {fdtUInt8, 0, Variant(int32_t{-1})},
      {fdtInt8, 0, Variant(u"4294967297")},
      {fdtUInt8, 0, Variant(u"4294967296")},  // would wrap to 1 and 0
      {fdtUInt16, 0, Variant(int32_t{65536})},
      {fdtInt32, 0, Variant(int64_t{5000000000})},
      {fdtInt32, 0, Variant(true)},
      {fdtInt32, 0, Variant(u"12x")},
      {fdtInt32, 0, Variant(u"1.5")},
      {fdtUInt32, 0, Variant(int32_t{-1})},
      {fdtUInt64, 0, Variant(int32_t{1})},
      {fdtUInt64, 0, Variant(u"-1")},
      {fdtBoolean, 0, Variant(int32_t{65536})},
      {fdtBoolean, 0, Variant(int32_t{-40000})},
      {fdtFloat, 0, Variant(u"abc")},
      {fdtSingle, 0, Variant(1e300)},
      {fdtFloat, 0, Variant(true)},
      {fdtFMTBCD, 0, Variant(u"1e5x")},
      {fdtObject, 0, Variant(int32_t{1})},
      // Dates outside years 1-9999 have no timestamp form (they gave 0-00-00).
      {fdtSQLTimeStamp, 0, Variant::FromDate(2958466.0)},
      {fdtSQLTimeStampOffset, 0, Variant::FromDate(-693594.5)},
  };
  // Every refused case must throw, keep the field null and leave each byte of the slot as it was.
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    OneField f(c.type, c.len);
    // The FSize bytes of the slot are copied before the put so the comparison afterwards can show
    // that a failed conversion wrote nothing.
    std::vector<uint8_t> before(f.Slot(), f.Slot() + f.F()->FSize);
    EXPECT_THROW(f.Put(c.in), Exception);
    EXPECT_TRUE(f.d.GetNull(f.F(), f.r.Buf()));
    EXPECT_EQ(std::vector<uint8_t>(f.Slot(), f.Slot() + f.F()->FSize), before);
  }
  // The refusal of a boolean into a 32-bit integer carries the general conversion message without
  // a type code.
  try {
    OneField f(fdtInt32);
    f.Put(Variant(true));
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Cannot convert type");
  }
  // Fixed byte fields need an exact length: three bytes into a four-byte field raise an assertion
  // failure rather than the conversion Exception, and so does a text of four characters.
  OneField bytes(fdtBytes, 4);
  EXPECT_THROW(bytes.Put(Variant::FromBytes({1, 2, 3})), EAssertionFailed);
  EXPECT_THROW(bytes.Put(Variant(u"abcd")), EAssertionFailed);
  // A variable byte field refuses data longer than its declared length of 2.
  OneField var(fdtVarBytes, 2);
  EXPECT_THROW(var.Put(Variant::FromBytes({1, 2, 3})), EAssertionFailed);
}

// PutDataAsVariant with a one-byte size writes a boolean as a single byte, so the 0x77 stored
// right after it survives.
TEST(MemConvert, OneByteBooleanSlotKeepsItsNeighbour) {
  TestData d;
  uint8_t buf[2] = {0, 0x77};
  d.PutDataAsVariant(buf, fdtBoolean, 1, 0, 0, false, Variant(true), false);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[1], 0x77);
}

TEST(MemConvert, ReadsOfSpecialSlots) {
  // A GUID slot given an empty string reads back as the formatted zero GUID rather than as an
  // empty text.
  OneField g(fdtGuid);
  const char empty = 0;
  g.d.PutField(g.F(), g.r.Buf(), &empty);
  EXPECT_EQ(g.Get().AsAnsiString(), "{00000000-0000-0000-0000-000000000000}");
  // A fresh field reads as null, and putting an empty Variant after a value makes it null again.
  OneField n(fdtInt32);
  EXPECT_TRUE(n.Get().IsNull());
  n.Put(Variant(int32_t{5}));
  n.Put(Variant());  // empty sets null
  EXPECT_TRUE(n.Get().IsNull());
  // With scale 2, 2.125 rounds half away from zero to 2.13 on a normal put, while the put with
  // true as its last argument keeps 2.125.
  OneField f(fdtFloat, 0, 2);
  f.Put(Variant(2.125));
  EXPECT_EQ(ReadValue<double>(f.Slot()), 2.13);
  f.Put(Variant(2.125), true);
  EXPECT_EQ(ReadValue<double>(f.Slot()), 2.125);
  Variant v;
  try {
    // Reading a slot as fdtObject is refused, and this message carries the numeric type code.
    f.d.GetDataAsVariant(f.Slot(), fdtObject, 0, 0, false, false, v, false);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Cannot convert type 34");
  }
  // Trimming on read follows the flags.
  OneField t(fdtString, 6);
  // Trailing blanks are kept on read until SetTrimVarChar is turned on; the stored bytes do not
  // change in between.
  t.Put(Variant(u"ab  "));
  EXPECT_EQ(t.Get().AsAnsiString(), "ab  ");
  t.d.SetTrimVarChar(true);
  EXPECT_EQ(t.Get().AsAnsiString(), "ab");
}

// Commit makes old the rollback copy and the later put changes only the current value, so reading
// with true returns old and with false returns new. After clearing and committing, the empty memo
// reads as null through GetDataAsVariant.
TEST(MemConvert, BlobReadFromRollback) {
  OneField b(fdtMemo);
  b.Put(Variant(u"old"));
  b.d.GetBlob(b.F(), b.r.Buf())->Commit();
  b.Put(Variant(u"new"));
  Variant v;
  b.d.GetFieldAsVariant(b.F(), b.r.Buf(), v, true);
  EXPECT_EQ(v.AsString(), u"old");
  b.d.GetFieldAsVariant(b.F(), b.r.Buf(), v, false);
  EXPECT_EQ(v.AsString(), u"new");
  b.d.GetBlob(b.F(), b.r.Buf())->Clear();
  b.d.GetBlob(b.F(), b.r.Buf())->Commit();
  b.d.GetDataAsVariant(b.Slot(), fdtMemo, 0, 0, false, false, v, false);
  EXPECT_TRUE(v.IsNull());
}
