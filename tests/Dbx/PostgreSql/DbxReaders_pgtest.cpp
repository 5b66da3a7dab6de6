// Readers with FetchAll off through the dlopen client, against the real
// server (libpq as the oracle): a reader whose transaction ended fails
// clearly and leaves the next transaction alone, a reader gets every row of
// its result while other statements run on its connection, and a text of
// several statements shows its last result, as with FetchAll on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/DbxTestKit.h"
#include "support/PgTestEnv.h"

using namespace dbxclient;
using namespace kwtest;

namespace {

std::string Label(const Options& mode) {
  std::string s;
  for (const auto& [name, value] : mode) s += (s.empty() ? "" : ", ") + name + "=" + value;
  return s.empty() ? "defaults" : s;
}

// The rest of a reader: the rows it still gives and the message it ends
// with (empty when it reached its end).
struct ReadOn {
  int64_t Rows = 0;
  std::string Failure;
};

ReadOn ReadToEnd(Reader& r) {
  ReadOn out;
  try {
    while (r.Next()) ++out.Rows;
  } catch (const DbxError& e) {
    out.Failure = e.Message.empty() ? e.what() : e.Message;
  }
  return out;
}

std::string BackendPid(Command& cmd) {
  auto r = cmd.ExecuteImmediate("SELECT pg_backend_pid()");
  return r && r->Next() ? r->Get(0).Text : "";
}

// The backend of the connection's own session (a VALUES runs there
// whatever FetchAll says; a plain SELECT may go to the cursor session).
std::string OwnBackendPid(Command& cmd) {
  auto r = cmd.ExecuteImmediate("VALUES (pg_backend_pid())");
  return r && r->Next() ? r->Get(0).Text : "";
}

const Options kBlockModes[] = {{{"FetchAll", "False"}}, {{"FetchAll", "False"}, {"Prepared", "True"}}};

}  // namespace

// A result read in blocks from a server cursor or portal lives in its
// transaction and dies with it. Read on after the transaction ended, the
// reader fails with a message that says so, before it sends anything: the
// transaction now open is not aborted by a FETCH of a cursor that is gone,
// and its work is committed. A WITH HOLD cursor outlives the commit of its
// transaction (not its rollback). A result the server sends whole is read
// to its end before the transaction's end goes out; only a closed session
// cuts it off, and then its reader fails too, rather than end early (the
// rows another statement made it read ahead are still read).
TEST(DbxReaders, AReaderWhoseTransactionEndedFailsAndTheNextTransactionCommits) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string t = ProcessName("dbx_after");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  enum End { Commit, Rollback, CommitAsText, Disconnect, StatementThenDisconnect };
  const char* const endNames[] = {"commit", "rollback", "COMMIT as a statement", "disconnect",
                                  "a statement, then disconnect"};
  const Options modes[] = {kBlockModes[0], kBlockModes[1], {{"FetchAll", "False"}, {"CursorWithHold", "True"}}};
  const std::string cursorEnded = "the result's cursor ended with its transaction",
                    sessionEnded = "the session that sent them was closed";
  for (const Options& mode : modes) {
    const bool hold = mode.back().first == "CursorWithHold", prepared = mode.back().first == "Prepared";
    // A plain SELECT is read from a cursor; the other text comes whole
    // (inside a transaction with Prepared on, from a portal).
    for (const std::string sql :
         {"SELECT g FROM generate_series(1, 300) g", "(SELECT g FROM generate_series(1, 300) g)"}) {
      const bool whole = sql[0] == '(' && !prepared;
      for (End end : {Commit, Rollback, CommitAsText, Disconnect, StatementThenDisconnect}) {
        SCOPED_TRACE(sql + ", " + endNames[end] + ", " + Label(mode));
        pq.Exec("TRUNCATE " + t);
        const Options options = DbxConnOptions("kw_trust", mode);
        DbxSession s(options);
        Command reading(s.conn), cmd(s.conn);
        DBXHandle tx = s.conn.Begin();
        reading.Prepare(sql);
        auto reader = reading.Execute();
        ASSERT_TRUE(reader && reader->Next());
        switch (end) {
          case Commit: s.conn.Commit(tx); break;
          case Rollback: s.conn.Rollback(tx); break;
          case CommitAsText: cmd.ExecuteImmediate("COMMIT"); break;
          case StatementThenDisconnect: cmd.ExecuteImmediate("SELECT 1"); [[fallthrough]];
          case Disconnect:
            ASSERT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
            ASSERT_EQ(s.conn.Connect(options), DBXErrNone) << s.conn.LastMessage();
            break;
        }
        tx = s.conn.Begin();
        cmd.ExecuteImmediate("INSERT INTO " + t + " VALUES (1)");
        const ReadOn rest = ReadToEnd(*reader);
        const bool readable = whole ? end != Disconnect : hold && (end == Commit || end == CommitAsText);
        if (readable) {
          EXPECT_EQ(rest.Failure, "");
          EXPECT_EQ(rest.Rows, 299);
        } else {
          // A WITH HOLD cursor lives as long as its session: Disconnect ends it.
          const bool withSession = whole || (hold && (end == Disconnect || end == StatementThenDisconnect));
          EXPECT_LT(rest.Rows, 299);
          EXPECT_NE(rest.Failure.find(withSession ? sessionEnded : cursorEnded), std::string::npos) << rest.Failure;
        }
        EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrNone) << s.conn.LastMessage();
        EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "1");
      }
    }
  }
  pq.Exec("DROP TABLE " + t);
}

// Rows the server sends whole (every row-returning text but a plain SELECT,
// whose rows come through a cursor) are read in blocks while the session
// serves other statements too: another reader fetches its next block,
// another command runs, or a prepared one is closed (its Close goes to the
// server ahead of the next exchange). The reader still gets every row,
// inside a transaction and outside one; an error the rest of its result
// ended with is the reader's, after the rows before it, and the other
// statements run as if nothing was pending.
TEST(DbxReaders, EveryRowArrivesWhileOtherStatementsRunBesideTheReader) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("dbx_rows"), into = ProcessName("dbx_into");
  pq.Exec("DROP TABLE IF EXISTS " + t + ", " + into + "; CREATE TABLE " + t + " (x int); CREATE TABLE " + into +
          " (x int); INSERT INTO " + t + " SELECT generate_series(1, 300)");
  std::string values = "VALUES (1)";
  for (int i = 2; i <= 300; ++i) values += ", (" + std::to_string(i) + ")";
  const int64_t settings = static_cast<int64_t>(pq.Rows("SHOW ALL").size());
  const struct {
    std::string Sql;
    int64_t Rows;
    bool Summed;          // the first column's values are 1 ... 300
    const char* Failure;  // what the reader ends with (outside a transaction only)
  } texts[] = {
      {values, 300, true, ""},
      {"TABLE " + t, 300, true, ""},
      {"(SELECT x FROM " + t + ")", 300, true, ""},
      {"INSERT INTO " + into + " SELECT x FROM " + t + " RETURNING x", 300, true, ""},
      {"SHOW ALL", settings, false, ""},
      {"SELECT x FROM " + t, 300, true, ""},
      {"WITH w AS (SELECT x FROM " + t + ") SELECT x FROM w", 300, true, ""},
      {"(SELECT 1 / (300 - g) FROM generate_series(1, 300) g)", 299, false, "division by zero"},
  };
  for (const Options& mode : kBlockModes) {
    for (bool inTransaction : {false, true}) {
      for (const auto& text : texts) {
        if (inTransaction && *text.Failure) continue;
        SCOPED_TRACE(text.Sql.substr(0, 40) + (inTransaction ? ", in a transaction, " : ", ") + Label(mode));
        DbxSession s(DbxConnOptions("kw_trust", mode));
        Command reading(s.conn), other(s.conn), cursor(s.conn);
        auto closed = std::make_unique<Command>(s.conn);
        closed->Prepare("SELECT 2");
        ASSERT_TRUE(closed->Execute());
        DBXHandle tx = inTransaction ? s.conn.Begin() : nullptr;
        // A reader of a cursor that has given its first block.
        auto besides = cursor.ExecuteImmediate("SELECT g FROM generate_series(1, 100) g");
        int64_t besidesSum = 0;
        for (int i = 0; i < 25 && besides->Next(); ++i) besidesSum += std::stoll(besides->Get(0).Text);
        reading.Prepare(text.Sql);
        auto r = reading.Execute();
        ASSERT_TRUE(r);
        int64_t rows = 0, sum = 0;
        std::string failure;
        try {
          while (r->Next()) {
            ++rows;
            if (text.Summed) sum += std::stoll(r->Get(0).Text);
            if (rows == 5) {
              while (besides->Next()) besidesSum += std::stoll(besides->Get(0).Text);
              EXPECT_EQ(besidesSum, 5050);
            }
            if (rows == 10) {
              auto one = other.ExecuteImmediate("SELECT 1");
              ASSERT_TRUE(one && one->Next());
              EXPECT_EQ(one->Get(0).Text, "1");
            }
            if (rows == 60) closed.reset();
          }
        } catch (const DbxError& e) {
          failure = e.Message;
        }
        if (*text.Failure) {
          EXPECT_NE(failure.find(text.Failure), std::string::npos) << failure;
        } else {
          EXPECT_EQ(failure, "");
        }
        EXPECT_EQ(rows, text.Rows);
        if (text.Summed) {
          EXPECT_EQ(sum, 45150);
        }
        if (tx) s.conn.Commit(tx);
      }
    }
  }
  pq.Exec("DROP TABLE " + t + ", " + into);
}
// A text of several statements read with FetchAll off shows its last result,
// as with FetchAll on: never values of one result in the rows of another.
TEST(DbxReaders, ATextOfSeveralStatementsShowsItsLastResult) {
  REQUIRE_PG_CLUSTER();
  const struct {
    const char* Sql;
    std::vector<std::string> Rows;  // values joined by blanks
  } texts[] = {
      {"select 1, 2; select 3", {"3"}},
      {"values (1,2),(3,4); values (5)", {"5"}},
      {"select 4; select 1, 2, 3", {"1 2 3"}},
      {"select g from generate_series(1, 300) g; select 'last', 7", {"last 7"}},
      {"select 1 as a; /* ; */ select ';' as b -- ;", {";"}},
  };
  for (const Options& mode : {Options{{"FetchAll", "False"}}, Options{}}) {
    for (bool inTransaction : {false, true}) {
      for (const auto& text : texts) {
        SCOPED_TRACE(std::string(text.Sql) + (inTransaction ? ", in a transaction, " : ", ") + Label(mode));
        DbxSession s(DbxConnOptions("kw_trust", mode));
        Command cmd(s.conn);
        DBXHandle tx = inTransaction ? s.conn.Begin() : nullptr;
        std::vector<std::string> rows;
        try {
          auto r = cmd.ExecuteImmediate(text.Sql);
          ASSERT_TRUE(r);
          while (r->Next()) {
            std::string row;
            for (size_t c = 0; c < r->Columns().size(); ++c)
              row += (c ? " " : "") + r->Get(static_cast<int32_t>(c)).Text;
            rows.push_back(row);
          }
        } catch (const DbxError& e) {
          rows.push_back("failed: " + e.Message);
        }
        EXPECT_EQ(rows, text.Rows);
        if (tx) s.conn.Commit(tx);
      }
    }
  }
}

