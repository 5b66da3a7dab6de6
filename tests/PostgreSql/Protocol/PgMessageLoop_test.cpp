// The message loop against a scripted server: a connection lost inside a
// row, calls from inside the connection's own handlers, and messages that
// must be protocol violations rather than internal assertions.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "PostgreSql/Protocol/PgSQLProtocol.h"
#include "support/AllocationTracker.h"
#include "support/FakePgServer.h"
#include "support/PgProtocolKit.h"

using namespace kw;
using namespace kwtest;
namespace m = kwtest::pgmsg;

namespace {

std::unique_ptr<TPgSQLProtocol30> ConnectTo(FakePgServer& server) {
  auto p = std::make_unique<TPgSQLProtocol30>();
  p->Connect(u"127.0.0.1", server.Port(), 5, u"db", u"alice", u"pw", u"", ivIPv4);
  p->SetTimeout(5);
  return p;
}

// Lets a server script wait for the client: given when the client is done,
// or at the latest when it goes out of scope (declared after the server, it
// goes first), so a test that fails never leaves the script waiting.
class ClientSignal {
public:
  explicit ClientSignal(std::promise<void>& promise) : FPromise(promise) {}
  ~ClientSignal() { Give(); }
  void Give() {
    if (!FGiven) FPromise.set_value();
    FGiven = true;
  }

private:
  std::promise<void>& FPromise;
  bool FGiven = false;
};

}  // namespace

// A one-shot query of the protocol's own takes a result of many rows in
// steps that grow with it (a few allocations, not one per block of rows),
// and one that keeps only its first rows reads the others away unstored;
// each counts every row.
TEST(PgMessageLoop, AOneShotQueryGrowsItsValuesAndKeepsTheRowsAsked) {
  constexpr int32_t kRows = 100000;
  const std::string answer = m::ManyRowsAnswer("v", "first", "other", kRows);
  FakePgServer server([&](FakePgConn& c) {
    c.AcceptTrusted();
    for (int i = 0; i < 2; ++i) {
      c.Expect('Q');
      c.Send(answer);
    }
    c.Expect('X');
  });
  auto p = ConnectTo(server);
  for (const int32_t keep : {kRows, 1}) {
    SCOPED_TRACE(keep);
    TPgSQLResultSet rs(p.get());
    ResetLargestAllocation();
    rs.Open(u"SELECT v FROM many", keep);
    const size_t allocations = AllocationCount();
    EXPECT_EQ(rs.RecordsCount(), kRows);
    EXPECT_EQ(rs.GetValue(0, 0), u"first");
    if (keep == kRows) {
      EXPECT_EQ(rs.GetValue(0, kRows - 1), u"other");
    } else {
      EXPECT_THROW(rs.GetValue(0, 1), EListError);
    }
    if (AllocationTracking()) {
      EXPECT_LT(allocations, 100u);
    }
  }
  p->Disconnect();
  EXPECT_EQ(server.Join(), "");
}

// The server goes away in the middle of a DataRow: the row before comes
// first, then the error says so (no empty text, no SQLSTATE "0"), and later
// calls say "not connected".
namespace {

// A server that answers the first query with rows whole rows, then hangs
// up inside the next row.
std::function<void(FakePgConn&)> HangsUpAfterRows(int rows) {
  return [rows](FakePgConn& c) {
    c.AcceptTrusted();
    c.Expect('Q');
    std::string sent = m::RowDescription({"a"});
    for (int i = 0; i < rows; ++i) sent += m::DataRow({"row"});
    const std::string cut = m::DataRow({"hello"});
    c.Send(sent + cut.substr(0, 7));
    c.Close();
  };
}

}  // namespace

TEST(PgMessageLoop, ConnectionLostInsideARow) {
  FakePgServer server(HangsUpAfterRows(1));
  auto p = ConnectTo(server);
  TPgSQLStatement stmt;
  Collector rows;
  p->ExecuteStmt(&stmt, u"select", qtUnknown);
  EXPECT_EQ(p->FetchStmt(&stmt, 25, nullptr, rows.Proc()), 1);
  EPgError e = Raised([&] { p->FetchStmt(&stmt, 25, nullptr, rows.Proc()); });
  EXPECT_EQ(e.Message(), u"The server closed the connection unexpectedly");
  EXPECT_EQ(e.SqlState(), u"");
  EXPECT_EQ(e.Kind(), TPgErrorKind::ekTransport);
  EXPECT_TRUE(e.IsFatalError());
  EXPECT_FALSE(p->Connected());
  EPgError again = Raised([&] { p->FetchStmt(&stmt, 25, nullptr, rows.Proc()); });
  EXPECT_EQ(again.Message(), u"Not connected to the server");
  EPgError next = Raised([&] { RunQuery(*p, u"select"); });
  EXPECT_EQ(next.Message(), u"Not connected to the server");
  EXPECT_EQ(server.Join(), "");
}

