#include "Package/PgIdentifiers.h"

#include <gtest/gtest.h>

#include "Common/Provider/CRSQLInfo.h"

using namespace fenwrap;

// The package cannot link the driver, so it keeps its own copy of the
// driver's keyword list; the two must say the same of every word.
TEST(PgIdentifiers, KeywordsAreTheDriversKeywords) {
  auto& driver = kw::DefaultSQLInfo();
  for (size_t i = 0; i < PgKeywordCount(); ++i) {
    EXPECT_TRUE(driver.IsReservedWord(PgKeyword(i))) << dbxfw::ToUtf8(PgKeyword(i));
    if (i > 0) {
      EXPECT_LT(PgKeyword(i - 1), PgKeyword(i));
    }
  }
  for (const char16_t* w : {u"NAME", u"TEXT", u"USERS", u"ID", u"VALUE", u"KEY", u"DATA", u"TYPE", u"INDEX"})
    EXPECT_EQ(driver.IsReservedWord(w), IsPgKeyword(w)) << dbxfw::ToUtf8(w);
}

TEST(PgIdentifiers, OnlyPlainLowerCaseNonKeywordsStandUnquoted) {
  struct Case {
    const char16_t* name;
    bool quote;
  } cases[] = {{u"abc", false},  {u"a_1$", false}, {u"_x", false},   {u"Abc", true},    {u"1a", true},
               {u"a b", true},   {u"a\"b", true},  {u"order", true}, {u"select", true}, {u"user", true},
               {u"name", false}, {u"", true},      {u"$a", true},    {u"ä", true}};
  for (auto& c : cases) EXPECT_EQ(PgIdentifierNeedsQuotes(c.name), c.quote) << dbxfw::ToUtf8(c.name);
}
