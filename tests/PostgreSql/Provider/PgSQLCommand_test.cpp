// Marker rewriting of the PostgreSQL command, without a server.
#include <gtest/gtest.h>

#include <functional>

#include "PostgreSql/Provider/PgProcInfo.h"
#include "PostgreSql/Provider/PgProps.h"
#include "PostgreSql/Provider/PgSQLCommand.h"
#include "PostgreSql/Provider/PgSQLConnection.h"
#include "PostgreSql/Provider/PgSQLInfo.h"
#include "support/SqlWalkCases.h"

using namespace kw;

namespace {

// Parsed holds what one command made of one text: the rewritten SQL, the parameter names in the
// order the command lists them, and one start/end pair per entry of its parameter info.
struct Parsed {
  std::string sql;
  std::vector<std::string> params;
  std::vector<std::pair<int, int>> positions;  // 1-based [start, end) in the rewritten text
};

// Parse builds a new command for each call, so nothing is carried over from an earlier text; names
// and SQL are turned from UTF-16 back to UTF-8 so the tests can compare them with plain literals.
Parsed Parse(const char* text, bool distinct = true) {
  auto cmd = CRCreate<TPgSQLCommand>();
  // The property is set before the text is given, so the reading of the text uses it.
  cmd->SetProp(propDistinctParams, Variant(distinct));
  cmd->SetSQL(Utf8ToUtf16(text));
  Parsed p;
  p.sql = Utf16ToUtf8(cmd->GetSQL());
  // Params can be shorter than ParamsInfo: with distinct names, "SELECT :a, :b, :a" gives two
  // parameters but three marker entries.
  for (int32_t i = 0; i < cmd->GetParams()->Count(); ++i)
    p.params.push_back(Utf16ToUtf8(cmd->GetParams()->Items(i)->GetName()));
  // There is one entry per marker in the text, repeats included, each with its place in the
  // rewritten SQL.
  for (int32_t i = 0; i < cmd->GetParamsInfo()->Count(); ++i)
    p.positions.push_back({cmd->GetParamsInfo()->Items(i)->StartPosition, cmd->GetParamsInfo()->Items(i)->EndPosition});
  return p;
}

}  // namespace

// Each case gives the input, the SQL expected back and the parameter names expected; colons in
// casts, slices, strings, dollar quotes, quoted identifiers, comments (nested block comments
// included) and ":=" must be left alone.
TEST(PgSQLCommandParse, MarkersBecomeNumberedPlaceholders) {
  struct Case {
    const char* text;
    const char* sql;
    std::vector<std::string> params;
  } cases[] = {
      {"SELECT :a, :b, :a", "SELECT $1, $2, $1", {"a", "b"}},
      {"SELECT :a::int, x::text FROM t", "SELECT $1::int, x::text FROM t", {"a"}},
      {"SELECT :1, :2", "SELECT $1, $2", {"1", "2"}},
      {"SELECT :\"My Param\"", "SELECT $1", {"My Param"}},
      {"SELECT :select, :FROM", "SELECT $1, $2", {"select", "FROM"}},
      {"SELECT ':a', $$ :b $$, $q$ :c $q$, E'\\' :d', \":e\" FROM t",
       "SELECT ':a', $$ :b $$, $q$ :c $q$, E'\\' :d', \":e\" FROM t",
       {}},
      {"SELECT 1 -- :a\n, 2 /* :b /* :c */ :d */, :e", "SELECT 1 -- :a\n, 2 /* :b /* :c */ :d */, $1", {"e"}},
      {"SELECT arr[1:2], arr[lo:hi], arr[ 1 : 2 ], arr[:i]",
       "SELECT arr[1:2], arr[lo:hi], arr[ 1 : 2 ], arr[$1]",
       {"i"}},
      {"UPDATE t SET a = :a WHERE b = :b RETURNING a", "UPDATE t SET a = $1 WHERE b = $2 RETURNING a", {"a", "b"}},
      {"SELECT a := 1", "SELECT a := 1", {}},
  };
  for (const Case& k : cases) {
    // Every case reads through a fresh command, and a failing check prints the input text.
    Parsed p = Parse(k.text);
    EXPECT_EQ(p.sql, k.sql) << k.text;
    EXPECT_EQ(p.params, k.params) << k.text;
  }
  // Positions cut out exactly the "$n" texts.
  Parsed p = Parse("SELECT :a, :bb FROM t WHERE c = :a");
  // Two distinct names but three markers give three entries.
  ASSERT_EQ(p.positions.size(), 3u);
  // Starts are 1-based, so s - 1 is the index in the std::string of the '$' that begins each
  // placeholder.
  for (auto [s, e] : p.positions) EXPECT_EQ(p.sql[size_t(s - 1)], '$');
  // In "SELECT $1, $2 FROM t WHERE c = $1" the second entry starts at 12 and ends at 14, so
  // substr(11, 2) gives "$2"; the end is exclusive.
  EXPECT_EQ(p.sql.substr(size_t(p.positions[1].first - 1), size_t(p.positions[1].second - p.positions[1].first)), "$2");
}

