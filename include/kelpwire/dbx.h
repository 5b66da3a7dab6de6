/* libkelpwire: the flat driver interface of the dbExpress framework, as the
 * PostgreSQL driver library exports it. This header is the one source of the
 * prototypes, the codes and the records exchanged; the library, its test
 * client and the framework package all include it. Plain C (C11) and C++.
 *
 * Conventions
 * - Every export returns a DBXResult (16 bits, DBXErr*).
 * - Handles are opaque pointers owned by the library until DBXBase_Close.
 *   A null or closed handle, or one of a kind an export does not take, gives
 *   DBXErrInvalidHandle.
 * - Texts are NUL-terminated UTF-16 (char16_t), except the 8-bit buffer of
 *   DBXWritableRow_SetString and the 8-bit values of DBXTypeString columns.
 * - Ordinals are 0-based. Where the framework leaves an argument width open,
 *   this header decides it once: ordinals and counts in are 32-bit; sizes,
 *   offsets and every out-number of the metadata calls are 64-bit; null flags
 *   are 32-bit (-1 null on a reader, 1 null on an output parameter, 0 set).
 * - No copy into a caller's buffer is longer than the length the caller was
 *   told or gave, except where a call says "unbounded".
 * - Every result other than DBXErrNone, DBXErrEOF and DBXErrNoData leaves its
 *   own message where DBXBase_GetErrorMessage reads it for the handle given
 *   (a metadata command's on its connection; a driver keeps none).
 */
#ifndef KELPWIRE_DBX_H
#define KELPWIRE_DBX_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(KELPWIRE_BUILDING_LIBRARY)
#define DBX_API __attribute__((visibility("default")))
#else
#define DBX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t DBXResult;
typedef void* DBXHandle;

/* ---- Result codes ---- */
enum {
  DBXErrNone = 0,
  DBXErrInvalidHandle = 4,          /* null, closed or wrong kind of handle */
  DBXErrNotSupported = 5,           /* not supported, or a vendor property without value */
  DBXErrInvalidOrdinal = 8,         /* parameter ordinal never described, or beyond the 65535 a command takes */
  DBXErrEOF = 10,                   /* DBXReader_Next moved past the last row */
  DBXErrInvalidUserOrPassword = 12, /* server refused the login (SQLSTATE class 28) */
  DBXErrInvalidLength = 14,         /* output value larger than the described size */
  DBXErrNoData = 100,               /* DBXCommand_GetNextReader: no further reader */
  DBXErrDriverException = 65535     /* any other failure; see DBXBase_GetErrorMessage */
};

/* ---- Handle kinds (what DBXBase_* accepts every one of) ---- */
enum {
  DBXHandleDriver = 0,
  DBXHandleConnection = 1,
  DBXHandleCommand = 2, /* also the command's parameter row and output row */
  DBXHandleReader = 3,
  DBXHandleMetaData = 4 /* a command created with the type "Dbx.MetaData" */
};

/* ---- Framework data types (DBXType*) ---- */
enum {
  DBXTypeUnknown = 0,
  DBXTypeString = 1, /* 8-bit text */
  DBXTypeDate = 2,   /* int32 day number, 0001-01-01 is day 1 */
  DBXTypeBlob = 3,
  DBXTypeBoolean = 4, /* uint16 0 or 1 */
  DBXTypeInt16 = 5,
  DBXTypeInt32 = 6,
  DBXTypeDouble = 7,
  DBXTypeBcd = 8, /* TBcd */
  DBXTypeBytes = 9,
  DBXTypeTime = 10,     /* int32 milliseconds of the day */
  DBXTypeDateTime = 11, /* double: day number * 86 400 000 + milliseconds of the day */
  DBXTypeUInt16 = 12,
  DBXTypeUInt32 = 13,
  DBXTypeVarBytes = 15, /* uint16 length, then the bytes */
  DBXTypeCursor = 17,
  DBXTypeInt64 = 18,
  DBXTypeAdt = 20,
  DBXTypeArray = 21,
  DBXTypeRef = 22,
  DBXTypeTable = 23,
  DBXTypeTimeStamp = 24, /* TSQLTimeStamp */
  DBXTypeFmtBcd = 25,    /* TBcd */
  DBXTypeWideString = 26,
  DBXTypeSingle = 27,
  DBXTypeInt8 = 28,
  DBXTypeUInt8 = 29,
  DBXTypeVariant = 35
};

