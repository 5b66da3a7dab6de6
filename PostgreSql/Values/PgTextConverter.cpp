/*
 * Turns client values into SQL literal text for parameters substituted into a statement, and reads
 * text-form result columns into typed slots. WriteLiteral checks the client encoding when
 * useUnicode is off, writes null for empty values, appends numbers and large-object oids directly
 * to out, and sends every other kind through a TPgLiteralWriter that must be finished to close the
 * literal. ValueToText wraps WriteLiteral and converts its UTF-8 result to UTF-16. ReadValue
 * dispatches on dataType to a reader that views size bytes of the source, parses them and stores
 * the result in dest; kinds without a reader go to SkipUnreadable.
 */
#include "PostgreSql/Values/PgTextConverter.h"

#include <charconv>
#include <cstring>
#include <iterator>
#include <string>

#include "Common/RowStore/MemBlob.h"
#include "Common/RowStore/MemData.h"
#include "Common/RowStore/MemHeapBlob.h"
#include "Platform/FMTBcd.h"
#include "Platform/FormatSettings.h"
#include "PostgreSql/Protocol/PgSQLNet.h"
#include "PostgreSql/Values/PgDateStyle.h"
#include "PostgreSql/Values/PgDateTime.h"
#include "PostgreSql/Values/PgNumeric.h"
#include "PostgreSql/Values/PgSQLTypes.h"
#include "PostgreSql/Values/PgScalarValues.h"
#include "PostgreSql/Values/PgTextValues.h"
#include "PostgreSql/Values/PgValueContext.h"

