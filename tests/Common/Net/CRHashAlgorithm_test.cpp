/*
 * Checks each hash class against fixed published digests, against OpenSSL's EVP digests and
 * against its own one-shot result, and also checks the byte-order helpers. kAlgos maps the integer
 * index used by each test case to a factory, so tests build fresh objects through make(). The
 * incremental test feeds slices through TransformBlock, then TransformFinalBlock, and checks that
 * State() is 1 between the two and 0 afterwards. OpenSslDigest and Pattern supply reference
 * digests and deterministic input bytes.
 */
#include "Common/Net/CRHashAlgorithm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <random>
#include <string>

#include "Common/Net/CRVioUtils.h"
#include "Platform/SysUtils.h"

using namespace kw;

namespace {

// Writes the high nibble first, in lowercase, so byte 0xA5 becomes "a5"; an empty digest gives "".
std::string Hex(const TBytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// size is the digest length in bytes, checked against both the returned bytes and HashSize().
struct Algo {
  const char* name;  // OpenSSL digest name, or nullptr when OpenSSL has none by default
  int size;
  std::function<std::unique_ptr<THashAlgorithm>()> make;
};

// Cases refer to entries by position, so the order must stay: 0 MD4, 1 MD5, 2 SHA1, 3 SHA-224, 4
// SHA-256, 5 SHA-384, 6 SHA-512.
const Algo kAlgos[] = {
    {nullptr, 16, [] { return std::make_unique<THash_MD4>(); }},
    {"MD5", 16, [] { return std::make_unique<THash_MD5>(); }},
    {"SHA1", 20, [] { return std::make_unique<THash_SHA1>(); }},
    {"SHA224", 28, [] { return std::make_unique<THash_SHA2_224>(); }},
    {"SHA256", 32, [] { return std::make_unique<THash_SHA2_256>(); }},
    {"SHA384", 48, [] { return std::make_unique<THash_SHA2_384>(); }},
    {"SHA512", 64, [] { return std::make_unique<THash_SHA2_512>(); }},
};

TBytes OpenSslDigest(const char* name, const uint8_t* data, size_t len) {
  const EVP_MD* md = EVP_get_digestbyname(name);
  // ADD_FAILURE is not fatal, so the empty result returned below also makes the caller's
  // comparison fail.
  if (md == nullptr) ADD_FAILURE() << "OpenSSL lacks " << name;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  if (md == nullptr || EVP_Digest(data, len, out, &outLen, md, nullptr) != 1) return {};
  return TBytes(out, out + outLen);
}

TBytes Pattern(size_t n, uint32_t seed) {
  TBytes b(n);
  std::mt19937 gen(seed);
  // Keeps only the low 8 bits of each generator output, so a given seed always yields the same
  // bytes.
  for (auto& c : b) c = uint8_t(gen());
  return b;
}

}  // namespace

TEST(HashAlgorithm, PublishedVectors) {
  struct Case {
    int algo;
    std::string input;
    const char* digest;
  };
  // 56 bytes leave no room in one 64-byte block for the 0x80 byte plus the 8-byte length (56+1+8 =
  // 65), which forces a second padding block.
  const std::string abc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // 112 bytes do the same for the 128-byte blocks of SHA-384/512, since 112+1+16 = 129.
  const std::string abc896 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
      "u";
  const Case cases[] = {
      // RFC 1320
      {0, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {0, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {0, "message digest", "d9130a8164549fe818874806e1c7014b"},
      {0, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
      // RFC 1321
      {1, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {1, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {1, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // FIPS 180-4 examples
      {2, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {2, abc448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {3, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {4, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {4, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {4, abc448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {5, "abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {6, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {6, abc896,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
       "c7d329eeb6dd26545e96e55b874be909"},
  };
  for (const auto& c : cases) {
    auto h = kAlgos[c.algo].make();
    // The same object is checked three ways: the digest text, the length of the returned bytes and
    // HashSize().
    const TBytes& d = h->ComputeHash(c.input);
    EXPECT_EQ(Hex(d), c.digest) << "algorithm " << c.algo << " input '" << c.input << "'";
    EXPECT_EQ(int(d.size()), kAlgos[c.algo].size);
    EXPECT_EQ(h->HashSize(), kAlgos[c.algo].size);
  }
}

TEST(HashAlgorithm, MillionAsAgainstFips) {
  // A million bytes in one call runs the compression over many blocks.
  const std::string a(1000000, 'a');
  EXPECT_EQ(Hex(THash_SHA2_256().ComputeHash(a)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(Hex(THash_SHA1().ComputeHash(a)), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(Hex(THash_SHA2_512().ComputeHash(a)),
            "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31b"
            "eb009c5c2c49aa2e4eadb217ad8cc09b");
}

// Every length around the one- and two-block padding edges, and some long
// inputs fed in uneven slices, against OpenSSL's digests.
TEST(HashAlgorithm, AgreesWithOpenSslForAllLengths) {
  const TBytes data = Pattern(1200, 7);
  for (const auto& algo : kAlgos) {
    if (algo.name == nullptr) continue;
    // One object is reused for every length, so each ComputeHash call must start from a fresh
    // state.
    auto h = algo.make();
    // Lengths 0 to 300 cover both sides of every padding edge, e.g. 55/56 for 64-byte blocks and
    // 111/112 for 128-byte blocks.
    for (size_t len = 0; len <= 300; ++len)
      ASSERT_EQ(Hex(h->ComputeHash(data.data(), len)), Hex(OpenSslDigest(algo.name, data.data(), len)))
          << algo.name << " length " << len;
    for (size_t len : {511u, 512u, 1023u, 1200u})
      ASSERT_EQ(Hex(h->ComputeHash(data.data(), len)), Hex(OpenSslDigest(algo.name, data.data(), len)))
          << algo.name << " length " << len;
  }
}

TEST(HashAlgorithm, IncrementalEqualsOneShot) {
  const TBytes data = Pattern(5000, 11);
  // Slice sizes straddle the 64- and 128-byte block sizes, so buffered partial blocks get joined
  // across calls.
  const size_t slices[] = {1, 63, 64, 65, 127, 128, 129, 1000};
  for (const auto& algo : kAlgos) {
    auto one = algo.make();
    const TBytes expected = one->ComputeHash(data);
    auto inc = algo.make();
    size_t pos = 0, k = 0;
    // No slice exceeds 1000, so each one fits; for 5000 bytes the loop stops at pos 4731 and
    // leaves 269 bytes for the final call.
    while (data.size() - pos > 1000) {
      size_t n = slices[k++ % std::size(slices)];
      inc->TransformBlock(data, int32_t(pos), int32_t(n));
      EXPECT_EQ(inc->State(), 1);
      pos += n;
    }
    EXPECT_EQ(inc->TransformFinalBlock(data, int32_t(pos), int32_t(data.size() - pos)), expected);
    EXPECT_EQ(inc->State(), 0);
    EXPECT_EQ(inc->Hash(), expected);
  }
}

TEST(HashAlgorithm, ObjectIsReusableAndRangeFormHashesOnlyTheRange) {
  THash_SHA2_256 h;
  const TBytes abc = {'a', 'b', 'c'};
  const TBytes first = h.ComputeHash(abc);
  EXPECT_EQ(h.ComputeHash(abc), first);
  const TBytes framed = {'x', 'a', 'b', 'c', 'y'};
  // Takes an offset and a count: bytes 1..3 of "xabcy" are "abc".
  EXPECT_EQ(h.ComputeHash(framed, 1, 3), first);
  // 3+3 runs past the 5 bytes, and a negative offset is rejected too.
  EXPECT_THROW(h.ComputeHash(framed, 3, 3), ERangeError);
  EXPECT_THROW(h.ComputeHash(framed, -1, 2), ERangeError);
  // TransformFinalBlock does not re-initialise: the next message needs Initialize.
  h.TransformFinalBlock(abc);
  h.Initialize();
  EXPECT_EQ(h.TransformFinalBlock(abc), first);
}

TEST(HashAlgorithm, TransformBlockCopiesToOutput) {
  THash_SHA2_256 h;
  const TBytes in = {1, 2, 3, 4};
  TBytes out(6, 0);
  // Copies in[1..3] to out starting at index 2 and also hashes those bytes; the object is used
  // without Initialize.
  h.TransformBlock(in, 1, 3, out, 2);
  EXPECT_EQ(out, (TBytes{0, 0, 2, 3, 4, 0}));
  EXPECT_EQ(h.TransformFinalBlock(TBytes{}), THash_SHA2_256().ComputeHash(TBytes{2, 3, 4}));
}

TEST(ByteOrder, ReversesWordsAndArraysInPlace) {
  EXPECT_EQ(ReverseBytes32(0x11223344u), 0x44332211u);
  EXPECT_EQ(ReverseBytes64(0x1122334455667788ull), 0x8877665544332211ull);
  uint32_t w[3] = {0x01020304u, 0xA0B0C0D0u, 0u};
  // Source and destination are the same array, so the swap works in place.
  ReverseBytes32Array(w, w, 3);
  EXPECT_EQ(w[0], 0x04030201u);
  EXPECT_EQ(w[1], 0xD0C0B0A0u);
  uint64_t q[2] = {0x0102030405060708ull, 1};
  uint64_t r[2];
  ReverseBytes64Array(q, r, 2);
  EXPECT_EQ(r[0], 0x0807060504030201ull);
  // 1 has only its low byte set, so reversing moves it to the top byte.
  EXPECT_EQ(r[1], 0x0100000000000000ull);
}