/* ---- Sub types (DBXSubType*) ---- */
enum {
  DBXSubTypeMoney = 21,
  DBXSubTypeMemo = 22,
  DBXSubTypeBinary = 23,
  DBXSubTypeFixed = 31,
  DBXSubTypeWide = 32,
  DBXSubTypeGuid = 40
};

/* ---- Parameter directions ---- */
enum {
  DBXParameterDirectionUnknown = 0,
  DBXParameterDirectionIn = 1,
  DBXParameterDirectionOut = 2,
  DBXParameterDirectionInOut = 3,
  DBXParameterDirectionReturn = 4
};

/* ---- Column flags of DBXReader_GetColumnMetadata ---- */
enum {
  DBXColumnFlagNullable = 1,
  DBXColumnFlagReadOnly = 2,
  DBXColumnFlagSearchable = 4,
  DBXColumnFlagAutoIncrement = 8
};

/* ---- Trace categories passed to the trace callback ---- */
enum {
  DBXTracePrepare = 1,
  DBXTraceExecute = 2,
  DBXTraceError = 4,
  DBXTraceStatement = 8,
  DBXTraceConnect = 16,
  DBXTraceTransaction = 32,
  DBXTraceBlob = 64,
  DBXTraceMisc = 128,
  DBXTraceVendor = 256,
  DBXTraceDataIn = 512,
  DBXTraceDataOut = 1024
};

/* A column name copied by DBXReader_GetColumnMetadata takes at most this
 * many UTF-16 units with its NUL; a longer name comes back empty. */
#define DBX_COLUMN_NAME_CHARS 128

/* ---- Records exchanged ---- */
#pragma pack(push, 1)
/* Packed decimal: Precision digits, two a byte, the first in the high nibble
 * of Fraction[0]; bit 7 of SignSpecialPlaces is the sign, bits 0-5 the
 * number of decimal places. */
typedef struct TBcd {
  uint8_t Precision;
  uint8_t SignSpecialPlaces;
  uint8_t Fraction[32];
} TBcd;

/* Fractions are milliseconds. */
typedef struct TSQLTimeStamp {
  int16_t Year;
  uint16_t Month, Day, Hour, Minute, Second;
  uint32_t Fractions;
} TSQLTimeStamp;

typedef struct TSQLTimeStampOffset {
  int16_t Year;
  uint16_t Month, Day, Hour, Minute, Second;
  uint32_t Fractions;
  int16_t TimeZoneHour, TimeZoneMinute;
} TSQLTimeStampOffset;
#pragma pack(pop)

#ifdef __cplusplus
#define DBX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define DBX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
DBX_STATIC_ASSERT(sizeof(TBcd) == 34, "TBcd is 34 bytes");
DBX_STATIC_ASSERT(sizeof(TSQLTimeStamp) == 16, "TSQLTimeStamp is 16 bytes");
DBX_STATIC_ASSERT(offsetof(TSQLTimeStamp, Fractions) == 12, "TSQLTimeStamp layout");
DBX_STATIC_ASSERT(sizeof(TSQLTimeStampOffset) == 20, "TSQLTimeStampOffset is 20 bytes");
DBX_STATIC_ASSERT(offsetof(TSQLTimeStampOffset, TimeZoneHour) == 16, "TSQLTimeStampOffset layout");
DBX_STATIC_ASSERT(sizeof(DBXResult) == 2, "results are 16-bit");

