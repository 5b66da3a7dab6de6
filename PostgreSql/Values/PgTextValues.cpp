/*
 * Reads the server's text forms of bytea (hex and backslash escape), the "char" type's octal
 * escape and the jsonb version byte, and writes values into SQL literals and fixed-size record
 * slots. Decoding is checked: malformed input throws EConvertError, and a value too long for its
 * slot throws ERangeError. The literal writer keeps one state across pieces: the set of byte
 * classes it escapes, and whether anything has been escaped yet. The first escape inserts the 'E'
 * prefix before the opening quote. Each piece is escaped as it arrives, so callers may split a
 * value anywhere a whole character ends.
 */
#include "PostgreSql/Values/PgTextValues.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Platform/UnicodeText.h"
#include "PostgreSql/Protocol/PgSQLNet.h"

namespace kw {

namespace {

[[noreturn]] void RaiseBadBytea() { throw EConvertError("Invalid bytea value"); }

// Hex digit values; 0xFF for any other byte.
struct THexTable {
  // Indexed by the byte itself; the high nibble of every non-digit entry is set, which is what
  // PgDecodeByteaHex tests once at the end.
  uint8_t v[256];
  constexpr THexTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = 0xFF;
    for (int i = 0; i < 10; ++i) v['0' + i] = uint8_t(i);
    for (int i = 0; i < 6; ++i) v['a' + i] = v['A' + i] = uint8_t(10 + i);
  }
};
constexpr THexTable kHex;

inline bool IsOctal(uint8_t c) noexcept { return c >= '0' && c <= '7'; }

}  // namespace

// Writes at most one byte per input byte, and o never passes i, so out may equal in. An octal
// group's first digit is limited to 0-3 so the value fits a byte: "\101" gives 1<<6 | 0<<3 | 1 =
// 65.
size_t PgDecodeByteaEscape(const uint8_t* in, size_t n, uint8_t* out) {
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    uint8_t c = in[i];
    if (c != '\\') {
      out[o++] = c;
      ++i;
    } else if (i + 1 < n && in[i + 1] == '\\') {
      out[o++] = '\\';
      i += 2;
    } else if (i + 3 < n && in[i + 1] >= '0' && in[i + 1] <= '3' && IsOctal(in[i + 2]) && IsOctal(in[i + 3])) {
      out[o++] = uint8_t((in[i + 1] - '0') << 6 | (in[i + 2] - '0') << 3 | (in[i + 3] - '0'));
      i += 4;
    } else {
      RaiseBadBytea();
    }
  }
  return o;
}

size_t PgByteaHexLength(const uint8_t* in, size_t n) {
  // Besides the "\x" prefix the digit count must be even: "\x4a" gives 1 byte, "\x4" throws.
  if (!PgByteaIsHex(in, n) || (n - 2) % 2 != 0) RaiseBadBytea();
  return (n - 2) / 2;
}

// Counts one output byte per plain byte, per "\\" pair and per four-byte group, without decoding,
// so the result matches what PgDecodeByteaEscape returns for valid text.
size_t PgByteaEscapeLength(const uint8_t* in, size_t n) {
  size_t o = 0;
  for (size_t i = 0; i < n; ++o) {
    if (in[i] != '\\')
      ++i;
    else if (i + 1 < n && in[i + 1] == '\\')
      i += 2;
    else if (i + 3 < n)
      i += 4;  // three octal digits, checked when decoding
    else
      RaiseBadBytea();
  }
  return o;
}

size_t PgDecodeByteaHex(const uint8_t* in, size_t n, uint8_t* out) {
  // Called for its check alone; it throws before anything is written when the prefix is missing or
  // the digit count is odd.
  PgByteaHexLength(in, n);
  size_t o = 0;
  size_t i = 2;
#if defined(__SSE2__)
  // Sixteen hex digits to eight bytes at a time. A digit's value is its low
  // nibble, plus 9 for a letter; anything else is refused. Reading sixteen
  // before writing eight keeps decoding in place safe.
  const __m128i zero = _mm_setzero_si128(), nine = _mm_set1_epi8(9), low = _mm_set1_epi8(0x0F),
                lowByte = _mm_set1_epi16(0x00FF);
  // i starts after the two prefix bytes, and the remaining length is even, so the scalar loop
  // below always reads whole pairs.
  for (; n - i >= 16; i += 16, o += 8) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // The compares are signed, so bytes from 0x80 up count as negative and fail both ranges.
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
    // Setting bit 0x20 folds 'A'-'F' onto 'a'-'f'; 'A' (0x41) and 'a' (0x61) both have low nibble
    // 1, plus 9 gives 10.
    const __m128i lc = _mm_or_si128(c, _mm_set1_epi8(0x20));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(lc, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lc, _mm_set1_epi8('f' + 1)));
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF) RaiseBadBytea();
    const __m128i v = _mm_add_epi8(_mm_and_si128(c, low), _mm_and_si128(letter, nine));
    // Even bytes are high nibbles, odd ones low nibbles.
    const __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, lowByte), 4), _mm_srli_epi16(v, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), _mm_packus_epi16(pairs, zero));
  }
