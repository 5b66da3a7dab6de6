// The exception root and the small string toolkit.
#include <gtest/gtest.h>

#include <string>

#include "Platform/SysUtils.h"

using namespace kw;

// Copies of an exception hold its message (thrown, kept and raised again);
// a message set on one of them is that one's alone. what() is the message
// in UTF-8.
TEST(SysUtils, AnExceptionsCopiesKeepTheirOwnMessages) {
  Exception first(u"caf\u00e9 \U0001F600");
  Exception copy = first;
  EXPECT_STREQ(copy.what(), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  copy.SetMessage(u"other");
  EXPECT_EQ(copy.Message(), u"other");
  EXPECT_STREQ(copy.what(), "other");
  EXPECT_EQ(first.Message(), u"caf\u00e9 \U0001F600");
  EXPECT_STREQ(first.what(), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  const Exception fromUtf8(std::string_view("d\xc3\xa9j\xc3\xa0"));
  EXPECT_EQ(fromUtf8.Message(), u"d\u00e9j\u00e0");
  EXPECT_STREQ(fromUtf8.what(), "d\xc3\xa9j\xc3\xa0");
  try {
    throw first;
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  }
}

TEST(SysUtils, SameUnitsComparesEveryUnit) {
  const struct {
    UStringView A, B;
    bool Same;
  } cases[] = {{u"", u"", true},
               {u"abc", u"abc", true},
               {u"abc", u"abd", false},
               {u"abc", u"ab", false},
               {u"", u"a", false},
               {u"\u00e9", u"\u00e8", false},
               {u"x\U0001F600", u"x\U0001F600", true}};
  for (const auto& c : cases) EXPECT_EQ(SameUnits(c.A, c.B), c.Same) << Utf16ToUtf8(c.A) << "|" << Utf16ToUtf8(c.B);
}

// A text assigned over one of its length reads as the new text, whether
// the old one held the same units or not.
TEST(SysUtils, AssigningUtf8OverATextOfItsLength) {
  const struct {
    const char16_t* Held;
    const char* Given;
    const char16_t* Want;
  } cases[] = {{u"?column?", "?column?", u"?column?"},
               {u"?column?", "?columm?", u"?columm?"},
               {u"ab", "\xc3\xa9", u"\u00e9"},
               {u"\u00e9x", "\xc3\xa9", u"\u00e9"},
               {u"", "", u""},
               {u"SELECT 1", "SELECT 2", u"SELECT 2"}};
  for (const auto& c : cases) {
    UString held = c.Held;
    AssignUtf8(held, c.Given);
    EXPECT_EQ(held, c.Want) << c.Given;
  }
}
