// Abstract connection: login data, shared switches, the internal
// transaction, a cache of one idle internal command and record set, the
// registry of the commands that use it, and the error hook with its
// reconnect loop. Connecting, disconnecting and version queries belong to
// the subclass.
//
// Object model: create through CRCreate<T>() (Init() makes the internal
// transaction from GetTransactionClass()). The most derived destructor
// disconnects; this base destructor detaches every command still registered
// (their later use fails cleanly) and frees what it owns.
//
// Reconnect rules (hold over the error hook's wishes):
// - DoError reconnects only a connection that was open when the error came
//   (an error while logging in is never retried) and never while the
//   internal transaction is active.
// - A fatal error (IsFatalError) closes the broken session (only that one:
//   CloseLostSession). Outside a transaction the next call can connect
//   again; an open transaction becomes lost (TTransactionAccount): it still
//   counts as open, and nothing reconnects or runs until it is rolled back.
// - After a successful reconnect every registered command is told its
//   server-side state is gone (TCRCommand::SessionReset).
// - RunWithReRun runs a statement and, when the connection reconnected
//   while handling its failure, runs it once more only when nothing of the
//   first run reached the server (the subclass calls NoteRequestSent before
//   it writes a statement's first message) and no transaction was open.
#pragma once

#include <atomic>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "Common/Provider/CRAccess.h"
#include "Common/Provider/CRProps.h"
#include "Common/Provider/CRSQLInfo.h"
#include "Common/Provider/CRTransaction.h"

namespace kw {

class TSSLOptions;
struct TCRCommandClass;

struct TCRRecordSetClass {
  std::unique_ptr<TCRRecordSet> (*New)();
};

// A client library description; nothing in this library derives from it.
class TCRConnector {
public:
  explicit TCRConnector(TCRConnection* owner) : FOwner(owner) {}
  virtual ~TCRConnector() = default;
  virtual std::unique_ptr<Exception> CloneException(const Exception& e) {
    return std::make_unique<Exception>(e.Message());
  }
  virtual void Connect() { RaiseAbstractError("TCRConnector.Connect"); }
  virtual void Disconnect() { RaiseAbstractError("TCRConnector.Disconnect"); }
  virtual void SetDatabase(const UString&) { RaiseAbstractError("TCRConnector.SetDatabase"); }
  virtual UString GetClientVersionFull() { return UString(); }
  virtual UString GetClientVersion() { RaiseAbstractError("TCRConnector.GetClientVersion"); }
  virtual int32_t GetClientMajorVersion() { RaiseAbstractError("TCRConnector.GetClientMajorVersion"); }

  TCRConnection* FOwner;
  UString FServerName, FServerVersion;
  int32_t FServerMajorVersion = 0, FServerMinorVersion = 0;
};

class TCRConnection {
public:
  TCRConnection();
  virtual ~TCRConnection();
  TCRConnection(const TCRConnection&) = delete;
  TCRConnection& operator=(const TCRConnection&) = delete;
  virtual void Init();

  virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
  virtual const TCRCommandClass& GetInternalCommandClass() { return GetCommandClass(); }
  virtual bool IsCommandReusable(TCRCommand*) { return true; }
  virtual void InitCommandProps(TCRCommand*) {}
  virtual bool IsRecordSetReusable(TCRRecordSet*) { return true; }
  virtual void InitRecordSetProps(TCRRecordSet* recordSet);
  virtual const TCRCommandClass& GetCommandClass();
  virtual const TCRRecordSetClass& GetRecordSetClass();
  virtual const TCRTransactionClass& GetTransactionClass();
  virtual void DoError(const Exception& e, bool& fail);
  virtual void Connect(const UString& connectString);
  virtual void Disconnect() { RaiseAbstractError("TCRConnection.Disconnect"); }
  virtual void Ping() { RaiseAbstractError("TCRConnection.Ping"); }
  // Copies login data, BCD switches and TLS settings. The error hook is not
  // copied: a helper connection made this way (the one for server-side
  // cursors) must not reconnect on its own behind its owner's back.
  virtual void Assign(TCRConnection* source);
  virtual void AssignConnect(TCRConnection*) { RaiseAbstractError("TCRConnection.AssignConnect"); }
  virtual TCRTransaction* GetInternalTransaction() { return FInternalTransaction.get(); }
  // The account of this connection's session and its transaction; a
  // connection that shares another's session (AssignConnect) reads that
  // one's.
  TTransactionAccount& Account() noexcept { return *FAccount; }
  virtual void SetIsolationLevel(TCRIsolationLevel value) { FIsolationLevel = value; }
  virtual void SetUsername(const UString& value) { FUsername = value; }
  virtual void SetPassword(const UString& value) { FPassword = value; }
  virtual void SetServer(const UString& value) { FServer = value; }
  virtual void CheckIsValid() { RaiseAbstractError("TCRConnection.CheckIsValid"); }
  virtual UString GetServerVersion() { RaiseAbstractError("TCRConnection.GetServerVersion"); }
  virtual UString GetServerVersionFull() { RaiseAbstractError("TCRConnection.GetServerVersionFull"); }
  virtual UString GetClientVersion() { RaiseAbstractError("TCRConnection.GetClientVersion"); }
  virtual TCRConnector* GetConnector() { return nullptr; }
  virtual bool CanChangeDatabase() { return true; }
  virtual bool SetProp(TPropId prop, const Variant& value);
  virtual bool GetProp(TPropId prop, Variant& value);
  // True for an error after which the session is gone: whether it is gone
  // now, not what the error says (one handed on late may be of a session
  // since replaced).
  virtual bool IsFatalError(const Exception&) { return SessionGone(); }
  // The session went away by itself while the connection still counts as
  // connected (the subclass knows: a reader met its end, say).
  virtual bool SessionGone() const { return false; }
  // Closes a session that went away as lost (an open transaction is lost
  // with it), so that the next connect opens a new one.
  void CloseGoneSession();

