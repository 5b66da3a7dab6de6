#include <gtest/gtest.h>

#include "Tracelet/TraceletRedact.h"

using namespace kw;

namespace {

// A parameter as the execute text shows it: a String value as a literal,
// any other as it is.
TMsgSQLParam Param(const char16_t* shown, const char16_t* name = u"1", bool sensitive = false) {
  const bool quoted = shown[0] == u'\'';
  return {name, quoted ? u"String[" + IntToStr(UStringView(shown).size() - 2) + u"]" : UString(u"WideString"), u"IN",
          shown, sensitive};
}

UString ExecuteText(UStringView sql, const TMsgSQLParams& params) {
  UString text = u"Execute: " + UString(sql) + u"\r\n";
  for (const TMsgSQLParam& p : params) text += u":" + p.Name + u" (" + p.DataType + u",IN) = " + p.Value + u" \r\n";
  return text;
}

TMonitorEvent ExecuteEvent(UStringView sql, const TMsgSQLParams& params) {
  TMonitorEvent e;
  e.EventType = 10;
  e.SQL = sql;
  e.Description = ExecuteText(sql, params);
  e.Params = params;
  return e;
}

}  // namespace

// The rule, form by form: a text that names a password as the server reads
// it (a word, a quoted name, a literal, a comment, a parameter value, a
// URI's user info) shows as the command words of its statements, every
// parameter value masked, and its failure only its severity and SQLSTATE;
// any other text passes unchanged, its failure too.
TEST(TraceletRedact, OneRuleForStatementsParametersAndReports) {
  const struct Row {
    const char16_t* sql;
    const char16_t* shown;           // the statement as it may leave; nullptr: not sensitive
    const char16_t* value = u"'v'";  // the parameter's value, as the execute text shows it
    bool standardStrings = true;
    bool valueSensitive = false;  // the value's own text names a password
  } rows[] = {
      // Nothing mentions a password: everything passes as it is.
      {.sql = u"SELECT 'S3cr3t', $$x$$, E'a\\'b', \"passage\" FROM t -- pass\nWHERE id = ?",
       .shown = nullptr,
       .value = u"'S3cr3t'"},
      {.sql = u"SELECT 'postgresql://bob@h:5432/db', 'http://h:80/a@b', 'postgresql://bob:@h', 'pass' || 'word'",
       .shown = nullptr},
      {.sql = u"INSERT INTO t (id, name) VALUES (1, 'n'); DO $$BEGIN PERFORM 1; END$$", .shown = nullptr},
      {.sql = u"SELECT 'S3cr3t", .shown = nullptr},
      {.sql = u"select 1\f", .shown = nullptr, .value = u"postgresql://bob@h/db"},
      {.sql = u"", .shown = nullptr},

      // The role's password, in every form of literal: its statement's command words.
      {.sql = u"ALTER ROLE bob PASSWORD 'kwpass'", .shown = u"ALTER ROLE ********"},
      {.sql = u"create user x with encrypted password 'md5abc' login", .shown = u"CREATE USER ********"},
      {.sql = u"alter role x password 'it''s' valid until 'infinity'", .shown = u"ALTER ROLE ********"},
      {.sql = u"alter role x password E'a\\'b' ", .shown = u"ALTER ROLE ********"},
      {.sql = u"alter role x password $q$se'cret$q$;", .shown = u"ALTER ROLE ********"},
      {.sql = u"alter role x password\n  /* c */ 'kwpass'", .shown = u"ALTER ROLE ********"},
      {.sql = u"alter role x password -- c\n'kwpass'", .shown = u"ALTER ROLE ********"},
      {.sql = u"alter role x password 'unterminated", .shown = u"ALTER ROLE ********"},
      {.sql = u"alter role x password U&'d\\0061t\\+000061'", .shown = u"ALTER ROLE ********"},
      {.sql = u"alter role x password u&'d!0061t' UESCAPE '!' login", .shown = u"ALTER ROLE ********"},
      {.sql = u"alter role x password N'secret'", .shown = u"ALTER ROLE ********"},
      {.sql = u"alter role x password 'top'\n'secret' login", .shown = u"ALTER ROLE ********"},
      {.sql = u"alter role x password 'top' -- c\n\n 'se''cret'\r\n'x'", .shown = u"ALTER ROLE ********"},
      {.sql = u"alter role x password E'top\\\\'\n'se\\'cret'", .shown = u"ALTER ROLE ********"},
      {.sql = u"alter role x password 'top' 'secret'", .shown = u"ALTER ROLE ********"},
      {.sql = u"alter role x password 'top\\' valid until 'x\\'", .shown = u"ALTER ROLE ********"},
      {.sql = u"alter role x password 'top\\'secret'", .shown = u"ALTER ROLE ********", .standardStrings = false},
      {.sql = u"alter role x password 'top\\\\'\n'se\\'cret' login",
       .shown = u"ALTER ROLE ********",
       .standardStrings = false},
      {.sql = u"alter role x password U&'top\\' login", .shown = u"ALTER ROLE ********", .standardStrings = false},
      // ... and whatever token stands after the keyword.
      {.sql = u"ALTER ROLE r PASSWORD \"S3cr3t\"", .shown = u"ALTER ROLE ********"},
      {.sql = u"CREATE USER u WITH LOGIN PASSWORD S3-cr3t; SELECT 1",
       .shown = u"CREATE USER ********; SELECT ********"},
      {.sql = u"alter role x password null", .shown = u"ALTER ROLE ********"},
      {.sql = u"ALTER ROLE x PASSWORD ?", .shown = u"ALTER ROLE ********", .value = u"'kwpass'"},
      {.sql = u"ALTER ROLE x PASSWORD :1 VALID UNTIL 'infinity'", .shown = u"ALTER ROLE ********", .value = u"kwpass"},
      // Elsewhere the word is a name: all the same.
      {.sql = u"SELECT id, password FROM users WHERE name = ?", .shown = u"SELECT ********"},

      // A password taken from a parameter, or written as a literal, wherever it lands.
      {.sql = u"UPDATE users SET user_password = ? WHERE id = 1", .shown = u"UPDATE ********", .value = u"'S3cr3t'"},
      {.sql = u"INSERT INTO users (id, user_password) VALUES (1, ?)",
       .shown = u"INSERT INTO ********",
       .value = u"S3cr3t"},
      {.sql = u"SELECT 1 FROM users WHERE db_password = ?", .shown = u"SELECT ********", .value = u"'S3cr3t'"},
      {.sql = u"SELECT set_config('app.password', ?, false)", .shown = u"SELECT ********", .value = u"'S3cr3t'"},
      {.sql = u"SELECT set_config(setting_name => 'app.password', new_value => 'S3cr3t', is_local => false)",
       .shown = u"SELECT ********"},
      {.sql = u"SET app.password = 'S3cr3t'", .shown = u"SET ********"},
      {.sql = u"set app.password to E'S3cr3t'", .shown = u"SET ********"},
      {.sql = u"UPDATE users SET user_password = 'S3' || 'cr3t', name = 'n' WHERE id = 1", .shown = u"UPDATE ********"},
      {.sql = u"UPDATE users SET user_password = (SELECT 'S3cr3t')", .shown = u"UPDATE ********"},
      {.sql = u"SELECT 1 FROM users WHERE password IN ('S3cr3t') OR password LIKE 'S3%' OR password <> 'x'",
       .shown = u"SELECT ********"},
      {.sql = u"SELECT * FROM t WHERE 'S3cr3t' = db_password AND 'a' = name", .shown = u"SELECT ********"},
      {.sql = u"UPDATE t SET db_password = md5('S3cr3t' || 'x'), name = lower('N')", .shown = u"UPDATE ********"},
      {.sql = u"INSERT INTO users (id, user_password) OVERRIDING SYSTEM VALUE VALUES (1, 'S3cr3t')",
       .shown = u"INSERT INTO ********"},
      {.sql = u"INSERT INTO t (id, db_password) SELECT 1, 'S3cr3t' FROM u WHERE v = 'a'; SELECT 'b'",
       .shown = u"INSERT INTO ********; SELECT ********"},
      {.sql = u"UPDATE t SET (name, \"Password\") = ROW('n', 'S3cr3t')", .shown = u"UPDATE ********"},
      {.sql = u"INSERT INTO users (name, password_hash) VALUES ('bob', crypt('S3cr3t', gen_salt('bf')))",
       .shown = u"INSERT INTO ********"},
      {.sql = u"UPDATE users SET passwd = 'S3cr3t'", .shown = u"UPDATE ********"},
      {.sql = u"SET password_encryption = 'scram-sha-256'", .shown = u"SET ********"},
      {.sql = u"SELECT 1)), db_password = md5('S3cr3t'", .shown = u"SELECT ********"},
      // The word in a comment, a quoted name, a literal or another statement of the text.
      {.sql = u"UPDATE users SET note = 'S3cr3t' -- the new password", .shown = u"UPDATE ********"},
      {.sql = u"select 1 /* PassWord */ 'kwpass'", .shown = u"SELECT ********"},
      {.sql = u"select \"password\" 'kwpass'", .shown = u"SELECT ********"},
      {.sql = u"SELECT dblink_exec('c', 'password'), 'S3cr3t'", .shown = u"SELECT ********"},
      {.sql = u"SELECT 'a'; ALTER ROLE x PASSWORD 'kwpass'", .shown = u"SELECT ********; ALTER ROLE ********"},
      {.sql = u"select 1\f; alter role x password 'kwpass'", .shown = u"SELECT ********; ALTER ROLE ********"},
      // A foreign server's "password" option.
      {.sql = u"CREATE USER MAPPING FOR r SERVER s OPTIONS (\"user\" 'u', \"password\" 'S3cr3t')",
       .shown = u"CREATE USER MAPPING FOR ********"},
      {.sql = u"ALTER USER MAPPING FOR r SERVER s OPTIONS (SET password 'S3cr3t')",
       .shown = u"ALTER USER MAPPING FOR ********"},
      // Code that sets a password when it runs, at any depth.
      {.sql = u"DO $$BEGIN EXECUTE 'ALTER ROLE r PASSWORD ''S3cr3t'''; END$$", .shown = u"DO ********"},
      {.sql = u"DO $b$BEGIN EXECUTE $e$ALTER ROLE r PASSWORD 'S3cr3t'$e$; END$b$", .shown = u"DO ********"},
      {.sql = u"DO $$DECLARE p text := 'S3cr3t'; BEGIN EXECUTE 'ALTER ROLE r PASSWORD ' || quote_literal(p); END$$",
       .shown = u"DO ********"},
      {.sql = u"DO $a$BEGIN EXECUTE 'DO $b$BEGIN EXECUTE ''ALTER ROLE r PASSWORD ''''S3cr3t''''''; END$b$'; END$a$",
       .shown = u"DO ********"},
      {.sql = u"DO $$BEGIN RAISE NOTICE 'password'; END$$", .shown = u"DO ********"},
      {.sql = u"SELECT dblink_exec('c', 'alter user u password ''S3cr3t''')", .shown = u"SELECT ********"},
      {.sql = u"COPY (select 1) TO PROGRAM 'PGPASSWORD=S3cr3t psql -c ''select 1'''", .shown = u"COPY ********"},
      // Connection strings and URIs with a password.
      {.sql = u"SELECT dblink_connect('c', 'host=127.0.0.1 password=S3cr3t dbname=x')", .shown = u"SELECT ********"},
      {.sql = u"SELECT dblink_connect('host=x password=' || 'S3cr3t'), 'b'", .shown = u"SELECT ********"},
      {.sql = u"SELECT format('password=%1$L port=%2$s', 'S3cr3t', '5')", .shown = u"SELECT ********"},
      {.sql = u"SELECT dblink_connect('postgresql://bob:S3cr3t@localhost/db')", .shown = u"SELECT ********"},
      {.sql = u"SELECT dblink_connect('c', 'postgres://bob:S3:cr@3t@h:5432/db'), 'x'", .shown = u"SELECT ********"},
      {.sql = u"SELECT 'a://b://c:d@e'", .shown = u"SELECT ********"},

      // A parameter value that mentions a password makes the text sensitive, whatever its type.
      {.sql = u"SELECT length(?), 'x'", .shown = u"SELECT ********", .value = u"'ALTER ROLE x PASSWORD ''S3cr3t'''"},
      {.sql = u"SELECT length(?)", .shown = u"SELECT ********", .value = u"postgresql://u:S3cr3t@h/db"},
      {.sql = u"SELECT length(?)", .shown = u"SELECT ********", .value = u"'host=h password=S3cr3t'"},
      {.sql = u"SELECT length(?)", .shown = u"SELECT ********", .value = u"my PASSWD is S3cr3t"},
      {.sql = u"SELECT length(?)", .shown = nullptr, .value = u"'postgresql://u@h/db'"},

      // Tokens left open, several role statements in one text.
      {.sql = u"ALTER ROLE r PASSWORD 'S3cr3t", .shown = u"ALTER ROLE ********"},
      {.sql = u"ALTER ROLE r PASSWORD 'S3cr3t\n  ", .shown = u"ALTER ROLE ********"},
      {.sql = u"ALTER ROLE r PASSWORD $q$S3\"cr3t", .shown = u"ALTER ROLE ********"},
      {.sql = u"ALTER ROLE r PASSWORD 'a' VALID UNTIL 'x'", .shown = u"ALTER ROLE ********"},
      {.sql = u"ALTER ROLE r PASSWORD 'S3'; ALTER ROLE q PASSWORD 'S3cr3t'; ALTER ROLE p PASSWORD $x$Zz9$x$",
       .shown = u"ALTER ROLE ********; ALTER ROLE ********; ALTER ROLE ********"},
      {.sql = u"UPDATE users SET user_password = ?", .shown = u"UPDATE ********", .value = u"'it''s'"},

      // Read as the server reads it: names and literals decoded, literals
      // continued across a line break joined, URIs as libpq parses them.
      {.sql = u"SELECT set_config(E'app.pass\\x77ord', 'S3cr3t', false)", .shown = u"SELECT ********"},
      {.sql = u"SELECT set_config('app.pass'\n'word', 'S3cr3t', false)", .shown = u"SELECT ********"},
      {.sql = u"SELECT set_config(U&'app.pa!0073s!+000077ord' UESCAPE '!', 'S3cr3t', false)",
       .shown = u"SELECT ********"},
      {.sql = u"SELECT set_config('app.pass\\167ord', 'S3cr3t', false)",
       .shown = u"SELECT ********",
       .standardStrings = false},
      {.sql = u"SELECT U&\"pass\\0077ord\" FROM t WHERE note = 'S3cr3t'", .shown = u"SELECT ********"},
      {.sql = u"SELECT \"pass\"\"word\", u&\"pa$0073swd\" UESCAPE '$', 'S3cr3t'", .shown = u"SELECT ********"},
      {.sql = u"SELECT dblink_connect('postgresql://bob:S3c?x@db/app')", .shown = u"SELECT ********"},
      {.sql = u"SELECT 'postgresql://bob:S3c#x@db/app'", .shown = u"SELECT ********"},
      // (Still shown: a word the server does not read as one.)
      {.sql = u"SELECT 'pass' /* c */ 'word', 'S3cr3t'", .shown = nullptr},
      // Whatever the token after a role's PASSWORD is.
      {.sql = u"ALTER ROLE r PASSWORD 'ab''S3cr3t'", .shown = u"ALTER ROLE ********"},
      {.sql = u"ALTER ROLE r PASSWORD $t$S3cr3t$t$ VALID UNTIL 'x'", .shown = u"ALTER ROLE ********"},
      {.sql = u"ALTER ROLE r PASSWORD e'ab\\'S3cr3t'", .shown = u"ALTER ROLE ********"},
      {.sql = u"ALTER ROLE r PASSWORD S3cr3t", .shown = u"ALTER ROLE ********"},
      // ... statements as the walk reads them: a label ends no body.
      {.sql = u"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1 AS case; END; ALTER ROLE r PASSWORD "
              u"\"S3cr3t\"",
       .shown = u"CREATE FUNCTION ********; ALTER ROLE ********"},
      // Values written as words, numbers and quoted names; the leading
      // keywords are shown, up to the first lexeme that is none.
      {.sql = u"SET app.password = QjSecret", .shown = u"SET ********"},
      {.sql = u"set app.password to 4711081542", .shown = u"SET ********"},
      {.sql = u"SET app.password = \"QjSecret\"", .shown = u"SET ********"},
      {.sql = u"ALTER DATABASE d SET app.passwd = QjSecret", .shown = u"ALTER DATABASE ********"},
      {.sql = u"ALTER ROLE r PASSWORD NULL QjSecret", .shown = u"ALTER ROLE ********"},
      {.sql = u"ALTER ROLE r SET app.password TO QjSecret", .shown = u"ALTER ROLE ********"},
      {.sql = u"Alter /* c */ User current_user PASSWORD null QjSecret",
       .shown = u"ALTER USER CURRENT_USER PASSWORD NULL ********"},
      {.sql = u"(SELECT 'S3cr3t') -- password", .shown = u"********"},
      {.sql = u"-- password", .shown = u"********"},
      {.sql = u"/* password */ ;; explain analyze select 1 ; ;values (2);",
       .shown = u"EXPLAIN ANALYZE SELECT ********; VALUES ********"},
      // A UESCAPE in any simple string literal the server takes.
      {.sql = u"SELECT set_config(U&'app.pass!0077ord' UESCAPE E'!', 'S3cr3t', false)", .shown = u"SELECT ********"},
      {.sql = u"SELECT set_config(U&'app.pass!0077ord' UESCAPE e'\\041', 'S3cr3t', false)",
       .shown = u"SELECT ********"},
      {.sql = u"SELECT 'S3cr3t' AS U&\"pass!0077ord\" UESCAPE $$!$$", .shown = u"SELECT ********"},
      {.sql = u"SELECT 'S3cr3t' AS U&\"pass!0077ord\" UESCAPE ''\n'!'", .shown = u"SELECT ********"},
      // (Not one the server refuses there.)
      {.sql = u"SELECT 'S3cr3t' AS U&\"pass!0077ord\" UESCAPE N'!'", .shown = nullptr},
      // A value's own text or bytes, which its shown form does not hold (a
      // memo, bytes).
      {.sql = u"SELECT length(?), 'x'", .shown = u"SELECT ********", .value = u"<MEMO:9>", .valueSensitive = true},
  };
  const TTraceReport failure = {u"ERROR", u"22023", u"invalid value \"S3cr3t\""};
  for (const Row& r : rows) {
    SCOPED_TRACE(Utf16ToUtf8(r.sql) + " with " + Utf16ToUtf8(r.value));
    const UString shown = r.shown ? r.shown : r.sql;
    const TMsgSQLParams params = {Param(r.value, u"1", r.valueSensitive)};
    EXPECT_EQ(IsSensitive(r.sql, params, r.standardStrings), r.shown != nullptr);
    if (r.shown) {
      EXPECT_EQ(MaskStatement(r.sql, r.standardStrings), shown);
    }
    TMonitorEvent e = ExecuteEvent(r.sql, params);
    MaskEvent(e, &failure, IsSensitive(r.sql, params, r.standardStrings), r.standardStrings);
    const UString value = r.shown ? UString(u"********") : UString(r.value);
    EXPECT_EQ(e.SQL, shown);
    EXPECT_EQ(e.Description, ExecuteText(shown, {{u"1", params[0].DataType, u"IN", value}}));
    EXPECT_EQ(e.Params[0].Value, value);
    EXPECT_EQ(e.ErrorText, r.shown ? u"ERROR 22023: ********" : failure.Message);
    // Masking what was masked changes nothing.
    EXPECT_EQ(MaskStatement(MaskStatement(r.sql, r.standardStrings), r.standardStrings),
              MaskStatement(r.sql, r.standardStrings));
  }
}

