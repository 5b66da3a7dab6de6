#include "Dbx/PostgreSql/PgDbxCommand.h"

#include <atomic>
#include <cstring>

#include "Common/Provider/CRParams.h"
#include "Common/Provider/CRTransaction.h"
#include "Common/RowStore/MemBlob.h"
#include "Dbx/PostgreSql/PgDbxConnection.h"
#include "PostgreSql/Provider/PgProps.h"
#include "PostgreSql/Provider/PgSQLCommand.h"
#include "PostgreSql/Provider/PgSQLConnection.h"
#include "PostgreSql/Provider/PgSQLRecordSet.h"
#include "PostgreSql/Values/PgCursorValue.h"
#include "PostgreSql/Values/PgDateTime.h"
#include "PostgreSql/Values/PgSQLTypes.h"

namespace kw {

namespace {

// Savepoint names: a number, not an address (which would tell the server
// log where the driver's objects live).
std::atomic<uint64_t> g_savepointSerial{0};

}  // namespace

// ---- TPgDbxCursor ----

TPgDbxCursor::~TPgDbxCursor() { ReleaseAllParamValues(); }

TPgConnection* TPgDbxCursor::PgConnection() const { return static_cast<TPgConnection*>(FConnection); }

TPgSQLRecordSet* TPgDbxCursor::PgRecordSet() const { return static_cast<TPgSQLRecordSet*>(FRecordSet); }

void TPgDbxCursor::CreateProviderRecordSet(TCRSQLConnection*) {
  auto rs = CRCreate<TPgSQLRecordSet>();
  rs->GetCommand()->SetProp(propScanParams, Variant(false));
  // The framework only reads a result: its text and bytes values need no
  // BLOB objects.
  rs->FBlobsInHeap = true;
  SetData(rs.release(), true);
}

int32_t TPgDbxCursor::FromDataType(uint16_t dataType, bool fixed, int32_t& subType) {
  switch (dataType) {
    case fdtGuid: subType = DBXSubTypeGuid; return FUseUnicode ? DBXTypeWideString : DBXTypeString;
    case fdtPgLargeObject: subType = DBXSubTypeBinary; return DBXTypeBlob;
    default: return TCRSQLCursor::FromDataType(dataType, fixed, subType);
  }
}

int32_t TPgDbxCursor::GetColLength(TFieldDesc* field) {
  if (field->DataType() == fdtGuid) {
    const int32_t len = field->HasParent() ? field->FLength : field->FSize;
    return FUseUnicode ? 2 * len : len;
  }
  return TCRSQLCursor::GetColLength(field);
}

DBXResult TPgDbxCursor::GetValue(int32_t column, void* buffer, int32_t& isNull) {
  TFieldDesc* f = Field(column);
  if (f->DataType() != fdtGuid) return CopyValue(f, buffer, isNull);
  isNull = -1;
  if (!FOnRow || !FRecBuf || FRecordSet->GetNull(f, FRecBuf)) return DBXErrNone;
  isNull = 0;
  const size_t size = static_cast<size_t>(f->FSize);
  if (FScratch.size() < size + 1) FScratch.resize(size + 1);
  bool blank = false;
  FRecordSet->GetField(f, FRecBuf, FScratch.data(), false, blank);
  FScratch[size] = 0;
  const size_t n = strnlen(reinterpret_cast<const char*>(FScratch.data()), size);
  if (FUseUnicode) {
    // The 8-bit GUID text widened in place of the column's size x 2 bytes.
    auto* out = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i + 1 < size && i < n; ++i) WriteValue<char16_t>(out + 2 * i, FScratch[i]);
    WriteValue<char16_t>(out + 2 * std::min(n, size - 1), 0);
  } else {
    std::memcpy(buffer, FScratch.data(), std::min(n + 1, size));
  }
  return DBXErrNone;
}

void TPgDbxCursor::PrepareParamValue(TParamDesc* param) {
  auto* p = static_cast<TPgSQLParamDesc*>(param);
  const uint16_t t = param->GetDataType();
  if ((t == fdtBlob || t == fdtMemo || t == fdtWideMemo) && !dynamic_cast<TBlob*>(p->GetParamObject()) &&
      !(param->GetValueType() == varByRef && param->GetObject()))
    p->AdoptObject(new TBlob(t == fdtWideMemo));
  else if (t == fdtCursor && !(param->GetValueType() == varByRef && param->GetObject()))
    p->AdoptObject(new TPgRefCursor());
}

void TPgDbxCursor::ReleaseParamValue(TParamDesc* param) {
  if (param->GetValueType() == varByRef) static_cast<TPgSQLParamDesc*>(param)->AdoptObject(nullptr);
}

