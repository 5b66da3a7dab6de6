// Large objects through the real server: create, write across piece sizes,
// read back, seek, rewrite shorter, unlink; inside and outside a
// transaction; descriptors that end with their transaction. The server's
// lo_get() is the oracle for the stored bytes.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "PostgreSql/Values/PgLargeObject.h"
#include "PostgreSql/Values/PgValueContext.h"
#include "support/PgProtocolKit.h"
#include "support/PgTestEnv.h"
#include "support/PgValueKit.h"
#include "support/PgValueRoads.h"

using namespace kw;
using namespace kwtest;

namespace {

class LargeObjects : public PgSessionTest {
protected:
  // The context reads the session's transaction account.
  void Begin() { Server("BEGIN"); }
  void Commit() { Server("COMMIT"); }
  std::string Stored(int32_t oid) {
    return Server("SELECT encode(lo_get(" + std::to_string(uint32_t(oid)) + "), 'hex')");
  }
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) & 0xFF);
    return s;
  }
  TSharedRef<TPgSQLLargeObject> New() { return TSharedRef<TPgSQLLargeObject>(new TPgSQLLargeObject(&ctx)); }
  static void Put(TPgSQLLargeObject& lo, const std::string& bytes) {
    lo.Clear();
    lo.SetAsBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  // Two stored objects ("AAAA" and "BBBB"), then read from the server
  // directly (uncached).
  std::pair<TSharedRef<TPgSQLLargeObject>, TSharedRef<TPgSQLLargeObject>> TwoUncached() {
    auto a = New(), b = New();
    Put(*a.Get(), "AAAA");
    a->WriteBlob();
    Put(*b.Get(), "BBBB");
    b->WriteBlob();
    a->SetCached(false);
    b->SetCached(false);
    return {std::move(a), std::move(b)};
  }
  static std::string Bytes(TPgSQLLargeObject& lo) {
    auto b = lo.GetAsBytes();
    return std::string(b.begin(), b.end());
  }
};

}  // namespace

TEST_F(LargeObjects, OutsideATransactionNothingIsSent) {
  auto lo = New();
  lo->SetOID(16400);
  const int64_t reads = p->Net().ReceiveCalls();
  try {
    lo->ReadBlob();
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(Utf16ToUtf8(e.Message()), "Active transaction is required for operations with large objects");
  }
  EXPECT_EQ(p->Net().ReceiveCalls(), reads);
  // The server's own view counts too: a COMMIT sent as SQL ends the transaction.
  Begin();
  Server("COMMIT");
  EXPECT_THROW(lo->ReadBlob(), Exception);
  TPgSQLLargeObject none(nullptr);
  try {
    none.OpenObject();
  } catch (const Exception& e) {
    EXPECT_EQ(Utf16ToUtf8(e.Message()), "Connection is not defined");
  }
  TPgValueContext disconnected;
  TPgSQLLargeObject off(&disconnected);
  try {
    off.OpenObject();
  } catch (const Exception& e) {
    EXPECT_EQ(Utf16ToUtf8(e.Message()), "Connection is not connected");
  }
}

// Cached objects: written whole, read back in pieces of the BLOB piece size.
TEST_F(LargeObjects, WriteAndReadAcrossPieceSizes) {
  Begin();
  for (size_t n : {size_t(0), size_t(10), size_t(65506), size_t(65507), size_t(200000)}) {
    auto lo = New();
    std::string data = Pattern(n);
    Put(*lo.Get(), data);
    lo->WriteBlob();
    ASSERT_NE(lo->OID(), 0);
    EXPECT_TRUE(TPgObjectsUtils::GetLargeObjectOIDChanged(lo.Get()));
    EXPECT_EQ(Stored(lo->OID()), Hex(data)) << n;
    auto back = New();
    back->SetOID(lo->OID());
    back->ReadBlob();
    EXPECT_EQ(Bytes(*back.Get()), data) << n;
    int pieces = 0;
    for (PPieceHeader piece = back->FirstPiece(); piece; piece = piece->Next) ++pieces;
    EXPECT_EQ(pieces, int((n + 65505) / 65506)) << n;  // an empty object has no piece
  }
  Commit();
}

// A scratch piece lent for small objects stays with the caller; a half-full
// one goes to the object.
TEST_F(LargeObjects, SharedPiece) {
  Begin();
  auto lo = New();
  Put(*lo.Get(), "0123456789");
  lo->WriteBlob();
  auto back = New();
  back->SetOID(lo->OID());
  PPieceHeader scratch;
  back->AllocPiece(scratch, back->GetPieceSize());
  PPieceHeader lent = scratch;
  back->ReadBlob(scratch);
  EXPECT_EQ(scratch, lent);  // still the caller's
  ASSERT_NE(back->FirstPiece(), nullptr);
  EXPECT_EQ(back->FirstPiece()->Size, 10);
  EXPECT_EQ(Bytes(*back.Get()), "0123456789");
  auto big = New();
  Put(*big.Get(), Pattern(40000));
  big->WriteBlob();
  auto bigBack = New();
  bigBack->SetOID(big->OID());
  bigBack->ReadBlob(scratch);
  EXPECT_EQ(scratch, nullptr);  // handed over
  EXPECT_EQ(bigBack->FirstPiece(), lent);
  EXPECT_EQ(Bytes(*bigBack.Get()), Pattern(40000));
  Commit();
}

