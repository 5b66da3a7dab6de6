/*
 * Orders field values for sorting, locating and filtering rows. CompareFields settles nulls and
 * passes the first record's slot to CompareFieldValue, which finds the second record's slot and
 * calls CompareTypedValues. That function dispatches on the key type to numeric, date, text,
 * binary, decimal, timestamp, variant or BLOB comparison, and converts the value to text when the
 * types differ. Text and binary comparisons honour the options: case folding, a prefix key
 * (coPartialKey), or a search for the key inside the value (coPartialCompare), where 0 means found
 * and 1 means not found.
 */
#include "Common/RowStore/MemCompare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Common/Runtime/CRTimeStamp.h"
#include "Common/RowStore/DAConsts.h"
#include "Common/RowStore/MemConvert.h"
#include "Common/RowStore/MemText.h"
#include "Platform/DateUtils.h"
#include "Platform/FormatSettings.h"

namespace kw {

namespace {

template <class T>
int Order(T a, T b) {
  // Only < is used, so for a NaN on either side both tests fail and 0 is returned.
  return a < b ? -1 : (b < a ? 1 : 0);
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// A fixed-size number slot as an 80-bit value, which holds every 64-bit
// integer and double exactly. False for other types.
bool ReadNumber(const uint8_t* p, uint16_t type, long double& v) {
  switch (type) {
    case fdtInt8: v = ReadValue<int8_t>(p); return true;
    case fdtInt16: v = ReadValue<int16_t>(p); return true;
    case fdtInt32: v = ReadValue<int32_t>(p); return true;
    case fdtInt64: v = ReadValue<int64_t>(p); return true;
    case fdtUInt8: v = ReadValue<uint8_t>(p); return true;
    case fdtUInt16: v = ReadValue<uint16_t>(p); return true;
    case fdtUInt32: v = ReadValue<uint32_t>(p); return true;
    case fdtUInt64: v = ReadValue<uint64_t>(p); return true;
    case fdtSingle: v = ReadValue<float>(p); return true;
    case fdtFloat:
    case fdtCurrency: v = ReadValue<double>(p); return true;
    default: return false;
  }
}

}  // namespace

UString SQLTimeStampText(const TSQLTimeStamp& ts) {
  const TFormatSettings& fs = FormatSettings();
  // Short date plus long time; a millisecond part after the decimal separator is added only when
  // Fractions is non-zero.
  UString format = UString(fs.ShortDateFormat) + u" " + fs.LongTimeFormat;
  if (ts.Fractions != 0) format += UString(1, fs.DecimalSeparator) + u"zzz";
  return FormatSQLTimeStamp(format, ts, fs);
}

// ---- string comparisons ----

int TData::CompareAnsiStrings(std::string_view s1, std::string_view s2, TCompareOptions options) {
  // Case folding applies only when coCaseInsensitive is set and coOrdinalCompare is not, and it
  // goes through UTF-16.
  if (!(options & coOrdinalCompare) && (options & coCaseInsensitive))
    return CompareTextOrdinal(Utf8ToUtf16(s1), Utf8ToUtf16(s2), true);
  // UTF-8 byte order is code-point order.
  const int c = s1.compare(s2);
  return Sign(c);
}

int TData::CompareAnsiBuffers(const char* p1, const char* p2, TCompareOptions options) {
  return CompareAnsiStrings(p1, p2, options);
}

int TData::CompareWideStrings(UStringView s1, UStringView s2, TCompareOptions options) {
  return CompareTextOrdinal(s1, s2, !(options & coOrdinalCompare) && (options & coCaseInsensitive));
}

int TData::CompareWidePrefix(UStringView key, UStringView value, TCompareOptions options) {
  // The value is cut to the key's length, so key "ab" and value "abc" compare equal; a value
  // shorter than the key is compared whole.
  return CompareWideStrings(key, value.substr(0, std::min(key.size(), value.size())), options);
}

int TData::CompareAnsiText(std::string_view key, std::string_view value, TCompareOptions options) {
  if (options & coPartialCompare) {
    // Search mode never returns -1: 0 if the key occurs anywhere in the value, otherwise 1.
    if (options & coCaseInsensitive) return FoldAnsi(value).find(FoldAnsi(key)) != std::string::npos ? 0 : 1;
    return value.find(key) != std::string_view::npos ? 0 : 1;
  }
  if (options & coPartialKey) {
    // With an empty key, n is the whole value's length, so only an empty value compares equal.
    const size_t n = key.empty() ? value.size() : key.size();
    // A value shorter than the key cannot match the prefix and counts as greater.
    if (value.size() < n) return 1;
    return CompareAnsiStrings(key, value.substr(0, n), options);
  }
  return CompareAnsiStrings(key, value, options);
}

int TData::CompareWideText(UStringView key, UStringView value, TCompareOptions options) {
  if (options & coPartialCompare) {
    if (options & coCaseInsensitive) return FoldText(value).find(FoldText(key)) != UString::npos ? 0 : 1;
    return value.find(key) != UStringView::npos ? 0 : 1;
  }
  if (options & coPartialKey) {
    if (value.size() < key.size()) return 1;
    return CompareWidePrefix(key, value, options);
  }
  return CompareWideStrings(key, value, options);
}

int TData::CompareBinary(const void* buf1, int64_t len1, const void* buf2, int64_t len2, TCompareOptions options) {
  const auto* a = static_cast<const uint8_t*>(buf1);
  const auto* b = static_cast<const uint8_t*>(buf2);
  if (options & coPartialCompare) {
    if (len1 > len2) return 1;
    // Tries each start from 0 to len2 - len1; an empty key matches at once.
    for (int64_t s = 0; s <= len2 - len1; ++s)
      if (len1 == 0 || std::memcmp(a, b + s, static_cast<size_t>(len1)) == 0) return 0;
    return 1;
  }
  if (options & coPartialKey) {
    if (len2 < len1) return 1;
    // Only the key's len1 bytes are compared against the start of the value.
    return Sign(len1 ? std::memcmp(a, b, static_cast<size_t>(len1)) : 0);
  }
  const int64_t n = std::min(len1, len2);
  const int c = n ? std::memcmp(a, b, static_cast<size_t>(n)) : 0;
  if (c != 0) return Sign(c);
  // With equal common bytes the shorter buffer sorts first, so {1,2} comes before {1,2,3}.
  return Order(len1, len2);
}

int TData::CompareBcd(const TBcd& bcd1, const TBcd& bcd2) {
  // Shifting both values by one away from zero keeps their order; compare exactly.
  return BcdCompare(bcd1, bcd2);
}

int TData::CompareVariants(const Variant& k, const Variant& f, TCompareOptions options) {
  const TVarType kt = k.VarType(), ft = f.VarType();
  if (kt == varByteArray || ft == varByteArray) {
    // A null field value puts the key above it; a null key puts it below a non-null field.
    if (f.IsNull()) return 1;
    if (k.IsNull()) return -1;
    // Arrays of different variant types are ordered by type code alone.
    if (kt != ft) return ft < kt ? 1 : -1;
    const auto& kb = k.Bytes();
    const auto& fb = f.Bytes();
    // The shorter array sorts first regardless of contents, so {9,9} comes before {0,0,0}.
    if (kb.size() != fb.size()) return kb.size() < fb.size() ? -1 : 1;
    return CompareBinary(kb.data(), static_cast<int64_t>(kb.size()), fb.data(), static_cast<int64_t>(fb.size()), 0);
  }
  auto numeric = [](TVarType t) { return (t >= 2 && t <= 6) || (t >= 14 && t <= 20); };
  // Mixed types that are not both numeric compare as text when either side is text, otherwise by
  // type code.
  if (kt != ft && (!numeric(kt) || !numeric(ft))) {
    const bool ks = IsTextVarType(kt), fs = IsTextVarType(ft);
    if (!ks && !fs) return ft < kt ? 1 : -1;
    return CompareAnsiText(Utf16ToUtf8(VarToText(k)), Utf16ToUtf8(VarToText(f)), options);
  }
  // An empty or null value on either side counts as equal.
  if (k.IsEmptyOrNull() || f.IsEmptyOrNull()) return 0;
  if (IsTextVarType(kt)) return CompareWideStrings(k.AsString(), f.AsString(), coOrdinalCompare);
  if (kt == varBoolean) return Order(k.AsBoolean() ? 1 : 0, f.AsBoolean() ? 1 : 0);
  if (kt == varUInt64 && ft == varUInt64) return Order(k.AsUInt64(), f.AsUInt64());
  // Ordinals compare as int64 unless one side is UInt64; a mixed UInt64 pair falls through to the
  // double comparison.
  if (k.IsOrdinal() && f.IsOrdinal() && kt != varUInt64 && ft != varUInt64) return Order(k.AsInt64(), f.AsInt64());
  // Decimals and timestamps order by value (their texts would put 10 before 9).
  if (kt == varFMTBcd) return CompareBcd(VarToFmtBcd(k), VarToFmtBcd(f));
  if (kt == varSQLTimeStamp) return CompareSQLTimeStamp(VarToSQLTimeStamp(k), VarToSQLTimeStamp(f));
  if (kt == varSQLTimeStampOffset)
    return Sign(CompareSQLTimeStampOffset(VarToSQLTimeStampOffset(k), VarToSQLTimeStampOffset(f)));
  if (k.IsCustom()) return CompareWideStrings(VarToText(k), VarToText(f), coOrdinalCompare);
  return Order(k.AsDouble(), f.AsDouble());
}

// ---- typed comparison ----

AnsiString TData::FieldValueAsAnsi(const void* value, uint16_t type, int32_t length, bool trim) {
  return Utf16ToUtf8(FieldValueAsWide(value, type, length, trim));
}

UString TData::FieldValueAsWide(const void* value, uint16_t type, int32_t length, bool trim) {
  const auto* p = static_cast<const uint8_t*>(value);
  switch (type) {
    case fdtString:
    case fdtHeapString:
    case fdtWideString:
    case fdtHeapWideString:
    case fdtGuid: {
      Variant v;
      GetDataAsVariant(value, type, 0, length, false, false, v, false);
      UString s = v.AsString();
      // Blank trimming never applies to a GUID.
      if (trim && type != fdtGuid) s = UString(TrimRightBlanks(UStringView(s)));
      return s;
    }
    case fdtInt8: return IntToStr(ReadValue<int8_t>(p));
    case fdtInt16: return IntToStr(ReadValue<int16_t>(p));
    case fdtInt32: return IntToStr(ReadValue<int32_t>(p));
    case fdtInt64: return IntToStr(ReadValue<int64_t>(p));
    case fdtUInt8: return IntToStr(ReadValue<uint8_t>(p));
    case fdtUInt16: return IntToStr(ReadValue<uint16_t>(p));
    case fdtUInt32: return IntToStr(ReadValue<uint32_t>(p));
    case fdtUInt64: return Utf8ToUtf16(std::to_string(ReadValue<uint64_t>(p)));
    case fdtSingle: return FloatToStr(ReadValue<float>(p));
    case fdtFloat:
    case fdtCurrency: return FloatToStr(ReadValue<double>(p));
    case fdtBCD: return CurrencyToStr(ReadValue<int64_t>(p));
    case fdtFMTBCD: return BcdToStr(ReadValue<TBcd>(p));
    // Keeps whole days only.
    case fdtDate: return DateTimeToStrIso(std::trunc(ReadValue<double>(p)));
    case fdtTime: {
      const double d = ReadValue<double>(p);
      // The day fraction, made positive by fabs, is put on day 1 so the formatter prints a date
      // and time, and the text after the first space is kept; 0.5 becomes 1.5.
      UString s = DateTimeToStrIso(1.0 + std::fabs(d - std::trunc(d)));
      const size_t sp = s.find(u' ');
      return sp == UString::npos ? UString(u"00:00:00") : s.substr(sp + 1);
    }
    case fdtDateTime: return DateTimeToStrIso(ReadValue<double>(p));
    case fdtSQLTimeStamp: return SQLTimeStampText(ReadValue<TSQLTimeStamp>(p));
    case fdtVariant: {
      auto* obj = ReadValue<TVariantObject*>(p);
      return obj ? VarToText(obj->FValue) : UString();
    }
    default:
      if (IsBlobDataType(type)) {
        // A value kept in the string heap is copied into a BLOB object to read its text.
        if (BlobsInHeapOf(type)) return CopyHeapBlob(p, type == fdtWideMemo)->GetAsWideString();
        auto* blob = SlotBlob(p);
        return blob ? blob->GetAsWideString() : UString();
      }
      // Any other type has no text form and throws.
      throw Exception(UString(SCannotConvertType));
  }
}

int TData::CompareTypedValues(const void* value1, uint16_t type1, const void* value2, uint16_t type2, int32_t length,
                              bool hasParent, bool fixed, TCompareOptions options) {
  const auto* a = static_cast<const uint8_t*>(value1);
  const auto* b = static_cast<const uint8_t*>(value2);
  // Fixed and variable-length fields follow separate trim settings.
  const bool trim = fixed ? FTrimFixedChar : FTrimVarChar;
  const bool textField = type2 >= fdtString && type2 <= fdtHeapWideString;
  auto ansiKeyCompare = [&](std::string key) {
    if (textField && trim) key = std::string(TrimRightBlanks(std::string_view(key)));
    TCompareOptions o = options;
    // Decimal and GUID values compare case-insensitively against the key text.
    if (type2 == fdtBCD || type2 == fdtFMTBCD || type2 == fdtGuid) o |= coCaseInsensitive;
    return CompareAnsiText(key, FieldValueAsAnsi(value2, type2, length, trim), o);
  };
  // A number against a number slot of another width: by value, reading
  // each slot as what it holds (never past the smaller one).
  if (type1 != type2) {
    long double x, y;
    // For example, an int16 slot holding -1 against a uint32 slot holding 5 gives -1 without
    // reading past either slot.
    if (ReadNumber(a, type1, x) && ReadNumber(b, type2, y)) return Order(x, y);
  }
  switch (type1) {
    case fdtString:
    case fdtHeapString:
    case fdtGuid: {
      const char* k = type1 == fdtHeapString ? ReadValue<const char*>(a) : reinterpret_cast<const char*>(a);
      if (!k) k = "";
      const bool partial = options & (coPartialKey | coPartialCompare);
      // Raw buffers are compared directly only for two ANSI strings with no partial option and no
      // trimming of a fixed field; every other case goes through the value's text.
      if ((type2 == fdtString || type2 == fdtHeapString) && !partial && !(type2 == fdtString && trim)) {
        const char* v = type2 == fdtHeapString ? ReadValue<const char*>(b) : reinterpret_cast<const char*>(b);
        return CompareAnsiBuffers(k, v ? v : "", options);
      }
      return ansiKeyCompare(k);
    }
    case fdtWideString:
    case fdtHeapWideString: {
      // A GUID value cannot be compared against a wide-string key.
      if (type2 == fdtGuid) throw Exception(UString(SCannotConvertType));
      Variant kv;
      GetDataAsVariant(value1, type1, 0, 0, hasParent, false, kv, false);
      UString key = kv.AsString();
      if (textField && trim) key = UString(TrimRightBlanks(UStringView(key)));
      TCompareOptions o = options;
      if (type2 == fdtBCD || type2 == fdtFMTBCD) o |= coCaseInsensitive;
      return CompareWideText(key, FieldValueAsWide(value2, type2, length, trim), o);
    }
    case fdtInt8: return Order(ReadValue<int8_t>(a), ReadValue<int8_t>(b));
    case fdtInt16: return Order(ReadValue<int16_t>(a), ReadValue<int16_t>(b));
    case fdtInt32: return Order(ReadValue<int32_t>(a), ReadValue<int32_t>(b));
    case fdtInt64: return Order(ReadValue<int64_t>(a), ReadValue<int64_t>(b));
    case fdtUInt8: return Order(ReadValue<uint8_t>(a), ReadValue<uint8_t>(b));
    case fdtUInt16: return Order(ReadValue<uint16_t>(a), ReadValue<uint16_t>(b));
    case fdtUInt32: return Order(ReadValue<uint32_t>(a), ReadValue<uint32_t>(b));
    case fdtUInt64: return Order(ReadValue<uint64_t>(a), ReadValue<uint64_t>(b));
    case fdtSingle: return Order(ReadValue<float>(a), ReadValue<float>(b));
    case fdtFloat:
    case fdtCurrency:
    case fdtDate:
    case fdtTime:
    case fdtDateTime: {
      const double x = ReadValue<double>(a);
      const bool dates = type1 >= fdtDate || (type2 >= fdtDate && type2 <= fdtDateTime);
      double y;
      long double n;
      // A number slot on the value side is read at its own width. Date slots go through
      // GetDateFromBuf, and dates within DateTimeTolerance count as equal.
      if (ReadNumber(b, type2, n))
        y = static_cast<double>(n);  // a number slot of any width
      else if (dates)
        GetDateFromBuf(b, &y, hasParent, dfDateTime);
      else
        y = ReadValue<double>(b);
      if (dates && std::fabs(x - y) <= DateTimeTolerance) return 0;
      return Order(x, y);
    }
    // BCD slots are compared here as their stored 64-bit integers.
    case fdtBCD: return Order(ReadValue<int64_t>(a), ReadValue<int64_t>(b));
    case fdtFMTBCD: return CompareBcd(ReadValue<TBcd>(a), ReadValue<TBcd>(b));
    case fdtSQLTimeStamp: return CompareSQLTimeStamp(ReadValue<TSQLTimeStamp>(a), ReadValue<TSQLTimeStamp>(b));
    case fdtSQLTimeStampOffset:
      return Sign(CompareSQLTimeStampOffset(ReadValue<TSQLTimeStampOffset>(a), ReadValue<TSQLTimeStampOffset>(b)));
    // Any non-zero 16-bit value is true, and false sorts before true.
    case fdtBoolean: return Order(ReadValue<uint16_t>(a) != 0 ? 1 : 0, ReadValue<uint16_t>(b) != 0 ? 1 : 0);
    case fdtBytes: return CompareBinary(a, length, b, length, options);
    case fdtVarBytes: {
      // Variable bytes start with a 16-bit length, followed by the data at offset 2.
      const uint16_t n1 = ReadValue<uint16_t>(a);
      switch (type2) {
        case fdtBytes: return CompareBinary(a + 2, n1, b, length, options);
        case fdtVarBytes: return CompareBinary(a + 2, n1, b + 2, ReadValue<uint16_t>(b), options);
        case fdtHeapVarBytes: {
          const auto* h = ReadValue<const uint8_t*>(b);
          return h ? CompareBinary(a + 2, n1, h + 2, ReadValue<uint16_t>(h), options)
                   : CompareBinary(a + 2, n1, nullptr, 0, options);
        }
        // Other value types against variable bytes compare as equal.
        default: return 0;
      }
    }
    case fdtHeapVarBytes: {
      const auto* h1 = ReadValue<const uint8_t*>(a);
      const auto* h2 = ReadValue<const uint8_t*>(b);
      // A null heap pointer stands for an empty byte string.
      const uint16_t n1 = h1 ? ReadValue<uint16_t>(h1) : 0, n2 = h2 ? ReadValue<uint16_t>(h2) : 0;
      return CompareBinary(h1 ? h1 + 2 : nullptr, n1, h2 ? h2 + 2 : nullptr, n2, options);
    }
    case fdtVariant: {
      auto* o1 = ReadValue<TVariantObject*>(a);
      auto* o2 = ReadValue<TVariantObject*>(b);
      return CompareVariants(o1 ? o1->FValue : Variant(), o2 ? o2->FValue : Variant(), options);
    }
    default:
      if (IsBlobDataType(type1)) {
        // A value kept in the string heap compares as an object holding it.
        const TSharedRef<TBlob> copy =
            BlobsInHeapOf(type1) ? CopyHeapBlob(a, type1 == fdtWideMemo) : TSharedRef<TBlob>();
        // The heap copy stays alive in copy until this function returns.
        auto* blob = copy.Get() ? copy.Get() : SlotBlob(a);
        KW_ASSERT(blob != nullptr, "CompareTypedValues: BLOB key is nil");
        const int64_t size = GetBlobSize(blob, false, false);
        std::string key(static_cast<size_t>(size), '\0');
        // The key is cut to the number of bytes actually read.
        if (size) key.resize(static_cast<size_t>(ReadBlob(blob, 0, 0, key.data(), false, false)));
        return ansiKeyCompare(std::move(key));
      }
      KW_FAIL("CompareTypedValues: no rule for data type " + std::to_string(type1));
  }
}

int TData::CompareFieldValue(const void* valuePtr, uint16_t valueType, TFieldDesc* field, void* recBuf,
                             TCompareOptions options, bool mapped) {
  uint16_t type = field->DataType();
  int32_t len = field->FLength;
  bool parent = field->HasParent(), fixed = field->FFixed, blank = false;
  // In mapped mode MappedSlot may adjust the type, length, parent and fixed flags used for the
  // comparison.
  TFieldSlot slot = mapped ? MappedSlot(recBuf, field, type, len, parent, fixed, blank) : FieldSlot(field, recBuf);
  return CompareTypedValues(valuePtr, valueType, slot.Get(), type, len, parent, fixed, options);
}

int TData::CompareFields(void* recBuf1, void* recBuf2, TFieldDesc* field, TCompareOptions options, bool mapped) {
  uint16_t type1 = field->DataType();
  int32_t len;
  bool parent = field->HasParent(), fixed, null1 = false;
  // In mapped mode the first record's null flag comes from MappedSlot instead.
  if (!mapped) null1 = GetNull(field, recBuf1);
  TFieldSlot slot1 = mapped ? MappedSlot(recBuf1, field, type1, len, parent, fixed, null1) : FieldSlot(field, recBuf1);
  const bool null2 = GetNull(field, recBuf2);
  const bool invert = options & coInvertNullOrder;
  // Two nulls are equal. A null sorts first unless coInvertNullOrder puts it last.
  if (null1 && null2) return 0;
  if (null1) return invert ? 1 : -1;
  if (null2) return invert ? -1 : 1;
  return CompareFieldValue(slot1.Get(), type1, field, recBuf2, options, mapped);
}

}  // namespace kw
