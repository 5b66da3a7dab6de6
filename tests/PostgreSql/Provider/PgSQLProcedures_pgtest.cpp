// Stored functions and procedures, REFCURSOR results and output parameters
// against the test cluster.
#include <gtest/gtest.h>

#include "Common/RowStore/MemBlob.h"
#include "Common/RowStore/MemText.h"
#include "PostgreSql/Provider/PgSQLCommand.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"
#include "PostgreSql/Values/PgCursorValue.h"
#include "PostgreSql/Values/PgSQLTypes.h"
#include "support/PgProviderKit.h"
#include "support/PgTestEnv.h"

using namespace kw;
using namespace kwtest;

namespace {

// Creates the routines under test: in/out and OUT-only functions, void, table and scalar returns,
// overloads, unnamed and awkwardly named arguments, a variadic, arguments with lengths, one name
// in two schemas, refcursor outputs, and procedures with INOUT/OUT or a side effect on kw_p_log.
// Every statement can be rerun safely.
void Fixture() {
  OracleExec(R"SQL(
CREATE SCHEMA IF NOT EXISTS kw_p1;
CREATE SCHEMA IF NOT EXISTS kw_p2;
CREATE SCHEMA IF NOT EXISTS "Kw Proc";
CREATE OR REPLACE FUNCTION kw_f_in_out(a int, OUT b int) AS $$ SELECT a * 2 $$ LANGUAGE sql;
CREATE OR REPLACE FUNCTION kw_f_two_out(a int, OUT b int, OUT c text) AS $$ SELECT a + 1, 'c' || a $$ LANGUAGE sql;
CREATE OR REPLACE FUNCTION kw_f_ret(a int, b text) RETURNS int AS $$ SELECT a + length(b) $$ LANGUAGE sql;
CREATE OR REPLACE FUNCTION kw_f_void(a int) RETURNS void AS $$ SELECT $$ LANGUAGE sql;
CREATE OR REPLACE FUNCTION kw_f_over(a int) RETURNS text AS $$ SELECT 'int' $$ LANGUAGE sql;
CREATE OR REPLACE FUNCTION kw_f_over(a text) RETURNS text AS $$ SELECT 'text' $$ LANGUAGE sql;
CREATE OR REPLACE FUNCTION kw_f_unnamed(int, int) RETURNS int AS $$ SELECT $1 - $2 $$ LANGUAGE sql;
CREATE OR REPLACE FUNCTION kw_f_names("a b" int, result int) RETURNS int AS $$ SELECT 1 $$ LANGUAGE sql;
CREATE OR REPLACE FUNCTION kw_f_var(VARIADIC a int[]) RETURNS int AS $$ SELECT sum(x)::int FROM unnest(a) x $$ LANGUAGE sql;
CREATE OR REPLACE FUNCTION kw_f_args(c char(10), b bit(4), v varchar(5), n numeric(5,2), t timestamp(0))
  RETURNS text AS $$ SELECT concat_ws('|', c, b, v, n, t) $$ LANGUAGE sql;
CREATE OR REPLACE FUNCTION kw_f_tab(n int) RETURNS TABLE(x int, y text) AS $$ SELECT g, 'y' || g FROM generate_series(1, n) g $$ LANGUAGE sql;
CREATE OR REPLACE FUNCTION kw_p1.kw_f_where() RETURNS text AS $$ SELECT 'p1' $$ LANGUAGE sql;
CREATE OR REPLACE FUNCTION kw_p2.kw_f_where() RETURNS text AS $$ SELECT 'p2' $$ LANGUAGE sql;
CREATE OR REPLACE FUNCTION "Kw Proc"."Mixed Fn"(a int) RETURNS int AS $$ SELECT a + 100 $$ LANGUAGE sql;
CREATE OR REPLACE FUNCTION kw_f_refs(OUT r1 refcursor, OUT r2 refcursor) AS $$
BEGIN
  OPEN r1 FOR SELECT g FROM generate_series(1, 3) g;
  OPEN r2 FOR SELECT 'two' AS t;
END $$ LANGUAGE plpgsql;
CREATE OR REPLACE PROCEDURE kw_p_double(a int, INOUT b int, OUT c text) AS $$
BEGIN
  b := a * 2;
  c := 'done';
END $$ LANGUAGE plpgsql;
CREATE TABLE IF NOT EXISTS kw_p_log(v int);
CREATE OR REPLACE PROCEDURE kw_p_log_it(v int) AS $$ INSERT INTO kw_p_log VALUES (v) $$ LANGUAGE sql;
)SQL");
}

// Binds a new command to the connection and lets CreateProcCall build both the call text and the
// parameter list from the server's catalog.
std::unique_ptr<TPgSQLCommand> ProcCommand(TPgSQLConnection& c, const char16_t* name) {
  auto cmd = CRCreate<TPgSQLCommand>();
  cmd->SetConnection(&c);
  cmd->CreateProcCall(name, true, false);
  return cmd;
}

// Describes each parameter as "name:direction", in list order; any type other than input, output
// or input-output is labelled "result".
std::vector<std::string> ParamNames(TPgSQLCommand& cmd) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < cmd.GetParams()->Count(); ++i) {
    TParamDesc* p = cmd.GetParams()->Items(i);
    const char* dir = p->GetParamType() == pdInput         ? "in"
                      : p->GetParamType() == pdOutput      ? "out"
                      : p->GetParamType() == pdInputOutput ? "inout"
                                                           : "result";
    names.push_back(Utf16ToUtf8(p->GetName()) + ":" + dir);
  }
  return names;
}

