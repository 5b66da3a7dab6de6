// Statements that discard what the session holds or reset its settings
// (DISCARD ALL, DEALLOCATE ALL, CLOSE ALL, RESET ALL, SET client_encoding),
// run as SQL text through the dlopen client against the real server, with
// libpq as the oracle: no command stays broken by them, no text is
// silently read or written in another encoding, and a reader whose cursor
// went fails saying so without failing the transaction it is read in.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "support/DbxTestKit.h"
#include "support/PgTestEnv.h"

using namespace dbxclient;
using namespace kwtest;

namespace {

// A login role of this process's own whose defaults the driver's set-up
// overrides (a client encoding other than UTF-8, another DateStyle), with
// a table it may write.
struct OwnRole {
  explicit OwnRole(PqOracle& pq) : Pq(pq) {
    pq.Exec("DROP TABLE IF EXISTS " + Table + "; DROP ROLE IF EXISTS " + Name);
    pq.Exec("CREATE ROLE " + Name + " LOGIN; ALTER ROLE " + Name + " SET client_encoding = 'LATIN1'; ALTER ROLE " +
            Name + " SET DateStyle = 'SQL, DMY'; CREATE TABLE " + Table + " (s text); GRANT ALL ON " + Table + " TO " +
            Name);
  }
  ~OwnRole() {
    try {
      Pq.Exec("DROP TABLE " + Table + "; DROP ROLE " + Name);
    } catch (...) {}
  }
  PqOracle& Pq;
  const std::string Name = ProcessName("kw_reset_role"), Table = ProcessName("kw_reset_t");
};

std::string Outcome(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const DbxError& e) {
    return "failed: " + e.Message;
  }
}

}  // namespace

// A prepared command runs again after the session discarded its prepared
// statements (DISCARD ALL, DEALLOCATE ALL): it is prepared anew. (It
// failed with 'prepared statement ... does not exist' at every run.)
TEST(DbxSessionResets, APreparedCommandRunsAgainAfterTheSessionDiscardedItsStatements) {
  REQUIRE_PG_CLUSTER();
  for (const char* discard : {"DISCARD ALL", "DEALLOCATE ALL"}) {
    SCOPED_TRACE(discard);
    DbxSession s(DbxConnOptions("kw_trust", {{"Prepared", "True"}}));
    Command prepared(s.conn), other(s.conn);
    prepared.Prepare("SELECT 40 + 2");
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      if (run == 1) other.ExecuteImmediate(discard);
      auto r = prepared.Execute();
      ASSERT_TRUE(r && r->Next());
      EXPECT_EQ(r->Get(0).Text, "42");
    }
  }
}

// A prepared statement the session dropped where no answer shows it (a
// DO body's or a function's DEALLOCATE ALL) is refused by its name: outside
// a transaction it is prepared again and runs once (the sequence moves
// once); inside one the call fails, as the server failed the transaction,
// and after the rollback the next run prepares it anew. (Every later run
// failed with 'prepared statement ... does not exist'.)
TEST(DbxSessionResets, AStatementDroppedWhereNoAnswerShowsItIsPreparedAgain) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("kw_dropped_t"), seq = ProcessName("kw_dropped_s"), f = ProcessName("kw_dropped_f");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; DROP SEQUENCE IF EXISTS " + seq + "; CREATE TABLE " + t +
          " (x bigint); CREATE SEQUENCE " + seq + "; CREATE OR REPLACE FUNCTION " + f +
          "() RETURNS int LANGUAGE plpgsql AS $$BEGIN EXECUTE 'DEALLOCATE ALL'; RETURN 1; END$$");
  const Options modes[] = {{{"Prepared", "True"}}, {{"Prepared", "True"}, {"FetchAll", "False"}}};
  for (const Options& mode : modes)
    for (const std::string& dropper :
         {std::string("DO $$BEGIN EXECUTE 'DEALLOCATE ALL'; END$$"), "VALUES (" + f + "())"})
      for (const std::string& sql : {"INSERT INTO " + t + " VALUES (nextval('" + seq + "'))",
                                     "INSERT INTO " + t + " VALUES (nextval('" + seq + "')) RETURNING x"})
        for (bool inTransaction : {false, true}) {
          SCOPED_TRACE(dropper + ", " + sql + (mode.size() > 1 ? ", FetchAll off" : "") +
                       (inTransaction ? ", in a transaction" : ""));
          pq.Exec("TRUNCATE " + t + "; SELECT setval('" + seq + "', 1, false)");
          DbxSession s(DbxConnOptions("kw_trust", mode));
          Command prepared(s.conn), other(s.conn);
          prepared.Prepare(sql);
          const auto run = [&] {
            if (auto r = prepared.Execute()) r->Close();
          };
          run();
          other.ExecuteImmediate(dropper);
          DBXHandle tx = inTransaction ? s.conn.Begin() : nullptr;
          const std::string outcome = Outcome(run);
          if (inTransaction) {
            EXPECT_NE(outcome.find("does not exist"), std::string::npos) << outcome;
            s.conn.Rollback(tx);
            EXPECT_EQ(Outcome(run), "ok");
          } else {
            EXPECT_EQ(outcome, "ok");
          }
          // Each run the server carried out moved the sequence once.
          EXPECT_EQ(pq.Value("SELECT string_agg(x::text, ',' ORDER BY x) FROM " + t), "1,2");
        }
  pq.Exec("DROP TABLE " + t + "; DROP SEQUENCE " + seq + "; DROP FUNCTION " + f + "()");
}

