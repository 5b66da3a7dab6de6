// Message texts of the data-access core. Append new texts at the end of
// their group.
#pragma once

#include "Platform/SysUtils.h"

namespace kw {

// Row store: fields and values
extern const char16_t SFieldNameNotFound[];    // "Field %s not found"
extern const char16_t SCannotConvertType[];    // "Cannot convert type"
extern const char16_t SFieldNotBlob[];         // "Field is not BLOB"
extern const char16_t SAttributeNotFound[];    // "Attribute %s not found"
extern const char16_t SInvalidSharedObject[];  // "Invalid SharedObject"
extern const char16_t SValueTooLong[];         // value longer than its slot
extern const char16_t SFieldObjectNotBlob[];   // a BLOB field's object is of another kind
extern const char16_t SObjectNotBlob[];        // the same without the field's name
// Row store: BLOB values
extern const char16_t SInvalidBlob[];
extern const char16_t SBlobMustBeInCachedMode[];
extern const char16_t SCannotChangeIsUnicode[];
extern const char16_t SInvalidBlobPosition[];
// Row store: filters and local sorting
extern const char16_t SIllegalFilter[];           // "Illegal filter expression"
extern const char16_t SIllegalConstraint[];       // "Illegal constraint expression"
extern const char16_t SInvalidIndexFieldNames[];  // "Invalid IndexFieldNames format!"
extern const char16_t SDataBusy[];                // the set reads rows for another call (TData::Busy)

// Provider core
extern const char16_t SOperationNotSupported[];
extern const char16_t SNotInTransaction[];
extern const char16_t SInTransaction[];
extern const char16_t SInvalidBatchOperation[];
extern const char16_t SInvalidBatchParameters[];
extern const char16_t SOpeningWasCanceled[];
extern const char16_t SBadUpdatingTable[];
extern const char16_t SUnsupportedMetaDataKind[];
extern const char16_t STableNameNotDefined[];
extern const char16_t SInvalidIndex[];
extern const char16_t SInvalidColumnNumber[];
extern const char16_t SInvalidRowNumber[];
extern const char16_t SPutDataOutsideEvent[];
extern const char16_t SInvalidColumnName[];
extern const char16_t SPropValueOutOfRange[];  // an enumeration property given a value outside it
extern const char16_t SLostTransaction[];      // the session of an open transaction was lost

// The text with its first "%s" replaced by arg.
UString FormatMsg(const char16_t* text, UStringView arg);

}  // namespace kw
