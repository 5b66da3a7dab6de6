// Type mapping: PostgreSQL type OIDs to the row store's data-type codes and
// back, and the detection of a column's or parameter's data type, length,
// scale and record-slot size under the session's and caller's switches.
#pragma once

#include <cstdint>

#include "Common/RowStore/MemData.h"
#include "PostgreSql/Values/PgValueContext.h"

namespace kw {

class TPgValueContext;
class TObjectType;

// The provider's data-type codes (103 and 104 are never produced).
constexpr uint16_t fdtPgVoid = 100;
constexpr uint16_t fdtPgName = 101;
constexpr uint16_t fdtPgChar = 102;
constexpr uint16_t fdtPgNumeric = 105;
constexpr uint16_t fdtPgFloat4 = 106;
constexpr uint16_t fdtPgOID = 107;
constexpr uint16_t fdtPgLargeObject = 108;
constexpr uint16_t fdtPgDate = 109;
constexpr uint16_t fdtPgTime = 110;
constexpr uint16_t fdtPgTimeStamp = 111;
constexpr uint16_t fdtPgInterval = 112;
constexpr uint16_t fdtPgTimeStampTZ = 113;
constexpr uint16_t fdtPgTimeTZ = 114;
constexpr uint16_t fdtPgPoint = 115;
constexpr uint16_t fdtPgLSeg = 116;
constexpr uint16_t fdtPgBox = 117;
constexpr uint16_t fdtPgPath = 118;
constexpr uint16_t fdtPgPolygon = 119;
constexpr uint16_t fdtPgCircle = 120;
constexpr uint16_t fdtPgBit = 121;
constexpr uint16_t fdtPgVarBit = 122;
constexpr uint16_t fdtPgNumericUnbounded = 123;
constexpr uint16_t fdtPgJsonb = 124;

// The descriptor keeps its scale unsigned; time and timestamp precisions
// below 6 are stored as negative scales (p - 6), so read it signed.
inline int32_t SignedScale(uint16_t scale) noexcept { return int16_t(scale); }

// The switches of a detection; the record set, the command's bind routine
// and stored-function parameters each pass their own.
struct TPgDetectFlags {
  bool LongStrings = true;
  bool FlatBuffers = false;
  bool OIDAsInt = false;
  bool EnableBCD = false;  // accepted, not consulted
  bool EnableFMTBCD = false;
  bool CursorAsString = false;
  bool UnknownAsString = false;
  bool FieldsAsText = false;
  bool NumericAsText = false;  // a numeric that would be a BCD (of either kind): its text

  bool operator==(const TPgDetectFlags&) const = default;
};

// The result of a detection. Length and Scale come in as DecodeTypeLength
// left them.
struct TPgDetectedType {
  uint16_t DataType = fdtUnknown;
  uint16_t SubDataType = fdtUnknown;
  int32_t Length = 0;
  int32_t Scale = 0;  // negative for time precisions below 6
  int32_t Size = 0;   // record-slot size
  bool Fixed = false;
  TObjectType* ObjectType = nullptr;  // always none here
};

class TPgSQLTypes {
public:
  // The connection's settings record (not owned).
  explicit TPgSQLTypes(const TPgValueContext* connection) : FConnection(connection) {}

  // Data-type code of an OID (fdtUnknown for an OID the table does not know).
  static uint16_t GetInternalType(int32_t typeOID);
  static uint16_t GetInternalType(int32_t typeOID, TObjectType*& objectType);
  // The OID a parameter of that type is declared with.
  static int32_t DataTypeToOID(uint16_t dataType, uint16_t subDataType);
  // Length and scale of a modifier: the room for n characters of char(n) and
  // varchar(n) in the units of the record's text (UTF-16 units or bytes),
  // the bits of bit(n), the precision of numeric(p,s).
  void DecodeTypeLength(int32_t typeOID, int32_t typeModifier, int32_t& length, int32_t& scale) const;
  // Data type, sub type, length, scale, slot size and fixed flag of a value
  // of the OID; t.Length and t.Scale come in from DecodeTypeLength.
  void DetectDataType(int32_t typeOID, TPgDetectedType& t, const TPgDetectFlags& flags) const;
  // DecodeTypeLength followed by DetectDataType.
  TPgDetectedType Detect(int32_t typeOID, int32_t typeModifier, const TPgDetectFlags& flags) const;
  // What Detect reads besides the type and its modifier: the flags and the
  // connection's switches. Equal inputs detect every type the same.
  struct TDetectInputs {
    TPgDetectFlags Flags;
    TPgTypeSwitches Switches;

    bool operator==(const TDetectInputs&) const = default;
  };
  TDetectInputs DetectInputs(const TPgDetectFlags& flags) const;

  const TPgValueContext* Connection() const noexcept { return FConnection; }

private:
  const TPgValueContext* FConnection;
};

}  // namespace kw