/* The framework's trace routine: called on the traced operation's thread
 * with the context given to DBXConnection_SetCallbackEvent, a DBXTrace*
 * category (decided: 32-bit) and the event text, valid during the call only.
 * The return value is not used. It may call back into its connection; there
 * closing a handle, connecting or disconnecting, ending a transaction inside
 * a call that begins or ends one, and executing, preparing, fetching or
 * changing the command or reader the traced call uses give
 * DBXErrDriverException with a message that says so. */
typedef int32_t (*DBXTraceCallback)(void* CallbackHandle, int32_t Category, const char16_t* Message);

/* ---- Loader and driver ---- */
/* Binds the entry named by "GetDriverFunc" (only "getSQLDriverPostgreSQL";
 * any other name gives DBXErrNotSupported and leaves *Driver alone), adds a
 * reference to the process-wide driver and reads the framework version from
 * "DriverPackageLoader". Names are compared ignoring ASCII case. */
DBX_API DBXResult DBXLoader_GetDriver(int32_t Count, const char16_t* const* Names, const char16_t* const* Values,
                                      void* ErrorMessage, DBXHandle* Driver);
/* The process-wide driver, created on first call; adds no reference. */
DBX_API DBXResult getSQLDriverPostgreSQL(const char16_t* VendorLib, const char16_t* ResourceFile, DBXHandle* Driver);
DBX_API DBXResult DBXDriver_CreateConnection(DBXHandle Driver, DBXHandle* Connection);
/* Writes nothing. */
DBX_API DBXResult DBXDriver_GetVersion(DBXHandle Driver, void* Version, int32_t MaxLength);

/* ---- Connection ---- */
/* Options as Name=Value pairs (HostName, Database, User_Name, Password,
 * SSLMode, ...); a name given twice counts once, with its first value. */
DBX_API DBXResult DBXConnection_Connect(DBXHandle Connection, int32_t Count, const char16_t* const* Names,
                                        const char16_t* const* Values);
DBX_API DBXResult DBXConnection_Disconnect(DBXHandle Connection);
/* A non-null CallbackEvent switches tracing on for this connection (and the
 * Tracelet monitor client with it); null switches it off. */
DBX_API DBXResult DBXConnection_SetCallbackEvent(DBXHandle Connection, void* CallbackHandle,
                                                 DBXTraceCallback CallbackEvent);
/* CommandType "Dbx.MetaData" makes a metadata command, "Dbx.StoredProcedure"
 * a stored-procedure command, anything else a SQL command. */
DBX_API DBXResult DBXConnection_CreateCommand(DBXHandle Connection, const char16_t* CommandType, DBXHandle* Command);
/* Not supported: DBXErrNotSupported. */
DBX_API DBXResult DBXConnection_GetMetaData(DBXHandle Connection, DBXHandle* MetaData);
/* IsolationLevel is not applied (the option "TransIsolation" decides). The
 * transaction handle is handed out also when the begin fails; a successful
 * commit or rollback frees it. */
DBX_API DBXResult DBXConnection_BeginTransaction(DBXHandle Connection, DBXHandle* Transaction, int64_t IsolationLevel);
DBX_API DBXResult DBXConnection_Commit(DBXHandle Connection, DBXHandle Transaction);
DBX_API DBXResult DBXConnection_Rollback(DBXHandle Connection, DBXHandle Transaction);
/* Writes nothing. */
DBX_API DBXResult DBXConnection_GetIsolation(DBXHandle Connection, int64_t* IsolationLevel);
/* Name compared exactly. MaxLength is the size of Value in bytes; the text
 * and its NUL are written only when they fit, else an empty text. MaxLength
 * 0 or below means the caller vouches that Value holds any value (the
 * framework's contract): the copy is then unbounded. */
