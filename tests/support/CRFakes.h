// Scripted fakes of the abstract provider classes (no server): a
// connection that can lose its session or refuse a login, a command that
// records what it runs and fails on request, a transaction that logs its
// calls, and a record set whose blocks come from a row counter.
#pragma once

#include <string>
#include <vector>

#include "Common/Provider/CRCommand.h"
#include "Common/Provider/CRConnection.h"
#include "Common/Provider/CRRecordSet.h"
#include "Common/Provider/CRTransaction.h"

namespace kwtest {

// The session is gone (what a fatal server error means).
class EFakeFatal : public kw::Exception {
public:
  using kw::Exception::Exception;
};

// Shared call log of one test.
std::vector<std::string>& FakeLog();
std::string JoinLog();

class FakeTransaction : public kw::TCRTransaction {
public:
  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;
  void Savepoint(const kw::UString& name) override;
  void ReleaseSavepoint(const kw::UString& name) override;
  void RollbackToSavepoint(const kw::UString& name) override;
  bool failRollback = false;
};

class FakeConnection : public kw::TCRConnection {
public:
  const kw::TCRCommandClass& GetCommandClass() override;
  const kw::TCRRecordSetClass& GetRecordSetClass() override;
  const kw::TCRTransactionClass& GetTransactionClass() override;
  void Connect(const kw::UString& connectString) override;
  void Disconnect() override;
  bool IsFatalError(const kw::Exception& e) override;
  FakeTransaction* Tx() { return static_cast<FakeTransaction*>(GetInternalTransaction()); }

  // Passes a server failure through the hook and raises it, as a provider does.
  [[noreturn]] void Fail(const kw::Exception& e);

  bool serverUp = true;
  bool wrongPassword = false;
  int connectCalls = 0;
  int disconnectCalls = 0;
};

// The hook of the driver interface: reconnect fatal errors, at most
// maxAttempts times.
void InstallReconnectHook(FakeConnection& c, int maxAttempts, std::vector<int>* seenAttempts = nullptr);

class FakeCommand : public kw::TCRCommand {
public:
  const kw::TCRCommandClass& GetCommandClass() override;
  bool GetPrepared() override { return FState >= kw::csPrepared; }
  void Execute() override;
  kw::TCursorState GetCursorState() override { return FState; }
  void SetCursorState(kw::TCursorState v) override { FState = v; }

  enum FailMode { fmNone, fmBeforeSend, fmAfterSend, fmPlain };
  // Fails the next `failCount` executions.
  FailMode failMode = fmNone;
  int failCount = 0;
  int executed = 0;
  kw::TCursorState FState = kw::csInactive;
};

FakeConnection* ConnOf(kw::TCRCommand* c);

// Rows 1..totalRows in one int32 field "ID" (further fields from Layout()
// stay null); FetchBlock raises when it reaches row failAtRow (1-based,
// 0 = never).
class FakeRecordSet : public kw::TCRRecordSet {
public:
  struct Field {
    kw::UString name;
    uint16_t dataType;
    uint16_t length;
    bool readOnly;
  };
  // The fields of every fake record set made from now on (ID first).
  static std::vector<Field>& Layout();

  void CreateCommand() override;
  void CreateFieldDescs() override;
  void FetchBlock(kw::TBlockHeader* block, bool fetchBack, int32_t& rowsObtained) override;
  void AllocFetchBuffer() override;
  bool ProcessFetchedException(const std::exception& e) override { return swallowErrors && e.what(); }
  FakeCommand* Cmd() { return static_cast<FakeCommand*>(GetCommand()); }
  int32_t IdAt(kw::TItemHeader* item) const;

  int32_t totalRows = 0;
  int32_t failAtRow = 0;
  int32_t nextRow = 1;
  bool swallowErrors = false;
  std::vector<int32_t> blockSizes;  // rows asked for per FetchBlock
};

}  // namespace kwtest
