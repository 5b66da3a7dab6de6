// Both value roads against the server: every type the mapping knows, with
// the edge values of each family, read on the simple-query road (text) and
// on the extended road (binary). The two roads must give the same slot, and
// the slot must hold what an independent oracle computes from the server's
// own text of the value (strtod, the server's date arithmetic, glibc's zone
// rules, hex dumps).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <ctime>
#include <string>
#include <vector>

#include "Platform/DateUtils.h"
#include "Platform/FMTBcd.h"
#include "Common/Provider/CRProps.h"
#include "Common/RowStore/MemConvert.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"
#include "PostgreSql/Values/PgDateTime.h"
#include "support/PgProtocolKit.h"
#include "support/PgProviderKit.h"
#include "support/PgTestEnv.h"
#include "support/PgValueKit.h"
#include "support/PgValueRoads.h"

using namespace kw;
using namespace kwtest;

namespace {

class Roads : public PgSessionTest {
protected:
  // The server's text of an expression.
  std::string ServerText(const std::string& expr) {
    RoadValue v = roads->Text(Utf8ToUtf16("SELECT (" + expr + ")::text"));
    EXPECT_TRUE(v.Ok()) << v.error;
    return v.isNull ? "<null>" : v.AsUtf8();
  }
  // Both roads for "SELECT expr"; they must agree.
  std::pair<RoadValue, RoadValue> Both(const std::string& expr) {
    UString sql = Utf8ToUtf16("SELECT " + expr);
    RoadValue t = roads->Text(sql), b = roads->Binary(sql);
    EXPECT_TRUE(SameOutcome(t, b)) << expr << "\n text:   " << t.Describe() << "\n binary: " << b.Describe();
    EXPECT_TRUE(t.guardsIntact && b.guardsIntact) << expr;
    return {t, b};
  }
};

}  // namespace

namespace {

// The record's date-time value of a day number since 1899-12-30 and the
// microseconds of the day, cut to the millisecond (the record counts
// milliseconds); the fraction counts forward before 1899-12-30 too.
double RecordValue(int64_t day, int64_t micros) {
  const double fraction = double(micros / 1000) / 86400000.0;
  return day < 0 ? double(day) - fraction : double(day) + fraction;
}

// The microseconds of the server's text of seconds ("86399.999999").
int64_t MicrosOf(const std::string& seconds) { return std::llround(std::strtod(seconds.c_str(), nullptr) * 1e6); }

// The local wall time of a UTC instant by glibc's zone rules.
double LocalRecordOfEpoch(long double epochSeconds) {
  long double whole = std::floor(epochSeconds);
  std::time_t t = std::time_t(whole);
  std::tm tm{};
  localtime_r(&t, &tm);
  const int64_t local = int64_t(whole) + tm.tm_gmtoff;
  const int64_t days = int64_t(std::floor(local / 86400.0L));
  const int64_t micros = (local - days * 86400) * 1000000 + std::llround((epochSeconds - whole) * 1e6L);
  return RecordValue(days + 25569, micros);  // 1970-01-01 is day 25569
}

}  // namespace

TEST_F(Roads, Integers) {
  ctx.EnableFMTBCD = true;  // int8 stays an integer
  for (const char* e :
       {"(-32768)::int2", "32767::int2", "0::int2", "(-2147483648)::int4", "2147483647::int4", "(-1)::int4",
        "(-9223372036854775808)::int8", "9223372036854775807::int8", "9007199254740993::int8", "NULL::int4"}) {
    auto [t, b] = Both(e);
    if (t.isNull) continue;
    EXPECT_EQ(t.AsInt64(), std::strtoll(ServerText(e).c_str(), nullptr, 10)) << e;
  }
}

TEST_F(Roads, Int8AsFloatWithoutFMTBCD) {
  for (const char* e : {"9007199254740993::int8", "(-9223372036854775808)::int8", "123::int8"}) {
    auto [t, b] = Both(e);
    EXPECT_EQ(t.type.DataType, fdtFloat);
    EXPECT_EQ(t.AsDouble(), double(std::strtoll(ServerText(e).c_str(), nullptr, 10))) << e;
  }
}

// Floats: the server's text read by strtod (float8) or strtof (float4).
TEST_F(Roads, Floats) {
  for (const char* e :
       {"0.1::float8", "(0.1::float8 + 0.2::float8)", "'-0'::float8", "1e-310::float8",
        "1.7976931348623157e308::float8", "'NaN'::float8", "'Infinity'::float8", "'-Infinity'::float8", "0.1::float4",
        "3.4028235e38::float4", "1e-45::float4", "'NaN'::float4", "'-Infinity'::float4"}) {
    auto [t, b] = Both(e);
    std::string text = ServerText(e);
    bool single = std::string(e).find("float4") != std::string::npos;
    double want = single ? double(std::strtof(text.c_str(), nullptr)) : std::strtod(text.c_str(), nullptr);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(t.AsDouble())) << e;
    } else {
      double got = t.AsDouble();
      EXPECT_EQ(std::memcmp(&got, &want, 8), 0) << e << ": " << got << " vs " << want;
    }
  }
}

