// Password hashing for the server's older password exchanges: MD5 (RFC 1321)
// and the traditional DES-based Unix crypt(3).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Net/CRHashAlgorithm.h"

namespace kw {

// MD5 (RFC 1321); one object may hash any number of messages in turn.
class TMD5 {
public:
  // Absorbs Data and returns the 16-byte digest.
  TBytes ComputeHash(const uint8_t* data, size_t count);
  TBytes ComputeHash(const TBytes& data) { return ComputeHash(data.data(), data.size()); }

private:
  THash_MD5 FHash;
};

// Traditional crypt(3): 12-bit salt, 25 rounds of salted DES over a zero block.
class TUnixCrypt {
public:
  // Returns 13 bytes: the two salt bytes (padded with 'A') and 11 characters of
  // "./0-9A-Za-z". Only the first 8 password bytes count.
  static TBytes Crypt(const TBytes& salt, const TBytes& password);
};

// "md5" + hex(MD5(hex(MD5(password + user)) + salt)), the server's MD5 answer.
std::string PgMD5PasswordText(std::string_view userUtf8, std::string_view passwordUtf8, const uint8_t salt[4]);

// Lower-case hexadecimal text of bytes.
std::string BytesToHexLower(const uint8_t* data, size_t count);

}  // namespace kw
