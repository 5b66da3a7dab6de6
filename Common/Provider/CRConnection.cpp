/*
 * Base connection logic that subclasses build on. Init must run after construction; it makes the
 * internal transaction through a virtual call. DoError runs the error hook and the reconnect loop
 * and records how many requests had gone out, and RunWithReRun reads that count to decide on a
 * second run. Connect opens a new account session and resets every registered command.
 * GetCommand/ReleaseCommand and GetRecordSet/ReleaseRecordSet lend and take back a cache of at
 * most one idle internal object each, guarded by FCommandLock, while FRegistryLock guards the
 * command registry.
 */
#include "Common/Provider/CRConnection.h"

#include "Common/Provider/CRCommand.h"
#include "Common/Provider/CRRecordSet.h"
#include "Common/Runtime/CRFunctions.h"
#include "Common/Net/CRVioTcpSSL.h"

namespace kw {

// SSL options exist from construction on, so Assign, SetProp and GetProp dereference them without
// a check.
TCRConnection::TCRConnection() : FSSLOptions(std::make_unique<TSSLOptions>()) {}

void TCRConnection::Init() {
  // Done here, not in the constructor: during construction the virtual GetTransactionClass would
  // not reach the subclass override.
  FInternalTransaction = GetTransactionClass().New();
  FInternalTransaction->AddConnection(this);
}

TCRConnection::~TCRConnection() {
  // The cached objects unregister themselves; commands outliving their
  // connection must not reach it any more.
  FCommand.reset();
  FRecordSet.reset();
  // The registry is emptied under the lock and the commands are told afterwards, so no
  // ConnectionGone call runs while FRegistryLock is held.
  std::unordered_set<TCRCommand*> commands;
  {
    std::lock_guard<std::mutex> guard(FRegistryLock);
    commands.swap(FCommands);
  }
  for (TCRCommand* c : commands) c->ConnectionGone(this);
  // Released only after every command has been detached.
  FInternalTransaction.reset();
  FSQLinfo.reset();
  FSSLOptions.reset();
}

std::unique_ptr<TSQLInfo> TCRConnection::CreateSQLInfo() {
  const TCRCommandClass& cls = GetCommandClass();
  // The command class supplies both the SQL-info factory and the parser class it is built with.
  return cls.SQLInfoClass(cls.ParserClass);
}

void TCRConnection::InitRecordSetProps(TCRRecordSet* recordSet) {
  recordSet->SetProp(propFlatBuffers, Variant(false));
  recordSet->SetProp(propLongStrings, Variant(true));
  recordSet->SetProp(propFetchAll, Variant(true));
}

// The base raises; a subclass must override these three, and Init depends on GetTransactionClass.
const TCRCommandClass& TCRConnection::GetCommandClass() { RaiseAbstractError("TCRConnection.GetCommandClass"); }
const TCRRecordSetClass& TCRConnection::GetRecordSetClass() { RaiseAbstractError("TCRConnection.GetRecordSetClass"); }
const TCRTransactionClass& TCRConnection::GetTransactionClass() {
  RaiseAbstractError("TCRConnection.GetTransactionClass");
}

void TCRConnection::DoError(const Exception& e, bool& fail) {
  // An error raised while the hook, a reconnect or a quiet disconnect is running returns here at
  // once, so none of them can re-enter the loop.
  if (FInProcessError) return;
  // RunWithReRun compares this count with its own snapshot to tell whether the failed run reached
  // the server.
  FRequestsSentAtError = FRequestsSent.load(std::memory_order_relaxed);
  // A failed login is not retried (one wrong password stays one attempt),
  // and a session with an open transaction is never silently replaced.
  const bool inTransaction = FInternalTransaction && FInternalTransaction->GetInTransaction();
  const bool mayReconnect = !FConnecting && !inTransaction;
  // Trace: the hook asks to reconnect on attempt 0, Connect throws, and attempt becomes 1. On the
  // next pass reconnect is preset to true, the hook clears it, FOnReconnectError runs, and the
  // loop ends. Without a hook, attempt 0 leaves reconnect false and the loop ends after one pass.
  int32_t attempt = 0;
  bool reconnected = false;
  for (;;) {
    if (FInProcessError) return;
    // A hook that ignores the flag keeps retrying after the first attempt; only its clearing the
    // flag, or a successful Connect, stops the loop.
    bool reconnect = attempt > 0;
    if (FOnError) {
      FInProcessError = true;
      try {
        FOnError(e, fail, reconnect, attempt);
      } catch (...) {
        FInProcessError = false;
        throw;
      }
      FInProcessError = false;
    }
    // The hook's wish is overridden when the error came during login or inside an active internal
    // transaction.
    if (!mayReconnect) reconnect = false;
    if (reconnect) {
      FReconnected = false;
      FInProcessError = true;
      // Only the first attempt closes the broken session; later attempts follow a failed Connect.
      if (attempt == 0) DisconnectQuietly();
      try {
        Connect(UString());
        if (FOnReconnectSuccess) FOnReconnectSuccess();
        FReconnected = true;
      } catch (...) {}
      FInProcessError = false;
      ++attempt;
      reconnected = FReconnected;
    }
    if (!reconnect && attempt > 0 && !FReconnected && FOnReconnectError) {
      FInProcessError = true;
      // The reconnect-error hook sees the connection as connected during its call; the flag is
      // false again afterwards.
      FConnected = true;
      try {
        FOnReconnectError();
      } catch (...) {}
      FConnected = false;
      FInProcessError = false;
    }
    if (!reconnect || FReconnected) break;
  }
  // A session is dropped as lost only when no reconnect succeeded, the error did not come during
  // login, and the subclass reports the session gone.
  if (!reconnected && !FConnecting && IsFatalError(e)) SessionLost();
}

void TCRConnection::CloseGoneSession() {
  if (FConnected && SessionGone()) SessionLost();
}

void TCRConnection::DisconnectQuietly() {
  // The flag is saved and restored rather than cleared, so a call from inside DoError keeps its
  // guard.
  bool saved = FInProcessError;
  FInProcessError = true;
  try {
    Variant timeout;
    GetProp(propConnectionTimeout, timeout);
    // The close runs with a one-second time-out and the caller's value is put back afterwards. Any
    // failure, including one in GetProp or SetProp, is swallowed.
    SetProp(propConnectionTimeout, Variant(int32_t(1)));
    try {
      CloseLostSession();
    } catch (...) {}
    SetProp(propConnectionTimeout, timeout);
  } catch (...) {}
  FInProcessError = saved;
}

void TCRConnection::SessionLost() {
  // The server already rolled an open transaction back with the session.
  // It stays here as lost until the caller rolls it back, so the next call
  // cannot quietly run the rest of its work on a new session.
  FAccount->SessionLost();
  // The account is told first, so it has marked the session lost before the disconnect.
  if (FConnected) DisconnectQuietly();
  FIsValid = false;
}

void TCRConnection::Connect(const UString&) {
  FConnectionTime = GetTickCountMs();
  FIsValid = true;
  // Opens a new session number in the account, so commands prepared under an older number count as
  // belonging to a gone session.
  FAccount->SessionOpened();
  std::vector<TCRCommand*> commands;
  {
    std::lock_guard<std::mutex> guard(FRegistryLock);
    // The registry is copied under the lock and the commands are reset outside it.
    commands.assign(FCommands.begin(), FCommands.end());
  }
  for (TCRCommand* c : commands) c->SessionReset();
}

// The previous flag is saved, so a nested scope restores the outer scope's value instead of
// clearing it.
TCRConnection::ConnectScope::ConnectScope(TCRConnection* c) : FConn(c), FSaved(c->FConnecting) {
  c->FConnecting = true;
}
TCRConnection::ConnectScope::~ConnectScope() { FConn->FConnecting = FSaved; }

void TCRConnection::Assign(TCRConnection* source) {
  FServer = source->FServer;
  FUsername = source->FUsername;
  FPassword = source->FPassword;
  FEnableBCD = source->FEnableBCD;
  FEnableFMTBCD = source->FEnableFMTBCD;
  // Copied into the existing options object; the pointer handed out by GetSSLOptions stays valid.
  FSSLOptions->Assign(*source->FSSLOptions);
}

bool TCRConnection::SetProp(TPropId prop, const Variant& value) {
  switch (prop) {
    case propUsername: SetUsername(value.AsString()); return true;
    case propPassword: SetPassword(value.AsString()); return true;
    case propServer: SetServer(value.AsString()); return true;
    // The time-out, database and port are accepted but not stored at this level.
    case propConnectionTimeout:
    case propDatabase:
    case propPort: return true;
    case propAutoCommit: FAutoCommit = value.AsBoolean(); return true;
    case propConvertEOL: FConvertEOL = value.AsBoolean(); return true;
    case propDisconnectedMode: FDisconnectedMode = value.AsBoolean(); return true;
    case propIsolationLevel:
      SetIsolationLevel(static_cast<TCRIsolationLevel>(EnumPropValue(value, ilCustom)));
      return true;
    case propEnableBCD: FEnableBCD = value.AsBoolean(); return true;
    case propEnableFMTBCD: FEnableFMTBCD = value.AsBoolean(); return true;
    case propDefaultSortType: FDefaultSortType = EnumPropValue(value, stBinary); return true;
    case propSSLEnabled: FSSLOptions->FEnabled = value.AsBoolean(); return true;
    case propSSLCA: FSSLOptions->FCA = value.AsString(); return true;
    case propSSLCert: FSSLOptions->FCert = value.AsString(); return true;
    case propSSLKey: FSSLOptions->FKey = value.AsString(); return true;
    case propSSLCipher: FSSLOptions->FCipher = value.AsString(); return true;
    case propSSLIgnoreServerCertificateValidity:
      FSSLOptions->FIgnoreServerCertificateValidity = value.AsBoolean();
      return true;
    case propSSLIgnoreServerCertificateConstraints:
      FSSLOptions->FIgnoreServerCertificateConstraints = value.AsBoolean();
      return true;
    case propSSLTrustServerCertificate: FSSLOptions->FTrustServerCertificate = value.AsBoolean(); return true;
    case propSSLIgnoreServerCertificateInsecurity:
      FSSLOptions->FIgnoreServerCertificateInsecurity = value.AsBoolean();
      return true;
    default: KW_UNKNOWN_PROP(prop);
  }
}

bool TCRConnection::GetProp(TPropId prop, Variant& value) {
  // Reset first, so an unknown property leaves no stale value. Properties that SetProp accepts but
  // that are not listed here, such as propDatabase, go to KW_UNKNOWN_PROP.
  value = Variant();
  switch (prop) {
    case propUsername: value = Variant(FUsername); return true;
    case propPassword: value = Variant(FPassword); return true;
    case propServer: value = Variant(FServer); return true;
    case propConnectionTimeout:
    // The time-out and maximum string size read as 0, and the last insert id reads as 0, at this
    // level.
    case propMaxStringSize: value = Variant(int32_t(0)); return true;
    case propLastInsertId: value = Variant(int64_t(0)); return true;
    case propAutoCommit: value = Variant(FAutoCommit); return true;
    case propIsolationLevel: value = Variant(static_cast<int32_t>(FIsolationLevel)); return true;
    case propSSLEnabled: value = Variant(FSSLOptions->FEnabled); return true;
    case propSSLCA: value = Variant(FSSLOptions->FCA); return true;
    case propSSLCert: value = Variant(FSSLOptions->FCert); return true;
    case propSSLKey: value = Variant(FSSLOptions->FKey); return true;
    case propSSLCipher: value = Variant(FSSLOptions->FCipher); return true;
    case propSSLIgnoreServerCertificateValidity:
      value = Variant(FSSLOptions->FIgnoreServerCertificateValidity);
      return true;
    case propSSLIgnoreServerCertificateConstraints:
      value = Variant(FSSLOptions->FIgnoreServerCertificateConstraints);
      return true;
    case propSSLTrustServerCertificate: value = Variant(FSSLOptions->FTrustServerCertificate); return true;
    case propSSLIgnoreServerCertificateInsecurity:
      value = Variant(FSSLOptions->FIgnoreServerCertificateInsecurity);
      return true;
    default: KW_UNKNOWN_PROP(prop);
  }
}

TSQLInfo* TCRConnection::GetSQLInfo() {
  // Built on first use and kept until destruction.
  if (!FSQLinfo) FSQLinfo = CreateSQLInfo();
  return FSQLinfo.get();
}

std::unique_ptr<TCRCommand> TCRConnection::NewInternalCommand() {
  // The internal command class defaults to the command class; InitCommandProps is the subclass's
  // hook for the new command.
  auto command = GetInternalCommandClass().New();
  command->SetConnection(this);
  command->FComponent = FComponent;
  InitCommandProps(command.get());
  return command;
}

TCRCommand* TCRConnection::GetCommand() {
  std::lock_guard<std::mutex> guard(FCommandLock);
  // Ownership passes to the caller, and the cache slot is empty until the command comes back
  // through ReleaseCommand. A cached command that is not reusable is deleted and a fresh one is
  // made.
  if (FCommand && IsCommandReusable(FCommand.get())) return FCommand.release();
  FCommand.reset();
  return NewInternalCommand().release();
}

void TCRConnection::ReleaseCommand(TCRCommand*& command) {
  if (!command) return;
  // Ownership is taken before locking. If the slot is already filled, the command is deleted when
  // this function returns, after the guard has unlocked, because locals are destroyed in reverse
  // order.
  std::unique_ptr<TCRCommand> owned(command);
  command = nullptr;
  std::lock_guard<std::mutex> guard(FCommandLock);
  if (!FCommand) FCommand = std::move(owned);
}

void TCRConnection::ExecuteSQL(const UString& sql) {
  TCRCommand* command = GetCommand();
  try {
    command->SetSQL(sql);
    command->Execute();
  } catch (...) {
    // The command goes back to the cache on both the failing and the normal path.
    ReleaseCommand(command);
    throw;
  }
  ReleaseCommand(command);
}

std::unique_ptr<TCRRecordSet> TCRConnection::NewInternalRecordSet() {
  auto recordSet = GetRecordSetClass().New();
  recordSet->SetConnection(this);
  InitRecordSetProps(recordSet.get());
  return recordSet;
}

TCRRecordSet* TCRConnection::GetRecordSet() {
  std::lock_guard<std::mutex> guard(FCommandLock);
  if (FRecordSet && IsRecordSetReusable(FRecordSet.get())) return FRecordSet.release();
  FRecordSet.reset();
  return NewInternalRecordSet().release();
}

void TCRConnection::ReleaseRecordSet(TCRRecordSet*& recordSet) {
  if (!recordSet) return;
  std::unique_ptr<TCRRecordSet> owned(recordSet);
  recordSet = nullptr;
  // Closed before caching and outside the lock, so a cached record set is never left open.
  owned->Close();
  std::lock_guard<std::mutex> guard(FCommandLock);
  if (!FRecordSet) FRecordSet = std::move(owned);
}

TCRRecordSet* TCRConnection::OpenRecordSet(const UString& sql) {
  TCRRecordSet* recordSet = GetRecordSet();
  try {
    recordSet->SetSQL(sql);
    recordSet->Open();
  } catch (...) {
    // A record set that failed to open is deleted, not cached.
    delete recordSet;
    throw;
  }
  // An empty result goes back to the cache and yields nullptr. A non-null result belongs to the
  // caller, who can return it through ReleaseRecordSet.
  if (recordSet->GetRecordCount() == 0) {
    ReleaseRecordSet(recordSet);
    return nullptr;
  }
  return recordSet;
}

void TCRConnection::SetConnected(bool value) {
  if (value)
    Connect(UString());
  else
    Disconnect();
}

void TCRConnection::RunWithReRun(const std::function<void()>& op) {
  const bool inTransaction = FInternalTransaction && FInternalTransaction->GetInTransaction();
  // Trace: the snapshot is 5 and op fails before NoteRequestSent, so DoError records 5 and op may
  // run again. If NoteRequestSent had raised the count to 6, the failure is rethrown.
  const uint64_t sentBefore = FRequestsSent.load(std::memory_order_relaxed);
  // Cleared so that only a reconnect made while this op failed counts. A failure that never
  // reached DoError leaves the flag false and is rethrown.
  FReconnected = false;
  try {
    op();
    return;
  } catch (...) {
    // The failure's DoError noted how many requests had gone out by then.
    const bool reachedServer = FRequestsSentAtError != sentBefore;
    if (!FReconnected || inTransaction || reachedServer) throw;
  }
  FReconnected = false;
  // The second run is not guarded; its failure goes to the caller.
  op();
}

void TCRConnection::RegisterCommand(TCRCommand* command) {
  std::lock_guard<std::mutex> guard(FRegistryLock);
  // A set: registering the same command twice keeps one entry.
  FCommands.insert(command);
}

void TCRConnection::UnregisterCommand(TCRCommand* command) {
  std::lock_guard<std::mutex> guard(FRegistryLock);
  FCommands.erase(command);
}

}  // namespace kw
