// Character data: literal escaping (quotes, backslashes, octal escapes, every byte),
// bytea in its two text forms, the "char" octal form, jsonb's version byte
// and bounded stores into record slots.
#include <gtest/gtest.h>

#include <string>

#include "Platform/DateUtils.h"
#include "PostgreSql/Values/PgSQLTypes.h"
#include "PostgreSql/Values/PgTextConverter.h"
#include "PostgreSql/Values/PgTextValues.h"
#include "support/PgValueKit.h"

using namespace kw;
using namespace kwtest;

namespace {

std::string Literal(const std::string& bytes, bool unicode, bool quote, bool bytea, bool sign) {
  std::string out;
  TPgLiteralWriter w(out, unicode, quote, bytea, sign);
  w.AppendBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  w.Finish();
  return out;
}

std::string Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  auto* in = reinterpret_cast<const uint8_t*>(text.data());
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  size_t n =
      PgByteaIsHex(in, text.size()) ? PgDecodeByteaHex(in, text.size(), o) : PgDecodeByteaEscape(in, text.size(), o);
  out.resize(n);
  return out;
}

}  // namespace

TEST(PgLiterals, Escaping) {
  EXPECT_EQ(Literal("it's", true, true, false, true), "E'it''s'");
  EXPECT_EQ(Literal("it's", true, true, false, false), "'it''s'");
  EXPECT_EQ(Literal("\xc3\xa9", true, true, false, true), "E'\\303\\251'");
  EXPECT_EQ(Literal("\xc3\xa9", false, true, false, true), "'\xc3\xa9'");
  EXPECT_EQ(Literal("\\", true, true, false, true), "E'\\\\'");
  EXPECT_EQ(Literal(std::string("\x00\x41\x5c", 3), false, true, true, true), "E'\\\\000A\\\\\\\\'");
  EXPECT_EQ(Literal(std::string("\x00\x41\x5c", 3), false, true, true, false), "'\\\\000A\\\\\\\\'");
  EXPECT_EQ(Literal("plain", true, true, false, true), "'plain'");
  EXPECT_EQ(Literal("x'y", true, false, false, true), "x'y");
  EXPECT_EQ(Literal("\x7f\x1f", true, true, false, true), "E'\\177\\037'");
  // Every byte: a Unicode literal is pure ASCII without a bare quote or backslash.
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  std::string lit = Literal(all, true, true, false, true);
  for (size_t i = 2; i + 1 < lit.size(); ++i) {
    ASSERT_LT(uint8_t(lit[i]), 0x80);
    ASSERT_GE(uint8_t(lit[i]), 0x20);
  }
}

// A literal written in pieces (bytes split anywhere, text between
// characters, UTF-16 text longer than the writer's buffer) is the literal of
// the whole, at the end of the
// text already there; the escape-string sign goes before its own quote even
// when the first escape comes in a later piece. Unescaped bytes above 0x7E
// are UTF-8 text: ill-formed ones become U+FFFD.
TEST(PgLiterals, PiecesWriteAsTheWhole) {
  const std::string values[] = {"plain", "it's", "a\\b", "caf\xc3\xa9 \xf0\x9f\x98\x80", std::string("nul\0x", 5),
                                "tail'"};
  for (const std::string& v : values) {
    for (int flags = 0; flags < 16; ++flags) {
      const bool unicode = flags & 1, quote = flags & 2, bytea = flags & 4, sign = flags & 8;
      const std::string whole = Literal(v, unicode, quote, bytea, sign);
      for (size_t cut = 0; cut <= v.size(); ++cut) {
        // Unescaped, the bytes are text, whose pieces hold whole characters.
        const bool text = !((quote || bytea) && (unicode || bytea));
        if (text && cut < v.size() && (uint8_t(v[cut]) & 0xC0) == 0x80) continue;
        std::string out = "SELECT ";
        TPgLiteralWriter w(out, unicode, quote, bytea, sign);
        w.AppendBytes(reinterpret_cast<const uint8_t*>(v.data()), cut);
        w.AppendBytes(reinterpret_cast<const uint8_t*>(v.data()) + cut, v.size() - cut);
        w.Finish();
        ASSERT_EQ(out, "SELECT " + whole) << v << " flags " << flags << " cut " << cut;
      }
    }
  }
  {
    std::string out = "x = ";
    TPgLiteralWriter w(out, true, true, false, true);
    w.AppendText("abc");
    w.AppendText("'");
    w.Finish();
    EXPECT_EQ(out, "x = E'abc'''");
  }
  // UTF-16 text across the writer's buffer: characters of every width at
  // every offset (a control character and a lone surrogate too; quoted or not).
  for (const char16_t* c : {u"\u00e9", u"\u20ac", u"\U0001F600", u"'", u"\\", u"\x01", u"\xd800"}) {
    for (size_t lead = 250; lead < 260; ++lead) {
      std::u16string text(lead, u'x');
      for (int k = 0; k < 100; ++k) text += c + std::u16string(size_t(k % 3), u'y');
      for (int flags = 0; flags < 4; ++flags) {
        const bool unicode = flags & 1, quote = flags & 2;
        std::string out;
        TPgLiteralWriter w(out, unicode, quote, false, true);
        w.Append(text);
        w.Finish();
        ASSERT_EQ(out, Literal(Utf16ToUtf8(text), unicode, quote, false, true)) << lead << " flags " << flags;
      }
    }
  }
  EXPECT_EQ(Literal("a\xff'\xc3", false, true, false, true), "E'a\xef\xbf\xbd''\xef\xbf\xbd'");
  EXPECT_EQ(Literal("a\xff", true, true, false, true), "E'a\\377'");  // escaped bytes stay bytes
  std::string out;
  TPgLiteralWriter w(out, true, true, false, true);
  w.AppendText("\xe2\x82");  // text: ill-formed even where escaped
  w.Finish();
  EXPECT_EQ(out, "E'\\357\\277\\275'");
}