TEST(PgSQLCommandParse, DistinctParamsOff) {
  // With distinct names off, each marker is its own parameter, so a repeated name is listed twice
  // and numbered $1 then $2.
  Parsed p = Parse("SELECT :a, :a", false);
  EXPECT_EQ(p.sql, "SELECT $1, $2");
  EXPECT_EQ(p.params, (std::vector<std::string>{"a", "a"}));
}

// The kind follows the statement after any WITH list; a write inside a WITH member gives
// qtUnknown, while FOR UPDATE locking and keywords inside strings, dollar quotes, quoted names or
// comments do not.
TEST(PgSQLCommandParse, StatementKinds) {
  struct Case {
    const char* text;
    TParsedSQLType type;
  } cases[] = {
      {"SELECT a FROM t", qtSelect},
      {"select 1", qtSelectProc},
      {"INSERT INTO t VALUES (:a)", qtInsert},
      {"INSERT INTO t VALUES (:a) RETURNING id", qtInsertReturning},
      {"UPDATE t SET a = :a RETURNING a", qtUpdateReturning},
      {"DELETE FROM t WHERE a = :a", qtDelete},
      {"WITH x AS (SELECT 1) SELECT * FROM x", qtSelect},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", qtInsert},
      // A query whose expressions write is read whole, as a VALUES is.
      {"WITH g AS (DELETE FROM t RETURNING a) SELECT a FROM g", qtUnknown},
      {"with x as (select 1), g as (insert into t values (1) returning a) select * from g", qtUnknown},
      {"WITH x AS (SELECT (SELECT 1 FROM (WITH u AS (UPDATE t SET a = 1 RETURNING a) SELECT a FROM u) s)) TABLE x",
       qtUnknown},
      {"WITH g AS (MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE) SELECT 1 FROM t", qtUnknown},
      {"WITH g AS (SELECT a FROM t FOR UPDATE) SELECT a FROM g FOR NO KEY UPDATE", qtSelect},
      {"WITH g AS (SELECT 'DELETE' AS \"insert\", $$ MERGE $$ AS m /* UPDATE */) SELECT * FROM g -- DELETE", qtSelect},
  };
  for (const Case& k : cases) {
    // A fresh command per case keeps one text's kind from showing in the next.
    auto cmd = CRCreate<TPgSQLCommand>();
    cmd->SetSQL(Utf8ToUtf16(k.text));
    EXPECT_EQ(cmd->GetParsedSQLType(), k.type) << k.text;
  }
}

