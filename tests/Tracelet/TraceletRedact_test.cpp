#include <gtest/gtest.h>

#include "Tracelet/TraceletRedact.h"

#include "PostgreSql/Protocol/PgParser.h"

using namespace kw;

TEST(TraceletRedact, MasksPasswordLiteralsOnly) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"ALTER ROLE bob PASSWORD 'kwpass'", u"ALTER ROLE bob PASSWORD '********'"},
      {u"create user x with encrypted password 'md5abc' login",
       u"create user x with encrypted password '********' login"},
      {u"alter role x password 'it''s' valid until 'infinity'",
       u"alter role x password '********' valid until 'infinity'"},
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
      // A literal whose text sets a password runs later: it is masked whole.
      {u"DO $$BEGIN EXECUTE 'ALTER ROLE r PASSWORD ''S3cr3t'''; END$$", u"DO $$********$$"},
      {u"DO $b$BEGIN EXECUTE $e$ALTER ROLE r PASSWORD 'S3cr3t'$e$; END$b$", u"DO $b$********$b$"},
      {u"SELECT dblink_exec('c', 'alter user u password ''S3cr3t''')", u"SELECT dblink_exec('c', '********')"},
      {u"DO $$BEGIN EXECUTE 'ALTER ROLE r PASSWORD ''S3cr3t'; END$$", u"DO $$********$$"},
      // Code that may build a password statement from pieces, at any depth:
      // masked whole once it mentions the word and holds a literal.
      {u"DO $$BEGIN EXECUTE format('ALTER ROLE %I PASSWORD %L', 'r', 'S3cr3t'); END$$", u"DO $$********$$"},
      {u"DO $$BEGIN EXECUTE 'ALTER ROLE r PASSWORD ' || quote_literal('S3cr3t'); END$$", u"DO $$********$$"},
      {u"DO $$DECLARE p text := 'S3cr3t'; BEGIN EXECUTE 'ALTER ROLE r PASSWORD ' || quote_literal(p); END$$",
       u"DO $$********$$"},
      {u"DO $$BEGIN EXECUTE 'ALTER ROLE r ' || 'PASSWORD ' || quote_literal('S3cr3t'); END$$", u"DO $$********$$"},
      {u"DO $$BEGIN EXECUTE 'ALTER USER MAPPING FOR r SERVER s OPTIONS (ADD \"password\" ' || "
       u"quote_literal('S3cr3t') || ')'; END$$",
       u"DO $$********$$"},
      {u"DO $a$BEGIN EXECUTE 'DO $b$BEGIN EXECUTE ''DO $c$BEGIN EXECUTE ''''ALTER ROLE r PASSWORD "
       u"''''''''S3cr3t''''''''''''; END$c$''; END$b$'; END$a$",
       u"DO $a$********$a$"},
      {u"DO $$BEGIN RAISE NOTICE 'password'; END$$", u"DO $$********$$"},
      // A word or a message without a literal of its own stays.
      {u"SELECT dblink_exec('c', 'password'), 'S3cr3t'", u"SELECT dblink_exec('c', 'password'), 'S3cr3t'"},
      {u"DO $$BEGIN PERFORM 1; END$$", u"DO $$BEGIN PERFORM 1; END$$"},
      // A connection string's password: its value, up to a blank.
      {u"SELECT dblink_connect('c', 'host=127.0.0.1 password=S3cr3t dbname=x')",
       u"SELECT dblink_connect('c', 'host=127.0.0.1 password=******** dbname=x')"},
      {u"SELECT dblink_connect($$password = S3cr\\ 3t$$)", u"SELECT dblink_connect($$password = ********$$)"},
      {u"SELECT dblink_connect('postgresql://h/db?user=u&password=S3cr3t')",
       u"SELECT dblink_connect('postgresql://h/db?user=u&password=********')"},
      {u"SELECT dblink_connect('host=h password=''S3 cr3t''')", u"SELECT dblink_connect('********')"},
      {u"SELECT 'mypassword=S3cr3t', 'password_x=S3cr3t', 'password S3cr3t'",
       u"SELECT 'mypassword=S3cr3t', 'password_x=S3cr3t', 'password S3cr3t'"},
      // A URI's user info password, up to the last "@" before the host.
      {u"SELECT dblink_connect('postgresql://bob:S3cr3t@localhost/db')",
       u"SELECT dblink_connect('postgresql://bob:********@localhost/db')"},
      {u"SELECT dblink_connect('c', 'postgres://bob:S3:cr@3t@h:5432/db?password=S3cr3t&x=1')",
       u"SELECT dblink_connect('c', 'postgres://bob:********@h:5432/db?password=********')"},
      {u"SELECT 'postgresql://bob@h:5432/db', 'http://h:80/a@b', 'postgresql://bob:@h'",
       u"SELECT 'postgresql://bob@h:5432/db', 'http://h:80/a@b', 'postgresql://bob:@h'"},
      // A password key whose value comes from elsewhere: the statement's
      // later literals, up to its end.
      {u"SELECT dblink_connect('host=x password=' || 'S3cr3t'), 'b'; SELECT 'c'",
       u"SELECT dblink_connect('host=x password=' || '********'), '********'; SELECT 'c'"},
      {u"SELECT dblink_connect(format('host=x password=%s', 'S3cr3t'))",
       u"SELECT dblink_connect(format('host=x password=********', '********'))"},
      {u"SELECT format('password=%1$L port=%2$s', 'S3cr3t', '5')",
       u"SELECT format('password=******** port=%2$s', '********', '********')"},
      {u"SELECT 'password=%d', 'a', 'dbname=' || 'b'", u"SELECT 'password=********', 'a', 'dbname=' || 'b'"},
      // A literal assigned to a name ending in "password".
      {u"SET app.password = 'S3cr3t'", u"SET app.password = '********'"},
      {u"set app.password to E'S3cr3t'", u"set app.password to E'********'"},
      {u"SELECT set_config('app.password', 'S3cr3t', false), set_config('app.user', 'u', false)",
       u"SELECT set_config('app.password', '********', false), set_config('app.user', 'u', false)"},
      {u"UPDATE users SET \"user_password\" = 'S3cr3t', name = 'n' WHERE id = 1",
       u"UPDATE users SET \"user_password\" = '********', name = 'n' WHERE id = 1"},
      {u"SELECT * FROM t WHERE password_hash = crypt('pw', password_hash) AND note = 'password'",
       u"SELECT * FROM t WHERE password_hash = crypt('pw', password_hash) AND note = 'password'"},
      {u"SET password_encryption = 'scram-sha-256'", u"SET password_encryption = 'scram-sha-256'"},
      // ... compared with one from either side, or through a function's call.
      {u"SELECT * FROM t WHERE 'S3cr3t' = db_password AND 'a' = name",
       u"SELECT * FROM t WHERE '********' = db_password AND 'a' = name"},
      {u"UPDATE t SET db_password = md5('S3cr3t' || 'x'), name = lower('N')",
       u"UPDATE t SET db_password = md5('********' || '********'), name = lower('N')"},
      {u"SELECT 1 FROM t WHERE db_password = pg_catalog.md5(concat('S3cr3t', 'x')) AND name = 'n'",
       u"SELECT 1 FROM t WHERE db_password = pg_catalog.md5(concat('********', '********')) AND name = 'n'"},
      // ... landing in a password column through a column list, by position.
      {u"INSERT INTO t (id, db_password, name) VALUES (1, 'S3cr3t', 'n'), (2, md5('S3cr3u'), 'm') RETURNING 'r'",
       u"INSERT INTO t (id, db_password, name) VALUES (1, '********', 'n'), (2, md5('********'), 'm') RETURNING 'r'"},
      {u"UPDATE t SET (db_password, name) = ('S3cr3t', 'n'), note = 'x'",
       u"UPDATE t SET (db_password, name) = ('********', 'n'), note = 'x'"},
      {u"UPDATE t SET (name, \"Password\") = ROW('n', 'S3cr3t')",
       u"UPDATE t SET (name, \"Password\") = ROW('n', '********')"},
      // ... or, when positions cannot be matched, every literal there.
      {u"INSERT INTO t (id, db_password) SELECT 1, 'S3cr3t' FROM u WHERE v = 'a'; SELECT 'b'",
       u"INSERT INTO t (id, db_password) SELECT 1, '********' FROM u WHERE v = '********'; SELECT 'b'"},
      {u"UPDATE t SET (db_password, name) = (SELECT 'S3cr3t', 'n')",
       u"UPDATE t SET (db_password, name) = (SELECT '********', '********')"},
      {u"INSERT INTO t (id, name) VALUES (1, 'n'); SELECT f(db_password, 'a'), 'b' FROM t",
       u"INSERT INTO t (id, name) VALUES (1, 'n'); SELECT f(db_password, 'a'), 'b' FROM t"},
      {u"SELECT 1)), db_password = md5('S3cr3t'", u"SELECT 1)), db_password = md5('********'"},
      // The option "password" of a foreign server's user mapping.
      {u"ALTER USER MAPPING FOR r SERVER s OPTIONS (ADD \"password\" 'S3cr3t')",
       u"ALTER USER MAPPING FOR r SERVER s OPTIONS (ADD \"password\" '********')"},
      {u"ALTER USER MAPPING FOR r SERVER s OPTIONS (SET \"password\" 'S3cr3t')",
       u"ALTER USER MAPPING FOR r SERVER s OPTIONS (SET \"password\" '********')"},
      {u"CREATE USER MAPPING FOR r SERVER s OPTIONS (\"user\" 'u', \"password\" 'S3cr3t')",
       u"CREATE USER MAPPING FOR r SERVER s OPTIONS (\"user\" 'u', \"password\" '********')"},
      {u"", u""},
      // A character the lexer cannot read: what might hold a password is masked.
      {u"alter role x password 'kwpass'\f", u"alter role x password '********'\f"},
      {u"select 1\f", u"select 1\f"},
      {u"select 1\f; alter role x password 'kwpass'", u"********"},
      {u"Execute: select $1, 'a'\r\n:1 (String[1],IN) = 'b' \r\n",
       u"Execute: select $1, 'a'\r\n:1 (String[1],IN) = 'b' \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.in));
    EXPECT_EQ(MaskPasswordLiterals(c.in, PgLexerFactory(true)), UString(c.out));
  }
}