DBX_API DBXResult DBXConnection_GetVendorProperty(DBXHandle Connection, const char16_t* Name, char16_t* Value,
                                                  int32_t MaxLength);

/* ---- Command and parameter row ---- */
/* The row is the command handle itself. */
DBX_API DBXResult DBXCommand_CreateParameterRow(DBXHandle Command, DBXHandle* Row);
DBX_API DBXResult DBXCommand_Prepare(DBXHandle Command, const char16_t* SQL, int32_t ParameterCount);
/* *Reader is the command's reader when the statement returned rows, else
 * null. Every execution hands out the same reader. */
DBX_API DBXResult DBXCommand_Execute(DBXHandle Command, DBXHandle* Reader);
DBX_API DBXResult DBXCommand_ExecuteImmediate(DBXHandle Command, const char16_t* SQL, DBXHandle* Reader);
/* Always DBXErrNoData with a null reader. */
DBX_API DBXResult DBXCommand_GetNextReader(DBXHandle Command, DBXHandle* Reader);
DBX_API DBXResult DBXCommand_GetRowsAffected(DBXHandle Command, int64_t* Rows);
DBX_API DBXResult DBXCommand_SetRowSetSize(DBXHandle Command, int64_t RowSetSize);
/* Accepted and ignored. */
DBX_API DBXResult DBXCommand_SetMaxBlobSize(DBXHandle Command, int64_t MaxBlobSize);
DBX_API DBXResult DBXCommand_GetParameterCount(DBXHandle Command, int64_t* Count);
DBX_API DBXResult DBXCommand_GetParameterType(DBXHandle Command, int32_t Ordinal, int64_t* DBXType, int64_t* DBXSubType,
                                              int64_t* Size, int64_t* Precision, int64_t* Scale, int32_t* Nullable);
/* Describes parameter Ordinal (0 .. 65534; others give DBXErrInvalidOrdinal);
 * Name is stored as given and never read; Size 0 .. 2^31 - 1. */
DBX_API DBXResult DBXParameterRow_SetParameterType(DBXHandle Row, int32_t Ordinal, const char16_t* Name,
                                                   int32_t ChildPosition, int32_t ParamDirection, int32_t DBXType,
                                                   int32_t DBXSubType, int64_t Size, int64_t Precision, int32_t Scale);

/* ---- Reader ---- */
DBX_API DBXResult DBXReader_GetColumnCount(DBXHandle Reader, int64_t* Count);
/* Name: a buffer of DBX_COLUMN_NAME_CHARS UTF-16 units. */
DBX_API DBXResult DBXReader_GetColumnMetadata(DBXHandle Reader, int32_t Ordinal, char16_t* Name, int64_t* DBXType,
                                              int64_t* DBXSubType, int64_t* Length, int64_t* Precision, int64_t* Scale,
                                              int64_t* Flags);
/* DBXErrNone on a row, DBXErrEOF past the last one (and on every later call). */
DBX_API DBXResult DBXReader_Next(DBXHandle Reader);

/* ---- Row getters: a reader's current row, or an output parameter of a
 * command handle. A reader writes the value in the representation of the
 * column's reported type (the getter's name does not convert), at most the
 * reported Length (strings: Length units with the NUL). A BLOB column (memos
 * included) is read with DBXRow_GetBytes and DBXRow_GetByteLength: the value
 * getters (DBXRow_GetBoolean too) and DBXRow_GetFixedBytes write nothing
 * there and give DBXErrNotSupported, with a message naming the column.
 * An output parameter is converted to the getter's own form and written at
 * most its described Size bytes (a fixed-size form larger than a Size
 * above 0 gives DBXErrInvalidLength): strings Size bytes with the NUL;
 * DBXRow_GetBoolean a 16-bit 0 or 1 (one or four bytes when the Boolean
 * parameter is described with that Size); DBXRow_GetSingle a float;
 * DBXRow_GetInt8, GetInt16 and GetInt32 give an unsigned type of their width
 * its bits. A money parameter is read with DBXRow_GetInt64 (1/10000 units,
 * as DBXWritableRow_SetInt64 takes them) or DBXRow_GetDouble, not with the
 * narrower integer getters. A BLOB parameter is read with the byte getters
 * only, a memo also with DBXRow_GetString and DBXRow_GetWideString; other
 * getters give DBXErrNotSupported with a message naming the type and the
 * getters that read it. DBXRow_GetFixedBytes writes the described type's
 * own form (a UInt8 in one byte, a Single as a float; bytes, BLOBs and
 * memos as the bytes DBXRow_GetBytes reads, cut to Size). ---- */
