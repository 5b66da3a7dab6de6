/*
 * Moves parameter values between the driver's setters and getters and the provider command's
 * parameters. TCRSQLCommandWrapper keeps each ordinal's description, checks a value's setter
 * against it before anything changes, and passes ordinals to TCRSQLCommand as 1-based numbers.
 * setParameter converts a value into a Variant and a TParamBinding (ConvertParamValue,
 * FrameworkDateValue) before touching the provider parameter. getParameter refuses getter and type
 * combinations, derives a numeric text once and hands it to ReadParamValue, which writes the
 * caller's buffer under the described size; byte getters go through ParamBytes and CopyParamBytes.
 * Init runs first: it creates the cursor the other methods use.
 */
#include "Dbx/Common/DbxCommand.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "Common/Provider/CRParams.h"
#include "Common/RowStore/MemBlob.h"
#include "Common/RowStore/MemConvert.h"
#include "Common/RowStore/MemText.h"
#include "Common/Runtime/CRTimeStamp.h"
#include "Dbx/Common/DbxConnection.h"
#include "Platform/DateUtils.h"
#include "Platform/UnicodeText.h"

namespace kw {

namespace {

using S = TDbxSetter;

// An integer setter's value as an integer of type T.
template <class T>
Variant IntegerOf(const TDbxValue& v, int32_t dbxType) {
  // The value is checked against T's limits before the narrowing cast, so 300 set for an int8_t
  // parameter is refused instead of wrapping.
  const int64_t i = IntegerValue(v, dbxType);
  CheckParamRange(i, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  return Variant(static_cast<T>(i));
}

// A text's length as a parameter size.
int32_t TextSize(size_t n) {
  // A length above the int32 maximum raises rather than being truncated into the int32 parameter
  // size.
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw EConvertError(u"A text of " + IntToStr(static_cast<int64_t>(n)) + u" units is too long for a parameter");
  return static_cast<int32_t>(n);
}

bool IsBlobType(uint16_t t) { return t == fdtBlob || t == fdtMemo || t == fdtWideMemo; }
bool IsByteType(uint16_t t) { return IsBlobType(t) || t == fdtBytes || t == fdtVarBytes; }
bool IsMoney(const TCRSQLParameter& d) { return d.DBXType == DBXTypeDouble && d.DBXSubType == DBXSubTypeMoney; }

// The getter that reads an output value as requestedType (the type the
// export asks for; 0 for DBXRow_GetFixedBytes).
const char16_t* GetterName(uint16_t requestedType) {
  // The names only go into refusal messages; 0 and every unlisted type fall to
  // DBXRow_GetFixedBytes.
  switch (requestedType) {
    case fdtString: return u"DBXRow_GetString";
    case fdtWideString: return u"DBXRow_GetWideString";
    case fdtBoolean: return u"DBXRow_GetBoolean";
    case fdtUInt8: return u"DBXRow_GetUInt8";
    case fdtInt8: return u"DBXRow_GetInt8";
    case fdtInt16: return u"DBXRow_GetInt16";
    case fdtInt32: return u"DBXRow_GetInt32";
    case fdtInt64: return u"DBXRow_GetInt64";
    case fdtSingle: return u"DBXRow_GetSingle";
    case fdtFloat: return u"DBXRow_GetDouble";
    case fdtFMTBCD: return u"DBXRow_GetBcd";
    case fdtSQLTimeStamp: return u"DBXRow_GetTimeStamp";
    case fdtTime: return u"DBXRow_GetTime";
    case fdtDate: return u"DBXRow_GetDate";
    default: return u"DBXRow_GetFixedBytes";
  }
}

// The internal type of a described type's own form, as
// DBXRow_GetFixedBytes writes it (an unsigned type in its width, a Single
// as a float), whatever type the value was sent as.
uint16_t OwnFormType(const TCRSQLParameter& d) {
  switch (d.DBXType) {
    case DBXTypeUInt8: return fdtUInt8;
    case DBXTypeUInt16: return fdtUInt16;
    case DBXTypeUInt32: return fdtUInt32;
    case DBXTypeSingle: return fdtSingle;
    default: return DbxToDataType(d.DBXType, d.DBXSubType);
  }
}

// The decimal text of a numeric output's value: a BCD, or the text of a
// number no BCD holds (more digits, NaN, an infinity) given to an output
// described as a BCD; empty for other values.
std::string NumericText(const Variant& v, const TCRSQLParameter& d) {
  // A BCD Variant gives its own text; strings give text only under a BCD or FMTBCD description,
  // and every other value gives empty, meaning no numeric text.
  if (v.VarType() == varFMTBcd) return BcdToStrAnsi(VarToFmtBcd(v));
  if (!v.IsString() || (d.DBXType != DBXTypeBcd && d.DBXType != DBXTypeFmtBcd)) return std::string();
  std::string text = Utf16ToUtf8(v.AsString());
  // The three special values pass through as they are.
  if (text == "NaN" || text == "Infinity" || text == "-Infinity") return text;
  // Skips one leading minus; the rest must be non-empty and only digits and points, so "-12.50" is
  // kept and "1e5" gives empty.
  const size_t digits = text[0] == '-' ? 1 : 0;
  const bool decimal = text.size() > digits && text.find_first_not_of("0123456789.", digits) == std::string::npos;
  return decimal ? text : std::string();
}

// An output's value for an integer getter (internal type t) of the range lo
// to hi: a number whole and within it (a fraction is never rounded away),
// a Boolean as its column reads (1 or 0).
int64_t IntegerOutput(const Variant& v, const std::string& numeric, uint16_t t, int64_t lo, int64_t hi) {
  // No numeric text: the Variant's own type decides.
  if (numeric.empty()) {
    int64_t x = 0;
    switch (v.VarType()) {
      case varBoolean: x = v.AsBoolean() ? 1 : 0; break;
      case varSingle:
      case varDouble: {
        const double d = v.AsDouble();
        // Fractions, NaN and infinities raise rather than round: 3.0 gives 3, 2.5 raises.
        if (!std::isfinite(d) || d != std::trunc(d))
          throw EConvertError(u"Value " + FloatToStr(d) + u" is not a whole number: " + GetterName(t) +
                              u" cannot read it");
        // The bounds are -2^63 and 2^63; 2^63 itself is excluded because no int64 holds it, so the
        // cast below is always in range.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
          throw ERangeError(u"Value " + FloatToStr(d) + u" is out of the range of " + GetterName(t));
        x = static_cast<int64_t>(d);
        break;
      }
      default: x = v.AsInt64();
    }
    // The full int64 value is then checked against the getter's narrower lo..hi.
    CheckParamRange(x, lo, hi);
    return x;
  }
  std::string_view digits = numeric;
  // A fraction of only zeros is dropped: "42.000" reads 42, "42.5" raises.
  if (const size_t point = numeric.find('.'); point != std::string::npos) {
    if (numeric.find_first_not_of('0', point + 1) != std::string::npos)
      throw EConvertError(u"Value " + Utf8ToUtf16(numeric) + u" is not a whole number: " + GetterName(t) +
                          u" cannot read it");
    digits = digits.substr(0, point);
  }
  int64_t x = 0;
  // from_chars must consume every digit; overflow or text such as "NaN" fails the parse and raises
  // ERangeError, as does a value outside lo..hi.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
  if (ec != std::errc() || end != digits.data() + digits.size() || x < lo || x > hi)
    throw ERangeError(u"Value " + Utf8ToUtf16(numeric) + u" is out of the range of " + GetterName(t));
  return x;
}

bool OutputIsNull(TParamDesc* param) {
  // A parameter counts as null by its null flag or by an empty or null Variant.
  return param->GetNull() || param->GetValueType() == varEmpty || param->GetValueType() == varNull;
}

// The bytes of an output value as the byte getters read them: a wide memo's
// text as UTF-16, other texts as UTF-8, a byte array as it is.
std::string ValueBytes(const Variant& v, bool wide) {
  if (wide) {
    const UString s = v.AsString();
    // A wide memo's bytes are its UTF-16 code units, two bytes each in memory order: three
    // characters give six bytes.
    return std::string(reinterpret_cast<const char*>(s.data()), 2 * s.size());
  }
  if (v.VarType() == varByteArray) return std::string(v.Bytes().begin(), v.Bytes().end());
  return v.AsAnsiString();
}

// The text of a valid time stamp with a zone offset (the minutes count in
// the hour's direction; alone they carry their own sign).
UString TimeStampOffsetText(const TSQLTimeStampOffset& t) {
  // The sign comes from the hour, or from the minutes when the hour is 0; both fields print as
  // absolute values, so hour -5 with minute 30 prints "-05:30", hour 0 with minute -30 prints
  // "-00:30".
  const bool negative = t.TimeZoneHour < 0 || (t.TimeZoneHour == 0 && t.TimeZoneMinute < 0);
  char text[96];  // room for any field values the format takes
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%03u%c%02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second, t.Fractions, negative ? '-' : '+', std::abs(t.TimeZoneHour),
                std::abs(t.TimeZoneMinute));
  return Utf8ToUtf16(text);
}

double MSecsToDateTime(double msecs) {
  if (!std::isfinite(msecs)) throw EConvertError(u"Invalid date-time value");
  // Fractions of a millisecond are dropped; the day is the floor of the milliseconds over
  // MSecsPerDay and the remainder is the time of day, so one and a half days of milliseconds gives
  // day 1 and half a day's milliseconds.
  const double whole = std::trunc(msecs);
  const double day = std::floor(whole / MSecsPerDay);
  // Days below 1 or beyond the int32 range raise before the narrowing casts.
  if (day < 1 || day > std::numeric_limits<int32_t>::max()) throw EConvertError(u"Invalid date-time value");
  TTimeStamp ts{static_cast<int32_t>(whole - day * MSecsPerDay), static_cast<int32_t>(day)};
  return TimeStampToDateTimeChecked(ts);
}

}  // namespace

// ---- TCRSQLCommand ----

TCRSQLCommand::TCRSQLCommand(int32_t ideVer) : TCRSQLObject(TCRSQLObjectType::otCommand, ideVer) {}

TCRSQLCommand::~TCRSQLCommand() {
  // Unregisters only while the connection lives; ConnectionClosed has cleared the pointer
  // otherwise.
  if (FSQLConnection) FSQLConnection->RemoveChild(this);
}

// Other methods use FSQLCursor, so Init runs before them; the connection's options are copied once
// here, and later changes on the connection do not reach this command.
void TCRSQLCommand::Init(TCRSQLConnection* connection) {
  ShareLock(*connection);
  FSQLConnection = connection;
  connection->AddChild(this);
  FSQLCursor = CreateCursor(connection);
  TCRRecordSet* rs = FSQLCursor->ProviderRecordSet();
  // A record set is unidirectional exactly when the connection does not fetch all rows.
  rs->SetProp(propUniDirectional, Variant(!connection->FFetchAll));
  rs->SetProp(propFetchAll, Variant(connection->FFetchAll));
  rs->SetProp(propLongStrings, Variant(connection->FLongStrings));
  rs->SetTrimFixedChar(connection->FTrimFixedChar);
  rs->SetTrimVarChar(connection->FTrimVarChar);
  FSQLCursor->FEnableBCD = connection->FEnableBCD;
  FSQLCursor->FEnableLargeint = connection->FEnableLargeint;
  FSQLCursor->FPrepared = connection->FPrepared;
  FSQLCursor->FParamCheck = connection->FParamCheck;
  // Kept on the command, not the cursor; ConvertParamValue reads it when binding zero dates for
  // stored procedures.
  FNullForZeroOrvaneDate = connection->FNullForZeroOrvaneDate;
}

void TCRSQLCommand::ConnectionClosed() { FSQLConnection = nullptr; }

DBXResult TCRSQLCommand::DetachCursor() {
  // With no connection or no cursor there is nothing to detach, and success is returned.
  if (!FSQLConnection || !FSQLCursor) return DBXErrNone;
  return FSQLConnection->RemoveCursor(FSQLCursor.get());
}

TCRSQLConnection& TCRSQLCommand::CheckConnection() {
  if (!FSQLConnection) throw Exception(u"The connection of this command was closed");
  return *FSQLConnection;
}

TCRCommand& TCRSQLCommand::ProviderCommand() { return *FSQLCursor->ProviderRecordSet()->GetCommand(); }

DBXResult TCRSQLCommand::SetOption(int32_t code, int64_t value) {
  switch (code) {
    case coRowSetSize:
      // The row set size is checked to fit int32 before narrowing; unknown option codes are
      // ignored and succeed.
      CheckParamRange(value, 0, std::numeric_limits<int32_t>::max());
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
    // Unknown codes leave value untouched and still return success.
    default: break;
  }
  return DBXErrNone;
}

int32_t TCRSQLCommand::getParameterCount() { return ProviderCommand().GetParams()->Count(); }

TParamDesc* TCRSQLCommand::ProviderParam(int32_t ordinal) {
  TParamDescs* params = ProviderCommand().GetParams();
  // Takes a 0-based ordinal; out of range returns null, which callers turn into NoParameter.
  return ordinal >= 0 && ordinal < params->Count() ? params->GetItems(ordinal) : nullptr;
}

DBXResult TCRSQLCommand::prepare(UStringView sql) {
  try {
    CheckConnection();
    // Errors from setting the SQL or connecting become the cursor's error result instead of
    // propagating; Prepare's own result is returned after.
    FSQLCursor->SetSQL(TrimTextView(sql));
    // As an execution does, a prepare connects a connection left closed.
    CheckConnection().ConnectIfClosed();
  } catch (const std::exception& e) {
    return FSQLCursor->GetError(e);
  }
  return FSQLCursor->Prepare();
}

DBXResult TCRSQLCommand::execute(TCRSQLCursor*& cursor) {
  cursor = nullptr;
  try {
    // Connects a closed connection first; its failure becomes the cursor's error result.
    CheckConnection().ConnectIfClosed();
  } catch (const std::exception& e) {
    return FSQLCursor->GetError(e);
  }
  bool noResult = true;
  const DBXResult r = FSQLCursor->Execute(noResult);
  // The cursor is handed out only when execution succeeded and the statement produced rows;
  // otherwise it stays null.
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
  // Runs through execute, so connecting and the result cursor are handled the same way.
  return execute(cursor);
}

int32_t TCRSQLCommand::getRowsAffected() {
  Variant v;
  ProviderCommand().GetProp(propRowsAffected, v);
  // An empty or null count reads 0.
  return v.IsEmptyOrNull() ? 0 : v.AsInteger();
}

DBXResult TCRSQLCommand::close() { return FSQLCursor->Close(); }

DBXResult TCRSQLCommand::setParameter(int32_t number, int32_t, int32_t direction, int32_t dbxType, int32_t subType,
                                      int64_t precision, int32_t scale, const TDbxValue& value) {
  CheckConnection();
  // Numbers are 1-based; below 1 raises, while a number above the count grows the list further
  // down.
  if (number < 1) throw EListError(u"Parameter number out of range");
  // Length must fit int32 before it becomes the binding's Size.
  CheckParamRange(value.Length, 0, std::numeric_limits<int32_t>::max());
  TParamBinding b;
  b.Size = static_cast<int32_t>(value.Length);
  b.Null = value.IsNull();
  // A null set with type 0 leaves DataType 0, so the parameter's existing type is kept below.
  if (!(dbxType == 0 && b.Null)) b.DataType = DbxToDataType(dbxType, subType);
  // A BCD set on a float description binds as FMTBCD and goes through the BCD branch of the
  // conversion.
  if (b.DataType == fdtFloat && value.Setter == S::Bcd) b.DataType = fdtFMTBCD;
  // Outputs, results and null values carry no converted value; input decides whether the
  // conversion sets Size from the text's length.
  const bool bound = !(direction == pdOutput || direction == pdResult || b.Null);
  const bool input = direction == pdInput || direction == pdInputOutput || direction == pdUnknown;
  // The conversion may change the binding's DataType, Size and Null, and it raises before the
  // parameter is touched.
  Variant converted = bound ? ConvertParamValue(b, input, dbxType, subType, precision, scale, value) : Variant();
  // The value is taken: from here on the parameter changes.
  TCRCommand& cmd = ProviderCommand();
  TParamDescs* params = cmd.GetParams();
  while (params->Count() < number) cmd.AddParam();
  TParamDesc* param = params->GetItems(number - 1);
  // The old value is released under the old type, then the new type is set before
  // PrepareParamValue.
  FSQLCursor->ReleaseParamValue(param);
  param->SetParamType(static_cast<TParamDirection>(direction));
  if (b.DataType) param->SetDataType(b.DataType);
  FSQLCursor->PrepareParamValue(param);
  param->SetSize(b.Size);
  // Null comes from the binding, which the conversion may have set for an empty fixed text, a zero
  // BCD or a zero date.
  param->SetNull(b.Null);
  if (bound && !b.Null) {
    // BLOB and memo types go through BindBlobValue.
    if (IsBlobType(b.DataType))
      BindBlobValue(param, std::move(converted));
    else
      param->SetValue(std::move(converted));
  }
  return DBXErrNone;
}

// Turns the setters' date encodings into a date-time double; isZero marks the zero value the
// caller may bind as null.
double TCRSQLCommand::FrameworkDateValue(int32_t dbxType, const TDbxValue& value, bool& isZero) {
  isZero = false;
  switch (dbxType) {
    case DBXTypeDate: {
      // A date is a day number: 0 is the zero value, negative days raise, others have no time of
      // day.
      const int32_t day = ValueAs<int32_t>(value);
      if (day == 0) {
        isZero = true;
        return 0;
      }
      if (day < 0)
        throw EConvertError(u"Invalid date value: day number " + IntToStr(day) + u" is before day 1 (0001-01-01)");
      return TimeStampToDateTimeChecked(TTimeStamp{0, day});
    }
    case DBXTypeTime: {
      // A time is milliseconds within a day, 0 to 86399999, placed on day DateDelta.
      const int32_t ms = ValueAs<int32_t>(value);
      if (ms < 0 || ms >= 86400000) throw EConvertError(u"Invalid time value");
      return TimeStampToDateTimeChecked(TTimeStamp{ms, static_cast<int32_t>(DateDelta)});
    }
    case DBXTypeDateTime: {
      const double ms = ValueAs<double>(value);
      if (ms == 0) {
        isZero = true;
        return 0;
      }
      return MSecsToDateTime(ms);
    }
    case DBXTypeTimeStamp: {
      TSQLTimeStampOffset tso{};
      // Other setters fill only sizeof(TSQLTimeStamp) bytes at the record's start, so the zone
      // fields keep the zero of the value-initialization.
      if (value.Setter == S::TimeStampOffset)
        tso = ValueAs<TSQLTimeStampOffset>(value);
      else
        std::memcpy(&tso, value.Data, sizeof(TSQLTimeStamp));
      if (tso.Year == 0 && tso.Month == 0 && tso.Day == 0) {
        // The blank record is the zero date-time; a time without a date
        // names no date-time (it is not taken as the time of day 0).
        if (tso.Hour != 0 || tso.Minute != 0 || tso.Second != 0 || tso.Fractions != 0)
          throw EConvertError(
              u"Invalid date-time value: the time stamp's year, month and day are 0 but its time is not");
        isZero = true;
        return 0;
      }
      // The local conversion ignores the zone; the offset is only checked here and is applied as
      // text by ConvertParamValue.
      const double local = SQLTimeStampToDateTime(
          TSQLTimeStamp{tso.Year, tso.Month, tso.Day, tso.Hour, tso.Minute, tso.Second, tso.Fractions});
      // An offset no zone has is refused.
      if (std::abs(tso.TimeZoneHour) > 15 || std::abs(tso.TimeZoneMinute) > 59)
        throw EConvertError(u"Invalid time zone offset " + IntToStr(tso.TimeZoneHour) + u":" +
                            IntToStr(tso.TimeZoneMinute) + u": an offset is at most 15 hours and 59 minutes");
      return local;
    }
    default: RaiseUnknownDataType(dbxType);
  }
}

Variant TCRSQLCommand::ConvertParamValue(TParamBinding& b, bool input, int32_t dbxType, int32_t subType,
                                         int64_t precision, int32_t scale, const TDbxValue& value) {
  // An empty fixed-length text binds null on stored procedures.
  auto emptyIsNull = [&] { return subType == DBXSubTypeFixed && FSQLCursor->FIsStoredProc; };
  switch (b.DataType) {
    case fdtString: {
      AnsiString s = value.Text8();
      // Inputs take their text length in code units as Size; outputs keep the Length they were set
      // with.
      if (input) b.Size = TextSize(s.size());
      // An empty text binds null only for the fixed subtype on a stored procedure; elsewhere it
      // binds as an empty text.
      b.Null = s.empty() && emptyIsNull();
      return b.Null ? Variant() : Variant::FromAnsi(std::move(s));
    }
    case fdtWideString: {
      UString s = value.Text16();
      if (input) b.Size = TextSize(s.size());
      b.Null = s.empty() && emptyIsNull();
      return b.Null ? Variant() : Variant(std::move(s));
    }
    case fdtInt8: return IntegerOf<int8_t>(value, dbxType);
    case fdtInt16: return IntegerOf<int16_t>(value, dbxType);
    case fdtUInt16: return IntegerOf<uint16_t>(value, dbxType);
    case fdtInt32: return IntegerOf<int32_t>(value, dbxType);
    case fdtUInt32: return IntegerOf<uint32_t>(value, dbxType);
    case fdtInt64:
    case fdtBCD:
    case fdtFMTBCD: {
      // An Int64 setter on a numeric description binds its integer directly as int64.
      if (dbxType == DBXTypeInt64) {
        b.DataType = fdtInt64;
        return Variant(IntegerValue(value, dbxType));
      }
      const TBcd bcd = ValueAs<TBcd>(value);
      CheckBcd(bcd);
      // Nothing described: precision and places come from the BCD itself.
      if (precision == 0 && scale == 0) {
        precision = bcd.Precision;
        scale = BcdPlaces(bcd);
      }
      // A BCD of precision 0 binds null.
      b.Null = bcd.Precision == 0;
      if (b.Null) return Variant();
      if (subType == DBXSubTypeMoney) CheckMoneyBcd(bcd);
      // A whole number without places, described without places, goes as a
      // bigint when it fits one; any other value as a decimal with the
      // record's places, which the server keeps as the numeric's scale:
      // exact on every road (a currency holds four places).
      const std::string text = BcdToStrWithPlaces(bcd);
      const size_t point = text.find('.');
      const int places = BcdPlaces(bcd);
      int64_t whole = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
      // bigint holds only when the whole text parsed as an int64, so any point or overflow fails
      // it.
      const bool bigint = ec == std::errc() && end == text.data() + text.size();
      // "12345" described with precision 10 and scale 0 binds as int64 12345; "12.50" goes on as
      // text.
      if (precision < 20 && scale == 0 && bigint) {
        b.DataType = fdtInt64;
        return Variant(whole);
      }
      // Digits before the point, without the sign: "-12345.6" counts 5.
      const size_t digits = (point == std::string::npos ? text.size() : point) - (text[0] == '-' ? 1 : 0);
      // Otherwise the described type stays: "123.45" with precision 10 and scale 2 on fdtBCD stays
      // fdtBCD; the same value with six places becomes fdtFMTBCD. Either way the value goes as
      // text.
      if (precision >= 15 || scale >= 5 || places > 4 || digits >= 15 || b.DataType == fdtInt64) b.DataType = fdtFMTBCD;
      return Variant(Utf8ToUtf16(text));
    }
    case fdtFloat:
      // An output read gives a float only to a float set (the size is the
      // setter's width).
      if (value.Setter != S::Single && value.Setter != S::Double) b.Size = 8;
      return Variant(FloatValue(value));
    case fdtCurrency: return Variant::FromCurrency(MoneyUnits(value, dbxType));
    case fdtDate:
    case fdtTime:
    case fdtDateTime: {
      bool isZero = false;
      const double dt = FrameworkDateValue(dbxType, value, isZero);
      // A zero date stands for no date on stored procedures when asked; a
      // midnight time is a time.
      b.Null = isZero && FSQLCursor->FIsStoredProc && FNullForZeroOrvaneDate;
      if (b.Null) return Variant();
      // A zero date that is not null raises; a zero date-time or time stamp binds as date-time 0.
      if (isZero && dbxType == DBXTypeDate)
        throw EConvertError(u"Invalid date value: day number 0 names no date (day 1 is 0001-01-01)");
      // A time with an offset goes as its text with the offset: the server
      // applies the zone or ignores it, as the type the value takes says.
      if (value.Setter == S::TimeStampOffset && !isZero) {
        const auto tso = ValueAs<TSQLTimeStampOffset>(value);
        // A zero offset binds as a plain date-time; any other goes as text under the offset type.
        if (tso.TimeZoneHour != 0 || tso.TimeZoneMinute != 0) {
          b.DataType = fdtSQLTimeStampOffset;
          return Variant(TimeStampOffsetText(tso));
        }
      }
      return Variant::FromDate(dt);
    }
    // Any non-zero integer binds true.
    case fdtBoolean: return Variant(IntegerValue(value, dbxType) != 0);
    case fdtBytes:
    case fdtVarBytes:
    case fdtBlob: {
      // Copies Length bytes from the setter's data.
      const auto* p = static_cast<const uint8_t*>(value.Data);
      return Variant::FromBytes(std::vector<uint8_t>(p, p + value.Length));
    }
    // A memo's text in its own form (SetBytes gives it as it is).
    case fdtMemo: return Variant::FromAnsi(value.Text8());
    case fdtWideMemo: return Variant(value.Text16());
    default: RaiseUnknownDataType(b.DataType);
  }
}

void TCRSQLCommand::BindBlobValue(TParamDesc* param, Variant&& value) { param->SetValue(std::move(value)); }

DBXResult TCRSQLCommand::NoParameter(int32_t number) {
  // Messages report the 0-based ordinal, number - 1.
  return Refuse(DBXErrInvalidOrdinal, u"The statement has no parameter at ordinal " + IntToStr(number - 1));
}

DBXResult TCRSQLCommand::RefuseGetter(int32_t number, const TCRSQLParameter& d, const char16_t* getter,
                                      const char16_t* use) {
  return Refuse(DBXErrNotSupported, u"Parameter ordinal " + IntToStr(number - 1) + u" is described as " +
                                        DescribedTypeText(d.DBXType, d.DBXSubType) + u": " + getter +
                                        u" cannot read it; use " + use);
}

DBXResult TCRSQLCommand::getParameter(int32_t number, const TCRSQLParameter& d, void* buffer, int32_t& isNull,
                                      uint16_t requestedType) {
  // ProviderParam takes a 0-based ordinal, hence number - 1.
  TParamDesc* param = ProviderParam(number - 1);
  if (!param) return NoParameter(number);
  const uint16_t own = param->GetDataType();
  // requestedType 0 means the described type's own form.
  const uint16_t t = requestedType ? requestedType : OwnFormType(d);
  // A BLOB or memo value is read with the byte getters, a memo's text with
  // the string getters too.
  if (IsBlobType(own) && requestedType != 0 && !(own != fdtBlob && (t == fdtString || t == fdtWideString))) {
    return RefuseGetter(number, d, GetterName(requestedType),
                        own == fdtBlob ? u"DBXRow_GetBytes or DBXRow_GetByteLength"
                                       : u"DBXRow_GetString, DBXRow_GetWideString, DBXRow_GetBytes or "
                                         u"DBXRow_GetByteLength");
  }
  // Money is read whole, as the 1/10000 units SetInt64 takes.
  if (IsMoney(d) && (t == fdtInt8 || t == fdtUInt8 || t == fdtInt16 || t == fdtUInt16 || t == fdtInt32))
    return RefuseGetter(number, d, GetterName(requestedType), u"DBXRow_GetInt64 (1/10000 units) or DBXRow_GetDouble");
  const bool null = OutputIsNull(param);
  // Numeric text is derived only for non-null values not held in a BLOB.
  const std::string numeric = null || ParamBlob(param) ? std::string() : NumericText(param->GetValue(), d);
  if (!numeric.empty()) {
    // A number is no date, time or truth value.
    if (t == fdtBoolean || t == fdtDate || t == fdtTime || t == fdtDateTime || t == fdtSQLTimeStamp)
      return RefuseGetter(number, d, GetterName(requestedType),
                          u"DBXRow_GetBcd, DBXRow_GetDouble, an integer getter, DBXRow_GetString or "
                          u"DBXRow_GetWideString");
    const size_t digits = std::count_if(numeric.begin(), numeric.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A number kept as text (an output no BCD holds) is refused; one the
    // caller set in another form (an input not yet run) is converted.
    if ((t == fdtFMTBCD || t == fdtBCD) && param->GetValueType() != varFMTBcd &&
        (digits == 0 || digits > static_cast<size_t>(MaxFMTBcdDigits))) {
      const UString what = digits == 0 ? Utf8ToUtf16(numeric) + u", which a BCD cannot hold"
                                       : u"a number of " + IntToStr(int64_t(digits)) +
                                             u" digits, more than a BCD holds (" + IntToStr(MaxFMTBcdDigits) + u")";
      throw EConvertError(u"Parameter ordinal " + IntToStr(number - 1) + u" holds " + what +
                          u": read it with DBXRow_GetString, DBXRow_GetWideString or DBXRow_GetDouble");
    }
  }
  // isNull is written only after every refusal has passed.
  isNull = null ? 1 : 0;
  // A cursor's rows are the command's reader.
  if (null || own == fdtCursor) return DBXErrNone;
  return ReadParamValue(number, param, d, buffer, t, numeric);
}

DBXResult TCRSQLCommand::getParameterBytes(int32_t number, const TCRSQLParameter& d, int64_t offset, void* buffer,
                                           int64_t count, int64_t& written, int32_t& isNull) {
  written = 0;
  TParamDesc* param = ProviderParam(number - 1);
  if (!param) return NoParameter(number);
  // Only byte, BLOB and memo types can be read as bytes.
  if (!IsByteType(param->GetDataType())) return RefuseGetter(number, d, u"DBXRow_GetBytes", u"the getter of its type");
  isNull = OutputIsNull(param) ? 1 : 0;
  // A null value leaves written at 0.
  if (!isNull) written = CopyParamBytes(param, d, offset, buffer, count);
  return DBXErrNone;
}

DBXResult TCRSQLCommand::getParameterByteLength(int32_t number, const TCRSQLParameter& d, int64_t& length,
                                                int32_t& isNull) {
  length = 0;
  TParamDesc* param = ProviderParam(number - 1);
  if (!param) return NoParameter(number);
  if (!IsByteType(param->GetDataType()))
    return RefuseGetter(number, d, u"DBXRow_GetByteLength", u"the getter of its type");
  isNull = OutputIsNull(param) ? 1 : 0;
  if (isNull) return DBXErrNone;
  // A BLOB-backed value reports its stored size, in wide form for a wide memo; others report the
  // length after ParamBytes' cut.
  if (TBlob* blob = ParamBlob(param))
    length = FSQLCursor->RecordSet()->GetBlobSize(blob, false, param->GetDataType() == fdtWideMemo);
  else
    length = static_cast<int64_t>(ParamBytes(param, d).size());
  return DBXErrNone;
}

std::string TCRSQLCommand::ParamBytes(TParamDesc* param, const TCRSQLParameter& d) {
  std::string bytes = ValueBytes(param->GetValue(), param->GetDataType() == fdtWideMemo);
  // Bytes and var-bytes values are as long as their described size at
  // most, as a reader's columns of those types are as long as the column.
  if (!IsBlobType(param->GetDataType()) && d.Size > 0 && bytes.size() > static_cast<uint64_t>(d.Size))
    bytes.resize(static_cast<size_t>(d.Size));
  return bytes;
}

int64_t TCRSQLCommand::CopyParamBytes(TParamDesc* param, const TCRSQLParameter& d, int64_t offset, void* buffer,
                                      int64_t count) {
  if (TBlob* blob = ParamBlob(param)) {
    // As a reader's BLOB column is read.
    const bool wide = param->GetDataType() == fdtWideMemo;
    TData* data = FSQLCursor->RecordSet();
    const int64_t size = data->GetBlobSize(blob, false, wide);
    // An offset at or past the end, or a count of 0 or less, copies nothing; size 10, offset 7 and
    // count 5 copy 3 bytes.
    if (offset >= size || count <= 0) return 0;
    return data->ReadBlob(blob, offset, std::min(count, size - offset), buffer, false, wide);
  }
  const std::string bytes = ParamBytes(param, d);
  const auto size = static_cast<int64_t>(bytes.size());
  if (offset >= size || count <= 0) return 0;
  const int64_t n = std::min(count, size - offset);
  std::memcpy(buffer, bytes.data() + offset, static_cast<size_t>(n));
  return n;
}

DBXResult TCRSQLCommand::ReadParamValue(int32_t number, TParamDesc* param, const TCRSQLParameter& d, void* buffer,
                                        uint16_t t, const std::string& numeric) {
  // The described size is taken as the buffer's capacity in bytes.
  const int64_t length = d.Size;
  auto fixed = [&](int64_t width) {
    // A fixed-size value never goes into a smaller buffer.
    return length == 0 || length >= width;
  };
  auto tooLarge = [&] {
    return Refuse(DBXErrInvalidLength,
                  u"The parameter's value does not fit its described size of " + IntToStr(length) + u" bytes");
  };
  TBlob* blob = ParamBlob(param);
  const Variant v = blob ? Variant() : param->GetValue();
  // A number's text is never cut: one the buffer does not hold is refused.
  const bool isNumber = !numeric.empty() || IsNumericVarType(v.VarType());
  auto numberTooLong = [&](const UString& text) {
    const auto digits = std::count_if(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
    UString what = digits == 0 ? text : u"a number of " + IntToStr(int64_t(digits)) + u" digits";
    if (digits != 0 && size_t(digits) != text.size()) what += u" (" + IntToStr(int64_t(text.size())) + u" characters)";
    return Refuse(DBXErrInvalidLength, u"Parameter ordinal " + IntToStr(number - 1) + u" holds " + what +
                                           u", more than its size " + IntToStr(length) +
                                           u" holds: describe it with a larger size");
  };
  // A numeric value reads as its text, the nearest double or a whole number.
  auto real = [&] {
    double x = 0;
    // Without numeric text the Variant's double is used; otherwise from_chars parses the text to
    // the nearest double.
    if (numeric.empty()) return v.AsDouble();
    std::from_chars(numeric.data(), numeric.data() + numeric.size(), x);
    return x;
  };
  switch (t) {
    case fdtString: {
      // The size includes the terminator: with size 5 the number "1234" fits, "12345" is refused,
      // and a non-number text is cut to 4 bytes.
      if (length <= 0) return tooLarge();
      const AnsiString s = blob ? blob->GetAsAnsiString() : !numeric.empty() ? numeric : v.AsAnsiString();
      if (isNumber && s.size() >= static_cast<uint64_t>(length)) return numberTooLong(Utf8ToUtf16(s));
      const size_t n = std::min<size_t>(s.size(), static_cast<size_t>(length - 1));
      std::memcpy(buffer, s.data(), n);
      static_cast<char*>(buffer)[n] = 0;
      return DBXErrNone;
    }
    case fdtWideString: {
      // The size is in bytes, so size 10 holds 5 code units, at most 4 characters plus the
      // terminator.
      if (length < 2) return tooLarge();
      const UString s = blob ? blob->GetAsWideString() : !numeric.empty() ? Utf8ToUtf16(numeric) : v.AsString();
      if (isNumber && s.size() >= static_cast<uint64_t>(length / 2)) return numberTooLong(s);
      const size_t n = std::min<size_t>(s.size(), static_cast<size_t>(length / 2 - 1));
      std::memcpy(buffer, s.data(), 2 * n);
      WriteValue<char16_t>(static_cast<uint8_t*>(buffer) + 2 * n, 0);
      return DBXErrNone;
    }
    // A getter as wide as an unsigned type gives that type its bits.
    case fdtInt8:
    case fdtUInt8: {
      if (!fixed(1)) return tooLarge();
      // The range is unsigned when either the getter or the described type is unsigned, 0 to 255,
      // otherwise -128 to 127; the bits are written the same either way.
      const bool u = t == fdtUInt8 || d.DBXType == DBXTypeUInt8;
      const int64_t x = IntegerOutput(v, numeric, t, u ? 0 : -128, u ? 255 : 127);
      WriteValue<uint8_t>(buffer, static_cast<uint8_t>(x));
      return DBXErrNone;
    }
    case fdtInt16:
    case fdtUInt16: {
      if (!fixed(2)) return tooLarge();
      const bool u = t == fdtUInt16 || d.DBXType == DBXTypeUInt16;
      const int64_t x = IntegerOutput(v, numeric, t, u ? 0 : -32768, u ? 65535 : 32767);
      WriteValue<uint16_t>(buffer, static_cast<uint16_t>(x));
      return DBXErrNone;
    }
    case fdtInt32:
    case fdtUInt32: {
      if (!fixed(4)) return tooLarge();
      const bool u = t == fdtUInt32 || d.DBXType == DBXTypeUInt32;
      const int64_t x = IntegerOutput(v, numeric, t, u ? 0 : std::numeric_limits<int32_t>::min(),
                                      u ? std::numeric_limits<uint32_t>::max() : std::numeric_limits<int32_t>::max());
      WriteValue<uint32_t>(buffer, static_cast<uint32_t>(x));
      return DBXErrNone;
    }
    case fdtInt64:
      if (!fixed(8)) return tooLarge();
      // Money reads its currency units without IntegerOutput's checks.
      WriteValue<int64_t>(buffer, IsMoney(d) ? v.AsCurrency()
                                             : IntegerOutput(v, numeric, t, std::numeric_limits<int64_t>::min(),
                                                             std::numeric_limits<int64_t>::max()));
      return DBXErrNone;
    case fdtSingle: {
      if (!fixed(4)) return tooLarge();
      const double x = real();
      // Only finite values beyond the float range raise; NaN and infinities pass through.
      if (std::isfinite(x) && std::fabs(x) > std::numeric_limits<float>::max())
        throw ERangeError(u"Value " + FloatToStr(x) + u" is out of the range of DBXRow_GetSingle");
      WriteValue<float>(buffer, static_cast<float>(x));
      return DBXErrNone;
    }
    case fdtFloat:
      if (!fixed(8)) return tooLarge();
      WriteValue<double>(buffer, real());
      return DBXErrNone;
    case fdtCurrency:
      if (!fixed(8)) return tooLarge();
      WriteValue<int64_t>(buffer, v.AsCurrency());
      return DBXErrNone;
    case fdtBCD:
    case fdtFMTBCD:
      if (!fixed(static_cast<int64_t>(sizeof(TBcd)))) return tooLarge();
      WriteValue(buffer, VarToFmtBcd(v));
      return DBXErrNone;
    case fdtDate:
    case fdtTime: {
      if (!fixed(4)) return tooLarge();
      // A time writes the milliseconds of the day; a date writes only the day number and drops the
      // time.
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
      // Its own 16-bit form, or the one or four bytes a Boolean parameter is
      // described with.
      const int64_t width = d.DBXType == DBXTypeBoolean && (length == 1 || length == 4) ? length : 2;
      if (!fixed(width)) return tooLarge();
      // NaN is refused before AsBoolean.
      if ((v.VarType() == varDouble || v.VarType() == varSingle) && std::isnan(v.AsDouble()))
        throw EConvertError(u"Value NaN is no truth value: DBXRow_GetBoolean cannot read it");
      const bool x = v.AsBoolean();
      if (width == 1)
        WriteValue<uint8_t>(buffer, x ? 1 : 0);
      else if (width == 2)
        WriteValue<uint16_t>(buffer, x ? 1 : 0);
      else
        WriteValue<uint32_t>(buffer, x ? 1 : 0);
      return DBXErrNone;
    }
    case fdtBytes:
    case fdtVarBytes:
    case fdtBlob:
    case fdtMemo:
    case fdtWideMemo:
      // The value's bytes from its start, cut to the described size.
      CopyParamBytes(param, d, 0, buffer, length);
      return DBXErrNone;
    default: RaiseUnknownDataType(t);
  }
}

// ---- TCRSQLCommandWrapper ----

TCRSQLCommandWrapper::TCRSQLCommandWrapper(TCRSQLConnection* connection, std::unique_ptr<TCRSQLCommand> command)
    : TCRSQLObject(TCRSQLObjectType::otCommand, connection->IdeVer(), *connection),
      FConnection(connection),
      FCommand(std::move(command)) {
  // Registered with the connection; the destructor unregisters unless ConnectionClosed cleared the
  // pointer.
  connection->AddChild(this);
}

TCRSQLCommandWrapper::~TCRSQLCommandWrapper() {
  if (FConnection) FConnection->RemoveChild(this);
}

void TCRSQLCommandWrapper::ConnectionClosed() { FConnection = nullptr; }

const TCRSQLParameter* TCRSQLCommandWrapper::Parameter(int32_t ordinal) const {
  // Null for ordinals outside the list or slots never described.
  if (ordinal < 0 || ordinal >= static_cast<int32_t>(FParameters.size()) || !FParameters[ordinal]) return nullptr;
  return &*FParameters[ordinal];
}

void TCRSQLCommandWrapper::SetParameterType(int32_t ordinal, const TCRSQLParameter& desc) {
  // Ordinals are limited to kMaxParameters; growing the list leaves the skipped slots empty.
  if (ordinal < 0 || ordinal >= kMaxParameters) throw EListError(u"Parameter ordinal out of range");
  if (ordinal >= static_cast<int32_t>(FParameters.size())) FParameters.resize(static_cast<size_t>(ordinal) + 1);
  auto& d = FParameters[ordinal];
  // A value set keeps its description's type: an input described anew as
  // another type has no value (an output's value is the server's).
  const bool retyped = d && d->HasValue && d->ParamDirection != pdOutput && d->ParamDirection != pdResult &&
                       (d->DBXType != desc.DBXType || d->DBXSubType != desc.DBXSubType);
  const bool hasValue = d && d->HasValue && !retyped;
  // Assigning desc also replaces HasValue, which is restored from the saved flag afterwards.
  d = desc;
  d->Fits = FittingSetters(desc.DBXType, desc.DBXSubType);
  // The clear binds a null under the new type and sets HasValue, so the saved false is written
  // back after it.
  if (retyped) PutParameterValue(ordinal, TDbxValue{});
  d->HasValue = hasValue;
}

DBXResult TCRSQLCommandWrapper::NotDescribed(int32_t ordinal) noexcept {
  // Building the message may throw, so the bare code is the fallback.
  try {
    return Refuse(DBXErrInvalidOrdinal, u"Parameter ordinal " + IntToStr(ordinal) + u" was never described");
  } catch (...) {
    return DBXErrInvalidOrdinal;
  }
}

DBXResult TCRSQLCommandWrapper::PutParameterValue(int32_t ordinal, const TDbxValue& value) {
  const TCRSQLParameter* d = Parameter(ordinal);
  if (!d) return NotDescribed(ordinal);
  // Before any change: a refused value leaves the parameter as it was.
  if (!value.IsNull() && !(d->Fits & SetterBit(value.Setter)) && d->ParamDirection != pdOutput &&
      d->ParamDirection != pdResult)
    RaiseSetterMismatch(ordinal, d->DBXType, d->DBXSubType, value.Setter);
  const DBXResult r =
      FCommand->setParameter(ordinal + 1, d->ChildPosition, d->ParamDirection, d->DBXType, d->DBXSubType, d->Precision,
                             d->Scale, value.IsNull() ? TDbxValue{TDbxSetter::Null, nullptr, d->Size} : value);
  // HasValue is set only on success.
  if (r == DBXErrNone) FParameters[ordinal]->HasValue = true;
  return r;
}

DBXResult TCRSQLCommandWrapper::GetParameterValue(int32_t ordinal, void* buffer, int32_t& isNull,
                                                  uint16_t requestedType) {
  const TCRSQLParameter* d = Parameter(ordinal);
  if (!d) return NotDescribed(ordinal);
  return FCommand->getParameter(ordinal + 1, *d, buffer, isNull, requestedType);
}

DBXResult TCRSQLCommandWrapper::GetParameterBytes(int32_t ordinal, int64_t offset, void* buffer, int64_t count,
                                                  int64_t& written, int32_t& isNull) {
  written = 0;
  const TCRSQLParameter* d = Parameter(ordinal);
  if (!d) return NotDescribed(ordinal);
  return FCommand->getParameterBytes(ordinal + 1, *d, offset, buffer, count, written, isNull);
}

DBXResult TCRSQLCommandWrapper::GetParameterByteLength(int32_t ordinal, int64_t& length, int32_t& isNull) {
  length = 0;
  const TCRSQLParameter* d = Parameter(ordinal);
  if (!d) return NotDescribed(ordinal);
  return FCommand->getParameterByteLength(ordinal + 1, *d, length, isNull);
}

int32_t TCRSQLCommandWrapper::FirstInputWithoutValue() const {
  for (int32_t i = 0; i < ParameterPositions(); ++i) {
    const auto& d = FParameters[size_t(i)];
    // An empty slot or an input with no value counts; outputs and results never do; -1 when none
    // is found.
    if (!d || !(d->HasValue || d->ParamDirection == pdOutput || d->ParamDirection == pdResult)) return i;
  }
  return -1;
}

void TCRSQLCommandWrapper::ClearOutputParameters(bool unsetInputs) {
  // Inputs without a value are reset only on stored procedures when unsetInputs is given.
  const bool storedProc = unsetInputs && FCommand->Cursor()->FIsStoredProc;
  for (int32_t i = 0; i < static_cast<int32_t>(FParameters.size()); ++i) {
    const auto& d = FParameters[i];
    // Each output and result, and on stored procedures each unset input, gets a null value through
    // PutParameterValue, which leaves HasValue true for it.
    if (d && (d->ParamDirection == pdOutput || d->ParamDirection == pdResult || (storedProc && !d->HasValue)))
      PutParameterValue(i, TDbxValue{});
  }
}

}  // namespace kw