TEST(PgLiterals, ValueToText) {
  auto text = [](const Variant& v, uint16_t type, uint16_t sub = 0) {
    return Utf16ToUtf8(TPgTextConverter::ValueToText(v, type, sub, true, true, true, true));
  };
  EXPECT_EQ(text(Variant(int32_t(42)), fdtInt32), "'42'");
  EXPECT_EQ(text(Variant(true), fdtBoolean), "'t'");
  EXPECT_EQ(text(Variant(int32_t(16400)), fdtPgLargeObject), "16400");
  EXPECT_EQ(text(Variant(int32_t(-1)), fdtPgLargeObject), "(-1)");  // no "--" after a minus sign
  EXPECT_EQ(text(Variant(0.1), fdtFloat), "'0.1'");
  EXPECT_EQ(text(Variant::FromCurrency(123456), fdtCurrency), "'12.35'");
  // Half a cent away from zero, as the server reads a money text.
  EXPECT_EQ(text(Variant::FromCurrency(123450), fdtCurrency), "'12.35'");
  EXPECT_EQ(text(Variant::FromCurrency(0), fdtCurrency), "'0'");
  EXPECT_EQ(text(Variant::FromCurrency(5000), fdtCurrency), "'0.5'");
  EXPECT_EQ(text(Variant::FromCurrency(123456), fdtBCD), "'12.3456'");
  EXPECT_EQ(text(Variant(u"infinity"), fdtDateTime), "'infinity'");
  EXPECT_EQ(text(Variant(u"1 day"), fdtPgInterval), "'1 day'");  // as written: the server reads it
  EXPECT_EQ(text(Variant::FromBytes({1, 2}), fdtVarBytes), "E'\\\\001\\\\002'");
  EXPECT_EQ(text(Variant::Null(), fdtInt32), "null");
  EXPECT_THROW(text(Variant(int32_t(70000)), fdtInt16), ERangeError);
  EXPECT_THROW(text(Variant(int32_t(1)), fdtObject), EAssertionFailed);
  EXPECT_TRUE(TPgTextConverter::LiteralEncodingIsSafe(u"LATIN9"));
  EXPECT_FALSE(TPgTextConverter::LiteralEncodingIsSafe(u"LATIN11"));
  EXPECT_FALSE(TPgTextConverter::LiteralEncodingIsSafe(u"UHC"));
}

TEST(PgLiterals, TimeStampCarriesTheLocalOffset) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  auto literal = [](const Variant& v, uint16_t type, uint16_t subType, bool forceTimezone) {
    return Utf16ToUtf8(TPgTextConverter::ValueToText(v, type, subType, true, true, true, forceTimezone));
  };
  const double half = EncodeTime(12, 30, 0, 0);
  EXPECT_EQ(literal(Variant::FromDate(EncodeDate(2024, 3, 1) + half), fdtDateTime, 0, true),
            "'2024-03-01 12:30:00.000000+01'");
  EXPECT_EQ(literal(Variant::FromDate(EncodeDate(2024, 7, 1) + half), fdtDateTime, fdtPgTimeStampTZ, false),
            "'2024-07-01 12:30:00.000000+02'");
  EXPECT_EQ(literal(Variant::FromDate(half), fdtTime, 0, true), "'12:30:00.000000'");
  // A text goes as written, for the server to read.
  EXPECT_EQ(literal(Variant(u"2024-03-01T12:30+05"), fdtDateTime, 0, true), "'2024-03-01T12:30+05'");
  EXPECT_EQ(literal(Variant(u"24:00"), fdtTime, fdtPgTimeTZ, true), "'24:00'");
  unsetenv("TZ");
  tzset();
}

