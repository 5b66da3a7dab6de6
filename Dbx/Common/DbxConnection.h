// The driver and connection objects behind the driver and connection
// handles: the connection wraps one provider connection, keeps the switches
// its commands and cursors copy, turns option codes into provider settings,
// reports its failures as results with a kept message, traces its connect,
// disconnect and transaction operations, and detaches what was made from it
// when it goes away.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "Common/Provider/CRConnection.h"
#include "Common/Runtime/CRParser.h"
#include "Dbx/Common/DbxObject.h"
#include "Dbx/Common/DriverOptions.h"
#include "Tracelet/TraceletRedact.h"

namespace kw {

class TCRSQLConnection;
class TCRSQLCursor;
class TCRSQLCommand;
class TCRSQLMetaData;
class TTraceletClient;

using TTraceHook = void (*)(DBXTraceCallback callback, const UString& text, int32_t category, void* handle) noexcept;

class TCRSQLDriverVersion;

class TCRSQLDriver : public TCRSQLObject {
public:
  TCRSQLDriver();
  ~TCRSQLDriver() override;
  // A connection serving framework version ideVer.
  virtual std::unique_ptr<TCRSQLConnection> CreateConnection(int32_t ideVer) = 0;
  // The version of its own handle; set once, before the handle is handed out.
  void SetIdeVer(int32_t v) noexcept { FIdeVer = v; }
  int32_t FRefs = 0;  // guarded by the process-wide driver lock
  // Handles of this driver for framework versions other than its own
  // (guarded by the process-wide driver lock).
  std::vector<std::unique_ptr<TCRSQLDriverVersion>> FVersions;
};

// The driver seen by loaders of another framework version than the one the
// driver was made for: each loader's connections get its own version. Freed
// with the driver; closing it drops a reference of the driver.
class TCRSQLDriverVersion : public TCRSQLObject {
public:
  TCRSQLDriverVersion(TCRSQLDriver& driver, int32_t ideVer);
  TCRSQLDriver& Driver;
};

// Makes the driver of a kind (the entry point's class).
using TDriverFactory = std::unique_ptr<TCRSQLDriver> (*)();

// A handle of the process-wide driver, created by the first request. A
// loader's request (with the framework version its package names) adds one
// reference and gets the handle serving that version; without a version
// (getSQLDriverPostgreSQL) none is added and the driver's own handle comes
// back. Thread-safe.
DBXHandle AcquireProcessDriver(TDriverFactory factory, const int32_t* ideVer);
// The driver a driver handle's object stands for and the framework version
// it serves; null for other objects.
TCRSQLDriver* DriverOf(TCRSQLObject* object, int32_t& ideVer) noexcept;
// Drops one reference through a driver handle's object (the caller holds
// its lock); the last frees the driver and all its handles.
void ReleaseProcessDriver(TCRSQLObject* object);

// The call on its own session a connection is making (its trace callbacks
// run inside it).
enum class TSessionCall : uint8_t {
  scNone,
  scConnect,     // Connect or Disconnect
  scTransaction  // BeginTransaction, Commit or Rollback
};

// The transaction handle's descriptor (internal: the framework sees only
// the handle).
struct TTransactionDesc {
  uintptr_t TransactionID = 0;
  uintptr_t GlobalID = 0;
  uint8_t IsolationLevel = 0;
  uintptr_t CustomIsolation = 0;
};

// A transaction handle: freed by a successful commit or rollback, by
// having said it has nothing to end, when it is one of the connection's
// oldest (a connection keeps its most recent kMaxTransactionHandles), or
// with its connection. What became of its transaction is the connection's
// transaction account's to say (TTransactionAccount::FateOf its number).
class TCRSQLTransaction : public TCRSQLObject {
public:
  explicit TCRSQLTransaction(TCRSQLConnection* connection);
  TCRSQLConnection* Connection;
  TTransactionDesc TransactionDesc;
  uint64_t Number = 0;  // the transaction its BeginTransaction began; 0: it failed
};
// The next transaction id (process-wide, from 1; thread-safe).
uintptr_t NextTransactionId() noexcept;

class TCRSQLConnection : public TCRSQLObject {
public:
  explicit TCRSQLConnection(int32_t ideVer);
  ~TCRSQLConnection() override;
  // Second phase: the provider connection (CreateSQLConnection).
  virtual void Init();

  TErrorMessages* ErrorMessages() noexcept override { return &FErrors; }
  // Keeps the exception's message; 65535, or a narrower code the kind of
  // failure has (a subclass: a refused login).
  virtual DBXResult GetError(const std::exception& e);

  virtual std::unique_ptr<TCRConnection> CreateSQLConnection() = 0;
  virtual std::unique_ptr<TCRSQLCommand> CreateCommand() = 0;
  virtual std::unique_ptr<TCRSQLMetaData> CreateMetaData() = 0;
  virtual char16_t GetQuoteChar() const { return u'"'; }
  virtual bool GetUseQuoteChar() const { return FUseQuoteChar; }
  virtual std::unique_ptr<TTraceletClient> CreateMonitorClient();
  virtual bool SupportsParameterMetaData() const { return false; }
  // How this connection's SQL is read (empty: the generic lexer).
  virtual TSQLLexerFactory SQLLexer() const { return {}; }
  // The session's standard_conforming_strings: whether a backslash is a
  // plain character in '...' (on while there is no session, as on a modern
  // server).
  virtual bool StandardConformingStrings() const { return true; }

