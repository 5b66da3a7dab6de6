// One table of SQL texts and the statements in them, as the platform's
// statement walk must read them and as every user of it answers the same
// question: the walk itself (tests/Platform/SqlStatements_test.cpp), the
// driver's command (statement counts, transaction control), the framework's
// script splitter (pieces) and psql, whose cuts are the oracle for where a
// statement ends (tests/Framework/DBXSqlText_pgtest.cpp).
#pragma once

#include <string_view>
#include <vector>

#include "Platform/SqlStatements.h"

namespace kwtest {

struct SqlWalkStatement {
  // From the end of the statement before to the ";" that ends this one,
  // trimmed (what the framework's script splitter gives).
  std::u16string_view Piece;
  std::u16string_view First = {}, Second = {};
  kw::TSqlTransactionEffect Effect = kw::TSqlTransactionEffect::None;
  bool Chain = false;
};

struct SqlWalkCase {
  std::u16string_view Text;
  std::vector<SqlWalkStatement> Statements;
  bool StandardStrings = true;  // the session's standard_conforming_strings
  // psql cuts the text where the statements end (false where psql reads it
  // otherwise, or sends statements of blanks and comments too).
  bool Psql = true;
  // The driver's command takes the text (its parameter lexer refuses a
  // control character outside strings and comments, as the server does).
  bool Command = true;
};

inline const std::vector<SqlWalkCase>& SqlWalkCases() {
  using E = kw::TSqlTransactionEffect;
  static const std::vector<SqlWalkCase> cases = {
      // Strings, quoted names, dollar quotes and comments hide a ";".
      {uR"(SELECT 'a;b', 'it''s;'; SELECT 2)", {{uR"(SELECT 'a;b', 'it''s;')", u"SELECT"}, {u"SELECT 2", u"SELECT"}}},
      {uR"(SELECT E'\';', e'\\'; SELECT 2)", {{uR"(SELECT E'\';', e'\\')", u"SELECT"}, {u"SELECT 2", u"SELECT"}}},
      // A backslash escapes in '...' only with standard_conforming_strings off.
      {uR"(SELECT 'a\'; SELECT 'b')", {{uR"(SELECT 'a\')", u"SELECT"}, {uR"(SELECT 'b')", u"SELECT"}}},
      {uR"(SELECT 'a\'; SELECT 'b')", {{uR"(SELECT 'a\'; SELECT 'b')", u"SELECT"}}, false},
      {uR"(SELECT 'a\\'; SELECT N'b\'; SELECT 3)",
       {{uR"(SELECT 'a\\')", u"SELECT"}, {uR"(SELECT N'b\'; SELECT 3)", u"SELECT"}},
       false},
      // A string goes on after blanks holding a line break and "--"
      // comments, reading backslashes as it began; a block comment ends it.
      {u"SELECT 'a'\n';'; SELECT 2", {{u"SELECT 'a'\n';'", u"SELECT"}, {u"SELECT 2", u"SELECT"}}},
      // (psql reads such a continued E'...' otherwise: the server decides,
      // in tests/Framework/DBXSqlText_pgtest.cpp.)
      {u"SELECT E'a' -- c\n  '\\';' AS x; SELECT 2",
       {{u"SELECT E'a' -- c\n  '\\';' AS x", u"SELECT"}, {u"SELECT 2", u"SELECT"}},
       true,
       false},
      {u"SELECT E'a' /* c */\n'\\'; SELECT 2", {{u"SELECT E'a' /* c */\n'\\'", u"SELECT"}, {u"SELECT 2", u"SELECT"}}},
      {uR"(SELECT 1 AS "a;""b", 2 AS U&"c;"; SELECT 3)",
       {{uR"(SELECT 1 AS "a;""b", 2 AS U&"c;")", u"SELECT"}, {u"SELECT 3", u"SELECT"}}},
      {u"SELECT $$a;$$, $t$b;$$;$t$, $a$x$a$$b$;$b$; SELECT 3",
       {{u"SELECT $$a;$$, $t$b;$$;$t$, $a$x$a$$b$;$b$", u"SELECT"}, {u"SELECT 3", u"SELECT"}}},
      // A dollar quote opens after a number, an operator or a parameter,
      // not inside a name.
      {u"SELECT 8$q$;$q$, 1+$$;$$, $1$a$;$a$; SELECT 4",
       {{u"SELECT 8$q$;$q$, 1+$$;$$, $1$a$;$a$", u"SELECT"}, {u"SELECT 4", u"SELECT"}}},
      {u"SELECT x$y$; SELECT a1$b$; SELECT \"q\"$c$;$c$",
       {{u"SELECT x$y$", u"SELECT", u"X$Y$"},
        {u"SELECT a1$b$", u"SELECT", u"A1$B$"},
        {u"SELECT \"q\"$c$;$c$", u"SELECT"}}},
      // Block comments nest ("/*/" opens one); "--" runs to a line feed or
      // a carriage return.
      {u"SELECT 1 /* a /* ; */ ; */; SELECT 2 /*/ ; */; SELECT 3",
       {{u"SELECT 1 /* a /* ; */ ; */", u"SELECT"}, {u"SELECT 2 /*/ ; */", u"SELECT"}, {u"SELECT 3", u"SELECT"}}},
      {u"SELECT 1 -- ;\n; SELECT 2 -- c\r; SELECT 3",
       {{u"SELECT 1 -- ;", u"SELECT"}, {u"SELECT 2 -- c", u"SELECT"}, {u"SELECT 3", u"SELECT"}}},
      // Comments before a statement are part of its piece; statements of
      // blanks and comments alone are none.
      {u"/* a */ SELECT 1; -- b\nSELECT 2", {{u"/* a */ SELECT 1", u"SELECT"}, {u"-- b\nSELECT 2", u"SELECT"}}},
      {u";; SELECT 1;;\n; -- c\n; /* c */;", {{u"SELECT 1", u"SELECT"}}, true, false},
      {u"-- only a comment", {}},
      {u"", {}},
      // Parentheses hold a ";" (a rule's actions), also when they do not
      // balance; brackets do not.
      {u"CREATE RULE r AS ON INSERT TO t DO ALSO (INSERT INTO u VALUES (1); DELETE FROM u); SELECT 3",
       {{u"CREATE RULE r AS ON INSERT TO t DO ALSO (INSERT INTO u VALUES (1); DELETE FROM u)", u"CREATE", u"RULE"},
        {u"SELECT 3", u"SELECT"}}},
      {u"SELECT 1)); SELECT (2; SELECT 3); SELECT 4",
       {{u"SELECT 1))", u"SELECT"}, {u"SELECT (2; SELECT 3)", u"SELECT"}, {u"SELECT 4", u"SELECT"}}},
      {u"SELECT (1; SELECT 2", {{u"SELECT (1; SELECT 2", u"SELECT"}}},
      {u"SELECT a[1; SELECT 2]", {{u"SELECT a[1", u"SELECT", u"A"}, {u"SELECT 2]", u"SELECT"}}},
      // A routine's BEGIN ATOMIC body holds its statements, with CASE ... END
      // nested in it.
      {u"CREATE FUNCTION f(x int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN x > 0 THEN 1 ELSE CASE x "
       u"WHEN 0 THEN 0 END END; SELECT 2; END; SELECT 3",
       {{u"CREATE FUNCTION f(x int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN x > 0 THEN 1 ELSE CASE x "
         u"WHEN 0 THEN 0 END END; SELECT 2; END",
         u"CREATE", u"FUNCTION"},
        {u"SELECT 3", u"SELECT"}}},
      {u"CREATE OR REPLACE PROCEDURE p() LANGUAGE sql BEGIN ATOMIC INSERT INTO t VALUES (1); END; CALL p()",
       {{u"CREATE OR REPLACE PROCEDURE p() LANGUAGE sql BEGIN ATOMIC INSERT INTO t VALUES (1); END", u"CREATE", u"OR"},
        {u"CALL p()", u"CALL", u"P"}}},
      {u"create or replace function f() returns int language sql\nbegin atomic\n  select 1;\nend;\ncommit",
       {{u"create or replace function f() returns int language sql\nbegin atomic\n  select 1;\nend", u"CREATE", u"OR"},
        {u"commit", u"COMMIT", u"", E::Commits}}},
      // Elsewhere BEGIN, CASE and END are words like others.
      {u"CREATE FUNCTION f() RETURNS int LANGUAGE sql RETURN CASE WHEN true THEN 1 END; COMMIT",
       {{u"CREATE FUNCTION f() RETURNS int LANGUAGE sql RETURN CASE WHEN true THEN 1 END", u"CREATE", u"FUNCTION"},
        {u"COMMIT", u"COMMIT", u"", E::Commits}}},
      {u"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql; ROLLBACK",
       {{u"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql", u"CREATE", u"FUNCTION"},
        {u"ROLLBACK", u"ROLLBACK", u"", E::RollsBack}}},
      {u"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION f(); BEGIN",
       {{u"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION f()", u"CREATE", u"TRIGGER"},
        {u"BEGIN", u"BEGIN", u"", E::Begins}}},
      // The unreserved words begin, end, atomic and case as names.
      {u"CREATE FUNCTION f(begin int) RETURNS int LANGUAGE sql AS 'select 1'; COMMIT AND CHAIN",
       {{u"CREATE FUNCTION f(begin int) RETURNS int LANGUAGE sql AS 'select 1'", u"CREATE", u"FUNCTION"},
        {u"COMMIT AND CHAIN", u"COMMIT", u"AND", E::Chains, true}}},
      {u"CREATE FUNCTION g() RETURNS TABLE (begin int, \"end\" int) LANGUAGE sql AS $$SELECT 1, 2$$; ROLLBACK TO "
       u"SAVEPOINT a",
       {{u"CREATE FUNCTION g() RETURNS TABLE (begin int, \"end\" int) LANGUAGE sql AS $$SELECT 1, 2$$", u"CREATE",
         u"FUNCTION"},
        {u"ROLLBACK TO SAVEPOINT a", u"ROLLBACK", u"TO", E::Savepoint}}},
      {u"CREATE PROCEDURE p(atomic int, \"case\" int) LANGUAGE sql BEGIN ATOMIC SELECT 1; END; RELEASE a",
       {{u"CREATE PROCEDURE p(atomic int, \"case\" int) LANGUAGE sql BEGIN ATOMIC SELECT 1; END", u"CREATE",
         u"PROCEDURE"},
        {u"RELEASE a", u"RELEASE", u"A", E::Savepoint}}},
      {u"SELECT 1 AS begin; SELECT 2 AS end; SAVEPOINT b",
       {{u"SELECT 1 AS begin", u"SELECT"},
        {u"SELECT 2 AS end", u"SELECT"},
        {u"SAVEPOINT b", u"SAVEPOINT", u"B", E::Savepoint}}},
      {u"CREATE TABLE t (atomic int, \"case\" int); END",
       {{u"CREATE TABLE t (atomic int, \"case\" int)", u"CREATE", u"TABLE"}, {u"END", u"END", u"", E::Commits}}},
      // In a body, a keyword in label position (after AS or ".") and a
      // BEGIN that no ATOMIC follows are names: they open and close
      // nothing (psql counts them, and sends the rest of the text with the
      // routine, or ends the body early).
      {u"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1 AS case; END; ALTER ROLE r PASSWORD "
       u"'x'",
       {{u"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1 AS case; END", u"CREATE", u"FUNCTION"},
        {u"ALTER ROLE r PASSWORD 'x'", u"ALTER", u"ROLE"}},
       true,
       false},
      {u"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1 AS end; SELECT 2 AS begin; END; COMMIT",
       {{u"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1 AS end; SELECT 2 AS begin; END",
         u"CREATE", u"FUNCTION"},
        {u"COMMIT", u"COMMIT", u"", E::Commits}},
       true,
       false},
      {u"CREATE PROCEDURE p() LANGUAGE sql BEGIN ATOMIC SELECT x.case, x . end FROM (SELECT 1 AS case, 2 AS end) x; "
       u"SELECT 1 begin; END; BEGIN",
       {{u"CREATE PROCEDURE p() LANGUAGE sql BEGIN ATOMIC SELECT x.case, x . end FROM (SELECT 1 AS case, 2 AS end) "
         u"x; SELECT 1 begin; END",
         u"CREATE", u"PROCEDURE"},
        {u"BEGIN", u"BEGIN", u"", E::Begins}},
       true,
       false},
      // A vertical tab is no blank to the server: after a string it ends
      // the string, so the next quote opens another one, read without the
      // first one's backslash escapes (the server refuses such a text).
      {u"SELECT E'a'\v\n'\\'; SELECT 2",
       {{u"SELECT E'a'\v\n'\\'", u"SELECT"}, {u"SELECT 2", u"SELECT"}},
       true,
       true,
       false},
      // In B'...' and X'...' a quote ends the string: a second one opens
      // another, which reads backslash escapes with
      // standard_conforming_strings off.
      {uR"(SELECT X'ab''\'; SELECT 2)", {{uR"(SELECT X'ab''\')", u"SELECT"}, {u"SELECT 2", u"SELECT"}}},
      {uR"(SELECT X'ab''\'; SELECT 2)", {{uR"(SELECT X'ab''\'; SELECT 2)", u"SELECT"}}, false},
      {uR"(SELECT b'01''\';'; SELECT 2)", {{uR"(SELECT b'01''\';')", u"SELECT"}, {u"SELECT 2", u"SELECT"}}, false},
      // A routine named begin opens no body (psql takes it for one and
      // sends the rest of the text with it).
      {u"CREATE FUNCTION begin() RETURNS int LANGUAGE sql AS 'select 1'; COMMIT",
       {{u"CREATE FUNCTION begin() RETURNS int LANGUAGE sql AS 'select 1'", u"CREATE", u"FUNCTION"},
        {u"COMMIT", u"COMMIT", u"", E::Commits}},
       true,
       false},
      // Transaction control in every spelling.
      {u"BEGIN; START TRANSACTION ISOLATION LEVEL SERIALIZABLE; begin work; BEGIN TRANSACTION",
       {{u"BEGIN", u"BEGIN", u"", E::Begins},
        {u"START TRANSACTION ISOLATION LEVEL SERIALIZABLE", u"START", u"TRANSACTION", E::Begins},
        {u"begin work", u"BEGIN", u"WORK", E::Begins},
        {u"BEGIN TRANSACTION", u"BEGIN", u"TRANSACTION", E::Begins}}},
      {u"COMMIT; COMMIT WORK; END TRANSACTION; commit and chain; END AND NO CHAIN",
       {{u"COMMIT", u"COMMIT", u"", E::Commits},
        {u"COMMIT WORK", u"COMMIT", u"", E::Commits},
        {u"END TRANSACTION", u"END", u"", E::Commits},
        {u"commit and chain", u"COMMIT", u"AND", E::Chains, true},
        {u"END AND NO CHAIN", u"END", u"AND", E::Commits}}},
      {u"ROLLBACK; ABORT WORK; rollback transaction and chain; ABORT AND NO CHAIN",
       {{u"ROLLBACK", u"ROLLBACK", u"", E::RollsBack},
        {u"ABORT WORK", u"ABORT", u"", E::RollsBack},
        {u"rollback transaction and chain", u"ROLLBACK", u"AND", E::Chains, true},
        {u"ABORT AND NO CHAIN", u"ABORT", u"AND", E::RollsBack}}},
      {u"SAVEPOINT a; RELEASE SAVEPOINT a; RELEASE a; ROLLBACK TO SAVEPOINT a; ROLLBACK WORK TO a",
       {{u"SAVEPOINT a", u"SAVEPOINT", u"A", E::Savepoint},
        {u"RELEASE SAVEPOINT a", u"RELEASE", u"SAVEPOINT", E::Savepoint},
        {u"RELEASE a", u"RELEASE", u"A", E::Savepoint},
        {u"ROLLBACK TO SAVEPOINT a", u"ROLLBACK", u"TO", E::Savepoint},
        {u"ROLLBACK WORK TO a", u"ROLLBACK", u"TO", E::Savepoint}}},
      // PREPARE TRANSACTION ends the session's transaction; COMMIT and
      // ROLLBACK PREPARED end a prepared one.
      {u"PREPARE TRANSACTION 'x'; COMMIT PREPARED 'x'; ROLLBACK PREPARED 'y'",
       {{u"PREPARE TRANSACTION 'x'", u"PREPARE", u"TRANSACTION", E::Commits},
        {u"COMMIT PREPARED 'x'", u"COMMIT", u"PREPARED"},
        {u"ROLLBACK PREPARED 'y'", u"ROLLBACK", u"PREPARED"}}},
      // Look-alikes that control nothing.
      {u"SELECT 'COMMIT'; \"ROLLBACK\"; PREPARE q AS SELECT 1; SELECT a AND chain FROM t; DO $$BEGIN COMMIT; END$$",
       {{u"SELECT 'COMMIT'", u"SELECT"},
        {u"\"ROLLBACK\""},
        {u"PREPARE q AS SELECT 1", u"PREPARE", u"Q"},
        {u"SELECT a AND chain FROM t", u"SELECT", u"A"},
        {u"DO $$BEGIN COMMIT; END$$", u"DO"}}},
  };
  return cases;
}

}  // namespace kwtest