// NUMERIC into a float slot reads as strtod reads the server's text; NaN and
// the infinities stay what they are.
TEST_F(Roads, NumericAsFloat) {
  for (const char* e : {"0::numeric", "(-0.5)::numeric", "0.0001::numeric", "12345.678::numeric",
                        "123456789012345678901234567890.123456789::numeric", "1e40::numeric", "1e-40::numeric",
                        "1e64::numeric", "1e-100::numeric", "1e400::numeric", "'NaN'::numeric", "'Infinity'::numeric",
                        "'-Infinity'::numeric", "0.30000000000000004::numeric"}) {
    auto [t, b] = Both(e);
    ASSERT_TRUE(t.Ok()) << e << ": " << t.error;
    double want = std::strtod(ServerText(e).c_str(), nullptr);
    double got = t.AsDouble();
    if (std::isnan(want))
      EXPECT_TRUE(std::isnan(got)) << e;
    else
      EXPECT_EQ(std::memcmp(&got, &want, 8), 0) << e << ": " << got << " vs " << want;
  }
}

// NUMERIC into a TBcd: the server's text without trailing zeros; values a
// TBcd cannot hold whole (a digit lost before or after the point), NaN and
// the infinities are refused alike on both roads.
TEST_F(Roads, NumericAsFMTBCD) {
  ctx.EnableFMTBCD = true;
  struct {
    const char* expr;
    const char* want;  // BcdToStr, "digits" for the refusal of a digit the TBcd would lose, or "error"
  } cases[] = {
      {"0::numeric", "0"},
      {"0.000::numeric", "0"},
      {"(-0.5)::numeric", "-0.5"},
      {"12345.678::numeric(12,4)", "12345.678"},
      {"1e63::numeric", "1000000000000000000000000000000000000000000000000000000000000000"},
      {"1e64::numeric", "digits"},
      {"1e68::numeric", "digits"},
      {"123456789012345678901234567890123456789::numeric", "123456789012345678901234567890123456789"},
      {"(-99999999999999999999999999999999.99999999)::numeric(40,8)", "-99999999999999999999999999999999.99999999"},
      {"(-0.0000)::numeric(10,4)", "0"},
      {"1e-60::numeric", "0.000000000000000000000000000000000000000000000000000000000001"},
      {"1e-100::numeric", "digits"},
      {"'NaN'::numeric", "error"},
      {"'-Infinity'::numeric", "error"},
      {"0.1234567890123456789012345678901234567890123456789012345678901234567::numeric", "digits"},
      {"1.0000000000000000000000000000000000000000000000000000000000000009::numeric", "digits"},
      {"1.0000000000000000000000000000000000000000000000000000000000000009::numeric(80,70)", "digits"},
      {"(repeat('7', 40) || '.' || repeat('3', 38))::numeric", "digits"},
      {"1.000000000000000000000000000000000000000000000000000000000000009::numeric(80,70)",
       "1.000000000000000000000000000000000000000000000000000000000000009"},
      {"1.5::numeric(80,70)", "1.5"},
      {"(-1e-63)::numeric(80,70)", "-0.000000000000000000000000000000000000000000000000000000000000001"}};
  for (auto& c : cases) {
    auto [t, b] = Both(c.expr);
    if (std::string(c.want) == "digits") {
      // The message shows the first 100 characters of the value.
      std::string shown = ServerText(c.expr);
      if (shown.size() > 100) shown = shown.substr(0, 100) + "...";
      EXPECT_EQ(t.error, "Value " + shown + " has more digits than a BCD field holds") << c.expr;
      continue;
    }
    if (std::string(c.want) == "error") {
      EXPECT_FALSE(t.Ok()) << c.expr;
      continue;
    }
    ASSERT_TRUE(t.Ok()) << c.expr << ": " << t.error;
    EXPECT_EQ(t.type.DataType, fdtFMTBCD);
    EXPECT_EQ(Utf16ToUtf8(BcdToStr(t.AsBcd())), c.want) << c.expr;
  }
}

// NUMERIC into fdtBCD (value x 10^4, rounded half to even on both roads).
TEST_F(Roads, NumericAsBCD) {
  ctx.EnableFMTBCD = true;
  ctx.BCDPrecision = 18;
  ctx.BCDScale = 4;
  struct {
    const char* expr;
    int64_t want;
    bool error;
  } cases[] = {{"12345.678::numeric(10,4)", 123456780, false},
               {"(-0.0001)::numeric(10,4)", -1, false},
               {"0.00015::numeric", 2, false},
               {"0.00025::numeric", 2, false},
               {"(-0.00035)::numeric", -4, false},
               {"922337203685477.5807::numeric", INT64_MAX, false},
               {"123456789012345678::numeric", 0, true},
               {"1844674407370956::numeric", 0, true},
               {"'NaN'::numeric", 0, true}};
  for (auto& c : cases) {
    auto [t, b] = Both(c.expr);
    EXPECT_EQ(t.type.DataType, fdtBCD) << c.expr;
    if (c.error) {
      EXPECT_FALSE(t.Ok()) << c.expr;
    } else {
      ASSERT_TRUE(t.Ok()) << c.expr << ": " << t.error;
      EXPECT_EQ(t.AsInt64(), c.want) << c.expr;
    }
  }
}

TEST_F(Roads, Money) {
  for (const char* e : {"(-1234.56)::money", "'92233720368547758.07'::money", "'-92233720368547758.08'::money",
                        "0::money", "0.01::money"}) {
    auto [t, b] = Both(e);
    ASSERT_TRUE(t.Ok()) << e << ": " << t.error;
    // The server's own numeric form of the amount.
    std::string n = ServerText(std::string(e) + "::numeric");
    EXPECT_EQ(t.AsDouble(), double(std::strtold(n.c_str(), nullptr) * 100) / 100.0) << e;
  }
}

TEST_F(Roads, Booleans) {
  auto [t, b] = Both("true");
  EXPECT_EQ(t.AsWord(), 1);
  auto [f, g] = Both("false");
  EXPECT_EQ(f.AsWord(), 0);
}

