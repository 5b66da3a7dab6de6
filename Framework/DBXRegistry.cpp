/*
 * Keeps every registry in one heap object reached through R() and guarded by one recursive mutex
 * that the calls reading or changing them lock; registrations and removals also append a line to
 * the journal. Driver names map to a factory and a driver built lazily by GetDriver, connection
 * driver names form a plain list, and class names map to object factories. Names compare ignoring
 * ASCII case throughout.
 */
#include "Framework/DBXRegistry.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace dbxfw {

TDBXObject::~TDBXObject() = default;

namespace {

struct AsciiLess {
  // Lowercased copies are compared, so "PG" and "pg" are one key and DriverNames lists names in
  // case-folded order.
  bool operator()(const UString& a, const UString& b) const { return AsciiLower(a) < AsciiLower(b); }
};

struct DriverEntry {
  TDBXDriverFactory Factory = nullptr;
  std::unique_ptr<TDBXDriver> Driver;
};

// Built on first use and never destroyed: a registration may outlive the
// static destructors of the process, and the registries must never run a
// destructor that lives in a package already unloaded.
struct Registries {
  std::recursive_mutex Lock;
  std::map<UString, DriverEntry, AsciiLess> Drivers;
  std::vector<UString> ConnectionDrivers;
  std::map<UString, TDBXObjectFactory, AsciiLess> Classes;
  std::vector<UString> Journal;
};

Registries& R() {
  static Registries* r = new Registries;
  return *r;
}

// Callers must hold the lock; this helper takes none.
void Journal(UStringView what, UStringView name) { R().Journal.push_back(UString(what) + u" " + UString(name)); }

}  // namespace

std::vector<UString> RegistrationJournal() {
  std::lock_guard g(R().Lock);
  return R().Journal;
}

void AddToRegistrationJournal(UString entry) {
  std::lock_guard g(R().Lock);
  R().Journal.push_back(std::move(entry));
}

void TDBXDriverRegistry::RegisterDriverClass(UStringView driverName, TDBXDriverFactory factory) {
  std::lock_guard g(R().Lock);
  // operator[] adds an empty entry for a new name and keeps the first spelling of an existing one.
  auto& e = R().Drivers[UString(driverName)];
  e.Factory = factory;
  // Drops any driver built from the old factory, so the next GetDriver builds one with the new
  // factory.
  e.Driver.reset();
  Journal(u"RegisterDriverClass", driverName);
}

void TDBXDriverRegistry::UnloadDriver(UStringView driverName) {
  std::unique_ptr<TDBXDriver> driver;
  {
    std::lock_guard g(R().Lock);
    auto it = R().Drivers.find(UString(driverName));
    if (it != R().Drivers.end()) {
      // The driver is moved out so its destructor runs at the end of the function, after the lock
      // is released.
      driver = std::move(it->second.Driver);
      R().Drivers.erase(it);
    }
    Journal(u"UnloadDriver", driverName);
  }
}

bool TDBXDriverRegistry::IsRegistered(UStringView driverName) {
  std::lock_guard g(R().Lock);
  return R().Drivers.count(UString(driverName)) != 0;
}

std::vector<UString> TDBXDriverRegistry::DriverNames() {
  std::lock_guard g(R().Lock);
  std::vector<UString> names;
  for (auto& [name, e] : R().Drivers) names.push_back(name);
  return names;
}

TDBXDriver& TDBXDriverRegistry::GetDriver(UStringView driverName, const TDBXProperties* driverProperties,
                                          TDBXContext* context) {
  std::lock_guard g(R().Lock);
  auto it = R().Drivers.find(UString(driverName));
  if (it == R().Drivers.end()) throw TDBXError(u"Unknown driver: " + UString(driverName));
  if (!it->second.Driver) {
    // The definition carries the name as first registered, not as the caller spelled it.
    TDBXDriverDef def{it->first, driverProperties, context};
    it->second.Driver = it->second.Factory(def);
  }
  // The reference stays valid until the name is unloaded or registered again.
  return *it->second.Driver;
}

void TSQLConnectionDrivers::RegisterDriver(UStringView driverName) {
  std::lock_guard g(R().Lock);
  auto& list = R().ConnectionDrivers;
  // A name already present under any case is not added again, but the journal still records the
  // call.
  if (std::none_of(list.begin(), list.end(), [&](const UString& n) { return SameTextAscii(n, driverName); }))
    list.emplace_back(driverName);
  Journal(u"RegisterSQLConnectionDriver", driverName);
}

void TSQLConnectionDrivers::UnregisterDriver(UStringView driverName) {
  std::lock_guard g(R().Lock);
  auto& list = R().ConnectionDrivers;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const UString& n) { return SameTextAscii(n, driverName); }),
             list.end());
  Journal(u"UnregisterSQLConnectionDriver", driverName);
}

bool TSQLConnectionDrivers::IsRegistered(UStringView driverName) {
  std::lock_guard g(R().Lock);
  auto& list = R().ConnectionDrivers;
  return std::any_of(list.begin(), list.end(), [&](const UString& n) { return SameTextAscii(n, driverName); });
}

TClassRegistry& TClassRegistry::GetClassRegistry() {
  // The instance holds no state; all classes live in R().
  static TClassRegistry registry;
  return registry;
}

void TClassRegistry::RegisterClass(UStringView className, TDBXObjectFactory factory) {
  std::lock_guard g(R().Lock);
  // emplace leaves an existing entry untouched, so the first factory stays and the duplicate
  // raises.
  if (!R().Classes.emplace(UString(className), factory).second)
    throw TDBXError(u"Class already registered: " + UString(className));
  Journal(u"RegisterClass", className);
}

void TClassRegistry::UnregisterClass(UStringView className) {
  std::lock_guard g(R().Lock);
  R().Classes.erase(UString(className));
  Journal(u"UnregisterClass", className);
}

bool TClassRegistry::HasClass(UStringView className) const {
  std::lock_guard g(R().Lock);
  return R().Classes.count(UString(className)) != 0;
}

std::unique_ptr<TDBXObject> TClassRegistry::CreateInstance(UStringView className) const {
  TDBXObjectFactory factory;
  {
    std::lock_guard g(R().Lock);
    auto it = R().Classes.find(UString(className));
    if (it == R().Classes.end()) throw TDBXError(u"Class not registered: " + UString(className));
    // The factory is copied out and called after the lock is released, so building the object does
    // not hold the registries.
    factory = it->second;
  }
  return factory();
}

}  // namespace dbxfw
