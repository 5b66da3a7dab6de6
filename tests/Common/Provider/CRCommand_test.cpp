/*
 * Exercises the command base through fake connections and commands. It covers how SetSQL scans
 * named markers into parameters and sends them as "?", how scanning is switched off or binds to
 * existing parameters, how the statement kind is read from the text, and which properties a
 * command answers. A batch runs through a separate batch command, either inside its own
 * transaction or under a savepoint when the caller's transaction is open, and the after-execute
 * callback reports its outcome. The shared fake log records each statement and transaction step,
 * so tests clear it before the step they check and then compare the joined log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "Common/Runtime/CRParser.h"
#include "PostgreSql/Protocol/PgParser.h"
#include "support/CRFakes.h"

using namespace kw;
using namespace kwtest;

namespace {

// Lexer factory for the command class below: scanning with it follows PostgreSQL quoting, so
// dollar-quoted and E'' strings hide their colons, as the two last cases of the table show.
std::unique_ptr<TSQLParser> PgLexer(UStringView text) { return TPgParser::Create(text); }
// Declared ahead because the class constant needs this factory, while the factory needs the
// command type whose GetCommandClass returns that constant.
std::unique_ptr<TCRCommand> NewPgLexCommand();
const TCRCommandClass kPgLexClass = {NewPgLexCommand, NewSQLInfo, PgLexer, NewTableInfo, NewParamDesc};
struct PgLexCommand : FakeCommand {
  const TCRCommandClass& GetCommandClass() override { return kPgLexClass; }
};
std::unique_ptr<TCRCommand> NewPgLexCommand() { return CRCreate<PgLexCommand>(); }

// Joins the command's parameter names in order with commas; it is empty when the scan found no
// markers, which the table writes as "".
std::string Names(TCRCommand& c) {
  std::string s;
  for (const auto& p : *c.GetParams()) s += (s.empty() ? "" : ",") + Utf16ToUtf8(p->GetName());
  return s;
}

}  // namespace

// Each case gives the text, the text actually sent after markers become "?", and the names
// created. The default lexer skips quoted strings, comments, "::" casts and slice bounds with a
// value before the colon, and a lone colon stays as it is.
TEST(CRCommand, ParameterScanTable) {
  struct Case {
    bool pgLexer;
    UString sql, sent;
    std::string names;
  } cases[] = {
      {false, u"select 1", u"select 1", ""},
      {false, u"select * from t where a = :a and b = ':b' -- :c\n and d = :D",
       u"select * from t where a = ? and b = ':b' -- :c\n and d = ?", "a,D"},
      {false, u"select x::int, y :: text from t", u"select x::int, y :: text from t", ""},
      {false, u"select :@p, :1x, :2, :\"Quoted Name\", :select", u"select ?, ?, ?, ?, ?", "@p,1x,2,Quoted Name,select"},
      {false, u"select a[1:2], a[lo:hi], a[:n] from t", u"select a[1:2], a[lo:hi], a[?] from t", "n"},
      {false, u"select /* :x */ :y", u"select /* :x */ ?", "y"},
      {false, u"select ': ', :", u"select ': ', :", ""},
      {true, u"select $$ :a $$, $t$ :b $t$, :c", u"select $$ :a $$, $t$ :b $t$, ?", "c"},
      {true, u"select E'\\' :a', :b", u"select E'\\' :a', ?", "b"},
  };
  FakeConnection conn;
  conn.Init();
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.sql));
    // Rows marked pgLexer use the PostgreSQL command class; the rest use the fake's own class.
    std::unique_ptr<TCRCommand> cmd = c.pgLexer ? NewPgLexCommand() : CRCreate<FakeCommand>();
    cmd->SetConnection(&conn);
    cmd->SetSQL(c.sql);
    EXPECT_EQ(Utf16ToUtf8(cmd->GetSQL()), Utf16ToUtf8(c.sent));
    EXPECT_EQ(Names(*cmd), c.names);
    ASSERT_EQ(cmd->GetParamsInfo()->Count(), cmd->GetParams()->Count());
    // Every position names a "?" of the text sent (1-based, end exclusive).
    for (const auto& pi : *cmd->GetParamsInfo()) {
      ASSERT_EQ(pi->EndPosition - pi->StartPosition, 1);
      EXPECT_EQ(cmd->GetSQL()[static_cast<size_t>(pi->StartPosition - 1)], u'?');
      // Scanning creates one parameter per marker, so every recorded position is bound to a
      // parameter.
      EXPECT_NE(pi->ParamRef, nullptr);
    }
  }
}

