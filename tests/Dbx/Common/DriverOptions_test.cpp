// The option table: names matched whole ignoring ASCII case (TransIsolation
// also inside a longer key), values converted by the entry's kind.
#include "Dbx/Common/DriverOptions.h"

#include <gtest/gtest.h>

using namespace kw;

namespace {

int32_t Code(const char16_t* name, const char16_t* value = u"1", int64_t* out = nullptr) {
  TOptionValue v;
  const int32_t code = ResolveOption(name, value, v);
  if (out) *out = v.Int;
  return code;
}

}  // namespace

TEST(DriverOptions, NamesMatchWholeIgnoringCase) {
  const struct {
    const char16_t* Name;
    int32_t Code;
  } cases[] = {
      {u"HostName", 10},
      {u"hostname", 10},
      {u"HOSTNAME", 10},
      {u"Host Name", 0},
      {u"MyHostName", 0},
      {u"HostName ", 0},
      {u"XTransIsolation", 6},
      {u"xtransisolation", 0},
      {u"transisolation", 6},
      {u"Command Timeout", 306},
      {u"CommandTimeout", 306},
      {u"Server Port", 23},
      {u"SSLMode", 504},
      {u"sslmode", 504},
      {u"NullForZeroOrvaneDate", 112},
      {u"UseDescribeParams", 312},
      {u"EncryptionAlgorithm", 611},
      {u"Unknown", 0},
      {u"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(c.Name), c.Code) << Utf16ToUtf8(c.Name);
}

TEST(DriverOptions, StringOptionsReferToTheCallersText) {
  const char16_t* text = u"db.example:5433";
  TOptionValue v;
  ASSERT_EQ(ResolveOption(u"HostName", text, v), 10);
  EXPECT_EQ(v.Text.data(), text);
  EXPECT_EQ(v.Text, u"db.example:5433");
}

TEST(DriverOptions, IntegersAreTrimmedAndChecked) {
  int64_t v = 0;
  EXPECT_EQ(Code(u"Connection Timeout", u" 15 ", &v), 32);
  EXPECT_EQ(v, 15);
  EXPECT_EQ(Code(u"Connection Timeout", u"\t-3\n", &v), 32);
  EXPECT_EQ(v, -3);
  for (const char16_t* bad : {u"15x", u"", u"  ", u"1 5", u"99999999999", u"0x10"}) {
    try {
      Code(u"Connection Timeout", bad);
      ADD_FAILURE() << "accepted " << Utf16ToUtf8(bad);
    } catch (const EConvertError& e) {
      EXPECT_NE(e.Message().find(u"is not a valid integer value"), UString::npos);
    }
  }
  try {
    Code(u"TraceletPort", u"15x");
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"'15x' is not a valid integer value");
  }
}

TEST(DriverOptions, BooleansAreTrueOnlyForTheWordTrue) {
  const struct {
    const char16_t* Text;
    int64_t Value;
  } cases[] = {{u"True", 1}, {u"TRUE", 1}, {u"tRuE", 1},  {u" true ", 1}, {u"1", 0},
               {u"yes", 0},  {u"", 0},     {u"false", 0}, {u"truee", 0}};
  for (const auto& c : cases) {
    int64_t v = -1;
    EXPECT_EQ(Code(u"FetchAll", c.Text, &v), 301);
    EXPECT_EQ(v, c.Value) << Utf16ToUtf8(c.Text);
  }
}

TEST(DriverOptions, ConvertersLowerCaseAndCompareWhole) {
  const struct {
    const char16_t* Name;
    const char16_t* Text;
    int64_t Value;
  } cases[] = {
      {u"TransIsolation", u"RepeatableRead", 1}, {u"TransIsolation", u"dirtyread", 2},
      {u"TransIsolation", u"Snapshot", 4},       {u"TransIsolation", u" dirtyread", 0},
      {u"TransIsolation", u"ReadCommitted", 0},  {u"EncryptionAlgorithm", u"AES256", 4},
      {u"EncryptionAlgorithm", u"rc4", 6},       {u"EncryptionAlgorithm", u"whatever", 7},
  };
  for (const auto& c : cases) {
    int64_t v = -1;
    EXPECT_NE(Code(c.Name, c.Text, &v), 0);
    EXPECT_EQ(v, c.Value) << Utf16ToUtf8(c.Text);
  }
}
