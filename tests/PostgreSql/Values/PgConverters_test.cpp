// The two converters on byte vectors: every reader consumes exactly its
// value's bytes, also when it refuses the value and whatever the data type;
// the writers' forms; the coercions of parameter values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "Common/RowStore/MemBlob.h"
#include "Platform/DateUtils.h"
#include "PostgreSql/Values/PgBinaryConverter.h"
#include "PostgreSql/Values/PgCursorValue.h"
#include "PostgreSql/Values/PgDateTime.h"
#include "PostgreSql/Values/PgInterval.h"
#include "PostgreSql/Values/PgLargeObject.h"
#include "PostgreSql/Values/PgSQLTypes.h"
#include "PostgreSql/Values/PgTextConverter.h"
#include "PostgreSql/Values/PgValueContext.h"
#include "support/PgValueKit.h"

using namespace kw;
using namespace kwtest;

namespace {

// A slot fit for the data type: an object for BLOB, large-object and cursor
// kinds, a guarded buffer for the rest.
class AnySlot {
public:
  // The guard buffer holds at least 8 bytes so a handle pointer fits; for object kinds the object
  // is created here and its handle is copied into the buffer's first bytes, which is how the
  // readers reach it through Data().
  AnySlot(uint16_t type, int32_t size, TPgValueContext* ctx) : FGuard(std::max(size, 8), true) {
    if (type == fdtBlob || type == fdtMemo || type == fdtWideMemo)
      FObject = new TCompressedBlob(type == fdtWideMemo);
    else if (type == fdtPgLargeObject)
      FObject = new TPgSQLLargeObject(ctx);
    else if (type == fdtCursor)
      FObject = new TPgRefCursor();
    if (FObject) {
      void* h = FObject->GetGCHandle();
      std::memcpy(FGuard.Data(), &h, sizeof h);
    }
  }
  ~AnySlot() { TSharedObject::Free(FObject); }
  void* Data() { return FGuard.Data(); }
  int32_t Size() const { return FGuard.Size(); }
  bool Intact() const { return FGuard.GuardsIntact(); }
  TSharedObject* Object() const { return FObject; }
  GuardedSlot& Guard() { return FGuard; }

private:
  GuardedSlot FGuard;
  TSharedObject* FObject = nullptr;
};

// Most significant byte first: Be32(7) gives 00 00 00 07 and Be32(-1) gives ff ff ff ff.
std::string Be32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(uint32_t(v) >> (24 - 8 * i));
  return s;
}
std::string Be64(int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = char(uint64_t(v) >> (56 - 8 * i));
  return s;
}
// The double's bit pattern in the same byte order, the binary wire form of float8.
std::string BeDouble(double d) {
  int64_t bits;
  std::memcpy(&bits, &d, 8);
  return Be64(bits);
}

// The bytes a writer puts into a Bind message (length included).
std::string Written(const Variant& v, uint16_t type, uint16_t sub, const TPgValueContext& ctx) {
  // A fresh stream per call, so the write buffer holds only this value: a 4-byte length, then the
  // bytes.
  TPgSQLNet net;
  TPgBinaryConverter::WriteValue(v, net, type, sub, ctx);
  const TBytes& w = net.WriteBuffer();
  return std::string(w.begin(), w.end());
}

}  // namespace

