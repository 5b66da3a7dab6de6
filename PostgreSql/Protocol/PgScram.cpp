#include "PostgreSql/Protocol/PgScram.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "Common/Runtime/CRBase64.h"
#include "Common/Net/CRHashAlgorithm.h"
#include "Platform/SysUtils.h"

namespace kw {

namespace {

[[noreturn]] void Unexpected() { throw Exception("Unexpected server response"); }
[[noreturn]] void AuthFailed() { throw Exception("Authentication failed"); }

}  // namespace

TBytes HmacSha256(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen) {
  THash_SHA2_256 sha;
  uint8_t k[64] = {};
  if (keyLen > 64) {
    const TBytes& d = sha.ComputeHash(key, keyLen);
    std::memcpy(k, d.data(), d.size());
  } else if (keyLen) {
    std::memcpy(k, key, keyLen);
  }
  TBytes inner(64 + dataLen);
  for (int i = 0; i < 64; ++i) inner[i] = k[i] ^ 0x36;
  if (dataLen) std::memcpy(inner.data() + 64, data, dataLen);
  TBytes innerHash = sha.ComputeHash(inner.data(), inner.size());
  TBytes outer(64 + innerHash.size());
  for (int i = 0; i < 64; ++i) outer[i] = k[i] ^ 0x5c;
  std::memcpy(outer.data() + 64, innerHash.data(), innerHash.size());
  return sha.ComputeHash(outer.data(), outer.size());
}

TBytes HmacSha256(std::string_view key, std::string_view data) {
  return HmacSha256(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                    reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

TBytes PgScramHi(std::string_view password, const TBytes& salt, int32_t iterations) {
  const uint8_t* pw = reinterpret_cast<const uint8_t*>(password.data());
  TBytes block(salt);
  block.insert(block.end(), {0, 0, 0, 1});
  TBytes u = HmacSha256(pw, password.size(), block.data(), block.size());
  TBytes result = u;
  for (int32_t i = 1; i < iterations; ++i) {
    u = HmacSha256(pw, password.size(), u.data(), u.size());
    for (size_t j = 0; j < result.size(); ++j) result[j] ^= u[j];
  }
  return result;
}

std::string PgScramClientNonce() {
  uint8_t raw[12];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EOSError("no random source for the authentication nonce", errno);
    }
    got += size_t(n);
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string s(24, '0');
  for (int i = 0; i < 12; ++i) {
    s[2 * i] = kHex[raw[i] >> 4];
    s[2 * i + 1] = kHex[raw[i] & 15];
  }
  return s;
}

namespace {

std::string Base64Text(const TBytes& data) {
  TBytes t = TBase64::Encode(data);
  return std::string(t.begin(), t.end());
}

}  // namespace

// ------------------------------------------------------------------ exchange

TPgScramClient::TPgScramClient(std::string password, std::string clientFirstBare, std::string clientNonce)
    : FPassword(std::move(password)),
      FClientFirstBare(std::move(clientFirstBare)),
      FClientNonce(std::move(clientNonce)) {}

std::string TPgScramClient::ClientFinal(std::string_view serverFirst) {
  // r=<nonce>,s=<salt>,i=<count>[,extensions]
  std::string_view nonce, saltText, iterText;
  size_t pos = 0;
  int field = 0;
  while (pos < serverFirst.size()) {
    size_t comma = serverFirst.find(',', pos);
    std::string_view attr =
        serverFirst.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? serverFirst.size() : comma + 1;
    if (attr.size() < 2 || attr[1] != '=') Unexpected();
    std::string_view value = attr.substr(2);
    static const char kOrder[] = "rsi";
    if (field < 3) {
      if (attr[0] != kOrder[field]) Unexpected();
      (field == 0 ? nonce : field == 1 ? saltText : iterText) = value;
      ++field;
    } else if (attr[0] == 'm') {
      Unexpected();  // mandatory extension we do not know
    }
  }
  if (field < 3) Unexpected();
  // The server's nonce must extend ours, or a replayed exchange could pass.
  if (nonce.size() <= FClientNonce.size() || nonce.substr(0, FClientNonce.size()) != FClientNonce) AuthFailed();
  if (saltText.empty()) AuthFailed();
  TBytes salt = TBase64::Decode(TBytes(saltText.begin(), saltText.end()));
  if (salt.empty()) AuthFailed();
  int64_t iterations = 0;
  if (iterText.empty()) AuthFailed();
  for (char c : iterText) {
    if (c < '0' || c > '9') AuthFailed();
    iterations = iterations * 10 + (c - '0');
    if (iterations > kMaxIterations) AuthFailed();
  }
  if (iterations <= 0) AuthFailed();

  FSaltedPassword = PgScramHi(FPassword, salt, int32_t(iterations));
  TBytes clientKey =
      HmacSha256(FSaltedPassword.data(), FSaltedPassword.size(), reinterpret_cast<const uint8_t*>("Client Key"), 10);
  THash_SHA2_256 sha;
  TBytes storedKey = sha.ComputeHash(clientKey.data(), clientKey.size());
  std::string withoutProof = "c=biws,r=";
  withoutProof += nonce;
  FAuthMessage = FClientFirstBare + "," + std::string(serverFirst) + "," + withoutProof;
  TBytes signature = HmacSha256(storedKey.data(), storedKey.size(),
                                reinterpret_cast<const uint8_t*>(FAuthMessage.data()), FAuthMessage.size());
  TBytes proof(clientKey.size());
  for (size_t i = 0; i < proof.size(); ++i) proof[i] = clientKey[i] ^ signature[i];
  FHaveServerFirst = true;
  return withoutProof + ",p=" + Base64Text(proof);
}

void TPgScramClient::VerifyServerFinal(std::string_view serverFinal) const {
  if (!FHaveServerFirst) AuthFailed();
  if (serverFinal.substr(0, 2) == "e=") AuthFailed();
  if (serverFinal.substr(0, 2) != "v=") Unexpected();
  std::string_view sigText = serverFinal.substr(2);
  size_t comma = sigText.find(',');
  if (comma != std::string_view::npos) sigText = sigText.substr(0, comma);
  TBytes serverKey =
      HmacSha256(FSaltedPassword.data(), FSaltedPassword.size(), reinterpret_cast<const uint8_t*>("Server Key"), 10);
  TBytes sig = HmacSha256(serverKey.data(), serverKey.size(), reinterpret_cast<const uint8_t*>(FAuthMessage.data()),
                          FAuthMessage.size());
  std::string want = Base64Text(sig);
  // Constant-time compare of the encoded signature: the length is public.
  uint8_t diff = sigText.size() == want.size() ? 0 : 1;
  for (size_t i = 0; i < want.size(); ++i) diff |= uint8_t(want[i] ^ (i < sigText.size() ? sigText[i] : 0));
  if (diff) AuthFailed();
}

}  // namespace kw