// Which texts end the transaction or work on its savepoints: a ";" or END
// inside a routine's BEGIN ATOMIC body or a rule's parenthesised actions
// belongs to that one statement.
TEST(PgSQLCommandParse, TransactionControlStatements) {
  struct Case {
    const char* text;
    bool controls;
  } cases[] = {
      {"COMMIT", true},
      {"rollback work to savepoint s", true},
      {"SELECT 1; RELEASE s", true},
      {"SELECT 'COMMIT'; -- END", false},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END", false},
      {"CREATE OR REPLACE PROCEDURE p() LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN true THEN 1 END; "
       "SELECT 2; END",
       false},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END; COMMIT", true},
      {"CREATE RULE r AS ON INSERT TO t DO ALSO (SELECT 1; SELECT 2); END", true},
      {"CREATE RULE r AS ON INSERT TO t DO ALSO (SELECT 1; SELECT 2)", false},
      {"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql", false},
  };
  for (const Case& k : cases) {
    // A fresh command per case, so the answer comes from this text alone.
    auto cmd = CRCreate<TPgSQLCommand>();
    cmd->SetSQL(Utf8ToUtf16(k.text));
    EXPECT_EQ(cmd->ControlsTransaction(), k.controls) << k.text;
  }
}

// The command answers from the statements of the shared table: more than
// one, one that ends the transaction or works on its savepoints, none left
// open at the end; with the session's standard_conforming_strings.
TEST(PgSQLCommandParse, StatementsOfTheSharedTable) {
  // One connection serves all cases; only its standard_conforming_strings setting is changed
  // before each command is made.
  auto connection = CRCreate<TPgSQLConnection>();
  for (const auto& k : kwtest::SqlWalkCases()) {
    // Cases that are not marked as commands are not checked here.
    if (!k.Command) continue;
    SCOPED_TRACE(Utf16ToUtf8(k.Text));
    // The expected answers come from the case's own statement effects, starting from an open
    // transaction: "BEGIN; SELECT 1; COMMIT" gives Begins then Commits, so controls ends true and
    // open ends false.
    bool controls = false, open = true;
    for (const auto& s : k.Statements) {
      switch (s.Effect) {
        case TSqlTransactionEffect::None: break;
        case TSqlTransactionEffect::Begins: open = true; break;
        // A chain both ends the transaction, which counts as control, and leaves a new one open.
        case TSqlTransactionEffect::Chains: open = controls = true; break;
        case TSqlTransactionEffect::Commits:
        case TSqlTransactionEffect::RollsBack:
          open = false;
          controls = true;
          break;
        case TSqlTransactionEffect::Savepoint: controls = true; break;
      }
    }
    // The setting is made before the command reads its text, since it decides where a '...' string
    // ends.
    connection->GetSQLInfo()->SetStandardConformingStrings(k.StandardStrings);
    auto cmd = CRCreate<TPgSQLCommand>();
    cmd->SetConnection(connection.get());
    cmd->SetSQL(UString(k.Text));
    // The text must come back from GetSQL exactly as given before the other answers are compared.
    ASSERT_EQ(cmd->GetSQL(), k.Text);
    // More than one statement in the case must read as several.
    EXPECT_EQ(cmd->HasSeveralStatements(), k.Statements.size() > 1);
    EXPECT_EQ(cmd->ControlsTransaction(), controls);
    EXPECT_EQ(TransactionOpenAfter(k.Text, k.StandardStrings, true), open);
  }
  // The count kept for a text follows the session's reading of strings.
  auto cmd = CRCreate<TPgSQLCommand>();
  cmd->SetConnection(connection.get());
  // With standard strings a backslash is plain, so 'a\' closes and the ';' between the strings
  // splits two statements; without them \' escapes the quote, the ';' falls inside a string and
  // the text is one statement.
  cmd->SetSQL(uR"(SELECT 'a\'; SELECT 'b\')");
  // The setting goes back to true after false, so an answer kept from an earlier reading would
  // fail the last check.
  for (bool standardStrings : {true, false, true}) {
    connection->GetSQLInfo()->SetStandardConformingStrings(standardStrings);
    EXPECT_EQ(cmd->HasSeveralStatements(), standardStrings);
  }
}

