/*
 * Provides the package's entry points, which run every module's initialization or finalization
 * hook from one table. One mutex stops a load and an unload from interleaving their hooks.
 */
#include "Package/FenwrapPackage.h"

#include <mutex>

#include "Package/DBXVelmorPostgreSQL.h"
#include "Package/DBXVelmorPostgreSQLBaseMetaDataWriter.h"
#include "Package/DBXVelmorPostgreSQLMetaData.h"
#include "Package/DBXVelmorPostgreSQLMetaDataReader.h"
#include "Package/DBXVelmorPostgreSQLMetaDataWriter.h"
#include "Package/DBXVelmorPostgreSQLReadOnlyMetaData.h"

namespace {

struct Module {
  void (*Initialization)();
  void (*Finalization)();
};

// Row order matters: initialization runs from the first row down and finalization from the last
// row up, so each module is torn down before any module that was set up ahead of it.
constexpr Module kModules[] = {
    {fenwrap::DBXVelmorPostgreSQLMetaDataReaderInitialization, fenwrap::DBXVelmorPostgreSQLMetaDataReaderFinalization},
    {fenwrap::DBXVelmorPostgreSQLReadOnlyMetaDataInitialization,
     fenwrap::DBXVelmorPostgreSQLReadOnlyMetaDataFinalization},
    {fenwrap::DBXVelmorPostgreSQLBaseMetaDataWriterInitialization,
     fenwrap::DBXVelmorPostgreSQLBaseMetaDataWriterFinalization},
    {fenwrap::DBXVelmorPostgreSQLMetaDataWriterInitialization, fenwrap::DBXVelmorPostgreSQLMetaDataWriterFinalization},
    {fenwrap::DBXVelmorPostgreSQLMetaDataInitialization, fenwrap::DBXVelmorPostgreSQLMetaDataFinalization},
    {fenwrap::DBXVelmorPostgreSQLInitialization, fenwrap::DBXVelmorPostgreSQLFinalization},
};

std::mutex g_lock;

}  // namespace

extern "C" void DBXPackageInitialize() {
  std::lock_guard g(g_lock);
  // A hook that throws ends the loop, and the modules after it stay uninitialized; the lock is
  // still released.
  for (auto& m : kModules) m.Initialization();
}

extern "C" void DBXPackageFinalize() {
  std::lock_guard g(g_lock);
  for (auto it = std::rbegin(kModules); it != std::rend(kModules); ++it) it->Finalization();
}
