// Failures through the dlopen client against the real server: the result
// of a refused login, where each handle kind keeps its message, a backend
// killed mid-query or inside a transaction, a transaction the server rolls
// back at COMMIT, and handles that outlive their connection.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "support/DbxExportCalls.h"
#include "support/DbxTestKit.h"
#include "support/PgTestEnv.h"

using namespace dbxclient;
using namespace kwtest;

TEST(DbxErrors, RefusedLoginsGiveTwelve) {
  REQUIRE_PG_CLUSTER();
  const struct {
    const char* User;
    const char* Password;
  } cases[] = {{"kw_reject", "kwpass"},        // pg_hba reject: 28000
               {"kw_scram", "wrong-pass"},     // 28P01
               {"kw_md5", "wrong-pass"},       // 28P01
               {"kw_password", "wrong-pass"},  // 28P01
               {"no_such_role", "kwpass"}};    // 28000
  for (const auto& c : cases) {
    Driver d(DbxLib());
    Connection conn(d);
    Options o = DbxConnOptions(c.User);
    for (auto& [n, v] : o)
      if (n == "Password") v = c.Password;
    EXPECT_EQ(conn.Connect(o), DBXErrInvalidUserOrPassword) << c.User;
    const std::string msg = conn.LastMessage();
    EXPECT_FALSE(msg.empty()) << c.User;
    EXPECT_EQ(msg.find(c.Password), std::string::npos) << "the password shows in: " << msg;
  }
  // The right passwords work.
  for (const char* user : {"kw_scram", "kw_md5", "kw_password"}) {
    Driver d(DbxLib());
    Connection conn(d);
    EXPECT_EQ(conn.Connect(DbxConnOptions(user)), DBXErrNone) << user << ": " << conn.LastMessage();
  }
}

TEST(DbxErrors, EachHandleKindKeepsItsMessage) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  DbxSession s;
  Command cmd(s.conn);
  auto r = cmd.ExecuteImmediate("SELECT 1 AS a");
  ASSERT_TRUE(r);
  const DBXHandle reader = r->Handle();
  // A failed execution: on the command handle and on its reader.
  DBXHandle out = nullptr;
  const std::u16string bad = U16("SELECT * FROM no_such_table_dbx");
  EXPECT_EQ(api.DBXCommand_ExecuteImmediate(cmd.Handle(), bad.c_str(), &out), DBXErrDriverException);
  EXPECT_EQ(out, nullptr);
  const std::string msg = DbxLib().ErrorMessage(cmd.Handle(), DBXErrDriverException);
  EXPECT_NE(msg.find("no_such_table_dbx"), std::string::npos) << msg;
  EXPECT_EQ(DbxLib().ErrorMessage(reader, DBXErrDriverException), msg);
  // A success does not clear it.
  EXPECT_TRUE(cmd.ExecuteImmediate("SELECT 2"));
  EXPECT_EQ(DbxLib().ErrorMessage(cmd.Handle(), 0), msg);
  // A metadata command keeps nothing itself: its failures are the connection's.
  Command meta(s.conn, "Dbx.MetaData");
  s.conn.Close();
  EXPECT_EQ(api.DBXCommand_ExecuteImmediate(meta.Handle(), u"GetTables", &out), DBXErrDriverException);
  int64_t len = -1;
  EXPECT_EQ(api.DBXBase_GetErrorMessageLength(meta.Handle(), 0, &len), DBXErrNone);
  EXPECT_EQ(len, 0);
  // The driver keeps none either.
  EXPECT_EQ(api.DBXBase_GetErrorMessageLength(s.driver.Handle(), 0, &len), DBXErrNone);
  EXPECT_EQ(len, 0);
}

// Every failing call leaves its own message where the handle's failures
// are read (a metadata command's on its connection): after another failure
// planted a message, the call must replace it.
TEST(DbxErrors, EveryFailureLeavesItsOwnMessage) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  DbxSession s;
  Command cmd(s.conn);
  cmd.Prepare("SELECT ?::int AS a");
  cmd.Describe(0, DBXParameterDirectionIn, DBXTypeInt32, 0, 2);
  ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 0, 5), DBXErrNone) << cmd.LastMessage();
  Command other(s.conn);
  auto r = other.ExecuteImmediate("SELECT 1 AS i");
  ASSERT_TRUE(r && r->Next());
  Command meta(s.conn, "Dbx.MetaData");
  const DBXHandle c = cmd.Handle(), rd = r->Handle(), conn = s.conn.Handle(), m = meta.Handle();
  const uint8_t bytes[3] = {1, 2, 3};
  uint8_t buf[64] = {};
  char16_t text[4] = {};
  int64_t n = 0;
  int32_t isNull = 0;
  DBXHandle out = nullptr;
  // A failure of each kind of handle, with a message before this change.
  const auto plantOnCommand = [&] { return api.DBXWritableRow_SetString(c, 0, "x", -1); };
  const auto plantOnReader = [&] { return api.DBXRow_GetInt32(rd, 99, buf, &isNull); };
  const auto plantOnConnection = [&] { return s.conn.Connect({{"Connection Timeout", "15x"}}); };
  const struct {
    const char* Name;
    DBXHandle Keeper;
    std::function<DBXResult()> Plant, Call;
    DBXResult Code;
  } cases[] = {
      {"SetBytes from a BLOB offset", c, plantOnCommand,
       [&] { return api.DBXWritableRow_SetBytes(c, 0, 1, bytes, 3, 0); }, DBXErrNotSupported},
      {"SetInt32, ordinal not described", c, plantOnCommand, [&] { return api.DBXWritableRow_SetInt32(c, 7, 1); },
       DBXErrInvalidOrdinal},
      {"GetInt32, ordinal not described", c, plantOnCommand, [&] { return api.DBXRow_GetInt32(c, 7, buf, &isNull); },
       DBXErrInvalidOrdinal},
      {"GetInt32 into 2 described bytes", c, plantOnCommand, [&] { return api.DBXRow_GetInt32(c, 0, buf, &isNull); },
       DBXErrInvalidLength},
      {"GetParameterType, no such parameter", c, plantOnCommand,
       [&] { return api.DBXCommand_GetParameterType(c, 99, &n, &n, &n, &n, &n, &isNull); }, DBXErrInvalidOrdinal},
      {"SetParameterType, ordinal out of range", c, plantOnCommand,
       [&] { return api.DBXParameterRow_SetParameterType(c, 65535, nullptr, 0, 1, DBXTypeInt32, 0, 4, 0, 0); },
       DBXErrInvalidOrdinal},
      {"GetTimeStampOffset of a command", c, plantOnCommand,
       [&] { return api.DBXRow_GetTimeStampOffset(c, 0, buf, &isNull); }, DBXErrInvalidHandle},
      {"Next on a command", c, plantOnCommand, [&] { return api.DBXReader_Next(c); }, DBXErrInvalidHandle},
      {"CreateParameterRow without a place", c, plantOnCommand,
       [&] { return api.DBXCommand_CreateParameterRow(c, nullptr); }, DBXErrInvalidHandle},
      {"GetBytes of an int column", rd, plantOnReader,
       [&] { return api.DBXRow_GetBytes(rd, 0, 0, buf, sizeof buf, 0, sizeof buf, &n, &isNull); }, DBXErrNotSupported},
      {"GetByteLength of an int column", rd, plantOnReader,
       [&] { return api.DBXRow_GetByteLength(rd, 0, &n, &isNull); }, DBXErrNotSupported},
      {"GetTimeStampOffset of a reader", rd, plantOnReader,
       [&] { return api.DBXRow_GetTimeStampOffset(rd, 0, buf, &isNull); }, DBXErrInvalidHandle},
      {"Execute on a reader", rd, plantOnReader, [&] { return api.DBXCommand_Execute(rd, &out); }, DBXErrInvalidHandle},
      {"GetMetaData", conn, plantOnConnection, [&] { return api.DBXConnection_GetMetaData(conn, &out); },
       DBXErrNotSupported},
      {"an unknown vendor property", conn, plantOnConnection,
       [&] { return api.DBXConnection_GetVendorProperty(conn, u"Nonsense", text, sizeof text); }, DBXErrNotSupported},
      {"a vendor property without buffer", conn, plantOnConnection,
       [&] { return api.DBXConnection_GetVendorProperty(conn, u"SchemaName", nullptr, 0); }, DBXErrNotSupported},
      {"a vendor property too long for the buffer", conn, plantOnConnection,
       [&] { return api.DBXConnection_GetVendorProperty(conn, u"SchemaName", text, sizeof text); }, DBXErrNotSupported},
      {"CreateCommand without a place", conn, plantOnConnection,
       [&] { return api.DBXConnection_CreateCommand(conn, u"Dbx.SQL", nullptr); }, DBXErrInvalidHandle},
      {"BeginTransaction without a place", conn, plantOnConnection,
       [&] { return api.DBXConnection_BeginTransaction(conn, nullptr, 0); }, DBXErrInvalidHandle},
      {"Commit of what is no transaction", conn, plantOnConnection, [&] { return api.DBXConnection_Commit(conn, c); },
       DBXErrInvalidHandle},
      {"Next on a connection", conn, plantOnConnection, [&] { return api.DBXReader_Next(conn); }, DBXErrInvalidHandle},
      {"an unknown metadata request", conn, plantOnConnection,
       [&] { return api.DBXCommand_ExecuteImmediate(m, u"GetNothing", &out); }, DBXErrNotSupported},
      {"Next on a metadata command", conn, plantOnConnection, [&] { return api.DBXReader_Next(m); },
       DBXErrInvalidHandle},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    ASSERT_NE(k.Plant(), DBXErrNone);
    const std::string planted = DbxLib().ErrorMessage(k.Keeper, 0);
    ASSERT_FALSE(planted.empty());
    EXPECT_EQ(k.Call(), k.Code);
    const std::string message = DbxLib().ErrorMessage(k.Keeper, k.Code);
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message, planted);
  }
  EXPECT_EQ(DbxLib().ErrorMessage(m, 0), "");  // a metadata command keeps none itself
  // A reader its caller closed says so.
  EXPECT_EQ(api.DBXBase_Close(rd), DBXErrNone);
  EXPECT_EQ(api.DBXReader_Next(rd), DBXErrInvalidHandle);
  EXPECT_EQ(DbxLib().ErrorMessage(rd, 0), "The reader was closed");
}

