/*
 * Provides the connection side of the driver: one process-wide driver object, handles for each
 * client version, transaction handles, and the connection that wraps a provider connection.
 * Through that provider connection it connects, disconnects, begins and ends transactions, takes
 * options and reports them. Every call that uses the session runs inside a TSessionCallScope,
 * which marks which call is running and holds the connection in use until it returns. A
 * transaction handle carries a number from the provider's transaction account, and Commit or
 * Rollback check that number's fate before reaching the provider. The connection tracks its
 * statement cursors and child objects; when it is destroyed it detaches the cursors first and then
 * tells the children it has closed.
 */
#include "Dbx/Common/DbxConnection.h"

#include <atomic>

#include "Common/Provider/CRTransaction.h"
#include "Common/RowStore/DAConsts.h"
#include "Common/Runtime/CRTypes.h"
#include "Dbx/Common/DbxCursor.h"
#include "Dbx/Common/DbxTrace.h"
#include "Platform/SqlStatements.h"

namespace kw {

namespace {

// g_driverLock guards g_driver together with its FRefs count and FVersions list.
std::mutex g_driverLock;
TCRSQLDriver* g_driver = nullptr;
// fetch_add returns the value before the increment, so ids run 1, 2, 3 and so on; relaxed ordering
// is enough because only uniqueness counts.
std::atomic<uintptr_t> g_transactionId{1};

// Marks a connection's call on its own session, and the connection in use,
// for the scope's life.
class TSessionCallScope {
public:
  // The slot's earlier value is saved before the new call is written, so nested scopes each put
  // back the mark of the scope around them.
  TSessionCallScope(TCRSQLConnection& connection, TSessionCall& slot, TSessionCall call) noexcept
      : FUse(connection), FSlot(slot), FSaved(slot) {
    slot = call;
  }
  // The destructor body runs before the members are destroyed, so the slot is restored while FUse
  // still holds the connection.
  ~TSessionCallScope() { FSlot = FSaved; }
  TSessionCallScope(const TSessionCallScope&) = delete;
  TSessionCallScope& operator=(const TSessionCallScope&) = delete;

private:
  const TUseScope FUse;
  TSessionCall& FSlot;
  const TSessionCall FSaved;
};

}  // namespace

// Texts of different length are unequal without being compared; otherwise CompareKeys decides.
bool SameTextAscii(UStringView a, UStringView b) noexcept { return a.size() == b.size() && CompareKeys(a, b) == 0; }

// An empty or null property reads as false.
bool GetPropBool(TCRConnection* connection, TPropId prop) {
  Variant v;
  connection->GetProp(prop, v);
  return !v.IsEmptyOrNull() && v.AsBoolean();
}

// ---- driver ----

TCRSQLDriver::TCRSQLDriver() : TCRSQLObject(TCRSQLObjectType::otDriver, 0) { NewLock(); }

TCRSQLDriver::~TCRSQLDriver() = default;

TCRSQLDriverVersion::TCRSQLDriverVersion(TCRSQLDriver& driver, int32_t ideVer)
    : TCRSQLObject(TCRSQLObjectType::otDriver, ideVer, driver), Driver(driver) {}

// The factory runs only on the first call; later calls reuse that driver. With ideVer, every call
// adds a reference and returns the handle for that version. If the driver was made with version 3,
// a call with 5 adds a version object and a second call with 5 reuses it, leaving FRefs at 2. A
// first call that passes ideVer gives the driver that version, so it gets the driver's own handle.
// Without ideVer, no reference is counted.
DBXHandle AcquireProcessDriver(TDriverFactory factory, const int32_t* ideVer) {
  std::lock_guard<std::mutex> guard(g_driverLock);
  if (!g_driver) {
    std::unique_ptr<TCRSQLDriver> d = factory();
    // A loader's driver serves its version through its own handle.
    if (ideVer) d->SetIdeVer(*ideVer);
    g_driver = d.release();
  }
  TCRSQLObject* target = g_driver;
  if (ideVer) {
    ++g_driver->FRefs;
    if (*ideVer != g_driver->IdeVer()) {
      target = nullptr;
      for (const auto& v : g_driver->FVersions)
        if (v->IdeVer() == *ideVer) target = v.get();
      if (!target) {
        g_driver->FVersions.push_back(std::make_unique<TCRSQLDriverVersion>(*g_driver, *ideVer));
        target = g_driver->FVersions.back().get();
      }
    }
  }
  return target->Handle();
}

// Maps the driver handle and each version handle to the same driver, with ideVer receiving the
// handle's version; a null or non-driver object returns null and leaves ideVer unchanged.
TCRSQLDriver* DriverOf(TCRSQLObject* object, int32_t& ideVer) noexcept {
  if (!object || object->ObjectType() != TCRSQLObjectType::otDriver) return nullptr;
  ideVer = object->IdeVer();
  if (auto* v = dynamic_cast<TCRSQLDriverVersion*>(object)) return &v->Driver;
  return static_cast<TCRSQLDriver*>(object);
}

// The handle is resolved before the lock is taken. Releasing any object that is not the current
// process driver does nothing; when the count drops to zero or below, the driver is deleted along
// with the version objects it owns.
void ReleaseProcessDriver(TCRSQLObject* object) {
  int32_t ideVer = 0;
  TCRSQLDriver* driver = DriverOf(object, ideVer);
  std::lock_guard<std::mutex> guard(g_driverLock);
  if (!driver || driver != g_driver) return;
  if (--g_driver->FRefs <= 0) {
    delete g_driver;
    g_driver = nullptr;
  }
}

TCRSQLTransaction::TCRSQLTransaction(TCRSQLConnection* connection)
    : TCRSQLObject(TCRSQLObjectType::otTransaction, connection->IdeVer(), *connection), Connection(connection) {}

uintptr_t NextTransactionId() noexcept { return g_transactionId.fetch_add(1, std::memory_order_relaxed); }

// ---- connection ----

TCRSQLConnection::TCRSQLConnection(int32_t ideVer) : TCRSQLObject(TCRSQLObjectType::otConnection, ideVer) {
  // Shared with everything made from it: calls on any of them are serialised.
  NewLock();
}

// FConnection exists only after Init, and the methods below use it without a null check.
void TCRSQLConnection::Init() { FConnection = CreateSQLConnection(); }

TCRSQLConnection::~TCRSQLConnection() {
  // Commands, metadata commands and readers made from this connection
  // outlive it only detached.
  while (!FCursors.empty()) RemoveCursor(*FCursors.begin());
  // The set is swapped out first, so a RemoveChild made during a ConnectionClosed call changes the
  // emptied member rather than the set being walked.
  std::unordered_set<TCRSQLObject*> children;
  children.swap(FChildren);
  for (TCRSQLObject* child : children) child->ConnectionClosed();
}

DBXResult TCRSQLConnection::GetError(const std::exception& e) { return KeepError(ExceptionMessage(e)); }

std::unique_ptr<TTraceletClient> TCRSQLConnection::CreateMonitorClient() { return std::make_unique<TTraceletClient>(); }

TTraceReport TCRSQLConnection::TraceReport(const std::exception&, UString message) const {
  return {UString(), UString(), std::move(message)};
}

// Returns true when any registered cursor reports sensitive text, and false when there are no
// cursors.
bool TCRSQLConnection::RunsSensitiveText() const {
  for (const TCRSQLCursor* cursor : FCursors)
    if (cursor->RunsSensitiveText()) return true;
  return false;
}

// The callback runs only when both the function and the event are set.
void TCRSQLConnection::CallTraceHook(const UString& text, int32_t category) noexcept {
  if (FDBXCallbackFunc && FSQLMonitorEvent) FDBXCallbackFunc(FSQLMonitorEvent, text, category, FSQLMonitor);
}

void TCRSQLConnection::TraceStart(int32_t kind, const char16_t* verb, const UString& user, const UString& server,
                                  int32_t& id) {
  UString text;
  // If building the text throws, no start event is sent and id keeps the caller's value.
  try {
    text = UString(verb) + u": user \"" + OptionText(user) + u"\", server \"" + OptionText(server) + u"\"";
  } catch (...) {
    return;
  }
  SendTraceEvent(*this, true, kind, text, this, {}, 0, nullptr, id);
}

void TCRSQLConnection::TraceEnd(int32_t kind, int32_t& id) {
  SendTraceEvent(*this, false, kind, UString(), this, {}, 0, nullptr, id);
}

DBXResult TCRSQLConnection::Connect(const UString& server, const UString& userName, const UString& password) {
  const TSessionCallScope mark(*this, FSessionCall, TSessionCall::scConnect);
  int32_t id = 0;
  try {
    if (Tracing()) TraceStart(tekConnect, u"Connect", userName, server, id);
    FConnection->SetUsername(userName);
    FConnection->SetPassword(password);
    FConnection->SetServer(server);
    // The flag is true only while the provider's Connect runs, and both paths clear it.
    FInConnectError = true;
    FConnection->Connect(UString());
    FInConnectError = false;
    if (Tracing()) TraceEnd(tekConnect, id);
    return DBXErrNone;
  } catch (const std::exception& e) {
    FInConnectError = false;
    return GetError(e);
  }
}

DBXResult TCRSQLConnection::Disconnect() {
  const TSessionCallScope mark(*this, FSessionCall, TSessionCall::scConnect);
  int32_t id = 0;
  DBXResult r = DBXErrNone;
  try {
    if (Tracing()) TraceStart(tekDisconnect, u"Disconnect", FConnection->GetUsername(), FConnection->GetServer(), id);
    FConnection->Disconnect();
    // The end of the trace is sent only on success; a failure is kept through GetError and
    // returned.
    if (Tracing()) TraceEnd(tekDisconnect, id);
  } catch (const std::exception& e) {
    r = GetError(e);
  }
  return r;
}

void TCRSQLConnection::ConnectIfClosed() {
  // A session a reader found gone (its statement ended it) is closed as
  // lost first: connected again outside a transaction, lost with one.
  FConnection->CloseGoneSession();
  // Not while a transaction is lost with its session: the call that follows
  // says so, or ends it (a ROLLBACK as SQL text).
  if (!FConnection->GetConnected() && !FConnection->GetInternalTransaction()->GetLost())
    FConnection->Connect(UString());
}

// The steps run in order: the pre-start hook, a reconnect if needed, the start, then the number is
// taken and held. If any step throws, the handle's Number keeps its old value (0 for a new
// handle), so EndTransaction refuses it.
DBXResult TCRSQLConnection::BeginTransaction(TCRSQLTransaction& transaction) {
  const TSessionCallScope mark(*this, FSessionCall, TSessionCall::scTransaction);
  int32_t id = 0;
  try {
    if (Tracing())
      TraceStart(tekBeginTransaction, u"Begin transaction", FConnection->GetUsername(), FConnection->GetServer(), id);
    BeforeStartTransaction(transaction.TransactionDesc);
    ConnectIfClosed();
    FConnection->GetInternalTransaction()->StartTransaction();
    // The number names this transaction; whatever ends it moves the
    // account's on.
    transaction.Number = FConnection->Account().Number();
    FConnection->Account().Hold(transaction.Number);
    AfterStartTransaction(transaction.TransactionDesc);
    if (Tracing()) TraceEnd(tekBeginTransaction, id);
    return DBXErrNone;
  } catch (const std::exception& e) {
    return GetError(e);
  }
}

DBXResult TCRSQLConnection::Commit(TCRSQLTransaction& transaction) { return EndTransaction(transaction, true); }

DBXResult TCRSQLConnection::Rollback(TCRSQLTransaction& transaction) { return EndTransaction(transaction, false); }

// A number of 0 means the handle never began a transaction; a lost transaction still counts as
// open, so NewTransaction keeps its handle.
bool TCRSQLConnection::TransactionOpen(const TCRSQLTransaction& transaction) {
  using TFate = TTransactionAccount::TFate;
  const TFate fate = FConnection->Account().FateOf(transaction.Number);
  return transaction.Number != 0 && (fate == TFate::Open || fate == TFate::Lost);
}

// Fates are checked before the session is marked or traced. An Ended transaction is refused for
// both commit and rollback. An EndedWithSession transaction lets a rollback succeed with nothing
// sent, while a commit is refused.
DBXResult TCRSQLConnection::EndTransaction(TCRSQLTransaction& transaction, bool commit) {
  if (transaction.Number == 0)
    return KeepError(UString(SNotInTransaction) +
                     u": this handle's BeginTransaction failed, so it has no transaction to end");
  switch (FConnection->Account().FateOf(transaction.Number)) {
    case TTransactionAccount::TFate::Open:
    case TTransactionAccount::TFate::Lost: break;
    case TTransactionAccount::TFate::Ended:
      return KeepError(UString(SNotInTransaction) + u": this handle's transaction has already ended");
    case TTransactionAccount::TFate::EndedWithSession:
      if (!commit) return DBXErrNone;
      return KeepError(UString(SNotInTransaction) +
                       u": this handle's transaction ended with Disconnect, and the server rolled it back");
  }
  const TSessionCallScope mark(*this, FSessionCall, TSessionCall::scTransaction);
  int32_t id = 0;
  const int32_t kind = commit ? tekCommit : tekRollback;
  try {
    if (Tracing())
      TraceStart(kind, commit ? u"Commit" : u"Rollback", FConnection->GetUsername(), FConnection->GetServer(), id);
    TCRTransaction* tx = FConnection->GetInternalTransaction();
    commit ? tx->Commit() : tx->Rollback();
    if (Tracing()) TraceEnd(kind, id);
    return DBXErrNone;
  } catch (const std::exception& e) {
    return GetError(e);
  }
}

// Acts only when the transaction is lost and RollsBackOnly accepts the text under the connection's
// standard-conforming-strings setting; the provider then rolls back instead of sending the SQL.
// Returns whether it handled the text.
bool TCRSQLConnection::EndLostTransactionBySql(UStringView sql) {
  TCRTransaction* tx = FConnection->GetInternalTransaction();
  if (!tx || !tx->GetLost()) return false;
  if (!RollsBackOnly(sql, StandardConformingStrings())) return false;
  tx->Rollback();
  return true;
}

DBXResult TCRSQLConnection::SetOption(int32_t code, const TOptionValue& value) {
  // Boolean switches read only the low byte of Int, while optAutoCommit tests the whole value.
  const bool flag = (value.Int & 0xFF) != 0;
  switch (code) {
    case optAutoCommit:
      FAutoCommit = value.Int != 0;
      FConnection->SetProp(propAutoCommit, Variant(FAutoCommit));
      break;
    case optTraceCallback: FSQLMonitorEvent = reinterpret_cast<DBXTraceCallback>(value.Int); break;
    case optTraceHandle: FSQLMonitor = reinterpret_cast<void*>(value.Int); break;
    case optTrimChar:
    case optTrimFixedChar: FTrimFixedChar = flag; break;
    case optTrimVarChar: FTrimVarChar = flag; break;
    case optLongStrings: FLongStrings = flag; break;
    case optEnableBCD: FEnableBCD = flag; break;
    case optVendorLib: FVendorLib = UString(value.Text); break;
    case optReconnect: FReconnect = flag; break;
    case optEnableLargeint: FEnableLargeint = flag; break;
    case optNullForZeroOrvaneDate: FNullForZeroOrvaneDate = flag; break;
    case optUseQuoteChar: FUseQuoteChar = flag; break;
    case optUseUnicodeMemo: FUseUnicodeMemo = flag; break;
    case optFetchAll: FFetchAll = flag; break;
    case optPrepared: FPrepared = flag; break;
    case optParamCheck: FParamCheck = flag; break;
    case optUseUTF8: FUseUTF8 = flag; break;
    case optQualifiedName: {
      UStringView t = value.Text;
      // One leading dot is dropped, so ".sch.tbl" is stored as "sch.tbl".
      if (!t.empty() && t[0] == u'.') t.remove_prefix(1);
      FQualifiedName = UString(t);
      break;
    }
    case optTraceletHost: GetMonitorClient(*this).SetHost(UString(value.Text)); break;
    case optTraceletPort: GetMonitorClient(*this).SetPort(static_cast<int32_t>(value.Int)); break;
    // Unknown codes are ignored, and every code returns DBXErrNone.
    default: break;
  }
  return DBXErrNone;
}

DBXResult TCRSQLConnection::GetOption(int32_t code, void* buffer, int32_t limit, int32_t& length) {
  auto text = [&](const UString& t) {
    CopyTextOut(t, static_cast<char16_t*>(buffer), limit);
    // length counts 2 bytes per UTF-16 unit of the whole text, even where CopyTextOut wrote less;
    // "abc" gives 6.
    length = static_cast<int32_t>(2 * t.size());
  };
  try {
    switch (code) {
      case optServerVersion: text(FConnection->GetServerVersion()); break;
      case optDatabase: {
        Variant v;
        FConnection->GetProp(propDatabase, v);
        text(v.IsEmptyOrNull() ? UString() : v.AsString());
        break;
      }
      case optTraceCallback:
        // A pointer is copied only when limit is 0 or less or can hold it, and length is not set
        // for pointer options.
        if (limit <= 0 || limit >= static_cast<int32_t>(sizeof(void*)))
          std::memcpy(buffer, &FSQLMonitorEvent, sizeof(void*));
        break;
      case optTraceHandle:
        if (limit <= 0 || limit >= static_cast<int32_t>(sizeof(void*)))
          std::memcpy(buffer, &FSQLMonitor, sizeof(void*));
        break;
      case optQualifiedName2:
      case optQualifiedName3:
        if (GetUseQuoteChar()) {
          const UString q(1, GetQuoteChar());
          text(q + FQualifiedName + q);
        } else {
          text(FQualifiedName);
        }
        break;
      // This option writes its text but does not set length.
      case optUseQuoteChar: CopyTextOut(OptionBoolText(FUseQuoteChar), static_cast<char16_t*>(buffer), limit); break;
      default: break;
    }
  } catch (...) {
    // What was written stays; an option read never fails.
  }
  return DBXErrNone;
}

void TCRSQLConnection::AddCursor(TCRSQLCursor* cursor) {
  FCursors.insert(cursor);
  cursor->AttachToConnection(this);
}

DBXResult TCRSQLConnection::RemoveCursor(TCRSQLCursor* cursor) {
  // A cursor that is not registered is not detached, so removing it twice does no harm.
  if (FCursors.erase(cursor) == 0) return DBXErrNone;
  return cursor->DetachFromConnection();
}

TCRSQLTransaction* TCRSQLConnection::NewTransaction() {
  // The oldest handles go (their transactions have ended: only one is open
  // at a time), so a caller who ends transactions in SQL text and never
  // through their handles keeps constant memory.
  for (auto it = FTransactions.begin(); FTransactions.size() >= kMaxTransactionHandles && it != FTransactions.end();)
    it = TransactionOpen(**it) ? std::next(it) : FTransactions.erase(it);
  FTransactions.push_back(std::make_unique<TCRSQLTransaction>(this));
  return FTransactions.back().get();
}

// Returns false for a handle this connection does not hold; erasing the handle frees it.
bool TCRSQLConnection::FreeTransaction(TCRSQLTransaction* transaction) {
  for (auto it = FTransactions.begin(); it != FTransactions.end(); ++it)
    if (it->get() == transaction) {
      FTransactions.erase(it);
      return true;
    }
  return false;
}

void TCRSQLConnection::AddChild(TCRSQLObject* child) { FChildren.insert(child); }

void TCRSQLConnection::RemoveChild(TCRSQLObject* child) { FChildren.erase(child); }

}  // namespace kw