// While a reader takes the rest of its result into its memory before another
// command's statement runs, the notices of its rows reach the trace callback
// of that statement's call. A call the callback makes into that reader or its
// command is refused as a call into what the traced call uses (65535, and a
// message that says so); reading the current row and calls on other objects
// go on. The other statement and the reader end as they would without the
// callback: the reader gets every row, the session and its transaction stay.
// (Under the sanitizer build, a call that reached the rows being kept
// touched freed memory here.)
TEST(DbxReaders, CallsIntoAReaderWhoseRowsAreBeingKeptAreRefusedInsideACallback) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string f = ProcessName("dbx_keep_ntc");
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(i int) RETURNS int AS $$BEGIN RAISE NOTICE 'row %', i; RETURN i; END$$ LANGUAGE plpgsql");
  const std::string inUse = "inside a trace callback of a call that uses it";
  const struct {
    const char* Call;
    DBXResult Result;
    std::string Message;  // a part of the refusal's message
  } calls[] = {
      {"Next", DBXErrDriverException, "The reader cannot move to its next row " + inUse},
      {"ExecuteImmediate", DBXErrDriverException, "The command cannot be executed " + inUse},
      {"Execute", DBXErrDriverException, "The command cannot be executed " + inUse},
      {"Prepare", DBXErrDriverException, "The command cannot be prepared " + inUse},
      {"SetRowSetSize", DBXErrDriverException, "The command cannot be changed " + inUse},
      {"SetParameterType", DBXErrDriverException, "The command cannot be changed " + inUse},
      {"SetInt32", DBXErrDriverException, "The command cannot be changed " + inUse},
      {"Close reader", DBXErrDriverException, "A handle cannot be closed from inside a call on its connection"},
      {"Close command", DBXErrDriverException, "A handle cannot be closed from inside a call on its connection"},
      {"GetInt32", DBXErrNone, ""},
      {"metadata Next", DBXErrNone, ""},
      {"metadata ExecuteImmediate", DBXErrDriverException,
       "cannot be used from inside its own notice or notification handler"},
  };
  for (bool inTransaction : {false, true}) {
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(call.Call) + (inTransaction ? ", in a transaction" : ""));
      DbxSession s(DbxConnOptions("kw_trust", {{"FetchAll", "False"}}));
      Command reading(s.conn), other(s.conn), meta(s.conn, "Dbx.MetaData");
      const std::string pid = BackendPid(other);
      DBXHandle metaReader = nullptr;
      ASSERT_EQ(api.DBXCommand_ExecuteImmediate(meta.Handle(), u"GetDataTypes", &metaReader), DBXErrNone);
      DBXHandle tx = inTransaction ? s.conn.Begin() : nullptr;
      // Sent whole: after its first block the rest is still arriving.
      auto r = reading.ExecuteImmediate("(SELECT " + f + "(g) FROM generate_series(1, 300) g)");
      ASSERT_TRUE(r);
      int64_t rows = 0;
      while (rows < 25 && r->Next()) ++rows;
      ASSERT_EQ(rows, 25);
      bool armed = true;
      int fired = 0;
      DBXResult rc = DBXErrNone;
      std::string message;
      s.conn.EnableTrace();
      s.conn.SetTraceSink([&](const TraceEvent& e) {
        if (!armed || e.Text.rfind("Notice:", 0) != 0) return;
        armed = false;
        ++fired;
        const std::string what = call.Call;
        DBXHandle keeper = reading.Handle(), out = nullptr;
        int32_t value = 0, isNull = 0;
        if (what == "Next") rc = api.DBXReader_Next(keeper = r->Handle());
        if (what == "ExecuteImmediate") rc = api.DBXCommand_ExecuteImmediate(keeper, u"SELECT 5", &out);
        if (what == "Execute") rc = api.DBXCommand_Execute(keeper, &out);
        if (what == "Prepare") rc = api.DBXCommand_Prepare(keeper, u"SELECT 6", 0);
        if (what == "SetRowSetSize") rc = api.DBXCommand_SetRowSetSize(keeper, 3);
        if (what == "SetParameterType")
          rc = api.DBXParameterRow_SetParameterType(keeper, 0, nullptr, 0, DBXParameterDirectionIn, DBXTypeInt32, 0, 0,
                                                    0, 0);
        if (what == "SetInt32") rc = api.DBXWritableRow_SetInt32(keeper, 0, 7);
        if (what == "Close reader") rc = api.DBXBase_Close(keeper = r->Handle());
        if (what == "Close command") rc = api.DBXBase_Close(keeper);
        if (what == "GetInt32") rc = api.DBXRow_GetInt32(keeper = r->Handle(), 0, &value, &isNull);
        if (what == "metadata Next") rc = api.DBXReader_Next(keeper = metaReader);
        // (A metadata request keeps its failure on the connection.)
        if (what == "metadata ExecuteImmediate") {
          rc = api.DBXCommand_ExecuteImmediate(meta.Handle(), u"GetDataTypes", &out);
          keeper = s.conn.Handle();
        }
        if (rc != DBXErrNone) message = DbxLib().ErrorMessage(keeper, rc);
      });
      auto one = other.ExecuteImmediate("SELECT 1");
      armed = false;
      ASSERT_TRUE(one && one->Next());
      EXPECT_EQ(one->Get(0).Text, "1");
      EXPECT_EQ(fired, 1);
      EXPECT_EQ(rc, call.Result);
      EXPECT_NE(message.find(call.Message), std::string::npos) << message;
      const ReadOn rest = ReadToEnd(*r);
      EXPECT_EQ(rest.Failure, "");
      EXPECT_EQ(rows + rest.Rows, 300);
      EXPECT_EQ(BackendPid(other), pid);
      if (tx) {
        EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrNone) << s.conn.LastMessage();
      }
    }
  }
  pq.Exec("DROP FUNCTION " + f);
}

// SQL text may end a transaction and leave the session in one: COMMIT or
// ROLLBACK AND CHAIN, "COMMIT; BEGIN" in one text, ROLLBACK TO SAVEPOINT
// (which takes only the cursors opened after the savepoint). A reader whose
// cursor went with it fails with a message that says so and sends nothing
// that could abort the transaction now open, whose work is then committed;
// a cursor that is still open (a WITH HOLD cursor past a commit, one opened
// before the savepoint) is read on. The session's own pg_cursors tells which
// cursors are still open; libpq counts the rows committed.
TEST(DbxReaders, ACursorThatSQLTextEndedInsideATransactionFailsAndTheTransactionCommits) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string t = ProcessName("dbx_chain");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  // A COMMIT's answer says the transaction ended; a ROLLBACK's is the same
  // for a rollback to a savepoint.
  const char* const kEnded = "the result's cursor ended with its transaction";
  const char* const kRolledBack = "closed the result's cursor (a ROLLBACK, or a ROLLBACK TO SAVEPOINT";
  const struct {
    const char* Before;  // run before the reader opens its cursor
    const char* End;     // run after it read a row
    bool Open;           // the cursor is still open after End
    bool HoldOpen;       // the same for a WITH HOLD cursor
    const char* Says;    // what the reader's failure names
  } ends[] = {
      {"", "COMMIT AND CHAIN", false, true, kEnded},
      {"", "ROLLBACK AND CHAIN", false, false, kRolledBack},
      {"", "COMMIT; BEGIN", false, true, kEnded},
      {"", "ROLLBACK; BEGIN", false, false, kRolledBack},
      {"SAVEPOINT sp1", "ROLLBACK TO SAVEPOINT sp1", false, false, kRolledBack},
      {"", "SAVEPOINT sp1; ROLLBACK TO SAVEPOINT sp1", true, true, ""},
      {"", "SAVEPOINT sp1; SELECT 1; RELEASE SAVEPOINT sp1", true, true, ""},
  };
  const Options modes[] = {kBlockModes[0], kBlockModes[1], {{"FetchAll", "False"}, {"CursorWithHold", "True"}}};
  for (const Options& mode : modes) {
    const bool hold = mode.back().first == "CursorWithHold";
    for (const auto& end : ends) {
      SCOPED_TRACE(std::string(end.Before) + " / " + end.End + ", " + Label(mode));
      pq.Exec("TRUNCATE " + t);
      DbxSession s(DbxConnOptions("kw_trust", mode));
      Command reading(s.conn), cmd(s.conn), probe(s.conn);
      DBXHandle tx = s.conn.Begin();
      if (*end.Before) cmd.ExecuteImmediate(end.Before);
      reading.Prepare("SELECT g FROM generate_series(1, 300) g");
      auto reader = reading.Execute();
      ASSERT_TRUE(reader && reader->Next());
      cmd.ExecuteImmediate(end.End);
      cmd.ExecuteImmediate("INSERT INTO " + t + " VALUES (1)");
      const bool open = hold ? end.HoldOpen : end.Open;
      auto cursors = probe.ExecuteImmediate("SELECT count(*) FROM pg_cursors WHERE statement NOT LIKE '%pg_cursors%'");
      ASSERT_TRUE(cursors && cursors->Next());
      EXPECT_EQ(cursors->Get(0).Text, open ? "1" : "0");
      const ReadOn rest = ReadToEnd(*reader);
      if (open) {
        EXPECT_EQ(rest.Failure, "");
        EXPECT_EQ(rest.Rows, 299);
      } else {
        EXPECT_LT(rest.Rows, 299);
        EXPECT_NE(rest.Failure.find(end.Says), std::string::npos) << rest.Failure;
      }
      EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrNone) << s.conn.LastMessage();
      EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "1");
    }
  }
  pq.Exec("DROP TABLE " + t);
}

// Outside a transaction, readers of plain SELECTs share the cursor session
// and its transaction. One reader's failure (its statement refused, or an
// error in its first block or a later one) is that reader's only: the
// others, opened before it or after it, read every row, and a reader opened
// after the failure does too.
TEST(DbxReaders, OneReadersFailureOnTheCursorSessionLeavesTheOthersReading) {
  REQUIRE_PG_CLUSTER();
  const std::string all = "SELECT g FROM generate_series(1, 300) g";
  const struct {
    const char* Sql;
    const char* Failure;
  } failing[] = {
      {"SELECT 1 / (g - 40) FROM generate_series(1, 300) g", "division by zero"},
      {"SELECT 1 / (g - 3) FROM generate_series(1, 300) g", "division by zero"},
      {"SELECT no_such_column FROM generate_series(1, 3) g", "no_such_column"},
  };
  for (const Options& mode : kBlockModes) {
    for (bool failingFirst : {false, true}) {
      for (const auto& f : failing) {
        SCOPED_TRACE(std::string(f.Sql) + (failingFirst ? ", opened first, " : ", ") + Label(mode));
        DbxSession s(DbxConnOptions("kw_trust", mode));
        Command c1(s.conn), c2(s.conn), c3(s.conn);
        std::optional<Reader> bad;
        std::string failure;
        const auto runFailing = [&] {
          try {
            c1.Prepare(f.Sql);
            if (auto r = c1.Execute()) bad.emplace(*r);
          } catch (const DbxError& e) {
            failure = e.Message;
          }
        };
        if (failingFirst) runFailing();
        c2.Prepare(all);
        auto before = c2.Execute();
        ASSERT_TRUE(before);
        int64_t rows = 0;
        while (rows < 30 && before->Next()) ++rows;
        if (!failingFirst) runFailing();
        if (bad) failure = ReadToEnd(*bad).Failure;
        EXPECT_NE(failure.find(f.Failure), std::string::npos) << failure;
        const ReadOn rest = ReadToEnd(*before);
        EXPECT_EQ(rest.Failure, "");
        EXPECT_EQ(rows + rest.Rows, 300);
        c3.Prepare(all);
        auto after = c3.Execute();
        ASSERT_TRUE(after);
        const ReadOn third = ReadToEnd(*after);
        EXPECT_EQ(third.Failure, "");
        EXPECT_EQ(third.Rows, 300);
      }
    }
  }
}

// A failure on the cursor session undoes the failed exchange only: the rows
// a volatile function of another reader inserted while that reader's blocks
// were fetched, before and after the failure, are all committed once the
// readers are done.
TEST(DbxReaders, OneReadersFailureOnTheCursorSessionKeepsTheWorkOfTheOthersBlocks) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("kw_rd_side"), f = t + "_f";
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  pq.Exec("CREATE OR REPLACE FUNCTION " + f + "(v int) RETURNS int AS $$ INSERT INTO " + t +
          " VALUES (v) RETURNING x $$ LANGUAGE sql VOLATILE");
  for (const Options& mode : kBlockModes) {
    SCOPED_TRACE(Label(mode));
    pq.Exec("TRUNCATE " + t);
    {
      DbxSession s(DbxConnOptions("kw_trust", mode));
      Command a(s.conn), b(s.conn);
      a.Prepare("SELECT " + f + "(g) FROM generate_series(1, 100) g");
      auto ra = a.Execute();
      ASSERT_TRUE(ra);
      int64_t rows = 0;
      while (rows < 10 && ra->Next()) ++rows;
      b.Prepare("SELECT 1 / (60 - g) FROM generate_series(1, 100) g");
      auto rb = b.Execute();
      ASSERT_TRUE(rb);
      // A's next blocks are fetched before B's failing one.
      while (rows < 60 && ra->Next()) ++rows;
      EXPECT_NE(ReadToEnd(*rb).Failure.find("division by zero"), std::string::npos);
      const ReadOn rest = ReadToEnd(*ra);
      EXPECT_EQ(rest.Failure, "");
      EXPECT_EQ(rows + rest.Rows, 100);
      ra->Close();
      rb->Close();
    }
    EXPECT_EQ(pq.Value("SELECT count(*) || ',' || count(DISTINCT x) FROM " + t), "100,100");
  }
  pq.Exec("DROP FUNCTION " + f + "; DROP TABLE " + t);
}

