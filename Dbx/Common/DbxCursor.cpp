#include "Dbx/Common/DbxCursor.h"

#include <algorithm>
#include <cstring>

#include "Common/Provider/CRParams.h"
#include "Common/RowStore/MemConvert.h"
#include "Common/Runtime/CRFunctions.h"
#include "Common/Runtime/CRParser.h"
#include "Dbx/Common/DbxConnection.h"
#include "Dbx/Common/DbxTrace.h"
#include "Platform/FormatSettings.h"

namespace kw {

namespace {

// The largest lengths a text column reports, its terminator included: 32 766
// bytes of 8-bit text, 32 765 UTF-16 units.
constexpr int32_t kMaxStringLength = 32767;
constexpr int32_t kMaxWideStringLength = 32766;

}  // namespace

[[noreturn]] void RaiseUnknownDataType(int32_t type) {
  throw EConvertError(u"Unknown data type (" + IntToStr(type) + u")");
}

uint16_t DbxToDataType(int32_t dbxType, int32_t subType) {
  switch (dbxType) {
    case DBXTypeString: return subType == DBXSubTypeWide ? fdtWideString : fdtString;
    case DBXTypeDate: return fdtDate;
    case DBXTypeBlob:
      if (subType == DBXSubTypeMemo) return fdtMemo;
      if (subType == DBXSubTypeWide) return fdtWideMemo;
      return fdtBlob;
    case DBXTypeBoolean: return fdtBoolean;
    // The unsigned types as the internal types that hold their whole range
    // (UInt16 and UInt32 are sent as the next wider server integer).
    case DBXTypeInt16:
    case DBXTypeUInt8: return fdtInt16;
    case DBXTypeUInt16: return fdtUInt16;
    case DBXTypeInt32: return fdtInt32;
    case DBXTypeUInt32: return fdtUInt32;
    case DBXTypeDouble: return subType == DBXSubTypeMoney ? fdtCurrency : fdtFloat;
    case DBXTypeBcd:
    case DBXTypeFmtBcd: return fdtFMTBCD;
    case DBXTypeBytes: return fdtBytes;
    case DBXTypeTime: return fdtTime;
    case DBXTypeDateTime:
    case DBXTypeTimeStamp: return fdtDateTime;
    case DBXTypeVarBytes: return fdtVarBytes;
    case DBXTypeCursor: return fdtCursor;
    case DBXTypeInt64: return fdtInt64;
    case DBXTypeAdt: return fdtObject;
    case DBXTypeArray: return fdtArray;
    case DBXTypeRef: return fdtReference;
    case DBXTypeTable: return fdtTable;
    case DBXTypeWideString: return fdtWideString;
    case DBXTypeSingle: return fdtFloat;
    case DBXTypeInt8: return fdtInt8;
    case DBXTypeVariant: return fdtVariant;
    default: RaiseUnknownDataType(dbxType);
  }
}

// ---- TMemSQLCursor ----

TMemSQLCursor::TMemSQLCursor(int32_t ideVer) : TCRSQLObject(TCRSQLObjectType::otCursor, ideVer) {}

TMemSQLCursor::~TMemSQLCursor() {
  FreeRecordBuffer();
  if (FRecordSet) FRecordSet->ShareUseCount(nullptr);
}

void TMemSQLCursor::CreateRecordSet() {
  auto data = std::make_unique<TMemData>();
  data->FAutoInitFields = false;
  SetData(data.release(), true);
}

void TMemSQLCursor::AllocRecordBuffer() {
  // The buffer of the last result serves the next one of its size.
  const int32_t size = FRecordSet->FRecordSize + FRecordSet->FCalcRecordSize;
  if (!FRecBuf || size != FRecBufSize) {
    FreeRecordBuffer();
    FRecordSet->AllocRecBuf(FRecBuf);
    FRecBufSize = size;
  }
  std::memset(FRecBuf, 0, static_cast<size_t>(size));
}

void TMemSQLCursor::FreeRecordBuffer() {
  if (FRecBuf && FRecordSet) FRecordSet->FreeRecBuf(FRecBuf);
  FRecBuf = nullptr;
}

DBXResult TMemSQLCursor::Close() {
  // The record buffer stays for the next result (no row is read off it).
  FOnRow = false;
  try {
    if (FRecordSet) FRecordSet->Close();
    return DBXErrNone;
  } catch (const std::exception& e) {
    return GetError(e);
  }
}

void TMemSQLCursor::RaiseNoField(int32_t column) const {
  if (!FRecordSet) throw EConvertError(u"The reader has no result");
  throw EListError(u"Column " + IntToStr(column) + u" does not exist");
}

int32_t TMemSQLCursor::FromDataType(TFieldDesc* field, int32_t& subType) {
  return FromDataType(field->DataType(), field->FFixed, subType);
}

int32_t TMemSQLCursor::FromDataType(uint16_t dataType, bool fixed, int32_t& subType) {
  const bool old = IsOldFramework(FIdeVer);
  subType = 0;
  switch (dataType) {
    case fdtString:
    case fdtHeapString:
      if (fixed) subType = DBXSubTypeFixed;
      return DBXTypeString;
    case fdtWideString:
    case fdtHeapWideString: subType = DBXSubTypeWide; return DBXTypeWideString;
    case fdtInt8: return old ? DBXTypeInt16 : DBXTypeInt8;
    case fdtInt16:
    case fdtUInt16: return DBXTypeInt16;
    case fdtInt32: return DBXTypeInt32;
    case fdtInt64: return FEnableLargeint ? DBXTypeInt64 : DBXTypeFmtBcd;
    case fdtUInt8: return old ? DBXTypeInt16 : DBXTypeUInt8;
    case fdtUInt32: return DBXTypeUInt32;
    case fdtSingle: return old ? DBXTypeDouble : DBXTypeSingle;
    case fdtFloat: return DBXTypeDouble;
    case fdtCurrency: subType = DBXSubTypeMoney; return DBXTypeDouble;
    case fdtBCD: return DBXTypeFmtBcd;
    case fdtFMTBCD: return DBXTypeBcd;
    case fdtDate: return DBXTypeDate;
    case fdtTime: return DBXTypeTime;
    case fdtDateTime: return DBXTypeTimeStamp;
    case fdtBoolean: return DBXTypeBoolean;
    case fdtBytes: return DBXTypeBytes;
    case fdtVarBytes:
    case fdtHeapVarBytes: return DBXTypeVarBytes;
    case fdtBlob: subType = DBXSubTypeBinary; return DBXTypeBlob;
    case fdtMemo: subType = DBXSubTypeMemo; return DBXTypeBlob;
    case fdtWideMemo: subType = DBXSubTypeWide; return DBXTypeBlob;
    case fdtVariant: return DBXTypeVariant;
    case fdtObject: return DBXTypeAdt;
    case fdtReference: return DBXTypeRef;
    case fdtArray: return DBXTypeArray;
    case fdtTable: return DBXTypeTable;
    case fdtCursor: return DBXTypeCursor;
    default: RaiseUnknownDataType(dataType);
  }
}

int32_t TMemSQLCursor::GetColLength(TFieldDesc* field) {
  const int32_t len = field->FLength;
  switch (field->DataType()) {
    case fdtString:
    case fdtHeapString: return len + 1 > kMaxStringLength - 1 ? kMaxStringLength : len + 1;
    case fdtWideString:
    case fdtHeapWideString: return len + 1 > kMaxWideStringLength ? kMaxWideStringLength : len + 1;
    case fdtInt8:
    case fdtUInt8: return 2;
    case fdtSingle: return IsOldFramework(FIdeVer) ? 8 : 4;
    case fdtDate:
    case fdtTime: return 4;
    case fdtDateTime: return 16;
    case fdtBytes:
    case fdtVarBytes:
    case fdtHeapVarBytes: return len;
    case fdtObject: return 0;
    default: return field->HasParent() ? len : field->FSize;
  }
}

int32_t TMemSQLCursor::GetColPrecision(TFieldDesc* field) {
  const int32_t len = field->FLength;
  switch (field->DataType()) {
    case fdtFMTBCD: return std::min(len, 32);
    case fdtInt64: return len == 0 ? 19 : len;
    case fdtFloat: return len == 0 ? 38 : len;
    case fdtObject: return field->ObjectType() ? field->ObjectType()->GetAttributeCount() : 0;
    case fdtArray: return field->ObjectType() ? std::min(field->ObjectType()->FSize, MaxExpandedArrayItems) : 0;
    default: return std::min(len, kMaxStringLength);
  }
}

int32_t TMemSQLCursor::GetColScale(TFieldDesc* field) {
  switch (field->DataType()) {
    case fdtCurrency: return 4;
    case fdtString:
    case fdtFloat: return field->FScale > 64 ? 0 : field->FScale;
    case fdtObject:
    case fdtArray: return GetColPrecision(field);
    default: return field->FScale;
  }
}

UString TMemSQLCursor::GetObjectTypeName(int32_t column) {
  TFieldDesc* f = Field(column);
  if ((f->DataType() == fdtObject || f->DataType() == fdtArray) && f->ObjectType()) return f->ObjectType()->FName;
  return UString();
}

int32_t TMemSQLCursor::getColumnCount() { return FRecordSet ? FRecordSet->FFields.Count() : 0; }

void TMemSQLCursor::getColumnName(int32_t column, char16_t* buffer) {
  TFieldDesc* f = Field(column);
  const bool arrayChild = f->ParentField() && f->ParentField()->DataType() == fdtArray;
  CopyTextOut(arrayChild ? f->FActualName : f->FName, buffer, 257);
}

void TMemSQLCursor::getColumnType(int32_t column, int32_t& type, int32_t& subType) {
  type = FromDataType(Field(column), subType);
}

void TMemSQLCursor::CopyLongText(TFieldDesc* field, void* buffer, bool wide, int32_t maxUnits) {
  const size_t unit = wide ? 2 : 1;
  const size_t need = (static_cast<size_t>(field->FLength) + 1) * unit;
  if (FScratch.size() < need) FScratch.resize(need);
  bool blank = false;
  FRecordSet->GetField(field, FRecBuf, FScratch.data(), false, blank);
  if (wide) {
    const auto* src = reinterpret_cast<const char16_t*>(FScratch.data());
    size_t n = 0;
    while (n < static_cast<size_t>(maxUnits) - 1 && src[n]) ++n;
    // Never leave half of a surrogate pair at the cut.
    if (n == static_cast<size_t>(maxUnits) - 1 && n > 0 && src[n] && (src[n - 1] & 0xFC00) == 0xD800) --n;
    std::memcpy(buffer, src, 2 * n);
    WriteValue<char16_t>(static_cast<uint8_t*>(buffer) + 2 * n, 0);
  } else {
    const auto* src = reinterpret_cast<const char*>(FScratch.data());
    size_t n = 0;
    while (n < static_cast<size_t>(maxUnits) - 1 && src[n]) ++n;
    // Nor part of a UTF-8 sequence: back to the start of the cut character.
    if (n == static_cast<size_t>(maxUnits) - 1 && (static_cast<uint8_t>(src[n]) & 0xC0) == 0x80)
      while (n > 0 && (static_cast<uint8_t>(src[n]) & 0xC0) == 0x80) --n;
    std::memcpy(buffer, src, n);
    static_cast<char*>(buffer)[n] = 0;
  }
}

const uint8_t* TMemSQLCursor::PlainSlot(TFieldDesc* f, size_t width, bool& isNull) const {
  // A column of its own (not a part of an object, not calculated) whose
  // record slot holds exactly the value: read in place, as the record set
  // itself would copy it.
  if (f->HasParent() || f->FFieldDescKind == fdkCalculated || f->IsComplex() || f->FSize != static_cast<int32_t>(width))
    return nullptr;
  const auto* rec = static_cast<const uint8_t*>(FRecBuf);
  isNull = rec[FRecordSet->IndicatorOffset(f)] == 1;
  return rec + f->FOffset;
}

DBXResult TMemSQLCursor::RefuseBlobValue(TFieldDesc* field) {
  // Counted from 1, as the reader's other messages count.
  const int32_t column = FRecordSet->FFields.IndexOf(field) + 1;
  return Refuse(DBXErrNotSupported, u"Column " + IntToStr(column) + u" (" + field->FName +
                                        u") is a BLOB or memo column: read it with DBXRow_GetBytes and "
                                        u"DBXRow_GetByteLength");
}

DBXResult TMemSQLCursor::GetValue(int32_t column, void* buffer, int32_t& isNull) {
  return CopyValue(Field(column), buffer, isNull);
}

DBXResult TMemSQLCursor::CopyValue(TFieldDesc* f, void* buffer, int32_t& isNull) {
  isNull = -1;
  if (!FOnRow || !FRecBuf) return DBXErrNone;
  const uint16_t t = f->DataType();
  // The values most columns hold, without the record set's general road.
  size_t width = 0;
  switch (t) {
    case fdtInt16:
    case fdtUInt16:
    case fdtBoolean: width = 2; break;
    case fdtInt32:
    case fdtUInt32: width = 4; break;
    case fdtFloat:
    case fdtCurrency:
    case fdtInt64: width = 8; break;
    default:
      if (f->IsBlob()) [[unlikely]]
        return RefuseBlobValue(f);
      break;
  }
  bool slotNull = false;
  if (const uint8_t* slot = width ? PlainSlot(f, width, slotNull) : nullptr) {
    if (slotNull) return DBXErrNone;
    isNull = 0;
    if (t == fdtBoolean) {
      WriteValue<uint16_t>(buffer, static_cast<uint16_t>(slot[0] & 1));
    } else if (t == fdtInt64 && !FEnableLargeint) {
      WriteValue(buffer, ScaledIntToBcd(ReadValue<int64_t>(slot), 0));
    } else {
      std::memcpy(buffer, slot, width);
    }
    return DBXErrNone;
  }
  if (FRecordSet->GetNull(f, FRecBuf)) return DBXErrNone;
  isNull = 0;
  bool blank = false;
  switch (t) {
    case fdtString:
    case fdtHeapString:
      if (f->FLength + 1 > GetColLength(f))
        CopyLongText(f, buffer, false, GetColLength(f));
      else
        FRecordSet->GetField(f, FRecBuf, buffer, false, blank);
      break;
    case fdtWideString:
    case fdtHeapWideString:
      if (f->FLength + 1 > GetColLength(f))
        CopyLongText(f, buffer, true, GetColLength(f));
      else
        FRecordSet->GetField(f, FRecBuf, buffer, false, blank);
      break;
    case fdtBoolean: {
      uint8_t raw[2] = {0, 0};
      FRecordSet->GetField(f, FRecBuf, raw, false, blank);
      WriteValue<uint16_t>(buffer, static_cast<uint16_t>(raw[0] & 1));
      break;
    }
    case fdtInt8:
    case fdtUInt8: {
      uint8_t raw[2] = {0, 0};
      FRecordSet->GetField(f, FRecBuf, raw, false, blank);
      if (f->FSize == 1)
        WriteValue<uint16_t>(buffer, raw[0]);
      else
        std::memcpy(buffer, raw, 2);
      break;
    }
    case fdtInt64:
      if (FEnableLargeint) {
        FRecordSet->GetField(f, FRecBuf, buffer, false, blank);
      } else {
        int64_t v = 0;
        FRecordSet->GetField(f, FRecBuf, &v, false, blank);
        WriteValue(buffer, ScaledIntToBcd(v, 0));
      }
      break;
    case fdtBCD: {
      // Stored as units of 1/10000; the column is reported as a FmtBcd.
      int64_t v = 0;
      FRecordSet->GetField(f, FRecBuf, &v, false, blank);
      TBcd bcd = ScaledIntToBcd(v, 4), out;
      if (NormalizeBcd(bcd, out, std::max(GetColPrecision(f), 1), GetColScale(f))) bcd = out;
      WriteValue(buffer, bcd);
      break;
    }
    case fdtSingle:
      if (IsOldFramework(FIdeVer)) {
        float v = 0;
        FRecordSet->GetField(f, FRecBuf, &v, false, blank);
        WriteValue<double>(buffer, v);
      } else {
        FRecordSet->GetField(f, FRecBuf, buffer, false, blank);
      }
      break;
    case fdtFMTBCD: {
      TBcd bcd, out;
      FRecordSet->GetField(f, FRecBuf, &bcd, false, blank);
      if (NormalizeBcd(bcd, out, GetColPrecision(f), GetColScale(f))) bcd = out;
      WriteValue(buffer, bcd);
      break;
    }
    default: FRecordSet->GetField(f, FRecBuf, buffer, false, blank); break;
  }
  return DBXErrNone;
}

DBXResult TMemSQLCursor::next() {
  try {
    if (!FRecordSet || !FRecordSet->FActive || !FRecBuf) {
      FOnRow = false;
      return DBXErrEOF;
    }
    FRecordSet->GetNextRecord(FRecBuf);
    FOnRow = !FRecordSet->GetEOF();
    return FOnRow ? DBXErrNone : DBXErrEOF;
  } catch (const std::exception& e) {
    FOnRow = false;
    return GetError(e);
  }
}

DBXResult TMemSQLCursor::getTimeStamp(int32_t column, void* buffer, int32_t& isNull) {
  isNull = -1;
  if (!FOnRow || !FRecBuf) return DBXErrNone;
  TFieldDesc* f = Field(column);
  bool slotNull = false;
  if (const uint8_t* slot = f->DataType() == fdtDateTime ? PlainSlot(f, sizeof(double), slotNull) : nullptr) {
    if (slotNull) return DBXErrNone;
    // The date-time as the variant road reads it (through milliseconds),
    // without the variant. From day 1 on, that road gives back the day and
    // milliseconds it starts from (a double holds the fraction of a day to
    // well below half a millisecond up to 2^25 days, long past 9999-12-31,
    // beyond which both fail alike), so the record is made from them;
    // earlier days take the road for its errors.
    int32_t date = 0, time = 0;
    DateTimeToTimeStamp(ReadValue<double>(slot), date, time);
    if (date >= 1) {
      isNull = 0;
      WriteValue(buffer, TimeStampToSQLTimeStamp(date, time));
      return DBXErrNone;
    }
    double ms = 0, dateTime = 0;
    TData::GetDateFromBuf(slot, &ms, false, dfMSecs);
    TData::PutDateToBuf(&dateTime, &ms, false, dfMSecs);
    isNull = 0;
    WriteValue(buffer, DateTimeToSQLTimeStamp(dateTime));
    return DBXErrNone;
  }
  if (f->IsBlob()) return RefuseBlobValue(f);
  if (FRecordSet->GetNull(f, FRecBuf)) return DBXErrNone;
  Variant v;
  FRecordSet->GetFieldAsVariant(f, FRecBuf, v);
  if (v.IsEmptyOrNull()) return DBXErrNone;
  isNull = 0;
  WriteValue(buffer, VarToSQLTimeStamp(v));
  return DBXErrNone;
}

DBXResult TMemSQLCursor::getBlobSize(int32_t column, int64_t& size, int32_t& isNull) {
  size = 0;
  isNull = -1;
  if (!FOnRow || !FRecBuf) return DBXErrNone;
  TFieldDesc* f = Field(column);
  if (FRecordSet->GetNull(f, FRecBuf)) return DBXErrNone;
  isNull = 0;
  size = FRecordSet->GetBlobSize(f, FRecBuf, false, IsWideMemo(f->DataType()));
  return DBXErrNone;
}

int64_t TMemSQLCursor::getBlob(int32_t column, void* buffer, int32_t& isNull, int64_t offset, int64_t count) {
  isNull = -1;
  if (!FOnRow || !FRecBuf) return 0;
  TFieldDesc* f = Field(column);
  if (FRecordSet->GetNull(f, FRecBuf)) return 0;
  isNull = 0;
  const bool wide = IsWideMemo(f->DataType());
  const int64_t size = FRecordSet->GetBlobSize(f, FRecBuf, false, wide);
  if (offset < 0 || offset >= size || count <= 0) return 0;
  count = std::min(count, size - offset);
  return FRecordSet->ReadBlob(f, FRecBuf, offset, count, buffer, false, wide);
}

// ---- building an in-memory result ----

void TMemSQLCursor::AddField(const UString& name, uint16_t dataType, int32_t length) {
  TFieldDesc* f = FRecordSet->CreateFieldDesc();
  f->FName = name;
  f->FActualName = name;
  f->SetDataType(dataType);
  if (length > 0) f->FLength = static_cast<uint16_t>(length);
  FRecordSet->FFields.Add(std::unique_ptr<TFieldDesc>(f));
  f->FFieldNo = static_cast<uint16_t>(FRecordSet->FFields.Count());
  f->FSize = FRecordSet->GetBufferSize(dataType, f->FLength);
}

void TMemSQLCursor::Open() {
  FOnRow = false;
  // The fields AddField made are laid out before the rows come.
  if (!FRecordSet->FAutoInitFields) FRecordSet->InitFields();
  FRecordSet->Open();
  AllocRecordBuffer();
}

void TMemSQLCursor::SetData(TMemData* recordSet, bool owned) {
  FreeRecordBuffer();
  FOnRow = false;
  if (FRecordSet && FRecordSet != recordSet) FRecordSet->ShareUseCount(nullptr);
  if (FOwnedRecordSet.get() != recordSet) FOwnedRecordSet.reset(owned ? recordSet : nullptr);
  FRecordSet = recordSet;
  // While the set reads rows for another call, this reader is in use.
  if (FRecordSet) FRecordSet->ShareUseCount(UseCount());
  if (FRecordSet && FRecordSet->FActive) AllocRecordBuffer();
}

void TMemSQLCursor::InitRecord() { FRecordSet->InitRecord(FRecBuf); }

void TMemSQLCursor::SetFieldValue(int32_t column, const Variant& value) {
  FRecordSet->PutFieldAsVariant(Field(column), FRecBuf, value);
}

void TMemSQLCursor::GetFieldValue(int32_t column, Variant& value) {
  FRecordSet->GetFieldAsVariant(Field(column), FRecBuf, value);
}

void TMemSQLCursor::AppendRecord() { FRecordSet->AppendRecord(FRecBuf); }

void TMemSQLCursor::UpdateRecord() { FRecordSet->UpdateRecord(FRecBuf); }

void TMemSQLCursor::FirstRecord() {
  FRecordSet->SetToBegin();
  FOnRow = false;
}

bool TMemSQLCursor::NextRecord() { return next() == DBXErrNone; }

// ---- TCRSQLCursor ----

TCRSQLCursor::TCRSQLCursor(int32_t ideVer) : TMemSQLCursor(ideVer) {}

TCRSQLCursor::~TCRSQLCursor() {
  if (FConnection) FConnection->RemoveCursor(this);
}

bool TCRSQLCursor::Tracing() const { return FConnection && FConnection->Tracing(); }

TCRSQLConnection& TCRSQLCursor::CheckConnection() {
  if (!FConnection) throw Exception(u"The connection of this command was closed");
  return *FConnection;
}

int32_t TCRSQLCursor::GetColPrecision(TFieldDesc* field) {
  switch (field->DataType()) {
    case fdtWideString:
    case fdtHeapWideString: return std::min(GetColLength(field), kMaxStringLength) - 1;
    case fdtBytes:
    case fdtVarBytes:
    case fdtHeapVarBytes: {
      const int32_t len = field->FLength;
      if (len >= kMaxStringLength) return kMaxStringLength;
      return len == 0 ? -1 : len;
    }
    default: return TMemSQLCursor::GetColPrecision(field);
  }
}

void TCRSQLCursor::SetConnection(TCRSQLConnection* connection) {
  if (connection == FConnection) return;
  if (FConnection) FConnection->RemoveCursor(this);
  if (connection) connection->AddCursor(this);
}

void TCRSQLCursor::AttachToConnection(TCRSQLConnection* connection) {
  if (!Lock()) ShareLock(*connection);
  FConnection = connection;
  FMarkedSource.clear();
  if (!FRecordSet) CreateProviderRecordSet(connection);
  ProviderRecordSet()->SetConnection(connection->SQLConnection());
}

DBXResult TCRSQLCursor::DetachFromConnection() {
  DBXResult r = Close();
  if (FRecordSet) {
    // What the statement holds on the server (its prepared statement and
    // portal, a cursor session) is given back while the connection is known.
    try {
      ProviderRecordSet()->Disconnect();
    } catch (const std::exception& e) {
      if (r == DBXErrNone) r = GetError(e);
    } catch (...) {}
    try {
      ProviderRecordSet()->SetConnection(nullptr);
    } catch (...) {}
  }
  // The failure (a commit the release made) is kept on the connection too:
  // this handle may be freed with it.
  if (r != DBXErrNone && FConnection) {
    try {
      FConnection->KeepError(UString(FErrors.Mine()));
    } catch (...) {}
  }
  FConnection = nullptr;
  return r;
}

void TCRSQLCursor::ReleaseAllParamValues() {
  if (!FRecordSet) return;
  TCRCommand* cmd = ProviderRecordSet()->GetCommand();
  if (!cmd) return;
  TParamDescs* params = cmd->GetParams();
  for (int32_t i = 0; i < params->Count(); ++i) ReleaseParamValue(params->GetItems(i));
}

void TCRSQLCursor::SetSQL(UStringView source) {
  if (!FParamCheck && !FIsStoredProc) {
    // The text as written: the provider command reads no markers either.
    FSQL.assign(source);
    FMarkerCount = 0;
    ProviderRecordSet()->GetCommand()->SetProp(propDisableParamScan, Variant(true));
    ProviderRecordSet()->SetSQL(FSQL);
    return;
  }
  // Each "?" marker becomes ":1", ":2", ... in order; strings, quoted names
  // and comments are copied as they are. Markers, "?" or ":name", are
  // counted: the framework binds one parameter per marker, in text order.
  // One pass with two comparisons (find_first_of looks each unit up in the set).
  if (std::none_of(source.begin(), source.end(), [](char16_t c) { return c == u'?' || c == u':'; })) {
    // No marker can be in it: nothing to read (nor to copy when it is the
    // text already kept).
    if (!SameUnits(source, FSQL)) FSQL.assign(source);
    FMarkerCount = 0;
    FMarkedSource.clear();
    if (!FIsStoredProc) ProviderRecordSet()->SetSQL(FSQL);
    return;
  }
  // The text read last, its strings read the same way, reads as it did.
  const bool scs = !FConnection || FConnection->StandardConformingStrings();
  if (scs == FMarkedScs && !FMarkedSource.empty() && SameUnits(source, FMarkedSource)) {
    if (!FIsStoredProc) ProviderRecordSet()->SetSQL(FSQL);
    return;
  }
  FMarkedSource.clear();
  const UString text(source);
  TSQLLexerFactory lexer = FConnection ? FConnection->SQLLexer() : TSQLLexerFactory();
  std::unique_ptr<TSQLParser> parser = lexer ? lexer(text) : TSQLParser::Create(text);
  parser->SetOmitBlank(false);
  parser->SetOmitComment(false);
  parser->SetQuotedString(true);
  parser->SetDecSeparator(u'.');
  UString out;
  out.reserve(text.size() + 8);
  int32_t questions = 0, markers = 0;
  UString lexem;
  int64_t copied = 0;
  int32_t prevCode = LexEnd, squareDepth = 0;
  UString prevLexem;
  int32_t code = parser->GetNext(lexem);
  while (code != LexEnd) {
    if (code == lxQuestion) {
      const int64_t start = parser->PrevPos();
      out.append(text, static_cast<size_t>(copied), static_cast<size_t>(start - copied));
      ++markers;
      out += u':';
      out += IntToStr(++questions);
      copied = parser->CurrPos();
    } else if (code == lxColon) {
      const int64_t colonEnd = parser->CurrPos();
      const bool slice = squareDepth > 0 &&
                         (prevCode == LexNumber || prevCode == LexIdentifier || prevLexem == u"]" || prevLexem == u")");
      const int32_t next = parser->GetNext(lexem);
      const bool touches = parser->PrevPos() == colonEnd;
      if (next == lxColon) {
        // A "::" cast: the type name follows.
        prevCode = next;
        prevLexem = lexem;
        code = parser->GetNext(lexem);
        continue;
      }
      if (!slice && touches && (next == LexIdentifier || next == LexNumber || next >= 100)) ++markers;
      prevCode = next;
      prevLexem = lexem;
      code = parser->GetNext(lexem);
      continue;
    }
    if (lexem == u"[") ++squareDepth;
    if (lexem == u"]" && squareDepth > 0) --squareDepth;
    if (code != LexBlank && code != LexComment) {
      prevCode = code;
      prevLexem = lexem;
    }
    code = parser->GetNext(lexem);
  }
  out.append(text, static_cast<size_t>(copied), UString::npos);
  FSQL = std::move(out);
  FMarkerCount = markers;
  FMarkedSource = text;
  FMarkedScs = scs;
  if (!FIsStoredProc) ProviderRecordSet()->SetSQL(FSQL);
}

DBXResult TCRSQLCursor::Prepare() {
  if (!FPrepared) return DBXErrNone;
  int32_t id = 0;
  const TRunScope running(*this);
  try {
    CheckConnection();
    Judge(FSQL, {});
    if (Tracing())
      SendTraceEvent(*FConnection, true, tekPrepare, u"Prepare: " + FSQL, this, {FSQL, {}, Masked()}, 0, nullptr, id);
    ProviderRecordSet()->GetCommand()->FSensitive = Masked();
    ProviderRecordSet()->Prepare();
    if (Tracing())
      SendTraceEvent(*FConnection, false, tekPrepare, UString(), this, {FSQL, {}, Masked()}, 0, nullptr, id);
    return DBXErrNone;
  } catch (const std::exception& e) {
    return Failed(e, tekPrepare, FSQL, id);
  }
}

DBXResult TCRSQLCursor::Failed(const std::exception& e, int32_t kind, const UString& sql, int32_t& eventId) {
  const DBXResult r = GetError(e);
  if (!Tracing()) return r;
  // The trace callback may fail calls of its own on this handle: the
  // failure's message is kept again once it returns.
  const UString message(FErrors.Mine());
  // An execution's parameter values go with its error: one may make the
  // statement one whose error is masked.
  TMsgSQLParams params;
  if (kind == tekExecute) {
    try {
      params = TraceParams(nullptr);
    } catch (...) {
      // The error goes without them.
    }
  }
  try {
    // A failure before its start event was sent is judged now.
    if (eventId == 0) Judge(sql, params);
    const TTraceReport report = FConnection->TraceReport(e, message);
    SendTraceEvent(*FConnection, false, kind, UString(), this, {sql, std::move(params), Masked()}, 0, &report, eventId);
  } catch (...) {
    // The failure is answered without its event.
  }
  try {
    KeepError(message);
  } catch (...) {
    // The code still tells what went wrong.
  }
  return r;
}

void TCRSQLCursor::InternalExecute(bool& noResult) {
  TCRRecordSet* rs = ProviderRecordSet();
  if (rs->FActive) {
    FOnRow = false;
    rs->Close();
  }
  TCRCommand* cmd = rs->GetCommand();
  // The previous run's statement is closed; a server-side prepare stays.
  cmd->Close();
  // What the server reports for this run is judged as this run is.
  cmd->FSensitive = Masked();
  rs->OpenExecutedNext(false);
  switch (cmd->FCommandType) {
    case ctStatement: cmd->Execute(); break;
    case ctCursor: Open(); break;
    default:
      rs->ExecCommand();
      // Its rows are this run's: opening fetches them, never runs it again.
      if (rs->RowsReturn()) {
        rs->OpenExecutedNext(true);
        Open();
      }
      break;
  }
  noResult = !rs->RowsReturn();
}

void TCRSQLCursor::CheckMarkerValues() const {
  if (FIsStoredProc || FParamsGiven < 0) return;
  if (!FParamCheck && FParamsGiven > 0)
    throw Exception(u"ParamCheck is False: a statement runs as written and takes no parameters");
  // (Parameters past the described ones have none.)
  const int32_t missing = FFirstParamWithoutValue >= 0 ? FFirstParamWithoutValue : FParamsGiven;
  if (missing < FMarkerCount)
    throw Exception(u"Parameter ordinal " + IntToStr(missing) +
                    u" has no value: it was never set, or its setter was refused (DBXWritableRow_SetNull sets NULL)");
}

DBXResult TCRSQLCursor::Execute(bool& noResult) {
  noResult = true;
  int32_t id = 0;
  bool started = false;
  const TRunScope running(*this);
  try {
    TCRSQLConnection& conn = CheckConnection();
    CheckMarkerValues();
    BeforeExecute();
    if (Tracing()) TraceExecute(true, id);
    started = true;
    TCRConnection* provider = conn.SQLConnection();
    provider->SetReconnected(false);
    provider->RunWithReRun([&] { InternalExecute(noResult); });
  } catch (const std::exception& e) {
    // A ROLLBACK refused because the transaction is lost with its session
    // (before it went out, or as its sending found the session gone) has
    // what it asked for: the server rolled the transaction back.
    bool ended = false;
    try {
      ended = !FIsStoredProc && FConnection && FConnection->EndLostTransactionBySql(FSQL);
      if (ended && !started && Tracing()) TraceExecute(true, id);
    } catch (...) {}
    if (!ended) {
      try {
        AfterExecute(false);
      } catch (...) {
        // The execution's own failure is the one reported.
      }
      return Failed(e, tekExecute, FSQL, id);
    }
  }
  try {
    if (Tracing()) TraceExecute(false, id);
    AfterExecute(true);
    return DBXErrNone;
  } catch (const std::exception& e) {
    // A failed execution leaves no result open behind it.
    try {
      FOnRow = false;
      if (TCRRecordSet* rs = ProviderRecordSet(); rs->FActive) rs->Close();
    } catch (...) {}
    noResult = true;
    return Failed(e, tekExecute, FSQL, id);
  }
}

void TCRSQLCursor::GetParamValueText(TParamDesc* param, UString& typeText, UString& valueText) {
  static const struct {
    uint16_t Type;
    const char16_t* Name;
  } kNames[] = {{fdtUnknown, u"Unknown"},
                {fdtString, u"String"},
                {fdtWideString, u"WideString"},
                {fdtInt8, u"Int8"},
                {fdtInt16, u"Int16"},
                {fdtInt32, u"Int32"},
                {fdtInt64, u"Int64"},
                {fdtUInt16, u"Word"},
                {fdtFloat, u"Float"},
                {fdtCurrency, u"Currency"},
                {fdtBCD, u"BCD"},
                {fdtFMTBCD, u"FMTBCD"},
                {fdtDate, u"Date"},
                {fdtTime, u"Time"},
                {fdtDateTime, u"DateTime"},
                {fdtBoolean, u"Boolean"},
                {fdtBytes, u"Bytes"},
                {fdtVarBytes, u"VarBytes"},
                {fdtBlob, u"Blob"},
                {fdtMemo, u"Memo"},
                {fdtWideMemo, u"WideMemo"},
                {fdtObject, u"Object"},
                {fdtReference, u"Reference"},
                {fdtArray, u"Array"},
                {fdtTable, u"Table"},
                {fdtCursor, u"Cursor"}};
  const uint16_t t = param->GetDataType();
  typeText.clear();
  for (const auto& n : kNames)
    if (n.Type == t) typeText = n.Name;
  // A type without a trace name is shown by its number: tracing must not
  // make an execution fail.
  if (typeText.empty()) typeText = u"Unknown(" + IntToStr(t) + u")";
  const Variant v = param->GetNull() ? Variant::Null() : param->GetValue();
  if (v.IsEmptyOrNull() || (v.IsString() && v.AsString().empty())) {
    valueText = u"<NULL>";
    return;
  }
  switch (t) {
    case fdtString: {
      // A literal as SQL writes it (a quote doubled), so that what reads
      // the line for passwords reads the value whole.
      const UString text = v.AsString();
      valueText = u"'";
      for (const char16_t c : text) valueText += c == u'\'' ? UStringView(u"''") : UStringView(&c, 1);
      valueText += u"'";
      break;
    }
    case fdtDateTime: valueText = DateTimeToStrIso(v.AsDateTime()); break;
    case fdtBlob: valueText = u"<BLOB:" + IntToStr(v.AsBytes().size()) + u">"; break;
    case fdtBytes:
    case fdtVarBytes: valueText = u"<BYTES:" + IntToStr(v.AsBytes().size()) + u">"; break;
    case fdtMemo: valueText = u"<MEMO:" + IntToStr(VarToText(v).size()) + u">"; break;
    default: valueText = VarToText(v); break;
  }
}

UString TCRSQLCursor::GetParamTraceLine(int32_t index, TMsgSQLParam& element) {
  TParamDesc* param = ProviderRecordSet()->GetCommand()->GetParams()->GetItems(index);
  const UString number = IntToStr(index + 1);
  UString line = u":" + number;
  element.Name = number;
  UString typeText, valueText;
  GetParamValueText(param, typeText, valueText);
  if (param->GetDataType() == fdtString && !param->GetNull()) {
    const Variant v = param->GetValue();
    if (!v.IsEmptyOrNull()) {
      const UString s = v.AsString();
      if (!s.empty()) typeText += u"[" + IntToStr(s.size()) + u"]";
    }
  }
  element.DataType = typeText;
  UString dir;
  switch (param->GetParamType()) {
    case pdInput: dir = u"IN"; break;
    case pdOutput: dir = u"OUT"; break;
    case pdInputOutput: dir = u"IN/OUT"; break;
    case pdResult: dir = u"RESULT"; break;
    default: break;
  }
  element.ParamType = dir;
  if (!typeText.empty() && !dir.empty()) typeText += u",";
  typeText += dir;
  if (!typeText.empty()) line += u" (" + typeText + u")";
  if (!valueText.empty()) line += u" = " + valueText;
  element.Value = valueText;
  element.Sensitive = NamesPassword(ParamValueRead(param));
  return line;
}

UString TCRSQLCursor::ParamValueRead(TParamDesc* param) {
  if (param->GetNull()) return UString();
  const Variant v = param->GetValue();
  if (v.VarType() == varByteArray) return BytesAsText(v.Bytes());
  return v.IsString() ? v.AsString() : UString();
}

UString TCRSQLCursor::BytesAsText(const std::vector<uint8_t>& bytes) {
  // One character a byte: the ASCII words the masking looks for read the
  // same in every encoding the server takes.
  return UString(bytes.begin(), bytes.end());
}

void TCRSQLCursor::Judge(const UString& sql, const TMsgSQLParams& params) {
  // Not judged while nothing is traced: what the server reports for it
  // later, once a callback is installed, is masked.
  if (Tracing()) FVerdict = JudgeStatement(*FConnection, sql, params) ? TVerdict::Sensitive : TVerdict::Plain;
}

bool TCRSQLCursor::RunsSensitiveText() const {
  if (FVerdict != TVerdict::Sensitive) return false;
  const TCRRecordSet* rs = ProviderRecordSet();
  return FRunning || (rs && rs->FActive);
}

TMsgSQLParams TCRSQLCursor::TraceParams(UString* text) {
  TMsgSQLParams params;
  TCRRecordSet* rs = ProviderRecordSet();
  if (!rs || !rs->GetCommand()) return params;
  TParamDescs* list = rs->GetCommand()->GetParams();
  params.resize(static_cast<size_t>(list->Count()));
  for (int32_t i = 0; i < list->Count(); ++i) {
    const UString line = GetParamTraceLine(i, params[i]);
    if (text) *text += line + u" \r\n";
  }
  return params;
}

void TCRSQLCursor::TraceExecute(bool isStart, int32_t& eventId) {
  UString text;
  TMsgSQLParams params;
  UString sql;
  int32_t rows = 0;
  try {
    TCRCommand* cmd = ProviderRecordSet()->GetCommand();
    sql = cmd->GetSQL();
    text = u"Execute: " + sql + u"\r\n";
    params = TraceParams(&text);
    Variant v;
    cmd->GetProp(propRowsAffected, v);
    rows = v.IsEmptyOrNull() ? 0 : v.AsInteger();
  } catch (...) {
    return;  // the event is dropped, the execution goes on
  }
  if (isStart) Judge(sql, params);
  SendTraceEvent(*FConnection, isStart, tekExecute, text, this, {sql, std::move(params), Masked()}, rows, nullptr,
                 eventId);
}

}  // namespace kw
