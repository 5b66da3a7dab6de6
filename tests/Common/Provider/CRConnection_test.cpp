/*
 * Tests the connection base through the fake connection and command. It covers rerunning a
 * statement after a lost session, login failures, what a reconnect does to prepared commands, how
 * the error hook drives reconnect attempts and callbacks, copying settings to a helper connection,
 * the internal command and record-set caches, and the property table. The fake log and the fakes'
 * counters show what reached the server, and commands given a failMode here are set to fail once.
 * A subclass layers its own property ids over the base's.
 */
#include <gtest/gtest.h>

#include "support/CRFakes.h"

using namespace kw;
using namespace kwtest;

namespace {

// A connected fake connection with one insert command; Run executes it through RunWithReRun, which
// decides whether a lost session allows a second try.
struct Fixture {
  std::unique_ptr<FakeConnection> conn = CRCreate<FakeConnection>();
  std::unique_ptr<FakeCommand> cmd = CRCreate<FakeCommand>();
  Fixture() {
    conn->Connect(UString());
    cmd->SetConnection(conn.get());
    cmd->SetSQL(u"insert into t values (1)");
    FakeLog().clear();
  }
  void Run() {
    conn->RunWithReRun([this] { cmd->Execute(); });
  }
};

}  // namespace

// Only a session lost before the statement was sent, outside a transaction, is reconnected and run
// again. After sending, the connection is reconnected but the error surfaces; inside a transaction
// the connection stays down; and a plain server error changes nothing.
TEST(CRConnection, StatementRunsAgainOnlyWhenNothingReachedTheServer) {
  struct Case {
    const char* what;
    FakeCommand::FailMode mode;
    bool inTransaction;
    bool expectThrow;
    int executed;
    const char* log;
    bool connectedAfter;
  } cases[] = {
      {"lost before send", FakeCommand::fmBeforeSend, false, false, 1,
       "disconnect;connect;exec insert into t values (1)", true},
      {"lost after send", FakeCommand::fmAfterSend, false, true, 0, "disconnect;connect", true},
      {"lost inside a transaction", FakeCommand::fmBeforeSend, true, true, 0, "disconnect", false},
      {"plain server error", FakeCommand::fmPlain, false, true, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // Installs the support reconnect hook, given 3, which the reconnecting cases rely on.
    InstallReconnectHook(*f.conn, 3);
    if (c.inTransaction) {
      f.conn->Tx()->StartTransaction();
      // Cleared after the begin, so the compared log holds only the failure's steps.
      FakeLog().clear();
    }
    f.cmd->failMode = c.mode;
    f.cmd->failCount = 1;
    if (c.expectThrow)
      EXPECT_ANY_THROW(f.Run());
    else
      EXPECT_NO_THROW(f.Run());
    EXPECT_EQ(f.cmd->executed, c.executed);
    EXPECT_EQ(JoinLog(), c.log);
    EXPECT_EQ(f.conn->GetConnected(), c.connectedAfter);
    // A transaction lost with its session stays open, lost, until it is
    // rolled back: Commit fails, Rollback sends nothing.
    EXPECT_EQ(f.conn->Tx()->GetInTransaction(), c.inTransaction);
    EXPECT_EQ(f.conn->Tx()->GetLost(), c.inTransaction);
    if (c.inTransaction) {
      FakeLog().clear();
      EXPECT_THROW(f.conn->Tx()->Commit(), Exception);
      f.conn->Tx()->Rollback();
      EXPECT_EQ(JoinLog(), "");
      EXPECT_FALSE(f.conn->Tx()->GetInTransaction());
    }
    // Then the next call works on a live session.
    if (!f.conn->GetConnected()) f.conn->Connect(UString());
    // failCount was 1 and is used up, so this run succeeds once the connection is up again.
    EXPECT_NO_THROW(f.Run());
  }
}

// The error from a wrong password reaches the hook once, at attempt 0, and no second connect
// follows.
TEST(CRConnection, WrongPasswordIsOneLoginAttempt) {
  auto conn = CRCreate<FakeConnection>();
  std::vector<int> attempts;
  InstallReconnectHook(*conn, 3, &attempts);
  conn->wrongPassword = true;
  EXPECT_THROW(conn->Connect(UString()), EFakeFatal);
  EXPECT_EQ(conn->connectCalls, 1);
  EXPECT_EQ(attempts, std::vector<int>{0});
  EXPECT_FALSE(conn->GetConnected());
}

// A reconnect after a failure past sending raises the session generation by one and clears the
// prepared flag of every command on the connection, not only the failing one.
TEST(CRConnection, ReconnectMarksEveryCommandUnprepared) {
  Fixture f;
  InstallReconnectHook(*f.conn, 3);
  auto other = CRCreate<FakeCommand>();
  other->SetConnection(f.conn.get());
  other->Prepare();
  f.cmd->Prepare();
  uint64_t generation = f.conn->GetSessionGeneration();
  f.cmd->failMode = FakeCommand::fmAfterSend;
  f.cmd->failCount = 1;
  EXPECT_ANY_THROW(f.Run());
  EXPECT_EQ(f.conn->GetSessionGeneration(), generation + 1);
  EXPECT_FALSE(other->GetPrepared());
  EXPECT_FALSE(f.cmd->GetPrepared());
  // A command that outlives its connection forgets it.
  f.conn.reset();
  EXPECT_EQ(other->GetConnection(), nullptr);
}

// The manual hook asks for a reconnect while attempt is below 3. It is called with 0, 1, 2 and 3,
// so three reconnects follow the first call, each failing because serverUp is false.
TEST(CRConnection, HookDrivesTheAttemptsAndCallbacks) {
  auto conn = CRCreate<FakeConnection>();
  conn->Connect(UString());
  conn->serverUp = false;
  std::vector<int> attempts;
  int failedCallbacks = 0;
  bool connectedInCallback = false;
  conn->FOnError = [&](const Exception&, bool&, bool& reconnect, int32_t attempt) {
    attempts.push_back(attempt);
    reconnect = attempt < 3;
  };
  conn->FOnReconnectError = [&] {
    ++failedCallbacks;
    connectedInCallback = conn->GetConnected();
  };
  FakeLog().clear();
  bool fail = true;
  conn->DoError(EFakeFatal("gone"), fail);
  EXPECT_TRUE(fail);
  EXPECT_EQ(attempts, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(conn->disconnectCalls, 1);  // only before the first attempt
  EXPECT_EQ(conn->connectCalls, 4);     // the first connect plus three attempts
  EXPECT_EQ(failedCallbacks, 1);
  // The reconnect-error callback runs while the connection still reports itself connected; only
  // afterwards is it down.
  EXPECT_TRUE(connectedInCallback);
  EXPECT_FALSE(conn->GetConnected());
  EXPECT_FALSE(conn->GetReconnected());

  // Without a hook nothing happens; a hook that raises lets its error out.
  auto quiet = CRCreate<FakeConnection>();
  quiet->Connect(UString());
  fail = true;
  quiet->DoError(Exception("x"), fail);
  EXPECT_TRUE(fail);
  EXPECT_TRUE(quiet->GetConnected());
  quiet->FOnError = [](const Exception&, bool&, bool&, int32_t) { throw Exception("hook"); };
  EXPECT_THROW(quiet->DoError(Exception("x"), fail), Exception);
  quiet->FOnError = nullptr;
  quiet->DoError(Exception("x"), fail);  // not stuck "in process"
}

// Assign copies credentials, server, SSL settings and flags to a helper connection, but the error
// hook stays empty, so errors on the helper start no reconnects.
TEST(CRConnection, HelperConnectionGetsNoHookOfItsOwn) {
  auto main = CRCreate<FakeConnection>();
  InstallReconnectHook(*main, 3);
  main->SetUsername(u"u");
  main->SetPassword(u"p");
  main->SetServer(u"h");
  main->SetProp(propSSLCA, Variant(u"ca.pem"));
  main->SetProp(propEnableBCD, Variant(true));
  auto cursors = CRCreate<FakeConnection>();
  cursors->Assign(main.get());
  EXPECT_EQ(cursors->GetUsername(), u"u");
  EXPECT_EQ(cursors->GetPassword(), u"p");
  EXPECT_EQ(cursors->GetServer(), u"h");
  EXPECT_TRUE(cursors->FEnableBCD);
  Variant v;
  cursors->GetProp(propSSLCA, v);
  EXPECT_EQ(v.AsString(), u"ca.pem");
  EXPECT_FALSE(static_cast<bool>(cursors->FOnError));
}

// Commands taken from the cache are distinct while both are out. ReleaseCommand gives one back and
// nulls the caller's pointer, and a null pointer is accepted.
TEST(CRConnection, InternalCommandCache) {
  auto conn = CRCreate<FakeConnection>();
  conn->Connect(UString());
  TCRCommand* a = conn->GetCommand();
  TCRCommand* b = conn->GetCommand();
  EXPECT_NE(a, b);
  EXPECT_EQ(a->GetConnection(), conn.get());
  TCRCommand* keep = a;
  conn->ReleaseCommand(a);
  conn->ReleaseCommand(b);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  // The next request hands back a, the first command released.
  TCRCommand* c = conn->GetCommand();
  EXPECT_EQ(c, keep);
  conn->ReleaseCommand(c);
  TCRCommand* none = nullptr;
  conn->ReleaseCommand(none);
  // A failing statement still gives the command back.
  static_cast<FakeCommand*>(keep)->failMode = FakeCommand::fmPlain;
  static_cast<FakeCommand*>(keep)->failCount = 1;
  // ExecuteSQL takes keep from the cache and gives it back even though its statement throws.
  EXPECT_THROW(conn->ExecuteSQL(u"bad"), Exception);
  TCRCommand* d = conn->GetCommand();
  EXPECT_EQ(d, keep);
  conn->ReleaseCommand(d);
  FakeLog().clear();
  conn->ExecuteSQL(u"SET x = 1");
  EXPECT_EQ(JoinLog(), "exec SET x = 1");
}

// Cached record sets fetch all rows. OpenRecordSet runs the text on a cached one and returns null
// when no rows came back, leaving the record set in the cache.
TEST(CRConnection, InternalRecordSetsAndOpenRecordSet) {
  auto conn = CRCreate<FakeConnection>();
  conn->Connect(UString());
  TCRRecordSet* rs = conn->GetRecordSet();
  Variant v;
  rs->GetProp(propFetchAll, v);
  EXPECT_TRUE(v.AsBoolean());
  conn->ReleaseRecordSet(rs);
  EXPECT_EQ(rs, nullptr);
  // No rows: none, and the record set waits in the cache.
  EXPECT_EQ(conn->OpenRecordSet(u"select 1"), nullptr);
  TCRRecordSet* again = conn->GetRecordSet();
  // Setting rows on the cached record set makes the next OpenRecordSet find three rows and return
  // it.
  static_cast<FakeRecordSet*>(again)->totalRows = 3;
  conn->ReleaseRecordSet(again);
  TCRRecordSet* open = conn->OpenRecordSet(u"select 1");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->GetRecordCount(), 3);
  conn->ReleaseRecordSet(open);
}

// Every id in the table reads back exactly what was set.
TEST(CRConnection, PropertyTable) {
  auto conn = CRCreate<FakeConnection>();
  struct Case {
    TPropId id;
    Variant set;
  } cases[] = {
      {propUsername, Variant(u"user")},
      {propPassword, Variant(u"pw")},
      {propServer, Variant(u"host")},
      {propAutoCommit, Variant(true)},
      {propIsolationLevel, Variant(int32_t(ilSnapshot))},
      {propSSLEnabled, Variant(true)},
      {propSSLCA, Variant(u"a")},
      {propSSLCert, Variant(u"b")},
      {propSSLKey, Variant(u"c")},
      {propSSLCipher, Variant(u"d")},
      {propSSLIgnoreServerCertificateValidity, Variant(true)},
      {propSSLIgnoreServerCertificateConstraints, Variant(true)},
      {propSSLTrustServerCertificate, Variant(true)},
      {propSSLIgnoreServerCertificateInsecurity, Variant(true)},
  };
  Variant v;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(conn->SetProp(c.id, c.set));
    ASSERT_TRUE(conn->GetProp(c.id, v));
    EXPECT_TRUE(v == c.set);
  }
  // Numeric ids that were never set read as zero.
  for (TPropId id : {propConnectionTimeout, propMaxStringSize}) {
    ASSERT_TRUE(conn->GetProp(id, v));
    EXPECT_EQ(v.AsInteger(), 0);
  }
  ASSERT_TRUE(conn->GetProp(propLastInsertId, v));
  EXPECT_EQ(v.AsInt64(), 0);
  // Accepted without effect by the base: the subclass keeps them.
  for (TPropId id : {propConnectionTimeout, propDatabase, propPort})
    EXPECT_TRUE(conn->SetProp(id, Variant(int32_t(5))));
  for (TPropId id : {propConvertEOL, propDisconnectedMode, propEnableBCD, propEnableFMTBCD})
    EXPECT_TRUE(conn->SetProp(id, Variant(true)));
  EXPECT_TRUE(conn->FConvertEOL && conn->FDisconnectedMode && conn->FEnableBCD && conn->FEnableFMTBCD);
  EXPECT_TRUE(conn->SetProp(propDefaultSortType, Variant(int32_t(2))));
  EXPECT_EQ(conn->FDefaultSortType, 2);
  // Set-only and unknown ids.
  for (TPropId id : {propConvertEOL, propDatabase, propFetchAll, 6, 1000})
    EXPECT_THROW(conn->GetProp(id, v), EAssertionFailed);
  // These ids are refused for setting, including propMaxStringSize, which can be read above.
  for (TPropId id : {propFetchAll, propMaxStringSize, 13})
    EXPECT_THROW(conn->SetProp(id, Variant(true)), EAssertionFailed);
  // The internal transaction lists its connection.
  EXPECT_EQ(conn->GetInternalTransaction()->Connections().GetItems(0), conn.get());
}

