/*
 * A tagged value: FType names the kind and FValue holds one of a few storage forms shared among
 * kinds. Narrower integers widen to int64_t, Single, Double and Date keep a double, Currency an
 * int64_t scaled by 10000, custom kinds a copy of their bytes. The As... conversions switch on
 * FType, route integer targets through ToInt64Checked's range check, and throw through CastError
 * or EVariantOverflowError when a value cannot be represented.
 */
#include "Platform/Variant.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "Platform/FormatSettings.h"

namespace kw {

Variant Variant::Null() {
  Variant v;
  v.FType = varNull;
  return v;
}
Variant::Variant(bool v) : FType(varBoolean), FValue(v) {}
// Every narrower integer widens to int64_t, so the ordinal kinds read one storage form; FType
// alone keeps the declared width.
Variant::Variant(int8_t v) : FType(varShortInt), FValue(int64_t{v}) {}
Variant::Variant(uint8_t v) : FType(varByte), FValue(int64_t{v}) {}
Variant::Variant(int16_t v) : FType(varSmallint), FValue(int64_t{v}) {}
Variant::Variant(uint16_t v) : FType(varWord), FValue(int64_t{v}) {}
Variant::Variant(int32_t v) : FType(varInteger), FValue(int64_t{v}) {}
Variant::Variant(uint32_t v) : FType(varLongWord), FValue(int64_t{v}) {}
Variant::Variant(int64_t v) : FType(varInt64), FValue(v) {}
Variant::Variant(uint64_t v) : FType(varUInt64), FValue(v) {}
Variant::Variant(float v) : FType(varSingle), FValue(double{v}) {}
Variant::Variant(double v) : FType(varDouble), FValue(v) {}
Variant::Variant(const char16_t* v) : FType(varUString), FValue(UString(v)) {}
Variant::Variant(UString v) : FType(varUString), FValue(std::move(v)) {}

Variant Variant::FromAnsi(AnsiString v) {
  Variant r;
  r.FType = varString;
  r.FValue = std::move(v);
  return r;
}
Variant Variant::FromDate(double dateTime) {
  // Built as a Double, then retagged: Date shares the double storage.
  Variant r(dateTime);
  r.FType = varDate;
  return r;
}
Variant Variant::FromCurrency(int64_t scaled) {
  // scaled is the amount times 10000: 12.5 is passed as 125000.
  Variant r(scaled);
  r.FType = varCurrency;
  return r;
}
Variant Variant::FromBytes(std::vector<uint8_t> bytes) {
  Variant r;
  r.FType = varByteArray;
  r.FValue = std::move(bytes);
  return r;
}
Variant Variant::FromArray(std::vector<Variant> items) {
  Variant r;
  r.FType = varVariantArray;
  r.FValue = std::move(items);
  return r;
}
Variant Variant::FromObject(void* object) {
  Variant r;
  r.FType = varObject;
  r.FValue = object;
  return r;
}
// Kept as void*, like varObject, so AsObject serves both kinds.
Variant Variant::FromByRef(TObject* object) {
  Variant r;
  r.FType = varByRef;
  r.FValue = static_cast<void*>(object);
  return r;
}
Variant Variant::FromCustom(TVarType code, const void* record, size_t size) {
  Variant r;
  r.FType = code;
  const auto* p = static_cast<const uint8_t*>(record);
  // The record's bytes are copied; the variant keeps no pointer to the record.
  r.FValue = std::vector<uint8_t>(p, p + size);
  return r;
}

// varBoolean and varUInt64 count here but store bool and uint64_t; every caller below takes both
// in its own case before reaching IsOrdinal, whose get<int64_t> would not hold for them.
bool Variant::IsOrdinal() const noexcept {
  switch (FType) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
    case varBoolean: return true;
    default: return false;
  }
}

