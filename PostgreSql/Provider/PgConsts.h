// Message texts of the PostgreSQL provider, and the integer conversions with
// the run-time's message that its option and catalog parsing use.
#pragma once

#include "Platform/SysUtils.h"

namespace kw {

extern const char16_t SConnectionIsClosed[];
extern const char16_t SNoConnectionsInTransaction[];
extern const char16_t SConnectionInTransactionNotActive[];
extern const char16_t SUnsupportedIsolationLevel[];
extern const char16_t SConnectionNotDefined[];
extern const char16_t SEmptySQLStatement[];
extern const char16_t SRefCursorNeedTransaction[];
extern const char16_t SInvalidParams[];
extern const char16_t SStoredProcNotFound[];  // two "%s": schema, name
extern const char16_t SNotRows[];
extern const char16_t SFetchAllFalseNeedTransaction[];
extern const char16_t SBatchResultsDiffer[];
extern const char16_t SInvalidOutParamDataType[];
extern const char16_t SInvalidIntegerValue[];  // "'%s' is not a valid integer value"
extern const char16_t SRedshiftNotSupported[];
extern const char16_t SPostgreSQLNotSupported[];
extern const char16_t SOperationAborted[];
extern const char16_t SInvalidEncodingName[];
extern const char16_t SEncodingNeedsUnicode[];
extern const char16_t SCursorEndedWithTransaction[];
extern const char16_t SResultEndedWithSession[];
extern const char16_t SResultSessionLost[];
extern const char16_t SCursorClosedBySession[];
extern const char16_t SCursorClosedByRollback[];
extern const char16_t SSeveralResults[];

// Text with every "%s" replaced by the next argument, in order.
UString FormatMsg2(const char16_t* text, UStringView arg1, UStringView arg2);
// Trimmed decimal text to a 32-bit integer; anything else raises
// EConvertError with SInvalidIntegerValue.
int32_t StrToInt32(UStringView text);
// Trimmed unsigned decimal text of an OID (0-4294967295) to its 32-bit
// pattern, as the row store keeps OIDs; anything else raises like StrToInt32.
int32_t StrToOid(UStringView text);

}  // namespace kw
