// Parameters on both roads against the server: each value written as a
// literal into the SQL text and bound in the format the provider asks, read
// back by the server as text; the binary writer against the server's own
// *_send output; literals against quote_literal() under both settings of
// standard_conforming_strings; the client encodings the literal road takes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Common/RowStore/MemBlob.h"
#include "Platform/DateUtils.h"
#include "Platform/FMTBcd.h"
#include "Platform/FormatSettings.h"
#include "PostgreSql/Values/PgBinaryConverter.h"
#include "PostgreSql/Values/PgDateTime.h"
#include "PostgreSql/Values/PgInterval.h"
#include "PostgreSql/Values/PgTextConverter.h"
#include "support/DbxTestKit.h"
#include "support/PgProtocolKit.h"
#include "support/PgTestEnv.h"
#include "support/PgValueKit.h"
#include "support/PgValueRoads.h"

using namespace kw;
using namespace kwtest;

namespace {

class Params : public PgSessionTest {
protected:
  // Both roads for one value of type pgType must give want.
  void Expect(const Variant& v, uint16_t dataType, uint16_t subType, const std::string& pgType,
              const std::string& want) {
    UString sql = Utf8ToUtf16("SELECT ($1)::" + pgType + "::text");
    EXPECT_EQ(roads->Literal(v, dataType, subType, sql), want)
        << pgType << " literal " << roads->LiteralText(v, dataType, subType);
    EXPECT_EQ(roads->Bound(v, sql), want) << pgType << " bound";
  }
  // Both roads refuse the value, and the connection stays usable.
  void ExpectRefused(const Variant& v, uint16_t dataType, uint16_t subType, const std::string& pgType) {
    UString sql = Utf8ToUtf16("SELECT ($1)::" + pgType + "::text");
    EXPECT_EQ(roads->Literal(v, dataType, subType, sql).rfind("error: ", 0), 0u) << pgType;
    EXPECT_EQ(roads->Bound(v, sql).rfind("error: ", 0), 0u) << pgType;
    EXPECT_EQ(Server("SELECT 'ok'"), "ok");
  }
  // The server's own reading of text as pgType, on a second session
  // (libpq); nothing when it refuses the text.
  std::optional<std::string> ServerReading(const std::string& text, const std::string& pgType) {
    if (!oracle) oracle = std::make_unique<PqOracle>();
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? "''" : std::string(1, c);
    try {
      return oracle->Value("SELECT '" + quoted + "'::" + pgType + "::text");
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // Both roads give text as the server reads it, or refuse it as the server does.
  void ExpectAsTheServerReads(const std::string& text, uint16_t dataType, const std::string& pgType,
                              uint16_t subType = 0) {
    std::string shown;
    for (char c : text.substr(0, 40)) shown += c < ' ' ? "\\x" + Hex(std::string(1, c)) : std::string(1, c);
    SCOPED_TRACE("'" + shown + (text.size() > 40 ? "...'" : "'"));
    if (auto want = ServerReading(text, pgType))
      Expect(Variant(Utf8ToUtf16(text)), dataType, subType, pgType, *want);
    else
      ExpectRefused(Variant(Utf8ToUtf16(text)), dataType, subType, pgType);
  }

  std::unique_ptr<PqOracle> oracle;
};

// Interval texts made of the pieces the server's reader knows, and some it
// does not: numbers with signs and fractions, unit spellings, clocks, "@"
// and "ago", ISO 8601 and SQL-standard forms.
std::vector<std::string> GeneratedIntervalTexts(size_t count, uint64_t seed) {
  static const std::vector<std::string> kUnits = {"microsecond",
                                                  "microseconds",
                                                  "us",
                                                  "usec",
                                                  "usecs",
                                                  "millisecond",
                                                  "milliseconds",
                                                  "ms",
                                                  "msec",
                                                  "msecs",
                                                  "second",
                                                  "seconds",
                                                  "s",
                                                  "sec",
                                                  "secs",
                                                  "minute",
                                                  "minutes",
                                                  "m",
                                                  "min",
                                                  "mins",
                                                  "hour",
                                                  "hours",
                                                  "h",
                                                  "hr",
                                                  "hrs",
                                                  "day",
                                                  "days",
                                                  "d",
                                                  "week",
                                                  "weeks",
                                                  "w",
                                                  "month",
                                                  "months",
                                                  "mon",
                                                  "mons",
                                                  "year",
                                                  "years",
                                                  "y",
                                                  "yr",
                                                  "yrs",
                                                  "decade",
                                                  "decades",
                                                  "century",
                                                  "centuries",
                                                  "millennium",
                                                  "millennia",
                                                  "fortnight",
                                                  "x",
                                                  "HOURS",
                                                  "Mins",
                                                  "mil",
                                                  "c"};
  static const std::vector<std::string> kForms = {
      "P1Y2M3DT4H5M6S", "PT36141110.939H", "P1.5M",        "P0001-02-03T04:05:06", "PT-1.5M", "P", "1-2",
      "-1-2 3 4:05:06", "3 4:05:06.5",     "+1-2 -3 +4:05"};
  std::mt19937_64 rng(seed);
  auto digits = [&](size_t n) {
    std::string d;
    for (size_t i = 0; i < n; ++i) d += char('0' + rng() % 10);
    return d;
  };
  auto number = [&] {
    std::string n = std::vector<std::string>{"", "", "-", "+"}[rng() % 4];
    switch (rng() % 5) {
      case 0: return n + digits(1 + rng() % 2);
      case 1: return n + digits(1 + rng() % 10);
      case 2: return n + digits(1 + rng() % 4) + "." + digits(1 + rng() % 8);
      case 3: return n + "." + digits(1 + rng() % 4);
      default: return n + std::vector<std::string>{"2562047788", "2147483648", "1000000000", "0"}[rng() % 4];
    }
  };
  std::vector<std::string> texts;
  while (texts.size() < count) {
    std::string t = rng() % 8 == 0 ? "@ " : "";
    if (rng() % 6 == 0) {
      t += kForms[rng() % kForms.size()];
    } else {
      for (size_t parts = 1 + rng() % 3; parts > 0; --parts) {
        switch (rng() % 6) {
          case 0: t += number(); break;
          case 1:
            t += std::string(rng() % 2 ? "-" : "") + digits(1 + rng() % 10) + ":" + digits(2);
            if (rng() % 2) t += ":" + digits(2) + (rng() % 2 ? "." + digits(1 + rng() % 7) : "");
            break;
          default: t += number() + (rng() % 4 ? " " : "") + kUnits[rng() % kUnits.size()];
        }
        if (parts > 1) t += ' ';
      }
    }
    if (rng() % 8 == 0) t += " ago";
    texts.push_back(t);
  }
  return texts;
}

Variant Bcd(const TBcd& b) { return Variant::FromCustom(varFMTBcd, &b, sizeof b); }
Variant Bcd(const char16_t* text) { return Bcd(StrToBcd(text)); }

}  // namespace

TEST_F(Params, Numbers) {
  Expect(Variant(int16_t(-32768)), fdtInt16, 0, "int2", "-32768");
  Expect(Variant(int32_t(2147483647)), fdtInt32, 0, "int4", "2147483647");
  Expect(Variant(std::numeric_limits<int64_t>::min()), fdtInt64, 0, "int8", "-9223372036854775808");
  Expect(Variant(0.1 + 0.2), fdtFloat, 0, "float8", "0.30000000000000004");
  Expect(Variant(-0.0), fdtFloat, 0, "float8", "-0");
  Expect(Variant(1e-310), fdtFloat, 0, "float8", "1e-310");
  Expect(Variant(std::nan("")), fdtFloat, 0, "float8", "NaN");
  Expect(Variant(-std::numeric_limits<double>::infinity()), fdtFloat, 0, "float8", "-Infinity");
  Expect(Variant(0.1), fdtFloat, fdtPgFloat4, "float4", "0.1");
  ExpectRefused(Variant(1e300), fdtFloat, fdtPgFloat4, "float4");
  // A float4 is the double's text read as a float4, as the server reads the
  // literal: rounded once, its largest value and subnormals taken, a value
  // that would read as zero refused.
  Expect(Variant(3.4028235e38), fdtFloat, fdtPgFloat4, "float4", "3.4028235e+38");
  Expect(Variant(1.0000000596046448), fdtFloat, fdtPgFloat4, "float4", "1.0000001");
  Expect(Variant(1e-45), fdtFloat, fdtPgFloat4, "float4", "1e-45");
  ExpectRefused(Variant(1e-50), fdtFloat, fdtPgFloat4, "float4");
  ExpectRefused(Variant(3.5e38), fdtFloat, fdtPgFloat4, "float4");
  Expect(Variant(true), fdtBoolean, 0, "bool", "true");
  Expect(Variant(int32_t(16400)), fdtPgLargeObject, 0, "oid", "16400");
  // The integer limits, and values that do not fit the parameter's width.
  Expect(Variant(int16_t(32767)), fdtInt16, 0, "int2", "32767");
  Expect(Variant(int32_t(-2147483647 - 1)), fdtInt32, 0, "int4", "-2147483648");
  Expect(Variant(std::numeric_limits<int64_t>::max()), fdtInt64, 0, "int8", "9223372036854775807");
  Expect(Variant(int64_t(9007199254740993)), fdtInt64, 0, "int8", "9007199254740993");
  Expect(Variant(int32_t(-1)), fdtPgLargeObject, 0, "oid", "4294967295");  // an OID's 32 bits
  // An OID goes unquoted; its sign never joins a minus before it into a comment.
  EXPECT_EQ(roads->Literal(Variant(int32_t(-1)), fdtPgLargeObject, 0, u"SELECT (10-$1)::text"), "11");
  ExpectRefused(Variant(int64_t(40000)), fdtInt16, 0, "int2");
  ExpectRefused(Variant(int64_t(3000000000)), fdtInt32, 0, "int4");
  ExpectRefused(Variant(1e300), fdtInt64, 0, "int8");
  ExpectRefused(Variant(std::nan("")), fdtInt32, 0, "int4");
  // A text with a fraction (a BCD's text among them) is refused, as the
  // server refuses it for an integer, never rounded.
  ExpectRefused(Variant(u"1.5"), fdtInt64, 0, "int8");
  ExpectRefused(Variant(u" -0.5 "), fdtInt32, 0, "int4");
  ExpectRefused(Variant(u"2.5e-1"), fdtInt16, 0, "int2");
  ExpectRefused(Variant(u"12345678901234567.00000000001"), fdtInt64, 0, "int8");
  Expect(Variant(u"-42"), fdtInt64, 0, "int8", "-42");
}

TEST_F(Params, Numerics) {
  Expect(Variant(u"12345678901234567890.123456789"), fdtPgNumeric, 0, "numeric", "12345678901234567890.123456789");
  Expect(Variant(u" -0.00010 "), fdtPgNumeric, 0, "numeric", "-0.00010");
  Expect(Variant(u"1.5e-2"), fdtPgNumeric, 0, "numeric", "0.015");
  Expect(Variant(u"NaN"), fdtPgNumeric, 0, "numeric", "NaN");
  Expect(Variant(0.5), fdtPgNumeric, 0, "numeric", "0.5");
  Expect(Variant(0.1 + 0.2), fdtPgNumeric, 0, "numeric", "0.30000000000000004");
  Expect(Variant(1e20), fdtPgNumeric, 0, "numeric", "100000000000000000000");
  Expect(Variant(-std::numeric_limits<double>::infinity()), fdtPgNumeric, 0, "numeric", "-Infinity");
  Expect(Variant(int64_t(-3000000000)), fdtPgNumeric, 0, "numeric", "-3000000000");
  Expect(Variant(true), fdtPgNumeric, 0, "numeric", "-1");  // a boolean's integer value, as for integers
  Expect(Variant(true), fdtInt32, 0, "int4", "-1");
  Expect(Bcd(u"-123.4500"), fdtPgNumeric, 0, "numeric", Utf16ToUtf8(BcdToStr(StrToBcd(u"-123.4500"))));
  // A BCD's places are the numeric's display scale, trailing zeros too.
  for (uint16_t type : {fdtFMTBCD, fdtPgNumeric}) {
    Expect(Bcd(ScaledIntToBcd(-90050000, 5)), type, 0, "numeric", "-900.50000");
    Expect(Bcd(ScaledIntToBcd(0, 3)), type, 0, "numeric", "0.000");
    Expect(Bcd(ScaledIntToBcd(5000000000000000000, 18)), type, 0, "numeric", "5.000000000000000000");
  }
  // The edges of each kind a NUMERIC is built from: 64 BCD digits, the
  // currency's and int64's limits, a subnormal double and the largest.
  Expect(Bcd(u"1234567890123456789012345678901234567890.123456789012345678901234"), fdtPgNumeric, 0, "numeric",
         "1234567890123456789012345678901234567890.123456789012345678901234");
  Expect(Bcd(u"-0.000000000000000000000000000000000000000000000000000000000000001"), fdtFMTBCD, 0, "numeric",
         "-0.000000000000000000000000000000000000000000000000000000000000001");
  Expect(Variant::FromCurrency(std::numeric_limits<int64_t>::min()), fdtPgNumeric, 0, "numeric",
         "-922337203685477.5808");
  Expect(Variant(std::numeric_limits<int64_t>::min()), fdtPgNumeric, 0, "numeric", "-9223372036854775808");
  Expect(Variant(1.7976931348623157e308), fdtPgNumeric, 0, "numeric",
         Server("SELECT 1.7976931348623157e308::numeric::text"));
  Expect(Variant(5e-324), fdtPgNumeric, 0, "numeric", Server("SELECT 5e-324::numeric::text"));
  ExpectRefused(Variant(u"12abc"), fdtPgNumeric, 0, "numeric");
  ExpectRefused(Variant(u"1.2.3"), fdtPgNumeric, 0, "numeric");
  // Beyond the 1000 digits the value record holds: refused, never written past it.
  ExpectRefused(Variant(Utf8ToUtf16(std::string(1200, '7'))), fdtPgNumeric, 0, "numeric");
  ExpectRefused(Variant(u"1e200000"), fdtPgNumeric, 0, "numeric");
}

// Numeric texts as the server's numeric input reads them (the oracle): the
// blanks it skips, zeros around the digits (which take no room in the 1000
// digits a value holds), exponents and their limits, the spellings of NaN
// and the infinities; what it refuses is refused on both roads.
TEST_F(Params, NumericTextsAsTheServerReadsThem) {
  const std::string thousand(1000, '7');
  const std::vector<std::string> texts = {
      "\t1", "1\n", "\v\f 1.5 \r\n", "  -1.5e+3 ", "1e\t5", "1e +5", "1e\n-5", "1e0005", "1.e5", ".5", "+.5", "-0",
      "1.", "00012.5000", "nan", " NaN ", "+inf", "-INF ", "+Infinity", " -Infinity", "infinity ",
      std::string(1200, '0') + "1", "0." + std::string(1500, '0') + "1", "1" + std::string(1500, '0'),
      "1." + std::string(1500, '0'), "00000" + thousand, "-0.0000" + thousand + "000", thousand + "e-1000", "0e2000000",
      "0e1073741822", "0.0e-16382", "1e131071", "1e-16383", "0." + std::string(16383, '0'),
      // refused by the server
      "1e- 5", "1 e5", "1e", "1e5.5", ".", ".e5", "- 1", "+", "", " ", "+nan", "-nan", "infinit", "NaN1", "1_000",
      "0x10", "1,5", "1e131072", "1e-16384", "0.0e-16383", "0e1073741823", "1e99999999999999999999",
      "0." + std::string(16384, '0')};
  for (const std::string& text : texts) ExpectAsTheServerReads(text, fdtPgNumeric, "numeric");
  // Up to 1000 significant digits, wherever the point puts them among the
  // groups of four, the server's reading; one more is beyond the value
  // record, which the server would take.
  for (size_t count : {997, 998, 999, 1000}) {
    std::string digits(count, '0');
    for (size_t i = 0; i < count; ++i) digits[i] = char('1' + i % 9);
    for (size_t intDigits : {0, 1, 2, 3, 4, 5}) {
      std::string text = intDigits == 0 ? "0." + digits : digits.substr(0, intDigits) + "." + digits.substr(intDigits);
      ExpectAsTheServerReads(text, fdtPgNumeric, "numeric");
      ExpectAsTheServerReads("-0.00" + std::string(intDigits, '0') + digits + "000", fdtPgNumeric, "numeric");
    }
  }
  ASSERT_TRUE(ServerReading("7" + thousand, "numeric"));
  ExpectRefused(Variant(Utf8ToUtf16("7" + thousand)), fdtPgNumeric, 0, "numeric");
  ExpectRefused(Variant(Utf8ToUtf16("0.0" + thousand + "1")), fdtPgNumeric, 0, "numeric");
}

// money: two decimals, half a cent away from zero (as the server reads a
// money text) on both roads.
TEST_F(Params, Money) {
  Expect(Variant::FromCurrency(123450), fdtCurrency, 0, "money", "$12.35");
  Expect(Variant::FromCurrency(-123450), fdtCurrency, 0, "money", "-$12.35");
  Expect(Variant::FromCurrency(123449), fdtCurrency, 0, "money", "$12.34");
  Expect(Variant::FromCurrency(123550), fdtCurrency, 0, "money", "$12.36");
  Expect(Variant::FromCurrency(-123456), fdtCurrency, 0, "money", "-$12.35");
  Expect(Variant::FromCurrency(0), fdtCurrency, 0, "money", "$0.00");
  // The currency's limits (four decimals) round to cents inside money's range.
  Expect(Variant::FromCurrency(std::numeric_limits<int64_t>::max()), fdtCurrency, 0, "money",
         "$922,337,203,685,477.58");
  Expect(Variant::FromCurrency(std::numeric_limits<int64_t>::min()), fdtCurrency, 0, "money",
         "-$922,337,203,685,477.58");
  ExpectRefused(Variant(1e300), fdtCurrency, 0, "money");
}

TEST_F(Params, CharacterData) {
  for (const char16_t* s : {u"", u"it's", u"back\\slash", u"caf\u00e9", u"\U0001F600 emoji", u"tab\tand\nline",
                            u"\"quoted\" 'both'", u"\\x41 not hex"}) {
    std::string want = Utf16ToUtf8(s);
    Expect(Variant(s), fdtWideString, 0, "varchar", want);
    Expect(Variant(s), fdtWideMemo, 0, "text", want);
  }
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(uint8_t(i));
  std::string hex = "\\x" + Hex(bytes);
  Expect(Variant::FromBytes(bytes), fdtBlob, 0, "bytea", hex);
  Expect(Variant::FromBytes({}), fdtBlob, 0, "bytea", "\\x");
  Expect(Variant::FromBytes({0x00, 0x41, 0x5C}), fdtBytes, 0, "bytea", "\\x00415c");
  Expect(Variant::FromBytes({0x27, 0x5C, 0xFF}), fdtVarBytes, 0, "bytea", "\\x275cff");
  // A BLOB value.
  auto* blob = new TBlob(false);
  blob->SetAsBytes({0x01, 0x27, 0x80});
  Expect(blob->ToVariant(), fdtBlob, 0, "bytea", "\\x012780");
  TSharedObject::Free(blob);
  // A UTF-16 BLOB holds text: its text goes, on the literal road without
  // Unicode too (not the bytes of its UTF-16 units).
  auto* wide = new TBlob(true);
  wide->SetAsWideString(u"caf\u00e9 \U0001F600");
  for (bool unicode : {true, false}) {
    ctx.UseUnicode = unicode;
    Expect(wide->ToVariant(), fdtWideMemo, 0, "text", "caf\u00e9 \U0001F600");
    Expect(wide->ToVariant(), fdtMemo, 0, "text", "caf\u00e9 \U0001F600");
  }
  ctx.UseUnicode = true;
  TSharedObject::Free(wide);
  for (const char16_t* g : {u"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", u"{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}",
                            u"a0eebc999c0b4ef8bb6d6bb9bd380a11"})
    Expect(Variant(g), fdtGuid, 0, "uuid", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  Expect(Variant(u"101"), fdtString, 0, "bit(3)", "101");
  Expect(Variant(u""), fdtString, 0, "varbit", "");
  Expect(Variant(u"10110"), fdtString, 0, "varbit", "10110");
}

// A megabyte of bytes and of text on both roads: the server's digest of
// what it received.
TEST_F(Params, LargeValues) {
  std::vector<uint8_t> bytes(1 << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 256);
  std::string want = Server("SELECT md5(decode('" + Hex(bytes) + "', 'hex'))");
  for (uint16_t type : {uint16_t(fdtBlob), uint16_t(fdtBytes)}) {
    UString sql = u"SELECT md5(($1)::bytea)";
    EXPECT_EQ(roads->Literal(Variant::FromBytes(bytes), type, 0, sql), want);
    EXPECT_EQ(roads->Bound(Variant::FromBytes(bytes), sql), want);
  }
  std::u16string text;
  for (size_t i = 0; text.size() < (1 << 20); ++i) text += i % 5 ? u"ab'\\c" : u"\u00e9\U0001F600";
  std::string utf8 = Utf16ToUtf8(text);
  std::string hex = Hex(std::vector<uint8_t>(utf8.begin(), utf8.end()));
  want = Server("SELECT md5(convert_from(decode('" + hex + "', 'hex'), 'UTF8'))");
  UString sql = u"SELECT md5(($1)::text)";
  EXPECT_EQ(roads->Literal(Variant(text), fdtWideMemo, 0, sql), want);
  EXPECT_EQ(roads->Bound(Variant(text), sql), want);
}

// jsonb scalars and documents: the binary form carries a version byte.
TEST_F(Params, Jsonb) {
  for (const char16_t* s : {u"{\"a\": 1}", u"[1, 2]", u"42", u"\"x\"", u"null", u"true", u" {\"lead\": \"blank\"}"}) {
    std::string want = Server("SELECT '" + Utf16ToUtf8(s) + "'::jsonb::text");
    Expect(Variant(s), fdtWideMemo, fdtPgJsonb, "jsonb", want);
  }
  ExpectRefused(Variant(u""), fdtWideMemo, fdtPgJsonb, "jsonb");
}

TEST_F(Params, DatesAndTimes) {
  SetClientTimeZone("Europe/Berlin");
  Expect(Variant::FromDate(EncodeDate(2024, 2, 29)), fdtDate, 0, "date", "2024-02-29");
  Expect(Variant(u"2024-02-29"), fdtDate, 0, "date", "2024-02-29");
  // Date-time values at the calendar's edges, and before 1899-12-30, where
  // the fraction still counts forward within the day.
  struct {
    double value;
    uint16_t type;
    const char* pgType;
    const char* want;
  } values[] = {{EncodeDate(1, 1, 1), fdtDate, "date", "0001-01-01"},
                {EncodeDate(9999, 12, 31), fdtDate, "date", "9999-12-31"},
                {EncodeDate(2024, 1, 1) + 0.75, fdtDate, "date", "2024-01-01"},
                {-1.5, fdtDate, "date", "1899-12-29"},
                {EncodeDate(1, 1, 1), fdtDateTime, "timestamp", "0001-01-01 00:00:00"},
                {-1.5, fdtDateTime, "timestamp", "1899-12-29 12:00:00"},
                {-1.25, fdtDateTime, "timestamp", "1899-12-29 06:00:00"},
                {-0.25, fdtDateTime, "timestamp", "1899-12-30 06:00:00"},
                {EncodeDate(9999, 12, 31) + 0.99999999999, fdtDateTime, "timestamp", "10000-01-01 00:00:00"},
                // The record's last value (where +infinity reads) is written as itself.
                {EncodeDate(9999, 12, 31) + 86399999.0 / 86400000, fdtDateTime, "timestamp", "9999-12-31 23:59:59.999"},
                {-0.25, fdtTime, "time", "06:00:00"},
                {1.5, fdtTime, "time", "12:00:00"},
                {0.99999999999, fdtTime, "time", "23:59:59.999999"}};
  for (auto& v : values) Expect(Variant::FromDate(v.value), v.type, 0, v.pgType, v.want);
  ExpectRefused(Variant::FromDate(std::nan("")), fdtDateTime, 0, "timestamp");
  ExpectRefused(Variant::FromDate(1e300), fdtDate, 0, "date");
  Expect(Variant(u"4714-11-24 BC"), fdtDate, 0, "date", "4714-11-24 BC");
  ExpectRefused(Variant(u"4714-11-23 BC"), fdtDate, 0, "date");
  Expect(Variant(u"5874897-12-31"), fdtDate, 0, "date", "5874897-12-31");
  ExpectRefused(Variant(u"5874898-01-01"), fdtDate, 0, "date");
  Expect(Variant(u"0044-03-15 BC"), fdtDate, 0, "date", "0044-03-15 BC");
  Expect(Variant(u"infinity"), fdtDate, 0, "date", "infinity");
  Expect(Variant(u"-infinity"), fdtDate, 0, "date", "-infinity");
  Expect(Variant::FromDate(0.5), fdtTime, 0, "time", "12:00:00");
  Expect(Variant(u"13:45:00.25"), fdtTime, 0, "time", "13:45:00.25");
  Expect(Variant(u"13:45:00+05:30"), fdtTime, fdtPgTimeTZ, "timetz", "13:45:00+05:30");
  ExpectRefused(Variant(u"24:00:01"), fdtTime, 0, "time");
  Expect(Variant::FromDate(EncodeDate(2024, 3, 1) + EncodeTime(9, 5, 7, 250)), fdtDateTime, 0, "timestamp",
         "2024-03-01 09:05:07.25");
  Expect(Variant(u"2024-03-01 09:05:07.000250"), fdtDateTime, 0, "timestamp", "2024-03-01 09:05:07.00025");
  Expect(Variant(u"infinity"), fdtDateTime, 0, "timestamp", "infinity");
  Expect(Variant(u"0044-03-15 12:00:00 BC"), fdtDateTime, 0, "timestamp", "0044-03-15 12:00:00 BC");
  Expect(Variant(u"10000-01-01 00:00"), fdtDateTime, 0, "timestamp", "10000-01-01 00:00:00");
  // The server's range ends with 294276; beyond it both roads refuse.
  Expect(Variant(u"294276-12-31 23:59:59.999999"), fdtDateTime, 0, "timestamp", "294276-12-31 23:59:59.999999");
  ExpectRefused(Variant(u"294277-01-01 00:00"), fdtDateTime, 0, "timestamp");
  ExpectRefused(Variant(u"5874897-12-31 00:00"), fdtDateTime, 0, "timestamp");
  ExpectRefused(Variant(u"4714-11-24 00:30:00+01 BC"), fdtDateTime, fdtPgTimeStampTZ, "timestamptz");
  // A zone named for a timestamp without one: ignored, as the server
  // ignores it, on both roads.
  Expect(Variant(u"2024-01-01 12:00+05"), fdtDateTime, 0, "timestamp", "2024-01-01 12:00:00");
}

// timestamptz parameters of the record's kind are local times of the
// client; in a spring-forward gap and a fall-back overlap both roads resolve
// them as the server would. A text goes as written: the server reads it in
// the session's zone, or at the offset or zone it names.
TEST_F(Params, TimestampsWithTimeZone) {
  SetClientTimeZone("Europe/Berlin");
  Server("SET TimeZone = 'UTC'");
  auto serverReading = [&](const std::string& text) { return Server("SELECT '" + text + "'::timestamptz::text"); };
  for (const char* local : {"2024-03-31 01:59:59", "2024-03-31 02:30:00", "2024-03-31 03:00:00", "2024-10-27 02:30:00",
                            "2024-10-27 03:00:00", "1850-06-01 12:00:00", "2024-07-01 12:00:00.5"}) {
    std::string want = Server(std::string("SELECT ('") + local + "'::timestamp AT TIME ZONE 'Europe/Berlin')::text");
    double v;
    ASSERT_TRUE(TryStrToDateTimeIso(Utf8ToUtf16(local), v));
    Expect(Variant::FromDate(v), fdtDateTime, fdtPgTimeStampTZ, "timestamptz", want);
    Expect(Variant(Utf8ToUtf16(local)), fdtDateTime, fdtPgTimeStampTZ, "timestamptz", serverReading(local));
  }
  // A text that names its zone keeps its instant, even inside an overlap.
  Expect(Variant(u"2024-10-27 02:30:00+02"), fdtDateTime, fdtPgTimeStampTZ, "timestamptz", "2024-10-27 00:30:00+00");
  Expect(Variant(u"2024-10-27 02:30:00+01"), fdtDateTime, fdtPgTimeStampTZ, "timestamptz", "2024-10-27 01:30:00+00");
  Expect(Variant(u"2024-10-27 02:30:00 Europe/Berlin"), fdtDateTime, fdtPgTimeStampTZ, "timestamptz",
         serverReading("2024-10-27 02:30:00 Europe/Berlin"));
  Expect(Variant(u"-infinity"), fdtDateTime, fdtPgTimeStampTZ, "timestamptz", "-infinity");
  // The server's range is in UTC: a text beyond it there is refused, never
  // wrapped.
  ExpectRefused(Variant(u"294276-12-31 23:30:00-05"), fdtDateTime, fdtPgTimeStampTZ, "timestamptz");
  Expect(Variant(u"294276-12-31 18:59:59-05"), fdtDateTime, fdtPgTimeStampTZ, "timestamptz",
         "294276-12-31 23:59:59+00");
  // A gap that holds midnight: the server moves a local time in it forward.
  SetClientTimeZone("America/Sao_Paulo");
  for (const char* local : {"2018-11-03 23:59:59", "2018-11-04 00:30:00", "2018-11-04 01:00:00"}) {
    std::string want =
        Server(std::string("SELECT ('") + local + "'::timestamp AT TIME ZONE 'America/Sao_Paulo')::text");
    double v;
    ASSERT_TRUE(TryStrToDateTimeIso(Utf8ToUtf16(local), v));
    Expect(Variant::FromDate(v), fdtDateTime, fdtPgTimeStampTZ, "timestamptz", want);
  }
}

// Interval texts go to the server as written, on both roads and under
// either IntervalAsString (a bound interval is text whatever the setting),
// so every unit, form and fraction is read, or refused, as the server reads
// it; an interval object goes in the server's form.
TEST_F(Params, IntervalTextsAsTheServerReadsThem) {
  const std::vector<std::string> texts = {
      "1 year 2 mons 3 days 04:05:06.5", "-1 days +01:00:00", "1.5 hours", "1.5 years", "1.5 mons", "2.5 weeks",
      "0.5 days 1.5 minutes", "250 milliseconds", "1 year 2 days 03:00:00.5 ago", "3 weeks 2 days 7",
      // every spelling of every unit
      "1 microsecond", "2 microseconds", "3 us", "4 usec", "5 usecs", "1 millisecond", "10 ms", "10 msec", "6 msecs",
      "1 second", "2 seconds", "3 s", "4 sec", "5 secs", "1 minute", "2 minutes", "1 m", "3 min", "4 mins", "1 hour",
      "3 h", "4 hr", "5 hrs", "1 day", "3 d", "1 week", "2 weeks", "3 w", "1 month", "2 months", "3 mon", "4 mons",
      "1 year", "3 y", "4 yr", "5 yrs", "1 decade", "2 decades", "1 century", "3 centuries", "2 millennium",
      "2 millennia", "10MS", "1 Hour", "@ 1 day ago", "1 day ago 2 hours", ".5 hours", "+.5 days", "-.25 minutes",
      // the ISO 8601 and SQL-standard forms
      "P1Y2M3DT4H5M6S", "PT1.5S", "P0001-02-03T04:05:06", "P1.5Y", "P2W", "-P1D", "1-2", "1-2 3 4:05:06",
      "-1-2 +3 -4:05:06", "3 4:05", "4:05:06.789",
      // the time part in 64-bit microseconds: fractions beyond what a
      // double's seconds hold, up to the server's limit
      "1000000000 hours 0.000001 seconds", "36141110.9390 hours", "1000000000:00:00.000001", "2400000000:00:00",
      "-2562047788:00:54", "1 day 2400000000:00:00 ago", "2147483648 hours", "3000000000 minutes",
      "2562047788:00:54.775807", "0.0000005 seconds", "0.0000015 seconds", "1.0000005 hours",
      // refused by the server
      "5 fortnights", "-57 h 70:31:32", "-26452695:69", "2562047788:00:55", "1 hour 2562047788:00:00", "", " ",
      "1 'day'", "12:34:56:78", "1.2.3 hours", "99999999999 days", "200000000 years", "2147483647 mons 1 year",
      "1 day 2 days", "infinity", "P1Y2", "1 d a y"};
  for (bool asString : {true, false}) {
    ctx.IntervalAsString = asString;
    for (const std::string& text : texts) ExpectAsTheServerReads(text, fdtPgInterval, "interval");
  }
  // Generated texts of those pieces, compared with the server's reading.
  for (const std::string& text : GeneratedIntervalTexts(400, 7)) {
    ctx.IntervalAsString = text.size() % 2;
    ExpectAsTheServerReads(text, fdtPgInterval, "interval");
  }
  TSharedRef<TPgInterval> iv(new TPgInterval());
  iv->EncodeInterval(-1, 2, -3, 4, 5, 6, 500000);
  Expect(iv->ToVariant(), fdtPgInterval, 0, "interval", *ServerReading("-10 mons -3 days 04:05:06.5", "interval"));
  iv->EncodeInterval(0, 0, 0, 0, 0, 0, 0);
  Expect(iv->ToVariant(), fdtPgInterval, 0, "interval", "00:00:00");
}

// Date-time texts with more than six fraction digits as the server reads
// them (the oracle): the fraction rounded to the microsecond, ties to even
// on its double, the carry taken into the second, minute, hour, day, month
// and year (a time of day's into 24:00:00), on both roads for every
// date-time type; at the ends of the server's range refused as it refuses.
TEST_F(Params, DateTimeTextsAsTheServerReadsThem) {
  // A zone without daylight saving on both sides: a time without one is
  // taken at the offset of the moment.
  SetClientTimeZone("Asia/Kolkata");
  Server("SET TimeZone = 'Asia/Kolkata'");
  oracle = std::make_unique<PqOracle>();
  oracle->Exec("SET TimeZone = 'Asia/Kolkata'");
  struct Type {
    const char* pgType;
    uint16_t dataType, subType;
    bool withDate, withZone;
  };
  const Type types[] = {{"timestamp", fdtDateTime, 0, true, false},
                        {"timestamptz", fdtDateTime, fdtPgTimeStampTZ, true, true},
                        {"time", fdtTime, 0, false, false},
                        {"timetz", fdtTime, fdtPgTimeTZ, false, true}};
  auto expect = [&](const Type& type, const std::string& text) {
    SCOPED_TRACE(type.pgType);
    ExpectAsTheServerReads(text, type.dataType, type.pgType, type.subType);
  };
  // Ties and near ties at the seventh digit and far beyond it, where the
  // fraction's double and its decimal digits round apart.
  const std::vector<std::string> fractions = {".0000005",
                                              ".0000015",
                                              ".0000025",
                                              ".0000035",
                                              ".00000250001",
                                              ".1234564999",
                                              ".1234565",
                                              ".1234567",
                                              ".4999995",
                                              ".5000005",
                                              ".0000000",
                                              ".00000049",
                                              ".9999995",
                                              ".99999949999",
                                              ".9999994999999999999999",
                                              ".0000034999999999999999999",
                                              ".123456789012345678901234567890",
                                              "." + std::string(100, '9')};
  const char* zones[] = {"", "+05", "-03:30", "+14"};
  size_t n = 0;
  for (const Type& type : types)
    for (const char* clock : {"00:00:00", "12:00:59", "23:59:59"})
      for (const std::string& fraction : fractions) {
        const std::string zone = type.withZone ? zones[n++ % 4] : "";
        expect(type, (type.withDate ? "2024-06-30 " : "") + (clock + fraction) + zone);
      }
  // Carries over the ends of months, leap days, years and the calendar's
  // and the server's limits, BC included.
  for (const char* date : {"2024-01-31", "2024-02-29", "2023-02-28", "2100-02-28", "2000-02-29", "2024-04-30",
                           "2024-12-31", "9999-12-31", "0001-12-31 BC", "0001-01-01", "0044-02-29 BC", "4714-11-23 BC",
                           "4714-11-24 BC", "294276-12-31", "5874897-12-31"}) {
    std::string day = date, era;
    if (day.size() > 3 && day.compare(day.size() - 3, 3, " BC") == 0) {
      era = " BC";
      day.resize(day.size() - 3);
    }
    for (const char* fraction : {".9999995", ".99999949999", ".9999994999999999999999", ".0000005"})
      for (const Type& type : types) {
        if (!type.withDate) continue;
        for (const char* clock : {"23:59:59", "00:00:00"}) {
          expect(type, day + " " + clock + fraction + era);
          if (type.withZone) expect(type, day + " " + clock + fraction + "-03:30" + era);
        }
      }
  }
  // Random dates and times with long fractions, most of them ties or next
  // to one.
  std::mt19937_64 rng(23);
  auto digits = [&](size_t count) {
    std::string d;
    for (size_t i = 0; i < count; ++i) d += char('0' + rng() % 10);
    return d;
  };
  for (int i = 0; i < 300; ++i) {
    const Type& type = types[rng() % 4];
    const std::string tails[] = {"5",
                                 "50",
                                 "5" + std::string(rng() % 12, '0'),
                                 "4" + std::string(1 + rng() % 15, '9'),
                                 "5" + std::string(rng() % 12, '0') + "1",
                                 digits(1 + rng() % 20)};
    char date[32], clock[32];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d ", int(1 + rng() % 9999), int(1 + rng() % 12),
                  int(1 + rng() % 28));
    if (rng() % 3 == 0)
      std::snprintf(clock, sizeof clock, "23:59:59");
    else
      std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", int(rng() % 24), int(rng() % 60), int(rng() % 60));
    std::string text = (type.withDate ? std::string(date) : std::string()) + clock + "." + digits(6) + tails[rng() % 6];
    if (type.withZone && rng() % 2) text += rng() % 2 ? "+0" + digits(1) : "-0" + digits(1) + ":30";
    expect(type, text);
  }
  // The server reads 24:00:00 and what rounds to it as its end of the day,
  // and refuses what lies beyond it.
  for (const char* text :
       {"24:00:00", "24:00:00.0000004", "24:00:00.0000005", "24:00:00.0000006", "23:59:60", "23:59:59.9999995"}) {
    expect(types[2], text);
    expect(types[3], std::string(text) + "+02");
  }
}

// The binary writer gives exactly the server's *_send bytes.
TEST_F(Params, BinaryFormsEqualTheServersSendOutput) {
  SetClientTimeZone("Asia/Kolkata");
  // Date-time values of the record's kinds and the value objects (a text
  // goes in text form).
  TSharedRef<TPgDate> dateInfinity(new TPgDate());
  dateInfinity->SetIsPosInfinity(true);
  TSharedRef<TPgTimeStamp> infinity(new TPgTimeStamp());
  infinity->SetIsPosInfinity(true);
  TSharedRef<TPgTime> zoned(new TPgTime());
  zoned->SetTicks(PgEncodeTime(13, 45, 0, 0));
  zoned->SetTimeZoneOffset(-(3 * 3600 + 1800));
  struct {
    Variant value;
    uint16_t type, sub;
    const char* send;  // SQL giving the server's binary form
  } cases[] = {
      {Variant(int32_t(7)), fdtInt32, 0, "int4send(7)"},
      {Variant(int16_t(-2)), fdtInt16, 0, "int2send(-2::int2)"},
      {Variant(int64_t(-5)), fdtInt64, 0, "int8send(-5)"},
      {Variant(0.1), fdtFloat, 0, "float8send(0.1)"},
      {Variant(0.1), fdtFloat, fdtPgFloat4, "float4send(0.1)"},
      {Variant(true), fdtBoolean, 0, "boolsend(true)"},
      {Variant(int32_t(16400)), fdtPgLargeObject, 0, "oidsend(16400)"},
      {Variant(u"-123.4500"), fdtPgNumeric, 0, "numeric_send(-123.4500)"},
      {Variant(u"0.0001"), fdtPgNumeric, 0, "numeric_send(0.0001)"},
      {Variant(u"1e3"), fdtPgNumeric, 0, "numeric_send(1e3)"},
      {Variant(u"1.5e-2"), fdtPgNumeric, 0, "numeric_send(1.5e-2)"},
      {Variant(u"NaN"), fdtPgNumeric, 0, "numeric_send('NaN')"},
      {Variant(int64_t(3000000000)), fdtPgNumeric, 0, "numeric_send(3000000000)"},
      {Variant(0.5), fdtPgNumeric, 0, "numeric_send(0.5)"},
      {Variant::FromDate(EncodeDate(2024, 2, 29)), fdtDate, 0, "date_send('2024-02-29')"},
      {dateInfinity->ToVariant(), fdtDate, 0, "date_send('infinity')"},
      {Variant::FromDate(EncodeTime(13, 45, 0, 250)), fdtTime, 0, "time_send('13:45:00.25')"},
      {zoned->ToVariant(), fdtTime, fdtPgTimeTZ, "timetz_send('13:45:00-03:30')"},
      {Variant::FromDate(EncodeDate(2000, 1, 2) + EncodeTime(0, 0, 1, 0)), fdtDateTime, 0,
       "timestamp_send('2000-01-02 00:00:01')"},
      {infinity->ToVariant(), fdtDateTime, 0, "timestamp_send('infinity')"},
      {Variant::FromDate(EncodeDate(2024, 3, 1) + EncodeTime(12, 30, 0, 0)), fdtDateTime, fdtPgTimeStampTZ,
       "timestamptz_send('2024-03-01 12:30:00+05:30')"},
      {Variant::FromCurrency(123450), fdtCurrency, 0, "cash_send('12.345'::money)"},
      {Variant(u"{\"a\": 1}"), fdtWideMemo, fdtPgJsonb, "jsonb_send('{\"a\": 1}')"},
      {Variant(u"42"), fdtWideMemo, fdtPgJsonb, "jsonb_send('42')"},
      {Variant(u"abc"), fdtWideString, 0, "textsend('abc')"},
  };
  for (auto& c : cases) {
    TPgSQLNet net;
    TPgBinaryConverter::WriteValue(c.value, net, c.type, c.sub, ctx);
    const TBytes& w = net.WriteBuffer();
    ASSERT_GE(w.size(), 4u) << c.send;
    std::string bytes(w.begin() + 4, w.end());
    int32_t len = int32_t(uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3]);
    EXPECT_EQ(len, int32_t(bytes.size())) << c.send;
    EXPECT_EQ(Hex(bytes), Server(std::string("SELECT encode(") + c.send + ", 'hex')")) << c.send;
  }
}

// The literal writer and quote_literal() name the same value whether
// standard_conforming_strings is on or off.
TEST_F(Params, LiteralsAgreeWithQuoteLiteral) {
  for (const char* scs : {"on", "off"}) {
    Server(std::string("SET standard_conforming_strings = ") + scs);
    for (const char16_t* s :
         {u"plain", u"it's", u"a\\b", u"\\'", u"caf\u00e9", u"\U0001F600", u"ctl\x01\x1f", u"''\\\\''", u"E'x'"}) {
      for (bool unicode : {true, false}) {
        std::string lit =
            Utf16ToUtf8(TPgTextConverter::ValueToText(Variant(s), fdtWideString, 0, unicode, true, true, true, &ctx));
        std::string theirs = Server("SELECT quote_literal(" + lit + ")");
        EXPECT_EQ(Server("SELECT " + lit), Utf16ToUtf8(s)) << scs << " " << lit;
        EXPECT_EQ(Server("SELECT " + theirs), Utf16ToUtf8(s)) << scs << " " << theirs;
        EXPECT_EQ(Server("SELECT (" + lit + ") = (" + theirs + ")"), "t") << scs << " " << lit;
      }
    }
  }
}

// Without Unicode, bytes go into literals unescaped above 0x7E: only client
// encodings whose bytes never hide an ASCII character are taken.
TEST_F(Params, LiteralRoadRefusesUnsafeClientEncodings) {
  struct {
    const char* encoding;
    bool safe;
  } cases[] = {{"UTF8", true},  {"LATIN1", true}, {"WIN1252", true}, {"SQL_ASCII", true}, {"KOI8R", true},
               {"SJIS", false}, {"BIG5", false},  {"GBK", false},    {"EUC_JP", false},   {"GB18030", false}};
  for (auto& c : cases) {
    // The session reads and writes in that encoding until its next
    // exchange sets UTF-8 back; the statement that set it is refused.
    try {
      Server(std::string("SET client_encoding = '") + c.encoding + "'");
    } catch (const EPgError&) {}
    bool took = true;
    try {
      TPgTextConverter::ValueToText(Variant(u"x"), fdtString, 0, false, true, true, true, &ctx);
    } catch (const Exception&) {
      took = false;
    }
    EXPECT_EQ(took, c.safe) << c.encoding;
    // The Unicode road writes pure ASCII and is safe under any of them.
    EXPECT_NO_THROW(TPgTextConverter::ValueToText(Variant(u"\u00e9"), fdtWideString, 0, true, true, true, true, &ctx));
  }
  Server("SET client_encoding = 'UTF8'");
}