// A command kept prepared holds the cursor session's transaction only while
// its reader is open: once the reader is read or closed the session is idle
// and keeps no lock on the table. A stored function called on that road
// has its writes committed when it returns, and Disconnect keeps them.
TEST(DbxReaders, APreparedCommandHoldsTheCursorSessionsTransactionOnlyWhileItsReaderIsOpen) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("kw_rd_hold"), f = t + "_f", app = ProcessName("kwrdhold");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  pq.Exec("CREATE OR REPLACE FUNCTION " + f + "(v int) RETURNS int AS $$ INSERT INTO " + t +
          " VALUES (v) RETURNING x $$ LANGUAGE sql");
  const auto busy = [&] {
    return pq.Value("SELECT count(*) FROM pg_stat_activity a WHERE application_name = '" + app +
                    "' AND (state <> 'idle' OR EXISTS (SELECT FROM pg_locks l WHERE l.pid = a.pid AND l.relation = '" +
                    t + "'::regclass))");
  };
  for (const Options& block : kBlockModes) {
    Options mode = block;
    mode.emplace_back("ApplicationName", app);
    SCOPED_TRACE(Label(block));
    pq.Exec("TRUNCATE " + t + "; INSERT INTO " + t + " SELECT generate_series(1, 1000)");
    DbxSession s(DbxConnOptions("kw_trust", mode));
    {
      Command cmd(s.conn);
      cmd.Prepare("SELECT x FROM " + t);
      for (bool readToEnd : {true, false}) {
        auto r = cmd.Execute();
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->Next());
        EXPECT_EQ(busy(), "1");
        if (readToEnd) {
          EXPECT_EQ(ReadToEnd(*r).Rows, 999);
        }
        r->Close();
        EXPECT_EQ(busy(), "0") << readToEnd;
      }
    }
    pq.Exec("TRUNCATE " + t);
    Command call(s.conn, "Dbx.StoredProcedure");
    call.Prepare(f);
    call.Describe(0, DBXParameterDirectionReturn, DBXTypeInt32);
    call.Describe(1, DBXParameterDirectionIn, DBXTypeInt32);
    ASSERT_EQ(DbxLib().Api().DBXWritableRow_SetInt32(call.Handle(), 1, 77), DBXErrNone);
    call.Execute();
    EXPECT_EQ(pq.Value("SELECT string_agg(x::text, ',') FROM " + t), "77");
    EXPECT_EQ(busy(), "0");
    ASSERT_EQ(DbxLib().Api().DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone);
    EXPECT_EQ(pq.Value("SELECT string_agg(x::text, ',') FROM " + t), "77");
  }
  pq.Exec("DROP FUNCTION " + f + "; DROP TABLE " + t);
}

// A child table whose deferred foreign key a function's insert violates
// unless its value is 0: the COMMIT of a transaction that ran Writer(v)
// with v other than 0 fails.
struct DeferredChild {
  explicit DeferredChild(PqOracle& pq) : Pq(pq) {
    pq.Exec("DROP TABLE IF EXISTS " + Child + "; DROP TABLE IF EXISTS " + Parent + "; CREATE TABLE " + Parent +
            " (id int PRIMARY KEY); INSERT INTO " + Parent + " VALUES (0); CREATE TABLE " + Child +
            " (pid int REFERENCES " + Parent + " DEFERRABLE INITIALLY DEFERRED)");
    pq.Exec("CREATE OR REPLACE FUNCTION " + Writer + "(v int) RETURNS int AS $$ INSERT INTO " + Child +
            " VALUES (v) RETURNING pid $$ LANGUAGE sql");
  }
  ~DeferredChild() {
    try {
      Pq.Exec("DROP FUNCTION " + Writer + "; DROP TABLE " + Child + "; DROP TABLE " + Parent);
    } catch (...) {}
  }
  PqOracle& Pq;
  const std::string Parent = ProcessName("kw_rd_cpar"), Child = ProcessName("kw_rd_cchi"), Writer = Child + "_f";
};

// A reader's transaction on the cursor session holds what its statement did
// (a function's writes). A COMMIT of it that fails (a deferred foreign key)
// fails the call that made it, never reported done: the reader's call after
// its last row, its close, or Disconnect (and the reader still fails after
// its rows: a Disconnect that told the failure left the reader to report
// the end of its rows). A reader opened while another
// holds the cursor session has its rows sent whole on the connection's own
// session, whose commit at the statement's end fails there: that reader
// hears it after its rows, and the other reader ends well. The rows come
// first, then the failure, repeated by every later call (never the end of
// the rows); nothing is committed; the connection then runs on, the cursor
// session committing again.
TEST(DbxReaders, AFailedCommitOfTheCursorSessionFailsTheCallThatMadeIt) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const DeferredChild child(pq);
  const std::string &c = child.Child, &f = child.Writer, app = ProcessName("kwrdcommit");
  const std::string violation = "violates foreign key constraint";
  // A backend leaves the activity view shortly after its session closed.
  const auto sessionsGone = [&] {
    for (int i = 0; i < 500; ++i) {
      if (pq.Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'") == "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  enum End { ReadToTheEnd, Close, Disconnect, AnotherReaderCloses };
  const char* const endNames[] = {"read to the end", "closed", "Disconnect", "another reader closed last"};
  for (const Options& block : kBlockModes) {
    Options mode = block;
    mode.emplace_back("ApplicationName", app);
    // 5 rows end with the first block (at the execution), 300 later.
    for (int rows : {5, 300}) {
      for (End end : {ReadToTheEnd, Close, Disconnect, AnotherReaderCloses}) {
        SCOPED_TRACE(std::to_string(rows) + " rows, " + endNames[end] + ", " + Label(block));
        pq.Exec("TRUNCATE " + c);
        DbxSession s(DbxConnOptions("kw_trust", mode));
        Command writing(s.conn), other(s.conn), after(s.conn);
        std::optional<Reader> second;
        if (end == AnotherReaderCloses) {
          other.Prepare("SELECT g FROM generate_series(1, 300) g");
          if (auto r = other.Execute()) second.emplace(*r);
          ASSERT_TRUE(second && second->Next());
        }
        writing.Prepare("SELECT " + f + "(g) FROM generate_series(1, " + std::to_string(rows) + ") g");
        auto r = writing.Execute();
        ASSERT_TRUE(r && r->Next());
        std::string failure;
        if (end == ReadToTheEnd || end == AnotherReaderCloses) {
          const ReadOn rest = ReadToEnd(*r);
          EXPECT_EQ(rest.Rows, rows - 1);
          failure = rest.Failure;
          // Asked again, it fails again: its work was undone, its rows
          // never end well.
          for (int again = 0; again < 2; ++again) {
            const ReadOn more = ReadToEnd(*r);
            EXPECT_EQ(more.Rows, 0);
            EXPECT_NE(more.Failure.find(violation), std::string::npos) << more.Failure;
          }
          EXPECT_EQ(api.DBXBase_Close(r->Handle()), DBXErrNone);
          if (end == AnotherReaderCloses) {
            EXPECT_EQ(api.DBXBase_Close(second->Handle()), DBXErrNone);
          }
        } else if (end == Close) {
          const DBXResult rc = api.DBXBase_Close(r->Handle());
          EXPECT_NE(rc, DBXErrNone);
          failure = DbxLib().ErrorMessage(r->Handle(), rc);
          // The reader is closed all the same.
          EXPECT_EQ(api.DBXBase_Close(r->Handle()), DBXErrInvalidHandle);
        } else {
          const DBXResult rc = api.DBXConnection_Disconnect(s.conn.Handle());
          EXPECT_NE(rc, DBXErrNone);
          failure = s.conn.LastMessage();
          EXPECT_TRUE(sessionsGone());
          // Its work was undone: read on, the reader gives the rows it
          // holds, then fails, again and again, never reaching an end.
          for (int again = 0; again < 2; ++again) {
            const ReadOn rest = ReadToEnd(*r);
            EXPECT_EQ(rest.Rows, again == 0 ? std::min(rows, 25) - 1 : 0);
            EXPECT_NE(rest.Failure, "");
          }
        }
        EXPECT_NE(failure.find(violation), std::string::npos) << failure;
        EXPECT_EQ(pq.Value("SELECT count(*) FROM " + c), "0");
        if (end == Disconnect) {
          ASSERT_EQ(s.conn.Connect(DbxConnOptions("kw_trust", mode)), DBXErrNone);
        }
        after.Prepare("SELECT " + f + "(0)");
        auto again = after.Execute();
        ASSERT_TRUE(again);
        const ReadOn one = ReadToEnd(*again);
        EXPECT_EQ(one.Failure, "");
        EXPECT_EQ(one.Rows, 1);
        again->Close();
        EXPECT_EQ(pq.Value("SELECT count(*) FROM " + c), "1");
      }
    }
  }
  // A stored procedure's call reads its outputs: its Execute fails and
  // leaves them null, as any failed call does.
  for (const Options& mode : kBlockModes) {
    SCOPED_TRACE("stored procedure, " + Label(mode));
    pq.Exec("TRUNCATE " + c);
    DbxSession s(DbxConnOptions("kw_trust", mode));
    Command call(s.conn, "Dbx.StoredProcedure");
    call.Prepare(f);
    call.Describe(0, DBXParameterDirectionReturn, DBXTypeInt32);
    call.Describe(1, DBXParameterDirectionIn, DBXTypeInt32);
    std::string failure;
    for (int32_t v : {77, 0}) {
      ASSERT_EQ(api.DBXWritableRow_SetInt32(call.Handle(), 1, v), DBXErrNone);
      bool failed = false;
      try {
        call.Execute();
      } catch (const DbxError& e) {
        failure += e.Message;
        failed = true;
      }
      EXPECT_EQ(failed, v != 0);
      int32_t out = -1, isNull = -1;
      EXPECT_EQ(api.DBXRow_GetInt32(call.Handle(), 0, &out, &isNull), DBXErrNone);
      EXPECT_EQ(isNull, failed ? 1 : 0) << out;
      EXPECT_EQ(pq.Value("SELECT coalesce(string_agg(pid::text, ','), '') FROM " + c), v ? "" : "0");
    }
    EXPECT_NE(failure.find(violation), std::string::npos) << failure;
    EXPECT_EQ(failure.find(violation), failure.rfind(violation)) << failure;
    EXPECT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
  }
}

// A failed commit is its own reader's only: the reader that wrote hears it
// once (after its rows, or at its close), whether it holds the cursor
// session or reads whole beside another reader there; the other reader,
// read to its end or closed, ends well, and its statement's work is its
// own.
TEST(DbxReaders, OnlyTheReaderWhoseCommitFailedHearsIt) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const DeferredChild child(pq);
  const std::string violation = "violates foreign key constraint";
  for (const Options& mode : kBlockModes) {
    for (bool writerFirst : {true, false}) {
      for (bool writerReadToEnd : {true, false}) {
        SCOPED_TRACE(std::string(writerFirst ? "writer opened first, " : "writer opened second, ") +
                     (writerReadToEnd ? "read to its end, " : "closed, ") + Label(mode));
        pq.Exec("TRUNCATE " + child.Child);
        DbxSession s(DbxConnOptions("kw_trust", mode));
        Command other(s.conn), writing(s.conn);
        std::optional<Reader> o, w;
        const auto open = [&](Command& c, std::optional<Reader>& r, const std::string& sql) {
          c.Prepare(sql);
          if (auto got = c.Execute()) r.emplace(*got);
          ASSERT_TRUE(r && r->Next());
        };
        const std::string writer = "SELECT " + child.Writer + "(g) FROM generate_series(1, 300) g";
        const std::string plain = "SELECT g FROM generate_series(1, 300) g";
        if (writerFirst) open(writing, w, writer);
        open(other, o, plain);
        if (!writerFirst) open(writing, w, writer);
        std::string heard;
        if (writerReadToEnd) {
          const ReadOn rest = ReadToEnd(*w);
          EXPECT_EQ(rest.Rows, 299);
          heard = rest.Failure;
          EXPECT_EQ(api.DBXBase_Close(w->Handle()), DBXErrNone);
        } else {
          const DBXResult rc = api.DBXBase_Close(w->Handle());
          EXPECT_EQ(rc, DBXErrDriverException);
          heard = rc ? DbxLib().ErrorMessage(w->Handle(), rc) : "";
        }
        EXPECT_NE(heard.find(violation), std::string::npos) << heard;
        const ReadOn rest = ReadToEnd(*o);
        EXPECT_EQ(rest.Failure, "");
        EXPECT_EQ(rest.Rows, 299);
        EXPECT_EQ(api.DBXBase_Close(o->Handle()), DBXErrNone);
        EXPECT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
        EXPECT_EQ(pq.Value("SELECT count(*) FROM " + child.Child), "0");
      }
    }
  }
}

// Freeing the command of a reader whose commit failed (owed to it, or made
// by the release) answers the failure, its message on the connection and
// on the command handle closed; the command is freed all the same and
// Disconnect then succeeds. Freeing the connection with a failure owed
// answers it too, its message read through the connection handle closed.
// Nothing is committed.
TEST(DbxReaders, FreeingTheCommandOrConnectionAnswersItsReadersFailedCommit) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const DeferredChild child(pq);
  // 5 rows end with the first block: the failed commit is owed to the
  // reader; of 300, the release at the free commits.
  struct Case {
    const char* Name;
    int Rows, Read;
    Options Mode;
  } const cases[] = {{"end reached", 5, 5, kBlockModes[0]},
                     {"end reached, prepared", 5, 1, kBlockModes[1]},
                     {"end not reached", 300, 1, kBlockModes[0]},
                     {"end not reached, prepared", 300, 2, kBlockModes[1]}};
  for (const Case& k : cases) {
    for (bool freeConnection : {false, true}) {
      SCOPED_TRACE(std::string(k.Name) + (freeConnection ? ", connection freed" : ", command freed"));
      pq.Exec("TRUNCATE " + child.Child);
      DbxSession s(DbxConnOptions("kw_trust", k.Mode));
      DBXHandle cmd = nullptr, reader = nullptr;
      ASSERT_EQ(api.DBXConnection_CreateCommand(s.conn.Handle(), u"Dbx.SQL", &cmd), DBXErrNone);
      const std::u16string text =
          U16("SELECT " + child.Writer + "(g) FROM generate_series(1, " + std::to_string(k.Rows) + ") g");
      ASSERT_EQ(api.DBXCommand_ExecuteImmediate(cmd, text.c_str(), &reader), DBXErrNone);
      for (int i = 0; i < k.Read; ++i) ASSERT_EQ(api.DBXReader_Next(reader), DBXErrNone);
      // The message of a failed Close is read through the handle closed.
      if (freeConnection) {
        EXPECT_EQ(api.DBXBase_Close(s.conn.Handle()), DBXErrDriverException);
        const std::string failure = DbxLib().ErrorMessage(s.conn.Handle(), DBXErrDriverException);
        EXPECT_NE(failure.find("violates foreign key constraint"), std::string::npos) << failure;
        EXPECT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrInvalidHandle);
        EXPECT_EQ(api.DBXBase_Close(cmd), DBXErrNone);
      } else {
        EXPECT_EQ(api.DBXBase_Close(cmd), DBXErrDriverException);
        const std::string closed = DbxLib().ErrorMessage(cmd, DBXErrDriverException);
        EXPECT_NE(closed.find("violates foreign key constraint"), std::string::npos) << closed;
        EXPECT_EQ(api.DBXBase_Close(cmd), DBXErrInvalidHandle);
        const std::string failure = s.conn.LastMessage();
        EXPECT_NE(failure.find("violates foreign key constraint"), std::string::npos) << failure;
        EXPECT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
      }
      EXPECT_EQ(pq.Value("SELECT count(*) FROM " + child.Child), "0");
    }
  }
}

