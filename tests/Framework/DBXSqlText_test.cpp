#include "Framework/DBXSqlText.h"

#include <gtest/gtest.h>

#include "FakeProviderContext.h"

using namespace dbxfw;

TEST(DBXSqlText, NamedParametersOutsideStringsAndComments) {
  struct Case {
    const char16_t* sql;
    std::vector<UString> names;
  } cases[] = {
      {u"SELECT :A, :B, :a", {u"A", u"B"}},
      {u"SELECT x::int, :P", {u"P"}},
      {u"SELECT ':X', \":Y\", :Z", {u"Z"}},
      {u"SELECT E'\\':X', :Z", {u"Z"}},
      {u"SELECT 'it''s :X', :Z", {u"Z"}},
      {u"SELECT $$ :X $$, $t$ :Y $t$, :Z", {u"Z"}},
      {u"SELECT /* :X /* :Y */ :W */ :Z -- :V\n, :U", {u"Z", u"U"}},
      {u"SELECT $1, : X, :1", {}},
      {u"WHERE n.nspname = E'a\\\\'':b' OR :SCHEMA_NAME IS NULL", {u"SCHEMA_NAME"}},
      // Slices are no markers (the driver counts none there either).
      {u"SELECT a[lo:hi], a[1:n], \"b\"[x:y], a[(lo):hi][lo:hi], :Z", {u"Z"}},
  };
  for (auto& c : cases) EXPECT_EQ(DistinctParameterNames(c.sql), c.names) << ToUtf8(c.sql);
  auto markers = FindNamedParameters(u"SELECT :AB, :AB");
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[1].Offset, 12u);
  EXPECT_EQ(markers[1].Length, 3u);
}

TEST(DBXSqlText, ScriptSplitsAtSemicolonLineFeedAndSkipsEmptyPieces) {
  auto s = SplitScript(
      u"\n;\nALTER TABLE t ADD x int;\n-- only a comment\n;\nINSERT INTO t VALUES (';\n');\n"
      u"-- Cannot recreate i\nCREATE INDEX i ON t (x);\n  \n");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], u"ALTER TABLE t ADD x int");
  EXPECT_EQ(s[1], u"INSERT INTO t VALUES (';\n')");
  EXPECT_EQ(s[2], u"-- Cannot recreate i\nCREATE INDEX i ON t (x)");
  EXPECT_TRUE(SplitScript(u";\n\n-- x\n").empty());
}

TEST(DBXSqlText, ScriptRunsInOneTransaction) {
  fwtest::FakeProviderContext ok;
  ExecuteScript(ok, u"A;\nB;\n");
  EXPECT_EQ(ok.Log, (std::vector<UString>{u"begin", u"exec A", u"exec B", u"commit"}));

  fwtest::FakeProviderContext failing;
  failing.FailOn = u"B";
  EXPECT_THROW(ExecuteScript(failing, u"A;\nB;\nC;\n"), TDBXError);
  EXPECT_EQ(failing.Log, (std::vector<UString>{u"begin", u"exec A", u"exec B", u"rollback"}));

  fwtest::FakeProviderContext empty;
  ExecuteScript(empty, u";\n");
  EXPECT_TRUE(empty.Log.empty());
}

TEST(DBXSqlText, VersionsCompareAsText) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {{u"15.18", u"15.18.0000"},   {u"9.6.24", u"09.06.0024"}, {u"8.2.5", u"08.02.0005"},
               {u"16devel", u"16.00.0000"}, {u"", u"00.00.0000"},       {u"15.4 (Debian)", u"15.04.0000"}};
  for (auto& c : cases) EXPECT_EQ(NormalizeVersion(c.in), c.out) << ToUtf8(c.in);
  EXPECT_LT(NormalizeVersion(u"8.2.5"), u"08.03.0000");
  EXPECT_GE(NormalizeVersion(u"10.1"), u"08.03.0000");
}
