// Byte-order helpers of the transport, shared with the hash algorithms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kw {

uint32_t ReverseBytes32(uint32_t value);
// Each half reversed and the halves exchanged.
uint64_t ReverseBytes64(uint64_t value);

// Writes the byte-reversed words of src to dst; dst may be src.
void ReverseBytes32Array(const uint32_t* src, uint32_t* dst, size_t count);
void ReverseBytes64Array(const uint64_t* src, uint64_t* dst, size_t count);

// Unaligned big- and little-endian loads and stores.
inline uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t LoadBE64(const uint8_t* p);
uint32_t LoadLE32(const uint8_t* p);
void StoreBE32(uint8_t* p, uint32_t v);
void StoreBE64(uint8_t* p, uint64_t v);
void StoreLE32(uint8_t* p, uint32_t v);

}  // namespace kw
