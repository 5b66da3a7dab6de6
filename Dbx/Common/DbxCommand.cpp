#include "Dbx/Common/DbxCommand.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "Common/Provider/CRParams.h"
#include "Common/RowStore/MemConvert.h"
#include "Common/RowStore/MemText.h"
#include "Common/Runtime/CRTimeStamp.h"
#include "Dbx/Common/DbxConnection.h"
#include "Platform/DateUtils.h"

namespace kw {

namespace {

[[noreturn]] void RaiseValueWidth(int64_t length, uint16_t dataType) {
  throw EConvertError(u"A value of " + IntToStr(length) + u" bytes does not fit a parameter of data type " +
                      IntToStr(dataType));
}

// An integer value of the setter's own width (1, 2, 4 or 8 bytes); unsigned
// when the framework type says so.
int64_t ReadInteger(const void* p, int64_t length, int32_t dbxType, uint16_t dataType) {
  switch (length) {
    case 1: return dbxType == DBXTypeUInt8 ? int64_t{ReadValue<uint8_t>(p)} : int64_t{ReadValue<int8_t>(p)};
    case 2: return dbxType == DBXTypeUInt16 ? int64_t{ReadValue<uint16_t>(p)} : int64_t{ReadValue<int16_t>(p)};
    case 4: return dbxType == DBXTypeUInt32 ? int64_t{ReadValue<uint32_t>(p)} : int64_t{ReadValue<int32_t>(p)};
    case 8: return ReadValue<int64_t>(p);
    default: RaiseValueWidth(length, dataType);
  }
}

void CheckRange(int64_t v, int64_t lo, int64_t hi) {
  if (v < lo || v > hi) throw ERangeError(u"Value " + IntToStr(v) + u" is out of the parameter's range");
}

double MSecsToDateTime(double msecs) {
  if (!std::isfinite(msecs)) throw EConvertError(u"Invalid date-time value");
  const double whole = std::trunc(msecs);
  const double day = std::floor(whole / MSecsPerDay);
  if (day < 1 || day > std::numeric_limits<int32_t>::max()) throw EConvertError(u"Invalid date-time value");
  TTimeStamp ts{static_cast<int32_t>(whole - day * MSecsPerDay), static_cast<int32_t>(day)};
  return TimeStampToDateTimeChecked(ts);
}

}  // namespace

// ---- TCRSQLCommand ----

TCRSQLCommand::TCRSQLCommand(int32_t ideVer) : TCRSQLObject(TCRSQLObjectType::otCommand, ideVer) {}

TCRSQLCommand::~TCRSQLCommand() {
  if (FSQLConnection) FSQLConnection->RemoveChild(this);
}

void TCRSQLCommand::Init(TCRSQLConnection* connection) {
  ShareLock(*connection);
  FSQLConnection = connection;
  connection->AddChild(this);
  FSQLCursor = CreateCursor(connection);
  TCRRecordSet* rs = FSQLCursor->ProviderRecordSet();
  rs->SetProp(propUniDirectional, Variant(!connection->FFetchAll));
  rs->SetProp(propFetchAll, Variant(connection->FFetchAll));
  rs->SetProp(propLongStrings, Variant(connection->FLongStrings));
  rs->SetTrimFixedChar(connection->FTrimFixedChar);
  rs->SetTrimVarChar(connection->FTrimVarChar);
  FSQLCursor->FEnableBCD = connection->FEnableBCD;
  FSQLCursor->FEnableLargeint = connection->FEnableLargeint;
  FSQLCursor->FPrepared = connection->FPrepared;
  FNullForZeroOrvaneDate = connection->FNullForZeroOrvaneDate;
}

void TCRSQLCommand::ConnectionClosed() { FSQLConnection = nullptr; }

TCRSQLConnection& TCRSQLCommand::CheckConnection() {
  if (!FSQLConnection) throw Exception(u"The connection of this command was closed");
  return *FSQLConnection;
}

TCRCommand& TCRSQLCommand::ProviderCommand() { return *FSQLCursor->ProviderRecordSet()->GetCommand(); }

DBXResult TCRSQLCommand::SetOption(int32_t code, int64_t value) {
  switch (code) {
    case coRowSetSize:
      CheckRange(value, 0, std::numeric_limits<int32_t>::max());
      FSQLCursor->ProviderRecordSet()->SetProp(propFetchRows, Variant(static_cast<int32_t>(value)));
      break;
    case coStoredProc: FSQLCursor->FIsStoredProc = value != 0; break;
    default: break;
  }
  return DBXErrNone;
}

DBXResult TCRSQLCommand::GetOption(int32_t code, int32_t& value) {
  switch (code) {
    case coParameterCount: value = getParameterCount(); break;
    case coStoredProc: value = FSQLCursor->FIsStoredProc ? 1 : 0; break;
    default: break;
  }
  return DBXErrNone;
}

int32_t TCRSQLCommand::getParameterCount() { return ProviderCommand().GetParams()->Count(); }

TParamDesc* TCRSQLCommand::ProviderParam(int32_t ordinal) {
  TParamDescs* params = ProviderCommand().GetParams();
  return ordinal >= 0 && ordinal < params->Count() ? params->GetItems(ordinal) : nullptr;
}

DBXResult TCRSQLCommand::prepare(UStringView sql) {
  try {
    CheckConnection();
    FSQLCursor->SetSQL(TrimTextView(sql));
  } catch (const std::exception& e) {
    return FSQLCursor->GetError(e);
  }
  return FSQLCursor->Prepare();
}

DBXResult TCRSQLCommand::execute(TCRSQLCursor*& cursor) {
  cursor = nullptr;
  try {
    TCRConnection* provider = CheckConnection().SQLConnection();
    // A connection lost since the last command is opened again first.
    if (!provider->GetConnected()) provider->Connect(UString());
  } catch (const std::exception& e) {
    return FSQLCursor->GetError(e);
  }
  bool noResult = true;
  const DBXResult r = FSQLCursor->Execute(noResult);
  if (r == DBXErrNone && !noResult) cursor = FSQLCursor.get();
  return r;
}

DBXResult TCRSQLCommand::executeImmediate(UStringView sql, TCRSQLCursor*& cursor) {
  cursor = nullptr;
  try {
    CheckConnection();
    FSQLCursor->SetSQL(TrimTextView(sql));
  } catch (const std::exception& e) {
    return FSQLCursor->GetError(e);
  }
  return execute(cursor);
}

int32_t TCRSQLCommand::getRowsAffected() {
  Variant v;
  ProviderCommand().GetProp(propRowsAffected, v);
  return v.IsEmptyOrNull() ? 0 : v.AsInteger();
}

DBXResult TCRSQLCommand::close() { return FSQLCursor->Close(); }

DBXResult TCRSQLCommand::setParameter(int32_t number, int32_t, int32_t direction, int32_t dbxType, int32_t subType,
                                      int64_t precision, int32_t scale, int64_t length, const void* value,
                                      bool isNull) {
  CheckConnection();
  if (number < 1) throw EListError(u"Parameter number out of range");
  CheckRange(length, 0, std::numeric_limits<int32_t>::max());
  TCRCommand& cmd = ProviderCommand();
  TParamDescs* params = cmd.GetParams();
  while (params->Count() < number) cmd.AddParam();
  TParamDesc* param = params->GetItems(number - 1);
  FSQLCursor->ReleaseParamValue(param);
  param->SetParamType(static_cast<TParamDirection>(direction));
  if (!(dbxType == 0 && isNull)) param->SetDataType(DbxToDataType(dbxType, subType));
  FSQLCursor->PrepareParamValue(param);
  param->SetSize(static_cast<int32_t>(length));
  param->SetNull(isNull);
  if (param->GetDataType() == fdtFloat && length == 34) param->SetDataType(fdtFMTBCD);
  if (direction == pdOutput || direction == pdResult || isNull) return DBXErrNone;
  return PutParamValue(param, dbxType, subType, precision, scale, length, value);
}

double TCRSQLCommand::FrameworkDateValue(int32_t dbxType, int64_t length, const void* value, bool& isZero) {
  isZero = false;
  switch (dbxType) {
    case DBXTypeDate: {
      if (length != 4) RaiseValueWidth(length, fdtDate);
      const int32_t day = ReadValue<int32_t>(value);
      if (day <= 0) {
        isZero = true;
        return 0;
      }
      return TimeStampToDateTimeChecked(TTimeStamp{0, day});
    }
    case DBXTypeTime: {
      if (length != 4) RaiseValueWidth(length, fdtTime);
      const int32_t ms = ReadValue<int32_t>(value);
      if (ms < 0 || ms >= 86400000) throw EConvertError(u"Invalid time value");
      return TimeStampToDateTimeChecked(TTimeStamp{ms, static_cast<int32_t>(DateDelta)});
    }
    case DBXTypeDateTime: {
      if (length != 8) RaiseValueWidth(length, fdtDateTime);
      const double ms = ReadValue<double>(value);
      if (ms == 0) {
        isZero = true;
        return 0;
      }
      return MSecsToDateTime(ms);
    }
    case DBXTypeTimeStamp: {
      if (length != sizeof(TSQLTimeStamp)) RaiseValueWidth(length, fdtDateTime);
      const auto ts = ReadValue<TSQLTimeStamp>(value);
      if (ts.Year == 0 && ts.Month == 0 && ts.Day == 0) {
        isZero = true;
        return 0;
      }
      return SQLTimeStampToDateTime(ts);
    }
    default: RaiseUnknownDataType(dbxType);
  }
}

DBXResult TCRSQLCommand::PutParamValue(TParamDesc* param, int32_t dbxType, int32_t subType, int64_t precision,
                                       int32_t scale, int64_t length, const void* value) {
  const uint16_t t = param->GetDataType();
  const bool input =
      param->GetParamType() == pdInput || param->GetParamType() == pdInputOutput || param->GetParamType() == pdUnknown;
  switch (t) {
    case fdtString: {
      const int64_t n = std::max<int64_t>(length - 1, 0);
      if (input) param->SetSize(static_cast<int32_t>(n));
      AnsiString s(static_cast<const char*>(value), static_cast<size_t>(n));
      if (s.empty() && subType == DBXSubTypeFixed && FSQLCursor->FIsStoredProc)
        param->SetNull(true);
      else
        param->SetValue(Variant::FromAnsi(std::move(s)));
      break;
    }
    case fdtWideString: {
      const int64_t n = std::max<int64_t>(length / 2 - 1, 0);
      UString s(static_cast<size_t>(n), u'\0');
      if (n) std::memcpy(s.data(), value, static_cast<size_t>(2 * n));
      if (input) param->SetSize(static_cast<int32_t>(subType == DBXSubTypeFixed ? n : s.size()));
      if (s.empty() && subType == DBXSubTypeFixed && FSQLCursor->FIsStoredProc)
        param->SetNull(true);
      else
        param->SetValue(Variant(std::move(s)));
      break;
    }
    case fdtInt8: {
      const int64_t v = ReadInteger(value, length, dbxType, t);
      CheckRange(v, -128, 127);
      param->SetValue(Variant(static_cast<int8_t>(v)));
      break;
    }
    case fdtInt16: {
      const int64_t v = ReadInteger(value, length, dbxType, t);
      CheckRange(v, -32768, 32767);
      param->SetValue(Variant(static_cast<int16_t>(v)));
      break;
    }
    case fdtUInt16: {
      const int64_t v = ReadInteger(value, length, DBXTypeUInt16, t);
      CheckRange(v, 0, 65535);
      param->SetValue(Variant(static_cast<uint16_t>(v)));
      break;
    }
    case fdtInt32: {
      const int64_t v = ReadInteger(value, length, dbxType, t);
      CheckRange(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
      param->SetValue(Variant(static_cast<int32_t>(v)));
      break;
    }
    case fdtInt64:
    case fdtBCD:
    case fdtFMTBCD: {
      if (dbxType == DBXTypeInt64) {
        param->SetDataType(fdtInt64);
        param->SetValue(Variant(ReadInteger(value, length, dbxType, t)));
        break;
      }
      if (length != static_cast<int64_t>(sizeof(TBcd))) RaiseValueWidth(length, t);
      const TBcd bcd = ReadValue<TBcd>(value);
      if (precision == 0 && scale == 0) {
        precision = bcd.Precision;
        scale = BcdPlaces(bcd);
      }
      if (bcd.Precision == 0) {
        param->SetNull(true);
        break;
      }
      if (precision < 20 && scale == 0)
        param->SetDataType(fdtInt64);
      else if (precision >= 15 || scale >= 5)
        param->SetDataType(fdtFMTBCD);
      param->SetValue(Variant(BcdToStr(bcd)));
      break;
    }
    case fdtFloat:
      if (length == 4)
        param->SetValue(Variant(static_cast<double>(ReadValue<float>(value))));
      else if (length == 8)
        param->SetValue(Variant(ReadValue<double>(value)));
      else
        RaiseValueWidth(length, t);
      break;
    case fdtCurrency:
      if (length != 8) RaiseValueWidth(length, t);
      param->SetValue(Variant::FromCurrency(ReadValue<int64_t>(value)));
      break;
    case fdtDate:
    case fdtTime:
    case fdtDateTime: {
      bool isZero = false;
      const double dt = FrameworkDateValue(dbxType, length, value, isZero);
      // A zero date stands for no date on stored procedures when asked; a
      // midnight time is a time.
      if (isZero && FSQLCursor->FIsStoredProc && FNullForZeroOrvaneDate)
        param->SetNull(true);
      else if (isZero && dbxType == DBXTypeDate)
        throw EConvertError(u"Invalid date value");
      else
        param->SetValue(Variant::FromDate(dt));
      break;
    }
    case fdtBoolean:
      if (length < 1) RaiseValueWidth(length, t);
      param->SetValue(Variant(ReadValue<uint8_t>(value) != 0));
      break;
    case fdtBytes:
    case fdtVarBytes:
    case fdtBlob: {
      const auto* p = static_cast<const uint8_t*>(value);
      param->SetValue(Variant::FromBytes(std::vector<uint8_t>(p, p + length)));
      break;
    }
    case fdtMemo: param->SetValue(Variant::FromAnsi(AnsiString(static_cast<const char*>(value), length))); break;
    case fdtWideMemo: {
      UString s(static_cast<size_t>(length / 2), u'\0');
      if (!s.empty()) std::memcpy(s.data(), value, 2 * s.size());
      param->SetValue(Variant(std::move(s)));
      break;
    }
    default: RaiseUnknownDataType(t);
  }
  return DBXErrNone;
}

DBXResult TCRSQLCommand::getParameter(int32_t number, int32_t, void* buffer, int64_t length, int32_t& isNull,
                                      uint16_t requestedType) {
  TParamDesc* param = ProviderParam(number - 1);
  if (!param) return Refuse(DBXErrInvalidOrdinal, u"The statement has no parameter at ordinal " + IntToStr(number - 1));
  const bool null = param->GetNull() || param->GetValue().IsEmptyOrNull();
  isNull = null ? 1 : 0;
  if (null) return DBXErrNone;
  return GetParamValue(param, buffer, length, requestedType);
}

DBXResult TCRSQLCommand::GetParamValue(TParamDesc* param, void* buffer, int64_t length, uint16_t requestedType) {
  const uint16_t t = requestedType ? requestedType : param->GetDataType();
  const Variant v = param->GetValue();
  auto fixed = [&](int64_t width) {
    // A fixed-size value never goes into a smaller buffer.
    return length == 0 || length >= width;
  };
  auto tooLarge = [&] {
    return Refuse(DBXErrInvalidLength,
                  u"The parameter's value does not fit its described size of " + IntToStr(length) + u" bytes");
  };
  switch (t) {
    case fdtString: {
      if (length <= 0) return tooLarge();
      const AnsiString s = v.AsAnsiString();
      const size_t n = std::min<size_t>(s.size(), static_cast<size_t>(length - 1));
      std::memcpy(buffer, s.data(), n);
      static_cast<char*>(buffer)[n] = 0;
      return DBXErrNone;
    }
    case fdtWideString: {
      if (length < 2) return tooLarge();
      const UString s = v.AsString();
      const size_t n = std::min<size_t>(s.size(), static_cast<size_t>(length / 2 - 1));
      std::memcpy(buffer, s.data(), 2 * n);
      WriteValue<char16_t>(static_cast<uint8_t*>(buffer) + 2 * n, 0);
      return DBXErrNone;
    }
    case fdtInt8:
    case fdtUInt8: {
      if (!fixed(1)) return tooLarge();
      const int64_t x = v.AsInt64();
      t == fdtInt8 ? CheckRange(x, -128, 127) : CheckRange(x, 0, 255);
      WriteValue<uint8_t>(buffer, static_cast<uint8_t>(x));
      return DBXErrNone;
    }
    case fdtInt16:
    case fdtUInt16: {
      if (!fixed(2)) return tooLarge();
      const int64_t x = v.AsInt64();
      t == fdtInt16 ? CheckRange(x, -32768, 32767) : CheckRange(x, 0, 65535);
      WriteValue<uint16_t>(buffer, static_cast<uint16_t>(x));
      return DBXErrNone;
    }
    case fdtInt32: {
      if (!fixed(4)) return tooLarge();
      const int64_t x = v.AsInt64();
      CheckRange(x, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
      WriteValue<int32_t>(buffer, static_cast<int32_t>(x));
      return DBXErrNone;
    }
    case fdtInt64:
      if (!fixed(8)) return tooLarge();
      WriteValue<int64_t>(buffer, v.AsInt64());
      return DBXErrNone;
    case fdtSingle:
    case fdtFloat:
      if (param->GetSize() == 4) {
        if (!fixed(4)) return tooLarge();
        WriteValue<float>(buffer, static_cast<float>(v.AsDouble()));
      } else {
        if (!fixed(8)) return tooLarge();
        WriteValue<double>(buffer, v.AsDouble());
      }
      return DBXErrNone;
    case fdtCurrency: {
      if (!fixed(8)) return tooLarge();
      WriteValue<int64_t>(buffer, v.AsCurrency());
      return DBXErrNone;
    }
    case fdtBCD:
    case fdtFMTBCD:
      if (!fixed(static_cast<int64_t>(sizeof(TBcd)))) return tooLarge();
      WriteValue(buffer, VarToFmtBcd(v));
      return DBXErrNone;
    case fdtDate:
    case fdtTime: {
      if (!fixed(4)) return tooLarge();
      if (t == fdtTime) {
        WriteValue<int32_t>(buffer, TimeOfDayMSecs(v.AsDateTime()));
        return DBXErrNone;
      }
      int32_t date = 0, ms = 0;
      DateTimeToTimeStamp(v.AsDateTime(), date, ms);
      WriteValue<int32_t>(buffer, date);
      return DBXErrNone;
    }
    case fdtDateTime:
    case fdtSQLTimeStamp:
      if (!fixed(static_cast<int64_t>(sizeof(TSQLTimeStamp)))) return tooLarge();
      WriteValue(buffer, VarToSQLTimeStamp(v));
      return DBXErrNone;
    case fdtBoolean: {
      const bool b = v.AsBoolean();
      switch (length) {
        case 1: WriteValue<uint8_t>(buffer, b ? 1 : 0); break;
        case 2: WriteValue<uint16_t>(buffer, b ? 1 : 0); break;
        case 4: WriteValue<uint32_t>(buffer, b ? 1 : 0); break;
        default: throw EConvertError(u"Length = " + IntToStr(length));
      }
      return DBXErrNone;
    }
    case fdtBytes:
    case fdtVarBytes:
    case fdtBlob:
    case fdtMemo: {
      // The whole value, cut to the buffer.
      std::vector<uint8_t> bytes;
      if (v.VarType() == varByteArray) {
        bytes = v.AsBytes();
      } else {
        const AnsiString s = v.AsAnsiString();
        bytes.assign(s.begin(), s.end());
      }
      const size_t n = std::min<size_t>(bytes.size(), static_cast<size_t>(std::max<int64_t>(length, 0)));
      if (n) std::memcpy(buffer, bytes.data(), n);
      return DBXErrNone;
    }
    default: RaiseUnknownDataType(t);
  }
}

// ---- TCRSQLCommandWrapper ----

TCRSQLCommandWrapper::TCRSQLCommandWrapper(TCRSQLConnection* connection, std::unique_ptr<TCRSQLCommand> command)
    : TCRSQLObject(TCRSQLObjectType::otCommand, connection->IdeVer(), *connection),
      FConnection(connection),
      FCommand(std::move(command)) {
  connection->AddChild(this);
}

TCRSQLCommandWrapper::~TCRSQLCommandWrapper() {
  if (FConnection) FConnection->RemoveChild(this);
}

void TCRSQLCommandWrapper::ConnectionClosed() { FConnection = nullptr; }

const TCRSQLParameter* TCRSQLCommandWrapper::Parameter(int32_t ordinal) const {
  if (ordinal < 0 || ordinal >= static_cast<int32_t>(FParameters.size()) || !FParameters[ordinal]) return nullptr;
  return &*FParameters[ordinal];
}

void TCRSQLCommandWrapper::SetParameterType(int32_t ordinal, const TCRSQLParameter& desc) {
  if (ordinal < 0 || ordinal >= kMaxParameters) throw EListError(u"Parameter ordinal out of range");
  if (ordinal >= static_cast<int32_t>(FParameters.size())) FParameters.resize(static_cast<size_t>(ordinal) + 1);
  FParameters[ordinal] = desc;
}

DBXResult TCRSQLCommandWrapper::NotDescribed(int32_t ordinal) noexcept {
  try {
    return Refuse(DBXErrInvalidOrdinal, u"Parameter ordinal " + IntToStr(ordinal) + u" was never described");
  } catch (...) {
    return DBXErrInvalidOrdinal;
  }
}

DBXResult TCRSQLCommandWrapper::PutParameterValue(int32_t ordinal, const void* value, int64_t length) {
  const TCRSQLParameter* d = Parameter(ordinal);
  if (!d) return NotDescribed(ordinal);
  if (length == 0) length = d->Size;
  if (length == kEmptyValue) length = 0;
  return FCommand->setParameter(ordinal + 1, d->ChildPosition, d->ParamDirection, d->DBXType, d->DBXSubType,
                                d->Precision, d->Scale, length, value, value == nullptr);
}

DBXResult TCRSQLCommandWrapper::GetParameterValue(int32_t ordinal, void* buffer, int32_t& isNull,
                                                  uint16_t requestedType) {
  const TCRSQLParameter* d = Parameter(ordinal);
  if (!d) return NotDescribed(ordinal);
  return FCommand->getParameter(ordinal + 1, d->ChildPosition, buffer, d->Size, isNull, requestedType);
}

void TCRSQLCommandWrapper::ClearOutputParameters() {
  for (int32_t i = 0; i < static_cast<int32_t>(FParameters.size()); ++i) {
    const auto& d = FParameters[i];
    if (d && (d->ParamDirection == pdOutput || d->ParamDirection == pdResult)) PutParameterValue(i, nullptr, 0);
  }
}

}  // namespace kw
