#include <gtest/gtest.h>

#include "Tracelet/TraceletRedact.h"

using namespace kw;

namespace {

// A parameter as the execute text shows it: a String value as a literal,
// any other as it is.
TMsgSQLParam Param(const char16_t* shown, const char16_t* name = u"1") {
  const bool quoted = shown[0] == u'\'';
  return {name, quoted ? u"String[" + IntToStr(UStringView(shown).size() - 2) + u"]" : UString(u"WideString"), u"IN",
          shown};
}

UString ExecuteText(UStringView sql, const TMsgSQLParams& params) {
  UString text = u"Execute: " + UString(sql) + u"\r\n";
  for (const TMsgSQLParam& p : params) text += u":" + p.Name + u" (" + p.DataType + u",IN) = " + p.Value + u" \r\n";
  return text;
}

}  // namespace

// The rule, form by form: a text that mentions a password anywhere (a word,
// a quoted name, a literal, a comment, a parameter value, a URI's user
// info) shows every literal, the token after a role's PASSWORD and every
// parameter value masked, and its error every quoted piece and every echo
// of them; any other text passes unchanged.
TEST(TraceletRedact, OneRuleForStatementsParametersAndErrors) {
  const struct Row {
    const char16_t* sql;
    const char16_t* shown;            // the statement as it may leave; nullptr: not sensitive
    const char16_t* value = u"'v'";   // the parameter's value, as the execute text shows it
    const char16_t* error = nullptr;  // an error the server returns for it
    const char16_t* errorShown = nullptr;
    bool standardStrings = true;
  } rows[] = {
      // Nothing mentions a password: everything passes as it is.
      {.sql = u"SELECT 'S3cr3t', $$x$$, E'a\\'b', \"passage\" FROM t -- pass\nWHERE id = ?",
       .shown = nullptr,
       .value = u"'S3cr3t'",
       .error = u"invalid input syntax for type integer: \"S3cr3t\"",
       .errorShown = nullptr},
      {.sql = u"SELECT 'postgresql://bob@h:5432/db', 'http://h:80/a@b', 'postgresql://bob:@h', 'pass' || 'word'",
       .shown = nullptr},
      {.sql = u"INSERT INTO t (id, name) VALUES (1, 'n'); DO $$BEGIN PERFORM 1; END$$", .shown = nullptr},
      {.sql = u"SELECT 'S3cr3t",
       .shown = nullptr,
       .error = u"unterminated quoted string at or near \"'S3cr3t\"",
       .errorShown = nullptr},
      {.sql = u"select 1\f", .shown = nullptr, .value = u"postgresql://bob@h/db"},
      {.sql = u"", .shown = nullptr},

      // The role's password, in every form of literal, and its rest.
      {.sql = u"ALTER ROLE bob PASSWORD 'kwpass'", .shown = u"ALTER ROLE bob PASSWORD '********'"},
      {.sql = u"create user x with encrypted password 'md5abc' login",
       .shown = u"create user x with encrypted password '********' login"},
      {.sql = u"alter role x password 'it''s' valid until 'infinity'",
       .shown = u"alter role x password '********' valid until '********'"},
      {.sql = u"alter role x password E'a\\'b' ", .shown = u"alter role x password E'********' "},
      {.sql = u"alter role x password $q$se'cret$q$;", .shown = u"alter role x password $q$********$q$;"},
      {.sql = u"alter role x password\n  /* c */ 'kwpass'", .shown = u"alter role x password\n  /* c */ '********'"},
      {.sql = u"alter role x password -- c\n'kwpass'", .shown = u"alter role x password -- c\n'********'"},
      {.sql = u"alter role x password 'unterminated", .shown = u"alter role x password '********"},
      {.sql = u"alter role x password U&'d\\0061t\\+000061'", .shown = u"alter role x password U&'********'"},
      {.sql = u"alter role x password u&'d!0061t' UESCAPE '!' login",
       .shown = u"alter role x password u&'********' UESCAPE '!' login"},
      {.sql = u"alter role x password N'secret'", .shown = u"alter role x password N'********'"},
      {.sql = u"alter role x password 'top'\n'secret' login", .shown = u"alter role x password '********' login"},
      {.sql = u"alter role x password 'top' -- c\n\n 'se''cret'\r\n'x'", .shown = u"alter role x password '********'"},
      {.sql = u"alter role x password E'top\\\\'\n'se\\'cret'", .shown = u"alter role x password E'********'"},
      {.sql = u"alter role x password 'top' 'secret'", .shown = u"alter role x password '********' '********'"},
      {.sql = u"alter role x password 'top\\' valid until 'x\\'",
       .shown = u"alter role x password '********' valid until '********'"},
      {.sql = u"alter role x password 'top\\'secret'",
       .shown = u"alter role x password '********'",
       .standardStrings = false},
      {.sql = u"alter role x password 'top\\\\'\n'se\\'cret' login",
       .shown = u"alter role x password '********' login",
       .standardStrings = false},
      {.sql = u"alter role x password U&'top\\' login",
       .shown = u"alter role x password U&'********' login",
       .standardStrings = false},
      // ... and whatever token stands after the keyword.
      {.sql = u"ALTER ROLE r PASSWORD \"S3cr3t\"",
       .shown = u"ALTER ROLE r PASSWORD ********",
       .error = u"syntax error at or near \"\"S3cr3t\"\"",
       .errorShown = u"syntax error at or near \"********\""},
      {.sql = u"CREATE USER u WITH LOGIN PASSWORD S3-cr3t; SELECT 1",
       .shown = u"CREATE USER u WITH LOGIN PASSWORD ********; SELECT 1",
       .error = u"syntax error at or near \"S3\"",
       .errorShown = u"syntax error at or near \"********\""},
      {.sql = u"alter role x password null", .shown = u"alter role x password ********"},
      {.sql = u"ALTER ROLE x PASSWORD ?", .shown = u"ALTER ROLE x PASSWORD ********", .value = u"'kwpass'"},
      {.sql = u"ALTER ROLE x PASSWORD :1 VALID UNTIL 'infinity'",
       .shown = u"ALTER ROLE x PASSWORD ******** VALID UNTIL '********'",
       .value = u"kwpass"},
      // Elsewhere the word is a name: what follows it stays.
      {.sql = u"SELECT id, password FROM users WHERE name = ?",
       .shown = u"SELECT id, password FROM users WHERE name = ?"},

      // A password taken from a parameter, or written as a literal, wherever it lands.
      {.sql = u"UPDATE users SET user_password = ? WHERE id = 1",
       .shown = u"UPDATE users SET user_password = ? WHERE id = 1",
       .value = u"'S3cr3t'",
       .error = u"value too long for type character varying(4)",
       .errorShown = u"value too long for type character varying(4)"},
      {.sql = u"INSERT INTO users (id, user_password) VALUES (1, ?)",
       .shown = u"INSERT INTO users (id, user_password) VALUES (1, ?)",
       .value = u"S3cr3t"},
      {.sql = u"SELECT 1 FROM users WHERE db_password = ?",
       .shown = u"SELECT 1 FROM users WHERE db_password = ?",
       .value = u"'S3cr3t'"},
      {.sql = u"SELECT set_config('app.password', ?, false)",
       .shown = u"SELECT set_config('********', ?, false)",
       .value = u"'S3cr3t'"},
      {.sql = u"SELECT set_config(setting_name => 'app.password', new_value => 'S3cr3t', is_local => false)",
       .shown = u"SELECT set_config(setting_name => '********', new_value => '********', is_local => false)"},
      {.sql = u"SET app.password = 'S3cr3t'", .shown = u"SET app.password = '********'"},
      {.sql = u"set app.password to E'S3cr3t'", .shown = u"set app.password to E'********'"},
      {.sql = u"UPDATE users SET user_password = 'S3' || 'cr3t', name = 'n' WHERE id = 1",
       .shown = u"UPDATE users SET user_password = '********' || '********', name = '********' WHERE id = 1"},
      {.sql = u"UPDATE users SET user_password = (SELECT 'S3cr3t')",
       .shown = u"UPDATE users SET user_password = (SELECT '********')"},
      {.sql = u"SELECT 1 FROM users WHERE password IN ('S3cr3t') OR password LIKE 'S3%' OR password <> 'x'",
       .shown = u"SELECT 1 FROM users WHERE password IN ('********') OR password LIKE '********' OR password <> "
                u"'********'"},
      {.sql = u"SELECT * FROM t WHERE 'S3cr3t' = db_password AND 'a' = name",
       .shown = u"SELECT * FROM t WHERE '********' = db_password AND '********' = name"},
      {.sql = u"UPDATE t SET db_password = md5('S3cr3t' || 'x'), name = lower('N')",
       .shown = u"UPDATE t SET db_password = md5('********' || '********'), name = lower('********')"},
      {.sql = u"INSERT INTO users (id, user_password) OVERRIDING SYSTEM VALUE VALUES (1, 'S3cr3t')",
       .shown = u"INSERT INTO users (id, user_password) OVERRIDING SYSTEM VALUE VALUES (1, '********')"},
      {.sql = u"INSERT INTO t (id, db_password) SELECT 1, 'S3cr3t' FROM u WHERE v = 'a'; SELECT 'b'",
       .shown = u"INSERT INTO t (id, db_password) SELECT 1, '********' FROM u WHERE v = '********'; SELECT '********'"},
      {.sql = u"UPDATE t SET (name, \"Password\") = ROW('n', 'S3cr3t')",
       .shown = u"UPDATE t SET (name, \"Password\") = ROW('********', '********')"},
      {.sql = u"INSERT INTO users (name, password_hash) VALUES ('bob', crypt('S3cr3t', gen_salt('bf')))",
       .shown =
           u"INSERT INTO users (name, password_hash) VALUES ('********', crypt('********', gen_salt('********')))"},
      {.sql = u"UPDATE users SET passwd = 'S3cr3t'", .shown = u"UPDATE users SET passwd = '********'"},
      {.sql = u"SET password_encryption = 'scram-sha-256'", .shown = u"SET password_encryption = '********'"},
      {.sql = u"SELECT 1)), db_password = md5('S3cr3t'", .shown = u"SELECT 1)), db_password = md5('********'"},
      // The word in a comment, a quoted name, a literal or another statement of the text.
      {.sql = u"UPDATE users SET note = 'S3cr3t' -- the new password",
       .shown = u"UPDATE users SET note = '********' -- the new password"},
      {.sql = u"select 1 /* PassWord */ 'kwpass'", .shown = u"select 1 /* PassWord */ '********'"},
      {.sql = u"select \"password\" 'kwpass'", .shown = u"select \"password\" '********'"},
      {.sql = u"SELECT dblink_exec('c', 'password'), 'S3cr3t'",
       .shown = u"SELECT dblink_exec('********', '********'), '********'"},
      {.sql = u"SELECT 'a'; ALTER ROLE x PASSWORD 'kwpass'",
       .shown = u"SELECT '********'; ALTER ROLE x PASSWORD '********'"},
      {.sql = u"select 1\f; alter role x password 'kwpass'", .shown = u"select 1\f; alter role x password '********'"},
      // A foreign server's "password" option.
      {.sql = u"CREATE USER MAPPING FOR r SERVER s OPTIONS (\"user\" 'u', \"password\" 'S3cr3t')",
       .shown = u"CREATE USER MAPPING FOR r SERVER s OPTIONS (\"user\" '********', \"password\" '********')"},
      {.sql = u"ALTER USER MAPPING FOR r SERVER s OPTIONS (SET password 'S3cr3t')",
       .shown = u"ALTER USER MAPPING FOR r SERVER s OPTIONS (SET password '********')"},
      // Code that sets a password when it runs, at any depth.
      {.sql = u"DO $$BEGIN EXECUTE 'ALTER ROLE r PASSWORD ''S3cr3t'''; END$$", .shown = u"DO $$********$$"},
      {.sql = u"DO $b$BEGIN EXECUTE $e$ALTER ROLE r PASSWORD 'S3cr3t'$e$; END$b$", .shown = u"DO $b$********$b$"},
      {.sql = u"DO $$DECLARE p text := 'S3cr3t'; BEGIN EXECUTE 'ALTER ROLE r PASSWORD ' || quote_literal(p); END$$",
       .shown = u"DO $$********$$"},
      {.sql = u"DO $a$BEGIN EXECUTE 'DO $b$BEGIN EXECUTE ''ALTER ROLE r PASSWORD ''''S3cr3t''''''; END$b$'; END$a$",
       .shown = u"DO $a$********$a$"},
      {.sql = u"DO $$BEGIN RAISE NOTICE 'password'; END$$", .shown = u"DO $$********$$"},
      {.sql = u"SELECT dblink_exec('c', 'alter user u password ''S3cr3t''')",
       .shown = u"SELECT dblink_exec('********', '********')"},
      {.sql = u"COPY (select 1) TO PROGRAM 'PGPASSWORD=S3cr3t psql -c ''select 1'''",
       .shown = u"COPY (select 1) TO PROGRAM '********'",
       .error = u"program \"PGPASSWORD=S3cr3t psql -c 'select 1'\" failed",
       .errorShown = u"program \"********\" failed"},
      // Connection strings and URIs with a password.
      {.sql = u"SELECT dblink_connect('c', 'host=127.0.0.1 password=S3cr3t dbname=x')",
       .shown = u"SELECT dblink_connect('********', '********')"},
      {.sql = u"SELECT dblink_connect('host=x password=' || 'S3cr3t'), 'b'",
       .shown = u"SELECT dblink_connect('********' || '********'), '********'"},
      {.sql = u"SELECT format('password=%1$L port=%2$s', 'S3cr3t', '5')",
       .shown = u"SELECT format('********', '********', '********')"},
      {.sql = u"SELECT dblink_connect('postgresql://bob:S3cr3t@localhost/db')",
       .shown = u"SELECT dblink_connect('********')"},
      {.sql = u"SELECT dblink_connect('c', 'postgres://bob:S3:cr@3t@h:5432/db'), 'x'",
       .shown = u"SELECT dblink_connect('********', '********'), '********'"},
      {.sql = u"SELECT 'a://b://c:d@e'", .shown = u"SELECT '********'"},

      // A parameter value that mentions a password makes the text sensitive, whatever its type.
      {.sql = u"SELECT length(?), 'x'",
       .shown = u"SELECT length(?), '********'",
       .value = u"'ALTER ROLE x PASSWORD ''S3cr3t'''"},
      {.sql = u"SELECT length(?)",
       .shown = u"SELECT length(?)",
       .value = u"postgresql://u:S3cr3t@h/db",
       .error = u"Zeichen \u00bbpostgresql://u:S3cr3t@h/db\u00ab",
       .errorShown = u"Zeichen \u00bb********\u00ab"},
      {.sql = u"SELECT length(?)", .shown = u"SELECT length(?)", .value = u"'host=h password=S3cr3t'"},
      {.sql = u"SELECT length(?)", .shown = u"SELECT length(?)", .value = u"my PASSWD is S3cr3t"},
      {.sql = u"SELECT length(?)", .shown = nullptr, .value = u"'postgresql://u@h/db'"},

      // Errors of a sensitive text: every quoted piece, every echo.
      {.sql = u"ALTER ROLE r PASSWORD 'S3cr3t",
       .shown = u"ALTER ROLE r PASSWORD '********",
       .error = u"unterminated quoted string at or near \"'S3cr3t\"",
       .errorShown = u"unterminated quoted string at or near \"********\""},
      {.sql = u"ALTER ROLE r PASSWORD 'S3cr3t\n  ",
       .shown = u"ALTER ROLE r PASSWORD '********",
       .error = u"Zeichenkette bei \u00bb'S3cr3t\u00ab nicht abgeschlossen",
       .errorShown = u"Zeichenkette bei \u00bb'********\u00ab nicht abgeschlossen"},
      {.sql = u"ALTER ROLE r PASSWORD $q$S3\"cr3t",
       .shown = u"ALTER ROLE r PASSWORD $q$********",
       .error = u"unterminated dollar-quoted string at or near \"$q$S3\"cr3t\"",
       .errorShown = u"unterminated dollar-quoted string at or near \"********\""},
      {.sql = u"ALTER ROLE r PASSWORD 'a' VALID UNTIL 'x'",
       .shown = u"ALTER ROLE r PASSWORD '********' VALID UNTIL '********'",
       .error = u"invalid input syntax for type timestamp: \"x\"",
       .errorShown = u"invalid input syntax for type timestamp: \"********\""},
      {.sql = u"ALTER ROLE r PASSWORD 'S3'; ALTER ROLE q PASSWORD 'S3cr3t'; ALTER ROLE p PASSWORD $x$Zz9$x$",
       .shown =
           u"ALTER ROLE r PASSWORD '********'; ALTER ROLE q PASSWORD '********'; ALTER ROLE p PASSWORD $x$********$x$",
       .error = u"bei \u00bb'S3cr3t\u00ab, \u00bb'S3\u00ab, \u00bb$Zz9$\u00ab und S3cr3tS3 S3cr3t's",
       .errorShown =
           u"bei \u00bb'********\u00ab, \u00bb'********\u00ab, \u00bb$********$\u00ab und S3cr3tS3 ********'s"},
      {.sql = u"UPDATE users SET user_password = ?",
       .shown = u"UPDATE users SET user_password = ?",
       .value = u"'it''s'",
       .error = u"the users' value it's can't be 'used",
       .errorShown = u"the users' value ******** can't be 'used"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(Utf16ToUtf8(r.sql) + " with " + Utf16ToUtf8(r.value));
    const UString shown = r.shown ? r.shown : r.sql;
    const TMsgSQLParams params = {Param(r.value)};
    EXPECT_EQ(IsSensitive(r.sql, params, r.standardStrings), r.shown != nullptr);
    EXPECT_EQ(MaskStatement(r.sql, params, r.standardStrings), shown);
    TMsgSQLParams masked = params;
    const UString value = r.shown ? UString(u"********") : UString(r.value);
    EXPECT_EQ(MaskEventText(r.sql, ExecuteText(r.sql, params), masked, r.standardStrings),
              ExecuteText(shown, {{u"1", params[0].DataType, u"IN", value}}));
    EXPECT_EQ(masked[0].Value, value);
    if (r.error) {
      EXPECT_EQ(MaskErrorText(r.sql, params, r.error, r.standardStrings),
                UString(r.errorShown ? r.errorShown : r.error));
    }
  }
}

// The texts an event shows besides the execute text: a prepare shows the
// statement alone, a notice has no statement and is read as one. Each
// parameter line of a sensitive statement is masked, in order, though the
// statement line ends as a parameter line does.
TEST(TraceletRedact, EventTextsOfEveryShape) {
  TMsgSQLParams none;
  EXPECT_EQ(MaskEventText(u"ALTER ROLE x PASSWORD 'kwpass'", u"Prepare: ALTER ROLE x PASSWORD 'kwpass'", none, true),
            u"Prepare: ALTER ROLE x PASSWORD '********'");
  EXPECT_EQ(MaskEventText(u"", u"Notice: the password is 'S3cr3t'", none, true), u"Notice: the password is '********'");
  EXPECT_EQ(MaskEventText(u"", u"Connect: user \"kw_trust\", server \"h\"", none, true),
            u"Connect: user \"kw_trust\", server \"h\"");
  const UString sql = u"UPDATE t SET password = ? WHERE x = y ";
  TMsgSQLParams params = {Param(u"y"), Param(u"'y \r\n'", u"2"), Param(u"<NULL>", u"3")};
  TMsgSQLParams masked = params;
  for (TMsgSQLParam& p : masked) p.Value = u"********";
  EXPECT_EQ(MaskEventText(sql, ExecuteText(sql, params), params, true), ExecuteText(sql, masked));
  for (const TMsgSQLParam& p : params) EXPECT_EQ(p.Value, u"********");
}
