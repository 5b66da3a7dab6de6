#include "PostgreSql/Provider/PgSQLRecordSet.h"

#include "Common/RowStore/DAConsts.h"
#include "Common/RowStore/MemText.h"
#include "PostgreSql/Protocol/PgTypeOids.h"
#include "PostgreSql/Provider/PgConsts.h"
#include "PostgreSql/Provider/PgFieldsInfo.h"
#include "PostgreSql/Provider/PgProps.h"
#include "PostgreSql/Provider/PgSQLCommand.h"
#include "PostgreSql/Provider/PgSQLConnection.h"
#include "PostgreSql/Provider/PgSQLInfo.h"
#include "PostgreSql/Values/PgBinaryConverter.h"
#include "PostgreSql/Values/PgCursorValue.h"
#include "PostgreSql/Values/PgDateTime.h"
#include "PostgreSql/Values/PgLargeObject.h"
#include "PostgreSql/Values/PgSQLTypes.h"
#include "PostgreSql/Values/PgTextConverter.h"
#include "PostgreSql/Values/PgValueContext.h"

namespace kw {

namespace {

std::unique_ptr<TCRRecordSet> NewPgSQLRecordSet() { return CRCreate<TPgSQLRecordSet>(); }

bool IsGeometric(uint16_t t) { return t >= fdtPgPoint && t <= fdtPgCircle; }
bool IsPgDateTime(uint16_t t) { return t >= fdtPgDate && t <= fdtPgTimeStampTZ; }

}  // namespace

const TCRRecordSetClass& PgSQLRecordSetClass() {
  static const TCRRecordSetClass cls = {NewPgSQLRecordSet};
  return cls;
}

// ====================================================================== data class

bool TPgSQLDataClass::IsBlobDataType(uint16_t t) const {
  return t == fdtPgLargeObject || TDataClass::IsBlobDataType(t);
}

bool TPgSQLDataClass::IsObjectDataType(uint16_t t) const { return t == fdtObject; }

bool TPgSQLDataClass::IsSharedObjectDataType(uint16_t t) const {
  return IsBlobDataType(t) || IsObjectDataType(t) || t == fdtCursor || IsPgDateTime(t) || IsGeometric(t);
}

const TPgSQLDataClass& TPgSQLDataClass::Instance() {
  static const TPgSQLDataClass instance;
  return instance;
}

// ====================================================================== life

TPgSQLRecordSet::TPgSQLRecordSet() {
  FFetchAll = true;
  FFetchRows = 25;
}

TPgSQLRecordSet::~TPgSQLRecordSet() {
  if (TPgSQLConnection* c = GetUsedConnection())
    if (TPgSQLProtocol* p = c->GetProtocol()) p->ForgetRowsKeeper(this);
  // A failed commit nobody was told of is told by Disconnect.
  FRead.OweUntold(FPgCommand ? FPgCommand->GetPgConnection() : nullptr);
  try {
    Close();
  } catch (...) {}
  FKept.Drop();
  try {
    if (FPgCommand && FPgCommand->GetPrepared()) InternalUnPrepare();
  } catch (...) {}
  // The command outlives this object's members (the base owns it): it no
  // longer reaches the read.
  if (FPgCommand) FPgCommand->SetRecordSet(nullptr);
}

void TPgSQLRecordSet::CreateCommand() { SetCommand(CRCreate<TPgSQLCommand>()); }

void TPgSQLRecordSet::SetCommand(std::unique_ptr<TCRCommand> value) {
  TCRRecordSet::SetCommand(std::move(value));
  FPgCommand = static_cast<TPgSQLCommand*>(FCommand.get());
  if (FPgCommand) FPgCommand->SetRecordSet(this);
}

void TPgSQLRecordSet::SetSQL(const UString& value) {
  CheckNotBusy();
  TCRRecordSet::SetSQL(value);
}

TFieldDesc* TPgSQLRecordSet::NewFieldDesc() { return new TPgSQLFieldDesc(&DataClass()); }

TPgSQLConnection* TPgSQLRecordSet::GetUsedConnection() const {
  return FPgCommand ? FPgCommand->GetUsedConnection() : nullptr;
}

// ====================================================================== properties

bool TPgSQLRecordSet::SetProp(TPropId prop, const Variant& value) {
  switch (prop) {
    case propForceSimpleProtocol:
    case propOIDAsInt:
    case propFieldsAsText:
    case propUseParamTypes:
    case propCommandTimeout: return FPgCommand->SetProp(prop, value);
    case propCacheBlobs: FCacheBlobs = value.AsBoolean(); return true;
    case propDeferredBlobRead: FDeferredBlobRead = value.AsBoolean(); return true;
    case propCursorAsString: FCursorAsString = value.AsBoolean(); return true;
    case propUnknownAsString: FUnknownAsString = value.AsBoolean(); return true;
    case propCursorWithHold: {
      bool v = value.AsBoolean();
      if (v != FCursorWithHold) {
        UnPrepare();
        FCursorWithHold = v;
      }
      return true;
    }
    case propDistinctParams: {
      Variant current;
      FPgCommand->GetProp(propDistinctParams, current);
      if (value.AsBoolean() != current.AsBoolean()) {
        UnPrepare();
        FPgCommand->SetProp(prop, value);
      }
      return true;
    }
    case propFetchRows: {
      int32_t v = std::clamp<int32_t>(value.AsInteger(), 1, MaxFetchRows);
      if (v != FFetchRows && FFetchCursor && FFetchCursor->StmtHandle() && !FFetchCursor->StmtHandle()->FFetchAll)
        FFetchCursor->StmtHandle()->FFetchSize = v;
      return TCRRecordSet::SetProp(prop, value);
    }
    default: return TCRRecordSet::SetProp(prop, value);
  }
}

bool TPgSQLRecordSet::GetProp(TPropId prop, Variant& value) {
  value = Variant();
  switch (prop) {
    case propForceSimpleProtocol:
    case propOIDAsInt:
    case propFieldsAsText:
    case propUseParamTypes:
    case propDistinctParams:
    case propCommandTimeout: return FPgCommand->GetProp(prop, value);
    case propCacheBlobs: value = Variant(FCacheBlobs); return true;
    case propDeferredBlobRead: value = Variant(FDeferredBlobRead); return true;
    case propUnknownAsString: value = Variant(FUnknownAsString); return true;
    case propCursorWithHold: value = Variant(FCursorWithHold); return true;
    case propFetchRows: value = Variant(FFetchRows); return true;
    default: return TCRRecordSet::GetProp(prop, value);
  }
}

// ====================================================================== prepare and open

void TPgSQLRecordSet::Prepare() {
  FExplicitlyPrepared = true;
  try {
    TCRRecordSet::Prepare();
  } catch (...) {
    // Not prepared: the command stays as it was.
    FExplicitlyPrepared = false;
    throw;
  }
}

void TPgSQLRecordSet::InternalPrepare() {
  TCRRecordSet::InternalPrepare();
  SetupFetchCursor();
}

void TPgSQLRecordSet::DetectCommandType() {
  if (!FPgCommand->UseSimpleProtocol()) {
    TPgSQLConnection* c = GetUsedConnection();
    TPgSQLProtocol* p = c ? c->GetProtocol() : nullptr;
    TPgSQLStatement* stmt = FFetchCursor ? FFetchCursor->StmtHandle() : nullptr;
    const bool returnsRows = p && stmt && p->RowsReturn(stmt);
    FPgCommand->FCommandType =
        returnsRows && (FDescribeExecute || FPgCommand->GetOutParamsCount() == 0 || !FPgCommand->UsesOwnCursor())
            ? ctCursor
            : ctStatement;
  } else {
    // A simple query tells whether it returns rows only once it ran
    // (ExecCommand); a REFCURSOR's does.
    FPgCommand->FCommandType = FPgCommand->UsesOwnCursor() ? ctUnknown : ctCursor;
  }
}

void TPgSQLRecordSet::SetupFetchCursor() {
  if (FPgCommand->UsesOwnCursor() && FPgCommand->GetOutParamsCount() > 0) {
    if (TPgCursor* cursor = FPgCommand->GetFirstCursor()) {
      try {
        if (FPgCommand->GetCursorState() < csExecuted) FPgCommand->Execute();
        FPgCommand->SetCursor(cursor);
        FPgCommand->Prepare();
        FFetchCursor = cursor;
      } catch (...) {
        try {
          FPgCommand->SetCursor(nullptr);
          FPgCommand->Unprepare();
        } catch (...) {}
        throw;
      }
      DetectCommandType();
      return;
    }
  }
  FFetchCursor = static_cast<TPgCursor*>(FPgCommand->GetCursor());
  DetectCommandType();
}

void TPgSQLRecordSet::InternalUnPrepare() {
  if (FPgCommand->UsesOwnCursor()) {
    TCRRecordSet::InternalUnPrepare();
  } else {
    FPgCommand->Unprepare();
    FPgCommand->SetCursor(nullptr);
    TCRRecordSet::InternalUnPrepare();
  }
  FFetchCursor = nullptr;
  FPgCommand->FCommandType = ctUnknown;
  FExplicitlyPrepared = false;
}

bool TPgSQLRecordSet::ReadsWhole() { return FFetchAll || FPgCommand->HasSeveralStatements(); }

void TPgSQLRecordSet::InternalOpen(bool disableInitFields) {
  if (!FFetchAll && FPgCommand->HasSeveralStatements()) {
    // Several results: as with FetchAll on, the last one is shown, read
    // whole when the set opens (a block read on could hold values of two).
    struct Restore {
      TPgSQLRecordSet* rs;
      bool uniDirectional;
      ~Restore() {
        rs->FFetchAll = false;
        rs->FUniDirectional = uniDirectional;
      }
    } restore{this, FUniDirectional};
    FFetchAll = true;
    FUniDirectional = false;
    TCRRecordSet::InternalOpen(disableInitFields);
  } else {
    TCRRecordSet::InternalOpen(disableInitFields);
  }
  if (FNeedExtFieldsInfo) {
    GetFieldsInfo();
    DoAfterFetch();
  }
}

void TPgSQLRecordSet::InternalClose() {
  // A failure not told yet (the failed commit the end of the rows made, the
  // failure that ended the rows read ahead) or this close's (its commit)
  // fails the close once it is done.
  std::exception_ptr failure = FRead.TakeUntold();
  FKept.Drop();
  try {
    FPgCommand->CloseStatement();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  FRead.Reset();
  TCRRecordSet::InternalClose();
  if (!FPrepared) InternalUnPrepare();
  if (failure) std::rethrow_exception(failure);
}

bool TPgSQLRecordSet::IsFullReopen() { return TCRRecordSet::IsFullReopen() || !FPgCommand->UsesOwnCursor(); }

void TPgSQLRecordSet::Reopen() {
  CheckNotBusy();
  FKept.Drop();
  FRead.Reset();
  if (!IsFullReopen()) FPgCommand->CloseStatement();
  TCRRecordSet::Reopen();
}

bool TPgSQLRecordSet::CanDisconnect() { return !FNeedExtFieldsInfo && TCRRecordSet::CanDisconnect(); }

bool TPgSQLRecordSet::NeedInitFieldsOnFetch() {
  return !FPgCommand->UsesOwnCursor() || TCRRecordSet::NeedInitFieldsOnFetch();
}

bool TPgSQLRecordSet::NeedUnPrepareAfterFetch() {
  // The rows fetched with the end are handed on first: the failure (its
  // commit's) is the read's, told after them.
  try {
    FPgCommand->CloseStatement();
  } catch (...) {
    FRead.Fail(std::current_exception(), false, true);
  }
  return !FPrepared;
}

void TPgSQLRecordSet::ExecCommand(int32_t iters, int32_t offset) {
  CheckNotBusy();
  bool preparedHere = false;
  if (!FPgCommand->GetPrepared()) {
    InternalPrepare();
    preparedHere = true;
  } else if (FPgCommand->UsesOwnCursor() && FPgCommand->ParamKindsChanged()) {
    // Prepared before its parameters were given: whether it reads outputs
    // or gives a reader is learnt again.
    FPgCommand->PrepareAgain();
    DetectCommandType();
  }
  // A command that arrived prepared (a cursor another command executed)
  // is read through its current cursor.
  if (!FFetchCursor) {
    FFetchCursor = static_cast<TPgCursor*>(FPgCommand->GetCursor());
    DetectCommandType();
  }
  FJoinResults = false;
  FRead.Reset();
  try {
    FPgCommand->ReadyUsedConnection();
    const bool whole = ReadsWhole();
    if (TPgSQLStatement* stmt = FFetchCursor ? FFetchCursor->StmtHandle() : nullptr) {
      // A cursor or portal gives its rows block by block, and lives only
      // inside a transaction (the cursor session's reader has one), a WITH
      // HOLD cursor also outside one. Any other result comes whole, and the
      // set still reads it a block at a time as it arrives.
      TPgSQLConnection* used = GetUsedConnection();
      const bool inPieces =
          !whole && ((used && used->GetInTransaction()) || (FCursorWithHold && FPgCommand->UseSimpleProtocol()));
      stmt->FFetchAll = !inPieces;
      stmt->FWithHold = FCursorWithHold;
      stmt->FFetchSize = inPieces ? FFetchRows : 0;
    }
    TCRRecordSet::ExecCommand(iters, offset);
    auto* batch = static_cast<TPgSQLCommand*>(FPgCommand->GetBatchCommand());
    if (FPgCommand->UseSimpleProtocol()) {
      // A simple query tells whether it returns rows only once it ran.
      TPgSQLConnection* c = GetUsedConnection();
      TPgSQLStatement* stmt = iters >= 2 && batch ? batch->GetStatement()
                              : FFetchCursor      ? FFetchCursor->StmtHandle()
                                                  : nullptr;
      const bool rows = c && c->GetProtocol() && stmt && c->GetProtocol()->RowsReturn(stmt);
      FPgCommand->FCommandType = rows ? ctCursor : ctStatement;
    }
    const bool batchRows = FPgCommand->FCommandType == ctCursor && iters >= 2 && batch;
    if (batchRows) FFetchCursor->SetStmtHandle(batch->GetStatement());
    FJoinResults = batchRows || FJoinRequested;
    FJoinTypes.clear();
    if (TPgSQLStatement* stmt = FJoinResults && FFetchCursor ? FFetchCursor->StmtHandle() : nullptr)
      for (const TPgSQLItemDesc& d : stmt->FFields) FJoinTypes.push_back(d.TypeOid);
    if (FPgCommand->FCommandType != ctCursor) {
      if (preparedHere)
        InternalUnPrepare();
      else
        FPgCommand->CloseStatement();
    }
    FRead.Opened(GetUsedConnection(),
                 !whole && FPgCommand->FCommandType == ctCursor && FFetchCursor ? FFetchCursor->StmtHandle() : nullptr);
  } catch (...) {
    FPgCommand->RollBackCursorTransaction();
    if (!FDescribeExecute && FPgCommand->FAfterExecute) FPgCommand->FAfterExecute(false);
    if (preparedHere) {
      try {
        InternalUnPrepare();
      } catch (...) {}
    }
    throw;
  }
  if (!FDescribeExecute && FPgCommand->FAfterExecute) FPgCommand->FAfterExecute(true);
}

// ====================================================================== fields

void TPgSQLRecordSet::DescribeWithoutExecute() {
  // Parse and Describe of the text, closed again: the statement does not run.
  TPgSQLConnection* c = FPgCommand->GetPgConnection();
  if (!c) throw Exception(UString(SConnectionNotDefined));
  TPgSQLProtocol* p = c->GetProtocol();
  if (!p) throw Exception(UString(SConnectionIsClosed));
  // On the simple road every value goes in as an untyped literal; markers
  // declared "unknown" are resolved the same way.
  const UString text = FPgCommand->GetStatementText();
  int32_t markers = 0;
  TDAParamsInfo* infos = FPgCommand->GetParamsInfo();
  for (int32_t i = 0; i < infos->Count(); ++i) {
    const TDAParamInfo* info = infos->Items(i);
    const size_t start = size_t(info->StartPosition), end = size_t(info->EndPosition - 1);
    if (start < end && end <= text.size()) markers = std::max(markers, StrToInt32(text.substr(start, end - start)));
  }
  const std::vector<int32_t> types(size_t(markers), PgOid::Unknown);
  TPgSQLStatement stmt;
  c->NoteRequestSent();
  try {
    p->PrepareStmt(&stmt, text, FPgCommand->GetEffectiveSQLType(), types);
    FDescribedFields = stmt.FFields;
    p->UnPrepareStmt(&stmt);
  } catch (const EPgError& e) {
    p->DetachStmt(&stmt);
    c->RaiseProtocolError(e);
  }
  p->DetachStmt(&stmt);
  c->SyncSessionState();
  for (TPgSQLItemDesc& d : FDescribedFields) d.FormatCode = 0;  // the simple path reads text
  FUseDescribedFields = true;
}

void TPgSQLRecordSet::CreateFieldDescs() {
  bool undo = false;
  FUseDescribedFields = false;
  FFieldsComplete = false;
  FFieldsReused = false;
  if (FPgCommand->GetCursorState() == csInactive) {
    TPgSQLConnection* c = FPgCommand->GetPgConnection();
    if (FPgCommand->UseSimpleProtocol() && c && c->GetProtocolVersion() != pv20 && FPgCommand->UsesOwnCursor()) {
      DescribeWithoutExecute();
    } else if (FPgCommand->UseSimpleProtocol()) {
      // Protocol 2.0 describes a result only by producing it.
      FDescribeExecute = true;
      try {
        ExecCommand(1, 0);
      } catch (...) {
        FDescribeExecute = false;
        throw;
      }
      FDescribeExecute = false;
      undo = true;
    } else {
      InternalPrepare();
      undo = true;
    }
  }
  struct Undo {
    TPgSQLRecordSet* rs;
    bool& undo;
    ~Undo() {
      if (undo) {
        try {
          rs->InternalUnPrepare();
        } catch (...) {}
      }
    }
  } undoGuard{this, undo};

  const TPgSQLItemDescs* descs = nullptr;
  if (FUseDescribedFields) {
    if (FDescribedFields.empty()) throw Exception(UString(SNotRows));
    descs = &FDescribedFields;
  } else {
    if (FPgCommand->FCommandType != ctCursor) throw Exception(UString(SNotRows));
    TPgSQLConnection* c = GetUsedConnection();
    if (!c || !c->GetProtocol() || !FFetchCursor || !FFetchCursor->StmtHandle()) throw Exception(UString(SNotRows));
    descs = &c->GetProtocol()->DescribeFields(FFetchCursor->StmtHandle());
    if (ReuseKeptFields(*descs)) return;
  }
  FKeptFields.Clear();
  FActualFields.assign(descs->size(), nullptr);
  for (size_t i = 0; i < descs->size(); ++i) {
    const TPgSQLItemDesc& d = (*descs)[i];
    auto* field = static_cast<TPgSQLFieldDesc*>(CreateFieldDesc());
    std::unique_ptr<TFieldDesc> owned(field);
    field->FName = d.FieldName;
    field->FActualName = d.FieldName;
    field->FFieldNo = static_cast<uint16_t>(FFields.Count() + 1);
    field->FTableOID = d.TableOid;
    field->FTableCol = d.TableCol;
    field->FIsTextMode = d.FormatCode == 0;
    SetupFieldType(field, d.TableCol, d.TypeOid, d.TypeModifier);
    field->FActualFieldNo = static_cast<int32_t>(i) + 1;
    FActualFields[i] = field;
    FFields.Add(std::move(owned));
    if (field->DataType() == fdtObject && field->ObjectType()) ExpandObjectFields(field->ObjectType(), field);
  }
  ReadTablesInfo();
  FTablesInfo->SetCaseSensitive(true);
  FFieldsMadeFrom = *descs;
  FFieldsMadeFor = FPgCommand->GetSQLVersion();
  FFieldsDetectedWith.reset();
  FFieldsTablesChanges = FTablesInfo->Changes();
  const TCursorState s = FPgCommand->GetCursorState();
  if (s == csExecuted || s == csFetching || s == csFetchingAll)
    FNeedExtFieldsInfo = true;
  else
    GetFieldsInfo();
}

bool TPgSQLRecordSet::ReuseKeptFields(const TPgSQLItemDescs& descs) {
  if (FKeptFields.Count() == 0 || FFields.Count() > 0 || FOnGetCachedFields ||
      size_t(FKeptFields.Count()) != descs.size() || FPgCommand->GetSQLVersion() != FFieldsMadeFor ||
      descs != FFieldsMadeFrom)
    return false;
  ReadTablesInfo();
  FTablesInfo->SetCaseSensitive(true);
  if (FTablesInfo->Changes() != FFieldsTablesChanges ||
      (FTablesInfo->GetCount() > 0 && (AsksCatalog() || ColumnsNameTheirTables() != FFieldsByOID)))
    return false;
  // Types found to hold under the same inputs before hold again.
  const TPgSQLTypes::TDetectInputs inputs = DetectingTypes()->DetectInputs(DetectFlags());
  if (FFieldsDetectedWith != inputs) {
    for (size_t i = 0; i < descs.size(); ++i)
      if (!FieldTypeHolds(static_cast<TPgSQLFieldDesc*>(FKeptFields[int32_t(i)]), descs[i])) return false;
    FFieldsDetectedWith = inputs;
  }
  FFields.Swap(FKeptFields);
  FActualFields.resize(descs.size());
  for (size_t i = 0; i < descs.size(); ++i) {
    auto* field = static_cast<TPgSQLFieldDesc*>(FFields[int32_t(i)]);
    FActualFields[i] = field;
    // The names as made, before MakeFieldNamesUnique runs again.
    if (!SameUnits(field->FName, descs[i].FieldName)) field->FName = descs[i].FieldName;
    field->FReserved = false;
  }
  FFieldsComplete = true;
  FFieldsReused = true;
  const TCursorState s = FPgCommand->GetCursorState();
  FNeedExtFieldsInfo = s == csExecuted || s == csFetching || s == csFetchingAll;
  return true;
}

void TPgSQLRecordSet::ClearFields() {
  if (FFields.Count() > 0) {
    FKeptFields.Clear();
    // Only descriptors finished for their text, one per column, serve again.
    if (FFieldsComplete && size_t(FFields.Count()) == FActualFields.size()) FKeptFields.Swap(FFields);
  }
  FFieldsComplete = false;
  TCRRecordSet::ClearFields();
}

void TPgSQLRecordSet::ReadTablesInfo() {
  const uint64_t version = FPgCommand->GetSQLVersion();
  if (FTablesReadFor == version && FTablesInfo->Changes() == FTablesReadChanges) return;
  FTablesReadFor = 0;
  // The tables of another text go: columns are matched against the tables
  // of the text that gave them.
  const UString& sql = FPgCommand->GetSQL();
  const size_t textHash = std::hash<UString>{}(sql);
  if (FTablesTextHash && *FTablesTextHash != textHash) FTablesInfo->Clear();
  FTablesTextHash = textHash;
  FPgCommand->GetSQLInfo()->ParseTablesInfo(sql, *FTablesInfo);
  FTablesReadFor = version;
  FTablesReadChanges = FTablesInfo->Changes();
}

void TPgSQLRecordSet::DetectFieldType(const UString& fieldName, int16_t tableCol, int32_t typeOID, int32_t modifier,
                                      uint16_t& dataType, uint16_t& subDataType, int32_t& length, int32_t& scale,
                                      int32_t& size, bool& fixed) {
  TPgDetectedType t = DetectingTypes()->Detect(typeOID, modifier, DetectFlags());
  // The system column oid of a table is a number, not a large object.
  if (t.DataType == fdtPgLargeObject && tableCol < 0 && CompareKeys(fieldName, u"OID") == 0) {
    t.DataType = fdtInt32;
    t.Size = GetBufferSize(fdtInt32, 0);
  }
  dataType = t.DataType;
  subDataType = t.SubDataType;
  length = t.Length;
  scale = t.Scale;
  size = t.Size;
  fixed = t.Fixed;
}

const TPgSQLTypes* TPgSQLRecordSet::DetectingTypes() const {
  TPgSQLConnection* c = GetUsedConnection() ? GetUsedConnection() : FPgCommand->GetPgConnection();
  if (!c) throw Exception(UString(SConnectionNotDefined));
  return c->GetTypes();
}

TPgDetectFlags TPgSQLRecordSet::DetectFlags() const {
  return {.LongStrings = FLongStrings,
          .FlatBuffers = FFlatBuffers,
          .OIDAsInt = FPgCommand->GetOIDAsInt(),
          .EnableBCD = FPgCommand->FEnableBCD,
          .EnableFMTBCD = FPgCommand->FEnableFMTBCD,
          .CursorAsString = FCursorAsString,
          .UnknownAsString = FUnknownAsString,
          .FieldsAsText = FPgCommand->GetFieldsAsText(),
          .NumericAsText = FNumericAsText};
}

bool TPgSQLRecordSet::FieldTypeHolds(TPgSQLFieldDesc* field, const TPgSQLItemDesc& d) {
  uint16_t dataType, subDataType;
  int32_t length, scale, size;
  bool fixed;
  DetectFieldType(d.FieldName, d.TableCol, d.TypeOid, d.TypeModifier, dataType, subDataType, length, scale, size,
                  fixed);
  return field->DataType() == dataType && field->SubDataType() == subDataType && field->FDBLength == length &&
         field->FDBScale == scale && field->FSize == size && field->FFixed == fixed;
}

void TPgSQLRecordSet::SetupFieldType(TPgSQLFieldDesc* field, int16_t tableCol, int32_t typeOID, int32_t modifier) {
  uint16_t dataType, subDataType;
  int32_t length, scale, size;
  bool fixed;
  DetectFieldType(field->FName, tableCol, typeOID, modifier, dataType, subDataType, length, scale, size, fixed);
  field->FDBType = static_cast<uint16_t>(typeOID & 0xFFFF);
  field->FDBLength = length;
  field->FDBScale = scale;
  field->SetDataType(dataType);
  field->SetSubDataType(subDataType);
  field->FSize = size;
  field->FLength = static_cast<uint16_t>(std::clamp(length, 0, 65535));
  // Negative scales (time precisions below 6) are kept as their 16-bit pattern.
  field->FScale = static_cast<uint16_t>(static_cast<int16_t>(std::clamp(scale, -32768, 32767)));
  field->FFixed = fixed;
}

// ====================================================================== values

void TPgSQLRecordSet::GetFieldData(TFieldDesc* field, void* fieldBuf, void* dest, bool needConvert) {
  const uint16_t t = field->DataType();
  if (t == fdtObject || (t >= fdtPgLargeObject && t <= fdtPgCircle)) {
    std::memcpy(dest, fieldBuf, sizeof(void*));
    return;
  }
  TCRRecordSet::GetFieldData(field, fieldBuf, dest, needConvert);
}

void TPgSQLRecordSet::PutFieldData(TFieldDesc* field, void* fieldBuf, const void* source, bool needConvert,
                                   bool isDatabaseValue) {
  TCRRecordSet::PutFieldData(field, fieldBuf, source, needConvert, isDatabaseValue);
  const uint16_t sub = field->SubDataType();
  const int32_t scale = static_cast<int16_t>(field->FScale);
  if ((sub == fdtPgTime || sub == fdtPgTimeStamp || sub == fdtPgTimeStampTZ || sub == fdtPgTimeTZ) &&
      (field->DataType() == fdtTime || field->DataType() == fdtDateTime) && scale < 0 && !field->HasParent()) {
    // Rounded to the column's declared precision p (scale p - 6).
    WriteValue<double>(fieldBuf,
                       PgRoundRecordTime(ReadValue<double>(fieldBuf), scale + 6, field->DataType() == fdtTime));
  }
}

bool TPgSQLRecordSet::IsMappableDataType(uint16_t t) const {
  return (t >= 1 && t <= 32) || (t >= fdtPgDate && t <= fdtPgCircle);
}

bool TPgSQLRecordSet::GetMappedDataType(uint16_t t, uint16_t& mapped, UString& typeName, int32_t& length,
                                        int32_t& scale) const {
  if (IsPgDateTime(t)) {
    mapped = fdtString;
    typeName = u"VARCHAR";
    length = 255;
    scale = -1;
    return true;
  }
  if (IsGeometric(t)) {
    mapped = fdtMemo;
    typeName = u"MEMO";
    length = -1;
    scale = -1;
    return true;
  }
  return TCRRecordSet::GetMappedDataType(t, mapped, typeName, length, scale);
}

void TPgSQLRecordSet::InternalCreateComplexField(void* recBuf, TFieldDesc* field) {
  uint8_t* slot = static_cast<uint8_t*>(recBuf) + field->FOffset;
  switch (field->DataType()) {
    case fdtCursor: WriteValue<void*>(slot, (new TPgRefCursor())->GetGCHandle()); break;
    case fdtPgLargeObject: {
      TPgSQLConnection* c = GetUsedConnection();
      auto* lo = new TPgSQLLargeObject(c ? c->GetValueContext() : nullptr);
      lo->SetCached(FCacheBlobs);
      WriteValue<void*>(slot, lo->GetGCHandle());
      break;
    }
    default: TCRRecordSet::CreateComplexField(recBuf, field); break;
  }
}

void TPgSQLRecordSet::CreateComplexField(void* recBuf, TFieldDesc* field) { InternalCreateComplexField(recBuf, field); }

void TPgSQLRecordSet::FreeComplexField(void* recBuf, TFieldDesc* field) {
  TCRRecordSet::FreeComplexField(recBuf, field);
}

// ====================================================================== fetching

void TPgSQLRecordSet::FetchBlock(TBlockHeader* block, bool fetchBack, int32_t& rowsObtained) {
  rowsObtained = 0;
  if (fetchBack) return;
  // Rows read ahead come first (also after the session or the statement
  // went), then what ended them.
  if (FKept.Any()) {
    if (FKept.Take(block, rowsObtained)) {
      FNoFetchData = true;
      FRead.RowsEnded();
      FPgCommand->SetCursorState(csFetched);
    }
    return;
  }
  if (!FFetchCursor || !FFetchCursor->StmtHandle()) return;
  TPgSQLConnection* c = GetUsedConnection();
  TPgSQLProtocol* p = c ? c->GetProtocol() : nullptr;
  TPgSQLStatement* stmt = FFetchCursor->StmtHandle();
  if (!p) {
    // A result read to its end (the rest kept before the session closed)
    // needs no session to end, nor to tell the failure it ended with.
    if (stmt->FPendingFailure) std::rethrow_exception(std::exchange(stmt->FPendingFailure, nullptr));
    if (stmt->FNoData) return;
    if (TPgSQLConnection* owner = FPgCommand->GetPgConnection()) owner->GetInternalTransaction()->CheckNotLost();
    throw Exception(UString(SConnectionIsClosed));
  }
  FFetchContext = c->GetValueContext();
  // Read one result further, the columns would take values of the next.
  if (!FFetchAll && p->HasMoreResultSets() && p->RowsPending(stmt)) CheckNextResult(*stmt);
  if (!FFetchAll && stmt->FSimpleQueryExecute && !p->RowsPending(stmt)) c->NoteRequestSent();
  const TFetchFieldProc proc = TFetchFieldProc::Of<&TPgSQLRecordSet::FetchValue>(this);
  FFetchRowBase = 0;
  rowsObtained = p->FetchStmt(stmt, block->ItemCount, block, proc);
  // A batch that ran its statement once per row gives one result per
  // statement, all alike: they are read on into the same rows.
  bool more = FJoinResults && p->HasMoreResultSets();
  while (more) {
    CheckJoinedResult(*stmt);
    if (rowsObtained >= block->ItemCount) break;
    FFetchRowBase = rowsObtained;
    rowsObtained += p->FetchStmt(stmt, block->ItemCount - rowsObtained, block, proc);
    more = p->HasMoreResultSets();
  }
  FFetchRowBase = 0;
  FNoFetchData = p->NoData(stmt) && !more;
  if (FNoFetchData) FRead.RowsEnded();
  if (FNoFetchData && !p->HasMoreResultSets()) FPgCommand->SetCursorState(csFetched);
  // The session state changes only with a ReadyForQuery, not between rows.
  if (p->ProtocolState() != psStmtFetching) c->SyncSessionState();
  // Read block by block, the rest may still be arriving when another
  // exchange needs the session: this reader then takes it.
  if (!FFetchAll) p->KeepRowsFor(stmt, TKeepRowsProc::Of<&TPgSQLRecordSet::KeepPendingRows>(this));
}

void TPgSQLRecordSet::KeepPendingRows() {
  TPgSQLConnection* c = GetUsedConnection();
  TPgSQLProtocol* p = c ? c->GetProtocol() : nullptr;
  TPgSQLStatement* stmt = FFetchCursor ? FFetchCursor->StmtHandle() : nullptr;
  if (!p || !stmt) return;
  const TBusyScope busy(*this);
  FFetchContext = c->GetValueContext();
  FFetchRowBase = 0;
  FRead.Fail(FKept.Keep(*p, *stmt, TFetchFieldProc::Of<&TPgSQLRecordSet::FetchValue>(this),
                        [this](const TPgSQLStatement& next) { CheckNextResult(next); }));
  // The rows of an exchange refused whole that the reader still holds (its
  // block's, not handed on yet) are refused too: it fails after the row it
  // is on.
  if (stmt->FAnswers.RowsRefused) {
    if (CurrentItem) {
      CurrentItem->Next = nullptr;
      LastItem = CurrentItem;
    } else {
      FirstItem = LastItem = nullptr;
    }
  }
}

void TPgSQLRecordSet::CheckNextResult(const TPgSQLStatement& stmt) const {
  if (!FJoinResults) throw Exception(UString(SSeveralResults));
  CheckJoinedResult(stmt);
}

void TPgSQLRecordSet::CheckJoinedResult(const TPgSQLStatement& stmt) const {
  bool same = stmt.FFields.size() == FJoinTypes.size();
  for (size_t i = 0; same && i < FJoinTypes.size(); ++i) same = stmt.FFields[i].TypeOid == FJoinTypes[i];
  if (!same) throw Exception(UString(SBatchResultsDiffer));
}

namespace {

// Rethrows the exception being handled; a value refused is told with its
// column (wire errors are the session's).
[[noreturn]] void RethrowForColumn(const TFieldDesc* field) {
  try {
    throw;
  } catch (const EPgError&) {
    throw;
  } catch (Exception& e) {
    e.SetMessage(e.Message() + u" (column \"" + field->FName + u"\")");
    throw;
  }
}

}  // namespace

void TPgSQLRecordSet::FetchValue(TPgSQLNet& source, int32_t size, void* fetchBlock, int32_t rowNo, int32_t fieldNo) {
  if (fieldNo < 0 || static_cast<size_t>(fieldNo) >= FActualFields.size() || !FActualFields[size_t(fieldNo)])
    throw EPgError(TPgSeverity::sError, u"The result has more columns than its description");
  TPgSQLFieldDesc* field = FActualFields[size_t(fieldNo)];
  auto* block = static_cast<TBlockHeader*>(fetchBlock);
  uint8_t* recBuf = ItemRecord(BlockMan.BlockItem(block, FFetchRowBase + rowNo));
  if (field->IsComplex()) return FetchComplexValue(source, size, recBuf, field);
  // A value kept in the record itself: converted straight into its slot.
  uint8_t& indicator = recBuf[IndicatorOffset(field)];
  if (size < 0) {
    indicator = 1;
    return;
  }
  indicator = 0;
  const bool trim = field->FFixed && FTrimFixedChar;
  try {
    if (field->FIsTextMode)
      TPgTextConverter::ReadValue(source, size, recBuf + field->FOffset, field->FSize, field->DataType(),
                                  field->SubDataType(), trim, *FFetchContext);
    else
      TPgBinaryConverter::ReadValue(source, size, recBuf + field->FOffset, field->FSize, field->DataType(),
                                    field->SubDataType(), trim, *FFetchContext);
  } catch (...) {
    indicator = 1;
    RethrowForColumn(field);
  }
}

void TPgSQLRecordSet::FetchComplexValue(TPgSQLNet& source, int32_t size, uint8_t* recBuf, TPgSQLFieldDesc* field) {
  CreateComplexField(recBuf, field);
  uint8_t& indicator = recBuf[IndicatorOffset(field)];
  if (size < 0) {
    indicator = 1;
    return;
  }
  indicator = 0;
  uint8_t* slot = recBuf + field->FOffset;
  void* dest = slot;
  int32_t destSize = field->FSize;
  const uint16_t t = field->DataType();
  void* heapBuf = nullptr;
  if (t == fdtHeapString || t == fdtHeapWideString) {
    if (!FStringHeap) FStringHeap = std::make_unique<TStringHeap>();
    const int64_t bytes = t == fdtHeapString ? int64_t(size) + 1 : 2 * int64_t(size) + 2;
    if (bytes > INT32_MAX) throw ERangeError(UString(SValueTooLong));
    heapBuf = FStringHeap->NewBuf(static_cast<int32_t>(bytes));
    dest = heapBuf;
    destSize = static_cast<int32_t>(bytes);
  }
  // A BLOB value goes whole into the string heap when the record set keeps
  // them there; else its first piece comes from the record set's arena,
  // lent to the BLOB's storage only while the value is written.
  const bool heapBlob = BlobInHeap(field);
  TCRBlobData* lentTo = nullptr;
  if (!heapBlob && (t == fdtBlob || t == fdtMemo || t == fdtWideMemo)) {
    if (auto* blob = ReadValue<TBlob*>(slot)) {
      lentTo = blob->GetData();
      lentTo->SetPieceArena(ValueArena());
    }
  }
  const bool trim = field->FFixed && FTrimFixedChar;
  try {
    if (heapBlob) {
      TBlobValueWriter out(slot, FStringHeap.get());
      if (field->FIsTextMode)
        TPgTextConverter::ReadBlobValue(source, size, t, out);
      else
        TPgBinaryConverter::ReadBlobValue(source, size, t, field->SubDataType(), out);
    } else if (field->FIsTextMode) {
      TPgTextConverter::ReadValue(source, size, dest, destSize, t, field->SubDataType(), trim, *FFetchContext);
    } else {
      TPgBinaryConverter::ReadValue(source, size, dest, destSize, t, field->SubDataType(), trim, *FFetchContext);
    }
  } catch (...) {
    if (lentTo) lentTo->SetPieceArena(nullptr);
    if (heapBuf) FStringHeap->DisposeBuf(heapBuf);
    indicator = 1;
    RethrowForColumn(field);
  }
  if (lentTo) lentTo->SetPieceArena(nullptr);
  if (heapBuf) WriteValue<void*>(slot, heapBuf);
}

void TPgSQLRecordSet::ProcessFetchedBlock(TBlockHeader* block, bool) {
  if (FDeferredBlobRead || !FCacheBlobs) return;
  if (FFetchAll) {
    if (FPgCommand->GetCursorState() != csFetched && FPgCommand->GetCursorState() != csInactive) return;
    ReadCachedLargeObjects(FirstItem);
  } else {
    ReadCachedLargeObjects(BlockMan.BlockItem(block, 0));
  }
}

void TPgSQLRecordSet::ReadCachedLargeObjects(TItemHeader* from) {
  std::vector<TFieldDesc*> fields;
  for (int32_t i = 0; i < FFields.Count(); ++i)
    if (FFields[i]->DataType() == fdtPgLargeObject && !FFields[i]->HasParent()) fields.push_back(FFields[i]);
  if (fields.empty()) return;
  PPieceHeader shared = nullptr;
  TCompressedBlob scratchOwner;
  try {
    for (TItemHeader* item = from; item; item = item->Next) {
      uint8_t* recBuf = ItemRecord(item);
      for (TFieldDesc* f : fields) {
        auto* lo = dynamic_cast<TPgSQLLargeObject*>(ReadValue<TSharedObject*>(recBuf + f->FOffset));
        if (lo && lo->IsCreated()) lo->ReadBlob(shared);
      }
    }
  } catch (...) {
    if (shared) scratchOwner.FreePiece(shared);
    throw;
  }
  if (shared) scratchOwner.FreePiece(shared);
}

bool TPgSQLRecordSet::FetchMayBeRetried(const std::exception& e) const {
  // A FETCH the server refused because its transaction had failed already
  // leaves a cursor of the connection's own session to be asked again,
  // after its scope check (a WITH HOLD one lives on past the rollback).
  // Any other failure is the cursor's own (its query failed: the server
  // can run it no more; it went): asked again, the FETCH would fail the
  // transaction now open.
  auto* pe = dynamic_cast<const EPgError*>(&e);
  if (!pe || pe->IsFatalError() || pe->SqlState() != u"25P02") return false;
  return FRead.CursorOfOwnSession();
}

bool TPgSQLRecordSet::ProcessFetchedException(const std::exception& e) {
  const bool retry = FetchMayBeRetried(e);
  // A reader of the cursor session that failed ends its transaction there:
  // its statement's work is undone, and the session serves others.
  if (!retry) FPgCommand->RollBackCursorTransaction();
  try {
    if (auto* pe = dynamic_cast<const EPgError*>(&e)) FPgCommand->RaiseServerError(GetUsedConnection(), *pe);
    throw;
  } catch (...) {
    if (!retry) FRead.Fail(std::current_exception(), true);
    throw;
  }
}

void TPgSQLRecordSet::DoBeforeFetch(bool& cancel) {
  TCRRecordSet::DoBeforeFetch(cancel);
  if (!cancel) return;
  FKept.Drop();
  TPgSQLConnection* c = GetUsedConnection();
  TPgSQLProtocol* p = c ? c->GetProtocol() : nullptr;
  TPgSQLStatement* stmt = FFetchCursor ? FFetchCursor->StmtHandle() : nullptr;
  if (p && stmt) {
    for (;;) {
      int32_t n = p->FetchStmt(stmt, std::max(FFetchRows, 1), nullptr, {});
      if (p->NoData(stmt) || n == 0 || !FFetchAll) break;
    }
  }
  FPgCommand->SetCursorState(csFetched);
}

bool TPgSQLRecordSet::Fetch(bool fetchBack) {
  CheckNotBusy();
  // From inside the connection's notice handler a fetch is refused before
  // anything changes: the reader stays where it is.
  if (TPgSQLConnection* c = GetUsedConnection())
    if (TPgSQLProtocol* p = c->GetProtocol()) p->CheckNotInHandler();
  // The rows received before the read's failure come first (those read
  // ahead too), then the failure, repeated: never the end of the rows.
  if (FRead.Failed() && !FKept.Any()) FRead.RaiseFailure();
  if (fetchBack) return FetchOn(true);
  if (FetchOn(false)) return true;
  // The failed commit the end of the rows made.
  if (FRead.Failed()) FRead.RaiseFailure();
  return false;
}

bool TPgSQLRecordSet::FetchOn(bool fetchBack) {
  // Checked ahead of the cursor state: after a reconnect the command no
  // longer knows its statement and would end the rows quietly. Rows read
  // ahead, and the failure their reading met, come before the server is
  // asked anything.
  const char16_t* const end =
      fetchBack
          ? nullptr
          : FRead.RowsGone(GetUsedConnection(), FFetchCursor ? FFetchCursor->StmtHandle() : nullptr, !FKept.Any());
  if (!end) return TCRRecordSet::Fetch(fetchBack);
  // Rows read ahead are still handed on, then what their reading met.
  if (FKept.Any()) return InternalFetch(false);
  // A lost transaction says so first.
  if (TPgSQLConnection* owner = FPgCommand->GetPgConnection()) owner->GetInternalTransaction()->CheckNotLost();
  // The rows are gone for good: every later fetch says so, without asking
  // the server again.
  FRead.Fail(std::make_exception_ptr(Exception(UString(end))));
  FRead.RaiseFailure();
}

bool TPgSQLRecordSet::FetchAllowed(bool fetchBack) { return !fetchBack; }

bool TPgSQLRecordSet::ReuseFetchBlock() { return !FFetchAll; }

int32_t TPgSQLRecordSet::RowsArrivedToEnd(int32_t most) {
  // Rows read ahead or results read on into the same rows come otherwise.
  if (FKept.Any() || FJoinResults || !FFetchCursor || !FFetchCursor->StmtHandle()) return 0;
  TPgSQLConnection* c = GetUsedConnection();
  TPgSQLProtocol* p = c ? c->GetProtocol() : nullptr;
  return p ? p->RowsReceivedToEnd(FFetchCursor->StmtHandle(), most) : 0;
}

void TPgSQLRecordSet::FetchAll() {
  TCursorState s = FPgCommand->GetCursorState();
  if (s != csExecuted && s != csFetching) return;
  FPgCommand->SetCursorState(csFetchingAll);
  for (;;) {
    while (Fetch(false) && !FNoFetchData) {}
    TPgSQLConnection* c = GetUsedConnection();
    TPgSQLProtocol* p = c ? c->GetProtocol() : nullptr;
    if (c && c->GetConnected() && p && p->HasMoreResultSets() && FPgCommand->GetCursorState() != csInactive) {
      // Several statements in one query: the set keeps the last result.
      FreeData();
      InitData();
      FEOF = false;
      InitFields();
      FPgCommand->SetCursorState(csFetchingAll);
      continue;
    }
    break;
  }
  if (FPgCommand->GetCursorState() != csInactive) FPgCommand->SetCursorState(csFetched);
}

void TPgSQLRecordSet::SetToEnd() {
  FetchAll();
  TCRRecordSet::SetToEnd();
}

void TPgSQLRecordSet::DetectIdentityField() {
  FIdentityField = nullptr;
  FIdentityIsPartOfComplexPK = false;
  TCRTableInfo* table = GetUpdatingTableInfo();
  if (!table) return;
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    auto* f = dynamic_cast<TPgSQLFieldDesc*>(FFields[i]);
    if (f && CompareKeys(f->FActualName, u"OID") == 0 && f->FTableCol <= 0 && f->FTableInfo == table) {
      FIdentityField = f;
      return;
    }
  }
}

}  // namespace kw

