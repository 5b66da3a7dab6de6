#include "PostgreSql/Values/PgSQLTypes.h"

#include <algorithm>
#include <limits>

#include "PostgreSql/Protocol/PgTypeOids.h"
#include "PostgreSql/Values/PgValueContext.h"

namespace kw {

uint16_t TPgSQLTypes::GetInternalType(int32_t oid) {
  switch (oid) {
    case PgOid::Bool: return fdtBoolean;
    case PgOid::Bytea: return fdtBlob;
    case PgOid::Char: return fdtPgChar;
    case PgOid::Name: return fdtPgName;
    case PgOid::Int8: return fdtInt64;
    case PgOid::Int2: return fdtInt16;
    case PgOid::Int4: return fdtInt32;
    case PgOid::Text: return fdtMemo;
    case PgOid::Oid: return fdtPgOID;
    case PgOid::Point: return fdtPgPoint;
    case PgOid::LSeg: return fdtPgLSeg;
    case PgOid::Path: return fdtPgPath;
    case PgOid::Box: return fdtPgBox;
    case PgOid::Polygon: return fdtPgPolygon;
    case PgOid::Circle: return fdtPgCircle;
    case PgOid::Float4: return fdtPgFloat4;
    case PgOid::Float8: return fdtFloat;
    case PgOid::Money: return fdtCurrency;
    case PgOid::BpChar: return fdtFixedChar;
    case PgOid::VarChar: return fdtString;
    case PgOid::Date: return fdtPgDate;
    case PgOid::Time: return fdtPgTime;
    case PgOid::Timestamp: return fdtPgTimeStamp;
    case PgOid::TimestampTZ: return fdtPgTimeStampTZ;
    case PgOid::Interval: return fdtPgInterval;
    case PgOid::TimeTZ: return fdtPgTimeTZ;
    case PgOid::Bit: return fdtPgBit;
    case PgOid::VarBit: return fdtPgVarBit;
    case PgOid::Numeric: return fdtPgNumeric;
    case PgOid::RefCursor: return fdtCursor;
    case PgOid::Void: return fdtPgVoid;
    case PgOid::Uuid: return fdtGuid;
    case PgOid::Jsonb: return fdtPgJsonb;
    default: return fdtUnknown;
  }
}

uint16_t TPgSQLTypes::GetInternalType(int32_t oid, TObjectType*& objectType) {
  objectType = nullptr;
  return GetInternalType(oid);
}

int32_t TPgSQLTypes::DataTypeToOID(uint16_t dataType, uint16_t subDataType) {
  switch (dataType) {
    case fdtInt8:
    case fdtInt16: return PgOid::Int2;
    case fdtInt32: return subDataType == fdtPgOID ? PgOid::Oid : PgOid::Int4;
    case fdtUInt16: return PgOid::Int4;
    case fdtInt64:
    case fdtUInt32: return PgOid::Int8;
    case fdtFloat: return PgOid::Float8;
    case fdtCurrency: return PgOid::Money;
    case fdtBCD:
    case fdtFMTBCD:
    case fdtPgNumeric:
    case fdtPgNumericUnbounded: return PgOid::Numeric;
    case fdtDate:
    case fdtPgDate: return PgOid::Date;
    case fdtTime:
    case fdtPgTime: return subDataType == fdtPgTimeTZ ? PgOid::TimeTZ : PgOid::Time;
    case fdtPgTimeTZ: return PgOid::TimeTZ;
    case fdtDateTime:
    case fdtPgTimeStamp: return subDataType == fdtPgTimeStampTZ ? PgOid::TimestampTZ : PgOid::Timestamp;
    case fdtPgTimeStampTZ: return PgOid::TimestampTZ;
    case fdtBoolean: return PgOid::Bool;
    case fdtBlob: return PgOid::Bytea;
    case fdtMemo:
    case fdtWideMemo: return PgOid::Text;
    case fdtGuid: return PgOid::Uuid;
    case fdtCursor: return PgOid::RefCursor;
    case fdtPgLargeObject: return PgOid::Oid;
    case fdtPgInterval: return PgOid::Interval;
    case fdtPgPoint: return PgOid::Point;
    case fdtPgLSeg: return PgOid::LSeg;
    case fdtPgBox: return PgOid::Box;
    case fdtPgPath: return PgOid::Path;
    case fdtPgPolygon: return PgOid::Polygon;
    case fdtPgCircle: return PgOid::Circle;
    // A time stamp with its offset: the server takes the type of its place
    // (a timestamp drops the offset, a timestamptz applies it).
    case fdtSQLTimeStampOffset: return 0;
    default: return PgOid::VarChar;
  }
}

void TPgSQLTypes::DecodeTypeLength(int32_t oid, int32_t modifier, int32_t& length, int32_t& scale) const {
  length = 0;
  scale = 0;
  if (modifier == -1) return;
  switch (oid) {
    // n characters, in the units of the record's text: two UTF-16 units
    // each with Unicode (a character outside the BMP takes a surrogate
    // pair), the client character set's longest character without. A
    // modifier no server sends (below the 4-byte length header, negative)
    // counts as none: a negative length would give a negative slot size.
    case PgOid::BpChar:
    case PgOid::VarChar:
      if (modifier > 4) {
        const int64_t unitsPerChar = FConnection->UseUnicode ? 2 : std::max(FConnection->CharLength, 1);
        length = int32_t(std::min<int64_t>(int64_t(modifier - 4) * unitsPerChar, std::numeric_limits<int32_t>::max()));
      }
      break;
    case PgOid::Bit:
    case PgOid::VarBit: length = std::max(modifier, 0); break;
    case PgOid::Numeric: {
      // Precision in the high half, scale in the low bits of (modifier - 4);
      // from PostgreSQL 15 the scale is an 11-bit signed number (numeric(5,-2)).
      uint32_t m = uint32_t(modifier) - 4u;
      length = int32_t(m >> 16);
      scale = int32_t(((m & 0x7FF) ^ 0x400)) - 0x400;
      break;
    }
    case PgOid::Time:
    case PgOid::Timestamp:
    case PgOid::TimestampTZ:
    case PgOid::TimeTZ: scale = modifier >= 0 ? modifier - 6 : 0; break;
    default: break;
  }
}

namespace {

bool IsGeometric(uint16_t t) { return t >= fdtPgPoint && t <= fdtPgCircle; }

}  // namespace

void TPgSQLTypes::DetectDataType(int32_t oid, TPgDetectedType& t, const TPgDetectFlags& flags) const {
  const TPgValueContext& c = *FConnection;
  const int32_t declaredLength = t.Length, declaredScale = t.Scale;
  // The server's type.
  t.ObjectType = nullptr;
  t.Fixed = oid == PgOid::BpChar;
  t.DataType = t.SubDataType = GetInternalType(oid);
  // A numeric without precision and scale.
  if (t.DataType == fdtPgNumeric && t.Length + t.Scale == 0) t.SubDataType = fdtPgNumericUnbounded;
  // Types read as text.
  switch (t.DataType) {
    case fdtFixedChar:
    case fdtPgVoid:
    case fdtPgName:
    case fdtPgChar:
    case fdtPgBit:
    case fdtPgVarBit:
    case fdtUnknown: t.DataType = fdtString; break;
    default: break;
  }
  // The record's type of a numeric under the session's switches.
  const bool fmtbcd = flags.EnableFMTBCD || c.EnableFMTBCD;
  const auto numericType = [&]() -> uint16_t {
    if (!fmtbcd) return fdtFloat;
    if (c.BCDPrecision > 0 && t.Length + t.Scale <= c.BCDPrecision && t.Scale <= c.BCDScale) return fdtBCD;
    return fdtFMTBCD;
  };
  if (flags.FieldsAsText || (t.DataType == fdtCursor && flags.CursorAsString) ||
      (t.DataType == fdtPgInterval && c.IntervalAsString) || (IsGeometric(t.DataType) && !c.EnableGeometrics) ||
      (t.DataType == fdtPgNumeric && flags.NumericAsText && numericType() != fdtFloat))
    t.DataType = fdtString;
  switch (t.DataType) {
    case fdtString: {
      uint16_t s = t.SubDataType;
      if (t.Length == 0 && s != fdtCursor && s != fdtPgVoid && s != fdtPgName && s != fdtPgChar) {
        if (flags.UnknownAsString)
          t.Length = 8191;
        else
          t.DataType = fdtMemo;
      }
      if (t.DataType != fdtMemo && (t.Length > 65535 || (t.Length >= 256 && !flags.LongStrings))) t.DataType = fdtMemo;
      if (c.UseUnicode) {
        if (t.DataType == fdtString)
          t.DataType = fdtWideString;
        else if (t.DataType == fdtMemo)
          t.DataType = fdtWideMemo;
        if (t.SubDataType == fdtString) t.SubDataType = fdtWideString;
      }
      break;
    }
    case fdtMemo:
      if (c.UseUnicode) t.DataType = fdtWideMemo;
      break;
    case fdtPgJsonb: t.DataType = c.UseUnicode ? fdtWideMemo : fdtMemo; break;
    case fdtInt64:
      if (!fmtbcd) t.DataType = fdtFloat;
      break;
    case fdtPgFloat4: t.DataType = fdtFloat; break;
    case fdtPgNumeric: t.DataType = numericType(); break;
    case fdtPgOID: t.DataType = flags.OIDAsInt ? fdtInt32 : fdtPgLargeObject; break;
    case fdtPgDate:
      if (!c.EnablePgTimeStamps) t.DataType = fdtDate;
      break;
    case fdtPgTime:
      if (!c.EnablePgTimeStamps) t.DataType = fdtTime;
      break;
    case fdtPgTimeStamp:
      if (!c.EnablePgTimeStamps) t.DataType = fdtDateTime;
      break;
    case fdtPgTimeStampTZ: t.DataType = c.EnablePgTimeStamps ? fdtPgTimeStamp : fdtDateTime; break;
    case fdtPgTimeTZ: t.DataType = c.EnablePgTimeStamps ? fdtPgTime : fdtTime; break;
    default: break;
  }
  // Length and scale by the server's type.
  switch (t.SubDataType) {
    case fdtGuid: t.Length = 38; break;
    case fdtPgVoid: t.Length = 0; break;
    case fdtPgName: t.Length = c.RedshiftConnection ? 127 : 63; break;
    case fdtCursor: t.Length = 63; break;
    // One byte, which the server writes as \ooo above 0x7F.
    case fdtPgChar: t.Length = 4; break;
    case fdtPgNumeric:
    case fdtPgNumericUnbounded:
      if (t.Length == 0) {
        t.Length = 32;
        t.Scale = 8;
      }
      if (t.DataType == fdtFMTBCD) {
        t.Length = std::min(t.Length, 32);
        t.Scale = std::clamp(t.Scale, 0, t.Length);  // a negative scale holds whole numbers
      } else if (t.DataType == fdtBCD) {
        t.Length = std::min(t.Length, 18);
        t.Scale = std::clamp(t.Scale, 0, 4);
      } else if ((t.DataType == fdtString || t.DataType == fdtWideString) && declaredLength > 0) {
        // As text the value needs more than its precision: a sign, a point,
        // "0." before a scale above the precision, zeros of a negative scale;
        // and room for "NaN", "Infinity" and "-Infinity".
        t.Length = std::max(
            std::max(declaredLength, declaredScale + 1) + (declaredScale > 0 ? 1 : 0) + 1 + std::max(-declaredScale, 0),
            9);
      }
      break;
    default: break;
  }
  // Long strings live in the string heap.
  if (!flags.FlatBuffers && t.Length >= 32 &&
      (t.SubDataType == fdtString || t.SubDataType == fdtWideString ||
       ((t.SubDataType == fdtUnknown || t.SubDataType == fdtFixedChar) && flags.UnknownAsString))) {
    if (t.DataType == fdtString)
      t.DataType = fdtHeapString;
    else if (t.DataType == fdtWideString)
      t.DataType = fdtHeapWideString;
  }
  t.Size = TDataClass::Instance().GetBufferSize(t.DataType, t.Length);
}

TPgSQLTypes::TDetectInputs TPgSQLTypes::DetectInputs(const TPgDetectFlags& flags) const {
  return {flags, *FConnection};
}

TPgDetectedType TPgSQLTypes::Detect(int32_t oid, int32_t modifier, const TPgDetectFlags& flags) const {
  TPgDetectedType t;
  DecodeTypeLength(oid, modifier, t.Length, t.Scale);
  DetectDataType(oid, t, flags);
  return t;
}

}  // namespace kw
