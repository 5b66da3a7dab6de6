// Start-up of a backend connection: the SSL policy, opening the transport,
// SSL negotiation and authentication (implemented by the protocol classes,
// PgProtocolBase.h, in PgStartup.cpp).
#pragma once

#include <cstdint>

namespace kw {

enum _TSSLMode : uint8_t {
  _smDisable = 0,
  _smRequire = 1,
  _smPrefer = 2,
  _smAllow = 3,
  _smVerifyCA = 4,
  _smVerifyFull = 5
};

}  // namespace kw