// A text set again reads as it would the first time, whatever happened to
// the command in between.
TEST(PgSQLCommandParse, TheSameTextAgainReadsAsTheFirstTime) {
  // Each case gives whether params are scanned and an action done to the command between setting
  // the text and setting it again.
  struct Case {
    const char* text;
    bool scanParams;
    std::function<void(TPgSQLCommand&)> between;
  } cases[] = {
      {"SELECT 1", true, [](TPgSQLCommand&) {}},
      {"SELECT 1", true, [](TPgSQLCommand& c) { c.AddParam()->SetName(u"x"); }},  // a scan drops it
      {"SELECT 1", false, [](TPgSQLCommand& c) { c.AddParam()->SetName(u"x"); }},
      {"SELECT 1", true, [](TPgSQLCommand& c) { c.SetProp(propBatchIters, Variant(int32_t(5))); }},
      {"SELECT :a", false, [](TPgSQLCommand& c) { c.AddParam()->SetName(u"a"); }},  // the marker finds it now
      {"SELECT :a", true, [](TPgSQLCommand&) {}},
      {"SELECT :a", false, [](TPgSQLCommand&) {}},
      {"SELECT :a, :b", false, [](TPgSQLCommand& c) { c.AddParam(); }},
      {"SELECT :a, :b", false, [](TPgSQLCommand& c) { c.AddParam()->SetName(u"B"); }},
      {"SELECT :a, :b", false, [](TPgSQLCommand& c) { c.SetProp(propDistinctParams, Variant(false)); }},
      {"SELECT 1::int, a[1:2] FROM t", true, [](TPgSQLCommand& c) { c.AddParam()->SetName(u"int"); }},
      {"SELECT 1::int, a[1:2] FROM t", false, [](TPgSQLCommand& c) { c.AddParam()->SetName(u"int"); }},
  };
  // state joins into one string everything compared: SQL, user SQL, parsed kind, batch iterations,
  // parameter names, and for each marker entry its start and bound parameter name, or "-" when it
  // has none.
  auto state = [](TPgSQLCommand& c) {
    std::string s = Utf16ToUtf8(c.GetSQL()) + "|" + Utf16ToUtf8(c.GetUserSQL()) + "|" +
                    std::to_string(c.GetParsedSQLType()) + "|" + std::to_string(c.FBatchIters) + "|";
    for (int32_t i = 0; i < c.GetParams()->Count(); ++i) s += Utf16ToUtf8(c.GetParams()->Items(i)->GetName()) + ",";
    for (int32_t i = 0; i < c.GetParamsInfo()->Count(); ++i) {
      const TDAParamInfo* info = c.GetParamsInfo()->Items(i);
      s += std::to_string(info->StartPosition) + (info->ParamRef ? Utf16ToUtf8(info->ParamRef->GetName()) : "-") + ";";
    }
    return s;
  };
  // fresh meets the action before its text is set once; again sets the text, meets the action,
  // then sets the same text again, and both must end in the same state.
  for (const Case& k : cases) {
    auto fresh = CRCreate<TPgSQLCommand>();
    // Scanning is set first on both, since it decides whether setting the text rebuilds the
    // parameter list.
    fresh->SetProp(propScanParams, Variant(k.scanParams));
    k.between(*fresh);
    fresh->SetSQL(Utf8ToUtf16(k.text));
    auto again = CRCreate<TPgSQLCommand>();
    again->SetProp(propScanParams, Variant(k.scanParams));
    again->SetSQL(Utf8ToUtf16(k.text));
    k.between(*again);
    again->SetSQL(Utf8ToUtf16(k.text));
    EXPECT_EQ(state(*again), state(*fresh)) << k.text;
  }
}

