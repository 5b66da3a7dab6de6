#include "Framework/DBXSqlText.h"

#include <gtest/gtest.h>

#include "FakeProviderContext.h"
#include "PostgreSql/Protocol/PgParser.h"
#include "support/SqlWalkCases.h"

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
      // A comment ends at a carriage return; dollar quotes open after a
      // number or another dollar quote, not inside a name.
      {u"SELECT 1 -- :X\r, :Z", {u"Z"}},
      {u"SELECT 8$q$ :X $q$, $a$:Y$a$$b$:W$b$, x$y$ :Z", {u"Z"}},
  };
  for (auto& c : cases) EXPECT_EQ(DistinctParameterNames(c.sql), c.names) << ToUtf8(c.sql);
  auto markers = FindNamedParameters(u"SELECT :AB, :AB");
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[1].Offset, 12u);
  EXPECT_EQ(markers[1].Length, 3u);
}

TEST(DBXSqlText, ScriptSplitsAtSemicolonsAndSkipsEmptyPieces) {
  auto s = SplitScript(
      u"\n;\nALTER TABLE t ADD x int;\n-- only a comment\n;\nINSERT INTO t VALUES (';\n');\n"
      u"-- Cannot recreate i\nCREATE INDEX i ON t (x);\n  \n");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], u"ALTER TABLE t ADD x int");
  EXPECT_EQ(s[1], u"INSERT INTO t VALUES (';\n')");
  EXPECT_EQ(s[2], u"-- Cannot recreate i\nCREATE INDEX i ON t (x)");
  EXPECT_TRUE(SplitScript(u";\n\n-- x\n").empty());
}

namespace {

// A script's statements as the driver's PostgreSQL lexer reads them: cut at
// each ";" it returns as a symbol; pieces of blanks and comments only are
// left out.
std::vector<UString> SplitByDriverLexer(UStringView script) {
  auto p = kw::TPgParser::Create(script);
  p->SetOmitBlank(false);
  p->SetOmitComment(false);
  std::vector<UString> pieces;
  size_t start = 0;
  bool code = false;
  auto cut = [&](size_t end) {
    if (code) pieces.push_back(Trim(script.substr(start, end - start)));
    code = false;
  };
  for (int32_t t = p->GetNextToken(); t != kw::LexEnd; t = p->GetNextToken()) {
    auto end = static_cast<size_t>(p->CurrPos());
    if (t == kw::lxSemicolon) {
      cut(static_cast<size_t>(p->PrevPos()));
      start = end;
    } else if (t != kw::LexBlank && t != kw::LexComment) {
      code = true;
    }
  }
  cut(script.size());
  return pieces;
}

}  // namespace

// The script runner's statements are the ones the driver's lexer finds: a
// "--" comment ends at a carriage return too, and a dollar quote opens
// after a number or right after another one closes (never inside a name).
TEST(DBXSqlText, ScriptSplitsAsTheDriversLexerReads) {
  const char16_t* scripts[] = {
      u"-- note\rDROP TABLE t;",
      u"-- note\rDROP TABLE t;\nSELECT 1;\n",
      u"ALTER TABLE t ALTER x SET  DEFAULT 'a' -- c\r|| '\n;\n';\nSELECT 2;\n",
      u"SELECT 1;\r\nSELECT 2;\rSELECT 3",
      u"SELECT 8$z$;\n$z$;\nSELECT 2;\n",
      u"SELECT 1.5$z$;\n$z$;\n",
      u"SELECT $a$x$a$$b$;\n$b$;\nSELECT 2;\n",
      u"SELECT $1$a$;\n$a$;\n",
      u"SELECT #$a$;\n$a$;\n",
      u"SELECT x$y$;\nSELECT a1$b$;\nSELECT \"q\"$c$;\n$c$;\n",
      u"SELECT $a$x$a$E'\\';\n';\nSELECT 2;\n",
      u"SELECT E'\\';\n', e'x''\\'';\n';\nSELECT '\\';\nSELECT xe'a;\n';\n",
      u"SELECT \"a;\n\"\"\";\n\";\nSELECT 1 /* a /* b */ ;\n */;\n/*/ ;\n */;\n",
      u"SELECT 1; SELECT 2;\n;\n;\n-- c\n;\n/* c */;\n",
      u"SELECT 'open;\nSELECT 2;\n",
      // A string that goes on after blanks with a line break, and "--"
      // comments, keeps reading backslash escapes when it began as E'...';
      // a block comment or a missing line break ends it.
      u"SELECT E'a'\n'\\';' AS x;\nSELECT 2 AS y;\n",
      u"E''--\n'\\';",
      u"SELECT E'a' -- c\r\n  -- d\n\t'\\';\n';\nSELECT 2;\n",
      u"SELECT E'a'\n'b'\f\r'\\';\n';\nSELECT 2;\n",
      u"SELECT E'a' /* c */\n'\\';\nSELECT 2;\n",
      u"SELECT E'a' '\\';\nSELECT 2;\n",
      u"SELECT E'a'\n-- c';\nSELECT 2;\n",
  };
  for (const char16_t* script : scripts) EXPECT_EQ(SplitScript(script), SplitByDriverLexer(script)) << ToUtf8(script);
}

