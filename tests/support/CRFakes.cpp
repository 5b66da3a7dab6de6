/*
 * Implements the scripted fakes. The connection hands out class tables whose factories build
 * FakeCommand, FakeRecordSet and FakeTransaction, so the base provider code makes fakes wherever
 * it would make real objects. Every fake appends to one static log, which JoinLog reads back.
 * Server failures go through FakeConnection::Fail, which runs the error hook via DoError before
 * throwing, so a reconnect hook sees each one. The record set fills fetch blocks from a row
 * counter.
 */
#include "CRFakes.h"

#include <cstdlib>
#include <cstring>

#include "Common/Runtime/CRParser.h"

using namespace kw;

namespace kwtest {

// A function-local static lives for the whole process; nothing here clears it, so entries build up
// until a caller clears the vector.
std::vector<std::string>& FakeLog() {
  static std::vector<std::string> log;
  return log;
}

std::string JoinLog() {
  std::string s;
  // Entries are joined with semicolons, e.g. {"begin", "commit"} gives "begin;commit".
  for (const auto& l : FakeLog()) s += (s.empty() ? "" : ";") + l;
  return s;
}

static void Log(const std::string& s) { FakeLog().push_back(s); }

// The fake server reports its transaction status as a real one does.
void FakeTransaction::StartTransaction() {
  CheckInactive();
  Log("begin");
  Account()->ReportStatus('T');
}
void FakeTransaction::Commit() {
  CheckActive();
  EndLost(true);
  Log("commit");
  Account()->ReportStatus('I');
}
void FakeTransaction::Rollback() {
  CheckActive();
  // When EndLost answers true, the rollback stops here: nothing is logged, failRollback is not
  // consulted and no status is reported.
  if (EndLost(false)) return;
  Log("rollback");
  // The throw comes after the log entry and before the 'I' status, so the log shows the attempt
  // while no idle status is reported.
  if (failRollback) throw Exception("rollback failed");
  Account()->ReportStatus('I');
}
void FakeTransaction::Savepoint(const UString& name) { Log("savepoint " + Utf16ToUtf8(name)); }
void FakeTransaction::ReleaseSavepoint(const UString& name) { Log("release " + Utf16ToUtf8(name)); }
void FakeTransaction::RollbackToSavepoint(const UString& name) {
  Log("rollback to " + Utf16ToUtf8(name));
  if (failRollback) throw Exception("rollback failed");
}

namespace {

std::unique_ptr<TCRCommand> NewFakeCommand() { return CRCreate<FakeCommand>(); }
std::unique_ptr<TSQLParser> NewLexer(UStringView text) { return TSQLParser::Create(text); }
// Aggregate initialisation, so the entries must follow the field order of TCRCommandClass.
const TCRCommandClass kFakeCommandClass = {NewFakeCommand, NewSQLInfo, NewLexer, NewTableInfo, NewParamDesc};
std::unique_ptr<TCRRecordSet> NewFakeRecordSet() { return CRCreate<FakeRecordSet>(); }
const TCRRecordSetClass kFakeRecordSetClass = {NewFakeRecordSet};
std::unique_ptr<TCRTransaction> NewFakeTransaction() { return CRCreate<FakeTransaction>(); }
const TCRTransactionClass kFakeTransactionClass = {NewFakeTransaction};

}  // namespace

const TCRCommandClass& FakeConnection::GetCommandClass() { return kFakeCommandClass; }
const TCRRecordSetClass& FakeConnection::GetRecordSetClass() { return kFakeRecordSetClass; }
const TCRTransactionClass& FakeConnection::GetTransactionClass() { return kFakeTransactionClass; }

void FakeConnection::Connect(const UString& connectString) {
  // A Connect on a connected fake returns without counting, logging or calling the base class.
  if (FConnected) return;
  ConnectScope scope(this);
  ++connectCalls;
  Log("connect");
  // A refused login puts FConnected back to false before Fail raises, yet connectCalls and the log
  // still record the attempt; the base Connect runs only after a login succeeds, since Fail never
  // returns.
  FConnected = true;
  if (!serverUp || wrongPassword) {
    FConnected = false;
    Fail(EFakeFatal(wrongPassword ? "password authentication failed" : "server down"));
  }
  TCRConnection::Connect(connectString);
}

void FakeConnection::Disconnect() {
  ++disconnectCalls;
  Variant t;
  GetProp(propConnectionTimeout, t);
  Log("disconnect");
  FConnected = false;
}

bool FakeConnection::IsFatalError(const Exception& e) { return dynamic_cast<const EFakeFatal*>(&e) != nullptr; }

void FakeConnection::Fail(const Exception& e) {
  bool fail = true;
  // Whatever DoError does with fail, the error is raised afterwards, and it is re-created by type:
  // an EFakeFatal stays EFakeFatal and anything else becomes a plain Exception with the same
  // message.
  DoError(e, fail);
  if (dynamic_cast<const EFakeFatal*>(&e)) throw EFakeFatal(e.Message());
  throw Exception(e.Message());
}

void InstallReconnectHook(FakeConnection& c, int maxAttempts, std::vector<int>* seen) {
  // The hook holds c by reference, so the connection must outlive it. With maxAttempts 2, a fatal
  // error at attempt 1 asks to reconnect and one at attempt 2 does not; non-fatal errors never do.
  c.FOnError = [&c, maxAttempts, seen](const Exception& e, bool&, bool& reconnect, int32_t attempt) {
    if (seen) seen->push_back(attempt);
    reconnect = c.IsFatalError(e) && attempt < maxAttempts;
  };
}

const TCRCommandClass& FakeCommand::GetCommandClass() { return kFakeCommandClass; }

FakeConnection* ConnOf(TCRCommand* c) { return static_cast<FakeConnection*>(c->GetConnection()); }

void FakeCommand::Execute() {
  FakeConnection* conn = ConnOf(this);
  if (!conn || !conn->GetConnected()) throw Exception("not connected");
  // fmBeforeSend fails before the request counts as sent, fmAfterSend after it, and fmPlain falls
  // through to a non-fatal syntax error with the request sent; a failing run uses up one failCount
  // and leaves executed, the log and FState unchanged.
  if (failCount > 0 && failMode != fmNone) {
    --failCount;
    if (failMode == fmBeforeSend) conn->Fail(EFakeFatal("connection lost before send"));
    conn->NoteRequestSent();
    if (failMode == fmAfterSend) conn->Fail(EFakeFatal("connection lost after send"));
    conn->Fail(Exception("syntax error"));
  }
  conn->NoteRequestSent();
  ++executed;
  Log("exec " + Utf16ToUtf8(GetSQL()));
  FState = csExecuted;
}

void FakeRecordSet::CreateCommand() { SetCommand(CRCreate<FakeCommand>()); }

std::vector<FakeRecordSet::Field>& FakeRecordSet::Layout() {
  // One static layout, shared by every fake record set, with ID as field 1.
  static std::vector<Field> layout = {{u"ID", fdtInt32, 0, false}};
  return layout;
}

void FakeRecordSet::CreateFieldDescs() {
  for (const auto& d : Layout()) {
    TFieldDesc* f = CreateFieldDesc();
    f->FName = f->FActualName = d.name;
    f->SetDataType(d.dataType);
    f->FLength = d.length;
    f->FSize = GetBufferSize(d.dataType, d.length);
    f->FReadOnly = d.readOnly;
    f->FFieldNo = static_cast<uint16_t>(FFields.Count() + 1);
    f->FActualFieldNo = f->FFieldNo;
    FFields.Add(f);
  }
}

void FakeRecordSet::AllocFetchBuffer() {
  FFetchBufferSize = 64;
  FFetchBuffer = std::malloc(64);
}

void FakeRecordSet::FetchBlock(TBlockHeader* block, bool, int32_t& rowsObtained) {
  blockSizes.push_back(block->ItemCount);
  rowsObtained = 0;
  // Rows stop at the block's ItemCount or after totalRows: with totalRows 5 and blocks of 2, the
  // calls give 2, 2 and 1 rows, and only the third sets csFetched.
  for (int i = 0; i < block->ItemCount && nextRow <= totalRows; ++i) {
    // failAtRow is cleared before the throw and nextRow is not advanced, so the failure happens
    // once and a later fetch resumes at that same row.
    if (failAtRow != 0 && nextRow == failAtRow) {
      failAtRow = 0;
      throw Exception("fetch failed");
    }
    uint8_t* rec = ItemRecord(Blocks().BlockItem(block, i));
    WriteValue<int32_t>(rec + FFields[0]->FOffset, nextRow++);
    // The null flags sit after the data, one byte per field: all are set to 1, then the first (ID)
    // is cleared, so only ID is non-null.
    std::memset(rec + FDataSize, 1, static_cast<size_t>(FFields.Count()));  // null but ID
    rec[FDataSize] = 0;
    ++rowsObtained;
  }
  if (nextRow > totalRows) Cmd()->SetCursorState(csFetched);
}

// Reads the first bytes of the record, which is where FetchBlock writes the ID when
// FFields[0]->FOffset is 0.
int32_t FakeRecordSet::IdAt(TItemHeader* item) const { return ReadValue<int32_t>(ItemRecord(item)); }

}  // namespace kwtest
