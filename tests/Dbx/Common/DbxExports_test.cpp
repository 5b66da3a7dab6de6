// The flat interface without a server: handle checks, the loader's entry
// lookup and the framework version read from the package name.
#include "Dbx/Common/DbxExports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "Common/RowStore/MemData.h"
#include "Dbx/Common/DbxCursor.h"
#include "kelpwire/dbx.h"
#include "support/DbxExportCalls.h"

using namespace kw;

TEST(DbxExports, FrameworkVersionFromThePackageName) {
  const struct {
    const char16_t* Value;
    int32_t Version;
  } cases[] = {
      {u"TDBXDynalinkDriverLoader,DBXCommonDriver230.bpl", 230},
      {u"TDBXDynalinkDriverLoader,DBXCommonDriver150.bpl", 150},
      {u"TDBXDynalinkDriverLoader,DBXCommonDriver.bpl", 110},
      {u"", 110},
      {u"X0.bpl", 0},        // "X0." is no number
      {u"0.bpl", 0},         // "0.b" is no number
      {u"a1X0.bpl", 0},      // "1X0"
      {u"v12 0.bpl", 0},     // "2 0"
      {u"Pkg230.BPL", 110},  // the ending is case-sensitive
      {u"a120.bpl,b230.bpl", 120},
  };
  for (const auto& c : cases) EXPECT_EQ(FrameworkVersionFromPackage(c.Value), c.Version) << Utf16ToUtf8(c.Value);
}

TEST(DbxExports, LoaderBindsOnlyARegisteredEntry) {
  const char16_t* names[] = {u"getdriverfunc", u"DriverPackageLoader"};
  for (const char16_t* func : {u"DBXBase_Close", u"getSQLDriverPostgreSQLx", u"", u"GETSQLDRIVERPOSTGRESQL"}) {
    const char16_t* values[] = {func, u"DBXCommonDriver230.bpl"};
    DBXHandle driver = reinterpret_cast<DBXHandle>(uintptr_t{0x1234});
    EXPECT_EQ(DBXLoader_GetDriver(2, names, values, nullptr, &driver), DBXErrNotSupported) << Utf16ToUtf8(func);
    EXPECT_EQ(driver, reinterpret_cast<DBXHandle>(uintptr_t{0x1234}));
  }
  DBXHandle driver = nullptr;
  EXPECT_EQ(DBXLoader_GetDriver(0, nullptr, nullptr, nullptr, &driver), DBXErrNotSupported);
}

// Every export that takes a handle answers DBXErrInvalidHandle to a null or
// forged one.
TEST(DbxExports, NullAndForgedHandlesAreRefused) {
  dbxclient::DbxApi api;
#define KW_BIND(name) api.name = &::name;
  KELPWIRE_DBX_EXPORTS(KW_BIND)
#undef KW_BIND
  const kwtest::DbxExportCalls table(api);
  for (DBXHandle h : {DBXHandle{nullptr}, reinterpret_cast<DBXHandle>(uintptr_t{0x7fff00001234})})
    for (const auto& call : table.Calls()) EXPECT_EQ(call.Call(h), DBXErrInvalidHandle) << call.Name;
  // Every export but the loader's two entries.
  EXPECT_EQ(table.Calls().size() + 2, static_cast<size_t>(KELPWIRE_DBX_EXPORT_COUNT));
}

// Transaction ids come from one process-wide counter that threads share.
TEST(DbxExports, TransactionIdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<uintptr_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(NextTransactionId());
    });
  for (auto& th : threads) th.join();
  std::set<uintptr_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
}