// The mask covers the whole literal the server reads, in each of its forms,
// as the session's standard_conforming_strings decides.
TEST(TraceletRedact, MasksTheWholeLiteralTheServerReads) {
  struct Case {
    bool standardStrings;
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {true, u"alter role x password U&'d\\0061t\\+000061'", u"alter role x password U&'********'"},
      {true, u"alter role x password u&'d!0061t' UESCAPE '!' login",
       u"alter role x password u&'********' UESCAPE '!' login"},
      {true, u"alter role x password N'secret'", u"alter role x password N'********'"},
      {true, u"alter role x password 'top'\n'secret' login", u"alter role x password '********' login"},
      {true, u"alter role x password 'top' -- c\n\n 'se''cret'\r\n'x'", u"alter role x password '********'"},
      {true, u"alter role x password E'top\\\\'\n'se\\'cret'", u"alter role x password E'********'"},
      {true, u"alter role x password 'top\\' valid until 'x\\'", u"alter role x password '********' valid until 'x\\'"},
      // Two literals to the server, which refuses the statement: the second
      // is the password's rest all the same.
      {true, u"alter role x password 'top' 'secret'", u"alter role x password '********' '********'"},
      {true, u"alter role x password 'top' /* c */\n'secret' 'more', 'x'",
       u"alter role x password '********' /* c */\n'********' '********', 'x'"},
      {true, u"update t set db_password = 'top' 'secret', name = 'n'",
       u"update t set db_password = '********' '********', name = 'n'"},
      {false, u"alter role x password 'top\\'secret'", u"alter role x password '********'"},
      {false, u"alter role x password 'top\\\\' login", u"alter role x password '********' login"},
      {false, u"alter role x password 'top\\\\'\n'se\\'cret' login", u"alter role x password '********' login"},
      {false, u"alter role x password U&'top\\' login", u"alter role x password U&'********"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.in));
    EXPECT_EQ(MaskPasswordLiterals(c.in, PgLexerFactory(c.standardStrings)), UString(c.out));
  }
  // Without a dialect the generic SQL lexer reads the text.
  EXPECT_EQ(MaskPasswordLiterals(u"alter role x password 'it''s' login", {}),
            u"alter role x password '********' login");
}

