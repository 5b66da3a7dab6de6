/*
 * Computes the two legacy password answers: the MD5 exchange text, built from two nested MD5
 * digests written as lower-case hex, and the traditional crypt(3) string. For crypt(3), a
 * bit-per-byte DES encrypts a zero block 25 times, under a key from the first 8 password bytes and
 * with an expansion permuted by the 12-bit salt. TMD5 forwards to THash_MD5, and PgMD5PasswordText
 * reuses one TMD5 for both digests. The crypt path keeps every bit as its own uint8_t holding 0 or
 * 1, so each table lookup is a plain index.
 */
#include "PostgreSql/Protocol/PgCrypt.h"

#include <cstring>
#include <utility>

namespace kw {

// ---------------------------------------------------------------- MD5

TBytes TMD5::ComputeHash(const uint8_t* data, size_t count) { return FHash.ComputeHash(data, count); }

// Writes the high nibble first, so byte 0xA5 gives "a5"; the result always has 2 * count
// characters, and a count of 0 gives an empty string.
std::string BytesToHexLower(const uint8_t* data, size_t count) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    s[2 * i] = kHex[data[i] >> 4];
    s[2 * i + 1] = kHex[data[i] & 15];
  }
  return s;
}

// The inner digest covers password then user. Its 32 hex characters plus the 4 raw salt bytes (36
// bytes) are hashed again, and "md5" plus 32 more hex characters makes a 35-character answer.
std::string PgMD5PasswordText(std::string_view userUtf8, std::string_view passwordUtf8, const uint8_t salt[4]) {
  TMD5 md5;
  std::string inner(passwordUtf8);
  inner += userUtf8;
  TBytes d1 = md5.ComputeHash(reinterpret_cast<const uint8_t*>(inner.data()), inner.size());
  std::string outer = BytesToHexLower(d1.data(), d1.size());
  outer.append(reinterpret_cast<const char*>(salt), 4);
  TBytes d2 = md5.ComputeHash(reinterpret_cast<const uint8_t*>(outer.data()), outer.size());
  return "md5" + BytesToHexLower(d2.data(), d2.size());
}

// ---------------------------------------------------------------- crypt(3)

namespace {

// DES tables as published (FIPS 46), 1-based bit numbers.
const uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
                         14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                         27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};

const uint8_t kFP[64] = {40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
                         62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
                         51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};

const uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                          35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                          46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

const uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Left-rotation counts of the 28-bit C and D halves per round; they add up to 28, so after round
// 16 each half is back where it started.
const uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

const uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
                        16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

const uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

const uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2, 8, 4, 6,  15, 11, 1, 10, 9,  3,  14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7,  4,  12, 5, 6, 11, 0, 14, 9, 2, 7,
     11, 4, 1, 9, 12, 14, 2,  0, 6,  10, 13, 15, 3, 5, 8,  2, 1, 14, 7,  4, 10, 8, 13, 15, 12, 9, 0, 3,  5, 6,  11}};

// Output alphabet indexed by 6-bit values 0..63; SaltValue maps its characters back to their
// indexes.
const char kCryptAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// 6-bit value of a salt character; characters outside the alphabet follow the
// same arithmetic and are masked to 6 bits.
int SaltValue(uint8_t c) {
  // Example: 'a' (97) is above 'Z' and becomes 91, is above '9' and becomes 84, and minus '.' (46)
  // gives 38, its index in kCryptAlphabet; '.' gives 0 and 'A' gives 12.
  int v = c;
  if (v > 'Z') v -= 6;
  if (v > '9') v -= 7;
  v -= '.';
  return v & 0x3f;
}

}  // namespace

