// SASLprep of SCRAM passwords: the examples of RFC 4013 section 3, and the
// cases where the server, and so the client, keeps the password unchanged.
#include <gtest/gtest.h>

#include <string>

#include "PostgreSql/Protocol/PgSaslPrep.h"

using namespace kw;

TEST(PgSaslPrep, Rfc4013ExamplesAndFallbacks) {
  ASSERT_TRUE(PgSaslPrepAvailable()) << "libidn (scripts/install-deps.sh installs libidn12)";
  struct Case {
    const char* name;
    std::string in, out;
  } const cases[] = {
      {"soft hyphen mapped to nothing", "I\u00ADX", "IX"},
      {"no transformation", "user", "user"},
      {"case preserved", "USER", "USER"},
      {"output is NFKC", "\u00AA", "a"},
      {"roman numeral nine", "\u2168", "IX"},
      {"ligature", "\uFB01sh-pass", "fish-pass"},
      {"non-ASCII space", "a\u00A0b", "a b"},
      // Where SASLprep fails the server uses the password as it is.
      {"prohibited character", "a\u0007\u00E9", "a\u0007\u00E9"},
      {"bidirectional check", "\u0627\u0031", "\u0627\u0031"},
      {"unassigned in Unicode 3.2", "x\u0221", "x\u0221"},
      {"only characters mapped to nothing", "\u00AD", "\u00AD"},
      // ASCII passwords are not prepared at all (a control character stays).
      {"ASCII", "pass\tword", "pass\tword"},
  };
  for (const Case& c : cases) EXPECT_EQ(PgSaslPrepPassword(c.in), c.out) << c.name;
}
