// Abstract transaction: participating connections, isolation level and
// read-only switch, and the lock batch execution holds. Whether it is open
// is the first connection's transaction account's to say (TTransactionAccount):
// nothing here keeps a copy. Starting, committing and rolling back belong
// to the subclass.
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
#include "Common/Runtime/CRTransactionAccount.h"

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
  bool GetInTransaction() const;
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
  // The open transaction's session was lost (see above).
  bool GetLost() const;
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
  // ends it. False when the transaction is not lost.
  bool EndLost(bool commit);
  // The account of the first connection taking part; null without one.
  TTransactionAccount* Account() const;

  std::recursive_mutex FLock;
  TCRConnections FConnections;
  TCRIsolationLevel FIsolationLevel = ilReadCommitted;
  bool FReadOnly = false;
  bool FNativeTransaction = true;
};

// Factory of a connection's transaction kind.
struct TCRTransactionClass {
  std::unique_ptr<TCRTransaction> (*New)();
};

}  // namespace kw