// The type name of an object or array column, copied within the caller's
// limit; other columns and other handle kinds give none.
TEST(DbxExports, ObjectTypeNameOfAnArrayColumn) {
  TMemSQLCursor cursor(230);
  cursor.CreateRecordSet();
  cursor.AddField(u"a", fdtArray, 0);
  cursor.AddField(u"n", fdtInt32, 0);
  auto* type = new TObjectType;
  type->FName = u"int_list";
  cursor.Field(1)->SetObjectType(type);
  type->Release();
  const DBXHandle h = cursor.Handle();
  char16_t buf[16];
  auto fill = [&] { std::fill(std::begin(buf), std::end(buf), u'#'); };
  fill();
  EXPECT_EQ(DBXRow_GetObjectTypeName(h, 0, buf, sizeof buf), DBXErrNone);
  EXPECT_EQ(std::u16string(buf), u"int_list");
  fill();
  EXPECT_EQ(DBXRow_GetObjectTypeName(h, 0, buf, 17), DBXErrNone);  // 18 bytes needed: an empty text
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], u'#');
  fill();
  EXPECT_EQ(DBXRow_GetObjectTypeName(h, 0, buf, 0), DBXErrNone);  // no room named: nothing written
  EXPECT_EQ(buf[0], u'#');
  EXPECT_EQ(DBXRow_GetObjectTypeName(h, 1, buf, sizeof buf), DBXErrNone);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(DBXRow_GetObjectTypeName(h, 5, buf, sizeof buf), DBXErrDriverException);  // no such column
  EXPECT_EQ(DBXRow_GetObjectTypeName(nullptr, 0, buf, sizeof buf), DBXErrInvalidHandle);
}

// Bytes and var-bytes columns (an in-memory result's; a server's bytea is a
// BLOB) read in pieces: each read writes at most the value's remaining bytes
// from Offset, never past the buffer, and says how many it wrote.
TEST(DbxExports, BytesColumnsReadInPieces) {
  TMemSQLCursor cursor(230);
  cursor.CreateRecordSet();
  cursor.AddField(u"b", fdtBytes, 5);
  cursor.AddField(u"v", fdtVarBytes, 8);
  cursor.Open();
  cursor.InitRecord();
  cursor.SetFieldValue(1, Variant::FromBytes({1, 2, 3, 4, 5}));
  cursor.SetFieldValue(2, Variant::FromBytes({9, 8, 7}));
  cursor.AppendRecord();
  cursor.FirstRecord();
  const DBXHandle h = cursor.Handle();
  ASSERT_EQ(DBXReader_Next(h), DBXErrNone);
  const struct {
    int32_t Column;
    int64_t Offset, LastIndex, ValueOffset, Length;
    std::vector<int> Written;  // the 8-byte buffer afterwards, -1 untouched
    int64_t Returned;
  } cases[] = {
      {0, 0, 8, 0, 8, {1, 2, 3, 4, 5, -1, -1, -1}, 5},
      {0, 3, 8, 0, 8, {4, 5, -1, -1, -1, -1, -1, -1}, 2},
      {0, 4, 8, 2, 8, {-1, -1, 5, -1, -1, -1, -1, -1}, 1},
      {0, 1, 8, 0, 2, {2, 3, -1, -1, -1, -1, -1, -1}, 2},
      {0, 0, 3, 0, 8, {1, 2, 3, -1, -1, -1, -1, -1}, 3},
      {0, 2, 8, 8, 8, {-1, -1, -1, -1, -1, -1, -1, -1}, 0},
      {0, 5, 8, 0, 8, {-1, -1, -1, -1, -1, -1, -1, -1}, 0},
      // The 16-bit length, then the bytes that fit after it.
      {1, 0, 8, 0, 8, {3, 0, 9, 8, 7, -1, -1, -1}, 3},
      {1, 0, 4, 0, 8, {2, 0, 9, 8, -1, -1, -1, -1}, 2},
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.Column) + " " + std::to_string(c.Offset) + " " +
                              std::to_string(c.LastIndex) + " " + std::to_string(c.ValueOffset);
    uint8_t buf[8];
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    int64_t returned = -1;
    int32_t isNull = -5;
    EXPECT_EQ(DBXRow_GetBytes(h, c.Column, c.Offset, buf, c.LastIndex, c.ValueOffset, c.Length, &returned, &isNull),
              DBXErrNone)
        << label;
    EXPECT_EQ(isNull, 0) << label;
    EXPECT_EQ(returned, c.Returned) << label;
    std::vector<int> written;
    for (uint8_t b : buf) written.push_back(b == 0xEE ? -1 : b);
    EXPECT_EQ(written, c.Written) << label;
  }
}