// A report shows its message unless its text is sensitive or the message
// names a password itself; masked, what is known of its kind stays.
TEST(TraceletRedact, ReportsAreShownWholeOrMaskedWhole) {
  const struct {
    TTraceReport report;
    bool sensitive;
    const char16_t* shown;
  } rows[] = {
      {{u"NOTICE", u"00000", u"got S3cr3t"}, false, u"got S3cr3t"},
      {{u"NOTICE", u"00000", u"got S3cr3t"}, true, u"NOTICE 00000: ********"},
      {{u"NOTICE", u"00000", u"the PassWord is S3cr3t"}, false, u"NOTICE 00000: ********"},
      {{u"ERROR", u"28P01", u"weak passwd: S3cr3t"}, false, u"ERROR 28P01: ********"},
      {{u"WARNING", u"01000", u"see postgresql://u:S3cr3t@h/db"}, false, u"WARNING 01000: ********"},
      {{u"", u"", u"the driver's own failure"}, true, u"********"},
      {{u"FATAL", u"", u"connection lost"}, true, u"FATAL: ********"},
      {{u"ERROR", u"42601", u""}, false, u""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(Utf16ToUtf8(r.report.Message));
    EXPECT_EQ(ReportText(r.report, r.sensitive), r.shown);
  }
}

// The texts an event shows besides the execute text: a prepare shows the
// statement alone (judged without parameter values); an event without a
// statement passes as it is. Each parameter line of a sensitive statement
// is masked, in order, though the statement line ends as a parameter line
// does.
TEST(TraceletRedact, EventTextsOfEveryShape) {
  TMonitorEvent prepare;
  prepare.SQL = u"ALTER ROLE x PASSWORD 'kwpass'";
  prepare.Description = u"Prepare: ALTER ROLE x PASSWORD 'kwpass'";
  MaskEvent(prepare, nullptr, IsSensitive(prepare.SQL, {}, true), true);
  EXPECT_EQ(prepare.Description, u"Prepare: ALTER ROLE ********");
  TMonitorEvent connect;
  connect.Description = u"Connect: user \"kw_trust\", server \"h\"";
  MaskEvent(connect, nullptr, false, true);
  EXPECT_EQ(connect.Description, u"Connect: user \"kw_trust\", server \"h\"");
  const UString sql = u"UPDATE t SET password = ? WHERE x = y ";
  TMsgSQLParams params = {Param(u"y"), Param(u"'y \r\n'", u"2"), Param(u"<NULL>", u"3")};
  TMsgSQLParams masked = params;
  for (TMsgSQLParam& p : masked) p.Value = u"********";
  TMonitorEvent e = ExecuteEvent(sql, params);
  MaskEvent(e, nullptr, IsSensitive(sql, params, true), true);
  EXPECT_EQ(e.Description, ExecuteText(u"UPDATE ********", masked));
  for (const TMsgSQLParam& p : e.Params) EXPECT_EQ(p.Value, u"********");
}
