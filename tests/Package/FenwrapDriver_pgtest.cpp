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

TEST(DriverPg, EachMarkerIsBoundWhereTheDriverFindsIt) {
  REQUIRE_PG_CLUSTER();
  // A slice holds no marker, for the driver as for the framework: the
  // value of :B is not given to a marker the driver never counted.
  for (const char16_t* prepared : {u"False", u"True"}) {
    fwtest::DriverSession s(fwtest::Options{{u"Prepared", prepared}});
    auto t = s.Context->ExecuteQuery(
        u"SELECT (ARRAY[10, 20, 30])[lo:hi], CAST(:B AS text), ':C' FROM (SELECT 1 AS lo, 2 AS hi) x", {u"B"},
        {UString(u"b")});
    EXPECT_EQ(Lines(*t, {0, 1, 2}), (std::vector<UString>{u"{10,20}|b|:C"})) << dbxfw::ToUtf8(prepared);
  }
}

TEST(DriverPg, AStatementRunsAsItStands) {
  REQUIRE_PG_CLUSTER();
  // A statement of a script has no parameters: a marker in it is an error,
  // never a NULL put in silently.
  fwtest::DriverSession s;
  s.Context->StartTransaction();
  EXPECT_THROW(s.Context->ExecuteStatement(u"CREATE TEMP TABLE fw_marker (x int DEFAULT :X)"), dbxfw::TDBXError);
  s.Context->Rollback();
  s.Context->ExecuteStatement(u"CREATE TEMP TABLE fw_marker (x text DEFAULT ':X'::text, y int[] DEFAULT '{1,2}')");
  s.Context->ExecuteStatement(u"INSERT INTO fw_marker DEFAULT VALUES");
  EXPECT_EQ(Lines(*s.Context->ExecuteQuery(u"SELECT x, y[1:1] FROM fw_marker", {}, {}), {0, 1}),
            (std::vector<UString>{u":X|{1}"}));
}

TEST(DriverPg, APasswordLoginAndItsFailureThroughThePackage) {
  REQUIRE_PG_CLUSTER();
  fwtest::DriverSession s(fwtest::Options{{u"User_Name", u"kw_scram"}, {u"Password", u"kwpass"}});
  EXPECT_EQ(Lines(*s.Context->ExecuteQuery(u"SELECT current_user", {}, {}), {0}), (std::vector<UString>{u"kw_scram"}));
  try {
    fwtest::DriverSession wrong(fwtest::Options{{u"User_Name", u"kw_scram"}, {u"Password", u"wrong-Secret-7"}});
    ADD_FAILURE() << "a wrong password logged in";
  } catch (const dbxfw::TDBXError& e) {
    // The driver's authorisation result, its message, and never the password.
    EXPECT_EQ(e.ErrorCode(), 12);
    EXPECT_NE(std::string(e.what()).find("kw_scram"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("wrong-Secret-7"), std::string::npos) << e.what();
  }
}

TEST(DriverPg, AScriptDropsATableItReadBefore) {
  REQUIRE_PG_CLUSTER();
  // The framework reads each query's rows to the end and closes its command:
  // no portal of it stays open to keep the table (or its sequence) in use,
  // which the change and the drop in the script's one transaction would be
  // refused for.
  for (const char16_t* prepared : {u"False", u"True"}) {
    for (const char16_t* fetchAll : {u"True", u"False"}) {
      SCOPED_TRACE(dbxfw::ToUtf8(UString(u"Prepared=") + prepared + u", FetchAll=" + fetchAll));
      fwtest::DriverSession s(fwtest::Options{{u"Prepared", prepared}, {u"FetchAll", fetchAll}});
      s.Context->ExecuteStatement(u"CREATE TEMP TABLE fw_gone (id serial, v int)");
      s.Context->ExecuteStatement(u"INSERT INTO fw_gone (v) SELECT generate_series(1, 60)");
      try {
        dbxfw::ExecuteScript(*s.Context,
                             u"SELECT setval('fw_gone_id_seq', last_value + 1, is_called) FROM fw_gone_id_seq;\n"
                             u"SELECT v FROM fw_gone ORDER BY v;\n"
                             u"ALTER TABLE fw_gone ADD COLUMN w int;\n"
                             u"DROP TABLE fw_gone;\n");
      } catch (const dbxfw::TDBXError& e) {
        ADD_FAILURE() << e.what();
      }
      EXPECT_EQ(
          Lines(*s.Context->ExecuteQuery(u"SELECT count(*) FROM pg_class WHERE relname = 'fw_gone'", {}, {}), {0}),
          (std::vector<UString>{u"0"}));
    }
  }
}