// bytea in both output forms, switched after connecting.
TEST_F(Roads, Bytea) {
  for (const char* form : {"hex", "escape"}) {
    roads->Text(Utf8ToUtf16(std::string("SET bytea_output = '") + form + "'"));
    for (const char* e :
         {"''::bytea", "'\\x00415c27ff'::bytea",
          "(SELECT string_agg(set_byte('\\x00'::bytea, 0, i), ''::bytea) FROM generate_series(0, 255) i)",
          "decode(repeat('ab', 65506), 'hex')", "decode(repeat('5c', 65507), 'hex')",
          "decode(repeat('005c27ff', 262144), 'hex')"}) {
      auto [t, b] = Both(e);
      ASSERT_TRUE(t.Ok()) << form << " " << e << ": " << t.error;
      EXPECT_EQ(Hex(t.blob), ServerText(std::string("encode(") + e + ", 'hex')")) << form << " " << e;
    }
  }
}

// Character data: bytes as the server encodes them, trimmed padding, and
// values longer than a flat slot refused alike.
TEST_F(Roads, Text) {
  for (bool unicode : {true, false}) {
    ctx.UseUnicode = unicode;
    ctx.CharLength = unicode ? 1 : 4;  // bytes per character of UTF-8
    ctx.IntervalAsString = true;       // as the driver runs it
    for (const char* e : {"''::text",
                          "'it''s \\ \"x\"'::varchar(20)",
                          "E'tab\\tnl\\n'::varchar(40)",
                          "'caf\u00e9 \U0001F600'::text",
                          "'\U0001F600\U0001F600'::varchar(5)",
                          "'ab'::char(5)",
                          "'abc'::name",
                          "repeat('x', 300)::varchar(300)",
                          "repeat('\u00e9', 31)::name",
                          "repeat('\U0001F600', 40)::varchar(40)",
                          "'\U0001F600'::varchar(1)",
                          "repeat('\U0001F600', 5)::char(5)",
                          "'\U0001F600'::char(3)",
                          "repeat('\U0001F600', 15)::varchar(15)",
                          "''::varbit",
                          "'{\"a\": [1, \"\u00e9\"]}'::jsonb",
                          "'42'::jsonb",
                          "'\"x\"'::jsonb",
                          "'null'::jsonb",
                          "'{\"k\": 1}'::json",
                          "'192.168.0.1/24'::inet",
                          "'[1,5)'::int4range",
                          "B'101'::bit(3)",
                          "B'10110'::varbit",
                          "'(1,2)'::point",
                          "'[(1,2),(3,4)]'::lseg",
                          "'((1,2),(3,4))'::path",
                          "'(3,4),(1,2)'::box",
                          "'((0,0),(1,1),(1,0))'::polygon",
                          "'<(1,2),3>'::circle",
                          "pg_sleep(0)",
                          "'1 year 2 mons 3 days 04:05:06.5'::interval"}) {
      auto [t, b] = Both(e);
      ASSERT_TRUE(t.Ok()) << e << ": " << t.error;
      EXPECT_EQ(t.AsUtf8(), Scalar(*p, Utf8ToUtf16(std::string("SELECT ") + e))) << e << (unicode ? " unicode" : "");
    }
  }
}

// Every column as text: the server's text of each value, a NUMERIC of
// declared precision too (its text has a sign and a point, and from
// PostgreSQL 15 a scale above the precision or below zero).
TEST_F(Roads, FieldsAsText) {
  roads->flags.FieldsAsText = true;
  for (bool unicode : {true, false}) {
    ctx.UseUnicode = unicode;
    for (bool flat : {false, true}) {
      roads->flags.FlatBuffers = flat;
      for (const char* e : {"(-12345678.90)::numeric(10,2)", "(-0.00123)::numeric(3,5)", "(-99000)::numeric(2,-3)",
                            "(-1)::numeric(1,0)", "(-0.5)::numeric(1,1)", "12345678901234567890::numeric(20,0)",
                            "'NaN'::numeric(1,0)", "'NaN'::numeric(2,-3)", "'-Infinity'::numeric",
                            "(-2147483648)::int4", "'2024-02-29 13:45:00.5+02'::timestamptz", "B'101'::bit(3)"}) {
        auto [t, b] = Both(e);
        ASSERT_TRUE(t.Ok()) << e << ": " << t.error;
        EXPECT_EQ(t.AsUtf8(), ServerText(e)) << e;
      }
    }
  }
}

// A flat slot holds every value its column takes (n characters outside the
// BMP in char(n) and varchar(n) too); a value longer than the length a
// column without one is read with is refused alike, and the connection
// stays in step.
TEST_F(Roads, FlatSlotsHoldWhatTheColumnTakes) {
  roads->flags.FlatBuffers = true;
  roads->flags.UnknownAsString = true;
  for (bool unicode : {true, false}) {
    ctx.UseUnicode = unicode;
    ctx.CharLength = unicode ? 1 : 4;
    for (const char* e : {"repeat('\U0001F600', 5)::varchar(5)", "repeat('\u00e9', 5)::varchar(5)",
                          "repeat('\U0001F600', 40)::char(40)", "'\U0001F600'::varchar"}) {
      auto [t, b] = Both(e);
      ASSERT_TRUE(t.Ok()) << e << ": " << t.error;
      EXPECT_EQ(t.AsUtf8(), ServerText(e)) << e;
    }
    auto [t, b] = Both("repeat('x', 8192)::varchar");  // read as 8191 characters
    EXPECT_EQ(t.type.DataType, unicode ? fdtWideString : fdtString);
    EXPECT_FALSE(t.Ok());
    EXPECT_NE(t.error.find("does not fit"), std::string::npos) << t.error;
    EXPECT_EQ(ServerText("41"), "41");
  }
}

