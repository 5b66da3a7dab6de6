// Connection options through the dlopen client against the real server:
// the framework version from "DriverPackageLoader", the driver's references,
// vendor properties, host/port/database, conversion failures, every SSLMode
// over the cluster's TLS, isolation and schema.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "support/DbxTestKit.h"
#include "support/LoopbackListener.h"
#include "support/PgTestEnv.h"

using namespace dbxclient;
using namespace kwtest;

namespace {

std::string Port() { return std::to_string(PgEnv().port); }

// The type a column of the statement's first column is reported with.
int64_t FirstColumnType(Connection& conn, const std::string& sql) {
  Command cmd(conn);
  auto r = cmd.ExecuteImmediate(sql);
  return r ? r->Columns().at(0).Type : -1;
}

std::string OneValue(Connection& conn, const std::string& sql) {
  Command cmd(conn);
  auto r = cmd.ExecuteImmediate(sql);
  if (!r || !r->Next()) return "<no row>";
  const Value v = r->Get(0);
  return v.IsNull ? "NULL" : v.Text;
}

}  // namespace

TEST(DbxOptions, FrameworkVersionFromThePackageLoader) {
  REQUIRE_PG_CLUSTER();
  // An int8 column is a FmtBcd; the old framework (110) sees it as a Bcd.
  const struct {
    const char* Loader;
    int64_t Type;
  } cases[] = {{"TDBXDynalinkDriverLoader,DBXCommonDriver230.bpl", DBXTypeFmtBcd},
               {"TDBXDynalinkDriverLoader,DBXCommonDriver150.bpl", DBXTypeFmtBcd},
               {"TDBXDynalinkDriverLoader", DBXTypeBcd},
               {"X0.bpl", DBXTypeFmtBcd}};
  for (const auto& c : cases) {
    Options o = DefaultDriverOptions();
    for (auto& [n, v] : o)
      if (n == "DriverPackageLoader") v = c.Loader;
    Driver d(DbxLib(), o);
    Connection conn(d);
    conn.ConnectOrThrow(DbxConnOptions());
    EXPECT_EQ(FirstColumnType(conn, "SELECT 1::int8"), c.Type) << c.Loader;
  }
}

TEST(DbxOptions, DriverIsFreedByItsLastReference) {
  REQUIRE_PG_CLUSTER();
  const auto& api = DbxLib().Api();
  Options o = DefaultDriverOptions();
  std::vector<std::u16string> n, v;
  std::vector<const char16_t*> np, vp;
  for (auto& [name, value] : o) {
    n.push_back(U16(name));
    v.push_back(U16(value));
  }
  for (size_t i = 0; i < n.size(); ++i) {
    np.push_back(n[i].c_str());
    vp.push_back(v[i].c_str());
  }
  DBXHandle a = nullptr, b = nullptr, c = nullptr;
  ASSERT_EQ(api.DBXLoader_GetDriver(static_cast<int32_t>(n.size()), np.data(), vp.data(), nullptr, &a), DBXErrNone);
  ASSERT_EQ(api.DBXLoader_GetDriver(static_cast<int32_t>(n.size()), np.data(), vp.data(), nullptr, &b), DBXErrNone);
  EXPECT_EQ(a, b);
  ASSERT_EQ(api.getSQLDriverPostgreSQL(u"", u"", &c), DBXErrNone);  // no reference of its own
  EXPECT_EQ(c, a);
  EXPECT_EQ(api.DBXBase_Close(a), DBXErrNone);
  DBXHandle conn = nullptr;
  EXPECT_EQ(api.DBXDriver_CreateConnection(a, &conn), DBXErrNone);  // still alive
  EXPECT_EQ(api.DBXBase_Close(conn), DBXErrNone);
  EXPECT_EQ(api.DBXBase_Close(b), DBXErrNone);
  EXPECT_EQ(api.DBXDriver_CreateConnection(a, &conn), DBXErrInvalidHandle);  // freed
  EXPECT_EQ(api.DBXBase_Close(a), DBXErrInvalidHandle);
}

// Threads that take and drop references at once: while a thread holds
// one, the driver it got stays alive; after the last is dropped, it is gone.
TEST(DbxOptions, DriverReferencesFromManyThreads) {
  const auto& api = DbxLib().Api();
  const Options o = DefaultDriverOptions();
  std::vector<std::u16string> n, v;
  for (const auto& [name, value] : o) {
    n.push_back(U16(name));
    v.push_back(U16(value));
  }
  std::vector<const char16_t*> np, vp;
  for (size_t i = 0; i < n.size(); ++i) {
    np.push_back(n[i].c_str());
    vp.push_back(v[i].c_str());
  }
  constexpr int kThreads = 8, kRounds = 300;
  std::atomic<int> failures{0};
  std::atomic<DBXHandle> last{nullptr};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        DBXHandle d = nullptr, c = nullptr;
        if (api.DBXLoader_GetDriver(static_cast<int32_t>(np.size()), np.data(), vp.data(), nullptr, &d) != DBXErrNone)
          ++failures;
        // Held by this thread: another thread's last close must not free it.
        if (api.DBXDriver_CreateConnection(d, &c) != DBXErrNone || api.DBXBase_Close(c) != DBXErrNone) ++failures;
        last = d;
        if (api.DBXBase_Close(d) != DBXErrNone) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  DBXHandle c = nullptr;
  EXPECT_EQ(api.DBXDriver_CreateConnection(last.load(), &c), DBXErrInvalidHandle);  // freed by the last close
}