#endif
  // Errors are gathered rather than tested per pair, so the loop has no branch. Example "4a": hi
  // 4, lo 10, out 0x4A.
  uint8_t bad = 0;
  for (; i < n; i += 2) {
    const uint8_t hi = kHex.v[in[i]], lo = kHex.v[in[i + 1]];
    bad |= hi | lo;
    out[o++] = uint8_t(hi << 4 | lo);
  }
  if (bad & 0xF0) RaiseBadBytea();  // a byte that is no hex digit
  return o;
}

// Byte 0xE9 (233) becomes "\351": 3*64 + 5*8 + 1 = 233. out must hold 4 bytes; n is updated to 4
// only when the escape is written.
const uint8_t* PgCharText(const uint8_t* in, size_t& n, uint8_t* out) noexcept {
  if (n != 1 || in[0] < 0x80) return in;
  out[0] = '\\';
  out[1] = uint8_t('0' + (in[0] >> 6));
  out[2] = uint8_t('0' + ((in[0] >> 3) & 7));
  out[3] = uint8_t('0' + (in[0] & 7));
  n = 4;
  return out;
}

void PgCheckJsonbVersion(const uint8_t* p, size_t n) {
  if (n > 0 && p[0] != PgJsonbVersion) throw EConvertError("Unsupported jsonb version number " + std::to_string(p[0]));
}

namespace {

// The class of every byte for the literal writer.
struct TLiteralClasses {
  uint8_t v[256];
  constexpr TLiteralClasses() : v() {
    // Bytes 0x00-0x1F are control and 0x7F-0xFF high; every other entry is 0, so it is never
    // escaped.
    for (int i = 0; i < 0x20; ++i) v[i] = TPgLiteralWriter::kControl;
    for (int i = 0x7F; i < 256; ++i) v[i] = TPgLiteralWriter::kHigh;
    v[uint8_t('\\')] = TPgLiteralWriter::kBackslash;
    v[uint8_t('\'')] = TPgLiteralWriter::kQuote;
  }
};
constexpr TLiteralClasses kLiteralClasses;

}  // namespace

void TPgLiteralWriter::Append(UStringView text) {
  // Through a small buffer, which takes whole characters only. A run of
  // ASCII that needs no escape (most text) is narrowed as it is.
  char buf[256];
  while (!text.empty()) {
    // Each pass takes either a leading run of ASCII that needs no escape, copied one unit per
    // byte, or, when the first unit is not such a byte, one converted chunk passed through Escape.
    const size_t most = std::min(text.size(), sizeof buf);
    size_t ascii = 0;
    for (; ascii < most && text[ascii] < 0x80 && !(kLiteralClasses.v[text[ascii]] & FEscapes); ++ascii)
      buf[ascii] = char(text[ascii]);
    if (ascii > 0) {
      FOut.append(buf, ascii);
      text.remove_prefix(ascii);
      continue;
    }
    size_t used = 0;
    // used is the number of UTF-16 units the conversion took; text advances by that, and n is the
    // byte count handed to Escape.
    const size_t n = Utf16ToUtf8Bytes(text.data(), text.size(), buf, sizeof buf, &used);
    Escape(reinterpret_cast<const uint8_t*>(buf), n);
    text.remove_prefix(used);
  }
}

void TPgLiteralWriter::AppendText(std::string_view utf8) {
  // Text that is not valid UTF-8 goes through a UTF-16 round trip, so only well-formed UTF-8
  // reaches Escape.
  if (!IsValidUtf8(utf8.data(), utf8.size())) {
    Append(Utf8ToUtf16(utf8));
    return;
  }
  Escape(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
}

void TPgLiteralWriter::AppendBytes(const uint8_t* p, size_t n) {
  // Without the high class escaped, bytes above 0x7E would land raw in the UTF-8 SQL text, so they
  // are treated as text; with it they all become octal.
  if (!(FEscapes & kHigh)) {
    AppendText(std::string_view(reinterpret_cast<const char*>(p), n));
    return;
  }
  Escape(p, n);
}

void TPgLiteralWriter::Escape(const uint8_t* p, size_t n) {
  // Unescaped bytes are appended as one run per gap between escapes, not byte by byte.
  size_t run = 0;  // start of the pending unescaped run
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = kLiteralClasses.v[p[i]] & FEscapes;
    if (!c) continue;
    FOut.append(reinterpret_cast<const char*>(p) + run, i - run);
    run = i + 1;
    if (!FEscaped) {
      FEscaped = true;
      // FStart is where the opening quote was written, so the 'E' lands just before it: 'a\b'
      // becomes E'a\\b'.
      if (FStringQuote && FEscapeSign) FOut.insert(FStart, 1, 'E');
    }
    if (c == kBackslash) {
      FOut.append(FDoubled ? "\\\\\\\\" : "\\\\");
    } else if (c == kQuote) {
      FOut.append("''");
    } else {
      // Byte 0x0A becomes "\012", or "\\012" when backslashes are doubled, where the first
      // character is dropped by starting at octal + 1.
      const char octal[] = {'\\', '\\', char('0' + (p[i] >> 6)), char('0' + ((p[i] >> 3) & 7)), char('0' + (p[i] & 7))};
      FOut.append(FDoubled ? octal : octal + 1, FDoubled ? 5 : 4);
    }
  }
  FOut.append(reinterpret_cast<const char*>(p) + run, n - run);
}

}  // namespace kw

