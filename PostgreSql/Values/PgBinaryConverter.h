// Values in PostgreSQL's binary formats: parameter values into Bind
// messages, and binary result columns straight into their record slots.
#pragma once

#include <cstdint>

#include "PostgreSql/Values/PgBufferConverter.h"

namespace kw {

class TPgBinaryConverter : public TPgBufferConverter {
public:
  // One parameter value with its length at the end of the message being
  // built, in the form its type's format code names (binary for most, text
  // for strings, uuids, intervals and the texts that go as written). A null
  // or empty value, or a cursor, is the length -1.
  static void WriteValue(const Variant& value, TPgSQLNet& dest, uint16_t dataType, uint16_t subDataType,
                         const TPgValueContext& connection);
  static void WriteSmallInt(const Variant& value, TPgSQLNet& dest);
  static void WriteInteger(const Variant& value, TPgSQLNet& dest);
  static void WriteBigInt(const Variant& value, TPgSQLNet& dest);
  static void WriteDouble(const Variant& value, TPgSQLNet& dest);
  static void WriteSingle(const Variant& value, TPgSQLNet& dest);
  static void WriteNumeric(const Variant& value, TPgSQLNet& dest);
  static void WriteBoolean(const Variant& value, TPgSQLNet& dest);
  static void WriteOID(const Variant& value, TPgSQLNet& dest);
  static void WriteDate(const Variant& value, TPgSQLNet& dest);
  static void WriteGuid(const Variant& value, TPgSQLNet& dest);
  static void WriteCurrency(const Variant& value, TPgSQLNet& dest, const TPgValueContext& connection);
  static void WriteString(const Variant& value, TPgSQLNet& dest, bool useUnicode, bool isJsonb);
  static void WriteWideString(const Variant& value, TPgSQLNet& dest, bool useUnicode, bool isJsonb);
  static void WriteTime(const Variant& value, TPgSQLNet& dest, bool integerDateTimes, bool withTimeZone);
  static void WriteTimeStamp(const Variant& value, TPgSQLNet& dest, bool integerDateTimes, bool withTimeZone);
  // In text form, as a uuid (the format code of both is 0): the server
  // reads an interval text itself.
  static void WriteInterval(const Variant& value, TPgSQLNet& dest);

  // One non-null column value of size bytes into its slot (dest, destSize
  // bytes). Every byte of the value is consumed, also when it is refused.
  static void ReadValue(TPgSQLNet& source, int32_t size, void* dest, int32_t destSize, uint16_t dataType,
                        uint16_t subDataType, bool trim, const TPgValueContext& connection);
  // A value of a BLOB kind (fdtBlob, fdtMemo, fdtWideMemo).
  static void ReadBlobValue(TPgSQLNet& source, int32_t size, uint16_t dataType, uint16_t subDataType,
                            TBlobValueWriter& out);
  static void ReadInt16(TPgSQLNet& source, int32_t size, void* dest, uint16_t subDataType);
  static void ReadInt32(TPgSQLNet& source, int32_t size, void* dest, uint16_t subDataType);
  static void ReadInt64(TPgSQLNet& source, int32_t size, void* dest, uint16_t subDataType);
  static void ReadDouble(TPgSQLNet& source, int32_t size, void* dest, uint16_t subDataType);
  static void ReadBCD(TPgSQLNet& source, int32_t size, void* dest);
  static void ReadFMTBCD(TPgSQLNet& source, int32_t size, void* dest);
  static void ReadCurrency(TPgSQLNet& source, int32_t size, void* dest, const TPgValueContext& connection);
  static void ReadBoolean(TPgSQLNet& source, int32_t size, void* dest);
  static void ReadBlob(TPgSQLNet& source, int32_t size, TBlobValueWriter& out);
  static void ReadPgLargeObject(TPgSQLNet& source, int32_t size, void* dest);
  static void ReadDate(TPgSQLNet& source, int32_t size, void* dest);
  static void ReadTime(TPgSQLNet& source, int32_t size, void* dest, bool integerDateTimes, bool withTimeZone);
  static void ReadDateTime(TPgSQLNet& source, int32_t size, void* dest, bool integerDateTimes, bool withTimeZone);
};

}  // namespace kw
