// Transactions and savepoints of the provider against the test cluster.
#include <gtest/gtest.h>

#include "Common/RowStore/MemText.h"
#include "PostgreSql/Provider/PgSQLConnection.h"
#include "PostgreSql/Provider/PgSQLTransaction.h"
#include "PostgreSql/Values/PgValueContext.h"
#include "support/PgProviderKit.h"
#include "support/PgTestEnv.h"

using namespace kw;
using namespace kwtest;

namespace {

// Runs the query on the provider's own connection and returns its single value as UTF-8, so a test
// sees the session state from inside the session under test.
std::string Q(TPgSQLConnection& c, const char* sql) { return Utf16ToUtf8(c.QueryValue(Utf8ToUtf16(sql))); }

}  // namespace

TEST(PgSQLTransaction, IsolationLevelsReadBack) {
  REQUIRE_PG_CLUSTER();
  auto c = ConnectProvider();
  // The connection's internal transaction object: its properties are set first and then read when
  // StartTransaction runs.
  TCRTransaction* t = c->GetInternalTransaction();
  // Each case pairs a level with the text the server reports for it; ilSnapshot is expected to
  // come back as "serializable".
  struct Case {
    TCRIsolationLevel level;
    bool readOnly;
    const char* isolation;
  } cases[] = {{ilReadCommitted, false, "read committed"},
               {ilReadUnCommitted, false, "read uncommitted"},
               {ilRepeatableRead, true, "repeatable read"},
               {ilSnapshot, true, "serializable"}};
  for (const Case& k : cases) {
    // Both properties are set before each start, so every case begins its own transaction with its
    // own settings.
    t->SetProp(propIsolationLevel, Variant(int32_t(k.level)));
    t->SetProp(propTransactionReadOnly, Variant(k.readOnly));
    t->StartTransaction();
    // The transaction object, the connection and the value context each keep an in-transaction
    // flag, and all three must agree.
    EXPECT_TRUE(t->GetInTransaction());
    EXPECT_TRUE(c->GetInTransaction());
    EXPECT_TRUE(c->GetValueContext()->InTransaction());
    EXPECT_EQ(Q(*c, "SHOW transaction_isolation"), k.isolation);
    EXPECT_EQ(Q(*c, "SHOW transaction_read_only"), k.readOnly ? "on" : "off");
    // A start inside an open transaction is refused (see the end of StateFollowsTheServer), so
    // each case ends with a rollback.
    t->Rollback();
    EXPECT_FALSE(t->GetInTransaction());
    EXPECT_FALSE(c->GetInTransaction());
    EXPECT_FALSE(c->GetValueContext()->InTransaction());
  }
  // Levels PostgreSQL does not have are refused before anything is sent.
  for (TCRIsolationLevel level : {ilIsolated, ilCustom}) {
    t->SetProp(propIsolationLevel, Variant(int32_t(level)));
    // The refusal must leave both flags false, so no half-begun transaction is left behind.
    EXPECT_THROW(t->StartTransaction(), Exception);
    EXPECT_FALSE(t->GetInTransaction());
    EXPECT_FALSE(c->GetInTransaction());
  }
  EXPECT_THROW(t->Commit(), Exception);  // inactive
}

TEST(PgSQLTransaction, CommitAndRollbackAsTheServerSeesThem) {
  REQUIRE_PG_CLUSTER();
  // A separate session: it creates the table if needed and removes rows a previous run left under
  // who = 'cr', so the counts below start at 0.
  OracleExec("CREATE TABLE IF NOT EXISTS kw_tx_a(id int, who text); DELETE FROM kw_tx_a WHERE who = 'cr'");
  auto c = ConnectProvider();
  TCRTransaction* t = c->GetInternalTransaction();
  t->StartTransaction();
  c->ExecuteSQL(u"INSERT INTO kw_tx_a VALUES (1, 'cr')");
  // That session does not see the uncommitted insert; after Commit it sees exactly one row.
  EXPECT_EQ(OracleScalar("SELECT count(*) FROM kw_tx_a WHERE who = 'cr'"), "0");
  t->Commit();
  EXPECT_EQ(OracleScalar("SELECT count(*) FROM kw_tx_a WHERE who = 'cr'"), "1");
  t->StartTransaction();
  c->ExecuteSQL(u"INSERT INTO kw_tx_a VALUES (2, 'cr')");
  // The second insert is discarded, so the count stays 1.
  t->Rollback();
  EXPECT_EQ(OracleScalar("SELECT count(*) FROM kw_tx_a WHERE who = 'cr'"), "1");
}

