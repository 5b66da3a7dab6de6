/*
 * Builds the table of handle-taking exports as lambdas over one copy of the DbxApi. Each lambda
 * calls its export with the test's handle, followed by fixed arguments that point into this
 * object's members, so outputs have somewhere to land for as long as the table lives. Each entry
 * also records, as a DbxHandleKind bitmask, the kinds it accepts, and what other live kinds
 * answer, so a test can compare every export's result for every kind. The lambdas capture this,
 * which is why the class cannot be copied.
 */
#include "DbxExportCalls.h"

namespace kwtest {

DbxExportCalls::DbxExportCalls(const dbxclient::DbxApi& api) : FApi(api) {
  // The masks combine kinds: sql accepts a plain command or a "Dbx.MetaData" command, while cmd
  // accepts only a plain command, so on a metadata command the parameter exports expect
  // OtherKinds; row accepts a reader or a plain command.
  const uint32_t driver = hkDriver, conn = hkConnection, cmd = hkCommand, sql = hkCommand | hkMetaData,
                 row = hkReader | hkCommand, reader = hkReader;
  // Every live object answers for its messages; Close frees or closes what
  // it is given, but a closed reader is closed already and a transaction
  // ends with its Commit or Rollback.
  const uint32_t live = hkEveryKind, closable = hkEveryKind & ~(hkClosedReader | hkTransaction);
  // Each export named once: its name, the kinds it takes, its arguments
  // after the handle.
#define KW_CALL(name, takes, ...)                                                                                  \
  DbxExportCall {                                                                                                  \
    .Name = #name, .Takes = takes, .Call = [this](DBXHandle h) { return FApi.name(h __VA_OPT__(, ) __VA_ARGS__); } \
  }
  // The macro stringizes the name for Name, and __VA_OPT__ drops the comma for exports such as
  // DBXConnection_Disconnect that take nothing after the handle. Commit and Rollback pass the
  // tested handle as their second argument too. All outputs go to the same members (FOut, FN,
  // FText, FBuf), so each call overwrites the previous results. DBXBase_Close takes closable,
  // which leaves out closed readers and transactions.
  FCalls = {
      KW_CALL(DBXDriver_CreateConnection, driver, &FOut),
      KW_CALL(DBXDriver_GetVersion, driver, nullptr, 0),
      KW_CALL(DBXConnection_Connect, conn, 0, nullptr, nullptr),
      KW_CALL(DBXConnection_Disconnect, conn),
      KW_CALL(DBXConnection_SetCallbackEvent, conn, nullptr, nullptr),
      KW_CALL(DBXConnection_CreateCommand, conn, u"Dbx.SQL", &FOut),
      KW_CALL(DBXConnection_GetMetaData, conn, &FOut),
      KW_CALL(DBXConnection_BeginTransaction, conn, &FOut, 0),
      KW_CALL(DBXConnection_Commit, conn, h),
      KW_CALL(DBXConnection_Rollback, conn, h),
      KW_CALL(DBXConnection_GetIsolation, conn, &FN),
      KW_CALL(DBXConnection_GetVendorProperty, conn, u"UseUnicode", FText, sizeof FText),
      KW_CALL(DBXCommand_CreateParameterRow, cmd, &FOut),
      KW_CALL(DBXCommand_Prepare, sql, u"SELECT 1", 0),
      KW_CALL(DBXCommand_Execute, sql, &FOut),
      KW_CALL(DBXCommand_ExecuteImmediate, sql, u"SELECT 1", &FOut),
      KW_CALL(DBXCommand_GetNextReader, sql, &FOut),
      KW_CALL(DBXCommand_GetRowsAffected, sql, &FN),
      KW_CALL(DBXCommand_SetRowSetSize, sql, 10),
      KW_CALL(DBXCommand_SetMaxBlobSize, sql, 10),
      KW_CALL(DBXCommand_GetParameterCount, cmd, &FN),
      KW_CALL(DBXCommand_GetParameterType, cmd, 0, &FN, &FN, &FN, &FN, &FN, &FIsNull),
      KW_CALL(DBXParameterRow_SetParameterType, cmd, 0, nullptr, 0, DBXParameterDirectionIn, DBXTypeInt32, 0, 4, 0, 0),
      KW_CALL(DBXReader_GetColumnCount, reader, &FN),
      KW_CALL(DBXReader_GetColumnMetadata, reader, 0, FText, &FN, &FN, &FN, &FN, &FN, &FN),
      KW_CALL(DBXReader_Next, reader),
      KW_CALL(DBXRow_GetString, row, 0, FBuf, &FIsNull),
      KW_CALL(DBXRow_GetWideString, row, 0, FBuf, &FIsNull),
      KW_CALL(DBXRow_GetBoolean, row, 0, FBuf, &FIsNull),
      KW_CALL(DBXRow_GetUInt8, row, 0, FBuf, &FIsNull),
      KW_CALL(DBXRow_GetInt8, row, 0, FBuf, &FIsNull),
      KW_CALL(DBXRow_GetInt16, row, 0, FBuf, &FIsNull),
      KW_CALL(DBXRow_GetInt32, row, 0, FBuf, &FIsNull),
      KW_CALL(DBXRow_GetInt64, row, 0, FBuf, &FIsNull),
      KW_CALL(DBXRow_GetSingle, row, 0, FBuf, &FIsNull),
      KW_CALL(DBXRow_GetDouble, row, 0, FBuf, &FIsNull),
      KW_CALL(DBXRow_GetBcd, row, 0, FBuf, &FIsNull),
      KW_CALL(DBXRow_GetTimeStamp, row, 0, FBuf, &FIsNull),
      KW_CALL(DBXRow_GetTimeStampOffset, row, 0, FBuf, &FIsNull),
      KW_CALL(DBXRow_GetTime, row, 0, FBuf, &FIsNull),
      KW_CALL(DBXRow_GetDate, row, 0, FBuf, &FIsNull),
      KW_CALL(DBXRow_GetBytes, row, 0, 0, FBuf, sizeof FBuf, 0, sizeof FBuf, &FN, &FIsNull),
      KW_CALL(DBXRow_GetFixedBytes, row, 0, FBuf, sizeof FBuf, 0, &FIsNull),
      // A handle neither a command nor a reader has no byte length.
      [this] {
        // Live handles of other kinds answer DBXErrNotSupported here instead of
        // DBXErrInvalidHandle; the lambda is invoked immediately so that this one field can be set
        // after the macro's designated initializer.
        DbxExportCall c = KW_CALL(DBXRow_GetByteLength, row, 0, &FN, &FIsNull);
        c.OtherKinds = DBXErrNotSupported;
        return c;
      }(),
      KW_CALL(DBXRow_GetObjectTypeName, reader, 0, FText, sizeof FText),
      KW_CALL(DBXWritableRow_SetNull, cmd, 0),
      KW_CALL(DBXWritableRow_SetString, cmd, 0, "x", 1),
      KW_CALL(DBXWritableRow_SetWideString, cmd, 0, u"x", 1),
      KW_CALL(DBXWritableRow_SetBoolean, cmd, 0, 1),
      KW_CALL(DBXWritableRow_SetUInt8, cmd, 0, 1),
      KW_CALL(DBXWritableRow_SetInt8, cmd, 0, 1),
      KW_CALL(DBXWritableRow_SetInt16, cmd, 0, 1),
      KW_CALL(DBXWritableRow_SetInt32, cmd, 0, 1),
      KW_CALL(DBXWritableRow_SetInt64, cmd, 0, 1),
      KW_CALL(DBXWritableRow_SetSingle, cmd, 0, 1),
      KW_CALL(DBXWritableRow_SetDouble, cmd, 0, 1),
      KW_CALL(DBXWritableRow_SetTime, cmd, 0, 1),
      KW_CALL(DBXWritableRow_SetDate, cmd, 0, 1),
      KW_CALL(DBXWritableRow_SetBcd, cmd, 0, FBcd),
      KW_CALL(DBXWritableRow_SetTimeStamp, cmd, 0, &FTs),
      KW_CALL(DBXWritableRow_SetTimeStampOffset, cmd, 0, &FTso),
      KW_CALL(DBXWritableRow_SetBytes, cmd, 0, 0, FBuf, 4, 0),
      KW_CALL(DBXBase_GetErrorMessageLength, live, 0, &FN),
      KW_CALL(DBXBase_GetErrorMessage, live, 0, FText),
      KW_CALL(DBXBase_Close, closable),
  };
#undef KW_CALL
}

}  // namespace kwtest