// SQL text with an unpaired UTF-16 surrogate is refused before anything is
// sent (as the setters refuse such text), whether executed, prepared or
// given to a metadata command; a pair (a character outside the BMP) goes
// whole, and the connection goes on.
TEST(DbxErrors, SqlTextWithAnUnpairedSurrogateIsRefused) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string t = ProcessName("dbx_surrogate");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v text)");
  DbxSession s;
  const std::u16string insert = U16("INSERT INTO " + t + " VALUES ('");
  const std::u16string texts[] = {insert + u"a" + char16_t(0xD83D) + u"b')",  // high alone
                                  insert + char16_t(0xDE00) + u"')",          // low alone
                                  insert + u"x'); --" + char16_t(0xD83D)};    // high at the end
  for (const std::u16string& text : texts) {
    SCOPED_TRACE(U8(text));
    Command cmd(s.conn);
    DBXHandle reader = nullptr;
    EXPECT_NE(api.DBXCommand_ExecuteImmediate(cmd.Handle(), text.c_str(), &reader), DBXErrNone);
    EXPECT_EQ(reader, nullptr);
    EXPECT_NE(cmd.LastMessage().find("not valid UTF-16"), std::string::npos) << cmd.LastMessage();
    Command prepared(s.conn);
    EXPECT_NE(api.DBXCommand_Prepare(prepared.Handle(), text.c_str(), 0), DBXErrNone);
    EXPECT_NE(prepared.LastMessage().find("not valid UTF-16"), std::string::npos) << prepared.LastMessage();
    Command meta(s.conn, "Dbx.MetaData");
    const std::u16string request = u"GetTables " + text;
    EXPECT_NE(api.DBXCommand_ExecuteImmediate(meta.Handle(), request.c_str(), &reader), DBXErrNone);
    EXPECT_NE(s.conn.LastMessage().find("not valid UTF-16"), std::string::npos) << s.conn.LastMessage();
  }
  EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "0");
  Command(s.conn).ExecuteImmediate("INSERT INTO " + t + " VALUES ('a😀b')");
  EXPECT_EQ(pq.Value("SELECT v FROM " + t), "a😀b");
  pq.Exec("DROP TABLE " + t);
}

// The server's error and notice texts are read whole however long (as a
// data row is), here past 3 MiB, and the connection goes on.
TEST(DbxErrors, LongErrorsAndNoticesAreReadWhole) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  DbxSession s;
  s.conn.EnableTrace();
  const size_t n = (3u << 20) + 4321;
  const std::string x(n, 'x'), y(n, 'y');
  Command cmd(s.conn);
  const std::u16string fail = U16("DO $$ BEGIN RAISE EXCEPTION '%', repeat('x', " + std::to_string(n) + "); END $$");
  DBXHandle reader = nullptr;
  EXPECT_EQ(api.DBXCommand_ExecuteImmediate(cmd.Handle(), fail.c_str(), &reader), DBXErrDriverException);
  EXPECT_NE(cmd.LastMessage().find(x), std::string::npos) << cmd.LastMessage().substr(0, 200);
  Command(s.conn).ExecuteImmediate("DO $$ BEGIN RAISE NOTICE '%', repeat('y', " + std::to_string(n) + "); END $$");
  bool noticed = false;
  for (const TraceEvent& e : s.conn.TraceEvents())
    noticed = noticed || e.Text.find("Notice: " + y) != std::string::npos;
  EXPECT_TRUE(noticed);
  Command after(s.conn);
  auto r = after.ExecuteImmediate("SELECT 42 AS v");
  ASSERT_TRUE(r && r->Next());
  EXPECT_EQ(r->Get(0).Text, "42");
}

// Every export answers DBXErrInvalidHandle to a live handle of a kind it
// does not take (DBXRow_GetByteLength: DBXErrNotSupported) and to a reader
// its caller closed. A handle that keeps
// messages then reads which kinds the export takes (a metadata command's
// go to its connection), a closed reader that it was closed.
TEST(DbxErrors, EveryExportRefusesTheHandleKindsItDoesNotTake) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  DbxSession s;
  Command cmd(s.conn), meta(s.conn, "Dbx.MetaData"), readerOwner(s.conn), closedOwner(s.conn);
  auto reader = readerOwner.ExecuteImmediate("SELECT 1 AS i");
  auto closed = closedOwner.ExecuteImmediate("SELECT 1 AS i");
  ASSERT_TRUE(reader && closed);
  ASSERT_EQ(api.DBXBase_Close(closed->Handle()), DBXErrNone);
  const DBXHandle tx = s.conn.Begin();
  const struct {
    const char* Name;
    DbxHandleKind Kind;
    DBXHandle Handle, Keeper;  // Keeper: where its message is read, null when it keeps none
  } kinds[] = {
      {"driver", hkDriver, s.driver.Handle(), nullptr},
      {"connection", hkConnection, s.conn.Handle(), s.conn.Handle()},
      {"command", hkCommand, cmd.Handle(), cmd.Handle()},
      {"metadata command", hkMetaData, meta.Handle(), s.conn.Handle()},
      {"reader", hkReader, reader->Handle(), reader->Handle()},
      {"closed reader", hkClosedReader, closed->Handle(), closed->Handle()},
      {"transaction", hkTransaction, tx, nullptr},
  };
  const std::pair<uint32_t, std::string> takesText[] = {
      {hkDriver, "a driver"},   {hkConnection, "a connection"},
      {hkCommand, "a command"}, {hkCommand | hkMetaData, "a command"},
      {hkReader, "a reader"},   {hkReader | hkCommand, "a reader or a command"}};
  const DbxExportCalls table(api);
  for (const auto& k : kinds)
    for (const auto& call : table.Calls()) {
      if (call.Takes & k.Kind) continue;
      SCOPED_TRACE(call.Name + " on a " + k.Name);
      const DBXResult answer = k.Kind == hkClosedReader ? DBXResult(DBXErrInvalidHandle) : call.OtherKinds;
      EXPECT_EQ(call.Call(k.Handle), answer);
      if (!k.Keeper || answer != DBXErrInvalidHandle) continue;
      std::string expected = "The reader was closed";
      if (k.Kind != hkClosedReader)
        for (const auto& [takes, text] : takesText)
          if (takes == call.Takes) expected = "The handle is not " + text;
      EXPECT_EQ(DbxLib().ErrorMessage(k.Keeper, DBXErrInvalidHandle), expected);
    }
  s.conn.Rollback(tx);
}

TEST(DbxErrors, KindChecksAndFixedAnswers) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  DbxSession s;
  Command cmd(s.conn);
  DBXHandle out = reinterpret_cast<DBXHandle>(uintptr_t{1});
  EXPECT_EQ(api.DBXCommand_Execute(s.conn.Handle(), &out), DBXErrInvalidHandle);
  EXPECT_EQ(api.DBXCommand_GetNextReader(cmd.Handle(), &out), DBXErrNoData);
  EXPECT_EQ(out, nullptr);
  char buf[16];
  int32_t isNull = 0;
  EXPECT_EQ(api.DBXRow_GetString(s.conn.Handle(), 0, buf, &isNull), DBXErrInvalidHandle);
  EXPECT_EQ(api.DBXRow_GetString(s.driver.Handle(), 0, buf, &isNull), DBXErrInvalidHandle);
  EXPECT_EQ(api.DBXRow_GetTimeStampOffset(cmd.Handle(), 0, buf, &isNull), DBXErrInvalidHandle);
  int64_t n = 0;
  // A live handle of another kind has no byte length: not supported.
  EXPECT_EQ(api.DBXRow_GetByteLength(s.conn.Handle(), 0, &n, &isNull), DBXErrNotSupported);
  EXPECT_EQ(api.DBXRow_GetByteLength(s.driver.Handle(), 0, &n, &isNull), DBXErrNotSupported);
  EXPECT_EQ(api.DBXRow_GetByteLength(nullptr, 0, &n, &isNull), DBXErrInvalidHandle);
  EXPECT_EQ(api.DBXConnection_GetMetaData(s.conn.Handle(), &out), DBXErrNotSupported);
  // An ordinal never described.
  EXPECT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 3, 1), DBXErrInvalidOrdinal);
  EXPECT_EQ(api.DBXRow_GetInt32(cmd.Handle(), 3, buf, &isNull), DBXErrInvalidOrdinal);
  // A reader the caller closed is a closed handle until the next execution.
  auto r = cmd.ExecuteImmediate("SELECT 1");
  ASSERT_TRUE(r);
  EXPECT_EQ(api.DBXBase_Close(r->Handle()), DBXErrNone);
  EXPECT_EQ(api.DBXReader_Next(r->Handle()), DBXErrInvalidHandle);
  auto r2 = cmd.ExecuteImmediate("SELECT 2");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Handle(), r->Handle());
  EXPECT_TRUE(r2->Next());
}

