// Abstract command: the SQL text as given and as sent, parameter
// descriptors and marker positions, the parsed statement kind, and batch
// execution over array parameters inside a transaction or savepoint.
// Preparing, executing and the cursor state belong to the subclass.
//
// Object model: a command kind is described by a TCRCommandClass record
// (factory and class operations); GetCommandClass() returns the record of
// the object's own kind. Create through CRCreate<T>() or the record's New.
// A command registers with the connection it is given and is told when that
// connection's session is replaced (SessionReset) or the connection goes
// away (ConnectionGone).
#pragma once

#include <atomic>

#include "Common/Provider/CRAccess.h"
#include "Common/Provider/CRParams.h"
#include "Common/Provider/CRProps.h"
#include "Common/Provider/CRSQLInfo.h"

namespace kw {

class TCRCursor;
class TCRFieldDesc;

// Class operations and factory of a command kind.
struct TCRCommandClass {
  std::unique_ptr<TCRCommand> (*New)();
  TSQLInfoClass SQLInfoClass;
  TParserClass ParserClass;  // null: the kind did not name its lexer
  TTableInfoClass TableInfoClass;
  TParamDescClass ParamDescClass;
};

// One parameter marker of the text to send.
struct TDAParamInfo {
  TCRFieldDesc* FieldDesc = nullptr;
  bool Old = false;
  UString ParamName;
  TParamDirection ParamType = pdUnknown;
  TParamDesc* ParamRef = nullptr;
  void* SB = nullptr;
  // 1-based positions in the text sent; the marker spans
  // [StartPosition, EndPosition).
  int32_t StartPosition = 0;
  int32_t EndPosition = 0;
};

class TDAParamsInfo : public TCRObjectList<TDAParamInfo> {
public:
  TDAParamInfo* GetItem(int32_t index) const { return Items(index); }
  void SetItem(int32_t index, const TDAParamInfo& value) { *Items(index) = value; }
};

class TCRCommand {
public:
  TCRCommand();
  virtual ~TCRCommand();
  TCRCommand(const TCRCommand&) = delete;
  TCRCommand& operator=(const TCRCommand&) = delete;
  virtual void Init() {}

  virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
  virtual void AfterParamMarker(UString& builder, TSQLParser& parser, TParamDesc* param);
  virtual bool IsNotParamMarker(int32_t code, int32_t prevCode);
  virtual void CreateBatchCommand();
  virtual UString GetBatchSQL(int32_t iters, int32_t offset);
  virtual bool NeedBatchTransaction() { return true; }
  virtual bool NeedBatchSavepoint() { return false; }
  virtual void InternalExecuteBatch(int32_t iters, int32_t offset);
  virtual const TCRCommandClass& GetCommandClass();
  TTableInfoClass GetTableInfoClass() { return GetCommandClass().TableInfoClass; }
  TSQLInfoClass GetSQLInfoClass() { return GetCommandClass().SQLInfoClass; }
  TParserClass GetParserClass();
  TParamDescClass GetParamDescClass() { return GetCommandClass().ParamDescClass; }
  virtual void Prepare();
  virtual void Unprepare();
  virtual bool GetPrepared() { RaiseAbstractError("TCRCommand.GetPrepared"); }
  virtual void Execute() { RaiseAbstractError("TCRCommand.Execute"); }
  virtual void ExecuteBatch(int32_t iters, int32_t offset);
  virtual void Close() {}
  virtual void SetConnection(TCRConnection* value);
  virtual void SetTransaction(TCRTransaction*) {}
  virtual TCRTransaction* GetTransaction() { return nullptr; }
  virtual TCursorState GetCursorState() { RaiseAbstractError("TCRCommand.GetCursorState"); }
  virtual void SetCursorState(TCursorState) { RaiseAbstractError("TCRCommand.SetCursorState"); }
  virtual void SetSQL(const UString& value);
  virtual UString ParseSQL(const UString& sql, TParamDescs* params, const UString& renamePrefix = UString());
  virtual void ParseSQLType();
  virtual void ParseSQLType(const UString& sql);
  virtual bool IsValidBatchSQL();
  virtual void CreateProcCall(const UString&, bool, bool) { RaiseAbstractError("TCRCommand.CreateProcCall"); }
  virtual bool ForceCreateSPParams() { return false; }
  virtual bool IsAllowedArrayType(uint16_t dataType) { return dataType <= 32; }
  virtual TParamDesc* AddParam();
  virtual TCRCursor* GetCursor() { return nullptr; }
  virtual void SetCursor(TCRCursor* value);
  virtual bool SetProp(TPropId prop, const Variant& value);
  virtual bool GetProp(TPropId prop, Variant& value);
  // Asks a running statement to stop; may be called from another thread.
  virtual void BreakExec() {}
  // The connection's session was replaced: whatever this command prepared
  // on the server is gone. The base forgets its prepared state without
  // talking to the server (SetCursorState(csInactive)); a subclass drops its
  // server-side names as well and must not contact the server here.
  virtual void SessionReset();
  // The connection is being destroyed: forget it.
  virtual void ConnectionGone(TCRConnection* connection);