// A statement runs in the transaction open when it is executed, wherever
// it was prepared: prepared outside one and executed inside, it sees the
// transaction's own rows; prepared inside and executed after the commit
// or rollback, it reads on the cursor session.
TEST(DbxReaders, AStatementRunsInTheTransactionOpenWhenItIsExecuted) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("kw_rd_moved");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  for (const Options& mode : kBlockModes) {
    SCOPED_TRACE(Label(mode));
    pq.Exec("TRUNCATE " + t + "; INSERT INTO " + t + " VALUES (1)");
    DbxSession s(DbxConnOptions("kw_trust", mode));
    Command other(s.conn);
    const std::string mainPid = BackendPid(other);
    const auto count = [&](Command& cmd) {
      std::string got;
      try {
        auto r = cmd.Execute();
        got = r && r->Next() ? r->Get(0).Text + (r->Get(1).Text == mainPid ? " main" : " cursor session") : "none";
      } catch (const DbxError& e) {
        got = e.Message;
      }
      return got;
    };
    const std::string sql = "SELECT count(*), pg_backend_pid() FROM " + t;
    Command outside(s.conn);
    outside.Prepare(sql);
    EXPECT_EQ(count(outside), "1 cursor session");
    DBXHandle tx = s.conn.Begin();
    other.ExecuteImmediate("INSERT INTO " + t + " VALUES (2)");
    EXPECT_EQ(count(outside), "2 main");
    Command inside(s.conn);
    inside.Prepare(sql);
    EXPECT_EQ(count(inside), "2 main");
    s.conn.Rollback(tx);
    EXPECT_EQ(count(inside), "1 cursor session");
    EXPECT_EQ(count(outside), "1 cursor session");
    tx = s.conn.Begin();
    other.ExecuteImmediate("INSERT INTO " + t + " VALUES (3)");
    Command committed(s.conn);
    committed.Prepare(sql);
    EXPECT_EQ(count(committed), "2 main");
    s.conn.Commit(tx);
    EXPECT_EQ(count(committed), "2 cursor session");
  }
  pq.Exec("DROP TABLE " + t);
}

// A query whose common table expressions write cannot be declared as a
// cursor: with FetchAll off it runs on the connection's own session and is
// read whole, outside a transaction committed at once (while its reader is
// still open), inside one with that transaction.
TEST(DbxReaders, AQueryWhoseExpressionsWriteRunsOnTheOwnSessionAndIsReadWhole) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("kw_rd_cte");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  const std::string before = "100,5050";
  const struct {
    std::string Sql;
    int64_t Rows;
    std::string After;  // count and sum of the table
  } texts[] = {
      {"WITH g AS (DELETE FROM " + t + " WHERE x <= 10 RETURNING x) SELECT x, pg_backend_pid() FROM g", 10, "90,4995"},
      {"WITH g AS (INSERT INTO " + t +
           " SELECT generate_series(101, 150) RETURNING x) SELECT x, pg_backend_pid() FROM g",
       50, "150,11325"},
      {"with r as (select 81 as lo), g as (update " + t +
           " set x = -x where x >= (select lo from r) returning x) select x, pg_backend_pid() from g",
       20, "100,1430"},
  };
  const auto state = [&] { return pq.Value("SELECT count(*) || ',' || sum(x) FROM " + t); };
  for (const Options& mode : kBlockModes) {
    for (const char* end : {"", "commit", "rollback"}) {
      for (const auto& text : texts) {
        SCOPED_TRACE(text.Sql + ", " + (*end ? std::string("in a transaction, then ") + end + ", " : "") + Label(mode));
        pq.Exec("TRUNCATE " + t + "; INSERT INTO " + t + " SELECT generate_series(1, 100)");
        DbxSession s(DbxConnOptions("kw_trust", mode));
        Command cmd(s.conn), other(s.conn);
        const std::string mainPid = BackendPid(other);
        DBXHandle tx = *end ? s.conn.Begin() : nullptr;
        cmd.Prepare(text.Sql);
        auto r = cmd.Execute();
        ASSERT_TRUE(r && r->Next());
        EXPECT_EQ(r->Get(1).Text, mainPid);
        EXPECT_EQ(state(), *end ? before : text.After);
        const ReadOn rest = ReadToEnd(*r);
        EXPECT_EQ(rest.Failure, "");
        EXPECT_EQ(rest.Rows + 1, text.Rows);
        r->Close();
        if (tx && std::string(end) == "commit") s.conn.Commit(tx);
        if (tx && std::string(end) == "rollback") s.conn.Rollback(tx);
        EXPECT_EQ(state(), std::string(end) == "rollback" ? before : text.After);
      }
    }
  }
  pq.Exec("DROP TABLE " + t);
}

// A reader cut off by Disconnect, without a new connect: one that still
// needs its session fails with a message that says its rows went with it
// (or with its transaction, for a server cursor), and one whose whole rest
// another statement made it read ahead ends after its last row.
TEST(DbxReaders, AReaderCutOffByDisconnectFailsOrEndsWithTheRowsItKept) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  const std::string cursorEnded = "the result's cursor ended with its transaction",
                    sessionEnded = "the session that sent them was closed";
  for (const Options& mode : kBlockModes) {
    const bool prepared = mode.back().first == "Prepared";
    for (bool inTransaction : {false, true}) {
      for (const std::string sql :
           {"SELECT g FROM generate_series(1, 300) g", "(SELECT g FROM generate_series(1, 300) g)"}) {
        for (bool statementFirst : {false, true}) {
          SCOPED_TRACE(sql + (statementFirst ? ", a statement first" : "") +
                       (inTransaction ? ", in a transaction, " : ", ") + Label(mode));
          DbxSession s(DbxConnOptions("kw_trust", mode));
          Command reading(s.conn), other(s.conn);
          if (inTransaction) s.conn.Begin();
          reading.Prepare(sql);
          auto reader = reading.Execute();
          ASSERT_TRUE(reader && reader->Next());
          if (statementFirst) other.ExecuteImmediate("SELECT 1");
          ASSERT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
          const ReadOn rest = ReadToEnd(*reader);
          // Sent whole unless from a cursor (a plain SELECT) or a portal (in
          // a transaction with Prepared on).
          const bool onServer = sql[0] != '(' || (prepared && inTransaction);
          if (!onServer && statementFirst) {
            EXPECT_EQ(rest.Failure, "");
            EXPECT_EQ(rest.Rows, 299);
          } else {
            EXPECT_LT(rest.Rows, 299);
            EXPECT_NE(rest.Failure.find(onServer ? cursorEnded : sessionEnded), std::string::npos) << rest.Failure;
          }
        }
      }
    }
  }
}

namespace {

// A table t (x int) and a function w(v) that inserts v into it and returns
// v, failing (1/0) for v = 0, of this process's own.
struct Writes {
  explicit Writes(PqOracle& pq, const std::string& prefix) : Pq(pq), T(ProcessName(prefix)), W(T + "_w") {
    pq.Exec("DROP TABLE IF EXISTS " + T + "; CREATE TABLE " + T + " (x int)");
    pq.Exec("CREATE OR REPLACE FUNCTION " + W + "(v int) RETURNS int AS $$ INSERT INTO " + T +
            " VALUES (1 / v * v) RETURNING x $$ LANGUAGE sql VOLATILE");
  }
  ~Writes() {
    try {
      Pq.Exec("DROP FUNCTION IF EXISTS " + W + "; DROP TABLE IF EXISTS " + T);
    } catch (...) {}
  }
  // A SELECT over n rows that writes one row per row it returns and fails
  // at failAt (0: never).
  std::string Select(int n, int failAt = 0) const {
    return "SELECT " + W + "(CASE WHEN g = " + std::to_string(failAt) + " THEN 0 ELSE g END) FROM generate_series(1, " +
           std::to_string(n) + ") g";
  }
  std::string Committed() const { return Pq.Value("SELECT count(*) FROM " + T); }
  // The transactions (and subtransactions) the committed rows were written in.
  std::string Writers() const { return Pq.Value("SELECT count(DISTINCT xmin::text) FROM " + T); }
  PqOracle& Pq;
  std::string T, W;
};

}  // namespace

