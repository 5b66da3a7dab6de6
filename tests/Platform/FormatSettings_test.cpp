#include <gtest/gtest.h>

#include "Platform/FMTBcd.h"
#include "Platform/FormatSettings.h"
#include "Platform/Variant.h"
#include "support/HostLocale.h"

using namespace kw;

namespace {

// Expected texts are Python's "%.15G" with trailing zeros and exponent
// padding removed.
struct FloatCase {
  double value;
  const char16_t* text;
};
const FloatCase kFloatCases[] = {
    {1.5, u"1.5"},
    {0.1, u"0.1"},
    {1e20, u"1E20"},
    {1.5e-5, u"1.5E-5"},
    {123456789012345678.0, u"1.23456789012346E17"},
    {-2.5, u"-2.5"},
    {0.000123, u"0.000123"},
    {1e15, u"1E15"},
    {3.141592653589793, u"3.14159265358979"},
    {-1e-300, u"-1E-300"},
    {5e-324, u"4.94065645841247E-324"},
    {1.7976931348623157e308, u"1.79769313486232E308"},
    {100.0, u"100"},
    {0.30000000000000004, u"0.3"},
};

void ExpectFloatTexts() {
  for (const auto& c : kFloatCases) EXPECT_EQ(FloatToStr(c.value), c.text) << c.value;
}

}  // namespace

TEST(FormatSettings, FloatTextHasFifteenDigits) { ExpectFloatTexts(); }

// A host application that switches to its user's locale must not change the
// texts and numbers the library makes.
TEST(FormatSettings, NumbersIgnoreTheHostLocale) {
  if (!kwtest::UseCommaDecimalLocale()) GTEST_SKIP() << "no de_DE locale can be built here";
  ExpectFloatTexts();
  EXPECT_EQ(BcdToDouble(StrToBcd(u"1.5")), 1.5);
  EXPECT_EQ(BcdToDouble(StrToBcd(u"-1234.0625")), -1234.0625);
  EXPECT_EQ(Variant(2.5).AsString(), u"2.5");
  EXPECT_EQ(Variant(u"2.5").AsDouble(), 2.5);
}