// "char": the server's text of the value on both roads, a byte above 0x7F
// as \ooo (the form PostgreSQL 15 prints and reads), also when the column
// comes in its one-byte binary form.
TEST_F(Roads, CharType) {
  for (bool unicode : {true, false}) {
    ctx.UseUnicode = unicode;
    for (bool binary : {false, true}) {
      roads->allBinary = binary;
      for (const char* e : {"'a'::\"char\"", "''::\"char\"", "'\\'::\"char\"", "'\\303'::\"char\"", "'\\200'::\"char\"",
                            "'\\377'::\"char\""}) {
        auto [t, b] = Both(e);
        ASSERT_TRUE(t.Ok()) << e << ": " << t.error;
        EXPECT_EQ(t.AsUtf8(), ServerText(e)) << e << (unicode ? " unicode" : "") << (binary ? " binary" : "");
      }
    }
  }
}

TEST_F(Roads, FixedCharTrim) {
  roads->trimFixedChar = true;
  auto [t, b] = Both("'ab  '::char(6)");
  EXPECT_EQ(t.AsUtf8(), "ab");
  auto [u, c] = Both("'   '::char(3)");
  EXPECT_EQ(u.AsUtf8(), "");
}

TEST_F(Roads, Uuid) {
  const char* e = "'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid";
  for (bool braces : {false, true}) {
    ctx.UuidWithBraces = braces;
    auto [t, b] = Both(e);
    std::string want = ServerText(e);
    EXPECT_EQ(t.AsUtf8(), braces ? "{" + want + "}" : want);
  }
  roads->allBinary = true;  // a uuid in its 16-byte form
  auto [t, b] = Both(e);
  EXPECT_EQ(b.AsUtf8(), "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}");
}

// Dates: the server's day arithmetic is the oracle; values the record cannot
// hold are refused alike; the infinities land on the record's first and last
// day, in order with every date it holds.
TEST_F(Roads, Dates) {
  for (const char* d : {"2000-01-01", "1899-12-29", "1899-12-30", "0001-01-01", "0099-12-31", "9999-12-31",
                        "2024-02-29", "1969-07-20"}) {
    std::string e = std::string("'") + d + "'::date";
    auto [t, b] = Both(e);
    ASSERT_TRUE(t.Ok()) << e << ": " << t.error;
    int64_t days = std::strtoll(ServerText(e + " - date '1899-12-30'").c_str(), nullptr, 10);
    EXPECT_EQ(t.AsDouble(), double(days)) << e;
  }
  for (const char* d : {"0044-03-15 BC", "0001-01-01 BC", "10000-01-01", "5874897-12-31"}) {
    auto [t, b] = Both(std::string("'") + d + "'::date");
    EXPECT_NE(t.error.find("outside the date-time range"), std::string::npos) << d << ": " << t.error;
  }
  auto [pi, pb] = Both("'infinity'::date");
  EXPECT_EQ(pi.AsDouble(), Both("'9999-12-31'::date").first.AsDouble());
  auto [ni, nb] = Both("'-infinity'::date");
  EXPECT_EQ(ni.AsDouble(), Both("'0001-01-01'::date").first.AsDouble());
  EXPECT_LE(ni.AsDouble(), Both("'0050-01-01'::date").first.AsDouble());
}

TEST_F(Roads, Times) {
  for (const char* e : {"'00:00'::time", "'23:59:59.999999'::time", "'24:00:00'::time", "'23:59:60'::time",
                        "'12:34:56.789'::time(3)", "'12:34:56.7891'::time(2)", "'13:45:00.5+05:30'::timetz",
                        "'01:02:03-03:30'::timetz", "'24:00:00+14'::timetz", "'12:00:00.25+05:30:15'::timetz",
                        "'00:00:00+15:59'::timetz", "'24:00:00-15:59'::timetz", "'12:00:00-00:25:21'::timetz"}) {
    auto [t, b] = Both(e);
    ASSERT_TRUE(t.Ok()) << e << ": " << t.error;
    std::string secs = ServerText(std::string("extract(epoch from ") + e + "::time)");
    // The end of the day (24:00:00) is the record's last time of day.
    if (std::string(e).find("24:00") != std::string::npos || secs.rfind("86400", 0) == 0) secs = "86399.999";
    EXPECT_EQ(t.AsDouble(), RecordValue(0, MicrosOf(secs))) << e;
  }
}

TEST_F(Roads, Timestamps) {
  for (const char* e : {"'2000-01-01 00:00'::timestamp", "'2024-03-01 09:05:07.000250'::timestamp",
                        "'1899-12-29 12:00'::timestamp", "'0001-01-01 00:00:00.000001'::timestamp",
                        "'9999-12-31 23:59:59.999'::timestamp", "'1969-12-31 23:59:59.5'::timestamp(1)",
                        "'2024-01-01 00:00:00.123456'::timestamp(0)", "'2024-01-01 00:00:00.123456'::timestamp(3)",
                        "'2024-01-01 00:00:00.5'::timestamp(0)", "'2024-01-01 23:59:59.9999995'::timestamp",
                        "'1899-12-30 23:59:59.999'::timestamp(6)", "'0100-01-01 00:00'::timestamp"}) {
    auto [t, b] = Both(e);
    ASSERT_TRUE(t.Ok()) << e << ": " << t.error;
    int64_t day = std::strtoll(ServerText("(" + std::string(e) + ")::date - date '1899-12-30'").c_str(), nullptr, 10);
    const int64_t micros = MicrosOf(ServerText(std::string("extract(epoch from ") + e + "::time)"));
    EXPECT_EQ(t.AsDouble(), RecordValue(day, micros)) << e;
  }
  EXPECT_EQ(Both("'1899-12-29 12:00'::timestamp").first.AsDouble(), -1.5);
  EXPECT_FALSE(Both("'0044-03-15 12:00 BC'::timestamp").first.Ok());
  EXPECT_FALSE(Both("'10000-01-01 00:00'::timestamp").first.Ok());
  EXPECT_FALSE(Both("'0044-03-15 12:00 BC'::timestamptz").first.Ok());
  EXPECT_FALSE(Both("'294276-12-31 23:59:59.999999'::timestamptz").first.Ok());
}