// Every option set gives a reader of a SELECT with every row, prepared or
// not, WITH HOLD or not, inside a transaction and outside one (a prepared
// command read through a WITH HOLD cursor gave no reader at all, though
// its statement ran), and its statement runs once: a WITH HOLD cursor
// declared outside a transaction is not run again when that transaction
// commits (the server runs a held cursor to its end then, from its start;
// inside the caller's transaction that is the server's to do).
TEST(DbxReaders, EveryOptionSetGivesAReaderWithEveryRow) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const Writes w(pq, "dbx_rd_every");
  for (bool prepared : {false, true})
    for (bool hold : {false, true})
      for (bool inTransaction : {false, true})
        for (bool immediate : {false, true}) {
          const Options mode = {{"FetchAll", "False"},
                                {"Prepared", prepared ? "True" : "False"},
                                {"CursorWithHold", hold ? "True" : "False"}};
          SCOPED_TRACE(Label(mode) + (inTransaction ? ", in a transaction" : "") +
                       (immediate ? ", ExecuteImmediate" : ", Prepare and Execute"));
          pq.Exec("TRUNCATE " + w.T);
          DbxSession s(DbxConnOptions("kw_trust", mode));
          Command cmd(s.conn);
          DBXHandle tx = inTransaction ? s.conn.Begin() : nullptr;
          std::optional<Reader> r;
          if (immediate) {
            if (auto got = cmd.ExecuteImmediate(w.Select(100))) r.emplace(*got);
          } else {
            cmd.Prepare(w.Select(100));
            if (auto got = cmd.Execute()) r.emplace(*got);
          }
          ASSERT_TRUE(r);
          const ReadOn rest = ReadToEnd(*r);
          EXPECT_EQ(rest.Failure, "");
          EXPECT_EQ(rest.Rows, 100);
          r->Close();
          if (tx) s.conn.Commit(tx);
          if (!(hold && inTransaction)) {
            EXPECT_EQ(w.Committed(), "100");
          }
        }
}

// Outside a transaction a reader's statement is its own: one that fails
// leaves none of its work committed (as with FetchAll on), whatever the
// reader was handed before the failure, and one that succeeds is committed
// whole once its reader has reported the end of its rows, in one
// transaction without a subtransaction per block. A reader opened beside
// another that holds the cursor session is no different.
TEST(DbxReaders, AFailedStatementLeavesNoneOfItsWorkAndAReaderIsToldOnlyWhatIsCommitted) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const Writes w(pq, "dbx_rd_part");
  for (const Options& mode : kBlockModes) {
    for (bool beside : {false, true}) {
      SCOPED_TRACE(Label(mode) + (beside ? ", beside another reader" : ""));
      DbxSession s(DbxConnOptions("kw_trust", mode));
      Command other(s.conn), cmd(s.conn);
      std::optional<Reader> first;
      if (beside) {
        if (auto got = other.ExecuteImmediate("SELECT g FROM generate_series(1, 300) g")) first.emplace(*got);
        ASSERT_TRUE(first && first->Next());
      }
      pq.Exec("TRUNCATE " + w.T);
      cmd.Prepare(w.Select(100, 60));
      auto failing = cmd.Execute();
      ASSERT_TRUE(failing);
      const ReadOn failed = ReadToEnd(*failing);
      EXPECT_NE(failed.Failure.find("division by zero"), std::string::npos) << failed.Failure;
      // Every row the server sent: a FETCH sends none of a block that
      // failed, a portal and a result sent whole the rows before the error.
      const bool prepared = mode.size() > 1;
      EXPECT_EQ(failed.Rows, prepared || beside ? 59 : 50);
      failing->Close();
      EXPECT_EQ(w.Committed(), "0");

      cmd.Prepare(w.Select(100));
      auto good = cmd.Execute();
      ASSERT_TRUE(good);
      int64_t rows = 0;
      while (rows < 50 && good->Next()) ++rows;
      const ReadOn rest = ReadToEnd(*good);
      EXPECT_EQ(rest.Failure, "");
      EXPECT_EQ(rows + rest.Rows, 100);
      EXPECT_EQ(w.Committed(), "100");
      EXPECT_EQ(w.Writers(), "1");
      if (first) {
        const ReadOn other = ReadToEnd(*first);
        EXPECT_EQ(other.Failure, "");
        EXPECT_EQ(other.Rows, 299);
      }
    }
  }
}

// Both sessions of a connection killed: the first statement that finds
// each gone fails, and the next connects it again. A reader opened on a new
// cursor session reads on while the connection's own session is connected
// again; its statement's work is committed once, whole, at its end.
TEST(DbxReaders, AReconnectOfOneSessionLeavesTheOtherAndItsReaderAlone) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const Writes w(pq, "dbx_rd_recon");
  for (const Options& block : kBlockModes) {
    SCOPED_TRACE(Label(block));
    pq.Exec("TRUNCATE " + w.T);
    const std::string app = ProcessName("kwrdrecon");
    Options mode = block;
    mode.emplace_back("ApplicationName", app);
    DbxSession s(DbxConnOptions("kw_trust", mode));
    Command first(s.conn), reading(s.conn), other(s.conn);
    auto warm = first.ExecuteImmediate("SELECT g FROM generate_series(1, 30) g");
    ASSERT_TRUE(warm);
    EXPECT_EQ(ReadToEnd(*warm).Rows, 30);
    pq.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + app + "'");
    for (int i = 0;
         i < 500 && pq.Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'") != "0";
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::optional<Reader> r;
    for (int attempt = 0; attempt < 2 && !r; ++attempt) {
      try {
        reading.Prepare(w.Select(300));
        if (auto got = reading.Execute()) r.emplace(*got);
      } catch (const DbxError&) {}
    }
    ASSERT_TRUE(r);
    int64_t rows = 0;
    while (rows < 25 && r->Next()) ++rows;
    // The connection's own session reconnects: its first statement fails.
    try {
      other.ExecuteImmediate("SELECT 1");
    } catch (const DbxError&) {}
    auto one = other.ExecuteImmediate("SELECT 1");
    ASSERT_TRUE(one && one->Next());
    EXPECT_EQ(w.Committed(), "0");
    const ReadOn rest = ReadToEnd(*r);
    EXPECT_EQ(rest.Failure, "");
    EXPECT_EQ(rows + rest.Rows, 300);
    EXPECT_EQ(w.Committed(), "300");
  }
}

// Every row before an error, then the error, on every road: a result sent
// whole, a portal, a cursor inside a transaction and on the cursor session
// (a FETCH that fails sends none of its block); read with nothing else
// running.
TEST(DbxReaders, EveryRowBeforeAnErrorThenTheError) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("dbx_rd_err");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (n int); INSERT INTO " + t +
          " SELECT generate_series(1, 300)");
  for (const Options& mode : kBlockModes)
    for (bool inTransaction : {false, true})
      for (const std::string& sql : {"(SELECT n, 1 / (200 - n) FROM " + t + ")", "SELECT n, 1 / (200 - n) FROM " + t}) {
        SCOPED_TRACE(sql.substr(0, 2) + ", " + Label(mode) + (inTransaction ? ", in a transaction" : ""));
        DbxSession s(DbxConnOptions("kw_trust", mode));
        Command cmd(s.conn);
        DBXHandle tx = inTransaction ? s.conn.Begin() : nullptr;
        cmd.Prepare(sql);
        auto r = cmd.Execute();
        ASSERT_TRUE(r);
        int64_t rows = 0;
        std::string failure;
        try {
          while (r->Next()) EXPECT_EQ(r->Get(0).Text, std::to_string(++rows));
        } catch (const DbxError& e) {
          failure = e.Message;
        }
        const bool cursor = sql[0] == 'S' && mode.size() == 1;
        EXPECT_EQ(rows, cursor ? 175 : 199);
        EXPECT_NE(failure.find("division by zero"), std::string::npos) << failure;
        // Asked again, it says so again: never the end of the rows.
        const ReadOn again = ReadToEnd(*r);
        EXPECT_EQ(again.Rows, 0);
        EXPECT_NE(again.Failure, "");
        if (tx) s.conn.Rollback(tx);
      }
  pq.Exec("DROP TABLE " + t);
}

// A WITH HOLD cursor opened outside a transaction lives as long as its
// session: a FETCH refused while a later transaction is aborted fails, and
// after that transaction's rollback the reader reads on to its last row.
TEST(DbxReaders, AHeldCursorReadsOnAfterARolledBackTransaction) {
  REQUIRE_PG_CLUSTER();
  for (const char* prepared : {"False", "True"}) {
    SCOPED_TRACE(std::string("Prepared=") + prepared);
    DbxSession s(
        DbxConnOptions("kw_trust", {{"FetchAll", "False"}, {"CursorWithHold", "True"}, {"Prepared", prepared}}));
    Command reading(s.conn), cmd(s.conn);
    reading.Prepare("SELECT g FROM generate_series(1, 300) g");
    auto r = reading.Execute();
    ASSERT_TRUE(r);
    int64_t rows = 0;
    while (rows < 25 && r->Next()) ++rows;
    DBXHandle tx = s.conn.Begin();
    EXPECT_THROW(cmd.ExecuteImmediate("SELECT 1/0"), DbxError);
    const ReadOn aborted = ReadToEnd(*r);
    EXPECT_EQ(aborted.Rows, 0);
    EXPECT_NE(aborted.Failure.find("current transaction is aborted"), std::string::npos) << aborted.Failure;
    s.conn.Rollback(tx);
    int64_t next = rows;
    std::string failure;
    try {
      while (r->Next()) EXPECT_EQ(r->Get(0).Text, std::to_string(++next));
    } catch (const DbxError& e) {
      failure = e.Message;
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(next, 300);
  }
}

// A Next refused inside a trace callback (it would fetch while the
// connection reads another statement's answer) leaves the reader where it
// was: after that statement, the reader goes on with its next row.
TEST(DbxReaders, ANextRefusedInsideACallbackLeavesTheReaderWhereItWas) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  for (const Options& mode : kBlockModes) {
    SCOPED_TRACE(Label(mode));
    DbxSession s(DbxConnOptions("kw_trust", mode));
    Command reading(s.conn), other(s.conn);
    DBXHandle tx = s.conn.Begin();
    reading.Prepare("SELECT g FROM generate_series(1, 200) g");
    auto r = reading.Execute();
    ASSERT_TRUE(r && r->Next());
    int64_t rows = 1;
    DBXResult refused = DBXErrNone;
    std::string message;
    s.conn.EnableTrace();
    s.conn.SetTraceSink([&](const TraceEvent& e) {
      if (e.Text.rfind("Notice:", 0) != 0 || refused != DBXErrNone) return;
      for (;;) {
        const DBXResult rc = api.DBXReader_Next(r->Handle());
        if (rc != DBXErrNone) {
          refused = rc;
          message = DbxLib().ErrorMessage(r->Handle(), rc);
          return;
        }
        ++rows;
      }
    });
    other.ExecuteImmediate("DO $$BEGIN RAISE NOTICE 'now'; END$$");
    s.conn.SetTraceSink({});
    EXPECT_EQ(refused, DBXErrDriverException);
    EXPECT_NE(message.find("notice or notification handler"), std::string::npos) << message;
    EXPECT_EQ(rows, 25);
    const ReadOn rest = ReadToEnd(*r);
    EXPECT_EQ(rest.Failure, "");
    EXPECT_EQ(rows + rest.Rows, 200);
    s.conn.Commit(tx);
  }
}

