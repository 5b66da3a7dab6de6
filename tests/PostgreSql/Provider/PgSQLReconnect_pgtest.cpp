// A backend killed under the provider: reconnect only outside a transaction,
// a statement run a second time only when nothing of it reached the server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "PostgreSql/Provider/PgSQLCommand.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"
#include "support/PgProviderKit.h"
#include "support/PgTestEnv.h"

using namespace kw;
using namespace kwtest;

namespace {

// The driver's hook: reconnect on a fatal error, at most three attempts,
// never inside a transaction.
void InstallHook(TPgSQLConnection& c) {
  TPgSQLConnection* conn = &c;
  c.FOnError = [conn](const Exception& e, bool&, bool& reconnect, int32_t attempt) {
    auto* pe = dynamic_cast<const EPgError*>(&e);
    reconnect = pe && pe->IsFatalError() && attempt <= 2 && !conn->GetInternalTransaction()->GetInTransaction();
  };
}

void Kill(TPgSQLConnection& c) {
  const std::string pid = std::to_string(c.GetProcessID());
  OracleExec("SELECT pg_terminate_backend(" + pid + ")");
  for (int i = 0; i < 200; ++i) {
    if (OracleScalar("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == "0") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the backend stayed";
}

// Each test keeps to its own value of v (the tests run side by side).
std::string Rows(int v) { return OracleScalar("SELECT count(*) FROM kw_rc WHERE v = " + std::to_string(v)); }

}  // namespace

TEST(PgSQLReconnect, SentStatementIsReportedNotRunTwice) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_rc(v int)");
  auto c = ConnectProvider();
  InstallHook(*c);
  c->ExecuteSQL(u"DELETE FROM kw_rc WHERE v = 1");
  const int32_t before = c->GetProcessID();
  Kill(*c);
  auto cmd = CRCreate<TPgSQLCommand>();
  cmd->SetConnection(c.get());
  cmd->SetSQL(u"INSERT INTO kw_rc VALUES (1)");
  EXPECT_THROW(c->RunWithReRun([&] { cmd->Execute(); }), EPgError);
  // Reconnected, and the statement was not run again.
  EXPECT_TRUE(c->GetConnected());
  EXPECT_NE(c->GetProcessID(), before);
  EXPECT_EQ(Rows(1), "0");
  cmd->Execute();
  EXPECT_EQ(Rows(1), "1");
}

TEST(PgSQLReconnect, UnsentStatementRunsOnceAfterTheReconnect) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_rc(v int)");
  auto c = ConnectProvider();
  c->ExecuteSQL(u"DELETE FROM kw_rc WHERE v = 2");
  Kill(*c);
  EXPECT_THROW(c->Ping(), EPgError);  // no hook yet: the lost session is closed
  EXPECT_FALSE(c->GetConnected());
  InstallHook(*c);
  auto cmd = CRCreate<TPgSQLCommand>();
  cmd->SetConnection(c.get());
  cmd->SetSQL(u"INSERT INTO kw_rc VALUES (2)");
  c->RunWithReRun([&] { cmd->Execute(); });
  EXPECT_TRUE(c->GetConnected());
  EXPECT_EQ(Rows(2), "1");
}

TEST(PgSQLReconnect, NoReconnectInsideATransaction) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_rc(v int)");
  auto c = ConnectProvider();
  InstallHook(*c);
  c->ExecuteSQL(u"DELETE FROM kw_rc WHERE v = 3");
  c->GetInternalTransaction()->StartTransaction();
  c->ExecuteSQL(u"INSERT INTO kw_rc VALUES (3)");
  Kill(*c);
  auto cmd = CRCreate<TPgSQLCommand>();
  cmd->SetConnection(c.get());
  cmd->SetSQL(u"INSERT INTO kw_rc VALUES (3)");
  EXPECT_THROW(c->RunWithReRun([&] { cmd->Execute(); }), EPgError);
  // The transaction is gone with the session; nothing of it was kept. It
  // stays lost here until it is rolled back: no new session runs the rest.
  EXPECT_FALSE(c->GetConnected());
  EXPECT_TRUE(c->GetInternalTransaction()->GetLost());
  EXPECT_EQ(Rows(3), "0");
  EXPECT_THROW(c->Connect(UString()), Exception);
  EXPECT_THROW(cmd->Execute(), Exception);
  EXPECT_FALSE(c->GetConnected());
  c->GetInternalTransaction()->Rollback();
  EXPECT_FALSE(c->GetInternalTransaction()->GetInTransaction());
  c->Connect(UString());
  cmd->Execute();
  EXPECT_EQ(Rows(3), "1");
}