DBX_API DBXResult DBXRow_GetString(DBXHandle Row, int32_t Ordinal, void* Value, int32_t* IsNull);
DBX_API DBXResult DBXRow_GetWideString(DBXHandle Row, int32_t Ordinal, void* Value, int32_t* IsNull);
DBX_API DBXResult DBXRow_GetBoolean(DBXHandle Row, int32_t Ordinal, void* Value, int32_t* IsNull);
DBX_API DBXResult DBXRow_GetUInt8(DBXHandle Row, int32_t Ordinal, void* Value, int32_t* IsNull);
DBX_API DBXResult DBXRow_GetInt8(DBXHandle Row, int32_t Ordinal, void* Value, int32_t* IsNull);
DBX_API DBXResult DBXRow_GetInt16(DBXHandle Row, int32_t Ordinal, void* Value, int32_t* IsNull);
DBX_API DBXResult DBXRow_GetInt32(DBXHandle Row, int32_t Ordinal, void* Value, int32_t* IsNull);
DBX_API DBXResult DBXRow_GetInt64(DBXHandle Row, int32_t Ordinal, void* Value, int32_t* IsNull);
DBX_API DBXResult DBXRow_GetSingle(DBXHandle Row, int32_t Ordinal, void* Value, int32_t* IsNull);
DBX_API DBXResult DBXRow_GetDouble(DBXHandle Row, int32_t Ordinal, void* Value, int32_t* IsNull);
DBX_API DBXResult DBXRow_GetBcd(DBXHandle Row, int32_t Ordinal, void* Value, int32_t* IsNull);
DBX_API DBXResult DBXRow_GetTimeStamp(DBXHandle Row, int32_t Ordinal, void* Value, int32_t* IsNull);
/* Not supported: always DBXErrInvalidHandle. */
DBX_API DBXResult DBXRow_GetTimeStampOffset(DBXHandle Row, int32_t Ordinal, void* Value, int32_t* IsNull);
DBX_API DBXResult DBXRow_GetTime(DBXHandle Row, int32_t Ordinal, void* Value, int32_t* IsNull);
DBX_API DBXResult DBXRow_GetDate(DBXHandle Row, int32_t Ordinal, void* Value, int32_t* IsNull);
/* BLOB, bytes and var-bytes columns and output parameters. Value holds
 * LastIndex bytes (decided: LastIndex is the buffer's length, the index just
 * past its last byte); at most Length bytes from byte Offset of the value
 * are written at Value + ValueOffset, never past LastIndex. *ReturnLength is
 * the number of bytes written (a var-bytes column: the value's length,
 * written after its 16-bit length prefix at Value). An 8-bit memo parameter
 * gives UTF-8, a wide one UTF-16; a bytes or var-bytes parameter its value
 * cut to its described Size. A negative Offset, ValueOffset or Length, a
 * LastIndex below ValueOffset, or a null Value with room gives
 * DBXErrDriverException; a column or parameter of another type
 * DBXErrNotSupported. */
DBX_API DBXResult DBXRow_GetBytes(DBXHandle Row, int32_t Ordinal, int64_t Offset, void* Value, int64_t LastIndex,
                                  int64_t ValueOffset, int64_t Length, int64_t* ReturnLength, int32_t* IsNull);
