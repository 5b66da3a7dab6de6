// A provider context without a server: vendor properties from a map, query
// results from canned tables chosen by a text the SQL contains, and a log of
// every call.
#pragma once

#include <map>
#include <stdexcept>

#include "Framework/DBXProviderContext.h"

namespace fwtest {

using dbxfw::UString;
using dbxfw::UStringView;

class FakeProviderContext : public dbxfw::TDBXProviderContext {
public:
  std::map<UString, UString> Vendor;
  // The first entry whose key the SQL contains gives the result.
  std::vector<std::pair<UString, dbxfw::TDBXTable>> Results;
  std::vector<UString> Log;
  // A statement containing this text fails.
  UString FailOn;

  UString GetVendorProperty(UStringView name) override {
    auto it = Vendor.find(UString(name));
    return it == Vendor.end() ? UString() : it->second;
  }
  std::unique_ptr<dbxfw::TDBXTable> ExecuteQuery(UStringView sql, const std::vector<UString>& names,
                                                 const dbxfw::TDBXValues& values) override {
    UString entry = u"query " + UString(sql);
    for (size_t i = 0; i < names.size(); ++i)
      entry += u" :" + names[i] + u"=" + (i < values.size() && !values[i].IsNull() ? values[i].AsString() : u"null");
    Log.push_back(entry);
    for (auto& [key, table] : Results)
      if (UStringView(sql).find(key) != UStringView::npos) return std::make_unique<dbxfw::TDBXTable>(table);
    return std::make_unique<dbxfw::TDBXTable>(u"", std::vector<UString>{});
  }
  void ExecuteStatement(UStringView sql) override {
    Log.push_back(u"exec " + UString(sql));
    if (!FailOn.empty() && sql.find(FailOn) != UStringView::npos) throw dbxfw::TDBXError(u"failed: " + UString(sql));
  }
  void StartTransaction() override { Log.push_back(u"begin"); }
  void Commit() override { Log.push_back(u"commit"); }
  void Rollback() override { Log.push_back(u"rollback"); }
};

}  // namespace fwtest