// A batch that runs in a transaction of its own and loses its session
// ends that transaction itself: nothing is left lost for a caller that had
// none, and the connection opens again.
TEST(PgSQLReconnect, ABatchLosingItsOwnTransactionLeavesNoneLost) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_rc(v int)");
  auto c = ConnectProvider();
  InstallHook(*c);
  c->ExecuteSQL(u"DELETE FROM kw_rc WHERE v = 4");
  const std::string pid = std::to_string(c->GetProcessID());
  std::thread killer([&] {
    for (int i = 0; i < 500; ++i) {
      if (OracleScalar("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid + " AND query LIKE '%pg_sleep%'") ==
          "1")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    OracleExec("SELECT pg_terminate_backend(" + pid + ")");
  });
  auto cmd = CRCreate<TPgSQLCommand>();
  cmd->SetConnection(c.get());
  cmd->SetSQL(u"INSERT INTO kw_rc SELECT :v FROM pg_sleep(:s)");
  TParamDesc* v = cmd->GetParams()->ParamByName(u"v");
  TParamDesc* sleep = cmd->GetParams()->ParamByName(u"s");
  v->SetDataType(fdtInt32);
  v->SetValue(Variant::FromArray({Variant(int32_t(4)), Variant(int32_t(4)), Variant(int32_t(4))}));
  sleep->SetDataType(fdtInt32);
  sleep->SetValue(Variant::FromArray({Variant(int32_t(0)), Variant(int32_t(30)), Variant(int32_t(0))}));
  EXPECT_THROW(cmd->ExecuteBatch(3, 0), EPgError);
  killer.join();
  EXPECT_FALSE(c->GetInternalTransaction()->GetInTransaction());
  EXPECT_EQ(Rows(4), "0");
  c->Connect(UString());
  c->ExecuteSQL(u"INSERT INTO kw_rc VALUES (4)");
  EXPECT_EQ(Rows(4), "1");
}

TEST(PgSQLReconnect, CursorConnectionLostWhileOpen) {
  REQUIRE_PG_CLUSTER();
  auto c = ConnectProvider();
  InstallHook(*c);
  auto rs = CRCreate<TPgSQLRecordSet>();
  rs->SetConnection(c.get());
  rs->SetProp(propFetchAll, Variant(false));
  rs->SetProp(propFetchRows, Variant(int32_t(2)));
  rs->SetSQL(u"SELECT g FROM generate_series(1, 10) g");
  rs->Open();
  Kill(*c->GetCursorConnection());
  void* buf = nullptr;
  rs->AllocRecBuf(buf);
  // The rows of the lost cursor are not replaced by a new session's.
  EXPECT_THROW(
      {
        for (;;) {
          rs->GetNextRecord(buf);
          if (rs->GetEOF()) break;
        }
      },
      EPgError);
  rs->FreeRecBuf(buf);
  rs->Close();
  EXPECT_TRUE(c->CursorSessionFree());
  // The owner was not touched; the next block-wise read starts a new cursor session.
  EXPECT_TRUE(c->GetConnected());
  EXPECT_EQ(ProviderRows(*c, u"SELECT 5"), std::vector<std::string>{"5"});
  rs->Open();
  EXPECT_TRUE(c->GetCursorConnection()->GetConnected());
  rs->Close();
}