// Names used in the cast and overflow messages; varLongWord shows as Cardinal.
UString Variant::TypeName(TVarType t) {
  switch (t) {
    case varEmpty: return u"Empty";
    case varNull: return u"Null";
    case varSmallint: return u"Smallint";
    case varInteger: return u"Integer";
    case varSingle: return u"Single";
    case varDouble: return u"Double";
    case varCurrency: return u"Currency";
    case varDate: return u"Date";
    case varOleStr: return u"OleStr";
    case varBoolean: return u"Boolean";
    case varShortInt: return u"ShortInt";
    case varByte: return u"Byte";
    case varWord: return u"Word";
    case varLongWord: return u"Cardinal";
    case varInt64: return u"Int64";
    case varUInt64: return u"UInt64";
    case varObject: return u"Object";
    case varString: return u"String";
    case varUString: return u"UnicodeString";
    case varByteArray: return u"Array Byte";
    case varVariantArray: return u"Array Variant";
    case varByRef: return u"ByRef";
    case varSQLTimeStamp: return u"SQLTimeStamp";
    case varSQLTimeStampOffset: return u"SQLTimeStampOffset";
    case varFMTBcd: return u"FMTBcd";
    default: return u"Unknown";
  }
}

// Always throws, so the conversions below need no return after calling it.
void Variant::CastError(TVarType target) const {
  throw EVariantTypeCastError(u"Could not convert variant of type (" + TypeName(FType) + u") into type (" +
                              TypeName(target) + u")");
}

// Accepts blanks and tabs around the number and one leading "+", which from_chars itself refuses;
// anything left over fails: " 12 " parses, "12x" does not.
static bool ParseInt64(std::string_view s, int64_t& out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// The same trimming; the double form of from_chars also reads forms such as "1e3", "inf" and
// "nan".
static bool ParseDouble(std::string_view s, double& out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Reads any kind as an int64_t and checks it against [lo, hi], naming target in errors; AsInteger,
// AsInt64 and AsUInt64 pass their own ranges.
int64_t Variant::ToInt64Checked(int64_t lo, int64_t hi, TVarType target) const {
  int64_t v = 0;
  switch (FType) {
    case varEmpty: return 0;
    case varNull: CastError(target);
    // True is -1, as AsDouble also gives.
    case varBoolean: v = std::get<bool>(FValue) ? -1 : 0; break;
    case varUInt64: {
      uint64_t u = std::get<uint64_t>(FValue);
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw EVariantOverflowError(u"Arithmetic overflow converting variant of type (UInt64) into type (" +
                                    TypeName(target) + u")");
      v = static_cast<int64_t>(u);
      break;
    }
    case varCurrency: {
      // Banker's rounding of the scaled value, as the run-time rounds.
      int64_t c = std::get<int64_t>(FValue);
      // Division truncates toward zero, so r keeps the sign of c: 2.5 (25000) gives q 2, r 5000
      // and stays 2; 3.5 gives 4; -2.5 (-25000) gives q -2, r -5000 and stays -2.
      int64_t q = c / 10000, r = c % 10000;
      if (r > 5000 || (r == 5000 && (q & 1))) ++q;
      if (r < -5000 || (r == -5000 && (q & 1))) --q;
      v = q;
      break;
    }
    case varSingle:
    case varDouble:
    case varDate: {
      double d = std::get<double>(FValue);
      // 2^63 itself is out of range while -2^63 fits, hence >= on one side and < on the other.
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
        throw EVariantOverflowError(u"Arithmetic overflow converting variant of type (" + TypeName(FType) +
                                    u") into type (" + TypeName(target) + u")");
      // nearbyint rounds in the current rounding mode, half to even by default: 2.5 gives 2.
      v = static_cast<int64_t>(std::nearbyint(d));
      break;
    }
    case varString:
    case varUString:
    case varOleStr: {
      std::string s = FType == varString ? std::get<AnsiString>(FValue) : Utf16ToUtf8(std::get<UString>(FValue));
      // Integer text first; "2.5" falls to the double path and rounds as a Double does, and an
      // overflow there names Double, not the string's kind.
      if (!ParseInt64(s, v)) {
        double d;
        if (!ParseDouble(s, d)) CastError(target);
        Variant tmp(d);
        return tmp.ToInt64Checked(lo, hi, target);
      }
      break;
    }
    default:
      if (IsOrdinal()) {
        v = std::get<int64_t>(FValue);
        break;
      }
      // Pointers, arrays, bytes and custom kinds cannot become integers.
      CastError(target);
  }
  // The range check comes after the conversion: a Boolean true (-1) fails AsUInt64, whose lo is 0.
  if (v < lo || v > hi)
    throw EVariantOverflowError(u"Arithmetic overflow converting variant of type (" + TypeName(FType) +
                                u") into type (" + TypeName(target) + u")");
  return v;
}

bool Variant::AsBoolean() const {
  switch (FType) {
    case varEmpty: return false;
    case varBoolean: return std::get<bool>(FValue);
    case varString:
    case varUString:
    case varOleStr: {
      UString s = AsString();
      UString u;
      // ASCII upper-casing only, so "true" and "True" both match; other text is tried as a number,
      // "0" giving false.
      for (char16_t c : s) u.push_back(c >= u'a' && c <= u'z' ? c - 32 : c);
      if (u == u"TRUE") return true;
      if (u == u"FALSE") return false;
      double d;
      if (ParseDouble(Utf16ToUtf8(s), d)) return d != 0;
      CastError(varBoolean);
    }
    case varSingle:
    case varDouble:
    case varDate: return std::get<double>(FValue) != 0;
    case varCurrency: return std::get<int64_t>(FValue) != 0;
    case varUInt64: return std::get<uint64_t>(FValue) != 0;
    default:
      if (IsOrdinal()) return std::get<int64_t>(FValue) != 0;
      CastError(varBoolean);
  }
}

// The value is already checked against the int32 limits, so the cast never truncates.
int32_t Variant::AsInteger() const {
  return static_cast<int32_t>(
      ToInt64Checked(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), varInteger));
}

int64_t Variant::AsInt64() const {
  return ToInt64Checked(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), varInt64);
}