// What a text is read as follows the session's reading of strings, also for
// the same text set again: a backslash ends '...' or escapes its quote.
TEST(PgSQLCommandParse, TheSameTextReadsItsMarkersAsStringsReadNow) {
  auto connection = CRCreate<TPgSQLConnection>();
  auto cmd = CRCreate<TPgSQLCommand>();
  cmd->SetConnection(connection.get());
  // With scanning off, the check rests on the marker entries rather than on a rebuilt parameter
  // list.
  cmd->SetProp(propScanParams, Variant(false));
  const UString text = uR"(SELECT 'a\' :b, '\')";
  // The run true, false, false, true sets the same text under each setting in turn, including a
  // repeat under an unchanged one.
  for (bool standardStrings : {true, false, false, true}) {
    SCOPED_TRACE(standardStrings);
    connection->GetSQLInfo()->SetStandardConformingStrings(standardStrings);
    cmd->SetSQL(text);
    // With standard strings 'a\' ends before :b, so :b becomes $1; without them :b lies inside a
    // string and the text comes back as given.
    EXPECT_EQ(cmd->GetSQL(), standardStrings ? uR"(SELECT 'a\' $1, '\')" : text);
    EXPECT_EQ(cmd->GetParamsInfo()->Count(), standardStrings ? 1 : 0);
  }
}

// IdentifierIfNeed quotes a name with capitals, a double quote (which it doubles), a keyword or
// nothing at all; NormalizeName lowers an unquoted name and strips the quotes from a quoted one.
TEST(PgSQLInfoUnit, IdentifierRules) {
  TPgSQLInfo& info = PgSQLInfo();
  EXPECT_EQ(info.IdentifierIfNeed(u"abc_1"), u"abc_1");
  EXPECT_EQ(info.IdentifierIfNeed(u"Abc"), u"\"Abc\"");
  EXPECT_EQ(info.IdentifierIfNeed(u"a\"b"), u"\"a\"\"b\"");
  EXPECT_EQ(info.IdentifierIfNeed(u"select"), u"\"select\"");
  EXPECT_EQ(info.IdentifierIfNeed(u""), u"\"\"");
  EXPECT_EQ(info.NormalizeName(u"MyTable", false, true), u"mytable");
  EXPECT_EQ(info.NormalizeName(u"\"MyTable\"", false, true), u"MyTable");
  std::vector<UString> schemas;
  // The list is split at commas outside double quotes, blanks around names and empty entries are
  // dropped, and names that need it are quoted: "a, \"B,c\" ,, x..." yields three names, the comma
  // inside "B,c" not splitting it.
  EXPECT_EQ(info.QuoteSchemasIfNeed(u"a, \"B,c\" ,, x\";drop table t;--", schemas),
            u"a,\"B,c\",\"x\"\";drop table t;--\"");
  ASSERT_EQ(schemas.size(), 3u);
  // The vector receives names without their quotes.
  EXPECT_EQ(schemas[1], u"B,c");
}

