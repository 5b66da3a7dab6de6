// The driver's option table as plain data: one X(name, kind, code, partial,
// converter) row per connection option, in table order (the first match
// wins). Names match whole ignoring ASCII case; a row marked partial also
// matches a key that holds its name in exact case. Kinds are S (string),
// I (integer), B (boolean) and C (the converter named in the row). It needs
// nothing else, so tools that play the framework can know the names the
// driver resolves without a copy of the table.
#pragma once

// clang-format off
#define KW_DRIVER_OPTION_TABLE(X) \
  X("HostName", S, 10, false, nullptr) \
  X("RoleName", S, 3, false, nullptr) \
  X("WaitOnLocks", B, 4, false, nullptr) \
  X("CommitRetain", B, 5, false, nullptr) \
  X("AutoCommit", B, 0, false, nullptr) \
  X("BlockingMode", B, 1, false, nullptr) \
  X("ServerCharSet", S, 15, false, nullptr) \
  X("TransIsolation", C, 6, true, ConvertTransIsolation) \
  X("SqlDialect", I, 16, false, nullptr) \
  X("OS Authentication", B, 20, false, nullptr) \
  X("Server Port", S, 23, false, nullptr) \
  X("Multiple Transaction", B, 22, false, nullptr) \
  X("Trim Char", B, 25, false, nullptr) \
  X("Custom String", S, 31, false, nullptr) \
  X("Connection Timeout", I, 32, false, nullptr) \
  X("VendorLib", S, 104, false, nullptr) \
  X("VendorLibOSx", S, 105, false, nullptr) \
  X("LongStrings", B, 101, false, nullptr) \
  X("EnableBCD", B, 102, false, nullptr) \
  X("Reconnect", B, 106, false, nullptr) \
  X("TraceletHost", S, 107, false, nullptr) \
  X("TraceletPort", I, 108, false, nullptr) \
  X("EnableLargeint", B, 109, false, nullptr) \
  X("IPVersion", S, 110, false, nullptr) \
  X("InternalName", S, 201, false, nullptr) \
  X("UseQuoteChar", B, 202, false, nullptr) \
  X("FetchAll", B, 301, false, nullptr) \
  X("CharLength", I, 203, false, nullptr) \
  X("Prepared", B, 302, false, nullptr) \
  X("ParamPrefix", B, 303, false, nullptr) \
  X("TrimFixedChar", B, 103, false, nullptr) \
  X("TrimVarChar", B, 111, false, nullptr) \
  X("Charset", S, 204, false, nullptr) \
  X("IntegerPrecision", I, 205, false, nullptr) \
  X("SmallIntPrecision", I, 206, false, nullptr) \
  X("FloatPrecision", I, 207, false, nullptr) \
  X("BCDPrecision", S, 208, false, nullptr) \
  X("UnknownNumberScale", I, 217, false, nullptr) \
  X("EnableBoolean", B, 304, false, nullptr) \
  X("UseUnicode", B, 209, false, nullptr) \
  X("UseUnicodeMemo", B, 210, false, nullptr) \
  X("UnicodeEnvironment", B, 211, false, nullptr) \
  X("UseDateParams", B, 212, false, nullptr) \
  X("ClobAsWideMemo", B, 213, false, nullptr) \
  X("UnicodeClobParams", B, 214, false, nullptr) \
  X("HomeName", S, 215, false, nullptr) \
  X("UnicodeAsNational", B, 216, false, nullptr) \
  X("CommandTimeout", I, 306, false, nullptr) \
  X("Command Timeout", I, 306, false, nullptr) \
  X("RequiredFields", S, 307, false, nullptr) \
  X("OptimizedNumerics", B, 401, false, nullptr) \
  X("BooleanDomainFields", B, 402, false, nullptr) \
  X("LockTimeout", I, 403, false, nullptr) \
  X("ForceUsingDefaultPort", B, 404, false, nullptr) \
  X("ForceUnloadClientLibrary", B, 405, false, nullptr) \
  X("WireCompression", B, 406, false, nullptr) \
  X("SchemaName", S, 28, false, nullptr) \
  X("OIDAsLargeObject", B, 501, false, nullptr) \
  X("ExtendedFieldsInfo", B, 502, false, nullptr) \
  X("UnknownAsString", B, 503, false, nullptr) \
  X("SSLMode", S, 504, false, nullptr) \
  X("SSLCACert", S, 505, false, nullptr) \
  X("SSLCert", S, 506, false, nullptr) \
  X("SSLKey", S, 507, false, nullptr) \
  X("SSLCipherList", S, 508, false, nullptr) \
  X("UnpreparedExecute", B, 509, false, nullptr) \
  X("DetectParamTypes", B, 510, false, nullptr) \
  X("CursorWithHold", B, 511, false, nullptr) \
  X("SkipTransError", B, 512, false, nullptr) \
  X("ProtocolVersion", S, 513, false, nullptr) \
  X("ApplicationName", S, 514, false, nullptr) \
  X("UuidWithBraces", B, 515, false, nullptr) \
  X("ASCIIDataBase", B, 601, false, nullptr) \
  X("BusyTimeout", I, 602, false, nullptr) \
  X("EnableSharedCache", B, 603, false, nullptr) \
  X("EncryptionKey", S, 604, false, nullptr) \
  X("NewEncryptionKey", S, 605, false, nullptr) \
  X("ReadUncommitted", B, 606, false, nullptr) \
  X("DeferredBlobRead", B, 607, false, nullptr) \
  X("DeferredArrayRead", B, 608, false, nullptr) \
  X("Direct", B, 609, false, nullptr) \
  X("ForceCreateDatabase", B, 610, false, nullptr) \
  X("EncryptionAlgorithm", C, 611, false, ConvertEncryptionAlgorithm) \
  X("ForeignKeys", B, 612, false, nullptr) \
  X("DateFormat", S, 613, false, nullptr) \
  X("TimeFormat", S, 614, false, nullptr) \
  X("EnableLoadExtension", B, 615, false, nullptr) \
  X("NullForZeroOrvaneDate", B, 112, false, nullptr) \
  X("AttachDBFileName", S, 311, false, nullptr) \
  X("UseDescribeParams", B, 312, false, nullptr) \
  X("ParamCheck", B, 308, false, nullptr)
// clang-format on
