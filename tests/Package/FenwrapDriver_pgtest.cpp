// End to end: the host loads the package and, through the framework layer,
// the driver library; the package's properties reach the driver, its catalog
// texts and its DDL run through the driver against the test cluster.
// Skipped while the driver library does not export the DBX* interface.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "CatalogFixture.h"
#include "Framework/DBXDynalink.h"
#include "Framework/DBXMetaDataWriter.h"
#include "Framework/DBXPackageLoader.h"
#include "Framework/DBXRegistry.h"

using namespace dbxfw;

namespace {

// Every export of the public header, the PostgreSQL driver's entry included.
bool DriverExportsTheInterface() {
  void* h = dlopen(KW_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  bool ok = h != nullptr;
#define DBXFW_TEST_HAS_EXPORT(name) ok = ok && dlsym(h, #name) != nullptr;
  KELPWIRE_DBX_EXPORTS(DBXFW_TEST_HAS_EXPORT)
#undef DBXFW_TEST_HAS_EXPORT
  if (h) dlclose(h);
  return ok;
}

std::vector<UString> Lines(const TDBXTable& t, std::initializer_list<size_t> columns) {
  std::vector<UString> lines;
  for (auto& r : t.Rows()) {
    UString line;
    bool first = true;
    for (size_t c : columns) {
      line += (first ? u"" : u"|") + (r.Value(c).IsNull() ? UString(u"<null>") : r.Value(c).AsString());
      first = false;
    }
    lines.push_back(line);
  }
  return lines;
}

struct DriverPg : ::testing::Test {
  std::unique_ptr<TDBXPackage> package;
  std::unique_ptr<TDBXDynalinkConnection> connection;
  std::unique_ptr<TDBXDynalinkProviderContext> context;
  std::unique_ptr<fwtest::CatalogFixture> fx;
  std::string schema = "fwa_" + std::to_string(getpid());

  void SetUp() override {
    REQUIRE_PG_CLUSTER();
    if (!DriverExportsTheInterface()) GTEST_SKIP() << "the driver library does not export the DBX* interface yet";
    package = TDBXPackage::Load(ToUtf16(FENWRAP_LIBRARY_PATH));
    TDBXProperties p;
    p.SetValue(u"LibraryName", ToUtf16(KW_LIBRARY_PATH));
    p.SetValue(u"HostName", ToUtf16(kwtest::PgEnv().host + ":" + std::to_string(kwtest::PgEnv().port)));
    p.SetValue(u"Database", u"kwtest");
    p.SetValue(u"User_Name", u"kw_trust");
    p.SetValue(u"SchemaName", ToUtf16(schema));
    connection = OpenConnection(u"VelmorPostgreSQL", p);
    context = std::make_unique<TDBXDynalinkProviderContext>(*connection);
  }
  void TearDown() override {
    if (fx) {
      context->ExecuteStatement(u"DROP SCHEMA " + fx->UA() + u" CASCADE");
      context->ExecuteStatement(u"DROP SCHEMA \"" + fx->UB() + u"\" CASCADE");
    }
    context.reset();
    connection.reset();
    package.reset();
  }
  void MakeFixture() {
    fx = std::make_unique<fwtest::CatalogFixture>(
        [&](const std::string& sql) { context->ExecuteStatement(ToUtf16(sql)); });
  }
  std::vector<UString> Rows(UStringView sql) { return Lines(*context->ExecuteQuery(sql, {}, {}), {0}); }
};

}  // namespace

TEST_F(DriverPg, ThePackagesPropertiesReachTheDriver) {
  std::vector<int64_t> types;
  auto t = connection->Execute(u"SELECT CAST(1.5 AS real), CAST(2 AS bigint)", {}, {}, &types);
  // real is read as a double (the provider widens float4), so it is a Double
  // (7); bigint is a FmtBcd (25).
  EXPECT_EQ(types, (std::vector<int64_t>{DBXTypeDouble, DBXTypeFmtBcd}));
  EXPECT_EQ(Lines(*t, {0, 1}), (std::vector<UString>{u"1.5|2"}));
  EXPECT_EQ(connection->GetVendorProperty(u"UseUnicode"), u"True");
  EXPECT_EQ(connection->GetVendorProperty(u"UseQuoteChar"), u"False");
  EXPECT_EQ(connection->GetVendorProperty(u"SchemaName"), ToUtf16(schema));
  EXPECT_EQ(context->GetVersion().substr(0, 3), u"15.");
}

TEST_F(DriverPg, TheCatalogReadsThroughTheDriver) {
  MakeFixture();
  auto& driver = TDBXDriverRegistry::GetDriver(u"VelmorPostgreSQL");
  auto reader = CreateMetaDataReaderFor(driver.DriverProperties().GetValue(u"MetaDataPackageLoader"), context.get());
  TDBXValue a(fx->UA()), none;
  EXPECT_EQ(Lines(*reader->FetchTables(none, a, none, {}), {2, 3}),
            (std::vector<UString>{u"child|TABLE", u"parent|TABLE", u"v|VIEW"}));
  EXPECT_EQ(Lines(*reader->FetchColumns(none, a, UString(u"child")), {3, 4, 5, 6, 9}),
            (std::vector<UString>{u"id|integer|<null>|<null>|0", u"pa|integer|<null>|<null>|1",
                                  u"pb|integer|<null>|<null>|1", u"note|varchar|20|<null>|0", u"amount|numeric|10|2|1",
                                  u"parent_id|integer|<null>|<null>|1", u"code|varchar|10|<null>|1"}));
  EXPECT_EQ(Lines(*reader->FetchIndexColumns(none, a, UString(u"child"), UString(u"child_desc")), {4, 6}),
            (std::vector<UString>{u"note|0", u"pa|1"}));
  EXPECT_EQ(
      Lines(*reader->FetchForeignKeyColumns(none, a, UString(u"child"), UString(u"child_fk"), none, none, none, none),
            {4, 9, 10}),
      (std::vector<UString>{u"pa|a|1", u"pb|b|2"}));
  EXPECT_EQ(Lines(*reader->FetchProcedureParameters(none, a, UString(u"f_tab")), {3, 4}),
            (std::vector<UString>{u"x|IN", u"r1|OUT", u"r2|OUT"}));
  EXPECT_EQ(Lines(*reader->FetchViews(none, a, none), {3}),
            Rows(u"SELECT pg_get_viewdef(CAST(" + fx->LitA() + u" || '.v' AS regclass))"));
}

TEST_F(DriverPg, DdlRunsThroughTheDriverAndKeepsEveryDefinition) {
  MakeFixture();
  UString defs =
      u"SELECT c.relname || '|' || pg_get_indexdef(i.indexrelid) FROM pg_index i JOIN pg_class c ON "
      u"c.oid = i.indexrelid WHERE c.relnamespace = CAST(" +
      fx->LitA() +
      u" AS regnamespace) UNION ALL SELECT conname || '|' || pg_get_constraintdef(oid) FROM "
      u"pg_constraint WHERE connamespace = CAST(" +
      fx->LitA() + u" AS regnamespace) ORDER BY 1";
  auto before = Rows(defs);
  auto writer = TDBXMetaDataWriterFactory::CreateWriter(u"VelmorPostgreSQL", context.get());
  TDBXRow table;
  table.Values = {TDBXValue(), fx->UA(), UString(u"child")};
  table.Original = table.Values;
  auto columns = writer->MetaDataReader()->FetchColumns(TDBXValue(), fx->UA(), UString(u"child"));
  for (auto& r : columns->Rows())
    if (r.Value(TDBXColumnsIndex::ColumnName).AsString() == u"pa") {
      r.Values[TDBXColumnsIndex::ColumnName] = UString(u"Pa New");
      r.State = TDBXRowState::Modified;
    }
  columns->InsertRow({TDBXValue(), fx->UA(), UString(u"child"), UString(u"extra"), UString(u"integer"), TDBXValue(),
                      TDBXValue(), 99, UString(u"5"), 0, 0});
  UString script;
  writer->MakeSqlAlter(script, u"Tables", table, columns.get());
  ExecuteScript(*context, script);
  std::vector<UString> expected;
  for (auto& d : before) expected.push_back(fwtest::ReplaceWord(d, u"pa", u"\"Pa New\""));
  std::sort(expected.begin(), expected.end());
  auto after = Rows(defs);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, expected) << ToUtf8(script);
  EXPECT_EQ(Rows(u"SELECT count(*) FROM " + fx->UA() + u".child WHERE extra = 5"), (std::vector<UString>{u"2"}));
}