// Every sized argument of a setter is checked before any arithmetic on it:
// a length or range that is negative, too large for a parameter (with its
// NUL), or that a missing value cannot have is refused, over the 64-bit
// extremes, and the value set before stays. So is a time stamp setter
// given no record (SetNull sets NULL).
TEST(DbxErrors, SetterLengthsOutOfRangeAreRefused) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  DbxSession s;
  Command cmd(s.conn);
  cmd.Prepare("SELECT ?::text AS a, ?::text AS b, length(?::bytea) AS c, ?::timestamp::text AS d");
  cmd.Describe(0, DBXParameterDirectionIn, DBXTypeString);
  cmd.Describe(1, DBXParameterDirectionIn, DBXTypeWideString);
  cmd.Describe(2, DBXParameterDirectionIn, DBXTypeVarBytes);
  cmd.Describe(3, DBXParameterDirectionIn, DBXTypeTimeStamp);
  const char text[] = "abc";
  const char16_t wide[] = u"abc";
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  const TSQLTimeStamp stamp{2024, 2, 29, 12, 30, 0, 0};
  ASSERT_EQ(api.DBXWritableRow_SetString(cmd.Handle(), 0, text, 3), DBXErrNone) << cmd.LastMessage();
  ASSERT_EQ(api.DBXWritableRow_SetWideString(cmd.Handle(), 1, wide, 3), DBXErrNone) << cmd.LastMessage();
  ASSERT_EQ(api.DBXWritableRow_SetBytes(cmd.Handle(), 2, 0, bytes, 5, 2), DBXErrNone) << cmd.LastMessage();
  ASSERT_EQ(api.DBXWritableRow_SetTimeStamp(cmd.Handle(), 3, &stamp), DBXErrNone) << cmd.LastMessage();
  EXPECT_EQ(api.DBXWritableRow_SetTimeStamp(cmd.Handle(), 3, nullptr), DBXErrDriverException);
  EXPECT_EQ(cmd.LastMessage(), "Invalid time stamp: no record was given (DBXWritableRow_SetNull sets NULL)");
  EXPECT_EQ(api.DBXWritableRow_SetTimeStampOffset(cmd.Handle(), 3, nullptr), DBXErrDriverException);
  EXPECT_EQ(cmd.LastMessage(), "Invalid time stamp: no record was given (DBXWritableRow_SetNull sets NULL)");
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t k30 = int64_t{1} << 30, k31 = int64_t{1} << 31, k32 = int64_t{1} << 32;
  // A string's parameter size is Length + 1, a wide string's 2 * Length + 2: both must fit 32 bits.
  for (int64_t length : {kMin, int64_t{-1}, k31 - 1, k31, k32 - 1, k32, k32 + 1, kMax}) {
    EXPECT_EQ(api.DBXWritableRow_SetString(cmd.Handle(), 0, text, length), DBXErrDriverException) << length;
    EXPECT_EQ(cmd.LastMessage(), "Invalid string length") << length;
  }
  for (int64_t length : {kMin, int64_t{-1}, k30 - 1, k30, k31 - 1, k31, k32, kMax}) {
    EXPECT_EQ(api.DBXWritableRow_SetWideString(cmd.Handle(), 1, wide, length), DBXErrDriverException) << length;
    EXPECT_EQ(cmd.LastMessage(), "Invalid string length") << length;
  }
  EXPECT_EQ(api.DBXWritableRow_SetString(cmd.Handle(), 0, nullptr, 3), DBXErrDriverException);
  EXPECT_EQ(api.DBXWritableRow_SetWideString(cmd.Handle(), 1, nullptr, 3), DBXErrDriverException);
  // The bytes Value[ValueOffset] .. Value[LastIndex - 1], from BLOB offset 0.
  const struct {
    int64_t BlobOffset, LastIndex, ValueOffset;
    DBXResult Code;
    const char* Message;
  } ranges[] = {
      {0, 3, kMin, DBXErrDriverException, "Invalid byte range"},
      {0, 3, -1, DBXErrDriverException, "Invalid byte range"},
      {0, kMin, 0, DBXErrDriverException, "Invalid byte range"},
      {0, -1, 0, DBXErrDriverException, "Invalid byte range"},
      {0, 2, 3, DBXErrDriverException, "Invalid byte range"},
      {0, kMin, kMax, DBXErrDriverException, "Invalid byte range"},
      {0, kMax, kMin, DBXErrDriverException, "Invalid byte range"},
      {0, kMax, 0, DBXErrDriverException, "Invalid byte range"},
      {0, kMax, 1, DBXErrDriverException, "Invalid byte range"},
      {0, k31, 0, DBXErrDriverException, "Invalid byte range"},
      {0, k32 + 1, 1, DBXErrDriverException, "Invalid byte range"},
      {kMin, 3, 0, DBXErrDriverException, "Invalid byte range"},
      {-1, 3, 0, DBXErrDriverException, "Invalid byte range"},
      {1, 3, 0, DBXErrNotSupported, "Writing a BLOB from an offset is not supported"},
      {k31, 3, 0, DBXErrNotSupported, "Writing a BLOB from an offset is not supported"},
      {kMax, 3, 0, DBXErrNotSupported, "Writing a BLOB from an offset is not supported"},
  };
  for (const auto& r : ranges) {
    const std::string label =
        std::to_string(r.BlobOffset) + " " + std::to_string(r.LastIndex) + " " + std::to_string(r.ValueOffset);
    EXPECT_EQ(api.DBXWritableRow_SetBytes(cmd.Handle(), 2, r.BlobOffset, bytes, r.LastIndex, r.ValueOffset), r.Code)
        << label;
    EXPECT_EQ(cmd.LastMessage(), r.Message) << label;
  }
  EXPECT_EQ(api.DBXWritableRow_SetBytes(cmd.Handle(), 2, 0, nullptr, 3, 0), DBXErrDriverException);
  // The values set before the refusals.
  auto r = cmd.Execute();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Next());
  EXPECT_EQ(r->Get(0).Text, "abc");
  EXPECT_EQ(r->Get(1).Text, "abc");
  EXPECT_EQ(r->Get(2).Text, "3");
  EXPECT_EQ(r->Get(3).Text, "2024-02-29 12:30:00");
}

// The same for the byte getter: Offset, the buffer's range and Length are
// checked before any arithmetic on them; within range, at most the
// value's remaining bytes, and never past LastIndex, are written. An
// output parameter's bytes are read as a reader's column's are.
TEST(DbxErrors, ByteReadRangesOutOfRangeAreRefused) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string f = ProcessName("dbx_brr");
  pq.Exec("CREATE OR REPLACE FUNCTION " + f + "(OUT b bytea) AS $$ BEGIN b := '\\x0a0b0c'; END $$ LANGUAGE plpgsql");
  DbxSession s;
  Command cmd(s.conn);
  auto reader = cmd.ExecuteImmediate("SELECT '\\x0a0b0c'::bytea AS b");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->Next());
  Command call(s.conn, "Dbx.StoredProcedure");
  call.Prepare(f);
  call.Describe(0, DBXParameterDirectionOut, DBXTypeBlob, DBXSubTypeBinary, 64);
  call.Execute();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t k31 = int64_t{1} << 31, k32 = int64_t{1} << 32;
  const struct {
    int64_t Offset, LastIndex, ValueOffset, Length;
    DBXResult Code;
    const char* Written;  // the 6-byte buffer afterwards ('#' untouched)
    int64_t Returned;
  } cases[] = {
      {kMin, 6, 0, 6, DBXErrDriverException, "######", 0},
      {-1, 6, 0, 6, DBXErrDriverException, "######", 0},
      {0, 6, kMin, 6, DBXErrDriverException, "######", 0},
      {0, 6, -1, 6, DBXErrDriverException, "######", 0},
      {0, kMin, 0, 6, DBXErrDriverException, "######", 0},
      {0, -1, 0, 6, DBXErrDriverException, "######", 0},
      {0, 2, 3, 6, DBXErrDriverException, "######", 0},
      {0, kMin, kMax, 6, DBXErrDriverException, "######", 0},
      {0, 6, 0, kMin, DBXErrDriverException, "######", 0},
      {0, 6, 0, -1, DBXErrDriverException, "######", 0},
      // In range: the value's bytes from Offset, cut to Length and to the buffer.
      {0, 6, 0, 6, DBXErrNone, "\x0a\x0b\x0c###", 3},
      {0, 6, 0, kMax, DBXErrNone, "\x0a\x0b\x0c###", 3},
      {1, 6, 4, kMax, DBXErrNone, "####\x0b\x0c", 2},
      {1, 5, 4, kMax, DBXErrNone, "####\x0b#", 1},
      {2, 6, 0, 1, DBXErrNone, "\x0c#####", 1},
      {0, 6, 6, 6, DBXErrNone, "######", 0},
      {0, 6, 0, 0, DBXErrNone, "######", 0},
      {3, 6, 0, 6, DBXErrNone, "######", 0},
      {k31, 6, 0, 6, DBXErrNone, "######", 0},
      {k32 + 1, 6, 0, 6, DBXErrNone, "######", 0},
      {kMax, 6, 0, kMax, DBXErrNone, "######", 0},
  };
  for (const DBXHandle h : {reader->Handle(), call.Handle()}) {
    const std::string kind = h == call.Handle() ? "output parameter: " : "reader: ";
    for (const auto& c : cases) {
      const std::string label = kind + std::to_string(c.Offset) + " " + std::to_string(c.LastIndex) + " " +
                                std::to_string(c.ValueOffset) + " " + std::to_string(c.Length);
      char buf[6];
      std::fill(std::begin(buf), std::end(buf), '#');
      int64_t returned = -1;
      int32_t isNull = -5;
      EXPECT_EQ(api.DBXRow_GetBytes(h, 0, c.Offset, buf, c.LastIndex, c.ValueOffset, c.Length, &returned, &isNull),
                c.Code)
          << label;
      EXPECT_EQ(std::string(buf, sizeof buf), c.Written) << label;
      EXPECT_EQ(returned, c.Returned) << label;
      if (c.Code != DBXErrNone) {
        EXPECT_EQ(DbxLib().ErrorMessage(h, c.Code), "Invalid byte range") << label;
      }
    }
    int64_t returned = -1;
    int32_t isNull = 0;
    EXPECT_EQ(api.DBXRow_GetBytes(h, 0, 0, nullptr, 6, 0, 6, &returned, &isNull), DBXErrDriverException) << kind;
    EXPECT_EQ(api.DBXRow_GetBytes(h, 0, 0, nullptr, 0, 0, 6, &returned, &isNull), DBXErrNone) << kind;
    EXPECT_EQ(returned, 0) << kind;
    int64_t length = -1;
    EXPECT_EQ(api.DBXRow_GetByteLength(h, 0, &length, &isNull), DBXErrNone) << kind;
    EXPECT_EQ(length, 3) << kind;
  }
  pq.Exec("DROP FUNCTION " + f);
}

