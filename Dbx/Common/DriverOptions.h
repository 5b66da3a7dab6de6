// The option table: the framework's connection option names, each with the
// option code the connection acts on and the kind of its value. Built once
// at library start-up, read-only afterwards (any thread may resolve names).
#pragma once

#include <cstdint>

#include "Platform/SysUtils.h"

namespace kw {

enum class TOptionType : uint8_t { otString = 0, otInteger = 1, otBoolean = 2, otCustom = 3 };

// Option codes the driver acts on (the table holds more, which connections
// ignore); codes 9 and 12 come from DBXConnection_SetCallbackEvent only.
enum TDbxOption : int32_t {
  optAutoCommit = 0,
  optIsolation = 6,
  optServerVersion = 8,
  optTraceCallback = 9,
  optHostName = 10,
  optDatabase = 11,
  optTraceHandle = 12,
  optServerCharSet = 15,
  optServerPort = 23,
  optTrimChar = 25,
  optQualifiedName = 26,
  optSchemaName = 28,
  optQualifiedName2 = 29,
  optQualifiedName3 = 30,
  optConnectionTimeout = 32,
  optLongStrings = 101,
  optEnableBCD = 102,
  optTrimFixedChar = 103,
  optVendorLib = 104,
  optReconnect = 106,
  optTraceletHost = 107,
  optTraceletPort = 108,
  optEnableLargeint = 109,
  optIPVersion = 110,
  optTrimVarChar = 111,
  optNullForZeroOrvaneDate = 112,
  optUseQuoteChar = 202,
  optCharset = 204,
  optBCDPrecision = 208,
  optUseUnicode = 209,
  optUseUnicodeMemo = 210,
  optFetchAll = 301,
  optPrepared = 302,
  optParamPrefix = 303,
  optUseUTF8 = 305,
  optParamCheck = 308,
  optSQLAzure = 310,
  optOIDAsLargeObject = 501,
  optExtendedFieldsInfo = 502,
  optUnknownAsString = 503,
  optSSLMode = 504,
  optSSLCACert = 505,
  optSSLCert = 506,
  optSSLKey = 507,
  optSSLCipherList = 508,
  optUnpreparedExecute = 509,
  optDetectParamTypes = 510,
  optCursorWithHold = 511,
  optSkipTransError = 512,
  optProtocolVersion = 513,
  optApplicationName = 514,
  optUuidWithBraces = 515,
};

// A resolved option value: integers and booleans (0 or 1) in Int; string
// options refer to the caller's text, valid for the call only.
struct TOptionValue {
  int64_t Int = 0;
  UStringView Text;
};

// Code 0 (and Int 0) for a name not in the table. Integer options raise
// EConvertError for a text that is not an integer.
int32_t ResolveOption(UStringView name, UStringView valueText, TOptionValue& value);

// Integer text with the characters at or below the blank trimmed away;
// EConvertError "'<text>' is not a valid integer value" otherwise.
int64_t OptionTextToInt(UStringView text);
// The trimmed text equals "TRUE" ignoring ASCII case.
bool OptionTextToBool(UStringView text);
// "True" or "False": a boolean option's value as it is read back.
const char16_t* OptionBoolText(bool v) noexcept;

void DriverOptionsInit();
void DriverOptionsFinal();

}  // namespace kw