// The session starts in UTF-8 (the driver's only encoding), so RESET ALL
// and DISCARD ALL bring that back whatever the role's default: text is
// written and read as it is. A client_encoding set in SQL text is set back,
// the statement that set it failing saying so. (After a RESET ALL the
// role's LATIN1 came back unseen: 'é' was stored as 'Ã©'.)
TEST(DbxSessionResets, TextStaysUtf8WhateverResetsTheSessionsSettings) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const OwnRole role(pq);
  for (const char* reset : {"RESET ALL", "DISCARD ALL", "RESET client_encoding", "SET client_encoding TO 'LATIN1'"}) {
    SCOPED_TRACE(reset);
    pq.Exec("TRUNCATE " + role.Table);
    DbxSession s(DbxConnOptions(role.Name, {}));
    Command cmd(s.conn);
    const std::string outcome = Outcome([&] { cmd.ExecuteImmediate(reset); });
    if (std::string(reset).rfind("SET", 0) == 0) {
      EXPECT_NE(outcome.find("set the session's client_encoding to LATIN1"), std::string::npos) << outcome;
    } else {
      EXPECT_EQ(outcome, "ok");
    }
    cmd.ExecuteImmediate("INSERT INTO " + role.Table + " VALUES ('é€')");
    EXPECT_EQ(pq.Value("SELECT s FROM " + role.Table), "é€");
    auto r = cmd.ExecuteImmediate("SELECT s || 'ü' FROM " + role.Table);
    ASSERT_TRUE(r && r->Next());
    EXPECT_EQ(r->Get(0).Text, "é€ü");
  }
}