// A value getter on a BLOB or memo column, whose record slot holds a
// reference and not the value, is refused with a message naming the column
// and the getters that read it; nothing is written, null or not. The byte
// getters read the value. GetBoolean answers as the others: a status of 0
// would leave its caller reading the IsNull of -1 as a null value.
TEST(DbxErrors, ValueGettersOnBlobAndMemoColumnsAreRefused) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  using Getter = DBXResult (*)(DBXHandle, int32_t, void*, int32_t*);
  const struct {
    const char* Name;
    Getter Get;
  } getters[] = {
      {"GetString", api.DBXRow_GetString},
      {"GetWideString", api.DBXRow_GetWideString},
      {"GetBoolean", api.DBXRow_GetBoolean},
      {"GetUInt8", api.DBXRow_GetUInt8},
      {"GetInt8", api.DBXRow_GetInt8},
      {"GetInt16", api.DBXRow_GetInt16},
      {"GetInt32", api.DBXRow_GetInt32},
      {"GetInt64", api.DBXRow_GetInt64},
      {"GetSingle", api.DBXRow_GetSingle},
      {"GetDouble", api.DBXRow_GetDouble},
      {"GetBcd", api.DBXRow_GetBcd},
      {"GetTimeStamp", api.DBXRow_GetTimeStamp},
      {"GetTime", api.DBXRow_GetTime},
      {"GetDate", api.DBXRow_GetDate},
      {"GetFixedBytes",
       [](DBXHandle h, int32_t ordinal, void* value, int32_t* isNull) {
         return DbxLib().Api().DBXRow_GetFixedBytes(h, ordinal, value, 0, 0, isNull);
       }},
  };
  // A text column is a memo (UTF-16 with UseUnicode on), a bytea one a BLOB,
  // an oid one a large object with OIDAsLargeObject on.
  const struct {
    Options Mode;
    const char* Sql;
    const char* Value;  // column 2 as the byte getters read it
  } cases[] = {
      {{}, "SELECT 1 AS i, 'größe'::text AS m, NULL::text AS z", "größe"},
      {{{"UseUnicode", "False"}}, "SELECT 1 AS i, 'größe'::text AS m, NULL::text AS z", "größe"},
      {{}, "SELECT 1 AS i, '\\x0102ff'::bytea AS m, NULL::bytea AS z", "\\x0102ff"},
      {{{"OIDAsLargeObject", "True"}}, "SELECT 1 AS i, lo_from_bytea(0, 'lob') AS m, NULL::oid AS z", "\\x6c6f62"},
  };
  for (const auto& c : cases) {
    DbxSession s(DbxConnOptions("kw_trust", c.Mode));
    DBXHandle tx = s.conn.Begin();  // a large object is read in its transaction
    Command cmd(s.conn);
    auto r = cmd.ExecuteImmediate(c.Sql);
    ASSERT_TRUE(r && r->Next()) << c.Sql;
    for (int32_t ordinal : {1, 2}) {
      ASSERT_EQ(r->Columns()[ordinal].Type, DBXTypeBlob) << c.Sql;
      for (const auto& g : getters) {
        SCOPED_TRACE(std::string(c.Sql) + ": " + g.Name + " of column " + std::to_string(ordinal + 1));
        uint8_t buf[64];
        std::fill(std::begin(buf), std::end(buf), 0x5A);
        int32_t isNull = 7;
        const DBXResult rc = g.Get(r->Handle(), ordinal, buf, &isNull);
        EXPECT_EQ(rc, DBXErrNotSupported);
        EXPECT_EQ(std::count(std::begin(buf), std::end(buf), 0x5A), 64);
        EXPECT_EQ(isNull, -1);
        EXPECT_EQ(DbxLib().ErrorMessage(r->Handle(), rc),
                  "Column " + std::to_string(ordinal + 1) + (ordinal == 1 ? " (m)" : " (z)") +
                      " is a BLOB or memo column: read it with DBXRow_GetBytes and DBXRow_GetByteLength");
      }
    }
    EXPECT_EQ(r->GetBlob(1, 2).Text, c.Value) << c.Sql;
    EXPECT_TRUE(r->GetBlob(2, 2).IsNull) << c.Sql;
    r->Close();
    s.conn.Rollback(tx);
  }
}

// Parameter ordinals stop at the protocol's 65535 parameters (0 .. 65534),
// so a large one never makes the command grow its lists to it; a size must
// fit 32 bits.
TEST(DbxErrors, ParameterOrdinalsAndSizesOutOfRangeAreRefused) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  DbxSession s;
  Command cmd(s.conn);
  cmd.Prepare("SELECT ?::int + 1 AS a");
  constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min(), kMax32 = std::numeric_limits<int32_t>::max();
  for (int32_t ordinal : {kMin32, -1, 65535, 65536, 1 << 20, 1 << 30, kMax32}) {
    EXPECT_EQ(api.DBXParameterRow_SetParameterType(cmd.Handle(), ordinal, nullptr, 0, DBXParameterDirectionIn,
                                                   DBXTypeInt32, 0, 4, 0, 0),
              DBXErrInvalidOrdinal)
        << ordinal;
    EXPECT_EQ(cmd.LastMessage(), "Parameter ordinal " + std::to_string(ordinal) +
                                     " is out of range: a command takes at most 65535 parameters");
    EXPECT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), ordinal, 1), DBXErrInvalidOrdinal) << ordinal;
  }
  for (int64_t size : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{1} << 31, int64_t{1} << 32,
                       std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(api.DBXParameterRow_SetParameterType(cmd.Handle(), 0, nullptr, 0, DBXParameterDirectionIn, DBXTypeInt32,
                                                   0, size, 0, 0),
              DBXErrDriverException)
        << size;
    EXPECT_EQ(cmd.LastMessage(), "Invalid parameter size " + std::to_string(size));
  }
  // The last ordinal and the largest size are taken.
  EXPECT_EQ(api.DBXParameterRow_SetParameterType(cmd.Handle(), 65534, nullptr, 0, DBXParameterDirectionIn, DBXTypeInt32,
                                                 0, kMax32, 0, 0),
            DBXErrNone)
      << cmd.LastMessage();
  cmd.Describe(0, DBXParameterDirectionIn, DBXTypeInt32, 0, 4);
  ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 0, 41), DBXErrNone) << cmd.LastMessage();
  auto r = cmd.Execute();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Next());
  EXPECT_EQ(r->Get(0).Text, "42");
}

TEST(DbxErrors, ABackendKilledMidQuery) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  DbxSession s;
  Command cmd(s.conn);
  const std::string pid = [&] {
    auto r = cmd.ExecuteImmediate("SELECT pg_backend_pid()");
    r->Next();
    return r->Get(0).Text;
  }();
  std::thread killer([&] {
    for (int i = 0; i < 200; ++i) {
      if (pq.Value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid + " AND query LIKE '%pg_sleep%'") == "1")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pq.Exec("SELECT pg_terminate_backend(" + pid + ")");
  });
  DBXHandle out = nullptr;
  const std::u16string sleep = U16("SELECT pg_sleep(30)");
  const DBXResult rc = DbxLib().Api().DBXCommand_ExecuteImmediate(cmd.Handle(), sleep.c_str(), &out);
  killer.join();
  EXPECT_EQ(rc, DBXErrDriverException);
  EXPECT_FALSE(cmd.LastMessage().empty());
  // The statement reached the server: it is not run again. The next one
  // finds the connection again.
  auto r = cmd.ExecuteImmediate("SELECT 7");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Next());
  EXPECT_EQ(r->Get(0).Text, "7");
}

TEST(DbxErrors, HandlesOutliveTheirConnection) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  Driver d(DbxLib());
  auto conn = std::make_unique<Connection>(d);
  conn->ConnectOrThrow(DbxConnOptions());
  Command cmd(*conn);
  Command meta(*conn, "Dbx.MetaData");
  cmd.Prepare("SELECT 1 AS a");
  auto r = cmd.Execute();
  ASSERT_TRUE(r);
  const DBXHandle reader = r->Handle();
  cmd.Describe(0, DBXParameterDirectionIn, DBXTypeInt32);
  conn->Close();  // before its commands
  DBXHandle out = nullptr;
  EXPECT_EQ(api.DBXCommand_Execute(cmd.Handle(), &out), DBXErrDriverException);
  EXPECT_NE(cmd.LastMessage().find("closed"), std::string::npos) << cmd.LastMessage();
  EXPECT_EQ(api.DBXCommand_Prepare(cmd.Handle(), u"SELECT 2", 0), DBXErrDriverException);
  EXPECT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 0, 5), DBXErrDriverException);
  EXPECT_EQ(api.DBXReader_Next(reader), DBXErrDriverException);
  int32_t v = 0, isNull = 0;
  EXPECT_EQ(api.DBXRow_GetInt32(reader, 0, &v, &isNull), DBXErrDriverException);
  EXPECT_EQ(api.DBXCommand_ExecuteImmediate(meta.Handle(), u"GetTables", &out), DBXErrDriverException);
  // Closing them afterwards is clean; a closed handle is refused.
  EXPECT_EQ(api.DBXBase_Close(reader), DBXErrNone);
  const DBXHandle h = cmd.Handle();
  EXPECT_EQ(api.DBXBase_Close(h), DBXErrNone);
  EXPECT_EQ(api.DBXCommand_Execute(h, &out), DBXErrInvalidHandle);
  EXPECT_EQ(api.DBXBase_Close(h), DBXErrInvalidHandle);
}

