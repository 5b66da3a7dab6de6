#include "Platform/UnicodeText.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kw {

namespace {

// Length of the well-formed prefix of the sequence starting at p[0] (a
// non-ASCII byte) and the code point when the whole sequence is well formed.
// Returns the sequence length on success; on failure, the length of the
// maximal ill-formed subpart (>= 1) with ok = false.
inline size_t ScanSequence(const unsigned char* p, size_t avail, char32_t& cp, bool& ok) noexcept {
  const unsigned char c = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0)
      lo = 0xA0;  // no overlong forms
    else if (c == 0xED)
      hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0)
      lo = 0x90;
    else if (c == 0xF4)
      hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ok = false;
    return 1;
  }
  size_t k = 1;
  for (; k < len; ++k) {
    if (k >= avail) break;
    const unsigned char b = p[k];
    const unsigned char bl = (k == 1) ? lo : 0x80, bh = (k == 1) ? hi : 0xBF;
    if (b < bl || b > bh) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  ok = (k == len);
  return k;
}

}  // namespace

size_t Utf8ToUtf16Units(const char* src, size_t n, char16_t* dst, size_t cap, size_t* consumed,
                        bool* illFormed) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(src);
  const bool counting = dst == nullptr;
  size_t i = 0, out = 0;
  while (i < n) {
    // Text is mostly ASCII: sixteen bytes at a time while they are.
    while (n - i >= 16 && (counting || cap - out >= 16)) {
#if defined(__SSE2__)
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if (_mm_movemask_epi8(block) != 0) break;
      if (!counting) {
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + out), _mm_unpacklo_epi8(block, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + out + 8), _mm_unpackhi_epi8(block, zero));
      }
#else
      uint64_t block[2];
      std::memcpy(block, p + i, 16);
      if ((block[0] | block[1]) & 0x8080808080808080ULL) break;
      if (!counting)
        for (size_t k = 0; k < 16; ++k) dst[out + k] = p[i + k];
#endif
      i += 16;
      out += 16;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      // The rest of the run (it ends within sixteen bytes, at the end or at
      // the capacity).
      const size_t end = counting ? n : std::min(n, i + (cap - out));
      if (i >= end) break;
      size_t k = i;
      while (k < end && p[k] < 0x80) ++k;
      if (!counting)
        for (size_t j = i; j < k; ++j) dst[out + (j - i)] = p[j];
      out += k - i;
      i = k;
      continue;
    }
    char32_t cp = 0;
    bool ok;
    const size_t len = ScanSequence(p + i, n - i, cp, ok);
    if (!ok) {
      cp = 0xFFFD;
      if (illFormed) *illFormed = true;
    }
    const size_t units = cp >= 0x10000 ? 2 : 1;
    if (!counting) {
      if (cap - out < units) break;
      if (units == 2) {
        dst[out] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        dst[out + 1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        dst[out] = static_cast<char16_t>(cp);
      }
    }
    out += units;
    i += len;
  }
  if (consumed) *consumed = i;
  return out;
}

size_t Utf16ToUtf8Bytes(const char16_t* src, size_t n, char* dst, size_t cap, size_t* consumed) noexcept {
  const bool counting = dst == nullptr;
  auto* d = reinterpret_cast<unsigned char*>(dst);
  size_t i = 0, out = 0;
  while (i < n) {
    // Text is mostly ASCII: sixteen units at a time while they are.
    while (n - i >= 16 && (counting || cap - out >= 16)) {
#if defined(__SSE2__)
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 8));
      // Units of 0x80 and above pack to bytes with the top bit set.
      const __m128i bytes = _mm_packus_epi16(lo, hi);
      if (_mm_movemask_epi8(bytes) != 0 || _mm_movemask_epi8(_mm_or_si128(lo, hi)) != 0) break;
      if (!counting) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + out), bytes);
#else
      uint64_t w[4];
      std::memcpy(w, src + i, sizeof w);
      if ((w[0] | w[1] | w[2] | w[3]) & 0xFF80FF80FF80FF80ULL) break;
      if (!counting)
        for (size_t k = 0; k < 16; ++k) d[out + k] = static_cast<unsigned char>(src[i + k]);
#endif
      i += 16;
      out += 16;
    }
    if (i >= n) break;
    char32_t cp = src[i];
    size_t used = 1;
    if (cp < 0x80) {
      if (!counting) {
        if (out >= cap) break;
        d[out] = static_cast<unsigned char>(cp);
      }
      ++out;
      ++i;
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
      used = 2;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    const size_t len = cp < 0x800 ? 2 : (cp < 0x10000 ? 3 : 4);
    if (!counting) {
      if (cap - out < len) break;
      unsigned char* q = d + out;
      switch (len) {
        case 2:
          q[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
          q[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
          break;
        case 3:
          q[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
          q[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
          q[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
          break;
        default:
          q[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
          q[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
          q[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
          q[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      }
    }
    out += len;
    i += used;
  }
  if (consumed) *consumed = i;
  return out;
}

bool IsValidUtf8(const char* src, size_t n) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(src);
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, sizeof w);
      if ((w & 0x8080808080808080) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    bool ok;
    const size_t len = ScanSequence(p + i, n - i, cp, ok);
    if (!ok) return false;
    i += len;
  }
  return true;
}

bool IsValidUtf16(const char16_t* src, size_t n) noexcept {
  size_t i = 0;
  // Four units at a time while none is a surrogate (a lane of x is zero
  // for a surrogate; the test below finds a zero lane).
  for (; i + 4 <= n; i += 4) {
    uint64_t w;
    std::memcpy(&w, src + i, sizeof w);
    const uint64_t x = (w & 0xF800F800F800F800) ^ 0xD800D800D800D800;
    if ((x - 0x0001000100010001) & ~x & 0x8000800080008000) break;
  }
  for (; i < n; ++i) {
    if ((src[i] & 0xF800) != 0xD800) continue;
    // A high surrogate followed by a low one; anything else is unpaired.
    if (src[i] > 0xDBFF || i + 1 == n || (src[i + 1] & 0xFC00) != 0xDC00) return false;
    ++i;
  }
  return true;
}

size_t ScanUtf8Char(const char* p, size_t avail, char32_t& cp, bool& wellFormed) noexcept {
  const auto c = static_cast<unsigned char>(p[0]);
  if (c < 0x80) {
    cp = c;
    wellFormed = true;
    return 1;
  }
  cp = 0;
  const size_t len = ScanSequence(reinterpret_cast<const unsigned char*>(p), avail, cp, wellFormed);
  if (!wellFormed) cp = 0xFFFD;
  return len;
}

}  // namespace kw