TEST(PgProcInfoUnit, TextRoutines) {
  // Empty text gives no fields, while empty fields between two separators are kept.
  EXPECT_EQ(SplitString(u"", u','), std::vector<UString>{});
  EXPECT_EQ(SplitString(u"23 25", u' '), (std::vector<UString>{u"23", u"25"}));
  EXPECT_EQ(SplitString(u"a,,b", u','), (std::vector<UString>{u"a", u"", u"b"}));
  EXPECT_EQ(ParseArrayLiteral(u"{}"), std::vector<UString>{});
  // Quoted elements keep commas, blanks and backslash-escaped quotes; an unquoted NULL gives an
  // empty string, while a quoted "NULL" stays text.
  EXPECT_EQ(ParseArrayLiteral(u"{a,\"b c\",\"x,y\",\"q\\\"r\",NULL,\"NULL\"}"),
            (std::vector<UString>{u"a", u"b c", u"x,y", u"q\"r", u"", u"NULL"}));
  EXPECT_EQ(ParseArrayLiteral(u"{i,o}"), (std::vector<UString>{u"i", u"o"}));

  TPgProcInfo info;
  // With an empty all-types array the types come from the space-separated third field, and names
  // left empty are made up as p1, p2 in order.
  ReadProcLookupRow({u"23", u"f", u"23 25", u"", u"", u"", u"public", u"f", u"{integer,text}", u"f1"}, info);
  EXPECT_EQ(info.ReturnType, 23);
  EXPECT_EQ(info.ArgTypes, (std::vector<int32_t>{23, 25}));
  EXPECT_EQ(info.ArgNames, (std::vector<UString>{u"p1", u"p2"}));
  EXPECT_TRUE(info.ArgModes.empty());
  // When the all-types array is given it supplies the types, and 4294967295 is kept as its 32-bit
  // pattern, -1; the two "t" flags mark a set-returning procedure.
  ReadProcLookupRow(
      {u"2249", u"t", u"23", u"{23,25,4294967295}", u"{i,o,o}", u"{a,\"b c\",\"\"}", u"s", u"t", u"", u"f"}, info);
  EXPECT_TRUE(info.ReturnsSet);
  EXPECT_TRUE(info.IsProcedure);
  EXPECT_EQ(info.ArgTypes, (std::vector<int32_t>{23, 25, -1}));
  EXPECT_EQ(info.ArgNames, (std::vector<UString>{u"a", u"b c", u""}));
  // A one-field row with a non-numeric OID throws EConvertError.
  EXPECT_THROW(ReadProcLookupRow({u"x"}, info), EConvertError);
  // A return type OID beyond 2^31 (OIDs are unsigned) as its 32-bit pattern.
  ReadProcLookupRow({u"3000000000", u"f", u"", u"", u"", u"", u"s", u"f", u"", u"f"}, info);
  EXPECT_EQ(info.ReturnType, int32_t(uint32_t(3000000000u)));
  // Only unsigned 32-bit decimal text is an OID.
  for (const char16_t* bad : {u"4294967296", u"-1", u"+1", u"1 2", u"", u"99999999999999999999"})
    EXPECT_THROW(ReadProcLookupRow({bad, u"f", u"", u"", u"", u"", u"s", u"f", u"", u"f"}, info), EConvertError)
        << Utf16ToUtf8(bad);
}

// Schema and name are put into the lookup text as single-quoted literals with each quote doubled,
// so the injected text stays inside the literal.
TEST(PgProcInfoUnit, LookupTextQuotesEveryName) {
  TPgProcLookup l;
  l.Schema = u"s'1";
  l.Name = u"f'); DROP TABLE t; --";
  // Overload 2 gives OFFSET 1, the second match in oid order.
  l.Overload = 2;
  // At 15 the lookup filters on prokind; at 7 it selects null in place of proallargtypes.
  l.MajorVersion = 15;
  UString sql = BuildProcLookupSQL(l, PgSQLInfo());
  EXPECT_NE(sql.find(u"n.nspname = 's''1' AND p.proname = 'f''); DROP TABLE t; --' ORDER BY p.oid OFFSET 1 LIMIT 1"),
            UString::npos)
      << Utf16ToUtf8(sql);
  EXPECT_NE(sql.find(u"p.prokind = 'p'"), UString::npos);
  // With no single schema, the lookup uses the given literal list and CASE text as they are, to
  // search the schemas in their given order.
  l.Schema.clear();
  l.SchemaListLiterals = u"'a','b'";
  l.SchemaOrderCase = u"WHEN 'a' THEN 0 WHEN 'b' THEN 1";
  l.MajorVersion = 7;
  sql = BuildProcLookupSQL(l, PgSQLInfo());
  EXPECT_NE(sql.find(u"null as proallargtypes"), UString::npos);
  EXPECT_NE(sql.find(u"n.nspname IN ('a','b') AND"), UString::npos);
  EXPECT_NE(sql.find(u"ORDER BY CASE n.nspname WHEN 'a' THEN 0 WHEN 'b' THEN 1 END, p.oid OFFSET 1"), UString::npos);
}