// The server goes away while the rest of a result is taken ahead of
// another exchange: the keeper holds the rows before, the result's reading
// fails with the loss, and the other exchange fails as not connected, never
// as a fault of the stream.
TEST(PgMessageLoop, ConnectionLostWhileARestIsKept) {
  FakePgServer server(HangsUpAfterRows(30));
  auto p = ConnectTo(server);
  TPgSQLStatement stmt;
  Collector rows;
  p->ExecuteStmt(&stmt, u"select", qtUnknown);
  EXPECT_EQ(p->FetchStmt(&stmt, 25, nullptr, rows.Proc()), 25);
  struct Keeper {
    TPgSQLProtocol* P;
    TPgSQLStatement* S;
    Collector* C;
    int32_t Kept = 0;
    void Keep() {
      while (P->RowsPending(S)) Kept += P->FetchStmt(S, 25, nullptr, C->Proc());
    }
  } keeper{p.get(), &stmt, &rows};
  p->KeepRowsFor(&stmt, TKeepRowsProc::Of<&Keeper::Keep>(&keeper));
  EPgError other = Raised([&] { RunQuery(*p, u"select 2"); });
  EXPECT_EQ(other.Message(), u"Not connected to the server");
  EXPECT_TRUE(other.IsFatalError());
  EXPECT_EQ(keeper.Kept, 5);
  EPgError rest = Raised([&] { p->FetchStmt(&stmt, 25, nullptr, rows.Proc()); });
  EXPECT_EQ(rest.Message(), u"The server closed the connection unexpectedly");
  EXPECT_EQ(server.Join(), "");
}

// A notice or notification handler that uses its own connection gets a clear
// error; the exchange that called it goes on undisturbed and nothing of the
// handler's call reaches the server.
TEST(PgMessageLoop, HandlersCannotUseTheirConnection) {
  for (bool immediate : {false, true}) {
    SCOPED_TRACE(immediate ? "immediate notices" : "notices after the loop");
    FakePgServer server([](FakePgConn& c) {
      c.AcceptTrusted();
      c.Expect('Q');
      c.Send(m::RowDescription({"a"}) + m::Error({{'S', "NOTICE"}, {'C', "00000"}, {'M', "hi"}}, 'N') +
             m::Msg('A', m::Int32(7) + m::Str("chan") + m::Str("payload")) + m::DataRow({"1"}) + m::DataRow({"2"}) +
             m::CommandComplete("SELECT 2") + m::Ready());
      std::string body;
      char t = c.ReadMessage(&body);
      if (t != 'X') throw std::runtime_error("the handler's call reached the server: " + std::string(1, t) + body);
    });
    auto p = ConnectTo(server);
    p->SetImmediateNotices(immediate);
    std::vector<std::string> refused;
    auto tryUse = [&] {
      try {
        RunQuery(*p, u"inner");
      } catch (const EPgError& e) {
        refused.push_back(Utf16ToUtf8(e.Message()));
      }
    };
    p->FOnNotice = [&](TPgErrors&) { tryUse(); };
    p->FOnNotification = [&](const UString&, int32_t, const UString&) { tryUse(); };
    EXPECT_EQ(RunQuery(*p, u"outer"), (std::vector<std::string>{"1", "2"}));
    ASSERT_EQ(refused.size(), 2u);
    for (const std::string& r : refused)
      EXPECT_EQ(r, "The connection cannot be used from inside its own notice or notification handler");
    EXPECT_TRUE(p->Connected());
    p->Disconnect();
    EXPECT_EQ(server.Join(), "");
  }
}

// A ReadyForQuery where a function result belongs is a protocol violation.
TEST(PgMessageLoop, FunctionCallWithoutResultIsAViolation) {
  FakePgServer server([](FakePgConn& c) {
    c.AcceptTrusted();
    c.Expect('F');
    c.Send(m::Ready());
    c.PeerClosed();
  });
  auto p = ConnectTo(server);
  int32_t v = 0;
  EPgError e = Raised([&] { p->CallServerFuncInt(954, {1}, v); });
  EXPECT_EQ(e.Kind(), TPgErrorKind::ekProtocol);
  EXPECT_TRUE(e.IsFatalError());
  EXPECT_FALSE(p->Connected());
  EXPECT_EQ(server.Join(), "");
}

// Notices held until the end of an exchange are bounded: the first 100 are
// kept and one final notice counts the rest.
TEST(PgMessageLoop, HeldNoticesAreBounded) {
  FakePgServer server([](FakePgConn& c) {
    c.AcceptTrusted();
    c.Expect('Q');
    std::string notices;
    for (int i = 0; i < 150; ++i)
      notices += m::Error({{'S', "NOTICE"}, {'C', "00000"}, {'M', "n" + std::to_string(i)}}, 'N');
    c.Send(notices + m::CommandComplete("DO") + m::Ready());
    c.Expect('X');
  });
  auto p = ConnectTo(server);
  std::vector<std::string> got;
  int calls = 0;
  p->FOnNotice = [&](TPgErrors& list) {
    ++calls;
    for (int32_t i = 0; i < list.Count(); ++i) got.push_back(Utf16ToUtf8(list[i]->Message()));
  };
  RunQuery(*p, u"DO");
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(got.size(), 101u);
  EXPECT_EQ(got[0], "n0");
  EXPECT_EQ(got[99], "n99");
  EXPECT_EQ(got[100], "50 more notices of this exchange were discarded");
  p->Disconnect();
  EXPECT_EQ(server.Join(), "");
}

