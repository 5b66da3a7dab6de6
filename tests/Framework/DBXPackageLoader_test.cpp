// The host's view: the package is loaded by path (this test does not link
// it), its registrations land in the framework layer the host shares with
// it, and the last unload takes them away.
#include "Framework/DBXPackageLoader.h"

#include <gtest/gtest.h>

#include "Framework/DBXMetaDataWriter.h"
#include "Framework/DBXRegistry.h"

using namespace dbxfw;

TEST(DBXPackageLoader, LoadingTwiceRegistersOnceAndTheLastUnloadUnregisters) {
  size_t before = RegistrationJournal().size();
  auto first = TDBXPackage::Load(ToUtf16(FENWRAP_LIBRARY_PATH));
  auto second = TDBXPackage::Load(ToUtf16(FENWRAP_LIBRARY_PATH));
  EXPECT_TRUE(TDBXDriverRegistry::IsRegistered(u"VelmorPostgreSQL"));
  EXPECT_TRUE(TDBXMetaDataWriterFactory::IsRegistered(u"VelmorPostgreSQL"));
  auto& driver = TDBXDriverRegistry::GetDriver(u"VelmorPostgreSQL");
  EXPECT_EQ(driver.DriverProperties().GetValue(u"GetDriverFunc"), u"getSQLDriverPostgreSQL");
  auto reader = CreateMetaDataReaderFor(driver.DriverProperties().GetValue(u"MetaDataPackageLoader"), nullptr);
  EXPECT_EQ(reader->GetProductName(), u"VelmorPostgreSQL");
  reader.reset();
  EXPECT_EQ(RegistrationJournal().size(), before + 4);

  first->Unload();
  EXPECT_TRUE(TDBXDriverRegistry::IsRegistered(u"VelmorPostgreSQL"));
  second.reset();
  EXPECT_FALSE(TDBXDriverRegistry::IsRegistered(u"VelmorPostgreSQL"));
  EXPECT_FALSE(TDBXMetaDataWriterFactory::IsRegistered(u"VelmorPostgreSQL"));
  EXPECT_FALSE(TClassRegistry::GetClassRegistry().HasClass(u"TDBXVelmorPostgreSQLMetaDataCommandFactory"));
  EXPECT_EQ(RegistrationJournal().size(), before + 7);
}

TEST(DBXPackageLoader, RefusesRelativePathsAndLibrariesThatAreNoPackage) {
  EXPECT_THROW(TDBXPackage::Load(u"some/dir/libFenwrap230.so"), TDBXError);
  EXPECT_THROW(TDBXPackage::Load(u"/nonexistent/libFenwrap230.so"), TDBXError);
  EXPECT_THROW(TDBXPackage::Load(u"/lib/x86_64-linux-gnu/libm.so.6"), TDBXError);
}