  // Database value, user name and password as DBXConnection_Connect gives them.
  virtual DBXResult Connect(const UString& server, const UString& userName, const UString& password);
  virtual DBXResult Disconnect();
  virtual DBXResult SetOption(int32_t code, const TOptionValue& value);
  // Writes into buffer under a byte limit (CopyTextOut for texts); the
  // length written in bytes goes to length. Never fails.
  virtual DBXResult GetOption(int32_t code, void* buffer, int32_t limit, int32_t& length);
  virtual void BeforeStartTransaction(const TTransactionDesc&) {}
  virtual void AfterStartTransaction(const TTransactionDesc&) {}
  // A new transaction handle owned by this connection (the oldest ones
  // beyond kMaxTransactionHandles, but the open one, are freed).
  TCRSQLTransaction* NewTransaction();
  static constexpr size_t kMaxTransactionHandles = TTransactionAccount::kRemembered;
  // Frees one of this connection's transaction handles; false if it is not one.
  bool FreeTransaction(TCRSQLTransaction* transaction);
  // The handle's transaction is the one open (or lost): the only one a
  // Commit or Rollback through it ends.
  bool TransactionOpen(const TCRSQLTransaction& transaction);
  // Opens the session again when it was closed (Disconnect) or lost since
  // the last call, as statements and BeginTransaction do first; not while
  // a transaction is lost with its session.
  void ConnectIfClosed();
  // Begins the transaction of a new handle. One transaction per connection:
  // while one is open the begin fails (the handle stays, having begun
  // nothing).
  DBXResult BeginTransaction(TCRSQLTransaction& transaction);
  // End the transaction the handle began, while it is the open one; any
  // other handle ends nothing and fails saying why (a Rollback through a
  // handle whose transaction went with Disconnect has what it asked for).
  DBXResult Commit(TCRSQLTransaction& transaction);
  DBXResult Rollback(TCRSQLTransaction& transaction);

  // A ROLLBACK (or ABORT) statement as SQL text while the transaction was
  // lost with its session: ends it as Rollback does (the server rolled it
  // back then, so nothing is sent) and says true; otherwise does nothing.
  bool EndLostTransactionBySql(UStringView sql);

  // What the connection itself is doing; scNone outside its Connect,
  // Disconnect, BeginTransaction, Commit and Rollback.
  TSessionCall SessionCall() const noexcept { return FSessionCall; }

  // Statement cursors linked to this connection.
  void AddCursor(TCRSQLCursor* cursor);
  DBXResult RemoveCursor(TCRSQLCursor* cursor);
  // Commands and metadata commands made from it are detached when it goes.
  void AddChild(TCRSQLObject* child);
  void RemoveChild(TCRSQLObject* child);

  TCRConnection* SQLConnection() const { return FConnection.get(); }
  bool Tracing() const noexcept { return FSQLMonitorEvent != nullptr; }
  // A failure as the trace reports it, with the message kept for the
  // caller (a subclass adds the server's severity and SQLSTATE).
  virtual TTraceReport TraceReport(const std::exception& e, UString message) const;
  // Whether one of its cursors runs a sensitive text (see
  // TCRSQLCursor::RunsSensitiveText): a notice that arrives now is masked.
  bool RunsSensitiveText() const;
  void SetTraceHook(TTraceHook hook) { FDBXCallbackFunc = hook; }
  void CallTraceHook(const UString& text, int32_t category) noexcept;

  // Switches copied into every command, cursor and record set made later.
  bool FFetchAll = true;
  bool FPrepared = false;
  bool FParamCheck = true;  // False: SQL text runs as written, without parameter markers
  bool FUseUTF8 = false;
  bool FUseQuoteChar = false;
  bool FEnableLargeint = false;
  UString FVendorLib;
  bool FUseUnicodeMemo = true;
  UString FQualifiedName;
  bool FAutoCommit = true;
  bool FEnableBCD = true;
  bool FLongStrings = true;
  bool FTrimFixedChar = false;
  bool FTrimVarChar = false;
  bool FNullForZeroOrvaneDate = true;
  bool FReconnect = true;
  bool FCLRHostApp = false;
  int32_t FFMTBCDFieldType = 0;

protected:
  // Trace events of the connection's own operations (texts built only
  // while tracing).
  void TraceStart(int32_t kind, const char16_t* verb, const UString& user, const UString& server, int32_t& id);
  void TraceEnd(int32_t kind, int32_t& id);
  DBXResult EndTransaction(TCRSQLTransaction& transaction, bool commit);

  TErrorMessages FErrors;
  // Sets: freeing n commands takes time linear in n.
  std::unordered_set<TCRSQLCursor*> FCursors;
  std::unordered_set<TCRSQLObject*> FChildren;
  std::deque<std::unique_ptr<TCRSQLTransaction>> FTransactions;  // oldest first
  std::unique_ptr<TCRConnection> FConnection;
  TTraceHook FDBXCallbackFunc = nullptr;
  DBXTraceCallback FSQLMonitorEvent = nullptr;
  void* FSQLMonitor = nullptr;
  bool FInConnectError = false;
  TSessionCall FSessionCall = TSessionCall::scNone;
};

// Compares names ignoring ASCII case.
bool SameTextAscii(UStringView a, UStringView b) noexcept;

// A Boolean setting of a provider connection; false when it is not set.
bool GetPropBool(TCRConnection* connection, TPropId prop);

}  // namespace kw