// The record's limits, 0001-01-01 00:00:00.000 and 9999-12-31 23:59:59.999:
// the infinities land on them, and so do the last day's microseconds after
// 23:59:59.999 (cut to it); each reads back through the record's timestamp
// form.
TEST_F(Roads, TimestampLimits) {
  SetClientTimeZone("UTC");
  struct {
    const char* expr;
    const char* limit;  // the finite value it reads as
  } cases[] = {{"'infinity'::timestamp", "'9999-12-31 23:59:59.999'::timestamp"},
               {"'infinity'::timestamptz", "'9999-12-31 23:59:59.999'::timestamp"},
               {"'9999-12-31 23:59:59.9996'::timestamp", "'9999-12-31 23:59:59.999'::timestamp"},
               {"'9999-12-31 23:59:59.999999+00'::timestamptz", "'9999-12-31 23:59:59.999'::timestamp"},
               {"'9999-12-31 23:59:59.999999'::timestamp", "'9999-12-31 23:59:59.999'::timestamp"},
               {"'9999-12-31 23:59:59.9994'::timestamp", "'9999-12-31 23:59:59.999'::timestamp"},
               {"'-infinity'::timestamp", "'0001-01-01 00:00'::timestamp"},
               {"'-infinity'::timestamptz", "'0001-01-01 00:00'::timestamp"}};
  for (auto& c : cases) {
    auto [t, b] = Both(c.expr);
    ASSERT_TRUE(t.Ok()) << c.expr << ": " << t.error;
    RoadValue limit = Both(c.limit).first;
    EXPECT_EQ(t.AsDouble(), limit.AsDouble()) << c.expr;
    TSQLTimeStamp want{}, got{};
    ASSERT_NO_THROW(want = DateTimeToSQLTimeStamp(limit.AsDouble())) << c.limit;
    ASSERT_NO_THROW(got = DateTimeToSQLTimeStamp(t.AsDouble())) << c.expr;
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << c.expr;
  }
  // In order with the values the record holds.
  EXPECT_LE(Both("'-infinity'::timestamp").first.AsDouble(), Both("'0050-01-01 00:00'::timestamp").first.AsDouble());
  EXPECT_GE(Both("'infinity'::timestamp").first.AsDouble(),
            Both("'9999-12-31 23:59:59.998'::timestamp").first.AsDouble());
}

namespace {

// "YYYY-MM-DD HH:MM:SS.mmm", or "HH:MM:SS.mmm" on 1899-12-30.
TSQLTimeStamp MillisecondText(const std::string& text) {
  TSQLTimeStamp t{1899, 12, 30, 0, 0, 0, 0};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms) == 7)
    t = {int16_t(y), uint16_t(mo), uint16_t(d), 0, 0, 0, 0};
  else if (std::sscanf(text.c_str(), "%d:%d:%d.%d", &h, &mi, &s, &ms) != 4)
    ADD_FAILURE() << "not a time: " << text;
  t.Hour = uint16_t(h), t.Minute = uint16_t(mi), t.Second = uint16_t(s), t.Fractions = uint32_t(ms);
  return t;
}

std::string MillisecondText(const TSQLTimeStamp& t) {
  char b[48];
  std::snprintf(b, sizeof b, "%04d-%02u-%02u %02u:%02u:%02u.%03u", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second,
                t.Fractions);
  return b;
}

}  // namespace

// A record counts milliseconds: both roads cut a value's microseconds to
// them, for every date-time type, at any date, ties at .0005 and the last
// microseconds of a day included (a value never leaves its day or second).
// The server's date_trunc of the same value is the oracle; the slot holds
// exactly the date-time value of that millisecond.
TEST_F(Roads, SubMillisecondFractionsAreCut) {
  SetClientTimeZone("Asia/Kathmandu");  // +05:45, and +05:41:16 before 1920
  roads->Text(u"SET TimeZone = 'Asia/Kathmandu'");
  const char* dates[] = {"0001-01-01", "1582-10-15", "1899-12-29", "1899-12-30", "1969-12-31", "1999-12-31",
                         "2000-01-01", "2024-02-29", "2038-01-19", "9999-12-30", "9999-12-31"};
  const char* times[] = {"00:00:00.0005", "06:30:15.1235", "12:00:00.5005",  "13:14:15.0004",
                         "10:20:30.9996", "23:59:59.9995", "23:59:59.999999"};
  auto check = [&](const std::string& e, const std::string& oracle) {
    auto [t, b] = Both(e);
    ASSERT_TRUE(t.Ok()) << e << ": " << t.error;
    const std::string want = ServerText(oracle);
    TSQLTimeStamp got{};
    ASSERT_NO_THROW(got = DateTimeToSQLTimeStamp(t.AsDouble())) << e;
    EXPECT_EQ(t.AsDouble(), SQLTimeStampToDateTime(MillisecondText(want)))
        << e << " reads as " << MillisecondText(got) << ", the server cuts it to " << want;
  };
  for (const char* type : {"timestamp", "timestamptz"})
    for (const char* d : dates)
      for (const char* tm : times) {
        const std::string e = std::string("'") + d + " " + tm + "'::" + type;
        check(e, "to_char(date_trunc('milliseconds', " + e + "), 'YYYY-MM-DD HH24:MI:SS.MS')");
      }
  for (const char* tm : times)
    for (const char* typed : {"'::time", "+05:30'::timetz", "-03:30'::timetz"}) {
      const std::string e = std::string("'") + tm + typed;
      check(e, "to_char(date_trunc('milliseconds', " + e + "::time::interval), 'HH24:MI:SS.MS')");
    }
}

