// Password hashing: crypt(3) and MD5 against independent oracles.
#include <gtest/gtest.h>

#include <string>

#include "PostgreSql/Protocol/PgCrypt.h"

using namespace kw;

namespace {

TBytes B(std::string_view s) { return TBytes(s.begin(), s.end()); }
std::string S(const TBytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Expected values come from glibc/libxcrypt crypt(3) on this machine.
TEST(PgCrypt, UnixCryptMatchesSystemCrypt) {
  struct {
    const char* password;
    const char* salt;
    const char* expected;
  } const cases[] = {
      {"password", "ab", "abJnggxhB/yWI"},     {"12345678X", "ab", "ab1iBa.N.U2C6"},  // only 8 bytes count
      {"12345678", "ab", "ab1iBa.N.U2C6"},     {"", "AA", "AA0iBY3PDwjYo"},
      {"secret", "xA", "xAX/eXT29FYs6"},       {"\xc3\xa9t\xc3\xa9!", "./", "./QSD1G50k7e2"},  // bytes above 0x7f
      {"zzzzzzzzzzzz", "z9", "z9FeDe2SLmNYA"}, {"a", "zz", "zzJZ5PtvFqi9o"},
  };
  for (const auto& c : cases) EXPECT_EQ(S(TUnixCrypt::Crypt(B(c.salt), B(c.password))), c.expected) << c.password;
}

TEST(PgCrypt, UnixCryptPadsShortSaltWithA) {
  EXPECT_EQ(S(TUnixCrypt::Crypt(B("x"), B("secret"))), "xAX/eXT29FYs6");
  EXPECT_EQ(S(TUnixCrypt::Crypt(B(""), B(""))), "AA0iBY3PDwjYo");
}

// RFC 1321 test suite; 55/56/64-byte messages cross the padding boundary
// (oracle: python hashlib).
TEST(PgCrypt, MD5Digests) {
  struct {
    std::string message;
    const char* hex;
  } const cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
      {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
      {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
  };
  TMD5 md5;
  for (const auto& c : cases) {
    TBytes d = md5.ComputeHash(B(c.message));
    EXPECT_EQ(BytesToHexLower(d.data(), d.size()), c.hex) << c.message;
  }
}

// The server's MD5 answer: "md5" + md5(md5(password + user) hex + salt) hex
// (oracle: python hashlib).
TEST(PgCrypt, MD5PasswordText) {
  const uint8_t salt[4] = {1, 2, 3, 4};
  EXPECT_EQ(PgMD5PasswordText("alice", "secret", salt), "md598a0412b9c31436fc53776e863350083");
}
