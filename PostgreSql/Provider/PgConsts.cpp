/*
 * Defines the provider's message texts, a two-argument message formatter, and strict decimal
 * parsers for signed 32-bit integers and OIDs. The texts are UTF-16 arrays whose "%s" placeholders
 * are filled by FormatMsg2 or the run-time's FormatMsg. Both parsers raise EConvertError built
 * from SInvalidIntegerValue with the untrimmed input, so callers see one kind of failure. StrToOid
 * folds the unsigned OID range into the int32_t bit pattern, the form ReadFieldsInfoRow and
 * ReadProcLookupRow store.
 */
#include "PostgreSql/Provider/PgConsts.h"

#include "Common/RowStore/DAConsts.h"
#include "Common/RowStore/MemText.h"

namespace kw {

const char16_t SConnectionIsClosed[] = u"Operation is not allowed when the connection is closed";
const char16_t SNoConnectionsInTransaction[] = u"There are no connections in the transaction";
const char16_t SConnectionInTransactionNotActive[] = u"One of the connections in the transaction is not active";
const char16_t SUnsupportedIsolationLevel[] = u"Unsupported transaction isolation level";
const char16_t SConnectionNotDefined[] = u"Connection is not defined";
const char16_t SEmptySQLStatement[] = u"No SQL statement provided";
const char16_t SRefCursorNeedTransaction[] = u"Active transaction is required for operations with REFCURSOR";
const char16_t SInvalidParams[] = u"Invalid parameters specified";
const char16_t SStoredProcNotFound[] = u"Stored procedure \"%s\".\"%s\" not found";
const char16_t SNotRows[] = u"SQL statement doesn't return rows";
const char16_t SFetchAllFalseNeedTransaction[] = u"Active transaction is required for using FetchAll = False mode";
const char16_t SBatchResultsDiffer[] = u"The statements of a batch returned different columns";
const char16_t SInvalidOutParamDataType[] =
    u"DataType of %s output parameter does not correspond to the type returned by query";
const char16_t SInvalidIntegerValue[] = u"'%s' is not a valid integer value";
const char16_t SRedshiftNotSupported[] = u"Redshift servers are not supported";
const char16_t SPostgreSQLNotSupported[] = u"PostgreSQL servers are not supported";
const char16_t SOperationAborted[] = u"Operation aborted";
const char16_t SInvalidEncodingName[] = u"Invalid client character set name \"%s\"";
const char16_t SEncodingNeedsUnicode[] =
    u"The client character set %s is not supported with UseUnicode off (text is kept as UTF-8); use UTF8 or "
    u"switch UseUnicode on";
const char16_t SCursorEndedWithTransaction[] =
    u"The rest of the rows cannot be read: the result's cursor ended with its transaction";
const char16_t SResultEndedWithSession[] =
    u"The rest of the rows cannot be read: the session that sent them was closed";
const char16_t SResultSessionLost[] = u"The rest of the rows cannot be read: the session that held them was lost";
const char16_t SCursorClosedByRollback[] =
    u"The rest of the rows cannot be read: the server closed the result's cursor (a ROLLBACK, or a ROLLBACK TO "
    u"SAVEPOINT to before it was opened, the session stayed in a transaction after, or a CLOSE ALL inside a "
    u"function)";
const char16_t SCursorClosedBySession[] =
    u"The rest of the rows cannot be read: the session closed the result's cursor (CLOSE ALL or DISCARD ALL)";
const char16_t SSeveralResults[] =
    u"The statements returned more than one result, and a result read with FetchAll off shows only one";

// Only the first two "%s" are replaced. With no "%s" the text comes back unchanged, and with one,
// arg2 is dropped. For example, SStoredProcNotFound with "public" and "f" gives: Stored procedure
// "public"."f" not found.
UString FormatMsg2(const char16_t* text, UStringView arg1, UStringView arg2) {
  UString s(text);
  size_t p = s.find(u"%s");
  if (p == UString::npos) return s;
  s.replace(p, 2, arg1);
  // The search resumes after the inserted arg1, so a "%s" inside arg1 is never substituted.
  p = s.find(u"%s", p + arg1.size());
  if (p != UString::npos) s.replace(p, 2, arg2);
  return s;
}

// After TrimText this accepts an optional sign and then at least one digit. Empty text, a lone
// sign, inner spaces or any other character raise.
int32_t StrToInt32(UStringView text) {
  UString t = TrimText(text);
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == u'-' || t[i] == u'+')) neg = t[i++] == u'-';
  if (i == t.size()) throw EConvertError(FormatMsg(SInvalidIntegerValue, text));
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < u'0' || t[i] > u'9') throw EConvertError(FormatMsg(SInvalidIntegerValue, text));
    v = v * 10 + (t[i] - u'0');
    // The magnitude may reach INT32_MAX + 1 so that -2147483648 parses. Checking inside the loop
    // also keeps v from overflowing int64 on long digit strings.
    if (v > int64_t(INT32_MAX) + 1) throw EConvertError(FormatMsg(SInvalidIntegerValue, text));
  }
  if (neg) v = -v;
  // A positive 2147483648 passes the loop's cap and is rejected here. For example, "-2147483648"
  // gives INT32_MIN, while "2147483648" raises.
  if (v > INT32_MAX || v < INT32_MIN) throw EConvertError(FormatMsg(SInvalidIntegerValue, text));
  return int32_t(v);
}

// No sign is accepted, since OIDs are unsigned.
int32_t StrToOid(UStringView text) {
  UString t = TrimText(text);
  if (t.empty()) throw EConvertError(FormatMsg(SInvalidIntegerValue, text));
  int64_t v = 0;
  for (char16_t c : t) {
    if (c < u'0' || c > u'9') throw EConvertError(FormatMsg(SInvalidIntegerValue, text));
    v = v * 10 + (c - u'0');
    // The cap is 4294967295, checked per digit so v stays bounded on long strings.
    if (v > int64_t(UINT32_MAX)) throw EConvertError(FormatMsg(SInvalidIntegerValue, text));
  }
  // Values above INT32_MAX wrap to negatives: 4294967295 returns -1, and 3000000000 returns
  // -1294967296.
  return int32_t(uint32_t(v));
}

}  // namespace kw
