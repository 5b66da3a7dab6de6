/*
 * Holds the fixed English message texts of the data-access layer and one helper that reports an
 * operation as unsupported by throwing. Two of the texts carry a %s placeholder for one name.
 */
#include "Common/CRAccess.h"

#include <string>

namespace kw {

const char* const SOperationNotSupported = "Operation is not supported by the database";
const char* const SNotInTransaction = "Can't perform operation on inactive transaction";
const char* const SInTransaction = "Can't perform operation on active transaction";
const char* const SInvalidBatchOperation = "The SQL statement is not allowable for a bulk operation";
const char* const SInvalidBatchParameters = "Invalid batch parameters count";
const char* const SOpeningWasCanceled = "Query opening was canceled during data fetching";
const char* const SBadUpdatingTable = "Wrong UpdatingTable value - table %s is unknown";
const char* const SFieldNotFound = "Field %s not found";
const char* const SUnsupportedMetaDataKind = "Unsupported metadata kind";
const char* const STableNameNotDefined = "TableName must be defined";
const char* const SInvalidIndex = "Array index out of range";

// Never returns. The operation name is appended to a fixed prefix, so "Open" raises an
// ENotSupportedError reading "Abstract operation not supported: Open".
void RaiseAbstractError(const char* operation) {
  throw ENotSupportedError(std::string("Abstract operation not supported: ") + operation);
}

}  // namespace kw
