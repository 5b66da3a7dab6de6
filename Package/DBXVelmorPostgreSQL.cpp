/*
 * Builds and registers the driver for the framework host chosen at build time. A constant
 * expression picks the host row from kHostVersions by FENWRAP_HOST_SUFFIX. The row's numeric
 * suffix decides which property entries a new driver starts with, when its base class receives
 * them, and whether the driver also registers with the SQL-connection component. Initialization
 * and finalization are counted, so only the outermost pair registers and unloads.
 */
#include "Package/DBXVelmorPostgreSQL.h"

#include "Framework/DBXRegistry.h"

#ifndef FENWRAP_HOST_SUFFIX
#define FENWRAP_HOST_SUFFIX u"230"
#endif

namespace fenwrap {

namespace {

// Runs at compile time; a suffix found in no row gives the table size, which the static_assert
// below turns into a build error.
constexpr size_t SelectedRow() {
  for (size_t i = 0; i < kHostVersions.size(); ++i)
    if (kHostVersions[i].Suffix == UStringView(FENWRAP_HOST_SUFFIX)) return i;
  return kHostVersions.size();
}
constexpr size_t kSelectedRow = SelectedRow();
static_assert(kSelectedRow < kHostVersions.size(), "FENWRAP_HOST_SUFFIX names no host of the version table");

// Module counter: decremented at initialisation, incremented at
// finalisation; the first initialisation and the matching last
// finalisation do the work.
int g_moduleCounter = 0;

}  // namespace

// Reads the suffix as a decimal integer, so "230" gives 230; a suffix that does not read as one
// gives 0.
int32_t THostVersion::Framework() const { return dbxfw::StrToIntDef(Suffix, 0); }

const THostVersion& SelectedHost() { return kHostVersions[kSelectedRow]; }

bool RegistersWithSQLConnection(const THostVersion& host) { return host.Framework() >= 210; }

std::unique_ptr<TDBXVelmorPostgreSQLProperties> MakeDriverProperties(const TDBXDriverDef& def,
                                                                     const THostVersion& host) {
  auto p = std::make_unique<TDBXVelmorPostgreSQLProperties>(def.Context);
  UString suffix(host.Suffix);
  // Hosts up to 150 also get the two assembly-loader entries and no LibraryNameOsx or VendorLibOsx
  // entries.
  bool assemblyLoaders = host.Framework() <= 150;
  p->SetValue(u"DriverUnit", u"DBXVelmorPostgreSQL");
  if (assemblyLoaders) {
    UString version = dbxfw::IntToStr(host.Number) + u".0.0.1";
    p->SetValue(u"DriverAssemblyLoader",
                u"Velmor.Quillet.DriverLoader.TCRDynalinkDriverLoader,Velmor.Quillet.DriverLoader,Version=" + version +
                    u",Culture=neutral,PublicKeyToken=5c1e2d4b6a7f8093");
    p->SetValue(u"MetaDataAssemblyLoader",
                u"Velmor.Quillet.DriverLoader.TDBXVelmorPostgreSQLMetaDataCommandFactory,Velmor.Quillet.DriverLoader,"
                u"Version=" +
                    version + u",Culture=neutral,PublicKeyToken=5c1e2d4b6a7f8093");
  }
  p->SetValue(u"DriverPackageLoader", u"TDBXDynalinkDriverLoader,DBXCommonDriver" + suffix + u".bpl");
  p->SetValue(u"MetaDataPackageLoader", u"TDBXVelmorPostgreSQLMetaDataCommandFactory,Fenwrap" + suffix + u".bpl");
  p->SetValue(u"ProductName", kDriverName);
  p->SetValue(u"GetDriverFunc", u"getSQLDriverPostgreSQL");
  p->SetValue(u"LibraryName", u"kelpwire.dll");
  if (!assemblyLoaders) p->SetValue(u"LibraryNameOsx", u"libkelpwire.dylib");
  p->SetValue(u"VendorLib", u"");
  if (!assemblyLoaders) p->SetValue(u"VendorLibOsx", u"");
  for (UStringView key : {u"HostName", u"Database", u"SchemaName", u"User_Name", u"Password", u"ErrorResourceFile"})
    p->SetValue(key, u"");
  p->SetValue(u"LocaleCode", u"0000");
  p->SetValue(u"IsolationLevel", u"ReadCommitted");
  p->SetValue(u"MaxBlobSize", u"-1");
  p->SetValue(u"FetchAll", u"True");
  p->SetValue(u"UseQuoteChar", u"False");
  p->SetValue(u"UseUnicode", u"True");
  p->SetValue(u"IPVersion", u"IPv4");
  p->SetValue(u"UuidWithBraces", u"True");
  // Only AutoUnloadDriver is taken from the definition's own properties, and only for hosts past
  // 140 when that key is present.
  if (host.Framework() > 140 && def.DriverProperties && def.DriverProperties->ContainsKey(u"AutoUnloadDriver"))
    p->SetValue(u"AutoUnloadDriver", def.DriverProperties->GetValue(u"AutoUnloadDriver"));
  return p;
}

// The 140 host builds the base first and hands the properties over after.
TDBXVelmorPostgreSQLDriver::TDBXVelmorPostgreSQLDriver(const TDBXDriverDef& def)
    : TDBXDynalinkDriverNative(def, GetDriverLoaderClass(),
                               SelectedHost().Framework() > 140 ? MakeDriverProperties(def, SelectedHost()) : nullptr) {
  if (SelectedHost().Framework() <= 140) InitDriverProperties(MakeDriverProperties(def, SelectedHost()));
}

const dbxfw::TDBXDriverLoaderClass& TDBXVelmorPostgreSQLDriver::GetDriverLoaderClass() {
  return dbxfw::TDBXDynalinkDriverLoader();
}

std::unique_ptr<dbxfw::TDBXDriver> TDBXVelmorPostgreSQLDriver::Create(const TDBXDriverDef& def) {
  return std::make_unique<TDBXVelmorPostgreSQLDriver>(def);
}

void DBXVelmorPostgreSQLInitialization() {
  // The counter starts at 0. Only the call that takes it to -1 registers; nested calls only count.
  if (--g_moduleCounter != -1) return;
  dbxfw::TDBXDriverRegistry::RegisterDriverClass(kDriverName, TDBXVelmorPostgreSQLDriver::Create);
  if (RegistersWithSQLConnection(SelectedHost())) dbxfw::TSQLConnectionDrivers::RegisterDriver(kDriverName);
}

void DBXVelmorPostgreSQLFinalization() {
  if (++g_moduleCounter != 0) return;
  // Only the call that brings the counter back to 0 unloads, and only on hosts that registered
  // with the SQL-connection component.
  if (RegistersWithSQLConnection(SelectedHost())) dbxfw::TDBXDriverRegistry::UnloadDriver(kDriverName);
  // The version table is constant data: nothing to release.
}

}  // namespace fenwrap
