// The message loop against the real cluster: a failure after rows that were
// left unread is reported, not lost, and a value the fetch routine refuses
// followed by the server's own error keeps the connection.
#include <gtest/gtest.h>

#include <string>

#include "PostgreSql/Protocol/PgSQLProtocol.h"
#include "support/PgProtocolKit.h"
#include "support/PgTestEnv.h"

using namespace kw;
using namespace kwtest;

namespace {

std::unique_ptr<TPgSQLProtocol30> Connect() {
  auto p = std::make_unique<TPgSQLProtocol30>();
  p->Connect(Utf8ToUtf16(PgEnv().host), PgEnv().port, 10, u"kwtest", u"kw_trust", u"", u"", ivIPv4);
  p->SetTimeout(60);
  return p;
}

const char16_t kFailsAfterRows[] =
    u"SELECT generate_series(1, 3); INSERT INTO drain_t VALUES (2); INSERT INTO drain_t VALUES (1)";

}  // namespace

// One row read, then the statement is left: its duplicate key error is raised
// by the next exchange (which does not run), by CloseStmt, or after DetachStmt
// by the next exchange. The first insert was rolled back with it.
TEST(PgMessageLoopServer, ErrorAfterUnreadRowsIsRaised) {
  REQUIRE_PG_CLUSTER();
  enum Way { NextQuery, CloseCursor, Detach };
  for (Way way : {NextQuery, CloseCursor, Detach}) {
    SCOPED_TRACE(int(way));
    auto p = Connect();
    RunQuery(*p, u"CREATE TEMP TABLE drain_t (k int PRIMARY KEY); INSERT INTO drain_t VALUES (1)");
    TPgSQLStatement stmt;
    Collector c;
    p->ExecuteStmt(&stmt, kFailsAfterRows, qtUnknown);
    ASSERT_EQ(p->FetchStmt(&stmt, 1, nullptr, c.Proc()), 1);
    EPgError e(TPgSeverity::sUnknown, u"none");
    if (way == NextQuery) {
      e = Raised([&] { RunQuery(*p, u"INSERT INTO drain_t VALUES (3)"); });
    } else if (way == CloseCursor) {
      stmt.FStatementID = u"no_such_cursor";  // CloseStmt reads the rest first
      e = Raised([&] { p->CloseStmt(&stmt); });
    } else {
      p->DetachStmt(&stmt);
      e = Raised([&] { RunQuery(*p, u"INSERT INTO drain_t VALUES (3)"); });
    }
    EXPECT_EQ(e.SqlState(), u"23505");
    EXPECT_TRUE(p->Connected());
    // Neither the second insert nor, after the error, the next statement ran.
    EXPECT_EQ(RunQuery(*p, u"SELECT k FROM drain_t ORDER BY k"), std::vector<std::string>{"1"});
  }
}

// The fetch routine refuses row 2; the server then fails the statement at
// row 3. Row 1 comes first; then both failures are reported, the server's
// SQLSTATE kept, and the connection, which is at ReadyForQuery, stays.
TEST(PgMessageLoopServer, RefusedValueThenServerError) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect();
  struct Picky {
    int32_t rows = 0;
    void Fetch(TPgSQLNet& src, int32_t size, void*, int32_t, int32_t) {
      src.FlushReceive(std::max(size, 0));
      if (++rows == 2) throw EConvertError(std::string_view("value refused by the caller"));
    }
  } picky;
  TPgSQLStatement stmt;
  p->ExecuteStmt(&stmt, u"SELECT 1 / (3 - x) FROM generate_series(1, 5) x", qtUnknown);
  EXPECT_EQ(p->FetchStmt(&stmt, 25, nullptr, TFetchFieldProc::Of<&Picky::Fetch>(&picky)), 1);
  EPgError e = Raised([&] { p->FetchStmt(&stmt, 25, nullptr, TFetchFieldProc::Of<&Picky::Fetch>(&picky)); });
  EXPECT_EQ(e.SqlState(), u"22012");
  EXPECT_NE(e.Message().find(u"value refused by the caller"), UString::npos) << Utf16ToUtf8(e.Message());
  EXPECT_NE(e.Message().find(u"division by zero"), UString::npos) << Utf16ToUtf8(e.Message());
  EXPECT_FALSE(e.IsFatalError());
  EXPECT_TRUE(p->Connected());
  EXPECT_EQ(Scalar(*p, u"SELECT 'still here'"), "still here");
}

// A connection kept for reuse does not keep its largest value's memory.
TEST(PgMessageLoopServer, LargeValuesDoNotStayInTheBuffers) {
  REQUIRE_PG_CLUSTER();
  auto p = Connect();
  std::vector<std::string> v = RunQuery(*p, u"SELECT repeat('x', 5000000)");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].size(), 5000000u);
  EXPECT_LE(p->Net().ScratchCapacity(), TPgSQLNet::kKeptBufferSize);
  EXPECT_EQ(Scalar(*p, u"SELECT length('" + UString(3000000, u'y') + u"')"), "3000000");
  EXPECT_LE(p->Net().WriteBufferCapacity(), TPgSQLNet::kKeptBufferSize);
}
