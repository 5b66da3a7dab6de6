/*
 * Provides the SCRAM-SHA-256 client side: HMAC-SHA-256, PBKDF2 (Hi), a random nonce and the
 * two-step exchange. ClientFinal parses the server-first message, derives the salted password and
 * stores it with the auth message. VerifyServerFinal uses both to check the server's signature, so
 * it must run after ClientFinal. Malformed server text raises "Unexpected server response", and
 * bad values raise "Authentication failed".
 */
#include "PostgreSql/Protocol/PgScram.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "Common/Net/CRHashAlgorithm.h"
#include "Common/Net/CRVioUtils.h"
#include "Common/Runtime/CRBase64.h"
#include "Platform/SysUtils.h"
#include "PostgreSql/Protocol/PgError.h"

namespace kw {

namespace {

[[noreturn]] void Unexpected() { throw Exception("Unexpected server response"); }
[[noreturn]] void AuthFailed() { throw Exception("Authentication failed"); }

}  // namespace

// Takes the raw bytes of both views; no text conversion is applied.
TBytes HmacSha256(std::string_view key, std::string_view data) {
  return HmacSha256(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                    reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

namespace {

// HMAC-SHA-256 with one key: the states after the key's inner and outer pads
// are computed once, so a MAC of a 32-byte message costs two compressions.
class THmacSha256Key {
public:
  // Keys longer than the 64-byte SHA-256 block are hashed to 32 bytes first. Shorter keys are
  // zero-padded to 64 bytes.
  THmacSha256Key(const uint8_t* key, size_t keyLen) {
    uint8_t k[64] = {};
    if (keyLen > 64) {
      THash_SHA2_256 sha;
      const TBytes& d = sha.ComputeHash(key, keyLen);
      std::memcpy(k, d.data(), d.size());
    } else if (keyLen) {
      std::memcpy(k, key, keyLen);
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
    Sha256InitialState(FInner);
    Sha256Compress(FInner, pad);
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
    Sha256InitialState(FOuter);
    Sha256Compress(FOuter, pad);
  }

  // out (32 bytes) := HMAC(key, data); out may overlap data.
  void Mac(const uint8_t* data, size_t len, uint8_t* out) const {
    uint8_t inner[32];
    // The inner digest goes to a local buffer before the outer pass writes out. This lets out
    // alias data, as PgScramHi's key.Mac(u, 32, u) requires.
    Finish(FInner, data, len, inner);
    Finish(FOuter, inner, 32, out);
  }

private:
  // SHA-256 of a pad block (the state) followed by data.
  static void Finish(const uint32_t* padState, const uint8_t* data, size_t len, uint8_t* out) {
    uint32_t s[8];
    std::memcpy(s, padState, sizeof s);
    // The length counts the 64-byte pad block already absorbed into the state. Example: len 32
    // gives (64 + 32) * 8 = 768 bits. 32 + 1 + 8 <= 64, so one tail block is used; len 56 would
    // need two.
    const uint64_t bits = (64 + uint64_t(len)) * 8;
    for (; len >= 64; data += 64, len -= 64) Sha256Compress(s, data);
    uint8_t tail[128] = {};
    std::memcpy(tail, data, len);
    tail[len] = 0x80;
    const size_t blocks = len + 1 + 8 <= 64 ? 1 : 2;
    StoreBE64(tail + 64 * blocks - 8, bits);
    for (size_t b = 0; b < blocks; ++b) Sha256Compress(s, tail + 64 * b);
    for (int i = 0; i < 8; ++i) StoreBE32(out + 4 * i, s[i]);
  }

  uint32_t FInner[8];
  uint32_t FOuter[8];
};

}  // namespace

TBytes HmacSha256(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen) {
  TBytes out(32);
  // The pad states are rebuilt on each call. Repeated MACs with one key should keep a
  // THmacSha256Key instead.
  THmacSha256Key(key, keyLen).Mac(data, dataLen, out.data());
  return out;
}

TBytes PgScramHi(std::string_view password, const TBytes& salt, int32_t iterations, TPgDeadline deadline) {
  const uint8_t* pw = reinterpret_cast<const uint8_t*>(password.data());
  TBytes block(salt);
  // Only block index 1 is computed, because a 32-byte output equals one SHA-256 digest. U1 =
  // HMAC(password, salt || 00 00 00 01). Each later U is the MAC of the previous one, and all are
  // XORed into result. With iterations <= 1 the result is U1.
  block.insert(block.end(), {0, 0, 0, 1});
  TBytes result = HmacSha256(pw, password.size(), block.data(), block.size());
  const THmacSha256Key key(pw, password.size());
  uint8_t u[32];
  std::memcpy(u, result.data(), 32);
  for (int32_t i = 1; i < iterations; ++i) {
    key.Mac(u, 32, u);
    for (size_t j = 0; j < 32; ++j) result[j] ^= u[j];
    // The count comes from the server: the connection timeout bounds the work.
    if ((i & 1023) == 0 && deadline != kPgNoDeadline && std::chrono::steady_clock::now() > deadline)
      throw EPgError(TPgErrorKind::ekClient, TPgSeverity::sFatal,
                     u"Timeout expired while deriving the SCRAM key (" + IntToStr(iterations) +
                         u" iterations asked by the server)");
  }
  return result;
}

std::string PgScramClientNonce() {
  uint8_t raw[12];
  size_t got = 0;
  while (got < sizeof raw) {
    // getrandom may return fewer bytes than asked, so the loop continues until 12 are gathered.
    // EINTR is retried, and any other error raises.
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EOSError("no random source for the authentication nonce", errno);
    }
    got += size_t(n);
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string s(24, '0');
  // Each byte becomes two hex digits, high nibble first, so 12 bytes give 24 characters.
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

TPgScramClient::TPgScramClient(std::string password, std::string clientFirstBare, std::string clientNonce,
                               TPgDeadline deadline)
    : FPassword(std::move(password)),
      FClientFirstBare(std::move(clientFirstBare)),
      FClientNonce(std::move(clientNonce)),
      FDeadline(deadline) {}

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
    // Every attribute must have the form letter '=' value. The first three must be r, s and i in
    // that order. Later attributes are ignored unless they start with 'm'.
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
    // Checking the bound after each digit keeps the int64 value small. For "i=4096" the value goes
    // 4, 40, 409, 4096. "i=0" passes this loop and is refused below.
    if (iterations > kMaxIterations) AuthFailed();
  }
  if (iterations <= 0) AuthFailed();

  // The cast is exact because iterations is at most kMaxIterations.
  FSaltedPassword = PgScramHi(FPassword, salt, int32_t(iterations), FDeadline);
  TBytes clientKey =
      HmacSha256(FSaltedPassword.data(), FSaltedPassword.size(), reinterpret_cast<const uint8_t*>("Client Key"), 10);
  THash_SHA2_256 sha;
  TBytes storedKey = sha.ComputeHash(clientKey.data(), clientKey.size());
  std::string withoutProof = "c=biws,r=";
  withoutProof += nonce;
  // The auth message is client-first-bare, server-first and client-final-without-proof, joined by
  // commas. Both the proof and the server signature are MACs of it.
  FAuthMessage = FClientFirstBare + "," + std::string(serverFirst) + "," + withoutProof;
  TBytes signature = HmacSha256(storedKey.data(), storedKey.size(),
                                reinterpret_cast<const uint8_t*>(FAuthMessage.data()), FAuthMessage.size());
  TBytes proof(clientKey.size());
  // The proof is ClientKey XOR HMAC(StoredKey, AuthMessage), where StoredKey = SHA-256(ClientKey).
  for (size_t i = 0; i < proof.size(); ++i) proof[i] = clientKey[i] ^ signature[i];
  // Marks FSaltedPassword and FAuthMessage as set for VerifyServerFinal.
  FHaveServerFirst = true;
  return withoutProof + ",p=" + Base64Text(proof);
}

void TPgScramClient::VerifyServerFinal(std::string_view serverFinal) const {
  if (!FHaveServerFirst) AuthFailed();
  // An "e=" message is the server's own error report and is treated as a failed login. Only the
  // text up to the first comma is taken as the signature.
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
  // Both strings are scanned for the full expected length, with missing characters compared
  // against 0. The loop's time then depends only on want's length.
  for (size_t i = 0; i < want.size(); ++i) diff |= uint8_t(want[i] ^ (i < sigText.size() ? sigText[i] : 0));
  if (diff) AuthFailed();
}

}  // namespace kw
