// Errors keep what the server said: the object, constraint, data type and
// internal-query fields of real ErrorResponses (the expected values are the
// objects the statements name).
#include <gtest/gtest.h>

#include "PostgreSql/Protocol/PgSQLProtocol.h"
#include "support/PgProtocolKit.h"
#include "support/PgTestEnv.h"

using namespace kw;
using namespace kwtest;

TEST(PgErrorServer, ObjectAndConstraintFields) {
  REQUIRE_PG_CLUSTER();
  TPgSQLProtocol30 p;
  p.Connect(Utf8ToUtf16(PgEnv().host), PgEnv().port, 10, u"kwtest", u"kw_trust", u"", u"", ivIPv4);
  RunQuery(p, u"CREATE TEMP TABLE errt (id int PRIMARY KEY, v int NOT NULL CONSTRAINT v_pos CHECK (v > 0))");
  RunQuery(p, u"CREATE DOMAIN pg_temp.posint AS int CONSTRAINT posint_check CHECK (VALUE > 0)");
  RunQuery(p, u"INSERT INTO errt VALUES (1, 1)");

  EPgError dup = Raised([&] { RunQuery(p, u"INSERT INTO errt VALUES (1, 2)"); });
  EXPECT_EQ(dup.Kind(), TPgErrorKind::ekServer);
  EXPECT_EQ(dup.SqlState(), u"23505");
  EXPECT_EQ(dup.TableName(), u"errt");
  EXPECT_EQ(dup.ConstraintName(), u"errt_pkey");
  EXPECT_FALSE(dup.SchemaName().empty());
  EXPECT_EQ(dup.DetailMsg(), u"Key (id)=(1) already exists.");
  EXPECT_EQ(dup.Fields().SeverityText, u"ERROR");

  EPgError notNull = Raised([&] { RunQuery(p, u"INSERT INTO errt VALUES (2, NULL)"); });
  EXPECT_EQ(notNull.SqlState(), u"23502");
  EXPECT_EQ(notNull.ColumnName(), u"v");
  EXPECT_EQ(notNull.TableName(), u"errt");

  EPgError check = Raised([&] { RunQuery(p, u"INSERT INTO errt VALUES (3, -1)"); });
  EXPECT_EQ(check.ConstraintName(), u"v_pos");

  EPgError domain = Raised([&] { RunQuery(p, u"SELECT (-1)::pg_temp.posint"); });
  EXPECT_EQ(domain.SqlState(), u"23514");
  EXPECT_EQ(domain.DataTypeName(), u"posint");
  EXPECT_EQ(domain.ConstraintName(), u"posint_check");

  // A failing command the server ran for a function: its text and position.
  EPgError internal = Raised([&] { RunQuery(p, u"DO $$ BEGIN EXECUTE 'SELECT 1 + + FROM'; END $$"); });
  EXPECT_EQ(internal.SqlState(), u"42601");
  EXPECT_EQ(internal.InternalQuery(), u"SELECT 1 + + FROM");
  EXPECT_EQ(internal.InternalPosition(), 14);  // psql shows the caret under FROM
  EXPECT_NE(internal.CallStack().find(u"PL/pgSQL"), UString::npos);
  EXPECT_FALSE(internal.FileName().empty());
  EXPECT_GT(internal.LineNumber(), 0);
  EXPECT_FALSE(internal.ProcedureName().empty());
  p.Disconnect();
}
