/*
 * Tests the VelmorPostgreSQL driver package: the host version table, the default driver properties
 * for each host, the typed property accessors, and how the package registers itself and undoes it.
 * Host finds a host entry by suffix, and Defaults builds the property list for a driver definition
 * on that host, with optional given properties. Property lists are compared as ordered vectors, so
 * both the order and the count of keys matter. The registration tests call DBXPackageInitialize
 * and DBXPackageFinalize in matched pairs, so each test leaves the registries as it found them.
 */
#include "Package/DBXVelmorPostgreSQL.h"

#include <gtest/gtest.h>

#include "Framework/DBXMetaDataWriter.h"
#include "Framework/DBXRegistry.h"
#include "Package/DBXVelmorPostgreSQLReadOnlyMetaData.h"
#include "Package/FenwrapPackage.h"

using namespace fenwrap;
using dbxfw::ToUtf8;

namespace {

// A linear search. An unknown suffix throws, so a mistyped suffix fails the test rather than
// reading some other host.
const THostVersion& Host(UStringView suffix) {
  for (auto& h : kHostVersions)
    if (h.Suffix == suffix) return h;
  throw std::runtime_error("no such host");
}

// given, when present, goes into the definition, so keys the caller supplied can be copied into
// the result.
std::vector<std::pair<UString, UString>> Defaults(const THostVersion& host, const TDBXProperties* given = nullptr) {
  TDBXDriverDef def{u"VelmorPostgreSQL", given, nullptr};
  return MakeDriverProperties(def, host)->Items();
}

}  // namespace

// Beyond checking the selected host, the table must be ordered by strictly increasing Framework
// value.
TEST(DBXVelmorPostgreSQL, TheBuildIsForHost230) {
  EXPECT_EQ(SelectedHost().Suffix, u"230");
  for (size_t i = 1; i < kHostVersions.size(); ++i)
    EXPECT_LT(kHostVersions[i - 1].Framework(), kHostVersions[i].Framework());
}

TEST(DBXVelmorPostgreSQL, TwentyThreeDefaultsInOrder) {
  std::vector<std::pair<UString, UString>> expected = {
      {u"DriverUnit", u"DBXVelmorPostgreSQL"},
      {u"DriverPackageLoader", u"TDBXDynalinkDriverLoader,DBXCommonDriver230.bpl"},
      {u"MetaDataPackageLoader", u"TDBXVelmorPostgreSQLMetaDataCommandFactory,Fenwrap230.bpl"},
      {u"ProductName", u"VelmorPostgreSQL"},
      {u"GetDriverFunc", u"getSQLDriverPostgreSQL"},
      {u"LibraryName", u"kelpwire.dll"},
      {u"LibraryNameOsx", u"libkelpwire.dylib"},
      {u"VendorLib", u""},
      {u"VendorLibOsx", u""},
      {u"HostName", u""},
      {u"Database", u""},
      {u"SchemaName", u""},
      {u"User_Name", u""},
      {u"Password", u""},
      {u"ErrorResourceFile", u""},
      {u"LocaleCode", u"0000"},
      {u"IsolationLevel", u"ReadCommitted"},
      {u"MaxBlobSize", u"-1"},
      {u"FetchAll", u"True"},
      {u"UseQuoteChar", u"False"},
      {u"UseUnicode", u"True"},
      {u"IPVersion", u"IPv4"},
      {u"UuidWithBraces", u"True"},
  };
  // Defaults and a driver built directly from a definition with no given properties must give the
  // same 23 pairs.
  EXPECT_EQ(Defaults(SelectedHost()), expected);
  // The driver the registry makes carries the same set.
  TDBXDriverDef def{u"VelmorPostgreSQL", nullptr, nullptr};
  TDBXVelmorPostgreSQLDriver driver(def);
  EXPECT_EQ(driver.DriverProperties().Items(), expected);
  EXPECT_EQ(driver.LoaderClass().ClassName, u"TDBXDynalinkDriverLoader");
}

