/*
 * Computes MD4, MD5, SHA-1, SHA-224/256 and SHA-384/512 digests. Input passes from ComputeHash or
 * TransformBlock into the virtual UpdateHash, which fills a block buffer and calls the class's
 * CompressBlock for each full block. FinishHash pads the tail with the bit length, compresses it
 * and writes the chaining words as bytes, cut to GetHashSize. The 64-byte classes share
 * THash_MD4's buffer, counter and padding, with the SHA classes switching to big-endian.
 * SHA-384/512 carry their own 128-byte versions. A finished object needs Initialize before reuse,
 * which ComputeHash does itself.
 */
#include "Common/Net/CRHashAlgorithm.h"

#include <cstring>

#include "Common/Net/CRVioUtils.h"
#include "Platform/SysUtils.h"

namespace kw {

namespace {

// Every call in this file passes a shift of at least 1 and below the word width, so no shift
// reaches 32 or 64.
inline uint32_t Rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t Rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Feeds bytes through a block buffer: completes a partial block first, then
// compresses whole blocks straight from the input and keeps the rest.
template <size_t N, class Compress>
void Absorb(uint8_t (&buffer)[N], uint64_t& total, const uint8_t* data, size_t count, Compress compress) {
  // An empty or null input records nothing, so the byte count stays unchanged.
  if (data == nullptr || count == 0) return;
  // The buffer holds total % N pending bytes. With N = 64, total = 60 and count = 10, 4 bytes
  // complete the buffer and it is compressed. The last 6 bytes then start it again while total
  // becomes 70, whose remainder is 6.
  const size_t used = size_t(total % N);
  total += count;
  if (used > 0) {
    const size_t take = N - used;
    // Input too short to complete the block only extends it; compression waits for more data or
    // for the padding.
    if (count < take) {
      std::memcpy(buffer + used, data, count);
      return;
    }
    std::memcpy(buffer + used, data, take);
    compress(buffer);
    data += take;
    count -= take;
  }
  // Whole blocks are compressed straight from the caller's memory without copying.
  for (; count >= N; data += N, count -= N) compress(data);
  if (count > 0) std::memcpy(buffer, data, count);
}

}  // namespace

// ---------------------------------------------------------------- base

void THashAlgorithm::CheckRange(size_t size, int32_t offset, int32_t count) {
  // The sum is formed in 64 bits, so offset 2147483647 with count 1 cannot wrap to a negative
  // value and pass the size test.
  if (offset < 0 || count < 0 || uint64_t(offset) + uint64_t(count) > size)
    throw ERangeError("Hash input range is outside the data");
}

// Absorbs the data on top of anything still pending, finishes, then reinitialises. The returned
// reference is the stored FHashBlock, which the next finished digest overwrites.
const TBytes& THashAlgorithm::ComputeHash(const void* data, size_t count) {
  UpdateHash(static_cast<const uint8_t*>(data), count);
  FHashBlock = FinishHash();
  Initialize();
  return FHashBlock;
}

const TBytes& THashAlgorithm::ComputeHash(const TBytes& data) { return ComputeHash(data.data(), data.size()); }

const TBytes& THashAlgorithm::ComputeHash(const TBytes& data, int32_t offset, int32_t count) {
  CheckRange(data.size(), offset, count);
  // The range is checked before the pointer is offset.
  return ComputeHash(data.data() + offset, size_t(count));
}

void THashAlgorithm::TransformBlock(const TBytes& input, int32_t inputOffset, int32_t count) {
  CheckRange(input.size(), inputOffset, count);
  // Marks a computation as under way; TransformFinalBlock sets it back to 0.
  FState = 1;
  UpdateHash(input.data() + inputOffset, size_t(count));
}

void THashAlgorithm::TransformBlock(const TBytes& input, int32_t inputOffset, int32_t count, TBytes& output,
                                    int32_t outputOffset) {
  TransformBlock(input, inputOffset, count);
  // Hashing in place needs no copy. Otherwise the input range is copied to the output, and memmove
  // allows the two ranges to overlap within one buffer.
  if (&input == &output && inputOffset == outputOffset) return;
  // The input is already absorbed by the time this check can raise.
  CheckRange(output.size(), outputOffset, count);
  std::memmove(output.data() + outputOffset, input.data() + inputOffset, size_t(count));
}

const TBytes& THashAlgorithm::TransformFinalBlock(const TBytes& input, int32_t inputOffset, int32_t count) {
  CheckRange(input.size(), inputOffset, count);
  UpdateHash(input.data() + inputOffset, size_t(count));
  FHashBlock = FinishHash();
  // Buffer, counter and chaining words keep their finished contents; only the state flag returns
  // to 0.
  FState = 0;
  return FHashBlock;
}

const TBytes& THashAlgorithm::TransformFinalBlock(const TBytes& input) {
  return TransformFinalBlock(input, 0, int32_t(input.size()));
}

// ---------------------------------------------------------------- 64-byte blocks

THash_MD4::THash_MD4() { THash_MD4::Initialize(); }

// Resets the counter, the buffer and all eight chaining words. Only the first five get start
// values, so FDigest[5..7] stay zero until a subclass overwrites them.
void THash_MD4::Initialize() {
  // MD4, MD5 and SHA-1 share these; SHA-1 uses the fifth word too.
  static const uint32_t kInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  FCount = 0;
  std::memset(FBuffer, 0, sizeof FBuffer);
  std::memset(FDigest, 0, sizeof FDigest);
  std::memcpy(FDigest, kInit, sizeof kInit);
}

void THash_MD4::UpdateHash(const uint8_t* data, size_t count) {
  // Blocks go through the virtual CompressBlock, so subclasses reuse this buffering unchanged.
  Absorb(FBuffer, FCount, data, count, [this](const uint8_t* b) { CompressBlock(b); });
}

void THash_MD4::PadWith(bool bigEndianLength) {
  // r is the number of bytes waiting in the buffer, always below 64, so the 0x80 marker always
  // fits.
  size_t r = size_t(FCount % 64);
  FBuffer[r++] = 0x80;
  // The last 8 bytes are reserved for the length. With 60 bytes pending the marker makes r = 61,
  // so the block is zero-filled and compressed, and a fresh block carries the zeros and the
  // length. With 55 pending, r becomes 56 and everything fits in one block.
  if (r > 56) {
    std::memset(FBuffer + r, 0, 64 - r);
    CompressBlock(FBuffer);
    r = 0;
  }
  std::memset(FBuffer + r, 0, 56 - r);
  // The length is counted in bits: 3 bytes give 24. The little-endian form writes the low word
  // first.
  const uint64_t bits = FCount << 3;
  if (bigEndianLength) {
    StoreBE64(FBuffer + 56, bits);
  } else {
    StoreLE32(FBuffer + 56, uint32_t(bits));
    StoreLE32(FBuffer + 60, uint32_t(bits >> 32));
  }
  CompressBlock(FBuffer);
}

void THash_MD4::PadAndFinish() { PadWith(false); }

void THash_MD4::StoreDigest(uint8_t* out) const {
  // All eight words are written, 32 bytes, whichever class runs. FinishHash then keeps only
  // GetHashSize bytes: 16 for MD4 and MD5, 20 for SHA-1 and 28 for SHA-224.
  for (int i = 0; i < 8; ++i) StoreLE32(out + 4 * i, FDigest[i]);
}

TBytes THash_MD4::FinishHash() {
  // Leaves the state padded and finished; the caller reinitialises before the next message.
  PadAndFinish();
  uint8_t all[32];
  StoreDigest(all);
  return TBytes(all, all + GetHashSize());
}

// Runs three rounds of 16 steps over the block's sixteen little-endian words. The registers take
// turns in the order a, d, c, b, each adding a mixing function of the other three and a message
// word, then rotating. Round one takes the words in order and round two by columns (0, 4, 8, 12,
// then 1, 5, ...). Round three follows order3, giving 0, 8, 4, 12, 2, 10, 6, 14 and so on.
void THash_MD4::CompressBlock(const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  uint32_t a = FDigest[0], b = FDigest[1], c = FDigest[2], d = FDigest[3];
  auto step = [](uint32_t& w, uint32_t f, uint32_t xk, int s) { w = Rotl32(w + f + xk, s); };
  static const int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
  for (int i = 0; i < 16; i += 4) {
    step(a, (b & c) | (~b & d), x[i], s1[0]);
    step(d, (a & b) | (~a & c), x[i + 1], s1[1]);
    step(c, (d & a) | (~d & b), x[i + 2], s1[2]);
    step(b, (c & d) | (~c & a), x[i + 3], s1[3]);
  }
  for (int i = 0; i < 4; ++i) {
    const uint32_t k = 0x5A827999;
    step(a, ((b & c) | (b & d) | (c & d)) + k, x[i], s2[0]);
    step(d, ((a & b) | (a & c) | (b & c)) + k, x[i + 4], s2[1]);
    step(c, ((d & a) | (d & b) | (a & b)) + k, x[i + 8], s2[2]);
    step(b, ((c & d) | (c & a) | (d & a)) + k, x[i + 12], s2[3]);
  }
  static const int order3[4] = {0, 2, 1, 3};
  for (int j = 0; j < 4; ++j) {
    const int i = order3[j];
    const uint32_t k = 0x6ED9EBA1;
    step(a, (b ^ c ^ d) + k, x[i], s3[0]);
    step(d, (a ^ b ^ c) + k, x[i + 8], s3[1]);
    step(c, (d ^ a ^ b) + k, x[i + 4], s3[2]);
    step(b, (c ^ d ^ a) + k, x[i + 12], s3[3]);
  }
  // The block's result is added to the previous chaining value, not stored in place of it.
  FDigest[0] += a;
  FDigest[1] += b;
  FDigest[2] += c;
  FDigest[3] += d;
}

// ---------------------------------------------------------------- MD5

THash_MD5::THash_MD5() { THash_MD5::Initialize(); }

// MD5 starts from the same four words as MD4.
void THash_MD5::Initialize() { THash_MD4::Initialize(); }

void THash_MD5::CompressBlock(const uint8_t* block) {
  static const uint32_t kT[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static const int kS[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  uint32_t a = FDigest[0], b = FDigest[1], c = FDigest[2], d = FDigest[3];
  // Runs four rounds of 16 steps; the round picks the mixing function and how the message index g
  // is drawn from i. For i = 17, round one gives g = (85 + 1) % 16 = 6. For i = 33, round two
  // gives (99 + 5) % 16 = 8.
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int g;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    // Only b gets a newly computed value; c and d take the old b and c, and a takes the old d.
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl32(a + f + kT[i] + x[g], kS[round][i % 4]);
    a = t;
  }
  FDigest[0] += a;
  FDigest[1] += b;
  FDigest[2] += c;
  FDigest[3] += d;
}

// ---------------------------------------------------------------- SHA base

void THash_SHA::PadAndFinish() { PadWith(true); }

// The SHA classes write both the length and the digest words big-endian, where MD4 and MD5 use
// little-endian for both.
void THash_SHA::StoreDigest(uint8_t* out) const {
  for (int i = 0; i < 8; ++i) StoreBE32(out + 4 * i, FDigest[i]);
}

// ---------------------------------------------------------------- SHA-1

THash_SHA1::THash_SHA1() { THash_SHA1::Initialize(); }

// Besides the shared start words, reinitialising turns the schedule rotation back on.
void THash_SHA1::Initialize() {
  THash_MD4::Initialize();
  FRotate = true;
}

void THash_SHA1::CompressBlock(const uint8_t* block) {
  uint32_t w[80];
  // Words are read big-endian. Each of the 64 further words is the XOR of the words 3, 8, 14 and
  // 16 places back, rotated left by one when FRotate is set.
  for (int i = 0; i < 16; ++i) w[i] = LoadBE32(block + 4 * i);
  for (int i = 16; i < 80; ++i) {
    const uint32_t v = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];
    w[i] = FRotate ? Rotl32(v, 1) : v;
  }
  uint32_t a = FDigest[0], b = FDigest[1], c = FDigest[2], d = FDigest[3], e = FDigest[4];
  // Four stages of 20 steps differ only in mixing function and constant; stages two and four both
  // use plain XOR.
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    // Each step makes a new a; the other registers shift down one place, with b rotated by 30 as
    // it moves into c.
    const uint32_t t = Rotl32(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl32(b, 30);
    b = a;
    a = t;
  }
  // Only the first five words are chained, and FinishHash keeps the first 20 bytes.
  FDigest[0] += a;
  FDigest[1] += b;
  FDigest[2] += c;
  FDigest[3] += d;
  FDigest[4] += e;
}

// ---------------------------------------------------------------- SHA-256 / SHA-224

namespace {

const uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

const uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

}  // namespace

// Copies the eight start words into a caller's state, so a state can be kept and resumed apart
// from any hash object.
void Sha256InitialState(uint32_t state[8]) { std::memcpy(state, kSha256Init, sizeof kSha256Init); }

// Works only on the given state. The block is read as sixteen big-endian words and extended to 64,
// and the eight working registers are added back into the state at the end.
void Sha256Compress(uint32_t state[8], const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = LoadBE32(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Rotr32(w[i - 15], 7) ^ Rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotr32(w[i - 2], 17) ^ Rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    // t1 mixes e, f, g and h with the step's constant and word, while t2 mixes a, b and c. The new
    // e is d plus t1 and the new a is t1 plus t2; the rest shift one place.
    const uint32_t t1 = h + (Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
    const uint32_t t2 = (Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

THash_SHA2_256::THash_SHA2_256() { THash_SHA2_256::Initialize(); }

// The shared reset clears counter and buffer, and then the start words are replaced.
void THash_SHA2_256::Initialize() {
  THash_MD4::Initialize();
  Sha256InitialState(FDigest);
}

// The chaining state lives in FDigest, so padding and digest output come from the 64-byte base.
void THash_SHA2_256::CompressBlock(const uint8_t* block) { Sha256Compress(FDigest, block); }

THash_SHA2_224::THash_SHA2_224() { THash_SHA2_224::Initialize(); }

// Only the start words differ from SHA-256. Compression is inherited, and FinishHash keeps 28
// bytes, the first seven words.
void THash_SHA2_224::Initialize() {
  static const uint32_t kInit[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                    0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
  THash_MD4::Initialize();
  std::memcpy(FDigest, kInit, sizeof kInit);
}

// ---------------------------------------------------------------- SHA-512 / SHA-384

THash_SHA2_512::THash_SHA2_512() { THash_SHA2_512::Initialize(); }

void THash_SHA2_512::Initialize() {
  static const uint64_t kInit[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                                    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  // This class has its own 128-byte buffer and 64-bit words, so the MD4 reset does not apply.
  FCount = 0;
  std::memset(FBuffer, 0, sizeof FBuffer);
  std::memcpy(FDigest, kInit, sizeof kInit);
}

void THash_SHA2_512::UpdateHash(const uint8_t* data, size_t count) {
  Absorb(FBuffer, FCount, data, count, [this](const uint8_t* b) { CompressBlock(b); });
}

void THash_SHA2_512::PadAndFinish() {
  // The last 16 bytes of a block hold the length, so more than 112 pending bytes after the marker
  // force an extra block.
  size_t r = size_t(FCount % 128);
  FBuffer[r++] = 0x80;
  if (r > 112) {
    std::memset(FBuffer + r, 0, 128 - r);
    CompressBlock(FBuffer);
    r = 0;
  }
  std::memset(FBuffer + r, 0, 128 - r);
  // 128-bit big-endian bit length.
  StoreBE64(FBuffer + 112, FCount >> 61);
  StoreBE64(FBuffer + 120, FCount << 3);
  CompressBlock(FBuffer);
}

TBytes THash_SHA2_512::FinishHash() {
  PadAndFinish();
  uint8_t all[64];
  // Eight 64-bit words are written big-endian; SHA-384 keeps only the first 48 bytes.
  for (int i = 0; i < 8; ++i) StoreBE64(all + 8 * i, FDigest[i]);
  return TBytes(all, all + GetHashSize());
}

void THash_SHA2_512::CompressBlock(const uint8_t* block) {
  static const uint64_t kK[80] = {
      0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
      0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
      0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
      0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
      0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
      0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
      0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
      0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
      0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
      0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
      0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
      0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
      0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
      0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
      0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
      0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};
  uint64_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = LoadBE64(block + 8 * i);
  for (int i = 16; i < 80; ++i) {
    const uint64_t s0 = Rotr64(w[i - 15], 1) ^ Rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
    const uint64_t s1 = Rotr64(w[i - 2], 19) ^ Rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // v holds the registers a to h in order.
  uint64_t v[8];
  std::memcpy(v, FDigest, sizeof v);
  for (int i = 0; i < 80; ++i) {
    // e and a are read before the shift, because the move overwrites v[4] and v[0] is replaced
    // right after.
    const uint64_t e = v[4], a = v[0];
    const uint64_t t1 =
        v[7] + (Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41)) + ((e & v[5]) ^ (~e & v[6])) + kK[i] + w[i];
    const uint64_t t2 = (Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39)) + ((a & v[1]) ^ (a & v[2]) ^ (v[1] & v[2]));
    // Shifting the registers one place does h = g through b = a in one move. v[4] then holds the
    // old d, so adding t1 gives the new e.
    std::memmove(v + 1, v, 7 * sizeof(uint64_t));
    v[4] += t1;
    v[0] = t1 + t2;
  }
  for (int i = 0; i < 8; ++i) FDigest[i] += v[i];
}

THash_SHA2_384::THash_SHA2_384() { THash_SHA2_384::Initialize(); }

void THash_SHA2_384::Initialize() {
  static const uint64_t kInit[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                                    0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
  // The base reset clears counter and buffer before these start words replace the digest.
  THash_SHA2_512::Initialize();
  std::memcpy(FDigest, kInit, sizeof kInit);
}

}  // namespace kw