TParamDesc* Param(TPgSQLCommand& cmd, const char16_t* name) { return cmd.GetParams()->ParamByName(name); }

// A parameter's value as text; memo parameters hold their text in a BLOB.
std::string Out(TPgSQLCommand& cmd, const char16_t* name) {
  TParamDesc* p = Param(cmd, name);
  // NULL is checked before the value is read, so a NULL parameter never reaches the text
  // conversion.
  if (p->GetNull()) return "<null>";
  Variant v = p->GetValue();
  // A by-reference variant is read through the parameter's object as a BLOB.
  if (v.VarType() == varByRef) return Utf16ToUtf8(static_cast<TBlob*>(p->GetObject())->GetAsWideString());
  return VariantText(v);
}

}  // namespace

// Each case pairs a routine with the call text and parameters built for it. Scalar functions get a
// leading result parameter; record, void and table functions are called with SELECT * FROM. OUT
// arguments are listed but absent from the text. "a b" becomes a_b, "result" becomes result_1,
// unnamed arguments become p1 and p2, and a procedure's OUT argument becomes NULL::text.
TEST(PgSQLProcedures, CallTextsAndParameters) {
  REQUIRE_PG_CLUSTER();
  Fixture();
  auto c = ConnectProvider();
  struct Case {
    const char16_t* name;
    const char* userSQL;
    std::vector<std::string> params;
  } cases[] = {
      {u"kw_f_in_out", "SELECT public.kw_f_in_out(:a::integer)", {"a:in", "b:out"}},
      {u"kw_f_two_out", "SELECT * FROM public.kw_f_two_out(:a::integer)", {"a:in", "b:out", "c:out"}},
      {u"kw_f_ret", "SELECT public.kw_f_ret(:a::integer, :b::text)", {"result:result", "a:in", "b:in"}},
      {u"kw_f_void", "SELECT * FROM public.kw_f_void(:a::integer)", {"a:in"}},
      {u"kw_f_unnamed", "SELECT public.kw_f_unnamed(:p1::integer, :p2::integer)", {"result:result", "p1:in", "p2:in"}},
      {u"kw_f_names",
       "SELECT public.kw_f_names(:a_b::integer, :result_1::integer)",
       {"result:result", "a_b:in", "result_1:in"}},
      {u"kw_f_var", "SELECT public.kw_f_var(VARIADIC :a::integer[])", {"result:result", "a:in"}},
      {u"kw_f_tab", "SELECT * FROM public.kw_f_tab(:n::integer)", {"n:in"}},
      // Casts without a length: "character" and "bit" would mean char(1) and bit(1).
      {u"kw_f_args",
       "SELECT public.kw_f_args(:c::bpchar, :b::\"bit\", :v::character varying, :n::numeric, :t::timestamp without "
       "time zone)",
       {"result:result", "c:in", "b:in", "v:in", "n:in", "t:in"}},
      {u"kw_p_double", "CALL public.kw_p_double(:a::integer, :b::integer, NULL::text)", {"a:in", "b:inout", "c:out"}},
      {u"\"Kw Proc\".\"Mixed Fn\"", "SELECT \"Kw Proc\".\"Mixed Fn\"(:a::integer)", {"result:result", "a:in"}},
  };
  for (const Case& k : cases) {
    auto cmd = ProcCommand(*c, k.name);
    EXPECT_EQ(Utf16ToUtf8(cmd->GetUserSQL()), k.userSQL) << Utf16ToUtf8(k.name);
    // The routine name is attached to each failure message, so a failing case can be identified.
    EXPECT_EQ(ParamNames(*cmd), k.params) << Utf16ToUtf8(k.name);
  }
  // Overloads in a fixed order; a number after ":" picks one.
  EXPECT_EQ(ProcCommand(*c, u"kw_f_over")->GetUserSQL(), u"SELECT public.kw_f_over(:a::integer)");
  // ":2" selects the second overload, the one taking text.
  EXPECT_EQ(ProcCommand(*c, u"kw_f_over:2")->GetUserSQL(), u"SELECT public.kw_f_over(:a::text)");
  // Names that find nothing are reported as such; nothing of them runs.
  for (const char16_t* bad : {u"kw_no_such", u"x'); DROP TABLE kw_p_log; --", u"kw_f_over:3"}) {
    // An unknown name, a name carrying SQL text, and an overload number past the two that exist
    // must each throw with "not found" in the message.
    auto cmd = CRCreate<TPgSQLCommand>();
    cmd->SetConnection(c.get());
    try {
      cmd->CreateProcCall(bad, true, false);
      ADD_FAILURE() << Utf16ToUtf8(bad);
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find(u"not found"), UString::npos) << Utf16ToUtf8(e.Message());
    }
  }
  // kw_p_log still exists, so the SQL text inside the bad name was not run.
  EXPECT_EQ(OracleScalar("SELECT to_regclass('kw_p_log') IS NOT NULL"), "t");
  // A non-numeric overload number fails in its conversion to a number, with EConvertError, not
  // with "not found".
  EXPECT_THROW(ProcCommand(*c, u"kw_f_over:x"), EConvertError);
}

