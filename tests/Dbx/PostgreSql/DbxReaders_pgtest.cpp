// Readers with FetchAll off through the dlopen client, against the real
// server (libpq as the oracle): a reader whose transaction ended fails
// clearly and leaves the next transaction alone, a reader gets every row of
// its result while other statements run on its connection, and a text of
// several statements shows its last result, as with FetchAll on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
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

const Options kBlockModes[] = {{{"FetchAll", "False"}}, {{"FetchAll", "False"}, {"Prepared", "True"}}};

}  // namespace

// A result read in blocks lives in a server cursor or portal of its
// transaction and dies with it. Read on after the transaction ended, the
// reader fails with a message that says so, before it sends anything: the
// transaction now open is not aborted by a FETCH of a cursor that is gone,
// and its work is committed. A WITH HOLD cursor outlives the commit of its
// transaction (not its rollback) and is read to its end.
TEST(DbxReaders, AReaderWhoseTransactionEndedFailsAndTheNextTransactionCommits) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string t = ProcessName("dbx_after");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  enum End { Commit, Rollback, CommitAsText, Disconnect };
  const char* const endNames[] = {"commit", "rollback", "COMMIT as a statement", "disconnect"};
  const Options modes[] = {kBlockModes[0], kBlockModes[1], {{"FetchAll", "False"}, {"CursorWithHold", "True"}}};
  for (const Options& mode : modes) {
    const bool hold = mode.back().first == "CursorWithHold";
    for (End end : {Commit, Rollback, CommitAsText, Disconnect}) {
      SCOPED_TRACE(std::string(endNames[end]) + ", " + Label(mode));
      pq.Exec("TRUNCATE " + t);
      const Options options = DbxConnOptions("kw_trust", mode);
      DbxSession s(options);
      Command reading(s.conn), cmd(s.conn);
      DBXHandle tx = s.conn.Begin();
      reading.Prepare("SELECT g FROM generate_series(1, 300) g");
      auto reader = reading.Execute();
      ASSERT_TRUE(reader && reader->Next());
      switch (end) {
        case Commit: s.conn.Commit(tx); break;
        case Rollback: s.conn.Rollback(tx); break;
        case CommitAsText: cmd.ExecuteImmediate("COMMIT"); break;
        case Disconnect:
          ASSERT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
          ASSERT_EQ(s.conn.Connect(options), DBXErrNone) << s.conn.LastMessage();
          break;
      }
      tx = s.conn.Begin();
      cmd.ExecuteImmediate("INSERT INTO " + t + " VALUES (1)");
      const ReadOn rest = ReadToEnd(*reader);
      if (hold && (end == Commit || end == CommitAsText)) {
        EXPECT_EQ(rest.Failure, "");
        EXPECT_EQ(rest.Rows, 299);
      } else {
        EXPECT_LT(rest.Rows, 299);
        EXPECT_NE(rest.Failure.find("the result's cursor ended with its transaction"), std::string::npos)
            << rest.Failure;
      }
      EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrNone) << s.conn.LastMessage();
      EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "1");
    }
  }
  pq.Exec("DROP TABLE " + t);
}
