// SCRAM-SHA-256 client exchange (RFC 5802 / RFC 7677, no channel binding)
// and its primitives: HMAC-SHA-256 and PBKDF2 (Hi).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/SysUtils.h"

namespace kw {

TBytes HmacSha256(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen);
TBytes HmacSha256(std::string_view key, std::string_view data);
// Time by which a key derivation must be done; Never: no limit.
using TPgDeadline = std::chrono::steady_clock::time_point;
constexpr TPgDeadline kPgNoDeadline = TPgDeadline::max();

// PBKDF2 with HMAC-SHA-256, 32-byte output. Allocates nothing per iteration;
// past the deadline it raises a fatal EPgError (the count is the server's).
TBytes PgScramHi(std::string_view password, const TBytes& salt, int32_t iterations,
                 TPgDeadline deadline = kPgNoDeadline);

// Growable byte array with a used length.
class BytesBuilder {
public:
  explicit BytesBuilder(size_t capacity = 64) { FData.reserve(capacity); }
  BytesBuilder& Append(const TBytes& bytes) {
    FData.insert(FData.end(), bytes.begin(), bytes.end());
    return *this;
  }
  BytesBuilder& Append(std::string_view text) {
    FData.insert(FData.end(), text.begin(), text.end());
    return *this;
  }
  BytesBuilder& Append(uint8_t b) {
    FData.push_back(b);
    return *this;
  }
  TBytes ToBytes() const { return FData; }
  size_t Length() const { return FData.size(); }

private:
  TBytes FData;
};

// 24 upper-case hexadecimal characters from the system's cryptographic generator.
std::string PgScramClientNonce();

// One SCRAM-SHA-256 exchange. Every server value is checked before use;
// failures raise Exception "Unexpected server response" (malformed message)
// or "Authentication failed" (bad nonce, salt, count or signature).
class TPgScramClient {
public:
  // clientFirstBare is "n=<user>,r=<nonce>"; clientNonce its nonce. The
  // password is taken as the server took it (PgSaslPrepPassword).
  TPgScramClient(std::string password, std::string clientFirstBare, std::string clientNonce,
                 TPgDeadline deadline = kPgNoDeadline);
  // Answer to server-first-message: client-final-message.
  std::string ClientFinal(std::string_view serverFirst);
  // Checks server-final-message ("v=..."); raises when the signature is wrong.
  void VerifyServerFinal(std::string_view serverFinal) const;

  // Upper bound of the server-chosen iteration count (CPU cost per login).
  static constexpr int32_t kMaxIterations = 10'000'000;

private:
  std::string FPassword;
  std::string FClientFirstBare;
  std::string FClientNonce;
  TPgDeadline FDeadline;
  TBytes FSaltedPassword;
  std::string FAuthMessage;
  bool FHaveServerFirst = false;
};

}  // namespace kw
