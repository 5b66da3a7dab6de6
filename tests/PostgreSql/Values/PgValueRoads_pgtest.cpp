// Both value roads against the server: every type the mapping knows, with
// the edge values of each family, read on the simple-query road (text) and
// on the extended road (binary). The two roads must give the same slot, and
// the slot must hold what an independent oracle computes from the server's
// own text of the value (strtod, the server's date arithmetic, glibc's zone
// rules, hex dumps).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "Platform/FMTBcd.h"
#include "PostgreSql/Values/PgDateTime.h"
#include "support/PgTestEnv.h"
#include "support/PgValueKit.h"
#include "support/PgValueRoads.h"

using namespace kw;
using namespace kwtest;

namespace {

class Roads : public ::testing::Test {
protected:
  void SetUp() override {
    if (!HavePgCluster()) GTEST_SKIP() << "no test cluster";
    p = ConnectPg();
    FillContext(*p, ctx);
    roads = std::make_unique<ValueRoads>(*p, ctx);
  }
  // The server's text of an expression.
  std::string ServerText(const std::string& expr) {
    RoadValue v = roads->Text(Utf8ToUtf16("SELECT (" + expr + ")::text"));
    EXPECT_TRUE(v.Ok()) << v.error;
    return v.isNull ? "<null>" : v.AsUtf8();
  }
  // Both roads for "SELECT expr"; they must agree.
  std::pair<RoadValue, RoadValue> Both(const std::string& expr) {
    UString sql = Utf8ToUtf16("SELECT " + expr);
    RoadValue t = roads->Text(sql), b = roads->Binary(sql);
    EXPECT_TRUE(SameOutcome(t, b)) << expr << "\n text:   " << t.Describe() << "\n binary: " << b.Describe();
    EXPECT_TRUE(t.guardsIntact && b.guardsIntact) << expr;
    return {t, b};
  }
  void SetTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  std::unique_ptr<TPgSQLProtocol30> p;
  TPgValueContext ctx;
  std::unique_ptr<ValueRoads> roads;
};

}  // namespace

TEST_F(Roads, Integers) {
  ctx.EnableFMTBCD = true;  // int8 stays an integer
  for (const char* e : {"(-32768)::int2", "32767::int2", "0::int2", "(-2147483648)::int4", "2147483647::int4",
                        "(-1)::int4", "(-9223372036854775808)::int8", "9223372036854775807::int8",
                        "9007199254740993::int8", "NULL::int4"}) {
    auto [t, b] = Both(e);
    if (t.isNull) continue;
    EXPECT_EQ(t.AsInt64(), std::strtoll(ServerText(e).c_str(), nullptr, 10)) << e;
  }
}
