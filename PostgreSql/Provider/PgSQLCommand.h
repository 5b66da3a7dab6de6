// The PostgreSQL command: rewrites ":name" markers into "$n", chooses for
// every execution between one simple query with the values written into
// the SQL text as literals and the extended protocol (Parse/Describe, then
// Bind/Execute with binary or text values), runs the statement on the
// right connection (its own, or the cursor connection for a block-wise
// SELECT outside a transaction), turns BLOB parameters into large
// objects, reads output parameters back from the result row, calls stored
// functions and procedures, follows REFCURSOR results, and executes
// batches over array parameters.
//
// Object model: create through CRCreate<TPgSQLCommand>() or the class
// record PgSQLCommandClass(); SetConnection, SetSQL (or CreateProcCall),
// parameters, then Prepare/Execute. A record set that owns the command
// points FRecordSet at itself.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/Provider/CRCommand.h"
#include "PostgreSql/Protocol/PgSQLProtocol.h"

namespace kw {

class TPgSQLConnection;
class TPgSQLRecordSet;
class TPgRead;
class TPgCursor;
class TPgSQLStatement;
class TPgSQLNet;
class TPgParser;
struct TPgProcInfo;

class TPgSQLParamDesc : public TParamDesc {
public:
  // Clears the stored scalar value for either flag (the value becomes
  // unassigned); object values stay.
  void SetNull(bool value) override;
  TPgCursor* GetAsCursor();
  void SetAsCursor(TPgCursor* value);
  // Makes obj the parameter's object and keeps the creation reference,
  // released with the parameter (or when another object is adopted).
  void AdoptObject(TSharedObject* obj);
  ~TPgSQLParamDesc() override;

  int32_t FTypeOID = 0;    // as the server described the parameter
  int32_t FArgIndex = -1;  // argument of a stored function (-1: none)

private:
  TSharedObject* FOwnedObject = nullptr;
};

std::unique_ptr<TParamDesc> NewPgSQLParamDesc();

class TPgSQLCommand : public TCRCommand {
public:
  TPgSQLCommand();
  ~TPgSQLCommand() override;

  // ---- overrides of the abstract command
  bool NeedBatchTransaction() override;
  void InternalExecuteBatch(int32_t iters, int32_t offset) override;
  const TCRCommandClass& GetCommandClass() override;
  void Prepare() override;
  void Unprepare() override;
  bool GetPrepared() override;
  void Execute() override;
  void ExecuteBatch(int32_t iters, int32_t offset) override;
  void Close() override { CloseStatement(); }
  void SetConnection(TCRConnection* value) override;
  TCursorState GetCursorState() override;
  void SetCursorState(TCursorState value) override;
  // Texts taken as they stand (the simple loader's) get their "?" markers
  // numbered as "$n", one per parameter in order.
  void SetSQL(const UString& value) override;
  UString ParseSQL(const UString& sql, TParamDescs* params, const UString& renamePrefix = UString()) override;
  bool IsValidBatchSQL() override;
  // Builds the call of a stored function ("SELECT ...") or procedure
  // ("CALL ..."); with needDescribe the parameters come from the catalog.
  // The user form (":name") becomes the user SQL, the "$n" form the SQL.
  void CreateProcCall(const UString& name, bool needDescribe, bool isQuery) override;
  bool ForceCreateSPParams() override { return true; }
  TCRCursor* GetCursor() override;
  void SetCursor(TCRCursor* value) override;
  bool SetProp(TPropId prop, const Variant& value) override;
  bool GetProp(TPropId prop, Variant& value) override;
  void BreakExec() override;
  void SessionReset() override;
  void ConnectionGone(TCRConnection* connection) override;

  // ---- stored procedures and REFCURSOR results
  // Replaces the parameters by those of the function (overload from 1).
  void InitProcParams(const UString& name, int32_t overload);
  // The caller gave the first given parameters of the routine (-1: all):
  // the inputs after them that end the call are left out of it, so their
  // defaults apply. True when the call's text changed.
  bool GiveProcArgs(int32_t given);
  // Whether the routine's parameters came from the catalog.
  bool ProcDescribed() const { return FProcInfo != nullptr; }
  void GetProcParamsInfo(const UString& schema, const UString& name, int32_t overload, TPgProcInfo& info);
  // The first and the following REFCURSOR output values (none: null).
  TPgCursor* GetFirstCursor();
  TPgCursor* GetNextCursor();