// An error without a message field still says what is known of it: a
// caller is never handed an empty failure.
TEST(PgMessageLoop, AnErrorWithoutAMessageSaysWhatIsKnown) {
  const struct {
    std::vector<std::pair<char, std::string>> fields;
    const char16_t* message;
  } cases[] = {
      {{{'S', "ERROR"}, {'V', "ERROR"}, {'C', "42601"}},
       u"The server reported an error without a message (SQLSTATE 42601, severity ERROR)"},
      {{{'S', "FEHLER"}, {'C', "XX000"}},
       u"The server reported an error without a message (SQLSTATE XX000, severity FEHLER)"},
      {{{'C', "22012"}}, u"The server reported an error without a message (SQLSTATE 22012)"},
      {{{'S', "ERROR"}}, u"The server reported an error without a message (severity ERROR)"},
      {{{'D', "detail only"}}, u"The server reported an error without a message"},
      {{{'S', "ERROR"}, {'M', ""}}, u"The server reported an error without a message (severity ERROR)"},
      {{{'S', "ERROR"}, {'C', "XX000"}, {'M', " \n\t"}},
       u"The server reported an error without a message (SQLSTATE XX000, severity ERROR)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.message));
    FakePgServer server([&](FakePgConn& conn) {
      conn.AcceptTrusted();
      conn.Expect('Q');
      conn.Send(m::Error(c.fields) + m::Ready());
      conn.Expect('X');
    });
    auto p = ConnectTo(server);
    EPgError e = Raised([&] { RunQuery(*p, u"select"); });
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_EQ(e.Kind(), TPgErrorKind::ekServer);
    EXPECT_TRUE(p->Connected());
    p->Disconnect();
    EXPECT_EQ(server.Join(), "");
  }
  // A notice without any field is a notice all the same.
  FakePgServer server([](FakePgConn& conn) {
    conn.AcceptTrusted();
    conn.Expect('Q');
    conn.Send(m::Error({}, 'N') + m::Error({{'S', "WARNING"}, {'M', " "}}, 'N') + m::CommandComplete("DO") +
              m::Ready());
    conn.Expect('X');
  });
  auto p = ConnectTo(server);
  std::vector<std::string> got;
  p->FOnNotice = [&](TPgErrors& list) {
    for (int32_t i = 0; i < list.Count(); ++i) got.push_back(Utf16ToUtf8(list[i]->Message()));
  };
  RunQuery(*p, u"DO");
  EXPECT_EQ(got, (std::vector<std::string>{"The server sent a notice without a message",
                                           "The server sent a notice without a message (severity WARNING)"}));
  p->Disconnect();
  EXPECT_EQ(server.Join(), "");
}

// Writes and reads are bounded by the connection's timeout: a server that
// stops reading does not block the client for ever, and a silent one is
// reported as a timeout. The scripts hold the server still until the client
// is done, however long a loaded machine takes.
TEST(PgMessageLoop, TimeoutsApplyToWritesAndReads) {
  std::promise<void> writeEnded, readEnded;
  FakePgServer server(std::vector<FakePgServer::Script>{[done = writeEnded.get_future().share()](FakePgConn& c) {
                                                          c.AcceptTrusted();
                                                          done.wait();  // reads nothing
                                                        },
                                                        [done = readEnded.get_future().share()](FakePgConn& c) {
                                                          c.AcceptTrusted();
                                                          c.Expect('Q');
                                                          done.wait();  // answers nothing
                                                        }});
  ClientSignal writeSignal(writeEnded), readSignal(readEnded);
  auto p = ConnectTo(server);
  p->SetTimeout(1);
  // Far more than the socket buffers hold; UTF-8 already, as the provider
  // sends it (building and converting 64 MiB of UTF-16 took half a minute
  // on a loaded machine).
  const std::string huge = "SELECT '" + std::string(64 << 20, 'x') + "'";
  TPgSQLStatement stmt;
  EPgError write = Raised([&] { p->ExecuteStmt(&stmt, std::string_view(huge), qtUnknown); });
  writeSignal.Give();
  EXPECT_EQ(write.Kind(), TPgErrorKind::ekTransport);
  EXPECT_NE(Utf16ToUtf8(write.Message()).find("Timeout expired"), std::string::npos) << Utf16ToUtf8(write.Message());
  EXPECT_LE(p->Net().WriteBufferCapacity(), TPgSQLNet::kKeptBufferSize);
  auto q = ConnectTo(server);
  q->SetTimeout(1);
  EPgError read = Raised([&] { RunQuery(*q, u"SELECT pg_sleep(60)"); });
  readSignal.Give();
  EXPECT_NE(Utf16ToUtf8(read.Message()).find("Timeout expired"), std::string::npos) << Utf16ToUtf8(read.Message());
  EXPECT_EQ(Utf16ToUtf8(read.Message()).find("Resource temporarily unavailable"), std::string::npos);
  q.reset();
  EXPECT_EQ(server.Join(), "");
}