// A timestamptz the record cannot hold is refused with one message on both
// roads, naming the value in the client's zone, also where the session's
// text of it lies outside the server's own range (a zone east of UTC at its
// end, west of it at its start) or the client's zone puts it there.
TEST_F(Roads, TimestampsWithTimeZoneOutsideTheRecordsRange) {
  struct {
    const char* clientZone;
    const char* sessionZone;
    const char* value;
    const char* named;  // the value in the message
  } cases[] = {
      {"UTC", "Pacific/Kiritimati", "'294276-12-31 23:00:00+00'", "294276-12-31 23:00:00.000000"},
      {"UTC", "America/New_York", "'4714-11-24 00:00:00+00 BC'", "4714-11-24 00:00:00.000000 BC"},
      {"America/New_York", "UTC", "'4714-11-24 00:00:00+00 BC'", "4714-11-23 19:03:58.000000 BC"},
      {"Pacific/Kiritimati", "America/New_York", "'294276-12-31 23:59:59.999999+00'", "294277-01-01 13:59:59.999999"},
      {"UTC", "UTC", "'0001-01-01 00:00:00+00 BC'", "0001-01-01 00:00:00.000000 BC"},
      {"Europe/Berlin", "Asia/Tokyo", "'10000-01-01 00:00:00+00'", "10000-01-01 01:00:00.000000"},
  };
  for (auto& c : cases) {
    SetClientTimeZone(c.clientZone);
    roads->Text(Utf8ToUtf16(std::string("SET TimeZone = '") + c.sessionZone + "'"));
    const std::string e = std::string(c.value) + "::timestamptz";
    auto [t, b] = Both(e);
    EXPECT_EQ(t.error, std::string("Value ") + c.named + " is outside the date-time range 0001-01-01 to 9999-12-31")
        << c.clientZone << ", session " << c.sessionZone << ": " << e;
  }
}

// timestamptz: the client's zone rules at each instant (glibc as the
// oracle), whatever the session's TimeZone, across daylight-saving changes,
// far-apart zones and historical offsets with seconds.
TEST_F(Roads, TimestampsWithTimeZone) {
  struct {
    const char* clientZone;
    const char* sessionZone;
    std::vector<const char*> values;
  } cases[] = {
      {"Europe/Berlin",
       "UTC",
       {"'2024-03-31 00:59:59+00'", "'2024-03-31 01:00:00+00'", "'2024-03-31 01:30:00+00'", "'2024-10-27 00:30:00+00'",
        "'2024-10-27 01:30:00+00'", "'2024-10-27 02:00:00+00'", "'1850-06-01 12:00:00+00'",
        "'1893-04-01 00:00:00+01'"}},
      {"Pacific/Pago_Pago", "Pacific/Kiritimati", {"'2024-01-01 00:00:00+14'", "'2024-06-30 23:59:59.999999-11'"}},
      {"Pacific/Kiritimati", "Pacific/Pago_Pago", {"'2024-01-01 00:00:00+00'", "'1980-01-01 00:00:00+00'"}},
      {"America/St_Johns", "Asia/Kolkata", {"'2024-11-03 03:30:00+00'", "'2024-03-10 05:29:59+00'"}},
      {"Australia/Lord_Howe", "Europe/Berlin", {"'2024-04-06 14:45:00+00'", "'2024-10-05 15:30:00+00'"}},
      // The session's text carries offsets with seconds (+00:19:32, +05:41:16).
      {"Europe/Berlin", "Europe/Amsterdam", {"'1900-01-01 00:00:00+00'", "'1900-01-01 12:00:00.5+00'"}},
      {"Asia/Kathmandu", "Asia/Kathmandu", {"'1900-01-01 12:00:00.5+00'", "'2024-06-01 12:00:00.5+00'"}},
      {"Europe/Dublin", "Europe/Dublin", {"'1900-01-01 00:00:00+00'", "'1916-10-01 02:30:00+00'"}},  // -00:25:21
      // Daylight saving that starts at midnight (the gap holds 00:00).
      {"America/Sao_Paulo", "America/Sao_Paulo", {"'2018-11-04 02:59:59+00'", "'2018-11-04 03:00:00+00'"}},
  };
  for (auto& c : cases) {
    SetClientTimeZone(c.clientZone);
    roads->Text(Utf8ToUtf16(std::string("SET TimeZone = '") + c.sessionZone + "'"));
    for (const char* v : c.values) {
      std::string e = std::string(v) + "::timestamptz";
      auto [t, b] = Both(e);
      ASSERT_TRUE(t.Ok()) << c.clientZone << " " << e << ": " << t.error;
      long double epoch = std::strtold(ServerText("extract(epoch from " + e + ")").c_str(), nullptr);
      EXPECT_EQ(t.AsDouble(), LocalRecordOfEpoch(epoch)) << c.clientZone << " " << e;
    }
  }
}

