// The framework's client of a driver library's flat DBX* interface: the
// library opened and every export bound, the driver got through
// DBXLoader_GetDriver, connections, commands with their parameters, readers
// read into tables, and a provider context over a connection for the
// metadata readers and writers.
#pragma once

#include <memory>
#include <vector>

#include "Framework/DBXDriver.h"
#include "Framework/DBXProviderContext.h"
#include "kelpwire/dbx.h"

namespace dbxfw {

// The bound exports of one driver library.
struct TDBXDynalinkFunctions {
#define DBXFW_DECLARE_EXPORT(name) decltype(&::name) name = nullptr;
  KELPWIRE_DBX_EXPORTS(DBXFW_DECLARE_EXPORT)
#undef DBXFW_DECLARE_EXPORT
};

class TDBXDynalinkConnection;

// A loaded driver library with its driver handle (one reference on the
// library's driver, given back when this goes).
class TDBXDynalinkDriver : public std::enable_shared_from_this<TDBXDynalinkDriver> {
public:
  // Opens the library named by "LibraryName" (see LibraryFileName), binds
  // every export and gets the driver with all the properties.
  static std::shared_ptr<TDBXDynalinkDriver> Load(const TDBXProperties& properties);
  virtual ~TDBXDynalinkDriver();
  TDBXDynalinkDriver(const TDBXDynalinkDriver&) = delete;
  TDBXDynalinkDriver& operator=(const TDBXDynalinkDriver&) = delete;

  const TDBXDynalinkFunctions& Functions() const noexcept { return FFunctions; }
  // A new connection, connected with the properties.
  std::unique_ptr<TDBXDynalinkConnection> Connect(const TDBXProperties& properties);
  // Raises TDBXError with the handle's message when `result` is a failure.
  void Check(DBXResult result, DBXHandle handle) const;

private:
  TDBXDynalinkDriver() = default;
  void* FLibrary = nullptr;
  DBXHandle FDriver = nullptr;
  TDBXDynalinkFunctions FFunctions;
};

// A reader's rows read whole into a table (text columns as text, numbers as
// integers, memos and BLOBs through their bytes).
// `columnTypes`, when given, receives each column's framework type.
std::unique_ptr<TDBXTable> ReadAll(const TDBXDynalinkDriver& driver, DBXHandle reader,
                                   std::vector<int64_t>* columnTypes = nullptr);

class TDBXDynalinkConnection {
public:
  TDBXDynalinkConnection(std::shared_ptr<TDBXDynalinkDriver> driver, DBXHandle connection);
  ~TDBXDynalinkConnection();
  TDBXDynalinkConnection(const TDBXDynalinkConnection&) = delete;
  TDBXDynalinkConnection& operator=(const TDBXDynalinkConnection&) = delete;

  DBXHandle Handle() const noexcept { return FHandle; }
  const TDBXDynalinkDriver& Driver() const noexcept { return *FDriver; }
  // "" when the connection has no value for the name.
  UString GetVendorProperty(UStringView name);
  // Runs `sql` with its ":NAME" markers bound, one parameter per marker in
  // text order, each with the value given for its name (text or null);
  // the rows when it returned any, else an empty table.
  std::unique_ptr<TDBXTable> Execute(UStringView sql, const std::vector<UString>& names = {},
                                     const TDBXValues& values = {}, std::vector<int64_t>* columnTypes = nullptr);
  // Runs one statement as it stands: no parameter is described or bound.
  void ExecuteStatement(UStringView sql);
  void StartTransaction();
  void Commit();
  void Rollback();
  bool InTransaction() const noexcept { return !FTransactions.empty(); }

private:
  std::unique_ptr<TDBXTable> Run(UStringView sql, const std::vector<UString>* names, const TDBXValues* values,
                                 std::vector<int64_t>* columnTypes);

  std::shared_ptr<TDBXDynalinkDriver> FDriver;
  DBXHandle FHandle;
  std::vector<DBXHandle> FTransactions;
};

// The provider context of a connection.
class TDBXDynalinkProviderContext : public TDBXProviderContext {
public:
  explicit TDBXDynalinkProviderContext(TDBXDynalinkConnection& connection) : FConnection(connection) {}
  UString GetVendorProperty(UStringView name) override { return FConnection.GetVendorProperty(name); }
  std::unique_ptr<TDBXTable> ExecuteQuery(UStringView sql, const std::vector<UString>& paramNames,
                                          const TDBXValues& paramValues) override {
    return FConnection.Execute(sql, paramNames, paramValues);
  }
  void ExecuteStatement(UStringView sql) override { FConnection.ExecuteStatement(sql); }
  void StartTransaction() override { FConnection.StartTransaction(); }
  void Commit() override { FConnection.Commit(); }
  void Rollback() override { FConnection.Rollback(); }

private:
  TDBXDynalinkConnection& FConnection;
};

// What an application does to open a connection by driver name: the
// registered driver's properties overlaid by `connectionProperties`.
std::unique_ptr<TDBXDynalinkConnection> OpenConnection(UStringView driverName,
                                                       const TDBXProperties& connectionProperties);

}  // namespace dbxfw