namespace kw {

namespace {

[[noreturn]] void RaiseTooLong(size_t need, int32_t destSize) {
  throw ERangeError("Value of " + std::to_string(need) + " bytes does not fit its field of " +
                    std::to_string(destSize) + " bytes");
}

}  // namespace

void StoreAnsiText(const uint8_t* text, size_t n, void* dest, int32_t destSize, bool trim, bool utf8) {
  // The terminator counts: with destSize 10, 9 bytes fit and 10 bytes throw with a need of 11.
  if (destSize < 1 || n + 1 > size_t(destSize)) RaiseTooLong(n + 1, destSize);
  if (utf8 && !IsValidUtf8(reinterpret_cast<const char*>(text), n)) TPgSQLNet::RaiseNotUtf8();
  auto* d = static_cast<uint8_t*>(dest);
  if (n) std::memcpy(d, text, n);
  // Trimming follows the copy, and only moves the terminator; the blanks' bytes stay in the slot.
  if (trim)
    while (n > 0 && d[n - 1] == ' ') --n;
  d[n] = 0;
}

void StoreWideText(const uint8_t* text, size_t n, void* dest, int32_t destSize, bool trim, bool utf8) {
  if (destSize < 2) RaiseTooLong(2, destSize);
  // Example: destSize 10 leaves 4 units and one 2-byte terminator.
  const size_t cap = size_t(destSize - 2) / 2;  // units before the terminator
  auto* d = static_cast<uint8_t*>(dest);
  const char* src = reinterpret_cast<const char*>(text);
  size_t units = 0, consumed = 0;
  bool illFormed = false;
  if (reinterpret_cast<uintptr_t>(dest) % alignof(char16_t) == 0) {
    units = Utf8ToUtf16Units(src, n, reinterpret_cast<char16_t*>(d), cap, &consumed, &illFormed);
  } else {
    // A record at an odd address: convert through an aligned buffer.
    char16_t buf[256];
    // Each pass converts at most what the slot and the 256-unit buffer can take; a pass that
    // yields nothing ends the loop.
    while (consumed < n && units < cap) {
      size_t used = 0;
      size_t got =
          Utf8ToUtf16Units(src + consumed, n - consumed, buf, std::min(cap - units, std::size(buf)), &used, &illFormed);
      if (got == 0) break;
      std::memcpy(d + 2 * units, buf, got * 2);
      units += got;
      consumed += used;
    }
  }
  // The reported need adds the units of the unconverted rest, counted with no output buffer, to
  // what was written, plus the terminator. The length check comes before the UTF-8 check.
  if (consumed < n)
    RaiseTooLong(2 * (units + Utf8ToUtf16Units(src + consumed, n - consumed, nullptr, 0)) + 2, destSize);
  if (illFormed && utf8) TPgSQLNet::RaiseNotUtf8();
  if (trim) {
    while (units > 0 && d[2 * units - 2] == ' ' && d[2 * units - 1] == 0) --units;
  }
  d[2 * units] = 0;
  d[2 * units + 1] = 0;
}

void StoreGuidText(const uint8_t* text, size_t n, void* dest, int32_t destSize, bool withBraces) {
  // Empty text gets no braces. A 36-character GUID with braces needs 36 + 2 + 1 = 39 bytes.
  const bool braces = withBraces && n > 0 && text[0] != '{';
  const size_t need = n + (braces ? 2 : 0) + 1;
  if (destSize < 1 || need > size_t(destSize)) RaiseTooLong(need, destSize);
  auto* d = static_cast<uint8_t*>(dest);
  size_t o = 0;
  if (braces) d[o++] = '{';
  if (n) std::memcpy(d + o, text, n);
  o += n;
  if (braces) d[o++] = '}';
  d[o] = 0;
}

}  // namespace kw