TEST(DbxErrors, TransactionHandles) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ProcessName("dbx_tx");
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  DbxSession s;
  Command cmd(s.conn);
  DBXHandle tx = s.conn.Begin();
  cmd.ExecuteImmediate("INSERT INTO " + t + " VALUES (1)");
  EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "0");  // not visible outside yet
  s.conn.Rollback(tx);
  EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "0");
  // A committed transaction handle is gone.
  tx = s.conn.Begin();
  cmd.ExecuteImmediate("INSERT INTO " + t + " VALUES (2)");
  s.conn.Commit(tx);
  EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "1");
  EXPECT_EQ(DbxLib().Api().DBXConnection_Commit(s.conn.Handle(), tx), DBXErrInvalidHandle);
  EXPECT_NE(s.conn.LastMessage().find("freed once its Commit or Rollback succeeds"), std::string::npos)
      << s.conn.LastMessage();
  pq.Exec("DROP TABLE " + t);
}

namespace {

std::string BackendPid(Command& cmd) {
  auto r = cmd.ExecuteImmediate("SELECT pg_backend_pid()");
  r->Next();
  return r->Get(0).Text;
}

// Terminates a backend through the oracle and waits until it is gone.
void Terminate(PqOracle& pq, const std::string& pid) {
  pq.Exec("SELECT pg_terminate_backend(" + pid + ")");
  for (int i = 0; i < 500; ++i) {
    if (pq.Value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == "0") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "backend " << pid << " stayed";
}

// The result of a statement that returns no rows.
DBXResult Execute(Command& cmd, const std::string& sql) {
  const std::u16string s = U16(sql);
  DBXHandle out = nullptr;
  return DbxLib().Api().DBXCommand_ExecuteImmediate(cmd.Handle(), s.c_str(), &out);
}

// A table (x int) of this process's own, made afresh.
std::string ScratchTable(PqOracle& pq, const std::string& prefix) {
  const std::string t = ProcessName(prefix);
  pq.Exec("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x int)");
  return t;
}

bool SaysLost(const std::string& message) {
  return message.find("lost inside a transaction") != std::string::npos &&
         message.find("rolled the transaction back") != std::string::npos;
}

}  // namespace

// A transaction whose session is lost is never carried on by a new session:
// every later call on the connection fails naming the lost transaction,
// Commit too, until Rollback, which succeeds; then a statement connects
// again. Nothing of the transaction was committed.
TEST(DbxErrors, ATransactionLostWithItsSessionStaysLostUntilRollback) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string t = ScratchTable(pq, "dbx_lost");
  const struct {
    const char* What;
    Options Extra;
    bool Prepared;
    int KillBefore;  // the statement before which the backend is killed
    int Statements;
  } cases[] = {
      {"statement by statement", {}, false, 1, 3},
      {"a prepared INSERT run 200 times", {{"Prepared", "True"}}, true, 100, 200},
      {"a savepoint around each statement", {{"SkipTransError", "True"}}, false, 1, 3},
      {"FetchAll off, a reader open", {{"FetchAll", "False"}}, false, 1, 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    pq.Exec("TRUNCATE " + t);
    DbxSession s(DbxConnOptions("kw_trust", k.Extra));
    Command cmd(s.conn), other(s.conn), reading(s.conn);
    const std::string pid = BackendPid(cmd);
    DBXHandle tx = s.conn.Begin();
    // A reader of the transaction with rows still on the server (FetchAll off).
    auto reader = reading.ExecuteImmediate("SELECT g FROM generate_series(1, 1000) g");
    ASSERT_TRUE(reader && reader->Next());
    if (k.Prepared) {
      cmd.Prepare("INSERT INTO " + t + " VALUES (?)", 1);
      cmd.Describe(0, DBXParameterDirectionIn, DBXTypeInt32);
    }
    for (int i = 0; i < k.Statements; ++i) {
      if (i == k.KillBefore) Terminate(pq, pid);
      DBXResult rc;
      if (k.Prepared) {
        ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 0, i), DBXErrNone) << cmd.LastMessage();
        DBXHandle out = nullptr;
        rc = api.DBXCommand_Execute(cmd.Handle(), &out);
      } else {
        rc = Execute(cmd, "INSERT INTO " + t + " VALUES (" + std::to_string(i) + ")");
      }
      if (i < k.KillBefore) {
        ASSERT_EQ(rc, DBXErrNone) << i << ": " << cmd.LastMessage();
      } else {
        ASSERT_EQ(rc, DBXErrDriverException) << i;
        // The failure that found the session gone reports it; later ones name the lost transaction.
        if (i > k.KillBefore) {
          ASSERT_TRUE(SaysLost(cmd.LastMessage())) << i << ": " << cmd.LastMessage();
        }
      }
    }
    // Other commands, metadata, a reader that needs more rows, and Commit
    // fail the same way.
    EXPECT_EQ(Execute(other, "SELECT 1"), DBXErrDriverException);
    EXPECT_TRUE(SaysLost(other.LastMessage())) << other.LastMessage();
    {
      Command meta(s.conn, "Dbx.MetaData");
      DBXHandle out = nullptr;
      EXPECT_EQ(api.DBXCommand_ExecuteImmediate(meta.Handle(), u"GetTables", &out), DBXErrDriverException);
      EXPECT_TRUE(SaysLost(s.conn.LastMessage())) << s.conn.LastMessage();
    }
    if (k.Extra.empty() || k.Extra[0].first != "FetchAll") {
      reader.reset();
    } else {
      try {
        int rows = 1;
        while (reader->Next()) ++rows;
        ADD_FAILURE() << "the reader ended after " << rows << " rows";
      } catch (const DbxError& e) {
        EXPECT_TRUE(SaysLost(e.Message)) << e.Message;
      }
    }
    EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrDriverException);
    EXPECT_TRUE(SaysLost(s.conn.LastMessage())) << s.conn.LastMessage();
    EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "0");
    // Rollback ends it without the server; then statements run on a new
    // session, each committed on its own again.
    EXPECT_EQ(api.DBXConnection_Rollback(s.conn.Handle(), tx), DBXErrNone) << s.conn.LastMessage();
    EXPECT_EQ(Execute(other, "INSERT INTO " + t + " VALUES (1000)"), DBXErrNone) << other.LastMessage();
    if (k.Prepared) {
      ASSERT_EQ(api.DBXWritableRow_SetInt32(cmd.Handle(), 0, 1001), DBXErrNone) << cmd.LastMessage();
      DBXHandle out = nullptr;
      EXPECT_EQ(api.DBXCommand_Execute(cmd.Handle(), &out), DBXErrNone) << cmd.LastMessage();
    }
    EXPECT_EQ(pq.Value("SELECT string_agg(x::text, ',' ORDER BY x) FROM " + t), k.Prepared ? "1000,1001" : "1000");
    EXPECT_NE(BackendPid(other), pid);
  }
  pq.Exec("DROP TABLE " + t);
}

// A transaction begun as SQL text whose session is lost has no handle to
// roll it back: like one of the interface, it stays lost (every statement,
// COMMIT too, fails naming it) until a ROLLBACK as SQL text or a
// Disconnect ends it; then statements connect again and commit on their
// own. A ROLLBACK ends an interface transaction lost that way too.
TEST(DbxErrors, ATransactionLostWithItsSessionEndsWithRollbackAsSqlText) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string t = ScratchTable(pq, "dbx_lost_sql");
  const struct {
    const char* Begin;  // SQL text, or null: BeginTransaction
    const char* End;    // SQL text, or null: Disconnect
    Options Extra;
  } cases[] = {
      {"BEGIN", "ROLLBACK", {}},
      {"START TRANSACTION", " abort work; ", {}},
      {"BEGIN", "Rollback Transaction", {{"Prepared", "True"}}},
      {"BEGIN", "/* end it */ ROLLBACK WORK AND NO CHAIN;", {}},
      {"BEGIN", "ROLLBACK", {{"SkipTransError", "True"}}},
      {"BEGIN", "ROLLBACK", {{"FetchAll", "False"}}},
      {"BEGIN", nullptr, {}},
      {nullptr, "ROLLBACK", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.Begin ? k.Begin : "BeginTransaction") + " ... " + (k.End ? k.End : "Disconnect") +
                 (k.Extra.empty() ? "" : ", " + k.Extra[0].first));
    pq.Exec("TRUNCATE " + t);
    DbxSession s(DbxConnOptions("kw_trust", k.Extra));
    Command cmd(s.conn), other(s.conn);
    const std::string pid = BackendPid(cmd);
    DBXHandle tx = nullptr;
    if (k.Begin) {
      ASSERT_EQ(Execute(cmd, k.Begin), DBXErrNone) << cmd.LastMessage();
    } else {
      tx = s.conn.Begin();
    }
    ASSERT_EQ(Execute(cmd, "INSERT INTO " + t + " VALUES (1)"), DBXErrNone) << cmd.LastMessage();
    Terminate(pq, pid);
    EXPECT_EQ(Execute(cmd, "INSERT INTO " + t + " VALUES (2)"), DBXErrDriverException);
    for (const char* sql :
         {"SELECT 1", "COMMIT", "ROLLBACK TO SAVEPOINT a", "ROLLBACK AND CHAIN", "ROLLBACK; SELECT 1"}) {
      EXPECT_EQ(Execute(other, sql), DBXErrDriverException) << sql;
      EXPECT_TRUE(SaysLost(other.LastMessage())) << sql << ": " << other.LastMessage();
    }
    if (k.End) {
      EXPECT_EQ(Execute(other, k.End), DBXErrNone) << other.LastMessage();
    } else {
      EXPECT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
    }
    EXPECT_EQ(Execute(cmd, "INSERT INTO " + t + " VALUES (3)"), DBXErrNone) << cmd.LastMessage();
    EXPECT_EQ(pq.Value("SELECT string_agg(x::text, ',') FROM " + t), "3");
    const std::string now = BackendPid(cmd);
    EXPECT_NE(now, pid);
    EXPECT_EQ(pq.Value("SELECT state FROM pg_stat_activity WHERE pid = " + now), "idle");
    // The handle's transaction ended with the ROLLBACK.
    if (tx) {
      EXPECT_EQ(api.DBXConnection_Rollback(s.conn.Handle(), tx), DBXErrDriverException);
      EXPECT_NE(s.conn.LastMessage().find("already ended"), std::string::npos) << s.conn.LastMessage();
    }
  }
  pq.Exec("DROP TABLE " + t);
}

