// Free helpers of the common runtime: copies and trimming of fixed-size
// text fields, locale comparisons, powers of ten, the tick count and the
// class-membership test.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "Platform/FMTBcd.h"
#include "Platform/SyncObjs.h"
#include "Platform/SysUtils.h"

namespace kw {

inline void CopyBuffer(const void* source, void* destination, size_t count) noexcept {
  if (count) std::memmove(destination, source, count);
}

// A handle is the object pointer itself; freeing one does nothing.
inline void* AllocObjectHandle(void* obj) noexcept { return obj; }
inline void* ObjectFromHandle(void* handle) noexcept { return handle; }
inline void FreeObjectHandle(void*) noexcept {}

// Copies UTF-16 units up to a NUL and NUL-terminates, writing at most
// maxCount units in all (the terminator included). Returns the units copied.
int32_t CopyWideCharsBounded(char16_t* destination, const char16_t* source, int32_t maxCount) noexcept;
// Units before the first NUL; 0 for a null pointer.
int32_t WideCharCount(const char16_t* p) noexcept;

// Walking back from the end of a fixed-size field: NULs are passed over,
// blanks become NUL, any other character stops. length -1: up to the first
// NUL. Returns the length of the text left.
int32_t TrimTrailingBlanks(char* buffer, int32_t length) noexcept;
int32_t TrimTrailingBlanksWide(char16_t* buffer, int32_t length) noexcept;
// The field's text up to its last character that is neither NUL nor blank.
AnsiString TrimmedAnsiString(const char* buffer, int32_t length);
// The same; the trailing blanks in the buffer also become NUL.
UString TrimmedWideString(char16_t* buffer, int32_t length);

// Three-way comparison (-1, 0, 1) in code-point order; the Text forms fold
// case with the simple Unicode case folding. The N forms compare at most
// maxLen units of each.
int CompareStrLocale(UStringView a, UStringView b) noexcept;
int CompareTextLocale(UStringView a, UStringView b) noexcept;
int CompareStrLocaleN(UStringView a, UStringView b, int32_t maxLen) noexcept;
int CompareTextLocaleN(UStringView a, UStringView b, int32_t maxLen) noexcept;

// A new manual-reset event.
std::unique_ptr<TEvent> CreateEvent(bool initialState);

// 10^n: exact up to 10^18, beyond that products of 1e18 (as doubles).
double PowerOfTen(uint32_t n) noexcept;

// Rescales a BCD value to precision digits with scale places. False when a
// non-zero digit was lost (or the precision or scale cannot be held; the
// destination is then untouched).
bool NormalizeBcd(const TBcd& source, TBcd& destination, int32_t precision, int32_t scale) noexcept;

// The monotonic clock in milliseconds; wraps after about 49.7 days, so
// elapsed times are uint32 differences.
uint32_t GetTickCountMs() noexcept;

struct TGUID {
  uint32_t D1;
  uint16_t D2;
  uint16_t D3;
  uint8_t D4[8];
};
static_assert(sizeof(TGUID) == 16);
inline bool SameGuid(const TGUID& a, const TGUID& b) noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }

// True when obj is not null and is a T (the library is one module, so class
// identity is sound).
template <class T, class U>
bool IsClass(const U* obj) noexcept {
  return obj != nullptr && dynamic_cast<const T*>(obj) != nullptr;
}

}  // namespace kw