// With SkipTransError a failed statement is undone alone, but a reader's
// fetch that fails later fails the transaction, which takes no savepoint
// then: a COMMIT or ROLLBACK as SQL text ends it (the server rolls it
// back; the COMMIT fails saying nothing was committed), and the statements
// after it commit on their own.
TEST(DbxReaders, ATransactionAReaderFailedEndsWithSqlTextUnderSkipTransError) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("dbx_rd_skip");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  for (const char* prepared : {"False", "True"})
    for (const char* end : {"COMMIT", "ROLLBACK"}) {
      SCOPED_TRACE(std::string(end) + ", Prepared=" + prepared);
      pq.Exec("TRUNCATE " + t);
      DbxSession s(
          DbxConnOptions("kw_trust", {{"FetchAll", "False"}, {"SkipTransError", "True"}, {"Prepared", prepared}}));
      Command reading(s.conn), cmd(s.conn);
      s.conn.Begin();
      cmd.ExecuteImmediate("INSERT INTO " + t + " VALUES (1)");
      reading.Prepare("SELECT 1 / (30 - g) FROM generate_series(1, 100) g");
      auto r = reading.Execute();
      ASSERT_TRUE(r);
      EXPECT_NE(ReadToEnd(*r).Failure.find("division by zero"), std::string::npos);
      std::string ended;
      try {
        cmd.ExecuteImmediate(end);
      } catch (const DbxError& e) {
        ended = e.Message;
      }
      if (std::string(end) == "COMMIT") {
        EXPECT_NE(ended.find("nothing of it was committed"), std::string::npos) << ended;
      } else {
        EXPECT_EQ(ended, "");
      }
      EXPECT_NO_THROW(cmd.ExecuteImmediate("INSERT INTO " + t + " VALUES (2)"));
      EXPECT_EQ(pq.Value("SELECT string_agg(x::text, ',') FROM " + t), "2");
    }
  pq.Exec("DROP TABLE " + t);
}

// A reader whose cursor session went away fails; closed after a reader on a
// new cursor session opened, it closes nothing there (the new session may
// hold a cursor of the same name), and that reader reads every row.
TEST(DbxReaders, AReaderOfAGoneCursorSessionClosesNothingOfTheNewOne) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  for (const Options& block : kBlockModes) {
    SCOPED_TRACE(Label(block));
    const std::string app = ProcessName("kwrdgone");
    Options mode = block;
    mode.emplace_back("ApplicationName", app);
    DbxSession s(DbxConnOptions("kw_trust", mode));
    Command first(s.conn), second(s.conn), own(s.conn);
    const std::string mainPid = BackendPid(own);
    first.Prepare("SELECT g FROM generate_series(1, 100) g");
    auto a = first.Execute();
    ASSERT_TRUE(a && a->Next());
    pq.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + app +
            "' AND pid <> " + mainPid);
    const ReadOn gone = ReadToEnd(*a);
    EXPECT_NE(gone.Failure, "");
    std::optional<Reader> b;
    for (int attempt = 0; attempt < 2 && !b; ++attempt) {
      try {
        second.Prepare("SELECT g FROM generate_series(1, 100) g");
        if (auto got = second.Execute()) b.emplace(*got);
      } catch (const DbxError&) {}
    }
    ASSERT_TRUE(b && b->Next());
    a->Close();
    const ReadOn rest = ReadToEnd(*b);
    EXPECT_EQ(rest.Failure, "");
    EXPECT_EQ(rest.Rows, 99);
  }
}

// A statement that fails in the first rows its reader opens with: the
// reader gives them, then the failure; under SkipTransError the statement
// alone is undone and the transaction goes on. The command carries nothing
// of that failure into its next statement, on whichever session that runs.
TEST(DbxReaders, AFailedOpeningLeavesNothingForTheCommandsNextStatement) {
  REQUIRE_PG_CLUSTER();
  for (const char* skip : {"False", "True"})
    for (bool inside : {true, false}) {
      SCOPED_TRACE(std::string("SkipTransError=") + skip + (inside ? ", inside a transaction" : ""));
      DbxSession s(DbxConnOptions("kw_trust", {{"FetchAll", "False"}, {"Prepared", "True"}, {"SkipTransError", skip}}));
      Command cmd(s.conn);
      DBXHandle tx = inside ? s.conn.Begin() : nullptr;
      cmd.Prepare("SELECT 1 / (7 - g) FROM generate_series(1, 12) g");
      ReadOn failed;
      try {
        if (auto r = cmd.Execute()) failed = ReadToEnd(*r);
      } catch (const DbxError& e) {
        failed.Failure = e.Message;
      }
      EXPECT_EQ(failed.Rows, 6);
      EXPECT_NE(failed.Failure.find("division by zero"), std::string::npos) << failed.Failure;
      if (tx && skip == std::string("True")) {
        EXPECT_NO_THROW(cmd.ExecuteImmediate("SELECT 1"));
      }
      if (tx) s.conn.Rollback(tx);
      auto next = cmd.ExecuteImmediate("SELECT g FROM generate_series(1, 40) g");
      ASSERT_TRUE(next);
      const ReadOn rest = ReadToEnd(*next);
      EXPECT_EQ(rest.Failure, "");
      EXPECT_EQ(rest.Rows, 40);
    }
}

// A prepared command given another text describes its result anew, whether
// its last run ended well, failed, or its reader is still open (that reader
// reads on or fails, never with the new text's columns): the columns are
// the new text's.
TEST(DbxReaders, APreparedCommandGivenAnotherTextReadsTheNewTextsColumns) {
  REQUIRE_PG_CLUSTER();
  enum Before { Ended, Failed, StillOpen };
  const char* const names[] = {"after its reader ended", "after a failed run", "while its reader is open"};
  for (const Options& mode : {Options{{"Prepared", "True"}}, kBlockModes[1]})
    for (Before before : {Ended, Failed, StillOpen}) {
      SCOPED_TRACE(Label(mode) + ", " + names[before]);
      DbxSession s(DbxConnOptions("kw_trust", mode));
      Command cmd(s.conn);
      cmd.Prepare("SELECT g FROM generate_series(1, 30) g");
      auto first = cmd.Execute();
      ASSERT_TRUE(first && first->Next());
      if (before != StillOpen) {
        EXPECT_EQ(ReadToEnd(*first).Rows, 29);
      }
      if (before == Failed) {
        EXPECT_THROW(cmd.ExecuteImmediate("SELECT 1 / (g - 1) FROM generate_series(1, 30) g"), DbxError);
      }
      const std::string text = "SELECT 'row ' || g AS t, g * 2 AS n FROM generate_series(1, 3) g";
      if (before == StillOpen) {
        cmd.Prepare(text);
        const ReadOn rest = ReadToEnd(*first);
        EXPECT_TRUE(rest.Rows == 29 || !rest.Failure.empty()) << rest.Rows << " rows, " << rest.Failure;
      }
      auto next = before == StillOpen ? cmd.Execute() : cmd.ExecuteImmediate(text);
      ASSERT_TRUE(next);
      std::vector<std::string> got;
      while (next->Next()) got.push_back(next->Get(0).Text + "/" + next->Get(1).Text);
      EXPECT_EQ(got, (std::vector<std::string>{"row 1/2", "row 2/4", "row 3/6"}));
    }
}

// A prepare that failed leaves the command as it found it: its next
// statement run at once goes the road a fresh command's goes, and gives the
// same rows before the same failure.
TEST(DbxReaders, AFailedPrepareLeavesTheCommandAsItWas) {
  REQUIRE_PG_CLUSTER();
  const std::string failing = "SELECT 1 / (6 - g) FROM generate_series(1, 30) g";
  const auto outcome = [&](Command& cmd) {
    ReadOn got;
    try {
      if (auto r = cmd.ExecuteImmediate(failing)) got = ReadToEnd(*r);
    } catch (const DbxError& e) {
      got.Failure = "at execution: " + e.Message;
    }
    return std::to_string(got.Rows) + " rows, " + got.Failure;
  };
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "inside a transaction" : "outside a transaction");
    DbxSession s(DbxConnOptions("kw_trust", kBlockModes[1]));
    Command fresh(s.conn), refused(s.conn);
    DBXHandle tx = inside ? s.conn.Begin() : nullptr;
    const std::string want = outcome(fresh);
    if (tx) s.conn.Rollback(tx);
    EXPECT_THROW(refused.Prepare("SELEC 1"), DbxError);
    tx = inside ? s.conn.Begin() : nullptr;
    EXPECT_EQ(outcome(refused), want);
    if (tx) s.conn.Rollback(tx);
  }
}

// A cursor-session reader whose session ends inside one of its exchanges
// (the statement ends its own backend while it is planned, in its first
// FETCH, in a later one, at its COMMIT; or the idle session was ended
// before its BEGIN): the reader fails naming the loss, and nothing else
// goes with it. The connection's own session keeps its backend, its
// temporary table and a reader reading there; nothing is sent again (a
// sequence the statement calls moves once per row it ran); the next reader
// gets a new cursor session.
TEST(DbxReaders, ACursorSessionLostInsideAnExchangeTakesNothingElseWithIt) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string p = ProcessName("dbx_rd_loss"), seq = p + "_s", f = p + "_f", planned = p + "_p", t = p + "_t",
                    trig = p + "_tr";
  pq.Exec("DROP TABLE IF EXISTS " + t + "; DROP SEQUENCE IF EXISTS " + seq + "; CREATE SEQUENCE " + seq +
          "; CREATE TABLE " + t + " (v int)");
  // f(g, at) moves the sequence, writes g, and ends its own backend at
  // g = at; a row written with a negative value ends it at COMMIT.
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(g int, at int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN PERFORM nextval('" + seq + "'); INSERT INTO " + t +
          " VALUES (CASE WHEN at < 0 THEN -g ELSE g END); IF g = at THEN PERFORM " +
          "pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(10); END IF; RETURN g; END $$");
  pq.Exec("CREATE OR REPLACE FUNCTION " + trig +
          "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.v < 0 THEN PERFORM "
          "pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(10); END IF; RETURN NULL; END $$");
  pq.Exec("CREATE CONSTRAINT TRIGGER " + trig + " AFTER INSERT ON " + t +
          " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + trig + "()");
  // Folded into a constant when the statement is planned.
  pq.Exec("CREATE OR REPLACE FUNCTION " + planned +
          "() RETURNS boolean IMMUTABLE LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); "
          "PERFORM pg_sleep(10); RETURN true; END $$");
  const auto select = [&](int n, int at) {
    return "SELECT " + f + "(g, " + std::to_string(at) + ") FROM generate_series(1, " + std::to_string(n) + ") g";
  };
  const struct {
    const char* Where;
    std::string Sql;
    int Ran;  // the rows the statement ran (the sequence's moves)
    bool KillIdleFirst = false;
  } losses[] = {
      {"while it is planned", "SELECT g FROM generate_series(1, 100) g WHERE " + planned + "()", 0},
      {"in its first FETCH", select(100, 1), 1},
      {"in a later FETCH", select(100, 40), 40},
      {"at its COMMIT", select(5, -1), 5},
      {"before its BEGIN", select(100, 0), 0, true},
  };
  for (const Options& block : kBlockModes) {
    for (const auto& loss : losses) {
      SCOPED_TRACE(std::string(loss.Where) + ", " + Label(block));
      pq.Exec("TRUNCATE " + t + "; SELECT setval('" + seq + "', 1, false)");
      const std::string app = ProcessName("kwrdloss");
      Options mode = block;
      mode.emplace_back("ApplicationName", app);
      DbxSession s(DbxConnOptions("kw_trust", mode));
      Command own(s.conn), first(s.conn), second(s.conn), lost(s.conn);
      const std::string pid = OwnBackendPid(own);
      own.ExecuteImmediate("CREATE TEMP TABLE kw_mine (x int); INSERT INTO kw_mine VALUES (7)");
      // R1 holds the cursor session while R2 opens: R2 reads on the
      // connection's own session; R1 then gives the cursor session back.
      first.Prepare("SELECT g FROM generate_series(1, 100) g");
      auto r1 = first.Execute();
      ASSERT_TRUE(r1 && r1->Next());
      second.Prepare("SELECT g FROM generate_series(1, 300000) g");
      auto r2 = second.Execute();
      ASSERT_TRUE(r2);
      int64_t rows2 = 0;
      while (rows2 < 25 && r2->Next()) ++rows2;
      r1->Close();
      if (loss.KillIdleFirst) {
        auto warm = first.ExecuteImmediate("SELECT g FROM generate_series(1, 3) g");
        ASSERT_TRUE(warm);
        EXPECT_EQ(ReadToEnd(*warm).Rows, 3);
        warm->Close();
        pq.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + app +
                "' AND pid <> " + pid);
        for (int i = 0; i < 500 && pq.Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app +
                                            "' AND pid <> " + pid) != "0";
             ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ReadOn r3;
      try {
        lost.Prepare(loss.Sql);
        if (auto r = lost.Execute()) r3 = ReadToEnd(*r);
      } catch (const DbxError& e) {
        r3.Failure = e.Message;
      }
      EXPECT_TRUE(r3.Failure.find("terminating connection") != std::string::npos ||
                  r3.Failure.find("closed the connection") != std::string::npos)
          << r3.Failure;
      EXPECT_EQ(pq.Value("SELECT last_value - 1 + is_called::int FROM " + seq), std::to_string(loss.Ran));
      EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "0");
      // The connection's own session, its temporary table and its reader.
      EXPECT_EQ(OwnBackendPid(own), pid);
      auto mine = own.ExecuteImmediate("TABLE kw_mine");
      ASSERT_TRUE(mine && mine->Next());
      EXPECT_EQ(mine->Get(0).Text, "7");
      const ReadOn rest2 = ReadToEnd(*r2);
      EXPECT_EQ(rest2.Failure, "");
      EXPECT_EQ(rows2 + rest2.Rows, 300000);
      // A new cursor session for the next reader.
      auto next = lost.ExecuteImmediate("SELECT g FROM generate_series(1, 100) g");
      ASSERT_TRUE(next);
      const ReadOn all = ReadToEnd(*next);
      EXPECT_EQ(all.Failure, "");
      EXPECT_EQ(all.Rows, 100);
    }
  }
  pq.Exec("DROP TABLE " + t + "; DROP FUNCTION " + f + "; DROP FUNCTION " + trig + "; DROP FUNCTION " + planned +
          "; DROP SEQUENCE " + seq);
}

