// What a metadata reader or writer needs from an open connection: vendor
// properties, queries with named parameters, statements and transactions.
#pragma once

#include <memory>
#include <vector>

#include "Framework/DBXTable.h"

namespace dbxfw {

class TDBXProviderContext {
public:
  virtual ~TDBXProviderContext();

  // A vendor property of the connection ("" when it has none).
  virtual UString GetVendorProperty(UStringView name) = 0;
  // Runs a query whose ":NAME" parameters take the values given for their
  // names (a name without a value is bound as null) and returns every row.
  // The result's columns are named after the query's.
  virtual std::unique_ptr<TDBXTable> ExecuteQuery(UStringView sql, const std::vector<UString>& paramNames,
                                                  const TDBXValues& paramValues) = 0;
  // Runs one statement without parameters.
  virtual void ExecuteStatement(UStringView sql) = 0;
  virtual void StartTransaction() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;

  // The server's version as "MM.mm.pppp" (from "ProductVersion").
  UString GetVersion();
};

// "15.18" -> "15.18.0000", "9.6.24" -> "09.06.0024", "16devel" ->
// "16.00.0000": fixed widths so that versions compare as text.
UString NormalizeVersion(UStringView productVersion);

// Runs the statements of a script (see SplitScript) in one transaction:
// all of them, or none when one fails (the failure is raised again).
void ExecuteScript(TDBXProviderContext& context, UStringView script);

}  // namespace dbxfw