  // ---- state the record set and the driver read
  TPgSQLConnection* GetPgConnection() const { return FConnection; }
  // The connection the current statement runs on.
  TPgSQLConnection* GetUsedConnection() const { return FUsedConnection; }
  TPgSQLRecordSet* GetRecordSet() const { return FRecordSet; }
  void SetRecordSet(TPgSQLRecordSet* value) { FRecordSet = value; }
  TPgCursor* GetOwnCursor() const { return FCursor; }
  bool UsesOwnCursor() const { return FCursorRef == FCursor; }
  TPgSQLStatement* GetStatement() const;
  // True when this execution goes as a simple query.
  bool UseSimpleProtocol() const;
  // qtCursor while a REFCURSOR is read, else the parsed kind.
  TParsedSQLType GetEffectiveSQLType() const;
  // 0 text, 1 binary for a column (or a parameter) of that raw type.
  int16_t GetFormatCode(uint16_t dataType, int32_t modifier, bool isColumn) const;
  int32_t GetRowsAffected() const { return FRowsAffected; }
  int64_t GetLastInsertOID() const { return FLastInsertOID; }
  int32_t GetInParamsCount() const { return FInParamsCount; }
  int32_t GetOutParamsCount() const { return FOutParamsCount; }
  bool GetExplicitlyPrepared() const { return FExplicitlyPrepared; }
  bool GetFieldsAsText() const { return FFieldsAsText; }
  bool GetOIDAsInt() const { return FOIDAsInt; }
  void SetForceSimpleProtocol(bool value) { FForceSimpleProtocol = value; }
  // Closes the open portal or server cursor of the statement.
  void CloseStatement();
  // The command's text for Parse or Query: the SQL, or the REFCURSOR's name.
  const UString& GetStatementText() const;
  // The text holds more than one statement (what the lexer finds between
  // semicolons, blanks and comments aside; a routine's BEGIN ATOMIC body
  // and a rule's parenthesised actions belong to their statement).
  bool HasSeveralStatements();
  // A statement of the text ends the transaction or works on its savepoints
  // (COMMIT, ROLLBACK, SAVEPOINT, RELEASE and the like).
  bool ControlsTransaction() const;

  // Statements the provider runs for itself: no implicit transaction.
  bool FInternal = false;
  bool FFieldsAsText = false;
  bool FOIDAsInt = false;

private:
  friend class TPgSQLRecordSet;

