// Type mapping: OIDs to data-type codes and back, modifiers, and the
// detection table of (OID, modifier, switches) -> type, sub type, length,
// scale and slot size.
#include <gtest/gtest.h>

#include <limits>

#include "PostgreSql/Protocol/PgTypeOids.h"
#include "PostgreSql/Values/PgSQLTypes.h"
#include "PostgreSql/Values/PgValueContext.h"

using namespace kw;

namespace {

// Builds a varchar or bpchar type modifier as the server sends it: the character count plus the
// 4-byte length header, so Varchar(300) is 304 and Varchar(5) is 9.
int32_t Varchar(int n) { return n + 4; }
// Packs precision into the high 16 bits and scale into the low 11 bits, then adds the 4-byte
// header, so Numeric(10,2) is (655360 | 2) + 4 = 655366. Masking with 0x7FF keeps a negative scale
// in 11 bits, so Numeric(5,-2) stores the scale as 0x7FE.
int32_t Numeric(int p, int s) { return ((p << 16) | (s & 0x7FF)) + 4; }

// Holds the connection switches for one case; the test loop copies each one into a fresh
// TPgValueContext. Aggregate initialisation fills them in declaration order, so Session{false,
// false, 0, 0, false, false, false, true} turns on only redshift.
struct Session {
  bool unicode = false;
  bool fmtbcd = false;
  int bcdPrecision = 0, bcdScale = 0;
  bool intervalAsString = false, geometrics = false, pgTimeStamps = false, redshift = false;
};

// Pairs one detection input (OID, modifier, session, flags) with the expected type, sub type,
// length, scale and slot size. The what text names the row in failure output.
struct Case {
  const char* what;
  int32_t oid;
  int32_t modifier;
  Session session;
  TPgDetectFlags flags;
  uint16_t type, subType;
  int32_t length, scale, size;
};

// Sets only the three switches most rows vary; every other flag keeps the default of a fresh
// TPgDetectFlags.
TPgDetectFlags Flags(bool longStrings, bool flat, bool unknownAsString) {
  TPgDetectFlags f;
  f.LongStrings = longStrings;
  f.FlatBuffers = flat;
  f.UnknownAsString = unknownAsString;
  return f;
}

}  // namespace