// The loss found by Commit or Rollback itself: a failed Commit leaves the
// transaction lost (Rollback ends it); a Rollback has what it asked for.
TEST(DbxErrors, ALostSessionFoundByCommitOrRollback) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string t = ScratchTable(pq, "dbx_lost_end");
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "Commit" : "Rollback");
    pq.Exec("TRUNCATE " + t);
    DbxSession s;
    Command cmd(s.conn);
    const std::string pid = BackendPid(cmd);
    DBXHandle tx = s.conn.Begin();
    ASSERT_EQ(Execute(cmd, "INSERT INTO " + t + " VALUES (1)"), DBXErrNone) << cmd.LastMessage();
    Terminate(pq, pid);
    if (commit) {
      EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrDriverException);
      EXPECT_EQ(Execute(cmd, "INSERT INTO " + t + " VALUES (2)"), DBXErrDriverException);
      EXPECT_TRUE(SaysLost(cmd.LastMessage())) << cmd.LastMessage();
    }
    EXPECT_EQ(api.DBXConnection_Rollback(s.conn.Handle(), tx), DBXErrNone) << s.conn.LastMessage();
    EXPECT_EQ(Execute(cmd, "INSERT INTO " + t + " VALUES (3)"), DBXErrNone) << cmd.LastMessage();
    EXPECT_EQ(pq.Value("SELECT string_agg(x::text, ',') FROM " + t), "3");
  }
  pq.Exec("DROP TABLE " + t);
}

// A scratch table (x int) for the tests of how transactions end, and the
// server's view of it.
class DbxTransactionEnds : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_PG_CLUSTER();
    pq = std::make_unique<PqOracle>();
    t = ScratchTable(*pq, "dbx_tx_end");
  }
  void TearDown() override {
    if (!t.empty()) pq->Exec("DROP TABLE " + t);
  }
  // The committed rows, in order ("NULL" for none).
  std::string Committed() { return pq->Value("SELECT string_agg(x::text, ',' ORDER BY x) FROM " + t); }
  std::string Insert(int x) const { return "INSERT INTO " + t + " VALUES (" + std::to_string(x) + ")"; }

  const DbxApi& api = DbxLib().Api();
  std::unique_ptr<PqOracle> pq;
  std::string t;
};

// Disconnect ends the interface transaction (the server rolls it back with
// the session) and gives the connection its auto-commit back: the
// statements after it, on a session connected again or by themselves, are
// committed each on its own, and the session is never left idle in a
// transaction nobody began. The handle then commits nothing; its Rollback
// has what it asked for and ends no later transaction.
TEST_F(DbxTransactionEnds, DisconnectEndsTheTransactionAndRestoresAutoCommit) {
  const struct {
    const char* What;
    bool Kill;     // the backend dies inside the transaction, before the Disconnect
    bool Connect;  // Connect again (otherwise the next statement connects)
  } cases[] = {
      {"Connect again", false, true},
      {"the statements reconnect", false, false},
      {"backend killed, Connect again", true, true},
      {"backend killed, the statements reconnect", true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    pq->Exec("TRUNCATE " + t);
    DbxSession s;
    Command cmd(s.conn);
    const std::string pid = BackendPid(cmd);
    DBXHandle tx = s.conn.Begin();
    ASSERT_EQ(Execute(cmd, Insert(1)), DBXErrNone) << cmd.LastMessage();
    if (k.Kill) Terminate(*pq, pid);
    ASSERT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
    if (k.Connect) {
      ASSERT_EQ(s.conn.Connect(DbxConnOptions()), DBXErrNone) << s.conn.LastMessage();
    }
    ASSERT_EQ(Execute(cmd, Insert(3)), DBXErrNone) << cmd.LastMessage();
    ASSERT_EQ(Execute(cmd, Insert(4)), DBXErrNone) << cmd.LastMessage();
    EXPECT_EQ(Committed(), "3,4");
    const std::string now = BackendPid(cmd);
    EXPECT_EQ(pq->Value("SELECT state FROM pg_stat_activity WHERE pid = " + now), "idle");
    EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrDriverException);
    EXPECT_NE(s.conn.LastMessage().find("ended with Disconnect"), std::string::npos) << s.conn.LastMessage();
    // Having said so, the handle is done with: it leaves a transaction
    // begun since alone.
    DBXHandle later = s.conn.Begin();
    ASSERT_EQ(Execute(cmd, Insert(5)), DBXErrNone) << cmd.LastMessage();
    EXPECT_EQ(api.DBXConnection_Rollback(s.conn.Handle(), tx), DBXErrInvalidHandle);
    EXPECT_EQ(pq->Value("SELECT state FROM pg_stat_activity WHERE pid = " + now), "idle in transaction");
    s.conn.Commit(later);
    EXPECT_EQ(Committed(), "3,4,5");
    // Closing the connection changes nothing more.
    s.conn.Close();
    EXPECT_EQ(Committed(), "3,4,5");
  }
}

// After Disconnect (and no Connect), BeginTransaction opens the session
// again first, as a statement does: the statements after it run in its
// transaction, which Rollback undoes and Commit commits.
TEST_F(DbxTransactionEnds, BeginTransactionAfterDisconnectConnectsAgain) {
  const struct {
    const char* What;
    bool OpenAtDisconnect;  // an interface transaction was open at the Disconnect
    bool Kill;              // the backend died before the Disconnect
  } cases[] = {
      {"no transaction before", false, false},
      {"a transaction open at the Disconnect", true, false},
      {"the backend killed before the Disconnect", false, true},
  };
  for (const auto& k : cases)
    for (bool commit : {false, true}) {
      SCOPED_TRACE(std::string(k.What) + (commit ? ", Commit" : ", Rollback"));
      pq->Exec("TRUNCATE " + t);
      DbxSession s;
      Command cmd(s.conn);
      const std::string pid = BackendPid(cmd);
      DBXHandle before = k.OpenAtDisconnect ? s.conn.Begin() : nullptr;
      if (k.Kill) Terminate(*pq, pid);
      ASSERT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
      DBXHandle tx = nullptr;
      ASSERT_EQ(api.DBXConnection_BeginTransaction(s.conn.Handle(), &tx, 0), DBXErrNone) << s.conn.LastMessage();
      ASSERT_EQ(Execute(cmd, Insert(1)), DBXErrNone) << cmd.LastMessage();
      const std::string now = BackendPid(cmd);
      EXPECT_NE(now, pid);
      EXPECT_EQ(pq->Value("SELECT state FROM pg_stat_activity WHERE pid = " + now), "idle in transaction");
      EXPECT_EQ(Committed(), "NULL");
      EXPECT_EQ(
          commit ? api.DBXConnection_Commit(s.conn.Handle(), tx) : api.DBXConnection_Rollback(s.conn.Handle(), tx),
          DBXErrNone)
          << s.conn.LastMessage();
      EXPECT_EQ(Committed(), commit ? "1" : "NULL");
      if (before) {
        EXPECT_EQ(api.DBXConnection_Rollback(s.conn.Handle(), before), DBXErrNone) << s.conn.LastMessage();
      }
      // Statements commit on their own again.
      ASSERT_EQ(Execute(cmd, Insert(2)), DBXErrNone) << cmd.LastMessage();
      EXPECT_EQ(Committed(), commit ? "1,2" : "2");
    }
}

