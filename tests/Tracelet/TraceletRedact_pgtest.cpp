// Password masking against the server's own reading of literals: for each
// form of string constant, the server says what value it reads; the masked
// statement must keep everything around the literal (its other literal
// masked on its own) and hold, where the literal stood, one that the server
// reads as the mask.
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

TEST(TraceletRedactServer, MaskedLiteralsReadAsTheMask) {
  REQUIRE_PG_CLUSTER();
  struct Case {
    bool standardStrings;
    std::string literal;
    std::string value;  // what the server reads
  } cases[] = {
      {true, R"(U&'d\0061t\+000061')", "data"},
      {true, R"(u&'d\0061t\+000061')", "data"},
      {true, R"(U&'d!0061t!+000061' UESCAPE '!')", "data"},
      {true, R"(u&'top'
'!0073ecret' uescape '!')",
       "topsecret"},
      {true, "'top'\n'secret'", "topsecret"},
      {true, "'top' -- note\n\n  -- more\n\t'se''cret'\r\n'\\'", "topse'cret\\"},
      {true, "E'top\\\\'\n'se\\'cret'", "top\\se'cret"},
      {true, "e'top\\x41' -- c\n'secret'", "topAsecret"},
      {true, "$q$se'cret$q$", "se'cret"},
      {false, R"('top\'secret')", "top'secret"},
      {false, "'top\\\\'\n'se\\'cret'", "top\\se'cret"},
      {false, "'it''s\\\\' -- c\n'\\101'", "it's\\A"},
  };
  const std::string head = "SELECT set_config('kw.password', ";
  const std::string tail = ", false), 'x'", maskedTail = ", false), '********'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const std::string session = Session(c.standardStrings);
    kwtest::PsqlResult read = kwtest::RunPsql(session + "SELECT " + c.literal);
    ASSERT_TRUE(read.ok) << read.output;
    ASSERT_EQ(read.output, c.value + "\n");

    const std::string masked = Utf16ToUtf8(MaskStatement(Utf8ToUtf16(head + c.literal + tail), c.standardStrings));
    const std::string maskedHead = "SELECT set_config('********', ";
    ASSERT_EQ(masked.substr(0, maskedHead.size()), maskedHead) << masked;
    ASSERT_GE(masked.size(), maskedHead.size() + maskedTail.size()) << masked;
    ASSERT_EQ(masked.substr(masked.size() - maskedTail.size()), maskedTail) << masked;
    const std::string maskedLiteral =
        masked.substr(maskedHead.size(), masked.size() - maskedHead.size() - maskedTail.size());
    kwtest::PsqlResult reread = kwtest::RunPsql(session + "SELECT " + maskedLiteral);
    EXPECT_TRUE(reread.ok) << reread.output;
    EXPECT_EQ(reread.output, "********\n") << masked;
  }
}