TEST(PgBytea, BothTextForms) {
  EXPECT_EQ(Decode("\\\\\\001"), std::string("\x5c\x01", 2));
  EXPECT_EQ(Decode("\\x41ff"), std::string("\x41\xff", 2));
  EXPECT_EQ(Decode("\\x"), "");
  EXPECT_EQ(Decode("abc\\377"), "abc\xff");
  for (const char* bad : {"\\x4", "\\x4g", "\\", "\\1", "\\12", "\\400", "a\\b"}) {
    EXPECT_THROW(Decode(bad), EConvertError) << bad;
  }
  // Long values, decoded many digits at a time: every byte value in both
  // letter cases, and any character that is no hex digit at any place.
  std::string hex = "\\x", want;
  for (int i = 0; i < 256; ++i) {
    static const char kDigits[] = "0123456789abcdef0123456789ABCDEF";
    const int upper = (i / 7) % 2 * 16;
    hex += kDigits[upper + i / 16];
    hex += kDigits[upper + i % 16];
    want += char(i);
  }
  EXPECT_EQ(Decode(hex), want);
  for (size_t at = 2; at < 70; ++at) {
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\x80', '\xff', '\0'}) {
      std::string bad = hex;
      bad[at] = c;
      EXPECT_THROW(Decode(bad), EConvertError) << at << " " << int(c);
    }
  }
}

TEST(PgCharType, OctalForm) {
  uint8_t out[4];
  const struct {
    std::string value, text;
  } cases[] = {{"\xC3", "\\303"}, {"\x80", "\\200"}, {"\xFF", "\\377"}, {"a", "a"},
               {"\\", "\\"},      {"", ""},          {"\\303", "\\303"}};
  for (const auto& c : cases) {
    size_t n = c.value.size();
    const uint8_t* t = PgCharText(reinterpret_cast<const uint8_t*>(c.value.data()), n, out);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), n), c.text) << c.text;
  }
}

TEST(PgSlots, BoundedStores) {
  for (bool odd : {false, true}) {
    GuardedSlot s(6, odd);
    StoreAnsiText(reinterpret_cast<const uint8_t*>("abc  "), 5, s.Data(), s.Size(), true);
    EXPECT_EQ(s.Ansi(), "abc");
    EXPECT_THROW(StoreAnsiText(reinterpret_cast<const uint8_t*>("abcdef"), 6, s.Data(), s.Size(), false), ERangeError);
    StoreAnsiText(reinterpret_cast<const uint8_t*>("   "), 3, s.Data(), s.Size(), true);
    EXPECT_EQ(s.Ansi(), "");
    GuardedSlot w(6, odd);  // two UTF-16 units and the terminator
    StoreWideText(reinterpret_cast<const uint8_t*>("\xc3\xa9 "), 3, w.Data(), w.Size(), true);
    EXPECT_EQ(w.Wide(), u"\u00e9");
    StoreWideText(reinterpret_cast<const uint8_t*>("\xf0\x9f\x98\x80"), 4, w.Data(), w.Size(), false);
    EXPECT_EQ(w.Wide(), u"\U0001F600");
    EXPECT_THROW(StoreWideText(reinterpret_cast<const uint8_t*>("a\xf0\x9f\x98\x80"), 5, w.Data(), w.Size(), false),
                 ERangeError);
    GuardedSlot g(39, odd);
    std::string uuid = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";
    StoreGuidText(reinterpret_cast<const uint8_t*>(uuid.data()), 36, g.Data(), g.Size(), true);
    EXPECT_EQ(g.Ansi(), "{" + uuid + "}");
    StoreGuidText(reinterpret_cast<const uint8_t*>("{x}"), 3, g.Data(), g.Size(), true);
    EXPECT_EQ(g.Ansi(), "{x}");
    std::string longer = uuid + "0";
    EXPECT_THROW(StoreGuidText(reinterpret_cast<const uint8_t*>(longer.data()), 37, g.Data(), g.Size(), true),
                 ERangeError);
    EXPECT_TRUE(s.GuardsIntact() && w.GuardsIntact() && g.GuardsIntact());
  }
}
