/*
 * Checks the values a caller binds to command parameters through the DBXWritableRow setters
 * against each parameter's described framework type, and converts them. FittingSetterList decides
 * which setters fit a type. FittingSetters turns that list into a bitmask of SetterBit values, and
 * RaiseSetterMismatch turns it into a message that names the setters to use. The TDbxValue text
 * readers, IntegerValue, FloatValue and MoneyUnits then read the bound bytes as text, integers,
 * floating-point values or money units. Ill-formed text raises EConvertError and out-of-range
 * values raise ERangeError; neither is sent on changed.
 */
#include "Dbx/Common/DbxParamFit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "Dbx/Common/DbxCursor.h"
#include "Platform/FMTBcd.h"
#include "Platform/FormatSettings.h"
#include "Platform/UnicodeText.h"
#include "Platform/Variant.h"

namespace kw {

namespace {

using S = TDbxSetter;

// The setters that fit a described framework type, the type's own first;
// none for the types no value is bound to (cursors, objects, variants) and
// for numbers without a type.
std::span<const TDbxSetter> FittingSetterList(int32_t dbxType, int32_t subType) {
  // Each list starts with the type's own setter, and RaiseSetterMismatch suggests the setters in
  // this order.
  static constexpr TDbxSetter kText[] = {S::String, S::WideString};
  static constexpr TDbxSetter kWideText[] = {S::WideString, S::String};
  static constexpr TDbxSetter kMemo[] = {S::String, S::WideString, S::Bytes};
  static constexpr TDbxSetter kWideMemo[] = {S::WideString, S::String, S::Bytes};
  static constexpr TDbxSetter kBytes[] = {S::Bytes};
  // Booleans and integers take each other's setters, and floating-point types also take integer
  // setters, which FloatValue checks for an exact form.
  static constexpr TDbxSetter kBoolean[] = {S::Boolean, S::Int8, S::UInt8, S::Int16, S::Int32, S::Int64};
  static constexpr TDbxSetter kInteger[] = {S::Int8, S::UInt8, S::Int16, S::Int32, S::Int64, S::Boolean};
  static constexpr TDbxSetter kFloat[] = {S::Double, S::Single, S::Bcd,   S::Int8,
                                          S::UInt8,  S::Int16,  S::Int32, S::Int64};
  // A money value as a 64-bit count of 1/10000 units (as an output money
  // value is read), or as a floating-point amount.
  static constexpr TDbxSetter kMoney[] = {S::Int64, S::Double, S::Single};
  static constexpr TDbxSetter kBcd[] = {S::Bcd};
  static constexpr TDbxSetter kDate[] = {S::Date, S::Int32};
  static constexpr TDbxSetter kTime[] = {S::Time, S::Int32};
  static constexpr TDbxSetter kDateTime[] = {S::Double};
  static constexpr TDbxSetter kTimeStamp[] = {S::TimeStamp, S::TimeStampOffset};
  switch (dbxType) {
    case DBXTypeString:
      // A narrow string described with the wide subtype prefers the wide setter, and the narrow
      // one still fits.
      if (subType == DBXSubTypeWide) return kWideText;
      return kText;
    case DBXTypeWideString: return kWideText;
    // A blob's subtype picks a text list for memos (text setters first, then raw bytes) or bytes
    // alone.
    case DBXTypeBlob:
      if (subType == DBXSubTypeMemo) return kMemo;
      if (subType == DBXSubTypeWide) return kWideMemo;
      return kBytes;
    case DBXTypeBytes:
    case DBXTypeVarBytes: return kBytes;
    case DBXTypeBoolean: return kBoolean;
    case DBXTypeInt8:
    case DBXTypeUInt8:
    case DBXTypeInt16:
    case DBXTypeUInt16:
    case DBXTypeInt32:
    case DBXTypeUInt32:
    case DBXTypeInt64: return kInteger;
    case DBXTypeDouble:
      if (subType == DBXSubTypeMoney) return kMoney;
      return kFloat;
    case DBXTypeSingle: return kFloat;
    case DBXTypeBcd:
    case DBXTypeFmtBcd: return kBcd;
    case DBXTypeDate: return kDate;
    case DBXTypeTime: return kTime;
    case DBXTypeDateTime: return kDateTime;
    case DBXTypeTimeStamp: return kTimeStamp;
    // Any other code, cursors, objects and variants among them, gets an empty list: FittingSetters
    // yields 0 for it, and RaiseSetterMismatch says only SetNull fits.
    default: return {};
  }
}

const char16_t* SetterName(TDbxSetter s) {
  // Indexed by the setter's enum value, so the names must keep the enum's order; the assert below
  // checks only that the count reaches TimeStampOffset.
  static constexpr const char16_t* kNames[] = {
      u"DBXWritableRow_SetNull",      u"DBXWritableRow_SetString",         u"DBXWritableRow_SetWideString",
      u"DBXWritableRow_SetBytes",     u"DBXWritableRow_SetBoolean",        u"DBXWritableRow_SetUInt8",
      u"DBXWritableRow_SetInt8",      u"DBXWritableRow_SetInt16",          u"DBXWritableRow_SetInt32",
      u"DBXWritableRow_SetInt64",     u"DBXWritableRow_SetSingle",         u"DBXWritableRow_SetDouble",
      u"DBXWritableRow_SetTime",      u"DBXWritableRow_SetDate",           u"DBXWritableRow_SetBcd",
      u"DBXWritableRow_SetTimeStamp", u"DBXWritableRow_SetTimeStampOffset"};
  static_assert(std::size(kNames) == static_cast<size_t>(S::TimeStampOffset) + 1);
  return kNames[static_cast<size_t>(s)];
}

[[noreturn, gnu::cold]] void RaiseIllFormedText(TDbxSetter setter, const char16_t* form) {
  // For example, the Bytes setter with form UTF-16 gives "The bytes given to
  // DBXWritableRow_SetBytes are not valid UTF-16".
  throw EConvertError(UString(setter == S::Bytes ? u"The bytes given to " : u"The text given to ") +
                      SetterName(setter) + (setter == S::Bytes ? u" are not valid " : u" is not valid ") + form);
}

[[noreturn]] void RaiseMoneyRange(const UString& amount) {
  throw ERangeError(u"Value " + amount + u" is outside the money range -922337203685477.5808 to 922337203685477.5807");
}

// A money value (a 64-bit count of 1/10000 units) of a floating-point
// amount: the digits of its shortest text (as a float for SetSingle) cut
// after the fourth place (the server rounds a money text to cents by its
// third place alone, so half a cent must stay half a cent).
template <typename F>
int64_t MoneyValue(F amount) {
  // The range test uses Variant's currency conversion, and its overflow is reported as a money
  // range error that quotes the amount's text.
  try {
    (void)Variant(double(amount)).AsCurrency();
  } catch (const EVariantOverflowError&) {
    RaiseMoneyRange(FloatToStr(amount));
  }
  // Amounts under a ten-thousandth are 0 units, and the bound on the text's length stated below
  // holds only from 0.0001 on.
  if (std::fabs(amount) < F(0.0001)) return 0;
  // In range and from 0.0001 on, the shortest text has at most 17 digits
  // and three zeros after the point before them.
  char text[32];
  const auto [end, ec] = std::to_chars(text, std::end(text), std::fabs(amount), std::chars_format::fixed);
  KW_ASSERT(ec == std::errc(), "a money amount's text longer than its buffer");
  // Digits gather into units while places counts the digits after the point (-1 before it), and
  // the loop stops after the fourth. For example, 12.34567 gives 123456 and stops before the 7, so
  // the amount is cut, not rounded.
  int64_t units = 0;
  int places = -1;
  for (const char* p = text; p != end && places < 4; ++p) {
    if (*p == '.') {
      places = 0;
      continue;
    }
    units = units * 10 + (*p - '0');
    if (places >= 0) ++places;
  }
  // Pads to four places: 5 (places -1, raised to 0) becomes 50000, and 1.5 (places 1) becomes
  // 15000.
  for (places = std::max(places, 0); places < 4; ++places) units *= 10;
  // The digits came from the absolute value, so the sign goes back on last.
  return amount < 0 ? -units : units;
}

}  // namespace

AnsiString TDbxValue::Text8() const {
  // Length counts bytes, so wide text holds n / 2 UTF-16 units.
  const auto n = static_cast<size_t>(Length);
  if (Setter == S::WideString) {
    const auto* units = static_cast<const char16_t*>(Data);
    // Wide text is validated before conversion, so an unpaired surrogate is refused rather than
    // converted.
    if (!IsValidUtf16(units, n / 2)) RaiseIllFormedText(Setter, u"UTF-16");
    return Utf16ToUtf8(UStringView(units, n / 2));
  }
  KW_ASSERT(Setter == S::String || Setter == S::Bytes, "a text read from a setter of another kind");
  const auto* p = static_cast<const char*>(Data);
  // 8-bit text is UTF-8 (the client character set is): text that is not is
  // refused here, not sent changed or refused by the server.
  if (!IsValidUtf8(p, n)) RaiseIllFormedText(Setter, u"UTF-8");
  return AnsiString(p, n);
}

UString TDbxValue::Text16() const {
  const auto n = static_cast<size_t>(Length);
  // Narrow text is checked as UTF-8 and then widened, while wide text is checked and copied
  // unchanged.
  if (Setter == S::String) {
    const auto* p = static_cast<const char*>(Data);
    if (!IsValidUtf8(p, n)) RaiseIllFormedText(Setter, u"UTF-8");
    return Utf8ToUtf16(std::string_view(p, n));
  }
  if (Setter == S::WideString) {
    const auto* units = static_cast<const char16_t*>(Data);
    if (!IsValidUtf16(units, n / 2)) RaiseIllFormedText(Setter, u"UTF-16");
    return UString(units, n / 2);
  }
  KW_ASSERT(Setter == S::Bytes, "a text read from a setter of another kind");
  // Only Bytes is left here, and a wide memo given as raw bytes must hold whole UTF-16 units. For
  // example, 7 bytes are refused and 8 bytes make four units.
  if (n % 2 != 0) {
    throw EConvertError(
        u"The bytes given to DBXWritableRow_SetBytes for a wide memo are UTF-16, two to a unit: "
        u"their count " +
        IntToStr(Length) + u" is odd");
  }
  // Copied: SetBytes's bytes need not be aligned for UTF-16 units.
  UString s(n / 2, u'\0');
  // The copy is skipped for an empty value, so Data is not passed to memcpy then.
  if (n > 0) std::memcpy(s.data(), Data, n);
  if (!IsValidUtf16(s.data(), s.size())) RaiseIllFormedText(Setter, u"UTF-16");
  return s;
}

uint32_t FittingSetters(int32_t dbxType, int32_t subType) {
  // Each fitting setter adds its SetterBit, and an empty list gives 0.
  uint32_t bits = 0;
  for (const TDbxSetter setter : FittingSetterList(dbxType, subType)) bits |= SetterBit(setter);
  return bits;
}

void RaiseSetterMismatch(int32_t ordinal, int32_t dbxType, int32_t subType, TDbxSetter setter) {
  // Called only for the check its comment names; its result is dropped.
  DbxToDataType(dbxType, subType);  // a number without a type: "Unknown data type (N)"
  const std::span<const TDbxSetter> fits = FittingSetterList(dbxType, subType);
  UString m = u"Parameter ordinal " + IntToStr(ordinal) + u" is described as " + DescribedTypeText(dbxType, subType) +
              u": " + SetterName(setter) + u" cannot set it; ";
  if (fits.empty()) {
    m += u"no setter but DBXWritableRow_SetNull does";
  } else {
    m += u"use ";
    // Joins the names with commas and puts " or " before the last one, so three fits read "A, B or
    // C" and two read "A or B".
    for (size_t i = 0; i < fits.size(); ++i) {
      if (i > 0) m += i + 1 == fits.size() ? u" or " : u", ";
      m += SetterName(fits[i]);
    }
  }
  throw EConvertError(m);
}

UString DescribedTypeText(int32_t dbxType, int32_t subType) {
  static constexpr struct {
    int32_t Code;
    const char16_t* Name;
  } kTypes[] = {{DBXTypeString, u"DBXTypeString"},
                {DBXTypeDate, u"DBXTypeDate"},
                {DBXTypeBlob, u"DBXTypeBlob"},
                {DBXTypeBoolean, u"DBXTypeBoolean"},
                {DBXTypeInt16, u"DBXTypeInt16"},
                {DBXTypeInt32, u"DBXTypeInt32"},
                {DBXTypeDouble, u"DBXTypeDouble"},
                {DBXTypeBcd, u"DBXTypeBcd"},
                {DBXTypeBytes, u"DBXTypeBytes"},
                {DBXTypeTime, u"DBXTypeTime"},
                {DBXTypeDateTime, u"DBXTypeDateTime"},
                {DBXTypeUInt16, u"DBXTypeUInt16"},
                {DBXTypeUInt32, u"DBXTypeUInt32"},
                {DBXTypeVarBytes, u"DBXTypeVarBytes"},
                {DBXTypeCursor, u"DBXTypeCursor"},
                {DBXTypeInt64, u"DBXTypeInt64"},
                {DBXTypeAdt, u"DBXTypeAdt"},
                {DBXTypeArray, u"DBXTypeArray"},
                {DBXTypeRef, u"DBXTypeRef"},
                {DBXTypeTable, u"DBXTypeTable"},
                {DBXTypeTimeStamp, u"DBXTypeTimeStamp"},
                {DBXTypeFmtBcd, u"DBXTypeFmtBcd"},
                {DBXTypeWideString, u"DBXTypeWideString"},
                {DBXTypeSingle, u"DBXTypeSingle"},
                {DBXTypeInt8, u"DBXTypeInt8"},
                {DBXTypeUInt8, u"DBXTypeUInt8"},
                {DBXTypeVariant, u"DBXTypeVariant"}};
  static constexpr struct {
    int32_t Code;
    const char16_t* Name;
  } kSubTypes[] = {{DBXSubTypeMoney, u"DBXSubTypeMoney"},   {DBXSubTypeMemo, u"DBXSubTypeMemo"},
                   {DBXSubTypeBinary, u"DBXSubTypeBinary"}, {DBXSubTypeFixed, u"DBXSubTypeFixed"},
                   {DBXSubTypeWide, u"DBXSubTypeWide"},     {DBXSubTypeGuid, u"DBXSubTypeGuid"}};
  // Starts as the bare number and becomes the name when the code is known, and a known subtype is
  // appended. DBXTypeDouble with DBXSubTypeMoney reads "DBXTypeDouble (DBXSubTypeMoney)", while an
  // unknown subtype adds nothing.
  UString text = u"type " + IntToStr(dbxType);
  for (const auto& t : kTypes)
    if (t.Code == dbxType) text = t.Name;
  for (const auto& t : kSubTypes)
    if (t.Code == subType) text += u" (" + UString(t.Name) + u")";
  return text;
}

void CheckParamRange(int64_t v, int64_t lo, int64_t hi) {
  // Both bounds are inclusive.
  if (v < lo || v > hi) throw ERangeError(u"Value " + IntToStr(v) + u" is out of the parameter's range");
}

int64_t IntegerValue(const TDbxValue& v, int32_t dbxType) {
  int64_t i = 0;
  switch (v.Setter) {
    case S::Boolean:
    // Boolean is read as one unsigned byte, the same way as UInt8.
    case S::UInt8: i = ValueAs<uint8_t>(v); break;
    // A signed setter for an unsigned type of the same width is read as unsigned, so Int8 bytes of
    // -1 for DBXTypeUInt8 give 255 rather than a range error.
    case S::Int8: i = dbxType == DBXTypeUInt8 ? int64_t{ValueAs<uint8_t>(v)} : int64_t{ValueAs<int8_t>(v)}; break;
    case S::Int16: i = dbxType == DBXTypeUInt16 ? int64_t{ValueAs<uint16_t>(v)} : int64_t{ValueAs<int16_t>(v)}; break;
    case S::Int32: i = dbxType == DBXTypeUInt32 ? int64_t{ValueAs<uint32_t>(v)} : int64_t{ValueAs<int32_t>(v)}; break;
    case S::Int64: i = ValueAs<int64_t>(v); break;
    default: KW_FAIL("an integer read from a setter of another kind");
  }
  // Only unsigned described types are range-checked here. An Int16 setter of -1 for DBXTypeUInt8
  // stays -1 and fails the 0 to 255 check.
  switch (dbxType) {
    case DBXTypeUInt8: CheckParamRange(i, 0, std::numeric_limits<uint8_t>::max()); break;
    case DBXTypeUInt16: CheckParamRange(i, 0, std::numeric_limits<uint16_t>::max()); break;
    case DBXTypeUInt32: CheckParamRange(i, 0, std::numeric_limits<uint32_t>::max()); break;
    default: break;
  }
  return i;
}

double FloatValue(const TDbxValue& v) {
  switch (v.Setter) {
    case S::Single: return ValueAs<float>(v);
    case S::Double: return ValueAs<double>(v);
    default: {
      // Integer setters are read at full 64-bit width, and the value must survive a round trip
      // through double.
      const int64_t i = IntegerValue(v, DBXTypeInt64);
      const auto d = static_cast<double>(i);
      // The first test catches INT64_MAX, which rounds to 2^63, before the cast back would leave
      // int64's range. The second test refuses values such as 2^53 + 1, which rounds to 2^53.
      if (d >= 0x1p63 || static_cast<int64_t>(d) != i)
        throw ERangeError(u"Value " + IntToStr(i) + u" has no exact floating-point form");
      return d;
    }
  }
}

int64_t MoneyUnits(const TDbxValue& v, int32_t dbxType) {
  // MoneyValue converts and range-checks floating-point amounts. Integer setters already give
  // units of 1/10000, so 15000 means 1.5.
  if (v.Setter == S::Single) return MoneyValue(ValueAs<float>(v));
  if (v.Setter == S::Double) return MoneyValue(ValueAs<double>(v));
  return IntegerValue(v, dbxType);
}

void CheckMoneyBcd(const TBcd& bcd) {
  // The bounds are int64's limits at scale 4, which is the range RaiseMoneyRange names.
  if (BcdCompare(bcd, ScaledIntToBcd(std::numeric_limits<int64_t>::max(), 4)) > 0 ||
      BcdCompare(bcd, ScaledIntToBcd(std::numeric_limits<int64_t>::min(), 4)) < 0)
    RaiseMoneyRange(BcdToStr(bcd));
}

}  // namespace kw
