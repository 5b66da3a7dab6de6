// Large objects through the provider: a BLOB parameter bound to an oid
// parameter becomes a new large object; oid columns read as large objects,
// their contents read after fetching when asked.
#include <gtest/gtest.h>

#include "Common/RowStore/MemBlob.h"
#include "PostgreSql/Provider/PgSQLCommand.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"
#include "PostgreSql/Values/PgLargeObject.h"
#include "PostgreSql/Values/PgSQLTypes.h"
#include "support/PgProviderKit.h"
#include "support/PgTestEnv.h"

using namespace kw;
using namespace kwtest;

TEST(PgLargeObjects, BlobParameterBecomesALargeObject) {
  REQUIRE_PG_CLUSTER();
  OracleExec("CREATE TABLE IF NOT EXISTS kw_lo(id int, data oid)");
  ProviderOptions o;
  o.protocol = pv30;
  auto c = ConnectProvider(o);
  c->ExecuteSQL(u"DELETE FROM kw_lo WHERE id = 1");
  std::vector<uint8_t> bytes(200000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
  TSharedRef<TBlob> blob(new TCompressedBlob());
  blob->SetAsBytes(bytes);
  auto cmd = CRCreate<TPgSQLCommand>();
  cmd->SetConnection(c.get());
  cmd->SetSQL(u"INSERT INTO kw_lo VALUES (1, :data)");
  TParamDesc* p = cmd->GetParams()->Items(0);
  p->SetDataType(fdtBlob);
  p->SetObject(blob.Get());
  p->SetNull(false);
  // Large objects live inside a transaction.
  EXPECT_THROW(cmd->Execute(), Exception);
  c->GetInternalTransaction()->StartTransaction();
  cmd->Execute();
  c->GetInternalTransaction()->Commit();
  EXPECT_EQ(
      OracleScalar("SELECT length(lo_get(data)) || ':' || md5(lo_get(data)) FROM kw_lo WHERE id = 1"),
      "200000:" + OracleScalar("SELECT md5(decode(string_agg(lpad(to_hex((g * 7) % 256), 2, '0'), '' ORDER BY g), "
                               "'hex')) FROM generate_series(0, 199999) g"));

  // Read back as a large object column, its contents cached after fetching.
  auto rs = CRCreate<TPgSQLRecordSet>();
  rs->SetConnection(c.get());
  rs->SetProp(propCacheBlobs, Variant(true));
  rs->SetSQL(u"SELECT data FROM kw_lo WHERE id = 1");
  c->GetInternalTransaction()->StartTransaction();
  rs->Open();
  ASSERT_EQ(rs->FFields[0]->DataType(), fdtPgLargeObject);
  void* buf = nullptr;
  rs->AllocRecBuf(buf);
  rs->GetNextRecord(buf);
  auto* lo = dynamic_cast<TPgSQLLargeObject*>(rs->GetBlob(rs->FFields[0], buf));
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->IsCreated());
  EXPECT_EQ(lo->GetAsBytes(), bytes);
  rs->FreeRecBuf(buf);
  rs->Close();
  c->GetInternalTransaction()->Commit();
  // With OIDs as integers the column is a plain number.
  rs->SetProp(propOIDAsInt, Variant(true));
  rs->Open();
  EXPECT_EQ(rs->FFields[0]->DataType(), fdtInt32);
  rs->Close();
}