  TCRConnection* GetConnection() const { return FConnection; }
  TSQLInfo* GetSQLInfo();
  void ParseSQL() { SetSentSQL(ParseSQL(FUserSQL, FParams.get(), UString())); }
  void ClearParams() { FParams->Clear(); }
  TCRCommand* GetBatchCommand() const { return FBatchCommand.get(); }
  TCRCommand* GetBatchOwner() const { return FBatchOwner; }
  TParamDescs* GetParams() const { return FParams.get(); }
  TDAParamsInfo* GetParamsInfo() const { return FParamsInfo.get(); }
  const UString& GetSQL() const { return FSQL; }
  // Changes whenever the text to send does (never to one it had before):
  // what is learned from a text is kept under its version.
  uint64_t GetSQLVersion() const { return FSQLVersion; }
  const UString& GetUserSQL() const { return FUserSQL; }
  TParsedSQLType GetParsedSQLType() const { return FParsedSQLType; }
  bool GetExecuting() const { return FExecuting.load(std::memory_order_acquire); }
  void SetExecuting(bool value) { FExecuting.store(value, std::memory_order_release); }

  void* FComponent = nullptr;
  TCommandType FCommandType = ctUnknown;
  bool FAutoCommit = false;
  TBoolProc FAfterExecute;
  bool FScanParams = true;
  bool FDisableParamScan = false;
  bool FQuoteNames = false;
  bool FTrimFixedChar = false;
  bool FEnableBCD = false;
  bool FEnableFMTBCD = false;
  std::function<void()> FReadParams;
  int32_t FBatchIters = 1;
  int32_t FBatchOffset = 0;
  int32_t FParamsProcessed = 0;
  // Its statement's text or values hold a secret (the trace's verdict,
  // given before each prepare and execution): what the server reports for
  // it is marked so, whenever it is read.
  bool FSensitive = false;

protected:
  // One marker after a colon; False when what follows is no marker.
  bool ParseSQLParam(UString& builder, TSQLParser& parser, const UString& sql, TParamDescs* params,
                     const UString& renamePrefix, int32_t prevCode, char16_t leftQuote, char16_t rightQuote);
  // The transaction handling and the execution of a batch, under the
  // internal transaction's lock.
  void LockedExecuteBatch(int32_t iters, int32_t offset);
  void InternalParseSQLType(const UString& sql);
  // Makes value the text to send; a text that differs gets a new version.
  void SetSentSQL(UString value);

  std::unique_ptr<TSQLInfo> FSQLInfo;
  TCRCommand* FBatchOwner = nullptr;
  std::unique_ptr<TCRCommand> FBatchCommand;
  TCRConnection* FConnection = nullptr;
  // The text to send (written through SetSentSQL) and as given.
  UString FSQL;
  UString FUserSQL;
  TParsedSQLType FParsedSQLType = qtUnparsed;
  // The statement kind of the last text read, so a text run again is not
  // lexed again.
  UString FKindReadFor;
  TParsedSQLType FKindRead = qtUnparsed;
  std::unique_ptr<TParamDescs> FParams;
  std::unique_ptr<TDAParamsInfo> FParamsInfo;
  std::atomic<bool> FExecuting{false};

private:
  uint64_t FSQLVersion;
};

// Appends a marker record to the command's list and returns it.
TDAParamInfo* AddParamPosition(TCRCommand* command, const UString& paramName, int32_t startPosition,
                               int32_t endPosition, TParamDesc* paramRef);
// "SAVEPOINT_BU_" and the command's address as 16 upper-case hex digits.
UString GetBatchSavepointName(const TCRCommand* command);

}  // namespace kw