TEST(PgSQLProcedures, SearchPathOrderPicksTheSchema) {
  REQUIRE_PG_CLUSTER();
  Fixture();
  // With kw_f_where in both schemas, the first schema on the path decides. substr(3, 2) of "kw_p1,
  // kw_p2" is "p1", which is what that schema's copy returns.
  for (const char* path : {"kw_p1, kw_p2", "kw_p2, kw_p1"}) {
    ProviderOptions o;
    o.schema = path;
    auto c = ConnectProvider(o);
    auto cmd = ProcCommand(*c, u"kw_f_where");
    cmd->Execute();
    EXPECT_EQ(Out(*cmd, u"result"), std::string(path).substr(3, 2)) << path;
  }
}

TEST(PgSQLProcedures, OutputParametersOnEveryRoad) {
  REQUIRE_PG_CLUSTER();
  Fixture();
  // Every call below is repeated with automatic protocol choice and with protocol 3.0 forced.
  for (TProtocolVersion pv : {pvAuto, pv30}) {
    ProviderOptions o;
    o.protocol = pv;
    auto c = ConnectProvider(o);
    auto cmd = ProcCommand(*c, u"kw_f_two_out");
    // For a = 41, b is 42 and c is "c41".
    Param(*cmd, u"a")->SetValue(Variant(int32_t(41)));
    cmd->Execute();
    EXPECT_EQ(Out(*cmd, u"b"), "42");
    EXPECT_EQ(Out(*cmd, u"c"), "c41");

    cmd = ProcCommand(*c, u"kw_f_ret");
    // The result is 1 + length("abc") = 4.
    Param(*cmd, u"a")->SetValue(Variant(int32_t(1)));
    Param(*cmd, u"b")->SetValue(Variant(UString(u"abc")));
    cmd->Execute();
    EXPECT_EQ(Out(*cmd, u"result"), "4");

    cmd = ProcCommand(*c, u"kw_f_var");
    // The variadic array is passed as the text literal "{1,2,3}", whose sum is 6.
    Param(*cmd, u"a")->SetValue(Variant(UString(u"{1,2,3}")));
    cmd->Execute();
    EXPECT_EQ(Out(*cmd, u"result"), "6");

    // The text overload answers "text" whatever the argument's value.
    cmd = ProcCommand(*c, u"kw_f_over:2");
    Param(*cmd, u"a")->SetValue(Variant(UString(u"5")));
    cmd->Execute();
    EXPECT_EQ(Out(*cmd, u"result"), "text");

    // A procedure goes with CALL; its INOUT and OUT values come back.
    cmd = ProcCommand(*c, u"kw_p_double");
    // For a = 21, the procedure sets b to 42 and c to "done".
    Param(*cmd, u"a")->SetValue(Variant(int32_t(21)));
    Param(*cmd, u"b")->SetValue(Variant(int32_t(0)));
    cmd->Execute();
    EXPECT_EQ(Out(*cmd, u"b"), "42");
    EXPECT_EQ(Out(*cmd, u"c"), "done");

    // A statement returning several rows: the first fills the output
    // parameter, and the execution that succeeded is not reported failed.
    auto multi = CRCreate<TPgSQLCommand>();
    multi->SetConnection(c.get());
    multi->SetSQL(u"SELECT g AS o FROM generate_series(7, 9) g");
    // The output parameter is named like the query's column o and is filled from it.
    TParamDesc* out = multi->AddParam();
    out->SetName(u"o");
    out->SetParamType(pdOutput);
    out->SetDataType(fdtInt32);
    multi->Execute();
    // Of the rows 7, 8 and 9, only the first, 7, lands in the parameter.
    EXPECT_EQ(Out(*multi, u"o"), "7");
  }
}