namespace kw {

namespace {

std::string_view AsText(const uint8_t* v, int32_t size) { return {reinterpret_cast<const char*>(v), size_t(size)}; }

// Used for digit text, where widening each byte to one code unit gives the same characters.
UString Ascii(std::string_view s) { return UString(s.begin(), s.end()); }

// Decimal text of a NUMERIC parameter given as something other than a float.
UString NumericText(const Variant& value) {
  const TVarType t = value.VarType();
  // The string is sent as given; StrToPgNumeric only validates it, and the parsed num is
  // discarded.
  if (value.IsString()) {
    TPgNumeric num;
    UString s = value.AsString();
    StrToPgNumeric(s, num);  // refuses anything the server would not read as a number
    return s;
  }
  if (t == varFMTBcd) {
    TBcd bcd;
    // An FMTBcd variant carries its TBcd as raw custom data, copied out byte for byte.
    std::memcpy(&bcd, value.CustomData().data(), sizeof bcd);
    return Ascii(BcdToStrWithPlaces(bcd));
  }
  if (t == varCurrency) return CurrencyToStr(value.AsCurrency());
  // Taken as its own text rather than through AsInt64, whose int64_t result cannot hold values
  // above 2^63 - 1.
  if (t == varUInt64) return value.AsString();
  return Ascii(std::to_string(value.AsInt64()));
}

// A text value's characters into a literal.
void AppendVariantText(TPgLiteralWriter& w, const Variant& value) {
  // Wide strings go in as UTF-16 text, ansi strings through AppendText, and any other variant as
  // its string conversion.
  switch (value.VarType()) {
    case varUString:
    case varOleStr: w.Append(value.WideText()); break;
    case varString: w.AppendText(value.AnsiText()); break;
    default: w.Append(value.AsString());
  }
}

// A number's text (digits, sign, point and exponent, or NaN and the
// infinities: nothing a literal escapes), in one piece.
void AppendNumber(std::string& out, std::string_view text, bool quote) {
  // Bypasses the literal writer since number text holds nothing to escape; the text plus two
  // quotes must fit the 48 bytes.
  char buf[48];
  KW_ASSERT(text.size() + 2 <= sizeof buf, "number text too long");
  size_t n = 0;
  if (quote) buf[n++] = '\'';
  std::memcpy(buf + n, text.data(), text.size());
  n += text.size();
  if (quote) buf[n++] = '\'';
  out.append(buf, n);
}

void AppendInteger(std::string& out, int64_t value, bool quote) {
  char digits[24];
  // An int64 prints in at most 20 characters ("-9223372036854775808"), within the 24 here.
  AppendNumber(out, std::string_view(digits, std::to_chars(digits, std::end(digits), value).ptr), quote);
}

}  // namespace

// ---- literals

bool TPgTextConverter::LiteralEncodingIsSafe(UStringView encoding) {
  // Names are normalized by dropping '_' and '-' and upper-casing ASCII letters, so "utf-8",
  // "UTF_8" and "Utf8" all compare as "UTF8".
  std::string e;
  for (char16_t c : encoding) {
    if (c == u'_' || c == u'-') continue;
    e += char(c >= u'a' && c <= u'z' ? c - 32 : c);
  }
  if (e.empty() || e == "UTF8" || e == "UNICODE" || e == "SQLASCII" || e == "KOI8R" || e == "KOI8U" || e == "WIN866" ||
      e == "WIN874")
    return true;
  // Accepts a prefix followed by 1 to 4 digits within [lo, hi]: "ISO8859_5" normalizes to
  // "ISO88595" and passes, while "ISO-8859-1" gives 1, outside 5 to 8, and is refused.
  auto numbered = [&](std::string_view prefix, int lo, int hi) {
    if (e.compare(0, prefix.size(), prefix) != 0) return false;
    std::string_view n(e.data() + prefix.size(), e.size() - prefix.size());
    // The empty and length checks keep std::stoi from throwing on missing digits or an overlong
    // run.
    if (n.empty() || n.size() > 4 || n.find_first_not_of("0123456789") != std::string_view::npos) return false;
    int v = std::stoi(std::string(n));
    return v >= lo && v <= hi;
  };
  return numbered("LATIN", 1, 10) || numbered("ISO8859", 5, 8) || numbered("WIN", 1250, 1258);
}

UString TPgTextConverter::ValueToText(const Variant& value, uint16_t dataType, uint16_t subDataType, bool useUnicode,
                                      bool quote, bool escapeSign, bool forceTimezone,
                                      const TPgValueContext* connection) {
  std::string out;
  WriteLiteral(out, value, dataType, subDataType, useUnicode, quote, escapeSign, forceTimezone, connection);
  return Utf8ToUtf16(out);
}

void TPgTextConverter::WriteLiteral(std::string& out, const Variant& value, uint16_t dataType, uint16_t subDataType,
                                    bool useUnicode, bool quote, bool escapeSign, bool forceTimezone,
                                    const TPgValueContext* connection) {
  // Checked only when both useUnicode is off and a connection is given; without a connection no
  // encoding is checked.
  if (!useUnicode && connection) {
    UString enc = connection->ClientEncoding();
    // Byte-wise escaping reads every byte as a character: in a multi-byte
    // encoding a trail byte could be taken for a backslash or a quote.
    if (!LiteralEncodingIsSafe(enc))
      throw Exception(u"Client encoding " + enc +
                      u" cannot carry parameters written into the SQL text; use Unicode or the extended protocol");
  }
  // An empty or null variant becomes the bare keyword null, never quoted.
  if (value.IsEmptyOrNull()) {
    out += "null";
    return;
  }
  // Kinds handled here return without reaching the general writer below.
  switch (dataType) {
    case fdtBlob:
    case fdtBytes:
    case fdtVarBytes:
    case fdtHeapVarBytes: {
      // Byte kinds are always written with the writer's useUnicode off, whatever the caller
      // passed.
      TPgLiteralWriter w(out, false, quote, true, escapeSign);
      WriteBlob(w, value, false);
      w.Finish();
      return;
    }
    case fdtMemo:
    case fdtWideMemo: {
      TPgLiteralWriter w(out, useUnicode, quote, false, escapeSign);
      WriteBlob(w, value, useUnicode);
      w.Finish();
      return;
    }
    case fdtPgLargeObject: {
      // Unquoted: an OID above 2^31 prints negative, and its sign after a
      // "-" in the statement would start a comment ("10--1").
      const int64_t oid = VarToOID(value);
      // An oid printed as -5 after "10-" in a statement reads "10-(-5)" instead of "10--5".
      if (oid < 0) out += '(';
      out += std::to_string(oid);
      if (oid < 0) out += ')';
      return;
    }
    case fdtInt8:
    case fdtInt16:
      // fdtInt8 shares the 16-bit check with fdtInt16, so 40000 throws ERangeError for both.
      CheckWholeNumber(value);
      AppendInteger(out, CheckIntegerRange(value.AsInteger(), 16), quote);
      return;
    case fdtInt32:
      CheckWholeNumber(value);
      AppendInteger(out, value.AsInteger(), quote);
      return;
    case fdtInt64:
      CheckWholeNumber(value);
      AppendInteger(out, value.AsInt64(), quote);
      return;
    case fdtUInt8:
    case fdtUInt16:
    case fdtUInt32: {
      // The range is 0 to 2^bits - 1: for fdtUInt16, 65535 passes while 65536 or -1 throws
      // ERangeError.
      int64_t v = value.AsInt64();
      int bits = dataType == fdtUInt8 ? 8 : dataType == fdtUInt16 ? 16 : 32;
      if (v < 0 || v > (int64_t(1) << bits) - 1)
        throw ERangeError("Value " + std::to_string(v) + " is out of range for an unsigned " + std::to_string(bits) +
                          "-bit integer");
      AppendInteger(out, v, quote);
      return;
    }
    case fdtPgNumeric:
    case fdtPgNumericUnbounded:
      // Only a numeric given as a single or double joins the float kinds; any other numeric value
      // goes to NumericText through the writer below.
      if (value.VarType() != varSingle && value.VarType() != varDouble) break;
      [[fallthrough]];
    case fdtSingle:
    case fdtFloat:
    // NaN and the infinities come out as "NaN", "Infinity" and "-Infinity", quoted only when quote
    // is set.
    case fdtPgFloat4: AppendNumber(out, PgDoubleToText(value.AsDouble()), quote); return;
    default: break;
  }
  // Every remaining kind is appended through this one writer and closed by the Finish after the
  // switch.
  TPgLiteralWriter w(out, useUnicode, quote, false, escapeSign);
  switch (dataType) {
    case fdtUnknown:
    case fdtString:
    case fdtHeapString:
    case fdtWideString:
    case fdtHeapWideString:
    case fdtGuid: AppendVariantText(w, value); break;
    case fdtPgNumeric:
    case fdtPgNumericUnbounded: w.Append(NumericText(value)); break;
    case fdtCurrency: {
      // Printed from hundredths: -1250 gives "-12.5", 105 gives "1.05" and 100 gives "1"; the
      // point and tens digit appear only with nonzero cents, the units digit only when it is
      // nonzero.
      const int64_t cents = MoneyCents(value);
      // Negating in unsigned arithmetic keeps the lowest int64 from overflowing.
      uint64_t m = cents < 0 ? uint64_t(0) - uint64_t(cents) : uint64_t(cents);
      std::string s = (cents < 0 ? "-" : "") + std::to_string(m / 100);
      if (m % 100 != 0) {
        s += '.';
        s += char('0' + m % 100 / 10);
        if (m % 10 != 0) s += char('0' + m % 10);
      }
      w.AppendText(s);
      break;
    }
    case fdtBCD: w.Append(CurrencyToStr(value.AsCurrency())); break;
    case fdtFMTBCD: {
      TBcd bcd;
      VarToFmtBcd(value, bcd);
      // Its places too: the server keeps them as the numeric's scale.
      w.AppendText(BcdToStrWithPlaces(bcd));
      break;
    }
    case fdtDate:
    case fdtPgDate:
    case fdtTime:
    case fdtPgTime:
    case fdtPgTimeTZ:
    case fdtDateTime:
    case fdtSQLTimeStamp:
    case fdtSQLTimeStampOffset:
    case fdtPgTimeStamp:
    // Every date, time and timestamp kind shares DateTimeText, which chooses the form by dataType.
    case fdtPgTimeStampTZ: w.Append(DateTimeText(value, dataType, subDataType, forceTimezone)); break;
    case fdtBoolean: w.Append(BooleanToText(value)); break;
    case fdtCursor: w.Append(CursorToText(value, useUnicode)); break;
    case fdtPgInterval: w.Append(IntervalToText(value)); break;
    // Any other dataType reaches KW_FAIL with the type number as its message.
    default: KW_FAIL(std::to_string(dataType));
  }
  w.Finish();
}

// "t" and "f" are the spellings PgTextToBoolean reads back.
UString TPgTextConverter::BooleanToText(const Variant& value) { return value.AsBoolean() ? u"t" : u"f"; }

void TPgTextConverter::WriteBlob(TPgLiteralWriter& w, const Variant& value, bool useUnicode) {
  // Escaped straight from the value's own bytes where it has them.
  const TVarType t = value.VarType();
  // A byte array is escaped straight from its bytes.
  if (t == varByteArray) {
    const auto& b = value.Bytes();
    w.AppendBytes(b.data(), b.size());
    return;
  }
  if (t == varByRef) {
    // A by-reference value must hold a TBlob; any other object raises the cannot-convert error.
    auto* blob = dynamic_cast<TBlob*>(static_cast<TSharedObject*>(value.AsObject()));
    if (!blob) RaiseCannotConvertType();
    // A UTF-16 BLOB holds text, whose bytes are its UTF-8 (the system code
    // page here), as the binary road sends it.
    if (useUnicode || blob->IsUnicode()) {
      w.Append(blob->GetAsWideString());
      return;
    }
    const auto b = blob->GetAsBytes();
    w.AppendBytes(b.data(), b.size());
    return;
  }
  // Otherwise only strings are accepted: an ansi string as its raw bytes, any other string as
  // UTF-16 text.
  if (!value.IsString()) RaiseCannotConvertType();
  if (t == varString) {
    const AnsiString& s = value.AnsiText();
    w.AppendBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  } else {
    w.Append(value.WideText());
  }
}

UString TPgTextConverter::DateTimeText(const Variant& value, uint16_t dataType, uint16_t subDataType,
                                       bool forceTimezone) {
  // When GoesAsWritten accepts the value, its own string is used with no formatting.
  if (GoesAsWritten(value, dataType)) return value.AsString();
  switch (dataType) {
    case fdtDate:
    case fdtPgDate: return DateToText(value);
    case fdtTime:
    case fdtPgTime:
    // A time carries a zone when either the subtype or the type is fdtPgTimeTZ.
    case fdtPgTimeTZ: return TimeToText(value, subDataType == fdtPgTimeTZ || dataType == fdtPgTimeTZ);
    default:
      // The server ignores the offset a plain timestamp is written with.
      return TimeStampToText(value, forceTimezone || subDataType == fdtPgTimeStampTZ || dataType == fdtPgTimeStampTZ);
  }
}

UString TPgTextConverter::DateToText(const Variant& value) {
  TTimeStampParts p = ResolveDate(value);
  // The infinity tick sentinels print as the server's keywords rather than as a date.
  if (p.Ticks == PgInfinityTicks) return u"infinity";
  if (p.Ticks == PgNegInfinityTicks) return u"-infinity";
  return TPgDate::ConvertToString(p.Days, u"YYYY-MM-DD");
}

UString TPgTextConverter::TimeToText(const Variant& value, bool hasTimeZone) {
  TTimeStampParts p = ResolveTime(value, true);
  return TPgTime::ConvertToString(p.Ticks, hasTimeZone, p.Zone, u"HH:NN:SS.ZZZZZZ");
}

UString TPgTextConverter::TimeStampToText(const Variant& value, bool hasTimeZone) {
  TTimeStampParts p = ResolveTimeStamp(value);
  if (p.Ticks == PgInfinityTicks) return u"infinity";
  if (p.Ticks == PgNegInfinityTicks) return u"-infinity";
  // The offset is computed from the value's own days and ticks, not taken once for all values.
  return TCustomPgTimeStamp::ConvertToString(p.Days, p.Ticks, hasTimeZone, LocalUtcOffsetAt(p.Days, p.Ticks),
                                             u"YYYY-MM-DD HH:NN:SS.ZZZZZZ");
}

// The useUnicode flag is ignored; the cursor's text comes from VarToCursor alone.
UString TPgTextConverter::CursorToText(const Variant& value, bool) { return VarToCursor(value); }

// ---- readers

void TPgTextConverter::ReadValue(TPgSQLNet& source, int32_t size, void* dest, int32_t destSize, uint16_t dataType,
                                 uint16_t subDataType, bool trim, const TPgValueContext& c) {
  switch (dataType) {
    case fdtString:
    case fdtHeapString:
      // Columns with the fdtPgChar subtype go through ReadCharText; other strings use the plain
      // string readers.
      if (subDataType == fdtPgChar) {
        ReadCharText(source, size, dest, destSize, trim, false);
      } else {
        TPgBufferConverter::ReadString(source, size, dest, destSize, trim);
      }
      break;
    case fdtWideString:
    case fdtHeapWideString:
      if (subDataType == fdtPgChar) {
        ReadCharText(source, size, dest, destSize, trim, true);
      } else {
        ReadWideString(source, size, dest, destSize, trim, c.UseUnicode);
      }
      break;
    case fdtInt16: ReadInt16(source, size, dest, subDataType); break;
    case fdtInt32: ReadInt32(source, size, dest, subDataType); break;
    case fdtInt64: ReadInt64(source, size, dest, subDataType); break;
    case fdtFloat: ReadDouble(source, size, dest, subDataType); break;
    case fdtCurrency: ReadCurrency(source, size, dest); break;
    case fdtBCD: ReadBCD(source, size, dest); break;
    case fdtFMTBCD: ReadFMTBCD(source, size, dest); break;
    case fdtDate: ReadDate(source, size, dest, c.DateOutput()); break;
    case fdtTime: ReadTime(source, size, dest); break;
    case fdtDateTime: ReadDateTime(source, size, dest, subDataType == fdtPgTimeStampTZ, c.DateOutput()); break;
    case fdtBoolean: ReadBoolean(source, size, dest); break;
    case fdtBlob:
    case fdtMemo:
    case fdtWideMemo: {
      // The writer targets the slot at dest, and ReadBlobValue picks the decoder by BLOB kind.
      TBlobValueWriter out(dest, nullptr);
      ReadBlobValue(source, size, dataType, out);
      break;
    }
    case fdtGuid: ReadGuid(source, size, dest, destSize, c.UuidWithBraces); break;
    case fdtPgLargeObject: ReadPgLargeObject(source, size, dest); break;
    // Kinds with no text reader are passed to SkipUnreadable with their size.
    default: SkipUnreadable(source, size, dataType);
  }
}

int64_t TPgTextConverter::GetInt64(TPgSQLNet& source, int32_t size) {
  // Views size bytes of the source and parses them as a plain decimal integer.
  return PgTextToInt64(AsText(source.ReadView(size), size));
}

void TPgTextConverter::ReadWideString(TPgSQLNet& source, int32_t size, void* dest, int32_t destSize, bool trim,
                                      bool /*useUnicode*/) {
  // Both the client encoding of a Unicode connection and the system code
  // page are UTF-8 here.
  TPgBufferConverter::ReadWideString(source, size, dest, destSize, trim);
}

namespace {

int64_t TextInteger(TPgSQLNet& source, int32_t size, uint16_t subDataType, int bits) {
  std::string_view t = AsText(source.ReadView(size), size);
  // A numeric column read into an integer goes through PgDecimalToInteger with the target width
  // instead of the plain integer parser.
  if (subDataType == fdtPgNumeric || subDataType == fdtPgNumericUnbounded) return PgDecimalToInteger(t, bits);
  int64_t v = PgTextToInt64(t);
  // An oid read as an integer keeps its 32 bits, as the binary form does.
  if (subDataType == fdtPgOID && bits == 32 && v >= 0 && v <= int64_t(UINT32_MAX)) return int32_t(uint32_t(v));
  // Other text is range-checked: "40000" read into 16 bits throws ERangeError, while 64 bits
  // returns the value unchanged.
  return CheckIntegerRange(v, bits);
}

}  // namespace

void TPgTextConverter::ReadInt16(TPgSQLNet& source, int32_t size, void* dest, uint16_t subDataType) {
  kw::WriteValue<int16_t>(dest, int16_t(TextInteger(source, size, subDataType, 16)));
}

void TPgTextConverter::ReadInt32(TPgSQLNet& source, int32_t size, void* dest, uint16_t subDataType) {
  kw::WriteValue<int32_t>(dest, int32_t(TextInteger(source, size, subDataType, 32)));
}

void TPgTextConverter::ReadInt64(TPgSQLNet& source, int32_t size, void* dest, uint16_t subDataType) {
  kw::WriteValue<int64_t>(dest, TextInteger(source, size, subDataType, 64));
}

void TPgTextConverter::ReadDouble(TPgSQLNet& source, int32_t size, void* dest, uint16_t subDataType) {
  // Each subtype picks its own parser of the same text before the value is widened to double.
  std::string_view t = AsText(source.ReadView(size), size);
  double v;
  switch (subDataType) {
    // Read as the binary forms are, so both roads give the same double.
    case fdtPgFloat4: v = double(PgTextToSingle(t)); break;
    // An int8 read as a double parses as an integer first, so values beyond 2^53 round to the
    // nearest double.
    case fdtInt64: v = double(PgTextToInt64(t)); break;
    default: v = PgDecimalToDouble(t); break;
  }
  kw::WriteValue<double>(dest, v);
}

void TPgTextConverter::ReadBCD(TPgSQLNet& source, int32_t size, void* dest) {
  kw::WriteValue<int64_t>(dest, PgDecimalToCurrency(AsText(source.ReadView(size), size)));
}

void TPgTextConverter::ReadFMTBCD(TPgSQLNet& source, int32_t size, void* dest) {
  TBcd bcd;
  PgDecimalToBcd(AsText(source.ReadView(size), size), bcd);
  // The slot receives the TBcd's raw bytes.
  std::memcpy(dest, &bcd, sizeof bcd);
}

void TPgTextConverter::ReadCurrency(TPgSQLNet& source, int32_t size, void* dest) {
  // Cents divided by 100: "$12.34" gives 1234 and then 12.34, assuming two decimals as
  // PgMoneyTextToCents does.
  kw::WriteValue<double>(dest, double(PgMoneyTextToCents(AsText(source.ReadView(size), size))) / 100.0);
}

void TPgTextConverter::ReadBoolean(TPgSQLNet& source, int32_t size, void* dest) {
  std::string_view t = AsText(source.ReadView(size), size);
  // The slot holds the boolean as a 16-bit 1 or 0.
  kw::WriteValue<uint16_t>(dest, PgTextToBoolean(t) ? 1 : 0);
}

void TPgTextConverter::ReadBlobValue(TPgSQLNet& source, int32_t size, uint16_t dataType, TBlobValueWriter& out) {
  switch (dataType) {
    case fdtBlob: ReadBlob(source, size, out); break;
    case fdtMemo: ReadMemo(source, size, out, false); break;
    case fdtWideMemo: ReadWideMemo(source, size, out, false); break;
    default: KW_FAIL("not a BLOB kind: " + std::to_string(dataType));
  }
}

void TPgTextConverter::ReadBlob(TPgSQLNet& source, int32_t size, TBlobValueWriter& out) {
  const uint8_t* v = source.ReadView(size);
  // The output form is a session setting that can change at any time; every
  // value says which it is. The room is exactly the decoded size (a digit
  // that is none shows only while decoding: the room is then given back).
  const bool hex = PgByteaIsHex(v, size_t(size));
  const size_t n = hex ? PgByteaHexLength(v, size_t(size)) : PgByteaEscapeLength(v, size_t(size));
  // An empty decoded value reserves nothing, so out sees no Reserve or Commit.
  if (n == 0) return;
  uint8_t* d = out.Reserve(n);
  // The decoder fills d and returns the count it wrote, which is what Commit keeps.
  out.Commit(hex ? PgDecodeByteaHex(v, size_t(size), d) : PgDecodeByteaEscape(v, size_t(size), d));
}

void TPgTextConverter::ReadBlobAsHex(TPgSQLNet& source, int32_t size, TBlobValueWriter& out) {
  // Delegates entirely: ReadBlob already detects the hex form per value.
  ReadBlob(source, size, out);
}

void TPgTextConverter::ReadPgLargeObject(TPgSQLNet& source, int32_t size, void* dest) {
  // Oids above 2^31 - 1 reach the slot as negative 32-bit values, as PgTextToOid keeps their bits.
  SetSlotLargeObjectOID(dest, PgTextToOid(AsText(source.ReadView(size), size)));
}

void TPgTextConverter::ReadDate(TPgSQLNet& source, int32_t size, void* dest, const TPgDateOutput& output) {
  int32_t days;
  // The session's DateStyle output settings decide how the text's fields are ordered and read.
  PgReadDateText(AsText(source.ReadView(size), size), output, days);
  kw::WriteValue<double>(dest, TPgDate::ToDateTime(days));
}

void TPgTextConverter::ReadTime(TPgSQLNet& source, int32_t size, void* dest) {
  int64_t ticks;
  int32_t zone;  // a zone in the text is not kept
  TPgTime::FromString(AsText(source.ReadView(size), size), ticks, zone, true);
  kw::WriteValue<double>(dest, TPgTime::ToDateTime(ticks));
}

void TPgTextConverter::ReadDateTime(TPgSQLNet& source, int32_t size, void* dest, bool withTimeZone,
                                    const TPgDateOutput& output) {
  int32_t days;
  int64_t ticks;
  PgReadTimeStampText(AsText(source.ReadView(size), size), output, withTimeZone, days, ticks);
  // The day count and the ticks within the day combine into one double for the slot.
  kw::WriteValue<double>(dest, TPgTimeStamp::ToDateTime(days, ticks));
}

}  // namespace kw