TBytes TUnixCrypt::Crypt(const TBytes& salt, const TBytes& password) {
  // A missing salt character is taken as 'A', so an empty salt acts as "AA", and these two bytes
  // also start the output.
  uint8_t saltChars[2] = {salt.size() > 0 ? salt[0] : uint8_t('A'), salt.size() > 1 ? salt[1] : uint8_t('A')};

  // Key schedule: the first 8 password bytes, shifted left one bit.
  uint8_t key[64] = {};
  for (int i = 0; i < 8; ++i) {
    // Bytes past the end of the password give 0, and bytes past the eighth are never read; the
    // shift drops each byte's top bit, and bits are stored most significant first.
    uint8_t c = i < int(password.size()) ? uint8_t(password[i] << 1) : 0;
    for (int j = 0; j < 8; ++j) key[8 * i + j] = (c >> (7 - j)) & 1;
  }
  uint8_t cd[56];
  // PC1 selects 56 of the 64 key bits into C (cd[0..27]) and D (cd[28..55]).
  for (int i = 0; i < 56; ++i) cd[i] = key[kPC1[i] - 1];
  uint8_t ks[16][48];
  for (int r = 0; r < 16; ++r) {
    // Rotates C and D left separately, each wrapping its own first bit to its own end, so the two
    // halves never mix.
    for (int s = 0; s < kShifts[r]; ++s) {
      uint8_t c0 = cd[0], d0 = cd[28];
      for (int j = 0; j < 27; ++j) {
        cd[j] = cd[j + 1];
        cd[28 + j] = cd[29 + j];
      }
      cd[27] = c0;
      cd[55] = d0;
    }
    // PC2 picks the 48 bits of round r's subkey from the rotated halves.
    for (int j = 0; j < 48; ++j) ks[r][j] = cd[kPC2[j] - 1];
  }

  // Salted expansion: a set salt bit swaps expansion bits i and i + 24.
  uint8_t e[48];
  std::memcpy(e, kE, sizeof e);
  // The first character's salt bits 0..5 touch expansion positions 0..5 and 24..29, and the second
  // character's touch 6..11 and 30..35; for example, salt value 1 swaps e[0] and e[24].
  for (int i = 0; i < 2; ++i) {
    int v = SaltValue(saltChars[i]);
    for (int j = 0; j < 6; ++j)
      if ((v >> j) & 1) std::swap(e[6 * i + j], e[6 * i + j + 24]);
  }

  // The block starts as all zero, and each of the 25 passes encrypts the previous pass's output
  // with the same subkeys and expansion.
  uint8_t block[64] = {};
  for (int round = 0; round < 25; ++round) {
    uint8_t lr[64];
    for (int i = 0; i < 64; ++i) lr[i] = block[kIP[i] - 1];
    uint8_t* l = lr;
    uint8_t* r = lr + 32;
    for (int i = 0; i < 16; ++i) {
      uint8_t pre[48];
      // The salted expansion spreads the 32 R bits over 48 positions, which are then XORed with
      // the round's subkey.
      for (int j = 0; j < 48; ++j) pre[j] = r[e[j] - 1] ^ ks[i][j];
      uint8_t f[32];
      for (int k = 0; k < 8; ++k) {
        const uint8_t* b = pre + 6 * k;
        // The outer bits b[0] and b[5] choose the S-box row and b[1..4] the column, with 16
        // entries per row; bits 1,0,0,0,0,1 give index 48, which is row 3, column 0.
        int idx = (b[0] << 5) | (b[5] << 4) | (b[1] << 3) | (b[2] << 2) | (b[3] << 1) | b[4];
        int v = kS[k][idx];
        for (int j = 0; j < 4; ++j) f[4 * k + j] = (v >> (3 - j)) & 1;
      }
      uint8_t nr[32];
      // The P-permuted S-box output XORed into L becomes the new R, and the old R becomes L; nr is
      // a separate buffer because l and r both point into lr.
      for (int j = 0; j < 32; ++j) nr[j] = l[j] ^ f[kP[j] - 1];
      std::memcpy(l, r, 32);
      std::memcpy(r, nr, 32);
    }
    // Undo the last swap: the pre-output is R16 L16.
    uint8_t pre[64];
    std::memcpy(pre, r, 32);
    std::memcpy(pre + 32, l, 32);
    for (int i = 0; i < 64; ++i) block[i] = pre[kFP[i] - 1];
  }

  // 11 characters of 6 bits cover 66 bits, so past the 64-bit block the last character's two low
  // bits are 0; each 6-bit value, most significant bit first, indexes the alphabet.
  TBytes out(13);
  out[0] = saltChars[0];
  out[1] = saltChars[1];
  for (int i = 0; i < 11; ++i) {
    int c = 0;
    for (int j = 0; j < 6; ++j) {
      int bit = 6 * i + j;
      c = (c << 1) | (bit < 64 ? block[bit] : 0);
    }
    out[2 + i] = uint8_t(kCryptAlphabet[c]);
  }
  return out;
}

}  // namespace kw
