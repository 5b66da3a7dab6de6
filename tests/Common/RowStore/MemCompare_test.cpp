/*
 * Checks the row store's comparison routines through the TestData harness. The tests cover 8-bit
 * and UTF-16 text under compare options, raw bytes, whole fields with nulls, typed keys against
 * field slots, and variants. A last test checks the text form of a timestamp. Most cases are
 * tables of inputs and expected results. Where only the order matters, results are reduced with
 * Sign.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Common/RowStore/MemCompare.h"
#include "Common/RowStore/MemData.h"
#include "support/MemTestData.h"

using namespace kw;
using kwtest::FieldSpec;
using kwtest::Record;
using kwtest::TestData;

namespace {
// Reduces any comparison result to -1, 0 or 1, so cases fix the order and not the magnitude.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }
}  // namespace

// Text against text under every combination of the options that change it.
TEST(MemCompare, TextOptionsTable) {
  TestData d;
  // The ansi and wide columns are the expected signs for the same case compared as 8-bit text and
  // as UTF-16. With coPartialKey, a key matches a value that starts with it ("ab" against "ABC",
  // ignoring case), but a value shorter than the key sorts below it. With coPartialCompare, a key
  // matches anywhere in the value ("b" in "abc"). Combined with coCaseInsensitive,
  // coOrdinalCompare still gives "abc" > "ABC".
  struct {
    const char* key;
    const char* value;
    TCompareOptions o;
    int ansi;
    int wide;
  } cases[] = {
      {"ab", "ABC", coPartialKey | coCaseInsensitive, 0, 0},
      {"ab", "A", coPartialKey | coCaseInsensitive, 1, 1},
      {"ab", "ABC", coPartialKey, 1, 1},
      {"b", "abc", coPartialCompare, 0, 0},
      {"b", "xyz", coPartialCompare, 1, 1},
      {"B", "abc", coPartialCompare, 1, 1},
      {"B", "abc", coPartialCompare | coCaseInsensitive, 0, 0},
      {"", "abc", coPartialKey, -1, 0},  // an empty 8-bit key does not match; a UTF-16 one does
      {"abc", "abd", 0, -1, -1},
      {"abc", "ABC", 0, 1, 1},
      {"abc", "ABC", coCaseInsensitive, 0, 0},
      {"abc", "ABC", coCaseInsensitive | coOrdinalCompare, 1, 1},
      {"\xC3\xA9", "\xC3\x89", coCaseInsensitive, 0, 0},  // e-acute folds
      {"ab", "ab", 0, 0, 0},
      {"a", "ab", 0, -1, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " / " + c.value + " / " + std::to_string(c.o));
    EXPECT_EQ(Sign(d.CompareAnsiText(c.key, c.value, c.o)), c.ansi);
    EXPECT_EQ(Sign(d.CompareWideText(Utf8ToUtf16(c.key), Utf8ToUtf16(c.value), c.o)), c.wide);
  }
}

TEST(MemCompare, BinaryTable) {
  TestData d;
  const uint8_t k[] = {1, 2}, v1[] = {0, 1, 2}, v2[] = {1, 2}, v3[] = {1, 2, 3}, v4[] = {1};
  // With coPartialCompare, the key {1,2} is found at offset 1 of {0,1,2}. A value shorter than the
  // key sorts below it.
  EXPECT_EQ(d.CompareBinary(k, 2, v1, 3, coPartialCompare), 0);
  EXPECT_EQ(d.CompareBinary(k, 2, v2, 2, coPartialCompare), 0);
  EXPECT_EQ(d.CompareBinary(k, 2, v4, 1, coPartialCompare), 1);
  // With no options, a key that is a prefix of the value sorts first. With coPartialKey the prefix
  // matches.
  EXPECT_EQ(d.CompareBinary(k, 2, v3, 3, 0), -1);
  EXPECT_EQ(d.CompareBinary(v3, 3, k, 2, 0), 1);
  EXPECT_EQ(d.CompareBinary(k, 2, v3, 3, coPartialKey), 0);
  EXPECT_EQ(d.CompareBinary(k, 2, v4, 1, coPartialKey), 1);
  EXPECT_EQ(d.CompareBinary(v1, 3, v3, 3, 0), -1);
}

TEST(MemCompare, FieldsWithNulls) {
  TestData d({{fdtInt32}});
  Record a(d), b(d);
  TFieldDesc* f = d.Field(0);
  // Two null fields are equal, and a null sorts below a value. coInvertNullOrder swaps that in
  // both directions.
  EXPECT_EQ(d.CompareFields(a.Buf(), b.Buf(), f, 0), 0);
  int32_t v = 3;
  d.PutField(f, b.Buf(), &v);
  EXPECT_EQ(d.CompareFields(a.Buf(), b.Buf(), f, 0), -1);
  EXPECT_EQ(d.CompareFields(a.Buf(), b.Buf(), f, coInvertNullOrder), 1);
  EXPECT_EQ(d.CompareFields(b.Buf(), a.Buf(), f, 0), 1);
  EXPECT_EQ(d.CompareFields(b.Buf(), a.Buf(), f, coInvertNullOrder), -1);
  v = 2;
  d.PutField(f, a.Buf(), &v);
  EXPECT_EQ(d.CompareFields(a.Buf(), b.Buf(), f, 0), -1);
  EXPECT_EQ(d.CompareFields(b.Buf(), a.Buf(), f, 0), 1);
}

// Typed keys against field values, one case per rule of the key's type.
TEST(MemCompare, TypedValues) {
  TestData d({{fdtInt32},
              {fdtDateTime},
              {fdtFMTBCD},
              {fdtString, 10},
              {fdtWideString, 10},
              {fdtBoolean},
              {fdtVarBytes, 4},
              {fdtUInt64},
              {fdtSQLTimeStampOffset},
              {fdtVariant},
              {fdtBCD},
              {fdtMemo}});
  Record r(d);
  auto put = [&](int i, const Variant& v) { d.PutFieldAsVariant(d.Field(i), r.Buf(), v); };
  put(0, Variant(int32_t{9}));
  put(1, Variant::FromDate(43832.75));
  put(2, Variant(u"0.25"));
  put(3, Variant(u"Hello"));
  put(4, Variant(u"W\u00f6rld"));
  put(5, Variant(true));
  put(6, Variant::FromBytes({1, 2}));
  put(7, Variant(uint64_t{18446744073709551615u}));
  put(9, Variant(u"x"));
  put(10, Variant(u"1.5"));
  put(11, Variant(u"memo text"));
  TSQLTimeStampOffset tso{2019, 12, 31, 22, 0, 0, 0, 0, 0};
  d.PutField(d.Field(8), r.Buf(), &tso);

  auto cmp = [&](const void* key, uint16_t type, int field, TCompareOptions o = 0) {
    return Sign(d.CompareFieldValue(key, type, d.Field(field), r.Buf(), o));
  };
  int32_t i32 = 9;
  EXPECT_EQ(cmp(&i32, fdtInt32, 0), 0);
  i32 = -1;
  EXPECT_EQ(cmp(&i32, fdtInt32, 0), -1);
  // An 8-bit text key against an integer compares texts: "10" < "9".
  EXPECT_EQ(cmp("10", fdtString, 0), -1);
  EXPECT_EQ(cmp("9", fdtString, 0), 0);
  // Date-time within the tolerance (0.5 ms) is equal, 2 ms is not.
  double dt = 43832.75 + 0.5 / 86400000.0;
  EXPECT_EQ(cmp(&dt, fdtDateTime, 1), 0);
  dt = 43832.75 + 2 / 86400000.0;
  EXPECT_EQ(cmp(&dt, fdtDateTime, 1), 1);
  // The float key 43832.0 is the date part alone, so it is below the stored 43832.75.
  double f = 43832.0;
  EXPECT_EQ(cmp(&f, fdtFloat, 1), -1);
  // BCD: 0.5 > 0.25; -0.5 < -0.25.
  TBcd half = StrToBcd(u"0.5"), mhalf = StrToBcd(u"-0.5");
  EXPECT_EQ(cmp(&half, fdtFMTBCD, 2), 1);
  put(2, Variant(u"-0.25"));
  EXPECT_EQ(cmp(&mhalf, fdtFMTBCD, 2), -1);
  EXPECT_EQ(cmp("Hello", fdtString, 3), 0);
  EXPECT_EQ(cmp("hel", fdtString, 3, coPartialKey | coCaseInsensitive), 0);
  const char16_t wkey[] = u"W\u00d6RLD";
  // Case-insensitive UTF-16 comparison folds the o-umlaut as well as the ASCII letters.
  EXPECT_EQ(cmp(wkey, fdtWideString, 4, coCaseInsensitive), 0);
  EXPECT_EQ(cmp(wkey, fdtWideString, 4), -1);
  EXPECT_EQ(cmp(wkey, fdtWideString, 3), 1);  // against 8-bit text, converted
  uint16_t f0 = 0;
  // A false key is below the stored true.
  EXPECT_EQ(cmp(&f0, fdtBoolean, 5), -1);
  const uint8_t vb[] = {1, 0, 1};
  // {1,0,1} is below the stored {1,2} at the second byte. The coPartialKey case turns that -1 into
  // 0.
  EXPECT_EQ(cmp(vb, fdtVarBytes, 6), -1);
  EXPECT_EQ(cmp(vb, fdtVarBytes, 6, coPartialKey), 0);
  uint64_t big = 1;
  // 1 against the largest unsigned 64-bit value sorts below it.
  EXPECT_EQ(cmp(&big, fdtUInt64, 7), -1);
  // A number key against a number field of another width compares values,
  // reading each slot as its own type (an 8-byte key read the 4-byte slot
  // and the bytes behind it).
  int64_t i64 = 9, m1 = -1;
  int8_t i8 = 10;
  double d95 = 9.5;
  uint64_t u9 = 9;
  EXPECT_EQ(cmp(&i64, fdtInt64, 0), 0);
  EXPECT_EQ(cmp(&u9, fdtUInt64, 0), 0);
  EXPECT_EQ(cmp(&i8, fdtInt8, 0), 1);
  EXPECT_EQ(cmp(&d95, fdtFloat, 0), 1);
  EXPECT_EQ(cmp(&m1, fdtInt64, 7), -1);  // -1 against the largest unsigned value
  EXPECT_EQ(cmp(&i64, fdtInt64, 7), -1);
  double day9 = 9.0;
  EXPECT_EQ(cmp(&day9, fdtDate, 0), 0);  // a date key against the 4-byte integer slot
  // The key is midnight at a +2 hour offset. It equals the stored 22:00 of the day before at
  // offset zero, so instants are compared and not the clock fields.
  TSQLTimeStampOffset plus2{2020, 1, 1, 0, 0, 0, 0, 2, 0};
  EXPECT_EQ(cmp(&plus2, fdtSQLTimeStampOffset, 8), 0);
  EXPECT_EQ(cmp("1.5", fdtString, 10), 0);  // currency text
  // coPartialKey lets a short 8-bit key match the start of a memo field.
  EXPECT_EQ(cmp("memo", fdtString, 11, coPartialKey), 0);
  // A variant key against the variant field: string kinds compare as text.
  TestData vd({{fdtVariant}});
  Record vr(vd), vk(vd);
  Variant x(u"x"), n(int32_t{1});
  vd.PutField(vd.Field(0), vr.Buf(), &x);
  vd.PutField(vd.Field(0), vk.Buf(), &x);
  EXPECT_EQ(vd.CompareFields(vk.Buf(), vr.Buf(), vd.Field(0), 0), 0);
  vd.PutField(vd.Field(0), vk.Buf(), &n);
  // A number variant against a string variant does not compare equal.
  EXPECT_NE(vd.CompareFields(vk.Buf(), vr.Buf(), vd.Field(0), 0), 0);
}

namespace {
// Wraps a decimal in a custom variant, so CompareVariants sees the decimal kind rather than its
// text.
Variant Bcd(const char16_t* text) {
  TBcd b = StrToBcd(text);
  return Variant::FromCustom(varFMTBcd, &b, sizeof b);
}
Variant Stamp(TSQLTimeStamp ts) { return Variant::FromCustom(varSQLTimeStamp, &ts, sizeof ts); }
}  // namespace

TEST(MemCompare, VariantsTable) {
  TestData d;
  struct {
    Variant k, f;
    int r;
  } cases[] = {
      {Variant(int32_t{1}), Variant(2.5), -1},
      {Variant(int64_t{3}), Variant(int16_t{3}), 0},
      {Variant(u"b"), Variant(u"a"), 1},
      {Variant(u"10"), Variant(int32_t{9}), -1},  // a string against a number: as text
      {Variant::FromBytes({1, 2}), Variant::FromBytes({1, 2, 0}), -1},
      {Variant::FromBytes({1, 3}), Variant::FromBytes({1, 2}), 1},
      {Variant::FromBytes({1}), Variant::Null(), 1},
      {Variant::Null(), Variant::FromBytes({1}), -1},
      {Variant(true), Variant::FromDate(1.0), 1},  // neither numeric nor text: by type code
      // Decimals and timestamps by value, not by their texts.
      {Bcd(u"10"), Bcd(u"9"), 1},
      {Bcd(u"-10"), Bcd(u"-9"), -1},
      {Bcd(u"0.50"), Bcd(u"0.5"), 0},
      {Stamp({999, 1, 1, 0, 0, 0, 0}), Stamp({2024, 1, 1, 0, 0, 0, 0}), -1},
      {Stamp({2024, 12, 1, 0, 0, 0, 0}), Stamp({2024, 2, 1, 0, 0, 0, 0}), 1},
  };
  // The timestamp cases show comparison by value. Year 999 sorts below 2024, and month 12 above
  // month 2, even where the text order would differ.
  for (auto& c : cases) EXPECT_EQ(Sign(d.CompareVariants(c.k, c.f, 0)), c.r);
}

TEST(MemCompare, TimestampText) {
  TSQLTimeStamp ts{2024, 3, 1, 12, 34, 56, 5};
  // A Fractions value of 5 prints as three digits, ".005". With zero fractions, the fraction part
  // is left out.
  EXPECT_EQ(SQLTimeStampText(ts), u"2024-03-01 12:34:56.005");
  ts.Fractions = 0;
  EXPECT_EQ(SQLTimeStampText(ts), u"2024-03-01 12:34:56");
}