void TPgDbxCursor::GetParamValueText(TParamDesc* param, UString& typeText, UString& valueText) {
  const uint16_t t = param->GetDataType();
  if (t != fdtBlob && t != fdtMemo && t != fdtWideMemo && t != fdtCursor) {
    TCRSQLCursor::GetParamValueText(param, typeText, valueText);
    return;
  }
  typeText = t == fdtBlob ? u"Blob" : t == fdtMemo ? u"Memo" : t == fdtWideMemo ? u"WideMemo" : u"Cursor";
  TSharedObject* obj = param->GetValueType() == varByRef ? param->GetObject() : nullptr;
  if (param->GetNull() || !obj) {
    valueText = u"<NULL>";
  } else if (auto* cursor = dynamic_cast<TPgRefCursor*>(obj)) {
    valueText = u"<CURSOR:" + cursor->CursorName() + u">";
  } else if (auto* blob = dynamic_cast<TBlob*>(obj)) {
    valueText = (t == fdtBlob ? u"<BLOB:" : u"<MEMO:") + IntToStr(blob->GetSize()) + u">";
  } else {
    valueText = u"<NULL>";
  }
}

UString TPgDbxCursor::ParamValueRead(TParamDesc* param) {
  TSharedObject* obj = param->GetValueType() == varByRef && !param->GetNull() ? param->GetObject() : nullptr;
  auto* blob = dynamic_cast<TBlob*>(obj);
  if (!blob) return TCRSQLCursor::ParamValueRead(param);
  const std::vector<uint8_t> bytes = blob->GetAsBytes();
  if (!blob->IsUnicode()) return BytesAsText(bytes);
  UString text(bytes.size() / sizeof(char16_t), u'\0');  // UTF-16 as it is held
  std::memcpy(text.data(), bytes.data(), text.size() * sizeof(char16_t));
  return text;
}

DBXResult TPgDbxCursor::Prepare() {
  TCRRecordSet* rs = ProviderRecordSet();
  bool undescribed = false;
  Variant useParamTypes;
  try {
    TCRSQLConnection& conn = CheckConnection();
    FUseUnicode = GetPropBool(conn.SQLConnection(), propUseUnicode);
    TCRCommand* cmd = rs->GetCommand();
    if (FIsStoredProc && FPrepared && !cmd->GetPrepared()) cmd->CreateProcCall(FSQL, true, false);
    // The framework describes parameters after the prepare: until then each
    // marker is an input whose type the server infers.
    if (FPrepared && !FIsStoredProc) {
      while (cmd->GetParams()->Count() < MarkerCount()) {
        cmd->AddParam()->SetParamType(pdInput);
        undescribed = true;
      }
      if (undescribed) {
        rs->GetProp(propUseParamTypes, useParamTypes);
        rs->SetProp(propUseParamTypes, Variant(false));
      }
    }
  } catch (const std::exception& e) {
    return GetError(e);
  }
  const DBXResult r = TCRSQLCursor::Prepare();
  if (undescribed) {
    try {
      rs->SetProp(propUseParamTypes, useParamTypes);
    } catch (const std::exception& e) {
      return GetError(e);
    }
  }
  return r;
}

void TPgDbxCursor::BeforeExecute() {
  CheckConnection();
  TPgConnection* conn = PgConnection();
  FUseUnicode = conn->PgConnection()->GetUseUnicode();
  TCRTransaction* tx = conn->SQLConnection()->GetInternalTransaction();
  // A lost transaction takes no savepoint: the statement fails naming it,
  // or ends it (ROLLBACK). Nor does a failed one (a reader's fetch failed
  // in it), which the server refuses any savepoint: the statement runs as
  // it would without, and ends it or fails.
  if (conn->FSkipTransError && tx && tx->GetInTransaction() && !tx->GetLost() &&
      conn->SQLConnection()->Account().Status() != 'E') {
    FSavepoint = u"quillet_" + Utf8ToUtf16(std::to_string(++g_savepointSerial));
    tx->Savepoint(FSavepoint);
    FHasSavepoint = true;
    FControlsTransaction = !FIsStoredProc && PgRecordSet()->GetPgCommand()->ControlsTransaction();
  }
  if (!FIsStoredProc) return;
  TPgSQLRecordSet* rs = PgRecordSet();
  TPgSQLCommand* cmd = rs->GetPgCommand();
  const bool changed = cmd->GiveProcArgs(FParamsGiven);
  // An unprepared call is built anew from the parameters the framework
  // described.
  if (!FPrepared || !cmd->ProcDescribed()) {
    cmd->CreateProcCall(FSQL, false, false);
    return;
  }
  // A prepared one is prepared again when the inputs it leaves out change.
  if (cmd->GetPrepared() && !changed) return;
  if (rs->FActive) {
    FOnRow = false;
    rs->Close();
  }
  rs->UnPrepare();
  rs->Prepare();
}

