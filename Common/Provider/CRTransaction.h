// Abstract transaction: participating connections, isolation level and
// read-only switch, the active flag and the lock batch execution holds.
// Starting, committing and rolling back belong to the subclass.
//
// A lost transaction: the session it ran on went away, and the server
// rolled it back with it. It still counts as open here, so nothing
// reconnects behind it, and every statement, savepoint and Commit fails
// with SLostTransaction until Rollback ends it (without a server round
// trip). A new session must never run the rest of its work as if its
// start had been kept.
#pragma once

#include <mutex>
#include <vector>

#include "Common/Provider/CRAccess.h"
#include "Common/Provider/CRProps.h"

namespace kw {

// Participating connections; not owned.
class TCRConnections {
public:
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TCRConnection* GetItems(int32_t index) const;
  int32_t IndexOf(const TCRConnection* c) const;
  void Add(TCRConnection* c) { FItems.push_back(c); }
  void Delete(int32_t index) { FItems.erase(FItems.begin() + index); }

private:
  std::vector<TCRConnection*> FItems;
};

class TCRTransaction {
public:
  TCRTransaction();
  virtual ~TCRTransaction();
  TCRTransaction(const TCRTransaction&) = delete;
  TCRTransaction& operator=(const TCRTransaction&) = delete;
  virtual void Init() {}

  virtual bool AddConnection(TCRConnection* connection);
  virtual bool RemoveConnection(TCRConnection* connection);
  virtual bool SetProp(TPropId prop, const Variant& value);
  virtual bool GetProp(TPropId prop, Variant& value);
  // Open, or lost and not yet rolled back.
  virtual bool GetInTransaction();
  virtual bool DetectInTransaction(bool canActivate);
  virtual void AssignConnect(TCRTransaction* source);
  virtual void StartTransaction();
  virtual void Commit();
  virtual void Rollback();
  virtual int64_t GetMultiTransactionID() { return 0; }
  virtual void CommitRetaining();
  virtual void RollbackRetaining();
  virtual void Savepoint(const UString& name);
  virtual void ReleaseSavepoint(const UString& name);
  virtual void RollbackToSavepoint(const UString& name);
  // Forgets the open transaction without talking to the server (the
  // session it belonged to is closed), a lost one too. A subclass clears
  // its own state too.
  virtual void Reset();
  // The open transaction's session was lost (called after Reset).
  void SetLost() { FLost = true; }
  bool GetLost() const { return FLost; }
  // Raises SLostTransaction while the transaction is lost.
  void CheckNotLost() const;
  virtual bool CanRestoreAfterFailover() { return false; }

  void CheckActive();
  void CheckInactive();

  // Held by batch execution around its transaction handling.
  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }

  const TCRConnections& Connections() const { return FConnections; }
  TCRIsolationLevel GetIsolationLevel() const { return FIsolationLevel; }
  bool GetReadOnly() const { return FReadOnly; }
  bool GetNativeTransaction() const { return FNativeTransaction; }

  void* FComponent = nullptr;
  TCRErrorProc FOnError;

protected:
  // Commit or Rollback of a lost transaction: Commit raises, Rollback
  // forgets it (Reset). False when the transaction is not lost.
  bool EndLost(bool commit);

  std::recursive_mutex FLock;
  bool FActive = false;
  TCRConnections FConnections;
  TCRIsolationLevel FIsolationLevel = ilReadCommitted;
  bool FReadOnly = false;
  bool FNativeTransaction = true;
  bool FLost = false;
};

// Factory of a connection's transaction kind.
struct TCRTransactionClass {
  std::unique_ptr<TCRTransaction> (*New)();
};

}  // namespace kw
