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

// The SSL policy's decisions, shared by connect and cancel.
// The connection starts with an SSL request (allow only on its retry).
constexpr bool PgSSLRequestWanted(_TSSLMode mode) noexcept {
  return mode == _smRequire || mode == _smPrefer || mode == _smVerifyCA || mode == _smVerifyFull;
}
// A server that refuses TLS is refused (no clear-text fall-back).
constexpr bool PgSSLRequired(_TSSLMode mode) noexcept {
  return mode == _smRequire || mode == _smVerifyCA || mode == _smVerifyFull;
}
// The server's certificate chain is verified; under verify-full its host name too.
constexpr bool PgSSLVerifiesChain(_TSSLMode mode) noexcept { return mode == _smVerifyCA || mode == _smVerifyFull; }
constexpr bool PgSSLVerifiesHostName(_TSSLMode mode) noexcept { return mode == _smVerifyFull; }
// After a failed first attempt in clear text, one attempt with TLS follows.
constexpr bool PgSSLRetryWithTLS(_TSSLMode mode) noexcept { return mode == _smAllow; }

}  // namespace kw
