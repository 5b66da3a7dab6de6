/*
 * Tests the record layer behind typed fields: buffer sizes per type code, and the layout of data
 * slots, calculated slots and one-byte null indicators. It also covers typed PutField and GetField
 * round trips through each kind of slot. Further tests cover text truncation and trimming, byte
 * counts, heap strings and their use counts, day and millisecond date forms, and scale rounding.
 * The rest cover unique field names, BLOB access, expanded object fields and the edit, cancel and
 * post record shells. TestData and Record from the test support build a layout from field specs
 * and allocate record buffers for it, and LayoutDataFields recomputes offsets after slot sizes are
 * changed by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Common/RowStore/MemData.h"
#include "support/MemTestData.h"

using namespace kw;
using kwtest::FieldSpec;
using kwtest::Record;
using kwtest::TestData;

// Strings take len+1 bytes and wide strings two bytes per unit plus a terminator, so 10 gives 22.
// Variable bytes take len+2 for the count, and GUIDs 39 whatever the length. Heap, BLOB and cursor
// types take 8. Eight-bit integers get a two-byte slot like 16-bit ones.
TEST(MemData, BufferSizesByDataType) {
  const TDataClass& c = TDataClass::Instance();
  struct {
    uint16_t type;
    int len;
    int size;
  } cases[] = {{fdtString, 10, 11},
               {fdtWideString, 10, 22},
               {fdtVarBytes, 10, 12},
               {fdtBytes, 10, 11},
               {fdtGuid, 0, 39},
               {fdtGuid, 99, 39},
               {fdtFMTBCD, 5, 34},
               {111, 7, 8},
               {fdtUnknown, 5, 8},
               {fdtInt8, 0, 2},
               {fdtUInt8, 0, 2},
               {fdtInt16, 0, 2},
               {fdtBoolean, 0, 2},
               {fdtInt32, 0, 4},
               {fdtUInt32, 0, 4},
               {fdtSingle, 0, 4},
               {fdtExtended, 0, 16},
               {fdtSQLTimeStamp, 0, 16},
               {fdtSQLTimeStampOffset, 0, 20},
               {fdtInt64, 0, 8},
               {fdtFloat, 0, 8},
               {fdtBlob, 0, 8},
               {fdtHeapString, 50, 8},
               {fdtCursor, 0, 8},
               {fdtFixedChar, 4, 8}};
  for (auto t : cases) EXPECT_EQ(c.GetBufferSize(t.type, t.len), t.size) << "type " << t.type;
  // Class flags of the core.
  for (uint16_t t = 0; t < 40; ++t) {
    const bool blob = t == fdtBlob || t == fdtMemo || t == fdtWideMemo;
    EXPECT_EQ(c.IsBlobDataType(t), blob) << t;
    EXPECT_EQ(c.IsSharedObjectDataType(t), blob) << t;
    EXPECT_EQ(c.IsComplexDataType(t), blob || t == 2 || t == 4 || t == 29 || t == 33) << t;
  }
}

// Offsets, sizes and indicator positions for a table of field lists.
TEST(MemData, RecordLayoutTable) {
  struct Case {
    std::vector<FieldSpec> fields;
    std::vector<int> offsets;
    int dataSize, recordSize, calcDataSize, calcRecordSize;
  };
  const auto C = fdkCalculated;
  // In the first case the 2-character string takes 3 bytes at 0 and the wide string of 1 takes 4
  // bytes from the even offset 4, giving data size 8; two indicator bytes make 10. In the third
  // case a 32-bit integer sits at the odd offset 1, so only the wide string moves to an even
  // offset, and 14 plus 3 indicators rounds up to 18.
  std::vector<Case> cases = {
      // worked examples
      {{{fdtString, 2}, {fdtWideString, 1}}, {0, 4}, 8, 10, 0, 0},
      {{{fdtInt8}}, {0}, 2, 4, 0, 0},
      // odd data size before a wide string; odd indicator count
      {{{fdtString, 0}, {fdtInt32}, {fdtWideString, 3}}, {0, 1, 6}, 14, 18, 0, 0},
      {{{fdtInt32}, {fdtInt16}, {fdtGuid}}, {0, 4, 6}, 45, 48, 0, 0},
      // calculated fields follow at the record size, with their own indicators
      {{{fdtInt32}, {fdtWideString, 2, C}, {fdtInt16}, {fdtString, 3, C}}, {0, 10, 4, 16}, 6, 10, 10, 12},
      {{{fdtString, 2}, {fdtString, 1, C}, {fdtWideString, 1, C}}, {0, 6, 8}, 3, 6, 6, 8},
      {{{fdtInt16, 0, C}}, {2}, 0, 2, 2, 4},
  };
  // In the fifth case the two data fields fill 6 bytes and all four fields have an indicator byte
  // there, so the record is 10. Calculated slots start at offset 10, and their own 2 indicators
  // follow the 10 calculated bytes, giving 12.
  for (size_t i = 0; i < cases.size(); ++i) {
    TestData d(cases[i].fields);
    SCOPED_TRACE(i);
    for (size_t k = 0; k < cases[i].offsets.size(); ++k) EXPECT_EQ(d.Field(int(k))->FOffset, cases[i].offsets[k]) << k;
    EXPECT_EQ(d.FDataSize, cases[i].dataSize);
    EXPECT_EQ(d.FRecordSize, cases[i].recordSize);
    EXPECT_EQ(d.FCalcDataSize, cases[i].calcDataSize);
    EXPECT_EQ(d.FCalcRecordSize, cases[i].calcRecordSize);
    int calcNo = 0;
    for (int k = 0; k < d.FFields.Count(); ++k) {
      TFieldDesc* f = d.Field(k);
      // Calculated fields are numbered from 1 in order and that number indexes the indicators
      // after the calculated data; data fields have no such number and use their field index after
      // FDataSize.
      if (f->FFieldDescKind == fdkCalculated) {
        EXPECT_EQ(f->FActualFieldNo, ++calcNo);
        EXPECT_EQ(d.IndicatorOffset(f), d.FRecordSize + d.FCalcDataSize + calcNo - 1);
      } else {
        EXPECT_EQ(f->FActualFieldNo, -1);
        EXPECT_EQ(d.IndicatorOffset(f), d.FDataSize + k);
      }
    }
  }
}

TEST(MemData, NullIndicatorsAreOneBytePerField) {
  TestData d({{fdtInt32}, {fdtString, 3}, {fdtInt16, 0, fdkCalculated}});
  Record r(d);
  // A fresh record starts with every indicator set, the calculated field's included.
  for (auto& f : d.FFields) EXPECT_TRUE(d.GetNull(f.get(), r.Buf()));
  int32_t v = 7;
  d.PutField(d.Field(0), r.Buf(), &v);
  // Putting field 0 clears only its own indicator byte; field 1 still reads 1, null.
  EXPECT_EQ(r.Bytes()[d.FDataSize + 0], 0);
  EXPECT_EQ(r.Bytes()[d.FDataSize + 1], 1);
  EXPECT_FALSE(d.GetNull(d.Field(0), r.Buf()));
  int16_t c = 3;
  d.PutField(d.Field(2), r.Buf(), &c);
  // The calculated field's indicator lies after the record and the calculated data.
  EXPECT_EQ(r.Bytes()[d.FRecordSize + d.FCalcDataSize], 0);
  // A null source pointer sets the field null again.
  d.PutField(d.Field(0), r.Buf(), nullptr);
  EXPECT_EQ(r.Bytes()[d.FDataSize], 1);
}

// Typed round trips through misaligned slots for the fixed-size codes.
TEST(MemData, FixedSizeRoundTrips) {
  TestData d({{fdtInt8},
              {fdtInt16},
              {fdtInt32},
              {fdtInt64},
              {fdtUInt8},
              {fdtUInt16},
              {fdtUInt32},
              {fdtUInt64},
              {fdtSingle},
              {fdtFloat},
              {fdtExtended},
              {fdtCurrency},
              {fdtBCD},
              {fdtFMTBCD},
              {fdtBoolean},
              {fdtSQLTimeStamp},
              {fdtSQLTimeStampOffset},
              {fdtFixedChar},
              {122}});
  // Each pass shifts the record by 0, 1 or 3 bytes, so the slots sit at misaligned addresses.
  for (size_t shift : {0, 1, 3}) {
    Record r(d, true, shift);
    uint8_t src[40], dst[40];
    for (int k = 0; k < d.FFields.Count(); ++k) {
      TFieldDesc* f = d.Field(k);
      // The byte pattern differs per field and per position, so a shifted or mixed-up copy would
      // be seen.
      for (int i = 0; i < 40; ++i) src[i] = static_cast<uint8_t>(k * 31 + i * 7 + 1);
      // fdtFloat is given the real double -12345.5 instead of the raw pattern, and the byte
      // comparison expects it stored unchanged.
      if (f->DataType() == fdtFloat) {
        double x = -12345.5;
        std::memcpy(src, &x, 8);
      }
      d.PutField(f, r.Buf(), src);
      // dst is filled with 0xEE so that any write beyond FSize shows in the byte right after the
      // slot.
      std::memset(dst, 0xEE, sizeof dst);
      bool blank = true;
      // blank starts true, so the check shows that a filled slot reports itself as not blank.
      d.GetField(f, r.Buf(), dst, false, blank);
      EXPECT_FALSE(blank);
      EXPECT_EQ(std::memcmp(src, dst, f->FSize), 0) << "type " << f->DataType();
      EXPECT_EQ(dst[f->FSize], 0xEE) << "read past the slot, type " << f->DataType();
    }
  }
}

TEST(MemData, TextFieldsStoreTruncateAndTrim) {
  // Field 3 has the flag in the fifth spec position set and is trimmed by SetTrimFixedChar rather
  // than SetTrimVarChar.
  TestData d({{fdtString, 5}, {fdtWideString, 3}, {fdtGuid}, {fdtString, 4, fdkData, 0, true}});
  Record r(d);
  struct {
    int field;
    std::string in, out;
  } ansi[] = {{0, "", ""},
              {0, "abc", "abc"},
              {0, "abcde", "abcde"},
              {0, "abcdefgh", "abcde"},
              // a cut never splits a UTF-8 character: "abcd" + e-acute (2 bytes) keeps "abcd"
              {0, "abcd\xC3\xA9", "abcd"},
              {2, "{12345678-1234-1234-1234-123456789012}", "{12345678-1234-1234-1234-123456789012}"},
              {2, "short", "short"}};
  // Each text is put into the 5-character string or the GUID field and read into a buffer
  // prefilled with X, so a missing terminator would show in the compared string.
  for (auto& c : ansi) {
    TFieldDesc* f = d.Field(c.field);
    d.PutField(f, r.Buf(), c.in.c_str());
    char out[64];
    std::memset(out, 'X', sizeof out);
    bool blank;
    d.GetField(f, r.Buf(), out, false, blank);
    EXPECT_EQ(std::string(out), c.out) << c.in;
  }
  // Nothing beyond the slot changes: the byte after the string slot is the next slot.
  EXPECT_EQ(d.Field(1)->FOffset, 6);

  struct {
    std::u16string in, out;
  } wide[] = {
      {u"", u""},        {u"xy", u"xy"},           {u"xyz", u"xyz"},
      {u"xyzw", u"xyz"}, {u"ab\U0001F600", u"ab"},  // the surrogate pair does not fit whole
  };
  // The wide field keeps up to 3 UTF-16 units: a 4-unit text loses its last unit, and a surrogate
  // pair that does not fit is dropped whole.
  for (auto& c : wide) {
    d.PutField(d.Field(1), r.Buf(), c.in.c_str());
    char16_t out[16];
    bool blank;
    d.GetField(d.Field(1), r.Buf(), out, false, blank);
    EXPECT_EQ(std::u16string(out), c.out);
  }
  // Trimming on read.
  d.PutField(d.Field(0), r.Buf(), "ab  ");
  char out[16];
  bool blank;
  d.GetField(d.Field(0), r.Buf(), out, false, blank);
  EXPECT_STREQ(out, "ab  ");
  d.SetTrimVarChar(true);
  d.GetField(d.Field(0), r.Buf(), out, false, blank);
  EXPECT_STREQ(out, "ab");
  d.PutField(d.Field(3), r.Buf(), "x   ");
  d.GetField(d.Field(3), r.Buf(), out, false, blank);
  EXPECT_STREQ(out, "x   ");
  d.SetTrimFixedChar(true);
  d.GetField(d.Field(3), r.Buf(), out, false, blank);
  EXPECT_STREQ(out, "x");
}

TEST(MemData, EmptyTextToNull) {
  TestData d({{fdtString, 5}, {fdtWideString, 3}, {fdtHeapString, 40}, {fdtHeapWideString, 40}});
  Record r(d);
  // With FSetEmptyStrToNull set, an empty text in any of the four string kinds, inline or heap,
  // marks the field null instead of storing an empty value.
  d.FSetEmptyStrToNull = true;
  const char16_t empty16[] = u"";
  // Wide fields get a UTF-16 empty string and narrow ones a char one, matching what each slot
  // reads from the source.
  const void* values[] = {"", empty16, "", empty16};
  for (int k = 0; k < 4; ++k) {
    d.PutField(d.Field(k), r.Buf(), values[k]);
    EXPECT_TRUE(d.GetNull(d.Field(k), r.Buf())) << k;
  }
  d.PutField(d.Field(0), r.Buf(), "a");
  EXPECT_FALSE(d.GetNull(d.Field(0), r.Buf()));
}

TEST(MemData, BytesAndVarBytes) {
  TestData d({{fdtBytes, 4}, {fdtVarBytes, 4}, {fdtHeapVarBytes, 100}, {fdtInt8}});
  Record r(d);
  const uint8_t bytes[] = {1, 2, 3, 4};
  d.PutField(d.Field(0), r.Buf(), bytes);
  uint8_t out[16] = {};
  bool blank;
  d.GetField(d.Field(0), r.Buf(), out, false, blank);
  EXPECT_EQ(std::memcmp(out, bytes, 4), 0);

  // The variable byte source starts with a little-endian 16-bit count, 3 here, and the read
  // returns count and data together.
  const uint8_t vb[] = {3, 0, 9, 8, 7};
  d.PutField(d.Field(1), r.Buf(), vb);
  std::memset(out, 0, sizeof out);
  d.GetField(d.Field(1), r.Buf(), out, false, blank);
  EXPECT_EQ(std::memcmp(out, vb, 5), 0);
  // A count beyond the declared length is refused and the next slot is intact.
  const int16_t next = -5;  // the slot is two bytes; the value sits in the first
  // The int8 neighbour is written first so the refused put can be checked against it.
  d.PutField(d.Field(3), r.Buf(), &next);
  // A count of 5 exceeds the declared length of 4, so the put throws before anything is written.
  const uint8_t tooLong[] = {5, 0, 1, 2, 3, 4, 5};
  EXPECT_THROW(d.PutField(d.Field(1), r.Buf(), tooLong), Exception);
  int16_t back = 0;
  d.GetField(d.Field(3), r.Buf(), &back, false, blank);
  // Only the low byte of the two-byte slot holds the 8-bit value.
  EXPECT_EQ(static_cast<int8_t>(back & 0xFF), -5);

  // The heap form takes 3000 bytes with the same two-byte count prefix although it is declared
  // with 100, and the whole buffer, count included, reads back equal.
  std::vector<uint8_t> big(2 + 3000);
  big[0] = 3000 & 0xFF;
  big[1] = 3000 >> 8;
  for (size_t i = 2; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  d.PutField(d.Field(2), r.Buf(), big.data());
  std::vector<uint8_t> got(big.size());
  d.GetField(d.Field(2), r.Buf(), got.data(), false, blank);
  EXPECT_EQ(got, big);
}

TEST(MemData, HeapStringsAreOwnedOnce) {
  TestData d({{fdtHeapString, 40}, {fdtHeapWideString, 40}});
  Record a(d), b(d);
  d.PutField(d.Field(0), a.Buf(), "first");
  d.PutField(d.Field(0), a.Buf(), "second value");  // the first text is returned
  d.PutField(d.Field(1), a.Buf(), u"wide");
  char out[64];
  char16_t wout[64];
  bool blank;
  d.GetField(d.Field(0), a.Buf(), out, false, blank);
  EXPECT_STREQ(out, "second value");
  d.GetField(d.Field(1), a.Buf(), wout, false, blank);
  EXPECT_EQ(std::u16string(wout), u"wide");
  // Copies own fresh buffers; shared values count users.
  d.CopyComplexFields(a.Buf(), b.Buf(), false);
  void* pa = ReadValue<void*>(a.Bytes() + d.Field(0)->FOffset);
  void* pb = ReadValue<void*>(b.Bytes() + d.Field(0)->FOffset);
  EXPECT_NE(pa, pb);
  EXPECT_STREQ(static_cast<char*>(pb), "second value");
  // AddRefComplexFields adds users to a's heap values, so the following free drops only one user
  // and leaves the pointer in the slot.
  d.AddRefComplexFields(a.Buf(), false);
  EXPECT_EQ(TStringHeap::UseCount(pa), 102);
  d.FreeComplexField(a.Buf(), d.Field(0));  // one user left: the slot keeps its pointer
  EXPECT_EQ(ReadValue<void*>(a.Bytes() + d.Field(0)->FOffset), pa);
  d.FreeComplexField(a.Buf(), d.Field(1));
  // b's copies and a's remaining users are released by the records.
}

TEST(MemData, DateFormsAgainstPythonOracle) {
  // Day numbers (date.toordinal()), milliseconds of the day and milliseconds
  // since 0001-01-01 as Python's datetime computes them.
  struct {
    const char* text;
    int32_t day;
    int32_t ms;
    double msecs;
    double value;
  } cases[] = {
      {"1899-12-30 12:00:00", 693594, 43200000, 59926564800000, 0.5},
      {"2020-01-02 18:00:00", 737426, 64800000, 63713671200000, 43832.75},
      {"0001-01-01 00:00:00", 1, 0, 86400000, -693593},
      {"1600-03-01 06:30:15.250", 584083, 23415250, 50464794615250, -109511.27100983796},
      {"9999-12-31 23:59:59.999", 3652059, 86399999, 315537983999999, 2958465.9999999884},
      {"1899-12-29 12:00:00", 693593, 43200000, 59926478400000, -1.5},
      {"2024-02-29 00:00:00.001", 738945, 1, 63844848000001, 45351.000000011576},
  };
  // Each value is copied to an odd address, so the reads must not assume alignment. dfDate gives
  // the day number, dfTime the milliseconds of the day, and dfMSecs the day number times 86400000
  // plus those milliseconds. For 2020-01-02 18:00, 737426 times 86400000 is 63713606400000, plus
  // 64800000 gives 63713671200000, and the stored value is 737426 - 693594 = 43832 plus 0.75.
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t slot[9];
    std::memcpy(slot + 1, &c.value, 8);  // misaligned
    int32_t day, ms;
    double msecs, same;
    TData::GetDateFromBuf(slot + 1, &day, false, dfDate);
    TData::GetDateFromBuf(slot + 1, &ms, false, dfTime);
    TData::GetDateFromBuf(slot + 1, &msecs, false, dfMSecs);
    TData::GetDateFromBuf(slot + 1, &same, false, dfDateTime);
    // For 1899-12-29 12:00 the value is -1.5, not -0.5: before day 693594 the day part is -1 and
    // the half day is added to its magnitude.
    EXPECT_EQ(day, c.day);
    EXPECT_EQ(ms, c.ms);
    EXPECT_EQ(msecs, c.msecs);
    EXPECT_EQ(same, c.value);
    double back;
    // Writing back, dfMSecs rebuilds the value within 1e-9, dfDate gives only the day offset from
    // 693594, and dfTime gives the fraction of a day.
    TData::PutDateToBuf(&back, &msecs, false, dfMSecs);
    EXPECT_NEAR(back, c.value, 1e-9);
    TData::PutDateToBuf(&back, &day, false, dfDate);
    EXPECT_EQ(back, static_cast<double>(c.day - 693594));
    TData::PutDateToBuf(&back, &ms, false, dfTime);
    EXPECT_DOUBLE_EQ(back, c.ms / 86400000.0);
  }
  // 23:59:59.9999995 (a server time of microseconds) as a time of day is
  // its last millisecond, not midnight; as a date-time it rounds on.
  for (double v : {0.99999999999, 45351.99999999999, -1.99999999999}) {
    SCOPED_TRACE(v);
    int32_t ms;
    double msecs;
    TData::GetDateFromBuf(&v, &ms, false, dfTime);
    TData::GetDateFromBuf(&v, &msecs, false, dfMSecs);
    // Values just short of a day boundary clamp to the last millisecond as a time of day, while
    // the millisecond total becomes a whole number of days.
    EXPECT_EQ(ms, 86399999);
    EXPECT_EQ(std::fmod(msecs, 86400000.0), 0.0);
  }
  int32_t bad = -1;
  double out;
  // A negative time and day number 0 are refused on write.
  EXPECT_THROW(TData::PutDateToBuf(&out, &bad, false, dfTime), EConvertError);
  int32_t zeroDay = 0;
  EXPECT_THROW(TData::PutDateToBuf(&out, &zeroDay, false, dfDate), EConvertError);
  // Values whose day number has no 32-bit form are refused, never wrapped.
  for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, 2147483647.0, -3e9}) {
    SCOPED_TRACE(v);
    int32_t n;
    double m;
    EXPECT_THROW(TData::GetDateFromBuf(&v, &n, false, dfDate), EConvertError);
    EXPECT_THROW(TData::GetDateFromBuf(&v, &n, false, dfTime), EConvertError);
    EXPECT_THROW(TData::GetDateFromBuf(&v, &m, false, dfMSecs), EConvertError);
  }
}

TEST(MemData, DateFieldsExchangeExternalForms) {
  TestData d({{fdtDate}, {fdtTime}, {fdtDateTime}});
  Record r(d);
  // The date field takes a day number and stores it as an offset: 737426 - 693594 = 43832.
  int32_t day = 737426;  // 2020-01-02
  d.PutField(d.Field(0), r.Buf(), &day);
  EXPECT_EQ(ReadValue<double>(r.Bytes() + d.Field(0)->FOffset), 43832.0);
  int32_t ms = 64800000;
  d.PutField(d.Field(1), r.Buf(), &ms);
  EXPECT_EQ(ReadValue<double>(r.Bytes() + d.Field(1)->FOffset), 0.75);
  // 63713671200000 milliseconds is day 737426 at 18:00, stored as 43832.75, and GetField hands
  // back the same millisecond count.
  double msecs = 63713671200000.0;
  d.PutField(d.Field(2), r.Buf(), &msecs);
  EXPECT_EQ(ReadValue<double>(r.Bytes() + d.Field(2)->FOffset), 43832.75);
  double got = 0;
  bool blank;
  d.GetField(d.Field(2), r.Buf(), &got, false, blank);
  EXPECT_EQ(got, msecs);
}

TEST(MemData, RoundToScaleHalfAwayFromZero) {
  struct {
    double in;
    int scale;
    double out;
  } cases[] = {{1.25, 1, 1.3},
               {-1.25, 1, -1.3},
               {2.125, 2, 2.13},
               {1.25, 0, 1.25},
               {std::ldexp(1.0, 51) + 0.5, 3, std::ldexp(1.0, 51) + 0.5},
               {0.0, 2, 0.0},
               {7.0, 2, 7.0}};
  // Rounding is half away from zero both ways, so 1.25 and -1.25 at scale 1 give 1.3 and -1.3.
  // Scale 0 leaves the value as it is, and so does a value with no digits beyond the scale.
  for (auto& c : cases) EXPECT_DOUBLE_EQ(TData::RoundToScale(c.in, c.scale), c.out) << c.in;
  TestData d({{fdtFloat, 0, fdkData, 1}});
  Record r(d);
  double v = 1.25;
  // The scale 1 field rounds on put; passing true as the fifth argument stores 1.25 unchanged.
  d.PutField(d.Field(0), r.Buf(), &v);
  EXPECT_EQ(ReadValue<double>(r.Bytes()), 1.3);
  d.PutField(d.Field(0), r.Buf(), &v, false, true);
  EXPECT_EQ(ReadValue<double>(r.Bytes()), 1.25);
}

TEST(MemData, FieldNamesMadeUnique) {
  struct Case {
    std::vector<std::u16string> in, out;
  };
  std::vector<Case> cases = {
      {{u"ID", u"ID", u"ID"}, {u"ID", u"ID_1", u"ID_2"}},
      {{u"A", u"a"}, {u"A", u"a_1"}},
      {{u"", u""}, {u"_0", u"_1"}},
      {{u"ID", u"ID_1", u"ID"}, {u"ID", u"ID_1", u"ID_2"}},
      {{u"B", u"B", u"C", u"C"}, {u"B", u"B_1", u"C", u"C_1"}},
  };
  // Duplicates compare case-insensitively and get _1, _2 in order, and an empty name becomes _
  // plus its field index. A suffix already taken is skipped, as ID_1 in the fourth case, so the
  // third ID gets ID_2.
  for (auto& c : cases) {
    std::vector<FieldSpec> specs;
    for (auto& n : c.in) specs.push_back({fdtInt32, 0, fdkData, 0, false, n.c_str()});
    TestData d(specs);
    for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(d.Field(int(i))->FName, c.out[i]) << i;
  }
}

TEST(MemData, FindFieldAndEqualTypes) {
  TestData d({{fdtInt32, 0, fdkData, 0, false, u"Name"}, {fdtBytes, 4}, {fdtBytes, 8}, {fdtBlob}, {fdtBlob}});
  // Lookup ignores case. FindField returns null for a missing name, while FieldByName throws with
  // the name in its message.
  EXPECT_EQ(d.FindField(u"NAME"), d.Field(0));
  EXPECT_EQ(d.FindField(u"nope"), nullptr);
  try {
    d.FieldByName(u"nope");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Field nope not found");
  }
  // Byte fields of different lengths differ, and two BLOB fields do not count as equal even with
  // the same code, while a field compared with itself does.
  EXPECT_FALSE(d.IsEqualDataType(d.Field(1), d.Field(2)));
  EXPECT_TRUE(d.IsEqualDataType(d.Field(1), d.Field(1)));
  EXPECT_FALSE(d.IsEqualDataType(d.Field(3), d.Field(4)));
  EXPECT_TRUE(d.HasFields({fdtBlob}));
  EXPECT_FALSE(d.HasFields({fdtMemo}));
  // A BLOB field in the list sets both the BLOB and complex flags.
  EXPECT_TRUE(d.FHasBlobFields);
  EXPECT_TRUE(d.FHasComplexFields);
}

TEST(MemData, BlobFieldNullAndAccess) {
  TestData d({{fdtMemo}, {fdtInt32}});
  Record r(d);
  // The BLOB object exists before any data is written, and the field reads null while it is empty.
  TBlob* blob = d.GetBlob(d.Field(0), r.Buf());
  EXPECT_TRUE(d.GetNull(d.Field(0), r.Buf()));
  d.WriteBlob(d.Field(0), r.Buf(), 0, 3, "abc", false);
  EXPECT_FALSE(d.GetNull(d.Field(0), r.Buf()));
  // The indicator says null but the BLOB has data: the data wins.
  r.Bytes()[d.IndicatorOffset(d.Field(0))] = 1;
  EXPECT_FALSE(d.GetNull(d.Field(0), r.Buf()));
  EXPECT_EQ(r.Bytes()[d.IndicatorOffset(d.Field(0))], 0);
  // A null put clears the BLOB; GetField still hands out the object.
  d.PutField(d.Field(0), r.Buf(), nullptr);
  // The null put empties the same BLOB object rather than removing it, so GetField returns that
  // object with blank set.
  EXPECT_EQ(blob->GetSize(), 0);
  void* obj = nullptr;
  bool blank;
  d.GetField(d.Field(0), r.Buf(), &obj, false, blank);
  EXPECT_TRUE(blank);
  EXPECT_EQ(obj, blob);
  // GetBlob on a non-BLOB field throws.
  EXPECT_THROW(d.GetBlob(d.Field(1), r.Buf()), Exception);
}

// A BLOB field whose slot holds an object of another kind is an error, in
// every operation that looks for the BLOB.
TEST(MemData, BlobAccessChecksTheObject) {
  TestData d({{fdtMemo, 0, fdkData, 0, false, u"Memo"}});
  Record r(d, false);
  auto* other = new TVariantObject();
  // The slot is overwritten by hand with the handle of a TVariantObject, an object that is not a
  // BLOB.
  WriteValue<void*>(r.Bytes() + d.Field(0)->FOffset, other->GetGCHandle());
  for (int op = 0; op < 3; ++op) {
    SCOPED_TRACE(op);
    try {
      if (op == 0) d.GetBlob(d.Field(0), r.Buf());
      if (op == 1) d.GetFieldObject(d.Field(0), r.Buf());
      if (op == 2) d.ReadBlob(d.Field(0), r.Buf(), 0, 0, nullptr, false, false);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Object of field Memo is not a BLOB");
    }
  }
  // An empty slot is not an error: GetFieldObject returns null.
  WriteValue<void*>(r.Bytes() + d.Field(0)->FOffset, nullptr);
  EXPECT_EQ(d.GetFieldObject(d.Field(0), r.Buf()), nullptr);
  other->Release();
}

TEST(MemData, VariantFieldHoldsACopy) {
  TestData d({{fdtVariant}});
  Record a(d), b(d);
  Variant v(u"hello");
  // v is copied into the field, and after CopyComplexFields b reads the same text.
  d.PutField(d.Field(0), a.Buf(), &v);
  Variant out;
  bool blank;
  d.GetField(d.Field(0), a.Buf(), &out, false, blank);
  EXPECT_EQ(out.AsString(), u"hello");
  d.CopyComplexFields(a.Buf(), b.Buf(), false);
  d.GetField(d.Field(0), b.Buf(), &out, false, blank);
  EXPECT_EQ(out.AsString(), u"hello");
}

TEST(MemData, BookmarksAndSortOptions) {
  TestData d;
  TRecBookmark b1{0, nullptr, 3}, b2{0, nullptr, 5}, none{0, nullptr, -1};
  // Null bookmarks sort after real ones, real ones order by the value given last in their braces,
  // and a bookmark with -1 there is invalid.
  EXPECT_EQ(d.CompareBookmarks(nullptr, nullptr), 0);
  EXPECT_EQ(d.CompareBookmarks(nullptr, &b1), 1);
  EXPECT_EQ(d.CompareBookmarks(&b1, nullptr), -1);
  EXPECT_EQ(d.CompareBookmarks(&b1, &b2), -1);
  EXPECT_EQ(d.CompareBookmarks(&b2, &b1), 1);
  EXPECT_FALSE(d.BookmarkValid(&none));
  EXPECT_TRUE(d.BookmarkValid(&b1));
  TSortColumn c;
  // Case-insensitive sorting maps to coCaseInsensitive, binary sorting to ordinal comparison.
  c.SortType = stCaseInsensitive;
  EXPECT_EQ(d.GetSortOptions(c), coCaseInsensitive);
  c.SortType = stBinary;
  EXPECT_EQ(d.GetSortOptions(c), coOrdinalCompare);
  // Appending blank records is not supported by this data class.
  EXPECT_THROW(d.AppendBlankRecord(), ENotSupportedError);
}

TEST(MemData, ObjectFieldsExpand) {
  TestData d;
  // An array type whose one attribute, ELEMENT, is a 32-bit integer; the parent field refers to
  // it.
  TSharedRef<TObjectType> arr(new TObjectType());
  arr->FDataType = fdtArray;
  arr->FSize = 250;
  auto el = std::make_unique<TAttribute>();
  el->FName = u"ELEMENT";
  el->FDataType = fdtInt32;
  el->FSize = 4;
  arr->AddAttribute(std::move(el));
  TFieldDesc* parent = d.CreateFieldDesc();
  d.FFields.Add(parent);
  parent->FName = u"ARR";
  parent->FActualName = u"ARR";
  parent->SetDataType(fdtArray);
  parent->FSize = 8;
  parent->FFieldNo = 1;
  parent->SetObjectType(arr.Get());
  // The parent field holds a reference of its own besides arr.
  EXPECT_EQ(arr->RefCount(), 2);
  // Expansion adds one child field per element after the parent, named [i], with actual name
  // ARR[i] and field numbers continuing from the parent's 1; 100 children give 101 fields.
  d.ExpandObjectFields(arr.Get(), parent);
  ASSERT_EQ(d.FFields.Count(), 101);
  EXPECT_EQ(d.Field(1)->FName, u"[0]");
  EXPECT_EQ(d.Field(100)->FName, u"[99]");
  EXPECT_EQ(d.Field(100)->FActualName, u"ARR[99]");
  EXPECT_EQ(d.Field(100)->FFieldNo, 101);
  EXPECT_TRUE(d.Field(5)->HasParent());
  TFieldDesc* top = nullptr;
  // GetChildFieldPath returns the child's path and sets top to its parent.
  EXPECT_EQ(d.GetChildFieldPath(d.Field(3), top), u"[2]");
  EXPECT_EQ(top, parent);
  // Child fields take no slot; without an object their values are null.
  d.LayoutDataFields();
  EXPECT_EQ(d.FDataSize, 8);
  // Only the parent's 8-byte slot counts as data, and 101 indicators make 109, rounded up to the
  // even 110.
  EXPECT_EQ(d.FRecordSize, 8 + 101 + 1);
  std::vector<uint8_t> rec(static_cast<size_t>(d.FRecordSize), 0);
  EXPECT_TRUE(d.GetNull(d.Field(2), rec.data()));
  // A fresh record from the raw heap: initialising it never follows the
  // object slot's old bytes (the parent is not a complex field).
  std::vector<uint8_t> fresh(static_cast<size_t>(d.FRecordSize), 0xAB);
  d.InitRecord(fresh.data());
  EXPECT_EQ(ReadValue<void*>(fresh.data()), nullptr);
  EXPECT_TRUE(d.GetNull(d.Field(2), fresh.data()));
  // InitRecord sets the parent's own indicator to null as well.
  EXPECT_EQ(fresh[d.IndicatorOffset(d.Field(0))], 1);
  d.ClearFields();
  // ClearFields drops the parent's reference, leaving only arr's.
  EXPECT_EQ(arr->RefCount(), 1);
  // With FSparseArrays set, expansion adds a single child instead of one per element, so the list
  // holds the new parent and one child.
  d.FSparseArrays = true;
  TFieldDesc* p2 = d.CreateFieldDesc();
  d.FFields.Add(p2);
  d.ExpandObjectFields(arr.Get(), p2);
  EXPECT_EQ(d.FFields.Count(), 2);
}

namespace {
// A record set of one stored row: enough to drive the record shells.
class OneRowData : public TestData {
public:
  using TestData::TestData;
  // Complex values of the stored row are released before its buffer, since Store moved the row's
  // pointers into FRow.
  ~OneRowData() override {
    if (FRow) {
      FreeComplexFields(FRow, true);
      FreeRecBuf(FRow);
    }
  }
  // FRow is allocated on first use, and the memcpy moves the complex pointers, so the caller frees
  // only its buffer afterwards.
  void Store(void* recBuf) {
    if (!FRow) AllocRecBuf(FRow);
    std::memcpy(FRow, recBuf, static_cast<size_t>(FRecordSize));
  }
  // Get and Put copy all FRecordSize bytes, complex pointers included, without touching use
  // counts.
  void GetRecord(void* recBuf) override { std::memcpy(recBuf, FRow, static_cast<size_t>(FRecordSize)); }
  void PutRecord(void* recBuf) override { std::memcpy(FRow, recBuf, static_cast<size_t>(FRecordSize)); }
  // The old values are released by the post itself.
  void UpdateRecord(void* recBuf) override { std::memcpy(FRow, recBuf, static_cast<size_t>(FRecordSize)); }
  void* FRow = nullptr;
};
}  // namespace

// Edit copies the complex values afresh (BLOBs stay shared), post commits
// the BLOBs and releases the old values, cancel undoes the BLOB change; the
// sanitizer build checks that every value is freed exactly once.
TEST(MemData, RecordShellsOwnComplexValuesOnce) {
  OneRowData d({{fdtHeapString, 40}, {fdtMemo}, {fdtVariant}});
  void* row;
  d.AllocRecBuf(row);
  d.InitRecord(row);
  d.CreateComplexFields(row, true);
  d.PutField(d.Field(0), row, "first");
  d.PutFieldAsVariant(d.Field(1), row, Variant(u"memo"));
  d.GetBlob(d.Field(1), row)->Commit();
  Variant v(int32_t{1});
  d.PutField(d.Field(2), row, &v);
  d.Store(row);
  // Only the buffer is freed: its heap text, BLOB and variant now belong to FRow.
  d.FreeRecBuf(row);

  void* cur;
  d.AllocRecBuf(cur);
  d.GetRecord(cur);
  d.EditRecord(cur);  // the stored row now holds fresh copies; cur keeps the originals
  // The heap string differs after EditRecord while the BLOB pointer is the same, since BLOBs stay
  // shared.
  EXPECT_NE(ReadValue<void*>(static_cast<uint8_t*>(cur) + d.Field(0)->FOffset),
            ReadValue<void*>(static_cast<uint8_t*>(d.FRow) + d.Field(0)->FOffset));
  EXPECT_EQ(ReadValue<void*>(static_cast<uint8_t*>(cur) + d.Field(1)->FOffset),
            ReadValue<void*>(static_cast<uint8_t*>(d.FRow) + d.Field(1)->FOffset));
  d.PutField(d.Field(0), cur, "second");
  d.PutFieldAsVariant(d.Field(1), cur, Variant(u"changed"));
  d.CancelRecord(cur);  // the BLOB change is undone; cur's own heap text is released
  Variant memo;
  d.GetFieldAsVariant(d.Field(1), d.FRow, memo);
  EXPECT_EQ(memo.AsString(), u"memo");

  d.GetRecord(cur);
  d.EditRecord(cur);
  d.PutField(d.Field(0), cur, "third");
  d.PutFieldAsVariant(d.Field(1), cur, Variant(u"posted"));
  // Post writes cur over the stored row, commits the BLOB so it has nothing to roll back, and
  // leaves filtering off the rollback copy.
  d.PostRecord(cur);
  EXPECT_FALSE(d.FFilterUseRollBack);
  char text[64];
  bool blank;
  d.GetField(d.Field(0), d.FRow, text, false, blank);
  EXPECT_STREQ(text, "third");
  d.GetFieldAsVariant(d.Field(1), d.FRow, memo);
  EXPECT_EQ(memo.AsString(), u"posted");
  EXPECT_FALSE(d.GetBlob(d.Field(1), d.FRow)->CanRollback());
  // Only cur's buffer is freed, since its values now belong to FRow.
  d.FreeRecBuf(cur);
}

TEST(MemData, OpenFailureFreesAndStaysClosed) {
  struct Failing : TestData {
    using TestData::TestData;
    int freed = 0;
    void InternalOpen() override { throw Exception("no"); }
    void FreeData() override {
      ++freed;
      TestData::FreeData();
    }
  } d({{fdtInt32}});
  // A failed open calls FreeData exactly once and leaves the data inactive.
  EXPECT_THROW(d.Open(), Exception);
  EXPECT_FALSE(d.FActive);
  EXPECT_EQ(d.freed, 1);
  // Preparing still works after the failed open.
  d.Prepare();
  EXPECT_TRUE(d.FPrepared);
  d.UnPrepare();
  EXPECT_EQ(d.FFields.Count(), 0);  // automatic fields go with the preparation
}

// A field list that sizes a slot below its declared length (as some
// metadata lists do) still reads and writes inside the slot.
TEST(MemData, SlotsSmallerThanTheDeclaredLength) {
  TestData d({{fdtString, 5}, {fdtBytes, 4}, {fdtWideString, 4}, {fdtInt16}});
  // Each slot is set below its declared length, then the layout is recomputed so offsets follow
  // the smaller slots.
  d.Field(0)->FSize = 3;
  d.Field(1)->FSize = 2;
  d.Field(2)->FSize = 4;
  d.LayoutDataFields();
  Record r(d);
  const int16_t guard = 0x5A5A;
  d.PutField(d.Field(3), r.Buf(), &guard);
  d.PutField(d.Field(0), r.Buf(), "abcdefg");
  const uint8_t bytes[] = {1, 2, 3, 4};
  d.PutField(d.Field(1), r.Buf(), bytes);
  d.PutField(d.Field(2), r.Buf(), u"wxyz");
  char out[16] = {};
  bool blank;
  // Three bytes hold ab plus the terminator, the 2-byte bytes slot keeps only 1 and 2, and the
  // 4-byte wide slot holds one unit and its terminator. The int16 guard after them stays
  // untouched.
  d.GetField(d.Field(0), r.Buf(), out, false, blank);
  EXPECT_STREQ(out, "ab");
  uint8_t bout[8] = {};
  d.GetField(d.Field(1), r.Buf(), bout, false, blank);
  EXPECT_EQ(bout[0] * 10 + bout[1], 12);
  EXPECT_EQ(bout[2], 0);
  char16_t wout[8] = {};
  d.GetField(d.Field(2), r.Buf(), wout, false, blank);
  EXPECT_EQ(std::u16string(wout), u"w");
  int16_t back = 0;
  d.GetField(d.Field(3), r.Buf(), &back, false, blank);
  EXPECT_EQ(back, 0x5A5A);
}
