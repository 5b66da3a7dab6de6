/*
 * Exercises the process-wide registries: driver classes by name, the class registry, the list of
 * connection driver names, and the metadata writer factory, plus library file name resolution.
 * Lookups shown here ignore case. A driver is built on its first GetDriver and destroyed by
 * UnloadDriver, and registering and unloading are recorded in RegistrationJournal. The registries
 * are shared, so each test removes what it registers.
 */
#include "Framework/DBXRegistry.h"

#include <gtest/gtest.h>

#include "Framework/DBXMetaDataWriter.h"

using namespace dbxfw;

namespace {

// Counts live TestDrivers, so the test can see that UnloadDriver destroys the instance.
int g_driversAlive = 0;

class TestDriver : public TDBXDriver {
public:
  explicit TestDriver(const TDBXDriverDef& def) : TDBXDriver(def) {
    ++g_driversAlive;
    auto p = std::make_unique<TDBXProperties>();
    // Records X from the properties given to the first GetDriver, or "none" without them.
    p->SetValue(u"Seen", def.DriverProperties ? def.DriverProperties->GetValue(u"X") : u"none");
    InitDriverProperties(std::move(p));
  }
  ~TestDriver() override { --g_driversAlive; }
  static std::unique_ptr<TDBXDriver> Create(const TDBXDriverDef& def) { return std::make_unique<TestDriver>(def); }
};

class TestObject : public TDBXObject {};
std::unique_ptr<TDBXObject> NewTestObject() { return std::make_unique<TestObject>(); }

}  // namespace

TEST(DBXRegistry, DriverIsMadeOnceAndUnloadFreesIt) {
  TDBXDriverRegistry::RegisterDriverClass(u"TestDrv", TestDriver::Create);
  EXPECT_TRUE(TDBXDriverRegistry::IsRegistered(u"testdrv"));
  TDBXProperties props;
  props.SetValue(u"X", u"given");
  TDBXDriver& d = TDBXDriverRegistry::GetDriver(u"TestDrv", &props);
  // A second lookup in another case returns the same object, and the live count stays 1, so no
  // second driver is built.
  EXPECT_EQ(&d, &TDBXDriverRegistry::GetDriver(u"TESTDRV"));
  EXPECT_EQ(d.DriverName(), u"TestDrv");
  EXPECT_EQ(d.DriverProperties().GetValue(u"Seen"), u"given");
  EXPECT_EQ(g_driversAlive, 1);
  TDBXDriverRegistry::UnloadDriver(u"TestDrv");
  EXPECT_EQ(g_driversAlive, 0);
  EXPECT_FALSE(TDBXDriverRegistry::IsRegistered(u"TestDrv"));
  EXPECT_THROW(TDBXDriverRegistry::GetDriver(u"TestDrv"), TDBXError);
  auto journal = RegistrationJournal();
  ASSERT_GE(journal.size(), 2u);
  // The last two entries are this test's register and unload, so nothing between them wrote to the
  // journal.
  EXPECT_EQ(journal[journal.size() - 2], u"RegisterDriverClass TestDrv");
  EXPECT_EQ(journal.back(), u"UnloadDriver TestDrv");
}

TEST(DBXRegistry, ClassRegistryRefusesDuplicatesAndUnknownNames) {
  auto& r = TClassRegistry::GetClassRegistry();
  r.RegisterClass(u"TTestObject", NewTestObject);
  // A duplicate name throws instead of replacing the class.
  EXPECT_THROW(r.RegisterClass(u"TTestObject", NewTestObject), TDBXError);
  EXPECT_NE(dynamic_cast<TestObject*>(r.CreateInstance(u"TTestObject").get()), nullptr);
  r.UnregisterClass(u"TTestObject");
  EXPECT_FALSE(r.HasClass(u"TTestObject"));
  EXPECT_THROW(r.CreateInstance(u"TTestObject"), TDBXError);
}

TEST(DBXRegistry, SqlConnectionDriverList) {
  TSQLConnectionDrivers::RegisterDriver(u"TestDrv");
  TSQLConnectionDrivers::RegisterDriver(u"TESTDRV");
  EXPECT_TRUE(TSQLConnectionDrivers::IsRegistered(u"testdrv"));
  // After registering under two spellings, one unregister clears the name.
  TSQLConnectionDrivers::UnregisterDriver(u"TestDrv");
  EXPECT_FALSE(TSQLConnectionDrivers::IsRegistered(u"TestDrv"));
}

TEST(DBXRegistry, WriterFactoryGivesAnOpenedWriterWithItsContext) {
  // Static so that the local struct W can count its Open calls.
  static int opened = 0;
  struct W : TDBXBaseMetaDataWriter {
    void Open() override { ++opened; }
  };
  auto create = []() -> std::unique_ptr<TDBXBaseMetaDataWriter> { return std::make_unique<W>(); };
  TDBXMetaDataWriterFactory::RegisterWriter(u"TestDrv", create);
  // CreateWriter calls Open before returning the writer, and accepts a null context.
  auto w = TDBXMetaDataWriterFactory::CreateWriter(u"testdrv", nullptr);
  EXPECT_EQ(opened, 1);
  TDBXMetaDataWriterFactory::UnRegisterWriter(u"TestDrv", create);
  EXPECT_FALSE(TDBXMetaDataWriterFactory::IsRegistered(u"TestDrv"));
  EXPECT_THROW(TDBXMetaDataWriterFactory::CreateWriter(u"TestDrv", nullptr), TDBXError);
}

TEST(DBXDriver, LibraryNamesResolveInAKnownFolderOrByAbsolutePath) {
  struct Case {
    const char16_t* name;
    const char16_t* folder;
    const char16_t* expected;
  } cases[] = {
      {u"kelpwire.dll", u"/opt/drv", u"/opt/drv/libkelpwire.so"},
      {u"libkelpwire.dylib", u"/opt/drv/", u"/opt/drv/libkelpwire.so"},
      {u"libkelpwire.so", u"/opt/drv", u"/opt/drv/libkelpwire.so"},
      {u"/abs/path/libx.so", u"/opt/drv", u"/abs/path/libx.so"},
      {u"sub/libx.so", u"/opt/drv", u""},
      {u"../libx.so", u"/opt/drv", u""},
      {u"kelpwire.dll", u"relative", u""},
      {u"", u"/opt/drv", u""},
  };
  // A ".dll" or ".dylib" name, with or without "lib", becomes lib<name>.so in the folder, and a
  // trailing slash is not doubled. An absolute name is kept. A name with directory parts, a
  // relative folder or an empty name gives "".
  for (auto& c : cases) EXPECT_EQ(LibraryFileName(c.name, c.folder), c.expected) << ToUtf8(c.name);
}