void TPgDbxCursor::AfterExecute(bool success) {
  if (!FHasSavepoint) return;
  FHasSavepoint = false;
  TCRConnection* conn = CheckConnection().SQLConnection();
  TCRTransaction* tx = conn->GetInternalTransaction();
  // A failed statement is undone alone; a successful one lets go of its
  // savepoint, so a long transaction does not pile them up. One that ended
  // the transaction or worked on its savepoints took the savepoint with it
  // (a COMMIT, a rollback to an earlier savepoint, a RELEASE of one) or
  // holds one of the application's now (a SAVEPOINT): it is left as it is.
  // A reader whose statement failed after the rows it opened with failed
  // the transaction: the statement is undone, its reader gives those rows
  // and then the failure.
  if (success && conn->Account().Status() != 'E') {
    if (FControlsTransaction) return;
    try {
      tx->ReleaseSavepoint(FSavepoint);
    } catch (...) {
      // The session went inside the statement's result (a reader gives the
      // rows it received, then that failure): the savepoint went with it,
      // and the transaction is lost.
      if (!tx->GetLost()) throw;
    }
  } else if (tx->GetInTransaction()) {
    tx->RollbackToSavepoint(FSavepoint);
  }
}

// ---- TPgCommand ----

std::unique_ptr<TCRSQLCursor> TPgCommand::CreateCursor(TCRSQLConnection* connection) {
  auto c = std::make_unique<TPgDbxCursor>(FIdeVer);
  c->SetConnection(connection);
  return c;
}

void TPgCommand::Init(TCRSQLConnection* connection) {
  TCRSQLCommand::Init(connection);
  auto* conn = static_cast<TPgConnection*>(connection);
  TCRRecordSet* rs = FSQLCursor->ProviderRecordSet();
  rs->SetProp(propOIDAsInt, Variant(!conn->FOIDAsLargeObject));
  rs->SetProp(propExtendedFieldsInfo, Variant(conn->FExtendedFieldsInfo));
  rs->SetProp(propUnknownAsString, Variant(conn->FUnknownAsString));
  rs->SetProp(propForceSimpleProtocol, Variant(conn->FUnpreparedExecute));
  rs->SetProp(propUseParamTypes, Variant(!conn->FDetectParamTypes));
  rs->SetProp(propCursorWithHold, Variant(conn->FCursorWithHold));
  // A REFCURSOR column of a result gives the cursor's name, which the caller
  // can FETCH from in the same transaction; cursor output parameters of
  // stored procedures keep their own road.
  rs->SetProp(propCursorAsString, Variant(true));
}

DBXResult TPgCommand::SetOption(int32_t code, int64_t value) {
  TCRSQLCommand::SetOption(code, value);
  if (code == coStoredProc && FSQLCursor->FIsStoredProc)
    FSQLCursor->ProviderRecordSet()->SetProp(propUseParamTypes, Variant(false));
  return DBXErrNone;
}

Variant TPgCommand::ConvertParamValue(TParamBinding& b, bool input, int32_t dbxType, int32_t subType, int64_t precision,
                                      int32_t scale, const TDbxValue& value) {
  if ((b.DataType == fdtString || b.DataType == fdtWideString) && subType == DBXSubTypeGuid) {
    b.DataType = fdtGuid;
    UString text = value.Text16();
    b.Null = text.empty();
    return b.Null ? Variant() : Variant(std::move(text));
  }
  Variant v = TCRSQLCommand::ConvertParamValue(b, input, dbxType, subType, precision, scale, value);
  // A date the server's forms do not reach is refused here, not when it
  // is sent.
  if (v.VarType() == varDate) {
    int32_t days = 0;
    int64_t ticks = 0;
    TPgTimeStamp::FromDateTime(v.AsDateTime(), days, ticks);
  }
  return v;
}

TBlob* TPgCommand::ParamBlob(TParamDesc* param) {
  const uint16_t t = param->GetDataType();
  if (t != fdtBlob && t != fdtMemo && t != fdtWideMemo) return nullptr;
  return param->GetValueType() == varByRef ? dynamic_cast<TBlob*>(param->GetObject()) : nullptr;
}

void TPgCommand::BindBlobValue(TParamDesc* param, Variant&& value) {
  // Into the parameter's BLOB object: bytes as they are, a memo's text in
  // the object's own form.
  TBlob* blob = ParamBlob(param);
  if (!blob) throw Exception(u"The parameter has no BLOB value");
  switch (value.VarType()) {
    case varUString: blob->SetAsWideString(value.WideText()); break;
    case varString: blob->SetAsAnsiString(value.AnsiText()); break;
    default: blob->SetAsBytes(value.Bytes()); break;
  }
}

}  // namespace kw
