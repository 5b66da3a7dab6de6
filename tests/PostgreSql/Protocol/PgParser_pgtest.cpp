// The PostgreSQL lexer against the server. A parameter marker :p is written
// into the SQL text as a literal wherever the lexer finds it in code; psql,
// whose own lexer agrees with the server's, does the same with its variable
// :p. Running both texts on the server must give the same result: a marker
// the lexer misplaced (inside what the server reads as a string or a
// comment, or missed in code) changes the result or breaks the statement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PostgreSql/Protocol/PgParser.h"
#include "support/PgTestEnv.h"

using namespace kw;

namespace {

using kwtest::PsqlResult;

// Runs one SQL script through psql; `defineP` gives psql the variable p
// holding the literal 'Z'.
PsqlResult RunPsql(const std::string& sql, bool defineP) { return kwtest::RunPsql(sql, defineP ? "-v \"p='Z'\"" : ""); }

// Writes 'Z' in place of every :p the lexer sees in code (":" followed by
// the identifier p); ":" and any other next lexeme stay together, so casts
// ("::") survive.
std::string SubstituteMarkers(const std::string& sql, bool standardStrings = true) {
  const UString text = Utf8ToUtf16(sql);
  auto p = TPgParser::Create(text);
  p->SetStandardConformingStrings(standardStrings);
  p->SetOmitBlank(false);
  p->SetOmitComment(false);
  p->SetQuotedString(true);
  UString out;
  size_t last = 0;
  for (int32_t code = p->GetNextToken(); code != LexEnd; code = p->GetNextToken()) {
    if (code != LexColon) continue;
    size_t colon = static_cast<size_t>(p->PrevPos());
    int32_t next = p->GetNextToken();
    if (next == LexEnd) break;
    if (next == LexIdentifier && p->Lexem() == u"p") {
      out += text.substr(last, colon - last);
      out += u"'Z'";
      last = static_cast<size_t>(p->CurrPos());
    }
  }
  out += text.substr(last);
  return Utf16ToUtf8(out);
}

}  // namespace

TEST(PgParserServer, MarkersLandWhereTheServerReadsCode) {
  REQUIRE_PG_CLUSTER();
  const std::vector<std::string> corpus = {
      // Escape strings: backslash runs, doubled quotes, lower-case e.
      R"(SELECT E'it\'s :p' || :p)",
      R"(SELECT E'a\\' || :p || ' :p')",
      R"(SELECT e'a\'b :p' || :p)",
      R"(SELECT E'a\\\'b :p' || :p)",
      R"(SELECT E'a\\\\' || :p)",
      R"(SELECT E'a''b\' :p --' || :p)",
      R"(SELECT length(E'\'') || :p)",
      "SELECT 'x' || E'\\x41 :p' || :p",
      // Standard strings: a backslash is text.
      R"(SELECT 'it\' || :p || ' :p')",
      R"(SELECT text 'a\' || :p)",
      "SELECT 'a'\n':p' || :p",
      R"(SELECT U&'\0041 :p' || :p)",
      // Comments: nesting, "/*/", markers and quotes inside.
      "SELECT 'x' /* a /* :p */ ' :p ' */ || :p",
      "SELECT 'x' /*/ ' :p */ || :p",
      "SELECT /**/ :p /* ' */ || 'y'",
      "SELECT :p -- :p ' \n || 'y'",
      // Dollar quotes.
      "SELECT $$a ' :p $$ || :p",
      "SELECT $a$ :p $$ ' $a$ || :p",
      "SELECT $a$ x $A$ :p $a$ || :p",
      "SELECT $_1$ :p $_1$ || :p",
      "SELECT $ab$x$a$ :p$ab$ || :p",
      "SELECT $x$ /* $x$ || :p || $y$ */ $y$",
      // Casts, slices and quoted identifiers next to markers.
      "SELECT :p::text || (ARRAY['a','b','c'])[1:2]::text",
      "SELECT (ARRAY[:p, 'b'])[1:1]::text",
      "SELECT \":p\" FROM (SELECT :p AS \":p\") s",
      "SELECT \"a\"\":p\" FROM (SELECT :p AS \"a\"\":p\") s",
  };
  for (const auto& sql : corpus) {
    PsqlResult expected = RunPsql(sql, true);
    ASSERT_TRUE(expected.ok) << sql << "\n" << expected.output;
    std::string substituted = SubstituteMarkers(sql);
    PsqlResult got = RunPsql(substituted, false);
    EXPECT_TRUE(got.ok) << sql << "\nbecame\n" << substituted << "\n" << got.output;
    EXPECT_EQ(got.output, expected.output) << sql << "\nbecame\n" << substituted;
  }
}