TEST(CRCommand, ScanSwitchesAndStatementKind) {
  FakeConnection conn;
  conn.Init();
  FakeCommand cmd;
  cmd.SetConnection(&conn);
  cmd.SetSQL(u"update t set a = 1");
  EXPECT_EQ(cmd.GetParsedSQLType(), qtUnparsed);  // no colon: not scanned
  cmd.SetSQL(u"update t set a = :a");
  // A text with a marker is scanned, and the scan also records the statement kind.
  EXPECT_EQ(cmd.GetParsedSQLType(), qtUpdate);
  // With scanning disabled, SetSQL keeps the text as given and leaves the parameters from the
  // previous scan in place.
  cmd.SetProp(propDisableParamScan, Variant(true));
  cmd.SetSQL(u"select :a");
  EXPECT_EQ(cmd.GetSQL(), u"select :a");
  EXPECT_EQ(cmd.GetParams()->Count(), 1);  // left from the last scan
  cmd.SetProp(propDisableParamScan, Variant(false));
  // Without creating parameters, markers bind to the caller's by name while
  // the caller has more parameters than markers were seen; an unknown name
  // binds to nothing (no assertion).
  cmd.SetProp(propScanParams, Variant(false));
  // The lone parameter left from "update t set a = :a" is renamed, so that the next text's :B
  // binds to it by name regardless of case.
  cmd.GetParams()->Items(0)->SetName(u"b");
  cmd.SetSQL(u"select :B, :x");
  // No parameter is created for :x, yet both markers are still recorded.
  EXPECT_EQ(cmd.GetParams()->Count(), 1);
  ASSERT_EQ(cmd.GetParamsInfo()->Count(), 2);
  EXPECT_EQ(cmd.GetParamsInfo()->Items(0)->ParamRef, cmd.GetParams()->Items(0));
  EXPECT_EQ(cmd.GetParamsInfo()->Items(1)->ParamRef, nullptr);
  cmd.SetSQL(u"select :zz");
  EXPECT_EQ(cmd.GetParamsInfo()->Items(0)->ParamRef, nullptr);
  // Switching scanning back on scans the text again.
  cmd.SetProp(propScanParams, Variant(true));
  // The rescan builds the parameters anew, so only zz remains and the renamed b is gone.
  EXPECT_EQ(Names(cmd), "zz");

  // The kind comes from the statement after any WITH list. A select without FROM is qtSelectProc,
  // INTO only counts at the top level, a WITH list with nothing after it counts as a select, and
  // an unknown verb gives qtUnknown.
  struct Kind {
    UString sql;
    TParsedSQLType type;
  } kinds[] = {
      {u"SELECT 1", qtSelectProc},
      {u"select a into t from x", qtSelectInto},
      {u"select (select 1 into y) from x", qtSelect},
      {u"with q as (select 1) select * from q", qtSelect},
      {u"with recursive q(n) as (select 1 union all select n+1 from q) select n from q", qtSelect},
      {u"with d as (delete from t returning *) insert into log select * from d", qtInsert},
      {u"with u as (select 1) update t set a = 1", qtUpdate},
      {u"with d as (select 1) delete from t", qtDelete},
      {u"with q as (select 1)", qtSelect},
      {u"insert into t values (1) returning id", qtInsert},
      {u"update t set a=1", qtUpdate},
      {u"delete from t", qtDelete},
      {u"vacuum", qtUnknown},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(Utf16ToUtf8(k.sql));
    cmd.ParseSQLType(k.sql);
    EXPECT_EQ(cmd.GetParsedSQLType(), k.type);
  }
  // A text read again, or after another, keeps its own kind (short texts are
  // remembered, long ones read each time).
  const UString longSelect = u"select a from t where b = '" + UString(5000, u'x') + u"'";
  const UString longDelete = u"delete from t where b = '" + UString(5000, u'x') + u"'";
  // The second pass walks the table backwards and reads each text twice, so every text follows a
  // different one than in the forward loop; a kind kept for the wrong text would show here.
  for (int round = 0; round < 2; ++round) {
    for (auto k = std::rbegin(kinds); k != std::rend(kinds); ++k) {
      SCOPED_TRACE(Utf16ToUtf8(k->sql));
      for (int again = 0; again < 2; ++again) {
        cmd.ParseSQLType(k->sql);
        EXPECT_EQ(cmd.GetParsedSQLType(), k->type);
      }
    }
    cmd.ParseSQLType(longSelect);
    EXPECT_EQ(cmd.GetParsedSQLType(), qtSelect);
    cmd.ParseSQLType(longDelete);
    EXPECT_EQ(cmd.GetParsedSQLType(), qtDelete);
  }
  EXPECT_TRUE(cmd.IsAllowedArrayType(32));
  EXPECT_FALSE(cmd.IsAllowedArrayType(33));
  EXPECT_THROW(cmd.SetCursor(nullptr), Exception);
}

