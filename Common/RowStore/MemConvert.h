// Variant kinds and text parsing used when field values travel as variants.
#pragma once

#include <cstdint>

#include "Common/RowStore/MemData.h"
#include "Platform/Variant.h"

namespace kw {

bool IsNumericVarType(TVarType t) noexcept;
bool IsTextVarType(TVarType t) noexcept;
// Decimal integer text (blanks around allowed); EConvertError otherwise.
int64_t ParseDecimalInt64(const Variant& text);
uint64_t ParseDecimalUInt64(const Variant& text);
// Floating-point text of the process's format settings; EConvertError otherwise.
double ParseFloatText(const Variant& text);

// SQL timestamp records to and from date-time values.
TSQLTimeStamp DateTimeToSQLTimeStamp(double dateTime);
// The same from DateTimeToTimeStamp's day number and milliseconds.
TSQLTimeStamp TimeStampToSQLTimeStamp(int32_t date, int32_t time);
double SQLTimeStampToDateTime(const TSQLTimeStamp& ts);
// The variant as an SQL timestamp (custom variant, date or text).
TSQLTimeStamp VarToSQLTimeStamp(const Variant& v);
TSQLTimeStampOffset VarToSQLTimeStampOffset(const Variant& v);
// The variant as a TBcd (FMTBcd custom variant or its text).
TBcd VarToFmtBcd(const Variant& v);
// Text of a variant including the custom kinds.
UString VarToText(const Variant& v);

}  // namespace kw