// With standard_conforming_strings off the server reads every '...' as an
// escape string; a lexer told so agrees.
TEST(PgParserServer, MarkersWithoutStandardConformingStrings) {
  REQUIRE_PG_CLUSTER();
  const std::string session = "SET standard_conforming_strings = off;\nSET escape_string_warning = off;\n";
  const std::vector<std::string> corpus = {
      R"(SELECT 'it\'s :p' || :p)",         R"(SELECT 'a\\' || :p || ' :p')", R"(SELECT 'a''b\' :p --' || :p)",
      R"(SELECT E'x\'' || 'y\' :p' || :p)", "SELECT $$\\$$ || ' \\\\' || :p",
  };
  for (const auto& sql : corpus) {
    PsqlResult expected = RunPsql(session + sql, true);
    ASSERT_TRUE(expected.ok) << sql << "\n" << expected.output;
    std::string substituted = SubstituteMarkers(sql, false);
    PsqlResult got = RunPsql(session + substituted, false);
    EXPECT_TRUE(got.ok) << sql << "\nbecame\n" << substituted << "\n" << got.output;
    EXPECT_EQ(got.output, expected.output) << sql << "\nbecame\n" << substituted;
  }
}

// Where a string or comment ends, asked of the server directly: each string
// lexeme (with its E) and each comment the lexer returns must be one whole
// literal or comment to the server.
TEST(PgParserServer, LexemeExtentsAreWholeServerTokens) {
  REQUIRE_PG_CLUSTER();
  struct Case {
    std::string text;
    std::string value;  // the server's value of the first string lexeme
  };
  const std::vector<Case> cases = {
      {R"(E'it\'s')", "it's"},
      {R"(e'a\\\'b')", "a\\'b"},
      {R"(E'a\\')", "a\\"},
      {"E'a''b'", "a'b"},
      {"E'a'\n'b'", "ab"},
      {R"('it\')", "it\\"},
      // Standard strings: doubled quotes and pieces continued after a line break.
      {"'it''s'", "it's"},
      {"'a'\n'b'", "ab"},
      {"'a' -- c\n\n\t'b''c'\r\n'\\'", "ab'c\\"},
      // Escape strings continued after a line break (psql's own lexer reads
      // these differently from the server, so only the server decides).
      {"E'a'\n' \\' :p --'", "a ' :p --"},
      {"E'a' -- note\n  -- more\n' \\' :p'", "a ' :p"},
      {"E'a'\r\n\t'\\''", "a'"},
      {"E'a' \n -- c\n'\\''", "a'"},
      {"$$a'b$$", "a'b"},
      {"$q$ $Q$ $q$", " $Q$ "},
      {"$x$$$x$", "$"},
      {"$_$\n$__$\n$_$", "\n$__$\n"},
  };
  for (const auto& c : cases) {
    auto p = TPgParser::Create(Utf8ToUtf16(c.text));
    p->SetQuotedString(true);
    UString literal;
    for (int32_t code = p->GetNextToken(); code != LexEnd; code = p->GetNextToken()) {
      if (code == LexIdentifier) literal = p->Lexem();  // a possible E prefix
      if (code == LexString) {
        if (literal != u"E" && literal != u"e") literal.clear();
        literal += p->Lexem();
        break;
      }
    }
    PsqlResult r = RunPsql("SELECT " + Utf16ToUtf8(literal), false);
    EXPECT_TRUE(r.ok) << c.text << "\n" << r.output;
    EXPECT_EQ(r.output, c.value + "\n") << c.text;
    // A dollar-quoted lexeme without its delimiters is the value itself.
    if (c.text[0] == '$') {
      auto body = TPgParser::Create(Utf8ToUtf16(c.text));
      ASSERT_EQ(body->GetNextToken(), LexString);
      EXPECT_EQ(Utf16ToUtf8(body->Lexem()), c.value) << c.text;
    }
  }

  const std::vector<std::string> comments = {
      "/* a /* b */ c */", "/*/ x */", "/**/", "/* a **/", "/* /*/ */ */", "-- x",
  };
  for (const auto& text : comments) {
    auto p = TPgParser::Create(Utf8ToUtf16(text + "\n 7"));
    ASSERT_EQ(p->GetNextToken(), LexComment) << text;
    std::string comment = Utf16ToUtf8(p->Lexem());
    EXPECT_EQ(comment, text);
    PsqlResult r = RunPsql("SELECT 6 " + comment + "\n + 1", false);
    EXPECT_TRUE(r.ok) << text << "\n" << r.output;
    EXPECT_EQ(r.output, "7\n") << text;
  }
}

// A quoted name with doubled quotes is one lexeme, and the server reads
// that lexeme as one name (its JSON key shows which).
TEST(PgParserServer, QuotedNamesAreWholeServerNames) {
  REQUIRE_PG_CLUSTER();
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {R"("My""T")", R"([{"My\"T":1}])"},
      {R"("""")", R"([{"\"":1}])"},
      {R"("a""""b")", R"([{"a\"\"b":1}])"},
  };
  for (const auto& c : cases) {
    auto p = TPgParser::Create(Utf8ToUtf16(c.text + " x"));
    p->SetQuotedString(true);
    ASSERT_EQ(p->GetNextToken(), LexIdentifier) << c.text;
    const std::string lexeme = Utf16ToUtf8(p->Lexem());
    EXPECT_EQ(lexeme, c.text);
    PsqlResult r = RunPsql("SELECT json_agg(t)::text FROM (SELECT 1 AS " + lexeme + ") t", false);
    EXPECT_TRUE(r.ok) << c.text << "\n" << r.output;
    EXPECT_EQ(r.output, c.json + "\n") << c.text;
  }
}
