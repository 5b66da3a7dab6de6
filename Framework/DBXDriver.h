// Drivers as the framework sees them: the driver definition it passes to a
// driver class, the driver base that owns the driver's property set, and the
// native dynalink driver whose loader opens the driver library named by the
// properties and binds its flat interface.
#pragma once

#include <memory>

#include "Framework/DBXProperties.h"

namespace dbxfw {

class TDBXDynalinkDriver;

struct TDBXDriverDef {
  UString DriverName;
  // The application's driver properties (may be null; not owned).
  const TDBXProperties* DriverProperties = nullptr;
  TDBXContext* Context = nullptr;
};

class TDBXDriver {
public:
  virtual ~TDBXDriver();
  TDBXDriver(const TDBXDriver&) = delete;
  TDBXDriver& operator=(const TDBXDriver&) = delete;

  const UString& DriverName() const noexcept { return FDriverName; }
  TDBXContext* Context() const noexcept { return FContext; }
  // The driver's property set (empty until one was handed over).
  const TDBXProperties& DriverProperties() const noexcept { return *FProperties; }

protected:
  explicit TDBXDriver(const TDBXDriverDef& def);
  // Hands the driver its property set (the framework owns it from then on).
  void InitDriverProperties(std::unique_ptr<TDBXProperties> properties);

private:
  UString FDriverName;
  TDBXContext* FContext;
  std::unique_ptr<TDBXProperties> FProperties;
};

// Loads a driver library and binds its interface.
class TDBXDriverLoader {
public:
  virtual ~TDBXDriverLoader();
  // The loaded driver for the properties (library, entry point, vendor
  // library); raises TDBXError when the library or its driver cannot be had.
  virtual std::shared_ptr<TDBXDynalinkDriver> Load(const TDBXProperties& properties) = 0;
};

// A loader "class": its name and how to make one.
struct TDBXDriverLoaderClass {
  UStringView ClassName;
  std::unique_ptr<TDBXDriverLoader> (*Create)();
};

// The framework's dynalink loader: "LibraryName" mapped to the Linux file
// name (see LibraryFileName), the library opened, its DBX* exports bound and
// its driver got through DBXLoader_GetDriver with every property.
const TDBXDriverLoaderClass& TDBXDynalinkDriverLoader();

// The Linux file of a driver library named by "LibraryName": an absolute
// path stays as it is; a bare name (no "/") is looked for in `folder` with
// its extension replaced by ".so" and "lib" put in front when missing
// ("kelpwire.dll" -> folder/libkelpwire.so). A relative path with a "/" is
// refused (empty result): nothing is resolved against the working folder.
UString LibraryFileName(UStringView libraryName, UStringView folder);
// The folder bare library names resolve in: $DBX_DRIVER_PATH when set to an
// absolute path, else /usr/local/lib.
UString DriverFolder();

class TDBXDynalinkDriverNative : public TDBXDriver {
public:
  TDBXDynalinkDriverNative(const TDBXDriverDef& def, const TDBXDriverLoaderClass& loaderClass,
                           std::unique_ptr<TDBXProperties> properties);
  // The older form: the property set follows through InitDriverProperties.
  TDBXDynalinkDriverNative(const TDBXDriverDef& def, const TDBXDriverLoaderClass& loaderClass);
  ~TDBXDynalinkDriverNative() override;

  const TDBXDriverLoaderClass& LoaderClass() const noexcept { return FLoaderClass; }
  // The loaded driver library, loaded on first use with the driver's
  // properties overlaid by `connectionProperties`.
  std::shared_ptr<TDBXDynalinkDriver> LoadedDriver(const TDBXProperties* connectionProperties = nullptr);
  bool IsLoaded() const noexcept { return FLoaded != nullptr; }
  // Lets go of the driver library (connections still open keep it alive).
  void Unload();

private:
  const TDBXDriverLoaderClass& FLoaderClass;
  std::shared_ptr<TDBXDynalinkDriver> FLoaded;
};

}  // namespace dbxfw
