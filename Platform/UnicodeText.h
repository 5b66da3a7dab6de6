// The one UTF-8 <-> UTF-16 converter of the library. Both directions write
// whole characters only (never half a sequence or half a surrogate pair),
// never read or write outside the given ranges, and replace ill-formed input
// with U+FFFD: one per maximal ill-formed subpart of UTF-8 (the Unicode
// recommended practice), one per unpaired surrogate of UTF-16.
#pragma once

#include <cstddef>

namespace kw {

// Decodes UTF-8 bytes into at most `cap` UTF-16 units. A null `dst` only
// counts (cap is then ignored). Returns the units written (or needed);
// `consumed`, when given, receives the bytes converted; `illFormed`, when
// given, is set when a U+FFFD replaced ill-formed input.
size_t Utf8ToUtf16Units(const char* src, size_t n, char16_t* dst, size_t cap, size_t* consumed = nullptr,
                        bool* illFormed = nullptr) noexcept;

// Encodes UTF-16 units into at most `cap` UTF-8 bytes; the same conventions.
size_t Utf16ToUtf8Bytes(const char16_t* src, size_t n, char* dst, size_t cap, size_t* consumed = nullptr) noexcept;

// The UTF-8 character at p (avail bytes there): returns the bytes it takes
// (for ill-formed input, the maximal ill-formed subpart, which becomes one
// U+FFFD) and reports whether it was well formed and its code point.
size_t ScanUtf8Char(const char* p, size_t avail, char32_t& cp, bool& wellFormed) noexcept;
// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(const char* src, size_t n) noexcept;
// True when the units are well-formed UTF-16 (every surrogate in a pair).
bool IsValidUtf16(const char16_t* src, size_t n) noexcept;

}  // namespace kw
