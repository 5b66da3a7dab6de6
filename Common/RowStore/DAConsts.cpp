/*
 * Defines the message texts of the row store and provider core as UTF-16 arrays, plus FormatMsg,
 * which puts one argument into a text that has a "%s" slot. The texts are constants; only
 * FormatMsg builds a new string from them.
 */
#include "Common/RowStore/DAConsts.h"

namespace kw {

const char16_t SFieldNameNotFound[] = u"Field %s not found";
const char16_t SCannotConvertType[] = u"Cannot convert type";
const char16_t SFieldNotBlob[] = u"Field is not BLOB";
const char16_t SAttributeNotFound[] = u"Attribute %s not found";
const char16_t SInvalidSharedObject[] = u"Invalid SharedObject";
// One of the texts with a "%s" slot, so it is meant to go through FormatMsg with the field's name.
const char16_t SValueTooLong[] = u"Value is too long for field %s";
const char16_t SFieldObjectNotBlob[] = u"Object of field %s is not a BLOB";
const char16_t SObjectNotBlob[] = u"Object is not a BLOB";
const char16_t SInvalidBlob[] = u"Invalid BLOB";
const char16_t SBlobMustBeInCachedMode[] = u"Blob must be in cached mode";
const char16_t SCannotChangeIsUnicode[] = u"Cannot change IsUnicode if Size > 0";
const char16_t SInvalidBlobPosition[] = u"Invalid BLOB position";
const char16_t SIllegalFilter[] = u"Illegal filter expression";
const char16_t SIllegalConstraint[] = u"Illegal constraint expression";
const char16_t SInvalidIndexFieldNames[] = u"Invalid IndexFieldNames format!";
// Adjacent literals are joined at compile time into one array, so the text has no line break in
// it.
const char16_t SDataBusy[] =
    u"The rows of the set are being read for another call under way: it cannot be closed, fetched or changed "
    u"until that call has ended";

const char16_t SOperationNotSupported[] = u"Operation is not supported by the database";
const char16_t SNotInTransaction[] = u"Can't perform operation on inactive transaction";
const char16_t SInTransaction[] = u"Can't perform operation on active transaction";
const char16_t SInvalidBatchOperation[] = u"The SQL statement is not allowable for a bulk operation";
const char16_t SInvalidBatchParameters[] = u"Invalid batch parameters count";
const char16_t SOpeningWasCanceled[] = u"Query opening was canceled during data fetching";
// The "%s" here receives the table name given to FormatMsg.
const char16_t SBadUpdatingTable[] = u"Wrong UpdatingTable value - table %s is unknown";
const char16_t SUnsupportedMetaDataKind[] = u"Unsupported metadata kind";
const char16_t STableNameNotDefined[] = u"TableName must be defined";
const char16_t SInvalidIndex[] = u"Array index out of range";
const char16_t SInvalidColumnNumber[] = u"Invalid column number";
const char16_t SInvalidRowNumber[] = u"Invalid row number";
const char16_t SPutDataOutsideEvent[] = u"The PutColumnData method must be called from the OnPutData event only";
const char16_t SInvalidColumnName[] = u"Invalid column name";
const char16_t SPropValueOutOfRange[] = u"Value %s is out of range for this property";
// Also two joined literals; it is the text raised by CheckNotLost and by Commit of a lost
// transaction.
const char16_t SLostTransaction[] =
    u"The connection to the server was lost inside a transaction, and the server rolled the transaction back. "
    u"Call Rollback (or run ROLLBACK) to end it; until then this connection runs no statement";

// Works on a copy of text. Only the first "%s" is replaced; a text without one comes back
// unchanged, and a "%s" inside arg is not expanded. For example, SFieldNameNotFound with arg "ID"
// gives "Field ID not found".
UString FormatMsg(const char16_t* text, UStringView arg) {
  UString s(text);
  auto p = s.find(u"%s");
  // 2 is the length of "%s", so exactly those two characters are replaced by the whole of arg.
  if (p != UString::npos) s.replace(p, 2, arg);
  return s;
}

}  // namespace kw
