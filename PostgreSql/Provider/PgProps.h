// The PostgreSQL provider's numbered properties (ids from 1000 up) and the
// choices they take: protocol version and SSL mode.
#pragma once

#include "Common/Provider/CRProps.h"

namespace kw {

enum TProtocolVersion : int32_t { pv20 = 0, pv30 = 1, pvAuto = 2 };

// The order is the driver's numbering of the SSLMode option.
enum TSSLMode : int32_t { smDisable = 0, smRequire = 1, smPrefer = 2, smAllow = 3, smVerifyCA = 4, smVerifyFull = 5 };

constexpr TPropId propSchema = 1001;
constexpr TPropId propCharset = 1003;
constexpr TPropId propEnablePgTimeStamps = 1005;
constexpr TPropId propIntervalAsString = 1006;
constexpr TPropId propEnableGeometrics = 1007;
constexpr TPropId propEnableComposites = 1008;
constexpr TPropId propForceSimpleProtocol = 1009;
constexpr TPropId propOIDAsInt = 1010;
constexpr TPropId propCacheBlobs = 1011;
constexpr TPropId propDeferredBlobRead = 1012;
constexpr TPropId propCursorAsString = 1014;
constexpr TPropId propUnknownAsString = 1015;
constexpr TPropId propProtocolVersion = 1017;
constexpr TPropId propSSLMode = 1018;
constexpr TPropId propFieldsAsText = 1023;
constexpr TPropId propUseParamTypes = 1027;
constexpr TPropId propCursorWithHold = 1028;
constexpr TPropId propApplicationName = 1029;
constexpr TPropId propBCDPrecision = 1030;
constexpr TPropId propEnableDomains = 1031;
constexpr TPropId propDistinctParams = 1032;
constexpr TPropId propImmediateNotices = 1033;
constexpr TPropId propMessagesCharset = 1034;
constexpr TPropId propRedshiftConnection = 1035;
constexpr TPropId propUuidWithBraces = 1036;

}  // namespace kw
