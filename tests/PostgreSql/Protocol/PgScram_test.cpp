// SCRAM-SHA-256 client exchange against the RFC 7677 test vector and its
// refusals of bad server messages.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <functional>

#include "Platform/SysUtils.h"
#include "PostgreSql/Protocol/PgError.h"
#include "PostgreSql/Protocol/PgScram.h"
#include "support/AllocationTracker.h"

using namespace kw;

namespace {

// The exchange of RFC 7677 for user "user" and password "pencil", with the client nonce fixed so
// that the client-final message and its proof are reproducible.
const char kClientNonce[] = "rOprNGfwEbeRWgbNEkqO";
const char kClientFirstBare[] = "n=user,r=rOprNGfwEbeRWgbNEkqO";
// The server nonce is the client nonce with the server's part appended; s is the base64 salt, and
// i is the iteration count of 4096.
const char kServerFirst[] = "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// "c=biws" is the base64 of the GS2 header "n,,", which is sent without channel binding; p is the
// client proof the client must compute.
const char kClientFinal[] =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
// The server signature that VerifyServerFinal checks against its own computation.
const char kServerFinal[] = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// Runs f and returns what() of a thrown Exception, or "no error" when f returns normally, so each
// case compares messages as strings; other exception types propagate and fail the test.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

// ClientFinal comes first, because VerifyServerFinal relies on what the client learned from the
// server-first message.
TEST(PgScram, Rfc7677Vector) {
  TPgScramClient c("pencil", kClientFirstBare, kClientNonce);
  EXPECT_EQ(c.ClientFinal(kServerFirst), kClientFinal);
  EXPECT_NO_THROW(c.VerifyServerFinal(kServerFinal));
}

TEST(PgScram, RefusesBadServerMessages) {
  // Each case either fails on the server-first message (serverFinal null) or gets past the valid
  // kServerFirst and fails on the final one.
  struct {
    const char* serverFirst;
    const char* serverFinal;  // null: the first message already fails
    const char* error;
  } const cases[] = {
      // a wrong signature, even by one character
      {kServerFirst, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G5=", "Authentication failed"},
      {kServerFirst, "v=", "Authentication failed"},
      {kServerFirst, "e=invalid-proof", "Authentication failed"},
      {kServerFirst, "x=abc", "Unexpected server response"},
      // nonce that does not extend the client's, or only repeats it
      {"r=XXprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", nullptr, "Authentication failed"},
      {"r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", nullptr, "Authentication failed"},
      // salt, count
      {"r=rOprNGfwEbeRWgbNEkqOab,s=,i=4096", nullptr, "Authentication failed"},
      {"r=rOprNGfwEbeRWgbNEkqOab,s=!!!!,i=4096", nullptr, "Authentication failed"},
      {"r=rOprNGfwEbeRWgbNEkqOab,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0", nullptr, "Authentication failed"},
      {"r=rOprNGfwEbeRWgbNEkqOab,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=12x", nullptr, "Authentication failed"},
      {"r=rOprNGfwEbeRWgbNEkqOab,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=99999999999", nullptr, "Authentication failed"},
      // malformed
      {"", nullptr, "Unexpected server response"},
      {"garbage", nullptr, "Unexpected server response"},
      {"s=W22ZaJ0SNY7soEsUEjb6gQ==,r=rOprNGfwEbeRWgbNEkqOab,i=1", nullptr, "Unexpected server response"},
      {"r=rOprNGfwEbeRWgbNEkqOab,s=W22ZaJ0SNY7soEsUEjb6gQ==", nullptr, "Unexpected server response"},
  };
  for (const auto& c : cases) {
    // A fresh client for every case, so no state left by an earlier failure carries over.
    TPgScramClient client("pencil", kClientFirstBare, kClientNonce);
    if (!c.serverFinal) {
      EXPECT_EQ(MessageOf([&] { client.ClientFinal(c.serverFirst); }), c.error) << c.serverFirst;
    } else {
      // Called outside MessageOf: kServerFirst is valid, so a throw here fails the test instead of
      // passing as the expected error.
      client.ClientFinal(c.serverFirst);
      EXPECT_EQ(MessageOf([&] { client.VerifyServerFinal(c.serverFinal); }), c.error) << c.serverFinal;
    }
  }
}

TEST(PgScram, NonceIsRandomUpperHex) {
  // Two nonces from separate calls must differ, and each must be 24 characters from 0-9 and A-F.
  std::string a = PgScramClientNonce(), b = PgScramClientNonce();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
  for (char ch : a) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << a;
}

// HMAC-SHA-256 of RFC 4231 case 2 and a key longer than the block (case 6).
TEST(PgScram, HmacSha256Vectors) {
  // Lowercase hex, high nibble first: byte 0x5b gives "5" from b >> 4 and "b" from b & 15.
  auto hex = [](const TBytes& d) {
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) (s += k[b >> 4]) += k[b & 15];
    return s;
  };
  EXPECT_EQ(hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A 131-byte key is longer than the 64-byte SHA-256 block, so HMAC hashes the key first.
  EXPECT_EQ(hex(HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// PBKDF2 (Hi) against OpenSSL's PKCS5_PBKDF2_HMAC: passwords and salts below,
// at and above the 64-byte block, iteration counts 1 to 4096.
TEST(PgScram, HiMatchesOpenSsl) {
  // Password lengths 0, 6, 64 and 100 fall below, at and above the 64-byte block.
  const std::string passwords[] = {"", "pencil", std::string(64, 'k'), std::string(100, 'p')};
  const TBytes salts[] = {TBytes{1, 2, 3}, TBytes(16, 0xab), TBytes(70, 0x5a)};
  for (const std::string& pw : passwords)
    for (const TBytes& salt : salts)
      for (int iterations : {1, 2, 3, 1000, 4096}) {
        // 32 bytes is the SHA-256 output length, the size of the derived key compared below.
        unsigned char want[32];
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(pw.data(), int(pw.size()), salt.data(), int(salt.size()), iterations, EVP_sha256(),
                                    32, want),
                  1);
        // On failure the sizes and count identify the case instead of the password text, which can
        // be 100 characters.
        EXPECT_EQ(PgScramHi(pw, salt, iterations), TBytes(want, want + 32))
            << pw.size() << " " << salt.size() << " " << iterations;
      }
}

// The key derivation allocates nothing per iteration.
TEST(PgScram, HiAllocatesNothingPerIteration) {
  // Without tracking the counters say nothing, so the test is skipped.
  if (!kwtest::AllocationTracking()) GTEST_SKIP() << "allocations are not tracked under the sanitizer";
  kwtest::ResetLargestAllocation();
  PgScramHi("pencil", TBytes(16, 1), 20000);
  // 20000 iterations with fewer than 20 allocations shows that the count does not grow with the
  // iterations.
  EXPECT_LT(kwtest::AllocationCount(), 20u);
}

// The iteration count is the server's: past the deadline the derivation stops.
TEST(PgScram, HiStopsAtTheDeadline) {
  // A 20 ms deadline, which derivation at kMaxIterations is expected to pass before it finishes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  try {
    PgScramHi("pencil", TBytes(16, 1), TPgScramClient::kMaxIterations, deadline);
    ADD_FAILURE() << "no timeout";
  } catch (const EPgError& e) {
    // A timeout is reported as a fatal EPgError whose message contains "Timeout expired".
    EXPECT_TRUE(e.IsFatalError());
    EXPECT_NE(e.Message().find(u"Timeout expired"), UString::npos);
  }
}
