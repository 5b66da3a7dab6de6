#include <gtest/gtest.h>

#include <string>

#include "Platform/FMTBcd.h"

using namespace kw;

// The places live in six bits: 63 places fit, 64 would be read back as 0
// places and turn a fraction into a 64-digit integer.
TEST(FMTBcd, PlacesBoundary) {
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"0." + std::string(62, '1') + "7", true},    // 63 places
      {"-9." + std::string(61, '0') + "25", true},  // 64 digits, 63 of them places
      {"0." + std::string(63, '1') + "7", false},   // 64 places
      {"0." + std::string(63, '0') + "1", false},   // 64 places, one significant digit
      {std::string(64, '9'), true},                 // 64 integer digits
      {std::string(65, '9'), false},
      {"1." + std::string(63, '0'), true},  // trailing zeros do not count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TBcd b;
    ASSERT_EQ(TryStrToBcd(std::string_view(c.text), b), c.ok);
    if (!c.ok) continue;
    std::string expected = c.text;
    if (expected.find('.') != std::string::npos) {
      while (expected.back() == '0') expected.pop_back();
      if (expected.back() == '.') expected.pop_back();
    }
    EXPECT_EQ(BcdToStrAnsi(b), expected);
  }
  try {
    StrToBcd(u"0.0000000000000000000000000000000000000000000000000000000000000001");
    ADD_FAILURE() << "64 places accepted";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(),
              u"'0.0000000000000000000000000000000000000000000000000000000000000001' is not a valid BCD value");
  }
}
