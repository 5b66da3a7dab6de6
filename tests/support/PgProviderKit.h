// Helpers for tests of the PostgreSQL provider: a connected provider
// connection to the test cluster, and a second, independent session (the
// bare protocol client) to look at the server's side.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "PostgreSql/Protocol/PgSQLProtocol.h"
#include "PostgreSql/Provider/PgSQLConnection.h"

namespace kwtest {

struct ProviderOptions {
  std::string user = "kw_trust";
  std::string password = "kwpass";
  std::string schema = "public";
  std::string applicationName = "kw-provider-test";
  bool useUnicode = true;
  kw::TProtocolVersion protocol = kw::pvAuto;
};

// A provider connection set up the way the driver sets one up, not yet
// connected (for tests that change more before connecting).
std::unique_ptr<kw::TPgSQLConnection> NewProviderConnection(const ProviderOptions& options = {});
// The same, connected.
std::unique_ptr<kw::TPgSQLConnection> ConnectProvider(const ProviderOptions& options = {});
// The same, speaking the given protocol version.
std::unique_ptr<kw::TPgSQLConnection> ConnectProvider(kw::TProtocolVersion protocol);

// An independent session of the bare protocol client (the oracle's side).
std::unique_ptr<kw::TPgSQLProtocol30> OracleSession(const char* applicationName = "kw-provider-oracle");
// Runs statements on a fresh libpq session (fixtures).
void OracleExec(const std::string& sql);
// The first value of a query asked through libpq, as the server's text
// ("<none>" without rows, "NULL" for NULL).
std::string OracleScalar(const std::string& sql);

// A value as text for comparisons: numbers and strings as the variant
// gives them, FMTBCD in plain decimals, dates as "YYYY-MM-DD HH:MM:SS.zzz".
std::string VariantText(const kw::Variant& v);
// One input parameter of a statement.
struct ProviderParam {
  uint16_t dataType = 0;
  uint16_t subDataType = 0;
  kw::Variant value;
};
// The first value of sql's first row as the driver reads it from a
// provider record set (VariantText; "<no row>" without rows), prepared
// first when asked, with its one parameter when given. Errors propagate.
std::string ProviderFirstValue(kw::TPgSQLConnection& c, const kw::UString& sql, bool prepare,
                               const ProviderParam* param = nullptr);
// Runs sql through the provider's internal command and returns every value
// of its result as text, row after row ("<null>" for NULL), read through a
// provider record set.
std::vector<std::string> ProviderRows(kw::TPgSQLConnection& c, const kw::UString& sql);

}  // namespace kwtest