TEST(PgSQLTypes, DetectsTheTableOfEdgeCases) {
  const TPgDetectFlags plain = Flags(true, false, false);
  // Precision 18 and scale 4 are what an unbounded numeric takes when BCD is on; with the zero
  // precision of fmtNoPrecision the same column is reported as 32,8 FMTBCD.
  Session fmt{false, true, 18, 4};
  Session fmtNoPrecision{false, true, 0, 0};
  Session uni{true};
  // Turns on FMTBCD through the detect flags while the session leaves it off, so the caller's
  // switch can be checked by itself.
  TPgDetectFlags fmtFlag = plain;
  fmtFlag.EnableFMTBCD = true;
  const Case cases[] = {
      {"numeric(10,2), BCD fits", PgOid::Numeric, Numeric(10, 2), fmt, plain, fdtBCD, fdtPgNumeric, 10, 2, 8},
      {"numeric(10,2), no BCD precision", PgOid::Numeric, Numeric(10, 2), fmtNoPrecision, plain, fdtFMTBCD,
       fdtPgNumeric, 10, 2, 34},
      {"numeric(10,2), FMTBCD off", PgOid::Numeric, Numeric(10, 2), Session{}, plain, fdtFloat, fdtPgNumeric, 10, 2, 8},
      {"numeric(10,2), FMTBCD by the caller", PgOid::Numeric, Numeric(10, 2), Session{}, fmtFlag, fdtFMTBCD,
       fdtPgNumeric, 10, 2, 34},
      {"numeric unbounded", PgOid::Numeric, -1, fmt, plain, fdtBCD, fdtPgNumericUnbounded, 18, 4, 8},
      {"numeric unbounded as FMTBCD", PgOid::Numeric, -1, fmtNoPrecision, plain, fdtFMTBCD, fdtPgNumericUnbounded, 32,
       8, 34},
      {"numeric(5,-2) holds whole numbers", PgOid::Numeric, Numeric(5, -2), fmtNoPrecision, plain, fdtFMTBCD,
       fdtPgNumeric, 5, 0, 34},
      {"varchar(300) short strings", PgOid::VarChar, Varchar(300), Session{}, Flags(false, false, false), fdtMemo,
       fdtString, 300, 0, 8},
      // With Unicode the length counts UTF-16 units: two for each character.
      {"varchar(300) unicode", PgOid::VarChar, Varchar(300), uni, plain, fdtHeapWideString, fdtWideString, 600, 0, 8},
      {"varchar(300) unicode flat", PgOid::VarChar, Varchar(300), uni, Flags(true, true, false), fdtWideString,
       fdtWideString, 600, 0, 1202},
      {"varchar(16) unicode in the heap", PgOid::VarChar, Varchar(16), uni, plain, fdtHeapWideString, fdtWideString, 32,
       0, 8},
      {"varchar(32767) unicode", PgOid::VarChar, Varchar(32767), uni, plain, fdtHeapWideString, fdtWideString, 65534, 0,
       8},
      {"varchar(32768) unicode is a memo", PgOid::VarChar, Varchar(32768), uni, plain, fdtWideMemo, fdtWideString,
       65536, 0, 8},
      {"varchar(20)", PgOid::VarChar, Varchar(20), Session{}, plain, fdtString, fdtString, 20, 0, 21},
      {"varchar without length", PgOid::VarChar, -1, Session{}, plain, fdtMemo, fdtString, 0, 0, 8},
      {"varchar without length, unknown as string", PgOid::VarChar, -1, Session{}, Flags(true, false, true),
       fdtHeapString, fdtString, 8191, 0, 8},
      {"unknown OID", 600000, -1, Session{}, plain, fdtMemo, fdtUnknown, 0, 0, 8},
      {"unknown OID as string, flat", 600000, -1, Session{}, Flags(true, true, true), fdtString, fdtUnknown, 8191, 0,
       8192},
      {"name", PgOid::Name, -1, Session{}, plain, fdtString, fdtPgName, 63, 0, 64},
      {"name on Redshift", PgOid::Name, -1, Session{false, false, 0, 0, false, false, false, true}, plain, fdtString,
       fdtPgName, 127, 0, 128},
      {"\"char\" (\\ooo above 0x7F)", PgOid::Char, -1, Session{}, plain, fdtString, fdtPgChar, 4, 0, 5},
      {"bpchar(5) unicode", PgOid::BpChar, Varchar(5), uni, plain, fdtWideString, fdtFixedChar, 10, 0, 22},
      {"timestamp(3)", PgOid::Timestamp, 3, Session{}, plain, fdtDateTime, fdtPgTimeStamp, 0, -3, 8},
      {"timestamp", PgOid::Timestamp, -1, Session{}, plain, fdtDateTime, fdtPgTimeStamp, 0, 0, 8},
      {"timestamptz with PgTimeStamps", PgOid::TimestampTZ, -1, Session{false, false, 0, 0, false, false, true}, plain,
       fdtPgTimeStamp, fdtPgTimeStampTZ, 0, 0, 8},
      {"timetz", PgOid::TimeTZ, 6, Session{}, plain, fdtTime, fdtPgTimeTZ, 0, 0, 8},
      {"int8 without FMTBCD", PgOid::Int8, -1, Session{}, plain, fdtFloat, fdtInt64, 0, 0, 8},
      {"int8 with FMTBCD", PgOid::Int8, -1, fmt, plain, fdtInt64, fdtInt64, 0, 0, 8},
      {"oid as large object", PgOid::Oid, -1, Session{}, plain, fdtPgLargeObject, fdtPgOID, 0, 0, 8},
      {"jsonb unicode", PgOid::Jsonb, -1, uni, plain, fdtWideMemo, fdtPgJsonb, 0, 0, 8},
      {"uuid", PgOid::Uuid, -1, Session{}, plain, fdtGuid, fdtGuid, 38, 0, 39},
      {"interval as string", PgOid::Interval, -1, Session{false, false, 0, 0, true}, plain, fdtMemo, fdtPgInterval, 0,
       0, 8},
      {"point without geometrics", PgOid::Point, -1, Session{}, plain, fdtMemo, fdtPgPoint, 0, 0, 8},
      {"point with geometrics", PgOid::Point, -1, Session{false, false, 0, 0, false, true}, plain, fdtPgPoint,
       fdtPgPoint, 0, 0, 8},
      {"refcursor", PgOid::RefCursor, -1, Session{}, plain, fdtCursor, fdtCursor, 63, 0, 8},
      {"bool", PgOid::Bool, -1, Session{}, plain, fdtBoolean, fdtBoolean, 0, 0, 2},
      {"float4", PgOid::Float4, -1, Session{}, plain, fdtFloat, fdtPgFloat4, 0, 0, 8},
      {"bit(12)", PgOid::Bit, 12, Session{}, plain, fdtString, fdtPgBit, 12, 0, 13},
  };
  // Each case gets a new context and TPgSQLTypes, so no session switch leaks from one row into the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPgValueContext ctx;
    ctx.UseUnicode = c.session.unicode;
    ctx.EnableFMTBCD = c.session.fmtbcd;
    ctx.BCDPrecision = c.session.bcdPrecision;
    ctx.BCDScale = c.session.bcdScale;
    ctx.IntervalAsString = c.session.intervalAsString;
    ctx.EnableGeometrics = c.session.geometrics;
    ctx.EnablePgTimeStamps = c.session.pgTimeStamps;
    ctx.RedshiftConnection = c.session.redshift;
    TPgSQLTypes types(&ctx);
    TPgDetectedType t = types.Detect(c.oid, c.modifier, c.flags);
    EXPECT_EQ(t.DataType, c.type);
    EXPECT_EQ(t.SubDataType, c.subType);
    EXPECT_EQ(t.Length, c.length);
    EXPECT_EQ(t.Scale, c.scale);
    EXPECT_EQ(t.Size, c.size);
    // Among these rows only bpchar is expected to be marked fixed-length.
    EXPECT_EQ(t.Fixed, c.oid == PgOid::BpChar);
    // None of the table's types is an object type, so every row expects no object type.
    EXPECT_EQ(t.ObjectType, nullptr);
  }
}

