/*
 * Writes parameter values in PostgreSQL's binary wire form and reads binary column values into
 * record slots. WriteValue sends a null as the length -1, moves numeric, timestamptz and timetz
 * codes to the general type they are written as, keeps the original code in subDataType, and puts
 * the value's bytes between EnterSizeBlock and LeaveSizeBlock. ReadValue picks a reader by the
 * slot's data type. Each reader takes a view of exactly `size` bytes from the net and stores the
 * result into dest. Time encodings follow the context's IntegerDateTimes flag, and the money width
 * follows the server version.
 */
#include "PostgreSql/Values/PgBinaryConverter.h"

#include <cstring>
#include <limits>
#include <string>

#include "Common/RowStore/MemBlob.h"
#include "Common/RowStore/MemData.h"
#include "Common/RowStore/MemHeapBlob.h"
#include "PostgreSql/Protocol/PgSQLNet.h"
#include "PostgreSql/Values/PgDateTime.h"
#include "PostgreSql/Values/PgLargeObject.h"
#include "PostgreSql/Values/PgNumeric.h"
#include "PostgreSql/Values/PgSQLTypes.h"
#include "PostgreSql/Values/PgScalarValues.h"
#include "PostgreSql/Values/PgTextValues.h"
#include "PostgreSql/Values/PgValueContext.h"

