/*
 * Opens a package's shared library, checks both exported entries, runs the initialisation and
 * hands back an owner whose destruction or Unload runs the finalisation and closes the library.
 */
#include "Framework/DBXPackageLoader.h"

#include <dlfcn.h>

#include "Framework/DBXDriver.h"

namespace dbxfw {

std::unique_ptr<TDBXPackage> TDBXPackage::Load(UStringView file) {
  UString path = LibraryFileName(file, DriverFolder());
  if (path.empty()) throw TDBXError(u"A package is loaded by absolute path or by bare name: " + UString(file));
  // RTLD_NOW binds every symbol now, so unresolved ones fail here rather than at a later call.
  void* handle = dlopen(ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    throw TDBXError(u"Cannot load the package " + path + u": " + ToUtf16(e ? e : ""));
  }
  auto init = reinterpret_cast<TDBXPackageEntry>(dlsym(handle, DBX_PACKAGE_INITIALIZE));
  auto final = reinterpret_cast<TDBXPackageEntry>(dlsym(handle, DBX_PACKAGE_FINALIZE));
  if (!init || !final) {
    dlclose(handle);
    throw TDBXError(u"The library " + path + u" is not a framework package");
  }
  std::unique_ptr<TDBXPackage> package(new TDBXPackage);
  package->FHandle = handle;
  package->FFinalize = final;
  // The package already owns the handle, so if the initialisation raises, its destructor runs the
  // finalisation and closes the library.
  init();
  return package;
}

TDBXPackage::~TDBXPackage() { Unload(); }

void TDBXPackage::Unload() {
  if (!FHandle) return;
  FFinalize();
  dlclose(FHandle);
  FHandle = nullptr;
}

}  // namespace dbxfw
