// Text helpers of the row store: case mapping, trimming, code-point order.
#pragma once

#include <string>

#include "Platform/SysUtils.h"

namespace kw {

// Simple one-to-one upper-case mapping (ASCII, Latin-1, Greek, Cyrillic).
char16_t UpperChar(char16_t c) noexcept;
UString UpperCaseText(UStringView s);
AnsiString UpperCaseAnsi(std::string_view s);  // UTF-8 in, UTF-8 out
// Blanks removed from both ends (anything up to U+0020).
UString TrimText(UStringView s);
// Trailing blanks (0x20) removed.
std::string_view TrimRightBlanks(std::string_view s) noexcept;
UStringView TrimRightBlanks(UStringView s) noexcept;
// Three-way code-point order (-1, 0, 1), optionally case-insensitive.
int CompareTextOrdinal(UStringView a, UStringView b, bool caseInsensitive) noexcept;
bool SameText(UStringView a, UStringView b) noexcept;
// Decimal text of an integer.
UString IntToText(int64_t v);

}  // namespace kw
