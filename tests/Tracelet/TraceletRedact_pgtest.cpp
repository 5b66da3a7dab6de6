// Password masking against the server's own reading of literals and quoted
// names: for each form, the server says what it reads (psql); a text that
// holds it is sensitive exactly when that reading names a password, and
// then shows as its command words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tracelet/TraceletRedact.h"
#include "support/PgTestEnv.h"

using namespace kw;

namespace {

std::string Session(bool standardStrings) {
  return std::string("SET standard_conforming_strings = ") + (standardStrings ? "on" : "off") +
         ";\nSET escape_string_warning = off;\n";
}

}  // namespace

TEST(TraceletRedactServer, TextsAreJudgedAsTheServerReadsThem) {
  REQUIRE_PG_CLUSTER();
  struct Case {
    bool standardStrings;
    std::string literal;
    std::string value;  // what the server reads
    bool name = false;  // a quoted name: the value is the column's name
  } cases[] = {
      {true, R"(U&'d\0061t\+000061')", "data"},
      {true, R"(u&'pa\0073s\+000077ord')", "password"},
      {true, R"(U&'d!0061t!+000061' UESCAPE '!')", "data"},
      {true, R"(U&'pass!0077ord' UESCAPE E'!')", "password"},
      {true, R"(U&'pass!0077ord' UESCAPE e'\041')", "password"},
      {true, R"(U&'pass!0077ord' UESCAPE $$!$$)", "password"},
      {true, "U&'pass!0077ord' UESCAPE ''\n'!'", "password"},
      {true, R"(u&'top'
'!0073ecret' uescape '!')",
       "topsecret"},
      {true, "'top'\n'secret'", "topsecret"},
      {true, "'pass' -- note\n\n  -- more\n\t'wo''rd'\r\n'\\'", "passwo'rd\\"},
      {true, "'pass'\n'word'", "password"},
      {true, "E'top\\\\'\n'se\\'cret'", "top\\se'cret"},
      {true, "e'pass\\x77' -- c\n'ord'", "password"},
      {true, "$q$passwd$q$", "passwd"},
      {false, R"('top\'secret')", "top'secret"},
      {false, R"('pass\167d')", "passwd"},
      {false, "'it''s\\\\' -- c\n'\\101'", "it's\\A"},
      {true, R"(U&"pass!0077ord" UESCAPE E'!')", "password", true},
      {true, R"(U&"pa\0073s")", "pass", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const std::string session = Session(c.standardStrings);
    const std::string read = c.name ? "SELECT json_object_keys(row_to_json(r)) FROM (SELECT 1 AS " + c.literal + ") r"
                                    : "SELECT " + c.literal;
    kwtest::PsqlResult server = kwtest::RunPsql(session + read);
    ASSERT_TRUE(server.ok) << server.output;
    ASSERT_EQ(server.output, c.value + "\n");
    const bool named = c.value.find("password") != std::string::npos || c.value.find("passwd") != std::string::npos;
    const UString text = Utf8ToUtf16(c.name ? "SELECT 1 AS " + c.literal : "SELECT " + c.literal + ", 'S3cr3t'");
    EXPECT_EQ(IsSensitive(text, {}, c.standardStrings), named);
    if (named) {
      EXPECT_EQ(MaskStatement(text, c.standardStrings), u"SELECT ********");
    }
  }
}
