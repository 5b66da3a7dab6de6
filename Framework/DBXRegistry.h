// The framework's process-wide registries: driver classes by driver name,
// the SQL-connection component's driver names, and classes by class name.
// Each keeps a journal of its registrations so that their order can be
// checked.
#pragma once

#include <memory>
#include <vector>

#include "Framework/DBXDriver.h"

namespace dbxfw {

// Root of the objects the class registry creates.
class TDBXObject {
public:
  virtual ~TDBXObject();
};

using TDBXDriverFactory = std::unique_ptr<TDBXDriver> (*)(const TDBXDriverDef& def);
using TDBXObjectFactory = std::unique_ptr<TDBXObject> (*)();

class TDBXDriverRegistry {
public:
  // A later registration of the same name replaces the class.
  static void RegisterDriverClass(UStringView driverName, TDBXDriverFactory factory);
  // Frees the driver made for the name (which lets go of its library) and
  // removes its class.
  static void UnloadDriver(UStringView driverName);
  static bool IsRegistered(UStringView driverName);
  static std::vector<UString> DriverNames();
  // The driver of that name, created on first use from its class with the
  // application's driver properties; raises TDBXError for an unknown name.
  static TDBXDriver& GetDriver(UStringView driverName, const TDBXProperties* driverProperties = nullptr,
                               TDBXContext* context = nullptr);
};

// The driver names the SQL-connection component offers.
class TSQLConnectionDrivers {
public:
  static void RegisterDriver(UStringView driverName);
  static void UnregisterDriver(UStringView driverName);
  static bool IsRegistered(UStringView driverName);
};

class TClassRegistry {
public:
  static TClassRegistry& GetClassRegistry();
  // Raises TDBXError when the name is registered already.
  void RegisterClass(UStringView className, TDBXObjectFactory factory);
  void UnregisterClass(UStringView className);
  bool HasClass(UStringView className) const;
  // Raises TDBXError for an unknown name.
  std::unique_ptr<TDBXObject> CreateInstance(UStringView className) const;
};

// "RegisterDriverClass VelmorPostgreSQL", "UnregisterClass X", ... in the
// order the registries saw them since the process started.
std::vector<UString> RegistrationJournal();
void AddToRegistrationJournal(UString entry);

}  // namespace dbxfw
