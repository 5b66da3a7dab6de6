// Variant: the run-time's tagged value, with its type codes. A variant that
// holds an object pointer refers to the object without owning it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "Platform/SysUtils.h"

namespace kw {

using TVarType = uint16_t;

// Type codes as the run-time numbers them.
enum : TVarType {
  varEmpty = 0x0000,
  varNull = 0x0001,
  varSmallint = 0x0002,  // int16
  varInteger = 0x0003,   // int32
  varSingle = 0x0004,
  varDouble = 0x0005,
  varCurrency = 0x0006,  // int64 scaled by 10000
  varDate = 0x0007,      // TDateTime: days since 1899-12-30
  varOleStr = 0x0008,    // UTF-16 string (stored like varUString)
  varBoolean = 0x000B,
  varShortInt = 0x0010,  // int8
  varByte = 0x0011,      // uint8
  varWord = 0x0012,      // uint16
  varLongWord = 0x0013,  // uint32
  varInt64 = 0x0014,
  varUInt64 = 0x0015,
  varObject = 0x0048,  // non-owning object pointer (our own code)
  // Records of the run-time's custom variants, held as raw bytes.
  varSQLTimeStamp = 0x0110,        // 16-byte SQL timestamp record
  varSQLTimeStampOffset = 0x0111,  // 20-byte SQL timestamp with offset
  varFMTBcd = 0x0112,              // 34-byte TBcd record
  varString = 0x0100,              // 8-bit string
  varUString = 0x0102,             // UTF-16 string
  varArray = 0x2000,               // flag: array of the base type
  varByRef = 0x4000,               // non-owning reference to a shared object
  varByteArray = varArray | varByte,
  varVariantArray = varArray | 0x000C,
};

// Variant cast that the source type cannot satisfy.
class EVariantTypeCastError : public EConvertError {
  using EConvertError::EConvertError;
};
// Variant value outside the range of the target type.
class EVariantOverflowError : public ERangeError {
  using ERangeError::ERangeError;
};

// The run-time's root object class: a by-reference variant refers to one,
// so that whoever reads it back can check the object's class.
class TObject {
public:
  virtual ~TObject() = default;
};

class Variant {
public:
  Variant() = default;
  static Variant Null();
  Variant(bool v);
  Variant(int8_t v);
  Variant(uint8_t v);
  Variant(int16_t v);
  Variant(uint16_t v);
  Variant(int32_t v);
  Variant(uint32_t v);
  Variant(int64_t v);
  Variant(uint64_t v);
  Variant(long long v) : Variant(static_cast<int64_t>(v)) {}
  Variant(float v);
  Variant(double v);
  Variant(const char16_t* v);
  Variant(UString v);
  Variant(UStringView v) : Variant(UString(v)) {}
  Variant(const char* v) = delete;  // say which: AnsiString or UString
  static Variant FromAnsi(AnsiString v);
  static Variant FromDate(double dateTime);
  static Variant FromCurrency(int64_t scaled);  // value * 10000
  static Variant FromBytes(std::vector<uint8_t> bytes);
  static Variant FromArray(std::vector<Variant> items);
  static Variant FromObject(void* object);
  static Variant FromByRef(TObject* object);
  // A custom variant of the given code holding a copy of the record bytes.
  static Variant FromCustom(TVarType code, const void* record, size_t size);
  bool IsCustom() const noexcept {
    return FType == varSQLTimeStamp || FType == varSQLTimeStampOffset || FType == varFMTBcd;
  }

  TVarType VarType() const noexcept { return FType; }
  bool IsEmpty() const noexcept { return FType == varEmpty; }
  bool IsNull() const noexcept { return FType == varNull; }
  bool IsEmptyOrNull() const noexcept { return FType == varEmpty || FType == varNull; }
  bool IsArray() const noexcept { return (FType & varArray) != 0; }
  bool IsString() const noexcept { return FType == varString || FType == varUString || FType == varOleStr; }
  bool IsOrdinal() const noexcept;
  bool IsFloat() const noexcept { return FType == varSingle || FType == varDouble || FType == varCurrency; }

  // Conversions in the run-time's manner: strings are parsed, numbers are
  // range-checked (EVariantOverflowError), impossible casts raise
  // EVariantTypeCastError. Empty converts to 0/""/false; Null raises.
  bool AsBoolean() const;
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  uint64_t AsUInt64() const;
  double AsDouble() const;
  double AsDateTime() const;
  int64_t AsCurrency() const;  // scaled by 10000
  UString AsString() const;
  AnsiString AsAnsiString() const;
  std::vector<uint8_t> AsBytes() const;
  void* AsObject() const;
  // The object of a by-reference variant; nil for empty or null.
  TObject* AsObjectRef() const;

  // Raw access to the stored alternatives (no conversion).
  const std::vector<Variant>& Items() const;
  std::vector<Variant>& Items();
  const std::vector<uint8_t>& Bytes() const;
  const std::vector<uint8_t>& CustomData() const;  // record bytes of a custom variant
  std::vector<uint8_t>& Bytes();
  const UString& WideText() const;     // varUString, varOleStr
  const AnsiString& AnsiText() const;  // varString

  bool operator==(const Variant& other) const;

  static UString TypeName(TVarType t);

private:
  using Storage = std::variant<std::monostate, int64_t, uint64_t, double, bool, AnsiString, UString,
                               std::vector<uint8_t>, std::vector<Variant>, void*>;
  TVarType FType = varEmpty;
  Storage FValue;

  [[noreturn]] void CastError(TVarType target) const;
  int64_t ToInt64Checked(int64_t lo, int64_t hi, TVarType target) const;
};

}  // namespace kw