TEST(DbxOptions, VendorProperties) {
  REQUIRE_PG_CLUSTER();
  Driver d(DbxLib());
  Connection conn(d);
  // Before connecting.
  EXPECT_EQ(conn.VendorProperty("UseUnicode"), "True");
  EXPECT_EQ(conn.VendorProperty("UnicodeEncoding"), "True");
  EXPECT_EQ(conn.VendorProperty("SchemaName"), "public");
  EXPECT_EQ(conn.VendorProperty("UseQuoteChar"), "False");
  EXPECT_EQ(conn.VendorProperty("productversion"), std::nullopt);  // names are case-sensitive
  EXPECT_EQ(conn.VendorProperty("ParamPrefix"), std::nullopt);
  EXPECT_EQ(conn.VendorProperty("IsSQLAzureEdition"), std::nullopt);
  EXPECT_EQ(conn.VendorProperty("SupportsParameterMetaData"), std::nullopt);
  EXPECT_EQ(conn.VendorProperty("Nonsense"), std::nullopt);
  // "public" needs 14 bytes with its NUL: whole or empty, never cut.
  EXPECT_EQ(conn.VendorProperty("SchemaName", 14), "public");
  EXPECT_EQ(conn.VendorProperty("SchemaName", 13), std::nullopt);
  EXPECT_EQ(conn.VendorProperty("SchemaName", 0), "public");
  char16_t one[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(DbxLib().Api().DBXConnection_GetVendorProperty(conn.Handle(), u"SchemaName", one, 1), DBXErrNotSupported);
  EXPECT_EQ(one[0], u'#');  // a limit below 2 writes nothing
  conn.ConnectOrThrow(DbxConnOptions("kw_trust", {{"UseQuoteChar", "true"}}));
  PqOracle pq;
  EXPECT_EQ(conn.VendorProperty("ProductVersion"), pq.Value("SELECT split_part(version(), ' ', 2)"));
  EXPECT_EQ(conn.VendorProperty("Database"), "kwtest");
  EXPECT_EQ(conn.VendorProperty("UseQuoteChar"), "True");
}

TEST(DbxOptions, HostPortAndDatabase) {
  REQUIRE_PG_CLUSTER();
  const auto& env = PgEnv();
  {
    DbxSession s({{"HostName", env.host + ":" + Port()}, {"Database", "kwtest"}, {"User_Name", "kw_trust"}});
    EXPECT_EQ(OneValue(s.conn, "SELECT current_database()"), "kwtest");
  }
  {
    // Without HostName the Database value names host/database; the port
    // comes from "Server Port".
    DbxSession s({{"Database", env.host + "/kwtest"}, {"Server Port", " " + Port() + " "}, {"User_Name", "kw_trust"}});
    EXPECT_EQ(OneValue(s.conn, "SELECT current_database()"), "kwtest");
  }
  {
    // Names in any letter case; the first of a repeated name counts, also
    // for an option (a later value, even one that does not convert, is not
    // applied).
    DbxSession s({{"hostname", env.host + ":" + Port()},
                  {"DATABASE", "kwtest"},
                  {"user_name", "kw_trust"},
                  {"USER_NAME", "nobody"},
                  {"ApplicationName", "dbx test"},
                  {"applicationname", "second"},
                  {"Connection Timeout", "15"},
                  {"connection timeout", "15x"}});
    EXPECT_EQ(OneValue(s.conn, "SELECT current_user"), "kw_trust");
    EXPECT_EQ(OneValue(s.conn, "SELECT current_setting('application_name')"), "dbx test");
  }
  Driver d(DbxLib());
  Connection conn(d);
  // A port that is not a number stays part of the host name.
  EXPECT_EQ(conn.Connect({{"HostName", env.host + ":abc"}, {"Database", "kwtest"}, {"User_Name", "kw_trust"}}),
            DBXErrDriverException);
  EXPECT_FALSE(conn.LastMessage().empty());
}

TEST(DbxOptions, ABadOptionValueMeansNoConnectAttempt) {
  REQUIRE_PG_CLUSTER();
  const struct {
    const char* Name;
    const char* Value;
    const char* Message;
  } cases[] = {{"Connection Timeout", "15x", "'15x' is not a valid integer value"},
               {"SSLMode", "verify-fuII", "Invalid SSLMode"},
               {"TransIsolation", "snapshot", "Invalid value in ConvertDBXIsoLevelToVexa 4"},
               {"ProtocolVersion", "pv31", "Invalid ProtocolVersion"},
               {"Server Port", "54x", "'54x' is not a valid integer value"}};
  for (const auto& c : cases) {
    LoopbackListener listener;
    Driver d(DbxLib());
    Connection conn(d);
    EXPECT_EQ(conn.Connect({{"HostName", "127.0.0.1:" + std::to_string(listener.Port())},
                            {"User_Name", "kw_trust"},
                            {c.Name, c.Value}}),
              DBXErrDriverException)
        << c.Name;
    EXPECT_NE(conn.LastMessage().find(c.Message), std::string::npos) << conn.LastMessage();
    EXPECT_EQ(listener.Accept(100), -1) << c.Name << " connected anyway";
  }
  // Protocol version names are enumeration names: letter case does not matter.
  DbxSession s(DbxConnOptions("kw_trust", {{"ProtocolVersion", "PV30"}}));
  EXPECT_EQ(OneValue(s.conn, "SELECT 6 * 7"), "42");
}

TEST(DbxOptions, EverySSLModeOverTheClustersTLS) {
  REQUIRE_PG_CLUSTER();
  const std::string ca = PgEnv().certDir + "/ca.crt", other = PgEnv().certDir + "/other-ca.crt";
  const struct {
    const char* Mode;
    std::string Host;
    std::string CA;
    const char* Ssl;  // pg_stat_ssl.ssl, or null when the connect must fail
  } cases[] = {
      {"disable", "127.0.0.1", "", "false"},        {"allow", "127.0.0.1", "", "false"},
      {"prefer", "127.0.0.1", "", "true"},          {"require", "127.0.0.1", "", "true"},
      {"REQUIRE", "127.0.0.1", "", "true"},         {"verify-ca", "127.0.0.1", ca, "true"},
      {"verify-full", "127.0.0.1", ca, "true"},     {"verify-full", "localhost", ca, "true"},
      {"verify-ca", "127.0.0.1", other, nullptr},    // wrong CA
      {"verify-full", "127.0.0.1", other, nullptr},  // wrong CA
      {"verify-full", "127.1", ca, nullptr},         // the address, but not a name the certificate holds
  };
  for (const auto& c : cases) {
    Driver d(DbxLib());
    Connection conn(d);
    Options o = {
        {"HostName", c.Host + ":" + Port()}, {"Database", "kwtest"}, {"User_Name", "kw_trust"}, {"SSLMode", c.Mode}};
    if (!c.CA.empty()) o.emplace_back("SSLCACert", c.CA);
    const DBXResult rc = conn.Connect(o);
    const std::string label = std::string(c.Mode) + " " + c.Host + " " + c.CA;
    if (!c.Ssl) {
      EXPECT_NE(rc, DBXErrNone) << label;
      continue;
    }
    ASSERT_EQ(rc, DBXErrNone) << label << ": " << conn.LastMessage();
    EXPECT_EQ(OneValue(conn, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), c.Ssl) << label;
  }
  // A role that may only come over TLS.
  {
    Driver d(DbxLib());
    Connection conn(d);
    EXPECT_NE(conn.Connect(DbxConnOptions("kw_ssl", {{"SSLMode", "disable"}})), DBXErrNone);
    EXPECT_EQ(conn.Connect(DbxConnOptions("kw_ssl", {{"SSLMode", "require"}})), DBXErrNone) << conn.LastMessage();
  }
}

TEST(DbxOptions, IsolationAndSchema) {
  REQUIRE_PG_CLUSTER();
  PqOracle pq;
  const std::string schema = ProcessName("dbx_s");
  pq.Exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema + "; CREATE TABLE " + schema +
          ".sentinel (x int)");
  DbxSession s(
      DbxConnOptions("kw_trust", {{"VelmorPostgreSQL TransIsolation", "RepeatableRead"}, {"SchemaName", schema}}));
  DBXHandle tx = s.conn.Begin();
  EXPECT_EQ(OneValue(s.conn, "SHOW transaction_isolation"), "repeatable read");
  s.conn.Commit(tx);
  EXPECT_EQ(OneValue(s.conn, "SELECT current_schema()"), schema);
  EXPECT_EQ(s.conn.VendorProperty("SchemaName"), schema);
  // A schema name is a name, never SQL.
  s.conn.Connect({{"SchemaName", "x\"; DROP TABLE " + schema + ".sentinel; --"}});
  EXPECT_EQ(pq.Value("SELECT count(*) FROM pg_tables WHERE schemaname = '" + schema + "'"), "1");
  pq.Exec("DROP SCHEMA " + schema + " CASCADE");
}