// Arguments of types with a length or precision arrive as the function
// would get them called directly with the same values (the oracle), on every
// road.
TEST(PgSQLProcedures, ArgumentsReachTheFunctionWhole) {
  REQUIRE_PG_CLUSTER();
  Fixture();
  // The oracle calls the function directly, where the argument lengths are not applied: 123.456
  // stays whole, although numeric(5,2) would hold 123.46.
  const std::string want =
      OracleScalar("SELECT kw_f_args('abcdef', B'1011', 'abcde', 123.456, '2024-01-01 12:00:00.5')");
  // Pins the oracle itself, so the loop checks against a known value.
  EXPECT_EQ(want, "abcdef|1011|abcde|123.456|2024-01-01 12:00:00.5");
  for (TProtocolVersion pv : {pvAuto, pv30}) {
    ProviderOptions o;
    o.protocol = pv;
    auto c = ConnectProvider(o);
    // Each protocol is tried both unprepared and after Prepare.
    for (bool prepare : {false, true}) {
      auto cmd = ProcCommand(*c, u"kw_f_args");
      Param(*cmd, u"c")->SetValue(Variant(UString(u"abcdef")));
      Param(*cmd, u"b")->SetValue(Variant(UString(u"1011")));
      Param(*cmd, u"v")->SetValue(Variant(UString(u"abcde")));
      Param(*cmd, u"n")->SetValue(Variant(123.456));
      Param(*cmd, u"t")->SetValue(Variant(UString(u"2024-01-01 12:00:00.5")));
      if (prepare) cmd->Prepare();
      cmd->Execute();
      EXPECT_EQ(Out(*cmd, u"result"), want) << pv << (prepare ? " prepared" : "");
    }
  }
}

TEST(PgSQLProcedures, ProcedureRunsExactlyOnce) {
  REQUIRE_PG_CLUSTER();
  Fixture();
  // Clears the log first, so earlier runs of this test leave nothing behind.
  OracleExec("DELETE FROM kw_p_log");
  auto c = ConnectProvider();
  auto cmd = ProcCommand(*c, u"kw_p_log_it");
  Param(*cmd, u"v")->SetValue(Variant(int32_t(7)));
  cmd->Execute();
  // A single "7" shows exactly one execution; a second run of the call would give "7,7".
  EXPECT_EQ(OracleScalar("SELECT string_agg(v::text, ',') FROM kw_p_log"), "7");
}

TEST(PgSQLProcedures, OutputTypeMismatchIsReported) {
  REQUIRE_PG_CLUSTER();
  auto c = ConnectProvider();
  auto cmd = CRCreate<TPgSQLCommand>();
  cmd->SetConnection(c.get());
  // The query returns an integer and a text, and neither fits a date parameter. No fixture is
  // needed because the SQL names no fixture object.
  cmd->SetSQL(u"SELECT 5, 'text'");
  TParamDesc* d = cmd->AddParam();
  d->SetName(u"d");
  d->SetParamType(pdOutput);
  d->SetDataType(fdtPgDate);
  try {
    cmd->Execute();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"DataType of d output parameter does not correspond to the type returned by query");
  }
  // A text column into an integer parameter is taken.
  cmd->GetParams()->Clear();
  cmd->SetSQL(u"SELECT '12'::text");
  TParamDesc* i = cmd->AddParam();
  i->SetName(u"i");
  i->SetParamType(pdOutput);
  i->SetDataType(fdtInt32);
  // The text '12' converts into the integer parameter.
  cmd->Execute();
  EXPECT_EQ(Out(*cmd, u"i"), "12");
}