/* The value in its fixed-size form (time stamps as TSQLTimeStamp), bounded
 * as the getters above; LastIndex and ValueOffset are not used. */
DBX_API DBXResult DBXRow_GetFixedBytes(DBXHandle Row, int32_t Ordinal, void* Value, int64_t LastIndex,
                                       int32_t ValueOffset, int32_t* IsNull);
/* A BLOB column's or a BLOB, memo, bytes or var-bytes parameter's length in
 * the bytes DBXRow_GetBytes reads; a bytes or var-bytes column's length. */
DBX_API DBXResult DBXRow_GetByteLength(DBXHandle Row, int32_t Ordinal, int64_t* Length, int32_t* IsNull);
/* Object type of an object or array column; MaxLength bytes of Value, as
 * DBXConnection_GetVendorProperty copies, but a limit of 0 writes nothing. */
DBX_API DBXResult DBXRow_GetObjectTypeName(DBXHandle Row, int32_t Ordinal, char16_t* Value, int32_t MaxLength);

/* ---- Writable row: input parameters of a command handle, described first
 * with DBXParameterRow_SetParameterType. A setter's value is read in the
 * setter's own form, never past its Length, and converted to the described
 * type; a setter that does not fit the type gives DBXErrDriverException
 * with a message naming the type and the setters that fit it (a value out
 * of the type's range, or a malformed one, gives it too). A refused value
 * leaves the parameter as it was. SetNull fits every type. The setters
 * that fit each type:
 * - String, WideString (any sub type): SetString, SetWideString; 8-bit
 *   text is UTF-8 and converted to and from UTF-16; text that is not
 *   well-formed UTF-8 (SetString) or UTF-16 (SetWideString: a surrogate
 *   without its pair) is refused, never sent changed.
 * - Blob with DBXSubTypeMemo or DBXSubTypeWide: SetString, SetWideString,
 *   SetBytes (a memo takes the bytes as UTF-8, a wide memo as UTF-16: an
 *   odd count is refused; the same well-formedness holds).
 * - Blob (other sub types), Bytes, VarBytes: SetBytes.
 * - Boolean and the integer types: SetBoolean, SetUInt8, SetInt8, SetInt16,
 *   SetInt32, SetInt64 (a Boolean is true for a value other than 0; a setter
 *   as wide as an unsigned type gives that type its bits, a wider one a
 *   value in the type's range, a narrower signed one no negative value).
 * - Double, Single: SetDouble, SetSingle, SetBcd (sent as a numeric), and
 *   the integer setters but SetBoolean (values without an exact double are
 *   refused). Double with DBXSubTypeMoney: SetInt64 (the amount in 1/10000
 *   units, as a money value is read), SetDouble, SetSingle (an amount
 *   outside -922337203685477.5808 .. 922337203685477.5807 is refused).
 * - Bcd, FmtBcd: SetBcd (a TBcd of more than 64 digits, more places than
 *   digits or a digit above 9 is refused).
 * - Date: SetDate, SetInt32 (a day number; one before day 1 is refused).
 *   Time: SetTime, SetInt32 (milliseconds of the day). DateTime:
 *   SetDouble. TimeStamp: SetTimeStamp, SetTimeStampOffset (a field out of
 *   its range, Fractions above 999 milliseconds included, is refused;
 *   SetTimeStampOffset's offset other than 0:00 goes with the time, the
 *   minutes counting in the hour's direction, for a timestamptz to apply
 *   and a timestamp to drop, and one beyond 15 hours or 59 minutes is
 *   refused). A date later than the driver can send is refused too.
 * - Cursor, Adt, Array, Ref, Table, Variant: SetNull only. ---- */
