// Values in PostgreSQL's text form: parameter values as SQL literals for the
// simple-query road, and text result columns straight into their slots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "PostgreSql/Values/PgBufferConverter.h"

namespace kw {

class TPgLiteralWriter;
struct TPgDateOutput;

class TPgTextConverter : public TPgBufferConverter {
public:
  // ---- literals
  // Appends to out (UTF-8 SQL text) the literal that replaces a parameter:
  // quoted (with Quote) and escaped as TPgLiteralWriter says. UseUnicode
  // off writes bytes unescaped above 0x7E, which is only safe for UTF-8 and
  // single-byte encodings: connection (optional) names the session, whose
  // client encoding is then checked.
  static void WriteLiteral(std::string& out, const Variant& value, uint16_t dataType, uint16_t subDataType,
                           bool useUnicode, bool quote, bool escapeSign, bool forceTimezone,
                           const TPgValueContext* connection = nullptr);
  // The same literal as UTF-16 text.
  static UString ValueToText(const Variant& value, uint16_t dataType, uint16_t subDataType, bool useUnicode, bool quote,
                             bool escapeSign, bool forceTimezone, const TPgValueContext* connection = nullptr);
  static UString BooleanToText(const Variant& value);
  static UString DateToText(const Variant& value);
  static UString TimeToText(const Variant& value, bool hasTimeZone);
  static UString TimeStampToText(const Variant& value, bool hasTimeZone);
  static UString CursorToText(const Variant& value, bool useUnicode);
  // True for client encodings whose bytes above 0x7E never hide an ASCII
  // byte (UTF-8 and the single-byte encodings).
  static bool LiteralEncodingIsSafe(UStringView encoding);

  // ---- readers (see TPgBufferConverter)
  static void ReadValue(TPgSQLNet& source, int32_t size, void* dest, int32_t destSize, uint16_t dataType,
                        uint16_t subDataType, bool trim, const TPgValueContext& connection);
  // The value's text as a signed 64-bit integer (EConvertError when not one).
  static int64_t GetInt64(TPgSQLNet& source, int32_t size);
  static void ReadWideString(TPgSQLNet& source, int32_t size, void* dest, int32_t destSize, bool trim, bool useUnicode);
  static void ReadInt16(TPgSQLNet& source, int32_t size, void* dest, uint16_t subDataType);
  static void ReadInt32(TPgSQLNet& source, int32_t size, void* dest, uint16_t subDataType);
  static void ReadInt64(TPgSQLNet& source, int32_t size, void* dest, uint16_t subDataType);
  static void ReadDouble(TPgSQLNet& source, int32_t size, void* dest, uint16_t subDataType);
  static void ReadBCD(TPgSQLNet& source, int32_t size, void* dest);
  static void ReadFMTBCD(TPgSQLNet& source, int32_t size, void* dest);
  static void ReadCurrency(TPgSQLNet& source, int32_t size, void* dest);
  static void ReadBoolean(TPgSQLNet& source, int32_t size, void* dest);
  // A value of a BLOB kind (fdtBlob, fdtMemo, fdtWideMemo).
  static void ReadBlobValue(TPgSQLNet& source, int32_t size, uint16_t dataType, TBlobValueWriter& out);
  // bytea in either output form (hex "\x..." or escape), decided per value.
  static void ReadBlob(TPgSQLNet& source, int32_t size, TBlobValueWriter& out);
  static void ReadBlobAsHex(TPgSQLNet& source, int32_t size, TBlobValueWriter& out);
  static void ReadPgLargeObject(TPgSQLNet& source, int32_t size, void* dest);
  // Dates and time stamps in the session's DateStyle (PgDateStyle.h); a
  // time's text is the same in every style.
  static void ReadDate(TPgSQLNet& source, int32_t size, void* dest, const TPgDateOutput& output);
  static void ReadTime(TPgSQLNet& source, int32_t size, void* dest);
  static void ReadDateTime(TPgSQLNet& source, int32_t size, void* dest, bool withTimeZone, const TPgDateOutput& output);

private:
  // A BLOB, memo or bytes value's bytes (text with useUnicode).
  static void WriteBlob(TPgLiteralWriter& w, const Variant& value, bool useUnicode);
  // A date, time or timestamp literal's text: a text as written, else the
  // value in the server's form (a timestamp with the local offset when
  // forceTimezone or its type has a zone).
  static UString DateTimeText(const Variant& value, uint16_t dataType, uint16_t subDataType, bool forceTimezone);
};

}  // namespace kw
