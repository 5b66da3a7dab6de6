/*
 * Implements the driver base and the native dynalink driver. The base keeps the driver name, the
 * context and a property set, which InitDriverProperties may replace. The native driver creates a
 * loader from its loader class only on the first LoadedDriver call, and keeps the loaded driver in
 * a shared pointer until Unload. LibraryFileName and DriverFolder together turn a library name
 * into a .so path.
 */
#include "Framework/DBXDriver.h"

#include <cstdlib>

namespace dbxfw {

TDBXDriver::TDBXDriver(const TDBXDriverDef& def)
    : FDriverName(def.DriverName), FContext(def.Context), FProperties(std::make_unique<TDBXProperties>(def.Context)) {}

TDBXDriver::~TDBXDriver() = default;

void TDBXDriver::InitDriverProperties(std::unique_ptr<TDBXProperties> properties) {
  // A null set is ignored, so the empty set built by the constructor stays and DriverProperties
  // never dereferences null.
  if (properties) FProperties = std::move(properties);
}

TDBXDriverLoader::~TDBXDriverLoader() = default;

UString LibraryFileName(UStringView libraryName, UStringView folder) {
  if (libraryName.empty()) return UString();
  if (libraryName[0] == u'/') return UString(libraryName);
  // The folder must itself be absolute, so a bare name never resolves against the working folder.
  if (libraryName.find(u'/') != UStringView::npos || folder.empty() || folder[0] != u'/') return UString();
  UString stem(libraryName);
  // Cuts at the first dot, so "a.b.dll" in "/opt/x" gives the stem "a" and then "/opt/x/liba.so".
  auto dot = stem.find(u'.');
  if (dot != UString::npos) stem.resize(dot);
  // A name beginning with a dot, such as "..", leaves an empty stem and is refused.
  if (stem.empty() || stem == u"..") return UString();
  if (stem.compare(0, 3, u"lib") != 0) stem.insert(0, u"lib");
  UString path(folder);
  // The folder starts with '/' here, so it is never empty and back() is valid.
  if (path.back() != u'/') path += u'/';
  return path + stem + u".so";
}

UString DriverFolder() {
  const char* p = std::getenv("DBX_DRIVER_PATH");
  if (p && p[0] == '/') return ToUtf16(p);
  return u"/usr/local/lib";
}

TDBXDynalinkDriverNative::TDBXDynalinkDriverNative(const TDBXDriverDef& def, const TDBXDriverLoaderClass& loaderClass,
                                                   std::unique_ptr<TDBXProperties> properties)
    : TDBXDriver(def), FLoaderClass(loaderClass) {
  InitDriverProperties(std::move(properties));
}

TDBXDynalinkDriverNative::TDBXDynalinkDriverNative(const TDBXDriverDef& def, const TDBXDriverLoaderClass& loaderClass)
    : TDBXDriver(def), FLoaderClass(loaderClass) {}

TDBXDynalinkDriverNative::~TDBXDynalinkDriverNative() = default;

std::shared_ptr<TDBXDynalinkDriver> TDBXDynalinkDriverNative::LoadedDriver(const TDBXProperties* connectionProperties) {
  if (!FLoaded) {
    auto loader = FLoaderClass.Create();
    // Only the first call's connection properties shape the load; later calls return the cached
    // driver whatever properties they pass.
    FLoaded =
        loader->Load(connectionProperties ? DriverProperties().Merged(*connectionProperties) : DriverProperties());
  }
  return FLoaded;
}

void TDBXDynalinkDriverNative::Unload() { FLoaded.reset(); }

}  // namespace dbxfw