// A text that sets client_encoding and returns rows: its call or reader
// fails naming the setting, no text read in the other encoding is handed on
// (no replacement character, no bytes read as other characters), the
// encoding is set back, and the next statement runs once and stores text
// as written. (The rows came garbled, and the next, unrelated statement
// failed for the change, although it ran.)
TEST(DbxSessionResets, ATextThatSetsTheEncodingFailsItselfAndTheNextStatementRunsOnce) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("kw_enc_t");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (s text)");
  const std::string texts[] = {
      "SET client_encoding = 'LATIN1'; SELECT 'café'::varchar(20)",
      "SELECT set_config('client_encoding', 'LATIN1', false), 'café'::varchar(20)",
      "SELECT 'café' || g, CASE WHEN g = 30 THEN set_config('client_encoding', 'LATIN1', false) END "
      "FROM generate_series(1, 60) g",
  };
  for (const Options& mode : {Options{}, Options{{"FetchAll", "False"}}, Options{{"Prepared", "True"}},
                              Options{{"FetchAll", "False"}, {"Prepared", "True"}, {"SkipTransError", "True"}}})
    for (const std::string& text : texts)
      for (bool inTransaction : {false, true}) {
        SCOPED_TRACE(text + (mode.empty() ? "" : ", " + mode.back().first) +
                     (inTransaction ? ", in a transaction" : ""));
        pq.Exec("TRUNCATE " + t);
        DbxSession s(DbxConnOptions("kw_trust", mode));
        DBXHandle tx = inTransaction ? s.conn.Begin() : nullptr;
        Command cmd(s.conn);
        std::string failure;
        try {
          // Prepared: by the caller (a statement of several is not).
          std::optional<Reader> r;
          if (mode.size() > 1 && text.find("; ") == std::string::npos) {
            cmd.Prepare(text);
            if (auto got = cmd.Execute()) r.emplace(*got);
          } else if (auto got = cmd.ExecuteImmediate(text)) {
            r.emplace(*got);
          }
          while (r && r->Next())
            for (int32_t col = 0; col < int32_t(r->Columns().size()); ++col) {
              const std::string v = r->Get(col).Text;
              if (v.find("caf") != std::string::npos) {
                EXPECT_EQ(v.substr(0, 5), "café") << v;
              }
            }
        } catch (const DbxError& e) {
          failure = e.Message;
        }
        EXPECT_NE(failure.find("client_encoding to LATIN1"), std::string::npos) << failure;
        Command next(s.conn);
        auto setting = next.ExecuteImmediate("VALUES (current_setting('client_encoding'))");
        ASSERT_TRUE(setting && setting->Next());
        EXPECT_EQ(setting->Get(0).Text, "UTF8");
        setting->Close();
        next.ExecuteImmediate("INSERT INTO " + t + " VALUES ('é€')");
        if (tx) s.conn.Commit(tx);
        EXPECT_EQ(pq.Value("SELECT string_agg(s, ',') FROM " + t), "é€");
        auto r = next.ExecuteImmediate("VALUES ('é' || 'ü')");
        ASSERT_TRUE(r && r->Next());
        EXPECT_EQ(r->Get(0).Text, "éü");
      }
  pq.Exec("DROP TABLE " + t);
}

// CLOSE ALL closes the transaction's cursors: a reader of one fails naming
// its cursor's end before it sends anything, and the transaction goes on
// and commits. A cursor that lives as long as its session (WITH HOLD,
// outside a transaction) goes with DISCARD ALL and CLOSE ALL alike. (The
// reader sent its FETCH, which failed and aborted the transaction.)
TEST(DbxSessionResets, AReaderWhoseCursorWasClosedFailsAndTheTransactionGoesOn) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string t = ProcessName("kw_reset_close");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  const struct {
    const char* Close;
    bool Hold;
  } cases[] = {{"CLOSE ALL", false}, {"CLOSE ALL", true}, {"DISCARD ALL", true}};
  for (const auto& c : cases)
    for (const char* prepared : {"False", "True"}) {
      SCOPED_TRACE(std::string(c.Close) + (c.Hold ? ", WITH HOLD" : "") + ", Prepared=" + prepared);
      pq.Exec("TRUNCATE " + t);
      DbxSession s(DbxConnOptions(
          "kw_trust", {{"FetchAll", "False"}, {"Prepared", prepared}, {"CursorWithHold", c.Hold ? "True" : "False"}}));
      Command reading(s.conn), cmd(s.conn);
      DBXHandle tx = c.Hold ? nullptr : s.conn.Begin();
      reading.Prepare("SELECT g FROM generate_series(1, 100) g");
      auto r = reading.Execute();
      ASSERT_TRUE(r && r->Next());
      cmd.ExecuteImmediate(c.Close);
      if (c.Hold) tx = s.conn.Begin();
      cmd.ExecuteImmediate("INSERT INTO " + t + " VALUES (1)");
      int64_t rows = 1;
      std::string failure;
      try {
        while (r->Next()) ++rows;
      } catch (const DbxError& e) {
        failure = e.Message;
      }
      EXPECT_EQ(rows, 25);
      EXPECT_NE(failure.find("closed the result's cursor (CLOSE ALL or DISCARD ALL)"), std::string::npos) << failure;
      EXPECT_EQ(failure.find("aborted"), std::string::npos) << failure;
      EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrNone) << s.conn.LastMessage();
      EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "1");
    }
  pq.Exec("DROP TABLE " + t);
}

