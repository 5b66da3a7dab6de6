// Loading a framework package: the shared library is opened and its
// initialisation entry run (it registers its classes); unloading runs its
// finalisation and closes the library. No C++ static initialisation order is
// relied on.
#pragma once

#include <memory>

#include "Framework/DBXRuntime.h"

// The entries every package exports.
extern "C" {
typedef void (*TDBXPackageEntry)();
}
#define DBX_PACKAGE_INITIALIZE "DBXPackageInitialize"
#define DBX_PACKAGE_FINALIZE "DBXPackageFinalize"

namespace dbxfw {

class TDBXPackage {
public:
  // `file`: an absolute path, or a bare name resolved in DriverFolder() by
  // the rule of LibraryFileName. Raises TDBXError when the library or its
  // entries cannot be had.
  static std::unique_ptr<TDBXPackage> Load(UStringView file);
  ~TDBXPackage();
  TDBXPackage(const TDBXPackage&) = delete;
  TDBXPackage& operator=(const TDBXPackage&) = delete;

  // Runs the finalisation and closes the library (once).
  void Unload();
  bool IsLoaded() const noexcept { return FHandle != nullptr; }

private:
  TDBXPackage() = default;
  void* FHandle = nullptr;
  TDBXPackageEntry FFinalize = nullptr;
};

}  // namespace dbxfw