TEST(TraceletRedact, MasksParameterValuesOfPasswordStatements) {
  struct Case {
    const char16_t* sql;
    const char16_t* description;
    const char16_t* masked;  // expected description
    bool paramsMasked;
  } cases[] = {
      {u"ALTER ROLE x PASSWORD :1",
       u"Execute: ALTER ROLE x PASSWORD :1\r\n:1 (WideString,IN) = kwpass \r\n:2 (Int32,IN) = 5 \r\n",
       u"Execute: ALTER ROLE x PASSWORD :1\r\n:1 (WideString,IN) = ******** \r\n:2 (Int32,IN) = ******** \r\n", true},
      // The value also stands in the statement: only the parameter lines change.
      {u"alter role kwpass password ?", u"Execute: alter role kwpass password ?\r\n:1 (String[6],IN) = 'kwpass' \r\n",
       u"Execute: alter role kwpass password ?\r\n:1 (String[6],IN) = ******** \r\n", true},
      // Another text shape: the list is masked, the text left alone.
      {u"alter role x password ?", u"Prepare: alter role x password ?", u"Prepare: alter role x password ?", true},
      // No keyword (or only inside a literal): nothing changes.
      {u"select ?", u"Execute: select ?\r\n:1 (String[6],IN) = 'kwpass' \r\n",
       u"Execute: select ?\r\n:1 (String[6],IN) = 'kwpass' \r\n", false},
      {u"select 'password', ?", u"", u"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.sql));
    UString description = c.description;
    TMsgSQLParams params = {{u"1", u"WideString", u"IN", u"kwpass"}, {u"2", u"Int32", u"IN", u"5"}};
    if (UStringView(c.description).find(u"'kwpass'") != UStringView::npos) params[0].Value = u"'kwpass'";
    MaskPasswordParams(c.sql, description, params, PgLexerFactory(true));
    EXPECT_EQ(description, UString(c.masked));
    EXPECT_EQ(params[0].Value == u"********", c.paramsMasked);
    EXPECT_EQ(params[1].Value == u"********", c.paramsMasked);
    EXPECT_EQ(params[0].Name, u"1");
  }
}

// A value whose own text sets a password (a statement the server runs
// later) is masked in a statement without the keyword; other values stay.
TEST(TraceletRedact, MasksParameterValuesThatSetAPassword) {
  struct Case {
    const char16_t* type;
    const char16_t* value;  // as the parameter line shows it
    bool masked;
  } cases[] = {
      {u"String[30]", u"'ALTER ROLE x PASSWORD ''S3cr3t'''", true},
      {u"WideString", u"ALTER ROLE x PASSWORD 'S3cr3t'", true},
      {u"WideString", u"DO $$BEGIN EXECUTE format('ALTER ROLE x PASSWORD %L', 'S3cr3t'); END$$", true},
      {u"String[25]", u"'ALTER ROLE x PASSWORD ''S3cr3t'", true},
      {u"String[11]", u"'my password'", false},
      // Connection strings and URIs.
      {u"String[23]", u"'host=h password=S3cr3t'", true},
      {u"String[27]", u"'postgresql://u:S3cr3t@h/db'", true},
      {u"WideString", u"postgresql://u:S3cr3t@h/db", true},
      {u"WideMemo", u"postgres://u:S3cr3t@h/db", true},
      // Each value read the same way whatever its type: as a literal.
      {u"WideString", u"it's password 'S3cr3t'", true},
      {u"String[22]", u"'it''s password ''S3cr3t'''", true},
      {u"WideMemo", u"it's password 'S3cr3t'", true},
      {u"WideString", u"my password is S3cr3t", false},
      {u"String[21]", u"'my password is S3cr3t'", false},
      {u"WideString", u"the word 'password' quoted", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.value));
    const UString sql = u"SELECT length(?), ?";
    const UString line = u":1 (" + UString(c.type) + u",IN) = ";
    UString description = u"Execute: " + sql + u"\r\n" + line + c.value + u" \r\n:2 (Int32,IN) = 5 \r\n";
    TMsgSQLParams params = {{u"1", c.type, u"IN", c.value}, {u"2", u"Int32", u"IN", u"5"}};
    const UString shown = MaskEventText(sql, description, params, PgLexerFactory(true));
    EXPECT_EQ(params[0].Value, c.masked ? UString(u"********") : UString(c.value));
    EXPECT_EQ(params[1].Value, u"5");
    EXPECT_EQ(shown, u"Execute: " + sql + u"\r\n" + line + (c.masked ? UString(u"********") : UString(c.value)) +
                         u" \r\n:2 (Int32,IN) = 5 \r\n");
  }
}

