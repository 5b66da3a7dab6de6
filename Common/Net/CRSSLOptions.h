// TLS settings a connection carries, apart from the TLS transport itself so
// that a protocol client can hold them without pulling in OpenSSL's binding.
#pragma once

#include "Platform/SysUtils.h"

namespace kw {

// CA, certificate, key and cipher list reach the transport; the other fields
// are only stored and copied.
class TSSLOptions {
public:
  void Assign(const TSSLOptions& source) { *this = source; }

  bool FEnabled = false;
  UString FCA;
  UString FCert;
  UString FKey;
  UString FCipher;
  bool FIgnoreServerCertificateValidity = false;
  bool FIgnoreServerCertificateConstraints = false;
  bool FTrustServerCertificate = false;
  bool FForceUseTrustServerCertificate = false;
  bool FIgnoreServerCertificateInsecurity = false;
  UString FIdentityDNSName;
};

}  // namespace kw
