/*
 * Tests for TCRTransaction: its list of connections, the active and inactive checks, its
 * properties by id, and the operations the base class refuses. Whether a transaction is open
 * follows the account of a kwtest::FakeConnection, which the test drives with server status
 * letters and session-loss events. FakeConn turns a number into a distinct connection pointer
 * value (n * 16) for the list test, which only stores and compares them.
 */
#include <gtest/gtest.h>

#include "Common/Provider/CRTransaction.h"
#include "support/CRFakes.h"

using namespace kw;

namespace {
TCRConnection* FakeConn(uintptr_t n) { return reinterpret_cast<TCRConnection*>(n * 16); }
}  // namespace

// AddConnection gives false for a connection already listed, and RemoveConnection gives false for
// one not listed. After the first is removed the second moves to index 0, so index 1 is out of
// range.
TEST(CRTransaction, ConnectionListKeepsOneEntryPerConnection) {
  TCRTransaction t;
  EXPECT_TRUE(t.AddConnection(FakeConn(1)));
  EXPECT_FALSE(t.AddConnection(FakeConn(1)));
  EXPECT_TRUE(t.AddConnection(FakeConn(2)));
  EXPECT_EQ(t.Connections().Count(), 2);
  EXPECT_TRUE(t.RemoveConnection(FakeConn(1)));
  EXPECT_FALSE(t.RemoveConnection(FakeConn(1)));
  EXPECT_EQ(t.Connections().GetItems(0), FakeConn(2));
  EXPECT_THROW(t.Connections().GetItems(1), EListError);
}

// Whether a transaction is open is its connection's account's to say: the
// server's status, a lost session, and a rollback of the lost transaction.
TEST(CRTransaction, ActiveChecksFollowTheAccountAndAssignConnect) {
  auto conn = CRCreate<kwtest::FakeConnection>();
  TCRTransaction t, none;
  t.AddConnection(conn.get());
  // Before any status is reported the transaction counts as closed: CheckActive throws and
  // CheckInactive passes.
  EXPECT_FALSE(none.GetInTransaction());
  try {
    t.CheckActive();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Can't perform operation on inactive transaction");
  }
  t.CheckInactive();
  t.AssignConnect(&none);
  EXPECT_TRUE(t.GetNativeTransaction());

  // 'T' is the server's in-transaction status and 'E' the failed-transaction status; both keep the
  // transaction open.
  conn->Account().ReportStatus('T');
  t.CheckActive();
  try {
    t.CheckInactive();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Can't perform operation on active transaction");
  }
  TCRTransaction sharer;
  // A transaction that takes another's connection does not own the native transaction, unlike t
  // after AssignConnect from one with no connections.
  sharer.AssignConnect(&t);
  EXPECT_FALSE(sharer.GetNativeTransaction());
  conn->Account().ReportStatus('E');
  EXPECT_TRUE(t.GetInTransaction());
  // Lost: still open, refused, until its rollback (which sends nothing).
  conn->Account().SessionLost();
  EXPECT_TRUE(t.GetInTransaction());
  EXPECT_TRUE(t.GetLost());
  EXPECT_THROW(t.CheckNotLost(), Exception);
  conn->Account().EndLost();
  EXPECT_FALSE(t.GetInTransaction());
  // After EndLost the account reports no open transaction, so DetectInTransaction gives false as
  // well.
  EXPECT_FALSE(t.DetectInTransaction(true));
}

TEST(CRTransaction, PropertiesAndUnknownIds) {
  TCRTransaction t;
  Variant v;
  // Defaults are read committed and not read-only. SetProp gives true for each id it knows.
  ASSERT_TRUE(t.GetProp(propIsolationLevel, v));
  EXPECT_EQ(v.AsInteger(), ilReadCommitted);
  ASSERT_TRUE(t.GetProp(propTransactionReadOnly, v));
  EXPECT_FALSE(v.AsBoolean());
  EXPECT_TRUE(t.SetProp(propTransactionReadOnly, Variant(true)));
  EXPECT_TRUE(t.SetProp(propIsolationLevel, Variant(int32_t(ilSnapshot))));
  ASSERT_TRUE(t.GetProp(propTransactionReadOnly, v));
  EXPECT_TRUE(v.AsBoolean());
  ASSERT_TRUE(t.GetProp(propIsolationLevel, v));
  EXPECT_EQ(v.AsInteger(), ilSnapshot);
  try {
    t.SetProp(propDatabase, Variant(u"x"));
    FAIL();
  } catch (const EAssertionFailed& e) {
    // An unknown id fails an assertion whose message starts with the decimal id, 24 here for
    // propDatabase, and whose module names CRTransaction. Id 1 fails the same way on read.
    EXPECT_EQ(std::string(e.what()).rfind("24 (", 0), 0u);  // the decimal id is the message
    EXPECT_NE(e.Module().find("CRTransaction"), std::string::npos);
  }
  EXPECT_THROW(t.GetProp(1, v), EAssertionFailed);
  // A value of the wrong kind keeps the old value.
  EXPECT_THROW(t.SetProp(propIsolationLevel, Variant(u"abc")), EConvertError);
  ASSERT_TRUE(t.GetProp(propIsolationLevel, v));
  EXPECT_EQ(v.AsInteger(), ilSnapshot);
}

TEST(CRTransaction, BaseRefusesWhatOnlyAServerCanDo) {
  TCRTransaction t;
  EXPECT_THROW(t.StartTransaction(), EAssertionFailed);
  EXPECT_THROW(t.Commit(), EAssertionFailed);
  EXPECT_THROW(t.Rollback(), EAssertionFailed);
  // The unary + turns each capture-free lambda into a plain function pointer, so the list has one
  // element type. These five throw a general Exception with the not-supported message, whereas
  // start, commit and rollback fail an assertion.
  for (auto op : {+[](TCRTransaction& x) { x.CommitRetaining(); }, +[](TCRTransaction& x) { x.RollbackRetaining(); },
                  +[](TCRTransaction& x) { x.Savepoint(u"s"); }, +[](TCRTransaction& x) { x.ReleaseSavepoint(u"s"); },
                  +[](TCRTransaction& x) { x.RollbackToSavepoint(u"s"); }}) {
    try {
      op(t);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Operation is not supported by the database");
    }
  }
}