// What a failed statement's error may show: the server quotes the statement
// from the broken token on; a quote that reaches into a password is masked,
// one that stands wholly outside the passwords is kept.
TEST(TraceletRedact, MasksPasswordsTheServerQuotesBackInErrors) {
  const struct {
    const char16_t *sql, *error, *shown;
  } cases[] = {
      {u"ALTER ROLE r PASSWORD 'S3cr3t", u"unterminated quoted string at or near \"'S3cr3t\"",
       u"unterminated quoted string at or near \"********\""},
      {u"ALTER ROLE r PASSWORD 'S3cr3t\n  ", u"unterminated quoted string at or near \"'S3cr3t\"",
       u"unterminated quoted string at or near \"********\""},
      {u"ALTER ROLE r PASSWORD $q$S3\"cr3t", u"unterminated dollar-quoted string at or near \"$q$S3\"cr3t\"",
       u"unterminated dollar-quoted string at or near \"********\""},
      {u"ALTER ROLE r PASSWORD 'S3cr3t' NOSUCH", u"syntax error at or near \"NOSUCH\"",
       u"syntax error at or near \"NOSUCH\""},
      {u"SELECT 'S3cr3t", u"unterminated quoted string at or near \"'S3cr3t\"",
       u"unterminated quoted string at or near \"'S3cr3t\""},
      // a server speaking another language: the password's text itself
      {u"ALTER ROLE r PASSWORD 'S3cr3t", u"Zeichenkette bei \u00bb'S3cr3t\u00ab nicht abgeschlossen",
       u"Zeichenkette bei \u00bb'********\u00ab nicht abgeschlossen"},
      // several passwords, one the start of another, each echoed
      {u"ALTER ROLE r PASSWORD 'S3'; ALTER ROLE q PASSWORD 'S3cr3t'; ALTER ROLE p PASSWORD $x$Zz9$x$",
       u"bei \u00bb'S3cr3t\u00ab, \u00bb'S3\u00ab, \u00bb$Zz9$\u00ab und \u00bbS3cr3t\u00ab",
       u"bei \u00bb'********\u00ab, \u00bb'********\u00ab, \u00bb$********$\u00ab und \u00bbS3cr3t\u00ab"},
      {u"ALTER ROLE r PASSWORD 'a' VALID UNTIL 'x'", u"invalid input syntax for type timestamp: \"x\"",
       u"invalid input syntax for type timestamp: \"x\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MaskErrorText(c.sql, c.error, PgLexerFactory(true)), UString(c.shown)) << Utf16ToUtf8(c.sql);
}