  TSQLInfo* GetSQLInfo();
  TCRCommand* GetCommand();
  void ReleaseCommand(TCRCommand*& command);
  void ExecuteSQL(const UString& sql);
  TCRRecordSet* GetRecordSet();
  void ReleaseRecordSet(TCRRecordSet*& recordSet);
  TCRRecordSet* OpenRecordSet(const UString& sql);
  bool GetConnected() const { return FConnected; }
  void SetConnected(bool value);
  const UString& GetUsername() const { return FUsername; }
  const UString& GetPassword() const { return FPassword; }
  const UString& GetServer() const { return FServer; }
  TSSLOptions& GetSSLOptions() { return *FSSLOptions; }

  // Runs op; see the reconnect rules above.
  void RunWithReRun(const std::function<void()>& op);
  // The subclass calls this before it writes the first message of a
  // statement to the server.
  void NoteRequestSent() { FRequestsSent.fetch_add(1, std::memory_order_relaxed); }
  // The session opened last, as the account numbers them; a command
  // prepared under another number belongs to a gone session.
  uint64_t GetSessionGeneration() const noexcept { return FAccount->Session(); }
  bool GetReconnected() const { return FReconnected; }
  void SetReconnected(bool value) { FReconnected = value; }

  // A subclass's Connect runs inside one of these: errors raised while
  // logging in are then never answered by a reconnect.
  class ConnectScope {
  public:
    explicit ConnectScope(TCRConnection* c);
    ~ConnectScope();
    ConnectScope(const ConnectScope&) = delete;
    ConnectScope& operator=(const ConnectScope&) = delete;

  private:
    TCRConnection* FConn;
    bool FSaved;
  };
  bool GetConnecting() const { return FConnecting; }

  // Command registry (SetConnection of a command keeps it current).
  void RegisterCommand(TCRCommand* command);
  void UnregisterCommand(TCRCommand* command);

  TErrorProc FOnError;
  TInfoMessageProc FOnInfoMessage;
  TReconnectProc FOnReconnectError;
  TReconnectProc FOnReconnectSuccess;
  uint32_t FConnectionTime = 0;
  std::function<TCRConnection*()> FGetPooledConnection;
  bool FAdditional = false;
  void* FPool = nullptr;
  int32_t FPoolVersion = 0;
  void* FComponent = nullptr;

  // Kept by the subclass.
  bool FConnected = false;
  bool FNativeConnection = true;
  UString FDatabase;
  bool FIsValid = true;

  bool FAutoCommit = false;
  bool FConvertEOL = false;
  bool FDisconnectedMode = false;
  TCRIsolationLevel FIsolationLevel = ilReadCommitted;
  bool FEnableBCD = false;
  bool FEnableFMTBCD = false;
  int32_t FDefaultSortType = 0;  // stCaseSensitive

protected:
  // Closes a session that is lost, with a one-second time-out and no
  // failure (CloseLostSession; Disconnect unless the subclass closes less).
  void DisconnectQuietly();
  virtual void CloseLostSession() { Disconnect(); }
  void SessionLost();

  std::unique_ptr<TSQLInfo> FSQLinfo;
  std::unique_ptr<TCRCommand> FCommand;
  std::unique_ptr<TCRRecordSet> FRecordSet;
  std::mutex FCommandLock;
  std::unique_ptr<TCRTransaction> FInternalTransaction;
  TTransactionAccount FOwnAccount;
  TTransactionAccount* FAccount = &FOwnAccount;
  UString FUsername, FPassword, FServer;
  bool FInProcessError = false;
  bool FConnecting = false;
  bool FReconnected = false;
  std::unique_ptr<TSSLOptions> FSSLOptions;
  std::atomic<uint64_t> FRequestsSent{0};
  uint64_t FRequestsSentAtError = 0;

private:
  std::unique_ptr<TCRCommand> NewInternalCommand();
  std::unique_ptr<TCRRecordSet> NewInternalRecordSet();
  std::mutex FRegistryLock;
  // A set: freeing n commands takes time linear in n.
  std::unordered_set<TCRCommand*> FCommands;
};

}  // namespace kw
