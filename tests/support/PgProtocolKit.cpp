/*
 * Runs queries on the bare protocol client for tests, collecting their values as text, and
 * captures the EPgError that a callable raises.
 */
#include "PgProtocolKit.h"

#include <gtest/gtest.h>

namespace kwtest {

std::vector<std::string> RunQuery(kw::TPgSQLProtocol& p, const kw::UString& sql) {
  kw::TPgSQLStatement stmt;
  Collector c;
  p.ExecuteStmt(&stmt, sql, kw::qtUnknown);
  while (!stmt.FNoData) p.FetchStmt(&stmt, 25, nullptr, c.Proc());
  return c.values;
}

std::string Scalar(kw::TPgSQLProtocol& p, const kw::UString& sql) {
  auto v = RunQuery(p, sql);
  return v.empty() ? "<none>" : v[0];
}

kw::EPgError Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const kw::EPgError& e) {
    return e;
  }
  // Reached only when f returned without throwing; the placeholder error exists just to satisfy
  // the return type.
  ADD_FAILURE() << "no EPgError raised";
  return kw::EPgError(kw::TPgSeverity::sUnknown, u"none");
}

}  // namespace kwtest