uint64_t Variant::AsUInt64() const {
  // UInt64 values above the int64_t maximum return directly; every other kind goes through the
  // range [0, INT64_MAX], so "-1" or a negative double fails.
  if (FType == varUInt64) return std::get<uint64_t>(FValue);
  return static_cast<uint64_t>(ToInt64Checked(0, std::numeric_limits<int64_t>::max(), varUInt64));
}

double Variant::AsDouble() const {
  switch (FType) {
    case varEmpty: return 0;
    case varSingle:
    case varDouble:
    case varDate: return std::get<double>(FValue);
    case varCurrency: return static_cast<double>(std::get<int64_t>(FValue)) / 10000.0;
    case varBoolean: return std::get<bool>(FValue) ? -1 : 0;
    case varUInt64: return static_cast<double>(std::get<uint64_t>(FValue));
    case varString:
    case varUString:
    case varOleStr: {
      double d;
      std::string s = FType == varString ? std::get<AnsiString>(FValue) : Utf16ToUtf8(std::get<UString>(FValue));
      if (!ParseDouble(s, d)) CastError(varDouble);
      return d;
    }
    default:
      if (IsOrdinal()) return static_cast<double>(std::get<int64_t>(FValue));
      CastError(varDouble);
  }
}

// Strings parse as ISO date-time text, not as numbers; other kinds fall to AsDouble, so the
// integer 1 gives 1.0.
double Variant::AsDateTime() const {
  switch (FType) {
    case varDate:
    case varDouble:
    case varSingle: return std::get<double>(FValue);
    case varString:
    case varUString:
    case varOleStr: {
      double d;
      if (TryStrToDateTimeIso(AsString(), d)) return d;
      CastError(varDate);
    }
    default: return AsDouble();
  }
}

int64_t Variant::AsCurrency() const {
  if (FType == varCurrency) return std::get<int64_t>(FValue);
  const double d = AsDouble();
  // The limit is INT64_MAX / 10000 in whole units, so the scaled result cannot overflow.
  if (!std::isfinite(d) || std::fabs(d) >= 922337203685477.5808)
    throw EVariantOverflowError(u"Arithmetic overflow converting variant of type (" + TypeName(FType) +
                                u") into type (Currency)");
  // The whole units and the fraction apart: the amount times 10000 in one
  // double would lose the low digits of amounts above 2^53 / 10000.
  const double whole = std::trunc(d);
  // 12.34567: whole 12 gives 120000, the fraction 0.34567 gives 3457 after rounding, 123457 in
  // all.
  return static_cast<int64_t>(whole) * 10000 + static_cast<int64_t>(std::nearbyint((d - whole) * 10000.0));
}

