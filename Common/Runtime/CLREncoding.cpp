/*
 * Turns text into bytes and back for four encodings, each a stateless object that CLREncodingInit
 * creates once and the static accessors hand out until CLREncodingFinal deletes it. The base class
 * throws ENotSupportedError for every conversion, and the subclasses override the ones they
 * support. The TBytes and ranged overloads check their bounds and then call the virtual pointer
 * forms. The UTF-16 subclasses write through the ranged GetBytes, so the big-endian one reuses the
 * little-endian code and only swaps its bytes. The free routines fill fixed-size caller buffers
 * and find where a UTF-8 block stops inside a character.
 */
#include "Common/Runtime/CLREncoding.h"

#include <cstring>

#include "Common/Runtime/CRTypes.h"
#include "Platform/UnicodeText.h"

namespace kw {

namespace {

// These are null until CLREncodingInit runs and null again after CLREncodingFinal; the accessors
// assert rather than create an instance.
const Encoding* g_ansi = nullptr;
const Encoding* g_unicode = nullptr;
const Encoding* g_bigEndianUnicode = nullptr;
const Encoding* g_utf8 = nullptr;

const Encoding* Shared(const Encoding* e) {
  KW_ASSERT(e != nullptr, "encodings used before library start-up");
  return e;
}

[[noreturn]] void RaiseInvalidBufferLength() { throw Exception("Invalid buffer length"); }

// Room check for `count` bytes at `index` of the target array.
void CheckTarget(const TBytes& bytes, int64_t index, int64_t count) {
  // The sum is taken in 64 unsigned bits, so a large index plus count cannot wrap around to pass
  // the size check.
  if (index < 0 || static_cast<uint64_t>(index) + static_cast<uint64_t>(count) > bytes.size())
    RaiseInvalidBufferLength();
}

TBytes ToBytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

// Valid UTF-8 as it is; ill-formed sequences replaced.
AnsiString SanitizedUtf8(const char* data, size_t count) {
  if (IsValidUtf8(data, count)) return AnsiString(data, count);
  // The round trip through UTF-16 does the replacing, so only invalid input pays for two
  // conversions.
  return Utf16ToUtf8(Utf8ToUtf16(std::string_view(data, count)));
}

// UTF-16 units [charIndex, charIndex + charCount) as UTF-8 into bytes at
// byteIndex; nothing is written when they do not fit.
int32_t EncodeRangeUtf8(UStringView chars, int32_t charIndex, int32_t charCount, TBytes& bytes, int32_t byteIndex) {
  if (charCount <= 0) return 0;
  CheckBounds(chars.size(), charIndex, charCount);
  const char16_t* src = chars.data() + charIndex;
  const size_t need = Utf16ToUtf8Bytes(src, static_cast<size_t>(charCount), nullptr, 0);
  CheckTarget(bytes, byteIndex, static_cast<int64_t>(need));
  Utf16ToUtf8Bytes(src, static_cast<size_t>(charCount), reinterpret_cast<char*>(bytes.data() + byteIndex), need);
  return static_cast<int32_t>(need);
}

// Swaps the two bytes of each 16-bit unit in place, which turns UTF-16LE into UTF-16BE.
void SwapPairs(uint8_t* p, size_t pairs) noexcept {
  for (size_t k = 0; k < pairs; ++k) std::swap(p[2 * k], p[2 * k + 1]);
}

}  // namespace

// --- Encoding ---

Encoding::~Encoding() = default;

const Encoding* Encoding::Default() { return Shared(g_ansi); }
const Encoding* Encoding::ANSI() { return Shared(g_ansi); }
const Encoding* Encoding::Unicode() { return Shared(g_unicode); }
const Encoding* Encoding::BigEndianUnicode() { return Shared(g_bigEndianUnicode); }
const Encoding* Encoding::UTF8() { return Shared(g_utf8); }

// Any other value, including 0 or a negative one, falls back to the system code page instead of
// failing.
const Encoding* Encoding::GetEncoding(int32_t codePage) {
  switch (codePage) {
    case 1200: return Unicode();
    case 1201: return BigEndianUnicode();
    case 65001: return UTF8();
    default: return ANSI();
  }
}

TBytes Encoding::Convert(const Encoding* srcEncoding, const Encoding* dstEncoding, const TBytes& bytes) {
  return Convert(srcEncoding, dstEncoding, bytes, 0, static_cast<int32_t>(bytes.size()));
}

TBytes Encoding::Convert(const Encoding* srcEncoding, const Encoding* dstEncoding, const TBytes& bytes, int32_t index,
                         int32_t count) {
  CheckBounds(bytes.size(), index, count);
  // With identical objects the decode and re-encode are skipped, so bytes that are invalid in that
  // encoding come back unchanged.
  if (srcEncoding == dstEncoding) return TBytes(bytes.begin() + index, bytes.begin() + index + count);
  return dstEncoding->GetBytes(UStringView(srcEncoding->GetWideString(bytes, index, count)));
}

// Each base form throws, so an encoding that does not override a conversion reports it as
// unsupported instead of returning empty data.
TBytes Encoding::GetBytes(std::string_view) const { throw ENotSupportedError("not supported"); }
int32_t Encoding::GetBytes(std::string_view, int32_t, int32_t, TBytes&, int32_t) const {
  throw ENotSupportedError("not supported");
}
TBytes Encoding::GetBytes(UStringView) const { throw ENotSupportedError("not supported"); }
int32_t Encoding::GetBytes(UStringView, int32_t, int32_t, TBytes&, int32_t) const {
  throw ENotSupportedError("not supported");
}
AnsiString Encoding::GetAnsiString(const uint8_t*, size_t) const { throw ENotSupportedError("not supported"); }
UString Encoding::GetWideString(const uint8_t*, size_t) const { throw ENotSupportedError("not supported"); }

AnsiString Encoding::GetAnsiString(const TBytes& bytes) const { return GetAnsiString(bytes.data(), bytes.size()); }

// The range is checked here because the pointer form receives only a start and a length.
AnsiString Encoding::GetAnsiString(const TBytes& bytes, int32_t index, int32_t count) const {
  CheckBounds(bytes.size(), index, count);
  return GetAnsiString(bytes.data() + index, static_cast<size_t>(count));
}

UString Encoding::GetWideString(const TBytes& bytes) const { return GetWideString(bytes.data(), bytes.size()); }

UString Encoding::GetWideString(const TBytes& bytes, int32_t index, int32_t count) const {
  CheckBounds(bytes.size(), index, count);
  return GetWideString(bytes.data() + index, static_cast<size_t>(count));
}

// --- ANSIEncoding: the system code page is UTF-8 here ---

TBytes ANSIEncoding::GetBytes(std::string_view s) const { return ToBytes(SanitizedUtf8(s.data(), s.size())); }

int32_t ANSIEncoding::GetBytes(std::string_view chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                               int32_t byteIndex) const {
  if (charCount <= 0) return 0;
  // The 8-bit text is decoded first, so charIndex and charCount count UTF-16 units, not bytes;
  // UTF8Encoding's form of this overload counts bytes.
  return EncodeRangeUtf8(DecodeUtf8(chars), charIndex, charCount, bytes, byteIndex);
}

TBytes ANSIEncoding::GetBytes(UStringView s) const { return ToBytes(EncodeUtf8(s)); }

int32_t ANSIEncoding::GetBytes(UStringView chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                               int32_t byteIndex) const {
  return EncodeRangeUtf8(chars, charIndex, charCount, bytes, byteIndex);
}

// Unlike UTF8Encoding, this replaces ill-formed sequences instead of copying the bytes as given.
AnsiString ANSIEncoding::GetAnsiString(const uint8_t* data, size_t count) const {
  return SanitizedUtf8(reinterpret_cast<const char*>(data), count);
}

UString ANSIEncoding::GetWideString(const uint8_t* data, size_t count) const {
  return DecodeUtf8(std::string_view(reinterpret_cast<const char*>(data), count));
}

// --- UnicodeEncoding (UTF-16LE) ---

TBytes UnicodeEncoding::GetBytes(std::string_view s) const { return GetBytes(UStringView(DecodeUtf8(s))); }

int32_t UnicodeEncoding::GetBytes(std::string_view chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                                  int32_t byteIndex) const {
  return GetBytes(UStringView(DecodeUtf8(chars)), charIndex, charCount, bytes, byteIndex);
}

TBytes UnicodeEncoding::GetBytes(UStringView s) const {
  TBytes out(2 * s.size());
  // This is a virtual call, so on a BigEndianUnicodeEncoding it reaches that class's override,
  // which swaps the pairs after writing them.
  GetBytes(s, 0, static_cast<int32_t>(s.size()), out, 0);
  return out;
}

int32_t UnicodeEncoding::GetBytes(UStringView chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                                  int32_t byteIndex) const {
  if (charCount <= 0) return 0;
  CheckBounds(chars.size(), charIndex, charCount);
  // Each UTF-16 unit takes two bytes, surrogate halves included; the product is 64-bit so it
  // cannot overflow before the room check.
  const int64_t n = 2 * static_cast<int64_t>(charCount);
  CheckTarget(bytes, byteIndex, n);
  // Host order is little-endian.
  std::memcpy(bytes.data() + byteIndex, chars.data() + charIndex, static_cast<size_t>(n));
  return static_cast<int32_t>(n);
}

AnsiString UnicodeEncoding::GetAnsiString(const uint8_t* data, size_t count) const {
  // The virtual GetWideString is used, so a big-endian instance decodes with its own byte order.
  return EncodeUtf8(GetWideString(data, count));
}

UString UnicodeEncoding::GetWideString(const uint8_t* data, size_t count) const {
  // For example, 5 bytes give 2 units and the fifth byte is never read; 0 or 1 byte gives an empty
  // string, and memcpy is skipped.
  UString out(count / 2, u'\0');
  if (!out.empty()) std::memcpy(out.data(), data, 2 * out.size());
  return out;
}

// --- BigEndianUnicodeEncoding ---

int32_t BigEndianUnicodeEncoding::GetBytes(UStringView chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                                           int32_t byteIndex) const {
  // The little-endian writer does the bounds checks, and then only the n bytes it wrote are
  // swapped; charCount <= 0 gives n = 0 and nothing is swapped.
  const int32_t n = UnicodeEncoding::GetBytes(chars, charIndex, charCount, bytes, byteIndex);
  SwapPairs(bytes.data() + byteIndex, static_cast<size_t>(n) / 2);
  return n;
}

UString BigEndianUnicodeEncoding::GetWideString(const uint8_t* data, size_t count) const {
  UString out(count / 2, u'\0');
  // The high byte comes first: 0x00 0x41 gives 0x0041, 'A'.
  for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<char16_t>((data[2 * k] << 8) | data[2 * k + 1]);
  return out;
}

// --- UTF8Encoding ---

TBytes UTF8Encoding::GetBytes(std::string_view s) const { return ToBytes(s); }

int32_t UTF8Encoding::GetBytes(std::string_view chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                               int32_t byteIndex) const {
  if (charCount <= 0) return 0;
  CheckBounds(chars.size(), charIndex, charCount);
  // Here the range counts bytes, copied as given, so it may start or end inside a multibyte
  // character.
  CheckTarget(bytes, byteIndex, charCount);
  std::memcpy(bytes.data() + byteIndex, chars.data() + charIndex, static_cast<size_t>(charCount));
  return charCount;
}

TBytes UTF8Encoding::GetBytes(UStringView s) const { return ToBytes(EncodeUtf8(s)); }

int32_t UTF8Encoding::GetBytes(UStringView chars, int32_t charIndex, int32_t charCount, TBytes& bytes,
                               int32_t byteIndex) const {
  return EncodeRangeUtf8(chars, charIndex, charCount, bytes, byteIndex);
}

AnsiString UTF8Encoding::GetAnsiString(const uint8_t* data, size_t count) const {
  // The bytes are copied as given, with no check that they are well-formed UTF-8.
  return AnsiString(reinterpret_cast<const char*>(data), count);
}

UString UTF8Encoding::GetWideString(const uint8_t* data, size_t count) const {
  return DecodeUtf8(std::string_view(reinterpret_cast<const char*>(data), count));
}

// --- free routines ---

int32_t UnicodeToUtf8Buffer(char* dest, uint32_t maxDestBytes, const char16_t* source, int32_t sourceChars) {
  if (source == nullptr) return 0;
  const size_t n = sourceChars > 0 ? static_cast<size_t>(sourceChars) : 0;
  // A caller that sizes a buffer from this count must add one for the terminator.
  if (dest == nullptr) return static_cast<int32_t>(Utf16ToUtf8Bytes(source, n, nullptr, 0));
  size_t r = Utf16ToUtf8Bytes(source, n, dest, maxDestBytes);
  if (r == 0) {
    // Nothing converted: still leave a valid empty C string.
    if (maxDestBytes > 0) dest[0] = '\0';
    return 0;
  }
  // When there is room to spare, the terminator goes after the text and is included in the
  // returned count.
  if (r < maxDestBytes) {
    dest[r] = '\0';
    return static_cast<int32_t>(r + 1);
  }
  // Full: the terminator replaces the whole last character.
  while (r >= 2 && (static_cast<unsigned char>(dest[r - 1]) & 0xC0) == 0x80) --r;
  dest[r - 1] = '\0';
  return static_cast<int32_t>(r);
}

int32_t Utf8ToUnicodeBuffer(char16_t* dest, uint32_t maxDestChars, const char* source, int32_t sourceBytes) {
  if (source == nullptr) return 0;
  const size_t n = sourceBytes > 0 ? static_cast<size_t>(sourceBytes) : 0;
  // A zero-sized buffer is also only measured, so the dest[0] write below always has room.
  if (dest == nullptr || maxDestChars == 0) return static_cast<int32_t>(Utf8ToUtf16Units(source, n, nullptr, 0));
  size_t r = Utf8ToUtf16Units(source, n, dest, maxDestChars);
  if (r == 0) {
    dest[0] = u'\0';
    return 0;
  }
  if (r < maxDestChars) {
    dest[r] = u'\0';
    return static_cast<int32_t>(r + 1);
  }
  // Full: a pair at the end goes whole with its high surrogate.
  if (r >= 2 && dest[r - 1] >= 0xDC00 && dest[r - 1] <= 0xDFFF) --r;
  dest[r - 1] = u'\0';
  return static_cast<int32_t>(r);
}

AnsiString EncodeUtf8(UStringView s) { return Utf16ToUtf8(s); }

UString DecodeUtf8(std::string_view s) { return Utf8ToUtf16(s); }

int32_t IncompleteUtf8Tail(const uint8_t* data, int32_t length) noexcept {
  if (data == nullptr || length <= 0) return 0;
  // A sequence here is at most 6 bytes long, so a lead byte further back cannot be unfinished; if
  // those 6 bytes are all continuation bytes, the result is 0.
  const int32_t first = length > 6 ? length - 6 : 0;  // only the last 6 bytes
  for (int32_t i = length - 1; i >= first; --i) {
    const uint8_t b = data[i];
    // An ASCII byte means everything after it is either complete or stray continuation bytes, and
    // neither is held back.
    if ((b & 0x80) == 0) return 0;
    if ((b & 0xC0) == 0x80) continue;
    int32_t expected;
    if ((b & 0xE0) == 0xC0)
      expected = 2;
    else if ((b & 0xF0) == 0xE0)
      expected = 3;
    else if ((b & 0xF8) == 0xF0)
      expected = 4;
    else if ((b & 0xFC) == 0xF8)
      expected = 5;
    else if ((b & 0xFE) == 0xFC)
      expected = 6;
    else
      return 0;  // 0xFE, 0xFF start nothing
    // For a block ending in E2 82, E2 is found at i = length - 2: expected is 3 and have is 2, so
    // 2 bytes are held for the next block.
    const int32_t have = length - i;
    return have < expected ? have : 0;
  }
  return 0;
}

void CLREncodingInit() {
  // This must run before any accessor is called; the objects live until CLREncodingFinal.
  g_ansi = new ANSIEncoding();
  g_unicode = new UnicodeEncoding();
  g_bigEndianUnicode = new BigEndianUnicodeEncoding();
  g_utf8 = new UTF8Encoding();
}

void CLREncodingFinal() {
  // Resetting the pointers to null makes later accessor calls hit the assertion in Shared instead
  // of reaching deleted objects.
  for (const Encoding** e : {&g_ansi, &g_unicode, &g_bigEndianUnicode, &g_utf8}) {
    delete *e;
    *e = nullptr;
  }
}

}  // namespace kw