// Where psql (15) cuts what the server cannot show (an error ends the
// whole script there): a statement starts after any ";" that ends one,
// parentheses do not go below none, brackets count for nothing. Unlike
// psql, a BEGIN in a routine's body that no ATOMIC follows opens nothing:
// the server reads it as a name or refuses it.
TEST(DBXSqlText, ScriptEndsStatementsWherePsqlEndsThem) {
  struct Case {
    const char16_t* script;
    std::vector<UString> pieces;
  } cases[] = {
      {u"SELECT 1; CREATE OR REPLACE PROCEDURE p() LANGUAGE sql BEGIN ATOMIC\nSELECT 1;\nEND;\nSELECT 2;\n",
       {u"SELECT 1", u"CREATE OR REPLACE PROCEDURE p() LANGUAGE sql BEGIN ATOMIC\nSELECT 1;\nEND", u"SELECT 2"}},
      // Every ";" that ends a statement cuts, wherever the line goes on.
      {u"SELECT 1; -- c\nSELECT 2;\t\nSELECT 3; /* c */ SELECT (4; 5);",
       {u"SELECT 1", u"-- c\nSELECT 2", u"SELECT 3", u"/* c */ SELECT (4; 5)"}},
      {u"CREATE FUNCTION f() BEGIN ATOMIC SELECT 1;\nbegin;\nEND;\nSELECT 2;\nEND;\nSELECT 3;\n",
       {u"CREATE FUNCTION f() BEGIN ATOMIC SELECT 1;\nbegin;\nEND", u"SELECT 2", u"END", u"SELECT 3"}},
      {u"CREATE FUNCTION f(begin int) RETURNS int AS 'x';\nSELECT 1;\nEND;\n",
       {u"CREATE FUNCTION f(begin int) RETURNS int AS 'x'", u"SELECT 1", u"END"}},
      {u"SELECT 1));\nSELECT (2;\nSELECT 3);\nSELECT 4;\n", {u"SELECT 1))", u"SELECT (2;\nSELECT 3)", u"SELECT 4"}},
      {u"SELECT a[1;\n2];\n", {u"SELECT a[1", u"2]"}},
  };
  for (auto& c : cases) EXPECT_EQ(SplitScript(c.script), c.pieces) << ToUtf8(c.script);
}

// The script's pieces are the statements of the shared table (the
// framework reads strings as standard_conforming_strings on has them).
TEST(DBXSqlText, ScriptSplitsAsTheSharedTableReads) {
  for (const auto& k : kwtest::SqlWalkCases()) {
    if (!k.StandardStrings) continue;
    std::vector<UString> pieces;
    for (const auto& s : k.Statements) pieces.emplace_back(s.Piece);
    EXPECT_EQ(SplitScript(k.Text), pieces) << ToUtf8(k.Text);
  }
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