// FieldsAsText alone turns an int4 into a memo. Adding UnknownAsString turns it into a string with
// an 8192-byte slot.
TEST(PgSQLTypes, FieldsAsTextAndCursorAsString) {
  TPgValueContext ctx;
  TPgSQLTypes types(&ctx);
  TPgDetectFlags f;
  f.FieldsAsText = true;
  EXPECT_EQ(types.Detect(PgOid::Int4, -1, f).DataType, fdtMemo);
  f.UnknownAsString = true;
  EXPECT_EQ(types.Detect(PgOid::Int4, -1, f).DataType, fdtString);  // only string sub types go to the heap
  EXPECT_EQ(types.Detect(PgOid::Int4, -1, f).Size, 8192);
  // A NUMERIC's text: precision, sign and point ("-12345678.90" in
  // numeric(10,2)), and never less than "-Infinity".
  EXPECT_EQ(types.Detect(PgOid::Numeric, Numeric(10, 2), f).Length, 12);
  EXPECT_EQ(types.Detect(PgOid::Numeric, Numeric(3, 5), f).Length, 9);   // -0.00123
  EXPECT_EQ(types.Detect(PgOid::Numeric, Numeric(2, -3), f).Length, 9);  // -99000
  // 12 digits plus sign and point give 14, which is above the floor of 9.
  EXPECT_EQ(types.Detect(PgOid::Numeric, Numeric(12, 4), f).Length, 14);
  TPgDetectFlags c;
  c.CursorAsString = true;
  // CursorAsString turns a refcursor into a plain string but keeps the length of 63 that the table
  // shows for refcursor.
  TPgDetectedType t = types.Detect(PgOid::RefCursor, -1, c);
  EXPECT_EQ(t.DataType, fdtString);
  EXPECT_EQ(t.Length, 63);
}

