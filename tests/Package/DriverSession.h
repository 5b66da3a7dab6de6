// The host's side of the package's integration tests: the package loaded
// through the framework's package loader, a connection opened by the name
// the package registered (the framework loads the driver library through
// the package's properties) and the provider context the package's reader
// and writer run on.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Framework/DBXDynalink.h"
#include "Framework/DBXMetaDataReader.h"
#include "Framework/DBXPackageLoader.h"
#include "Framework/DBXRegistry.h"
#include "support/PgTestEnv.h"

namespace fwtest {

using dbxfw::UString;
using dbxfw::UStringView;
using Options = std::vector<std::pair<UString, UString>>;

struct DriverSession {
  std::unique_ptr<dbxfw::TDBXPackage> Package;
  std::unique_ptr<dbxfw::TDBXDynalinkConnection> Connection;
  std::unique_ptr<dbxfw::TDBXDynalinkProviderContext> Context;

  // `options` go over the connection's defaults (the trust role on the test
  // database).
  explicit DriverSession(const Options& options = {}) {
    Package = dbxfw::TDBXPackage::Load(dbxfw::ToUtf16(FENWRAP_LIBRARY_PATH));
    dbxfw::TDBXProperties p;
    p.SetValue(u"LibraryName", dbxfw::ToUtf16(KW_LIBRARY_PATH));
    p.SetValue(u"HostName", dbxfw::ToUtf16(kwtest::PgEnv().host + ":" + std::to_string(kwtest::PgEnv().port)));
    p.SetValue(u"Database", u"kwtest");
    p.SetValue(u"User_Name", u"kw_trust");
    for (auto& [name, value] : options) p.SetValue(name, value);
    Connection = dbxfw::OpenConnection(u"VelmorPostgreSQL", p);
    Context = std::make_unique<dbxfw::TDBXDynalinkProviderContext>(*Connection);
  }
  ~DriverSession() {
    Context.reset();
    Connection.reset();
    Package.reset();
  }
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  // The reader the framework finds through the driver's "MetaDataPackageLoader".
  std::unique_ptr<dbxfw::TDBXBaseMetaDataReader> Reader(dbxfw::TDBXProviderContext* context = nullptr) {
    auto& driver = dbxfw::TDBXDriverRegistry::GetDriver(u"VelmorPostgreSQL");
    return dbxfw::CreateMetaDataReaderFor(driver.DriverProperties().GetValue(u"MetaDataPackageLoader"),
                                          context ? context : Context.get());
  }
};

// A connection's context with some vendor properties answered otherwise
// (a server version the test cluster cannot have).
class VendorOverride : public dbxfw::TDBXProviderContext {
public:
  explicit VendorOverride(dbxfw::TDBXProviderContext& inner) : FInner(inner) {}
  std::map<UString, UString> Vendor;

  UString GetVendorProperty(UStringView name) override {
    auto it = Vendor.find(UString(name));
    return it == Vendor.end() ? FInner.GetVendorProperty(name) : it->second;
  }
  std::unique_ptr<dbxfw::TDBXTable> ExecuteQuery(UStringView sql, const std::vector<UString>& names,
                                                 const dbxfw::TDBXValues& values) override {
    return FInner.ExecuteQuery(sql, names, values);
  }
  void ExecuteStatement(UStringView sql) override { FInner.ExecuteStatement(sql); }
  void StartTransaction() override { FInner.StartTransaction(); }
  void Commit() override { FInner.Commit(); }
  void Rollback() override { FInner.Rollback(); }

private:
  dbxfw::TDBXProviderContext& FInner;
};

// The given columns of every row, joined by "|" ("<null>" for null).
inline std::vector<UString> Lines(const dbxfw::TDBXTable& t, std::initializer_list<size_t> columns) {
  std::vector<UString> lines;
  for (auto& r : t.Rows()) {
    UString line;
    bool first = true;
    for (size_t c : columns) {
      line += (first ? u"" : u"|") + (r.Value(c).IsNull() ? UString(u"<null>") : r.Value(c).AsString());
      first = false;
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace fwtest