DBX_API DBXResult DBXWritableRow_SetNull(DBXHandle Row, int32_t Ordinal);
/* Length bytes of 8-bit text (no NUL needed). */
DBX_API DBXResult DBXWritableRow_SetString(DBXHandle Row, int32_t Ordinal, const char* Value, int64_t Length);
/* Length UTF-16 units (no NUL needed). */
DBX_API DBXResult DBXWritableRow_SetWideString(DBXHandle Row, int32_t Ordinal, const char16_t* Value, int64_t Length);
DBX_API DBXResult DBXWritableRow_SetBoolean(DBXHandle Row, int32_t Ordinal, uint8_t Value);
DBX_API DBXResult DBXWritableRow_SetUInt8(DBXHandle Row, int32_t Ordinal, uint8_t Value);
DBX_API DBXResult DBXWritableRow_SetInt8(DBXHandle Row, int32_t Ordinal, int8_t Value);
DBX_API DBXResult DBXWritableRow_SetInt16(DBXHandle Row, int32_t Ordinal, int16_t Value);
DBX_API DBXResult DBXWritableRow_SetInt32(DBXHandle Row, int32_t Ordinal, int32_t Value);
DBX_API DBXResult DBXWritableRow_SetInt64(DBXHandle Row, int32_t Ordinal, int64_t Value);
DBX_API DBXResult DBXWritableRow_SetSingle(DBXHandle Row, int32_t Ordinal, float Value);
DBX_API DBXResult DBXWritableRow_SetDouble(DBXHandle Row, int32_t Ordinal, double Value);
/* Milliseconds of the day. */
DBX_API DBXResult DBXWritableRow_SetTime(DBXHandle Row, int32_t Ordinal, int32_t Value);
/* Day number, 0001-01-01 is day 1. */
DBX_API DBXResult DBXWritableRow_SetDate(DBXHandle Row, int32_t Ordinal, int32_t Value);
DBX_API DBXResult DBXWritableRow_SetBcd(DBXHandle Row, int32_t Ordinal, TBcd Value);
DBX_API DBXResult DBXWritableRow_SetTimeStamp(DBXHandle Row, int32_t Ordinal, const TSQLTimeStamp* Value);
DBX_API DBXResult DBXWritableRow_SetTimeStampOffset(DBXHandle Row, int32_t Ordinal, const TSQLTimeStampOffset* Value);
/* The bytes Value[ValueOffset] .. Value[LastIndex - 1] (LastIndex as for
 * DBXRow_GetBytes); a BlobOffset above 0 gives DBXErrNotSupported. A negative
 * BlobOffset or ValueOffset, a LastIndex below ValueOffset or more than
 * 2^31 - 1 bytes give DBXErrDriverException. */
DBX_API DBXResult DBXWritableRow_SetBytes(DBXHandle Row, int32_t Ordinal, int64_t BlobOffset, const void* Value,
                                          int64_t LastIndex, int64_t ValueOffset);

/* ---- Every handle ---- */
/* Length in UTF-16 units (without NUL) of the message the handle keeps of
 * the calling thread's last failure on it (threads that share a handle read
 * their own): a connection's own, a command's and its reader's; 0 for the
 * driver and metadata commands (whose failures are kept on their
 * connection). */
DBX_API DBXResult DBXBase_GetErrorMessageLength(DBXHandle Handle, DBXResult LastResult, int64_t* Length);
/* Message must hold the length above plus one units: the calling thread's
 * message is written when it is no longer than the length this thread was
 * last given for the handle, else only a NUL. */
DBX_API DBXResult DBXBase_GetErrorMessage(DBXHandle Handle, DBXResult LastResult, char16_t* Message);
/* Frees a connection (after disconnecting), command or metadata command;
 * closes a reader (freed with its command); drops a driver reference. A
 * Close that fails and frees its object all the same (a connection's
 * Disconnect, a command's reader whose commit failed) keeps its message for
 * the calling thread with the handle: DBXBase_GetErrorMessageLength and
 * DBXBase_GetErrorMessage on the closed handle read it, until that thread's
 * next such failure; every other call on the handle answers DBXErrInvalidHandle. */
