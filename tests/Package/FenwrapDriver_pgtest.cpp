// End to end: the host loads the package and, through the framework layer,
// the driver library; the package's properties reach the driver. (The
// catalog reader and the DDL writer run through the driver in their own
// tests.)
#include <gtest/gtest.h>

#include "DriverSession.h"

using fwtest::Lines;
using fwtest::UString;

TEST(DriverPg, ThePackagesPropertiesReachTheDriver) {
  REQUIRE_PG_CLUSTER();
  fwtest::DriverSession s(fwtest::Options{{u"SchemaName", u"pg_catalog"}});
  std::vector<int64_t> types;
  auto t = s.Connection->Execute(u"SELECT CAST(1.5 AS real), CAST(2 AS bigint)", {}, {}, &types);
  // The row store keeps a real as a double, so the column comes as the
  // Double it is read as (7), never as a Single (27); the framework version
  // 230 the package names makes a bigint a FmtBcd (25).
  EXPECT_EQ(types, (std::vector<int64_t>{DBXTypeDouble, DBXTypeFmtBcd}));
  EXPECT_EQ(Lines(*t, {0, 1}), (std::vector<UString>{u"1.5|2"}));
  EXPECT_EQ(s.Connection->GetVendorProperty(u"UseUnicode"), u"True");
  EXPECT_EQ(s.Connection->GetVendorProperty(u"UseQuoteChar"), u"False");
  EXPECT_EQ(s.Connection->GetVendorProperty(u"SchemaName"), u"pg_catalog");
  EXPECT_EQ(s.Context->GetVersion().substr(0, 3), u"15.");
}