// ====================================================================== key and default information

namespace kw {

bool TPgSQLRecordSet::AsksCatalog() const { return FExtendedFieldsInfo || FDefaultValues || FFieldOrigins != foNone; }

bool TPgSQLRecordSet::ColumnsNameTheirTables() const {
  TPgSQLConnection* c = GetUsedConnection() ? GetUsedConnection() : FPgCommand->GetPgConnection();
  return c && dynamic_cast<TPgSQLProtocol30*>(c->GetProtocol()) != nullptr;
}

void TPgSQLRecordSet::GetFieldsInfo() {
  FNeedExtFieldsInfo = false;
  // Kept descriptors were finished for the same text and tables.
  if (FFieldsReused) return;
  const bool query = AsksCatalog();
  const int32_t tableCount = FTablesInfo->GetCount();
  if (tableCount == 0) {
    FFieldsComplete = true;
    return;
  }
  TSQLInfo* info = FPgCommand->GetSQLInfo();
  TCRColumnsInfo columns;
  info->ParseColumnsInfo(FPgCommand->GetSQL(), columns);

  auto tableIndexOf = [&](const UString& prefix) {
    UString p = info->UnQuote(prefix);
    for (int32_t i = 0; i < tableCount; ++i)
      if (info->UnQuote(FTablesInfo->GetItem(i)->GetTableAlias()) == p) return i;
    for (int32_t i = 0; i < tableCount; ++i) {
      TSQLObjectInfo parts;
      info->SplitObjectName(FTablesInfo->GetItem(i)->GetTableName(), parts);
      if (info->UnQuote(FTablesInfo->GetItem(i)->GetTableName()) == p || info->UnQuote(parts.Name) == p) return i;
    }
    return -1;
  };
  int32_t starTable = -1;
  for (int32_t i = 0; i < columns.Count(); ++i) {
    TCRColumnInfo* c = columns.GetItem(i);
    c->TableIndex = c->Table.empty() ? -1 : tableIndexOf(c->Table);
    if (c->Name == u"*" && starTable < 0) starTable = c->Table.empty() ? 0 : std::max(c->TableIndex, 0);
  }

  TPgSQLConnection* c = GetUsedConnection() ? GetUsedConnection() : FPgCommand->GetPgConnection();
  // Protocol 3.0 reports the table and column of every result column: the
  // catalog rows are then matched exactly, also across joined tables.
  const bool byOID = ColumnsNameTheirTables();
  std::vector<TPgFieldsInfoRow> rows;
  if (query && c) {
    std::vector<TPgFieldsInfoTable> tables;
    for (int32_t i = 0; i < tableCount; ++i) {
      TSQLObjectInfo parts;
      info->SplitObjectName(FTablesInfo->GetItem(i)->GetTableName(), parts);
      tables.push_back({info->NormalizeName(parts.Schema, false, true), info->NormalizeName(parts.Name, false, true)});
    }
    for (const auto& r : c->QueryRows(BuildFieldsInfoSQL(tables, byOID, c->GetMajorServerVersion(),
                                                         c->GetMinorServerVersion(), *c->GetSQLInfo())))
      rows.push_back(ReadFieldsInfoRow(r));
  }

  struct Entry {
    UString Name, Alias;
    int32_t Table = -1;
    const TPgFieldsInfoRow* Row = nullptr;
    bool Used = false;
  };
  std::vector<Entry> entries;
  for (int32_t i = 0; i < columns.Count(); ++i) {
    TCRColumnInfo* col = columns.GetItem(i);
    if (col->Name == u"*") {
      for (const TPgFieldsInfoRow& r : rows)
        if (col->Table.empty() || r.TableIndex == col->TableIndex)
          entries.push_back({r.Name, UString(), r.TableIndex, &r});
      continue;
    }
    Entry e{col->Name, col->Alias, col->TableIndex, nullptr};
    if (!col->Name.empty())
      for (const TPgFieldsInfoRow& r : rows)
        if (r.Name == col->Name && (col->TableIndex < 0 || r.TableIndex == col->TableIndex)) {
          e.Row = &r;
          if (e.Table < 0) e.Table = r.TableIndex;
          break;
        }
    entries.push_back(e);
  }

  auto apply = [&](TPgSQLFieldDesc* f, const TPgFieldsInfoRow& r) {
    f->FDefaultExpr = r.Default;
    const bool integer = f->DataType() == fdtInt32 || f->DataType() == fdtInt64;
    f->FIsAutoIncrement = r.IsIdentity || (integer && r.Default.find(u"nextval") != UString::npos);
    f->FIsKey = r.IsKey;
    f->FRequired = !f->FIsAutoIncrement && !r.IsGenerated && r.NotNull;
  };
  for (int32_t i = 0; i < FFields.Count(); ++i) {
    auto* f = dynamic_cast<TPgSQLFieldDesc*>(FFields[i]);
    if (!f || f->HasParent() || f->FFieldDescKind != fdkData) continue;
    Entry* entry = nullptr;
    for (Entry& e : entries) {
      if (e.Used) continue;
      if ((!e.Alias.empty() && e.Alias == f->FActualName) || (e.Alias.empty() && e.Name == f->FActualName)) {
        entry = &e;
        break;
      }
    }
    if (entry) entry->Used = true;
    int32_t table = entry ? entry->Table : -1;
    if (byOID && f->FTableOID != 0) {
      const TPgFieldsInfoRow* row = nullptr;
      for (const TPgFieldsInfoRow& r : rows)
        if (r.TableOID == f->FTableOID && r.AttNum == f->FTableCol) {
          row = &r;
          break;
        }
      if (row) {
        f->FActualName = row->Name;
        if (table < 0) table = row->TableIndex;
        apply(f, *row);
      }
    } else if (entry) {
      if (!entry->Alias.empty() && !entry->Name.empty()) f->FActualName = entry->Name;
      if (entry->Row) apply(f, *entry->Row);
    }
    if (table < 0 && rows.empty() && !entry) table = starTable >= 0 ? starTable : 0;
    if (table >= 0 && table < tableCount) f->FTableInfo = FTablesInfo->GetItem(table);
  }
  FFieldsByOID = byOID;
  FFieldsComplete = !query;
}

}  // namespace kw