// Whatever the data type and whatever the bytes, both readers consume the
// value exactly (the row stream never falls out of step), refused or not,
// and never write outside the slot; values split over many receives too.
TEST(PgConverters, EveryReaderConsumesExactlyItsValue) {
  TPgValueContext ctx;
  // One sample of each shape: empty, one byte, short and long integers, bytea hex text, numeric
  // text and its binary form, jsonb, a timestamp text, 300 bytes of 0xff, a uuid and 16
  // backslashes.
  const std::string values[] = {"",
                                "t",
                                std::string("\x00\x2a", 2),
                                Be32(7),
                                Be64(86401000000),
                                "\\x41ff",
                                "12345.678",
                                std::string("\x00\x01\x00\x00\x00\x00\x00\x00\x00\x2a", 10),
                                std::string("\x01{\"a\":1}"),
                                "2024-02-29 13:45:00.5+02",
                                std::string(300, '\xff'),
                                "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
                                std::string(16, '\x5c')};
  const uint16_t subs[] = {0,           fdtPgNumeric,     fdtPgFloat4, fdtInt64, fdtPgJsonb,
                           fdtPgTimeTZ, fdtPgTimeStampTZ, fdtPgChar,   fdtPgOID};
  int refused = 0, taken = 0;
  // Every type code up to fdtPgJsonb is tried, including codes that make no sense for the data,
  // against every subtype and sample.
  for (uint16_t type = 0; type <= fdtPgJsonb; ++type) {
    for (uint16_t sub : subs) {
      for (const std::string& v : values) {
        for (size_t chunk : {size_t(0), size_t(1)}) {
          for (bool binary : {false, true}) {
            // The buffer size comes from the data class for this type with a size argument of 20,
            // so each slot is sized as the type requires.
            int32_t size = TDataClass::Instance().GetBufferSize(type, 20);
            AnySlot slot(type, size, &ctx);
            ValueRead r = ReadBounded(
                v,
                [&](TPgSQLNet& s, int32_t n) {
                  if (binary)
                    TPgBinaryConverter::ReadValue(s, n, slot.Data(), slot.Size(), type, sub, true, ctx);
                  else
                    TPgTextConverter::ReadValue(s, n, slot.Data(), slot.Size(), type, sub, true, ctx);
                },
                chunk);
            // The value must be consumed to its last byte even when it is refused, or the next
            // column would start in the wrong place.
            ASSERT_EQ(r.consumed, int64_t(v.size()))
                << "type " << type << " sub " << sub << (binary ? " binary " : " text ") << Hex(v) << ": " << r.error;
            ASSERT_TRUE(slot.Intact()) << "type " << type << " sub " << sub << " " << Hex(v);
            // An error text starting with "std:" fails the test: refusals must be the library's
            // own exceptions.
            ASSERT_EQ(r.error.rfind("std:", 0), std::string::npos) << r.error;  // only the library's errors
            (r.error.empty() ? taken : refused)++;
          }
        }
      }
    }
  }
  // Both thresholds show the loops go through the accepting and the refusing paths alike.
  EXPECT_GT(taken, 1000);
  EXPECT_GT(refused, 1000);
}