// The session ends while the rest of a reader's rows is taken into its
// memory so that another statement can run (the statement ends its own
// backend at row 200 of 300): the reader gives every row before, then the
// loss; the other statement fails naming the lost connection, not a fault
// of the stream; the next statement connects again.
TEST(DbxReaders, ASessionLostWhileARestIsKeptFailsTheOtherStatementNamingTheLoss) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string f = ProcessName("dbx_rd_keeplost");
  pq.Exec("CREATE OR REPLACE FUNCTION " + f +
          "(g int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN IF g = 200 THEN PERFORM "
          "pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(10); END IF; RETURN g; END $$");
  for (const Options& mode : kBlockModes) {
    SCOPED_TRACE(Label(mode));
    DbxSession s(DbxConnOptions("kw_trust", mode));
    Command reading(s.conn), other(s.conn);
    auto r = reading.ExecuteImmediate("(SELECT " + f + "(g) FROM generate_series(1, 300) g)");
    ASSERT_TRUE(r);
    int64_t rows = 0;
    while (rows < 25 && r->Next()) ++rows;
    std::string failure;
    try {
      other.ExecuteImmediate("VALUES (1)");
    } catch (const DbxError& e) {
      failure = e.Message;
    }
    EXPECT_EQ(failure.find("Protocol violation"), std::string::npos) << failure;
    EXPECT_TRUE(failure.find("Not connected") != std::string::npos ||
                failure.find("terminating connection") != std::string::npos)
        << failure;
    const ReadOn rest = ReadToEnd(*r);
    EXPECT_EQ(rows + rest.Rows, 199);
    EXPECT_NE(rest.Failure, "");
    auto again = other.ExecuteImmediate("VALUES (2)");
    ASSERT_TRUE(again && again->Next());
    EXPECT_EQ(again->Get(0).Text, "2");
  }
  pq.Exec("DROP FUNCTION " + f);
}

namespace {

// A function of this process's own that returns g, ending its own backend
// at g = at (the sleep lets the interrupt land inside the call) or
// dividing by zero at g = -at.
struct SelfEnding {
  explicit SelfEnding(PqOracle& pq) : Pq(pq) {
    pq.Exec("CREATE OR REPLACE FUNCTION " + F +
            "(g int, at int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN IF g = at THEN PERFORM "
            "pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(10); END IF; RETURN g / CASE WHEN g = -at "
            "THEN 0 ELSE 1 END; END $$");
  }
  ~SelfEnding() {
    try {
      Pq.Exec("DROP FUNCTION " + F);
    } catch (...) {}
  }
  // A text over n rows that ends its backend at row at (divides by zero at
  // -at); parenthesised, it is no plain SELECT and comes whole on the
  // connection's own session.
  std::string Select(int n, int at, bool whole = false) const {
    const std::string sql =
        "SELECT " + F + "(g, " + std::to_string(at) + ") FROM generate_series(1, " + std::to_string(n) + ") g";
    return whole ? "(" + sql + ")" : sql;
  }
  PqOracle& Pq;
  const std::string F = ProcessName("dbx_rd_selfend");
};

}  // namespace

// A failure read on a session that is gone since, handed on only after the
// rows before it (the statement ended its own backend; a later statement
// found the session gone and connected again), is that session's: the
// connection's current session, and the transaction open there, stay. (The
// reader's failure went through the error hook as a failure of the current
// session, which closed it and lost its transaction.)
TEST(DbxReaders, AFailureOfASessionSinceReplacedLeavesTheCurrentOneAlone) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const SelfEnding f(pq);
  const std::string t = ProcessName("dbx_rd_stale");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  for (const Options& mode : kBlockModes) {
    SCOPED_TRACE(Label(mode));
    pq.Exec("TRUNCATE " + t);
    DbxSession s(DbxConnOptions("kw_trust", mode));
    Command reading(s.conn), other(s.conn);
    reading.Prepare(f.Select(10, 10, true));
    auto r = reading.Execute();
    ASSERT_TRUE(r && r->Next());
    // The session went with the reader's first block: the next statement
    // connects again.
    const std::string pid = OwnBackendPid(other);
    ASSERT_NE(pid, "");
    DBXHandle tx = s.conn.Begin();
    other.ExecuteImmediate("INSERT INTO " + t + " VALUES (1)");
    const ReadOn rest = ReadToEnd(*r);
    EXPECT_EQ(rest.Rows, 8);
    EXPECT_NE(rest.Failure.find("terminating connection"), std::string::npos) << rest.Failure;
    EXPECT_EQ(OwnBackendPid(other), pid);
    EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrNone) << s.conn.LastMessage();
    EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "1");
  }
  pq.Exec("DROP TABLE " + t);
}

// Under SkipTransError a statement runs inside a savepoint of its own. One
// that ends its own backend after the first rows of its reader's first
// block (a portal gives them) opens its reader all the same: the reader
// gives those rows, then the failure; the transaction is lost with its
// session, and a rollback ends it. (The opening failed naming the lost
// transaction, its rows dropped, as the release of the savepoint found the
// session gone.)
TEST(DbxReaders, UnderSkipTransErrorAStatementThatEndsItsSessionGivesItsRowsFirst) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const SelfEnding f(pq);
  DbxSession s(DbxConnOptions("kw_trust", {{"FetchAll", "False"}, {"Prepared", "True"}, {"SkipTransError", "True"}}));
  Command reading(s.conn), other(s.conn);
  DBXHandle tx = s.conn.Begin();
  reading.Prepare(f.Select(100, 15));
  std::optional<Reader> r;
  std::string opening;
  try {
    if (auto got = reading.Execute()) r.emplace(*got);
  } catch (const DbxError& e) {
    opening = e.Message;
  }
  ASSERT_TRUE(r) << opening;
  const ReadOn rest = ReadToEnd(*r);
  EXPECT_EQ(rest.Rows, 14);
  EXPECT_NE(rest.Failure.find("terminating connection"), std::string::npos) << rest.Failure;
  std::string lost;
  try {
    other.ExecuteImmediate("VALUES (1)");
  } catch (const DbxError& e) {
    lost = e.Message;
  }
  EXPECT_NE(lost.find("lost"), std::string::npos) << lost;
  s.conn.Rollback(tx);
  auto one = other.ExecuteImmediate("VALUES (2)");
  ASSERT_TRUE(one && one->Next());
}

// A reader whose cursor ended with its transaction (a WITH HOLD cursor
// whose transaction rolled back) repeats that failure at every later call
// without asking the server again: killed from outside meanwhile, the
// session is found gone by the next statement, not by the reader. (The
// reader asked the server at each call whether its cursor was still open,
// and so told the session's end instead of its own failure, and connected
// the session again behind the statement that followed.)
TEST(DbxReaders, AReaderWhoseCursorEndedRepeatsItsFailureWithoutAskingTheServer) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string app = ProcessName("kwrdrepeat");
  DbxSession s(
      DbxConnOptions("kw_trust", {{"FetchAll", "False"}, {"CursorWithHold", "True"}, {"ApplicationName", app}}));
  Command reading(s.conn), other(s.conn);
  DBXHandle tx = s.conn.Begin();
  auto r = reading.ExecuteImmediate("SELECT g FROM generate_series(1, 100) g");
  ASSERT_TRUE(r);
  s.conn.Rollback(tx);
  const ReadOn first = ReadToEnd(*r);
  EXPECT_EQ(first.Rows, 25);
  EXPECT_NE(first.Failure.find("cursor ended with its transaction"), std::string::npos) << first.Failure;
  pq.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + app + "'");
  for (int i = 0;
       i < 500 && pq.Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'") != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const ReadOn again = ReadToEnd(*r);
  EXPECT_EQ(again.Rows, 0);
  EXPECT_EQ(again.Failure, first.Failure);
  EXPECT_THROW(other.ExecuteImmediate("VALUES (1)"), DbxError);
  auto one = other.ExecuteImmediate("VALUES (2)");
  ASSERT_TRUE(one && one->Next());
}

// Closed before it handed on the failure its rows ended with, a reader
// tells it: its statement's, whether the rest of its rows is still
// arriving (the close reads it), was read ahead because another statement
// ran, or came with a portal's last block, also once the session that
// sent them was closed or replaced; then the reader is closed. Read on
// instead, it gives its rows, then that failure (never another). (A failure
// read ahead, or kept by a statement whose session went, was dropped: the
// close answered success, and the reader ended with the cursor's end
// instead of its statement's failure.)
TEST(DbxReaders, AReaderClosedEarlyTellsTheFailureItsRowsEndedWith) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  enum Then { Nothing, Disconnect, DisconnectAndReconnect };
  const char* const names[] = {"", ", Disconnect", ", Disconnect and a reconnect"};
  // Whole: 30 rows, the 31st fails (a first block of 25 read as it opens,
  // the rest still arriving unless another statement ran); a portal in a
  // transaction: 14, in its first block.
  const struct {
    const char* Sql;
    bool InTransaction;
    bool AnotherStatement;
    int Rows;
  } texts[] = {{"(SELECT 1 / (31 - g) FROM generate_series(1, 100) g)", false, false, 30},
               {"(SELECT 1 / (31 - g) FROM generate_series(1, 100) g)", false, true, 30},
               {"SELECT 1 / (15 - g) FROM generate_series(1, 100) g", true, false, 14}};
  for (const auto& text : texts)
    for (Then then : {Nothing, Disconnect, DisconnectAndReconnect})
      for (bool readOn : {false, true}) {
        // Without another statement the rest of a whole result goes with
        // its session.
        if (then != Nothing && !text.InTransaction && !text.AnotherStatement) continue;
        SCOPED_TRACE(std::string(text.Sql) + (text.AnotherStatement ? ", another statement" : "") + names[then] +
                     (readOn ? ", read on" : ", closed"));
        DbxSession s(DbxConnOptions("kw_trust", kBlockModes[1]));
        Command reading(s.conn), other(s.conn);
        if (text.InTransaction) s.conn.Begin();
        reading.Prepare(text.Sql);
        auto r = reading.Execute();
        ASSERT_TRUE(r && r->Next());
        if (text.AnotherStatement) other.ExecuteImmediate("VALUES (1)");
        if (then != Nothing) {
          ASSERT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
        }
        if (then == DisconnectAndReconnect) {
          auto one = other.ExecuteImmediate("VALUES (1)");
          ASSERT_TRUE(one && one->Next());
        }
        std::string failure;
        if (readOn) {
          const ReadOn rest = ReadToEnd(*r);
          EXPECT_EQ(rest.Rows, text.Rows - 1);
          failure = rest.Failure;
          EXPECT_EQ(api.DBXBase_Close(r->Handle()), DBXErrNone);
        } else {
          const DBXResult rc = api.DBXBase_Close(r->Handle());
          EXPECT_EQ(rc, DBXErrDriverException);
          failure = rc ? DbxLib().ErrorMessage(r->Handle(), rc) : "";
          EXPECT_EQ(api.DBXBase_Close(r->Handle()), DBXErrInvalidHandle);
        }
        EXPECT_NE(failure.find("division by zero"), std::string::npos) << failure;
      }
}