  // The connection; raises when there is none or its transaction is lost.
  TPgSQLConnection* CheckConnection() const;
  // A block-wise SELECT outside a transaction runs on the cursor session.
  bool WantsCursorConnection();
  void ChooseUsedConnection();
  // Before an execution: the statement is where it runs now (prepared again
  // otherwise), and on the cursor session its reader's own transaction is
  // begun there (ended at its close, EndCursorTransaction).
  void ReadyUsedConnection();
  // What the statements of the text are, read in one walk and kept for the
  // text's version and how the session reads strings.
  struct TStatementsRead {
    uint64_t Version = 0;
    bool Scs = true;
    bool Several = false;
    bool Controls = false;
    // The places of the statements that commit.
    std::vector<uint32_t> CommitsAt;
  };
  const TStatementsRead& StatementsRead() const;
  // SetSQL's reading of the user text (the text to send, its markers and
  // kind) would come out the same for value now.
  bool ReadingHolds(const UString& value) const;
  // Unprepares and prepares again, as explicitly prepared as before.
  void PrepareAgain();
  // The parameters' directions count other inputs or outputs than the
  // statement was prepared with (the framework gives them as it executes).
  bool ParamKindsChanged() const;
  // The read of the command's record set, which holds its life on the
  // cursor session (none without a record set).
  TPgRead* Read() const;
  // Ends the reader's transaction on the cursor session: commit (a failure
  // is raised) or roll back; the quiet form rolls back after a failure.
  void EndCursorTransaction(bool commit);
  void RollBackCursorTransaction() noexcept;
  void GiveBackCursorConnection();
  // The statement was made on a cursor session that has since been
  // replaced (its cursors and prepared statements went with it).
  bool StatementSessionGone() const;
  void BeginImplicitTransaction();
  // Sends the statement and reads its answer. False, with the statement
  // marked unprepared, when mayRunAgain and the session refused it as a
  // prepared statement it no longer has outside a transaction (nothing of
  // it ran); any other failure is raised.
  bool ExecuteOnce(bool mayRunAgain);
  void CountParams();
  void DescribeStatementParams();
  void DescribeStatementFields();
  void UnprepareStatement();
  void InternalExecute();
  void ExecuteLargeObjectParams();
  // The statement with its parameters' values written in as literals (UTF-8):
  // built in `out`, or the kept text itself when it has no markers (valid
  // until the command's text changes).
  std::string_view InlineSQL(std::string& out);
  // The statement's text in UTF-8 without its markers, and where each
  // marker's literal goes; made again when the text or its markers change.
  struct TInlineTemplate {
    uint64_t Version = 0;                                // of the text it was made from
    std::vector<std::pair<int32_t, int32_t>> Positions;  // the markers, as FParamsInfo has them
    std::string Text;
    std::vector<size_t> Markers;  // byte offsets into Text
  };
  const TInlineTemplate& InlineTemplate();
  void WriteParamLiteral(std::string& out, TParamDesc* param, int32_t row);
  // The parameter (and its row) a marker of the statement binds.
  TParamDesc* MarkerParam(int32_t index, int32_t& row) const;
  // The format codes of the date, time and timestamp markers for the values
  // about to be bound: text for a text, which goes as written.
  void ChooseValueFormats(TPgSQLStatement* stmt);
  void BindParamValue(TPgSQLNet& dest, int32_t index, TPgSQLItemDesc* itemDesc);
  bool NeedReadOutParams();
  void ReadOutParams();
  void AddProcParam(const UString& name, int32_t typeOID, char16_t mode);
  // The call's text from the parameters and FProcCallName.
  void BuildProcCall();
  // The first parameter whose input the call leaves out (FProcArgsGiven).
  int32_t ProcCallEnd() const;
  bool ProcArgLeftOut(int32_t i) const;
  // The parameter's value is sent: an input the call does not leave out.
  bool SendsParam(int32_t i) const;
  void RewriteQuestionMarkers();
  std::unique_ptr<TPgParser> TextLexer(const UString& sql) const;
  UString BuildBatchSQL(bool inlineValues, int32_t count, int32_t offset, bool splice);
  // A record set reads the rows the batch statement returns.
  bool BatchReturnsRows() const;
  // A failure of an exchange: the server error through the error hook of
  // the connection whose session carried it (a lost cursor session is
  // that session's loss only, never the connection's own).
  [[noreturn]] void RaiseServerError(TPgSQLConnection* carrier, const EPgError& e);

  TPgSQLConnection* FConnection = nullptr;
  TPgSQLConnection* FUsedConnection = nullptr;
  TPgSQLRecordSet* FRecordSet = nullptr;
  int32_t FCommandTimeout = 0;
  bool FUseParamTypes = false;
  bool FDistinctParams = true;
  bool FExplicitlyPrepared = false;
  TPgCursor* FCursor = nullptr;
  TPgCursor* FCursorRef = nullptr;
  TPgCursor* FNextCursorRef = nullptr;
  bool FNativePreparation = false;
  bool FForceSimpleProtocol = false;
  int64_t FLastInsertOID = 0;
  int32_t FRowsAffected = 0;
  int32_t FInParamsCount = 0;
  int32_t FOutParamsCount = 0;
  std::vector<TParamDesc*> FInParamRefs;
  // The markers of date, time or timestamp type, whose format follows the
  // value bound.
  std::vector<int32_t> FDateTimeMarkers;
  int32_t FLastBatchIters = 0;
  int32_t FLeftmostBracket = 0;
  int32_t FRightmostBracket = 0;
  // The bracket pair right after VALUES and whether a multi-row VALUES
  // list may be spliced at it (every marker inside it, nothing after it
  // but RETURNING).
  int32_t FValuesLeft = 0;
  int32_t FValuesRight = 0;
  bool FValuesSpliceable = false;
  std::unique_ptr<TPgProcInfo> FProcInfo;
  UString FProcCallName;
  int32_t FProcArgsGiven = -1;
  int32_t FProcCallEnd = -1;  // ProcCallEnd of the call's text (-1: none left out)
  TInlineTemplate FInlineTemplate;
  mutable TStatementsRead FStatementsRead;
  // The version of the text SetSQL read from the user text (0: none, the
  // text is not such a reading), and how strings were read then.
  uint64_t FReadVersion = 0;
  bool FReadScs = true;
  // The statement at place of the text commits (asked of one the server
  // answered ROLLBACK).
  bool CommitsAt(uint32_t place);
};

const TCRCommandClass& PgSQLCommandClass();

}  // namespace kw
