// The exception root and the small string toolkit.
#include <gtest/gtest.h>

#include "Platform/SysUtils.h"

using namespace kw;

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
