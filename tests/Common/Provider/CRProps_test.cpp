#include <gtest/gtest.h>

#include "Common/Provider/CRProps.h"

using namespace kw;

TEST(CRProps, UnknownIdNamesCallerAndId) {
  try {
    KW_UNKNOWN_PROP(4711);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(std::string(e.what()).rfind("4711 (", 0), 0u);
    EXPECT_NE(e.Module().find("CRProps_test"), std::string::npos);
  }
}
