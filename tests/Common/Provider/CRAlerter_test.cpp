/*
 * Checks the base alerter's fixed answers: auto-commit can be set but not read back, other
 * property ids fail an assertion, start, stop and sending events are unsupported, and the
 * connection and event names are simply kept.
 */
#include <gtest/gtest.h>

#include "Common/Provider/CRAlerter.h"

using namespace kw;

TEST(CRAlerter, BaseAnswersAsDocumented) {
  TCRAlerter a;
  EXPECT_TRUE(a.SetProp(propAutoCommit, Variant(true)));
  Variant v;
  EXPECT_THROW(a.GetProp(propAutoCommit, v), EAssertionFailed);
  EXPECT_THROW(a.SetProp(propFetchAll, Variant(true)), EAssertionFailed);
  EXPECT_FALSE(a.IsActive());
  EXPECT_THROW(a.Start(), ENotSupportedError);
  EXPECT_THROW(a.Stop(), ENotSupportedError);
  EXPECT_THROW(a.SendEvent(u"e", u"m"), ENotSupportedError);
  auto* conn = reinterpret_cast<TCRConnection*>(0x10);
  a.SetConnection(conn);
  EXPECT_EQ(a.GetConnection(), conn);
  a.EventNames().push_back(u"ev");
  EXPECT_EQ(a.EventNames().size(), 1u);
}
