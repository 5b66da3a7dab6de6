// The framework's client of the flat interface, against a stand-in driver
// library (tests/Framework/fakedriver).
#include "Framework/DBXDynalink.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "Framework/DBXRegistry.h"

using namespace dbxfw;

namespace {

// The stand-in's call log. The test keeps the library open, so that the log
// outlives the framework's last reference.
std::string FakeLog() {
  // The handle is static, so the library is opened once and never closed. If dlopen or dlsym
  // fails, the log reads as empty, and the finds below fail instead of crashing.
  static void* h = dlopen(FAKE_DBX_DRIVER_PATH, RTLD_NOW);
  auto log = h ? reinterpret_cast<const char* (*)()>(dlsym(h, "FakeDbxLog")) : nullptr;
  return log ? log() : "";
}

TDBXProperties FakeProperties() {
  TDBXProperties p;
  p.SetValue(u"GetDriverFunc", u"getSQLDriverPostgreSQL");
  p.SetValue(u"LibraryName", ToUtf16(FAKE_DBX_DRIVER_PATH));
  p.SetValue(u"HostName", u"h1");
  p.SetValue(u"SchemaName", u"s1");
  return p;
}

class FakeDriver : public TDBXDynalinkDriverNative {
public:
  explicit FakeDriver(const TDBXDriverDef& def)
      : TDBXDynalinkDriverNative(def, TDBXDynalinkDriverLoader(), std::make_unique<TDBXProperties>(FakeProperties())) {}
  static std::unique_ptr<TDBXDriver> Create(const TDBXDriverDef& def) { return std::make_unique<FakeDriver>(def); }
};

}  // namespace

TEST(DBXDynalink, LoadsByAbsolutePathAndClosesTheDriverOnce) {
  // Opens the library ahead of the framework, so the log stays readable after the framework lets
  // go.
  FakeLog();
  auto driver = TDBXDynalinkDriver::Load(FakeProperties());
  EXPECT_NE(FakeLog().find("GetDriver 4\n"), std::string::npos);
  driver.reset();
  EXPECT_NE(FakeLog().find("CloseDriver 0\n"), std::string::npos);

  // An entry name the library does not export fails with DBXErrNotSupported. A relative path, or a
  // library without the entry point, also throws.
  TDBXProperties wrongEntry = FakeProperties();
  wrongEntry.SetValue(u"GetDriverFunc", u"getSQLDriverOther");
  try {
    TDBXDynalinkDriver::Load(wrongEntry);
    FAIL() << "loaded";
  } catch (const TDBXError& e) {
    EXPECT_EQ(e.ErrorCode(), DBXErrNotSupported);
  }
  TDBXProperties relative = FakeProperties();
  relative.SetValue(u"LibraryName", u"lib/libfake.so");
  EXPECT_THROW(TDBXDynalinkDriver::Load(relative), TDBXError);
  TDBXProperties notADriver = FakeProperties();
  notADriver.SetValue(u"LibraryName", u"/lib/x86_64-linux-gnu/libm.so.6");
  EXPECT_THROW(TDBXDynalinkDriver::Load(notADriver), TDBXError);
}