DBX_API DBXResult DBXBase_Close(DBXHandle Handle);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Every exported name, for clients that bind them at run time (dlsym) and
 * for the export-list check: X(name) once per export, 67 in all. */
#define KELPWIRE_DBX_EXPORTS(X)        \
  X(DBXLoader_GetDriver)               \
  X(getSQLDriverPostgreSQL)            \
  X(DBXDriver_CreateConnection)        \
  X(DBXDriver_GetVersion)              \
  X(DBXConnection_Connect)             \
  X(DBXConnection_Disconnect)          \
  X(DBXConnection_SetCallbackEvent)    \
  X(DBXConnection_CreateCommand)       \
  X(DBXConnection_GetMetaData)         \
  X(DBXConnection_BeginTransaction)    \
  X(DBXConnection_Commit)              \
  X(DBXConnection_Rollback)            \
  X(DBXConnection_GetIsolation)        \
  X(DBXConnection_GetVendorProperty)   \
  X(DBXCommand_CreateParameterRow)     \
  X(DBXCommand_Prepare)                \
  X(DBXCommand_Execute)                \
  X(DBXCommand_ExecuteImmediate)       \
  X(DBXCommand_GetNextReader)          \
  X(DBXCommand_GetRowsAffected)        \
  X(DBXCommand_SetRowSetSize)          \
  X(DBXCommand_SetMaxBlobSize)         \
  X(DBXCommand_GetParameterCount)      \
  X(DBXCommand_GetParameterType)       \
  X(DBXParameterRow_SetParameterType)  \
  X(DBXReader_GetColumnCount)          \
  X(DBXReader_GetColumnMetadata)       \
  X(DBXReader_Next)                    \
  X(DBXRow_GetString)                  \
  X(DBXRow_GetWideString)              \
  X(DBXRow_GetBoolean)                 \
  X(DBXRow_GetUInt8)                   \
  X(DBXRow_GetInt8)                    \
  X(DBXRow_GetInt16)                   \
  X(DBXRow_GetInt32)                   \
  X(DBXRow_GetInt64)                   \
  X(DBXRow_GetSingle)                  \
  X(DBXRow_GetDouble)                  \
  X(DBXRow_GetBcd)                     \
  X(DBXRow_GetTimeStamp)               \
  X(DBXRow_GetTimeStampOffset)         \
  X(DBXRow_GetTime)                    \
  X(DBXRow_GetDate)                    \
  X(DBXRow_GetBytes)                   \
  X(DBXRow_GetFixedBytes)              \
  X(DBXRow_GetByteLength)              \
  X(DBXRow_GetObjectTypeName)          \
  X(DBXWritableRow_SetNull)            \
  X(DBXWritableRow_SetString)          \
  X(DBXWritableRow_SetWideString)      \
  X(DBXWritableRow_SetBoolean)         \
  X(DBXWritableRow_SetUInt8)           \
  X(DBXWritableRow_SetInt8)            \
  X(DBXWritableRow_SetInt16)           \
  X(DBXWritableRow_SetInt32)           \
  X(DBXWritableRow_SetInt64)           \
  X(DBXWritableRow_SetSingle)          \
  X(DBXWritableRow_SetDouble)          \
  X(DBXWritableRow_SetTime)            \
  X(DBXWritableRow_SetDate)            \
  X(DBXWritableRow_SetBcd)             \
  X(DBXWritableRow_SetTimeStamp)       \
  X(DBXWritableRow_SetTimeStampOffset) \
  X(DBXWritableRow_SetBytes)           \
  X(DBXBase_GetErrorMessageLength)     \
  X(DBXBase_GetErrorMessage)           \
  X(DBXBase_Close)

#define KELPWIRE_DBX_EXPORT_COUNT 67

#endif /* KELPWIRE_DBX_H */