TEST(PgConverters, BinaryReaders) {
  TPgValueContext ctx;
  auto read = [&](const std::string& v, uint16_t type, uint16_t sub, GuardedSlot& slot) {
    return ReadBounded(v, [&](TPgSQLNet& s, int32_t n) {
      TPgBinaryConverter::ReadValue(s, n, slot.Data(), slot.Size(), type, sub, false, ctx);
    });
  };
  GuardedSlot d(8, true);
  // The server's day 0 reads as day 36526 of the record; the writer test maps 2000-01-02 00:00:01
  // to 86401000000 µs, so that day is 2000-01-01.
  read(Be32(0), fdtDate, 0, d);
  EXPECT_EQ(d.As<double>(), 36526.0);
  // The infinities: the record's first and last day, and its first and last
  // timestamp.
  read(Be32(std::numeric_limits<int32_t>::min()), fdtDate, 0, d);
  EXPECT_EQ(d.As<double>(), EncodeDate(1, 1, 1));
  read(Be32(std::numeric_limits<int32_t>::max()), fdtDate, 0, d);
  EXPECT_EQ(d.As<double>(), EncodeDate(9999, 12, 31));
  read(Be64(std::numeric_limits<int64_t>::max()), fdtDateTime, 0, d);
  EXPECT_EQ(d.As<double>(), EncodeDate(9999, 12, 31) + EncodeTime(23, 59, 59, 999));
  read(Be64(std::numeric_limits<int64_t>::min()), fdtDateTime, fdtPgTimeStampTZ, d);
  EXPECT_EQ(d.As<double>(), EncodeDate(1, 1, 1));
  // One day plus one second of ticks: 36527 + 1/86400.
  read(Be64(PgTicksPerDay + PgTicksPerSecond), fdtDateTime, 0, d);
  EXPECT_DOUBLE_EQ(d.As<double>(), 36527.0 + 1.0 / 86400);
  // Float date/times (servers built without integer_datetimes).
  ctx.IntegerDateTimes = false;
  // In the float form the same instant is 86401.0 seconds.
  read(BeDouble(86401.0), fdtDateTime, 0, d);
  EXPECT_DOUBLE_EQ(d.As<double>(), 36527.0 + 1.0 / 86400);
  read(BeDouble(-std::numeric_limits<double>::infinity()), fdtDateTime, 0, d);
  EXPECT_EQ(d.As<double>(), EncodeDate(1, 1, 1));
  // 43200 seconds is half a day, 0.5.
  read(BeDouble(43200.0), fdtTime, 0, d);
  EXPECT_EQ(d.As<double>(), 0.5);
  ctx.IntegerDateTimes = true;
  // A time with zone is 8 bytes of time and 4 bytes of offset; the offset -19800 does not shift
  // the value, which stays 0.5.
  read(Be64(43200000000) + Be32(-19800), fdtTime, fdtPgTimeTZ, d);
  EXPECT_EQ(d.As<double>(), 0.5);
  // Times outside 00:00:00 ... 24:00:00 and timestamps outside the server's
  // range (4714-11-24 BC ... 294276-12-31) no server sends: refused with the
  // range error, never wrapped around or overflowed, in both wire forms.
  const std::string range = "Value is either too large or too small for PgTimeStamp";
  // Each row sets which date/time form the context expects, since the same 8 bytes mean ticks in
  // one and seconds in the other.
  struct {
    std::string bytes;
    uint16_t type, sub;
    bool integer;
  } refused[] = {{Be64(-1), fdtTime, 0, true},
                 {Be64(PgTicksPerDay + 1), fdtTime, 0, true},
                 {Be64(std::numeric_limits<int64_t>::max()), fdtTime, 0, true},
                 {Be64(std::numeric_limits<int64_t>::min()), fdtTime, 0, true},
                 {Be64(-1) + Be32(0), fdtTime, fdtPgTimeTZ, true},
                 {Be64(std::numeric_limits<int64_t>::max()) + Be32(0), fdtTime, fdtPgTimeTZ, true},
                 {BeDouble(-0.000001), fdtTime, 0, false},
                 {BeDouble(86400.000001), fdtTime, 0, false},
                 {BeDouble(std::nan("")), fdtTime, 0, false},
                 {BeDouble(-std::numeric_limits<double>::infinity()) + Be32(0), fdtTime, fdtPgTimeTZ, false},
                 {Be64(std::numeric_limits<int64_t>::min() + 1), fdtDateTime, 0, true},
                 {Be64(std::numeric_limits<int64_t>::min() + 1), fdtDateTime, fdtPgTimeStampTZ, true},
                 {Be64(std::numeric_limits<int64_t>::max() - 1), fdtDateTime, 0, true},
                 {Be64(PgMinTimeStampTicks - 1), fdtDateTime, 0, true},
                 {Be64(PgEndTimeStampTicks), fdtDateTime, 0, true},
                 {BeDouble(std::nan("")), fdtDateTime, 0, false},
                 {BeDouble(-1e300), fdtDateTime, 0, false},
                 {BeDouble(9.3e12), fdtDateTime, fdtPgTimeStampTZ, false}};
  for (auto& c : refused) {
    ctx.IntegerDateTimes = c.integer;
    EXPECT_EQ(read(c.bytes, c.type, c.sub, d).error, range) << Hex(c.bytes) << " type " << c.type << " sub " << c.sub;
  }
  ctx.IntegerDateTimes = true;
  read(Be64(0), fdtTime, 0, d);  // the edges themselves are read
  EXPECT_EQ(d.As<double>(), 0.0);
  // 24:00:00 becomes the day's last millisecond, 86399999 of 86400000, not the next day.
  read(Be64(PgTicksPerDay), fdtTime, 0, d);  // 24:00:00: the record's last time of day
  EXPECT_EQ(d.As<double>(), 86399999.0 / 86400000.0);
  // money before 8.3 is 4 bytes
  ctx.MajorServerVersion = 8;
  ctx.MinorServerVersion = 2;
  read(Be32(-123456), fdtCurrency, 0, d);
  EXPECT_EQ(d.As<double>(), -1234.56);
  ctx.MinorServerVersion = 3;
  read(Be64(-123456), fdtCurrency, 0, d);
  EXPECT_EQ(d.As<double>(), -1234.56);
  GuardedSlot i(4, true);
  std::string n42("\x00\x01\x00\x00\x00\x00\x00\x00\x00\x2a", 10);
  EXPECT_EQ(read(n42, fdtInt32, fdtPgNumeric, i).error, "");
  EXPECT_EQ(i.As<int32_t>(), 42);
  // A 2-byte value fills the 4-byte slot, as 43.
  EXPECT_EQ(read(std::string("\x00\x2b", 2), fdtInt32, 0, i).error, "");  // integers are read by their size
  EXPECT_EQ(i.As<int32_t>(), 43);
  // 2^40 does not fit 32 bits and is refused, not cut.
  EXPECT_NE(read(Be64(1LL << 40), fdtInt32, 0, i).error, "");  // does not fit
  GuardedSlot b(2, true);
  read("\x01", fdtBoolean, 0, b);
  EXPECT_EQ(b.As<uint16_t>(), 1);
  // A boolean of two bytes is refused.
  EXPECT_NE(read(std::string("\x01\x00", 2), fdtBoolean, 0, b).error, "");
}