TEST_F(Roads, Oids) {
  auto [lo, lb] = Both("16400::oid");
  EXPECT_EQ(lo.type.DataType, fdtPgLargeObject);
  EXPECT_EQ(lo.largeObjectOid, 16400);
  auto [big, bb] = Both("4000000000::oid");
  EXPECT_EQ(big.largeObjectOid, int32_t(4000000000u));
  roads->flags.OIDAsInt = true;
  auto [i, ib] = Both("4000000000::oid");
  EXPECT_EQ(i.type.DataType, fdtInt32);
  EXPECT_EQ(i.AsInt64(), int32_t(4000000000u));
}

// A value no reader takes is consumed and refused alike on both roads, and
// the connection stays in step.
TEST_F(Roads, UnreadableValuesKeepTheConnectionInStep) {
  auto [c, cb] = Both("'cursor_name'::refcursor");
  EXPECT_EQ(c.type.DataType, fdtCursor);
  EXPECT_FALSE(c.Ok());
  EXPECT_EQ(ServerText("'after'"), "after");
  roads->flags.CursorAsString = true;
  auto [s, sb] = Both("'cursor_name'::refcursor");
  EXPECT_EQ(s.AsUtf8(), "cursor_name");
  ctx.EnableGeometrics = true;
  auto [g, gb] = Both("'(1,2)'::point");
  EXPECT_EQ(g.type.DataType, fdtPgPoint);
  EXPECT_FALSE(g.Ok());
  ctx.IntervalAsString = false;  // no value object of intervals lives in records
  auto [i, ib] = Both("'1 day'::interval");
  EXPECT_EQ(i.type.DataType, fdtPgInterval);
  EXPECT_FALSE(i.Ok());
  // Several rows: a refusal in the first leaves none of the others in the stream.
  RoadValue multi = roads->Binary(u"SELECT '(1,2)'::point FROM generate_series(1, 100)");
  EXPECT_FALSE(multi.Ok());
  EXPECT_EQ(ServerText("'still'"), "still");
}

namespace {

// The first value of sql as the driver reads it from the provider's record
// set, or the error.
std::string ProviderValue(TPgSQLConnection& c, const std::string& sql, bool prepare,
                          const ProviderParam* param = nullptr) {
  try {
    return ProviderFirstValue(c, Utf8ToUtf16(sql), prepare, param);
  } catch (const Exception& e) {
    return "error: " + std::string(e.what());
  }
}

}  // namespace

// Edge values through the provider's record set as the driver reads them,
// on the simple-query road and prepared under protocol 3.0 (binary).
TEST(ValuesThroughTheProvider, BothRoadsGiveTheDriverTheSameValue) {
  REQUIRE_PG_CLUSTER();
  auto simple = ConnectProvider();
  ProviderOptions o;
  o.protocol = pv30;
  auto prepared = ConnectProvider(o);
  struct {
    const char* expr;
    const char* want;  // VariantText, or the start of the error
  } cases[] = {
      {"(-32768)::int2", "-32768"},
      {"9007199254740993::int8", "9007199254740993"},
      {"'-0'::float8", "-0"},
      {"123456789012345678901234567890.123456789::numeric", "123456789012345678901234567890.123456789"},
      {"(-99999999999999.9999)::numeric(18,4)", "-99999999999999.9999"},
      {"99999999999999999999.99::numeric(22,2)", "99999999999999999999.99"},
      {"'NaN'::numeric", "error: NUMERIC value NaN"},
      {"'ab'::char(5)", "ab   "},
      {"repeat('\U0001F600', 40)::varchar(40)", nullptr},
      {"repeat('\u00e9', 31)::name", nullptr},
      // n characters outside the BMP in char(n) and varchar(n); "char" above 0x7F
      {"'\U0001F600'::varchar(1)", nullptr},
      {"repeat('\U0001F600', 3)::char(3)", nullptr},
      {"'\\200'::\"char\"", nullptr},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}"},
      {"'42'::jsonb", "42"},
      {"'0001-01-01'::date", "0001-01-01 00:00:00.000"},
      {"'infinity'::date", "9999-12-31 00:00:00.000"},
      {"'0044-03-15 BC'::date", "error: Value 0044-03-15"},
      {"'23:59:59.999999'::time", "1899-12-30 23:59:59.999"},
      {"'24:00:00'::time", "1899-12-30 23:59:59.999"},  // the end of the day is the record's last time
      {"'24:00:00-15:59'::timetz", "1899-12-30 23:59:59.999"},
      {"'13:45:00.5+05:30'::timetz", "1899-12-30 13:45:00.500"},
      {"'1899-12-29 12:00'::timestamp", "1899-12-29 12:00:00.000"},
      {"'2024-01-01 23:59:59.9999'::timestamp", "2024-01-01 23:59:59.999"},
      {"'-infinity'::timestamptz", "0001-01-01 00:00:00.000"},
      // The record's limits.
      {"'infinity'::timestamp", "9999-12-31 23:59:59.999"},
      {"'-infinity'::date", "0001-01-01 00:00:00.000"},
      {"'9999-12-31 23:59:59.9996'::timestamp", "9999-12-31 23:59:59.999"},
      {"'1 year 2 mons 3 days 04:05:06.5'::interval", "1 year 2 mons 3 days 04:05:06.5"},
      {"B'10110'::varbit", "10110"},
  };
  for (auto& c : cases) {
    std::string t = ProviderValue(*simple, std::string("SELECT ") + c.expr, false);
    std::string b = ProviderValue(*prepared, std::string("SELECT ") + c.expr, true);
    EXPECT_EQ(t, b) << c.expr;
    // Text a column gives back is the server's own.
    std::string want = c.want ? c.want : OracleScalar(std::string("SELECT (") + c.expr + ")::text");
    if (want.rfind("error: ", 0) == 0) {
      EXPECT_EQ(t.rfind(want, 0), 0u) << c.expr << ": " << t;
      // A refusal names the column (the server names it after the type).
      EXPECT_NE(t.find("(column \""), std::string::npos) << c.expr << ": " << t;
    } else {
      EXPECT_EQ(t, want) << c.expr;
    }
  }
}

