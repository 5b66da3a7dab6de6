/*
 * Converts values between the row store's raw record slots and Variant values, and between text,
 * numbers, dates and SQL timestamp records. GetFieldAsVariant and GetMappedFieldAsVariant check
 * the null flag and find the slot, then GetDataAsVariant decodes the bytes by field data type.
 * PutFieldAsVariant sets or clears the null flag and hands non-null values to PutDataAsVariant,
 * which converts, range-checks and writes them. Heap-stored strings and byte arrays hold a pointer
 * in the slot and are reallocated through FStringHeap on each write. Text parsing strips blanks
 * and one leading plus sign, and maps the local decimal separator to '.'.
 */
#include "Common/RowStore/MemConvert.h"

#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>

#include "Common/RowStore/DAConsts.h"
#include "Common/RowStore/MemText.h"
#include "Platform/DateUtils.h"
#include "Platform/FormatSettings.h"

namespace kw {

bool IsNumericVarType(TVarType t) noexcept {
  switch (t) {
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64: return true;
    default: return false;
  }
}

bool IsTextVarType(TVarType t) noexcept { return t == varString || t == varUString || t == varOleStr; }

// Integer types are the numeric ones minus single, double and currency, so integer inputs to float
// fields skip scale rounding.
static bool IsIntegerVarType(TVarType t) noexcept {
  return IsNumericVarType(t) && t != varSingle && t != varDouble && t != varCurrency;
}

// Strips spaces and tabs at both ends and then one leading '+', which std::from_chars rejects; "
// +42 " becomes "42".
static std::string TrimmedAscii(const Variant& text) {
  std::string s = text.AsAnsiString();
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  s = s.substr(b, e - b);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  return s;
}

template <class T>
static T ParseDecimal(const Variant& text) {
  std::string s = TrimmedAscii(text);
  T v = 0;
  // A partial parse such as "4 2" stops at the blank, so p falls short of the end and the text is
  // refused. An overflowing value sets ec and is refused too. For uint64_t, from_chars takes no
  // minus sign, so "-1" fails.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    throw EConvertError(u"'" + text.AsString() + u"' is not a valid integer value");
  return v;
}

int64_t ParseDecimalInt64(const Variant& text) { return ParseDecimal<int64_t>(text); }

uint64_t ParseDecimalUInt64(const Variant& text) { return ParseDecimal<uint64_t>(text); }

// std::from_chars always expects '.', so the locale separator is rewritten first; with ',' as
// separator "1,5" parses as 1.5. Text already using '.' is left as it is.
double ParseFloatText(const Variant& text) {
  std::string s = TrimmedAscii(text);
  const char sep = static_cast<char>(FormatSettings().DecimalSeparator);
  for (auto& c : s)
    if (c == sep) c = '.';
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    throw EConvertError(u"'" + text.AsString() + u"' is not a valid floating point value");
  return v;
}

TSQLTimeStamp DateTimeToSQLTimeStamp(double dateTime) {
  int32_t date, ms;
  DateTimeToTimeStamp(dateTime, date, ms);
  return TimeStampToSQLTimeStamp(date, ms);
}

// Splits the millisecond count of the day into fields; 45296789 ms gives hour 12, minute 754 % 60
// = 34, second 45296 % 60 = 56 and fractions 789.
TSQLTimeStamp TimeStampToSQLTimeStamp(int32_t date, int32_t ms) {
  const int32_t day = date - static_cast<int32_t>(DateDelta);
  int y, mo, dd;
  DecodeDate(day, y, mo, dd);
  if (y == 0) throw EConvertError("Invalid date-time value");  // outside years 1-9999
  TSQLTimeStamp ts{};
  ts.Year = static_cast<int16_t>(y);
  ts.Month = static_cast<uint16_t>(mo);
  ts.Day = static_cast<uint16_t>(dd);
  ts.Hour = static_cast<uint16_t>(ms / 3600000);
  ts.Minute = static_cast<uint16_t>(ms / 60000 % 60);
  ts.Second = static_cast<uint16_t>(ms / 1000 % 60);
  ts.Fractions = static_cast<uint32_t>(ms % 1000);
  return ts;
}

double SQLTimeStampToDateTime(const TSQLTimeStamp& ts) {
  double date, time;
  // Fractions count milliseconds: a value past 999 is refused as an hour
  // past 23 is, not wrapped.
  if (ts.Fractions > 999 || !TryEncodeDate(ts.Year, ts.Month, ts.Day, date) ||
      !TryEncodeTime(ts.Hour, ts.Minute, ts.Second, static_cast<int>(ts.Fractions), time))
    throw EConvertError("Invalid argument to date encode");
  // For days before the zero date the time is subtracted, so the time fraction moves away from
  // zero on both sides of it.
  return date >= 0 ? date + time : date - time;
}

// Custom timestamp data is copied byte for byte; for an offset value only its leading
// timestamp-sized bytes are read, so the offset is dropped.
TSQLTimeStamp VarToSQLTimeStamp(const Variant& v) {
  if (v.VarType() == varSQLTimeStamp || v.VarType() == varSQLTimeStampOffset) {
    TSQLTimeStamp ts;
    std::memcpy(&ts, v.CustomData().data(), sizeof ts);
    return ts;
  }
  return DateTimeToSQLTimeStamp(v.AsDateTime());
}

TSQLTimeStampOffset VarToSQLTimeStampOffset(const Variant& v) {
  TSQLTimeStampOffset r{};
  if (v.VarType() == varSQLTimeStampOffset) {
    std::memcpy(&r, v.CustomData().data(), sizeof r);
    return r;
  }
  // Any other type goes through a plain timestamp whose bytes fill the front of the zeroed record,
  // leaving the offset fields at zero.
  TSQLTimeStamp ts = VarToSQLTimeStamp(v);
  std::memcpy(&r, &ts, sizeof ts);
  return r;
}

// Non-BCD values are turned into text, the local decimal separator is swapped for '.', and
// StrToBcd parses the result.
TBcd VarToFmtBcd(const Variant& v) {
  if (v.VarType() == varFMTBcd) {
    TBcd b;
    std::memcpy(&b, v.CustomData().data(), sizeof b);
    return b;
  }
  UString text = VarToText(v);
  const char16_t sep = FormatSettings().DecimalSeparator;
  if (sep != u'.')
    for (auto& c : text)
      if (c == sep) c = u'.';
  return StrToBcd(text);
}

static UString TimeStampText(const TSQLTimeStamp& ts) { return DateTimeToStrIso(SQLTimeStampToDateTime(ts)); }

// Null gives an empty string; BCD and timestamp custom data get their own text forms, since
// AsString is used only for other types.
UString VarToText(const Variant& v) {
  switch (v.VarType()) {
    case varFMTBcd: {
      TBcd b;
      std::memcpy(&b, v.CustomData().data(), sizeof b);
      return BcdToStr(b);
    }
    case varSQLTimeStamp:
    case varSQLTimeStampOffset: return TimeStampText(VarToSQLTimeStamp(v));
    case varNull: return UString();
    default: return v.AsString();
  }
}

// ---- TData: variant access ----

namespace {

// A sized slot is scanned at most fieldLength + 1 bytes, so a slot whose last byte is not zero
// still stops at its end.
size_t SlotAnsiLen(const char* p, int32_t fieldLength) {
  return fieldLength > 0 ? strnlen(p, static_cast<size_t>(fieldLength) + 1) : std::strlen(p);
}

UString SlotWide(const uint8_t* p, int32_t fieldLength) {
  UString s;
  // With a field length the scan stops after fieldLength + 1 code units; without one, only the
  // terminating zero ends it.
  const size_t max = fieldLength > 0 ? static_cast<size_t>(fieldLength) + 1 : SIZE_MAX / 4;
  for (size_t i = 0; i < max; ++i) {
    const auto c = ReadValue<char16_t>(p + 2 * i);
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

Variant BytesVariant(const uint8_t* p, size_t n) { return Variant::FromBytes(std::vector<uint8_t>(p, p + n)); }

}  // namespace

// Decodes one slot by data type into value. Heap types hold a pointer in the slot, and a null
// pointer reads as an empty value. The subtype argument is not used here.
void TData::GetDataAsVariant(const void* dataBuf, uint16_t dataType, uint16_t, int32_t fieldLength, bool hasParent,
                             bool isFixed, Variant& value, bool useRollback) {
  const auto* p = static_cast<const uint8_t*>(dataBuf);
  // Fixed-width fields and variable ones each have their own trailing-blank trimming setting.
  const bool trim = isFixed ? FTrimFixedChar : FTrimVarChar;
  switch (dataType) {
    case fdtString:
    case fdtHeapString: {
      const char* text = dataType == fdtString ? reinterpret_cast<const char*>(p) : ReadValue<const char*>(p);
      std::string_view s =
          text ? std::string_view(text, dataType == fdtString ? SlotAnsiLen(text, fieldLength) : std::strlen(text))
               : std::string_view();
      if (trim) s = TrimRightBlanks(s);
      value = Variant::FromAnsi(AnsiString(s));
      return;
    }
    case fdtWideString:
    case fdtHeapWideString: {
      const uint8_t* text = dataType == fdtWideString ? p : ReadValue<const uint8_t*>(p);
      UString s = text ? SlotWide(text, dataType == fdtWideString ? fieldLength : 0) : UString();
      if (trim) s = UString(TrimRightBlanks(UStringView(s)));
      value = Variant(std::move(s));
      return;
    }
    case fdtInt8: value = Variant(ReadValue<int8_t>(p)); return;
    case fdtInt16: value = Variant(ReadValue<int16_t>(p)); return;
    case fdtInt32: value = Variant(ReadValue<int32_t>(p)); return;
    case fdtInt64: value = Variant(ReadValue<int64_t>(p)); return;
    case fdtUInt8: value = Variant(ReadValue<uint8_t>(p)); return;
    case fdtUInt16: value = Variant(ReadValue<uint16_t>(p)); return;
    case fdtUInt32: value = Variant(ReadValue<uint32_t>(p)); return;
    case fdtUInt64: value = Variant(ReadValue<uint64_t>(p)); return;
    case fdtSingle: value = Variant(static_cast<double>(ReadValue<float>(p))); return;
    case fdtExtended: {
      long double x = 0;
      // Only the 10 bytes of the extended value are read from the slot.
      std::memcpy(&x, p, 10);
      value = Variant(static_cast<double>(x));
      return;
    }
    case fdtFloat:
    case fdtCurrency: value = Variant(ReadValue<double>(p)); return;
    // BCD slots hold a 64-bit currency count, read straight into a currency variant.
    case fdtBCD: value = Variant::FromCurrency(ReadValue<int64_t>(p)); return;
    case fdtFMTBCD: value = Variant::FromCustom(varFMTBcd, p, 34); return;
    case fdtDate: {
      int32_t day;
      GetDateFromBuf(p, &day, hasParent, dfDate);
      value = Variant::FromDate(static_cast<double>(day - static_cast<int32_t>(DateDelta)));
      return;
    }
    case fdtTime: {
      int32_t ms;
      GetDateFromBuf(p, &ms, hasParent, dfTime);
      value = Variant::FromDate(ms / MSecsPerDay);
      return;
    }
    case fdtDateTime: {
      double ms, d;
      GetDateFromBuf(p, &ms, hasParent, dfMSecs);
      PutDateToBuf(&d, &ms, hasParent, dfMSecs);
      value = Variant::FromDate(d);
      return;
    }
    case fdtSQLTimeStamp: value = Variant::FromCustom(varSQLTimeStamp, p, 16); return;
    case fdtSQLTimeStampOffset: value = Variant::FromCustom(varSQLTimeStampOffset, p, 20); return;
    case fdtBoolean: value = Variant(ReadValue<uint16_t>(p) != 0); return;
    case fdtBytes: value = BytesVariant(p, static_cast<size_t>(std::max(fieldLength, 0))); return;
    // Var-bytes slots start with a 16-bit length followed by that many data bytes.
    case fdtVarBytes: value = BytesVariant(p + 2, ReadValue<uint16_t>(p)); return;
    case fdtHeapVarBytes: {
      const auto* h = ReadValue<const uint8_t*>(p);
      value = h ? BytesVariant(h + 2, ReadValue<uint16_t>(h)) : Variant::FromBytes({});
      return;
    }
    case fdtBlob:
    case fdtMemo:
    case fdtWideMemo: {
      // A value kept in the string heap reads as an object holding it.
      const TSharedRef<TBlob> copy = FBlobsInHeap ? CopyHeapBlob(p, dataType == fdtWideMemo) : TSharedRef<TBlob>();
      auto* blob = copy.Get() ? copy.Get() : SlotBlob(p);
      KW_ASSERT(blob != nullptr, "GetDataAsVariant: BLOB slot is nil");
      // The rollback view is switched on only when asked for, not already on, and possible; back
      // switches it off again on every exit path, including a throw from the getters below.
      const bool switchView = useRollback && !blob->GetUseRollback() && blob->CanRollback();
      if (switchView) blob->UseRollbackData(true);
      struct Back {
        TBlob* b;
        bool on;
        ~Back() {
          if (on) b->UseRollbackData(false);
        }
      } back{blob, switchView};
      if (blob->IsNull())
        value = Variant::Null();
      else if (dataType == fdtBlob)
        value = Variant::FromBytes(blob->GetAsBytes());
      else
        value = Variant(blob->GetAsWideString());
      return;
    }
    case fdtVariant: {
      auto* obj = ReadValue<TVariantObject*>(p);
      value = obj ? obj->FValue : Variant();
      return;
    }
    case fdtGuid: {
      const char* text = reinterpret_cast<const char*>(p);
      std::string_view s(text, strnlen(text, 38));
      // An empty slot still reads as a GUID text, the all-zero one, rather than as empty text; at
      // most 38 characters are read.
      value = Variant::FromAnsi(s.empty() ? AnsiString("{00000000-0000-0000-0000-000000000000}") : AnsiString(s));
      return;
    }
    default: throw Exception(UString(SCannotConvertType) + u" " + IntToStr(dataType));
  }
}

// Value is reset first, so a field with no slot comes back Empty, while a field whose null flag is
// set comes back Null.
void TData::GetFieldAsVariant(TFieldDesc* field, void* recBuf, Variant& value, bool useRollback) {
  value = Variant();
  if (GetNull(field, recBuf)) {
    value = Variant::Null();
    return;
  }
  TFieldSlot slot = FieldSlot(field, recBuf);
  if (!slot.Get()) return;
  GetDataAsVariant(slot.Get(), field->DataType(), field->SubDataType(), field->FLength, field->HasParent(),
                   field->FFixed, value, useRollback);
}

// MappedSlot supplies the type, length and flags to use in place of the field's own; a blank
// mapping reads as Null.
void TData::GetMappedFieldAsVariant(TFieldDesc* field, void* recBuf, Variant& value, bool useRollback,
                                    bool flatRecBuf) {
  uint16_t type;
  int32_t len;
  bool parent, fixed, blank;
  TFieldSlot slot = MappedSlot(recBuf, field, type, len, parent, fixed, blank);
  if (blank || !slot.Get()) {
    value = Variant::Null();
    return;
  }
  // In a flat record buffer heap types are decoded as their inline forms, so the text or bytes are
  // read from the slot itself instead of through a pointer.
  if (flatRecBuf) {
    if (type == fdtHeapString)
      type = fdtString;
    else if (type == fdtHeapWideString)
      type = fdtWideString;
    else if (type == fdtHeapVarBytes)
      type = fdtVarBytes;
  }
  GetDataAsVariant(slot.Get(), type, field->SubDataType(), len, parent, fixed, value, useRollback);
}

namespace {

// Numeric variants convert directly; text is parsed only when allowText is set; every other type
// is refused.
int64_t ToInt64Of(const Variant& v, bool allowText) {
  if (IsNumericVarType(v.VarType())) return v.AsInt64();
  if (allowText && IsTextVarType(v.VarType())) return ParseDecimalInt64(v);
  throw Exception(UString(SCannotConvertType));
}

// Both bounds are inclusive: for Int8, -128 and 127 pass and 128 throws.
void CheckRange(int64_t v, int64_t lo, int64_t hi, uint16_t dataType) {
  if (v < lo || v > hi)
    throw ERangeError(u"Value " + IntToStr(v) + u" is out of range for data type " + IntToStr(dataType));
}

const std::vector<uint8_t>& ByteArrayOf(const Variant& v) {
  KW_ASSERT(v.VarType() == varByteArray, "Invalid VType");
  return v.Bytes();
}

}  // namespace

// Writes value into the slot as dataType. dataSize is the slot's byte size, len the field length
// and scale the rounding scale; the parent flag is not used here.
void TData::PutDataAsVariant(void* dataBuf, uint16_t dataType, int32_t dataSize, int32_t len, int32_t scale, bool,
                             const Variant& value, bool isDatabaseValue) {
  auto* p = static_cast<uint8_t*>(dataBuf);
  const TVarType vt = value.VarType();
  switch (dataType) {
    case fdtString:
    case fdtGuid: {
      std::string s = Utf16ToUtf8(VarToText(value));
      // Text is cut to dataSize - 1 bytes to leave room for the zero. The cut backs off UTF-8
      // continuation bytes: with dataSize 6, "abcdé" is 6 bytes, s[5] is a continuation byte, so 4
      // bytes are written.
      const auto max = static_cast<size_t>(std::max(dataSize - 1, 0));
      size_t n = s.size();
      if (n > max) {
        n = max;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
      }
      std::memcpy(p, s.data(), n);
      p[n] = 0;
      return;
    }
    case fdtHeapString: {
      std::string s = Utf16ToUtf8(VarToText(value));
      // The new buffer is allocated before the old one is disposed, so a failed allocation leaves
      // the slot pointing at its old text.
      char* fresh = FStringHeap->AllocStr(s.c_str(), false, static_cast<int32_t>(s.size()));
      FStringHeap->DisposeBuf(ReadValue<void*>(p));
      WriteValue<void*>(p, fresh);
      return;
    }
    case fdtWideString: {
      UString s = VarToText(value);
      // dataSize counts bytes, so the limit is half of it less one for the terminator; with
      // dataSize 8 and a high surrogate at index 2, only 2 code units are written so no surrogate
      // pair is split.
      const auto max = static_cast<size_t>(std::max(dataSize / 2 - 1, 0));
      size_t n = s.size();
      if (n > max) {
        n = max;
        if (n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) --n;
      }
      std::memcpy(p, s.data(), 2 * n);
      WriteValue<char16_t>(p + 2 * n, 0);
      return;
    }
    case fdtHeapWideString: {
      UString s = VarToText(value);
      char16_t* fresh = FStringHeap->AllocWideStr(s.c_str(), false, static_cast<int32_t>(s.size()));
      FStringHeap->DisposeBuf(ReadValue<void*>(p));
      WriteValue<void*>(p, fresh);
      return;
    }
    case fdtInt8:
    case fdtUInt8: {
      // Text is parsed as decimal, while other types go through AsInteger; both are checked
      // against the signed or unsigned 8-bit range before the write.
      const int64_t v = IsTextVarType(vt) ? ParseDecimalInt64(value) : value.AsInteger();
      if (dataType == fdtInt8)
        CheckRange(v, INT8_MIN, INT8_MAX, dataType);
      else
        CheckRange(v, 0, UINT8_MAX, dataType);
      // An 8-bit value may sit in a one- or two-byte slot; any other size fails.
      if (dataSize == 1)
        WriteValue<int8_t>(p, static_cast<int8_t>(v));
      else if (dataSize == 2)
        WriteValue<int16_t>(p, static_cast<int16_t>(v));
      else
        KW_FAIL("PutDataAsVariant: invalid size of an 8-bit slot");
      return;
    }
    case fdtInt16:
    case fdtUInt16:
    case fdtInt32: {
      const int64_t v = ToInt64Of(value, true);
      if (dataType == fdtInt16)
        CheckRange(v, INT16_MIN, INT16_MAX, dataType);
      else if (dataType == fdtUInt16)
        CheckRange(v, 0, UINT16_MAX, dataType);
      else
        CheckRange(v, INT32_MIN, INT32_MAX, dataType);
      // Int16 and UInt16 share the 16-bit write, so -1 for Int16 is stored as 0xFFFF.
      if (dataType == fdtInt32)
        WriteValue<int32_t>(p, static_cast<int32_t>(v));
      else
        WriteValue<uint16_t>(p, static_cast<uint16_t>(v));
      return;
    }
    // Int64 gets no range check beyond what parsing or AsInt64 enforces.
    case fdtInt64: WriteValue<int64_t>(p, ToInt64Of(value, true)); return;
    case fdtUInt32: {
      const int64_t v = ToInt64Of(value, true);
      CheckRange(v, 0, UINT32_MAX, dataType);
      WriteValue<uint32_t>(p, static_cast<uint32_t>(v));
      return;
    }
    case fdtUInt64: {
      uint64_t v;
      // Only a UInt64 variant or text is taken; signed numerics are refused rather than converted.
      if (vt == varUInt64)
        v = value.AsUInt64();
      else if (IsTextVarType(vt))
        v = ParseDecimalUInt64(value);
      else
        throw Exception(UString(SCannotConvertType));
      WriteValue<uint64_t>(p, v);
      return;
    }
    case fdtSingle:
    case fdtFloat:
    case fdtCurrency:
    case fdtExtended: {
      double v;
      // Integer inputs are stored unrounded; float, currency and text inputs are rounded to scale
      // unless they came from the database.
      if (IsIntegerVarType(vt)) {
        v = value.AsDouble();
      } else if (vt == varSingle || vt == varDouble || vt == varCurrency) {
        v = value.AsDouble();
        if (!isDatabaseValue) v = RoundToScale(v, scale);
      } else if (IsTextVarType(vt)) {
        v = ParseFloatText(value);
        if (!isDatabaseValue) v = RoundToScale(v, scale);
      } else {
        throw Exception(UString(SCannotConvertType));
      }
      if (dataType == fdtSingle) {
        // A finite value beyond float's range throws; infinities and NaN are still stored.
        if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
          throw ERangeError("Value is out of range for a single-precision field");
        WriteValue<float>(p, static_cast<float>(v));
      } else if (dataType == fdtExtended) {
        long double x = v;
        // Extended slots take 16 bytes: zeroed, then the 10-byte value copied in.
        std::memset(p, 0, 16);
        std::memcpy(p, &x, 10);
      } else {
        WriteValue<double>(p, v);
      }
      return;
    }
    case fdtBCD: WriteValue<int64_t>(p, value.AsCurrency()); return;
    case fdtFMTBCD: {
      TBcd b = VarToFmtBcd(value);
      std::memcpy(p, &b, sizeof b);
      return;
    }
    case fdtDate:
    case fdtTime:
    // All three date kinds are stored as the same double date-time value.
    case fdtDateTime: WriteValue<double>(p, value.AsDateTime()); return;
    case fdtSQLTimeStamp: {
      TSQLTimeStamp ts = VarToSQLTimeStamp(value);
      std::memcpy(p, &ts, sizeof ts);
      return;
    }
    case fdtSQLTimeStampOffset: {
      TSQLTimeStampOffset ts = VarToSQLTimeStampOffset(value);
      std::memcpy(p, &ts, sizeof ts);
      return;
    }
    case fdtBoolean: {
      uint16_t w;
      if (vt == varBoolean) {
        w = value.AsBoolean() ? 1 : 0;
      } else if (IsNumericVarType(vt)) {
        // A value the word cannot hold is refused, not wrapped to false.
        const int64_t v = value.AsInt64();
        // Range is INT16_MIN to UINT16_MAX, so -1 becomes 0xFFFF, a nonzero word read back as
        // true.
        CheckRange(v, INT16_MIN, UINT16_MAX, dataType);
        w = static_cast<uint16_t>(v);
      } else if (IsTextVarType(vt)) {
        w = value.AsBoolean() ? 1 : 0;
      } else {
        throw Exception(UString(SCannotConvertType));
      }
      // A slot sized one byte (as some field lists size Booleans) gets one byte.
      if (dataSize == 1)
        p[0] = w != 0 ? 1 : 0;
      else
        WriteValue<uint16_t>(p, w);
      return;
    }
    case fdtBytes: {
      const auto& b = ByteArrayOf(value);
      // Fixed bytes must match len exactly; a var-bytes array must fit both len and the slot after
      // its 2-byte length.
      KW_ASSERT(static_cast<int64_t>(b.size()) == len, "Invalid data size");
      std::memcpy(p, b.data(), b.size());
      return;
    }
    case fdtVarBytes: {
      const auto& b = ByteArrayOf(value);
      KW_ASSERT(static_cast<int64_t>(b.size()) <= len && static_cast<int64_t>(b.size()) + 2 <= dataSize,
                "Invalid data size");
      WriteValue<uint16_t>(p, static_cast<uint16_t>(b.size()));
      std::memcpy(p + 2, b.data(), b.size());
      return;
    }
    case fdtHeapVarBytes: {
      const auto& b = ByteArrayOf(value);
      KW_ASSERT(b.size() <= UINT16_MAX, "Invalid data size");
      // A new heap buffer of length prefix plus data replaces the old one, which is disposed only
      // after the copy is done.
      auto* buf = static_cast<uint8_t*>(FStringHeap->NewBuf(static_cast<int32_t>(b.size()) + 2));
      WriteValue<uint16_t>(buf, static_cast<uint16_t>(b.size()));
      std::memcpy(buf + 2, b.data(), b.size());
      FStringHeap->DisposeBuf(ReadValue<void*>(p));
      WriteValue<void*>(p, buf);
      return;
    }
    case fdtBlob:
    case fdtMemo:
    case fdtWideMemo: {
      auto* blob = SlotBlob(p);
      KW_ASSERT(blob != nullptr, "PutDataAsVariant: BLOB slot is nil");
      // A byte array is always stored as bytes; other values become wide text for wide memos and
      // UTF-8 text for the rest.
      if (vt == varByteArray)
        blob->SetAsBytes(value.Bytes());
      else if (dataType == fdtWideMemo)
        blob->SetAsWideString(VarToText(value));
      else
        blob->SetAsAnsiString(Utf16ToUtf8(VarToText(value)));
      return;
    }
    case fdtVariant: {
      auto* obj = ReadValue<TVariantObject*>(p);
      // A slot without an object gets a new one, and its handle is written to the slot; later
      // writes reuse that object.
      if (!obj) {
        obj = new TVariantObject();
        WriteValue<void*>(p, obj->GetGCHandle());
      }
      obj->FValue = value;
      return;
    }
    default: throw Exception(UString(SCannotConvertType));
  }
}

// Empty or Null only sets the null flag and leaves the slot bytes as they are. Any other value is
// written and the flag cleared, even when no slot is found. Either way the field is marked
// changed.
void TData::PutFieldAsVariant(TFieldDesc* field, void* recBuf, const Variant& value, bool isDatabaseValue) {
  if (!value.IsEmptyOrNull()) {
    TFieldSlot slot = FieldSlot(field, recBuf);
    if (slot.Get()) {
      PutDataAsVariant(slot.Get(), field->DataType(), field->FSize, field->FLength, field->FScale, field->HasParent(),
                       value, isDatabaseValue);
    }
    SetNull(field, recBuf, false);
  } else {
    SetNull(field, recBuf, true);
  }
  SetChanged(field, recBuf, true);
}

}  // namespace kw