TEST(PgConverters, TextReaders) {
  TPgValueContext ctx;
  auto read = [&](const std::string& v, uint16_t type, uint16_t sub, GuardedSlot& slot) {
    return ReadBounded(v, [&](TPgSQLNet& s, int32_t n) {
      TPgTextConverter::ReadValue(s, n, slot.Data(), slot.Size(), type, sub, true, ctx);
    });
  };
  GuardedSlot d(8, true);
  // Currency sign, group separator and parentheses are understood: "($5.00)" is -5.
  read("-$1,234.56", fdtCurrency, 0, d);
  EXPECT_EQ(d.As<double>(), -1234.56);
  read("($5.00)", fdtCurrency, 0, d);
  EXPECT_EQ(d.As<double>(), -5.0);
  GuardedSlot b(2, true);
  read("t", fdtBoolean, 0, b);
  EXPECT_EQ(b.As<uint16_t>(), 1);
  read("f", fdtBoolean, 0, b);
  EXPECT_EQ(b.As<uint16_t>(), 0);
  // After "x" is refused the slot still holds the 1 written before.
  read("t", fdtBoolean, 0, b);
  EXPECT_NE(read("x", fdtBoolean, 0, b).error, "");  // not read as false
  EXPECT_EQ(b.As<uint16_t>(), 1);
  GuardedSlot w(10, true);
  // The fixed-length char value loses its trailing blanks.
  read("ab  ", fdtWideString, fdtFixedChar, w);
  EXPECT_EQ(w.Wide(), u"ab");
  // 39 bytes: 36 uuid characters, two braces and a terminator; the longer value below must be
  // refused without touching the guards.
  GuardedSlot g(39, true);
  ctx.UuidWithBraces = true;
  read("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", fdtGuid, fdtGuid, g);
  EXPECT_EQ(g.Ansi(), "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}");
  EXPECT_NE(read("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11-00", fdtGuid, fdtGuid, g).error, "");
  EXPECT_TRUE(g.GuardsIntact());
  GuardedSlot i(4, true);
  // With the oid subtype values above the int32 maximum are kept as their 32 bits; without it they
  // are refused.
  read("4000000000", fdtInt32, fdtPgOID, i);  // an oid keeps its 32 bits
  EXPECT_EQ(i.As<int32_t>(), int32_t(4000000000u));
  EXPECT_NE(read("4000000000", fdtInt32, 0, i).error, "");
  {
    AnySlot lo(fdtPgLargeObject, 8, &ctx);
    auto readOid = [&](const std::string& v) {
      return ReadBounded(v, [&](TPgSQLNet& s, int32_t n) {
        TPgTextConverter::ReadValue(s, n, lo.Data(), lo.Size(), fdtPgLargeObject, fdtPgOID, false, ctx);
      });
    };
    EXPECT_EQ(readOid("4294967295").error, "");
    // 4294967295 is all 32 bits set, which reads back as -1.
    EXPECT_EQ(static_cast<TPgSQLLargeObject*>(lo.Object())->OID(), -1);
    // Values out of the oid range are refused and leave the OID read before, -1.
    EXPECT_NE(readOid("4294967296").error, "");  // not cut to its low 32 bits
    EXPECT_NE(readOid("-5").error, "");
    EXPECT_EQ(static_cast<TPgSQLLargeObject*>(lo.Object())->OID(), -1);
  }
  // A fractional numeric for an int32 slot is refused with this message.
  EXPECT_EQ(read("0.5", fdtInt32, fdtPgNumeric, i).error, "Invalid class typecast");
  GuardedSlot f(8, true);
  // With the float4 subtype the text is first rounded to single precision, so 0.1 becomes
  // double(0.1f).
  read("0.1", fdtFloat, fdtPgFloat4, f);
  EXPECT_EQ(f.As<double>(), double(0.1f));
}