// A subclass answers propDatabase itself and passes other ids down to the base. propPort, which
// the base accepts on set, has a reader in neither class.
TEST(CRConnection, SubclassHandlesItsIdsThenTheBase) {
  struct Sub : FakeConnection {
    UString database;
    bool SetProp(TPropId prop, const Variant& value) override {
      if (prop == propDatabase) {
        database = value.AsString();
        return true;
      }
      return FakeConnection::SetProp(prop, value);
    }
    bool GetProp(TPropId prop, Variant& value) override {
      if (prop == propDatabase) {
        value = Variant(database);
        return true;
      }
      return FakeConnection::GetProp(prop, value);
    }
  };
  auto c = CRCreate<Sub>();
  Variant v;
  EXPECT_TRUE(c->SetProp(propDatabase, Variant(u"db")));
  ASSERT_TRUE(c->GetProp(propDatabase, v));
  EXPECT_EQ(v.AsString(), u"db");
  EXPECT_TRUE(c->SetProp(propUsername, Variant(u"u")));  // reaches the base
  ASSERT_TRUE(c->GetProp(propUsername, v));
  EXPECT_EQ(v.AsString(), u"u");
  EXPECT_THROW(c->GetProp(propPort, v), EAssertionFailed);  // nobody answers it
  // The base alone accepts the database id without keeping it.
  auto base = CRCreate<FakeConnection>();
  EXPECT_TRUE(base->SetProp(propDatabase, Variant(u"db")));
  EXPECT_THROW(base->GetProp(propDatabase, v), EAssertionFailed);
}
