// What a literal or a quoted name stands for, against the server's own
// reading through libpq (the value, or the name as a column's key).
#include <gtest/gtest.h>

#include <string>

#include "Platform/SqlLiterals.h"
#include "support/DbxTestKit.h"
#include "support/PgTestEnv.h"

using namespace kw;

namespace {

// The value of the text's first lexeme, its UESCAPE clause read.
std::string Value(const std::string& text, bool standardStrings) {
  const UString source = Utf8ToUtf16(text);
  // The flag makes the scanner treat backslashes in plain quotes the way the server does under
  // standard_conforming_strings.
  TSqlScanner scanner(source, standardStrings);
  TSqlLexeme l;
  // "<no lexeme>" never equals anything the server returns, so empty input shows up as a mismatch.
  if (!scanner.Next(l)) return "<no lexeme>";
  return Utf16ToUtf8(SqlLexemeValue(scanner.Of(l), l.Kind, standardStrings, UnicodeEscapeAfter(scanner)));
}

}  // namespace

TEST(SqlLiteralsServer, LiteralsAndNamesReadAsTheServerReadsThem) {
  REQUIRE_PG_CLUSTER();
  // The default member values make a case that gives only text a string literal read with standard
  // strings on.
  const struct {
    std::string text;
    bool standardStrings = true;
    bool name = false;
  } cases[] = {
      {"'it''s'"},
      {"'top'\n'secret'"},
      {"'top' -- note\n\n  -- it's more\n\t'se''cret'\r\n'\\'"},
      {"N'nat''l'"},
      {"E'a\\'b\\\\c\\n\\t\\b\\f\\r\\q'"},
      {"E'\\x41\\x4a\\101\\60\\0601\\7'"},
      {"E'\\xc3\\xa9 \\u00e9 \\U0001F511 \\uD83D\\uDD11'"},
      {"e'top\\x41' -- c\n'se\\'cret'"},
      {"E'pass' /* c */"},
      {"U&'d\\0061t\\+000061 \\\\'"},
      {"u&'\\D83D\\DD11'"},
      {"U&'d!0061t!+000061 !!' UESCAPE '!'"},
      {"u&'top'\n'!0073ecret' uescape '!'"},
      {"U&'pa\\00'\n'73s'"},
      {"$q$se'cret\\n$$x$q$"},
      {"$$$$"},
      {"B'0101'"},
      {"'top\\'secret'", false},
      {"'top\\\\'\n'se\\'cret'", false},
      {"'it''s\\\\' -- c\n'\\101'", false},
      {"N'a\\tb'", false},
      {"\"pass\"\"word\"", true, true},
      {"U&\"pass\\0077ord\"", true, true},
      {"u&\"pa$0073s$$\" UESCAPE '$'", true, true},
      // The escape as any simple string literal gives it.
      {"U&'pass!0077ord' UESCAPE E'!'"},
      {"U&'pass!0077ord' UESCAPE e'\\041'"},
      {"U&'pass!0077ord' UESCAPE E'\\x21'"},
      {"U&'pass!0077ord' UESCAPE $$!$$"},
      {"U&'pass!0077ord' uescape $q$!$q$"},
      {"U&'pass!0077ord' UESCAPE ''\n'!'"},
      {"U&'pass!0077ord' UESCAPE /* c */ '!' -- c\n''"},
      {"U&\"pass!0077ord\" UESCAPE E'!'", true, true},
      {"U&\"pass!0077ord\" UESCAPE $$!$$", true, true},
      {"U&\"pass!0077ord\" UESCAPE '\\041'", false, true},
  };
  kwtest::PqOracle pq;
  // Turning this off stops the server from warning about the backslashes that the cases with
  // standard strings off contain.
  pq.Exec("SET escape_string_warning = off");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The setting is changed on the same session before every case, so the server reads each text
    // under the flag the scanner was given.
    pq.Exec(std::string("SET standard_conforming_strings = ") + (c.standardStrings ? "on" : "off"));
    // A name case is used as a column alias, and json_object_keys returns the key the server made
    // of it. For example, "pass""word" yields pass"word. A literal case is cast to text and
    // compared as its value.
    const std::string value = c.name ? "(SELECT json_object_keys(row_to_json(r)) FROM (SELECT 1 AS " + c.text + ") r)"
                                     : "(" + c.text + "::text)";
    EXPECT_EQ(Value(c.text, c.standardStrings), pq.Value("SELECT " + value));
  }
}
