// Numbered properties: the ids every provider class takes through
// SetProp/GetProp, and the helpers their handlers share.
//
// Convention: SetProp(Prop, Value) and GetProp(Prop, Value) are virtual on
// each provider class. A class handles the ids it knows and passes every
// other id to its base; the root class of each family ends the chain with
// KW_UNKNOWN_PROP, which always raises (a wrong id is a programming error
// and must not turn into a silent False). GetProp clears Value first.
// Ids from 1000 up belong to the PostgreSQL provider.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/SysUtils.h"
#include "Platform/Variant.h"

namespace kw {

using TPropId = int32_t;

constexpr TPropId propUsername = 1;
constexpr TPropId propPassword = 2;
constexpr TPropId propServer = 3;
constexpr TPropId propConnectionTimeout = 4;
constexpr TPropId propAutoCommit = 5;
constexpr TPropId propScanParams = 7;
constexpr TPropId propRowsAffected = 9;
constexpr TPropId propUniDirectional = 10;
constexpr TPropId propFetchRows = 11;
constexpr TPropId propFetchAll = 12;
constexpr TPropId propLongStrings = 14;
constexpr TPropId propFlatBuffers = 15;
constexpr TPropId propConvertEOL = 16;
constexpr TPropId propIndexFieldNames = 17;
constexpr TPropId propDisconnectedMode = 19;
constexpr TPropId propDisableParamScan = 20;
constexpr TPropId propQuoteNames = 21;
constexpr TPropId propIsolationLevel = 22;
constexpr TPropId propTransactionReadOnly = 23;
constexpr TPropId propDatabase = 24;
constexpr TPropId propPort = 25;
constexpr TPropId propMaxStringSize = 26;
constexpr TPropId propEnableBCD = 27;
constexpr TPropId propEnableFMTBCD = 28;
constexpr TPropId propReserved29 = 29;  // command: set ignored, get True
constexpr TPropId propReadOnly = 30;
constexpr TPropId propReserved31 = 31;  // command: set ignored
constexpr TPropId propReserved32 = 32;  // command: get False
constexpr TPropId propLockFetchAll = 33;
constexpr TPropId propDefaultSortType = 34;
constexpr TPropId propLastInsertId = 35;
constexpr TPropId propExtendedFieldsInfo = 37;
constexpr TPropId propDefaultValues = 38;
constexpr TPropId propFieldOrigins = 39;
constexpr TPropId propReserved40 = 40;  // command: get False
constexpr TPropId propReserved41 = 41;  // record set: set ignored
constexpr TPropId propSSLEnabled = 60;
constexpr TPropId propSSLCA = 61;
constexpr TPropId propSSLCert = 62;
constexpr TPropId propSSLKey = 63;
constexpr TPropId propSSLCipher = 64;
constexpr TPropId propSSLIgnoreServerCertificateValidity = 65;
constexpr TPropId propSSLIgnoreServerCertificateConstraints = 66;
constexpr TPropId propSSLTrustServerCertificate = 67;
constexpr TPropId propSSLIgnoreServerCertificateInsecurity = 68;
constexpr TPropId propIPVersion = 80;
constexpr TPropId propFullRefresh = 81;
constexpr TPropId propSetFieldsReadOnly = 82;
constexpr TPropId propKeyFields = 83;
constexpr TPropId propUpdatingTable = 84;
constexpr TPropId propParamsProcessed = 88;
constexpr TPropId propCommandTimeout = 89;
constexpr TPropId propUseUnicode = 90;
constexpr TPropId propReserved92 = 92;  // command: set ignored, get False
constexpr TPropId propBatchIters = 93;
constexpr TPropId propBatchOffset = 94;
constexpr TPropId propUseBlankValues = 95;

// Largest row count of one fetch block (the block header counts items in 16 bits).
constexpr int32_t MaxFetchRows = 65535;

// The ordinal an enumeration property is given: one outside 0..high is an
// ERangeError (and the caller's setting keeps its value).
int32_t EnumPropValue(const Variant& value, int32_t high);

// Raises the unknown-id assertion (message: the decimal id) naming the
// caller's module and line.
[[noreturn]] void RaiseUnknownProp(TPropId prop, const char* file, int line);

}  // namespace kw

#define KW_UNKNOWN_PROP(prop) ::kw::RaiseUnknownProp((prop), __FILE__, __LINE__)