// A prepare finds the connection closed (after Disconnect, or after the
// ROLLBACK text that ended a transaction lost with its session) and opens
// it again first, as an execution does. While the transaction is still
// lost the statement is refused, naming it, and nothing is opened.
TEST_F(DbxTransactionEnds, APrepareAfterTheSessionClosedConnectsAgain) {
  for (const char* prepared : {"False", "True"})
    for (bool lost : {false, true}) {
      SCOPED_TRACE(std::string("Prepared=") + prepared + (lost ? ", lost transaction rolled back" : ", Disconnect"));
      pq->Exec("TRUNCATE " + t);
      const std::string app = ProcessName("kwprep");
      DbxSession s(DbxConnOptions("kw_trust", {{"Prepared", prepared}, {"ApplicationName", app}}));
      Command cmd(s.conn), ins(s.conn);
      if (lost) {
        DBXHandle tx = s.conn.Begin();
        (void)tx;
        Terminate(*pq, BackendPid(cmd));
        // (The first statement finds the session gone.)
        EXPECT_NE(Execute(cmd, "SELECT 1"), DBXErrNone);
        // (Unprepared, a prepare keeps the text only: the execution is refused.)
        const std::u16string text = U16(Insert(1));
        DBXResult rc = api.DBXCommand_Prepare(ins.Handle(), text.c_str(), 0);
        if (prepared == std::string("False") && rc == DBXErrNone) {
          DBXHandle reader = nullptr;
          rc = api.DBXCommand_Execute(ins.Handle(), &reader);
        }
        EXPECT_EQ(rc, DBXErrDriverException);
        EXPECT_NE(ins.LastMessage().find("lost inside a transaction"), std::string::npos) << ins.LastMessage();
        EXPECT_EQ(pq->Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'"), "0");
        ASSERT_EQ(Execute(cmd, "ROLLBACK"), DBXErrNone) << cmd.LastMessage();
      } else {
        ASSERT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
      }
      ins.Prepare(Insert(1));
      ins.Execute();
      EXPECT_EQ(Committed(), "1");
    }
}

// A transaction handle ends only the transaction it began, and only while
// that one is open: through a handle whose begin failed, or whose
// transaction ended otherwise (a COMMIT the server rolled back, a COMMIT
// in SQL text, Disconnect), Commit and Rollback end nothing and say why,
// and the open transaction goes on to commit everything it ran.
TEST_F(DbxTransactionEnds, ATransactionHandleEndsOnlyItsOwnTransaction) {
  struct Handles {
    DBXHandle Stale = nullptr, Open = nullptr;
  };
  const struct {
    const char* What;
    // Leaves a stale handle and an open transaction that inserted 1.
    std::function<Handles(DbxSession&, Command&)> Setup;
    const char* Says;         // in the message of Commit (and Rollback) through the stale handle
    DBXResult RollbackStale;  // Rollback through it
    const char* Committed;    // the table after the open transaction's Commit
  } cases[] = {
      {"a begin refused while a transaction is open",
       [&](DbxSession& s, Command& cmd) {
         Handles h;
         h.Open = s.conn.Begin();
         EXPECT_EQ(Execute(cmd, Insert(1)), DBXErrNone) << cmd.LastMessage();
         EXPECT_EQ(api.DBXConnection_BeginTransaction(s.conn.Handle(), &h.Stale, 0), DBXErrDriverException);
         EXPECT_NE(s.conn.LastMessage().find("active transaction"), std::string::npos) << s.conn.LastMessage();
         EXPECT_NE(h.Stale, nullptr);
         return h;
       },
       "BeginTransaction failed", DBXErrDriverException, "1,2"},
      {"a COMMIT the server answered with ROLLBACK",
       [&](DbxSession& s, Command& cmd) {
         Handles h;
         h.Stale = s.conn.Begin();
         EXPECT_EQ(Execute(cmd, Insert(0)), DBXErrNone) << cmd.LastMessage();
         EXPECT_EQ(Execute(cmd, "SELECT 1/0"), DBXErrDriverException);
         EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), h.Stale), DBXErrDriverException);
         h.Open = s.conn.Begin();
         EXPECT_EQ(Execute(cmd, Insert(1)), DBXErrNone) << cmd.LastMessage();
         return h;
       },
       "already ended", DBXErrDriverException, "1,2"},
      {"a COMMIT in SQL text",
       [&](DbxSession& s, Command& cmd) {
         Handles h;
         h.Stale = s.conn.Begin();
         EXPECT_EQ(Execute(cmd, Insert(0)), DBXErrNone) << cmd.LastMessage();
         EXPECT_EQ(Execute(cmd, "COMMIT"), DBXErrNone) << cmd.LastMessage();
         h.Open = s.conn.Begin();
         EXPECT_EQ(Execute(cmd, Insert(1)), DBXErrNone) << cmd.LastMessage();
         return h;
       },
       "already ended", DBXErrDriverException, "0,1,2"},
      {"Disconnect",
       [&](DbxSession& s, Command& cmd) {
         Handles h;
         h.Stale = s.conn.Begin();
         EXPECT_EQ(Execute(cmd, Insert(0)), DBXErrNone) << cmd.LastMessage();
         EXPECT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
         EXPECT_EQ(s.conn.Connect(DbxConnOptions()), DBXErrNone) << s.conn.LastMessage();
         h.Open = s.conn.Begin();
         EXPECT_EQ(Execute(cmd, Insert(1)), DBXErrNone) << cmd.LastMessage();
         return h;
       },
       "ended with Disconnect", DBXErrNone, "1,2"},
  };
  for (const auto& k : cases)
    for (bool commit : {true, false}) {
      SCOPED_TRACE(std::string(k.What) + (commit ? ", Commit" : ", Rollback"));
      pq->Exec("TRUNCATE " + t);
      DbxSession s;
      Command cmd(s.conn);
      const Handles h = k.Setup(s, cmd);
      if (commit) {
        EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), h.Stale), DBXErrDriverException);
        EXPECT_NE(s.conn.LastMessage().find(k.Says), std::string::npos) << s.conn.LastMessage();
      } else {
        EXPECT_EQ(api.DBXConnection_Rollback(s.conn.Handle(), h.Stale), k.RollbackStale);
        if (k.RollbackStale != DBXErrNone) {
          EXPECT_NE(s.conn.LastMessage().find(k.Says), std::string::npos) << s.conn.LastMessage();
        }
      }
      // Having said so, the handle is done with (a retrying caller does not
      // keep handles that end nothing).
      EXPECT_EQ(api.DBXConnection_Rollback(s.conn.Handle(), h.Stale), DBXErrInvalidHandle);
      EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), h.Stale), DBXErrInvalidHandle);
      // The open transaction is still open, with auto-commit off.
      ASSERT_EQ(Execute(cmd, Insert(2)), DBXErrNone) << cmd.LastMessage();
      EXPECT_EQ(pq->Value("SELECT count(*) FROM " + t + " WHERE x > 0"), "0");
      EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), h.Open), DBXErrNone) << s.conn.LastMessage();
      EXPECT_EQ(Committed(), k.Committed);
    }
}

// A transaction the caller's SQL text ends (COMMIT, ROLLBACK, END, ABORT)
// is over for the interface too: the statements after it commit each on
// its own, the session is never left idle in a transaction nobody began,
// a new transaction can begin, and the handle ends nothing more. A chained
// COMMIT goes on in the handle's transaction.
TEST_F(DbxTransactionEnds, ATransactionEndedBySqlTextGivesAutoCommitBack) {
  const struct {
    const char* Text;
    const char* CommittedAfter;  // after the statement that follows the text
    bool Ended;
  } cases[] = {
      {"COMMIT", "1,2", true},          {"END", "1,2", true}, {"ROLLBACK", "2", true}, {"ABORT", "2", true},
      {"COMMIT AND CHAIN", "1", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Text);
    pq->Exec("TRUNCATE " + t);
    DbxSession s;
    Command cmd(s.conn);
    DBXHandle tx = s.conn.Begin();
    ASSERT_EQ(Execute(cmd, Insert(1)), DBXErrNone) << cmd.LastMessage();
    ASSERT_EQ(Execute(cmd, k.Text), DBXErrNone) << cmd.LastMessage();
    ASSERT_EQ(Execute(cmd, Insert(2)), DBXErrNone) << cmd.LastMessage();
    EXPECT_EQ(Committed(), k.CommittedAfter);
    const std::string pid = BackendPid(cmd);
    EXPECT_EQ(pq->Value("SELECT state FROM pg_stat_activity WHERE pid = " + pid),
              k.Ended ? "idle" : "idle in transaction");
    if (!k.Ended) {
      EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrNone) << s.conn.LastMessage();
      EXPECT_EQ(Committed(), "1,2");
      continue;
    }
    DBXHandle next = s.conn.Begin();
    ASSERT_EQ(Execute(cmd, Insert(3)), DBXErrNone) << cmd.LastMessage();
    EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrDriverException);
    EXPECT_NE(s.conn.LastMessage().find("already ended"), std::string::npos) << s.conn.LastMessage();
    EXPECT_EQ(Committed(), k.CommittedAfter);
    s.conn.Commit(next);
    EXPECT_EQ(Committed(), std::string(k.CommittedAfter) + ",3");
  }
}

// The server ends a transaction that failed with ROLLBACK whatever ends it:
// a commit then fails saying so, by Commit or as SQL text (COMMIT, END,
// COMMIT AND CHAIN, which then begins the next transaction), and the
// connection goes on. (A COMMIT as SQL text answered success, though
// nothing was committed.)
TEST(DbxErrors, ACommitTheServerAnswersWithRollbackFails) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  PqOracle pq;
  const std::string t = ScratchTable(pq, "dbx_commit_rb");
  for (const char* commit : {"", "COMMIT", "END", "COMMIT AND CHAIN"}) {
    SCOPED_TRACE(*commit ? commit : "Commit");
    pq.Exec("TRUNCATE " + t);
    DbxSession s;
    Command cmd(s.conn);
    DBXHandle tx = s.conn.Begin();
    ASSERT_EQ(Execute(cmd, "INSERT INTO " + t + " VALUES (1)"), DBXErrNone) << cmd.LastMessage();
    EXPECT_EQ(Execute(cmd, "SELECT 1/0"), DBXErrDriverException);
    const std::string failure = *commit ? (Execute(cmd, commit) ? cmd.LastMessage() : "")
                                        : (api.DBXConnection_Commit(s.conn.Handle(), tx) ? s.conn.LastMessage() : "");
    EXPECT_NE(failure.find("rolled back because of an earlier error"), std::string::npos) << failure;
    EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "0");
    ASSERT_EQ(Execute(cmd, "INSERT INTO " + t + " VALUES (2)"), DBXErrNone) << cmd.LastMessage();
    // A chained one goes on in the next transaction.
    if (std::string(commit) == "COMMIT AND CHAIN") {
      EXPECT_EQ(pq.Value("SELECT count(*) FROM " + t), "0");
      ASSERT_EQ(Execute(cmd, "COMMIT"), DBXErrNone) << cmd.LastMessage();
    }
    EXPECT_EQ(pq.Value("SELECT string_agg(x::text, ',') FROM " + t), "2");
  }
  pq.Exec("DROP TABLE " + t);
}

namespace {

// libpq's answers to each statement of a text (PQcmdStatus, or the error
// that ended it), as it sends the text whole.
std::vector<std::string> PqAnswers(PGconn* pq, const std::string& sql) {
  std::vector<std::string> answers;
  EXPECT_EQ(PQsendQuery(pq, sql.c_str()), 1) << PQerrorMessage(pq);
  while (PGresult* r = PQgetResult(pq)) {
    answers.push_back(PQresultStatus(r) == PGRES_FATAL_ERROR ? std::string("error") : PQcmdStatus(r));
    PQclear(r);
  }
  return answers;
}

}  // namespace