// Defaults of a new command: scanning is on, quoting is off, and the counter and timeout are zero.
TEST(CRCommand, PropertyTable) {
  FakeCommand cmd;
  Variant v;
  struct Get {
    TPropId id;
    Variant expected;
  } gets[] = {{propScanParams, Variant(true)},          {propDisableParamScan, Variant(false)},
              {propQuoteNames, Variant(false)},         {propReserved29, Variant(true)},
              {propReserved32, Variant(false)},         {propReserved40, Variant(false)},
              {propReserved92, Variant(false)},         {propParamsProcessed, Variant(int32_t(0))},
              {propCommandTimeout, Variant(int32_t(0))}};
  for (const auto& g : gets) {
    SCOPED_TRACE(g.id);
    ASSERT_TRUE(cmd.GetProp(g.id, v));
    EXPECT_TRUE(v == g.expected);
  }
  // These ids accept a boolean, even the counter and the timeout.
  for (TPropId id : {propReserved29, propReserved31, propParamsProcessed, propCommandTimeout, propReserved92})
    EXPECT_TRUE(cmd.SetProp(id, Variant(true)));
  EXPECT_TRUE(cmd.SetProp(propQuoteNames, Variant(true)));
  ASSERT_TRUE(cmd.GetProp(propQuoteNames, v));
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_TRUE(cmd.SetProp(propBatchIters, Variant(int32_t(7))));
  // The batch iteration count lands in the public field that the batch tests read.
  EXPECT_EQ(cmd.FBatchIters, 7);
  // Ids the command does not answer fail an assertion for both reading and setting, whether other
  // classes know them or not.
  for (TPropId id : {propUsername, propFetchAll, propUniDirectional, 6, 999}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(cmd.GetProp(id, v), EAssertionFailed);
    EXPECT_THROW(cmd.SetProp(id, Variant(true)), EAssertionFailed);
  }
}

namespace {

// A connected fake with an insert whose single parameter holds a three-element array, so a batch
// may cover at most three iterations; each after-execute outcome is appended to after.
struct BatchFixture {
  FakeConnection conn;
  std::unique_ptr<FakeCommand> cmd = CRCreate<FakeCommand>();
  std::vector<bool> after;
  BatchFixture() {
    conn.Init();
    conn.Connect(UString());
    cmd->SetConnection(&conn);
    cmd->SetSQL(u"insert into t values (:a)");
    cmd->GetParams()->Items(0)->SetValue(
        Variant::FromArray({Variant(int32_t(1)), Variant(int32_t(2)), Variant(int32_t(3))}));
    cmd->FAfterExecute = [this](bool ok) { after.push_back(ok); };
    // Cleared after setup, so the compared log starts with the batch itself.
    FakeLog().clear();
  }
  // The internal command the batch runs through, once it exists.
  FakeCommand* Batch() { return static_cast<FakeCommand*>(cmd->GetBatchCommand()); }
};

}  // namespace

// With no open transaction, a batch of three starting at element 0 begins and commits its own
// transaction and sends the scanned text once, with three iterations.
TEST(CRCommand, BatchOwnsItsTransactionOrUsesASavepoint) {
  {
    BatchFixture f;
    f.cmd->ExecuteBatch(3, 0);
    EXPECT_EQ(JoinLog(), "begin;exec insert into t values (?);commit");
    EXPECT_EQ(f.Batch()->FBatchIters, 3);
    EXPECT_EQ(f.after, std::vector<bool>{true});
    Variant v;
    f.Batch()->GetProp(propDisableParamScan, v);
    // The batch command receives text that was already scanned, so its own scanning is off.
    EXPECT_TRUE(v.AsBoolean());
  }
  {
    BatchFixture f;
    // The caller's transaction is open, so the batch of elements 2 and 3 (offset 1) works under a
    // savepoint and releases it, leaving that transaction open.
    f.conn.Tx()->StartTransaction();
    FakeLog().clear();
    f.cmd->ExecuteBatch(2, 1);
    std::string sp = Utf16ToUtf8(GetBatchSavepointName(f.cmd.get()));
    // The name is "SAVEPOINT_BU_", 13 characters, followed by 16 upper-case hexadecimal digits.
    ASSERT_EQ(sp.size(), 13u + 16u);
    EXPECT_EQ(sp.substr(0, 13), "SAVEPOINT_BU_");
    EXPECT_EQ(sp.find_first_not_of("0123456789ABCDEF", 13), std::string::npos);
    EXPECT_EQ(JoinLog(), "savepoint " + sp + ";exec insert into t values (?);release " + sp);
    EXPECT_TRUE(f.conn.Tx()->GetInTransaction());
  }
}