TEST(PgSQLProcedures, RefCursorResultsOpenAsRows) {
  REQUIRE_PG_CLUSTER();
  Fixture();
  for (TProtocolVersion pv : {pvAuto, pv30}) {
    ProviderOptions o;
    o.protocol = pv;
    auto c = ConnectProvider(o);
    auto rs = CRCreate<TPgSQLRecordSet>();
    rs->SetConnection(c.get());
    TPgSQLCommand* cmd = rs->GetPgCommand();
    cmd->CreateProcCall(u"kw_f_refs", true, false);
    // Outside a transaction the cursors are gone before they can be read:
    // the driver says so itself instead of asking the server for them.
    try {
      // Opening outside a transaction must fail with the driver's own message.
      rs->Open();
      ADD_FAILURE() << "a REFCURSOR result opened outside a transaction";
    } catch (const Exception& e) {
      EXPECT_EQ(Utf16ToUtf8(e.Message()), "Active transaction is required for operations with REFCURSOR") << pv;
    }
    // The failed open is closed before a transaction is started and the open is retried.
    rs->Close();
    c->GetInternalTransaction()->StartTransaction();
    rs->Open();
    void* buf = nullptr;
    rs->AllocRecBuf(buf);
    std::vector<std::string> got;
    for (;;) {
      rs->GetNextRecord(buf);
      if (rs->GetEOF()) break;
      Variant v;
      // The first cursor's single column holds the values 1 to 3.
      rs->GetFieldAsVariant(rs->FFields[0], buf, v);
      got.push_back(VariantText(v));
    }
    rs->FreeRecBuf(buf);
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
    // The second OUT refcursor stays with the command as a named ref cursor, and a third request
    // returns null.
    TPgCursor* second = cmd->GetNextCursor();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(dynamic_cast<TPgRefCursor*>(second)->CursorName(), u"");
    EXPECT_EQ(cmd->GetNextCursor(), nullptr);
    rs->Close();
    // Commit comes after Close, once the cursors are no longer read.
    c->GetInternalTransaction()->Commit();
  }
}

TEST(PgSQLProcedures, SetReturningFunctionRows) {
  REQUIRE_PG_CLUSTER();
  Fixture();
  auto c = ConnectProvider();
  auto rs = CRCreate<TPgSQLRecordSet>();
  rs->SetConnection(c.get());
  rs->GetPgCommand()->CreateProcCall(u"kw_f_tab", true, false);
  // With n = 2, the function yields two rows with columns x and y.
  rs->GetCommand()->GetParams()->ParamByName(u"n")->SetValue(Variant(int32_t(2)));
  rs->Open();
  EXPECT_EQ(rs->GetRecordCount(), 2);
  ASSERT_EQ(rs->FFields.Count(), 2);
  EXPECT_EQ(rs->FFields[1]->FName, u"y");
}

// A procedure called over rows of array parameters: every row's INOUT and
// OUT values come back into that row, also those of an OUT argument that
// has no marker in the call.
TEST(PgSQLProcedures, BatchCallFillsOutputsPerRow) {
  REQUIRE_PG_CLUSTER();
  Fixture();
  for (TProtocolVersion pv : {pvAuto, pv30}) {
    // This overload of ConnectProvider takes the protocol directly.
    auto c = ConnectProvider(pv);
    auto cmd = ProcCommand(*c, u"kw_p_double");
    Param(*cmd, u"a")->SetValue(Variant::FromArray({Variant(int32_t(1)), Variant(int32_t(2)), Variant(int32_t(3))}));
    Param(*cmd, u"b")->SetValue(Variant::FromArray({Variant(int32_t(0)), Variant(int32_t(0)), Variant(int32_t(0))}));
    // c gets one empty value per row, so all three arrays have the same three rows.
    Param(*cmd, u"c")->SetValue(Variant::FromArray({Variant(), Variant(), Variant()}));
    // Runs the call for all three rows at once.
    cmd->ExecuteBatch(3, 0);
    std::string got;
    for (const char16_t* name : {u"b", u"c"})
      for (int32_t row = 0; row < 3; ++row) {
        TParamDesc* p = Param(*cmd, name);
        // Reads each row's value; b is 2·a, so it is 2, 4, 6, and c is "done" for each row.
        got += (p->GetItemNull(row) ? "<null>" : VariantText(p->GetItemValue(row))) + " ";
      }
    EXPECT_EQ(got, "2 4 6 done done done ") << pv;
  }
}