// A reader that met its session's end with its first rows (its statement
// ended its own backend) leaves the connection to connect again at its
// next call: a BeginTransaction or a Prepare as much as a statement, while
// the reader still gives its rows, then that failure. (Those two failed
// with 'The connection to the server is closed': only a statement's run
// was taken as the time to connect again.)
TEST(DbxReaders, ACallAfterAReaderMetItsSessionsEndConnectsAgain) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const SelfEnding f(pq);
  for (const char* call : {"BeginTransaction", "Prepare"}) {
    for (const Options& mode : kBlockModes) {
      SCOPED_TRACE(std::string(call) + ", " + Label(mode));
      DbxSession s(DbxConnOptions("kw_trust", mode));
      Command reading(s.conn), other(s.conn);
      reading.Prepare(f.Select(100, 5, true));
      auto r = reading.Execute();
      ASSERT_TRUE(r && r->Next());
      if (std::string(call) == "BeginTransaction") {
        DBXHandle tx = nullptr;
        EXPECT_EQ(api.DBXConnection_BeginTransaction(s.conn.Handle(), &tx, 0), DBXErrNone) << s.conn.LastMessage();
        EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrNone) << s.conn.LastMessage();
      } else {
        EXPECT_EQ(api.DBXCommand_Prepare(other.Handle(), u"VALUES (3)", 0), DBXErrNone)
            << DbxLib().ErrorMessage(other.Handle(), DBXErrDriverException);
      }
      const ReadOn rest = ReadToEnd(*r);
      EXPECT_EQ(rest.Rows, 3);
      EXPECT_NE(rest.Failure.find("terminating connection"), std::string::npos) << rest.Failure;
    }
  }
}

// A FETCH that fails because the cursor's own query failed (a division by
// zero in its second block) is the reader's failure, repeated: after
// ROLLBACK TO SAVEPOINT brought the transaction back, the reader fails
// again without sending anything, and the transaction commits. A FETCH the
// server refused because the transaction had failed already is asked again
// later (a WITH HOLD cursor reads on after the rollback). (The reader's
// later call asked the server, which still listed the cursor, and sent
// its FETCH, which the server refused: 'cannot be run' failed the
// transaction, whose commit then committed nothing.)
TEST(DbxReaders, AFetchWhoseQueryFailedIsNotSentAgainAfterASavepointsRollback) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string t = ProcessName("dbx_rd_failedfetch");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  for (const char* hold : {"False", "True"}) {
    SCOPED_TRACE(std::string("CursorWithHold=") + hold);
    pq.Exec("TRUNCATE " + t);
    DbxSession s(DbxConnOptions("kw_trust", {{"FetchAll", "False"}, {"CursorWithHold", hold}}));
    Command reading(s.conn), cmd(s.conn);
    DBXHandle tx = s.conn.Begin();
    auto r = reading.ExecuteImmediate("SELECT 1 / (30 - g) FROM generate_series(1, 100) g");
    ASSERT_TRUE(r);
    cmd.ExecuteImmediate("SAVEPOINT s");
    const ReadOn failed = ReadToEnd(*r);
    EXPECT_EQ(failed.Rows, 25);
    EXPECT_NE(failed.Failure.find("division by zero"), std::string::npos) << failed.Failure;
    cmd.ExecuteImmediate("ROLLBACK TO SAVEPOINT s");
    cmd.ExecuteImmediate("INSERT INTO " + t + " VALUES (1)");
    const ReadOn again = ReadToEnd(*r);
    EXPECT_EQ(again.Rows, 0);
    EXPECT_EQ(again.Failure, failed.Failure);
    EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrNone) << s.conn.LastMessage();
    EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "1");
  }
  pq.Exec("DROP TABLE " + t);
}

// A stream's statement whose commit (its own, outside a transaction) ends
// the session after its rows were sent. A reader of a transaction that
// ended is closed, which sends nothing and so reads nothing of the stream;
// the next statement takes the stream's rest into its reader's memory and
// meets the loss: it fails naming it. The reader gives every row, then the
// commit's failure (nothing was committed). (The close took the rest
// before, and the statement ran on a new session, unlike one that follows
// no such close.)
TEST(DbxReaders, ACommitThatEndsTheSessionAfterAStreamsRowsFailsItsReader) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("dbx_rd_commitend"), trigger = t + "_f";
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int); CREATE OR REPLACE FUNCTION " + trigger +
          "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); "
          "PERFORM pg_sleep(10); RETURN NULL; END $$; CREATE CONSTRAINT TRIGGER " +
          trigger + " AFTER INSERT ON " + t + " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " +
          trigger + "()");
  for (const Options& mode : kBlockModes) {
    SCOPED_TRACE(Label(mode));
    DbxSession s(DbxConnOptions("kw_trust", mode));
    Command earlier(s.conn), holder(s.conn), reading(s.conn), other(s.conn);
    DBXHandle tx = s.conn.Begin();
    auto before = earlier.ExecuteImmediate("SELECT g FROM generate_series(1, 100) g");
    ASSERT_TRUE(before && before->Next());
    s.conn.Commit(tx);
    auto held = holder.ExecuteImmediate("SELECT g FROM generate_series(1, 100) g");
    ASSERT_TRUE(held && held->Next());
    auto r = reading.ExecuteImmediate("WITH w AS (INSERT INTO " + t +
                                      " VALUES (1) RETURNING x) SELECT g FROM w, generate_series(1, 41) g");
    ASSERT_TRUE(r);
    int64_t rows = 0;
    while (rows < 10 && r->Next()) ++rows;
    std::string outcome = "ok";
    before->Close();
    try {
      other.ExecuteImmediate("SET DateStyle = 'SQL, MDY'");
    } catch (const DbxError& e) {
      outcome = e.Message;
    }
    const ReadOn rest = ReadToEnd(*r);
    EXPECT_EQ(rows + rest.Rows, 41) << outcome;
    EXPECT_NE(rest.Failure, "") << outcome;
    EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "0");
    EXPECT_NE(outcome.find("Not connected"), std::string::npos) << outcome;
    auto again = other.ExecuteImmediate("VALUES (2)");
    ASSERT_TRUE(again && again->Next());
  }
  pq.Exec("DROP TABLE " + t + "; DROP FUNCTION " + trigger + "()");
}

// What ended a reader's rows is what its message names: a top-level CLOSE
// ALL inside the transaction that is still open, a ROLLBACK TO SAVEPOINT
// to before it (the transaction still open), the transaction's end, or
// the loss of the session that held a WITH HOLD cursor, whether another
// statement's commit ended the session (a deferred trigger ends its backend
// as the statement commits) or it was ended from outside. (The first two said the cursor
// "ended with its transaction" though the transaction was open, or the
// session was what went.)
TEST(DbxReaders, AReadersFailureNamesWhatEndedItsRows) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("kw_rd_ends"), kill = t + "_kill";
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  pq.Exec("CREATE OR REPLACE FUNCTION " + kill +
          "() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN "
          "NULL; END$$");
  pq.Exec("CREATE CONSTRAINT TRIGGER " + kill + " AFTER INSERT ON " + t +
          " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + kill + "()");
  enum End { CloseAll, Commit, CommitKills, KilledOutside, RollbackToSavepoint };
  const struct {
    End How;
    bool Hold;
    const char* Says;
  } cases[] = {{CloseAll, false, "CLOSE ALL"},
               {Commit, false, "ended with its transaction"},
               {CommitKills, true, "was lost"},
               {KilledOutside, true, ""},
               {RollbackToSavepoint, false, "ROLLBACK TO SAVEPOINT"}};
  for (const char* prepared : {"False", "True"})
    for (const auto& k : cases) {
      SCOPED_TRACE(std::to_string(k.How) + ", Prepared=" + prepared);
      DbxSession s(DbxConnOptions(
          "kw_trust", {{"FetchAll", "False"}, {"Prepared", prepared}, {"CursorWithHold", k.Hold ? "True" : "False"}}));
      Command reading(s.conn), other(s.conn);
      const std::string pid = OwnBackendPid(other);
      DBXHandle tx = k.Hold ? nullptr : s.conn.Begin();
      if (k.How == RollbackToSavepoint) other.ExecuteImmediate("SAVEPOINT before_it");
      reading.Prepare("SELECT g FROM generate_series(1, 100) g");
      auto r = reading.Execute();
      ASSERT_TRUE(r && r->Next());
      switch (k.How) {
        case CloseAll: other.ExecuteImmediate("CLOSE ALL"); break;
        case Commit: s.conn.Commit(tx); break;
        case CommitKills: EXPECT_THROW(other.ExecuteImmediate("INSERT INTO " + t + " VALUES (1)"), DbxError); break;
        case KilledOutside: pq.Exec("SELECT pg_terminate_backend(" + pid + ")"); break;
        case RollbackToSavepoint: other.ExecuteImmediate("ROLLBACK TO SAVEPOINT before_it"); break;
      }
      const ReadOn rest = ReadToEnd(*r);
      EXPECT_EQ(rest.Rows, 24);
      EXPECT_NE(rest.Failure, "");
      EXPECT_NE(rest.Failure.find(k.Says), std::string::npos) << rest.Failure;
      EXPECT_EQ(rest.Failure.find(k.How == Commit ? "CLOSE ALL" : "ended with its transaction"), std::string::npos)
          << rest.Failure;
      if (k.How == CloseAll || k.How == RollbackToSavepoint) s.conn.Commit(tx);
    }
  pq.Exec("DROP TABLE " + t + "; DROP FUNCTION " + kill + "()");
}

// A command whose reader was refused (a value it cannot read) runs its next
// text, prepared, with that text's own columns. (With a WITH HOLD cursor
// it failed with "The result has more columns than its description".)
TEST(DbxReaders, ACommandWhoseReaderWasRefusedRunsItsNextTextWithItsColumns) {
  REQUIRE_PG_CLUSTER();
  // (Where the reader's rows come as text from the main session.)
  const struct {
    Options Mode;
    bool InTransaction;
  } roads[] = {{{{"FetchAll", "False"}, {"Prepared", "True"}, {"CursorWithHold", "True"}}, false},
               {{{"FetchAll", "False"}, {"Prepared", "True"}, {"CursorWithHold", "True"}}, true},
               {{{"FetchAll", "False"}}, true},
               {{}, false}};
  for (const auto& [mode, inTransaction] : roads) {
    SCOPED_TRACE(Label(mode) + (inTransaction ? ", in a transaction" : ""));
    DbxSession s(DbxConnOptions("kw_trust", mode));
    Command set(s.conn), c(s.conn);
    DBXHandle tx = inTransaction ? s.conn.Begin() : nullptr;
    set.ExecuteImmediate("SET TimeZone = 'America/New_York'; SET DateStyle = 'Postgres, DMY'");
    std::string refused;
    try {
      auto r = c.ExecuteImmediate("SELECT g, now()::timestamptz FROM generate_series(1, 3) g");
      while (r && r->Next()) {}
    } catch (const DbxError& e) {
      refused = e.Message;
    }
    EXPECT_NE(refused.find("does not give its offset"), std::string::npos) << refused;
    set.ExecuteImmediate("SET DateStyle = 'ISO'");
    c.Prepare("SELECT g, now()::timestamptz, 'x' FROM generate_series(1, 3) g");
    auto r = c.Execute();
    ASSERT_TRUE(r);
    const ReadOn rest = ReadToEnd(*r);
    EXPECT_EQ(rest.Failure, "");
    EXPECT_EQ(rest.Rows, 3);
    if (tx) s.conn.Rollback(tx);
  }
}