// The batch command is created first so it can be set to fail once; with its own transaction, the
// failure rolls back and the callback sees false.
TEST(CRCommand, FailedBatchUndoesOnlyItsOwnWork) {
  {
    BatchFixture f;
    f.cmd->CreateBatchCommand();
    f.Batch()->failMode = FakeCommand::fmPlain;
    f.Batch()->failCount = 1;
    EXPECT_THROW(f.cmd->ExecuteBatch(3, 0), Exception);
    EXPECT_EQ(JoinLog(), "begin;rollback");
    EXPECT_FALSE(f.conn.Tx()->GetInTransaction());
    EXPECT_EQ(f.after, std::vector<bool>{false});
  }
  {
    // Inside the caller's transaction: back to the savepoint; a failing
    // rollback does not hide the batch's own error.
    BatchFixture f;
    f.conn.Tx()->StartTransaction();
    f.conn.Tx()->failRollback = true;
    f.cmd->CreateBatchCommand();
    f.Batch()->failMode = FakeCommand::fmPlain;
    f.Batch()->failCount = 1;
    FakeLog().clear();
    try {
      f.cmd->ExecuteBatch(3, 0);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "syntax error");
    }
    std::string sp = Utf16ToUtf8(GetBatchSavepointName(f.cmd.get()));
    // Only the savepoint is undone: the log has no plain rollback, and the caller's transaction
    // stays open.
    EXPECT_EQ(JoinLog(), "savepoint " + sp + ";rollback to " + sp);
    EXPECT_TRUE(f.conn.Tx()->GetInTransaction());
  }
}

// The after-execute callback runs once the batch left the transaction's
// lock: a callback that waits for another thread's batch on the same
// connection must not deadlock, after success or failure alike.
TEST(CRCommand, AfterExecuteRunsOutsideTheBatchLock) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed batch" : "batch");
    BatchFixture f;
    std::unique_ptr<FakeCommand> other = CRCreate<FakeCommand>();
    other->SetConnection(&f.conn);
    other->SetSQL(u"insert into u values (:b)");
    other->GetParams()->Items(0)->SetValue(Variant::FromArray({Variant(int32_t(1)), Variant(int32_t(2))}));
    bool otherDone = false;
    std::future<void> done;  // outlives the callback: its end must not wait
    f.cmd->FAfterExecute = [&](bool ok) {
      f.after.push_back(ok);
      // The other batch runs on another thread and needs the same connection's transaction.
      // Waiting up to ten seconds turns a lock still held here into otherDone being false, instead
      // of a hang.
      done = std::async(std::launch::async, [&] { other->ExecuteBatch(2, 0); });
      otherDone = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };
    if (fail) {
      f.cmd->CreateBatchCommand();
      f.Batch()->failMode = FakeCommand::fmPlain;
      f.Batch()->failCount = 1;
      EXPECT_THROW(f.cmd->ExecuteBatch(3, 0), Exception);
    } else {
      f.cmd->ExecuteBatch(3, 0);
    }
    EXPECT_EQ(f.after, std::vector<bool>{!fail});
    EXPECT_TRUE(otherDone);
    // Rethrows any error from the other thread's batch.
    done.get();
    // Both batches used transactions of their own, so none is left open on the connection.
    EXPECT_FALSE(f.conn.Tx()->GetInTransaction());
  }
}

// Argument and statement checks must fail before the batch command or any statement exists.
TEST(CRCommand, BatchArgumentChecksComeFirst) {
  BatchFixture f;
  struct Case {
    int32_t iters, offset;
  } bad[] = {{4, 0}, {3, 1}, {0, 0}, {-1, 0}, {1, -1}, {INT32_MAX, 1}};
  for (const auto& c : bad) {
    try {
      f.cmd->ExecuteBatch(c.iters, c.offset);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid batch parameters count");
    }
  }
  // Valid counts are not enough: a select is refused for a batch.
  f.cmd->SetSQL(u"select :a");
  try {
    f.cmd->ExecuteBatch(1, 0);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The SQL statement is not allowable for a bulk operation");
  }
  // Neither kind of refusal sent anything or created a batch command.
  EXPECT_EQ(JoinLog(), "");
  EXPECT_EQ(f.cmd->GetBatchCommand(), nullptr);
}