// A prepared command whose session was replaced (Disconnect and Connect, or
// the session lost) is prepared once on the new session and then runs as
// prepared there. (It was parsed again at every run.)
TEST(DbxSessionResets, APreparedCommandIsPreparedOnceOnANewSession) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("kw_once_t");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  for (const std::string& sql : {std::string("VALUES (40 + 2)"), "INSERT INTO " + t + " VALUES (42)"})
    for (bool lost : {false, true}) {
      SCOPED_TRACE(sql + (lost ? ", session lost" : ", Disconnect and Connect"));
      const Options options = DbxConnOptions("kw_trust", {{"Prepared", "True"}});
      DbxSession s(options);
      Command prepared(s.conn), look(s.conn);
      prepared.Prepare(sql);
      const auto names = [&] {
        auto r =
            look.ExecuteImmediate("VALUES ((SELECT string_agg(name, ',' ORDER BY name) FROM pg_prepared_statements))");
        return r && r->Next() ? r->Get(0).Text : std::string();
      };
      const auto run = [&] {
        auto r = prepared.Execute();
        if (sql[0] == 'I') return;
        ASSERT_TRUE(r && r->Next());
        EXPECT_EQ(r->Get(0).Text, "42");
      };
      run();
      if (lost) {
        auto r = look.ExecuteImmediate("VALUES (pg_backend_pid())");
        ASSERT_TRUE(r && r->Next());
        pq.Exec("SELECT pg_terminate_backend(" + r->Get(0).Text + ")");
        EXPECT_THROW(look.ExecuteImmediate("VALUES (1)"), DbxError);
      } else {
        ASSERT_EQ(DbxLib().Api().DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone);
        ASSERT_EQ(s.conn.Connect(options), DBXErrNone);
      }
      run();
      const std::string first = names();
      EXPECT_NE(first, "");
      for (int i = 0; i < 3; ++i) run();
      EXPECT_EQ(names(), first);
    }
  pq.Exec("DROP TABLE " + t);
}

// What a statement of a replaced session named went with that session: its
// close sends nothing to the new one, where a reader's cursor may have been
// given the same name (a reader that holds its last rows closes its
// statement as it reads to their end).
TEST(DbxSessionResets, AStatementOfAReplacedSessionClosesNothingOnTheNewOne) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string rows = "SELECT g FROM generate_series(1, 100) g";
  for (const char* prepared : {"False", "True"})
    for (bool lost : {false, true})
      for (const std::string how : {"reads its held rows to their end", "is freed", "runs another text"}) {
        SCOPED_TRACE(std::string("Prepared ") + prepared + (lost ? ", session lost" : ", Disconnect and Connect") +
                     ", the old reader " + how);
        const Options options =
            DbxConnOptions("kw_trust", {{"FetchAll", "False"}, {"CursorWithHold", "True"}, {"Prepared", prepared}});
        DbxSession s(options);
        std::optional<Command> old(std::in_place, s.conn);
        Command look(s.conn), fresh(s.conn);
        old->Prepare("SELECT g FROM generate_series(1, 20) g");
        auto held = old->Execute();
        ASSERT_TRUE(held && held->Next());
        if (lost) {
          auto r = look.ExecuteImmediate("VALUES (pg_backend_pid())");
          ASSERT_TRUE(r && r->Next());
          const std::string pid = r->Get(0).Text;
          r->Close();
          pq.Exec("SELECT pg_terminate_backend(" + pid + ")");
          EXPECT_THROW(look.ExecuteImmediate("VALUES (1)"), DbxError);
        } else {
          ASSERT_EQ(DbxLib().Api().DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone);
          ASSERT_EQ(s.conn.Connect(options), DBXErrNone);
        }
        fresh.Prepare(rows);
        auto r = fresh.Execute();
        ASSERT_TRUE(r && r->Next());
        try {
          if (how == "is freed")
            old.reset();
          else if (how == "runs another text")
            old->ExecuteImmediate("DO $$BEGIN END$$");
          else
            while (held->Next()) {}
        } catch (const DbxError&) {
          // (The old session's reader may fail: its session is gone.)
        }
        look.ExecuteImmediate("DO $$BEGIN END$$");
        int n = 1;
        try {
          while (r->Next()) ++n;
        } catch (const DbxError& e) {
          ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(n, 100);
      }
}