TEST(DBXDynalink, QueriesBindParametersByNameAndReadEveryColumnKind) {
  auto driver = TDBXDynalinkDriver::Load(FakeProperties());
  auto connection = driver->Connect(FakeProperties());
  EXPECT_EQ(connection->GetVendorProperty(u"SchemaName"), u"s1");
  EXPECT_EQ(connection->GetVendorProperty(u"Missing"), u"");
  TDBXDynalinkProviderContext context(*connection);
  EXPECT_EQ(context.GetVersion(), u"15.04.0000");

  // B is bound to null and A to "x". The markers :A, :B and :a give "x|<null>|x", so names match
  // ignoring case and in text order. The ':X' inside a string literal is no marker.
  auto t = context.ExecuteQuery(u"SELECT :A, ':X', :B, :a", {u"B", u"A"}, {TDBXValue(), TDBXValue(UString(u"x"))});
  ASSERT_EQ(t->RowCount(), 1u);
  EXPECT_EQ(t->ColumnNames()[0], u"sql");
  auto& row = t->Rows()[0];
  EXPECT_EQ(row.Value(0).AsString(), u"SELECT :A, ':X', :B, :a");
  // One parameter per marker, in text order.
  EXPECT_EQ(row.Value(1).AsInt64(), 3);
  EXPECT_EQ(row.Value(2).AsString(), u"x|<null>|x");
  // Columns 3 to 9 cover each kind: small and 2^40 integers, decimal text, a boolean read as 1,
  // null, UTF-8 text, and an empty string that is not null.
  EXPECT_EQ(row.Value(3).AsInt64(), -7);
  EXPECT_EQ(row.Value(4).AsInt64(), int64_t{1} << 40);
  EXPECT_EQ(row.Value(5).AsString(), u"-1234.56");
  EXPECT_EQ(row.Value(6).AsInt64(), 1);
  EXPECT_TRUE(row.Value(7).IsNull());
  EXPECT_EQ(row.Value(8).AsString(), u"caf\u00e9");
  EXPECT_FALSE(row.Value(9).IsNull());
  EXPECT_EQ(row.Value(9).AsString(), u"");

  // A statement with no result set gives an empty table rather than an error.
  EXPECT_EQ(context.ExecuteQuery(u"UPDATE t SET x = 1", {}, {})->RowCount(), 0u);
  try {
    context.ExecuteStatement(u"FAIL now");
    FAIL() << "no failure";
  } catch (const TDBXError& e) {
    EXPECT_EQ(e.Message(), u"ERROR: it failed as asked");
    EXPECT_EQ(e.ErrorCode(), DBXErrDriverException);
  }
}

TEST(DBXDynalink, ScriptsRunInADriverTransaction) {
  auto driver = TDBXDynalinkDriver::Load(FakeProperties());
  auto connection = driver->Connect(FakeProperties());
  TDBXDynalinkProviderContext context(*connection);
  // The empty statement between the ";" lines is never executed: the log shows only two Executes
  // between Begin and Commit.
  ExecuteScript(context, u"CREATE one;\n;\nCREATE two;\n");
  EXPECT_NE(FakeLog().find("Begin\nExecute CREATE one\nExecute CREATE two\nCommit\n"), std::string::npos);
  // The failing statement stops the script, so "CREATE four" never runs. The transaction is rolled
  // back and left closed.
  EXPECT_THROW(ExecuteScript(context, u"CREATE three;\nFAIL;\nCREATE four;\n"), TDBXError);
  EXPECT_NE(FakeLog().find("Begin\nExecute CREATE three\nExecute FAIL\nRollback\n"), std::string::npos);
  EXPECT_FALSE(connection->InTransaction());
}

TEST(DBXDynalink, ALoginFailureCarriesTheDriversResultAndMessage) {
  auto driver = TDBXDynalinkDriver::Load(FakeProperties());
  TDBXProperties p = FakeProperties();
  p.SetValue(u"Password", u"wrong");
  try {
    driver->Connect(p);
    FAIL() << "connected";
  } catch (const TDBXError& e) {
    EXPECT_EQ(e.ErrorCode(), DBXErrInvalidUserOrPassword);
    EXPECT_EQ(e.Message(), u"password authentication failed");
  }
}

TEST(DBXDynalink, ConnectionsByDriverNameOutliveTheDriversUnload) {
  FakeLog();
  TDBXDriverRegistry::RegisterDriverClass(u"FakeDbx", FakeDriver::Create);
  TDBXProperties connection;
  connection.SetValue(u"HostName", u"h2");
  // Only HostName is given here. SchemaName s1 below comes from the driver properties that
  // FakeDriver supplies.
  auto c = OpenConnection(u"FakeDbx", connection);
  EXPECT_NE(FakeLog().find("Connect h2\n"), std::string::npos);
  EXPECT_EQ(c->GetVendorProperty(u"SchemaName"), u"s1");
  // After the unload, the open connection still executes. The driver closes only when the
  // connection goes (at c.reset()), and the name can no longer be opened.
  TDBXDriverRegistry::UnloadDriver(u"FakeDbx");
  EXPECT_EQ(c->Execute(u"SELECT 1")->RowCount(), 1u);
  c.reset();
  EXPECT_NE(FakeLog().find("CloseDriver 0\n"), std::string::npos);
  EXPECT_THROW(OpenConnection(u"FakeDbx", connection), TDBXError);
}