TEST(DBXVelmorPostgreSQL, OtherBuildsDifferAsTheirHostSays) {
  for (UStringView suffix : {u"140", u"150", u"170", u"180", u"210", u"230", u"260"}) {
    auto items = Defaults(Host(suffix));
    UString s(suffix);
    auto value = [&](UStringView key) {
      for (auto& [k, v] : items)
        if (k == key) return std::optional<UString>(v);
      return std::optional<UString>();
    };
    // Package names end in the host suffix, for example DBXCommonDriver230.bpl for suffix "230".
    EXPECT_EQ(value(u"DriverPackageLoader"), u"TDBXDynalinkDriverLoader,DBXCommonDriver" + s + u".bpl");
    EXPECT_EQ(value(u"MetaDataPackageLoader"), u"TDBXVelmorPostgreSQLMetaDataCommandFactory,Fenwrap" + s + u".bpl");
    bool old = suffix == u"140" || suffix == u"150";
    EXPECT_EQ(value(u"LibraryNameOsx").has_value(), !old) << ToUtf8(suffix);
    EXPECT_EQ(value(u"VendorLibOsx").has_value(), !old) << ToUtf8(suffix);
    if (old) {
      ASSERT_EQ(items[1].first, u"DriverAssemblyLoader");
      ASSERT_EQ(items[2].first, u"MetaDataAssemblyLoader");
      UString n = suffix == u"140" ? u"14" : u"15";
      EXPECT_NE(items[1].second.find(u",Version=" + n + u".0.0.1,Culture=neutral,PublicKeyToken=5c1e2d4b6a7f8093"),
                UString::npos);
      EXPECT_EQ(items.size(), 23u);
    } else {
      EXPECT_EQ(items.size(), 23u);
    }
    // Only hosts 210, 230 and 260 register with SQLConnection.
    bool registers = suffix == u"210" || suffix == u"230" || suffix == u"260";
    EXPECT_EQ(RegistersWithSQLConnection(Host(suffix)), registers) << ToUtf8(suffix);
  }
}

// AutoUnloadDriver appears only when the given properties hold it. The lookup ignores case, since
// "autounloaddriver" comes out as AutoUnloadDriver. Host 140 never copies it.
TEST(DBXVelmorPostgreSQL, AutoUnloadDriverIsCopiedOnlyWhenPresent) {
  TDBXProperties without, with;
  without.SetValue(u"Other", u"1");
  with.SetValue(u"autounloaddriver", u"False");
  // The comma expression stores the value and then returns true.
  auto has = [](const std::vector<std::pair<UString, UString>>& items, UString& value) {
    for (auto& [k, v] : items)
      if (k == u"AutoUnloadDriver") return value = v, true;
    return false;
  };
  UString v;
  EXPECT_FALSE(has(Defaults(SelectedHost()), v));
  EXPECT_FALSE(has(Defaults(SelectedHost(), &without), v));
  ASSERT_TRUE(has(Defaults(SelectedHost(), &with), v));
  EXPECT_EQ(v, u"False");
  EXPECT_FALSE(has(Defaults(Host(u"140"), &with), v));
}

// Text that does not parse falls back to the default: MaxBlobSize "abc" or "" reads as -1, and
// FetchAll "yes" reads as True while "0" reads as False. The setters below write text back that
// GetValue returns.
TEST(DBXVelmorPostgreSQL, TypedPropertiesReadWithTheirDefaults) {
  TDBXVelmorPostgreSQLProperties p(nullptr);
  struct Case {
    const char16_t* key;
    const char16_t* text;
    std::function<UString(const TDBXVelmorPostgreSQLProperties&)> read;
    const char16_t* expected;
  } cases[] = {
      {u"MaxBlobSize", u"abc", [](auto& q) { return dbxfw::IntToStr(q.BlobSize()); }, u"-1"},
      {u"MaxBlobSize", u"", [](auto& q) { return dbxfw::IntToStr(q.BlobSize()); }, u"-1"},
      {u"MaxBlobSize", u"12", [](auto& q) { return dbxfw::IntToStr(q.BlobSize()); }, u"12"},
      {u"FetchAll", u"yes", [](auto& q) { return dbxfw::BoolToStr(q.FetchAll()); }, u"True"},
      {u"FetchAll", u"False", [](auto& q) { return dbxfw::BoolToStr(q.FetchAll()); }, u"False"},
      {u"FetchAll", u"0", [](auto& q) { return dbxfw::BoolToStr(q.FetchAll()); }, u"False"},
      {u"UseQuoteChar", u"x", [](auto& q) { return dbxfw::BoolToStr(q.UseQuoteChar()); }, u"False"},
      {u"UseQuoteChar", u"1", [](auto& q) { return dbxfw::BoolToStr(q.UseQuoteChar()); }, u"True"},
      {u"UseUnicode", u"?", [](auto& q) { return dbxfw::BoolToStr(q.UseUnicode()); }, u"True"},
      {u"UuidWithBraces", u"false", [](auto& q) { return dbxfw::BoolToStr(q.UuidWithBraces()); }, u"False"},
      {u"User_Name", u"bob", [](auto& q) { return q.UserName(); }, u"bob"},
      {u"Database", u"h/db", [](auto& q) { return q.DataBase(); }, u"h/db"},
  };
  // All cases share one properties object, and each SetValue replaces the text written before it.
  for (auto& c : cases) {
    p.SetValue(c.key, c.text);
    EXPECT_EQ(c.read(p), c.expected) << ToUtf8(c.key) << "=" << ToUtf8(c.text);
  }
  p.SetBlobSize(64);
  p.SetFetchAll(false);
  p.SetHostName(u"h");
  EXPECT_EQ(p.GetValue(u"MaxBlobSize"), u"64");
  EXPECT_EQ(p.GetValue(u"FetchAll"), u"False");
  EXPECT_EQ(p.GetValue(u"HostName"), u"h");
}