namespace kw {

// ---- writing

void TPgBinaryConverter::WriteValue(const Variant& value, TPgSQLNet& dest, uint16_t dataType, uint16_t subDataType,
                                    const TPgValueContext& c) {
  // Empty or null values, and every cursor parameter, go as the length -1, which the protocol
  // reads as NULL, so no size block is opened for them.
  if (value.IsEmptyOrNull() || dataType == fdtCursor) {
    dest.WriteInt32(-1);
    return;
  }
  // The original code survives as subDataType so the branches below can still choose. For example,
  // fdtPgTimeStampTZ becomes fdtDateTime with subDataType fdtPgTimeStampTZ, so WriteTimeStamp gets
  // withTimeZone true. For these codes, any subDataType the caller passed is replaced.
  switch (dataType) {
    case fdtPgNumeric:
    case fdtPgNumericUnbounded:
      subDataType = dataType;
      dataType = fdtFloat;
      break;
    case fdtPgTimeStampTZ:
      subDataType = dataType;
      dataType = fdtDateTime;
      break;
    case fdtPgTimeTZ:
      subDataType = dataType;
      dataType = fdtTime;
      break;
    default: break;
  }
  dest.EnterSizeBlock();
  // Values that GoesAsWritten accepts are sent as their text bytes, and the size block is closed
  // before any typed writer runs.
  if (GoesAsWritten(value, dataType)) {
    WriteTextBytes(value, dest, c.UseUnicode, false);
    dest.LeaveSizeBlock(false);
    return;
  }
  // The jsonb flag is taken before the dispatch because only the string writers use it, as the
  // last argument of WriteTextBytes.
  const bool jsonb = subDataType == fdtPgJsonb;
  switch (dataType) {
    case fdtBoolean: WriteBoolean(value, dest); break;
    case fdtString:
    case fdtHeapString:
    case fdtBlob:
    case fdtMemo: WriteString(value, dest, c.UseUnicode, jsonb); break;
    case fdtWideString:
    case fdtHeapWideString:
    case fdtWideMemo: WriteWideString(value, dest, c.UseUnicode, jsonb); break;
    case fdtInt16: WriteSmallInt(value, dest); break;
    case fdtInt32:
      // An int32 with the OID subtype goes through VarToOID; every other int32 is written as a
      // plain signed integer.
      if (subDataType == fdtPgOID)
        WriteOID(value, dest);
      else
        WriteInteger(value, dest);
      break;
    case fdtInt64: WriteBigInt(value, dest); break;
    case fdtFloat:
    case fdtBCD:
    case fdtFMTBCD:
      // The numeric codes remapped above arrive here as fdtFloat with their own code as subtype,
      // so they reach WriteNumeric rather than WriteDouble.
      if (subDataType == fdtInt64)
        WriteBigInt(value, dest);
      else if (subDataType == fdtPgNumeric || subDataType == fdtPgNumericUnbounded)
        WriteNumeric(value, dest);
      else if (subDataType == fdtPgFloat4)
        WriteSingle(value, dest);
      else
        WriteDouble(value, dest);
      break;
    case fdtCurrency: WriteCurrency(value, dest, c); break;
    case fdtDate:
    case fdtPgDate: WriteDate(value, dest); break;
    case fdtTime:
    case fdtPgTime: WriteTime(value, dest, c.IntegerDateTimes, subDataType == fdtPgTimeTZ); break;
    case fdtDateTime:
    case fdtPgTimeStamp: WriteTimeStamp(value, dest, c.IntegerDateTimes, subDataType == fdtPgTimeStampTZ); break;
    case fdtPgInterval: WriteInterval(value, dest); break;
    case fdtGuid: WriteGuid(value, dest); break;
    case fdtPgLargeObject: WriteOID(value, dest); break;
    // An unlisted type is refused here, before any bytes of it are written, although its size
    // block is already open.
    default:
      // An empty value of a type the server does not expect would only be
      // refused there, with a less clear message.
      throw EConvertError("Parameters of data type " + std::to_string(dataType) + " cannot be sent in binary form");
  }
  dest.LeaveSizeBlock(false);
}

void TPgBinaryConverter::WriteSmallInt(const Variant& value, TPgSQLNet& dest) {
  // The value must be a whole number and fit 16 bits before the cast, so the cast cannot silently
  // drop high bits.
  CheckWholeNumber(value);
  dest.WriteInt16(int16_t(CheckIntegerRange(value.AsInteger(), 16)));
}

void TPgBinaryConverter::WriteInteger(const Variant& value, TPgSQLNet& dest) {
  CheckWholeNumber(value);
  dest.WriteInt32(value.AsInteger());
}

void TPgBinaryConverter::WriteBigInt(const Variant& value, TPgSQLNet& dest) {
  CheckWholeNumber(value);
  dest.WriteInt64(value.AsInt64());
}

void TPgBinaryConverter::WriteDouble(const Variant& value, TPgSQLNet& dest) { dest.WriteDouble(value.AsDouble()); }

void TPgBinaryConverter::WriteSingle(const Variant& value, TPgSQLNet& dest) {
  // The narrowing to float goes through DoubleToSingleChecked rather than a bare cast.
  dest.WriteSingle(DoubleToSingleChecked(value.AsDouble()));
}

void TPgBinaryConverter::WriteNumeric(const Variant& value, TPgSQLNet& dest) {
  // The number is normalized between conversion and writing, so WritePgNumeric always receives the
  // normalized form.
  TPgNumeric num;
  VarToPgNumeric(value, num);
  NormalizePgNumeric(num);
  WritePgNumeric(num, dest);
}

void TPgBinaryConverter::WriteBoolean(const Variant& value, TPgSQLNet& dest) {
  dest.WriteByte(value.AsBoolean() ? 1 : 0);
}

void TPgBinaryConverter::WriteOID(const Variant& value, TPgSQLNet& dest) { dest.WriteInt32(VarToOID(value)); }

void TPgBinaryConverter::WriteDate(const Variant& value, TPgSQLNet& dest) {
  TTimeStampParts p = ResolveDate(value);
  // The infinity tick markers become the date's own infinity day markers; any other date is sent
  // as its day count.
  dest.WriteInt32(p.Ticks == PgInfinityTicks      ? PgInfinityDays
                  : p.Ticks == PgNegInfinityTicks ? PgNegInfinityDays
                                                  : p.Days);
}

void TPgBinaryConverter::WriteGuid(const Variant& value, TPgSQLNet& dest) {
  std::string s = Utf16ToUtf8(value.AsString());
  dest.WriteBytes(s.data(), 0, s.size());
}

void TPgBinaryConverter::WriteCurrency(const Variant& value, TPgSQLNet& dest, const TPgValueContext& c) {
  const int64_t cents = MoneyCents(value);
  // Money is 8 bytes of cents from server 8.3 on, or when the version is unknown (major 0). Older
  // servers get 4 bytes after a 32-bit range check. ReadCurrency applies the same test, so both
  // directions agree on the width.
  if (c.VersionIsEqualOrHigher(8, 3) || c.MajorServerVersion == 0)
    dest.WriteInt64(cents);
  else
    dest.WriteInt32(int32_t(CheckIntegerRange(cents, 32)));
}

// WriteString and WriteWideString both end in WriteTextBytes; the encoding is chosen there by
// useUnicode, not by the field's width.
void TPgBinaryConverter::WriteString(const Variant& value, TPgSQLNet& dest, bool useUnicode, bool isJsonb) {
  WriteTextBytes(value, dest, useUnicode, isJsonb);
}

void TPgBinaryConverter::WriteWideString(const Variant& value, TPgSQLNet& dest, bool useUnicode, bool isJsonb) {
  WriteTextBytes(value, dest, useUnicode, isJsonb);
}

void TPgBinaryConverter::WriteTime(const Variant& value, TPgSQLNet& dest, bool integerDateTimes, bool withTimeZone) {
  TTimeStampParts p = ResolveTime(value, withTimeZone);
  // Integer date-times send the ticks as an int64. Otherwise the value is sent as a double of
  // seconds, ticks divided by PgTicksPerSecond.
  if (integerDateTimes)
    dest.WriteInt64(p.Ticks);
  else
    dest.WriteDouble(double(p.Ticks) / double(PgTicksPerSecond));
  // The binary form counts the zone in seconds west of UTC.
  if (withTimeZone) dest.WriteInt32(-p.Zone);
}

void TPgBinaryConverter::WriteTimeStamp(const Variant& value, TPgSQLNet& dest, bool integerDateTimes,
                                        bool withTimeZone) {
  TTimeStampParts p = ResolveTimeStamp(value);
  // Infinities skip the UTC shift and are sent as they are: the tick markers in integer form, or
  // ±infinity as a double.
  const bool posInf = p.Ticks == PgInfinityTicks, negInf = p.Ticks == PgNegInfinityTicks;
  if (!posInf && !negInf && withTimeZone) LocalToUtcTimeStamp(p.Days, p.Ticks);
  if (integerDateTimes) {
    dest.WriteInt64(posInf || negInf ? p.Ticks : PgTimeStampTicks(p.Days, p.Ticks));
  } else if (posInf || negInf) {
    dest.WriteDouble(posInf ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity());
  } else {
    // Seconds are days × 86400 plus the ticks converted to seconds. For example, day 1 plus half a
    // day of ticks gives 86400 + 43200 = 129600.0.
    dest.WriteDouble(double(p.Days) * 86400.0 + double(p.Ticks) / double(PgTicksPerSecond));
  }
}

void TPgBinaryConverter::WriteInterval(const Variant& value, TPgSQLNet& dest) {
  // An interval is written as its UTF-8 text even on this binary path.
  const std::string s = Utf16ToUtf8(IntervalToText(value));
  dest.WriteBytes(s.data(), 0, s.size());
}

// ---- reading

void TPgBinaryConverter::ReadValue(TPgSQLNet& source, int32_t size, void* dest, int32_t destSize, uint16_t dataType,
                                   uint16_t subDataType, bool trim, const TPgValueContext& c) {
  // Every branch consumes exactly `size` bytes of the net or raises, so the next column starts in
  // the right place.
  switch (dataType) {
    case fdtString:
    case fdtHeapString:
      // char(n) columns go through ReadCharText instead of the buffer converter's plain string
      // readers.
      if (subDataType == fdtPgChar)
        ReadCharText(source, size, dest, destSize, trim, false);
      else
        TPgBufferConverter::ReadString(source, size, dest, destSize, trim);
      break;
    case fdtWideString:
    case fdtHeapWideString:
      if (subDataType == fdtPgChar)
        ReadCharText(source, size, dest, destSize, trim, true);
      else
        TPgBufferConverter::ReadWideString(source, size, dest, destSize, trim);
      break;
    case fdtInt16: ReadInt16(source, size, dest, subDataType); break;
    case fdtInt32: ReadInt32(source, size, dest, subDataType); break;
    case fdtInt64: ReadInt64(source, size, dest, subDataType); break;
    // float4 is kept as a 4-byte float here; a float4 read into an fdtFloat slot is widened in
    // ReadDouble instead.
    case fdtSingle: kw::WriteValue<float>(dest, PgBinaryFloat4(source.ReadView(size), size)); break;
    case fdtFloat: ReadDouble(source, size, dest, subDataType); break;
    case fdtCurrency: ReadCurrency(source, size, dest, c); break;
    case fdtBCD: ReadBCD(source, size, dest); break;
    case fdtFMTBCD: ReadFMTBCD(source, size, dest); break;
    case fdtDate: ReadDate(source, size, dest); break;
    case fdtTime: ReadTime(source, size, dest, c.IntegerDateTimes, subDataType == fdtPgTimeTZ); break;
    case fdtDateTime: ReadDateTime(source, size, dest, c.IntegerDateTimes, subDataType == fdtPgTimeStampTZ); break;
    case fdtBoolean: ReadBoolean(source, size, dest); break;
    case fdtBlob:
    case fdtMemo:
    case fdtWideMemo: {
      TBlobValueWriter out(dest, nullptr);
      ReadBlobValue(source, size, dataType, subDataType, out);
      break;
    }
    case fdtGuid:
      // Exactly 16 bytes means the binary uuid. Any other size is taken as uuid text and handled
      // by ReadGuid.
      if (size == 16) {
        // A uuid that came in its binary form.
        char text[37];
        // The buffer holds the 36 formatted characters plus one spare, and only the 36 are stored.
        FormatUuid(source.ReadView(16), text);
        StoreGuidText(reinterpret_cast<const uint8_t*>(text), 36, dest, destSize, c.UuidWithBraces);
      } else {
        ReadGuid(source, size, dest, destSize, c.UuidWithBraces);
      }
      break;
    case fdtPgLargeObject: ReadPgLargeObject(source, size, dest); break;
    // Unreadable types are skipped via SkipUnreadable so that later columns of the row can still
    // be read.
    default: SkipUnreadable(source, size, dataType);
  }
}

namespace {

// Shared by the three integer readers. A numeric column is converted through its decimal text,
// limited to `bits`. Otherwise the wire width follows `size` (2, 4 or 8 bytes), and the value is
// checked against the slot's width. For example, an int8 column read into an fdtInt16 slot passes
// CheckIntegerRange with 16 bits.
int64_t ReadBinaryInteger(TPgSQLNet& source, int32_t size, uint16_t subDataType, int bits) {
  // The bytes are taken before the size is checked, so they are consumed even when the size is
  // refused.
  const uint8_t* v = source.ReadView(size);
  if (subDataType == fdtPgNumeric || subDataType == fdtPgNumericUnbounded) {
    TPgNumericText text;
    return PgDecimalToInteger(PgNumericBinaryToText(v, size_t(size), text), bits);
  }
  int64_t n;
  switch (size) {
    case 2: n = PgBinaryInt16(v, size); break;
    case 4: n = PgBinaryInt32(v, size); break;
    case 8: n = PgBinaryInt64(v, size); break;
    default: RaiseBadBinarySize(size, "an integer");
  }
  return CheckIntegerRange(n, bits);
}

}  // namespace

void TPgBinaryConverter::ReadInt16(TPgSQLNet& source, int32_t size, void* dest, uint16_t subDataType) {
  kw::WriteValue<int16_t>(dest, int16_t(ReadBinaryInteger(source, size, subDataType, 16)));
}

void TPgBinaryConverter::ReadInt32(TPgSQLNet& source, int32_t size, void* dest, uint16_t subDataType) {
  kw::WriteValue<int32_t>(dest, int32_t(ReadBinaryInteger(source, size, subDataType, 32)));
}

void TPgBinaryConverter::ReadInt64(TPgSQLNet& source, int32_t size, void* dest, uint16_t subDataType) {
  kw::WriteValue<int64_t>(dest, ReadBinaryInteger(source, size, subDataType, 64));
}

// subDataType tells how the column was sent (int8, numeric or float4). Anything else is read as an
// 8-byte double.
void TPgBinaryConverter::ReadDouble(TPgSQLNet& source, int32_t size, void* dest, uint16_t subDataType) {
  switch (subDataType) {
    case fdtInt64: kw::WriteValue<double>(dest, double(PgBinaryInt64(source.ReadView(size), size))); break;
    case fdtPgNumeric:
    case fdtPgNumericUnbounded: ReadNumericAsDouble(source, size, dest); break;
    case fdtPgFloat4: kw::WriteValue<double>(dest, double(PgBinaryFloat4(source.ReadView(size), size))); break;
    default: kw::WriteValue<double>(dest, PgBinaryFloat8(source.ReadView(size), size)); break;
  }
}

// A BCD slot holds the currency form of the decimal as an int64, built through the decimal's text.
void TPgBinaryConverter::ReadBCD(TPgSQLNet& source, int32_t size, void* dest) {
  const uint8_t* v = source.ReadView(size);
  TPgNumericText text;
  kw::WriteValue<int64_t>(dest, PgDecimalToCurrency(PgNumericBinaryToText(v, size_t(size), text)));
}

void TPgBinaryConverter::ReadFMTBCD(TPgSQLNet& source, int32_t size, void* dest) {
  const uint8_t* v = source.ReadView(size);
  TPgNumericText text;
  TBcd bcd;
  PgDecimalToBcd(PgNumericBinaryToText(v, size_t(size), text), bcd);
  // The TBcd is copied byte for byte, so dest must have room for a whole TBcd.
  std::memcpy(dest, &bcd, sizeof bcd);
}

void TPgBinaryConverter::ReadCurrency(TPgSQLNet& source, int32_t size, void* dest, const TPgValueContext& c) {
  const bool wide = c.VersionIsEqualOrHigher(8, 3) || c.MajorServerVersion == 0;
  // The wire value is cents; 1234 is stored as 12.34.
  kw::WriteValue<double>(dest, double(PgBinaryMoney(source.ReadView(size), size, wide)) / 100.0);
}

void TPgBinaryConverter::ReadBoolean(TPgSQLNet& source, int32_t size, void* dest) {
  const uint8_t* v = source.ReadView(size);
  // A bool must be exactly one byte; any nonzero byte is stored as 1.
  if (size != 1) RaiseBadBinarySize(size, "bool");
  kw::WriteValue<uint16_t>(dest, v[0] != 0 ? 1 : 0);
}

void TPgBinaryConverter::ReadBlobValue(TPgSQLNet& source, int32_t size, uint16_t dataType, uint16_t subDataType,
                                       TBlobValueWriter& out) {
  switch (dataType) {
    case fdtBlob: ReadBlob(source, size, out); break;
    case fdtMemo: ReadMemo(source, size, out, subDataType == fdtPgJsonb); break;
    case fdtWideMemo: ReadWideMemo(source, size, out, subDataType == fdtPgJsonb); break;
    default: KW_FAIL("not a BLOB kind: " + std::to_string(dataType));
  }
}

void TPgBinaryConverter::ReadBlob(TPgSQLNet& source, int32_t size, TBlobValueWriter& out) {
  // A zero-length or NULL bytea writes nothing to `out`.
  if (size > 0) ReadRawBytes(source, size, out);
}

void TPgBinaryConverter::ReadPgLargeObject(TPgSQLNet& source, int32_t size, void* dest) {
  int32_t oid = PgBinaryInt32(source.ReadView(size), size);
  SetSlotLargeObjectOID(dest, oid);
}

void TPgBinaryConverter::ReadDate(TPgSQLNet& source, int32_t size, void* dest) {
  int32_t days = PgBinaryInt32(source.ReadView(size), size);
  kw::WriteValue<double>(dest, PgDateToRecord(days));
}

void TPgBinaryConverter::ReadTime(TPgSQLNet& source, int32_t size, void* dest, bool integerDateTimes,
                                  bool withTimeZone) {
  const uint8_t* v = source.ReadView(size);
  // time is 8 bytes; timetz adds a 4-byte zone. Only the first 8 bytes are decoded.
  if (size != (withTimeZone ? 12 : 8)) RaiseBadBinarySize(size, withTimeZone ? "timetz" : "time");
  int64_t ticks = integerDateTimes ? PgBinaryInt64(v, 8) : PgSecondsToTicks(PgBinaryFloat8(v, 8));
  kw::WriteValue<double>(dest, TPgTime::ToDateTime(ticks));  // a timetz zone is dropped
}

void TPgBinaryConverter::ReadDateTime(TPgSQLNet& source, int32_t size, void* dest, bool integerDateTimes,
                                      bool withTimeZone) {
  const uint8_t* v = source.ReadView(size);
  const int64_t micros = integerDateTimes ? PgBinaryInt64(v, size) : PgSecondsToTicks(PgBinaryFloat8(v, size));
  // Infinities are stored through PgTimeStampToRecord with day 0, without any zone conversion.
  if (micros == PgInfinityTicks || micros == PgNegInfinityTicks) {
    kw::WriteValue<double>(dest, PgTimeStampToRecord(0, micros));
    return;
  }
  int32_t days = 0;
  int64_t ticks = 0;
  // timestamptz arrives in UTC and is turned into local days and ticks; plain timestamp is only
  // split.
  if (withTimeZone)
    UtcTicksToLocal(micros, days, ticks);
  else
    PgSplitTimeStampTicks(micros, days, ticks);
  kw::WriteValue<double>(dest, PgTimeStampToRecord(days, ticks));
}

}  // namespace kw