UString Variant::AsString() const {
  switch (FType) {
    case varEmpty: return UString();
    case varUString:
    case varOleStr: return std::get<UString>(FValue);
    case varString: return Utf8ToUtf16(std::get<AnsiString>(FValue));
    case varBoolean: return std::get<bool>(FValue) ? u"True" : u"False";
    case varSingle:
    case varDouble: return FloatToStr(std::get<double>(FValue));
    case varDate: return DateTimeToStrIso(std::get<double>(FValue));
    case varCurrency: return CurrencyToStr(std::get<int64_t>(FValue));
    // UInt64 apart: its value would not fit the int64_t read of the ordinal branch.
    case varUInt64: return Utf8ToUtf16(std::to_string(std::get<uint64_t>(FValue)));
    default:
      if (IsOrdinal()) return Utf8ToUtf16(std::to_string(std::get<int64_t>(FValue)));
      CastError(varUString);
  }
}

// varString returns its bytes untouched; other kinds go through AsString and are encoded as UTF-8.
AnsiString Variant::AsAnsiString() const {
  if (FType == varString) return std::get<AnsiString>(FValue);
  return Utf16ToUtf8(AsString());
}

// Strings give their UTF-8 bytes; numbers and dates cannot become bytes.
std::vector<uint8_t> Variant::AsBytes() const {
  switch (FType) {
    case varEmpty: return {};
    case varByteArray: return std::get<std::vector<uint8_t>>(FValue);
    case varString: {
      const auto& s = std::get<AnsiString>(FValue);
      return std::vector<uint8_t>(s.begin(), s.end());
    }
    case varUString:
    case varOleStr: {
      std::string s = Utf16ToUtf8(std::get<UString>(FValue));
      return std::vector<uint8_t>(s.begin(), s.end());
    }
    default: CastError(varByteArray);
  }
}

// The stored pointer for both object kinds; Empty and Null give nullptr, anything else throws.
void* Variant::AsObject() const {
  if (FType == varObject || FType == varByRef) return std::get<void*>(FValue);
  if (FType == varEmpty || FType == varNull) return nullptr;
  CastError(varObject);
}

// Only varByRef yields a TObject*: the void* of a varObject is refused.
TObject* Variant::AsObjectRef() const {
  if (FType == varByRef) return static_cast<TObject*>(std::get<void*>(FValue));
  if (FType == varEmpty || FType == varNull) return nullptr;
  CastError(varByRef);
}

const std::vector<uint8_t>& Variant::CustomData() const {
  if (!IsCustom()) CastError(FType);
  return std::get<std::vector<uint8_t>>(FValue);
}

const std::vector<Variant>& Variant::Items() const {
  if (FType != varVariantArray) CastError(varVariantArray);
  return std::get<std::vector<Variant>>(FValue);
}
// The mutable overloads let callers edit the array or the bytes in place, after the same kind
// check.
std::vector<Variant>& Variant::Items() {
  if (FType != varVariantArray) CastError(varVariantArray);
  return std::get<std::vector<Variant>>(FValue);
}
const std::vector<uint8_t>& Variant::Bytes() const {
  if (FType != varByteArray) CastError(varByteArray);
  return std::get<std::vector<uint8_t>>(FValue);
}
std::vector<uint8_t>& Variant::Bytes() {
  if (FType != varByteArray) CastError(varByteArray);
  return std::get<std::vector<uint8_t>>(FValue);
}

// Accessors by reference: no conversion, the exact kind or a cast error; OleStr shares the UString
// storage.
const UString& Variant::WideText() const {
  if (FType != varUString && FType != varOleStr) CastError(varUString);
  return std::get<UString>(FValue);
}
const AnsiString& Variant::AnsiText() const {
  if (FType != varString) CastError(varString);
  return std::get<AnsiString>(FValue);
}

// Same kind and same storage: Integer 1 and Int64 1 differ, and no conversion is tried.
bool Variant::operator==(const Variant& other) const { return FType == other.FType && FValue == other.FValue; }

}  // namespace kw
