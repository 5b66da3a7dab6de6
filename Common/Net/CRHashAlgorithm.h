// Message digests: MD4, MD5, SHA-1, SHA-224/256 (64-byte blocks) and
// SHA-384/512 (128-byte blocks) behind one base class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Platform/SysUtils.h"

namespace kw {

class THashAlgorithm {
public:
  virtual ~THashAlgorithm() = default;
  THashAlgorithm(const THashAlgorithm&) = delete;
  THashAlgorithm& operator=(const THashAlgorithm&) = delete;

  // Digest of the whole message; the object is ready for the next one after.
  const TBytes& ComputeHash(const TBytes& data);
  // Digest of data[offset, offset + count); a range outside data raises.
  const TBytes& ComputeHash(const TBytes& data, int32_t offset, int32_t count);
  const TBytes& ComputeHash(const void* data, size_t count);
  const TBytes& ComputeHash(std::string_view data) { return ComputeHash(data.data(), data.size()); }

  // Incremental form: absorb blocks, then finish. TransformFinalBlock does not
  // re-initialise; call Initialize before reusing the object.
  void TransformBlock(const TBytes& input, int32_t inputOffset, int32_t count);
  void TransformBlock(const TBytes& input, int32_t inputOffset, int32_t count, TBytes& output, int32_t outputOffset);
  const TBytes& TransformFinalBlock(const TBytes& input, int32_t inputOffset, int32_t count);
  const TBytes& TransformFinalBlock(const TBytes& input);

  virtual void Initialize() = 0;
  virtual int32_t GetHashSize() const { return 0; }
  int32_t HashSize() const { return GetHashSize(); }
  // The last finished digest.
  const TBytes& Hash() const { return FHashBlock; }
  // 1 while an incremental computation is under way.
  int32_t State() const { return FState; }

protected:
  THashAlgorithm() = default;
  virtual void UpdateHash(const uint8_t* data, size_t count) = 0;
  virtual TBytes FinishHash() = 0;

  TBytes FHashBlock;
  int32_t FState = 0;

private:
  static void CheckRange(size_t size, int32_t offset, int32_t count);
};

// 64-byte-block machinery (MD4 and every class below it).
class THash_MD4 : public THashAlgorithm {
public:
  THash_MD4();
  void Initialize() override;
  int32_t GetHashSize() const override { return 16; }

protected:
  void UpdateHash(const uint8_t* data, size_t count) override;
  TBytes FinishHash() override;
  virtual void CompressBlock(const uint8_t* block);
  // Pads with the bit length (little-endian here) and compresses the tail.
  virtual void PadAndFinish();
  // Writes the chaining words as digest bytes (little-endian here).
  virtual void StoreDigest(uint8_t* out) const;
  void PadWith(bool bigEndianLength);

  // Bytes absorbed; 64-bit so messages of 4 GiB and more hash correctly.
  uint64_t FCount = 0;
  uint8_t FBuffer[64] = {};
  uint32_t FDigest[8] = {};
};

class THash_MD5 : public THash_MD4 {
public:
  THash_MD5();
  void Initialize() override;

protected:
  void CompressBlock(const uint8_t* block) override;
};

// Base of the SHA classes: big-endian length and digest.
class THash_SHA : public THash_MD4 {
protected:
  THash_SHA() = default;
  void PadAndFinish() override;
  void StoreDigest(uint8_t* out) const override;
};

class THash_SHA1 : public THash_SHA {
public:
  THash_SHA1();
  void Initialize() override;
  int32_t GetHashSize() const override { return 20; }

protected:
  void CompressBlock(const uint8_t* block) override;
  // The one-bit rotation of the message schedule (SHA-1 as opposed to SHA-0).
  bool FRotate = true;
};

// The SHA-256 compression function on a caller's chaining state, for code
// that keeps precomputed states (HMAC with a fixed key): the initial state,
// and one 64-byte block absorbed into a state.
void Sha256InitialState(uint32_t state[8]);
void Sha256Compress(uint32_t state[8], const uint8_t* block);

class THash_SHA2_256 : public THash_SHA {
public:
  THash_SHA2_256();
  void Initialize() override;
  int32_t GetHashSize() const override { return 32; }

protected:
  void CompressBlock(const uint8_t* block) override;
};

class THash_SHA2_224 : public THash_SHA2_256 {
public:
  THash_SHA2_224();
  void Initialize() override;
  int32_t GetHashSize() const override { return 28; }
};

class THash_SHA2_512 : public THashAlgorithm {
public:
  THash_SHA2_512();
  void Initialize() override;
  int32_t GetHashSize() const override { return 64; }

protected:
  void UpdateHash(const uint8_t* data, size_t count) override;
  TBytes FinishHash() override;
  virtual void CompressBlock(const uint8_t* block);
  virtual void PadAndFinish();

  uint64_t FCount = 0;
  uint8_t FBuffer[128] = {};
  uint64_t FDigest[8] = {};
};

class THash_SHA2_384 : public THash_SHA2_512 {
public:
  THash_SHA2_384();
  void Initialize() override;
  int32_t GetHashSize() const override { return 48; }
};

}  // namespace kw
