/*
 * Checks the property list passed between drivers and connections, and the text conversions it
 * rests on. Keys keep the spelling and position of their first setting while lookups ignore case.
 * Merged builds a new list in which the other list's values win. It also checks that the
 * framework's literal quoting matches the driver's helper.
 */
#include "Framework/DBXProperties.h"

#include <gtest/gtest.h>

#include "Common/Runtime/CRSQLText.h"

using namespace dbxfw;

TEST(DBXProperties, KeysKeepFirstOrderAndMatchIgnoringCase) {
  TDBXProperties p;
  p.SetValue(u"HostName", u"a");
  p.SetValue(u"Database", u"d");
  // A second set in another case replaces the value but keeps "HostName" and its place.
  p.SetValue(u"HOSTNAME", u"b");
  ASSERT_EQ(p.Count(), 2u);
  EXPECT_EQ(p.Items()[0].first, u"HostName");
  EXPECT_EQ(p.GetValue(u"hostname"), u"b");
  EXPECT_TRUE(p.ContainsKey(u"DATABASE"));
  EXPECT_EQ(p.GetValue(u"Missing"), u"");
  TDBXProperties over;
  over.SetValue(u"DATABASE", u"e");
  over.SetValue(u"Port", u"1");
  // Database keeps p's spelling and position but takes over's value e, Port is appended, and p
  // itself is unchanged.
  auto m = p.Merged(over);
  ASSERT_EQ(m.Count(), 3u);
  EXPECT_EQ(m.Items()[1], (std::pair<UString, UString>{u"Database", u"e"}));
  EXPECT_EQ(m.Items()[2], (std::pair<UString, UString>{u"Port", u"1"}));
  EXPECT_EQ(p.GetValue(u"Database"), u"d");
  p.Remove(u"hostName");
  EXPECT_FALSE(p.ContainsKey(u"HostName"));
}

TEST(DBXProperties, TextConversionsFollowTheRunTimeLibrary) {
  struct IntCase {
    const char16_t* text;
    int32_t expected;
  } ints[] = {{u"12", 12},   {u"-1", -1}, {u"  7", 7},   {u"$1F", 31},         {u"0x10", 16},
              {u"abc", -99}, {u"", -99},  {u"12 ", -99}, {u"2147483648", -99}, {u"-2147483648", INT32_MIN},
              {u"1.5", -99}, {u"+", -99}};
  // Leading blanks are allowed but trailing ones are not. "$" and "0x" read as hex ($1F gives 31).
  // 2147483648 overflows int32 and gives the default, while -2147483648 fits.
  for (auto& c : ints) EXPECT_EQ(StrToIntDef(c.text, -99), c.expected) << ToUtf8(c.text);

  struct BoolCase {
    const char16_t* text;
    bool def;
    bool expected;
  } bools[] = {{u"True", false, true},    {u"tRuE", false, true}, {u"False", true, false}, {u"0", true, false},
               {u"1", false, true},       {u"-2.5", false, true}, {u"yes", true, true},    {u"yes", false, false},
               {u" true ", false, false}, {u"", true, true},      {u"nan", true, true}};
  // "true" in any case is true, and any nonzero number, even -2.5, counts as true, while 0 is
  // false. Anything else, including "yes", " true ", "" and "nan", gives the default.
  for (auto& c : bools) EXPECT_EQ(StrToBoolDef(c.text, c.def), c.expected) << ToUtf8(c.text);
}

TEST(DBXProperties, TypedAccessWritesDecimalAndTrueFalse) {
  TDBXProperties p;
  p.SetInteger(u"MaxBlobSize", -1);
  p.SetBoolean(u"FetchAll", false);
  EXPECT_EQ(p.GetValue(u"MaxBlobSize"), u"-1");
  // A boolean is stored as the text "False", and an integer as its decimal text.
  EXPECT_EQ(p.GetValue(u"FetchAll"), u"False");
  EXPECT_FALSE(p.GetBoolean(u"FetchAll", true));
  EXPECT_EQ(p.GetInteger(u"Missing", 5), 5);
}

TEST(DBXProperties, DebugTextMasksPasswords) {
  TDBXProperties p;
  p.SetValue(u"User_Name", u"alice");
  p.SetValue(u"Password", u"s3cret");
  p.SetValue(u"Proxy Password", u"other");
  // Both Password and Proxy Password are masked, while other values appear as key=value.
  UString text = p.DebugText();
  EXPECT_NE(text.find(u"User_Name=alice"), UString::npos);
  EXPECT_EQ(text.find(u"s3cret"), UString::npos);
  EXPECT_EQ(text.find(u"other"), UString::npos);
  EXPECT_NE(text.find(u"Password=*****"), UString::npos);
}

// The framework cannot link the driver, so it keeps its own literal quoting;
// it must write what the driver's quoting helper writes for a session
// without standard-conforming strings, which reads the same either way.
TEST(DBXRuntime, LiteralsAreQuotedAsTheDriverQuotesThem) {
  // Covers the empty string, quotes, backslashes, injection-like text and a character outside the
  // BMP.
  for (const char16_t* v : {u"", u"plain", u"O'Brien", u"a\\b", u"x' OR 1=1 --", u"\\'", u"caf\u00e9 \U0001F600"})
    EXPECT_EQ(QuotedSqlLiteral(v), kw::QuoteLiteral(v, false)) << ToUtf8(v);
}
