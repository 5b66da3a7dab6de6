// The values of the DBXWritableRow_* setters: the form each setter hands
// its value in (TDbxValue), which setters fit which described framework
// type (the fit table, and the message that refuses a setter that does not
// fit), and how a fitting setter's value reads as an integer, a
// floating-point number, a money amount or a text. The command module binds
// what these give to its parameters.
#pragma once

#include <cstdint>

#include "Common/RowStore/MemData.h"
#include "Platform/SysUtils.h"
#include "kelpwire/dbx.h"

namespace kw {

// The DBXWritableRow_* setter a parameter value comes from: it says how the
// value's bytes are read.
enum class TDbxSetter : uint8_t {
  Null,
  String,
  WideString,
  Bytes,
  Boolean,
  UInt8,
  Int8,
  Int16,
  Int32,
  Int64,
  Single,
  Double,
  Time,
  Date,
  Bcd,
  TimeStamp,
  TimeStampOffset
};

// A value as its setter hands it over: Length bytes at Data (a wide
// string's two per unit; no text ends in a NUL). A null value's Length is
// the described size.
struct TDbxValue {
  TDbxSetter Setter = TDbxSetter::Null;
  const void* Data = nullptr;
  int64_t Length = 0;

  bool IsNull() const { return Setter == TDbxSetter::Null; }
  // A string setter's text (or SetBytes's for a memo: UTF-8 bytes, or UTF-16
  // ones for a wide memo) as 8-bit text (UTF-8, the connection's form) or as
  // UTF-16, converted when it came in the other form. Text that is not well
  // formed in its own form is refused, never changed.
  AnsiString Text8() const;
  UString Text16() const;
};

constexpr uint32_t SetterBit(TDbxSetter s) { return uint32_t{1} << static_cast<unsigned>(s); }
// The setters (one bit each) that fit a described framework type; a null
// value fits every type.
uint32_t FittingSetters(int32_t dbxType, int32_t subType);
// Refuses (EConvertError) a setter that does not fit the described type: the
// message names the type and the setters that fit it.
[[noreturn, gnu::cold]] void RaiseSetterMismatch(int32_t ordinal, int32_t dbxType, int32_t subType, TDbxSetter setter);
// A described type as the public header names it ("DBXTypeBlob
// (DBXSubTypeMemo)"); the caller knows a described type by its number.
UString DescribedTypeText(int32_t dbxType, int32_t subType);

// Refuses (ERangeError) a value outside lo .. hi: "out of the parameter's
// range".
void CheckParamRange(int64_t v, int64_t lo, int64_t hi);

// A fixed-size value of the setter's own width (its setter fits the type).
template <class T>
T ValueAs(const TDbxValue& v) {
  KW_ASSERT(v.Length == static_cast<int64_t>(sizeof(T)), "a value read by another width than its setter's");
  return ReadValue<T>(v.Data);
}

// An integer setter's value (SetBoolean's 0 or 1). A setter of the width of
// an unsigned described type gives that type's value (the framework passes a
// UInt16 through SetInt16), and an unsigned type takes no value outside its
// range.
int64_t IntegerValue(const TDbxValue& v, int32_t dbxType);
// A floating-point or integer setter's value; an integer without an exact
// double is refused.
double FloatValue(const TDbxValue& v);
// A money setter's value as a 64-bit count of 1/10000 units: SetInt64's as
// it is, a floating-point amount cut after its fourth place.
int64_t MoneyUnits(const TDbxValue& v, int32_t dbxType);
// A BCD described as money holds no more than the 1/10000 units in 64 bits
// of the other money setters.
void CheckMoneyBcd(const TBcd& bcd);

}  // namespace kw
