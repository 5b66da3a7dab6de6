// Small helpers for tests that drive the protocol client directly.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "PostgreSql/Protocol/PgSQLProtocol.h"

namespace kwtest {

// Collects every value of a result as text ("<null>" for NULL).
struct Collector {
  std::vector<std::string> values;
  void Fetch(kw::TPgSQLNet& src, int32_t size, void*, int32_t, int32_t) {
    values.push_back(size < 0 ? "<null>" : std::string(src.ReadStringView(size)));
  }
  kw::TFetchFieldProc Proc() { return kw::TFetchFieldProc::Of<&Collector::Fetch>(this); }
};

// Runs a simple query and returns all its values, row after row.
std::vector<std::string> RunQuery(kw::TPgSQLProtocol& p, const kw::UString& sql);
// The first value of a query ("<none>" without rows).
std::string Scalar(kw::TPgSQLProtocol& p, const kw::UString& sql);
// Runs f and returns the EPgError it raised (a test failure when none).
kw::EPgError Raised(const std::function<void()>& f);

}  // namespace kwtest