TEST(PgSQLTypes, MapsOidsAndParameterTypes) {
  EXPECT_EQ(TPgSQLTypes::GetInternalType(PgOid::Text), fdtMemo);
  EXPECT_EQ(TPgSQLTypes::GetInternalType(PgOid::Money), fdtCurrency);
  EXPECT_EQ(TPgSQLTypes::GetInternalType(PgOid::Json), fdtUnknown);
  // A non-null sentinel lets the test see that GetInternalType writes nullptr through its out
  // parameter.
  TObjectType* ot = reinterpret_cast<TObjectType*>(1);
  EXPECT_EQ(TPgSQLTypes::GetInternalType(PgOid::Void, ot), fdtPgVoid);
  EXPECT_EQ(ot, nullptr);
  struct {
    uint16_t type, sub;
    int32_t oid;
  } params[] = {{fdtString, 0, PgOid::VarChar},     {fdtInt32, fdtPgOID, PgOid::Oid},
                {fdtInt32, 0, PgOid::Int4},         {fdtInt8, 0, PgOid::Int2},
                {fdtUInt32, 0, PgOid::Int8},        {fdtTime, fdtPgTimeTZ, PgOid::TimeTZ},
                {fdtDateTime, 0, PgOid::Timestamp}, {fdtDateTime, fdtPgTimeStampTZ, PgOid::TimestampTZ},
                {fdtFMTBCD, 0, PgOid::Numeric},     {fdtPgBox, 0, PgOid::Box},
                {fdtPgFloat4, 0, PgOid::VarChar},   {fdtWideMemo, 0, PgOid::Text},
                {fdtPgLargeObject, 0, PgOid::Oid},  {fdtCursor, 0, PgOid::RefCursor},
                {fdtUInt64, 0, PgOid::VarChar},     {fdtGuid, 0, PgOid::Uuid}};
  // Streaming p.type names the failing row, since the loop has no SCOPED_TRACE.
  for (auto& p : params) EXPECT_EQ(TPgSQLTypes::DataTypeToOID(p.type, p.sub), p.oid) << p.type;
}

TEST(PgSQLTypes, DecodesModifiers) {
  TPgValueContext ctx;
  // With 3 bytes per character, varchar lengths are multiplied: Varchar(10) decodes to 10 * 3 =
  // 30.
  ctx.CharLength = 3;
  TPgSQLTypes types(&ctx);
  int32_t len, scale;
  types.DecodeTypeLength(PgOid::VarChar, Varchar(10), len, scale);
  EXPECT_EQ(len, 30);  // bytes of the client character set
  // A varbit modifier carries no length header, so 7 decodes to 7.
  types.DecodeTypeLength(PgOid::VarBit, 7, len, scale);
  EXPECT_EQ(len, 7);
  types.DecodeTypeLength(PgOid::Numeric, Numeric(38, 10), len, scale);
  EXPECT_EQ(len, 38);
  EXPECT_EQ(scale, 10);
  // A timetz modifier of 0 is expected to decode to a scale of -6.
  types.DecodeTypeLength(PgOid::TimeTZ, 0, len, scale);
  EXPECT_EQ(scale, -6);
  // Int4 has no modifier, so 77 is ignored and both outputs are cleared to zero.
  types.DecodeTypeLength(PgOid::Int4, 77, len, scale);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(scale, 0);
  // SignedScale reads a 16-bit scale field as signed, so the bit pattern of -3 comes back as -3
  // and not 65533.
  EXPECT_EQ(SignedScale(uint16_t(int16_t(-3))), -3);
}

// The modifier comes from the server's row description: one no server sends
// (below the length header, negative, or huge) must not give a negative
// length, whose slot size would lay the next field over this one or before
// the record.
TEST(PgSQLTypes, ModifiersNoServerSendsGiveNoNegativeSlot) {
  TPgValueContext ctx;
  // At 4 bytes per character the multiplied lengths are as large as they get, so an overflow from
  // a huge modifier is most likely to show up here.
  ctx.CharLength = 4;
  for (bool unicode : {false, true}) {
    ctx.UseUnicode = unicode;
    TPgSQLTypes types(&ctx);
    for (int32_t oid : {PgOid::VarChar, PgOid::BpChar, PgOid::Bit, PgOid::VarBit, PgOid::Numeric, PgOid::Timestamp}) {
      // 0 to 3 fall below the 4-byte header, 4 is exactly the header with no characters, -2 and -5
      // are negative but not the usual -1, and the int32 limits and 600000000 stress
      // multiplication and shifting.
      for (int32_t modifier : {0, 1, 2, 3, 4, -2, -5, std::numeric_limits<int32_t>::min(),
                               std::numeric_limits<int32_t>::max(), 600000000}) {
        for (bool flat : {false, true}) {
          TPgDetectFlags f;
          f.FlatBuffers = flat;
          // UnknownAsString gives modifier-less string types a fixed length, so this path's sizing
          // is checked as well.
          f.UnknownAsString = true;
          TPgDetectedType t = types.Detect(oid, modifier, f);
          EXPECT_GE(t.Length, 0) << oid << " " << modifier;
          // The slot must be at least the buffer size the data class gives the detected type at
          // length zero, so no modifier can shrink a field below its minimum.
          EXPECT_GE(t.Size, TDataClass::Instance().GetBufferSize(t.DataType, 0)) << oid << " " << modifier;
        }
      }
    }
  }
}