// Registration is counted. The second Initialize registers nothing new, and the first Finalize
// leaves everything registered. Only the last Finalize undoes the registrations, so the journal
// holds one registration pass and one undo pass.
TEST(DBXVelmorPostgreSQL, RegistrationRunsOnceAndIsUndoneInReverseByTheLastFinalisation) {
  size_t before = dbxfw::RegistrationJournal().size();
  DBXPackageInitialize();
  DBXPackageInitialize();
  EXPECT_TRUE(dbxfw::TDBXDriverRegistry::IsRegistered(u"VelmorPostgreSQL"));
  EXPECT_TRUE(dbxfw::TSQLConnectionDrivers::IsRegistered(u"VelmorPostgreSQL"));
  EXPECT_TRUE(dbxfw::TDBXMetaDataWriterFactory::IsRegistered(u"VelmorPostgreSQL"));
  EXPECT_TRUE(dbxfw::TClassRegistry::GetClassRegistry().HasClass(u"TDBXVelmorPostgreSQLMetaDataCommandFactory"));
  DBXPackageFinalize();
  EXPECT_TRUE(dbxfw::TDBXDriverRegistry::IsRegistered(u"VelmorPostgreSQL"));
  DBXPackageFinalize();
  EXPECT_FALSE(dbxfw::TDBXDriverRegistry::IsRegistered(u"VelmorPostgreSQL"));
  EXPECT_FALSE(dbxfw::TDBXMetaDataWriterFactory::IsRegistered(u"VelmorPostgreSQL"));
  EXPECT_FALSE(dbxfw::TClassRegistry::GetClassRegistry().HasClass(u"TDBXVelmorPostgreSQLMetaDataCommandFactory"));
  auto journal = dbxfw::RegistrationJournal();
  // Entries written before this test are skipped, so earlier tests do not disturb the comparison.
  std::vector<UString> mine(journal.begin() + static_cast<ptrdiff_t>(before), journal.end());
  EXPECT_EQ(mine, (std::vector<UString>{
                      u"RegisterClass TDBXVelmorPostgreSQLMetaDataCommandFactory",
                      u"RegisterWriter VelmorPostgreSQL",
                      u"RegisterDriverClass VelmorPostgreSQL",
                      u"RegisterSQLConnectionDriver VelmorPostgreSQL",
                      u"UnloadDriver VelmorPostgreSQL",
                      u"UnRegisterWriter VelmorPostgreSQL",
                      u"UnregisterClass TDBXVelmorPostgreSQLMetaDataCommandFactory",
                  }));
  // Loaded again after the last unload, it registers again.
  DBXPackageInitialize();
  EXPECT_TRUE(dbxfw::TDBXDriverRegistry::IsRegistered(u"VelmorPostgreSQL"));
  DBXPackageFinalize();
}

TEST(DBXVelmorPostgreSQL, TheRegisteredFactoryMakesThePostgreSQLReader) {
  DBXPackageInitialize();
  // The loader string from the defaults is enough to find the registered factory, which makes the
  // PostgreSQL reader.
  auto reader = dbxfw::CreateMetaDataReaderFor(u"TDBXVelmorPostgreSQLMetaDataCommandFactory,Fenwrap230.bpl", nullptr);
  EXPECT_EQ(reader->GetProductName(), u"VelmorPostgreSQL");
  auto& driver = dbxfw::TDBXDriverRegistry::GetDriver(u"VelmorPostgreSQL");
  // The driver class in the registry is the package's own driver type.
  EXPECT_NE(dynamic_cast<TDBXVelmorPostgreSQLDriver*>(&driver), nullptr);
  DBXPackageFinalize();
}