TEST(PgConverters, MemoAndBlobReaders) {
  TPgValueContext ctx;
  // The 8-byte slot holds only the object's handle; the result pairs the error text with the
  // blob's content, a wide blob turned into UTF-8.
  auto memo = [&](const std::string& v, uint16_t type, uint16_t sub, bool binary) {
    AnySlot slot(type, 8, &ctx);
    ValueRead r = ReadBounded(v, [&](TPgSQLNet& s, int32_t n) {
      if (binary)
        TPgBinaryConverter::ReadValue(s, n, slot.Data(), 8, type, sub, false, ctx);
      else
        TPgTextConverter::ReadValue(s, n, slot.Data(), 8, type, sub, false, ctx);
    });
    auto* blob = static_cast<TBlob*>(slot.Object());
    return std::make_pair(r.error, blob->IsUnicode() ? Utf16ToUtf8(blob->GetAsWideString()) : blob->GetAsAnsiString());
  };
  // Binary jsonb begins with a version byte, 1; a value of that byte alone is an empty text.
  EXPECT_EQ(memo("\x01", fdtMemo, fdtPgJsonb, true), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(memo("\x01{\"a\":1}", fdtWideMemo, fdtPgJsonb, true),
            std::make_pair(std::string(), std::string("{\"a\":1}")));
  // Any other version is refused with its number.
  EXPECT_EQ(memo("\x02{}", fdtMemo, fdtPgJsonb, true).first, "Unsupported jsonb version number 2");
  // UTF-8 text read into a wide memo comes back as the same bytes.
  EXPECT_EQ(memo("caf\xc3\xa9", fdtWideMemo, 0, false).second, "caf\xc3\xa9");
  // Bytea text in hex form: "\x" followed by two digits per byte.
  EXPECT_EQ(memo("\\x00ff", fdtBlob, 0, false).second, std::string("\x00\xff", 2));
  EXPECT_EQ(memo("\\000\\\\x", fdtBlob, 0, false).second, std::string("\x00\\x", 3));
  EXPECT_EQ(memo("\\x", fdtBlob, 0, false).second, "");
  // An odd count of hex digits is refused.
  EXPECT_EQ(memo("\\x0", fdtBlob, 0, false).first, "Invalid bytea value");
  // Refused while decoding, after the piece was taken: the piece goes too.
  EXPECT_EQ(memo("\\x4g", fdtBlob, 0, false), std::make_pair(std::string("Invalid bytea value"), std::string()));
  // "\9" is no valid escape: the error is raised and the blob is left empty.
  EXPECT_EQ(memo("ab\\9zz", fdtBlob, 0, false), std::make_pair(std::string("Invalid bytea value"), std::string()));
  // Binary bytea is taken as raw bytes; a backslash is not special there.
  EXPECT_EQ(memo(std::string("\x00\x5c", 2), fdtBlob, 0, true).second, std::string("\x00\x5c", 2));
}

TEST(PgConverters, Writers) {
  TPgValueContext ctx;
  // Null is the length -1 with no bytes; a cursor is written as null as well, even with a value of
  // 1.
  EXPECT_EQ(Hex(Written(Variant::Null(), fdtInt32, 0, ctx)), "ffffffff");
  EXPECT_EQ(Hex(Written(Variant(int32_t(1)), fdtCursor, 0, ctx)), "ffffffff");
  EXPECT_EQ(Hex(Written(Variant(int32_t(7)), fdtInt32, 0, ctx)), "0000000400000007");
  // Jsonb goes out with the version byte 1 in front and the length counts it: 7 characters give 8,
  // "42" gives 3, an empty text 1.
  EXPECT_EQ(Written(Variant(u"{\"a\":1}"), fdtWideMemo, fdtPgJsonb, ctx), Be32(8) + "\x01{\"a\":1}");
  EXPECT_EQ(Written(Variant(u"42"), fdtWideMemo, fdtPgJsonb, ctx), Be32(3) +
                                                                       "\x01"
                                                                       "42");
  EXPECT_EQ(Written(Variant(u""), fdtMemo, fdtPgJsonb, ctx), Be32(1) + "\x01");
  // Bytes that already start with the version byte are written unchanged, length 3, with no second
  // version byte.
  EXPECT_EQ(Written(Variant::FromBytes({1, '[', ']'}), fdtBlob, fdtPgJsonb, ctx), Be32(3) + "\x01[]");
  // A timestamp in the server's microseconds, its infinity and the end of
  // its range; a day beyond that is refused.
  auto stamp = [](int32_t days, int64_t ticks) {
    TSharedRef<TPgTimeStamp> ts(new TPgTimeStamp());
    ts->SetDays(days);
    ts->SetTicks(ticks);
    return ts;
  };
  // The day on which the server's range ends; "last" is its final tick and "beyond" the first tick
  // after it.
  const int32_t endDays = int32_t(PgEndTimeStampTicks / PgTicksPerDay);
  const Variant second = Variant::FromDate(EncodeDate(2000, 1, 2) + EncodeTime(0, 0, 1, 0));
  TSharedRef<TPgTimeStamp> infinity = stamp(0, PgInfinityTicks), last = stamp(endDays - 1, PgTicksPerDay - 1),
                           beyond = stamp(endDays, 0), far = stamp(std::numeric_limits<int32_t>::max() - 1, 0);
  // 2000-01-02 00:00:01 is one day and one second after the server's zero: 86400000000 + 1000000 =
  // 86401000000 µs.
  EXPECT_EQ(Written(second, fdtDateTime, 0, ctx), Be32(8) + Be64(86401000000));
  EXPECT_EQ(Written(infinity->ToVariant(), fdtDateTime, 0, ctx), Be32(8) + Be64(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(Written(last->ToVariant(), fdtDateTime, 0, ctx), Be32(8) + Be64(9223371331199999999));
  EXPECT_THROW(Written(beyond->ToVariant(), fdtDateTime, 0, ctx), EConvertError);
  EXPECT_THROW(Written(far->ToVariant(), fdtDateTime, 0, ctx), EConvertError);
  // A date-time text goes in text form, as written: the server reads it
  // (and refuses what it refuses).
  EXPECT_EQ(Written(Variant(u"294276-12-31 23:00:00-05"), fdtDateTime, fdtPgTimeStampTZ, ctx),
            Be32(24) + "294276-12-31 23:00:00-05");
  // Every date/time type sends a text unchanged, even one the client could not parse, leaving the
  // parsing to the server.
  for (uint16_t type : {fdtDate, fdtTime, fdtDateTime, fdtPgDate, fdtPgTime, fdtPgTimeTZ, fdtPgTimeStamp,
                        fdtPgTimeStampTZ, fdtSQLTimeStamp, fdtSQLTimeStampOffset})
    EXPECT_EQ(Written(Variant(u"24:00 epoch"), type, 0, ctx), Be32(11) + "24:00 epoch") << type;
  // An interval goes in text form: a text as written, for the server to
  // read; an interval object in the server's form.
  EXPECT_EQ(Written(Variant(u"10 ms"), fdtPgInterval, 0, ctx), Be32(5) + "10 ms");
  TSharedRef<TPgInterval> iv(new TPgInterval());
  // The output shows the fields: 1 month, 2 days, 3 seconds and 500000 µs, written as
  // "00:00:03.5".
  iv->EncodeInterval(0, 1, 2, 0, 0, 3, 500000);
  EXPECT_EQ(Written(iv->ToVariant(), fdtPgInterval, 0, ctx), Be32(24) + "1 mons 2 days 00:00:03.5");
  iv->EncodeInterval(0, 0, 0, 0, 0, 0, 0);
  // An all-zero interval is written as "0".
  EXPECT_EQ(Written(iv->ToVariant(), fdtPgInterval, 0, ctx), Be32(1) + "0");
  EXPECT_EQ(ErrorOf([&] { Written(Variant(1.5), fdtPgInterval, 0, ctx); }), "Cannot convert type");
  // Half a cent away from zero, as the server reads a money text.
  EXPECT_EQ(Written(Variant::FromCurrency(123450), fdtCurrency, 0, ctx), Be32(8) + Be64(1235));
  EXPECT_EQ(Written(Variant::FromCurrency(-123450), fdtCurrency, 0, ctx), Be32(8) + Be64(-1235));
  EXPECT_EQ(Written(Variant::FromCurrency(123550), fdtCurrency, 0, ctx), Be32(8) + Be64(1236));
  // In the float form the second is written as 86401.0 seconds and infinity as the double's
  // infinity.
  ctx.IntegerDateTimes = false;
  EXPECT_EQ(Written(second, fdtDateTime, 0, ctx), Be32(8) + BeDouble(86401.0));
  EXPECT_EQ(Written(infinity->ToVariant(), fdtDateTime, 0, ctx),
            Be32(8) + BeDouble(std::numeric_limits<double>::infinity()));
  ctx.MajorServerVersion = 8;
  ctx.MinorServerVersion = 2;
  // At 8.2 money is written in 4 bytes.
  EXPECT_EQ(Written(Variant::FromCurrency(123450), fdtCurrency, 0, ctx), Be32(4) + Be32(1235));
  // A point text is refused on the client, and 70000 exceeds int16's 32767.
  EXPECT_THROW(Written(Variant(u"(1,2)"), fdtPgPoint, 0, ctx), EConvertError);
  EXPECT_THROW(Written(Variant(int32_t(70000)), fdtInt16, 0, ctx), ERangeError);
}

TEST(PgConverters, Coercions) {
  bool needFree = false;
  // A date makes a new object, so needFree is set and the caller frees it; 2024-02-29 is 8825 days
  // after 2000-01-01.
  TCustomPgTimeStamp* d = TPgBufferConverter::VarToPgDate(Variant::FromDate(EncodeDate(2024, 2, 29)), needFree);
  EXPECT_TRUE(needFree);
  EXPECT_EQ(d->Days(), 8825);
  TSharedObject::Free(d);
  // A text is not read here: it goes to the server as written.
  EXPECT_EQ(ErrorOf([&] { TPgBufferConverter::VarToPgDate(Variant(u"2024-02-29"), needFree); }), "Cannot convert type");
  TSharedRef<TPgTimeStamp> ts(new TPgTimeStamp());
  // A variant that already holds a timestamp object gives back that same object with needFree
  // false, so it must not be freed here.
  EXPECT_EQ(TPgBufferConverter::VarToPgDate(ts->ToVariant(), needFree), ts.Get());
  EXPECT_FALSE(needFree);
  // 0.25 of a day is 6 hours in ticks; a plain date has no time zone, so the stored offset is 0.
  TCustomPgTimeStamp* t = TPgBufferConverter::VarToPgTime(Variant::FromDate(0.25), false, needFree);
  EXPECT_EQ(t->Ticks(), 6 * 3600 * PgTicksPerSecond);
  EXPECT_EQ(static_cast<TPgTime*>(t)->StoredTimeZoneOffset(), 0);
  EXPECT_FALSE(t->HasTimeZone());
  TSharedObject::Free(t);
  // 36526.0 is the server's day zero, every field keeps its initial value, and the stamp stays
  // null.
  TCustomPgTimeStamp* zero = TPgBufferConverter::VarToPgTimeStamp(Variant::FromDate(36526.0), needFree);
  EXPECT_TRUE(zero->IsNull());  // fields equal to the initial ones leave it null
  TSharedObject::Free(zero);
  EXPECT_EQ(ErrorOf([] { TPgBufferConverter::IntervalToText(Variant(1.5)); }), "Cannot convert type");
  EXPECT_EQ(TPgBufferConverter::VarToOID(Variant(int32_t(12345))), 12345);
  EXPECT_EQ(ErrorOf([&] { TPgBufferConverter::VarToOID(ts->ToVariant()); }), "Cannot convert type");
  // A cursor can fetch only once it has been assigned a portal name, and VarToCursor returns that
  // name.
  TSharedRef<TPgRefCursor> c(new TPgRefCursor());
  EXPECT_FALSE(c->CanFetch());
  c->Assign(nullptr, u"portal_1");
  EXPECT_TRUE(c->CanFetch());
  EXPECT_EQ(TPgBufferConverter::VarToCursor(c->ToVariant()), u"portal_1");
  TBcd b;
  // 0.1 becomes the decimal "0.1", not its binary expansion; a boolean is refused.
  TPgBufferConverter::VarToFmtBcd(Variant(0.1), b);
  EXPECT_EQ(BcdToStr(b), u"0.1");
  TPgBufferConverter::VarToFmtBcd(Variant(int64_t(-9000000000)), b);
  EXPECT_EQ(BcdToStr(b), u"-9000000000");
  EXPECT_THROW(TPgBufferConverter::VarToFmtBcd(Variant(true), b), EConvertError);
}
