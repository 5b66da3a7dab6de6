/*
 * Converts integers between host order and fixed big- or little-endian byte layouts. Whole words
 * are swapped with compiler byte-swap builtins. Loads and stores work byte by byte, so the
 * pointers need no alignment and the result does not depend on the host's order.
 */
#include "Common/Net/CRVioUtils.h"

#include <cstring>

namespace kw {

uint32_t ReverseBytes32(uint32_t value) { return __builtin_bswap32(value); }

uint64_t ReverseBytes64(uint64_t value) { return __builtin_bswap64(value); }

void ReverseBytes32Array(const uint32_t* src, uint32_t* dst, size_t count) {
  // Each element is read before it is written at the same index, so the loop also works in place
  // when dst is src.
  for (size_t i = 0; i < count; ++i) dst[i] = __builtin_bswap32(src[i]);
}

void ReverseBytes64Array(const uint64_t* src, uint64_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i] = __builtin_bswap64(src[i]);
}

// The first four bytes form the high half, e.g. bytes 00 00 00 01 00 00 00 02 load as
// 0x0000000100000002.
uint64_t LoadBE64(const uint8_t* p) { return (uint64_t(LoadBE32(p)) << 32) | LoadBE32(p + 4); }

uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Mirrors LoadBE64: the high half goes to p[0..3] and the low half to p[4..7].
void StoreBE64(uint8_t* p, uint64_t v) {
  StoreBE32(p, uint32_t(v >> 32));
  StoreBE32(p + 4, uint32_t(v));
}

void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace kw
