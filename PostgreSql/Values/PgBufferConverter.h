// The common base of the two value converters: coercions of parameter
// values (variants) into the PostgreSQL value objects, and the readers of
// string-like column values from the wire into record slots.
//
// Readers get the connection's reader bounded to exactly the value's Size
// bytes and always consume all of them; Dest is the value's place in the
// record (for cursor kinds the slot holding the object) and DestSize the
// bytes available there: a value that does not fit raises instead of
// writing past it. BLOB kinds are written through a TBlobValueWriter (into
// the slot's BLOB object or the record set's string heap).
#pragma once

#include <cstdint>

#include "Platform/FMTBcd.h"
#include "Platform/Variant.h"
#include "PostgreSql/Values/PgSQLTypes.h"

namespace kw {

class TPgSQLNet;
class TPgValueContext;
class TCustomPgTimeStamp;
class TBlob;
class TBlobValueWriter;
struct TPgNumeric;

// A date, time or timestamp parameter resolved for writing: a day and a
// time of day (or an infinity in Ticks) and the zone it names (seconds east
// of UTC, PgNoTimeZone when none).
struct TTimeStampParts {
  int32_t Days = 0;
  int64_t Ticks = 0;
  int32_t Zone = 0;
};

class TPgBufferConverter {
public:
  // A date, time or timestamp type: the record's kinds (fdtDate, fdtTime,
  // fdtDateTime, the SQL timestamps) and the server's (fdtPgDate ...
  // fdtPgTimeStampTZ).
  static bool IsDateTimeType(uint16_t dataType) noexcept {
    switch (dataType) {
      case fdtDate:
      case fdtTime:
      case fdtDateTime:
      case fdtSQLTimeStamp:
      case fdtSQLTimeStampOffset:
      case fdtPgDate:
      case fdtPgTime:
      case fdtPgTimeTZ:
      case fdtPgTimeStamp:
      case fdtPgTimeStampTZ: return true;
      default: return false;
    }
  }
  // A text value of a date, time or timestamp parameter goes to the server
  // as the caller wrote it: bound in text form (format code 0), or as the
  // literal. The server reads it in every form it knows, applies or
  // ignores a zone as its type says, and refuses what it refuses. Values of
  // other kinds go in the binary form or the driver's literal.
  static bool GoesAsWritten(const Variant& value, uint16_t dataType) noexcept {
    return value.IsString() && IsDateTimeType(dataType);
  }

  // ---- coercions ("Cannot convert type" for a kind they do not take). A
  // coercion that makes a new object sets needFree; the caller releases it.
  static void VarToFmtBcd(const Variant& value, TBcd& bcd);
  static TCustomPgTimeStamp* VarToPgDate(const Variant& value, bool& needFree);
  static TCustomPgTimeStamp* VarToPgTime(const Variant& value, bool withTimeZone, bool& needFree);
  static TCustomPgTimeStamp* VarToPgTimeStamp(const Variant& value, bool& needFree);
  // An interval parameter in text form: a text as the caller wrote it (the
  // server reads it, every form and unit it knows, and refuses what it
  // does not), an interval object in the server's form ("0" for zero).
  static UString IntervalToText(const Variant& value);
  static int32_t VarToOID(const Variant& value);
  static UString VarToCursor(const Variant& value);

  // ---- readers
  // 8-bit text and a 0 byte; with Trim trailing blanks go.
  static void ReadString(TPgSQLNet& source, int32_t size, void* dest, int32_t destSize, bool trim);
  // UTF-16 text and a 2-byte 0.
  static void ReadWideString(TPgSQLNet& source, int32_t size, void* dest, int32_t destSize, bool trim);
  // A "char" value in either form as the server's text (PgCharText), as
  // UTF-16 when wide, else 8-bit.
  static void ReadCharText(TPgSQLNet& source, int32_t size, void* dest, int32_t destSize, bool trim, bool wide);
  // Text as a BLOB value (8-bit, or UTF-16 for the wide form); a jsonb
  // value's version byte is checked and dropped.
  static void ReadMemo(TPgSQLNet& source, int32_t size, TBlobValueWriter& out, bool isJsonb);
  static void ReadWideMemo(TPgSQLNet& source, int32_t size, TBlobValueWriter& out, bool isJsonb);
  // GUID text, braced when withBraces and the text has none.
  static void ReadGuid(TPgSQLNet& source, int32_t size, void* dest, int32_t destSize, bool withBraces);
  // The cursor name into the REFCURSOR value of the slot.
  static void ReadPgCursor(TPgSQLNet& source, int32_t size, void* dest, TPgValueContext* connection);

protected:
  // ---- shared by both converters
  // The BLOB whose handle the slot holds (an assertion failure when none).
  static TBlob* SlotBlob(void* dest);
  // Checks and drops a jsonb value's version byte.
  static void SkipJsonbVersion(TPgSQLNet& source, int32_t& size);
  // Exactly size raw bytes as the value.
  static void ReadRawBytes(TPgSQLNet& source, int32_t size, TBlobValueWriter& out);
  // Sets the OID of the slot's large object as fetched (not a change).
  static void SetSlotLargeObjectOID(void* dest, int32_t oid);
  // Consumes a value no reader takes and refuses it.
  [[noreturn]] static void SkipUnreadable(TPgSQLNet& source, int32_t size, uint16_t dataType);
  // A date parameter (its infinities in Ticks).
  static TTimeStampParts ResolveDate(const Variant& value);
  // A time parameter and the zone it carries: a TPgTime's own offset (the
  // local one of the current moment when it names none), else the local
  // offset at the value's date-time.
  static TTimeStampParts ResolveTime(const Variant& value, bool withTimeZone);
  // A timestamp parameter as local time.
  static TTimeStampParts ResolveTimeStamp(const Variant& value);
  // An integer parameter's text with a fraction is refused, as the server
  // refuses it, rather than rounded to a whole number; other values pass.
  static void CheckWholeNumber(const Variant& value) {
    if (value.IsString()) CheckWholeText(value.AsString());
  }
  static void CheckWholeText(const UString& text);
  // Cents of a currency (value x 10^4), half a cent away from zero, as the
  // server reads a money text.
  static int64_t CurrencyToCents(int64_t scaled);
  // Cents of a money parameter: a currency as above, any other number
  // from its exact digits the same way; ERangeError beyond the server's
  // money (cents in 64 bits).
  static int64_t MoneyCents(const Variant& value);
  // The float4 the server reads from the double's text; ERangeError when
  // that overflows or underflows to zero.
  static float DoubleToSingleChecked(double value);
  // A NUMERIC of the value by its kind ("Cannot convert type" otherwise).
  static void VarToPgNumeric(const Variant& value, TPgNumeric& num);
  // The bytes of a text, byte-array or BLOB value (jsonb with its version byte).
  static void WriteTextBytes(const Variant& value, TPgSQLNet& dest, bool useUnicode, bool isJsonb);
  // 36 characters and a 0 byte of a binary uuid.
  static void FormatUuid(const uint8_t* bytes, char* text);
};

// The error of a coercion that does not take the value's kind.
[[noreturn]] void RaiseCannotConvertType();

}  // namespace kw
