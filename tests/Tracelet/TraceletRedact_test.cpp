#include <gtest/gtest.h>

#include "Tracelet/TraceletRedact.h"

using namespace kw;

TEST(TraceletRedact, MasksPasswordLiteralsOnly) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"ALTER ROLE bob PASSWORD 'kwpass'", u"ALTER ROLE bob PASSWORD '********'"},
      {u"create user x with encrypted password 'md5abc' login", u"create user x with encrypted password '********' login"},
      {u"alter role x password 'it''s' valid until 'infinity'", u"alter role x password '********' valid until 'infinity'"},
      {u"alter role x password E'a\\'b' ", u"alter role x password E'********' "},
      {u"alter role x password $q$se'cret$q$;", u"alter role x password $q$********$q$;"},
      {u"alter role x password\n  /* c */ 'kwpass'", u"alter role x password\n  /* c */ '********'"},
      {u"alter role x password -- c\n'kwpass'", u"alter role x password -- c\n'********'"},
      {u"alter role x password null", u"alter role x password null"},
      {u"alter role x password 'unterminated", u"alter role x password '********"},
      // Not the keyword: a quoted identifier, a longer word, text in a literal or comment.
      {u"select \"password\" 'kwpass'", u"select \"password\" 'kwpass'"},
      {u"select password_x 'kwpass'", u"select password_x 'kwpass'"},
      {u"select 'password' 'kwpass'", u"select 'password' 'kwpass'"},
      {u"select 1 /* password */ 'kwpass'", u"select 1 /* password */ 'kwpass'"},
      {u"select password, 'kwpass' from t", u"select password, 'kwpass' from t"},
      {u"", u""},
      {u"Execute: select $1, 'a'\r\n:1 (String[1],IN) = 'b' \r\n", u"Execute: select $1, 'a'\r\n:1 (String[1],IN) = 'b' \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.in));
    EXPECT_EQ(MaskPasswordLiterals(c.in), UString(c.out));
  }
}