// Rewriting a shorter value leaves no tail of the longer one.
TEST_F(LargeObjects, RewriteShorterCutsTheTail) {
  Begin();
  auto lo = New();
  Put(*lo.Get(), Pattern(200000));
  lo->WriteBlob();
  Put(*lo.Get(), "short");
  lo->WriteBlob();
  EXPECT_EQ(Stored(lo->OID()), Hex(std::string("short")));
  Put(*lo.Get(), "");
  lo->WriteBlob();
  EXPECT_EQ(Stored(lo->OID()), "");
  Commit();
}

// Uncached objects talk to the server directly.
TEST_F(LargeObjects, UncachedReadWriteSeekAndSize) {
  Begin();
  auto lo = New();
  lo->SetCached(false);
  const int64_t reads = p->Net().ReceiveCalls();
  EXPECT_EQ(lo->GetSize(), 0);  // no server object, no call
  EXPECT_EQ(p->Net().ReceiveCalls(), reads);
  std::string data = Pattern(70000);
  lo->Write(0, int64_t(data.size()), data.data());  // creates and opens
  ASSERT_NE(lo->OID(), 0);
  EXPECT_TRUE(lo->IsOpened());
  lo->Write(5, 3, "XYZ");
  data.replace(5, 3, "XYZ");
  EXPECT_EQ(lo->GetSize(), 70000);
  std::string buf(100, '\0');
  EXPECT_EQ(lo->Read(69950, 100, buf.data()), 50);
  EXPECT_EQ(buf.substr(0, 50), data.substr(69950));
  EXPECT_EQ(lo->Read(3, 6, buf.data()), 6);
  EXPECT_EQ(buf.substr(0, 6), data.substr(3, 6));
  lo->Seek(10, 0);
  EXPECT_EQ(Stored(lo->OID()), Hex(data));
  const int32_t oid = lo->OID();
  lo->UnlinkObject();
  EXPECT_EQ(lo->OID(), 0);
  EXPECT_EQ(Server("SELECT count(*) FROM pg_largeobject_metadata WHERE oid = " + std::to_string(uint32_t(oid))), "0");
  Commit();
}

// A descriptor dies with its transaction: the next one opens anew instead of
// using a number that now names another object.
TEST_F(LargeObjects, DescriptorsEndWithTheirTransaction) {
  Begin();
  auto [a, b] = TwoUncached();
  Commit();
  Begin();
  char buf[4];
  ASSERT_EQ(a->Read(0, 4, buf), 4);
  EXPECT_EQ(std::string(buf, 4), "AAAA");
  EXPECT_TRUE(a->IsOpened());
  Commit();
  EXPECT_FALSE(a->IsOpened());
  Begin();
  ASSERT_EQ(b->Read(0, 4, buf), 4);  // takes the descriptor number a had
  EXPECT_EQ(std::string(buf, 4), "BBBB");
  ASSERT_EQ(a->Read(0, 4, buf), 4);
  EXPECT_EQ(std::string(buf, 4), "AAAA");
  Commit();
}

// The server also closes descriptors at a rollback to a savepoint and at a
// COMMIT the application sends itself (here with the next BEGIN in the same
// query, so the session never looks idle): after either, a descriptor
// number may name another object and is not used again.
TEST_F(LargeObjects, DescriptorsEndWithSavepointRollbacksAndCommitsSentAsSQL) {
  Begin();
  auto [a, b] = TwoUncached();
  char buf[4];
  for (const char* end : {"SAVEPOINT s", "COMMIT; BEGIN"}) {
    if (std::string(end) == "SAVEPOINT s") Server(end);
    ASSERT_EQ(a->Read(0, 4, buf), 4) << end;
    EXPECT_EQ(std::string(buf, 4), "AAAA");
    Server(std::string(end) == "SAVEPOINT s" ? "ROLLBACK TO SAVEPOINT s" : end);
    EXPECT_FALSE(a->IsOpened()) << end;
    ASSERT_EQ(b->Read(0, 4, buf), 4) << end;  // may take the number a had
    EXPECT_EQ(std::string(buf, 4), "BBBB") << end;
    ASSERT_EQ(a->Read(0, 4, buf), 4) << end;
    EXPECT_EQ(std::string(buf, 4), "AAAA") << end;
    b->CloseObject();
  }
  Commit();
}

TEST_F(LargeObjects, OidChangeTracking) {
  auto lo = New();
  lo->SetOID(0);
  EXPECT_FALSE(TPgObjectsUtils::GetLargeObjectOIDChanged(lo.Get()));
  lo->SetOID(16400);
  EXPECT_TRUE(TPgObjectsUtils::GetLargeObjectOIDChanged(lo.Get()));
  TPgObjectsUtils::LargeObjectResetOldOID(lo.Get());
  EXPECT_FALSE(TPgObjectsUtils::GetLargeObjectOIDChanged(lo.Get()));
  lo->SetOID(16401);
  lo->Commit();
  EXPECT_FALSE(TPgObjectsUtils::GetLargeObjectOIDChanged(lo.Get()));
  lo->SetOID(16402);
  lo->Cancel();
  EXPECT_FALSE(TPgObjectsUtils::GetLargeObjectOIDChanged(lo.Get()));
  TBlob* clone = lo->CreateClone();
  EXPECT_EQ(static_cast<TPgSQLLargeObject*>(clone)->OID(), 16402);
  TSharedObject::Free(clone);
}