// Each commit of a text of several statements is judged by the server's
// answer to it, as libpq shows each statement's own tag: a COMMIT answered
// ROLLBACK (its transaction had failed) fails the call saying nothing of
// that transaction was committed, whatever the text's later statements
// did; a COMMIT answered COMMIT never fails it, whatever comes after. What
// is committed is what libpq's session commits with the same statements.
TEST(DbxErrors, EachCommitOfATextIsJudgedByItsOwnAnswer) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string t = ScratchTable(pq, "dbx_commit_own"), u = ScratchTable(pq, "dbx_commit_pq");
  const auto& env = PgEnv();
  PGconn* lib = PQconnectdb(
      ("host=" + env.host + " port=" + std::to_string(env.port) + " dbname=kwtest user=kw_trust sslmode=disable")
          .c_str());
  ASSERT_EQ(PQstatus(lib), CONNECTION_OK) << PQerrorMessage(lib);
  PQsetNoticeProcessor(
      lib, [](void*, const char*) {}, nullptr);
  const std::string insert = "INSERT INTO @ VALUES ";
  const struct {
    bool Failed;  // the transaction failed before the text
    const char* Text;
    bool Refused;
  } cases[] = {
      {false, "COMMIT; BEGIN; ROLLBACK", false},
      {false, "COMMIT; ROLLBACK", false},
      {false, "INSERT INTO @ VALUES (2); COMMIT; BEGIN; INSERT INTO @ VALUES (3); ROLLBACK", false},
      {false, "COMMIT AND CHAIN; INSERT INTO @ VALUES (2); ROLLBACK", false},
      {false, "COMMIT; SELECT g FROM generate_series(1, 3) g", false},
      {false, "END; BEGIN; SELECT 1/0", true},
      {true, "COMMIT; BEGIN; COMMIT", true},
      {true, "COMMIT; BEGIN; INSERT INTO @ VALUES (4); COMMIT", true},
      {true, "END; INSERT INTO @ VALUES (5)", true},
      {true, "COMMIT AND CHAIN; INSERT INTO @ VALUES (6); COMMIT", true},
      {true, "COMMIT; SELECT g FROM generate_series(1, 3) g", true},
      {true, "ROLLBACK; BEGIN; COMMIT", false},
  };
  const auto in = [](std::string text, const std::string& table) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, table);
    return text;
  };
  for (const Options& mode : {Options{}, Options{{"Prepared", "True"}}, Options{{"FetchAll", "False"}}})
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.Failed ? "failed, " : "healthy, ") + k.Text +
                   (mode.empty() ? "" : ", " + mode[0].first));
      pq.Exec("TRUNCATE " + t + ", " + u);
      DbxSession s(DbxConnOptions("kw_trust", mode));
      Command cmd(s.conn);
      ASSERT_EQ(Execute(cmd, "BEGIN"), DBXErrNone) << cmd.LastMessage();
      ASSERT_EQ(Execute(cmd, in(insert + "(1)", t)), DBXErrNone) << cmd.LastMessage();
      PqAnswers(lib, in("BEGIN; " + insert + "(1)", u));
      if (k.Failed) {
        EXPECT_EQ(Execute(cmd, "SELECT 1/0"), DBXErrDriverException);
        PqAnswers(lib, "SELECT 1/0");
      }
      const DBXResult rc = Execute(cmd, in(k.Text, t));
      const std::string message = rc == DBXErrNone ? "" : cmd.LastMessage();
      const std::vector<std::string> answers = PqAnswers(lib, in(k.Text, u));
      // A commit (COMMIT or END) that libpq saw answered ROLLBACK.
      bool rolledBack = false;
      size_t place = 0;
      for (size_t at = 0; at != std::string::npos; ++place) {
        const std::string rest(k.Text + at + (at ? 2 : 0));
        const bool commit = rest.rfind("COMMIT", 0) == 0 || rest.rfind("END", 0) == 0;
        if (commit && place < answers.size() && answers[place] == "ROLLBACK") rolledBack = true;
        at = std::string(k.Text).find("; ", at + (at ? 2 : 0));
      }
      const bool failed = std::find(answers.begin(), answers.end(), "error") != answers.end();
      EXPECT_EQ(rolledBack || failed, k.Refused);
      EXPECT_EQ(rc != DBXErrNone, k.Refused) << message;
      if (rolledBack) {
        EXPECT_NE(message.find("nothing of it was committed"), std::string::npos) << message;
      }
      // Both sessions end what the text left open alike.
      Execute(cmd, "ROLLBACK");
      PqAnswers(lib, "ROLLBACK");
      EXPECT_EQ(pq.Value("SELECT coalesce(string_agg(x::text, ',' ORDER BY x), '') FROM " + t),
                pq.Value("SELECT coalesce(string_agg(x::text, ',' ORDER BY x), '') FROM " + u));
    }
  PQfinish(lib);
  pq.Exec("DROP TABLE " + t + "; DROP TABLE " + u);
}

// A ROLLBACK (or ABORT) as SQL text that is the first thing sent after the
// session went away inside a transaction ends the transaction the server
// rolled back, as Rollback does: it answers 0, and the statements after it
// commit on their own on a session connected again. Also where the driver's
// own savepoint (SkipTransError) or prepare goes first.
TEST_F(DbxTransactionEnds, ARollbackAsTheFirstTextAfterALostSessionEndsTheTransaction) {
  const struct {
    const char* Rollback;
    Options Extra;
  } cases[] = {
      {"ROLLBACK", {}},
      {"abort work", {}},
      {"ROLLBACK", {{"SkipTransError", "True"}}},
      {"ROLLBACK", {{"Prepared", "True"}}},
      {"ROLLBACK", {{"FetchAll", "False"}}},
  };
  for (const auto& k : cases)
    for (bool sqlBegin : {false, true}) {
      SCOPED_TRACE(std::string(k.Rollback) + (k.Extra.empty() ? "" : ", " + k.Extra[0].first) +
                   (sqlBegin ? ", BEGIN as text" : ", BeginTransaction"));
      pq->Exec("TRUNCATE " + t);
      DbxSession s(DbxConnOptions("kw_trust", k.Extra));
      Command cmd(s.conn);
      const std::string pid = BackendPid(cmd);
      DBXHandle tx = nullptr;
      if (sqlBegin) {
        ASSERT_EQ(Execute(cmd, "BEGIN"), DBXErrNone) << cmd.LastMessage();
      } else {
        tx = s.conn.Begin();
      }
      ASSERT_EQ(Execute(cmd, Insert(1)), DBXErrNone) << cmd.LastMessage();
      Terminate(*pq, pid);
      EXPECT_EQ(Execute(cmd, k.Rollback), DBXErrNone) << cmd.LastMessage();
      ASSERT_EQ(Execute(cmd, Insert(2)), DBXErrNone) << cmd.LastMessage();
      EXPECT_EQ(Committed(), "2");
      if (tx) {
        EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrDriverException);
        EXPECT_NE(s.conn.LastMessage().find("already ended"), std::string::npos) << s.conn.LastMessage();
      }
    }
}

// A caller that ends its transactions in SQL text and never through their
// handles keeps constant memory: the connection lets go of its oldest
// handles (their slots are used again, so handle numbers stay small); the
// recent ones still answer that their transaction ended, the let-go ones
// that they are no handles of the connection.
TEST_F(DbxTransactionEnds, HandlesOfTransactionsEndedInSqlTextAreLetGo) {
  DbxSession s;
  Command cmd(s.conn);
  std::vector<DBXHandle> handles;
  uint32_t largestSlot = 0;
  for (int i = 0; i < 2000; ++i) {
    handles.push_back(s.conn.Begin());
    largestSlot = std::max(largestSlot, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handles.back())));
    ASSERT_EQ(Execute(cmd, i % 2 ? "COMMIT" : "END"), DBXErrNone) << cmd.LastMessage();
  }
  EXPECT_LT(largestSlot, 200u);
  EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), handles.back()), DBXErrDriverException);
  EXPECT_NE(s.conn.LastMessage().find("already ended"), std::string::npos) << s.conn.LastMessage();
  EXPECT_EQ(api.DBXConnection_Rollback(s.conn.Handle(), handles.front()), DBXErrInvalidHandle);
  // The open transaction's handle is never let go.
  DBXHandle open = s.conn.Begin();
  ASSERT_EQ(Execute(cmd, Insert(1)), DBXErrNone) << cmd.LastMessage();
  for (int i = 0; i < 20; ++i) {
    DBXHandle refused = nullptr;
    EXPECT_EQ(api.DBXConnection_BeginTransaction(s.conn.Handle(), &refused, 0), DBXErrDriverException);
  }
  s.conn.Commit(open);
  EXPECT_EQ(Committed(), "1");
}

// A handle the connection keeps answers for its transaction whatever else
// happened since: one whose transaction went with Disconnect says so to
// Commit, and its Rollback has what it asked for, also after many sessions
// closed since with a transaction begun as SQL text (no handle of theirs),
// or a lost one, open.
TEST_F(DbxTransactionEnds, AKeptHandleRemembersThatItsTransactionEndedWithDisconnect) {
  for (bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "the others' sessions lost first" : "the others' sessions closed");
    DbxSession s;
    Command cmd(s.conn);
    DBXHandle tx = s.conn.Begin();
    ASSERT_EQ(Execute(cmd, Insert(1)), DBXErrNone) << cmd.LastMessage();
    ASSERT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(s.conn.Connect(DbxConnOptions()), DBXErrNone) << s.conn.LastMessage();
      ASSERT_EQ(Execute(cmd, "BEGIN"), DBXErrNone) << cmd.LastMessage();
      if (lost) {
        Terminate(*pq, BackendPid(cmd));
        EXPECT_NE(Execute(cmd, "SELECT 1"), DBXErrNone);
      }
      ASSERT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
    }
    EXPECT_EQ(api.DBXConnection_Commit(s.conn.Handle(), tx), DBXErrDriverException);
    EXPECT_NE(s.conn.LastMessage().find("ended with Disconnect"), std::string::npos) << s.conn.LastMessage();
    EXPECT_EQ(Committed(), "NULL");
  }
  // Rollback, asked first, has what it asked for.
  DbxSession s;
  Command cmd(s.conn);
  DBXHandle tx = s.conn.Begin();
  ASSERT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(s.conn.Connect(DbxConnOptions()), DBXErrNone) << s.conn.LastMessage();
    ASSERT_EQ(Execute(cmd, "BEGIN"), DBXErrNone) << cmd.LastMessage();
    ASSERT_EQ(api.DBXConnection_Disconnect(s.conn.Handle()), DBXErrNone) << s.conn.LastMessage();
  }
  EXPECT_EQ(api.DBXConnection_Rollback(s.conn.Handle(), tx), DBXErrNone) << s.conn.LastMessage();
}