TEST(PgSQLTransaction, SavepointNamesAreIdentifiers) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_tx_sp(id int, who text); DELETE FROM kw_tx_sp WHERE who = 'sp'");
  auto c = ConnectProvider();
  TCRTransaction* t = c->GetInternalTransaction();
  // A savepoint needs an open transaction.
  EXPECT_THROW(t->Savepoint(u"s"), Exception);  // no transaction
  t->StartTransaction();
  int id = 0;
  // Names with a blank, a double quote, mixed case and a statement separator: Savepoint,
  // RollbackToSavepoint and ReleaseSavepoint must all reach the same savepoint, and no part of a
  // name may run as SQL, or the table would be dropped.
  for (const char16_t* name :
       {u"plain", u"MixedCase", u"with blank", u"a\"b", u"x; DROP TABLE kw_tx_sp; --", u"SAVEPOINT_BU_0123"}) {
    // Pass n inserts id 2n-1 before the savepoint and 2n after it, so the kept ids are the odd
    // ones.
    c->ExecuteSQL(u"INSERT INTO kw_tx_sp VALUES (" + IntToStr(++id) + u", 'sp')");
    t->Savepoint(name);
    c->ExecuteSQL(u"INSERT INTO kw_tx_sp VALUES (" + IntToStr(++id) + u", 'sp')");
    t->RollbackToSavepoint(name);
    // A savepoint still exists after a rollback to it, so this release must succeed.
    t->ReleaseSavepoint(name);
  }
  t->Commit();
  // Every first insert stays, every second is undone; the table is there.
  EXPECT_EQ(OracleScalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM kw_tx_sp WHERE who = 'sp'"),
            "1,3,5,7,9,11");
}

TEST(PgSQLTransaction, AFailedStatementIsUndoneToTheSavepoint) {
  REQUIRE_PG_CLUSTER();
  // The primary key makes a second insert of id 1 fail.
  OracleExec("CREATE TABLE IF NOT EXISTS kw_tx_f(id int primary key, who text); DELETE FROM kw_tx_f WHERE who = 'f'");
  auto c = ConnectProvider();
  TCRTransaction* t = c->GetInternalTransaction();
  t->StartTransaction();
  c->ExecuteSQL(u"INSERT INTO kw_tx_f VALUES (1, 'f')");
  t->Savepoint(u"before");
  // The server's refusal of the duplicate key arrives as EPgError and leaves the transaction open.
  EXPECT_THROW(c->ExecuteSQL(u"INSERT INTO kw_tx_f VALUES (1, 'f')"), EPgError);
  EXPECT_TRUE(t->GetInTransaction());
  // After the failed statement only a rollback to the savepoint lets the same transaction go on.
  t->RollbackToSavepoint(u"before");
  c->ExecuteSQL(u"INSERT INTO kw_tx_f VALUES (2, 'f')");
  t->Commit();
  EXPECT_EQ(OracleScalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM kw_tx_f WHERE who = 'f'"), "1,2");
}

TEST(PgSQLTransaction, StateFollowsTheServer) {
  REQUIRE_PG_CLUSTER();
  // The deferred foreign key lets a bad row in and fails only at COMMIT.
  OracleExec(
      "CREATE TABLE IF NOT EXISTS kw_tx_p(id int primary key);"
      "CREATE TABLE IF NOT EXISTS kw_tx_c(id int, pid int REFERENCES kw_tx_p DEFERRABLE INITIALLY DEFERRED)");
  auto c = ConnectProvider();
  TCRTransaction* t = c->GetInternalTransaction();
  // Begun with SQL text: the session is in a transaction, and the API ends it.
  c->ExecuteSQL(u"BEGIN");
  EXPECT_TRUE(c->GetInTransaction());
  EXPECT_TRUE(t->GetInTransaction());
  t->Commit();
  EXPECT_FALSE(c->GetInTransaction());
  // GetProcessID gives the backend's pid; "idle" from another session shows the server really
  // ended the transaction.
  EXPECT_EQ(OracleScalar("SELECT state FROM pg_stat_activity WHERE pid = " + std::to_string(c->GetProcessID())),
            "idle");
  // Ended with SQL text: no stale flag.
  t->StartTransaction();
  c->ExecuteSQL(u"COMMIT");
  EXPECT_FALSE(t->GetInTransaction());
  // A COMMIT the server refuses ends the transaction there, and here.
  t->StartTransaction();
  // Parent -42 is not in kw_tx_p; the deferred check lets the insert succeed, so the COMMIT is
  // refused.
  c->ExecuteSQL(u"INSERT INTO kw_tx_c VALUES (1, -42)");
  EXPECT_THROW(t->Commit(), EPgError);
  EXPECT_FALSE(t->GetInTransaction());
  EXPECT_FALSE(c->GetInTransaction());
  // The connection stays usable after the refused commit.
  EXPECT_EQ(Q(*c, "SELECT 1"), "1");
  // A start inside a transaction begun with SQL text is refused before
  // anything is sent: the open transaction and its work stay usable.
  t->SetProp(propIsolationLevel, Variant(int32_t(ilSnapshot)));
  c->ExecuteSQL(u"BEGIN");
  c->ExecuteSQL(u"INSERT INTO kw_tx_p VALUES (7001)");
  try {
    t->StartTransaction();
    ADD_FAILURE() << "a second start";
  } catch (const EPgError& e) {
    ADD_FAILURE() << "sent to the server: " << Utf16ToUtf8(e.Message());
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Can't perform operation on active transaction");
  }
  EXPECT_TRUE(t->GetInTransaction());  // the transaction begun before stays the application's
  EXPECT_EQ(Q(*c, "SELECT count(*) FROM kw_tx_p WHERE id = 7001"), "1");
  EXPECT_EQ(Q(*c, "SHOW transaction_isolation"), "read committed");
  t->Rollback();
  EXPECT_FALSE(c->GetInTransaction());
  // The same through the API: a second start is refused as well.
  t->StartTransaction();
  // The second start is refused, and the session still answers queries.
  EXPECT_THROW(t->StartTransaction(), Exception);
  EXPECT_EQ(Q(*c, "SELECT 1"), "1");
  t->Rollback();
}