namespace {

Variant Bcd(const char16_t* text) {
  TBcd b = StrToBcd(text);
  return Variant::FromCustom(varFMTBcd, &b, sizeof b);
}

}  // namespace

// Edge values as parameters through the provider's command, on the simple
// road (a literal), prepared, and prepared under protocol 3.0; the server's
// text of what it received is the oracle.
TEST(ValuesThroughTheProvider, ParametersOnEveryRoad) {
  REQUIRE_PG_CLUSTER();
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct {
    const char* sql;
    uint16_t type, sub;
    Variant value;
    const char* want;  // "error" for a refusal on every road
  } cases[] = {
      {"SELECT (:p::int2)::text", fdtInt16, 0, Variant(int16_t(32767)), "32767"},
      {"SELECT (:p::int8)::text", fdtInt64, 0, Variant(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"SELECT (:p::int2)::text", fdtInt16, 0, Variant(int32_t(40000)), "error"},
      {"SELECT (:p::float8)::text", fdtFloat, 0, Variant(0.1 + 0.2), "0.30000000000000004"},
      {"SELECT (:p::float8)::text", fdtFloat, 0, Variant(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {"SELECT (:p::float8)::text", fdtFloat, 0, Variant(std::nan("")), "NaN"},
      {"SELECT (:p::numeric)::text", fdtFMTBCD, 0,
       Bcd(u"-1234567890123456789012345678901234567890.123456789012345678901234"),
       "-1234567890123456789012345678901234567890.123456789012345678901234"},
      {"SELECT (:p::numeric)::text", fdtFMTBCD, 0,
       Bcd(u"0.000000000000000000000000000000000000000000000000000000000000001"),
       "0.000000000000000000000000000000000000000000000000000000000000001"},
      {"SELECT (:p::money)::numeric::text", fdtCurrency, 0, Variant::FromCurrency(std::numeric_limits<int64_t>::max()),
       "922337203685477.58"},
      {"SELECT (:p::date)::text", fdtDate, 0, Variant(UString(u"0044-03-15 BC")), "0044-03-15 BC"},
      {"SELECT (:p::date)::text", fdtDate, 0, Variant(UString(u"infinity")), "infinity"},
      {"SELECT (:p::date)::text", fdtDate, 0, Variant::FromDate(-1.5), "1899-12-29"},
      {"SELECT (:p::time)::text", fdtTime, 0, Variant(UString(u"23:59:59.999999")), "23:59:59.999999"},
      {"SELECT (:p::time)::text", fdtTime, 0, Variant(UString(u"24:00:01")), "error"},
      {"SELECT (:p::timestamp)::text", fdtDateTime, 0, Variant::FromDate(-0.25), "1899-12-30 06:00:00"},
      {"SELECT (:p::timestamp)::text", fdtDateTime, 0, Variant(UString(u"294277-01-01 00:00")), "error"},
      // Local wall times of the client in a spring-forward gap and a fall-back overlap.
      {"SELECT (:p::timestamptz AT TIME ZONE 'UTC')::text", fdtDateTime, fdtPgTimeStampTZ,
       Variant::FromDate(EncodeDate(2024, 3, 31) + EncodeTime(2, 30, 0, 0)), "2024-03-31 01:30:00"},
      {"SELECT (:p::timestamptz AT TIME ZONE 'UTC')::text", fdtDateTime, fdtPgTimeStampTZ,
       Variant::FromDate(EncodeDate(2024, 10, 27) + EncodeTime(2, 30, 0, 0)), "2024-10-27 01:30:00"},
      // A text names its own offset, which the server reads.
      {"SELECT (:p::timestamptz AT TIME ZONE 'UTC')::text", fdtDateTime, fdtPgTimeStampTZ,
       Variant(UString(u"2024-10-27T02:30:00+02")), "2024-10-27 00:30:00"},
      {"SELECT encode(:p::bytea, 'hex')", fdtBlob, 0, Variant::FromBytes({0x00, 0x27, 0x5C, 0xFF}), "00275cff"},
      {"SELECT (:p::jsonb)::text", fdtWideMemo, fdtPgJsonb, Variant(UString(u"\"x\"")), "\"x\""},
      {"SELECT (:p::uuid)::text", fdtGuid, 0, Variant(UString(u"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11")),
       "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"SELECT (:p::varbit)::text", fdtString, 0, Variant(UString(u"10110")), "10110"},
      {"SELECT (:p::interval)::text", fdtString, 0, Variant(UString(u"1.5 hours ago")), "-01:30:00"},
  };
  for (TProtocolVersion pv : {pvAuto, pv30}) {
    ProviderOptions o;
    o.protocol = pv;
    auto c = ConnectProvider(o);
    for (bool prepare : {false, true}) {
      if (pv == pv30 && !prepare) continue;
      for (auto& k : cases) {
        ProviderParam param{k.type, k.sub, k.value};
        std::string got = ProviderValue(*c, k.sql, prepare, &param);
        EXPECT_EQ(got.rfind("error: ", 0) == 0 ? "error" : got, k.want)
            << (prepare ? "prepared " : "simple ") << pv << ": " << k.sql;
      }
    }
  }
  unsetenv("TZ");
  tzset();
}
